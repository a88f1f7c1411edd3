// Video screens and scene labels drawn by an off-screen scene and read back.
// Screens are compared with a reference built by another road: ffmpeg makes
// the source pictures (smptehdbars, gradients) and scales them with swscale
// (BT.601, studio range, bilinear) to the rectangle the picture should
// cover; the test crops or letterboxes, mirrors and composes that over the
// backgrounds and the border. Label boxes are checked against the placement
// worked out from the font's glyph metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "QelGlTestFixture.h"
#include "QelOpenGlScene.h"
#include "QelScene.h"
#include "QelSceneLabel.h"
#include "QelSceneTesting.h"
#include "QelUiTestSupport.h"
#include "QelVideoScreen.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"

namespace qelui
{
namespace
{

// Width and height alike, so At, Compose and LitBox all find a pixel as y * kSize + x.
constexpr int kSize = 400; // the scene, in pixels

void AdvanceClock(QelTime nanoseconds)
{
    QelTimeAdvanceManualMonotonicTimeForTesting(nanoseconds);
}

// The process id keeps test programs that run side by side from overwriting each other's files.
// Within one process the names repeat, which works because each helper removes its files before it
// returns.
std::string TempBase()
{
    return std::string(QEL_TEST_BINARY_DIR) + "/" + std::to_string(getpid()) + "-screen";
}

// A file that can't be opened gives an empty vector, not an error; the size checks in the scaling
// test turn that into a failure.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One frame of an ffmpeg test source as I420 bytes.
std::vector<uint8_t> TestSource(const std::string& source, int w, int h)
{
    const std::string out = TempBase() + ".yuv";
    const std::string command = "ffmpeg -v error -y -f lavfi -i " + source +
                                "=s=" + std::to_string(w) + "x" + std::to_string(h) +
                                " -frames:v 1 -pix_fmt yuv420p -f rawvideo " + out;
    // Stays empty when ffmpeg fails. A good 1280 x 720 frame has 1280 * 720 * 3 / 2 = 1382400
    // bytes, which is what the caller asserts.
    std::vector<uint8_t> bytes;
    if (std::system(command.c_str()) == 0)
        bytes = ReadFile(out);
    std::remove(out.c_str());
    return bytes;
}

// The picture scaled by swscale to w x h RGB, optionally mirrored.
std::vector<uint8_t> Scaled(const std::vector<uint8_t>& yuv, int sw, int sh, int w, int h,
                            bool mirrored)
{
    const std::string in = TempBase() + "-in.yuv", out = TempBase() + ".rgb";
    // The unnamed stream is closed at the end of this statement, so the whole picture is on disk
    // before ffmpeg opens it.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(yuv.data()), static_cast<std::streamsize>(yuv.size()));
    // Mirroring comes after scaling, so the mirrored reference is the plain one with its columns
    // reversed. Rows come out packed and top down, three bytes a pixel.
    const std::string command =
        "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(sw) + "x" +
        std::to_string(sh) + " -i " + in + " -vf scale=" + std::to_string(w) + ":" +
        std::to_string(h) +
        ":flags=bilinear+full_chroma_int+accurate_rnd:in_range=tv:in_color_matrix=bt601" +
        (mirrored ? ",hflip" : "") + ",format=rgb24 -f rawvideo " + out;
    std::vector<uint8_t> rgb;
    if (std::system(command.c_str()) == 0)
        rgb = ReadFile(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return rgb;
}

// An I420 frame of the bytes; owns its picture.
class YuvFrame
{
  public:
    // Needs w * h * 3 / 2 bytes and even sizes, since the chroma planes are taken as w / 2 by h /
    // 2. The bytes are copied into image_, so the vector isn't needed afterwards.
    YuvFrame(const std::vector<uint8_t>& yuv, uint32_t w, uint32_t h, QelTime elapsed,
             uint32_t parNumerator = 1, uint32_t parDenominator = 1)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        EXPECT_NE(QelYuv420ImageConstruct(&image_, w, h, a, a), nullptr);
        const uint8_t* p = yuv.data();
        // Copies row by row because the image's pitch may exceed the width. It moves the shared p
        // along, so the three calls must follow the order of the planes in I420: Y, U, V.
        auto plane = [&](uint8_t* dst, QelUint64 pitch, uint32_t pw, uint32_t ph)
        {
            for (uint32_t y = 0; y < ph; ++y, p += pw)
                std::memcpy(dst + y * pitch, p, pw);
        };
        plane(QelYuv420ImageGetStartPixelY(&image_), QelYuv420ImageGetPitchY(&image_), w, h);
        plane(QelYuv420ImageGetStartPixelU(&image_), QelYuv420ImageGetPitchU(&image_), w / 2,
              h / 2);
        plane(QelYuv420ImageGetStartPixelV(&image_), QelYuv420ImageGetPitchV(&image_), w / 2,
              h / 2);
        EXPECT_NE(
            QelVideoFrameConstruct(&frame_, &image_, parNumerator, parDenominator, elapsed, 0, a),
            nullptr);
    }
    ~YuvFrame()
    {
        // The frame was constructed from the image, so it goes first.
        QelVideoFrameDestruct(&frame_);
        QelYuv420ImageDestruct(&image_);
    }
    // A copy would destruct the same frame and image a second time.
    YuvFrame(const YuvFrame&) = delete;
    YuvFrame& operator=(const YuvFrame&) = delete;
    const QelVideoFrame* get() const { return &frame_; }

  private:
    QelYuv420Image image_;
    QelVideoFrame frame_;
};

std::vector<uint8_t> g_pixels; // the last frame read back: RGBA, bottom row first

// Registered by MakeScene. The bytes are copied out so that tests can look at them after the
// callback has returned.
void OnReadFrame(QelScene*, const QelVideoFrame* frame, uint32_t, void*)
{
    const auto* bytes = static_cast<const uint8_t*>(QelVideoFrameGetFrame(frame));
    g_pixels.assign(bytes, bytes + QelVideoFrameGetSize(frame));
}

// Stands in for the scene's sleeps: the manual clock jumps ahead by the time asked for and the
// test doesn't really wait.
void ManualSleep(QelTime nanoseconds)
{
    AdvanceClock(nanoseconds);
}

// Scene coordinates with y pointing up: (x0, y0) is the bottom-left corner and y1 the top edge.
// Compose treats the far edges as outside.
struct Rect
{
    double x0, y0, x1, y1;
};

// Holds one off-screen scene with a single group; tests put their items in the group. MakeScene
// and DropScene are separate from SetUp and TearDown so that a test can rebuild the scene under
// another setting.
class ScreenTest : public GlTest
{
  protected:
    void SetUp() override
    {
        GlTest::SetUp();
        // The clock and the sleep hook are in place before the scene is made, so nothing in the
        // scene's life runs on real time.
        QelTimeSetManualMonotonicTimeForTesting(1000000000000);
        QelSceneSetSleepForTesting(ManualSleep);
        MakeScene();
    }
    void TearDown() override
    {
        // The scene goes while the GL fixture, the clock and the sleep hook are still there; the
        // rest is undone after it.
        DropScene();
        // The scaling test ends with this forced to 1; without the reset the setting would carry
        // over into later tests.
        QelOpenGlSceneSetPixelSizedPicturesForTesting(-1);
        QelSceneSetSleepForTesting(nullptr);
        QelTimeClearManualMonotonicTimeForTesting();
        GlTest::TearDown();
    }
    void MakeScene()
    {
        QelSceneRendererProperties p;
        QelSceneRendererPropertiesConstruct(&p);
        QelSceneRendererPropertiesSetOffScreen(&p, true);
        ASSERT_NE(QelSceneConstructEx(&scene_, nullptr, kSize, kSize, &p, nullptr,
                                      QelMallocAllocatorGet()),
                  nullptr);
        // Tells DropScene that there is a scene to take down; if its construction fails, the
        // assertion returns before this and DropScene does nothing.
        made_ = true;
        // Pixels with the origin at the bottom-left corner, as the
        // conference layout sees its window.
        QelSceneSetViewOrtho(&scene_, true, kSize, kSize, -10, 10);
        // The eye stands at (200, 200, 0), looks towards z = -1 and has y up. With the eye in the
        // middle of the 400 x 400 view, scene point (0, 0) falls on the bottom-left pixel, so
        // rectangles can be given directly in pixels.
        ASSERT_NE(QelViewpointConstruct(&viewpoint_, QelMallocAllocatorGet(), kSize / 2.0,
                                        kSize / 2.0, 0, kSize / 2.0, kSize / 2.0, -1, 0, 1, 0),
                  nullptr);
        ASSERT_NE(QelSceneGroupConstruct(&group_, QelMallocAllocatorGet()), nullptr);
        // The group carries the viewpoint's transform for its items. An item added to the scene
        // directly would miss it and land elsewhere.
        QelSceneItemSetTransform(QelSceneGroupGetItem(&group_),
                                 QelViewpointGetTransform(&viewpoint_));
        QelSceneAddItem(&scene_, QelSceneGroupGetItem(&group_));
        QelSceneRegisterReadFrameCallback(&scene_, OnReadFrame);
    }
    void DropScene()
    {
        // Makes a second call harmless: the scaling test drops the scene itself, and TearDown
        // drops it again.
        if (!made_)
            return;
        QelSceneRemoveItem(&scene_, QelSceneGroupGetItem(&group_));
        QelSceneGroupDestruct(&group_);
        QelViewpointDestruct(&viewpoint_);
        QelSceneDestruct(&scene_);
        made_ = false;
    }

    const std::vector<uint8_t>& Render()
    {
        // Cleared first, so a render that reads nothing back leaves an empty vector instead of the
        // previous frame. The returned reference is to the shared buffer, which the next call
        // overwrites.
        g_pixels.clear();
        QelSceneRender(&scene_);
        return g_pixels;
    }
    // Rows are stored bottom first, so x and y are the scene's own coordinates: At(150, 200) is
    // byte (200 * 400 + 150) * 4 = 320600. The pointer holds until the next Render, and a full
    // frame must have been read.
    static const uint8_t* At(int x, int y) { return &g_pixels[(y * kSize + x) * 4]; }

    QelScene scene_;
    bool made_ = false;
    QelViewpoint viewpoint_;
    QelSceneGroup group_;
};

// The scene as it should look: black, the screen's rectangle in its
// background, the picture at `picture` inside it, the border on top.
struct Expected
{
    std::vector<uint8_t> rgb; // kSize x kSize, bottom row first
    std::vector<bool> edge;   // within a pixel of the picture's edge: not compared
};

Expected Compose(const Rect& screen, const Rect& picture, const std::vector<uint8_t>& scaled,
                 int scaledWidth, int scaledHeight, uint8_t background, int border)
{
    // Starts black with no pixel marked as edge, so everything outside the screen's rectangle is
    // compared as plain black.
    Expected e{std::vector<uint8_t>(kSize * kSize * 3, 0), std::vector<bool>(kSize * kSize)};
    auto inside = [](const Rect& r, double x, double y)
    { return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1; };
    // The scaled picture has whole pixels, so it is laid from the rounded corner. For the filled
    // picture x0 = 200 - 355.56 = -155.56, so left is -156 and column 0 of the scene shows column
    // 156 of the picture.
    const int left = static_cast<int>(std::lround(picture.x0));
    const int top = static_cast<int>(std::lround(picture.y1));
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
        {
            // A pixel belongs to a rectangle when its centre does.
            const double cx = x + 0.5, cy = y + 0.5;
            if (!inside(screen, cx, cy))
                continue;
            uint8_t* out = &e.rgb[(y * kSize + x) * 3];
            std::fill_n(out, 3, background);
            const int sx = x - left, sy = top - 1 - y; // scaled rows run top down
            // Rounding can make the copy and the exact rectangle differ by a row or column, so
            // both are tested. For y from 115.625 to 284.375 the copy has 169 rows below 284; its
            // last row falls on y = 115, whose centre 115.5 is outside, and the background stays.
            // The edge mark below covers that row.
            if (inside(picture, cx, cy) && sx >= 0 && sx < scaledWidth && sy >= 0 &&
                sy < scaledHeight)
                std::copy_n(&scaled[(sy * scaledWidth + sx) * 3], 3, out);
            // The border lies inside the screen's rectangle and hides the picture's rim: with x0 =
            // 50 and a width of 10, columns 50 to 59 are white.
            const bool ring = cx < screen.x0 + border || cx > screen.x1 - border ||
                              cy < screen.y0 + border || cy > screen.y1 - border;
            if (border && ring)
                std::fill_n(out, 3, 255);
            // Marks the rows and columns along the picture's sides and along the border's inner
            // side, where renderers may round differently. For a side at x = 60 these are columns
            // 59 and 60, with centres half a pixel away.
            e.edge[y * kSize + x] =
                std::abs(cx - picture.x0) < 1 || std::abs(cx - picture.x1) < 1 ||
                std::abs(cy - picture.y0) < 1 || std::abs(cy - picture.y1) < 1 ||
                (border &&
                 (std::abs(cx - screen.x0 - border) < 1 || std::abs(cx - screen.x1 + border) < 1 ||
                  std::abs(cy - screen.y0 - border) < 1 || std::abs(cy - screen.y1 + border) < 1));
        }
    return e;
}

// Peak signal-to-noise ratio in dB over red, green and blue; alpha is left out. The rgba data must
// cover the whole scene, and some pixel must be left unmarked. Black surroundings count too, so a
// small screen is judged more mildly: a 320 x 180 one fills just 36% of the scene.
double Psnr(const std::vector<uint8_t>& rgba, const Expected& e)
{
    double squares = 0;
    size_t n = 0;
    for (size_t i = 0; i < e.edge.size(); ++i)
    {
        if (e.edge[i])
            continue;
        for (int k = 0; k < 3; ++k)
        {
            const double d = rgba[i * 4 + k] - e.rgb[i * 3 + k];
            squares += d * d;
        }
        n += 3;
    }
    const double mse = squares / n;
    // Identical pictures have no error to divide by; 99 stands for a perfect match and passes the
    // limits used here.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The references are built once, before anything is drawn, and then both ways of drawing are held
// against the same set.
TEST_F(ScreenTest, PicturesAreScaledCroppedLetterboxedMirroredAndScrolled)
{
    struct Source
    {
        const char* name;
        int w, h;
        std::vector<uint8_t> yuv;
    };
    Source bars{"smptehdbars", 1280, 720, {}}, gradients{"gradients", 1280, 720, {}},
        sd{"gradients", 480, 360, {}};
    for (Source* s : {&bars, &gradients, &sd})
    {
        s->yuv = TestSource(s->name, s->w, s->h);
        ASSERT_EQ(s->yuv.size(), size_t(s->w * s->h * 3 / 2)) << "ffmpeg gave no " << s->name;
    }
    const Rect whole{0, 0, kSize, kSize};
    const Rect inner{50, 100, 350, 300};
    const Rect framed{50, 50, 350, 350};
    struct Case
    {
        const char* name;
        Source* source;
        // 4 is drawn as a pixel aspect of 4/3, 1 as square pixels.
        uint32_t parNumerator;
        // Passed on as it is: 0 fills, 1 fits, 2 is the native size, 3 a whole multiple of it.
        uint32_t mode;
        Rect screen;
        double zoom;
        // Moves a picture only along an axis where it overflows: x0 = (scrollX - 1) * (width -
        // 400) on the whole scene. A 1280 wide picture lies at -880 for 0, at -440 for 0.5 and at
        // 0 for 1, so 0 shows its right end and 1 its left; likewise 0 shows the top and 1 the
        // bottom.
        double scrollX, scrollY;
        bool mirrored;
        int border;
        Rect picture; // where the picture should lie
        // The zoom the screen should hold after limiting the one asked for.
        double storedZoom;
    };
    // Filling scales the height to 400, which makes the picture 711.11 wide.
    const double fillW = 400.0 * 1280 / 720;
    // The bars' sharp edges are compared where the picture lies on whole
    // pixels; pictures placed at fractions of a pixel are smooth gradients.
    const Rect quarter{40, 110, 360, 290};
    // Fitting 1280 x 720 into 400 x 400 gives 400 x 225 with bars of 87.5. The 480 x 360 source
    // with 4/3 pixels shows as 640 x 360, the same shape, so it lands there too. Zooming out stops
    // at 400 / 711.11 = 0.5625, where fill has become fit; zooming in stops at 4, 1600 high and
    // centred on 200. Mirroring flips the pixels but not the scroll: at 0 the picture still ends
    // at the right edge.
    const Case cases[] = {
        {"fill",
         &gradients,
         1,
         0,
         whole,
         1,
         0.5,
         0.5,
         false,
         0,
         {200 - fillW / 2, 0, 200 + fillW / 2, 400},
         1},
        {"fit", &gradients, 1, 1, whole, 1, 0.5, 0.5, false, 0, {0, 87.5, 400, 312.5}, 1},
        {"fit, a quarter of the size", &bars, 1, 1, quarter, 1, 0.5, 0.5, false, 0, quarter, 1},
        {"native", &bars, 1, 2, whole, 1, 0.5, 0.5, false, 0, {-440, -160, 840, 560}, 1},
        {"integer", &gradients, 1, 3, whole, 1, 0.5, 0.5, false, 0, {-440, -160, 840, 560}, 1},
        {"zoomed out as far as the picture fits",
         &gradients,
         1,
         0,
         whole,
         0.1,
         0.5,
         0.5,
         false,
         0,
         {0, 87.5, 400, 312.5},
         400 / fillW},
        {"zoomed in to at most 4",
         &gradients,
         1,
         0,
         whole,
         10,
         0.5,
         0.5,
         false,
         0,
         {200 - 2 * fillW, -600, 200 + 2 * fillW, 1000},
         4},
        {"scrolled to 0, 0", &bars, 1, 3, whole, 1, 0, 0, false, 0, {-880, -320, 400, 400}, 1},
        {"scrolled to 1, 1", &bars, 1, 3, whole, 1, 1, 1, false, 0, {0, 0, 1280, 720}, 1},
        {"no scrolling without overflow",
         &gradients,
         1,
         1,
         whole,
         1,
         0,
         0,
         false,
         0,
         {0, 87.5, 400, 312.5},
         1},
        {"pixel aspect 4/3", &sd, 4, 1, whole, 1, 0.5, 0.5, false, 0, {0, 87.5, 400, 312.5}, 1},
        {"mirrored", &gradients, 1, 1, inner, 1, 0.5, 0.5, true, 0, {50, 115.625, 350, 284.375}, 1},
        {"mirrored, filled and scrolled to 0",
         &gradients,
         1,
         0,
         whole,
         1,
         0,
         0.5,
         true,
         0,
         {400 - fillW, 0, 400, 400},
         1},
        {"bordered",
         &gradients,
         1,
         1,
         framed,
         1,
         0.5,
         0.5,
         false,
         10,
         {50, 115.625, 350, 284.375},
         1},
    };
    // The pictures as they should look, scaled by ffmpeg.
    std::vector<Expected> expected;
    for (const Case& c : cases)
    {
        // swscale needs whole sizes: 711.11 becomes 711 and 168.75 becomes 169.
        const int w = static_cast<int>(std::lround(c.picture.x1 - c.picture.x0));
        const int h = static_cast<int>(std::lround(c.picture.y1 - c.picture.y0));
        const auto scaled = Scaled(c.source->yuv, c.source->w, c.source->h, w, h, c.mirrored);
        ASSERT_EQ(scaled.size(), size_t(w * h * 3)) << c.name;
        // No case sets a background colour, so 32 is the grey expected of a newly constructed
        // screen.
        expected.push_back(Compose(c.screen, c.picture, scaled, w, h, 32, c.border));
    }
    // Through the YUV shader, then from pictures scaled and converted on the
    // CPU to the pixels they cover. The latter repeat each chroma sample
    // over its 2 x 2 block where the shader and ffmpeg interpolate: about 2
    // dB less at the colour bars' edges; a picture a pixel out of place
    // loses far more.
    for (const int32_t pixelSized : {0, 1})
    {
        SCOPED_TRACE(pixelSized ? "pixel-sized pictures" : "the YUV shader");
        // 35 dB allows a root mean square error of about 4.5 levels out of 255, 33 dB about 5.7.
        const double minimumPsnr = pixelSized ? 33.0 : 35.0;
        // The setting changes while no scene exists, so no scene is made under one value and drawn
        // under the other.
        DropScene();
        QelOpenGlSceneSetPixelSizedPicturesForTesting(pixelSized);
        MakeScene();
        for (size_t i = 0; i < std::size(cases); ++i)
        {
            const Case& c = cases[i];
            // A new screen for each case, so that zoom, scroll and border don't carry over.
            QelVideoScreen screen;
            ASSERT_NE(QelVideoScreenConstruct(&screen, QelMallocAllocatorGet()), nullptr);
            QelVideoScreenSetRect(&screen, c.screen.x0, c.screen.y0, c.screen.x1, c.screen.y1, 0);
            QelVideoScreenSetImageScaling(&screen, c.mode);
            QelVideoScreenZoom(&screen, c.zoom);
            QelVideoScreenSetScrollPosition(&screen, c.scrollX, c.scrollY);
            QelVideoScreenSetImageMirrored(&screen, c.mirrored);
            if (c.border)
            {
                const uint8_t white[3] = {255, 255, 255};
                QelVideoScreenEnableBorder(&screen, true);
                QelVideoScreenSetBorderColor(&screen, white);
                QelVideoScreenSetBorderWidth(&screen, c.border);
            }
            QelSceneGroupAddItem(&group_, QelVideoScreenGetItem(&screen));
            // Pixel aspect 4/3 or 1/1.
            const uint32_t parDenominator = c.parNumerator == 4 ? 3 : 1;
            YuvFrame frame(c.source->yuv, c.source->w, c.source->h, 0, c.parNumerator,
                           parDenominator);
            QelVideoScreenSetImage(&screen, frame.get());
            // Stops before Psnr would index a short or empty buffer.
            ASSERT_EQ(Render().size(), size_t(kSize * kSize * 4)) << c.name;
            // Checked after drawing, because the lower limit depends on the picture's size, which
            // the screen hasn't been given when the zoom is set.
            EXPECT_NEAR(screen.zoom, c.storedZoom, 1e-6) << c.name;

            EXPECT_GE(Psnr(g_pixels, expected[i]), minimumPsnr) << c.name;

            // Taken out of the group before it is destructed, so the group is never left with a
            // dead item.
            QelSceneGroupRemoveItem(&group_, QelVideoScreenGetItem(&screen));
            QelVideoScreenDestruct(&screen);
        }
    }
}

// A w x h RGBA frame: its left half transparent blue, its right half
// opaque green.
class RgbaFrame
{
  public:
    // The frame is built on bytes_, which lives as long as the object; the destructor's body takes
    // the frame down before the vector goes.
    RgbaFrame(uint32_t w, uint32_t h, QelTime elapsed) : bytes_(w * h * 4)
    {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
            {
                uint8_t* p = &bytes_[(y * w + x) * 4];
                // The transparent half is blue so that a draw which ignored alpha would show up as
                // a wrong colour instead of passing as background.
                const bool left = x < w / 2;
                p[0] = 0;
                p[1] = left ? 0 : 255;
                p[2] = left ? 255 : 0;
                p[3] = left ? 0 : 255;
            }
        QelMediaFormat rgba;
        QelMediaFormatConstruct(&rgba, QEL_MEDIAFORMAT_RGBA);
        EXPECT_NE(QelVideoFrameConstruct_(&frame_, bytes_.data(), bytes_.size(), 0, &rgba,
                                          static_cast<int32_t>(w), static_cast<int32_t>(h), 1, 1,
                                          elapsed, 0, QelMallocAllocatorGet()),
                  nullptr);
        QelMediaFormatDestruct(&rgba);
    }
    ~RgbaFrame() { QelVideoFrameDestruct(&frame_); }
    RgbaFrame(const RgbaFrame&) = delete;
    RgbaFrame& operator=(const RgbaFrame&) = delete;
    const QelVideoFrame* get() const { return &frame_; }

  private:
    std::vector<uint8_t> bytes_;
    QelVideoFrame frame_;
};

// Allows two levels of rounding per channel, for blended colours.
MATCHER_P3(IsRgb, r, g, b, "")
{
    return std::abs(arg[0] - r) <= 2 && std::abs(arg[1] - g) <= 2 && std::abs(arg[2] - b) <= 2;
}

// Widened to int so that a failed comparison prints numbers, not characters.
std::vector<int> Rgb(const uint8_t* p)
{
    return {p[0], p[1], p[2]};
}

TEST_F(ScreenTest, BackgroundsShowWhereThePictureDoesNot)
{
    QelVideoScreen screen;
    ASSERT_NE(QelVideoScreenConstruct(&screen, QelMallocAllocatorGet()), nullptr);
    // The square picture fills this square completely, so there are no letterbox bars: the
    // background can only show through the transparent half, x from 100 to 200.
    QelVideoScreenSetRect(&screen, 100, 100, 300, 300, 0);
    QelVideoScreenSetImageScaling(&screen, QEL_VIDEO_SCREEN_FIT);
    const uint8_t red[3] = {255, 0, 0};
    QelVideoScreenSetBackgroundColor(&screen, red);
    QelSceneGroupAddItem(&group_, QelVideoScreenGetItem(&screen));
    {
        // The frame is gone before Render, so the screen must not depend on it once the image has
        // been set.
        RgbaFrame frame(64, 64, 0);
        QelVideoScreenSetImage(&screen, frame.get());
    }
    Render();
    EXPECT_EQ(Rgb(At(150, 200)), (std::vector<int>{255, 0, 0})); // through the transparent half
    EXPECT_EQ(Rgb(At(250, 200)), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(Rgb(At(50, 50)), (std::vector<int>{0, 0, 0})); // the scene's background

    // Cleared: the background alone, at its opacity over the scene's black.
    QelVideoScreenClearImage(&screen);
    // Red at 128 of 255 over black gives 255 * 128 / 255 = 128, the value expected below.
    QelVideoScreenSetBackgroundOpacity(&screen, 128);
    Render();
    EXPECT_EQ(screen.texture->kind, 0u);
    EXPECT_EQ(screen.texture->textureCount, 0u);
    EXPECT_THAT(At(250, 200), IsRgb(128, 0, 0));
    // The next picture brings the image back.
    {
        RgbaFrame frame(64, 64, 40 * kMs);
        QelVideoScreenSetImage(&screen, frame.get());
    }
    // The picture may take more than one render to arrive. The limit of five makes a missing one
    // fail at the check below instead of looping for ever.
    for (int i = 0; i < 5 && screen.texture->kind == 0; ++i)
        Render();
    EXPECT_EQ(Rgb(At(250, 200)), (std::vector<int>{0, 255, 0}));

    // Clipped to an octagon: the square's corners show the scene.
    const double octagon[16] = {0.3, 0, 0.7, 0, 1, 0.3, 1, 0.7, 0.7, 1, 0.3, 1, 0, 0.7, 0, 0.3};
    QelPolygon polygon;
    ASSERT_NE(QelPolygonConstruct(&polygon, octagon, 8, QelMallocAllocatorGet()), nullptr);
    QelVideoScreenSetShape(&screen, QelPolygonGetShape(&polygon));
    Render();
    EXPECT_EQ(Rgb(At(102, 102)), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(Rgb(At(290, 200)), (std::vector<int>{0, 255, 0}));
    // The polygon is destructed last, after the screen that was given its shape.
    QelSceneGroupRemoveItem(&group_, QelVideoScreenGetItem(&screen));
    QelVideoScreenDestruct(&screen);
    QelPolygonDestruct(&polygon);
}

// Where the placement rules put a label's box, worked out from the
// built-in font's glyph metrics.
Rect ExpectedLabelBox(const char* text, const Rect& r, uint32_t justification)
{
    QelFont font;
    EXPECT_NE(QelFontConstruct(&font, nullptr, 0, QelMallocAllocatorGet()), nullptr);
    double pen = 0, minX = 0, maxX = 0;
    for (const char* c = text; *c; ++c)
    {
        const QelFontGlyphMetrics m = QelFontGetGlyphMetrics(&font, static_cast<uint8_t>(*c));
        // The width runs from the leftmost to the rightmost reach of the glyphs, not over their
        // advances. The first glyph sets both ends, so a bearing to the right of the pen isn't
        // stretched back to 0.
        minX = c == text ? pen + m.minX : std::min(minX, pen + m.minX);
        maxX = c == text ? pen + m.maxX : std::max(maxX, pen + m.maxX);
        pen += m.advance;
    }
    // Taken from the font and not from the glyphs, so every text has the same height before
    // scaling.
    const double th =
        std::max(0.0f, QelFontGetAscent(&font)) - std::min(0.0f, QelFontGetDescent(&font));
    QelFontDestruct(&font);
    const double tw = maxX - minX;
    // The margin is a tenth of the shorter side: 10 for the 360 x 100 rectangle, which leaves 340
    // x 80 for the text.
    const double W = r.x1 - r.x0, H = r.y1 - r.y0, m = std::min(W, H) * 0.1;
    // Cross-multiplied form of comparing the room's shape with the text's. With 340 x 80 of room,
    // a text less than 4.25 times as wide as high is limited by the height: its box keeps the full
    // height and shrinks in width, and justification decides where it goes.
    if ((W - 2 * m) * th > (H - 2 * m) * tw)
    {
        const double k = (H - 2 * m) / th, width = tw * k + 2 * m;
        const double left = justification == 1   ? r.x0
                            : justification == 0 ? r.x0 + (W - width) / 2
                                                 : r.x1 - width;
        return {left, r.y0, left + width, r.y1};
    }
    // Limited by the width: the box spans the rectangle, so justification has no effect, and its
    // reduced height is centred.
    const double k = (W - 2 * m) / tw, height = th * k + 2 * m;
    return {r.x0, r.y0 + (H - height) / 2, r.x1, r.y0 + (H + height) / 2};
}

// The bounds of the pixels whose blue channel is lit (the blue box and the
// white text on it).
Rect LitBox()
{
    // Starts inside out, so a frame with nothing lit returns 400, 400, -1, -1 and fails the
    // comparison. The far edges are one past the last lit pixel, as in the expected box.
    int x0 = kSize, y0 = kSize, x1 = -1, y1 = -1;
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            if (g_pixels[(y * kSize + x) * 4 + 2] > 128)
            {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x + 1);
                y1 = std::max(y1, y + 1);
            }
    return {double(x0), double(y0), double(x1), double(y1)};
}

TEST_F(ScreenTest, LabelsFitTheirTextWithMarginsAndJustification)
{
    struct Case
    {
        const char* text;
        Rect rect;
        uint32_t justification;
    };
    const Rect wide{20, 150, 380, 250};
    const Case cases[] = {
        // Much wider than its rectangle: fitted to the width, centred vertically.
        {"The quick brown fox jumps over the lazy dog", {20, 180, 380, 220}, 2},
        {"Hi", wide, 0},
        {"Hi", wide, 1},
        {"Hi", wide, 2},
    };
    for (const Case& c : cases)
    {
        QelSceneLabel label;
        ASSERT_NE(QelSceneLabelConstruct(&label, QelMallocAllocatorGet()), nullptr);
        QelText run;
        ASSERT_NE(QelTextConstruct(&run, c.text, nullptr, {255, 255, 255}, QelMallocAllocatorGet()),
                  nullptr);
        QelSceneLabelAddText(&label, &run);
        // The run is destructed at once, so the label has to draw from text of its own.
        QelTextDestruct(&run);
        const uint8_t blue[3] = {0, 0, 255};
        QelSceneLabelSetBackgroundColor(&label, blue);
        QelSceneLabelSetBackgroundOpacity(&label, 255);
        QelSceneLabelSetJustification(&label, c.justification);
        QelSceneLabelSetRect(&label, c.rect.x0, c.rect.y0, c.rect.x1, c.rect.y1, 0);
        QelSceneGroupAddItem(&group_, QelSceneLabelGetItem(&label));
        Render();
        const Rect expected = ExpectedLabelBox(c.text, c.rect, c.justification);
        const Rect lit = LitBox();
        // The expected edges fall on fractions of a pixel while the lit ones are whole, hence the
        // tolerance of one.
        EXPECT_NEAR(lit.x0, expected.x0, 1) << c.text << " " << c.justification;
        EXPECT_NEAR(lit.y0, expected.y0, 1) << c.text << " " << c.justification;
        EXPECT_NEAR(lit.x1, expected.x1, 1) << c.text << " " << c.justification;
        EXPECT_NEAR(lit.y1, expected.y1, 1) << c.text << " " << c.justification;
        QelSceneGroupRemoveItem(&group_, QelSceneLabelGetItem(&label));
        QelSceneLabelDestruct(&label);
    }
}

TEST_F(ScreenTest, PickingALabelBeforeItIsDrawnLeavesItsGlyphsToTheDrawingThread)
{
    QelSceneLabel label;
    ASSERT_NE(QelSceneLabelConstruct(&label, QelMallocAllocatorGet()), nullptr);
    QelText run;
    ASSERT_NE(QelTextConstruct(&run, "Hi", nullptr, {255, 255, 255}, QelMallocAllocatorGet()),
              nullptr);
    QelSceneLabelAddText(&label, &run);
    QelTextDestruct(&run);
    QelSceneLabelSetRect(&label, 100, 150, 300, 250, 0);
    QelSceneLabelSetJustification(&label, 0);
    QelSceneGroupAddItem(&group_, QelSceneLabelGetItem(&label));
    // No context is current on this thread: the pick must measure without
    // building glyph objects, or the glyphs it left behind would never draw.
    QelScenePickItem(&scene_, 200, 200, nullptr);
    Render();
    // No background is set here, so the bright pixels counted are those of the white text.
    size_t lit = 0;
    for (size_t i = 0; i < g_pixels.size(); i += 4)
        lit += g_pixels[i] > 100;
    EXPECT_GT(lit, 100u);
    // A pick lands in the text's box, not elsewhere in the rectangle.
    EXPECT_TRUE(QelScenePickItem(&scene_, 200, 200, nullptr));
    // The text is centred on x = 200, so its box would have to be 190 wide to reach 105.
    EXPECT_FALSE(QelScenePickItem(&scene_, 105, 200, nullptr));
    QelSceneGroupRemoveItem(&group_, QelSceneLabelGetItem(&label));
    QelSceneLabelDestruct(&label);
}

} // namespace
} // namespace qelui
