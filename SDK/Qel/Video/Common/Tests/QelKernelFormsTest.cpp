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

} // namespace
