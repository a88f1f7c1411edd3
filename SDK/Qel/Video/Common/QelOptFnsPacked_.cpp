// Plain forms of the packed and semi-planar YUV conversions, their pointers
// and entries, and the dither offsets.
#include <atomic>
#include <cstring>

#include "QelOptFnsInternal.h"
#include "QelOptFnsTesting.h"
#include "QelOptFns_.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Os/QelRandom.h"

using namespace qel_video;

// Converts packed 4:2:2, M420, semi-planar and planar 4:2:2 pictures to I420, and I420 back to
// packed 4:2:2. The _AUTO_ entries call through the atomic pointers below; these start at the
// plain _C_ forms, so the entries work before QelPackedYuvKernelsInit_ has run, and that call
// replaces them with forms the processor supports. Most plain forms are thin: a shared walk steps
// over the rows while a layout type or a small lambda supplies the rule for the pixel pairs. The
// semi-planar and planar 4:2:2 conversions are instead composed from plane kernels with pointers
// of their own. DitherBegin and DitherBeginRgb choose where a picture starts in the noise, at
// random unless a test has fixed the offsets.
std::atomic<QelYUY2ToI420Fn> yuy2ToI420Fn{QelYUY2ToI420_C_};
std::atomic<QelUYVYToI420Fn> uyvyToI420Fn{QelUYVYToI420_C_};
std::atomic<QelYuv2ToI420Fn> yuv2ToI420Fn{QelYuv2ToI420_C_};
std::atomic<QelM420ToI420Fn> m420ToI420Fn{QelM420ToI420_C_};
std::atomic<QelI420ToYUY2Fn> i420ToYuy2Fn{QelI420ToYUY2_C_};
std::atomic<QelI420ToUYVYFn> i420ToUyvyFn{QelI420ToUYVY_C_};
std::atomic<QelYUY2ToI420WithRotationFn> yuy2ToI420WithRotationFn{QelYUY2ToI420WithRotation_C_};
std::atomic<QelUYVYToI420WithRotationFn> uyvyToI420WithRotationFn{QelUYVYToI420WithRotation_C_};

namespace
{

// Offsets forced by tests; none by default.
std::atomic<bool> g_fixedOffsets{false};
// Start offsets for Y, U and V in that order, read only while g_fixedOffsets is true.
std::atomic<uint32_t> g_offsets[3];

// Adding 7 and clearing the low three bits gives the next multiple of 8: 13 becomes 20, then 16,
// while 16 stays 16.
uint32_t RoundUp8(uint32_t n)
{
    return (n + 7) & ~7u;
}

} // namespace

void QelPackedYuvKernelsInit_()
{
    // The tests run from the oldest instruction set to the newest, so a later block replaces what
    // an earlier one installed; reversing them would leave slower forms in place. Not every
    // conversion has a form in each set: Yuv2 has only an SSE2 one, M420 stops at SSSE3, and the
    // I420 to packed and rotation pointers go from SSE2 straight to AVX2.
    if (QelProcessorHasSse2())
    {
        Install<QelYUY2ToI420Fn>(yuy2ToI420Fn, QelYUY2ToI420_SSE2_);
        Install<QelUYVYToI420Fn>(uyvyToI420Fn, QelUYVYToI420_SSE2_);
        Install<QelYuv2ToI420Fn>(yuv2ToI420Fn, QelYuv2ToI420_SSE2_);
        Install<QelM420ToI420Fn>(m420ToI420Fn, QelM420ToI420_SSE2_);
        Install<QelI420ToYUY2Fn>(i420ToYuy2Fn, QelI420ToYUY2_SSE2_);
        Install<QelI420ToUYVYFn>(i420ToUyvyFn, QelI420ToUYVY_SSE2_);
        Install<QelYUY2ToI420WithRotationFn>(yuy2ToI420WithRotationFn,
                                             QelYUY2ToI420WithRotation_SSE2_);
        Install<QelUYVYToI420WithRotationFn>(uyvyToI420WithRotationFn,
                                             QelUYVYToI420WithRotation_SSE2_);
    }
    if (QelProcessorHasSsse3())
    {
        Install<QelYUY2ToI420Fn>(yuy2ToI420Fn, QelYUY2ToI420_SSSE3_);
        Install<QelUYVYToI420Fn>(uyvyToI420Fn, QelUYVYToI420_SSSE3_);
        Install<QelM420ToI420Fn>(m420ToI420Fn, QelM420ToI420_SSSE3_);
    }
    if (QelProcessorHasAvx2())
    {
        Install<QelYUY2ToI420Fn>(yuy2ToI420Fn, QelYUY2ToI420_AVX2_);
        Install<QelUYVYToI420Fn>(uyvyToI420Fn, QelUYVYToI420_AVX2_);
        Install<QelI420ToYUY2Fn>(i420ToYuy2Fn, QelI420ToYUY2_AVX2_);
        Install<QelI420ToUYVYFn>(i420ToUyvyFn, QelI420ToUYVY_AVX2_);
        Install<QelYUY2ToI420WithRotationFn>(yuy2ToI420WithRotationFn,
                                             QelYUY2ToI420WithRotation_AVX2_);
        Install<QelUYVYToI420WithRotationFn>(uyvyToI420WithRotationFn,
                                             QelUYVYToI420WithRotation_AVX2_);
    }
}

// Takes three offsets, for Y, U and V, or null to go back to random starts. The values are stored
// as given; DitherStart masks them, so a test may see a smaller start than it passed.
void QelDitherSetStartOffsetsForTesting(const uint32_t* offsets)
{
    if (offsets == NULL)
    {
        g_fixedOffsets.store(false);
        return;
    }
    for (int k = 0; k < 3; ++k)
        g_offsets[k].store(offsets[k]);
    // Raised only after the three offsets are stored, so that a thread that sees the flag go up
    // also finds the values behind it.
    g_fixedOffsets.store(true);
}

namespace qel_video
{

namespace
{

// Builds the noise state of one picture. The level is clamped to 0..3, and each start is cut down
// to an index below 16384, the range that the 0x3FFF masks of the noise lookups allow.
Dither DitherStart(int32_t level, uint32_t lumaStride, uint32_t chromaStride, uint32_t chromaMask)
{
    Dither dither{};
    // Levels above 3 would make the noise shifts negative.
    dither.level = level < 0 ? 0 : level > 3 ? 3 : level;
    dither.lumaStride = lumaStride;
    dither.chromaStride = chromaStride;
    // Without dithering the starts stay 0 and no random bytes are drawn.
    if (dither.level == 0)
        return dither;
    uint64_t start[3] = {0, 0, 0};
    if (g_fixedOffsets.load())
    {
        for (int k = 0; k < 3; ++k)
            start[k] = g_offsets[k].load();
    }
    else
    {
        // A failing generator leaves some offsets at 0: the noise is still noise.
        QelRandomGetBytes(start, sizeof start);
    }
    // The mask 0x3FF8 keeps the luma start a multiple of 8: 0x12345 becomes 0x2340. The chroma
    // starts follow the caller's mask, which may allow odd positions.
    dither.startY = uint32_t(start[0] & 0x3FF8);
    dither.startU = uint32_t(start[1] & chromaMask);
    dither.startV = uint32_t(start[2] & chromaMask);
    return dither;
}

} // namespace

// Strides and starts are all multiples of 8 here, for chroma as well as luma. A width of 100 gives
// a luma stride of 104 and a chroma stride of 56 (50 rounded up).
Dither DitherBegin(int32_t level, uint32_t width)
{
    return DitherStart(level, RoundUp8(width), RoundUp8(width >> 1), 0x3FF8);
}

// Differs from DitherBegin in chroma only: the stride is not rounded and the start may be any
// table index. A width of 100 gives strides of 104 and 50.
Dither DitherBeginRgb(int32_t level, uint32_t width)
{
    return DitherStart(level, RoundUp8(width), width >> 1, 0x3FFF);
}

} // namespace qel_video

// ---------------------------------------------------------------- packed 4:2:2 to I420
namespace
{

// L gives the byte positions within a pixel pair and C the change applied to the sample values.
// The lambda hands PackedRowPair the whole range from 0 to pairs, so no vector body is involved.
template <typename L, typename C>
void PackedToI420(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                  uint32_t vPitch, const uint8_t* src, int32_t srcPitch, uint32_t width,
                  int32_t height)
{
    PackedToI420Walk(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height,
                     [](const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u0,
                        uint8_t* v0, uint32_t pairs)
                     { PackedRowPair<L, C>(r0, r1, y0, y1, u0, v0, 0, pairs); });
}

} // namespace

QEL_PACKED_TO_I420_FORM(QelYUY2ToI420_C_)
{
    PackedToI420<Yuy2Layout, Identity>(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width,
                                       height);
}

QEL_PACKED_TO_I420_FORM(QelUYVYToI420_C_)
{
    PackedToI420<UyvyLayout, Identity>(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width,
                                       height);
}

QEL_PACKED_TO_I420_FORM(QelYuv2ToI420_C_)
{
    // Same byte order as YUY2; only the value rule differs, Yuv2Range in place of Identity.
    PackedToI420<Yuy2Layout, Yuv2Range>(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width,
                                        height);
}

QEL_PACKED_TO_I420_FORM(QelM420ToI420_C_)
{
    // M420Walk takes one operation for luma rows, a straight copy, and one for interleaved chroma
    // rows, which splits pairs into U and V. Both lambdas take the source first, the reverse of
    // memcpy.
    M420Walk(
        y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height,
        [](const uint8_t* from, uint8_t* to, uint32_t n) { memcpy(to, from, n); },
        [](const uint8_t* from, uint8_t* uu, uint8_t* vv, uint32_t pairs)
        { DeinterleaveRow(from, uu, vv, 0, pairs); });
}

// ---------------------------------------------------------------- I420 to packed 4:2:2
namespace
{

template <typename L>
void I420ToPacked(const uint8_t* y, uint32_t yPitch, const uint8_t* u, uint32_t uPitch,
                  const uint8_t* v, uint32_t vPitch, uint8_t* dst, uint32_t dstPitch,
                  uint32_t width, uint32_t height, int32_t ditherLevel)
{
    // Returning 0 reports that no leading pairs were converted, which leaves the whole row,
    // dithering included, to the walk's plain rule for L.
    I420ToPackedWalk<L>(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height, ditherLevel,
                        [](const I420RowPair&, const Dither&, uint32_t) { return 0u; });
}

} // namespace

QEL_I420_TO_PACKED_FORM(QelI420ToYUY2_C_)
{
    I420ToPacked<Yuy2Layout>(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height,
                             ditherLevel);
}

QEL_I420_TO_PACKED_FORM(QelI420ToUYVY_C_)
{
    I420ToPacked<UyvyLayout>(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height,
                             ditherLevel);
}

// Writes Y U Y V with the chroma recoded as signed bytes, and without dithering. Only whole 2 x 2
// blocks are converted: for a 5 x 5 picture the last column and the last row of the destination
// stay untouched.
void QelI420toYuv2_C_(const uint8_t* y, uint32_t yPitch, const uint8_t* u, uint32_t uPitch,
                      const uint8_t* v, uint32_t vPitch, uint8_t* dst, uint32_t dstPitch,
                      uint32_t width, uint32_t height)
{
    // Scales chroma by 145/128 and moves its centre to 0, kept as a two's complement byte. 128
    // gives 32768 >> 7 = 256, masked to 0; 16 gives 129, which is -127; 240 gives 382, masked to
    // 126.
    auto toSigned = [](uint8_t c) { return uint8_t(((c * 145 + 14208) >> 7) & 0xFF); };
    for (uint32_t i = 0; i < height >> 1; ++i)
    {
        const uint8_t* y0 = y + 2 * i * size_t(yPitch);
        const uint8_t* y1 = y0 + yPitch;
        uint8_t* d0 = dst + 2 * i * size_t(dstPitch);
        uint8_t* d1 = d0 + dstPitch;
        for (uint32_t j = 0; j < width >> 1; ++j)
        {
            // One chroma sample serves both rows of the block, so it is recoded once and placed in
            // a and b alike.
            uint8_t cu = toSigned(u[i * size_t(uPitch) + j]);
            uint8_t cv = toSigned(v[i * size_t(vPitch) + j]);
            const uint8_t a[4] = {y0[2 * j], cu, y0[2 * j + 1], cv};
            const uint8_t b[4] = {y1[2 * j], cu, y1[2 * j + 1], cv};
            memcpy(d0 + 4 * j, a, 4);
            memcpy(d1 + 4 * j, b, 4);
        }
    }
}

// ---------------------------------------------------------------- packed 4:2:2 rotated
namespace
{

// Walks the output in row pairs and lets RotationSourceRow pick the source row for each, so the
// rotation is split between the choice of rows here and the placing of samples in
// PackedRotatedRowPair.
template <typename L>
void PackedToI420WithRotation(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                              uint32_t vPitch, const uint8_t* src, int32_t srcPitch, uint32_t width,
                              int32_t height, uint32_t angle)
{
    Rows rows = SourceRows(src, srcPitch, height);
    const uint32_t h = rows.count;
    // An odd height is rounded up to fill the last row pair. With h = 5, h2 is 6 and the third
    // pass asks for rows 4 and 5, so RotationSourceRow has to map index 5 to a row that exists.
    const uint32_t h2 = (h + 1) & ~1u;
    for (uint32_t i = 0; i < h2 / 2; ++i)
    {
        // The cast keeps the product signed, since step is negative when the rows are walked
        // upwards in memory.
        const uint8_t* r0 = rows.first + ptrdiff_t(RotationSourceRow(2 * i, h, angle)) * rows.step;
        const uint8_t* r1 =
            rows.first + ptrdiff_t(RotationSourceRow(2 * i + 1, h, angle)) * rows.step;
        PackedRotatedRowPair<L>(r0, r1, i, y, yPitch, u, uPitch, v, vPitch, width, h2, angle, 0,
                                width / 2);
    }
}

} // namespace

QEL_PACKED_ROTATION_FORM(QelYUY2ToI420WithRotation_C_)
{
    // Without rotation the rows need no remapping, so the upright conversion does the work.
    if (angle == 0)
        return QelYUY2ToI420_C_(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height);
    PackedToI420WithRotation<Yuy2Layout>(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width,
                                         height, angle);
}

QEL_PACKED_ROTATION_FORM(QelUYVYToI420WithRotation_C_)
{
    if (angle == 0)
        return QelUYVYToI420_C_(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height);
    PackedToI420WithRotation<UyvyLayout>(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width,
                                         height, angle);
}

// ---------------------------------------------------------------- entries through the pointers
QEL_PACKED_TO_I420_FORM(QelYUY2ToI420_AUTO_)
{
    // The pointer is fetched anew on each call, so forms installed later take effect from the next
    // call on. The other entries below work the same way.
    Get(yuy2ToI420Fn)(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height);
}

QEL_PACKED_TO_I420_FORM(QelUYVYToI420_AUTO_)
{
    Get(uyvyToI420Fn)(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height);
}

QEL_PACKED_TO_I420_FORM(QelYuv2ToI420_AUTO_)
{
    Get(yuv2ToI420Fn)(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height);
}

QEL_PACKED_TO_I420_FORM(QelM420ToI420_AUTO_)
{
    Get(m420ToI420Fn)(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height);
}

QEL_I420_TO_PACKED_FORM(QelI420ToYUY2_AUTO_)
{
    Get(i420ToYuy2Fn)(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height, ditherLevel);
}

QEL_I420_TO_PACKED_FORM(QelI420ToUYVY_AUTO_)
{
    Get(i420ToUyvyFn)(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height, ditherLevel);
}

QEL_PACKED_ROTATION_FORM(QelYUY2ToI420WithRotation_AUTO_)
{
    Get(yuy2ToI420WithRotationFn)(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height,
                                  angle);
}

QEL_PACKED_ROTATION_FORM(QelUYVYToI420WithRotation_AUTO_)
{
    Get(uyvyToI420WithRotationFn)(y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height,
                                  angle);
}

// ---------------------------------------------------------------- semi-planar and planar 4:2:2
namespace
{

// Luma and interleaved chroma share one pitch. The first byte of each chroma pair goes to the u
// argument and the second to v; callers choose the order by swapping the destinations.
void SemiPlanar(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                uint32_t vPitch, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcPitch,
                uint32_t width, int32_t height, bool mirror)
{
    Rows luma = SourceRows(srcY, srcPitch, height);
    // Taken from the positive row count, with the sign of height put back below so that both
    // planes are walked in the same direction: a height of -480 gives 240, passed on as -240. An
    // odd height rounds down, 5 luma rows going with 2 chroma rows.
    int32_t chromaRows = int32_t(luma.count >> 1);
    Rows chroma = SourceRows(srcUV, srcPitch, height < 0 ? -chromaRows : chromaRows);
    if (mirror)
    {
        Get(mirrorRowsFn)(luma.first, int32_t(luma.step), y, yPitch, width, luma.count);
        // Chroma cannot go through the luma mirror: reversing U0 V0 U1 V1 byte by byte gives V1 U1
        // V0 U0, with U and V exchanged.
        Get(uvMirrorRowsFn)(chroma.first, int32_t(chroma.step), u, uPitch, v, vPitch, width >> 1,
                            chroma.count);
        return;
    }
    Get(planarCopyFn)(luma.first, int32_t(luma.step), y, yPitch, width, luma.count);
    Get(planarUVDeinterlaceFn)(chroma.first, int32_t(chroma.step), u, uPitch, v, vPitch, width >> 1,
                               chroma.count);
}

} // namespace

QEL_SEMI_PLANAR_FORM(QelNV12ToI420_)
{
    SemiPlanar(y, yPitch, u, uPitch, v, vPitch, srcY, srcUV, srcPitch, width, height, false);
}

QEL_SEMI_PLANAR_FORM(QelNV21ToI420_)
{
    // NV21 stores V before U, so the two destination planes and their pitches are passed in
    // swapped order.
    SemiPlanar(y, yPitch, v, vPitch, u, uPitch, srcY, srcUV, srcPitch, width, height, false);
}

QEL_SEMI_PLANAR_FORM(QelNV12ToI420WithMirror_)
{
    SemiPlanar(y, yPitch, u, uPitch, v, vPitch, srcY, srcUV, srcPitch, width, height, true);
}

QEL_SEMI_PLANAR_FORM(QelNV21ToI420WithMirror_)
{
    SemiPlanar(y, yPitch, v, vPitch, u, uPitch, srcY, srcUV, srcPitch, width, height, true);
}

// Luma is copied and each chroma plane is reduced to half its rows. In 4:2:2 the chroma is already
// half as wide but has full height, which is why all three planes are opened with the same height.
void QelI422ToI420(const uint8_t* srcY, int32_t srcYPitch, const uint8_t* srcU, int32_t srcUPitch,
                   const uint8_t* srcV, int32_t srcVPitch, uint8_t* dstY, uint32_t dstYPitch,
                   uint8_t* dstU, uint32_t dstUPitch, uint8_t* dstV, uint32_t dstVPitch,
                   uint32_t width, int32_t height)
{
    Rows y = SourceRows(srcY, srcYPitch, height);
    Rows u = SourceRows(srcU, srcUPitch, height);
    Rows v = SourceRows(srcV, srcVPitch, height);
    const uint32_t h = y.count;
    const uint32_t cw = width >> 1;
    Get(planarCopyFn)(y.first, int32_t(y.step), dstY, dstYPitch, width, h);
    // Fetched once so that U and V go through the same form even if the pointer changes between
    // the two calls.
    QelPlanarUV422To420Fn reduce = Get(planarUV422To420Fn);
    reduce(u.first, int32_t(u.step), dstU, dstUPitch, cw, h >> 1);
    reduce(v.first, int32_t(v.step), dstV, dstVPitch, cw, h >> 1);
    // An odd height leaves one chroma row without a partner, so it is copied unreduced, and the
    // last luma row is repeated to complete the pair. With h = 5, source row 4 also becomes luma
    // row 5 and chroma row 2; the destination therefore needs room for 6 luma and 3 chroma rows.
    if (h & 1)
    {
        memcpy(dstY + size_t(h) * dstYPitch, y.first + ptrdiff_t(h - 1) * y.step, width);
        memcpy(dstU + size_t(h >> 1) * dstUPitch, u.first + ptrdiff_t(h - 1) * u.step, cw);
        memcpy(dstV + size_t(h >> 1) * dstVPitch, v.first + ptrdiff_t(h - 1) * v.step, cw);
    }
}
