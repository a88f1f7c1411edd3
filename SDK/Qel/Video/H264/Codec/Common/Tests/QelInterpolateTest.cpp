// Inter prediction samples: every form (plain, vector block kernels, class
// kernels, the dispatching entry points) against the standard's luma and
// chroma formulas written out here in 32-bit arithmetic, sample by sample.
// Sources sit in allocations exactly as large as the filter's reach, so the
// sanitizer sees any read beyond the stated footprint; pitches and
// destinations are misaligned on purpose.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "QelH264CodecCommon.h"
#include "QelInterpolate.h"
#include "QelInterpolateInternal.h"
#include "SDK/Qel/Os/QelProcessor.h"

namespace
{

using Bytes = std::vector<uint8_t>;

int Clip1(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Luma sample at quarter position (xF, yF) right of and below the integer
// sample g, named as in the standard's figure (G, b, h, j, m, s and the
// averages of its table).
int RefLuma(const uint8_t* g, ptrdiff_t pitch, int xF, int yF)
{
    // Coordinates are relative to g and may be negative. The samples below are all computed
    // whatever the position, so each call reads columns and rows -2 to 3 around g, and a source
    // area has to provide them even for a whole-sample position.
    auto at = [&](int x, int y) { return int(g[y * pitch + x]); };
    // The six weights 1, -5, 20, 20, -5, 1 add up to 32, which is why one pass is normalised by +
    // 16 and >> 5.
    auto tap = [](int e, int f, int gg, int h, int i, int j)
    { return e - 5 * f + 20 * gg + 20 * h - 5 * i + j; };
    auto b1 = [&](int x, int y)
    { return tap(at(x - 2, y), at(x - 1, y), at(x, y), at(x + 1, y), at(x + 2, y), at(x + 3, y)); };
    auto h1 = [&](int x, int y)
    { return tap(at(x, y - 2), at(x, y - 1), at(x, y), at(x, y + 1), at(x, y + 2), at(x, y + 3)); };
    auto half = [](int v) { return Clip1((v + 16) >> 5); };
    const int G = at(0, 0);
    const int b = half(b1(0, 0)), h = half(h1(0, 0));
    // These are the neighbours of b and h: s is the horizontal half sample one row down, m the
    // vertical one a column to the right.
    const int s = half(b1(0, 1)), m = half(h1(1, 0));
    // The centre sample filters six unrounded, unclipped row sums, so both gains of 32 are removed
    // at once, 32 * 32 = 1024 or >> 10. Rounding the rows first would give different values.
    const int j =
        Clip1((tap(b1(0, -2), b1(0, -1), b1(0, 0), b1(0, 1), b1(0, 2), b1(0, 3)) + 512) >> 10);
    auto avg = [](int u, int v) { return (u + v + 1) >> 1; };
    // The first index is xF, so a row of this table is a column of positions: xF = 1, yF = 3 picks
    // avg(h, s).
    const int table[4][4] = {
        // yF = 0, 1, 2, 3 for each xF
        {G, avg(G, h), h, avg(at(0, 1), h)},
        {avg(G, b), avg(b, h), avg(h, j), avg(h, s)},
        {b, avg(b, j), j, avg(j, s)},
        {avg(at(1, 0), b), avg(b, m), avg(j, m), avg(m, s)},
    };
    return table[xF][yF];
}

int RefChroma(const uint8_t* p, ptrdiff_t pitch, int xF, int yF)
{
    // The four weights always add up to 64. For xF = 3, yF = 2 they are 30, 18, 10 and 6. The
    // right and lower neighbours are read even when their weight is 0, so the source needs one
    // extra column and row.
    return ((8 - xF) * (8 - yF) * p[0] + xF * (8 - yF) * p[1] + (8 - xF) * yF * p[pitch] +
            xF * yF * p[pitch + 1] + 32) >>
           6;
}

// Content of a reference area, each kind at a random phase.
enum Content
{
    kRandom,
    kFlat,
    // With 255 under the positive taps a row sum reaches 42 * 255 = 10710, and the inverse pattern
    // gives -10 * 255 = -2550. Both clip, and they are the limits of a 16-bit first pass.
    kMaxRows,    // 255 0 255 255 0 255 along the rows
    kMinRows,    // 0 255 0 0 255 0 along the rows
    kMaxColumns, // the same patterns down the columns
    kMinColumns,
    // The two-pass sum then ranges from -840 * 255 = -214200 to 1864 * 255 = 475320, far outside
    // 16 bits, so a kernel that narrows or saturates its intermediate sums too early fails here.
    kMaxCentre, // both directions at once: the largest and smallest centre sums
    kMinCentre,
    kContents
};

// The six values follow the signs of the filter taps and repeat, so in any run of six output
// positions one lines up with the taps exactly.
uint8_t Pattern(int i, bool max)
{
    static const uint8_t p[6] = {255, 0, 255, 255, 0, 255};
    return max ? p[i % 6] : uint8_t(255 - p[i % 6]);
}

void Fill(Bytes& area, size_t pitch, Content content, std::mt19937& rng)
{
    // The phase moves the extreme sum to a different output sample on each call, and so to
    // different vector lanes.
    const int px = int(rng() % 6), py = int(rng() % 6);
    const uint8_t flat = uint8_t(rng());
    for (size_t i = 0; i < area.size(); ++i)
    {
        const int x = int(i % pitch) + px, y = int(i / pitch) + py;
        switch (content)
        {
        case kRandom:
            area[i] = uint8_t(rng());
            break;
        case kFlat:
            area[i] = flat;
            break;
        case kMaxRows:
        case kMinRows:
            area[i] = Pattern(x, content == kMaxRows);
            break;
        case kMaxColumns:
        case kMinColumns:
            area[i] = Pattern(y, content == kMaxColumns);
            break;
        default:
        {
            // A product of two tap weights is positive where both signs agree. Putting 255 exactly
            // there gives the largest centre sum, and putting 0 there gives the smallest.
            const bool same = Pattern(x, true) == Pattern(y, true);
            area[i] = uint8_t((same == (content == kMaxCentre)) ? 255 : 0);
            break;
        }
        }
    }
}

// A w x h block with `before` columns/rows of reach before it and `after`
// after, in an allocation of exactly that size; pitch = reach + w + skew.
struct Area
{
    // The last row ends right after its reach, without the skew. A 4x4 luma block with reach 2 and
    // 3 and skew 1 has pitch 10, 10 * 8 + 9 = 89 bytes and its first sample at 22.
    Area(uint32_t w, uint32_t h, uint32_t before, uint32_t after, uint32_t skew)
        : pitch(before + w + after + skew),
          bytes(size_t(pitch) * (before + h + after - 1) + before + w + after),
          start(size_t(pitch) * before + before)
    {
    }
    // Has to stay declared before bytes and start: members are initialised in declaration order,
    // and both of those are computed from the pitch.
    uint32_t pitch;
    Bytes bytes;
    size_t start;
    const uint8_t* Block() const { return bytes.data() + start; }
};

// Destination: misaligned by one byte, exactly as large as the block.
struct Dest
{
    // A 4x4 block with skew 2 has pitch 6 and 1 + 6 * 3 + 4 = 23 bytes, so writing past the last
    // sample leaves the allocation.
    Dest(uint32_t w, uint32_t h, uint32_t skew)
        : pitch(w + skew), bytes(1 + size_t(pitch) * (h - 1) + w)
    {
    }
    uint8_t* Block() { return bytes.data() + 1; }
    // Declared ahead of bytes because the size of bytes is computed from it.
    uint32_t pitch;
    Bytes bytes;
};

struct Size
{
    uint32_t w, h;
};
const Size kLumaSizes[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};

using Form = std::function<void(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t, uint32_t,
                                uint32_t, uint32_t)>;
struct NamedForm
{
    const char* name;
    Form form;
};

// A block kernel of one width called through its position class.
template <typename Y0, typename X0, typename Y2, typename X2, typename XY13>
Form ClassForm(Y0 y0, X0 x0, Y2 y2, X2 x2, XY13 xy13)
{
    return [=](const uint8_t* s, uint32_t sp, uint8_t* d, uint32_t dp, uint32_t xF, uint32_t yF,
               uint32_t, uint32_t h)
    {
        // The order of these tests decides the class. Whole rows and whole columns go first, so
        // the later branches can rely on both fractions being nonzero; position (2, 2) goes to y2,
        // and xy13 is left with the four positions where both are 1 or 3. The single-axis kernels
        // receive only the fraction that still varies.
        if (yF == 0)
            y0(s, sp, d, dp, xF, h);
        else if (xF == 0)
            x0(s, sp, d, dp, yF, h);
        else if (yF == 2)
            y2(s, sp, d, dp, xF, h);
        else if (xF == 2)
            x2(s, sp, d, dp, yF, h);
        else
            xy13(s, sp, d, dp, xF, yF, h);
    };
}

// Lists every implementation able to produce a block of this width, so one test loop covers them
// all. A new kernel has to be added here to be tested.
std::vector<NamedForm> LumaForms(uint32_t width)
{
    std::vector<NamedForm> forms = {
        {"plain", QelInterpolateLuma_C_},
        {"vector", QelInterpolateLuma_SSE2_},
        {"dispatch", QelInterpolateLuma_AUTO_},
    };
    // On a processor without AVX2 these instructions would fault, so the form is listed only where
    // it can run.
    if (QelProcessorHasAvx2())
        forms.push_back({"avx2", QelInterpolateLuma_AVX2_});
    auto block = [](QelInterpolateBlockFn fn) -> Form
    {
        // The pointer is captured by value because the returned function outlives this call. The
        // width argument is dropped, being fixed by the kernel.
        return [fn](const uint8_t* s, uint32_t sp, uint8_t* d, uint32_t dp, uint32_t xF,
                    uint32_t yF, uint32_t, uint32_t h) { fn(s, sp, d, dp, xF, yF, h); };
    };
    switch (width)
    {
    case 16:
        forms.push_back({"block16", block(QelInterpolateLuma16_)});
        forms.push_back({"class16", ClassForm(QelInterpolateLuma16_Y0_, QelInterpolateLuma16_X0_,
                                              QelInterpolateLuma16_Y2_, QelInterpolateLuma16_X2_,
                                              QelInterpolateLuma16_XY13_)});
        break;
    case 8:
        forms.push_back({"block8", block(QelInterpolateLuma8_)});
        forms.push_back({"class8", ClassForm(QelInterpolateLuma8_Y0_, QelInterpolateLuma8_X0_,
                                             QelInterpolateLuma8_Y2_, QelInterpolateLuma8_X2_,
                                             QelInterpolateLuma8_XY13_)});
        break;
    // Any width other than 16 and 8 ends up here, so callers may pass only widths from kLumaSizes,
    // where the remaining one is 4.
    default:
        forms.push_back({"block4", block(QelInterpolateLuma4_)});
        forms.push_back({"class4", ClassForm(QelInterpolateLuma4_Y0_, QelInterpolateLuma4_X0_,
                                             QelInterpolateLuma4_Y2_, QelInterpolateLuma4_X2_,
                                             QelInterpolateLuma4_XY13_)});
        break;
    }
    return forms;
}

// Samples of the block that differ from the reference formula `ref`
// (called with the integer sample under each output sample).
template <typename Ref> int Mismatches(Dest& dst, const Area& area, Size size, Ref ref)
{
    int wrong = 0;
    // Source and destination advance by their own pitches, and the formula gets a pointer into the
    // source so that it can reach the neighbouring samples itself.
    for (uint32_t y = 0; y < size.h; ++y)
        for (uint32_t x = 0; x < size.w; ++x)
            wrong += dst.Block()[y * dst.pitch + x] != ref(area.Block() + y * area.pitch + x);
    return wrong;
}

int Rounds()
{
    // Setting the variable to any value, even an empty one, selects the long run of 40 rounds,
    // since only its presence is tested.
    return std::getenv("QEL_FULL_TESTS") ? 40 : 1;
}

// The codec's common part is initialised once before the first test of the suite and released
// after the last. The dispatching forms depend on it, so tests that use them have to belong to
// this fixture.
class QelInterpolateTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(QelH264CodecCommonInitialize()); }
    static void TearDownTestSuite() { QelH264CodecCommonUninitialize(); }
};

} // namespace

TEST_F(QelInterpolateTest, EveryLumaPositionSizeFormAndContentMatchesTheStandard)
{
    // The fixed seed makes a run repeatable, but every form draws from the same generator. Adding
    // a form, or running without AVX2, changes the content that later cases see.
    std::mt19937 rng(7);
    for (int round = 0; round < Rounds(); ++round)
        for (const Size size : kLumaSizes)
            for (const NamedForm& f : LumaForms(size.w))
                for (int c = 0; c < kContents; ++c)
                    for (uint32_t pos = 1; pos < 16; ++pos)
                    {
                        // The low two bits are the horizontal fraction: pos 9 is xF = 1, yF = 2.
                        const uint32_t xF = pos & 3, yF = pos >> 2;
                        Area area(size.w, size.h, 2, 3, uint32_t(rng() % 4));
                        Fill(area.bytes, area.pitch, Content(c), rng);
                        Dest dst(size.w, size.h, uint32_t(rng() % 3));
                        f.form(area.Block(), area.pitch, dst.Block(), dst.pitch, xF, yF, size.w,
                               size.h);
                        const int wrong =
                            Mismatches(dst, area, size,
                                       [&](const uint8_t* g)
                                       { return RefLuma(g, area.pitch, int(xF), int(yF)); });
                        ASSERT_EQ(0, wrong) << f.name << " " << size.w << "x" << size.h << " xF "
                                            << xF << " yF " << yF << " content " << c;
                    }
}

// The chroma kernel of one width, and the one it falls back to on a
// processor without SSSE3.
QelInterpolateBlockFn WidthKernel(uint32_t w)
{
    // Every width other than 8 and 4 selects the 2-wide kernel, so callers have to check the width
    // first.
    return w == 8   ? QelInterpolateChroma8_
           : w == 4 ? QelInterpolateChroma4_
                    : QelInterpolateChroma2_;
}
QelInterpolateBlockFn BaselineWidthKernel(uint32_t w)
{
    // The 2-wide fallback is the plain form; only widths 8 and 4 have a baseline vector kernel.
    return w == 8   ? QelInterpolateChroma8_SSE2_
           : w == 4 ? QelInterpolateChroma4_SSE2_
                    : QelInterpolateChroma2_C_;
}

TEST_F(QelInterpolateTest, EveryChromaPositionAndWidthMatchesTheStandard)
{
    struct ChromaForm
    {
        const char* name;
        std::function<void(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t, uint32_t,
                           uint32_t, uint32_t)>
            form;
    };
    // The last two entries choose their kernel inside the call, since the width is known only
    // there.
    std::vector<ChromaForm> forms = {
        {"plain", QelInterpolateChroma_C_},
        {"vector", QelInterpolateChroma_SSE2_},
        {"dispatch", QelInterpolateChroma_AUTO_},
        {"fixed width",
         [](const uint8_t* s, uint32_t sp, uint8_t* d, uint32_t dp, uint32_t xF, uint32_t yF,
            uint32_t w, uint32_t h) { WidthKernel(w)(s, sp, d, dp, xF, yF, h); }},
        {"fixed width without SSSE3",
         [](const uint8_t* s, uint32_t sp, uint8_t* d, uint32_t dp, uint32_t xF, uint32_t yF,
            uint32_t w, uint32_t h) { BaselineWidthKernel(w)(s, sp, d, dp, xF, yF, h); }},
    };
    if (QelProcessorHasAvx2())
        forms.push_back({"avx2", QelInterpolateChroma_AVX2_});
    const Size sizes[] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}};
    std::mt19937 rng(11);
    for (int round = 0; round < Rounds(); ++round)
        for (const Size size : sizes)
            for (const ChromaForm& f : forms)
                for (const Content c : {kRandom, kMaxRows, kMinCentre})
                    for (uint32_t pos = 0; pos < 64; ++pos)
                    {
                        // Chroma fractions are in eighths: pos 19 is xF = 3, yF = 2. Position 0 is
                        // included here, so the copying case goes through the same kernels.
                        const uint32_t xF = pos & 7, yF = pos >> 3;
                        // The bilinear filter reads nothing before the block and one column and
                        // row after it.
                        Area area(size.w, size.h, 0, 1, uint32_t(rng() % 4));
                        Fill(area.bytes, area.pitch, c, rng);
                        Dest dst(size.w, size.h, uint32_t(rng() % 3));
                        f.form(area.Block(), area.pitch, dst.Block(), dst.pitch, xF, yF, size.w,
                               size.h);
                        const int wrong =
                            Mismatches(dst, area, size,
                                       [&](const uint8_t* p)
                                       { return RefChroma(p, area.pitch, int(xF), int(yF)); });
                        ASSERT_EQ(0, wrong) << f.name << " " << size.w << "x" << size.h << " xF "
                                            << xF << " yF " << yF;
                    }
}

// The 4- and 2-wide chroma paths group rows; an odd height leaves rows alone.
TEST_F(QelInterpolateTest, ChromaOfOddHeightsAndOtherWidths)
{
    std::mt19937 rng(5);
    const Size sizes[] = {{4, 3}, {4, 1}, {8, 3}, {6, 5}, {3, 2}, {2, 3}, {2, 5}, {2, 7}, {2, 1}};
    for (const Size size : sizes)
        for (uint32_t pos = 0; pos < 64; ++pos)
        {
            Area area(size.w, size.h, 0, 1, 1);
            Fill(area.bytes, area.pitch, kRandom, rng);
            // Without skew, and with both buffers starting as zeros, the complete allocations can
            // be compared, including the byte in front of the block.
            Dest plain(size.w, size.h, 0), vector(size.w, size.h, 0);
            QelInterpolateChroma_C_(area.Block(), area.pitch, plain.Block(), plain.pitch, pos & 7,
                                    pos >> 3, size.w, size.h);
            QelInterpolateChroma_SSE2_(area.Block(), area.pitch, vector.Block(), vector.pitch,
                                       pos & 7, pos >> 3, size.w, size.h);
            ASSERT_EQ(plain.bytes, vector.bytes) << size.w << "x" << size.h << " pos " << pos;
            // Widths 3 and 6 have no kernel of their own and are tested only through the general
            // forms.
            if (size.w == 8 || size.w == 4 || size.w == 2)
                for (const QelInterpolateBlockFn kernel :
                     {WidthKernel(size.w), BaselineWidthKernel(size.w)})
                {
                    kernel(area.Block(), area.pitch, vector.Block(), vector.pitch, pos & 7,
                           pos >> 3, size.h);
                    ASSERT_EQ(plain.bytes, vector.bytes)
                        << "width kernel " << size.w << "x" << size.h << " pos " << pos;
                }
            if (QelProcessorHasAvx2())
            {
                QelInterpolateChroma_AVX2_(area.Block(), area.pitch, vector.Block(), vector.pitch,
                                           pos & 7, pos >> 3, size.w, size.h);
                ASSERT_EQ(plain.bytes, vector.bytes) << "avx2 " << size.w << "x" << size.h;
            }
        }
}

// Cb and Cr in one call: each plane exactly as the formula gives it (a mixed
// up plane, row or lane shows), at every position, with odd heights and
// widths outside the paired kernels.
TEST_F(QelInterpolateTest, ChromaPairGivesEachPlaneItsOwnBlock)
{
    std::vector<std::pair<const char*, QelInterpolatePairFn>> forms = {
        {"plain", QelInterpolateChromaPair_C_},
        {"width kernels", QelInterpolateChromaPair_SSE2_},
        {"dispatch", interpolateChromaPairFn.load()},
    };
    if (QelProcessorHasAvx2())
        forms.push_back({"avx2", QelInterpolateChromaPair_AVX2_});
    const Size sizes[] = {{8, 8}, {8, 4}, {8, 3}, {4, 8}, {4, 4}, {4, 1}, {2, 4}, {2, 2}, {6, 5}};
    std::mt19937 rng(13);
    for (const Size size : sizes)
        for (const auto& [name, form] : forms)
            for (uint32_t pos = 0; pos < 64; ++pos)
            {
                // One skew serves both planes because the pair functions take a single source
                // pitch for Cb and Cr.
                const uint32_t xF = pos & 7, yF = pos >> 3, skew = uint32_t(rng() % 4);
                Area cb(size.w, size.h, 0, 1, skew), cr(size.w, size.h, 0, 1, skew);
                Fill(cb.bytes, cb.pitch, kRandom, rng);
                // Every other position gives Cr an extreme pattern beside random Cb, so an
                // exchange between the planes cannot pass as rounding.
                Fill(cr.bytes, cr.pitch, pos & 1 ? kMaxCentre : kRandom, rng);
                Dest dCb(size.w, size.h, 1), dCr(size.w, size.h, 1);
                form(cb.Block(), cr.Block(), cb.pitch, dCb.Block(), dCr.Block(), dCb.pitch, xF, yF,
                     size.w, size.h);
                for (auto [area, dst, plane] : {std::tuple{&cb, &dCb, "Cb"}, {&cr, &dCr, "Cr"}})
                {
                    // A plain reference is needed because a lambda cannot capture a structured
                    // binding before C++20.
                    const Area& a = *area;
                    const int wrong = Mismatches(
                        *dst, a, size,
                        [&](const uint8_t* p) { return RefChroma(p, a.pitch, int(xF), int(yF)); });
                    ASSERT_EQ(0, wrong) << name << " " << plane << " " << size.w << "x" << size.h
                                        << " xF " << xF << " yF " << yF;
                }
            }
}

// Luma widths the block kernels do not have fall back to the plain form.
TEST_F(QelInterpolateTest, OtherLumaWidthsFallBackToThePlainForm)
{
    std::mt19937 rng(3);
    // The first two sizes have widths without a kernel. 16x12 has a known width but a height that
    // is not among the block sizes.
    for (const Size size : {Size{12, 4}, Size{2, 2}, Size{16, 12}})
        for (uint32_t pos = 1; pos < 16; ++pos)
        {
            Area area(size.w, size.h, 2, 3, 0);
            Fill(area.bytes, area.pitch, kRandom, rng);
            Dest dst(size.w, size.h, 0);
            QelInterpolateLuma_SSE2_(area.Block(), area.pitch, dst.Block(), dst.pitch, pos & 3,
                                     pos >> 2, size.w, size.h);
            EXPECT_EQ(0, Mismatches(dst, area, size,
                                    [&](const uint8_t* g) {
                                        return RefLuma(g, area.pitch, int(pos & 3), int(pos >> 2));
                                    }))
                << size.w << "x" << size.h << " pos " << pos;
        }
}

// Whole vectors: the integer part moves the source (flooring for negative
// vectors), the fraction picks the position, whole-sample vectors copy.
TEST_F(QelInterpolateTest, WholeVectorsSplitIntoOffsetAndFraction)
{
    struct Case
    {
        bool luma;
        int32_t mvX, mvY;
        int dx, dy;
        int xF, yF;
    };
    // Luma vectors are in quarter samples and chroma vectors in eighths. The luma value -5 splits
    // into -2 and 3, since 4 * -2 + 3 = -5; truncating towards zero would give -1 and a negative
    // fraction. The chroma value -1 splits into -1 and 7.
    const Case cases[] = {
        {true, 0, 0, 0, 0, 0, 0},  {true, 8, -4, 2, -1, 0, 0},    {true, -1, -5, -1, -2, 3, 3},
        {true, 5, 6, 1, 1, 1, 2},  {true, -8, 3, -2, 0, 0, 3},    {true, -6, -7, -2, -2, 2, 1},
        {false, 0, 0, 0, 0, 0, 0}, {false, -1, -1, -1, -1, 7, 7}, {false, 9, -16, 1, -2, 1, 0},
    };
    const std::vector<Size> chromaSizes = {{8, 8}, {4, 2}, {2, 4}};
    std::mt19937 rng(9);
    for (const Case& c : cases)
        for (const Size size :
             c.luma ? std::vector<Size>(std::begin(kLumaSizes), std::end(kLumaSizes)) : chromaSizes)
        {
            // Reach of the vector plus the filter on every side.
            Area area(size.w, size.h, 5, 6, 3);
            Fill(area.bytes, area.pitch, kRandom, rng);
            Dest dst(size.w, size.h, 1);
            (c.luma ? QelInterpolateLuma
                    : QelInterpolateChroma)(area.Block(), area.pitch, dst.Block(), dst.pitch, c.mvX,
                                            c.mvY, int32_t(size.w), int32_t(size.h));
            // The cast keeps the product signed. Without it a negative dy would be converted to
            // the unsigned type of the pitch: -1 * 18 would become 4294967278 and point far
            // outside the area.
            const ptrdiff_t shift = ptrdiff_t(c.dy) * area.pitch + c.dx;
            EXPECT_EQ(0, Mismatches(dst, area, size,
                                    [&](const uint8_t* g)
                                    {
                                        return c.luma
                                                   ? RefLuma(g + shift, area.pitch, c.xF, c.yF)
                                                   : RefChroma(g + shift, area.pitch, c.xF, c.yF);
                                    }))
                << c.mvX << "," << c.mvY << " " << size.w << "x" << size.h;
        }
}

// Results alone cannot show which form ran, as all of them give the same samples. Comparing the
// installed pointers catches an initialisation that leaves a slower form in place.
TEST_F(QelInterpolateTest, InitialisationInstallsTheVectorForms)
{
    EXPECT_EQ(QelInterpolateFn(QelProcessorHasAvx2() ? QelInterpolateLuma_AVX2_
                                                     : QelInterpolateLuma_SSE2_),
              interpolateLumaFn.load());
    EXPECT_EQ(QelInterpolateFn(QelProcessorHasAvx2() ? QelInterpolateChroma_AVX2_
                                                     : QelInterpolateChroma_SSE2_),
              interpolateChromaFn.load());
    EXPECT_EQ(QelInterpolatePairFn(QelProcessorHasAvx2() ? QelInterpolateChromaPair_AVX2_
                                                         : QelInterpolateChromaPair_SSE2_),
              interpolateChromaPairFn.load());
}
