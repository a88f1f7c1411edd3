// The raw-video file camera against frames rendered by ffmpeg (testsrc2,
// I420): records are written around ffmpeg's bytes, and what the callback
// sees must be those bytes. Pacing runs on the manual clock.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelDeviceTestSupport.h"
#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"
#include "QelFileCapturer.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Per process: ctest runs this program's tests side by side.
std::string Path(const std::string& name)
{
    return qeltest::TempFilePath("rawvideo-", name);
}

// `count` I420 frames of width x height from ffmpeg's test source.
std::vector<Bytes> Ffmpeg(int width, int height, int count)
{
    // Size and count are part of the file name, so calls with different arguments keep separate
    // files. The path goes into the shell command unquoted and must hold no spaces.
    const std::string out = Path("ffmpeg-" + std::to_string(width) + "x" + std::to_string(height) +
                                 "-" + std::to_string(count) + ".yuv");
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
        std::to_string(height) + ":rate=30 -frames:v " + std::to_string(count) +
        " -pix_fmt yuv420p -f rawvideo " + out;
    // Needs ffmpeg on the path. A failed run is reported with its command, and the frame count
    // below then tells what was missing.
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    std::ifstream f(out, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // I420 has one full luma plane and two quarter-size chroma planes, 3/2 bytes per pixel: 64 x
    // 48 gives 4608.
    const size_t size = size_t(width * height * 3 / 2);
    std::vector<Bytes> frames;
    // Takes whole frames only. A trailing part of a frame is dropped here and shows up as a wrong
    // count below.
    for (size_t at = 0; at + size <= all.size(); at += size)
        frames.emplace_back(all.begin() + long(at), all.begin() + long(at + size));
    EXPECT_EQ(size_t(count), frames.size());
    return frames;
}

// The timing is passed as text, so a caller can write "rate=30" in place of an interval. The size
// is free too and need not fit the dimensions, which the tests of bad records use.
std::string Header(int width, int height, size_t size,
                   const std::string& timing = "interval=1000000")
{
    return "version=1,format=I420,width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + "," + timing + ",size=" + std::to_string(size) +
           "\n";
}

// Records around the frames, with `extra` appended raw.
std::string WriteFile(const std::string& name, int width, int height,
                      const std::vector<Bytes>& frames, const std::string& extra = "")
{
    // With no frames and a header plus a few bytes as extra, this writes a file whose only record
    // is cut short.
    std::ofstream f(Path(name), std::ios::binary);
    for (const Bytes& b : frames)
    {
        f << Header(width, height, b.size());
        f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    f << extra;
    return Path(name);
}

// The same length as the interval=1000000 nanoseconds that Header writes by default, so one clock
// step is one frame.
constexpr QelTime kInterval = QelTimeMsecs(1);

// Collects what the callback sees. Frames may arrive on the capturer's thread while the test
// polls, so the mutex guards the vectors; tests index them directly once the expected frames are
// in.
struct Sink
{
    std::mutex mutex;
    std::vector<Bytes> frames;
    std::vector<const void*> data;
    std::vector<QelTime> elapsed;
    std::vector<int32_t> dims;

    static void OnFrame(QelFileCapturer*, QelVideoFrame* frame, void* user)
    {
        auto* self = static_cast<Sink*>(user);
        const auto* p = static_cast<const uint8_t*>(QelVideoFrameGetFrame(frame));
        std::lock_guard<std::mutex> lock(self->mutex);
        // The bytes are copied because the frame is a view of the capturer's buffer. The address
        // is kept beside them so that a test can tell whether a buffer was reused.
        self->frames.emplace_back(p, p + QelVideoFrameGetSize(frame));
        self->data.push_back(p);
        self->elapsed.push_back(QelVideoFrameGetElapsedTime(frame));
        // Packs both dimensions into one number: 64 x 48 becomes 640048. This stays unambiguous
        // for heights below 10000.
        self->dims.push_back(QelVideoFrameGetWidth(frame) * 10000 + QelVideoFrameGetHeight(frame));
        EXPECT_EQ(QEL_MEDIAFORMAT_FOURCC('I', '4', '2', '0'), QelVideoFrameGetFormat(frame)->code);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    // Polls in real time for up to about 2 s, because the manual clock does not drive this wait.
    // It is also true when more than n frames arrived, so an exact number needs its own check.
    bool WaitFor(size_t n)
    {
        for (int i = 0; i < 2000 && Count() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Count() >= n;
    }
};

class QelFileCapturerTest : public QelDeviceTest
{
  protected:
    void SetUp() override
    {
        QelDeviceTest::SetUp();
        ASSERT_TRUE(QelFileCapturerInitialize());
        // The capturer gets the counting allocator, which lets tests compare allocation counts and
        // lets TearDown look for blocks left over.
        ASSERT_NE(nullptr, QelFileCapturerConstruct(&capturer, &counting.base));
    }
    void TearDown() override
    {
        QelFileCapturerDestruct(&capturer);
        // Read after the destruct, when each block the capturer took must have been given back,
        // whichever way the test ended.
        EXPECT_EQ(0, counting.live.load());
        QelFileCapturerUninitialize();
        QelDeviceTest::TearDown();
    }
    bool Start(const std::string& path, uint32_t bufferFrames)
    {
        return QelFileCapturerStart(&capturer, path.c_str(), bufferFrames, &Sink::OnFrame, &sink);
    }
    size_t Queued()
    {
        // The queue is shared with the capturer's threads, so its size is read under the
        // capturer's own mutex.
        QelMutexLocker lock(&capturer.mutex);
        return QelDeque_QelVoidPtrSize(&capturer.frames);
    }
    // One interval on, and the next frame (none came early).
    void Step(size_t expected)
    {
        // Real time passes while the manual clock stands still. A frame sent without regard to the
        // clock would arrive now and fail the check below.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ASSERT_EQ(expected - 1, sink.Count()) << "delivered ahead of its time";
        QelTimeAdvanceManualMonotonicTimeForTesting(kInterval);
        ASSERT_TRUE(sink.WaitFor(expected));
    }

    QelCountingAllocator counting;
    QelFileCapturer capturer;
    Sink sink;
};

TEST_F(QelFileCapturerTest, ProbeReadsTheFirstHeader)
{
    struct Case
    {
        std::string line;
        bool ok;
        int64_t interval;
    };
    // The expected interval is checked on failure too: a line refused for its missing size or
    // negative version still reports the interval it read. The last case has interval twice, where
    // the later 7 wins, and an unknown key that is ignored. A rate is not accepted here, though
    // the synchronous read takes it.
    const std::vector<Case> cases = {
        {"version=1,format=I420,width=640,height=480,interval=33333333,size=460800\n", true,
         33333333},
        {"version=1,format=I420,width=640,height=480,rate=30,size=460800\n", false, 0},
        {"version=1,format=I420,width=640,height=480,interval=33333333\n", false, 33333333},
        {"version=1,format=I420,width=640,height=480,interval=0,size=460800\n", false, 0},
        {"version=-1,format=I420,width=640,height=480,interval=5,size=460800\n", false, 5},
        {"format=I420,version=1,width=640,height=480,interval=5,size=460800\n", false, 0},
        {"version=1,format=NV12,width=2,height=2,interval=9,interval=7,size=6,x=y\n", true, 7},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        // The temporary stream is destroyed at the end of the statement, so the line is on disk
        // before the probe opens the file.
        std::ofstream(Path("probe.raw"), std::ios::binary) << c.line;
        int64_t interval = 0;
        int32_t width = 0, height = 0;
        QelMediaFormat format = {0};
        EXPECT_EQ(c.ok, QelFileCapturerCapability(&capturer, &interval, &height, &width, &format,
                                                  Path("probe.raw").c_str()));
        EXPECT_EQ(c.interval, interval);
        if (c.ok && c.interval == 33333333)
        {
            EXPECT_EQ(640, width);
            EXPECT_EQ(480, height);
            EXPECT_EQ(QEL_MEDIAFORMAT_FOURCC('I', '4', '2', '0'), format.code);
        }
    }
}

// The synchronous read hands out ffmpeg's bytes; "rate" gives the interval
// in nanoseconds; malformed and short records fail the read.
TEST_F(QelFileCapturerTest, ReadDeliversFfmpegFramesAndRefusesBadRecords)
{
    const std::vector<Bytes> frames = Ffmpeg(64, 48, 3);
    // The callback runs inside this call, so the sink can be compared straight away without
    // waiting.
    ASSERT_TRUE(QelFileCapturerRead(&capturer, WriteFile("three.raw", 64, 48, frames).c_str(),
                                    &Sink::OnFrame, &sink));
    ASSERT_EQ(frames, sink.frames);
    EXPECT_EQ(640048, sink.dims[0]);
    // The synchronous read does not pace, and even the third frame carries time 0.
    EXPECT_EQ(0, sink.elapsed[2]);

    // The interval is 1,000,000,000 / rate rounded to the nearest: 30 gives 33333333.3 and so
    // 33333333, while 7 gives 142857142.86 and so 142857143.
    for (const auto& [rate, interval] : {std::pair{30, 33333333}, std::pair{7, 142857143}})
    {
        std::ofstream f(Path("rate.raw"), std::ios::binary);
        f << Header(64, 48, frames[0].size(), "rate=" + std::to_string(rate));
        f.write(reinterpret_cast<const char*>(frames[0].data()), 4608);
        // Closed by hand because f is still in scope when the read opens the file, and buffered
        // bytes would be missing from it.
        f.close();
        ASSERT_TRUE(QelFileCapturerRead(&capturer, Path("rate.raw").c_str(), nullptr, nullptr));
        EXPECT_EQ(interval, capturer.interval);
    }

    const std::string good = Header(64, 48, 4608);
    const std::string data(4608, 'x');
    // The sizes miss by one byte: 4607 where I420 at 64 x 48 needs 4608, and 63 where BGRA at 4 x
    // 4 needs 4 x 4 x 4 = 64. In those two cases the data matches the stated size, so the size
    // itself is what is refused.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"no size", "version=1,format=I420,width=64,height=48,interval=5\n" + data},
        {"interval 0", "version=1,format=I420,width=64,height=48,interval=0,size=4608\n" + data},
        {"rate 0", "version=1,format=I420,width=64,height=48,rate=0,size=4608\n" + data},
        {"no format", "version=1,width=64,height=48,interval=5,size=4608\n" + data},
        {"entry without =",
         "version=1,format=I420,width=64,height=48,interval=5,size=4608,x\n" + data},
        {"data cut short", good + data.substr(1)},
        {"smaller than I420 64x48", Header(64, 48, 4607) + data.substr(1)},
        {"smaller than BGRA",
         "version=1,format=BGRA,width=4,height=4,interval=5,size=63\n" + std::string(63, 'x')},
        {"no line feed in 99 bytes", "version=1," + std::string(120, 'a')},
    };
    for (const auto& [what, text] : bad)
    {
        SCOPED_TRACE(what);
        // A good record comes first, so the file opens and reads well until the second one; one
        // bad record is enough to fail the whole call.
        std::ofstream(Path("bad.raw"), std::ios::binary) << good << data << text;
        EXPECT_FALSE(QelFileCapturerRead(&capturer, Path("bad.raw").c_str(), nullptr, nullptr));
        // Start refuses the same file, leaving nothing behind.
        EXPECT_FALSE(Start(Path("bad.raw"), 10));
        // The same state is expected after a normal Stop, so a refused start leaves the capturer
        // ready for another one.
        EXPECT_EQ(2, QelFileCapturerGetState(&capturer));
        EXPECT_EQ(0u, Queued());
    }
}

// A file that fits the buffer loops from memory, one frame per interval,
// handing out views over the same buffers without allocating.
TEST_F(QelFileCapturerTest, LoopModePlaysFromMemory)
{
    const std::vector<Bytes> frames = Ffmpeg(64, 48, 3);
    const QelTime start = QelTimeGetCurrentMonotonicTime();
    ASSERT_TRUE(Start(WriteFile("loop.raw", 64, 48, frames), 10));
    EXPECT_FALSE(capturer.diskMode);
    // The buffer thread was constructed but not started, as nothing is read from the file once it
    // is in memory.
    EXPECT_EQ(QEL_THREAD_STATE_CONSTRUCTED, capturer.bufferThread.state);
    ASSERT_TRUE(sink.WaitFor(1));
    // Taken once the first frame is out, so that the allocations made by Start and the loading of
    // the file are not counted.
    const long allocations = counting.allocations.load();
    // The first frame comes without a clock step, and these six bring the total to seven: two full
    // rounds of three frames and the start of a third.
    for (size_t k = 2; k <= 7; ++k)
        Step(k);
    EXPECT_EQ(allocations, counting.allocations.load());
    for (size_t k = 0; k < 7; ++k)
    {
        EXPECT_EQ(frames[k % 3], sink.frames[k]) << k;
        // Frame k is stamped k + 1 intervals after the start, so the first one carries start + 1
        // ms although the clock has not moved yet.
        EXPECT_EQ(start + QelTime(k + 1) * kInterval, sink.elapsed[k]);
    }
    // Frame 3 is frame 0 again, and the equal address shows that the same buffer was handed out.
    EXPECT_EQ(sink.data[0], sink.data[3]);
    // Start while playing changes nothing.
    EXPECT_TRUE(Start(Path("missing.raw"), 10));
    QelFileCapturerStop(&capturer);
    EXPECT_EQ(2, QelFileCapturerGetState(&capturer));
    EXPECT_EQ(0u, Queued());
    EXPECT_FALSE(Start(Path("missing.raw"), 10));
    EXPECT_EQ(2, QelFileCapturerGetState(&capturer));
}

TEST_F(QelFileCapturerTest, FileWithoutACompleteRecordDoesNotStart)
{
    std::ofstream(Path("empty.raw"), std::ios::binary).flush();
    EXPECT_FALSE(Start(Path("empty.raw"), 10));
    // The header is complete and promises 4608 bytes, but 3 follow.
    EXPECT_FALSE(Start(WriteFile("short.raw", 64, 48, {}, Header(64, 48, 4608) + "abc"), 10));
    EXPECT_EQ(2, QelFileCapturerGetState(&capturer));
    // Checked before the capturer is destructed: the failed starts themselves gave back what they
    // took.
    EXPECT_EQ(0, counting.live.load());
}

// Disk mode: the queue fills to its target, frames go out only while more
// than 9 are queued, in file order with the file repeating, and a late
// wake-up restarts the schedule instead of bursting.
TEST_F(QelFileCapturerTest, DiskModeKeepsItsTargetAndPaces)
{
    // Seventy frames are more than the sixty the queue settles at, so the file cannot be held
    // whole and playing 75 has to wrap.
    const std::vector<Bytes> frames = Ffmpeg(16, 16, 70);
    const std::string path = WriteFile("disk.raw", 16, 16, frames);
    ASSERT_TRUE(Start(path, 0));
    EXPECT_TRUE(capturer.diskMode);
    ASSERT_TRUE(sink.WaitFor(1));
    for (int i = 0; i < 500 && Queued() < 60; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives the buffer thread time to go past its target, so that the check for exactly 60 means
    // it stopped there and was not just caught on the way.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(60u, Queued());
    const long allocations = counting.allocations.load();
    for (size_t k = 2; k <= 75; ++k)
        Step(k);
    for (size_t k = 0; k < 75; ++k)
        ASSERT_EQ(frames[k % 70], sink.frames[k]) << k;
    // Views, not copies: delivering allocated nothing beyond the records read.
    EXPECT_LE(counting.allocations.load() - allocations, 75 + 1);

    const QelTime before = QelTimeGetCurrentMonotonicTime();
    // Ten intervals go by in one jump. One frame comes out, not ten, and the count stays at 76
    // through the pause below.
    QelTimeAdvanceManualMonotonicTimeForTesting(10 * kInterval);
    ASSERT_TRUE(sink.WaitFor(76));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(76u, sink.Count());
    // The new schedule runs from the time of the wake-up: before + 10 intervals is now, and the
    // frame is stamped one interval later, as the first frame after a start is.
    EXPECT_EQ(before + 11 * kInterval, sink.elapsed[75]);
}

// Below 13 buffer frames the target is 9 or less: the reader hands out only
// what Start read beyond 9 and then waits for ever.
TEST_F(QelFileCapturerTest, SmallBuffersStall)
{
    // Twenty frames are more than the largest buffer tried, 13, so each round runs in disk mode.
    const std::vector<Bytes> frames = Ffmpeg(16, 16, 20);
    const std::string path = WriteFile("small.raw", 16, 16, frames);
    for (uint32_t bufferFrames : {1u, 4u, 9u, 12u, 13u})
    {
        SCOPED_TRACE(bufferFrames);
        // A sink for each round, so the counts start at zero and frames of an earlier round cannot
        // add to them.
        Sink fresh;
        ASSERT_TRUE(
            QelFileCapturerStart(&capturer, path.c_str(), bufferFrames, &Sink::OnFrame, &fresh));
        EXPECT_TRUE(capturer.diskMode);
        // Long enough (real time) for the buffer thread's refills.
        for (int i = 0; i < 100; ++i)
        {
            // The pause comes before each clock step, so the capturer's threads have real time to
            // act on the previous one.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            QelTimeAdvanceManualMonotonicTimeForTesting(kInterval);
        }
        // Stopped before fresh goes out of scope, since the capturer was given its address as
        // callback data.
        QelFileCapturerStop(&capturer);
        if (bufferFrames >= 13)
        {
            // Beyond what Start read: refills (one per buffer-thread pass) go out.
            EXPECT_GT(fresh.Count(), 5u);
        }
        else
        {
            // For 12 this is 3 frames; for 1, 4 and 9 it is 0. The comparison also keeps the
            // unsigned subtraction from wrapping below 9.
            EXPECT_EQ(bufferFrames > 9 ? bufferFrames - 9 : 0, fresh.Count());
        }
    }
}

} // namespace
