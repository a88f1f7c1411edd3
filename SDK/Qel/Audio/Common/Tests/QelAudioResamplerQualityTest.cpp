// Conversion quality measured beside libsoxr (very high quality) and
// speexdsp on the same input. A converted pure tone is compared with the
// tone fitted to it (amplitude, phase and offset by least squares), which is
// the alignment of delay and gain against an ideal reference; soxr's output
// passes the same measurement far above the bound, and the figures of all
// three are printed side by side.
#include <gtest/gtest.h>

#include <soxr.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "QelAudioTestSupport.h"
#include "QelAudioResampler.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

std::vector<int16_t> Tone(double frequency, uint32_t rate, double dbfs, size_t n)
{
    const double amplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2 * M_PI * frequency * i / rate)));
    return v;
}

// The middle of a converted block, away from the start-up and the end.
std::vector<double> Middle(const std::vector<int16_t>& y, size_t skip)
{
    if (y.size() < 3 * skip)
        return {};
    return std::vector<double>(y.begin() + skip, y.end() - skip);
}

double PowerDb(const std::vector<double>& y)
{
    double sum = 0;
    for (double s : y)
        sum += s * s;
    return 10 * std::log10(sum / y.size() / (32768.0 * 32768.0));
}

std::vector<int16_t> Ours(const std::vector<int16_t>& in, uint32_t inRate, uint32_t outRate)
{
    QelTestAllocator test;
    QelAudioResampler r;
    QelAudioResamplerConstruct(&r, test.Get());
    std::vector<int16_t> out(in.size() * outRate / inRate + 1024);
    uint32_t bytes = 0;
    EXPECT_TRUE(QelAudioResamplerResample(&r, in.data(), inRate, out.data(), outRate, &bytes,
                                          static_cast<uint32_t>(in.size()), 2, 1));
    out.resize(bytes / 2);
    QelAudioResamplerDestruct(&r);
    return out;
}

std::vector<int16_t> Soxr(const std::vector<int16_t>& in, uint32_t inRate, uint32_t outRate)
{
    std::vector<int16_t> out(in.size() * outRate / inRate + 1024);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_error_t error = soxr_oneshot(inRate, outRate, 1, in.data(), in.size(), nullptr,
                                            out.data(), out.size(), &done, &io, &q, nullptr);
    EXPECT_EQ(nullptr, error);
    out.resize(done);
    return out;
}

std::vector<int16_t> Speex(const std::vector<int16_t>& in, uint32_t inRate, uint32_t outRate,
                           int quality)
{
    int error = 0;
    SpeexResamplerState* st = speex_resampler_init(1, inRate, outRate, quality, &error);
    std::vector<int16_t> out(in.size() * outRate / inRate + 1024);
    spx_uint32_t inLength = static_cast<spx_uint32_t>(in.size());
    spx_uint32_t outLength = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_int(st, 0, in.data(), &inLength, out.data(), &outLength);
    speex_resampler_destroy(st);
    out.resize(outLength);
    return out;
}

struct QualityCase
{
    uint32_t in, out;
    bool aliasTest; // a tone at 1.1 x the output's Nyquist frequency fits the input
};

TEST(QelAudioResamplerQualityTest, ToneSnrAndAliasRejectionBesideSoxrAndSpeex)
{
    const QualityCase cases[] = {
        {48000, 16000, true},  {16000, 8000, true},   {16000, 48000, false},
        {44100, 48000, false}, {48000, 44100, false},
    };
    for (const QualityCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
        const std::vector<int16_t> tone = Tone(1000, c.in, -3, c.in / 2);
        const size_t skip = c.out / 50;
        const double ours = QelAudioToneSnr(Middle(Ours(tone, c.in, c.out), skip), 1000, c.out);
        const double soxr = QelAudioToneSnr(Middle(Soxr(tone, c.in, c.out), skip), 1000, c.out);
        const double speex4 =
            QelAudioToneSnr(Middle(Speex(tone, c.in, c.out, 4), skip), 1000, c.out);
        const double speex10 =
            QelAudioToneSnr(Middle(Speex(tone, c.in, c.out, 10), skip), 1000, c.out);
        printf("%5u -> %5u  1 kHz SNR: ours %.1f dB, soxr %.1f dB, speex q4 %.1f dB, speex q10 "
               "%.1f dB\n",
               c.in, c.out, ours, soxr, speex4, speex10);
        EXPECT_GE(ours, 70.0);
        EXPECT_GE(soxr, 85.0); // the reference is clean down to 16-bit rounding
        if (!c.aliasTest)
            continue;
        const std::vector<int16_t> high = Tone(1.1 * c.out / 2, c.in, -3, c.in / 2);
        const double oursAlias = PowerDb(Middle(Ours(high, c.in, c.out), skip)) + 3;
        const double soxrAlias = PowerDb(Middle(Soxr(high, c.in, c.out), skip)) + 3;
        const double speexAlias = PowerDb(Middle(Speex(high, c.in, c.out, 4), skip)) + 3;
        printf("%5u -> %5u  tone at 1.1 x Nyquist: ours %.1f dB, soxr %.1f dB, speex q4 %.1f dB\n",
               c.in, c.out, oursAlias, soxrAlias, speexAlias);
        EXPECT_LE(oursAlias, -60.0);
    }
}

} // namespace
