// Residual coding of intra macroblocks: the forward 4x4 core transform, the
// intra quantisation (rounding offset a third of a step), the luma and
// chroma DC paths, the coded-block patterns and mb_type, and the
// reconstruction with the slice's inverse 4x4 kernel.
#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "QelH264EncIntra.h"
#include "QelH264EncIntraInternal.h"
#include "QelH264TransQuantSimdInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFwdTrans.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelIntraPred.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelTransform.h"

namespace
{

using namespace qel_tq;

// Intra quantiser of one QP: the 4x4 multipliers by row and the rounding.
struct IntraQuant
{
    __m128i mf[4];
    Rounding r;
    explicit IntraQuant(uint32_t qp) : r(MakeRounding(qelTblQuant4x4, qp, 1)) { MfRows4x4(qp, mf); }
};

constexpr uint32_t kAnyLevel = 1, kAcLevel = 2;

// Forward core transform and intra quantisation of one 4x4 block in place
// (rows `stride` apart), with the transform's DC (the sum of the residues,
// wrapping in 16 bits) before quantisation when dc is given. Returns
// kAnyLevel and kAcLevel bits.
uint32_t FwdQuant4x4(int16_t* b, uint32_t stride, const IntraQuant& q, int16_t* dc)
{
    __m128i v[4];
    for (uint32_t i = 0; i < 4; i++)
        v[i] = Load4(b + i * stride); // lanes 4-7 zero, and zero levels
    Fwd4x4Pair(v);
    if (dc)
        *dc = int16_t(_mm_cvtsi128_si32(v[0]));
    const __m128i notDc = _mm_setr_epi16(0, -1, -1, -1, 0, 0, 0, 0);
    __m128i any = _mm_setzero_si128(), ac = _mm_setzero_si128();
    for (uint32_t i = 0; i < 4; i++)
    {
        v[i] = Quant8(v[i], q.mf[i], q.r);
        Store4(b + i * stride, v[i]);
        any = _mm_or_si128(any, v[i]);
        ac = _mm_or_si128(ac, i == 0 ? _mm_and_si128(v[i], notDc) : v[i]);
    }
    return (AnyNonZero(any) ? kAnyLevel : 0) | (AnyNonZero(ac) ? kAcLevel : 0);
}

inline int16_t QuantDcIntra(int16_t c, uint32_t qp)
{
    const int32_t mag = std::abs(int32_t(c));
    int32_t level =
        int32_t((uint32_t(mag) * uint32_t(qelTblV[qp % 6][0]) + uint32_t(qelTblQuantDc[3][qp])) >>
                qelTblQuantDc[0][qp]);
    level = level > 32767 ? 32767 : level;
    return int16_t(c < 0 ? -level : level);
}

// Dequantisation of a 4x4 block (low 16 bits of level x scale), the DC
// replaced when dc is given, then the slice's inverse kernel in place.
void DequantInv4x4(const int16_t* lev, uint32_t levStride, int16_t* res, uint32_t resStride,
                   uint32_t qp, const int16_t* dc, QelBlockInvTransFn inv)
{
    const __m128i scale = LoadU(qelTblInvV4x4AllQp[qp]); // rows 0 and 2, then rows 1 and 3
    const __m128i odd = _mm_srli_si128(scale, 8);
    for (uint32_t i = 0; i < 4; i++)
        Store4(res + i * resStride,
               _mm_mullo_epi16(Load4(lev + i * levStride), i & 1 ? odd : scale));
    if (dc)
        res[0] = *dc;
    inv(res, resStride, res, resStride);
}

inline __m128i Widen4(const uint8_t* p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}

// Source less prediction of a size x size block, four columns at a time.
void Residue(const uint8_t* src, uint32_t srcPitch, const uint8_t* pred, uint32_t predPitch,
             int16_t* out, uint32_t outStride, uint32_t size)
{
    for (uint32_t i = 0; i < size; i++)
        for (uint32_t j = 0; j < size; j += 4)
            Store4(out + i * outStride + j,
                   _mm_sub_epi16(Widen4(src + i * srcPitch + j), Widen4(pred + i * predPitch + j)));
}

// Prediction plus residue, saturated to 0..255.
void Reconstruct(const uint8_t* pred, uint32_t predPitch, const int16_t* res, uint32_t resStride,
                 uint8_t* rec, uint32_t recPitch, uint32_t size)
{
    for (uint32_t i = 0; i < size; i++)
        for (uint32_t j = 0; j < size; j += 4)
        {
            const __m128i sum =
                _mm_adds_epi16(Widen4(pred + i * predPitch + j), Load4(res + i * resStride + j));
            const int32_t v = _mm_cvtsi128_si32(_mm_packus_epi16(sum, sum));
            memcpy(rec + i * recPitch + j, &v, 4);
        }
}

// Chroma DC of one component: 2x2 transform and DC quantisation of the
// block sums in place, then the dequantised DC a decoder derives; true
// when a DC level is nonzero.
bool ChromaDc(int16_t dc[4], int16_t dq[4], uint32_t qpC)
{
    const int16_t a = dc[0], b = dc[1], c = dc[2], d = dc[3];
    const int16_t t[4] = {int16_t(a + b + c + d), int16_t(a - b + c - d), int16_t(a + b - c - d),
                          int16_t(a - b - c + d)};
    bool nonzero = false;
    for (int i = 0; i < 4; i++)
    {
        dc[i] = QuantDcIntra(t[i], qpC);
        nonzero = nonzero || dc[i];
    }
    QelDequantInvTrans2x2Dc_(dc, dq, qpC);
    return nonzero;
}

} // namespace

void QelTransQuantReconIntra4x4Y_(const uint8_t* src, uint32_t srcPitch, int16_t* resY,
                                  uint32_t resPitchY, uint8_t* recY, uint32_t recPitchY,
                                  QelH264EncSlice* slice, uint32_t qp, uint32_t b)
{
    QelSlice& s = slice->core;
    int16_t* lev = QelIntraCoefY_(slice, b);
    const uint8_t* pred = s.predI4x4[b];
    Residue(src, srcPitch, pred, 4, lev, 8, 4);
    if (FwdQuant4x4(lev, 8, IntraQuant(qp), nullptr))
        s.cbpIntraY = uint8_t(s.cbpIntraY | (1u << (b >> 2)));
    DequantInv4x4(lev, 8, resY, resPitchY, qp, nullptr, s.invTrans4x4Fn);
    Reconstruct(pred, 4, resY, resPitchY, recY, recPitchY, 4);
}

void QelTransQuantReconIntra16x16Y_(const uint8_t* srcY, uint32_t srcPitch, int16_t* resY,
                                    uint32_t resPitchY, uint8_t* recY, uint32_t recPitchY,
                                    QelH264EncSlice* slice, uint32_t qp)
{
    QelSlice& s = slice->core;
    for (uint32_t q = 0; q < 4; q++)
    {
        const uint32_t x = 8 * (q & 1), y = 8 * (q >> 1);
        Residue(srcY + y * srcPitch + x, srcPitch, s.predI16x16 + 16 * y + x, 16, s.coefEncY[q], 8,
                8);
    }
    s.cbpIntraY = 0;
    const IntraQuant quant(qp);
    for (uint32_t b = 0; b < 16; b++)
        if (FwdQuant4x4(QelIntraCoefY_(slice, b), 8, quant,
                        &slice->intraDcY[QelIntraBlkRaster_(b)]) &
            kAcLevel)
            s.cbpIntraY = 15;
    QelTrans4x4Dc_(slice->intraDcY, 4, slice->intraDcY, 4);
    for (int16_t& dc : slice->intraDcY)
        dc = QuantDcIntra(dc, qp);
    QelDequantInvTrans4x4Dc_(slice->intraDcY, 4, slice->dqDcY, 4, qp);
    for (uint32_t b = 0; b < 16; b++)
    {
        const uint32_t x = QelIntraBlkX_(b), y = QelIntraBlkY_(b);
        int16_t* res = resY + y * resPitchY + x;
        DequantInv4x4(QelIntraCoefY_(slice, b), 8, res, resPitchY, qp,
                      &slice->dqDcY[QelIntraBlkRaster_(b)], s.invTrans4x4Fn);
        Reconstruct(s.predI16x16 + 16 * y + x, 16, res, resPitchY, recY + y * recPitchY + x,
                    recPitchY, 4);
    }
}

void QelTransQuantReconIntraC_(const uint8_t* srcCb, const uint8_t* srcCr, uint32_t srcPitch,
                               int16_t* resCb, int16_t* resCr, uint32_t resPitchC, uint8_t* recCb,
                               uint8_t* recCr, uint32_t recPitchC, QelH264EncSlice* slice,
                               uint32_t qpC)
{
    QelSlice& s = slice->core;
    const uint8_t* src[2] = {srcCb, srcCr};
    const uint8_t* pred[2] = {s.predIntraU, s.predIntraV};
    int16_t(*lev[2])[16] = {s.coefEncU, s.coefEncV};
    int16_t* dc[2] = {slice->dcCb, slice->dcCr};
    int16_t* dq[2] = {slice->dqDcCb, slice->dqDcCr};
    int16_t* res[2] = {resCb, resCr};
    uint8_t* rec[2] = {recCb, recCr};
    for (int c = 0; c < 2; c++)
        for (uint32_t b = 0; b < 4; b++)
        {
            const uint32_t x = 4 * (b & 1), y = 4 * (b >> 1);
            Residue(src[c] + y * srcPitch + x, srcPitch, pred[c] + 8 * y + x, 8, lev[c][b], 4, 4);
        }
    s.cbpIntraC = 0;
    const IntraQuant quant(qpC);
    for (uint32_t b = 0; b < 4; b++)
        for (int c = 0; c < 2; c++)
            if (FwdQuant4x4(lev[c][b], 4, quant, &dc[c][b]) & kAcLevel)
                s.cbpIntraC = 2;
    for (int c = 0; c < 2; c++)
        if (ChromaDc(dc[c], dq[c], qpC) && s.cbpIntraC == 0)
            s.cbpIntraC = 1;
    for (uint32_t b = 0; b < 4; b++)
        for (int c = 0; c < 2; c++)
        {
            const uint32_t x = 4 * (b & 1), y = 4 * (b >> 1);
            DequantInv4x4(lev[c][b], 4, res[c] + y * resPitchC + x, resPitchC, qpC, &dq[c][b],
                          s.invTrans4x4Fn);
        }
    for (int c = 0; c < 2; c++)
        Reconstruct(pred[c], 8, res[c], resPitchC, rec[c], recPitchC, 8);
}

void QelTransQuantReconIntra(QelMb* mb, const QelH264EncSLyrData* layer, const uint8_t* srcY,
                             uint32_t srcPitchY, const uint8_t* srcCb, const uint8_t* srcCr,
                             uint32_t srcPitchC, uint8_t* recY, uint32_t recPitchY, uint8_t* recCb,
                             uint8_t* recCr, uint32_t recPitchC, int16_t* resY, uint32_t resPitchY,
                             QelH264EncSlice* slice, uint32_t qp)
{
    QelSlice& s = slice->core;
    const uint8_t base = s.slice_type == 2 ? 0 : 5;
    QelTransQuantReconIntraC_(srcCb, srcCr, srcPitchC, slice->resBufCb, slice->resBufCr, 8, recCb,
                              recCr, recPitchC, slice, mb->qpC);
    if (mb->mode <= QEL_CODEC_MB_INTRA8x8)
    {
        mb->mb_type = base;
        if (layer->iCodingMode == 0)
            return; // coded block by block during the search
        s.cbpIntraY = 0;
        for (uint32_t b = 0; b < 16; b++)
        {
            const uint32_t off = QelIntraBlkY_(b) * recPitchY + QelIntraBlkX_(b);
            // The search predicted from source samples: the residue must be
            // taken against what a decoder predicts from reconstructed ones.
            QelIntraL4x4Compensate_(recY + off, recPitchY, s.predI4x4[b], 4,
                                    slice->intraBlkFlags[b], mb->intraPredModeCode[b] & 15u);
            QelTransQuantReconIntra4x4Y_(srcY + QelIntraBlkY_(b) * srcPitchY + QelIntraBlkX_(b),
                                         srcPitchY,
                                         resY + QelIntraBlkY_(b) * resPitchY + QelIntraBlkX_(b),
                                         resPitchY, recY + off, recPitchY, slice, qp, b);
        }
        return;
    }
    QEL_ASSERT(mb->mode == QEL_CODEC_MB_INTRA16x16);
    QelTransQuantReconIntra16x16Y_(srcY, srcPitchY, resY, resPitchY, recY, recPitchY, slice, qp);
    QEL_ASSERT((s.cbpIntraY == 0 || s.cbpIntraY == 15) && s.cbpIntraC < 3);
    mb->mb_type = uint8_t(base + 1 + mb->intraPredModeCode[0] + 4 * s.cbpIntraC +
                          (s.cbpIntraY == 15 ? 12 : 0));
}
