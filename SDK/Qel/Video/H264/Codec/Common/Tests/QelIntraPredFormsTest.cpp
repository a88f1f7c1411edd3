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

// After initialisation (the decoder's too) the public functions run the
// vector forms, which still refuse modes beyond their range and write
// nothing then.
TEST(QelIntraPredFormsTest, InstalledFormsKeepTheContract)
{
    ASSERT_TRUE(QelH264CodecCommonInitialize());
    if (QelProcessorHasSsse3())
    {
        EXPECT_EQ(qelIntraL4x4Fns[3].load(), qelIntraL4x4_SSSE3_[3]);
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
