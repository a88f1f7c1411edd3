// The speaker object and its streams on the virtual sound layer and the
// manual clock: the render path, measurement, start and stop, mute, the
// active list, gains and their dB, and starting against frames from many
// threads.
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "QelDeviceTestSupport.h"

namespace
{

struct Speaker
{
    QelAudioPlaybackDevice* d;
    std::vector<std::vector<int16_t>> mixed;

    explicit Speaker(const char* id, bool isVirtual = false,
                     QelAllocator* allocator = QelMallocAllocatorGetDefault())
    {
        d = static_cast<QelAudioPlaybackDevice*>(std::malloc(sizeof(QelAudioPlaybackDevice)));
        QelTestString name("Virtual speaker"), ident(id), maker("Test");
        EXPECT_TRUE(QelAudioPlaybackDeviceConstruct(d, name.get(), ident.get(), maker.get(),
                                                    nullptr, isVirtual, allocator));
    }
    ~Speaker()
    {
        QelAudioPlaybackDeviceStop(d);
        QelAudioPlaybackDeviceRemoveAllStreams(d);
        QelAudioPlaybackDeviceDestruct(d);
        std::free(d);
    }
    static void OnMixed(QelAudioPlaybackDevice*, QelPcmFrame* frame, void* data)
    {
        const int16_t* s = QelPcmFrameGetSamplesConst(frame);
        static_cast<Speaker*>(data)->mixed.emplace_back(s,
                                                        s + QelPcmFrameGetNumberOfSamples(frame));
    }
    std::vector<QelAudioPlaybackStream*> Active()
    {
        std::vector<QelAudioPlaybackStream*> out;
        QelMutexLocker lock(&d->mutex);
        for (auto it = QelList_QelAudioPlaybackStreamPtrBegin(&d->activeStreams);
             it != QelList_QelAudioPlaybackStreamPtrEnd(&d->activeStreams);
             it = QelListNodeOf_<QelListNode_QelAudioPlaybackStreamPtr>(it->links.next))
            out.push_back(it->value);
        return out;
    }
};

// A "*PCM" frame of samples at a rate; energy set.
struct Frame
{
    QelPcmFrame pcm;
    QelAudioFrame frame;
    Frame(const std::vector<int16_t>& samples, uint32_t rate, int32_t energy = -30,
          int64_t elapsed = 0)
    {
        QelPcmFrameConstruct(&pcm, 16, rate, 1, QelMallocAllocatorGetDefault());
        QelPcmFrameSetSamples(&pcm, uint32_t(samples.size()), samples.data());
        QelAudioFrameConstruct(&frame, &pcm, elapsed, 0, QelMallocAllocatorGetDefault());
        QelAudioFrameSetEnergy(&frame, energy);
    }
    ~Frame()
    {
        QelAudioFrameDestruct(&frame);
        QelPcmFrameDestruct(&pcm);
    }
    const int16_t* Samples()
    {
        return QelPcmFrameGetSamplesConst(static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(&frame)));
    }
};

// Feeds 100 ms to a stream: past the buffer's charging threshold.
void Fill(QelAudioPlaybackStream* s, uint32_t rate, int16_t value = 1000)
{
    for (int i = 0; i < 5; ++i)
    {
        Frame f(std::vector<int16_t>(rate / 50, value), rate, -30, int64_t(i) * 20000000);
        ASSERT_TRUE(QelAudioPlaybackStreamPlayAudioFrame(s, &f.frame));
    }
}

// A started stream of the device holding 100 ms.
QelAudioPlaybackStream* PlayingStream(Speaker& sp, int16_t value = 1000)
{
    QelAudioPlaybackStream* s = QelAudioPlaybackDeviceAddStream(sp.d, nullptr);
    QelAudioPlaybackStreamStart(s);
    Fill(s, 32000, value);
    return s;
}

class QelAudioPlaybackTest : public QelDeviceTest
{
  protected:
    void SetUp() override
    {
        QelDeviceTest::SetUp();
        AddDevice(9, false, 32000, 1, 320);
    }
};

TEST_F(QelAudioPlaybackTest, SilenceStillReachesTheMixedSamplesCallback)
{
    Speaker sp("9");
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(sp.d, 32000, 1, 16, &sp));
    QelAudioPlaybackDeviceRegisterMixedSamplesCallback(sp.d, &Speaker::OnMixed);
    std::vector<int16_t> block(320, 77);
    EXPECT_TRUE(QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320));
    EXPECT_EQ(std::vector<int16_t>(320, 0), block);
    ASSERT_EQ(1u, sp.mixed.size());
    EXPECT_EQ(std::vector<int16_t>(320, 0), sp.mixed[0]);
}

// A block of 8193 samples is refused and leaves the buffer as it was, but
// still counts for the delay and rate measurement.
TEST_F(QelAudioPlaybackTest, OversizedBlockIsRefusedButMeasured)
{
    Speaker sp("9");
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(sp.d, 32000, 1, 16, &sp));
    QelDeviceLogCapture log({"QelAudioPlaybackDevice"});
    std::vector<int16_t> block(8193, 77);
    EXPECT_FALSE(QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 8193));
    EXPECT_EQ(std::vector<int16_t>(8193, 77), block);
    EXPECT_TRUE(log.StartingWith("DEBUG").empty()); // first call: nothing to compare with
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(10001));
    EXPECT_TRUE(QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320));
    // 8193 + 320 samples over 10.001 s.
    EXPECT_EQ(uint32_t((8193 + 0) * 1000000000LL / 10001000000LL),
              QelAudioPlaybackDeviceGetMeasuredSampleRate(sp.d));
    EXPECT_EQ(
        1u, log.StartingWith("INFO Audio playback device Virtual speaker (9) clock skew ").size());
    EXPECT_EQ(1u,
              log.StartingWith("DEBUG Audio playback device Virtual speaker (9) delayed for 9991 "
                               "ms.")
                  .size());
}

// 10 ms blocks: a pull 50 ms after the previous one is 40 ms late; 30 ms is
// within three block durations.
TEST_F(QelAudioPlaybackTest, LatePullsAreLogged)
{
    Speaker sp("9");
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(sp.d, 32000, 1, 16, &sp));
    std::vector<int16_t> block(320);
    ASSERT_TRUE(QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320));
    struct Case
    {
        int64_t gapMs;
        size_t lines;
    } cases[] = {{50, 1}, {30, 0}};
    for (const Case& k : cases)
    {
        QelDeviceLogCapture log({"QelAudioPlaybackDevice"});
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(k.gapMs));
        ASSERT_TRUE(QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320));
        EXPECT_EQ(
            k.lines,
            log.StartingWith("DEBUG Audio playback device Virtual speaker (9) delayed for 40 ms.")
                .size());
        EXPECT_EQ(k.lines, log.StartingWith("DEBUG").size());
    }
}

TEST_F(QelAudioPlaybackTest, StartAndStopFollowTheirStates)
{
    Speaker sp("9");
    QelDeviceLogCapture log({"QelAudioPlaybackDevice"});
    EXPECT_FALSE(QelAudioPlaybackDeviceStart(sp.d, 32000, 0, 16, &sp));
    EXPECT_EQ(std::vector<std::string>{"ERROR Failed to start audio playback device Virtual "
                                       "speaker (9): Input parameter for \"number of channels\" "
                                       "has invalid value 0."},
              log.StartingWith("ERROR"));
    QelAudioVirtualFailNext(QEL_AUDIO_VIRTUAL_FAIL_OPEN, 1);
    EXPECT_FALSE(QelAudioPlaybackDeviceStart(sp.d, 32000, 1, 16, &sp));
    EXPECT_EQ(2, QelAudioPlaybackDeviceGetState(sp.d));
    EXPECT_FALSE(QelAudioPlaybackDeviceIsStarted(sp.d));
    log.Clear();
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(sp.d, 32000, 1, 16, &sp));
    EXPECT_EQ(std::vector<std::string>{"INFO Audio playback device Virtual speaker (9) started "
                                       "with sample rate:  32000, number of channels: 1."},
              log.StartingWith("INFO"));
    // Running: a second start changes nothing.
    EXPECT_TRUE(QelAudioPlaybackDeviceStart(sp.d, 16000, 2, 16, nullptr));
    EXPECT_EQ(32000u, QelAudioPlaybackDeviceGetSamplingRate(sp.d));
    EXPECT_EQ(1u, QelAudioPlaybackDeviceGetNumberOfChannel(sp.d));
    EXPECT_EQ(&sp, sp.d->mixedSamplesData);
    QelAudioPlaybackDeviceStop(sp.d);
    QelAudioPlaybackDeviceStop(sp.d);
    EXPECT_EQ(1u,
              log.StartingWith("INFO Audio playback device Virtual speaker (9) stopped.").size());
    EXPECT_EQ(0u, QelAudioVirtualOpenStreams(9));
    QelAudioPlaybackDeviceSetVolume(sp.d, 800);
    EXPECT_EQ(500u, QelAudioPlaybackDeviceGetVolume(sp.d));
}

// Device mute empties what the active streams hold: the next block drops
// both from the active list and is silence.
TEST_F(QelAudioPlaybackTest, MuteEmptiesTheActiveStreams)
{
    Speaker sp("9");
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(sp.d, 32000, 1, 16, &sp));
    QelAudioPlaybackStream* a = PlayingStream(sp);
    PlayingStream(sp);
    std::vector<int16_t> block(320);
    ASSERT_TRUE(QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320));
    EXPECT_EQ(2u, sp.Active().size());
    QelAudioPlaybackDeviceMute(sp.d);
    ASSERT_TRUE(QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320));
    EXPECT_TRUE(sp.Active().empty());
    EXPECT_FALSE(QelAudioPlaybackStreamGetActiveStatus(a));
    // The mixer hands out its look-ahead tail first; then silence.
    ASSERT_TRUE(QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320));
    EXPECT_EQ(std::vector<int16_t>(320, 0), block);
    // Frames while muted are dropped.
    Frame f(std::vector<int16_t>(640, 1000), 32000);
    EXPECT_TRUE(QelAudioPlaybackStreamPlayAudioFrame(a, &f.frame));
    EXPECT_TRUE(sp.Active().empty());
}

// A stream that runs dry leaves the active list; its next frame puts it
// back at the tail.
TEST_F(QelAudioPlaybackTest, DryStreamRejoinsAtTheTail)
{
    Speaker sp("9");
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(sp.d, 32000, 1, 16, &sp));
    QelAudioPlaybackStream* a = PlayingStream(sp);
    QelAudioPlaybackStream* b = PlayingStream(sp);
    EXPECT_EQ((std::vector<QelAudioPlaybackStream*>{a, b}), sp.Active());
    std::vector<int16_t> block(320);
    // Drain a, keep b fed.
    for (int i = 0; i < 20; ++i)
    {
        Frame f(std::vector<int16_t>(320, 1000), 32000);
        QelAudioPlaybackStreamPlayAudioFrame(b, &f.frame);
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(10));
        ASSERT_TRUE(QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320));
    }
    EXPECT_EQ(std::vector<QelAudioPlaybackStream*>{b}, sp.Active());
    Frame f(std::vector<int16_t>(320, 1000), 32000);
    ASSERT_TRUE(QelAudioPlaybackStreamPlayAudioFrame(a, &f.frame));
    EXPECT_EQ((std::vector<QelAudioPlaybackStream*>{b, a}), sp.Active());
}

TEST_F(QelAudioPlaybackTest, RemovingStreams)
{
    Speaker sp("9");
    Speaker other("9");
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(sp.d, 32000, 1, 16, &sp));
    QelAudioPlaybackStream* a = QelAudioPlaybackDeviceAddStream(sp.d, nullptr);
    QelAudioPlaybackStream* foreign = QelAudioPlaybackDeviceAddStream(other.d, nullptr);
    EXPECT_FALSE(QelAudioPlaybackDeviceRemoveStream(sp.d, foreign));
    QelAudioPlaybackStreamStart(a);
    Fill(a, 32000);
    QelAudioPlaybackStream* b = QelAudioPlaybackDeviceAddStream(sp.d, nullptr);
    EXPECT_TRUE(QelAudioPlaybackDeviceRemoveStream(sp.d, a));
    EXPECT_TRUE(sp.Active().empty());
    EXPECT_EQ(1u, QelAudioPlaybackDeviceNumOfStreams(sp.d));
    EXPECT_EQ(b, QelAudioPlaybackDeviceGetStreamAt(sp.d, 0));
    {
        QelDeviceLogCapture log({"QelAudioPlaybackDevice"});
        EXPECT_EQ(nullptr, QelAudioPlaybackDeviceGetStreamAt(sp.d, 1));
        EXPECT_EQ(std::vector<std::string>{"ERROR Position 1 exceeds the number of present audio "
                                           "playback devices"},
                  log.Messages());
    }
    QelAudioPlaybackStreamStart(b);
    Fill(b, 32000);
    QelAudioPlaybackDeviceRemoveAllStreams(sp.d);
    EXPECT_TRUE(sp.Active().empty());
    EXPECT_EQ(0u, QelAudioPlaybackDeviceNumOfStreams(sp.d));
    std::vector<int16_t> block(320, 5);
    QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320);
    QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320);
    EXPECT_EQ(std::vector<int16_t>(320, 0), block);
}

TEST_F(QelAudioPlaybackTest, StoppedVirtualEntryOnlyTakesOverTheTargetIdentity)
{
    AddDevice(10, false, 48000, 2, 480);
    Speaker entry("0", true);
    Speaker target("10");
    EXPECT_TRUE(QelAudioPlaybackDeviceSwitchVirtualDevice(entry.d, target.d));
    EXPECT_STREQ("10", QelStringGetCStr(QelAudioPlaybackDeviceGetPhysicalId(entry.d)));
    EXPECT_STREQ("0", QelStringGetCStr(QelAudioPlaybackDeviceGetId(entry.d)));
    EXPECT_FALSE(QelAudioPlaybackDeviceIsStarted(entry.d));
    // Running: the entry restarts on the target, in its format.
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(entry.d, 32000, 1, 16, &entry));
    EXPECT_EQ(48000u, QelAudioPlaybackDeviceGetSamplingRate(entry.d));
    EXPECT_EQ(1u, QelAudioVirtualOpenStreams(10));
    Speaker nine("9");
    EXPECT_TRUE(QelAudioPlaybackDeviceSwitchVirtualDevice(entry.d, nine.d));
    EXPECT_EQ(0u, QelAudioVirtualOpenStreams(10));
    EXPECT_EQ(1u, QelAudioVirtualOpenStreams(9));
    EXPECT_TRUE(QelAudioPlaybackDeviceIsStarted(entry.d));
}

// Samples and energy of a frame after device x stream gain: the energy
// change comes from the dB tables up to a factor of 400 and is computed
// past it; the product is taken in 64 bits.
TEST_F(QelAudioPlaybackTest, GainScalesSamplesAndEnergy)
{
    struct Case
    {
        uint32_t device, stream;
        int32_t energyIn, energyOut;
        int16_t sampleIn, sampleOut;
    } cases[] = {
        {100, 100, -30, -30, 1000, 1000},
        {50, 100, -30, -36, 1000, 500},   // factor 50: coarse entry 4
        {100, 5, -30, -56, 1000, 50},     // factor 5: fine entry 4
        {100, 0, -30, -90, 1000, 0},      // -60
        {100, 0, -50, -96, 1000, 0},      // never below -96
        {100, 10, -90, -96, 1000, 100},   // -20 from -90
        {200, 200, -30, -18, 1000, 4000}, // factor 400: +12, the last entry
        {500, 100, -30, -16, 1000, 5000}, // factor 500: round(20 log10 5) = 14
        // 500 x 10,000,000 wraps in 32 bits: factor 50,000,000, +114 dB.
        {500, 10000000, -30, 84, 1, 32767},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(testing::Message() << k.device << " x " << k.stream);
        Speaker sp("9");
        ASSERT_TRUE(QelAudioPlaybackDeviceStart(sp.d, 32000, 1, 16, &sp));
        QelAudioPlaybackStream* s = QelAudioPlaybackDeviceAddStream(sp.d, nullptr);
        QelAudioPlaybackStreamStart(s);
        QelAudioPlaybackDeviceSetVolume(sp.d, k.device);
        QelAudioPlaybackStreamSetVolume(s, k.stream);
        Frame f(std::vector<int16_t>(320, k.sampleIn), 32000, k.energyIn);
        // Another holder of the same samples must not see them change.
        QelPcmFrame sharer;
        QelPcmFrameConstructCopy(&sharer,
                                 static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(&f.frame)));
        ASSERT_TRUE(QelAudioPlaybackStreamPlayAudioFrame(s, &f.frame));
        EXPECT_EQ(k.energyOut, QelAudioFrameGetEnergy(&f.frame));
        EXPECT_TRUE(QelAudioFrameCheckEnergyPresent(&f.frame));
        EXPECT_EQ(k.sampleOut, f.Samples()[17]);
        EXPECT_EQ(k.sampleIn, QelPcmFrameGetSamplesConst(&sharer)[17]);
        QelPcmFrameDestruct(&sharer);
    }
}

TEST_F(QelAudioPlaybackTest, DbTablesFollowTheirRule)
{
    for (uint64_t factor = 1; factor <= 2000; ++factor)
    {
        const double exact = factor < 10     ? 20 * std::log10(double(factor) / 100)
                             : factor <= 400 ? 20 * std::log10(double((factor - 1) / 10 + 1) / 10)
                                             : 20 * std::log10(double(factor) / 100);
        EXPECT_EQ(int32_t(std::lround(exact)), QelAudioPlaybackStreamGainToDb(factor)) << factor;
    }
    EXPECT_EQ(-60, QelAudioPlaybackStreamGainToDb(0));
}

TEST_F(QelAudioPlaybackTest, FramesOutsidePlayAreRefusedOrDropped)
{
    Speaker sp("9");
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(sp.d, 32000, 1, 16, &sp));
    QelAudioPlaybackStream* s = QelAudioPlaybackDeviceAddStream(sp.d, nullptr);
    QelAudioPlaybackStreamSetName(s, "remote 1");
    // Before Start: accepted and dropped; the stream stays inactive.
    Frame pcm(std::vector<int16_t>(320, 1000), 32000);
    EXPECT_TRUE(QelAudioPlaybackStreamPlayAudioFrame(s, &pcm.frame));
    EXPECT_FALSE(QelAudioPlaybackStreamGetActiveStatus(s));
    EXPECT_EQ(0u, QelAudioBufferGetCurrentSize(&s->audioBuffer));
    QelAudioPlaybackStreamStart(s);
    // Coded audio is refused.
    QelMediaFormat opus;
    QelMediaFormatConstruct(&opus, 0x4f505553);
    const uint8_t payload[3] = {1, 2, 3};
    QelAudioFrame coded;
    QelAudioFrameConstructFromContiguousBuffer(&coded, payload, 3, &opus, 0, 0,
                                               QelMallocAllocatorGetDefault());
    EXPECT_FALSE(QelAudioPlaybackStreamPlayAudioFrame(s, &coded));
    QelAudioFrameDestruct(&coded);
    EXPECT_EQ(0u, QelAudioBufferGetCurrentSize(&s->audioBuffer));
    // A stream muted: dropped.
    QelAudioPlaybackStreamMute(s);
    EXPECT_TRUE(QelAudioPlaybackStreamPlayAudioFrame(s, &pcm.frame));
    EXPECT_FALSE(QelAudioPlaybackStreamGetActiveStatus(s));
    QelAudioPlaybackStreamUnmute(s);
    // A refused frame (a second or more at once is more than the buffer
    // takes) names the stream, its activity and the device's.
    QelDeviceLogCapture log({"QelAudioPlaybackStream"});
    Frame huge(std::vector<int16_t>(32000, 1000), 32000);
    EXPECT_FALSE(QelAudioPlaybackStreamPlayAudioFrame(s, &huge.frame));
    EXPECT_EQ(std::vector<std::string>{"WARNING Audio Stream remote 1 overflow. Steam status is "
                                       "active. Device Virtual speaker is started."},
              log.StartingWith("WARNING"));
}

// At most 49 streams go into one block (a mix buffer stays free for the
// tone); those left out stay active and go first in the next block.
TEST_F(QelAudioPlaybackTest, MixesAtMostFortyNineStreamsAndRotates)
{
    Speaker sp("9");
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(sp.d, 32000, 1, 16, &sp));
    std::vector<QelAudioPlaybackStream*> streams;
    for (int i = 0; i < 60; ++i)
        streams.push_back(PlayingStream(sp, 10));
    QelAudioPlaybackDevicePlayTone(sp.d, '1', 1000);
    std::vector<int16_t> block(320);
    ASSERT_TRUE(QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320));
    std::vector<QelAudioPlaybackStream*> active = sp.Active();
    ASSERT_EQ(60u, active.size());
    EXPECT_EQ(std::vector<QelAudioPlaybackStream*>(streams.begin() + 49, streams.end()),
              std::vector<QelAudioPlaybackStream*>(active.begin(), active.begin() + 11));
    // The first 49 gave one block each, the other 11 none yet.
    EXPECT_EQ(QelAudioBufferGetCurrentSize(&streams[0]->audioBuffer) + 640,
              QelAudioBufferGetCurrentSize(&streams[59]->audioBuffer));
}

// After the first block the render path allocates only the frame it hands
// to the mixed-samples callback, and the frame path nothing of the device's.
TEST_F(QelAudioPlaybackTest, RenderPathAllocatesOnlyTheCallbackFrame)
{
    QelCountingAllocator counter;
    {
        Speaker sp("9", false, &counter.base);
        ASSERT_TRUE(QelAudioPlaybackDeviceStart(sp.d, 32000, 1, 16, &sp));
        std::vector<QelAudioPlaybackStream*> streams;
        for (int i = 0; i < 8; ++i)
            streams.push_back(PlayingStream(sp));
        std::vector<int16_t> block(320);
        ASSERT_TRUE(QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320));
        struct Case
        {
            bool callback;
            long perBlock;
        } cases[] = {{false, 0}, {true, 1}}; // the callback frame's sample storage
        for (const Case& k : cases)
        {
            QelAudioPlaybackDeviceRegisterMixedSamplesCallback(sp.d, k.callback ? &Speaker::OnMixed
                                                                                : nullptr);
            const long before = counter.allocations;
            for (int n = 0; n < 20; ++n)
            {
                for (QelAudioPlaybackStream* s : streams)
                {
                    Frame f(std::vector<int16_t>(320, 1000), 32000);
                    ASSERT_TRUE(QelAudioPlaybackStreamPlayAudioFrame(s, &f.frame));
                }
                QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(10));
                ASSERT_TRUE(QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320));
            }
            EXPECT_EQ(8u, sp.Active().size());
            EXPECT_EQ(20 * k.perBlock, counter.allocations - before) << k.callback;
        }
    }
    EXPECT_EQ(0, counter.live.load());
}

// Starting and stopping the device while frames arrive on 8 threads and the
// render thread pulls blocks: a stream takes its mutex and then the
// device's, so the device must start and stop its streams outside its own.
TEST_F(QelAudioPlaybackTest, StartStopAgainstFramesFromManyThreads)
{
    Speaker sp("9");
    std::vector<QelAudioPlaybackStream*> streams;
    for (int i = 0; i < 8; ++i)
        streams.push_back(QelAudioPlaybackDeviceAddStream(sp.d, nullptr));
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (QelAudioPlaybackStream* s : streams)
        threads.emplace_back(
            [&done, s]
            {
                // The owner of a stream starts it itself too, as an
                // application does with a stream it adds to a running device.
                while (!done)
                {
                    QelAudioPlaybackStreamStart(s);
                    Frame f(std::vector<int16_t>(320, 1000), 32000);
                    QelAudioPlaybackStreamPlayAudioFrame(s, &f.frame);
                }
            });
    threads.emplace_back(
        [&]
        {
            std::vector<int16_t> block(320);
            while (!done)
                QelAudioPlaybackDeviceGetSamples(sp.d, block.data(), 320);
        });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int cycles = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        ASSERT_TRUE(QelAudioPlaybackDeviceStart(sp.d, 32000, 1, 16, &sp));
        QelAudioPlaybackDeviceStop(sp.d);
        ++cycles;
    }
    done = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_GT(cycles, 10);
}

} // namespace
