// Window and display lists: the filters and pages over the virtual capture
// and display back ends, and under Xvfb against xwininfo, xdotool and
// xrandr.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AppLogic.h"
#include "AppWindowList.h"
#include "Platform/Capture/QelCaptureTesting.h"
#include "Platform/Keychain/Tests/QelKeychainTestSupport.h"
#include "Platform/Screens/QelScreensTesting.h"
#include "Platform/Window/Tests/QelXvfbTestSupport.h"

namespace
{

using qeltest::RunTool;

// Runs the window and display list calls twice: over virtual back ends with scripted windows and
// screens, and on an Xvfb server where command line tools supply the expected answer. A test sets
// up windows or monitors, lets the library fill a Request, and compares ids, names and rectangles
// place by place, so order counts too. The extended report arrives through the logic's callback
// instead, and Pages stores it. Both fixtures choose the capture and screen back ends before a
// test body runs, because the list calls take no back end of their own.
struct Request
{
    Request() : record(std::make_unique<ZeltoClientRequestGetWindowsAndDesktops_>())
    {
        // Fills the record with non-zero bytes, so a count or name that reads correctly later was
        // written by the call and not left over from a zeroed allocation.
        std::memset(record.get(), 0x5A, sizeof(*record));
    }
    std::unique_ptr<ZeltoClientRequestGetWindowsAndDesktops_> record;
};

// Pages received through the logic's callback.
struct Pages
{
    // A failed ASSERT returns from this callback only. The page is then not stored, and the
    // caller's check of the page count fails as well.
    static void Callback(int32_t event, const void* data, uint32_t size, void* user)
    {
        Pages* pages = static_cast<Pages*>(user);
        ASSERT_EQ(ZELTO_CLIENT_PRIVATE_OUT_EVENT_WINDOW_LIST_EXT, event);
        // The size is checked before the cast, since the copy below reads a whole record from the
        // pointer.
        ASSERT_EQ(102804u, size);
        // Stores a copy, so the test can read the page after the callback has returned.
        pages->list.emplace_back(*static_cast<const ZeltoClientPrivateOutEventWindowList_*>(data));
    }
    std::vector<ZeltoClientPrivateOutEventWindowList_> list;
};

// Installs the virtual back ends for one test. Their windows and screens are global state, so they
// are emptied on the way out, and the null initialisation puts back the setting that the Xvfb
// fixture also asks for.
class AppWindowListVirtualTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        QelCaptureVirtualReset();
        QelCaptureInitialize(&kQelCaptureVirtualOps);
        QelScreensInitialize(&kQelScreensVirtualOps);
    }
    void TearDown() override
    {
        QelCaptureVirtualReset();
        QelCaptureInitialize(nullptr);
        QelScreensVirtualSet(nullptr, 0);
        QelScreensInitialize(nullptr);
    }
    // Adds a window in front of those added earlier. The defaults, layer 0 and sharing 1, describe
    // a window that passes the filter, so a test names only what it wants to be different. Names
    // are attached by id, after the window exists.
    static void Add(uint32_t id, QelCaptureRect bounds, const char* title, const char* owner,
                    int32_t layer = 0, int32_t sharing = 1)
    {
        QelCaptureVirtualAddWindow({id, bounds, layer, sharing, 0xFF000000, 1});
        QelCaptureVirtualSetWindowNames(id, title, owner);
    }
};

// Front to back; hidden, raised, private, ownerless and empty windows out;
// a blank title becomes " ".
TEST_F(AppWindowListVirtualTest, ListsShareableWindowsFrontToBack)
{
    Add(1, {0, 0, 100, 50}, "Bottom", "Editor");
    Add(2, {5, 6, 70, 80}, " \t\n", "Term"); // nameless
    // Windows 3 to 7 each break one rule only: hidden, layer 1, sharing 0, no owner, zero size. If
    // one of them shows up in the list, its id tells which filter failed.
    Add(3, {0, 0, 10, 10}, "Hidden", "Editor");
    QelCaptureVirtualSetWindowHidden(3, true);
    Add(4, {0, 0, 10, 10}, "Panel", "Dock", 1);
    Add(5, {0, 0, 10, 10}, "Secret", "Vault", 0, 0);
    Add(6, {0, 0, 10, 10}, "No owner", nullptr);
    Add(7, {0, 0, 0, 0}, "Empty", "Editor");
    // The negative x must come back unchanged, so a window partly off the left edge keeps its
    // signed position.
    Add(8, {-20, 30, 40, 10}, "Top", "Viewer");

    Request request;
    ASSERT_TRUE(ZeltoClientWindowListGetApplicationWindows(request.record.get()));
    const ZeltoClientRequestGetWindowsAndDesktops_& r = *request.record;
    // Eight windows less the five rejected ones. This is an ASSERT because the loop below reads
    // three entries.
    ASSERT_EQ(3u, r.numApplicationWindows);
    struct Expect
    {
        uint32_t id;
        const char* name;
        const char* app;
        ZeltoClientRect_ rect;
    } expected[] = {{8, "Top", "Viewer", {-20, 30, 40, 10}},
                    {2, " ", "Term", {5, 6, 70, 80}},
                    {1, "Bottom", "Editor", {0, 0, 100, 50}}};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(expected[i].id, r.windowId[i]);
        EXPECT_STREQ(expected[i].name, r.windowName[i]);
        EXPECT_STREQ(expected[i].app, r.appName[i]);
        // Compares x, y, width and height as raw bytes, which relies on the rectangle having no
        // padding.
        EXPECT_EQ(0, std::memcmp(&expected[i].rect, &r.windowRect[i], sizeof(ZeltoClientRect_)));
    }

    // Uses the filled request again: the failing call must bring the count down from 3 to 0, so
    // that a caller who ignores the result finds no stale windows.
    QelCaptureVirtualFailOpen(true);
    EXPECT_FALSE(ZeltoClientWindowListGetApplicationWindows(request.record.get()));
    EXPECT_EQ(0u, request.record->numApplicationWindows);
}

// 300 windows: at most 128 in the request; three pages of 128, 128 and 44
// in the extended report, page 1 carrying windows 128 to 255, none filtered.
TEST_F(AppWindowListVirtualTest, ThreeHundredWindowsGiveThreePages)
{
    for (uint32_t id = 1; id <= 300; ++id)
    {
        // Every tenth window is raised; ids count down from the top.
        Add(id, {int32_t(id), 0, 10, 10}, ("w" + std::to_string(id)).c_str(), "App",
            id % 10 == 0 ? 1 : 0);
    }
    Request request;
    ASSERT_TRUE(ZeltoClientWindowListGetApplicationWindows(request.record.get()));
    // 30 of the 300 windows are raised, which leaves 270 that pass the filter, and the request
    // holds the front 128 of them.
    EXPECT_EQ(128u, request.record->numApplicationWindows);
    EXPECT_EQ(299u, request.record->windowId[0]); // 300 is raised
    EXPECT_STREQ("w299", request.record->windowName[0]);

    AppLogic logic{};
    Pages pages;
    logic.callback = Pages::Callback;
    logic.callbackData = &pages;
    // The first word must come back as the request id of every page.
    const uint32_t requestWord[2] = {0xC0FFEE, 7};
    ZeltoClientWindowListGetApplicationWindowsExt(requestWord, &logic);
    // 300 windows at 128 a page fill two pages and leave 300 - 256 = 44 for the third.
    ASSERT_EQ(3u, pages.list.size());
    const int32_t sizes[3] = {128, 128, 44};
    for (uint32_t k = 0; k < 3; ++k)
    {
        const ZeltoClientPrivateOutEventWindowList_& p = pages.list[k];
        EXPECT_EQ(0xC0FFEEu, p.requestId);
        EXPECT_EQ(3u, p.totalResponseMessages);
        // Pages count from 0, while the totals repeat in each page, so a receiver can tell from
        // any one of them how many to expect.
        EXPECT_EQ(k, p.thisMessageNumberInSequance);
        EXPECT_EQ(300u, p.totalNumApplicationWindows);
        EXPECT_EQ(sizes[k], p.numOfRecordsInThisMessage);
        for (int32_t i = 0; i < sizes[k]; ++i)
        {
            // Page 1 starts at 300 - 128 = 172, and the last entry of page 2 is 300 - (256 + 43) =
            // 1.
            const uint32_t id = 300 - (128 * k + uint32_t(i)); // front to back
            // Stops at the first window out of place, because the checks below derive their values
            // from this id.
            ASSERT_EQ(id, p.windowId[i]);
            // Raised windows are reported with their layer here, where the plain request leaves
            // them out.
            EXPECT_EQ(id % 10 == 0 ? 1u : 0u, p.layer[i]);
            EXPECT_EQ(1u, p.sharingState[i]);
            EXPECT_EQ(("w" + std::to_string(id)), p.windowName[i]);
            EXPECT_STREQ("App", p.windowOwnerName[i]);
            EXPECT_EQ(int32_t(id), p.windowRect[i].x);
        }
        // Zero can't be mistaken for a window, as the ids start at 1. On page 2 this covers
        // entries 44 to 127.
        for (int32_t i = sizes[k]; i < 128; ++i) // the rest of a page is clear
            EXPECT_EQ(0u, p.windowId[i]);
    }
    EXPECT_EQ(172u, pages.list[1].windowId[0]); // window 128 in list order

    // No window: no page.
    QelCaptureVirtualReset();
    pages.list.clear();
    ZeltoClientWindowListGetApplicationWindowsExt(nullptr, &logic);
    EXPECT_TRUE(pages.list.empty());
}

// Offers 18 screens where the request takes 16, so the last two must be dropped without an error.
// The number in a name is the place in the list plus one and doesn't follow the position on the
// desktop: display 2 lies to the left of display 1.
TEST_F(AppWindowListVirtualTest, NamesDisplaysByPlaceAndSize)
{
    std::vector<QelScreensEntry> screens(18);
    for (size_t i = 0; i < screens.size(); ++i)
    {
        std::memset(&screens[i], 0, sizeof(QelScreensEntry));
        screens[i].bounds = {int32_t(i) * 1920, 0, int32_t(i) * 1920 + 1920, 1080};
    }
    // Bounds are left, top, right and bottom, while the request reports a position and a size: 0 -
    // (-1280) = 1280 wide and 824 - (-200) = 1024 high.
    screens[1].bounds = {-1280, -200, 0, 824};
    QelScreensVirtualSet(screens.data(), screens.size());
    Request request;
    ASSERT_TRUE(ZeltoClientWindowListGetSystemDesktops(request.record.get()));
    const ZeltoClientRequestGetWindowsAndDesktops_& r = *request.record;
    ASSERT_EQ(16u, r.numSystemDesktops);
    EXPECT_STREQ("Display 1 (1920x1080)", r.desktopName[0]);
    EXPECT_STREQ("Display 2 (1280x1024)", r.desktopName[1]);
    EXPECT_STREQ("Display 2 (1280x1024)", r.desktopId[1]);
    EXPECT_EQ(-1280, r.desktopRect[1].x);
    EXPECT_EQ(-200, r.desktopRect[1].y);
    EXPECT_EQ(1024u, r.desktopRect[1].height);
    EXPECT_STREQ("Display 16 (1920x1080)", r.desktopName[15]);
    // As with the windows, a failed listing must clear the count, here from 16 to 0.
    QelScreensVirtualFailNextList(1);
    EXPECT_FALSE(ZeltoClientWindowListGetSystemDesktops(request.record.get()));
    EXPECT_EQ(0u, request.record->numSystemDesktops);
}

// Runs the real back ends against a private X server. DISPLAY has to be set before
// XOpenDisplay(nullptr), which reads it, and before the back ends are initialised.
class AppWindowListXvfbTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A missing tool skips the test instead of failing it, since there would be nothing to
        // compare with.
        for (const char* tool : {"Xvfb", "xwininfo", "xdotool", "xrandr"})
            if (!XvfbServer::HaveProgram(tool))
                GTEST_SKIP() << "no " << tool;
        ASSERT_TRUE(m_server.Start("640x480x24", false));
        setenv("DISPLAY", m_server.display().c_str(), 1);
        m_display = XOpenDisplay(nullptr);
        ASSERT_NE(nullptr, m_display);
        QelCaptureInitialize(nullptr);
        QelScreensInitialize(nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs after a skip or a failed start, when no display was opened. The
        // connection is closed before the server stops, because Xlib ends the process on a lost
        // connection.
        if (m_display != nullptr)
            XCloseDisplay(m_display);
        m_server.Stop();
        unsetenv("DISPLAY");
    }
    // Creates a direct child of the root without a border, so the given size is the whole size. A
    // null title or application leaves that property unset, and map = false leaves the window
    // invisible.
    Window Make(int x, int y, unsigned width, unsigned height, const char* title,
                const char* application, bool map = true)
    {
        const Window w = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), x, y, width,
                                             height, 0, 0, 0x808080);
        if (title != nullptr)
            XStoreName(m_display, w, title);
        if (application != nullptr)
        {
            // XClassHint takes writable pointers, so both strings are copied and stay alive until
            // the hint is set.
            std::string instance = application;
            std::string klass = application;
            XClassHint hint = {instance.data(), klass.data()};
            XSetClassHint(m_display, w, &hint);
        }
        if (map)
            XMapWindow(m_display, w);
        // Waits until the server has handled the requests. Without it the tools, which use
        // connections of their own, could look before the window exists.
        XSync(m_display, False);
        return w;
    }
    XvfbServer m_server;
    Display* m_display = nullptr;
};

struct ToolWindow
{
    uint32_t id;
    std::string name; // " " for a window without one
    std::string application;
    ZeltoClientRect_ rect;
};

// What xwininfo lists as the root's children (top first), kept where
// xdotool finds them visible and they name their class.
std::vector<ToolWindow> ToolList()
{
    std::set<uint32_t> visible;
    // xdotool prints decimal ids and xwininfo hexadecimal ones, so both are turned into numbers
    // before they are matched.
    std::istringstream ids(RunTool("xdotool search --maxdepth 1 --onlyvisible --name ''"));
    for (std::string line; std::getline(ids, line);)
        visible.insert(uint32_t(std::stoul(line)));
    std::vector<ToolWindow> out;
    // Groups: 1 id, 2 title, 3 and 4 the class pair, 5 and 6 the size, 7 and 8 the final position.
    // The position joined to the size is relative to the parent and is skipped.
    const std::regex child(
        "^\\s+(0x[0-9a-f]+) (?:\"(.*)\"|\\(has no name\\)): \\((?:\"(.*)\" "
        "\"(.*)\")?\\)\\s+(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)");
    std::istringstream lines(RunTool("xwininfo -root -children"));
    for (std::string line; std::getline(lines, line);)
    {
        std::smatch m;
        if (!std::regex_search(line, m, child))
            continue;
        const uint32_t id = uint32_t(std::stoul(m[1], nullptr, 16));
        // A window without a class prints empty parentheses, which leaves group 4 unmatched.
        if (!visible.count(id) || !m[4].matched || m[4].str().empty())
            continue;
        out.push_back({id, m[2].matched ? m[2].str() : " ", m[4],
                       ZeltoClientRect_{std::stoi(m[7]), std::stoi(m[8]),
                                        uint32_t(std::stoul(m[5])), uint32_t(std::stoul(m[6]))}});
    }
    return out;
}

TEST_F(AppWindowListXvfbTest, WindowsMatchXwininfoAndXdotool)
{
    Make(10, 20, 200, 100, "First window", "Alpha");
    Make(30, 40, 1, 1, nullptr, "Beta"); // nameless, the smallest there is
    Make(50, 60, 80, 80, "Not mapped", "Alpha", false);
    Make(70, 80, 90, 90, "No class", nullptr);         // no application: not offered
    Make(600, 400, 100, 100, "Half outside", "Gamma"); // partly off the screen
    const std::vector<ToolWindow> expected = ToolList();
    // Fixes the count by hand, so an empty or misread tool listing can't make the comparison below
    // pass.
    ASSERT_EQ(3u, expected.size());

    Request request;
    ASSERT_TRUE(ZeltoClientWindowListGetApplicationWindows(request.record.get()));
    const ZeltoClientRequestGetWindowsAndDesktops_& r = *request.record;
    ASSERT_EQ(expected.size(), r.numApplicationWindows);
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(expected[i].id, r.windowId[i]);
        EXPECT_EQ(expected[i].name, r.windowName[i]);
        EXPECT_EQ(expected[i].application, r.appName[i]);
        EXPECT_EQ(expected[i].rect.x, r.windowRect[i].x);
        EXPECT_EQ(expected[i].rect.y, r.windowRect[i].y);
        EXPECT_EQ(expected[i].rect.width, r.windowRect[i].width);
        EXPECT_EQ(expected[i].rect.height, r.windowRect[i].height);
    }

    // The extended report holds every child xwininfo counts, mapped or not.
    AppLogic logic{};
    Pages pages;
    logic.callback = Pages::Callback;
    logic.callbackData = &pages;
    ZeltoClientWindowListGetApplicationWindowsExt(nullptr, &logic);
    ASSERT_EQ(1u, pages.list.size());
    std::smatch m;
    // xwininfo writes "children" only for more than one, which the five windows made above ensure.
    const std::string tree = RunTool("xwininfo -root -children");
    ASSERT_TRUE(std::regex_search(tree, m, std::regex("(\\d+) children")));
    EXPECT_EQ(uint32_t(std::stoul(m[1])), pages.list[0].totalNumApplicationWindows);
}

TEST_F(AppWindowListXvfbTest, DisplaysMatchXrandrMonitors)
{
    // Two monitors side by side on the one screen.
    RunTool("xrandr --setmonitor left 100/30x480/100+0+0 none");
    // Each pair is pixels/millimetres. The second monitor starts at x = 100 and is 540 wide, so it
    // ends at the screen's 640.
    RunTool("xrandr --setmonitor right 540/150x480/100+100+0 none");
    const std::string monitors = RunTool("xrandr --listmonitors");
    // Captures the pixel width and height, then x and y, and passes over the millimetres after
    // each slash.
    const std::regex line("\\d+: \\+?\\*?\\S+ (\\d+)/\\d+x(\\d+)/\\d+\\+(\\d+)\\+(\\d+)");
    std::vector<ZeltoClientRect_> expected;
    for (auto it = std::sregex_iterator(monitors.begin(), monitors.end(), line);
         it != std::sregex_iterator(); ++it)
        expected.push_back({std::stoi((*it)[3]), std::stoi((*it)[4]),
                            uint32_t(std::stoul((*it)[1])), uint32_t(std::stoul((*it)[2]))});
    ASSERT_GE(expected.size(), 2u) << monitors;

    Request request;
    ASSERT_TRUE(ZeltoClientWindowListGetSystemDesktops(request.record.get()));
    const ZeltoClientRequestGetWindowsAndDesktops_& r = *request.record;
    ASSERT_EQ(expected.size(), r.numSystemDesktops);
    for (size_t i = 0; i < expected.size(); ++i)
    {
        // The expected name is built from xrandr's order: a 100x480 monitor listed first is
        // "Display 1 (100x480)".
        const std::string name = "Display " + std::to_string(i + 1) + " (" +
                                 std::to_string(expected[i].width) + "x" +
                                 std::to_string(expected[i].height) + ")";
        EXPECT_EQ(name, r.desktopName[i]);
        EXPECT_EQ(name, r.desktopId[i]);
        EXPECT_EQ(0, std::memcmp(&expected[i], &r.desktopRect[i], sizeof(ZeltoClientRect_)));
    }
}

} // namespace
