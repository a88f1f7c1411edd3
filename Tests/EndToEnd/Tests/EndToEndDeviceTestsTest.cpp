// The device tests and the dial tones of one host program, driven in framed
// JSON as the page drives them, on a PulseAudio server of its own (a null
// sink as speaker, another whose monitor is remapped as microphone): what
// the host plays is recorded from the speaker's monitor with parec and
// measured with a Goertzel filter; what the microphone hears is a sox tone
// played into its sink.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndSupport.h"
#include "Platform/Window/Tests/QelXvfbTestSupport.h"
#include "SDK/Qel/AppFramework/Tests/QelToneTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

constexpr int kRate = 48000;          // the speaker's monitor as recorded
constexpr size_t kBlock = kRate / 10; // 100 ms
// A sanitized host on a loaded machine may take seconds to answer (the
// first test builds the media object).
constexpr int kReplyMs = 30000;

double Level(const std::vector<int16_t>& samples, size_t from, double frequency,
             size_t block = kBlock)
{
    return qeltest::AmplitudeAt(samples, from, from + block, frequency, kRate) / 32768.0;
}

// The level of a frequency in each whole block of [from, to).
std::vector<double> Levels(const std::vector<int16_t>& samples, size_t from, size_t to,
                           double frequency, size_t block = kBlock)
{
    std::vector<double> levels;
    for (size_t at = from; at + block <= std::min(to, samples.size()); at += block)
        levels.push_back(Level(samples, at, frequency, block));
    return levels;
}

double Loudest(const std::vector<double>& levels)
{
    return levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
}

// A measure of the run, kept with the test's result and shown in its output
// (the body runs in a process of its own, whose result file is not the
// run's).
template <typename T> void Figure(const std::string& name, T value)
{
    ::testing::Test::RecordProperty(name, std::to_string(value));
    std::printf("[  FIGURE  ] %s = %s\n", name.c_str(), std::to_string(value).c_str());
}

long Ms(std::chrono::steady_clock::duration d)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool IsDeviceTest(const Json::Value& v, const char* device, const char* action)
{
    return v.isObject() && v["code"].asInt() == 2830 &&
           v["params"]["deviceType"].asString() == device &&
           v["params"]["action"].asString() == action;
}

class HostDeviceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Alone and without a way off the machine: the host sends nothing
        // anywhere but to its own servers.
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        folder_ = std::string(QEL_TEST_BINARY_DIR) + "/devices-" + std::to_string(getpid());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_ + "/sounds");
        ASSERT_TRUE(sound_.Start(folder_ + "/pulse")) << sound_.log();
        ASSERT_TRUE(display_.Start("640x480x24", true)) << "no Xvfb with GLX";
    }

    void TearDown() override
    {
        if (!inside_)
            return;
        host_.reset();
        display_.Stop();
        sound_.Stop();
        if (!HasFailure())
            std::filesystem::remove_all(folder_);
    }

    // A sound of the sounds folder, made by sox.
    void MakeSound(const std::string& name, const std::string& synth)
    {
        const std::string path = folder_ + "/sounds/" + name;
        ASSERT_EQ("",
                  e2e::Shell("sox -q -n -r 16000 -c 1 -b 16 '" + path + "' " + synth + " 2>&1"));
        ASSERT_TRUE(std::filesystem::exists(path));
    }

    // The host, started ("InEventStart").
    void Launch()
    {
        e2e::Host::Options options =
            e2e::HostOptions(folder_ + "/host", display_.display(), sound_.Address());
        options.extraEnv.push_back("ZELTO_CLIENT_SOUNDS_DIR=" + folder_ + "/sounds");
        const auto begun = std::chrono::steady_clock::now();
        host_ = std::make_unique<e2e::Host>(options);
        ASSERT_TRUE(host_->started());
        ASSERT_EQ("ZeltoClient started", e2e::StartLibrary(*host_, 30000)) << host_->Transcript();
        Figure("start_ms", Ms(std::chrono::steady_clock::now() - begun));
    }

    // Sends an in-event and waits for the 2830 it gives; its result.
    std::string DeviceTest(Json::Value event, const char* device, const char* action)
    {
        const size_t from = host_->Count();
        host_->Send(event);
        const auto sent = std::chrono::steady_clock::now();
        const Json::Value report = host_->WaitFor(
            [&](const Json::Value& v) { return IsDeviceTest(v, device, action); }, kReplyMs, from);
        Figure(std::string("reply_ms_") + device + "_" + action,
               Ms(std::chrono::steady_clock::now() - sent));
        EXPECT_FALSE(report.isNull()) << event << host_->Transcript();
        return report["params"]["result"].asString();
    }

    std::string StartSpeakerTest(const std::string& file)
    {
        Json::Value start;
        start["type"] = "InEventStartPrecallTestSpeaker";
        start["soundFileName"] = file;
        return DeviceTest(start, "AudioOut", "DeviceTestStart");
    }

    std::string StopSpeakerTest()
    {
        Json::Value stop;
        stop["type"] = "InEventStopPrecallTestSpeaker";
        return DeviceTest(stop, "AudioOut", "DeviceTestStop");
    }

    std::string MicrophoneTest(const char* action)
    {
        Json::Value event;
        event["type"] = "InEventPrecallTestMicrophone";
        event["action"] = action;
        return DeviceTest(event, "AudioIn", action);
    }

    void StartRecordingTheSpeaker()
    {
        speakerFile_ = folder_ + "/speaker.raw";
        recorder_ = std::make_unique<e2e::Background>(
            sound_.Command("parec -d speaker.monitor --rate=48000 --channels=1 --format=s16le "
                           "--latency-msec=20 >" +
                           speakerFile_));
        ASSERT_TRUE(e2e::WaitForFileSize(speakerFile_, kBlock * 2, 15000))
            << "the recorder did not start";
    }

    std::vector<int16_t> StopRecordingTheSpeaker()
    {
        recorder_.reset();
        return e2e::ReadSamples(speakerFile_);
    }

    // A line in the host's logs, waited for.
    bool WaitForLog(const std::string& line)
    {
        return e2e::WaitUntil([&] { return host_->Logs().find(line) != std::string::npos; },
                              kReplyMs);
    }

    // The speaker test's thread has the speaker and plays on it (its start
    // is answered before).
    bool SpeakerTestPlaying() { return WaitForLog("to play sound until it is stopped"); }

    // The microphone source's volume in percent, as pactl reports it.
    int MicrophoneVolume()
    {
        const std::string out = e2e::Shell(sound_.Command("pactl get-source-volume mic"));
        const size_t slash = out.find('/');
        return slash == std::string::npos ? -1 : std::atoi(out.c_str() + slash + 1);
    }

    int CapturerEnergy()
    {
        Json::Value request;
        request["type"] = "RequestGetAudioEnergyInfo";
        const size_t from = host_->Count();
        host_->Send(request);
        const Json::Value reply = host_->WaitForReply("RequestGetAudioEnergyInfo", kReplyMs, from);
        EXPECT_TRUE(reply.isMember("capturerEnergy")) << reply;
        return reply["capturerEnergy"].asInt();
    }

    // The echo canceller the sound layer loads around the devices while a
    // test runs is no device of the user's: its coming and going is not
    // reported to the page as a change of the devices (601, 602, 603).
    // Waits past the half second before a removal is reported.
    void ExpectNoDeviceChangeReported(size_t from)
    {
        const Json::Value change = host_->WaitFor(
            [](const Json::Value& v)
            {
                const int code = v.isObject() ? v["code"].asInt() : 0;
                return code == 601 || code == 602 || code == 603;
            },
            1500, from);
        EXPECT_TRUE(change.isNull()) << change;
    }

    // The host ends when its input closes: status 0, no sanitizer report
    // (LeakSanitizer's included), its logs closed.
    void ExpectCleanExit()
    {
        const auto closed = std::chrono::steady_clock::now();
        host_->CloseInput();
        EXPECT_EQ(0, host_->Wait(30000)) << host_->StderrText();
        Figure("exit_ms", Ms(std::chrono::steady_clock::now() - closed));
        EXPECT_EQ(std::string::npos, host_->StderrText().find("Sanitizer")) << host_->StderrText();
        EXPECT_NE(std::string::npos, host_->Logs().find("MainThread: EXIT"));
    }

    bool inside_ = false;
    std::string folder_;
    e2e::SoundServer sound_;
    XvfbServer display_;
    std::unique_ptr<e2e::Host> host_;
    std::string speakerFile_;
    std::unique_ptr<e2e::Background> recorder_;
};

// The speaker test plays the sounds folder's file on the speaker, looping
// it, until it is stopped; each step is reported as 2830, and the file's
// buffer goes back to the host (private out-event 201100) when it ends.
TEST_F(HostDeviceTest, SpeakerTestPlaysTheFileUntilStopped)
{
    if (!inside_)
        return;
    // One second of 440 Hz at half scale: the test plays it three times over.
    ASSERT_NO_FATAL_FAILURE(MakeSound("t440.wav", "synth 1 sine 440 vol 0.5"));
    ASSERT_NO_FATAL_FAILURE(Launch());
    const size_t launched = host_->Count();
    ASSERT_NO_FATAL_FAILURE(StartRecordingTheSpeaker());

    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ("DeviceTestSuccess", StartSpeakerTest("t440.wav"));
    EXPECT_TRUE(SpeakerTestPlaying());
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ("DeviceTestSuccess", StopSpeakerTest());
    const long ranMs = Ms(std::chrono::steady_clock::now() - sent);
    EXPECT_TRUE(WaitForLog("Unknown EVENT: [201100]")) << "the buffer was not handed back";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::vector<int16_t> heard = StopRecordingTheSpeaker();
    ExpectNoDeviceChangeReported(launched);

    // Where the tone sounds, found in the recording itself (a loaded machine
    // delays the recorder) in blocks of 20 ms: from its first to its last
    // block, which lie further apart than the one-second file (it loops) and
    // not further than the test ran (it stopped); then silence.
    constexpr size_t kShort = kRate / 50;
    const std::vector<double> levels = Levels(heard, 0, heard.size(), 440, kShort);
    const auto present = [](double level) { return level > 0.02; };
    const auto first = std::find_if(levels.begin(), levels.end(), present);
    ASSERT_NE(levels.end(), first) << "nothing played";
    const auto last = std::find_if(levels.rbegin(), levels.rend(), present).base();
    const long spanMs = static_cast<long>(last - first) * 20;
    Figure("speaker_sounding_ms", spanMs);
    Figure("speaker_test_ran_ms", ranMs);
    EXPECT_GE(spanMs, 2000) << "not looped";
    EXPECT_LE(spanMs, ranMs + 100) << "played past the stop";
    EXPECT_GE(std::distance(last, levels.end()), 25) << "no recording after the stop";
    // The block after the last loud one may still hold the tone's last
    // milliseconds (the stop falls anywhere in a block): silence from the
    // next one on.
    const auto quiet = last == levels.end() ? last : std::next(last);
    EXPECT_LT(Loudest(std::vector<double>(quiet, levels.end())), 0.005)
        << "still sounding after the stop";
    // Meanwhile the file's tone, and only it, at the speaker volume of a new
    // profile (its first start halves the stored volume into the 200 %
    // scale: 50 %), in a good part of the blocks. (A loaded machine loses
    // periods: the player's thread is late, the server's echo canceller
    // drops playback it cannot match with capture.)
    const std::vector<double> playing(first, last);
    const size_t whole =
        std::count_if(playing.begin(), playing.end(), [](double level) { return level > 0.2; });
    Figure("speaker_blocks_whole_percent", 100 * whole / playing.size());
    Figure("speaker_440_loudest", Loudest(playing));
    EXPECT_NEAR(0.25, Loudest(playing), 0.03);
    EXPECT_GE(whole * 4, playing.size()) << "the sound broke off";
    const size_t from = static_cast<size_t>(first - levels.begin()) * kShort;
    EXPECT_LT(Loudest(Levels(heard, from, from + playing.size() * kShort, 1000)), 0.01);
    // A stop with no test running fails.
    EXPECT_EQ("DeviceTestFailed", StopSpeakerTest());
    ExpectCleanExit();
}

// The microphone test captures without sending: the level the page reads
// follows a tone played into the microphone, and the microphone's master
// volume, below the least a call uses, is as it was after the test (a test
// outside a call leaves it; one that raised it puts it back).
TEST_F(HostDeviceTest, MicrophoneTestHearsTheMicrophoneAndRestoresItsVolume)
{
    if (!inside_)
        return;
    ASSERT_EQ("", e2e::Shell(sound_.Command("pactl set-source-volume mic 20% 2>&1")));
    ASSERT_EQ(20, MicrophoneVolume());
    ASSERT_NO_FATAL_FAILURE(Launch());
    const size_t launched = host_->Count();

    EXPECT_EQ("DeviceTestSuccess", MicrophoneTest("DeviceTestStart"));
    const int quiet = CapturerEnergy();
    Figure("microphone_volume_during", MicrophoneVolume());
    int loud = quiet;
    {
        e2e::Background player(sound_.Command("sox -q -n -r 48000 -c 1 -b 16 -t wav - synth 6 sine "
                                              "1000 vol 0.9 | paplay -d micsink"));
        e2e::WaitUntil(
            [&]
            {
                loud = std::max(loud, CapturerEnergy());
                return loud > quiet + 20;
            },
            5000);
    }
    Figure("capturer_energy_quiet", quiet);
    Figure("capturer_energy_tone", loud);
    EXPECT_GT(loud, quiet + 20) << "the tone did not reach the level";
    EXPECT_EQ("DeviceTestSuccess", MicrophoneTest("DeviceTestStop"));
    EXPECT_EQ(20, MicrophoneVolume());
    ExpectNoDeviceChangeReported(launched);
    EXPECT_EQ("DeviceTestFailed", MicrophoneTest("DeviceTestStop"));
    ExpectCleanExit();
}

std::vector<int> DtmfFrequencies(const std::vector<int16_t>& x, size_t from, size_t to)
{
    return qeltest::DtmfFrequencies(x, from, to, kRate);
}

// The 100 ms block of [from, to) where the frequency is loudest (from when
// there is no whole block).
size_t LoudestBlock(const std::vector<int16_t>& x, size_t from, size_t to, double frequency)
{
    size_t best = from;
    double loudest = -1;
    for (size_t at = from; at + kBlock <= std::min(to, x.size()); at += kBlock / 4)
    {
        const double level = Level(x, at, frequency);
        if (level > loudest)
        {
            loudest = level;
            best = at;
        }
    }
    return best;
}

// "InEventPlayDtmfTone" sounds the key on the speaker: the recorded monitor
// holds the key's two frequencies and no other DTMF frequency, as the same
// key made by sox does. The speaker is the one a running speaker test
// (here of a silent file) plays on, beside the microphone's test: a dial
// tone needs both devices.
TEST_F(HostDeviceTest, DialToneSoundsTheKeysTwoFrequencies)
{
    if (!inside_)
        return;
    // The detector itself, on sox's keys.
    for (const auto& [synth, key] : {std::pair{"sine 697 sine 1209", std::vector<int>{697, 1209}},
                                     std::pair{"sine 852 sine 1477", std::vector<int>{852, 1477}}})
    {
        const std::string bytes =
            e2e::Shell(std::string("sox -D -n -r 48000 -c 1 -b 16 -e signed-integer -t raw - "
                                   "synth 0.12 ") +
                       synth + " remix - 2>/dev/null");
        std::vector<int16_t> reference(bytes.size() / 2);
        std::memcpy(reference.data(), bytes.data(), reference.size() * 2);
        ASSERT_EQ(5760u, reference.size()) << "sox did not run";
        EXPECT_EQ(key, DtmfFrequencies(reference, 0, reference.size())) << synth;
    }
    ASSERT_NO_FATAL_FAILURE(MakeSound("silence.wav", "trim 0 1"));
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_NO_FATAL_FAILURE(StartRecordingTheSpeaker());
    EXPECT_EQ("DeviceTestSuccess", MicrophoneTest("DeviceTestStart"));
    EXPECT_EQ("DeviceTestSuccess", StartSpeakerTest("silence.wav"));
    ASSERT_TRUE(SpeakerTestPlaying());

    // A key a second, then the recording searched for each key's low
    // frequency: the block where it is loudest holds the key, and the keys
    // came in their order.
    struct Key
    {
        const char* tone;
        std::vector<int> frequencies;
    } keys[] = {{"1", {697, 1209}}, {"9", {852, 1477}}};
    for (const Key& key : keys)
    {
        Json::Value dtmf;
        dtmf["type"] = "InEventPlayDtmfTone";
        dtmf["tone"] = key.tone;
        host_->Send(dtmf);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    EXPECT_EQ("DeviceTestSuccess", StopSpeakerTest());
    EXPECT_EQ("DeviceTestSuccess", MicrophoneTest("DeviceTestStop"));
    const std::vector<int16_t> heard = StopRecordingTheSpeaker();
    ASSERT_GE(heard.size(), kBlock);
    size_t previous = 0;
    for (const Key& key : keys)
    {
        SCOPED_TRACE(key.tone);
        const size_t at = LoudestBlock(heard, 0, heard.size(), key.frequencies[0]);
        const double level = Level(heard, at, key.frequencies[0]);
        Figure(std::string("dtmf_") + key.tone, level);
        EXPECT_GT(level, 0.01) << "no tone";
        EXPECT_EQ(key.frequencies, DtmfFrequencies(heard, at, at + kBlock));
        EXPECT_GE(at, previous);
        previous = at;
    }
    ExpectCleanExit();
}

} // namespace
