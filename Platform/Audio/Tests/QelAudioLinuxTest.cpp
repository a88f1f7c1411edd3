// The Linux back end of the sound layer against a private PulseAudio server
// (its own runtime folder, null sinks and sources, no system daemon): the
// lists, defaults and change signals as pactl changes them, a tone made by
// sox through a null sink and back from its monitor, a counting signal that
// comes back sample for sample, device volume as pactl reads it, and a
// stream whose device was unloaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelAudio.h"
#include "QelPulseTestServer.h"

namespace
{

// Without a server ALSA answers, and this machine has no sound card: no
// devices (before any test has connected to a server).
TEST(QelAudioLinuxNoServerTest, ListsNothingAndOpensNothing)
{
    const std::string empty =
        (std::filesystem::temp_directory_path() / ("qel-nopulse-" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(empty);
    setenv("PULSE_SERVER", ("unix:" + empty + "/native").c_str(), 1);
    const QelAudioOps* ops = &kQelAudioLinuxOps;
    QelAudioDeviceEntry entries[4];
    size_t count = 9;
    EXPECT_TRUE(ops->listDevices(QEL_AUDIO_OUTPUT, entries, 4, &count));
    EXPECT_EQ(count, 0u);
    uint32_t id = 0;
    EXPECT_FALSE(ops->getDefaultDevice(QEL_AUDIO_INPUT, &id));
    const QelAudioStreamFormat wanted = {16000, 1};
    QelAudioStreamFormat actual{};
    EXPECT_EQ(ops->openCapture(1, &wanted, &actual, nullptr, nullptr), nullptr);
    const char* reason = nullptr;
    EXPECT_FALSE(ops->voiceProcessingAvailable(&reason));
    EXPECT_STRNE(reason, "");
    unsetenv("PULSE_SERVER");
    std::filesystem::remove_all(empty);
}

// Keeps what a capture stream delivers.
struct Recorder
{
    std::vector<int16_t> samples;
    std::mutex mutex;
    static void OnCapture(void* context, const int16_t* in, uint32_t n, QelTime)
    {
        auto* r = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->samples.insert(r->samples.end(), in, in + n);
    }
};

class QelAudioLinuxTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ready = server.Start({
            "module-null-sink sink_name=speaker sink_properties='device.description=Speaker "
            "device.vendor.name=Acme device.form_factor=internal'",
            "module-null-sink sink_name=other sink_properties=device.description=Other",
            // A remapped monitor is a source of its own, no monitor.
            "module-remap-source master=other.monitor source_name=mic rate=16000 channels=1 "
            "source_properties='device.description=Mic device.vendor.name=Acme'",
        });
        folder = server.Folder();
        QelAudioInitialize(&kQelAudioLinuxOps);
    }
    static void TearDownTestSuite()
    {
        server.Stop();
        QelAudioInitialize(nullptr);
    }
    void SetUp() override { ASSERT_TRUE(ready) << "no private PulseAudio server"; }

    static std::vector<QelAudioDeviceEntry> List(QelAudioDirection direction)
    {
        std::vector<QelAudioDeviceEntry> entries(16);
        size_t count = 0;
        EXPECT_TRUE(ops()->listDevices(direction, entries.data(), entries.size(), &count));
        entries.resize(std::min(count, entries.size()));
        return entries;
    }
    static uint32_t IdOf(QelAudioDirection direction, const std::string& name)
    {
        for (const QelAudioDeviceEntry& e : List(direction))
            if (name == e.name)
                return e.id;
        return 0;
    }
    // The index pactl gives a source (monitors included), plus one.
    static uint32_t SourceId(const std::string& name)
    {
        const std::string lines = QelPulseShell("pactl list short sources");
        size_t at = lines.find("\t" + name + "\t");
        if (at == std::string::npos)
            return 0;
        const size_t start = lines.rfind('\n', at);
        return uint32_t(std::stoul(lines.substr(start == std::string::npos ? 0 : start + 1))) + 1;
    }
    static const QelAudioOps* ops() { return QelAudioGetOps(); }

    static inline std::filesystem::path folder;
    static inline QelPulseTestServer server;
    static inline bool ready = false;
};

TEST_F(QelAudioLinuxTest, ListsSinksAndSourcesWithoutMonitors)
{
    const auto outputs = List(QEL_AUDIO_OUTPUT);
    ASSERT_EQ(outputs.size(), 2u);
    const auto inputs = List(QEL_AUDIO_INPUT);
    ASSERT_EQ(inputs.size(), 1u) << "the sinks' monitors are no microphones";
    EXPECT_STREQ(inputs[0].name, "Mic");
    EXPECT_EQ(inputs[0].sampleRate, 16000u);
    struct Row
    {
        const char* name;
        const char* manufacturer;
        bool builtIn;
    };
    for (const Row& row : {Row{"Speaker", "Acme", true}, Row{"Other", "[Unknown]", false}})
    {
        SCOPED_TRACE(row.name);
        const uint32_t id = IdOf(QEL_AUDIO_OUTPUT, row.name);
        ASSERT_NE(id, 0u);
        for (const QelAudioDeviceEntry& e : outputs)
            if (e.id == id)
            {
                EXPECT_STREQ(e.manufacturer, row.manufacturer);
                EXPECT_EQ(e.builtIn, row.builtIn);
            }
    }
    // Ids are the server's indexes plus one: the first sink has index 0.
    EXPECT_EQ(IdOf(QEL_AUDIO_INPUT, "Mic"), SourceId("mic"));
}

// The echo canceller's sink and source (the voice unit loads the module
// around the chosen pair while it runs) are in neither list, nor a default.
TEST_F(QelAudioLinuxTest, TheEchoCancellersDevicesAreNotListed)
{
    const std::string module = QelPulseShell(
        "pactl load-module module-echo-cancel source_name=ec_source sink_name=ec_sink "
        "source_master=mic sink_master=speaker aec_method=null");
    ASSERT_FALSE(module.empty());
    ASSERT_NE(std::string::npos, QelPulseShell("pactl list short sinks").find("ec_sink"));
    EXPECT_EQ(List(QEL_AUDIO_OUTPUT).size(), 2u);
    EXPECT_EQ(List(QEL_AUDIO_INPUT).size(), 1u);
    QelPulseShell("pactl set-default-sink ec_sink");
    uint32_t id = 0;
    EXPECT_FALSE(ops()->getDefaultDevice(QEL_AUDIO_OUTPUT, &id));
    QelPulseShell("pactl unload-module " + module);
    QelPulseShell("pactl set-default-sink speaker");
    EXPECT_TRUE(ops()->getDefaultDevice(QEL_AUDIO_OUTPUT, &id));
}

TEST_F(QelAudioLinuxTest, DefaultsAndListChangesAreSignalled)
{
    static std::atomic<int> changes{0};
    ops()->setChangeListener([](void*) { ++changes; }, nullptr);
    const uint32_t other = IdOf(QEL_AUDIO_OUTPUT, "Other");
    const uint32_t speaker = IdOf(QEL_AUDIO_OUTPUT, "Speaker");

    int before = changes;
    QelPulseShell("pactl set-default-sink other");
    EXPECT_TRUE(QelPulseEventually([&] { return changes > before; }));
    uint32_t id = 0;
    EXPECT_TRUE(ops()->getDefaultDevice(QEL_AUDIO_OUTPUT, &id));
    EXPECT_EQ(id, other);
    QelPulseShell("pactl set-default-sink speaker");
    EXPECT_TRUE(ops()->getDefaultDevice(QEL_AUDIO_OUTPUT, &id));
    EXPECT_EQ(id, speaker);

    QelPulseShell("pactl set-default-source mic");
    EXPECT_TRUE(ops()->getDefaultDevice(QEL_AUDIO_INPUT, &id));
    EXPECT_EQ(id, IdOf(QEL_AUDIO_INPUT, "Mic"));
    // A monitor as the default source is no microphone.
    QelPulseShell("pactl set-default-source speaker.monitor");
    EXPECT_FALSE(ops()->getDefaultDevice(QEL_AUDIO_INPUT, &id));

    before = changes;
    const std::string module = QelPulseShell("pactl load-module module-null-sink sink_name=added "
                                             "sink_properties=device.description=Added");
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(QelPulseEventually([&] { return changes > before; }));
    EXPECT_NE(IdOf(QEL_AUDIO_OUTPUT, "Added"), 0u);
    EXPECT_EQ(List(QEL_AUDIO_INPUT).size(), 1u);

    before = changes;
    QelPulseShell("pactl unload-module " + module);
    EXPECT_TRUE(QelPulseEventually([&] { return changes > before; }));
    EXPECT_EQ(IdOf(QEL_AUDIO_OUTPUT, "Added"), 0u);

    // A volume change is no list change.
    before = changes;
    QelPulseShell("pactl set-sink-volume speaker 50%");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(changes, before);
    QelPulseShell("pactl set-sink-volume speaker 100%");

    ops()->setChangeListener(nullptr, nullptr);
}

TEST_F(QelAudioLinuxTest, ToneThroughANullSinkComesBackFromItsMonitor)
{
    const std::string tone = (folder / "tone.raw").string();
    ASSERT_EQ(std::system(
                  ("sox -n -r 16000 -c 1 -b 16 -e signed -L " + tone + " synth 5 sine 1000 vol 0.5")
                      .c_str()),
              0);
    struct Player
    {
        std::vector<int16_t> samples;
        size_t at = 0;
        std::mutex mutex;
        uint32_t largest = 0;
    } player;
    {
        std::ifstream in(tone, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        player.samples.resize(bytes.size() / 2);
        std::memcpy(player.samples.data(), bytes.data(), player.samples.size() * 2);
    }
    Recorder recorder;

    const QelAudioStreamFormat wanted = {16000, 1};
    QelAudioStreamFormat playFormat{}, recordFormat{};
    void* play = ops()->openPlayback(
        IdOf(QEL_AUDIO_OUTPUT, "Speaker"), &wanted, &playFormat,
        [](void* context, int16_t* out, uint32_t n)
        {
            auto* p = static_cast<Player*>(context);
            std::lock_guard<std::mutex> lock(p->mutex);
            p->largest = std::max(p->largest, n);
            for (uint32_t i = 0; i < n; ++i)
                out[i] = p->at < p->samples.size() ? p->samples[p->at++] : 0;
            return true;
        },
        &player);
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(playFormat.sampleRate, 16000u);
    EXPECT_EQ(playFormat.channels, 1u);
    void* record = ops()->openCapture(SourceId("speaker.monitor"), &wanted, &recordFormat,
                                      Recorder::OnCapture, &recorder);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(ops()->start(record));
    ASSERT_TRUE(ops()->start(play));
    // An idle null sink may take a while to wake to a short latency: wait
    // for a second of recording that begins with tone.
    EXPECT_TRUE(QelPulseEventually(
        [&]
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            const auto& r = recorder.samples;
            return r.size() >= 16000 &&
                   QelToneAmplitude({r.end() - 16000, r.end() - 15680}, 1000, 16000) > 0.1;
        },
        6000));
    ops()->stop(play);
    ops()->stop(record);
    EXPECT_LE(player.largest, 8192u);

    // The last second of the recording is all tone. On a loaded machine the
    // server may drop a few periods into it, which read as silence: the
    // level is that of the loudest tenth of a second, which a gain fault
    // moves as much as any other.
    std::vector<int16_t> got;
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        ASSERT_GE(recorder.samples.size(), 16000u) << player.at;
        got.assign(recorder.samples.end() - 16000, recorder.samples.end());
    }
    double loudest = 0;
    for (size_t at = 0; at + 1600 <= got.size(); at += 800)
        loudest = std::max(
            loudest, QelToneAmplitude({got.begin() + at, got.begin() + at + 1600}, 1000, 16000));
    const std::vector<int16_t> sent(player.samples.begin() + 8000, player.samples.begin() + 9600);
    const double db = 20 * std::log10(loudest / QelToneAmplitude(sent, 1000, 16000));
    EXPECT_LT(std::fabs(db), 1.0) << db << " dB";
    // Stopped streams start again.
    EXPECT_TRUE(ops()->start(record));
    ops()->close(record);
    ops()->close(play);
}

// The audio rendered ahead of the server's requests reaches the device once
// each and in order, also while the render thread is now and then late: a
// counting signal through a 16 kHz mono null sink (no conversion) comes back
// from its monitor sample for sample.
TEST_F(QelAudioLinuxTest, RenderedSamplesArePlayedOnceInOrder)
{
    const std::string module =
        QelPulseShell("pactl load-module module-null-sink sink_name=exact rate=16000 channels=1 "
                      "sink_properties=device.description=Exact");
    ASSERT_FALSE(module.empty());
    struct Counter
    {
        std::atomic<uint32_t> rendered{0};
        uint32_t calls = 0;
    } counter;
    Recorder recorder;
    const QelAudioStreamFormat wanted = {16000, 1};
    QelAudioStreamFormat actual{};
    void* record = ops()->openCapture(SourceId("exact.monitor"), &wanted, &actual,
                                      Recorder::OnCapture, &recorder);
    void* play = ops()->openPlayback(
        IdOf(QEL_AUDIO_OUTPUT, "Exact"), &wanted, &actual,
        [](void* context, int16_t* out, uint32_t n)
        {
            auto* c = static_cast<Counter*>(context);
            // Late now and then, within what the server's queue covers.
            if (++c->calls % 7 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(6));
            for (uint32_t i = 0; i < n; ++i)
                out[i] = int16_t(1 + (c->rendered++ % 30000)); // never 0
            return true;
        },
        &counter);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(play, nullptr);
    ASSERT_TRUE(ops()->start(record));
    ASSERT_TRUE(ops()->start(play));
    // A freshly loaded null sink may idle a while before it plays.
    EXPECT_TRUE(QelPulseEventually(
        [&]
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            return recorder.samples.size() >= 16000 * 3 / 2;
        },
        8000));
    ops()->stop(play);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ops()->stop(record);
    ops()->close(play);
    ops()->close(record);
    QelPulseShell("pactl unload-module " + module);

    // The monitor misses the sink's first block (the server rewinds it), and
    // where the server ran dry (a loaded machine) it records silence and
    // then drops what came too late: apart from that, every sample follows
    // the one before, none repeated, none missing.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    const std::vector<int16_t>& got = recorder.samples;
    auto next = [](int v) { return v % 30000 + 1; };
    int expected = 0; // after silence: any value ahead
    size_t heard = 0;
    for (size_t i = 0; i < got.size(); ++i)
    {
        if (got[i] == 0)
        {
            expected = expected == 0 ? 0 : -std::abs(expected);
            continue;
        }
        if (expected > 0)
        {
            ASSERT_EQ(got[i], expected) << "at sample " << i;
        }
        else if (expected < 0)
        {
            ASSERT_LT((got[i] + expected + 30000) % 30000, 16000) << "at sample " << i;
        }
        expected = next(got[i]);
        ++heard;
    }
    // Over a second came through, and nothing that was never rendered.
    EXPECT_GT(heard, 16000u);
    EXPECT_LE(heard, size_t(counter.rendered));
}

TEST_F(QelAudioLinuxTest, VolumeIsWhatPactlReads)
{
    const uint32_t mic = IdOf(QEL_AUDIO_INPUT, "Mic");
    ASSERT_TRUE(ops()->setVolume(mic, QEL_AUDIO_INPUT, 0, 57));
    EXPECT_NE(QelPulseShell("pactl get-source-volume mic").find("57%"), std::string::npos);
    uint32_t percent = 0;
    EXPECT_TRUE(ops()->getVolume(mic, QEL_AUDIO_INPUT, 0, &percent));
    EXPECT_EQ(percent, 57u);

    // Element 2 is the right channel of the stereo sink alone.
    const uint32_t speaker = IdOf(QEL_AUDIO_OUTPUT, "Speaker");
    ASSERT_TRUE(ops()->setVolume(speaker, QEL_AUDIO_OUTPUT, 2, 30));
    const std::string volume = QelPulseShell("pactl get-sink-volume speaker");
    EXPECT_NE(volume.find("front-left: 65536 / 100%"), std::string::npos) << volume;
    EXPECT_NE(volume.find("front-right: 19661 /  30%"), std::string::npos) << volume;
    EXPECT_TRUE(ops()->getVolume(speaker, QEL_AUDIO_OUTPUT, 2, &percent));
    EXPECT_EQ(percent, 30u);
    EXPECT_FALSE(ops()->setVolume(speaker, QEL_AUDIO_OUTPUT, 3, 30));
    EXPECT_FALSE(ops()->setVolume(speaker, QEL_AUDIO_OUTPUT, 0, 101));
    EXPECT_FALSE(ops()->getVolume(999, QEL_AUDIO_OUTPUT, 0, &percent));
    ops()->setVolume(speaker, QEL_AUDIO_OUTPUT, 0, 100);
}

TEST_F(QelAudioLinuxTest, StartOnAnUnloadedDeviceFails)
{
    const std::string module = QelPulseShell("pactl load-module module-null-sink sink_name=gone "
                                             "sink_properties=device.description=Gone");
    ASSERT_FALSE(module.empty());
    const QelAudioStreamFormat wanted = {16000, 1};
    QelAudioStreamFormat actual{};
    void* play = ops()->openPlayback(
        IdOf(QEL_AUDIO_OUTPUT, "Gone"), &wanted, &actual,
        [](void*, int16_t*, uint32_t) { return false; }, nullptr);
    ASSERT_NE(play, nullptr);
    QelPulseShell("pactl unload-module " + module);
    EXPECT_FALSE(ops()->start(play));
    ops()->close(play);
}

} // namespace
