// Outside truth: the kernels against libyuv on ffmpeg's test pictures
// (rendered at test time in each input layout) and on random frames, even
// sizes, byte for byte.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <functional>
#include <string>
#include <vector>

#include "QelOptFns_.h"
#include "QelVideoTestFrames.h"
#include "QelVideoTestSupport.h"

namespace
{

using namespace qel_test;

// Runs each conversion twice on the same input, once through a kernel and once through the libyuv
// function for the same job, and requires equal output. The frames are shared by the tests, which
// pick a buffer by layout name and compute plane addresses inside it, so rows must be tightly
// packed and sizes even. Both outputs start with the same fill and use the same pitches, so
// comparing whole buffers covers the padding too. SetUp initialises the kernels and checks the
// layouts before a test body runs.
const std::vector<std::string> kLayouts = {"yuyv422", "uyvy422", "nv12",
                                           "nv21",    "yuv422p", "yuv420p"};

const std::vector<Frame>& Frames()
{
    // Built on the first call, from SetUp, and kept for the whole process, so the pictures are
    // rendered once however many tests run.
    static const std::vector<Frame> frames = []
    {
        std::vector<Frame> all;
        all.push_back(Render("testsrc2", 1280, 720, kLayouts));
        all.push_back(Render("smptebars", 352, 288, kLayouts));
        all.push_back(RandomFrame(64, 48, 1, kLayouts));
        // A width of 130 is not a multiple of 16 and gives 65 x 33 chroma, so row tails and odd
        // chroma sizes are tested as well.
        all.push_back(RandomFrame(130, 66, 2, kLayouts));
        return all;
    }();
    return frames;
}

// An I420 picture with pitches a little wider than the rows.
struct I420
{
    // These stay declared before the planes: members are initialised in declaration order, and the
    // plane sizes are computed from h and the pitches.
    int w, h, pitchY, pitchC;
    Bytes y, u, v;
    // For 130 x 66 the pitches are 133 and 70, giving 8778 luma bytes and 2310 bytes for each
    // chroma plane. h / 2 rounds down, so an odd height would get no room for its last chroma row.
    I420(int width, int height)
        : w(width), h(height), pitchY(width + 3), pitchC(width / 2 + 5),
          y(size_t(pitchY) * h, 0xEE), u(size_t(pitchC) * (h / 2), 0xEE),
          v(size_t(pitchC) * (h / 2), 0xEE)
    {
    }
    bool operator==(const I420& o) const { return y == o.y && u == o.u && v == o.v; }
};

class QelKernelLibyuvTest : public QelVideoTest
{
  protected:
    void SetUp() override
    {
        QelVideoTest::SetUp();
        QelPlanarKernelsInit_();
        QelPackedYuvKernelsInit_();
        // A fatal failure in SetUp makes gtest skip the test body, so the lookups with at() in the
        // tests do not meet a missing layout.
        for (const Frame& f : Frames())
            ASSERT_EQ(kLayouts.size(), f.layouts.size()) << "ffmpeg could not render " << f.name;
    }
};

TEST_F(QelKernelLibyuvTest, PackedAndSemiPlanarToI420)
{
    for (const Frame& f : Frames())
    {
        SCOPED_TRACE(testing::Message() << f.name << " " << f.w << "x" << f.h);
        const int w = f.w, h = f.h;
        struct Case
        {
            const char* layout;
            std::function<void(const Bytes&, I420&)> ours, theirs;
        };
        auto packed = [&](QelPackedToI420Fn fn)
        {
            // The inner lambda copies fn, w and h, because fn is a parameter that is gone once
            // packed returns.
            return [=](const Bytes& src, I420& o) {
                fn(o.y.data(), o.pitchY, o.u.data(), o.pitchC, o.v.data(), o.pitchC, src.data(),
                   2 * w, w, h);
            };
        };
        auto semi = [&](decltype(&QelNV12ToI420_) fn)
        {
            return [=](const Bytes& src, I420& o)
            {
                // Luma takes w * h bytes and the interleaved chroma follows at once, at byte 3072
                // for 64 x 48. Its rows hold w / 2 pairs of two bytes, so the same pitch w serves
                // both planes.
                fn(o.y.data(), o.pitchY, o.u.data(), o.pitchC, o.v.data(), o.pitchC, src.data(),
                   src.data() + w * h, w, w, h);
            };
        };
        const Case cases[] = {
            {"yuyv422", packed(QelYUY2ToI420_AUTO_),
             [&](const Bytes& s, I420& o)
             {
                 libyuv::YUY2ToI420(s.data(), 2 * w, o.y.data(), o.pitchY, o.u.data(), o.pitchC,
                                    o.v.data(), o.pitchC, w, h);
             }},
            {"uyvy422", packed(QelUYVYToI420_AUTO_),
             [&](const Bytes& s, I420& o)
             {
                 libyuv::UYVYToI420(s.data(), 2 * w, o.y.data(), o.pitchY, o.u.data(), o.pitchC,
                                    o.v.data(), o.pitchC, w, h);
             }},
            {"nv12", semi(QelNV12ToI420_),
             [&](const Bytes& s, I420& o)
             {
                 libyuv::NV12ToI420(s.data(), w, s.data() + w * h, w, o.y.data(), o.pitchY,
                                    o.u.data(), o.pitchC, o.v.data(), o.pitchC, w, h);
             }},
            {"nv21", semi(QelNV21ToI420_),
             [&](const Bytes& s, I420& o)
             {
                 libyuv::NV21ToI420(s.data(), w, s.data() + w * h, w, o.y.data(), o.pitchY,
                                    o.u.data(), o.pitchC, o.v.data(), o.pitchC, w, h);
             }},
            {"yuv422p",
             [&](const Bytes& s, I420& o)
             {
                 // 4:2:2 chroma is half as wide but keeps all h rows: for 64 x 48, U starts at
                 // byte 3072 and V 32 * 48 = 1536 bytes later, at 4608.
                 const uint8_t* u = s.data() + w * h;
                 QelI422ToI420(s.data(), w, u, w / 2, u + w / 2 * h, w / 2, o.y.data(), o.pitchY,
                               o.u.data(), o.pitchC, o.v.data(), o.pitchC, w, h);
             },
             [&](const Bytes& s, I420& o)
             {
                 const uint8_t* u = s.data() + w * h;
                 libyuv::I422ToI420(s.data(), w, u, w / 2, u + w / 2 * h, w / 2, o.y.data(),
                                    o.pitchY, o.u.data(), o.pitchC, o.v.data(), o.pitchC, w, h);
             }},
        };
        for (const Case& c : cases)
        {
            // Fresh pictures for each case, so bytes left by an earlier conversion cannot hide a
            // missing write.
            I420 ours(w, h), theirs(w, h);
            c.ours(f.layouts.at(c.layout), ours);
            c.theirs(f.layouts.at(c.layout), theirs);
            EXPECT_TRUE(ours == theirs) << c.layout;
        }
    }
}

TEST_F(QelKernelLibyuvTest, I420ToPacked)
{
    for (const Frame& f : Frames())
    {
        SCOPED_TRACE(testing::Message() << f.name << " " << f.w << "x" << f.h);
        const int w = f.w, h = f.h;
        const Bytes& i420 = f.layouts.at("yuv420p");
        const uint8_t* y = i420.data();
        const uint8_t* u = y + w * h;
        // 4:2:0 halves the rows as well, so V follows U after 65 * 33 = 2145 bytes for 130 x 66.
        const uint8_t* v = u + w / 2 * (h / 2);
        for (bool uyvy : {false, true})
        {
            Bytes ours(size_t(2 * w + 4) * h, 0xEE), theirs = ours;
            (uyvy ? QelI420ToUYVY_AUTO_ : QelI420ToYUY2_AUTO_)(y, w, u, w / 2, v, w / 2,
                                                               ours.data(), 2 * w + 4, w, h, 0);
            (uyvy ? libyuv::I420ToUYVY : libyuv::I420ToYUY2)(y, w, u, w / 2, v, w / 2,
                                                             theirs.data(), 2 * w + 4, w, h);
            EXPECT_TRUE(ours == theirs) << (uyvy ? "UYVY" : "YUY2");
        }
    }
}

TEST_F(QelKernelLibyuvTest, PlaneCopySplitMirrorRotate)
{
    // Indexed by angle / 90, so the order must stay 0, 90, 180, 270.
    const libyuv::RotationMode modes[] = {libyuv::kRotate0, libyuv::kRotate90, libyuv::kRotate180,
                                          libyuv::kRotate270};
    for (const Frame& f : Frames())
    {
        SCOPED_TRACE(testing::Message() << f.name << " " << f.w << "x" << f.h);
        const int w = f.w, h = f.h;
        const Bytes& i420 = f.layouts.at("yuv420p");
        const uint8_t* y = i420.data();
        const uint8_t* u = y + w * h;
        const uint8_t* v = u + w / 2 * (h / 2);
        // One size that holds the picture upright or turned: a * a + b * b is at least 2 * a * b,
        // so the sum covers both (w + 7) * h and (h + 5) * w. For 64 x 48 it is 5041 + 3025 = 8066
        // bytes, against 3408 and 3392 needed.
        const size_t plane = size_t(w + 7) * (w + 7) + size_t(h + 7) * (h + 7);

        // The copy, mirror and rotation checks reuse these two buffers without refilling them.
        // They stay equal as long as each check passes; after a failure, later checks on them may
        // fail too.
        Bytes ours(plane, 1), theirs(plane, 1);
        QelPlanarCopy_AUTO_(y, w, ours.data(), w + 7, w, h);
        libyuv::CopyPlane(y, w, theirs.data(), w + 7, w, h);
        EXPECT_TRUE(ours == theirs) << "copy";

        QelPlanarMirror_AUTO_(y, w, ours.data(), w + 7, w, h);
        libyuv::MirrorPlane(y, w, theirs.data(), w + 7, w, h);
        EXPECT_TRUE(ours == theirs) << "mirror";

        const uint8_t* uv = f.layouts.at("nv12").data() + w * h;
        Bytes ourU(plane, 2), ourV(plane, 2), theirU(plane, 2), theirV(plane, 2);
        QelPlanarUVDeinterlace_AUTO_(uv, w, ourU.data(), w / 2 + 3, ourV.data(), w / 2 + 3, w / 2,
                                     h / 2);
        libyuv::SplitUVPlane(uv, w, theirU.data(), w / 2 + 3, theirV.data(), w / 2 + 3, w / 2,
                             h / 2);
        EXPECT_TRUE(ourU == theirU && ourV == theirV) << "split";

        for (uint32_t angle : {0u, 90u, 180u, 270u})
        {
            SCOPED_TRACE(angle);
            const libyuv::RotationMode mode = modes[angle / 90];
            // A quarter turn swaps the sides: 1280 x 720 at 90 gives 720 x 1280. The kernels still
            // take the source size; dw and dh only shape the destination.
            const int dw = angle % 180 ? h : w, dh = angle % 180 ? w : h;
            QelPlanarRotation_AUTO_(y, w, ours.data(), dw + 5, w, h, angle);
            libyuv::RotatePlane(y, w, theirs.data(), dw + 5, w, h, mode);
            EXPECT_TRUE(ours == theirs) << "plane";

            I420 a(dw, dh), b(dw, dh);
            QelI420Rotation(y, w, u, w / 2, v, w / 2, a.y.data(), a.pitchY, a.u.data(), a.pitchC,
                            a.v.data(), a.pitchC, w, h, angle);
            libyuv::I420Rotate(y, w, u, w / 2, v, w / 2, b.y.data(), b.pitchY, b.u.data(), b.pitchC,
                               b.v.data(), b.pitchC, w, h, mode);
            EXPECT_TRUE(a == b) << "I420";

            const Bytes& nv12 = f.layouts.at("nv12");
            I420 c(dw, dh), d(dw, dh);
            QelNV12ToI420WithRotation_(c.y.data(), c.pitchY, c.u.data(), c.pitchC, c.v.data(),
                                       c.pitchC, nv12.data(), nv12.data() + w * h, w, w, h, angle);
            libyuv::NV12ToI420Rotate(nv12.data(), w, nv12.data() + w * h, w, d.y.data(), d.pitchY,
                                     d.u.data(), d.pitchC, d.v.data(), d.pitchC, w, h, mode);
            EXPECT_TRUE(c == d) << "NV12";
        }

        I420 a(w, h), b(w, h);
        QelI420Mirror(y, w, u, w / 2, v, w / 2, a.y.data(), a.pitchY, a.u.data(), a.pitchC,
                      a.v.data(), a.pitchC, w, h);
        libyuv::I420Mirror(y, w, u, w / 2, v, w / 2, b.y.data(), b.pitchY, b.u.data(), b.pitchC,
                           b.v.data(), b.pitchC, w, h);
        EXPECT_TRUE(a == b) << "I420 mirror";
    }
}

} // namespace
