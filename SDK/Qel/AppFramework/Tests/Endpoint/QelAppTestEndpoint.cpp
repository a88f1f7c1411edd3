// A conference endpoint for end-to-end tests, driving the framework the way
// the application logic does: framework initialisation, the resource monitor
// (encoding share 55), a participant with the Opus, Speex and RED plug-ins,
// the join, a capturer with a virtual microphone, a renderer drawing off
// screen with read-back, and a virtual speaker. The virtual devices run on a
// clock that follows real time. What it plays and what it shows go to files.
//
// qel_app_test_endpoint --port P --router URI [--mic tone.wav] [--seconds S]
// (without --mic it sends no audio)
//                       [--speaker out.raw] [--frames out.bgra] [--name N]
//                       [--log out.txt]
//                       [--pulse SERVER [--mic-device NAME] [--speaker-device NAME]]
// With --pulse the endpoint uses the Linux sound layer on that PulseAudio
// server (a PULSE_SERVER address) instead of the virtual devices, and real
// time: the microphone and the speaker are the listed devices of those names
// (without --mic-device it sends no audio, without --speaker-device it
// plays none).
// Prints "connected" once joined and "done" at the end; exits 0 on success.
#include <gtest/gtest.h> // the test support headers check with it; before X11's macros
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/QelAudioTesting.h"
#include "Platform/Gl/QelGlTesting.h"
#include "Platform/Gl/Tests/QelGlTestSupport.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "Platform/Window/QelWindowTesting.h"
#include "SDK/Qel/AppFramework/QelAppCapturer.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/AppFramework/QelAppParticipant.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/AppFramework/QelAppTransport.h"
#include "SDK/Qel/AppFramework/Tests/QelAppCapturerTestSupport.h"
#include "SDK/Qel/AppFramework/Tests/QelAppParticipantTestSupport.h"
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

namespace
{

constexpr uint32_t kMicId = 7;
constexpr uint32_t kSpeakerId = 8;
constexpr uint32_t kRate = 32000;
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;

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
};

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
        else if (key == "--pulse")
            o->pulse = value;
        else if (key == "--mic-device")
            o->micDevice = value;
        else if (key == "--speaker-device")
            o->speakerDevice = value;
        else
            return false;
    }
    return o->port != 0 && !o->router.empty();
}

// Every read-back picture, appended as BGRA rows.
void OnFrame(const void* buffer, uint32_t bytes, uint32_t, uint32_t, void* file)
{
    static_cast<std::ofstream*>(file)->write(static_cast<const char*>(buffer), bytes);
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

// The virtual devices in real time: 10 ms of their clock every 10 ms.
void Play(double seconds)
{
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < int(seconds * 100); ++i)
    {
        QelAudioVirtualRun(QelTimeMsecs(10));
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
}

bool WaitFor(const std::atomic<int>& flag, int ms)
{
    for (int i = 0; i < ms / 10 && flag.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag.load() != 0;
}

int Run(const Options& o)
{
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
    if (qeltest::ConstructLoopbackParticipant(&slot, o.port, &connected, true, false, {}, 0,
                                              true) != 0)
        return 3;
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

    QelAppCapturer capturer;
    if (!QelAppCapturerConstruct(&capturer, 16, 9, 124416000, nullptr, 0, nullptr, nullptr, &slot,
                                 nullptr, Malloc()) ||
        !QelAppCapturerSetMic(&capturer, mic, false) ||
        (sending && !QelAppCapturerStartAudio(&capturer)))
        return 5;

    QelWindowVirtualReset();
    QelGlVirtualReset();
    std::ofstream frames;
    if (!o.frames.empty())
        frames.open(o.frames, std::ios::binary);
    std::vector<uint8_t> readBack(size_t(kWidth) * kHeight * 4);
    const QelAppRendererGlReadParams read = {
        1,      1, uint32_t(readBack.size()), readBack.data(), o.frames.empty() ? nullptr : OnFrame,
        &frames};
    QelAppRenderer2dLayoutOptions options;
    QelAppRenderer2dLayoutOptionsConstruct(&options, 16, 9, 30, 0, true, true, false);
    QelAppRenderer renderer;
    if (!QelAppRendererConstruct(&renderer, kWidth, kHeight, 0, &options, 9, -1, &monitor, nullptr,
                                 nullptr, slot, &read, nullptr, false, false, Malloc()))
        return 6;
    QelAppRendererStart(&renderer);
    QelAppRendererSetSpeakers(&renderer, speaker, false, 0);

    QelUri routerUri;
    QelUriConstructCStr(&routerUri, o.router.c_str(), Malloc());
    const bool joined = QelAppParticipantJoin(&slot, &routerUri) && WaitFor(connected, 5000);
    QelUriDestruct(&routerUri);
    if (!joined)
        return 7;
    std::printf("connected\n");
    std::fflush(stdout);

    {
        // What the endpoint logged while it ran, when asked for.
        std::unique_ptr<qeltest::LogCapture> log;
        if (!o.log.empty())
            log = std::make_unique<qeltest::LogCapture>(
                qeltest::LogCapture::AllCategoriesUpTo{"info"});
        if (pulse)
            std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
        else
            Play(o.seconds);
        if (log)
        {
            std::ofstream out(o.log);
            for (const std::string& line : log->Messages())
                out << line << "\n";
        }
    }
    if (sending)
        QelAppCapturerStopAudio(&capturer, false);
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
    QelAppParticipantLeave(&slot);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QelAppRendererStop(&renderer);
    QelAppRendererDetachParticipant_(&renderer);
    QelAppRendererDestruct(&renderer);
    QelAppCapturerDetachParticipant_(&capturer);
    QelAppCapturerDestruct(&capturer);
    if (mic)
        qeltest::FreeVirtualMicrophone(mic);
    if (speaker)
        FreeSpeaker(speaker);
    QelAudioVirtualReset();
    QelAudioInitialize(nullptr);
    QelAudioLinuxSetVoiceUnitAllowedForTesting(true);
    QelAppParticipantDestruct(&slot);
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

int main(int argc, char** argv)
{
    Options o;
    if (!Parse(argc, argv, &o))
    {
        std::fprintf(stderr,
                     "usage: %s --port P --router URI [--mic WAV] [--speaker RAW] "
                     "[--frames BGRA] [--seconds S] [--name N] "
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
