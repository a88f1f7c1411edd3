/*
 * Builds the surroundings in which the device selection tests run and takes them down again.
 * DeviceTest owns the log capture, the preferences folder and the configuration, and binds the
 * selection manager to that configuration; DeviceLogicTest adds the logic record and the device
 * managers. Tests call Initialize themselves and then either hand over made-up lists through Hand
 * or start Managers and let the library read its lists. The selection manager and the sound and
 * camera back ends are shared by the whole process, so each teardown must undo its setup in the
 * reverse direction.
 */
#pragma once
// Test support of the device selection code: the configuration over a
// preferences folder of the test's own, the selection manager bound to it,
// requests built from short device lists, and the "App" log lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppConfiguration.h"
#include "AppConfigurationTestSupport.h"
#include "AppDeviceDatabase.h"
#include "AppDeviceLogic.h"
#include "AppDeviceSelection.h"
#include "Platform/Audio/QelAudioTesting.h"
#include "Platform/Camera/QelCameraTesting.h"
#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Video/Common/QelVideoCommon.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace device_test
{

constexpr uint32_t kSpeaker = ZELTO_CLIENT_DEVICE_TYPE_AUDIO_OUT;
constexpr uint32_t kMicrophone = ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN;
constexpr uint32_t kCamera = ZELTO_CLIENT_DEVICE_TYPE_VIDEO;
// Also the default current index of a request, so a list handed over without an index names no
// chosen device.
constexpr uint32_t kNone = DEVICE_SELECTION_NO_DEVICE;

struct Device
{
    std::string name;
    std::string id;
};

// Value-initializes the request, so the device count starts at 0 and unused entries stay zero. The
// result is owned by the caller and can be reused as the output of a details query.
inline std::unique_ptr<ZeltoClientRequestDevices_>
MakeRequest(uint32_t kind, const std::vector<Device>& devices, int32_t current = kNone)
{
    std::unique_ptr<ZeltoClientRequestDevices_> r(new ZeltoClientRequestDevices_());
    r->deviceType = static_cast<int32_t>(kind);
    r->currentIndex = current;
    for (const Device& d : devices)
    {
        ZeltoClientRequestDeviceEntry_* e = &r->devices[r->numDevices++];
        // A name or id longer than its field is cut to fit and still ends in a null character.
        std::snprintf(e->deviceName, sizeof(e->deviceName), "%s", d.name.c_str());
        std::snprintf(e->deviceId, sizeof(e->deviceId), "%s", d.id.c_str());
        // The recommended bit is worked out from the name, so a test gets a recommended device
        // just by naming one, as with "HD Pro Webcam C920" for a camera.
        e->properties = DeviceSelectionTypeBitsOfKind(kind) |
                        (DeviceSelectionIsDeviceNameRecommended(kind, d.name.c_str(), nullptr)
                             ? DEVICE_PROPERTY_RECOMMENDED
                             : 0u);
    }
    return r;
}

// A detail that frees itself.
struct TestDetail
{
    DeviceDetail d;
    // With no arguments this is an empty detail, ready to be passed to a query that fills it.
    TestDetail(const std::string& name = "", const std::string& id = "", uint32_t properties = 0)
    {
        DeviceDetailConstruct(&d, name.c_str(), id.c_str(), properties, QelMallocAllocatorGet());
    }
    ~TestDetail() { DeviceDetailDestruct(&d); }
    // The destructor releases what d holds, so a copy of the raw record would release it twice.
    TestDetail(const TestDetail&) = delete;
    TestDetail& operator=(const TestDetail&) = delete;
    std::string Name() const { return QelStringGetCStr(&d.name); }
    std::string Id() const { return QelStringGetCStr(&d.id); }
};

struct TestDevices
{
    QelVector_DeviceDetail v;
    TestDevices() { QelVector_DeviceDetailConstructDefault(&v, QelMallocAllocatorGet()); }
    // Delegates to the default constructor first, because the vector must be constructed before
    // Add can push into it.
    TestDevices(uint32_t kind, const std::vector<Device>& devices) : TestDevices()
    {
        for (const Device& d : devices)
            Add(kind, d);
    }
    ~TestDevices() { QelVector_DeviceDetailDestruct(&v); }
    TestDevices(const TestDevices&) = delete;
    TestDevices& operator=(const TestDevices&) = delete;
    // Unlike MakeRequest, this does not look up whether the name is recommended; a test that wants
    // that bit passes it in `extra`.
    void Add(uint32_t kind, const Device& device, uint32_t extra = 0)
    {
        TestDetail d(device.name, device.id, DeviceSelectionTypeBitsOfKind(kind) | extra);
        QelVector_DeviceDetailPushBack(&v, &d.d);
    }
};

// An empty string means that the query gave no chosen device, so tests can compare names without a
// separate check.
inline std::string SelectedName(uint32_t kind)
{
    TestDetail d;
    if (!DeviceSelectionManagerGetSelectedDeviceDetails(kind, &d.d, nullptr))
        return "";
    return d.Name();
}

// The result of the query is not looked at and the detail starts with no bits, so check
// SelectedName as well where it matters that a device is chosen.
inline uint32_t SelectedProperties(uint32_t kind)
{
    TestDetail d;
    DeviceSelectionManagerGetSelectedDeviceDetails(kind, &d.d, nullptr);
    return d.d.properties;
}

// The configuration over a fresh preferences folder, the selection manager
// bound to it, and the "App" lines from ERROR to DEBUG as "LEVEL message".
class DeviceTest : public ::testing::Test
{
  protected:
    // The log capture starts before the configuration is built, so lines logged while it is read
    // are caught too. The category has to be registered before the capture names it.
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        QelLogRegisterCategory("App", "Main Application");
        log_ = std::make_unique<qeltest::LogCapture>(
            "App", qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
            qeltest::LogCapture::kLevelMessage);
        prefs_ = std::make_unique<client_test::PreferencesFolder>();
        ASSERT_NE(nullptr, Construct());
    }
    void TearDown() override
    {
        // Derived fixtures have already made this call in their own TearDown; for a test directly
        // on DeviceTest it is the only one. The manager must let go of the configuration before
        // that is destructed.
        DeviceSelectionManagerUninitialize(QelMallocAllocatorGet());
        DeviceSelectionManagerSetConfiguration(nullptr);
        if (config_)
            AppConfigurationDestruct(config_);
        config_ = nullptr;
        prefs_.reset();
        log_.reset();
        QelOsUninitialize();
    }
    // (Re)builds the configuration from the preferences, as a start of the
    // library does, and hands it to the selection manager.
    AppConfiguration* Construct()
    {
        // The new configuration is built in the same storage_ as the old one, so the manager is
        // unbound and the old one destructed first. Otherwise the manager would hold a pointer to
        // a record being rebuilt.
        DeviceSelectionManagerSetConfiguration(nullptr);
        if (config_)
            AppConfigurationDestruct(config_);
        config_ = AppConfigurationConstruct(&storage_, "/ignored", QelMallocAllocatorGet());
        DeviceSelectionManagerSetConfiguration(config_);
        return config_;
    }
    // A restart of the library: everything in memory goes, the
    // preferences stay.
    void Restart()
    {
        DeviceSelectionManagerUninitialize(QelMallocAllocatorGet());
        ASSERT_NE(nullptr, Construct());
        ASSERT_TRUE(DeviceSelectionManagerInitialize(QelMallocAllocatorGet(), true));
    }
    // SetUp leaves this call to the test, so that a test can change the configuration before the
    // manager reads it.
    void Initialize()
    {
        ASSERT_TRUE(DeviceSelectionManagerInitialize(QelMallocAllocatorGet(), true));
    }
    // `current` is passed as an index to use only with `useIndex`. The two fixed false arguments
    // include the force flag, so an unchanged list is passed over. The request lives only until
    // the call returns.
    bool Hand(uint32_t kind, const std::vector<Device>& devices, bool retain = false,
              int32_t current = kNone, bool useIndex = false, bool keepInOsMode = false,
              void* owner = nullptr)
    {
        auto r = MakeRequest(kind, devices, current);
        return DeviceSelectionManagerSetNewDeviceList(QelMallocAllocatorGet(), r.get(), useIndex,
                                                      false, retain, keepInOsMode, false, owner);
    }
    std::vector<std::string> StoredVideoDb()
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < AppConfigurationGetNumOfVideoDeviceSelectionDb(config_); ++i)
            out.push_back(AppConfigurationGetVideoDeviceSelectionDbAt(config_, i));
        return out;
    }
    std::vector<std::string> StoredAudioDb()
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < AppConfigurationGetNumOfAudioDeviceSelectionDb(config_); ++i)
            out.push_back(AppConfigurationGetAudioDeviceSelectionDbAt(config_, i));
        return out;
    }
    // The capture is made once per test, so a matching line may come from an earlier step of the
    // same test.
    bool Logged(const std::string& text) const { return log_->Contains(text); }

    std::unique_ptr<qeltest::LogCapture> log_;
    std::unique_ptr<client_test::PreferencesFolder> prefs_;
    AppConfiguration storage_;
    // Null until Construct has succeeded, which is why the destruct calls check it first.
    AppConfiguration* config_ = nullptr;
};

// The device managers over the virtual sound and camera layers (or, with
// `ops`, another sound back end), started by the application's logic
// record.
class Managers
{
  public:
    // Brings up the common layers, then the back ends, then the three managers on top of them. The
    // camera layer is virtual whatever `ops` is.
    void Initialize(const QelAudioOps* ops = &kQelAudioVirtualOps)
    {
        ASSERT_TRUE(QelAudioCommonInitialize());
        ASSERT_TRUE(QelVideoCommonInitialize());
        QelAudioInitialize(ops);
        // Remembered so that Stop resets the virtual sound layer only if this run used it.
        virtual_ = ops == &kQelAudioVirtualOps;
        if (virtual_)
            QelAudioVirtualReset();
        QelCameraInitialize(&kQelCameraVirtualOps);
        QelCameraVirtualReset();
        ASSERT_TRUE(QelAudioCapturerManagerInitialize());
        ASSERT_TRUE(QelAudioPlaybackManagerInitialize());
        ASSERT_TRUE(QelVideoCapturerManagerInitialize());
        initialized_ = true;
    }
    // A device is either an input or an output, never both. The block of 160 frames at 16000 per
    // second is 10 ms of sound.
    static void AddAudio(uint32_t id, const char* name, bool input)
    {
        QelAudioVirtualDevice d = {};
        d.id = id;
        d.name = name;
        d.manufacturer = "Test";
        d.input = input;
        d.output = !input;
        d.sampleRate = 16000;
        d.channels = 1;
        d.blockFrames = 160;
        ASSERT_TRUE(QelAudioVirtualAddDevice(&d));
    }
    static void AddCamera(const char* id, const char* name)
    {
        const QelCameraVirtualCamera camera = {id, name, "Maker", 0};
        const QelCameraMode mode = {0x73767579 /* "yuvs" */, 640, 480, 0};
        QelCameraVirtualSetModes(id, &mode, 1);
        QelCameraVirtualAdd(&camera);
    }
    // Starts the three managers into the logic record.
    void Start(AppDeviceLogic* logic)
    {
        QelAudioCapturerManagerConstruct(&microphones_);
        QelAudioPlaybackManagerConstruct(&speakers_);
        QelVideoCapturerManagerConstruct(&cameras_);
        ASSERT_TRUE(QelAudioCapturerManagerStart(&microphones_, &Ignore, nullptr));
        ASSERT_TRUE(QelAudioPlaybackManagerStart(&speakers_, &Ignore, nullptr));
        ASSERT_TRUE(QelVideoCapturerManagerStart(&cameras_, &Ignore, nullptr));
        started_ = true;
        // The logic record only borrows these pointers, so it must not be used for device work
        // after Stop has destructed the managers.
        logic->audioCapturerManager = &microphones_;
        logic->audioPlaybackManager = &speakers_;
        logic->videoCapturerManager = &cameras_;
    }
    // Undoes Start and Initialize in reverse, each guarded by its own flag. A test that never
    // started the managers skips the first half, and a second call does nothing.
    void Stop()
    {
        if (started_)
        {
            QelVideoCapturerManagerStop(&cameras_);
            QelAudioPlaybackManagerStop(&speakers_);
            QelAudioCapturerManagerStop(&microphones_);
            QelVideoCapturerManagerDestruct(&cameras_);
            QelAudioPlaybackManagerDestruct(&speakers_);
            QelAudioCapturerManagerDestruct(&microphones_);
            started_ = false;
        }
        if (!initialized_)
            return;
        QelVideoCapturerManagerUninitialize();
        QelAudioPlaybackManagerUninitialize();
        QelAudioCapturerManagerUninitialize();
        QelCameraVirtualReset();
        QelCameraInitialize(nullptr);
        if (virtual_)
            QelAudioVirtualReset();
        QelAudioInitialize(nullptr);
        QelVideoCommonUninitialize();
        QelAudioCommonUninitialize();
        initialized_ = false;
    }
    // Covers a fixture whose TearDown did not stop the managers; after a normal TearDown both
    // flags are already false.
    ~Managers() { Stop(); }

    QelAudioCapturerManager microphones_;
    QelAudioPlaybackManager speakers_;
    QelVideoCapturerManager cameras_;

  private:
    // Manager events are dropped: tests hand over lists themselves or poll the managers for the
    // expected state.
    static void Ignore(QelDeviceManagerHandle*, int32_t, void*, void*) {}
    bool initialized_ = false;
    bool started_ = false;
    bool virtual_ = false;
};

// The selection manager with the logic record and its device managers.
class DeviceLogicTest : public DeviceTest
{
  protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        AppDeviceLogicCallbacks callbacks = {};
        callbacks.context = this;
        // A lambda without captures converts to the plain function pointer the record needs, so
        // the fixture travels in `context`.
        callbacks.updateEchoCancellationSetting = [](void* context, bool)
        { ++static_cast<DeviceLogicTest*>(context)->echoUpdates_; };
        ASSERT_NE(nullptr, AppDeviceLogicConstruct(&logic_, &callbacks, QelMallocAllocatorGet()));
        managers_.Initialize();
    }
    void TearDown() override
    {
        // The selection manager goes first, while the logic record and the device managers still
        // exist. The managers stop before the record that points to them is destructed, and the
        // base takes down the configuration last.
        DeviceSelectionManagerUninitialize(QelMallocAllocatorGet());
        managers_.Stop();
        AppDeviceLogicDestruct(&logic_);
        DeviceTest::TearDown();
    }

    AppDeviceLogic logic_;
    Managers managers_;
    int echoUpdates_ = 0;
};

} // namespace device_test
