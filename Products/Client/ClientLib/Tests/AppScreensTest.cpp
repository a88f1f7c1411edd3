// The logic's screen list as the windows-and-desktops request answers it:
// read from the screen manager over the scripted display layer (more
// displays than the list holds) and under Xvfb against xrandr's monitors.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Platform/Capture/QelCaptureTesting.h"
#include "Platform/Keychain/Tests/QelKeychainTestSupport.h"
#include "Platform/Screens/QelScreensTesting.h"
#include "Platform/Window/Tests/QelXvfbTestSupport.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppMediaCallbacks.h"
#include "Products/Client/ClientLib/AppRequest.h"
#include "Products/Client/ClientLib/ZeltoClientRecords.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelInit.h"

namespace
{

void Ignore(int32_t, const void*, uint32_t, void*) {}

// A logic record with its screen manager and screen-list lock.
class AppScreens : public ::testing::Test
{
  public:
    static void SetUpTestSuite() { ASSERT_TRUE(QelOsInitialize()); }
    static void TearDownTestSuite() { QelOsUninitialize(); }

  protected:
    void SetUp() override
    {
        AppLogicResetForTesting();
        ASSERT_NE(nullptr, AppLogicConstructRecordForTesting(&logic_, Ignore, nullptr,
                                                             QelMallocAllocatorGet()));
        ASSERT_TRUE(QelMutexConstruct(&logic_.screenListLock));
        ASSERT_NE(nullptr, QelScreenManagerConstruct(&logic_.screenManager, &logic_,
                                                     QelMallocAllocatorGet()));
        record_ = std::make_unique<ZeltoClientRequestGetWindowsAndDesktops_>();
        std::memset(record_.get(), 0x5A, sizeof(*record_));
    }
    void TearDown() override
    {
        QelScreenManagerDestruct(&logic_.screenManager);
        QelMutexDestruct(&logic_.screenListLock);
        AppLogicDestructRecordForTesting(&logic_);
        QelScreensVirtualSet(nullptr, 0);
        QelScreensInitialize(nullptr);
        QelCaptureVirtualReset();
        QelCaptureInitialize(nullptr);
        AppLogicResetForTesting();
    }
    // The page's request, through the request dispatch.
    int32_t Request()
    {
        return AppLogicOnGuiRequest(ZELTO_CLIENT_REQUEST_GET_WINDOWS_AND_DESKTOPS, record_.get(),
                                    sizeof(*record_), &logic_);
    }

    AppLogic logic_;
    std::unique_ptr<ZeltoClientRequestGetWindowsAndDesktops_> record_;
};

// Twenty displays: the list keeps the first sixteen, each with its id (the
// display's number as text) and its place relative to the primary display;
// a display right and above of it keeps a positive size.
TEST_F(AppScreens, TwentyDisplaysGiveSixteenWithTheirPlaces)
{
    QelCaptureVirtualReset();
    QelCaptureInitialize(&kQelCaptureVirtualOps);
    QelScreensInitialize(&kQelScreensVirtualOps);
    std::vector<QelScreensEntry> screens(20);
    for (size_t i = 0; i < screens.size(); ++i)
    {
        std::memset(&screens[i], 0, sizeof(QelScreensEntry));
        screens[i].id = 100 + uint32_t(i);
        screens[i].bounds = {int32_t(i) * 1920, 0, int32_t(i) * 1920 + 1920, 1080};
        screens[i].workArea = screens[i].bounds;
        std::snprintf(screens[i].name, sizeof(screens[i].name), "Panel %zu", i);
    }
    screens[1].bounds = {-1280, -200, 0, 824};
    screens[1].primary = false;
    screens[0].primary = true;
    QelScreensVirtualSet(screens.data(), screens.size());

    UpdateLocalScreenList(&logic_);
    EXPECT_EQ(16u, logic_.screenCount);
    ASSERT_EQ(0, Request());
    const auto& r = *record_;
    ASSERT_EQ(16u, r.numSystemDesktops);
    EXPECT_STREQ("100", r.desktopId[0]);
    EXPECT_STREQ("Panel 0", r.desktopName[0]);
    EXPECT_STREQ("115", r.desktopId[15]);
    const ZeltoClientRect_ second = {-1280, -200, 1280, 1024};
    EXPECT_EQ(0, std::memcmp(&second, &r.desktopRect[1], sizeof second));
    const ZeltoClientRect_ last = {15 * 1920, 0, 1920, 1080};
    EXPECT_EQ(0, std::memcmp(&last, &r.desktopRect[15], sizeof last));

    // Fewer displays later: the list follows, nothing of the old one stays.
    QelScreensVirtualSet(screens.data(), 3);
    UpdateLocalScreenList(&logic_);
    ASSERT_EQ(0, Request());
    EXPECT_EQ(3u, record_->numSystemDesktops);
}

// Under Xvfb with two monitors set by xrandr: the request's desktops are
// xrandr's monitors, in its order, each named by its monitor-name atom and
// placed relative to the primary monitor.
TEST_F(AppScreens, DesktopsMatchXrandrMonitors)
{
    for (const char* tool : {"Xvfb", "xrandr"})
        if (!XvfbServer::HaveProgram(tool))
            GTEST_SKIP() << "no " << tool;
    XvfbServer server;
    ASSERT_TRUE(server.Start("640x480x24", false));
    setenv("DISPLAY", server.display().c_str(), 1);
    QelCaptureInitialize(nullptr);
    QelScreensInitialize(nullptr);
    qeltest::RunTool("xrandr --setmonitor left 100/30x480/100+0+0 none");
    qeltest::RunTool("xrandr --setmonitor right 540/150x400/100+100+40 none");
    const std::string monitors = qeltest::RunTool("xrandr --listmonitors");
    const std::regex line("\\d+: \\+?(\\*?)(\\S+) (\\d+)/\\d+x(\\d+)/\\d+\\+(\\d+)\\+(\\d+)");
    struct Monitor
    {
        std::string name;
        bool primary;
        ZeltoClientRect_ rect;
    };
    std::vector<Monitor> expected;
    for (auto it = std::sregex_iterator(monitors.begin(), monitors.end(), line);
         it != std::sregex_iterator(); ++it)
        expected.push_back({(*it)[2],
                            (*it)[1] == "*",
                            {std::stoi((*it)[5]), std::stoi((*it)[6]),
                             uint32_t(std::stoul((*it)[3])), uint32_t(std::stoul((*it)[4]))}});
    ASSERT_GE(expected.size(), 2u) << monitors;
    int32_t originX = 0, originY = 0;
    for (const Monitor& m : expected)
        if (m.primary)
        {
            originX = m.rect.x;
            originY = m.rect.y;
            break;
        }

    UpdateLocalScreenList(&logic_);
    ASSERT_EQ(0, Request());
    const auto& r = *record_;
    ASSERT_EQ(expected.size(), r.numSystemDesktops) << monitors;
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(nullptr, display);
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(expected[i].name);
        const Atom atom = XInternAtom(display, expected[i].name.c_str(), True);
        EXPECT_EQ(std::to_string(atom), r.desktopId[i]);
        ZeltoClientRect_ rect = expected[i].rect;
        rect.x -= originX;
        rect.y -= originY;
        EXPECT_EQ(rect.x, r.desktopRect[i].x);
        EXPECT_EQ(rect.y, r.desktopRect[i].y);
        EXPECT_EQ(rect.width, r.desktopRect[i].width);
        EXPECT_EQ(rect.height, r.desktopRect[i].height);
    }
    XCloseDisplay(display);
    server.Stop();
    unsetenv("DISPLAY");
}

} // namespace
