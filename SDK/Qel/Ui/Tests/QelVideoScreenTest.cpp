// Video screens and scene labels drawn by an off-screen scene and read back.
// Screens are compared with a reference built by another road: ffmpeg makes
// the source pictures (smptehdbars, gradients) and scales them with swscale
// (BT.601, studio range, bilinear) to the rectangle the picture should
// cover; the test crops or letterboxes, mirrors and composes that over the
// backgrounds and the border. Label boxes are checked against the placement
// worked out from the font's glyph metrics.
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

constexpr int kSize = 400; // the scene, in pixels

void AdvanceClock(QelTime nanoseconds)
{
    QelTimeAdvanceManualMonotonicTimeForTesting(nanoseconds);
}

std::string TempBase()
{
    return std::string(QEL_TEST_BINARY_DIR) + "/" + std::to_string(getpid()) + "-screen";
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One frame of an ffmpeg test source as I420 bytes.
std::vector<uint8_t> TestSource(const std::string& source, int w, int h)
{
    const std::string out = TempBase() + ".yuv";
    const std::string command = "ffmpeg -v error -y -f lavfi -i " + source + "=s=" +
                                std::to_string(w) + "x" + std::to_string(h) +
                                " -frames:v 1 -pix_fmt yuv420p -f rawvideo " + out;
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
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(yuv.data()), static_cast<std::streamsize>(yuv.size()));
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
    YuvFrame(const std::vector<uint8_t>& yuv, uint32_t w, uint32_t h, QelTime elapsed,
             uint32_t parNumerator = 1, uint32_t parDenominator = 1)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        EXPECT_NE(QelYuv420ImageConstruct(&image_, w, h, a, a), nullptr);
        const uint8_t* p = yuv.data();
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
        QelVideoFrameDestruct(&frame_);
        QelYuv420ImageDestruct(&image_);
    }
    YuvFrame(const YuvFrame&) = delete;
    YuvFrame& operator=(const YuvFrame&) = delete;
    const QelVideoFrame* get() const { return &frame_; }

  private:
    QelYuv420Image image_;
    QelVideoFrame frame_;
};

std::vector<uint8_t> g_pixels; // the last frame read back: RGBA, bottom row first

void OnReadFrame(QelScene*, const QelVideoFrame* frame, uint32_t, void*)
{
    const auto* bytes = static_cast<const uint8_t*>(QelVideoFrameGetFrame(frame));
    g_pixels.assign(bytes, bytes + QelVideoFrameGetSize(frame));
}

void ManualSleep(QelTime nanoseconds)
{
    AdvanceClock(nanoseconds);
}

struct Rect
{
    double x0, y0, x1, y1;
};

class ScreenTest : public GlTest
{
  protected:
    void SetUp() override
    {
        GlTest::SetUp();
        QelTimeSetManualMonotonicTimeForTesting(1000000000000);
        QelSceneSetSleepForTesting(ManualSleep);
        QelSceneRendererProperties p;
        QelSceneRendererPropertiesConstruct(&p);
        QelSceneRendererPropertiesSetOffScreen(&p, true);
        ASSERT_NE(QelSceneConstructEx(&scene_, nullptr, kSize, kSize, &p, nullptr,
                                      QelMallocAllocatorGet()),
                  nullptr);
        made_ = true;
        // Pixels with the origin at the bottom-left corner, as the
        // conference layout sees its window.
        QelSceneSetViewOrtho(&scene_, true, kSize, kSize, -10, 10);
        ASSERT_NE(QelViewpointConstruct(&viewpoint_, QelMallocAllocatorGet(), kSize / 2.0,
                                        kSize / 2.0, 0, kSize / 2.0, kSize / 2.0, -1, 0, 1, 0),
                  nullptr);
        ASSERT_NE(QelSceneGroupConstruct(&group_, QelMallocAllocatorGet()), nullptr);
        QelSceneItemSetTransform(QelSceneGroupGetItem(&group_),
                                 QelViewpointGetTransform(&viewpoint_));
        QelSceneAddItem(&scene_, QelSceneGroupGetItem(&group_));
        QelSceneRegisterReadFrameCallback(&scene_, OnReadFrame);
    }
    void TearDown() override
    {
        if (made_)
        {
            QelSceneRemoveItem(&scene_, QelSceneGroupGetItem(&group_));
            QelSceneGroupDestruct(&group_);
            QelViewpointDestruct(&viewpoint_);
            QelSceneDestruct(&scene_);
        }
        QelSceneSetSleepForTesting(nullptr);
        QelTimeClearManualMonotonicTimeForTesting();
        GlTest::TearDown();
    }

    const std::vector<uint8_t>& Render()
    {
        g_pixels.clear();
        QelSceneRender(&scene_);
        return g_pixels;
    }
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
    Expected e{std::vector<uint8_t>(kSize * kSize * 3, 0), std::vector<bool>(kSize * kSize)};
    auto inside = [](const Rect& r, double x, double y)
    { return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1; };
    const int left = static_cast<int>(std::lround(picture.x0));
    const int top = static_cast<int>(std::lround(picture.y1));
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
        {
            const double cx = x + 0.5, cy = y + 0.5;
            if (!inside(screen, cx, cy))
                continue;
            uint8_t* out = &e.rgb[(y * kSize + x) * 3];
            std::fill_n(out, 3, background);
            const int sx = x - left, sy = top - 1 - y; // scaled rows run top down
            if (inside(picture, cx, cy) && sx >= 0 && sx < scaledWidth && sy >= 0 &&
                sy < scaledHeight)
                std::copy_n(&scaled[(sy * scaledWidth + sx) * 3], 3, out);
            const bool ring = cx < screen.x0 + border || cx > screen.x1 - border ||
                              cy < screen.y0 + border || cy > screen.y1 - border;
            if (border && ring)
                std::fill_n(out, 3, 255);
            e.edge[y * kSize + x] =
                std::abs(cx - picture.x0) < 1 || std::abs(cx - picture.x1) < 1 ||
                std::abs(cy - picture.y0) < 1 || std::abs(cy - picture.y1) < 1 ||
                (border && (std::abs(cx - screen.x0 - border) < 1 ||
                            std::abs(cx - screen.x1 + border) < 1 ||
                            std::abs(cy - screen.y0 - border) < 1 ||
                            std::abs(cy - screen.y1 + border) < 1));
        }
    return e;
}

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
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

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
        uint32_t parNumerator;
        uint32_t mode;
        Rect screen;
        double zoom;
        double scrollX, scrollY;
        bool mirrored;
        int border;
        Rect picture; // where the picture should lie
        double storedZoom;
    };
    const double fillW = 400.0 * 1280 / 720;
    // The bars' sharp edges are compared where the picture lies on whole
    // pixels; pictures placed at fractions of a pixel are smooth gradients.
    const Rect quarter{40, 110, 360, 290};
    const Case cases[] = {
        {"fill", &gradients, 1, 0, whole, 1, 0.5, 0.5, false, 0,
         {200 - fillW / 2, 0, 200 + fillW / 2, 400}, 1},
        {"fit", &gradients, 1, 1, whole, 1, 0.5, 0.5, false, 0, {0, 87.5, 400, 312.5}, 1},
        {"fit, a quarter of the size", &bars, 1, 1, quarter, 1, 0.5, 0.5, false, 0, quarter, 1},
        {"native", &bars, 1, 2, whole, 1, 0.5, 0.5, false, 0, {-440, -160, 840, 560}, 1},
        {"integer", &gradients, 1, 3, whole, 1, 0.5, 0.5, false, 0, {-440, -160, 840, 560}, 1},
        {"zoomed out as far as the picture fits", &gradients, 1, 0, whole, 0.1, 0.5, 0.5, false,
         0, {0, 87.5, 400, 312.5}, 400 / fillW},
        {"zoomed in to at most 4", &gradients, 1, 0, whole, 10, 0.5, 0.5, false, 0,
         {200 - 2 * fillW, -600, 200 + 2 * fillW, 1000}, 4},
        {"scrolled to 0, 0", &bars, 1, 3, whole, 1, 0, 0, false, 0, {-880, -320, 400, 400}, 1},
        {"scrolled to 1, 1", &bars, 1, 3, whole, 1, 1, 1, false, 0, {0, 0, 1280, 720}, 1},
        {"no scrolling without overflow", &gradients, 1, 1, whole, 1, 0, 0, false, 0,
         {0, 87.5, 400, 312.5}, 1},
        {"pixel aspect 4/3", &sd, 4, 1, whole, 1, 0.5, 0.5, false, 0, {0, 87.5, 400, 312.5}, 1},
        {"mirrored", &gradients, 1, 1, inner, 1, 0.5, 0.5, true, 0,
         {50, 115.625, 350, 284.375}, 1},
        {"bordered", &gradients, 1, 1, framed, 1, 0.5, 0.5, false, 10,
         {50, 115.625, 350, 284.375}, 1},
    };
    for (const Case& c : cases)
    {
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
        YuvFrame frame(c.source->yuv, c.source->w, c.source->h, 0, c.parNumerator, parDenominator);
        QelVideoScreenSetImage(&screen, frame.get());
        ASSERT_EQ(Render().size(), size_t(kSize * kSize * 4)) << c.name;
        EXPECT_NEAR(screen.zoom, c.storedZoom, 1e-6) << c.name;

        const int w = static_cast<int>(std::lround(c.picture.x1 - c.picture.x0));
        const int h = static_cast<int>(std::lround(c.picture.y1 - c.picture.y0));
        const auto scaled = Scaled(c.source->yuv, c.source->w, c.source->h, w, h, c.mirrored);
        ASSERT_EQ(scaled.size(), size_t(w * h * 3)) << c.name;
        const Expected e = Compose(c.screen, c.picture, scaled, w, h, 32, c.border);
        EXPECT_GE(Psnr(g_pixels, e), 35.0) << c.name;

        QelSceneGroupRemoveItem(&group_, QelVideoScreenGetItem(&screen));
        QelVideoScreenDestruct(&screen);
    }
}

} // namespace
} // namespace qelui
