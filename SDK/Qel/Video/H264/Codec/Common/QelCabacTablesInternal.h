#pragma once
// The (m, n) initialisation pairs of the CABAC context groups. Tables of
// groups used only in P slices hold one row per cabac_init_idc (0, 1, 2);
// the others an I row followed by the three cabac_init_idc rows.
#include <cstdint>

extern const int8_t tblInitMbSkipFlag[3][3][2];
extern const int8_t tblInitMbTypeI[1][8][2];
extern const int8_t tblInitMbTypeP[3][7][2];
extern const int8_t tblInitCbpL[4][4][2];
extern const int8_t tblInitCbpC[4][8][2];
extern const int8_t tblInitTransformSizeFlagP[3][3][2];
extern const int8_t tblInitRefIdxL0[3][6][2];
extern const int8_t tblInitMvdL0[2][3][7][2]; // horizontal rows, then vertical rows
extern const int8_t tblInitSubMbType[3][3][2];
extern const int8_t tblInitCbfLumaDC[4][4][2];
extern const int8_t tblInitCbfLumaAC[4][4][2];
extern const int8_t tblInitCbfLuma4x4[4][4][2];
extern const int8_t tblInitCbfChromaDC[4][4][2];
extern const int8_t tblInitCbfChromaAC[4][4][2];
extern const int8_t tblInitScfLumaDC[4][15][2];
extern const int8_t tblInitScfLmuaAC[4][14][2];
extern const int8_t tblInitScfLuma4x4[4][15][2];
extern const int8_t tblInitScfLuma8x8[4][15][2];
extern const int8_t tblInitScfChromaDC[4][3][2];
extern const int8_t tblInitScfChromaAC[4][14][2];
extern const int8_t tblInitLastScfLumaDC[4][15][2];
extern const int8_t tblInitLastScfLumaAC[4][14][2];
extern const int8_t tblInitLastScfLuma4x4[4][15][2];
extern const int8_t tblInitLastScfLuma8x8[4][15][2];
extern const int8_t tblInitLastScfChromaDC[4][3][2];
extern const int8_t tblInitLastScfChromaAC[4][14][2];
extern const int8_t tblInitCaslm1LumaDC[4][10][2];
extern const int8_t tblInitCaslm1LumaAC[4][10][2];
extern const int8_t tblInitCaslm1Luma4x4[4][10][2];
extern const int8_t tblInitCaslm1Luma8x8[4][10][2];
extern const int8_t tblInitCaslm1ChromaDC[4][9][2];
extern const int8_t tblInitCaslm1ChromaAC[4][10][2];
extern const int16_t tblInitBaseModeFlag[4][3][2];

// The pair slot `slot` starts from in initialisation row `row` (0 the I row,
// 1..3 cabac_init_idc 0..2) for a base-layer slice; false where that row
// leaves the slot alone.
bool QelCtxInitPair_(uint32_t slot, uint32_t row, int32_t* m, int32_t* n);
