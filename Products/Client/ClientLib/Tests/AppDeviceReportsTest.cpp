// Device-change reports on the manual clock: the report threads poll the
// clock the test drives; out-events as the page would see them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Devices/AppDeviceTestSupport.h"
#include "Products/Client/ClientLib/AppDeviceReports.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/ZeltoClientTesting.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"

namespace
{

constexpr QelTime kMs = 1000000;

struct Recorder
{
    std::mutex lock;
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> events;
    static void Callback(int32_t code, const void* data, uint32_t size, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> guard(r->lock);
        const auto* b = static_cast<const uint8_t*>(data);
        r->events.push_back({code, std::vector<uint8_t>(b, b + size)});
    }
    size_t Count(int32_t code)
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (auto& e : events)
            n += e.first == code;
        return n;
    }
};

// Report threads post their end from their own threads.
std::atomic<int> g_ends{0};
void Observe(uint32_t source, uint32_t code, const void*, uint32_t, void*)
{
    if (source == 0 && code == 16)
        ++g_ends;
}

// A logic record whose report threads may run: the locks they take, the
// library started, and the clock on manual.
class ReportLogic
{
  public:
    void SetUp(AppConfiguration* configuration = nullptr)
    {
        AppLogicResetForTesting();
        g_ends = 0;
        QelTimeSetManualMonotonicTimeForTesting(1000 * kMs);
        ASSERT_NE(nullptr, AppLogicConstructRecordForTesting(&logic_, Recorder::Callback, &rec_,
                                                             QelMallocAllocatorGet()));
        ASSERT_TRUE(QelMutexConstruct(&logic_.deviceChangeLock));
        ASSERT_TRUE(QelMutexConstruct(&logic_.threadRegistry.lock));
        logic_.configuration = configuration;
        ZeltoClientForceRunningStatusForTesting(3);
        AppLogicSetEventObserverForTesting(Observe, nullptr);
    }
    void TearDown()
    {
        // Stop: the report threads see the library stopped and are joined.
        ZeltoClientForceRunningStatusForTesting(1);
        JoinAll();
        AppLogicSetEventObserverForTesting(nullptr, nullptr);
        QelMutexDestruct(&logic_.threadRegistry.lock);
        QelMutexDestruct(&logic_.deviceChangeLock);
        logic_.configuration = nullptr;
        AppLogicDestructRecordForTesting(&logic_);
        QelTimeClearManualMonotonicTimeForTesting();
        ZeltoClientForceRunningStatusForTesting(-1);
        AppLogicResetForTesting();
    }
    void JoinAll()
    {
        for (;;)
        {
            QelThread* thread = nullptr;
            {
                QelMutexLocker lock(&logic_.threadRegistry.lock);
                if (logic_.threadRegistry.count == 0)
                    return;
                thread = logic_.threadRegistry.threads[--logic_.threadRegistry.count];
            }
            QelThreadDestruct(thread);
        }
    }
    // Moves the manual clock on and gives the threads time to look at it.
    void Advance(QelTime ms)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(ms * kMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    // Threads on a loaded machine may look at the clock late: waits up to
    // 3 s of real time for the count.
    size_t WaitCount(int32_t code, size_t n)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (rec_.Count(code) < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return rec_.Count(code);
    }
    // The payloads of an out-event, in order.
    std::vector<std::vector<uint8_t>> Payloads(int32_t code)
    {
        std::lock_guard<std::mutex> guard(rec_.lock);
        std::vector<std::vector<uint8_t>> out;
        for (auto& e : rec_.events)
            if (e.first == code)
                out.push_back(e.second);
        return out;
    }
    // The loss at 500 ms, then the selection report at 3 s (not before):
    // its payload, empty when none came.
    std::vector<uint8_t> SelectionReportAtThreeSeconds()
    {
        Advance(500);
        EXPECT_EQ(1u, WaitCount(601, 1));
        Advance(2400);
        EXPECT_EQ(0u, rec_.Count(602));
        Advance(100);
        if (WaitCount(602, 1) != 1)
            return {};
        return Payloads(602)[0];
    }
    AppLogic logic_;
    Recorder rec_;
};

class DeviceReports : public ::testing::Test, public ReportLogic
{
  public:
    static void SetUpTestSuite() { ASSERT_TRUE(QelOsInitialize()); }
    static void TearDownTestSuite() { QelOsUninitialize(); }

  protected:
    void SetUp() override { ReportLogic::SetUp(); }
    void TearDown() override { ReportLogic::TearDown(); }
};

TEST_F(DeviceReports, AddedBackWithinTheTimerReportsNothing)
{
    ReportDeviceChangeAndSelectionChange(&logic_, 2, "USB Mic", true);
    Advance(200);
    EXPECT_TRUE(UpdateDeviceRemovedDataWithDeviceAddedBack(&logic_, 2, "usb mic"));
    Advance(400);
    Advance(3000);
    EXPECT_EQ(0u, rec_.Count(601));
    EXPECT_EQ(0u, rec_.Count(602));
    EXPECT_EQ(1, g_ends.load());
}

TEST_F(DeviceReports, LostDeviceNotInUseGivesTheLossOnly)
{
    ReportDeviceChangeAndSelectionChange(&logic_, 3, "Cam", false);
    Advance(400);
    EXPECT_EQ(0u, rec_.Count(601));
    Advance(100);
    EXPECT_EQ(1u, WaitCount(601, 1));
    Advance(3000);
    EXPECT_EQ(0u, rec_.Count(602));
    // Added after the report: nothing pending any more.
    EXPECT_FALSE(UpdateDeviceRemovedDataWithDeviceAddedBack(&logic_, 3, "Cam"));
}

TEST_F(DeviceReports, LostDeviceInUseGivesTheSelectionReportAtThreeSeconds)
{
    ReportDeviceChangeAndSelectionChange(&logic_, 2, "Mic", true);
    const std::vector<uint8_t> e = SelectionReportAtThreeSeconds();
    ASSERT_EQ(264u, e.size());
    int32_t head[2];
    std::memcpy(head, e.data(), sizeof(head));
    EXPECT_EQ(2, head[0]);
    EXPECT_EQ(0, head[1]); // nothing selected in its place
    EXPECT_STREQ("Mic", reinterpret_cast<const char*>(e.data() + 8));
}

TEST_F(DeviceReports, SeventeenthPendingRemovalIsNotRecorded)
{
    for (int i = 0; i < 17; ++i)
        ReportDeviceChangeAndSelectionChange(&logic_, 3, ("Cam " + std::to_string(i)).c_str(),
                                             false);
    int inUse = 0;
    {
        QelMutexLocker lock(&logic_.deviceChangeLock);
        for (const DeviceChangeReportEntry& e : logic_.removedDevices)
            inUse += e.inUse;
    }
    EXPECT_EQ(16, inUse);
    EXPECT_EQ(16u, logic_.threadRegistry.count);
    Advance(500);
    Advance(100);
    EXPECT_EQ(16u, WaitCount(601, 16));
}

TEST_F(DeviceReports, StopDuringTheWaitJoinsTheThread)
{
    ReportDeviceChangeAndSelectionChange(&logic_, 1, "Speaker", true);
    ASSERT_EQ(1u, logic_.threadRegistry.count);
    ZeltoClientForceRunningStatusForTesting(1);
    const auto start = std::chrono::steady_clock::now();
    JoinAll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(0u, rec_.Count(601));
    EXPECT_EQ(0, g_ends.load());
}

} // namespace

namespace
{

// The reports that read the selection: the configuration and the device
// selection manager over a preferences folder of the test's own.
class SelectionReports : public device_test::DeviceTest, public ReportLogic
{
  protected:
    void SetUp() override
    {
        device_test::DeviceTest::SetUp();
        Initialize();
        ReportLogic::SetUp(config_);
    }
    void TearDown() override
    {
        ReportLogic::TearDown();
        device_test::DeviceTest::TearDown();
    }
};

// The chosen camera is unplugged and the selection moves to another one:
// the loss at 500 ms, the replacement with both names at 3 s.
TEST_F(SelectionReports, ReplacedCameraGivesTheSelectionChangeAtThreeSeconds)
{
    ASSERT_TRUE(Hand(device_test::kCamera, {{"Cam A", "a"}, {"Cam B", "b"}}));
    ASSERT_EQ("Cam A", device_test::SelectedName(device_test::kCamera));
    ASSERT_TRUE(Hand(device_test::kCamera, {{"Cam B", "b"}}));
    ASSERT_EQ("Cam B", device_test::SelectedName(device_test::kCamera));
    logic_.cameraSelected = true;
    ReportDeviceChangeAndSelectionChange(&logic_, 3, "Cam A", true);
    const std::vector<uint8_t> e = SelectionReportAtThreeSeconds();
    ASSERT_EQ(264u, e.size());
    int32_t head[2];
    std::memcpy(head, e.data(), sizeof(head));
    EXPECT_EQ(3, head[0]);
    EXPECT_EQ(1, head[1]);
    EXPECT_STREQ("Cam A", reinterpret_cast<const char*>(e.data() + 8));
    EXPECT_STREQ("Cam B", reinterpret_cast<const char*>(e.data() + 8 + 128));
}

// A timer of 3 s or more leaves nothing to wait after the loss.
TEST_F(SelectionReports, LongTimerGivesTheSelectionReportRightAfterTheLoss)
{
    prefs_->Write(R"({"2.0": {"Current Language": 0, "LostDeviceReportTimer": 5000}})");
    ASSERT_NE(nullptr, Construct());
    logic_.configuration = config_;
    ASSERT_EQ(5000u, AppConfigurationGetLostDeviceReportTimer(config_));
    ReportDeviceChangeAndSelectionChange(&logic_, 1, "Speaker", true);
    Advance(4900);
    EXPECT_EQ(0u, rec_.Count(601));
    Advance(100);
    EXPECT_EQ(1u, WaitCount(601, 1));
    EXPECT_EQ(1u, WaitCount(602, 1));
}

// In kiosk mode the lost kiosk microphone is reported as such (202100,
// change 1) beside the loss, and no selection report follows.
TEST_F(SelectionReports, KioskMicrophoneLossGivesTheKioskReportAndNoSelectionReport)
{
    AppConfigurationSetDeviceSelectionMethod(config_, DEVICE_SELECTION_METHOD_KIOSK);
    AppConfigurationSetSelectedMicKioskMode(config_, "Kiosk Mic:DevId=k");
    ReportDeviceChangeAndSelectionChange(&logic_, 2, "Kiosk Mic", true);
    Advance(500);
    EXPECT_EQ(1u, WaitCount(601, 1));
    ASSERT_EQ(1u, WaitCount(202100, 1));
    const std::vector<uint8_t> e = Payloads(202100)[0];
    ASSERT_EQ(136u, e.size());
    int32_t head[2];
    std::memcpy(head, e.data(), sizeof(head));
    EXPECT_EQ(2, head[0]);
    EXPECT_EQ(1, head[1]);
    EXPECT_STREQ("Kiosk Mic", reinterpret_cast<const char*>(e.data() + 8));
    Advance(3000);
    EXPECT_EQ(0u, rec_.Count(602));
    // Another microphone lost in kiosk mode: the loss only.
    ReportDeviceChangeAndSelectionChange(&logic_, 2, "Other Mic", true);
    Advance(500);
    EXPECT_EQ(2u, WaitCount(601, 2));
    EXPECT_EQ(1u, rec_.Count(202100));
}

} // namespace
