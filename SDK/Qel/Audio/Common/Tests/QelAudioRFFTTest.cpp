/*
 * Tests the real FFT against FFTW, against spectra known in closed form and on its failure paths.
 * Two helpers bring FFTW's complex bins into and out of the packed layout of N floats, so that
 * spectra can be compared position by position. The tests on refused lengths, failed allocations
 * and mismatched calls also compare the log records word for word and in order, so rewording a
 * message in the transform breaks them.
 */
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "QelAudioRFFT.h"
#include "QelAudioTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

QelAllocator* Malloc()
{
    return QelAudioTestMalloc();
}

// The fixed seed repeats the same signal on each run, so a failure can be reproduced.
std::vector<float> Noise(uint32_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x)
        v = d(rng);
    return x;
}

// FFTW's single-precision r2c spectrum in the packed layout.
std::vector<float> FftwPacked(const std::vector<float>& x)
{
    const int n = static_cast<int>(x.size());
    std::vector<float> in(x);
    std::vector<fftwf_complex> out(n / 2 + 1);
    // FFTW_ESTIMATE plans without touching the arrays, which is why the input may be filled before
    // the plan is made; FFTW_MEASURE would overwrite it.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<float> packed(n);
    // A real signal has no imaginary part at bin 0 or bin N/2, so N floats hold the whole
    // spectrum. Bin 0 goes first, bin N/2 last, and bin k in between at 2k-1 (real) and 2k
    // (imaginary). With N = 16, bin 3 sits at positions 5 and 6 and bin 8 at 15. With N = 2 the
    // loop does not run and only the two ends remain.
    packed[0] = out[0][0];
    for (int k = 1; k < n / 2; ++k)
    {
        packed[2 * k - 1] = out[k][0];
        packed[2 * k] = out[k][1];
    }
    packed[n - 1] = out[n / 2][0];
    return packed;
}

// FFTW's c2r of a packed spectrum: N x the signal.
std::vector<float> FftwInverse(const std::vector<float>& packed)
{
    const int n = static_cast<int>(packed.size());
    std::vector<fftwf_complex> in(n / 2 + 1);
    in[0][0] = packed[0];
    in[0][1] = 0;
    for (int k = 1; k < n / 2; ++k)
    {
        in[k][0] = packed[2 * k - 1];
        in[k][1] = packed[2 * k];
    }
    in[n / 2][0] = packed[n - 1];
    in[n / 2][1] = 0;
    std::vector<float> out(n);
    // By default a c2r transform may destroy its input, so it works on the local bins and the
    // caller's packed spectrum stays intact.
    fftwf_plan plan = fftwf_plan_dft_c2r_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    return out;
}

// Largest magnitude in the vector, 0 when it is empty. The tests scale their tolerances by it,
// because single-precision rounding error grows with the size of the values.
float Peak(const std::vector<float>& v)
{
    float p = 0;
    for (float x : v)
        p = std::max(p, std::fabs(x));
    return p;
}

TEST(QelAudioRFFTTest, MatchesFftwForEverySupportedLength)
{
    // Doubling from 2 to 4096 visits the twelve powers of two in that range.
    for (uint32_t n = 2; n <= 4096; n *= 2)
    {
        SCOPED_TRACE("N = " + std::to_string(n));
        QelAudioRFFT rfft;
        ASSERT_EQ(&rfft, QelAudioRFFTConstruct(&rfft, n, Malloc()));
        const std::vector<float> x = Noise(n, n);
        const std::vector<float> reference = FftwPacked(x);
        const float tolerance = 1e-5f * Peak(reference);

        std::vector<float> spectrum(n);
        ASSERT_TRUE(QelAudioRFFTForwardTransform(&rfft, x.data(), n, spectrum.data()));
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_NEAR(reference[i], spectrum[i], tolerance) << "packed position " << i;

        // The inverse against FFTW's c2r of the same spectrum, then the round
        // trip; with the flag set the forward carries 1/N instead.
        std::vector<float> back(n);
        ASSERT_TRUE(QelAudioRFFTInverseTransform(&rfft, spectrum.data(), n, back.data()));
        const std::vector<float> fftwBack = FftwInverse(spectrum);
        for (uint32_t i = 0; i < n; ++i)
        {
            ASSERT_NEAR(fftwBack[i] / n, back[i], 1e-5f * Peak(fftwBack) / n) << "sample " << i;
            ASSERT_NEAR(x[i], back[i], 1e-5f) << "sample " << i;
        }
        // Only the place of the 1/N factor changes, so the forward result shrinks by N, its
        // tolerance with it, and the round trip still returns the input.
        QelAudioRFFTScaleForward(&rfft, true);
        std::vector<float> inPlace(x);
        // Input and output are the same buffer here and in the inverse below, which covers
        // in-place use; x keeps the original for the comparison.
        ASSERT_TRUE(QelAudioRFFTForwardTransform(&rfft, inPlace.data(), n, inPlace.data()));
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_NEAR(reference[i] / n, inPlace[i], tolerance / n) << "packed position " << i;
        ASSERT_TRUE(QelAudioRFFTInverseTransform(&rfft, inPlace.data(), n, inPlace.data()));
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_NEAR(x[i], inPlace[i], 1e-5f) << "sample " << i;
        QelAudioRFFTDestruct(&rfft);
    }
}

TEST(QelAudioRFFTTest, ConstructionRefusesUnsupportedLengths)
{
    QelAudioLogCapture log("QelAudioRfft", QEL_LOG_LEVEL_ERROR);
    const struct
    {
        uint32_t length;
        const char* record; // "" when it constructs
    } cases[] = {
        {4096, ""},
        {4097, "QelAudioRFFTConstruct: input length should be a power of 2"},
        {8192, "QelAudioRFFTConstruct: input length should be less than or equal to 4192"},
        {1, "QelAudioRFFTConstruct: input length should be at least 2"},
        {0, "QelAudioRFFTConstruct: input length should be at least 2"},
    };
    // 4097 is both too long and no power of two, and its expected record shows that the
    // power-of-two check comes first. 8192 passes that check and fails on size alone.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.length);
        // One capture serves all cases, so the records of the previous case have to go first.
        log.Clear();
        QelAudioRFFT rfft;
        QelAudioRFFT* made = QelAudioRFFTConstruct(&rfft, c.length, Malloc());
        if (c.record[0] == '\0')
        {
            ASSERT_EQ(&rfft, made);
            // 4096 is 2 to the power 12, hence twelve stages. The number is fixed because 4096 is
            // the only length in the table that constructs; another valid length would need its
            // own count.
            EXPECT_EQ(12u, rfft.stageCount);
            EXPECT_TRUE(log.Messages().empty());
            QelAudioRFFTDestruct(&rfft);
            continue;
        }
        EXPECT_EQ(nullptr, made);
        EXPECT_EQ(std::vector<std::string>{c.record}, log.Messages());
        const QelAudioRFFT zero{};
        // The object starts uninitialised on the stack, so the constructor itself must clear it,
        // even when it refuses the length.
        EXPECT_EQ(0, memcmp(&zero, &rfft, sizeof(rfft))) << "a refused object is all zero";
    }
}

TEST(QelAudioRFFTTest, EveryFailedAllocationReleasesEverything)
{
    QelAudioLogCapture log("QelAudioRfft", QEL_LOG_LEVEL_ERROR);
    QelTestAllocator allocator;
    // N = 16: four tables, the temporary, then 4 forward and 4 inverse stages.
    const struct
    {
        size_t failingCall;
        std::vector<std::string> records;
    } cases[] = {
        {1,
         {"QelAudioRFFTAllocateObjects: problem with allocate objects function inside fft "
          "object.\n",
          "QelAudioRFFTConstruct: can't allocate fft objects"}},
        {5,
         {"QelAudioRFFTConstructWknArray: problem with allocating inside construct wkn array",
          "QelAudioRFFTConstructObjects: can't construct wkn array.",
          "QelAudioRFFTConstruct: can't construct fft objects."}},
        {7,
         {"QelAudioComplexArrayAllocateObjects: can't allocate complex array data.",
          "QelAudioComplexArrayConstruct: can't allocate complex array objects.",
          "QelAudioRFFTConstructWknArray: problem with building wkn array",
          "QelAudioRFFTConstructObjects: can't construct wkn array.",
          "QelAudioRFFTConstruct: can't construct fft objects."}},
    };
    // The records run from the innermost function outwards, as each caller adds its own. Call 1 is
    // the first table, call 5 the temporary, and call 7 the second forward stage, where one
    // finished stage already has to be released.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.failingCall);
        log.Clear();
        QelAudioRFFT rfft;
        allocator.FailOnCall(c.failingCall);
        EXPECT_EQ(nullptr, QelAudioRFFTConstruct(&rfft, 16, allocator.Get()));
        EXPECT_EQ(c.records, log.Messages());
        EXPECT_EQ(nullptr, rfft.permutation);
    }
    // Every other allocation as well: nothing is left live (the allocator's
    // destructor checks), and the object constructs once memory is back.
    for (size_t call = 1; call <= 13; ++call)
    {
        QelAudioRFFT rfft;
        allocator.FailOnCall(call);
        // N = 16 has 4 stages, so the calls number 4 + 1 + 4 + 4 = 13, the loop's upper bound. A
        // change in the number of allocations must be carried over to that bound and to the table
        // above.
        EXPECT_EQ(nullptr, QelAudioRFFTConstruct(&rfft, 16, allocator.Get())) << call;
    }
    QelAudioRFFT rfft;
    ASSERT_EQ(&rfft, QelAudioRFFTConstruct(&rfft, 16, allocator.Get()));
    QelAudioRFFTDestruct(&rfft);
}

TEST(QelAudioRFFTTest, MismatchedLengthLeavesTheOutputUntouched)
{
    QelAudioLogCapture log("QelAudioRfft", QEL_LOG_LEVEL_ERROR);
    QelAudioRFFT rfft;
    ASSERT_EQ(&rfft, QelAudioRFFTConstruct(&rfft, 64, Malloc()));
    // The 7s mark the output: a refused transform that wrote even one value would show up in the
    // comparison below.
    std::vector<float> in(64, 1.0f), out(64, 7.0f);
    EXPECT_FALSE(QelAudioRFFTForwardTransform(&rfft, in.data(), 32, out.data()));
    // Both buffers hold only 64 floats, so a length of 128 has to be refused before anything is
    // read or written.
    EXPECT_FALSE(QelAudioRFFTInverseTransform(&rfft, in.data(), 128, out.data()));
    EXPECT_EQ(std::vector<float>(64, 7.0f), out);
    const std::string text = ": input length and fft length don't match.";
    EXPECT_EQ((std::vector<std::string>{"QelAudioRFFTForwardTransform" + text,
                                        "QelAudioRFFTInverseTransform" + text}),
              log.Messages());
    QelAudioRFFTDestruct(&rfft);
}

TEST(QelAudioRFFTTest, KnownSpectra)
{
    const uint32_t n = 256;
    QelAudioRFFT rfft;
    ASSERT_EQ(&rfft, QelAudioRFFTConstruct(&rfft, n, Malloc()));
    std::vector<float> x(n), spectrum(n), back(n);

    // Unit impulse, flag clear: Re X[k] = 1 everywhere, no imaginary part.
    x[0] = 1.0f;
    ASSERT_TRUE(QelAudioRFFTForwardTransform(&rfft, x.data(), n, spectrum.data()));
    for (uint32_t k = 1; k < n / 2; ++k)
    {
        ASSERT_FLOAT_EQ(1.0f, spectrum[2 * k - 1]) << k;
        ASSERT_FLOAT_EQ(0.0f, spectrum[2 * k]) << k;
    }
    // Bins 0 and N/2 have no imaginary slot and lie at the two ends, outside the loop's pairs.
    EXPECT_FLOAT_EQ(1.0f, spectrum[0]);
    EXPECT_FLOAT_EQ(1.0f, spectrum[n - 1]);

    // A sine at bin 5: Im X[5] = -N/2 at position 10 (e^(-j) convention).
    for (uint32_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(std::sin(2 * M_PI * 5 * i / n));
    ASSERT_TRUE(QelAudioRFFTForwardTransform(&rfft, x.data(), n, spectrum.data()));
    // The sine makes exactly 5 periods in 256 samples, so its energy stays in bin 5 and its mirror
    // image. The sum of its squares is 256 / 2 = 128, and the forward transform is unscaled here.
    EXPECT_NEAR(-128.0f, spectrum[10], 1e-3f);
    // Position 9 is the real part of bin 5, zero because the sine starts at phase 0.
    EXPECT_NEAR(0.0f, spectrum[9], 1e-3f);

    // Constant 1, flag set: output[0] = 1, all else 0; and back to 1.
    QelAudioRFFTScaleForward(&rfft, true);
    std::fill(x.begin(), x.end(), 1.0f);
    ASSERT_TRUE(QelAudioRFFTForwardTransform(&rfft, x.data(), n, spectrum.data()));
    EXPECT_FLOAT_EQ(1.0f, spectrum[0]);
    for (uint32_t i = 1; i < n; ++i)
        ASSERT_NEAR(0.0f, spectrum[i], 1e-7f) << i;
    // With the flag set the inverse applies no factor, so the 1 in bin 0 gives 1 at each sample.
    ASSERT_TRUE(QelAudioRFFTInverseTransform(&rfft, spectrum.data(), n, back.data()));
    for (uint32_t i = 0; i < n; ++i)
        ASSERT_FLOAT_EQ(1.0f, back[i]) << i;
    QelAudioRFFTDestruct(&rfft);
}

} // namespace
