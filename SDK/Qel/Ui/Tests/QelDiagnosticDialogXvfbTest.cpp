// The diagnostic windows on a real X server (Xvfb): each opens, refreshes
// from the main loop's timer, takes clicks (log settings) and closes on the
// window manager's close request with its timer stopped. A picture of each
// is kept in the build tree for a human look.
#include "Platform/Dialog/QelDialog.h"
#include "Platform/Dialog/QelDialogWindow.h"
#include "Platform/MainLoop/QelMainLoopTesting.h"
#include "QelAudioDebugDialogTesting.h"
#include "QelClientStatisticsDialogTesting.h"
#include "QelLogDialogTesting.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

// Xlib last: its macros clash with GoogleTest's names.
#include "Platform/Window/Tests/QelXvfbTestSupport.h"
#include <X11/Xlib.h>

namespace
{

// Opens the statistics, audio debug and log windows on a private X server and works them from
// outside with xdotool, ImageMagick and a second X connection, while the checks read the dialogs'
// models and the listener in process. The fixture starts the server, points the dialog layer at
// it, then brings up the OS layer and the main loop. The clock is manual, so timers move on only
// through Tick, while the Pump helpers serve the loop in real time for X events. The scripted
// collector and probe leave marks in globals that the first test reads.
int g_collected = 0;

// Reports one camera and a send rate of 512000, which the window must show as "512", and counts
// its calls so that the test can tell one refresh from several.
void CollectScripted(QelClientStatisticsDialog*, QelClientStatisticsSnapshot* out)
{
    ++g_collected;
    out->availableSend = 0xFFFFFFFFu;
    out->sendBitRate[0] = 512000;
    QelClientStatisticsLocalEntry camera{};
    camera.type = 0;
    camera.name = "Camera";
    camera.hasStats = true;
    camera.stats.frameWidth = 1280;
    camera.stats.frameHeight = 720;
    camera.media = QelClientStatisticsMediaInfo{true, "H264", 90000, 1};
    out->local.push_back(camera);
}

bool g_streamsRead = false;

// No entry looks at its device pointer, because the test passes the address of a plain int. The
// clocks differ, 48000 for playback and 44100 for capture, so a mix-up of the two would show.
const QelAudioDebugDialogProbe kProbe = {
    [](const QelAudioPlaybackDevice*) { return false; },
    [](const QelAudioCapturer*) { return false; },
    [](const QelAudioPlaybackDevice*) { return 48000u; },
    [](const QelAudioCapturer*) { return 44100u; },
    [](QelAudioPlaybackDevice*, QelVector_QelAudioBufferDebugInfo*)
    {
        g_streamsRead = true;
        return true;
    }};

// The log test looks only at the listener's settings, so the records themselves are dropped.
void IgnoreRecord(QelLogListener*, const QelLogRecord*) {}

class DiagnosticDialogXvfbTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Skipping here leaves osUp_ false, so TearDown has nothing to undo.
        if (!XvfbServer::HaveProgram("Xvfb") || !XvfbServer::HaveProgram("xdotool") ||
            !XvfbServer::HaveProgram("import"))
            GTEST_SKIP() << "Xvfb, xdotool or ImageMagick's import is not installed";
        ASSERT_TRUE(server_.Start("1280x1024x24", false)) << "no Xvfb could be started";
        display_ = server_.display();
        QelDialogXlibConfigure(display_.c_str(), 0);
        QelDialogInitialize(&kQelDialogXlibOps);
        ASSERT_TRUE(QelOsInitialize());
        osUp_ = true;
        // From here the monotonic clock stands at 100 seconds until Tick moves it, which makes the
        // number of refreshes exact however slow the X server is.
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
        ASSERT_NE(nullptr, QelMainLoopConstruct(&loop_, nullptr, nullptr));
        // The dialogs are not handed a loop when constructed; this makes loop_ the process's main
        // loop, the one the helpers below serve.
        QelMainLoopSetMain(&loop_);
        artefacts_ = QEL_TEST_ARTEFACT_DIR;
        std::system(("mkdir -p '" + artefacts_ + "'").c_str());
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown after a skipped or failed SetUp too, when the loop may never
        // have been constructed.
        if (!osUp_)
            return;
        // The main loop setting is cleared before the loop it points to is destroyed, and the
        // server goes last, after everything that talks to it.
        QelMainLoopSetMain(nullptr);
        QelMainLoopDestruct(&loop_);
        QelTimeClearManualMonotonicTimeForTesting();
        QelOsUninitialize();
        QelDialogInitialize(nullptr);
        QelDialogXlibConfigure(nullptr, 0);
        server_.Stop();
    }

    // Serves the loop until done() holds (at most five seconds).
    bool PumpUntil(const std::function<bool()>& done)
    {
        for (int i = 0; i < 500; ++i)
        {
            // Served before the check, so work already waiting counts in the first round. The
            // sleep is real time, because X events arrive in real time while the manual clock
            // stands still.
            QelMainLoopRunPending(&loop_);
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void Pump(int ms)
    {
        for (int i = 0; i < ms / 10; ++i)
        {
            QelMainLoopRunPending(&loop_);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // One second of manual time and a single pass of the loop: the statistics test expects exactly
    // one collection from it.
    void Tick()
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeSecs(1));
        QelMainLoopRunPending(&loop_);
    }
    // Returns the raw status of the shell, 0 only on success. A command that hangs is ended after
    // 15 seconds and so gives a failure, not a stuck test.
    int Run(const std::string& command)
    {
        return std::system(("DISPLAY=" + display_ + " timeout 15 " + command).c_str());
    }
    // Waits until a visible window bears exactly this title, as the pattern is anchored at both
    // ends. The result is empty if none turns up within 15 seconds.
    std::string FindWindow(const char* title)
    {
        std::string command = "DISPLAY=" + display_ +
                              " timeout 15 xdotool search --sync --onlyvisible --name '^" + title +
                              "$' 2>/dev/null";
        std::string id = XvfbCommandOutput(command);
        // Keeps the first id if several windows match; without a newline, find gives npos and the
        // whole string stays.
        id = id.substr(0, id.find('\n'));
        while (!id.empty() && id.back() == ' ')
            id.pop_back();
        return id;
    }
    void Click(const std::string& window, int x, int y)
    {
        EXPECT_EQ(0, Run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                         std::to_string(y) + " click 1"));
    }
    void Photograph(const std::string& window, const char* name)
    {
        Pump(200); // let the view draw what it was told
        EXPECT_EQ(0, Run("import -window " + window + " '" + artefacts_ + "/" + name + "'"));
    }
    // What the window manager's close button sends.
    void RequestClose(const std::string& window)
    {
        // A connection of its own, so the message reaches the dialog through the server, as one
        // from a window manager would.
        Display* display = XOpenDisplay(display_.c_str());
        ASSERT_NE(nullptr, display);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = std::stoul(window);
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server sends the event to the client that created the
        // window, whatever events it selected. Closing the connection flushes the request.
        XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
        XCloseDisplay(display);
    }

    XvfbServer server_;
    std::string display_;
    std::string artefacts_;
    QelMainLoop loop_;
    bool osUp_ = false;
};

TEST_F(DiagnosticDialogXvfbTest, StatisticsAndAudioDebugRefreshAndClose)
{
    QelClientStatisticsDialogSetCollectorForTesting(CollectScripted);
    QelClientStatisticsDialog statistics;
    ASSERT_NE(nullptr,
              QelClientStatisticsDialogConstruct(&statistics, nullptr, QelMallocAllocatorGet()));
    QelClientStatisticsDialogShowDialog(&statistics);
    QelDialogWindow* model = QelClientStatisticsDialogGetWindowForTesting(&statistics);
    ASSERT_TRUE(QelDialogWindowIsOpen(model));
    std::string window = FindWindow("Statistics");
    ASSERT_FALSE(window.empty());
    Tick();
    EXPECT_EQ(1, g_collected);
    EXPECT_STREQ("512", QelDialogWindowGetText(model, 5));
    Photograph(window, "statistics-dialog.png");
    RequestClose(window);
    EXPECT_TRUE(PumpUntil([&] { return !QelDialogWindowIsOpen(model); }));
    // No timer may be left: the dialog is destroyed next, and a refresh after that would use a
    // dead object.
    EXPECT_EQ(-1, QelMainLoopNextTimerDue(&loop_));
    QelClientStatisticsDialogDestruct(&statistics);
    QelClientStatisticsDialogSetCollectorForTesting(nullptr);

    QelAudioDebugDialogSetProbeForTesting(&kProbe);
    int speaker = 0;
    QelAudioDebugDialog audio;
    // The address of speaker serves only as a non-null identity for the device; the capturer is
    // left null.
    ASSERT_NE(nullptr, QelAudioDebugDialogConstruct(
                           &audio, reinterpret_cast<QelAudioPlaybackDevice*>(&speaker), nullptr,
                           QelMallocAllocatorGet()));
    QelAudioDebugDialogShowDialog(&audio);
    model = QelAudioDebugDialogGetWindowForTesting(&audio);
    window = FindWindow("Audio Debug");
    ASSERT_FALSE(window.empty());
    Tick();
    EXPECT_TRUE(g_streamsRead);
    EXPECT_STREQ("48000", QelDialogWindowGetText(model, QEL_AUDIO_DEBUG_PLAYBACK_CLOCK_TAG));
    Photograph(window, "audio-debug-dialog.png");
    RequestClose(window);
    EXPECT_TRUE(PumpUntil([&] { return !QelDialogWindowIsOpen(model); }));
    EXPECT_EQ(-1, QelMainLoopNextTimerDue(&loop_));
    QelAudioDebugDialogDestruct(&audio);
    QelAudioDebugDialogSetProbeForTesting(nullptr);
}

TEST_F(DiagnosticDialogXvfbTest, LogSettingsTakeClicks)
{
    QelLogCategory stun = QelLogRegisterCategory("QelStun", "STUN messages");
    QelLogListener listener;
    ASSERT_NE(nullptr,
              QelLogListenerConstruct(&listener, IgnoreRecord, nullptr, QelMallocAllocatorGet()));
    // Verbose starts off, so the click below has a change to show.
    QelLogListenerSetVerbose(&listener, false);
    QelLogDialog dialog;
    ASSERT_NE(nullptr,
              QelLogDialogConstruct(&dialog, "Logging", &listener, QelMallocAllocatorGet()));
    QelLogDialogShowDialog(&dialog);
    QelDialogWindow* model = QelLogDialogGetWindowForTesting(&dialog);
    std::string window = FindWindow("Logging");
    ASSERT_FALSE(window.empty());
    Pump(100);

    Click(window, 8, 10); // "Verbose"
    EXPECT_TRUE(PumpUntil([&] { return QelLogListenerIsVerbose(&listener); }));
    // The "Info" head: switch column, then Fatal, Error, Warning, Info.
    Click(window, 160 + 3 * 60 + 5, 20 + 5);
    // The click fell at x 345, y 25: past the 160 wide switch column and three 60 wide levels, 5
    // into the fourth. Only the column's head was clicked, yet the setting must reach the stun
    // category.
    EXPECT_TRUE(PumpUntil(
        [&] { return QelLogListenerHasLevelAndCategory(&listener, QEL_LOG_LEVEL_INFO, stun); }));
    Photograph(window, "log-dialog.png");

    RequestClose(window);
    EXPECT_TRUE(PumpUntil([&] { return !QelDialogWindowIsOpen(model); }));
    // The dialog was given a pointer to the listener, so it goes first.
    QelLogDialogDestruct(&dialog);
    QelLogListenerDestruct(&listener);
}

} // namespace
