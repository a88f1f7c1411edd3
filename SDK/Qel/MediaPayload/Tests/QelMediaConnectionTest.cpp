// Two media connections in one process, talking over real UDP on 127.0.0.1
// inside a network namespace of their own: what each puts on the wire (the
// own header-extension elements, the byte and bit counts) as the other
// receives it, the operations around sending, and with SRTP on, packets
// that libsrtp2 in a process of its own unprotects with the sender's key.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "QelAba.h"
#include "QelFecTestSupport.h"
#include "QelMediaConnection.h"
#include "QelMediaConnectionTestSupport.h"
#include "QelMediaPayload.h"
#include "QelOwnExtensionHeaders.h"
#include "QelOwnNegotiation.h"
#include "Samples/CryptoPluginSamples/SrtpPlugin/SrtpPlugIn.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Os/QelTimerLoop.h"
#include "SDK/Qel/RateShaper/QelRateShaper.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// What one connection's session delivered: per RTP packet the one-byte
// extension elements (ID, data) and the payload length.
struct Received
{
    struct Packet
    {
        bool extension = false;
        uint16_t profile = 0;
        std::vector<std::pair<unsigned, Bytes>> elements;
        size_t payloadLength = 0;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Packet> packets;
    int byes = 0;

    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(2),
                                [&] { return packets.size() >= count; });
    }
};

std::vector<std::pair<unsigned, Bytes>> Elements(const uint8_t* p, size_t n)
{
    std::vector<std::pair<unsigned, Bytes>> out;
    for (size_t i = 0; i < n;)
    {
        if (p[i] == 0)
        {
            ++i;
            continue;
        }
        const unsigned id = p[i] >> 4, length = (p[i] & 15) + 1;
        if (id == 15 || i + 1 + length > n)
            break;
        out.push_back({id, Bytes(p + i + 1, p + i + 1 + length)});
        i += 1 + length;
    }
    return out;
}

Received* ReceivedOf(QelRtpSession* session);

void OnRtp(QelRtpSession* session, const QelRtpHeader* header, const QelDataBuffer* payload, bool,
           const QelTransportPacketInfo*)
{
    Received* r = ReceivedOf(session);
    Received::Packet packet;
    packet.payloadLength = QelDataBufferGetLength(payload);
    QelDataBuffer body;
    QelDataBufferConstruct(&body, 0, QelMallocAllocatorGet());
    if (QelRtpHeaderHasExtension(header) &&
        QelRtpHeaderGetExtension(header, &packet.profile, &body))
    {
        packet.extension = true;
        packet.elements = Elements(QelDataBufferGetDataConst(&body), QelDataBufferGetLength(&body));
    }
    QelDataBufferDestruct(&body);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->packets.push_back(packet);
    r->changed.notify_all();
}

void OnRtcp(QelRtpSession* session, QelRtcpSubpacket* subpacket)
{
    Received* r = ReceivedOf(session);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->byes += subpacket->type == QEL_RTCP_BYE;
}

struct Peer
{
    QelConnection offer;
    QelIceMultimediaSession ice;
    bool useIce = false;
    QelMediaConnection mc;
    Received received;
    bool built = false;
};

Received* ReceivedOf(QelRtpSession* session)
{
    auto* mc = static_cast<QelMediaConnection*>(QelRtpSessionGetUserData(session));
    return &static_cast<Peer*>(QelMediaConnectionGetUserData(mc))->received;
}

class MediaConnectionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        inside = qeltest::InNetworkNamespace();
        if (!inside)
            return;
        ASSERT_TRUE(QelMediaPayloadInitialize());
        ASSERT_TRUE(QelRateShaperInitialize());
        runner = std::make_unique<qeltest::EngineRunner>();
        runner->Start(QelTimeMsecs(10));
        QelSocketEngine* engine = &runner->engine;
        ASSERT_NE(nullptr, QelUdpTransportConstructEx(&udp, &engine, 1, a));
        haveUdp = true;
        ASSERT_NE(nullptr, QelTimerLoopConstruct(&loop, "Timers", 0, 1, a));
        timers = QelTimerLoopGetTimerManager(&loop);
        QelRtpSessionTemplateConstruct(&sessionTemplate, 1, OnRtp, OnRtcp, nullptr, nullptr,
                                       nullptr, timers, QelTimeSecs(5), 8000, nullptr, a);
        ASSERT_NE(nullptr, QelAbaConstruct(&aba, nullptr, "test", nullptr, a));
    }
    void TearDown() override
    {
        if (!inside)
            return;
        for (Peer* p : {&x, &y})
            Unbuild(p);
        if (haveSrtp)
        {
            QelRtpSessionTemplateDestruct(&srtpTemplate);
            SrtpFactoryDestruct(&srtpFactory);
            SrtpPlugInUninitialize();
        }
        QelAbaDestruct(&aba);
        QelRtpSessionTemplateDestruct(&sessionTemplate);
        QelTimerLoopStop(&loop);
        QelTimerLoopDestruct(&loop);
        if (haveUdp)
            QelUdpTransportDestruct(&udp);
        runner.reset();
        QelRateShaperUninitialize();
        QelMediaPayloadUninitialize();
    }

    void Unbuild(Peer* p)
    {
        if (p->built)
            QelMediaConnectionDestruct(&p->mc);
        if (p->useIce)
            QelIceMultimediaSessionDestruct(&p->ice);
        p->built = p->useIce = false;
        std::lock_guard<std::mutex> lock(p->received.mutex);
        p->received.packets.clear();
    }
    // An offer at 127.0.0.1 on any port, with the own extensions on AVPF;
    // with ICE over an agent of ours, x the controlling one.
    void Build(Peer* p, QelSourceType type, int32_t profile, bool useIce = false,
               const QelRtpSessionTemplate* tmpl = nullptr, QelAllocator* allocator = nullptr)
    {
        QelAllocator* a = allocator ? allocator : this->a;
        if (useIce)
        {
            ASSERT_NE(nullptr, QelIceMultimediaSessionConstruct(&p->ice, timers, a));
            QelIceMultimediaSessionSetOfferer(&p->ice, p == &x);
            p->useIce = true;
        }
        QelConnectionConstruct(&p->offer, 1, type, profile, a);
        mctest::AddLoopbackComponents(&p->offer, QelUdpTransportGetTransport(&udp), a, srtp);
        if (profile == QEL_PROFILE_AVPF)
        {
            ASSERT_TRUE(QelConnectionAddZeltoExtensionHeaders(&p->offer, a));
        }
        ASSERT_NE(nullptr,
                  QelMediaConnectionConstruct(&p->mc, tmpl ? tmpl : &sessionTemplate, &p->offer,
                                              "cname", "name", 1, nullptr, nullptr, p, a));
        p->built = true;
        QelConnectionDestruct(&p->offer);
    }
    // Each side connects to the other's local view.
    void Connect()
    {
        for (auto [from, to] : {std::pair{&x, &y}, std::pair{&y, &x}})
        {
            QelConnection remote;
            ASSERT_NE(nullptr, QelMediaConnectionGetLocalConnection(&to->mc, &remote));
            EXPECT_TRUE(QelMediaConnectionConnect(&from->mc, &remote, false));
            QelConnectionDestruct(&remote);
        }
        if (x.useIce)
        {
            EXPECT_TRUE(qeltest::WaitFor(
                [&]
                {
                    return x.mc.rtpSession.iceCheckingSucceeded.load() &&
                           y.mc.rtpSession.iceCheckingSucceeded.load();
                },
                std::chrono::milliseconds(5000)));
        }
    }
    // x sends one packet; the bytes it reports.
    uint32_t Send(size_t payloadLength, const QelDataBuffer* elements = nullptr)
    {
        QelRtpHeader header;
        QelRtpHeaderConstruct(&header, a);
        QelRtpHeaderSetSequenceNumber(&header, sequence++);
        QelRtpHeaderSetSourceId(&header, 0x1234);
        QelRtpHeaderSetPayloadType(&header, 96);
        fectest::Buf payload(Bytes(payloadLength, 0x5A), a);
        uint32_t bytes = QelMediaConnectionSendRtp(&x.mc, &header, elements, &payload.b,
                                                   QEL_TIME_INFINITE, 0, &aba, nullptr);
        QelRtpHeaderDestruct(&header);
        return bytes;
    }

    bool inside = false;
    QelAllocator* a = QelMallocAllocatorGet();
    std::unique_ptr<qeltest::EngineRunner> runner;
    QelUdpTransport udp;
    bool haveUdp = false;
    QelTimerLoop loop;
    QelTimerManager* timers = nullptr;
    QelRtpSessionTemplate sessionTemplate;
    QelAba aba;
    Peer x, y;
    uint16_t sequence = 1;
    bool srtp = false; // Build protects both components
    // The SRTP plug-in's factory and a session template over it.
    bool haveSrtp = false;
    SrtpFactory srtpFactory;
    QelRtpSessionTemplate srtpTemplate;
};

Bytes Be(uint32_t value, int octets)
{
    Bytes out;
    for (int i = octets - 1; i >= 0; --i)
        out.push_back(uint8_t(value >> (8 * i)));
    return out;
}

TEST_F(MediaConnectionTest, SendingOverLoopback)
{
    if (!inside)
        return;
    struct Case
    {
        const char* name;
        QelSourceType type;
        int32_t profile;       // of both offers
        uint32_t rtt;          // the ABA's
        uint32_t sequenceBase; // the ABA's session sequence before the send
        uint32_t returned;     // 0: the send fails
        // Elements x's packet carries as y receives it; none: no extension.
        std::vector<std::pair<unsigned, Bytes>> elements;
        bool ice = false;
    };
    const std::vector<Case> cases = {
        {"AVP: nothing negotiated, no extension",
         QEL_SOURCETYPE_VIDEO,
         QEL_PROFILE_AVP,
         5000,
         0,
         1040,
         {}},
        {"AVPF video: TFRC under 6, session sequence under 7",
         QEL_SOURCETYPE_VIDEO,
         QEL_PROFILE_AVPF,
         0x123456,
         41,
         1040 + 16, // 4 + (1 + 7) + (1 + 3) extension bytes
         {{6, Be(0x123456, 3)}, {7, Be(42, 3)}}},
        {"the session sequence wraps to 0 after 0xFFFFFF",
         QEL_SOURCETYPE_AUDIO,
         QEL_PROFILE_AVPF,
         0xFFFFFF,
         0xFFFFFF,
         1040 + 16, // 4 + (1 + 7) + (1 + 3) extension bytes
         {{6, Be(0xFFFFFF, 3)}, {7, Be(0, 3)}}},
        {"an RTT above 24 bits fails the send",
         QEL_SOURCETYPE_VIDEO,
         QEL_PROFILE_AVPF,
         0x1000000,
         0,
         0,
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qeltest::LogCapture log("QelMediaConnection", {QEL_LOG_LEVEL_ERROR});
        Build(&x, c.type, c.profile, c.ice);
        Build(&y, c.type, c.profile, c.ice);
        EXPECT_EQ(QelRtpSessionIsIceEnabled(&x.mc.rtpSession), c.ice);
        EXPECT_STREQ(QelMediaConnectionGetActiveRtpDestinationAsStr(&x.mc), "unknown");
        EXPECT_EQ(x.mc.rtpSession.rtcp.profile,
                  c.profile == QEL_PROFILE_AVPF ? QEL_RTCP_SESSION_AVPF : QEL_RTCP_SESSION_AVP);
        Connect();
        EXPECT_EQ(QelMediaConnectionIsTxRtpExtensionSet(&x.mc, QEL_OWN_EXTENSION_TFRC),
                  c.profile == QEL_PROFILE_AVPF);
        aba.rtt = c.rtt;
        aba.sessionSequence = c.sequenceBase;
        EXPECT_EQ(Send(1000), c.returned);
        EXPECT_EQ(x.mc.rtpPacketsSent.load(), 1u);
        EXPECT_EQ(QelMediaConnectionGetSendBitRate(&x.mc), c.returned * 8);
        EXPECT_EQ(log.Contains("Unable to construct TFRC extension header"), c.returned == 0);
        if (c.returned)
        {
            ASSERT_TRUE(y.received.WaitFor(1));
            std::lock_guard<std::mutex> lock(y.received.mutex);
            const Received::Packet& p = y.received.packets[0];
            EXPECT_EQ(p.payloadLength, 1000u);
            EXPECT_EQ(p.extension, !c.elements.empty());
            if (p.extension)
            {
                EXPECT_EQ(p.profile, 0xBEDE);
                // The timestamp's value is the clock's: only its size counts.
                ASSERT_EQ(p.elements.size(), 2u);
                EXPECT_EQ(p.elements[0].first, 6u);
                ASSERT_EQ(p.elements[0].second.size(), 7u);
                EXPECT_EQ(Bytes(p.elements[0].second.begin(), p.elements[0].second.begin() + 3),
                          c.elements[0].second);
                EXPECT_EQ(p.elements[1], c.elements[1]);
            }
            EXPECT_STRNE(QelMediaConnectionGetActiveRtpDestinationAsStr(&x.mc), "unknown");
        }
        Unbuild(&x);
        Unbuild(&y);
    }
}

TEST_F(MediaConnectionTest, OperationsAroundSending)
{
    if (!inside)
        return;
    qeltest::LogCapture log("QelMediaConnection", {QEL_LOG_LEVEL_DEBUG});
    Build(&x, QEL_SOURCETYPE_VIDEO, 7); // neither AVP nor AVPF
    Build(&y, QEL_SOURCETYPE_VIDEO, QEL_PROFILE_AVP);
    EXPECT_EQ(x.mc.rtpSession.rtcp.profile, QEL_RTCP_SESSION_AVP);
    EXPECT_EQ(QelMediaConnectionGetProfile(&x.mc), 7);
    EXPECT_EQ(QelMediaConnectionGetProfile_(&x.mc), QEL_PROFILE_AVP);
    EXPECT_STREQ(QelMediaConnectionGetSourceTypeCStr(&x.mc), "video");

    const struct
    {
        uint32_t set, expected;
    } bandwidths[] = {{5000, 10000}, {10000, 10000}, {10001, 10001}, {64000, 64000}};
    for (const auto& b : bandwidths)
    {
        EXPECT_TRUE(QelMediaConnectionSetRtcpBandwidth(&x.mc, b.set));
        EXPECT_EQ(QelRtpSessionGetRtcpBandwidth(&x.mc.rtpSession), b.expected) << b.set;
    }

    Connect();
    // The lone local receiver says nothing of its own.
    EXPECT_TRUE(QelMediaConnectionSendByeForMember(&x.mc, 1, "gone"));

    QelMediaConnectionEnable(&x.mc);
    QelMediaConnectionEnable(&x.mc);
    QelMediaConnectionDisable(&x.mc);
    QelMediaConnectionDisable(&x.mc);
    EXPECT_EQ(fectest::Count(log, "has been enabled"), 1u);
    EXPECT_EQ(fectest::Count(log, "has been disabled"), 1u);
    EXPECT_FALSE(QelMediaConnectionIsEnabled(&x.mc));

    // A caller's element comes first, the own ones (none on AVP) after it.
    fectest::Buf energy(Bytes{0x80, 0x85}, a);
    EXPECT_EQ(Send(1000, &energy.b), 1040u + 4 + 4);
    ASSERT_TRUE(y.received.WaitFor(1));
    {
        std::lock_guard<std::mutex> lock(y.received.mutex);
        ASSERT_TRUE(y.received.packets[0].extension);
        EXPECT_EQ(y.received.packets[0].elements,
                  (std::vector<std::pair<unsigned, Bytes>>{{8, Bytes{0x85}}}));
        // No BYE reached y.
        EXPECT_EQ(y.received.byes, 0);
    }

    QelMediaConnectionStats stats;
    QelMediaConnectionGetStats(&x.mc, &stats);
    EXPECT_EQ(QelMediaConnectionStatsGetRtpPacketsSent(&stats), 1u);
    EXPECT_EQ(QelMediaConnectionStatsGetSentRtpPacketRate(&stats), uint64_t(1048 * 8));
    EXPECT_EQ(QelMediaConnectionStatsGetRoundTripTime(&stats), 100000u);
    QelMediaConnectionSetRtt(&x.mc, 7);
    QelMediaConnectionClearStats(&x.mc);
    QelMediaConnectionGetStats(&x.mc, &stats);
    EXPECT_EQ(stats.rtpPacketsSent, 0u);
    EXPECT_EQ(stats.roundTripTime, 100000u);
    EXPECT_EQ(stats.sentRtpPacketRate, uint64_t(1048 * 8)); // the trackers stay
}

// Counts allocations from any thread (the RTCP timer thread allocates too).
struct CountingAllocator
{
    QelAllocator base;
    std::atomic<size_t> calls{0};

    CountingAllocator() { QelAllocatorConstruct(&base, Allocate, Deallocate, SIZE_MAX, this); }
    QelAllocator* Get() { return &base; }
    size_t Calls() const { return calls.load(); }
    static void* Allocate(QelAllocator* a, size_t size)
    {
        static_cast<CountingAllocator*>(QelAllocatorGetUserData(a))->calls++;
        return malloc(size);
    }
    static void Deallocate(QelAllocator*, void* block, size_t) { free(block); }
};

// Once a connection is sending, a packet costs it no allocation, with or
// without the caller's elements (the session's own path included: it uses
// the same allocator).
TEST_F(MediaConnectionTest, SteadySendingAllocatesNothing)
{
    if (!inside)
        return;
    CountingAllocator counting;
    QelRtpSessionTemplate counted;
    QelRtpSessionTemplateConstruct(&counted, 1, OnRtp, OnRtcp, nullptr, nullptr, nullptr, timers,
                                   QelTimeSecs(5), 8000, nullptr, counting.Get());
    Build(&x, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF, false, &counted, counting.Get());
    Build(&y, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF);
    Connect();
    fectest::Buf energy(Bytes{0x80, 0x85}, a);
    EXPECT_GT(Send(1200), 0u);
    EXPECT_GT(Send(1200, &energy.b), 0u);
    const size_t before = counting.Calls();
    for (int i = 0; i < 200; ++i)
        EXPECT_GT(Send(1200, i % 2 ? &energy.b : nullptr), 0u);
    // The RTCP session's reports and the received feedback may allocate
    // meanwhile on the timer and transport threads; one allocation per
    // packet would be 200.
    EXPECT_LT(counting.Calls() - before, 40u);
    // y's copy of x's offer holds storage of the counting allocator too.
    Unbuild(&x);
    Unbuild(&y);
    QelRtpSessionTemplateDestruct(&counted);
}

// Packets per second of the connection's send against its session's own
// send of the same 1,200-byte packets, interleaved in one run. Timed, so
// only with QEL_FULL_TESTS, and held to at least 0.9 in optimised builds.
TEST_F(MediaConnectionTest, SendRateAgainstTheSessionsOwn)
{
    if (!inside)
        return;
    if (!std::getenv("QEL_FULL_TESTS"))
        GTEST_SKIP() << "timed: runs with QEL_FULL_TESTS";
    Build(&x, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF);
    Build(&y, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF);
    Connect();
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, a);
    QelRtpHeaderSetSourceId(&header, 0x1234);
    QelRtpHeaderSetPayloadType(&header, 96);
    fectest::Buf payload(Bytes(1200, 0x5A), a);
    using Clock = std::chrono::steady_clock;
    // The fastest round of each: the least disturbed by the machine's
    // other work.
    Clock::duration ours = Clock::duration::max(), session = Clock::duration::max();
    constexpr int kRounds = 10, kPackets = 2000;
    for (int round = 0; round < kRounds; ++round)
    {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kPackets; ++i)
        {
            QelRtpHeaderSetSequenceNumber(&header, sequence++);
            // The media session's default precedence: the socket's stays.
            QelMediaConnectionSendRtp(&x.mc, &header, nullptr, &payload.b, QEL_TIME_INFINITE,
                                      QEL_TRANSPORT_PRECEDENCE_NOT_SET, &aba, nullptr);
        }
        ours = std::min(ours, Clock::now() - start);
        start = Clock::now();
        for (int i = 0; i < kPackets; ++i)
        {
            QelRtpHeaderSetSequenceNumber(&header, sequence++);
            QelRtpSessionSendRtp(&x.mc.rtpSession, &header, QelDataBufferGetDataConst(&payload.b),
                                 1200, QEL_TIME_INFINITE);
        }
        session = std::min(session, Clock::now() - start);
    }
    QelRtpHeaderDestruct(&header);
    const double seconds = 1e-9;
    const double oursRate = kPackets / (ours.count() * seconds);
    const double sessionRate = kPackets / (session.count() * seconds);
    std::printf("media connection %.0f packets/s, RTP session %.0f packets/s, ratio %.2f\n",
                oursRate, sessionRate, oursRate / sessionRate);
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_GE(oursRate / sessionRate, 0.9);
#else
    // Instrumented builds weigh the connection's extra steps far more than
    // the system call both paths share: the figure is printed only.
#endif
}

// The SRTP master key goes to the first component that asks for protection
// only: 14 salt bytes and a key of the component's key length, fresh at
// every call.
TEST(MediaConnectionKeyTest, MasterKeyOfTheFirstProtectedComponent)
{
    ASSERT_TRUE(QelMediaPayloadInitialize());
    struct Component
    {
        const char* encryption;
        int32_t keyBits;
        const char* auth;
    };
    struct Case
    {
        const char* name;
        std::vector<Component> components;
        int keyLength; // -1: no key
    };
    const Case cases[] = {
        {"plain", {{"", 0, ""}, {"", 0, ""}}, -1},
        {"AES 128 with HMAC", {{"AES", 128, "SHA-1"}, {"AES", 128, "SHA-1"}}, 16},
        {"the first protected one decides", {{"", 0, ""}, {"AES", 256, ""}}, 32},
        {"authentication alone", {{"", 0, "SHA-1"}, {"AES", 128, ""}}, 0},
        {"a cipher without a key length asks for nothing", {{"AES", 0, ""}, {"", 0, ""}}, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelTestAllocator test;
        QelMediaConnection mc;
        mc.allocator = test.Get();
        QelMutexConstruct(&mc.localLock);
        QelConnectionConstruct(&mc.localConnection, 1, QEL_SOURCETYPE_VIDEO, QEL_PROFILE_AVPF,
                               test.Get());
        int32_t type = QEL_COMPONENT_RTP;
        for (const Component& k : c.components)
        {
            QelComponent component;
            QelComponentConstruct(&component, type++, nullptr, test.Get());
            if (*k.encryption)
                QelComponentSetEncryptionCStr(&component, k.encryption, "CM", k.keyBits);
            if (*k.auth)
                QelComponentSetAuthenticationCStr(&component, k.auth, "HMAC", 160, 80);
            QelConnectionAddComponent(&mc.localConnection, &component);
            QelComponentDestruct(&component);
        }
        Bytes previous;
        for (int round = 0; round < 2; ++round)
        {
            ASSERT_TRUE(QelMediaConnectionAddMasterKey(&mc));
            const QelSrtp* srtp = QelConnectionGetSrtp(&mc.localConnection);
            ASSERT_EQ(srtp != nullptr, c.keyLength >= 0);
            if (!srtp)
                break;
            ASSERT_EQ(QelSrtpGetMasterKeyListSize(srtp), 1u);
            const QelMasterKey* key = QelSrtpGetMasterKeyAtIndex(srtp, 0);
            EXPECT_EQ(QelMasterKeyGetSaltLength(key), 14u);
            EXPECT_EQ(QelMasterKeyGetKeyLength(key), size_t(c.keyLength));
            Bytes now(QelMasterKeyGetSalt(key), QelMasterKeyGetSalt(key) + 14);
            EXPECT_NE(now, previous);
            previous = now;
        }
        QelConnectionDestruct(&mc.localConnection);
        QelMutexDestruct(&mc.localLock);
    }
    QelMediaPayloadUninitialize();
}

uint16_t PortOf(QelMediaConnection* mc, bool rtcp)
{
    QelTransportAddress address;
    EXPECT_TRUE(rtcp ? QelMediaConnectionGetActiveRtcpReceiveAddress(mc, &address)
                     : QelMediaConnectionGetActiveRtpReceiveAddress(mc, &address));
    uint16_t port = QelSocketAddressGetPort(QelTransportAddressGetAddress(&address));
    QelTransportAddressDestruct(&address);
    return port;
}

// dumpcap captures on lo for two seconds what reaches the two ports (tshark
// itself loads every dissector first, which takes many seconds on a loaded
// machine). Returns once the capture file has its header, written after the
// interface is open, with the thread that ends with the capture.
std::thread StartCapture(const std::string& pcap, uint16_t rtpPort, uint16_t rtcpPort)
{
    std::ostringstream capture;
    capture << "timeout 60 dumpcap -q -i lo -a duration:2 -f 'udp and (dst port " << rtpPort
            << " or dst port " << rtcpPort << ")' -w " << pcap << " 2>/dev/null";
    std::thread tshark([command = capture.str()] { qeltest::Shell(command); });
    EXPECT_TRUE(qeltest::WaitFor(
        [&] { return std::ifstream(pcap).peek() != std::ifstream::traits_type::eof(); },
        std::chrono::milliseconds(60000)));
    return tshark;
}

std::string Hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += {digits[p[i] >> 4], digits[p[i] & 15]};
    return out;
}

// tshark reads what x put on the loopback wire: the one-byte extension
// elements with the lengths they are defined with, and the goodbye with its
// reason when x is destroyed.
TEST_F(MediaConnectionTest, TsharkDissectsTheWire)
{
    if (!inside)
        return;
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    Build(&x, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF);
    Build(&y, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF);
    Connect();
    const uint16_t rtpPort = PortOf(&y.mc, false), rtcpPort = PortOf(&y.mc, true);
    const std::string pcap = "/tmp/qel-mconn-" + std::to_string(getpid()) + ".pcap";
    std::thread tshark = StartCapture(pcap, rtpPort, rtcpPort);

    // The sender's energy element under the audio connection's ID.
    const uint8_t energyId = QelMediaConnectionGetTxRtpExtension(&x.mc, QEL_OWN_EXTENSION_ENERGY);
    EXPECT_EQ(energyId, 8);
    QelEnergyExtensionHeader energy;
    QelEnergyExtensionHeaderConstruct(&energy, -30, true);
    QelRtpExtensionHeader body;
    QelRtpExtensionHeaderConstruct(&body, 0, a);
    ASSERT_TRUE(QelEnergyExtensionHeaderAppendToRtpExtensionHeader(&energy, &body, energyId));
    aba.rtt = 0x1234;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Send(160, QelRtpExtensionHeaderGetUnpaddedBuffer(&body)),
                  160u + 12 + 4 + 16 + 28); // (1 + 1) + (1 + 7) + (1 + 3) padded to 16
    QelRtpExtensionHeaderDestruct(&body);
    QelEnergyExtensionHeaderDestruct(&energy);
    ASSERT_TRUE(y.received.WaitFor(3));
    QelMediaConnectionDestruct(&x.mc);
    x.built = false;
    tshark.join();

    std::ostringstream fields;
    fields << "tshark -n -r " << pcap << " -d udp.port==" << rtpPort
           << ",rtp -d udp.port==" << rtcpPort
           << ",rtcp -T fields -E separator=';' -e rtp.ext.profile -e rtp.ext.rfc5285.id "
              "-e rtp.ext.rfc5285.len -e rtcp.pt";
    std::istringstream lines(qeltest::Shell(fields.str()));
    std::vector<std::string> rtp, rtcp;
    for (std::string line; std::getline(lines, line);)
        (line[0] == ';' ? rtcp : rtp).push_back(line);
    EXPECT_EQ(rtp, std::vector<std::string>(3, "0xbede;8,6,7;1,7,3;"));
    ASSERT_FALSE(rtcp.empty());
    EXPECT_NE(rtcp.back().find("203"), std::string::npos) << rtcp.back(); // BYE
    std::ostringstream verbose;
    verbose << "tshark -n -r " << pcap << " -d udp.port==" << rtcpPort << ",rtcp -V";
    EXPECT_NE(qeltest::Shell(verbose.str()).find("Session closed"), std::string::npos);
    unlink(pcap.c_str());
}

// With SRTP on, libsrtp2's own ciphers (pylibsrtp, in a process of its own:
// the plug-in replaces them in ours) unprotect every RTP and RTCP packet x
// put on the wire with the master key and salt of x's local view; the first
// of each kind with one bit flipped does not authenticate.
TEST_F(MediaConnectionTest, LibsrtpUnprotectsWhatIsOnTheWire)
{
    if (!inside)
        return;
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "scripts/packages.sh installs python3";
    ASSERT_TRUE(SrtpPlugInInitialize());
    haveSrtp = true;
    SrtpFactoryConstruct(&srtpFactory, a);
    QelRtpSessionTemplateConstruct(&srtpTemplate, 1, OnRtp, OnRtcp, nullptr, nullptr, nullptr,
                                   timers, QelTimeSecs(5), 8000, SrtpFactoryGetBase(&srtpFactory),
                                   a);
    srtp = true;
    Build(&x, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF, false, &srtpTemplate);
    Build(&y, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF, false, &srtpTemplate);
    Connect();

    // libsrtp2's key: the master key followed by its salt.
    QelConnection local;
    ASSERT_NE(nullptr, QelMediaConnectionGetLocalConnection(&x.mc, &local));
    const QelSrtp* keys = QelConnectionGetSrtp(&local);
    ASSERT_NE(nullptr, keys);
    const QelMasterKey* key = QelSrtpGetMasterKeyAtIndex(keys, 0);
    ASSERT_EQ(QelMasterKeyGetKeyLength(key), 16u);
    ASSERT_EQ(QelMasterKeyGetSaltLength(key), 14u);
    const std::string keyHex = Hex(QelMasterKeyGetKey(key), 16) + Hex(QelMasterKeyGetSalt(key), 14);
    QelConnectionDestruct(&local);

    const uint16_t rtpPort = PortOf(&y.mc, false), rtcpPort = PortOf(&y.mc, true);
    const std::string pcap = "/tmp/qel-mconn-srtp-" + std::to_string(getpid()) + ".pcap";
    std::thread tshark = StartCapture(pcap, rtpPort, rtcpPort);
    aba.rtt = 0x1234;
    for (int i = 0; i < 3; ++i)
        EXPECT_GT(Send(160), 0u);
    // y's plug-in session takes them too.
    EXPECT_TRUE(y.received.WaitFor(3));
    // The goodbye: protected RTCP.
    QelMediaConnectionDestruct(&x.mc);
    x.built = false;
    tshark.join();

    std::ostringstream fields;
    fields << "tshark -n -r " << pcap
           << " -T fields -E separator=';' -e udp.dstport -e udp.payload";
    std::istringstream lines(qeltest::Shell(fields.str()));
    struct Packet
    {
        bool rtcp;
        std::string hex;
    };
    std::vector<Packet> packets;
    for (std::string line; std::getline(lines, line);)
    {
        const size_t separator = line.find(';');
        if (separator == std::string::npos || separator + 1 == line.size())
            continue;
        packets.push_back(
            {std::stoi(line.substr(0, separator)) == rtcpPort, line.substr(separator + 1)});
    }
    std::string plainPayload; // what Send puts in every packet
    for (int i = 0; i < 160; ++i)
        plainPayload += "5a";
    const auto firstOf = [&](bool rtcp)
    {
        return std::find_if(packets.begin(), packets.end(),
                            [&](const Packet& p) { return p.rtcp == rtcp; });
    };
    ASSERT_EQ(
        std::count_if(packets.begin(), packets.end(), [](const Packet& p) { return !p.rtcp; }), 3);
    ASSERT_NE(firstOf(true), packets.end()) << "no RTCP captured";
    for (const Packet& p : packets)
        EXPECT_EQ(p.hex.find(plainPayload), std::string::npos) << "payload in the clear";

    // Flipped copies first: a refused packet leaves the replay window alone,
    // so the untouched ones still unprotect after them.
    std::ostringstream input;
    for (bool rtcp : {false, true})
    {
        std::string flipped = firstOf(rtcp)->hex;
        const size_t digit = flipped.size() / 2;
        flipped[digit] = "0123456789abcdef"[std::stoi(flipped.substr(digit, 1), nullptr, 16) ^ 1];
        input << (rtcp ? "U " : "u ") << flipped << "\n";
    }
    for (const Packet& p : packets)
        input << (p.rtcp ? "U " : "u ") << p.hex << "\n";
    const std::string requests = "/tmp/qel-mconn-srtp-" + std::to_string(getpid()) + ".txt";
    std::ofstream(requests) << input.str();
    std::istringstream answers(qeltest::Shell("/usr/bin/python3 " +
                                              std::string(QEL_PYLIBSRTP_PEER) + " aes128-80 " +
                                              keyHex + " < " + requests + " 2>&1"));
    std::vector<std::string> results;
    for (std::string line; std::getline(answers, line);)
        results.push_back(line);
    ASSERT_EQ(results.size(), packets.size() + 2) << qeltest::Shell("cat " + requests);
    EXPECT_EQ(results[0].rfind("error", 0), 0u) << "a flipped RTP bit: " << results[0];
    EXPECT_EQ(results[1].rfind("error", 0), 0u) << "a flipped RTCP bit: " << results[1];
    for (size_t i = 0; i < packets.size(); ++i)
    {
        const Packet& p = packets[i];
        const std::string& plain = results[i + 2];
        SCOPED_TRACE(p.hex);
        ASSERT_NE(plain.rfind("error", 0), 0u) << plain;
        if (p.rtcp)
        {
            // Less the SRTCP index and the 80-bit tag; a report or the
            // goodbye first, RTCP version 2.
            EXPECT_EQ(plain.size(), p.hex.size() - 2 * (4 + 10));
            EXPECT_EQ(plain.substr(0, 1), "8");
            EXPECT_TRUE(plain.substr(2, 2) == "c8" || plain.substr(2, 2) == "c9" ||
                        plain.substr(2, 2) == "cb")
                << plain;
        }
        else
        {
            // Less the tag; the payload as sent.
            EXPECT_EQ(plain.size(), p.hex.size() - 2 * 10);
            EXPECT_EQ(plain.substr(plain.size() - plainPayload.size()), plainPayload);
        }
    }
    unlink(requests.c_str());
    unlink(pcap.c_str());
}

} // namespace
