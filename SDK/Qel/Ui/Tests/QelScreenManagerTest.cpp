/*
 * Exercises a screen manager by feeding it scripted display lists and comparing the callbacks it
 * makes, as text, with an expected sequence. The fixture installs a virtual display layer and a
 * virtual main loop; a test sets a list of displays, runs the loop, and the manager compares that
 * reading with its known list and calls back into the fixture's event log. A manager reports
 * nothing until it is started, so lists set earlier only shape the first reading. The last test
 * swaps both virtual layers for a real X server and a loop running on a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Platform/MainLoop/QelMainLoopTesting.h"
#include "Platform/Screens/QelScreensTesting.h"
#include "QelScreenManager.h"
#include "QelWindow.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
// Last: Xlib's macros clash with names above.
#include "Platform/Window/Tests/QelXvfbTestSupport.h"

#include <X11/Xatom.h>

namespace
{

// Takes a position and a size but stores corners: left 1920 and width 1280 give a right edge of
// 3200. The work area starts equal to the bounds, so a test that wants them to differ overwrites
// it afterwards.
QelScreensEntry Monitor(uint32_t id, int32_t left, int32_t top, int32_t width, int32_t height,
                        bool primary = false)
{
    // Value initialisation leaves rotation, the built-in mark and the name at zero; tests rely on
    // this when they set only the fields they care about.
    QelScreensEntry e{};
    e.id = id;
    e.bounds = {left, top, left + width, top + height};
    e.workArea = e.bounds;
    e.horizontalDensity = e.verticalDensity = 96;
    e.primary = primary;
    e.vendor = e.product = QEL_SCREENS_UNKNOWN;
    return e;
}

std::string Id(const QelScreen* s)
{
    return QelStringGetCStr(QelScreenGetId(s));
}

// Runs a manager on the virtual display layer and the virtual main loop, and
// writes down every callback as a line of text.
class ScreenManagerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Order matters: the virtual display layer is in place and the loop is registered as the
        // main one before the manager is constructed. The manager gets the fixture as its user
        // data, which comes back to the callbacks as self.
        ASSERT_TRUE(QelUiInitialize());
        QelScreensInitialize(&kQelScreensVirtualOps);
        ASSERT_NE(QelMainLoopConstruct(&loop_, &kQelMainLoopVirtualOps, nullptr), nullptr);
        QelMainLoopSetMain(&loop_);
        ASSERT_NE(QelScreenManagerConstruct(&manager_, this, QelMallocAllocatorGet()), nullptr);
        // Lambdas without captures convert to plain function pointers, so the fixture can reach
        // them only through the user data pointer.
        QelScreenManagerRegisterScreenAddedCallback(
            &manager_, [](QelScreenManager* m, QelScreen* s, void* self)
            { static_cast<ScreenManagerTest*>(self)->OnScreen(m, "added ", s); });
        QelScreenManagerRegisterScreenRemovedCallback(
            &manager_, [](QelScreenManager* m, QelScreen* s, void* self)
            { static_cast<ScreenManagerTest*>(self)->OnScreen(m, "removed ", s); });
        QelScreenManagerRegisterScreenChangedCallback(
            &manager_,
            [](QelScreenManager*, QelScreen* s, uint32_t flags, void* self)
            {
                // The flags are a bit set written in decimal, so several changes to one screen
                // show up as one sum.
                static_cast<ScreenManagerTest*>(self)->events_.push_back("changed " + Id(s) + " " +
                                                                         std::to_string(flags));
            });
    }

    void TearDown() override
    {
        // The manager goes first, while the loop and the display layer it was built on still
        // exist.
        QelScreenManagerDestruct(&manager_);
        QelMainLoopDestruct(&loop_);
        // The scripted list is emptied and the null argument then selects the platform's own layer
        // again, so no test inherits displays from the one before.
        QelScreensVirtualSet(nullptr, 0);
        QelScreensInitialize(nullptr);
        QelUiUninitialize();
    }

    // Every added screen gets an event callback of its own.
    void OnScreen(QelScreenManager* m, const char* what, QelScreen* s)
    {
        EXPECT_EQ(m, &manager_);
        events_.push_back(what + Id(s));
        // Compares the text, not the pointer. Only additions register, so a screen that is
        // reported once as added gets one event callback.
        if (std::string(what) == "added ")
            QelScreenRegisterEventCallback(
                s,
                [](QelScreen* screen, uint32_t flags, void* self)
                {
                    static_cast<ScreenManagerTest*>(self)->events_.push_back(
                        "event " + Id(screen) + " " + std::to_string(flags));
                },
                this);
    }

    // Scripts the displays and lets the loop deliver the signal.
    std::vector<std::string> Set(const std::vector<QelScreensEntry>& displays)
    {
        // Clearing first makes the returned list hold just what this one reading caused, whatever
        // earlier steps or a start left behind.
        events_.clear();
        QelScreensVirtualSet(displays.data(), displays.size());
        QelMainLoopRunPending(&loop_);
        return events_;
    }

  public:
    // Public because a test body belongs to a class derived from the fixture, and its callbacks
    // reach these members through a base class pointer, which protected access would refuse.
    QelMainLoop loop_{};
    QelScreenManager manager_{};
    std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

// Checks the shift of coordinates: the primary display's top left corner, (1280,0) on the
// platform, becomes the origin. The left display's x range 0 to 1280 therefore turns into -1280 to
// 0, while its y range 100 to 1124 stays.
TEST_F(ScreenManagerTest, StartListsDisplaysFromThePrimaryOrigin)
{
    QelScreensEntry left = Monitor(7, 0, 100, 1280, 1024);
    left.workArea = {0, 130, 1280, 1124};
    left.horizontalDensity = 90;
    left.rotation = 90;
    // The primary display comes second on purpose: the origin has to be found before the first
    // entry is converted, and the additions still follow the platform's order, 7 before 3.
    std::vector<QelScreensEntry> displays = {left, Monitor(3, 1280, 0, 1920, 1080, true)};
    QelScreensVirtualSet(displays.data(), displays.size());
    qeltest::LogCapture log("QelScreenManager", {QEL_LOG_LEVEL_INFO});
    ASSERT_TRUE(QelScreenManagerStart(&manager_));
    EXPECT_EQ(events_, (Events{"added 7", "added 3"}));
    EXPECT_TRUE(log.Contains("Screen added: Unknown (7) - position:(-1280,100), resolution: "
                             "1280x1024, work area: (-1280, 130) 1280 x 994 DPI: 90 x 96 primary: "
                             "no rotation: 90"))
        << log.Joined();
    EXPECT_EQ(QelScreenManagerGetNumberOfScreens(&manager_), 2u);

    QelString id;
    QelStringConstructCStr(&id, "7", QelMallocAllocatorGet());
    const QelScreen* s = QelScreenManagerFindScreenConst(&manager_, &id);
    ASSERT_NE(s, nullptr);
    const QelRectangle* b = QelScreenGetBounds(s);
    const QelRectangle* w = QelScreenGetWorkArea(s);
    EXPECT_EQ((std::vector<int32_t>{b->minX, b->minY, b->maxX, b->maxY}),
              (std::vector<int32_t>{-1280, 100, 0, 1124}));
    EXPECT_EQ((std::vector<int32_t>{w->minX, w->minY, w->maxX, w->maxY}),
              (std::vector<int32_t>{-1280, 130, 0, 1124}));
    EXPECT_EQ(QelScreenGetHorizontalPixelDensity(s), 90u);
    EXPECT_EQ(QelScreenGetVerticalPixelDensity(s), 96u);
    EXPECT_EQ(QelScreenGetRotation(s), 90u);
    EXPECT_FALSE(QelScreenIsPrimary(s));
    EXPECT_STREQ(QelStringGetCStr(QelScreenGetDescription(s)), "Unknown");
    uint32_t group = 0;
    EXPECT_TRUE(QelScreenManagerGetScreenGroupId_(&manager_, s, &group));
    EXPECT_EQ(group, 1u);
    QelStringAssignCStr(&id, "8");
    EXPECT_EQ(QelScreenManagerFindScreen(&manager_, &id), nullptr);

    // The display capturer grabs in the platform's coordinates.
    QelRectangle desktop{};
    // Bounds are back in the unshifted form here, 0 to 1280 instead of -1280 to 0.
    ASSERT_TRUE(QelScreenManagerGetDesktopBounds(s, &desktop));
    EXPECT_EQ((std::vector<int32_t>{desktop.minX, desktop.minY, desktop.maxX, desktop.maxY}),
              (std::vector<int32_t>{0, 100, 1280, 1124}));
    QelStringAssignCStr(&id, "3");
    const QelScreen* primary = QelScreenManagerFindScreen(&manager_, &id);
    ASSERT_NE(primary, nullptr);
    QelStringDestruct(&id);

    // GetScreens reads the platform, not the known list.
    displays.pop_back();
    // The loop is not run after this change, so the manager's own list still holds screen 3 and
    // the pointer to it stays usable below.
    QelScreensVirtualSet(displays.data(), displays.size());
    QelVector_QelScreen now;
    QelVector_QelScreenConstructDefault(&now, QelMallocAllocatorGet());
    EXPECT_TRUE(QelScreenManagerGetScreens(&manager_, &now));
    ASSERT_EQ(QelVector_QelScreenSize(&now), 1u);
    EXPECT_EQ(Id(QelVector_QelScreenAt(&now, 0)), "7");
    QelVector_QelScreenDestruct(&now);
    // Screen 3 is still known to the manager but gone from the platform, so the lookup of its
    // desktop bounds has to fail.
    EXPECT_FALSE(QelScreenManagerGetDesktopBounds(primary, &desktop));
}

TEST_F(ScreenManagerTest, NamesFromWhatTheDisplaySays)
{
    constexpr uint32_t kUnkn = 0x756E6B6E, kNone = QEL_SCREENS_UNKNOWN;
    // The rows fix the order of choice: a name from the display wins over the numbers, then vendor
    // and model are joined, then whichever of the two is known stands alone. Vendor kUnkn and
    // product 0x717 count as not known, just as kNone does. The built-in prefix goes before a real
    // name, not before "Unknown".
    struct Case
    {
        uint32_t vendor;
        uint32_t product;
        const char* edidName;
        bool builtIn;
        const char* name;
    } cases[] = {
        {kUnkn, 0x717, "", false, "Unknown"},
        {kNone, kNone, "", true, "Unknown"},
        {kNone, 5, "", false, "Model 5"},
        {4268, 0x717, "", false, "Vendor 4268"},
        {4268, 41156, "", false, "Vendor 4268 model 41156"},
        {4268, 41156, "DELL U2415", false, "DELL U2415"},
        {2533, 1863, "Color LCD", true, "Built-in Color LCD"},
    };
    std::vector<QelScreensEntry> displays;
    for (const Case& c : cases)
    {
        // The running size serves as the id, and only the first entry is primary because the list
        // is still empty at that moment.
        QelScreensEntry e = Monitor(uint32_t(displays.size()), 0, 0, 640, 480, displays.empty());
        e.vendor = c.vendor;
        e.product = c.product;
        e.builtIn = c.builtIn;
        snprintf(e.name, sizeof e.name, "%s", c.edidName);
        displays.push_back(e);
    }
    QelScreensVirtualSet(displays.data(), displays.size());
    QelVector_QelScreen now;
    QelVector_QelScreenConstructDefault(&now, QelMallocAllocatorGet());
    // The manager is never started here; reading the screens directly works without it.
    QelScreenManagerGetScreens(&manager_, &now);
    // A fatal check, since the loop below indexes the result by the number of cases.
    ASSERT_EQ(QelVector_QelScreenSize(&now), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const QelScreen* s = QelVector_QelScreenAt(&now, i);
        EXPECT_STREQ(QelStringGetCStr(QelScreenGetName(s)), cases[i].name);
        EXPECT_STREQ(QelStringGetCStr(QelScreenGetDescription(s)), cases[i].name);
    }
    QelVector_QelScreenDestruct(&now);
}

// One kind of report per pass: additions, else removals, else changes.
TEST_F(ScreenManagerTest, ReportsOneKindOfChangePerPass)
{
    QelScreensEntry main = Monitor(1, 0, 0, 1920, 1080, true);
    QelScreensEntry second = Monitor(2, 1920, 0, 1280, 1024);
    // The manager is not started yet, so even a new display is reported to no one.
    ASSERT_EQ(Set({main}), Events{});
    QelScreenManagerStart(&manager_);
    QelScreensEntry mainPanel = main;
    mainPanel.workArea.bottom = 1040;
    QelScreensEntry rotated = second;
    rotated.rotation = 90;
    // A quarter turn makes 1280 x 1024 into 1024 x 1280 with the top left corner unchanged.
    rotated.bounds = {1920, 0, 1920 + 1024, 1280};
    rotated.workArea = rotated.bounds;
    QelScreensEntry moved = rotated;
    // Moves the display to the left of the main one with its width kept: -1024 to 0 is still 1024
    // wide.
    moved.bounds.left = moved.workArea.left = -1024;
    moved.bounds.right = moved.workArea.right = 0;
    QelScreensEntry dense = moved;
    dense.verticalDensity = 110;
    QelScreensEntry promoted = dense, demoted = mainPanel;
    promoted.primary = true;
    demoted.primary = false;
    struct Step
    {
        const char* what;
        std::vector<QelScreensEntry> displays;
        // Flag sums read from the steps: 2 is position, 4 size, 8 work area, 16 density, 32
        // primary, 64 rotation and 1 removal. Turning gives 64 + 8 + 4 = 76 and moving gives 8 + 2
        // = 10. When the display at x -1024 becomes primary the origin moves there, so the main
        // screen shifts to 1024 and the other to 0, and each reports 32 + 8 + 2 = 42.
        Events events;
    } steps[] = {
        // The first display's new work area waits for the next pass.
        {"connect", {mainPanel, second}, {"added 2"}},
        {"next pass", {mainPanel, second}, {"event 1 8", "changed 1 8"}},
        // Turning swaps width and height; the work area follows.
        {"rotate", {mainPanel, rotated}, {"event 2 76", "changed 2 76"}},
        {"move", {mainPanel, moved}, {"event 2 10", "changed 2 10"}},
        {"density", {mainPanel, dense}, {"event 2 16", "changed 2 16"}},
        // Coordinates follow the primary display: both move.
        {"primary",
         {demoted, promoted},
         {"event 1 42", "changed 1 42", "event 2 42", "changed 2 42"}},
        {"disconnect and change", {mainPanel}, {"removed 2", "event 2 1"}},
        {"empty reading", {}, {}},
    };
    for (const Step& step : steps)
    {
        if (std::string(step.what) == "next pass")
        {
            events_.clear();
            // No new display list is set: asking for the count runs a pass by itself, and that
            // pass delivers the work area change held back by the addition.
            QelScreenManagerGetNumberOfScreens(&manager_);
            EXPECT_EQ(events_, step.events) << step.what;
            continue;
        }
        EXPECT_EQ(Set(step.displays), step.events) << step.what;
    }
    // An empty reading is ignored rather than taken as the loss of the last display, so the main
    // screen stays listed.
    EXPECT_EQ(QelScreenManagerGetNumberOfScreens(&manager_), 1u);
}

// Stop reports every screen gone once and keeps the list; a new start adds
// nothing that is still there; no change reaches a stopped manager.
TEST_F(ScreenManagerTest, StopReportsRemovalAndKeepsTheList)
{
    std::vector<QelScreensEntry> displays = {Monitor(1, 0, 0, 800, 600, true),
                                             Monitor(2, 800, 0, 800, 600)};
    QelScreensVirtualSet(displays.data(), displays.size());
    QelScreenManagerStart(&manager_);
    events_.clear();
    QelScreenManagerStop(&manager_);
    // Screens go in list order, and for each one the manager's removed callback comes before the
    // screen's own event with flag 1.
    EXPECT_EQ(events_, (Events{"removed 1", "event 1 1", "removed 2", "event 2 1"}));
    events_.clear();
    QelScreenManagerStop(&manager_);
    EXPECT_EQ(events_, Events{});
    // Counts readings of the display layer. An unchanged number proves that a stopped manager does
    // not even look at the displays, not merely that it stays silent.
    uint64_t lists = QelScreensVirtualListCount();
    displays[1].rotation = 180;
    EXPECT_EQ(Set(displays), Events{});
    EXPECT_EQ(QelScreensVirtualListCount(), lists);

    QelScreenManagerStart(&manager_);
    // Screen 2 was kept in the list, so its turn by 180 degrees, made while stopped, arrives as a
    // change and not as an addition. Its event callback from the first start is still registered
    // too.
    EXPECT_EQ(events_, (Events{"event 2 64", "changed 2 64"}));
    displays.pop_back();
    EXPECT_EQ(Set(displays), (Events{"removed 2", "event 2 1"}));
}

// Callbacks run under the manager's mutex and may call into it; a nested
// pass leaves the running one alone.
TEST_F(ScreenManagerTest, CallbacksMayCallBackIn)
{
    // Replaces the callback registered by the fixture, which is why the plain "added 1" lines do
    // not appear in the result.
    QelScreenManagerRegisterScreenAddedCallback(
        &manager_,
        [](QelScreenManager* m, QelScreen* s, void* self)
        {
            auto* t = static_cast<ScreenManagerTest*>(self);
            // Asking for the count would normally run a pass, and the platform already lists both
            // displays. The expected "1 of 1" shows that the nested pass adds nothing ahead of the
            // running one.
            t->events_.push_back("added " + Id(s) + " of " +
                                 std::to_string(QelScreenManagerGetNumberOfScreens(m)));
            // The callback receives the list's own element, not a copy, so the addresses agree.
            EXPECT_EQ(QelScreenManagerFindScreen(m, QelScreenGetId(s)), s);
        });
    std::vector<QelScreensEntry> displays = {Monitor(1, 0, 0, 800, 600, true),
                                             Monitor(2, 800, 0, 800, 600)};
    EXPECT_EQ(Set(displays), Events{});
    QelScreenManagerStart(&manager_);
    EXPECT_EQ(events_, (Events{"added 1 of 1", "added 2 of 2"}));
}

TEST_F(ScreenManagerTest, ScreenCopiesKeepTheCallbackAndCompareById)
{
    QelAllocator* a = QelMallocAllocatorGet();
    QelString id, name;
    QelStringConstructCStr(&id, "12", a);
    QelStringConstructCStr(&name, "Panel", a);
    QelRectangle r{0, 0, 10, 10};
    QelScreen s, copy, other;
    ASSERT_NE(QelScreenConstruct(&s, &id, &name, &name, &r, &r, 1, 2, 1, 270, a), nullptr);
    // Only the address matters: it shows whether the user data pointer travels with the screen.
    int token = 0;
    QelScreenRegisterEventCallback(
        &s, [](QelScreen*, uint32_t, void*) {}, &token);
    ASSERT_NE(QelScreenConstructCopy(&copy, &s), nullptr);
    ASSERT_NE(QelScreenConstructDefault(&other, a), nullptr);
    EXPECT_EQ(copy.eventCallback, s.eventCallback);
    EXPECT_EQ(copy.eventUserData, &token);
    EXPECT_TRUE(QelScreenEqual(&copy, &s));
    EXPECT_FALSE(QelScreenEqual(&other, &s));
    EXPECT_EQ(other.eventCallback, nullptr);
    // Swapping exchanges the callback and its user data along with the descriptive fields, so the
    // token moves to the other screen.
    EXPECT_TRUE(QelScreenSwap(&copy, &other));
    EXPECT_EQ(Id(&copy), "");
    EXPECT_EQ(Id(&other), "12");
    EXPECT_EQ(other.eventUserData, &token);
    EXPECT_EQ(QelScreenGetRotation(&other), 270u);
    ASSERT_NE(QelScreenAssign(&copy, &other), nullptr);
    EXPECT_STREQ(QelStringGetCStr(QelScreenGetName(&copy)), "Panel");
    for (QelScreen* p : {&s, &copy, &other})
        QelScreenDestruct(p);
    QelStringDestruct(&name);
    QelStringDestruct(&id);
}

// On an X server: the manager lists its one monitor and hears of a new work
// area through the main loop, which runs on a thread of its own.
TEST(ScreenManagerXvfb, HearsChangesOnTheMainLoop)
{
    if (!XvfbServer::HaveProgram("Xvfb"))
        GTEST_SKIP() << "Xvfb missing";
    XvfbServer server;
    ASSERT_TRUE(server.Start("1280x720x24", false));
    // Has to precede the initialisation, because the display name is taken from the environment
    // when a connection is opened with a null name.
    setenv("DISPLAY", server.display().c_str(), 1);
    ASSERT_TRUE(QelUiInitialize());
    QelScreensInitialize(nullptr);
    QelMainLoop loop{};
    ASSERT_NE(QelMainLoopConstruct(&loop, nullptr, nullptr), nullptr);
    QelMainLoopSetMain(&loop);
    std::thread mainThread([&] { QelMainLoopRun(&loop); });

    // Written on the loop thread and polled by the test thread, hence the atomics.
    struct Seen
    {
        QelMainLoop* loop;
        std::atomic<uint32_t> flags{0};
        std::atomic<bool> onLoop{false};
    } seen{&loop};
    QelScreenManager manager{};
    ASSERT_NE(QelScreenManagerConstruct(&manager, &seen, QelMallocAllocatorGet()), nullptr);
    QelScreenManagerRegisterScreenChangedCallback(
        &manager,
        [](QelScreenManager*, QelScreen*, uint32_t flags, void* data)
        {
            auto* s = static_cast<Seen*>(data);
            // Stored before the flags: the test waits for non-zero flags, so by then this value is
            // already set.
            s->onLoop = QelMainLoopIsLoopThread(s->loop);
            s->flags = flags;
        });
    ASSERT_TRUE(QelScreenManagerStart(&manager));
    ASSERT_EQ(QelScreenManagerGetNumberOfScreens(&manager), 1u);
    const QelScreen* screen = QelVector_QelScreenAt(&manager.screens, 0);
    EXPECT_STREQ(QelStringGetCStr(QelScreenGetName(screen)), "Unknown");
    EXPECT_TRUE(QelScreenIsPrimary(screen));
    EXPECT_EQ(QelScreenGetBounds(screen)->maxX, 1280);
    EXPECT_EQ(QelScreenGetBounds(screen)->maxY, 720);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    // Xlib expects format 32 data as an array of long, even where long has 64 bits. The values are
    // x, y, width and height, leaving 40 rows free at the bottom.
    long area[4] = {0, 0, 1280, 680};
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
    // Closing the connection also sends the buffered request, so no separate flush is needed.
    XCloseDisplay(d);
    // Waits at most 500 x 10 ms, five seconds, and ends as soon as a change arrives.
    for (int i = 0; i < 500 && seen.flags == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(seen.flags.load(), uint32_t(QEL_SCREEN_EVENT_WORK_AREA));
    EXPECT_TRUE(seen.onLoop.load());

    // The loop is still running while the manager is taken down; then it is stopped, and its
    // thread joined before the loop object is destroyed.
    QelScreenManagerDestruct(&manager);
    QelMainLoopStop(&loop);
    mainThread.join();
    QelMainLoopDestruct(&loop);
    QelUiUninitialize();
}

} // namespace
