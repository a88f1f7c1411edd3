// Decoder motion compensation: the partition walk, the per-partition vector
// bounds and the calls into the interpolation family.
#include <algorithm>
#include <cstring>

#include "QelMcDecoderInternal.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelInterpolate.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelSlice.h"

namespace
{

// What every partition of one macroblock shares, looked up once: where the
// prediction goes, the vector bounds at the macroblock's place, the list and
// the kernels.
struct Mc
{
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    uint32_t pitchY; // of the target
    uint32_t pitchC;
    ptrdiff_t refPitchY;
    ptrdiff_t refPitchC;
    uint32_t offsetY; // of the macroblock in the reference pictures
    uint32_t offsetC;
    int32_t minX, maxX, minY, maxY;
    const QelSlice* slice;
    QelInterpolateFn luma;
    QelInterpolatePairFn chroma;
};

Mc McOf(const QelH264DecSLyrData* layer, const QelSlice* slice, const QelMb* mb, uint8_t* y,
        uint8_t* u, uint8_t* v, uint32_t pitchY, uint32_t pitchC)
{
    return Mc{y,
              u,
              v,
              pitchY,
              pitchC,
              layer->recon->pitchY,
              layer->recon->pitchC,
              mb->reconOffsetY,
              mb->reconOffsetC,
              layer->mvMinX[slice->mbX],
              layer->mvMaxX[slice->mbX],
              layer->mvMinY[slice->mbY],
              layer->mvMaxY[slice->mbY],
              slice,
              interpolateLumaFn.load(std::memory_order_relaxed),
              interpolateChromaPairFn.load(std::memory_order_relaxed)};
}

// One partition at (ox, oy) inside the macroblock, kW x kH luma samples.
template <uint32_t kW, uint32_t kH>
QelH264Status Partition(const Mc& mc, uint32_t ox, uint32_t oy, QelMv mv, int8_t refIdx)
{
    // Unsigned: a negative index stored by mistake is out of range too.
    const uint32_t r = uint8_t(refIdx);
    const QelSlice* slice = mc.slice;
    if (r >= slice->numRefIdxL0 || slice->refPicList0[r] == nullptr)
        return QEL_H264_STATUS_InvalidBitstream;
    const QelImage* ref = slice->refPicList0[r];

    // The macroblock's bounds moved by the partition's offset keep the block
    // inside the padded picture; beyond them every sample is border anyway.
    const int32_t dx = 4 * int32_t(ox), dy = 4 * int32_t(oy);
    const int32_t x = std::max<int32_t>(std::min<int32_t>(mv.x, mc.maxX - dx), mc.minX - dx);
    const int32_t y = std::max<int32_t>(std::min<int32_t>(mv.y, mc.maxY - dy), mc.minY - dy);

    const ptrdiff_t pitchY = mc.refPitchY, pitchC = mc.refPitchC;
    const uint8_t* srcY = ref->y + mc.offsetY + (oy + ptrdiff_t(y >> 2)) * pitchY + ox + (x >> 2);
    uint8_t* dstY = mc.y + oy * mc.pitchY + ox;
    if (((x | y) & 3) == 0)
    {
        // Whole samples: a row is one fixed-size load and store.
        for (uint32_t row = 0; row < kH; ++row, srcY += pitchY, dstY += mc.pitchY)
            memcpy(dstY, srcY, kW);
    }
    else
        mc.luma(srcY, uint32_t(pitchY), dstY, mc.pitchY, x & 3, y & 3, kW, kH);

    // Chroma: the same vector in eighth chroma samples, half the block.
    const ptrdiff_t at = mc.offsetC + (oy / 2 + ptrdiff_t(y >> 3)) * pitchC + ox / 2 + (x >> 3);
    const uint32_t dstAt = oy / 2 * mc.pitchC + ox / 2;
    mc.chroma(ref->u + at, ref->v + at, uint32_t(pitchC), mc.u + dstAt, mc.v + dstAt, mc.pitchC,
              x & 7, y & 7, kW / 2, kH / 2);
    return QEL_H264_STATUS_Success;
}

// The sub-macroblock partitions of quadrant q.
QelH264Status Quadrant(const Mc& mc, const QelMb* mb, uint32_t q)
{
    const uint32_t ox = 8 * (q & 1), oy = 8 * (q >> 1);
    const QelMv* mv = &mb->mv[4 * q];
    const int8_t r = mb->ref_idx_l0[q];
    QelH264Status status = QEL_H264_STATUS_Success;
    switch (mb->sub_mb_type[q])
    {
    case 0:
        return Partition<8, 8>(mc, ox, oy, mv[0], r);
    case 1:
        status = Partition<8, 4>(mc, ox, oy, mv[0], r);
        if (status == QEL_H264_STATUS_Success)
            status = Partition<8, 4>(mc, ox, oy + 4, mv[2], r);
        return status;
    case 2:
        status = Partition<4, 8>(mc, ox, oy, mv[0], r);
        if (status == QEL_H264_STATUS_Success)
            status = Partition<4, 8>(mc, ox + 4, oy, mv[1], r);
        return status;
    case 3:
        for (uint32_t k = 0; k < 4 && status == QEL_H264_STATUS_Success; ++k)
            status = Partition<4, 4>(mc, ox + 4 * (k & 1), oy + 4 * (k >> 1), mv[k], r);
        return status;
    default:
        return QEL_H264_STATUS_MotionCompensationError;
    }
}

} // namespace

QelH264Status QelMcDecoder(QelH264DecSLyrData* layer, QelSlice* slice, QelMb* mb, bool intoPicture)
{
    if (mb->mb_type == 9)
        mb->mode = QEL_CODEC_MB_P_SKIP;
    const QelImage* recon = layer->recon;
    const Mc mc =
        mb->mb_type == 9 || intoPicture
            ? McOf(layer, slice, mb, recon->y + mb->reconOffsetY, recon->u + mb->reconOffsetC,
                   recon->v + mb->reconOffsetC, recon->pitchY, recon->pitchC)
            : McOf(layer, slice, mb, slice->predY, slice->predU, slice->predV, 16, 8);
    QelH264Status status = QEL_H264_STATUS_Success;
    switch (mb->mb_type)
    {
    case 0:
    case 9:
        return Partition<16, 16>(mc, 0, 0, mb->mv[0], mb->ref_idx_l0[0]);
    case 1:
        status = Partition<16, 8>(mc, 0, 0, mb->mv[0], mb->ref_idx_l0[0]);
        if (status == QEL_H264_STATUS_Success)
            status = Partition<16, 8>(mc, 0, 8, mb->mv[8], mb->ref_idx_l0[2]);
        return status;
    case 2:
        status = Partition<8, 16>(mc, 0, 0, mb->mv[0], mb->ref_idx_l0[0]);
        if (status == QEL_H264_STATUS_Success)
            status = Partition<8, 16>(mc, 8, 0, mb->mv[4], mb->ref_idx_l0[1]);
        return status;
    case 3:
    case 4: // P_8x8ref0: the parser has set every index to 0
        for (uint32_t q = 0; q < 4 && status == QEL_H264_STATUS_Success; ++q)
            status = Quadrant(mc, mb, q);
        return status;
    default:
        return QEL_H264_STATUS_MotionCompensationError;
    }
}
