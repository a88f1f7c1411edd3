#pragma once
// Test support of the desktop and window capturers: a recorder of frames
// and window events, the virtual capture layer, and an X server of the
// test's own with programs (ImageMagick, xterm, xdotool) shown on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Capture/QelCaptureTesting.h"
#include "Platform/Window/Tests/QelXvfbTestSupport.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"

// One delivered frame, its pixels copied.
struct QelRecordedFrame
{
    std::string format;
    int32_t width;
    int32_t height;
    QelTime elapsed;
    QelTime timestamp;
    std::vector<uint8_t> pixels;
};

// What the capture thread delivered, in order; waits for more.
class QelCaptureRecorder
{
  public:
    void AddFrame(QelVideoFrame* frame)
    {
        QelRecordedFrame r;
        char code[5] = {};
        QelMediaFormatToCStr(QelVideoFrameGetFormat(frame), code);
        r.format = code;
        r.width = QelVideoFrameGetWidth(frame);
        r.height = QelVideoFrameGetHeight(frame);
        r.elapsed = QelVideoFrameGetElapsedTime(frame);
        r.timestamp = QelVideoFrameGetTimeStamp(frame);
        const uint8_t* data = static_cast<const uint8_t*>(QelVideoFrameGetFrame(frame));
        r.pixels.assign(data, data + QelVideoFrameGetSize(frame));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.push_back(std::move(r));
        m_log.push_back("frame");
        m_changed.notify_all();
    }
    void AddEvent(int32_t event, int32_t a, int32_t b)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(std::to_string(event) + ":" + std::to_string(a) + "x" + std::to_string(b));
        m_changed.notify_all();
    }
    // True once the predicate over (frames, log) holds, at most `limit`.
    bool WaitFor(const std::function<bool(const std::vector<QelRecordedFrame>&,
                                          const std::vector<std::string>&)>& predicate,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return predicate(m_frames, m_log); });
    }
    bool WaitForFrames(size_t count)
    {
        return WaitFor([&](const auto& frames, const auto&) { return frames.size() >= count; });
    }
    std::vector<QelRecordedFrame> Frames()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    // Events and frames in arrival order, runs of frames as one "frame".
    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const std::string& entry : m_log)
            if (entry != "frame" || out.empty() || out.back() != "frame")
                out.push_back(entry);
        return out;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.clear();
        m_log.clear();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<QelRecordedFrame> m_frames;
    std::vector<std::string> m_log;
};

// A BGRA picture whose every pixel tells its place: {x, y, x ^ y, 255}.
inline std::vector<uint8_t> QelCapturePattern(int32_t width, int32_t height)
{
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
        {
            uint8_t* p = &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = uint8_t(x ^ y);
            p[3] = 255;
        }
    return pixels;
}

// The capture layer's virtual back end for the test's life.
class QelVirtualCaptureTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelUtilsInitialize());
        ASSERT_TRUE(QelOsInitialize());
        QelCaptureVirtualReset();
        QelCaptureInitialize(&kQelCaptureVirtualOps);
    }
    void TearDown() override
    {
        QelCaptureInitialize(nullptr);
        QelCaptureVirtualReset();
        QelOsUninitialize();
        QelUtilsUninitialize();
    }
};

// Runs a shell command with the test's display; its standard output.
inline std::string QelCaptureShell(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// An X server of the test's own (DISPLAY points at it while it lives) with
// the programs it starts; everything ends with the fixture.
class QelXvfbCaptureTest : public ::testing::Test
{
  protected:
    static bool HaveTools(std::initializer_list<const char*> names)
    {
        for (const char* name : names)
            if (!XvfbServer::HaveProgram(name))
                return false;
        return true;
    }
    void StartServer(const char* screen)
    {
        ASSERT_TRUE(QelUtilsInitialize());
        ASSERT_TRUE(QelOsInitialize());
        m_initialized = true;
        if (!HaveTools({"Xvfb", "xdotool", "display", "compare", "import", "convert"}))
            GTEST_SKIP() << "Xvfb, xdotool or ImageMagick missing";
        ASSERT_TRUE(m_server.Start(screen, false));
        const char* old = getenv("DISPLAY");
        m_oldDisplay = old ? old : "";
        m_hadDisplay = old != nullptr;
        setenv("DISPLAY", m_server.display().c_str(), 1);
        QelCaptureInitialize(nullptr);
    }
    void TearDown() override
    {
        for (pid_t pid : m_children)
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        m_server.Stop();
        if (m_hadDisplay)
            setenv("DISPLAY", m_oldDisplay.c_str(), 1);
        else
            unsetenv("DISPLAY");
        if (m_initialized)
        {
            QelOsUninitialize();
            QelUtilsUninitialize();
        }
    }
    // Starts a program on the display; the id of its window named `title`
    // once that is mapped, 0 when none came.
    uint32_t Show(std::vector<const char*> argv, const std::string& title)
    {
        argv.push_back(nullptr);
        // Not the test's output: a program left behind must not hold it open.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr,
                                    const_cast<char**>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return 0;
        m_children.push_back(pid);
        for (int i = 0; i < 200; ++i)
        {
            const std::string id = QelCaptureShell("xdotool search --onlyvisible --name '^" +
                                                   title + "$' 2>/dev/null | tail -1");
            if (!id.empty())
                return uint32_t(strtoul(id.c_str(), nullptr, 10));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    // Writes packed BGRA pixels as a binary PPM, for ImageMagick to compare.
    static bool WritePpm(const std::string& path, const uint8_t* bgra, int32_t width,
                         int32_t height, int32_t stride)
    {
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr)
            return false;
        fprintf(f, "P6\n%d %d\n255\n", width, height);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
            {
                const uint8_t* p = bgra + (size_t(y) * size_t(stride) + size_t(x)) * 4;
                const uint8_t rgb[3] = {p[2], p[1], p[0]};
                fwrite(rgb, 1, 3, f);
            }
        return fclose(f) == 0;
    }
    // The number of differing pixels ImageMagick counts between two files.
    static long Difference(const std::string& a, const std::string& b)
    {
        const std::string out =
            QelCaptureShell("compare -metric AE '" + a + "' '" + b + "' null: 2>&1");
        return out.empty() ? -1 : strtol(out.c_str(), nullptr, 10);
    }
    std::string TempPath(const char* name)
    {
        const char* dir = getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/qelcap-" + std::to_string(getpid()) + "-" + name;
    }
    XvfbServer m_server;
    std::vector<pid_t> m_children;
    std::string m_oldDisplay;
    bool m_hadDisplay = false;
    bool m_initialized = false;
};
