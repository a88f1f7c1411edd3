#pragma once
// Test support of the audio modules.
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

// A malloc-backed allocator that needs no module initialisation.
inline QelAllocator* QelAudioTestMalloc()
{
    static QelAllocator allocator;
    static QelAllocator* made = QelMallocAllocatorConstruct(&allocator);
    return made;
}

// Signal to residual in dB of a converted or decoded tone, after fitting
// a cos + b sin + c at the tone's frequency by least squares: the alignment of
// delay and gain against an ideal tone.
template <typename T> double QelAudioToneSnr(const std::vector<T>& y, double frequency, double rate)
{
    double m[3][3] = {}, v[3] = {};
    const double w = 2 * M_PI * frequency / rate;
    for (size_t n = 0; n < y.size(); ++n)
    {
        const double basis[3] = {std::cos(w * n), std::sin(w * n), 1.0};
        for (int i = 0; i < 3; ++i)
        {
            v[i] += basis[i] * y[n];
            for (int j = 0; j < 3; ++j)
                m[i][j] += basis[i] * basis[j];
        }
    }
    for (int i = 0; i < 3; ++i)
        for (int k = i + 1; k < 3; ++k)
        {
            const double f = m[k][i] / m[i][i];
            for (int j = 0; j < 3; ++j)
                m[k][j] -= f * m[i][j];
            v[k] -= f * v[i];
        }
    double p[3];
    for (int i = 2; i >= 0; --i)
    {
        p[i] = v[i];
        for (int j = i + 1; j < 3; ++j)
            p[i] -= m[i][j] * p[j];
        p[i] /= m[i][i];
    }
    double signal = 0, residual = 0;
    for (size_t n = 0; n < y.size(); ++n)
    {
        const double fit = p[0] * std::cos(w * n) + p[1] * std::sin(w * n) + p[2];
        signal += fit * fit;
        residual += (y[n] - fit) * (y[n] - fit);
    }
    return 10 * std::log10(signal / residual);
}

// Keeps the audio module initialised, so that its categories exist.
struct QelAudioInitialised
{
    QelAudioInitialised() { QelAudioCommonInitialize(); }
    ~QelAudioInitialised() { QelAudioCommonUninitialize(); }
    QelAudioInitialised(const QelAudioInitialised&) = delete;
    QelAudioInitialised& operator=(const QelAudioInitialised&) = delete;
};

// "function: message" of one audio category at one level while alive.
class QelAudioLogCapture : private QelAudioInitialised, public qeltest::LogCapture
{
  public:
    QelAudioLogCapture(const char* category, int level)
        : qeltest::LogCapture(category, {level}, kFunctionMessage)
    {
    }
};

// A committed fixture (Tests/Fixtures, made by QelAudioSpeechMake.sh): raw
// signed 16-bit little-endian mono at 16 kHz. Empty when missing.
inline std::vector<int16_t> QelAudioLoadFixture(const char* name)
{
    std::ifstream file(std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/" + name, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                          (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return samples;
}

// Mono rate conversion by libsoxr (its medium quality: plenty for test
// signals), streamed in blocks: one call over a long signal moves its input
// queue again and again.
inline std::vector<int16_t> QelAudioResampleForTest(const std::vector<int16_t>& in, double fromRate,
                                                    double toRate)
{
    if (fromRate == toRate)
        return in;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(fromRate, toRate, 1, &error, &io, &quality, nullptr);
    std::vector<int16_t> out;
    std::vector<int16_t> block(8192);
    for (size_t at = 0;; at += 4096)
    {
        const bool last = at >= in.size();
        const size_t count = last ? 0 : std::min<size_t>(4096, in.size() - at);
        size_t used = 0, made = 0;
        soxr_process(s, last ? nullptr : in.data() + at, count, &used, block.data(), block.size(),
                     &made);
        out.insert(out.end(), block.begin(), block.begin() + made);
        if (last && made == 0)
            break;
    }
    soxr_delete(s);
    return out;
}

// Seeded Gaussian noise of the given standard deviation, saturated.
inline std::vector<int16_t> QelAudioGaussianNoise(size_t n, double amplitude, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> d(0, amplitude);
    std::vector<int16_t> x(n);
    for (auto& v : x)
        v = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, d(rng)))));
    return x;
}

// Mean power of samples [begin, end).
template <typename T> double QelAudioPower(const std::vector<T>& x, size_t begin, size_t end)
{
    double sum = 0;
    for (size_t i = begin; i < end && i < x.size(); ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return end > begin ? sum / static_cast<double>(end - begin) : 0.0;
}

// Per 10 ms sub-frame of a clean voice: 1 speech (within 40 dB of the
// loudest sub-frame), 0 silent (more than 60 dB below it), -1 between.
inline std::vector<int> QelAudioSpeechLabels(const std::vector<int16_t>& clean, uint32_t rate)
{
    const size_t n = rate / 100;
    std::vector<double> levels;
    double peak = 0;
    for (size_t i = 0; i + n <= clean.size(); i += n)
    {
        levels.push_back(QelAudioPower(clean, i, i + n));
        peak = std::max(peak, levels.back());
    }
    std::vector<int> labels;
    for (double l : levels)
        labels.push_back(l >= peak * 1e-4 ? 1 : (l < peak * 1e-6 ? 0 : -1));
    return labels;
}

// clean + noise (looped) scaled so that the power of the speech sub-frames
// over the noise power is snrDb, saturated to 16 bits.
inline std::vector<int16_t> QelAudioMixAtSnr(const std::vector<int16_t>& clean,
                                             const std::vector<int16_t>& noise, uint32_t rate,
                                             double snrDb)
{
    const std::vector<int> labels = QelAudioSpeechLabels(clean, rate);
    const size_t n = rate / 100;
    double speech = 0;
    size_t count = 0;
    for (size_t f = 0; f < labels.size(); ++f)
        if (labels[f] == 1)
        {
            speech += QelAudioPower(clean, f * n, (f + 1) * n);
            ++count;
        }
    speech /= count ? static_cast<double>(count) : 1.0;
    const double gain =
        std::sqrt(speech / std::pow(10.0, snrDb / 10) / QelAudioPower(noise, 0, noise.size()));
    std::vector<int16_t> mixed(clean.size());
    for (size_t i = 0; i < clean.size(); ++i)
    {
        const double v = clean[i] + gain * noise[i % noise.size()];
        mixed[i] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
    }
    return mixed;
}

// Active speech level in dB relative to an RMS of 32768 (ITU-T P.56, method
// B: a 30 ms two-stage envelope, 200 ms hangover, 15.9 dB margin), over
// samples [begin, end).
inline double QelAudioActiveSpeechLevel(const std::vector<int16_t>& x, size_t begin, size_t end,
                                        double rate)
{
    const double g = std::exp(-1.0 / (rate * 0.03));
    const size_t hangover = static_cast<size_t>(rate * 0.2 + 0.5);
    const int thresholds = 15; // c_j = 2^j for j = 0..14 in sample units
    std::vector<double> activity(thresholds, 0);
    std::vector<size_t> sinceAbove(thresholds, hangover);
    double p = 0, q = 0, sumSquares = 0;
    size_t count = 0;
    for (size_t i = begin; i < end && i < x.size(); ++i, ++count)
    {
        const double v = x[i];
        sumSquares += v * v;
        p = g * p + (1 - g) * std::fabs(v);
        q = g * q + (1 - g) * p;
        for (int j = 0; j < thresholds; ++j)
        {
            if (q >= std::ldexp(1.0, j))
            {
                activity[j] += 1;
                sinceAbove[j] = 0;
            }
            else if (sinceAbove[j] < hangover)
            {
                activity[j] += 1;
                ++sinceAbove[j];
            }
        }
    }
    if (count == 0 || sumSquares == 0)
        return -200.0;
    const double margin = 15.9;
    double previousDiff = 0, previousLevel = 0;
    for (int j = 0; j < thresholds; ++j)
    {
        if (activity[j] == 0)
            break;
        const double level = 10 * std::log10(sumSquares / activity[j]);
        const double diff = level - 20 * std::log10(std::ldexp(1.0, j)) - margin;
        if (diff <= 0)
        {
            // Interpolate between the last threshold above the margin and this one.
            const double t = j == 0 ? 0 : previousDiff / (previousDiff - diff);
            const double active = j == 0 ? level : previousLevel + t * (level - previousLevel);
            return active - 20 * std::log10(32768.0);
        }
        previousDiff = diff;
        previousLevel = level;
    }
    return 10 * std::log10(sumSquares / count) - 20 * std::log10(32768.0);
}
