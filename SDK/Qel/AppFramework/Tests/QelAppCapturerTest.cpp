// The capturer record: participant attachment, the construction log of the
// encode budget, layer counts and statistics.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Network/QelNetworkTesting.h"
#include "QelAppCapturer.h"
#include "QelAppCapturerInternal.h"
#include "QelAppFramework.h"
#include "QelAppParticipantTestSupport.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"

namespace
{

// Exercises the capturer record on its own, partly by writing its fields directly and reading back
// what the accessors make of them. No media flows: the fixture brings the framework up on a
// virtual network with one loopback interface, and each test builds a capturer on its stack and
// destructs it before the fixture shuts the framework down. Only the attachment test makes a
// participant, which it leaves in slot_ for the fixture to destruct.
QelAllocator* Malloc()
{
    return QelMallocAllocatorGetDefault();
}

class QelAppCapturerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelAppFrameworkInitialize());
        qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
    }
    // The participant goes before the framework it was built on, and the virtual back end is
    // switched off last.
    void TearDown() override
    {
        if (slot_)
            QelAppParticipantDestruct(&slot_);
        QelNetworkVirtualAnswerEmptyAfter(SIZE_MAX);
        QelAppFrameworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
    }
    bool Construct(QelAppCapturer* c, QelAppParticipantHandle participant = nullptr)
    {
        return QelAppCapturerConstruct(c, 16, 9, 124416000, nullptr, 0, nullptr, nullptr,
                                       participant, nullptr, Malloc()) == c;
    }

    QelAppParticipant* slot_ = nullptr;
};

// Attaching links both sides: the capturer points at the local participant and the participant's
// echo suppressor, and the local participant points back. A second attach is refused. Detaching
// clears the capturer's two pointers, so repeating it returns false.
TEST_F(QelAppCapturerTest, AttachOnceDetachOnlyWhenAttached)
{
    ASSERT_EQ(qeltest::ConstructLoopbackParticipant(&slot_, 0, nullptr), 0);
    QelAppCapturer c;
    ASSERT_TRUE(Construct(&c));
    EXPECT_FALSE(QelAppCapturerDetachParticipant_(&c));
    ASSERT_TRUE(QelAppCapturerAttachParticipant_(&c, &slot_));
    QelLocalParticipant* lp = QelAppParticipantGetLocalParticipant(&slot_);
    EXPECT_EQ(c.localParticipant, lp);
    EXPECT_EQ(QelLocalParticipantGetAppCapturer_(lp), &c);
    EXPECT_EQ(c.echoSuppressor, QelAppParticipantGetAudioAes(&slot_));
    EXPECT_FALSE(QelAppCapturerAttachParticipant_(&c, &slot_));
    EXPECT_TRUE(QelAppCapturerDetachParticipant_(&c));
    EXPECT_EQ(c.localParticipant, nullptr);
    EXPECT_EQ(c.echoSuppressor, nullptr);
    EXPECT_FALSE(QelAppCapturerDetachParticipant_(&c));
    QelAppCapturerDestruct(&c);
}

TEST_F(QelAppCapturerTest, ConstructionLogsTheBudgetInFourUnits)
{
    QelAppCapturer c;
    {
        qeltest::LogCapture log("QelAppFramework", {QEL_LOG_LEVEL_INFO});
        ASSERT_TRUE(Construct(&c));
        // Without a resource monitor the budget is unlimited.
        EXPECT_EQ(c.cpuPixelRate, 0xFFFFFFFFu);
        EXPECT_EQ(c.encoderThreadBudget, 1u);
        EXPECT_TRUE(log.Contains("(4294967295 pix/sec)"));
    }
    qeltest::LogCapture log("QelAppFramework", {QEL_LOG_LEVEL_INFO});
    // This is 1280 x 720 x 30, hence 1.00 for 720p. Dividing it by 960 x 540 x 30 = 15552000 gives
    // 1.777..., logged as 1.77: the digits are cut off, not rounded.
    c.cpuPixelRate = 27648000;
    QelAppCapturerLogCpuBudget_(&c);
    EXPECT_EQ(log.Joined(),
              "CPU based maximum video encoding is limited to 4.00 360p@30 = 1.77 540p@30 = "
              "1.00 720p@30 = 0.44 1080p@30 (27648000 pix/sec)");
    QelAppCapturerDestruct(&c);
}

TEST_F(QelAppCapturerTest, TemporalLayersFromTheTemporalMode)
{
    QelAppCapturer c;
    ASSERT_TRUE(Construct(&c));
    // Indexed by mode: 1 to 3 give that many layers, 4 also gives 3, and 0 and 5 give none.
    const uint32_t expected[] = {0, 1, 2, 3, 3, 0};
    for (uint32_t mode = 0; mode < 6; ++mode)
    {
        c.lastEncodedFrameStats[3] = mode;
        EXPECT_EQ(QelAppCapturerGetNumVideoTemporalLayersEncoded(&c), expected[mode]) << mode;
    }
    EXPECT_EQ(QelAppCapturerGetNumVideoTemporalLayersEncoded(nullptr), 0u);
    QelAppCapturerDestruct(&c);
}

TEST_F(QelAppCapturerTest, NoStatisticsDuringACameraChange)
{
    QelAppCapturer c;
    ASSERT_TRUE(Construct(&c));
    QelVideoCapturerInfo info = {};
    QelRateTrackerConstruct(&info.captureRateTracker, QelTimeSecs(1), Malloc());
    c.externalVideo = &info;
    // Filled with ones so that the zeros checked below can only come from the call.
    QelAppCapturerStats stats = {1, 1, 1, 1, 1};
    EXPECT_FALSE(QelAppCapturerGetVideoStats_(&c, &stats)); // not sending
    c.videoState = 2;
    c.cameraSwitching = 1;
    EXPECT_FALSE(QelAppCapturerGetVideoStats_(&c, &stats));
    c.cameraSwitching = 0;
    EXPECT_TRUE(QelAppCapturerGetVideoStats_(&c, &stats));
    EXPECT_EQ(stats.iFramesSent, 0u); // no encoder yet
    EXPECT_EQ(stats.sendBitRate, 0u);
    // The info record lives on this stack, so the capturer must let go of it before the tracker
    // and the capturer are destructed.
    c.videoState = 0;
    c.externalVideo = nullptr;
    QelRateTrackerDestruct(&info.captureRateTracker);
    QelAppCapturerDestruct(&c);
}

} // namespace
