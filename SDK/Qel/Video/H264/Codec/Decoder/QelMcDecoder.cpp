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

// Where a block's prediction goes.
struct Target
{
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    ptrdiff_t pitchY;
    ptrdiff_t pitchC;
};

// What every partition of one macroblock shares, looked up once: where the
// prediction goes, the vector bounds at the macroblock's place, the list and
// the kernels.
struct Mc
{
    Target to;
    ptrdiff_t refPitchY;
    ptrdiff_t refPitchC;
    uint32_t offsetY; // of the macroblock in the reference pictures
    uint32_t offsetC;
    int32_t minX, maxX, minY, maxY;
    const QelSlice* slice;
    QelInterpolateFn luma;
    QelInterpolatePairFn chroma;
};

Mc McOf(const QelH264DecSLyrData* layer, const QelSlice* slice, const QelMb* mb, const Target& to)
{
    return Mc{to,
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

// The reference picture of index refIdx, or null when the list has none.
// Unsigned: a negative index stored by mistake is out of range too.
inline const QelImage* RefOf(const QelSlice* slice, int8_t refIdx)
{
    const uint32_t r = uint8_t(refIdx);
    return r < slice->numRefIdxL0 ? slice->refPicList0[r] : nullptr;
}

inline int32_t Bound(int32_t v, int32_t lo, int32_t hi)
{
    return std::max<int32_t>(std::min<int32_t>(v, hi), lo);
}

// Whole-sample rows: one fixed-size load and store each, the pitches held
// in registers.
template <uint32_t kW, uint32_t kH>
inline void CopyRows(const uint8_t* src, ptrdiff_t srcPitch, uint8_t* dst, ptrdiff_t dstPitch)
{
    for (uint32_t row = 0; row < kH; ++row)
        memcpy(dst + row * dstPitch, src + row * srcPitch, kW);
}

// A kW x kH luma block and its chroma from `ref`: atY and atC place the
// block in the reference planes, (x, y) is its bounded vector in quarter
// luma samples. Whole-sample vectors are copies, for luma and chroma each
// (a vector can be whole in luma and not in chroma's eighths).
template <uint32_t kW, uint32_t kH>
inline void Predict(const QelImage* ref, ptrdiff_t atY, ptrdiff_t atC, int32_t x, int32_t y,
                    ptrdiff_t refPitchY, ptrdiff_t refPitchC, const Target& to,
                    QelInterpolateFn luma, QelInterpolatePairFn chroma)
{
    const uint8_t* srcY = ref->y + atY + ptrdiff_t(y >> 2) * refPitchY + (x >> 2);
    if (((x | y) & 3) == 0)
        CopyRows<kW, kH>(srcY, refPitchY, to.y, to.pitchY);
    else
        luma(srcY, uint32_t(refPitchY), to.y, uint32_t(to.pitchY), x & 3, y & 3, kW, kH);

    // Chroma: the same vector in eighth chroma samples, half the block.
    const ptrdiff_t at = atC + ptrdiff_t(y >> 3) * refPitchC + (x >> 3);
    if (((x | y) & 7) == 0)
    {
        CopyRows<kW / 2, kH / 2>(ref->u + at, refPitchC, to.u, to.pitchC);
        CopyRows<kW / 2, kH / 2>(ref->v + at, refPitchC, to.v, to.pitchC);
    }
    else
        chroma(ref->u + at, ref->v + at, uint32_t(refPitchC), to.u, to.v, uint32_t(to.pitchC),
               x & 7, y & 7, kW / 2, kH / 2);
}

// The reference lines the macroblocks to the right will most likely read,
// asked for early: a macroblock's reference rows lie in as many pages (one
// picture row apart), which the hardware's stream detection does not
// follow, so each copy or interpolation otherwise waits on memory. Each
// macroblock asks, at its own vector, for a quarter of the luma lines one
// cache line (four macroblocks) ahead, 24 rows from two above the block
// (the interpolation reads two rows above it and three below), and for an
// eighth of the chroma lines (a chroma line spans eight macroblocks), so
// that a row of macroblocks moving together finds its reference in cache.
// The addresses are worked out as integers: near the right and lower
// borders they can lie past the planes, where a prefetch does nothing.
// Inlined without fail: the compiler counts a prefetch as no effect, and
// drops a call (or a loop) that does nothing else.
[[gnu::always_inline]] inline void Prefetch(uintptr_t at)
{
    __builtin_prefetch(reinterpret_cast<const void*>(at));
}
[[gnu::always_inline]] inline void PrefetchAhead(const QelImage* ref, uint32_t offsetY,
                                                 uint32_t offsetC, int32_t x, int32_t y,
                                                 uint32_t mbX, ptrdiff_t pitchY, ptrdiff_t pitchC)
{
    constexpr ptrdiff_t kLine = 64;
    const uintptr_t luma = reinterpret_cast<uintptr_t>(ref->y) + offsetY +
                           ptrdiff_t((y >> 2) - 2 + 6 * int32_t(mbX & 3)) * pitchY + (x >> 2) +
                           kLine;
    Prefetch(luma);
    Prefetch(luma + pitchY);
    Prefetch(luma + 2 * pitchY);
    Prefetch(luma + 3 * pitchY);
    Prefetch(luma + 4 * pitchY);
    Prefetch(luma + 5 * pitchY);
    const ptrdiff_t chroma =
        ptrdiff_t(offsetC) + ptrdiff_t((y >> 3) + int32_t(mbX & 7)) * pitchC + (x >> 3) + kLine;
    Prefetch(reinterpret_cast<uintptr_t>(ref->u) + chroma);
    Prefetch(reinterpret_cast<uintptr_t>(ref->v) + chroma);
}
// The same for the picture being decoded, which the prediction or the
// residual writes: its lines were last touched a picture ago.
[[gnu::always_inline]] inline void PrefetchTargetAhead(const QelImage* recon, uint32_t offsetY,
                                                       uint32_t offsetC, uint32_t mbX)
{
    constexpr ptrdiff_t kLine = 64;
    const ptrdiff_t pitchY = recon->pitchY, pitchC = recon->pitchC;
    const uintptr_t luma =
        reinterpret_cast<uintptr_t>(recon->y) + offsetY + ptrdiff_t(4 * (mbX & 3)) * pitchY + kLine;
    Prefetch(luma);
    Prefetch(luma + pitchY);
    Prefetch(luma + 2 * pitchY);
    Prefetch(luma + 3 * pitchY);
    const ptrdiff_t chroma = ptrdiff_t(offsetC) + ptrdiff_t(mbX & 7) * pitchC + kLine;
    Prefetch(reinterpret_cast<uintptr_t>(recon->u) + chroma);
    Prefetch(reinterpret_cast<uintptr_t>(recon->v) + chroma);
}

// One partition at (ox, oy) inside the macroblock, kW x kH luma samples.
template <uint32_t kW, uint32_t kH>
QelH264Status Partition(const Mc& mc, uint32_t ox, uint32_t oy, QelMv mv, int8_t refIdx)
{
    const QelImage* ref = RefOf(mc.slice, refIdx);
    if (ref == nullptr)
        return QEL_H264_STATUS_InvalidBitstream;

    // The macroblock's bounds moved by the partition's offset keep the block
    // inside the padded picture; beyond them every sample is border anyway.
    const int32_t dx = 4 * int32_t(ox), dy = 4 * int32_t(oy);
    const int32_t x = Bound(mv.x, mc.minX - dx, mc.maxX - dx);
    const int32_t y = Bound(mv.y, mc.minY - dy, mc.maxY - dy);

    const ptrdiff_t pitchY = mc.refPitchY, pitchC = mc.refPitchC;
    const Target& at = mc.to;
    const Target to{at.y + oy * at.pitchY + ox, at.u + oy / 2 * at.pitchC + ox / 2,
                    at.v + oy / 2 * at.pitchC + ox / 2, at.pitchY, at.pitchC};
    Predict<kW, kH>(ref, mc.offsetY + oy * pitchY + ox, mc.offsetC + oy / 2 * pitchC + ox / 2, x, y,
                    pitchY, pitchC, to, mc.luma, mc.chroma);
    return QEL_H264_STATUS_Success;
}

// A macroblock of one 16x16 partition (P_L0_16x16, P_Skip: most inter
// macroblocks are) without the set-up the partition walk shares.
QelH264Status Whole(const QelH264DecSLyrData* layer, const QelSlice* slice, const QelMb* mb,
                    const Target& to)
{
    const QelImage* ref = RefOf(slice, mb->ref_idx_l0[0]);
    if (ref == nullptr)
        return QEL_H264_STATUS_InvalidBitstream;
    const int32_t x = Bound(mb->mv[0].x, layer->mvMinX[slice->mbX], layer->mvMaxX[slice->mbX]);
    const int32_t y = Bound(mb->mv[0].y, layer->mvMinY[slice->mbY], layer->mvMaxY[slice->mbY]);
    PrefetchAhead(ref, mb->reconOffsetY, mb->reconOffsetC, x, y, slice->mbX, layer->recon->pitchY,
                  layer->recon->pitchC);
    Predict<16, 16>(ref, mb->reconOffsetY, mb->reconOffsetC, x, y, layer->recon->pitchY,
                    layer->recon->pitchC, to, interpolateLumaFn.load(std::memory_order_relaxed),
                    interpolateChromaPairFn.load(std::memory_order_relaxed));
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

// A macroblock of several partitions into `to`.
[[gnu::noinline]] QelH264Status Partitioned(const QelH264DecSLyrData* layer, QelSlice* slice,
                                            const QelMb* mb, const Target& to)
{
    const Mc mc = McOf(layer, slice, mb, to);
    if (const QelImage* ref = RefOf(slice, mb->ref_idx_l0[0]); ref != nullptr)
        PrefetchAhead(ref, mc.offsetY, mc.offsetC, Bound(mb->mv[0].x, mc.minX, mc.maxX),
                      Bound(mb->mv[0].y, mc.minY, mc.maxY), slice->mbX, mc.refPitchY, mc.refPitchC);
    QelH264Status status = QEL_H264_STATUS_Success;
    switch (mb->mb_type)
    {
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

} // namespace

QelH264Status QelMcDecoder(QelH264DecSLyrData* layer, QelSlice* slice, QelMb* mb, bool intoPicture)
{
    if (mb->mb_type == 9)
        mb->mode = QEL_CODEC_MB_P_SKIP;
    const QelImage* recon = layer->recon;
    PrefetchTargetAhead(recon, mb->reconOffsetY, mb->reconOffsetC, slice->mbX);
    const Target to = mb->mb_type == 9 || intoPicture
                          ? Target{recon->y + mb->reconOffsetY, recon->u + mb->reconOffsetC,
                                   recon->v + mb->reconOffsetC, recon->pitchY, recon->pitchC}
                          : Target{slice->predY, slice->predU, slice->predV, 16, 8};
    if (mb->mb_type == 0 || mb->mb_type == 9)
        return Whole(layer, slice, mb, to);
    return Partitioned(layer, slice, mb, to);
}
