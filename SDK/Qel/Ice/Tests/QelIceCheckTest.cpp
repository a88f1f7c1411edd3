// Connectivity checks between two of our agents on the in-memory network and
// the manual clock: selection in both roles, nomination timing, keepalives,
// the clean-up after completion, media on the selected pair.
#include <gtest/gtest.h>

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

} // namespace
