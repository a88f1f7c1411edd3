// The module's init pair and the kernel forms each family installs for the
// processor features a CPUID hook reports.
#include <gtest/gtest.h>

#include <cstring>

#include "QelH264CodecCommon.h"
#include "QelImage.h"
#include "QelTransform.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Video/Common/Tests/QelVideoTestSupport.h"

namespace
{

void ResetToPlainForms()
{
    dequant4x4Fn = QelDequant4x4_C_;
    dequant8x8Fn = QelDequant8x8_C_;
    invTrans8x8Fn = QelInvTrans8x8_C_;
    checkZeroBlksInAnMbInt16Fn = QelCheckZeroBlksInAnMbInt16_C_;
    ImageCreateHalfPelImagesFn = QelImageCreateHalfPelImages_C_;
}

struct Forms
{
    QelBlockScaleFn dequant4x4, dequant8x8;
    QelBlockInvTransFn invTrans8x8;
    QelCheckZeroBlksFn zero;
    QelHalfPelFn halfPel;
};

Forms Installed()
{
    return {dequant4x4Fn.load(), dequant8x8Fn.load(), invTrans8x8Fn.load(),
            checkZeroBlksInAnMbInt16Fn.load(), ImageCreateHalfPelImagesFn.load()};
}

} // namespace

TEST(QelCodecCommonInit, FormsByProcessorFeatures)
{
    struct Case
    {
        const char* what;
        uint32_t edx;
        bool vector;
    };
    const Case cases[] = {
        {"no extensions", 0, false},
        {"SSE only", 1u << 25, false},
        {"SSE and SSE2", (1u << 25) | (1u << 26), true},
    };
    QelProcessorSetCpuIdHookForTesting(FakeProcessor::CpuId);
    for (const Case& c : cases)
    {
        ResetToPlainForms();
        FakeProcessor::edx = c.edx;
        EXPECT_TRUE(QelH264CodecCommonInit());
        const Forms f = Installed();
        EXPECT_EQ(c.vector ? QelDequant4x4_SSE2_ : QelDequant4x4_C_, f.dequant4x4) << c.what;
        EXPECT_EQ(c.vector ? QelDequant8x8_SSE2_ : QelDequant8x8_C_, f.dequant8x8) << c.what;
        EXPECT_EQ(c.vector ? QelInvTrans8x8_SSE2_ : QelInvTrans8x8_C_, f.invTrans8x8) << c.what;
        EXPECT_EQ(c.vector ? QelCheckZeroBlksInAnMbInt16_SSE2_ : QelCheckZeroBlksInAnMbInt16_C_,
                  f.zero)
            << c.what;
        EXPECT_EQ(c.vector ? QelImageCreateHalfPelImages_SSE2_ : QelImageCreateHalfPelImages_C_,
                  f.halfPel)
            << c.what;
    }
    QelProcessorSetCpuIdHookForTesting(nullptr);
    // The dispatching entries reach the installed form: the plain scaling of
    // 8x8 keeps the low 16 bits, the vector one saturates.
    ResetToPlainForms();
    int16_t block[64] = {}, out[64];
    block[18] = 100;
    QelDequant8x8_AUTO_(block, 8, out, 8, 51);
    EXPECT_EQ(25856, out[18]);
    dequant8x8Fn = QelDequant8x8_SSE2_;
    QelDequant8x8_AUTO_(block, 8, out, 8, 51);
    EXPECT_EQ(32767, out[18]);
    ResetToPlainForms();
}

TEST(QelCodecCommonInit, CountedInitialisation)
{
    ASSERT_TRUE(QelH264CodecCommonInitialize());
    EXPECT_NE(QEL_LOG_CATEGORY_INVALID, g_qelH264CodecCommonLog);
    EXPECT_STREQ("QelH264CodecCommon", QelLogCategoryGetName(g_qelH264CodecCommonLog));
    const QelLogCategory category = g_qelH264CodecCommonLog;
    ASSERT_TRUE(QelH264CodecCommonInitialize());
    EXPECT_EQ(category, g_qelH264CodecCommonLog);
    // On this machine the vector forms are installed.
    EXPECT_EQ(QelInvTrans8x8_SSE2_, invTrans8x8Fn.load());
    QelH264CodecCommonUninitialize();
    EXPECT_STREQ("QelH264CodecCommon", QelLogCategoryGetName(g_qelH264CodecCommonLog));
    QelH264CodecCommonUninitialize();
    ResetToPlainForms();
}
