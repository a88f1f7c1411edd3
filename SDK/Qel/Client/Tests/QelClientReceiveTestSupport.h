/*
 * Gives each test a running session and gathers what comes out of it in one World, which the
 * plug-in functions reach through g_world and the session callbacks through their user pointer. A
 * test registers a source, hands packets in with Deliver, and checks the result through Decodes,
 * Events and Stats. The recorded lists share one mutex, because callbacks may run on other threads
 * than the test's. Setup goes from client initialization through engine, transport and timers to
 * the session, and teardown takes them down in the opposite order.
 */
#pragma once
// A media session with a video (AVPF) and an audio connection on 127.0.0.1
// and fake decoders that record what reaches them, for the receiver and
// receive-path tests. Packets are handed to the session's RTP handler as
// the RTP session would, after its RTCP accounting of the sending member.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QelClientInit.h"
#include "QelClientMediaSession.h"
#include "QelClientReceiver.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Audio/Common/QelPcmFrame.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/MediaPayload/Tests/QelMediaConnectionTestSupport.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace rxtest
{

// What one fake decoder was given.
struct Decoded
{
    std::string codec;
    uint32_t ssrc;
    uint16_t seq;
    uint8_t pt;
    std::vector<uint8_t> bytes;
    uint32_t ts;
    bool marker;
};

// The mutex covers the recorded lists. The fake decoders read nackWindow and sample without taking
// it, so a test should set them while no packets are being decoded.
struct World
{
    std::mutex mutex;
    // The created and destroyed entries come from the session's callbacks, the freed ones from
    // FakeDestroy, so their order shows when a decoder was announced as gone and when its memory
    // went.
    std::vector<std::string> events; // "created X", "destroyed X", "freed X"
    std::vector<Decoded> decoded;
    std::vector<int32_t> energies; // of the delivered audio frames
    std::vector<bool> speech;
    uint32_t nackWindow = 256;
    int16_t sample = 0; // every sample of the audio frames the decoders make
    // Takes the mutex itself, so a caller must not already hold it.
    void Add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
};

// FakeDestroy, FakeDecode and FakeNackWindow are given only a decoder, so they find the test's
// World here. It has to stay set until the session is destructed, since freeing a decoder still
// logs an event.
inline World* g_world = nullptr;

inline std::string CodecOf(const QelDecoder* d)
{
    return QelMediaGetCodecMimeTypeCStr(&d->media);
}

// Declared ahead because FakeCreate hands this table to the base constructor while the table in
// turn points at FakeCreate.
const QelDecoderPlugIn* FakeDecoderTable();

// Allocates with new and ignores the allocator it is offered; FakeDestroy is the matching delete.
inline QelDecoder* FakeCreate(const QelSource*, const QelMedia* media, QelClientReceiver* owner,
                              void*, QelAllocator*)
{
    auto* d = new QelDecoder;
    QelDecoderConstructBase(d, FakeDecoderTable(), media, owner);
    return d;
}

inline void FakeDestroy(QelDecoder* d)
{
    // The codec name is read from the decoder's media, so the event is logged before the decoder
    // is destructed.
    g_world->Add("freed " + CodecOf(d));
    QelDecoderDestruct(d);
    delete d;
}

// Records the packet; an audio decoder hands out one frame of its samples.
inline bool FakeDecode(QelDecoder* d, const QelRtpHeader* header, QelMediaPayload* payload)
{
    const QelMediaDescription* pkt = QelMediaPayloadFindMediaDescriptionByFormat(
        payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET));
    Decoded rec{CodecOf(d),
                QelRtpHeaderGetSourceId(header),
                QelRtpHeaderGetSequenceNumber(header),
                QelRtpHeaderGetPayloadType(header),
                {},
                QelRtpHeaderGetTimestamp(header),
                QelRtpHeaderHasMarker(header)};
    // A payload without a packet description is still recorded, with empty bytes, so a test can
    // count it.
    if (pkt != nullptr)
    {
        const uint8_t* p = QelMediaDescriptionGetDataPtrConst(pkt);
        rec.bytes.assign(p, p + QelMediaDescriptionGetDataLen(pkt));
    }
    {
        // The lock ends with this block, before the frame is handed on below: receivedMedia locks
        // the same mutex, which is not recursive, and would deadlock if called on this thread with
        // the lock held.
        std::lock_guard<std::mutex> lock(g_world->mutex);
        g_world->decoded.push_back(rec);
    }
    // The clock rate tells audio from video here: FAKEA runs at 8000, FAKEV and FAKEW at 90000.
    // Each audio packet yields one frame of 80 equal samples, 10 ms at 8000 Hz, however many bytes
    // the packet carried.
    if (QelMediaGetClockRate(&d->media) == 8000)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        QelPcmFrame pcm;
        QelPcmFrameConstruct(&pcm, 16, 8000, 1, a);
        std::vector<int16_t> samples(80, g_world->sample);
        QelPcmFrameSetSamples(&pcm, 80, samples.data());
        QelAudioFrame frame;
        QelAudioFrameConstruct(&frame, &pcm, 0, 0, a);
        QelDecoderFrameReady(d, &frame.base, nullptr);
        // Both objects live on this stack, and the frame goes before the PCM frame it was
        // constructed from.
        QelAudioFrameDestruct(&frame);
        QelPcmFrameDestruct(&pcm);
    }
    return true;
}

inline uint32_t FakeNackWindow(QelDecoder*)
{
    return g_world->nackWindow;
}

inline const QelDecoderPlugIn* FakeDecoderTable()
{
    // Built once, on the first call, and shared by all three fake codecs. Entries not assigned
    // below keep the zero value from the braces.
    static QelDecoderPlugIn table = []
    {
        QelDecoderPlugIn t{};
        t.create = FakeCreate;
        t.destroy = FakeDestroy;
        t.decode = FakeDecode;
        t.getNackWindowSize = FakeNackWindow;
        return t;
    }();
    return &table;
}

inline bool AlwaysRtx(const QelMedia*)
{
    return true;
}

// One RTP packet as the session's handler receives it.
struct Packet
{
    QelRtpHeader header;
    QelDataBuffer data;
    Packet(uint32_t ssrc, uint8_t pt, uint16_t seq, uint32_t ts, const std::vector<uint8_t>& bytes)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        QelRtpHeaderConstruct(&header, a);
        QelRtpHeaderSetSourceId(&header, ssrc);
        QelRtpHeaderSetPayloadType(&header, pt);
        QelRtpHeaderSetSequenceNumber(&header, seq);
        QelRtpHeaderSetTimestamp(&header, ts);
        QelDataBufferConstruct(&data, bytes.size(), a);
        // An empty vector may return a null data pointer, so nothing is written for a packet
        // without payload.
        if (!bytes.empty())
            QelDataBufferWriteBytes(&data, bytes.data(), bytes.size());
        // Puts the position at the start, so that reading begins with the first payload byte and
        // not where writing left off.
        QelDataBufferSetBitPosition(&data, 0);
    }
    ~Packet()
    {
        QelDataBufferDestruct(&data);
        QelRtpHeaderDestruct(&header);
    }
};

// The payload table of a packet, "#PKT" and optionally "#ENG".
struct Payload
{
    QelMediaPayload payload;
    // An empty energy vector means that no energy entry is inserted at all, not one of length
    // zero.
    explicit Payload(const Packet& p, const std::vector<uint8_t>& energy = {})
    {
        QelAllocator* a = QelMallocAllocatorGet();
        QelMediaPayloadConstructDefault(&payload, a);
        Insert(QEL_MEDIA_PAYLOAD_KEY_PACKET, QelDataBufferGetDataConst(&p.data),
               QelDataBufferGetLength(&p.data));
        if (!energy.empty())
            Insert(QEL_MEDIA_PAYLOAD_KEY_ENERGY, energy.data(), energy.size());
    }
    void Insert(const char* key, const uint8_t* bytes, size_t length)
    {
        QelMediaDescription d;
        QelMediaDescriptionConstructFromBuffer(&d, QelMediaFormatKeyFromCStr(key), bytes, length,
                                               QelMallocAllocatorGet());
        QelMediaPayloadInsertMediaDescriptionByFormat(&payload, QelMediaFormatKeyFromCStr(key), &d);
        QelMediaDescriptionDestruct(&d);
    }
    ~Payload() { QelMediaPayloadDestruct(&payload); }
};

class ReceiveTest : public ::testing::Test
{
  public:
    static constexpr uint32_t kVideoSsrc = 1000;
    // Passed to Register as the secondary id of the source whose primary id is kVideoSsrc.
    static constexpr uint32_t kVideoRtxSsrc = 1001;
    static constexpr uint32_t kAudioSsrc = 2000;

    void SetUp() override
    {
        // Returning from SetUp does not stop the test body, so each test has to check inside
        // itself and return before it touches the session.
        inside = qeltest::InNetworkNamespace();
        if (!inside)
            return;
        g_world = &world;
        ASSERT_TRUE(QelClientInitialize());
        runner = std::make_unique<qeltest::EngineRunner>();
        runner->Start(QelTimeMsecs(10));
        // The transport takes an array of engine pointers; the address of this one pointer serves
        // as an array of length 1.
        QelSocketEngine* engine = &runner->engine;
        ASSERT_NE(nullptr, QelUdpTransportConstructEx(&udp, &engine, 1, a));
        // A failed ASSERT leaves SetUp early, yet TearDown still runs. This flag and built tell it
        // whether the transport and the session exist to be destructed.
        haveUdp = true;
        QelTimerManagerConstruct(&timers, 64, 1, a);
        // The last argument comes back as the user pointer u in the callbacks set below, which
        // cast it to World.
        ASSERT_NE(nullptr, QelClientMediaSessionConstruct(&session, "cname", "name", false, nullptr,
                                                          &timers, a, &world));
        built = true;
        session.decoderCreated =
            [](QelClientMediaSession*, QelRtpSourceId, QelDecoder* d, void* u, void*)
        { static_cast<World*>(u)->Add("created " + CodecOf(d)); };
        session.decoderDestroyed =
            [](QelClientMediaSession*, QelRtpSourceId, QelDecoder* d, void* u, void*)
        { static_cast<World*>(u)->Add("destroyed " + CodecOf(d)); };
        session.receivedMedia =
            [](QelClientMediaSession*, QelRtpSourceId, void* u, void*, uint32_t, QelMediaFrame* f)
        {
            // Frames that are not audio cast to null and are left out, so energies and speech
            // describe audio only.
            auto* w = static_cast<World*>(u);
            QelAudioFrame* audio = QelAudioFrameCastFromMediaFrame(f);
            if (audio == nullptr)
                return;
            // Both lists grow under one lock, so the same index in energies and speech refers to
            // the same frame.
            std::lock_guard<std::mutex> lock(w->mutex);
            w->energies.push_back(QelAudioFrameGetEnergy(audio));
            w->speech.push_back(QelAudioFrameGetSpeechDetected(audio));
        };
        // Only FAKEV gets an encoder plug-in, and doesRtx is the one entry filled in; the rest
        // stay zero from the member's initializer.
        encoder.doesRtx = AlwaysRtx;
        for (const char* name : {"FAKEV", "FAKEW", "FAKEA"})
            QelClientMediaSessionRegisterDecoderPlugIn(&session, name, FakeDecoderTable(), nullptr);
        QelClientMediaSessionRegisterEncoderPlugIn(&session, "FAKEV", &encoder, nullptr);
        // Payload types 96 and 98 belong to video, 0 to audio, and 120 is left for the FEC media
        // set below.
        video = Create(QEL_SOURCETYPE_VIDEO, QEL_PROFILE_AVPF,
                       {{96, "FAKEV", 90000}, {98, "FAKEW", 90000}});
        audio = Create(QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF, {{0, "FAKEA", 8000}});
        ASSERT_NE(nullptr, video);
        ASSERT_NE(nullptr, audio);
        QelMedia fec;
        QelMediaConstructUlpFec(&fec, 120, 90000, a);
        QelClientMediaSessionSetFecMedia(&session, 0, &fec);
        QelMediaDestruct(&fec);
    }
    void TearDown() override
    {
        if (!inside)
            return;
        // The session goes first, while the timers, the transport and the engine it was built on
        // still exist and g_world can still take the events of decoders being freed.
        if (built)
            QelClientMediaSessionDestruct(&session);
        QelTimerManagerDestruct(&timers);
        if (haveUdp)
            QelUdpTransportDestruct(&udp);
        runner.reset();
        QelClientUninitialize();
        g_world = nullptr;
    }

    QelMediaConnection*
    Create(QelSourceType type, int32_t profile,
           const std::vector<std::tuple<uint32_t, const char*, uint32_t>>& formats)
    {
        QelConnection c;
        QelConnectionConstruct(&c, 1, type, profile, a);
        mctest::AddLoopbackComponents(&c, QelUdpTransportGetTransport(&udp), a);
        QelVector_QelMedia media;
        QelVector_QelMediaConstructDefault(&media, a);
        // Each entry is payload type, codec name and clock rate, such as 96, FAKEV, 90000. The
        // rate is assigned separately because the constructor call does not take one.
        for (auto [pt, codec, rate] : formats)
        {
            QelMedia m;
            QelMediaConstruct(&m, pt, codec, a);
            m.clockRate = rate;
            QelVector_QelMediaPushBack(&media, &m);
            QelMediaDestruct(&m);
        }
        QelConnectionSetMedia(&c, &media);
        QelVector_QelMediaDestruct(&media);
        QelMediaConnection* mc = QelClientMediaSessionCreateConnection(&session, &c);
        QelConnectionDestruct(&c);
        return mc;
    }

    // A secondary id of 0 means none is set. The name is applied only if registration succeeded;
    // otherwise the caller gets null.
    QelClientReceiver* Register(QelSourceType type, uint32_t id, uint32_t secondary = 0,
                                const char* name = nullptr)
    {
        QelSource source;
        QelSourceConstruct(&source, type, id, a);
        if (secondary != 0)
            QelSourceSetSecondaryId(&source, secondary);
        QelClientReceiver* r =
            QelClientMediaSessionRegisterRemoteSource(&session, &source, nullptr);
        QelSourceDestruct(&source);
        if (r != nullptr && name != nullptr)
            QelClientReceiverSetName(r, name);
        return r;
    }

    // As the RTP session delivers: its RTCP accounting of the member, then
    // the session's handler.
    void Deliver(QelMediaConnection* mc, const Packet& p)
    {
        QelRtcpSessionRtpReceived(&mc->rtpSession.rtcp, &p.header, &p.data);
        QelClientMediaSessionOnRtpReceived(&mc->rtpSession, &p.header, &p.data, true, nullptr);
    }

    // Callbacks set after the transport threads started are published to
    // them through the caller guard, which every handler enters first.
    void Publish()
    {
        // Nothing needs doing between the two calls, as passing through the guard is the purpose.
        // Leave runs only after a successful enter, which keeps them paired.
        if (QelCallerGuardEnterCallback(&session.callerGuard))
            QelCallerGuardLeaveCallback(&session.callerGuard);
    }

    // Returns a copy made under the lock, so a test can walk it while callbacks keep appending to
    // the original.
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(world.mutex);
        return world.events;
    }
    std::vector<Decoded> Decodes()
    {
        std::lock_guard<std::mutex> lock(world.mutex);
        return world.decoded;
    }
    QelClientReceiveStats Stats(QelClientReceiver* r)
    {
        QelClientReceiveStats s;
        QelClientReceiveStatsConstruct(&s);
        QelClientReceiverGetStats(r, &s);
        return s;
    }

    bool inside = false;
    World world;
    QelAllocator* a = QelMallocAllocatorGet();
    // Held by pointer so that the runner can be created after client initialization and reset
    // before uninitialization, not tied to the fixture's own lifetime.
    std::unique_ptr<qeltest::EngineRunner> runner;
    QelUdpTransport udp;
    bool haveUdp = false;
    QelTimerManager timers;
    QelClientMediaSession session;
    bool built = false;
    QelEncoderPlugIn encoder{};
    QelMediaConnection* video = nullptr;
    QelMediaConnection* audio = nullptr;
};

} // namespace rxtest
