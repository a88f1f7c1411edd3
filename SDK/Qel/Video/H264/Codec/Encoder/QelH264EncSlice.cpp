// The slice loop: one slice NAL unit per call, macroblock after macroblock
// until the region ends or the unit would exceed its size limit, with the
// all-skip picture graceful degradation asks for as a second road.
#include <algorithm>
#include <cstring>

#include "QelH264EncMb.h"
#include "QelH264EncMc.h"
#include "QelH264EncMe.h"
#include "QelH264EncRc.h"
#include "QelH264EncSyntax.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelIntraPred.h"

namespace
{

// What restoring a dropped macroblock needs beside the stream copy: the
// bytes around the snapshot position, which emulation prevention may have
// shifted while the macroblock was being tested.
struct Window
{
    uint64_t index;
    uint8_t bytes[8];
    uint32_t n;
};

void SaveWindow(const QelBitstream& bs, uint64_t index, Window* w)
{
    w->index = index;
    w->n = index < bs.size ? uint32_t(std::min<uint64_t>(sizeof w->bytes, bs.size - index)) : 0;
    if (w->n != 0)
        memcpy(w->bytes, bs.data + index, w->n);
}

void RestoreWindow(QelBitstream* bs, const Window& w)
{
    memcpy(bs->data + w.index, w.bytes, w.n);
}

uint8_t ForceIntra(const QelH264EncSLyrData* lyr, uint32_t mbAddr)
{
    return lyr->iMbRefreshPeriod != 0 && lyr->nalTemporalId == 0 && lyr->refreshMap != nullptr
               ? lyr->refreshMap[mbAddr]
               : 0;
}

// Slice data of a CABAC slice starts byte aligned (cabac_alignment_one_bit)
// with a fresh coder and the slice's initial contexts.
void StartCabac(QelH264EncSlice* slice)
{
    QelSlice& s = slice->core;
    QelPutAlignBits(&s.bs, 8, true);
    QelEncCabacInit_(&slice->cabac);
    QelCtxVarsInit_(&s.ctxVars, s.slice_type, s.qp, s.cabac_init_idc);
}

void ClearResidualBuffers(QelH264EncSlice* slice)
{
    memset(slice->intraResY, 0, sizeof slice->intraResY);
    memset(slice->resBufCb, 0, sizeof slice->resBufCb);
    memset(slice->resBufCr, 0, sizeof slice->resBufCr);
}

void AllSkip(QelH264EncSLyrData* lyr, QelH264EncSlice* slice, uint32_t* lastMbOut)
{
    QelSlice& s = slice->core;
    // Only the region's macroblocks: with several regions each slice thread
    // covers its own and the picture's slices never overlap.
    const uint32_t first = s.first_mb_in_slice, last = slice->lastMbInRegion;
    s.num_mbs_in_slice_minus1 = last - first;
    ClearResidualBuffers(slice);
    for (uint32_t a = first; a <= last; ++a)
    {
        QelSliceInit(&s, a, lyr->availWork[a], lyr->mbWidth);
        QelMb* mb = &lyr->mb[a];
        mb->mode = QEL_CODEC_MB_P_SKIP;
        mb->mb_type = 9;
        for (uint32_t b = 0; b < 16; ++b)
            mb->mv[b] = mb->mvd_l0[b] = QelMv{0, 0};
        for (uint32_t q = 0; q < 4; ++q)
            mb->ref_idx_l0[q] = 0;
        mb->cbp = 0;
        mb->mb_qp_delta = 0;
        mb->intra_chroma_pred_mode = 0;
        mb->transform_size_8x8_flag = 0;
        memset(mb->cbf, 0, sizeof mb->cbf);
        memset(mb->cbfDc, 0, sizeof mb->cbfDc);
        memset(mb->totalCoeff, 0, sizeof mb->totalCoeff);
        memset(mb->totalCoeffRef, 0, sizeof mb->totalCoeffRef);
        mb->qpY = s.qp;
        mb->qpC = mb->qpCr = QelEncChromaQp_(lyr, s.qp);
        QelImage* rec = lyr->reconPic;
        QelMEMotionCompensate_(lyr, &s, mb, lyr->frameList, rec->y + mb->reconOffsetY, rec->pitchY,
                               rec->u + mb->reconOffsetC, rec->v + mb->reconOffsetC, rec->pitchC,
                               0);
    }
    slice->numMbsEncoded += last - first + 1;
    *lastMbOut = last;
    const bool cabac = lyr->pps->entropy_coding_mode_flag != 0;
    if (!cabac)
        QelPutUe16(&s.bs, uint16_t(last - first + 1));
    else
    {
        StartCabac(slice);
        for (uint32_t a = first; a <= last; ++a)
        {
            QelSliceInit(&s, a, lyr->availWork[a], lyr->mbWidth);
            QelInitNeighborMbCabac(&lyr->mb[a], lyr->availWork[a], lyr->mbWidth, &s);
            QelPutBac_(&slice->cabac, &s.bs,
                       s.ctxVars.v + QEL_CTX_MB_SKIP + s.cabacNb[QEL_CABAC_NB_MB_SKIP], 1);
            QelPutBacLast_(&slice->cabac, &s.bs, a == last);
        }
        QelEncCabacEnd_(&slice->cabac, &s.bs);
    }
    QelPutSliceTrailingBits(&s.bs, cabac);
}

// A slice with slice_skip_flag 1 over the region's macroblocks: each takes
// its inherited coding with residual prediction and nothing coded, and is
// reconstructed as a decoder reconstructs it.
void SkippedSlice(QelH264EncSLyrData* lyr, QelH264EncSlice* slice, uint32_t* lastMbOut)
{
    QelSlice& s = slice->core;
    const QelH264EncSLyrData* lower = lyr->lowerLyr;
    const uint32_t first = s.first_mb_in_slice, last = slice->lastMbInRegion;
    ClearResidualBuffers(slice);
    for (uint32_t a = first; a <= last; ++a)
    {
        QelSliceInit(&s, a, lyr->availWork[a], lyr->mbWidth);
        QelMb* mb = &lyr->mb[a];
        QelMbReset_(mb);
        QelPredictMbFromBl1To2_(mb, &lower->mb[(s.mbY / 2) * lower->mbWidth + s.mbX / 2],
                                (s.mbX & 1) + 2 * (s.mbY & 1));
        memset(mb->sub_mb_type, 0, sizeof mb->sub_mb_type);
        memset(mb->residualNonZero, 0, sizeof mb->residualNonZero);
        memset(mb->totalCoeff, 0, sizeof mb->totalCoeff);
        memset(mb->totalCoeffRef, 0, sizeof mb->totalCoeffRef);
        mb->qpY = s.qp;
        mb->qpC = mb->qpCr = QelEncChromaQp_(lyr, s.qp);
        mb->mb_qp_delta = 0;
        mb->base_mode_flag = 1;
        mb->residual_prediction_flag = 1;
        mb->cbp = 0;
        slice->qpSum += s.qp;
        lyr->mbMeInfo[a].mvEdgeMask = 0;
        const bool intra = mb->mode < QEL_CODEC_MB_FIRST_INTER;
        if (intra && s.slice_type == 10)
            mb->mb_type = 5;
        if (lyr->reconstruct)
        {
            QelEncMbPlanes p{};
            QelEncMbSetPlanes_(lyr, slice, mb, &p);
            bool residual = false;
            if (intra)
                lyr->intraUpsampleFn(&lyr->resamplingInfo, lower->ilIntraImgCur, lower->mb,
                                     lower->mbWidth, lower->mbHeight, &s, 0);
            else
            {
                memset(mb->motion_prediction_flag_l0, 1, sizeof mb->motion_prediction_flag_l0);
                // Inherited vectors may reach past the reference's border;
                // clamped to the macroblock's bounds they read only the
                // border and give what a decoder's edge extension gives.
                QelMEMotionCompensate_(lyr, &s, mb, lyr->frameList, s.predY, 16, s.predU, s.predV,
                                       8, 1);
                residual = QelResampleResidues1To2_(&lyr->resamplingInfo, lower->resReconImg,
                                                    lower->mb, lower->mbWidth, &s) != 0;
            }
            const auto put = [&](const uint8_t* pred, const int16_t* res, uint32_t n, uint8_t* rec,
                                 uint32_t recPitch, int16_t* keep, uint32_t keepPitch)
            {
                for (uint32_t y = 0; y < n; ++y)
                    for (uint32_t x = 0; x < n; ++x)
                    {
                        const int32_t r = residual ? res[n * y + x] : 0;
                        const int32_t v = pred[n * y + x] + r;
                        rec[y * recPitch + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
                        // The layer above predicts its residue from this one.
                        if (lyr->upperLyr != nullptr)
                            keep[y * keepPitch + x] = int16_t(r);
                    }
            };
            put(s.predY, s.resPredY, 16, p.recY, p.recPitchY, p.resY, p.resPitchY);
            put(s.predU, s.resPredU, 8, p.recCb, p.recPitchC, p.resCb, p.resPitchC);
            put(s.predV, s.resPredV, 8, p.recCr, p.recPitchC, p.resCr, p.resPitchC);
            if (intra)
                QelEncMbKeepIntraForUpper_(lyr, mb, p);
            else if (residual)
            {
                for (uint32_t b = 0; b < 16; ++b)
                {
                    bool any = false;
                    for (uint32_t i = 0; i < 16; ++i)
                        any |= s.resPredY[(4 * (b / 4) + i / 4) * 16 + 4 * (b % 4) + i % 4] != 0;
                    mb->residualNonZero[b] = any;
                }
                // The base macroblock's transform size is the one inferred.
                mb->transform_size_8x8_flag =
                    lower->mb[(s.mbY / 2) * lower->mbWidth + s.mbX / 2].transform_size_8x8_flag;
                if (mb->transform_size_8x8_flag && s.codecVersion > 2)
                    QelCoeffRasterToScanOrderConversion_8x8(mb->residualNonZero,
                                                            mb->residualNonZero, false);
            }
        }
        if (intra)
        {
            for (uint32_t q = 0; q < 4; ++q)
                mb->ref_idx_l0[q] = -1;
            memset(mb->mv, 0, sizeof mb->mv);
            if (lyr->temporalId == 0)
                lyr->mbMeInfo[a].bkgFrames = 0;
        }
    }
    slice->numMbsEncoded += last - first + 1;
    *lastMbOut = last;
    QelPutSliceTrailingBits(&s.bs, false);
}

void EncodeMb(QelH264EncSLyrData* lyr, QelH264EncSlice* slice, uint32_t a, bool upper)
{
    if (upper)
        QelEncodeMbEl_(lyr, slice, a, 0);
    else
        QelEncodeMbBl_(lyr, slice, a, ForceIntra(lyr, a));
}

} // namespace

void QelEncodeSlice(QelH264Encoder* encoder, QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice,
                    uint32_t* lastMbOut, uint32_t maxSliceSize, bool annexB)
{
    QelH264EncSLyrData* lyr = sqLyrData;
    QelSlice& s = slice->core;
    QelBitstream* bs = &s.bs;
    const uint8_t qp = uint8_t(lyr->rc ? lyr->rc->frameQp : lyr->qp);
    s.qp = qp;
    if (lyr->dblkOffsetOn)
        s.slice_alpha_c0_offset_div2 = s.slice_beta_offset_div2 = tblDblkBOffset[qp];
    slice->prevQp = qp;
    s.codecVersion = QelH264EncoderGetActiveCodecVersion(encoder);
    const bool upper = lyr->dependencyId != 0 || lyr->qualityId != 0;
    if (upper)
    {
        // A skipped slice covers the region's remaining macroblocks only.
        if (s.slice_skip_flag)
            s.num_mbs_in_slice_minus1 = slice->lastMbInRegion - s.first_mb_in_slice;
        QelPutSliceHeaderSvc(lyr, &s, annexB);
        if (s.slice_skip_flag)
        {
            SkippedSlice(lyr, slice, lastMbOut);
            return;
        }
    }
    else
        QelPutSliceHeaderAvc(lyr, &s, annexB);
    if (!upper && slice->skipPicture)
    {
        AllSkip(lyr, slice, lastMbOut);
        return;
    }
    const bool cabac = lyr->pps->entropy_coding_mode_flag != 0;
    const bool pSlice = s.slice_type % 10 == 0;
    if (pSlice)
        QelInitME(lyr, slice);
    const uint32_t first = s.first_mb_in_slice;
    const uint64_t limit = maxSliceSize > 10 ? maxSliceSize - 10 : 0;
    uint16_t skipRun = 0;
    uint32_t residual = 0, n = 0;
    if (cabac)
        StartCabac(slice);
    QelBitstream snapshot = *bs;
    QelH264EncCabac coder = slice->cabac;
    for (;; ++n)
    {
        const uint32_t a = first + n;
        QelSliceInit(&s, a, lyr->availWork[a], lyr->mbWidth);
        uint32_t bits = 0;
        Window window;
        if (cabac)
        {
            // The stream as it stood before the previous macroblock's
            // end_of_slice_flag 0, which leaves with this macroblock.
            snapshot = *bs;
            coder = slice->cabac;
            if (n > 0)
                QelPutBacLast_(&slice->cabac, bs, 0);
            QelInitNeighborMbCabac(&lyr->mb[a], lyr->availWork[a], lyr->mbWidth, &s);
            EncodeMb(lyr, slice, a, upper);
            QelPutMbDataCabac(lyr, slice, a, &bits);
        }
        else
        {
            QelInitNeighborMbCavlc(&lyr->mb[a], lyr->availWork[a], lyr->mbWidth, s.nbMv, s.nbRef);
            EncodeMb(lyr, slice, a, upper);
            // The neighbours' coefficient counts, read only for a macroblock
            // that is not skipped (most of a steady P picture is).
            QelEncCavlcNeighbors nb;
            if (!pSlice || lyr->mb[a].mode != QEL_CODEC_MB_P_SKIP)
                QelEncInitNeighborMbCavlc_(lyr->mb, a, lyr->availWork[a], lyr->mbWidth, &nb);
            QelPutMbDataCavlc(lyr, slice, &nb, a, &bits, &snapshot, &skipRun);
        }
        SaveWindow(*bs, snapshot.byteIndex, &window);
        QelMakeRbsp(bs);
        // For CABAC the bits still pending in the coder count too.
        const uint64_t size = bs->byteIndex + (cabac ? slice->cabac.bitsOutstanding / 8 : 0);
        const bool full = size >= limit;
        if (full && n > 0)
        {
            // Out again, to start the next slice; its first macroblock stays
            // whatever its size, so every slice advances.
            slice->qpSum -= lyr->mb[a].qpY;
            QelMbReset_(&lyr->mb[a]);
            RestoreWindow(bs, window);
            *bs = snapshot;
            slice->cabac = coder;
            // A pending run was written in front of the snapshot; an empty
            // one went out with the macroblock.
            skipRun = 0;
            break;
        }
        residual += bits;
        if (full || a + 1 > slice->lastMbInRegion)
        {
            ++n;
            break;
        }
    }
    if (cabac)
    {
        QelPutBacLast_(&slice->cabac, bs, 1);
        QelEncCabacEnd_(&slice->cabac, bs);
    }
    else if (skipRun != 0)
        QelPutUe16(bs, skipRun);
    QelPutSliceTrailingBits(bs, cabac);
    slice->numMbsEncoded += n;
    *lastMbOut = first + n - 1;
    slice->residualBits += residual;
}
