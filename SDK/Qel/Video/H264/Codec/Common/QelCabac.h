#pragma once
// CABAC context states shared by the decoder and the encoder: the record of
// all 298 contexts of a slice, their initialisation at the start of a slice,
// the context-selection rules that depend on neighbouring blocks, and the
// state of an arithmetic coder.
#include <cstdint>

struct QelMb;
struct QelMv;

// One context: probability state 0..62 and the most probable bin value.
struct QelCtxVar
{
    uint16_t pStateIdx;
    uint16_t valMPS;
};

// First slots of the context groups. Within a group the contexts follow the
// standard's ctxIdx order, so a context is its group's first slot plus its
// ctxIdxInc.
enum : uint16_t
{
    QEL_CTX_MB_SKIP = 0,
    QEL_CTX_MB_TYPE = 3, // 8 in I slices, 7 in P slices
    QEL_CTX_CBP_LUMA = 11,
    QEL_CTX_CBP_CHROMA = 15,
    QEL_CTX_MB_QP_DELTA = 23,
    QEL_CTX_TRANSFORM_8x8 = 27,
    QEL_CTX_INTRA_SPARE = 30, // initialised like the next two, read by nobody
    QEL_CTX_PREV_INTRA_PRED = 32,
    QEL_CTX_REM_INTRA_PRED = 33,
    QEL_CTX_CHROMA_PRED = 34,
    QEL_CTX_REF_IDX = 38,
    QEL_CTX_MVD_X = 44,
    QEL_CTX_MVD_Y = 51,
    QEL_CTX_SUB_MB_TYPE = 58,
    QEL_CTX_CBF = 61, // 4 per block category 0..4
    QEL_CTX_BASE_MODE = 292,
    QEL_CTX_MOTION_PRED = 295,
    QEL_CTX_RESIDUAL_PRED = 296,
    QEL_CTX_COUNT = 298,
};

// Residual block categories: 0 Intra 16x16 DC, 1 Intra 16x16 AC, 2 luma 4x4,
// 3 chroma DC, 4 chroma AC, 5 luma 8x8. First slots of the significance,
// last-significance and level groups, by category.
extern const uint16_t QelCtxSigSlot[6];
extern const uint16_t QelCtxLastSlot[6];
extern const uint16_t QelCtxLevelSlot[6];

// rangeTabLPS by pStateIdx and (codIRange >> 6) & 3 (known at compile
// time, so that the decoder's engine can build its tables from it).
inline constexpr const uint8_t tblRLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};
// transIdxLPS (64 bytes) followed by transIdxMPS (64 bytes).
extern const uint8_t tblNextIdx[128];
// ctxIdxInc of significant_coeff_flag and last_significant_coeff_flag of 8x8
// blocks (frame coded) by scan position.
extern const uint8_t QelTblScfCtxIdxInc8x8[63];
extern const uint8_t QelTblLastScfCtxIdxInc8x8[63];

// Positions of the coded_block_flag grids of the slice's cabacNb: the 5 x 5
// luma grid by luma4x4BlkIdx, the 3 x 3 chroma grids by 2 x 2 block.
extern const uint8_t QelTblCbfIdxCat12[16];
extern const uint8_t QelTblCbfIdxCat4[4];

struct QelCtxVars
{
    QelCtxVar v[QEL_CTX_COUNT];
};
static_assert(sizeof(QelCtxVars) == 1192);

// An arithmetic coder's registers; `spare` is set to 0 and read by nobody.
struct QelCabacEngine
{
    uint16_t codIRange;
    uint16_t codIOffset;
    uint32_t spare;
};

// Fills the contexts a slice of slice_type (as stored in the slice record:
// 0 P, 2 I, 10 EP, 12 EI) starts with, for SliceQP (0..51) and cabac_init_idc
// (above 2 taken as 2). Contexts the slice type never reads keep their
// values. Returns 0.
int QelCtxVarsInit_(QelCtxVars* vars, uint32_t sliceType, int32_t sliceQp, uint32_t cabacInitIdc);

// ctxIdxInc of transform_size_8x8_flag from the macroblock availability bits
// and the left and upper records (read only when available).
uint32_t QelCtxIncTrans8x8ModeFlag_(uint8_t availability, const QelMb* left, const QelMb* up);
// ctxIdxInc of ref_idx_l0 bin 0 from the reference-index cache (4 entries a
// row) at the cache position of the 8x8 block.
inline uint32_t QelCtxIncRefIdx_(const int16_t* refCache, uint32_t position)
{
    return (refCache[position - 4] > 0 ? 2u : 0u) + (refCache[position - 1] > 0 ? 1u : 0u);
}
// ctxIdxInc of mvd_l0 bin 0 from the mvd cache (6 entries a row) at the
// cache position of the 4x4 block, horizontal and vertical component.
uint32_t QelCtxIncMvdX_(const QelMv* mvdCache, uint32_t position);
uint32_t QelCtxIncMvdY_(const QelMv* mvdCache, uint32_t position);
// ctxIdxInc of coded_block_flag from a grid of flags whose rows are
// rowWidth entries wide: 2 x the upper entry + the left entry.
// (Inline: the residual loops ask once per 4x4 block.)
inline uint32_t QelCtxIncCbf_(const uint8_t* flags, uint32_t position, uint32_t rowWidth)
{
    return 2u * flags[position - rowWidth] + flags[position - 1];
}
// CAVLC nC class (0: nC < 2, 1: < 4, 2: < 8, 3: 8 and more) of 4x4 luma
// block blkIdx from its availability bits (A left, B above) and the records
// mbs[mbAddrA] and mbs[mbAddrB] that hold its left and upper neighbour
// blocks (the current macroblock itself for inner blocks).
uint32_t QelNcIdx_(uint8_t availability, uint32_t mbAddrA, uint32_t mbAddrB, const QelMb* mbs,
                   uint32_t blkIdx);

void QelCabacCopy_(QelCabacEngine* dst, const QelCabacEngine* src);
// Doublings that bring interval (1..65535) to 512 or more.
uint32_t QelCalcBitsFromInterval(uint32_t interval);
