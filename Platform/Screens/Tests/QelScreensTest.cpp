// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "QelScreens.h"
#include "QelScreensTesting.h"
#include "Platform/MainLoop/QelMainLoopTesting.h"
#include "Platform/Window/Tests/QelXvfbTestSupport.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace
{

// Runs the command through the shell and collects its standard output until end of file. The exit
// status is dropped, and a pipe that can't be opened gives an empty string, so callers notice a
// failed tool by a pattern that doesn't match its output.
std::string RunTool(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r"))
    {
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Reads a whole fixture as raw bytes. A file that can't be opened gives an empty vector rather
// than an error, so a size check in the test is what reports it.
std::vector<uint8_t> Fixture(const std::string& name)
{
    std::ifstream in(std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Unpacks three five-bit letters, highest first, where 1 stands for 'A' because '@' is the
// character before it. For example 0x10AC splits into 4, 5 and 12, which gives "DEL".
std::string VendorLetters(uint32_t vendor)
{
    return {char('@' + (vendor >> 10 & 31)), char('@' + (vendor >> 5 & 31)),
            char('@' + (vendor & 31))};
}

// Returns the first capture group of the first match, so the pattern needs at least one group. No
// match gives an empty string.
std::string Match(const std::string& text, const char* pattern)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// Vendor, product and name as edid-decode reads the same blobs.
TEST(QelScreensEdid, ReadsWhatEdidDecodeReads)
{
    if (!XvfbServer::HaveProgram("edid-decode"))
        GTEST_SKIP() << "edid-decode missing";
    for (const char* name : {"monitor.bin", "panel.bin", "long-name.bin"})
    {
        SCOPED_TRACE(name);
        std::vector<uint8_t> blob = Fixture(name);
        // An EDID base block is 128 bytes long. This also stops the test when the fixture couldn't
        // be read.
        ASSERT_GE(blob.size(), 128u);
        std::string decoded =
            RunTool("edid-decode " + std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/" + name);
        QelScreensEdid edid;
        ASSERT_TRUE(QelScreensParseEdid(blob.data(), blob.size(), &edid));
        // Each number is turned into the form the tool prints, so both sides are compared as text.
        EXPECT_EQ(VendorLetters(edid.vendor), Match(decoded, "Manufacturer: (\\w+)"));
        EXPECT_EQ(std::to_string(edid.product), Match(decoded, "Model: (\\d+)"));
        EXPECT_EQ(std::string(edid.name), Match(decoded, "Display Product Name: '([^']*)'"));
    }
}

// Each case damages a fresh copy of a good block in one way. The parser must return false and
// leave the caller's structure as it was.
TEST(QelScreensEdid, RefusesDamagedBlocks)
{
    const std::vector<uint8_t> good = Fixture("monitor.bin");
    // 127 bytes is one short of a base block, and byte 1 belongs to the fixed eight-byte header.
    // Byte 60 lies past the header, so flipping 0x20 there shifts the block's byte sum by 32 and
    // only the checksum can give it away.
    struct Case
    {
        const char* what;
        size_t offset; // byte changed; size to cut instead when flip is 0
        uint8_t flip;
    } cases[] = {
        {"short", 127, 0},
        {"header", 1, 0x01},
        {"checksum", 60, 0x20},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8_t> blob = good;
        if (c.flip)
            blob[c.offset] ^= c.flip;
        else
            blob.resize(c.offset);
        QelScreensEdid edid{};
        // A marker value: if it is still 7 after the refusal, the parser didn't write the vendor
        // before it found the damage.
        edid.vendor = 7;
        EXPECT_FALSE(QelScreensParseEdid(blob.data(), blob.size(), &edid)) << c.what;
        EXPECT_EQ(edid.vendor, 7u) << c.what;
    }
}

// Builds a screen 1080 rows high whose work area is its full bounds. Entry(9, 1920, 1280) spans
// columns 1920 to 3200, directly right of a 1920-wide screen at 0.
QelScreensEntry Entry(uint32_t id, int32_t left, int32_t width)
{
    QelScreensEntry e{};
    e.id = id;
    e.bounds = {left, 0, left + width, 1080};
    e.workArea = e.bounds;
    return e;
}

// The virtual back end lists what the test set and signals each watcher
// once per burst of changes, on its loop's thread; an unwatched watcher
// hears nothing more.
TEST(QelScreensVirtual, ListsAndSignalsOnTheLoop)
{
    QelMainLoop loop{};
    ASSERT_NE(QelMainLoopConstruct(&loop, &kQelMainLoopVirtualOps, nullptr), nullptr);
    const QelScreensOps* ops = &kQelScreensVirtualOps;
    int signals = 0;
    // A lambda without captures converts to the plain function pointer that watch takes, so the
    // counter travels as the context pointer and must outlive the watch.
    QelScreensWatcher* w = ops->watch(
        &loop, [](void* c) { ++*static_cast<int*>(c); }, &signals);
    ASSERT_NE(w, nullptr);
    QelScreensEntry two[] = {Entry(5, 0, 1920), Entry(9, 1920, 1280)};
    // Two changes before the loop runs form one burst: the count stays 0 here and becomes 1, not
    // 2, after the next run.
    QelScreensVirtualSet(two, 2);
    QelScreensVirtualSet(two, 2);
    EXPECT_EQ(signals, 0);
    QelMainLoopRunPending(&loop);
    EXPECT_EQ(signals, 1);
    QelMainLoopRunPending(&loop);
    EXPECT_EQ(signals, 1);

    // Room for one entry while two screens are set: the listing still succeeds, fills what fits
    // and reports the full count of 2.
    QelScreensEntry got[1];
    size_t count = 0;
    ASSERT_TRUE(ops->listScreens(got, 1, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(got[0].id, 5u);
    // The failure is used up by one listing, so the second call below succeeds again.
    QelScreensVirtualFailNextList(1);
    EXPECT_FALSE(ops->listScreens(got, 1, &count));
    EXPECT_TRUE(ops->listScreens(got, 1, &count));

    // Leaves a signal pending on purpose, then unwatches before the loop runs; the count must stay
    // at 1.
    QelScreensVirtualSet(two, 1);
    ops->unwatch(w);
    QelMainLoopRunPending(&loop);
    EXPECT_EQ(signals, 1);
    // The listing takes no loop or watcher, so the screens aren't tied to this loop; emptying the
    // list leaves none behind for later tests.
    QelScreensVirtualSet(nullptr, 0);
    QelMainLoopDestruct(&loop);
}

// Gives each test its own X server and points DISPLAY at it. A skip or a failed assertion in SetUp
// keeps the test body from running.
class XvfbScreens : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!XvfbServer::HaveProgram("Xvfb") || !XvfbServer::HaveProgram("xrandr") ||
            !XvfbServer::HaveProgram("xdpyinfo"))
            GTEST_SKIP() << "Xvfb, xrandr or xdpyinfo missing";
        ASSERT_TRUE(server_.Start("1280x720x24", false));
        // The tools started through the shell inherit this variable and XOpenDisplay(nullptr)
        // reads it, so it must be set before either is used.
        setenv("DISPLAY", server_.display().c_str(), 1);
    }

    std::vector<QelScreensEntry> List()
    {
        std::vector<QelScreensEntry> entries(4);
        size_t count = 0;
        EXPECT_TRUE(kQelScreensLinuxOps.listScreens(entries.data(), entries.size(), &count));
        // The count may exceed the room given, as the virtual back end's test shows, so it is
        // capped before the vector is trimmed to the entries really filled.
        entries.resize(std::min(count, entries.size()));
        return entries;
    }

    XvfbServer server_;
};

// The one monitor of the server with the bounds xrandr lists and the
// density xdpyinfo reports (its output knows no physical size, so the
// monitor's millimetres are the server's guess); no EDID, no rotation, no
// window manager.
TEST_F(XvfbScreens, ListsTheMonitorAsXrandrSeesIt)
{
    std::string monitors = RunTool("xrandr --listmonitors");
    std::smatch m;
    // Group 2 is the monitor's name, 3 and 5 its width and height in pixels, 7 and 8 its position.
    // The match points into the searched string, so the tool's output has to stay in a named
    // variable while the groups are read.
    ASSERT_TRUE(std::regex_search(monitors, m,
                                  std::regex("0: \\+(\\*?)(\\S+) (\\d+)/(\\d+)x(\\d+)/(\\d+)"
                                             "\\+(\\d+)\\+(\\d+)")))
        << monitors;
    std::string info = RunTool("xdpyinfo");
    std::smatch dim, res;
    ASSERT_TRUE(std::regex_search(
        info, dim, std::regex("dimensions: +(\\d+)x(\\d+) pixels \\((\\d+)x(\\d+) millimeters")))
        << info;
    ASSERT_TRUE(std::regex_search(info, res, std::regex("resolution: +(\\d+)x(\\d+) dots")));

    std::vector<QelScreensEntry> list = List();
    ASSERT_EQ(list.size(), 1u);
    const QelScreensEntry& e = list[0];
    int width = std::stoi(m[3]), height = std::stoi(m[5]);
    int left = std::stoi(m[7]), top = std::stoi(m[8]);
    EXPECT_EQ(e.bounds.left, left);
    EXPECT_EQ(e.bounds.top, top);
    EXPECT_EQ(e.bounds.right, left + width);
    EXPECT_EQ(e.bounds.bottom, top + height);
    // Pixels times 25.4 over millimetres, cut to a whole number. With 1280 pixels across 339 mm
    // this is 95.9, hence 95, while rounding gives 96; the comparisons below therefore allow a
    // difference of 1.
    EXPECT_EQ(e.horizontalDensity, uint32_t(std::stoi(dim[1]) * 25.4 / std::stoi(dim[3])));
    EXPECT_EQ(e.verticalDensity, uint32_t(std::stoi(dim[2]) * 25.4 / std::stoi(dim[4])));
    EXPECT_NEAR(e.horizontalDensity, std::stoi(res[1]), 1); // xdpyinfo rounds, we truncate
    EXPECT_NEAR(e.verticalDensity, std::stoi(res[2]), 1);
    EXPECT_TRUE(e.primary);
    EXPECT_EQ(e.rotation, 0u);
    EXPECT_EQ(e.vendor, QEL_SCREENS_UNKNOWN);
    EXPECT_STREQ(e.name, "");
    EXPECT_EQ(e.workArea.left, e.bounds.left);
    EXPECT_EQ(e.workArea.bottom, e.bounds.bottom);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    // Atoms belong to the server rather than to a connection, so this separate connection can
    // resolve the id.
    char* atomName = XGetAtomName(d, Atom(e.id));
    EXPECT_EQ(std::string(atomName), m[2].str()); // the id names the monitor
    XFree(atomName);
    XCloseDisplay(d);
}

// A new work area on the root window and an EDID on the monitor's output
// each reach the watcher on the loop, and the next listing shows them.
TEST_F(XvfbScreens, WatcherHearsWorkAreaAndEdidChanges)
{
    QelMainLoop loop{};
    ASSERT_NE(QelMainLoopConstruct(&loop, &kQelMainLoopLinuxOps, nullptr), nullptr);
    int signals = 0;
    QelScreensWatcher* w = kQelScreensLinuxOps.watch(
        &loop, [](void* c) { ++*static_cast<int*>(c); }, &signals);
    ASSERT_NE(w, nullptr);
    // Runs the loop until the count moves past its value on entry, so signals from earlier steps
    // don't satisfy a later wait. It gives up after 500 rounds of 10 ms, about five seconds.
    auto pumpUntilSignal = [&]
    {
        int before = signals;
        for (int i = 0; i < 500 && signals == before; ++i)
        {
            QelMainLoopRunPending(&loop);
            usleep(10000);
        }
        return signals > before;
    };

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window root = DefaultRootWindow(d);
    // Left, top, width and height, so the bottom edge expected below is 30 + 650 = 680. Xlib takes
    // 32-bit property items as an array of long, even where long has 64 bits.
    long area[4] = {0, 30, 1280, 650}; // a top panel, a bottom dock
    XChangeProperty(d, root, XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
    // Xlib buffers requests; without the flush the change could stay in this process while the
    // wait runs out.
    XFlush(d);
    EXPECT_TRUE(pumpUntilSignal());
    std::vector<QelScreensEntry> list = List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].workArea.top, 30);
    EXPECT_EQ(list[0].workArea.bottom, 680);
    EXPECT_EQ(list[0].workArea.right, 1280);

    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    ASSERT_NE(res, nullptr);
    ASSERT_GT(res->noutput, 0);
    std::vector<uint8_t> edid = Fixture("monitor.bin");
    // With 8-bit items the element count is the number of bytes.
    XRRChangeOutputProperty(d, res->outputs[0], XInternAtom(d, RR_PROPERTY_RANDR_EDID, False),
                            XA_INTEGER, 8, PropModeReplace, edid.data(), int(edid.size()));
    XRRFreeScreenResources(res);
    XFlush(d);
    EXPECT_TRUE(pumpUntilSignal());
    list = List();
    ASSERT_EQ(list.size(), 1u);
    // These three values come from monitor.bin and have to change along with that fixture.
    EXPECT_EQ(VendorLetters(list[0].vendor), "DEL");
    EXPECT_EQ(list[0].product, 0xA0C4u);
    EXPECT_STREQ(list[0].name, "DELL U2415");

    // The watcher was registered on this loop, so it is removed while the loop still exists.
    kQelScreensLinuxOps.unwatch(w);
    XCloseDisplay(d);
    QelMainLoopDestruct(&loop);
}

// A server that goes away ends the signals; neither the loop nor the
// unwatch may touch its connection (Xlib would end the process).
TEST_F(XvfbScreens, ServerGoneEndsTheWatch)
{
    QelMainLoop loop{};
    ASSERT_NE(QelMainLoopConstruct(&loop, &kQelMainLoopLinuxOps, nullptr), nullptr);
    int signals = 0;
    QelScreensWatcher* w = kQelScreensLinuxOps.watch(
        &loop, [](void* c) { ++*static_cast<int*>(c); }, &signals);
    ASSERT_NE(w, nullptr);
    server_.Stop();
    // Several rounds, so that the loop also runs again after it has first met the dead connection.
    for (int i = 0; i < 5; ++i)
        QelMainLoopRunPending(&loop);
    EXPECT_EQ(signals, 0);
    kQelScreensLinuxOps.unwatch(w);
    size_t count = 7;
    QelScreensEntry entry;
    // DISPLAY still names the stopped server, so a new listing has to report failure.
    EXPECT_FALSE(kQelScreensLinuxOps.listScreens(&entry, 1, &count));
    QelMainLoopDestruct(&loop);
}

} // namespace
