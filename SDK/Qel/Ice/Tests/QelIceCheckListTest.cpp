// Check lists as checking starts: the initial state of every pair (freezing
// by foundation across components and streams, "!" foundations exempt), pair
// priorities from the offer/answer role, and which candidates pair at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelIceAgentSupport.h"

using qelicetest::Agent;
using qelicetest::World;

namespace
{

struct Remote
{
    const char* address;
    const char* foundation;
    uint32_t priority;
    int mode = 0; // connection mode on stream transports
};

// The caller hands the vector to Agent::SetRemote.
QelVector_QelTransportAddress* Addresses(World& world, QelTransport* transport,
                                         const std::vector<Remote>& remotes)
{
    auto* v = new QelVector_QelTransportAddress;
    QelVector_QelTransportAddressConstructDefault(v, world.allocator);
    for (const Remote& r : remotes)
    {
        QelSocketAddress sa = qelmem::ParseAddress(r.address);
        QelTransportAddress a;
        QelTransportAddressConstructFromSocketAddress(&a, transport, &sa);
        QelTransportAddressSetFoundation(&a, r.foundation, world.allocator);
        QelTransportAddressSetPriority(&a, r.priority);
        QelTransportAddressSetType(&a, QEL_TRANSPORT_ADDRESS_TYPE_Host);
        if (r.mode)
            QelTransportAddressSetConnectionMode(
                &a, static_cast<QelTransportAddressConnectionMode>(r.mode));
        QelVector_QelTransportAddressPushBack(v, &a);
        QelTransportAddressDestruct(&a);
    }
    return v;
}

// Remote foundation -> frozen, for the pairs of one component.
std::vector<std::pair<std::string, bool>> Frozen(QelIceComponent* component)
{
    std::vector<std::pair<std::string, bool>> seen;
    for (QelIceCandidatePair* p = component->checkList.head; p; p = p->next)
    {
        // The pacing may already have started the first unfrozen check.
        EXPECT_TRUE(p->state == QEL_ICE_CHECK_Frozen || p->state == QEL_ICE_CHECK_Waiting ||
                    p->state == QEL_ICE_CHECK_InProgress)
            << p->state;
        seen.emplace_back(QelIceFoundationText(&p->remoteCandidate->address),
                          p->state == QEL_ICE_CHECK_Frozen);
    }
    return seen;
}

using Pairs = std::vector<std::pair<std::string, bool>>;

TEST(IceCheckListTest, FreezingByFoundationAcrossComponents)
{
    World world;
    Agent a(world, world.udp.get(), {"192.0.2.1:0"}, true, 2);
    a.Gather();
    ASSERT_TRUE(QelIceMediaStreamSetRemoteIceState(&a.stream, "peer", "peerpassword", false));
    a.SetRemote(1, Addresses(world, world.udp.get(),
                             {{"203.0.113.1:1000", "R1", 100}, {"203.0.113.1:1001", "!X", 90}}));
    a.SetRemote(2, Addresses(world, world.udp.get(),
                             {{"203.0.113.1:2000", "R1", 100},
                              {"203.0.113.1:2001", "!X", 90},
                              {"203.0.113.1:2002", "R2", 80}}));
    ASSERT_TRUE(a.Start());
    // Component 1 starts everything; component 2 waits for the foundation
    // it shares with component 1, unless that foundation is exempt or its own.
    EXPECT_EQ((Pairs{{"R1", false}, {"!X", false}}), Frozen(a.Component(1)));
    EXPECT_EQ((Pairs{{"R1", true}, {"!X", false}, {"R2", false}}), Frozen(a.Component(2)));
    QelIceCheckList* list = &a.Component(2)->checkList;
    EXPECT_EQ(3u, list->numChecks);
    EXPECT_EQ(1u, list->numChecksFrozen);
    EXPECT_EQ(2u, list->numChecksWaiting + list->numChecksInProgress);
}

TEST(IceCheckListTest, FreezingByFoundationAcrossStreams)
{
    World world;
    Agent a(world, world.udp.get(), {"192.0.2.1:0"}, true);
    qelicetest::Addresses local(world.udp.get(), {"192.0.2.1:0"});
    QelIceMediaStream second;
    ASSERT_NE(nullptr, QelIceMediaStreamConstruct(&second, 1, &a.session, &local.vector, nullptr,
                                                  nullptr, nullptr, world.allocator));
    a.Gather();
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&second, nullptr, nullptr));
    std::vector<Remote> remotes = {{"203.0.113.1:1000", "R1", 100}, {"203.0.113.1:1001", "!X", 90}};
    for (QelIceMediaStream* s : {&a.stream, &second})
        ASSERT_TRUE(QelIceMediaStreamSetRemoteIceState(s, "peer", "peerpassword", false));
    a.SetRemote(1, Addresses(world, world.udp.get(), remotes));
    auto* v = Addresses(world, world.udp.get(), remotes);
    ASSERT_TRUE(QelIceMediaStreamSetRemoteAddresses(&second, 1, v));
    QelVector_QelTransportAddressDestruct(v);
    delete v;
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(QelIceMediaStreamStartConnectivityChecking(&second, nullptr, nullptr));
    // Both local host candidates share one foundation: the later stream
    // waits for the earlier one's R1 pair; "!" is never frozen.
    EXPECT_EQ((Pairs{{"R1", false}, {"!X", false}}), Frozen(a.Component(1)));
    EXPECT_EQ((Pairs{{"R1", true}, {"!X", false}}), Frozen(QelIceComponentOf_(&second, 1)));
    QelIceMediaStreamDestruct(&second);
}

// RFC 5245 section 5.7.2 with G the offerer's candidate priority: equal
// priorities tie, G > D adds one, whichever side this agent is.
TEST(IceCheckListTest, PairPriorityFollowsTheOfferAnswerRole)
{
    struct Row
    {
        bool offerer;
        uint32_t remote;
    };
    for (Row row : {Row{true, 100}, Row{false, 100}, Row{true, 0x7effffffu}})
    {
        SCOPED_TRACE(testing::Message() << row.offerer << " " << row.remote);
        World world;
        Agent a(world, world.udp.get(), {"192.0.2.1:0"}, row.offerer);
        a.Gather();
        ASSERT_TRUE(QelIceMediaStreamSetRemoteIceState(&a.stream, "peer", "pw", false));
        a.SetRemote(1, Addresses(world, world.udp.get(), {{"203.0.113.1:1000", "R1", row.remote}}));
        ASSERT_TRUE(a.Start());
        QelIceCandidatePair* pair = a.Component(1)->checkList.head;
        ASSERT_NE(nullptr, pair);
        uint64_t local = *QelTransportAddressGetPriority(&pair->localCandidate->address);
        uint64_t g = row.offerer ? local : row.remote;
        uint64_t d = row.offerer ? row.remote : local;
        EXPECT_EQ((std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0), pair->priority);
        // The role a conflict may switch leaves the priority alone.
        a.stream.controlling = !a.stream.controlling;
        EXPECT_EQ(pair->priority, CalcPairPriority(pair->localCandidate, pair->remoteCandidate));
    }
}

// RFC 6544: an active local candidate pairs only with a passive remote one
// (not with an active or a simultaneous-open one); a passive local candidate
// forms no pairs, it waits for the peer's connection.
TEST(IceCheckListTest, StreamCandidatesPairByConnectionMode)
{
    World world;
    qelmem::Transport tcp(world.network, "TCP", false);
    Agent a(world, tcp.get(), {"192.0.2.1:0"}, true);
    a.Gather();
    ASSERT_TRUE(QelIceMediaStreamSetRemoteIceState(&a.stream, "peer", "pw", false));
    const int active = QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active;
    const int passive = QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive;
    const int so = QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_SimultaneousOpen;
    a.SetRemote(1, Addresses(world, tcp.get(),
                             {{"203.0.113.1:9", "RA", 100, active},
                              {"203.0.113.1:1000", "RP", 90, passive},
                              {"203.0.113.1:1001", "RS", 80, so}}));
    ASSERT_TRUE(a.Start());
    std::vector<std::string> pairs;
    for (QelIceCandidatePair* p = a.Component(1)->checkList.head; p; p = p->next)
        pairs.push_back(
            std::to_string(*QelTransportAddressGetConnectionMode(&p->localCandidate->address)) +
            "-" + QelIceFoundationText(&p->remoteCandidate->address));
    EXPECT_EQ(std::vector<std::string>{std::to_string(active) + "-RP"}, pairs);
}

} // namespace
