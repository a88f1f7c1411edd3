// What the slabs draw, read back from the off-screen scene, against a
// reference composed by another road: ffmpeg's swscale turns each test
// frame's colour into RGB (BT.601, studio range) and the test paints it at
// the rectangles the runtime's layout maker gives for that many tiles. The
// one-point bands along tile edges (borders, filtering) are left out of the
// comparison. Name labels must change nothing outside their tiles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "QelSlabsTestSupport.h"

namespace qelslabs
{
namespace
{

bool NearAnEdge(const std::vector<QelRectangle>& rects, int32_t x, int32_t y)
{
    for (const QelRectangle& r : rects)
    {
        const bool insideOuter =
            x >= r.minX - 2 && x < r.maxX + 2 && y >= r.minY - 2 && y < r.maxY + 2;
        const bool insideInner =
            x >= r.minX + 2 && x < r.maxX - 2 && y >= r.minY + 2 && y < r.maxY - 2;
        if (insideOuter && !insideInner)
            return true;
    }
    return false;
}

bool Inside(const std::vector<QelRectangle>& rects, int32_t x, int32_t y)
{
    for (const QelRectangle& r : rects)
    {
        if (x >= r.minX && x < r.maxX && y >= r.minY && y < r.maxY)
            return true;
    }
    return false;
}

constexpr uint32_t kWidth = 640, kHeight = 360;

TEST_F(SlabsTest, TilesShowTheirFramesWhereTheLayoutMakerPutsThem)
{
    const std::vector<std::array<uint8_t, 3>> rgb = RgbFromFfmpeg();
    ASSERT_EQ(rgb.size(), 9u) << "ffmpeg converted no colours";
    std::vector<std::unique_ptr<FlatFrame>> frames;
    for (const Yuv& c : kColours)
        frames.push_back(std::make_unique<FlatFrame>(64, 36, c.y, c.u, c.v));
    for (uint32_t n = 1; n <= 9; ++n)
    {
        SCOPED_TRACE(n);
        ASSERT_TRUE(Make(kWidth, kHeight));
        const auto streams = Streams(n, QEL_CONFERENCE_SCENE_SOURCE_VIDEO, true);
        Frame();
        for (uint32_t i = 0; i < n; ++i)
            QelConferenceSceneStreamRender(streams[i], frames[i]->get());
        Frame();
        const std::vector<uint8_t> plain = pixels_;
        const std::vector<QelRectangle> rects = RuntimeLayout(n, kWidth, kHeight);

        double squared = 0;
        size_t count = 0;
        const uint8_t* background = slabs_.scene.backgroundColor;
        for (int32_t y = 0; y < int32_t(kHeight); ++y)
        {
            for (int32_t x = 0; x < int32_t(kWidth); ++x)
            {
                if (NearAnEdge(rects, x, y))
                    continue;
                std::array<uint8_t, 3> expected = {background[0], background[1], background[2]};
                for (uint32_t i = 0; i < n; ++i)
                {
                    const QelRectangle& r = rects[getConferenceSceneLayoutIndex(streams[i])];
                    if (x >= r.minX && x < r.maxX && y >= r.minY && y < r.maxY)
                        expected = rgb[i];
                }
                const auto got = Pixel(x, y);
                for (int k = 0; k < 3; ++k)
                    squared += (double(got[k]) - expected[k]) * (double(got[k]) - expected[k]);
                count += 3;
            }
        }
        const double mse = squared / count;
        const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
        EXPECT_GE(psnr, 35.0);

        // Labels: every changed pixel lies inside a tile, and some change.
        QelSlabsEnableLabels(&slabs_, true);
        Frame();
        size_t changed = 0, outside = 0;
        for (int32_t y = 0; y < int32_t(kHeight); ++y)
        {
            for (int32_t x = 0; x < int32_t(kWidth); ++x)
            {
                const size_t at = (size_t(kHeight - 1 - y) * kWidth + x) * 4;
                if (std::memcmp(&plain[at], &pixels_[at], 3) == 0)
                    continue;
                ++changed;
                outside += !Inside(rects, x, y);
            }
        }
        EXPECT_GT(changed, 0u);
        EXPECT_EQ(outside, 0u);
        TearDown();
        SetUp();
    }
}

// Depth testing is left on only while a preview sits over a tile: in the
// other layouts it would change no pixel. Each layout, names shown, drawn
// as the slabs choose and again with depth testing forced on, must read
// back byte for byte the same.
TEST_F(SlabsTest, DepthTestingIsOnOnlyForAPreviewOverATileAndChangesNoPixel)
{
    const struct
    {
        uint32_t remote, local;
        bool pip;
    } kCases[] = {{1, 0, false}, {2, 0, false}, {3, 0, false}, {4, 0, false}, {6, 0, false},
                  {9, 0, false}, {2, 1, false}, {1, 1, true},  {4, 1, true}};
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.remote << " remote, " << c.local << " local, pip " << c.pip);
        ASSERT_TRUE(Make(kWidth, kHeight));
        if (c.pip)
            QelSlabsSetPreviewMode(&slabs_, QEL_SLABS_PREVIEW_PIP);
        QelSlabsEnableLabels(&slabs_, true);
        std::vector<QelConferenceSceneStream*> streams =
            Streams(c.remote, QEL_CONFERENCE_SCENE_SOURCE_VIDEO, true);
        for (QelConferenceSceneStream* l :
             Streams(c.local, QEL_CONFERENCE_SCENE_SOURCE_VIDEO, false))
            streams.push_back(l);
        Frame();
        std::vector<std::unique_ptr<FlatFrame>> frames;
        for (size_t i = 0; i < streams.size(); ++i)
        {
            const Yuv& colour = kColours[i % 9];
            frames.push_back(std::make_unique<FlatFrame>(64, 36, colour.y, colour.u, colour.v));
            QelConferenceSceneStreamRender(streams[i], frames.back()->get());
        }
        Frame();
        EXPECT_EQ(slabs_.scene.depthTest.load(), c.pip);
        const std::vector<uint8_t> chosen = pixels_;
        QelSceneEnableDepthTest(&slabs_.scene, true);
        Frame();
        ASSERT_TRUE(slabs_.scene.depthTest.load()) << "the slabs laid the tiles out again";
        EXPECT_TRUE(chosen == pixels_);
        TearDown();
        SetUp();
    }
}

} // namespace
} // namespace qelslabs
