// The capture layer: cursor blending, and the X11 back end under Xvfb
// against windows the test makes with Xlib.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/Window/Tests/QelXvfbTestSupport.h"
#include "QelCapture.h"

namespace
{

// A 2 x 2 image under a 2 x 1 cursor: {opaque red, half-transparent green
// premultiplied}, drawn at various places and sizes.
struct BlendCase
{
    const char* name;
    // Where the cursor goes on the image and the size it is drawn at, which may differ from its
    // own 2 x 1.
    int32_t x, y, width, height;
    std::vector<uint8_t> expected; // 2 x 2 BGRA
};

class QelCaptureBlendTest : public ::testing::TestWithParam<BlendCase>
{
};

TEST_P(QelCaptureBlendTest, DrawsPremultipliedOverAndClips)
{
    const BlendCase& c = GetParam();
    // The background's alpha is 100 as well, so the cases also check how the blend treats alpha.
    std::vector<uint8_t> pixels(2 * 2 * 4, 100);
    const QelCaptureImage image = {pixels.data(), 2, 2};
    // In BGRA order. Premultiplied means that the green is already scaled by its alpha, so 64
    // under alpha 128 is about half of full green.
    const uint8_t cursorPixels[8] = {0, 0, 255, 255, 0, 64, 0, 128};
    const QelCaptureCursor cursor = {cursorPixels, 2, 1, 0, 0};
    QelCaptureDrawCursor(&image, &cursor, c.x, c.y, c.width, c.height);
    // Compares the whole image, so a pixel changed outside the cursor's place fails the case as
    // well.
    EXPECT_EQ(pixels, c.expected);
}

// Under the half-transparent green: 100 * 127 / 255 = 50 (rounded), plus
// the cursor's own 64 in green and 128 in alpha.
const std::vector<uint8_t> kRed = {0, 0, 255, 255};
const std::vector<uint8_t> kGreenOver = {50, 114, 50, 178};
const std::vector<uint8_t> kBack = {100, 100, 100, 100};

// Joins the pixels in memory order: top left, top right, bottom left, bottom right.
std::vector<uint8_t> Pixels(std::initializer_list<std::vector<uint8_t>> four)
{
    std::vector<uint8_t> out;
    for (const auto& p : four)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// At (1, 1) only the red pixel lands on the image, as the green one would fall in column 2. At x =
// -1 the red one is cut off and the green one lands in column 0. The lambda at the end turns each
// name into part of the test's name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, QelCaptureBlendTest,
    ::testing::Values(BlendCase{"TopRow", 0, 0, 2, 1, Pixels({kRed, kGreenOver, kBack, kBack})},
                      BlendCase{"ShiftedRight", 1, 1, 2, 1, Pixels({kBack, kBack, kBack, kRed})},
                      BlendCase{"HangingLeft", -1, 0, 2, 1,
                                Pixels({kGreenOver, kBack, kBack, kBack})},
                      // Twice as high: each cursor row covers two image rows.
                      BlendCase{"Scaled", 0, 0, 2, 2, Pixels({kRed, kGreenOver, kRed, kGreenOver})},
                      BlendCase{"Outside", 2, 0, 2, 1, Pixels({kBack, kBack, kBack, kBack})},
                      BlendCase{"Empty", 0, 0, 0, 1, Pixels({kBack, kBack, kBack, kBack})}),
    [](const auto& info) { return std::string(info.param.name); });

// Works over two connections to one Xvfb server: m_display makes and changes windows, and
// m_session captures them. The server keeps no order between connections, so a test must call
// XSync after a change before it asks the session about it.
class QelCaptureX11Test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!XvfbServer::HaveProgram("Xvfb"))
            GTEST_SKIP() << "no Xvfb";
        // The coordinates in the tests rely on this 200 x 150 screen, and the opaque alpha they
        // expect on its depth of 24.
        ASSERT_TRUE(m_server.Start("200x150x24", false));
        // Has to come before both connections are opened, since each finds its server through
        // DISPLAY.
        setenv("DISPLAY", m_server.display().c_str(), 1);
        m_display = XOpenDisplay(nullptr);
        ASSERT_NE(m_display, nullptr);
        QelCaptureInitialize(nullptr);
        m_session = QelCaptureGetOps()->open();
        ASSERT_NE(m_session, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs after a skip or a failed assertion in SetUp, when either pointer may
        // still be null. Both connections close before the server stops, because Xlib by default
        // ends the process when it finds a connection broken.
        if (m_session != nullptr)
            QelCaptureGetOps()->close(m_session);
        if (m_display != nullptr)
            XCloseDisplay(m_display);
        m_server.Stop();
        unsetenv("DISPLAY");
    }
    // A mapped window filled with one colour (0xRRGGBB).
    Window Make(int x, int y, int width, int height, unsigned long colour, bool override = false)
    {
        XSetWindowAttributes attributes = {};
        attributes.background_pixel = colour;
        // The back end puts such windows on layer 1 whatever their type.
        attributes.override_redirect = override;
        const Window w =
            XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, unsigned(width),
                          unsigned(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWOverrideRedirect, &attributes);
        XMapWindow(m_display, w);
        // Waits until the server has handled the requests, so the session can see the window once
        // this returns.
        XSync(m_display, False);
        return w;
    }
    std::vector<uint32_t> List()
    {
        // Room for 64 ids, well above what the tests make.
        std::vector<uint32_t> ids(64);
        size_t count = 0;
        EXPECT_TRUE(QelCaptureGetOps()->listWindows(m_session, ids.data(), ids.size(), &count));
        ids.resize(count);
        return ids;
    }
    static bool AllPixels(const QelCaptureImage& image, uint32_t bgra)
    {
        // Compares bytes, so on a little-endian machine 0xFF336699 matches 99 66 33 FF in memory.
        // An image without pixels would pass, which is why the tests check the size as well.
        for (int32_t i = 0; i < image.width * image.height; ++i)
            if (memcmp(image.pixels + size_t(i) * 4, &bgra, 4) != 0)
                return false;
        return true;
    }
    XvfbServer m_server;
    Display* m_display = nullptr;
    QelCaptureSession* m_session = nullptr;
};

TEST_F(QelCaptureX11Test, DisplayImagesAndThePointer)
{
    const QelCaptureOps* ops = QelCaptureGetOps();
    Make(10, 20, 30, 40, 0x336699);
    QelCaptureImage image;
    // First the window's exact area, then a smaller one inside it; the new size keeps the back end
    // from reusing its shared image.
    for (const QelCaptureRect area : {QelCaptureRect{10, 20, 30, 40}, QelCaptureRect{15, 25, 8, 6}})
    {
        ASSERT_TRUE(ops->grabDisplay(m_session, &area, &image));
        EXPECT_EQ(image.width, area.width);
        EXPECT_EQ(image.height, area.height);
        EXPECT_TRUE(AllPixels(image, 0xFF336699)); // opaque, blue first in memory
    }
    // Beyond the screen: nothing, and the session still works.
    const QelCaptureRect outside = {150, 100, 100, 100};
    // 150 + 100 goes past the screen's 200 columns. The server answers with an error, which the
    // back end's trap turns into false instead of letting it end the process.
    EXPECT_FALSE(ops->grabDisplay(m_session, &outside, &image));
    // With the root as destination, 77 and 66 are absolute screen coordinates.
    XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, 77, 66);
    XSync(m_display, False);
    int32_t x = 0, y = 0;
    ASSERT_TRUE(ops->getPointer(m_session, &x, &y));
    EXPECT_EQ(x, 77);
    EXPECT_EQ(y, 66);
    QelCaptureCursor cursor;
    ASSERT_TRUE(ops->getCursor(m_session, &cursor));
    EXPECT_GT(cursor.width, 0);
    // The hot spot has to lie inside the cursor's picture.
    EXPECT_LT(cursor.hotX, cursor.width);
    EXPECT_LT(cursor.hotY, cursor.height);
}

TEST_F(QelCaptureX11Test, WindowsTheirLayersAndImages)
{
    const QelCaptureOps* ops = QelCaptureGetOps();
    // The two windows overlap by 30 x 30 pixels, from (30, 20) to (60, 50), so a picture of the
    // lower one read off the screen would show the upper one's colour.
    const Window plain = Make(10, 10, 50, 40, 0x112233);
    const Window cover = Make(30, 20, 50, 40, 0x445566);
    // The popup reaches layer 1 through override-redirect, the dock through its window type alone,
    // so both rules are tested.
    const Window popup = Make(0, 0, 20, 20, 0x778899, true);
    const Window dock = Make(100, 0, 20, 20, 0xAABBCC);
    const Atom type = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE", False);
    const Atom dockType = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE_DOCK", False);
    // Xlib takes 32-bit items as longs, and an Atom is one, so its address can be passed directly.
    XChangeProperty(m_display, dock, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dockType), 1);
    XSync(m_display, False);

    // Bottom to top, as stacked.
    const std::vector<uint32_t> ids = List();
    ASSERT_EQ(ids.size(), 4u);
    // With no client list on the root the back end lists the root's children, and a new window
    // goes on top, so the order is that of creation.
    EXPECT_EQ(ids, (std::vector<uint32_t>{uint32_t(plain), uint32_t(cover), uint32_t(popup),
                                          uint32_t(dock)}));
    struct Expect
    {
        Window w;
        QelCaptureRect bounds;
        int32_t layer;
    };
    for (const Expect& e : {Expect{plain, {10, 10, 50, 40}, 0}, Expect{cover, {30, 20, 50, 40}, 0},
                            Expect{popup, {0, 0, 20, 20}, 1}, Expect{dock, {100, 0, 20, 20}, 1}})
    {
        QelCaptureWindowInfo info;
        ASSERT_TRUE(ops->getWindowInfo(m_session, uint32_t(e.w), &info));
        EXPECT_EQ(info.bounds.x, e.bounds.x);
        EXPECT_EQ(info.bounds.y, e.bounds.y);
        EXPECT_EQ(info.bounds.width, e.bounds.width);
        EXPECT_EQ(info.bounds.height, e.bounds.height);
        EXPECT_EQ(info.layer, e.layer);
        EXPECT_EQ(info.sharingState, 1);
        EXPECT_TRUE(info.onScreen);
    }
    // The covered window's own pixels, not the cover's.
    QelCaptureImage image;
    ASSERT_TRUE(ops->grabWindow(m_session, uint32_t(plain), &image));
    EXPECT_EQ(image.width, 50);
    EXPECT_EQ(image.height, 40);
    EXPECT_TRUE(AllPixels(image, 0xFF112233));

    // Unmapped: listed, hidden, 1 x 1.
    XUnmapWindow(m_display, plain);
    XSync(m_display, False);
    // Still succeeds: the window exists but isn't viewable, so the back end hands out its single
    // hidden pixel.
    ASSERT_TRUE(ops->grabWindow(m_session, uint32_t(plain), &image));
    EXPECT_EQ(image.width, 1);
    EXPECT_EQ(image.height, 1);
    QelCaptureWindowInfo info;
    ASSERT_TRUE(ops->getWindowInfo(m_session, uint32_t(plain), &info));
    EXPECT_FALSE(info.onScreen);
    // Unmapping leaves the window a child of the root.
    EXPECT_EQ(List().size(), 4u);
    // Mapped again, then gone.
    XMapWindow(m_display, plain);
    XSync(m_display, False);
    // The session may still have this window redirected from the first grab. Mapping gives it a
    // new pixmap, so this passes only if the back end names the pixmap afresh for each grab.
    ASSERT_TRUE(ops->grabWindow(m_session, uint32_t(plain), &image));
    EXPECT_EQ(image.width, 50);
    XDestroyWindow(m_display, plain);
    XSync(m_display, False);
    // The id is stale now: asking for its attributes raises an X error, which has to come back as
    // false.
    EXPECT_FALSE(ops->grabWindow(m_session, uint32_t(plain), &image));
    EXPECT_FALSE(ops->getWindowInfo(m_session, uint32_t(plain), &info));
    EXPECT_EQ(List().size(), 3u);
}

// Titles and owners: EWMH's UTF-8 name first, the ICCCM name without it, the
// class half of WM_CLASS, and nothing where the window sets nothing; xprop
// reads the same properties back.
TEST_F(QelCaptureX11Test, WindowNamesAndOwners)
{
    const QelCaptureOps* ops = QelCaptureGetOps();
    const Window both = Make(0, 0, 10, 10, 0);
    const Window legacy = Make(0, 0, 10, 10, 0);
    const Window nameless = Make(0, 0, 10, 10, 0);
    const Atom netName = XInternAtom(m_display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    const char kUtf8[] = "Caf\xC3\xA9 \xE2\x80\x94 notes";
    // The length leaves out the final NUL, which isn't part of the property.
    XChangeProperty(m_display, both, netName, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kUtf8), int(strlen(kUtf8)));
    // Sets the older property on the same window, so the test shows which of the two wins.
    XStoreName(m_display, both, "old title");
    XStoreName(m_display, legacy, "Legacy title");
    // The two halves differ only in the case of one letter, so taking the instance for the class
    // would fail the comparison.
    char instance[] = "editor";
    char klass[] = "Editor";
    XClassHint hint = {instance, klass};
    XSetClassHint(m_display, both, &hint);
    XSync(m_display, False);

    struct Expect
    {
        Window w;
        const char* title;
        const char* owner;
    };
    for (const Expect& e : {Expect{both, kUtf8, "Editor"}, Expect{legacy, "Legacy title", ""},
                            Expect{nameless, "", ""}})
    {
        // Filled beforehand, so an empty result proves that the call wrote to the buffer.
        char title[64] = "x", owner[64] = "x";
        ASSERT_TRUE(ops->getWindowNames(m_session, uint32_t(e.w), title, sizeof(title), owner,
                                        sizeof(owner)));
        EXPECT_STREQ(e.title, title);
        EXPECT_STREQ(e.owner, owner);
    }
    // Cut to the buffer.
    char title[4], owner[3];
    ASSERT_TRUE(ops->getWindowNames(m_session, uint32_t(legacy), title, sizeof(title), owner,
                                    sizeof(owner)));
    // Four bytes hold three letters and the NUL.
    EXPECT_STREQ("Leg", title);
    XDestroyWindow(m_display, legacy);
    XSync(m_display, False);
    // A window that is gone must give false, unlike a nameless one, which succeeds with empty
    // strings.
    EXPECT_FALSE(ops->getWindowNames(m_session, uint32_t(legacy), title, sizeof(title), owner,
                                     sizeof(owner)));
}

} // namespace
