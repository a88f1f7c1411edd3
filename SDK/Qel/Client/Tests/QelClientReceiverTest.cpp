// The client receiver and the session's receive path: decoder choice and
// replacement, the retransmission unwrap, the requests relayed to the media
// connection, the energy of delivered audio, the timing of RTP timestamps,
// the decoder cache, new sources, the RTCP dispatch, and one source's
// packets arriving on two threads while its decoder is replaced. Real RTP
// sessions on 127.0.0.1 in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "QelClientReceiveTestSupport.h"
#include "QelClientSender.h"
#include "QelClientTesting.h"
#include "SDK/Qel/Audio/Common/QelVolumeAdjust.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Rtp/QelRtcpPacket.h"
#include "SDK/Qel/Rtp/QelRtcpPsfb.h"
#include "SDK/Qel/Rtp/QelRtcpRtpfb.h"

namespace
{

using rxtest::Decoded;
using rxtest::Packet;
using rxtest::Payload;

constexpr int64_t kSecond = 1000000000;

// Adds a second way in to the fixture. Deliver sends a packet over a connection, while Receive
// hands it straight to one receiver, which lets a test attach an energy element or call from
// threads of its own.
class ClientReceiverTest : public rxtest::ReceiveTest
{
  protected:
    void Receive(QelClientReceiver* r, const Packet& p, const std::vector<uint8_t>& energy = {})
    {
        // The payload must outlive the call below, which gets only a pointer to it, so it is a
        // named local.
        Payload payload(p, energy);
        QelClientReceiverReceivePacket(r, &p.header, &payload.payload);
    }
};

std::vector<std::string> Strings(std::initializer_list<const char*> list)
{
    // Builds real strings so that whole lists of events or log lines compare by content, not by
    // pointer.
    return std::vector<std::string>(list.begin(), list.end());
}

// ---------------------------------------------------------------- decoder choice

TEST_F(ClientReceiverTest, PrimaryPayloadTypesChooseAndReplaceTheDecoder)
{
    // The body does its work only where the fixture has set inside; otherwise it returns before
    // any session, connection or receiver is used.
    if (!inside)
        return;
    QelClientReceiver* r = Register(QEL_SOURCETYPE_VIDEO, kVideoSsrc);
    ASSERT_NE(nullptr, r);
    qeltest::LogCapture log("QelClientReceiver", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_INFO});
    // Type 50 has no decoder and is dropped. The first 96 creates FAKEV, the second reuses it, 98
    // replaces it by FAKEW, and the last 96 replaces that again. That makes three creations for
    // five packets.
    const struct
    {
        uint8_t pt;
        const char* decodedBy; // nullptr: dropped
    } steps[] = {{50, nullptr}, {96, "FAKEV"}, {96, "FAKEV"}, {98, "FAKEW"}, {96, "FAKEV"}};
    uint16_t seq = 1;
    for (const auto& s : steps)
    {
        // Counted before each step, so that a dropped packet shows as no new decode and an
        // accepted one as exactly one.
        const size_t before = Decodes().size();
        Deliver(video, Packet(kVideoSsrc, s.pt, seq++, 0, {1, 2, 3}));
        const auto decoded = Decodes();
        if (s.decodedBy == nullptr)
            EXPECT_EQ(before, decoded.size()) << int(s.pt);
        else
        {
            ASSERT_EQ(before + 1, decoded.size()) << int(s.pt);
            EXPECT_EQ(s.decodedBy, decoded.back().codec);
            EXPECT_EQ(s.pt, decoded.back().pt);
        }
    }
    EXPECT_EQ(1u, log.Count("Received unexpected payload type 50 from source 1000"));
    EXPECT_EQ(3u, log.Count("Created "));
    // The order matters: the old decoder is destroyed and freed before its successor is created,
    // so two never exist side by side for one receiver.
    EXPECT_EQ(Events(), Strings({"created FAKEV", "destroyed FAKEV", "freed FAKEV", "created FAKEW",
                                 "destroyed FAKEW", "freed FAKEW", "created FAKEV"}));
    // Every packet counts, also the dropped one.
    EXPECT_EQ(5u, Stats(r).packetsReceived);
    // Three payload bytes for each of the five packets, 15 in all, so the bytes of the dropped
    // type 50 count too.
    EXPECT_EQ(5u * 3, Stats(r).payloadBytesReceived);
    // Unregistering releases the receiver, and the decoder still in place goes with it, which the
    // last event confirms.
    QelClientMediaSessionUnregisterRemoteSource(&session, kVideoSsrc);
    EXPECT_EQ(Events().back(), "freed FAKEV");
}

// ---------------------------------------------------------------- retransmissions

TEST_F(ClientReceiverTest, RetransmissionsAreUnwrappedToTheOriginalPacket)
{
    if (!inside)
        return;
    QelClientReceiver* r = Register(QEL_SOURCETYPE_VIDEO, kVideoSsrc, kVideoRtxSsrc);
    ASSERT_NE(nullptr, r);
    qeltest::LogCapture log("QelClientReceiver",
                            {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING, QEL_LOG_LEVEL_INFO});
    // Before any primary packet there is nothing to unwrap for.
    Deliver(video, Packet(kVideoRtxSsrc, 97, 1, 0, {0x12, 0x34, 0xAA}));
    // The receiver learns the original payload type from primary packets, so a retransmission that
    // arrives first is logged and dropped.
    EXPECT_TRUE(Decodes().empty());
    EXPECT_EQ(1u, log.Count("Received secondary packets before primary packets (payload type 97 "
                            "from source 1000)"));

    // This primary packet creates the decoder and makes the later unwrapping possible.
    Deliver(video, Packet(kVideoSsrc, 96, 4000, 0, {1}));
    ASSERT_EQ(1u, Decodes().size());
    // 4660 is 0x1234, the original sequence number that the valid retransmission below carries in
    // its first two payload bytes.
    ASSERT_TRUE(QelClientReceiverSendNack(r, 4660));
    EXPECT_TRUE(QelClientReceiverIsSendingNack(r, 4660));

    // A retransmission begins with the two-byte original sequence number, so a payload of one byte
    // can't be parsed and must not reach the decoder.
    Deliver(video, Packet(kVideoRtxSsrc, 97, 2, 0, {0x12}));
    EXPECT_EQ(1u,
              log.Count("Unable to parse RTX packet seq 2 ts 0 length 1 pt 97 from source 1001."));
    EXPECT_EQ(1u, Decodes().size());

    // 0x12, 0x34 gives 18 * 256 + 52 = 4660 as the sequence number, and 0xAA, 0xBB is left as the
    // payload. The decoder must see the primary source and type 96, not 1001 and 97.
    Deliver(video, Packet(kVideoRtxSsrc, 97, 3, 7, {0x12, 0x34, 0xAA, 0xBB}));
    const auto decoded = Decodes();
    ASSERT_EQ(2u, decoded.size());
    EXPECT_EQ(kVideoSsrc, decoded[1].ssrc);
    EXPECT_EQ(0x1234, decoded[1].seq);
    EXPECT_EQ(96, decoded[1].pt);
    EXPECT_EQ(decoded[1].bytes, (std::vector<uint8_t>{0xAA, 0xBB}));
    // The recovered packet settles the request made above, without a separate call to clear it.
    EXPECT_FALSE(QelClientReceiverIsSendingNack(r, 4660));
    EXPECT_EQ(1u, log.Count("Cleared NACK request for packet 4660 of source 1000"));
    // A secondary payload type that is neither retransmission nor FEC.
    Deliver(video, Packet(kVideoRtxSsrc, 99, 4, 0, {1, 2}));
    EXPECT_EQ(1u, log.Count("has unsupported payload type 99 for secondary source 1001"));
    EXPECT_EQ(2u, Decodes().size());
}

// ---------------------------------------------------------------- requests

TEST_F(ClientReceiverTest, NackAndIntraRequestsOnTheConnection)
{
    if (!inside)
        return;
    QelClientReceiver* r = Register(QEL_SOURCETYPE_VIDEO, kVideoSsrc);
    Deliver(video, Packet(kVideoSsrc, 96, 10, 0, {1}));
    // The capture starts only after the first packet, because creating the decoder logs at the
    // same level and the list of messages below is compared whole.
    qeltest::LogCapture log("QelClientReceiver", {QEL_LOG_LEVEL_INFO});
    EXPECT_TRUE(QelClientReceiverSendNack(r, 50));
    EXPECT_TRUE(QelClientReceiverSendNack(r, 50));
    EXPECT_EQ(log.Messages(),
              Strings({"Requested new NACK request for packet 50 of source 1000",
                       "Sending repeated NACK request for packet 50 of source 1000"}));
    QelClientReceiveStats s = Stats(r);
    // Both calls count as sent, but packet 50 is one distinct request.
    EXPECT_EQ(2u, s.nacksSent);
    EXPECT_EQ(1u, s.distinctNacksRequested);

    QelClientReceiverSendFir(r);
    // The number after the session selects the connection; 0 is the one that carries the video
    // source.
    EXPECT_TRUE(QelClientMediaSessionIsSendingFir(&session, 0, kVideoSsrc));
    QelClientReceiverSendFir(r); // pending already: nothing, not counted
    EXPECT_EQ(1u, Stats(r).firsSent);
    EXPECT_EQ(1u, log.Count("Sending Intra request for source 1000"));
    QelClientReceiverClearFir(r);
    EXPECT_FALSE(QelClientMediaSessionIsSendingFir(&session, 0, kVideoSsrc));
    EXPECT_EQ(1u, log.Count("Clearing Intra request for source 1000"));

    // Pictures a decoder held count by reason; a reason out of range is
    // ignored and reads as 0.
    QelClientReceiverPicturesHeld(r, QEL_PICTURES_HELD_AWAITING_INTRA, 3);
    QelClientReceiverPicturesHeld(r, QEL_PICTURES_HELD_AWAITING_REFERENCES, 2);
    QelClientReceiverPicturesHeld(r, QEL_PICTURES_HELD_AWAITING_INTRA, 4);
    QelClientReceiverPicturesHeld(r, QEL_PICTURES_HELD_REASONS, 5);
    s = Stats(r);
    // Counts for the same reason add up: 3 + 4 = 7. The 5 given for the out-of-range reason
    // appears nowhere.
    EXPECT_EQ(7u, QelClientReceiveStatsGetPicturesHeld(&s, QEL_PICTURES_HELD_AWAITING_INTRA));
    EXPECT_EQ(2u, QelClientReceiveStatsGetPicturesHeld(&s, QEL_PICTURES_HELD_AWAITING_REFERENCES));
    EXPECT_EQ(0u, QelClientReceiveStatsGetPicturesHeld(&s, QEL_PICTURES_HELD_REASONS));

    // Without a connection every request fails with its line; FIRs still count.
    QelClientReceiver* text = Register(QEL_SOURCETYPE_TEXT, 7);
    EXPECT_FALSE(QelClientReceiverSendNack(text, 1));
    EXPECT_FALSE(QelClientReceiverClearNack(text, 1));
    QelClientReceiverSendFir(text);
    EXPECT_EQ(1u, Stats(text).firsSent);
    EXPECT_EQ(1u, log.Count("Failure sending NACK request for packet 1 of source 7"));
    EXPECT_EQ(1u, log.Count("Failure clearing NACK request for packet 1 of source 7"));
}

// Needs neither session nor network, since the figures are computed from the fields of the
// statistics alone, so it uses no fixture.
TEST(ClientReceiveStatsTest, DerivedFigures)
{
    QelClientReceiveStats s;
    QelClientReceiveStatsConstruct(&s);
    const struct
    {
        // Reordered packets are those asked for whose request never had to be sent: 10 - 7 = 3.
        // With 7 requested and 10 sent the result stays at 0; a plain unsigned subtraction would
        // wrap to a huge number.
        uint64_t requested, sent, reordered;
    } cases[] = {{10, 7, 3}, {7, 10, 0}, {5, 5, 0}};
    for (const auto& c : cases)
    {
        s.distinctNacksRequested = c.requested;
        s.distinctNacksSent = c.sent;
        EXPECT_EQ(c.reordered, QelClientReceiveStatsGetPacketsReordered(&s));
    }
    s.codecSpecificBytesReceived[2] = 9;
    EXPECT_EQ(9u, QelClientReceiveStatsGetCodecSpecificBytesReceived(&s, 2));
    // Index 3 was not written here and must read as 0, unaffected by its neighbour.
    EXPECT_EQ(0u, QelClientReceiveStatsGetCodecSpecificBytesReceived(&s, 3));
    s.nacksSent = 4;
    EXPECT_EQ(4u, QelClientReceiveStatsGetRnacksSent(&s));
    // The 5 is left over from the last row of the table, where distinctNacksSent was 5. Changing
    // or reordering the rows changes this expectation.
    EXPECT_EQ(5u, QelClientReceiveStatsGetDistinctRnacksSent(&s));
}

// ---------------------------------------------------------------- energy

TEST_F(ClientReceiverTest, AudioFramesCarryTheElementsEnergyOrTheirOwn)
{
    if (!inside)
        return;
    QelClientReceiver* r = Register(QEL_SOURCETYPE_AUDIO, kAudioSsrc);
    std::vector<int16_t> loud(80, 8000);
    // The expected level comes from the same function on the same samples, so the test does not
    // depend on the exact scale of the volume calculation.
    const int32_t loudLevel = QelVolumeAdjustGetVolume(loud.data(), 80, 1, true);
    std::vector<int16_t> quiet(80, 0);
    const int32_t quietLevel = QelVolumeAdjustGetVolume(quiet.data(), 80, 1, true);
    const struct
    {
        // The first byte is the level below zero and the second the speech flag: {20, 1} gives -20
        // with speech, {35, 0} gives -35 without. The samples are chosen to contradict the
        // element, silence beside 20 and loud beside 35, so a level measured from them would be
        // noticed.
        std::vector<uint8_t> energy; // the "#ENG" element, none when empty
        int16_t sample;
        int32_t level;
        // Without an element the flag is true even for silence, as the last row shows.
        bool speech;
    } cases[] = {{{20, 1}, 0, -20, true},
                 {{35, 0}, 8000, -35, false},
                 {{}, 8000, loudLevel, true},
                 {{}, 0, quietLevel, true}};
    uint16_t seq = 1;
    for (const auto& c : cases)
    {
        // Sets the sample value for the frame decoded next, so it has to come before the packet.
        world.sample = c.sample;
        Receive(r, Packet(kAudioSsrc, 0, seq++, 0, {0xFF}), c.energy);
        // seq has already moved on to the next packet, so seq - 1 is the number of frames
        // delivered so far, one per packet.
        ASSERT_EQ(seq - 1u, world.energies.size());
        EXPECT_EQ(c.level, world.energies.back()) << seq;
        EXPECT_EQ(c.speech, world.speech.back()) << seq;
    }
    EXPECT_EQ(4u, Stats(r).displayedFrameRate);
}

// ---------------------------------------------------------------- timing

TEST_F(ClientReceiverTest, RtpTimestampsToWallClockAndElapsedTime)
{
    if (!inside)
        return;
    QelClientReceiver* r = Register(QEL_SOURCETYPE_VIDEO, kVideoSsrc);
    QelRtcpSubpacket sub;
    QelRtcpSrConstructDefault(&sub.sr, a);
    sub.sr.source = kVideoSsrc;
    // NTP time holds whole seconds since 1900 in the upper 32 bits and the fraction in the lower.
    // 2208988800 seconds reach from 1900 to 1970, so this report says that RTP timestamp 9000 was
    // wall clock 0.
    sub.sr.ntpTimestamp = uint64_t{2208988800u} << 32;
    sub.sr.rtpTimestamp = 9000;
    // No decoder yet: no clock rate, no wall clock.
    QelClientMediaSessionOnRtcpReceived(&video->rtpSession, &sub);
    EXPECT_EQ(QEL_TIME_INFINITE, QelClientReceiverGetNtpTimestamp(r, 9000));
    Deliver(video, Packet(kVideoSsrc, 96, 1, 9000, {1}));
    // The sender report came before the decoder but was kept: once the packet above brings a
    // decoder and its clock rate, the mapping works without a new report.
    EXPECT_EQ(0, QelClientReceiverGetNtpTimestamp(r, 9000));
    // 99000 - 9000 is 90000 ticks, one second at 90 kHz.
    EXPECT_EQ(kSecond, QelClientReceiverGetNtpTimestamp(r, 99000));
    // 9000 - 45000 wraps around as an unsigned number; read as a signed distance it is -45000
    // ticks, half a second before the report.
    EXPECT_EQ(-kSecond / 2, QelClientReceiverGetNtpTimestamp(r, 9000 - 45000));
    // A later report replaces the mapping. One second more in the upper half and 0x80000000 of
    // 2^32 in the lower give 1 + 0.5 seconds for the same RTP timestamp.
    sub.sr.ntpTimestamp = (uint64_t{2208988801u} << 32) | 0x80000000u; // 1.5 s
    QelClientMediaSessionOnRtcpReceived(&video->rtpSession, &sub);
    EXPECT_EQ(kSecond * 3 / 2, QelClientReceiverGetNtpTimestamp(r, 9000));
    // An NTP timestamp of 0 means the sender has no wall clock, so the earlier mapping must not
    // live on.
    sub.sr.ntpTimestamp = 0;
    QelClientMediaSessionOnRtcpReceived(&video->rtpSession, &sub);
    EXPECT_EQ(QEL_TIME_INFINITE, QelClientReceiverGetNtpTimestamp(r, 9000));
    QelRtcpSubpacketDestruct(&sub);

    // Each query advances by the signed 32-bit step in ticks; a step back
    // of more than two seconds counts as the timestamp wrapping forward.
    const int64_t wrap = int64_t((uint64_t{1} << 32) * kSecond / 90000);
    // The rows build on each other. From 91000 to 0xFFFFFF00 is -91256 ticks, about -1.01 s and so
    // within the two seconds. On to 0x100 is 512 ticks forward across the 32-bit limit. Then 2^31
    // ticks read as INT32_MIN, about -23861 s, and adding a full wrap of about 47722 s turns them
    // into 23861 s forward.
    const struct
    {
        uint32_t ts;
        uint32_t clockRate;
        int64_t advance;
    } steps[] = {
        {1000, 90000, 0}, // the origin
        {91000, 90000, kSecond},
        {0xFFFFFF00u, 90000, int32_t(0xFFFFFF00u - 91000u) * kSecond / 90000}, // back, no wrap
        {0x00000100u, 90000, 512 * kSecond / 90000},
        {0x80000100u, 90000, INT32_MIN * kSecond / 90000 + wrap},
        {0x80000100u, 0, 0}, // clock rate 0 counts at 90 kHz
    };
    int64_t expected = 0;
    for (size_t i = 0; i < std::size(steps); ++i)
    {
        // A query returns the total since the first one, not the last step, so the advances are
        // summed. Querying in another order would give other totals.
        expected += steps[i].advance;
        EXPECT_EQ(expected, QelClientReceiverGetElapsedTime(r, steps[i].ts, steps[i].clockRate))
            << i;
    }
}

// ---------------------------------------------------------------- the session's receive path

TEST_F(ClientReceiverTest, DecoderCacheKeepsTheMostRecentlyServedVideoReceivers)
{
    if (!inside)
        return;
    // With room for two, 3003 pushes out 3001, the least recently served. The second packet for
    // 3002 makes it the most recent, so when 3001 returns, 3003 has to go although its decoder was
    // created later than that of 3002.
    QelClientMediaSessionSetDecoderCacheSize(&session, 2);
    for (uint32_t id : {3001u, 3002u, 3003u})
        ASSERT_NE(nullptr, Register(QEL_SOURCETYPE_VIDEO, id, 0,
                                    id == 3001   ? "one"
                                    : id == 3002 ? "two"
                                                 : "three"));
    ASSERT_NE(nullptr, Register(QEL_SOURCETYPE_AUDIO, kAudioSsrc));
    qeltest::LogCapture log("QelClient", {QEL_LOG_LEVEL_INFO});
    uint16_t seq = 1;
    for (uint32_t id : {3001u, 3002u, kAudioSsrc, 3003u, 3002u, 3001u})
        Deliver(id == kAudioSsrc ? audio : video,
                Packet(id, id == kAudioSsrc ? 0 : 96, seq++, 0, {1}));
    // Exactly two evictions in all: the audio receiver served in between neither takes a place in
    // the cache nor loses its decoder.
    EXPECT_EQ(log.Find("Decoder cache size").size(), 2u);
    EXPECT_EQ(1u, log.Count("Decoder cache size of 2 exceeded. Destroying decoder for one."));
    EXPECT_EQ(1u, log.Count("Decoder cache size of 2 exceeded. Destroying decoder for three."));
    // 3002 and 3001 are left.
    EXPECT_EQ(2u, session.decoderLruLength);
    // Created for 3001, 3002, audio, 3003, 3001 again; destroyed for 3001, 3003.
    size_t created = 0, destroyed = 0;
    for (const std::string& e : Events())
    {
        // rfind from position 0 finds the word only at the very start, so this is a test for a
        // prefix.
        created += e.rfind("created", 0) == 0;
        destroyed += e.rfind("destroyed", 0) == 0;
    }
    EXPECT_EQ(5u, created);
    EXPECT_EQ(2u, destroyed);
    QelClientMediaSessionUnregisterRemoteSource(&session, 3002);
    // An unregistered receiver must also leave the list, or the session would keep an entry for a
    // receiver that is gone.
    EXPECT_EQ(1u, session.decoderLruLength);
}

TEST_F(ClientReceiverTest, NewAndUnknownSourcesAndConsumedPackets)
{
    if (!inside)
        return;
    qeltest::LogCapture log("QelClient", {QEL_LOG_LEVEL_WARNING});
    // No newSource callback is set yet, so nobody can register the source and the packet ends in a
    // warning.
    Deliver(video, Packet(4242, 96, 1, 0, {1}));
    EXPECT_EQ(1u, log.Count("Packet received for unknown source ID 4242"));

    static ClientReceiverTest* self;
    // The callbacks are plain function pointers and can't capture this, so the fixture is reached
    // through a static. It is assigned apart from its declaration, because an initializer would
    // run only once and leave an old fixture in place if the test were repeated.
    self = this;
    session.newSource =
        [](QelClientMediaSession*, QelRtpSourceId id, uint32_t type, uint32_t, void*)
    { return self->Register(static_cast<QelSourceType>(type), id) != nullptr; };
    // The callback registers the source while the packet is being handled, and the same packet
    // then goes on to the new receiver: one packet sent, one decode.
    Deliver(video, Packet(4343, 96, 1, 0, {1}));
    ASSERT_EQ(1u, Decodes().size());
    EXPECT_EQ(4343u, Decodes()[0].ssrc);

    // A consumed packet reaches no receiver but counts in tracker 0.
    session.receivedRtp = [](QelClientMediaSession*, const QelRtpHeader*, const QelDataBuffer*,
                             bool, void*) { return true; };
    // Both bit rates are asked for at this one time, so the difference comes from the packet
    // between them and not from time passing.
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    const uint64_t before = QelBandwidthManagerGetBitRate(&session.bandwidthManager, 0, 0, now);
    Deliver(video, Packet(4343, 96, 2, 0, std::vector<uint8_t>(100, 7)));
    EXPECT_EQ(1u, Decodes().size());
    EXPECT_GT(QelBandwidthManagerGetBitRate(&session.bandwidthManager, 0, 0, now), before);
    // Still the one warning for 4242: neither the source registered by the callback nor the
    // consumed packet added another.
    EXPECT_EQ(1u, log.Count("unknown source"));
}

// A local sender entered in the session's map under both of its ids, as the
// send side registers it.
struct MappedSender
{
    QelClientMediaSession* session;
    QelClientSender* sender;
    MappedSender(QelClientMediaSession* s, uint32_t id, uint32_t secondary) : session(s)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        QelSource source;
        QelSourceConstruct(&source, QEL_SOURCETYPE_VIDEO, id, a);
        QelSourceSetSecondaryId(&source, secondary);
        // The memory comes from the allocator unconstructed, and the construct call below makes it
        // a sender with its first reference.
        sender = static_cast<QelClientSender*>(QelAllocatorAllocate(a, sizeof(QelClientSender)));
        QelClientSenderConstruct(sender, &source, s, nullptr, a);
        QelSourceDestruct(&source);
        // The sender map is guarded by sendLock, both here and when it is cleared.
        QelMutexLocker lock(&s->sendLock);
        for (uint32_t key : {id, secondary})
        {
            QelPair_QelRtpSourceId__QelClientSenderPtr pair = {key, sender};
            QelUnordered_QelRtpSourceId__QelClientSenderPtrInsert(&s->senders, &pair);
        }
        // A second reference for the map's use of the sender. The destructor gives back both, this
        // one and the one from construction.
        QelClientSenderAddReference(sender);
    }
    // The map is emptied first, so that nothing can look the sender up once it is released. The
    // inner block ends the lock before the references go, so a final release does not run under
    // sendLock.
    ~MappedSender()
    {
        {
            QelMutexLocker lock(&session->sendLock);
            QelUnordered_QelRtpSourceId__QelClientSenderPtrClear(&session->senders);
        }
        QelClientSenderRemoveReference(sender);
        QelClientSenderRemoveReference(sender);
    }
};

// Globals, since the callbacks are function pointers without captures. They keep their values
// between tests, so a test has to reset them before use.
std::vector<uint16_t> g_nacked;
int g_firs = 0;

TEST_F(ClientReceiverTest, RtcpFeedbackIsDispatchedToTheSenders)
{
    if (!inside)
        return;
    MappedSender mapped(&session, 5000, 5001);
    g_nacked.clear();
    g_firs = 0;
    session.receivedNack = [](QelClientMediaSession*, QelRtpSourceId, uint16_t seq, void*)
    {
        g_nacked.push_back(seq);
        return true;
    };
    session.receivedFir = [](QelClientMediaSession*, QelRtpSourceId, void*)
    {
        ++g_firs;
        return true;
    };
    qeltest::LogCapture log("QelClientSender", {QEL_LOG_LEVEL_WARNING});
    QelRtcpSubpacket sub;
    // The mask names the 16 packets after pid, lowest bit first: 0x0005 has bits 0 and 2, so 100
    // is joined by 101 and 103. 0x8000 is bit 15, which means pid + 16, and 65535 + 16 wraps to
    // 15. The secondary id 5001 and the unknown 777 reach no callback and only log.
    const struct
    {
        uint32_t mediaSource;
        uint16_t pid, blp;
        std::vector<uint16_t> nacked;
    } nacks[] = {{5000, 100, 0x0005, {100, 101, 103}},
                 {5000, 65535, 0x8000, {65535, 15}},
                 {5001, 1, 0, {}},
                 {777, 1, 0, {}}};
    for (const auto& n : nacks)
    {
        g_nacked.clear();
        QelRtcpRtpfbNackConstructFull(&sub.rtpfb.nack, 9, n.mediaSource, n.pid, n.blp);
        QelClientMediaSessionOnRtcpReceived(&video->rtpSession, &sub);
        EXPECT_EQ(n.nacked, g_nacked) << n.pid;
    }
    EXPECT_EQ(1u, log.Count("Received RTP FB NACK for secondary source 5001"));
    EXPECT_EQ(1u, log.Count("Received RTP FB NACK for unknown source 777"));

    // Only the primary id reaches the callback, hence a single count below; the other two end in
    // their warnings.
    for (uint32_t ssrc : {5000u, 5001u, 888u})
    {
        QelRtcpPsfbFirConstructDefault(&sub.psfb.fir, a);
        QelRtcpPsfbFirEntry entry;
        QelRtcpPsfbFirEntryConstructFull(&entry, ssrc, 3);
        QelVector_QelRtcpPsfbFirEntryPushBack(QelRtcpPsfbFirGetFci(&sub.psfb.fir), &entry);
        QelClientMediaSessionOnRtcpReceived(&video->rtpSession, &sub);
        // The request holds a list of entries, which has to be released before the next round
        // constructs over the same subpacket.
        QelRtcpSubpacketDestruct(&sub);
    }
    EXPECT_EQ(1, g_firs);
    EXPECT_EQ(1u, log.Count("Received PSFB FIR for secondary source 5001"));
    EXPECT_EQ(1u, log.Count("Received PSFB FIR for unknown source 888"));

    // ALBR sets the send bandwidth and leaves the round-trip time alone,
    // without a reallocation; ABAFB copies the bandwidth adjustment's
    // round-trip time to the connection and reallocates.
    QelMediaConnectionSetRtt(video, 4321);
    // Taken before both messages, so that the first can be shown to leave the count alone and the
    // second to raise it by exactly one. The 4321 set above is merely a value that would show a
    // change.
    const uint64_t reallocations = QelClientMediaSessionReallocationsForTesting();
    QelRtcpPsfbAfbAlbrConstructFull(&sub.psfb.afb.albr, 9, 123456);
    QelClientMediaSessionOnRtcpReceived(&video->rtpSession, &sub);
    EXPECT_EQ(123456u, QelAbaGetSendBandwidth(&session.aba));
    EXPECT_EQ(4321u, QelMediaConnectionGetRtt(video));
    EXPECT_EQ(reallocations, QelClientMediaSessionReallocationsForTesting());
    QelRtcpPsfbAfbAbafbConstructFull(&sub.psfb.afb.abafb, 9, 0, 0, 1000, 0, 1000, 0, 0);
    QelClientMediaSessionOnRtcpReceived(&video->rtpSession, &sub);
    EXPECT_EQ(QelAbaGetRtt(&session.aba), QelMediaConnectionGetRtt(video));
    EXPECT_EQ(reallocations + 1, QelClientMediaSessionReallocationsForTesting());
}

TEST_F(ClientReceiverTest, SessionFirFollowsTheProfileAndTheCallback)
{
    if (!inside)
        return;
    // Becomes connection 2, behind the two the fixture already has.
    QelMediaConnection* avp =
        Create(QEL_SOURCETYPE_APPLICATION, QEL_PROFILE_AVP, {{100, "FAKEV", 90000}});
    ASSERT_NE(nullptr, avp);
    // The plain AVP profile has no early feedback, so the request is refused and nothing stays
    // pending. The same request on connection 0 is accepted, although source 77 was never
    // registered.
    EXPECT_FALSE(QelClientMediaSessionSendFir(&session, 2, 77));
    EXPECT_FALSE(QelClientMediaSessionIsSendingFir(&session, 2, 77));
    EXPECT_TRUE(QelClientMediaSessionSendFir(&session, 0, 77));
    EXPECT_TRUE(QelClientMediaSessionIsSendingFir(&session, 0, 77));
    // Once set, the callback alone decides. It grants 78 even on the AVP connection that refused
    // before, and its refusal of 79 holds on connection 0, where no FIR is left pending.
    session.requestIntra = [](QelClientMediaSession*, QelRtpSourceId id) { return id == 78; };
    EXPECT_TRUE(QelClientMediaSessionSendFir(&session, 2, 78));
    EXPECT_FALSE(QelClientMediaSessionSendFir(&session, 0, 79));
    EXPECT_FALSE(QelClientMediaSessionIsSendingFir(&session, 0, 79));
}

// The bandwidth adjustment's feedback leaves on the first connection in the
// form it asks for.
TEST_F(ClientReceiverTest, BandwidthFeedbackInItsThreeForms)
{
    if (!inside)
        return;
    // The RTCP session's lock is recursive: held here, its timer cannot
    // send what the test inspects.
    QelMutexLocker lock(video->rtpSession.rtcp.mutex);
    QelVector_QelRtcpSubpacket* pending = &video->rtpSession.rtcp.pendingFeedback;
    // The afbType of 0 in the first row is never compared, because the older form is a transport
    // feedback message without such a subtype.
    const struct
    {
        int32_t type;
        int packetType, fmt, afbType;
    } cases[] = {
        {QEL_ABA_FEEDBACK_OLD, QEL_RTCP_RTPFB, QEL_RTCP_RTPFB_ABAFB, 0},
        {QEL_ABA_FEEDBACK_ABAFB, QEL_RTCP_PSFB, QEL_RTCP_PSFB_AFB, QEL_RTCP_PSFB_AFB_ABAFB},
        {QEL_ABA_FEEDBACK_ALBR, QEL_RTCP_PSFB, QEL_RTCP_PSFB_AFB, QEL_RTCP_PSFB_AFB_ALBR}};
    for (const auto& c : cases)
    {
        // Starts each case from an empty list, so that the one entry found must come from the call
        // below.
        QelVector_QelRtcpSubpacketClear(pending);
        // The values differ from each other, so finding 5000 in a message shows that the right
        // argument became its rate.
        QelClientMediaSessionSendAbaFeedback(&session, 1, 2, 3000, 4, 5000, 6, 7, c.type);
        ASSERT_EQ(1u, QelVector_QelRtcpSubpacketSize(pending)) << c.type;
        QelRtcpSubpacket* sub = QelVector_QelRtcpSubpacketAt(pending, 0);
        EXPECT_EQ(c.packetType, QelRtcpSubpacketGetType(sub));
        if (c.packetType == QEL_RTCP_RTPFB)
        {
            EXPECT_EQ(c.fmt, QelRtcpRtpfbGetFeedbackMessageType(&sub->rtpfb));
            EXPECT_EQ(5000u, sub->rtpfb.abafb.abaDataRate);
        }
        else
        {
            EXPECT_EQ(c.fmt, QelRtcpPsfbGetFeedbackMessageType(&sub->psfb));
            EXPECT_EQ(c.afbType, QelRtcpPsfbAfbGetType(&sub->psfb.afb));
            if (c.afbType == QEL_RTCP_PSFB_AFB_ALBR)
            {
                EXPECT_EQ(5000u, sub->psfb.afb.albr.availableLinkBitRate);
            }
        }
    }
    // Taken out again while the lock is still held, so the timer does not send the test's feedback
    // afterwards.
    QelVector_QelRtcpSubpacketClear(pending);
}

// ---------------------------------------------------------------- threads

// One source's packets, primary and retransmitted, on two threads while a
// third replaces and clears the decoder: every packet is counted, and the
// FEC receiver and the unwrap see one thread at a time.
TEST_F(ClientReceiverTest, OneSourceOnTwoThreadsWhileTheDecoderChanges)
{
    if (!inside)
        return;
    QelClientReceiver* r = Register(QEL_SOURCETYPE_VIDEO, kVideoSsrc, kVideoRtxSsrc);
    // Has to come before the threads start: each begins with a retransmission (i = 0), which would
    // be dropped if no primary packet had been seen.
    Deliver(video, Packet(kVideoSsrc, 96, 1, 0, {1}));
    constexpr int kPackets = 300;
    // The threads use separate sequence numbers, 1000 to 1299 and 2000 to 2299. Every third packet
    // is a retransmission that carries its own number as the original, high byte first. Among the
    // others each multiple of 7 has type 98, which forces a change of decoder and soon after a
    // change back to 96.
    auto feed = [&](int thread)
    {
        for (int i = 0; i < kPackets; ++i)
        {
            const uint16_t seq = static_cast<uint16_t>(thread * 1000 + i);
            if (i % 3 == 0)
                Receive(r,
                        Packet(kVideoRtxSsrc, 97, seq, 0, {uint8_t(seq >> 8), uint8_t(seq), 1, 2}));
            else
                Receive(r, Packet(kVideoSsrc, i % 7 == 0 ? 98 : 96, seq, 0, {1, 2, 3}));
        }
    };
    std::atomic<bool> stop{false};
    std::thread clearer(
        [&]
        {
            while (!stop)
            {
                QelClientReceiverClearDecoder(r);
                std::this_thread::yield();
            }
        });
    std::thread t1(feed, 1), t2(feed, 2);
    t1.join();
    t2.join();
    // Set only after both feeders have finished, so the decoder is being cleared for as long as
    // packets arrive.
    stop = true;
    clearer.join();
    // The first packet plus 300 from each thread, 601. Retransmissions count as well, and so do
    // packets whose decoder was just cleared.
    EXPECT_EQ(1u + 2 * kPackets, Stats(r).packetsReceived);
}

// The decoder's worker calls back into the receiver (taking its mutex) until
// the decoder's destruction stops and joins it; the receiver's last release
// must not hold the mutex while the decoder goes.
struct WorkerDecoder
{
    // Must stay the first member, because WorkerDestroy casts the pointer to it back to the whole
    // object.
    QelDecoder base;
    std::thread worker;
    std::atomic<bool> stop{false};
};

// Declared ahead because the table and WorkerCreate refer to each other.
const QelDecoderPlugIn* WorkerTable();

QelDecoder* WorkerCreate(const QelSource*, const QelMedia* media, QelClientReceiver* owner, void*,
                         QelAllocator*)
{
    auto* d = new WorkerDecoder;
    QelDecoderConstructBase(&d->base, WorkerTable(), media, owner);
    // Started last, since the thread uses the base at once and needs it fully constructed.
    d->worker = std::thread(
        [d]
        {
            while (!d->stop)
            {
                // Both calls go through the decoder to its owner, so the worker wants the
                // receiver's mutex almost without pause.
                QelDecoderUpdateCodecSpecificByteStats(&d->base, 0, 1);
                QelDecoderSendFir(&d->base);
            }
        });
    return &d->base;
}

void WorkerDestroy(QelDecoder* base)
{
    auto* d = reinterpret_cast<WorkerDecoder*>(base);
    // The order is fixed: tell the worker to stop, wait for it, and only then take the base apart,
    // which the worker uses up to its last pass. The join waits for a callback in progress, so a
    // caller holding the receiver's mutex would wait forever.
    d->stop = true;
    d->worker.join();
    QelDecoderDestruct(base);
    delete d;
}

bool WorkerDecode(QelDecoder*, const QelRtpHeader*, QelMediaPayload*)
{
    return true;
}

const QelDecoderPlugIn* WorkerTable()
{
    // Built once on first use, so every decoder points to the same table for the whole run.
    // Entries not set here stay zero.
    static QelDecoderPlugIn table = []
    {
        QelDecoderPlugIn t{};
        t.create = WorkerCreate;
        t.destroy = WorkerDestroy;
        t.decode = WorkerDecode;
        return t;
    }();
    return &table;
}

TEST_F(ClientReceiverTest, DecoderWithABusyWorkerGoesWithTheReceiver)
{
    if (!inside)
        return;
    // Takes the place of the fixture's FAKEW for this session, so payload type 98 now creates a
    // decoder with a worker.
    QelClientMediaSessionRegisterDecoderPlugIn(&session, "FAKEW", WorkerTable(), nullptr);
    for (int round = 0; round < 20; ++round)
    {
        QelClientReceiver* r = Register(QEL_SOURCETYPE_VIDEO, kVideoSsrc);
        ASSERT_NE(nullptr, r);
        // Creates the decoder and with it starts the worker.
        Receive(r, Packet(kVideoSsrc, 98, 1, 0, {1}));
        // Gives the worker time to get going, so that the release below is likely to meet it in
        // the middle of a callback. The 20 rounds vary the exact moment.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The receiver's last release destroys the decoder. Nothing is asserted afterwards: a
        // deadlock would show as a test that never ends.
        QelClientMediaSessionUnregisterRemoteSource(&session, kVideoSsrc);
    }
}

} // namespace
