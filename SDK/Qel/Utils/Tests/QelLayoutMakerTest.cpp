// Rectangles, motion profiles, the tile-layout table and the layout maker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SDK/Qel/Os/QelInit.h"
#include "QelLayoutMaker.h"
#include "QelLayoutTable.h"
#include "QelMotionProfile.h"
#include "QelRectangle.h"

namespace
{
// Returns n rectangles, or an empty vector when the maker refuses, which is why callers compare
// the size with n before indexing. The groups are always requested but handed out only on demand.
std::vector<QelRectangle> Layout(QelLayoutMaker* maker, uint32_t n, uint32_t k, uint32_t w,
                                 uint32_t h, std::vector<uint32_t>* groups = nullptr)
{
    std::vector<QelRectangle> rects(n);
    std::vector<uint32_t> g(n);
    if (!QelLayoutMakerGetLayout(maker, n, k, w, h, rects.data(), g.data()))
        return {};
    if (groups)
        *groups = g;
    return rects;
}

// Writes each rectangle as (minX, minY, maxX, maxY) followed by a space. The expected strings in
// the tests therefore end in a space too.
std::string Str(const std::vector<QelRectangle>& rects)
{
    std::string s;
    for (const auto& r : rects)
        s += "(" + std::to_string(r.minX) + ", " + std::to_string(r.minY) + ", " +
             std::to_string(r.maxX) + ", " + std::to_string(r.maxY) + ") ";
    return s;
}

// Owns a maker for 16:9 tiles together with the Os initialisation it needs. Construction follows
// QelOsInitialize and destruction precedes QelOsUninitialize. Some tests keep two of these alive
// at once, so the initialisation calls nest.
struct Maker
{
    QelLayoutMaker maker;
    Maker(uint32_t cropW = 0, uint32_t cropH = 0, bool equal = false, bool strict = false,
          bool exact = false)
    {
        EXPECT_TRUE(QelOsInitialize());
        QelLayoutMakerConstruct(&maker, 16, 9, cropW, cropH, equal, strict, exact,
                                QelMallocAllocatorGet());
    }
    ~Maker()
    {
        QelLayoutMakerDestruct(&maker);
        QelOsUninitialize();
    }
};
} // namespace

TEST(QelRectangle, ConstructionMovesAndQueries)
{
    QelRectangle r;
    // Position and size, not two corners: the right edge is 10 + 30 = 40 and the bottom 20 + 40 =
    // 60.
    QelRectangleConstruct(&r, 10, 20, 30, 40);
    EXPECT_EQ(QelRectangleGetRight(&r), 40);
    EXPECT_EQ(QelRectangleGetBottom(&r), 60);
    // The size stays 30 by 40, so the minimum corner becomes (70, 60).
    QelRectangleMoveToMax(&r, 100, 100);
    EXPECT_EQ(r.minX, 70);
    EXPECT_EQ(r.minY, 60);
    // The maximum corner stays at (100, 100) and the minimum moves to 100 - 10 = 90.
    QelRectangleResizeFromMax(&r, 10, 10);
    EXPECT_EQ(r.minX, 90);
    QelRectangleMoveTo(&r, 0, 0);
    QelRectangleSetWidth(&r, 5);
    EXPECT_EQ(QelRectangleGetWidth(&r), 5);
    EXPECT_TRUE(QelRectangleContains(&r, 5, 10)); // edges included
    EXPECT_FALSE(QelRectangleContains(&r, 6, 10));
    QelRectangle m;
    QelRectangleConstructMaxAndSize(&m, 5, 10, 5, 10);
    EXPECT_TRUE(QelRectangleEqual(&r, &m));

    QelRectangle a, b, out;
    QelRectangleConstructMinAndMax(&a, 0, 0, 10, 10);
    QelRectangleConstructMinAndMax(&b, 20, 20, 30, 30);
    QelRectangleIntersect(&a, &b, &out);
    // Disjoint rectangles give an empty result, not an inverted one: the minimum is the larger
    // one, 20, and the maximum is held at no less than that. The overlap test for the layout maker
    // relies on this.
    EXPECT_EQ(Str({out}), "(20, 20, 20, 20) ");
    QelRectangleConstructMinAndMax(&b, 5, -5, 30, 8);
    QelRectangleIntersect(&a, &b, &out);
    EXPECT_EQ(Str({out}), "(5, 0, 10, 8) ");

    // Fit shrinks inside, cover grows around, both about the centre.
    QelRectangleConstructMinAndMax(&a, 0, 0, 1600, 1200);
    QelRectangleResizeToAspectRatio(&a, 16, 9, true);
    // Width 1600 allows a height of 900, and the 300 left over are split into 150 above and below.
    EXPECT_EQ(Str({a}), "(0, 150, 1600, 1050) ");
    QelRectangleConstructMinAndMax(&a, 0, 0, 1600, 1200);
    QelRectangleResizeToAspectRatio(&a, 16, 9, false);
    // Height 1200 needs a width of 2133, which is 533 more than before. Half of that, truncated,
    // goes to the left, and -266 + 2133 = 1867.
    EXPECT_EQ(Str({a}), "(-266, 0, 1867, 1200) ");
    // A zero in the ratio leaves the rectangle as it was.
    QelRectangleResizeToAspectRatio(&a, 0, 9, false);
    EXPECT_EQ(Str({a}), "(-266, 0, 1867, 1200) ");
}

TEST(QelMotionProfile, PositionsAndContinuity)
{
    // Must run before the defaults are fetched.
    ASSERT_TRUE(QelMotionProfileInitialize_());
    const QelMotionProfile* vel =
        QelConstVelMotionProfileGetBase(QelConstVelMotionProfileGetDefault());
    const QelMotionProfile* acc =
        QelConstAccelMotionProfileGetBase(QelConstAccelMotionProfileGetDefault());
    const QelMotionProfile* jerk =
        QelConstJerkMotionProfileGetBase(QelConstJerkMotionProfileGetDefault());
    // Positions outside 0 to 1 are held at the ends. The other values follow from phase lengths.
    // For acc, speeding up during the first 0.25 gives a top speed of 1 / (1 - 0.25) = 4/3 and so
    // 4/3 * 0.25 / 2 = 1/6 at x = 0.25. For jerk, speeding up takes 0.375, the top speed is 1 / (1
    // - 0.375) = 1.6, and 1.6 * 0.375 / 2 = 0.3 at x = 0.375.
    struct
    {
        const QelMotionProfile* p;
        double x, position;
    } cases[] = {
        {vel, -1, 0},           {vel, 0.3, 0.3},    {vel, 2, 1},
        {acc, 0.25, 1.0 / 6},   {acc, 0.5, 0.5},    {acc, 0.75, 5.0 / 6},
        {acc, 1.5, 1},          {acc, -0.1, 0},     {jerk, 0.125, 1.0 / 60},
        {jerk, 0.25, 7.0 / 60}, {jerk, 0.375, 0.3}, {jerk, 0.5, 0.5},
        {jerk, 1, 1},           {jerk, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(QelMotionProfileGetPosition(c.p, c.x), c.position, 1e-12) << c.x;
    // Continuous and rising across the phase boundaries.
    for (const QelMotionProfile* p : {acc, jerk})
    {
        double previous = 0;
        for (int i = 1; i <= 10000; ++i)
        {
            const double x = i / 10000.0;
            const double position = QelMotionProfileGetPosition(p, x);
            EXPECT_GE(position, previous - 1e-15);
            // The highest top speed of the two is 1.6, so a step of 1/10000 moves at most 1.6e-4.
            // A jump at a phase boundary would exceed the bound.
            EXPECT_LT(position - previous, 3e-4) << x;
            previous = position;
        }
    }
    QelConstAccelMotionProfile a;
    // The acceleration phase must be longer than 0 and shorter than 0.5, both ends excluded.
    EXPECT_EQ(QelConstAccelMotionProfileConstructEx(&a, 0.5), nullptr);
    EXPECT_EQ(QelConstAccelMotionProfileConstructEx(&a, 0), nullptr);
    QelConstJerkMotionProfile j;
    EXPECT_EQ(QelConstJerkMotionProfileConstructEx(&j, 0.375, 0.2), nullptr); // t1 >= a - t1
    EXPECT_EQ(QelConstJerkMotionProfileConstructEx(&j, 0.5, 0.1), nullptr);
    ASSERT_NE(QelConstJerkMotionProfileConstructEx(&j, 0.4, 0.1), nullptr);
    // Speeding up and slowing down mirror each other, so half the time gives half the way whatever
    // the phase lengths are.
    EXPECT_NEAR(QelMotionProfileGetPosition(QelConstJerkMotionProfileGetBase(&j), 0.5), 0.5, 1e-12);
    // The defaults are torn down here so that the check below depends on QelOsInitialize building
    // them again.
    QelMotionProfileUninitialize_();

    // The Utils module table builds the defaults as well.
    ASSERT_TRUE(QelOsInitialize());
    EXPECT_NEAR(
        QelMotionProfileGetPosition(
            QelConstAccelMotionProfileGetBase(QelConstAccelMotionProfileGetDefault()), 0.25),
        1.0 / 6, 1e-12);
    QelOsUninitialize();
}

TEST(QelLayoutTable, CountsBoundsAndCoverage)
{
    const uint32_t counts[] = {1,  1,  3, 5, 12, 22, 29, 35, 28, 37, 35, 46, 23, 38, 37, 31,
                               12, 10, 9, 5, 6,  7,  10, 6,  6,  7,  6,  10, 7,  5,  6,  7};
    // The table is indexed by the tile count itself, so entry 0 exists but is empty, while counts
    // starts at one tile.
    EXPECT_EQ(_layoutTable[0].count, 0u);
    uint32_t total = 0, gaps = 0, fixed = 0;
    for (uint32_t n = 1; n <= 32; ++n)
    {
        ASSERT_EQ(_layoutTable[n].count, counts[n - 1]) << n;
        bool hasEqual = false;
        for (uint32_t i = 0; i < _layoutTable[n].count; ++i)
        {
            const QelLayout& l = _layoutTable[n].layouts[i];
            SCOPED_TRACE(std::to_string(n) + " tiles, layout " + std::to_string(i));
            ASSERT_LE(l.columns, 90u);
            ASSERT_LE(l.rows, 37u);
            EXPECT_EQ(l.normal, 1);
            // One counter for each grid cell, stored row by row. A tile is a square of size by
            // size cells.
            std::vector<int> cells(l.columns * l.rows, 0);
            uint32_t covered = 0;
            for (uint32_t t = 0; t < n; ++t)
            {
                const QelLayoutTile& tile = l.tiles[t];
                ASSERT_GE(tile.size, 1u);
                ASSERT_LE(tile.size, 13u);
                // These bounds have to abort the test on failure, because the loops below use them
                // to index cells.
                ASSERT_LE(tile.x + tile.size, l.columns);
                ASSERT_LE(tile.y + tile.size, l.rows);
                if (t > 0)
                {
                    EXPECT_LE(tile.size, l.tiles[t - 1].size); // largest first
                }
                for (uint32_t y = tile.y; y < tile.y + tile.size; ++y)
                    for (uint32_t x = tile.x; x < tile.x + tile.size; ++x)
                        ASSERT_EQ(cells[y * l.columns + x]++, 0); // no overlap
                covered += tile.size * tile.size;
            }
            // As no cell is taken twice, the summed tile areas equal the grid area exactly when
            // there is no gap.
            EXPECT_EQ(l.fills, covered == l.columns * l.rows ? 1 : 0);
            if (i > 0) // ascending width : height, which the snap intervals need
            {
                const QelLayout& p = _layoutTable[n].layouts[i - 1];
                // Compares p.columns / p.rows with l.columns / l.rows by cross-multiplying, which
                // avoids rounding. Equal ratios are allowed.
                EXPECT_LE(uint64_t{p.columns} * l.rows, uint64_t{l.columns} * p.rows);
            }
            // One such layout per count is enough. The equal-size maker further down is expected
            // to succeed for all counts from 1 to 32.
            hasEqual |= QelLayoutHasEqualSizes(&l, n, n);
            gaps += !l.fills;
            fixed += !l.transposed;
        }
        EXPECT_TRUE(hasEqual) << n;
        total += _layoutTable[n].count;
    }
    EXPECT_EQ(total, 502u);
    EXPECT_EQ(gaps, 39u);
    EXPECT_EQ(fixed, 11u);
}

// The table source is generated and committed; regenerating it must give the
// same text, and the renderings of every layout are left in the build tree.
TEST(QelLayoutTable, MatchesTheGeneratorAndRendersEveryLayout)
{
    namespace fs = std::filesystem;
    const fs::path source = fs::path(QEL_TEST_SOURCE_DIR).parent_path();
    // Three levels up from Utils lies the root that holds both SDK and Tools.
    const fs::path tool =
        source.parent_path().parent_path().parent_path() / "Tools/TileLayoutGen/tilelayoutgen.py";
    const fs::path out = fs::path(QEL_TEST_BINARY_DIR) / "TileLayouts";
    // Images from an earlier run would otherwise be included in the count below.
    fs::remove_all(out);
    fs::create_directories(out);
    // The paths are quoted for the shell, so spaces in them do no harm.
    const std::string command = "python3 '" + tool.string() + "' --cpp '" +
                                (out / "QelLayoutTable.cpp").string() + "' --png-dir '" +
                                out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto slurp = [](const fs::path& p)
    {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    EXPECT_EQ(slurp(out / "QelLayoutTable.cpp"), slurp(source / "QelLayoutTable.cpp"))
        << "regenerate SDK/Qel/Utils/QelLayoutTable.cpp with the tool";
    size_t pngs = 0;
    for (const auto& entry : fs::directory_iterator(out))
    {
        // The regenerated source lies in the same directory and is skipped.
        if (entry.path().extension() != ".png")
            continue;
        ++pngs;
        EXPECT_EQ(slurp(entry.path()).substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
    // One image per layout, the same total the table test adds up.
    EXPECT_EQ(pngs, 502u);
}

TEST(QelLayoutMaker, ExactRectanglesForOneToFourTiles)
{
    struct
    {
        uint32_t n, k, w, h, cropW, cropH;
        const char* rects;
    } cases[] = {
        {1, 0, 1600, 900, 0, 0, "(0, 0, 1600, 900) "},
        {1, 0, 1600, 1200, 0, 0, "(0, 150, 1600, 1050) "},
        {2, 0, 1600, 900, 0, 0, "(0, 225, 800, 675) (800, 225, 1600, 675) "},
        {2, 0, 900, 1600, 0, 0, "(0, 294, 900, 800) (0, 800, 900, 1306) "},
        {3, 3, 1500, 1000, 0, 0, "(375, 78, 1125, 499) (0, 499, 750, 921) (750, 499, 1500, 921) "},
        {3, 1, 1500, 1000, 0, 0,
         "(157, 0, 1342, 666) (157, 666, 749, 1000) (749, 666, 1342, 1000) "},
        {4, 4, 1280, 720, 0, 0,
         "(0, 0, 640, 360) (640, 0, 1280, 360) (0, 360, 640, 720) (640, 360, 1280, 720) "},
        {4, 1, 1280, 720, 10, 10,
         "(0, 60, 960, 660) (960, 60, 1280, 260) (960, 260, 1280, 460) (960, 460, 1280, 660) "},
    };
    for (const auto& c : cases)
    {
        // Crop limits are fixed at construction, so each case needs its own maker.
        Maker m(c.cropW, c.cropH);
        EXPECT_EQ(Str(Layout(&m.maker, c.n, c.k, c.w, c.h)), c.rects)
            << c.n << " tiles, " << c.k << " important";
    }
}

TEST(QelLayoutMaker, GroupsOptionsAndRefusals)
{
    Maker m;
    std::vector<uint32_t> groups;
    auto rects = Layout(&m.maker, 3, 1, 1500, 1000, &groups);
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(groups, (std::vector<uint32_t>{0, 1, 1})); // sizes 2, 1, 1
    // Equal groups mean equal sizes, up to the rounding of the grid lines.
    EXPECT_NEAR(rects[1].maxX - rects[1].minX, rects[2].maxX - rects[2].minX, 1);

    // Has room for 33, so the larger of the two refused counts is turned down for its value and
    // not for lack of space.
    QelRectangle r[33];
    EXPECT_FALSE(QelLayoutMakerGetLayout(&m.maker, 0, 0, 100, 100, r, nullptr));
    EXPECT_FALSE(QelLayoutMakerGetLayout(&m.maker, 33, 0, 100, 100, r, nullptr));

    // With equal sizes and every tile important only one-size layouts qualify.
    Maker equal(0, 0, true);
    for (uint32_t n = 1; n <= 32; ++n)
    {
        auto all = Layout(&equal.maker, n, 0, 1920, 1080, &groups);
        ASSERT_EQ(all.size(), n);
        for (uint32_t g : groups)
            EXPECT_EQ(g, 0u) << n;
    }
}

// Sweeps both makers over all counts and a range of areas, from tiny to large and from wide to
// tall. One tile with two important ones is among the cases, so an important count above the tile
// count must still give a layout.
TEST(QelLayoutMaker, EveryCountGivesDisjointTilesInsideTheArea)
{
    Maker plain;
    Maker cropped(20, 10, false, true, true);
    for (QelLayoutMaker* maker : {&plain.maker, &cropped.maker})
        for (uint32_t n = 1; n <= 32; ++n)
            for (uint32_t w : {160u, 333u, 640u, 1280u, 1920u, 3840u})
                for (uint32_t h : {90u, 480u, 721u, 1080u, 2160u})
                    for (uint32_t k : {0u, 1u, 2u})
                    {
                        SCOPED_TRACE(std::to_string(n) + " tiles in " + std::to_string(w) + "x" +
                                     std::to_string(h) + ", " + std::to_string(k) + " important");
                        const auto rects = Layout(maker, n, k, w, h);
                        ASSERT_EQ(rects.size(), n);
                        for (size_t i = 0; i < n; ++i)
                        {
                            const QelRectangle& a = rects[i];
                            ASSERT_TRUE(a.minX >= 0 && a.minY >= 0 && a.maxX <= int32_t(w) &&
                                        a.maxY <= int32_t(h))
                                << Str({a});
                            // Guards against rounding a tile away, which is most likely with 32
                            // tiles in 160x90.
                            ASSERT_TRUE(a.minX < a.maxX && a.minY < a.maxY) << Str({a});
                            for (size_t j = 0; j < i; ++j)
                            {
                                QelRectangle o;
                                QelRectangleIntersect(&a, &rects[j], &o);
                                // Tiles may share an edge: an intersection without width or height
                                // counts as disjoint.
                                ASSERT_TRUE(o.minX == o.maxX || o.minY == o.maxY)
                                    << Str({a, rects[j]});
                            }
                        }
                    }
}

TEST(QelLayoutMaker, SnapResize)
{
    Maker m;
    // Two tiles: 32:9 side by side or 16:18 stacked; 32:9 is admissible.
    uint32_t w = 1600, h = 450;
    // The size is passed in and out through w and h. The values 125 and 0 are the lower limits,
    // and 10000 twice the upper ones. The last two flags keep the width or the height. Here
    // 1600:450 is already 32:9, so nothing changes.
    QelLayoutMakerSnapResize(&m.maker, 2, 0, &w, &h, 1600, 450, 125, 0, 10000, 10000, false, false);
    EXPECT_EQ(w, 1600u);
    EXPECT_EQ(h, 450u);
    // Inside an interval a size below the minimum stays as it is.
    w = 64;
    h = 18;
    // 64:18 is exactly 32:9, so the minimum width of 125 is not enforced on it.
    QelLayoutMakerSnapResize(&m.maker, 2, 0, &w, &h, 64, 18, 125, 0, 10000, 10000, false, false);
    EXPECT_EQ(w, 64u);
    // A free snap projects a size between the intervals onto the nearer bound.
    w = 1600;
    h = 700; // between 16:18 and 32:9, nearer 32:9
    QelLayoutMakerSnapResize(&m.maker, 2, 0, &w, &h, 1600, 700, 125, 0, 10000, 10000, false, false);
    // Both sides are whole numbers, so the ratio can only be met approximately.
    EXPECT_NEAR(double(w) / h, 32.0 / 9, 0.01) << w << "x" << h;
    // Keeping the width derives the height from the closest interval.
    w = 1000;
    h = 1000;
    QelLayoutMakerSnapResize(&m.maker, 2, 0, &w, &h, 1600, 900, 125, 0, 10000, 10000, true, false);
    EXPECT_EQ(w, 1000u);
    EXPECT_EQ(h, 281u); // 1000 * 9 / 32, truncated
    w = 1000;
    h = 1000;
    QelLayoutMakerSnapResize(&m.maker, 2, 0, &w, &h, 1600, 900, 125, 0, 10000, 10000, false, true);
    EXPECT_EQ(h, 1000u);
    EXPECT_EQ(w, 3556u); // ceil(1000 * 32 / 9)
    w = 1000;
    h = 1000;
    // The width for height 1000 would be 3556, above the limit of 3000. The limit wins over the
    // kept height, which is then derived anew from the capped width.
    QelLayoutMakerSnapResize(&m.maker, 2, 0, &w, &h, 1600, 900, 125, 0, 3000, 10000, false, true);
    EXPECT_EQ(w, 3000u);
    EXPECT_EQ(h, 843u); // 3000 * 9 / 32
    // Nothing for no tiles.
    w = 7;
    h = 9;
    QelLayoutMakerSnapResize(&m.maker, 0, 0, &w, &h, 1, 1, 125, 0, 10000, 10000, false, false);
    EXPECT_EQ(w, 7u);

    // A free snap always ends at a size that some layout (in some
    // orientation) covers within the crop limits.
    auto covered = [](uint32_t n, uint64_t w, uint64_t h)
    {
        // Must agree with the crop limits of the maker below: 10 percent cropped leaves 90.
        const uint64_t aw = 16, ah = 9, kept = 90;
        for (uint32_t i = 0; i < _layoutTable[n].count; ++i)
        {
            const QelLayout& l = _layoutTable[n].layouts[i];
            for (int t = 0; t < 2; ++t)
            {
                const uint64_t c = t ? l.rows : l.columns, r = t ? l.columns : l.rows;
                if (c * aw * kept * h <= r * ah * 100 * w && r * ah * kept * w <= c * aw * 100 * h)
                    return true;
            }
        }
        return false;
    };
    Maker crop(10, 10);
    for (uint32_t n = 1; n <= 32; ++n)
        for (uint32_t pw : {300u, 800u, 1920u})
            for (uint32_t ph : {200u, 600u, 1080u, 1900u})
            {
                w = pw;
                h = ph;
                QelLayoutMakerSnapResize(&crop.maker, n, 1, &w, &h, pw, ph, 125, 0, 10000, 10000,
                                         false, false);
                // A free snap that has to change the size does respect the minimum width.
                EXPECT_GE(w, 125u);
                EXPECT_TRUE(covered(n, w, h))
                    << n << ": " << pw << "x" << ph << " -> " << w << "x" << h;
            }
}
