// The media session's send path over real UDP on 127.0.0.1 in a network
// namespace of the test's own: local sources under both ids, the frame
// status codes, packets at once or through the shapers with their bit-rate
// trackers, shapers started and stopped with the encoders, and the energy
// element of audio packets.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "QelClientMediaSession.h"
#include "QelClientSender.h"
#include "QelClientTesting.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Client/Tests/QelClientSessionTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

QelAllocator* const a = QelMallocAllocatorGet();

// Hands one RTP packet of the source to the session as a sender does.
uint32_t SendPacket(QelClientMediaSession* session, uint32_t type, uint32_t ssrc, uint16_t seq,
                    size_t length, QelTime elapsedTime)
{
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, a);
    header.sourceId = ssrc;
    header.sequenceNumber = seq;
    header.payloadType = 96;
    QelDataBuffer payload;
    QelDataBufferConstruct(&payload, length, a);
    QelDataBufferSetLength(&payload, length);
    const uint32_t bytes = QelClientMediaSessionSend(session, type, &header, nullptr, &payload,
                                                     nullptr, elapsedTime, false, 0, 2, seq);
    QelDataBufferDestruct(&payload);
    QelRtpHeaderDestruct(&header);
    return bytes;
}

uint32_t SendTone(QelClientMediaSession* session, uint32_t id)
{
    std::vector<int16_t> samples(160, 1000);
    QelPcmFrame pcm;
    QelPcmFrameConstruct(&pcm, 16, 8000, 1, a);
    QelPcmFrameSetSamples(&pcm, 160, samples.data());
    QelAudioFrame frame;
    QelAudioFrameConstruct(&frame, &pcm, 1, 0, a);
    const uint32_t status =
        QelClientMediaSessionSendFrameEx(session, id, QelAudioFrameGetBase(&frame));
    QelAudioFrameDestruct(&frame);
    QelPcmFrameDestruct(&pcm);
    return status;
}

// What a tracker counted: its sum, not its rate, which falls to 0 once a
// loaded machine takes longer than the tracker's one-second window to get
// from the packet to the check.
uint64_t Tracker(QelClientMediaSession* session, uint32_t type, uint32_t tracker)
{
    const QelRateTracker* t =
        QelBandwidthManagerGetRateTracker(&session->bandwidthManager, type, tracker);
    return t ? QelRateTrackerGetSum(t) : 0;
}

bool ShaperStopped(QelClientMediaSession* session, uint32_t type)
{
    return QelBandwidthManagerGetRateShaper(&session->bandwidthManager, type)->stopped.load() != 0;
}

TEST(ClientMediaSessionSendTest, LocalSourcesFramesAndPackets)
{
    if (!qeltest::InNetworkNamespace())
        return;
    clienttest::LoopbackSession net;
    QelClientMediaSession* s = &net.session;
    QelMediaConnection* video = net.Connect(QEL_SOURCETYPE_VIDEO, {{96, "H264", 90000, 1}});
    QelMediaConnection* text = net.Connect(QEL_SOURCETYPE_TEXT, {{98, "t140", 1000, 1}});
    QelMediaConnection* audio = net.Create(QEL_SOURCETYPE_AUDIO, {{0, "PCMU", 8000, 1}});
    ASSERT_NE(nullptr, audio);
    ASSERT_TRUE(video && text);
    QelBandwidthManagerSetAvailBandwidth(&s->bandwidthManager, 0, 10000000);
    QelBandwidthManagerSetAvailBandwidth(&s->bandwidthManager, 2, 10000000);

    // A source with a secondary id is found under both, but by primary id
    // only under its own.
    uint32_t result = 9;
    QelClientSender* camera = net.Register(QEL_SOURCETYPE_VIDEO, 100, 101, &result);
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ(0u, result);
    bool secondary = false;
    for (uint32_t id : {100u, 101u})
    {
        QelClientSender* found = QelClientMediaSessionGetSendStream(s, id);
        EXPECT_EQ(camera, found) << id;
        QelClientSenderRemoveReference(found);
    }
    EXPECT_EQ(nullptr, QelClientMediaSessionGetSendStreamByPrimaryId(s, 101, &secondary));
    EXPECT_TRUE(secondary);
    QelClientSender* primary = QelClientMediaSessionGetSendStreamByPrimaryId(s, 100, &secondary);
    EXPECT_EQ(camera, primary);
    EXPECT_FALSE(secondary);
    QelClientSenderRemoveReference(primary);
    EXPECT_EQ(nullptr, QelClientMediaSessionGetSendStreamByPrimaryId(s, 555, &secondary));
    EXPECT_FALSE(secondary);

    // Registering again is refused and leaves the first sender in place; a
    // type without a connection cannot register.
    EXPECT_EQ(nullptr, net.Register(QEL_SOURCETYPE_VIDEO, 100, 0, &result));
    EXPECT_EQ(2u, result);
    QelClientSender* still = QelClientMediaSessionGetSendStream(s, 100);
    EXPECT_EQ(camera, still);
    QelClientSenderRemoveReference(still);
    EXPECT_EQ(nullptr, net.Register(QEL_SOURCETYPE_MESSAGE, 300, 0, &result));
    EXPECT_EQ(1u, result);

    // Frames: unknown source, no destination yet (the frame is not
    // counted), no connection for the type any more.
    QelClientSender* microphone = net.Register(QEL_SOURCETYPE_AUDIO, 200);
    ASSERT_NE(nullptr, microphone);
    EXPECT_EQ(1u, SendTone(s, 999));
    EXPECT_EQ(2u, SendTone(s, 200));
    EXPECT_EQ(0u, QelRateTrackerGetSum(&microphone->inputFrameRate));
    // Once the RTP session reports its destination set, frames are taken
    // (this one stops only because the source is not enabled).
    QelClientMediaSessionOnSetDestinationComplete(&audio->rtpSession, true);
    EXPECT_EQ(3u, SendTone(s, 200));
    EXPECT_EQ(1u, QelRateTrackerGetSum(&microphone->inputFrameRate));
    QelClientMediaSessionDestroyConnection(s, 1);
    EXPECT_EQ(7u, SendTone(s, 200));

    // Application data without a connection of its own goes out on the
    // video connection, through the application shaper.
    ASSERT_NE(nullptr, net.Register(QEL_SOURCETYPE_APPLICATION, 400));
    const uint64_t reallocations = QelClientMediaSessionReallocationsForTesting();
    QelClientMediaSessionEnableEncoder(s, 400, nullptr, nullptr);
    EXPECT_EQ(reallocations + 1, QelClientMediaSessionReallocationsForTesting());
    EXPECT_TRUE(QelMediaConnectionIsEnabled(video));
    EXPECT_FALSE(ShaperStopped(s, 2));
    EXPECT_EQ(100u + 12 + 28, SendPacket(s, 2, 400, 1, 100, 1));
    EXPECT_TRUE(qeltest::WaitFor([&] { return video->rtpPacketsSent.load() == 1; },
                                 std::chrono::milliseconds(2000)));
    EXPECT_GT(Tracker(s, 2, 8), 0u); // counted when handed over
    QelClientMediaSessionDisableEncoder(s, 400);

    // A retransmission (no capture time) leaves from the HIGH queue and is
    // counted in the HIGH and the sent trackers, not as fresh media.
    QelClientSender* second = net.Register(QEL_SOURCETYPE_VIDEO, 110);
    ASSERT_NE(nullptr, second);
    QelClientMediaSessionEnableEncoder(s, 100, nullptr, nullptr);
    QelClientMediaSessionEnableEncoder(s, 110, nullptr, nullptr);
    EXPECT_EQ(2u, QelClientMediaSessionGetNumEnabledSources(s, 0));
    EXPECT_EQ(100u + 12 + 28, SendPacket(s, 0, 100, 7, 100, QEL_TIME_NEVER));
    EXPECT_TRUE(qeltest::WaitFor([&] { return video->rtpPacketsSent.load() == 2; },
                                 std::chrono::milliseconds(2000)));
    // The shaper thread counts the packet after it went out.
    EXPECT_TRUE(qeltest::WaitFor([&] { return Tracker(s, 0, 1) > 0 && Tracker(s, 0, 2) > 0; },
                                 std::chrono::milliseconds(2000)));
    EXPECT_EQ(0u, Tracker(s, 0, 8));
    QelClientSendStats stats;
    QelClientSenderGetStats(camera, &stats);
    EXPECT_EQ(100u + 12 + 16, stats.totalBytesSent); // what went on the wire, less IP and UDP

    // Disabling one of two video senders reallocates at once; disabling the
    // last stops the shaper and the connection and leaves the reallocation
    // to the timer.
    uint64_t before = QelClientMediaSessionReallocationsForTesting();
    QelClientMediaSessionDisableEncoder(s, 110);
    EXPECT_EQ(before + 1, QelClientMediaSessionReallocationsForTesting());
    EXPECT_FALSE(ShaperStopped(s, 0));
    before = QelClientMediaSessionReallocationsForTesting();
    QelClientMediaSessionDisableEncoder(s, 100);
    EXPECT_EQ(before, QelClientMediaSessionReallocationsForTesting());
    EXPECT_TRUE(ShaperStopped(s, 0));
    EXPECT_FALSE(QelMediaConnectionIsEnabled(video));
    EXPECT_EQ(0u, QelClientMediaSessionGetNumEnabledSources(s, 0));

    // Text has no shaper: its packets go out at once.
    ASSERT_NE(nullptr, net.Register(QEL_SOURCETYPE_TEXT, 500));
    const uint32_t sent = SendPacket(s, 3, 500, 1, 20, 1);
    EXPECT_EQ(20u + 12 + 16 + 28, sent) << "the packet was dropped"; // with the own elements
    EXPECT_TRUE(qeltest::WaitFor([&] { return text->rtpPacketsSent.load() == 1; },
                                 std::chrono::milliseconds(2000)));

    // Unregistering by the secondary id takes both entries.
    QelClientMediaSessionUnregisterLocalSource(s, 101);
    EXPECT_EQ(nullptr, QelClientMediaSessionGetSendStream(s, 100));
    EXPECT_EQ(nullptr, QelClientMediaSessionGetSendStream(s, 101));
}

// The energy element of audio packets: the level's magnitude in 7 bits,
// speech in the top bit, under the audio connection's energy id; levels
// the element cannot carry are clamped.
TEST(ClientMediaSessionSendTest, EnergyElementOfAudioPackets)
{
    if (!qeltest::InNetworkNamespace())
        return;
    clienttest::LoopbackSession net;
    QelClientMediaSession* s = &net.session;
    QelMediaConnection* audio = net.Connect(QEL_SOURCETYPE_AUDIO, {{0, "PCMU", 8000, 1}});
    ASSERT_NE(nullptr, audio);
    ASSERT_EQ(8, QelMediaConnectionGetTxRtpExtension(audio, QEL_OWN_EXTENSION_ENERGY));
    static std::vector<std::vector<uint8_t>> extensions;
    extensions.clear();
    s->sendPacket = [](QelClientMediaSession*, uint32_t, const QelRtpHeader*,
                       const QelDataBuffer* extension, const QelDataBuffer*, QelTime, bool, bool,
                       bool, uint32_t)
    {
        const uint8_t* p = QelDataBufferGetDataConst(extension);
        extensions.emplace_back(p, p + QelDataBufferGetLength(extension));
    };
    QelClientSender* sender = net.Register(QEL_SOURCETYPE_AUDIO, 200);
    ASSERT_NE(nullptr, sender);
    const struct
    {
        int8_t level;
        bool speech;
        uint8_t element;
    } cases[] = {
        {-37, true, 0xA5},  {-5, false, 0x05}, {-127, false, 0x7F},
        {-128, true, 0xFF}, // one below the element's range: sent as -127, not as 0
        {0, true, 0x80},
    };
    for (const auto& c : cases)
    {
        QelClientSenderSetEnergyAndSpeech(sender, c.level, c.speech);
        QelDataBuffer packet;
        QelDataBufferConstruct(&packet, 160, a);
        QelDataBufferSetLength(&packet, 160);
        QelEncoderPacketMetaData meta{};
        meta.timestampIncrement = 160;
        meta.elapsedTime = 1;
        EXPECT_EQ(160u + 12 + 4 + 16 + 28,
                  QelClientSenderSendEncodedFrame(sender, &packet, &meta, nullptr, false));
        QelDataBufferDestruct(&packet);
        ASSERT_FALSE(extensions.empty());
        EXPECT_EQ((std::vector<uint8_t>{0x80, c.element}), extensions.back()) << int(c.level);
    }
    s->sendPacket = nullptr;
}

} // namespace
