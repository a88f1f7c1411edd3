// The RTP session over the in-memory transport: construction and sockets,
// destinations and connections, the packet paths with and without
// protection, stream framing, options and statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "QelRtpSessionTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

using namespace qelrtptest;

namespace
{

// Works only for sockets made by the in-memory transports: the handle is cast to qelmem::Socket
// and its port read directly, so a socket of another transport would be misread.
uint16_t PortOf(QelTransportSocket* socket)
{
    return reinterpret_cast<qelmem::Socket*>(socket)->local.port;
}

// The cast holds only for connections of the in-memory transports. A null connection gives an
// empty text, so a missing path shows up as a failed comparison instead of a crash.
std::string RemoteOf(QelTransportConnection* connection)
{
    return connection
               ? qelmem::AddressText(reinterpret_cast<qelmem::Connection*>(connection)->remote)
               : "";
}

// Datagrams that left for an address, in order.
std::vector<std::vector<uint8_t>> SentTo(World& world, const char* to)
{
    // Reads the whole network log and leaves it as it is, so a later call returns earlier
    // datagrams again. The protected sending test relies on that: after two packets, a refused
    // third one must still give a count of 2.
    std::vector<std::vector<uint8_t>> out;
    for (const qelmem::Datagram& d : world.network.Log())
        if (qelmem::AddressText(d.to) == to)
            out.push_back(d.bytes);
    return out;
}

// Walks each datagram as a compound RTCP packet. Bytes 2 and 3 of a part hold its length in 32-bit
// words minus one, so a length of 6 moves the offset by 4 * 6 + 4 = 28 bytes. The step is at least
// 4, so the loop ends even on a zero length. The bytes are read as they left, so this is
// meaningful only for unprotected RTCP.
bool HasRtcpType(const std::vector<std::vector<uint8_t>>& datagrams, uint8_t type)
{
    for (const auto& d : datagrams)
        for (size_t offset = 0; offset + 4 <= d.size();
             offset += 4 * (size_t(d[offset + 2]) << 8 | d[offset + 3]) + 4)
            if (d[offset + 1] == type)
                return true;
    return false;
}

// One own-socket session at 192.0.2.1:5004 on the datagram transport.
class RtpSessionTest : public ::testing::Test
{
  protected:
    // An ASSERT in a helper returns from the helper alone, so a failed construction leaves built
    // false and TearDown does not destruct a session that was never made. Callers go on running
    // after such a failure.
    void Build(bool protect = false, QelRateTracker* tracker = nullptr)
    {
        // Kept in the fixture because Destinations hands the same negotiated connection to the
        // session again after construction.
        negotiated = std::make_unique<Negotiated>(protect);
        ASSERT_NE(nullptr, MakeSession(&session, world, recorder, &local.vector, nullptr,
                                       &negotiated->connection, protect ? &crypto.factory : nullptr,
                                       tracker));
        built = true;
    }
    // Runs before the fixture's members are destroyed, so the session is destructed while the
    // world, recorder and crypto it was built on still exist.
    void TearDown() override
    {
        if (built)
            QelRtpSessionDestruct(&session);
    }
    // withRtcpList tells a missing RTCP list (null) from a list that is present but empty; the
    // rtcp argument alone cannot express that difference. When it is false, rtcp is ignored.
    bool Destinations(std::initializer_list<const char*> rtp,
                      std::initializer_list<const char*> rtcp = {}, bool withRtcpList = false,
                      bool* complete = nullptr)
    {
        AddressList rtpList(world.udp.get(), rtp);
        AddressList rtcpList(world.udp.get(), rtcp);
        return QelRtpSessionSetDestinations(&session, &rtpList.vector,
                                            withRtcpList ? &rtcpList.vector : nullptr,
                                            &negotiated->connection, complete);
    }
    // Puts a datagram on the network with a chosen source address, so a test needs no second
    // session to play the peer. The pump then delivers it before the call returns.
    void Inject(const char* from, const char* to, const std::vector<uint8_t>& bytes)
    {
        world.network.Send(qelmem::ParseAddress(from), qelmem::ParseAddress(to), bytes);
        world.Pump();
    }
    // The timestamp is derived from the sequence number, so packet 7 carries timestamp 7000 and
    // the expected bytes can be written down. The result is that of the send call itself, taken
    // before the pump moves any datagrams.
    bool SendRtp(uint16_t seq, const std::vector<uint8_t>& payload, uint32_t ssrc = 0x01020304)
    {
        QelRtpHeader header;
        QelRtpHeaderConstruct(&header, world.allocator);
        FillHeader(&header, seq, 1000u * seq, ssrc);
        bool ok = QelRtpSessionSendRtp(&session, &header, payload.data(), payload.size(),
                                       QEL_TIME_INFINITE);
        QelRtpHeaderDestruct(&header);
        world.Pump();
        return ok;
    }

    // Declared first because the initializer of local uses world.udp. Members are destroyed in
    // reverse order, so the world also outlives the address list.
    World world;
    Recorder recorder;
    ToyCrypto crypto;
    AddressList local{world.udp.get(), {"192.0.2.1:5004"}};
    std::unique_ptr<Negotiated> negotiated;
    // Plain storage that MakeSession constructs in place. It may be constructed again after a
    // failed attempt or a destruct, but must not be destructed twice; built keeps track of that.
    QelRtpSession session;
    bool built = false;
};

} // namespace

// ---------------------------------------------------------------- construction

TEST(RtpSessionConstructionTest, TheRtcpSocketSitsOnePortAboveUnlessTheListIsEmpty)
{
    struct Case
    {
        const char* name;
        const char* rtp;
        std::vector<const char*> rtcpList; // used when withList
        bool withList;
        bool pairTransport;
        bool ok;
        uint16_t rtpPort; // 0: any even port
        int rtcpOffset;
    };
    const Case cases[] = {
        {"no list", "192.0.2.1:5004", {}, false, true, true, 5004, 1},
        {"the local RTCP list is not consulted",
         "192.0.2.1:5004",
         {"192.0.2.1:7000"},
         true,
         true,
         true,
         5004,
         1},
        {"an empty list shares the address: a pair", "192.0.2.1:0", {}, true, true, true, 0, 1},
        {"without a pair slot", "192.0.2.1:5004", {}, false, false, true, 5004, 1},
        {"an empty RTP list fails", nullptr, {}, false, true, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        World world;
        Recorder recorder;
        Negotiated negotiated(false);
        // The second transport lacks the pair slot, so the session has to open its two sockets one
        // by one and still arrive at adjacent ports.
        qelmem::Transport& transport = c.pairTransport ? world.udp : world.udpNoPair;
        AddressList rtp(transport.get(),
                        c.rtp ? std::vector<const char*>{c.rtp} : std::vector<const char*>{});
        AddressList rtcp(transport.get(), c.rtcpList);
        QelRtpSession session;
        LogCapture log("QelRtp", {QEL_LOG_LEVEL_DEBUG});
        QelRtpSession* made =
            MakeSession(&session, world, recorder, &rtp.vector, c.withList ? &rtcp.vector : nullptr,
                        &negotiated.connection);
        // The row with the empty RTP list ends here. A failed construction returns null and leaves
        // nothing to destruct, which is why the loop continues without calling
        // QelRtpSessionDestruct.
        ASSERT_EQ(c.ok, made != nullptr);
        if (!made)
            continue;
        // When the list asks for port 0 the number is not known in advance, so only its parity is
        // checked. The RTCP port is then compared with the port really chosen, not with the one in
        // the table.
        uint16_t rtpPort = PortOf(session.rtpSocket);
        if (c.rtpPort)
            EXPECT_EQ(c.rtpPort, rtpPort);
        else
            EXPECT_EQ(0, rtpPort % 2);
        EXPECT_EQ(rtpPort + c.rtcpOffset, PortOf(session.rtcpSocket));
        EXPECT_TRUE(session.started.load());
        // 20 bytes of IPv4 header plus 8 bytes of UDP header.
        EXPECT_EQ(28u, QelRtcpSessionGetPacketOverhead(&session.rtcp));
        bool opened = false;
        // rfind with position 0 can match only at the start, so this is a prefix test. The ports
        // that follow the address in the message are left out of the comparison because one row
        // has no fixed port.
        for (const std::string& m : log.Messages())
            opened = opened || m.rfind("Opened RTP ports: RTP=192.0.2.1:", 0) == 0;
        EXPECT_TRUE(opened);
        QelRtpSessionDestruct(&session);
    }
}

TEST(RtpSessionConstructionTest, AnIpv6AddressCountsIpv6AndUdpHeaders)
{
    World world;
    Recorder recorder;
    Negotiated negotiated(false);
    AddressList rtp(world.udp.get(), {"[2001:db8::1]:5004"});
    QelRtpSession session;
    ASSERT_NE(nullptr,
              MakeSession(&session, world, recorder, &rtp.vector, nullptr, &negotiated.connection));
    // 40 bytes of IPv6 header plus 8 bytes of UDP header.
    EXPECT_EQ(48u, QelRtcpSessionGetPacketOverhead(&session.rtcp));
    QelRtpSessionDestruct(&session);
}

TEST_F(RtpSessionTest, StartingIsIdempotentAndAFailedCryptoSessionLeavesItStoppedUntilRetried)
{
    crypto.refuseLocal = true;
    negotiated = std::make_unique<Negotiated>(true);
    // The crypto session is created first and refuses its local data afterwards, so construction
    // has to destroy it again: one created, one destroyed. built stays false, and Build below
    // reuses the same storage.
    EXPECT_EQ(nullptr, MakeSession(&session, world, recorder, &local.vector, nullptr,
                                   &negotiated->connection, &crypto.factory));
    EXPECT_EQ(1, crypto.created);
    EXPECT_EQ(1, crypto.destroyed);

    crypto.refuseLocal = false;
    Build(true);
    // A start on a running session succeeds without doing the work again: the count stays at 2,
    // one from the failed construction and one from Build.
    EXPECT_TRUE(QelRtpSessionStart(&session, nullptr));
    EXPECT_EQ(2, crypto.created);
    QelRtpSessionStop(&session, nullptr);
    crypto.refuseLocal = true;
    // A failed restart must leave started false. Otherwise the retry below would be taken for a
    // start on a running session and return true with no crypto session behind it.
    EXPECT_FALSE(QelRtpSessionStart(&session, nullptr));
    EXPECT_FALSE(session.started.load());
    crypto.refuseLocal = false;
    EXPECT_TRUE(QelRtpSessionStart(&session, nullptr));
    EXPECT_NE(nullptr, QelRtpSessionGetRtpCryptoSession(&session));
}

// ---------------------------------------------------------------- destinations

TEST_F(RtpSessionTest, DestinationsMakeOneConnectionPerSocket)
{
    // The rows run in order against one session and build on each other: the last row expects the
    // remotes that the third row set.
    struct Case
    {
        const char* name;
        std::vector<const char*> rtp;
        std::vector<const char*> rtcp;
        bool withRtcpList;
        bool ok;
        const char* rtpRemote;
        const char* rtcpRemote;
    };
    const Case cases[] = {
        {"RTCP one port above",
         {"192.0.2.2:6000"},
         {},
         false,
         true,
         "192.0.2.2:6000",
         "192.0.2.2:6001"},
        {"an empty RTCP list counts as none",
         {"192.0.2.2:6000"},
         {},
         true,
         true,
         "192.0.2.2:6000",
         "192.0.2.2:6001"},
        {"the RTCP list is used",
         {"192.0.2.2:6000"},
         {"192.0.2.3:7100"},
         true,
         true,
         "192.0.2.2:6000",
         "192.0.2.3:7100"},
        {"an empty RTP list keeps the earlier paths",
         {},
         {},
         false,
         false,
         "192.0.2.2:6000",
         "192.0.2.3:7100"},
    };
    Build();
    // The first destination differs from that of the first row, so even that row has to replace
    // existing connections and not just create them.
    ASSERT_TRUE(Destinations({"192.0.2.3:7100"}));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AddressList rtp(world.udp.get(), c.rtp);
        AddressList rtcp(world.udp.get(), c.rtcp);
        bool complete = false;
        // On the datagram transport nothing has to be waited for, so complete is already true when
        // an accepted call returns. For the refused row its value is not checked.
        EXPECT_EQ(c.ok, QelRtpSessionSetDestinations(&session, &rtp.vector,
                                                     c.withRtcpList ? &rtcp.vector : nullptr,
                                                     &negotiated->connection, &complete));
        EXPECT_EQ(c.rtpRemote, RemoteOf(session.rtpConnection));
        EXPECT_EQ(c.rtcpRemote, RemoteOf(session.rtcpConnection));
        if (c.ok)
        {
            EXPECT_TRUE(complete);
        }
        // Replaced connections are gone: one per socket.
        EXPECT_EQ(2u, world.udp.Connections().size());
        // Also holds after the refused empty list: a failed call leaves the earlier connections in
        // use and reporting goes on.
        EXPECT_TRUE(session.rtcp.running);
    }
    // Starts empty, so the entry at index 0 can only have come from the session.
    AddressList destinations(world.udp.get(), {});
    EXPECT_TRUE(QelRtpSessionGetRtpDestinations(&session, &destinations.vector));
    EXPECT_EQ("192.0.2.2:6000", Text(QelVector_QelTransportAddressAt(&destinations.vector, 0)));
}

TEST_F(RtpSessionTest, DestinationsOfAStoppedSessionAreRefusedWithTheErrorText)
{
    Build();
    AddressList none(world.udp.get(), {});
    // A running session with no destination yet also answers false. This is a different case from
    // the stopped session below, and it is asked before the log capture begins.
    EXPECT_FALSE(QelRtpSessionGetRtpDestinations(&session, &none.vector));
    QelRtpSessionStop(&session, "bye");
    LogCapture log("QelRtp", {QEL_LOG_LEVEL_ERROR});
    EXPECT_FALSE(Destinations({"192.0.2.2:6000"}));
    // Exactly one error is expected, so a refusal must not set off further error messages on the
    // way out.
    ASSERT_EQ(1u, log.Messages().size());
    EXPECT_EQ(0u, log.Messages()[0].rfind("SetDestinations called for stopped RTP session", 0));
    EXPECT_EQ(nullptr, session.rtpConnection);
}

TEST_F(RtpSessionTest, ARefusedRemoteCryptoDataFailsBeforeAnyAddressIsUsed)
{
    Build(true);
    crypto.refuseRemote = true;
    // The remote crypto data is applied before the address list is looked at. With the opposite
    // order, a refusal would leave connections behind that carry no matching keys.
    EXPECT_FALSE(Destinations({"192.0.2.2:6000"}));
    EXPECT_EQ(nullptr, session.rtpConnection);
    EXPECT_TRUE(world.udp.Connections().empty());
}

// ---------------------------------------------------------------- sending

TEST_F(RtpSessionTest, SendingBeforeAnyDestinationFailsWithoutANetworkError)
{
    Build();
    LogCapture log("QelRtp", {QEL_LOG_LEVEL_DEBUG});
    // The packet never gets as far as the transport, so the failure shows only in the return value
    // and a debug message. The network error callback is kept for sends that the transport itself
    // rejects.
    EXPECT_FALSE(SendRtp(1, {1, 2, 3}));
    EXPECT_NE(0u, log.CountEqual("Unable to send RTP: no connection"));
    EXPECT_TRUE(recorder.networkErrors.empty());
}

TEST_F(RtpSessionTest, AnUnprotectedPacketLeavesAsOneGatherWriteOfHeaderAndPayload)
{
    Build();
    ASSERT_TRUE(Destinations({"192.0.2.2:6000"}));
    // Forgets what the transport recorded while the destinations were set, so that the gather list
    // below describes the RTP packet alone.
    world.udp.ClearSent();
    const std::vector<uint8_t> payload(160, 0xD5);
    ASSERT_TRUE(SendRtp(7, payload));
    // The braces make a list with one element of value 2: one send, made of two pieces. With
    // parentheses it would be two elements of value 0.
    EXPECT_EQ(std::vector<size_t>{2}, world.udp.Gathers());
    auto sent = SentTo(world, "192.0.2.2:6000");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(RtpBytes(7, 7000, 0x01020304, payload), sent[0]);
    // Nothing registered the source beforehand; sending the packet made its SSRC a local member.
    EXPECT_EQ(1u, QelRtpSessionGetLocalMemberCount(&session));
}

TEST_F(RtpSessionTest, AProtectedPacketLeavesAsOnePieceAndRegistersItsSourceOnce)
{
    Build(true);
    ASSERT_TRUE(Destinations({"192.0.2.2:6000"}));
    world.udp.ClearSent();
    ASSERT_TRUE(SendRtp(1, {9, 9}));
    ASSERT_TRUE(SendRtp(2, {9, 9}));
    // Two sends of one piece each. Header and payload have to be joined into one buffer before
    // encryption, so the protected path cannot hand them over separately as the plain path does.
    EXPECT_EQ((std::vector<size_t>{1, 1}), world.udp.Gathers());
    // Two packets were sent but the source appears once: the SSRC is announced to the crypto
    // session with the first packet and not again.
    EXPECT_EQ(std::vector<QelRtpSourceId>{0x01020304}, crypto.localSources);
    auto sent = SentTo(world, "192.0.2.2:6000");
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(ToyCrypto::Protect(RtpBytes(2, 2000, 0x01020304, {9, 9})), sent[1]);

    // Encryption failure: nothing leaves, nothing is counted, no error.
    crypto.refuseEncrypt = true;
    EXPECT_FALSE(SendRtp(3, {9}));
    EXPECT_EQ(2u, SentTo(world, "192.0.2.2:6000").size());
    EXPECT_TRUE(recorder.networkErrors.empty());

    // Without a factory later packets go out unprotected.
    crypto.refuseEncrypt = false;
    // Removing the factory also drops the existing crypto session, without a restart and with the
    // connections kept, as the plain packet sent next shows.
    EXPECT_TRUE(QelRtpSessionSetRtpCryptoFactory(&session, nullptr));
    EXPECT_EQ(nullptr, QelRtpSessionGetRtpCryptoSession(&session));
    ASSERT_TRUE(SendRtp(4, {9}));
    EXPECT_EQ(RtpBytes(4, 4000, 0x01020304, {9}), SentTo(world, "192.0.2.2:6000").back());
}

TEST_F(RtpSessionTest, ATransportFailureReportsANetworkError)
{
    Build();
    ASSERT_TRUE(Destinations({"192.0.2.2:6000"}));
    world.udp.FailSends(true);
    EXPECT_FALSE(SendRtp(1, {1}));
    // Checked before the element access below, since indexing an empty vector would be undefined.
    // Only the first report is compared; further ones would not fail the test.
    ASSERT_FALSE(recorder.networkErrors.empty());
    EXPECT_EQ((std::vector<int>{28, 0, 1}), recorder.networkErrors[0]);
    world.udp.FailSends(false);
}

TEST_F(RtpSessionTest, ByeGoesOutOnlyWhenRtcpCanReachThePeer)
{
    Build();
    EXPECT_FALSE(SendRtp(1, {1})); // a local member, but nowhere to send
    // There is a member that could say goodbye, but no RTCP connection to carry it, so the log
    // must stay completely empty.
    QelRtpSessionStop(&session, "done");
    world.Pump();
    EXPECT_TRUE(world.network.Log().empty());

    // A stopped session can be started again. It still needs destinations before it can send.
    ASSERT_TRUE(QelRtpSessionStart(&session, nullptr));
    ASSERT_TRUE(Destinations({"192.0.2.2:6000"}));
    ASSERT_TRUE(SendRtp(2, {1}));
    QelRtpSessionStop(&session, "done");
    world.Pump();
    // 203 is the RTCP packet type of BYE. It is looked for at port 6001, since no RTCP list was
    // given and the RTCP destination is therefore one above the RTP port.
    EXPECT_TRUE(HasRtcpType(SentTo(world, "192.0.2.2:6001"), 203));
}

// ---------------------------------------------------------------- receiving datagrams

TEST_F(RtpSessionTest, DatagramsAreToldApartBySocketNotByContent)
{
    Build();
    ASSERT_TRUE(Destinations({"192.0.2.2:6000"}));
    // An RTP packet whose marker and payload type read as an RTCP SR.
    Inject("192.0.2.2:6000", "192.0.2.1:5004", RtpBytes(5, 500, 0xAABBCCDD, {1, 2}, 72, true));
    Inject("192.0.2.2:6001", "192.0.2.1:5005", SrBytes(0x11111111));
    ASSERT_EQ(1u, recorder.rtp.size());
    EXPECT_EQ(72, recorder.rtp[0].payloadType);
    EXPECT_TRUE(recorder.rtp[0].marker);
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), recorder.rtp[0].payload);
    // The world's clock has not been advanced since it was made, so the packet carries the
    // starting time exactly.
    EXPECT_EQ(kStart, recorder.rtp[0].receiveTime);
    EXPECT_EQ(std::vector<int>{QEL_RTCP_SR}, recorder.rtcpTypes);
    // The member table belongs to the session's locked state, so the mutex is held for both
    // lookups. The lock lasts to the end of the test body and is released before TearDown
    // destructs the session.
    QelMutexLocker lock(&session.mutex);
    EXPECT_NE(nullptr, QelRtcpSessionGetRemoteMember(&session.rtcp, 0x11111111));
    // A source becomes a remote member through its RTP alone, with no report from it needed.
    EXPECT_NE(nullptr, QelRtcpSessionGetRemoteMember(&session.rtcp, 0xAABBCCDD));
}

TEST_F(RtpSessionTest, RejectedPacketsReachNobodyButStillCountInTheReceiveRate)
{
    struct Case
    {
        const char* name;
        bool protect;
        std::vector<uint8_t> bytes;
        const char* text;
        uint64_t bits; // credited to the tracker
    };
    std::vector<uint8_t> version1 = RtpBytes(1, 1, 1, {1, 2, 3, 4});
    // The top two bits of the first byte are the RTP version: 0x80 is version 2 and 0x40 is
    // version 1.
    version1[0] = 0x40;
    std::vector<uint8_t> forged = ToyCrypto::Protect(RtpBytes(1, 1, 1, {1, 2, 3, 4}));
    // Flips the lowest bit of the sequence number after protection was applied, so the packet
    // keeps its length and a valid RTP shape and fails only authentication.
    forged[3] ^= 1;
    // Both rows credit 352 bits. The plain packet has 12 header and 4 payload bytes: 8 * 16 + 224,
    // where 224 is 8 times the 28 bytes of IPv4 and UDP headers. The protected one has 20 bytes,
    // of which the 4 added by protection are taken off: 160 - 32 + 224.
    const Case cases[] = {
        {"version 1", false, version1, "Malformed RTP", 8 * 16 + 224},
        {"authentication fails", true, forged, "Failure decrypting received RTP",
         8 * 20 - 32 + 224},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelRateTracker tracker;
        QelRateTrackerConstruct(&tracker, QelTimeSecs(1), world.allocator);
        Build(c.protect, &tracker);
        LogCapture log("QelRtp", {QEL_LOG_LEVEL_DEBUG});
        // No destinations were set, so this also shows that the socket receives and counts packets
        // without any connection.
        Inject("192.0.2.2:6000", "192.0.2.1:5004", c.bytes);
        EXPECT_TRUE(recorder.rtp.empty());
        EXPECT_NE(0u, log.CountEqual(c.text));
        EXPECT_EQ(c.bits, QelRateTrackerGetSum(&tracker));
        // The tracker lives only for this row while the session holds a pointer to it, so the
        // session must go first. Clearing built stops TearDown from destructing it a second time,
        // and the next row constructs it afresh.
        QelRtpSessionDestruct(&session);
        built = false;
        QelRateTrackerDestruct(&tracker);
    }
}

TEST_F(RtpSessionTest, ProtectedPacketsArriveDecrypted)
{
    Build(true);
    ASSERT_TRUE(Destinations({"192.0.2.2:6000"}));
    Inject("192.0.2.2:6000", "192.0.2.1:5004",
           ToyCrypto::Protect(RtpBytes(3, 30, 0x0A0B0C0D, {7, 7, 7})));
    Inject("192.0.2.2:6001", "192.0.2.1:5005", ToyCrypto::Protect(SrBytes(0x0A0B0C0D)));
    ASSERT_EQ(1u, recorder.rtp.size());
    EXPECT_EQ((std::vector<uint8_t>{7, 7, 7}), recorder.rtp[0].payload);
    EXPECT_EQ(std::vector<int>{QEL_RTCP_SR}, recorder.rtcpTypes);
    // A plain SR on a protected session is dropped.
    Inject("192.0.2.2:6001", "192.0.2.1:5005", SrBytes(0x0A0B0C0D));
    // The count stays at 1, the protected report from above.
    EXPECT_EQ(1u, recorder.rtcpTypes.size());
}

// ---------------------------------------------------------------- stream transports

namespace
{

// A session on the stream transport whose sockets accept, and a peer that
// connects to them.
class RtpSessionStreamTest : public RtpSessionTest
{
  protected:
    void BuildStream(QelAllocator* allocator = nullptr)
    {
        negotiated = std::make_unique<Negotiated>(false);
        // Passive mode makes the session's sockets accept connections, so the peer in these tests
        // has to connect to them.
        AddressList passive(world.tcp.get(), {"192.0.2.1:5004"},
                            QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive);
        ASSERT_NE(nullptr,
                  MakeSession(&session, world, recorder, &passive.vector, nullptr,
                              &negotiated->connection, nullptr, nullptr, nullptr, allocator));
        // Set as soon as the session exists and before the peer socket is made, so TearDown still
        // destructs the session if one of the later steps fails.
        built = true;
        EXPECT_TRUE(session.framing);
        AddressList active(world.tcp.get(), {"192.0.2.2:0"},
                           QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active);
        peerSocket = QelTransportCreateSocket(world.tcp.get(),
                                              QelVector_QelTransportAddressAt(&active.vector, 0));
        ASSERT_NE(nullptr, peerSocket);
        QelTransportReceiverConstructBase(&peerReceiver.base, &kPeerReceiver);
        QelTransportSocketStart(peerSocket, &peerReceiver.base);
    }
    // The peer's connections belong to its socket, so they are destroyed first, then the socket is
    // stopped and handed back to the transport. The session goes last. peerSocket is null when
    // BuildStream failed early, and then only the session is left to deal with.
    void TearDown() override
    {
        if (peerSocket)
        {
            for (QelTransportConnection* c : peerConnections)
                QelTransportSocketDestroyConnection(peerSocket, c);
            QelTransportSocketStop(peerSocket);
            QelTransportDestroySocket(world.tcp.get(), peerSocket);
        }
        RtpSessionTest::TearDown();
    }
    // The outcome has to be scripted before the connection is created. The pump afterwards lets
    // the session accept it. The result may be null; otherwise the connection is kept in
    // peerConnections and TearDown destroys it, so tests must not do so themselves.
    QelTransportConnection* Connect(const char* to)
    {
        world.tcp.ScriptConnect(to, {QEL_CONNECTIONSTATUS_CONNECTED, true});
        AddressList remote(world.tcp.get(), {to});
        QelConnectionStatus status;
        QelTransportConnection* c = QelTransportSocketCreateConnection(
            peerSocket, QelVector_QelTransportAddressAt(&remote.vector, 0), nullptr, &status);
        if (c)
            peerConnections.push_back(c);
        world.Pump();
        return c;
    }
    // Writes raw stream bytes with no framing added, so a test can cut a frame in two or send one
    // that is never finished.
    void Write(QelTransportConnection* c, const std::vector<uint8_t>& bytes)
    {
        QelTransportConnectionSend(c, bytes.data(), bytes.size());
        world.Pump();
    }
    // Puts the packet's length in front as two bytes, high byte first, which marks packet
    // boundaries on a stream. A packet of 17 bytes starts with 0x00 0x11.
    static std::vector<uint8_t> Framed(const std::vector<uint8_t>& packet)
    {
        std::vector<uint8_t> out = {static_cast<uint8_t>(packet.size() >> 8),
                                    static_cast<uint8_t>(packet.size())};
        out.insert(out.end(), packet.begin(), packet.end());
        return out;
    }

    // The peer needs a receiver to start its socket, but the tests look at the transport's send
    // record and not at what the peer gets. The callbacks therefore ignore their arguments.
    struct PeerReceiver
    {
        QelTransportReceiver base;
    } peerReceiver;
    static void* PeerNew(QelTransportReceiver*, QelTransportSocket*, QelTransportConnection*,
                         QelTransport*)
    {
        return nullptr;
    }
    static void PeerComplete(QelTransportReceiver*, QelTransportConnection*, void*, bool) {}
    static void PeerClosed(QelTransportReceiver*, QelTransportConnection*, void*) {}
    static bool PeerData(QelTransportReceiver*, QelTransportConnection*, void*, const uint8_t*,
                         size_t, uint8_t, const QelTransportPacketInfo*)
    {
        return true;
    }
    static void PeerPacket(QelTransportReceiver*, QelTransportSocket*, const uint8_t*, size_t,
                           QelTransport*, const QelTransportAddress*, const QelTransportPacketInfo*)
    {
    }
    // The entries are matched to the table's fields by position, so their order must follow the
    // declaration of QelTransportReceiverPlugIn.
    static constexpr QelTransportReceiverPlugIn kPeerReceiver = {PeerNew, PeerComplete, PeerClosed,
                                                                 PeerData, PeerPacket};
    QelTransportSocket* peerSocket = nullptr;
    std::vector<QelTransportConnection*> peerConnections;
};

} // namespace

TEST_F(RtpSessionStreamTest, AcceptedConnectionsCarryFramedPacketsAndStartReporting)
{
    BuildStream();
    QelTransportConnection* rtp = Connect("192.0.2.1:5004");
    ASSERT_NE(nullptr, rtp);
    // One accepted connection is enough for connected, but reporting waits until the RTCP port has
    // its own connection.
    EXPECT_TRUE(session.connected);
    EXPECT_FALSE(session.rtcp.running);
    {
        LogCapture log("QelRtp", {QEL_LOG_LEVEL_DEBUG});
        // The peer's side of this second connection still ends up in peerConnections, though the
        // session does not adopt it.
        Connect("192.0.2.1:5004");
        EXPECT_NE(0u, log.CountEqual("New connection for RTP ignored, already connected"));
    }
    ASSERT_NE(nullptr, Connect("192.0.2.1:5005"));
    EXPECT_TRUE(session.rtcp.running);
    // A connection accepted from the peer is kept over new destinations.
    EXPECT_TRUE(Destinations({"192.0.2.9:6000"}));
    EXPECT_EQ("192.0.2.2", RemoteOf(session.rtpConnection).substr(0, 9));

    // Half a framed packet waits for the rest; no receive context on streams.
    std::vector<uint8_t> framed = Framed(RtpBytes(9, 90, 0x99, {1, 2, 3, 4, 5}));
    // The frame has 2 + 12 + 5 = 19 bytes. The cut after 8 leaves the length and only 6 bytes of
    // the RTP header, so nothing can be delivered yet.
    Write(rtp, std::vector<uint8_t>(framed.begin(), framed.begin() + 8));
    EXPECT_TRUE(recorder.rtp.empty());
    Write(rtp, std::vector<uint8_t>(framed.begin() + 8, framed.end()));
    ASSERT_EQ(1u, recorder.rtp.size());
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), recorder.rtp[0].payload);
    EXPECT_EQ(QEL_TIME_INFINITE, recorder.rtp[0].receiveTime);

    // Sent RTP is framed: a 3-piece gather (length, header, payload).
    world.tcp.ClearSent();
    // Leaves over the connection the peer opened: the session sends on accepted connections as
    // well as receiving from them.
    ASSERT_TRUE(SendRtp(1, {4, 4}));
    EXPECT_EQ(std::vector<size_t>{3}, world.tcp.Gathers());
    EXPECT_EQ(Framed(RtpBytes(1, 1000, 0x01020304, {4, 4})), world.tcp.Sent().at(0).second);

    // The last accepted connection closes: new destinations make new ones.
    QelTransportConnectionShutDown(rtp);
    world.Pump();
    // The RTCP connection is still open, and connected turns false only when the last accepted one
    // is gone.
    EXPECT_TRUE(session.connected);
    // The connection made last is the one to port 5005, so this closes RTCP. Reporting keeps
    // running all the same, ready for the connections that new destinations bring.
    QelTransportConnectionShutDown(peerConnections.back());
    world.Pump();
    EXPECT_FALSE(session.connected);
    EXPECT_TRUE(session.rtcp.running);
}

TEST_F(RtpSessionStreamTest, DataOnAnUnknownConnectionIsDroppedWithAWarning)
{
    BuildStream();
    LogCapture log("QelRtp", {QEL_LOG_LEVEL_WARNING});
    // The address of a local object serves only as a pointer the session has never seen. It is no
    // connection, so the session may compare it but must not dereference it.
    QelTransportConnection* stranger = reinterpret_cast<QelTransportConnection*>(&log);
    const uint8_t bytes[] = {0, 1, 0};
    // The callback is called directly, as the transport would do it. The bytes are a complete
    // frame of length 1, so it is the unknown connection that stops the data, not an unfinished
    // frame. The call still returns true.
    EXPECT_TRUE(QelRtpSessionProcessData(&session.receiver.base, stranger, nullptr, bytes,
                                         sizeof bytes, 0, nullptr));
    ASSERT_EQ(1u, log.Messages().size());
    EXPECT_EQ(0u, log.Messages()[0].rfind("Data received for RTP session", 0));
    EXPECT_TRUE(recorder.rtp.empty());
}

TEST_F(RtpSessionStreamTest, AFramingErrorClosesTheConnection)
{
    QelTestAllocator counting;
    BuildStream(counting.Get());
    QelTransportConnection* rtp = Connect("192.0.2.1:5004");
    ASSERT_TRUE(session.connected);
    // The framer cannot hold the packet the peer announces.
    counting.SetBudget(counting.LiveBytes() + 64);
    LogCapture log("QelRtp", {QEL_LOG_LEVEL_ERROR});
    // Announces 0xFFF0 = 65520 bytes, but only 4000 bytes are written in all. The frame is
    // incomplete, so the framer has to store it and cannot deliver it straight from the input.
    std::vector<uint8_t> big = {0xFF, 0xF0};
    big.resize(4000, 0x80);
    Write(rtp, big);
    // The budget is lifted again before the session has to accept the next connection, which may
    // need memory.
    counting.SetBudget(SIZE_MAX);
    // The message ends in the session's address, so the expected text is put together at run time
    // with the same pointer formatting.
    EXPECT_NE(0u, log.CountEqual(std::string("Error unframing RTP data on RTP session ") +
                                 [&]
                                 {
                                     char p[32];
                                     snprintf(p, sizeof p, "%p", static_cast<void*>(&session));
                                     return std::string(p);
                                 }()));
    EXPECT_EQ(nullptr, session.rtpConnection);
    EXPECT_FALSE(session.connected);
    // The port takes a new connection.
    EXPECT_NE(nullptr, Connect("192.0.2.1:5004"));
    EXPECT_TRUE(session.connected);
    // The allocator is local to this test and would be gone by the time TearDown runs, so the
    // session that uses it is destructed here.
    QelRtpSessionDestruct(&session);
    built = false;
}

TEST(RtpSessionConnectTest, OutgoingStreamConnectionsCompleteTogetherOrNotAtAll)
{
    struct Case
    {
        const char* name;
        qelmem::ConnectScript rtcp;
        bool accepted;              // SetDestinations' result
        // Empty when SetDestinations itself fails: the caller learns that from the return value
        // and no callback follows.
        std::vector<bool> reported; // onSetDestinationComplete
        bool reporting;             // RTCP running afterwards
    };
    const Case cases[] = {
        {"RTCP cannot be made: the new RTP connection goes too",
         {QEL_CONNECTIONSTATUS_CLOSED, false},
         false,
         {},
         false},
        {"both complete later", {QEL_CONNECTIONSTATUS_INPROGRESS, true}, true, {true}, true},
        {"RTCP fails later", {QEL_CONNECTIONSTATUS_INPROGRESS, false}, true, {false}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        World world;
        Recorder recorder;
        Negotiated negotiated(false);
        AddressList active(world.tcp.get(), {"192.0.2.1:0"},
                           QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active);
        QelRtpSession session;
        ASSERT_NE(nullptr, MakeSession(&session, world, recorder, &active.vector, nullptr,
                                       &negotiated.connection));
        // RTP is scripted to succeed later in every row, so the outcome depends on the RTCP script
        // alone.
        world.tcp.ScriptConnect("192.0.2.2:6000", {QEL_CONNECTIONSTATUS_INPROGRESS, true});
        world.tcp.ScriptConnect("192.0.2.2:6001", c.rtcp);
        AddressList rtp(world.tcp.get(), {"192.0.2.2:6000"});
        // Starts as true, so the false expected below must have been written by the call.
        bool complete = true;
        EXPECT_EQ(c.accepted, QelRtpSessionSetDestinations(&session, &rtp.vector, nullptr,
                                                           &negotiated.connection, &complete));
        if (c.accepted)
        {
            // Both connections are still in progress, so the call is accepted without being
            // complete, and reporting has to wait for the pump.
            EXPECT_FALSE(complete);
            EXPECT_FALSE(session.rtcp.running);
        }
        else
        {
            // The RTP connection was already under way when RTCP was refused. It is taken back, so
            // a failed call does not leave half a path behind.
            EXPECT_EQ(nullptr, session.rtpConnection);
            EXPECT_EQ(nullptr, session.rtcpConnection);
            EXPECT_TRUE(world.tcp.Connections().empty());
        }
        // Lets the pending connections reach their scripted end. The pair is reported once: true
        // when both succeed, false as soon as one fails.
        world.Pump();
        EXPECT_EQ(c.reported, recorder.destinationComplete);
        EXPECT_EQ(c.reporting, session.rtcp.running);
        QelRtpSessionDestruct(&session);
    }
}

// ---------------------------------------------------------------- options and statistics

TEST_F(RtpSessionTest, OptionsReachTheirOwnPath)
{
    Build();
    auto* rtpSocket = reinterpret_cast<qelmem::Socket*>(session.rtpSocket);
    auto* rtcpSocket = reinterpret_cast<qelmem::Socket*>(session.rtcpSocket);
    // RTP and RTCP get different sizes, so an option that reached the wrong socket would be
    // noticed when it is read back.
    EXPECT_TRUE(QelRtpSessionSetRtpReceiveBufferSize(&session, 262144));
    EXPECT_TRUE(QelRtpSessionSetRtcpReceiveBufferSize(&session, 4096));
    EXPECT_TRUE(QelRtpSessionSetRtpSendBufferSize(&session, 8192));
    size_t size = 0;
    EXPECT_TRUE(QelRtpSessionGetRtpReceiveBufferSize(&session, &size));
    EXPECT_EQ(262144u, size);
    EXPECT_TRUE(QelRtpSessionGetRtcpReceiveBufferSize(&session, &size));
    EXPECT_EQ(4096u, size);
    EXPECT_TRUE(QelRtpSessionGetRtpSendBufferSize(&session, &size));
    EXPECT_EQ(8192u, size);

    // Written straight into the socket, behind the session's back. Passing -1 means leave the
    // value alone, and the 10 that survives proves the call did not write a -1 or a default.
    rtpSocket->settings.precedence = 10;
    EXPECT_TRUE(QelRtpSessionSetRtpPrecedence(&session, -1));
    EXPECT_EQ(10, rtpSocket->settings.precedence);
    EXPECT_TRUE(QelRtpSessionSetRtpPrecedence(&session, 46));
    EXPECT_TRUE(QelRtpSessionSetRtcpPrecedence(&session, -1));
    // The 46 given to RTP just before must not show up on the RTCP socket.
    EXPECT_EQ(-1, rtcpSocket->settings.precedence);
    int32_t precedence = 0;
    EXPECT_TRUE(QelRtpSessionGetRtpPrecedence(&session, &precedence));
    EXPECT_EQ(46, precedence);
    // With a connection both the socket and the connection take it.
    ASSERT_TRUE(Destinations({"192.0.2.2:6000"}));
    EXPECT_TRUE(QelRtpSessionSetRtpPrecedence(&session, 34));
    EXPECT_EQ(34,
              reinterpret_cast<qelmem::Connection*>(session.rtpConnection)->settings.precedence);

    AddressList addresses(world.udp.get(), {});
    EXPECT_TRUE(QelRtpSessionGetRtcpReceiveAddresses(&session, &addresses.vector, true));
    EXPECT_EQ("192.0.2.1:5005", Text(QelVector_QelTransportAddressAt(&addresses.vector, 0)));
}

TEST(RtpLatencyStatsTest, TheRingKeepsTheNewestValuesAndTheMaximumSinceClear)
{
    World world;
    QelLatencyStats stats;
    // A capacity of 0 is refused with null, so there is nothing to destruct and the same storage
    // can be constructed again.
    EXPECT_EQ(nullptr, QelLatencyStatsConstruct(&stats, 0, QelMallocAllocatorGet()));
    ASSERT_NE(nullptr, QelLatencyStatsConstruct(&stats, 3, QelMallocAllocatorGet()));
    // The average of an empty ring is 0; there is no division by the number of entries.
    EXPECT_EQ(0, QelLatencyStatsGetAvg(&stats));
    for (int64_t v : {5, 1, 7, 2})
        QelLatencyStatsPushBack(&stats, v);
    EXPECT_EQ(3u, QelLatencyStatsSize(&stats));
    // The index is the slot, not the age: with capacity 3 the fourth value, 2, overwrites the 5 in
    // slot 0, and the slots then hold 2, 1, 7.
    EXPECT_EQ(2, QelLatencyStatsAt(&stats, 0));
    EXPECT_EQ(1, QelLatencyStatsAt(&stats, 1));
    EXPECT_EQ(7, QelLatencyStatsAt(&stats, 2));
    // Integer division: (2 + 1 + 7) / 3 = 3.
    EXPECT_EQ(3, QelLatencyStatsGetAvg(&stats));
    EXPECT_EQ(7, QelLatencyStatsGetMax(&stats));
    QelLatencyStats copy;
    // The copy has its own values. They survive the clear of the original below, and each of the
    // two must be destructed.
    ASSERT_NE(nullptr, QelLatencyStatsConstructCopy(&copy, &stats));
    QelLatencyStatsClear(&stats);
    EXPECT_EQ(0, QelLatencyStatsGetMax(&stats));
    EXPECT_EQ(0u, QelLatencyStatsSize(&stats));
    EXPECT_EQ(7, QelLatencyStatsGetMax(&copy));
    EXPECT_EQ(2, QelLatencyStatsAt(&copy, 0));
    QelLatencyStatsDestruct(&copy);
    QelLatencyStatsDestruct(&stats);
}

TEST_F(RtpSessionTest, SendLatencyAndRoundTripTime)
{
    Build();
    ASSERT_TRUE(Destinations({"192.0.2.2:6000"}));
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, world.allocator);
    FillHeader(&header, 1, 1, 1);
    for (QelTime age : {QelTimeMsecs(4), QelTimeMsecs(8)})
    {
        // Backdates the header, so the session measures a latency of exactly the given age. The
        // exact comparison below needs a clock that stands still between this line and the send.
        QelRtpHeaderSetCreationTime(&header, QelTimeGetCurrentMonotonicTime() - age);
        ASSERT_TRUE(QelRtpSessionSendRtp(&session, &header, "x", 1, QEL_TIME_INFINITE));
    }
    QelRtpHeaderDestruct(&header);
    // (4 + 8) / 2 = 6 ms, over the two packets sent.
    EXPECT_EQ(QelTimeMsecs(6), QelRtpSessionGetAvgLatency(&session));
    EXPECT_EQ(QelTimeMsecs(8), QelRtpSessionGetMaxLatency(&session));
    EXPECT_TRUE(QelRtpSessionClearLatencyStats(&session));
    EXPECT_EQ(0, QelRtpSessionGetMaxLatency(&session));
    // No report has come from this source, so there is no round trip to compute. The largest value
    // stands for unknown; 0 would look like a perfect path.
    EXPECT_EQ(INT64_MAX, QelRtpSessionGetReceiverRoundTripTime(&session, 0x12345678));
}

// ---------------------------------------------------------------- reports under loss and jitter

TEST(RtpSessionImpairmentTest, ReceiverReportsAgreeWithTsharksStreamAnalysis)
{
    const char kTshark[] = "/usr/bin/tshark";
    if (!ToolAvailable(kTshark))
        GTEST_SKIP() << "tshark is not installed";
    World world;
    Negotiated negotiated(false);
    Recorder senderLog, receiverLog;
    AddressList aLocal(world.udp.get(), {"192.0.2.1:5004"});
    AddressList bLocal(world.udp.get(), {"192.0.2.2:6000"});
    QelRtpSession a, b;
    ASSERT_NE(nullptr,
              MakeSession(&a, world, senderLog, &aLocal.vector, nullptr, &negotiated.connection));
    // The sessions are plain stack storage, so the pointer only runs the destruct function and
    // frees nothing. It covers the early returns of the ASSERTs below, and being declared later it
    // runs while the world and recorders still exist.
    std::unique_ptr<QelRtpSession, void (*)(QelRtpSession*)> ownA(&a, QelRtpSessionDestruct);
    ASSERT_NE(nullptr,
              MakeSession(&b, world, receiverLog, &bLocal.vector, nullptr, &negotiated.connection));
    std::unique_ptr<QelRtpSession, void (*)(QelRtpSession*)> ownB(&b, QelRtpSessionDestruct);
    // B sends no RTP, so it would have no local member to report with. This gives it one.
    ASSERT_TRUE(QelRtpSessionSetLocalReceiver(&b, 0xB0B0B0B0));
    ASSERT_TRUE(QelRtpSessionSetLocalMemberSdesItem(&b, 0xB0B0B0B0, 1, "b@example.net"));
    ASSERT_TRUE(QelRtpSessionSetLocalMemberSdesItem(&a, 0x5EED0001, 1, "a@example.net"));
    AddressList toB(world.udp.get(), {"192.0.2.2:6000"});
    AddressList toA(world.udp.get(), {"192.0.2.1:5004"});
    ASSERT_TRUE(
        QelRtpSessionSetDestinations(&a, &toB.vector, nullptr, &negotiated.connection, nullptr));
    ASSERT_TRUE(
        QelRtpSessionSetDestinations(&b, &toA.vector, nullptr, &negotiated.connection, nullptr));
    // Settles everything from the setup before loss and delay are switched on.
    world.Pump();
    // 5 % loss, 30 ms +- 10 ms delay; 2 s of 20 ms packets, shorter than
    // the shortest report interval, so one report covers the whole stream.
    world.network.SetLossPercent(5);
    // A fixed 20 ms plus up to 20 ms more gives the 20 to 40 ms range.
    world.network.SetDelay(QelTimeMsecs(20), QelTimeMsecs(20));
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, world.allocator);
    const std::vector<uint8_t> payload(160, 0xFF);
    for (uint16_t i = 0; i < 100; ++i)
    {
        // 160 timestamp units per 20 ms packet is an 8 kHz clock. The SSRC must be the one that
        // was given an SDES item above and that is searched for in the table below.
        FillHeader(&header, uint16_t(4000 + i), 160u * i, 0x5EED0001);
        ASSERT_TRUE(
            QelRtpSessionSendRtp(&a, &header, payload.data(), payload.size(), QEL_TIME_INFINITE));
        // Steps of 1 ms keep the arrival times fine enough for the jitter to show.
        world.Advance(QelTimeMsecs(20), QelTimeMsecs(1));
    }
    QelRtpHeaderDestruct(&header);
    // The longest delay is 40 ms, so the last packets have arrived after this. The 8 seconds that
    // follow give B time to send its report.
    world.Advance(QelTimeMsecs(100), QelTimeMsecs(1));
    world.Advance(QelTimeSecs(8), QelTimeMsecs(10));

    // The receiver's capture: what reached B, at the times it arrived.
    std::vector<Bytes> datagrams;
    std::vector<int64_t> times;
    for (const Recorder::Rtp& r : receiverLog.rtp)
    {
        datagrams.push_back(RtpBytes(r.seq, r.timestamp, r.ssrc, r.payload));
        // Uses the arrival times B itself recorded, so tshark computes its jitter from the same
        // input as the session.
        times.push_back(r.receiveTime - kStart);
    }
    ASSERT_GT(datagrams.size(), 80u);
    // At least one packet must have been lost, or the comparison of loss figures would prove
    // nothing.
    ASSERT_LT(datagrams.size(), 100u);
    const std::string pcap = TempPath("impaired.pcap");
    WritePcap(pcap, datagrams, 5004, 6000, times);
    std::istringstream table(RunCommand(std::string(kTshark) + " -n -q -r " + pcap +
                                        " -d udp.port==6000,rtp -z rtp,streams"));
    std::string line, row;
    // tshark writes the SSRC in upper or lower case, depending on its version.
    while (std::getline(table, line))
    {
        for (char& c : line)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.find("0x5eed0001") != std::string::npos)
            row = line;
    }
    ASSERT_FALSE(row.empty()) << table.str();
    // ... SSRC Payload Pkts Lost (x%) MinDelta MeanDelta MaxDelta MinJitter MeanJitter MaxJitter
    std::istringstream fields(row.substr(row.find("0x5eed0001")));
    std::string ssrc, payloadName, percent;
    unsigned packets = 0, lost = 0;
    double minDelta, meanDelta, maxDelta, minJitter, meanJitter, maxJitter;
    // Reads the columns in the order given above. The percentage comes with brackets and a sign,
    // so it is taken as text and not used.
    fields >> ssrc >> payloadName >> packets >> lost >> percent >> minDelta >> meanDelta >>
        maxDelta >> minJitter >> meanJitter >> maxJitter;
    ASSERT_EQ(datagrams.size(), packets);

    // B's first receiver report after the stream, as it left (lost or not).
    std::vector<uint8_t> block;
    // Searches the network's log and not A's recorder, because the report itself may be lost on
    // the way. Once a block is found, later datagrams are skipped.
    for (const qelmem::Datagram& d : world.network.Log())
    {
        if (qelmem::AddressText(d.to) != "192.0.2.1:5005" || !block.empty())
            continue;
        const std::vector<uint8_t>& p = d.bytes;
        // Type 201 is a receiver report and the low five bits of the first byte count its blocks.
        // Reports sent before any RTP arrived have a count of 0 and are passed over. The first
        // block starts after 4 bytes of header and 4 of reporter SSRC and is 24 bytes long, hence
        // the 32 bytes required.
        for (size_t o = 0; o + 32 <= p.size(); o += 4 * (size_t(p[o + 2]) << 8 | p[o + 3]) + 4)
            if (p[o + 1] == 201 && (p[o] & 0x1F) >= 1)
                block.assign(p.begin() + o + 8, p.begin() + o + 32);
    }
    ASSERT_EQ(24u, block.size());
    // Within the block, byte 4 is the fraction lost, bytes 5 to 7 the cumulative loss and bytes 12
    // to 15 the jitter, high byte first.
    const unsigned fraction = block[4];
    const unsigned cumulative = unsigned(block[5]) << 16 | unsigned(block[6]) << 8 | block[7];
    const uint32_t jitter = uint32_t(block[12]) << 24 | uint32_t(block[13]) << 16 |
                            uint32_t(block[14]) << 8 | block[15];
    EXPECT_EQ(lost, cumulative);
    // The fraction is in 256ths of the packets expected and is rounded down: 5 lost out of 100
    // gives 1280 / 100 = 12. It can match the whole stream only because a single report covers it.
    EXPECT_EQ(256 * lost / (packets + lost), fraction);
    // The estimate at the report lies within what tshark saw over the
    // stream, near its mean (8 timestamp units per millisecond).
    const double jitterMs = jitter / 8.0;
    // The report holds one running estimate at one moment, while tshark gives the range over the
    // stream, so only bounds with a small margin can be checked. A jitter field of 40 would be 5
    // ms.
    EXPECT_GE(jitterMs, minJitter - 0.2);
    EXPECT_LE(jitterMs, maxJitter + 0.2);
    EXPECT_NEAR(meanJitter, jitterMs, 0.5 * meanJitter + 0.5);
}
