// The RTCP session on the manual clock with a timer manager driven by hand:
// report timing, the contents of regular, feedback and BYE packets, the
// processing of received RTCP, and the datagrams dissected by tshark.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QelRtpTestSupport.h"
#include "SDK/Qel/Os/QelMemory.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Rtp/QelRtcpSession.h"

namespace
{

// Init puts the manual clock here for each Harness, so a scenario can compare an absolute send
// time with kStart, and the gaps between sends do not depend on what ran before.
constexpr QelTime kStart = QelTimeSecs(1000);
constexpr QelRtpSourceId kLocal = 0x11111111;

// One datagram as SendCallback saw it. The time comes from the manual clock, which RunUntil has
// set to the timer's expiry, so gaps between entries are exact and do not depend on the speed of
// the machine.
struct Sent
{
    QelTime at;
    Bytes bytes;
    std::string shape;
};

// "SR/2 SDES/1 FIR[ssrc:seq]": each subpacket's type with its count of
// report blocks, chunks, sources or entries.
std::string Shape(QelRtcpPacket* packet)
{
    std::ostringstream out;
    for (size_t i = 0; i < QelRtcpPacketGetSubpacketCount(packet); ++i)
    {
        QelRtcpSubpacket* sub = QelRtcpPacketGetSubpacket(packet, i);
        out << (i ? " " : "");
        // The type decides which member of the subpacket may be read; the feedback types need a
        // second choice by message type below, because their payloads differ again.
        switch (sub->type)
        {
        case QEL_RTCP_SR:
            out << "SR/" << QelVector_QelRtcpReportBlockSize(&sub->sr.reportBlocks);
            break;
        case QEL_RTCP_RR:
            out << "RR/" << QelVector_QelRtcpReportBlockSize(&sub->rr.reportBlocks);
            break;
        case QEL_RTCP_SDES:
            out << "SDES/" << QelVector_QelRtcpSdesChunkSize(&sub->sdes.chunks);
            break;
        case QEL_RTCP_BYE:
            out << "BYE/" << QelVector_QelRtpSourceIdSize(&sub->bye.sources);
            break;
        case QEL_RTCP_RTPFB:
            // The sequence number is printed in decimal and the bitmap in hex, so a request for
            // packet 11 alone reads NACK[11/0]. std::hex stays set on a stream, hence the std::dec
            // before anything else is written.
            if (sub->rtpfb.header.feedbackMessageType == QEL_RTCP_RTPFB_NACK)
                out << "NACK[" << sub->rtpfb.nack.sequenceNumber << "/" << std::hex
                    << sub->rtpfb.nack.lostPacketBitmap << std::dec << "]";
            else if (sub->rtpfb.header.feedbackMessageType == QEL_RTCP_RTPFB_ABAFB)
                out << "RABAFB[" << sub->rtpfb.abafb.dataRate << "]";
            else
                out << "RTPFB" << sub->rtpfb.header.feedbackMessageType;
            break;
        case QEL_RTCP_PSFB:
            if (sub->psfb.header.feedbackMessageType == QEL_RTCP_PSFB_FIR)
            {
                // SSRCs appear in hex and command numbers in decimal: a first FIR to 0xabc reads
                // FIR[abc:0]. The cast to int makes the command number print as digits even if its
                // type is a character type.
                out << "FIR[";
                for (const QelRtcpPsfbFirEntry* e = sub->psfb.fir.fci.begin;
                     e != sub->psfb.fir.fci.end; ++e)
                    out << (e != sub->psfb.fir.fci.begin ? "," : "") << std::hex << e->ssrc
                        << std::dec << ":" << int(e->sequenceNumber);
                out << "]";
            }
            else if (sub->psfb.header.feedbackMessageType == QEL_RTCP_PSFB_AFB)
                out << (sub->psfb.afb.afb.afbType == QEL_RTCP_PSFB_AFB_ABAFB
                            ? "ABAFB[" + std::to_string(sub->psfb.afb.abafb.dataRate) + "]"
                            : "AFB" + std::to_string(sub->psfb.afb.afb.afbType));
            else
                out << "PSFB" << sub->psfb.header.feedbackMessageType;
            break;
        default:
            out << "PT" << sub->type;
        }
    }
    return out.str();
}

// The offset after the first of this system's own AFB messages when more
// subpackets follow it; 0 otherwise.
size_t OwnAfbEnd(const Bytes& datagram)
{
    // Walks the compound packet by the length fields alone, without the session's own parser, so
    // that the check on tshark's notes does not rest on the code under test. The loop needs four
    // octets at offset, enough for the header fields it reads.
    size_t offset = 0;
    while (offset + 4 <= datagram.size())
    {
        // An RTCP length field counts 32-bit words without the header word: a length of 4 means 4
        // + 4 * 4 = 20 octets. Since at least 4 is added each time, the walk always moves forward.
        const size_t end = offset + 4 + 4 * (datagram[offset + 2] << 8 | datagram[offset + 3]);
        // Feedback format 15 in payload type 206 is application layer feedback. Its identifier
        // follows the header and two SSRCs, at octet 12, so the subpacket must have 16 octets and
        // lie within the datagram before the identifier is read; the order of these conditions
        // matters.
        if ((datagram[offset] & 0x1F) == 15 && datagram[offset + 1] == 206 &&
            end <= datagram.size() && end - offset >= 16 && datagram[offset + 12] == 'Z' &&
            datagram[offset + 13] == 'e')
            return end < datagram.size() ? end : 0;
        offset = end;
    }
    return 0;
}

std::string Times(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Every datagram any session of these tests sent, for tshark.
std::vector<Bytes>& AllSent()
{
    // One vector for the whole process, shared by each Harness through SendCallback.
    // VirtualTimeScenarios writes it out as a capture in this order, so entry i becomes frame i +
    // 1.
    static std::vector<Bytes> all;
    return all;
}

// A session on a timer manager driven by hand, with its callbacks recorded.
struct Harness
{
    void Init()
    {
        // The manual clock is set before the timer manager and the session exist, so neither can
        // take a time from the real clock and then see it jump.
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        ASSERT_TRUE(QelMutexConstruct(&mutex));
        ASSERT_TRUE(QelTimerManagerConstruct(&tm, 16, 1, a));
    }
    void Fini()
    {
        // The session goes first because it was given pointers to the timer manager and the mutex.
        // A test that never got through Make has no session to destruct, which is what made
        // records.
        if (made)
            QelRtcpSessionDestruct(&session);
        QelTimerManagerDestruct(&tm);
        QelMutexDestruct(&mutex);
        QelTimeClearManualMonotonicTimeForTesting();
    }

    void Make(int profile, QelTime interval, uint32_t bw)
    {
        // Passing this as the user data is what lets the static callbacks find their Harness
        // through Self. RTCP is not started here, so a test can still add members or feedback
        // first. An ASSERT returns from the function, so made stays false when construction fails.
        ASSERT_TRUE(QelRtcpSessionConstruct(&session, profile, 1, SendCallback, ReceivedCallback,
                                            LocalRemovedCallback, RemoteRemovedCallback, &tm,
                                            interval, 8000, bw, this, &mutex, a));
        made = true;
    }
    // A session with the local receiver "me@host", started and run for a
    // while.
    void Begin(int profile, QelTime interval, uint32_t bw, QelTime run)
    {
        // The local member is added before the start because a report cannot be built without one.
        // The run then lets the first report go out, so that a count of sent taken afterwards
        // separates it from what the test provokes.
        Make(profile, interval, bw);
        AddLocal(kLocal, "me@host");
        ASSERT_TRUE(QelRtcpSessionStartRtcp(&session));
        RunFor(run);
    }
    void AddLocal(QelRtpSourceId ssrc, const std::string& cname)
    {
        // Setting a CNAME is also how a member comes into being: an SSRC the session does not know
        // is added, while for a known one the text is replaced, with a warning if it changed.
        ASSERT_TRUE(QelRtcpSessionSetLocalMemberSdesItem(&session, ssrc, QEL_RTCP_SDES_CNAME,
                                                         cname.c_str()));
    }
    void SendRtp(QelRtpSourceId ssrc, uint16_t seq)
    {
        QelRtpHeader h;
        QelRtpHeaderConstruct(&h, a);
        h.sourceId = ssrc;
        h.sequenceNumber = seq;
        // 160 ticks per packet is 20 ms at the 8000 Hz given in Make. Packet 1 thus has timestamp
        // 160, the one ReceivedRtcp ties to an NTP time.
        h.timestamp = seq * 160u;
        QelRtcpSessionRtpSent(&session, &h, nullptr, 160, QEL_TIME_INFINITE);
        QelRtpHeaderDestruct(&h);
    }
    bool ReceiveRtp(QelRtpSourceId ssrc, uint16_t seq)
    {
        QelRtpHeader h;
        QelRtpHeaderConstruct(&h, a);
        h.sourceId = ssrc;
        h.sequenceNumber = seq;
        h.timestamp = seq * 160u;
        // The first packet from an SSRC makes it a remote member that the next report has a block
        // for; the fifty member scenario builds its members this way. The result is the session's
        // own verdict on the packet.
        const bool ok = QelRtcpSessionRtpReceived(&session, &h, nullptr);
        QelRtpHeaderDestruct(&h);
        return ok;
    }
    void Deliver(const Bytes& bytes)
    {
        QelDataBuffer d;
        QelDataBufferConstruct(&d, bytes.size(), a);
        QelDataBufferWriteBytes(&d, bytes.data(), bytes.size());
        // The session parses the octets and hands the subpackets to ReceivedCallback during this
        // call, so a test can look at received as soon as Deliver returns. The buffer stays the
        // Harness's to destruct.
        QelRtcpSessionRtcpReceived(&session, &d);
        QelDataBufferDestruct(&d);
    }
    // Runs the timers due until `until` (the clock follows each expiry).
    void RunUntil(QelTime until)
    {
        for (;;)
        {
            // Execute runs what is due at the current manual time and returns the time of the next
            // expiry. Stepping the clock from expiry to expiry, rather than straight to the end,
            // lets each callback see its own due time, and timers it sets within the span are
            // served too.
            const QelTime next = QelTimerManagerExecute(&tm, 0);
            if (next > until)
                break;
            // The returned time may already lie behind the clock, for instance after a test
            // advanced it by hand; max keeps the monotonic clock from going backwards.
            QelTimeSetManualMonotonicTimeForTesting(std::max(next, Now()));
        }
        // The clock must end at the requested time even when no timer falls there, since later
        // spans are counted from Now(). RunFor(0) therefore serves the timers due at this moment
        // and leaves the clock alone.
        QelTimeSetManualMonotonicTimeForTesting(until);
        QelTimerManagerExecute(&tm, 0);
    }
    void RunFor(QelTime d) { RunUntil(Now() + d); }
    static QelTime Now() { return QelTimeGetCurrentMonotonicTime(); }
    // The shapes of the datagrams sent since `from`, one per line.
    std::string Shapes(size_t from = 0)
    {
        // Tests note sent.size() before an action and pass it as from, so the text holds what the
        // action caused and not the reports that came earlier.
        std::string out;
        for (size_t i = from; i < sent.size(); ++i)
            out += sent[i].shape + "\n";
        return out;
    }

    static Harness* Self(QelRtcpSession* s)
    {
        return static_cast<Harness*>(QelRtcpSessionGetUserData(s));
    }
    static void SendCallback(QelRtcpSession* s, const QelString* octets)
    {
        Harness* self = Self(s);
        QelRtcpPacket packet;
        QelRtcpPacketConstructDefault(&packet, self->a);
        // Each outgoing datagram is parsed back at once, so every test that sends also checks that
        // the packet can be read, begins with SR or RR as a compound packet must, and keeps within
        // the size limit. Shape needs the parsed form, so the packet is destructed last.
        EXPECT_TRUE(QelRtcpPacketParseNetworkPacket(&packet, octets));
        const int first = QelRtcpPacketGetSubpacket(&packet, 0)->type;
        EXPECT_TRUE(first == QEL_RTCP_SR || first == QEL_RTCP_RR) << first;
        EXPECT_LE(octets->length, 1272u);
        self->sent.push_back({Now(), StringBytes(octets), Shape(&packet)});
        AllSent().push_back(StringBytes(octets));
        QelRtcpPacketDestruct(&packet);
    }
    static void ReceivedCallback(QelRtcpSession* s, QelRtcpSubpacket* sub)
    {
        Self(s)->received.push_back(sub->type);
    }
    static void LocalRemovedCallback(QelRtcpSession* s, QelRtpSourceId ssrc)
    {
        Self(s)->localRemoved.push_back(ssrc);
    }
    static void RemoteRemovedCallback(QelRtcpSession* s, QelRtpSourceId ssrc)
    {
        Self(s)->remoteRemoved.push_back(ssrc);
    }
    // Whether another thread could take the session's mutex now.
    bool MutexFree()
    {
        // The attempt is made on a second thread because a recursive mutex would admit the thread
        // that already holds it and so hide the lock. The thread that took the mutex also gives it
        // back, and join makes its result visible here.
        int result = 0;
        std::thread t(
            [&]
            {
                result = pthread_mutex_trylock(&mutex.mutex);
                if (result == 0)
                    pthread_mutex_unlock(&mutex.mutex);
            });
        t.join();
        return result == 0;
    }

    QelAllocator* a = QelMallocAllocatorGetDefault();
    // The session is given this same mutex, so a test that locks it holds off the session's timer
    // callbacks, as StartingWhileAFeedbackCallbackWaits does.
    QelMutex mutex;
    QelTimerManager tm;
    QelRtcpSession session;
    bool made = false;
    std::vector<Sent> sent;
    std::vector<int> received;
    std::vector<QelRtpSourceId> localRemoved, remoteRemoved;
    std::vector<QelRtpSourceId> abandoned;
    // Starts out true, so it proves something only together with a non-empty abandoned. Both are
    // filled by the callback that the silent source scenario installs.
    bool abandonedUnlocked = true;
};

// Being a Harness itself, the fixture lets a test use session, sent and the helpers directly.
// VirtualTimeScenarios leaves this one idle and makes a new Harness for each scenario.
class QelRtcpSessionTest : public QelRtpModuleTest, public Harness
{
  protected:
    void SetUp() override
    {
        QelRtpModuleTest::SetUp();
        Init();
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the session, timers and mutex must be gone before the module's
        // own teardown.
        Fini();
        QelRtpModuleTest::TearDown();
    }
};

// Builds a compound packet of subpackets made by `fill` and returns its
// octets.
Bytes Compound(QelAllocator* a, const std::function<void(QelRtcpPacket*)>& fill)
{
    // Builds peer packets with the module's own serializer, so they are well formed by its rules;
    // a malformed one has to be written as raw octets. The octets are copied out before the string
    // and packet that hold them are destructed.
    QelRtcpPacket packet;
    QelRtcpPacketConstructDefault(&packet, a);
    fill(&packet);
    QelString s;
    QelStringConstructDefault(&s, a);
    EXPECT_TRUE(QelRtcpPacketGetNetworkPacket(&packet, &s));
    Bytes out = StringBytes(&s);
    QelStringDestruct(&s);
    QelRtcpPacketDestruct(&packet);
    return out;
}

void AddRr(QelRtcpPacket* p, QelRtpSourceId ssrc, const QelRtcpReportBlock* block, QelAllocator* a)
{
    // A null block gives an RR without report blocks, the smallest valid start for a compound
    // packet; ReceivedRtcp uses it where the sender must not become a member through its RR. The
    // local subpacket is still destructed here after the append.
    QelRtcpSubpacket sub;
    QelRtcpRrConstructDefault(&sub.rr, a);
    sub.rr.source = ssrc;
    if (block)
        QelVector_QelRtcpReportBlockPushBack(&sub.rr.reportBlocks, block);
    QelRtcpPacketAppendSubpacket(p, &sub);
    QelRtcpSubpacketDestruct(&sub);
}

// A scenario on virtual time, checked by its own code.
struct Scenario
{
    const char* name;
    // Receives a Harness on which Init has run but not Make, because profile, interval and
    // bandwidth differ from scenario to scenario.
    std::function<void(Harness&)> run;
};

// The scenarios run one after another, each on its own session with the clock back at kStart.
// Their datagrams gather in AllSent and are then given to tshark as one capture, so an independent
// dissector judges what the session's own parser has already accepted.
TEST_F(QelRtcpSessionTest, VirtualTimeScenarios)
{
    const Scenario scenarios[] = {
        {"the first report goes out at once, the next within [T/2, 3T/2) plus grid steps",
         [](Harness& t)
         {
             // With T at 5 s the gaps lie between 2.5 and 7.5 s. The 100 octets of the comment
             // below are 800 bits, which take 32 ms at 25000 bit/s; 48 ms is one and a half such
             // steps, and the upper bound in the loop allows two of them.
             t.Make(QEL_RTCP_SESSION_AVP, 0, 25000);
             // RR 8 + SDES 64 octets: with the overhead, 100 octets average,
             // so the feedback grid steps around 32 ms.
             t.AddLocal(kLocal, std::string(53, 'c'));
             ASSERT_TRUE(QelRtcpSessionStartRtcp(&t.session));
             t.RunFor(0);
             ASSERT_EQ(1u, t.sent.size());
             EXPECT_EQ(kStart, t.sent[0].at);
             EXPECT_EQ(72u, t.sent[0].bytes.size());
             // The average is kept in sixteenths and counts 28 octets of IPv4 and UDP header per
             // datagram: (72 + 28) * 16 = 1600.
             EXPECT_EQ(1600u, t.session.avgRtcpSize);
             LogCapture warnings("QelRtcpFeedback", {QEL_LOG_LEVEL_WARNING});
             t.RunFor(QelTimeSecs(150));
             // Follows from the longest gap: nineteen gaps of less than 7.596 s take less than
             // 144.4 s, so with the first report at least twenty datagrams fit into 150 s.
             ASSERT_GE(t.sent.size(), 20u);
             QelTime shortest = QEL_TIME_INFINITE, longest = 0;
             for (size_t i = 1; i < t.sent.size(); ++i)
             {
                 const QelTime gap = t.sent[i].at - t.sent[i - 1].at;
                 shortest = std::min(shortest, gap);
                 longest = std::max(longest, gap);
                 EXPECT_GE(gap, QelTimeMsecs(2500)) << i;
                 EXPECT_LT(gap, QelTimeMsecs(7500 + 2 * 48)) << i;
                 EXPECT_EQ("RR/0 SDES/1", t.sent[i].shape);
             }
             // The randomisation spans the interval.
             EXPECT_LT(shortest, QelTimeMsecs(3500));
             EXPECT_GT(longest, QelTimeMsecs(6500));
             EXPECT_TRUE(warnings.Messages().empty());
         }},
        {"without a local member nothing is sent, and the schedule still advances",
         [](Harness& t)
         {
             t.Make(QEL_RTCP_SESSION_AVP, 0, 25000);
             ASSERT_TRUE(QelRtcpSessionStartRtcp(&t.session));
             {
                 LogCapture errors("QelRtcp", {QEL_LOG_LEVEL_ERROR});
                 t.RunFor(QelTimeSecs(20));
                 EXPECT_TRUE(t.sent.empty());
                 ASSERT_FALSE(errors.Messages().empty());
                 EXPECT_EQ("Couldn't build RTCP packet", errors.Messages()[0]);
             }
             t.AddLocal(kLocal, "me@host");
             // 8 s is more than the longest gap of 7.596 s, so at least one report falls into it
             // if the schedule kept going through the failed attempts.
             t.RunFor(QelTimeSecs(8));
             EXPECT_FALSE(t.sent.empty());
         }},
        {"bandwidth 0 keeps RTCP stopped; 10000 starts it with a report",
         [](Harness& t)
         {
             t.Make(QEL_RTCP_SESSION_AVP, 0, 0);
             t.AddLocal(kLocal, "me@host");
             EXPECT_FALSE(QelRtcpSessionStartRtcp(&t.session));
             t.RunFor(QelTimeSecs(10));
             EXPECT_TRUE(t.sent.empty());
             // Moves the clock off the end of the previous run, so the report's time can come from
             // the bandwidth change alone. StartRtcp is not called again: a bandwidth above 0
             // starts RTCP by itself, while bandwidth 0 made the earlier call return false.
             t.RunFor(QelTimeMsecs(1));
             EXPECT_TRUE(QelRtcpSessionSetSessionBandwidth(&t.session, 10000));
             const QelTime started = Harness::Now();
             t.RunFor(0);
             ASSERT_EQ(1u, t.sent.size());
             EXPECT_EQ(started, t.sent[0].at);
             // Back to 0: stopped, nothing more.
             EXPECT_TRUE(QelRtcpSessionSetSessionBandwidth(&t.session, 0));
             t.RunFor(QelTimeSecs(20));
             EXPECT_EQ(1u, t.sent.size());
         }},
        {"fifty remote members give SR(15), RR(15), RR(15), RR(5)",
         [](Harness& t)
         {
             t.Make(QEL_RTCP_SESSION_AVP, 0, 1000000);
             t.AddLocal(kLocal, "me@host");
             // Having sent RTP makes the local member a sender, so the packet opens with SR
             // instead of RR. At 15 blocks to a subpacket the sizes are 388 + 368 + 368 + 128 and
             // 20 for the SDES, together 1272 octets, exactly the limit in SendCallback.
             t.SendRtp(kLocal, 1);
             for (QelRtpSourceId ssrc = 100; ssrc < 150; ++ssrc)
                 ASSERT_TRUE(t.ReceiveRtp(ssrc, 7));
             ASSERT_TRUE(QelRtcpSessionStartRtcp(&t.session));
             t.RunFor(0);
             EXPECT_EQ("SR/15 RR/15 RR/15 RR/5 SDES/1\n", t.Shapes());
         }},
        {"BYE for twenty members: SDES and BYE in subpackets of 15",
         [](Harness& t)
         {
             t.Make(QEL_RTCP_SESSION_AVP, 0, 1000000);
             for (QelRtpSourceId ssrc = 1; ssrc <= 20; ++ssrc)
                 t.AddLocal(ssrc, "m" + std::to_string(ssrc) + "@host");
             ASSERT_TRUE(QelRtcpSessionStartRtcp(&t.session));
             t.RunFor(0);
             const size_t before = t.sent.size();
             ASSERT_TRUE(QelRtcpSessionSendByeForAllMembers(&t.session, "done"));
             EXPECT_EQ("RR/0 SDES/15 SDES/5 BYE/15 BYE/5\n", t.Shapes(before));
             EXPECT_EQ(0u, QelRtcpSessionGetLocalMemberCount(&t.session));
             // A BYE for the whole session does not report the members to the owner, unlike
             // SendByeForMember, which calls the removal callback for each one.
             EXPECT_TRUE(t.localRemoved.empty());
             EXPECT_FALSE(t.session.running);
         }},
        {"2000 octets of feedback: two datagrams with prefixes, both in the average",
         [](Harness& t)
         {
             t.Begin(QEL_RTCP_SESSION_AVPF, QelTimeSecs(5), 1000000, QelTimeMsecs(200));
             const size_t before = t.sent.size();
             const uint32_t average = t.session.avgRtcpSize;
             QelString data;
             QelStringConstructCStrLen(&data, std::string(88, 'x').c_str(), 88, t.a);
             QelRtcpSubpacket fb;
             ASSERT_TRUE(
                 QelRtcpPsfbUnknownConstructFull(&fb.psfb.unknown, 7, kLocal, 9, &data, t.a));
             // Each message is 12 octets of header and SSRCs plus 88 of data, 100 in all. After
             // the 28 octet prefix of RR and SDES, twelve make 1228 octets; a thirteenth would
             // make 1328 and exceed the 1272 limit, so the other eight go into a second datagram
             // with its own prefix.
             for (int i = 0; i < 20; ++i)
                 ASSERT_TRUE(QelRtcpSessionSendFeedback(&t.session, &fb));
             QelRtcpSubpacketDestruct(&fb);
             QelStringDestruct(&data);
             t.RunFor(QelTimeMsecs(100));
             ASSERT_EQ(before + 2, t.sent.size());
             EXPECT_EQ("RR/0 SDES/1" + Times(" PSFB7", 12) + "\nRR/0 SDES/1" + Times(" PSFB7", 8) +
                           "\n",
                       t.Shapes(before));
             // 1228 + 828 octets and two headers of 28 give 2112. The average takes this sum as
             // one packet, in a single step: starting from 896, for example, it loses (896 + 8) /
             // 16 = 56 and gains 2112, giving 2952.
             const uint64_t total =
                 t.sent[before].bytes.size() + t.sent[before + 1].bytes.size() + 56;
             EXPECT_EQ(average + total - (average + 8) / 16, t.session.avgRtcpSize);
         }},
        {"FIR 5 ms after a request whose slot had passed; a repeat is a new command",
         [](Harness& t)
         {
             t.Begin(QEL_RTCP_SESSION_AVPF, QelTimeSecs(5), 25000, QelTimeMsecs(300));
             const size_t before = t.sent.size();
             const QelTime asked = Harness::Now();
             ASSERT_TRUE(QelRtcpSessionSendFir(&t.session, 0xabc));
             EXPECT_TRUE(QelRtcpSessionIsSendingFir(&t.session, 0xabc));
             t.RunFor(QelTimeMsecs(5));
             ASSERT_EQ(before + 1, t.sent.size());
             EXPECT_EQ(asked + QelTimeMsecs(5), t.sent[before].at);
             EXPECT_EQ("RR/0 SDES/1 FIR[abc:0]\n", t.Shapes(before));
             // Repeated in every packet until the intra picture arrives.
             t.RunFor(QelTimeMsecs(200));
             EXPECT_GT(t.sent.size(), before + 2);
             EXPECT_EQ("RR/0 SDES/1 FIR[abc:0]", t.sent.back().shape);
             // The command number tells the sender whether a FIR is a repeat or a new demand.
             // Automatic repeats keep number 0; a second SendFir for the same source raises it to
             // 1 and still leaves one outstanding entry to clear.
             ASSERT_TRUE(QelRtcpSessionSendFir(&t.session, 0xabc));
             t.RunFor(QelTimeMsecs(100));
             EXPECT_EQ("RR/0 SDES/1 FIR[abc:1]", t.sent.back().shape);
             ASSERT_TRUE(QelRtcpSessionClearFir(&t.session, 0xabc));
             const size_t cleared = t.sent.size();
             t.RunFor(QelTimeMsecs(500));
             EXPECT_EQ(cleared, t.sent.size());
             EXPECT_EQ(0u, t.session.outstandingFir);
         }},
        {"a second ABAFB replaces the first; RTPFB ABAFB is never merged",
         [](Harness& t)
         {
             t.Begin(QEL_RTCP_SESSION_AVPF, QelTimeSecs(5), 25000, QelTimeMsecs(300));
             const size_t before = t.sent.size();
             ASSERT_TRUE(QelRtcpSessionSendAbaFeedback(&t.session, 1, 10, 100, 0, 0, 0, 1));
             ASSERT_TRUE(QelRtcpSessionSendOldAbaFeedback(&t.session, 1, 10, 300, 0, 0));
             ASSERT_TRUE(QelRtcpSessionSendAbaFeedback(&t.session, 2, 0, 200, 0, 0, 0, 1));
             ASSERT_TRUE(QelRtcpSessionSendOldAbaFeedback(&t.session, 2, 10, 400, 0, 0));
             ASSERT_TRUE(QelRtcpSessionSendAvailableLinkBitrate(&t.session, 1));
             ASSERT_TRUE(QelRtcpSessionSendAvailableLinkBitrate(&t.session, 2));
             t.RunFor(QelTimeMsecs(100));
             // The replacement takes over the place of the first message, so ABAFB[200] stands
             // ahead of RABAFB[300] although it was asked for later. The two link bitrate requests
             // also collapse into one, the AFB2 at the end.
             EXPECT_EQ("RR/0 SDES/1 ABAFB[200] RABAFB[300] RABAFB[400] AFB2\n", t.Shapes(before));
         }},
        {"a silent source loses FIR and NACK; the owner hears once, unlocked",
         [](Harness& t)
         {
             t.Make(QEL_RTCP_SESSION_AVPF, QelTimeSecs(1), 100000);
             t.AddLocal(kLocal, "me@host");
             ASSERT_TRUE(QelRtcpSessionSetFeedbackAbandonedCallback(
                 &t.session,
                 [](QelRtcpSession* s, QelRtpSourceId ssrc)
                 {
                     // The callback is a lambda without captures, so it reaches the Harness
                     // through the session's user data. It tests the mutex while it runs, since an
                     // owner that calls back into the session or takes its own locks must not be
                     // held inside the session's.
                     Self(s)->abandoned.push_back(ssrc);
                     Self(s)->abandonedUnlocked = Self(s)->MutexFree();
                 }));
             ASSERT_TRUE(QelRtcpSessionStartRtcp(&t.session));
             t.RunFor(0);
             ASSERT_TRUE(t.ReceiveRtp(0x77, 10));
             // NACKs must be enabled for a source before SendNack accepts one. Packets 10 and 12
             // then leave 11 as the gap to ask for.
             ASSERT_TRUE(QelRtcpSessionSendNacksForSource(&t.session, 0x77, 1024));
             ASSERT_TRUE(t.ReceiveRtp(0x77, 12));
             ASSERT_TRUE(QelRtcpSessionSendNack(&t.session, 0x77, 11));
             ASSERT_TRUE(QelRtcpSessionSendFir(&t.session, 0x77));
             EXPECT_EQ(1u, t.session.outstandingNacks);
             t.RunFor(QelTimeMsecs(100));
             EXPECT_NE(std::string::npos, t.sent.back().shape.find("FIR[77:0] NACK[11/0]"));
             // One regular report carries the source's block; at the next
             // it has been silent for an interval.
             t.RunFor(QelTimeSecs(4));
             // One entry although both a FIR and a NACK were dropped: the owner is told per
             // source, not per message.
             EXPECT_EQ(std::vector<QelRtpSourceId>{0x77}, t.abandoned);
             EXPECT_TRUE(t.abandonedUnlocked);
             EXPECT_FALSE(QelRtcpSessionIsSendingFir(&t.session, 0x77));
             EXPECT_FALSE(QelRtcpSessionIsSendingNack(&t.session, 0x77, 11));
             EXPECT_EQ(0u, t.session.outstandingFir);
             EXPECT_EQ(0u, t.session.outstandingNacks);
             const size_t quiet = t.sent.size();
             t.RunFor(QelTimeSecs(3));
             // Once abandoned, the source leaves no trace: these reports have no feedback and, as
             // it stayed silent, no report block for it either.
             for (size_t i = quiet; i < t.sent.size(); ++i)
                 EXPECT_EQ("RR/0 SDES/1", t.sent[i].shape);
         }},
        {"the last local BYE sends RR, SDES, BYE and stops",
         [](Harness& t)
         {
             t.Make(QEL_RTCP_SESSION_AVP, 0, 25000);
             t.AddLocal(kLocal, "me@host");
             t.AddLocal(0x2222, "other@host");
             ASSERT_TRUE(QelRtcpSessionStartRtcp(&t.session));
             t.RunFor(0);
             size_t before = t.sent.size();
             ASSERT_TRUE(QelRtcpSessionSendByeForMember(&t.session, 0x2222, nullptr));
             // The SDES has one chunk although two local members exist at this point. The session
             // keeps running for the member that remains.
             EXPECT_EQ("RR/0 SDES/1 BYE/1\n", t.Shapes(before));
             EXPECT_TRUE(t.session.running);
             before = t.sent.size();
             ASSERT_TRUE(QelRtcpSessionSendByeForMember(&t.session, kLocal, "bye"));
             EXPECT_EQ("RR/0 SDES/1 BYE/1\n", t.Shapes(before));
             EXPECT_EQ((std::vector<QelRtpSourceId>{0x2222, kLocal}), t.localRemoved);
             EXPECT_FALSE(t.session.running);
             // The member is gone after its BYE, so a second one is refused and nothing more is
             // sent.
             EXPECT_FALSE(QelRtcpSessionSendByeForMember(&t.session, kLocal, nullptr));
             before = t.sent.size();
             t.RunFor(QelTimeSecs(20));
             EXPECT_EQ(before, t.sent.size());
         }},
        {"a NACK request waits for the next packet of either kind",
         [](Harness& t)
         {
             t.Begin(QEL_RTCP_SESSION_AVPF, QelTimeSecs(5), 25000, QelTimeMsecs(300));
             ASSERT_TRUE(t.ReceiveRtp(0x99, 1));
             // Refused because NACKs are not enabled for this source yet; the next line is refused
             // because 0x98 is not a member at all.
             EXPECT_FALSE(QelRtcpSessionSendNack(&t.session, 0x99, 3));
             EXPECT_FALSE(QelRtcpSessionSendNack(&t.session, 0x98, 3));
             ASSERT_TRUE(QelRtcpSessionSendNacksForSource(&t.session, 0x99, 64));
             ASSERT_TRUE(QelRtcpSessionSendNack(&t.session, 0x99, 3));
             const size_t before = t.sent.size();
             t.RunFor(QelTimeMsecs(100));
             EXPECT_EQ(before, t.sent.size());
             // The next RTP of the source schedules the feedback.
             ASSERT_TRUE(t.ReceiveRtp(0x99, 4));
             // 6 ms covers the 5 ms delay of a feedback packet, while any regular report is still
             // far off, so the one datagram seen here was caused by the RTP packet.
             t.RunFor(QelTimeMsecs(6));
             EXPECT_EQ("RR/0 SDES/1 NACK[3/0]\n", t.Shapes(before));
             EXPECT_EQ(1u, QelRtcpSessionGetNacksTransmitted(&t.session, 0x99));
             ASSERT_TRUE(QelRtcpSessionClearNacksBefore(&t.session, 0x99, 4));
             EXPECT_EQ(0u, t.session.outstandingNacks);
             // The result says whether the source is known, not whether a request was still
             // pending: 3 has just been cleared and the call succeeds, whereas it fails for the
             // unknown 0x98.
             EXPECT_TRUE(QelRtcpSessionClearNack(&t.session, 0x99, 3));
             EXPECT_FALSE(QelRtcpSessionClearNack(&t.session, 0x98, 3));
         }},
    };
    for (const Scenario& s : scenarios)
    {
        SCOPED_TRACE(s.name);
        Harness t;
        t.Init();
        s.run(t);
        t.Fini();
    }

    // Every datagram the scenarios sent, dissected by tshark: nothing
    // malformed, each a compound packet beginning with SR or RR.
    const char tshark[] = "/usr/bin/tshark";
    if (!ToolAvailable(tshark))
        GTEST_SKIP() << "tshark is not installed";
    const std::string pcap = TempPath("session.pcap");
    // The destination port has to match the one in the -d option below, or tshark would not decode
    // the datagrams as RTCP.
    WritePcap(pcap, AllSent(), 5001, 5005);
    const std::string base = std::string(tshark) + " -n -r " + pcap + " -d udp.port==5005,rtcp ";
    // tshark stops at an application layer feedback it does not know (this
    // system's own "Ze" messages) and then reports the compound length as
    // wrong: such a note is accepted only where everything up to the end of
    // that AFB was read and more follows.
    std::istringstream malformed(RunCommand(
        base + "-T fields -E separator=/s -e frame.number -e _ws.expert.message -Y _ws.malformed"));
    std::string note;
    size_t notes = 0;
    while (std::getline(malformed, note))
    {
        ++notes;
        // tshark counts frames from 1 and the vector from 0. stoul stops at the space that
        // separates the frame number from the message.
        const size_t frame = std::stoul(note) - 1;
        ASSERT_LT(frame, AllSent().size());
        EXPECT_EQ("found " + std::to_string(AllSent()[frame].size()) + ")",
                  note.substr(note.rfind("found ")))
            << note;
        // The 10 skips the text "(expected " itself. OwnAfbEnd returns 0 for a datagram without
        // such a message followed by more, so a note about any other datagram does not match and
        // fails the test.
        const size_t expected = std::stoul(note.substr(note.find("(expected ") + 10));
        EXPECT_EQ(OwnAfbEnd(AllSent()[frame]), expected) << note;
    }
    EXPECT_GE(notes, 1u); // the ABAFB scenario's packet
    // occurrence=f keeps the first value per frame, the payload type of the first subpacket: 200
    // is SR and 201 is RR. A frame not decoded as RTCP would give an empty line and fail.
    std::istringstream lines(RunCommand(base + "-T fields -e rtcp.pt -E occurrence=f"));
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line))
    {
        ++count;
        EXPECT_TRUE(line == "200" || line == "201") << count << ": " << line;
    }
    EXPECT_EQ(AllSent().size(), count);
    // After a failure the capture stays on disk for inspection.
    if (!HasFailure())
        remove(pcap.c_str());
}

TEST_F(QelRtcpSessionTest, ReceivedRtcp)
{
    Make(QEL_RTCP_SESSION_AVPF, QelTimeSecs(5), 25000);
    AddLocal(kLocal, "me@host");
    ASSERT_TRUE(QelRtcpSessionStartRtcp(&session));
    // StartRtcp sends nothing until the timers are run, so the RTP packet and the timestamp's NTP
    // time are in place before the first report, which thereby becomes the SR that the round trip
    // check needs.
    SendRtp(kLocal, 1);
    ASSERT_TRUE(QelRtcpSessionAssociateTimestamp(&session, kLocal, 160,
                                                 QelTimeGetNtp(QelTimeSecs(1700000000))));
    RunFor(0);

    // An RR without blocks adds no member; one with blocks adds its sender.
    Deliver(Compound(a, [&](QelRtcpPacket* p) { AddRr(p, 0x500, nullptr, a); }));
    EXPECT_EQ(nullptr, QelRtcpSessionGetRemoteMember(&session, 0x500));
    QelRtcpReportBlock block;
    QelRtcpReportBlockConstructDefault(&block);
    // The block is about a source that is not ours: what adds the reporter is having a block at
    // all, not whom it describes.
    block.source = 0x12345;
    Deliver(Compound(a, [&](QelRtcpPacket* p) { AddRr(p, 0x500, &block, a); }));
    EXPECT_NE(nullptr, QelRtcpSessionGetRemoteMember(&session, 0x500));

    // A block about our source gives the round trip to its reporter: our SR
    // left at once, the peer held it 30 ms, 50 ms have passed.
    const QelRtcpSr* ourSr = nullptr;
    QelRtcpPacket last;
    QelRtcpPacketConstructDefault(&last, a);
    QelString bytes;
    QelStringConstructCStrLen(&bytes, reinterpret_cast<const char*>(sent.back().bytes.data()),
                              sent.back().bytes.size(), a);
    ASSERT_TRUE(QelRtcpPacketParseNetworkPacket(&last, &bytes));
    // Points into last, which must therefore live until the SR has been used. A received SR is
    // identified by its NTP time, so the test has to read back the one that was really sent.
    ourSr = &QelRtcpPacketGetSubpacket(&last, 0)->sr;
    ASSERT_EQ(QEL_RTCP_SR, ourSr->type);
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(50));
    block.source = kLocal;
    // A report block names the SR by the middle 32 bits of its NTP timestamp and gives the delay
    // in units of 1/65536 s. 65536 * 30 / 1000 is 1966 units or 29.998 ms, so the round trip is 50
    // - 29.998, about 20.002 ms. The tolerance of 50000 ns covers about three units of rounding.
    block.lastSrTime = uint32_t(ourSr->ntpTimestamp >> 16);
    block.delaySinceLastSr = 65536 * 30 / 1000;
    Deliver(Compound(a, [&](QelRtcpPacket* p) { AddRr(p, 0x500, &block, a); }));
    const QelTime rtt =
        QelRtcpRemoteMemberGetRoundTripTime(QelRtcpSessionGetRemoteMember(&session, 0x500));
    EXPECT_NEAR(double(QelTimeMsecs(20)), double(rtt), 50000.0);
    QelStringDestruct(&bytes);
    QelRtcpPacketDestruct(&last);

    // SDES: a changed CNAME is kept, with a warning.
    auto sdes = [&](const char* cname)
    {
        return Compound(a,
                        [&](QelRtcpPacket* p)
                        {
                            // This RR has no blocks and so adds no member; 0x600 becomes one
                            // through the SDES chunk. Item, chunk and subpacket are each pushed
                            // into the next level while whole, and the local ones are destructed
                            // after the last append.
                            AddRr(p, 0x600, nullptr, a);
                            QelRtcpSubpacket sub;
                            QelRtcpSdesConstructDefault(&sub.sdes, a);
                            QelRtcpSdesChunk chunk;
                            QelRtcpSdesChunkConstructDefault(&chunk, a);
                            chunk.source = 0x600;
                            QelRtcpSdesItem item;
                            QelRtcpSdesItemConstructDefault(&item, a);
                            QelRtcpSdesItemSetType(&item, QEL_RTCP_SDES_CNAME);
                            QelRtcpSdesItemSetText(&item, cname);
                            QelVector_QelRtcpSdesItemPushBack(&chunk.items, &item);
                            QelVector_QelRtcpSdesChunkPushBack(&sub.sdes.chunks, &chunk);
                            QelRtcpPacketAppendSubpacket(p, &sub);
                            QelRtcpSdesItemDestruct(&item);
                            QelRtcpSdesChunkDestruct(&chunk);
                            QelRtcpSubpacketDestruct(&sub);
                        });
    };
    Deliver(sdes("one@peer"));
    {
        LogCapture warnings("QelRtcp", {QEL_LOG_LEVEL_WARNING});
        Deliver(sdes("two@peer"));
        // The warning prints the SSRC in decimal: 1536 is 0x600.
        EXPECT_EQ(std::vector<std::string>{"Remote member 1536 changed CNAMEs (was one@peer, now "
                                           "two@peer) -- SSRC collision?"},
                  warnings.Messages());
    }
    QelString cname;
    QelStringConstructDefault(&cname, a);
    ASSERT_TRUE(QelRtcpSessionGetRemoteMemberCname(&session, 0x600, &cname));
    EXPECT_STREQ("two@peer", QelStringGetCStr(&cname));
    QelStringDestruct(&cname);

    // BYE for a source with a pending FIR: the count drops, the owner hears
    // once; an unknown source is ignored.
    ASSERT_TRUE(QelRtcpSessionSendFir(&session, 0x600));
    EXPECT_EQ(1u, session.outstandingFir);
    const Bytes bye = Compound(a,
                               [&](QelRtcpPacket* p)
                               {
                                   AddRr(p, 0x600, nullptr, a);
                                   QelRtcpSubpacket sub;
                                   QelVector_QelRtpSourceId sources;
                                   QelVector_QelRtpSourceIdConstructDefault(&sources, a);
                                   // 0x601 was never heard of. It stands beside 0x600 in one BYE
                                   // to show that an unknown source neither stops the processing
                                   // nor reaches the removal callback.
                                   for (QelRtpSourceId id : {0x600u, 0x601u})
                                       QelVector_QelRtpSourceIdPushBack(&sources, &id);
                                   QelString reason;
                                   QelStringConstructDefault(&reason, a);
                                   QelRtcpByeConstructFull(&sub.bye, &sources, &reason, a);
                                   QelRtcpPacketAppendSubpacket(p, &sub);
                                   QelRtcpSubpacketDestruct(&sub);
                                   QelStringDestruct(&reason);
                                   QelVector_QelRtpSourceIdDestruct(&sources);
                               });
    received.clear();
    Deliver(bye);
    EXPECT_EQ(0u, session.outstandingFir);
    EXPECT_EQ(std::vector<QelRtpSourceId>{0x600}, remoteRemoved);
    EXPECT_EQ(nullptr, QelRtcpSessionGetRemoteMember(&session, 0x600));
    // The owner is given every subpacket, in order.
    EXPECT_EQ((std::vector<int>{QEL_RTCP_RR, QEL_RTCP_BYE}), received);

    // A malformed datagram is dropped whole.
    received.clear();
    // The length field is 2, which promises 12 octets, but 8 are there. The RR must not reach the
    // owner even though its header could be read.
    Deliver(HexBytes("80c90002 00000600"));
    EXPECT_TRUE(received.empty());
}

// Starting RTCP never restarts a timer whose callback runs and waits for
// the mutex: here the feedback timer fires on another thread while the
// owner, holding the mutex, gives the session its bandwidth.
TEST_F(QelRtcpSessionTest, StartingWhileAFeedbackCallbackWaits)
{
    Make(QEL_RTCP_SESSION_AVPF, QelTimeSecs(5), 0);
    AddLocal(kLocal, "me@host");
    // A FIR is accepted before RTCP runs and sets the feedback timer 5 ms ahead. Bandwidth 0 keeps
    // the regular reports stopped, so this is the timer that fires.
    ASSERT_TRUE(QelRtcpSessionSendFir(&session, 0x5));
    // Makes the timer due without running it; that is left to the second thread, once this one
    // holds the mutex.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(6));
    QelMutexLock(&mutex);
    std::thread timerThread([this] { QelTimerManagerExecute(&tm, 0); });
    // A real sleep, because the other thread's progress does not depend on the manual clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the callback waits
    EXPECT_TRUE(QelRtcpSessionSetSessionBandwidth(&session, 25000));
    QelMutexUnlock(&mutex);
    // The join comes before RunFor so that two threads do not drive the timer manager at once.
    timerThread.join();
    RunFor(QelTimeMsecs(100));
    ASSERT_FALSE(sent.empty());
    // The FIR asked for before the start is not lost: it travels in the very first datagram.
    EXPECT_EQ("RR/0 SDES/1 FIR[5:0]", sent.front().shape);
}

TEST_F(QelRtcpSessionTest, ConstructionAndMembers)
{
    // Construction returns null for a third argument of 2, for a profile of 3 and for a sample
    // rate of 0. These calls bypass Make, so made stays false and the same storage can be
    // constructed properly afterwards.
    EXPECT_EQ(nullptr,
              QelRtcpSessionConstruct(&session, QEL_RTCP_SESSION_AVP, 2, SendCallback,
                                      ReceivedCallback, LocalRemovedCallback, RemoteRemovedCallback,
                                      &tm, 0, 8000, 1, this, &mutex, a));
    EXPECT_EQ(nullptr, QelRtcpSessionConstruct(&session, 3, 1, SendCallback, ReceivedCallback,
                                               LocalRemovedCallback, RemoteRemovedCallback, &tm, 0,
                                               8000, 1, this, &mutex, a));
    EXPECT_EQ(nullptr,
              QelRtcpSessionConstruct(&session, QEL_RTCP_SESSION_AVP, 1, SendCallback,
                                      ReceivedCallback, LocalRemovedCallback, RemoteRemovedCallback,
                                      &tm, 0, 0, 1, this, &mutex, a));
    Make(QEL_RTCP_SESSION_AVP, 0, 25000);
    // Feedback is refused outside AVPF.
    EXPECT_FALSE(QelRtcpSessionSendFir(&session, 1));
    EXPECT_FALSE(QelRtcpSessionSendAbaFeedback(&session, 0, 0, 0, 0, 0, 0, 0));

    QelRtpSourceId receiver = 0;
    EXPECT_FALSE(QelRtcpSessionGetLocalReceiver(&session, &receiver));
    AddLocal(0x31, "a@b");
    AddLocal(0x32, "c@d");
    ASSERT_TRUE(QelRtcpSessionGetLocalReceiver(&session, &receiver));
    // Which of the two members is chosen is not laid down here, so the test remembers the choice
    // and later asks just for a different one.
    const QelRtpSourceId first = receiver;
    EXPECT_TRUE(QelRtcpSessionSetLocalMemberSampleRate(&session, 0x31, 90000));
    EXPECT_FALSE(QelRtcpSessionSetLocalMemberSampleRate(&session, 0x31, 0));
    EXPECT_FALSE(QelRtcpSessionSetLocalMemberSampleRate(&session, 0x99, 90000));
    EXPECT_EQ(90000u, QelRtcpSessionGetLocalMemberSampleRate(&session, 0x31));
    // 0 can serve as the answer for an unknown member because a rate of 0 is refused wherever one
    // is set.
    EXPECT_EQ(0u, QelRtcpSessionGetLocalMemberSampleRate(&session, 0x99));
    EXPECT_FALSE(QelRtcpSessionSetDefaultSampleRate(&session, 0));

    // Clearing the receiver's member by BYE makes the next one be chosen.
    ASSERT_TRUE(QelRtcpSessionSendByeForMember(&session, first, nullptr));
    ASSERT_TRUE(QelRtcpSessionGetLocalReceiver(&session, &receiver));
    EXPECT_NE(first, receiver);

    // A changed local CNAME is logged after the mutex is released.
    {
        LogCapture warnings("QelRtcp", {QEL_LOG_LEVEL_WARNING});
        AddLocal(receiver, "e@f");
        ASSERT_EQ(1u, warnings.Messages().size());
        EXPECT_NE(std::string::npos, warnings.Messages()[0].find("changed CNAME (was "));
    }
    QelString item;
    QelStringConstructDefault(&item, a);
    ASSERT_TRUE(
        QelRtcpSessionGetLocalMemberSdesItem(&session, receiver, QEL_RTCP_SDES_CNAME, &item));
    EXPECT_STREQ("e@f", QelStringGetCStr(&item));
    // NAME was never set for this member. A missing item gives false rather than an empty text.
    EXPECT_FALSE(
        QelRtcpSessionGetLocalMemberSdesItem(&session, receiver, QEL_RTCP_SDES_NAME, &item));
    QelStringDestruct(&item);
}

} // namespace
