// Every faster form of a kernel gives the plain form's bytes: odd and even
// sizes, bottom-up sources, every angle and dither level, misaligned
// pointers and odd pitches, exact-size buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "QelKernelHarness.h"
#include "QelOptFnsTesting.h"
#include "QelOptFns_.h"
#include "QelResize.h"
#include "QelSFilter.h"
#include "QelVideoTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelProcessor.h"

using namespace qel_test;

namespace
{

using Planes = std::vector<TestPlane>;

// Derives a plane's contents from its shape, so a failing shape can be run again with the same
// bytes. The salt keeps the planes of one shape apart. The extra pitch and the direction are not
// mixed in, so shapes that differ only in those start from the same seed. Wrapping of the 32-bit
// sum does no harm.
uint32_t Seed(const Shape& s, uint32_t salt)
{
    return s.w * 1000003u + s.h * 7919u + s.misalign * 31u + salt;
}

// A plane of rows x rowBytes for the shape (pitch rowBytes + extra).
TestPlane Plane(const Shape& s, size_t rowBytes, size_t rows, uint32_t salt)
{
    // Adding the salt also gives the planes of one call different alignments: with misalign 3,
    // salts 1 and 2 place them at offsets 4 and 5. A kernel therefore can't rely on source and
    // destination being aligned alike.
    return TestPlane(rowBytes, rows, rowBytes + s.extra, (s.misalign + salt) % 16, Seed(s, salt));
}

// The first row and the pitch to pass for a plane read top-down or, for a
// bottom-up shape, from its last row upwards.
template <typename T> std::pair<const uint8_t*, int32_t> Walk(const Shape& s, T& plane, size_t rows)
{
    // Without rows there is no last row to start from: rows - 1 would wrap to a huge size_t. The
    // top-down answer serves instead, as nothing is read.
    if (!s.bottomUp || rows == 0)
        return {plane.Data(), int32_t(plane.Pitch())};
    // A kernel that steps by the pitch then moves upwards. With three rows it starts at row 2 and
    // reaches row 0 after two steps of the negative pitch.
    return {plane.Row(rows - 1), -int32_t(plane.Pitch())};
}

// I420 destination planes of a w x h picture, with the storage row and
// column of odd sizes.
void I420Destinations(const Shape& s, size_t w, size_t h, Planes& out)
{
    // Chroma rounds up here, unlike the I420 sources below. A 7 x 5 picture gets a luma plane of 7
    // x 6 and two chroma planes of 4 x 3.
    size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    out.push_back(Plane(s, w, h + (h & 1), 101));
    out.push_back(Plane(s, cw, ch, 102));
    out.push_back(Plane(s, cw, ch, 103));
}

// An I420 source (chroma W/2 x H/2, as read) and a 32-bit destination.
void I420ToRgbPlanes(const Shape& s, Planes& src, Planes& dst)
{
    // For a 7 x 5 picture the chroma planes are 3 x 2, and the destination has 28 bytes in each of
    // 5 rows. The planes have their exact size, so a kernel that rounded chroma up while reading
    // would leave them.
    src.push_back(Plane(s, s.w, s.h, 1));
    src.push_back(Plane(s, s.w / 2, s.h / 2, 2));
    src.push_back(Plane(s, s.w / 2, s.h / 2, 3));
    dst.push_back(Plane(s, 4 * s.w, s.h, 4));
}

bool HasSsse3()
{
    return QelProcessorHasSsse3();
}

bool HasAvx2()
{
    return QelProcessorHasAvx2();
}

// The forms of a kernel this processor can run: plain first.
template <typename Fn>
std::vector<Form<Fn>> Available(std::vector<Form<Fn>> forms, Fn ssse3, Fn avx2)
{
    // A null pointer says that the kernel has no such form. The processor is asked as well,
    // because running an unsupported instruction would end the whole test program. Callers list
    // the SSE2 forms themselves, without a check.
    if (ssse3 && HasSsse3())
        forms.push_back({"SSSE3", ssse3});
    if (avx2 && HasAvx2())
        forms.push_back({"AVX2", avx2});
    return forms;
}

// The tests name each form directly, so this fixture installs no kernels. Only the bilinear test,
// which goes through the public resizer, sets them up itself.
class QelKernelFormsTest : public QelVideoTest
{
};

TEST_F(QelKernelFormsTest, PlaneCopyAndChromaReduction)
{
    // The checks in these tests share one pattern: the forms with the plain one first, the shapes
    // to try, a function that lays out the planes for a shape, and a function that runs one form
    // on them. A kernel's signature is known only to the last one.
    ExpectFormsAgree<QelPlanarCopyFn>(
        Available<QelPlanarCopyFn>({{"C", QelPlanarCopy_C_}, {"SSE2", QelPlanarCopy_SSE2_}},
                                   nullptr, QelPlanarCopy_AVX2_),
        Shapes(),
        [](const Shape& s, Planes& src, Planes& dst)
        {
            src.push_back(Plane(s, s.w, s.h, 1));
            dst.push_back(Plane(s, s.w, s.h, 2));
        },
        [](QelPlanarCopyFn fn, const Shape& s, Planes& src, Planes& dst)
        {
            auto [from, pitch] = Walk(s, src[0], s.h);
            fn(from, pitch, dst[0].Data(), dst[0].Pitch(), s.w, s.h);
        });
    ExpectFormsAgree<QelPlanarUV422To420Fn>(
        Available<QelPlanarUV422To420Fn>(
            {{"C", QelPlanarUV422To420_C_}, {"SSE2", QelPlanarUV422To420_SSE2_}}, nullptr,
            QelPlanarUV422To420_AVX2_),
        Shapes(),
        [](const Shape& s, Planes& src, Planes& dst)
        {
            // Chroma with twice the rows goes in and half of them come out, with the width
            // unchanged: 2 H source rows for H destination rows.
            src.push_back(Plane(s, s.w, 2 * s.h, 1));
            dst.push_back(Plane(s, s.w, s.h, 2));
        },
        [](QelPlanarUV422To420Fn fn, const Shape& s, Planes& src, Planes& dst)
        {
            // The walk has to cover all 2 H source rows. With H here, a bottom-up read would start
            // in the middle of the plane and run off its top.
            auto [from, pitch] = Walk(s, src[0], 2 * s.h);
            fn(from, pitch, dst[0].Data(), dst[0].Pitch(), s.w, s.h);
        });
}

TEST_F(QelKernelFormsTest, ChromaDeinterleave)
{
    std::vector<Form<QelPlanarUVDeinterlaceFn>> forms = {{"C", QelPlanarUVDeinterlace_C_},
                                                         {"SSE2", QelPlanarUVDeinterlace_SSE2_}};
    if (HasSsse3())
        forms.push_back({"SSSE3", QelPlanarUVDeinterlace_SSSE3_});
    ExpectFormsAgree(
        forms, Shapes(),
        [](const Shape& s, Planes& src, Planes& dst)
        {
            // U and V bytes alternate in the source, so a row of W pairs takes 2 W bytes, while
            // each output row takes W.
            src.push_back(Plane(s, 2 * s.w, s.h, 1));
            dst.push_back(Plane(s, s.w, s.h, 2));
            dst.push_back(Plane(s, s.w, s.h, 3));
        },
        [](QelPlanarUVDeinterlaceFn fn, const Shape& s, Planes& src, Planes& dst)
        {
            auto [from, pitch] = Walk(s, src[0], s.h);
            fn(from, pitch, dst[0].Data(), dst[0].Pitch(), dst[1].Data(), dst[1].Pitch(), s.w, s.h);
        });
}

TEST_F(QelKernelFormsTest, PlaneAndChromaMirror)
{
    ExpectFormsAgree<QelPlanarMirrorFn>(
        Available<QelPlanarMirrorFn>({{"C", QelPlanarMirror_C_}, {"SSE2", QelPlanarMirror_SSE2_}},
                                     QelPlanarMirror_SSSE3_, QelPlanarMirror_AVX2_),
        Shapes(),
        [](const Shape& s, Planes& src, Planes& dst)
        {
            src.push_back(Plane(s, s.w, s.h, 1));
            dst.push_back(Plane(s, s.w, s.h, 2));
        },
        [](QelPlanarMirrorFn fn, const Shape& s, Planes& src, Planes& dst)
        {
            auto [from, pitch] = Walk(s, src[0], s.h);
            fn(from, pitch, dst[0].Data(), dst[0].Pitch(), s.w, s.h);
        });
    ExpectFormsAgree<QelPlanarUVDeinterlaceMirrorFn>(
        Available<QelPlanarUVDeinterlaceMirrorFn>(
            {{"C", QelPlanarUVDeinterlaceMirror_C_}, {"SSE2", QelPlanarUVDeinterlaceMirror_SSE2_}},
            QelPlanarUVDeinterlaceMirror_SSSE3_, nullptr),
        Shapes(),
        [](const Shape& s, Planes& src, Planes& dst)
        {
            // The width handed to the kernel counts pairs, so the source row is twice as wide as
            // either mirrored output.
            src.push_back(Plane(s, 2 * s.w, s.h, 1));
            dst.push_back(Plane(s, s.w, s.h, 2));
            dst.push_back(Plane(s, s.w, s.h, 3));
        },
        [](QelPlanarUVDeinterlaceMirrorFn fn, const Shape& s, Planes& src, Planes& dst)
        {
            auto [from, pitch] = Walk(s, src[0], s.h);
            fn(from, pitch, dst[0].Data(), dst[0].Pitch(), dst[1].Data(), dst[1].Pitch(), s.w, s.h);
        });
}

TEST_F(QelKernelFormsTest, PlaneAndChromaRotation)
{
    for (uint32_t angle : {0u, 90u, 180u, 270u})
    {
        SCOPED_TRACE(testing::Message() << angle << " degrees");
        // A quarter turn swaps the sides: a source of 7 x 5 needs a destination 5 bytes wide with
        // 7 rows. The kernel is still given the source's width and height.
        const bool turned = angle == 90 || angle == 270;
        ExpectFormsAgree<QelPlanarRotationFn>(
            Available<QelPlanarRotationFn>(
                {{"C", QelPlanarRotation_C_}, {"SSE2", QelPlanarRotation_SSE2_}}, nullptr,
                QelPlanarRotation_AVX2_),
            Shapes(),
            [&](const Shape& s, Planes& src, Planes& dst)
            {
                src.push_back(Plane(s, s.w, s.h, 1));
                dst.push_back(turned ? Plane(s, s.h, s.w, 2) : Plane(s, s.w, s.h, 2));
            },
            [&](QelPlanarRotationFn fn, const Shape& s, Planes& src, Planes& dst)
            {
                auto [from, pitch] = Walk(s, src[0], s.h);
                fn(from, pitch, dst[0].Data(), dst[0].Pitch(), s.w, s.h, angle);
            });
        ExpectFormsAgree<QelPlanarUVDeinterlaceRotationFn>(
            {{"C", QelPlanarUVDeinterlaceRotation_C_},
             {"SSE2", QelPlanarUVDeinterlaceRotation_SSE2_}},
            Shapes(),
            [&](const Shape& s, Planes& src, Planes& dst)
            {
                src.push_back(Plane(s, 2 * s.w, s.h, 1));
                // Salts 2 and 3 keep the two outputs at different contents and alignments, so
                // mixing them up would show.
                for (uint32_t k = 2; k <= 3; ++k)
                    dst.push_back(turned ? Plane(s, s.h, s.w, k) : Plane(s, s.w, s.h, k));
            },
            [&](QelPlanarUVDeinterlaceRotationFn fn, const Shape& s, Planes& src, Planes& dst)
            {
                auto [from, pitch] = Walk(s, src[0], s.h);
                fn(from, pitch, dst[0].Data(), dst[0].Pitch(), dst[1].Data(), dst[1].Pitch(), s.w,
                   s.h, angle);
            });
    }
}

TEST_F(QelKernelFormsTest, VerticalFlipInPlace)
{
    ExpectFormsAgree<QelI420FlipVerticalFn>(
        {{"C", QelI420FlipVertical_C_}, {"SSE2", QelI420FlipVertical_SSE2_}}, Shapes(),
        [](const Shape& s, Planes&, Planes& dst)
        {
            // The flip works in place, so the planes go in as destinations, which are what gets
            // compared, and the source list stays empty. Each starts from seeded bytes, and the
            // chroma planes round down, 3 x 2 for a 7 x 5 picture.
            dst.push_back(Plane(s, s.w, s.h, 1));
            dst.push_back(Plane(s, s.w / 2, s.h / 2, 2));
            dst.push_back(Plane(s, s.w / 2, s.h / 2, 3));
        },
        [](QelI420FlipVerticalFn fn, const Shape& s, Planes&, Planes& dst)
        {
            fn(dst[0].Data(), dst[0].Pitch(), dst[1].Data(), dst[1].Pitch(), dst[2].Data(),
               dst[2].Pitch(), s.w, s.h);
        });
}

// Runs one family of packed converters over the shapes. The flag selects the source layout; the
// destinations and the call are the same for both layouts.
void ExpectPackedFormsAgree(const std::vector<Form<QelPackedToI420Fn>>& forms, bool m420)
{
    ExpectFormsAgree(
        forms, Shapes(),
        [&](const Shape& s, Planes& src, Planes& dst)
        {
            // In M420 two luma lines and their shared chroma line follow each other, so a group
            // for two picture lines takes 3 W bytes. Eight columns by six lines make three rows of
            // 24 bytes, and the pitch spans a whole group. The other layouts hold two pixels in
            // four bytes, so width 7 has only 12 source bytes per row and the odd column has no
            // data of its own.
            if (m420)
                src.push_back(Plane(s, 3 * s.w, s.h / 2, 1)); // groups of three lines
            else
                src.push_back(Plane(s, 4 * (s.w / 2), s.h, 1));
            I420Destinations(s, s.w, s.h, dst);
        },
        [](QelPackedToI420Fn fn, const Shape& s, Planes& src, Planes& dst)
        {
            // These kernels take the direction from the sign of the height, not from the pitch.
            // The pointer therefore stays at the first row in memory, and Walk must not be used
            // here.
            fn(dst[0].Data(), dst[0].Pitch(), dst[1].Data(), dst[1].Pitch(), dst[2].Data(),
               dst[2].Pitch(), src[0].Data(), int32_t(src[0].Pitch()), s.w,
               s.bottomUp ? -int32_t(s.h) : int32_t(s.h));
        });
}

TEST_F(QelKernelFormsTest, PackedAndSemiPlanarToI420)
{
    auto yuy2 =
        Available<QelPackedToI420Fn>({{"C", QelYUY2ToI420_C_}, {"SSE2", QelYUY2ToI420_SSE2_}},
                                     QelYUY2ToI420_SSSE3_, QelYUY2ToI420_AVX2_);
    auto uyvy =
        Available<QelPackedToI420Fn>({{"C", QelUYVYToI420_C_}, {"SSE2", QelUYVYToI420_SSE2_}},
                                     QelUYVYToI420_SSSE3_, QelUYVYToI420_AVX2_);
    auto m420 = Available<QelPackedToI420Fn>(
        {{"C", QelM420ToI420_C_}, {"SSE2", QelM420ToI420_SSE2_}}, QelM420ToI420_SSSE3_, nullptr);
    ExpectPackedFormsAgree(yuy2, false);
    ExpectPackedFormsAgree(uyvy, false);
    ExpectPackedFormsAgree({{"C", QelYuv2ToI420_C_}, {"SSE2", QelYuv2ToI420_SSE2_}}, false);
    ExpectPackedFormsAgree(m420, true);
}

TEST_F(QelKernelFormsTest, I420ToPackedAtEveryDitherLevel)
{
    // Equal noise for both forms: fixed start offsets, also just below the
    // end of the table where the indices wrap.
    const uint32_t offsetSets[][3] = {{0, 8, 16}, {16376, 16368, 16360}, {8000, 16376, 40}};
    // Each run pairs a set of offsets with a dither level. All four levels run from the start of
    // the table, and the wrapping offsets run at levels 1 and 3.
    const struct
    {
        int set;
        int32_t level;
        bool large;
    } runs[] = {{0, 0, false}, {0, 1, false}, {0, 2, false}, {0, 3, false},
                {1, 1, false}, {1, 3, true},  {2, 2, false}};
    for (const auto& run : runs)
    {
        const uint32_t* offsets = offsetSets[run.set];
        const int32_t level = run.level;
        {
            SCOPED_TRACE(testing::Message() << "level " << level << " offsets " << offsets[0]);
            // Has to be set before the forms run: without fixed offsets each form could start
            // elsewhere in the noise, and their bytes would differ although both were right.
            QelDitherSetStartOffsetsForTesting(offsets);
            for (auto forms : {Available<QelI420ToPackedFn>(
                                   {{"C", QelI420ToYUY2_C_}, {"SSE2", QelI420ToYUY2_SSE2_}},
                                   nullptr, QelI420ToYUY2_AVX2_),
                               Available<QelI420ToPackedFn>(
                                   {{"C", QelI420ToUYVY_C_}, {"SSE2", QelI420ToUYVY_SSE2_}},
                                   nullptr, QelI420ToUYVY_AVX2_)})
                ExpectFormsAgree(
                    forms, Shapes(false, run.large),
                    [](const Shape& s, Planes& src, Planes& dst)
                    {
                        src.push_back(Plane(s, s.w, s.h, 1));
                        src.push_back(Plane(s, s.w / 2, s.h / 2, 2));
                        src.push_back(Plane(s, s.w / 2, s.h / 2, 3));
                        // Output pixels come in pairs of four bytes, so an odd last column has no
                        // place in the plane, and writing it would pass the end of the row.
                        dst.push_back(Plane(s, 4 * (s.w / 2), s.h, 4));
                    },
                    [&](QelI420ToPackedFn fn, const Shape& s, Planes& src, Planes& dst)
                    {
                        fn(src[0].Data(), src[0].Pitch(), src[1].Data(), src[1].Pitch(),
                           src[2].Data(), src[2].Pitch(), dst[0].Data(), dst[0].Pitch(), s.w, s.h,
                           level);
                    });
        }
    }
    // The offsets outlive the loop, so they are given back here; later tests would otherwise run
    // with the fixed ones.
    QelDitherSetStartOffsetsForTesting(nullptr);
}

TEST_F(QelKernelFormsTest, PackedToI420WithRotation)
{
    for (uint32_t angle : {0u, 90u, 180u, 270u})
        for (auto forms :
             {Available<QelPackedToI420WithRotationFn>(
                  {{"C", QelYUY2ToI420WithRotation_C_}, {"SSE2", QelYUY2ToI420WithRotation_SSE2_}},
                  nullptr, QelYUY2ToI420WithRotation_AVX2_),
              Available<QelPackedToI420WithRotationFn>(
                  {{"C", QelUYVYToI420WithRotation_C_}, {"SSE2", QelUYVYToI420WithRotation_SSE2_}},
                  nullptr, QelUYVYToI420WithRotation_AVX2_)})
        {
            SCOPED_TRACE(testing::Message() << angle << " degrees");
            ExpectFormsAgree(
                forms, Shapes(true),
                [&](const Shape& s, Planes& src, Planes& dst)
                {
                    src.push_back(Plane(s, 2 * s.w, s.h, 1));
                    // Rounds the height up to even, so 5 becomes 6. For a turned 8 x 5 picture the
                    // luma plane is then 6 bytes wide with 8 rows, and each chroma plane is 3 wide
                    // with 4 rows.
                    const size_t h2 = s.h + (s.h & 1);
                    if (angle == 90 || angle == 270)
                    {
                        dst.push_back(Plane(s, h2, s.w, 2));
                        dst.push_back(Plane(s, h2 / 2, s.w / 2, 3));
                        dst.push_back(Plane(s, h2 / 2, s.w / 2, 4));
                    }
                    else
                        I420Destinations(s, s.w, s.h, dst);
                },
                [&](QelPackedToI420WithRotationFn fn, const Shape& s, Planes& src, Planes& dst)
                {
                    // The source size is passed unturned for all angles, with the sign of the
                    // height giving the direction; the kernel works out the turned layout itself.
                    fn(dst[0].Data(), dst[0].Pitch(), dst[1].Data(), dst[1].Pitch(), dst[2].Data(),
                       dst[2].Pitch(), src[0].Data(), int32_t(src[0].Pitch()), s.w,
                       s.bottomUp ? -int32_t(s.h) : int32_t(s.h), angle);
                });
        }
}

TEST_F(QelKernelFormsTest, RgbToI420)
{
    // The bytes per pixel size the source rows: at width 7 a row takes 28 bytes for the four-byte
    // layouts and 21 for the three-byte ones. As planes have their exact size, a vector form that
    // loads four bytes at the last three-byte pixel would read past the end.
    struct Kernel
    {
        const char* name;
        size_t bytes;
        QelPackedToI420Fn c, sse2, avx2;
    };
    const Kernel kernels[] = {
        {"RGBA", 4, QelRGBAToI420_C_, QelRGBAToI420_SSE2_, QelRGBAToI420_AVX2_},
        {"BGRA", 4, QelBGRAToI420_C_, QelBGRAToI420_SSE2_, QelBGRAToI420_AVX2_},
        {"BGRA BT.709", 4, QelBGRAToI420UsingBT709_C_, QelBGRAToI420UsingBT709_SSE2_,
         QelBGRAToI420UsingBT709_AVX2_},
        {"ARGB", 4, QelARGBToI420_C_, QelARGBToI420_SSE2_, QelARGBToI420_AVX2_},
        {"ABGR", 4, QelABGRToI420_C_, QelABGRToI420_SSE2_, QelABGRToI420_AVX2_},
        {"raw", 3, QelRawToI420_C_, QelRawToI420_SSE2_, QelRawToI420_AVX2_},
        {"24BG", 3, Qel24BGToI420_C_, Qel24BGToI420_SSE2_, Qel24BGToI420_AVX2_},
    };
    for (const Kernel& k : kernels)
    {
        SCOPED_TRACE(k.name);
        ExpectFormsAgree(
            Available<QelPackedToI420Fn>({{"C", k.c}, {"SSE2", k.sse2}}, nullptr, k.avx2),
            SweepShapes(),
            [&](const Shape& s, Planes& src, Planes& dst)
            {
                src.push_back(Plane(s, k.bytes * s.w, s.h, 1));
                // Odd widths also write the storage column.
                I420Destinations(s, s.w + (s.w & 1), s.h, dst);
            },
            [](QelPackedToI420Fn fn, const Shape& s, Planes& src, Planes& dst)
            {
                // As with the packed layouts, a negative height asks for bottom-up reading, while
                // the pointer and the pitch stay as they are.
                fn(dst[0].Data(), dst[0].Pitch(), dst[1].Data(), dst[1].Pitch(), dst[2].Data(),
                   dst[2].Pitch(), src[0].Data(), int32_t(src[0].Pitch()), s.w,
                   s.bottomUp ? -int32_t(s.h) : int32_t(s.h));
            });
    }
}

TEST_F(QelKernelFormsTest, I420ToRgbAtEveryDitherLevel)
{
    struct Kernel
    {
        const char* name;
        QelI420ToPackedFn c, sse2, avx2;
    };
    const Kernel kernels[] = {
        {"RGBA", QelI420ToRGBA_C_, QelI420ToRGBA_SSE2_, QelI420ToRGBA_AVX2_},
        {"BGRA", QelI420ToBGRA_C_, QelI420ToBGRA_SSE2_, QelI420ToBGRA_AVX2_},
        {"BGRA BT.709", QelI420ToBGRAUsingBT709_C_, QelI420ToBGRAUsingBT709_SSE2_,
         QelI420ToBGRAUsingBT709_AVX2_},
        {"ARGB", QelI420ToARGB_C_, QelI420ToARGB_SSE2_, QelI420ToARGB_AVX2_},
        {"ABGR", QelI420ToABGR_C_, QelI420ToABGR_SSE2_, QelI420ToABGR_AVX2_},
    };
    // Equal noise for all forms; chroma offsets take any value, also just
    // below the end of the table where the indices wrap.
    const uint32_t offsetSets[][3] = {{0, 8, 16}, {16376, 16383, 16377}, {8000, 16380, 41}};
    // Level 9 is above the strongest level, 3, and the forms must agree on that input as well.
    const struct
    {
        int set;
        int32_t level;
    } runs[] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 3}, {2, 2}, {2, 9}};
    // The layouts differ only in where the bytes go: every run for one of
    // them, no dither and the strongest for the others.
    for (const Kernel& k : kernels)
        for (const auto& run : runs)
        {
            // Index 1 is BGRA, which takes all eight runs. Each of the other four is left with
            // two, {0, 0} and {1, 3}, which makes 16 in total. The test goes by position, so a new
            // entry placed before BGRA would move the full sweep to another layout.
            if (&k != &kernels[1] && run.level != 0 && !(run.set == 1 && run.level == 3))
                continue;
            SCOPED_TRACE(testing::Message() << k.name << " level " << run.level << " offsets "
                                            << offsetSets[run.set][1]);
            // Set again for each run because the sets differ, and before any form starts so that
            // all of them draw the same noise.
            QelDitherSetStartOffsetsForTesting(offsetSets[run.set]);
            ExpectFormsAgree(
                Available<QelI420ToPackedFn>({{"C", k.c}, {"SSE2", k.sse2}}, nullptr, k.avx2),
                SweepShapes(), I420ToRgbPlanes,
                [&](QelI420ToPackedFn fn, const Shape& s, Planes& src, Planes& dst)
                {
                    fn(src[0].Data(), src[0].Pitch(), src[1].Data(), src[1].Pitch(), src[2].Data(),
                       src[2].Pitch(), dst[0].Data(), dst[0].Pitch(), s.w, s.h, run.level);
                });
        }
    QelDitherSetStartOffsetsForTesting(nullptr);
}

// The caller-matrix forms: ordinary weights, extreme 16-bit weights whose
// sums leave 16 bits (saturation must clamp as the plain 32-bit sums do),
// and matrices the vector forms hand to the plain form.
TEST_F(QelKernelFormsTest, I420ToBgraWithCallerMatrix)
{
    // Only 40000 lies outside the signed 16-bit range, which ends at 32767. The third matrix makes
    // each output depend on a single plane, so a mix-up of planes is easy to see. The last is the
    // first with the sign of its leading weight turned.
    const QelYuvToRgbMatrix matrices[] = {
        {298, 0, 408, 298, -100, -208, 298, 516, 0},
        {32767, -32768, 32767, 0, 32767, -32768, -32768, 200, -300},
        {256, 0, 0, 0, 256, 0, 0, 0, 256},
        {40000, 10, 10, 1, 1, 1, 1, 1, 1},
        {-298, 0, 408, 298, -100, -208, 298, 516, 0},
    };
    const uint32_t offsets[3] = {16376, 16383, 16377};
    // One set of offsets, close to the end of the table, serves the whole test. It applies to
    // level 3; level 0 runs the same matrices without dither.
    QelDitherSetStartOffsetsForTesting(offsets);
    for (const QelYuvToRgbMatrix& m : matrices)
        for (int32_t level : {0, 3})
        {
            SCOPED_TRACE(testing::Message() << "rY " << m.rY << " level " << level);
            ExpectFormsAgree(
                Available<QelI420ToBGRAGeneralFn>(
                    {{"C", QelI420ToBGRAGeneral_C_}, {"SSE2", QelI420ToBGRAGeneral_SSE2_}}, nullptr,
                    QelI420ToBGRAGeneral_AVX2_),
                SweepShapes(), I420ToRgbPlanes,
                [&](QelI420ToBGRAGeneralFn fn, const Shape& s, Planes& src, Planes& dst)
                {
                    fn(src[0].Data(), src[0].Pitch(), src[1].Data(), src[1].Pitch(), src[2].Data(),
                       src[2].Pitch(), dst[0].Data(), dst[0].Pitch(), s.w, s.h, &m, level);
                });
        }
    QelDitherSetStartOffsetsForTesting(nullptr);
}

// ---------------------------------------------------------------- resizers and filters
// Flags for a shape, varied over the sweep.
bool FlagA(const Shape& s)
{
    // These kernels aren't tested bottom-up, so the direction bit of the shape is free to serve as
    // a flag. No extra loop over the flags is needed that way.
    return s.bottomUp;
}
bool FlagB(const Shape& s)
{
    // True when just one of width and height is odd: 7 x 4 sets it, 7 x 5 and 8 x 4 don't. It does
    // not depend on the first flag, so the two can meet in all four combinations.
    return ((s.w + s.h) & 1) != 0;
}

// A plane with `before` rows above the first row the kernel is given and
// `after` below its last (the rows a set flag lets it read), exact size.
struct Band
{
    TestPlane plane;
    size_t before;
    uint8_t* First() { return plane.Row(before); }
};
Band BandPlane(const Shape& s, size_t rowBytes, size_t rows, size_t before, size_t after,
               uint32_t salt)
{
    // The extra rows are part of the allocation, but only as many as the flags permit. Callers
    // must pass the row at index before as the first one, not the start of the plane.
    return {Plane(s, rowBytes, rows + before + after, salt), before};
}

// The forms this processor runs, its AVX-512 one included.
template <typename Fn>
std::vector<Form<Fn>> WithAvx512(std::vector<Form<Fn>> plain, Fn avx2, Fn avx512)
{
    auto forms = Available<Fn>(plain, nullptr, avx2);
    // The AVX-512 forms are added only when the processor reports VNNI as well. On other machines
    // the list simply ends earlier, and the remaining forms are still compared.
    if (QelProcessorHasAvx512Vnni())
        forms.push_back({"AVX512", avx512});
    return forms;
}
// One list for both the shape sweep and the exact-size test, so a form added here is covered by
// both.
std::vector<Form<QelLpfResizeBlk4To1Fn>> LowPassForms()
{
    return WithAvx512<QelLpfResizeBlk4To1Fn>(
        {{"C", QelLpfResizeBlk4To1_C_}, {"SSE2", QelLpfResizeBlk4To1_SSE2_}},
        QelLpfResizeBlk4To1_AVX2_, QelLpfResizeBlk4To1_AVX512_);
}
std::vector<Form<QelResizeBlk16To1Fn>> QuarterForms()
{
    return WithAvx512<QelResizeBlk16To1Fn>(
        {{"C", QelResizeBlk16To1_C_}, {"SSE2", QelResizeBlk16To1_SSE2_}}, QelResizeBlk16To1_AVX2_,
        QelResizeBlk16To1_AVX512_);
}

// Takes the shapes as an argument so that the fixed sweep and the random wide sizes go through the
// same four resizers.
void ExpectBlockResizersAgree(const std::vector<Shape>& shapes)
{
    // Low-pass 2:1 with every flag combination over the shapes; reading a
    // row beyond the band without its flag leaves the exact-size plane.
    ExpectFormsAgree<QelLpfResizeBlk4To1Fn>(
        LowPassForms(), shapes,
        [](const Shape& s, Planes& src, Planes& dst)
        {
            // The source is 2 W x 2 H, plus one row above if the first flag is set and one below
            // if the second is. For a 7 x 4 output with both set, that makes 10 rows of 14 bytes.
            src.push_back(BandPlane(s, 2 * s.w, 2 * s.h, FlagA(s), FlagB(s), 1).plane);
            dst.push_back(Plane(s, s.w, s.h, 2));
        },
        [](QelLpfResizeBlk4To1Fn fn, const Shape& s, Planes& src, Planes& dst)
        {
            // Skips the row above when there is one: row 1 with the flag set and row 0 without.
            // The row index and the first flag must come from the same function, or the kernel
            // would treat a picture row as its neighbour.
            fn(src[0].Row(FlagA(s)), src[0].Pitch(), dst[0].Data(), dst[0].Pitch(), s.w, s.h,
               FlagA(s), FlagB(s));
        });
    ExpectFormsAgree<QelResizeBlk4To1Fn>(
        Available<QelResizeBlk4To1Fn>(
            {{"C", QelResizeBlk4To1_C_}, {"SSE2", QelResizeBlk4To1_SSE2_}}, nullptr,
            QelResizeBlk4To1_AVX2_),
        shapes,
        [](const Shape& s, Planes& src, Planes& dst)
        {
            src.push_back(Plane(s, 2 * s.w, 2 * s.h, 1));
            dst.push_back(Plane(s, s.w, s.h, 2));
        },
        [](QelResizeBlk4To1Fn fn, const Shape& s, Planes& src, Planes& dst)
        { fn(src[0].Data(), src[0].Pitch(), dst[0].Data(), dst[0].Pitch(), s.w, s.h); });
    // The scratch is compared too: both forms write the same vertical pass.
    ExpectFormsAgree<QelResizeBlk16To1Fn>(
        QuarterForms(), shapes,
        [](const Shape& s, Planes& src, Planes& dst)
        {
            src.push_back(Plane(s, 4 * s.w, 4 * s.h, 1));
            dst.push_back(Plane(s, s.w, s.h, 2));
            // The scratch holds the picture after its rows went from 4 H to H but its columns are
            // still 4 W. An output of 5 x 3 needs 20 x 3 = 60 bytes, laid out as one row without
            // padding.
            dst.push_back(TestPlane(4 * s.w * s.h, 1, 4 * s.w * s.h, s.misalign, 3));
        },
        [](QelResizeBlk16To1Fn fn, const Shape& s, Planes& src, Planes& dst) {
            fn(src[0].Data(), src[0].Pitch(), dst[0].Data(), dst[0].Pitch(), dst[1].Data(), s.w,
               s.h);
        });
    // Any size: the last tile of a size that is not a multiple of 3 reads
    // ceil(4/3) of it.
    ExpectFormsAgree<QelResizeBlk16To9Fn>(
        Available<QelResizeBlk16To9Fn>(
            {{"C", QelResizeBlk16To9_C_}, {"SSE2", QelResizeBlk16To9_SSE2_}}, nullptr,
            QelResizeBlk16To9_AVX2_),
        shapes,
        [](const Shape& s, Planes& src, Planes& dst)
        {
            // Adding 2 before dividing by 3 rounds up: width 6 reads 26 / 3 = 8 columns, exactly
            // 4/3 of it, and width 5 reads 22 / 3 = 7, since 20 / 3 is not whole.
            src.push_back(Plane(s, (4 * s.w + 2) / 3, (4 * s.h + 2) / 3, 1));
            dst.push_back(Plane(s, s.w, s.h, 2));
        },
        [](QelResizeBlk16To9Fn fn, const Shape& s, Planes& src, Planes& dst)
        { fn(src[0].Data(), src[0].Pitch(), dst[0].Data(), dst[0].Pitch(), s.w, s.h); });
}

TEST_F(QelKernelFormsTest, BlockResizers)
{
    ExpectBlockResizersAgree(SweepShapes());
}

// Wide rows of random sizes, odd ones included: several vector steps, the
// overlapping last one and the plain ends.
TEST_F(QelKernelFormsTest, BlockResizersAtRandomSizes)
{
    // The seed is fixed, so the sizes are random in spread but the same in each run, and a failure
    // can be repeated.
    std::mt19937 rng(139);
    std::vector<Shape> shapes;
    for (int i = 0; i < 24; ++i)
    {
        // Widths run from 41 to 740 and heights from 1 to 9: long rows for the vector loops, few
        // rows to keep the test short.
        const uint32_t w = 41 + rng() % 700, h = 1 + rng() % 9;
        shapes.push_back({w, h, (rng() & 1) != 0, uint32_t(rng() % 16), uint32_t(rng() % 5)});
    }
    ExpectBlockResizersAgree(shapes);
}

// The low-pass 2:1 forms stand in the missing edge columns and rows without
// reading outside the picture: source and output are allocations of their
// exact size (the sanitizer build reports a byte before or past them), and
// the bytes are the plain form's. Widths 17 .. 31 are the narrowest that the
// AVX2 edge steps take, 32 .. 63 those of the AVX-512 ones, each reading
// from its end of the row to the other; heights from 4 on take the AVX-512
// form's four-row passes and what is left after them.
TEST_F(QelKernelFormsTest, LowPassResizerReadsOnlyItsPicture)
{
    const auto forms = LowPassForms();
    std::mt19937 rng(2);
    for (uint32_t w : {1u,  15u, 16u, 17u, 18u, 24u, 30u, 31u,  32u,  33u, 47u,
                       48u, 49u, 62u, 63u, 64u, 65u, 94u, 160u, 161u, 320u})
        for (uint32_t h : {1u, 2u, 3u, 5u, 6u, 7u})
        {
            SCOPED_TRACE(testing::Message() << w << " x " << h);
            // Exactly 2 W x 2 H bytes with no padding at all. The widening to size_t comes first
            // so that the product is not formed in 32 bits.
            std::vector<uint8_t> src(4 * size_t(w) * h);
            for (uint8_t& b : src)
                b = uint8_t(rng());
            std::vector<uint8_t> want(size_t(w) * h);
            // Both flags are 0, which declares that no rows exist above or below. The plain form's
            // output is the reference for the others.
            QelLpfResizeBlk4To1_C_(src.data(), 2 * w, want.data(), w, w, h, 0, 0);
            for (const auto& form : forms)
            {
                // A fresh buffer for each form, filled with zeros, so a form can't pass on bytes
                // that an earlier one wrote.
                std::vector<uint8_t> got(size_t(w) * h);
                form.fn(src.data(), 2 * w, got.data(), w, w, h, 0, 0);
                EXPECT_EQ(want, got) << form.name;
            }
        }
}

// The 16 to 1 forms read and write only their picture and scratch, each an
// allocation of its exact size: widths about the 32 outputs of an AVX-512
// step (whose rest is masked) and the 16 of an AVX2 one.
TEST_F(QelKernelFormsTest, QuarterResizerReadsOnlyItsPicture)
{
    const auto forms = QuarterForms();
    std::mt19937 rng(3);
    for (uint32_t w :
         {1u, 7u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 80u, 95u, 96u, 97u, 170u})
        for (uint32_t h : {1u, 2u, 3u})
        {
            SCOPED_TRACE(testing::Message() << w << " x " << h);
            // Exactly 4 W x 4 H source bytes: width 7 and height 2 give 28 x 8 = 224.
            std::vector<uint8_t> src(16 * size_t(w) * h);
            for (uint8_t& b : src)
                b = uint8_t(rng());
            // The scratch has 4 W x H bytes, the same need as in the sweep above, here as an
            // allocation of its own so that an overrun meets its end.
            std::vector<uint8_t> want(size_t(w) * h), wantScratch(4 * size_t(w) * h);
            QelResizeBlk16To1_C_(src.data(), 4 * w, want.data(), w, wantScratch.data(), w, h);
            for (const auto& form : forms)
            {
                std::vector<uint8_t> got(size_t(w) * h), scratch(4 * size_t(w) * h);
                form.fn(src.data(), 4 * w, got.data(), w, scratch.data(), w, h);
                EXPECT_EQ(want, got) << form.name;
                // The intermediate pass has to match too. It names the pass at fault: a difference
                // in the output alone points to the horizontal step.
                EXPECT_EQ(wantScratch, scratch) << form.name;
            }
        }
}

// The general resampling kernels with the banks the resampler builds, for
// size pairs up and down, square, landscape and portrait.
TEST_F(QelKernelFormsTest, GeneralResampling)
{
    // Several pairs have a side shorter than the filter, such as 7 to 3 under eight taps or 2 to
    // 130 under four. There the taps reach past both ends of the line, and the forms must treat
    // the edges alike.
    const std::pair<uint32_t, uint32_t> pairs[] = {
        {64, 48}, {48, 64}, {200, 130},  {130, 200}, {1280, 720}, {720, 1280}, {7, 3},  {3, 7},
        {96, 64}, {64, 96}, {1000, 999}, {2, 130},   {640, 480},  {854, 1},    {1, 70}, {300, 300}};
    QelAlignedAllocator aligned;
    // The filter banks get their memory through this 16-byte aligned wrapper, so it has to outlive
    // them and is destructed only after the last pair.
    QelAlignedAllocatorConstruct(&aligned, 16, QelMallocAllocatorGet());
    for (auto [from, to] : pairs)
        for (uint32_t c : {2u, 4u})
        {
            SCOPED_TRACE(testing::Message() << from << " to " << to << ", " << 2 * c << " taps");
            QelPlaneResamplerFilter bank;
            // Stops the test if no bank could be built, since the kernels below read its taps and
            // phases. The constant c is half the tap count: 2 for four taps and 4 for eight.
            ASSERT_NE(nullptr, QelPlaneResamplerFilterConstruct(&bank, from, to, c, &aligned));
            // The other dimension and the pitches vary with the shapes.
            const std::vector<Shape> shapes = {
                {5, 3, false, 3, 1}, {19, 2, false, 0, 4}, {33, 1, false, 9, 0}};
            // Four and eight taps have separate kernels, and the bank must go to the one for its
            // count. The only vector form listed here is the eight-tap one, so with c = 2 the list
            // holds just the plain form.
            auto horizontal = Available<QelResampleGeneralHorizontalFn>(
                {{"C",
                  c == 4 ? QelResampleGeneralHorizontal_C_ : QelResampleGeneralHorizontal4_C_}},
                c == 4 && HasSsse3() ? QelResampleGeneralHorizontal_SSSE3_ : nullptr, nullptr);
            ExpectFormsAgree(
                horizontal, shapes,
                [&](const Shape& s, Planes& src, Planes& dst)
                {
                    // Only one side is resampled: lines go from one length to the other while the
                    // shape's width serves as the number of lines, 5, 19 or 33.
                    src.push_back(Plane(s, from, s.w, 1));
                    dst.push_back(Plane(s, to, s.w, 2));
                },
                [&](QelResampleGeneralHorizontalFn fn, const Shape& s, Planes& src, Planes& dst)
                {
                    fn(src[0].Data(), src[0].Pitch(), from, s.w, dst[0].Data(), dst[0].Pitch(), to,
                       bank.taps, bank.phases, 32, 6);
                });
            // Unlike the horizontal kernels, both tap counts have an SSSE3 form here, so the
            // choice depends on c and then on the processor.
            QelResampleGeneralVerticalFn ssse3 =
                c == 4 ? QelResampleGeneralVertical_SSSE3_ : QelResampleGeneralVertical4_SSSE3_;
            ExpectFormsAgree(
                Available<QelResampleGeneralVerticalFn>(
                    {{"C",
                      c == 4 ? QelResampleGeneralVertical_C_ : QelResampleGeneralVertical4_C_}},
                    HasSsse3() ? ssse3 : nullptr, nullptr),
                shapes,
                [&](const Shape& s, Planes& src, Planes& dst)
                {
                    // Widths around the 16-column steps.
                    src.push_back(Plane(s, s.w * 3, from, 1));
                    // Tripled, the shape widths 5, 19 and 33 become 15, 57 and 99 columns: one
                    // just below a step of 16, and two that leave 9 and 3 columns after the full
                    // steps.
                    dst.push_back(Plane(s, s.w * 3, to, 2));
                },
                [&](QelResampleGeneralVerticalFn fn, const Shape& s, Planes& src, Planes& dst)
                {
                    fn(src[0].Data(), src[0].Pitch(), s.w * 3, from, dst[0].Data(), dst[0].Pitch(),
                       to, bank.taps, bank.phases, 32, 6);
                });
            // Each pass builds its own bank for its sizes and tap count, so it is released here,
            // while the aligned allocator still exists.
            QelPlaneResamplerFilterDestruct(&bank);
        }
    QelAlignedAllocatorDestruct(&aligned);
}

TEST_F(QelKernelFormsTest, SpatialFilters)
{
    for (QelLpf3x3Fn plain : {QelLpf3x3_C_, QelLpf3x3WholeFrame_C_})
    {
        // Recognises the variant by its function address, which keeps the SSE2 form paired with
        // the plain form it must match. Comparing across the two variants would set different
        // filters against each other.
        const bool whole = plain == QelLpf3x3WholeFrame_C_;
        ExpectFormsAgree<QelLpf3x3Fn>(
            {{"C", plain}, {"SSE2", whole ? QelLpf3x3WholeFrame_SSE2_ : QelLpf3x3_SSE2_}},
            SweepShapes(),
            [](const Shape& s, Planes& src, Planes& dst)
            {
                // One row of context on a side whose flag is set, and none where it is clear. A
                // form that reads the neighbour row regardless leaves the exact-size plane.
                src.push_back(BandPlane(s, s.w, s.h, FlagA(s), FlagB(s), 1).plane);
                dst.push_back(Plane(s, s.w, s.h, 2));
            },
            [](QelLpf3x3Fn fn, const Shape& s, Planes& src, Planes& dst)
            {
                fn(src[0].Row(FlagA(s)), src[0].Pitch(), s.w, s.h, dst[0].Data(), dst[0].Pitch(),
                   FlagA(s), FlagB(s));
            });
    }
    // The 5 x 5 SSE2 form reads two columns left of the band and up to 8 G +
    // 1, two rows beyond the filtered rows, and exactly its stated scratch.
    for (uint32_t strength : {1u, 6u, 10u, 13u})
    {
        SCOPED_TRACE(strength);
        ExpectFormsAgree<QelLpf5x5VariableStrengthFn>(
            {{"C", QelLpf5x5VariableStrength_C_}, {"SSE2", QelLpf5x5VariableStrength_SSE2_}},
            SweepShapes(),
            [](const Shape& s, Planes& src, Planes& dst)
            {
                // The number of eight-column groups that cover W + 4 columns, rounded up. Width 16
                // gives 20 / 8 = 2 and one more, so 3 groups and rows of 28 bytes. Width 12 gives
                // exactly 2, because 12 % 8 is 4 and nothing is added.
                const uint32_t groups = (s.w + 4) / 8 + (s.w % 8 != 4);
                const bool above = FlagA(s), below = FlagB(s);
                src.push_back(BandPlane(s, 8 * groups + 4, s.h, 2 * above, 2 * below, 1).plane);
                // Two rows drop out at each side without context. A height of 3 with neither side
                // gives -1, so the count is signed; unsigned arithmetic would wrap to a huge
                // value.
                const int64_t filtered = int64_t(s.h) - 2 * !above - 2 * !below;
                // First the bytes to the next 16-byte boundary, then 16 per group for each
                // filtered row and four more. For 16 x 8 at misalign 3 with no context: 13 + (4 +
                // 4) x 3 x 16 = 397 bytes. Allocating no more than this makes any overrun visible.
                const size_t scratch = (16 - s.misalign) % 16 +
                                       size_t(std::max<int64_t>(filtered + 4, 0)) * groups * 16;
                src.push_back(TestPlane(scratch, 1, scratch, s.misalign, 5));
                dst.push_back(Plane(s, s.w, s.h, 2));
            },
            [strength](QelLpf5x5VariableStrengthFn fn, const Shape& s, Planes& src, Planes& dst)
            {
                // The left and right flags come from the low two bits of the misalignment, so the
                // sweep varies them without another loop: 1 sets left, 2 sets right and 3 sets
                // both.
                const bool left = (s.misalign & 1) != 0, right = (s.misalign & 2) != 0;
                // The pointer skips the two context rows, if present, and the two columns on the
                // left, so that the form may step back to them inside the allocation.
                fn(src[0].Row(2 * FlagA(s)) + 2, src[0].Pitch(), s.w, s.h, dst[0].Data(),
                   dst[0].Pitch(), src[1].Data(), left, right, FlagA(s), FlagB(s), strength);
            });
    }
    // The shifts 17 and 40 go beyond the useful range. A 32-bit shift by 40 is undefined in C++,
    // so the forms have to reach the same answer without relying on one.
    for (uint32_t shift : {0u, 3u, 6u, 17u, 40u})
        for (bool inPlace : {false, true})
        {
            SCOPED_TRACE(testing::Message() << "shift " << shift << (inPlace ? " in place" : ""));
            ExpectFormsAgree<QelSharpenFn>(
                {{"C", QelSharpen_C_}, {"SSE2", QelSharpen_SSE2_}}, SweepShapes(),
                [](const Shape& s, Planes& src, Planes& dst)
                {
                    src.push_back(Plane(s, s.w, s.h, 1));
                    dst.push_back(Plane(s, s.w, s.h, 2)); // the low-pass buffer
                    dst.push_back(Plane(s, s.w, s.h, 3));
                },
                [&](QelSharpenFn fn, const Shape& s, Planes& src, Planes& dst)
                {
                    // Each call works on its own copy of the source. In place the sharpener
                    // overwrites its input, and the next form would otherwise start from sharpened
                    // pixels.
                    TestPlane source = src[0];
                    uint8_t* out = inPlace ? source.Data() : dst[1].Data();
                    const size_t outPitch = inPlace ? source.Pitch() : dst[1].Pitch();
                    fn(source.Data(), source.Pitch(), s.w, s.h, dst[0].Data(), dst[0].Pitch(), out,
                       outPitch, shift);
                    // The in-place result sits in the local copy, which is gone after the call.
                    // Its visible rows move to the second destination so that they are compared;
                    // without this step the in-place runs would check only the low-pass buffer.
                    if (inPlace)
                        for (uint32_t r = 0; r < s.h; ++r)
                            memcpy(dst[1].Row(r), source.Row(r), s.w);
                });
        }
}

// The bilinear path of the fast resizer with and without its SSSE3 rows:
// up, down, portrait, odd sizes, and ratios beyond 2 where groups of columns
// leave their 16-byte window.
void SseOnlyCpuId(QelUint leaf, QelUint, QelUint regs[4])
{
    // Reports 1 as the highest basic leaf, so leaf 7, where AVX2 is announced, does not exist for
    // a caller that respects the limit.
    regs[0] = leaf == 0 ? 1 : 0;
    regs[1] = regs[2] = 0;
    // In leaf 1 the EDX bits 25 and 26 stand for SSE and SSE2. SSSE3 and AVX are announced in ECX,
    // which the line above clears.
    regs[3] = leaf == 1 ? (1u << 25 | 1u << 26) : 0;
}

TEST_F(QelKernelFormsTest, BilinearResizeRows)
{
    // Without SSSE3 both runs would use the same plain rows, and their agreement would prove
    // nothing.
    if (!HasSsse3())
        GTEST_SKIP() << "no SSSE3";
    struct Case
    {
        int sw, sh, dw, dh;
    };
    // The pair 300 x 20 to 130 x 7 advances about 2.3 source columns per output column and covers
    // ratios beyond 2, while 100 to 199 stays just short of doubling.
    std::vector<Case> cases = {{64, 48, 40, 30}, {40, 30, 64, 48},  {48, 64, 30, 100},
                               {33, 17, 101, 9}, {300, 20, 130, 7}, {100, 10, 199, 10},
                               {17, 5, 16, 4},   {130, 66, 131, 67}};
    // Setting the variable to anything, even an empty value, adds the large picture; by default
    // the test stays short.
    if (getenv("QEL_FULL_TESTS"))
        cases.push_back({1280, 720, 1024, 576});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
        const Shape s = {uint32_t(c.sw), uint32_t(c.sh), false, 3, 2};
        // Chroma sizes round down in source and destination alike: 33 x 17 luma comes with 16 x 8
        // chroma.
        std::vector<TestPlane> src = {Plane(s, c.sw, c.sh, 1), Plane(s, c.sw / 2, c.sh / 2, 2),
                                      Plane(s, c.sw / 2, c.sh / 2, 3)};
        const Shape d = {uint32_t(c.dw), uint32_t(c.dh), false, 5, 1};
        const std::vector<TestPlane> blank = {Plane(d, c.dw, c.dh, 4),
                                              Plane(d, c.dw / 2, c.dh / 2, 5),
                                              Plane(d, c.dw / 2, c.dh / 2, 6)};
        // Resizes into a copy of the same prepared planes with whatever rows are installed at that
        // moment. The seeded start makes the two results comparable even in bytes that neither run
        // writes.
        auto run = [&]
        {
            std::vector<TestPlane> out = blank;
            QelI420Resize(src[0].Data(), src[0].Pitch(), src[1].Data(), src[1].Pitch(),
                          src[2].Data(), src[2].Pitch(), c.sw, c.sh, out[0].Data(), out[0].Pitch(),
                          out[1].Data(), out[1].Pitch(), out[2].Data(), out[2].Pitch(), c.dw, c.dh,
                          QelMallocAllocatorGet());
            return out;
        };
        // The order matters: the kernels are chosen during the initialisation, so the hook needs
        // to be in place for that call alone. The choice stays after the hook is removed, and the
        // next run uses the plain rows.
        QelProcessorSetCpuIdHookForTesting(SseOnlyCpuId);
        QelResizeKernelsInit_();
        QelProcessorSetCpuIdHookForTesting(nullptr);
        const std::vector<TestPlane> plain = run();
        // A second initialisation under the real processor brings back the SSSE3 rows for the run
        // below and leaves them installed for later tests.
        QelResizeKernelsInit_();
        const std::vector<TestPlane> vector = run();
        for (size_t p = 0; p < 3; ++p)
            EXPECT_EQ("", vector[p].FirstDifference(plain[p])) << "plane " << p;
    }
}

} // namespace
