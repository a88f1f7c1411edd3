// Connectivity checks between two of our agents on the in-memory network and
// the manual clock: selection in both roles, nomination timing, keepalives,
// the clean-up after completion, media on the selected pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "QelIceAgentSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

using qelicetest::Agent;
using qelicetest::Connect;
using qelicetest::World;

namespace
{

// Binding indications that left an address, as the network saw them.
size_t IndicationsFrom(World& world, const std::string& from)
{
    size_t n = 0;
    for (const qelmem::Datagram& d : world.network.Log())
        if (qelmem::AddressText(d.from) == from && d.bytes.size() >= 2 && d.bytes[0] == 0x00 &&
            d.bytes[1] == 0x11)
            n++;
    return n;
}

// A remote candidate, better than any real one, that never answers. The
// caller hands the vector to SetRemote.
QelVector_QelTransportAddress* SilentCandidate(World& world)
{
    auto* v = new QelVector_QelTransportAddress;
    QelVector_QelTransportAddressConstructDefault(v, world.allocator);
    QelSocketAddress sa = qelmem::ParseAddress("198.51.100.99:9");
    QelTransportAddress silent;
    QelTransportAddressConstructFromSocketAddress(&silent, world.udp.get(), &sa);
    QelTransportAddressSetFoundation(&silent, "Z9", world.allocator);
    QelTransportAddressSetPriority(&silent, 4000000000u);
    QelVector_QelTransportAddressPushBack(v, &silent);
    QelTransportAddressDestruct(&silent);
    return v;
}

TEST(IceCheckTest, TwoAgentsSelectInBothRolesAndMediaFlows)
{
    World world;
    Agent a(world, world.udp.get(), {"192.0.2.1:0"}, true, 2);
    Agent b(world, world.udp.get(), {"198.51.100.1:0"}, false, 2);
    Connect(a, b);
    world.Advance(QelTimeSecs(1));
    ASSERT_EQ(1, a.completions);
    ASSERT_EQ(1, b.completions);
    EXPECT_TRUE(a.success);
    EXPECT_TRUE(b.success);
    EXPECT_TRUE(QelIceMediaStreamIsControlling(&a.stream));
    EXPECT_FALSE(QelIceMediaStreamIsControlling(&b.stream));
    for (unsigned long k = 1; k <= 2; ++k)
    {
        EXPECT_EQ(a.SelectedLocal(k), b.SelectedRemote(k));
        EXPECT_EQ(b.SelectedLocal(k), a.SelectedRemote(k));
        // The defaults follow the selection.
        EXPECT_TRUE(QelTransportAddressGetDefault(
            &a.Component(k)->remoteCandidateList.defaultCandidate->address));
        EXPECT_EQ(a.Component(k)->selected->remoteCandidate,
                  a.Component(k)->remoteCandidateList.defaultCandidate);
    }
    const uint8_t rtp[3] = {0x80, 1, 2};
    ASSERT_TRUE(QelIceMediaStreamSend(&a.stream, 1, rtp, sizeof rtp));
    ASSERT_TRUE(QelIceMediaStreamSend(&b.stream, 2, rtp, sizeof rtp));
    world.Advance(QelTimeMsecs(20));
    ASSERT_EQ(1u, b.packets.size());
    EXPECT_EQ(1u, b.packets[0].first);
    ASSERT_EQ(1u, a.packets.size());
    EXPECT_EQ(2u, a.packets[0].first);
}

TEST(IceCheckTest, KeepalivesOnlyOnIdlePairsAndCleanupKeepsTheSelectedPieces)
{
    World world;
    Agent a(world, world.udp.get(), {"192.0.2.1:0", "192.0.2.2:0"}, true, 2);
    Agent b(world, world.udp.get(), {"198.51.100.1:0"}, false, 2);
    Connect(a, b);
    world.Advance(QelTimeSecs(1));
    ASSERT_TRUE(a.success && b.success);
    std::string rtp = a.SelectedLocal(1);
    std::string rtcp = a.SelectedLocal(2);
    const uint8_t media[3] = {0x80, 1, 2};
    for (int second = 0; second < 40; ++second)
    {
        ASSERT_TRUE(QelIceMediaStreamSend(&a.stream, 1, media, sizeof media));
        world.Advance(QelTimeSecs(1), QelTimeMsecs(50));
    }
    EXPECT_EQ(0u, IndicationsFrom(world, rtp));
    // Idle component 2 is kept alive every 15 s.
    size_t idle = IndicationsFrom(world, rtcp);
    EXPECT_GE(idle, 2u);
    EXPECT_LE(idle, 3u);
    // After the clean-up only the selected pair and its candidates remain.
    for (unsigned long k = 1; k <= 2; ++k)
    {
        EXPECT_EQ(1u, qelicetest::Candidates(&a.stream, k).size());
        EXPECT_TRUE(a.Component(k)->closed);
        EXPECT_EQ(a.Component(k)->selected, a.Component(k)->checkList.head);
        EXPECT_EQ(nullptr, a.Component(k)->checkList.head->next);
        EXPECT_EQ(nullptr, a.Component(k)->checkList.closedHead); // destroyed
    }
    EXPECT_EQ(40u, b.packets.size());
}

TEST(IceCheckTest, NominationTimerFollowsTheRoundTrip)
{
    struct Row
    {
        int oneWayMs;
        const char* delay;
    };
    for (const Row& row : {Row{25, "0.400 s"}, Row{150, "0.600 s"}})
    {
        SCOPED_TRACE(row.oneWayMs);
        World world;
        world.network.SetDelay(QelTimeMsecs(row.oneWayMs));
        Agent a(world, world.udp.get(), {"192.0.2.1:0"}, true);
        Agent b(world, world.udp.get(), {"198.51.100.1:0"}, false);
        qelicetest::Introduce(a, b);
        // A better candidate of B's that never answers holds the nomination
        // back until the timer.
        a.SetRemote(1, SilentCandidate(world));
        qeltest::LogCapture log("QelIce", {QEL_LOG_LEVEL_DEBUG});
        ASSERT_TRUE(a.Start());
        ASSERT_TRUE(b.Start());
        world.Advance(QelTimeSecs(2));
        EXPECT_TRUE(
            log.Contains(std::string("Setting nomination timer to go off in ") + row.delay));
        EXPECT_TRUE(a.success);
        EXPECT_TRUE(b.success);
        EXPECT_EQ("198.51.100.1", a.SelectedRemote(1).substr(0, 12));
    }
}

TEST(IceCheckTest, StopNominatesTheBestConfirmedPairAtOnce)
{
    World world;
    Agent a(world, world.udp.get(), {"192.0.2.1:0"}, true);
    Agent b(world, world.udp.get(), {"198.51.100.1:0"}, false);
    EXPECT_FALSE(QelIceMediaStreamStopConnectivityChecking(&a.stream));
    Connect(a, b);
    EXPECT_FALSE(a.Start()); // not in startup any more
    world.Advance(QelTimeSecs(1));
    EXPECT_TRUE(a.success && b.success);
}

// A STUN server that maps every request to one public address and ignores
// the first transmission from one source, so that answers can overtake.
void FixedMappingStunServer(World& world, const char* address, const std::string& slowSource,
                            std::vector<std::string>* seen)
{
    world.network.Listen(
        address,
        [&world, slowSource, seen](const qelmem::Datagram& d)
        {
            std::string from = qelmem::AddressText(d.from);
            bool first = std::count(seen->begin(), seen->end(), from) == 0;
            seen->push_back(from);
            if (first && from.rfind(slowSource, 0) == 0)
                return;
            QelDataBuffer buffer;
            QelDataBufferConstruct(&buffer, d.bytes.size(), world.allocator);
            std::memcpy(QelDataBufferGetData(&buffer), d.bytes.data(), d.bytes.size());
            QelDataBufferSetLength(&buffer, d.bytes.size());
            QelStunMessage request;
            bool sendError = false;
            if (QelStunMessageConstructFromBuffer(&request, &buffer, true, &sendError,
                                                  world.allocator))
            {
                QelStunMessage response;
                QelStunMessageConstructResponse(&response, QEL_STUN_MESSAGE_CLASS_SuccessResponse,
                                                &request, world.allocator);
                QelSocketAddress mapped = qelmem::ParseAddress("203.0.113.7:9000");
                QelStunAttribute a;
                QelStunAttributeConstructXorMappedAddress(
                    &a, &mapped, QelStunMessageGetTransactionId(&response), world.allocator);
                QelStunMessageAddAttribute(&response, &a);
                QelStunAttributeDestruct(&a);
                QelDataBuffer out;
                QelDataBufferConstruct(&out, 0, world.allocator);
                QelStunMessageEncode(&response, &out, world.allocator);
                const uint8_t* p = QelDataBufferGetDataConst(&out);
                world.network.Send(d.to, d.from,
                                   std::vector<uint8_t>(p, p + QelDataBufferGetLength(&out)));
                QelDataBufferDestruct(&out);
                QelStunMessageDestruct(&response);
                QelStunMessageDestruct(&request);
            }
            QelDataBufferDestruct(&buffer);
        });
}

TEST(IceCheckTest, ServerReflexiveAnswerAlreadyHeldLeavesOneValidCandidateAndCompletes)
{
    // Two interfaces behind one NAT: both server-reflexive candidates map to
    // the same public address. Whichever answer comes second, the candidate
    // of the higher priority (the first interface) survives, Valid and kept
    // alive, the other is a duplicate, and gathering completes.
    for (bool firstIsSlow : {false, true})
    {
        SCOPED_TRACE(firstIsSlow);
        World world;
        std::vector<std::string> seen;
        FixedMappingStunServer(world, "192.0.2.100:3478", firstIsSlow ? "10.0.0.1:" : "none",
                               &seen);
        QelIceMultimediaSession session;
        QelIceMultimediaSessionConstruct(&session, &world.timers, world.allocator);
        ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session, "192.0.2.100", 3478));
        QelIceMultimediaSessionSetOfferer(&session, true);
        qelicetest::Addresses local(world.udp.get(), {"10.0.0.1:0", "10.0.0.2:0"});
        QelIceMediaStream stream;
        ASSERT_NE(nullptr, QelIceMediaStreamConstruct(&stream, 1, &session, &local.vector, nullptr,
                                                      nullptr, nullptr, world.allocator));
        qelicetest::GatherLog gathered;
        ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&stream, qelicetest::GatherLog::Callback,
                                                           &gathered));
        world.Advance(QelTimeSecs(1));
        std::vector<qelicetest::Seen> all = qelicetest::Candidates(&stream, 1);
        std::vector<int> srflxStates;
        for (const qelicetest::Seen& c : all)
            if (c.type == QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive)
                srflxStates.push_back(c.state);
        EXPECT_EQ((std::vector<int>{QEL_TRANSPORT_ADDRESS_STATE_Valid,
                                    QEL_TRANSPORT_ADDRESS_STATE_Duplicate}),
                  srflxStates);
        QelIceLocalCandidateList* list = &QelIceComponentOf_(&stream, 1)->localCandidateList;
        EXPECT_EQ(0u, list->numCandidatesInProgress);
        EXPECT_EQ(QEL_ICE_MEDIA_STREAM_PHASE_Complete, stream.addressGatheringState);
        ASSERT_FALSE(gathered.reports.empty());
        EXPECT_TRUE(gathered.reports.back().done);
        // The survivor's keepalive reaches the server after 15 s.
        size_t before = seen.size();
        world.Advance(QelTimeSecs(16), QelTimeMsecs(100));
        EXPECT_EQ(before + 1, seen.size());
        QelIceMediaStreamDestruct(&stream);
        QelIceMultimediaSessionDestruct(&session);
    }
}

// Two agents of two components each on a stream transport (RFC 6544 active
// and passive candidates), checking for two seconds.
struct StreamTransportAgents
{
    StreamTransportAgents()
    {
        Connect(a, b);
        world.Advance(QelTimeSecs(2));
    }
    World world;
    qelmem::Transport tcp{world.network, "TCP", false};
    Agent a{world, tcp.get(), {"192.0.2.1:0"}, true, 2};
    Agent b{world, tcp.get(), {"198.51.100.1:0"}, false, 2};
};

TEST(IceCheckTest, StreamTransportActiveToPassiveInBothRoles)
{
    StreamTransportAgents agents;
    World& world = agents.world;
    Agent& a = agents.a;
    Agent& b = agents.b;
    ASSERT_EQ(1, a.completions);
    ASSERT_EQ(1, b.completions);
    EXPECT_TRUE(a.success);
    EXPECT_TRUE(b.success);
    for (unsigned long k = 1; k <= 2; ++k)
        ASSERT_NE(nullptr, QelIceMediaStreamGetConnection(&a.stream, k));
    const uint8_t rtp[5] = {0x80, 1, 2, 3, 4};
    ASSERT_TRUE(QelIceMediaStreamSend(&a.stream, 1, rtp, sizeof rtp));
    ASSERT_TRUE(QelIceMediaStreamSend(&b.stream, 2, rtp, sizeof rtp));
    world.Advance(QelTimeMsecs(50));
    ASSERT_EQ(1u, b.packets.size());
    EXPECT_EQ(std::vector<uint8_t>(rtp, rtp + 5), b.packets[0].second);
    ASSERT_EQ(1u, a.packets.size());
    EXPECT_EQ(2u, a.packets[0].first);
}

// ---------------------------------------------------------------- media on the selected pair
// What a selected pair lets through to the owner: media from the selected
// remote candidate; from anywhere else only when the peer does no ICE (a
// default connection), with a warning; nothing that arrives on another local
// candidate of the component.
TEST(IceMediaFilterTest, SelectedPairFiltersBySourceAndLocalCandidate)
{
    const std::vector<uint8_t> rtp = {0x80, 0, 1, 2};
    for (bool ice : {true, false})
    {
        SCOPED_TRACE(ice ? "full ICE" : "default connection");
        World world;
        Agent a(world, world.udp.get(), {"192.0.2.1:0", "192.0.2.2:0"}, true);
        Agent b(world, world.udp.get(), {"198.51.100.1:0"}, false);
        if (ice)
            Connect(a, b);
        else
        {
            a.Gather();
            b.Gather();
            ASSERT_TRUE(QelIceMediaStreamSetRemoteIceState(&a.stream, nullptr, nullptr, false));
            a.SetRemote(1, b.LocalAddresses(1));
            ASSERT_TRUE(a.Start());
        }
        world.Advance(QelTimeSecs(1));
        ASSERT_EQ(1, a.completions);
        ASSERT_TRUE(a.success);
        std::string local = a.SelectedLocal(1);
        std::string remote = a.SelectedRemote(1);
        ASSERT_EQ(b.SelectedLocal(1).empty() ? qelicetest::Candidates(&b.stream, 1)[0].address
                                             : b.SelectedLocal(1),
                  remote);
        std::string other = local.rfind("192.0.2.1:", 0) == 0 ? "192.0.2.2:" : "192.0.2.1:";
        for (const qelicetest::Seen& c : qelicetest::Candidates(&a.stream, 1))
            if (c.address.rfind(other, 0) == 0)
                other = c.address;
        struct Row
        {
            const char* name;
            std::string from;
            std::string to;
            bool delivered;
            int level;
            const char* text;
        };
        const Row rows[] = {
            {"from the selected remote candidate", remote, local, true, 0, nullptr},
            {"from a stranger", "203.0.113.9:7000", local, !ice,
             ice ? QEL_LOG_LEVEL_INFO : QEL_LOG_LEVEL_WARNING,
             ice ? "Ignoring non-STUN packet: arrived from remote address"
                 : "Non-STUN packet arrived from remote address"},
            {"on another local candidate", remote, other, false, QEL_LOG_LEVEL_INFO,
             "Ignoring non-STUN packet: arrived on local address"},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            qeltest::LogCapture log("QelIce", {QEL_LOG_LEVEL_INFO, QEL_LOG_LEVEL_WARNING});
            a.packets.clear();
            world.network.Send(qelmem::ParseAddress(row.from.c_str()),
                               qelmem::ParseAddress(row.to.c_str()), rtp);
            world.Advance(QelTimeMsecs(10));
            EXPECT_EQ(row.delivered ? 1u : 0u, a.packets.size());
            if (row.text)
                EXPECT_TRUE(log.Contains(row.text));
            else
                EXPECT_TRUE(log.Messages().empty());
        }
        // Media sent on the pair marks it, so that its keepalive is skipped.
        ASSERT_TRUE(QelIceMediaStreamSend(&a.stream, 1, rtp.data(), rtp.size()));
        EXPECT_TRUE(a.Component(1)->selected->mediaSent);
    }
}

// The owner hears once, per component, that the connection of its selected
// pair closed; the connection of a pair that is not selected closing is no
// news.
TEST(IceMediaFilterTest, ClosingTheSelectedConnectionTellsTheOwnerOnce)
{
    StreamTransportAgents agents;
    World& world = agents.world;
    Agent& a = agents.a;
    Agent& b = agents.b;
    ASSERT_TRUE(a.success);
    ASSERT_TRUE(b.success);
    // Any connection of b that is not its selected one.
    std::vector<QelTransportConnection*> selected = {QelIceMediaStreamGetConnection(&b.stream, 1),
                                                     QelIceMediaStreamGetConnection(&b.stream, 2)};
    size_t others = 0;
    for (QelIceCandidatePair* p = b.Component(1)->checkList.head; p; p = p->next)
        if (p != b.Component(1)->selected && p->remotePeerConnection &&
            p->connectionInfo.type != QEL_ICE_CONNECTION_ClosedConnection)
        {
            others++;
            QelTransportConnectionShutDown(
                QelStunConnectionGetTransportConnection(p->remotePeerConnection));
            world.Advance(QelTimeMsecs(20));
        }
    ASSERT_GT(others, 0u);
    EXPECT_TRUE(a.closed.empty());
    EXPECT_TRUE(b.closed.empty());
    QelTransportConnectionShutDown(selected[0]);
    world.Advance(QelTimeMsecs(20));
    EXPECT_EQ(std::vector<unsigned long>{1}, a.closed);
    QelTransportConnectionShutDown(selected[1]);
    world.Advance(QelTimeMsecs(20));
    EXPECT_EQ((std::vector<unsigned long>{1, 2}), a.closed);
    world.Advance(QelTimeSecs(1));
    EXPECT_EQ((std::vector<unsigned long>{1, 2}), a.closed);
}

// A peer that connects to a passive candidate again from the same address
// (the same pair) replaces the pair's connection: the earlier one is closed
// on the endpoint, so that it can no longer reach the pair, and its end
// learns it; the pair goes on with the new one.
TEST(IceStreamConnectionTest, AcceptedConnectionReplacesThePairsEarlierOne)
{
    World world;
    qelmem::Transport tcp(world.network, "TCP", false);
    Agent b(world, tcp.get(), {"198.51.100.1:0"}, false);
    b.Gather();
    std::string passive = qelicetest::Candidates(&b.stream, 1)[1].address;

    qelicetest::StreamClient peer(world.network, "192.0.2.9:0");
    QelTransportConnection* first = peer.Connect(passive);
    ASSERT_NE(nullptr, first);
    world.Advance(QelTimeMsecs(10));
    QelIceCandidatePair* pair = b.Component(1)->checkList.tail;
    ASSERT_NE(nullptr, pair);
    ASSERT_NE(nullptr, pair->remotePeerConnection);
    QelStunConnection* earlier = pair->remotePeerConnection;
    QelTransportConnection* second = peer.Connect(passive);
    ASSERT_NE(nullptr, second);
    world.Advance(QelTimeMsecs(10));
    EXPECT_EQ(pair, b.Component(1)->checkList.tail); // no new pair
    ASSERT_NE(earlier, pair->remotePeerConnection);
    auto* now = reinterpret_cast<qelmem::Connection*>(
        QelStunConnectionGetTransportConnection(pair->remotePeerConnection));
    EXPECT_EQ(second, &now->peer->base);
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CLOSED, QelTransportConnectionGetStatus(first));
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CONNECTED, QelTransportConnectionGetStatus(second));
    EXPECT_NE(QEL_ICE_CONNECTION_ClosedConnection, pair->connectionInfo.type);
    EXPECT_NE(QEL_ICE_CHECK_Failed, pair->state);
    // The peer closing what it still holds of the first connection is not
    // the pair's business.
    QelTransportConnectionShutDown(first);
    world.Advance(QelTimeMsecs(10));
    EXPECT_NE(QEL_ICE_CHECK_Failed, pair->state);
    EXPECT_TRUE(b.closed.empty());
    QelIceMediaStreamStop(&b.stream);
    world.Advance(QelTimeMsecs(10));
}

// ---------------------------------------------------------------- blocking phase
// Runs the blocking checking phase of each session on its own thread while
// this thread drives the clock; atStep acts between the clock's steps.
class BlockingChecks
{
  public:
    BlockingChecks(World& world) : world_(world) {}
    std::vector<bool> Run(const std::vector<QelIceMultimediaSession*>& sessions, QelTime limit,
                          const std::function<void(int)>& atStep = nullptr)
    {
        // One element each: the threads write their own results.
        std::vector<int> results(sessions.size(), 0);
        std::vector<std::atomic<bool>> done(sessions.size());
        std::vector<std::thread> callers;
        std::atomic<size_t> finished{0};
        for (size_t i = 0; i < sessions.size(); ++i)
        {
            QelIceMultimediaSession* session = sessions[i];
            callers.emplace_back(
                [&, session, i]
                {
                    bool result = QelIceMultimediaSessionDoConnectivityChecking(session, limit);
                    results[i] = result;
                    finished++;
                    done[i] = true;
                });
            // The clock stays still until the phase has started its streams.
            while (!done[i])
            {
                QelMutexLocker lock(&session->mutex);
                if (session->trackers)
                    break;
            }
        }
        // The limit timer is armed right after the starts release the lock.
        if (limit != QEL_TIME_INFINITE)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int step = 0;
        for (; step < 20000 && finished < sessions.size(); ++step)
        {
            if (atStep)
                atStep(step);
            world_.Advance(QelTimeMsecs(5));
            std::this_thread::yield();
        }
        // The last step may have ended the phase before anyone looked.
        if (atStep)
            atStep(step);
        for (std::thread& caller : callers)
            caller.join();
        return std::vector<bool>(results.begin(), results.end());
    }

  private:
    World& world_;
};

TEST(IceBlockingCheckTest, FalseWithoutStreams)
{
    World world;
    QelIceMultimediaSession session;
    ASSERT_NE(nullptr, QelIceMultimediaSessionConstruct(&session, &world.timers, world.allocator));
    EXPECT_FALSE(QelIceMultimediaSessionDoConnectivityChecking(&session, QEL_TIME_INFINITE));
    EXPECT_FALSE(QelIceMultimediaSessionDoConnectivityChecking(&session, QelTimeMsecs(100)));
    EXPECT_EQ(nullptr, session.trackers);
    QelIceMultimediaSessionDestruct(&session);
}

TEST(IceBlockingCheckTest, BothAgentsCompleteAndReturnTrue)
{
    World world;
    Agent a(world, world.udp.get(), {"192.0.2.1:0"}, true, 2);
    Agent b(world, world.udp.get(), {"198.51.100.1:0"}, false, 2);
    qelicetest::Introduce(a, b);
    std::vector<bool> results =
        BlockingChecks(world).Run({&a.session, &b.session}, QEL_TIME_INFINITE);
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_EQ(nullptr, a.session.trackers);
    EXPECT_EQ(nullptr, b.session.trackers);
    for (unsigned long k = 1; k <= 2; ++k)
    {
        EXPECT_NE("", a.SelectedLocal(k));
        EXPECT_EQ(a.SelectedLocal(k), b.SelectedRemote(k));
        EXPECT_EQ(b.SelectedLocal(k), a.SelectedRemote(k));
    }
}

// A better candidate that never answers holds the nomination back (until
// 0.4 s); the limit nominates the pair already confirmed.
TEST(IceBlockingCheckTest, TimeLimitNominatesTheConfirmedPair)
{
    World world;
    world.network.SetDelay(QelTimeMsecs(25));
    Agent a(world, world.udp.get(), {"192.0.2.1:0"}, true);
    Agent b(world, world.udp.get(), {"198.51.100.1:0"}, false);
    qelicetest::Introduce(a, b);
    a.SetRemote(1, SilentCandidate(world));
    ASSERT_TRUE(b.Start());
    QelTime begin = world.Now();
    QelTime selectedAt = -1;
    std::vector<bool> results =
        BlockingChecks(world).Run({&a.session}, QelTimeMsecs(150),
                                  [&](int)
                                  {
                                      if (selectedAt < 0 && a.SelectedRemote(1) != "")
                                          selectedAt = world.Now() - begin;
                                  });
    EXPECT_TRUE(results[0]);
    // Selected by the limit, well before the nomination timer would have.
    EXPECT_GE(selectedAt, QelTimeMsecs(150));
    EXPECT_LT(selectedAt, QelTimeMsecs(400));
    EXPECT_EQ("198.51.100.1", a.SelectedRemote(1).substr(0, 12));
    world.Advance(QelTimeMsecs(200));
    EXPECT_TRUE(b.success);
    EXPECT_EQ(a.SelectedLocal(1), b.SelectedRemote(1));
}

// A stream destroyed while the phase waits counts as completed without
// success; the call returns once the other stream has completed.
TEST(IceBlockingCheckTest, StreamLeavingDuringThePhaseMakesItFalse)
{
    World world;
    Agent a(world, world.udp.get(), {"192.0.2.1:0"}, true);
    Agent b(world, world.udp.get(), {"198.51.100.1:0"}, false);
    qelicetest::Introduce(a, b);
    ASSERT_TRUE(b.Start());
    // A second stream of A's checks only against a candidate that never answers.
    auto* extra = new QelIceMediaStream;
    {
        qelicetest::Addresses local(world.udp.get(), {"192.0.2.5:0"});
        ASSERT_NE(nullptr, QelIceMediaStreamConstruct(extra, 1, &a.session, &local.vector, nullptr,
                                                      nullptr, nullptr, world.allocator));
    }
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(extra, nullptr, nullptr));
    const char* ufrag = nullptr;
    const char* password = nullptr;
    bool lite = false;
    QelIceMediaStreamGetLocalIceState(&b.stream, &ufrag, &password, &lite);
    ASSERT_TRUE(QelIceMediaStreamSetRemoteIceState(extra, ufrag, password, false));
    QelVector_QelTransportAddress* silent = SilentCandidate(world);
    ASSERT_TRUE(QelIceMediaStreamSetRemoteAddresses(extra, 1, silent));
    QelVector_QelTransportAddressDestruct(silent);
    delete silent;

    bool destroyed = false;
    std::vector<bool> results = BlockingChecks(world).Run({&a.session}, QEL_TIME_INFINITE,
                                                          [&](int step)
                                                          {
                                                              if (step == 10 && !destroyed)
                                                              {
                                                                  QelIceMediaStreamDestruct(extra);
                                                                  delete extra;
                                                                  destroyed = true;
                                                              }
                                                          });
    ASSERT_TRUE(destroyed);
    EXPECT_FALSE(results[0]);
    EXPECT_NE("", a.SelectedRemote(1));
    EXPECT_EQ(nullptr, a.session.trackers);
}

} // namespace
