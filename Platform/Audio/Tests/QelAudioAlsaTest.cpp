// The Linux sound layer without a sound server, on ALSA: PCMs of an
// ALSA_CONFIG_PATH file (a "file" PCM reading a sox noise file for capture,
// one writing a file for playback, both over "null") are the devices;
// captured and played samples equal the files sample for sample; a PCM
// added to the file is signalled as a change.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Runs the sound layer's Linux operations on ALSA PCMs described by a configuration file in a
// per-process temporary folder. SetUp makes the noise file, names a PulseAudio socket where
// nothing listens, writes the configuration and only then initializes the layer. The tests look
// devices up by their description, and stream callbacks fill or drain plain structs. What these
// hold is compared with the raw files, read here as 16-bit samples in the machine's byte order.
std::vector<int16_t> ReadRaw(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

class QelAudioAlsaTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        folder = std::filesystem::temp_directory_path() / ("qel-alsa-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        // No server answers here.
        setenv("PULSE_SERVER", ("unix:" + (folder / "none").string()).c_str(), 1);
        // One second at 16000 Hz, mono, gives 16000 samples, a count the first test asserts. A
        // failure here, such as sox not being installed, ends SetUp and skips the test body.
        ASSERT_EQ(
            0, std::system(("sox -n -r 16000 -c 1 -b 16 -e signed " + (folder / "in.raw").string() +
                            " synth 1 whitenoise vol 0.5 2>/dev/null")
                               .c_str()));
        WriteConfig(false);
        setenv("ALSA_CONFIG_PATH", (folder / "asound.conf").c_str(), 1);
        QelAudioInitialize(&kQelAudioLinuxOps);
        // A connection to an earlier test's server may take a moment to end.
        ASSERT_TRUE(QelPulseEventually([&] { return IdOf(QEL_AUDIO_INPUT, "Qel mic") != 0; }));
    }
    // Undone in the order listener, layer, environment, folder, so the configuration file still
    // exists while the layer may look at it.
    void TearDown() override
    {
        QelAudioGetOps()->setChangeListener(nullptr, nullptr);
        QelAudioInitialize(nullptr);
        unsetenv("ALSA_CONFIG_PATH");
        unsetenv("PULSE_SERVER");
        std::filesystem::remove_all(folder);
    }
    // Rewrites the whole file on each call; the stream's destructor flushes it before the method
    // returns. The file stands in for ALSA's default configuration, so even "null" has to be
    // defined here. Only PCMs with a "show on" hint are meant to be listed, under their
    // description.
    void WriteConfig(bool extra)
    {
        std::ofstream out(folder / "asound.conf");
        out << "pcm.null { type null }\n"
            << "pcm.qelmic { type file slave.pcm \"null\" file \"/dev/null\" infile \""
            << (folder / "in.raw").string()
            << "\" format \"raw\" hint { show on description \"Qel mic\" } }\n"
            << "pcm.qelspeaker { type file slave.pcm \"null\" file \""
            << (folder / "out.raw").string()
            << "\" format \"raw\" hint { show on description \"Qel speaker\" } }\n";
        if (extra)
            out << "pcm.qelother { type null hint { show on description \"Qel other\" } }\n";
    }
    // Returns 0 both when listing fails and when no name matches, so the tests treat 0 as "no such
    // device". The loop is bounded by the array as well as by count, in case count exceeds the
    // room given.
    static uint32_t IdOf(QelAudioDirection direction, const std::string& name)
    {
        QelAudioDeviceEntry entries[8];
        size_t count = 0;
        if (!QelAudioGetOps()->listDevices(direction, entries, 8, &count))
            return 0;
        for (size_t i = 0; i < count && i < 8; ++i)
            if (name == entries[i].name)
                return entries[i].id;
        return 0;
    }

    std::filesystem::path folder;
};

// Filled by the capture callback while the test polls Size, hence the mutex. The test reads
// samples without the lock only after the stream is closed.
struct Recorder
{
    std::mutex mutex;
    std::vector<int16_t> samples;
    static void OnCapture(void* context, const int16_t* s, uint32_t n, QelTime)
    {
        auto* self = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->samples.insert(self->samples.end(), s, s + n);
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size();
    }
};

// Feeds source to the render callback, then zeros. The index keeps counting past the end: with
// 16000 source samples, at == 17600 means 1600 zeros were handed out too. It is atomic because the
// test polls it during playback.
struct Player
{
    std::vector<int16_t> source;
    std::atomic<size_t> at{0};
    static bool OnRender(void* context, int16_t* s, uint32_t n)
    {
        auto* self = static_cast<Player*>(context);
        for (uint32_t i = 0; i < n; ++i, ++self->at)
            s[i] = self->at < self->source.size() ? self->source[self->at] : 0;
        return true;
    }
};

TEST_F(QelAudioAlsaTest, CaptureAndPlaybackEqualTheFiles)
{
    const QelAudioOps* ops = QelAudioGetOps();
    const uint32_t mic = IdOf(QEL_AUDIO_INPUT, "Qel mic");
    const uint32_t speaker = IdOf(QEL_AUDIO_OUTPUT, "Qel speaker");
    ASSERT_NE(0u, speaker);
    // Nothing else of the configuration is a device.
    size_t count = 0;
    QelAudioDeviceEntry entries[8];
    ASSERT_TRUE(ops->listDevices(QEL_AUDIO_OUTPUT, entries, 8, &count));
    // The two are the hinted PCMs, qelmic and qelspeaker: neither states a direction, so both
    // count as outputs. The plain "null" PCM has no hint and stays out.
    EXPECT_EQ(2u, count);
    EXPECT_STREQ("[Unknown]", entries[0].manufacturer);
    uint32_t id = 0;
    EXPECT_TRUE(ops->getDefaultDevice(QEL_AUDIO_INPUT, &id));
    EXPECT_EQ(mic, id);
    uint32_t percent = 0;
    EXPECT_FALSE(ops->getVolume(mic, QEL_AUDIO_INPUT, 0, &percent)); // no mixer

    const std::vector<int16_t> noise = ReadRaw(folder / "in.raw");
    ASSERT_EQ(16000u, noise.size());
    // The same rate and channel count as the noise file, so no conversion stands between file and
    // callback and samples can be compared exactly.
    const QelAudioStreamFormat format = {16000, 1};
    QelAudioStreamFormat actual = {};
    Recorder recorder;
    void* capture = ops->openCapture(mic, &format, &actual, &Recorder::OnCapture, &recorder);
    ASSERT_NE(nullptr, capture);
    EXPECT_EQ(16000u, actual.sampleRate);
    EXPECT_EQ(1u, actual.channels);
    ASSERT_TRUE(ops->start(capture));
    EXPECT_TRUE(QelPulseEventually([&] { return recorder.Size() >= noise.size(); }));
    ops->close(capture);
    // The three-iterator std::equal below reads noise.size() samples from the recording, so a
    // shorter one must end the test first. Anything recorded after the noise is ignored.
    ASSERT_GE(recorder.samples.size(), noise.size());
    EXPECT_TRUE(std::equal(noise.begin(), noise.end(), recorder.samples.begin()));

    Player player;
    player.source = noise;
    void* playback = ops->openPlayback(speaker, &format, &actual, &Player::OnRender, &player);
    ASSERT_NE(nullptr, playback);
    ASSERT_TRUE(ops->start(playback));
    // Waits for 1600 samples, 100 ms, beyond the noise: a rendered sample is not necessarily
    // written yet, and the extra zeros push the last of the noise through.
    EXPECT_TRUE(QelPulseEventually([&] { return player.at >= noise.size() + 1600; }));
    // Closed before out.raw is read, so that the stream no longer writes to the file during the
    // comparison.
    ops->close(playback);
    const std::vector<int16_t> written = ReadRaw(folder / "out.raw");
    ASSERT_GE(written.size(), noise.size());
    EXPECT_TRUE(std::equal(noise.begin(), noise.end(), written.begin()));
}

TEST_F(QelAudioAlsaTest, AddedPcmIsAChange)
{
    std::atomic<int> changes{0};
    QelAudioGetOps()->setChangeListener([](void* c) { ++*static_cast<std::atomic<int>*>(c); },
                                        &changes);
    // The watcher has looked once.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // The first look at the devices only sets the baseline and must not count as a change.
    EXPECT_EQ(0, changes.load());
    // Same path, now with a third hinted PCM; the variable and the layer are left alone, so the
    // signal can only come from the file.
    WriteConfig(true);
    EXPECT_TRUE(QelPulseEventually([&] { return changes.load() > 0; }, 3000));
    EXPECT_NE(0u, IdOf(QEL_AUDIO_OUTPUT, "Qel other"));
}

} // namespace
