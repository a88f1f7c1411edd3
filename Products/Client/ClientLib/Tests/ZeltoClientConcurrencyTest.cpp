// Start and stop while other threads send in-events and requests.
#include "ClientTestSupport.h"

#include "AppMachineInformation.h"
#include "Products/Client/ClientLib/AppRequestTesting.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "ZeltoClient.h"
#include "ZeltoClientTesting.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

#include <atomic>
#include <thread>

using namespace client_test;

namespace
{

// Starts and stops the client library while other threads keep sending it in-events and requests,
// and checks that every request is counted once and that no logic is destroyed while a request is
// still inside it. The fixture initialises the library once; the tests then move it between
// initialised and started with Start() and ZeltoClientStop(). An observer set on the request
// dispatcher takes the place of the real handling, so a test can count, hold up or answer
// requests. TearDown removes the observer first, then uninitialises.
class ZeltoClientConcurrencyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The tests compare exact construct, destruct and event counts, so they must begin from
        // zero.
        AppLogicResetForTesting();
        ASSERT_TRUE(QelOsInitialize());
        AppMachineSetEndpointIdForTesting("feedface");
        logParams_ = {"error", 0, dir_.Path().c_str(), "Conc_", nullptr};
        ASSERT_TRUE(ZeltoClientInitialize(OutEventRecorder::Callback, &events_, &logParams_));
    }
    void TearDown() override
    {
        AppRequestSetObserverForTesting(nullptr, nullptr);
        EXPECT_TRUE(ZeltoClientUninitialize());
        AppMachineSetEndpointIdForTesting(nullptr);
        QelOsUninitialize();
        AppLogicResetForTesting();
    }
    bool Start()
    {
        return ZeltoClientStart(OutEventRecorder::Callback, &events_, &logParams_, nullptr, nullptr,
                                nullptr, nullptr, false);
    }
    TempDir dir_;
    OutEventRecorder events_;
    ZeltoClientLogParams_ logParams_;
};

TEST_F(ZeltoClientConcurrencyTest, StartAndStopWhileTwoThreadsSendTraffic)
{
    std::atomic<bool> done{false};
    std::atomic<int> acceptedEvents{0};
    std::atomic<int> servedRequests{0};
    // The observer lambda captures nothing and so can only reach a static. A static keeps its
    // value when the test is repeated in one process, hence the reset.
    static std::atomic<int> seenRequests;
    seenRequests = 0;
    // The requests reach the dispatcher only while the library runs.
    AppRequestSetObserverForTesting(
        [](int32_t, void*, uint32_t, void*, int32_t* result)
        {
            ++seenRequests;
            *result = 0;
            return true;
        },
        nullptr);
    // Sends event `base` and request `base + 1` (500 and 501, or 700 and 701) without a pause, so
    // calls can arrive before, during and after each start and stop.
    auto sender = [&](int32_t base)
    {
        uint8_t payload[16];
        for (int i = 0; !done.load(); ++i)
        {
            std::memset(payload, i & 0xFF, sizeof(payload));
            if (ZeltoClientSendEvent(base, payload, sizeof(payload)))
                ++acceptedEvents;
            int32_t result = ZeltoClientSendRequest(base + 1, payload, sizeof(payload));
            // 0 is the observer's answer and 1 the library's refusal while it is not started.
            // Nothing in between may come back.
            EXPECT_TRUE(result == 0 || result == 1);
            if (result == 0)
                ++servedRequests;
        }
    };
    std::thread a(sender, 500);
    std::thread b(sender, 700);
    for (int cycle = 0; cycle < 25; ++cycle)
    {
        ASSERT_TRUE(Start());
        QelThreadSleep(QelTimeMsecs(2));
        ASSERT_TRUE(ZeltoClientStop());
        QelThreadSleep(QelTimeMsecs(1));
    }
    // Set after the last stop; the counters are final only once both threads have joined.
    done = true;
    a.join();
    b.join();
    // An event accepted while the logic stops is dropped by its queue.
    EXPECT_GE(acceptedEvents.load(), AppLogicGetInEventCountForTesting());
    // Requests get no such slack as events: each answer of 0 must match one pass through the
    // observer.
    EXPECT_EQ(servedRequests.load(), seenRequests.load());
    EXPECT_EQ(25, AppLogicGetCountForTesting(APP_LOGIC_COUNT_DESTRUCT));
    EXPECT_FALSE(ZeltoClientSendEvent(500, nullptr, 0));
}

// A stop waits for requests that are inside the logic before destroying it.
TEST_F(ZeltoClientConcurrencyTest, StopWaitsForRequestsInsideTheLogic)
{
    ASSERT_TRUE(Start());
    static std::atomic<bool> entered;
    static std::atomic<int> destructsSeenAtEnd;
    entered = false;
    // -1 tells an observer that never finished from one that saw no destruct.
    destructsSeenAtEnd = -1;
    AppRequestSetObserverForTesting(
        [](int32_t, void*, uint32_t, void*, int32_t* result)
        {
            entered = true;
            QelThreadSleep(QelTimeMsecs(50));
            // Read after the sleep, while the main thread is already in the stop. A stop that did
            // not wait would make this 1.
            destructsSeenAtEnd = AppLogicGetCountForTesting(APP_LOGIC_COUNT_DESTRUCT);
            *result = 0;
            return true;
        },
        nullptr);
    std::thread requester([] { EXPECT_EQ(0, ZeltoClientSendRequest(100100, nullptr, 0)); });
    // The stop may only begin once the request is inside; an earlier stop could refuse it with 1
    // and the wait would go untested.
    if (!qeltest::WaitUntil([] { return entered.load(); }))
    {
        ZeltoClientStop(); // ends a request still on its way
        requester.join();
        FAIL() << "the request never reached the logic";
    }
    ASSERT_TRUE(ZeltoClientStop());
    requester.join();
    EXPECT_EQ(0, destructsSeenAtEnd.load());
    EXPECT_EQ(1, AppLogicGetCountForTesting(APP_LOGIC_COUNT_DESTRUCT));
}

// A request whose handling stops the library on the same thread does not
// wait for itself.
TEST_F(ZeltoClientConcurrencyTest, StopFromInsideARequestDoesNotDeadlock)
{
    ASSERT_TRUE(Start());
    AppRequestSetObserverForTesting(
        [](int32_t, void*, uint32_t, void*, int32_t* result)
        {
            *result = ZeltoClientStop() ? 0 : 9;
            return true;
        },
        nullptr);
    // 0 means that the nested stop answered true; 9 would mean that it failed.
    EXPECT_EQ(0, ZeltoClientSendRequest(100100, nullptr, 0));
    EXPECT_EQ(1, ZeltoClientGetRunningStatusForTesting());
}

} // namespace
