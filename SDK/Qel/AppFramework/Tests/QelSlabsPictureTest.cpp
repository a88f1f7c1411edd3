// What the slabs draw, read back from the off-screen scene, against a
// reference composed by another road: ffmpeg's swscale turns each test
// frame's colour into RGB (BT.601, studio range) and the test paints it at
// the rectangles the runtime's layout maker gives for that many tiles. The
// one-point bands along tile edges (borders, filtering) are left out of the
// comparison. Name labels must change nothing outside their tiles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "QelSlabsTestSupport.h"

namespace qelslabs
{
namespace
{

struct Yuv
{
    uint8_t y, u, v;
};

const Yuv kColours[9] = {{81, 90, 240},   {145, 54, 34},  {41, 240, 110},
                         {210, 16, 146},  {170, 166, 16}, {106, 202, 222},
                         {128, 128, 128}, {60, 150, 100}, {190, 100, 160}};

// Each colour as RGB, converted by ffmpeg from a 2x2 yuv420p picture.
std::vector<std::array<uint8_t, 3>> RgbFromFfmpeg()
{
    const std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    const std::string in = dir + "/qel-slabs-colours-" + std::to_string(getpid()) + ".yuv";
    const std::string out = in + ".rgb";
    {
        std::ofstream f(in, std::ios::binary);
        for (const Yuv& c : kColours)
        {
            const char frame[6] = {char(c.y), char(c.y), char(c.y),
                                   char(c.y), char(c.u), char(c.v)};
            f.write(frame, 6);
        }
    }
    const std::string command =
        "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 2x2 -i " + in +
        " -vf scale=flags=bilinear+full_chroma_int+accurate_rnd:in_range=tv:in_color_matrix=bt601"
        " -f rawvideo -pix_fmt rgb24 " +
        out;
    std::vector<std::array<uint8_t, 3>> rgb;
    if (std::system(command.c_str()) == 0)
    {
        std::ifstream f(out, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                                      std::istreambuf_iterator<char>());
        for (size_t i = 0; i < 9 && bytes.size() >= (i + 1) * 12; ++i)
            rgb.push_back(
                {uint8_t(bytes[i * 12]), uint8_t(bytes[i * 12 + 1]), uint8_t(bytes[i * 12 + 2])});
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return rgb;
}

std::vector<QelRectangle> RuntimeLayout(uint32_t n, uint32_t width, uint32_t height)
{
    QelLayoutMaker maker;
    QelLayoutMakerConstruct(&maker, 16, 9, 30, 0, true, true, true, QelMallocAllocatorGet());
    std::vector<QelRectangle> rects(n);
    EXPECT_TRUE(QelLayoutMakerGetLayout(&maker, n, ~0u, width, height, rects.data(), nullptr));
    QelLayoutMakerDestruct(&maker);
    return rects;
}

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

} // namespace
} // namespace qelslabs
