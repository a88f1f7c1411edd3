// Which form each kernel pointer refers to after the family init functions,
// for the processor features a CPUID hook reports; and the constant tables.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "QelOptFns_.h"
#include "QelResize.h"
#include "QelSFilter.h"
#include "QelVideoTestSupport.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Os/QelOsTesting.h"

namespace
{

// Makes the kernel inits choose their forms for made-up processor features and checks the function
// pointers they leave behind, then checks the constant tables. Select puts the pointers back to
// plain forms, sets the fake CPUID words and runs the inits while the hook is in place; the tests
// then load the pointers. Those pointers are shared by the whole process, so TearDown selects
// again for the real processor. The table tests need none of this: they check values and
// properties, and compare the committed source with the generator's output.
void ResetToPlainForms()
{
    // An init may leave a pointer alone when a feature is missing, so a pointer not reset here
    // could still hold the form of an earlier selection.
    planarCopyFn = QelPlanarCopy_C_;
    planarUV422To420Fn = QelPlanarUV422To420_C_;
    planarUVDeinterlaceFn = QelPlanarUVDeinterlace_C_;
    planarRotationFn = QelPlanarRotation_C_;
    planarUVDeinterlaceRotationFn = QelPlanarUVDeinterlaceRotation_C_;
    i420FlipVerticalFn = QelI420FlipVertical_C_;
    yuy2ToI420Fn = QelYUY2ToI420_C_;
    uyvyToI420Fn = QelUYVYToI420_C_;
    yuv2ToI420Fn = QelYuv2ToI420_C_;
    m420ToI420Fn = QelM420ToI420_C_;
    i420ToYuy2Fn = QelI420ToYUY2_C_;
    i420ToUyvyFn = QelI420ToUYVY_C_;
    yuy2ToI420WithRotationFn = QelYUY2ToI420WithRotation_C_;
    uyvyToI420WithRotationFn = QelUYVYToI420WithRotation_C_;
    rgbaToI420Fn = QelRGBAToI420_C_;
    bgraToI420Fn = QelBGRAToI420_C_;
    bgraToI420UsingBT709Fn = QelBGRAToI420UsingBT709_C_;
    argbToI420Fn = QelARGBToI420_C_;
    abgrToI420Fn = QelABGRToI420_C_;
    rawToI420Fn = QelRawToI420_C_;
    bg24ToI420Fn = Qel24BGToI420_C_;
    i420ToRgbaFn = QelI420ToRGBA_C_;
    i420ToBgraFn = QelI420ToBGRA_C_;
    i420ToBgraUsingBT709Fn = QelI420ToBGRAUsingBT709_C_;
    i420ToArgbFn = QelI420ToARGB_C_;
    i420ToAbgrFn = QelI420ToABGR_C_;
    i420ToBgraGeneralFn = QelI420ToBGRAGeneral_C_;
    lpfResizeBlk4To1Fn = QelLpfResizeBlk4To1_C_;
    resizeBlk4To1Fn = QelResizeBlk4To1_C_;
    resizeBlk16To1Fn = QelResizeBlk16To1_C_;
    resizeBlk16To9Fn = QelResizeBlk16To9_C_;
    resampleGeneralHorizontalFn = QelResampleGeneralHorizontal_C_;
    resampleGeneralVerticalFn = QelResampleGeneralVertical_C_;
    resampleGeneralVerticalFn4 = QelResampleGeneralVertical4_C_;
    lpf3x3Fn = QelLpf3x3_C_;
    lpf3x3WholeFrameFn = QelLpf3x3WholeFrame_C_;
    lpf5x5VariableStrengthFn = QelLpf5x5VariableStrength_C_;
    sharpenFn = QelSharpen_C_;
}

void InitAll()
{
    QelPlanarKernelsInit_();
    QelPackedYuvKernelsInit_();
    QelRgbKernelsInit_();
    QelResizeKernelsInit_();
    QelSFilterKernelsInit_();
}

class QelKernelSelectionTest : public QelVideoTest
{
  protected:
    // ecx and edx are the feature words of CPUID leaf 1, leaf7 and leaf7Ecx the EBX and ECX words
    // of leaf 7. The defaults of 0 report neither AVX2 nor AVX-512.
    void Select(uint32_t ecx, uint32_t edx, uint32_t leaf7 = 0, uint32_t leaf7Ecx = 0)
    {
        ResetToPlainForms();
        FakeProcessor::ecx = ecx;
        FakeProcessor::edx = edx;
        FakeProcessor::leaf7 = leaf7;
        FakeProcessor::leaf7Ecx = leaf7Ecx;
        QelProcessorSetCpuIdHookForTesting(FakeProcessor::CpuId);
        InitAll();
        // The hook is needed only while the inits ask for features. The chosen forms stay
        // installed after it is removed, even ones this processor may lack.
        QelProcessorSetCpuIdHookForTesting(nullptr);
    }
    void TearDown() override
    {
        // Leave the process with the forms of the real processor.
        ResetToPlainForms();
        // No hook is set at this point, so the inits see the real features. Without this, later
        // tests in the process could call a form that the processor cannot run.
        InitAll();
        QelVideoTest::TearDown();
    }
};

constexpr uint32_t kSse = 1u << 25, kSse2 = 1u << 26, kSsse3 = 1u << 9;
// kAvxState joins OSXSAVE (bit 27) and AVX (bit 28) of leaf 1 ECX; kAvx2 is bit 5 of leaf 7 EBX.
// The AVX2 forms are expected only when both are reported.
constexpr uint32_t kAvxState = 1u << 27 | 1u << 28, kAvx2 = 1u << 5;

TEST_F(QelKernelSelectionTest, FormsFollowTheProcessor)
{
    Select(0, 0);
    EXPECT_EQ(QelPlanarCopy_C_, planarCopyFn.load());
    EXPECT_EQ(QelYUY2ToI420_C_, yuy2ToI420Fn.load());

    EXPECT_EQ(QelBGRAToI420_C_, bgraToI420Fn.load());
    EXPECT_EQ(QelI420ToABGR_C_, i420ToAbgrFn.load());

    Select(0, kSse | kSse2);
    EXPECT_EQ(QelYUY2ToI420_SSE2_, yuy2ToI420Fn.load());
    EXPECT_EQ(QelRGBAToI420_SSE2_, rgbaToI420Fn.load());
    EXPECT_EQ(Qel24BGToI420_SSE2_, bg24ToI420Fn.load());
    EXPECT_EQ(QelI420ToBGRAUsingBT709_SSE2_, i420ToBgraUsingBT709Fn.load());
    EXPECT_EQ(QelI420ToARGB_SSE2_, i420ToArgbFn.load());
    EXPECT_EQ(QelI420ToBGRAGeneral_SSE2_, i420ToBgraGeneralFn.load());
    EXPECT_EQ(QelLpfResizeBlk4To1_SSE2_, lpfResizeBlk4To1Fn.load());
    EXPECT_EQ(QelResizeBlk16To9_SSE2_, resizeBlk16To9Fn.load());
    EXPECT_EQ(QelLpf5x5VariableStrength_SSE2_, lpf5x5VariableStrengthFn.load());
    EXPECT_EQ(QelSharpen_SSE2_, sharpenFn.load());
    EXPECT_EQ(QelResampleGeneralHorizontal_C_, resampleGeneralHorizontalFn.load());
    EXPECT_EQ(QelResampleGeneralVertical4_C_, resampleGeneralVerticalFn4.load());
    EXPECT_EQ(QelUYVYToI420_SSE2_, uyvyToI420Fn.load());
    EXPECT_EQ(QelPlanarUVDeinterlace_SSE2_, planarUVDeinterlaceFn.load());
    EXPECT_EQ(QelM420ToI420_SSE2_, m420ToI420Fn.load());
    EXPECT_EQ(QelPlanarRotation_SSE2_, planarRotationFn.load());
    EXPECT_EQ(QelI420ToYUY2_SSE2_, i420ToYuy2Fn.load());
    EXPECT_EQ(QelUYVYToI420WithRotation_SSE2_, uyvyToI420WithRotationFn.load());
    EXPECT_EQ(QelI420FlipVertical_SSE2_, i420FlipVerticalFn.load());

    for (int run = 0; run < 2; ++run) // repeating installs the same forms
    {
        Select(kSsse3, kSse | kSse2);
        EXPECT_EQ(QelPlanarUVDeinterlace_SSSE3_, planarUVDeinterlaceFn.load());
        EXPECT_EQ(QelYUY2ToI420_SSSE3_, yuy2ToI420Fn.load());
        EXPECT_EQ(QelM420ToI420_SSSE3_, m420ToI420Fn.load());
        EXPECT_EQ(QelYuv2ToI420_SSE2_, yuv2ToI420Fn.load());
        EXPECT_EQ(QelPlanarCopy_SSE2_, planarCopyFn.load());
        EXPECT_EQ(QelResampleGeneralHorizontal_SSSE3_, resampleGeneralHorizontalFn.load());
        EXPECT_EQ(QelResampleGeneralVertical_SSSE3_, resampleGeneralVerticalFn.load());
        EXPECT_EQ(QelResampleGeneralVertical4_SSSE3_, resampleGeneralVerticalFn4.load());
    }
    // AVX2 forms come last, above SSSE3, where they exist.
    Select(kSsse3 | kAvxState, kSse | kSse2, kAvx2);
    EXPECT_EQ(QelPlanarUVDeinterlace_AVX2_, planarUVDeinterlaceFn.load());
    EXPECT_EQ(QelYUY2ToI420_AVX2_, yuy2ToI420Fn.load());
    EXPECT_EQ(QelI420ToUYVY_AVX2_, i420ToUyvyFn.load());
    EXPECT_EQ(QelPlanarCopy_AVX2_, planarCopyFn.load());
    // With AVX2 reported, some kernels still keep a lower form: SSSE3 here, SSE2 for the
    // deinterlacing rotation and the 3 x 3 low-pass.
    EXPECT_EQ(QelM420ToI420_SSSE3_, m420ToI420Fn.load());
    EXPECT_EQ(QelPlanarUVDeinterlaceRotation_SSE2_, planarUVDeinterlaceRotationFn.load());
    EXPECT_EQ(QelYUY2ToI420WithRotation_AVX2_, yuy2ToI420WithRotationFn.load());
    EXPECT_EQ(QelRawToI420_AVX2_, rawToI420Fn.load());
    EXPECT_EQ(QelBGRAToI420UsingBT709_AVX2_, bgraToI420UsingBT709Fn.load());
    EXPECT_EQ(QelI420ToRGBA_AVX2_, i420ToRgbaFn.load());
    EXPECT_EQ(QelI420ToBGRAGeneral_AVX2_, i420ToBgraGeneralFn.load());
    EXPECT_EQ(QelResizeBlk16To9_AVX2_, resizeBlk16To9Fn.load());
    EXPECT_EQ(QelLpf3x3_SSE2_, lpf3x3Fn.load());
    // Only bit 27 is missing, with the AVX and AVX2 bits still set: the AVX2 forms must not be
    // taken, and each kernel falls back on its own, to SSSE3 or SSE2.
    Select(kSsse3 | 1u << 28, kSse | kSse2, kAvx2); // the OS does not save YMM
    EXPECT_EQ(QelYUY2ToI420_SSSE3_, yuy2ToI420Fn.load());
    EXPECT_EQ(QelI420ToBGRA_SSE2_, i420ToBgraFn.load());
    EXPECT_EQ(QelResizeBlk16To9_SSE2_, resizeBlk16To9Fn.load());

    // These keep their plain form whatever the processor.
    EXPECT_EQ(QelPlanarMirror_C_, planarMirrorFn.load());
    // ResetToPlainForms does not touch the three pointers checked here, so a faster form installed
    // by any selection above would still show.
    EXPECT_EQ(QelPlanarUVDeinterlaceMirror_C_, planarUVDeinterlaceMirrorFn.load());
    EXPECT_EQ(QelResampleGeneralHorizontal4_C_, resampleGeneralHorizontalFn4.load());

    // The entries call through the pointers.
    const uint8_t src[4] = {1, 2, 3, 4};
    uint8_t dst[4] = {};
    QelPlanarCopy_AUTO_(src, 4, dst, 4, 4, 1);
    EXPECT_EQ(0, memcmp(src, dst, 4));
}

// The AVX-512 low-pass and 16 to 1 forms need every instruction family they
// use: without any one of them the AVX2 forms stay. With all of them they are taken where
// the operating system saves the ZMM state, which the hook cannot stand in
// for: checked on processors that really have them.
TEST_F(QelKernelSelectionTest, LowPassAvx512FormNeedsEveryFamily)
{
    const bool real = QelProcessorHasAvx512Vnni();
    constexpr uint32_t kFoundation = 1u << 16, kByteWord = 1u << 30, kLength = 1u << 31;
    constexpr uint32_t kPermute = 1u << 1, kDot = 1u << 11;
    const uint32_t ebx = kAvx2 | kFoundation | kByteWord | kLength, ecx = kPermute | kDot;
    for (uint32_t missing : {kFoundation, kByteWord, kLength})
    {
        // Clears one bit and leaves the rest, AVX2 included, so the expected fallback is the AVX2
        // form. A failure prints the missing bit as a number, such as 65536 for kFoundation.
        Select(kSsse3 | kAvxState, kSse | kSse2, ebx & ~missing, ecx);
        EXPECT_EQ(QelLpfResizeBlk4To1_AVX2_, lpfResizeBlk4To1Fn.load()) << missing;
        EXPECT_EQ(QelResizeBlk16To1_AVX2_, resizeBlk16To1Fn.load()) << missing;
    }
    for (uint32_t missing : {kPermute, kDot})
    {
        Select(kSsse3 | kAvxState, kSse | kSse2, ebx, ecx & ~missing);
        EXPECT_EQ(QelLpfResizeBlk4To1_AVX2_, lpfResizeBlk4To1Fn.load()) << missing;
        EXPECT_EQ(QelResizeBlk16To1_AVX2_, resizeBlk16To1Fn.load()) << missing;
    }
    // No AVX state saved: no AVX2, so no AVX-512 either.
    Select(kSsse3 | 1u << 28, kSse | kSse2, ebx, ecx);
    EXPECT_EQ(QelLpfResizeBlk4To1_SSE2_, lpfResizeBlk4To1Fn.load());
    EXPECT_EQ(QelResizeBlk16To1_SSE2_, resizeBlk16To1Fn.load());
    // On other processors this part is skipped and the test rests on the fallback checks alone.
    if (real)
    {
        Select(kSsse3 | kAvxState, kSse | kSse2, ebx, ecx);
        EXPECT_EQ(QelLpfResizeBlk4To1_AVX512_, lpfResizeBlk4To1Fn.load());
        EXPECT_EQ(QelResizeBlk16To1_AVX512_, resizeBlk16To1Fn.load());
        // The other block resizers keep their AVX2 forms.
        EXPECT_EQ(QelResizeBlk16To9_AVX2_, resizeBlk16To9Fn.load());
    }
}

// A kernel may run on one thread while another initialises the module: the
// pointers are atomics, so the reader sees one valid form or another.
TEST_F(QelKernelSelectionTest, KernelsRunDuringInitialisation)
{
    std::atomic<bool> stop{false};
    std::thread reader(
        [&]
        {
            const uint8_t src[64] = {1, 2, 3};
            uint8_t u[16], v[16], copy[64];
            while (!stop.load())
            {
                // Each call goes through the pointer as it stands then, so successive calls may
                // use different forms. All of them must split the first pair, 1 and 2, into U and
                // V.
                QelPlanarUVDeinterlace_AUTO_(src, 64, u, 16, v, 16, 16, 1);
                QelPlanarCopy_AUTO_(src, 64, copy, 64, 64, 1);
                // A failed assertion returns from the lambda and ends the thread, so the join
                // below still completes.
                ASSERT_EQ(1, u[0]);
                ASSERT_EQ(2, v[0]);
            }
        });
    for (int i = 0; i < 200; ++i)
    {
        ResetToPlainForms();
        InitAll();
    }
    stop = true;
    reader.join();
}

TEST(QelVideoTables, ClipTable)
{
    // The table is read at an offset of 320, so x from -320 to 575 covers entries 0 to 895: -1
    // reads entry 319 and gives 0, 300 reads entry 620 and gives 255.
    for (int x = -320; x < 576; ++x)
        ASSERT_EQ(x < 0 ? 0 : x > 255 ? 255 : x, QelTblByteClip[320 + x]) << x;
}

TEST(QelVideoTables, DitherNoiseProperties)
{
    const int16_t first[8] = {-2, -1, 1, -2, -6, -4, 0, 2};
    EXPECT_EQ(0, memcmp(first, QelTblDitherStd4, sizeof first));
    // The first 16 values are repeated after entry 16383, so a read of 16 values can start at any
    // of the 16384 entries without wrapping: from 16380 it gets the last 4 and then the first 12.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(QelTblDitherStd4[i], QelTblDitherStd4[16384 + i]);
    double sum = 0, squares = 0;
    int signChanges = 0;
    for (int i = 0; i < 16384; ++i)
    {
        int v = QelTblDitherStd4[i];
        ASSERT_GE(v, -16);
        ASSERT_LE(v, 15);
        sum += v;
        squares += v * v;
        // Zero counts as positive. The first eight values above change sign three times, on
        // reaching 1, -2 and 0; the test asks for more than 5461 changes in all.
        if (i > 0 && (v < 0) != (QelTblDitherStd4[i - 1] < 0))
            ++signChanges;
    }
    double mean = sum / 16384, sd = std::sqrt(squares / 16384 - mean * mean);
    EXPECT_NEAR(0.0, mean, 0.1);
    EXPECT_NEAR(4.0, sd, 0.1);
    // No systematic order: the signs change about every other value.
    EXPECT_GT(signChanges, 16384 / 3);
}

// The committed tables are what the generator writes.
TEST(QelVideoTables, MatchTheGenerator)
{
    const std::string source = QEL_TEST_SOURCE_DIR;
    // Five levels up from SDK/Qel/Video/Common/Tests is the root that holds Tools.
    const std::string root = source + "/../../../../..";
    const std::string command = "python3 " + root + "/Tools/VideoTableGen/videotablegen.py --cpp -";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string generated;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        generated.append(buffer, n);
    // A missing python3 or a failing generator gives a nonzero status and stops the test here,
    // before partial output could be taken for an outdated table.
    ASSERT_EQ(0, pclose(pipe));
    std::ifstream committed(source + "/../QelVideoTables.cpp");
    std::stringstream text;
    text << committed.rdbuf();
    // Compared as a bool, so that a mismatch prints the command below and not two whole source
    // files.
    EXPECT_TRUE(generated == text.str())
        << "regenerate: python3 Tools/VideoTableGen/videotablegen.py --cpp "
           "SDK/Qel/Video/Common/QelVideoTables.cpp";
}

} // namespace
