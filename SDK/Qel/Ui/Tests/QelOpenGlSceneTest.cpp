// The scene's drawing back ends on an off-screen context, read back. Video
// pictures are checked against a reference made by another road: ffmpeg's
// swscale converts the same planes (BT.601, studio range, bilinear), and the
// test composes its result at the expected rectangle over the background.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

#include "QelGlTestFixture.h"
#include "QelPictureReferenceTestSupport.h"
#include "QelOpenGlScene.h"
#include "QelUiTestSupport.h"
#include "QelSceneTesting.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"

namespace qelui
{
namespace
{

// A rectangle shape whose vertices (scene units) are also its texture
// coordinates, as the screens' shapes are.
struct RectShape
{
    QelShape shape;
    // Four x, y pairs in order around the rectangle, so that a fan over them fills it with the
    // triangles 0-1-2 and 0-2-3.
    float vertices[8];
};

// Issues just the draw call. The vertices must already be set up, which DrawPicture does by
// calling LoadVertexData before DrawTexturedShape.
void DrawFan(QelShape*, QelScene*)
{
    QelGlGetApi()->DrawArrays(GL_TRIANGLE_FAN, 0, 4);
}

const QelShapePlugIn kRectPlugIn = {nullptr, nullptr, DrawFan, nullptr, nullptr};

// Drives one back end through its ops table. A test calls Start, loads and draws, pops the matrix
// that BeginFrame pushed, then reads the pixels back. Tests that go over several kinds or sizes
// call Finish after each round, because Start overwrites the pointers held here.
class OpenGlSceneTest : public GlTest
{
  protected:
    void TearDown() override
    {
        // The back end has to go before the base fixture is torn down. A test body may already
        // have called Finish; b_ and scene_ are null by then, so those two steps are skipped the
        // second time.
        Finish();
        GlTest::TearDown();
    }

    // Ends the back end and the scene that Start made.
    void Finish()
    {
        // The order matters. Releasing the texture can leave its GL names in the back end's queue,
        // so the queue is emptied while the context is still current. After that the context is
        // let go and the back end deleted, with the allocator that Start took its memory from.
        if (b_)
        {
            QelOpenGlSceneReleaseTexture_(b_, &texture_);
            QelOpenGlSceneDeleteQueuedNames_(b_);
            QelOpenGlContextClearCurrent(&b_->context);
            b_->ops->Delete(b_, QelMallocAllocatorGet());
            b_ = nullptr;
        }
        if (scene_)
            QelSceneDestroyViewForTesting(scene_);
        scene_ = nullptr;
        QelOpenGlSceneTextureDestruct(&texture_);
    }

    // A back end of the kind on an off-screen scene, its context current and
    // its first frame begun with the origin at the bottom-left corner.
    bool Start(const QelOpenGlSceneOps* table, uint32_t width, uint32_t height, bool pbo = false)
    {
        // Kept because BeginFrame, Composed and Pixel all work out positions from the view's size.
        width_ = width;
        height_ = height;
        QelOpenGlSceneTextureConstruct(&texture_, QelMallocAllocatorGet());
        scene_ = QelSceneCreateViewForTesting(width, height);
        QelSceneRendererProperties props;
        QelSceneRendererPropertiesConstruct(&props);
        QelSceneRendererPropertiesSetOffScreen(&props, true);
        QelSceneRendererPropertiesAllowPBO(&props, pbo);
        // The ops table decides three things together: how much memory to allocate, and the major
        // and minor version handed to the constructor, 2.0 for the shader kind and 1.1 for the
        // other.
        const bool v2 = table == &kQelOpenGlSceneV2Ops;
        // QelOpenGlScene2 contains the common struct as its base, so the shader kind needs a block
        // of the larger size even though it is handled through a QelOpenGlScene pointer.
        const size_t size = v2 ? sizeof(QelOpenGlScene2) : sizeof(QelOpenGlScene);
        auto* b = static_cast<QelOpenGlScene*>(QelAllocatorAllocate(QelMallocAllocatorGet(), size));
        // On failure the raw block is freed here and b_ stays null, so Finish does not call Delete
        // on a back end that was never constructed. The scene stays in scene_ for Finish to
        // destroy.
        if (!QelOpenGlSceneConstruct(b, table, v2 ? 2 : 1, v2 ? 0 : 1, scene_, nullptr, width,
                                     height, &props, QelMallocAllocatorGet()))
        {
            QelAllocatorDeallocate(QelMallocAllocatorGet(), b, size);
            return false;
        }
        b_ = b;
        QelOpenGlContextMakeCurrent(&b_->context);
        const QelGlApi* gl = QelGlGetApi();
        gl->Viewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
        // The background 32, 64, 96 is repeated in Composed and in the pixel checks of the tests,
        // so a change here must be made there too.
        gl->ClearColor(32 / 255.0f, 64 / 255.0f, 96 / 255.0f, 1.0f);
        gl->Clear(GL_COLOR_BUFFER_BIT);
        if (!b_->ops->InitContext(b_))
            return false;
        BeginFrame();
        return true;
    }

    // A frame with the origin at the bottom-left corner (one push).
    void BeginFrame()
    {
        // InitFrame asserts an empty matrix stack, so the frame before must have popped its push.
        // The translation moves the origin from the centre to the corner: for a 64 x 32 view it is
        // (-32, -16).
        b_->ops->InitFrame(b_);
        b_->ops->PushMatrix(b_);
        b_->ops->Translate(b_, -(width_ / 2.0), -(height_ / 2.0), 0.0);
    }

    // Draws the texture into the rectangle, the picture's w x h pixels
    // stretched over it.
    void DrawPicture(QelOpenGlSceneTexture* texture, float x0, float y0, float x1, float y1)
    {
        RectShape rect{{&kRectPlugIn}, {x0, y0, x1, y0, x1, y1, x0, y1}};
        // The share of the texture that the picture fills. A 640 x 360 picture in a 1024 x 512
        // texture gives 0.625 and 0.703125, which keeps the unused right and lower part out of the
        // drawing.
        const float sx = static_cast<float>(texture->imageWidth) / texture->textureWidth;
        const float sy = static_cast<float>(texture->imageHeight) / texture->textureHeight;
        QelTransformationMatrix m;
        QelTransformationMatrixConstructIdentity(&m);
        // The vertices double as texture coordinates, so this matrix maps scene units to texture
        // units. With x0 = 32, x1 = 672 and sx = 0.625, m[0] is 0.625 / 640 and m[12] is -0.03125:
        // x = 32 gives 0 and x = 672 gives 0.625.
        m.m[0] = sx / (x1 - x0);
        m.m[12] = -x0 * m.m[0];
        m.m[5] = -sy / (y1 - y0); // the picture's first row at the top
        // With the negative scale above, y1 maps to 0 and y0 to sy, which turns the picture
        // upright.
        m.m[13] = y1 * sy / (y1 - y0);
        b_->ops->LoadVertexData(b_, rect.vertices, sizeof(rect.vertices));
        b_->ops->DrawTexturedShape(b_, texture, &rect.shape, &m);
        b_->ops->UnloadVertexData(b_);
    }

    // The picture over the background at its own size, bottom-left at
    // (x, y) in scene units: the reference composed as the scene should be.
    std::vector<uint8_t> Composed(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h,
                                  uint32_t x, uint32_t y)
    {
        // ComposeOver takes the distance from the top, the scene the distance from the bottom. A
        // 720-row picture at y = 16 in a 768-row view starts at row 768 - 736 = 32.
        return ComposeOver(rgb, w, h, x, height_ - (y + h), width_, height_, {32, 64, 96});
    }

    const uint8_t* Pixel(const std::vector<uint8_t>& rgba, uint32_t x, uint32_t yFromBottom)
    {
        // The rows read back run from the top, four bytes a pixel. In a 64 x 32 view, pixel (8, 8)
        // from the bottom lies in row 23, at byte (23 * 64 + 8) * 4 = 5920.
        return &rgba[((height_ - 1 - yFromBottom) * width_ + x) * 4];
    }

    QelScene* scene_ = nullptr;
    QelOpenGlScene* b_ = nullptr;
    QelOpenGlSceneTexture texture_{}; // a screen's texture, released by Finish
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

TEST_F(OpenGlSceneTest, RectanglesCarryColourAlphaAndSmoothShading)
{
    for (const QelOpenGlSceneOps* table : {&kQelOpenGlSceneV2Ops, &kQelOpenGlSceneV1Ops})
    {
        ASSERT_TRUE(Start(table, 64, 32));
        const QelGlApi* gl = QelGlGetApi();
        // The test turns blending on itself; without it the half-transparent white below would
        // simply replace the background.
        gl->Enable(GL_BLEND);
        gl->BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        const uint8_t red[3] = {255, 0, 0};
        b_->ops->SetColorAndAlpha(b_, red, 255);
        b_->ops->DrawRect(b_, 0, 0, 16, 16);
        const uint8_t white[3] = {255, 255, 255};
        b_->ops->SetColorAndAlpha(b_, white, 128); // half over the background
        b_->ops->DrawRect(b_, 16, 0, 32, 16);
        // The corners go around the rectangle, with 0 and 3 on the left edge and 1 and 2 on the
        // right. Red at the centre of pixel 48 is therefore about 16.5 / 32 * 255 = 131.
        const uint8_t corners[4][3] = {{0, 0, 0}, {255, 0, 0}, {255, 0, 0}, {0, 0, 0}};
        const uint8_t opaque[4] = {255, 255, 255, 255};
        b_->ops->DrawSmoothShadedRect(b_, corners, opaque, 32, 0, 64, 16);
        // The shader kind keeps the flat colour over a smooth rectangle.
        const bool v2 = table == &kQelOpenGlSceneV2Ops;
        if (v2)
            b_->ops->DrawRect(b_, 0, 16, 8, 24);
        b_->ops->PopMatrix(b_);
        const auto pixels = ReadRgba(64, 32);
        const uint8_t* p = Pixel(pixels, 8, 8);
        EXPECT_EQ(p[0], 255);
        EXPECT_EQ(p[1], 0);
        p = Pixel(pixels, 24, 8);
        EXPECT_NEAR(p[0], (255 + 32) / 2, 2);
        EXPECT_NEAR(p[2], (255 + 96) / 2, 2);
        // Red rises from left to right across the smooth rectangle.
        EXPECT_LT(Pixel(pixels, 33, 8)[0], 20);
        EXPECT_NEAR(Pixel(pixels, 48, 8)[0], 128, 8);
        EXPECT_GT(Pixel(pixels, 63, 8)[0], 235);
        if (v2)
        {
            // White at alpha 128 over green 64 gives about 160. That is the colour set before the
            // smooth rectangle, so drawing the latter did not disturb it.
            EXPECT_NEAR(Pixel(pixels, 4, 20)[1], (255 + 64) / 2, 2);
        }
        EXPECT_EQ(Pixel(pixels, 20, 20)[0], 32); // background
        Finish();
    }
}

TEST_F(OpenGlSceneTest, YuvPictureMatchesTheReferenceThroughTheShaders)
{
    // The view leaves 16 rows below the picture and 32 above, so a picture placed from the wrong
    // edge would miss the reference.
    Picture picture(1280, 720);
    const auto reference = picture.Reference();
    ASSERT_EQ(reference.size(), 1280u * 720 * 3) << "ffmpeg gave no reference";
    ASSERT_TRUE(Start(&kQelOpenGlSceneV2Ops, 1344, 768));
    QelOpenGlSceneTexture& texture = texture_;
    b_->ops->LoadYuvTexture(b_, &texture, &picture.image);
    EXPECT_EQ(texture.kind, 3u);
    EXPECT_EQ(texture.textureCount, 3u);
    // The texture is as wide as a luma row in memory, which may exceed the picture's width;
    // DrawPicture scales by the ratio of the two.
    EXPECT_EQ(texture.textureWidth, QelYuv420ImageGetPitchY(&picture.image));
    DrawPicture(&texture, 32, 16, 32 + 1280, 16 + 720);
    b_->ops->PopMatrix(b_);
    const Comparison c = Compare(ReadRgba(1344, 768), Composed(reference, 1280, 720, 32, 16));
    // The two limits complement each other: the PSNR judges the whole image, while the largest
    // difference catches a few bad pixels that the average would hide.
    EXPECT_GE(c.psnr, 40.0);
    EXPECT_LE(c.maxDifference, kMaxChannelDifference) << c.psnr;
}

TEST_F(OpenGlSceneTest, TheFixedFunctionKindShowsTheSamePictureAtVersionOne)
{
    InFreshProcess(
        [this]
        {
            // The version must be in force before Start makes the context.
            GlEnvironment environment("1.4");
            struct Case
            {
                uint32_t width, height, textureWidth, textureHeight;
            };
            // 642 is no multiple of 4: that load needs byte alignment.
            for (const Case& k : {Case{640, 360, 1024, 512}, Case{642, 360, 1024, 512}})
            {
                Picture picture(k.width, k.height);
                const auto reference = picture.Reference();
                ASSERT_EQ(reference.size(), size_t{k.width} * k.height * 3);
                ASSERT_TRUE(Start(&kQelOpenGlSceneV1Ops, 704, 400));
                EXPECT_EQ(b_->context.version.major, 1u);
                // Empties the call record, so that the checks below see the load and not the
                // set-up.
                QelGlVirtualClearCalls();
                QelOpenGlSceneTexture& texture = texture_;
                b_->ops->LoadYuvTexture(b_, &texture, &picture.image);
                EXPECT_EQ(texture.kind, 1u);
                // Both sides are rounded up to a power of two, 642 to 1024 and 360 to 512.
                EXPECT_EQ(texture.textureWidth, k.textureWidth);
                EXPECT_EQ(texture.textureHeight, k.textureHeight);
                const auto calls = QelGlVirtualCalls();
                EXPECT_TRUE(Has(calls, "TexImage2D 1024x512 0x1908"));
                // For 642 the alignment is expected to drop to 1 and also to be set to 4 again;
                // for 640 neither call may appear.
                EXPECT_EQ(Has(calls, "PixelStorei 0xcf5 1"), k.width % 4 != 0);
                EXPECT_EQ(Has(calls, "PixelStorei 0xcf5 4"), k.width % 4 != 0);
                DrawPicture(&texture, 32, 16, 32.0f + k.width, 16.0f + k.height);
                b_->ops->PopMatrix(b_);
                const Comparison c =
                    Compare(ReadRgba(704, 400), Composed(reference, k.width, k.height, 32, 16));
                EXPECT_GE(c.psnr, 40.0) << k.width << " " << c.maxDifference;
                EXPECT_LE(c.maxDifference, kMaxChannelDifferenceCpuConverted) << k.width;
                Finish();
            }
        });
}

TEST_F(OpenGlSceneTest, PixelBuffersFromVersionTwoPointOne)
{
    struct Case
    {
        const char* version;
        bool pbo;
    };
    for (const Case& k : {Case{"2.0", false}, Case{"2.1", true}})
        InFreshProcess(
            [this, k]
            {
                GlEnvironment environment(k.version);
                // The capture has to exist before Start, since the PBO line is logged while the
                // back end is set up. Start is given permission for pixel buffers in both cases,
                // so the version alone decides.
                LogCapture log("QelUi");
                ASSERT_TRUE(Start(&kQelOpenGlSceneV2Ops, 64, 64, true));
                EXPECT_EQ(b_->usePixelBuffers, k.pbo) << k.version;
                EXPECT_EQ(log.CountEqual(k.pbo ? "PBO enabled" : "PBO disabled"), 1u);
                Picture first(64, 64);
                QelOpenGlSceneTexture& texture = texture_;
                QelGlVirtualClearCalls();
                b_->ops->LoadYuvTexture(b_, &texture, &first.image);
                // Three planes with five binds each make 15, and two buffers for each plane make
                // 6. The index moves to 1 with this load and back to 0 with the next.
                EXPECT_EQ(CountPrefix(QelGlVirtualCalls(), "BindBuffer 0x88ec"), k.pbo ? 15u : 0u);
                EXPECT_EQ(texture.pixelBufferCount, k.pbo ? 6u : 0u);
                EXPECT_EQ(texture.pixelBufferIndex, k.pbo ? 1u : 0u);
                // Right after allocation the texture shows the new picture either way:
                // 5 binds a plane (both buffers sized, upload, refill, unbind).
                DrawPicture(&texture, 0, 0, 64, 64);
                b_->ops->PopMatrix(b_);
                const auto reference = first.Reference();
                ASSERT_FALSE(reference.empty());
                const Comparison c = Compare(ReadRgba(64, 64), Composed(reference, 64, 64, 0, 0));
                EXPECT_GE(c.psnr, 40.0) << k.version;
                // Through pixel buffers a load fills the other buffer of each
                // pair: the texture shows the picture before it.
                Picture second(64, 64);
                // A flat luma plane makes the second picture clearly differ from the first; with
                // equal pictures the check below could not tell which one is shown.
                std::memset(QelYuv420ImageGetStartPixelY(&second.image), 40,
                            QelYuv420ImageGetPitchY(&second.image) * 64);
                b_->ops->LoadYuvTexture(b_, &texture, &second.image);
                EXPECT_EQ(texture.pixelBufferIndex, 0u);
                // The frame before was popped, so a new one can begin. No clear is needed, as the
                // picture covers the whole view.
                BeginFrame();
                DrawPicture(&texture, 0, 0, 64, 64);
                b_->ops->PopMatrix(b_);
                const auto shown = k.pbo ? reference : second.Reference();
                ASSERT_FALSE(shown.empty());
                const Comparison d = Compare(ReadRgba(64, 64), Composed(shown, 64, 64, 0, 0));
                EXPECT_GE(d.psnr, 40.0) << k.version;
                Finish();
            });
}

TEST_F(OpenGlSceneTest, ChangingFromYuvToRgbaRecreatesTheTexture)
{
    ASSERT_TRUE(Start(&kQelOpenGlSceneV2Ops, 64, 64));
    Picture picture(64, 64);
    b_->ops->LoadYuvTexture(b_, &texture_, &picture.image);
    QelGlVirtualClearCalls();
    b_->ops->LoadYuvTexture(b_, &texture_, &picture.image); // same kind and size: region only
    EXPECT_EQ(CountPrefix(QelGlVirtualCalls(), "TexImage2D"), 0u);
    EXPECT_EQ(CountPrefix(QelGlVirtualCalls(), "TexSubImage2D"), 3u);

    std::vector<uint8_t> green(32 * 16 * 4);
    // Red and blue stay at the zero the vector starts with. Red 0 in the result then also rules
    // out the background, whose red is 32.
    for (size_t i = 0; i < green.size(); i += 4)
    {
        green[i + 1] = 255;
        green[i + 3] = 255;
    }
    QelMediaFormat rgba;
    QelMediaFormatConstruct(&rgba, QEL_MEDIAFORMAT_RGBA);
    QelVideoFrame frame;
    ASSERT_NE(QelVideoFrameConstruct_(&frame, green.data(), green.size(), 1, &rgba, 32, 16, 1, 1, 0,
                                      0, QelMallocAllocatorGet()),
              nullptr);
    QelGlVirtualClearCalls();
    // The texture still holds three planes here. A new TexImage2D at 32 x 16 in the record shows
    // that the storage was made afresh and not updated in place.
    b_->ops->LoadRgbaTexture(b_, &texture_, &frame);
    const auto calls = QelGlVirtualCalls();
    EXPECT_EQ(texture_.kind, 2u);
    EXPECT_TRUE(Has(calls, "TexImage2D 32x16 0x1908"));
    EXPECT_TRUE(Has(calls, "TexParameteri 0x2801 0x2601"));
    EXPECT_TRUE(Has(calls, "TexParameteri 0x2802 0x812f"));
    DrawPicture(&texture_, 0, 0, 64, 64);
    b_->ops->PopMatrix(b_);
    const auto pixels = ReadRgba(64, 64);
    EXPECT_EQ(Pixel(pixels, 10, 10)[0], 0);
    EXPECT_EQ(Pixel(pixels, 10, 10)[1], 255);
    QelVideoFrameDestruct(&frame);
    QelMediaFormatDestruct(&rgba);
}

// A screen detaching on another thread only queues its names; the drawing
// thread deletes them, once.
TEST_F(OpenGlSceneTest, NamesReleasedElsewhereAreDeletedOnTheDrawingThread)
{
    ASSERT_TRUE(Start(&kQelOpenGlSceneV2Ops, 64, 64));
    Picture picture(64, 64);
    b_->ops->LoadYuvTexture(b_, &texture_, &picture.image);
    QelGlVirtualClearCalls();
    // The join makes the release complete before the checks. The texture is reset at once, while
    // the GL calls are left for later.
    std::thread([&] { QelOpenGlSceneReleaseTexture_(b_, &texture_); }).join();
    EXPECT_TRUE(QelGlVirtualCalls().empty());
    EXPECT_EQ(texture_.textureCount, 0u);
    EXPECT_EQ(texture_.kind, 0u);
    QelOpenGlSceneDeleteQueuedNames_(b_);
    // The second call finds the queue empty, so the record holds a single deletion that covers the
    // three plane textures.
    QelOpenGlSceneDeleteQueuedNames_(b_);
    EXPECT_EQ(QelGlVirtualCalls(), std::vector<std::string>{"DeleteTextures 3"});
    // The screen's next picture makes its textures anew.
    b_->ops->LoadYuvTexture(b_, &texture_, &picture.image);
    EXPECT_EQ(texture_.textureCount, 3u);
    EXPECT_EQ(CountPrefix(QelGlVirtualCalls(), "TexImage2D"), 3u);
}

TEST_F(OpenGlSceneTest, JitterZeroDrawsTheUnshiftedPicture)
{
    for (const QelOpenGlSceneOps* table : {&kQelOpenGlSceneV2Ops, &kQelOpenGlSceneV1Ops})
    {
        ASSERT_TRUE(Start(table, 32, 32));
        const uint8_t red[3] = {255, 0, 0};
        b_->ops->SetColorAndAlpha(b_, red, 255);
        // The second call must cancel the first, not add to it. A shift left over to the right
        // would turn pixel 16 red, and one to the left would leave pixel 15 as background.
        b_->ops->JitterScene(b_, 8, 0); // shifted...
        b_->ops->JitterScene(b_, 0, 0); // ...and back
        b_->ops->DrawRect(b_, 0, 0, 16, 32);
        b_->ops->PopMatrix(b_);
        const auto pixels = ReadRgba(32, 32);
        EXPECT_EQ(Pixel(pixels, 15, 16)[0], 255);
        EXPECT_EQ(Pixel(pixels, 16, 16)[0], 32);
        Finish();
    }
}

TEST_F(OpenGlSceneTest, UnbalancedMatrixStacksStop)
{
    ASSERT_TRUE(Start(&kQelOpenGlSceneV2Ops, 16, 16));
    b_->ops->PopMatrix(b_); // back to the empty stack
    // A death test runs its statement in a child process, so the failed pop does not change the
    // stack used by the lines after it.
    EXPECT_DEATH(b_->ops->PopMatrix(b_), "ogs2->stackIndex >= 0");
    b_->ops->PushMatrix(b_);
    EXPECT_DEATH(b_->ops->InitFrame(b_), "ogs2->stackIndex == 0");
    // 31 pushes fill the stack; one more would write past it.
    for (int i = 1; i < QEL_OPENGL_SCENE_STACK_SIZE - 1; ++i)
        b_->ops->PushMatrix(b_);
    EXPECT_DEATH(b_->ops->PushMatrix(b_), "stackIndex \\+ 1 < QEL_OPENGL_SCENE_STACK_SIZE");
    for (int i = 0; i < QEL_OPENGL_SCENE_STACK_SIZE - 1; ++i)
        b_->ops->PopMatrix(b_);
    // Succeeds only if the pops brought the stack back to empty, since InitFrame asserts that.
    b_->ops->InitFrame(b_);
}

TEST_F(OpenGlSceneTest, ALowVersionIsRefused)
{
    InFreshProcess(
        [this]
        {
            GlEnvironment environment("1.4");
            scene_ = QelSceneCreateViewForTesting(16, 16);
            QelSceneRendererProperties props;
            QelSceneRendererPropertiesConstruct(&props);
            QelSceneRendererPropertiesSetOffScreen(&props, true);
            QelOpenGlScene2 storage;
            // The constructor is called directly because its result is what is tested: asked for
            // at least 2.0 on a 1.4 context, it must return null.
            EXPECT_EQ(QelOpenGlSceneConstruct(&storage.base, &kQelOpenGlSceneV2Ops, 2, 0, scene_,
                                              nullptr, 16, 16, &props, QelMallocAllocatorGet()),
                      nullptr);
        });
}

} // namespace
} // namespace qelui
