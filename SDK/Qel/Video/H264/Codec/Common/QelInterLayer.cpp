/*
 * Derives where enhancement-layer samples fall in a base layer, and presets enhancement macroblock
 * records from base records. QelResamplingInfoInit must fill the parameter record before the four
 * position getters read it; all of them share one fixed-point formula. QelPredictFromBl_ walks
 * enhancement addresses and looks up the base record, while QelPredictToEl_ walks base addresses
 * and writes the records they cover. Both end in the same per-macroblock helpers, one for doubled
 * size and one for equal size.
 */
#include "QelInterLayer.h"

#include <cstring>

#include "QelUpsample.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

uint32_t CeilLog2(uint32_t v)
{
    uint32_t n = 0;
    while (n < 32 && (uint64_t(1) << n) < v)
        ++n;
    return n;
}

// Shifts below 5 would come from sizes no picture has; they are held at 5
// so that no shift is negative.
int32_t Shift(uint8_t levelIdc, uint32_t ref)
{
    // Above level 30 the shift shrinks as the reference grows, so ref << shift stays within 32
    // bits: ref 960 gives 31 - 10 = 21, and 960 << 21 is below 2^31.
    const int32_t s = levelIdc <= 30 ? 16 : 31 - int32_t(CeilLog2(ref));
    return s < 5 ? 5 : s;
}

// A zero scaled size yields 0 instead of a division trap.
uint32_t Div(uint32_t num, uint32_t den)
{
    return den == 0 ? 0 : num / den;
}

// Dropping only shift - 4 bits leaves four fraction bits, hence sixteenths; Shift's minimum of 5
// keeps that count positive.
int32_t Position(int32_t v, int32_t offset, int32_t scale, int32_t add, int32_t shift,
                 int32_t delta)
{
    // 64-bit so that no intermediate overflows; >> of a negative value
    // rounds towards minus infinity.
    const int64_t p = (int64_t(v - offset) * scale + add) >> (shift - 4);
    return int32_t(p - delta);
}

// Relies on the mode enumeration placing every intra mode below the first inter one.
bool Intra(const QelMb* mb)
{
    return mb->mode < QEL_CODEC_MB_FIRST_INTER;
}

void PresetCommon(QelMb* el, const QelMb* bl)
{
    el->mode = QEL_CODEC_MB_I_BL;
    // The base's own flag counts too, so a residual from a lower layer still propagates through a
    // base with no coefficients.
    el->residual_prediction_flag = bl->cbp != 0 || bl->residual_prediction_flag ? 1 : 0;
}

// One enhancement macroblock over quadrant t of its base macroblock.
void QelMbPredictFromBl1To2_(QelMb* el, const QelMb* bl, uint32_t t)
{
    PresetCommon(el, bl);
    el->mb_type = 0;
    if (Intra(bl))
    {
        // Doubling in unsigned arithmetic avoids signed overflow and wraps to 16 bits: -3 becomes
        // 65533, then 131066, stored as -6. Only vector 0 is written for an intra base.
        el->mv[0].x = int16_t(uint16_t(bl->mv[4 * t].x) * 2u);
        el->mv[0].y = int16_t(uint16_t(bl->mv[4 * t].y) * 2u);
        return;
    }
    el->mode = INTER_BL;
    memset(el->ref_idx_l0, bl->ref_idx_l0[t], sizeof el->ref_idx_l0);
    QelInterMvFromBl1To2_SSE2_(el->mv, bl->mv + 4 * t);
    // An 8x8 quadrant grows to a whole macroblock, so its sub-partition number serves as the
    // macroblock type: 1 (8x4) becomes 1 (16x8). Type 3 gives four 8x8 parts, each unsplit. For
    // other base types the quadrant lies inside one partition, so type 0 stands.
    if (bl->mb_type == 3 || bl->mb_type == 4)
    {
        const uint8_t sub = bl->sub_mb_type[t];
        if (sub > 3)
            QelDoAssert_("mbBl->sub_mb_type[partIdxBl] == QEL_SMB_P_L0_4x4",
                         "QelMbPredictFromBl1To2_", __FILE__, __LINE__);
        el->mb_type = sub;
        if (sub == 3)
            memset(el->sub_mb_type, 0, sizeof el->sub_mb_type);
    }
}

void QelMbPredictFromBl1To1_(QelMb* el, const QelMb* bl)
{
    PresetCommon(el, bl);
    el->mb_type = bl->mb_type;
    memcpy(el->ref_idx_l0, bl->ref_idx_l0, sizeof el->ref_idx_l0);
    memcpy(el->mv, bl->mv, sizeof el->mv);
    // References and vectors are already copied here, so an intra base passes them on while the
    // mode stays I_BL.
    if (Intra(bl))
        return;
    el->mode = INTER_BL;
    if (bl->mode == QEL_CODEC_MB_P_SKIP)
        el->mb_type = 0;
    else
        memcpy(el->sub_mb_type, bl->sub_mb_type, sizeof el->sub_mb_type);
}

} // namespace

void QelResamplingInfoInit(QelResamplingInfo* info, uint8_t level_idc, uint32_t scaledW,
                           uint32_t scaledH, uint32_t refW, uint32_t refH, int32_t phaseX,
                           int32_t phaseY, int32_t refPhaseX, int32_t refPhaseY)
{
    const int32_t sx = Shift(level_idc, refW), sy = Shift(level_idc, refH);
    info->shiftX = sx;
    info->shiftY = sy;
    // Adding half the divisor rounds to nearest. With shift 16, 176 over 352 gives scale 32768 and
    // addX 16384 + 2048 = 18432, so column 0 maps to (18432 >> 12) - 8 = -4 and column 1 to 4.
    info->scaleX = int32_t(Div((refW << sx) + scaledW / 2, scaledW));
    info->scaleY = int32_t(Div((refH << sy) + scaledH / 2, scaledH));
    info->addX = int32_t(Div((refW << (sx - 1)) + scaledW / 2, scaledW) + (1u << (sx - 5)));
    info->addY = int32_t(Div((refH << (sy - 1)) + scaledH / 2, scaledH) + (1u << (sy - 5)));
    // The phase moves the sample centre in quarters; phase 0 reduces to the luma formula.
    info->addXC = int32_t(Div(((refW * uint32_t(2 + phaseX)) << (sx - 2)) + scaledW / 2, scaledW) +
                          (1u << (sx - 5)));
    info->addYC = int32_t(Div(((refH * uint32_t(2 + phaseY)) << (sy - 2)) + scaledH / 2, scaledH) +
                          (1u << (sy - 5)));
    info->deltaX = info->deltaY = 8;
    info->deltaXC = 4 * (2 + refPhaseX);
    info->deltaYC = 4 * (2 + refPhaseY);
}

int32_t QelResamplingInfoGetBlPtX_(const QelResamplingInfo* info, int32_t x, int32_t offsetX)
{
    return Position(x, offsetX, info->scaleX, info->addX, info->shiftX, info->deltaX);
}

int32_t QelResamplingInfoGetBlPtY_(const QelResamplingInfo* info, int32_t y, int32_t offsetY)
{
    return Position(y, offsetY, info->scaleY, info->addY, info->shiftY, info->deltaY);
}

int32_t QelResamplingInfoGetBlPtXC_(const QelResamplingInfo* info, int32_t x, int32_t offsetX)
{
    return Position(x, offsetX, info->scaleX, info->addXC, info->shiftX, info->deltaXC);
}

int32_t QelResamplingInfoGetBlPtYC_(const QelResamplingInfo* info, int32_t y, int32_t offsetY)
{
    return Position(y, offsetY, info->scaleY, info->addYC, info->shiftY, info->deltaYC);
}

QelH264Status QelPredictFromBl_(uint32_t sMode, QelMb* mbsEl, const void*, const QelMb* mbsBl,
                                const void*, uint32_t firstMbAddr, uint32_t endMbAddr,
                                int32_t rightOffsetMbs, int32_t bottomOffsetMbs,
                                uint32_t widthInMbsEl, uint32_t heightInMbsEl,
                                uint32_t widthInMbsBl)
{
    if (sMode > 1)
        return QEL_H264_STATUS_UnsupportedSpatialScalability;
    // Signed 64-bit lets a margin wider than the picture go negative, which skips every record.
    // Negative offsets count as no margin.
    const int64_t lastCol = int64_t(widthInMbsEl) - 1 - (rightOffsetMbs > 0 ? rightOffsetMbs : 0);
    const int64_t lastRow =
        int64_t(heightInMbsEl) - 1 - (bottomOffsetMbs > 0 ? bottomOffsetMbs : 0);
    for (uint32_t a = firstMbAddr; a < endMbAddr; ++a)
    {
        const uint32_t c = a % widthInMbsEl, r = a / widthInMbsEl;
        if (c > lastCol || r > lastRow)
            continue;
        // The low bits of column and row pick the quadrant: with widths 22 and 11, address 27 is
        // column 5, row 1, so base record 2, quadrant 3.
        if (sMode == 1)
            QelMbPredictFromBl1To2_(&mbsEl[a], &mbsBl[(r / 2) * widthInMbsBl + c / 2],
                                    (c & 1) + 2 * (r & 1));
        else
            QelMbPredictFromBl1To1_(&mbsEl[a], &mbsBl[r * widthInMbsBl + c]);
    }
    return QEL_H264_STATUS_Success;
}

// The quadrant indexes the base arrays unchecked, so it must be 0..3.
void QelPredictMbFromBl1To2_(QelMb* mbEl, const QelMb* mbBl, uint32_t quadrant)
{
    QelMbPredictFromBl1To2_(mbEl, mbBl, quadrant);
}

QelH264Status QelPredictToEl_(uint32_t sMode, const QelMb* mbsBl, const void*, QelMb* mbsEl,
                              const void*, uint32_t widthInMbsBl, uint32_t firstMbAddrBl,
                              uint32_t endMbAddrBl)
{
    if (sMode > 1)
        return QEL_H264_STATUS_UnsupportedSpatialScalability;
    for (uint32_t b = firstMbAddrBl; b < endMbAddrBl; ++b)
    {
        if (sMode == 0)
        {
            QelMbPredictFromBl1To1_(&mbsEl[b], &mbsBl[b]);
            continue;
        }
        // The enhancement row is taken as exactly twice the base width, without margins: for width
        // 11, base 13 is x 2, y 1, and quadrant 3 lands at 3 * 22 + 5 = 71.
        const uint32_t x = b % widthInMbsBl, y = b / widthInMbsBl, w = 2 * widthInMbsBl;
        for (uint32_t t = 0; t < 4; ++t)
            QelMbPredictFromBl1To2_(&mbsEl[(2 * y + t / 2) * w + 2 * x + t % 2], &mbsBl[b], t);
    }
    return QEL_H264_STATUS_Success;
}
