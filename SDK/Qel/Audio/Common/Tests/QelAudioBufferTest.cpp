/*
 * Drives an audio jitter buffer with frames on a manual clock and checks sizes, samples,
 * thresholds and time counters exactly. Stream owns one buffer, sends 16-bit frames through it and
 * moves the clock, so arrival time and media time are set separately for each frame. The scenario
 * table runs each case through one lambda with its own Stream, so buffer state does not carry over
 * between cases. Two further tests check sample order under random block sizes, and the min/max
 * tracker together with the debug record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "QelAudioBuffer.h"
#include "QelAudioCommonInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

constexpr int64_t kMs = 1000000;

// A buffer on the manual clock, fed frames the way a playback stream is.
class Stream
{
  public:
    // The clock is put on a fixed value before the buffer is constructed, so times measured from
    // construction are repeatable. The clock setter takes no stream, so a second Stream in the
    // same scenario sets the same clock back to 1000 ms.
    Stream(uint32_t rate, uint32_t channels) : rate_(rate), channels_(channels)
    {
        QelAudioCommonInitialize();
        QelTimeSetManualMonotonicTimeForTesting(1000 * kMs);
        EXPECT_TRUE(QelAudioBufferConstruct(&b, rate, 16, channels, test_.Get()));
        QelAudioBufferSetName(&b, "test");
    }
    ~Stream()
    {
        // The buffer goes first, while the audio library is still initialized and the allocator
        // member is still alive; members are destroyed only after this body ends.
        QelAudioBufferDestruct(&b);
        QelTimeClearManualMonotonicTimeForTesting();
        QelAudioCommonUninitialize();
    }

    // A frame of `ms` at the stream's format, every sample `value`, with the
    // given media time; the clock then advances by `clockMs`.
    bool Add(int16_t value, int64_t ms, int64_t elapsedMs, int64_t clockMs)
    {
        // The count covers all channels: 20 ms at 16000 Hz mono is 16 * 20 * 1 = 320 samples, and
        // at 48000 Hz stereo 48 * 20 * 2 = 1920. The rate is divided first, so a rate below 1000
        // gives an empty block.
        return AddSamples(std::vector<int16_t>(rate_ / 1000 * ms * channels_, value), rate_,
                          channels_, elapsedMs, clockMs);
    }
    // Takes a rate and channel count of its own, so a block can differ from the buffer's format
    // and exercise conversion or refusal.
    bool AddSamples(const std::vector<int16_t>& s, uint32_t rate, uint32_t channels,
                    int64_t elapsedMs, int64_t clockMs)
    {
        QelPcmFrame pcm;
        QelPcmFrameConstruct(&pcm, 16, rate, channels, test_.Get());
        QelPcmFrameSetSamples(&pcm, static_cast<uint32_t>(s.size()), s.data());
        QelAudioFrame frame;
        QelAudioFrameConstruct(&frame, &pcm, elapsedMs * kMs, 0, test_.Get());
        const bool ok = QelAudioBufferAddFrame(&b, &frame);
        QelAudioFrameDestruct(&frame);
        QelPcmFrameDestruct(&pcm);
        // The clock moves after the add, so the frame arrives at the old time and clockMs is the
        // spacing to the next one. It moves for refused frames too.
        QelTimeAdvanceManualMonotonicTimeForTesting(clockMs * kMs);
        return ok;
    }
    // Frames of 20 ms at 20 ms intervals.
    bool Next(int16_t value)
    {
        const bool ok = Add(value, 20, t_, 20);
        // Media time advances in step with the clock, even after a refused frame, so a run of
        // these calls shows neither gap nor lateness. Frames sent through Add directly do not move
        // this counter.
        t_ += 20;
        return ok;
    }
    bool Read(int64_t ms, std::vector<int16_t>* out = nullptr)
    {
        // The filler is neither silence nor a value the scenarios feed in, so samples the buffer
        // left unwritten would show up in a comparison.
        std::vector<int16_t> local(rate_ / 1000 * ms * channels_, 0x7777);
        const bool ok =
            QelAudioBufferGetSamples(&b, local.data(), static_cast<uint32_t>(local.size()));
        if (out)
            *out = local;
        return ok;
    }
    uint32_t Ms() { return QelAudioBufferGetCurrentSizeInMilliseconds(&b); }
    // The buffer reports bytes; 16-bit samples take two each. The result counts samples over all
    // channels, not per channel.
    uint64_t Samples() { return QelAudioBufferGetCurrentSize(&b) / 2; }

    QelAudioBuffer b;

  private:
    QelTestAllocator test_;
    uint32_t rate_, channels_;
    int64_t t_ = 0;
};

// Distinct consecutive values let a test see samples that were moved, lost or changed, which a
// constant block would hide.
std::vector<int16_t> Ramp(size_t n, int start = 1)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<int16_t>(start + static_cast<int>(i));
    return v;
}

struct Scenario
{
    const char* name;
    // The lambdas return void, so a failed ASSERT leaves only its own scenario and the loop goes
    // on with the next.
    std::function<void()> run;
};

TEST(QelAudioBufferTest, Scenarios)
{
    const Scenario scenarios[] = {
        {"charging until 70 ms, stretching while low",
         []
         {
             Stream s(16000, 1);
             // +10 % at or below the lowest threshold, +20 % up to the low one.
             const uint32_t sizes[] = {22, 46, 66, 86};
             for (uint32_t expected : sizes)
             {
                 EXPECT_FALSE(s.Read(10));
                 ASSERT_TRUE(s.Next(1000));
                 EXPECT_EQ(expected, s.Ms());
             }
             EXPECT_TRUE(s.Read(10));
             EXPECT_EQ(76u, s.Ms());
             // Four refused reads of 10 ms each make up the 40 ms.
             EXPECT_EQ(40 * kMs, QelAudioBufferGetDebugInfo(&s.b)->underrunTime);
         }},
        {"a read that empties the buffer charges it again; a short read ends in silence",
         []
         {
             Stream s(16000, 1);
             for (int i = 0; i < 4; ++i)
                 s.Next(1000);
             for (int i = 0; i < 8; ++i)
                 ASSERT_TRUE(s.Read(10)) << i; // 86 ms down to 6 ms keeps playing
             // Of the 86 ms, 80 are gone, leaving 6 ms or 96 samples. A 10 ms read wants 160, so
             // 64 zeros follow, and the read still succeeds.
             std::vector<int16_t> out;
             ASSERT_TRUE(s.Read(10, &out));
             EXPECT_EQ(std::vector<int16_t>(96, 1000),
                       std::vector<int16_t>(out.begin(), out.begin() + 96));
             EXPECT_EQ(std::vector<int16_t>(64, 0),
                       std::vector<int16_t>(out.begin() + 96, out.end()));
             EXPECT_FALSE(s.Read(10));
             // Two frames after emptying give 22 + 24 = 46 ms, short of the 70 needed to play
             // again.
             s.Next(1000);
             s.Next(1000);
             EXPECT_FALSE(s.Read(10)) << "below 70 ms after emptying";
         }},
        {"an out-of-order block is dropped and moves the sample number back",
         []
         {
             Stream s(16000, 1);
             QelAudioBufferAllowSkew(&s.b, false);
             ASSERT_TRUE(s.Add(1, 20, 100, 20));
             // Success here does not mean the samples were stored: the block is dropped, yet the
             // sample number falls from 1600 (100 ms) to 1280 (80 ms). The next block at 100 ms
             // then follows on directly, 1280 + 320 = 1600, and is kept whole.
             ASSERT_TRUE(s.Add(1, 20, 80, 20));
             EXPECT_EQ(20u, s.Ms());
             EXPECT_EQ(1280u, s.b.lastSampleNumber);
             ASSERT_TRUE(s.Add(1, 20, 100, 20));
             EXPECT_EQ(40u, s.Ms());
         }},
        {"without speech a full buffer discards input, and the next block is blended",
         []
         {
             Stream s(16000, 1);
             // Above 100 ms a 20 ms frame is shortened by 20 % to 16, hence 122, 138 and 154. At
             // 154 the last two frames are discarded, which is the 40 ms of overrun checked below.
             const uint32_t sizes[] = {22, 46, 66, 86, 106, 122, 138, 154, 154, 154};
             for (uint32_t expected : sizes)
             {
                 s.Next(1000);
                 EXPECT_EQ(expected, s.Ms());
             }
             EXPECT_EQ(40 * kMs, QelAudioBufferGetDebugInfo(&s.b)->overrunTime);
             ASSERT_TRUE(s.Read(100));
             s.Next(1000);
             EXPECT_EQ(54u + 18u, s.Ms()) << "the first 2 ms are blended into the tail";
         }},
        {"speech frames are never skewed or discarded",
         []
         {
             Stream s(16000, 1);
             // Quiet frames come first to set a background level, against which the louder ones
             // then count as speech. They leave 22 + 24 + 20 + 20 + 20 = 106 ms.
             for (int i = 0; i < 5; ++i)
                 s.Next(0); // background at -96 dB
             const uint32_t before = s.Ms();
             for (uint32_t i = 1; i <= 20; ++i)
             {
                 s.Next(10000);
                 ASSERT_EQ(before + 20 * i, s.Ms()) << i;
             }
             EXPECT_EQ(20, s.b.speechFrames);
             // Twenty unskewed frames bring the buffer to 506 ms, far past the sizes at which the
             // non-speech case shortens and discards.
             EXPECT_GT(s.Ms(), 140u);
             EXPECT_EQ(0, QelAudioBufferGetDebugInfo(&s.b)->overrunTime);
         }},
        {"skew -10 keeps 864 of 960 samples, +20 adds 192",
         []
         {
             const std::vector<int16_t> block = Ramp(960);
             Stream down(48000, 1), up(48000, 1);
             ASSERT_TRUE(
                 QelAudioBufferAddSamples(&down.b, block.data(), 960, 48000, 1, 0, -10, false));
             EXPECT_EQ(864u, down.Samples());
             ASSERT_TRUE(
                 QelAudioBufferAddSamples(&up.b, block.data(), 960, 48000, 1, 0, 20, false));
             EXPECT_EQ(1152u, up.Samples());
             // The caller's samples are left as they were.
             EXPECT_EQ(Ramp(960), block);
         }},
        {"mono to stereo duplicates, stereo to mono keeps the left channel",
         []
         {
             Stream stereo(16000, 2), mono(16000, 1);
             QelAudioBufferAllowSkew(&stereo.b, false);
             QelAudioBufferAllowSkew(&mono.b, false);
             const std::vector<int16_t> m = Ramp(160);
             ASSERT_TRUE(QelAudioBufferAddSamples(&stereo.b, m.data(), 160, 16000, 1, 0, 0, false));
             std::vector<int16_t> out;
             // This read succeeds with just 10 ms buffered, unlike the 70 ms needed in the first
             // scenario; here skew is switched off and the block is added directly.
             ASSERT_TRUE(stereo.Read(10, &out));
             for (int i = 0; i < 160; ++i)
             {
                 ASSERT_EQ(m[i], out[2 * i]);
                 ASSERT_EQ(m[i], out[2 * i + 1]);
             }
             std::vector<int16_t> lr;
             for (int i = 0; i < 160; ++i)
             {
                 lr.push_back(static_cast<int16_t>(i));
                 // Opposite signs tell the possible conversions apart: averaging would give zeros
                 // and the right channel negative values.
                 lr.push_back(static_cast<int16_t>(-i));
             }
             ASSERT_TRUE(QelAudioBufferAddSamples(&mono.b, lr.data(), 320, 16000, 2, 0, 0, false));
             ASSERT_TRUE(mono.Read(10, &out));
             for (int i = 0; i < 160; ++i)
                 ASSERT_EQ(i, out[i]);
         }},
        {"thresholds: defaults, then 20/30/90/100/140 ms, target 65 then 60 ms",
         []
         {
             Stream s(16000, 1);
             EXPECT_EQ(65u, QelAudioBufferGetTargetSizeInMilliseconds(&s.b));
             // The second frame arrives 30 ms after the first but carries media time 20 ms, hence
             // 10 ms late. After the first frame alone the defaults still hold and the debug
             // record has no maximum yet.
             s.Add(0, 20, 0, 30); // 10 ms late against its media time
             // Thresholds are held in bytes: 16 samples of two bytes make 32 per millisecond at
             // 16000 Hz mono.
             EXPECT_EQ(40u * 32, s.b.lowestThreshold);
             EXPECT_EQ(100u * 32, s.b.maxThreshold);
             EXPECT_EQ(0, QelAudioBufferGetDebugInfo(&s.b)->maxTime);
             s.Add(0, 20, 20, 20);
             const QelAudioBufferDebugInfo* d = QelAudioBufferGetDebugInfo(&s.b);
             const int64_t times[] = {d->lowestTime, d->lowTime, d->highTime, d->highestTime,
                                      d->maxTime};
             const int64_t expected[] = {20 * kMs, 30 * kMs, 90 * kMs, 100 * kMs, 140 * kMs};
             for (int i = 0; i < 5; ++i)
                 EXPECT_EQ(expected[i], times[i]) << i;
             EXPECT_EQ(20 * kMs, s.b.delay);
             EXPECT_EQ(140u * 32, s.b.maxThreshold);
             EXPECT_EQ(60u, QelAudioBufferGetTargetSizeInMilliseconds(&s.b));
         }},
        {"stereo frames: a gap counts only beyond the block's samples over both channels",
         []
         {
             Stream s(48000, 2);
             QelAudioBufferAllowSkew(&s.b, false);
             const int64_t times[] = {0, 20, 40, 80, 140};
             // Media time is compared as samples per channel. The step from 40 to 80 ms is 1920,
             // no more than the block's 1920 over both channels, so no gap is seen. The step from
             // 80 to 140 ms is 2880, so 2 ms are blended: 96 * 2 = 192 samples fewer, or 1728.
             const uint64_t added[] = {1920, 1920, 1920, 1920, 1728};
             uint64_t total = 0;
             for (int i = 0; i < 5; ++i)
             {
                 ASSERT_TRUE(s.Add(100, 20, times[i], 20));
                 total += added[i];
                 EXPECT_EQ(total, s.Samples()) << times[i] << " ms";
             }
         }},
        {"a block of a second or more is refused, a long resampled one is not",
         []
         {
             Stream s(8000, 1);
             QelAudioBufferAllowSkew(&s.b, false);
             // One 64 KiB PCMU packet decodes to more than 8 s.
             EXPECT_FALSE(s.AddSamples(std::vector<int16_t>(65536, 5), 8000, 1, 0, 20));
             EXPECT_FALSE(s.AddSamples(std::vector<int16_t>(8000, 5), 8000, 1, 0, 20));
             EXPECT_EQ(0u, s.Samples());
             EXPECT_TRUE(s.AddSamples(std::vector<int16_t>(7999, 5), 8000, 1, 0, 20));
             EXPECT_EQ(7999u, s.Samples());
             Stream t(16000, 1);
             QelAudioBufferAllowSkew(&t.b, false);
             // Duration is judged in the block's own format: 96000 samples at 48000 Hz stereo last
             // exactly one second. The 28800 mono samples below last 0.6 s and are accepted,
             // although that count exceeds a second's worth at the buffer's 16000 Hz.
             EXPECT_FALSE(t.AddSamples(std::vector<int16_t>(96000, 5), 48000, 2, 0, 20));
             EXPECT_TRUE(t.AddSamples(std::vector<int16_t>(28800, 5), 48000, 1, 0, 20));
             // 0.6 s at 16000 Hz is 9600 samples; the tolerance allows for the resampler's edges.
             EXPECT_NEAR(9600.0, static_cast<double>(t.Samples()), 40.0);
         }},
        {"bad formats are refused",
         []
         {
             Stream s(16000, 1);
             EXPECT_FALSE(s.AddSamples({}, 16000, 1, 0, 20));
             EXPECT_FALSE(s.AddSamples(std::vector<int16_t>(4, 1), 16000, 0, 0, 20));
             EXPECT_FALSE(s.AddSamples(std::vector<int16_t>(4, 1), 500, 1, 0, 20));
             EXPECT_FALSE(QelAudioBufferGetSamples(&s.b, nullptr, 0));
             Stream tiny(500, 1); // less than one sample per millisecond
             EXPECT_FALSE(tiny.AddSamples(std::vector<int16_t>(4, 1), 16000, 1, 0, 20));
             // At 500 Hz the whole samples per millisecond come to zero, so this asks for zero
             // samples.
             EXPECT_FALSE(tiny.Read(10));
             EXPECT_EQ(0u, QelAudioBufferGetTargetSizeInMilliseconds(&tiny.b));
         }},
        {"the debug record ages by elapsed nanoseconds, once",
         []
         {
             Stream s(16000, 1);
             QelAudioBufferAllowSkew(&s.b, false);
             s.Add(1, 20, 0, 0);
             QelTimeAdvanceManualMonotonicTimeForTesting(7 * kMs + 5);
             // The 20 ms block plus 7 ms and 5 ns of waiting. The second query at the same clock
             // time must not add the wait again.
             EXPECT_EQ(27 * kMs + 5, QelAudioBufferGetDebugInfo(&s.b)->bufferedTime);
             EXPECT_EQ(27 * kMs + 5, QelAudioBufferGetDebugInfo(&s.b)->bufferedTime);
         }},
    };
    for (const Scenario& s : scenarios)
    {
        SCOPED_TRACE(s.name);
        s.run();
    }
}

// Blocks and reads of awkward sizes: what comes out is what went in, in
// order, across every wrap of the ring.
TEST(QelAudioBufferTest, RingKeepsOrderAcrossWraps)
{
    Stream s(8000, 1);
    QelAudioBufferAllowSkew(&s.b, false);
    // The fixed seed gives the same sizes on every run, so a failing round can be reproduced.
    std::mt19937 rng(4);
    int16_t next = 0, expected = 0;
    for (int round = 0; round < 400; ++round)
    {
        const uint32_t n = 37 + rng() % 1500;
        std::vector<int16_t> block(n);
        // The counter passes the 16-bit range during the run and wraps; the expected value wraps
        // the same way, so the comparison holds.
        for (auto& v : block)
            v = next++;
        if (QelAudioBufferGetCurrentSize(&s.b) / 2 + n < 15000)
        {
            // Sample number 0 as capturers pass it: no gap blending.
            ASSERT_TRUE(QelAudioBufferAddSamples(&s.b, block.data(), n, 8000, 1, 0, 0, false));
        }
        else
        {
            // A block held back for lack of room gives its values back, so the next one added
            // continues the sequence without a hole.
            next = static_cast<int16_t>(next - n);
        }
        const uint32_t want = 1 + rng() % 1200;
        const uint64_t have = QelAudioBufferGetCurrentSize(&s.b) / 2;
        // Skipping reads larger than the content avoids the silence padding of a short read, which
        // would break the sequence.
        if (have < want)
            continue;
        std::vector<int16_t> out(want);
        ASSERT_TRUE(QelAudioBufferGetSamples(&s.b, out.data(), want));
        for (int16_t v : out)
            ASSERT_EQ(expected++, v) << "round " << round;
    }
}

TEST(QelAudioBufferTest, TrackerAndDebugRecord)
{
    QelAudioBufferMinMaxTracker t;
    QelAudioBufferMinMaxTrackerConstruct(&t, 10, nullptr);
    QelAudioBufferMinMaxTrackerAddSample(&t, 0, -60);
    for (int i = 1; i <= 40; ++i)
        QelAudioBufferMinMaxTrackerAddSample(&t, i / 8, -60);
    // Negative levels: once the average has settled every level is a spike;
    // from the fourth spike on the minimum follows the spike average.
    EXPECT_EQ(-60, QelAudioBufferMinMaxTrackerGetMin(&t));
    // A level above three times the average is a spike. With negative levels the tripled average
    // lies lower still: an average of -60 gives -180, and -60 is above that.
    EXPECT_LT(3 * t.average, -60);
    QelAudioBufferMinMaxTrackerAddSample(&t, 16, -50); // rolls the window over
    EXPECT_EQ(-60, QelAudioBufferMinMaxTrackerGetMin(&t));
    // The new window has recorded no minimum of its own, yet the getter above still reports -60.
    EXPECT_EQ(INT64_MAX, t.min);

    QelTestAllocator test;
    QelAudioBufferDebugInfo a, b;
    QelAudioBufferDebugInfoConstruct(&a, test.Get());
    a.overrunTime = 5;
    a.lowTime = 9;
    QelAudioBufferDebugInfoConstructCopy(&b, &a);
    EXPECT_TRUE(QelAudioBufferDebugInfoEqual(&a, &b));
    b.lowTime = 1; // the middle thresholds are not compared
    EXPECT_TRUE(QelAudioBufferDebugInfoEqual(&a, &b));
    b.overrunTime = 6;
    EXPECT_FALSE(QelAudioBufferDebugInfoEqual(&a, &b));
    // Assignment goes into a record that is already constructed, whereas the copy constructor
    // above filled a raw one. Both records therefore need destructing.
    QelAudioBufferDebugInfoAssign(&b, &a);
    EXPECT_TRUE(QelAudioBufferDebugInfoEqual(&a, &b));
    QelAudioBufferDebugInfoDestruct(&a);
    QelAudioBufferDebugInfoDestruct(&b);
}

} // namespace
