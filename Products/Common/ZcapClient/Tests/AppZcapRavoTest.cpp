// The main road of Zcap on the "RAVO" channel, end to end: the test plays
// the application logic between the application RAVO client and the Zcap
// client (received application messages go to the Zcap client, its
// documents leave as application messages) and answers requests with the
// responders; the test conference manager, on loopback in a network
// namespace, sends each request kind in AppMsg commands and reads the
// responses from the endpoint's AppEvent notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "Products/Common/RavoClient/AppRavoClient.h"
#include "Products/Common/WpadClient/Tests/AppWpadTestSupport.h"
#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavo.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/ConferenceServer/Ravo/Tests/RavoClientTestSupport.h"
#include "SDK/Qel/ConferenceServer/VuZovevi/QelCsVuZoveviTesting.h"
#include "SDK/Qel/Transport/QelSocketTimerLoop.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"
#include "ZcapAnswers.h"
#include "ZcapTestSupport.h"

namespace
{

using qelpeer::RavoDocument;
using qelpeer::RavoManager;
using zcaptest::Doc;

// SetUp gives both ids to the test manager as well, so the two ends agree on them without any
// lookup.
const char* const kEndpoint = "ep-1";
const char* const kManager = "manager-1";

// The application logic's part: the glue between the two clients and the
// answers it gives.
struct Logic
{
    // Null until SetUp stores the created clients. The clients are given the address of this
    // struct before that, so the callbacks must read both pointers at call time.
    AppRavoClient_* ravo = nullptr;
    AppZcapClient_* zcap = nullptr;
    // Minus one means that no response has arrived yet; the test waits for a value of zero or
    // more. It is atomic because the test body polls it while the callback writes it.
    std::atomic<int> subscribeResponse{-1};

    // Connection events are ignored on purpose: Register polls AppRavoClientIsRegistered instead.
    static void OnRavoEvent(int, const void*, size_t, void*) {}
    // Inbound half of the glue. The Zcap client's verdict on the bytes goes back to the RAVO
    // client unchanged.
    static bool OnRavoMessage(const uint8_t* bytes, size_t length, void* user)
    {
        return AppZcapClientReceivedMessage(static_cast<Logic*>(user)->zcap, bytes, length);
    }
    // Outbound half of the glue. The endpoint is fetched again for each send, and a failed send is
    // reported to the Zcap client through the return value.
    static bool OnZcapSend(const uint8_t* bytes, size_t length, void* user, AppZcapTransaction_*)
    {
        auto* logic = static_cast<Logic*>(user);
        return AppRavoEndpointSendMessage(AppRavoClientGetEndpoint(logic->ravo), bytes, length);
    }
    static void OnZcapEvent(AppZcapEventType_ event, AppZcapTransaction_* t, void* user)
    {
        // The response code has to be read before the transaction is closed further down.
        if (event == APPZCAP_EVENT_RESPONSE_EVENTSUBSCRIBE)
            static_cast<Logic*>(user)->subscribeResponse = AppZcapTransactionGetResponse(t);
        if (!zcaptest::Answer(event, t))
        {
            // Reached for events that Answer does not handle, the subscribe response among them.
            // An answered request must not be closed here, since the client closes it after
            // sending.
            EXPECT_TRUE(AppZcapTransactionClose(t));
        }
    }
};

class ZcapOverRavo : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Without a namespace nothing is built. Returning from SetUp does not stop gtest from
        // running the body, so each test repeats this check.
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        ASSERT_TRUE(AppRavoClientInitialize());
        ASSERT_TRUE(AppZcapClientInitialize());
        qeltest::WpadResetScript();
        // The clock is set by hand before the timer managers exist, and nothing in this fixture
        // moves it forward afterwards.
        QelTimeSetManualMonotonicTimeForTesting(1000 * zcaptest::kSecond);
        ASSERT_TRUE(QelTimerManagerConstruct(&ravoTimers_, 16, 1, QelMallocAllocatorGet()));
        // This override points at a member of the fixture, so TearDown has to withdraw it before
        // ravoTimers_ is destructed.
        QelCsVuZoveviUseTimerManagerForTesting(&ravoTimers_);
        ASSERT_TRUE(QelTimerManagerConstruct(&zcapTimers_, 16, 1, QelMallocAllocatorGet()));
        ASSERT_TRUE(
            QelSocketTimerLoopConstructStopped(&loop_, "test loop", 0, QelMallocAllocatorGet()));
        manager_ = std::make_unique<RavoManager>("127.0.0.1", kManager, kEndpoint);
        manager_->Expect(QelCsRavoGetVersion());
        // Created before the Zcap client because OnZcapSend needs a RAVO client to send through.
        logic_.ravo = AppRavoClientCreate(kEndpoint, Logic::OnRavoEvent, Logic::OnRavoMessage,
                                          &logic_, &loop_, QelMallocAllocatorGet());
        ASSERT_NE(nullptr, logic_.ravo);
        logic_.zcap = AppZcapClientCreate("RAVO", Logic::OnZcapEvent, Logic::OnZcapSend, &logic_,
                                          &zcapTimers_, QelMallocAllocatorGet());
        ASSERT_NE(nullptr, logic_.zcap);
        ASSERT_TRUE(AppZcapClientStart(logic_.zcap));
    }
    void TearDown() override
    {
        if (!inside_)
            return;
        // The Zcap client goes first: its sends use the RAVO endpoint.
        AppZcapClientDestroy(logic_.zcap);
        // gtest calls TearDown even after a fatal assertion in SetUp, so the RAVO client may never
        // have been created.
        if (logic_.ravo)
            AppRavoClientDestroy(logic_.ravo);
        // Read after both clients are gone, so that problems noted during their shutdown count
        // too, and before the manager is released.
        EXPECT_EQ(manager_->Problems(), std::vector<std::string>{});
        manager_.reset();
        // The RAVO client was created on this loop, so the loop may go only after that client.
        QelSocketTimerLoopDestruct(&loop_);
        QelCsVuZoveviUseTimerManagerForTesting(nullptr);
        QelTimerManagerDestruct(&zcapTimers_);
        QelTimerManagerDestruct(&ravoTimers_);
        QelTimeClearManualMonotonicTimeForTesting();
        qeltest::WpadResetScript();
        AppZcapClientUninitialize();
        AppRavoClientUninitialize();
    }
    // Brings the endpoint to the registered state: start the client, wait for its Join, then send
    // StartUpdates until it reports itself registered. Both tests call it before any Zcap document
    // travels.
    void Register()
    {
        static std::string address;
        address = "127.0.0.1:" + std::to_string(manager_->port());
        AppRavoClientStartData_ d{};
        d.managerAddress = address.c_str();
        d.managerId = kManager;
        d.managerVersion = "3.1.0";
        d.preferredPath = 1;
        d.heartbeatTimeout = 40;
        d.ipPrecedence = -1;
        ASSERT_TRUE(AppRavoClientStart(logic_.ravo, &d));
        RavoDocument join;
        ASSERT_TRUE(manager_->WaitFor(QELCSRAVOPARSERCONTENT_Notification,
                                      QELCSRAVOPARSERNOTIFICATION_Join, &join));
        // The endpoint takes StartUpdates once it has read the Join's
        // acknowledgement, which this side cannot see: ask until it does.
        for (int attempt = 0; attempt < 10 && !AppRavoClientIsRegistered(logic_.ravo); ++attempt)
        {
            // At most ten commands go out, and none once the client is registered, because the
            // loop condition is checked before each one.
            manager_->SendCommand([](unsigned id, const std::string& m)
                                  { return ravotest::StartUpdates(id, m); });
            ravotest::WaitFor([&] { return AppRavoClientIsRegistered(logic_.ravo); }, 0.5);
        }
        ASSERT_TRUE(AppRavoClientIsRegistered(logic_.ravo));
    }
    // Sends a Zcap document in an AppMsg; the next AppEvent's Zcap document.
    std::string Exchange(const std::string& zcap)
    {
        // Counted before sending, so that the wait skips events of earlier exchanges yet cannot
        // miss a quick answer to this command.
        size_t from = manager_->Count();
        manager_->SendCommand([&](unsigned id, const std::string& m)
                              { return RavoManager::BuildAppMsg(id, m, zcap); });
        // A wait that fails is reported by the return value, because gtest's fatal assertions
        // cannot be used in a function that returns a string. The caller then fails when it parses
        // the text.
        RavoDocument event;
        if (!manager_->WaitFor(QELCSRAVOPARSERCONTENT_Notification,
                               QELCSRAVOPARSERNOTIFICATION_AppEvent, &event, from))
            return "";
        return event.appData;
    }

    // When false, the clients, timers and loop below were never set up and must not be touched.
    bool inside_ = false;
    QelTimerManager ravoTimers_;
    QelTimerManager zcapTimers_;
    QelSocketTimerLoop loop_;
    std::unique_ptr<RavoManager> manager_;
    Logic logic_;
};

struct RequestCase
{
    const char* body;
    const char* responseCode;
    const char* reasonCode;
    const char* responseBody; // "" for none
};

TEST_F(ZcapOverRavo, RequestsAndResponsesTravelInApplicationMessages)
{
    if (!inside_)
        return;
    Register();
    // The expected codes follow from the numbers zcaptest::Answer responds with: 1 gives OK, 2
    // Error with None, 3 Error with Unauthorized, 4 Error with Invalid state, and 5 a plain Error.
    // A change there has to be repeated here.
    const RequestCase cases[] = {
        {"<BindUser><Username>u</Username><Challenge>c</Challenge></BindUser>", "OK", "",
         "<BindUser><ChallengeResponse>challenge-answer</ChallengeResponse></BindUser>"},
        {"<UnbindUser/>", "Error", "Unauthorized", ""},
        {"<MediaControl><Command>Silence</Command><MediaChannel><MediaType>Audio</MediaType>"
         "<MediaSource>Local</MediaSource></MediaChannel></MediaControl>",
         "Error", "Invalid state", ""},
        {"<Keypress><KeyCode>5</KeyCode></Keypress>", "Error", "None", ""},
        {"<EventNotify><ConferenceInfoUpdate><Recording>true</Recording></ConferenceInfoUpdate>"
         "</EventNotify>",
         "OK", "", ""},
        {"<LectureMode><LectureStatusUpdate muteAudio=\"true\"><Lecture>true</Lecture>"
         "</LectureStatusUpdate></LectureMode>",
         "Error", "", ""},
        {"<JoinToLegacy><Token>t</Token><Prefix>p</Prefix><FromUserName>f</FromUserName>"
         "<FromExtNumber>1</FromExtNumber><ToExtension>2</ToExtension><EndpointGuid>g"
         "</EndpointGuid></JoinToLegacy>",
         "Error", "", ""},
    };
    // Each case has its own id, 71 for BindUser up to 77 for JoinToLegacy, so an answer to an
    // earlier request cannot pass for the current one.
    unsigned id = 71;
    std::vector<std::string> responses;
    for (const RequestCase& c : cases)
    {
        SCOPED_TRACE(c.body);
        std::string answer = Exchange(Doc("<Request><RequestID>" + std::to_string(id) +
                                          "</RequestID>" + c.body + "</Request>"));
        zcaptest::Message response(answer);
        ASSERT_TRUE(response) << answer;
        ZCAP20ResponseMessage* r = ZCAP20MessageGetResponse(response.get());
        ASSERT_NE(nullptr, r) << answer;
        EXPECT_EQ(id, *ZCAP20ResponseMessageGetRequestID(r));
        EXPECT_STREQ(c.responseCode,
                     ZCAP20ResponseCodeTypeToCStr(*ZCAP20ResponseMessageGetResponseCode(r)));
        EXPECT_STREQ(c.reasonCode, ZCAP20ResponseMessageGetReasonCode(r));
        // Checked in both directions: a body that is expected must be there, and one that is not
        // expected must be absent.
        EXPECT_EQ(*c.responseBody != '\0', ZCAP20ResponseMessageGetResponseSelection(r) != nullptr);
        if (*c.responseBody)
        {
            // The body is compared as text inside the whole answer, so its exact spelling on the
            // wire counts.
            EXPECT_NE(std::string::npos, answer.find(c.responseBody)) << answer;
        }
        responses.push_back(answer);
        ++id;
    }
    zcaptest::ExpectValid(responses);
}

// The opposite direction to the test above: the endpoint sends the request and the manager
// supplies the response.
TEST_F(ZcapOverRavo, TheEndpointsSubscriptionIsAnswered)
{
    if (!inside_)
        return;
    Register();
    size_t from = manager_->Count();
    AppZcapTransaction_* subscribe = AppZcapEventSubscribeTransactionCreate(
        logic_.zcap, APPZCAP_EVENT_NOTIFY_CONFERENCE_INFO_UPDATE, true);
    ASSERT_NE(nullptr, subscribe);
    // The test does not close a transaction itself; OnZcapEvent closes the one handed over with
    // the response event.
    ASSERT_TRUE(AppZcapEventSubscribeTransactionRequest(subscribe));
    RavoDocument event;
    ASSERT_TRUE(manager_->WaitFor(QELCSRAVOPARSERCONTENT_Notification,
                                  QELCSRAVOPARSERNOTIFICATION_AppEvent, &event, from));
    zcaptest::Message request(event.appData);
    ASSERT_TRUE(request) << event.appData;
    ZCAP20RequestMessage* r = ZCAP20MessageGetRequest(request.get());
    ASSERT_NE(nullptr, r);
    ZCAP20EventSubscribeRequest* body =
        ZCAP20RequestSelectionGetEventSubscribe(ZCAP20RequestMessageGetRequestSelection(r));
    ASSERT_NE(nullptr, body);
    EXPECT_EQ(ZCAP20EVENTNOTIFYTYPE_ConferenceInfoUpdate,
              *ZCAP20EventSubscribeRequestGetEventType(body));
    EXPECT_TRUE(*ZCAP20EventSubscribeRequestGetSubscribe(body));
    unsigned id = *ZCAP20RequestMessageGetRequestID(r);
    // SetUp creates a new Zcap client for each test, and this is its first request, so its id is
    // 1.
    EXPECT_EQ(1u, id);
    zcaptest::ExpectValid({event.appData});

    // The id is taken from the request just read, as it is the only part of the response that says
    // which request it answers.
    manager_->SendCommand(
        [&](unsigned messageId, const std::string& m)
        {
            return RavoManager::BuildAppMsg(
                messageId, m,
                Doc("<Response><RequestID>" + std::to_string(id) +
                    "</RequestID><ResponseCode>OK</ResponseCode><EventSubscribe/></Response>"));
        });
    ASSERT_TRUE(ravotest::WaitFor([&] { return logic_.subscribeResponse.load() >= 0; }));
    EXPECT_EQ(APPZCAP_RESPONSE_SUCCESS, logic_.subscribeResponse.load());
}

} // namespace
