// Decoder motion compensation: the partition walk, the per-partition vector
// bounds and the calls into the interpolation family.
#include <algorithm>

#include "QelMcDecoderInternal.h"
#include "SDK/Qel/Video/Common/QelBlockKernels.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelInterpolate.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelSlice.h"

namespace
{

// Where one macroblock's prediction goes.
struct Target
{
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    uint32_t pitchY;
    uint32_t pitchC;
};

// One partition at (ox, oy) inside the macroblock, w x h luma samples.
QelH264Status Partition(const QelH264DecSLyrData* layer, const QelSlice* slice, const QelMb* mb,
                        const Target& to, uint32_t ox, uint32_t oy, uint32_t w, uint32_t h,
                        QelMv mv, int8_t refIdx)
{
    // Unsigned: a negative index stored by mistake is out of range too.
    const uint32_t r = uint8_t(refIdx);
    if (r >= slice->numRefIdxL0 || slice->refPicList0[r] == nullptr)
        return QEL_H264_STATUS_InvalidBitstream;
    const QelImage* ref = slice->refPicList0[r];

    // The macroblock's bounds moved by the partition's offset keep the block
    // inside the padded picture; beyond them every sample is border anyway.
    const int32_t dx = 4 * int32_t(ox), dy = 4 * int32_t(oy);
    int32_t x = std::min<int32_t>(mv.x, layer->mvMaxX[slice->mbX] - dx);
    x = std::max<int32_t>(x, layer->mvMinX[slice->mbX] - dx);
    int32_t y = std::min<int32_t>(mv.y, layer->mvMaxY[slice->mbY] - dy);
    y = std::max<int32_t>(y, layer->mvMinY[slice->mbY] - dy);

    const ptrdiff_t pitchY = layer->recon->pitchY, pitchC = layer->recon->pitchC;
    const uint8_t* srcY =
        ref->y + mb->reconOffsetY + (oy + ptrdiff_t(y >> 2)) * pitchY + ox + (x >> 2);
    uint8_t* dstY = to.y + oy * to.pitchY + ox;
    if (((x | y) & 3) == 0)
        QelBufferCopyByteWithRoi_(srcY, uint32_t(pitchY), dstY, to.pitchY, w, h);
    else
        interpolateLumaFn.load(std::memory_order_relaxed)(srcY, uint32_t(pitchY), dstY, to.pitchY,
                                                          x & 3, y & 3, w, h);

    // Chroma: the same vector in eighth chroma samples, half the block.
    const ptrdiff_t at =
        mb->reconOffsetC + (oy / 2 + ptrdiff_t(y >> 3)) * pitchC + ox / 2 + (x >> 3);
    const uint32_t dstAt = oy / 2 * to.pitchC + ox / 2;
    interpolateChromaPairFn.load(std::memory_order_relaxed)(
        ref->u + at, ref->v + at, uint32_t(pitchC), to.u + dstAt, to.v + dstAt, to.pitchC, x & 7,
        y & 7, w / 2, h / 2);
    return QEL_H264_STATUS_Success;
}

// The sub-macroblock partitions of quadrant q.
QelH264Status Quadrant(const QelH264DecSLyrData* layer, const QelSlice* slice, const QelMb* mb,
                       const Target& to, uint32_t q)
{
    const uint32_t ox = 8 * (q & 1), oy = 8 * (q >> 1);
    const QelMv* mv = &mb->mv[4 * q];
    const int8_t r = mb->ref_idx_l0[q];
    QelH264Status status = QEL_H264_STATUS_Success;
    switch (mb->sub_mb_type[q])
    {
    case 0:
        return Partition(layer, slice, mb, to, ox, oy, 8, 8, mv[0], r);
    case 1:
        status = Partition(layer, slice, mb, to, ox, oy, 8, 4, mv[0], r);
        if (status == QEL_H264_STATUS_Success)
            status = Partition(layer, slice, mb, to, ox, oy + 4, 8, 4, mv[2], r);
        return status;
    case 2:
        status = Partition(layer, slice, mb, to, ox, oy, 4, 8, mv[0], r);
        if (status == QEL_H264_STATUS_Success)
            status = Partition(layer, slice, mb, to, ox + 4, oy, 4, 8, mv[1], r);
        return status;
    case 3:
        for (uint32_t k = 0; k < 4 && status == QEL_H264_STATUS_Success; ++k)
            status = Partition(layer, slice, mb, to, ox + 4 * (k & 1), oy + 4 * (k >> 1), 4, 4,
                               mv[k], r);
        return status;
    default:
        return QEL_H264_STATUS_MotionCompensationError;
    }
}

} // namespace

QelH264Status QelMcDecoder(QelH264DecSLyrData* layer, QelSlice* slice, QelMb* mb)
{
    Target to{slice->predY, slice->predU, slice->predV, 16, 8};
    QelH264Status status = QEL_H264_STATUS_Success;
    switch (mb->mb_type)
    {
    case 9:
    {
        mb->mode = QEL_CODEC_MB_P_SKIP;
        const QelImage* recon = layer->recon;
        to = {recon->y + mb->reconOffsetY, recon->u + mb->reconOffsetC, recon->v + mb->reconOffsetC,
              recon->pitchY, recon->pitchC};
        return Partition(layer, slice, mb, to, 0, 0, 16, 16, mb->mv[0], mb->ref_idx_l0[0]);
    }
    case 0:
        return Partition(layer, slice, mb, to, 0, 0, 16, 16, mb->mv[0], mb->ref_idx_l0[0]);
    case 1:
        status = Partition(layer, slice, mb, to, 0, 0, 16, 8, mb->mv[0], mb->ref_idx_l0[0]);
        if (status == QEL_H264_STATUS_Success)
            status = Partition(layer, slice, mb, to, 0, 8, 16, 8, mb->mv[8], mb->ref_idx_l0[2]);
        return status;
    case 2:
        status = Partition(layer, slice, mb, to, 0, 0, 8, 16, mb->mv[0], mb->ref_idx_l0[0]);
        if (status == QEL_H264_STATUS_Success)
            status = Partition(layer, slice, mb, to, 8, 0, 8, 16, mb->mv[4], mb->ref_idx_l0[1]);
        return status;
    case 3:
    case 4: // P_8x8ref0: the parser has set every index to 0
        for (uint32_t q = 0; q < 4 && status == QEL_H264_STATUS_Success; ++q)
            status = Quadrant(layer, slice, mb, to, q);
        return status;
    default:
        return QEL_H264_STATUS_MotionCompensationError;
    }
}
