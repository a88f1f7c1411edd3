// Processor time per captured frame of a 1280 x 720 display and window at
// 30 frames per second: this process plus the X server, against ffmpeg's
// x11grab measured the same way. A few seconds of real time each: full
// runs only (QEL_FULL_TESTS), and held to the bound only in optimised
// builds (the sanitizers slow our loops, not ffmpeg's).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "QelDesktopCapturer.h"
#include "QelScreenCaptureTestSupport.h"
#include "QelWindowCapturer.h"
#include "SDK/Qel/Os/QelMemory.h"

namespace
{

// User plus system time of a process so far, in seconds (/proc).
double ProcessSeconds(pid_t pid)
{
    // A process that has gone, or whose file cannot be read, leaves the text empty and so counts
    // as 0 seconds.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or ')', so fields can be
    // counted reliably only from the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Skips ") ", so that "42 (Xvfb) S 1 ..." goes on at "S", the third field of the line.
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // Eleven fields, the 3rd to the 13th, lie before user time (14th) and system time (15th).
    for (int i = 0; i < 11; ++i) // state .. cmajflt
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    // Both are counted in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make
    // 3.0 seconds.
    return (user + system) / double(sysconf(_SC_CLK_TCK));
}

// Takes the place of a real screen: Ours passes its address as a QelScreen*, and the bounds
// callback of kWholeScreen casts it back. The pointer must therefore lead to a Bounds whenever
// kWholeScreen is in use.
struct Bounds
{
    QelRectangle rect;
};

// Answers the desktop capturer's questions about the screen from a Bounds. The last callback has
// nothing to release, as the Bounds is a local of Ours.
const QelDesktopCapturerScreenAccess kWholeScreen = {
    [](const QelScreen*) { return "0"; },
    [](const QelScreen*) { return "Xvfb"; },
    [](const QelScreen* s, QelRectangle* bounds)
    {
        *bounds = reinterpret_cast<const Bounds*>(s)->rect;
        return true;
    },
    [](QelScreen*) {},
};

// Frames delivered, and the capture times of the first and the last.
struct Delivered
{
    // Atomic because the capture callback writes them while the test's own thread sleeps in Ours.
    std::atomic<uint64_t> frames{0};
    std::atomic<QelTime> first{0};
    std::atomic<QelTime> last{0};
};

void Count(void* delivered, QelVideoFrame* frame)
{
    Delivered* d = static_cast<Delivered*>(delivered);
    const QelTime at = QelVideoFrameGetElapsedTime(frame);
    // The increment yields the old count, so the first frame alone sets `first`, while each frame
    // moves `last`. After a single frame both are equal and there is no span to take a rate from.
    if (d->frames++ == 0)
        d->first = at;
    d->last = at;
}

struct Measure
{
    double cpuPerFrame; // seconds, ours or ffmpeg's, plus the server's
    double framesPerSecond;
};

class QelScreenCaptureCpuTest : public QelXvfbCaptureTest,
                                public ::testing::WithParamInterface<const char*>
{
  protected:
    void SetUp() override
    {
        // Asked before anything is started, so that an ordinary run pays for neither a server nor
        // a picture.
        if (!std::getenv("QEL_FULL_TESTS"))
            GTEST_SKIP() << "full runs only";
        if (!HaveTools({"ffmpeg"}))
            GTEST_SKIP() << "no ffmpeg";
        StartServer("1280x720x24");
        // A skip or fatal failure inside StartServer returns from that function only; without this
        // check the setup would go on with no server.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(QelDesktopCapturerInitialize());
        ASSERT_TRUE(QelWindowCapturerInitialize());
        m_png = TempPath("cpu.png");
        // The picture has the size of the screen, so the window and the display cases capture the
        // same number of pixels.
        ASSERT_EQ(std::system(("convert -size 1280x720 plasma:fractal -seed 3 -depth 8 PNG24:'" +
                               m_png + "'")
                                  .c_str()),
                  0);
        // ImageMagick titles the window after the file's base name, which TempPath builds from the
        // process id. Show matches the whole title, so a different name here would end in 0 after
        // 200 tries 50 ms apart.
        m_window = Show({"display", "-geometry", "+0+0", "-borderwidth", "0", m_png.c_str()},
                        "ImageMagick: qelcap-" + std::to_string(getpid()) + "-cpu.png");
        ASSERT_NE(m_window, 0u);
        // Puts the pointer in the middle of the picture, since both our capturers and ffmpeg are
        // asked to draw it.
        QelCaptureShell("xdotool mousemove 640 360");
    }
    void TearDown() override
    {
        // The capturers are taken down before the base class stops the server and uninitialises
        // the layers below them.
        std::remove(m_png.c_str());
        QelWindowCapturerUninitialize();
        QelDesktopCapturerUninitialize();
        QelDesktopCapturerSetScreenAccess(nullptr);
        QelXvfbCaptureTest::TearDown();
    }

    static constexpr int kSeconds = 4;

    Measure Ours(bool window)
    {
        Delivered frames;
        // Taken before the capturer is constructed, so its construction and destruction count as
        // part of the cost. The server's time belongs in the sum because it works on behalf of
        // whoever captures.
        const double before = ProcessSeconds(getpid()) + ProcessSeconds(m_server.pid());
        if (window)
        {
            QelWindowCapturer c;
            EXPECT_NE(QelWindowCapturerConstruct(&c, QelMallocAllocatorGetDefault()), nullptr);
            const QelWindowCapturerWindowId id = {m_window};
            QelWindowCapturerStart(
                &c, &id, [](QelWindowCapturer*, QelVideoFrame* f, void* u) { Count(u, f); },
                nullptr, QEL_WINDOW_CAPTURER_DRAW_CURSOR, QelTimeSecs(1) / 30, &frames);
            std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
            // Destroyed before the times and counts are read and before `frames`, which the
            // callback writes to, goes out of scope.
            QelWindowCapturerDestruct(&c);
        }
        else
        {
            Bounds bounds;
            QelRectangleConstructMinAndSize(&bounds.rect, 0, 0, 1280, 720);
            // Set before the capturer is constructed and started with the Bounds pointer, which
            // means nothing to any other screen access. TearDown clears it again.
            QelDesktopCapturerSetScreenAccess(&kWholeScreen);
            QelDesktopCapturer c;
            EXPECT_NE(QelDesktopCapturerConstruct(&c, QelMallocAllocatorGetDefault()), nullptr);
            QelDesktopCapturerStart(
                &c, reinterpret_cast<QelScreen*>(&bounds),
                [](QelDesktopCapturer*, QelVideoFrame* f, void* u) { Count(u, f); },
                QEL_DESKTOP_CAPTURER_DRAW_CURSOR, QelTimeSecs(1) / 30, &frames);
            std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
            QelDesktopCapturerDestruct(&c);
        }
        const double cpu = ProcessSeconds(getpid()) + ProcessSeconds(m_server.pid()) - before;
        // The rate between the first and the last capture, as ffmpeg's is
        // counted over its frames only.
        const uint64_t n = frames.frames;
        // Times are in nanoseconds. There is one interval fewer than frames: 121 frames with 4.0
        // seconds between first and last make 120 / 4.0 = 30 a second.
        const double span = double(frames.last - frames.first) / 1e9;
        // Without frames the divisor is 1 instead of 0, and with fewer than two the rate is 0,
        // which then fails the bound on frames per second.
        return {cpu / double(std::max<uint64_t>(n, 1)), n > 1 ? double(n - 1) / span : 0.0};
    }

    Measure Ffmpeg(bool window)
    {
        // 30 * 4 = 120 frames, given to ffmpeg as its limit, so the divisor is known without
        // reading its output.
        const int frames = 30 * kSeconds;
        std::string command = "ffmpeg -nostdin -loglevel error -f x11grab -framerate 30 "
                              "-draw_mouse 1 ";
        command += window ? "-window_id " + std::to_string(m_window) + " "
                          : std::string("-video_size 1280x720 ");
        command += "-i " + m_server.display() + " -frames:v " + std::to_string(frames) +
                   " -f null - >/dev/null 2>&1";
        // A finished process has no /proc entry left to read, so ffmpeg's time is the growth of
        // the total for children already waited for. The picture's program is still running and
        // does not enter that total.
        rusage children{};
        getrusage(RUSAGE_CHILDREN, &children);
        const double childrenBefore =
            double(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
            double(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
        const double serverBefore = ProcessSeconds(m_server.pid());
        const auto start = std::chrono::steady_clock::now();
        // Returns when ffmpeg has ended and been waited for, which is what puts its time into the
        // second getrusage.
        EXPECT_EQ(std::system(command.c_str()), 0);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        getrusage(RUSAGE_CHILDREN, &children);
        const double childrenAfter =
            double(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
            double(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
        const double cpu =
            childrenAfter - childrenBefore + ProcessSeconds(m_server.pid()) - serverBefore;
        return {cpu / frames, frames / seconds};
    }

    std::string m_png;
    uint32_t m_window = 0;
};

TEST_P(QelScreenCaptureCpuTest, WithinTwiceFfmpegsTimePerFrame)
{
    const bool window = std::string(GetParam()) == "Window";
    // Both measurements run one after the other against the same server, window and pointer
    // position.
    const Measure ours = Ours(window);
    const Measure theirs = Ffmpeg(window);
    RecordProperty("ours_ms_per_frame", std::to_string(ours.cpuPerFrame * 1000));
    RecordProperty("ffmpeg_ms_per_frame", std::to_string(theirs.cpuPerFrame * 1000));
    std::printf("%s: ours %.2f ms/frame at %.1f fps, ffmpeg %.2f ms/frame at %.1f fps\n",
                GetParam(), ours.cpuPerFrame * 1000, ours.framesPerSecond,
                theirs.cpuPerFrame * 1000, theirs.framesPerSecond);
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
    // Comes after the figures are recorded and printed, so these builds still report them.
    GTEST_SKIP() << "the bounds hold for optimised builds only";
#else
    // On a machine too busy for ffmpeg itself to keep 30 frames a second,
    // its rate in the same run is the most there is to be had.
    EXPECT_GE(ours.framesPerSecond, std::min(29.0, 0.95 * theirs.framesPerSecond));
    // If ffmpeg needs 1.5 ms a frame, ours may take up to 3.0 ms.
    EXPECT_LE(ours.cpuPerFrame, 2 * theirs.cpuPerFrame);
#endif
}

// The parameter doubles as the test's name suffix, and the body compares it with "Window"; any
// other value would measure the display.
INSTANTIATE_TEST_SUITE_P(Cases, QelScreenCaptureCpuTest, ::testing::Values("Display", "Window"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
