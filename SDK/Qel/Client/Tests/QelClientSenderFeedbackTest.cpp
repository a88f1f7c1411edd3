// The sender's answers to NACKs, FIRs and receiver reports, on the manual
// clock: the cache, stream-start, queued and age rules, the round-trip
// clamp, retransmission on the RTX stream or as a copy of the original, the
// repeated-FIR window and the signed 24-bit cumulative loss.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "QelClientGstPeerTestSupport.h"
#include "QelClientInit.h"
#include "QelClientMediaSession.h"
#include "QelClientSender.h"
#include "QelClientSenderFeedback.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace
{

// Each test puts packets into the sender's cache by hand, moves a manual clock, feeds in NACKs,
// FIRs or receiver reports, and checks what comes out. Results are read in three places: the
// World, filled by a fake encoder plug-in and by the session's replaced sendPacket hook; the
// captured log lines; and the sender's statistics. The fixture builds session and sender without
// an encoder, so a test has to call Select() before feedback can reach the plug-in. Times are in
// nanoseconds, as kMs shows.
constexpr QelTime kMs = 1000000;
constexpr QelTime kStart = 1000 * kMs * 1000; // 1000 s
// Decimal 4660, which is how the expected log lines print the source.
constexpr uint32_t kSsrc = 0x1234;
constexpr uint32_t kRtxSsrc = 0x5678;

// One call of the session's sendPacket hook. Payload and extension are copied out, so a record
// stays valid after the buffers handed to the hook are gone.
struct Sent
{
    uint32_t ssrc;
    uint16_t seq;
    uint8_t pt;
    uint32_t ts;
    bool marker;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> extension;
    uint32_t dropCategory;
};

// What the callbacks saw, plus the one answer a test can steer: wantRetransmission is what the
// fake encoder returns to a NACK. The lists and counters only grow during a test, so checks
// compare either totals or differences.
struct World
{
    std::vector<Sent> sent;
    int firs = 0;
    std::vector<uint16_t> nacks;
    bool wantRetransmission = true;
    std::vector<uint32_t> reporters;
};
// The plug-in functions and the sendPacket lambda are plain function pointers without captures, so
// they reach the running test's World through this pointer. They dereference it unchecked; it must
// be set before the sender can call them.
World* g_world = nullptr;

// Declared ahead because Table() stores Create and Create in turn passes Table() to the encoder's
// base.
QelEncoder* Create(const QelSource*, const QelMedia* media, QelClientSender* owner, void*,
                   QelAllocator*);

void Destroy(QelEncoder* e)
{
    QelEncoderDestruct(e);
    delete e;
}

bool Encode(QelEncoder*, QelMediaFrame*)
{
    return true;
}

// Records the request before answering, so a NACK shows up in the list even when the encoder
// declines the retransmission by returning false.
bool ProcessNack(QelEncoder*, uint16_t seq)
{
    g_world->nacks.push_back(seq);
    return g_world->wantRetransmission;
}

void ProcessFir(QelEncoder*)
{
    ++g_world->firs;
}

void ProcessReport(QelEncoder*, uint32_t reporter, const QelRtcpReportBlock*)
{
    g_world->reporters.push_back(reporter);
}

// The table is built once, on the first call, and the same address serves both the registration
// and each encoder. Value-initialising it leaves the slots not assigned here null.
const QelEncoderPlugIn* Table()
{
    static QelEncoderPlugIn table = []
    {
        QelEncoderPlugIn t{};
        t.create = Create;
        t.destroy = Destroy;
        t.encode = Encode;
        t.processNack = ProcessNack;
        t.processFir = ProcessFir;
        t.processReceiverReport = ProcessReport;
        return t;
    }();
    return &table;
}

QelEncoder* Create(const QelSource*, const QelMedia* media, QelClientSender* owner, void*,
                   QelAllocator*)
{
    auto* e = new QelEncoder;
    QelEncoderConstructBase(e, Table(), media, owner);
    return e;
}

// A null buffer gives an empty vector, so a packet sent without an extension block compares equal
// to one whose block is empty.
std::vector<uint8_t> Bytes(const QelDataBuffer* b)
{
    if (b == nullptr)
        return {};
    const uint8_t* p = QelDataBufferGetDataConst(b);
    return std::vector<uint8_t>(p, p + QelDataBufferGetLength(b));
}

class ClientSenderFeedbackTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Set first, so that callbacks have a World to write to from the moment the session and
        // sender exist.
        g_world = &world;
        // The clock is fixed before the timers, session and sender are built, so all of them start
        // at kStart and the offsets given to At() are exact.
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        ASSERT_TRUE(QelClientInitialize());
        QelTimerManagerConstruct(&timers, 64, 1, a);
        ASSERT_NE(nullptr, QelClientMediaSessionConstruct(&session, "cname", "name", false, nullptr,
                                                          &timers, a, &world));
        // Takes the place of the transport: nothing reaches a network, and each outgoing packet
        // becomes a Sent record.
        session.sendPacket = [](QelClientMediaSession*, uint32_t, const QelRtpHeader* h,
                                const QelDataBuffer* extension, const QelDataBuffer* payload,
                                QelTime, bool, bool, bool, uint32_t dropCategory)
        {
            g_world->sent.push_back({QelRtpHeaderGetSourceId(h), QelRtpHeaderGetSequenceNumber(h),
                                     QelRtpHeaderGetPayloadType(h), QelRtpHeaderGetTimestamp(h),
                                     QelRtpHeaderHasMarker(h), Bytes(payload), Bytes(extension),
                                     dropCategory});
        };
        QelClientMediaSessionRegisterEncoderPlugIn(&session, "FAKE", Table(), nullptr);
        // An estimate of 0 puts the sender on the lower end of its clamp, 50 ms. The NACK and FIR
        // timings below are computed from that value.
        SetRtt(0);
        QelSource source;
        QelSourceConstruct(&source, QEL_SOURCETYPE_VIDEO, kSsrc, a);
        QelSourceSetSecondaryId(&source, kRtxSsrc);
        sender = static_cast<QelClientSender*>(QelAllocatorAllocate(a, sizeof(QelClientSender)));
        ASSERT_EQ(sender, QelClientSenderConstruct(sender, &source, &session, nullptr, a));
        QelSourceDestruct(&source);
    }
    void TearDown() override
    {
        // Teardown runs against the order of construction: the sender was built on the session,
        // and the session on the timer manager. The real clock is restored for later tests in the
        // same process, and g_world is cleared last.
        QelClientSenderRemoveReference(sender);
        QelClientMediaSessionDestruct(&session);
        QelTimerManagerDestruct(&timers);
        QelClientUninitialize();
        QelTimeClearManualMonotonicTimeForTesting();
        g_world = nullptr;
    }

    // Installs the fake encoder as payload type 96 at 90 kHz. The plug-in table fills no
    // getCacheSize slot, so the cache gets its 64 entries by hand, under the sender's mutex;
    // Cache() relies on that room.
    void Select()
    {
        QelMedia m;
        QelMediaConstruct(&m, 96, "FAKE", a);
        m.clockRate = 90000;
        ASSERT_TRUE(QelClientSenderSelectCodec(sender, &m));
        QelMediaDestruct(&m);
        QelMutexLocker lock(&sender->mutex);
        QelRtpPacketCacheSetSize(&sender->packetCache, 64);
    }
    // Takes microseconds, whereas QelTime counts nanoseconds: 20000 here is the 20000000 that the
    // statistics report.
    void SetRtt(uint32_t us)
    {
        QelMutexLocker lock(&session.aba.mutex);
        session.aba.rtt = us;
    }
    // A sent packet in the cache, as the send path records it, at the
    // current time.
    void Cache(uint16_t seq, bool stored, bool streamStart = false, bool withExtension = false)
    {
        QelRtpHeader h;
        QelRtpHeaderConstruct(&h, a);
        QelRtpHeaderSetSourceId(&h, kSsrc);
        QelRtpHeaderSetPayloadType(&h, 96);
        QelRtpHeaderSetSequenceNumber(&h, seq);
        // Timestamp, marker and payload all follow from the sequence number, so a test can predict
        // them. Packet 31 gets timestamp 90031, a marker because it is odd, and the payload C0 1F
        // DE.
        QelRtpHeaderSetTimestamp(&h, 90000u + seq);
        QelRtpHeaderSetMarker(&h, seq % 2 == 1);
        QelMediaPayload p;
        QelMediaPayloadConstructDefault(&p, a);
        const uint8_t bytes[] = {0xC0, uint8_t(seq), 0xDE};
        Insert(&p, QEL_MEDIA_PAYLOAD_KEY_PACKET, bytes, sizeof bytes);
        const uint8_t extension[] = {0x10, 0xAA, 0, 0};
        // The extension block is stored beside the packet under its own key, and a retransmission
        // is expected to carry it again.
        if (withExtension)
            Insert(&p, QEL_MEDIA_PAYLOAD_KEY_RETRANSMISSION_HEADER, extension, sizeof extension);
        {
            QelMutexLocker lock(&sender->mutex);
            ASSERT_TRUE(
                QelRtpPacketCacheAddEntry(&sender->packetCache, &h, &p, stored, streamStart));
        }
        QelMediaPayloadDestruct(&p);
        QelRtpHeaderDestruct(&h);
    }
    void Insert(QelMediaPayload* p, const char* key, const uint8_t* bytes, size_t n)
    {
        QelMediaDescription d;
        QelMediaDescriptionConstructFromBuffer(&d, QelMediaFormatKeyFromCStr(key), bytes, n, a);
        QelMediaPayloadInsertMediaDescriptionByFormat(p, QelMediaFormatKeyFromCStr(key), &d);
        QelMediaDescriptionDestruct(&d);
    }
    // The offset counts from kStart, not from the previous call: At(30 * kMs) followed by At(61 *
    // kMs) leaves the clock at 61 ms.
    void At(QelTime t) { QelTimeSetManualMonotonicTimeForTesting(kStart + t); }
    QelClientSendStats Stats()
    {
        QelClientSendStats s;
        QelClientSendStatsConstruct(&s);
        QelClientSenderGetStats(sender, &s);
        return s;
    }

    World world;
    QelAllocator* a = QelMallocAllocatorGet();
    QelTimerManager timers;
    QelClientMediaSession session;
    QelClientSender* sender = nullptr;
};

TEST_F(ClientSenderFeedbackTest, NackRulesOfTheCache)
{
    qeltest::LogCapture log("QelClientSender", {QEL_LOG_LEVEL_INFO});
    // With no encoder selected, both requests are dropped after a log line. This NACK also stays
    // out of the statistics, which count six further down, one for each case in the table.
    QelClientSenderProcessNack(sender, 1);
    QelClientSenderProcessFir(sender, 1);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"Received NACK prior to encoder selection",
                                        "Received FIR Request prior to encoder selection"}));
    Select();
    Cache(10, true, true);
    Cache(11, false);
    Cache(12, true);
    Cache(13, true);
    QelClientSenderSetPacketQueued(sender, 13, true);
    // The firs and sent columns are changes caused by one NACK, not totals. Order matters for
    // packet 12: the declined NACK comes first and must leave it untouched, so the last case still
    // finds it never retransmitted.
    const struct
    {
        uint16_t seq;
        bool want;
        const char* line;
        int firs;
        size_t sent;
    } cases[] = {
        {5, true, "before most recent stream start packet 10.  Ignoring.", 0, 0},
        {20, true, "not tracked in sender cache.  Telling encoder to send Intra.", 1, 0},
        {11, true, "packet was not cached when transmitted.", 0, 0},
        {13, true, "packet is currently in leaky bucket queue.", 0, 0},
        {12, false, "encoder plug-in indicated NACK not necessary.", 0, 0},
        {12, true, "not previously retransmitted.  Retransmitting.", 0, 1},
    };
    for (const auto& c : cases)
    {
        const int firs = world.firs;
        const size_t sent = world.sent.size();
        world.wantRetransmission = c.want;
        QelClientSenderProcessNack(sender, c.seq);
        // The log keeps growing over the loop, so a count of exactly one also shows that no other
        // case so far produced this line.
        EXPECT_EQ(1u, log.Count(c.line)) << c.seq;
        EXPECT_EQ(c.firs, world.firs - firs) << c.seq;
        EXPECT_EQ(c.sent, world.sent.size() - sent) << c.seq;
    }
    // The encoder is asked first, every time.
    EXPECT_EQ(world.nacks, (std::vector<uint16_t>{5, 20, 11, 13, 12, 12}));
    const QelClientSendStats s = Stats();
    EXPECT_EQ(6u, s.nacksRcvd);
    EXPECT_EQ(2u, s.distinctNacksRcvd); // 11 and 12; 13 waited in the queue
}

TEST_F(ClientSenderFeedbackTest, RepeatedNacksWithinTheRoundTripAreIgnored)
{
    Select();
    Cache(12, true);
    qeltest::LogCapture log("QelClientSender", {QEL_LOG_LEVEL_INFO});
    QelClientSenderProcessNack(sender, 12);
    ASSERT_EQ(1u, world.sent.size());
    // The retransmission leaves the shaper 10 ms after the NACK.
    EXPECT_TRUE(QelClientSenderSetPacketRetransmitTime(sender, 12, kStart + 10 * kMs));
    // Packet 40 was never cached, so there is no entry to stamp and the call reports failure.
    EXPECT_FALSE(QelClientSenderSetPacketRetransmitTime(sender, 40, kStart));
    // The wait is measured from the recorded departure at 10 ms, not from the NACK at 0: 30 - 10 =
    // 20 ms, still inside the 50 ms round trip.
    At(30 * kMs); // R = 50 ms with an ABA round-trip time of 0
    QelClientSenderProcessNack(sender, 12);
    EXPECT_EQ(1u, world.sent.size());
    EXPECT_EQ(1u, log.Count("Ignoring NACK for packet 12 (source 4660): Last retransmitted "
                            "20.000000 ms ago, rtt = 50.000000 ms"));
    // 61 - 10 = 51 ms, just past the round trip, so the packet goes out a second time.
    At(61 * kMs);
    QelClientSenderProcessNack(sender, 12);
    EXPECT_EQ(2u, world.sent.size());
    EXPECT_EQ(1u, log.Count("Last retransmitted 51.000000 ms ago, rtt = 50.000000 ms.  "
                            "Retransmitting again."));
    // A round-trip time above a second counts as one second.
    SetRtt(3000000);
    // Restarts the wait at 61 ms. At 1060 ms the packet is 999 ms past its last departure, 1 ms
    // short of the clamped second, and the NACK is ignored.
    QelClientSenderSetPacketRetransmitTime(sender, 12, kStart + 61 * kMs);
    At(1060 * kMs);
    QelClientSenderProcessNack(sender, 12);
    EXPECT_EQ(1u, log.Count("rtt = 1000.000000 ms"));
    EXPECT_EQ(2u, world.sent.size());
    // Packet 12 went out twice but counts once, since this figure counts packets and not
    // retransmissions.
    EXPECT_EQ(1u, Stats().distinctPacketsRetransmitted);
}

TEST_F(ClientSenderFeedbackTest, OldPacketsAskForAnIntraPicture)
{
    Select();
    Cache(20, true);
    At(200 * kMs);
    Cache(21, true);
    qeltest::LogCapture log("QelClientSender", {QEL_LOG_LEVEL_INFO});
    At(5200 * kMs); // 20 is 5.2 s old, 21 exactly 5 s
    QelClientSenderProcessNack(sender, 20);
    EXPECT_EQ(1, world.firs);
    EXPECT_TRUE(world.sent.empty());
    EXPECT_EQ(1u, log.Count("NACK-ed packet 20 (source 4660)was initially sent 5200.000000 ms ago "
                            "(MaxPacketCacheTime=5000.000000 ms). Telling encoder to send Intra."));
    // An age equal to the limit still passes; only an older packet is refused. The FIR total
    // therefore stays at 1, from packet 20, and packet 21 is resent.
    QelClientSenderProcessNack(sender, 21);
    EXPECT_EQ(1, world.firs);
    EXPECT_EQ(1u, world.sent.size());
}

TEST_F(ClientSenderFeedbackTest, RetransmissionOnTheRtxStreamOrAsTheOriginal)
{
    Select();
    // An odd number with an extension, so marker and extension block both have something to lose
    // on the way.
    Cache(31, true, false, true);
    QelClientSenderProcessNack(sender, 31);
    ASSERT_EQ(1u, world.sent.size());
    const Sent copy = world.sent[0];
    // Without "rtx": the original packet, byte for byte.
    EXPECT_EQ(kSsrc, copy.ssrc);
    EXPECT_EQ(31, copy.seq);
    EXPECT_EQ(96, copy.pt);
    EXPECT_EQ(90031u, copy.ts);
    EXPECT_TRUE(copy.marker);
    EXPECT_EQ(copy.payload, (std::vector<uint8_t>{0xC0, 31, 0xDE}));
    EXPECT_EQ(copy.extension, (std::vector<uint8_t>{0x10, 0xAA, 0, 0}));
    EXPECT_EQ(0u, copy.dropCategory);

    // Allocated from the sender's own allocator and handed over through rtxMedia; the test does
    // not destroy it afterwards. 97 is the payload type of the RTX stream and 96 that of the
    // packets it repeats.
    auto* rtx = static_cast<QelMedia*>(QelAllocatorAllocate(a, sizeof(QelMedia)));
    QelMediaConstructRtx(rtx, 97, 90000, 96, a);
    {
        QelMutexLocker lock(&sender->mutex);
        sender->rtxMedia = rtx;
    }
    Cache(32, true);
    QelClientSenderProcessNack(sender, 32);
    // Packet 31 goes again at the same clock time, as no departure time was recorded for its first
    // retransmission. Asking for 32 before 31 shows that RTX sequence numbers follow the sending
    // order, not the original numbers.
    QelClientSenderProcessNack(sender, 31);
    ASSERT_EQ(3u, world.sent.size());
    const Sent first = world.sent[1], second = world.sent[2];
    EXPECT_EQ(kRtxSsrc, first.ssrc);
    EXPECT_EQ(97, first.pt);
    EXPECT_EQ(90032u, first.ts);
    EXPECT_FALSE(first.marker);
    // An RTX payload starts with the original sequence number in two bytes, high byte first, so 32
    // becomes 00 20 ahead of the unchanged payload.
    EXPECT_EQ(first.payload, (std::vector<uint8_t>{0, 32, 0xC0, 32, 0xDE}));
    EXPECT_TRUE(first.extension.empty());
    // The cast keeps the comparison right when the RTX sequence number wraps from 65535 to 0.
    EXPECT_EQ(uint16_t(first.seq + 1), second.seq);
    EXPECT_TRUE(second.marker);
    EXPECT_EQ(second.payload, (std::vector<uint8_t>{0, 31, 0xC0, 31, 0xDE}));
    EXPECT_EQ(second.extension, (std::vector<uint8_t>{0x10, 0xAA, 0, 0}));
}

// Our retransmissions of two lost packets, with the rest of the stream, come
// out of GStreamer's rtprtxreceive as the packets first sent.
TEST_F(ClientSenderFeedbackTest, GStreamerAcceptsOurRetransmissions)
{
    Select();
    auto* rtx = static_cast<QelMedia*>(QelAllocatorAllocate(a, sizeof(QelMedia)));
    QelMediaConstructRtx(rtx, 97, 90000, 96, a);
    {
        QelMutexLocker lock(&sender->mutex);
        sender->rtxMedia = rtx;
    }
    std::vector<gstpeer::Packet> in, originals;
    for (uint16_t seq = 40; seq < 48; ++seq)
    {
        Cache(seq, true);
        // Must match what Cache() builds for the same number, because the rebuilt packets are
        // compared with these byte for byte.
        const gstpeer::Packet p = gstpeer::RtpPacket(kSsrc, 96, seq, 90000u + seq, seq % 2 == 1,
                                                     {0xC0, uint8_t(seq), 0xDE});
        originals.push_back(p);
        if (seq != 42 && seq != 45)
            in.push_back(p);
    }
    QelClientSenderProcessNack(sender, 42);
    QelClientSenderProcessNack(sender, 45);
    ASSERT_EQ(2u, world.sent.size());
    // The retransmissions are added behind packet 47, so they arrive late, as they would after a
    // real loss.
    for (const Sent& s : world.sent)
        in.push_back(gstpeer::RtpPacket(s.ssrc, s.pt, s.seq, s.ts, s.marker, s.payload));
    const std::vector<gstpeer::Packet> out = gstpeer::Run(
        "rtxreceive 96 97 " + std::to_string(kSsrc) + " " + std::to_string(kRtxSsrc), in);
    std::vector<gstpeer::Packet> rebuilt;
    // Bytes 2 and 3 of an RTP header hold the sequence number, high byte first. The filter keeps
    // just the two packets that were missing from the input.
    for (const gstpeer::Packet& p : out)
        if ((p[2] << 8 | p[3]) == 42 || (p[2] << 8 | p[3]) == 45)
            rebuilt.push_back(p);
    ASSERT_EQ(2u, rebuilt.size());
    // The originals start at 40, so index 2 is packet 42 and index 5 is packet 45. Equality covers
    // the header too: SSRC, payload type, sequence number and marker must all be restored.
    EXPECT_EQ(originals[2], rebuilt[0]);
    EXPECT_EQ(originals[5], rebuilt[1]);
}

TEST_F(ClientSenderFeedbackTest, FirsWithinTwiceTheRoundTripAreIgnored)
{
    Select();
    qeltest::LogCapture log("QelClientSender", {QEL_LOG_LEVEL_INFO});
    // A disabled source ignores the request and does not remember it: the same number 3 is
    // honoured at time 0 below, once the source is enabled.
    QelClientSenderProcessFir(sender, 3);
    EXPECT_EQ(1u, log.Count("Ignoring FIR Request ssrc:4660 seq:3: source is not enabled"));
    QelClientSenderEnable(sender);
    // The window runs from the last honoured request with the same number. Number 4 is honoured at
    // 110 ms and again at 211 ms, 101 ms later, but not at 212 ms, only 1 ms after that.
    const struct
    {
        QelTime at;
        uint8_t seq;
        bool honoured;
    } cases[] = {
        {0, 3, true},          {100 * kMs, 3, false}, // 2R = 100 ms: still a repeat
        {110 * kMs, 4, true},                         // a new request
        {211 * kMs, 4, true},                         // the same, after 2R
        {212 * kMs, 4, false},
    };
    for (const auto& c : cases)
    {
        At(c.at);
        const int before = world.firs;
        QelClientSenderProcessFir(sender, c.seq);
        EXPECT_EQ(c.honoured ? 1 : 0, world.firs - before) << c.at;
    }
    // Only honoured requests are counted: three from the table, without the two repeats or the one
    // that met the disabled source.
    EXPECT_EQ(3u, Stats().firsRcvd);
    EXPECT_EQ(2u, log.Count("Ignoring retransmission of FIR Request ssrc:4660 seq:"));
    // Intra packets still in the shaper: the request waits for them.
    QelClientSenderIncrementQueuedIntraCount(sender);
    At(900 * kMs);
    QelClientSenderProcessFir(sender, 9);
    EXPECT_EQ(1u, log.Count("Ignoring FIR Request ssrc:4660 seq:9: 1 Intra slices already queued "
                            "for source"));
    EXPECT_EQ(1u, QelClientSenderGetQueuedIntraCount(sender));
    QelClientSenderDecrementQueuedIntraCount(sender);
    // The refused request left no trace, so number 9 is honoured at the very same clock time once
    // the queued count is back to zero. The sender does not replay it by itself; it has to arrive
    // again.
    QelClientSenderProcessFir(sender, 9);
    EXPECT_EQ(4u, Stats().firsRcvd);
}

TEST_F(ClientSenderFeedbackTest, ReceiverReportsKeepLossAndRoundTrip)
{
    QelRtcpReportBlock block;
    QelRtcpReportBlockConstructDefault(&block);
    block.source = kSsrc;
    block.lossFraction = 64;
    // The wire field is 24 bits wide and has to be sign-extended: 0xFFFFFF reads as -1 and
    // 0x800000 as -8388608, while 0x7FFFFF stays the largest positive value, 8388607.
    const struct
    {
        uint32_t wire;
        int32_t lost;
    } cases[] = {{0xFFFFFF, -1}, {0x7FFFFF, 0x7FFFFF}, {0x800000, -0x800000}, {5, 5}};
    SetRtt(20000);
    for (const auto& c : cases)
    {
        block.packetsLost = c.wire;
        QelClientSenderProcessReceiverReport(sender, 77, &block);
        const QelClientSendStats s = Stats();
        EXPECT_EQ(c.lost, static_cast<int32_t>(s.packetsLost)) << c.wire;
        EXPECT_EQ(64u, s.lossFraction);
        // 20 ms is reported as it stands; the 50 ms minimum used for NACKs and FIRs does not apply
        // to this figure.
        EXPECT_EQ(20000000, s.mediaRoundTripTime);
    }
    // The statistics are kept even without an encoder, but the four reports so far were passed on
    // to nobody. After Select() only the new report reaches the plug-in, and the earlier ones are
    // not delivered late.
    EXPECT_TRUE(world.reporters.empty()); // no encoder yet
    Select();
    QelClientSenderProcessReceiverReport(sender, 77, &block);
    EXPECT_EQ(world.reporters, (std::vector<uint32_t>{77}));
}

} // namespace
