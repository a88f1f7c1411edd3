#pragma once
// Test support of the device objects: the modules initialised over the
// virtual sound layer on the manual clock, and a recorder of log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/QelAudioTesting.h"
#include "SDK/Qel/DeviceManager/QelAudioCapturer.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackDevice.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackStream.h"
#include "SDK/Qel/DeviceManager/QelDeviceManager.h"
#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

// Records "LEVEL message" for the named categories from FATAL to DEBUG while
// alive.
class QelDeviceLogCapture : public qeltest::LogCapture
{
  public:
    explicit QelDeviceLogCapture(std::initializer_list<const char*> categories)
        : qeltest::LogCapture(std::vector<std::string>(categories.begin(), categories.end()),
                              qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                              kLevelMessage)
    {
    }
};

// Adds one device to the virtual sound layer.
inline void QelAddVirtualAudioDevice(uint32_t id, const char* name, bool input, bool output,
                                     uint32_t rate, uint32_t channels, uint32_t blockFrames,
                                     const char* manufacturer = "Test", double trueRate = 0)
{
    QelAudioVirtualDevice d = {};
    d.id = id;
    d.name = name;
    d.manufacturer = manufacturer;
    d.input = input;
    d.output = output;
    d.sampleRate = rate;
    d.trueRate = trueRate;
    d.channels = channels;
    d.blockFrames = blockFrames;
    ASSERT_TRUE(QelAudioVirtualAddDevice(&d));
}

// The device modules over the virtual sound layer, with the manual clock at
// 1000 s.
class QelDeviceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelAudioCommonInitialize());
        ASSERT_TRUE(QelAudioCapturerInitialize());
        ASSERT_TRUE(QelAudioPlaybackDeviceInitialize());
        ASSERT_TRUE(QelAudioPlaybackStreamInitialize());
        QelAudioInitialize(&kQelAudioVirtualOps);
        QelAudioVirtualReset();
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(1000));
    }
    void TearDown() override
    {
        QelAudioVirtualReset();
        QelTimeClearManualMonotonicTimeForTesting();
        QelAudioInitialize(nullptr);
        QelAudioPlaybackStreamUninitialize();
        QelAudioPlaybackDeviceUninitialize();
        QelAudioCapturerUninitialize();
        QelAudioCommonUninitialize();
    }

    static QelAllocator* Malloc() { return QelMallocAllocatorGetDefault(); }

    static void AddDevice(uint32_t id, bool input, uint32_t rate, uint32_t channels,
                          uint32_t blockFrames, double trueRate = 0)
    {
        QelAddVirtualAudioDevice(id, input ? "Virtual microphone" : "Virtual speaker", input,
                                 !input, rate, channels, blockFrames, "Test", trueRate);
    }

    static std::vector<int16_t> Recording(uint32_t id)
    {
        std::vector<int16_t> out(QelAudioVirtualRecordingSize(id));
        QelAudioVirtualCopyRecording(id, out.data(), out.size());
        return out;
    }
};

// A QelString that frees itself.
struct QelTestString
{
    QelString s;
    explicit QelTestString(const char* text)
    {
        QelStringConstructCStr(&s, text, QelMallocAllocatorGetDefault());
    }
    ~QelTestString() { QelStringDestruct(&s); }
    QelTestString(const QelTestString&) = delete;
    QelTestString& operator=(const QelTestString&) = delete;
    const QelString* get() const { return &s; }
};

// Counts allocations and the blocks still outstanding.
struct QelCountingAllocator
{
    QelAllocator base;
    std::atomic<long> allocations{0};
    std::atomic<long> live{0};
    QelCountingAllocator() { QelAllocatorConstruct(&base, &Allocate, &Deallocate, SIZE_MAX, this); }
    static void* Allocate(QelAllocator* a, size_t size)
    {
        auto* self = static_cast<QelCountingAllocator*>(a->userData);
        ++self->allocations;
        ++self->live;
        return std::malloc(size);
    }
    static void Deallocate(QelAllocator* a, void* block, size_t)
    {
        --static_cast<QelCountingAllocator*>(a->userData)->live;
        std::free(block);
    }
};

// The change events a device list reports, as "event:id" in arrival order.
template <class Device, const QelString* (*IdOf)(const Device*)> struct QelDeviceListEvents
{
    std::mutex mutex;
    std::vector<std::string> list;

    static void OnChange(QelDeviceManagerHandle*, int32_t event, void* device, void* data)
    {
        auto* self = static_cast<QelDeviceListEvents*>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->list.push_back(std::to_string(event) + ":" +
                             QelStringGetCStr(IdOf(static_cast<Device*>(device))));
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(list);
        return out;
    }
};

// Waits (at most 2 s) until a list's processing thread has completed
// `passes` passes, then a little more for any further one; true when it is
// exactly that many.
inline bool QelDeviceListWaitPasses(uint64_t (*passCount)(), uint64_t passes)
{
    for (int i = 0; i < 2000 && passCount() < passes; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return passCount() == passes;
}

// A device list over the virtual sound layer on the manual clock: the list's
// module brought up, the devices of `AddDevices` added, one handle
// constructed, and its processing thread stepped by the clock. `List` names
// the list's Handle, Events and operations.
template <class List> class QelDeviceListTest : public ::testing::Test
{
  protected:
    virtual void AddDevices() = 0;
    void SetUp() override
    {
        ASSERT_TRUE(QelAudioCommonInitialize());
        QelAudioInitialize(&kQelAudioVirtualOps);
        QelAudioVirtualReset();
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(1000));
        ASSERT_TRUE(List::Initialize());
        AddDevices();
        List::Construct(&handle);
    }
    void TearDown() override
    {
        List::Stop(&handle);
        List::Destruct(&handle);
        List::Uninitialize();
        QelAudioVirtualReset();
        QelTimeClearManualMonotonicTimeForTesting();
        QelAudioInitialize(nullptr);
        QelAudioCommonUninitialize();
    }
    static bool WaitPasses(uint64_t n) { return QelDeviceListWaitPasses(List::Passes, n); }
    // Starts the handle and lets the detector's first pass and its rest go by.
    void StartSettled()
    {
        ASSERT_TRUE(List::Start(&handle, &List::Events::OnChange, &events));
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(10));
        ASSERT_TRUE(WaitPasses(1));
        Rest();
        events.Take();
    }
    // Lets the thread's rest after a pass go by, back to polling.
    static void Rest()
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(250));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Moves the clock one poll on and waits for the pass it should bring.
    static bool Poll(uint64_t passes)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(10));
        return WaitPasses(passes);
    }

    typename List::Handle handle;
    typename List::Events events;
};
