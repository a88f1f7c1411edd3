#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "QelDecodeMbInternal.h"
#include "QelMcDecoderInternal.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelLevelPrediction.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelUpsample.h"
#include "SDK/Qel/Video/Common/QelBlockKernels.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelDeblock.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelIntraPred.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelTransform.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelWeightedPred.h"

namespace
{

const uint8_t kChromaQp[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                               13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                               26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35,
                               35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

int32_t Clip51(int32_t v)
{
    return v < 0 ? 0 : v > 51 ? 51 : v;
}

// Position of 4x4 block b (luma4x4BlkIdx) in the macroblock.
uint32_t BlkX(uint32_t b)
{
    return 4 * (b % 2) + 8 * ((b / 4) % 2);
}
uint32_t BlkY(uint32_t b)
{
    return 4 * ((b / 2) % 2) + 8 * (b / 8);
}
uint32_t BlkIdx(uint32_t x4, uint32_t y4)
{
    return 8 * (y4 / 2) + 4 * (x4 / 2) + 2 * (y4 % 2) + x4 % 2;
}

// prediction + residual, clipped, into the picture (w 4, 8 or 16).
void Reconstruct(uint8_t* dst, uint32_t pitch, const uint8_t* pred, uint32_t predStride,
                 const int16_t* res, uint32_t resStride, uint32_t w, uint32_t h)
{
#ifdef __SSE2__
    // A saturating 16-bit sum clipped by the pack is the 32-bit sum clipped:
    // a sum the add saturates lies beyond 0..255 either way.
    const __m128i zero = _mm_setzero_si128();
    const auto eight = [&](uint8_t* d, const uint8_t* p, const int16_t* r)
    {
        const __m128i sum = _mm_adds_epi16(
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(r)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(sum, sum));
    };
    for (uint32_t y = 0; y < h; ++y, dst += pitch, pred += predStride, res += resStride)
    {
        if (w == 4)
        {
            int32_t p4;
            memcpy(&p4, pred, 4);
            const __m128i sum =
                _mm_adds_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(p4), zero),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(res)));
            const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(sum, sum));
            memcpy(dst, &out, 4);
            continue;
        }
        for (uint32_t x = 0; x < w; x += 8)
            eight(dst + x, pred + x, res + x);
    }
#else
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
        {
            // Damaged streams give residuals far outside the table's range.
            const int32_t v = pred[y * predStride + x] + res[y * resStride + x];
            dst[y * pitch + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
#endif
}

bool IsIntra(const QelMb* mb)
{
    return mb->mode <= 9;
}

// Availability bits of a block of `size` at (x, y) in the macroblock (or of
// the macroblock itself with size 16), with neighbours that are not intra
// removed under constrained intra prediction.
uint8_t MaskConstrained(const QelH264DecSLyrData* layer, uint32_t mbAddr, uint8_t bits, uint32_t x,
                        uint32_t y, uint32_t size)
{
    if (!layer->pps->constrained_intra_pred_flag)
        return bits;
    const QelMb* mbs = layer->mbs;
    const uint32_t w = layer->widthInMbs;
    const uint32_t left = mbAddr - 1, up = mbAddr - w;
    auto drop = [&](uint8_t bit, uint32_t addr, bool own)
    {
        if ((bits & bit) && !own && !IsIntra(&mbs[addr]))
            bits = static_cast<uint8_t>(bits & ~bit);
    };
    drop(QEL_NB_A, left, x != 0);
    drop(QEL_NB_B, up, y != 0);
    drop(QEL_NB_C, x + size == 16 ? up + 1 : up, y != 0);
    drop(QEL_NB_D, x == 0 ? (y == 0 ? up - 1 : left) : up, x != 0 && y != 0);
    return bits;
}

// Intra8x8 predicted mode of a neighbour 8x8 block: its own 8x8 mode, the
// mode of its first... 4x4 block next to us, or 2.
uint32_t NeighbourMode8x8(const QelMb* nb, uint32_t q8, uint32_t blk4)
{
    if (nb->mode == QEL_CODEC_MB_INTRA8x8)
        return nb->intraPredModeCode[q8] & 15;
    if (nb->mode == QEL_CODEC_MB_INTRA4x4)
        return nb->intraPredModeCode[blk4] & 15;
    return 2;
}

uint8_t ResolveMode(uint8_t code, uint32_t predicted)
{
    if (code & 0x80)
        return static_cast<uint8_t>(code | predicted);
    if ((code & 15u) < predicted)
        return code;
    return static_cast<uint8_t>((code + 1) | 64);
}

QelH264Status IntraStatus(int32_t s)
{
    return s != 0 ? QEL_H264_STATUS_UnsupportedPredictionType : QEL_H264_STATUS_Success;
}

// The three coefficient roles of a macroblock: levels L as parsed, scaled
// coefficients S, residual R (each a luma 16x16 and two chroma 8x8 areas).
// Without an upper layer all three are the slice's areas (worked in place);
// otherwise the upper layer's relation chooses which of them live in the
// layer's residue pictures, where the upper layer finds them.
struct Area
{
    int16_t* y;
    int16_t* u;
    int16_t* v;
    uint32_t pitchY;
    uint32_t pitchC;
};

Area SliceArea(QelSlice* slice)
{
    return {slice->coefY, slice->coefU, slice->coefV, 16, 8};
}

Area ResidueArea(const QelImage* r, const QelSlice* slice)
{
    return {r->resY[0] + size_t(16 * slice->mbY) * r->pitchY + 16 * slice->mbX,
            r->resU + size_t(8 * slice->mbY) * r->pitchC + 8 * slice->mbX,
            r->resV + size_t(8 * slice->mbY) * r->pitchC + 8 * slice->mbX, r->pitchY, r->pitchC};
}

struct Roles
{
    Area l, s, r;
};

Roles RolesOf(const QelH264DecSLyrData* layer, QelSlice* slice)
{
    const QelH264DecSLyrData* upper = layer->upper;
    if (upper == nullptr || layer->resPic == nullptr || layer->resPic2 == nullptr)
        return {SliceArea(slice), SliceArea(slice), SliceArea(slice)};
    const Area levels = ResidueArea(layer->resPic, slice),
               second = ResidueArea(layer->resPic2, slice);
    if (upper->sMode == QEL_H264_SMODE_OneToOne)
        return {levels, second, SliceArea(slice)};
    return {levels, SliceArea(slice), second};
}

void ClearArea(const Area& a)
{
    for (uint32_t r = 0; r < 16; ++r)
        memset(a.y + size_t(r) * a.pitchY, 0, 16 * sizeof(int16_t));
    for (uint32_t r = 0; r < 8; ++r)
    {
        memset(a.u + size_t(r) * a.pitchC, 0, 8 * sizeof(int16_t));
        memset(a.v + size_t(r) * a.pitchC, 0, 8 * sizeof(int16_t));
    }
}

int16_t* LumaBlock(const Area& a, uint32_t x, uint32_t y)
{
    return a.y + size_t(y) * a.pitchY + x;
}

int16_t* ChromaBlock(const Area& a, int c, uint32_t k)
{
    return (c == 0 ? a.u : a.v) + size_t(4 * (k / 2)) * a.pitchC + 4 * (k % 2);
}

// A flag per 4x4 luma block of the area (raster order): any value non-zero.
// Every inter macroblock of a predicted layer asks this, skipped ones too:
// a row of blocks is four rows of two 128-bit words (two blocks each),
// ORed together and compared with zero a byte at a time.
void NonZeroBlocks(const Area& a, uint8_t flags[16])
{
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t by = 0; by < 4; ++by)
    {
        __m128i left = zero, right = zero;
        for (uint32_t r = 0; r < 4; ++r)
        {
            const int16_t* row = a.y + size_t(4 * by + r) * a.pitchY;
            left = _mm_or_si128(left, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
            right = _mm_or_si128(right, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8)));
        }
        // A mask bit per zero byte: a block is zero when its 8 bytes are.
        const uint32_t zl = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(left, zero)));
        const uint32_t zr = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(right, zero)));
        flags[4 * by + 0] = (zl & 0xff) != 0xff;
        flags[4 * by + 1] = (zl >> 8) != 0xff;
        flags[4 * by + 2] = (zr & 0xff) != 0xff;
        flags[4 * by + 3] = (zr >> 8) != 0xff;
    }
}

bool InterLayerPredicted(const QelH264DecSLyrData* layer)
{
    return layer->lower != nullptr && !layer->no_inter_layer_pred_flag;
}

// The co-located macroblock of the reference layer.
const QelMb* CoLocated(const QelH264DecSLyrData* layer, const QelSlice* slice, uint32_t mbAddr)
{
    const QelH264DecSLyrData* lower = layer->lower;
    if (layer->sMode == QEL_H264_SMODE_OneToOne)
        return &lower->mbs[mbAddr];
    return &lower->mbs[(slice->mbY / 2) * lower->widthInMbs + slice->mbX / 2];
}

QelRrData RrDataOf(const QelH264DecSLyrData* layer)
{
    return {layer->resPic, layer->resPic2, layer->mbs, layer->widthInMbs};
}

// Residual predicted from a spatially lower layer into resPredY/U/V; 1 when
// written, 0 when the reference macroblock gives none, -1 for a layer chain
// the reconstruction does not support.
int32_t PredictResidual(const QelH264DecSLyrData* layer, QelSlice* slice, bool singleLoop)
{
    const QelH264DecSLyrData* b = layer->lower;
    if (layer->sMode == QEL_H264_SMODE_OneToOne)
    {
        // The same-size part was added to the coefficients. What the
        // reference predicted from a spatially lower layer of its own is not
        // among them: it is predicted again here, as the reference did (same
        // size, so the same macroblock position and quadrant).
        if (b->sMode == QEL_H264_SMODE_OneToOne || !InterLayerPredicted(b))
            return 0;
        const uint32_t at = slice->mbY * b->widthInMbs + slice->mbX;
        if (at >= b->numMbs || b->mbs[at].residual_prediction_flag == 0)
            return 0;
        return PredictResidual(b, slice, singleLoop);
    }
    if (b->resPic == nullptr || b->resPic2 == nullptr)
        return 0;
    QelRrData first = RrDataOf(b), second{};
    QelRrData* list[2] = {&first, nullptr};
    const QelH264DecSLyrData* bb = InterLayerPredicted(b) ? b->lower : nullptr;
    if (b->sMode != QEL_H264_SMODE_OneToOne || b->dqId == 0)
    {
        if (bb != nullptr && bb->resPic != nullptr)
        {
            second = RrDataOf(bb);
            list[1] = &second;
        }
        return QelResampleResidues1To2WithIdct_(&layer->resamplingInfo, list, slice, 0, singleLoop,
                                                layer->concealed);
    }
    if (bb != nullptr && InterLayerPredicted(bb) && bb->lower != nullptr)
    {
        // Two same-size layers below a spatial step: not refined that far.
        if (bb->sMode == QEL_H264_SMODE_OneToOne)
            return -1;
        if (bb->lower->resPic != nullptr)
        {
            second = RrDataOf(bb->lower);
            list[1] = &second;
        }
    }
    return QelResampleResidues1To2WithIdct_(&layer->resamplingInfo, list, slice, singleLoop, 1,
                                            layer->concealed);
}

void AddBlock(int16_t* dst, uint32_t pitch, const int16_t* src, uint32_t srcPitch, uint32_t n);

Area ResidueAreaAt(const QelImage* r, uint32_t mbX, uint32_t mbY)
{
    return {r->resY[0] + size_t(16 * mbY) * r->pitchY + 16 * mbX,
            r->resU + size_t(8 * mbY) * r->pitchC + 8 * mbX,
            r->resV + size_t(8 * mbY) * r->pitchC + 8 * mbX, r->pitchY, r->pitchC};
}

// Refines, in L's second residue picture, the part of L's macroblock c
// under the top-layer macroblock (mbX, mbY) from L's and LL's levels (L and
// LL of the same size, LL below L; s spatial steps between the top layer
// and L): the scaled coefficients of both summed, the chroma DC refined
// through the 2x2 transform.
void QelRefineMbCoeff(const QelH264DecSLyrData* L, const QelH264DecSLyrData* LL, uint32_t mbX,
                      uint32_t mbY, uint32_t c, uint32_t s)
{
    if (L->resPic == nullptr || L->resPic2 == nullptr || LL->resPic == nullptr ||
        LL->resPic2 == nullptr)
        return;
    const uint32_t x = s < 2 ? mbX : mbX >> 1, y = s < 2 ? mbY : mbY >> 1;
    const uint32_t qx = x & 1, qy = y & 1, k = 2 * qy + qx;
    const QelMb& mbL = L->mbs[c];
    const QelMb& mbLL = LL->mbs[c];
    const uint32_t cx = c % L->widthInMbs, cy = c / L->widthInMbs;
    const Area levL = ResidueAreaAt(L->resPic, cx, cy), sL = ResidueAreaAt(L->resPic2, cx, cy);
    const Area levLL = ResidueAreaAt(LL->resPic, cx, cy), sLL = ResidueAreaAt(LL->resPic2, cx, cy);
    const bool chromaL = (mbL.cbp & 48) != 0;
    for (int comp = 0; comp < 2; ++comp)
    {
        int16_t dcL[4], dcLL[4], tL[4], tLL[4], sum[4], refined[4];
        QelGetDcCoefs2x2_(dcL, comp == 0 ? levL.u : levL.v, levL.pitchC);
        QelGetDcCoefs2x2_(dcLL, comp == 0 ? levLL.u : levLL.v, levLL.pitchC);
        QelInvTrans2x2Dc_(dcL, tL);
        QelInvTrans2x2Dc_(dcLL, tLL);
        for (int i = 0; i < 4; ++i)
            sum[i] = chromaL ? int16_t(uint16_t(tL[i]) + uint16_t(tLL[i])) : tL[i];
        QelInvTrans2x2Dc_(sum, refined);
        const uint8_t qpL = comp == 0 ? mbL.qpC : mbL.qpCr, qpLL = comp == 0 ? mbLL.qpC : mbLL.qpCr;
        int16_t* blockLL = ChromaBlock(sLL, comp, k);
        int16_t* blockL = ChromaBlock(sL, comp, k);
        QelDequant4x4_AUTO_(ChromaBlock(levLL, comp, k), levLL.pitchC, blockLL, sLL.pitchC, qpLL);
        QelDequant4x4_AUTO_(ChromaBlock(levL, comp, k), levL.pitchC, blockL, sL.pitchC, qpL);
        AddBlock(blockL, sL.pitchC, blockLL, sLL.pitchC, 4);
        blockL[0] = refined[k];
    }
    auto luma = [&](uint32_t bx, uint32_t by)
    {
        int16_t* blockLL = LumaBlock(sLL, bx, by);
        int16_t* blockL = LumaBlock(sL, bx, by);
        QelDequant4x4_AUTO_(LumaBlock(levLL, bx, by), levLL.pitchY, blockLL, sLL.pitchY, mbLL.qpY);
        QelDequant4x4_AUTO_(LumaBlock(levL, bx, by), levL.pitchY, blockL, sL.pitchY, mbL.qpY);
        AddBlock(blockL, sL.pitchY, blockLL, sLL.pitchY, 4);
    };
    if (s == 1)
        for (uint32_t b = 0; b < 4; ++b)
            luma(8 * qx + 4 * (b % 2), 8 * qy + 4 * (b / 2));
    else
        luma(8 * qx + 4 * (mbX & 1), 8 * qy + 4 * (mbY & 1));
}

// The single-loop walk down the layer chain: the same-size pairs below the
// top macroblock whose residual is predicted get their coefficients refined
// before the top macroblock predicts from them.
void WalkLayerChain(const QelH264DecSLyrData* layer, const QelSlice* slice)
{
    uint32_t s = layer->sMode == QEL_H264_SMODE_OneToOne ? 0 : 1;
    const QelH264DecSLyrData* L = layer->lower;
    while (s < 32 && InterLayerPredicted(L))
    {
        const QelH264DecSLyrData* LL = L->lower;
        const uint32_t c = (slice->mbY >> s) * L->widthInMbs + (slice->mbX >> s);
        if (c >= L->numMbs)
            return;
        const QelMb& m = L->mbs[c];
        if (L->sMode != QEL_H264_SMODE_OneToOne)
        {
            ++s;
            if (!m.residual_prediction_flag)
                return;
        }
        else if (m.residual_prediction_flag)
            QelRefineMbCoeff(L, LL, slice->mbX, slice->mbY, c, s);
        L = LL;
    }
}

void AddBlock(int16_t* dst, uint32_t pitch, const int16_t* src, uint32_t srcPitch, uint32_t n)
{
    for (uint32_t r = 0; r < n; ++r)
        for (uint32_t c = 0; c < n; ++c)
            dst[r * pitch + c] =
                int16_t(uint16_t(dst[r * pitch + c]) + uint16_t(src[r * srcPitch + c]));
}

// Where a macroblock's residual comes from when it is added to the
// prediction: the residual area, or (fused) the levels themselves, scaled,
// transformed and added block by block. A layer that no other layer reads
// and that reads none needs no residual kept: its levels go straight into
// the picture, blocks without levels are the prediction, and blocks with
// only a DC value get that value added without a transform.
struct Residual
{
    const Area& res;
    const QelSlice* slice;
    const QelMb* mb;
    bool fused;
    // Words, not bytes: the pair written byte by byte and read back as one
    // word waited on the stores for every macroblock.
    uint32_t qpY;
    uint32_t qpC[2];
    uint32_t cbpLuma;
    uint32_t cbpChroma;
};

// A block without residual: the prediction itself, as the kernels' copy
// with its fixed-size rows. A prediction already in the picture (put there
// whole before the residual blocks are added in place) stays.
void CopyBlock(const uint8_t* pred, uint32_t predStride, uint8_t* dst, uint32_t pitch, uint32_t n)
{
    if (pred != dst)
        QelBufferCopyByteWithRoi_(pred, predStride, dst, pitch, n, n);
}

// Luma 4x4 block b; dc is the scaled DC of an Intra16x16 macroblock (else 0).
void AddLuma4x4(const Residual& rs, uint32_t b, const uint8_t* pred, uint32_t predStride,
                uint8_t* dst, uint32_t pitch)
{
    const uint32_t bx = BlkX(b), by = BlkY(b);
    if (!rs.fused)
        return Reconstruct(dst, pitch, pred, predStride, LumaBlock(rs.res, bx, by), rs.res.pitchY,
                           4, 4);
    const int16_t dc = rs.slice->dcYScaled[4 * (by / 4) + bx / 4];
    const int16_t* levels = rs.slice->coefY + 16 * by + bx;
    const uint8_t count = rs.mb->totalCoeff[b];
    if (count == 0 && dc == 0)
        return CopyBlock(pred, predStride, dst, pitch, 4);
    if (count == 0 || (count == 1 && levels[0] != 0))
    {
        const int16_t scaled =
            int16_t(uint16_t(levels[0]) * uint16_t(qelTblInvV4x4AllQp[rs.qpY][0]));
        return QelAddDc_SSE2_(QelDcOnlyResidual(int16_t(uint16_t(scaled) + uint16_t(dc))), 4, pred,
                              predStride, dst, pitch);
    }
    QelDequantInvTransAdd4x4_SSE2_(levels, 16, rs.qpY, dc, pred, predStride, dst, pitch);
}

// Luma 8x8 block q (8x8 transform).
void AddLuma8x8(const Residual& rs, uint32_t q, const uint8_t* pred, uint32_t predStride,
                uint8_t* dst, uint32_t pitch)
{
    const uint32_t bx = 8 * (q % 2), by = 8 * (q / 2);
    if (!rs.fused)
        return Reconstruct(dst, pitch, pred, predStride, LumaBlock(rs.res, bx, by), rs.res.pitchY,
                           8, 8);
    const uint8_t* counts = rs.mb->totalCoeff + 4 * q;
    const uint32_t count = uint32_t(counts[0]) + counts[1] + counts[2] + counts[3];
    const int16_t* levels = rs.slice->coefY + 16 * by + bx;
    if (count == 0)
        return CopyBlock(pred, predStride, dst, pitch, 8);
    if (count == 1 && levels[0] != 0)
    {
        // Scaled as the 8x8 scaling does it: rounded, saturated.
        const int32_t v = (int32_t(levels[0]) * qelTblInvV8x8AllQp[rs.qpY][0] + 2) >> 2;
        const int16_t scaled = int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
        return QelAddDc_SSE2_(QelDcOnlyResidual(scaled), 8, pred, predStride, dst, pitch);
    }
    QelDequantInvTransAdd8x8_SSE2_(levels, 16, rs.qpY, pred, predStride, dst, pitch);
}

// Four 4x4 blocks of an 8x8 area whose prediction is in the picture
// already: the blocks marked in `full` need the transform, the others have
// the one-value residual residual[k] (zero for those marked). Two blocks or
// more to transform go through the kernel that takes all four at once (a
// block with one value or none comes out of the transform as it would from
// the one-value add); otherwise the one-value residuals go in one add and a
// block left to transform takes the single-block kernel over it.
[[gnu::always_inline]] inline void AddQuadrant(const int16_t* levels, uint32_t levelStride,
                                               uint32_t qp, const int16_t* dc, uint32_t dcStride,
                                               uint32_t full, const int16_t residual[4], uint8_t* d,
                                               uint32_t pitch)
{
    if ((full & (full - 1)) != 0)
        return dequantInvTransAdd4x4QuadFn.load(std::memory_order_relaxed)(
            levels, levelStride, qp, dc, dcStride, d, pitch, d, pitch);
    uint64_t anyResidual;
    memcpy(&anyResidual, residual, sizeof anyResidual);
    if (anyResidual != 0)
        QelAddDcQuad_SSE2_(residual, d, pitch, d, pitch);
    if (full != 0)
    {
        const uint32_t k = uint32_t(__builtin_ctz(full)), x = 4 * (k % 2), y = 4 * (k / 2);
        uint8_t* at = d + y * pitch + x;
        QelDequantInvTransAdd4x4_SSE2_(levels + y * levelStride + x, levelStride, qp,
                                       dc[(k / 2) * dcStride + k % 2], at, pitch, at, pitch);
    }
}

// Luma quadrant q of 4x4 blocks (fused), the prediction in place at d.
void AddLumaQuadrant4x4(const Residual& rs, uint32_t q, uint8_t* d, uint32_t pitch)
{
    const uint32_t bx = 8 * (q % 2), by = 8 * (q / 2);
    const int16_t* dc = rs.slice->dcYScaled + by + bx / 4;
    const int16_t* levels = rs.slice->coefY + 16 * by + bx;
    const uint16_t scale = uint16_t(qelTblInvV4x4AllQp[rs.qpY][0]);
    uint32_t full = 0;
    int16_t residual[4];
    for (uint32_t k = 0; k < 4; ++k)
    {
        const int16_t first = levels[16 * 4 * (k / 2) + 4 * (k % 2)];
        const int16_t blockDc = dc[4 * (k / 2) + k % 2];
        const uint8_t count = rs.mb->totalCoeff[4 * q + k];
        residual[k] = 0;
        if (count == 0 || (count == 1 && first != 0))
            residual[k] =
                QelDcOnlyResidual(int16_t(uint16_t(uint16_t(first) * scale) + uint16_t(blockDc)));
        else
            full |= 1u << k;
    }
    AddQuadrant(levels, 16, rs.qpY, dc, 4, full, residual, d, pitch);
}

void AddLuma16x16(const Residual& rs, const uint8_t* pred, uint32_t predStride, uint8_t* dst,
                  uint32_t pitch)
{
    if (!rs.fused)
        return Reconstruct(dst, pitch, pred, predStride, rs.res.y, rs.res.pitchY, 16, 16);
    // The prediction goes into the picture whole, in one copy; the blocks
    // with a residual then add theirs in place (the kernels read each sample
    // before they write it), and those without are left as they are.
    CopyBlock(pred, predStride, dst, pitch, 16);
    // Without a luma DC, a quadrant the pattern leaves out has no residual.
    const bool i16 = rs.mb->mode == QEL_CODEC_MB_INTRA16x16;
    if (!i16 && (rs.cbpLuma & 15) == 0)
        return;
    for (uint32_t q = 0; q < 4; ++q)
    {
        uint8_t* d = dst + 8 * (q / 2) * pitch + 8 * (q % 2);
        if (!i16 && !(rs.cbpLuma >> q & 1))
            continue;
        if (rs.mb->transform_size_8x8_flag)
            AddLuma8x8(rs, q, d, pitch, d, pitch);
        else
            AddLumaQuadrant4x4(rs, q, d, pitch);
    }
}

// Chroma plane c: the DC of each block from the DC path, AC levels where coded.
void AddChroma(const Residual& rs, int c, const uint8_t* pred, uint32_t predStride, uint8_t* dst,
               uint32_t pitch)
{
    if (!rs.fused)
        return Reconstruct(dst, pitch, pred, predStride, c == 0 ? rs.res.u : rs.res.v,
                           rs.res.pitchC, 8, 8);
    const int16_t* plane = c == 0 ? rs.slice->coefU : rs.slice->coefV;
    // The prediction whole, then the blocks' residual in place (as luma).
    CopyBlock(pred, predStride, dst, pitch, 8);
    const int16_t* dc = rs.slice->dcUVScaled + 4 * c;
    uint32_t full = 0;
    int16_t residual[4];
    for (uint32_t k = 0; k < 4; ++k)
    {
        // AC levels start at the second position: the first is the DC's.
        const bool coded = rs.cbpChroma >= 2 && rs.mb->totalCoeff[16 + 4 * c + k] != 0;
        residual[k] = coded ? 0 : QelDcOnlyResidual(dc[k]);
        full |= uint32_t(coded) << k;
    }
    AddQuadrant(plane, 8, rs.qpC[c], dc, 2, full, residual, dst, pitch);
}

QelH264Status ReconstructIntra(QelH264DecSLyrData* layer, QelSlice* slice, QelMb* mb,
                               uint32_t mbAddr, const Residual& rs, bool i16, bool carried)
{
    QelImage* recon = layer->recon;
    uint8_t* y = recon->y + mb->reconOffsetY;
    uint8_t* u = recon->u + mb->reconOffsetC;
    uint8_t* v = recon->v + mb->reconOffsetC;
    const uint8_t mbBits =
        MaskConstrained(layer, mbAddr, QelNeighborFlagsLoad(layer->mbAvailWork, mbAddr), 0, 0, 16);
    // Fused, the whole-macroblock predictions go straight into the picture
    // (they read only samples outside the block) and the residual is added
    // there, without a copy of the prediction.
    const uint32_t pitchY = recon->pitchY, pitchC = recon->pitchC;
    uint8_t* predY = rs.fused ? y : slice->predI16x16;
    uint8_t* predU = rs.fused ? u : slice->predIntraU;
    uint8_t* predV = rs.fused ? v : slice->predIntraV;
    const uint32_t predPitchY = rs.fused ? pitchY : 16, predPitchC = rs.fused ? pitchC : 8;
    if (i16)
    {
        const int32_t s = QelIntraL16x16Compensate_(y, pitchY, predY, predPitchY, mbBits,
                                                    mb->intraPredModeCode[0]);
        AddLuma16x16(rs, predY, predPitchY, y, pitchY);
        if (s != 0)
            return IntraStatus(s);
    }
    else if (mb->mode != QEL_CODEC_MB_INTRA8x8)
        for (uint32_t b = 0; b < 16; ++b)
        {
            const uint32_t bx = BlkX(b), by = BlkY(b);
            const uint8_t bits = MaskConstrained(layer, mbAddr, slice->blkNeighbors[b], bx, by, 4);
            const uint32_t predicted = QelIntraPredMode4x4_(mb, b, layer->widthInMbs, bits);
            // Modes carried over from the reference are final already.
            if (!carried)
                mb->intraPredModeCode[b] = ResolveMode(mb->intraPredModeCode[b], predicted);
            uint8_t* dst = y + by * recon->pitchY + bx;
            const int32_t s = QelIntraL4x4Compensate_(dst, recon->pitchY, slice->predI4x4[b], 4,
                                                      bits, mb->intraPredModeCode[b] & 15u);
            if (s != 0)
                return IntraStatus(s);
            AddLuma4x4(rs, b, slice->predI4x4[b], 4, dst, recon->pitchY);
        }
    else
        for (uint32_t q = 0; q < 4; ++q)
        {
            const uint32_t bx = 8 * (q % 2), by = 8 * (q / 2);
            // Above-right of an 8x8 block: there only when both of its
            // upper 4x4 blocks have theirs (on the picture's or the
            // slice's top row neither has, and nothing lies above).
            uint8_t raw = slice->blkNeighbors[4 * q] & static_cast<uint8_t>(~QEL_NB_C);
            if ((slice->blkNeighbors[4 * q] & slice->blkNeighbors[4 * q + 1] & QEL_NB_C) != 0)
                raw |= QEL_NB_C;
            const uint8_t bits = MaskConstrained(layer, mbAddr, raw, bx, by, 8);
            uint32_t predicted = 2;
            if ((bits & QEL_NB_A) && (bits & QEL_NB_B))
            {
                const QelMb* a = bx != 0 ? mb : mb - 1;
                const QelMb* b = by != 0 ? mb : mb - layer->widthInMbs;
                const uint32_t ax = (bx + 12) % 16 / 4, bY = (by + 12) % 16 / 4;
                const uint32_t modeA =
                    NeighbourMode8x8(a, bx != 0 ? q - 1 : q + 1, BlkIdx(ax, by / 4));
                const uint32_t modeB =
                    NeighbourMode8x8(b, by != 0 ? q - 2 : q + 2, BlkIdx(bx / 4, bY));
                predicted = modeA < modeB ? modeA : modeB;
            }
            mb->intraPredModeCode[q] = ResolveMode(mb->intraPredModeCode[q], predicted);
            uint8_t* dst = y + by * recon->pitchY + bx;
            const int32_t s = QelIntraL8x8Compensate_(dst, recon->pitchY, slice->predY, 8, bits,
                                                      mb->intraPredModeCode[q] & 15u);
            if (s != 0)
                return IntraStatus(s);
            AddLuma8x8(rs, q, slice->predY, 8, dst, recon->pitchY);
        }
    int32_t s =
        QelIntraC8x8Compensate_(u, pitchC, predU, predPitchC, mbBits, mb->intra_chroma_pred_mode);
    if (s != 0)
        return IntraStatus(s);
    AddChroma(rs, 0, predU, predPitchC, u, pitchC);
    s = QelIntraC8x8Compensate_(v, pitchC, predV, predPitchC, mbBits, mb->intra_chroma_pred_mode);
    if (s != 0)
        return IntraStatus(s);
    AddChroma(rs, 1, predV, predPitchC, v, pitchC);
    memset(mb->ref_idx_l0, -1, sizeof mb->ref_idx_l0);
    memset(mb->refPic, 0, sizeof mb->refPic);
    return QEL_H264_STATUS_Success;
}

} // namespace

uint8_t QelChromaQp(int32_t qpI)
{
    return kChromaQp[Clip51(qpI)];
}

namespace
{
// The macroblock's QPs, the slice's as they stand (chroma through the PPS's
// offsets); no chroma DC levels yet.
void StartRecord(QelMb* mb, const QelSlice* slice, const QelH264Pps* pps)
{
    const uint8_t qpY = slice->qp;
    mb->qpY = qpY;
    mb->qpC = QelChromaQp(qpY + pps->chroma_qp_index_offset);
    mb->qpCr = QelChromaQp(qpY + pps->second_chroma_qp_index_offset);
    memset(mb->chromaDcLevels, 0, sizeof mb->chromaDcLevels);
}

// What deblocking reads: coefficients per 4x4 block (an 8x8 transform block
// counts for its four).
void CountsForDeblocking(QelMb* mb)
{
    memcpy(mb->totalCoeffRef, mb->totalCoeff, sizeof mb->totalCoeffRef);
    if (mb->transform_size_8x8_flag)
        for (uint32_t q = 0; q < 4; ++q)
        {
            const uint8_t any = mb->totalCoeff[4 * q] | mb->totalCoeff[4 * q + 1] |
                                mb->totalCoeff[4 * q + 2] | mb->totalCoeff[4 * q + 3];
            memset(mb->totalCoeffRef + 4 * q, any, 4);
        }
}

// The inter prediction of a macroblock of a P slice, into the picture itself
// (direct, or skipped) or into the slice's prediction areas, weighted where
// the PPS asks; the quadrants' reference pictures recorded.
[[gnu::always_inline]] inline QelH264Status PredictInter(QelH264DecSLyrData* layer, QelSlice* slice,
                                                         QelMb* mb, bool direct, bool skip)
{
    if (slice->slice_type != 0 && slice->slice_type != 10)
        return QEL_H264_STATUS_UnsupportedMbMode;
    const QelH264Status s = QelMcDecoder(layer, slice, mb, direct);
    if (s != QEL_H264_STATUS_Success)
        return s;
    // A negative index (intra) is above every count as an unsigned number.
    // A skipped macroblock's four are index 0.
    const uint32_t count = slice->numRefIdxL0;
    if (skip)
    {
        const QelImage* first = count != 0 ? slice->refPicList0[0] : nullptr;
        for (const QelImage*& picture : mb->refPic)
            picture = first;
    }
    else
        for (uint32_t q = 0; q < 4; ++q)
        {
            const uint32_t idx = static_cast<uint32_t>(int32_t(mb->ref_idx_l0[q]));
            mb->refPic[q] = idx < count ? slice->refPicList0[idx] : nullptr;
        }
    if (layer->pps->weighted_pred_flag)
    {
        QelImage* recon = layer->recon;
        if (skip || direct)
            QelWpApply_(&slice->predWeightTable, mb->ref_idx_l0, recon->y + mb->reconOffsetY,
                        recon->pitchY, recon->u + mb->reconOffsetC, recon->v + mb->reconOffsetC,
                        recon->pitchC);
        else
            QelWpApply_(&slice->predWeightTable, mb->ref_idx_l0, slice->predY, 16, slice->predU,
                        slice->predV, 8);
    }
    return QEL_H264_STATUS_Success;
}

// A macroblock of a layer with no other layer above or below (the common
// case), intra 4x4, 8x8 or 16x16 or inter, with the fused kernels: its
// levels go straight from the slice's areas into the picture, and nothing
// of the roles, refinement or level prediction of layered streams is asked.
// The same steps as DecodeMbAnyLayer takes for such a macroblock.
QelH264Status DecodeSingleLayerMb(QelH264DecSLyrData* layer, QelSlice* slice, QelMb* mb,
                                  uint32_t mbAddr)
{
    StartRecord(mb, slice, layer->pps);
    const uint8_t qpY = mb->qpY, qpC = mb->qpC, qpCr = mb->qpCr;
    const bool inter = mb->mode > QEL_CODEC_MB_I_BL;
    const bool skip = mb->mode == QEL_CODEC_MB_P_SKIP;
    const bool i16 = mb->mode == QEL_CODEC_MB_INTRA16x16;
    CountsForDeblocking(mb);
    if (skip)
    {
        // The prediction alone, straight into the picture; neither DC area
        // is read (each macroblock that reads them sets them first).
        if (const QelH264Status s = PredictInter(layer, slice, mb, false, true);
            s != QEL_H264_STATUS_Success)
            return s;
        mb->deblockKind = QelDeblockKindOf(mb);
        return QEL_H264_STATUS_Success;
    }
    const uint32_t cbpChroma = slice->cbpChroma;
    const Area area = SliceArea(slice);
    const Residual rs{area, slice, mb, true, qpY, {qpC, qpCr}, slice->cbpLuma, cbpChroma};
    memset(slice->dcYScaled, 0, sizeof slice->dcYScaled);
    memset(slice->dcUVScaled, 0, sizeof slice->dcUVScaled);
    if (i16)
    {
        QelInvTrans4x4Dc_(slice->dcY, 4, slice->dcYScaled, 4);
        QelDequant4x4Dc_(slice->dcYScaled, 4, slice->dcYScaled, 4, qpY);
    }
    if (cbpChroma != 0)
    {
        const int16_t* dcs[2] = {slice->dcU, slice->dcV};
        for (int c = 0; c < 2; ++c)
        {
            const int16_t scale = qelTblInvV4x4AllQp[rs.qpC[c]][0];
            int16_t sc[4];
            for (uint32_t k = 0; k < 4; ++k)
                sc[k] = int16_t(uint16_t(dcs[c][k]) * uint16_t(scale));
            QelInvTrans2x2Dc_(sc, slice->dcUVScaled + 4 * c);
        }
    }
    if (inter)
    {
        if (const QelH264Status s = PredictInter(layer, slice, mb, true, false);
            s != QEL_H264_STATUS_Success)
            return s;
        QelImage* recon = layer->recon;
        uint8_t* y = recon->y + mb->reconOffsetY;
        uint8_t* u = recon->u + mb->reconOffsetC;
        uint8_t* v = recon->v + mb->reconOffsetC;
        AddLuma16x16(rs, y, recon->pitchY, y, recon->pitchY);
        AddChroma(rs, 0, u, recon->pitchC, u, recon->pitchC);
        AddChroma(rs, 1, v, recon->pitchC, v, recon->pitchC);
    }
    else if (const QelH264Status s = ReconstructIntra(layer, slice, mb, mbAddr, rs, i16, false);
             s != QEL_H264_STATUS_Success)
        return s;
    mb->deblockKind = QelDeblockKindOf(mb);
    return QEL_H264_STATUS_Success;
}
} // namespace

namespace
{
// Every macroblock the single-layer path does not take: layers with others
// above or below, I_PCM, I_BL and modes the reconstruction refuses, and the
// kernels other than the fused ones. Kept out of line so that the common
// path stays small.
[[gnu::noinline]] QelH264Status DecodeMbAnyLayer(QelH264DecSLyrData* layer, QelSlice* slice,
                                                 uint32_t mbAddr, bool singleLoop)
{
    QelMb* mb = &layer->mbs[mbAddr];
    const QelH264Pps* pps = layer->pps;
    QelImage* recon = layer->recon;
    uint8_t* y = recon->y + mb->reconOffsetY;
    uint8_t* u = recon->u + mb->reconOffsetC;
    uint8_t* v = recon->v + mb->reconOffsetC;
    StartRecord(mb, slice, pps);
    const uint8_t sliceQpY = mb->qpY, sliceQpC = mb->qpC, sliceQpCr = mb->qpCr;
    const bool hasUpper = layer->upper != nullptr;
    const bool predicted = InterLayerPredicted(layer);
    const bool inter = mb->mode > 10;
    const QelMb* lowerMb = predicted ? CoLocated(layer, slice, mbAddr) : nullptr;
    const bool sameSize = predicted && layer->sMode == QEL_H264_SMODE_OneToOne;
    if (sameSize && mb->cbp == 0 &&
        (inter ? mb->residual_prediction_flag != 0 : mb->base_mode_flag != 0))
    {
        mb->qpY = lowerMb->qpY;
        mb->qpC = lowerMb->qpC;
        mb->qpCr = lowerMb->qpCr;
    }

    if (mb->mode == QEL_CODEC_MB_IPCM)
    {
        mb->qpY = 0;
        mb->qpC = QelChromaQp(pps->chroma_qp_index_offset);
        mb->qpCr = QelChromaQp(pps->second_chroma_qp_index_offset);
        for (uint32_t r = 0; r < 16; ++r)
            for (uint32_t c = 0; c < 16; ++c)
                y[r * recon->pitchY + c] = static_cast<uint8_t>(slice->coefY[16 * r + c]);
        for (uint32_t r = 0; r < 8; ++r)
            for (uint32_t c = 0; c < 8; ++c)
            {
                u[r * recon->pitchC + c] = static_cast<uint8_t>(slice->coefU[8 * r + c]);
                v[r * recon->pitchC + c] = static_cast<uint8_t>(slice->coefV[8 * r + c]);
            }
        memset(slice->coefY, 0, sizeof slice->coefY);
        memset(slice->coefU, 0, sizeof slice->coefU);
        memset(slice->coefV, 0, sizeof slice->coefV);
        return QEL_H264_STATUS_Success;
    }
    if (!inter && mb->mode >= 4 && mb->mode != QEL_CODEC_MB_I_BL)
        return QEL_H264_STATUS_UnsupportedMbMode;
    const bool levelPrediction = predicted && layer->tcoeff_level_prediction_flag;
    // Scaling uses the slice's QPs where a same-size macroblock without
    // coefficients takes over its reference's: nothing of its own is
    // scaled then. Predicted levels are rescaled to the macroblock's QPs,
    // and are scaled with those.
    const uint8_t qpY = levelPrediction ? mb->qpY : sliceQpY;
    const uint32_t qpCs[2] = {levelPrediction ? mb->qpC : sliceQpC,
                              levelPrediction ? mb->qpCr : sliceQpCr};
    // Level prediction across a spatial step is not supported: the levels
    // of the two layers do not lie over each other.
    if (levelPrediction && !sameSize)
        return QEL_H264_STATUS_UnsupportedMbMode;
    // An I_BL macroblock under level prediction is the reference's intra
    // macroblock again, with its levels predicted: it takes the reference's
    // kind and prediction modes (already resolved and checked against the
    // reference's neighbours, which lie at the same places here). Other
    // kinds of reference macroblock give no such modes: refused.
    const bool carried = levelPrediction && mb->mode == QEL_CODEC_MB_I_BL;
    if (carried)
    {
        if (lowerMb->mode != QEL_CODEC_MB_INTRA4x4 && lowerMb->mode != QEL_CODEC_MB_INTRA16x16)
            return QEL_H264_STATUS_UnsupportedMbMode;
        mb->mode = lowerMb->mode;
        mb->mb_type = lowerMb->mb_type;
        mb->transform_size_8x8_flag = 0;
        mb->intra_chroma_pred_mode = lowerMb->intra_chroma_pred_mode;
        memcpy(mb->intraPredModeCode, lowerMb->intraPredModeCode, sizeof mb->intraPredModeCode);
    }

    const Roles roles = RolesOf(layer, slice);
    if (hasUpper && roles.l.y != roles.s.y)
        ClearArea(roles.r.y == slice->coefY ? roles.s : roles.r);
    const bool skip = mb->mode == QEL_CODEC_MB_P_SKIP;
    const bool refine = sameSize && mb->residual_prediction_flag && !levelPrediction;
    const bool shortCut = singleLoop && hasUpper && inter;
    // Chroma DC as scaled (before the 2x2 transform): what a same-size upper
    // layer finds at the blocks' first positions.
    int16_t dcScaled[8] = {};
    memset(slice->dcYScaled, 0, sizeof slice->dcYScaled);
    memset(slice->dcUVScaled, 0, sizeof slice->dcUVScaled);
    const bool i16 = mb->mode == QEL_CODEC_MB_INTRA16x16;
    uint32_t cbpLuma = slice->cbpLuma, cbpChroma = slice->cbpChroma;
    // Levels, scaled coefficients and residual in one place, holding only
    // the macroblock's own levels, which the parsers count in totalCoeff: a
    // block without levels (and without DC) is zeros and stays zeros
    // through scaling and the transform, so it is left as it is.
    const bool inPlace =
        roles.l.y == roles.s.y && roles.s.y == roles.r.y && !refine && !levelPrediction;
    // Nothing above or below reads this macroblock's residual: its blocks
    // are scaled, transformed and added in one step when they are put into
    // the picture (with the standard-order vector transform only).
    const bool fused =
        inPlace && !hasUpper && !predicted && slice->invTrans4x4Fn == QelInvTrans4x4_SSE_;
    const Residual rs{roles.r, slice, mb, fused, qpY, {qpCs[0], qpCs[1]}, cbpLuma, cbpChroma};
    if (!skip)
    {
        if (!hasUpper && singleLoop && predicted)
            WalkLayerChain(layer, slice);
        int16_t lowerDc[8] = {};
        if (refine)
        {
            const QelH264DecSLyrData* lower = layer->lower;
            const Area lowerS = ResidueArea(lower->resPic2, slice);
            QelGetDcCoefs2x2_(lowerDc, lowerS.u, lowerS.pitchC);
            QelGetDcCoefs2x2_(lowerDc + 4, lowerS.v, lowerS.pitchC);
            if (singleLoop)
            {
                // The reference layer's levels of the whole macroblock,
                // scaled into its second residue picture.
                const Area lowerL = ResidueArea(lower->resPic, slice);
                for (uint32_t k = 0; k < 16; ++k)
                    QelDequant4x4_AUTO_(LumaBlock(lowerL, 4 * (k % 4), 4 * (k / 4)), lowerL.pitchY,
                                        LumaBlock(lowerS, 4 * (k % 4), 4 * (k / 4)), lowerS.pitchY,
                                        lowerMb->qpY);
                for (int c = 0; c < 2; ++c)
                    for (uint32_t k = 0; k < 4; ++k)
                        QelDequant4x4_AUTO_(ChromaBlock(lowerL, c, k), lowerL.pitchC,
                                            ChromaBlock(lowerS, c, k), lowerS.pitchC,
                                            c == 0 ? lowerMb->qpC : lowerMb->qpCr);
            }
        }
        if (levelPrediction && !shortCut)
        {
            const QelH264DecSLyrData* lower = layer->lower;
            const Area lowerL = ResidueArea(lower->resPic, slice);
            QelAddScaledCoefsBl_(roles.l.y, roles.l.u, roles.l.v, roles.l.pitchY, roles.l.pitchC,
                                 lowerL.y, lowerL.u, lowerL.v, lowerL.pitchY, lowerL.pitchC,
                                 mb->qpY, mb->qpC, lowerMb->qpY, lowerMb->qpC);
            // The reference's chroma DC levels laid out where its blocks start.
            int16_t lowerDcLevels[2][64] = {};
            for (int c = 0; c < 2; ++c)
                for (uint32_t k = 0; k < 4; ++k)
                    lowerDcLevels[c][32 * (k / 2) + 4 * (k % 2)] =
                        lowerMb->chromaDcLevels[4 * c + k];
            QelAddScaledCoefsDcBl_(slice, lowerL.y, lowerDcLevels[0], lowerDcLevels[1],
                                   lowerL.pitchY, 8, mb->qpY, mb->qpC, lowerMb->qpY, lowerMb->qpC);
            // Only an Intra16x16 macroblock keeps its luma DC levels apart
            // (in dcY); any other has them in its blocks, where the
            // reference's were added.
            if (i16)
                for (uint32_t k = 0; k < 16; ++k)
                    *LumaBlock(roles.l, 4 * (k % 4), 4 * (k / 4)) = 0;
            else
                memset(slice->dcY, 0, sizeof slice->dcY);
            // Predicted levels may fall in blocks the pattern does not
            // select: they are scaled and transformed like coded ones.
            cbpLuma = 15;
            cbpChroma = 2;
        }
        if (!shortCut)
        {
            if (i16)
            {
                QelInvTrans4x4Dc_(slice->dcY, 4, slice->dcYScaled, 4);
                QelDequant4x4Dc_(slice->dcYScaled, 4, slice->dcYScaled, 4, qpY);
            }
            for (uint32_t q = 0; q < 4 && !fused; ++q)
            {
                const bool coded = (cbpLuma >> q) & 1;
                const bool blocks4x4 = (coded && !mb->transform_size_8x8_flag) || i16;
                if (blocks4x4 || (refine && !coded))
                    for (uint32_t b = 4 * q; b < 4 * q + 4; ++b)
                    {
                        const uint32_t bx = BlkX(b), by = BlkY(b);
                        if (inPlace && mb->totalCoeff[b] == 0 &&
                            slice->dcYScaled[4 * (by / 4) + bx / 4] == 0)
                            continue;
                        int16_t* sb = LumaBlock(roles.s, bx, by);
                        if (blocks4x4)
                            QelDequant4x4_AUTO_(LumaBlock(roles.l, bx, by), roles.l.pitchY, sb,
                                                roles.s.pitchY, qpY);
                        if (!refine)
                        {
                            sb[0] = int16_t(sb[0] + slice->dcYScaled[4 * (by / 4) + bx / 4]);
                            slice->invTrans4x4Fn(sb, roles.s.pitchY, LumaBlock(roles.r, bx, by),
                                                 roles.r.pitchY);
                        }
                    }
                else if (coded &&
                         !(inPlace && (mb->totalCoeff[4 * q] | mb->totalCoeff[4 * q + 1] |
                                       mb->totalCoeff[4 * q + 2] | mb->totalCoeff[4 * q + 3]) == 0))
                {
                    const uint32_t bx = 8 * (q % 2), by = 8 * (q / 2);
                    if (roles.l.y == roles.s.y && roles.s.y == roles.r.y && !refine)
                        QelDequantInvTrans8x8_AUTO_(LumaBlock(roles.s, bx, by), roles.s.pitchY,
                                                    LumaBlock(roles.s, bx, by), roles.s.pitchY,
                                                    qpY);
                    else
                    {
                        QelDequant8x8_SSE2_(LumaBlock(roles.l, bx, by), roles.l.pitchY,
                                            LumaBlock(roles.s, bx, by), roles.s.pitchY, qpY);
                        if (!refine)
                            QelInvTrans8x8_AUTO_(LumaBlock(roles.s, bx, by), roles.s.pitchY,
                                                 LumaBlock(roles.r, bx, by), roles.r.pitchY);
                    }
                }
            }
        }
        // Chroma DC: scaled, the reference's DC added under refinement, then
        // the 2x2 transform.
        const int16_t* dcs[2] = {slice->dcU, slice->dcV};
        for (int c = 0; c < 2; ++c)
        {
            int16_t* sc = dcScaled + 4 * c;
            if (cbpChroma != 0)
            {
                const int16_t scale = qelTblInvV4x4AllQp[qpCs[c]][0];
                for (uint32_t k = 0; k < 4; ++k)
                    sc[k] = int16_t(uint16_t(dcs[c][k]) * uint16_t(scale));
            }
            if (refine && !shortCut)
                for (uint32_t k = 0; k < 4; ++k)
                    sc[k] = int16_t(uint16_t(sc[k]) + uint16_t(lowerDc[4 * c + k]));
            if (cbpChroma != 0 || (refine && !shortCut))
                QelInvTrans2x2Dc_(sc, slice->dcUVScaled + 4 * c);
        }
        if (!shortCut && !fused && (cbpChroma != 0 || refine))
            for (int c = 0; c < 2; ++c)
                for (uint32_t k = 0; k < 4; ++k)
                {
                    if (inPlace && (cbpChroma < 2 || mb->totalCoeff[16 + 4 * c + k] == 0) &&
                        slice->dcUVScaled[4 * c + k] == 0)
                        continue;
                    int16_t* sb = ChromaBlock(roles.s, c, k);
                    if (cbpChroma != 0)
                        QelDequant4x4_AUTO_(ChromaBlock(roles.l, c, k), roles.l.pitchC, sb,
                                            roles.s.pitchC, qpCs[c]);
                    if (!refine)
                    {
                        sb[0] = slice->dcUVScaled[4 * c + k];
                        slice->invTrans4x4Fn(sb, roles.s.pitchC, ChromaBlock(roles.r, c, k),
                                             roles.r.pitchC);
                    }
                }
        if (refine && !shortCut)
        {
            // The reference layer's scaled coefficients added, then every
            // block transformed with the 4x4 transform.
            const Area lowerS = ResidueArea(layer->lower->resPic2, slice);
            AddBlock(roles.s.y, roles.s.pitchY, lowerS.y, lowerS.pitchY, 16);
            AddBlock(roles.s.u, roles.s.pitchC, lowerS.u, lowerS.pitchC, 8);
            AddBlock(roles.s.v, roles.s.pitchC, lowerS.v, lowerS.pitchC, 8);
            if (inter)
            {
                uint8_t flags[16];
                NonZeroBlocks(roles.s, flags);
                if (mb->transform_size_8x8_flag)
                    QelCoeffRasterToScanOrderConversion_8x8(mb->totalCoeffRef, flags, true);
                else
                    QelCoeffRasterToScanOrderConversion_4x4(mb->totalCoeffRef, flags, true);
            }
            for (uint32_t b = 0; b < 16; ++b)
                slice->invTrans4x4Fn(LumaBlock(roles.s, BlkX(b), BlkY(b)), roles.s.pitchY,
                                     LumaBlock(roles.r, BlkX(b), BlkY(b)), roles.r.pitchY);
            for (int c = 0; c < 2; ++c)
                for (uint32_t k = 0; k < 4; ++k)
                {
                    int16_t* sb = ChromaBlock(roles.s, c, k);
                    sb[0] = slice->dcUVScaled[4 * c + k];
                    slice->invTrans4x4Fn(sb, roles.s.pitchC, ChromaBlock(roles.r, c, k),
                                         roles.r.pitchC);
                }
        }
    }
    const Area& res = roles.r;
    // What deblocking reads: coefficients per 4x4 block (an 8x8 transform
    // block counts for its four); refinement rebuilt it from the sums.
    if (!(refine && inter && !skip && !shortCut))
        CountsForDeblocking(mb);

    if (levelPrediction && inter && !skip && !shortCut)
    {
        // Deblocking sees the predicted levels as the macroblock's own.
        uint8_t flags[16];
        NonZeroBlocks(roles.l, flags);
        if (mb->transform_size_8x8_flag)
            QelCoeffRasterToScanOrderConversion_8x8(mb->totalCoeffRef, flags, true);
        else
            QelCoeffRasterToScanOrderConversion_4x4(mb->totalCoeffRef, flags, true);
    }

    if (inter)
    {
        if (!shortCut)
        {
            // A fused macroblock's prediction goes straight into the picture
            // and its residual is added there (no copy of the prediction).
            const bool direct = fused && !skip;
            const QelH264Status s = PredictInter(layer, slice, mb, direct, skip);
            if (s != QEL_H264_STATUS_Success)
                return s;
            if (!skip)
            {
                if (predicted && mb->residual_prediction_flag)
                {
                    const int32_t r = PredictResidual(layer, slice, singleLoop);
                    if (r < 0)
                        return QEL_H264_STATUS_UnsupportedMbMode;
                    if (r == 1)
                    {
                        AddBlock(res.y, res.pitchY, slice->resPredY, 16, 16);
                        AddBlock(res.u, res.pitchC, slice->resPredU, 8, 8);
                        AddBlock(res.v, res.pitchC, slice->resPredV, 8, 8);
                    }
                }
                if (direct)
                {
                    AddLuma16x16(rs, y, recon->pitchY, y, recon->pitchY);
                    AddChroma(rs, 0, u, recon->pitchC, u, recon->pitchC);
                    AddChroma(rs, 1, v, recon->pitchC, v, recon->pitchC);
                }
                else
                {
                    AddLuma16x16(rs, slice->predY, 16, y, recon->pitchY);
                    AddChroma(rs, 0, slice->predU, 8, u, recon->pitchC);
                    AddChroma(rs, 1, slice->predV, 8, v, recon->pitchC);
                }
            }
            if (predicted)
            {
                // Which 4x4 blocks carry a residual, for deblocking.
                NonZeroBlocks(res, mb->residualNonZero);
                if (mb->transform_size_8x8_flag && slice->codecVersion >= 3)
                    QelCoeffRasterToScanOrderConversion_8x8(mb->residualNonZero,
                                                            mb->residualNonZero, false);
            }
        }
    }
    else if (mb->mode == QEL_CODEC_MB_I_BL)
    {
        const QelH264DecSLyrData* lower = layer->lower;
        if (!predicted || lower->ilIntraPic == nullptr || layer->resampleIntraFn == nullptr)
            return QEL_H264_STATUS_UnsupportedMbMode;
        reinterpret_cast<QelResampleIntraFn>(layer->resampleIntraFn)(
            &layer->resamplingInfo, lower->ilIntraPic, lower->mbs, lower->widthInMbs,
            lower->heightInMbs, slice, layer->constrained_intra_resampling_flag);
        Reconstruct(y, recon->pitchY, slice->predY, 16, res.y, res.pitchY, 16, 16);
        Reconstruct(u, recon->pitchC, slice->predU, 8, res.u, res.pitchC, 8, 8);
        Reconstruct(v, recon->pitchC, slice->predV, 8, res.v, res.pitchC, 8, 8);
        memset(mb->ref_idx_l0, -1, sizeof mb->ref_idx_l0);
        memset(mb->refPic, 0, sizeof mb->refPic);
    }
    else
    {
        const QelH264Status s = ReconstructIntra(layer, slice, mb, mbAddr, rs, i16, carried);
        if (s != QEL_H264_STATUS_Success)
            return s;
    }

    if (hasUpper && !skip)
    {
        memcpy(mb->chromaDcLevels, slice->dcU, 4 * sizeof(int16_t));
        memcpy(mb->chromaDcLevels + 4, slice->dcV, 4 * sizeof(int16_t));
    }
    if (hasUpper && !skip && layer->resPic != nullptr)
    {
        // Left for the upper layer: the luma DC levels in place among the
        // levels, the chroma DC final, and (for a same-size upper layer)
        // the scaled chroma DC among the scaled coefficients.
        const Area levels = ResidueArea(layer->resPic, slice);
        for (uint32_t k = 0; k < 16; ++k)
        {
            int16_t* at = LumaBlock(levels, 4 * (k % 4), 4 * (k / 4));
            *at = int16_t(uint16_t(*at) + uint16_t(slice->dcY[k]));
        }
        for (int c = 0; c < 2; ++c)
            for (uint32_t k = 0; k < 4; ++k)
            {
                *ChromaBlock(levels, c, k) = slice->dcUVScaled[4 * c + k];
                *ChromaBlock(roles.s, c, k) = dcScaled[4 * c + k];
            }
    }
    // The record is final here, and still in the cache: the filter's first
    // question about it is answered now. A layer with others above or below
    // leaves the kind unset, its records open to what the layers do (and so
    // does a PCM macroblock, which returns above).
    if (!hasUpper && layer->lower == nullptr)
        mb->deblockKind = QelDeblockKindOf(mb);
    return QEL_H264_STATUS_Success;
}

// The lines of the record a row below, asked for a row early: the slice
// clears that row's records when it reaches it, and their lines were last
// touched a picture ago; the clear's stores then find them in cache. Worked
// out as an integer (below the last row it lies past the records, where a
// prefetch does nothing), unrolled and inlined: the compiler counts a
// prefetch as no effect and drops a loop or a call of nothing else.
[[gnu::always_inline]] inline void PrefetchRecordBelow(const QelMb* mb, uint32_t widthInMbs)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(mb) + uintptr_t(widthInMbs) * sizeof(QelMb);
    static_assert(sizeof(QelMb) <= 6 * 64 && sizeof(QelMb) > 5 * 64, "the lines asked for");
    __builtin_prefetch(reinterpret_cast<const void*>(at), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(at + 64), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(at + 128), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(at + 192), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(at + 256), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(at + 320), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(at + sizeof(QelMb) - 1), 1);
}
} // namespace

QelH264Status QelDecodeMB(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr,
                          bool singleLoop)
{
    QelMb* mb = &layer->mbs[mbAddr];
    PrefetchRecordBelow(mb, layer->widthInMbs);
    // I_PCM (3) and I_BL with the modes between them (4..10) go the long way.
    const bool plainMode = mb->mode < QEL_CODEC_MB_IPCM || mb->mode > QEL_CODEC_MB_I_BL;
    if (layer->upper == nullptr && layer->lower == nullptr && plainMode &&
        slice->invTrans4x4Fn == QelInvTrans4x4_SSE_)
        return DecodeSingleLayerMb(layer, slice, mb, mbAddr);
    return DecodeMbAnyLayer(layer, slice, mbAddr, singleLoop);
}
