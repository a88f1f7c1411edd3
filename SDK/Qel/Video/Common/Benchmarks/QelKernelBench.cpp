// Pixel kernels and the image conversions of camera frames at 1280 x 720: ours (the form the
// pointers select), our plain form, the peer (libyuv at its own dispatch, or swscale where named)
// and libyuv limited to SSSE3, in one run with interleaved repetitions.
// Prints the median times, the ratios and, for the filters, MB/s.
// Run pinned to one core:
//   taskset -c 2 qel_video_common_bench --benchmark_repetitions=7
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <malloc.h>

// Times each image kernel in up to four variants and prints a comparison table. Entries() turns
// the shared pictures in g into a list of closures, and main registers each closure under the
// entry's name plus a variant suffix. The library runs them, Collector files one time per full
// name, and main looks the times up again by rebuilding those names. The kernels share
// process-wide state, namely the Qel function pointers and libyuv's CPU mask, so a run that
// changes either puts it back before the next run starts. Library initialisation has to come
// before Entries(), and all registration before the run.
extern "C"
{
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "QelBlockKernelsBench.h"
#include "QelOptFns_.h"
#include "QelResize.h"
#include "QelSFilter.h"
#include "QelShapesBench.h"
#include "QelYuv420Convert.h"
#include "QelVideoCommon.h"
#include "SDK/Qel/Os/QelInit.h"

namespace
{

// Keep both dimensions multiples of 16. The 5 x 5 filter run covers the picture with W / 16 by H /
// 16 = 80 by 45 whole blocks, the chroma planes are W / 2 by H / 2, and the 75 % entry uses a
// chroma pitch of W * 3 / 8 = 480, all without a remainder.
constexpr int W = 1280, H = 720;
using Bytes = std::vector<uint8_t>;

// The same seed gives the same bytes on every run, because the standard fixes the mt19937
// sequence, so times from separate runs refer to identical input. One 32-bit draw is spent per
// byte and only its low 8 bits are kept.
Bytes Random(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

// Inputs and outputs shared by most entries. The output buffers are overwritten by whichever
// kernel ran last, so no benchmark may rely on what they hold, and the kernels must run one at a
// time. Buffers are sized in bytes for the upright picture; a picture turned by 90 degrees has the
// same area and fits with its pitch changed.
struct Pictures
{
    Bytes packed = Random(size_t(W) * H * 2, 1);   // YUY2, UYVY, yuv2
    Bytes semi = Random(size_t(W) * H * 3 / 2, 2); // NV12, NV21
    Bytes m420 = Random(size_t(W) * H * 3 / 2, 3); // M420 groups
    Bytes i422 = Random(size_t(W) * H * 2, 4);     // planar 4:2:2
    Bytes i420 = Random(size_t(W) * H * 3 / 2, 5); // planar 4:2:0 source
    // outV is copied from outU, which works because members are initialised in declaration order;
    // outU must stay declared before it.
    Bytes outY = Bytes(size_t(W) * H), outU = Bytes(size_t(W) * H / 4), outV = outU;
    Bytes outPacked = Bytes(size_t(W) * H * 2);
    Bytes rgb32 = Random(size_t(W) * H * 4, 6); // the 32-bit layouts
    Bytes rgb24 = Random(size_t(W) * H * 3, 7); // the 24-bit layouts
    Bytes bayer = Random(size_t(W) * H, 8);     // a B G / G R mosaic
    Bytes outRgb = Bytes(size_t(W) * H * 4);
    Bytes scratchRgb = Bytes(size_t(W) * H * 4);
    // The three planes lie back to back in i420: Y takes 1280 * 720 = 921600 bytes, so U starts at
    // 921600 and V at 921600 + 230400 = 1152000, and the buffer ends at 1382400.
    const uint8_t* srcY() const { return i420.data(); }
    const uint8_t* srcU() const { return i420.data() + W * H; }
    const uint8_t* srcV() const { return srcU() + W * H / 4; }
} g;

// Our kernels with every pointer at its plain form, for the plain runs.
struct PlainForms
{
    // Used as a local object around one kernel call. It is needed for functions that have no
    // separate plain entry point here, such as QelNV12ToI420_: the function called stays the same
    // and the pointers it works through are switched.
    PlainForms()
    {
        planarCopyFn = QelPlanarCopy_C_;
        planarUV422To420Fn = QelPlanarUV422To420_C_;
        planarUVDeinterlaceFn = QelPlanarUVDeinterlace_C_;
        planarRotationFn = QelPlanarRotation_C_;
        planarUVDeinterlaceRotationFn = QelPlanarUVDeinterlaceRotation_C_;
    }
    // Runs when the closure that holds the object returns, so the next benchmark, which may belong
    // to any entry when repetitions are interleaved, finds the selected forms again. Both the swap
    // and the restore happen inside the timed call.
    ~PlainForms()
    {
        QelPlanarKernelsInit_();
        QelPackedYuvKernelsInit_();
    }
};

// The resizing pointers at their plain forms, and back.
void PlainResizers()
{
    // Unlike PlainForms this does not undo itself. Every call must be followed by FastResizers()
    // in the same closure, or the later "ours" runs would time the plain resizers.
    lpfResizeBlk4To1Fn = QelLpfResizeBlk4To1_C_;
    resizeBlk4To1Fn = QelResizeBlk4To1_C_;
    resizeBlk16To1Fn = QelResizeBlk16To1_C_;
    resizeBlk16To9Fn = QelResizeBlk16To9_C_;
    resampleGeneralHorizontalFn = QelResampleGeneralHorizontal_C_;
    resampleGeneralVerticalFn = QelResampleGeneralVertical_C_;
    resampleGeneralVerticalFn4 = QelResampleGeneralVertical4_C_;
}
void FastResizers()
{
    QelResizeKernelsInit_();
}

using Kernel = std::function<void()>;
// One row of the summary table. An empty function means that the variant is not registered, and
// its columns then print as zero. The libyuv member holds whatever the peer is, including swscale.
struct Entry
{
    std::string name;
    Kernel ours, plain, libyuv; // plain: empty when ours is plain already
    bool peerIsLibyuv = true;   // otherwise swscale: no SSSE3-only run
    double megabytes = 0;       // input per call, for the MB/s column
};

// Serves every kernel with the packed-to-I420 signature. The pitch is in bytes and depends on the
// layout: 2 * W for YUY2, 4 * W for 32-bit RGB, W for Bayer.
void I420Out(QelPackedToI420Fn fn, const Bytes& src, int32_t pitch)
{
    fn(g.outY.data(), W, g.outU.data(), W / 2, g.outV.data(), W / 2, src.data(), pitch, W, H);
}

void ToPacked(QelI420ToPackedFn fn, int32_t level)
{
    fn(g.srcY(), W, g.srcU(), W / 2, g.srcV(), W / 2, g.outPacked.data(), 2 * W, W, H, level);
}

// The parameter type is taken from QelNV12ToI420_, so any function with the same signature fits;
// the NV21 and mirrored entries use it too. The interleaved chroma plane starts W * H bytes in and
// has pitch W, since W / 2 pairs of two bytes fill one row.
void Semi(decltype(&QelNV12ToI420_) fn)
{
    fn(g.outY.data(), W, g.outU.data(), W / 2, g.outV.data(), W / 2, g.semi.data(),
       g.semi.data() + W * H, W, W, H);
}

// The 4:2:2 chroma planes have full height, so each takes W / 2 * H = 460800 bytes. V therefore
// starts 460800 bytes after U, twice the distance found in the I420 buffers.
void I422()
{
    const uint8_t* u = g.i422.data() + W * H;
    QelI422ToI420(g.i422.data(), W, u, W / 2, u + W / 2 * H, W / 2, g.outY.data(), W, g.outU.data(),
                  W / 2, g.outV.data(), W / 2, W, H);
}

// Any angle other than 90 or 180 maps to 270; the callers pass only 90, 180 and 270.
libyuv::RotationMode Mode(uint32_t angle)
{
    return angle == 90 ? libyuv::kRotate90 : angle == 180 ? libyuv::kRotate180 : libyuv::kRotate270;
}

// Builds the closures without running any kernel. The function-local statics below outlive the
// call, which the closures need because they run later from main. The order of the list is the
// order of registration and of the printed table.
std::vector<Entry> Entries()
{
    std::vector<Entry> e;
    // The source is passed as a pointer so that the by-value capture copies an address and not the
    // picture. The kernel pointer is copied as well and so has the value it had when Entries()
    // ran.
    auto packedOut = [](QelPackedToI420Fn fn, const Bytes* src, int32_t pitch)
    { return [=] { I420Out(fn, *src, pitch); }; };
    e.push_back({"YUY2 to I420", packedOut(QelYUY2ToI420_AUTO_, &g.packed, 2 * W),
                 packedOut(QelYUY2ToI420_C_, &g.packed, 2 * W),
                 []
                 {
                     libyuv::YUY2ToI420(g.packed.data(), 2 * W, g.outY.data(), W, g.outU.data(),
                                        W / 2, g.outV.data(), W / 2, W, H);
                 }});
    e.push_back({"UYVY to I420", packedOut(QelUYVYToI420_AUTO_, &g.packed, 2 * W),
                 packedOut(QelUYVYToI420_C_, &g.packed, 2 * W),
                 []
                 {
                     libyuv::UYVYToI420(g.packed.data(), 2 * W, g.outY.data(), W, g.outU.data(),
                                        W / 2, g.outV.data(), W / 2, W, H);
                 }});
    e.push_back({"I420 to YUY2", [] { ToPacked(QelI420ToYUY2_AUTO_, 0); },
                 [] { ToPacked(QelI420ToYUY2_C_, 0); },
                 []
                 {
                     libyuv::I420ToYUY2(g.srcY(), W, g.srcU(), W / 2, g.srcV(), W / 2,
                                        g.outPacked.data(), 2 * W, W, H);
                 }});
    // Ours and plain call the same function. Only the PlainForms object makes the difference, and
    // it has to be a named local so that it lives until the conversion has finished.
    e.push_back({"NV12 to I420", [] { Semi(QelNV12ToI420_); },
                 []
                 {
                     PlainForms plain;
                     Semi(QelNV12ToI420_);
                 },
                 []
                 {
                     libyuv::NV12ToI420(g.semi.data(), W, g.semi.data() + W * H, W, g.outY.data(),
                                        W, g.outU.data(), W / 2, g.outV.data(), W / 2, W, H);
                 }});
    e.push_back({"NV21 to I420", [] { Semi(QelNV21ToI420_); },
                 []
                 {
                     PlainForms plain;
                     Semi(QelNV21ToI420_);
                 },
                 []
                 {
                     libyuv::NV21ToI420(g.semi.data(), W, g.semi.data() + W * H, W, g.outY.data(),
                                        W, g.outU.data(), W / 2, g.outV.data(), W / 2, W, H);
                 }});
    e.push_back({"I422 to I420", I422,
                 []
                 {
                     PlainForms plain;
                     I422();
                 },
                 []
                 {
                     const uint8_t* u = g.i422.data() + W * H;
                     libyuv::I422ToI420(g.i422.data(), W, u, W / 2, u + W / 2 * H, W / 2,
                                        g.outY.data(), W, g.outU.data(), W / 2, g.outV.data(),
                                        W / 2, W, H);
                 }});
    e.push_back({"plane copy", [] { QelPlanarCopy_AUTO_(g.srcY(), W, g.outY.data(), W, W, H); },
                 [] { QelPlanarCopy_C_(g.srcY(), W, g.outY.data(), W, W, H); },
                 [] { libyuv::CopyPlane(g.srcY(), W, g.outY.data(), W, W, H); }});
    e.push_back({"UV split",
                 []
                 {
                     QelPlanarUVDeinterlace_AUTO_(g.semi.data() + W * H, W, g.outU.data(), W / 2,
                                                  g.outV.data(), W / 2, W / 2, H / 2);
                 },
                 []
                 {
                     QelPlanarUVDeinterlace_C_(g.semi.data() + W * H, W, g.outU.data(), W / 2,
                                               g.outV.data(), W / 2, W / 2, H / 2);
                 },
                 []
                 {
                     libyuv::SplitUVPlane(g.semi.data() + W * H, W, g.outU.data(), W / 2,
                                          g.outV.data(), W / 2, W / 2, H / 2);
                 }});
    // At 90 and 270 degrees the output is 720 wide and 1280 high, so its pitch is H; at 180
    // degrees it keeps W. The closures capture angle and dp by value, as both are gone by the time
    // the benchmarks run.
    for (uint32_t angle : {90u, 180u, 270u})
    {
        const int dp = angle == 180 ? W : H;
        e.push_back({"rotation " + std::to_string(angle),
                     [=] { QelPlanarRotation_AUTO_(g.srcY(), W, g.outY.data(), dp, W, H, angle); },
                     [=] { QelPlanarRotation_C_(g.srcY(), W, g.outY.data(), dp, W, H, angle); },
                     [=]
                     { libyuv::RotatePlane(g.srcY(), W, g.outY.data(), dp, W, H, Mode(angle)); }});
    }
    // The turned picture is H wide, so the luma pitch is 720 and the chroma pitch 360. The plain
    // entry below captures a copy of this closure and wraps it in PlainForms.
    auto nv12At90 = []
    {
        QelNV12ToI420WithRotation_(g.outY.data(), H, g.outU.data(), H / 2, g.outV.data(), H / 2,
                                   g.semi.data(), g.semi.data() + W * H, W, W, H, 90);
    };
    e.push_back({"NV12 at 90", nv12At90,
                 [=]
                 {
                     PlainForms plain;
                     nv12At90();
                 },
                 []
                 {
                     libyuv::NV12ToI420Rotate(g.semi.data(), W, g.semi.data() + W * H, W,
                                              g.outY.data(), H, g.outU.data(), H / 2, g.outV.data(),
                                              H / 2, W, H, libyuv::kRotate90);
                 }});
    auto yuy2At90 = [](QelPackedToI420WithRotationFn fn)
    {
        return [=]
        {
            fn(g.outY.data(), H, g.outU.data(), H / 2, g.outV.data(), H / 2, g.packed.data(), 2 * W,
               W, H, 90);
        };
    };
    // Holds the upright I420 picture between the peer's two steps, with U and V behind Y in the
    // same buffer. It is made once, so its allocation is not part of the timed call.
    static Bytes tmp(size_t(W) * H * 3 / 2);
    e.push_back({"YUY2 at 90", yuy2At90(QelYUY2ToI420WithRotation_AUTO_),
                 yuy2At90(QelYUY2ToI420WithRotation_C_),
                 []
                 {
                     uint8_t* ty = tmp.data();
                     uint8_t* tu = ty + W * H;
                     uint8_t* tv = tu + W * H / 4;
                     libyuv::YUY2ToI420(g.packed.data(), 2 * W, ty, W, tu, W / 2, tv, W / 2, W, H);
                     libyuv::I420Rotate(ty, W, tu, W / 2, tv, W / 2, g.outY.data(), H,
                                        g.outU.data(), H / 2, g.outV.data(), H / 2, W, H,
                                        libyuv::kRotate90);
                 }});
    // RGB to I420: libyuv names the 32-bit word, we name the bytes.
    auto rgbIn = [](QelPackedToI420Fn fn, const Bytes* src, int32_t bytes)
    { return [=] { I420Out(fn, *src, bytes * W); }; };
    using LibyuvIn =
        int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);
    // Counterpart of rgbIn for libyuv's argument order, which puts the source first. The pitch is
    // bytes * W, that is 5120 for the 32-bit layouts and 3840 for the 24-bit ones.
    auto libyuvIn = [](LibyuvIn fn, const Bytes* src, int bytes)
    {
        return [=] {
            fn(src->data(), bytes * W, g.outY.data(), W, g.outU.data(), W / 2, g.outV.data(), W / 2,
               W, H);
        };
    };
    // The pairs look mismatched but describe the same memory. Bytes stored as B, G, R, A read on a
    // little-endian machine as the word 0xAARRGGBB, which libyuv calls ARGB. A new row must be
    // matched by byte order and not by name, or the two sides would do different conversions.
    const struct
    {
        const char* name;
        QelPackedToI420Fn ours, plain;
        LibyuvIn theirs;
        int bytes;
    } rgbToI420[] = {
        {"BGRA to I420", QelBGRAToI420_AUTO_, QelBGRAToI420_C_, libyuv::ARGBToI420, 4},
        {"RGBA to I420", QelRGBAToI420_AUTO_, QelRGBAToI420_C_, libyuv::ABGRToI420, 4},
        {"ARGB to I420", QelARGBToI420_AUTO_, QelARGBToI420_C_, libyuv::BGRAToI420, 4},
        {"ABGR to I420", QelABGRToI420_AUTO_, QelABGRToI420_C_, libyuv::RGBAToI420, 4},
        {"24BG to I420", Qel24BGToI420_AUTO_, Qel24BGToI420_C_, libyuv::RGB24ToI420, 3},
        {"raw to I420", QelRawToI420_AUTO_, QelRawToI420_C_, libyuv::RAWToI420, 3},
    };
    // All four 32-bit layouts read the same random bytes and differ only in which byte is taken as
    // which channel, so the amount of input is equal between them.
    for (const auto& k : rgbToI420)
    {
        const Bytes* src = k.bytes == 4 ? &g.rgb32 : &g.rgb24;
        e.push_back({k.name, rgbIn(k.ours, src, k.bytes), rgbIn(k.plain, src, k.bytes),
                     libyuvIn(k.theirs, src, k.bytes)});
    }
    e.push_back({"BGRA to I420 BT.709", rgbIn(QelBGRAToI420UsingBT709_AUTO_, &g.rgb32, 4),
                 rgbIn(QelBGRAToI420UsingBT709_C_, &g.rgb32, 4), nullptr});
    // Bayer: libyuv has no converter; swscale's demosaic, then ARGBToI420.
    static SwsContext* demosaic = sws_getContext(
        W, H, AV_PIX_FMT_BAYER_BGGR8, W, H, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    // The peer works in two steps: swscale writes BGRA into scratchRgb, then libyuv converts that
    // to I420. In the SSSE3-only variant the CPU mask reaches just the second step, because
    // swscale does not consult libyuv's flags.
    e.push_back({"Bayer to I420", rgbIn(QelByr1ToI420, &g.bayer, 1), nullptr,
                 []
                 {
                     const uint8_t* in[1] = {g.bayer.data()};
                     const int inStride[1] = {W};
                     uint8_t* out[1] = {g.scratchRgb.data()};
                     const int outStride[1] = {4 * W};
                     sws_scale(demosaic, in, inStride, 0, H, out, outStride);
                     libyuv::ARGBToI420(g.scratchRgb.data(), 4 * W, g.outY.data(), W, g.outU.data(),
                                        W / 2, g.outV.data(), W / 2, W, H);
                 }});

    // I420 to RGB.
    auto rgbOut = [](QelI420ToPackedFn fn, int32_t level)
    {
        // The output pitch is fixed at 4 * W, so this helper suits only the 32-bit layouts. The
        // level is passed straight to the kernel; the dithered entry further down reuses the
        // helper with level 2 where the normal ones pass 0.
        return [=]
        { fn(g.srcY(), W, g.srcU(), W / 2, g.srcV(), W / 2, g.outRgb.data(), 4 * W, W, H, level); };
    };
    using LibyuvOut = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int,
                              uint8_t*, int, int, int);
    auto libyuvOut = [](LibyuvOut fn)
    {
        return [=]
        { fn(g.srcY(), W, g.srcU(), W / 2, g.srcV(), W / 2, g.outRgb.data(), 4 * W, W, H); };
    };
    const struct
    {
        const char* name;
        QelI420ToPackedFn ours, plain;
        LibyuvOut theirs;
    } i420ToRgb[] = {
        {"I420 to BGRA", QelI420ToBGRA_AUTO_, QelI420ToBGRA_C_, libyuv::I420ToARGB},
        {"I420 to RGBA", QelI420ToRGBA_AUTO_, QelI420ToRGBA_C_, libyuv::I420ToABGR},
        {"I420 to ARGB", QelI420ToARGB_AUTO_, QelI420ToARGB_C_, libyuv::I420ToBGRA},
        {"I420 to ABGR", QelI420ToABGR_AUTO_, QelI420ToABGR_C_, libyuv::I420ToRGBA},
        {"I420 to BGRA BT.709", QelI420ToBGRAUsingBT709_AUTO_, QelI420ToBGRAUsingBT709_C_,
         libyuv::H420ToARGB},
    };
    for (const auto& k : i420ToRgb)
        e.push_back({k.name, rgbOut(k.ours, 0), rgbOut(k.plain, 0), libyuvOut(k.theirs)});
    // Static because the kernels receive its address each time they run, long after Entries() has
    // returned.
    static const QelYuvToRgbMatrix bt601 = {298, 0, 408, 298, -100, -208, 298, 516, 0};
    auto general = [](QelI420ToBGRAGeneralFn fn)
    {
        return [=] {
            fn(g.srcY(), W, g.srcU(), W / 2, g.srcV(), W / 2, g.outRgb.data(), 4 * W, W, H, &bt601,
               0);
        };
    };
    e.push_back({"I420 to BGRA matrix", general(QelI420ToBGRAGeneral_AUTO_),
                 general(QelI420ToBGRAGeneral_C_),
                 []
                 {
                     libyuv::I420ToARGBMatrix(g.srcY(), W, g.srcU(), W / 2, g.srcV(), W / 2,
                                              g.outRgb.data(), 4 * W, &libyuv::kYuvI601Constants, W,
                                              H);
                 }});

    // Scaling 1280 x 720 (random content; the fixed-ratio paths take no
    // notice of it).
    // Room for the largest output below (1600 x 900), not just the source size.
    static Bytes scaled(size_t(1600) * 900 * 3 / 2);
    // With plain set, the pointers are swapped around the one resize call, inside the timed
    // region. The output planes are packed by output size: at 640 x 360, U starts at 230400 and V
    // at 230400 + 57600 = 288000.
    auto fast = [](int w, int h, bool plain)
    {
        return [=]
        {
            if (plain)
                PlainResizers();
            QelI420Resize(g.srcY(), W, g.srcU(), W / 2, g.srcV(), W / 2, W, H, scaled.data(), w,
                          scaled.data() + w * h, w / 2, scaled.data() + w * h + w * h / 4, w / 2, w,
                          h, QelMallocAllocatorGet());
            if (plain)
                FastResizers();
        };
    };
    // The source defaults to the 1280 x 720 picture. A caller that passes another source must pass
    // its width and height too, since the U and V offsets are worked out from sw and sh.
    auto libyuvScale = [](int w, int h, libyuv::FilterMode mode, const Bytes* src = &g.i420,
                          int sw = W, int sh = H)
    {
        return [=]
        {
            const uint8_t* y = src->data();
            libyuv::I420Scale(y, sw, y + sw * sh, sw / 2, y + sw * sh + sw * sh / 4, sw / 2, sw, sh,
                              scaled.data(), w, scaled.data() + w * h, w / 2,
                              scaled.data() + w * h + w * h / 4, w / 2, w, h, mode);
        };
    };
    // The peer's filter is chosen per ratio: box for the 2:1 and 4:1 reductions, bilinear for 4:3
    // and for the sizes after it.
    e.push_back({"resize 2:1 (640x360)", fast(640, 360, false), fast(640, 360, true),
                 libyuvScale(640, 360, libyuv::kFilterBox)});
    e.push_back({"resize 4:1 (320x180)", fast(320, 180, false), fast(320, 180, true),
                 libyuvScale(320, 180, libyuv::kFilterBox)});
    e.push_back({"resize 4:3 (960x540)", fast(960, 540, false), fast(960, 540, true),
                 libyuvScale(960, 540, libyuv::kFilterBilinear)});
    // 1024 x 576 is 0.8 of the source and 1600 x 900 is 1.25 times it, so these two cover a
    // reduction and an enlargement beside the fixed ratios above. They have no plain variant, and
    // the plain and speedup columns stay at zero.
    e.push_back({"resize bilinear 1024x576", fast(1024, 576, false), nullptr,
                 libyuvScale(1024, 576, libyuv::kFilterBilinear)});
    e.push_back({"resize bilinear 1600x900", fast(1600, 900, false), nullptr,
                 libyuvScale(1600, 900, libyuv::kFilterBilinear)});
    // The windowed sinc against swscale's Lanczos (one thread), libyuv's
    // bilinear beside it.
    static Bytes small(size_t(640) * 360 * 3 / 2);
    // Calls QelI420Resize_ where the fast entries call QelI420Resize; the two names differ only in
    // the trailing underscore and must not be exchanged. Plain runs swap the pointers in the same
    // way as in fast.
    auto sinc = [](int sw, int sh, const Bytes* src, int w, int h, bool plain)
    {
        return [=]
        {
            if (plain)
                PlainResizers();
            const uint8_t* y = src->data();
            QelI420Resize_(y, sw, y + sw * sh, sw / 2, y + sw * sh + sw * sh / 4, sw / 2, sw, sh,
                           scaled.data(), w, scaled.data() + w * h, w / 2,
                           scaled.data() + w * h + w * h / 4, w / 2, w, h, QelMallocAllocatorGet());
            if (plain)
                FastResizers();
        };
    };
    auto lanczos = [](int sw, int sh, const Bytes* src, int w, int h)
    {
        // The context is made while the list is built, so swscale's table setup is not timed. It
        // is tied to these exact sizes, which is why each call of lanczos makes its own and the
        // closure keeps the pointer.
        SwsContext* sws = sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_YUV420P,
                                         SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        return [=]
        {
            const uint8_t* y = src->data();
            const uint8_t* in[3] = {y, y + sw * sh, y + sw * sh + sw * sh / 4};
            const int inStride[3] = {sw, sw / 2, sw / 2};
            uint8_t* out[3] = {scaled.data(), scaled.data() + w * h,
                               scaled.data() + w * h + w * h / 4};
            const int outStride[3] = {w, w / 2, w / 2};
            sws_scale(sws, in, inStride, 0, sh, out, outStride);
        };
    };
    // An Entry has room for one peer, so each size gives two entries and ours is timed in both,
    // once beside swscale and once beside libyuv. The false in the first entry suppresses the
    // SSSE3-only run, because masking libyuv's flags would not change swscale. Its time still
    // appears under the "/libyuv" suffix.
    for (auto [w, h] : {std::pair{960, 540}, {854, 480}})
    {
        const std::string name = "sinc to " + std::to_string(w) + "x" + std::to_string(h);
        e.push_back({name + " /sws", sinc(W, H, &g.i420, w, h, false),
                     sinc(W, H, &g.i420, w, h, true), lanczos(W, H, &g.i420, w, h), false});
        e.push_back({name + " /yuv", sinc(W, H, &g.i420, w, h, false), nullptr,
                     libyuvScale(w, h, libyuv::kFilterBilinear)});
    }
    e.push_back({"sinc 640x360 up /sws", sinc(640, 360, &small, W, H, false),
                 sinc(640, 360, &small, W, H, true), lanczos(640, 360, &small, W, H), false});
    e.push_back({"sinc 640x360 up /yuv", sinc(640, 360, &small, W, H, false), nullptr,
                 libyuvScale(W, H, libyuv::kFilterBilinear, &small, 640, 360)});

    // Spatial filters on the 1280 x 720 luma plane: no peer, MB/s.
    static Bytes padded(size_t(W + 32) * (H + 4));
    // The padded plane has a border of 16 columns on each side and 2 rows above and below, so the
    // filters can read neighbours of edge pixels within the buffer. The first picture pixel is at
    // 2 * 1312 + 16 = 2640, and the pitch is W + 32 = 1312, not W.
    uint8_t* centre = padded.data() + 2 * (W + 32) + 16;
    // Input per call in millions of bytes, 0.9216 for the luma plane. Only entries that set it get
    // a figure in the MB/s column.
    const double plane = double(W) * H / 1e6;
    auto filter3 = [=](QelLpf3x3Fn fn)
    { return [=] { fn(centre, W + 32, W, H, g.outY.data(), W, 0, 0); }; };
    e.push_back({"Lpf3x3", filter3(QelLpf3x3_AUTO_), filter3(QelLpf3x3_C_), nullptr, true, plane});
    e.push_back({"Lpf3x3 whole frame", filter3(QelLpf3x3WholeFrame_AUTO_),
                 filter3(QelLpf3x3WholeFrame_C_), nullptr, true, plane});
    // The 5 x 5 filter as the encoder calls it: one 16 x 16 macroblock at a
    // time, the flags set inside the picture.
    static Bytes scratch5(20 * 3 * 16 + 16);
    // One timed call filters the whole plane in 45 * 80 = 3600 kernel calls. Source and output
    // have different pitches: for my = 2, mx = 3 the source offset is 2 * 16 * 1312 + 48 = 42032
    // and the output offset 2 * 16 * 1280 + 48 = 41008. Each flag is false on the blocks that
    // touch that side of the picture, so at mx = 0 the first one is false.
    auto filter5 = [=](QelLpf5x5VariableStrengthFn fn)
    {
        return [=]
        {
            for (int my = 0; my < H / 16; ++my)
                for (int mx = 0; mx < W / 16; ++mx)
                    fn(centre + my * 16 * (W + 32) + mx * 16, W + 32, 16, 16,
                       g.outY.data() + my * 16 * W + mx * 16, W, scratch5.data(), mx > 0,
                       mx + 1 < W / 16, my > 0, my + 1 < H / 16, 6);
        };
    };
    e.push_back({"Lpf5x5 strength 6", filter5(QelLpf5x5VariableStrength_AUTO_),
                 filter5(QelLpf5x5VariableStrength_C_), nullptr, true, plane});
    static Bytes lowPass(size_t(W) * H);
    auto sharpen = [=](QelSharpenFn fn)
    { return [=] { fn(centre, W + 32, W, H, lowPass.data(), W, g.outY.data(), W, 3); }; };
    e.push_back(
        {"Sharpen", sharpen(QelSharpen_AUTO_), sharpen(QelSharpen_C_), nullptr, true, plane});

    // No peer: time and speed-up over the plain form only.
    e.push_back({"I420 to BGRA dithered", rgbOut(QelI420ToBGRA_AUTO_, 2),
                 rgbOut(QelI420ToBGRA_C_, 2), nullptr});
    // The pitch counts a whole M420 group, two luma rows and one row of interleaved chroma, which
    // is 3 * W = 3840 bytes. The 360 groups of a picture make 1382400 bytes, exactly the size of
    // m420.
    e.push_back({"M420 to I420", packedOut(QelM420ToI420_AUTO_, &g.m420, 3 * W),
                 packedOut(QelM420ToI420_C_, &g.m420, 3 * W), nullptr});
    e.push_back({"yuv2 to I420", packedOut(QelYuv2ToI420_AUTO_, &g.packed, 2 * W),
                 packedOut(QelYuv2ToI420_C_, &g.packed, 2 * W), nullptr});
    e.push_back({"I420 to YUY2 dithered", [] { ToPacked(QelI420ToYUY2_AUTO_, 2); },
                 [] { ToPacked(QelI420ToYUY2_C_, 2); }, nullptr});
    e.push_back({"NV12 mirrored", [] { Semi(QelNV12ToI420WithMirror_); }, nullptr, nullptr});
    // Source and destination are the same planes, so each call flips what the last one left in the
    // shared output buffers. The content does not matter here, only the size.
    e.push_back({"I420 flip in place",
                 [] {
                     QelI420FlipVertical_AUTO_(g.outY.data(), W, g.outU.data(), W / 2,
                                               g.outV.data(), W / 2, W, H);
                 },
                 [] {
                     QelI420FlipVertical_C_(g.outY.data(), W, g.outU.data(), W / 2, g.outV.data(),
                                            W / 2, W, H);
                 },
                 nullptr});

    // Camera frames through the conversion dispatcher (a new image per
    // frame, as callers get it) against libyuv's steps into buffers made once.
    auto image = [](const char* code, const Bytes* src, uint32_t scale, uint32_t rotation)
    {
        return [=]
        {
            QelMediaFormat format;
            format.code = QEL_MEDIAFORMAT_FOURCC(code[0], code[1], code[2], code[3]);
            QelYuv420Image out;
            if (QelYuv420ImageConstructUsingMediaFormatEx(
                    &out, &format, src->data(), W, W, H, W, H, 0, 0, scale, rotation,
                    QelPlanarAllocatorGetDefault(), QelMallocAllocatorGet()))
                QelYuv420ImageDestruct(&out);
        };
    };
    // Upright full-size I420 picture for the peers that need two steps. libyuv converts into these
    // planes first and then rotates or scales from them into the g buffers.
    static Bytes tmpY(size_t(W) * H), tmpU(size_t(W) * H / 4), tmpV(size_t(W) * H / 4);
    e.push_back({"image NV12 rotated 90", image("NV12", &g.semi, 100, 90), nullptr,
                 []
                 {
                     libyuv::NV12ToI420Rotate(g.semi.data(), W, g.semi.data() + W * H, W,
                                              g.outY.data(), H, g.outU.data(), H / 2, g.outV.data(),
                                              H / 2, W, H, libyuv::kRotate90);
                 }});
    e.push_back({"image YUY2 rotated 90", image("YUY2", &g.packed, 100, 90), nullptr,
                 []
                 {
                     libyuv::YUY2ToI420(g.packed.data(), 2 * W, tmpY.data(), W, tmpU.data(), W / 2,
                                        tmpV.data(), W / 2, W, H);
                     libyuv::I420Rotate(tmpY.data(), W, tmpU.data(), W / 2, tmpV.data(), W / 2,
                                        g.outY.data(), H, g.outU.data(), H / 2, g.outV.data(),
                                        H / 2, W, H, libyuv::kRotate90);
                 }});
    // The peer converts at full size and then scales with the box filter to 640 x 360, giving
    // pitches of W / 2 = 640 for luma and W / 4 = 320 for chroma.
    e.push_back({"image BGRA at 50 %", image("BGRA", &g.rgb32, 50, 0), nullptr,
                 []
                 {
                     libyuv::ARGBToI420(g.rgb32.data(), 4 * W, tmpY.data(), W, tmpU.data(), W / 2,
                                        tmpV.data(), W / 2, W, H);
                     libyuv::I420Scale(tmpY.data(), W, tmpU.data(), W / 2, tmpV.data(), W / 2, W, H,
                                       g.outY.data(), W / 2, g.outU.data(), W / 4, g.outV.data(),
                                       W / 4, W / 2, H / 2, libyuv::kFilterBox);
                 }});
    // Three quarters of 1280 x 720 is 960 x 540, with chroma rows of W * 3 / 8 = 480 bytes. The
    // multiplication stands before the division so that the integer result is exact.
    e.push_back({"image NV12 at 75 %", image("NV12", &g.semi, 75, 0), nullptr,
                 []
                 {
                     libyuv::NV12ToI420(g.semi.data(), W, g.semi.data() + W * H, W, tmpY.data(), W,
                                        tmpU.data(), W / 2, tmpV.data(), W / 2, W, H);
                     libyuv::I420Scale(tmpY.data(), W, tmpU.data(), W / 2, tmpV.data(), W / 2, W, H,
                                       g.outY.data(), W * 3 / 4, g.outU.data(), W * 3 / 8,
                                       g.outV.data(), W * 3 / 8, W * 3 / 4, H * 3 / 4,
                                       libyuv::kFilterBilinear);
                 }});
    // The image is built once, on the way through Entries(), and made records whether that worked.
    // The order of the two statics matters, since initialising made fills source. The benchmark
    // body reads source only when made is true.
    static QelYuv420Image source;
    static const bool made = QelYuv420ImageConstructFromI420(&source, g.i420.data(), W, H,
                                                             QelPlanarAllocatorGetDefault(),
                                                             QelMallocAllocatorGet()) != NULL;
    e.push_back({"image to BGRA",
                 []
                 {
                     if (made)
                         QelYuv420ImageToBGRA(&source, g.outRgb.data(), 4 * W, 0);
                 },
                 nullptr,
                 []
                 {
                     libyuv::I420ToARGB(g.srcY(), W, g.srcU(), W / 2, g.srcV(), W / 2,
                                        g.outRgb.data(), 4 * W, W, H);
                 }});
    return e;
}

// Keeps the median of every benchmark for the summary.
class Collector : public benchmark::ConsoleReporter
{
  public:
    std::map<std::string, double> medians; // name -> ms
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The base class prints the normal console lines; without this call the run would show
        // only the final tables.
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the library delivers the single runs and also aggregates such as mean
        // and median. The median is assigned and so replaces any earlier value, while a single run
        // is only emplaced and never overwrites one. With 7 repetitions the first run fills the
        // slot, six are ignored and the median takes over; with one repetition there is no
        // aggregate and the single time stands. The key is the registered name without suffixes
        // such as the repetition count, and the value is in the unit that benchmark was registered
        // with.
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration)
                medians.emplace(run.run_name.function_name, run.GetAdjustedRealTime());
    }
};

} // namespace

int main(int argc, char** argv)
{
    // The image conversions allocate a picture per frame, as their callers
    // do; keep freed pictures in the heap so that the runs time our code
    // rather than the kernel mapping and zeroing fresh pages on every call
    // (the peer writes into buffers made once).
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // Must stay ahead of Entries(), which copies kernel pointers into closures and constructs a
    // Qel image while building the list.
    QelVideoCommonInitialize();
    const std::vector<Entry> entries = Entries();
    const int allFlags = -1;
    // The mask leaves libyuv nothing newer than SSSE3, so it cannot pick its AVX2 paths. allFlags
    // has every bit set and leaves all detected features available.
    const int ssse3Only = 1 | libyuv::kCpuHasX86 | libyuv::kCpuHasSSE2 | libyuv::kCpuHasSSSE3;
    // The closure takes its own copy of the kernel, since the library calls it after this loop has
    // ended. The CPU mask is set before the timed loop and reset after it, so neither change is
    // timed and a limited run does not affect the next one when repetitions are shuffled.
    auto add = [](const std::string& name, Kernel kernel, int libyuvFlags)
    {
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& state)
                                     {
                                         libyuv::MaskCpuFlags(libyuvFlags);
                                         for (auto _ : state)
                                             kernel();
                                         libyuv::MaskCpuFlags(allFlags);
                                     })
            ->Unit(benchmark::kMillisecond);
    };
    // The suffixes given here are the keys that the summary looks up below, so a change to one of
    // them must be made in both places.
    for (const Entry& entry : entries)
    {
        add(entry.name + "/ours", entry.ours, allFlags);
        if (entry.plain)
            add(entry.name + "/plain", entry.plain, allFlags);
        if (entry.libyuv)
        {
            add(entry.name + "/libyuv", entry.libyuv, allFlags);
            if (entry.peerIsLibyuv)
                add(entry.name + "/libyuv-ssse3", entry.libyuv, ssse3Only);
        }
    }
    RegisterBlockKernelBenchmarks();
    RegisterShapeBenchmarks();
    // Takes the --benchmark options out of the arguments, among them the repetition count and the
    // interleaving that decide whether medians exist.
    benchmark::Initialize(&argc, argv);
    Collector collector;
    // Returns after all selected benchmarks have finished and been reported, so the collector's
    // map is complete only from here on.
    benchmark::RunSpecifiedBenchmarks(&collector);

    printf("\n%-26s %9s %9s %7s %9s %7s %9s %8s %8s\n", "kernel (ms, median)", "ours", "peer",
           "ratio", "ssse3", "ratio", "plain", "speedup", "MB/s");
    for (const Entry& entry : entries)
    {
        // A variant that was not registered, or was left out by a benchmark filter, gives 0.0. The
        // divisions below test for that and print zero.
        auto get = [&](const char* variant)
        {
            auto it = collector.medians.find(entry.name + "/" + variant);
            return it == collector.medians.end() ? 0.0 : it->second;
        };
        double ours = get("ours"), peer = get("libyuv"), ssse3 = get("libyuv-ssse3"),
               plain = get("plain");
        // Both ratio columns are ours divided by the other, so below 1 means ours is faster, while
        // speedup is plain divided by ours. With ours 0.2 ms, peer 0.25 ms and plain 1.0 ms they
        // read 0.80 and 5.00. The time is divided by 1000 to get seconds: 0.9216 MB in 0.1 ms is
        // 9216 MB/s.
        printf("%-26s %9.3f %9.3f %7.2f %9.3f %7.2f %9.3f %8.2f %8.0f\n", entry.name.c_str(), ours,
               peer, peer > 0 ? ours / peer : 0.0, ssse3, ssse3 > 0 ? ours / ssse3 : 0.0, plain,
               plain > 0 ? plain / ours : 0.0,
               entry.megabytes > 0 && ours > 0 ? entry.megabytes / (ours / 1000) : 0.0);
    }
    // The block kernels run in nanoseconds; their medians come in that unit.
    PrintBlockKernelSummary(collector.medians);
    PrintShapeSummary(collector.medians);
    benchmark::Shutdown();
    return 0;
}
