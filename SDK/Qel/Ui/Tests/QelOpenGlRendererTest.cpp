// The window's OpenGL renderer in real X11 windows under Xvfb: what reaches
// the screen is read with ImageMagick's import and compared with swscale's
// conversion of the same picture; what cannot be seen on the screen (the
// shader variant, the uniforms) is read from the OpenGL stub's record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Window/QelWindow.h"
#include "QelGlTestFixture.h"
#include "QelOpenGlRenderer.h"
#include "QelPictureReferenceTestSupport.h"
#include "QelSmallFontTestSupport.h"
#include "QelUiTestSupport.h"
#include "QelUiTesting.h"
#include "QelWindow.h"

namespace qelui
{
namespace
{

// Both the window's background and the expected images are built from this. The three values
// differ, so exchanged channels would show up in a comparison.
constexpr std::array<uint8_t, 3> kBackground = {32, 64, 96};

// Holds one window at a time. A test calls Open, draws with Draw or DrawEmpty and reads the result
// back with Screenshot; TearDown closes the window whether or not the test got to its end.
class RendererTest : public GlTest
{
  protected:
    void SetUp() override
    {
        GlTest::SetUp();
        // A skip or a fatal failure in the base class returns from the base's SetUp alone, so it
        // has to be asked for here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!XvfbServer::HaveProgram("import"))
            GTEST_SKIP() << "ImageMagick's import is not installed";
        QelOpenGlRendererSetHooksForTesting(nullptr);
        QelWindowPlatformInitialize(&kQelWindowXlibOps);
    }
    void TearDown() override
    {
        // The window and its renderer go first, while the base fixture they were made under is
        // still in place.
        Close();
        GlTest::TearDown();
    }

    // Call it once per test, or after Close: assigning window_ frees the previous object without
    // running QelWindowDestruct on it. A failed construction leaves window_ empty, so Close and
    // TearDown have nothing to undo.
    QelWindow* Open(int32_t width, int32_t height)
    {
        window_ = std::make_unique<QelWindow>();
        if (!QelWindowConstruct(window_.get(), "Renderer", width, height, nullptr, nullptr,
                                QelMallocAllocatorGet()))
        {
            window_.reset();
            return nullptr;
        }
        width_ = width;
        height_ = height;
        QelWindowSetBackgroundColor(window_.get(),
                                    {kBackground[0], kBackground[1], kBackground[2]});
        QelWindowShow(window_.get());
        // The map request travels on another connection than the drawing.
        usleep(100000);
        return window_.get();
    }
    void Close()
    {
        // The smart pointer frees just the memory; what the window owns has to be released by
        // QelWindowDestruct beforehand. With no window open this does nothing, which lets TearDown
        // call it unconditionally.
        if (window_)
            QelWindowDestruct(window_.get());
        window_.reset();
    }

    // Takes a position and a size, while the rectangle wants its two corners: 32, 24, 640, 360
    // becomes (32, 24) to (672, 384). The frame lives for this one call, and the result is the
    // renderer's status code.
    int32_t Draw(const QelYuv420Image* image, int32_t x, int32_t y, int32_t w, int32_t h)
    {
        QelVideoFrame frame;
        QelVideoFrameConstruct(&frame, image, 1, 1, 0, 0, QelMallocAllocatorGet());
        QelRectangle r;
        QelRectangleSetMinAndMax(&r, x, y, x + w, y + h);
        const int32_t result = QelWindowRenderImageToRectSync(window_.get(), &frame, &r);
        QelVideoFrameDestruct(&frame);
        return result;
    }
    int32_t DrawEmpty()
    {
        // A picture of no size still makes the window redraw, which leaves the background and
        // whatever labels are set.
        TestFrame empty(0, 0, 0);
        return QelWindowRenderImageSync(window_.get(), empty.get());
    }

    // The window's pixels as the X server holds them, top-down RGB.
    std::vector<uint8_t> Screenshot()
    {
        // The process id in the name keeps test processes running side by side, including the
        // children of InFreshProcess, from overwriting each other's file.
        const std::string path =
            std::string(QEL_TEST_BINARY_DIR) + "/" + std::to_string(getpid()) + "-window.rgb";
        // The window handle is a pointer type that carries the X window's number, which import
        // expects in decimal.
        const auto id = reinterpret_cast<uintptr_t>(window_->windowId);
        const std::string command =
            "import -window " + std::to_string(id) + " -depth 8 rgb:'" + path + "'";
        std::vector<uint8_t> rgb;
        if (std::system(command.c_str()) == 0)
        {
            std::ifstream in(path, std::ios::binary);
            rgb.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::remove(path.c_str());
        // Three bytes per pixel, without a header. If import failed, rgb is still empty and this
        // check reports it.
        EXPECT_EQ(rgb.size(), size_t(width_) * height_ * 3);
        return rgb;
    }

    QelOpenGlRenderer* Renderer() { return window_->renderer; }

    // The picture at 1:1 and scaled, composed over the background colour.
    void ExpectPictures(int maxDifference)
    {
        // Needs a window of 704 x 400, the size the expected images are composed at: the 640 x 360
        // picture at (32, 24) then leaves a margin on every side, which is compared as well.
        Picture picture(640, 360);
        const auto reference = picture.Reference();
        ASSERT_EQ(reference.size(), 640u * 360 * 3) << "ffmpeg gave no reference";
        ASSERT_EQ(Draw(&picture.image, 32, 24, 640, 360), QEL_OPENGL_RENDERER_DRAWN);
        Comparison c = Compare(Screenshot(),
                               ComposeOver(reference, 640, 360, 32, 24, 704, 400, kBackground), 3);
        // The two limits catch different faults: the overall ratio a slight error everywhere, the
        // largest difference a few badly wrong pixels that an average would hide.
        EXPECT_GE(c.psnr, 40.0);
        EXPECT_LE(c.maxDifference, maxDifference) << c.psnr;

        const auto scaled = picture.Reference(480, 270);
        ASSERT_EQ(scaled.size(), 480u * 270 * 3);
        // The smaller picture covers (100, 60) to (580, 330), well inside the first one. The whole
        // window is compared, so remains of the first picture around it would count as errors.
        ASSERT_EQ(Draw(&picture.image, 100, 60, 480, 270), QEL_OPENGL_RENDERER_DRAWN);
        c = Compare(Screenshot(), ComposeOver(scaled, 480, 270, 100, 60, 704, 400, kBackground), 3);
        // A lower limit and no bound on single pixels, since OpenGL's filtering and swscale's
        // scaling need not agree pixel for pixel.
        EXPECT_GE(c.psnr, 32.0) << c.maxDifference;
    }

    std::unique_ptr<QelWindow> window_;
    int32_t width_ = 0;
    int32_t height_ = 0;
};

} // namespace

TEST_F(RendererTest, ShadersShowThePictureAtOneToOneAndScaled)
{
    QelWindow* w = Open(704, 400);
    ASSERT_NE(w, nullptr);
    // Runs ahead of the checks on the renderer, so that they look at the one that really drew the
    // pictures.
    ExpectPictures(kMaxChannelDifference);
    ASSERT_NE(Renderer(), nullptr);
    EXPECT_EQ(Renderer()->fixedFunction, 0);
    EXPECT_EQ(w->shaderRendererInUse, 1);
}

TEST_F(RendererTest, VersionOneConvertsOnTheCpuIntoAPowerOfTwoTexture)
{
    // The version override has to precede the process's first context, so the window is opened
    // inside the child, after the environment is set.
    InFreshProcess(
        [this]
        {
            GlEnvironment environment("1.4");
            QelWindow* w = Open(704, 400);
            ASSERT_NE(w, nullptr);
            QelGlVirtualClearCalls();
            ExpectPictures(kMaxChannelDifferenceCpuConverted);
            ASSERT_NE(Renderer(), nullptr);
            EXPECT_EQ(Renderer()->fixedFunction, 1);
            // Each side is rounded up on its own to the next power of two: 640 to 1024 and 360 to
            // 512.
            EXPECT_EQ(Renderer()->textureWidth, 1024u);
            EXPECT_EQ(Renderer()->textureHeight, 512u);
            const auto calls = QelGlVirtualCalls();
            // One allocation serves both draws of ExpectPictures; each picture is then loaded into
            // the 640x360 part of the texture it needs.
            EXPECT_EQ(CountPrefix(calls, "TexImage2D 1024x512 0x1908"), 1u);
            EXPECT_TRUE(Has(calls, "TexSubImage2D 640x360"));
            // Labels through the fixed-function path: the rectangle behind
            // the text at (100, 320)-(., 360) of 704 x 400 percent-wise.
            QelLabel label;
            // Percentages of 704 x 400: left 10% is 70.4, top 80% is 320 and height 10% is 40,
            // which gives the edges 70, 320 and 360 checked at the end.
            QelLabelConstruct(&label, 10, 80, 80, 10, QelMallocAllocatorGet());
            QelLabelSetBackgroundColor(&label, {255, 0, 0});
            QelLabelSetBackgroundOpacity(&label, 255);
            QelText run;
            QelTextConstruct(&run, "Hi", nullptr, {255, 255, 255}, QelMallocAllocatorGet());
            QelTextSetOpacity(&run, 255);
            EXPECT_TRUE(QelLabelAddText(&label, &run));
            // The label holds its own copy of the run, and the window its own copy of the label,
            // so both can be destructed here before anything is drawn.
            QelTextDestruct(&run);
            QelWindowSetLabels(w, &label, 1);
            QelLabelDestruct(&label);
            TestFrame empty(0, 0, 0);
            ASSERT_EQ(QelWindowRenderImageSync(w, empty.get()), QEL_OPENGL_RENDERER_DRAWN);
            const auto shown = Screenshot();
            // Starts inside out, so the first red pixel sets all three limits. If none is found,
            // top stays at 400 and bottom at -1, and the checks below fail.
            int32_t top = 400, bottom = -1, left = 704;
            for (int32_t y = 0; y < 400; ++y)
                for (int32_t x = 0; x < 704; ++x)
                {
                    const uint8_t* p = &shown[(size_t(y) * 704 + x) * 3];
                    // Exact red selects the rectangle alone; the white text and its blended edges
                    // are passed over.
                    if (p[0] == 255 && p[1] == 0 && p[2] == 0)
                    {
                        top = std::min(top, y);
                        bottom = std::max(bottom, y);
                        left = std::min(left, x);
                    }
                }
            EXPECT_NEAR(top, 320, 1);
            EXPECT_NEAR(bottom + 1, 360, 1);
            EXPECT_NEAR(left, 70, 1);
        });
}

TEST_F(RendererTest, DitherAndSharpenChooseTheShaderVariant)
{
    // Pictures are drawn into 640 x 360 in every case below, so the choice of dithering is seen to
    // follow the picture's own pixel count, not the size on the screen.
    QelWindow* w = Open(1280, 720);
    ASSERT_NE(w, nullptr);
    struct Case
    {
        uint32_t width, height;
        int32_t dither, sharpen;
        int variant;
    };
    // With dither 0 the size decides: 1280 * 720 = 921,600 pixels is enough, 1279 * 720 = 920,880
    // is not. A 64 x 32 picture is far below that and gets dithered just by the explicit 1.
    const Case cases[] = {
        {1280, 720, 0, 0, 2}, // 921,600 pixels: dithered
        {1279, 720, 0, 0, 0}, // one column fewer: not
        {1280, 720, 2, 0, 0}, // the default never dithers
        {64, 32, 1, 0, 2},    // 1 always does
        {64, 32, 2, 3, 1},    // sharpened, weight 2^3 / 64
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height) + " dither " +
                     std::to_string(k.dither) + " sharpen " + std::to_string(k.sharpen));
        QelWindowSetDither(w, k.dither);
        QelWindowSetSharpenLevel(w, k.sharpen);
        Picture picture(k.width, k.height);
        // Drops the calls of the previous case, whose UseProgram entry would otherwise make a
        // second variant look used.
        QelGlVirtualClearCalls();
        ASSERT_EQ(Draw(&picture.image, 0, 0, 640, 360), QEL_OPENGL_RENDERER_DRAWN);
        const QelOpenGlRenderer* r = Renderer();
        ASSERT_NE(r, nullptr);
        const auto calls = QelGlVirtualCalls();
        // Checks all four programs, so a picture drawn with the right program and then another one
        // also fails.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Has(calls, "UseProgram " + std::to_string(r->yuvPrograms[i].program)),
                      i == k.variant)
                << i;
        if (k.sharpen)
        {
            EXPECT_TRUE(Has(calls, "Uniform1f " + std::to_string(r->yuvPrograms[1].sharpenWeight) +
                                       " 0.125"));
        }
    }
    // The noise image was loaded once, by the first dithered picture.
    EXPECT_NE(Renderer()->noiseTexture, 0u);
}

TEST_F(RendererTest, TwoTextureUnitsRefuseEveryPicture)
{
    QelWindow* w = Open(320, 240);
    ASSERT_NE(w, nullptr);
    // A shader picture needs three units at once, so the stub's answer of 2 makes every draw fail
    // before a texture is made.
    QelGlVirtualSetTextureUnits(2);
    LogCapture log("QelUi");
    Picture picture(64, 32);
    // The second round shows that a refusal is not remembered: the renderer tries again, logs
    // again, and its texture size stays 0.
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(Draw(&picture.image, 0, 0, 64, 32), QEL_OPENGL_RENDERER_NO_TEXTURE);
        EXPECT_EQ(Renderer()->textureWidth, 0u);
    }
    EXPECT_EQ(log.Count("Not enough texture units. Required: 3. Available: 2."), 2u);
    // Zero ends the scripted answer and lets the driver's own count through; the same renderer
    // then draws without being made anew.
    QelGlVirtualSetTextureUnits(0);
    EXPECT_EQ(Draw(&picture.image, 0, 0, 64, 32), QEL_OPENGL_RENDERER_DRAWN);
}

TEST_F(RendererTest, AnEmptyPictureLeavesTheBackground)
{
    QelWindow* w = Open(320, 240);
    ASSERT_NE(w, nullptr);
    Picture picture(160, 120);
    // A visible picture comes first, so the empty one has to clear something; on a fresh window
    // the background would be there anyway.
    ASSERT_EQ(Draw(&picture.image, 10, 10, 160, 120), QEL_OPENGL_RENDERER_DRAWN);
    ASSERT_EQ(DrawEmpty(), QEL_OPENGL_RENDERER_DRAWN);
    const auto shown = Screenshot();
    // With no picture to place, the composition is plain background. The comparison is byte for
    // byte, with no tolerance.
    const auto background = ComposeOver({}, 0, 0, 0, 0, 320, 240, kBackground);
    EXPECT_EQ(shown, background);
}

// ---------------------------------------------------------------- labels

class LabelTest : public RendererTest
{
  protected:
    void SetUp() override
    {
        RendererTest::SetUp();
        // The base may have skipped or failed, in which case there is no display to open a window
        // on.
        if (IsSkipped() || HasFatalFailure())
            return;
        // At this size one percent is 10 pixels across and 5 pixels down, which the expected
        // positions in these tests are worked out from.
        ASSERT_NE(Open(1000, 500), nullptr);
    }

    // A label with one white run and a red background rectangle.
    static void MakeLabel(QelLabel* label, int32_t x, int32_t y, int32_t w, int32_t h,
                          const char* text, uint8_t opacity, int32_t justification = 1)
    {
        // A NULL text gives a label without a run, which differs from a run with an empty text.
        // The opacity applies to the background rectangle alone; the run is always fully opaque.
        QelLabelConstruct(label, x, y, w, h, QelMallocAllocatorGet());
        QelLabelSetBackgroundColor(label, {255, 0, 0});
        QelLabelSetBackgroundOpacity(label, opacity);
        QelLabelSetJustification(label, justification);
        if (text)
        {
            QelText run;
            ASSERT_NE(
                QelTextConstruct(&run, text, nullptr, {255, 255, 255}, QelMallocAllocatorGet()),
                nullptr);
            QelTextSetOpacity(&run, 255);
            EXPECT_TRUE(QelLabelAddText(label, &run));
            // The label has taken its own copy, so the local run is released here.
            QelTextDestruct(&run);
        }
    }

    // Shows the label over an empty window; the screenshot.
    std::vector<uint8_t> Show(QelLabel* label)
    {
        // Consumes the label: the window keeps its own copy and the caller's is destructed, so it
        // must not be used or destructed again afterwards.
        QelWindowSetLabels(window_.get(), label, 1);
        QelLabelDestruct(label);
        EXPECT_EQ(DrawEmpty(), QEL_OPENGL_RENDERER_DRAWN);
        return Screenshot();
    }

    struct Box
    {
        // The limits start inside out, so the first pixel found sets all four. With no pixel
        // found, right stays at -1, which is what Empty tests.
        int32_t left = 1 << 30, top = 1 << 30, right = -1, bottom = -1; // inclusive
        bool Empty() const { return right < 0; }
    };
    // The bounding box of the pixels of one colour (or of every other colour).
    Box Find(const std::vector<uint8_t>& rgb, std::array<uint8_t, 3> colour,
             bool other = false) const
    {
        Box b;
        for (int32_t y = 0; y < height_; ++y)
            for (int32_t x = 0; x < width_; ++x)
            {
                const uint8_t* p = &rgb[(size_t(y) * width_ + x) * 3];
                // The comparison with other flips the test: false keeps pixels of exactly this
                // colour, true keeps those that differ in at least one channel.
                if ((p[0] == colour[0] && p[1] == colour[1] && p[2] == colour[2]) != other)
                {
                    b.left = std::min(b.left, x);
                    b.top = std::min(b.top, y);
                    b.right = std::max(b.right, x);
                    b.bottom = std::max(b.bottom, y);
                }
            }
        return b;
    }
};

// The background colour MakeLabel sets; with opacity 255 it reaches the screen unblended and can
// be searched for exactly.
constexpr std::array<uint8_t, 3> kRed = {255, 0, 0};

TEST_F(LabelTest, ShortTextFillsTheBoxHeightAtEachJustification)
{
    // x 10, y 80, 80 x 10 percent of 1000 x 500: (100, 400) to (900, 450).
    for (int32_t justification : {1, 0, 2})
    {
        SCOPED_TRACE(justification);
        QelLabel label;
        MakeLabel(&label, 10, 80, 80, 10, "Hi", 255, justification);
        const Box b = Find(Show(&label), kRed);
        ASSERT_FALSE(b.Empty());
        EXPECT_NEAR(b.top, 400, 1);
        EXPECT_NEAR(b.bottom + 1, 450, 1);
        // The rectangle has to be narrower than half of the 800-pixel box; if it filled the box,
        // the three justifications would look the same.
        EXPECT_LT(b.right - b.left, 400);
        // 1 puts the text at the left edge, 0 leaves equal margins on both sides and 2 puts it at
        // the right edge.
        if (justification == 1)
            EXPECT_NEAR(b.left, 100, 1);
        else if (justification == 0)
            EXPECT_NEAR(b.left - 100, 900 - (b.right + 1), 1);
        else
            EXPECT_NEAR(b.right + 1, 900, 1);
    }
}

TEST_F(LabelTest, LongTextIsScaledToTheBoxWidthAndCentredVertically)
{
    QelLabel label;
    // At the full box height this text would be wider than 800 pixels, so the width sets the
    // scale. It then fills the box from side to side, and justification 2 has no room left to move
    // it.
    MakeLabel(&label, 10, 20, 80, 40, "A rather long line of text", 255, 2);
    const Box b = Find(Show(&label), kRed);
    ASSERT_FALSE(b.Empty());
    EXPECT_NEAR(b.left, 100, 1);
    EXPECT_NEAR(b.right + 1, 900, 1);
    // The box runs from 100 to 300; the text is centred in it.
    EXPECT_NEAR(b.top - 100, 300 - (b.bottom + 1), 1);
}

TEST_F(LabelTest, OpacityZeroDrawsNoRectangleAndTheTextStaysVisible)
{
    QelLabel label;
    MakeLabel(&label, 10, 80, 80, 10, "Hi", 0);
    const auto shown = Show(&label);
    EXPECT_TRUE(Find(shown, kRed).Empty());
    // With no rectangle, whatever differs from the window's background is text.
    const Box text = Find(shown, kBackground, true);
    ASSERT_FALSE(text.Empty());
    // The box spans rows 400 to 450; one pixel of slack above allows for the shifted antialiasing
    // passes.
    EXPECT_GE(text.top, 399);
    EXPECT_LE(text.bottom, 450);
    EXPECT_GE(text.left, 100);
}

TEST_F(LabelTest, OpaqueRectangleCoversTheTextExtentOnly)
{
    QelLabel label;
    MakeLabel(&label, 10, 80, 80, 10, "Hi", 255);
    const auto shown = Show(&label);
    const Box red = Find(shown, kRed);
    ASSERT_FALSE(red.Empty());
    // Everything drawn lies in the rectangle (the antialiasing passes shift
    // the glyphs by less than a pixel), and the window's background does not
    // show through it.
    const Box drawn = Find(shown, kBackground, true);
    EXPECT_NEAR(drawn.left, red.left, 1);
    EXPECT_NEAR(drawn.right, red.right, 1);
    EXPECT_NEAR(drawn.top, red.top, 1);
    EXPECT_NEAR(drawn.bottom, red.bottom, 1);
    // Blue tells the three apart: 0 in the red rectangle, 255 in white text and 96 in the
    // background. A gap in the rectangle would therefore show as 96.
    for (int32_t y = red.top; y <= red.bottom; ++y)
        for (int32_t x = red.left; x <= red.right; ++x)
        {
            const uint8_t* p = &shown[(size_t(y) * width_ + x) * 3];
            ASSERT_NE(p[2], kBackground[2]) << x << "," << y;
        }
    // The text is short: right of it the box is not filled.
    EXPECT_LT(red.right, 880);
}

TEST_F(LabelTest, ImageInASquareBoxSitsAtTheBottomAndALabelWithoutTextShowsOnlyIt)
{
    // 20 x 40 percent of 1000 x 500 is 200 x 200, from (100, 50).
    std::vector<uint8_t> green(64 * 32 * 4);
    // Sets just green and alpha, which gives an opaque pure green that Find can match exactly.
    for (size_t i = 0; i < green.size(); i += 4)
    {
        green[i + 1] = 255;
        green[i + 3] = 255;
    }
    // No run, an empty run and a lone space all leave nothing visible to put a rectangle behind,
    // so the image must appear and the red must not, despite its opacity of 255.
    for (const char* text : {static_cast<const char*>(nullptr), "", " "})
    {
        SCOPED_TRACE(text ? std::string("'") + text + "'" : std::string("no run"));
        QelLabel label;
        MakeLabel(&label, 10, 10, 20, 40, text, 255);
        QelLabelSetBackgroundImage(&label, green.data(), 64, 32, 7);
        const auto shown = Show(&label);
        const Box b = Find(shown, {0, 255, 0});
        ASSERT_FALSE(b.Empty());
        // The 64 x 32 image keeps its 2:1 shape: 200 pixels wide makes it 100 high, and resting on
        // the bottom of the box it covers rows 150 to 250.
        EXPECT_NEAR(b.left, 100, 1);
        EXPECT_NEAR(b.right + 1, 300, 1);
        EXPECT_NEAR(b.top, 150, 1);
        EXPECT_NEAR(b.bottom + 1, 250, 1);
        // Text without extent has no rectangle to fit.
        EXPECT_TRUE(Find(shown, kRed).Empty());
    }
}

TEST_F(LabelTest, RunsInTwoFontsShareOneBaseline)
{
    const std::string path = WriteSmallFont();
    QelFont small;
    ASSERT_NE(QelFontConstruct(&small, path.c_str(), 0, QelMallocAllocatorGet()), nullptr);
    QelLabel label;
    // Opacity 0 leaves the rectangle out, so the drawn pixels are those of the glyphs alone.
    MakeLabel(&label, 10, 40, 80, 20, "HH", 0);
    QelText run;
    QelTextConstruct(&run, "A", &small, {255, 255, 255}, QelMallocAllocatorGet());
    QelTextSetOpacity(&run, 255);
    EXPECT_TRUE(QelLabelAddText(&label, &run));
    QelTextDestruct(&run);
    // Released before the label is drawn, so the run has to keep hold of the font data it needs by
    // itself.
    QelFontDestruct(&small);
    const auto shown = Show(&label);
    // The file has to last until the label has been shown, because glyph outlines are read from it
    // when they are first asked for.
    std::remove(path.c_str());
    // The lowest drawn pixel of a column: the stem of the first H and the
    // base of the A (both rest on the baseline) end in the same row.
    const Box drawn = Find(shown, kBackground, true);
    ASSERT_FALSE(drawn.Empty());
    // Searches a column upwards from the bottom of the drawn area and gives the first row that
    // differs from the background, or -1 for an empty column.
    auto lowest = [&](int32_t x)
    {
        for (int32_t y = drawn.bottom; y >= drawn.top; --y)
        {
            const uint8_t* p = &shown[(size_t(y) * width_ + x) * 3];
            if (p[2] != kBackground[2] || p[0] != kBackground[0])
                return y;
        }
        return -1;
    };
    // Two pixels in from either side lands in the stem of the first H and in the foot of the A,
    // past the softened outer edge.
    EXPECT_NEAR(lowest(drawn.left + 2), lowest(drawn.right - 2), 1);
    EXPECT_GE(drawn.top, 199);
    EXPECT_LE(drawn.bottom, 300);
}

TEST_F(LabelTest, CopiesShareTheImageAndStartWithoutATexture)
{
    QelLabel label;
    MakeLabel(&label, 0, 0, 10, 10, "x", 0);
    const uint8_t pixel[4] = {1, 2, 3, 4};
    QelLabelSetBackgroundImage(&label, pixel, 1, 1, 5);
    // Any non-null address would do: it lets the check below tell a texture that was reset in the
    // copy from one that was carried over.
    label.texture = reinterpret_cast<QelOpenGlRendererLabelTex*>(&label);
    QelLabel copy;
    ASSERT_NE(QelLabelConstructCopy(&copy, &label), nullptr);
    EXPECT_EQ(copy.texture, nullptr);
    // The same address means the image bytes are shared, not duplicated, whereas the texture
    // belongs to one label alone.
    EXPECT_EQ(QelDataBufferGetDataConst(&copy.backgroundImage),
              QelDataBufferGetDataConst(&label.backgroundImage));
    EXPECT_EQ(copy.backgroundImageAlignment, 2);
    EXPECT_EQ(copy.imageParameter, 5);
    EXPECT_EQ(QelVector_QelTextSize(QelLabelGetTextConst(&copy)), 1u);
    // Clearing empties the copy's list of runs; the run counted just before had come over from the
    // original.
    QelLabelClearText(&copy);
    EXPECT_EQ(QelVector_QelTextSize(QelLabelGetTextConst(&copy)), 0u);
    QelLabelDestruct(&copy);
    QelLabelDestruct(&label);
}

} // namespace qelui
