// The router answering a caller's Ravu stack over loopback TCP, inside a
// private network namespace: accept, refuse with a code, answer late, and
// calls ended from either side.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "RouterPeer.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/AppFramework/QelAppTransport.h"
#include "SDK/Qel/Ravu/PlugIn/QelRavuSignalingStack.h"
#include "SDK/Qel/Signaling/QelSession.h"
#include "SDK/Qel/Signaling/QelSessionCapabilities.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

const char* const kRouterUri = "ravu:router@127.0.0.1:5070;transport=TCP";

// The caller's session handler: what it is told, one event a line.
struct Caller
{
    // Of() casts the handler pointer the stack passes back straight to Caller, which holds only
    // while base sits at offset 0. A member placed before it would make each callback work on a
    // wrong address.
    QelSessionHandler base; // first
    // Guards events, which the callbacks extend while the test body polls it through Events().
    std::mutex mutex;
    std::string events;

    static Caller* Of(QelSessionHandler* h) { return reinterpret_cast<Caller*>(h); }
    // The line break goes in only between events, so one event reads "accepted" and two read
    // "accepted\nterminated 6". The tests compare the whole text, so an unexpected extra event
    // fails them too.
    void Add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events += (events.empty() ? "" : "\n") + e;
    }
    std::string Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    static int32_t Initiated(QelSessionHandler*, QelSession*, bool, const QelVector_QelString*)
    {
        return 1;
    }
    static void Accepted(QelSessionHandler* h, QelSession*) { Of(h)->Add("accepted"); }
    static void Terminated(QelSessionHandler* h, QelSession*, QelSessionTerminateReason reason)
    {
        Of(h)->Add("terminated " + std::to_string(reason));
    }
    static void TerminateCompleted(QelSessionHandler* h, QelSession*)
    {
        Of(h)->Add("terminate completed");
    }
    static void RemoteUpdated(QelSessionHandler*, QelSession*, bool) {}
    static void LocalUpdateAccepted(QelSessionHandler*, QelSession*, bool) {}
    static void Show(QelSessionHandler*, QelSession*, uint32_t, const QelShowParameters*) {}
    static void Hide(QelSessionHandler*, QelSession*, uint32_t) {}
    static bool Message(QelSessionHandler*, QelSession*, const char*, const char*, QelSizeT)
    {
        return true;
    }
    // Filled by position, so the order must follow the fields of QelSessionHandlerPlugIn. Accepted
    // and TerminateCompleted have the same signature, as do RemoteUpdated and LocalUpdateAccepted:
    // swapping such a pair would still compile.
    static inline const QelSessionHandlerPlugIn kTable = {
        Initiated, Accepted, Terminated, TerminateCompleted, RemoteUpdated, LocalUpdateAccepted,
        Show,      Hide,     Message};
    Caller() { QelSessionHandlerConstructBase(&base, &kTable); }
};

// Checks done() about every 5 ms, so the default 3000 ms gives up to 600 rounds. The check after
// the loop counts a condition that came true during the last sleep.
bool WaitFor(const std::function<bool()>& done, int ms = 3000)
{
    for (int i = 0; i < ms / 5 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// The caller's stack on the framework's loop and TCP transport, and one
// call to the router.
struct Call
{
    QelRavuSignalingStack stack;
    Caller caller;
    QelSession* session = nullptr;

    // Leaves the call already on its way when it returns: whatever the router is to answer must be
    // set before a Call is made. The listener is added before the stack starts, and the
    // capabilities are set before the session is initiated.
    Call()
    {
        QelAllocator* a = QelMallocAllocatorGetDefault();
        QelRavuSignalingStackConstruct(
            &stack, QelSocketTimerLoopGetTimerManager(QelAppParticipantGetSocketTimerLoop()), a);
        QelUri uri;
        QelUriConstructCStr(&uri, "ravu:caller@127.0.0.1:5071;transport=TCP", a);
        QelTransportAddress listener;
        QelTransportAddressConstructFromString(&listener, QelAppParticipantGetTcpTransport(),
                                               "127.0.0.1:5071", 14);
        EXPECT_TRUE(QelRavuSignalingStackAddListener(&stack, &uri, &listener));
        QelTransportAddressDestruct(&listener);
        QelUriDestruct(&uri);
        EXPECT_TRUE(QelRavuSignalingStackStart(&stack));
        QelSignalingStack* s = QelRavuSignalingStackGetSignalingStack(&stack);
        QelUri router;
        QelUriConstructCStr(&router, kRouterUri, a);
        // The session reports to caller.base, a member of this object, so the Call has to stay in
        // place until the session is stopped.
        session = s->table->CreateSession(s, &router, nullptr, &caller.base);
        QelUriDestruct(&router);
        EXPECT_NE(session, nullptr);
        QelSessionCapabilities caps;
        QelSessionCapabilitiesConstructDefault(&caps, a);
        QelSessionSetLocalCapabilities(session, &caps);
        QelSessionCapabilitiesDestruct(&caps);
        EXPECT_TRUE(QelSessionInitiate(session, nullptr));
    }
    // Takes down in reverse: the session is stopped and its reference given up while the stack
    // that created it still exists, and only then is the stack stopped and destructed.
    ~Call()
    {
        if (session)
        {
            QelSessionStop(session);
            QelSessionRemoveReference(session);
        }
        QelRavuSignalingStackStop(&stack);
        QelRavuSignalingStackDestruct(&stack);
    }
};

class RouterPeerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The ports 5070 and 5071 are fixed, so the tests run only in a namespace of their own.
        // Without one nothing is set up, and each test returns at once and counts as passed.
        inNamespace_ = qeltest::InNetworkNamespace();
        if (!inNamespace_)
            return;
        ASSERT_TRUE(QelAppFrameworkInitialize());
        router_ = RouterPeerCreate(kRouterUri, "127.0.0.1:5070");
        ASSERT_NE(router_, nullptr);
    }
    void TearDown() override
    {
        if (!inNamespace_)
            return;
        // The router goes before the framework is uninitialized. The test's Call is a local of the
        // test body and is gone by now.
        if (router_)
            RouterPeerDestroy(router_);
        QelAppFrameworkUninitialize();
    }
    bool inNamespace_ = false;
    RouterPeer* router_ = nullptr;
};

TEST_F(RouterPeerTest, AcceptsAndEndsTheCall)
{
    if (!inNamespace_)
        return;
    auto call = std::make_unique<Call>();
    ASSERT_TRUE(WaitFor([&] { return call->caller.Events() == "accepted"; }))
        << call->caller.Events();
    EXPECT_TRUE(RouterPeerEndCall(router_));
    EXPECT_TRUE(WaitFor([&] { return call->caller.Events() == "accepted\nterminated 6"; }))
        << call->caller.Events();
    EXPECT_EQ(RouterPeerEvents(router_), "call\naccepted\nended");
}

TEST_F(RouterPeerTest, RefusesWithTheScriptedCode)
{
    if (!inNamespace_)
        return;
    // Set before the Call is made, since its constructor already initiates the session. The
    // router's code 2 arrives at the caller as reason 4.
    RouterPeerSetAnswer(router_, ROUTER_REFUSE, 2);
    auto call = std::make_unique<Call>();
    EXPECT_TRUE(WaitFor([&] { return call->caller.Events() == "terminated 4"; })) // busy
        << call->caller.Events();
    EXPECT_EQ(RouterPeerEvents(router_), "call\nrefused 2");
}

TEST_F(RouterPeerTest, AnswersLateAndHearsTheCallerLeave)
{
    if (!inNamespace_)
        return;
    RouterPeerSetAnswer(router_, ROUTER_DELAY, 0);
    auto call = std::make_unique<Call>();
    // Gives a router that wrongly answers at once the time to show it; the events must still be
    // empty afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(call->caller.Events(), "");
    ASSERT_TRUE(RouterPeerAnswer(router_));
    ASSERT_TRUE(WaitFor([&] { return call->caller.Events() == "accepted"; }))
        << call->caller.Events();
    EXPECT_TRUE(QelSessionTerminate(call->session));
    // Searches for the event instead of comparing the whole list, since the call and its late
    // answer may stand before it.
    EXPECT_TRUE(WaitFor(
        [&] { return RouterPeerEvents(router_).find("ended by caller 6") != std::string::npos; }))
        << RouterPeerEvents(router_);
}

} // namespace
