#include "QelAudioNS.h"

#include <cmath>
#include <cstring>

#include "QelAudioCommonTesting.h"
#include "QelAudioLogInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

constexpr float kSuppressTargetIndB[3] = {22.0f, 16.0f, 10.0f};
constexpr float kTiny = 1e-6f;
constexpr uint32_t kNoiseSeed = 3147;
constexpr uint32_t kStartupSubFrames = 25;

inline float Max(float a, float b)
{
    return a > b ? a : b;
}

inline float Min(float a, float b)
{
    return a < b ? a : b;
}

bool RateClass(uint32_t rate, uint32_t* fftSize, uint32_t* bands)
{
    switch (rate)
    {
    case 8000:
    case 11025:
        *fftSize = 256;
        *bands = 32;
        return true;
    case 16000:
    case 22050:
    case 24000:
        *fftSize = 512;
        *bands = 48;
        return true;
    case 32000:
    case 44100:
    case 48000:
        *fftSize = 1024;
        *bands = 64;
        return true;
    default:
        return false;
    }
}

// Bins 2..128 in bands of 4 (the first of 2), 128..256 of 8, 256..512 of 16.
void BandRange(uint32_t b, uint32_t* first, uint32_t* end)
{
    if (b == 0)
    {
        *first = 2;
        *end = 4;
    }
    else if (b < 32)
    {
        *first = 4 * b;
        *end = 4 * b + 4;
    }
    else if (b < 48)
    {
        *first = 128 + 8 * (b - 32);
        *end = *first + 8;
    }
    else
    {
        *first = 256 + 16 * (b - 48);
        *end = *first + 16;
    }
}

// One step of the comfort-noise generator: shift right, the new top bit
// the parity of bits 31, 30, 10 and 0.
uint32_t NoiseStep(uint32_t x)
{
    const uint32_t bit = ((x >> 31) ^ (x >> 30) ^ (x >> 10) ^ x) & 1u;
    return (x >> 1) | (bit << 31);
}

void DerivedGains(QelAudioNS* ns)
{
    const float s = ns->suppression;
    ns->floorGain = std::pow(10.0f, s / 20.0f);
    ns->gainScale = std::pow(10.0f, 6.0f * s / ((39.3333f - 6.0f) * 20.0f));
    ns->gamma = -0.04f * s;
}

float Re(const float* packed, uint32_t k)
{
    return packed[2 * k - 1];
}

float Im(const float* packed, uint32_t k)
{
    return packed[2 * k];
}

// |X[k]|^2 for k = 0..H of a packed spectrum.
void PowerSpectrum(const float* x, uint32_t n, float* p)
{
    const uint32_t h = n / 2;
    p[0] = x[0] * x[0];
    for (uint32_t k = 1; k < h; ++k)
        p[k] = Re(x, k) * Re(x, k) + Im(x, k) * Im(x, k);
    p[h] = x[n - 1] * x[n - 1];
}

void SmoothSpectrum(QelAudioNS* ns)
{
    const uint32_t h = ns->halfSize, bins = h + 1;
    ++ns->ringCounter;
    const uint32_t slot = ns->ringCounter % QEL_AUDIO_NS_RING;
    memcpy(ns->powerRing + slot * bins, ns->power, sizeof(float) * bins);
    float* smooth = ns->smoothRing + slot * bins;
    if (ns->ringCounter < 6)
    {
        memcpy(smooth, ns->power, sizeof(float) * bins);
        return;
    }
    // The mean over time first (kept in the frame buffer), then across
    // frequency from those unsmoothed means.
    float* m = ns->frame;
    for (uint32_t k = 0; k < bins; ++k)
    {
        float sum = 0.0f;
        for (uint32_t r = 0; r < QEL_AUDIO_NS_RING; ++r)
            sum += ns->powerRing[r * bins + k];
        m[k] = sum / QEL_AUDIO_NS_RING;
    }
    smooth[0] = m[0];
    smooth[1] = (m[0] + m[1] + m[2]) / 3.0f;
    for (uint32_t k = 2; k + 2 <= h; ++k)
        smooth[k] = (m[k - 2] + m[k - 1] + m[k] + m[k + 1] + m[k + 2]) / 5.0f;
    smooth[h - 1] = (m[h - 2] + m[h - 1] + m[h]) / 3.0f;
    smooth[h] = m[h];
}

void ComfortNoise(QelAudioNS* ns)
{
    const uint32_t l = ns->subFrameLength, w = ns->windowLength, n = ns->fftSize;
    uint32_t* states = ns->noiseStates;
    memmove(states, states + l, sizeof(uint32_t) * (w - l));
    for (uint32_t i = w - l; i < w; ++i)
        states[i] = NoiseStep(states[i - 1]);
    for (uint32_t i = 0; i < w; ++i)
    {
        const float s = static_cast<float>(states[i] & 0xFFFFu);
        QEL_ASSERT(s >= 0.0f && s <= 65536.0f);
        ns->frame[i] = (s - 32768.0f) * ns->window[i];
    }
    memset(ns->frame + w, 0, sizeof(float) * (n - w));
    QelAudioRFFTForwardTransform(&ns->rfft, ns->frame, n, ns->comfort);
    PowerSpectrum(ns->comfort, n, ns->comfortPower);

    // Shape it like the estimated noise.
    float bandGain[QEL_AUDIO_NS_MAX_BANDS];
    for (uint32_t b = 0; b < ns->bandCount; ++b)
    {
        float sum = 0.0f;
        for (uint32_t k = ns->bandFirst[b]; k < ns->bandEnd[b]; ++k)
            sum += ns->comfortPower[k];
        bandGain[b] =
            std::sqrt(ns->bandNoise[b] / (sum * ns->bandNormFactor[b] + kTiny)) * ns->floorGain;
    }
    QelAudioMagnitudeInterpolationNS(ns, bandGain, ns->comfortGains);
    ns->comfortGains[0] = ns->comfortGains[1] = 0.0f;
    const uint32_t h = ns->halfSize;
    for (uint32_t k = 1; k < h; ++k)
    {
        ns->comfort[2 * k - 1] *= ns->comfortGains[k];
        ns->comfort[2 * k] *= ns->comfortGains[k];
    }
    ns->comfort[0] = 0.0f;
    ns->comfort[n - 1] = 0.0f;
}

// The noise tracking rule shared by bins and bands.
float TrackNoise(float n, float q, bool speech, bool startup)
{
    if (startup)
    {
        if (q < n)
            n = 0.5f * n + 0.5f * q;
        else if (!speech)
            n = 0.9f * n + 0.1f * q;
    }
    else
    {
        if (q < n)
            n = 0.95f * n + 0.05f * q;
        else if (!speech)
            n = Min(0.98f * n + 0.02f * q, 1.05f * n);
    }
    return n < kTiny ? kTiny : n;
}

void Suppress(QelAudioNS* ns, bool speech)
{
    const uint32_t h = ns->halfSize, n = ns->fftSize, bins = h + 1;
    float* x = ns->spectrum;
    const float* p = ns->power;

    // Band power; the first active sub-frame seeds the band noise.
    for (uint32_t b = 0; b < ns->bandCount; ++b)
    {
        float sum = 0.0f;
        for (uint32_t k = ns->bandFirst[b]; k < ns->bandEnd[b]; ++k)
            sum += p[k];
        const float v = 0.45f * ns->bandPower[b] + 0.55f * sum * ns->bandNormFactor[b];
        ns->bandPower[b] = v < kTiny ? kTiny : v;
    }
    if (ns->firstUpdate)
    {
        for (uint32_t b = 0; b < ns->bandCount; ++b)
            ns->bandNoise[b] = ns->bandPower[b] > 16.0f ? ns->bandPower[b] : 16.0f;
        ns->firstUpdate = 0;
    }

    // Band gains with the suppression level of the previous sub-frame.
    float total = 0.0f;
    for (uint32_t b = 0; b < ns->bandCount; ++b)
        total += ns->bandNoise[b] * static_cast<float>(ns->bandWidth[b]);
    const float floor = Max(ns->floorGain, std::sqrt(1.0f / total));
    for (uint32_t b = 0; b < ns->bandCount; ++b)
    {
        const float rise = ns->gainScale * std::pow(ns->bandPower[b] / ns->bandNoise[b], ns->gamma);
        ns->bandGains[b] = Min(1.0f, Max(1.0f, rise) * floor);
    }

    // The suppression level follows the noise level.
    const float level = 10.0f * std::log10(total + 40.0f);
    const float t = kSuppressTargetIndB[ns->level];
    const float target = level >= 40.0f ? t - 43.0f : (level >= 25.0f ? t - level : t - 23.0f);
    ns->suppression = 0.9f * ns->suppression + 0.1f * target;
    DerivedGains(ns);

    QelAudioMagnitudeInterpolationNS(ns, ns->bandGains, ns->binGains);
    ns->binGains[0] = ns->binGains[1] = 0.0f;

    // Apply, then fill weak bins up to the comfort level.
    if (!ns->unitGains)
    {
        float signal = 0.0f, noise = 0.0f;
        for (uint32_t k = 1; k < h; ++k)
        {
            signal += p[k];
            noise += ns->noiseSpectrum[k];
        }
        x[0] = 0.0f;
        x[n - 1] = 0.0f;
        const bool replace = noise / (signal + kTiny) >= 1.0f;
        for (uint32_t k = 1; k < h; ++k)
        {
            float& re = x[2 * k - 1];
            float& im = x[2 * k];
            const float cr = ns->comfort[2 * k - 1], ci = ns->comfort[2 * k];
            if (replace)
            {
                re = cr;
                im = ci;
                continue;
            }
            re *= ns->binGains[k];
            im *= ns->binGains[k];
            const float xp = re * re + im * im;
            const float cp = cr * cr + ci * ci;
            float f = xp < cp ? std::sqrt(1.0f - xp / (cp + 1e-9f)) : 0.0f;
            f = f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
            re += f * cr;
            im += f * ci;
        }
    }

    // Noise tracking: per bin of the bands on the smoothed spectrum, then
    // per band on its mean.
    const bool startup = ns->activeSubFrames < kStartupSubFrames;
    const float* q = ns->smoothRing + (ns->ringCounter % QEL_AUDIO_NS_RING) * bins;
    for (uint32_t b = 0; b < ns->bandCount; ++b)
    {
        float sum = 0.0f;
        for (uint32_t k = ns->bandFirst[b]; k < ns->bandEnd[b]; ++k)
        {
            ns->noiseSpectrum[k] = TrackNoise(ns->noiseSpectrum[k], q[k], speech, startup);
            sum += q[k];
        }
        ns->bandNoise[b] =
            TrackNoise(ns->bandNoise[b], sum * ns->bandNormFactor[b], speech, startup);
    }
    ++ns->activeSubFrames;
}

void SubFrame(QelAudioNS* ns, const float* in, int32_t flag, int16_t* out)
{
    const uint32_t l = ns->subFrameLength, w = ns->windowLength, n = ns->fftSize;

    memmove(ns->voiceHistory, ns->voiceHistory + 1,
            sizeof(int32_t) * (QEL_AUDIO_NS_VOICE_HISTORY - 1));
    ns->voiceHistory[QEL_AUDIO_NS_VOICE_HISTORY - 1] = flag;
    bool speech = false;
    for (int32_t v : ns->voiceHistory)
        speech = speech || v != 0;

    memmove(ns->analysis, ns->analysis + l, sizeof(float) * l);
    memcpy(ns->analysis + l, in, sizeof(float) * l);
    float peak = 0.0f;
    for (uint32_t i = 0; i < w; ++i)
        peak = Max(peak, std::fabs(ns->analysis[i]));

    for (uint32_t i = 0; i < w; ++i)
        ns->frame[i] = ns->analysis[i] * ns->window[i];
    memset(ns->frame + w, 0, sizeof(float) * (n - w));
    QelAudioRFFTForwardTransform(&ns->rfft, ns->frame, n, ns->spectrum);
    PowerSpectrum(ns->spectrum, n, ns->power);
    SmoothSpectrum(ns);
    ComfortNoise(ns);

    // Digital silence adapts nothing and gets no comfort noise.
    if (peak != 0.0f)
        Suppress(ns, speech);

    QelAudioRFFTInverseTransform(&ns->rfft, ns->spectrum, n, ns->synthesis);
    for (uint32_t i = 0; i < l; ++i)
    {
        float v = ns->synthesis[i] * ns->window[i] + ns->overlap[i];
        v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
        out[i] = static_cast<int16_t>(v); // toward zero
        ns->overlap[i] = ns->synthesis[l + i] * ns->window[l + i];
    }
}

} // namespace

QelAudioNS* QelAudioNSConstruct(QelAudioNS* ns, uint32_t frameSize, uint32_t samplingRate,
                                QelAllocator* allocator)
{
    memset(ns, 0, sizeof(*ns));
    uint32_t fftSize, bands;
    if (!RateClass(samplingRate, &fftSize, &bands))
        return NULL;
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
    ns->bandCount = bands;

    const uint32_t w = ns->windowLength, n = fftSize, bins = ns->halfSize + 1;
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
    float* f = ns->block;
    auto take = [&f](size_t count)
    {
        float* p = f;
        f += count;
        return p;
    };
    ns->window = take(w);
    ns->analysis = take(w);
    ns->overlap = take(l);
    ns->noiseSpectrum = take(bins);
    ns->binGains = take(bins);
    ns->comfortGains = take(bins);
    ns->powerRing = take(QEL_AUDIO_NS_RING * bins);
    ns->smoothRing = take(QEL_AUDIO_NS_RING * bins);
    ns->frame = take(n);
    ns->spectrum = take(n);
    ns->comfort = take(n);
    ns->comfortPower = take(bins);
    ns->power = take(bins);
    ns->synthesis = take(n);
    ns->input = take(frameSize);
    static_assert(sizeof(uint32_t) == sizeof(float), "generator states share the float block");
    ns->noiseStates = reinterpret_cast<uint32_t*>(take(w));

    const double pi = 3.1415927f;
    for (uint32_t i = 0; i < w; ++i)
        ns->window[i] = static_cast<float>(std::sin((i + 0.5) * pi / w));
    QelAudioNSInitial(ns);
    return ns;
}

void QelAudioNSDestruct(QelAudioNS* ns)
{
    if (ns->block != NULL)
        QelAllocatorDeallocate(ns->allocator, ns->block, sizeof(float) * ns->blockFloats);
    ns->block = NULL;
    QelAudioRFFTDestruct(&ns->rfft);
    QelMutexDestruct(&ns->mutex);
}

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
    ns->noiseStates[0] = kNoiseSeed;
    for (uint32_t i = 1; i < w; ++i)
        ns->noiseStates[i] = NoiseStep(ns->noiseStates[i - 1]);

    for (uint32_t b = 0; b < ns->bandCount; ++b)
    {
        BandRange(b, &ns->bandFirst[b], &ns->bandEnd[b]);
        ns->bandWidth[b] = ns->bandEnd[b] - ns->bandFirst[b];
        ns->bandNormFactor[b] = 1.0f / static_cast<float>(ns->bandWidth[b]);
        ns->bandCenters[b] = (ns->bandFirst[b] + ns->bandEnd[b]) / 2;
    }
    for (uint32_t b = 0; b + 1 < ns->bandCount; ++b)
        ns->bandCenterNormFactor[b] =
            1.0f / static_cast<float>(ns->bandCenters[b + 1] - ns->bandCenters[b]);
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

int32_t QelAudioNSGetNsLevel(QelAudioNS* ns)
{
    if (ns == NULL)
        return 0;
    QelMutexLocker lock(&ns->mutex);
    return ns->level;
}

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
    const uint32_t last = ns->bandCount - 1;
    for (uint32_t k = 2; k < ns->bandCenters[0]; ++k)
        binValues[k] = bandValues[0];
    for (uint32_t b = 0; b < last; ++b)
        for (uint32_t k = ns->bandCenters[b]; k < ns->bandCenters[b + 1]; ++k)
        {
            const float f =
                static_cast<float>(k - ns->bandCenters[b]) * ns->bandCenterNormFactor[b];
            binValues[k] = (1.0f - f) * bandValues[b] + f * bandValues[b + 1];
        }
    for (uint32_t k = ns->bandCenters[last]; k < ns->bandEnd[last]; ++k)
        binValues[k] = bandValues[last];
}

void QelAudioNSSetUnitGainsForTesting(QelAudioNS* ns, bool on)
{
    QelMutexLocker lock(&ns->mutex);
    ns->unitGains = on;
}
