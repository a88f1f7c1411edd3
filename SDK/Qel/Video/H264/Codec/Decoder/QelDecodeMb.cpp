#include <cstring>

#include "QelDecodeMbInternal.h"
#include "QelMcDecoderInternal.h"
#include "SDK/Qel/Video/Common/QelBlockKernels.h"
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

// prediction + residual, clipped, into the picture.
void Reconstruct(uint8_t* dst, uint32_t pitch, const uint8_t* pred, uint32_t predStride,
                 const int16_t* res, uint32_t resStride, uint32_t w, uint32_t h)
{
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
        {
            // Damaged streams give residuals far outside the table's range.
            const int32_t v = pred[y * predStride + x] + res[y * resStride + x];
            dst[y * pitch + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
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

} // namespace

uint8_t QelChromaQp(int32_t qpI)
{
    return kChromaQp[Clip51(qpI)];
}

QelH264Status QelDecodeMB(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr,
                          bool /*singleLoop*/)
{
    QelMb* mb = &layer->mbs[mbAddr];
    const QelH264Pps* pps = layer->pps;
    QelImage* recon = layer->recon;
    uint8_t* y = recon->y + mb->reconOffsetY;
    uint8_t* u = recon->u + mb->reconOffsetC;
    uint8_t* v = recon->v + mb->reconOffsetC;
    mb->qpY = slice->qp;
    mb->qpC = QelChromaQp(mb->qpY + pps->chroma_qp_index_offset);
    mb->qpCr = QelChromaQp(mb->qpY + pps->second_chroma_qp_index_offset);
    if (layer->upper != nullptr)
        return QEL_H264_STATUS_UnsupportedMbMode;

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

    const bool inter = mb->mode > 10;
    if (!inter && (mb->mode >= 4))
        return QEL_H264_STATUS_UnsupportedMbMode;
    const bool i16 = mb->mode == QEL_CODEC_MB_INTRA16x16;
    if (mb->mode != QEL_CODEC_MB_P_SKIP)
    {
        // Luma: scaling, then the inverse transforms, in place.
        memset(slice->dcYScaled, 0, sizeof slice->dcYScaled);
        if (i16)
        {
            QelInvTrans4x4Dc_(slice->dcY, 4, slice->dcYScaled, 4);
            QelDequant4x4Dc_(slice->dcYScaled, 4, slice->dcYScaled, 4, mb->qpY);
        }
        for (uint32_t q = 0; q < 4; ++q)
        {
            const bool coded = (slice->cbpLuma >> q) & 1;
            int16_t* quad = slice->coefY + 16 * 8 * (q / 2) + 8 * (q % 2);
            if ((coded && !mb->transform_size_8x8_flag) || i16)
                for (uint32_t b = 4 * q; b < 4 * q + 4; ++b)
                {
                    int16_t* blk = slice->coefY + 16 * BlkY(b) + BlkX(b);
                    QelDequant4x4_AUTO_(blk, 16, blk, 16, mb->qpY);
                    blk[0] = int16_t(blk[0] + slice->dcYScaled[4 * (BlkY(b) / 4) + BlkX(b) / 4]);
                    slice->invTrans4x4Fn(blk, 16, blk, 16);
                }
            else if (coded)
            {
                QelDequantInvTrans8x8_AUTO_(quad, 16, quad, 16, mb->qpY);
            }
        }
        // Chroma: DC through the 2x2 transform, then the four blocks of each
        // component with their own QP (Cr's offset may differ from Cb's).
        memset(slice->dcUVScaled, 0, sizeof slice->dcUVScaled);
        if (slice->cbpChroma != 0)
        {
            int16_t* comps[2] = {slice->coefU, slice->coefV};
            const int16_t* dcs[2] = {slice->dcU, slice->dcV};
            const uint8_t qps[2] = {mb->qpC, mb->qpCr};
            for (int c = 0; c < 2; ++c)
            {
                QelDequantInvTrans2x2Dc_(dcs[c], slice->dcUVScaled + 4 * c, qps[c]);
                for (uint32_t k = 0; k < 4; ++k)
                {
                    int16_t* blk = comps[c] + 8 * 4 * (k / 2) + 4 * (k % 2);
                    QelDequant4x4_AUTO_(blk, 8, blk, 8, qps[c]);
                    blk[0] = slice->dcUVScaled[4 * c + k];
                    slice->invTrans4x4Fn(blk, 8, blk, 8);
                }
            }
        }
    }

    if (inter)
    {
        if (slice->slice_type != 0 && slice->slice_type != 10)
            return QEL_H264_STATUS_UnsupportedMbMode;
        const QelH264Status s = QelMcDecoder(layer, slice, mb);
        if (s != QEL_H264_STATUS_Success)
            return s;
        for (uint32_t q = 0; q < 4; ++q)
        {
            const int32_t idx = mb->ref_idx_l0[q];
            mb->refPic[q] = idx >= 0 && static_cast<uint32_t>(idx) < slice->numRefIdxL0
                                ? slice->refPicList0[idx]
                                : nullptr;
        }
        const bool skip = mb->mode == QEL_CODEC_MB_P_SKIP;
        if (pps->weighted_pred_flag)
        {
            if (skip)
                QelWpApply_(&slice->predWeightTable, mb->ref_idx_l0, y, recon->pitchY, u, v,
                            recon->pitchC);
            else
                QelWpApply_(&slice->predWeightTable, mb->ref_idx_l0, slice->predY, 16, slice->predU,
                            slice->predV, 8);
        }
        if (!skip)
        {
            Reconstruct(y, recon->pitchY, slice->predY, 16, slice->coefY, 16, 16, 16);
            Reconstruct(u, recon->pitchC, slice->predU, 8, slice->coefU, 8, 8, 8);
            Reconstruct(v, recon->pitchC, slice->predV, 8, slice->coefV, 8, 8, 8);
        }
    }
    else
    {
        const uint8_t mbBits = MaskConstrained(layer, mbAddr, layer->mbAvailWork[mbAddr], 0, 0, 16);
        if (i16)
        {
            const int32_t s = QelIntraL16x16Compensate_(y, recon->pitchY, slice->predI16x16, 16,
                                                        mbBits, mb->intraPredModeCode[0]);
            Reconstruct(y, recon->pitchY, slice->predI16x16, 16, slice->coefY, 16, 16, 16);
            if (s != 0)
                return IntraStatus(s);
        }
        else if (mb->mode == QEL_CODEC_MB_INTRA4x4)
            for (uint32_t b = 0; b < 16; ++b)
            {
                const uint32_t bx = BlkX(b), by = BlkY(b);
                const uint8_t bits =
                    MaskConstrained(layer, mbAddr, slice->blkNeighbors[b], bx, by, 4);
                const uint32_t predicted = QelIntraPredMode4x4_(mb, b, layer->widthInMbs, bits);
                mb->intraPredModeCode[b] = ResolveMode(mb->intraPredModeCode[b], predicted);
                uint8_t* dst = y + by * recon->pitchY + bx;
                const int32_t s = QelIntraL4x4Compensate_(dst, recon->pitchY, slice->predI4x4[b], 4,
                                                          bits, mb->intraPredModeCode[b] & 15u);
                if (s != 0)
                    return IntraStatus(s);
                Reconstruct(dst, recon->pitchY, slice->predI4x4[b], 4, slice->coefY + 16 * by + bx,
                            16, 4, 4);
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
                Reconstruct(dst, recon->pitchY, slice->predY, 8, slice->coefY + 16 * by + bx, 16, 8,
                            8);
            }
        int32_t s = QelIntraC8x8Compensate_(u, recon->pitchC, slice->predIntraU, 8, mbBits,
                                            mb->intra_chroma_pred_mode);
        if (s != 0)
            return IntraStatus(s);
        Reconstruct(u, recon->pitchC, slice->predIntraU, 8, slice->coefU, 8, 8, 8);
        s = QelIntraC8x8Compensate_(v, recon->pitchC, slice->predIntraV, 8, mbBits,
                                    mb->intra_chroma_pred_mode);
        if (s != 0)
            return IntraStatus(s);
        Reconstruct(v, recon->pitchC, slice->predIntraV, 8, slice->coefV, 8, 8, 8);
        memset(mb->ref_idx_l0, -1, sizeof mb->ref_idx_l0);
        memset(mb->refPic, 0, sizeof mb->refPic);
    }
    // What deblocking reads: coefficients per 4x4 block (an 8x8 transform
    // block counts for its four).
    memcpy(mb->totalCoeffRef, mb->totalCoeff, sizeof mb->totalCoeffRef);
    if (mb->transform_size_8x8_flag)
        for (uint32_t q = 0; q < 4; ++q)
        {
            const uint8_t any = mb->totalCoeff[4 * q] | mb->totalCoeff[4 * q + 1] |
                                mb->totalCoeff[4 * q + 2] | mb->totalCoeff[4 * q + 3];
            memset(mb->totalCoeffRef + 4 * q, any, 4);
        }
    return QEL_H264_STATUS_Success;
}
