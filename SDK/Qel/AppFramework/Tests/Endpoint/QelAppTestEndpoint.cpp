// A conference endpoint for end-to-end tests, driving the framework the way
// the application logic does: framework initialisation, the resource monitor
// (encoding share 55), a participant with the Opus, Speex and RED plug-ins,
// the join, a capturer with a virtual microphone and a virtual camera, a
// renderer drawing off screen with read-back, and a virtual speaker. The
// virtual devices run on a clock that follows real time. What it plays and
// what it shows go to files.
//
// qel_app_test_endpoint --port P --router URI [--mic tone.wav] [--seconds S]
// (without --mic it sends no audio)
//                       [--speaker out.raw] [--frames out.bgra] [--name N]
//                       [--log out.txt]
//                       [--camera pictures.yuyv] [--camera-size WxH]
//                       [--window WxH] [--linger-after OUTPUT]
// (with --linger-after it runs past its time until the endpoint whose
// output is in that file has printed "leaving", and 3 s more.)
// (without --camera it sends no video; the pictures, YUYV of the camera's
// size, 640x360 unless given, are played at 30 per second and looped,
// through the H.264 encoder plug-in.) With --frames,
// out.bgra.times gets one line a read-back picture: the monotonic clock in
// ms and the speaker samples played by then.
//                       [--pulse SERVER [--mic-device NAME] [--speaker-device NAME]]
// With --pulse the endpoint uses the Linux sound layer on that PulseAudio
// server (a PULSE_SERVER address) instead of the virtual devices, and real
// time: the microphone and the speaker are the listed devices of those names
// (without --mic-device it sends no audio, without --speaker-device it
// plays none).
//                       [--trust router.pem]
// With --trust the endpoint calls over TLS (the router's URI names
// transport=TLS), trusting the certificates of that file and checking the
// router's host name, and offers SRTP keys on its media, protected by the
// SRTP plug-in; at the end it prints "srtp <decoded RTP> <decoded RTCP>",
// the packets the plug-in authenticated.
// Prints "connected <ms>" once joined (the monotonic clock), "show <w> <h>"
// whenever the show parameters of the first slot change, "camera <n>" with
// the pictures the camera gave, "leaving <ms>" before it leaves, "held
// <awaiting an intra picture> <awaiting references>" with the pictures its
// receivers held back (the remote sources' statistics, summed) and "done" at
// the end; exits 0 on success.
#include <gtest/gtest.h> // the test support headers check with it; before X11's macros
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/QelAudioTesting.h"
#include "Platform/Camera/QelCameraTesting.h"
#include "Platform/Gl/QelGlTesting.h"
#include "Platform/Gl/Tests/QelGlTestSupport.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "Platform/Window/QelWindowTesting.h"
#include "SDK/Qel/AppFramework/QelAppCapturer.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/AppFramework/QelAppParticipant.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/AppFramework/QelAppTransport.h"
#include "SDK/Qel/Client/QelClientReceiver.h"
#include "SDK/Qel/Client/QelRemoteParticipant.h"
#include "SDK/Qel/AppFramework/Tests/QelAppCapturerTestSupport.h"
#include "SDK/Qel/AppFramework/Tests/QelAppParticipantTestSupport.h"
#include "SDK/Qel/ConferenceServer/Tls/QelCsTls.h"
#include "SDK/Qel/ConferenceServer/Tls/QelCsTlsTransport.h"
#include "SDK/Qel/Transport/QelTransportManager.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackDevice.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Ui/QelWindow.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusDecoderPlugIn.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusEncoderPlugIn.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusPlugIn.h"
#include "Samples/AudioPluginSamples/RedPlugin/QelRedDecoderPlugIn.h"
#include "Samples/AudioPluginSamples/RedPlugin/QelRedEncoderPlugIn.h"
#include "Samples/AudioPluginSamples/RedPlugin/QelRedPlugIn.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexDecoderPlugIn.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexEncoderPlugIn.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexPlugIn.h"
#include "Samples/CryptoPluginSamples/SrtpPlugin/SrtpPlugIn.h"
#include "Samples/CryptoPluginSamples/SrtpPlugin/SrtpPlugInTesting.h"

namespace
{

constexpr uint32_t kMicId = 7;
constexpr uint32_t kSpeakerId = 8;
constexpr uint32_t kRate = 32000;
constexpr char kCameraId[] = "cam";
constexpr uint32_t kReceiveBandwidth = 4000000; // bits per second

QelAllocator* Malloc()
{
    return QelMallocAllocatorGetDefault();
}

struct Options
{
    uint16_t port = 0;
    std::string router, mic, speaker, frames, log, name = "Endpoint";
    std::string pulse, micDevice, speakerDevice;
    double seconds = 3;
    std::string lingerAfter; // another endpoint's output: stay until it has left
    std::string camera;
    std::string trust; // secured: the trusted certificates
    uint32_t cameraWidth = 640, cameraHeight = 360;
    uint32_t width = 640, height = 360; // the renderer's window
};

bool ParseSize(const std::string& text, uint32_t* width, uint32_t* height)
{
    unsigned w = 0, h = 0;
    if (std::sscanf(text.c_str(), "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w % 2 != 0)
        return false;
    *width = w;
    *height = h;
    return true;
}

bool Parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--port")
            o->port = uint16_t(std::atoi(value.c_str()));
        else if (key == "--router")
            o->router = value;
        else if (key == "--mic")
            o->mic = value;
        else if (key == "--speaker")
            o->speaker = value;
        else if (key == "--frames")
            o->frames = value;
        else if (key == "--log")
            o->log = value;
        else if (key == "--name")
            o->name = value;
        else if (key == "--seconds")
            o->seconds = std::atof(value.c_str());
        else if (key == "--linger-after")
            o->lingerAfter = value;
        else if (key == "--camera")
            o->camera = value;
        else if (key == "--camera-size")
        {
            if (!ParseSize(value, &o->cameraWidth, &o->cameraHeight))
                return false;
        }
        else if (key == "--window")
        {
            if (!ParseSize(value, &o->width, &o->height))
                return false;
        }
        else if (key == "--pulse")
            o->pulse = value;
        else if (key == "--mic-device")
            o->micDevice = value;
        else if (key == "--speaker-device")
            o->speakerDevice = value;
        else if (key == "--trust")
            o->trust = value;
        else
            return false;
    }
    return o->port != 0 && !o->router.empty();
}

int64_t MonotonicMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Where the read-back pictures go, and when each came: the real clock and
// the speaker's samples, so that what was shown lines up with what was
// played.
struct FrameSink
{
    std::ofstream pictures, times;
    std::atomic<size_t> played{0}; // speaker samples, kept by the main thread
};

// Every read-back picture, appended as BGRA rows.
void OnFrame(const void* buffer, uint32_t bytes, uint32_t, uint32_t, void* sink)
{
    auto* s = static_cast<FrameSink*>(sink);
    s->pictures.write(static_cast<const char*>(buffer), bytes);
    s->times << MonotonicMs() << " " << s->played.load() << "\n";
}

// The camera's pictures, played in real time on the virtual camera.
struct CameraPlayer
{
    std::vector<uint8_t> pictures;
    size_t pictureBytes = 0;
    uint64_t delivered = 0;

    // Delivers every picture due by the given time since the start (ms),
    // at 30 a second.
    void DeliverDue(int64_t ms)
    {
        const size_t count = pictureBytes ? pictures.size() / pictureBytes : 0;
        while (count != 0 && int64_t(delivered * 1000 / 30) <= ms)
        {
            QelCameraVirtualDeliverPicture(
                kCameraId, pictures.data() + pictureBytes * (delivered % count), pictureBytes);
            ++delivered;
        }
    }
};

// The first slot's show parameters, printed when they change.
void ReportShow(QelAppRenderer* renderer, uint32_t* width, uint32_t* height)
{
    uint32_t w = 0, h = 0;
    {
        QelMutexLocker lock(&renderer->slotMutex);
        if (renderer->numEnabledSlots > 0 &&
            (renderer->slotShowParams[0].presence & QEL_SHOWPARAMS_WINDOW_SIZE) != 0)
        {
            w = renderer->slotShowParams[0].windowWidth;
            h = renderer->slotShowParams[0].windowHeight;
        }
    }
    if (w != *width || h != *height)
    {
        *width = w;
        *height = h;
        std::printf("show %u %u\n", w, h);
        std::fflush(stdout);
    }
}

// The speaker object over a device of the sound layer's lists, playing
// mono at the endpoints' rate.
QelAudioPlaybackDevice* NewSpeakerOf(const char* deviceName, uint32_t deviceId,
                                     const char* manufacturer)
{
    auto* speaker =
        static_cast<QelAudioPlaybackDevice*>(std::malloc(sizeof(QelAudioPlaybackDevice)));
    QelString name, id, maker;
    QelStringConstructCStr(&name, deviceName, Malloc());
    QelStringConstructCStr(&id, std::to_string(deviceId).c_str(), Malloc());
    QelStringConstructCStr(&maker, manufacturer, Malloc());
    QelAudioPlaybackDeviceConstruct(speaker, &name, &id, &maker, nullptr, false, Malloc());
    QelStringDestruct(&name);
    QelStringDestruct(&id);
    QelStringDestruct(&maker);
    speaker->samplingRate = kRate;
    speaker->numberOfChannels = 1;
    speaker->bitsPerSample = 16;
    return speaker;
}

QelAudioPlaybackDevice* NewSpeaker()
{
    QelAudioVirtualDevice out = {};
    out.id = kSpeakerId;
    out.name = "Virtual speaker";
    out.manufacturer = "Test";
    out.output = true;
    out.sampleRate = kRate;
    out.channels = 1;
    out.blockFrames = kRate / 100;
    if (!QelAudioVirtualAddDevice(&out))
        return nullptr;
    return NewSpeakerOf(out.name, kSpeakerId, out.manufacturer);
}

// The listed device of the direction by the name the list gives it.
bool FindListed(QelAudioDirection direction, const std::string& name, QelAudioDeviceEntry* out)
{
    QelAudioDeviceEntry entries[16];
    size_t count = 0;
    if (!QelAudioGetOps()->listDevices(direction, entries, 16, &count))
        return false;
    for (size_t i = 0; i < std::min<size_t>(count, 16); ++i)
        if (name == entries[i].name)
        {
            *out = entries[i];
            return true;
        }
    return false;
}

void FreeSpeaker(QelAudioPlaybackDevice* speaker)
{
    QelAudioPlaybackDeviceStop(speaker);
    QelAudioPlaybackDeviceRemoveAllStreams(speaker);
    QelAudioPlaybackDeviceDestruct(speaker);
    std::free(speaker);
}

// Whether the endpoint whose output is in the file has said it is leaving.
bool SaidLeaving(const std::string& file)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("leaving ", 0) == 0)
            return true;
    return false;
}

// Real time in steps of 10 ms: the virtual devices, when used, advance 10 ms
// of their clock each step, and what else is due runs at each step (given
// the ms since the start). With another endpoint's output to follow, the
// steps go on past the given time until that endpoint has left and 3 s
// more (30 s at most), so what follows its leave is seen however late a
// loaded machine started it.
// The pictures each remote source's receiver held back so far, by source id
// (kept after the source goes).
struct HeldPictures
{
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> bySource;

    void Update(QelAppRenderer* renderer)
    {
        QelMutexLocker lock(&renderer->sourceMutex);
        for (uint32_t n = 0; n <= QEL_APP_RENDERER_LIST_DISPLAY; ++n)
            for (QelRemoteSource* s = renderer->sourceLists[n].begin;
                 s != renderer->sourceLists[n].end; ++s)
            {
                QelClientReceiveStats stats{};
                const QelSource* properties = QelRemoteSourceGetProperties(s);
                if (properties != nullptr && QelRemoteSourceGetStats(s, &stats))
                    bySource[properties->id] = {QelClientReceiveStatsGetPicturesHeld(
                                                    &stats, QEL_PICTURES_HELD_AWAITING_INTRA),
                                                QelClientReceiveStatsGetPicturesHeld(
                                                    &stats, QEL_PICTURES_HELD_AWAITING_REFERENCES)};
            }
    }
    std::pair<uint64_t, uint64_t> Total() const
    {
        std::pair<uint64_t, uint64_t> total{0, 0};
        for (const auto& [id, held] : bySource)
        {
            total.first += held.first;
            total.second += held.second;
        }
        return total;
    }
};

void Play(double seconds, bool virtualDevices, const std::function<void(int64_t)>& step,
          const std::string& lingerAfter = "")
{
    auto next = std::chrono::steady_clock::now();
    const int planned = int(seconds * 100);
    int until = planned;
    bool left = lingerAfter.empty();
    for (int i = 0; i < until; ++i)
    {
        if (i + 1 == until && !left && until < planned + 3000)
        {
            left = SaidLeaving(lingerAfter);
            until = left ? std::min(i + 301, planned + 3000) : until + 10;
        }
        if (step)
            step(int64_t(i) * 10);
        if (virtualDevices)
            QelAudioVirtualRun(QelTimeMsecs(10));
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
}

// TLS signalling over the framework's TCP transport, registered as "TLS",
// and the SRTP plug-in's factory for the media.
struct Secured
{
    QelCsTlsTransport tls;
    SrtpFactory srtp;
    bool tlsUp = false, tlsBuilt = false, registered = false, srtpUp = false, srtpBuilt = false;
};

void TearDownSecured(Secured* s)
{
    if (s->registered)
        QelTransportManagerUnregisterTransport(QelTransportManagerGetDefault(),
                                               QelCsTlsTransportGetTransport(&s->tls));
    if (s->tlsBuilt)
        QelCsTlsTransportDestruct(&s->tls);
    if (s->srtpBuilt)
        SrtpFactoryDestruct(&s->srtp);
    if (s->srtpUp)
        SrtpPlugInUninitialize();
    if (s->tlsUp)
        QelCsTlsUninitialize();
    s->tlsUp = s->tlsBuilt = s->registered = s->srtpUp = s->srtpBuilt = false;
}

// The participant of a secured call: its listener on the TLS transport,
// verifying the router against the trusted certificates and its host name,
// ICE on loopback, and SRTP offered on every connection. 0 on success.
int32_t ConstructSecuredParticipant(QelAppParticipantHandle slot, uint16_t port, void* userData,
                                    const std::string& trust, Secured* s)
{
    QelAllocator* a = Malloc();
    s->tlsUp = QelCsTlsInitialize();
    s->srtpUp = s->tlsUp && SrtpPlugInInitialize();
    s->tlsBuilt =
        s->srtpUp &&
        QelCsTlsTransportConstruct(
            &s->tls, "TLS", QelAppParticipantGetTcpTransport(),
            QelSocketTimerLoopGetTimerManager(QelAppParticipantGetSocketTimerLoop()), a) != nullptr;
    QelTransport* tls = s->tlsBuilt ? QelCsTlsTransportGetTransport(&s->tls) : nullptr;
    s->registered = tls != nullptr &&
                    QelTransportManagerRegisterTransport(QelTransportManagerGetDefault(), tls);
    s->srtpBuilt = s->registered && SrtpFactoryConstruct(&s->srtp, a) != nullptr;
    if (!s->srtpBuilt)
        return -1;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    QelTransportAddress listener;
    if (QelTransportAddressConstructFromString(&listener, tls, address.c_str(), address.size()) ==
        nullptr)
        return -1;
    QelString none, authorities;
    QelStringConstructDefault(&none, a);
    QelStringConstructCStr(&authorities, trust.c_str(), a);
    bool ok =
        QelCsTlsTransportAddressSetTlsInfo(&listener, &none, &none, &none, &authorities, 0, 1);
    QelCsTlsTransportAddressEnableVerifyHostName(&listener);
    QelStringDestruct(&authorities);
    QelStringDestruct(&none);
    QelVector_QelTransportAddress listeners, media;
    QelVector_QelTransportAddressConstructDefault(&listeners, a);
    QelVector_QelTransportAddressConstructDefault(&media, a);
    ok = ok && QelVector_QelTransportAddressPushBack(&listeners, &listener);
    QelTransportAddressDestruct(&listener);
    QelTransportAddress udp;
    if (ok && QelTransportAddressConstructFromString(&udp, QelAppParticipantGetUdpTransport(),
                                                     "127.0.0.1:0", 11) != nullptr)
    {
        ok = QelVector_QelTransportAddressPushBack(&media, &udp);
        QelTransportAddressDestruct(&udp);
    }
    QelUri uri;
    QelUriConstructRavu(&uri, nullptr, "127.0.0.1", port, "TLS", a);
    const QelAppParticipantPrecedence precedence{};
    const int32_t code = ok ? QelAppParticipantConstructEx(
                                  slot, "Local", &uri, &listeners, &media, 1, nullptr, 0, false,
                                  &precedence, SrtpFactoryGetBase(&s->srtp), true, userData)
                            : -1;
    QelUriDestruct(&uri);
    QelVector_QelTransportAddressDestruct(&media);
    QelVector_QelTransportAddressDestruct(&listeners);
    return code;
}

bool WaitFor(const std::atomic<int>& flag, int ms)
{
    for (int i = 0; i < ms / 10 && flag.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag.load() != 0;
}

int Run(const Options& o)
{
    const bool filming = !o.camera.empty();
    CameraPlayer cameraPlayer;
    if (filming)
    {
        std::ifstream file(o.camera, std::ios::binary | std::ios::ate);
        cameraPlayer.pictures.resize(size_t(std::max<std::streamoff>(file.tellg(), 0)));
        file.seekg(0);
        file.read(reinterpret_cast<char*>(cameraPlayer.pictures.data()),
                  std::streamsize(cameraPlayer.pictures.size()));
        cameraPlayer.pictureBytes = size_t(o.cameraWidth) * o.cameraHeight * 2;
        if (cameraPlayer.pictures.size() < cameraPlayer.pictureBytes)
            return 4;
    }
    const bool pulse = !o.pulse.empty();
    if (pulse)
    {
        // The server's devices stream on their own, not through the voice
        // unit, from the start: the framework asks for the unit as it
        // starts.
        setenv("PULSE_SERVER", o.pulse.c_str(), 1);
        QelAudioLinuxSetVoiceUnitAllowedForTesting(false);
    }
    QelNetworkUseVirtualBackEndForTesting(true);
    if (!QelAppFrameworkInitialize() || !QelUiInitialize())
        return 2;
    qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
    if (!QelOpusPlugInInitialize() || !QelSpeexPlugInInitialize() || !QelRedPlugInInitialize())
        return 2;
    QelResourceMonitor monitor;
    QelResourceMonitorConstruct(&monitor);
    QelResourceMonitorSetEncodingCpuPct(&monitor, 55);

    std::atomic<int> connected{0};
    QelAppParticipant* slot = nullptr;
    Secured secured;
    const bool securing = !o.trust.empty();
    if ((securing ? ConstructSecuredParticipant(&slot, o.port, &connected, o.trust, &secured)
                  : qeltest::ConstructLoopbackParticipant(&slot, o.port, &connected, true, false,
                                                          {}, 0, true)) != 0)
    {
        TearDownSecured(&secured);
        return 3;
    }
    QelAppParticipantRegisterConnectCallback(
        &slot, [](QelAppParticipantHandle h, void*)
        { ++*static_cast<std::atomic<int>*>(QelAppParticipantGetUserData(h)); });
    QelAppParticipantRegisterEncoderPlugIn(&slot, "OPUS", QelOpusEncoderPlugInGetPlugIn(), nullptr);
    QelAppParticipantRegisterEncoderPlugIn(&slot, "SPEEX", QelSpeexEncoderPlugInGetPlugIn(),
                                           nullptr);
    QelAppParticipantRegisterEncoderPlugIn(&slot, "RED", QelRedEncoderPlugInGetPlugIn(), nullptr);
    QelAppParticipantRegisterDecoderPlugIn(&slot, "OPUS", QelOpusDecoderPlugInGetPlugIn(), nullptr);
    QelAppParticipantRegisterDecoderPlugIn(&slot, "SPEEX", QelSpeexDecoderPlugInGetPlugIn(),
                                           nullptr);
    QelAppParticipantRegisterDecoderPlugIn(&slot, "RED", QelRedDecoderPlugInGetPlugIn(), nullptr);
    QelAppParticipantSetAesOff(&slot);

    QelAudioCapturer* mic = nullptr;
    QelAudioPlaybackDevice* speaker = nullptr;
    bool sending = false;
    if (pulse)
    {
        // The devices of the server, in real time.
        QelAudioInitialize(&kQelAudioLinuxOps);
        QelAudioDeviceEntry in = {}, out = {};
        sending = !o.micDevice.empty();
        const bool playing = !o.speakerDevice.empty();
        if ((sending && !FindListed(QEL_AUDIO_INPUT, o.micDevice, &in)) ||
            (playing && !FindListed(QEL_AUDIO_OUTPUT, o.speakerDevice, &out)))
            return 4;
        if (sending)
            mic = qeltest::NewMicrophone(in.name, in.id, in.manufacturer);
        if (playing)
            speaker = NewSpeakerOf(out.name, out.id, out.manufacturer);
    }
    else
    {
        QelTimeSetManualMonotonicTimeForTesting(QelTimeGetCurrentMonotonicTime());
        QelAudioInitialize(&kQelAudioVirtualOps);
        QelAudioVirtualReset();
        // Without a programme the endpoint only listens: it sends no audio
        // source.
        sending = !o.mic.empty();
        mic = qeltest::NewVirtualMicrophone(kMicId, kRate);
        if (sending && !QelAudioVirtualSetWav(kMicId, o.mic.c_str()))
            return 4;
        speaker = NewSpeaker();
        if (!speaker)
            return 4;
    }
    // Without pictures the endpoint sends no video source.
    QelCameraInitialize(&kQelCameraVirtualOps);
    QelCameraVirtualReset();
    QelVideoCapturer camera;
    if (filming)
    {
        const QelCameraVirtualCamera cam = {kCameraId, "Virtual camera", "Test", 0};
        QelCameraVirtualAdd(&cam);
        QelMediaFormat yuyv;
        QelMediaFormatConstructFromCStr(&yuyv, "YUYV");
        const QelCameraMode mode = {yuyv.code, int32_t(o.cameraWidth), int32_t(o.cameraHeight),
                                    33333333};
        QelCameraVirtualSetModes(kCameraId, &mode, 1);
        QelString name, id, maker;
        QelStringConstructCStr(&name, cam.name, Malloc());
        QelStringConstructCStr(&id, cam.id, Malloc());
        QelStringConstructCStr(&maker, cam.manufacturer, Malloc());
        const bool made = QelVideoCapturerConstruct(&camera, &name, &id, &maker, Malloc());
        QelStringDestruct(&name);
        QelStringDestruct(&id);
        QelStringDestruct(&maker);
        if (!made)
            return 4;
    }

    QelAppCapturer capturer;
    if (!QelAppCapturerConstruct(&capturer, 16, 9, 124416000, nullptr, 0, nullptr, nullptr, &slot,
                                 nullptr, Malloc()) ||
        !QelAppCapturerSetMic(&capturer, mic, false) ||
        (sending && !QelAppCapturerStartAudio(&capturer)) ||
        (filming && (!QelAppCapturerSetCamera(&capturer, &camera, nullptr, false) ||
                     !QelAppCapturerStartVideo(&capturer))))
        return 5;

    QelWindowVirtualReset();
    QelGlVirtualReset();
    FrameSink frames;
    if (!o.frames.empty())
    {
        frames.pictures.open(o.frames, std::ios::binary);
        frames.times.open(o.frames + ".times");
    }
    std::vector<uint8_t> readBack(size_t(o.width) * o.height * 4);
    const QelAppRendererGlReadParams read = {
        1,      1, uint32_t(readBack.size()), readBack.data(), o.frames.empty() ? nullptr : OnFrame,
        &frames};
    QelAppRenderer2dLayoutOptions options;
    QelAppRenderer2dLayoutOptionsConstruct(&options, 16, 9, 30, 0, true, true, false);
    QelAppRenderer renderer;
    if (!QelAppRendererConstruct(&renderer, o.width, o.height, 0, &options, 9, -1, &monitor,
                                 nullptr, nullptr, slot, &read, nullptr, false, false, Malloc()))
        return 6;
    QelAppRendererStart(&renderer);
    QelAppRendererSetSpeakers(&renderer, speaker, false, 0);
    // The decode budgets as the application logic hands them on: the
    // monitor's decoding share of the processor and the user's receive
    // bandwidth. Without them no participant limit is known and the router
    // is never asked for a selection, so no remote video gets a tile.
    QelAppRendererUpdateResources_(&renderer, &monitor);
    QelAppRendererResetReceiveBandwidth(&renderer, kReceiveBandwidth);

    // The router answers as a focus: told so when the call connects, the
    // renderer keeps remote cameras in the automatic video mode, so that the
    // router's selection docks them in its tiles.
    QelUri routerUri;
    QelUriConstructCStr(&routerUri, o.router.c_str(), Malloc());
    const bool joined = QelAppParticipantJoin(&slot, &routerUri) && WaitFor(connected, 5000);
    QelUriDestruct(&routerUri);
    if (!joined)
        return 7;
    // The conference exists from now on: it hears how many participants to
    // select.
    QelAppRendererRefreshDecodeStreams(&renderer);
    std::printf("connected %lld\n", static_cast<long long>(MonotonicMs()));
    std::fflush(stdout);

    HeldPictures held;
    {
        // What the endpoint logged while it ran, when asked for.
        std::unique_ptr<qeltest::LogCapture> log;
        if (!o.log.empty())
            log = std::make_unique<qeltest::LogCapture>(
                qeltest::LogCapture::AllCategoriesUpTo{"info"});
        uint32_t showWidth = 0, showHeight = 0;
        int64_t heldAt = 0;
        Play(
            o.seconds, !pulse,
            [&](int64_t ms)
            {
                if (filming)
                    cameraPlayer.DeliverDue(ms);
                frames.played.store(QelAudioVirtualRecordingSize(kSpeakerId));
                ReportShow(&renderer, &showWidth, &showHeight);
                if (ms >= heldAt)
                {
                    held.Update(&renderer);
                    heldAt = ms + 100;
                }
            },
            o.lingerAfter);
        held.Update(&renderer);
        if (log)
        {
            // Each line after the monotonic clock in ms when it was logged,
            // as the other times the endpoint prints.
            timespec wall{};
            clock_gettime(CLOCK_REALTIME, &wall);
            const int64_t wallMs = int64_t(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000;
            const int64_t offset = wallMs - MonotonicMs();
            std::ofstream out(o.log);
            for (const qeltest::LogLine& line : log->Lines())
                out << line.time / 1000000 - offset << " " << line.message << "\n";
        }
    }
    if (sending)
        QelAppCapturerStopAudio(&capturer, false);
    if (filming)
    {
        QelAppCapturerStopVideo(&capturer);
        std::printf("camera %llu\n", static_cast<unsigned long long>(cameraPlayer.delivered));
    }
    if (!o.speaker.empty() && !pulse)
    {
        std::vector<int16_t> played(QelAudioVirtualRecordingSize(kSpeakerId));
        QelAudioVirtualCopyRecording(kSpeakerId, played.data(), played.size());
        std::ofstream(o.speaker, std::ios::binary)
            .write(reinterpret_cast<const char*>(played.data()),
                   std::streamsize(played.size() * sizeof(int16_t)));
    }
    QelTimeClearManualMonotonicTimeForTesting();

    QelAppRendererSetSpeakers(&renderer, nullptr, false, 0);
    const std::pair<uint64_t, uint64_t> heldTotal = held.Total();
    std::printf("held %llu %llu\n", static_cast<unsigned long long>(heldTotal.first),
                static_cast<unsigned long long>(heldTotal.second));
    std::printf("leaving %lld\n", static_cast<long long>(MonotonicMs()));
    std::fflush(stdout);
    QelAppParticipantLeave(&slot);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QelAppRendererStop(&renderer);
    QelAppRendererDetachParticipant_(&renderer);
    QelAppRendererDestruct(&renderer);
    QelAppCapturerDetachParticipant_(&capturer);
    QelAppCapturerDestruct(&capturer);
    if (mic)
        qeltest::FreeVirtualMicrophone(mic);
    if (filming)
        QelVideoCapturerDestruct(&camera);
    QelCameraVirtualReset();
    QelCameraInitialize(nullptr);
    if (speaker)
        FreeSpeaker(speaker);
    QelAudioVirtualReset();
    QelAudioInitialize(nullptr);
    QelAudioLinuxSetVoiceUnitAllowedForTesting(true);
    QelAppParticipantDestruct(&slot);
    if (securing)
    {
        uint64_t counters[8] = {};
        SrtpStatsGetCountersForTesting(counters);
        std::printf("srtp %llu %llu\n", static_cast<unsigned long long>(counters[4]),
                    static_cast<unsigned long long>(counters[6]));
    }
    TearDownSecured(&secured);
    QelResourceMonitorDestruct(&monitor);
    QelRedPlugInUninitialize();
    QelSpeexPlugInUninitialize();
    QelOpusPlugInUninitialize();
    QelUiUninitialize();
    QelAppFrameworkUninitialize();
    QelNetworkUseVirtualBackEndForTesting(false);
    std::printf("done\n");
    return 0;
}

} // namespace

// The driver keeps memory for the process's life; kept loaded, it is named.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:swrast_dri.so\nleak:libLLVM\nleak:libgallium\nleak:libGLX_mesa\n";
}

// Xlib's own handler for a lost server connection calls exit() on whichever
// thread noticed: the static destructors and the leak check then run beside
// live media threads, and a sanitizer report raised there can deadlock the
// process, leaving the driving test waiting on it for good. The endpoint
// ends at once instead, with a status its driver reports.
static int OnXConnectionLost(Display* display)
{
    const char* name = display ? DisplayString(display) : "";
    std::fprintf(stderr, "X connection to %s lost; ending\n", name ? name : "");
    std::fflush(stderr);
    _exit(4);
}

int main(int argc, char** argv)
{
    XSetIOErrorHandler(OnXConnectionLost);
    Options o;
    if (!Parse(argc, argv, &o))
    {
        std::fprintf(
            stderr,
            "usage: %s --port P --router URI [--mic WAV] [--speaker RAW] "
            "[--frames BGRA] [--seconds S] [--linger-after OUTPUT] [--name N] [--camera YUYV] "
            "[--camera-size WxH] [--window WxH] "
            "[--pulse SERVER [--mic-device NAME] [--speaker-device NAME]]\n",
            argv[0]);
        return 1;
    }
    // The scene draws off screen through GLX on an X server of its own.
    static void* driver = dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                                 RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    (void)driver;
    XvfbForGl xvfb;
    if (!xvfb.Start())
        return 2;
    return Run(o);
}
