// Image copies, resizing, flipping and sharpening over the kernels.
#include <gtest/gtest.h>

#include "QelImageTestSupport.h"
#include "QelOptFns_.h"
#include "QelResize.h"
#include "QelSFilter.h"
#include "QelVideoTestSupport.h"
#include "QelYuv420.h"

namespace
{

using namespace qel_test;

// Adds a source of reproducible pictures to the image fixture. The same seed and size give the
// same pixels, and the caller owns the returned image and must destruct it.
class QelImageOpsTest : public QelImageTest
{
  protected:
    // A random w x h picture.
    QelYuv420Image Random(uint32_t w, uint32_t h, uint32_t seed)
    {
        QelYuv420Image image;
        EXPECT_TRUE(QelYuv420ImageConstruct(&image, w, h, planar, a));
        const Bytes y = RandomBytes(size_t(w) * h, seed);
        // One run of bytes serves both chroma planes: U takes the first (w / 2) x (h / 2) and V
        // the same number after them. For 18 x 10 that is 45 + 45 = 90 of the 92 bytes.
        const Bytes c = RandomBytes(size_t(w) * h / 2 + 2, seed + 1);
        // Rows are copied one at a time because the random bytes are packed at w per row while the
        // image has a pitch of its own.
        for (uint32_t r = 0; r < h; ++r)
            memcpy(QelYuv420ImageGetStartPixelY(&image) + r * QelYuv420ImageGetPitchY(&image),
                   y.data() + size_t(r) * w, w);
        for (uint32_t r = 0; r < h / 2; ++r)
        {
            memcpy(QelYuv420ImageGetStartPixelU(&image) + r * QelYuv420ImageGetPitchU(&image),
                   c.data() + size_t(r) * (w / 2), w / 2);
            memcpy(QelYuv420ImageGetStartPixelV(&image) + r * QelYuv420ImageGetPitchV(&image),
                   c.data() + size_t(w / 2) * (h / 2) + size_t(r) * (w / 2), w / 2);
        }
        return image;
    }
    using Bytes = std::vector<uint8_t>;
};

// Caller planes with distinct row contents: luma row r holds r, chroma row r
// holds 100 + r (U) and 200 + r (V); pitches wider than the rows.
struct CallerPlanes
{
    // The pitches must stay declared before the vectors: members are initialised in declaration
    // order, and y, u and v are sized from them.
    int32_t w, h, yPitch, cPitch;
    std::vector<uint8_t> y, u, v;
    // Width 10 gives a luma pitch of 15 and a chroma pitch of 8. Both arguments must be positive,
    // as they size the planes, so tests of negative heights pass the absolute value here.
    CallerPlanes(int32_t width, int32_t height)
        : w(width), h(height), yPitch(width + 5), cPitch(width / 2 + 3), y(size_t(yPitch) * height),
          u(size_t(cPitch) * (height / 2)), v(size_t(cPitch) * (height / 2))
    {
        // The fill covers the padding too, so these planes tell rows apart but not columns.
        for (int32_t r = 0; r < h; ++r)
            memset(y.data() + size_t(r) * yPitch, r, size_t(yPitch));
        for (int32_t r = 0; r < h / 2; ++r)
        {
            memset(u.data() + size_t(r) * cPitch, 100 + r, size_t(cPitch));
            memset(v.data() + size_t(r) * cPitch, 200 + r, size_t(cPitch));
        }
    }
};

TEST_F(QelImageOpsTest, ConstructFromBuffersCopiesBothWaysUp)
{
    // The negative heights ask for a bottom-up read, and the odd ones make the chroma row count
    // round down.
    for (int32_t height : {8, -8, 7, -7})
    {
        SCOPED_TRACE(height);
        CallerPlanes src(10, std::abs(height));
        QelYuv420Image image;
        // The V pitch of 12345 is far larger than the real 8, so using it would leave the V plane
        // at its second row. The image must come out right all the same.
        ASSERT_TRUE(QelYuv420ImageConstructFromBuffers(&image, src.y.data(), src.yPitch,
                                                       src.u.data(), src.cPitch, src.v.data(),
                                                       12345, 10, height, planar, a));
        const Picture p = TakePicture(&image);
        const int32_t h = std::abs(height);
        ASSERT_EQ(10u, p.w);
        ASSERT_EQ(uint64_t(h), p.h);
        // With height -7, picture row 0 has to hold 6 and row 6 has to hold 0.
        for (int32_t r = 0; r < h; ++r)
            EXPECT_EQ(height < 0 ? h - 1 - r : r, p.y[size_t(r) * 10]) << "luma row " << r;
        // Chroma has floor(H/2) rows; bottom-up reads the last of them first.
        for (int32_t r = 0; r < h / 2; ++r)
        {
            // For height -7 there are three chroma rows, so picture row 0 comes from row 2 and
            // reads 102 in U and 202 in V.
            const int32_t from = height < 0 ? h / 2 - 1 - r : r;
            EXPECT_EQ(100 + from, p.u[size_t(r) * 5]);
            EXPECT_EQ(200 + from, p.v[size_t(r) * 5]); // V read with U's pitch
        }
    }
    // Height -4: the picture's top row is the fourth row in memory.
    CallerPlanes src(4, 4);
    QelYuv420Image image;
    // The width is negative here as well, and the construction must still succeed.
    ASSERT_TRUE(QelYuv420ImageConstructFromBuffers(&image, src.y.data(), src.yPitch, src.u.data(),
                                                   src.cPitch, src.v.data(), src.cPitch, -4, -4,
                                                   planar, a));
    EXPECT_EQ(3, QelYuv420ImageGetStartPixelY(&image)[0]);
    QelYuv420ImageDestruct(&image);
}

TEST_F(QelImageOpsTest, ConstructionFailuresLeaveNothing)
{
    CallerPlanes src(16, 8);
    QelYuv420Image image;
    ForEachAllocationFailure(allocator,
                             [&]
                             {
                                 // A failed construction returns without a destruct call, so
                                 // giving back what it had already taken is the constructor's own
                                 // task. Only the successful round destructs the image.
                                 if (!QelYuv420ImageConstructFromBuffers(
                                         &image, src.y.data(), src.yPitch, src.u.data(), src.cPitch,
                                         src.v.data(), src.cPitch, 16, 8, planar, a))
                                     return false;
                                 QelYuv420ImageDestruct(&image);
                                 return true;
                             });
}

TEST_F(QelImageOpsTest, I420CopyBetweenCallerPlanes)
{
    CallerPlanes src(10, 6);
    // The fill 0xEE is 238, a value that no source row holds, so an unwritten byte is visible. The
    // destinations are packed at 10 and 5 bytes per row while the source pitches are 15 and 8.
    std::vector<uint8_t> y(10 * 6, 0xEE), u(5 * 3, 0xEE), v(5 * 3, 0xEE);
    QelI420Copy(src.y.data(), src.yPitch, src.u.data(), src.cPitch, src.v.data(), src.cPitch,
                y.data(), 10, u.data(), 5, v.data(), 5, 10, -6);
    for (int r = 0; r < 6; ++r)
        EXPECT_EQ(std::vector<uint8_t>(10, uint8_t(5 - r)),
                  std::vector<uint8_t>(y.begin() + r * 10, y.begin() + r * 10 + 10));
    EXPECT_EQ(std::vector<uint8_t>(
                  {102, 102, 102, 102, 102, 101, 101, 101, 101, 101, 100, 100, 100, 100, 100}),
              u);
}

TEST_F(QelImageOpsTest, ResizeFormsUseTheirResizers)
{
    QelYuv420Image src = Random(64, 48, 1);
    // These pointers borrow the source's planes, so src has to live until the last resize below.
    const uint8_t *y = QelYuv420ImageGetStartPixelY(&src), *u = QelYuv420ImageGetStartPixelU(&src),
                  *v = QelYuv420ImageGetStartPixelV(&src);
    const size_t py = QelYuv420ImageGetPitchY(&src), pc = QelYuv420ImageGetPitchU(&src);

    // The constructing form: the fast resizer.
    QelYuv420Image made, expected;
    // The V pitch is passed as 0, whereas the reference call gets the real one. Equal pictures
    // show that V is read with U's pitch.
    ASSERT_TRUE(QelYuv420ImageConstructFromBuffersAndResize(&made, 48, 36, y, int32_t(py), u,
                                                            int32_t(pc), v, 0, 64, 48, planar, a));
    ASSERT_TRUE(QelYuv420ImageConstruct(&expected, 48, 36, planar, a));
    QelI420Resize(y, py, u, pc, v, pc, 64, 48, QelYuv420ImageGetStartPixelY(&expected),
                  QelYuv420ImageGetPitchY(&expected), QelYuv420ImageGetStartPixelU(&expected),
                  QelYuv420ImageGetPitchU(&expected), QelYuv420ImageGetStartPixelV(&expected),
                  QelYuv420ImageGetPitchV(&expected), 48, 36, a);
    EXPECT_EQ(TakePicture(&expected), TakePicture(&made));

    // Whole and windowed: the windowed-sinc resizer; chroma windows at half
    // the origins.
    QelYuv420Image dst, ref;
    ASSERT_TRUE(QelYuv420ImageConstruct(&dst, 40, 30, planar, a));
    ASSERT_TRUE(QelYuv420ImageConstruct(&ref, 40, 30, planar, a));
    ASSERT_TRUE(QelYuv420ImageResize(&src, &dst, a));
    ASSERT_TRUE(QelI420Resize_(y, py, u, pc, v, pc, 64, 48, QelYuv420ImageGetStartPixelY(&ref),
                               QelYuv420ImageGetPitchY(&ref), QelYuv420ImageGetStartPixelU(&ref),
                               QelYuv420ImageGetPitchU(&ref), QelYuv420ImageGetStartPixelV(&ref),
                               QelYuv420ImageGetPitchV(&ref), 40, 30, a));
    // PictureOf leaves both images alive, since the windowed resize below writes into them again.
    EXPECT_EQ(PictureOf(&ref), PictureOf(&dst));

    ASSERT_TRUE(QelYuv420ImageResizeWithOffsets(&src, 6, 4, 32, 24, &dst, 2, 4, 16, 12, a));
    const size_t dy = QelYuv420ImageGetPitchY(&ref), dc = QelYuv420ImageGetPitchU(&ref);
    // The same windows by hand. Source origin (6, 4) is luma offset 4 * py + 6 and chroma offset 2
    // * pc + 3; destination origin (2, 4) is 4 * dy + 2 and 2 * dc + 1. Pixels outside the window
    // keep the earlier whole resize in both images, so the comparison also catches a write beyond
    // the window.
    ASSERT_TRUE(QelI420Resize_(y + 4 * py + 6, py, u + 2 * pc + 3, pc, v + 2 * pc + 3, pc, 32, 24,
                               QelYuv420ImageGetStartPixelY(&ref) + 4 * dy + 2, dy,
                               QelYuv420ImageGetStartPixelU(&ref) + 2 * dc + 1, dc,
                               QelYuv420ImageGetStartPixelV(&ref) + 2 * dc + 1, dc, 16, 12, a));
    EXPECT_EQ(PictureOf(&ref), PictureOf(&dst));
    // Windows outside either picture are refused, nothing written.
    EXPECT_FALSE(QelYuv420ImageResizeWithOffsets(&src, 40, 0, 32, 24, &dst, 0, 0, 16, 12, a));
    // The call before fails on the source side, 40 + 32 = 72 columns out of 64. This one fails on
    // the destination side, 30 + 16 = 46 out of 40.
    EXPECT_FALSE(QelYuv420ImageResizeWithOffsets(&src, 0, 0, 32, 24, &dst, 30, 0, 16, 12, a));
    EXPECT_EQ(PictureOf(&ref), PictureOf(&dst));
    QelYuv420ImageDestruct(&ref);
    QelYuv420ImageDestruct(&dst);
    QelYuv420ImageDestruct(&src);
}

TEST_F(QelImageOpsTest, FlipVerticalTurnsThePictureUpsideDown)
{
    QelYuv420Image image = Random(18, 10, 3);
    const Picture before = PictureOf(&image);
    QelYuv420ImageFlipVertical(&image);
    const Picture after = PictureOf(&image);
    for (size_t r = 0; r < 10; ++r)
        EXPECT_TRUE(std::equal(after.y.begin() + r * 18, after.y.begin() + r * 18 + 18,
                               before.y.begin() + (9 - r) * 18));
    // Chroma has five rows, an odd count, so row 2 stays where it is while 0 and 4, and 1 and 3,
    // change places.
    for (size_t r = 0; r < 5; ++r)
        EXPECT_TRUE(std::equal(after.v.begin() + r * 9, after.v.begin() + r * 9 + 9,
                               before.v.begin() + (4 - r) * 9));
    // A second flip must restore the first picture exactly.
    QelYuv420ImageFlipVertical(&image);
    EXPECT_EQ(before, TakePicture(&image));
}

TEST_F(QelImageOpsTest, SharpenCodes)
{
    QelYuv420Image src = Random(32, 16, 5);
    // Two columns narrower than the source, which is enough to be refused both as a destination
    // and as a scratch picture.
    QelYuv420Image small = Random(30, 16, 6);
    struct Case
    {
        uint32_t strength;
        bool smallDestination, failAllocation;
        int code;
    };
    // One case for each refusal: strength 0, strength above 6, a destination that is too small,
    // and working memory that cannot be allocated.
    const Case cases[] = {
        {0, false, false, 1},
        {7, false, false, 2},
        {3, true, false, 3},
        {3, false, true, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.strength);
        QelYuv420Image dst = Random(32, 16, 7);
        QelYuv420Image* target = c.smallDestination ? &small : &dst;
        const Picture before = PictureOf(target);
        // Armed only after the destination has been built, so that the failure hits the allocation
        // inside the sharpen call and not the test's own picture.
        if (c.failAllocation)
            allocator.FailOnCall(1);
        EXPECT_EQ(c.code, QelYuv420ImageSharpen(&src, NULL, target, c.strength, a));
        allocator.Heal();
        EXPECT_EQ(before, PictureOf(target)) << "a refused call leaves the destination";
        QelYuv420ImageDestruct(&dst);
    }
    // Strengths 1..6 run the sharpener at shift 6 - strength, with or without
    // a scratch picture; chroma is copied, not shared.
    for (uint32_t strength = 1; strength <= 6; ++strength)
        for (bool withScratch : {false, true})
        {
            SCOPED_TRACE(testing::Message() << strength << " scratch " << withScratch);
            // The destination starts larger than the source. The chroma comparison below counts
            // visible bytes, so the U plane must end with the source's 16 x 8 = 128 bytes and not
            // its own 20 x 10.
            QelYuv420Image dst = Random(40, 20, 8), scratch = Random(32, 16, 9);
            ASSERT_EQ(
                0, QelYuv420ImageSharpen(&src, withScratch ? &scratch : NULL, &dst, strength, a));
            std::vector<uint8_t> lowPass(32 * 16), expected(32 * 16);
            // The reference comes from the plain kernel with tightly packed buffers. Strength 1
            // means shift 5 and strength 6 means shift 0.
            QelSharpen_C_(QelYuv420ImageGetStartPixelY(&src), QelYuv420ImageGetPitchY(&src), 32, 16,
                          lowPass.data(), 32, expected.data(), 32, 6 - strength);
            for (size_t r = 0; r < 16; ++r)
                EXPECT_TRUE(std::equal(expected.begin() + r * 32, expected.begin() + r * 32 + 32,
                                       QelYuv420ImageGetStartPixelY(&dst) +
                                           r * QelYuv420ImageGetPitchY(&dst)))
                    << "row " << r;
            EXPECT_EQ(PlaneBytes(&src.u), PlaneBytes(&dst.u));
            // Equal bytes alone would also hold for planes shared with the source, hence the
            // separate check that each chroma plane is exclusive.
            EXPECT_TRUE(QelPlaneIsExclusive(&dst.u) && QelPlaneIsExclusive(&dst.v));
            QelYuv420ImageDestruct(&scratch);
            QelYuv420ImageDestruct(&dst);
        }
    // A scratch picture smaller than the source is no working memory.
    QelYuv420Image dst = Random(32, 16, 10);
    // The scratch is 30 columns wide against 32. The result is the same code as for a failed
    // allocation, so the call does not fall back to allocating its own buffer.
    EXPECT_EQ(4, QelYuv420ImageSharpen(&src, &small, &dst, 2, a));
    QelYuv420ImageDestruct(&dst);
    QelYuv420ImageDestruct(&small);
    QelYuv420ImageDestruct(&src);
}

} // namespace
