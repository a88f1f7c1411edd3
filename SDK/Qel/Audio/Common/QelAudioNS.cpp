/*
 * Turns 16-bit frames into noise-reduced ones, one 10 ms sub-frame at a time. SubFrame transforms
 * the previous and current sub-frame together, has ComfortNoise prepare a fill from the noise
 * estimate so far, lets Suppress scale the spectrum, and overlap-adds the inverse transform.
 * Suppress sets its gains first and updates the noise estimate afterwards, so a sub-frame is
 * judged by what came before it, except the first, which seeds the estimate. The object is built
 * by Construct, which carves the working arrays from one block, and Initial gives the adaptive
 * state its start values.
 */
#include "QelAudioNS.h"

#include <cmath>
#include <cstring>

#include "QelAudioCommonTesting.h"
#include "QelAudioLogInternal.h"
#include "QelAudioMemoryInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// The noise level is subtracted from these, so a smaller target suppresses more: at a noise level
// of 30 dB they lead to -8, -14 and -20 dB.
constexpr float kSuppressTargetIndB[3] = {22.0f, 16.0f, 10.0f};
constexpr float kTiny = 1e-6f;
// Counts only sub-frames that reach Suppress, so digital silence does not use up the startup
// phase.
constexpr uint32_t kStartupSubFrames = 25;

// Must follow each write to ns->suppression; otherwise the floor, scale and gamma still belong to
// the old value.
void DerivedGains(QelAudioNS* ns)
{
    QelAudioResidualParameters(ns->suppression, &ns->floorGain, &ns->gainScale, &ns->gamma);
}

void ComfortNoise(QelAudioNS* ns)
{
    QelAudioComfortNoise(ns->noiseStates, ns->subFrameLength, ns->window, &ns->rfft, ns->frame,
                         ns->comfort, ns->comfortPower);
    // Shape it like the estimated noise.
    const QelAudioBandTable* t = &ns->bands;
    float bandGain[QEL_AUDIO_NS_MAX_BANDS];
    QelAudioBandMeans(t, ns->comfortPower, bandGain);
    // Both values are powers, so the square root gives an amplitude gain. With band noise 400, a
    // generated mean of 100 and a floor gain of 0.25 the result is 2 * 0.25 = 0.5. kTiny keeps an
    // empty band from dividing by zero.
    for (uint32_t b = 0; b < t->count; ++b)
        bandGain[b] = std::sqrt(ns->bandNoise[b] / (bandGain[b] + kTiny)) * ns->floorGain;
    QelAudioBandTableInterpolate(t, bandGain, ns->comfortGains);
    // Interpolation starts at bin 2, so bins 0 and 1 would otherwise keep their start value of 1.
    ns->comfortGains[0] = ns->comfortGains[1] = 0.0f;
    const uint32_t h = ns->halfSize;
    // Packed spectrum: bin k has its two parts at 2k - 1 and 2k, while the first and last elements
    // hold the purely real end bins, which are cleared below.
    for (uint32_t k = 1; k < h; ++k)
    {
        ns->comfort[2 * k - 1] *= ns->comfortGains[k];
        ns->comfort[2 * k] *= ns->comfortGains[k];
    }
    ns->comfort[0] = 0.0f;
    ns->comfort[ns->fftSize - 1] = 0.0f;
}

// The speech flag only steers the noise tracking at the end; the gains themselves depend on band
// power against band noise.
void Suppress(QelAudioNS* ns, const float* smoothed, bool speech)
{
    const QelAudioBandTable* t = &ns->bands;
    const uint32_t h = ns->halfSize, n = ns->fftSize;
    float* x = ns->spectrum;
    const float* p = ns->power;

    // Band power; the first active sub-frame seeds the band noise.
    float mean[QEL_AUDIO_NS_MAX_BANDS];
    QelAudioBandMeans(t, p, mean);
    for (uint32_t b = 0; b < t->count; ++b)
    {
        // Recursive smoothing: an old value of 100 and a new mean of 300 give 45 + 165 = 210. The
        // lower bound keeps the band power above zero.
        const float v = 0.45f * ns->bandPower[b] + 0.55f * mean[b];
        ns->bandPower[b] = v < kTiny ? kTiny : v;
    }
    if (ns->firstUpdate)
    {
        // Without this seed the noise would start at kTiny and the first sub-frame would look like
        // pure signal. The minimum of 16 also covers very quiet starts.
        for (uint32_t b = 0; b < t->count; ++b)
            ns->bandNoise[b] = ns->bandPower[b] > 16.0f ? ns->bandPower[b] : 16.0f;
        ns->firstUpdate = 0;
    }

    // Band gains with the suppression level of the previous sub-frame; the
    // level then follows the noise level.
    const float total = QelAudioResidualBandGains(t, ns->bandPower, ns->bandNoise, ns->floorGain,
                                                  ns->gainScale, ns->gamma, ns->bandGains);
    // The added 40 keeps the logarithm finite: a total of 0 gives about 16 dB.
    const float level = 10.0f * std::log10(total + 40.0f);
    const float target = kSuppressTargetIndB[ns->level];
    // With the target of 16 dB, a level of 20 gives -7, 30 gives -14 and 45 gives -27; outside 25
    // to 40 dB the goal no longer follows the level.
    const float goal =
        level >= 40.0f ? target - 43.0f : (level >= 25.0f ? target - level : target - 23.0f);
    // Moves a tenth of the way per sub-frame: from -12 towards -27 the first step gives -13.5 dB.
    ns->suppression = 0.9f * ns->suppression + 0.1f * goal;
    DerivedGains(ns);

    QelAudioBandTableInterpolate(t, ns->bandGains, ns->binGains);
    ns->binGains[0] = ns->binGains[1] = 0.0f;

    // Apply, then fill weak bins up to the comfort level.
    if (!ns->unitGains)
    {
        // Compares the whole current spectrum with the noise tracked up to the previous sub-frame.
        // When the noise is at least as strong, nothing is worth scaling and the comfort noise
        // takes over.
        float signal = 0.0f, noise = 0.0f;
        for (uint32_t k = 1; k < h; ++k)
        {
            signal += p[k];
            noise += ns->noiseSpectrum[k];
        }
        x[0] = 0.0f;
        x[n - 1] = 0.0f;
        if (noise / (signal + kTiny) >= 1.0f)
        {
            QelAudioComfortReplace(x, ns->comfort, n);
        }
        else
        {
            for (uint32_t k = 1; k < h; ++k)
            {
                x[2 * k - 1] *= ns->binGains[k];
                x[2 * k] *= ns->binGains[k];
            }
            QelAudioComfortAdd(x, ns->comfort, n);
        }
    }

    // Noise tracking: per bin of the bands on the smoothed spectrum, then
    // per band on its mean.
    const bool settled = ns->activeSubFrames >= kStartupSubFrames;
    for (uint32_t b = 0; b < t->count; ++b)
        for (uint32_t k = t->start[b]; k < t->end[b]; ++k)
            ns->noiseSpectrum[k] =
                QelAudioTrackFloor(ns->noiseSpectrum[k], smoothed[k], speech, settled);
    // Reuses mean, whose raw band means are no longer needed, for the smoothed spectrum.
    QelAudioBandMeans(t, smoothed, mean);
    for (uint32_t b = 0; b < t->count; ++b)
        ns->bandNoise[b] = QelAudioTrackFloor(ns->bandNoise[b], mean[b], speech, settled);
    ++ns->activeSubFrames;
}

void SubFrame(QelAudioNS* ns, const float* in, int32_t flag, int16_t* out)
{
    const uint32_t l = ns->subFrameLength, w = ns->windowLength, n = ns->fftSize;

    memmove(ns->voiceHistory, ns->voiceHistory + 1,
            sizeof(int32_t) * (QEL_AUDIO_NS_VOICE_HISTORY - 1));
    ns->voiceHistory[QEL_AUDIO_NS_VOICE_HISTORY - 1] = flag;
    // One flagged sub-frame counts as speech for itself and the next four, which bridges short
    // gaps in the flags.
    bool speech = false;
    for (int32_t v : ns->voiceHistory)
        speech = speech || v != 0;

    memmove(ns->analysis, ns->analysis + l, sizeof(float) * l);
    memcpy(ns->analysis + l, in, sizeof(float) * l);
    // Measured over both halves of the window, so a sub-frame is silent only if the one before it
    // was zero too.
    float peak = 0.0f;
    for (uint32_t i = 0; i < w; ++i)
    {
        const float a = std::fabs(ns->analysis[i]);
        peak = a > peak ? a : peak;
    }

    for (uint32_t i = 0; i < w; ++i)
        ns->frame[i] = ns->analysis[i] * ns->window[i];
    memset(ns->frame + w, 0, sizeof(float) * (n - w));
    QelAudioRFFTForwardTransform(&ns->rfft, ns->frame, n, ns->spectrum);
    QelAudioPowerSpectrum(ns->spectrum, n, ns->power);
    // Runs for silent sub-frames as well, so the rings keep moving in step with the counter.
    const float* smoothed = QelAudioSmoothPowerRing(
        ns->powerRing, ns->smoothRing, ++ns->ringCounter, ns->power, ns->halfSize, ns->frame);
    // Has to come before Suppress, which mixes ns->comfort into the spectrum.
    ComfortNoise(ns);

    // Digital silence adapts nothing and gets no comfort noise.
    if (peak != 0.0f)
        Suppress(ns, smoothed, speech);

    QelAudioRFFTInverseTransform(&ns->rfft, ns->spectrum, n, ns->synthesis);
    // The window is applied before and after the transform. Its two halves are a sine and a
    // cosine, whose squares add up to 1, so unchanged spectra rebuild the signal.
    for (uint32_t i = 0; i < l; ++i)
    {
        float v = ns->synthesis[i] * ns->window[i] + ns->overlap[i];
        // Clamped before the cast, because converting an out-of-range float to int16_t is
        // undefined.
        v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
        out[i] = static_cast<int16_t>(v); // toward zero
        ns->overlap[i] = ns->synthesis[l + i] * ns->window[l + i];
    }
}

} // namespace

// Works on storage owned by the caller. Each failure undoes the earlier steps in reverse, so a
// NULL result needs no Destruct.
QelAudioNS* QelAudioNSConstruct(QelAudioNS* ns, uint32_t frameSize, uint32_t samplingRate,
                                QelAllocator* allocator)
{
    memset(ns, 0, sizeof(*ns));
    uint32_t fftSize, bands;
    if (!QelAudioSpectralRateClass(samplingRate, &fftSize, &bands))
        return NULL;
    // Integer division: 11025 Hz gives 110 samples, so frames there must be multiples of 110.
    const uint32_t l = samplingRate / 100;
    if (frameSize == 0 || frameSize % l != 0)
        return NULL;
    ns->allocator = allocator;
    ns->samplingRate = samplingRate;
    ns->subFrameLength = l;
    ns->windowLength = 2 * l;
    ns->fftSize = fftSize;
    ns->halfSize = fftSize / 2;
    ns->frameSize = frameSize;
    ns->subFramesPerCall = frameSize / l;
    ns->bands.count = bands;

    const uint32_t w = ns->windowLength, n = fftSize, bins = ns->halfSize + 1;
    // Must equal the sum of the Take calls below; an array added there needs its size added here.
    const size_t floats = w + w + l + 3 * bins + 2 * QEL_AUDIO_NS_RING * bins + 3 * n + 2 * bins +
                          n + frameSize + w; // the last w hold the generator states
    if (QelMutexConstruct(&ns->mutex) == NULL)
        return NULL;
    if (QelAudioRFFTConstruct(&ns->rfft, n, allocator) == NULL)
    {
        QelMutexDestruct(&ns->mutex);
        return NULL;
    }
    QelAudioRFFTScaleForward(&ns->rfft, true);
    ns->block = static_cast<float*>(QelAllocatorAllocate(allocator, sizeof(float) * floats));
    if (ns->block == NULL)
    {
        QelAudioRFFTDestruct(&ns->rfft);
        QelMutexDestruct(&ns->mutex);
        return NULL;
    }
    ns->blockFloats = floats;
    QelAudioFloatCarver carve(ns->block);
    ns->window = carve.Take(w);
    ns->analysis = carve.Take(w);
    ns->overlap = carve.Take(l);
    ns->noiseSpectrum = carve.Take(bins);
    ns->binGains = carve.Take(bins);
    ns->comfortGains = carve.Take(bins);
    ns->powerRing = carve.Take(QEL_AUDIO_NS_RING * bins);
    ns->smoothRing = carve.Take(QEL_AUDIO_NS_RING * bins);
    ns->frame = carve.Take(n);
    ns->spectrum = carve.Take(n);
    ns->comfort = carve.Take(n);
    ns->comfortPower = carve.Take(bins);
    ns->power = carve.Take(bins);
    ns->synthesis = carve.Take(n);
    ns->input = carve.Take(frameSize);
    static_assert(sizeof(uint32_t) == sizeof(float), "generator states share the float block");
    ns->noiseStates = reinterpret_cast<uint32_t*>(carve.Take(w));

    const double pi = 3.1415927f;
    for (uint32_t i = 0; i < w; ++i)
        ns->window[i] = static_cast<float>(std::sin((i + 0.5) * pi / w));
    QelAudioNSInitial(ns);
    return ns;
}

// Takes no lock, so no other thread may still use the object. The memory of ns itself stays with
// the caller.
void QelAudioNSDestruct(QelAudioNS* ns)
{
    if (ns->block != NULL)
        QelAllocatorDeallocate(ns->allocator, ns->block, sizeof(float) * ns->blockFloats);
    ns->block = NULL;
    QelAudioRFFTDestruct(&ns->rfft);
    QelMutexDestruct(&ns->mutex);
}

// Needs the mutex held once the object is shared. The on switch and the unit-gain hook survive,
// but a level chosen earlier has to be set again.
void QelAudioNSInitial(QelAudioNS* ns)
{
    const uint32_t l = ns->subFrameLength, w = ns->windowLength, bins = ns->halfSize + 1;
    ns->level = 1;
    memset(ns->voiceHistory, 0, sizeof(ns->voiceHistory));
    memset(ns->analysis, 0, sizeof(float) * w);
    memset(ns->overlap, 0, sizeof(float) * l);
    memset(ns->noiseSpectrum, 0, sizeof(float) * bins);
    memset(ns->powerRing, 0, sizeof(float) * QEL_AUDIO_NS_RING * bins);
    memset(ns->smoothRing, 0, sizeof(float) * QEL_AUDIO_NS_RING * bins);
    for (uint32_t k = 0; k < bins; ++k)
        ns->binGains[k] = ns->comfortGains[k] = 1.0f;
    for (uint32_t b = 0; b < QEL_AUDIO_NS_MAX_BANDS; ++b)
    {
        ns->bandPower[b] = ns->bandNoise[b] = kTiny;
        ns->bandGains[b] = 1.0f;
    }
    ns->ringCounter = 0;
    ns->activeSubFrames = 0;
    ns->firstUpdate = 1;
    ns->suppression = -12.0f;
    DerivedGains(ns);
    QelAudioComfortNoiseInit(ns->noiseStates, w);
    QelAudioBandTableInit(&ns->bands, ns->bands.count);
}

void QelAudioNSReset(QelAudioNS* ns)
{
    if (ns == NULL)
        return;
    QelMutexLocker lock(&ns->mutex);
    QelAudioNSInitial(ns);
}

void QelAudioNSSetNSOn(QelAudioNS* ns)
{
    if (ns == NULL)
        return;
    QelMutexLocker lock(&ns->mutex);
    ns->on = 1;
}

void QelAudioNSSetNSOff(QelAudioNS* ns)
{
    if (ns == NULL)
        return;
    QelMutexLocker lock(&ns->mutex);
    ns->on = 0;
}

bool QelAudioNSIsNSOn(QelAudioNS* ns)
{
    if (ns == NULL)
        return false;
    QelMutexLocker lock(&ns->mutex);
    return ns->on != 0;
}

void QelAudioNSSetNsLevel(QelAudioNS* ns, int32_t level)
{
    if (ns == NULL)
        return;
    QelMutexLocker lock(&ns->mutex);
    // The level comes from the application's settings and indexes a table
    // of three targets.
    if (level < 0 || level > 2)
    {
        QEL_LOG_WARNING(g_qelAudioLog, "noise suppression level %d ignored (0..2), keeping %d",
                        level, ns->level);
        return;
    }
    ns->level = level;
}

// NULL yields 0, which is also a valid level.
int32_t QelAudioNSGetNsLevel(QelAudioNS* ns)
{
    if (ns == NULL)
        return 0;
    QelMutexLocker lock(&ns->mutex);
    return ns->level;
}

// Holds the mutex for the whole frame, so a level change or reset takes effect between calls. At
// 16000 Hz a frame of 320 samples needs two speech flags.
void QelAudioNSRunNoiseSuppressor(QelAudioNS* ns, const int16_t* input, const int32_t* speechFlags,
                                  int16_t* output)
{
    QelMutexLocker lock(&ns->mutex);
    // The whole frame first: input and output may be one buffer.
    for (uint32_t i = 0; i < ns->frameSize; ++i)
        ns->input[i] = input[i];
    for (uint32_t j = 0; j < ns->subFramesPerCall; ++j)
        SubFrame(ns, ns->input + j * ns->subFrameLength, speechFlags[j],
                 output + j * ns->subFrameLength);
}

void QelAudioMagnitudeInterpolationNS(QelAudioNS* ns, const float* bandValues, float* binValues)
{
    QelAudioBandTableInterpolate(&ns->bands, bandValues, binValues);
}

// Gains and noise tracking are still computed with the hook on; only their effect on the spectrum
// is left out.
void QelAudioNSSetUnitGainsForTesting(QelAudioNS* ns, bool on)
{
    QelMutexLocker lock(&ns->mutex);
    ns->unitGains = on;
}
