// The camera choice over virtual cameras, video and preview start and stop
// sharing the camera, and the send bit-rate cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelAppCapturerVideoTestSupport.h"
#include "SDK/Qel/Ui/Tests/QelGlTestFixture.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace
{

using qeltest::FourCc;
using qeltest::kInterval30;

// Checks how a capturer picks a camera mode and how video and preview share one camera. The choice
// test walks a table: each row builds a capturer with a pixel budget, sets a virtual camera on it
// and compares the chosen mode, its rates and the logged score with the row. The sharing test
// starts and stops in a fixed sequence and reads the virtual camera's counters, which carry over
// from step to step, so its steps cannot be reordered. The remaining tests cover refused starts,
// the send bit-rate cap and zero rates.
struct Mode
{
    const char* format;
    int32_t width;
    int32_t height;
    int64_t interval;
};

// One case of the choice table. Rows that expect a refusal end at ok; the defaulted fields after
// it are then not read.
struct ChoiceRow
{
    const char* name;
    std::vector<Mode> modes;
    bool given; // passed as the capability list, in this order
    // In pixels per second: 27648000 is 1280 x 720 x 30, so 720p at 30 just fits, while 2764800
    // allows 640x360 at no more than 12.
    uint32_t budget;
    // Refuses a mode that fits only at a lowered rate: with the 2764800 budget the same mode is
    // taken at 10 frames per second without strict and rejected with it.
    bool strict;
    bool mjpeg;
    bool ok;
    const char* format = nullptr; // the chosen mode
    uint32_t cropWidth = 0, cropHeight = 0, captureRate = 0, encodeRate = 0;
    const char* score = nullptr; // the chosen mode's score line
};

// Only its registration matters: the choice accepts MJPG once a decoder is set, and the test that
// uses this never starts the camera.
bool DecodeNothing(const uint8_t*, uint32_t, uint8_t* [3], uint32_t[3], uint32_t, uint32_t, void*)
{
    return false;
}

class QelAppCapturerCameraTest : public qeltest::CapturerVideoTest
{
};

// With a renderer that shows the preview.
class QelAppCapturerPreviewTest : public qeltest::CapturerVideoTestOn<qelui::GlTest>
{
};

TEST_F(QelAppCapturerCameraTest, ChoosesTheBestModeWithinTheBudget)
{
    // 1/24 s in nanoseconds, rounded down; the row that uses it expects both rates to come out as
    // exactly 24.
    const int64_t at24 = 41666666;
    const Mode yuyv720 = {"YUYV", 1280, 720, kInterval30};
    const Mode yuyv360 = {"YUYV", 640, 360, kInterval30};
    const Mode vuy360 = {"2vuy", 640, 360, kInterval30};
    const Mode i420360 = {"I420", 640, 360, kInterval30};
    const Mode mjpg360 = {"MJPG", 640, 360, kInterval30};
    const Mode mjpg720 = {"MJPG", 1280, 720, kInterval30};
    // clang-format off
    const std::vector<ChoiceRow> rows = {
        // name, modes, given as a list, budget, strict, MJPEG decoder, ok,
        // chosen format, crop, capture and encode rates, score line
        {"720p at 30 within 27648000", {yuyv720}, false, 27648000, false, false, true,
         "YUYV", 1280, 720, 30, 30, "Score = {1, 4, 921600, 30, 1, 100}"},
        {"640x480 crops to 640x360", {{"YUYV", 640, 480, kInterval30}}, false, 27648000, false, false, true,
         "YUYV", 640, 360, 30, 30, "Score = {1, 4, 230400, 30, 1, 75}"},
        {"CPU rate 12 is captured at 10", {yuyv360}, false, 2764800, false, false, true,
         "YUYV", 640, 360, 10, 10, "Score = {1, 1, 10, 230400, 1, 100}"},
        {"strict skips it", {yuyv360}, false, 2764800, true, false, false},
        {"equal scores keep the earlier", {yuyv360, vuy360}, true, 27648000, false, false, true,
         "YUYV", 640, 360, 30, 30, nullptr},
        {"equal scores keep the earlier, reversed", {vuy360, yuyv360}, true, 27648000, false, false, true,
         "2vuy", 640, 360, 30, 30, nullptr},
        {"I420 beats 2vuy and MJPG", {mjpg360, vuy360, i420360}, true, 27648000, false, true, true,
         "I420", 640, 360, 30, 30, "Score = {1, 4, 230400, 30, 2, 100}"},
        {"2vuy beats MJPG", {mjpg360, vuy360}, true, 27648000, false, true, true,
         "2vuy", 640, 360, 30, 30, nullptr},
        // The camera object lists no MJPEG modes of its own: they come as a list.
        {"MJPG with a decoder", {mjpg720}, true, 27648000, false, true, true,
         "MJPG", 1280, 720, 30, 30, "Score = {1, 4, 921600, 30, 0, 100}"},
        {"MJPG refused without a decoder", {mjpg720}, true, 27648000, false, false, false},
        {"24 fps is class 3", {{"YUYV", 640, 360, at24}}, false, 27648000, false, false, true,
         "YUYV", 640, 360, 24, 24, "Score = {1, 3, 24, 230400, 1, 100}"},
    };
    // clang-format on
    int n = 0;
    for (const ChoiceRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The budget is given at construction, so each row needs its own capturer.
        QelAppCapturer* c = Construct(row.budget);
        if (row.mjpeg)
            QelAppCapturerRegisterMjpegCallback_(c, &DecodeNothing);
        std::vector<QelCameraMode> modes;
        for (const Mode& m : row.modes)
            modes.push_back({FourCc(m.format), m.width, m.height, m.interval});
        // A new id per row ties the refusal message to its row: the strict row, fourth in the
        // table, looks for "cam3 not supported".
        const std::string id = "cam" + std::to_string(n++);
        QelVideoCapturer* camera = Camera(id.c_str(), modes);
        QelVector_QelVideoCapturerCapability given;
        QelVector_QelVideoCapturerCapabilityConstructDefault(&given, QelMallocAllocatorGet());
        // The order of the modes is kept, because the two rows with equal scores expect the first
        // in the list to win.
        for (const Mode& m : row.modes)
        {
            QelMediaFormat f;
            QelMediaFormatConstructFromCStr(&f, m.format);
            QelVideoCapturerCapability cap;
            QelVideoCapturerCapabilityConstruct(&cap, &f, m.width, m.height, m.interval);
            QelVector_QelVideoCapturerCapabilityPushBack(&given, &cap);
            QelVideoCapturerCapabilityDestruct(&cap);
        }
        // Has to exist before the camera is set, as the score line and the refusal are logged
        // during that call.
        qeltest::LogCapture log("QelAppFramework", {QEL_LOG_LEVEL_INFO});
        // With no list passed, the choice has to come from the modes the camera itself offers.
        EXPECT_EQ(QelAppCapturerSetCamera(c, camera, row.given ? &given : nullptr, row.strict),
                  row.ok);
        QelVector_QelVideoCapturerCapabilityDestruct(&given);
        if (!row.ok)
        {
            EXPECT_EQ(QelAppCapturerGetCamera_(c), nullptr);
            EXPECT_TRUE(log.Contains(id + " not supported"));
        }
        else
        {
            ASSERT_EQ(QelAppCapturerGetCamera_(c), camera);
            const QelVideoCapturerInfo* info = Info();
            EXPECT_EQ(info->format, FourCc(row.format));
            // A 640x480 mode is cut to 640x360, which keeps 230400 of 307200 pixels: the 75 that
            // ends its score line.
            EXPECT_EQ(info->cropWidth, row.cropWidth);
            EXPECT_EQ(info->cropHeight, row.cropHeight);
            EXPECT_EQ(info->captureRate, row.captureRate);
            EXPECT_EQ(info->encodeRate, row.encodeRate);
            if (row.score != nullptr)
            {
                EXPECT_TRUE(log.Contains(row.score)) << log.Joined();
            }
        }
        QelAppCapturerDestruct(c);
        // Cleared together with the destruction, so that the fixture's flag does not stand for a
        // capturer that is gone.
        constructed_ = false;
    }
}

TEST_F(QelAppCapturerPreviewTest, VideoAndPreviewShareTheCamera)
{
    QelAppCapturer* c = Construct(27648000, 16, 9, true);
    QelVideoCapturer* camera = Camera("cam", {{FourCc("YUYV"), 1280, 720, kInterval30}});
    ASSERT_TRUE(QelAppCapturerSetCamera(c, camera, nullptr, false));
    // Kept to compare addresses: setting the same camera must leave this very object in place.
    // After the change to the other camera below, Info() is asked again instead.
    QelVideoCapturerInfo* info = Info();
    // The same camera again changes nothing.
    EXPECT_TRUE(QelAppCapturerSetCamera(c, camera, nullptr, false));
    EXPECT_EQ(Info(), info);

    ASSERT_TRUE(QelAppCapturerStartVideo(c));
    EXPECT_EQ(c->videoState, 2);
    // starts and stops are running totals, while startedSessions falls back to 0 once nobody uses
    // the camera.
    EXPECT_EQ(QelCameraVirtualGetInfo("cam").starts, 1u);
    // 921600 / 3 + 1200000, the formula's value for 1280x720, as no user limit is set yet.
    EXPECT_EQ(QelLocalSourceGetMaxBitRate(&info->localSource), 1507200u);
    // The lower of formula and user limit holds, so 1000000 replaces 1507200 at once on the
    // running source.
    QelAppCapturerSetMaxVideoSendBitRate_(c, 1000000);
    EXPECT_EQ(QelLocalSourceGetMaxBitRate(&info->localSource), 1000000u);
    QelAppCapturerSetAutoMaxVideoSendBitRate_(c, false);
    EXPECT_EQ(QelLocalSourceGetMaxBitRate(&info->localSource), 1000000u);
    QelAppCapturerSetAutoMaxVideoSendBitRate_(c, true);
    EXPECT_EQ(QelLocalSourceGetMaxBitRate(&info->localSource), 1000000u);

    // The preview joins the running camera; stopping video leaves it running.
    QelAppRenderer* renderer = Renderer()->get();
    ASSERT_TRUE(QelAppCapturerStartPreview(c, renderer));
    EXPECT_TRUE(renderer->previewEnabled);
    EXPECT_NE(renderer->previewStream, nullptr);
    // A second start is refused, but it must leave the running preview and the camera's single
    // start alone.
    EXPECT_FALSE(QelAppCapturerStartPreview(c, renderer));
    EXPECT_EQ(QelCameraVirtualGetInfo("cam").starts, 1u);
    // Video started the camera, yet the preview still needs it: the camera stops only when the
    // last of the two leaves.
    QelAppCapturerStopVideo(c);
    EXPECT_EQ(QelCameraVirtualGetInfo("cam").stops, 0u);
    EXPECT_EQ(QelCameraVirtualGetInfo("cam").startedSessions, 1u);
    QelAppCapturerStopPreview(c);
    EXPECT_EQ(QelCameraVirtualGetInfo("cam").stops, 1u);
    EXPECT_FALSE(renderer->previewEnabled);
    EXPECT_EQ(renderer->previewStream, nullptr);

    // Video while the preview runs, then a camera change restarts both.
    ASSERT_TRUE(QelAppCapturerStartPreview(c, renderer));
    ASSERT_TRUE(QelAppCapturerStartVideo(c));
    // The second start in total: the preview started the camera again and video joined it.
    EXPECT_EQ(QelCameraVirtualGetInfo("cam").starts, 2u);
    QelVideoCapturer* other = Camera("other", {{FourCc("I420"), 640, 360, kInterval30}});
    // Changing the camera under running video and preview moves both: the old one keeps no
    // session, and the new one is started once for the two.
    ASSERT_TRUE(QelAppCapturerSetCamera(c, other, nullptr, false));
    EXPECT_EQ(c->videoState, 2);
    EXPECT_EQ(c->previewState, 2);
    EXPECT_EQ(QelCameraVirtualGetInfo("cam").startedSessions, 0u);
    EXPECT_EQ(QelCameraVirtualGetInfo("other").starts, 1u);
    // The user limit of 1000000 is still set, but the smaller picture's own cap lies below it and
    // therefore wins.
    EXPECT_EQ(QelLocalSourceGetMaxBitRate(&Info()->localSource), 710800u); // 2 x 230400 + 250000

    // Removing the camera stops everything.
    EXPECT_TRUE(QelAppCapturerSetCamera(c, nullptr, nullptr, false));
    // No stop call came first: setting a null camera ends video and preview by itself.
    EXPECT_EQ(c->videoState, 0);
    EXPECT_EQ(c->previewState, 0);
    EXPECT_EQ(QelCameraVirtualGetInfo("other").startedSessions, 0u);
}

TEST_F(QelAppCapturerCameraTest, VideoNeedsACameraAndAParticipant)
{
    QelAppCapturer* c = Construct(27648000);
    EXPECT_FALSE(QelAppCapturerStartVideo(c));
    EXPECT_FALSE(QelAppCapturerStartPreview(c, nullptr));
    ASSERT_TRUE(QelAppCapturerSetCamera(c, Camera("cam", {{FourCc("YUYV"), 640, 360, kInterval30}}),
                                        nullptr, false));
    EXPECT_FALSE(QelAppCapturerStartVideo(c)); // not attached: nothing to register
    EXPECT_EQ(c->videoState, 0);
    // The refusal must come without the camera having been switched on.
    EXPECT_EQ(QelCameraVirtualGetInfo("cam").starts, 0u);
}

TEST_F(QelAppCapturerCameraTest, SendCapFormula)
{
    struct
    {
        // 0xFFFFFFFF is the largest uint32_t, so as a user limit it never lowers the result and
        // the formula shows through.
        uint32_t w, h, user, cap;
    } const rows[] = {
        {1280, 720, 0xFFFFFFFFu, 1507200}, // 921600 / 3 + 1200000
        {1280, 720, 1000000, 1000000},
        {320, 180, 0xFFFFFFFFu, 329600},    // 9 x 57600 / 4 + 200000
        {640, 360, 0xFFFFFFFFu, 710800},    // 2 x 230400 + 250000
        {1920, 1080, 0xFFFFFFFFu, 3036800}, // 2073600 / 2 + 2000000
    };
    for (const auto& r : rows)
        EXPECT_EQ(QelAppCapturerSendBitRateCap_(r.w, r.h, r.user), r.cap) << r.w << "x" << r.h;
}

TEST_F(QelAppCapturerCameraTest, ZeroRatesAreTakenAsOne)
{
    QelAppCapturer* c = Construct(27648000);
    qeltest::LogCapture log("QelAppFramework", {QEL_LOG_LEVEL_WARNING});
    QelAppCapturerSetMaxEncodeRate_(c, 0);
    QelAppCapturerSetMaxPreviewRate_(c, 0);
    EXPECT_EQ(c->userMaxEncodeRate, 1u);
    EXPECT_EQ(c->maxPreviewRate, 1u);
    // One warning from each of the two setters.
    EXPECT_EQ(log.Messages().size(), 2u);
    // A camera chosen now divides by them without fault.
    ASSERT_TRUE(QelAppCapturerSetCamera(c, Camera("cam", {{FourCc("YUYV"), 640, 360, kInterval30}}),
                                        nullptr, false));
    // 30 frames per second from the camera over a preview rate of 1.
    EXPECT_EQ(Info()->previewDivider, 30u);
}

} // namespace
