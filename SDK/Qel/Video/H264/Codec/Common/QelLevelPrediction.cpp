// Level prediction of quality layers and the encoder's subtraction of the
// base layer's coefficients.
#include "QelLevelPrediction.h"

// Carries coefficient data between a base layer and the current macroblock in two directions. Two
// entry points rescale base levels for the QP difference and add them, over whole planes or for
// just the first level of each 4x4 block. The third reweights dequantised base coefficients and
// subtracts them from the encoder's. Sums on both paths wrap at 16 bits instead of saturating.
const QelBlkOffset QelTblOffsetBlk[16] = {{0, 0}, {4, 0},  {0, 4},  {4, 4},  {8, 0},  {12, 0},
                                          {8, 4}, {12, 4}, {0, 8},  {4, 8},  {0, 12}, {4, 12},
                                          {8, 8}, {12, 8}, {8, 12}, {12, 12}};
const uint8_t QelTblBlkIdxToBlkAddr[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

namespace
{

constexpr int64_t kScale[6] = {8, 9, 10, 11, 13, 14};

// Unsigned arithmetic makes the wrap well defined: 32767 plus 1 gives -32768.
int16_t Add16(int16_t a, int32_t b)
{
    return int16_t(uint16_t(uint32_t(uint16_t(a)) + uint32_t(b)));
}

void AddPlane(int16_t* lev, uint32_t pitchLev, const int16_t* bl, uint32_t pitchBl, uint32_t n,
              uint32_t qp, uint32_t qpBl)
{
    for (uint32_t r = 0; r < n; ++r)
        for (uint32_t c = 0; c < n; ++c)
            lev[r * pitchLev + c] =
                Add16(lev[r * pitchLev + c], QelScaleLevelBl_(bl[r * pitchBl + c], qp, qpBl));
}

// normAdjust4x4 for qP % 6 = 4.
int32_t Weight(uint32_t row, uint32_t col)
{
    if ((row & 1) == 0 && (col & 1) == 0)
        return 16;
    if ((row & 1) == 1 && (col & 1) == 1)
        return 25;
    return 20;
}

void SubtractBlock(int16_t* coef, uint32_t pitchCoef, const int16_t* dq, uint32_t pitchDq)
{
    // The weight depends on the position in the 4x4 block, so dq must point at a block's first
    // coefficient. A value of 64 subtracts 16 at (0, 0), 20 at (0, 1) and 25 at (1, 1).
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t c = 0; c < 4; ++c)
            coef[r * pitchCoef + c] =
                Add16(coef[r * pitchCoef + c], -((dq[r * pitchDq + c] * Weight(r, c) + 32) >> 6));
}

} // namespace

// Equal QPs give s = 54, hence 8 * 2^9 >> 12, which returns v unchanged; qpBl 6 higher doubles it.
// qp may exceed qpBl by at most 54, or the table index goes negative.
int16_t QelScaleLevelBl_(int16_t v, uint32_t qp, uint32_t qpBl)
{
    // 64-bit, so that the low 16 bits are those of the exact value.
    const int32_t s = int32_t(qpBl) - int32_t(qp) + 54;
    // Multiplies by the power of two because v may be negative.
    const int64_t scaled = int64_t(v) * kScale[s % 6] * (int64_t(1) << (s / 6));
    return int16_t(uint16_t(uint64_t(scaled >> 12)));
}

void QelAddScaledCoefsBl_(int16_t* levY, int16_t* levU, int16_t* levV, uint32_t pitchLevY,
                          uint32_t pitchLevC, const int16_t* blY, const int16_t* blU,
                          const int16_t* blV, uint32_t pitchBlY, uint32_t pitchBlC, uint32_t qpY,
                          uint32_t qpC, uint32_t qpYBl, uint32_t qpCBl)
{
    AddPlane(levY, pitchLevY, blY, pitchBlY, 16, qpY, qpYBl);
    AddPlane(levU, pitchLevC, blU, pitchBlC, 8, qpC, qpCBl);
    AddPlane(levV, pitchLevC, blV, pitchBlC, 8, qpC, qpCBl);
}

void QelAddScaledCoefsDcBl_(QelSlice* slice, const int16_t* blY, const int16_t* blU,
                            const int16_t* blV, uint32_t pitchBlY, uint32_t pitchBlC, uint32_t qpY,
                            uint32_t qpC, uint32_t qpYBl, uint32_t qpCBl)
{
    for (uint32_t blk = 0; blk < 16; ++blk)
    {
        const QelBlkOffset o = QelTblOffsetBlk[blk];
        // Blocks are visited in index order but stored by raster address: block 2, at x 0, y 4,
        // goes to entry 4.
        int16_t& dc = slice->dcY[QelTblBlkIdxToBlkAddr[blk]];
        dc = Add16(dc, QelScaleLevelBl_(blY[o.y * pitchBlY + o.x], qpY, qpYBl));
    }
    for (uint32_t k = 0; k < 4; ++k)
    {
        const uint32_t at = 4 * (k >> 1) * pitchBlC + 4 * (k & 1);
        slice->dcU[k] = Add16(slice->dcU[k], QelScaleLevelBl_(blU[at], qpC, qpCBl));
        slice->dcV[k] = Add16(slice->dcV[k], QelScaleLevelBl_(blV[at], qpC, qpCBl));
    }
}

void QelSubtractScaledCoefsDqBl_(const QelImage* dqImgBl, const QelMb* mbsBl, QelSlice* slice)
{
    const QelMb& mb = mbsBl[slice->mbAddr];
    const int16_t* y = dqImgBl->resY[0] + mb.reconOffsetY;
    for (uint32_t blk = 0; blk < 16; ++blk)
    {
        const QelBlkOffset o = QelTblOffsetBlk[blk];
        const uint32_t k = blk & 3;
        // Each coefEncY entry holds an 8x8 quarter with row pitch 8. Block 6 is k = 2 of quarter
        // 1, so it starts at coefficient 32.
        SubtractBlock(slice->coefEncY[blk >> 2] + 4 * (k >> 1) * 8 + 4 * (k & 1), 8,
                      y + o.y * dqImgBl->pitchY + o.x, dqImgBl->pitchY);
    }
    const int16_t* planes[2] = {dqImgBl->resU + mb.reconOffsetC, dqImgBl->resV + mb.reconOffsetC};
    int16_t(*coef[2])[16] = {slice->coefEncU, slice->coefEncV};
    int16_t* dc[2] = {slice->dcU, slice->dcV};
    for (int p = 0; p < 2; ++p)
        for (uint32_t k = 0; k < 4; ++k)
        {
            const int16_t* block = planes[p] + 4 * (k >> 1) * dqImgBl->pitchC + 4 * (k & 1);
            SubtractBlock(coef[p][k], 4, block, dqImgBl->pitchC);
            // The chroma DC is kept apart from the block's coefficients and has its own weight,
            // half rounded up: 5 subtracts 3.
            dc[p][k] = Add16(dc[p][k], -((block[0] + 1) >> 1));
        }
}
