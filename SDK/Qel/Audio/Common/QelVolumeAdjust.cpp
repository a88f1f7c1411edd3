/*
 * Scales blocks of samples by a percentage and measures how loud a block is. The vector form of
 * the scaling handles eight samples at a time and leaves the rest to the plain one, so both must
 * round and saturate alike. The measurement takes the mean square of each channel, keeps the
 * largest and can turn it into dB by a search in the table.
 */
#include "QelVolumeAdjust.h"

#include <emmintrin.h>

#include "SDK/Qel/Os/QelAssert.h"

// The search needs ascending order. Equal neighbours resolve to the later one: energy 1 gives
// index 1, or -95 dB.
const int32_t Tbl_dB[92] = {
    1,         1,         2,          2,          3,         3,         4,         5,
    6,         8,         10,         13,         16,        20,        25,        32,
    40,        50,        63,         79,         100,       126,       158,       200,
    251,       316,       398,        501,        631,       794,       1000,      1259,
    1585,      1995,      2512,       3162,       3981,      5012,      6310,      7943,
    10000,     12589,     15849,      19953,      25119,     31623,     39811,     50119,
    63096,     79433,     100000,     125893,     158489,    199526,    251189,    316228,
    398107,    501187,    630957,     794328,     1000000,   1258925,   1584893,   1995262,
    2511886,   3162278,   3981072,    5011872,    6309573,   7943282,   10000000,  12589254,
    15848932,  19952623,  25118864,   31622777,   39810717,  50118723,  63095734,  79432823,
    100000000, 125892541, 158489319,  199526231,  251188643, 316227766, 398107171, 501187234,
    630957344, 794328235, 1000000000, 1258925412,
};

void QelVolumeAdjustAmplitude_C_(const int16_t* in, int16_t* out, uint32_t count, int32_t volume)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        // 64-bit so that volumes of any size cannot overflow.
        const int64_t p = static_cast<int64_t>(in[i]) * volume;
        // The limits differ because division truncates toward zero: 3276799 still gives 32767, and
        // -3276899 still gives -32768.
        if (p > 3276799)
            out[i] = 32767;
        else if (p < -3276899)
            out[i] = -32768;
        else
            out[i] = static_cast<int16_t>(p / 100);
    }
}

void QelVolumeAdjustAmplitude_SSE2_(const int16_t* in, int16_t* out, uint32_t count, int32_t volume)
{
    // Only the low 16 bits of the volume are kept, so it must fit a signed 16-bit value to match
    // the plain form.
    const __m128i v = _mm_set1_epi16(static_cast<int16_t>(volume));
    const __m128 hundred = _mm_set1_ps(100.0f);
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8)
    {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i lo = _mm_mullo_epi16(x, v);
        const __m128i hi = _mm_mulhi_epi16(x, v);
        // Interleaving the low and high product halves rebuilds the full 32-bit products.
        const __m128i p0 = _mm_unpacklo_epi16(lo, hi);
        const __m128i p1 = _mm_unpackhi_epi16(lo, hi);
        // Floats hold integers up to 2^24 exactly, and unsaturated results come from products
        // below 3276900, so truncation matches the integer division.
        const __m128i q0 = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(p0), hundred));
        const __m128i q1 = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(p1), hundred));
        // The pack saturates to 16 bits. All eight inputs were loaded before this store, which
        // allows working in place.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(q0, q1));
    }
    QelVolumeAdjustAmplitude_C_(in + i, out + i, count - i, volume);
}

int32_t QelVolumeAdjustEnergy2dB(int32_t energy)
{
    if (energy <= 0)
        return -96;
    int lo = 0, hi = 92, mid = 46;
    // Tbl_dB[lo] <= energy holds throughout, and hi = 92 is never read. Energy 1000 ends at lo =
    // 30, giving -66.
    while (hi - lo > 1)
    {
        if (Tbl_dB[mid] <= energy)
            lo = mid;
        else
            hi = mid;
        mid = lo + (hi - lo) / 2;
    }
    return lo - 96;
}

int32_t QelVolumeAdjustGetVolume(const int16_t* samples, uint32_t count, uint32_t channels,
                                 bool toDb)
{
    // The divisions below need at least one channel and one sample in each.
    if (channels == 0 || count < channels)
        QelDoAssert_("sampleNum", __func__, __FILE__, __LINE__);
    // An incomplete last group is ignored: 7 samples in 2 channels count as 3 each.
    const uint32_t perChannel = count / channels;
    int64_t largest = 0;
    for (uint32_t c = 0; c < channels; ++c)
    {
        // 64 bits, since two full-scale squares already reach 2^31.
        int64_t sum = 0;
        for (uint32_t k = 0; k < perChannel; ++k)
        {
            const int64_t s = samples[c + k * channels];
            sum += s * s;
        }
        largest = sum / perChannel > largest ? sum / perChannel : largest;
    }
    // A mean square is at most 32768 x 32768 = 2^30, so it fits; in dB that is -6.
    const int32_t meanSquare = static_cast<int32_t>(largest);
    return toDb ? QelVolumeAdjustEnergy2dB(meanSquare) : meanSquare;
}
