/*
 * Checks the planar 4:2:0 picture type: how its planes are padded and bordered, how a crop moves
 * the first pixel, and when planes are shared, kept or replaced. Expected sizes come from tables
 * or from a freshly built picture. Ownership is judged by comparing the addresses of the planes'
 * records and by asking whether a picture holds them alone. Construction and making a picture
 * exclusive also run with allocations failing one at a time, and libyuv copies pictures through
 * the exposed pointers and pitches. The pictures are C structs, so the tests destruct what they
 * build.
 */
#include "QelYuv420.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstring>

#include "QelVideoTestSupport.h"

namespace
{

class QelYuv420Test : public QelVideoTest
{
  protected:
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
    QelAllocator* planar = QelPlanarAllocatorGetDefault();
};

// Compares allocated with reported sizes. Without a border, the luma pitch and row count round up
// to a multiple of 64 and the chroma ones are half of that: 641x481 gives 704x512 and 352x256. The
// reported chroma size is half the picture size rounded down, here 320x240.
TEST_F(QelYuv420Test, PlaneGeometry)
{
    struct Case
    {
        QelUint w, h, lumaBorder, chromaBorder;
        bool bordered;
        QelUint64 pitchY, rowsY, pitchC, rowsC, reportedCw, reportedCh;
    };
    // With borders there is no rounding to 64: 175 + 2 * 32 = 239 luma bytes a row. An odd width
    // rounds up for chroma storage, (175 + 1) / 2 + 2 * 16 = 120, but down in the reported width,
    // 87.
    const Case cases[] = {
        {641, 481, 0, 0, false, 704, 512, 352, 256, 320, 240},
        {640, 480, 0, 0, false, 640, 512, 320, 256, 320, 240},
        {176, 144, 0, 0, false, 192, 192, 96, 96, 88, 72},
        {1, 1, 0, 0, false, 64, 64, 32, 32, 0, 0},
        {176, 144, 32, 16, true, 240, 208, 120, 104, 88, 72},
        {175, 143, 32, 16, true, 239, 207, 120, 104, 87, 71},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " border " << c.lumaBorder);
        QelYuv420Image image;
        ASSERT_TRUE(c.bordered ? QelYuv420ImageConstruct_(&image, c.w, c.h, c.lumaBorder,
                                                          c.chromaBorder, planar, a)
                               : QelYuv420ImageConstruct(&image, c.w, c.h, planar, a));
        EXPECT_EQ(c.w, QelYuv420ImageGetWidth(&image));
        EXPECT_EQ(c.h, QelYuv420ImageGetHeight(&image));
        EXPECT_EQ(c.pitchY, QelYuv420ImageGetPitchY(&image));
        EXPECT_EQ(c.pitchY * c.rowsY, QelPlaneGetBufSize(QelYuv420ImageGetY(&image)));
        // The first pixel lies border rows down and border bytes in, which is border * pitch +
        // border. For 176x144 with a border of 32 that is 32 * 241 = 7712; without a border it is
        // 0.
        EXPECT_EQ(c.lumaBorder * (c.pitchY + 1),
                  QelYuv420ImageGetStartPixelY(&image) - QelPlaneGetBuffer(&image.y));
        for (const QelPlane* chroma :
             {QelYuv420ImageGetUConst(&image), QelYuv420ImageGetVConst(&image)})
        {
            EXPECT_EQ(c.pitchC, QelPlaneGetPitch(chroma));
            EXPECT_EQ(c.pitchC * c.rowsC, QelPlaneGetBufSize(chroma));
            EXPECT_EQ(c.reportedCw, QelPlaneGetWidth(chroma));
            EXPECT_EQ(c.reportedCh, QelPlaneGetHeight(chroma));
            EXPECT_EQ(c.chromaBorder * (c.pitchC + 1),
                      QelPlaneGetStartPixel(chroma) - QelPlaneGetBufferConst(chroma));
        }
        EXPECT_NE(image.u.impl, image.v.impl);
        QelYuv420ImageDestruct(&image);
    }
}

// A crop moves the first pixel of each plane inside the same buffer, so no pixels are copied. An
// offset of -1 asks for centring, and offsets round down to even so that they halve exactly for
// chroma.
TEST_F(QelYuv420Test, Crop)
{
    struct Case
    {
        int32_t w, h, x, y;
        bool ok;
        int32_t lumaX, lumaY, chromaW, chromaH;
    };
    const Case cases[] = {
        {320, 240, -1, -1, true, 160, 120, 160, 120}, // centred
        {320, 240, 3, 0, true, 2, 0, 160, 120},       // x rounded down to even
        {321, 241, -1, -1, true, 158, 118, 160, 120}, // centre 159, 119 rounded down
        {640, 480, 0, 0, true, 0, 0, 320, 240},
        {641, 480, 0, 0, false, 0, 0, 0, 0},   // too wide
        {640, 481, -1, -1, false, 0, 0, 0, 0}, // too high
        {320, 240, 400, 0, false, 0, 0, 0, 0}, // does not fit at x
        {320, 240, 0, 241, false, 0, 0, 0, 0},
        {-2, 240, 0, 0, false, 0, 0, 0, 0}, // negative sizes would be huge unsigned ones
        {320, -2, 0, 0, false, 0, 0, 0, 0},
        {-2, -2, -1, -1, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y);
        QelYuv420Image image;
        ASSERT_TRUE(QelYuv420ImageConstruct(&image, 640, 480, planar, a));
        // A plain struct copy takes no share of the planes. It is the expected state after a
        // refused crop and the origin for the offsets after a successful one.
        QelYuv420Image before = image;
        ASSERT_EQ(c.ok, QelYuv420ImageCrop(&image, c.w, c.h, c.x, c.y));
        if (!c.ok)
        {
            EXPECT_EQ(0, memcmp(&before, &image, sizeof image));
            EXPECT_EQ(640u, QelYuv420ImageGetWidth(&image));
            EXPECT_EQ(480u, QelYuv420ImageGetHeight(&image));
            EXPECT_EQ(320u, QelPlaneGetWidth(&image.u));
            EXPECT_EQ(240u, QelPlaneGetHeight(&image.v));
        }
        else
        {
            EXPECT_EQ(QelUint64(c.w), QelYuv420ImageGetWidth(&image));
            EXPECT_EQ(QelUint64(c.h), QelYuv420ImageGetHeight(&image));
            // 640 is the luma pitch of this picture. In the 321x241 case the offset is 118 * 640 +
            // 158 = 75678.
            EXPECT_EQ(before.y.startPixel + c.lumaY * 640 + c.lumaX,
                      QelYuv420ImageGetStartPixelY(&image));
            for (const QelPlane* chroma : {&image.u, &image.v})
            {
                const QelPlane* old = chroma == &image.u ? &before.u : &before.v;
                EXPECT_EQ(QelUint64(c.chromaW), QelPlaneGetWidth(chroma));
                EXPECT_EQ(QelUint64(c.chromaH), QelPlaneGetHeight(chroma));
                // Halving comes before multiplying by the chroma pitch of 320: in the 321x241 case
                // 59 * 320 + 79 = 18959.
                EXPECT_EQ(old->startPixel + c.lumaY / 2 * 320 + c.lumaX / 2,
                          QelPlaneGetStartPixel(chroma));
            }
        }
        QelYuv420ImageDestruct(&image);
    }
}

TEST_F(QelYuv420Test, CopiesShareAndExclusivityCopiesOnce)
{
    QelYuv420Image image, copy, other;
    ASSERT_TRUE(QelYuv420ImageConstruct(&image, 33, 17, planar, a));
    memset(QelPlaneGetBuffer(&image.y), 7, QelPlaneGetBufSize(&image.y));
    QelYuv420ImageConstructCopy(&copy, &image);
    EXPECT_EQ(image.y.impl, copy.y.impl);
    EXPECT_FALSE(QelYuv420ImageIsExclusive(&image));
    ASSERT_TRUE(QelYuv420ImageMakeExclusive(&copy));
    // One call makes both pictures exclusive: copy moved to new planes, which left image as the
    // last holder of the old ones.
    EXPECT_TRUE(QelYuv420ImageIsExclusive(&image));
    EXPECT_TRUE(QelYuv420ImageIsExclusive(&copy));
    // Index 32 is the last pixel of the first row in a picture 33 wide, so the contents came along
    // with the new planes.
    EXPECT_EQ(7, QelYuv420ImageGetStartPixelY(&copy)[32]);

    ASSERT_TRUE(QelYuv420ImageConstructDefault(&other, a));
    QelYuv420ImageAssign(&other, &image);
    EXPECT_EQ(image.v.impl, other.v.impl);
    // The check below looks at the record alone, since this variant does not carry the pixels
    // over.
    ASSERT_TRUE(QelYuv420ImageMakeExclusiveWithoutMemCpy(&other));
    EXPECT_NE(image.v.impl, other.v.impl);
    QelYuv420ImageDestruct(&other);
    QelYuv420ImageDestruct(&copy);
    QelYuv420ImageDestruct(&image);
}

// Reconstruct keeps a picture's own planes only when nobody shares them and
// they are laid out for the new size; the result always looks freshly built.
TEST_F(QelYuv420Test, ReconstructKeepsOnlyUnsharedPlanesOfTheSameLayout)
{
    auto buffers = [](const QelYuv420Image& image) {
        return std::vector<const void*>{image.y.impl, image.u.impl, image.v.impl};
    };
    // Builds a reference picture of the wanted size and compares the geometry plane by plane, so
    // the padding rules need not be repeated here.
    auto expectFresh = [&](const QelYuv420Image& image, QelUint w, QelUint h)
    {
        QelYuv420Image fresh;
        ASSERT_TRUE(QelYuv420ImageConstruct(&fresh, w, h, planar, a));
        for (int k = 0; k < 3; ++k)
        {
            const QelPlane* got = k == 0 ? &image.y : k == 1 ? &image.u : &image.v;
            const QelPlane* want = k == 0 ? &fresh.y : k == 1 ? &fresh.u : &fresh.v;
            EXPECT_EQ(QelPlaneGetWidth(want), QelPlaneGetWidth(got)) << k;
            EXPECT_EQ(QelPlaneGetHeight(want), QelPlaneGetHeight(got)) << k;
            EXPECT_EQ(QelPlaneGetPitch(want), QelPlaneGetPitch(got)) << k;
            EXPECT_EQ(QelPlaneGetBufSize(want), QelPlaneGetBufSize(got)) << k;
            // The first pixel must be the start of the buffer, which rules out a leftover crop
            // offset or border.
            EXPECT_EQ(got->impl->buffer, got->startPixel) << k;
        }
        QelYuv420ImageDestruct(&fresh);
    };
    QelYuv420Image image;
    ASSERT_TRUE(QelYuv420ImageConstruct(&image, 641, 481, planar, a));
    const std::vector<const void*> own = buffers(image);

    // Same size, and after a centred crop: the same records, reset.
    ASSERT_TRUE(QelYuv420ImageReconstruct(&image, 641, 481, planar, a));
    EXPECT_EQ(own, buffers(image));
    ASSERT_TRUE(QelYuv420ImageCrop(&image, 320, 240, -1, -1));
    ASSERT_TRUE(QelYuv420ImageReconstruct(&image, 641, 481, planar, a));
    EXPECT_EQ(own, buffers(image));
    expectFresh(image, 641, 481);
    // Another size of the same padded layout keeps them too.
    ASSERT_TRUE(QelYuv420ImageReconstruct(&image, 700, 470, planar, a));
    // 700x470 pads to 704x512 luma just as 641x481 does, so the buffers fit, while the reported
    // chroma size goes from 320x240 to 350x235.
    EXPECT_EQ(own, buffers(image));
    expectFresh(image, 700, 470);

    // Shared: the holder keeps its planes and pixels untouched.
    memset(QelYuv420ImageGetStartPixelY(&image), 0x5a, 700);
    QelYuv420Image holder;
    QelYuv420ImageConstructCopy(&holder, &image);
    ASSERT_TRUE(QelYuv420ImageReconstruct(&image, 700, 470, planar, a));
    // The old records are still alive in holder, so a new allocation cannot land on their
    // addresses and the comparison is reliable.
    EXPECT_NE(own[0], buffers(image)[0]);
    EXPECT_EQ(own, buffers(holder));
    EXPECT_EQ(1, holder.y.impl->refCount.load());
    EXPECT_EQ(0x5a, QelYuv420ImageGetStartPixelY(&holder)[699]);
    expectFresh(image, 700, 470);
    QelYuv420ImageDestruct(&holder);

    // Another layout, a bordered codec picture, a default and a destructed one.
    ASSERT_TRUE(QelYuv420ImageReconstruct(&image, 176, 144, planar, a));
    expectFresh(image, 176, 144);
    QelYuv420ImageDestruct(&image);
    ASSERT_TRUE(QelYuv420ImageConstruct_(&image, 176, 144, 32, 16, planar, a));
    // The bordered planes have a pitch of 240 and an offset first pixel, where a plain picture of
    // this size has 192 and no offset, so they cannot be kept.
    ASSERT_TRUE(QelYuv420ImageReconstruct(&image, 176, 144, planar, a));
    expectFresh(image, 176, 144);
    QelYuv420ImageDestruct(&image);
    ASSERT_TRUE(QelYuv420ImageConstructDefault(&image, a));
    ASSERT_TRUE(QelYuv420ImageReconstruct(&image, 2, 2, planar, a));
    expectFresh(image, 2, 2);
    QelYuv420ImageDestruct(&image);
    // Reconstruct accepts a destructed picture, so the destruct must leave the struct in a state
    // that reads as holding no planes.
    ASSERT_TRUE(QelYuv420ImageReconstruct(&image, 2, 2, planar, a));
    expectFresh(image, 2, 2);

    // A failed build releases the image.
    allocator.FailOnCall(1);
    // The 2x2 picture is laid out as 64x64 and the new size needs 192x192, so the call has to
    // allocate and meets the failure at once.
    EXPECT_EQ(NULL, QelYuv420ImageReconstruct(&image, 176, 144, planar, a));
    allocator.Heal();
    // No destruct comes before this check: the failed call has already released the old planes,
    // and the caller has nothing left to free.
    EXPECT_EQ(0u, allocator.LiveBlocks());
}

// A failed constructor gives back what it had already taken, so the first three attempts return
// false without a destruct.
TEST_F(QelYuv420Test, FailedAllocationsLeaveNothingBehind)
{
    ForEachAllocationFailure(allocator,
                             [&]
                             {
                                 QelYuv420Image image;
                                 if (!QelYuv420ImageConstruct(&image, 65, 33, planar, a))
                                     return false;
                                 QelYuv420ImageDestruct(&image);
                                 return true;
                             });
    ForEachAllocationFailure(allocator,
                             [&]
                             {
                                 QelYuv420Image image;
                                 if (!QelYuv420ImageConstruct_(&image, 65, 33, 32, 16, planar, a))
                                     return false;
                                 QelYuv420ImageDestruct(&image);
                                 return true;
                             });
    ForEachAllocationFailure(allocator,
                             [&]
                             {
                                 QelYuv420Image image;
                                 if (!QelYuv420ImageConstructDefault(&image, a))
                                     return false;
                                 QelYuv420ImageDestruct(&image);
                                 return true;
                             });

    // A failed make-exclusive never touches the other holder's pictures.
    QelYuv420Image original;
    ASSERT_TRUE(QelYuv420ImageConstruct(&original, 65, 33, planar, a));
    // Random contents make a stray write into the shared buffer visible in the comparison below.
    std::vector<uint8_t> bytes = RandomBytes(QelPlaneGetBufSize(&original.y), 2);
    memcpy(QelPlaneGetBuffer(&original.y), bytes.data(), bytes.size());
    QelYuv420Image before = original;
    // copy is built inside the attempt and destructed after either outcome, because a failed
    // make-exclusive still leaves a picture that has to be released.
    ForEachAllocationFailure(
        allocator,
        [&]
        {
            QelYuv420Image copy;
            QelYuv420ImageConstructCopy(&copy, &original);
            bool ok = QelYuv420ImageMakeExclusive(&copy);
            QelYuv420ImageDestruct(&copy);
            EXPECT_EQ(0, memcmp(&before, &original, sizeof original));
            // This can hold only once copy is gone, and it shows that the failed call left no
            // extra share behind.
            EXPECT_TRUE(QelYuv420ImageIsExclusive(&original));
            EXPECT_EQ(0, memcmp(bytes.data(), QelPlaneGetBuffer(&original.y), bytes.size()));
            return ok;
        });
    QelYuv420ImageDestruct(&original);
}

// An outside reader and writer: libyuv copies through our pointers and pitches,
// chroma rounded up for odd sizes, so every byte it touches must lie inside
// our allocations (ASan watches) and the copy must be exact.
TEST_F(QelYuv420Test, LibyuvCopiesThroughOurPlanes)
{
    // The sizes stress the rounding: for 1x1 libyuv still copies one chroma sample, although the
    // plane reports 0x0.
    const int sizes[][2] = {{641, 481}, {1, 1}, {33, 17}, {64, 2}, {2, 63}};
    for (auto [w, h] : sizes)
    {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        QelYuv420Image src, dst;
        ASSERT_TRUE(QelYuv420ImageConstruct(&src, w, h, planar, a));
        ASSERT_TRUE(QelYuv420ImageConstruct(&dst, w, h, planar, a));
        for (QelPlane* p : {&src.y, &src.u, &src.v})
        {
            std::vector<uint8_t> bytes = RandomBytes(QelPlaneGetBufSize(p), w * 31 + h);
            memcpy(QelPlaneGetBuffer(p), bytes.data(), bytes.size());
        }
        ASSERT_EQ(0, libyuv::I420Copy(
                         QelYuv420ImageGetStartPixelY(&src), int(QelYuv420ImageGetPitchY(&src)),
                         QelYuv420ImageGetStartPixelU(&src), int(QelYuv420ImageGetPitchU(&src)),
                         QelYuv420ImageGetStartPixelV(&src), int(QelYuv420ImageGetPitchV(&src)),
                         QelYuv420ImageGetStartPixelY(&dst), int(QelYuv420ImageGetPitchY(&dst)),
                         QelYuv420ImageGetStartPixelU(&dst), int(QelYuv420ImageGetPitchU(&dst)),
                         QelYuv420ImageGetStartPixelV(&dst), int(QelYuv420ImageGetPitchV(&dst)), w,
                         h));
        // Rounded up as libyuv does, so 641x481 has 321x241 chroma samples. The size the planes
        // report, 320x240, would leave the last column and row unchecked.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        const struct
        {
            const QelPlane *s, *d;
            int w, h;
        } planes[] = {{&src.y, &dst.y, w, h}, {&src.u, &dst.u, cw, ch}, {&src.v, &dst.v, cw, ch}};
        // Rows are compared over the visible width. The bytes from there to the pitch, 641 to 703
        // in the widest luma row, are padding that the copy need not carry over.
        for (const auto& p : planes)
            for (int r = 0; r < p.h; ++r)
                ASSERT_EQ(0, memcmp(QelPlaneGetStartPixel(p.s) + r * QelPlaneGetPitch(p.s),
                                    QelPlaneGetStartPixel(p.d) + r * QelPlaneGetPitch(p.d), p.w))
                    << "row " << r;
        QelYuv420ImageDestruct(&dst);
        QelYuv420ImageDestruct(&src);
    }
}

} // namespace
