// The virtual back end of the sound layer: scripted lists and defaults, the
// timing of blocks on the manual clock, recording, injected failures and a
// stop that waits for a running callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelAudio.h"
#include "QelAudioTesting.h"
#include "SDK/Qel/Os/QelOsTesting.h"

namespace
{

// Drives the virtual back end through the ops table, with devices scripted by the tests and time
// that moves only when QelAudioVirtualRun advances it. Each test adds devices, opens and starts a
// stream, runs the clock for a set span and then checks exactly what the callbacks saw. The back
// end and the clock are shared by the whole process, so the fixture resets both before and after
// each test. The ops table is fetched only after the virtual back end is installed.
class QelAudioTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        QelAudioInitialize(&kQelAudioVirtualOps);
        QelAudioVirtualReset();
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
        ops = QelAudioGetOps();
    }
    void TearDown() override
    {
        QelAudioVirtualReset();
        QelTimeClearManualMonotonicTimeForTesting();
        QelAudioInitialize(nullptr);
    }
    // A trueRate of 0 means that blocks come at the claimed rate. Only id 1 is built in. A failed
    // assertion ends just this helper, and the calling test goes on.
    static void Add(uint32_t id, bool input, uint32_t rate, uint32_t channels, uint32_t frames,
                    double trueRate = 0)
    {
        QelAudioVirtualDevice d = {id,       input ? "Mic" : "Speaker",
                                   "Test",   input,
                                   !input,   rate,
                                   trueRate, channels,
                                   frames,   id == 1};
        ASSERT_TRUE(QelAudioVirtualAddDevice(&d));
    }
    const QelAudioOps* ops = nullptr;
};

// Keeps the samples and, for each block, the stamp it carried and the manual time of the call. It
// has no lock: the tests read it only after QelAudioVirtualRun has returned. The count n covers
// all channels, so a block of 160 stereo frames adds 320 samples.
struct Captured
{
    std::vector<int16_t> samples;
    std::vector<QelTime> hostTimes;
    std::vector<QelTime> callTimes;
    static void On(void* context, const int16_t* s, uint32_t n, QelTime hostTime)
    {
        auto* self = static_cast<Captured*>(context);
        self->samples.insert(self->samples.end(), s, s + n);
        self->hostTimes.push_back(hostTime);
        self->callTimes.push_back(QelTimeGetCurrentMonotonicTime());
    }
};

TEST_F(QelAudioTest, ListsDefaultsAndChanges)
{
    QelAudioDeviceEntry entries[4];
    // Starts at a wrong value to prove that an empty list still writes the count.
    size_t count = 99;
    ASSERT_TRUE(ops->listDevices(QEL_AUDIO_INPUT, entries, 4, &count));
    EXPECT_EQ(0u, count);
    uint32_t id = 0;
    EXPECT_FALSE(ops->getDefaultDevice(QEL_AUDIO_INPUT, &id));
    std::atomic<int> signals{0};
    ops->setChangeListener([](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &signals);
    Add(1, true, 48000, 2, 480);
    Add(2, true, 16000, 1, 160);
    Add(3, false, 48000, 2, 480);
    ASSERT_TRUE(ops->listDevices(QEL_AUDIO_INPUT, entries, 4, &count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(1u, entries[0].id);
    EXPECT_STREQ("Mic", entries[0].name);
    EXPECT_TRUE(entries[0].builtIn);
    EXPECT_EQ(16000u, entries[1].sampleRate);
    ASSERT_TRUE(ops->getDefaultDevice(QEL_AUDIO_INPUT, &id));
    // No default was set: the first input added became it.
    EXPECT_EQ(1u, id);
    QelAudioVirtualSetDefault(QEL_AUDIO_INPUT, 2);
    ASSERT_TRUE(ops->getDefaultDevice(QEL_AUDIO_INPUT, &id));
    EXPECT_EQ(2u, id);
    // Removing the default leaves no default at all; device 1 is still there but does not take
    // over.
    QelAudioVirtualRemoveDevice(2);
    EXPECT_FALSE(ops->getDefaultDevice(QEL_AUDIO_INPUT, &id));
    // Three devices added, one default set and one device removed make five signals.
    EXPECT_EQ(5, signals.load());
    // Armed for one call only, so the second listing succeeds.
    QelAudioVirtualFailNext(QEL_AUDIO_VIRTUAL_FAIL_LIST, 1);
    EXPECT_FALSE(ops->listDevices(QEL_AUDIO_OUTPUT, entries, 4, &count));
    ASSERT_TRUE(ops->listDevices(QEL_AUDIO_OUTPUT, entries, 4, &count));
    EXPECT_EQ(1u, count);
    // The listener's context is a local of this test and must not be used after it ends.
    ops->setChangeListener(nullptr, nullptr);
    // Volume per element: 0 the master, then each channel.
    uint32_t percent = 0;
    ASSERT_TRUE(ops->getVolume(3, QEL_AUDIO_OUTPUT, 2, &percent));
    EXPECT_EQ(100u, percent);
    ASSERT_TRUE(ops->setVolume(3, QEL_AUDIO_OUTPUT, 2, 40));
    ASSERT_TRUE(ops->getVolume(3, QEL_AUDIO_OUTPUT, 2, &percent));
    EXPECT_EQ(40u, percent);
    // A stereo device has elements 0 to 2, so 3 is out of range.
    EXPECT_FALSE(ops->setVolume(3, QEL_AUDIO_OUTPUT, 3, 40));
}

// Blocks come at the true rate: 1001 frames at 32,032 Hz every 31.25 ms,
// each stamped with the time of its first sample.
TEST_F(QelAudioTest, CaptureBlocksComeAtTheTrueRate)
{
    Add(1, true, 32000, 1, 1001, 32032);
    QelAudioVirtualSetSine(1, 1000, -6);
    Captured cap;
    // Neither value matches the device: the stream opens in the device's own format and reports it
    // in actual, which the caller must then use.
    const QelAudioStreamFormat wanted = {16000, 2};
    QelAudioStreamFormat actual = {};
    void* stream = ops->openCapture(1, &wanted, &actual, &Captured::On, &cap);
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(32000u, actual.sampleRate);
    EXPECT_EQ(1u, actual.channels);
    const QelTime start = QelTimeGetCurrentMonotonicTime();
    ASSERT_TRUE(ops->start(stream));
    QelAudioVirtualRun(QelTimeSecs(1));
    EXPECT_EQ(start + QelTimeSecs(1), QelTimeGetCurrentMonotonicTime());
    // 1 s / 31.25 ms = 32 blocks.
    ASSERT_EQ(32u, cap.hostTimes.size());
    for (size_t i = 0; i < cap.hostTimes.size(); ++i)
    {
        // A block is delivered once its last sample is in, one block length after its stamp: block
        // 0 is stamped start and arrives at start + 31.25 ms.
        EXPECT_EQ(start + QelTime(i) * 31250000, cap.hostTimes[i]);
        EXPECT_EQ(start + QelTime(i + 1) * 31250000, cap.callTimes[i]);
    }
    // The sine at the claimed rate: sample 8 of a 1 kHz tone at 32 kHz.
    EXPECT_NEAR(32767 * std::pow(10.0, -6 / 20.0) * std::sin(2 * M_PI * 8 / 32), cap.samples[8], 1);
    ops->stop(stream);
    // The clock moves on, but a stopped stream gets no more blocks.
    QelAudioVirtualRun(QelTimeSecs(1));
    EXPECT_EQ(32u, cap.hostTimes.size());
    ops->close(stream);
    EXPECT_EQ(0u, QelAudioVirtualOpenStreams(1));
}

TEST_F(QelAudioTest, PlaybackIsRecordedAndRefusedBlocksAreSilence)
{
    // 160 frames at 16000 Hz last 10 ms and hold 320 samples, so 30 ms make three calls and 960
    // recorded samples.
    Add(3, false, 16000, 2, 160);
    const QelAudioStreamFormat wanted = {16000, 2};
    QelAudioStreamFormat actual = {};
    int calls = 0;
    void* stream = ops->openPlayback(
        3, &wanted, &actual,
        [](void* context, int16_t* s, uint32_t n)
        {
            int& k = *static_cast<int*>(context);
            for (uint32_t i = 0; i < n; ++i)
                s[i] = int16_t(k + 1);
            // False on the second call, when k goes from 1 to 2. The 2s already written to that
            // block are dropped and silence is recorded in their place.
            return ++k != 2; // the second block is refused
        },
        &calls);
    ASSERT_NE(nullptr, stream);
    ASSERT_TRUE(ops->start(stream));
    QelAudioVirtualRun(QelTimeMsecs(30));
    EXPECT_EQ(3, calls);
    std::vector<int16_t> recorded(QelAudioVirtualRecordingSize(3));
    QelAudioVirtualCopyRecording(3, recorded.data(), recorded.size());
    ASSERT_EQ(960u, recorded.size());
    EXPECT_EQ(1, recorded[0]);
    // First sample of the second block; index 959 is the last of the third.
    EXPECT_EQ(0, recorded[320]);
    EXPECT_EQ(3, recorded[959]);
    ops->close(stream);
}

TEST_F(QelAudioTest, InjectedFailures)
{
    Add(1, true, 16000, 1, 160);
    Captured cap;
    const QelAudioStreamFormat wanted = {16000, 1};
    QelAudioStreamFormat actual = {};
    QelAudioVirtualFailNext(QEL_AUDIO_VIRTUAL_FAIL_OPEN, 1);
    EXPECT_EQ(nullptr, ops->openCapture(1, &wanted, &actual, &Captured::On, &cap));
    // No device has id 9. The next call fails as well: device 1 is an input, and no callback is
    // given.
    EXPECT_EQ(nullptr, ops->openCapture(9, &wanted, &actual, &Captured::On, &cap));
    EXPECT_EQ(nullptr, ops->openPlayback(1, &wanted, &actual, nullptr, nullptr));
    void* stream = ops->openCapture(1, &wanted, &actual, &Captured::On, &cap);
    ASSERT_NE(nullptr, stream);
    QelAudioVirtualFailNext(QEL_AUDIO_VIRTUAL_FAIL_START, 1);
    EXPECT_FALSE(ops->start(stream));
    // A failed start leaves the stream open and usable, so it can be tried again.
    EXPECT_TRUE(ops->start(stream));
    ops->close(stream);
}

// Stop returns only once the callback that runs has returned.
TEST_F(QelAudioTest, StopWaitsForARunningCallback)
{
    Add(1, true, 16000, 1, 160);
    // The mutex guards inside and release; returned is atomic because the stopper reads it without
    // the lock. The struct outlives both threads, which are joined before the test ends.
    struct Gate
    {
        std::mutex m;
        std::condition_variable cv;
        bool inside = false, release = false;
        std::atomic<bool> returned{false};
    } gate;
    const QelAudioStreamFormat wanted = {16000, 1};
    QelAudioStreamFormat actual = {};
    void* stream = ops->openCapture(
        1, &wanted, &actual,
        [](void* c, const int16_t*, uint32_t, QelTime)
        {
            auto* g = static_cast<Gate*>(c);
            std::unique_lock<std::mutex> lock(g->m);
            g->inside = true;
            g->cv.notify_all();
            // Bounded: a test that left before the release would leave the
            // pump parked, and its join would hang.
            if (!g->cv.wait_for(lock, std::chrono::seconds(20), [&] { return g->release; }))
                ADD_FAILURE() << "the callback was never released";
            g->returned = true;
        },
        &gate);
    ASSERT_TRUE(ops->start(stream));
    // 10 ms is exactly one block of 160 frames, so the callback runs once, and QelAudioVirtualRun
    // cannot return before it does.
    std::thread pump([] { QelAudioVirtualRun(QelTimeMsecs(10)); });
    {
        std::unique_lock<std::mutex> lock(gate.m);
        // Stop must be called while the callback is running, or there would be nothing to wait
        // for.
        EXPECT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate.inside; }))
            << "the pump never reached the callback";
    }
    std::thread stopper(
        [&]
        {
            ops->stop(stream);
            EXPECT_TRUE(gate.returned.load());
        });
    // Gives the stopper time to get into stop while the callback is still held. Were it slower
    // than this, the check would still pass but prove less.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(gate.m);
        gate.release = true;
        gate.cv.notify_all();
    }
    stopper.join();
    pump.join();
    ops->close(stream);
}

// A sox-made WAV file is played once, mono copied to every channel, then
// silence.
TEST_F(QelAudioTest, WavGeneratorPlaysTheFileOnce)
{
    const std::string path = std::string(QEL_TEST_BINARY_DIR) + "/virtual-mic.wav";
    // 0.05 s at 16000 Hz is 800 mono frames; -D turns dithering off.
    const std::string sox = "sox -D -n -r 16000 -c 1 -b 16 '" + path + "' synth 0.05 sine 500";
    ASSERT_EQ(0, std::system(sox.c_str())) << sox;
    Add(1, true, 16000, 2, 160);
    ASSERT_TRUE(QelAudioVirtualSetWav(1, path.c_str()));
    // A file that cannot be loaded is refused and leaves the earlier one in place, as the samples
    // below show.
    EXPECT_FALSE(QelAudioVirtualSetWav(1, "/nonexistent.wav"));
    Captured cap;
    const QelAudioStreamFormat wanted = {16000, 2};
    QelAudioStreamFormat actual = {};
    void* stream = ops->openCapture(1, &wanted, &actual, &Captured::On, &cap);
    ASSERT_TRUE(ops->start(stream));
    QelAudioVirtualRun(QelTimeMsecs(100));
    ops->close(stream);
    // 100 ms are 1600 frames, two samples each. The file covers the first 800 frames, samples 0 to
    // 1599, and the rest must be zero.
    ASSERT_EQ(3200u, cap.samples.size());
    double energy = 0;
    for (size_t f = 0; f < 800; ++f)
    {
        EXPECT_EQ(cap.samples[2 * f], cap.samples[2 * f + 1]);
        energy += std::abs(cap.samples[2 * f]);
    }
    // The mean level shows that the tone was really played; equal channels alone would also hold
    // for silence.
    EXPECT_GT(energy / 800, 5000);
    for (size_t i = 1600; i < 3200; ++i)
        ASSERT_EQ(0, cap.samples[i]) << i;
    std::remove(path.c_str());
}

TEST_F(QelAudioTest, VoiceProcessingIsScripted)
{
    const char* reason = nullptr;
    EXPECT_FALSE(ops->voiceProcessingAvailable(&reason));
    EXPECT_STRNE("", reason);
    QelAudioVirtualSetVoiceProcessing(true);
    EXPECT_TRUE(ops->voiceProcessingAvailable(&reason));
    // A reset also takes back the voice processing switch, so the setting cannot leak into the
    // next test.
    QelAudioVirtualReset();
    EXPECT_FALSE(ops->voiceProcessingAvailable(&reason));
}

} // namespace
