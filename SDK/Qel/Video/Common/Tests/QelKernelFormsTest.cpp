// Every faster form of a kernel gives the plain form's bytes: odd and even
// sizes, bottom-up sources, every angle and dither level, misaligned
// pointers and odd pitches, exact-size buffers.
#include <gtest/gtest.h>

#include "QelKernelHarness.h"
#include "QelOptFnsTesting.h"
#include "QelOptFns_.h"
#include "QelVideoTestSupport.h"
#include "SDK/Qel/Os/QelProcessor.h"

using namespace qel_test;

namespace
{

using Planes = std::vector<TestPlane>;

uint32_t Seed(const Shape& s, uint32_t salt)
{
    return s.w * 1000003u + s.h * 7919u + s.misalign * 31u + salt;
}

// A plane of rows x rowBytes for the shape (pitch rowBytes + extra).
TestPlane Plane(const Shape& s, size_t rowBytes, size_t rows, uint32_t salt)
{
    return TestPlane(rowBytes, rows, rowBytes + s.extra, (s.misalign + salt) % 16, Seed(s, salt));
}

// The first row and the pitch to pass for a plane read top-down or, for a
// bottom-up shape, from its last row upwards.
template <typename T> std::pair<const uint8_t*, int32_t> Walk(const Shape& s, T& plane, size_t rows)
{
    if (!s.bottomUp || rows == 0)
        return {plane.Data(), int32_t(plane.Pitch())};
    return {plane.Row(rows - 1), -int32_t(plane.Pitch())};
}

// I420 destination planes of a w x h picture, with the storage row and
// column of odd sizes.
void I420Destinations(const Shape& s, size_t w, size_t h, Planes& out)
{
    size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    out.push_back(Plane(s, w, h + (h & 1), 101));
    out.push_back(Plane(s, cw, ch, 102));
    out.push_back(Plane(s, cw, ch, 103));
}

// An I420 source (chroma W/2 x H/2, as read) and a 32-bit destination.
void I420ToRgbPlanes(const Shape& s, Planes& src, Planes& dst)
{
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
    if (ssse3 && HasSsse3())
        forms.push_back({"SSSE3", ssse3});
    if (avx2 && HasAvx2())
        forms.push_back({"AVX2", avx2});
    return forms;
}

class QelKernelFormsTest : public QelVideoTest
{
};

TEST_F(QelKernelFormsTest, PlaneCopyAndChromaReduction)
{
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
            src.push_back(Plane(s, s.w, 2 * s.h, 1));
            dst.push_back(Plane(s, s.w, s.h, 2));
        },
        [](QelPlanarUV422To420Fn fn, const Shape& s, Planes& src, Planes& dst)
        {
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

TEST_F(QelKernelFormsTest, PlaneAndChromaRotation)
{
    for (uint32_t angle : {0u, 90u, 180u, 270u})
    {
        SCOPED_TRACE(testing::Message() << angle << " degrees");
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

void ExpectPackedFormsAgree(const std::vector<Form<QelPackedToI420Fn>>& forms, bool m420)
{
    ExpectFormsAgree(
        forms, Shapes(),
        [&](const Shape& s, Planes& src, Planes& dst)
        {
            if (m420)
                src.push_back(Plane(s, 3 * s.w, s.h / 2, 1)); // groups of three lines
            else
                src.push_back(Plane(s, 4 * (s.w / 2), s.h, 1));
            I420Destinations(s, s.w, s.h, dst);
        },
        [](QelPackedToI420Fn fn, const Shape& s, Planes& src, Planes& dst)
        {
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
                    fn(dst[0].Data(), dst[0].Pitch(), dst[1].Data(), dst[1].Pitch(), dst[2].Data(),
                       dst[2].Pitch(), src[0].Data(), int32_t(src[0].Pitch()), s.w,
                       s.bottomUp ? -int32_t(s.h) : int32_t(s.h), angle);
                });
        }
}

TEST_F(QelKernelFormsTest, RgbToI420)
{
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
            if (&k != &kernels[1] && run.level != 0 && !(run.set == 1 && run.level == 3))
                continue;
            SCOPED_TRACE(testing::Message() << k.name << " level " << run.level << " offsets "
                                            << offsetSets[run.set][1]);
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
    const QelYuvToRgbMatrix matrices[] = {
        {298, 0, 408, 298, -100, -208, 298, 516, 0},
        {32767, -32768, 32767, 0, 32767, -32768, -32768, 200, -300},
        {256, 0, 0, 0, 256, 0, 0, 0, 256},
        {40000, 10, 10, 1, 1, 1, 1, 1, 1},
        {-298, 0, 408, 298, -100, -208, 298, 516, 0},
    };
    const uint32_t offsets[3] = {16376, 16383, 16377};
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

} // namespace
