// Background map clean-up: the isolated-block rules, propagation to the
// lower layer, zero-vector SADs, and an outcome that does not depend on the
// order in which image threads run their bands.
#include <gtest/gtest.h>

#include <string>

#include "QelH264EncMe.h"
#include "QelH264EncMeTestUtil.h"
#include "SDK/Qel/Video/Common/Tests/QelVideoTestSupport.h"

using namespace qel_enc_test;

namespace
{

class QelH264EncMeBgdTest : public QelVideoTest
{
  protected:
    QelTestAllocator allocator_;
};

// Rows of '#' (background) and '.' into / out of a layer's flags.
void SetMap(Layer& layer, const std::vector<std::string>& rows)
{
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size(); ++c)
            layer.meInfo[r * layer.lyr.mbWidth + c].bkgFlags = rows[r][c] == '#' ? 7 : 0;
}

std::vector<std::string> GetMap(const Layer& layer)
{
    std::vector<std::string> rows(layer.lyr.mbHeight, std::string(layer.lyr.mbWidth, '.'));
    for (uint32_t a = 0; a < layer.lyr.numMbs; ++a)
        if ((layer.meInfo[a].bkgFlags & 7) == 7)
            rows[a / layer.lyr.mbWidth][a % layer.lyr.mbWidth] = '#';
    return rows;
}

void RunBands(Layer& layer, const std::vector<std::pair<uint32_t, uint32_t>>& bands)
{
    for (auto [first, last] : bands)
        QelSetBgdBlSnapshot_(&layer.lyr, 0, &first, &last);
    for (auto [first, last] : bands)
        QelSetBgdBl_(&layer.lyr, 0, &first, &last);
}

} // namespace

TEST_F(QelH264EncMeBgdTest, IsolatedBlocksLoseOrGainTheirFlag)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> in, out;
    };
    const Case cases[] = {
        {"lone", {"...", ".#.", "..."}, {"...", "...", "..."}},
        {"column between non-background columns", {".#.", ".#.", ".#."}, {"...", "...", "..."}},
        {"corner gains", {".##", "###", "###"}, {"###", "###", "###"}},
        {"edge keeps", {"#..", "#..", "#.."}, {"#..", "#..", "#.."}},
    };
    for (const Case& c : cases)
    {
        Layer layer(48, 48, 128, 64, 48);
        SetMap(layer, c.in);
        layer.meInfo[5].bkgFlags |= 8; // bit 3 survives every change
        RunBands(layer, {{0, layer.lyr.numMbs - 1}});
        EXPECT_EQ(c.out, GetMap(layer)) << c.name;
        EXPECT_EQ(8, layer.meInfo[5].bkgFlags & 8) << c.name;
    }
}

// Two bands run in either order give one result: each reads the other's
// macroblocks as they were at the barrier.
TEST_F(QelH264EncMeBgdTest, BandsRunInAnyOrderGiveOneResult)
{
    const std::vector<std::string> map = {"#.#.#", "##.##", ".#.#.", "#####", "#.#.#", "..###"};
    Layer a(80, 96, 128, 64, 80), b(80, 96, 128, 64, 80);
    SetMap(a, map);
    SetMap(b, map);
    const uint32_t split = 3 * 5 - 2; // mid-row
    RunBands(a, {{0, split - 1}, {split, 29}});
    RunBands(b, {{split, 29}, {0, split - 1}});
    EXPECT_EQ(GetMap(a), GetMap(b));

    // A column split after its first macroblock: with live reads the first
    // band to run would decide whether the middle block survives.
    Layer c(16, 48, 64, 32, 16), d(16, 48, 64, 32, 16);
    SetMap(c, {".", "#", "."});
    SetMap(d, {".", "#", "."});
    RunBands(c, {{0, 0}, {1, 2}});
    RunBands(d, {{1, 2}, {0, 0}});
    const std::vector<std::string> expected = {"#", ".", "."};
    EXPECT_EQ(expected, GetMap(c));
    EXPECT_EQ(expected, GetMap(d));
}

TEST_F(QelH264EncMeBgdTest, PropagationAndZeroVectorSads)
{
    Picture input(allocator_, 32, 32, false), ref(allocator_, 32, 32, true);
    ASSERT_TRUE(input.Ok() && ref.Ok());
    input.Fill([](int x, int) { return uint8_t(10 + x); }, RandomContent(1));
    ref.Fill([](int x, int) { return uint8_t(12 + x); }, RandomContent(1));
    Layer upper(64, 64, 128, 64, 64),
        lower(32, 32, ref.Get()->pitchY, ref.Get()->pitchC, input.Get()->pitchY);
    QelImage recon{};
    recon.tFrameIdx = 0;
    upper.lyr.reconPic = &recon;
    lower.lyr.reconPic = &recon;
    upper.lyr.lowerLyr = &lower.lyr;
    lower.lyr.upperLyr = &upper.lyr;
    lower.lyr.input = input.Get();
    lower.frameList.refPicList0[0] = ref.Get();
    SetMap(upper, {"####", "####", "#..#", "####"});
    upper.meInfo[0].bkgFrames = -3;
    upper.meInfo[10].bkgFlags |= 8;
    lower.meInfo[3].bkgFrames = 9;
    const uint32_t first[2] = {0, 0}, last[2] = {3, 15};
    QelSetBgdBlSnapshot_(&upper.lyr, 1, first, last);
    QelSetBgdBl_(&upper.lyr, 1, first, last);
    // Upper-left quarter all background: the lower macroblock takes u0's
    // flags and both count one more picture.
    EXPECT_EQ(7, lower.meInfo[0].bkgFlags);
    EXPECT_EQ(4, upper.meInfo[0].bkgFrames);
    EXPECT_EQ(1, lower.meInfo[0].bkgFrames);
    // The lower quarters hold the non-background macroblocks 9 and 10.
    EXPECT_EQ(0, lower.meInfo[2].bkgFlags);
    EXPECT_EQ(8, lower.meInfo[3].bkgFlags);
    EXPECT_EQ(8, upper.meInfo[10].bkgFlags);
    EXPECT_EQ(0, upper.meInfo[15].bkgFlags);
    EXPECT_EQ(0, lower.meInfo[3].bkgFrames);
    // Every sample differs by 2.
    for (uint32_t j = 0; j < 4; ++j)
        EXPECT_EQ(512u, lower.meInfo[j].zeroMvSad);
}
