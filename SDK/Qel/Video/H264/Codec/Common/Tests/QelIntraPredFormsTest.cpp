// The SSSE3 intra kernels against the plain forms: every mode of every size,
// every combination of the four neighbour bits, on random pictures and on
// the extreme ones that drive the plane prediction to both clipping ends.
// Blocks sit in a bordered plane at the picture's corners too, so a vector
// form that reads further than the border allows fails under ASan; the
// output has guard bytes around the block. QEL_FULL_TESTS runs many more
// random pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "QelH264CodecCommon.h"
#include "QelIntraPred.h"
#include "SDK/Qel/Os/QelProcessor.h"

namespace
{
using PlainFn = int32_t (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint8_t, uint32_t);
using PublicFn = PlainFn;

struct Family
{
    const char* name;
    int size;
    uint32_t modes;
    PlainFn plain;
    const QelIntraPredFn* vector;
    PublicFn installed;
};
const Family kFamilies[] = {
    {"4x4", 4, 9, QelIntraL4x4Compensate_C_, qelIntraL4x4_SSSE3_, QelIntraL4x4Compensate_},
    {"8x8", 8, 9, QelIntraL8x8Compensate_C_, qelIntraL8x8_SSSE3_, QelIntraL8x8Compensate_},
    {"16x16", 16, 4, QelIntraL16x16Compensate_C_, qelIntraL16x16_SSSE3_, QelIntraL16x16Compensate_},
    {"chroma", 8, 4, QelIntraC8x8Compensate_C_, qelIntraC8x8_SSSE3_, QelIntraC8x8Compensate_},
};

// A 48 x 48 picture with the codec's 32-sample luma border, allocated to its
// exact size.
constexpr int kBorder = 32, kWidth = 48, kPitch = kWidth + 2 * kBorder;
constexpr int kRows = kWidth + 2 * kBorder;

enum class Fill
{
    kRandom,
    kZero,
    kFull,
    kRamp,    // steepest rise: the plane clips at 255
    kFalling, // steepest fall: the plane clips at 0
};

std::vector<uint8_t> Picture(Fill fill, std::mt19937& rng)
{
    std::vector<uint8_t> p(size_t(kPitch) * kRows);
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kPitch; ++x)
        {
            // On a 16-sample grid (the origin is on it): the row above a
            // block and the column left of it are low up to sample 6 and
            // high from 7, so that the plane's gradients are the steepest.
            const int xm = x % 16, ym = y % 16;
            const bool high =
                (ym == 15 && xm >= 7 && xm != 15) || (xm == 15 && ym >= 7 && ym != 15);
            uint8_t& s = p[size_t(y) * kPitch + x];
            switch (fill)
            {
            case Fill::kRandom:
                s = uint8_t(rng());
                break;
            case Fill::kZero:
                s = 0;
                break;
            case Fill::kFull:
                s = 255;
                break;
            case Fill::kRamp:
                s = high ? 255 : 0;
                break;
            case Fill::kFalling:
                s = high ? 0 : 255;
                break;
            }
        }
    return p;
}

// Block corners: the picture's four corners and a random place inside.
std::vector<int> Places(int size, std::mt19937& rng)
{
    const int last = kWidth - size;
    const int inner = size * int(1 + rng() % uint32_t(kWidth / size - 2));
    return {0, last, last * kPitch, last * kPitch + last, inner * kPitch + inner};
}

constexpr int kOutStride = 24;
constexpr uint8_t kGuard = 0xA5;

void CompareFamily(const Family& f, int pictures, uint32_t seed)
{
    std::mt19937 rng(seed);
    const Fill fills[] = {Fill::kZero, Fill::kFull, Fill::kRamp, Fill::kFalling};
    for (int n = 0; n < pictures + 4; ++n)
    {
        const Fill fill = n < 4 ? fills[n] : Fill::kRandom;
        const std::vector<uint8_t> picture = Picture(fill, rng);
        const uint8_t* origin = picture.data() + kBorder * kPitch + kBorder;
        for (int place : Places(f.size, rng))
            for (uint32_t mode = 0; mode < f.modes; ++mode)
                for (uint8_t bits = 0; bits < 16; ++bits)
                {
                    uint8_t plain[kOutStride * 17], vector[kOutStride * 17];
                    memset(plain, kGuard, sizeof plain);
                    memset(vector, kGuard, sizeof vector);
                    ASSERT_EQ(f.plain(origin + place, kPitch, plain, kOutStride, bits, mode), 0);
                    f.vector[mode](origin + place, kPitch, vector, kOutStride, bits);
                    ASSERT_EQ(memcmp(plain, vector, sizeof plain), 0)
                        << f.name << " mode " << mode << " neighbours " << int(bits) << " picture "
                        << n << " place " << place;
                }
    }
}

TEST(QelIntraPredFormsTest, VectorFormsGiveThePlainBytes)
{
    if (!QelProcessorHasSsse3())
        GTEST_SKIP() << "no SSSE3";
    const int pictures = getenv("QEL_FULL_TESTS") ? 400 : 3;
    for (const Family& f : kFamilies)
        CompareFamily(f, pictures, 7);
    if (QelProcessorHasAvx2())
    {
        const QelIntraPredFn avx2[4] = {qelIntraL16x16_SSSE3_[0], qelIntraL16x16_SSSE3_[1],
                                        qelIntraL16x16_SSSE3_[2], QelIntraL16x16Plane_AVX2_};
        CompareFamily(
            {"16x16 AVX2", 16, 4, QelIntraL16x16Compensate_C_, avx2, QelIntraL16x16Compensate_},
            pictures, 8);
    }
}

// The nine 4x4 predictions in one pass against the plain per-mode form:
// the same bytes for every mode the neighbour bits provide, its SAD against
// a source block, and no prediction and the greatest SAD for the others.
// The reference is a picture without a border, allocated to its exact
// size, so that a neighbour read that the bits do not provide fails under
// ASan; blocks take every place and every subset of the neighbours there.
TEST(QelIntraPredFormsTest, AllFourByFourModesInOnePass)
{
    constexpr int kSide = 16;
    std::mt19937 rng(11);
    struct Form
    {
        const char* name;
        QelIntraL4x4AllFn fn;
    };
    std::vector<Form> forms{{"plain", QelIntraL4x4All_C_}};
    if (QelProcessorHasSsse3())
        forms.push_back({"SSSE3", QelIntraL4x4All_SSSE3_});
    const int pictures = getenv("QEL_FULL_TESTS") ? 200 : 6;
    for (int n = 0; n < pictures; ++n)
    {
        // Extreme samples first (0 and 255 everywhere, then alternating),
        // then random ones.
        std::vector<uint8_t> picture(kSide * kSide), source(kSide * kSide);
        for (size_t i = 0; i < picture.size(); ++i)
        {
            picture[i] = n == 0   ? 0
                         : n == 1 ? 255
                         : n == 2 ? uint8_t(i & 1 ? 255 : 0)
                                  : uint8_t(rng());
            source[i] = uint8_t(rng());
        }
        for (int y = 0; y < kSide; y += 4)
            for (int x = 0; x < kSide; x += 4)
            {
                const uint8_t there = uint8_t((x > 0 ? QEL_NB_A : 0) | (y > 0 ? QEL_NB_B : 0) |
                                              (y > 0 && x + 4 < kSide ? QEL_NB_C : 0) |
                                              (x > 0 && y > 0 ? QEL_NB_D : 0));
                const uint8_t* ref = picture.data() + y * kSide + x;
                const uint8_t* src = source.data() + y * kSide + x;
                for (uint8_t bits = 0; bits < 16; ++bits)
                {
                    if (bits & ~there)
                        continue;
                    const bool a = bits & QEL_NB_A, b = bits & QEL_NB_B, d = bits & QEL_NB_D;
                    const bool formed[9] = {b,           a,           true, b, a && b && d,
                                            a && b && d, a && b && d, b,    a};
                    for (const Form& f : forms)
                    {
                        uint8_t pred[9][16];
                        uint32_t sad[9];
                        memset(pred, kGuard, sizeof pred);
                        f.fn(ref, kSide, bits, src, kSide, pred, sad);
                        for (uint32_t m = 0; m < 9; ++m)
                        {
                            const auto where = ::testing::Message()
                                               << f.name << " mode " << m << " at " << x << "," << y
                                               << " neighbours " << int(bits) << " picture " << n;
                            if (!formed[m])
                            {
                                EXPECT_EQ(sad[m], 0xFFFFFFFFu) << where;
                                for (uint8_t v : pred[m])
                                    ASSERT_EQ(v, kGuard) << where;
                                continue;
                            }
                            uint8_t expected[16];
                            QelIntraL4x4Compensate_C_(ref, kSide, expected, 4, bits, m);
                            ASSERT_EQ(memcmp(pred[m], expected, 16), 0) << where;
                            uint32_t want = 0;
                            for (int i = 0; i < 16; ++i)
                                want += uint32_t(abs(src[(i / 4) * kSide + i % 4] - expected[i]));
                            ASSERT_EQ(sad[m], want) << where;
                        }
                    }
                }
            }
    }
}

// After initialisation (the decoder's too) the public functions run the
// vector forms, which still refuse modes beyond their range and write
// nothing then.
TEST(QelIntraPredFormsTest, InstalledFormsKeepTheContract)
{
    ASSERT_TRUE(QelH264CodecCommonInitialize());
    if (QelProcessorHasSsse3())
    {
        EXPECT_EQ(qelIntraL4x4Fns[3].load(), qelIntraL4x4_SSSE3_[3]);
        EXPECT_EQ(qelIntraL4x4AllFn.load(), QelIntraL4x4All_SSSE3_);
        EXPECT_EQ(qelIntraL8x8Fns[5].load(), qelIntraL8x8_SSSE3_[5]);
        EXPECT_EQ(qelIntraC8x8Fns[0].load(), qelIntraC8x8_SSSE3_[0]);
        EXPECT_EQ(qelIntraL16x16Fns[3].load(),
                  QelProcessorHasAvx2() ? QelIntraL16x16Plane_AVX2_ : qelIntraL16x16_SSSE3_[3]);
    }
    std::mt19937 rng(3);
    const std::vector<uint8_t> picture = Picture(Fill::kRandom, rng);
    const uint8_t* block = picture.data() + (kBorder + 16) * kPitch + kBorder + 16;
    for (const Family& f : kFamilies)
    {
        for (uint32_t mode = 0; mode < f.modes; ++mode)
        {
            uint8_t expected[kOutStride * 16], got[kOutStride * 16];
            memset(expected, 0, sizeof expected);
            memset(got, 0, sizeof got);
            f.plain(block, kPitch, expected, kOutStride, 0x0F, mode);
            EXPECT_EQ(f.installed(block, kPitch, got, kOutStride, 0x0F, mode), 0);
            EXPECT_EQ(memcmp(expected, got, sizeof got), 0) << f.name << " mode " << mode;
        }
        uint8_t untouched[kOutStride * 16];
        memset(untouched, kGuard, sizeof untouched);
        EXPECT_EQ(f.installed(block, kPitch, untouched, kOutStride, 0x0F, f.modes),
                  QEL_INTRA_STATUS_UNSUPPORTED_MODE);
        for (uint8_t b : untouched)
            ASSERT_EQ(b, kGuard) << f.name;
    }
    QelH264CodecCommonUninitialize();
}
} // namespace
