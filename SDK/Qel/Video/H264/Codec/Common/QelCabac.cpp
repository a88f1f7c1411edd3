// CABAC context initialisation, the context-selection rules that depend on
// neighbours, and the small arithmetic-coder helpers.
#include "QelCabac.h"

#include <cstdlib>

#include "QelCabacTablesInternal.h"
#include "QelIntraPred.h"
#include "QelSlice.h"

// Next probability state, indexed by the state for an LPS and by 64 + state for an MPS: state 10
// goes to 8 or to 11. The MPS half stops at 62, and 63 leads only to itself. At state 0 an LPS
// also swaps the MPS value, which this table does not express.
const uint8_t tblNextIdx[128] = {
    // transIdxLPS
    0, 0, 1, 2, 2, 4, 4, 5, 6, 7, 8, 9, 9, 11, 11, 12, 13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21,
    21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33, 33, 33, 34,
    34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
    // transIdxMPS
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
    27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50,
    51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 62, 63};

// Grid position 6 + 5 row + column of each luma 4x4 block, and 4 + 3 row +
// column of each chroma AC block.
const uint8_t QelTblCbfIdxCat12[16] = {6, 7, 11, 12, 8, 9, 13, 14, 16, 17, 21, 22, 18, 19, 23, 24};
// Row 0 and column 0 of the grid are left free for the neighbouring macroblocks, so the left block
// (index - 1) and the upper one (index - 3) exist for every entry.
const uint8_t QelTblCbfIdxCat4[4] = {4, 5, 7, 8};

// Table 9-43, frame columns: ctxIdxInc of significant_coeff_flag and
// last_significant_coeff_flag of 8x8 blocks by scan position.
const uint8_t QelTblScfCtxIdxInc8x8[63] = {
    0,  1,  2, 3, 4, 5,  5,  4,  4,  3, 3, 4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
    3,  6,  7, 7, 7, 8,  9,  10, 9,  8, 7, 7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
    14, 10, 9, 8, 6, 11, 12, 13, 11, 6, 9, 14, 10, 9,  11, 12, 13, 11, 14, 10, 12};
// There are 63 entries because no flag is coded for the last of the 64 positions. The increments
// run from 0 to 8, against 0 to 14 in the table above.
const uint8_t QelTblLastScfCtxIdxInc8x8[63] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};

// First slot of each block category in the order luma DC, luma AC, luma 4x4, chroma DC, chroma AC,
// luma 8x8. The 8x8 entry comes last although its slots precede the chroma ones. These numbers
// must agree with the slots in kGroups, as must the two tables below.
const uint16_t QelCtxSigSlot[6] = {81, 96, 110, 140, 143, 125};
const uint16_t QelCtxLastSlot[6] = {157, 172, 186, 216, 219, 201};
const uint16_t QelCtxLevelSlot[6] = {233, 243, 253, 273, 282, 263};

namespace
{
// How a group picks its row: an I row and three cabac_init_idc rows, or the
// three cabac_init_idc rows only (groups of P slices; mb_skip_flag, which
// every slice type takes by cabac_init_idc), or one row for every slice type.
enum Rows : uint8_t
{
    kIAndIdc,
    kIdcOnly,
    kOneRow,
};

// A run of count consecutive slots starting at slot, together with the table that holds their (m,
// n) pairs.
struct Group
{
    uint16_t slot;
    uint16_t count;
    Rows rows;
    const int8_t* pairs; // row-major, rowStride pairs a row
    // Kept apart from count, since a table row may hold more pairs than the group uses.
    uint16_t rowStride;
};

// A pair is two bytes, so half the byte size of a row is its number of pairs: a row of kQpDelta
// has 8 bytes and gives a stride of 4.
#define QEL_GROUP(slot, count, rows, table)                                                        \
    Group                                                                                          \
    {                                                                                              \
        slot, count, rows, &table[0][0][0], sizeof(table[0]) / 2                                   \
    }

constexpr int8_t kQpDelta[1][4][2] = {{{0, 41}, {0, 63}, {0, 63}, {0, 63}}};
constexpr int8_t kTransform8x8I[1][3][2] = {{{31, 21}, {31, 31}, {25, 50}}};
// Slots 30-31 are a spare copy of 32-33.
constexpr int8_t kIntraModes[1][4][2] = {{{13, 41}, {3, 62}, {13, 41}, {3, 62}}};
constexpr int8_t kChromaPred[1][4][2] = {{{-9, 83}, {4, 86}, {0, 97}, {-7, 72}}};
constexpr int8_t kMotionPred[1][1][2] = {{{-6, 67}}};
constexpr int8_t kResidualPred[1][2][2] = {{{-23, 104}, {-35, 106}}};

// Groups of base-layer contexts in slot order; mb_type, transform_size_8x8
// and the scalable-extension contexts are handled apart.
const Group kGroups[] = {
    QEL_GROUP(QEL_CTX_MB_SKIP, 3, kIdcOnly, tblInitMbSkipFlag),
    QEL_GROUP(QEL_CTX_CBP_LUMA, 4, kIAndIdc, tblInitCbpL),
    QEL_GROUP(QEL_CTX_CBP_CHROMA, 8, kIAndIdc, tblInitCbpC),
    QEL_GROUP(QEL_CTX_MB_QP_DELTA, 4, kOneRow, kQpDelta),
    QEL_GROUP(QEL_CTX_INTRA_SPARE, 4, kOneRow, kIntraModes),
    QEL_GROUP(QEL_CTX_CHROMA_PRED, 4, kOneRow, kChromaPred),
    QEL_GROUP(QEL_CTX_REF_IDX, 6, kIdcOnly, tblInitRefIdxL0),
    Group{QEL_CTX_MVD_X, 7, kIdcOnly, &tblInitMvdL0[0][0][0][0], 7},
    Group{QEL_CTX_MVD_Y, 7, kIdcOnly, &tblInitMvdL0[1][0][0][0], 7},
    QEL_GROUP(QEL_CTX_SUB_MB_TYPE, 3, kIdcOnly, tblInitSubMbType),
    QEL_GROUP(QEL_CTX_CBF + 0, 4, kIAndIdc, tblInitCbfLumaDC),
    QEL_GROUP(QEL_CTX_CBF + 4, 4, kIAndIdc, tblInitCbfLumaAC),
    QEL_GROUP(QEL_CTX_CBF + 8, 4, kIAndIdc, tblInitCbfLuma4x4),
    QEL_GROUP(QEL_CTX_CBF + 12, 4, kIAndIdc, tblInitCbfChromaDC),
    QEL_GROUP(QEL_CTX_CBF + 16, 4, kIAndIdc, tblInitCbfChromaAC),
    QEL_GROUP(81, 15, kIAndIdc, tblInitScfLumaDC),
    QEL_GROUP(96, 14, kIAndIdc, tblInitScfLmuaAC),
    QEL_GROUP(110, 15, kIAndIdc, tblInitScfLuma4x4),
    QEL_GROUP(125, 15, kIAndIdc, tblInitScfLuma8x8),
    QEL_GROUP(140, 3, kIAndIdc, tblInitScfChromaDC),
    QEL_GROUP(143, 14, kIAndIdc, tblInitScfChromaAC),
    QEL_GROUP(157, 15, kIAndIdc, tblInitLastScfLumaDC),
    QEL_GROUP(172, 14, kIAndIdc, tblInitLastScfLumaAC),
    QEL_GROUP(186, 15, kIAndIdc, tblInitLastScfLuma4x4),
    QEL_GROUP(201, 15, kIAndIdc, tblInitLastScfLuma8x8),
    QEL_GROUP(216, 3, kIAndIdc, tblInitLastScfChromaDC),
    QEL_GROUP(219, 14, kIAndIdc, tblInitLastScfChromaAC),
    QEL_GROUP(233, 10, kIAndIdc, tblInitCaslm1LumaDC),
    QEL_GROUP(243, 10, kIAndIdc, tblInitCaslm1LumaAC),
    QEL_GROUP(253, 10, kIAndIdc, tblInitCaslm1Luma4x4),
    QEL_GROUP(263, 10, kIAndIdc, tblInitCaslm1Luma8x8),
    QEL_GROUP(273, 9, kIAndIdc, tblInitCaslm1ChromaDC),
    QEL_GROUP(282, 10, kIAndIdc, tblInitCaslm1ChromaAC),
};
#undef QEL_GROUP

// Turns a pair into the starting state and MPS. With m = 13, n = 41 and QP 26, 338 >> 4 = 21 gives
// 62, which is state 1 with MPS 0. With m = -23, n = 104, -598 >> 4 rounds down to -38 and gives
// 66, which is state 2 with MPS 1.
QelCtxVar State(int32_t m, int32_t n, int32_t sliceQp)
{
    // The shift acts on the signed product (an arithmetic shift).
    int32_t pre = ((m * sliceQp) >> 4) + n;
    // The clip to 1..126 keeps the state within 0..62, so state 63 is never a starting state.
    pre = pre < 1 ? 1 : (pre > 126 ? 126 : pre);
    if (pre <= 63)
        return QelCtxVar{static_cast<uint16_t>(63 - pre), 0};
    return QelCtxVar{static_cast<uint16_t>(pre - 64), 1};
}
} // namespace

bool QelCtxInitPair_(uint32_t slot, uint32_t row, int32_t* m, int32_t* n)
{
    auto take = [&](const int8_t* pair)
    {
        *m = pair[0];
        *n = pair[1];
        return true;
    };
    if (slot >= QEL_CTX_MB_TYPE && slot < QEL_CTX_MB_TYPE + 8)
    {
        const uint32_t i = slot - QEL_CTX_MB_TYPE;
        if (row == 0)
            return take(tblInitMbTypeI[0][i]);
        // The non-intra rows have only seven pairs, so the eighth slot is reported as unknown
        // there.
        return i < 7 && take(tblInitMbTypeP[row - 1][i]);
    }
    if (slot >= QEL_CTX_TRANSFORM_8x8 && slot < QEL_CTX_TRANSFORM_8x8 + 3)
    {
        const uint32_t i = slot - QEL_CTX_TRANSFORM_8x8;
        return take(row == 0 ? kTransform8x8I[0][i] : tblInitTransformSizeFlagP[row - 1][i]);
    }
    // This table has a row 0 of its own, so row is used without subtracting 1.
    if (slot >= QEL_CTX_BASE_MODE && slot < QEL_CTX_BASE_MODE + 3)
    {
        *m = tblInitBaseModeFlag[row][slot - QEL_CTX_BASE_MODE][0];
        *n = tblInitBaseModeFlag[row][slot - QEL_CTX_BASE_MODE][1];
        return true;
    }
    if (slot == QEL_CTX_MOTION_PRED)
        return take(kMotionPred[0][0]);
    if (slot >= QEL_CTX_RESIDUAL_PRED && slot < QEL_CTX_COUNT)
        return take(kResidualPred[0][slot - QEL_CTX_RESIDUAL_PRED]);
    // The first group whose range holds the slot decides; a slot in no group falls through to the
    // final false.
    for (const Group& g : kGroups)
    {
        if (slot < g.slot || slot >= g.slot + g.count)
            continue;
        const uint32_t i = slot - g.slot;
        switch (g.rows)
        {
        case kOneRow:
            return take(g.pairs + 2 * i);
        case kIdcOnly:
            return row != 0 && take(g.pairs + 2 * ((row - 1) * g.rowStride + i));
        case kIAndIdc:
            // With row 2, a stride of 4 and i = 1 this is pair 9, at byte 18.
            return take(g.pairs + 2 * (row * g.rowStride + i));
        }
    }
    return false;
}

// Sets every context that has a pair for this slice type. Types 2 and 12 count as intra, and 12
// also has its own rules for the slots from QEL_CTX_BASE_MODE on.
int QelCtxVarsInit_(QelCtxVars* vars, uint32_t sliceType, int32_t sliceQp, uint32_t cabacInitIdc)
{
    // A cabac_init_idc above 2 is treated as 2, so the row stays within 1 to 3.
    const uint32_t idcRow = 1 + (cabacInitIdc > 2 ? 2 : cabacInitIdc);
    const bool ei = sliceType == 12;
    const bool intra = sliceType == 2 || ei;
    const uint32_t row = intra ? 0 : idcRow;
    int32_t m = 0, n = 0;
    for (uint32_t slot = 0; slot < QEL_CTX_COUNT; ++slot)
    {
        bool known;
        // Slots below QEL_CTX_MB_TYPE take the cabac_init_idc row even in intra slices. The base
        // mode slots use row 0 for type 12 only, so type 2 reads the cabac_init_idc row there, and
        // the slots from QEL_CTX_MOTION_PRED on are not set at all for type 12.
        if (slot < QEL_CTX_MB_TYPE)
            known = QelCtxInitPair_(slot, idcRow, &m, &n);
        else if (slot >= QEL_CTX_BASE_MODE && slot < QEL_CTX_MOTION_PRED)
            known = QelCtxInitPair_(slot, ei ? 0 : idcRow, &m, &n);
        else if (slot >= QEL_CTX_MOTION_PRED)
            known = !ei && QelCtxInitPair_(slot, row, &m, &n);
        else
            known = QelCtxInitPair_(slot, row, &m, &n);
        // A slot without a pair keeps what vars held before, so nothing may rely on it being
        // reset.
        if (known)
            vars->v[slot] = State(m, n, sliceQp);
    }
    return 0;
}

// Gives 0, 1 or 2. A neighbour is read only if its availability bit is set, so the pointer of an
// absent one is not followed.
uint32_t QelCtxIncTrans8x8ModeFlag_(uint8_t availability, const QelMb* left, const QelMb* up)
{
    return ((availability & QEL_NB_A) && left->transform_size_8x8_flag ? 1u : 0u) +
           ((availability & QEL_NB_B) && up->transform_size_8x8_flag ? 1u : 0u);
}

namespace
{
// Sums of 0 to 2 give 0, 3 to 32 give 1 and larger ones give 2.
uint32_t MvdClass(int32_t sum)
{
    return sum < 3 ? 0u : (sum <= 32 ? 1u : 2u);
}
} // namespace

// The cache is six entries wide: position - 1 is the left neighbour and position - 6 the upper
// one, so position must be at least 6. There is no availability test, so an entry that is not to
// count must hold zero. The absolute values keep opposite signs from cancelling: -20 and 14 sum to
// 34, class 2.
uint32_t QelCtxIncMvdX_(const QelMv* mvdCache, uint32_t position)
{
    return MvdClass(std::abs(mvdCache[position - 1].x) + std::abs(mvdCache[position - 6].x));
}

uint32_t QelCtxIncMvdY_(const QelMv* mvdCache, uint32_t position)
{
    return MvdClass(std::abs(mvdCache[position - 1].y) + std::abs(mvdCache[position - 6].y));
}

// Chooses one of four classes from the coefficient counts of the left and upper blocks. An address
// is used only if its availability bit is set.
uint32_t QelNcIdx_(uint8_t availability, uint32_t mbAddrA, uint32_t mbAddrB, const QelMb* mbs,
                   uint32_t blkIdx)
{
    // An IPCM macroblock counts as 16 coefficients in every block, whatever its totalCoeff holds.
    auto count = [&](uint32_t addr, uint32_t blk) -> uint32_t
    { return mbs[addr].mode == QEL_CODEC_MB_IPCM ? 16u : mbs[addr].totalCoeff[blk]; };
    const bool a = availability & QEL_NB_A, b = availability & QEL_NB_B;
    const uint32_t nA = a ? count(mbAddrA, QelTblBlkAIdx[blkIdx]) : 0;
    const uint32_t nB = b ? count(mbAddrB, QelTblBlkBIdx[blkIdx]) : 0;
    // With both neighbours this is the average rounded up: 3 and 4 give 4, hence class 2. With one
    // missing, its count is 0 and the sum is just the other's count.
    const uint32_t nC = a && b ? (nA + nB + 1) >> 1 : nA + nB;
    return nC < 2 ? 0u : (nC < 4 ? 1u : (nC < 8 ? 2u : 3u));
}

void QelCabacCopy_(QelCabacEngine* dst, const QelCabacEngine* src)
{
    *dst = *src;
}

// Number of left shifts that bring the interval to at least 512: 300 has 9 significant bits and
// needs 1, 6 has 3 and needs 7. The interval must not be 0, for which __builtin_clz is undefined.
uint32_t QelCalcBitsFromInterval(uint32_t interval)
{
    // 512 needs 10 significant bits.
    const int bits = 32 - __builtin_clz(interval);
    return bits >= 10 ? 0u : static_cast<uint32_t>(10 - bits);
}
