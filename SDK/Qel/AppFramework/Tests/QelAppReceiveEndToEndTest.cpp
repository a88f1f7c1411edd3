// Remote participants are heard, end to end on loopback inside a network
// namespace of the test's own: A's virtual microphone plays a sox-made
// 1 kHz tone through its capturer into its media session; the loopback
// router relays A's RTP to B; B's renderer plays it through an audio player
// on B's virtual speaker. A Goertzel filter measures the tone in what the
// speaker played, and the played signal has no gap. Both endpoints run in
// this one process, each with its own participant, over real loopback
// sockets and the router's ICE-lite candidates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/QelAudioTesting.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "Platform/Window/QelWindowTesting.h"
#include "QelAppCapturer.h"
#include "QelAppCapturerTestSupport.h"
#include "QelAppFramework.h"
#include "QelAppParticipantTestSupport.h"
#include "QelAppRendererMedia.h"
#include "QelAppTransport.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusDecoderPlugIn.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusEncoderPlugIn.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusPlugIn.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackDevice.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Ui/Tests/QelGlTestFixture.h"
#include "Tests/Peers/Router/RouterPeer.h"

namespace
{

constexpr uint32_t kMicId = 7;
constexpr uint32_t kSpeakerId = 8;
constexpr uint32_t kRate = 32000;
const char kRouterUri[] = "ravu:router@127.0.0.1:5070;transport=TCP";

QelAllocator* Malloc()
{
    return QelMallocAllocatorGetDefault();
}

// Amplitude of the frequency over the span (Goertzel).
double AmplitudeAt(const std::vector<int16_t>& s, size_t begin, size_t end, double frequency,
                   double rate)
{
    const double w = 2 * M_PI * frequency / rate;
    double q1 = 0, q2 = 0;
    for (size_t i = begin; i < end; ++i)
    {
        const double q0 = 2 * std::cos(w) * q1 - q2 + s[i];
        q2 = q1;
        q1 = q0;
    }
    const double power = q1 * q1 + q2 * q2 - 2 * std::cos(w) * q1 * q2;
    return 2 * std::sqrt(power) / static_cast<double>(end - begin);
}

// The longest run of near-silence, in samples.
size_t LongestSilence(const std::vector<int16_t>& s, size_t begin, size_t end)
{
    size_t longest = 0, run = 0;
    for (size_t i = begin; i < end; ++i)
    {
        run = std::abs(int(s[i])) < 64 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Runs the virtual devices in real time: 10 ms of their clock every 10 ms.
void Play(double seconds)
{
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < static_cast<int>(seconds * 100); ++i)
    {
        QelAudioVirtualRun(QelTimeMsecs(10));
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
}

QelResourceMonitor Monitor()
{
    QelResourceMonitor m;
    QelResourceMonitorConstruct(&m);
    m.numProcessors = 4;
    m.ratingNumerator = 10000;
    m.ratingDenominator = float(4 * QelProcessorGetSpeed());
    return m;
}

class AppReceiveEndToEndTest : public qelui::GlTest
{
};

TEST_F(AppReceiveEndToEndTest, BHearsTheToneA)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const std::string dir =
        std::string(QEL_TEST_BINARY_DIR) + "/receive-" + std::to_string(getpid());
    qeltest::Run("mkdir -p " + dir);
    qeltest::Run("sox -n -r 32000 -c 1 -b 16 " + dir + "/tone.wav synth 6 sine 1000 vol 0.25");

    QelNetworkUseVirtualBackEndForTesting(true);
    ASSERT_TRUE(QelAppFrameworkInitialize());
    qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
    ASSERT_TRUE(QelOpusPlugInInitialize());
    std::atomic<int> connectedA{0}, connectedB{0};
    QelAppParticipant *a = nullptr, *b = nullptr;
    ASSERT_EQ(
        qeltest::ConstructLoopbackParticipant(&a, 5074, &connectedA, true, false, {}, 0, true), 0);
    ASSERT_EQ(
        qeltest::ConstructLoopbackParticipant(&b, 5075, &connectedB, true, false, {}, 0, true), 0);
    for (QelAppParticipant** p : {&a, &b})
    {
        QelAppParticipantRegisterConnectCallback(
            p, [](QelAppParticipantHandle h, void*)
            { ++*static_cast<std::atomic<int>*>(QelAppParticipantGetUserData(h)); });
        QelAppParticipantRegisterEncoderPlugIn(p, "OPUS", QelOpusEncoderPlugInGetPlugIn(), nullptr);
        QelAppParticipantRegisterDecoderPlugIn(p, "OPUS", QelOpusDecoderPlugInGetPlugIn(), nullptr);
        QelAppParticipantSetAesOff(p);
    }
    RouterPeer* router = RouterPeerCreate(kRouterUri, "127.0.0.1:5070");
    ASSERT_NE(router, nullptr);
    RouterPeerRelayMedia(router);

    // The virtual devices on a clock that follows real time.
    QelTimeSetManualMonotonicTimeForTesting(QelTimeGetCurrentMonotonicTime());
    QelAudioInitialize(&kQelAudioVirtualOps);
    QelAudioVirtualReset();
    QelAudioCapturer* mic = qeltest::NewVirtualMicrophone(kMicId, kRate);
    ASSERT_TRUE(QelAudioVirtualSetWav(kMicId, (dir + "/tone.wav").c_str()));
    QelAudioVirtualDevice out = {};
    out.id = kSpeakerId;
    out.name = "Virtual speaker";
    out.manufacturer = "Test";
    out.output = true;
    out.sampleRate = kRate;
    out.channels = 1;
    out.blockFrames = kRate / 100;
    ASSERT_TRUE(QelAudioVirtualAddDevice(&out));
    auto* speaker =
        static_cast<QelAudioPlaybackDevice*>(std::malloc(sizeof(QelAudioPlaybackDevice)));
    {
        QelString name, id, maker;
        QelStringConstructCStr(&name, "Virtual speaker", Malloc());
        QelStringConstructCStr(&id, std::to_string(kSpeakerId).c_str(), Malloc());
        QelStringConstructCStr(&maker, "Test", Malloc());
        ASSERT_NE(
            QelAudioPlaybackDeviceConstruct(speaker, &name, &id, &maker, nullptr, false, Malloc()),
            nullptr);
        QelStringDestruct(&name);
        QelStringDestruct(&id);
        QelStringDestruct(&maker);
    }
    speaker->samplingRate = kRate;
    speaker->numberOfChannels = 1;
    speaker->bitsPerSample = 16;

    QelAppCapturer capturer;
    ASSERT_NE(QelAppCapturerConstruct(&capturer, 16, 9, 124416000, nullptr, 0, nullptr, nullptr, &a,
                                      nullptr, Malloc()),
              nullptr);
    ASSERT_TRUE(QelAppCapturerSetMic(&capturer, mic, false));
    ASSERT_TRUE(QelAppCapturerStartAudio(&capturer));

    QelWindowVirtualReset();
    QelAppRenderer2dLayoutOptions options;
    QelAppRenderer2dLayoutOptionsConstruct(&options, 16, 9, 30, 0, true, true, false);
    std::vector<uint8_t> readBack(640 * 360 * 4);
    const QelAppRendererGlReadParams read = {
        1, 1, uint32_t(readBack.size()), readBack.data(), nullptr, nullptr};
    QelResourceMonitor monitor = Monitor();
    QelAppRenderer renderer;
    ASSERT_NE(QelAppRendererConstruct(&renderer, 640, 360, 0, &options, 9, -1, &monitor, nullptr,
                                      nullptr, b, &read, nullptr, false, false, Malloc()),
              nullptr);
    QelResourceMonitorDestruct(&monitor);
    renderer.connectedFlag = 1;
    ASSERT_TRUE(QelAppRendererSetSpeakers(&renderer, speaker, false, 0));

    QelUri routerUri;
    QelUriConstructCStr(&routerUri, kRouterUri, Malloc());
    ASSERT_TRUE(QelAppParticipantJoin(&a, &routerUri));
    ASSERT_TRUE(
        qeltest::WaitFor([&] { return connectedA.load() > 0; }, std::chrono::milliseconds(5000)));
    ASSERT_TRUE(QelAppParticipantJoin(&b, &routerUri));
    QelUriDestruct(&routerUri);
    ASSERT_TRUE(
        qeltest::WaitFor([&] { return connectedB.load() > 0; }, std::chrono::milliseconds(5000)));

    Play(3.0);
    QelAppCapturerStopAudio(&capturer, false);
    std::vector<int16_t> played(QelAudioVirtualRecordingSize(kSpeakerId));
    QelAudioVirtualCopyRecording(kSpeakerId, played.data(), played.size());
    QelTimeClearManualMonotonicTimeForTesting();

    QelAppRendererSetSpeakers(&renderer, nullptr, false, 0);
    QelAppParticipantLeave(&b);
    QelAppParticipantLeave(&a);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RouterPeerDestroy(router);
    QelAppRendererDetachParticipant_(&renderer);
    QelAppRendererDestruct(&renderer);
    QelAppCapturerDetachParticipant_(&capturer);
    QelAppCapturerDestruct(&capturer);
    qeltest::FreeVirtualMicrophone(mic);
    QelAudioPlaybackDeviceStop(speaker);
    QelAudioPlaybackDeviceRemoveAllStreams(speaker);
    QelAudioPlaybackDeviceDestruct(speaker);
    std::free(speaker);
    QelAudioVirtualReset();
    QelAudioInitialize(nullptr);
    QelAppParticipantDestruct(&b);
    QelAppParticipantDestruct(&a);
    QelOpusPlugInUninitialize();
    QelAppFrameworkUninitialize();
    QelNetworkUseVirtualBackEndForTesting(false);

    // The tone from 0.1 s after it reached B's speaker to 0.7 s: before A's
    // noise attenuator may take a steady tone for noise (it waits a second).
    size_t onset = 0;
    while (onset < played.size() && std::abs(int(played[onset])) < 1000)
        ++onset;
    ASSERT_LT(onset + kRate, played.size()) << "the tone never reached B";
    RecordProperty("onset_ms", std::to_string(onset * 1000 / kRate));
    const double amplitude =
        AmplitudeAt(played, onset + kRate / 10, onset + kRate * 7 / 10, 1000, kRate);
    const double level = 20 * std::log10(amplitude / 8192.0);
    RecordProperty("tone_level_db", std::to_string(level));
    EXPECT_LE(std::fabs(level), 2.0) << amplitude;
    // From the onset on, nothing is missing for more than 100 ms.
    EXPECT_LE(LongestSilence(played, onset, played.size()), size_t(kRate) / 10);
    if (!HasFailure())
        qeltest::Run("rm -rf " + dir);
}

} // namespace
