// Plain forms of the plane kernels, their pointers and entries, and the
// I420 mirror and rotation built on them.
#include "QelOptFns_.h"

#include <cstring>

#include "QelOptFnsInternal.h"
#include "SDK/Qel/Os/QelProcessor.h"

using namespace qel_video;

// Copies, halves, splits, mirrors, flips and rotates 8-bit picture planes through replaceable
// kernels. Each pointer starts at its plain form, so calls work before QelPlanarKernelsInit_ has
// run; the init then installs forms suited to the processor. The _AUTO_ entries forward to
// whatever the pointer holds at the call, and the I420 and semi-planar helpers combine the same
// kernels plane by plane. Replacement forms must match the plain ones byte for byte, since callers
// cannot tell which one runs. Source pitches are signed, so a source can be walked bottom-up,
// while destinations are written with unsigned pitches.
std::atomic<QelPlanarCopyFn> planarCopyFn{QelPlanarCopy_C_};
std::atomic<QelPlanarUV422To420Fn> planarUV422To420Fn{QelPlanarUV422To420_C_};
std::atomic<QelPlanarUVDeinterlaceFn> planarUVDeinterlaceFn{QelPlanarUVDeinterlace_C_};
std::atomic<QelPlanarMirrorFn> planarMirrorFn{QelPlanarMirror_C_};
std::atomic<QelPlanarUVDeinterlaceMirrorFn> planarUVDeinterlaceMirrorFn{
    QelPlanarUVDeinterlaceMirror_C_};
std::atomic<QelPlanarRotationFn> planarRotationFn{QelPlanarRotation_C_};
std::atomic<QelPlanarUVDeinterlaceRotationFn> planarUVDeinterlaceRotationFn{
    QelPlanarUVDeinterlaceRotation_C_};
std::atomic<QelI420FlipVerticalFn> i420FlipVerticalFn{QelI420FlipVertical_C_};
// Used by QelI420Mirror, and separate from planarMirrorFn, which serves QelPlanarMirror_AUTO_.
// Installing a form in one leaves the other unchanged.
std::atomic<QelPlanarMirrorFn> qel_video::mirrorRowsFn{QelPlanarMirror_C_};
std::atomic<QelPlanarUVDeinterlaceMirrorFn> qel_video::uvMirrorRowsFn{
    QelPlanarUVDeinterlaceMirror_C_};

// The blocks run from the oldest instruction set to the newest, so a later Install replaces an
// earlier choice for the same pointer. Reversing them would leave newer processors with the older
// forms.
void QelPlanarKernelsInit_()
{
    if (QelProcessorHasSse2())
    {
        Install<QelPlanarCopyFn>(planarCopyFn, QelPlanarCopy_SSE2_);
        Install<QelPlanarUV422To420Fn>(planarUV422To420Fn, QelPlanarUV422To420_SSE2_);
        Install<QelPlanarUVDeinterlaceFn>(planarUVDeinterlaceFn, QelPlanarUVDeinterlace_SSE2_);
        Install<QelPlanarRotationFn>(planarRotationFn, QelPlanarRotation_SSE2_);
        Install<QelPlanarUVDeinterlaceRotationFn>(planarUVDeinterlaceRotationFn,
                                                  QelPlanarUVDeinterlaceRotation_SSE2_);
        Install<QelI420FlipVerticalFn>(i420FlipVerticalFn, QelI420FlipVertical_SSE2_);
        Install<QelPlanarMirrorFn>(mirrorRowsFn, QelPlanarMirror_SSE2_);
        Install<QelPlanarUVDeinterlaceMirrorFn>(uvMirrorRowsFn, QelPlanarUVDeinterlaceMirror_SSE2_);
    }
    if (QelProcessorHasSsse3())
    {
        Install<QelPlanarUVDeinterlaceFn>(planarUVDeinterlaceFn, QelPlanarUVDeinterlace_SSSE3_);
        Install<QelPlanarMirrorFn>(mirrorRowsFn, QelPlanarMirror_SSSE3_);
        Install<QelPlanarUVDeinterlaceMirrorFn>(uvMirrorRowsFn,
                                                QelPlanarUVDeinterlaceMirror_SSSE3_);
    }
    // This set covers only some kernels; the others keep what the earlier blocks chose. The pair
    // mirror, for example, stays with the SSSE3 form and the vertical flip with the SSE2 one.
    if (QelProcessorHasAvx2())
    {
        Install<QelPlanarCopyFn>(planarCopyFn, QelPlanarCopy_AVX2_);
        Install<QelPlanarUV422To420Fn>(planarUV422To420Fn, QelPlanarUV422To420_AVX2_);
        Install<QelPlanarUVDeinterlaceFn>(planarUVDeinterlaceFn, QelPlanarUVDeinterlace_AVX2_);
        Install<QelPlanarRotationFn>(planarRotationFn, QelPlanarRotation_AVX2_);
        Install<QelPlanarMirrorFn>(mirrorRowsFn, QelPlanarMirror_AVX2_);
    }
}

// ---------------------------------------------------------------- plain forms
void QelPlanarCopy_C_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                      uint32_t width, uint32_t height)
{
    // memcpy requires valid pointers even for a size of 0, so an empty picture leaves before
    // reaching it.
    if (width == 0)
        return;
    for (uint32_t r = 0; r < height; ++r)
    {
        // memcpy also requires that a source row and its destination row do not overlap.
        memcpy(dst, src, width);
        src += srcPitch;
        dst += dstPitch;
    }
}

// Halves the chroma rows by averaging each pair of source rows. height counts the rows written, so
// 2 * height source rows must exist.
void QelPlanarUV422To420_C_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                            uint32_t width, uint32_t height)
{
    for (uint32_t i = 0; i < height; ++i)
    {
        const uint8_t* a = src;
        const uint8_t* b = src + srcPitch;
        // The sum is formed in int, so it cannot overflow a byte, and halves round up: 10 and 13
        // give 24 >> 1 = 12.
        for (uint32_t j = 0; j < width; ++j)
            dst[j] = uint8_t((a[j] + b[j] + 1) >> 1);
        // Widening before the doubling keeps a large pitch from overflowing 32 bits and keeps the
        // sign of a negative one.
        src += 2 * ptrdiff_t(srcPitch);
        dst += dstPitch;
    }
}

// Splits interleaved chroma into two planes. pairs counts U/V pairs, so a source row holds 2 *
// pairs bytes and each output row gets pairs bytes.
void QelPlanarUVDeinterlace_C_(const uint8_t* src, int32_t srcPitch, uint8_t* u, uint32_t uPitch,
                               uint8_t* v, uint32_t vPitch, uint32_t pairs, uint32_t height)
{
    for (uint32_t r = 0; r < height; ++r)
    {
        DeinterleaveRow(src, u, v, 0, pairs);
        src += srcPitch;
        u += uPitch;
        v += vPitch;
    }
}

// Writes each row back to front. Source and destination must be different memory: with width 4,
// the first step writes position 3 before source byte 3 has been read.
void QelPlanarMirror_C_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                        uint32_t width, uint32_t height)
{
    for (uint32_t r = 0; r < height; ++r)
    {
        for (uint32_t c = 0; c < width; ++c)
            dst[width - 1 - c] = src[c];
        src += srcPitch;
        dst += dstPitch;
    }
}

// Reverses the order of the pairs, not of the bytes; a plain byte mirror would exchange U and V.
// With 3 pairs, pair 0 lands at index 2 of both planes.
void QelPlanarUVDeinterlaceMirror_C_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                     uint32_t uPitch, uint8_t* v, uint32_t vPitch, uint32_t pairs,
                                     uint32_t height)
{
    for (uint32_t r = 0; r < height; ++r)
    {
        for (uint32_t j = 0; j < pairs; ++j)
        {
            u[pairs - 1 - j] = src[2 * j];
            v[pairs - 1 - j] = src[2 * j + 1];
        }
        src += srcPitch;
        u += uPitch;
        v += vPitch;
    }
}

// Places every source pixel through Rotated. width and height describe the source, so at 90 or 270
// degrees the destination needs width rows of height pixels. In a picture 4 wide and 2 high turned
// by 90, the pixel at row 0, column 3 lands at row 3, column 1.
void QelPlanarRotation_C_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                          uint32_t width, uint32_t height, uint32_t angle)
{
    if (angle == 0)
    {
        // With angle 0 and identical pointers the picture is already in place, and the copy, which
        // may not overlap, is skipped. The turning angles have no such in-place case, as they
        // would overwrite pixels not yet read.
        if (src != dst)
            QelPlanarCopy_C_(src, srcPitch, dst, dstPitch, width, height);
        return;
    }
    for (uint32_t r = 0; r < height; ++r, src += srcPitch)
        for (uint32_t c = 0; c < width; ++c)
            *Rotated(dst, dstPitch, width, height, angle, r, c) = src[c];
}

// Splits and turns in one pass, so no intermediate planes are needed. There is no shortcut for
// angle 0, because the samples must still be separated. pairs and height are the size of the
// chroma picture, not of the luma.
void QelPlanarUVDeinterlaceRotation_C_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                       uint32_t uPitch, uint8_t* v, uint32_t vPitch, uint32_t pairs,
                                       uint32_t height, uint32_t angle)
{
    for (uint32_t r = 0; r < height; ++r, src += srcPitch)
        for (uint32_t c = 0; c < pairs; ++c)
        {
            *Rotated(u, uPitch, pairs, height, angle, r, c) = src[2 * c];
            *Rotated(v, vPitch, pairs, height, angle, r, c) = src[2 * c + 1];
        }
}

namespace
{

// Flips a plane in place by exchanging rows from the outside in. Of 5 rows, 0 and 4 then 1 and 3
// change places, and the middle one stays. With 0 rows the loop does not run, so rows - 1 never
// wraps.
void SwapRows(uint8_t* plane, size_t pitch, uint32_t width, uint32_t rows)
{
    for (uint32_t r = 0; r < rows / 2; ++r)
    {
        uint8_t* a = plane + r * pitch;
        uint8_t* b = plane + (rows - 1 - r) * pitch;
        for (uint32_t c = 0; c < width; ++c)
        {
            uint8_t t = a[c];
            a[c] = b[c];
            b[c] = t;
        }
    }
}

} // namespace

// Works in place on all three planes. Halving rounds down, so for an odd width or height the
// chroma covers only the complete 2 x 2 blocks.
void QelI420FlipVertical_C_(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                            uint32_t vPitch, uint32_t width, uint32_t height)
{
    SwapRows(y, yPitch, width, height);
    SwapRows(u, uPitch, width / 2, height / 2);
    SwapRows(v, vPitch, width / 2, height / 2);
}

// ---------------------------------------------------------------- entries through the pointers
void QelPlanarCopy_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                         uint32_t width, uint32_t height)
{
    // Reads the pointer anew for each call, so a form installed later takes effect from the next
    // call on.
    Get(planarCopyFn)(src, srcPitch, dst, dstPitch, width, height);
}

void QelPlanarUV422To420_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* dst,
                               uint32_t dstPitch, uint32_t width, uint32_t height)
{
    Get(planarUV422To420Fn)(src, srcPitch, dst, dstPitch, width, height);
}

void QelPlanarUVDeinterlace_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* u, uint32_t uPitch,
                                  uint8_t* v, uint32_t vPitch, uint32_t pairs, uint32_t height)
{
    Get(planarUVDeinterlaceFn)(src, srcPitch, u, uPitch, v, vPitch, pairs, height);
}

void QelPlanarMirror_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                           uint32_t width, uint32_t height)
{
    // Goes through planarMirrorFn, not through the mirrorRowsFn that QelI420Mirror uses.
    Get(planarMirrorFn)(src, srcPitch, dst, dstPitch, width, height);
}

void QelPlanarUVDeinterlaceMirror_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                        uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                                        uint32_t pairs, uint32_t height)
{
    Get(planarUVDeinterlaceMirrorFn)(src, srcPitch, u, uPitch, v, vPitch, pairs, height);
}

void QelPlanarRotation_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                             uint32_t width, uint32_t height, uint32_t angle)
{
    Get(planarRotationFn)(src, srcPitch, dst, dstPitch, width, height, angle);
}

void QelPlanarUVDeinterlaceRotation_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                          uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                                          uint32_t pairs, uint32_t height, uint32_t angle)
{
    Get(planarUVDeinterlaceRotationFn)(src, srcPitch, u, uPitch, v, vPitch, pairs, height, angle);
}

void QelI420FlipVertical_AUTO_(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                               uint32_t vPitch, uint32_t width, uint32_t height)
{
    Get(i420FlipVerticalFn)(y, yPitch, u, uPitch, v, vPitch, width, height);
}

// ---------------------------------------------------------------- I420 and semi-planar helpers
void QelI420Mirror(const uint8_t* srcY, int32_t srcYPitch, const uint8_t* srcU, int32_t srcUPitch,
                   const uint8_t* srcV, int32_t srcVPitch, uint8_t* dstY, uint32_t dstYPitch,
                   uint8_t* dstU, uint32_t dstUPitch, uint8_t* dstV, uint32_t dstVPitch,
                   uint32_t width, int32_t height)
{
    // The chroma row count keeps the sign through the shift: a bottom-up
    // odd height covers its half row, a top-down one does not.
    const int32_t chromaHeight = height >> 1;
    // A negative height marks a bottom-up source, which SourceRows turns into a first row, a
    // signed step and a row count. Each plane needs its own call, since its last row lies
    // elsewhere. By the shift above, height 5 gives 2 chroma rows, but -5 gives -3 and so 3 rows,
    // for which dstU and dstV must have room.
    Rows y = SourceRows(srcY, srcYPitch, height);
    Rows u = SourceRows(srcU, srcUPitch, chromaHeight);
    Rows v = SourceRows(srcV, srcVPitch, chromaHeight);
    // The pointer is read once, so all three planes go through the same form even if another is
    // installed meanwhile.
    QelPlanarMirrorFn mirror = Get(mirrorRowsFn);
    mirror(y.first, int32_t(y.step), dstY, dstYPitch, width, y.count);
    mirror(u.first, int32_t(u.step), dstU, dstUPitch, width / 2, u.count);
    mirror(v.first, int32_t(v.step), dstV, dstVPitch, width / 2, v.count);
}

// Turns the three planes one after another with a single kernel. height is unsigned here, so a
// bottom-up source has to be described by the caller with pointers to the last rows and negative
// pitches.
void QelI420Rotation(const uint8_t* srcY, int32_t srcYPitch, const uint8_t* srcU, int32_t srcUPitch,
                     const uint8_t* srcV, int32_t srcVPitch, uint8_t* dstY, uint32_t dstYPitch,
                     uint8_t* dstU, uint32_t dstUPitch, uint8_t* dstV, uint32_t dstVPitch,
                     uint32_t width, uint32_t height, uint32_t angle)
{
    QelPlanarRotationFn rotate = Get(planarRotationFn);
    rotate(srcY, srcYPitch, dstY, dstYPitch, width, height, angle);
    rotate(srcU, srcUPitch, dstU, dstUPitch, width / 2, height / 2, angle);
    rotate(srcV, srcVPitch, dstV, dstVPitch, width / 2, height / 2, angle);
}

namespace
{

// Shared by the NV12 and NV21 entries. The first byte of each chroma pair goes to the plane passed
// as u, the second to the one passed as v.
void SemiPlanarWithRotation(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                            uint32_t vPitch, const uint8_t* srcY, const uint8_t* srcUV,
                            int32_t srcPitch, uint32_t width, int32_t height, uint32_t angle)
{
    // luma.count is the height without its sign; everything below takes its sizes from it.
    Rows luma = SourceRows(srcY, srcPitch, height);
    // The chroma of a bottom-up source starts at chroma row |height| / 2 - 1.
    int32_t chromaRows = int32_t(luma.count / 2);
    // Halving the count instead of the signed height rounds towards zero, so a height of -5 gives
    // 2 chroma rows, unlike the shift in QelI420Mirror. The sign is then put back so that
    // SourceRows also starts the chroma at its last row. One srcPitch serves both planes, because
    // width / 2 pairs take as many bytes as a luma row of even width.
    Rows chroma = SourceRows(srcUV, srcPitch, height < 0 ? -chromaRows : chromaRows);
    Get(planarRotationFn)(luma.first, int32_t(luma.step), y, yPitch, width, luma.count, angle);
    Get(planarUVDeinterlaceRotationFn)(chroma.first, int32_t(chroma.step), u, uPitch, v, vPitch,
                                       width / 2, chroma.count, angle);
}

} // namespace

void QelNV12ToI420WithRotation_(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch,
                                uint8_t* v, uint32_t vPitch, const uint8_t* srcY,
                                const uint8_t* srcUV, int32_t srcPitch, uint32_t width,
                                int32_t height, uint32_t angle)
{
    SemiPlanarWithRotation(y, yPitch, u, uPitch, v, vPitch, srcY, srcUV, srcPitch, width, height,
                           angle);
}

// Here V comes first in each pair, so the two destination planes and their pitches are passed in
// exchanged order; the shared code needs no flag for it.
void QelNV21ToI420WithRotation_(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch,
                                uint8_t* v, uint32_t vPitch, const uint8_t* srcY,
                                const uint8_t* srcUV, int32_t srcPitch, uint32_t width,
                                int32_t height, uint32_t angle)
{
    SemiPlanarWithRotation(y, yPitch, v, vPitch, u, uPitch, srcY, srcUV, srcPitch, width, height,
                           angle);
}
