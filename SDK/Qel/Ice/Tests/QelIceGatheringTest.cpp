// Local candidates on the in-memory network and the manual clock: priorities
// and foundations, the paced binding requests to the STUN server, its
// answers and silence, static mappings, NAT64 prefix discovery through the
// scripted resolver, and the stop of gathering.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "QelIceTestSupport.h"
#include "SDK/Qel/Ice/QelIceLocalCandidate.h"
#include "SDK/Qel/Transport/QelDnsServiceTesting.h"

using qelicetest::Addresses;
using qelicetest::Candidates;
using qelicetest::GatherLog;
using qelicetest::Seen;
using qelicetest::World;

namespace
{

const int kHost = QEL_TRANSPORT_ADDRESS_TYPE_Host;
const int kSrflx = QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive;

// Holds one session on the world's manual clock and network. Tests add streams through NewStream,
// and TearDown releases them even when an ASSERT leaves the test body early, so tests do not
// destroy streams themselves.
class GatheringTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr,
                  QelIceMultimediaSessionConstruct(&session_, &world_.timers, world_.allocator));
        QelIceMultimediaSessionSetOfferer(&session_, true);
    }
    void TearDown() override
    {
        // The streams go before the session, because each was constructed with a pointer to it.
        for (QelIceMediaStream* stream : streams_)
        {
            QelIceMediaStreamDestruct(stream);
            delete stream;
        }
        QelIceMultimediaSessionDestruct(&session_);
    }

    // On success the fixture owns the stream through streams_; on failure nothing is registered
    // and the caller gets null. The fixture passes itself as user data, which OnPacket needs to
    // find its way back.
    QelIceMediaStream* NewStream(const Addresses& addresses, unsigned long components = 2)
    {
        auto* stream = new QelIceMediaStream;
        if (!QelIceMediaStreamConstruct(stream, components, &session_, &addresses.vector, OnPacket,
                                        nullptr, this, world_.allocator))
        {
            delete stream;
            return nullptr;
        }
        streams_.push_back(stream);
        return stream;
    }
    // One component on 192.0.2.1, gathering towards a STUN server that
    // never answers.
    QelIceMediaStream* GatherWithSilentServer(GatherLog* log)
    {
        world_.StunServer("192.0.2.100:3478", true);
        if (!QelIceMultimediaSessionSetStunServer(&session_, "192.0.2.100", 3478))
            return nullptr;
        // The address list lives only until this helper returns, while the stream goes on
        // gathering, so nothing later may count on the list.
        Addresses addresses(world_.udp.get(), {"192.0.2.1:0"});
        QelIceMediaStream* stream = NewStream(addresses, 1);
        if (!stream)
            return nullptr;
        if (!QelIceMediaStreamStartAddressGathering(stream, GatherLog::Callback, log))
            return nullptr;
        return stream;
    }
    // A plain function pointer has no object, so the fixture is recovered from the stream's user
    // data. The bytes are taken as a range, not as a C string, because media may contain zeros.
    static void OnPacket(QelIceMediaStream* stream, unsigned long component, const uint8_t* data,
                         size_t length, const QelTransportPacketInfo*)
    {
        auto* self = static_cast<GatheringTest*>(QelIceMediaStreamGetUserData(stream));
        self->packets_.push_back({component, std::string(data, data + length)});
    }

    // Declared first and so destroyed last: the session holds a pointer to the world's timers.
    World world_;
    QelIceMultimediaSession session_;
    std::vector<QelIceMediaStream*> streams_;
    // Component number and payload of each packet handed to the owner, in order of arrival.
    std::vector<std::pair<unsigned long, std::string>> packets_;
};

// The worked priorities, in both modes.
TEST(CandidatePriorityTest, WorkedValues)
{
    QelTransportAddressConnectionMode passive = QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive;
    // The expected values split into type preference << 24, local preference << 8 and 256 minus
    // the component. A first host address gives 126 << 24 | 65535 << 8 | 255 = 2130706431, and
    // component 2 ends in 254, one less. With 65535 as local preference, type 100 gives the
    // server-reflexive 1694498815 and type 110 the peer-reflexive 1862270975.
    struct Case
    {
        QelTransportAddressType type;
        // A static mapping is passed as server-reflexive but ranks lower: its type preference
        // works out as 90 instead of 100, so an address learnt from the STUN server wins over a
        // configured one.
        bool staticMapping;
        bool stream;
        // Null on the datagram rows. The passive row's local preference comes to 26111, which
        // makes 2120613887, below the 2130706431 of the same host address on a datagram transport.
        const QelTransportAddressConnectionMode* mode;
        // An address index lowers the local preference by 1, so index 1 costs 256 in the result. A
        // mapping number lowers it by 64, so mapping 1 costs 64 << 8 = 16384: 1526726655 becomes
        // 1526710271.
        unsigned long mapping, index, component;
        // The primary row works out as type preference 127 with local preference 64511: 2130706432
        // + 16514816 + 255 = 2147221503, above the ordinary host value.
        bool primary;
        uint32_t expected;
    } cases[] = {
        {QEL_TRANSPORT_ADDRESS_TYPE_Host, false, false, nullptr, 0, 0, 1, false, 2130706431u},
        {QEL_TRANSPORT_ADDRESS_TYPE_Host, false, false, nullptr, 0, 0, 2, false, 2130706430u},
        {QEL_TRANSPORT_ADDRESS_TYPE_Host, false, false, nullptr, 0, 1, 1, false, 2130706175u},
        {QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive, false, false, nullptr, 0, 0, 1, false,
         1694498815u},
        {QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive, true, false, nullptr, 1, 0, 1, false,
         1526710271u},
        {QEL_TRANSPORT_ADDRESS_TYPE_PeerReflexive, false, false, nullptr, 0, 0, 1, false,
         1862270975u},
        {QEL_TRANSPORT_ADDRESS_TYPE_Host, false, false, nullptr, 0, 0, 1, true, 2147221503u},
        // Stream transport, passive: (6 << 12 | 2 << 9 | 7 << 6 | 63) << 8 above type 126.
        {QEL_TRANSPORT_ADDRESS_TYPE_Host, false, true, &passive, 0, 0, 1, false,
         126u << 24 | (6u << 12 | 2u << 9 | 7u << 6 | 63u) << 8 | 255u},
    };
    for (const Case& c : cases)
    {
        // Filled by position, so the order here has to follow the fields of
        // QelIceCandidatePriorityInputs.
        QelIceCandidatePriorityInputs in{c.type,    c.staticMapping, c.stream,    c.mode,
                                         c.mapping, c.index,         c.component, c.primary};
        EXPECT_EQ(c.expected, QelIceCalculateCandidatePriority(&in))
            << "type " << c.type << " component " << c.component << " index " << c.index;
    }
}

// Two interface addresses, a STUN server and an application mapping of two
// addresses: foundations, priorities and the index of an address kept by a
// second stream.
TEST_F(GatheringTest, FoundationsPrioritiesAndAddressIndexes)
{
    world_.StunServer("192.0.2.100:3478");
    // Only the candidates present right after the start are examined. The test neither pumps the
    // network nor moves the clock, so it does not depend on an answer from the server.
    ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session_, "192.0.2.100", 0));
    QelIceConfiguration config;
    QelIceConfigurationConstruct(&config, world_.allocator);
    QelIceConfigurationSetStaticAddressMappingCallback(
        &config,
        [](const QelTransportAddress* local, QelVector_QelTransportAddress* out, void*)
        {
            const QelSocketAddress* s = QelTransportAddressGetAddress(local);
            for (const char* ip : {"198.51.100.1", "198.51.100.2"})
            {
                QelSocketAddress mapped = qelmem::ParseAddress(ip);
                // The mapping changes the address and keeps the local port. Both mapped addresses
                // share that port and differ only in their mapping number, 0 and 1.
                mapped.port = s->port;
                QelTransportAddress a;
                QelTransportAddressConstructFromSocketAddress(
                    &a, QelTransportAddressGetTransport(local), &mapped);
                QelVector_QelTransportAddressPushBack(out, &a);
                QelTransportAddressDestruct(&a);
            }
            // The result matters: false would take the candidates of this socket out of use.
            return true;
        },
        nullptr);
    ASSERT_TRUE(QelIceMultimediaSessionSetConfiguration(&session_, &config));
    QelIceConfigurationDestruct(&config);

    Addresses addresses(world_.udp.get(), {"192.0.2.1:0", "192.0.2.2:0"});
    QelIceMediaStream* stream = NewStream(addresses, 1);
    ASSERT_NE(nullptr, stream);
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(stream, nullptr, nullptr));
    std::vector<Seen> seen = Candidates(stream, 1);
    // Two interface addresses with four candidates each: host, server-reflexive and the two
    // mappings.
    ASSERT_EQ(8u, seen.size());
    // The digit is the address index, shared by the candidates of one address. The second mapping
    // gets the suffix -2, so that it does not share a foundation with the first.
    const char* foundations[] = {"H0", "S0", "St0", "St0-2", "H1", "S1", "St1", "St1-2"};
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(foundations[i], seen[i].foundation) << i;
    EXPECT_EQ(2130706431u, seen[0].priority);
    EXPECT_EQ(1694498815u, seen[1].priority);
    EXPECT_EQ(1526710271u, seen[3].priority); // mapping number 1
    EXPECT_EQ(2130706175u, seen[4].priority); // address index 1

    // A second stream meeting 192.0.2.2 first still numbers it 1; a new
    // address gets the next free index.
    Addresses second(world_.udp.get(), {"192.0.2.2:0", "192.0.2.3:0"});
    // On the same session as the first stream, which is what lets the address indexes carry over.
    QelIceMediaStream* other = NewStream(second, 1);
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(other, nullptr, nullptr));
    std::vector<Seen> more = Candidates(other, 1);
    ASSERT_EQ(8u, more.size());
    EXPECT_EQ("H1", more[0].foundation);
    EXPECT_EQ("H2", more[4].foundation);
}

// One datagram address, two components, a STUN server: both components'
// host candidates H0 and waiting S0 candidates; component 1's request starts
// with gathering, component 2's on the next tick; answers make the
// server-reflexive candidates valid and default.
TEST_F(GatheringTest, ServerReflexiveCandidatesArePacedAndBecomeDefault)
{
    world_.network.AddNat("10.0.0.2", "203.0.113.5");
    world_.StunServer("192.0.2.100:3478");
    ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session_, "192.0.2.100", 3478));
    Addresses addresses(world_.udp.get(), {"10.0.0.2:0"});
    QelIceMediaStream* stream = NewStream(addresses);
    GatherLog log;
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(stream, GatherLog::Callback, &log));
    std::vector<Seen> c1 = Candidates(stream, 1);
    ASSERT_EQ(2u, c1.size());
    EXPECT_EQ("H0", c1[0].foundation);
    EXPECT_EQ(2130706431u, c1[0].priority);
    // The host candidate holds the default while the server-reflexive one waits; the loop below
    // checks that the default moves once the answer is in.
    EXPECT_TRUE(c1[0].isDefault);
    EXPECT_EQ(kSrflx, c1[1].type);
    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Pending, c1[1].state);
    EXPECT_EQ(2130706430u, Candidates(stream, 2)[0].priority);
    // validOnly leaves out the candidates still waiting for their answer.
    EXPECT_EQ(1u, Candidates(stream, 1, true).size());

    // Delivers what is already due without moving the clock, so a request seen here was sent by
    // the start itself and not by a later pacing tick.
    world_.Pump();
    EXPECT_EQ(1u, world_.FirstRequests().size());
    world_.Advance(QelTimeMsecs(20));
    EXPECT_EQ(2u, world_.FirstRequests().size());
    // Leaves time for the answer to component 2's request, which went out a tick after component
    // 1's.
    world_.Advance(QelTimeMsecs(20));
    // Each answer reports progress; only the last one is done.
    ASSERT_EQ(2u, log.reports.size());
    EXPECT_FALSE(log.reports[0].done);
    EXPECT_TRUE(log.reports[1].done);
    EXPECT_TRUE(log.reports[1].allValid);
    for (unsigned long k = 1; k <= 2; ++k)
    {
        std::vector<Seen> seen = Candidates(stream, k);
        EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Valid, seen[1].state);
        // Only the address is compared, because the public port is the NAT's choice.
        EXPECT_EQ("203.0.113.5", seen[1].address.substr(0, seen[1].address.find(':')));
        EXPECT_TRUE(seen[1].isDefault);
        EXPECT_FALSE(seen[0].isDefault);
    }
    // The plain requests carry no USERNAME, MESSAGE-INTEGRITY or FINGERPRINT.
    for (const qelicetest::SeenRequest& r : world_.requests)
        EXPECT_TRUE(r.attributeTypes.empty());
}

TEST_F(GatheringTest, KeepalivesFollowTheKeepaliveInterval)
{
    world_.network.AddNat("10.0.0.2", "203.0.113.5");
    world_.StunServer("192.0.2.100:3478");
    ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session_, "192.0.2.100", 3478));
    // Set before gathering starts and far shorter than the 15 s seen in the check tests, so that
    // two keepalives fit into a short run.
    QelIceMultimediaSessionSetKeepaliveTimeInterval(&session_, QelTimeSecs(2));
    Addresses addresses(world_.udp.get(), {"10.0.0.2:0"});
    QelIceMediaStream* stream = NewStream(addresses, 1);
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(stream, nullptr, nullptr));
    // Enough for the first request and its answer. The candidate has to be valid before keepalives
    // can follow.
    world_.Advance(QelTimeMsecs(100));
    ASSERT_EQ(1u, world_.FirstRequests().size());
    // The clock now stands at 4.2 s. Keepalives fall at about 2 s and 4 s and the next would be at
    // 6 s, which makes three requests with the initial one.
    world_.Advance(QelTimeMsecs(4100));
    std::vector<qelicetest::SeenRequest> firsts = world_.FirstRequests();
    ASSERT_EQ(3u, firsts.size());
    // The times are in nanoseconds. The 50 ms tolerance leaves room for the steps of the clock.
    EXPECT_NEAR(2.0, static_cast<double>(firsts[1].at - firsts[0].at) / 1e9, 0.05);
    EXPECT_NEAR(2.0, static_cast<double>(firsts[2].at - firsts[1].at) / 1e9, 0.05);
    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Valid, Candidates(stream, 1)[1].state);
}

// A silent server: the request gives up after 7.9 s, the candidate becomes
// invalid and gathering completes with the host candidates.
TEST_F(GatheringTest, SilentStunServerLeavesTheCandidateInvalid)
{
    GatherLog log;
    QelIceMediaStream* stream = GatherWithSilentServer(&log);
    ASSERT_NE(nullptr, stream);
    // Just short of the 7.9 s limit, to show that the candidate is still waiting and nothing has
    // been reported.
    world_.Advance(QelTimeMsecs(7850));
    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Pending, Candidates(stream, 1)[1].state);
    EXPECT_TRUE(log.reports.empty());
    // Retransmissions count here. Seven sends and a limit of 7.9 s fit an interval doubling from
    // 100 ms: sends at 0, 0.1, 0.3, 0.7, 1.5, 3.1 and 6.3 s, then a last wait of 1.6 s.
    EXPECT_EQ(7u, world_.requests.size());
    world_.Advance(QelTimeMsecs(100));
    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Invalid, Candidates(stream, 1)[1].state);
    ASSERT_EQ(1u, log.reports.size());
    EXPECT_TRUE(log.reports[0].done);
    // True although the server-reflexive candidate has just become invalid, so the flag must not
    // be read as every candidate having succeeded.
    EXPECT_TRUE(log.reports[0].allValid);
    EXPECT_TRUE(Candidates(stream, 1)[0].isDefault);
}

TEST_F(GatheringTest, WithoutStunServerGatheringCompletesDuringStart)
{
    Addresses addresses(world_.udp.get(), {"192.0.2.1:0"});
    QelIceMediaStream* stream = NewStream(addresses);
    GatherLog log;
    // With no answer to wait for, the callback runs before this call returns. The log has to exist
    // by then, and a caller must not assume that the report comes later.
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(stream, GatherLog::Callback, &log));
    // One report for the whole stream, although it has two components.
    ASSERT_EQ(1u, log.reports.size());
    EXPECT_TRUE(log.reports[0].done && log.reports[0].allValid);
    EXPECT_EQ(1u, Candidates(stream, 1).size());
    // A stream whose gathering has completed refuses to start again.
    EXPECT_FALSE(QelIceMediaStreamStartAddressGathering(stream, nullptr, nullptr));
}

// Stopping gathering stops the requests to the STUN server but not the host
// sockets: a peer's media still arrives afterwards.
TEST_F(GatheringTest, StopKeepsHostCandidatesReceiving)
{
    GatherLog log;
    QelIceMediaStream* stream = GatherWithSilentServer(&log);
    ASSERT_NE(nullptr, stream);
    world_.Advance(QelTimeMsecs(50));
    size_t sent = world_.requests.size();
    // The stop reports completion before it returns: the report is checked with no step of the
    // clock in between.
    ASSERT_TRUE(QelIceMediaStreamStopAddressGathering(stream));
    ASSERT_EQ(1u, log.reports.size());
    EXPECT_TRUE(log.reports[0].done);
    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Invalid, Candidates(stream, 1)[1].state);
    // Long enough to catch a leftover timer, since an unanswered request would have been repeated
    // several times within 2 s.
    world_.Advance(QelTimeSecs(2));
    EXPECT_EQ(sent, world_.requests.size()); // no retransmission after the stop

    std::string host = Candidates(stream, 1)[0].address;
    // The first byte, 0x80, has its top two bits set to 10, while a STUN message starts with 00.
    // The packet is therefore taken as media and reaches OnPacket.
    world_.network.Send(qelmem::ParseAddress("192.0.2.50:7000"), qelmem::ParseAddress(host.c_str()),
                        {0x80, 0x00, 0x01, 0x02});
    world_.Pump();
    ASSERT_EQ(1u, packets_.size());
    EXPECT_EQ(1u, packets_[0].first);
    // Gathering has already ended, so there is nothing left to stop.
    EXPECT_FALSE(QelIceMediaStreamStopAddressGathering(stream));
}

// Static maps of the session apply to the matching local address only.
TEST_F(GatheringTest, SessionStaticMapsAddValidCandidates)
{
    QelIceConfiguration config;
    QelIceConfigurationConstruct(&config, world_.allocator);
    QelVector_QelIceStaticAddressMap maps;
    QelVector_QelIceStaticAddressMapConstructDefault(&maps, world_.allocator);
    QelSocketAddress local = qelmem::ParseAddress("192.0.2.1:0");
    // Port 0 on both sides of the map: the candidate takes the port of the host socket, which the
    // comparison of the two ports below relies on.
    QelSocketAddress mapped = qelmem::ParseAddress("198.51.100.9:0");
    QelTransportAddress l, m;
    QelTransportAddressConstructFromSocketAddress(&l, world_.udp.get(), &local);
    QelTransportAddressConstructFromSocketAddress(&m, world_.udp.get(), &mapped);
    QelIceStaticAddressMap map;
    QelIceStaticAddressMapConstruct(&map, &l, &m);
    QelVector_QelIceStaticAddressMapPushBack(&maps, &map);
    // The pushed value stays the caller's to destruct, and so do the two addresses, the list of
    // maps and the configuration once each has been handed on.
    QelIceStaticAddressMapDestruct(&map);
    QelTransportAddressDestruct(&l);
    QelTransportAddressDestruct(&m);
    ASSERT_TRUE(QelIceConfigurationSetAddressMap(&config, &maps));
    QelVector_QelIceStaticAddressMapDestruct(&maps);
    ASSERT_TRUE(QelIceMultimediaSessionSetConfiguration(&session_, &config));
    QelIceConfigurationDestruct(&config);

    Addresses addresses(world_.udp.get(), {"192.0.2.1:0", "192.0.2.2:0"});
    QelIceMediaStream* stream = NewStream(addresses, 1);
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(stream, nullptr, nullptr));
    std::vector<Seen> seen = Candidates(stream, 1);
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("St0", seen[1].foundation);
    EXPECT_EQ(kSrflx, seen[1].type);
    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Valid, seen[1].state);
    // Compares the text from the colon on, which is the port.
    EXPECT_EQ(seen[0].address.substr(seen[0].address.find(':')),
              seen[1].address.substr(seen[1].address.find(':')));
    // Mapping 0 lies one step of 64 << 8 = 1 << 14 above the value for mapping 1.
    EXPECT_EQ(1526710271u + (1u << 14), seen[1].priority); // mapping number 0
    // A static mapping needs no answer from a server, so it is valid and default as soon as the
    // start returns.
    EXPECT_TRUE(seen[1].isDefault);
    EXPECT_EQ(kHost, seen[2].type);
}

// An application callback that fails takes the socket's candidates out of use.
TEST_F(GatheringTest, FailingMappingCallbackClosesTheSocketsCandidates)
{
    QelIceConfiguration config;
    QelIceConfigurationConstruct(&config, world_.allocator);
    QelIceConfigurationSetStaticAddressMappingCallback(
        &config,
        [](const QelTransportAddress*, QelVector_QelTransportAddress*, void*) { return false; },
        nullptr);
    ASSERT_TRUE(QelIceMultimediaSessionSetConfiguration(&session_, &config));
    QelIceConfigurationDestruct(&config);
    Addresses addresses(world_.udp.get(), {"192.0.2.1:0"});
    QelIceMediaStream* stream = NewStream(addresses, 1);
    // The stream has just this one socket, so its failure makes the start itself fail.
    EXPECT_FALSE(QelIceMediaStreamStartAddressGathering(stream, nullptr, nullptr));
    // The host candidate goes too, not just the mapping that could not be made.
    EXPECT_TRUE(Candidates(stream, 1).empty());
}

// More interface addresses than the six priority bits can number are left
// out with a warning instead of corrupting other candidates' priorities.
TEST_F(GatheringTest, AddressesBeyondSixtyFourAreLeftOut)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 66; ++i)
        texts.push_back("192.0.2." + std::to_string(i + 1) + ":0");
    QelVector_QelTransportAddress vector;
    QelVector_QelTransportAddressConstructDefault(&vector, world_.allocator);
    for (const std::string& text : texts)
    {
        QelSocketAddress s = qelmem::ParseAddress(text.c_str());
        QelTransportAddress a;
        QelTransportAddressConstructFromSocketAddress(&a, world_.udp.get(), &s);
        QelVector_QelTransportAddressPushBack(&vector, &a);
        QelTransportAddressDestruct(&a);
    }
    // Constructed without NewStream, so it has to be added to streams_ by hand for TearDown to
    // release it.
    auto* stream = new QelIceMediaStream;
    ASSERT_NE(nullptr, QelIceMediaStreamConstruct(stream, 1, &session_, &vector, nullptr, nullptr,
                                                  nullptr, world_.allocator));
    streams_.push_back(stream);
    // Destroyed before gathering starts, so the stream has to manage without the caller's vector
    // from here on.
    QelVector_QelTransportAddressDestruct(&vector);
    // Addresses beyond the limit do not make the start fail; the first 64 are used.
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(stream, nullptr, nullptr));
    std::vector<Seen> seen = Candidates(stream, 1);
    ASSERT_EQ(64u, seen.size());
    EXPECT_EQ("H63", seen.back().foundation);
    // Index 63 uses up the six low bits of the local preference: 63 - 63 = 0, so that field is
    // missing from the sum. A further index would have to borrow from the mapping bits above it.
    EXPECT_EQ(126u << 24 | (15u << 12 | 7u << 9 | 7u << 6) << 8 | 255u, seen.back().priority);
    EXPECT_EQ(64u, world_.udp.Sockets().size()); // the refused sockets were destroyed
}

// ---------------------------------------------------------------- NAT64
class Nat64Test : public GatheringTest
{
  protected:
    void SetUp() override
    {
        GatheringTest::SetUp();
        // The scripted resolver has to be in place before a stream starts gathering, because the
        // start begins the lookup.
        QelDnsServiceSetOpsForTesting(&kQelDnsServiceVirtualOps);
        const char* answers[] = {"64:ff9b::c000:aa", "64:ff9b::c000:ab"};
        QelDnsServiceVirtualScriptForTesting("ipv4only.arpa.", AF_INET6, 0, answers, 2, true, 0);
    }
    void TearDown() override
    {
        // The streams and the session go first, so that no lookup of theirs is still open when the
        // script is cleared and the resolver's operations are changed back.
        GatheringTest::TearDown();
        QelDnsServiceVirtualClearForTesting();
        QelDnsServiceSetOpsForTesting(nullptr);
    }
    // Waits (real time, briefly) for the resolver thread's answer.
    static bool WaitFor(const std::function<bool()>& done)
    {
        // At most 400 waits of 5 ms, about 2 s. The manual clock does not drive the resolver
        // thread, so real time has to pass.
        for (int i = 0; i < 400 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Asks once more, so that an answer arriving during the last wait still counts. The
        // condition is therefore evaluated again after success and must bear repetition.
        return done();
    }
};

TEST_F(Nat64Test, DiscoveryHoldsGatheringOpenUntilTheAnswer)
{
    Addresses addresses(world_.udp.get(), {"[2001:db8::1]:0"});
    QelIceMediaStream* stream = NewStream(addresses, 1);
    GatherLog log;
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(stream, GatherLog::Callback, &log));
    // One host candidate is waiting for its prefix. This count keeps gathering open although no
    // STUN server is set and nothing else is pending.
    EXPECT_EQ(1u, stream->components[0].localCandidateList.numCandidatesResolving);
    EXPECT_TRUE(log.reports.empty());
    QelDnsServiceVirtualReleaseForTesting("ipv4only.arpa.", AF_INET6);
    ASSERT_TRUE(WaitFor([&] { return log.Count() > 0; }));
    // The answer is handled on another thread, so the stream's state is read under the session's
    // lock.
    QelMutexLocker lock(&session_.mutex);
    EXPECT_TRUE(log.reports[0].done);
    QelIceLocalCandidate* host = stream->components[0].localCandidateList.candidates.head;
    // Two answers but one prefix: both lead to 64:ff9b::/96, which is stored once. The length is
    // 128 - 32 = 96 bits, as the IPv4 address fills the end.
    ASSERT_EQ(1u, QelVector_QelIpAddressPrefixSize(&host->host.nat64Prefixes));
    EXPECT_EQ(96, QelIpAddressPrefixGetLength(
                      QelVector_QelIpAddressPrefixAt(&host->host.nat64Prefixes, 0)));
    EXPECT_EQ(0u, stream->components[0].localCandidateList.numCandidatesResolving);
}

// A stop before the answer counts the lookup out once; the late answer is
// ignored.
TEST_F(Nat64Test, StopBeforeTheAnswerCountsOutOnce)
{
    Addresses addresses(world_.udp.get(), {"[2001:db8::1]:0"});
    QelIceMediaStream* stream = NewStream(addresses, 1);
    GatherLog log;
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(stream, GatherLog::Callback, &log));
    // The lookup is still held at this point, so it is the stop that takes the count back to 0 and
    // reports completion.
    ASSERT_TRUE(QelIceMediaStreamStopAddressGathering(stream));
    ASSERT_EQ(1u, log.reports.size());
    EXPECT_TRUE(log.reports[0].done);
    EXPECT_EQ(0u, stream->components[0].localCandidateList.numCandidatesResolving);
    QelDnsServiceVirtualReleaseForTesting("ipv4only.arpa.", AF_INET6);
    // An ignored answer leaves no sign to wait for, so the resolver thread gets a fixed 50 ms of
    // real time before the count and the single report are checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QelMutexLocker lock(&session_.mutex);
    EXPECT_EQ(0u, stream->components[0].localCandidateList.numCandidatesResolving);
    EXPECT_EQ(1u, log.Count());
}

TEST_F(Nat64Test, LinkLocalAndLoopbackLookNothingUp)
{
    // Neither address is usable beyond its link or host, so there is no NAT64 prefix to learn for
    // it.
    Addresses addresses(world_.udp.get(), {"[fe80::1]:0", "[::1]:0"});
    QelIceMediaStream* stream = NewStream(addresses, 1);
    GatherLog log;
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(stream, GatherLog::Callback, &log));
    // Checked without releasing the scripted answer: a lookup that had been started would still be
    // open and show up here.
    EXPECT_EQ(0u, QelDnsServiceVirtualGetLiveCountForTesting());
    // With no lookup and no STUN server, gathering completes within the start, as it does for
    // plain host candidates.
    ASSERT_EQ(1u, log.reports.size());
    EXPECT_TRUE(log.reports[0].done);
}

} // namespace
