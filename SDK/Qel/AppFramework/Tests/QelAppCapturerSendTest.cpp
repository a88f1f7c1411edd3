// The local audio source sending, end to end: a virtual microphone plays a
// sox-made 1 kHz tone and an espeak-ng phrase through the capturer's chain
// and its "AudioEncoderThread" into the participant's media session. The
// participant joins the loopback router, which answers with one audio
// format and forwards the RTP it receives unchanged to ffmpeg (all inside a
// network namespace of the test's own). ffmpeg decodes to WAV; a Goertzel filter
// measures the tone, tshark reads a capture of the stream, multimon-ng names
// the DTMF keys sent during a PCMU call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/QelAudioTesting.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "QelAppCapturer.h"
#include "QelAppCapturerTestSupport.h"
#include "QelAppFramework.h"
#include "QelAppParticipantTestSupport.h"
#include "QelToneTestSupport.h"
#include "QelAppTransport.h"
#include "Tests/Peers/Router/RouterPeer.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusEncoderPlugIn.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusPlugIn.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexEncoderPlugIn.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexPlugIn.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

namespace
{

constexpr uint32_t kMicId = 7;
constexpr uint32_t kMicRate = 32000;
constexpr uint16_t kPort = 41300;        // ffmpeg
constexpr uint16_t kRouterMedia = 41310; // the router's RTP and RTCP
const char kRouterUri[] = "ravu:router@127.0.0.1:5070;transport=TCP";
constexpr double kToneAmplitude = 8192; // sox "vol 0.25"

QelAllocator* Malloc()
{
    return QelMallocAllocatorGetDefault();
}

struct Codec
{
    const char* name;    // as published
    uint32_t clockRate;  // and the microphone's rate once the encoder is made
    const char* sdpName; // ffmpeg's
    uint32_t sdpChannels;
    uint32_t packetInterval; // ms: ffmpeg reads one Speex frame per packet
    uint32_t payloadType;    // as published
};

std::string Dir()
{
    return std::string(QEL_TEST_BINARY_DIR) + "/capturer-send-" + std::to_string(getpid());
}

std::vector<int16_t> ReadWav(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    // ffmpeg writes a LIST chunk before "data": find it.
    std::vector<int16_t> out;
    for (size_t at = 12; at + 8 <= bytes.size();)
    {
        const uint32_t size = static_cast<uint8_t>(bytes[at + 4]) |
                              static_cast<uint8_t>(bytes[at + 5]) << 8 |
                              static_cast<uint8_t>(bytes[at + 6]) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 7])) << 24;
        if (std::string(&bytes[at], 4) == "data")
        {
            const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2;
            out.resize(n);
            if (n != 0)
                std::memcpy(out.data(), &bytes[at + 8], n * 2);
            break;
        }
        at += 8 + size;
    }
    return out;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// The published audio format of the name and rate.
const QelMedia* Published(QelAppParticipantHandle slot, const Codec& codec)
{
    const QelVector_QelMedia* list = &(*slot)->audioMedia;
    for (size_t i = 0; i < QelVector_QelMediaSize(list); ++i)
    {
        const QelMedia* m = &list->begin[i];
        if (QelMediaGetCodecMimeTypeCStr(m) == std::string(codec.name) &&
            QelMediaGetClockRate(m) == codec.clockRate)
            return m;
    }
    return nullptr;
}

// Runs the virtual microphone in real time: 20 ms of its clock every 20 ms.
void Play(double seconds)
{
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < static_cast<int>(seconds * 50); ++i)
    {
        QelAudioVirtualRun(QelTimeMsecs(20));
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
}

// ffmpeg ends by itself once it has written the duration it was given
// (blocked on a silent input it would take seconds to heed a signal).
void WaitFfmpeg(pid_t pid)
{
    int status = 0;
    for (int i = 0; i < 300; ++i)
    {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    qeltest::Stop(pid);
}

// Stops the receivers on every way out, a failed assertion included: an
// orphaned ffmpeg waits for packets for good and holds the test's output.
struct Receivers
{
    std::vector<pid_t> pids;
    ~Receivers()
    {
        for (pid_t pid : pids)
            qeltest::Stop(pid);
    }
};

double Now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class QelAppCapturerSendTest : public ::testing::TestWithParam<Codec>
{
};

TEST_P(QelAppCapturerSendTest, DecodedByFfmpeg)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const Codec codec = GetParam();
    const bool pcmu = std::string(codec.name) == "PCMU";
    // Audio sent: 1 s of tone, for PCMU then 0.6 s muted and four keys of
    // 0.3 s, then more of the phrase and silence.
    const double seconds = std::getenv("QEL_FULL_TESTS") ? 10.0 : pcmu ? 3.8 : 3.0;
    const double unmuted = seconds - (pcmu ? 0.6 : 0.0);
    const std::string dir = Dir();
    qeltest::Run("mkdir -p " + dir);
    // The microphone's programme: 1 s of tone at -12 dBFS, then a phrase.
    qeltest::Run("sox -n -r 32000 -c 1 -b 16 " + dir + "/tone.wav synth 1 sine 1000 vol 0.25");
    qeltest::Run("espeak-ng -w " + dir + "/phrase.wav 'the local audio source sends'");
    qeltest::Run("sox " + dir + "/phrase.wav -r 32000 -c 1 -b 16 " + dir + "/phrase32.wav");
    qeltest::Run("sox " + dir + "/tone.wav " + dir + "/phrase32.wav " + dir + "/mic.wav");

    // The receiver listens before the endpoint opens any socket: the
    // endpoint's media ports are the system's choice, and one may land on
    // the receiver's fixed pair.
    {
        std::ofstream sdp(dir + "/in.sdp");
        sdp << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=capturer\nc=IN IP4 127.0.0.1\nt=0 0\n"
            << "m=audio " << kPort << " RTP/AVP " << codec.payloadType << "\n"
            << "a=rtpmap:" << codec.payloadType << " " << codec.sdpName << "/" << codec.clockRate
            << (codec.sdpChannels > 1 ? "/" + std::to_string(codec.sdpChannels) : "") << "\n";
    }

    Receivers receivers;
    const std::string capture = dir + "/rtp.pcapng";
    const pid_t dumpcap =
        qeltest::Spawn({"sh", "-c",
                        "exec dumpcap -q -i lo -f 'udp port " + std::to_string(kPort) + "' -w " +
                            capture + " 2>" + dir + "/dumpcap.txt"});
    receivers.pids.push_back(dumpcap);
    ASSERT_TRUE(qeltest::WaitFor(
        [&] {
            return qeltest::Shell("cat " + dir + "/dumpcap.txt").find("Capturing") !=
                   std::string::npos;
        },
        std::chrono::milliseconds(10000)));
    const pid_t ffmpeg = qeltest::Spawn(
        {"sh", "-c",
         "exec ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp -i " + dir +
             "/in.sdp -t " + std::to_string(unmuted - 0.4) + " -ac 1 -ar " +
             std::to_string(codec.clockRate) + " -y " + dir + "/out.wav 2>" + dir + "/ffmpeg.txt"});
    receivers.pids.push_back(ffmpeg);
    ASSERT_TRUE(qeltest::WaitFor(
        []
        {
            return qeltest::Shell("ss -Hlun 'sport = :" + std::to_string(kPort) + "'").find(':') !=
                   std::string::npos;
        },
        std::chrono::milliseconds(10000)));

    QelNetworkUseVirtualBackEndForTesting(true);
    ASSERT_TRUE(QelAppFrameworkInitialize());
    qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
    ASSERT_TRUE(QelOpusPlugInInitialize());
    ASSERT_TRUE(QelSpeexPlugInInitialize());
    QelAppParticipant* slot = nullptr;
    std::atomic<int> connected{0};
    ASSERT_EQ(qeltest::ConstructLoopbackParticipant(&slot, 5074, &connected, true), 0);
    QelAppParticipantRegisterConnectCallback(
        &slot, [](QelAppParticipantHandle h, void*)
        { ++*static_cast<std::atomic<int>*>(QelAppParticipantGetUserData(h)); });
    QelAppParticipantRegisterEncoderPlugIn(&slot, "OPUS", QelOpusEncoderPlugInGetPlugIn(), nullptr);
    QelAppParticipantRegisterEncoderPlugIn(&slot, "SPEEX", QelSpeexEncoderPlugInGetPlugIn(),
                                           nullptr);
    QelAppParticipantSetAesOff(&slot);
    const QelMedia* format = Published(&slot, codec);
    ASSERT_NE(format, nullptr) << codec.name;
    const uint32_t pt = QelMediaGetPayloadType(format);
    ASSERT_EQ(pt, codec.payloadType);
    RouterPeer* router = RouterPeerCreate(kRouterUri, "127.0.0.1:5070");
    ASSERT_NE(router, nullptr);
    ASSERT_TRUE(RouterPeerForwardAudio(router, pt, codec.name, codec.clockRate,
                                       QelMediaGetNumberOfChannels(format), kRouterMedia, kPort));
    // The virtual microphone on a clock that follows real time.
    QelTimeSetManualMonotonicTimeForTesting(QelTimeGetCurrentMonotonicTime());
    // Cleared on every way out, a failed assertion included.
    qeltest::ManualClockRelease clockRelease;
    QelAudioInitialize(&kQelAudioVirtualOps);
    QelAudioVirtualReset();
    QelAudioCapturer* mic = qeltest::NewVirtualMicrophone(kMicId, kMicRate);
    ASSERT_TRUE(QelAudioVirtualSetWav(kMicId, (dir + "/mic.wav").c_str()));

    mic->packetInterval = codec.packetInterval;

    QelAppCapturer capturer;
    ASSERT_NE(QelAppCapturerConstruct(&capturer, 16, 9, 124416000, nullptr, 0, nullptr, nullptr,
                                      &slot, nullptr, Malloc()),
              nullptr);
    ASSERT_TRUE(QelAppCapturerSetMic(&capturer, mic, false));
    ASSERT_TRUE(QelAppCapturerStartAudio(&capturer));
    auto* record = static_cast<QelAppCapturerAudioSource*>(QelAudioCapturerGetUserData(mic));
    QelUri routerUri;
    QelUriConstructCStr(&routerUri, kRouterUri, Malloc());
    ASSERT_TRUE(QelAppParticipantJoin(&slot, &routerUri));
    QelUriDestruct(&routerUri);
    ASSERT_TRUE(
        qeltest::WaitFor([&] { return connected.load() > 0; }, std::chrono::milliseconds(5000)));
    // The encoder made for the router's format moves the microphone to its rate.
    ASSERT_TRUE(qeltest::WaitFor([&] { return record->sampleRate == codec.clockRate; },
                                 std::chrono::milliseconds(2000)));

    Play(1.0);
    double muteStart = 0, muteEnd = 0;
    if (pcmu)
    {
        QelAppCapturerMuteMicrophone(&capturer);
        muteStart = Now();
        Play(0.6);
        muteEnd = Now();
        QelAppCapturerUnmuteMicrophone(&capturer);
        for (char key : std::string("159#"))
        {
            QelAppCapturerPlayTone(&capturer, key, 120);
            Play(0.3);
        }
    }
    Play(seconds - (pcmu ? 2.8 : 1.0));
    QelAppCapturerStopAudio(&capturer, false);
    // Signalling's timers follow the real clock again for the leave.
    QelTimeClearManualMonotonicTimeForTesting();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    WaitFfmpeg(ffmpeg);
    qeltest::Stop(dumpcap);
    receivers.pids.clear();
    QelAppParticipantLeave(&slot);
    RouterPeerDestroy(router);

    QelAppCapturerDetachParticipant_(&capturer);
    QelAppCapturerDestruct(&capturer);
    qeltest::FreeVirtualMicrophone(mic);
    QelAudioVirtualReset();
    QelAudioInitialize(nullptr);
    QelAppParticipantDestruct(&slot);
    QelSpeexPlugInUninitialize();
    QelOpusPlugInUninitialize();
    QelAppFrameworkUninitialize();
    QelNetworkUseVirtualBackEndForTesting(false);

    // The tone, 0.2 .. 0.8 s into the stream: before the noise attenuator
    // may act (it waits a second) and after the codec's start.
    const std::vector<int16_t> decoded = ReadWav(dir + "/out.wav");
    ASSERT_GT(decoded.size(), codec.clockRate) << qeltest::Shell("cat " + dir + "/ffmpeg.txt");
    const double amplitude = qeltest::AmplitudeAt(decoded, codec.clockRate / 5,
                                                  codec.clockRate * 4 / 5, 1000, codec.clockRate);
    const double level = 20 * std::log10(amplitude / kToneAmplitude);
    RecordProperty("tone_level_db", std::to_string(level));
    EXPECT_LE(std::fabs(level), 1.0) << amplitude;

    // The stream as tshark reads it (one run): per packet its payload type,
    // sequence number and arrival, then the stream table.
    const std::string dissected = qeltest::Shell(
        "tshark -r " + capture + " -d udp.port==" + std::to_string(kPort) +
        ",rtp -Y rtp -T fields -e rtp.p_type -e rtp.seq -e frame.time_epoch -z rtp,streams");
    std::set<std::string> types;
    long previous = -1;
    size_t packets = 0, gaps = 0, duringMute = 0;
    std::vector<std::string> streams;
    for (const std::string& line : Lines(dissected))
    {
        std::istringstream fields(line);
        std::string type;
        long seq = 0;
        double at = 0;
        if (line.find('\t') != std::string::npos && (fields >> type >> seq >> at))
        {
            ++packets;
            types.insert(type);
            if (previous >= 0 && seq != ((previous + 1) & 0xFFFF))
                ++gaps;
            previous = seq;
            if (pcmu && at > muteStart + 0.15 && at < muteEnd)
                ++duringMute;
        }
        else if (line.find("127.0.0.1") != std::string::npos)
            streams.push_back(line);
    }
    EXPECT_GT(packets, 20u) << dissected;
    EXPECT_EQ(types, std::set<std::string>{std::to_string(pt)});
    EXPECT_EQ(gaps, 0u);
    EXPECT_EQ(duringMute, 0u);
    // One stream, nothing lost: "0 (0.0%)".
    ASSERT_EQ(streams.size(), 1u) << dissected;
    EXPECT_NE(streams[0].find(" 0 (0.0%)"), std::string::npos) << streams[0];

    if (pcmu)
    {
        const std::string keys =
            qeltest::Shell("multimon-ng -q -c -a DTMF -t wav " + dir + "/out.wav 2>/dev/null");
        std::string named;
        for (const std::string& line : Lines(keys))
            if (line.rfind("DTMF: ", 0) == 0)
                named += line.substr(6);
        EXPECT_EQ(named, "159#") << keys;
    }
    if (!HasFailure())
        qeltest::Run("rm -rf " + dir);
}

INSTANTIATE_TEST_SUITE_P(Codecs, QelAppCapturerSendTest,
                         ::testing::Values(Codec{"PCMU", 8000, "PCMU", 1, 40, 0},
                                           Codec{"SPEEX", 16000, "speex", 1, 20, 100},
                                           Codec{"OPUS", 48000, "opus", 2, 40, 121}),
                         [](const ::testing::TestParamInfo<Codec>& info)
                         { return std::string(info.param.name); });

} // namespace
