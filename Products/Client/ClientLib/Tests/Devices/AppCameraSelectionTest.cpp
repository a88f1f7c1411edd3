// Camera selection of a logic record over the virtual cameras: the modes a
// camera offers (scripted on the camera layer) filtered by the user's video
// preference and the configured size limits, as the logic hands them to the
// capturer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppDeviceTestSupport.h"
#include "AppLogic.h"
#include "AppLogicMedia.h"
#include "AppLogicTesting.h"
#include "AppMediaControl.h"
#include "ClientTestSupport.h"
#include "SDK/Qel/DeviceManager/QelVideoCapturerManager.h"

namespace
{

// Lets the library turn the format name into its own code, so the scripted modes carry the same
// value the logic compares against.
uint32_t Code(const char* text)
{
    QelMediaFormat f;
    QelMediaFormatConstructFromCStr(&f, text);
    return f.code;
}

// A mode holds the time per frame in nanoseconds, not a rate: 30 fps becomes 1000000000 / 30 =
// 33333333, with the fraction dropped. The rate must not be zero, since it is the divisor.
QelCameraMode Mode(const char* format, int32_t w, int32_t h, int64_t fps)
{
    return {Code(format), w, h, 1000000000LL / fps};
}

// Fixture that ties a logic record to a capturer without a real conference. It owns both objects;
// the record only holds raw pointers to the capturer's media block and to the configuration, so
// they are attached after construction and taken away again before the record is destructed.
class CameraSelection : public device_test::DeviceTest
{
  protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        managers_.Initialize();
        Initialize();
        logic_ = std::make_unique<AppLogic>();
        // A failed assertion leaves SetUp at once but TearDown still runs, which is why TearDown
        // checks whether media_ exists.
        ASSERT_NE(nullptr, AppLogicConstructRecordForTesting(
                               logic_.get(), client_test::OutEventRecorder::Callback, &events_,
                               QelMallocAllocatorGet()));
        logic_->configuration = config_;
        media_ = std::make_unique<QelApp_>();
        ASSERT_NE(nullptr,
                  QelAppCapturerConstruct(&media_->capturer, 16, 9, 124416000, nullptr, 0, nullptr,
                                          nullptr, nullptr, logic_.get(), QelMallocAllocatorGet()));
        logic_->media = media_.get();
        logic_->mediaReady = true;
    }
    void TearDown() override
    {
        if (media_)
        {
            QelAppCapturerSetCamera(&media_->capturer, nullptr, nullptr, false);
            QelAppCapturerDestruct(&media_->capturer);
        }
        StopCameras();
        // The record goes down without the media block and the configuration, which were only lent
        // to it.
        logic_->media = nullptr;
        logic_->configuration = nullptr;
        AppLogicDestructRecordForTesting(logic_.get());
        DeviceSelectionManagerUninitialize(QelMallocAllocatorGet());
        managers_.Stop();
        DeviceTest::TearDown();
    }
    // One camera of that name with those modes, the logic's camera manager
    // over it and the selection manager's choice of it.
    void OneCamera(const char* name, const std::vector<QelCameraMode>& modes)
    {
        // The helper runs once per case, so the manager left by the previous case has to go before
        // the virtual cameras are reset under it. An assertion that fails further down ends only
        // this helper, not the calling test.
        StopCameras();
        QelCameraVirtualReset();
        // The modes are tied to the camera through the id "cam", which must match the first field
        // of the camera added below.
        QelCameraVirtualSetModes("cam", modes.data(), modes.size());
        const QelCameraVirtualCamera camera = {"cam", name, "Maker", 0};
        QelCameraVirtualAdd(&camera);
        ASSERT_TRUE(QelVideoCapturerManagerConstruct(&logic_->videoCapturerManager));
        // Set between construction and start, so that a manager whose start fails is still stopped
        // and destructed by StopCameras.
        logic_->videoCapturerManagerBuilt = true;
        ASSERT_TRUE(QelVideoCapturerManagerStart(&logic_->videoCapturerManager, &Ignore, nullptr));
        ASSERT_TRUE(Hand(device_test::kCamera, {{name, "cam"}}));
    }
    void StopCameras()
    {
        // Makes repeated calls harmless: the first OneCamera of a test arrives here with no
        // manager built.
        if (!logic_->videoCapturerManagerBuilt)
            return;
        // The capturer lets go of its camera before the manager that supplied it is destructed.
        QelAppCapturerSetCamera(&media_->capturer, nullptr, nullptr, false);
        QelVideoCapturerManagerStop(&logic_->videoCapturerManager);
        QelVideoCapturerManagerDestruct(&logic_->videoCapturerManager);
        logic_->videoCapturerManagerBuilt = false;
    }
    // The candidate modes as logged, "WxH@F FMT" each.
    std::vector<std::string> Added()
    {
        std::vector<std::string> out;
        for (const qeltest::LogLine& line : log_->Lines())
        {
            unsigned w = 0, h = 0, fps = 0;
            // %4c stores four characters and no terminator; the fifth, zeroed byte ends the
            // string.
            char format[5] = {};
            const size_t at = line.message.find("Camera configuration added");
            // The text is searched for rather than expected at the start, so a prefix in the
            // logged line does not matter. A line that does not yield all four values is skipped.
            if (at != std::string::npos &&
                std::sscanf(line.message.c_str() + at,
                            "Camera configuration added %u(w) x %u(h) %u(FPS) %4c", &w, &h, &fps,
                            format) == 4)
                out.push_back(std::to_string(w) + "x" + std::to_string(h) + "@" +
                              std::to_string(fps) + " " + format);
        }
        return out;
    }
    static void Ignore(QelDeviceManagerHandle*, int32_t, void*, void*) {}

    device_test::Managers managers_;
    // The record is given this object's address as callback context, so it must outlive the
    // record.
    client_test::OutEventRecorder events_;
    std::unique_ptr<AppLogic> logic_;
    std::unique_ptr<QelApp_> media_;
};

TEST_F(CameraSelection, ModesFollowThePreferenceAndTheLimits)
{
    struct Case
    {
        const char* what;
        const char* camera;
        std::vector<QelCameraMode> modes;
        uint32_t preference;
        uint32_t maxWidth, maxHeight;
        // Compared element by element, so order counts. It is not the scripted order: the second
        // case scripts 640x480 first and expects 320x240 first.
        std::vector<std::string> added;
    };
    // The outcome depends on more than the mode list. With preference 0, 960x720 is kept for "Cam"
    // but dropped for the Logitech name. A limit of 0 leaves that side unset: 640 by 0 still lets
    // 960x720 through.
    const Case cases[] = {
        {"limited bandwidth keeps 352 wide and below",
         "Cam",
         {Mode("I420", 320, 240, 30), Mode("I420", 352, 288, 30), Mode("I420", 640, 480, 30)},
         3,
         0,
         0,
         {"320x240@30 I420", "352x288@30 I420"}},
        {"360p15 lowers 640 wide to 15 fps",
         "Cam",
         {Mode("I420", 640, 480, 30), Mode("I420", 320, 240, 30)},
         22,
         0,
         0,
         {"320x240@30 I420", "640x480@15 I420"}},
        {"best quality on a Logitech 9000 stops at 640",
         "Logitech QuickCam Pro 9000",
         {Mode("I420", 640, 480, 30), Mode("I420", 960, 720, 30)},
         0,
         0,
         0,
         {"640x480@30 I420"}},
        {"best quality elsewhere goes to 960",
         "Cam",
         {Mode("I420", 640, 480, 30), Mode("I420", 960, 720, 30), Mode("I420", 1280, 720, 30)},
         0,
         0,
         0,
         {"640x480@30 I420", "960x720@30 I420"}},
        {"an unknown preference counts as best frame-rate",
         "Cam",
         {Mode("I420", 640, 480, 30), Mode("I420", 960, 720, 30), Mode("I420", 1280, 720, 30)},
         5,
         0,
         0,
         {"640x480@30 I420", "960x720@30 I420"}},
        {"only 720p under limited bandwidth falls back to it at 15 fps",
         "Cam",
         {Mode("I420", 1280, 720, 30)},
         3,
         0,
         0,
         {"1280x720@15 I420"}},
        {"I420 is preferred over YUY2 for the same mode",
         "Cam",
         {Mode("YUY2", 640, 480, 30), Mode("I420", 640, 480, 30)},
         0,
         0,
         0,
         {"640x480@30 I420"}},
        {"one size limit alone limits nothing",
         "Cam",
         {Mode("I420", 640, 480, 30), Mode("I420", 960, 720, 30), Mode("I420", 1920, 1080, 30)},
         0,
         640,
         0,
         {"640x480@30 I420", "960x720@30 I420"}},
    };
    // All cases share one fixture; each rebuilds the camera and overwrites all three settings, so
    // nothing carries over.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        OneCamera(c.camera, c.modes);
        AppConfigurationSetVideoPreferences(config_, c.preference);
        AppConfigurationSetMaxCaptureWidth(config_, c.maxWidth);
        AppConfigurationSetMaxCaptureHeight(config_, c.maxHeight);
        // Added() reads the whole log, so lines from the previous case would otherwise be counted
        // again.
        log_->Clear();
        EXPECT_EQ(0u, SelectAndConfigureCameraWithOptimumCapabilities(logic_.get(), 0));
        EXPECT_TRUE(logic_->cameraSelected);
        EXPECT_NE(nullptr, QelAppCapturerGetCamera_(&media_->capturer));
        EXPECT_EQ(c.added, Added());
        // The unknown preference 5 is replaced by 1, and the record must hold the replacement, not
        // the configured value.
        const uint32_t used = c.preference == 5 ? 1 : c.preference;
        EXPECT_EQ(static_cast<int32_t>(used), logic_->videoPreference);
        EXPECT_TRUE(Logged(std::string("User selected video mode: ") + VideoModeName(used)));
        // An equality of two truths: the warning has to appear for preference 5 and stay away for
        // the other values.
        EXPECT_EQ(c.preference == 5,
                  Logged("Changing unknown user video preferece (5) to Best Frame-rate"));
    }

    // Both limits: exactly the modes within them; the camera is given one.
    OneCamera("Cam", {Mode("I420", 640, 480, 30), Mode("I420", 1280, 720, 30),
                      Mode("I420", 1920, 1080, 30)});
    AppConfigurationSetVideoPreferences(config_, 3);
    AppConfigurationSetMaxCaptureWidth(config_, 1280);
    AppConfigurationSetMaxCaptureHeight(config_, 720);
    log_->Clear();
    EXPECT_EQ(0u, SelectAndConfigureCameraWithOptimumCapabilities(logic_.get(), 0));
    EXPECT_TRUE(Logged("Configured resolution limits 1280x720 in registry"));
    EXPECT_TRUE(Logged("Found configuration of 1920(w)x1080(h), will omit from candidate "
                       "configurations."));
    // 1280x720 equals the limits exactly, so the bounds are inclusive; only 1920x1080 exceeds
    // them.
    EXPECT_FALSE(Logged("Found configuration of 1280(w)x720(h)"));
    EXPECT_FALSE(Logged("Found configuration of 640(w)x480(h)"));
    const QelVideoCapturer* camera = QelAppCapturerGetCamera_(&media_->capturer);
    // Shows that a camera is set at this point, so the null check after the next selection proves
    // that it was removed.
    ASSERT_NE(nullptr, camera);

    // No camera of the selected name: none is set.
    ASSERT_TRUE(Hand(device_test::kCamera, {{"Other", "other"}}));
    log_->Clear();
    // The virtual camera still has the id "cam" while the selection now names "other", so the
    // lookup fails and the call returns 30 instead of 0.
    EXPECT_EQ(30u, SelectAndConfigureCameraWithOptimumCapabilities(logic_.get(), 0));
    EXPECT_FALSE(logic_->cameraSelected);
    EXPECT_EQ(nullptr, QelAppCapturerGetCamera_(&media_->capturer));
    EXPECT_TRUE(Logged("No camera selected as a valid device is not found in SDK device manager"));
}

} // namespace

namespace
{

// Privacy asked outside a conference is only recorded (and reported); a
// camera configured later in the conference does not start sending while it
// holds.
TEST_F(CameraSelection, PrivacyBeforeTheConferenceKeepsTheCameraFromSending)
{
    OneCamera("Cam", {Mode("I420", 640, 480, 30)});
    SetVideoPrivacy(logic_.get(), true);
    EXPECT_TRUE(logic_->cameraHiddenOnJoin);
    ASSERT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_MUTED_VIDEO).size());
    // The state is written directly, as no conference is joined here; the privacy flag recorded
    // before must still hold.
    logic_->state = APP_STATE_JOINED;
    log_->Clear();
    EXPECT_EQ(0u, SelectAndConfigureCameraWithOptimumCapabilities(logic_.get(), 0));
    EXPECT_FALSE(Logged("Starting video capture"));
    EXPECT_NE(2, media_->capturer.videoState);

    // Without privacy the same configuration starts sending; the capturer
    // here has no conference participant to send to, so the start fails and
    // is reported with message 34.
    logic_->cameraHiddenOnJoin = false;
    // Detaches the camera of the first run so the next call sets it from scratch.
    QelAppCapturerSetCamera(&media_->capturer, nullptr, nullptr, false);
    events_.Clear();
    log_->Clear();
    // Still 0: configuring the camera succeeds even though sending does not, and the failure is
    // seen only in the log and the user message.
    EXPECT_EQ(0u, SelectAndConfigureCameraWithOptimumCapabilities(logic_.get(), 0));
    EXPECT_TRUE(Logged("Starting video capture"));
    EXPECT_TRUE(Logged("QelAppCapturerStartVideo() returned error!"));
    const auto messages = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE);
    // Must stop the test on a mismatch, because the next line reads the first element.
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(34, client_test::UserMessageOf(messages[0]).messageType);
    logic_->state = APP_STATE_IDLE;
}

} // namespace
