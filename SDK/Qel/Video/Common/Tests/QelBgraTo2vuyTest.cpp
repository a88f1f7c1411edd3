// BGRA straight to packed 4:2:2 "2vuy" in strips of two rows against the
// planar road it stands for (the BGRA constructor, then the 2vuy output),
// byte for byte, for each form of the two kernels, top-down and bottom-up.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "QelOptFns_.h"
#include "QelPlane.h"
#include "QelYuv420Convert.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelProcessor.h"

namespace
{

// Runs the same random BGRA pixels through both conversion roads and compares the two outputs as
// whole buffers. Each table row pairs one form of the two kernels with a check that the processor
// can run it. The test puts the pair into the global kernel pointers, loops over sizes and both
// row directions, and puts the saved pointers back before it tries the refused arguments.
struct Forms
{
    const char* name;
    QelBGRAToI420Fn toI420;
    QelI420ToUYVYFn toUyvy;
    bool (*usable)();
};

// Fills the check column for the plain kernels, which need no processor feature.
bool Always()
{
    return true;
}

bool Sse2()
{
    return QelProcessorHasSse2();
}

bool Avx2()
{
    return QelProcessorHasAvx2();
}

TEST(QelBgraTo2vuyTest, StripsGiveThePlanarRoadsBytes)
{
    ASSERT_TRUE(QelOsInitialize());
    const Forms forms[] = {
        {"plain", QelBGRAToI420_C_, QelI420ToUYVY_C_, Always},
        {"SSE2", QelBGRAToI420_SSE2_, QelI420ToUYVY_SSE2_, Sse2},
        {"AVX2", QelBGRAToI420_AVX2_, QelI420ToUYVY_AVX2_, Avx2},
    };
    // The pointers are shared by the whole process, so their values are kept here and restored
    // after the loops for whatever runs later.
    const QelBGRAToI420Fn savedToI420 = bgraToI420Fn.load();
    const QelI420ToUYVYFn savedToUyvy = i420ToUyvyFn.load();
    // A fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // 2 x 2 is a single strip of the smallest size. Widths 34 and 66 leave two pixels over after
    // blocks of 32, which exercises the row ends of the vector forms.
    const struct
    {
        int32_t width, height;
    } sizes[] = {{1280, 720}, {2, 2}, {34, 18}, {66, 4}};
    for (const Forms& f : forms)
    {
        if (!f.usable())
            continue;
        bgraToI420Fn = f.toI420;
        i420ToUyvyFn = f.toUyvy;
        for (const auto& size : sizes)
            for (const int32_t sign : {1, -1})
            {
                SCOPED_TRACE(std::string(f.name) + " " + std::to_string(size.width) + "x" +
                             std::to_string(sign * size.height));
                const int32_t stride = size.width * 4 + 8; // padded rows
                std::vector<uint8_t> bgra(size_t(stride) * size.height);
                for (uint8_t& b : bgra)
                    b = uint8_t(random());
                const uint32_t pitch = uint32_t(size.width) * 2;
                // The two fills differ, so a byte that neither road writes shows up as a mismatch.
                std::vector<uint8_t> planar(size_t(pitch) * size.height, 0x11);
                std::vector<uint8_t> strips(planar.size(), 0x22);
                QelYuv420Image image;
                ASSERT_NE(nullptr, QelYuv420ImageConstructFromBGRA(
                                       &image, bgra.data(), stride, size.width, sign * size.height,
                                       QelPlanarAllocatorGetDefault(), QelMallocAllocatorGet()));
                ASSERT_NE(nullptr, QelYuv420ImageTo2VUY(&image, planar.data(), pitch, 0));
                QelYuv420ImageDestruct(&image);
                // Two rows of 4:2:0 take three bytes per column: for width 34 that is 68 luma, 17
                // U and 17 V, 102 in all.
                std::vector<uint8_t> scratch(size_t(size.width) * 3);
                ASSERT_TRUE(QelYuv420ConvertBGRATo2VUY(bgra.data(), stride, size.width,
                                                       sign * size.height, strips.data(), pitch,
                                                       scratch.data()));
                EXPECT_TRUE(planar == strips);
            }
    }
    bgraToI420Fn = savedToI420;
    i420ToUyvyFn = savedToUyvy;

    // Odd sizes, a short pitch or no scratch are refused without a write.
    std::vector<uint8_t> bgra(16 * 4 * 16), out(16 * 2 * 16, 0x33), scratch(48);
    // Each call spoils one argument of a valid 16 x 16 conversion: odd width, odd negative height,
    // a pitch of 31 where a row needs 32, no scratch, and zero width.
    EXPECT_FALSE(
        QelYuv420ConvertBGRATo2VUY(bgra.data(), 64, 15, 16, out.data(), 32, scratch.data()));
    EXPECT_FALSE(
        QelYuv420ConvertBGRATo2VUY(bgra.data(), 64, 16, -15, out.data(), 32, scratch.data()));
    EXPECT_FALSE(
        QelYuv420ConvertBGRATo2VUY(bgra.data(), 64, 16, 16, out.data(), 31, scratch.data()));
    EXPECT_FALSE(QelYuv420ConvertBGRATo2VUY(bgra.data(), 64, 16, 16, out.data(), 32, nullptr));
    EXPECT_FALSE(
        QelYuv420ConvertBGRATo2VUY(bgra.data(), 64, 0, 16, out.data(), 32, scratch.data()));
    // The 0x33 fill must have survived all the refused calls.
    for (uint8_t b : out)
        ASSERT_EQ(0x33, b);
    QelOsUninitialize();
}

} // namespace
