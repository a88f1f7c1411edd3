/*
 * Predicts H.264 motion vectors from cached neighbour data and computes the limits those vectors
 * must keep. The predictors fetch neighbours A, B and C as vector and reference pairs, put D in
 * place of a missing C, apply the partition's directional rule if one fits, and otherwise end in
 * Choose. They keep no state, so the caller must have filled nbMv and nbRef for the current
 * macroblock first. The bounds and the constrained-intra filters work apart from them, on picture
 * sizes and macroblock records.
 */
#include "QelMvPred.h"

const uint8_t QelTblMVIdx[16] = {7, 8, 13, 14, 9, 10, 15, 16, 19, 20, 25, 26, 21, 22, 27, 28};
const uint8_t QelTblNeighborMvIdx[16] = {7,  8,  13, 14, 9,  10, 15, 16,
                                         19, 20, 25, 26, 21, 22, 27, 28};
// In the 6-wide vector grid A, B, C and D lie 1, 6, 5 and 7 entries before the block itself: block
// 3 is at 14, so they are 13, 8, 9 and 7.
const uint8_t QelTblMVAIdx[16] = {6, 7, 12, 13, 8, 9, 14, 15, 18, 19, 24, 25, 20, 21, 26, 27};
const uint8_t QelTblMVBIdx[16] = {1, 2, 7, 8, 3, 4, 9, 10, 13, 14, 19, 20, 15, 16, 21, 22};
const uint8_t QelTblMVCIdx[16] = {2, 3, 8, 9, 4, 5, 10, 11, 14, 15, 20, 21, 16, 17, 22, 23};
const uint8_t QelTblMVDIdx[16] = {0, 1, 6, 7, 2, 3, 8, 9, 12, 13, 18, 19, 14, 15, 20, 21};
// References are kept per 8x8 block in a 4-wide grid, so a neighbour inside the same quadrant maps
// to that quadrant's own entry: A of block 1 is 5, as is block 0.
const uint8_t QelTblRefIdxAIdx[16] = {4, 5, 4, 5, 5, 6, 5, 6, 8, 9, 8, 9, 9, 10, 9, 10};
const uint8_t QelTblRefIdxBIdx[16] = {1, 1, 5, 5, 2, 2, 6, 6, 5, 5, 9, 9, 6, 6, 10, 10};
const uint8_t QelTblRefIdxCIdx[16] = {1, 2, 5, 6, 2, 3, 6, 7, 5, 6, 9, 10, 6, 7, 10, 11};
const uint8_t QelTblRefIdxDIdx[16] = {0, 1, 4, 5, 1, 2, 5, 6, 4, 5, 8, 9, 5, 6, 9, 10};
const uint8_t QelTblRefIdx[16] = {5, 6, 9, 10};
const uint8_t QelTblNeighborRefIdxIdx[16] = {5, 6, 9, 10};

namespace
{
constexpr int16_t kNotAvailable = -2;

int16_t Median(int16_t a, int16_t b, int16_t c)
{
    const int16_t lo = a < b ? a : b;
    const int16_t hi = a < b ? b : a;
    // Clamps c between the other two: for 3, 9, 5 the range is 3 to 9 and the result 5.
    return c < lo ? lo : (c > hi ? hi : c);
}

struct Neighbour
{
    QelMv mv;
    int32_t ref;
};

// The common end of both predictors: the median unless exactly one
// neighbour uses the same reference, or only A is there at all.
QelMv Choose(const Neighbour& a, const Neighbour& b, const Neighbour& c, int32_t refIdx)
{
    const int n = (a.ref == refIdx) + (b.ref == refIdx) + (c.ref == refIdx);
    if (n == 1)
        return a.ref == refIdx ? a.mv : (b.ref == refIdx ? b.mv : c.mv);
    // If A is the only neighbour present and its reference matches, n is 1 and its vector was
    // returned above, so only the case without a match remains.
    if (n == 0 && c.ref == kNotAvailable && b.ref == kNotAvailable && a.ref != kNotAvailable)
        return a.mv;
    // Put together in a register and stored whole: callers load the vector
    // as one 4-byte word at once, which two 2-byte stores just before cannot
    // forward (a stall of a dozen cycles, for most skipped macroblocks).
    const uint32_t packed = uint32_t(uint16_t(Median(a.mv.x, b.mv.x, c.mv.x))) |
                            uint32_t(uint16_t(Median(a.mv.y, b.mv.y, c.mv.y))) << 16;
    QelMv mv;
    // Relies on little-endian order to put the low half in x. The uint16_t casts stop a negative x
    // from spreading into y: (-1, 2) packs to 0x0002FFFF.
    std::memcpy(&mv, &packed, sizeof mv);
    return mv;
}

uint8_t Filter(const QelMb* mb, const uint32_t back[4], uint8_t availability)
{
    static constexpr uint8_t kBits[4] = {QEL_NB_A, QEL_NB_B, QEL_NB_C, QEL_NB_D};
    // The bit is tested before the record is read, since a missing neighbour may lie outside the
    // array. QEL_CODEC_MB_I_BL (10) exceeds 9 too and is dropped like the inter kinds.
    for (int i = 0; i < 4; ++i)
        if ((availability & kBits[i]) && (mb - back[i])->mode > 9)
            availability &= uint8_t(~kBits[i]);
    return availability;
}

void FillBounds(uint32_t size, int32_t step, int32_t below, int32_t above, int16_t* minimum,
                int16_t* maximum)
{
    int32_t term = 0;
    for (uint32_t i = 0; i < (size >> 4); ++i, term -= step)
    {
        minimum[i] = int16_t(term - below);
        maximum[i] = int16_t(term + above);
    }
}
} // namespace

void QelMvInitConstraints_(uint32_t width, uint32_t height, int16_t* minX, int16_t* maxX,
                           int16_t* minY, int16_t* maxY)
{
    // For width 320, column 19 gets -1288 to 72: from x = 304, a block may start between -18 and
    // 322.
    FillBounds(width, 64, 72, int32_t(4 * width + 8), minX, maxX);
    FillBounds(height, 64, 72, int32_t(4 * height + 8), minY, maxY);
}

void QelMvInitSr_(uint32_t width, uint32_t height, int16_t* minX, int16_t* maxX, int16_t* minY,
                  int16_t* maxY)
{
    // For width 320, column 19 gets -312 to 24, so a block may start between -8 and 328.
    FillBounds(width, 16, 8, int32_t(width + 8), minX, maxX);
    FillBounds(height, 16, 8, int32_t(height + 8), minY, maxY);
}

uint8_t QelConstrainedPred16x16_(const QelMb* mb, uint32_t widthInMbs, uint8_t availability)
{
    // The order must match kBits in Filter: A, B, C, D.
    const uint32_t back[4] = {1, widthInMbs, widthInMbs - 1, widthInMbs + 1};
    return Filter(mb, back, availability);
}

uint8_t QelConstrainedPred4x4_(const QelMb* mb, uint32_t distA, uint32_t distB, uint32_t distC,
                               uint32_t distD, uint8_t availability)
{
    const uint32_t back[4] = {distA, distB, distC, distD};
    return Filter(mb, back, availability);
}

uint8_t QelConstrainedPred8x8_(const QelMb* mb, uint32_t distA, uint32_t distB, uint32_t distC,
                               uint32_t distD, uint8_t availability)
{
    return QelConstrainedPred4x4_(mb, distA, distB, distC, distD, availability);
}

void QelDeriveMVP(const QelMv nbMv[30], const int16_t nbRef[12], uint32_t shape, int32_t refIdx,
                  uint32_t quadrant, uint32_t subBlock, uint32_t widthStep, QelMv* out)
{
    const uint32_t k = (4 * quadrant + subBlock) & 15;
    const Neighbour a{nbMv[QelTblMVAIdx[k]], nbRef[QelTblRefIdxAIdx[k]]};
    const Neighbour b{nbMv[QelTblMVBIdx[k]], nbRef[QelTblRefIdxBIdx[k]]};
    const Neighbour d{nbMv[QelTblMVDIdx[k]], nbRef[QelTblRefIdxDIdx[k]]};
    Neighbour c = d;
    if (shape == QEL_MVP_SHAPE_16x8)
    {
        // The lower partition's C lies in the macroblock to the right.
        if (quadrant == 0)
            c = Neighbour{nbMv[5], nbRef[3]};
    }
    else
    {
        // An 8-wide partition takes C from its top-right block: quadrant 0 with widthStep 1 gives
        // kc 1 and position 3, above quadrant 1.
        const uint32_t kc = (k + widthStep) & 15;
        const uint32_t position = QelTblMVCIdx[kc];
        // 9 and 21: the top-left block of quadrant 1 or 3, decoded later.
        if (position != 9 && position != 21)
            c = Neighbour{nbMv[position], nbRef[QelTblRefIdxCIdx[kc]]};
    }
    // Positions 11, 17 and 23, right of the macroblock, also end here, because ClearCaches sets
    // their references, entries 7 and 11, to -2.
    if (c.ref == kNotAvailable)
        c = d;

    if (shape == QEL_MVP_SHAPE_16x8)
    {
        if (quadrant == 0 && b.ref == refIdx)
        {
            *out = b.mv;
            return;
        }
        if (quadrant != 0 && a.ref == refIdx)
        {
            *out = a.mv;
            return;
        }
    }
    else if (shape == QEL_MVP_SHAPE_8x16)
    {
        if (quadrant == 0 && a.ref == refIdx)
        {
            *out = a.mv;
            return;
        }
        // c may already hold D here, so the right partition can take D's vector.
        if (quadrant != 0 && c.ref == refIdx)
        {
            *out = c.mv;
            return;
        }
    }
    *out = Choose(a, b, c, refIdx);
}

void QelDeriveMVP16x16(const QelMv nbMv[30], const int16_t nbRef[12], int32_t refIdx, QelMv* out)
{
    // Reads only the first entries of each neighbour. QelDeriveSkipMVFromNeighbours fills nothing
    // else, so reading another entry here would use uninitialised memory.
    const Neighbour a{nbMv[6], nbRef[4]};
    const Neighbour b{nbMv[1], nbRef[1]};
    Neighbour c{nbMv[5], nbRef[3]};
    if (c.ref == kNotAvailable)
        c = Neighbour{nbMv[0], nbRef[0]};
    *out = Choose(a, b, c, refIdx);
}

void QelDeriveSkipMV(const QelMv nbMv[30], const int16_t nbRef[12], uint8_t availability,
                     QelMv* out)
{
    // A zero vector counts only with reference 0; a still neighbour with reference 1 goes on to
    // the 16x16 predictor.
    if (!(availability & QEL_NB_A) || !(availability & QEL_NB_B) ||
        (nbRef[4] == 0 && QelMvZero(&nbMv[6])) || (nbRef[1] == 0 && QelMvZero(&nbMv[1])))
    {
        *out = QelMv{0, 0};
        return;
    }
    QelDeriveMVP16x16(nbMv, nbRef, 0, out);
}
