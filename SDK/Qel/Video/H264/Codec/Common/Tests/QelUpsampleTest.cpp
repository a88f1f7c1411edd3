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
    std::vector<int16_t> out(size_t(4 * m * m));
    auto nearFar = [m](int i, int* nearer, int* other)
    {
        *nearer = i / 2;
        *other = (i & 1) == 0 ? i / 2 - 1 : i / 2 + 1;
        return *other >= 0 && *other < m;
    };
    for (int r = 0; r < 2 * m; ++r)
        for (int c = 0; c < 2 * m; ++c)
        {
            int ny, fy, nx, fx;
            const bool inY = nearFar(r, &ny, &fy), inX = nearFar(c, &nx, &fx);
            const int32_t a = src[size_t(ny * m + nx)];
            int32_t v;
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
            out[size_t(r * 2 * m + c)] = int16_t(v);
        }
    return out;
}

std::vector<int16_t> Upsample(ResidueKernel kernel, const std::vector<int16_t>& src, int m)
{
    // Pitches wider than the blocks, as in pictures.
    std::vector<int16_t> in(size_t(m * (m + 3)), 0x5555), out(size_t(2 * m * (2 * m + 5)), 0x7777);
    for (int r = 0; r < m; ++r)
        memcpy(&in[size_t(r * (m + 3))], &src[size_t(r * m)], size_t(m) * 2);
    kernel(in.data(), uint32_t(m + 3), out.data(), uint32_t(2 * m + 5));
    std::vector<int16_t> packed(size_t(4 * m * m));
    for (int r = 0; r < 2 * m; ++r)
    {
        memcpy(&packed[size_t(r * 2 * m)], &out[size_t(r * (2 * m + 5))], size_t(4 * m));
        for (int c = 2 * m; c < 2 * m + 5; ++c)
            EXPECT_EQ(0x7777, out[size_t(r * (2 * m + 5) + c)]) << "written beyond the block";
    }
    return packed;
}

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
    std::mt19937 rng(7);
    for (const ResidueForms& f : kResidueForms)
        for (int round = 0; round < 300; ++round)
        {
            std::vector<int16_t> src(size_t(f.m * f.m));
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
    const Row rows[] = {
        {2047, 2047, 2047, 2047},
        {-2048, -2048, -2048, -2048},
        {2048, 2048, 2048, -2048},
        {-2049, -2049, -2049, 2047},
    };
    for (const ResidueForms& f : kResidueForms)
        for (const Row& row : rows)
        {
            const std::vector<int16_t> src(size_t(f.m * f.m), row.value);
            const std::vector<int16_t> plain = Upsample(f.plain, src, f.m);
            const std::vector<int16_t> vector = Upsample(f.vector, src, f.m);
            for (int r = 0; r < 2 * f.m; ++r)
                for (int c = 0; c < 2 * f.m; ++c)
                {
                    const size_t at = size_t(r * 2 * f.m + c);
                    EXPECT_EQ(row.plain, plain[at]) << row.value;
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
        uint8_t winY[16 * 12], winU[8 * 6], winV[8 * 6];
        for (auto* w : {winY, winU, winV})
            for (size_t i = 0; i < (w == winY ? sizeof(winY) : sizeof(winU)); ++i)
                w[i] = round % 4 == 0 ? uint8_t(rng() & 1 ? 255 : 0) : uint8_t(rng());
        QelResampleIntraPixels1To2Interpolate_C_(a.get(), winY, winU, winV);
        QelResampleIntraPixels1To2Interpolate_SSE2_(b.get(), winY, winU, winV);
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
        if (round == 0)
            bl[0] = {32767, -32768};
        QelInterMvFromBl1To2_C_(plain, bl);
        QelInterMvFromBl1To2_SSE2_(vector, bl);
        for (int j = 0; j < 4; ++j)
            for (int q = 0; q < 4; ++q)
            {
                EXPECT_EQ(int16_t(uint16_t(bl[j].x) * 2u), plain[4 * j + q].x);
                EXPECT_EQ(int16_t(uint16_t(bl[j].y) * 2u), plain[4 * j + q].y);
            }
        ASSERT_EQ(0, memcmp(plain, vector, sizeof(plain)));
    }
}

namespace
{

// A base layer of wMbs x hMbs macroblocks with its own planes and records.
class BaseLayer
{
  public:
    BaseLayer(uint32_t wMbs, uint32_t hMbs, uint32_t seed)
        : w(wMbs), h(hMbs), y_(size_t(16 * w + 7) * 16 * h), u_(size_t(8 * w + 3) * 8 * h),
          v_(u_.size()), mbs(size_t(w) * h)
    {
        std::mt19937 rng(seed);
        for (auto* plane : {&y_, &u_, &v_})
            for (auto& s : *plane)
                s = uint8_t(rng());
        image.y = y_.data();
        image.u = u_.data();
        image.v = v_.data();
        image.pitchY = 16 * w + 7;
        image.pitchC = 8 * w + 3;
        for (auto& mb : mbs)
            mb.mode = QEL_CODEC_MB_INTRA16x16;
    }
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
    int loX, hiX, loY, hiY;
};
int ExpectedLuma(const BaseLayer& bl, int x, int y, Region r)
{
    static const int kPhase4[4] = {-3, 28, 8, -1}, kPhase12[4] = {-1, 8, 28, -3};
    const int px = 8 * x - 4, py = 8 * y - 4;
    const int ix = px >> 4, iy = py >> 4;
    const int* wx = (px & 15) == 4 ? kPhase4 : kPhase12;
    const int* wy = (py & 15) == 4 ? kPhase4 : kPhase12;
    int sum = 0;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            sum += wy[j] * wx[i] *
                   bl.Luma(Clamp(ix - 1 + i, r.loX, r.hiX), Clamp(iy - 1 + j, r.loY, r.hiY));
    return Clamp((sum + 512) >> 10, 0, 255);
}
int ExpectedChroma(const BaseLayer& bl, int plane, int x, int y, Region r)
{
    const int px = 8 * x - 4, py = 8 * y - 4;
    const int ix = px >> 4, iy = py >> 4, fx = px & 15, fy = py & 15;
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
    const Region chroma{luma.loX / 2, luma.hiX / 2, luma.loY / 2, luma.hiY / 2};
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
        bl.Mb(2, 1).mode = QEL_CODEC_MB_P;
        bl.Mb(2, 0).mode = c.aboveRight;
        bl.Mb(1, 2).mode = c.below;
        bl.Mb(2, 2).mode = c.belowRight;
        auto slice = std::make_unique<QelSlice>();
        slice->mbX = 3;
        slice->mbY = 3;
        QelResampleIntraPixels1To2_(nullptr, &bl.image, bl.mbs.data(), 3, 3, slice.get(), 0);
        auto win = [&](int x, int y) { return int(slice->ilWinY[(y - 2) * 16 + x - 2]); };
        auto s = [&](int x, int y) { return int(bl.Luma(16 + x, 16 + y)); };
        // Lower block of R: 45 degrees between B's last column (P(k), k > 0,
        // up from the bottom edge) and the below-right top row (P(k), k < 0).
        const bool belowIntra = c.below == QEL_CODEC_MB_INTRA4x4;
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
                const int k = (16 - y) - (x - 15);
                EXPECT_EQ((p(k - 1) + 2 * p(k) + p(k + 1) + 2) >> 2, win(x, y))
                    << c.what << " at " << x << "," << y;
            }
        // Upper block of R (rows 6, 7): up-left from B's last column towards
        // the above-right bottom row when that one is intra, else B's column.
        const bool aboveIntra = c.aboveRight == QEL_CODEC_MB_INTRA4x4;
        auto up = [&](int k)
        {
            if (k > 0)
                return s(15, k - 1);
            if (k < 0)
                return s(15 - k, -1);
            return s(15, -1); // above B: intra
        };
        for (int y = 6; y < 8; ++y)
            for (int x = 16; x < 18; ++x)
            {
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
    QelResampleIntraPixels1To1_(nullptr, &bl.image, nullptr, 0, 0, slice.get(), 0);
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
