// Camera selection, the capture modes offered to the capturer by the user's
// video preference, and the debounced start and stop of sending video.
#include "AppConfiguration.h"
#include "AppDeviceDetail.h"
#include "AppDeviceSelection.h"
#include "AppLogicDevices.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaControl.h"
#include "SDK/Qel/DeviceManager/QelVideoCapturerManager.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

namespace
{

constexpr uint32_t kCamera = 3;
// Real camera indexes are kept below 30 by the limits on the searches here, so 30 can stand for no
// camera.
constexpr uint32_t kNone = 30;
// Frame intervals are in nanoseconds, so a rate is this value divided by the interval and the
// reverse.
constexpr int64_t kSecond = 1000000000;
constexpr QelTime kMillisecond = 1000000;
const char kSelect[] = "SelectAndConfigureCameraWithOptimumCapabilities";
const char kStartStop[] = "LogicStartStopCamera";

typedef std::vector<QelVideoCapturerCapability> Modes;

struct PreferenceName
{
    uint32_t value;
    const char* name;
};
// The preferences ValidPreference accepts. A stored value missing here is replaced by 1, so a new
// preference must be added to this table before the rules below can see it.
constexpr PreferenceName kPreferences[] = {
    {0, "Best Quality"},    {1, "Best Frame-rate"},
    {2, "Best resolution"}, {3, "Limited Bandwidth"},
    {4, "360p30"},          {10, "450p30"},
    {11, "720p15"},         {12, "720p30"},
    {20, "1080p30"},        {22, "360p15"},
    {50, "SVGA"},           {51, "VGA"},
    {52, "SubHD"},          {53, "HD"},
    {54, "HD1080"},
};

bool KnownPreference(uint32_t preference)
{
    for (const PreferenceName& p : kPreferences)
        if (p.value == preference)
            return true;
    return false;
}

// Whole frames per second, rounded down: 33333333 ns gives 30 and 33366666 ns gives 29. An
// interval of zero or less counts as 30, which also avoids a division by zero.
uint32_t Rate(const QelVideoCapturerCapability& mode)
{
    return mode.minFrameInterval > 0 ? static_cast<uint32_t>(kSecond / mode.minFrameInterval) : 30;
}

// The rate must not be zero. The interval is rounded down, so the rates used here survive the way
// back through Rate: 60 becomes 16666666 ns, which reads as 60 again.
void SetRate(QelVideoCapturerCapability& mode, uint32_t rate)
{
    mode.minFrameInterval = kSecond / rate;
}

// The callers pass a buffer of five characters: the four of the format code and the terminator.
const char* FormatText(const QelVideoCapturerCapability& mode, char* text)
{
    return QelMediaFormatToCStr(&mode.mediaFormat, text);
}

QelVideoCapturerCapability Mode(uint32_t fourcc, int32_t width, int32_t height, uint32_t rate)
{
    // Value-initialised, so fields not set below are zero rather than leftover stack content.
    QelVideoCapturerCapability mode{};
    mode.mediaFormat.code = fourcc;
    mode.width = width;
    mode.height = height;
    SetRate(mode, rate);
    return mode;
}

bool Contains(const char* text, const char* part)
{
    return std::strstr(text, part) != nullptr;
}

// Lowers a mode's rate to `cap` when above it; true when lowered.
bool Cap(QelVideoCapturerCapability& mode, uint32_t cap, uint32_t* before)
{
    *before = Rate(mode);
    // A rate equal to the cap is left alone, so the camera keeps its exact interval. The old rate
    // has been stored for the caller by then, lowered or not.
    if (*before <= cap)
        return false;
    SetRate(mode, cap);
    return true;
}

// Picks modes mainly by width, lowers the rate where a preference asks for it, and falls back to
// the camera's smallest modes when nothing is kept. Preferences without a case of their own, such
// as 0, 1, 2 and 50 to 54, share the default rule.
void DesktopRules(const char* name, uint32_t preference, const Modes& modes, Modes& out)
{
    // For the two named capture sources modes of 60 fps and more are dropped under preferences 12
    // and 20. A 1280 wide mode at 60 fps is kept for other cameras but omitted here, while the
    // same mode at 30 fps stays.
    const bool ordinary =
        !Contains(name, "Decklink Video Capture") && std::strcmp(name, "Zelto Capture Source") != 0;
    const bool logitech =
        Contains(name, "Logitech") && (Contains(name, "9000") || Contains(name, "905"));
    char text[5];
    // Iterates over copies, because the rate may be lowered below and the caller's list must not
    // change.
    for (QelVideoCapturerCapability mode : modes)
    {
        const int32_t w = mode.width;
        const uint32_t f = Rate(mode);
        bool keep = false;
        uint32_t lowerTo = 0;
        switch (preference)
        {
        case 3:
            keep = w <= 352;
            break;
        case 4:
            keep = w <= 640;
            // Only the 640 wide modes are slowed down: 640 at 60 fps becomes 30, while 320 at 60
            // fps keeps its rate.
            lowerTo = w == 640 && f > 30 ? 30 : 0;
            break;
        case 10:
            keep = w <= 800;
            break;
        case 11:
            // No rate is lowered for 720p15 here; the limit of 15 is set on the encoder in
            // StartVideoCapt.
            keep = w <= 1280;
            break;
        case 12:
            keep = w <= 1280 && (f < 60 || ordinary);
            break;
        case 20:
            keep = w <= 1920 && (f < 60 || ordinary);
            break;
        case 22:
            keep = w <= 640;
            lowerTo = w == 640 && f > 15 ? 15 : 0;
            break;
        default:
            // Modes wider than 640 and up to 960 are kept except on the Logitech models matched
            // above. An 800 wide mode thus passes for other cameras and is omitted for those.
            keep = w <= 640 || (w <= 960 && !logitech);
            break;
        }
        if (!keep)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect,
                          "Camera configuration of %4u(w) x %4u(h) is omitted based on selected "
                          "video mode",
                          static_cast<unsigned>(w), static_cast<unsigned>(mode.height));
            continue;
        }
        if (lowerTo)
        {
            SetRate(mode, lowerTo);
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect,
                          "Frame-rate for camera configuration of %4u(w) x %4u(h) lowered from %d "
                          "to %d based on selected video mode",
                          static_cast<unsigned>(w), static_cast<unsigned>(mode.height),
                          static_cast<int>(f), static_cast<int>(lowerTo));
        }
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect,
                      "Camera configuration added %4u(w) x %4u(h) %u(FPS) %s",
                      static_cast<unsigned>(w), static_cast<unsigned>(mode.height), Rate(mode),
                      FormatText(mode, text));
        out.push_back(mode);
    }
    // The fallback reads the first mode, so an empty list has to leave here. The result is then
    // empty as well.
    if (!out.empty() || modes.empty())
        return;
    // Nothing fits the preference: the camera's smallest modes, at 15 fps
    // from 640 wide on.
    int32_t smallest = modes.front().width;
    for (const QelVideoCapturerCapability& mode : modes)
        smallest = std::min(smallest, mode.width);
    for (QelVideoCapturerCapability mode : modes)
    {
        if (mode.width != smallest)
            continue;
        // 66666666 ns is 15 fps. A camera whose only mode is 1280x720 at 30 fps, under preference
        // 4, has nothing up to 640 wide; it ends up here and is offered that mode at 15 fps.
        if (mode.width >= 640 && Rate(mode) >= 16)
            mode.minFrameInterval = 66666666;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect,
                      "Camera configuration added %4u(w) x %4u(h) %u(FPS) %s despite user "
                      "preferences",
                      static_cast<unsigned>(mode.width), static_cast<unsigned>(mode.height),
                      Rate(mode), FormatText(mode, text));
        out.push_back(mode);
    }
}

// The room system's counterpart of DesktopRules: named capture devices get one fixed mode, other
// cameras are matched against the exact size of the preference, with fallbacks at the end.
void RoomRules(const char* name, uint32_t preference, const Modes& modes, Modes& out)
{
    // The fixed mode for a capture device takes its format from the first usable mode; the
    // constant serves only when the device lists none.
    const uint32_t fourcc =
        modes.empty() ? QEL_MEDIAFORMAT_FOURCC('2', 'v', 'u', 'y') : modes.front().mediaFormat.code;
    const char* mode = VideoModeName(preference);
    if (strcasecmp(name, "Decklink Video Capture") == 0 ||
        strcasecmp(name, "Zelto Capture Source") == 0)
    {
        const bool decklink = strcasecmp(name, "Decklink Video Capture") == 0;
        // The device's own list is not searched for this size. Preference 54 gives 1920x1080 at 30
        // fps for Decklink and 60 for the other source; any other preference gives 1280x720 at 60.
        const QelVideoCapturerCapability chosen = preference == 54
                                                      ? Mode(fourcc, 1920, 1080, decklink ? 30 : 60)
                                                      : Mode(fourcc, 1280, 720, 60);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect,
                      decklink ? "Found Black Magic or equivalent capture device, configuring it "
                                 "to %s %u(w)x%u(h)x%u(fps)."
                               : "Found Zelto Capture or equivalent capture device, configuring "
                                 "it to %s %u(w)x%u(h)x%u(fps).",
                      mode, static_cast<unsigned>(chosen.width),
                      static_cast<unsigned>(chosen.height), Rate(chosen));
        out.push_back(chosen);
        return;
    }
    if (strcasecmp(name, "AJA Capture Filter") == 0)
    {
        out.push_back(Mode(QEL_MEDIAFORMAT_FOURCC('Y', 'U', 'Y', '2'), 1280, 720, 60));
        return;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect, "User selected video mode: %s", mode);
    for (QelVideoCapturerCapability candidate : modes)
    {
        const int32_t w = candidate.width;
        const int32_t h = candidate.height;
        uint32_t original = 0;
        uint32_t before = 0;
        // The first of two caps. It brings the mode to 60 fps at most before the rate tests below
        // and keeps the camera's real rate in original for the log.
        Cap(candidate, 60, &original);
        bool keep = false;
        uint32_t cap = 60;
        switch (preference)
        {
        case 51:
            keep = w == 640;
            cap = 30;
            break;
        case 52:
            // Takes widths from 960 to 1279, so a 960x540 and a 1024x576 mode both qualify, while
            // 1280 is left to the HD preference.
            keep = w >= 960 && w < 1280;
            cap = 30;
            break;
        case 53:
            keep = w == 1280 && h == 720 && Rate(candidate) >= 15;
            break;
        case 54:
            // The mode must reach 15 fps and is then capped at 15, so full HD candidates from this
            // case all run at that rate.
            keep = w == 1920 && h == 1080 && Rate(candidate) >= 15;
            cap = 15;
            break;
        default:
            // Preferences without a case above, among them 50 but also desktop ones such as 12,
            // look for modes 800 wide.
            keep = w == 800;
            cap = 30;
            break;
        }
        if (!keep)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect,
                          "Candidate configuration of %u(w)x%u(h) will be omitted",
                          static_cast<unsigned>(w), static_cast<unsigned>(h));
            continue;
        }
        // The cap has to be the first operand: it does the lowering, and with the test of original
        // in front a 120 fps mode would skip it. That test covers modes lowered by the first cap
        // alone, such as 120 to 60 fps under preference 53.
        if (Cap(candidate, cap, &before) || original > 60)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect,
                          "Lowered frame-rate for candidate configuration of %u(w)x%u(h) from %d "
                          "to %d",
                          static_cast<unsigned>(w), static_cast<unsigned>(h),
                          static_cast<int>(original), static_cast<int>(Rate(candidate)));
        out.push_back(candidate);
    }
    // HD falls back to the SubHD widths first, and only then to 640 below. Both fallbacks take the
    // modes from the input, with the camera's own rates and without the caps above.
    if (out.empty() && preference == 53)
        for (const QelVideoCapturerCapability& candidate : modes)
            if (candidate.width >= 960 && candidate.width < 1280)
                out.push_back(candidate);
    // The last resort. A camera without a 640 wide mode leaves the list empty.
    if (out.empty())
        for (const QelVideoCapturerCapability& candidate : modes)
            if (candidate.width == 640)
                out.push_back(candidate);
}

// The camera at `index` of the manager, when it has the selected name.
QelVideoCapturer* CameraNamed(QelVideoCapturerManager* manager, size_t index, const char* name)
{
    QelVideoCapturer* camera = QelVideoCapturerManagerGetCapturerAt(manager, index);
    if (camera == nullptr)
        return nullptr;
    const char* cameraName = QelStringGetCStr(QelVideoCapturerGetName(camera));
    return DeviceSelectionManagerIsSameDeviceName(kCamera, cameraName, name) ? camera : nullptr;
}

// Step 2: the selected camera in the manager (the selected index first),
// NULL when it is missing or suspended.
QelVideoCapturer* FindSelectedCamera(AppLogic* logic, uint32_t selected, const char* name,
                                     uint32_t* index)
{
    if (!logic->videoCapturerManagerBuilt)
        return nullptr;
    QelVideoCapturerManager* manager = &logic->videoCapturerManager;
    // Limited to 30 so that an index found here cannot equal kNone.
    const size_t count = std::min<size_t>(QelVideoCapturerManagerGetNumOfCapturers(manager), 30);
    QelVideoCapturer* camera = nullptr;
    if (selected < count)
    {
        camera = CameraNamed(manager, selected, name);
        // A suspended camera at the selected index is still held in camera, so the search below
        // does not run and the function ends with NULL instead of taking another one of the same
        // name.
        if (camera && !QelVideoCapturerIsSuspended(camera))
        {
            *index = selected;
            return camera;
        }
    }
    // Runs only when the selected index did not lead to a camera of that name, for example after
    // the manager's order changed. The first match ends the search.
    for (size_t i = 0; i < count && camera == nullptr; ++i)
        if ((camera = CameraNamed(manager, i, name)) != nullptr)
            *index = static_cast<uint32_t>(i);
    if (camera && QelVideoCapturerIsSuspended(camera))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, kSelect,
                      "Selected device %s for %s is a suspended device", name, "camera");
        return nullptr;
    }
    return camera;
}

// Common way out when no camera can be used. Clearing cameraSelected matters beyond this function:
// StartVideoCapt refuses to start and SetVideoCaptureDevice shows no preview without it. The media
// must exist, which the caller has checked.
uint32_t NoCamera(AppLogic* logic)
{
    QelAppCapturerSetCamera(&AppMediaGateMedia(logic)->capturer, nullptr, nullptr, false);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect,
                  "No camera selected as a valid device is not found in SDK device manager");
    logic->cameraSelected = false;
    return kNone;
}

uint32_t ValidPreference(AppLogic* logic)
{
    // Without a configuration the preference is 0, which the table knows, so the replacement below
    // does not apply.
    const uint32_t stored =
        logic->configuration ? AppConfigurationGetVideoPreferences(logic->configuration) : 0;
    if (KnownPreference(stored))
        return stored;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect, "Changing unknown user video preferece (%d) to %s",
                  static_cast<int>(stored), VideoModeName(1));
    // The replacement is used for this selection only; the stored setting is not changed here.
    return 1;
}

uint32_t StartStopTimerMs(AppLogic* logic)
{
    return logic->configuration ? AppConfigurationGetCameraStartStopTimer(logic->configuration)
                                : 500;
}

const char* ActivityText(int32_t activity)
{
    return activity == APP_CAMERA_START ? "start" : "stop";
}

// Starts or stops the camera on the calling thread and records the action, which
// LogicStartStopCamera uses to measure the distance to the next request. Only a start can report a
// failure.
uint32_t RunNow(AppLogic* logic, int32_t activity, bool afterTimerFailure)
{
    QelAppCapturer* capturer = &AppMediaGateMedia(logic)->capturer;
    uint32_t result = APP_CAMERA_DONE;
    if (activity == APP_CAMERA_STOP)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kStartStop,
                      afterTimerFailure ? "Stopping camera as timer construct failed"
                                        : "Stopping camera started");
        QelAppCapturerStopVideo(capturer);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kStartStop, "Stopping camera completed");
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kStartStop,
                      afterTimerFailure ? "Starting of camera initiated as timer construct failed"
                                        : "Starting of camera initiated");
        if (QelAppCapturerStartVideo(capturer))
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kStartStop, "Starting of camera completed");
        else
            result = APP_CAMERA_START_FAILED;
    }
    // Recorded for a failed start as well, so an immediate second attempt is delayed like any
    // other.
    logic->lastCameraAction = activity;
    logic->lastCameraActionTime = QelTimeGetCurrentMonotonicTime();
    return result;
}

// The delayed threads wait on the monotonic clock in short steps until the
// deadline set with the request, so that a stopping logic does not wait for
// them and tests can drive the wait.
void* DelayedCamera(AppLogic* logic, uint32_t code)
{
    // Read once; LogicStartStopCamera must therefore set the deadline before it starts the thread.
    const QelTime deadline = logic->delayedCameraDeadline;
    for (;;)
    {
        const QelTime now = QelTimeGetCurrentMonotonicTime();
        // A stopping logic ends the wait but not the function: the event is still posted, and its
        // refusal is passed over in silence unless the library status is 3.
        if (now >= deadline || !logic->running)
            break;
        QelThreadSleep(std::min<QelTime>(deadline - now, 5 * kMillisecond));
    }
    // The thread does not touch the capturer itself. It only tells the event loop that the delay
    // is over.
    if (!OnEvent(EVENT_SOURCE_INTERNAL, code, nullptr, 0, logic) && AppLogicRunningStatus_() == 3)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR,
                      code == APP_INTERNALEVENT_DELAYED_START_CAMERA ? "OnCameraStartThreadEntry"
                                                                     : "OnCameraStopThreadEntry",
                      "OnEvent() returned error!");
        AppLogicSendUserMessage(logic, 86, nullptr);
    }
    return nullptr;
}

} // namespace

// Unlisted values give a text too, so the result can go straight into a log format.
const char* VideoModeName(uint32_t preference)
{
    for (const PreferenceName& p : kPreferences)
        if (p.value == preference)
            return p.name;
    return "Unknown";
}

// Ranks a pixel format from 3, preferred, down to 0, not usable. AppCameraCandidateModes drops
// modes of rank 0 and, of modes that differ in format alone, keeps the highest rank.
uint32_t AppVideoModeGetMediaFormatRank(const QelVideoCapturerCapability* capability)
{
    static const char* const kRank2[] = {"NV21", "YU12", "NV12", "YUY2", "yuv2", "HDYC",
                                         "YUYV", "UYVY", "yuvs", "yuvu", "420v", "2vuy"};
    static const char* const kRank1[] = {"raw ", "BYR1", "BYR2", "RGBA",
                                         "BGRA", "ARGB", "24BG", "420f"};
    char text[5] = {};
    QelMediaFormatToCStr(&capability->mediaFormat, text);
    if (std::strcmp(text, "I420") == 0)
        return 3;
    for (const char* code : kRank2)
        if (std::strcmp(text, code) == 0)
            return 2;
    for (const char* code : kRank1)
        if (std::strcmp(text, code) == 0)
            return 1;
    return 0;
}

// Orders by width, height and rate, slowest first: 640x480 at 15 fps comes before 640x480 at 30
// because its interval is longer. The comparison must stay strict, as the sort requires.
bool AppVideoModeLess(const QelVideoCapturerCapability* a, const QelVideoCapturerCapability* b)
{
    if (a->width != b->width)
        return a->width < b->width;
    if (a->height != b->height)
        return a->height < b->height;
    if (a->minFrameInterval != b->minFrameInterval)
        return a->minFrameInterval > b->minFrameInterval;
    // Reversed on purpose: the better format goes first, so that removing repeats keeps it.
    return AppVideoModeGetMediaFormatRank(a) > AppVideoModeGetMediaFormatRank(b);
}

// Leaves the format out, so modes that differ only there count as repeats. It must compare the
// same fields as AppVideoModeLess does before the format, or equal modes would not be neighbours
// after sorting.
bool AppVideoModeEqual(const QelVideoCapturerCapability* a, const QelVideoCapturerCapability* b)
{
    return a->width == b->width && a->height == b->height &&
           a->minFrameInterval == b->minFrameInterval;
}

bool AppCameraCandidateModes(const char* name, const QelVector_QelVideoCapturerCapability* modes,
                             uint32_t preference, bool roomSystem, uint32_t maxWidth,
                             uint32_t maxHeight, QelVector_QelVideoCapturerCapability* out)
{
    // Modes in a format of rank 0 are left out first, so the rules and their fallbacks below
    // cannot choose one.
    Modes usable;
    for (const QelVideoCapturerCapability* m =
             QelVector_QelVideoCapturerCapabilityBeginConst(modes);
         m != QelVector_QelVideoCapturerCapabilityEndConst(modes); ++m)
        if (AppVideoModeGetMediaFormatRank(m) != 0)
            usable.push_back(*m);
    // Sorting must come before the removal of repeats, which only compares neighbours. For 640x480
    // at 30 fps in YUY2 and I420, I420 has rank 3 against 2, sorts first and is the one kept.
    std::stable_sort(usable.begin(), usable.end(),
                     [](const QelVideoCapturerCapability& a, const QelVideoCapturerCapability& b)
                     { return AppVideoModeLess(&a, &b); });
    // Equal modes sort best format first: keep the first of each run.
    usable.erase(
        std::unique(usable.begin(), usable.end(),
                    [](const QelVideoCapturerCapability& a, const QelVideoCapturerCapability& b)
                    { return AppVideoModeEqual(&a, &b); }),
        usable.end());
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect, "Camera Name: |%s|", name);
    Modes chosen;
    // Exactly one rule set applies. Room mode comes first and ignores the configured limits; the
    // limits in turn replace the user's preference; the desktop rules serve the rest.
    if (roomSystem)
    {
        RoomRules(name, preference, usable, chosen);
    }
    else if (maxWidth != 0 && maxHeight != 0)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect, "Configured resolution limits %dx%d in registry",
                      static_cast<int>(maxWidth), static_cast<int>(maxHeight));
        // Both sides must fit: with limits of 1280x720 a 1280x960 mode is omitted for its height.
        // There is no fallback, so limits below the camera's smallest mode give an empty list.
        for (const QelVideoCapturerCapability& mode : usable)
        {
            if (static_cast<uint32_t>(mode.width) <= maxWidth &&
                static_cast<uint32_t>(mode.height) <= maxHeight)
                chosen.push_back(mode);
            else
                APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect,
                              "Found configuration of %u(w)x%u(h), will omit from candidate "
                              "configurations.",
                              static_cast<unsigned>(mode.width),
                              static_cast<unsigned>(mode.height));
        }
    }
    else
    {
        DesktopRules(name, preference, usable, chosen);
    }
    // Appends to what the caller's vector already holds. When a push fails, the modes added before
    // it stay in the vector.
    for (const QelVideoCapturerCapability& mode : chosen)
        if (!QelVector_QelVideoCapturerCapabilityPushBack(out, &mode))
            return false;
    return true;
}

// Finds the camera the user selected, derives its candidate modes, hands both to the capturer and
// restarts video or preview where the call state asks for it. Returns the camera's index in the
// manager, or 30 after clearing the capturer's camera when none can be used.
uint32_t SelectAndConfigureCameraWithOptimumCapabilities(AppLogic* logic, int32_t criterion)
{
    QelApp_* media = AppMediaGateMedia(logic);
    if (media == nullptr)
        return kNone;
    DeviceDetail detail;
    if (!DeviceDetailConstructDefault(&detail, logic->allocator))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kSelect, "Failed to construct device detail for %s.",
                      "camera");
        return NoCamera(logic);
    }
    uint32_t selected = kNone;
    if (!DeviceSelectionManagerGetSelectedDeviceDetails(kCamera, &detail, &selected))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kSelect, "Failed to get selected device for %s.",
                      "camera");
        DeviceDetailDestruct(&detail);
        return NoCamera(logic);
    }
    uint32_t index = kNone;
    QelVideoCapturer* camera =
        FindSelectedCamera(logic, selected, QelStringGetCStr(&detail.name), &index);
    // Not earlier, because the search above compares against the name held in detail.
    DeviceDetailDestruct(&detail);
    if (camera == nullptr)
        return NoCamera(logic);

    const uint32_t preference = ValidPreference(logic);
    // Kept for StartVideoCapt, which derives the encoder limits from it.
    logic->videoPreference = static_cast<int32_t>(preference);
    const char* name = QelStringGetCStr(QelVideoCapturerGetName(camera));
    QelVector_QelVideoCapturerCapability modes;
    QelVector_QelVideoCapturerCapabilityConstructDefault(&modes, logic->allocator);
    QelVector_QelVideoCapturerCapability candidates;
    QelVector_QelVideoCapturerCapabilityConstructDefault(&candidates, logic->allocator);
    const bool room = AppLogicGetRoomSystemMode();
    QelAppCapturer* capturer = &media->capturer;
    if (!room)
    {
        QelAppCapturerSetMinCaptureRate_(capturer, preference == 1 ? 30 : 0);
        // The CPU limit is on for preferences 0 to 3 and off for 4 and from 10 up; the bandwidth
        // limit below differs only in staying on for 4 too.
        QelAppCapturerEnableCpuVideoLimit_(capturer, preference < 10 && preference != 4);
        QelAppCapturerEnableBwVideoLimit_(capturer, preference < 10);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect, "User selected video mode: %s",
                      VideoModeName(preference));
    }
    else
    {
        QelAppCapturerEnableCpuVideoLimit_(capturer, false);
    }
    // A camera that cannot list its modes is still set, with an empty candidate list.
    if (!QelVideoCapturerGetCapabilities(camera, &modes))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kSelect, "Could not get camera capabilities");
    }
    else
    {
        AppConfiguration* config = logic->configuration;
        // Without a configuration both limits are 0, which sends a desktop client to the
        // preference rules.
        AppCameraCandidateModes(
            name, &modes, preference, room, config ? AppConfigurationGetMaxCaptureWidth(config) : 0,
            config ? AppConfigurationGetMaxCaptureHeight(config) : 0, &candidates);
    }
    QelAppCapturerSetCamera(capturer, camera, &candidates, criterion != 0);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kSelect, "Selected camera: %s", name);
    // Must be set before the start of video below, since StartVideoCapt returns at once without
    // it.
    logic->cameraSelected = true;
    QelVector_QelVideoCapturerCapabilityDestruct(&candidates);
    QelVector_QelVideoCapturerCapabilityDestruct(&modes);

    // A new camera begins to send only within a joined conference, and not when the user joined
    // with video hidden or the server muted it.
    if (!logic->cameraHiddenOnJoin && !logic->serverMutedVideo && logic->state == APP_STATE_JOINED)
        StartVideoCapt(logic);
    // On a desktop the preview restarts here for criterion 1 only. SelectCamera passes 0, so
    // SetVideoCaptureDevice starts the preview itself.
    if ((room || criterion == 1) && logic->previewMode != 0)
        QelAppCapturerStartPreview(capturer, &media->renderer);
    return index;
}

uint32_t SelectCamera(AppLogic* logic)
{
    const uint32_t index = LogicSelectDevice(logic, kCamera);
    // Before the media exists there is no capturer to configure, so the result of the device
    // choice is returned as it is.
    if (AppMediaGateMedia(logic) == nullptr)
        return index;
    if (index != kNone)
        return SelectAndConfigureCameraWithOptimumCapabilities(logic, 0);
    QelAppCapturerSetCamera(&AppMediaGateMedia(logic)->capturer, nullptr, nullptr, false);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "SelectCamera", "No camera selected.");
    logic->cameraSelected = false;
    return kNone;
}

int32_t SetVideoCaptureDevice(AppLogic* logic, int32_t index)
{
    // The page's negative index for no camera becomes 30 here and turns back into -1 in the
    // result.
    const uint32_t chosen = index < 0 ? kNone : static_cast<uint32_t>(index);
    // A failed update is only logged. SelectCamera then works with whatever selection is in
    // effect.
    if (!DeviceSelectionManagerSetSelectedDevice(kCamera, chosen, logic->state != APP_STATE_IDLE))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "SetVideoCaptureDevice",
                      "Failed to update current device selection for camera.");
    const uint32_t selected = SelectCamera(logic);
    if (AppMediaGateMedia(logic) && logic->cameraSelected && logic->previewMode != 0)
        QelAppCapturerStartPreview(&AppMediaGateMedia(logic)->capturer,
                                   &AppMediaGateMedia(logic)->renderer);
    return selected == kNone ? -1 : static_cast<int32_t>(selected);
}

uint32_t LogicStartStopCamera(AppLogic* logic, int32_t activity)
{
    if (AppMediaGateMedia(logic) == nullptr ||
        QelAppCapturerGetCamera_(&AppMediaGateMedia(logic)->capturer) == nullptr)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kStartStop, "Invalid parameters");
        return APP_CAMERA_INVALID;
    }
    if (activity != APP_CAMERA_START && activity != APP_CAMERA_STOP)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kStartStop, "Invalid camera activity");
        return APP_CAMERA_INVALID;
    }
    // Requests are not queued: while one is pending, another is refused even if it asks for the
    // opposite. The result names the refused request, so a stop during a pending start returns
    // APP_CAMERA_STOP_PENDING.
    if (logic->delayedCameraThread.running)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, kStartStop,
                      "Ignoring request to %s camera as a %s activity is pending",
                      ActivityText(activity), ActivityText(logic->lastCameraAction));
        return activity == APP_CAMERA_STOP ? APP_CAMERA_STOP_PENDING : APP_CAMERA_START_PENDING;
    }
    const int32_t state = logic->state;
    const bool leaving = state == APP_STATE_LEAVING || state == APP_STATE_LEAVING_RETRY ||
                         state == APP_STATE_CLEANUP || state == APP_STATE_CLEANUP_RETRY;
    const QelTime elapsed = QelTimeGetCurrentMonotonicTime() - logic->lastCameraActionTime;
    // Leaving a conference does not wait for the timer. Otherwise, with 500 ms, a request 600 ms
    // after the last action runs now, while one after 200 ms is delayed by a full 500 ms from the
    // request and so runs about 700 ms after that action.
    if (leaving || elapsed > static_cast<QelTime>(StartStopTimerMs(logic)) * kMillisecond)
        return RunNow(logic, activity, false);
    const bool start = activity == APP_CAMERA_START;
    // Noted before the thread starts, so the warning for a refused request can name the pending
    // activity.
    logic->lastCameraAction = activity;
    // Counted from the request, however late the thread gets to run.
    logic->delayedCameraDeadline = QelTimeGetCurrentMonotonicTime() +
                                   static_cast<QelTime>(StartStopTimerMs(logic)) * kMillisecond;
    // If the thread cannot be created, the action runs at once: switching too soon is preferred to
    // losing the request.
    if (!AppLogicStartWorker(logic, &logic->delayedCameraThread,
                             start ? "AppLogicDelayedCameraStartThread"
                                   : "AppLogicDelayedCameraStopThread",
                             start ? OnCameraStartThreadEntry : OnCameraStopThreadEntry))
        return RunNow(logic, activity, true);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kStartStop,
                  start ? "Starting camera is delayed as time between previous start/stop was less "
                          "than minimum"
                        : "Stopping camera is delayed as time between previous start/stop was less "
                          "than minimum");
    // A delayed request reports the same result as a finished one, so callers cannot conclude that
    // the camera is already running.
    return APP_CAMERA_DONE;
}

// Start and stop share one wait and differ only in the event they post, which the event thread
// uses to tell them apart.
void* OnCameraStartThreadEntry(QelThread*, void* logic)
{
    return DelayedCamera(static_cast<AppLogic*>(logic), APP_INTERNALEVENT_DELAYED_START_CAMERA);
}

void* OnCameraStopThreadEntry(QelThread*, void* logic)
{
    return DelayedCamera(static_cast<AppLogic*>(logic), APP_INTERNALEVENT_DELAYED_STOP_CAMERA);
}

// Requests the start and sets the encoder to match the preference. True means the start was
// carried out or scheduled; a failure or a pending action gives false and a user message, invalid
// input gives false without one.
bool StartVideoCapt(AppLogic* logic)
{
    const char* fn = "StartVideoCapt";
    if (AppMediaGateMedia(logic) == nullptr || !logic->cameraSelected)
        return false;
    QelAppCapturer* capturer = &AppMediaGateMedia(logic)->capturer;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Starting video capture");
    const uint32_t result = LogicStartStopCamera(logic, APP_CAMERA_START);
    const int32_t preference = logic->videoPreference;
    bool ok = false;
    switch (result)
    {
    case APP_CAMERA_START_FAILED:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelAppCapturerStartVideo() returned error!");
        AppLogicSendUserMessage(logic, 34, nullptr);
        break;
    case APP_CAMERA_START_PENDING:
        AppLogicSendUserMessage(logic, 99, nullptr);
        break;
    case APP_CAMERA_DONE:
    {
        ok = true;
        // The value for preferences that set no limit of their own. Preferences 3 and 11 lower it
        // to 15 and 12 to 30, and only a lowered rate is logged.
        uint32_t rate = 300;
        if (preference == 3 || preference == 11)
            rate = 15;
        else if (preference == 12)
            rate = 30;
        if (rate != 300)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Setting maximum encode rate to %u", rate);
        QelAppCapturerSetMaxEncodeRate_(capturer, rate);
        break;
    }
    default:
        break;
    }
    // Applied whatever the result of the start, so the pacing fits the preference even when the
    // camera is still pending.
    const bool pace = preference == 1 || preference == 10 || preference == 12 || preference == 20;
    QelAppCapturerSetPacePixelRateThreshLevel(capturer, pace ? 2 : 0);
    QelAppCapturerSeteEncoderFrameRatePreference(capturer, pace ? 1 : 0);
    return ok;
}

bool IsDeviceInDisabledState(AppLogic* logic, const char* camera)
{
    AppDeviceLogic* devices = &logic->devices;
    // Held over the whole search, as the device list belongs to other threads too. The answer is
    // copied into a local before the lock is released.
    QelMutexLock(&devices->localDeviceListLock);
    bool suspended = false;
    const uint32_t count = std::min<uint32_t>(devices->numCameras, 30);
    // The name is compared without letter case and the first match decides. A camera that is not
    // in the list counts as not suspended.
    for (uint32_t i = 0; i < count; ++i)
        if (strcasecmp(devices->cameras[i].name, camera) == 0)
        {
            suspended = devices->cameras[i].suspended;
            break;
        }
    QelMutexUnlock(&devices->localDeviceListLock);
    return suspended;
}

// Returns a position in the request's own list, not in the manager's, or 30 when the selected
// device is not in it.
uint32_t GetCurrentSelectedDeviceInSDKDeviceList(AppLogic* logic,
                                                 const ZeltoClientRequestDevices_* request)
{
    DeviceDetail detail;
    if (!DeviceDetailConstructDefault(&detail, logic->allocator))
        return kNone;
    uint32_t found = kNone;
    uint32_t selected = kNone;
    if (DeviceSelectionManagerGetSelectedDeviceDetails(static_cast<uint32_t>(request->deviceType),
                                                       &detail, &selected))
    {
        // The count comes with the request, so it is limited to the size of the array before it is
        // used as a bound.
        const uint32_t count = std::min<uint32_t>(request->numDevices, ZELTO_CLIENT_DEVICES_MAX);
        // Name and id must both match, which tells two devices of the same model apart.
        for (uint32_t i = 0; i < count && found == kNone; ++i)
            if (strcasecmp(request->devices[i].deviceName, QelStringGetCStr(&detail.name)) == 0 &&
                strcasecmp(request->devices[i].deviceId, QelStringGetCStr(&detail.id)) == 0)
                found = i;
    }
    DeviceDetailDestruct(&detail);
    return found;
}
