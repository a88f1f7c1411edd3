/*
 * Decides for each 10 ms sub-frame whether it holds speech and whether it is periodic, and
 * estimates the level of the whole call. Input of any length passes through a ring that cuts it
 * into sub-frames; each one that is not near silence is brought to 8 kHz, high-passed, appended to
 * an 8 kHz and a 2 kHz history and searched for a pitch lag. Every second such sub-frame also runs
 * the analysis behind the speech decision. Filters, histories, lags and decisions carry over
 * between calls, so one detector must see one stream in order. At the end the caller's buffer is
 * refilled from the ring.
 */
#include "QelAudioVad.h"

#include <cstdlib>
#include <cstring>

#include "QelAudioFixedPoint.h"
#include "QelAudioLogInternal.h"
#include "QelAudioMemoryInternal.h"
#include "QelAudioVadInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

constexpr uint32_t kWorkingRate = 8000;
constexpr int32_t kNearSilence = 29;
constexpr uint32_t kMaxSubFrameCount = 300;

// Three second-order high-pass sections in Q29: b0, b1, b2, a1, a2.
constexpr int64_t kHighPass[3][5] = {
    {536870912, -1073809279, 536938432, -1043558527, 511339616},
    {536870912, -1073673919, 536803040, -1002280191, 469877248},
    {447465504, -894931327, 447465824, -979901823, 447399136},
};

// Sets the starting values that are not zero; it relies on the caller having cleared the structure
// first.
void InitialState(QelAudioVad* v)
{
    v->pitchLag = 50;
    // Neighbours differ by 50, 42 and 74, far beyond the limits of 3 and 4 used later, so the
    // history cannot count as consistent until measured lags have replaced these values.
    const int32_t lags[4] = {119, 69, 111, 37};
    memcpy(v->lagHistory, lags, sizeof(lags));
    v->stationary = 1;
    v->energyHangover = -1;
    v->noiseAdaptationCount = 9;
    v->hangoverCount = 10;
    v->energyThreshold = 70000000;
    v->previousRate = -1;
    v->lagWindow[0] = 25;
    v->lagWindow[1] = 42;
    v->lagWindow[2] = 59;
    for (int b = 0; b < 2; ++b)
        v->noiseEstimate[b] = 82000000;
    v->signalEstimate[0] = v->smoothedEnergy[0] = 50000000;
    v->signalEstimate[1] = v->smoothedEnergy[1] = 5000000;
    // A Q16 ratio plus one half: for band 0, 50 / 82 + 0.5 is about 1.11.
    for (int b = 0; b < 2; ++b)
        v->snrRatio[b] = v->signalEstimate[b] * 65536 / v->noiseEstimate[b] + 32768;
    // Autocorrelation of the inverse filter 1, -2, 1 in Q16.
    v->noiseFilterAutocorrelation[0] = 393216;
    // For the taps 1, -2, 1, lag 0 is 1 + 4 + 1 = 6, lag 1 is -2 - 2 = -4 and lag 2 is 1, each
    // times 65536.
    v->noiseFilterAutocorrelation[1] = -262144;
    v->noiseFilterAutocorrelation[2] = 65536;
}

// The first maximum of the correlation of a history with itself at the lags
// lo..hi over count products from position start; starts from lag lo and
// the value -32768.
void BestLag(const int64_t* history, int32_t start, int32_t count, int32_t lo, int32_t hi,
             int32_t* bestLag, int64_t* bestValue)
{
    *bestLag = lo;
    *bestValue = -32768;
    for (int32_t k = lo; k <= hi; ++k)
    {
        // The oldest index read is start - hi, so hi must not exceed start; the callers use at
        // most 30 with start 30 and 120 with start 120.
        int64_t c = 0;
        for (int32_t m = 0; m < count; ++m)
            c += history[start + m] * history[start + m - k];
        // The strict comparison lets the shorter lag win a tie, as when a multiple of the period
        // correlates equally well.
        if (c > *bestValue)
        {
            *bestValue = c;
            *bestLag = k;
        }
    }
}

// The lag history's neighbour pairs and its newest entry against lag all
// differ by less than limit.
bool ConsistentWithHistory(const QelAudioVad* v, int32_t lag, int32_t limit)
{
    // Only neighbours are compared, so a slow drift passes: 50, 51, 52, 53 and a new lag of 54 are
    // consistent at limit 3.
    for (int i = 0; i < 3; ++i)
        if (abs(v->lagHistory[i] - v->lagHistory[i + 1]) >= limit)
            return false;
    return abs(v->lagHistory[3] - lag) < limit;
}

void HighPass(QelAudioVad* v, const int16_t* in8k, uint32_t channels)
{
    QelAudioVadWork* w = v->work;
    for (int n = 0; n < QEL_AUDIO_VAD_SUB_FRAME_8K; ++n)
    {
        // Takes the first channel of each interleaved frame and works in Q10, so the rounding of
        // the three sections stays well below one sample step.
        int64_t x = static_cast<int64_t>(in8k[n * channels]) * 1024;
        w->frameQ10[n] = x;
        // The sections run in series, each with its own last two inputs and outputs. Their
        // numerators sum to 65, 33 and 1 in Q29, so a constant offset is almost entirely removed.
        for (int s = 0; s < 3; ++s)
        {
            const int64_t* c = kHighPass[s];
            int64_t* xi = v->highPassInput[s];
            int64_t* yo = v->highPassOutput[s];
            const int64_t y =
                (c[0] * x + c[1] * xi[0] + c[2] * xi[1] - c[3] * yo[0] - c[4] * yo[1]) / (1 << 29);
            // The older value moves first; the other order would overwrite it and leave both slots
            // equal.
            xi[1] = xi[0];
            xi[0] = x;
            yo[1] = yo[0];
            yo[0] = y;
            x = y;
        }
        int64_t out = x / 1024;
        // The 16-bit range bounds the later sums: 128 products of at most 2^30 stay within 2^37.
        out = out < -32768 ? -32768 : (out > 32767 ? 32767 : out);
        w->highPassed[n] = out;
    }
}

void UpdateHistories(QelAudioVad* v)
{
    const int n = QEL_AUDIO_VAD_SUB_FRAME_8K;
    // Both histories keep the newest sample at the end. The ranges overlap, hence memmove.
    memmove(v->history8k, v->history8k + n, sizeof(int64_t) * (QEL_AUDIO_VAD_HISTORY_8K - n));
    memcpy(v->history8k + QEL_AUDIO_VAD_HISTORY_8K - n, v->work->highPassed, sizeof(int64_t) * n);
    const int m = n / 4;
    memmove(v->history2k, v->history2k + m, sizeof(int64_t) * (QEL_AUDIO_VAD_HISTORY_2K - m));
    // Decimation by 4 through a third-order low-pass: denominator
    // 1 - 2.2875 z^-1 + 1.956 z^-2 - 0.5959 z^-3, numerator
    // 1 - 0.312 z^-1 - 0.312 z^-2 + z^-3.
    int64_t* s = v->decimatorState;
    int out = QEL_AUDIO_VAD_HISTORY_2K - m;
    for (int i = 0; i < n; ++i)
    {
        const int64_t u = v->work->highPassed[i];
        // The recursive part must run for every input sample to keep its state right; only the
        // numerator can be skipped for samples that are dropped.
        const int64_t d =
            u - ((s[0] * -1228092211LL + s[1] * 1050119504LL + s[2] * -319921377LL) >> 29);
        // Keeps the samples at i = 3, 7, 11 and so on. The constant gain of the filter (about 19
        // at DC) does not matter, because 2 kHz correlations are compared only with each other.
        if ((i + 1) % 4 == 0)
            v->history2k[out++] = d + (((s[0] + s[1]) * -335007449LL) >> 30) + s[2];
        s[2] = s[1];
        s[1] = s[0];
        s[0] = d;
    }
}

void PitchStage(QelAudioVad* v)
{
    const int64_t* t = v->history2k;
    const int64_t* h = v->history8k;

    // Coarse search at 2 kHz.
    int32_t best;
    int64_t cBest;
    // Lags 5..30 at 2 kHz stand for 20..120 at 8 kHz, pitches from 400 Hz down to about 67 Hz. The
    // 32 products span 16 ms, as do the 128 of the fine search.
    BestLag(t, 30, 32, 5, 30, &best, &cBest);
    int32_t lag = 4 * best;

    // The range around the tracked lag.
    const int32_t d = v->trackedLag;
    int32_t lo = 20, hi = 120;
    if (d > 0)
    {
        // A tenth of the tracked lag, rounded and held to 4..6: lag 50 gives 45..55, lag 100 gives
        // 94..106 and lag 30 gives 26..34.
        int32_t delta = (d + 5) / 10;
        delta = delta < 4 ? 4 : (delta > 6 ? 6 : delta);
        lo = d - delta > 20 ? d - delta : 20;
        hi = d + delta < 120 ? d + delta : 120;
        if (lag < lo || lag > hi)
        {
            // Widened outward to whole 2 kHz lags: 45..55 becomes 11..14, that is 44..56 at 8 kHz.
            const int32_t from = lo / 4 > 5 ? lo / 4 : 5;
            const int32_t to = hi / 4 + 1 < 30 ? hi / 4 + 1 : 30;
            int32_t k;
            int64_t value;
            BestLag(t, 30, 32, from, to, &k, &value);
            // 54067 / 65536 is 0.825: a lag near the tracked one is preferred even when its
            // correlation is up to 17.5 percent weaker, which holds the track against jumps to
            // multiples of the period.
            if (value > ((cBest * 54067) >> 16))
                lag = 4 * k;
        }
    }

    // Fine search at 8 kHz.
    int32_t e;
    int64_t f;
    // Refines the coarse lag, which is a multiple of 4, by up to 4 samples each way within
    // 20..120.
    BestLag(h, 120, 128, lag - 4 > 20 ? lag - 4 : 20, lag + 4 < 120 ? lag + 4 : 120, &e, &f);
    if (d > 0 && (e < lo || e > hi))
    {
        int32_t g;
        int64_t gv;
        BestLag(h, 120, 128, lo, hi, &g, &gv);
        // The tracked range wins above 82.5 percent of the best value, or above 78 percent when
        // its lag also agrees with the recent history.
        if (gv > ((f * 54067) >> 16) ||
            (ConsistentWithHistory(v, g, 3) && gv > ((f * 51118) >> 16)))
        {
            e = g;
            f = gv;
        }
    }

    // Normalised correlation at the lag, Q30.
    int64_t en1 = 0, en2 = 0;
    for (int m = 0; m < 128; ++m)
    {
        en1 += h[120 + m] * h[120 + m];
        en2 += h[120 + m - e] * h[120 + m - e];
    }
    // Each energy can reach 2^37, so even after the shifts the product can reach 2^64 and needs
    // the wider type.
    const unsigned __int128 p =
        static_cast<unsigned __int128>(en2 >> 5) * static_cast<uint64_t>(en1 >> 5);
    const uint64_t root = QelAudioSqrt128(p);
    v->pitchLag = e;
    // The two shifts by 5 make root the geometric mean of the energies divided by 32; together
    // with the shift by 25 this yields Q30. The numerator reaches at most 2^62. The magnitude
    // counts, not the sign, and a root of zero gives 0 instead of a division by zero.
    v->beta = root == 0 ? 0 : (static_cast<uint64_t>(f < 0 ? -f : f) << 25) / root;

    // Lag tracking.
    if (v->beta >= 429496731)
        v->trackedLag = e;
    else
        v->trackedLag = (ConsistentWithHistory(v, e, 4) && v->beta >= 322122548) ? e : 0;
    memmove(v->lagHistory, v->lagHistory + 1, sizeof(int32_t) * 3);
    v->lagHistory[3] = e;

    // Periodicity from the consistency of the last sub-frames.
    v->periodic = (v->lagConsistency[0] + v->lagConsistency[1] > 3) ? 1 : 0;
    memmove(v->lagWindow, v->lagWindow + 1, sizeof(int32_t) * 2);
    v->lagWindow[2] = v->pitchLag;
    memmove(v->trackedWindow, v->trackedWindow + 1, sizeof(int32_t) * 2);
    v->trackedWindow[2] = v->trackedLag;
    int32_t consistency = 0;
    // A pair counts when at least one of its sub-frames had a tracked lag and the two lags differ
    // by at most 2.
    if ((v->trackedWindow[0] != 0 || v->trackedWindow[1] != 0) &&
        abs(v->lagWindow[0] - v->lagWindow[1]) < 3)
        ++consistency;
    if ((v->trackedWindow[1] != 0 || v->trackedWindow[2] != 0) &&
        abs(v->lagWindow[1] - v->lagWindow[2]) < 3)
        ++consistency;
    v->lagConsistency[0] = v->lagConsistency[1];
    v->lagConsistency[1] = consistency;
    if (v->subFrameCount < 6)
        v->periodic = 0;
}

// One sub-frame of e interleaved samples in the ring's work buffer. False
// when resampling fails.
bool HandleSubFrame(QelAudioVad* v, const int16_t* samples, uint32_t e, uint32_t index,
                    uint64_t* energy)
{
    // Looks at the samples of all channels and stops at the first one beyond 29 in magnitude.
    bool silent = true;
    for (uint32_t i = 0; i < e && silent; ++i)
        silent = samples[i] >= -kNearSilence && samples[i] <= kNearSilence;
    // A near-silent sub-frame leaves filters, histories and counters as they were. Its flags and
    // energy stay at the zeros the caller set, and it still counts in the average level.
    if (silent)
        return true;

    const int16_t* in8k = samples;
    if (v->samplingRate != kWorkingRate)
    {
        uint32_t bytes = 0;
        if (!QelAudioResamplerResample(v->resampler, samples, v->samplingRate, v->work->resampled,
                                       kWorkingRate, &bytes, e / v->numberOfChannels, 2,
                                       v->numberOfChannels))
            return false;
        const uint32_t frameSize8kHz = bytes / (2 * v->numberOfChannels);
        const uint32_t regulatedFrameSize = e / v->numberOfChannels;
        // The filters below read a full sub-frame, so the resampler must deliver exactly 10 ms
        // each time: 320 frames at 32000 Hz become 80.
        QEL_ASSERT(frameSize8kHz == (regulatedFrameSize * kWorkingRate / v->samplingRate));
        in8k = v->work->resampled;
    }
    HighPass(v, in8k, v->numberOfChannels);
    UpdateHistories(v);
    PitchStage(v);
    // The toggle starts at 0, so the first sub-frame that is not silent is not analysed and the
    // second is. In between, the decisions and energies of the last analysis stand.
    if (v->analysisToggle == 1)
        QelAudioVadAnalyse(v);

    int32_t n;
    // A rate decision of zero or less ends speech at once. With a positive one, the energy
    // decision or a sufficient run starts speech; failing those, the previous decision is kept, so
    // the result does not flicker.
    if (v->rateDecision <= 0)
        n = 0;
    else if (v->energyDecision > 0)
        n = 1;
    else if (v->rawSpeechRun >= 3 || (v->rawSpeechRun >= 1 && v->energyRun >= 1))
        n = 1;
    else
        n = v->decision;
    v->decision = n;
    v->analysisToggle ^= 1;
    if (v->subFrameCount < kMaxSubFrameCount)
        ++v->subFrameCount;

    // index must be below QEL_AUDIO_VAD_MAX_SUB_FRAMES, which QelAudioVadDetectSpeech checks
    // before the loop. Activity is wider than speech: a positive rate decision alone sets it.
    v->speechFlags[index] = n > 0;
    v->periodicFlags[index] = v->periodic != 0 && n > 0;
    v->activityFlags[index] = v->rateDecision > 0 || v->energyDecision > 0 || n > 0;
    *energy = v->smoothedEnergy[0] + v->smoothedEnergy[1];
    return true;
}

} // namespace

QelAudioVad* QelAudioVadConstruct(QelAudioVad* vad, uint32_t samplingRate,
                                  uint32_t numberOfChannels, uint32_t frameSize,
                                  QelAllocator* allocator)
{
    // Clearing first lets a construction that fails midway be undone by QelAudioVadDestruct, which
    // tests the resampler and ring for NULL.
    memset(vad, 0, sizeof(*vad));
    // Ten milliseconds must be a whole number of 8 kHz samples: not so at
    // 11025 and 22050 Hz, where the analysis would lose its frame length.
    if (samplingRate == 0 || samplingRate % 100 != 0)
    {
        QEL_LOG_ERROR(g_qelAudioLog,
                      "voice activity detection does not support %u Hz (10 ms is not a whole "
                      "number of 8 kHz samples)",
                      samplingRate);
        return NULL;
    }
    // Counts samples over all channels, in 64 bits so that a large rate or channel count cannot
    // wrap past the limit check. Stereo at 48000 Hz requires a frameSize of 960.
    const uint64_t subFrame = static_cast<uint64_t>(samplingRate) * numberOfChannels / 100;
    if (numberOfChannels == 0 || subFrame > QEL_AUDIO_CIRCULAR_BUFFER_WORK_SIZE ||
        frameSize != subFrame)
    {
        QEL_LOG_ERROR(g_qelAudioLog,
                      "voice activity detection does not support %u channels with %u samples "
                      "per 10 ms at %u Hz",
                      numberOfChannels, frameSize, samplingRate);
        return NULL;
    }
    vad->frameSize = frameSize;
    vad->numberOfChannels = numberOfChannels;
    vad->samplingRate = samplingRate;
    vad->allocator = allocator;
    vad->frameSize8kHz = frameSize * kWorkingRate / (samplingRate * numberOfChannels);
    InitialState(vad);

    vad->resampler = QelAudioAllocate<QelAudioResampler>(allocator);
    if (vad->resampler != NULL &&
        QelAudioResamplerConstructWithDelay(vad->resampler, samplingRate, kWorkingRate, 2,
                                            numberOfChannels, allocator) == NULL)
        QelAudioFree(allocator, vad->resampler);
    vad->ring = QelAudioAllocate<QelAudioCircularBuffer>(allocator);
    if (vad->ring != NULL && QelAudioCircularBufferConstruct(vad->ring, allocator) == NULL)
        QelAudioFree(allocator, vad->ring);
    vad->work = QelAudioAllocate<QelAudioVadWork>(allocator);
    if (vad->resampler == NULL || vad->ring == NULL || vad->work == NULL)
    {
        QelAudioVadDestruct(vad);
        return NULL;
    }
    memset(vad->work, 0, sizeof(QelAudioVadWork));
    // The ring's delay is 10 ms of interleaved samples, the same number as frameSize.
    QelAudioCircularBufferSetDelay(vad->ring, samplingRate * numberOfChannels * 10 / 1000);
    return vad;
}

QelAudioVad* QelAudioVadConstructDefault(QelAudioVad* vad, QelAllocator* allocator)
{
    return QelAudioVadConstruct(vad, 32000, 1, 320, allocator);
}

// Releases what construction allocated, but not vad itself, whose memory the caller supplied. The
// resampler and the ring are destructed before their own memory is freed.
void QelAudioVadDestruct(QelAudioVad* vad)
{
    if (vad->resampler != NULL)
    {
        QelAudioResamplerDestruct(vad->resampler);
        QelAudioFree(vad->allocator, vad->resampler);
    }
    if (vad->ring != NULL)
    {
        QelAudioCircularBufferDestruct(vad->ring);
        QelAudioFree(vad->allocator, vad->ring);
    }
    QelAudioFree(vad->allocator, vad->work);
}

uint32_t QelAudioVadDetectSpeech(QelAudioVad* vad, int16_t* samples, uint32_t numberOfSamples,
                                 int32_t* energyDb, uint8_t* anySpeech, uint8_t* anyPeriodic)
{
    *anySpeech = 0;
    *anyPeriodic = 0;
    // Silent sub-frames return without writing their flags, so values left from the previous call
    // must be cleared here.
    memset(vad->speechFlags, 0, sizeof(vad->speechFlags));
    memset(vad->periodicFlags, 0, sizeof(vad->periodicFlags));
    memset(vad->activityFlags, 0, sizeof(vad->activityFlags));

    QelAudioCircularBuffer* ring = vad->ring;
    const uint32_t e = vad->samplingRate * QelAudioCircularBufferGetRegulatedFrameDuration(ring) *
                       vad->numberOfChannels / 1000;
    // Samples left over from earlier calls count too. With e = 320, 500 new samples and no residue
    // give one sub-frame and leave 180; another 500 make 680, which gives two and leaves 40.
    const uint64_t pending =
        static_cast<uint64_t>(numberOfSamples) + QelAudioCircularBufferGetResidueDataSize(ring);
    const uint64_t held =
        static_cast<uint64_t>(numberOfSamples) + QelAudioCircularBufferGetReadableSize(ring);
    // The flag arrays hold eight sub-frames and the ring its capacity: a
    // longer call would write past them.
    if (pending / e > QEL_AUDIO_VAD_MAX_SUB_FRAMES || held >= ring->capacity)
    {
        // The refusal comes before the ring is touched, so the stream state and the caller's
        // samples stay as they were, and energyDb is not written.
        QEL_LOG_ERROR(g_qelAudioLog,
                      "voice activity detection refuses %u samples: at most %u sub-frames of %u "
                      "samples per call",
                      numberOfSamples, QEL_AUDIO_VAD_MAX_SUB_FRAMES, e);
        vad->numberOfSubFrames = 0;
        return 0;
    }
    const uint32_t count = static_cast<uint32_t>(pending / e);
    vad->numberOfSubFrames = count;
    QelAudioCircularBufferAddSamples(ring, samples, numberOfSamples);

    uint64_t energySum = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        QelAudioCircularBufferGetAudioProcSamples(ring, ring->workBuffer, e);
        uint64_t energy = 0;
        if (!HandleSubFrame(vad, ring->workBuffer, e, i, &energy))
            return count;
        energySum += energy;
        *anySpeech |= static_cast<uint8_t>(vad->speechFlags[i]);
        *anyPeriodic |= static_cast<uint8_t>(vad->periodicFlags[i]);
    }
    // A call too short to complete a sub-frame leaves energyDb unwritten.
    if (count >= 1)
    {
        uint64_t level = energySum / count;
        // The lower limit keeps the logarithm defined. Level 1 gives -96 dB, and the upper limit
        // 2^31 gives 93 - 96 = -3 dB.
        level = level < 1 ? 1 : (level > (uint64_t(1) << 31) ? uint64_t(1) << 31 : level);
        *energyDb = static_cast<int32_t>(10 * QelAudioVadLog10(level) / (int64_t(1) << 32)) - 96;
    }
    // Overwrites the input with the same number of samples read from the ring, so the caller goes
    // on with the ring's output and not with what it passed in.
    QelAudioCircularBufferGetSamples(ring, samples, numberOfSamples);
    return count;
}

uint32_t QelAudioVadComputeVadAndEnergy(QelAudioVad* vad, int16_t* samples,
                                        uint32_t numberOfSamples, int32_t* energyDb,
                                        uint8_t* anySpeech, uint8_t* anyPeriodic)
{
    return QelAudioVadDetectSpeech(vad, samples, numberOfSamples, energyDb, anySpeech, anyPeriodic);
}

uint32_t QelAudioVadComputeEnergyOnly(QelAudioVad* vad, int16_t* samples, uint32_t numberOfSamples,
                                      int32_t* energyDb)
{
    // The flags are dropped but the full detection still runs, so the call advances the detector's
    // state just as a speech query does.
    uint8_t speech = 0, periodic = 0;
    return QelAudioVadDetectSpeech(vad, samples, numberOfSamples, energyDb, &speech, &periodic);
}
