/*
 * Converts interleaved 16-bit or 32-bit PCM between sample rates with a FIR filter whose taps are
 * interpolated from tables. A resample call sets the filter up on first use, then pushes input
 * frames into a history ring until the fixed-point read position is caught up, fetches or computes
 * the coefficients for the position's fraction, and sums the ring against them for each output
 * frame. Position, ring and coefficient cache live in the QelAudioResampler and carry over between
 * calls, so a stream can arrive in blocks of varying size. Construction has to come first, a
 * change of channel count needs a reset, and destruction returns the cache to the allocator.
 */
#include "QelAudioResampler.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "QelAudioFixedPoint.h"
#include "QelAudioTables.h"
#include "SDK/Qel/Os/QelProcessor.h"

namespace
{

// Positions are signed 64-bit fixed point in units of input frames, with 49 fraction bits. That
// leaves 14 integer bits and the sign, which suffices because each pushed frame takes kOne off the
// position again.
constexpr int kFracBits = 49;
constexpr int64_t kOne = int64_t(1) << kFracBits;
// Real fractions lie in 0..kOne - 1, so this value is at least a whole frame away from each of
// them and fails the tolerance test: an empty slot always misses.
constexpr int64_t kEmptyPhase = -kOne;
constexpr uint32_t kMaxTaps = 1024;
// Also the size of the stack arrays holding one frame or one set of sums, so a channel count must
// be checked against it before any filtering.
constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kPrimingFrames = 1024;

// Indexed by quality level. Entry n must hold 512 * (n + 1) values, as SelectLevel derives the
// table size from the level alone.
const int16_t* const kSincTables[16] = {
    SincTable1zc,  SincTable2zc,  SincTable3zc,  SincTable4zc,  SincTable5zc,  SincTable6zc,
    SincTable7zc,  SincTable8zc,  SincTable9zc,  SincTable10zc, SincTable11zc, SincTable12zc,
    SincTable13zc, SincTable14zc, SincTable15zc, SincTable16zc,
};
// Q14 of the lower rate's Nyquist frequency: short filters get a lower cutoff.
const int32_t kLowpassCutoffs[16] = {8704,  10240, 12288, 13920, 13920, 13920, 13920, 13920,
                                     13920, 13920, 13920, 13920, 13920, 13920, 13920, 13920};

// Used for resamplers without a valid level of their own. Relaxed order is enough because no other
// data is published through this value.
std::atomic<int32_t> g_defaultQualityLevel{15};

int64_t IntPart(int64_t position)
{
    // The shift rounds toward minus infinity, so position & (kOne - 1) is the matching
    // non-negative fraction even for a negative position.
    return position >> kFracBits;
}

// ceil(log2(x)) for 1 <= x <= 32767, by the table logarithm.
uint32_t CeilLog2(uint32_t x)
{
    // 0x7FFFF is 16 * 32768 - 1: 15 whole units plus a round-up bias. This fits a Q15 logarithm
    // taken relative to 32768, where x = 1 is -491520 and gives 32767 >> 15 = 0. The caller still
    // checks that the resulting power of two covers x.
    return static_cast<uint32_t>((QelAudioTableLookupLog2(static_cast<int32_t>(x)) + 0x7FFFF) >>
                                 15);
}

void SelectLevel(QelAudioResampler* r)
{
    // Reached through Initialize, so the process default is read at that moment and later changes
    // of it don't touch an initialized resampler. Level 15 gives 16 zero crossings, 8192 table
    // entries and tableLast 8191.
    int32_t level = r->qualityLevel;
    if (level < 0 || level > 15)
        level = g_defaultQualityLevel.load(std::memory_order_relaxed);
    r->sincTable = kSincTables[level];
    r->zeroCrossings = level + 1;
    r->tableSize = 512 * (level + 1);
    r->tableLast = r->tableSize - 1;
    r->cutoff = kLowpassCutoffs[level];
}

uint32_t Taps(uint32_t in, uint32_t out, int32_t zeroCrossings, int32_t cutoff)
{
    // Filter length in input frames: two wings of z zero crossings, widened by 16384 / c for the
    // lowered cutoff and, when going down, by in / out. With z = 16 and c = 13920, going up gives
    // 531248 / 13920 = 38 taps; 48000 to 44100 gives 1558050 / 44100 = 35, then 580400 / 13920 =
    // 41. The 64-bit products keep large rates from overflowing.
    const uint64_t z = static_cast<uint64_t>(zeroCrossings);
    const uint64_t c = static_cast<uint64_t>(cutoff);
    uint64_t taps;
    if (out < in)
        taps = ((static_cast<uint64_t>(in) * z * 2 + out / 2) / out * 16384 + c / 2) / c;
    else
        taps = (z * 32768 + c / 2) / c;
    return static_cast<uint32_t>(std::min<uint64_t>(taps, UINT32_MAX));
}

// Whether the ring is followed by its copy (with room for a 16-frame vector
// step past the copy's end).
bool Mirrored(const QelAudioResampler* r)
{
    // The copy lets a window of taps frames be read from any historyIndex without wrapping. The
    // answer depends on taps and channels alone, so code that changes either must rebuild the copy
    // or clear the whole history.
    return (2 * r->taps + 16) * r->channels <= QEL_AUDIO_RESAMPLER_HISTORY;
}

void Mirror(QelAudioResampler* r)
{
    if (Mirrored(r))
        memcpy(r->history + r->taps * r->channels, r->history,
               r->taps * r->channels * sizeof(int16_t));
}

void PushFrame(QelAudioResampler* r, const int16_t* frame)
{
    // The new frame overwrites the oldest one, and after the increment historyIndex points at the
    // frame that is now oldest. Reading taps frames from there gives them in time order, oldest
    // first, which is the order of the coefficients. Both copies must be written together or a
    // window crossing the ring's end would mix in stale samples.
    const bool mirrored = Mirrored(r);
    if (r->channels == 1)
    {
        r->history[r->historyIndex] = frame[0];
        if (mirrored)
            r->history[r->historyIndex + r->taps] = frame[0];
    }
    else
    {
        int16_t* slot = r->history + r->historyIndex * r->channels;
        memcpy(slot, frame, r->channels * sizeof(int16_t));
        if (mirrored)
            memcpy(slot + r->taps * r->channels, frame, r->channels * sizeof(int16_t));
    }
    if (++r->historyIndex == r->taps)
        r->historyIndex = 0;
}

// The taps of one output instant at fraction frac behind tap center + the
// integer part of the position: half-scale Q15 coefficients.
void CalculateFirCoefficients(const QelAudioResampler* r, int64_t frac, int16_t* coefficients)
{
    // The slot may hold another phase's taps, and the loops below stop where the table ends. The
    // zeros also cover taps..tapsPow2 - 1, which the window sums multiply with samples that don't
    // belong to the filter.
    memset(coefficients, 0, r->tapsPow2 * sizeof(int16_t));
    // Tap c is the last frame at or before the output instant. Tap c lies frac behind it and tap c
    // + 1 lies 1 - frac ahead, so the two loops walk outward from there over one symmetric half of
    // the filter.
    const int64_t c = std::clamp<int64_t>(r->center + IntPart(r->position), 0, r->taps - 1);
    const int16_t* t = r->sincTable;
    auto first = [r](int64_t distance)
    {
        // Reduces the distance from 49 to 16 fraction bits with rounding, then scales it by
        // tableStep into a table position with 8 fraction bits. With tableStep 111360 a distance
        // of half a frame is q16 = 32768 and gives 55680, that is entry 217 and 128/256. Halving
        // tableStep first keeps the product within 32 bits.
        const uint32_t q16 = static_cast<uint32_t>((distance + (int64_t(1) << 31)) >> 33);
        return ((r->tableStep / 2) * q16 + 0x4000) >> 15;
    };
    auto coefficient = [r, t](uint32_t e)
    {
        // Linear interpolation between entries i and i + 1; the loops stop at tableLast so that i
        // + 1 stays inside the table. The result is scaled by the Q15 gain and then halved, which
        // leaves headroom in the 32-bit sums and is undone by Limit.
        const int32_t i = static_cast<int32_t>(e >> 8);
        const int32_t v = t[i] + (((t[i + 1] - t[i]) * static_cast<int32_t>(e & 0xFF) + 128) >> 8);
        return static_cast<int16_t>((((v * r->gain * 2 + 0x8000) >> 16) + 1) >> 1);
    };
    uint32_t e = first(frac);
    for (int64_t tap = c; tap >= 0 && static_cast<int32_t>(e >> 8) < r->tableLast; --tap)
    {
        coefficients[tap] = coefficient(e);
        e += r->tableStep;
    }
    e = first(kOne - frac);
    for (int64_t tap = c + 1; tap < r->taps && static_cast<int32_t>(e >> 8) < r->tableLast; ++tap)
    {
        coefficients[tap] = coefficient(e);
        e += r->tableStep;
    }
}

int32_t Round15(int32_t sum)
{
    // The addition is done in 64 bits because a sum near INT32_MAX would overflow when the
    // rounding half is added.
    return static_cast<int32_t>((static_cast<int64_t>(sum) + 0x4000) >> 15);
}

// Mono samples times coefficients, 16 and then 8 at a time; *done: the
// samples taken.
inline uint32_t MonoDotSse2(const int16_t* history, const int16_t* c, uint32_t frames,
                            uint32_t* done)
{
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    uint32_t j = 0;
    auto madd = [&](uint32_t at)
    {
        return _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(history + at)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + at)));
    };
    for (; j + 16 <= frames; j += 16)
    {
        a = _mm_add_epi32(a, madd(j));
        b = _mm_add_epi32(b, madd(j + 8));
    }
    // At most 7 samples remain after this step. A caller whose length isn't a multiple of 8 has to
    // finish them from *done on.
    if (j + 8 <= frames)
    {
        a = _mm_add_epi32(a, madd(j));
        j += 8;
    }
    a = _mm_add_epi32(a, b);
    // Adds the swapped 64-bit halves, then the swapped neighbours, after which lane 0 holds the
    // total of all four lanes.
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 3, 2)));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(2, 3, 0, 1)));
    *done = j;
    return static_cast<uint32_t>(_mm_cvtsi128_si32(a));
}

// Interleaved frames of 1 to 8 channels times one coefficient per frame,
// added to the per-channel sums (32-bit lanes that wrap as the plain sums
// do). Stereo: a multiply-add with the coefficient beside a zero picks one
// channel of each frame; 4 channels: the 32-bit products of each sample with
// its frame's coefficient, from the low and high product halves; 3 and 5 to 8
// channels: multiply-adds over pairs of frames.
void MultiChannelDotSse2(const int16_t* history, const int16_t* c, uint32_t frames,
                         uint32_t channels, uint32_t* sums)
{
    const __m128i zero = _mm_setzero_si128();
    uint32_t j = 0;
    if (channels == 1)
    {
        sums[0] += MonoDotSse2(history, c, frames, &j);
    }
    else if (channels == 2)
    {
        __m128i left = zero, right = zero;
        for (; j + 8 <= frames; j += 8)
        {
            const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j));
            // Gives k0 0 k1 0 and so on against L0 R0 L1 R1, so the multiply-add yields L0 * k0 +
            // R0 * 0. Shifting each 32-bit lane up by 16 turns the pair into 0 k0 and selects R0
            // instead.
            const __m128i k03 = _mm_unpacklo_epi16(k, zero), k47 = _mm_unpackhi_epi16(k, zero);
            const __m128i h03 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(history + 2 * j));
            const __m128i h47 =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(history + 2 * j + 8));
            left = _mm_add_epi32(left,
                                 _mm_add_epi32(_mm_madd_epi16(h03, k03), _mm_madd_epi16(h47, k47)));
            right =
                _mm_add_epi32(right, _mm_add_epi32(_mm_madd_epi16(h03, _mm_slli_epi32(k03, 16)),
                                                   _mm_madd_epi16(h47, _mm_slli_epi32(k47, 16))));
        }
        // Left in the even lanes of the pair, right in the odd ones.
        const __m128i lr =
            _mm_add_epi32(_mm_unpacklo_epi32(left, right), _mm_unpackhi_epi32(left, right));
        // lr holds left, right, left, right; adding its upper half to the lower one leaves the
        // left total in lane 0 and the right total in lane 1.
        const __m128i both = _mm_add_epi32(lr, _mm_unpackhi_epi64(lr, lr));
        sums[0] += static_cast<uint32_t>(_mm_cvtsi128_si32(both));
        sums[1] += static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(both, 4)));
    }
    else
    {
        auto products = [](__m128i h, __m128i k, __m128i* low, __m128i* high)
        {
            // The low and high 16-bit halves of each signed product, interleaved, form the full
            // 32-bit products.
            const __m128i lo = _mm_mullo_epi16(h, k), hi = _mm_mulhi_epi16(h, k);
            *low = _mm_unpacklo_epi16(lo, hi);
            *high = _mm_unpackhi_epi16(lo, hi);
        };
        __m128i a = zero, b = zero;
        if (channels == 4)
            for (; j + 4 <= frames; j += 4)
            {
                const __m128i k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + j));
                const __m128i kk = _mm_unpacklo_epi16(k, k); // k0 k0 k1 k1 k2 k2 k3 k3
                const __m128i h01 =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(history + 4 * j));
                const __m128i h23 =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(history + 4 * j + 8));
                __m128i p0, p1, p2, p3;
                // Doubling kk again gives k0 four times and then k1 four times, one coefficient
                // for each channel of the two frames in h01.
                products(h01, _mm_unpacklo_epi32(kk, kk), &p0, &p1);
                products(h23, _mm_unpackhi_epi32(kk, kk), &p2, &p3);
                a = _mm_add_epi32(a, _mm_add_epi32(_mm_add_epi32(p0, p1), _mm_add_epi32(p2, p3)));
            }
        else
            // Two frames at a time: each channel's samples of the two frames
            // side by side meet the two coefficients in one multiply-add
            // (its 32-bit sum wraps as the plain sums do), channels 0-3 from
            // the low halves, 4-7 from the high ones; lanes past the channel
            // count (the next frame's samples) are never read back. The
            // loads stay inside the run; the last frames go one sample at a
            // time below.
            for (; (j + 1) * channels + 8 <= frames * channels; j += 2)
            {
                const __m128i f0 =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(history + channels * j));
                const __m128i f1 =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(history + channels * (j + 1)));
                int32_t pair;
                // Copies two neighbouring coefficients as one 32-bit value without an aliasing or
                // alignment problem; repeated in each lane they line up with the f0, f1 sample
                // pairs.
                memcpy(&pair, c + j, sizeof pair);
                const __m128i k = _mm_set1_epi32(pair);
                a = _mm_add_epi32(a, _mm_madd_epi16(_mm_unpacklo_epi16(f0, f1), k));
                b = _mm_add_epi32(b, _mm_madd_epi16(_mm_unpackhi_epi16(f0, f1), k));
            }
        alignas(16) uint32_t lanes[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), a);
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), b);
        for (uint32_t k = 0; k < channels; ++k)
            sums[k] += lanes[k];
    }
    // Finishes what the vector loops left, or the whole run if it was too short for them. Each 16
    // by 16 bit product fits a signed 32-bit value, and summing as unsigned makes overflow wrap
    // instead of being undefined.
    for (; j < frames; ++j)
        for (uint32_t k = 0; k < channels; ++k)
            sums[k] +=
                static_cast<uint32_t>(static_cast<int32_t>(history[j * channels + k]) * c[j]);
}

__attribute__((target("avx2"))) inline uint32_t TotalAvx2(__m256i v)
{
    // The target attribute lets this compile without AVX2 being enabled for the rest of the code,
    // so it and its callers may run only after HasAvx2 returned true.
    __m128i a = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 3, 2)));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(a));
}

// Mono samples, 16 at a time (a multiple of 16).
__attribute__((target("avx2"))) inline uint32_t MonoDotAvx2(const int16_t* history,
                                                            const int16_t* c, uint32_t frames)
{
    __m256i sum = _mm256_setzero_si256();
    // Each step reads 16 samples whatever is left, so a length that isn't a multiple of 16 would
    // read beyond the window and the coefficients.
    for (uint32_t j = 0; j < frames; j += 16)
        sum = _mm256_add_epi32(
            sum,
            _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(history + j)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + j))));
    return TotalAvx2(sum);
}

// Stereo frames, 8 at a time (a multiple of 8): each coefficient widened
// beside a zero picks the left sample of its frame, shifted up the right.
__attribute__((target("avx2"))) inline void StereoDotAvx2(const int16_t* history, const int16_t* c,
                                                          uint32_t frames, uint32_t* sums)
{
    __m256i left = _mm256_setzero_si256(), right = _mm256_setzero_si256();
    for (uint32_t j = 0; j < frames; j += 8)
    {
        // The widening must be unsigned: sign extension would put 0xFFFF beside a negative
        // coefficient and mix the right sample into the left sum. The multiply-add still reads the
        // low half as a signed value.
        const __m256i k =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j)));
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(history + 2 * j));
        left = _mm256_add_epi32(left, _mm256_madd_epi16(x, k));
        right = _mm256_add_epi32(right, _mm256_madd_epi16(x, _mm256_slli_epi32(k, 16)));
    }
    sums[0] += TotalAvx2(left);
    sums[1] += TotalAvx2(right);
}

bool HasAvx2()
{
    // The processor is asked once, on the first call; the initialization of a local static is
    // thread-safe.
    static const bool has = QelProcessorHasAvx2() != 0;
    return has;
}

// The mono window: up to the next multiple of 16 frames in AVX2 (tapsPow2
// reaches it from 16 taps), else of 8.
inline uint32_t MonoWindowSum(const QelAudioResampler* r, const int16_t* coefficients)
{
    // Needs the mirrored ring and at least 8 taps. With 41 taps the AVX2 sum covers 48 frames, and
    // the 7 extra ones meet zeros because tapsPow2 is 64. The furthest sample read is at 2 * taps
    // + 14, inside the 16-frame margin that Mirrored demands.
    const int16_t* window = r->history + r->historyIndex;
    if (r->taps >= 16 && HasAvx2())
        return MonoDotAvx2(window, coefficients, (r->taps + 15) & ~15u);
    // The rounded length is a multiple of 8, so no samples are left over and the count can be
    // ignored.
    uint32_t done;
    return MonoDotSse2(window, coefficients, (r->taps + 7) & ~7u, &done);
}

// The window form (see the header); inline for the per-frame path.
inline void WindowFir(const QelAudioResampler* r, const int16_t* coefficients, int32_t* out)
{
    const uint32_t ch = r->channels;
    // Below 8 taps tapsPow2 can be 4, too few coefficients for an 8-frame step, and without the
    // copy the window could run past the ring. The two-run form handles both cases.
    if (!Mirrored(r) || r->taps < 8)
    {
        QelAudioResamplerMultiChannelFir_SSE2_(r, coefficients, out);
        return;
    }
    // The frames past taps up to the next multiple of 8 meet zero
    // coefficients (tapsPow2 is at least that many).
    const uint32_t frames = (r->taps + 7) & ~7u;
    const int16_t* window = r->history + r->historyIndex * ch;
    if (ch == 1)
    {
        out[0] = Round15(static_cast<int32_t>(MonoWindowSum(r, coefficients)));
        return;
    }
    uint32_t sums[kMaxChannels] = {};
    if (ch == 2 && HasAvx2())
        StereoDotAvx2(window, coefficients, frames, sums);
    else
        MultiChannelDotSse2(window, coefficients, frames, ch, sums);
    for (uint32_t k = 0; k < ch; ++k)
        out[k] = Round15(static_cast<int32_t>(sums[k]));
}

int16_t Limit(int32_t v)
{
    // Undoes the halving of the coefficients. Clamping before doubling keeps the result in
    // -32768..32766, so a sum of 20000 saturates to 32766 rather than wrapping to a negative
    // sample.
    return static_cast<int16_t>(std::clamp(v, -16384, 16383) * 2);
}

// One output frame at the current position; advances the position.
// kMono: one channel, the window form's mono path taken directly.
template <bool kMono> void InterpolateFrame(QelAudioResampler* r, int16_t* out)
{
    const int64_t frac = r->position & (kOne - 1);
    // The top phaseBits bits of the fraction select the slot. 48000 to 44100 has 147 phases, hence
    // 8 bits and 256 slots of width 1/256 frame.
    const uint32_t slot = static_cast<uint32_t>(frac >> r->phaseShift);
    int16_t* coefficients = r->coefficientCache + static_cast<size_t>(slot) * r->tapsPow2;
    // A slot is reused if the fraction it was computed for is within the tolerance, 2^37 of 2^49
    // or 1/4096 of a frame. This absorbs the drift from the rounding of step; a fraction further
    // away recomputes the slot and replaces its phase.
    const int64_t distance = r->cachedPhases[slot] - frac;
    if (distance > r->cacheTolerance || distance < -r->cacheTolerance)
    {
        CalculateFirCoefficients(r, frac, coefficients);
        r->cachedPhases[slot] = frac;
        ++r->cacheMisses;
    }
    else
    {
        ++r->cacheHits;
    }
    ++r->outputCount;
    if (kMono)
        out[0] = Limit(Round15(static_cast<int32_t>(MonoWindowSum(r, coefficients))));
    else
    {
        int32_t sums[kMaxChannels];
        WindowFir(r, coefficients, sums);
        for (uint32_t ch = 0; ch < r->channels; ++ch)
            out[ch] = Limit(sums[ch]);
    }
    // The integer part of the new position minus that of the old one is the number of input frames
    // to push before the next output, so the two must be updated together.
    r->previousPosition = r->position;
    r->position += r->step;
}

// Frames owed to the history before the next output.
template <typename Source> uint32_t CatchUp(QelAudioResampler* r, Source& source)
{
    uint32_t pushed = 0;
    // Pushing a frame moves the ring one frame on, so the position drops by one to stay at the
    // same instant. If the input ends first, the difference in integer parts remains and the next
    // call continues from it.
    while (IntPart(r->position) != IntPart(r->previousPosition) && source.More())
    {
        PushFrame(r, source.Next());
        r->position -= kOne;
        ++pushed;
    }
    return pushed;
}

// An input cursor with the More and Next interface that the filter loops expect. Next returns a
// pointer into the caller's buffer and doesn't check the end, so More must be asked first.
struct Source16
{
    const int16_t* in;
    uint32_t frames, channels, next;
    bool More() const { return next < frames; }
    const int16_t* Next() { return in + static_cast<size_t>(next++) * channels; }
};

// 32-bit input: the high halves are filtered.
struct Source32
{
    const int32_t* in;
    uint32_t frames, channels, next;
    // Next returns this buffer, so a frame is valid only until the following call; PushFrame
    // copies it at once.
    int16_t frame[kMaxChannels];
    bool More() const { return next < frames; }
    const int16_t* Next()
    {
        const int32_t* f = in + static_cast<size_t>(next++) * channels;
        for (uint32_t ch = 0; ch < channels; ++ch)
            frame[ch] = static_cast<int16_t>(f[ch] >> 16);
        return frame;
    }
};

// 16-bit mono and stereo over the ring's copy with AVX2: the loop of
// FilterFrames with the frames owed, the coefficient cache and the window
// sums in one function, the position and the ring index in registers, so
// that an output costs its multiply-adds and little else. The arithmetic is
// that of the general path step by step (same cache decisions, same sums,
// same rounding); only the calls between the steps are gone.
template <uint32_t kChannels>
__attribute__((target("avx2"))) uint32_t FilterRunAvx2(QelAudioResampler* r, Source16& source,
                                                       int16_t* out)
{
    // The caller must have checked that the ring is mirrored, that AVX2 is present and that there
    // are at least 16 taps for mono or 8 for stereo. Nothing below falls back to another path.
    const uint32_t taps = r->taps;
    // The window's length: mono in whole 16-frame steps, stereo in 8-frame
    // ones, over the coefficients' zero padding (see MonoWindowSum and
    // WindowFir).
    const uint32_t frames = kChannels == 1 ? (taps + 15) & ~15u : (taps + 7) & ~7u;
    const int64_t step = r->step, tolerance = r->cacheTolerance;
    const uint32_t shift = r->phaseShift, stride = r->tapsPow2;
    int16_t* const history = r->history;
    int16_t* const cache = r->coefficientCache;
    int64_t position = r->position, previous = r->previousPosition;
    uint32_t index = r->historyIndex, hits = 0, misses = 0, produced = 0;
    const int16_t* in = source.in + static_cast<size_t>(source.next) * kChannels;
    const int16_t* const inEnd = source.in + static_cast<size_t>(source.frames) * kChannels;
    for (;;)
    {
        while (IntPart(position) != IntPart(previous) && in != inEnd)
        {
            int16_t* slot = history + index * kChannels;
            // Writes the ring and its copy in one step, unconditionally, which is why an
            // unmirrored ring can't come here.
            for (uint32_t k = 0; k < kChannels; ++k)
                slot[k] = slot[k + taps * kChannels] = in[k];
            in += kChannels;
            if (++index == taps)
                index = 0;
            position -= kOne;
        }
        // Frames are still owed but the input is used up. Leaving before the output keeps the debt
        // in position and previous for the next block.
        if (IntPart(position) != IntPart(previous))
            break;
        const int64_t frac = position & (kOne - 1);
        const uint32_t phase = static_cast<uint32_t>(frac >> shift);
        int16_t* coefficients = cache + static_cast<size_t>(phase) * stride;
        const int64_t distance = r->cachedPhases[phase] - frac;
        if (distance > tolerance || distance < -tolerance)
        {
            r->position = position; // the coefficients depend on it
            CalculateFirCoefficients(r, frac, coefficients);
            r->cachedPhases[phase] = frac;
            ++misses;
        }
        else
        {
            ++hits;
        }
        const int16_t* window = history + index * kChannels;
        if (kChannels == 1)
        {
            out[produced] =
                Limit(Round15(static_cast<int32_t>(MonoDotAvx2(window, coefficients, frames))));
        }
        else
        {
            uint32_t sums[2] = {};
            StereoDotAvx2(window, coefficients, frames, sums);
            out[2 * produced] = Limit(Round15(static_cast<int32_t>(sums[0])));
            out[2 * produced + 1] = Limit(Round15(static_cast<int32_t>(sums[1])));
        }
        ++produced;
        previous = position;
        position += step;
    }
    // The loop worked on local copies; all of them go back so that the next call, or the general
    // path, continues from the same state.
    r->position = position;
    r->previousPosition = previous;
    r->historyIndex = index;
    r->outputCount += produced;
    r->cacheHits += hits;
    r->cacheMisses += misses;
    source.next = static_cast<uint32_t>((in - source.in) / kChannels);
    return produced;
}

template <bool kMono, typename Source, typename Emit>
void FilterFrames(QelAudioResampler* r, Source& source, Emit emit)
{
    int16_t frame[kMaxChannels];
    for (;;)
    {
        CatchUp(r, source);
        if (IntPart(r->position) != IntPart(r->previousPosition))
            return; // the input ran out
        InterpolateFrame<kMono>(r, frame);
        emit(frame);
    }
}

// Produces output frames while the input lasts; emit(frame) stores each.
// Mono over the ring's copy takes the window's mono sums directly.
template <typename Source, typename Emit>
void Filter(QelAudioResampler* r, Source& source, Emit emit)
{
    // The same conditions under which WindowFir would use the window, tested once here because the
    // mono path skips WindowFir for each frame.
    if (r->channels == 1 && Mirrored(r) && r->taps >= 8)
        FilterFrames<true>(r, source, emit);
    else
        FilterFrames<false>(r, source, emit);
}

uint32_t Convert16(QelAudioResampler* r, const int16_t* in, int16_t* out, uint32_t inFrames)
{
    const uint32_t channels = r->channels;
    Source16 source{in, inFrames, channels, 0};
    uint32_t produced = 0;
    if (r->inRate == r->outRate)
    {
        // Equal rates: a pure delay of taps - center frames through the ring.
        CatchUp(r, source);
        // The position isn't advanced here, so the owed frames are swallowed once after a start
        // and then each input frame gives one output frame. With 38 taps the center is 19: the
        // frame at written + 19 was pushed 19 frames before the new one. Samples are copied
        // unfiltered and keep their full 16-bit range.
        while (source.More())
        {
            const uint32_t written = r->historyIndex;
            PushFrame(r, source.Next());
            const uint32_t delayed = (written + r->center) % r->taps;
            memcpy(out + static_cast<size_t>(produced) * channels, r->history + delayed * channels,
                   channels * sizeof(int16_t));
            ++produced;
        }
        return produced;
    }
    // The mono limit is 16 because that sum works in 16-frame steps and tapsPow2 is sure to cover
    // the rounded length only from 16 taps up.
    if ((channels == 1 ? r->taps >= 16 : channels == 2 && r->taps >= 8) && Mirrored(r) && HasAvx2())
        return channels == 1 ? FilterRunAvx2<1>(r, source, out) : FilterRunAvx2<2>(r, source, out);
    if (channels == 1)
        Filter(r, source, [&](const int16_t* frame) { out[produced++] = frame[0]; });
    else
        Filter(r, source,
               [&](const int16_t* frame) {
                   memcpy(out + static_cast<size_t>(produced++) * channels, frame,
                          channels * sizeof(int16_t));
               });
    return produced;
}

uint32_t Convert32(QelAudioResampler* r, const int32_t* in, int32_t* out, uint32_t inFrames)
{
    const uint32_t channels = r->channels;
    // Expected output is inFrames * out / in, rounded up, with the ratio reduced first. 480 frames
    // from 48000 to 44100 give 480 * 147 / 160 = 441 exactly, which sets exact.
    const uint32_t g = QelAudioResamplerGCD(r->inRate, r->outRate);
    const uint64_t scaled = static_cast<uint64_t>(inFrames) * (r->outRate / g);
    const uint64_t inUnits = r->inRate / g;
    const uint64_t target = (scaled + inUnits - 1) / inUnits;
    const bool exact = scaled % inUnits == 0;
    Source32 source{in, inFrames, channels, 0, {}};
    uint32_t produced = 0;
    Filter(r, source,
           [&](const int16_t* frame)
           {
               // A frame beyond the target is still stored; extraFrames merely counts it.
               if (produced >= target)
                   ++r->extraFrames;
               int32_t* o = out + static_cast<size_t>(produced++) * channels;
               // The 16-bit result becomes the high half and the low 16 bits are zero. Going
               // through unsigned types avoids shifting a negative value.
               for (uint32_t ch = 0; ch < channels; ++ch)
                   o[ch] = static_cast<int32_t>(
                       static_cast<uint32_t>(static_cast<uint16_t>(frame[ch])) << 16);
           });
    // Only a shortfall of a single frame is filled. The first block after a start usually lacks
    // more, since center frames are consumed before the first output, and it is left short.
    if (exact && produced > 0 && produced + 1 == target)
    {
        // One frame short of an exact ratio: repeat the last one.
        memcpy(out + static_cast<size_t>(produced) * channels,
               out + static_cast<size_t>(produced - 1) * channels, channels * sizeof(int32_t));
        ++produced;
        ++r->paddedFrames;
    }
    return produced;
}

void ClearState(QelAudioResampler* r)
{
    // Leaves position alone, so a caller starting afresh must set it to center afterwards. The gap
    // to the zeroed previousPosition then makes the filter take in center frames before its first
    // output.
    r->historyIndex = 0;
    r->outputCount = r->cacheHits = r->cacheMisses = r->paddedFrames = r->extraFrames = 0;
    memset(r->history, 0, sizeof(r->history));
    r->previousPosition = 0;
}

bool Initialize(QelAudioResampler* r, uint32_t inRate, uint32_t outRate, uint32_t channels)
{
    SelectLevel(r);
    const uint32_t taps = Taps(inRate, outRate, r->zeroCrossings, r->cutoff);
    // taps is checked before the multiplication, so channels * taps stays small enough not to
    // wrap.
    if (channels < 1 || channels > kMaxChannels || taps > kMaxTaps ||
        channels * taps > QEL_AUDIO_RESAMPLER_HISTORY - 8)
        return false;
    r->channels = channels;
    ClearState(r);
    r->taps = taps;
    r->center = taps / 2;
    // Zero rates never match real ones, which keeps QelAudioResamplerSetSampleRates from returning
    // early without building the cache. It also reads channels and taps, so those are set first.
    r->inRate = r->outRate = 0;
    if (QelAudioResamplerSetSampleRates(r, inRate, outRate) < 0)
        return false;
    // Comes after the rate setup because the corrected rates can give another tap count and with
    // it another center.
    r->position = static_cast<int64_t>(r->center) << kFracBits;
    // Set only on success, so after a failure the next resample call tries the whole setup again.
    r->initialized = true;
    return true;
}

} // namespace

QelAudioResampler* QelAudioResamplerConstruct(QelAudioResampler* r, QelAllocator* allocator)
{
    if (allocator == NULL)
        return NULL;
    memset(r, 0, sizeof(*r));
    r->allocator = allocator;
    // -1 stands for no level of its own; SelectLevel then takes the process default at
    // initialization.
    r->qualityLevel = -1;
    r->cacheTolerance = int64_t(1) << 37;
    // Zeroed memory isn't enough here: a phase of 0 would count as a valid entry for fraction 0.
    for (int64_t& p : r->cachedPhases)
        p = kEmptyPhase;
    return r;
}

QelAudioResampler* QelAudioResamplerConstructWithQualityLevel(QelAudioResampler* r, uint32_t level,
                                                              QelAllocator* allocator)
{
    if (QelAudioResamplerConstruct(r, allocator) == NULL)
        return NULL;
    r->qualityLevel = static_cast<int32_t>(std::min<uint32_t>(level, 15));
    return r;
}

QelAudioResampler* QelAudioResamplerConstructWithDelay(QelAudioResampler* r, uint32_t inRate,
                                                       uint32_t outRate, uint32_t bytesPerSample,
                                                       uint32_t channels, QelAllocator* allocator)
{
    // A zero input rate has to be refused before the division that sizes the output buffer.
    if (QelAudioResamplerConstruct(r, allocator) == NULL || inRate == 0)
        return NULL;
    const size_t inBytes = 32768; // 1024 frames of up to 8 channels of 4 bytes
    // The input size scaled by the rate ratio, plus slack. 48000 to 44100 gives 44100 * 8192 /
    // 48000 = 7526, times 4 plus 32 = 30136 bytes.
    const size_t outBytes = static_cast<size_t>(outRate) * 8192 / inRate * 4 + 32;
    void* in = QelAllocatorAllocate(allocator, inBytes);
    void* out = QelAllocatorAllocate(allocator, outBytes);
    bool ok = in != NULL && out != NULL;
    if (ok)
    {
        // Running silence through the filter performs the lazy setup and pays off the frames owed
        // at the start, so the first real block already finds a filled ring.
        memset(in, 0, inBytes);
        uint32_t produced = 0;
        ok = QelAudioResamplerResample(r, in, inRate, out, outRate, &produced, kPrimingFrames,
                                       bytesPerSample, channels);
    }
    // Either allocation can fail alone, so each buffer is released on its own test.
    if (in != NULL)
        QelAllocatorDeallocate(allocator, in, inBytes);
    if (out != NULL)
        QelAllocatorDeallocate(allocator, out, outBytes);
    if (!ok)
    {
        // The priming call may have allocated the coefficient cache before it failed.
        QelAudioResamplerDestruct(r);
        return NULL;
    }
    return r;
}

void QelAudioResamplerDestruct(QelAudioResampler* r)
{
    // The cache is the only memory the resampler owns. Clearing the pointer, size and flag makes a
    // second call harmless and lets a later resample call initialize again.
    if (r->coefficientCache != NULL)
        QelAllocatorDeallocate(r->allocator, r->coefficientCache, r->cacheSize);
    r->coefficientCache = NULL;
    r->cacheSize = 0;
    r->initialized = false;
}

bool QelAudioResamplerResample(QelAudioResampler* r, const void* in, uint32_t inRate, void* out,
                               uint32_t outRate, uint32_t* outBytes, uint32_t inFrames,
                               uint32_t bytesPerSample, uint32_t channels)
{
    *outBytes = 0;
    if (inRate == 0 || outRate == 0)
        return false;
    uint32_t scaledIn = inRate, scaledOut = outRate;
    // r->inRate and r->outRate hold corrected rates, so the comparison below needs corrected
    // values too. The setup calls get the rates as given because the phase count is taken from
    // those.
    QelAudioResamplerCorrectSampleRateRange(&scaledIn, &scaledOut);
    if (!r->initialized && !Initialize(r, inRate, outRate, channels))
        return false;
    // Leaves 2 and 4 bytes as the accepted sizes. The channel count is fixed at initialization, as
    // the ring layout depends on it; changing it takes QelAudioResamplerReset.
    if (bytesPerSample == 0 || (bytesPerSample & 1) || bytesPerSample > 4 ||
        channels != r->channels)
        return false;
    if ((scaledIn != r->inRate || scaledOut != r->outRate) &&
        QelAudioResamplerSetSampleRates(r, inRate, outRate) < 0)
        return false;
    uint32_t frames;
    if (bytesPerSample == 2)
        frames =
            Convert16(r, static_cast<const int16_t*>(in), static_cast<int16_t*>(out), inFrames);
    else
        frames =
            Convert32(r, static_cast<const int32_t*>(in), static_cast<int32_t*>(out), inFrames);
    *outBytes = frames * bytesPerSample * channels;
    return true;
}

int32_t QelAudioResamplerSetDefaultQualityLevel(uint32_t level)
{
    // Returns the default now in force: the new level if it was accepted, otherwise the unchanged
    // old one.
    if (level <= 15)
    {
        g_defaultQualityLevel.store(static_cast<int32_t>(level), std::memory_order_relaxed);
        return static_cast<int32_t>(level);
    }
    return g_defaultQualityLevel.load(std::memory_order_relaxed);
}

int32_t QelAudioResamplerGetDefaultQualityLevel()
{
    return g_defaultQualityLevel.load(std::memory_order_relaxed);
}

int32_t QelAudioResamplerGetQualityLevel(const QelAudioResampler* r)
{
    // -1 is returned for a null resampler and also for one that follows the process default.
    return r == NULL ? -1 : r->qualityLevel;
}

bool QelAudioResamplerReset(QelAudioResampler* r, uint32_t inRate, uint32_t outRate,
                            uint32_t channels)
{
    if (inRate == 0 || outRate == 0)
        return false;
    // Before the first initialization there are no tables or tap count to keep, so the full setup
    // runs. Otherwise the filter tables chosen then stay in use.
    if (!r->initialized)
        return Initialize(r, inRate, outRate, channels);
    if (channels < 1 || channels > kMaxChannels)
        return false;
    r->channels = channels;
    ClearState(r);
    // Forces the cache, step and tap count to be rebuilt even for unchanged rates, since the fit
    // of the ring must be checked again for the new channel count.
    r->inRate = r->outRate = 0;
    if (QelAudioResamplerSetSampleRates(r, inRate, outRate) < 0)
        return false;
    ClearState(r); // a change of taps reshuffled the (empty) history
    r->position = static_cast<int64_t>(r->center) << kFracBits;
    return true;
}

void QelAudioResamplerCorrectSampleRateRange(uint32_t* inRate, uint32_t* outRate)
{
    const uint32_t largest = std::max(*inRate, *outRate);
    if (largest <= 65535)
        return;
    // The smallest divisor that brings the larger rate to 65535 or less. The next one is taken if
    // neither remainder grows: 192000 to 48000 starts with 3, but 4 leaves no remainder either,
    // giving 48000 and 12000. Both rates share the divisor so that their ratio is kept, up to
    // rounding.
    uint32_t g = (largest + 65534) / 65535;
    if (*inRate % g >= *inRate % (g + 1) && *outRate % g >= *outRate % (g + 1))
        ++g;
    *inRate = (*inRate + g / 2) / g;
    *outRate = (*outRate + g / 2) / g;
}

uint32_t QelAudioResamplerGCD(uint32_t a, uint32_t b)
{
    // Euclid's algorithm; 48000 and 44100 give 300. A zero b returns a unchanged.
    while (b != 0)
    {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

uint32_t QelAudioResamplerRequiredHistoryLength(const QelAudioResampler* r, uint32_t inRate,
                                                uint32_t outRate)
{
    // Valid only after initialization, as zeroCrossings and cutoff are set there and the length is
    // divided by cutoff. The rates are used without the range correction.
    return Taps(inRate, outRate, r->zeroCrossings, r->cutoff);
}

void QelAudioResamplerFlushCoeffCache(QelAudioResampler* r)
{
    // Marks the slots empty without touching the coefficients, which are overwritten on the next
    // miss.
    for (int64_t& p : r->cachedPhases)
        p = kEmptyPhase;
}

uint32_t QelAudioResamplerPredictedNumberOfOutputSamples(const QelAudioResampler* r,
                                                         uint32_t inFrames)
{
    // Replays the position arithmetic of the filter loops on local copies, so the resampler isn't
    // changed. The cost grows with the number of frames.
    int64_t position = r->position, previous = r->previousPosition;
    uint32_t left = inFrames, produced = 0;
    while (IntPart(position) != IntPart(previous) && left > 0)
    {
        position -= kOne;
        --left;
    }
    // Matches the copy path of Convert16, which gives one output for each frame left once the owed
    // ones are taken.
    if (r->inRate == r->outRate)
        return left;
    for (;;)
    {
        while (IntPart(position) != IntPart(previous) && left > 0)
        {
            position -= kOne;
            --left;
        }
        if (IntPart(position) != IntPart(previous))
            return produced;
        ++produced;
        previous = position;
        position += r->step;
    }
}

int64_t QelAudioResamplerInputSamplesNeeded(const QelAudioResampler* r)
{
    // Equals center right after a start. It is 0 when the next output falls between frames already
    // in the ring, as happens often when going up.
    return IntPart(r->position) - IntPart(r->previousPosition);
}

int QelAudioResamplerSetSampleRates(QelAudioResampler* r, uint32_t inRate, uint32_t outRate)
{
    uint32_t in = inRate, out = outRate;
    QelAudioResamplerCorrectSampleRateRange(&in, &out);
    if (in == r->inRate && out == r->outRate)
        return 1;
    // The cached coefficients belong to the old ratio. They are dropped before the checks, so a
    // failing call costs the cached phases but leaves the rates, ring and buffer as they were.
    QelAudioResamplerFlushCoeffCache(r);
    const uint32_t taps = Taps(in, out, r->zeroCrossings, r->cutoff);
    if (taps > kMaxTaps || taps * r->channels > QEL_AUDIO_RESAMPLER_HISTORY - 8)
        return -1;
    // Phases of the exact ratio: taken from the rates as given.
    const uint32_t phases = std::min<uint32_t>(outRate / QelAudioResamplerGCD(inRate, outRate),
                                               QEL_AUDIO_RESAMPLER_MAX_PHASES);
    const uint32_t phaseBits = CeilLog2(phases);
    const uint32_t tapsBits = CeilLog2(taps);
    // The logarithm comes from a table, so the powers of two are verified: too small a tapsPow2
    // would let coefficients spill into the next slot.
    if ((1u << tapsBits) < taps)
        return -4;
    if ((1u << phaseBits) < phases)
        return -3;
    const uint32_t cacheSize = (1u << tapsBits) * (1u << phaseBits) * sizeof(int16_t);
    // Allocated before the old cache is released, so that running out of memory leaves the old one
    // in place. 41 taps and 147 phases need 64 * 256 * 2 = 32768 bytes.
    int16_t* cache = static_cast<int16_t*>(QelAllocatorAllocate(r->allocator, cacheSize));
    if (cache == NULL)
        return -2;
    if (r->coefficientCache != NULL)
        QelAllocatorDeallocate(r->allocator, r->coefficientCache, r->cacheSize);
    r->coefficientCache = cache;
    r->cacheSize = cacheSize;
    r->phaseBits = phaseBits;
    r->phaseCount = 1u << phaseBits;
    r->tapsBits = tapsBits;
    r->tapsPow2 = 1u << tapsBits;
    r->phaseShift = kFracBits - phaseBits;
    r->cacheTolerance = int64_t(1) << 37;

    const bool down = out < in;
    // 1 << 17 is 512 table entries per zero crossing with 8 fraction bits. Going down, both
    // factors shrink by out / in, which stretches the filter to the lower Nyquist limit and lowers
    // the gain to match its larger number of taps. 48000 to 44100 at cutoff 13920 gives a =
    // 120422, tableStep 102312 and gain 25578.
    const uint64_t a = down ? ((static_cast<uint64_t>(out) << 17) + in / 2) / in : 1u << 17;
    const uint64_t w = down ? ((static_cast<uint64_t>(out) << 15) + in / 2) / in : 32767;
    r->tableStep = static_cast<uint32_t>((a * r->cutoff + 8192) >> 14);
    r->gain = static_cast<int16_t>((w * r->cutoff + 8192) >> 14);
    // in can take 16 bits, so shifted by 49 it needs up to 65 and the division is done in 128
    // bits.
    r->step =
        static_cast<int64_t>(((static_cast<unsigned __int128>(in) << kFracBits) + out / 2) / out);

    if (taps != r->taps)
    {
        // Keep the newest frames, placed at the end of the new ring.
        const uint32_t keep = std::min(taps, r->taps);
        const uint32_t ch = r->channels;
        int16_t kept[QEL_AUDIO_RESAMPLER_HISTORY];
        for (uint32_t j = 0; j < keep; ++j)
        {
            // historyIndex is the oldest frame, so the newest keep frames start taps - keep later.
            // Going from 41 to 38 taps with index 5, the copy starts at slot 8 and drops the three
            // oldest.
            const uint32_t slot = (r->historyIndex + r->taps - keep + j) % r->taps;
            memcpy(kept + j * ch, r->history + slot * ch, ch * sizeof(int16_t));
        }
        memset(r->history, 0, sizeof(r->history));
        memcpy(r->history + (taps - keep) * ch, kept, keep * ch * sizeof(int16_t));
        // Slot 0 is now the oldest; when the filter grew, the slots before the kept frames are
        // silence. The copy behind the ring moved with taps and is rebuilt last.
        r->historyIndex = 0;
        r->taps = taps;
        r->center = taps / 2;
        Mirror(r);
    }
    r->inRate = in;
    r->outRate = out;
    return 1;
}

void QelAudioResamplerMultiChannelFir_C_(const QelAudioResampler* r, const int16_t* coefficients,
                                         int32_t* out)
{
    const uint32_t ch = r->channels;
    // 32-bit sums that wrap as the accumulators of the SSE2 form do.
    uint32_t sums[kMaxChannels] = {};
    auto run = [&](const int16_t* history, const int16_t* c, uint32_t frames)
    {
        for (uint32_t j = 0; j < frames; ++j)
            for (uint32_t k = 0; k < ch; ++k)
                sums[k] += static_cast<uint32_t>(static_cast<int32_t>(history[j * ch + k]) * c[j]);
    };
    // The ring in two runs: from the oldest frame to the end, then from the start.
    const uint32_t firstRun = r->taps - r->historyIndex;
    run(r->history + r->historyIndex * ch, coefficients, firstRun);
    run(r->history, coefficients + firstRun, r->historyIndex);
    for (uint32_t k = 0; k < ch; ++k)
        out[k] = Round15(static_cast<int32_t>(sums[k]));
}

void QelAudioResamplerMultiChannelFir_SSE2_(const QelAudioResampler* r, const int16_t* coefficients,
                                            int32_t* out)
{
    const uint32_t ch = r->channels;
    if (ch != 1)
    {
        uint32_t sums[kMaxChannels] = {};
        const uint32_t firstRun = r->taps - r->historyIndex;
        MultiChannelDotSse2(r->history + r->historyIndex * ch, coefficients, firstRun, ch, sums);
        MultiChannelDotSse2(r->history, coefficients + firstRun, r->historyIndex, ch, sums);
        for (uint32_t k = 0; k < ch; ++k)
            out[k] = Round15(static_cast<int32_t>(sums[k]));
        return;
    }
    // The ring in two runs: from the oldest frame to the end, then from the
    // start, into one accumulator; a run's last 4 samples in a half-width
    // step, then single samples.
    const uint32_t firstRun = r->taps - r->historyIndex;
    __m128i acc = _mm_setzero_si128();
    // Collects the up to 3 samples at the end of each run and is added to the vector total at the
    // end; as an unsigned value it wraps like the vector lanes.
    uint32_t scalar = 0;
    auto run = [&](const int16_t* h, const int16_t* c, uint32_t n)
    {
        uint32_t i = 0;
        for (; i + 8 <= n; i += 8)
            acc = _mm_add_epi32(
                acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i))));
        if (i + 4 <= n)
        {
            acc = _mm_add_epi32(
                acc, _mm_madd_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(h + i)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + i))));
            i += 4;
        }
        for (; i < n; ++i)
            scalar += static_cast<uint32_t>(static_cast<int32_t>(h[i]) * c[i]);
    };
    run(r->history + r->historyIndex, coefficients, firstRun);
    run(r->history, coefficients + firstRun, r->historyIndex);
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    out[0] = Round15(static_cast<int32_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(acc)) + scalar));
}

void QelAudioResamplerMultiChannelFirWindow_SSE2_(const QelAudioResampler* r,
                                                  const int16_t* coefficients, int32_t* out)
{
    WindowFir(r, coefficients, out);
}

int32_t QelAudioResamplerSin8(int16_t phase)
{
    // Works on the magnitude and restores the sign at the end, so the result is odd in phase. 32
    // bits are needed since 32768 doesn't fit an int16_t.
    const int32_t p = phase < 0 ? -static_cast<int32_t>(phase) : phase;
    const int32_t i = p >> 7;
    // The low 7 bits interpolate between neighbouring entries with rounding: phase 200 uses entry
    // 1 plus 72/128 of the step to entry 2.
    const int32_t v = SineTable[i] + (((p & 0x7F) * (SineTable[i + 1] - SineTable[i]) + 64) >> 7);
    return phase < 0 ? -v : v;
}
