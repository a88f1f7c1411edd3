/*
 * Adjusts the volume of interleaved 16-bit samples in fixed point: levels are Q16, gains Q23,
 * tracker weights and gain factors Q30. AdjustVolume puts the delay line before the frame and
 * passes each sub-frame to ExecuteSubFrame. There Adapt turns the sub-frame's level and speech
 * flag into a factor that moves the gain sample by sample, and a limiter then lowers the stretch
 * around samples that would exceed 16 bits. The gain, the level trackers and the delay line carry
 * over between calls, so sub-frames must come in order.
 */
#include "QelAudioOldAgc.h"

#include <cstring>

#include "QelAudioFixedPoint.h"
#include "QelAudioLogInternal.h"
#include "QelAudioTables.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

constexpr int64_t kOne23 = int64_t(1) << 23;
constexpr int64_t kOne30 = int64_t(1) << 30;
// Adding 0.5 rounds to nearest for non-negative values only; 10.0 becomes 655360.
constexpr int64_t kQ16(double v)
{
    return static_cast<int64_t>(v * 65536 + 0.5);
}

// The rate tables share one index, and agcGainTable holds its rows in the same order, so a rate
// must be added to all of them at the same place.
constexpr uint32_t kRates[8] = {48000, 44100, 32000, 24000, 22050, 16000, 11025, 8000};
constexpr uint32_t kSubFrameSize[8] = {480, 440, 320, 240, 220, 160, 110, 80};
constexpr uint32_t kSmoothLength[8] = {240, 220, 160, 120, 110, 80, 55, 40};
const int64_t* const kSmoothCurves[8] = {smoothCurve_48000, smoothCurve_44100, smoothCurve_32000,
                                         smoothCurve_24000, smoothCurve_22050, smoothCurve_16000,
                                         smoothCurve_11025, smoothCurve_8000};

// Sub-frames that are silent or carry a negative flag do not count towards these.
constexpr int32_t kStartupSubFrames = 20;
constexpr int64_t kEightDb = 21071235; // 10^(8/20) in Q23
constexpr int64_t kMaxGain = 100 * kOne23;
constexpr int64_t kRelativeLow = 5939133;   // -3 dB in Q23
constexpr int64_t kRelativeHigh = 11844715; // +3 dB in Q23
constexpr int64_t kLevelFloor = 207243;     // 3.1623 in Q16

// Tracker weights in Q30.
constexpr int64_t k0983 = 1055488213, k0017 = 18253611, k098 = 1052266988, k002 = 21474836;
constexpr int64_t k0955 = 1025423442, k0045 = 48318382, k0975 = 1046898278, k0025 = 26843546;
constexpr int64_t k09 = 966367642, k01 = 107374182, k099995 = 1073688137, k000005 = 53687;
constexpr int64_t k0995 = 1068373115, k0005 = 5368709, k0999 = 1072668082, k0001 = 1073742;
constexpr int64_t k085 = 912680550, k015 = 161061274, k095 = 1020054733, k005 = 53687091;
constexpr int64_t k0925 = 993211187, k0075 = 80530637, k0993 = 1066225631, k0007 = 7516193;

// Each weight pair sums to exactly 2^30, so a level that equals its input stays where it is. With
// 0.98 and 0.02, a level of 200 and an input of 300 give 202. A full-scale Q16 level is about
// 2^31, so the products stay within 64 bits.
int64_t Mix(int64_t a, int64_t wa, int64_t b, int64_t wb)
{
    return (a * wa + b * wb) >> 30;
}

int16_t Saturate(int64_t v)
{
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Steps 2 to 8 of an adaptive sub-frame: trackers, activity, background and
// speech levels, and the per-sample factor. False when the first channel is
// all zero (the sub-frame then passes untouched).
bool Adapt(QelAudioOldAgc* agc, const int16_t* x, uint32_t frames, int32_t flag, int64_t* factor)
{
    // Levels are taken from the first channel alone, while the resulting gain is applied to every
    // channel.
    const uint32_t channels = agc->numberOfChannels;
    unsigned __int128 sum = 0;
    for (uint32_t f = 0; f < frames; ++f)
        sum += static_cast<uint64_t>(static_cast<int64_t>(x[f * channels]) * x[f * channels]);
    if (sum == 0)
        return false;
    // Shifting the sum by 32 before the root leaves the result in Q16: a constant 1000 gives 1000
    // * 65536. The shifted sum can pass 64 bits, hence the 128-bit type.
    const int64_t rms = static_cast<int64_t>(QelAudioSqrt128((sum << 32) / frames));
    const bool startup = agc->adaptationCount < kStartupSubFrames;

    // Plain halving lets the trackers leave their start values quickly: 200 with an input of 1000
    // becomes 600 in one step.
    if (startup)
    {
        agc->level1 = (agc->level1 + rms) / 2;
        agc->level2 = (agc->level2 + rms) / 2;
        agc->level3 = (agc->level3 + rms) / 2;
        agc->noiseFloor = rms > agc->noiseFloor ? Mix(agc->noiseFloor, k0983, rms, k0017)
                                                : Mix(agc->noiseFloor, k098, rms, k002);
    }
    else
    {
        // The three levels differ in speed: level1 is the slowest, level2 reacts faster, and
        // level3 jumps half the way up. The noise floor climbs very slowly and drops a hundred
        // times faster, so it stays near the quiet passages.
        agc->level1 = rms > agc->level1 ? Mix(agc->level1, k098, rms, k002)
                                        : Mix(agc->level1, k0983, rms, k0017);
        agc->level2 = rms > agc->level2 ? Mix(agc->level2, k0955, rms, k0045)
                                        : Mix(agc->level2, k0975, rms, k0025);
        agc->level3 = rms > agc->level3 ? (agc->level3 + rms) / 2 : Mix(agc->level3, k09, rms, k01);
        agc->noiseFloor = rms > agc->noiseFloor ? Mix(agc->noiseFloor, k099995, rms, k000005)
                                                : Mix(agc->noiseFloor, k0995, rms, k0005);
    }
    if (agc->noiseFloor < kQ16(10.0))
        agc->noiseFloor = kQ16(10.0);

    const int64_t reference = agc->level1 > agc->noiseFloor ? agc->level1 : agc->noiseFloor;
    // Speech needs the quicker level2 to stand about 9 percent above the slower reference, a flag
    // of exactly 1, and enough energy. With level1 at 500 and the noise floor at 200, level2 must
    // exceed about 545.
    agc->speechActive = agc->level2 > ((reference * agc->activityMargin) >> 30) && flag == 1 &&
                        rms > agc->speechMinimum;

    int64_t& p = agc->backgroundLevel;
    // During flagged speech the background may only fall; it rises only when the flag is 0.
    if (flag == 0 || rms < p)
    {
        if (startup)
            p = rms > p ? Mix(p, k0999, rms, k0001) : (p + rms) / 2;
        else
            p = rms > p ? Mix(p, k099995, rms < 2 * p ? rms : 2 * p, k000005)
                        : Mix(p, k0999, rms, k0001);
        if (p < kLevelFloor)
            p = kLevelFloor;
    }

    if (agc->speechActive)
    {
        int64_t& sp = agc->speechLevel;
        const bool rising = agc->level3 > sp;
        const int64_t r = agc->relativeLevel;
        int64_t keep, take;
        // relativeLevel still comes from the previous sub-frame. When the output is too quiet the
        // estimate rises fast and falls slowly, and when it is too loud the reverse, so it moves
        // quickly where that brings the ratio closer to 1.
        if (r <= kRelativeLow)
        {
            keep = rising ? k085 : (startup ? k09 : k0999);
            take = rising ? k015 : (startup ? k01 : k0001);
        }
        else if (r < kRelativeHigh)
        {
            keep = startup ? k095 : (rising ? k0925 : k0993);
            take = startup ? k005 : (rising ? k0075 : k0007);
        }
        else
        {
            keep = rising ? (startup ? k09 : k0999) : k085;
            take = rising ? (startup ? k01 : k0001) : k015;
        }
        sp = Mix(sp, keep, agc->level3, take);
        if (sp < kLevelFloor)
            sp = kLevelFloor;
    }
    // The ratio of amplified speech to target, in Q23: a speech level of 1000 with gain 2 and
    // target 4000 gives 0.5, or 4194304, which lies below kRelativeLow.
    agc->relativeLevel = agc->speechLevel * agc->gain / agc->target;

    // The first adapted sub-frame runs with the step factors set by Initialize.
    if (!agc->firstStep)
    {
        agc->firstStep = 1;
    }
    else
    {
        const int64_t r = agc->relativeLevel;
        // Folds the ratio to a distance of at least 1 in either direction: 0.5 gives 2^46 / 2^22 =
        // 2^24, which is 2.0. A ratio of zero or less counts as the full 8 dB, which also avoids
        // dividing by zero.
        const int64_t x = r <= 0 ? kEightDb : (r < kOne23 ? (int64_t(1) << 46) / r : r);
        int64_t up = agc->maxGainStep;
        // The table is searched for the interval that holds x, and its step is raised to the
        // minimum if smaller. From 8 dB on, the largest step stays.
        if (x < kEightDb)
            for (int k = 0; k < 16; ++k)
                if (agcDistanceToTargetIndex[k] <= x && x < agcDistanceToTargetIndex[k + 1])
                {
                    up =
                        agc->gainTable[k] > agc->minGainStep ? agc->gainTable[k] : agc->minGainStep;
                    break;
                }
        agc->upFactor = up;
        // The reciprocal in Q30, so one step down undoes one step up apart from rounding.
        agc->downFactor = (int64_t(1) << 60) / up;
    }

    // The gain may rise only while both the amplified speech and the amplified background are
    // below their limits; passing either one turns it downwards.
    const bool below = ((agc->speechLevel * agc->gain) >> 23) < agc->target &&
                       ((agc->backgroundLevel * agc->gain) >> 23) < agc->backgroundCeiling;
    *factor = below ? agc->upFactor : agc->downFactor;
    // Without active speech the gain holds instead of rising, so pauses are not pumped up. It may
    // still fall.
    if (below && *factor > kOne30 && !agc->speechActive)
        *factor = kOne30;
    return true;
}

} // namespace

QelAudioOldAgc* QelAudioOldAgcConstruct(QelAudioOldAgc* agc, uint32_t samplingRate,
                                        uint32_t numberOfChannels, uint32_t frameSize,
                                        int32_t targetLevelDb)
{
    memset(agc, 0, sizeof(*agc));
    if (QelMutexConstruct(&agc->mutex) == NULL)
        return NULL;
    // Initialize reads the target level, so it has to be stored first.
    agc->targetLevelDb = targetLevelDb;
    if (QelAudioOldAgcInitialize(agc, samplingRate, numberOfChannels, frameSize) == NULL)
    {
        QelMutexDestruct(&agc->mutex);
        return NULL;
    }
    agc->enabled = 0;
    agc->muted = 0;
    return agc;
}

// All checks come before the first write, so a failed call leaves the object as it was. It takes
// no lock; Reset calls it with the mutex held.
QelAudioOldAgc* QelAudioOldAgcInitialize(QelAudioOldAgc* agc, uint32_t samplingRate,
                                         uint32_t numberOfChannels, uint32_t frameSize)
{
    uint32_t r = 0;
    while (r < 8 && kRates[r] != samplingRate)
        ++r;
    if (r == 8)
    {
        QEL_LOG_DEBUG(g_qelAudioOldAgcLog, "Sampling Frequency Was Not Supported");
        return NULL;
    }
    // The work areas hold at most 16 sub-frames of at most 480 samples per
    // channel, the last one included.
    const uint32_t subFrameSamples = kSubFrameSize[r] * numberOfChannels;
    // A remainder joins the last sub-frame: at 16000 Hz mono, 400 samples make two sub-frames of
    // 160 and 240. At 44100 Hz mono, 441 samples make one. Testing for zero first avoids a
    // division by zero when there are no channels.
    const uint32_t count =
        subFrameSamples == 0 || frameSize < subFrameSamples ? 1 : frameSize / subFrameSamples;
    const uint32_t last = frameSize - (count - 1) * subFrameSamples;
    if (numberOfChannels < 1 || numberOfChannels > 2 || frameSize == 0 ||
        frameSize % numberOfChannels != 0 || count > QEL_AUDIO_OLD_AGC_MAX_SUB_FRAMES ||
        last > QEL_AUDIO_OLD_AGC_MAX_SUB_FRAME * numberOfChannels)
    {
        QEL_LOG_ERROR(g_qelAudioOldAgcLog,
                      "gain control does not support %u channels with %u samples per frame",
                      numberOfChannels, frameSize);
        return NULL;
    }
    agc->samplingRate = samplingRate;
    agc->numberOfChannels = numberOfChannels;
    agc->frameSize = frameSize;
    agc->rateIndex = r;
    agc->subFrameLength = kSubFrameSize[r];
    agc->smoothLength = kSmoothLength[r];
    agc->smoothCurve = kSmoothCurves[r];
    // Each rate has a row of 17 steps; entry 8 is the smallest step used and entry 16 the largest.
    agc->gainTable = agcGainTable + 17 * r;
    agc->minGainStep = agc->gainTable[8];
    agc->maxGainStep = agc->gainTable[16];
    agc->subFramesPerFrame = count;
    agc->subFrameSamples = subFrameSamples;

    agc->adaptationCount = 0;
    agc->firstStep = 0;
    agc->speechActive = 0;
    int32_t target = agc->targetLevelDb;
    // Keeps the index within 40 to 90, whatever the caller asked for.
    target = target < 40 ? 40 : (target > 90 ? 90 : target);
    agc->target = agcTargetLevelLinear[target];
    agc->activityMargin = 1170576685; // +0.75 dB
    agc->noiseFloor = kQ16(200.0);
    agc->gain = kOne23;
    agc->upFactor = agc->maxGainStep;
    agc->downFactor = (int64_t(1) << 60) / agc->maxGainStep;
    agc->level1 = agc->level2 = agc->level3 = kQ16(200.0);
    agc->speechLevel = kQ16(200.0);
    agc->relativeLevel = 838861; // 0.1
    // In the same scale as gain times sample, so the limiter can compare without dividing.
    agc->clipLevel = 32767 * kOne23;
    agc->speechMinimum = kQ16(250.0);
    agc->backgroundLevel = kQ16(2000.0);
    agc->backgroundCeiling = 20724449; // 316.23
    // Until UpdateVadInfo is called, all sub-frames count as flagged speech.
    for (int32_t& f : agc->subFrameFlags)
        f = 1;
    agc->currentSubFrame = 0;
    agc->previousSubFramePosition = 0;
    // Counted in samples across channels: 48000 Hz stereo gives 480. The cleared line makes the
    // first output after a reset begin with silence.
    agc->delayLength = agc->smoothLength * numberOfChannels;
    memset(agc->delayLine, 0, sizeof(agc->delayLine));
    return agc;
}

void QelAudioOldAgcReset(QelAudioOldAgc* agc)
{
    if (agc == NULL)
        return;
    QelMutexLocker lock(&agc->mutex);
    QelAudioOldAgcInitialize(agc, agc->samplingRate, agc->numberOfChannels, agc->frameSize);
}

void QelAudioOldAgcDestruct(QelAudioOldAgc* agc)
{
    QelMutexDestruct(&agc->mutex);
}

void QelAudioOldAgcEnable(QelAudioOldAgc* agc)
{
    if (agc == NULL)
        return;
    QelMutexLocker lock(&agc->mutex);
    agc->enabled = 1;
}

void QelAudioOldAgcDisable(QelAudioOldAgc* agc)
{
    if (agc == NULL)
        return;
    QelMutexLocker lock(&agc->mutex);
    agc->enabled = 0;
}

bool QelAudioOldAgcIsAgcEnabled(QelAudioOldAgc* agc)
{
    if (agc == NULL)
        return false;
    QelMutexLocker lock(&agc->mutex);
    return agc->enabled != 0;
}

void QelAudioOldAgcSetAudioMuting(QelAudioOldAgc* agc)
{
    if (agc == NULL)
        return;
    QelMutexLocker lock(&agc->mutex);
    agc->muted = 1;
}

void QelAudioOldAgcSetAudioUnmuting(QelAudioOldAgc* agc)
{
    if (agc == NULL)
        return;
    QelMutexLocker lock(&agc->mutex);
    agc->muted = 0;
}

// Reads one flag per sub-frame of the frame; they stay in force until the next call.
void QelAudioOldAgcUpdateVadInfo(QelAudioOldAgc* agc, const int32_t* flags)
{
    QelMutexLocker lock(&agc->mutex);
    memcpy(agc->subFrameFlags, flags, sizeof(int32_t) * agc->subFramesPerFrame);
}

// When enabled, the output lags the input by the delay length; when disabled, the samples are left
// alone and no delay applies.
void QelAudioOldAgcAdjustVolume(QelAudioOldAgc* agc, int16_t* samples)
{
    QelMutexLocker lock(&agc->mutex);
    if (!agc->enabled)
        return;
    // The delay line precedes the frame, so that the limiter can lower the
    // samples before a peak that have not left yet.
    const uint32_t d = agc->delayLength;
    int16_t* buf = agc->work;
    // With 48000 Hz mono and 480 samples, the buffer holds 240 old samples and then 480 new ones.
    // The first 480 leave, and the last 240 wait for the next call with their gain already
    // applied.
    memcpy(buf, agc->delayLine, sizeof(int16_t) * d);
    memcpy(buf + d, samples, sizeof(int16_t) * agc->frameSize);
    for (uint32_t i = 0; i < agc->subFramesPerFrame; ++i)
    {
        const uint32_t start = i * agc->subFrameSamples;
        const uint32_t count =
            i + 1 == agc->subFramesPerFrame ? agc->frameSize - start : agc->subFrameSamples;
        agc->currentSubFrame = i;
        int16_t* input = buf + d + start;
        if (i == 0)
            QEL_ASSERT(input - agc->delayLength == buf);
        QelAudioOldAgcExecuteSubFrame(input, input, count, agc, agc->subFrameFlags[i]);
        agc->previousSubFramePosition = start;
    }
    memcpy(samples, buf, sizeof(int16_t) * agc->frameSize);
    memcpy(agc->delayLine, buf + agc->frameSize, sizeof(int16_t) * d);
}

void QelAudioOldAgcExecuteSubFrame(int16_t* input, int16_t* output, uint32_t count,
                                   QelAudioOldAgc* agc, int32_t flag)
{
    // AdjustVolume already holds this mutex when it calls here, so the mutex must be recursive.
    QelMutexLocker lock(&agc->mutex);
    const uint32_t channels = agc->numberOfChannels;
    const uint32_t frames = count / channels;
    int64_t* y = agc->scaled;

    // A negative flag freezes the gain and all trackers, but the limiter below still runs.
    if (flag < 0)
    {
        for (uint32_t i = 0; i < frames * channels; ++i)
            y[i] = agc->gain * input[i];
    }
    else
    {
        int64_t factor;
        if (!Adapt(agc, input, frames, flag, &factor))
        {
            if (output != input)
                memcpy(output, input, sizeof(int16_t) * count);
            return;
        }
        for (uint32_t f = 0; f < frames; ++f)
        {
            // The factor is applied once per frame of samples, so the gain glides instead of
            // jumping. All channels of a frame share it, which preserves their balance.
            int64_t g = (agc->gain * factor) >> 30;
            agc->gain = g > kMaxGain ? kMaxGain : g;
            for (uint32_t c = 0; c < channels; ++c)
                y[f * channels + c] = agc->gain * input[f * channels + c];
        }
        if (agc->adaptationCount < kStartupSubFrames)
            ++agc->adaptationCount;
    }

    // Limiter: find the span of samples beyond 16 bits and the deepest gain
    // that brings them back. The envelope then scales the unclipped values:
    // clipping them first as well would flatten the peaks at minGain times
    // the clip level, a hard clip below full scale.
    const int64_t c = agc->clipLevel;
    int64_t minGain = kOne23;
    int32_t first = -1, last = -1;
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t ch = 0; ch < channels; ++ch)
        {
            const int64_t v = y[f * channels + ch];
            const int64_t magnitude = v < 0 ? -v : v;
            if (magnitude <= c)
                continue;
            // The gain that brings this sample to the clip level: 20000 at gain 2 is 40000, which
            // gives about 0.819. The smallest one found serves the whole span.
            const int64_t g = static_cast<int64_t>((static_cast<__int128>(c) << 23) / magnitude);
            minGain = g < minGain ? g : minGain;
            if (first < 0)
                first = static_cast<int32_t>(f);
            last = static_cast<int32_t>(f);
        }
    if (first < 0)
    {
        for (uint32_t i = 0; i < frames * channels; ++i)
            output[i] = Saturate(y[i] / kOne23);
        return;
    }
    int64_t* e = agc->envelope;
    const bool reachesBack =
        QelAudioOldAgcGainAdjust(agc, first, last, static_cast<int32_t>(frames), minGain, e);
    // y is scaled down before the multiplication, because at the highest gain the full product
    // would not fit 64 bits.
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t ch = 0; ch < channels; ++ch)
            output[f * channels + ch] = Saturate(e[f] * (y[f * channels + ch] / kOne23) / kOne23);
    // Carries the envelope's last value into the gain, so the next sub-frame starts without a
    // step: a gain of 2 with the envelope ending at 0.9 becomes 1.8.
    agc->gain = (agc->gain * e[frames - 1]) >> 23;
    if (reachesBack)
    {
        const int32_t s = static_cast<int32_t>(agc->smoothLength);
        int64_t* end = agc->endEnvelope;
        // The attack frames that fall before this sub-frame: with S = 240 and the first clipped
        // frame at 100, that is 139. reachesBack ensures at least one.
        QelAudioOldAgcGainAdjustEnd(agc, s - 1 - first, minGain, end);
        // Callers must provide delayLength writable samples ahead of output, holding what was
        // already processed.
        int16_t* before = output - agc->delayLength;
        for (int32_t f = 0; f < s; ++f)
            for (uint32_t ch = 0; ch < channels; ++ch)
            {
                int16_t& v = before[f * channels + ch];
                v = Saturate(end[f] * v / kOne23);
            }
    }
}

// Writes one Q23 gain per frame: minGain across the clipped span, with smooth ramps on both sides.
// Returns true when the attack would begin before frame 0; that part is left to GainAdjustEnd.
bool QelAudioOldAgcGainAdjust(QelAudioOldAgc* agc, int32_t startPos, int32_t stopPos,
                              int32_t length, int64_t minGain, int64_t* envelope)
{
    QEL_ASSERT(startPos >= 0 && startPos <= stopPos && stopPos < length);
    const int32_t s = static_cast<int32_t>(agc->smoothLength);
    const int64_t* curve = agc->smoothCurve;
    for (int32_t n = 0; n < length; ++n)
        envelope[n] = (n >= startPos && n <= stopPos) ? minGain : kOne23;
    // Attack: from 1.0 down to minGain over the S - 1 frames before.
    for (int32_t j = 0; j <= s - 2; ++j)
    {
        const int32_t n = startPos - (s - 1) + j;
        if (n < 0)
            continue;
        // With minGain at 0.5, a curve value of 0.25 gives 0.5 + 0.75 * 0.5 = 0.875. The assertion
        // holds only for curve values between 0 and 1 in Q23.
        envelope[n] = minGain + (((kOne23 - curve[j]) * (kOne23 - minGain)) >> 23);
        QEL_ASSERT(envelope[n] >= minGain && envelope[n] <= kOne23);
    }
    // Release: back up to 1.0 over S frames from the last clipped one.
    for (int32_t k = 0; k < s && stopPos + k < length; ++k)
    {
        const int32_t n = stopPos + k;
        envelope[n] = minGain + ((curve[k] * (kOne23 - minGain)) >> 23);
        QEL_ASSERT(envelope[n] >= minGain && envelope[n] <= kOne23);
    }
    return startPos - (s - 1) < 0;
}

// Fills the envelope for the S frames before the sub-frame: 1.0 first, then the opening length
// values of the attack. GainAdjust skips exactly these curve positions, so the two parts join
// without a gap.
void QelAudioOldAgcGainAdjustEnd(QelAudioOldAgc* agc, int32_t length, int64_t lastGain,
                                 int64_t* envelope)
{
    const int32_t s = static_cast<int32_t>(agc->smoothLength);
    QEL_ASSERT(s >= length);
    QEL_ASSERT(length > 0);
    for (int32_t n = 0; n < s; ++n)
        envelope[n] = kOne23;
    for (int32_t j = 0; j < length; ++j)
    {
        envelope[s - length + j] =
            lastGain + (((kOne23 - agc->smoothCurve[j]) * (kOne23 - lastGain)) >> 23);
        QEL_ASSERT(envelope[s - length + j] >= lastGain && envelope[s - length + j] <= kOne23);
    }
}
