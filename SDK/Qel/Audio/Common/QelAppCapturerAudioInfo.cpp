/*
 * Estimates how late and how strongly the far end comes back in the microphone, and grades each
 * microphone sub-frame with an echo gain. QelAppCapturerAudioInfoDelayEstimationUpdate drives it:
 * it filters the frame, corrects clock drift, searches the delay on a 2 kHz signal, confirms it at
 * full rate, then learns the coupling and sets the gains. Delay histograms, coupling factor, noise
 * floor and energy history persist between frames in the capturer's struct. The renderer's struct
 * supplies the reference and its bursts; both mutexes are held throughout. Construct must succeed
 * before any other call.
 */
#include "QelAppCapturerAudioInfo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "QelAudioAecInternal.h"
#include "QelAudioLogInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// For this many sub-frames the noise floor update is told that it is still starting up.
constexpr int32_t kStartupSubFrames = 50;
constexpr int32_t kCoarseWindow = 400; // 200 ms at 2 kHz
constexpr int32_t kFineWindow = 80;    // 40 ms
// Lags count 2 kHz samples, so 400 is 200 ms and the minimum of 20 is 10 ms.
constexpr int32_t kCoarseMaxLag = 400;
constexpr int32_t kCoarseMinLag = 20;
// The fine search covers 60 lags, or 30 ms, to either side of its centre.
constexpr int32_t kFineRange = 60;
constexpr int32_t kSubFrameDs = 20; // 10 ms at 2 kHz
// Lowest correlation that counts as a match in the coarse and fine searches; the full-rate check
// has its own, lower limit.
constexpr float kAccept = 0.6f;
constexpr float kFullAccept = 0.42f;

// Counts one value; past 40 values the one the ring overwrites leaves.
// The top and second bins are rescanned over lo..hi unless the value is
// the top bin already.
void HistogramRecord(QelAudioAecHistogram* h, int32_t value, int32_t lo, int32_t hi)
{
    // The value indexes the array directly, so callers must have checked its range.
    ++h->counts[value];
    // Once the ring is full, the slot about to be written holds the oldest value, and its count is
    // taken back first. The histogram thus describes only the latest values.
    if (h->recorded >= QEL_AUDIO_AEC_DELAY_RING && h->counts[h->ring[h->ringIndex]] > 0)
        --h->counts[h->ring[h->ringIndex]];
    h->ring[h->ringIndex] = value;
    h->ringIndex = (h->ringIndex + 1) % QEL_AUDIO_AEC_DELAY_RING;
    ++h->recorded;
    // When the top bin itself gained, other bins can only have lost a count, so it stays on top
    // and a refresh of the stored counts is enough.
    if (value == h->topBin)
    {
        h->topCount = h->counts[h->topBin];
        h->secondCount = h->counts[h->secondBin];
        return;
    }
    // The first two bins seed the pair. The strict comparisons below leave a tie with the lower
    // bin.
    if (h->counts[lo] >= h->counts[lo + 1])
    {
        h->topBin = lo;
        h->secondBin = lo + 1;
    }
    else
    {
        h->topBin = lo + 1;
        h->secondBin = lo;
    }
    h->topCount = h->counts[h->topBin];
    h->secondCount = h->counts[h->secondBin];
    // Counts of 2, 5, 3 start with 5 on top and 2 second; the 3 then takes over second place.
    for (int32_t b = lo + 2; b <= hi; ++b)
    {
        if (h->counts[b] > h->topCount)
        {
            h->secondBin = h->topBin;
            h->secondCount = h->topCount;
            h->topBin = b;
            h->topCount = h->counts[b];
        }
        else if (h->counts[b] > h->secondCount)
        {
            h->secondBin = b;
            h->secondCount = h->counts[b];
        }
    }
}

// The top bin needs a starting value because it is read before anything is recorded, for example
// by EchoSourcePower.
void HistogramReset(QelAudioAecHistogram* h, int32_t topBin)
{
    memset(h, 0, sizeof(*h));
    h->topBin = topBin;
}

// The lags a window of w samples of the microphone's newest 2 kHz
// difference can be paired with: the speaker window must lie in its buffer
// and end no later than its newest sample.
struct LagBounds
{
    int64_t min, max;
};

// Both limits follow from SpeakerDsIndex for a window starting at q - w: a start of at least 0
// gives max, an end no later than xi gives min. With q = x = xi = 1000, no offset and w = 400, the
// lags run from 0 to 600.
LagBounds Bounds(const QelAppCapturerAudioInfo* mic, const QelAppRendererAudioInfo* spk, int32_t w)
{
    const int64_t q = mic->signal.dsTotal, x = spk->signal.dsTotal, xi = spk->signal.dsIdx;
    const int64_t bd = mic->dsStartOffset;
    return {q + bd - x, xi - x + q - w + bd};
}

// Buffer index of the speaker 2 kHz sample paired at lag with the
// microphone sample whose total is t.
int64_t SpeakerDsIndex(const QelAppCapturerAudioInfo* mic, const QelAppRendererAudioInfo* spk,
                       int64_t t, int64_t lag)
{
    // dsIdx - dsTotal turns a running count into a buffer position, and dsStartOffset turns the
    // microphone's count into the speaker's. A larger lag reaches further back.
    return spk->signal.dsIdx - spk->signal.dsTotal + t + mic->dsStartOffset - lag;
}

// Scans lags hi down to lo with a sliding reference window of w samples;
// returns the best correlation (the first lag reaching it).
float Search(QelAppCapturerAudioInfo* mic, QelAppRendererAudioInfo* spk, int32_t w, int64_t hi,
             int64_t lo, int64_t* bestLag)
{
    // The newest w microphone samples stay fixed through the scan, so their mean and variance are
    // worked out once.
    const int32_t* a = mic->signal.dsDiff + mic->signal.dsIdx - w;
    double sum = 0, squares = 0;
    for (int32_t i = 0; i < w; ++i)
    {
        sum += a[i];
        squares += static_cast<double>(a[i]) * a[i];
    }
    const double mean = sum / w, meanSquare = squares / w;
    const double variance = meanSquare - mean * mean;
    const int64_t q = mic->signal.dsTotal;
    const int32_t* spkDiff = spk->signal.dsDiff;
    int64_t spkSum = 0, spkSquares = 0;
    float best = 0.0f;
    *bestLag = 0;
    // Lags go down by one so that the speaker window moves one sample later each time. The running
    // sums rely on this; skipping a lag would leave them describing the wrong window.
    for (int64_t lag = hi; lag >= lo; --lag)
    {
        const int64_t start = SpeakerDsIndex(mic, spk, q - w, lag);
        const int64_t offset = start - spk->signal.dsIdx;
        QEL_ASSERT(offset >= -static_cast<int64_t>(spk->signal.dsIdx) && offset <= -w);
        int32_t entering = 0, leaving = 0;
        // The first window is summed in full, with entering and leaving at 0 so that the
        // correlation call changes nothing. Later windows pass the one sample gained and the one
        // lost.
        if (lag == hi)
        {
            for (int32_t i = 0; i < w; ++i)
            {
                spkSum += spkDiff[start + i];
                spkSquares += static_cast<int64_t>(spkDiff[start + i]) * spkDiff[start + i];
            }
        }
        else
        {
            entering = spkDiff[start + w - 1];
            leaving = spkDiff[start - 1];
        }
        float corr, power, varianceRatio;
        QelAppCapturerAudioInfoXCorrProb_(a, spkDiff + start, w, &corr, &power, &varianceRatio,
                                          mean, meanSquare, variance, &spkSum, &spkSquares,
                                          entering, leaving);
        // Strictly greater, so equal results keep the larger lag, which came first. If no lag
        // correlates, both the result and the lag stay 0.
        if (corr > best)
        {
            best = corr;
            *bestLag = lag;
        }
    }
    return best;
}

// The frame's correlations: coarse, fine and full rate, with the lags.
struct Correlations
{
    // Zero covers both a search that was not run and one that found nothing: it fails the
    // acceptance limits and counts as little correlation in the grading.
    float coarse = 0, fine = 0, full = 0;
    int64_t coarseLag = 0, fineLag = 0;
    bool searched = false;
};

// Takes a delay in milliseconds. The first ten set the estimate directly; from the eleventh on it
// is the median of the last eleven, so a few stray matches cannot move it.
void RecordDelay(QelAppCapturerAudioInfo* mic, int32_t d)
{
    QelAudioAecHistogram* h = &mic->delays;
    HistogramRecord(h, d, 10, QEL_AUDIO_AEC_DELAY_BINS - 1);
    if (h->recorded < 11)
    {
        mic->delayEstimate = d;
        return;
    }
    int32_t last[11];
    // Walks back from the newest entry. Adding twice the ring size keeps the remainder positive:
    // with 40 slots and ringIndex 0, the first slot read is 79 % 40 = 39.
    for (int32_t i = 0; i < 11; ++i)
        last[i] = h->ring[(h->ringIndex - 1 - i + 2 * QEL_AUDIO_AEC_DELAY_RING) %
                          QEL_AUDIO_AEC_DELAY_RING];
    // Only the sixth smallest is needed: ten delays of 60 and one of 300 give 60.
    std::nth_element(last, last + 5, last + 11);
    mic->delayEstimate = last[5];
}

// Compares the newest 200 ms at full rate, at the lag of the coarse search. Leaving early keeps
// full at 0, which fails kFullAccept.
void FullRateCheck(QelAppCapturerAudioInfo* mic, QelAppRendererAudioInfo* spk, Correlations* c)
{
    const int64_t d = mic->signal.decimation;
    // 400 samples at 2 kHz times the decimation; a decimation of 24 makes 9600.
    int64_t n = 400 * d; // 200 ms
    int64_t micStart = mic->signal.fullRateIdx - n;
    // Speaker index of microphone total t: paired at the coarse lag.
    const int64_t shift = spk->signal.fullRateIdx - spk->signal.fullRateTotal -
                          (mic->signal.fullRateIdx - mic->signal.fullRateTotal) + mic->startOffset -
                          c->coarseLag * d;
    int64_t spkStart = micStart + shift;
    // The reference starts before its buffer, so both windows lose the same samples at the front
    // and stay paired: a start of -100 moves the microphone on by 100 and shortens n by 100.
    if (spkStart < 0)
    {
        micStart -= spkStart;
        n += spkStart;
        spkStart = 0;
    }
    // The far end has not delivered the rest yet, so the tail is cut.
    if (spkStart + n > spk->signal.fullRateIdx)
        n = spk->signal.fullRateIdx - spkStart;
    if (n <= 1 || micStart < 0)
        return;
    float power, varianceRatio;
    QelAppCapturerAudioInfoXCorrProb2_(mic->signal.fullRateDiff + micStart,
                                       spk->signal.fullRateDiff + spkStart, static_cast<int32_t>(n),
                                       &c->full, &power, &varianceRatio);
}

// The ways the echo coupling learns; every change is logged by this step.
enum class CouplingEvent
{
    kSnrRise,    // a microphone rise after a far-end burst
    kVadRise,    // a microphone rise after far-end speech that followed silence
    kLowerBound, // loud far end, little rise: the coupling cannot be higher
    kNoEcho,     // far-end speech the microphone did not hear
};

// Returns the coupling after the event. For a rise the value is the
// candidate, for the bound the rise ratio R, for no echo the bound R'.
float QelAppCapturerAudioInfoEchoCouplingUpdate(QelAppCapturerAudioInfo* mic, CouplingEvent event,
                                                float value, bool strong)
{
    float& cf = mic->couplingFactor;
    const float old = cf;
    if (event == CouplingEvent::kLowerBound)
    {
        // One event lowers the coupling to a fifth at most: from 0.5, a bound of 0.02 gives 0.1.
        // The update count is left alone.
        cf = std::max(value, cf / 5);
        QEL_LOG_INFO(g_qelAudioAecLog,
                     "Echo coupling is updated from %5.6f to %5.6f. due to new lower coupling "
                     "bound %5.6f %5.6f\n",
                     old, cf, cf, value);
        return cf;
    }
    if (event == CouplingEvent::kNoEcho)
    {
        // A lower bound is taken at once, a higher one lets the coupling creep up by 0.1 % at
        // most: 0.1 with a bound of 1 becomes 0.01 * 0.11 + 0.099 = 0.1001.
        cf = value < old ? value : 0.01f * std::min(value, 1.1f * old) + 0.99f * old;
        // A count of 5 lets the next strong rise replace the coupling outright, in the branch for
        // n == 5 below.
        mic->couplingUpdates = 5;
        QEL_LOG_INFO(g_qelAudioAecLog,
                     "Echo coupling is updated from %5.6f to %5.6f due to NO ECHO FLAG and new low "
                     "coupling bound: %5.6f\n",
                     old, cf, value);
        return cf;
    }
    // For the two rises the number of earlier updates decides how far a candidate is trusted. Weak
    // candidates at counts 5 to 8 change nothing but are still counted.
    const int32_t n = mic->couplingUpdates;
    const float w = mic->updateWeighting;
    const float candidate = value;
    bool count = true;
    // The first measurement replaces the starting value entirely.
    if (n == 0)
    {
        cf = candidate;
    }
    else if ((n >= 1 && n <= 4) || (n >= 6 && n <= 8 && strong))
    {
        // With a weighting of 1 this is the plain average of the candidate and the old value; an
        // unusual lag has a smaller weighting and pulls less.
        cf = (w / 2) * candidate + (1 - w / 2) * cf;
    }
    else if (n == 5 && strong)
    {
        cf = candidate;
    }
    else if (n >= 9 && strong)
    {
        // A candidate far out of line raises the coupling by 5 % only: at 1, a candidate of 12
        // gives 12 / 2 = 6, so the result is 1.05.
        if (candidate > 10 && candidate / (cf + 1) >= 5)
        {
            cf = 1.05f * cf;
        }
        else
        {
            // Moves down five times as fast as up: at weighting 1, from 1.0, a candidate of 2
            // gives 1.1 and one of 0.5 gives 0.75.
            const float k = candidate >= cf ? 0.1f * w : 0.5f * w;
            cf = k * candidate + (1 - k) * cf;
        }
    }
    else if (n >= 9)
    {
        // Once settled, weak candidates are ignored and not counted.
        count = false;
    }
    if (count)
        ++mic->couplingUpdates;
    if (event == CouplingEvent::kSnrRise)
        QEL_LOG_INFO(g_qelAudioAecLog, "Echo coupling is updated to %5.6f due to SNR rise\n", cf);
    else
        QEL_LOG_INFO(g_qelAudioAecLog, "Echo coupling is updated to %5.6f due to VAD rise\n", cf);
    QEL_ASSERT(mic->couplingFactor >= 0.0f);
    return cf;
}

// A rise of the microphone after a far-end burst: starts with speech right
// after the burst, ends on the first fall, and then measures the coupling.
void RiseStep(QelAppCapturerAudioInfo* mic, QelAppRendererAudioInfo* spk, QelAudioAecRise* rise,
              bool start, int32_t burstStart, uint32_t* burstLastEnergy, bool snr, uint32_t e,
              float r, float minE, bool strong, bool strong2, int32_t* update)
{
    // A new rise notes its energy and its distance from the start of the burst in speaker
    // sub-frames; measuring waits for a later call.
    if (start && !rise->active)
    {
        rise->active = 1;
        rise->peakEnergy = e;
        rise->lag = spk->spkFrameIdx - burstStart;
        *update = 1;
        return;
    }
    if (!rise->active)
        return;
    if (strong2)
        *update = 1;
    // As long as the energy does not fall, the peak follows it; the first fall goes on to the
    // measurement.
    if (r >= 1.0f)
    {
        rise->peakEnergy = e;
        return;
    }
    // Rise above the recent minimum per unit of burst energy: a peak of 50000 over 10000 against
    // 399999 gives 40000 / 400000 = 0.1. The + 1 keeps a silent burst from dividing by zero.
    const float c = std::max(0.0f, (static_cast<float>(rise->peakEnergy) - minE) /
                                       (static_cast<float>(*burstLastEnergy) + 1.0f));
    rise->candidate = c;
    // Only lags of 1 to 19 sub-frames teach anything. The lag is recorded first because that sets
    // updateWeighting, which the coupling update then uses.
    if (rise->lag >= 1 && rise->lag <= 19)
    {
        QelAppCapturerAudioInfoMicDelayEstUpdate(mic, rise->lag);
        QelAppCapturerAudioInfoEchoCouplingUpdate(
            mic, snr ? CouplingEvent::kSnrRise : CouplingEvent::kVadRise, c, strong);
    }
    memset(rise, 0, sizeof(*rise));
    // Clears the burst that was just used, so it cannot start a second rise; with the cooldown at
    // 0 the start condition fails until a new burst sets it. The caller must hold the speaker's
    // mutex.
    if (snr)
    {
        spk->cooldown1 = 0;
        spk->burst1Active = 0;
        spk->burst1LastEnergy = spk->burst1StartEnergy = 0;
        spk->burst1Start = spk->burst1End = 0;
    }
    else
    {
        spk->cooldown2 = 0;
        spk->burst2Active = 0;
        spk->burst2LastEnergy = spk->burst2StartEnergy = 0;
        spk->burst2Start = spk->burst2End = 0;
    }
}

// The correlated sub-frames of a searched frame pull the coupling towards
// the full-rate variance ratio of microphone and reference.
void CorrelatedSubFrames(QelAppCapturerAudioInfo* mic, QelAppRendererAudioInfo* spk, uint32_t k,
                         const Correlations& c)
{
    const int64_t l = mic->subFrameLength, d = mic->signal.decimation;
    // Added to a microphone full-rate index, this gives the speaker index paired at the fine lag.
    const int64_t fullShift = spk->signal.fullRateIdx - spk->signal.fullRateTotal -
                              (mic->signal.fullRateIdx - mic->signal.fullRateTotal) +
                              mic->startOffset - c.fineLag * d;
    for (uint32_t t = 0; t < k; ++t)
    {
        // Sub-frame t lies k - t sub-frames before the end of the buffer, so t = 0 is the oldest
        // of this frame.
        const int64_t micDs = mic->signal.dsIdx - static_cast<int64_t>(k - t) * kSubFrameDs;
        const int64_t spkDs = SpeakerDsIndex(
            mic, spk, mic->signal.dsTotal - static_cast<int64_t>(k - t) * kSubFrameDs, c.fineLag);
        const int64_t micFull = mic->signal.fullRateIdx - static_cast<int64_t>(k - t) * l;
        const int64_t spkFull = micFull + fullShift;
        // A sub-frame whose window is not wholly inside the buffers is passed over.
        if (micDs < 0 || spkDs < 0 || spkDs + kSubFrameDs > spk->signal.dsIdx || micFull < 0 ||
            spkFull < 0 || spkFull + l > spk->signal.fullRateIdx)
            continue;
        float corrDs, corrFull, power, varianceDs, varianceFull;
        // Works on the signals themselves, not on the differences used in the searches, since the
        // coupling is a ratio of levels.
        QelAppCapturerAudioInfoXCorrProb2_(mic->signal.ds + micDs, spk->signal.ds + spkDs,
                                           kSubFrameDs, &corrDs, &power, &varianceDs);
        QelAppCapturerAudioInfoXCorrProb2_(mic->signal.fullRate + micFull,
                                           spk->signal.fullRate + spkFull, static_cast<int32_t>(l),
                                           &corrFull, &power, &varianceFull);
        if (c.coarse >= kAccept && corrDs >= kAccept && c.full >= kFullAccept)
        {
            const float v = varianceFull;
            float& cf = mic->couplingFactor;
            // Down fast, up slowly: from 0.1, a ratio of 0.05 gives 0.075 and one of 0.2 gives
            // 0.11.
            cf = v >= cf ? 0.1f * v + 0.9f * cf : 0.5f * v + 0.5f * cf;
        }
    }
}

int32_t Clamp(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// The far-end energy that can cause echo in this sub-frame: the largest
// speaker energy around the delay estimate and around the usual rise lag.
uint32_t EchoSourcePower(const QelAppCapturerAudioInfo* mic, const QelAppRendererAudioInfo* spk)
{
    const int32_t w = spk->spkVadCntIdx;
    // How many sub-frames the speaker has counted beyond the microphone since their common base.
    const int32_t delta = (spk->spkFrameIdx - mic->spkBase) - (mic->micFrameIdx - mic->k0);
    // Delays are counted back from the speaker's write position and held to the sub-frames
    // recorded so far: a delta of 3 allows 2 to 18.
    int32_t minDelay = delta > 0 ? delta - 1 : 0;
    int32_t maxDelay = delta > -16 ? delta + 15 : 0;
    minDelay = std::min(minDelay, w);
    maxDelay = std::min(maxDelay, w);
    QEL_ASSERT(minDelay <= maxDelay);
    // Milliseconds to 10 ms sub-frames. With delta 1 and an estimate of 60, a is 1 + 6 - 1 = 6, so
    // the loop looks at w - 10 to w - 2.
    const int32_t d = mic->delayEstimate / 10;
    const int32_t a = delta + d <= 0 ? 0 : delta + d - 1;
    const int32_t p1 = w - Clamp(a, minDelay, maxDelay);
    const int32_t p2 = w - Clamp(std::max(0, delta + mic->riseLags.topBin - 2), minDelay, maxDelay);
    uint32_t best = 0;
    // Four sub-frames to either side allow for an inexact delay. Positions outside the permitted
    // delays or the array are left out, and if none remains the result is 0.
    for (int32_t p : {p1, p2})
        for (int32_t i = p - 4; i <= p + 4; ++i)
            if (i >= w - maxDelay && i <= w - minDelay && i >= 0 && i < SPK_HIST_FRAME_NUM)
                best = std::max(best, spk->energy[i]);
    return best;
}

} // namespace

// Returns NULL for a sub-frame length of 0 or over the maximum, or when the mutex or the signal
// buffers cannot be made. What was built before the failure is undone, so Destruct is only for a
// successful result.
QelAppCapturerAudioInfo* QelAppCapturerAudioInfoConstruct(QelAppCapturerAudioInfo* info,
                                                          uint32_t sampleRate,
                                                          uint32_t subFrameLength,
                                                          QelAllocator* allocator)
{
    memset(static_cast<void*>(info), 0, sizeof(*info));
    if (subFrameLength == 0 || subFrameLength > QEL_AUDIO_AEC_MAX_SUB_FRAME)
        return NULL;
    if (QelMutexConstruct(&info->mutex) == NULL)
        return NULL;
    info->allocator = allocator;
    info->subFrameLength = subFrameLength;
    if (QelAudioAecSignalConstruct(&info->signal, sampleRate, allocator) == NULL)
    {
        QelMutexDestruct(&info->mutex);
        return NULL;
    }
    // Comes last because Reset locks the mutex and resets the signal, which must both exist.
    QelAppCapturerAudioInfoReset(info);
    return info;
}

// Puts the estimator back to its starting values under the mutex. The allocator, sub-frame length
// and signal buffers set up by Construct stay.
void QelAppCapturerAudioInfoReset(QelAppCapturerAudioInfo* info)
{
    QelMutexLocker lock(&info->mutex);
    memset(info->speechFlags, 0, sizeof(info->speechFlags));
    memset(info->silenceRun, 0, sizeof(info->silenceRun));
    memset(info->speechRun, 0, sizeof(info->speechRun));
    memset(info->energy, 0, sizeof(info->energy));
    // Starts inside the arrays, so that looking one entry back, as for the first energy ratio of a
    // frame, stays in bounds.
    info->writeIndex = QEL_AUDIO_AEC_HISTORY_START;
    info->totalSubFrames = 0;
    info->totalSamples = 0;
    info->micFrameIdx = 0;
    HistogramReset(&info->delays, 1);
    info->delayEstimate = 10;
    info->previousOnsetRatio = 1.0f;
    info->onsetState = 1.0f;
    info->spkBase = 0;
    info->k0 = 0;
    info->drift = 0;
    QelAudioAecSignalReset(&info->signal);
    info->xCorrCoarseMinLag = -kCoarseMaxLag;
    info->xCorrCoarseMaxLag = -kCoarseMinLag;
    info->xCorrFineRange = kFineRange;
    info->xCorrCoarseDsFrameSize = kCoarseWindow;
    info->xCorrFineDsFrameSize = kFineWindow;
    info->startOffset = 0;
    info->dsStartOffset = 0;
    info->frameDsOffset = 0;
    // High on purpose for the activity test: until the floor comes down, only an energy above 100
    // * 1000000 passes.
    info->noiseFloor = 1000000.0f;
    // A starting guess; with couplingUpdates at 0 the first measured rise replaces it.
    info->couplingFactor = 0.1f;
    info->couplingUpdates = 0;
    info->echoIndicator = 1.0f;
    info->previousEchoGain = 1.0f;
    info->lastFrameGains = 0;
    info->previousEnergyRatio = 1.0f;
    memset(&info->snrRise, 0, sizeof(info->snrRise));
    memset(&info->vadRise, 0, sizeof(info->vadRise));
    HistogramReset(&info->riseLags, 1);
    info->updateWeighting = 1.0f;
}

// Takes no lock, so no other thread may still be using the object.
void QelAppCapturerAudioInfoDestruct(QelAppCapturerAudioInfo* info)
{
    QelAudioAecSignalDestruct(&info->signal);
    QelMutexDestruct(&info->mutex);
}

// Correlates one window whose microphone figures are given, while the speaker sums are carried
// from call to call: the entering sample is added and the leaving one taken out before anything is
// computed. The caller must keep both sums between lags, and n must be above 0.
void QelAppCapturerAudioInfoXCorrProb_(const int32_t* mic, const int32_t* spk, int32_t n,
                                       float* corr, float* powerRatio, float* varianceRatio,
                                       double micMean, double micMeanSquare, double micVariance,
                                       int64_t* spkSum, int64_t* spkSumSquares, int32_t entering,
                                       int32_t leaving)
{
    *spkSum += static_cast<int64_t>(entering) - leaving;
    *spkSumSquares +=
        static_cast<int64_t>(entering) * entering - static_cast<int64_t>(leaving) * leaving;
    // The dot product in 64-bit integers, eight products per step.
    int64_t dot[8] = {};
    int32_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int32_t j = 0; j < 8; ++j)
            dot[j] += static_cast<int64_t>(mic[i + j]) * spk[i + j];
    int64_t total = 0;
    // Up to seven samples are left when n is not a multiple of eight.
    for (; i < n; ++i)
        total += static_cast<int64_t>(mic[i]) * spk[i];
    for (int64_t v : dot)
        total += v;
    const double spkMean = static_cast<double>(*spkSum) / n;
    const double spkMeanSquare = static_cast<double>(*spkSumSquares) / n;
    const double spkVariance = spkMeanSquare - spkMean * spkMean;
    // The absolute value lets an echo with inverted sign count as much as a plain one.
    const double cov = std::fabs(static_cast<double>(total) / n - micMean * spkMean);
    *powerRatio = spkMeanSquare == 0 ? 0.0f : static_cast<float>(micMeanSquare / spkMeanSquare);
    // A constant signal has no variance to divide by, and rounding can even take it below zero,
    // where the square root fails. Both results are then 0.
    if (micVariance <= 0 || spkVariance <= 0)
    {
        *corr = 0.0f;
        *varianceRatio = 0.0f;
        return;
    }
    *corr = static_cast<float>(cov / (std::sqrt(micVariance) * std::sqrt(spkVariance)));
    *varianceRatio = static_cast<float>(micVariance / spkVariance);
    // Rounding may take the value slightly past 1; beyond 1.5 it is logged but still returned.
    if (*corr < 0.0f || *corr > 1.5f)
        QEL_LOG_DEBUG(g_qelAudioAecLog, "Invalid xcorr result A:%5.3f,%5.3f,%5.3f,%5.3f\n", *corr,
                      cov, micVariance, spkVariance);
}

// The same measure for a single window, with all sums taken afresh. The variance ratio is a over
// b, so callers pass the microphone first: {2, -2} against {1, -1} gives a correlation of 1 and a
// ratio of 4. n must be above 0.
void QelAppCapturerAudioInfoXCorrProb2_(const int16_t* a, const int16_t* b, int32_t n, float* corr,
                                        float* powerRatio, float* varianceRatio)
{
    // A product of two 16-bit samples reaches 2^30, so a 32-bit sum could overflow after two of
    // them.
    int64_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int32_t i = 0; i < n; ++i)
    {
        sa += a[i];
        sb += b[i];
        saa += static_cast<int64_t>(a[i]) * a[i];
        sbb += static_cast<int64_t>(b[i]) * b[i];
        sab += static_cast<int64_t>(a[i]) * b[i];
    }
    const double ma = static_cast<double>(sa) / n, mb = static_cast<double>(sb) / n;
    const double va = static_cast<double>(saa) / n - ma * ma;
    const double vb = static_cast<double>(sbb) / n - mb * mb;
    const double cov = std::fabs(static_cast<double>(sab) / n - ma * mb);
    *powerRatio = sbb == 0 ? 0.0f : static_cast<float>(static_cast<double>(saa) / sbb);
    if (va <= 0 || vb <= 0)
    {
        *corr = 0.0f;
        *varianceRatio = 0.0f;
        return;
    }
    *corr = static_cast<float>(cov / (std::sqrt(va) * std::sqrt(vb)));
    *varianceRatio = static_cast<float>(va / vb);
    if (*corr < 0.0f || *corr > 1.5f)
        QEL_LOG_DEBUG(g_qelAudioAecLog, "Invalid xcorr result B:%5.3f,%5.3f,%5.3f,%5.3f\n", *corr,
                      cov, va, vb);
}

// Records the lag of a rise and sets how much its coupling candidate weighs: the share of this
// lag's count in the highest count. With 8 in the top bin and 2 in this one the weight is 0.25.
void QelAppCapturerAudioInfoMicDelayEstUpdate(QelAppCapturerAudioInfo* micInfo, int32_t lag)
{
    if (lag < 1 || lag > 19)
        return;
    QelAudioAecHistogram* h = &micInfo->riseLags;
    HistogramRecord(h, lag, 1, QEL_AUDIO_AEC_LAG_BINS - 1);
    micInfo->updateWeighting =
        h->topCount > 0 ? static_cast<float>(h->counts[lag]) / static_cast<float>(h->topCount)
                        : 1.0f;
    QEL_ASSERT(micInfo->updateWeighting >= 0 && micInfo->updateWeighting <= 1.0f);
}

// Runs once per microphone frame of m samples and k sub-frames. activityFlags is both read and
// written, and the gain, flag and correlation arrays need room for k entries. At most 16
// sub-frames are processed.
void QelAppCapturerAudioInfoDelayEstimationUpdate(
    QelAppCapturerAudioInfo* mic, QelAppRendererAudioInfo* spk, const int32_t* speechFlags,
    int32_t* activityFlags, uint32_t k, float level, const int16_t* samples, uint32_t m,
    float* echoGains, int32_t* updateFlags, int32_t* delaySubFrames, int32_t* delaySamples,
    float* coarseCorr, float* fineCorr, float* fullCorr, bool echoFlag, bool weakCouplingFlag,
    bool nearEndOnly)
{
    // The microphone's mutex is taken before the speaker's; code that needs both must keep this
    // order or it can deadlock.
    QelMutexLocker micLock(&mic->mutex);
    QelMutexLocker spkLock(&spk->mutex);
    const uint32_t l = mic->subFrameLength;
    const uint32_t rate = mic->signal.sampleRate;
    if (m > QEL_AUDIO_AEC_SCRATCH)
        m = QEL_AUDIO_AEC_SCRATCH;
    int16_t* hp = mic->signal.buf;
    // Runs even for the first frame, which leaves early below, so the filter sees the signal
    // without a gap.
    QelAudioAecSignalHighPass(&mic->signal, samples, hp, m);

    // The first frame starts both sides counting together.
    if (!spk->active)
    {
        QEL_ASSERT(!mic->micFrameIdx && !spk->spkFrameIdx);
        // This call ends here without writing any result, so the caller's output values stay as
        // they were.
        spk->active = 1;
        mic->micFrameIdx = 0;
        spk->spkFrameIdx = 0;
        mic->signal.dsTotal = mic->signal.fullRateTotal = 0;
        spk->signal.dsTotal = spk->signal.fullRateTotal = 0;
        return;
    }
    // Nothing decimated yet: notes how many speaker samples came before this frame. A speaker
    // total of 2400 and m = 1920 give 480, or 20 at 2 kHz with a decimation of 24.
    if (mic->signal.dsTotal == 0)
    {
        mic->startOffset = spk->signal.fullRateTotal - m;
        mic->dsStartOffset = mic->startOffset / mic->signal.decimation;
    }

    // Drift between the two clocks: replay or skip speaker sub-frames.
    if (mic->micFrameIdx == 0)
    {
        mic->spkBase = spk->spkFrameIdx;
        mic->k0 = static_cast<int32_t>(k);
    }
    if (mic->micFrameIdx >= 101)
    {
        // Microphone progress minus speaker progress since the base, in sub-frames; 0 at the
        // start.
        const int32_t s =
            mic->micFrameIdx + static_cast<int32_t>(k) + mic->spkBase - spk->spkFrameIdx - mic->k0;
        mic->drift = s;
        if (s >= 5)
        {
            // Brings the difference back to 4. For s = 7 three are needed; a skipCount of 2 covers
            // two of them and one fake sub-frame is added.
            int32_t need = s - 4;
            const int32_t absorbed = std::min(need, std::max(0, spk->skipCount));
            spk->skipCount -= absorbed;
            need -= absorbed;
            if (need > 0)
                QelAppRendererAudioInfoAddFakeFrame(mic, spk, need);
        }
        else if (s <= -5)
        {
            // The speaker is ahead, so the surplus over 4 is noted: s = -7 adds 3. A later
            // shortage uses this up first.
            spk->skipCount += -s - 4;
        }
    }

    // Energies and onsets of the sub-frames.
    uint32_t energies[16];
    float ratios[16];
    // Keeps the loops inside the two arrays above.
    k = std::min<uint32_t>(k, 16);
    int32_t active = 0;
    for (uint32_t i = 0; i < k; ++i)
    {
        energies[i] = QelAudioAecMeanSquare(hp + i * l, 0, hp + i * l, l);
        // The first sub-frame is compared with the last one of the previous frame, taken from the
        // history.
        const uint32_t previous = i == 0 ? mic->energy[mic->writeIndex - 1] : energies[i - 1];
        ratios[i] = QelAudioAecRatio(energies[i], previous);
        if (QelAudioAecOnset(&mic->onsetState, ratios[i]) > 50.0f)
            activityFlags[i] = 1;
        // Flags are only ever raised here, so activity the caller reported is kept.
        if (static_cast<float>(energies[i]) > 100.0f * mic->noiseFloor)
            activityFlags[i] = 1;
        active += activityFlags[i] != 0;
    }
    // Has to follow the start offsets, which are set while dsTotal is 0, and precede the search,
    // which reads the newest decimated samples.
    QelAudioAecSignalDecimate(&mic->signal, hp, m);
    mic->frameDsOffset = spk->signal.dsTotal - mic->signal.dsTotal;

    // The delay search.
    Correlations c;
    // 801 samples at 2 kHz hold a 400-sample window and the 400 lags before it.
    if (active > 0 && mic->signal.dsTotal >= 801 && !nearEndOnly)
    {
        const LagBounds coarse = Bounds(mic, spk, kCoarseWindow);
        // The wanted lags are squeezed into what the buffers allow: bounds of 0 and 600 give 400
        // down to 21. If no lag is left, hi falls below lo and the search is skipped.
        const int64_t hi = std::max(coarse.min, std::min<int64_t>(kCoarseMaxLag, coarse.max));
        const int64_t lo = std::max(coarse.min, std::min<int64_t>(kCoarseMinLag, coarse.max)) + 1;
        if (hi < lo || hi > kCoarseMaxLag)
        {
            QEL_LOG_DEBUG(g_qelAudioAecLog, "Invalid xcorr coarse search range.%d,%d,%d,%d,%d\n",
                          static_cast<int>(mic->signal.dsTotal),
                          static_cast<int>(spk->signal.dsTotal),
                          static_cast<int>(mic->dsStartOffset), static_cast<int>(spk->signal.dsIdx),
                          kCoarseWindow);
        }
        else
        {
            c.coarse = Search(mic, spk, kCoarseWindow, hi, lo, &c.coarseLag);
            QEL_ASSERT(c.coarse <= 1.5f);
        }
        const bool accepted = c.coarse >= kAccept;
        if (accepted)
        {
            // Lag to milliseconds: 120 samples at 2 kHz are 60 ms. Delays under 10 or past the
            // last bin are not recorded.
            const int32_t d = static_cast<int32_t>(c.coarseLag * 1000 / QEL_AUDIO_AEC_DS_RATE);
            if (d >= 10 && d < QEL_AUDIO_AEC_DELAY_BINS)
                RecordDelay(mic, d);
        }
        // Without a coarse match the fine search looks around the standing estimate, converted
        // back to a lag.
        const int64_t centre =
            accepted ? c.coarseLag : mic->delayEstimate * QEL_AUDIO_AEC_DS_RATE / 1000;
        const LagBounds fine = Bounds(mic, spk, kFineWindow);
        const int64_t fineHi = std::min(centre + kFineRange, fine.max);
        const int64_t fineLo = std::max(centre - kFineRange + 1, fine.min);
        if (fineHi < fineLo)
            QEL_LOG_DEBUG(g_qelAudioAecLog, "Invalid xcorr fine search range.%d,%d,%d,%d,%d\n",
                          static_cast<int>(mic->signal.dsTotal),
                          static_cast<int>(spk->signal.dsTotal),
                          static_cast<int>(mic->dsStartOffset), static_cast<int>(spk->signal.dsIdx),
                          kCoarseWindow);
        else
            c.fine = Search(mic, spk, kFineWindow, fineHi, fineLo, &c.fineLag);
        if (accepted)
        {
            // Must run before CorrelatedSubFrames, which reads the full-rate correlation it
            // stores.
            FullRateCheck(mic, spk, &c);
            c.searched = true;
            CorrelatedSubFrames(mic, spk, k, c);
        }
    }

    // Per sub-frame: coupling, history and echo gain.
    const bool strong = c.full >= kFullAccept && c.coarse >= kAccept && c.fine >= kAccept;
    const bool strong2 = c.coarse >= kAccept && c.fine >= kAccept;
    int32_t judged = 0; // sub-frames judged high or medium
    for (uint32_t t = 0; t < k; ++t)
    {
        const uint32_t e = energies[t];
        const float r = ratios[t];
        const bool speech = speechFlags[t] != 0;
        const bool activity = activityFlags[t] != 0;
        coarseCorr[t] = c.coarse;
        fineCorr[t] = c.fine;
        fullCorr[t] = c.full;
        // 1 marks echo to learn from, 0 nothing; a rise can still set 1 below, and -1 marks a far
        // end that was not heard.
        updateFlags[t] = speech && strong2 ? 1 : 0;
        QelAudioAecNoiseFloor(&mic->noiseFloor, static_cast<float>(e),
                              mic->micFrameIdx < kStartupSubFrames, speech || activity);

        const int32_t i = mic->writeIndex;
        mic->speechFlags[i] = speech ? 1 : 0;
        QelAudioAecUpdateRuns(mic->silenceRun, mic->speechRun, i, speech);
        mic->energy[i] = e;

        // Energy rise over the last 200 ms against the far-end energy.
        float maxE = 0.0f, minE = level;
        // The minimum starts from level, so it never lies above it. The index wraps round the
        // history array.
        for (int32_t j = 0; j < 20; ++j)
        {
            const float v =
                static_cast<float>(mic->energy[(i - j + SPK_HIST_FRAME_NUM) % SPK_HIST_FRAME_NUM]);
            maxE = std::max(maxE, v);
            minE = std::min(minE, v);
        }
        const int32_t w = spk->spkVadCntIdx;
        const float es = static_cast<float>(spk->energy[w - 16]);
        // With a maximum of 51000, a minimum of 1000 and a far-end energy of 999999 the ratio is
        // 0.05.
        const float rise = std::max(0.0f, (maxE - minE) / (es + 1.0f));
        if (spk->cooldown1 > 0)
            --spk->cooldown1;

        if (echoFlag)
        {
            // A jump by 20 may also build up over two sub-frames, as 5 times 4. It must fall
            // within the cooldown that follows a far-end burst.
            const bool snrStart = speech && (r >= 20.0f || r * mic->previousEnergyRatio >= 20.0f) &&
                                  spk->cooldown1 >= 1 && spk->cooldown1 <= 19;
            RiseStep(mic, spk, &mic->snrRise, snrStart, spk->burst1Start, &spk->burst1LastEnergy,
                     true, e, r, minE, strong, strong2, &updateFlags[t]);
        }
        // Stored after the start test, which needs the previous sub-frame's ratio.
        mic->previousEnergyRatio = r;
        if (spk->cooldown2 > 0)
            --spk->cooldown2;
        if (echoFlag)
        {
            // Testing for a speech run of exactly 2 lets a run of speech start this rise once, and
            // not on a single flagged sub-frame.
            const bool vadStart = speech && mic->silenceRun[i] >= 30 && mic->speechRun[i] == 2 &&
                                  spk->cooldown2 >= 1 && spk->cooldown2 <= 19;
            RiseStep(mic, spk, &mic->vadRise, vadStart, spk->burst2Start, &spk->burst2LastEnergy,
                     false, e, r, minE, strong, strong2, &updateFlags[t]);
        }

        // A lower bound from loud far-end sub-frames that left little echo.
        float bound = rise;
        if (rise < mic->couplingFactor && es > 1000000.0f &&
            (spk->energy[w - 22] > 1000000u || spk->energy[w - 20] > 1000000u))
        {
            const float old = mic->couplingFactor;
            const float now = QelAppCapturerAudioInfoEchoCouplingUpdate(
                mic, CouplingEvent::kLowerBound, rise, strong);
            // If the coupling was cut, the no-echo step gets the limited value and so does not cut
            // it a second time.
            if (now != old)
                bound = now;
        }
        // No echo heard after far-end speech.
        if (!echoFlag && !speech && weakCouplingFlag && spk->speechRun[w - 21] != 0)
        {
            QelAppCapturerAudioInfoEchoCouplingUpdate(mic, CouplingEvent::kNoEcho, bound, strong);
            updateFlags[t] = -1;
        }
        // Moves the write position, so anything that uses entry i has to come before this.
        QelAudioAecAdvanceHistory(&mic->writeIndex, mic->speechFlags, mic->silenceRun,
                                  mic->speechRun, mic->energy);
        ++mic->totalSubFrames;

        // Echo gain from the signal-to-echo ratio and the correlations.
        const float expected = static_cast<float>(EchoSourcePower(mic, spk)) * mic->couplingFactor;
        const float energy = static_cast<float>(e), floor = mic->noiseFloor;
        // Level above the noise against the echo expected: an energy of 5010 over a floor of 10
        // with 100 expected gives about 50. The 10 keeps quiet sub-frames from going to zero or
        // below, and 1e-9 prevents a division by zero.
        const float ser = std::max(10.0f, energy - floor) / (expected + 1e-9f);
        enum
        {
            kLow,
            kMedium,
            kHigh
        } grade = kLow;
        // Near-floor sub-frames after recent near speech, and loud ones where hardly any echo is
        // expected, pass at once. Otherwise stronger correlation demands a higher ratio: 40 is low
        // at a correlation of 0.4, high at 0.05, and medium at 0.2 if the indicator exceeds 0.1.
        if ((mic->echoIndicator >= 0.3f && ser >= 5.0f && energy <= 4.0f * floor) ||
            (energy > 10.0f * floor && (floor > expected || expected < 10.0f)))
            grade = kHigh;
        else if (c.coarse >= 0.3f || c.fine >= 0.3f)
            grade = ser >= 100.0f ? kHigh : (ser >= 50.0f ? kMedium : kLow);
        else if (c.coarse < 0.1f && c.fine < 0.1f)
            grade = ser >= 30.0f ? kHigh : (ser >= 10.0f ? kMedium : kLow);
        else
            grade =
                ser >= 50.0f ? kHigh : (ser >= 30.0f && mic->echoIndicator > 0.1f ? kMedium : kLow);
        float gain, weight, gradeLevel;
        if (grade == kHigh)
        {
            // A high grade opens fully only when lastFrameGains has run down to 0; until then it
            // is still held at the lowest gain.
            gain = mic->lastFrameGains == 0 ? 1.0f : 1e-4f;
            weight = mic->lastFrameGains == 0 ? 0.05f : 5e-6f;
            gradeLevel = 1.0f;
        }
        else if (grade == kMedium)
        {
            gain = 0.01f;
            weight = 5e-4f;
            gradeLevel = 0.01f;
        }
        else
        {
            gain = 1e-4f;
            weight = 5e-6f;
            gradeLevel = 1e-4f;
        }
        judged += grade != kLow;
        echoGains[t] = gain;
        // Counts up to 4 on suppressed or speechless sub-frames and down on high-graded speech.
        // From 4, four high sub-frames stay suppressed and the fifth passes.
        if (!speech || gradeLevel <= 0.3f)
            mic->lastFrameGains = std::min(4, mic->lastFrameGains + 1);
        else
            mic->lastFrameGains = std::max(0, mic->lastFrameGains - 1);
        // A running average of recent grades. Steady speech settles at weight / 0.05, which is 1
        // for passed sub-frames, 0.01 for medium and 0.0001 for low ones.
        mic->echoIndicator = 0.95f * mic->echoIndicator + (speech ? weight : 0.0f);
        ++mic->micFrameIdx;
        mic->totalSamples += l;
    }
    // A lone loud sub-frame between suppressed ones is taken as echo too.
    if (k > 0 && judged == 1 && echoGains[k - 1] < 0.3f &&
        (echoGains[0] < 0.3f || mic->previousEchoGain < 0.3f))
        for (uint32_t t = 1; t < k && t <= 3; ++t)
            echoGains[t] = 1e-4f;
    // Taken after the correction above, so the next frame compares with the gain that was really
    // returned.
    if (k > 0)
        mic->previousEchoGain = echoGains[k - 1];

    // The delay the suppressor aligns its reference with.
    const int32_t ms =
        mic->delayEstimate + 10 * (mic->k0 + spk->spkFrameIdx + static_cast<int32_t>(k) -
                                   mic->spkBase - mic->micFrameIdx - 1);
    // 60 ms at 48000 are 2880 samples; the product is formed in 64 bits so that it cannot
    // overflow.
    int32_t samplesDelay = static_cast<int32_t>(static_cast<int64_t>(ms) * rate / 1000);
    // Held between 10 and 150 ms. The sub-frame count is then rounded from the held value, so 2880
    // samples give (60 + 5) / 10 = 6.
    samplesDelay = Clamp(samplesDelay, static_cast<int32_t>(rate * 10 / 1000),
                         static_cast<int32_t>(rate * 150 / 1000));
    *delaySamples = samplesDelay;
    *delaySubFrames =
        static_cast<int32_t>((static_cast<int64_t>(samplesDelay) * 1000 / rate + 5) / 10);
}
