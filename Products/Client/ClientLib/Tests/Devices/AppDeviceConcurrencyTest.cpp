// The event thread hands new microphone, speaker and camera lists while two
// request threads choose devices, learn sets and ask questions: every
// operation takes the list locks in one order (microphone, speaker, camera,
// then a database, then the configuration), so nothing deadlocks and
// ThreadSanitizer's lock-order check stays quiet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "AppDeviceTestSupport.h"
#include "Platform/Preferences/QelPreferencesTesting.h"

using namespace device_test;

namespace
{

// ThreadSanitizer's run is the one that checks the lock order; the other
// builds run a fifth of the rounds to keep the suite short.
#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 10000;
#else
constexpr int kRounds = 2000;
#endif

class DeviceConcurrency : public DeviceTest
{
  protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // Preferences in memory: the rounds measure the locks, not the disk.
        QelPreferencesInitialize(&kQelPreferencesVirtualOps);
        QelPreferencesVirtualReset();
        ASSERT_NE(nullptr, Construct());
        Initialize();
    }
    void TearDown() override
    {
        DeviceTest::TearDown();
        QelPreferencesVirtualReset();
        QelPreferencesInitialize(nullptr);
    }
    // Hands lists for `rounds` rounds on an event thread while two request
    // threads choose.
    void Run(int rounds)
    {
        // The log lines are not what this test looks at.
        log_.reset();
        const std::vector<Device> microphones[2] = {
            {{"Mic A", "ma"}, {"Mic B", "mb"}, {"Mic C", "mc"}},
            {{"Mic A", "ma"}, {"Plantronics C435", "p"}}};
        const std::vector<Device> speakers[2] = {
            {{"Spk A", "sa"}, {"Plantronics C435", "p"}},
            {{"Spk A", "sa"}, {"Spk B", "sb"}, {"Spk C", "sc"}}};
        const std::vector<Device> cameras[2] = {
            {{"Cam A", "ca"}, {"Cam B", "cb"}},
            {{"Cam A", "ca"}, {"HD Pro Webcam C920", "c9"}, {"Cam C", "cc"}}};
        std::atomic<bool> done{false};
        std::atomic<int> choices{0};
        auto events =
            std::async(std::launch::async,
                       [&]
                       {
                           for (int i = 0; i < rounds; ++i)
                           {
                               const int which = i % 2;
                               EXPECT_TRUE(Hand(kMicrophone, microphones[which], which == 1));
                               EXPECT_TRUE(Hand(kSpeaker, speakers[(i / 2) % 2], true));
                               if (i % 4 == 0)
                               {
                                   EXPECT_TRUE(Hand(kCamera, cameras[(i / 4) % 2], true));
                               }
                           }
                           done = true;
                       });
        auto requests = [&](uint32_t first, uint32_t second)
        {
            for (uint32_t i = 0; !done; ++i)
            {
                if (DeviceSelectionManagerSetSelectedDevice(first, i % 3, i % 5 == 0))
                    ++choices;
                DeviceSelectionManagerSetSelectedDevice(second, (i + 1) % 3, i % 7 == 0);
                DeviceSelectionManagerSetAudioSetting(i % 2 == 0, i % 3 == 0, i % 11 == 0);
                DeviceSelectionManagerIsEchoCancellationNotRecommended(0, 1);
                TestDetail detail;
                DeviceSelectionManagerGetPhysicalDeviceDetailsAtIndex(kSpeaker, 0, &detail.d);
                DeviceSelectionManagerGetSelectedDeviceDetails(kMicrophone, &detail.d, nullptr);
                if (i % 13 == 0)
                    DeviceSelectionManagerInConference();
                // The locks are not fair: without a pause the request threads
                // would keep the event thread waiting for most of the run.
                std::this_thread::yield();
            }
        };
        auto one = std::async(std::launch::async, requests, kSpeaker, kMicrophone);
        auto two = std::async(std::launch::async, requests, kMicrophone, kCamera);
        // A deadlock shows as a round that never ends.
        const auto limit = std::chrono::minutes(5);
        ASSERT_EQ(std::future_status::ready, events.wait_for(limit));
        ASSERT_EQ(std::future_status::ready, one.wait_for(limit));
        ASSERT_EQ(std::future_status::ready, two.wait_for(limit));
        EXPECT_GT(choices.load(), 0);
        // The lists are whole: every chosen index lies within its list.
        for (uint32_t kind : {kMicrophone, kSpeaker, kCamera})
        {
            const int32_t chosen = DeviceSelectionManagerGetSelectedDeviceIndex(kind);
            EXPECT_TRUE(chosen == 30 ||
                        (chosen >= 0 && static_cast<uint32_t>(chosen) <
                                            DeviceSelectionManagerGetNumDevices(kind)));
        }
    }
};

// The lists and databases in memory only: every store is a rewrite of the
// preferences document, which would make the rounds measure the JSON writer.
TEST_F(DeviceConcurrency, ListsChangeWhileRequestsChooseWithoutDeadlock)
{
    DeviceSelectionManagerSetConfiguration(nullptr);
    Run(kRounds);
}

// The same with every store written through, so that the configuration's
// lock takes part in the order too.
TEST_F(DeviceConcurrency, ListsChangeWhileRequestsChooseWithTheConfiguration)
{
    Run(100);
}

} // namespace
