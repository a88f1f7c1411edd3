// CABAC contexts: the initialisation tables against their second
// transcription (Tools/CabacTableGen), the initialisation rules per slice
// type, the neighbour-dependent context selections and the coder helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "QelCabac.h"
#include "QelCabacTablesInternal.h"
#include "QelSlice.h"

namespace
{
// The state the standard's formula gives, written out independently of the
// codec's helper.
QelCtxVar Expected(int m, int n, int qp)
{
    int pre = static_cast<int>(std::floor(m * qp / 16.0)) + n;
    pre = std::max(1, std::min(126, pre));
    return pre <= 63 ? QelCtxVar{uint16_t(63 - pre), 0} : QelCtxVar{uint16_t(pre - 64), 1};
}

QelCtxVars Filled(uint16_t value)
{
    QelCtxVars vars;
    for (QelCtxVar& v : vars.v)
        v = QelCtxVar{value, value};
    return vars;
}
} // namespace

TEST(QelCabacTables, BothTranscriptionsAgree)
{
    const std::string root = std::string(QEL_TEST_SOURCE_DIR) + "/../../../../../../..";
    const std::string command = "python3 " + root + "/Tools/CabacTableGen/cabactablegen.py";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::map<std::pair<uint32_t, uint32_t>, std::pair<int, int>> text;
    unsigned slot, row;
    int m, n;
    while (fscanf(pipe, "%u %u %d %d", &slot, &row, &m, &n) == 4)
        text[{slot, row}] = {m, n};
    ASSERT_EQ(0, pclose(pipe));
    ASSERT_FALSE(text.empty());
    for (uint32_t s = 0; s < QEL_CTX_COUNT; ++s)
        for (uint32_t r = 0; r < 4; ++r)
        {
            int32_t tm = 0, tn = 0;
            const bool inTables = QelCtxInitPair_(s, r, &tm, &tn);
            const auto it = text.find({s, r});
            ASSERT_EQ(inTables, it != text.end()) << "slot " << s << " row " << r;
            if (inTables)
            {
                EXPECT_TRUE(tm == it->second.first && tn == it->second.second)
                    << "slot " << s << " row " << r << ": tables " << tm << "," << tn << ", text "
                    << it->second.first << "," << it->second.second;
            }
        }
}

TEST(QelCabacInit, EveryInitialisedSlotFollowsTheFormula)
{
    // Slice types 0 P, 2 I, 10 EP, 12 EI; the row each slot takes.
    for (uint32_t type : {0u, 2u, 10u, 12u})
        for (uint32_t idc = 0; idc < 3; ++idc)
            for (int qp : {0, 1, 26, 51})
            {
                QelCtxVars vars = Filled(99);
                ASSERT_EQ(0, QelCtxVarsInit_(&vars, type, qp, idc));
                const bool intra = type == 2 || type == 12;
                for (uint32_t s = 0; s < QEL_CTX_COUNT; ++s)
                {
                    uint32_t row = intra ? 0 : idc + 1;
                    if (s < QEL_CTX_MB_TYPE || (s >= QEL_CTX_BASE_MODE && s < 295 && type != 12))
                        row = idc + 1;
                    int32_t m, n;
                    bool set = QelCtxInitPair_(s, row, &m, &n);
                    if (s >= 295 && type == 12)
                        set = false;
                    SCOPED_TRACE("type " + std::to_string(type) + " idc " + std::to_string(idc) +
                                 " qp " + std::to_string(qp) + " slot " + std::to_string(s));
                    if (!set)
                    {
                        EXPECT_EQ(vars.v[s].pStateIdx, 99);
                        continue;
                    }
                    const QelCtxVar want = Expected(m, n, qp);
                    EXPECT_EQ(vars.v[s].pStateIdx, want.pStateIdx);
                    EXPECT_EQ(vars.v[s].valMPS, want.valMPS);
                }
            }
}

TEST(QelCabacInit, EdgeCases)
{
    // cabac_init_idc 3 initialises like 2.
    QelCtxVars two = Filled(0), three = Filled(0);
    QelCtxVarsInit_(&two, 0, 30, 2);
    QelCtxVarsInit_(&three, 0, 30, 3);
    EXPECT_EQ(0, memcmp(&two, &three, sizeof two));

    QelCtxVars vars = Filled(0);
    // mb_type I bin 6 (-28, 127): QP 0 clamps 127 to 126, pStateIdx 62 MPS 1;
    // QP 1 shifts -28 arithmetically to -2 (125, state 61); QP 51 gives 37.
    QelCtxVarsInit_(&vars, 2, 0, 0);
    EXPECT_EQ(vars.v[6].pStateIdx, 62);
    EXPECT_EQ(vars.v[6].valMPS, 1);
    QelCtxVarsInit_(&vars, 2, 1, 0);
    EXPECT_EQ(vars.v[6].pStateIdx, 61);
    QelCtxVarsInit_(&vars, 2, 51, 0);
    EXPECT_EQ(vars.v[6].pStateIdx, 26);
    EXPECT_EQ(vars.v[6].valMPS, 0);
    // (102, -94) of cabac_init_idc 1 at QP 0 clamps up to 1: state 62, MPS 0;
    // at QP 51 it is (5202 >> 4) - 94 = 231, clamped to 126.
    QelCtxVarsInit_(&vars, 0, 0, 1);
    EXPECT_EQ(vars.v[169].pStateIdx, 62);
    EXPECT_EQ(vars.v[169].valMPS, 0);
    QelCtxVarsInit_(&vars, 0, 51, 1);
    EXPECT_EQ(vars.v[169].pStateIdx, 62);
    EXPECT_EQ(vars.v[169].valMPS, 1);

    // base_mode_flag: EP from (0,75), (2,65), (2,59) whatever the idc; EI
    // from (-14,138), (-22,140), (-11,99).
    for (uint32_t idc = 0; idc < 4; ++idc)
    {
        QelCtxVarsInit_(&vars, 10, 40, idc);
        const int ep[3][2] = {{0, 75}, {2, 65}, {2, 59}};
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(vars.v[292 + k].pStateIdx, Expected(ep[k][0], ep[k][1], 40).pStateIdx);
        QelCtxVarsInit_(&vars, 12, 40, idc);
        const int ei[3][2] = {{-14, 138}, {-22, 140}, {-11, 99}};
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_EQ(vars.v[292 + k].pStateIdx, Expected(ei[k][0], ei[k][1], 40).pStateIdx);
            EXPECT_EQ(vars.v[292 + k].valMPS, Expected(ei[k][0], ei[k][1], 40).valMPS);
        }
    }

    // An I slice leaves ref_idx_l0, mvd_l0 and sub_mb_type (38 to 60) alone;
    // a P slice leaves slot 10; an EI slice leaves 295 to 297.
    QelCtxVars sentinel = Filled(77);
    QelCtxVarsInit_(&sentinel, 2, 26, 1);
    for (uint32_t s = 38; s <= 60; ++s)
        EXPECT_EQ(sentinel.v[s].pStateIdx, 77) << s;
    EXPECT_NE(sentinel.v[37].pStateIdx, 77);
    EXPECT_NE(sentinel.v[61].pStateIdx, 77);
    sentinel = Filled(77);
    QelCtxVarsInit_(&sentinel, 0, 26, 1);
    EXPECT_EQ(sentinel.v[10].pStateIdx, 77);
    EXPECT_NE(sentinel.v[9].pStateIdx, 77);
    sentinel = Filled(77);
    QelCtxVarsInit_(&sentinel, 12, 26, 1);
    for (uint32_t s = 295; s < 298; ++s)
        EXPECT_EQ(sentinel.v[s].pStateIdx, 77) << s;
}

TEST(QelCabacContextSelection, NeighbourRules)
{
    QelMb left{}, up{};
    left.transform_size_8x8_flag = 1;
    up.transform_size_8x8_flag = 1;
    EXPECT_EQ(QelCtxIncTrans8x8ModeFlag_(QEL_NB_A | QEL_NB_B, &left, &up), 2u);
    EXPECT_EQ(QelCtxIncTrans8x8ModeFlag_(QEL_NB_B, &left, &up), 1u);
    EXPECT_EQ(QelCtxIncTrans8x8ModeFlag_(0, &left, &up), 0u);

    // Reference cache, 4 a row: -2 unavailable, -1 intra, 0 inferred.
    int16_t refs[12] = {-2, -2, 1, -2, -1, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(QelCtxIncRefIdx_(refs, 6), 2u); // upper 1, left 0
    EXPECT_EQ(QelCtxIncRefIdx_(refs, 5), 0u); // upper -2, left -1
    EXPECT_EQ(QelCtxIncRefIdx_(refs, 9), 1u); // upper 0, left 3

    // mvd cache, 6 a row: |left| + |upper| below 3, up to 32, above 32.
    QelMv mvd[30] = {};
    struct Case
    {
        int16_t left, upper;
        uint32_t inc;
    } cases[] = {{0, 2, 0}, {-1, 2, 1}, {-30, 2, 1}, {16, -17, 2}, {0, 0, 0}};
    for (const Case& c : cases)
    {
        mvd[7] = QelMv{c.left, c.left};
        mvd[2] = QelMv{c.upper, 0};
        EXPECT_EQ(QelCtxIncMvdX_(mvd, 8), c.inc) << c.left << " " << c.upper;
        mvd[2] = QelMv{0, c.upper};
        EXPECT_EQ(QelCtxIncMvdY_(mvd, 8), c.inc) << c.left << " " << c.upper;
    }

    const uint8_t grid[9] = {0, 1, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(QelCtxIncCbf_(grid, 4, 3), 3u);
    EXPECT_EQ(QelCtxIncCbf_(grid, 5, 3), 0u);
}

TEST(QelCabacContextSelection, NcClassOfNeighbours)
{
    // Block 0's left neighbour is block 5 of the left macroblock, its upper
    // one block 10 of the upper macroblock.
    std::vector<QelMb> mbs(3);
    mbs[0].totalCoeff[5] = 3;
    mbs[1].totalCoeff[10] = 9;
    EXPECT_EQ(QelNcIdx_(QEL_NB_A | QEL_NB_B, 0, 1, mbs.data(), 0), 2u); // (3 + 9 + 1) >> 1
    EXPECT_EQ(QelNcIdx_(QEL_NB_A, 0, 1, mbs.data(), 0), 1u);
    EXPECT_EQ(QelNcIdx_(QEL_NB_B, 0, 1, mbs.data(), 0), 3u);
    EXPECT_EQ(QelNcIdx_(0, 0, 1, mbs.data(), 0), 0u);
    mbs[0].mode = QEL_CODEC_MB_IPCM; // counts 16
    EXPECT_EQ(QelNcIdx_(QEL_NB_A, 0, 1, mbs.data(), 0), 3u);
    // Block 1's left neighbour is block 0 of its own macroblock.
    mbs[2].totalCoeff[0] = 2;
    EXPECT_EQ(QelNcIdx_(QEL_NB_A, 2, 1, mbs.data(), 1), 1u);
}

TEST(QelCabacCoder, Helpers)
{
    QelCabacEngine a{300, 17, 0}, b{};
    QelCabacCopy_(&b, &a);
    EXPECT_EQ(b.codIRange, 300);
    EXPECT_EQ(b.codIOffset, 17);
    const uint32_t cases[][2] = {{1, 9},   {2, 8},   {255, 2},  {256, 1},
                                 {511, 1}, {512, 0}, {65535, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(QelCalcBitsFromInterval(c[0]), c[1]) << c[0];
}
