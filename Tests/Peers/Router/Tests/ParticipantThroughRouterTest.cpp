// The application participant against the loopback router, both on real
// TCP in a private network namespace: a join the router accepts connects,
// a refused join fails, our leave completes and the router's end reaches
// the remote-disconnect callback.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Network/QelNetworkTesting.h"
#include "RouterPeer.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/AppFramework/QelAppParticipant.h"
#include "SDK/Qel/AppFramework/Tests/QelAppParticipantTestSupport.h"
#include "SDK/Qel/AppFramework/QelAppTransport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

const char kRouterUri[] = "ravu:router@127.0.0.1:5070;transport=TCP";

// The callbacks arrive on the framework loop; the test reads them.
struct Events
{
    std::mutex mutex;
    std::vector<std::string> seen;
    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(event);
    }
    bool Has(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& e : seen)
            if (e == event)
                return true;
        return false;
    }
    std::vector<std::string> All()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

Events* EventsOf(QelAppParticipantHandle h)
{
    return static_cast<Events*>(QelAppParticipantGetUserData(h));
}

class ParticipantThroughRouterTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelAppFrameworkInitialize());
        qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
        router_ = RouterPeerCreate(kRouterUri, "127.0.0.1:5070");
        ASSERT_NE(router_, nullptr);
        ASSERT_EQ(qeltest::ConstructLoopbackParticipant(&slot_, 5073, &events_), 0);
        QelAppParticipantRegisterConnectCallback(&slot_, [](QelAppParticipantHandle h, void*)
                                                 { EventsOf(h)->Add("connect"); });
        QelAppParticipantRegisterConnectFailedCallback(&slot_, [](QelAppParticipantHandle h, void*)
                                                       { EventsOf(h)->Add("connect-failed"); });
        QelAppParticipantRegisterLeaveCompletedCallback(&slot_, [](QelAppParticipantHandle h, void*)
                                                        { EventsOf(h)->Add("leave-completed"); });
        QelAppParticipantRegisterRemoteDisconnectCallback(
            &slot_, [](QelAppParticipantHandle h, bool flag, void*)
            { EventsOf(h)->Add(std::string("remote-disconnect ") + (flag ? "true" : "false")); });
    }
    void TearDown() override
    {
        if (!inside_)
            return;
        if (slot_)
            QelAppParticipantDestruct(&slot_);
        if (router_)
            RouterPeerDestroy(router_);
        QelAppFrameworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
    }

    bool Join()
    {
        QelUri uri;
        QelUriConstructCStr(&uri, kRouterUri, QelMallocAllocatorGetDefault());
        const bool placed = QelAppParticipantJoin(&slot_, &uri);
        QelUriDestruct(&uri);
        return placed;
    }
    bool Seen(const std::string& event)
    {
        return qeltest::WaitFor([&] { return events_.Has(event); },
                                std::chrono::milliseconds(3000));
    }

    bool inside_ = false;
    RouterPeer* router_ = nullptr;
    QelAppParticipant* slot_ = nullptr;
    Events events_;
};

TEST_F(ParticipantThroughRouterTest, JoinConnectsAndLeaveCompletes)
{
    if (!inside_)
        return;
    ASSERT_TRUE(Join());
    ASSERT_TRUE(Seen("connect")) << RouterPeerEvents(router_);
    EXPECT_FALSE(Join()); // one call at a time
    EXPECT_TRUE(QelAppParticipantLeave(&slot_));
    ASSERT_TRUE(Seen("leave-completed")) << RouterPeerEvents(router_);
    EXPECT_EQ(events_.All(), (std::vector<std::string>{"connect", "leave-completed"}));
    EXPECT_TRUE(qeltest::WaitFor(
        [&] { return RouterPeerEvents(router_).find("ended by caller") != std::string::npos; },
        std::chrono::milliseconds(3000)))
        << RouterPeerEvents(router_);
}

TEST_F(ParticipantThroughRouterTest, RefusedJoinFailsToConnect)
{
    if (!inside_)
        return;
    RouterPeerSetAnswer(router_, ROUTER_REFUSE, 1);
    ASSERT_TRUE(Join());
    ASSERT_TRUE(Seen("connect-failed")) << RouterPeerEvents(router_);
    EXPECT_EQ(events_.All(), std::vector<std::string>{"connect-failed"});
    EXPECT_FALSE(QelAppParticipantLeave(&slot_)); // no call left to end
}

TEST_F(ParticipantThroughRouterTest, RouterEndingTheCallDisconnects)
{
    if (!inside_)
        return;
    RouterPeerSetAnswer(router_, ROUTER_DELAY, 0);
    ASSERT_TRUE(Join());
    ASSERT_TRUE(RouterPeerAnswer(router_)) << RouterPeerEvents(router_);
    ASSERT_TRUE(Seen("connect")) << RouterPeerEvents(router_);
    ASSERT_TRUE(RouterPeerEndCall(router_));
    ASSERT_TRUE(Seen("remote-disconnect false")) << RouterPeerEvents(router_);
    EXPECT_EQ(events_.All(), (std::vector<std::string>{"connect", "remote-disconnect false"}));
}

} // namespace
