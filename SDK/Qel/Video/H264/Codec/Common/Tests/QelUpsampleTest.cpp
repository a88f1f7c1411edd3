// Inter-layer upsampling: the plain and vector kernels against each other and
// against the closed forms of the 1:2 residue rule; intra upsampling against
// the dyadic interpolation written here from the reference-layer positions
// (8i - 4) / 16, with the construction of samples of macroblocks that may not
// be used; the residual paths of encoder and decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "QelTransform.h"
#include "QelUpsample.h"

namespace
{

using ResidueKernel = QelResampleBlockResiduesFn;

// The closed forms: inside (9a + 3b + 3c + d + 8) >> 4, along the outer
// rows and columns (3a + b + 2) >> 2, corners copied.
std::vector<int16_t> ClosedForm(const std::vector<int16_t>& src, int m)
{
    // The result is a packed square of side 2m, four times the samples of src, so m = 4 gives 64
    // entries.
    std::vector<int16_t> out(size_t(4 * m * m));
    // Splits output position i into the source position it lies nearest to and the one on its
    // other side: i = 3 gives 1 and 2, i = 4 gives 2 and 1. It returns false where the other
    // position falls outside the block, at i = 0 (other = -1) and i = 2m - 1 (other = m).
    auto nearFar = [m](int i, int* nearer, int* other)
    {
        *nearer = i / 2;
        *other = (i & 1) == 0 ? i / 2 - 1 : i / 2 + 1;
        return *other >= 0 && *other < m;
    };
    for (int r = 0; r < 2 * m; ++r)
        for (int c = 0; c < 2 * m; ++c)
        {
            // fy and fx may hold -1 or m after a false return, so each may index src only in a
            // branch where its flag is true.
            int ny, fy, nx, fx;
            const bool inY = nearFar(r, &ny, &fy), inX = nearFar(c, &nx, &fx);
            // 32 bits are needed: the weights add up to 16, and 16 * 32767 + 8 = 524280 does not
            // fit the 16-bit samples.
            const int32_t a = src[size_t(ny * m + nx)];
            int32_t v;
            // The shifts round down for negative sums too. With a = 16 and zeros around it the
            // inside form gives (144 + 8) >> 4 = 12 >> 0 less the far weights, that is 9, and the
            // edge form gives (48 + 2) >> 2 = 12.
            if (inX && inY)
                v = (9 * a + 3 * src[size_t(ny * m + fx)] + 3 * src[size_t(fy * m + nx)] +
                     src[size_t(fy * m + fx)] + 8) >>
                    4;
            else if (inX)
                v = (3 * a + src[size_t(ny * m + fx)] + 2) >> 2;
            else if (inY)
                v = (3 * a + src[size_t(fy * m + nx)] + 2) >> 2;
            else
                v = a;
            // The cast loses nothing, since a rounded weighted mean stays between the smallest and
            // largest of its inputs.
            out[size_t(r * 2 * m + c)] = int16_t(v);
        }
    return out;
}

// Runs one kernel on a packed m x m block and returns the packed 2m x 2m result, so plain and
// vector kernels can be compared with the closed forms by vector equality. The filler 0x5555 would
// disturb the result if a kernel read past a source row; the filler 0x7777 shows writes to the
// right of a destination row.
std::vector<int16_t> Upsample(ResidueKernel kernel, const std::vector<int16_t>& src, int m)
{
    // Pitches wider than the blocks, as in pictures.
    std::vector<int16_t> in(size_t(m * (m + 3)), 0x5555), out(size_t(2 * m * (2 * m + 5)), 0x7777);
    for (int r = 0; r < m; ++r)
        memcpy(&in[size_t(r * (m + 3))], &src[size_t(r * m)], size_t(m) * 2);
    // Pitches count samples, not bytes, while the memcpy sizes around this call count bytes.
    kernel(in.data(), uint32_t(m + 3), out.data(), uint32_t(2 * m + 5));
    std::vector<int16_t> packed(size_t(4 * m * m));
    for (int r = 0; r < 2 * m; ++r)
    {
        memcpy(&packed[size_t(r * 2 * m)], &out[size_t(r * (2 * m + 5))], size_t(4 * m));
        // Checks the five filler samples after each row. EXPECT is required here because the
        // ASSERT macros return without a value and cannot be used in a function that returns a
        // vector.
        for (int c = 2 * m; c < 2 * m + 5; ++c)
            EXPECT_EQ(0x7777, out[size_t(r * (2 * m + 5) + c)]) << "written beyond the block";
    }
    return packed;
}

// Pairs the two kernels of one block size. m is the side of the source block; the output side is
// 2m.
struct ResidueForms
{
    int m;
    ResidueKernel plain, vector;
};
const ResidueForms kResidueForms[] = {
    {4, QelResampleBlockResidues4x4To8x8_C_, QelResampleBlockResidues4x4To8x8_SSE2_},
    {8, QelResampleBlockResidues8x8To16x16_C_, QelResampleBlockResidues8x8To16x16_SSE2_},
};

} // namespace

TEST(QelUpsampleKernels, ResidueFormsEqualTheClosedFormsInRange)
{
    // A fixed seed keeps the sequence of blocks the same on each run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    for (const ResidueForms& f : kResidueForms)
        for (int round = 0; round < 300; ++round)
        {
            std::vector<int16_t> src(size_t(f.m * f.m));
            // Every third round takes nothing but the extremes 2047 and -2048, which drive the
            // sums to their limits; the other rounds draw evenly from -2048 to 2047, the range in
            // which the 16-bit lanes of the vector kernels do not wrap.
            for (auto& s : src)
                s = int16_t(round % 3 == 0 ? (rng() & 1 ? 2047 : -2048) : int(rng() % 4096) - 2048);
            const std::vector<int16_t> expected = ClosedForm(src, f.m);
            ASSERT_EQ(expected, Upsample(f.plain, src, f.m)) << f.m;
            ASSERT_EQ(expected, Upsample(f.vector, src, f.m)) << f.m;
        }
    // The plain forms stay exact over the whole 16-bit range.
    for (const ResidueForms& f : kResidueForms)
        for (int round = 0; round < 100; ++round)
        {
            std::vector<int16_t> src(size_t(f.m * f.m));
            for (auto& s : src)
                s = int16_t(rng());
            // The vector kernels are left out here because their lanes wrap for such samples, as
            // the next test pins down.
            ASSERT_EQ(ClosedForm(src, f.m), Upsample(f.plain, src, f.m));
        }
}

TEST(QelUpsampleKernels, ResidueLanesWrapBeyondTheRange)
{
    // A flat block of v: the plain forms give v; the vector forms' lane sums
    // 3h1 + h2 = 16v + 8 wrap from 2048 on (outer rows use h >> 2 and stay).
    struct Row
    {
        int16_t value;
        int16_t plain, vectorOuterRows, vectorElsewhere;
    };
    // Traced for 2048: 16 * 2048 + 8 = 32776 wraps to -32760, and >> 4 gives -2048. For -2049 the
    // sum -32776 wraps to 32760, which gives 2047. The rows 2047 and -2048 are the last values on
    // each side whose sums, 32760 and -32760, still fit.
    const Row rows[] = {
        {2047, 2047, 2047, 2047},
        {-2048, -2048, -2048, -2048},
        {2048, 2048, 2048, -2048},
        {-2049, -2049, -2049, 2047},
    };
    for (const ResidueForms& f : kResidueForms)
        for (const Row& row : rows)
        {
            // On a flat block all closed forms return v, since (16v + 8) >> 4 and (4v + 2) >> 2
            // are both v; any other output value therefore comes from wrapping.
            const std::vector<int16_t> src(size_t(f.m * f.m), row.value);
            const std::vector<int16_t> plain = Upsample(f.plain, src, f.m);
            const std::vector<int16_t> vector = Upsample(f.vector, src, f.m);
            for (int r = 0; r < 2 * f.m; ++r)
                for (int c = 0; c < 2 * f.m; ++c)
                {
                    const size_t at = size_t(r * 2 * f.m + c);
                    EXPECT_EQ(row.plain, plain[at]) << row.value;
                    // Rows alone decide here. The first and last columns of the inner rows still
                    // pass through the vertical sum and wrap like the rest.
                    const bool outer = r == 0 || r == 2 * f.m - 1;
                    EXPECT_EQ(outer ? row.vectorOuterRows : row.vectorElsewhere, vector[at])
                        << row.value << " at " << r << "," << c;
                }
        }
}

TEST(QelUpsampleKernels, IntraInterpolationFormsIdentical)
{
    std::mt19937 rng(11);
    auto a = std::make_unique<QelSlice>(), b = std::make_unique<QelSlice>();
    for (int round = 0; round < 400; ++round)
    {
        // The windows hold 12 rows of 16 luma samples and 6 rows of 8 chroma samples.
        uint8_t winY[16 * 12], winU[8 * 6], winV[8 * 6];
        // The arrays decay to pointers in the braced list, so the size has to be picked by
        // comparing w with winY; sizeof(w) would give the size of a pointer. Every fourth round
        // uses only 0 and 255, the hard contrasts that push a filter with negative taps past the
        // sample range and into its clamping.
        for (auto* w : {winY, winU, winV})
            for (size_t i = 0; i < (w == winY ? sizeof(winY) : sizeof(winU)); ++i)
                w[i] = round % 4 == 0 ? uint8_t(rng() & 1 ? 255 : 0) : uint8_t(rng());
        QelResampleIntraPixels1To2Interpolate_C_(a.get(), winY, winU, winV);
        QelResampleIntraPixels1To2Interpolate_SSE2_(b.get(), winY, winU, winV);
        // 256 and 64 bytes are the whole 16 x 16 luma and 8 x 8 chroma predictions.
        ASSERT_EQ(0, memcmp(a->predY, b->predY, 256));
        ASSERT_EQ(0, memcmp(a->predU, b->predU, 64));
        ASSERT_EQ(0, memcmp(a->predV, b->predV, 64));
    }
}

TEST(QelUpsampleKernels, MotionVectorsDoubledIntoEveryQuarter)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round)
    {
        QelMv bl[4], plain[16], vector[16];
        for (auto& mv : bl)
            mv = {int16_t(rng()), int16_t(rng())};
        // The first round pins the wrap of the doubling: 32767 becomes 65534, read back as -2, and
        // -32768 becomes 65536, read back as 0.
        if (round == 0)
            bl[0] = {32767, -32768};
        QelInterMvFromBl1To2_C_(plain, bl);
        QelInterMvFromBl1To2_SSE2_(vector, bl);
        // Base vector j belongs to the entries 4j to 4j + 3 of the output, so bl[2] must appear in
        // entries 8 to 11.
        for (int j = 0; j < 4; ++j)
            for (int q = 0; q < 4; ++q)
            {
                EXPECT_EQ(int16_t(uint16_t(bl[j].x) * 2u), plain[4 * j + q].x);
                EXPECT_EQ(int16_t(uint16_t(bl[j].y) * 2u), plain[4 * j + q].y);
            }
        // The loop above ties the plain form to the rule; this comparison then carries the result
        // over to the vector form.
        ASSERT_EQ(0, memcmp(plain, vector, sizeof(plain)));
    }
}

namespace
{

// A base layer of wMbs x hMbs macroblocks with its own planes and records.
class BaseLayer
{
  public:
    // The initializers read w, h and u_, and members are initialized in the order of their
    // declaration, so w and h must stay declared ahead of the planes and the records, and u_ ahead
    // of v_.
    BaseLayer(uint32_t wMbs, uint32_t hMbs, uint32_t seed)
        : w(wMbs), h(hMbs), y_(size_t(16 * w + 7) * 16 * h), u_(size_t(8 * w + 3) * 8 * h),
          v_(u_.size()), mbs(size_t(w) * h)
    {
        std::mt19937 rng(seed);
        // The padding at the end of each row gets random samples as well, so code that steps by
        // the width in place of the pitch, or reads past the right edge, meets wrong values.
        for (auto* plane : {&y_, &u_, &v_})
            for (auto& s : *plane)
                s = uint8_t(rng());
        // image points into this object's own vectors. A copy of the object would carry pointers
        // to the planes of its source.
        image.y = y_.data();
        image.u = u_.data();
        image.v = v_.data();
        image.pitchY = 16 * w + 7;
        image.pitchC = 8 * w + 3;
        // All macroblocks start as intra; a test then changes just the ones it wants to be
        // different.
        for (auto& mb : mbs)
            mb.mode = QEL_CODEC_MB_INTRA16x16;
    }
    // No bounds check: callers clamp the coordinates to the picture first.
    uint8_t Luma(int x, int y) const { return y_[size_t(y) * image.pitchY + size_t(x)]; }
    uint8_t Chroma(int plane, int x, int y) const
    {
        return (plane == 0 ? u_ : v_)[size_t(y) * image.pitchC + size_t(x)];
    }
    QelMb& Mb(uint32_t x, uint32_t y) { return mbs[y * w + x]; }

    uint32_t w, h;
    QelImage image{};

  private:
    std::vector<uint8_t> y_, u_, v_;

  public:
    std::vector<QelMb> mbs;
};

int Clamp(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// The standard's dyadic interpolation of enhancement sample (x, y): base
// position (8x - 4) / 16, phase 4 or 12, the 16-phase luma filter's rows for
// them and bilinear chroma, source positions clamped to [lo, hi].
struct Region
{
    // Bounds are inclusive on both ends, in samples of the base picture.
    int loX, hiX, loY, hiY;
};
int ExpectedLuma(const BaseLayer& bl, int x, int y, Region r)
{
    // Each row adds up to 32, so the two directions together scale by 1024, which the final (sum +
    // 512) >> 10 takes out again.
    static const int kPhase4[4] = {-3, 28, 8, -1}, kPhase12[4] = {-1, 8, 28, -3};
    const int px = 8 * x - 4, py = 8 * y - 4;
    // The shift and the mask keep positions left of the picture right, where / and % would not: x
    // = 0 gives px = -4, ix = -1 and phase 12, with taps at -2 to 1. x = 1 gives px = 4, ix = 0
    // and phase 4, with taps at -1 to 2.
    const int ix = px >> 4, iy = py >> 4;
    const int* wx = (px & 15) == 4 ? kPhase4 : kPhase12;
    const int* wy = (py & 15) == 4 ? kPhase4 : kPhase12;
    int sum = 0;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            sum += wy[j] * wx[i] *
                   bl.Luma(Clamp(ix - 1 + i, r.loX, r.hiX), Clamp(iy - 1 + j, r.loY, r.hiY));
    // The negative taps can carry the sum below 0 or above 255 next to sharp edges, hence the
    // clamp.
    return Clamp((sum + 512) >> 10, 0, 255);
}
int ExpectedChroma(const BaseLayer& bl, int plane, int x, int y, Region r)
{
    const int px = 8 * x - 4, py = 8 * y - 4;
    const int ix = px >> 4, iy = py >> 4, fx = px & 15, fy = py & 15;
    // The weights of each direction add up to 16, so the total is 256. None is negative, so the
    // result stays within 0 to 255 without a clamp.
    const int wx[2] = {16 - fx, fx}, wy[2] = {16 - fy, fy};
    int sum = 0;
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i)
            sum += wy[j] * wx[i] *
                   bl.Chroma(plane, Clamp(ix + i, r.loX, r.hiX), Clamp(iy + j, r.loY, r.hiY));
    return (sum + 128) >> 8;
}

// Upsamples enhancement macroblock (mbX, mbY) and compares it with the
// interpolation over `luma` (chroma: the same region halved).
void ExpectInterpolation(BaseLayer& bl, uint32_t mbX, uint32_t mbY, Region luma,
                         uint8_t constrained, const char* what)
{
    auto slice = std::make_unique<QelSlice>();
    slice->mbX = mbX;
    slice->mbY = mbY;
    QelResampleIntraPixels1To2_(nullptr, &bl.image, bl.mbs.data(), bl.w, bl.h, slice.get(),
                                constrained);
    // Halving also works for the inclusive upper bounds: luma 16 to 31 becomes chroma 8 to 15, and
    // 47 becomes 23.
    const Region chroma{luma.loX / 2, luma.hiX / 2, luma.loY / 2, luma.hiY / 2};
    // Mismatches are counted and reported once, instead of up to 384 separate failures for one
    // macroblock.
    int wrong = 0;
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i)
            wrong += slice->predY[j * 16 + i] !=
                     ExpectedLuma(bl, int(16 * mbX) + i, int(16 * mbY) + j, luma);
    for (int plane = 0; plane < 2; ++plane)
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i)
                wrong += (plane == 0 ? slice->predU : slice->predV)[j * 8 + i] !=
                         ExpectedChroma(bl, plane, int(8 * mbX) + i, int(8 * mbY) + j, chroma);
    EXPECT_EQ(0, wrong) << what << " at " << mbX << "," << mbY;
}

} // namespace

TEST(QelUpsampleIntra, AllIntraIsTheDyadicInterpolationWithEdgesRepeated)
{
    BaseLayer bl(3, 2, 1);
    // The base has 48 x 32 luma samples. Taps beyond them are clamped to the edge, which is how
    // this region expresses repeated borders.
    const Region picture{0, 16 * 3 - 1, 0, 16 * 2 - 1};
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 6; ++x)
            ExpectInterpolation(bl, x, y, picture, 0, "all intra");
}

TEST(QelUpsampleIntra, NeighboursThatMayNotBeUsedRepeatTheBorderOfB)
{
    // B in the middle of 3 x 3; every neighbour inter, or intra in another
    // slice under constrained resampling: only B's samples, edges repeated.
    // Without the constraint another slice's intra neighbours are used.
    const Region b{16, 31, 16, 31};
    const Region picture{0, 47, 0, 47};
    for (int kind = 0; kind < 3; ++kind)
    {
        // Kind 0 makes the neighbours inter, kind 1 puts them in another slice with the constraint
        // on, and kind 2 does the same with it off. In kinds 1 and 2 they stay intra, as the
        // constructor set them.
        BaseLayer bl(3, 3, 2);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 3; ++x)
                if (x != 1 || y != 1)
                {
                    if (kind == 0)
                        bl.Mb(x, y).mode = QEL_CODEC_MB_P;
                    else
                        bl.Mb(x, y).sliceIdx = 1;
                }
        bl.Mb(1, 1).mode = QEL_CODEC_MB_P_SKIP; // B's own kind does not matter
        // Enhancement macroblocks (2, 2) to (3, 3) are the four quadrants of B, so each corner of
        // B with its own set of neighbours gets a turn.
        for (uint32_t q = 0; q < 4; ++q)
            ExpectInterpolation(bl, 2 + (q & 1), 2 + (q >> 1), kind == 2 ? picture : b,
                                kind == 1 ? 1 : 0,
                                kind == 0   ? "inter neighbours"
                                : kind == 1 ? "constrained, other slice"
                                            : "unconstrained, other slice");
    }
}

TEST(QelUpsampleIntra, ConstructedCornersOfTheRightNeighbour)
{
    // Quadrant (1, 1) of B = (1, 1); the right neighbour R is inter. Window
    // sample (x, y) relative to B sits at ilWinY (y - 2) * 16 + x - 2.
    struct Case
    {
        const char* what;
        uint16_t aboveRight, below, belowRight;
    };
    const Case cases[] = {
        {"below and below-right intra, above-right intra", QEL_CODEC_MB_INTRA4x4,
         QEL_CODEC_MB_INTRA4x4, QEL_CODEC_MB_INTRA4x4},
        {"below and below-right intra, above-right inter", QEL_CODEC_MB_P, QEL_CODEC_MB_INTRA4x4,
         QEL_CODEC_MB_INTRA4x4},
        {"below inter, below-right intra", QEL_CODEC_MB_P, QEL_CODEC_MB_P, QEL_CODEC_MB_INTRA4x4},
    };
    for (const Case& c : cases)
    {
        BaseLayer bl(3, 3, 5);
        // Just the modes set here differ from intra; the macroblocks above B and to its left stay
        // usable in all three cases.
        bl.Mb(2, 1).mode = QEL_CODEC_MB_P;
        bl.Mb(2, 0).mode = c.aboveRight;
        bl.Mb(1, 2).mode = c.below;
        bl.Mb(2, 2).mode = c.belowRight;
        auto slice = std::make_unique<QelSlice>();
        // Enhancement macroblock (3, 3) is quadrant (1, 1) of B. Its interpolation reads base
        // samples 6 to 17 relative to B in each direction, so columns 16 and 17 come from R.
        slice->mbX = 3;
        slice->mbY = 3;
        QelResampleIntraPixels1To2_(nullptr, &bl.image, bl.mbs.data(), 3, 3, slice.get(), 0);
        // win reads the prepared window and s the base picture, both with coordinates relative to
        // B's top left sample. B starts at luma (16, 16), so s may take negative coordinates down
        // to -16.
        auto win = [&](int x, int y) { return int(slice->ilWinY[(y - 2) * 16 + x - 2]); };
        auto s = [&](int x, int y) { return int(bl.Luma(16 + x, 16 + y)); };
        // Lower block of R: 45 degrees between B's last column (P(k), k > 0,
        // up from the bottom edge) and the below-right top row (P(k), k < 0).
        const bool belowIntra = c.below == QEL_CODEC_MB_INTRA4x4;
        // The diagonal edge as one line of samples: p(1) is B's bottom right sample (15, 15),
        // p(-1) is (16, 16) in the below-right macroblock, and p(0) is the corner between them.
        // That corner belongs to the macroblock below B, so when that one is inter its value is
        // the rounded mean of the two sides.
        auto p = [&](int k)
        {
            if (k > 0)
                return s(15, 16 - k);
            if (k < 0)
                return s(15 - k, 16);
            return belowIntra ? s(15, 16) : (s(15, 15) + s(16, 16) + 1) >> 1;
        };
        for (int y = 8; y < 16; ++y)
            for (int x = 16; x < 18; ++x)
            {
                // k is constant along a 45 degree line. Sample (16, 15) has k = 0 and blends
                // p(-1), p(0) and p(1) with weights 1, 2, 1; sample (16, 8) has k = 7 and takes
                // (15, 10), (15, 9) and (15, 8).
                const int k = (16 - y) - (x - 15);
                EXPECT_EQ((p(k - 1) + 2 * p(k) + p(k + 1) + 2) >> 2, win(x, y))
                    << c.what << " at " << x << "," << y;
            }
        // Upper block of R (rows 6, 7): up-left from B's last column towards
        // the above-right bottom row when that one is intra, else B's column.
        const bool aboveIntra = c.aboveRight == QEL_CODEC_MB_INTRA4x4;
        // The same idea for the upper edge, running down B's last column: up(1) is (15, 0) and
        // up(7) is (15, 6).
        auto up = [&](int k)
        {
            if (k > 0)
                return s(15, k - 1);
            if (k < 0)
                return s(15 - k, -1);
            return s(15, -1); // above B: intra
        };
        // Rows 6 and 7 are the part of R's upper block that the taps of this quadrant reach, two
        // rows above its start at row 8.
        for (int y = 6; y < 8; ++y)
            for (int x = 16; x < 18; ++x)
            {
                // Sample (16, 7) has k = 7 and blends (15, 5), (15, 6) and (15, 7). With the
                // above-right macroblock inter there is no diagonal, and B's sample of the same
                // row is repeated to the right.
                const int k = (y + 1) - (x - 15);
                const int expected =
                    aboveIntra ? (up(k - 1) + 2 * up(k) + up(k + 1) + 2) >> 2 : s(15, y);
                EXPECT_EQ(expected, win(x, y)) << c.what << " at " << x << "," << y;
            }
        // Below-right and below: used as they stand when intra.
        if (belowIntra)
        {
            EXPECT_EQ(s(10, 17), win(10, 17));
        }
        // The below-right macroblock is intra in all three cases, so this needs no condition.
        EXPECT_EQ(s(17, 17), win(17, 17));
    }
}

TEST(QelUpsampleIntra, SameSizeCopiesTheBaseMacroblock)
{
    BaseLayer bl(3, 2, 9);
    auto slice = std::make_unique<QelSlice>();
    slice->mbX = 2;
    slice->mbY = 1;
    slice->mbAddr = 5;
    // The records are null and the picture size is zero, so the copy has to manage with the image
    // and the slice's position.
    QelResampleIntraPixels1To1_(nullptr, &bl.image, nullptr, 0, 0, slice.get(), 0);
    // Macroblock (2, 1) starts at luma (32, 16) and chroma (16, 8).
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(bl.Luma(32 + i, 16 + j), slice->predY[j * 16 + i]);
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
        {
            ASSERT_EQ(bl.Chroma(0, 16 + i, 8 + j), slice->predU[j * 8 + i]);
            ASSERT_EQ(bl.Chroma(1, 16 + i, 8 + j), slice->predV[j * 8 + i]);
        }
}

namespace
{

// A residue picture of wMbs x hMbs macroblocks over vectors of its own.
class Residue
{
  public:
    // v_ takes its size from u_, so u_ must stay declared before it. The image is filled with
    // pointers into these vectors, so a copied object would still point at its source.
    Residue(uint32_t wMbs, uint32_t hMbs)
        : y_(size_t(16 * wMbs + 5) * 16 * hMbs), u_(size_t(8 * wMbs + 3) * 8 * hMbs), v_(u_.size())
    {
        image.resY[0] = y_.data();
        image.resU = u_.data();
        image.resV = v_.data();
        image.pitchY = 16 * wMbs + 5;
        image.pitchC = 8 * wMbs + 3;
        // The residual functions assert this flag on the pictures they are given; the death test
        // below clears it.
        image.isResPic = 1;
    }
    // Fills all planes, padding included, with values from -range to range: range 20 draws rng() %
    // 41 and subtracts 20. The same seed gives the same contents, which the tests use to get an
    // unchanged twin of a picture.
    void Fill(uint32_t seed, int range)
    {
        std::mt19937 rng(seed);
        for (auto* plane : {&y_, &u_, &v_})
            for (auto& s : *plane)
                s = int16_t(int(rng() % uint32_t(2 * range + 1)) - range);
    }
    int16_t* Y(uint32_t x, uint32_t y) { return y_.data() + size_t(y) * image.pitchY + x; }
    int16_t* C(int plane, uint32_t x, uint32_t y)
    {
        return (plane == 0 ? u_ : v_).data() + size_t(y) * image.pitchC + x;
    }
    // Compares the padding too, so a stray write past the end of a row counts as a difference.
    bool operator==(const Residue& other) const
    {
        return y_ == other.y_ && u_ == other.u_ && v_ == other.v_;
    }

    QelImage image{};

  private:
    std::vector<int16_t> y_, u_, v_;
};

std::unique_ptr<QelSlice> SliceAt(uint32_t mbX, uint32_t mbY)
{
    auto slice = std::make_unique<QelSlice>();
    slice->mbX = mbX;
    slice->mbY = mbY;
    // The plain transform is chosen so that results can be compared bit for bit with those of
    // Reconstructed, which calls the same function.
    slice->invTrans4x4Fn = QelInvTrans4x4_C_;
    // The pattern lets ResPredUntouched tell a prediction that was never written from one that was
    // set to zeros.
    memset(slice->resPredY, 0x5a, sizeof(slice->resPredY));
    memset(slice->resPredU, 0x5a, sizeof(slice->resPredU));
    memset(slice->resPredV, 0x5a, sizeof(slice->resPredV));
    return slice;
}

bool ResPredUntouched(const QelSlice& slice)
{
    auto untouched = [](const int16_t* p, size_t n)
    {
        // Two bytes of 0x5a make 0x5a5a = 23130, far above the residues of at most 2047 that Fill
        // produces in these tests.
        for (size_t i = 0; i < n; ++i)
            if (p[i] != 0x5a5a)
                return false;
        return true;
    };
    return untouched(slice.resPredY, 256) && untouched(slice.resPredU, 64) &&
           untouched(slice.resPredV, 64);
}

// The 4 x 4 block at src upsampled by the plain kernel, compared with the
// 8 x 8 at out.
void ExpectUpsampled(const int16_t* src, uint32_t pitch, const int16_t* out, uint32_t pitchOut,
                     const char* what)
{
    int16_t expected[64];
    QelResampleBlockResidues4x4To8x8_C_(src, pitch, expected, 8);
    // ASSERT leaves just this helper on the first mismatch; the calling test goes on.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            ASSERT_EQ(expected[r * 8 + c], out[r * pitchOut + c]) << what << " " << r << "," << c;
}

// Expects the quadrant (qx, qy) of base macroblock (bx, by) upsampled.
void ExpectQuadrantUpsampled(Residue& r, uint32_t bx, uint32_t by, uint32_t qx, uint32_t qy,
                             const QelSlice& slice)
{
    // Each 4 x 4 luma block is upsampled on its own, with no filtering across block borders, and
    // lands in its own 8 x 8 of the prediction: k = 3 goes to offset 8 * 16 + 8 = 136. A chroma
    // quadrant is a single 4 x 4 block that fills the whole 8 x 8 prediction.
    for (uint32_t k = 0; k < 4; ++k)
        ExpectUpsampled(r.Y(16 * bx + 8 * qx + 4 * (k & 1), 16 * by + 8 * qy + 4 * (k >> 1)),
                        r.image.pitchY, slice.resPredY + 8 * (k >> 1) * 16 + 8 * (k & 1), 16,
                        "luma");
    ExpectUpsampled(r.C(0, 8 * bx + 4 * qx, 8 * by + 4 * qy), r.image.pitchC, slice.resPredU, 8,
                    "Cb");
    ExpectUpsampled(r.C(1, 8 * bx + 4 * qx, 8 * by + 4 * qy), r.image.pitchC, slice.resPredV, 8,
                    "Cr");
}

// One kind of base macroblock. what is printed on failure, and the decoder test also searches it
// to decide whether a lower base takes part, so its wording matters there.
struct BaseKind
{
    const char* what;
    uint16_t mode;
    uint8_t cbp, residualPrediction;
};

} // namespace

TEST(QelUpsampleResidual, EncoderPathsUpsampleOrCopyOnlyWithResidual)
{
    const BaseKind kinds[] = {
        {"P_Skip with a pattern", QEL_CODEC_MB_P_SKIP, 0x1f, 0},
        {"inter without residual", QEL_CODEC_MB_P, 0, 0},
        {"inter with a pattern", QEL_CODEC_MB_P, 0x01, 0},
        {"inter predicted only", QEL_CODEC_MB_P, 0, 1},
    };
    Residue r(2, 2);
    r.Fill(4, 2047);
    std::vector<QelMb> mbs(4);
    for (const BaseKind& k : kinds)
    {
        // Record 3 is macroblock (1, 1) of the 2 x 2 base, the one under all slices built below.
        mbs[3].mode = k.mode;
        mbs[3].cbp = k.cbp;
        mbs[3].residual_prediction_flag = k.residualPrediction;
        // Any bit of the pattern, or the prediction flag alone, counts as residual. P_Skip never
        // does, even with a pattern left in its record.
        const bool expected = k.mode != QEL_CODEC_MB_P_SKIP && (k.cbp || k.residualPrediction);
        for (uint32_t q = 0; q < 4; ++q)
        {
            auto slice = SliceAt(2 + (q & 1), 2 + (q >> 1));
            ASSERT_EQ(expected,
                      QelResampleResidues1To2_(nullptr, &r.image, mbs.data(), 2, slice.get()) == 1)
                << k.what;
            if (expected)
                ExpectQuadrantUpsampled(r, 1, 1, q & 1, q >> 1, *slice);
            else
                EXPECT_TRUE(ResPredUntouched(*slice)) << k.what;
        }
        // The position is still that of an enhancement macroblock: (3, 2) halves to base
        // macroblock (1, 1). This function copies that whole macroblock without upsampling,
        // whichever quadrant the slice lies in.
        auto slice = SliceAt(3, 2);
        ASSERT_EQ(expected, QelGetBlReconCoefs_(&r.image, mbs.data(), 2, slice.get()) == 1);
        if (!expected)
        {
            EXPECT_TRUE(ResPredUntouched(*slice)) << k.what;
            continue;
        }
        // 32 bytes are one row of 16 luma residues; the 16 bytes below are a row of 8 chroma
        // residues.
        for (int y = 0; y < 16; ++y)
            ASSERT_EQ(0, memcmp(r.Y(16, 16 + y), slice->resPredY + 16 * y, 32));
        for (int y = 0; y < 8; ++y)
        {
            ASSERT_EQ(0, memcmp(r.C(0, 8, 8 + y), slice->resPredU + 8 * y, 16));
            ASSERT_EQ(0, memcmp(r.C(1, 8, 8 + y), slice->resPredV + 8 * y, 16));
        }
    }
}

TEST(QelUpsampleResidualDeathTest, PicturesMustBeResiduePictures)
{
    Residue r(1, 1);
    r.image.isResPic = 0;
    std::vector<QelMb> mbs(1);
    auto slice = SliceAt(0, 0);
    QelRrData data{&r.image, &r.image, mbs.data(), 1};
    // A null second entry means that the base has no lower base of its own.
    QelRrData* list[2] = {&data, nullptr};
    EXPECT_DEATH(QelResampleResidues1To2_(nullptr, &r.image, mbs.data(), 1, slice.get()),
                 "resReconImgBl->isResPic");
    EXPECT_DEATH(QelGetBlReconCoefs_(&r.image, mbs.data(), 1, slice.get()),
                 "reconResImgBl->isResPic");
    // The pattern is a regular expression, so the brackets of the index are escaped. The expected
    // texts quote the asserted expressions, so renaming those parameters means changing them here
    // as well.
    EXPECT_DEATH(QelResampleResidues1To2WithIdct_(nullptr, list, slice.get(), 0, 1, 0),
                 "rrDataList\\[0\\]->resReconImg->isResPic");
}

namespace
{

// Two layers for the decoder's residual path: the base (2 x 2 macroblocks)
// and the base's own base (1 x 1), levels and residues of each.
struct ResidualLayers
{
    Residue baseLevels{2, 2}, baseRecon{2, 2}, lowerLevels{1, 1}, lowerRecon{1, 1};
    std::vector<QelMb> baseMbs = std::vector<QelMb>(4), lowerMbs = std::vector<QelMb>(1);
    // These entries take the addresses of the pictures and records above, so they must be declared
    // after them, and the object must not be copied: the copy's entries would lead back to the
    // original. The last value is the width in macroblocks.
    QelRrData base{&baseLevels.image, &baseRecon.image, baseMbs.data(), 2};
    QelRrData lower{&lowerLevels.image, &lowerRecon.image, lowerMbs.data(), 1};

    ResidualLayers()
    {
        // Fixed seeds make any two objects start with equal residues, so a second one serves as
        // the snapshot of the first before a call.
        baseLevels.Fill(1, 20);
        baseRecon.Fill(2, 300);
        lowerLevels.Fill(3, 20);
        lowerRecon.Fill(4, 300);
        for (auto* mb : {&baseMbs[0], &lowerMbs[0]})
        {
            mb->mode = QEL_CODEC_MB_P;
            // Luma and chroma get different parameters, so using one in place of the other changes
            // the scaled values.
            mb->qpY = 24;
            mb->qpC = 26;
        }
    }
};

// The reference reconstruction of a 4 x 4 block: levels scaled (a chroma
// DC kept), or coefficients taken as they are, then the plain transform.
void Reconstructed(const int16_t* src, uint32_t pitch, bool scale, uint8_t qp, bool chroma,
                   int16_t out[16])
{
    // Works on a copy, so the source picture keeps its levels.
    int16_t block[16];
    // The scale table holds eight factors per qp, for two rows of a block; rows 2 and 3 reuse
    // those of rows 0 and 1 through r & 1.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            block[4 * r + c] =
                scale ? int16_t(src[r * pitch + c] * qelTblInvV4x4AllQp[qp][(r & 1) * 4 + c])
                      : src[r * pitch + c];
    // Overwrites the scaled DC from the loop with the value as it was stored.
    if (scale && chroma)
        block[0] = src[0];
    QelInvTrans4x4_C_(block, 4, out, 4);
}

} // namespace

TEST(QelUpsampleResidual, DecoderPathWritesNothingWithoutResidual)
{
    const BaseKind kinds[] = {
        {"intra", QEL_CODEC_MB_INTRA4x4, 0x0f, 0},
        {"P_Skip", QEL_CODEC_MB_P_SKIP, 0x0f, 1},
        {"inter without residual", QEL_CODEC_MB_P, 0, 0},
        {"predicted only, no base of its own", QEL_CODEC_MB_P, 0, 1},
        {"predicted only, its base intra", QEL_CODEC_MB_P, 0, 1},
    };
    for (const BaseKind& k : kinds)
    {
        ResidualLayers layers;
        layers.baseMbs[0].mode = k.mode;
        layers.baseMbs[0].cbp = k.cbp;
        layers.baseMbs[0].residual_prediction_flag = k.residualPrediction;
        // Picks the last kind by its text; rewording that text would drop the lower base from the
        // case.
        const bool withLower = strstr(k.what, "its base") != nullptr;
        // The lower macroblock carries a pattern, but as intra it must not pass on a residual.
        layers.lowerMbs[0].mode = QEL_CODEC_MB_INTRA16x16;
        layers.lowerMbs[0].cbp = 0x0f;
        QelRrData* list[2] = {&layers.base, withLower ? &layers.lower : nullptr};
        // Built anew rather than copied, so its pictures have storage of their own. Only its
        // residues are used for comparison.
        const ResidualLayers before;
        auto slice = SliceAt(1, 0);
        EXPECT_EQ(0, QelResampleResidues1To2WithIdct_(nullptr, list, slice.get(), 0, 1, 0))
            << k.what;
        // A return of 0 has to go with no output at all: neither the prediction nor the pictures
        // of either layer may change.
        EXPECT_TRUE(ResPredUntouched(*slice)) << k.what;
        EXPECT_TRUE(layers.baseRecon == before.baseRecon) << k.what;
        EXPECT_TRUE(layers.lowerRecon == before.lowerRecon) << k.what;
    }
}

TEST(QelUpsampleResidual, DecoderPathRebuildsTheQuadrantOrKeepsIt)
{
    for (const bool keep : {false, true})
    {
        ResidualLayers layers;
        // One bit of the pattern is enough for the quadrant under the slice to be rebuilt,
        // although that quadrant is (1, 1) and the bit set is the lowest.
        layers.baseMbs[0].cbp = 0x01;
        QelRrData* list[2] = {&layers.base, nullptr};
        const ResidualLayers before;
        auto slice = SliceAt(1, 1); // quadrant (1, 1) of base macroblock 0
        ASSERT_EQ(1, QelResampleResidues1To2WithIdct_(nullptr, list, slice.get(), 0, 1, keep));
        // With keep set the existing residues are used as they stand, so the prediction comes from
        // what Fill put there.
        if (keep)
            EXPECT_TRUE(layers.baseRecon == before.baseRecon);
        else
        {
            for (uint32_t k = 0; k < 4; ++k)
            {
                // The four luma blocks of quadrant (1, 1) start at (8, 8), (12, 8), (8, 12) and
                // (12, 12); 24 is the luma qp set by ResidualLayers.
                const uint32_t x = 8 + 4 * (k & 1), y = 8 + 4 * (k >> 1);
                int16_t expected[16];
                Reconstructed(layers.baseLevels.Y(x, y), layers.baseLevels.image.pitchY, true, 24,
                              false, expected);
                for (uint32_t r = 0; r < 4; ++r)
                    ASSERT_EQ(0, memcmp(expected + 4 * r, layers.baseRecon.Y(x, y + r), 8));
            }
            for (int plane = 0; plane < 2; ++plane)
            {
                int16_t expected[16];
                // The chroma quadrant is one block at (4, 4), scaled with the chroma qp 26 except
                // for its DC.
                Reconstructed(layers.baseLevels.C(plane, 4, 4), layers.baseLevels.image.pitchC,
                              true, 26, true, expected);
                for (uint32_t r = 0; r < 4; ++r)
                    ASSERT_EQ(0, memcmp(expected + 4 * r, layers.baseRecon.C(plane, 4, 4 + r), 8));
            }
            // Only the quadrant changed.
            EXPECT_EQ(before.baseRecon.image.resY[0][0], *layers.baseRecon.Y(0, 0));
            EXPECT_EQ(before.baseRecon.image.resY[0][7], *layers.baseRecon.Y(7, 0));
            EXPECT_EQ(before.baseRecon.image.resU[3], *layers.baseRecon.C(0, 3, 0));
        }
        // Compares with the picture as it is after the call, so the same check holds for rebuilt
        // and for kept residues.
        ExpectQuadrantUpsampled(layers.baseRecon, 0, 0, 1, 1, *slice);
    }
}

TEST(QelUpsampleResidual, SharedCoefficientsOfTheLowerBaseTransformedOnceForEveryUse)
{
    // Base macroblock 0 carries no pattern but predicts from its own base,
    // whose residual stays in the transform domain (levels scaled): each of
    // the four macroblocks over base macroblock 0 inherits the same chroma
    // block. It must read the stored coefficients, not a block an earlier
    // call transformed in place.
    ResidualLayers layers;
    layers.baseMbs[0].residual_prediction_flag = 1;
    layers.lowerMbs[0].residual_prediction_flag = 1;
    QelRrData* list[2] = {&layers.base, &layers.lower};
    // Supplies the coefficients as they were before the first call, whatever the four calls do to
    // layers.
    const ResidualLayers before;
    for (uint32_t q = 0; q < 4; ++q)
    {
        const uint32_t qx = q & 1, qy = q >> 1;
        auto slice = SliceAt(qx, qy);
        // The fourth argument is 1 here and 0 in the other tests; the lower base's picture is then
        // read as coefficients, which is why Reconstructed is called without scaling.
        ASSERT_EQ(1, QelResampleResidues1To2WithIdct_(nullptr, list, slice.get(), 1, 1, 0));
        // Luma: the lower base's block (4 qx, 4 qy), transformed, upsampled
        // into the quadrant.
        int16_t luma[16];
        Reconstructed(before.lowerRecon.image.resY[0] + 4 * qy * before.lowerRecon.image.pitchY +
                          4 * qx,
                      before.lowerRecon.image.pitchY, false, 0, false, luma);
        int16_t up[64];
        // Two steps of 1:2 follow each other: the lower 4 x 4 becomes 8 x 8 in the base picture,
        // and that becomes the 16 x 16 prediction of the slice.
        QelResampleBlockResidues4x4To8x8_C_(luma, 4, up, 8);
        for (uint32_t r = 0; r < 8; ++r)
            ASSERT_EQ(0, memcmp(up + 8 * r, layers.baseRecon.Y(8 * qx, 8 * qy + r), 16)) << q;
        for (int plane = 0; plane < 2; ++plane)
        {
            int16_t chroma[16];
            Reconstructed(plane == 0 ? before.lowerRecon.image.resU : before.lowerRecon.image.resV,
                          before.lowerRecon.image.pitchC, false, 0, true, chroma);
            QelResampleBlockResidues4x4To8x8_C_(chroma, 4, up, 8);
            // The shared 4 x 4 block covers all 8 x 8 chroma samples of base macroblock 0, and
            // each call is checked on its own quarter: q = 3 starts at offset 8 * 4 + 4 = 36.
            for (uint32_t r = 0; r < 4; ++r)
                ASSERT_EQ(0, memcmp(up + 8 * (4 * qy + r) + 4 * qx,
                                    layers.baseRecon.C(plane, 4 * qx, 4 * qy + r), 8))
                    << q << " plane " << plane;
        }
        ExpectQuadrantUpsampled(layers.baseRecon, 0, 0, qx, qy, *slice);
    }
    EXPECT_TRUE(layers.lowerRecon == before.lowerRecon) << "the stored coefficients stay";
}
