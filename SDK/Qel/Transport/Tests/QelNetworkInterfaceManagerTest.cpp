// The interface manager on the scripted back end, with periodic rescans
// switched off: each scan is asked for and waited for, so every decision
// of a scan is seen exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Transport/QelNetworkInterface.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Transport/QelTransportTesting.h"

namespace
{

using qeltest::Entry;

// A client that counts its callbacks and keeps the last list it was given.
struct Client
{
    QelNetworkInterfaceManager handle;
    std::mutex mutex;
    int calls = 0;
    std::vector<std::string> last;
    std::function<void(Client*)> inCallback;

    Client()
    {
        EXPECT_NE(nullptr,
                  QelNetworkInterfaceManagerConstruct(&handle, QelMallocAllocatorGetDefault()));
    }

    static bool Callback(QelNetworkInterfaceManager* handle,
                         const QelVector_QelNetworkInterface* interfaces, void* userData)
    {
        auto* self = static_cast<Client*>(userData);
        EXPECT_EQ(&self->handle, handle);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->calls;
            self->last = qeltest::Describe(interfaces);
        }
        if (self->inCallback)
            self->inCallback(self);
        return true;
    }
    bool Start()
    {
        QelNetworkInterfaceManagerSetRescanPeriodForTesting(&handle, QEL_TIME_NEVER);
        return QelNetworkInterfaceManagerStart(&handle, Callback, this);
    }
    int Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    // Asks for a scan and waits until it (with its notifications) is done.
    void Rescan()
    {
        uint64_t count = QelNetworkInterfaceManagerGetScanCountForTesting(&handle);
        ASSERT_TRUE(QelNetworkInterfaceManagerRescan(&handle));
        QelNetworkInterfaceManagerWaitForScanForTesting(&handle, count + 1);
    }
    void WaitForFirstScan() { QelNetworkInterfaceManagerWaitForScanForTesting(&handle, 1); }
};

class QelNetworkInterfaceManagerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        QelNetworkUseVirtualBackEndForTesting(true);
        qeltest::Script(base);
        ASSERT_TRUE(QelTransportInitialize());
    }
    void TearDown() override
    {
        QelTransportUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
    }

    std::vector<QelNetworkAddressEntry> base = {
        qeltest::Loopback("127.0.0.1"), Entry("en0", "10.0.0.5"),
        Entry("en1", ""), // a down interface
    };
};

TEST_F(QelNetworkInterfaceManagerTest, FirstStartCallsBackOnceWithTheCurrentList)
{
    Client client;
    ASSERT_TRUE(client.Start());
    client.WaitForFirstScan();
    EXPECT_EQ(1, client.Calls());
    EXPECT_EQ((std::vector<std::string>{"lo up 127.0.0.1:0 4", "en0 up 10.0.0.5:0 1",
                                        "en1 down 0.0.0.0:0 1"}),
              client.last);
    client.Rescan();
    client.Rescan();
    EXPECT_EQ(1, client.Calls());

    QelVector_QelNetworkInterface copy;
    QelVector_QelNetworkInterfaceConstructDefault(&copy, QelMallocAllocatorGetDefault());
    ASSERT_TRUE(QelNetworkInterfaceManagerGetNetworkInterfaces(&client.handle, &copy));
    EXPECT_EQ(client.last, qeltest::Describe(&copy));
    QelNetworkInterfaceManagerDestruct(&client.handle);
    EXPECT_FALSE(QelNetworkInterfaceManagerGetNetworkInterfaces(&client.handle, &copy));
    EXPECT_FALSE(QelNetworkInterfaceManagerRescan(&client.handle));
    QelVector_QelNetworkInterfaceDestruct(&copy);
}

// Four clients, one per combination of the two settings, see the same scans.
TEST_F(QelNetworkInterfaceManagerTest, EachClientIsCalledForTheChangesItCaresAbout)
{
    Client plain;       // suppress trivial, delay link-local (the defaults)
    Client noDelay;     // suppress trivial
    Client everything;  // delay link-local
    Client immediately; // neither
    QelNetworkInterfaceManagerSetDelayLinkLocalAddresses(&noDelay.handle, false);
    QelNetworkInterfaceManagerSetSuppressTrivialChanges(&everything.handle, false);
    QelNetworkInterfaceManagerSetDelayLinkLocalAddresses(&immediately.handle, false);
    QelNetworkInterfaceManagerSetSuppressTrivialChanges(&immediately.handle, false);
    EXPECT_TRUE(QelNetworkInterfaceManagerGetSuppressTrivialChanges(&plain.handle));
    EXPECT_TRUE(QelNetworkInterfaceManagerGetDelayLinkLocalAddresses(&plain.handle));
    EXPECT_FALSE(QelNetworkInterfaceManagerGetDelayLinkLocalAddresses(&noDelay.handle));
    Client* clients[] = {&plain, &noDelay, &everything, &immediately};
    for (Client* c : clients)
        ASSERT_TRUE(c->Start());
    plain.WaitForFirstScan();
    plain.Rescan(); // all first notifications are done

    struct Step
    {
        const char* what;
        std::vector<QelNetworkAddressEntry> entries;
        int plain, noDelay, everything, immediately; // calls expected in this scan
    };
    std::vector<QelNetworkAddressEntry> linkLocal = base;
    linkLocal.push_back(Entry("en0", "fe80::5"));
    std::vector<QelNetworkAddressEntry> routable = linkLocal;
    routable.push_back(Entry("en0", "2001:db8::5"));
    routable.push_back(Entry("en0", "fe80::6"));
    std::vector<QelNetworkAddressEntry> downChanged = routable;
    downChanged[2].hardwareAddress[0] = 0x42; // only the down interface's record changes
    const Step steps[] = {
        {"a new link-local address", linkLocal, 0, 1, 0, 1},
        {"nothing new: the delayed change is owed", linkLocal, 1, 0, 1, 0},
        {"nothing new again", linkLocal, 0, 0, 0, 0},
        {"a routable address with a link-local one", routable, 1, 1, 1, 1},
        {"a change of a down interface only", downChanged, 0, 0, 1, 1},
        {"the link-local addresses go", base, 1, 1, 1, 1},
    };
    for (const Step& step : steps)
    {
        int before[4];
        for (int i = 0; i < 4; ++i)
            before[i] = clients[i]->Calls();
        qeltest::Script(step.entries);
        plain.Rescan();
        const int expected[4] = {step.plain, step.noDelay, step.everything, step.immediately};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(expected[i], clients[i]->Calls() - before[i])
                << step.what << ", client " << i;
    }
    for (Client* c : clients)
        QelNetworkInterfaceManagerDestruct(&c->handle);
}

TEST_F(QelNetworkInterfaceManagerTest, AFailedScanKeepsTheListAndCallsNobody)
{
    Client client;
    QelNetworkInterfaceManagerSetSuppressTrivialChanges(&client.handle, false);
    QelNetworkInterfaceManagerSetDelayLinkLocalAddresses(&client.handle, false);
    ASSERT_TRUE(client.Start());
    client.WaitForFirstScan();
    QelNetworkVirtualFailReads(1);
    client.Rescan();
    EXPECT_EQ(1, client.Calls());
    client.Rescan(); // the same list again: no change
    EXPECT_EQ(1, client.Calls());
    QelNetworkInterfaceManagerDestruct(&client.handle);
}

TEST_F(QelNetworkInterfaceManagerTest, StoppingTheLastClientStopsTheThreadAndStartingRestartsIt)
{
    Client client;
    for (int round = 1; round <= 2; ++round)
    {
        uint64_t scans = QelNetworkInterfaceManagerGetScanCountForTesting(&client.handle);
        ASSERT_TRUE(client.Start());
        QelNetworkInterfaceManagerWaitForScanForTesting(&client.handle, scans + 1);
        EXPECT_EQ(round, client.Calls());
        // Only a running thread gives the first callback of the next round.
        QelNetworkInterfaceManagerStop(&client.handle);
        EXPECT_FALSE(QelNetworkInterfaceManagerRescan(&client.handle));
    }
    QelNetworkInterfaceManagerDestruct(&client.handle);
}

TEST_F(QelNetworkInterfaceManagerTest, StopWaitsForTheClientsRunningCallback)
{
    Client client;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    client.inCallback = [&](Client*)
    {
        entered.set_value();
        released.wait();
    };
    ASSERT_TRUE(client.Start());
    entered.get_future().wait();
    std::atomic<bool> stopped{false};
    std::thread stopper(
        [&]
        {
            QelNetworkInterfaceManagerStop(&client.handle);
            stopped = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stopped.load());
    release.set_value();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    QelNetworkInterfaceManagerDestruct(&client.handle);
}

TEST_F(QelNetworkInterfaceManagerTest, AClientMayDestroyItselfInsideItsCallback)
{
    auto* doomed = new Client;
    std::promise<void> gone;
    doomed->inCallback = [&](Client* self)
    {
        // The last client: its manager cannot join its own thread, so it
        // is parked and survives this call.
        QelNetworkInterfaceManagerDestruct(&self->handle);
        gone.set_value();
    };
    ASSERT_TRUE(doomed->Start());
    ASSERT_EQ(std::future_status::ready, gone.get_future().wait_for(std::chrono::seconds(10)));

    // The next client takes the parked manager over; releasing it stops
    // and joins the thread.
    Client next;
    next.WaitForFirstScan(); // the scan that destroyed the first client is over
    delete doomed;
    ASSERT_TRUE(next.Start());
    next.Rescan();
    EXPECT_EQ(1, next.Calls());
    QelNetworkInterfaceManagerDestruct(&next.handle);
}

TEST_F(QelNetworkInterfaceManagerTest, AClientMayStopAnotherOneInsideItsCallback)
{
    Client first;
    Client second;
    first.inCallback = [&](Client*) { QelNetworkInterfaceManagerStop(&second.handle); };
    ASSERT_TRUE(second.Start());
    ASSERT_TRUE(first.Start());
    // A scan notifies the second client, then the first one, which stops
    // the second.
    second.WaitForFirstScan();
    first.Rescan();
    EXPECT_GE(first.Calls(), 1);
    int secondCalls = second.Calls();
    qeltest::Script({Entry("en0", "10.0.0.9")});
    first.inCallback = nullptr;
    first.Rescan();
    EXPECT_EQ(secondCalls, second.Calls());
    QelNetworkInterfaceManagerDestruct(&first.handle);
    QelNetworkInterfaceManagerDestruct(&second.handle);
}

} // namespace

namespace
{

// The last client stops itself inside its callback and, still inside, lets
// another client start. The thread keeps running for the callback; the new
// client must not rescan under it: the callback still reads its list.
TEST_F(QelNetworkInterfaceManagerTest, AStartDuringACallbackLeavesThatCallbacksListAlone)
{
    Client first;
    Client second;
    std::promise<void> stoppedItself;
    std::promise<void> secondStarted;
    std::shared_future<void> started = secondStarted.get_future().share();
    std::string nameSeen;
    first.inCallback = [&](Client* self)
    {
        QelNetworkInterfaceManagerStop(&self->handle);
        stoppedItself.set_value();
        started.wait();
    };
    // The callback is given the manager's list: keep an element of it.
    QelNetworkInterfaceManagerSetRescanPeriodForTesting(&first.handle, QEL_TIME_NEVER);
    struct Seen
    {
        Client* client;
        std::string* name;
    } seen = {&first, &nameSeen};
    auto callback =
        [](QelNetworkInterfaceManager*, const QelVector_QelNetworkInterface* list, void* data)
    {
        auto* s = static_cast<Seen*>(data);
        const QelNetworkInterface* element = QelVector_QelNetworkInterfaceAtConst(list, 1);
        s->client->inCallback(s->client);
        *s->name = QelStringGetCStr(QelNetworkInterfaceGetName(element));
        return true;
    };
    ASSERT_TRUE(QelNetworkInterfaceManagerStart(&first.handle, callback, &seen));
    stoppedItself.get_future().wait();
    // A different list: a scan now would replace the one the callback holds.
    qeltest::Script({Entry("wlan9", "10.9.9.9"), Entry("wlan8", "10.8.8.8")});
    ASSERT_TRUE(second.Start());
    secondStarted.set_value();
    // The scan of the callback ends; the next one notifies the new client.
    second.WaitForFirstScan();
    second.Rescan();
    EXPECT_EQ("en0", nameSeen);
    EXPECT_EQ(1, second.Calls());
    EXPECT_EQ((std::vector<std::string>{"wlan9 up 10.9.9.9:0 1", "wlan8 up 10.8.8.8:0 1"}),
              second.last);
    QelNetworkInterfaceManagerDestruct(&first.handle);
    QelNetworkInterfaceManagerDestruct(&second.handle);
}

} // namespace
