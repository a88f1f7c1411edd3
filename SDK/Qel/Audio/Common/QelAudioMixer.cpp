/*
 * Sums audio streams into the 16-bit range, either by plain saturation or through a limiter that
 * lowers the gain smoothly around peaks. Both limiter entries pass a function giving the unclipped
 * sum at a position to Process, which takes the mutex, sets the mixer up again when the format
 * changes and runs Limit. Limit works block by block: it finds the clipped range, ramps the gain
 * around it, reaches back into earlier output and carries the rest of the ramp forward. The delay
 * line and the carried gains link one call to the next, so a stream's calls must come in order on
 * one mixer.
 */
#include "QelAudioMixer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "QelAudioLogInternal.h"
#include "QelAudioTables.h"

namespace
{

constexpr int kMaxChannels = 2;
constexpr int kMaxFrames = QEL_AUDIO_ENH_MIXER_MAX_SAMPLES;
// The last block of a call also takes the remainder, so it can be almost two blocks long: at 48
// kHz stereo a block is 960 samples, and a count of 1900 is handled as one block.
constexpr int kMaxBlockSamples = 2 * QEL_AUDIO_ENH_MIXER_MAX_SAMPLES;

std::atomic<bool> g_reportedTooManyChannels{false};

int64_t Saturate16(int64_t s)
{
    return std::clamp<int64_t>(s, -32768, 32767);
}

// s x gain in units of 2^-23, rounded.
int64_t Scale(int64_t s, int64_t gain)
{
    return (s * gain + (SCALE_FACTOR >> 1)) >> 23;
}

struct Format
{
    uint32_t rate;
    int32_t smoothLength;
    const int64_t* curve;
};

// The lengths are 5 ms in whole frames, rounded down: 11025 Hz gives 55. 48000 Hz has no entry
// because QelAudioEnhMixerInit starts from its values and keeps them for any rate not listed.
const Format kFormats[] = {
    {8000, 40, smoothCurve_8000},    {11025, 55, smoothCurve_11025},
    {16000, 80, smoothCurve_16000},  {22050, 110, smoothCurve_22050},
    {24000, 120, smoothCurve_24000}, {32000, 160, smoothCurve_32000},
    {44100, 220, smoothCurve_44100},
};

// The limiter over count samples, whatever the sample types: sumAt(i) gives
// the unclipped sum at position i; the output and the delay line hold
// values in -32768..32767.
template <typename Out, typename SumAt>
void Limit(QelAudioEnhMixer* m, SumAt sumAt, Out* out, uint32_t count, Out** lastBlock)
{
    // count should be a multiple of the channels, since only whole frames are processed.
    const int32_t ch = static_cast<int32_t>(m->channels);
    const int32_t smooth = m->smoothLength;
    int64_t sums[kMaxBlockSamples];
    int64_t gains[kMaxFrames];
    m->blockCount = std::max<int32_t>(1, static_cast<int32_t>(count) / m->blockLength);
    int32_t first = 0;
    for (m->blockIndex = 0; m->blockIndex < m->blockCount; ++m->blockIndex)
    {
        const bool last = m->blockIndex == m->blockCount - 1;
        const int32_t length = last ? static_cast<int32_t>(count) - first : m->blockLength;
        const int32_t frames = length / ch;
        Out* block = out + first;
        std::fill(gains, gains + kMaxFrames, SCALE_FACTOR);
        int64_t minGain = SCALE_FACTOR;
        int32_t startPos = -1, stopPos = -1;
        // Remembered before the loop counts pendingGains down; it is the number of carried gains
        // this block uses up.
        const int32_t carried = std::min(m->pendingGains, frames);
        for (int32_t f = 0; f < frames; ++f)
        {
            const bool scaled = m->pendingGains != 0;
            for (int32_t c = 0; c < ch; ++c)
            {
                const int32_t i = f * ch + c;
                int64_t s = sumAt(first + i);
                // The ramp left by an earlier block is applied before the clip test, so a peak it
                // already brings into range does not start a new reduction.
                if (scaled)
                    s = s * m->carryGains[f] / SCALE_FACTOR;
                sums[i] = s;
                block[i] = static_cast<Out>(Saturate16(s));
                if (s > 32767 || s < -32768)
                {
                    // The largest peak sets the gain for the whole range: a sum of 65534 gives
                    // 4194304, half of unity, and so comes out at 32767.
                    minGain = std::min(minGain, 32767 * SCALE_FACTOR / (s < 0 ? -s : s));
                    if (startPos < 0)
                        startPos = f;
                    stopPos = f;
                }
            }
            if (scaled)
                --m->pendingGains;
        }
        // Without a clip minGain is still unity, so the ramps below then change nothing.
        if (ch > 1)
        {
            // With several channels a block is limited as a whole.
            startPos = 0;
            stopPos = frames - 1;
        }
        // The carried gains not used yet move to the front.
        std::copy(m->carryGains + carried, m->carryGains + carried + m->pendingGains,
                  m->carryGains);
        std::fill(m->carryGains + m->pendingGains, m->carryGains + smooth, SCALE_FACTOR);

        if (startPos >= 0 && frames > 0)
        {
            // The ramp spans smooth - 1 frames on each side of the range. With smooth 240 and 480
            // frames, a clip from frame 100 to 400 reaches 139 frames back into earlier output and
            // leaves 160 for the next block.
            m->backReach = std::max(0, smooth - 1 - startPos);
            m->tailLength = smooth + stopPos - frames;
            // gains[k] applies k frames away from the clipped range. Entries from smooth on keep
            // the unity they were filled with, so frames further off pass unchanged.
            for (int32_t k = 0; k < smooth; ++k)
                gains[k] = minGain + m->smoothCurve[k] * (SCALE_FACTOR - minGain) / SCALE_FACTOR;
            for (int32_t f = 0; f < frames; ++f)
            {
                int64_t g;
                if (f < startPos)
                    g = gains[std::min(startPos - f, kMaxFrames - 1)];
                else if (f < stopPos)
                    g = minGain;
                else
                    g = gains[f - stopPos];
                // Scales the unclipped sums, not the block, whose peaks were already cut off by
                // the first pass.
                for (int32_t c = 0; c < ch; ++c)
                    block[f * ch + c] = static_cast<Out>(Saturate16(Scale(sums[f * ch + c], g)));
            }
            // The ramp reaches back into output not handed out yet: the end
            // of the previous block, or the delay line for a call's first block.
            for (int32_t d = 1; d <= m->backReach; ++d)
            {
                const int64_t g = gains[startPos + d];
                for (int32_t c = 0; c < ch; ++c)
                {
                    // In stereo, d = 1 gives 2 for the first channel and 1 for the second.
                    const int32_t back = d * ch - c; // samples before the block
                    if (first >= back)
                        block[-back] = static_cast<Out>(Saturate16(Scale(block[-back], g)));
                    else
                    {
                        // Reached only in a call's first block, since later ones start at least
                        // two delay lengths in. The reach stays below delayLength, so the index
                        // stays in range: in mono at 48 kHz, back = 139 gives entry 101.
                        int32_t& v = m->delayLine[m->delayLength - (back - first)];
                        v = static_cast<int32_t>(Saturate16(Scale(v, g)));
                    }
                }
            }
            if (m->tailLength > 0)
            {
                // Multiplies into the gains already carried, so a ramp still pending from an
                // earlier clip and the new one both take effect.
                for (int32_t k = 0; k < m->tailLength; ++k)
                    m->carryGains[k] =
                        m->carryGains[k] * gains[frames - stopPos + k] / SCALE_FACTOR;
                m->pendingGains = std::max(m->pendingGains, m->tailLength);
            }
            else
            {
                // This branch needs a block of at least smooth frames, and such a block has used
                // up all pending gains.
                std::fill(m->carryGains, m->carryGains + kMaxFrames, SCALE_FACTOR);
            }
        }
        *lastBlock = block;
        ++m->blocksProcessed;
        first += length;
    }

    // Hand the output out delayLength samples late.
    const int32_t delay = m->delayLength;
    const int32_t n = static_cast<int32_t>(count);
    int32_t tail[QEL_AUDIO_ENH_MIXER_MAX_SAMPLES];
    // The newest samples are saved first because the shift overwrites them. At 48 kHz stereo, a
    // call of 960 samples returns the 480 held back before, then its own first 480. After a setup
    // the held samples are zeros, so output starts with 5 ms of silence.
    if (n >= delay)
    {
        for (int32_t i = 0; i < delay; ++i)
            tail[i] = out[n - delay + i];
        std::copy_backward(out, out + n - delay, out + n);
        for (int32_t i = 0; i < delay; ++i)
            out[i] = static_cast<Out>(m->delayLine[i]);
        std::copy(tail, tail + delay, m->delayLine);
    }
    else
    {
        // A call shorter than the delay gets its output from the delay line alone, and its own
        // samples join the end of the line.
        for (int32_t i = 0; i < n; ++i)
            tail[i] = out[i];
        for (int32_t i = 0; i < n; ++i)
            out[i] = static_cast<Out>(m->delayLine[i]);
        std::copy(m->delayLine + n, m->delayLine + delay, m->delayLine);
        std::copy(tail, tail + n, m->delayLine + delay - n);
    }
}

// More channels than the fixed arrays hold: the plain saturating sum.
template <typename Out, typename SumAt>
void PlainSum(SumAt sumAt, Out* out, uint32_t count, uint32_t channels)
{
    // The exchange lets only the first such call in the process log the error.
    if (!g_reportedTooManyChannels.exchange(true))
        QEL_LOG_ERROR(g_qelAudioLog,
                      "Enhanced mixer takes at most 2 channels, not %u: mixing without limiter",
                      channels);
    for (uint32_t i = 0; i < count; ++i)
        out[i] = static_cast<Out>(Saturate16(sumAt(i)));
}

// One call of either entry, under the mutex: the limiter, or the plain sum
// for more channels than the fixed arrays hold.
template <typename Out, typename SumAt>
void Process(QelAudioEnhMixer* m, SumAt sumAt, Out* out, uint32_t count, uint32_t sampleRate,
             uint32_t channels, Out** lastBlock)
{
    QelMutexLocker lock(&m->mutex);
    if (channels == 0 || count == 0)
        return;
    // Tested before the format comparison, so a plain sum leaves the limiter's state untouched.
    if (channels > kMaxChannels)
    {
        PlainSum(sumAt, out, count, channels);
        return;
    }
    // A format change drops the samples still held in the delay line. The setup takes no lock
    // itself, so it can run under the one held here.
    if (sampleRate != m->sampleRate || channels != m->channels)
        QelAudioEnhMixerInit(m, sampleRate, channels);
    Limit(m, sumAt, out, count, lastBlock);
}

} // namespace

void QelAudioMixer(const int16_t* const* inputs, int16_t* out, uint32_t count,
                   uint32_t numberOfInputs)
{
    if (numberOfInputs == 0)
        return;
    // Clips once, after adding in 64 bits: 30000 + 30000 - 30000 stays 30000, where clipping at
    // each step would give 2767.
    for (uint32_t i = 0; i < count; ++i)
    {
        int64_t s = 0;
        for (uint32_t k = 0; k < numberOfInputs; ++k)
            s += inputs[k][i];
        out[i] = static_cast<int16_t>(Saturate16(s));
    }
}

// Returns NULL only when the mutex cannot be made; the mixer must not be used then.
QelAudioEnhMixer* QelAudioEnhMixerConstruct(QelAudioEnhMixer* m, uint32_t sampleRate,
                                            uint32_t channels)
{
    if (QelMutexConstruct(&m->mutex) == NULL)
        return NULL;
    m->blocksProcessed = 0;
    QelAudioEnhMixerInit(m, sampleRate, channels);
    return m;
}

void QelAudioEnhMixerInit(QelAudioEnhMixer* m, uint32_t sampleRate, uint32_t channels)
{
    m->sampleRate = sampleRate;
    m->channels = channels;
    m->smoothLength = 240;
    m->smoothCurve = smoothCurve_48000;
    for (const Format& f : kFormats)
    {
        if (f.rate == sampleRate)
        {
            m->smoothLength = f.smoothLength;
            m->smoothCurve = f.curve;
        }
    }
    // Limited to 2 channels so that block and delay fit the fixed arrays: at 48 kHz they reach 960
    // and 480 samples.
    const int32_t ch = static_cast<int32_t>(std::min<uint32_t>(channels, kMaxChannels));
    m->blockLength = ch * 2 * m->smoothLength;
    m->delayLength = ch * m->smoothLength;
    m->blockCount = 0;
    m->blockIndex = 0;
    m->blocksProcessed = 0;
    m->pendingGains = 0;
    m->backReach = 0;
    m->tailLength = 0;
    m->lastBlock = NULL;
    m->lastBlock32 = NULL;
    std::fill(m->delayLine, m->delayLine + QEL_AUDIO_ENH_MIXER_MAX_SAMPLES, 0);
    std::fill(m->carryGains, m->carryGains + QEL_AUDIO_ENH_MIXER_MAX_SAMPLES, SCALE_FACTOR);
}

// Keeps the format but discards held output and pending ramps, as suits the start of an unrelated
// stream.
void QelAudioEnhMixerReset(QelAudioEnhMixer* m)
{
    QelMutexLocker lock(&m->mutex);
    QelAudioEnhMixerInit(m, m->sampleRate, m->channels);
}

void QelAudioEnhMixerDestruct(QelAudioEnhMixer* m)
{
    m->smoothCurve = NULL;
    QelMutexDestruct(&m->mutex);
}

// With no inputs the sums are 0, so the call still pushes out what the delay line holds, unlike
// QelAudioMixer, which then leaves its output alone.
void QelAudioEnhMixerProc(QelAudioEnhMixer* m, const int16_t* const* inputs, int16_t* out,
                          uint32_t count, uint32_t numberOfInputs, uint32_t sampleRate,
                          uint32_t channels)
{
    auto sumAt = [inputs, numberOfInputs](uint32_t i)
    {
        int64_t s = 0;
        for (uint32_t k = 0; k < numberOfInputs; ++k)
            s += inputs[k][i];
        return s;
    };
    Process(m, sumAt, out, count, sampleRate, channels, &m->lastBlock);
}

// in and out may be the same buffer: each position is read before it is written, and the delay
// shift comes after the last read.
void QelAudioEnhMixerProcClipping(QelAudioEnhMixer* m, const int32_t* in, int32_t* out,
                                  uint32_t count, uint32_t sampleRate, uint32_t channels)
{
    auto sumAt = [in](uint32_t i) { return static_cast<int64_t>(in[i]); };
    Process(m, sumAt, out, count, sampleRate, channels, &m->lastBlock32);
}
