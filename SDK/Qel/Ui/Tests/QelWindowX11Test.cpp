// Native windows on an X server of the test's own (1440 x 900, GLX on, no
// window manager): input driven by xdotool and XTest, geometry and
// properties read back with xwininfo and xprop, events read on a main loop
// that the test pumps.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <link.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/MainLoop/QelMainLoopTesting.h"
#include "Platform/Window/Tests/QelXvfbTestSupport.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "QelWindow.h"

namespace
{

// These two must agree with the "1440x900x24" given to the server in SetUp and with the
// full-screen geometry spelled out in the resizing test.
constexpr int kScreenWidth = 1440;
constexpr int kScreenHeight = 900;

// One event as a line: "<code>" plus, for the mouse, the button, click
// count, position, wheel and held modifiers; for keys the repeat count.
std::string Line(QelWindowEvent code, const void* record)
{
    char text[128];
    // The range test relies on the mouse codes being contiguous, and the cast relies on each of
    // them carrying a QelWindowMouseEvent; a code with another record must stay outside it.
    if (code >= QEL_WINDOW_EVENT_MOUSE_DOWN && code <= QEL_WINDOW_EVENT_MOUSE_WHEEL)
    {
        const auto* m = static_cast<const QelWindowMouseEvent*>(record);
        // A plain left press at 20,30 prints as "5 b1 c1 20,30 w0,0 ", with a blank at the end
        // because the modifier part is empty.
        std::snprintf(text, sizeof(text), "%d b%d c%d %d,%d w%d,%d %s%s%s%s", code, m->button,
                      m->clickCount, m->x, m->y, m->wheelX, m->wheelY, m->shift ? "S" : "",
                      m->control ? "C" : "", m->alternate ? "A" : "", m->command ? "M" : "");
    }
    else if (code == QEL_WINDOW_EVENT_KEY_DOWN || code == QEL_WINDOW_EVENT_KEY_UP)
    {
        const auto* k = static_cast<const QelWindowKeyEvent*>(record);
        std::snprintf(text, sizeof(text), "%d r%d", code, k->repeatCount);
    }
    else
        std::snprintf(text, sizeof(text), "%d", code);
    std::string line = text;
    // Drops that blank, so expected lines can be written without it; with modifiers held the line
    // ends in a letter and stays as it is.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// Collects what OnEvent receives as userData. Open() gives all its windows the fixture's one
// recorder, so a test that must tell windows apart needs a second one, as the child view test
// does.
struct Recorder
{
    std::vector<std::string> lines; // input and close, in order
    int timers = 0;
    int resized = 0;
};

void OnEvent(QelWindow*, QelWindowEvent code, void* record, void* userData)
{
    auto* r = static_cast<Recorder*>(userData);
    switch (code)
    {
    // xdotool moves the pointer before it clicks, so move events would otherwise mix with the
    // lines a test compares exactly.
    case QEL_WINDOW_EVENT_MOUSE_MOVE:
    case QEL_WINDOW_EVENT_UPDATE_CONTEXT:
        break;
    case QEL_WINDOW_EVENT_TIMER:
        ++r->timers;
        break;
    case QEL_WINDOW_EVENT_RESIZED:
        ++r->resized;
        break;
    // Every code not handled above becomes a line, so an unexpected event breaks an exact
    // comparison instead of passing unseen.
    default:
        r->lines.push_back(Line(code, record));
        break;
    }
}

// A number that follows `label` in xwininfo's report; -1 when absent.
int Field(const std::string& report, const std::string& label)
{
    // Takes the first match, so the label has to be complete: "Relative upper-left X:" and
    // "Absolute upper-left X:" are different fields of one report. atoi skips the blanks between
    // label and number.
    const size_t at = report.find(label);
    return at == std::string::npos ? -1 : std::atoi(report.c_str() + at + label.size());
}

struct Geometry
{
    int x;
    int y;
    int width;
    int height;
    bool operator==(const Geometry&) const = default;
};

// Lets a failed expectation print a geometry readably, for example "100,50 640x480".
std::ostream& operator<<(std::ostream& os, const Geometry& g)
{
    return os << g.x << "," << g.y << " " << g.width << "x" << g.height;
}

// Fixture that owns the server, the main loop, a client connection of the test's own and the
// windows. SetUp can stop at any step through a skip or a failed assertion, and TearDown still
// runs then, so each resource has a state by which TearDown sees whether it was acquired.
class XWindowTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (const char* program : {"Xvfb", "xdotool", "xwininfo", "xprop"})
            if (!XvfbServer::HaveProgram(program))
                GTEST_SKIP() << program << " is not installed";
        ASSERT_TRUE(QelUiInitialize());
        initialised_ = true;
        ASSERT_TRUE(server_.Start("1440x900x24", true));
        // Copied before the overwrite below, so that TearDown can put the caller's display back.
        if (const char* display = getenv("DISPLAY"))
            oldDisplay_ = display;
        // Has to come before anything connects: XOpenDisplay(nullptr) reads DISPLAY, and xdotool,
        // xwininfo and xprop inherit it as child processes.
        setenv("DISPLAY", server_.display().c_str(), 1);
        QelWindowPlatformInitialize(&kQelWindowXlibOps);
        ASSERT_NE(QelMainLoopConstruct(&loop_, &kQelMainLoopLinuxOps, nullptr), nullptr);
        QelMainLoopSetMain(&loop_);
        // A connection separate from the one the windows use. Xlib buffers its requests, so tests
        // that send something through it follow up with XSync.
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
    }

    void TearDown() override
    {
        // Windows go first, while the main loop and the server they depend on still exist. The
        // unique_ptr frees only the memory; QelWindowDestruct has to be called for each window
        // beforehand.
        for (auto& w : windows_)
            QelWindowDestruct(w.get());
        windows_.clear();
        if (display_)
            XCloseDisplay(display_);
        // loop_ starts zeroed, so a null state means SetUp never got as far as constructing it.
        if (loop_.state)
        {
            QelMainLoopSetMain(nullptr);
            QelMainLoopDestruct(&loop_);
        }
        if (!oldDisplay_.empty())
            setenv("DISPLAY", oldDisplay_.c_str(), 1);
        QelWindowPlatformInitialize(nullptr);
        if (initialised_)
            QelUiUninitialize();
    }

    // Returns a pointer that windows_ owns, or null if construction fails; a failed window is
    // freed without being destructed. Each window is allocated separately, so earlier pointers
    // stay valid when the vector grows.
    QelWindow* Open(int32_t width, int32_t height, bool show = true)
    {
        auto w = std::make_unique<QelWindow>();
        if (!QelWindowConstruct(w.get(), "Video", width, height, OnEvent, &events_,
                                QelMallocAllocatorGet()))
            return nullptr;
        if (show)
            QelWindowShow(w.get());
        windows_.push_back(std::move(w));
        return windows_.back().get();
    }

    // Serves the main loop until done() holds or two seconds have passed.
    bool PumpUntil(const std::function<bool()>& done)
    {
        // 400 rounds of 5 ms make the two seconds. Time spent in done() comes on top, so a
        // condition that launches xwininfo through Seen() stretches the limit.
        for (int i = 0; i < 400; ++i)
        {
            QelMainLoopRunPending(&loop_);
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Keeps serving the loop for the whole time, with no early exit, so that events which should
    // not come get their chance to show up. 30 ms is six rounds; less than 5 ms is none.
    void PumpFor(int milliseconds)
    {
        for (int i = 0; i < milliseconds / 5; ++i)
        {
            QelMainLoopRunPending(&loop_);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static std::string Id(const QelWindow* w)
    {
        // windowId holds the X window number in a pointer-typed field; the tools take it in
        // decimal.
        return std::to_string(reinterpret_cast<uintptr_t>(w->windowId));
    }

    // The server's view of the window, read by another process and so independent of what the
    // window believes; Position() gives the window's own view.
    Geometry Seen(const QelWindow* w)
    {
        const std::string r = XvfbCommandOutput("xwininfo -id " + Id(w));
        return {Field(r, "Absolute upper-left X:"), Field(r, "Absolute upper-left Y:"),
                Field(r, "Width:"), Field(r, "Height:")};
    }
    std::string Property(const QelWindow* w, const char* name)
    {
        return XvfbCommandOutput("xprop -id " + Id(w) + " " + name);
    }

    bool Run(const std::string& command)
    {
        // Blocks until the command ends. The main loop is not served meanwhile, so the events it
        // causes wait until the next pump.
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    // Declared first and therefore destroyed last, after every other member.
    XvfbServer server_;
    std::string oldDisplay_;
    bool initialised_ = false;
    QelMainLoop loop_{};
    Display* display_ = nullptr;
    Recorder events_;
    std::vector<std::unique_ptr<QelWindow>> windows_;
};

Geometry Position(const QelWindow* w)
{
    // Turns corners into origin and size: 100,50 to 740,530 becomes 100,50 640x480.
    const QelRectangle p = QelWindowGetPosition(w);
    return {p.minX, p.minY, p.maxX - p.minX, p.maxY - p.minY};
}

// New windows open at a random place that keeps them on the main screen;
// positions are the server's, top-left origin, also after a move by
// someone else.
TEST_F(XWindowTest, PlacesWindowsOnTheMainScreenInTopLeftCoordinates)
{
    // The place is random, so one window could pass by luck. The limits work out to x below 800
    // and y below 420.
    for (int i = 0; i < 4; ++i)
    {
        QelWindow* w = Open(640, 480);
        ASSERT_NE(w, nullptr);
        const Geometry seen = Seen(w);
        EXPECT_GE(seen.x, 0);
        EXPECT_LT(seen.x, kScreenWidth - 640);
        EXPECT_GE(seen.y, 0);
        EXPECT_LT(seen.y, kScreenHeight - 480);
        EXPECT_EQ(seen.width, 640);
        EXPECT_EQ(seen.height, 480);
        // Nothing is pumped between Open() and this check, so the window has to know its place as
        // soon as it is open.
        EXPECT_EQ(Position(w), seen);
    }
    QelWindow* w = windows_.back().get();
    const QelRectangle r{100, 50, 740, 530};
    QelWindowSetPosition(w, &r);
    EXPECT_EQ(Seen(w), (Geometry{100, 50, 640, 480}));
    ASSERT_TRUE(Run("xdotool windowmove " + Id(w) + " 300 200"));
    // This move comes from outside, so the window learns of it only through an event, and the loop
    // has to run before Position() can change.
    EXPECT_TRUE(PumpUntil(
        [&] {
            return Position(w) == Geometry{300, 200, 640, 480};
        }))
        << Position(w);
    const QelRectangle client = QelWindowGetClientArea(w);
    EXPECT_EQ(client.maxX - client.minX, 640);
    EXPECT_EQ(client.maxY - client.minY, 480);
}

// Mesa's DRI driver, loaded when the first window chose its GLX visual,
// stays loaded after the last window (and with it the shared connection) is
// gone: Debian 12's driver leaves a block behind at every unload.
TEST_F(XWindowTest, TheGlxDriverStaysLoadedAfterTheLastWindow)
{
    const auto driversLoaded = []
    {
        int count = 0;
        // Visits each object loaded in the process; returning 0 continues the walk. The callback
        // is a plain function pointer and cannot capture, so the count travels through the data
        // argument.
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data)
            {
                const std::string name = info->dlpi_name ? info->dlpi_name : "";
                // 7 is the length of "_dri.so"; the size check keeps the subtraction from wrapping
                // on shorter names.
                if (name.size() > 7 && name.compare(name.size() - 7, 7, "_dri.so") == 0)
                    ++*static_cast<int*>(data);
                return 0;
            },
            &count);
        return count;
    };
    ASSERT_NE(Open(320, 240), nullptr);
    if (driversLoaded() == 0)
        GTEST_SKIP() << "GLX loaded no DRI driver here";
    // Done by hand because the check must follow the last window's end. Clearing the vector and
    // display_ keeps TearDown from releasing them a second time.
    for (auto& w : windows_)
        QelWindowDestruct(w.get());
    windows_.clear();
    XCloseDisplay(display_);
    display_ = nullptr;
    EXPECT_GT(driversLoaded(), 0);
}

// Pointer and keyboard input as the window's events, one case per row.
TEST_F(XWindowTest, TurnsInputIntoWindowEvents)
{
    QelWindow* w = Open(640, 480);
    ASSERT_NE(w, nullptr);
    const QelRectangle r{100, 100, 740, 580};
    QelWindowSetPosition(w, &r);
    XSync(display_, False);
    ASSERT_TRUE(PumpUntil([&] { return Seen(w) == Geometry{100, 100, 640, 480}; }));
    const Window window = reinterpret_cast<uintptr_t>(w->windowId);
    // With no window manager, nobody else gives the window the keyboard focus. X accepts this only
    // for a viewable window, so it must already be shown.
    XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
    const std::string at = "xdotool mousemove --window " + Id(w) + " ";
    const KeyCode a = XKeysymToKeycode(display_, XStringToKeysym("a"));
    auto key = [&](bool down)
    {
        // Sent through the test's connection; without the XSync the request could stay in Xlib's
        // buffer while the test waits for its event.
        XTestFakeKeyEvent(display_, a, down ? True : False, CurrentTime);
        XSync(display_, False);
    };

    struct Case
    {
        const char* name;
        // Runs to its end before the loop is served again. The 400 ms limit between clicks
        // therefore has to be judged by the times the events carry, not by when they are read.
        std::function<void()> drive;
        // The exact lines, in order. In the rows below 5 and 6 are mouse press and release, 8 is
        // the wheel, 3 and 4 are key press and release.
        std::vector<std::string> expected;
    };
    // X button 3 arrives as button 2, 2 as 3 and 8 as 4. X buttons 4 to 7 are wheel notches: each
    // gives a single line of 10 units, up and right positive, with no release. Neighbouring rows
    // change the button or start more than 4 pixels from the last click, because a quick click on
    // the same spot could count as the second of a pair.
    const std::vector<Case> cases = {
        {"click at the client's top-left corner",
         [&] { Run(at + "0 0 click 1"); },
         {"5 b1 c1 0,0 w0,0", "6 b1 c1 0,0 w0,0"}},
        {"double click",
         [&] { Run(at + "20 30 click --repeat 2 --delay 80 1"); },
         {"5 b1 c1 20,30 w0,0", "6 b1 c1 20,30 w0,0", "5 b1 c2 20,30 w0,0", "6 b1 c1 20,30 w0,0"}},
        {"presses further apart than 400 ms are single clicks",
         [&] { Run(at + "60 70 click --repeat 2 --delay 600 1"); },
         {"5 b1 c1 60,70 w0,0", "6 b1 c1 60,70 w0,0", "5 b1 c1 60,70 w0,0", "6 b1 c1 60,70 w0,0"}},
        {"presses further apart than 4 pixels are single clicks",
         [&] { Run(at + "40 30 click 1 mousemove --window " + Id(w) + " 45 30 click 1"); },
         {"5 b1 c1 40,30 w0,0", "6 b1 c1 40,30 w0,0", "5 b1 c1 45,30 w0,0", "6 b1 c1 45,30 w0,0"}},
        {"right button",
         [&] { Run(at + "7 9 click 3"); },
         {"5 b2 c1 7,9 w0,0", "6 b2 c1 7,9 w0,0"}},
        {"third button",
         [&] { Run(at + "7 9 click 2"); },
         {"5 b3 c1 7,9 w0,0", "6 b3 c1 7,9 w0,0"}},
        {"first extra button",
         [&] { Run(at + "7 9 click 8"); },
         {"5 b4 c1 7,9 w0,0", "6 b4 c1 7,9 w0,0"}},
        {"one notch down, one up, one right, one left",
         [&] { Run(at + "7 9 click 5 click 4 click 7 click 6"); },
         {"8 b0 c0 7,9 w0,-10", "8 b0 c0 7,9 w0,10", "8 b0 c0 7,9 w10,0", "8 b0 c0 7,9 w-10,0"}},
        {"modifiers held",
         [&]
         {
             // Each modifier is a key of its own and gives a press and a release line. All are
             // released again, or they would still be held in whatever input follows.
             Run(at + "3 4 keydown shift keydown ctrl keydown alt keydown super click 1 keyup "
                      "super keyup alt keyup ctrl keyup shift");
         },
         {"3 r1", "3 r1", "3 r1", "3 r1", "5 b1 c1 3,4 w0,0 SCAM", "6 b1 c1 3,4 w0,0 SCAM", "4 r1",
          "4 r1", "4 r1", "4 r1"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        events_.lines.clear();
        c.drive();
        // The result is ignored on purpose: after a timeout the comparison below fails and shows
        // the lines that did arrive.
        PumpUntil([&] { return events_.lines.size() >= c.expected.size(); });
        PumpFor(30); // nothing more follows
        EXPECT_EQ(events_.lines, c.expected);
    }

    // A held key: the server repeats it (quickly here) as presses alone,
    // counted 1, 2, 3, ...; the release counts 1, and so does the next press.
    XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 100, 30);
    // Repeats start after 100 ms and follow every 30 ms, so the three presses awaited below take
    // about 130 ms.
    XAutoRepeatOn(display_);
    events_.lines.clear();
    key(true);
    PumpUntil([&] { return events_.lines.size() >= 3; });
    key(false);
    // More repeats may slip in before the release, so this waits for the release line itself
    // rather than for a number of lines.
    PumpUntil([&] { return !events_.lines.empty() && events_.lines.back() == "4 r1"; });
    ASSERT_GE(events_.lines.size(), 4u) << ::testing::PrintToString(events_.lines);
    // Checks all but the last line, which is the release: the shortest run is "3 r1", "3 r2", "3
    // r3", "4 r1".
    for (size_t i = 0; i + 1 < events_.lines.size(); ++i)
        EXPECT_EQ(events_.lines[i], "3 r" + std::to_string(i + 1));
    EXPECT_EQ(events_.lines.back(), "4 r1");
    events_.lines.clear();
    // Released at once, well within the 100 ms delay, so no repeat comes between.
    key(true);
    key(false);
    PumpUntil([&] { return events_.lines.size() >= 2; });
    PumpFor(30);
    EXPECT_EQ(events_.lines, (std::vector<std::string>{"3 r1", "4 r1"}));
}

// The window manager's close request becomes the close event.
TEST_F(XWindowTest, CloseRequestRaisesTheCloseEvent)
{
    QelWindow* w = Open(320, 240);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(Property(w, "WM_PROTOCOLS").find("WM_DELETE_WINDOW"), std::string::npos);
    XEvent x{};
    x.xclient.type = ClientMessage;
    x.xclient.window = reinterpret_cast<uintptr_t>(w->windowId);
    x.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    // Format 32 makes the data an array of longs: the protocol's atom first, then the time.
    x.xclient.format = 32;
    x.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    x.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which is the window's own connection and not this one.
    XSendEvent(display_, x.xclient.window, False, NoEventMask, &x);
    XSync(display_, False);
    EXPECT_TRUE(PumpUntil([&] { return !events_.lines.empty(); }));
    EXPECT_EQ(events_.lines, std::vector<std::string>{"2"});
}

// With no window manager to hold them, the size rules are kept by the
// window itself: modes 1 and 2 refuse a new size, mode 3 keeps the
// picture's aspect by widening to the proposed height; full screen covers
// the main screen and gives the old frame back.
TEST_F(XWindowTest, ResizingModesHoldAgainstOutsideResizes)
{
    QelWindow* w = Open(640, 480);
    ASSERT_NE(w, nullptr);
    const QelRectangle r{10, 20, 650, 500};
    QelWindowSetPosition(w, &r);
    for (int32_t mode : {QEL_WINDOW_RESIZING_FIXED, QEL_WINDOW_RESIZING_IMAGE_SIZE})
    {
        SCOPED_TRACE(mode);
        QelWindowSetResizing(w, mode);
        // Equal minimum and maximum sizes tell a window manager that the size is fixed. None runs
        // here, so the resize below reaches the window and it has to restore 640x480 itself.
        const std::string hints = Property(w, "WM_NORMAL_HINTS");
        EXPECT_NE(hints.find("program specified minimum size: 640 by 480"), std::string::npos)
            << hints;
        EXPECT_NE(hints.find("program specified maximum size: 640 by 480"), std::string::npos)
            << hints;
        ASSERT_TRUE(Run("xdotool windowsize " + Id(w) + " 800 600"));
        EXPECT_TRUE(PumpUntil([&] { return Seen(w) == Geometry{10, 20, 640, 480}; })) << Seen(w);
        EXPECT_EQ(Position(w), (Geometry{10, 20, 640, 480}));
        // Lifts the rule, so that the next mode starts from an unrestricted window.
        QelWindowSetResizing(w, QEL_WINDOW_RESIZING_FREE);
    }

    w->imageWidth = 1280;
    w->imageHeight = 720;
    QelWindowSetResizing(w, QEL_WINDOW_RESIZING_ASPECT);
    // Choosing the mode already reshapes the window: the width stays and the height becomes 640 *
    // 720 / 1280 = 360.
    EXPECT_TRUE(PumpUntil([&] { return Seen(w) == Geometry{10, 20, 640, 360}; })) << Seen(w);
    const std::string hints = Property(w, "WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("program specified minimum aspect ratio: 1280/720"), std::string::npos)
        << hints;
    // Earlier steps have already raised this count, so only the growth from here on says anything.
    const int resizedBefore = events_.resized;
    ASSERT_TRUE(Run("xdotool windowsize " + Id(w) + " 800 800"));
    // The height of 800 is kept and the width becomes 800 * 1280 / 720 = 1422, rounded down.
    EXPECT_TRUE(PumpUntil(
        [&] {
            return Position(w) == Geometry{10, 20, 1422, 800};
        }))
        << Position(w);
    EXPECT_EQ(Seen(w), (Geometry{10, 20, 1422, 800}));
    const QelRectangle client = QelWindowGetClientArea(w);
    EXPECT_EQ(client.maxX - client.minX, 1422);
    EXPECT_EQ(client.maxY - client.minY, 800);
    EXPECT_GT(events_.resized, resizedBefore);

    QelWindowSetResizing(w, QEL_WINDOW_RESIZING_FULL_SCREEN);
    EXPECT_NE(Property(w, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
    EXPECT_TRUE(PumpUntil(
        [&] {
            return Position(w) == Geometry{0, 0, 1440, 900};
        }))
        << Position(w) << " seen " << Seen(w);
    EXPECT_EQ(Seen(w), (Geometry{0, 0, 1440, 900}));
    QelWindowSetResizing(w, QEL_WINDOW_RESIZING_FREE);
    EXPECT_EQ(Property(w, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
    // The frame that returns is the one from just before full screen, 1422x800, not the 640x480
    // the test began with.
    EXPECT_TRUE(PumpUntil(
        [&] {
            return Position(w) == Geometry{10, 20, 1422, 800};
        }))
        << Position(w);
}

// The animation timer ticks on the main loop until stopped.
TEST_F(XWindowTest, AnimationTimerTicksOnTheMainLoop)
{
    // Never shown: the timer has to tick for an unmapped window too.
    QelWindow* w = Open(64, 48, false);
    ASSERT_NE(w, nullptr);
    QelWindowStartAnimationTimer(w, 20);
    EXPECT_TRUE(PumpUntil([&] { return events_.timers >= 3; }));
    QelWindowStopAnimationTimer(w);
    const int ticks = events_.timers;
    // Long enough for five more ticks of 20 ms if the timer were still running.
    PumpFor(100);
    EXPECT_EQ(events_.timers, ticks);
    // Destroying a window with a running timer ends the timer too.
    QelWindowStartAnimationTimer(w, 5);
    QelWindowDestruct(w);
    // The window is already destructed, so it must leave the list before TearDown would destruct
    // it again.
    windows_.clear();
    // -1 stands for no timer pending anywhere on the loop, so a timer left by anything else would
    // fail this too.
    EXPECT_EQ(QelMainLoopNextTimerDue(&loop_), -1);
}

// A child view sits at its frame inside the parent and gets its own input
// in its own coordinates.
TEST_F(XWindowTest, ChildViewGetsItsOwnInput)
{
    QelWindow* parent = Open(400, 300);
    ASSERT_NE(parent, nullptr);
    // Separate from events_, so the test can tell which of the two windows received the click.
    Recorder childEvents;
    auto child = std::make_unique<QelWindow>();
    // Corners in the parent's coordinates, which makes the child 100 wide and 80 high.
    const QelRectangle frame{50, 60, 150, 140};
    ASSERT_NE(QelWindowConstructChild(child.get(), parent, &frame, 0, 0, OnEvent, &childEvents,
                                      QelMallocAllocatorGet()),
              nullptr);
    const std::string report = XvfbCommandOutput("xwininfo -id " + Id(child.get()));
    EXPECT_EQ(Field(report, "Relative upper-left X:"), 50);
    EXPECT_EQ(Field(report, "Relative upper-left Y:"), 60);
    EXPECT_EQ(Field(report, "Width:"), 100);
    EXPECT_EQ(Field(report, "Height:"), 80);
    // 0 0 is the child's own corner; in the parent the same point is 50,60, so a click reported in
    // the wrong coordinates would show.
    Run("xdotool mousemove --window " + Id(child.get()) + " 0 0 click 1");
    EXPECT_TRUE(PumpUntil([&] { return childEvents.lines.size() >= 2; }));
    EXPECT_EQ(childEvents.lines,
              (std::vector<std::string>{"5 b1 c1 0,0 w0,0", "6 b1 c1 0,0 w0,0"}));
    // The click must not reach the parent as well.
    EXPECT_TRUE(events_.lines.empty());
    // The child is not in windows_, so TearDown does not know it; it has to go here, before its
    // parent.
    QelWindowDestruct(child.get());
}

} // namespace
