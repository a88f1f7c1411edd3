/*
 * Turns packed FFT spectra into bin powers, averages them over bands and time, and fills or
 * replaces weak bins with generated noise. A band table, built once, links bins and bands both
 * ways: means go from bins to bands, interpolation spreads band values back onto bins. The noise
 * generator's state table must be initialised before the first frame and moves on with each one;
 * its spectrum and power then feed the fill or the replacement. Tables, rings and scratch belong
 * to the caller, so nothing is kept here between calls.
 */
#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "QelAudioSpectral.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

constexpr uint32_t kNoiseSeed = 3147;
constexpr uint32_t kRing = 5;

inline float Max(float a, float b)
{
    return a > b ? a : b;
}

inline float Min(float a, float b)
{
    return a < b ? a : b;
}

} // namespace

// An unsupported rate leaves both outputs untouched. The band counts fit the table's layout: 32
// bands end at bin 128 = 256 / 2, 48 at bin 256 and 64 at bin 512.
bool QelAudioSpectralRateClass(uint32_t rate, uint32_t* fftSize, uint32_t* bands)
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

void QelAudioBandTableInit(QelAudioBandTable* t, uint32_t count)
{
    t->count = count;
    for (uint32_t b = 0; b < count; ++b)
    {
        if (b == 0)
        {
            t->start[b] = 2;
            t->end[b] = 4;
        }
        else if (b < 32)
        {
            t->start[b] = 4 * b;
            t->end[b] = 4 * b + 4;
        }
        else if (b < 48)
        {
            t->start[b] = 128 + 8 * (b - 32);
            t->end[b] = t->start[b] + 8;
        }
        else
        {
            t->start[b] = 256 + 16 * (b - 48);
            t->end[b] = t->start[b] + 16;
        }
        t->width[b] = t->end[b] - t->start[b];
        t->norm[b] = 1.0f / static_cast<float>(t->width[b]);
        t->center[b] = (t->start[b] + t->end[b]) / 2;
    }
    // The last band has no next centre, so its centerNorm stays unwritten and interpolation must
    // not read it. Centres 3 and 6 of the first two bands give 1/3.
    for (uint32_t b = 0; b + 1 < count; ++b)
        t->centerNorm[b] = 1.0f / static_cast<float>(t->center[b + 1] - t->center[b]);
}

void QelAudioBandTableInterpolate(const QelAudioBandTable* t, const float* bandValues,
                                  float* binValues)
{
    const uint32_t last = t->count - 1;
    for (uint32_t k = 2; k < t->center[0]; ++k)
        binValues[k] = bandValues[0];
    for (uint32_t b = 0; b < last; ++b)
        for (uint32_t k = t->center[b]; k < t->center[b + 1]; ++k)
        {
            // Between centres 3 and 6, bin 4 gets f = 1/3: two thirds of band 0 and one third of
            // band 1.
            const float f = static_cast<float>(k - t->center[b]) * t->centerNorm[b];
            binValues[k] = (1.0f - f) * bandValues[b] + f * bandValues[b + 1];
        }
    for (uint32_t k = t->center[last]; k < t->end[last]; ++k)
        binValues[k] = bandValues[last];
}

void QelAudioBandMeans(const QelAudioBandTable* t, const float* bins, float* bands)
{
    for (uint32_t b = 0; b < t->count; ++b)
    {
        float sum = 0.0f;
        for (uint32_t k = t->start[b]; k < t->end[b]; ++k)
            sum += bins[k];
        bands[b] = sum * t->norm[b];
    }
}

void QelAudioPowerSpectrum(const float* x, uint32_t n, float* p)
{
    const uint32_t h = n / 2;
    // Packed layout: bin 0 and bin N/2 are real and sit at the two ends, with the re, im pairs of
    // the other bins between them. For n = 8, bins 1..3 use x[1]..x[6] and x[7] is bin 4.
    p[0] = x[0] * x[0];
    for (uint32_t k = 1; k < h; ++k)
        p[k] = x[2 * k - 1] * x[2 * k - 1] + x[2 * k] * x[2 * k];
    p[h] = x[n - 1] * x[n - 1];
}

const float* QelAudioSmoothPowerRing(float* ring, float* average, uint32_t counter,
                                     const float* power, uint32_t h, float* m)
{
    const uint32_t bins = h + 1;
    const uint32_t slot = counter % kRing;
    // The ring is filled even while averages are still copies, so all five slots hold real spectra
    // once averaging starts. Slot order does not matter to the sum.
    memcpy(ring + slot * bins, power, sizeof(float) * bins);
    float* smooth = average + slot * bins;
    if (counter < 6)
    {
        memcpy(smooth, power, sizeof(float) * bins);
        return smooth;
    }
    for (uint32_t k = 0; k < bins; ++k)
    {
        float sum = 0.0f;
        for (uint32_t r = 0; r < kRing; ++r)
            sum += ring[r * bins + k];
        m[k] = sum / kRing;
    }
    smooth[0] = m[0];
    smooth[1] = (m[0] + m[1] + m[2]) / 3.0f;
    for (uint32_t k = 2; k + 2 <= h; ++k)
        smooth[k] = (m[k - 2] + m[k - 1] + m[k] + m[k + 1] + m[k + 2]) / 5.0f;
    smooth[h - 1] = (m[h - 2] + m[h - 1] + m[h]) / 3.0f;
    smooth[h] = m[h];
    return smooth;
}

uint32_t QelAudioComfortNoiseStep(uint32_t x)
{
    // From the seed 3147, bits 0 and 10 are set and cancel, so the next state is 1573. State 0
    // would map to itself, hence a seed other than zero.
    const uint32_t bit = ((x >> 31) ^ (x >> 30) ^ (x >> 10) ^ x) & 1u;
    return (x >> 1) | (bit << 31);
}

void QelAudioComfortNoiseInit(uint32_t* table, uint32_t windowLength)
{
    table[0] = kNoiseSeed;
    for (uint32_t i = 1; i < windowLength; ++i)
        table[i] = QelAudioComfortNoiseStep(table[i - 1]);
}

void QelAudioComfortNoise(uint32_t* table, uint32_t l, const float* window,
                          const QelAudioRFFT* rfft, float* frame, float* spectrum, float* power)
{
    const uint32_t w = 2 * l, n = rfft->length;
    // Successive windows share L states: the second half becomes the first, and table[l - 1] then
    // carries the sequence on without a gap. Requires 2L <= N, or the padding length below would
    // wrap.
    memmove(table, table + l, sizeof(uint32_t) * l);
    for (uint32_t i = l; i < w; ++i)
        table[i] = QelAudioComfortNoiseStep(table[i - 1]);
    for (uint32_t i = 0; i < w; ++i)
    {
        // The low 16 bits, centred, give noise from -32768 to 32767 before windowing.
        const float s = static_cast<float>(table[i] & 0xFFFFu);
        QEL_ASSERT(s >= 0.0f && s <= 65536.0f);
        frame[i] = (s - 32768.0f) * window[i];
    }
    memset(frame + w, 0, sizeof(float) * (n - w));
    QelAudioRFFTForwardTransform(rfft, frame, n, spectrum);
    QelAudioPowerSpectrum(spectrum, n, power);
}

void QelAudioComfortAdd(float* x, const float* noise, uint32_t n)
{
    // Two bins (four floats) at a time: f = sqrt(1 - |X|^2 / (|C|^2 +
    // 1e-9)) where the bin is weaker than the noise, else 0.
    const uint32_t h = n / 2;
    uint32_t k = 1;
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps(), tiny = _mm_set1_ps(1e-9f);
    // Stops before bin N/2, whose value has no imaginary partner. For n = 256 the pairs cover bins
    // 1..126 and the scalar loop takes bin 127.
    for (; k + 2 <= h; k += 2)
    {
        float* p = x + 2 * k - 1;
        const __m128 xv = _mm_loadu_ps(p);
        const __m128 cv = _mm_loadu_ps(noise + 2 * k - 1);
        const __m128 xs = _mm_mul_ps(xv, xv), cs = _mm_mul_ps(cv, cv);
        // Each bin's power in both of its lanes.
        const __m128 xp = _mm_add_ps(xs, _mm_shuffle_ps(xs, xs, _MM_SHUFFLE(2, 3, 0, 1)));
        const __m128 cp = _mm_add_ps(cs, _mm_shuffle_ps(cs, cs, _MM_SHUFFLE(2, 3, 0, 1)));
        __m128 f =
            _mm_sqrt_ps(_mm_max_ps(zero, _mm_sub_ps(one, _mm_div_ps(xp, _mm_add_ps(cp, tiny)))));
        // The mask leaves bins at or above the noise unchanged. If signal and noise are
        // uncorrelated, the powers add up to the noise level: 1 against 4 gives f^2 = 0.75, and 1
        // + 0.75 * 4 = 4.
        f = _mm_and_ps(_mm_cmplt_ps(xp, cp), _mm_min_ps(f, one));
        _mm_storeu_ps(p, _mm_add_ps(xv, _mm_mul_ps(f, cv)));
    }
    for (; k < h; ++k)
    {
        float& re = x[2 * k - 1];
        float& im = x[2 * k];
        const float cr = noise[2 * k - 1], ci = noise[2 * k];
        const float xp = re * re + im * im, cp = cr * cr + ci * ci;
        if (xp >= cp)
            continue;
        float f = std::sqrt(1.0f - xp / (cp + 1e-9f));
        f = f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
        re += f * cr;
        im += f * ci;
    }
}

void QelAudioComfortReplace(float* x, const float* noise, uint32_t n)
{
    // The n - 2 floats from index 1 are the re, im pairs; x[0] and x[n - 1] keep the signal's own
    // bins 0 and N/2.
    memcpy(x + 1, noise + 1, sizeof(float) * (n - 2));
}

// A level of -20 dB gives a floor gain of 0.1, a scale of 10^-0.18 = 0.66 and an exponent of 0.8,
// so gains grow with the power-to-floor ratio.
void QelAudioResidualParameters(float level, float* floorGain, float* scale, float* exponent)
{
    *floorGain = std::pow(10.0f, level / 20.0f);
    *scale = std::pow(10.0f, 6.0f * level / ((39.3333f - 6.0f) * 20.0f));
    *exponent = -0.04f * level;
}

float QelAudioResidualBandGains(const QelAudioBandTable* t, const float* power, const float* floor,
                                float floorGain, float scale, float exponent, float* gains)
{
    float total = 0.0f;
    for (uint32_t b = 0; b < t->count; ++b)
        total += floor[b] * static_cast<float>(t->width[b]);
    // Weighting each floor by its band width makes total the noise power over the bands' bins. The
    // square root term keeps a quiet floor from being pushed below a total power of about 1.
    const float lowest = Max(floorGain, std::sqrt(1.0f / total));
    for (uint32_t b = 0; b < t->count; ++b)
    {
        // With scale 0.66, exponent 0.8 and lowest 0.1, a ratio of 10 gives a rise of about 4.2
        // and a gain of 0.42. The floor must be above zero, which QelAudioTrackFloor ensures with
        // its 1e-6 limit.
        const float rise = scale * std::pow(power[b] / floor[b], exponent);
        gains[b] = Min(1.0f, Max(1.0f, rise) * lowest);
    }
    return total;
}
