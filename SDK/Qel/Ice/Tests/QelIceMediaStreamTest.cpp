// The media stream: construction limits, the receive path before and after
// gathering starts, sending without a selected pair, stop and reset,
// precedence on sockets and connections, default candidates and stream
// transport candidates.
#include <gtest/gtest.h>

#include "QelIceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

using qelicetest::Addresses;
using qelicetest::Candidates;
using qelicetest::Seen;
using qelicetest::World;

namespace
{

// Each test owns one session and at most one stream, both plain storage brought to life by
// construct calls. `live_` records whether `stream_` is currently constructed; any code that
// destructs the stream itself must clear it, or TearDown destructs it a second time.
class MediaStreamTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr,
                  QelIceMultimediaSessionConstruct(&session_, &world_.timers, world_.allocator));
    }
    void TearDown() override
    {
        // The stream was constructed with a pointer to the session, so it goes first. When Make
        // failed or was never called there is nothing to destruct, and the session goes alone.
        if (live_)
            QelIceMediaStreamDestruct(&stream_);
        QelIceMultimediaSessionDestruct(&session_);
    }
    bool Make(const Addresses& addresses, unsigned long components = 2)
    {
        // Storing the outcome here keeps TearDown right after a refused construction. Passing
        // `this` as user data is what lets the static OnPacket find its test. Call it again only
        // while no stream is live, since it reuses the same storage.
        live_ = QelIceMediaStreamConstruct(&stream_, components, &session_, &addresses.vector,
                                           OnPacket, nullptr, this, world_.allocator) != nullptr;
        return live_;
    }
    static void OnPacket(QelIceMediaStream* stream, unsigned long component, const uint8_t*,
                         size_t length, const QelTransportPacketInfo*)
    {
        auto* self = static_cast<MediaStreamTest*>(QelIceMediaStreamGetUserData(stream));
        // Component number and length are enough for the tests to tell which socket a datagram
        // came in on and that it arrived whole; the payload is not kept.
        self->packets_.emplace_back(component, length);
    }
    // A datagram from a peer to the address of a candidate.
    void SendTo(const std::string& address)
    {
        // The first byte, 0x80, has its top two bits set to 10, whereas a STUN message starts with
        // 00, so these five bytes count as media and not as a connectivity check.
        world_.network.Send(qelmem::ParseAddress("192.0.2.77:6000"),
                            qelmem::ParseAddress(address.c_str()), {0x80, 0x60, 0, 1, 2});
        world_.Pump();
    }

    World world_;
    QelIceMultimediaSession session_;
    QelIceMediaStream stream_;
    bool live_ = false;
    std::vector<std::pair<unsigned long, size_t>> packets_;
};

TEST_F(MediaStreamTest, RefusesNoComponentsOrNoAddress)
{
    Addresses none(world_.udp.get(), {});
    Addresses one(world_.udp.get(), {"192.0.2.1:0"});
    EXPECT_FALSE(Make(one, 0));
    EXPECT_FALSE(Make(none, 2));
    // A refused construction must leave no trace in the session; the same storage is then used for
    // a successful one.
    EXPECT_EQ(0u, session_.streamCount);
    ASSERT_TRUE(Make(one, 2));
    EXPECT_EQ(2u, QelIceMediaStreamGetComponents(&stream_));
    EXPECT_TRUE(QelIceMediaStreamIsControlling(&stream_)); // role unknown: controlling
}

TEST_F(MediaStreamTest, MediaIsDroppedBeforeGatheringStartsAndDeliveredAfter)
{
    Addresses addresses(world_.udp.get(), {"192.0.2.1:0"});
    ASSERT_TRUE(Make(addresses));
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&stream_, nullptr, nullptr));
    // Components are numbered from 1, so this is the second component's host address, and the
    // packet must be reported with component 2.
    std::string rtcp = Candidates(&stream_, 2)[0].address;
    SendTo(rtcp);
    ASSERT_EQ(1u, packets_.size());
    EXPECT_EQ(2u, packets_[0].first);
    EXPECT_EQ(5u, packets_[0].second);

    // After a reset the stream is in startup again: its new sockets drop
    // media until gathering starts.
    ASSERT_TRUE(QelIceMediaStreamReset(&stream_));
    EXPECT_TRUE(Candidates(&stream_, 1).empty());
    EXPECT_TRUE(world_.udp.Sockets().empty());
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&stream_, nullptr, nullptr));
    // The address is read afresh because the reset discarded the old candidate and its socket. One
    // packet came in before the reset, so delivery of this one makes two.
    SendTo(Candidates(&stream_, 1)[0].address);
    EXPECT_EQ(2u, packets_.size());
}

TEST_F(MediaStreamTest, PacketsBeforeGatheringAreDropped)
{
    Addresses addresses(world_.udp.get(), {"192.0.2.1:0"});
    ASSERT_TRUE(Make(addresses, 1));
    // Sockets exist only once gathering has started, so the startup gate
    // matters for a packet racing a reset; the phase is set back by hand.
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&stream_, nullptr, nullptr));
    std::string host = Candidates(&stream_, 1)[0].address;
    {
        // The phase is written under the session mutex, and the braces release it before SendTo
        // delivers anything. The socket stays open, so a missing packet can only be due to the
        // phase.
        QelMutexLocker lock(&session_.mutex);
        stream_.addressGatheringState = QEL_ICE_MEDIA_STREAM_PHASE_Startup;
    }
    SendTo(host);
    EXPECT_TRUE(packets_.empty());
}

TEST_F(MediaStreamTest, SendWithoutSelectedPairFails)
{
    Addresses addresses(world_.udp.get(), {"192.0.2.1:0"});
    ASSERT_TRUE(Make(addresses));
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&stream_, nullptr, nullptr));
    qeltest::LogCapture log("QelIce", {QEL_LOG_LEVEL_ERROR});
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_FALSE(QelIceMediaStreamSend(&stream_, 1, data, sizeof data));
    // `iov_base` is not const, hence the casts. Both pieces point at the same two bytes, which
    // does no harm as the call has to fail before any data matters.
    struct iovec pieces[2] = {{const_cast<uint8_t*>(data), 2}, {const_cast<uint8_t*>(data), 2}};
    EXPECT_FALSE(QelIceMediaStreamSendMsg(&stream_, 2, pieces, 2));
    EXPECT_TRUE(log.Contains("component 1: send invoked when no selected pair"));
    EXPECT_TRUE(log.Contains("component 2: sendmsg invoked when no selected pair"));
    EXPECT_EQ(nullptr, QelIceMediaStreamGetConnection(&stream_, 1));
    QelTransportAddress selected;
    EXPECT_FALSE(QelIceMediaStreamGetSelectedLocalAddress(&stream_, 1, &selected));
}

TEST_F(MediaStreamTest, StopTwiceThenReset)
{
    world_.StunServer("192.0.2.100:3478", true);
    ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session_, "192.0.2.100", 3478));
    Addresses addresses(world_.udp.get(), {"192.0.2.1:0"});
    ASSERT_TRUE(Make(addresses));
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&stream_, nullptr, nullptr));
    world_.Advance(QelTimeMsecs(30));
    ASSERT_TRUE(QelIceMediaStreamStop(&stream_));
    // A second stop must succeed as well, so callers need not track whether the stream is already
    // stopped.
    ASSERT_TRUE(QelIceMediaStreamStop(&stream_));
    EXPECT_EQ(0u, session_.streamTimerACount);
    // The count is taken after the stop; a full second of timer time must then add no request,
    // which shows that no transaction keeps retransmitting.
    size_t requests = world_.requests.size();
    world_.Advance(QelTimeSecs(1));
    EXPECT_EQ(requests, world_.requests.size());
    // Stopped sockets hear nothing.
    SendTo(Candidates(&stream_, 1)[0].address);
    // Stopping keeps the candidate list readable, which is how the address above was obtained; the
    // reset further down is what empties it.
    EXPECT_TRUE(packets_.empty());

    QelIceMultimediaSessionSetOfferer(&session_, false);
    ASSERT_TRUE(QelIceMediaStreamReset(&stream_));
    EXPECT_EQ(QEL_ICE_MEDIA_STREAM_PHASE_Startup, stream_.addressGatheringState);
    EXPECT_FALSE(QelIceMediaStreamIsControlling(&stream_));
    EXPECT_EQ(0u, stream_.components[0].localCandidateList.numCandidates);
    EXPECT_TRUE(world_.udp.Sockets().empty());
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&stream_, nullptr, nullptr));
    // Host and server-reflexive candidate again: the STUN server is set on the session and so
    // outlives the stream's reset.
    EXPECT_EQ(2u, Candidates(&stream_, 1).size());
    SendTo(Candidates(&stream_, 1)[0].address);
    // Exactly one, because the packet sent while stopped was never recorded.
    EXPECT_EQ(1u, packets_.size());
}

TEST_F(MediaStreamTest, PrecedenceReachesSocketsAndServerConnections)
{
    world_.StunServer("192.0.2.100:3478", true);
    ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session_, "192.0.2.100", 3478));
    Addresses addresses(world_.udp.get(), {"192.0.2.1:0"});
    ASSERT_TRUE(Make(addresses));
    // Before gathering: stored and applied to what is created later.
    EXPECT_TRUE(QelIceMediaStreamSetComponentPrecedence(&stream_, 1, 46));
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&stream_, nullptr, nullptr));
    std::vector<qelmem::Socket*> sockets = world_.udp.Sockets();
    // One address times two components gives two sockets, in component order. Only component 1 was
    // given a precedence, so the second must stay unset.
    ASSERT_EQ(2u, sockets.size());
    EXPECT_EQ(46, sockets[0]->settings.precedence);
    EXPECT_EQ(QEL_TRANSPORT_PRECEDENCE_NOT_SET, sockets[1]->settings.precedence);
    ASSERT_EQ(1u, sockets[0]->connections.size()); // to the STUN server
    EXPECT_EQ(46, sockets[0]->connections[0]->settings.precedence);
    // Afterwards: applied to the existing sockets.
    EXPECT_TRUE(QelIceMediaStreamSetPrecedence(&stream_, 34));
    // The stream-wide call replaces the 46 set earlier for component 1 and also reaches component
    // 2, which had none.
    EXPECT_EQ(34, sockets[0]->settings.precedence);
    EXPECT_EQ(34, sockets[1]->settings.precedence);
}

// The default interface outranks priority among host candidates.
TEST_F(MediaStreamTest, HostOnTheDefaultInterfaceIsDefault)
{
    // The last argument is the zero-based index of the address on the default interface, here
    // 192.0.2.2.
    Addresses addresses(world_.udp.get(), {"192.0.2.1:0", "192.0.2.2:0"}, 1);
    ASSERT_TRUE(Make(addresses, 1));
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&stream_, nullptr, nullptr));
    std::vector<Seen> seen = Candidates(&stream_, 1);
    ASSERT_EQ(2u, seen.size());
    // The first address has the higher priority, so choosing by priority alone would make the
    // wrong candidate the default.
    EXPECT_GT(seen[0].priority, seen[1].priority);
    EXPECT_FALSE(seen[0].isDefault);
    EXPECT_TRUE(seen[1].isDefault);
}

// A stream transport address without connection mode gives active
// candidates on the discard port, never default, then passive ones.
TEST_F(MediaStreamTest, StreamTransportGivesActiveThenPassiveCandidates)
{
    qelmem::Transport tcp(world_.network, "TCP", false);
    Addresses addresses(tcp.get(), {"192.0.2.1:0"});
    ASSERT_TRUE(Make(addresses, 1));
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(&stream_, nullptr, nullptr));
    std::vector<Seen> seen = Candidates(&stream_, 1);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("192.0.2.1:9", seen[0].address);
    EXPECT_FALSE(seen[0].isDefault);
    // Type preference, local preference and 256 minus the component number, packed as ICE lays
    // down. The local part is 24576 + 2560 + 448 + 63 = 27647, giving 2121007103 in total.
    EXPECT_EQ(126u << 24 | (6u << 12 | 5u << 9 | 7u << 6 | 63u) << 8 | 255u, seen[0].priority);
    EXPECT_NE("192.0.2.1:9", seen[1].address);
    EXPECT_TRUE(seen[1].isDefault);
    // Only the direction field differs, 2 instead of 5: the local part is 26111 and the total
    // 2120613887. The passive candidate therefore ranks below the active one and is still the
    // default.
    EXPECT_EQ(126u << 24 | (6u << 12 | 2u << 9 | 7u << 6 | 63u) << 8 | 255u, seen[1].priority);

    // A peer's connection before the role is known is refused.
    qeltest::LogCapture log("QelIce", {QEL_LOG_LEVEL_WARNING});
    qelicetest::StreamClient peer(world_.network, "192.0.2.9:0");
    QelTransportConnection* connection = peer.Connect(seen[1].address);
    ASSERT_NE(nullptr, connection);
    world_.Advance(QelTimeMsecs(10));
    // No offerer was set in this test. The stream would report itself as controlling even so, but
    // an incoming connection needs a role that is really known.
    EXPECT_TRUE(
        log.Contains("Connectivity check connection received before Offer/Answer state set"));
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CLOSED, QelTransportConnectionGetStatus(connection));
    // The stream uses `tcp`, a local that is gone before TearDown runs, so it has to be destructed
    // here; clearing `live_` keeps TearDown from doing it again.
    QelIceMediaStreamDestruct(&stream_);
    live_ = false;
}

} // namespace
