// The Zcap client on the manual clock: refusing events before Start and
// after a failed start, the full queue, which requests reach the owner, the
// numbering of requests and indications, the 10-second response timer and
// its race with the response, and what Stop frees.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppZcapClientInternal.h"
#include "AppZcapClientTesting.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "ZcapTestSupport.h"

using namespace zcaptest;

namespace
{

using ZcapClient = ZcapTest;

// Holds the ZCAP thread inside the event callback until released.
class Latch
{
  public:
    void Hold()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return held_; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

std::string Request(unsigned id, const std::string& body)
{
    return Doc("<Request><RequestID>" + std::to_string(id) + "</RequestID>" + body + "</Request>");
}

std::string Response(unsigned id)
{
    return Doc("<Response><RequestID>" + std::to_string(id) +
               "</RequestID><ResponseCode>OK</ResponseCode></Response>");
}

void CloseEverything(Harness& harness)
{
    harness.React([](int, AppZcapTransaction_* t) { EXPECT_TRUE(AppZcapTransactionClose(t)); });
}

TEST_F(ZcapClient, EventsAreRefusedBeforeStart)
{
    qeltest::LogCapture log("AppZcap", {QEL_LOG_LEVEL_ERROR});
    Harness harness("RAVO", false);
    ASSERT_NE(nullptr, harness.client());
    EXPECT_FALSE(harness.Receive(Doc("<Extension/>")));
    EXPECT_TRUE(log.Contains("ZCAP is not started. Dropping event"));
    AppZcapTransaction_* t = AppZcapExtensionMessageTransactionCreate(harness.client(), "<a/>");
    ASSERT_NE(nullptr, t);
    EXPECT_FALSE(AppZcapExtensionMessageTransactionSend(t));
    EXPECT_TRUE(log.Contains("Send of ZCAP extension failed"));
    // Refused, it is still the caller's: Stop and Destroy do not free it.
    EXPECT_FALSE(AppZcapClientTransactionClose(t));
    AppZcapClientStop(harness.client());
    ZCAP20MessageDestroy(t->message);
    QelAllocatorDeallocate(Alloc(), t, sizeof(*t));
}

TEST_F(ZcapClient, AFailedThreadStartLeavesTheClientRefusingEvents)
{
    qeltest::LogCapture log("AppZcap", {QEL_LOG_LEVEL_ERROR});
    AppZcapClientFailThreadStartForTesting(true);
    Harness harness;
    AppZcapClientFailThreadStartForTesting(false);
    EXPECT_FALSE(harness.started());
    EXPECT_TRUE(log.Contains("QelThreadStart() returned error!"));
    // Nobody would take an event: accepting it would report success and
    // leak what it carries.
    EXPECT_FALSE(AppZcapClientIsRunningForTesting(harness.client()));
    EXPECT_FALSE(harness.Receive(Doc("<Extension/>")));
    EXPECT_TRUE(log.Contains("ZCAP is not started. Dropping event"));
}

TEST_F(ZcapClient, AFullQueueIsTriedThreeTimesThenRefused)
{
    Harness harness;
    Latch latch;
    harness.React(
        [&](int, AppZcapTransaction_* t)
        {
            EXPECT_TRUE(AppZcapTransactionClose(t));
            latch.Hold();
        });
    ASSERT_TRUE(harness.Receive(Doc("<Extension/>")));
    ASSERT_TRUE(latch.WaitHeld());
    // The close queued from the callback takes one of the 15 places.
    for (int i = 0; i < 14; ++i)
        ASSERT_TRUE(harness.Receive("not a document")) << i;
    qeltest::LogCapture log("AppZcap", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING});
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(harness.Receive("one too many"));
    auto elapsed = std::chrono::steady_clock::now() - begin;
    int full = 0;
    for (const std::string& line : log.Messages())
        full += line == "QelQueueTryPush() failed, queue probably full!";
    EXPECT_EQ(3, full);
    EXPECT_GE(elapsed, std::chrono::milliseconds(25)); // three tries, 10 ms apart
    latch.Release();
    harness.Settle();
}

// The owner answers a request while the queue is full: only the client's
// own thread could make room, so the answer is refused and the close that
// follows is done at once instead of leaving the transaction to nobody.
TEST_F(ZcapClient, ACloseTheFullQueueRefusesOnTheClientsThreadIsDoneAtOnce)
{
    Harness harness;
    Latch latch;
    std::atomic<int> answered{-1};
    std::atomic<int> closed{-1};
    harness.React(
        [&](int, AppZcapTransaction_* t)
        {
            latch.Hold();
            answered = AppZcapEventNotifyTransactionRespond(t, APPZCAP_RESPONSE_SUCCESS, "");
            closed = AppZcapTransactionClose(t);
        });
    ASSERT_TRUE(harness.Receive(Request(7, "<EventNotify><FeccEndpointUpdate/></EventNotify>")));
    ASSERT_TRUE(latch.WaitHeld());
    qeltest::LogCapture log("AppZcap", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING});
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(harness.Receive("not a document")) << i;
    latch.Release();
    // The refused answer and close take three tries each; then the thread
    // empties the queue and the marker of Settle finds room.
    for (int i = 0; i < 5000 && (closed.load() < 0 || QelQueueSize(&harness.client()->queue) > 0);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    harness.Settle();
    EXPECT_EQ(0, answered.load());
    EXPECT_EQ(1, closed.load());
    EXPECT_TRUE(log.Contains("Send of ZCAP transaction close event failed"));
    // Nothing went out; the leak checker of the sanitizer build finds the
    // transaction and its response if they were left.
    EXPECT_TRUE(harness.SentDocs().empty());
}

TEST_F(ZcapClient, RequestsReachTheOwnerByKind)
{
    qeltest::LogCapture log("AppZcap", {QEL_LOG_LEVEL_ERROR});
    Harness harness;
    std::vector<std::pair<AppZcapTransactionId, int32_t>> seen; // id and type, read in the callback
    harness.React(
        [&](int, AppZcapTransaction_* t)
        {
            seen.emplace_back(AppZcapTransactionGetIdentifier(t), AppZcapTransactionGetType(t));
            EXPECT_TRUE(AppZcapTransactionClose(t));
        });
    const std::pair<std::string, int> kinds[] = {
        {"<BindUser/>", APPZCAP_EVENT_REQUEST_BINDUSER},
        {"<UnbindUser/>", APPZCAP_EVENT_REQUEST_UNBINDUSER},
        {"<MediaControl><Command>Mute</Command><MediaChannel><MediaType>Audio</MediaType>"
         "<MediaSource>Local</MediaSource></MediaChannel></MediaControl>",
         APPZCAP_EVENT_REQUEST_MEDIACONTROL},
        {"<Keypress><KeyCode>1</KeyCode></Keypress>", APPZCAP_EVENT_REQUEST_KEYPRESS},
        {"<EventNotify><FeccEndpointUpdate/></EventNotify>", APPZCAP_EVENT_REQUEST_EVENTNOTIFY},
        {"<EventSubscribe><EventType>None</EventType><Subscribe>true</Subscribe></EventSubscribe>",
         0},
        {"<PublishCapabilities><ConferenceInfoUpdate/></PublishCapabilities>", 0},
        {"<ServerEventNotify><ServerConferenceInfoUpdate><FullInfo>true</FullInfo>"
         "<RecordersAdded>false</RecordersAdded><RecorderCount>0</RecorderCount>"
         "<WebcastersAdded>false</WebcastersAdded><WebcastCount>0</WebcastCount>"
         "</ServerConferenceInfoUpdate></ServerEventNotify>",
         0},
        {"<LectureMode><UserStatusUpdate/></LectureMode>", APPZCAP_EVENT_REQUEST_LECTUREMODE},
        {"<JoinToLegacy><Token/><Prefix/><FromUserName/><FromExtNumber/><ToExtension/>"
         "<EndpointGuid/></JoinToLegacy>",
         APPZCAP_EVENT_REQUEST_JOINTOLEGACY},
    };
    // transaction type by event
    const int types[] = {0, 0, 0, 0, 2, 3, 4, 5, 6, 0, 0};
    unsigned id = 100;
    for (const auto& [body, event] : kinds)
    {
        SCOPED_TRACE(body);
        size_t before = harness.Events().size();
        ASSERT_TRUE(harness.Receive(Request(id, body)));
        harness.Settle();
        auto events = harness.Events();
        if (!event)
        {
            EXPECT_EQ(before, events.size());
            EXPECT_TRUE(log.Contains("Received unrecognized request"));
        }
        else
        {
            ASSERT_EQ(before + 1, events.size());
            EXPECT_EQ(event, events.back().event);
            ASSERT_EQ(events.size(), seen.size());
            EXPECT_EQ(id, seen.back().first);
            EXPECT_EQ(types[event], seen.back().second);
        }
        ++id;
    }
    // A request without a body is dropped as well.
    ASSERT_TRUE(harness.Receive(Request(id, "")));
    harness.Settle();
    EXPECT_EQ(seen.size(), harness.Events().size());
    EXPECT_TRUE(log.Contains("RequestSelection not found in ZCAP request"));
    // Nothing was answered: the marker extensions are all that went out.
    EXPECT_TRUE(harness.SentDocs().empty());
}

TEST_F(ZcapClient, RequestsAndIndicationsShareOneCounter)
{
    Harness harness;
    CloseEverything(harness);
    AppZcapTransaction_* request =
        AppZcapEventSubscribeTransactionCreate(harness.client(), 1, true);
    AppZcapTransaction_* indication =
        AppZcapRemoteControlTransactionCreate(harness.client(), "a", "b", 1, nullptr, nullptr);
    AppZcapTransaction_* extension =
        AppZcapExtensionMessageTransactionCreate(harness.client(), "<x/>");
    ASSERT_TRUE(AppZcapEventSubscribeTransactionRequest(request));
    ASSERT_TRUE(AppZcapRemoteControlTransactionIndicate(indication));
    ASSERT_TRUE(AppZcapExtensionMessageTransactionSend(extension));
    ASSERT_TRUE(harness.WaitSent(3));
    auto sent = harness.SentDocs();
    EXPECT_NE(std::string::npos, sent[0].text.find("<RequestID>1</RequestID>"));
    EXPECT_NE(std::string::npos, sent[1].text.find("<IndicationID>2</IndicationID>"));
    EXPECT_EQ(Doc("<Extension><x/></Extension>"), sent[2].text);
    EXPECT_EQ(1u, AppZcapClientGetWaitingCountForTesting(harness.client()));

    ASSERT_TRUE(harness.Receive(Response(1)));
    ASSERT_TRUE(harness.WaitEvents(1));
    EXPECT_EQ(APPZCAP_EVENT_RESPONSE_EVENTSUBSCRIBE, harness.Events()[0].event);
    EXPECT_EQ(request, harness.Events()[0].transaction);
    harness.Settle();
    EXPECT_EQ(0u, AppZcapClientGetWaitingCountForTesting(harness.client()));
}

TEST_F(ZcapClient, AResponseAfterTenSecondsIsDropped)
{
    qeltest::LogCapture log("AppZcap", {QEL_LOG_LEVEL_ERROR});
    Harness harness;
    std::atomic<int> response{-1};
    harness.React(
        [&](int, AppZcapTransaction_* t)
        {
            response = AppZcapTransactionGetResponse(t);
            EXPECT_TRUE(AppZcapTransactionClose(t));
        });
    AppZcapTransaction_* request =
        AppZcapPublishCapabilitiesTransactionCreate(harness.client(), "camera");
    ASSERT_TRUE(AppZcapPublishCapabilitiesTransactionRequest(request));
    harness.Settle(); // sent, and its timer started after the send
    ASSERT_EQ(1u, harness.SentDocs().size());
    harness.Advance(10 * kSecond - 1);
    harness.Settle();
    EXPECT_TRUE(harness.Events().empty());
    harness.Advance(1);
    ASSERT_TRUE(harness.WaitEvents(1));
    EXPECT_EQ(APPZCAP_EVENT_TRANSACTION_TIMEOUT, harness.Events()[0].event);
    EXPECT_EQ(request, harness.Events()[0].transaction);
    EXPECT_EQ(0, response.load());

    ASSERT_TRUE(harness.Receive(Response(1)));
    harness.Settle();
    EXPECT_EQ(1u, harness.Events().size());
    EXPECT_TRUE(log.Contains("Could not find transaction for received response"));
}

TEST_F(ZcapClient, AResponseRacingItsExpiryGivesExactlyOneEvent)
{
    Harness harness;
    CloseEverything(harness);
    constexpr int kRounds = 10000;
    int responses = 0;
    int timeouts = 0;
    // The response comes from another thread, let go at the moment the
    // test thread runs the expiry.
    std::mutex mutex;
    std::condition_variable changed;
    int go = 0;
    int done = 0;
    std::thread responder(
        [&]
        {
            for (int round = 1; round <= kRounds; ++round)
            {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return go >= round; });
                }
                EXPECT_TRUE(harness.Receive(Response(round)));
                std::lock_guard<std::mutex> lock(mutex);
                done = round;
                changed.notify_all();
            }
        });
    for (int round = 0; round < kRounds; ++round)
    {
        AppZcapTransaction_* request =
            AppZcapEventSubscribeTransactionCreate(harness.client(), 0, true);
        ASSERT_TRUE(AppZcapEventSubscribeTransactionRequest(request));
        // Sent, and its timer started (after the send).
        while (QelTimerManagerGetHeapSize(harness.timers(), 0) == 0)
            std::this_thread::yield();
        ASSERT_EQ(static_cast<size_t>(round + 1), harness.SentCount());
        {
            std::lock_guard<std::mutex> lock(mutex);
            go = round + 1;
        }
        changed.notify_all();
        harness.Advance(10 * kSecond);
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return done > round; });
        }
        ASSERT_TRUE(harness.WaitEvents(round + 1));
        Harness::Event event = harness.EventAt(round);
        ASSERT_EQ(request, event.transaction);
        responses += event.event == APPZCAP_EVENT_RESPONSE_EVENTSUBSCRIBE;
        timeouts += event.event == APPZCAP_EVENT_TRANSACTION_TIMEOUT;
    }
    responder.join();
    harness.Settle();
    EXPECT_EQ(static_cast<size_t>(kRounds), harness.Events().size());
    EXPECT_EQ(kRounds, responses + timeouts);
    std::printf("responses first %d, expiries first %d\n", responses, timeouts);
}

TEST_F(ZcapClient, StopFreesWaitingAndQueuedTransactions)
{
    Harness harness;
    Latch latch;
    // A request waiting for its response.
    AppZcapTransaction_* waiting =
        AppZcapEventSubscribeTransactionCreate(harness.client(), 0, true);
    ASSERT_TRUE(AppZcapEventSubscribeTransactionRequest(waiting));
    ASSERT_TRUE(harness.WaitSent(1));
    // Hold the thread, then queue sends and closes behind it.
    harness.React(
        [&](int, AppZcapTransaction_* t)
        {
            EXPECT_TRUE(AppZcapTransactionClose(t));
            latch.Hold();
        });
    ASSERT_TRUE(harness.Receive(Doc("<Extension><held/></Extension>")));
    ASSERT_TRUE(latch.WaitHeld());
    AppZcapTransaction_* request =
        AppZcapEventSubscribeTransactionCreate(harness.client(), 1, true);
    ASSERT_TRUE(AppZcapEventSubscribeTransactionRequest(request));
    AppZcapTransaction_* indication =
        AppZcapRemoteControlTransactionCreate(harness.client(), "a", "b", 2, "i", "d");
    ASSERT_TRUE(AppZcapRemoteControlTransactionIndicate(indication));
    AppZcapTransaction_* extension =
        AppZcapExtensionMessageTransactionCreate(harness.client(), "<x/>");
    ASSERT_TRUE(AppZcapExtensionMessageTransactionSend(extension));
    AppZcapTransaction_* closed =
        AppZcapExtensionMessageTransactionCreate(harness.client(), "<y/>");
    ASSERT_TRUE(AppZcapTransactionClose(closed));
    ASSERT_TRUE(harness.Receive(Doc("<Extension/>")));

    std::thread stopper([&] { EXPECT_TRUE(AppZcapClientStop(harness.client())); });
    // Stop has cleared running before the thread goes on.
    for (int i = 0; i < 500 && AppZcapClientIsRunningForTesting(harness.client()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    latch.Release();
    stopper.join();
    EXPECT_EQ(0u, AppZcapClientGetWaitingCountForTesting(harness.client()));
    EXPECT_EQ(1u, harness.SentDocs().size());
    EXPECT_EQ(1u, harness.Events().size()); // no timeout, nothing after Stop
    // After Stop the expiry of the freed request can never come.
    harness.Advance(20 * kSecond);
    EXPECT_FALSE(harness.Receive(Doc("<Extension/>")));
    // The leak checker of the sanitizer build finds any transaction left.
}

TEST_F(ZcapClient, ALongChannelNameIsCutToFifteenCharacters)
{
    qeltest::LogCapture log("AppZcap", {QEL_LOG_LEVEL_INFO});
    Harness harness("ConfInfoUpdate-20char");
    CloseEverything(harness);
    EXPECT_STREQ("ConfInfoUpdate-", AppZcapClientGetChannelForTesting(harness.client()));
    ASSERT_TRUE(harness.Receive(Request(5, "<UnbindUser/>")));
    ASSERT_TRUE(harness.WaitEvents(1));
    EXPECT_TRUE(log.Contains("Received UnbindUser request on channel ConfInfoUpdate- with "
                             "request ID 5"));
    EXPECT_FALSE(log.Contains("ConfInfoUpdate-2"));
    harness.Settle();
}

} // namespace
