#pragma once
// A client media session over real UDP on 127.0.0.1 for the tests of the
// send path and of the codec plug-ins behind it: negotiated connections
// with the own header extensions, connected either to a peer port of the
// test's choice (ffmpeg, GStreamer, a plain socket) or to their own local
// view, and local sources registered as real client senders. Call it inside
// a network namespace of the test's own (qeltest::InNetworkNamespace).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Client/QelClientInit.h"
#include "SDK/Qel/Client/QelClientMediaSession.h"
#include "SDK/Qel/Client/QelClientSender.h"
#include "SDK/Qel/MediaPayload/QelOwnNegotiation.h"
#include "SDK/Qel/Os/QelTimerLoop.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"

namespace clienttest
{

// One negotiated format: payload type, encoding name, clock rate, channels.
struct Format
{
    uint32_t payloadType;
    std::string name;
    uint32_t clockRate;
    uint32_t channels;
};

class LoopbackSession
{
  public:
    // enginePeriod: the longest wait of the socket engine's thread (0: it
    // wakes for events only).
    explicit LoopbackSession(QelTime enginePeriod = QelTimeMsecs(10))
    {
        EXPECT_TRUE(QelClientInitialize());
        runner = std::make_unique<qeltest::EngineRunner>();
        runner->Start(enginePeriod);
        QelSocketEngine* engine = &runner->engine;
        EXPECT_NE(nullptr, QelUdpTransportConstructEx(&udp, &engine, 1, a));
        EXPECT_NE(nullptr, QelTimerLoopConstruct(&loop, "Timers", 0, 1, a));
        built =
            QelClientMediaSessionConstruct(&session, "cname", "name", false, nullptr,
                                           QelTimerLoopGetTimerManager(&loop), a, this) != nullptr;
        EXPECT_TRUE(built);
    }
    ~LoopbackSession()
    {
        if (built)
            QelClientMediaSessionDestruct(&session);
        QelTimerLoopStop(&loop);
        QelTimerLoopDestruct(&loop);
        QelUdpTransportDestruct(&udp);
        runner.reset();
        QelClientUninitialize();
    }
    LoopbackSession(const LoopbackSession&) = delete;
    LoopbackSession& operator=(const LoopbackSession&) = delete;

    // An AVPF offer of the type with the formats, with the own extensions;
    // its components at the host (port 0: any free one; else port and
    // port + 1), by default this session's. The caller destructs it.
    void Offer(QelConnection* c, QelSourceType type, const std::vector<Format>& formats,
               uint16_t port = 0, const std::string& at = "")
    {
        QelConnectionConstruct(c, 1, type, QEL_PROFILE_AVPF, a);
        QelConnectionAddZeltoExtensionHeaders(c, a);
        for (int32_t component : {QEL_COMPONENT_RTP, QEL_COMPONENT_RTCP})
        {
            const std::string text =
                (at.empty() ? host : at) + ":" +
                std::to_string(port == 0 ? 0 : port + (component == QEL_COMPONENT_RTCP ? 1 : 0));
            QelSocketAddress socketAddress;
            QelSocketAddressConstructCStr(&socketAddress, text.c_str());
            QelTransportAddress address;
            QelTransportAddressConstructFromSocketAddress(
                &address, QelUdpTransportGetTransport(&udp), &socketAddress);
            QelComponent part;
            QelComponentConstruct(&part, component, nullptr, a);
            QelComponentAddAddress(&part, &address);
            QelConnectionAddComponent(c, &part);
            QelComponentDestruct(&part);
            QelTransportAddressDestruct(&address);
            QelSocketAddressDestruct(&socketAddress);
        }
        QelVector_QelMedia media;
        QelVector_QelMediaConstructDefault(&media, a);
        for (const Format& f : formats)
        {
            QelMedia m;
            QelMediaConstruct(&m, f.payloadType, f.name.c_str(), a);
            m.clockRate = f.clockRate;
            m.numberOfChannels = f.channels;
            QelVector_QelMediaPushBack(&media, &m);
            QelMediaDestruct(&m);
        }
        QelConnectionSetMedia(c, &media);
        QelVector_QelMediaDestruct(&media);
    }

    // The type's connection, not connected yet (port as for Offer).
    QelMediaConnection* Create(QelSourceType type, const std::vector<Format>& formats,
                               uint16_t port = 0)
    {
        QelConnection local;
        Offer(&local, type, formats, port);
        QelMediaConnection* mc = QelClientMediaSessionCreateConnection(&session, &local);
        QelConnectionDestruct(&local);
        EXPECT_NE(nullptr, mc);
        return mc;
    }

    // The type's connection, connected to a peer listening at port (and
    // port + 1 for RTCP) on this session's host, or with port 0 to its own
    // local view.
    QelMediaConnection* Connect(QelSourceType type, const std::vector<Format>& formats,
                                uint16_t port = 0)
    {
        QelMediaConnection* mc = Create(type, formats);
        if (mc == nullptr)
            return nullptr;
        QelConnection remote;
        if (port == 0)
            QelMediaConnectionGetLocalConnection(mc, &remote);
        else
            Offer(&remote, type, formats, port);
        EXPECT_TRUE(QelMediaConnectionConnect(mc, &remote, false));
        QelConnectionDestruct(&remote);
        return mc;
    }

    void RegisterEncoder(const char* name, const QelEncoderPlugIn* plugIn, void* userData = nullptr)
    {
        EXPECT_NE(nullptr,
                  QelClientMediaSessionRegisterEncoderPlugIn(&session, name, plugIn, userData));
    }

    // A registered local source (secondary id 0: none); the sender is
    // borrowed from the session.
    QelClientSender* Register(QelSourceType type, uint32_t id, uint32_t secondaryId = 0,
                              uint32_t* result = nullptr)
    {
        QelSource source;
        QelSourceConstruct(&source, type, id, a);
        if (secondaryId != 0)
        {
            source.secondaryId = secondaryId;
            source.hasSecondaryId = true;
        }
        uint32_t ignored = 0;
        QelClientSender* sender = QelClientMediaSessionRegisterLocalSource(
            &session, &source, nullptr, result ? result : &ignored);
        QelSourceDestruct(&source);
        return sender;
    }

    bool Select(uint32_t id, const Format& f)
    {
        QelMedia m;
        QelMediaConstruct(&m, f.payloadType, f.name.c_str(), a);
        m.clockRate = f.clockRate;
        m.numberOfChannels = f.channels;
        const bool ok = QelClientMediaSessionSelectEncoder(&session, id, &m);
        QelMediaDestruct(&m);
        return ok;
    }

    // A 1 kHz tone of the amplitude, in 20 ms frames at the rate, the
    // samples generated so far continued.
    std::vector<int16_t> ToneFrame(uint32_t rate, double amplitude)
    {
        std::vector<int16_t> frame(rate / 50);
        for (int16_t& v : frame)
            v = static_cast<int16_t>(
                std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * toneSamples++ / rate)));
        return frame;
    }

    // Feeds the source frames of a 1 kHz tone in real time (20 ms apart)
    // with the given level and speech flag; the statuses of SendFrameEx that
    // were not 0.
    std::vector<uint32_t> SendTone(uint32_t id, uint32_t rate, size_t frames, double amplitude,
                                   int32_t energy, std::vector<int16_t>* sent = nullptr)
    {
        std::vector<uint32_t> failures;
        auto next = std::chrono::steady_clock::now();
        for (size_t f = 0; f < frames; ++f)
        {
            std::vector<int16_t> samples = ToneFrame(rate, amplitude);
            if (sent != nullptr)
                sent->insert(sent->end(), samples.begin(), samples.end());
            QelPcmFrame pcm;
            QelPcmFrameConstruct(&pcm, 16, rate, 1, a);
            QelPcmFrameSetSamples(&pcm, static_cast<uint32_t>(samples.size()), samples.data());
            QelAudioFrame frame;
            QelAudioFrameConstruct(&frame, &pcm, QelTimeGetCurrentMonotonicTime(), 0, a);
            QelAudioFrameSetEnergy(&frame, energy);
            QelAudioFrameSetSpeechDetected(&frame, true);
            const uint32_t status =
                QelClientMediaSessionSendFrameEx(&session, id, QelAudioFrameGetBase(&frame));
            if (status != 0)
                failures.push_back(status);
            QelAudioFrameDestruct(&frame);
            QelPcmFrameDestruct(&pcm);
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
        return failures;
    }

    QelAllocator* a = QelMallocAllocatorGet();
    std::string host = "127.0.0.1"; // where the local components are offered
    size_t toneSamples = 0;
    std::unique_ptr<qeltest::EngineRunner> runner;
    QelUdpTransport udp;
    QelTimerLoop loop; // the shapers' and the RTCP timers
    QelClientMediaSession session;
    bool built = false;
};

} // namespace clienttest
