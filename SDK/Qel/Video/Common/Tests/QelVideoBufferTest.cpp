// The display-pacing queue on the manual clock: scripted producer/display
// runs checked for the frames handed out, the counters and the log lines; the
// interval statistics; the debug record; a real-time producer/render pair.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelVideoBuffer.h"
#include "QelVideoBufferTesting.h"
#include "QelVideoCommon.h"
#include "QelVideoTestSupport.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace
{

constexpr QelTime kMs = 1000000;

// Every line of the "QelVideoBuffer" category, as "LEVEL message", from FATAL
// to DEBUG.
class BufferLog : public qeltest::LogCapture
{
  public:
    BufferLog()
        : qeltest::LogCapture("QelVideoBuffer",
                              qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                              kLevelMessage)
    {
    }
};

std::string Info(const std::string& text)
{
    return "INFO " + text;
}
std::string Warning(const std::string& text)
{
    return "WARNING " + text;
}
std::string Debug(const std::string& text)
{
    return "DEBUG " + text;
}

// A 16 x 16 picture whose pixels all hold `value`, in a frame at a media time.
struct TestFrame
{
    QelYuv420Image image;
    QelVideoFrame frame;
    TestFrame(QelTime elapsed, uint8_t value, QelAllocator* a = QelMallocAllocatorGet())
    {
        EXPECT_TRUE(QelYuv420ImageConstruct(&image, 16, 16, QelPlanarAllocatorGetDefault(), a));
        memset(QelYuv420ImageGetStartPixelY(&image), value,
               QelYuv420ImageGetPitchY(&image) * QelYuv420ImageGetHeight(&image));
        EXPECT_TRUE(QelVideoFrameConstruct(&frame, &image, 1, 1, elapsed, 0, a));
    }
    ~TestFrame()
    {
        QelVideoFrameDestruct(&frame);
        QelYuv420ImageDestruct(&image);
    }
};

uint8_t FirstPixel(const QelVideoFrame* frame)
{
    auto* image = static_cast<const QelYuv420Image*>(QelVideoFrameGetFrame(frame));
    return image ? QelYuv420ImageGetStartPixelY(image)[0] : 0;
}

std::vector<QelTime> g_sleeps;
void RecordSleep(QelTime ns)
{
    g_sleeps.push_back(ns);
}

// A buffer and a frame to receive into; the manual clock at 10 s unless a
// test sets it (the buffer reads the clock only when used).
class QelVideoBufferTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelVideoCommonInitialize());
        g_sleeps.clear();
        QelVideoBufferSetSleepForTesting(RecordSleep);
        QelTimeSetManualMonotonicTimeForTesting(10000 * kMs);
        ASSERT_TRUE(QelVideoBufferConstruct(&buffer, QelMallocAllocatorGet()));
        ASSERT_TRUE(QelVideoFrameConstructDefault(&out, QelMallocAllocatorGet()));
    }
    void TearDown() override
    {
        QelVideoFrameDestruct(&out);
        QelVideoBufferDestruct(&buffer);
        QelVideoBufferSetSleepForTesting(nullptr);
        QelTimeClearManualMonotonicTimeForTesting();
        QelVideoCommonUninitialize();
    }
    void Add(QelTime elapsed, uint8_t value)
    {
        TestFrame frame(elapsed, value);
        QelVideoBufferAddFrame(&buffer, &frame.frame);
    }
    // The display asks every `interval` ms and finds one frame due each time.
    void Display(QelTime intervalMs)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(intervalMs * kMs);
        Add(QelTimeGetCurrentMonotonicTime(), 1);
        EXPECT_TRUE(QelVideoBufferGetFrame(&buffer, &out));
    }
    QelVideoBuffer buffer;
    QelVideoFrame out;
};

// ---------------------------------------------------------------- scripted runs

// One step of a script. Frames carry their sequence number in their pixels,
// so a get names the frame it must hand out (0: none).
enum Op
{
    kAdvance,    // a: ms on the monotonic clock
    kAdd,        // a: elapsed (media) time in µs
    kGet,        // a: expected sequence number, 0 for false
    kBlock,      // a: expected sequence number; b: expected sleep in µs (0: none)
    kThresholds, // a, b: minimum and maximum delay in ms
    kExpect,     // a: queue size, b: underruns; c: overruns
    kLog,        // text: the next captured line must be this one
};

struct Step
{
    Op op;
    int64_t a = 0;
    int64_t b = 0;
    int64_t c = 0;
    const char* text = "";
};

struct Script
{
    const char* name;
    QelTime start; // the manual clock when the buffer is made
    std::vector<Step> steps;
};

Step Advance(int64_t ms)
{
    return {kAdvance, ms};
}
Step Add(int64_t elapsedUs)
{
    return {kAdd, elapsedUs};
}
Step Get(int64_t sequence)
{
    return {kGet, sequence};
}
Step Block(int64_t sequence, int64_t sleepUs)
{
    return {kBlock, sequence, sleepUs};
}
Step Thresholds(int64_t minMs, int64_t maxMs)
{
    return {kThresholds, minMs, maxMs};
}
Step Expect(int64_t size, int64_t underruns, int64_t overruns)
{
    return {kExpect, size, underruns, overruns};
}
Step Log(const char* text)
{
    return {kLog, 0, 0, 0, text};
}

// 33 ms frames with a producer that adds one frame and a display that asks
// right after it.
std::vector<Step> AddAndGetEvery33(int frames, int firstSequence, int64_t expected)
{
    std::vector<Step> steps;
    for (int i = 0; i < frames; ++i)
    {
        steps.push_back(Advance(33));
        steps.push_back(Add((firstSequence + i - 1) * 33000));
        steps.push_back(Get(expected));
    }
    return steps;
}

std::vector<Script> Scripts()
{
    std::vector<Script> scripts;
    {
        // 17 frames without a get: the oldest goes, 2..17 stay (checked below
        // by the next gets, which hand out the newest after the maximum delay).
        Script s{"SeventeenFramesOverrunOnce", 10000 * kMs, {}};
        for (int i = 0; i < 17; ++i)
            s.steps.push_back(Add(i * 10000));
        s.steps.push_back(
            Log("Dropping frame for () due to maximum buffer size limit of 16 frames. Size "
                "160ms. 1 Overruns."));
        s.steps.push_back(Expect(16, 0, 1));
        scripts.push_back(s);
    }
    {
        // 10 ms frames: nine span 80 ms, the get drops the oldest to 70 ms.
        Script s{"MaximumDelayDropsOldest", 10000 * kMs, {}};
        for (int i = 0; i < 9; ++i)
            s.steps.push_back(Add(i * 10000));
        s.steps.push_back(Get(2));
        s.steps.push_back(
            Log("Dropping frame 1 for () due to maximum delay limit of 70ms. Size 80ms. "
                "Overruns 1."));
        s.steps.push_back(Expect(7, 0, 1));
        scripts.push_back(s);
    }
    {
        // 100/200 ms with 33 ms frames: waiting until five frames (132 ms)
        // are queued; after a stall of more than 300 ms the rest comes out.
        Script s{"MinimumDelayWaitsThenStallReleases", 10000 * kMs, {Thresholds(100, 200)}};
        for (const Step& step : AddAndGetEvery33(4, 1, 0))
            s.steps.push_back(step);
        s.steps.push_back(Expect(4, 4, 0));
        for (const Step& step : AddAndGetEvery33(1, 5, 1))
            s.steps.push_back(step);
        s.steps.push_back(Get(0)); // 99 ms left: below the minimum again
        s.steps.push_back(Expect(4, 5, 0));
        s.steps.push_back(Advance(300));
        s.steps.push_back(Get(0)); // exactly 3x: still waiting
        s.steps.push_back(Advance(1));
        s.steps.push_back(Get(2));
        s.steps.push_back(
            Log("In/Out delay 301ms exceeds minDelay 100ms by 3x for () with queue size of 4 and "
                "totalDelay of 99ms. Assuming stream stopped transmitting."));
        s.steps.push_back(Get(3));
        s.steps.push_back(Log("In/Out delay 301ms exceeds minDelay 100ms by 3x for () with "
                              "queue size of 3 and totalDelay of 66ms. Assuming stream stopped "
                              "transmitting."));
        s.steps.push_back(Get(4));
        s.steps.push_back(Log("In/Out delay 301ms exceeds minDelay 100ms by 3x for () with "
                              "queue size of 2 and totalDelay of 33ms. Assuming stream stopped "
                              "transmitting."));
        s.steps.push_back(Get(5));
        s.steps.push_back(Log("In/Out delay 301ms exceeds minDelay 100ms by 3x for () with "
                              "queue size of 1 and totalDelay of 0ms. Assuming stream stopped "
                              "transmitting."));
        s.steps.push_back(Get(0));
        s.steps.push_back(Expect(0, 6, 0));
        scripts.push_back(s);
    }
    {
        // A producer that restarts its clock empties the queue.
        Script s{"EarlierFrameClearsQueue", 10000 * kMs, {Add(0), Add(33000), Add(66000)}};
        s.steps.push_back(Add(10000));
        s.steps.push_back(Log("Added frame for () is earlier then the last frame in the buffer. "
                              "Clearing buffer."));
        s.steps.push_back(Expect(1, 0, 0));
        s.steps.push_back(Get(4));
        scripts.push_back(s);
    }
    {
        // The first get after construction: the last output time is 0, so
        // the output interval is long and the frame comes out whatever its
        // media time.
        Script s{"FirstGetReleases", 10000 * kMs, {Add(5000000), Get(1), Expect(0, 0, 0)}};
        scripts.push_back(s);
    }
    {
        // A display that fell behind by 100 ms finds frames 2..4 due and 5
        // not yet: 2 and 3 are skipped, 4 shown. Then one frame due and one
        // not (k = 1): nothing skipped.
        Script s{"RendererDelaySkips", 16 * kMs, {Thresholds(0, 200), Add(0), Get(1)}};
        for (int i = 1; i <= 4; ++i)
            s.steps.push_back(Add(i * 33000));
        s.steps.push_back(Advance(100));
        s.steps.push_back(Get(4));
        s.steps.push_back(
            Log("Skipping frame 2 (1 of 2) for () due to 100ms renderer delay. 1 Overruns."));
        s.steps.push_back(
            Log("Skipping frame 3 (2 of 2) for () due to 100ms renderer delay. 2 Overruns."));
        s.steps.push_back(Expect(1, 0, 2));
        s.steps.push_back(Add(165000));
        s.steps.push_back(Advance(40));
        s.steps.push_back(Get(5));
        s.steps.push_back(Expect(1, 0, 2));
        scripts.push_back(s);
    }
    {
        // The display's longest period is 50 ms (the first interval). A frame
        // 84 ms early is held by the polling getter; one 24 ms early makes the
        // blocking getter sleep 19 ms (early less 5 ms) after handing it out.
        Script s{"EarlyFrameHeldOrSlept", 50 * kMs, {Add(0), Get(1)}};
        s.steps.push_back(Add(100000));
        s.steps.push_back(Advance(16));
        s.steps.push_back(Get(0));
        s.steps.push_back(Log("Frame 2 is 84ms early for (). Queue size: 1 Delay: 0ms Fps: 0"));
        s.steps.push_back(Advance(34));
        s.steps.push_back(Block(2, 0)); // 50 ms early: not less than the 50 ms period
        s.steps.push_back(Add(140000));
        s.steps.push_back(Advance(16));
        s.steps.push_back(Block(3, 19000));
        s.steps.push_back(
            Log("Frame 3 is 24ms early for (), sleep. Queue size is 0. Delay is 0ms."));
        s.steps.push_back(Add(150000));
        s.steps.push_back(Advance(1));
        s.steps.push_back(Block(4, 0)); // 9 ms early: below the 10 ms floor
        scripts.push_back(s);
    }
    {
        // The blocking getter has no input-stall exception.
        Script s{"BlockingGetWaitsForMinimumDelay", 10000 * kMs, {Thresholds(100, 200), Add(0)}};
        s.steps.push_back(Advance(1000));
        s.steps.push_back(Block(0, 0));
        s.steps.push_back(Expect(1, 1, 0));
        s.steps.push_back(Add(120000));
        s.steps.push_back(Block(1, 0));
        scripts.push_back(s);
    }
    return scripts;
}

class QelVideoBufferScriptTest : public QelVideoBufferTest,
                                 public ::testing::WithParamInterface<Script>
{
};

TEST_P(QelVideoBufferScriptTest, Runs)
{
    const Script& script = GetParam();
    QelTimeSetManualMonotonicTimeForTesting(script.start);
    BufferLog log;
    int sequence = 0;
    size_t nextLine = 0;
    for (size_t i = 0; i < script.steps.size(); ++i)
    {
        const Step& step = script.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (step.op)
        {
        case kAdvance:
            QelTimeAdvanceManualMonotonicTimeForTesting(step.a * kMs);
            break;
        case kAdd:
        {
            TestFrame frame(step.a * 1000, uint8_t(++sequence));
            EXPECT_TRUE(QelVideoBufferAddFrame(&buffer, &frame.frame));
            break;
        }
        case kGet:
            EXPECT_EQ(step.a != 0, QelVideoBufferGetFrame(&buffer, &out));
            if (step.a != 0)
            {
                EXPECT_EQ(step.a, FirstPixel(&out));
            }
            break;
        case kBlock:
            g_sleeps.clear();
            EXPECT_EQ(step.a != 0, QelVideoBufferGetFrameBlocking(&buffer, &out));
            if (step.a != 0)
            {
                EXPECT_EQ(step.a, FirstPixel(&out));
            }
            EXPECT_EQ(step.b == 0 ? std::vector<QelTime>{} : std::vector<QelTime>{step.b * 1000},
                      g_sleeps);
            break;
        case kThresholds:
            EXPECT_TRUE(QelVideoBufferSetThresholds(&buffer, step.a * kMs, step.b * kMs));
            break;
        case kExpect:
            EXPECT_EQ(size_t(step.a), QelDeque_QelVideoBufferImageSize(&buffer.queue));
            EXPECT_EQ(uint32_t(step.b), buffer.debugInfo.underruns);
            EXPECT_EQ(uint32_t(step.c), buffer.debugInfo.overruns);
            break;
        case kLog:
        {
            const std::vector<std::string> lines = log.Messages();
            ASSERT_LT(nextLine, lines.size()) << "missing: " << step.text;
            const std::string& line = lines[nextLine++];
            EXPECT_TRUE(line == Info(step.text) || line == Warning(step.text) ||
                        line == Debug(step.text))
                << line;
            break;
        }
        }
    }
    EXPECT_EQ(nextLine, log.Messages().size()) << "unexpected log lines";
}

INSTANTIATE_TEST_SUITE_P(Scripts, QelVideoBufferScriptTest, ::testing::ValuesIn(Scripts()),
                         [](const ::testing::TestParamInfo<Script>& info)
                         { return std::string(info.param.name); });

// 17 frames: sequence numbers 2..17 stay, in the 32 entries allocated with
// the first frame. The levels: drops for size are INFO, restarts WARNING (the
// scripts accept any level).
TEST_F(QelVideoBufferTest, SeventeenFramesThenARestart)
{
    BufferLog log;
    ASSERT_TRUE(QelVideoBufferSetLabel(&buffer, "cam"));
    for (int i = 0; i < 17; ++i)
        Add(i * 10 * kMs, 1);
    ASSERT_EQ(16u, QelDeque_QelVideoBufferImageSize(&buffer.queue));
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(i + 2, QelDeque_QelVideoBufferImageAt(&buffer.queue, i)->sequenceNumber);
    EXPECT_EQ(32u, QelDeque_QelVideoBufferImageCapacity(&buffer.queue));
    Add(0, 1);
    EXPECT_EQ(18u, QelDeque_QelVideoBufferImageFront(&buffer.queue)->sequenceNumber);
    const std::vector<std::string> lines = log.Messages();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(Info("Dropping frame for (cam) due to maximum buffer size limit of 16 frames. Size "
                   "160ms. 1 Overruns."),
              lines[0]);
    EXPECT_EQ(Warning("Added frame for (cam) is earlier then the last frame in the buffer. "
                      "Clearing buffer."),
              lines[1]);
}

TEST_F(QelVideoBufferTest, DurationInMillisecondsTruncates)
{
    EXPECT_EQ(0, QelVideoBufferGetDuration(&buffer));
    Add(1000 * kMs, 1);
    EXPECT_EQ(0, QelVideoBufferGetDuration(&buffer));
    Add(1000 * kMs + 99900000, 2);
    EXPECT_EQ(99900000, QelVideoBufferGetDuration(&buffer));
    EXPECT_EQ(99, QelVideoBufferGetDurationInMilliseconds(&buffer));
    QelVideoBufferClear(&buffer);
    EXPECT_EQ(0, QelVideoBufferGetDuration(&buffer));
    EXPECT_EQ(0u, QelDeque_QelVideoBufferImageSize(&buffer.queue));
}

// A negative maximum delay would drop the last frame too and leave the
// getters reading an empty queue: it is taken as 0 (one frame at a time).
TEST_F(QelVideoBufferTest, NegativeMaximumDelayKeepsTheNewestFrame)
{
    ASSERT_TRUE(QelVideoBufferSetThresholds(&buffer, 0, -1));
    Add(0, 1);
    Add(10 * kMs, 2);
    ASSERT_TRUE(QelVideoBufferGetFrame(&buffer, &out));
    EXPECT_EQ(2, FirstPixel(&out));
    Add(0, 3);
    EXPECT_TRUE(QelVideoBufferGetFrameBlocking(&buffer, &out));
}

// ---------------------------------------------------------------- statistics

TEST_F(QelVideoBufferTest, OutputStatisticsSpikesAndWindows)
{
    QelTimeSetManualMonotonicTimeForTesting(0);
    const QelVideoBufferIntervalStats& s = buffer.outputStats;

    Display(16); // the first sample: no average yet
    EXPECT_EQ(16 * kMs, s.maximum);
    EXPECT_EQ(16 * kMs, s.minimum);
    EXPECT_EQ(INT64_MAX, s.average);
    EXPECT_EQ(16 * kMs, s.windowStart);
    Display(16);
    Display(20);
    EXPECT_EQ(16 * kMs + 4 * kMs / 16, s.average);
    EXPECT_EQ(20 * kMs, s.maximum);

    // The first three spikes of a window leave the maximum alone; from the
    // fourth the smoothed spike value counts.
    for (int i = 0; i < 3; ++i)
        Display(500);
    EXPECT_EQ(3u, s.spikeCount);
    EXPECT_EQ(500 * kMs, s.spike);
    EXPECT_EQ(20 * kMs, s.maximum);
    Display(600);
    EXPECT_EQ(4u, s.spikeCount);
    EXPECT_EQ(500 * kMs + 100 * kMs / 16, s.spike);
    EXPECT_EQ(s.spike, s.maximum);
    EXPECT_EQ(16 * kMs, s.minimum);
    const QelTime maximum = s.maximum;

    // After 5 s the window rotates: the figures become the previous window's.
    const QelTime windowStart = s.windowStart;
    while (QelTimeGetCurrentMonotonicTime() + 16 * kMs - windowStart <= 5000 * kMs)
        Display(16);
    EXPECT_EQ(windowStart, s.windowStart);
    Display(16);
    EXPECT_EQ(QelTimeGetCurrentMonotonicTime(), s.windowStart);
    EXPECT_EQ(maximum, s.previousMaximum);
    EXPECT_EQ(16 * kMs, s.previousMinimum);
    EXPECT_EQ(0, s.maximum);
    EXPECT_EQ(INT64_MAX, s.minimum);
    EXPECT_EQ(0u, s.spikeCount);
    EXPECT_EQ(INT64_MAX, s.spike);
    Display(16);
    EXPECT_EQ(16 * kMs, s.maximum);
    EXPECT_EQ(16 * kMs, s.minimum);

    // After more than two windows without a sample only the start moves.
    Display(10001);
    EXPECT_EQ(QelTimeGetCurrentMonotonicTime(), s.windowStart);
    EXPECT_EQ(maximum, s.previousMaximum);
    EXPECT_EQ(16 * kMs, s.maximum); // a spike, the first of the window
    EXPECT_EQ(1u, s.spikeCount);

    // The input side saw 16 ms as its shortest interval: 62 frames/s.
    EXPECT_EQ(62u, buffer.debugInfo.frameRate);
}

// ---------------------------------------------------------------- debug record

TEST_F(QelVideoBufferTest, DebugDelayIsCappedAtTheQueuedTime)
{
    ASSERT_TRUE(QelVideoBufferSetLabel(&buffer, "remote 7"));
    Add(0, 1);
    Add(50 * kMs, 2);
    QelVideoBufferDebugInfo info;
    ASSERT_TRUE(QelVideoBufferDebugInfoConstruct(&info, QelMallocAllocatorGet()));
    struct Case
    {
        QelTime advanceMs;
        QelTime delayMs;
    };
    for (const Case& c : {Case{0, 50}, Case{500, 550}, Case{500, 1050}, Case{1, 50}})
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(c.advanceMs * kMs);
        ASSERT_TRUE(QelVideoBufferGetDebugInfo(&buffer, &info));
        EXPECT_EQ(c.delayMs * kMs, info.currentDelay) << c.advanceMs;
    }
    EXPECT_TRUE(QelStringEqualCStr(&info.label, "remote 7"));
    EXPECT_TRUE(QelVideoBufferDebugInfoEqual(&info, &buffer.debugInfo));

    // Copies carry labels, thresholds and counters but not the frames.
    ASSERT_TRUE(QelVideoBufferSetThresholds(&buffer, 40 * kMs, 300 * kMs));
    buffer.debugInfo.overruns = 3;
    QelVideoBuffer copy, assigned;
    ASSERT_TRUE(QelVideoBufferConstructCopy(&copy, &buffer));
    ASSERT_TRUE(QelVideoBufferConstruct(&assigned, QelMallocAllocatorGet()));
    TestFrame c(0, 3);
    QelVideoBufferAddFrame(&assigned, &c.frame);
    ASSERT_TRUE(QelVideoBufferAssign(&assigned, &buffer));
    for (QelVideoBuffer* other : {&copy, &assigned})
    {
        EXPECT_TRUE(QelStringEqualCStr(&other->label, "remote 7"));
        EXPECT_TRUE(QelVideoBufferDebugInfoEqual(&other->debugInfo, &buffer.debugInfo));
        EXPECT_EQ(40 * kMs, other->minDelay);
        EXPECT_EQ(300 * kMs, other->maxDelay);
        EXPECT_EQ(buffer.framesIn, other->framesIn);
        EXPECT_EQ(buffer.lastAddTime, other->lastAddTime);
    }
    EXPECT_EQ(0u, QelDeque_QelVideoBufferImageSize(&copy.queue));
    EXPECT_EQ(1u, QelDeque_QelVideoBufferImageSize(&assigned.queue));
    QelVideoBufferDestruct(&assigned);
    QelVideoBufferDestruct(&copy);
    QelVideoBufferDebugInfoDestruct(&info);
}

// A frame the caller cannot receive (the copy of its picture record fails)
// stays queued: the getters report no frame rather than success with the
// caller's old picture, and the next call hands it out.
TEST_F(QelVideoBufferTest, FailedHandOverKeepsTheFrame)
{
    QelTestAllocator allocator;
    {
        TestFrame frame(0, 7, allocator.Get());
        QelVideoBufferAddFrame(&buffer, &frame.frame);
    }
    using Getter = bool (*)(QelVideoBuffer*, QelVideoFrame*);
    for (Getter get : {&QelVideoBufferGetFrame, &QelVideoBufferGetFrameBlocking})
    {
        allocator.FailFromCall(1);
        EXPECT_FALSE(get(&buffer, &out));
        allocator.Heal();
        EXPECT_EQ(1u, QelDeque_QelVideoBufferImageSize(&buffer.queue));
        EXPECT_EQ(0u, buffer.framesOut);
    }
    ASSERT_TRUE(QelVideoBufferGetFrame(&buffer, &out));
    EXPECT_EQ(7, FirstPixel(&out));
    QelVideoFrameDestruct(&out); // its picture came from the test allocator
    ASSERT_TRUE(QelVideoFrameConstructDefault(&out, QelMallocAllocatorGet()));
}

TEST_F(QelVideoBufferTest, ConstructionFailuresLeaveNothing)
{
    QelTestAllocator allocator;
    ForEachAllocationFailure(allocator,
                             [&]
                             {
                                 QelVideoBuffer local;
                                 if (!QelVideoBufferConstruct(&local, allocator.Get()))
                                     return false;
                                 const bool labelled = QelVideoBufferSetLabel(&local, "x");
                                 QelVideoBuffer copy;
                                 const bool copied = QelVideoBufferConstructCopy(&copy, &local);
                                 if (copied)
                                     QelVideoBufferDestruct(&copy);
                                 QelVideoBufferDestruct(&local);
                                 return labelled && copied;
                             });
}

// ---------------------------------------------------------------- real time

// A producer at 30 frames/s and a display at 60 Hz on the real clock for two
// seconds: frames come out in order, each intact (its pixels name it).
TEST_F(QelVideoBufferTest, ProducerAndDisplayThreads)
{
    QelVideoBufferSetSleepForTesting(nullptr);
    QelTimeClearManualMonotonicTimeForTesting();
    ASSERT_TRUE(QelVideoBufferSetLabel(&buffer, "threads"));
    const QelTime start = QelTimeGetCurrentMonotonicTime();
    constexpr QelTime kRun = 2000 * kMs;
    std::atomic<bool> producing{true};
    std::thread producer(
        [&]
        {
            for (int i = 0; QelTimeGetCurrentMonotonicTime() - start < kRun; ++i)
            {
                TestFrame frame(i * 33333333LL, uint8_t(i));
                QelVideoBufferAddFrame(&buffer, &frame.frame);
                QelThreadSleepUntil(start + (i + 1) * 33333333LL);
            }
            producing = false;
        });
    std::vector<std::pair<QelTime, uint8_t>> shown;
    std::thread display(
        [&]
        {
            QelVideoFrame out;
            if (!QelVideoFrameConstructDefault(&out, QelMallocAllocatorGet()))
                return;
            QelVideoBufferDebugInfo info;
            QelVideoBufferDebugInfoConstruct(&info, QelMallocAllocatorGet());
            // A few more ticks after the producer stops drain the queue.
            for (int tick = 1, drain = 0; drain < 10; ++tick)
            {
                if (QelVideoBufferGetFrame(&buffer, &out))
                    shown.push_back({QelVideoFrameGetElapsedTime(&out), FirstPixel(&out)});
                QelVideoBufferGetDebugInfo(&buffer, &info);
                QelThreadSleepUntil(start + tick * 16666667LL);
                drain += producing ? 0 : 1;
            }
            QelVideoBufferDebugInfoDestruct(&info);
            QelVideoFrameDestruct(&out);
        });
    producer.join();
    display.join();
    ASSERT_GT(shown.size(), 40u);
    for (size_t i = 0; i < shown.size(); ++i)
    {
        const int index = int(shown[i].first / 33333333LL);
        EXPECT_EQ(uint8_t(index), shown[i].second) << "frame " << i;
        if (i > 0)
        {
            EXPECT_GT(shown[i].first, shown[i - 1].first) << "order at " << i;
        }
    }
}

} // namespace
