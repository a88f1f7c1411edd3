// The CABAC engine, element decoders, macroblock layer and slice loop on
// bins made by a small CABAC encoder written here from the standard's
// encoding process: the round trip of the engine, the binarizations with
// their context choices (the encoder's and the decoder's contexts must end
// equal), and the macroblock cases the x264 streams rarely produce.
#include <algorithm>
#include <random>

#include "DecoderTestSupport.h"
#include "QelCabacDecInternal.h"
#include "QelCavlcInternal.h"

using namespace dectest;

namespace
{
constexpr uint8_t kI = 2, kP = 0;

// Arithmetic encoder: InitEncoder, EncodeDecision, EncodeBypass,
// EncodeTerminate and EncodeFlush of the standard, over its own contexts.
class CabacWriter
{
  public:
    CabacWriter(uint32_t sliceType, int qp)
    {
        memset(&ctx, 0, sizeof ctx); // slots the slice type leaves alone
        QelCtxVarsInit_(&ctx, sliceType, qp, 0);
    }

    void Decision(uint32_t slot, uint32_t bin)
    {
        QelCtxVar& c = ctx.v[slot];
        const uint32_t lps = tblRLps[c.pStateIdx][(range >> 6) & 3];
        range -= lps;
        if (bin != c.valMPS)
        {
            low += range;
            range = lps;
            if (c.pStateIdx == 0)
                c.valMPS = uint16_t(1 - c.valMPS);
            c.pStateIdx = tblNextIdx[c.pStateIdx];
        }
        else
            c.pStateIdx = tblNextIdx[64 + c.pStateIdx];
        Renorm();
    }
    void Bypass(uint32_t bin)
    {
        low <<= 1;
        if (bin)
            low += range;
        if (low >= 1024)
        {
            Put(1);
            low -= 1024;
        }
        else if (low < 512)
            Put(0);
        else
        {
            low -= 512;
            ++outstanding;
        }
    }
    void Terminate(uint32_t bin)
    {
        range -= 2;
        if (!bin)
        {
            Renorm();
            return;
        }
        low += range;
        range = 2;
        Renorm();
        Put((low >> 9) & 1);
        out.u(((low >> 7) & 3) | 1, 2);
    }
    // Restarts after raw bits (I_PCM samples).
    void Restart()
    {
        low = 0;
        range = 510;
        first = true;
        outstanding = 0;
    }
    // Exp-Golomb of order k in bypass bins.
    void ExpGolomb(uint32_t value, uint32_t k)
    {
        while (value >= (1u << k))
        {
            Bypass(1);
            value -= 1u << k;
            ++k;
        }
        Bypass(0);
        while (k-- > 0)
            Bypass((value >> k) & 1);
    }
    // Unary bins: bin 0 on first, bin 1 on second, the rest on rest.
    void Unary(uint32_t value, uint32_t first, uint32_t second, uint32_t rest)
    {
        for (uint32_t i = 0; i <= value; ++i)
            Decision(i == 0 ? first : (i == 1 ? second : rest), i < value);
    }
    void Mvd(int32_t v, uint32_t group, uint32_t inc)
    {
        const uint32_t abs = uint32_t(v < 0 ? -v : v);
        const uint32_t prefix = abs < 9 ? abs : 9;
        for (uint32_t i = 0; i < prefix + (abs < 9); ++i)
            Decision(group + (i == 0 ? inc : (i < 4 ? i + 2 : 6)), i < prefix);
        if (abs >= 9)
            ExpGolomb(abs - 9, 3);
        if (abs != 0)
            Bypass(v < 0);
    }
    void QpDelta(int32_t v, uint32_t inc)
    {
        Unary(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v), QEL_CTX_MB_QP_DELTA + inc,
              QEL_CTX_MB_QP_DELTA + 2, QEL_CTX_MB_QP_DELTA + 3);
    }
    // A residual block of 4x4 luma (category 2) or 8x8 (5) levels in scan
    // order.
    void Block(uint32_t cat, uint32_t cbfInc, const std::vector<int>& levels)
    {
        static const uint8_t sig8[63] = {
            0,  1,  2, 3, 4, 5,  5,  4,  4,  3, 3, 4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
            3,  6,  7, 7, 7, 8,  9,  10, 9,  8, 7, 7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
            14, 10, 9, 8, 6, 11, 12, 13, 11, 6, 9, 14, 10, 9,  11, 12, 13, 11, 14, 10, 12};
        static const uint8_t last8[63] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                          2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                          3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4,
                                          5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};
        const uint32_t sig = cat == 5 ? 125 : 110, last = cat == 5 ? 201 : 186,
                       level = cat == 5 ? 263 : 253;
        int lastNonZero = -1;
        for (size_t i = 0; i < levels.size(); ++i)
            if (levels[i] != 0)
                lastNonZero = int(i);
        if (cat != 5)
        {
            Decision(QEL_CTX_CBF + 4 * cat + cbfInc, lastNonZero >= 0);
            if (lastNonZero < 0)
                return;
        }
        const int n = int(levels.size());
        for (int i = 0; i + 1 < n; ++i)
        {
            Decision(sig + (cat == 5 ? sig8[i] : i), levels[i] != 0);
            if (levels[i] == 0)
                continue;
            Decision(last + (cat == 5 ? last8[i] : i), i == lastNonZero);
            if (i == lastNonZero)
                break;
        }
        uint32_t eq1 = 0, gt1 = 0;
        for (int i = lastNonZero; i >= 0; --i)
        {
            if (levels[i] == 0)
                continue;
            const uint32_t abs = uint32_t(levels[i] < 0 ? -levels[i] : levels[i]) - 1;
            Decision(level + (gt1 ? 0 : std::min(4u, 1 + eq1)), abs > 0);
            if (abs > 0)
            {
                const uint32_t prefix = std::min(abs, 14u);
                for (uint32_t b = 1; b < prefix + (abs < 14); ++b)
                    Decision(level + 5 + std::min(4u, gt1), b < prefix);
                if (abs >= 14)
                    ExpGolomb(abs - 14, 0);
                ++gt1;
            }
            else
                ++eq1;
            Bypass(levels[i] < 0);
        }
    }

    QelCtxVars ctx;
    Bits out;

  private:
    void Renorm()
    {
        while (range < 256)
        {
            if (low < 256)
                Put(0);
            else if (low >= 512)
            {
                low -= 512;
                Put(1);
            }
            else
            {
                low -= 256;
                ++outstanding;
            }
            range <<= 1;
            low <<= 1;
        }
    }
    void Put(uint32_t b)
    {
        if (first)
            first = false;
        else
            out.u(b, 1);
        for (; outstanding > 0; --outstanding)
            out.u(1 - b, 1);
    }

    uint32_t low = 0, range = 510, outstanding = 0;
    bool first = true;
};

// The bins of an Intra 16x16 mb_type with prediction mode 0 and no coded
// chroma (typeInc: the first bin's ctxIdxInc; codedLuma: luma pattern 15),
// then intra_chroma_pred_mode DC with no neighbour in another mode.
void Intra16x16Head(CabacWriter& w, uint32_t typeInc, uint32_t codedLuma)
{
    w.Decision(QEL_CTX_MB_TYPE + typeInc, 1);
    w.Terminate(0);
    w.Decision(QEL_CTX_MB_TYPE + 3, codedLuma);
    w.Decision(QEL_CTX_MB_TYPE + 4, 0);
    w.Decision(QEL_CTX_MB_TYPE + 6, 0);
    w.Decision(QEL_CTX_MB_TYPE + 7, 0);
    w.Decision(QEL_CTX_CHROMA_PRED + 0, 0);
}

// Finishes a writer's slice: the stop bit (the flush's last bit) and zeros
// to the byte boundary.
Bytes Finish(CabacWriter& w)
{
    w.Terminate(1);
    while (w.out.size() % 8 != 0)
        w.out.u(0, 1);
    return w.out.bytes();
}

// Two by two macroblocks.
class CabacMb : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        mbs.resize(4);
        QelMbListInit(mbs.data(), 4);
        avail.assign(4, 0);
        layer.mbs = mbs.data();
        layer.widthInMbs = 2;
        layer.heightInMbs = 2;
        layer.numMbs = 4;
        layer.pps = &pps;
        layer.mbAvailWork = avail.data();
        ASSERT_NE(QelSliceConstruct(&slice, &alloc.base), nullptr);
        own = slice.bs;
        slice.slice_type = kI;
        slice.qp = 26;
        slice.scan_idx_end = 15;
    }
    void TearDown() override
    {
        slice.bs = own;
        QelSliceDestruct(&slice);
    }
    // The reader over bytes followed by four zeros and the 0x01 padding.
    void Open(const Bytes& bytes, size_t padding = QEL_H264_DEC_RBSP_PADDING)
    {
        buffer = bytes;
        buffer.resize(bytes.size() + 4, 0);
        buffer.resize(bytes.size() + padding, 0x01);
        QelBitstreamConstruct(&slice.bs, buffer.data(), buffer.size());
        slice.bs.dataEnd = bytes.size();
    }
    // Parses macroblock mbAddr from the writer's bins, which must end with
    // the terminating bin; true when the decoder ends where the writer did
    // with the same contexts.
    uint32_t Parse(CabacWriter& w, uint32_t mbAddr, uint8_t availability)
    {
        Open(Finish(w));
        QelDecCabacInit_(&slice.cabacEngine, &slice.bs);
        memset(&slice.ctxVars, 0, sizeof slice.ctxVars);
        QelCtxVarsInit_(&slice.ctxVars, slice.slice_type, 26, 0);
        avail[mbAddr] = availability;
        QelSliceInit(&slice, mbAddr, availability, layer.widthInMbs);
        QelInitNeighborMbCabac(&mbs[mbAddr], availability, layer.widthInMbs, &slice);
        memset(slice.coefY, 0, sizeof slice.coefY);
        const uint32_t result = QelGetMbDataCabac(&layer, &slice, mbAddr);
        EXPECT_EQ(QelGetBacLast_(&slice.cabacEngine, &slice.bs), 1u) << "out of step";
        EXPECT_EQ(0, memcmp(&slice.ctxVars, &w.ctx, sizeof w.ctx)) << "other contexts used";
        return result;
    }

    CountingAllocator alloc;
    QelH264Pps pps{};
    QelH264DecSLyrData layer{};
    std::vector<QelMb> mbs;
    std::vector<uint8_t> avail;
    QelSlice slice;
    QelBitstream own;
    Bytes buffer;
};

TEST_F(CabacMb, EngineRoundTrip)
{
    std::mt19937 random(5);
    CabacWriter w(kP, 30);
    struct Bin
    {
        int kind; // 0 decision, 1 bypass, 2 terminate 0
        uint32_t slot, value;
    };
    std::vector<Bin> bins;
    for (int i = 0; i < 20000; ++i)
    {
        const int kind = random() % 10 < 7 ? 0 : (random() % 8 ? 1 : 2);
        // Skewed bins so that states travel to both ends.
        const uint32_t slot = random() % 8 + 81;
        const uint32_t value = kind == 2 ? 0 : (random() % 16 < slot - 78 ? 1 : 0);
        bins.push_back({kind, slot, value});
        if (kind == 0)
            w.Decision(slot, value);
        else if (kind == 1)
            w.Bypass(value);
        else
            w.Terminate(0);
    }
    Open(Finish(w));
    QelDecCabacInit_(&slice.cabacEngine, &slice.bs);
    memset(&slice.ctxVars, 0, sizeof slice.ctxVars);
    QelCtxVarsInit_(&slice.ctxVars, kP, 30, 0);
    for (size_t i = 0; i < bins.size(); ++i)
    {
        const Bin& b = bins[i];
        const uint32_t got =
            b.kind == 0   ? QelGetBac_(&slice.cabacEngine, &slice.bs, slice.ctxVars.v + b.slot)
            : b.kind == 1 ? QelGetBypass_(&slice.cabacEngine, &slice.bs)
                          : QelGetBacLast_(&slice.cabacEngine, &slice.bs);
        ASSERT_EQ(got, b.value) << "bin " << i;
    }
    EXPECT_EQ(QelGetBacLast_(&slice.cabacEngine, &slice.bs), 1u);
    // The last bin read the stop bit: only alignment zeros remain.
    EXPECT_EQ((slice.bs.position + 7) / 8, slice.bs.dataEnd);
    EXPECT_FALSE(QelCabacPastEnd(&slice.bs));
}

// Every context state, both MPS values, every range quarter and both
// outcomes (offsets at the edges of the two subintervals) through one
// decision: the bin, the new range and offset and the context as the
// standard's DecodeDecision leaves them.
TEST(CabacDecision, EveryStateAndOutcomeAsTheStandardDecides)
{
    for (uint32_t state = 0; state < 64; ++state)
        for (uint32_t mps = 0; mps < 2; ++mps)
            for (uint32_t range = 256; range < 512; range += 64)
            {
                const uint32_t lps = tblRLps[state][(range >> 6) & 3];
                const uint32_t rMps = range - lps;
                for (const uint32_t offset : {0u, rMps - 1, rMps, range - 1})
                {
                    SCOPED_TRACE(testing::Message()
                                 << "state " << state << ", MPS " << mps << ", range " << range
                                 << ", offset " << offset);
                    const bool isLps = offset >= rMps;
                    QelCtxVar ctx{uint16_t(state), uint16_t(mps)};
                    uint32_t gotRange = range;
                    uint64_t gotOffset = uint64_t{offset} << 20 | 0x5A5A5; // bits read ahead
                    const uint32_t bin = QelCabacDecision_(&ctx, &gotRange, &gotOffset, 20);
                    EXPECT_EQ(bin, isLps ? 1 - mps : mps);
                    EXPECT_EQ(gotRange, isLps ? lps : rMps);
                    EXPECT_EQ(gotOffset, uint64_t{isLps ? offset - rMps : offset} << 20 | 0x5A5A5);
                    EXPECT_EQ(ctx.pStateIdx, isLps ? tblNextIdx[state] : tblNextIdx[64 + state]);
                    EXPECT_EQ(ctx.valMPS, isLps && state == 0 ? 1 - mps : mps);
                }
            }
}

// mvd components: a magnitude of 9 or more continues with the Exp-Golomb
// suffix; 0 has no sign bin (the terminating bin after it would be read out
// of step otherwise).
TEST_F(CabacMb, MvdSuffixAndSign)
{
    for (int v : {0, 1, -2, 8, 9, -9, 20, 1000, -32767})
        for (uint32_t inc : {0u, 1u, 2u})
        {
            SCOPED_TRACE(std::to_string(v) + " inc " + std::to_string(inc));
            CabacWriter w(kP, 26);
            w.Mvd(v, QEL_CTX_MVD_Y, inc);
            Open(Finish(w));
            QelDecCabacInit_(&slice.cabacEngine, &slice.bs);
            memset(&slice.ctxVars, 0, sizeof slice.ctxVars);
            QelCtxVarsInit_(&slice.ctxVars, kP, 26, 0);
            EXPECT_EQ(
                QelGetAeMvd_(&slice.cabacEngine, &slice.bs, slice.ctxVars.v + QEL_CTX_MVD_Y, inc),
                v);
            EXPECT_EQ(QelGetBacLast_(&slice.cabacEngine, &slice.bs), 1u);
            EXPECT_EQ(0, memcmp(&slice.ctxVars, &w.ctx, sizeof w.ctx));
        }
}

// Residual blocks read the stream ahead of the engine: after each block the
// reader must stand where bin-by-bin reading leaves it, also when the bins
// end at the buffer's last byte (no padding behind it, so the look-ahead
// runs past the end without that counting as an overrun).
TEST_F(CabacMb, ResidualBlocksLeaveTheReaderWhereTheBinsEnd)
{
    std::mt19937 random(11);
    CabacWriter w(kI, 26);
    std::vector<std::pair<uint32_t, std::vector<int>>> blocks;
    for (int b = 0; b < 40; ++b)
    {
        const uint32_t cat = b % 3 == 2 ? 5 : 2;
        std::vector<int> levels(cat == 5 ? 64 : 16, 0);
        for (int& level : levels)
            if (random() % 3 == 0)
            {
                const int magnitudes[] = {1, 2, 3, 14, 15, 16, 300, 30000};
                level = magnitudes[random() % 8] * (random() % 2 ? -1 : 1);
            }
        if (b % 7 == 0 && cat == 2) // (an 8x8 block always has a level)
            std::fill(levels.begin(), levels.end(), 0);
        w.Block(cat, b % 4, levels);
        blocks.push_back({cat, levels});
    }
    Open(Finish(w), 0);
    QelDecCabacInit_(&slice.cabacEngine, &slice.bs);
    memset(&slice.ctxVars, 0, sizeof slice.ctxVars);
    QelCtxVarsInit_(&slice.ctxVars, kI, 26, 0);
    QelCtxVar* ctx = slice.ctxVars.v;
    for (size_t b = 0; b < blocks.size(); ++b)
    {
        SCOPED_TRACE("block " + std::to_string(b));
        const auto& [cat, levels] = blocks[b];
        const bool eight = cat == 5;
        int16_t dst[16 * 16] = {};
        uint8_t count = 0;
        const uint32_t coded = QelGetResidualBlockCabac_(
            &slice.cabacEngine, &slice.bs, eight ? nullptr : ctx + QEL_CTX_CBF + 4 * cat,
            uint32_t(b % 4), ctx + QelCtxSigSlot[cat], ctx + QelCtxLastSlot[cat],
            ctx + QelCtxLevelSlot[cat], dst, 16, 0, eight ? 63 : 15, &count);
        EXPECT_EQ(coded, eight || b % 7 != 0 ? 1u : 0u);
        EXPECT_EQ(count, size_t(std::count_if(levels.begin(), levels.end(),
                                              [](int v) { return v != 0; })));
        for (size_t i = 0; i < levels.size(); ++i)
        {
            const uint8_t xy = (eight ? QelTblScanOrder8x8 : QelTblScanOrder4x4)[i];
            ASSERT_EQ(dst[(xy >> 4) * 16 + (xy & 15)], levels[i]) << "level " << i;
        }
        EXPECT_FALSE(slice.bs.overrun);
        EXPECT_EQ(slice.bs.byteIndex * 8 + uint64_t(slice.bs.bitOffset), slice.bs.position);
    }
    EXPECT_EQ(QelGetBacLast_(&slice.cabacEngine, &slice.bs), 1u);
    EXPECT_EQ((slice.bs.position + 7) / 8, slice.bs.dataEnd);
    EXPECT_FALSE(QelCabacPastEnd(&slice.bs));
    EXPECT_EQ(0, memcmp(&slice.ctxVars, &w.ctx, sizeof w.ctx));
}

TEST_F(CabacMb, PcmResumesAtTheNextByte)
{
    // I_PCM (bin 0 then the terminating bin), alignment zeros, 384 samples,
    // then the engine starts again: an I_NxN macroblock's first bin.
    CabacWriter w(kI, 26);
    w.Decision(QEL_CTX_MB_TYPE + 0, 1);
    w.Terminate(1);
    while (w.out.size() % 8 != 0)
        w.out.u(0, 1);
    const uint32_t samplesAt = w.out.size() / 8;
    for (int i = 0; i < 384; ++i)
        w.out.u(uint32_t(i * 5 + 1) & 255, 8);
    w.Restart();
    w.Decision(QEL_CTX_MB_TYPE + 2, 0);
    Open(Finish(w));
    QelDecCabacInit_(&slice.cabacEngine, &slice.bs);
    memset(&slice.ctxVars, 0, sizeof slice.ctxVars);
    QelCtxVarsInit_(&slice.ctxVars, kI, 26, 0);
    QelSliceInit(&slice, 0, 0, 2);
    QelInitNeighborMbCabac(&mbs[0], 0, 2, &slice);
    ASSERT_NE(QelGetMbDataCabac(&layer, &slice, 0), 0u);
    EXPECT_EQ(mbs[0].mode, QEL_CODEC_MB_IPCM);
    EXPECT_EQ(slice.coefY[0], 1);
    EXPECT_EQ(slice.coefV[63], (383 * 5 + 1) & 255);
    EXPECT_EQ(slice.cabacEngine.codIRange, 510);
    EXPECT_EQ(slice.bs.position, (samplesAt + 384) * 8 + 9u);
    EXPECT_EQ(QelGetBac_(&slice.cabacEngine, &slice.bs, slice.ctxVars.v + QEL_CTX_MB_TYPE + 2), 0u);
    EXPECT_EQ(QelGetBacLast_(&slice.cabacEngine, &slice.bs), 1u);
}

// I_NxN with an 8x8 transform and luma pattern 1: the 8x8 block has no
// coded_block_flag, and its four flags read as coded for the neighbours.
TEST_F(CabacMb, EightByEightBlocksHaveNoCodedBlockFlag)
{
    pps.transform_8x8_mode_flag = 1;
    CabacWriter w(kI, 26);
    w.Decision(QEL_CTX_MB_TYPE + 0, 0);       // I_NxN (no neighbours: inc 0)
    w.Decision(QEL_CTX_TRANSFORM_8x8 + 0, 1); // transform_size_8x8_flag
    for (int i = 0; i < 4; ++i)
        w.Decision(QEL_CTX_PREV_INTRA_PRED, 1); // predicted modes
    w.Decision(QEL_CTX_CHROMA_PRED + 0, 0);     // DC
    // Luma pattern 1 (blocks 1..3 see block 0 coded or nothing around),
    // chroma 0.
    w.Decision(QEL_CTX_CBP_LUMA + 0, 1);
    w.Decision(QEL_CTX_CBP_LUMA + 0, 0);
    w.Decision(QEL_CTX_CBP_LUMA + 0, 0);
    w.Decision(QEL_CTX_CBP_LUMA + 3, 0);
    w.Decision(QEL_CTX_CBP_CHROMA + 0, 0);
    w.QpDelta(0, 0);
    std::vector<int> levels(64, 0);
    levels[0] = 3;
    levels[5] = -1;
    levels[40] = 20;
    w.Block(5, 0, levels);
    ASSERT_NE(Parse(w, 0, 0), 0u);
    EXPECT_EQ(mbs[0].transform_size_8x8_flag, 1);
    EXPECT_EQ(mbs[0].cbp, 1);
    EXPECT_EQ(mbs[0].totalCoeff[0], 3);
    for (int b = 0; b < 16; ++b)
        EXPECT_EQ(mbs[0].cbf[b], b < 4 ? 1 : 0) << b;
    // Levels at their 8x8 zigzag positions (pitch 16).
    auto at = [&](int scan)
    {
        const uint8_t xy = QelTblScanOrder8x8[scan];
        return slice.coefY[(xy >> 4) * 16 + (xy & 15)];
    };
    EXPECT_EQ(at(0), 3);
    EXPECT_EQ(at(5), -1);
    EXPECT_EQ(at(40), 20);
}

// mb_qp_delta bin 0: ctxIdxInc 1 only after a macroblock of the same slice
// with a non-zero mb_qp_delta; the first macroblock of a slice takes 0
// whatever the macroblock before it in the picture holds.
TEST_F(CabacMb, QpDeltaOfTheFirstMacroblockUsesIncrementZero)
{
    mbs[0].mode = QEL_CODEC_MB_INTRA16x16;
    mbs[0].mb_qp_delta = 3;
    mbs[0].cbp = 0x1F;
    for (uint32_t first : {1u, 0u})
    {
        SCOPED_TRACE(first);
        slice.first_mb_in_slice = first;
        const uint32_t inc = first == 1 ? 0 : 1;
        CabacWriter w(kI, 26);
        // Intra 16x16, prediction mode 0, no coded luma or chroma: mb_type 1.
        Intra16x16Head(w, 1, 0); // the left neighbour is I16x16
        w.QpDelta(-2, inc);
        // Intra 16x16 DC block, not coded; the left neighbour's DC flag is
        // 0, the missing upper one counts as coded.
        w.Decision(QEL_CTX_CBF + 0 + 2, 0);
        slice.qp = 26;
        ASSERT_NE(Parse(w, 1, QEL_NB_A), 0u);
        EXPECT_EQ(mbs[1].mb_qp_delta, -2);
        EXPECT_EQ(slice.qp, 24);
    }
}

// At the picture's top-left corner an intra macroblock sees both
// neighbours' coded_block_flags as 1, an inter macroblock as 0.
TEST_F(CabacMb, CornerCodedBlockFlagsOfIntraAndInter)
{
    {
        SCOPED_TRACE("intra");
        CabacWriter w(kI, 26);
        Intra16x16Head(w, 0, 1); // luma pattern 15
        w.QpDelta(0, 0);
        w.Decision(QEL_CTX_CBF + 0 + 3, 0); // DC: both conditions 1
        // AC blocks (category 1): block 0 at the corner gets 3, blocks next
        // to the edge of the picture 1 or 2, inner ones see uncoded blocks.
        static const uint32_t incs[16] = {3, 2, 1, 0, 2, 2, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0};
        for (int b = 0; b < 16; ++b)
            w.Decision(QEL_CTX_CBF + 4 + incs[b], 0);
        ASSERT_NE(Parse(w, 0, 0), 0u);
        EXPECT_EQ(mbs[0].mb_type, 13u);
    }
    {
        SCOPED_TRACE("inter");
        slice.slice_type = kP;
        CabacWriter w(kP, 26);
        w.Decision(QEL_CTX_MB_TYPE + 0, 0); // P_L0_16x16
        w.Decision(QEL_CTX_MB_TYPE + 1, 0);
        w.Decision(QEL_CTX_MB_TYPE + 2, 0);
        w.Mvd(4, QEL_CTX_MVD_X, 0);
        w.Mvd(0, QEL_CTX_MVD_Y, 0);
        // Luma pattern 1: block 0's neighbours are missing (conditions 0).
        w.Decision(QEL_CTX_CBP_LUMA + 0, 1);
        w.Decision(QEL_CTX_CBP_LUMA + 0, 0);
        w.Decision(QEL_CTX_CBP_LUMA + 0, 0);
        w.Decision(QEL_CTX_CBP_LUMA + 3, 0);
        w.Decision(QEL_CTX_CBP_CHROMA + 0, 0);
        w.QpDelta(0, 0);
        // Block 0 coded (inc 0 at the corner), block 1 sees it on its left,
        // block 2 above it, block 3 sees two uncoded ones.
        w.Block(2, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        w.Block(2, 1, std::vector<int>(16, 0));
        w.Block(2, 2, std::vector<int>(16, 0));
        w.Block(2, 0, std::vector<int>(16, 0));
        ASSERT_NE(Parse(w, 0, 0), 0u);
        EXPECT_EQ(mbs[0].mode, QEL_CODEC_MB_P);
        EXPECT_EQ(mbs[0].mv[15].x, 4);
        EXPECT_EQ(mbs[0].mvd_l0[15].x, 4);
        EXPECT_EQ(mbs[0].cbf[0], 1);
        EXPECT_EQ(mbs[0].totalCoeff[0], 1);
    }
}

// Values the binarizations can express but the macroblock cannot use are
// refused like the CAVLC layer refuses them: a reference index beyond the
// list, a QP change that leaves 0..51.
TEST_F(CabacMb, OutOfRangeValuesAreRefused)
{
    slice.slice_type = kP;
    slice.num_ref_idx_l0_active_minus1 = 1;
    for (int refIdx : {1, 2})
    {
        SCOPED_TRACE(refIdx);
        CabacWriter w(kP, 26);
        w.Decision(QEL_CTX_MB_TYPE + 0, 0); // P_L0_16x16
        w.Decision(QEL_CTX_MB_TYPE + 1, 0);
        w.Decision(QEL_CTX_MB_TYPE + 2, 0);
        w.Unary(uint32_t(refIdx), QEL_CTX_REF_IDX, QEL_CTX_REF_IDX + 4, QEL_CTX_REF_IDX + 5);
        if (refIdx == 1)
        {
            w.Mvd(0, QEL_CTX_MVD_X, 0);
            w.Mvd(0, QEL_CTX_MVD_Y, 0);
            w.Decision(QEL_CTX_CBP_LUMA + 0, 0);
            w.Decision(QEL_CTX_CBP_LUMA + 1, 0);
            w.Decision(QEL_CTX_CBP_LUMA + 2, 0);
            w.Decision(QEL_CTX_CBP_LUMA + 3, 0);
            w.Decision(QEL_CTX_CBP_CHROMA + 0, 0);
            EXPECT_NE(Parse(w, 0, 0), 0u);
            EXPECT_EQ(mbs[0].ref_idx_l0[3], 1);
            continue;
        }
        Open(Finish(w));
        QelDecCabacInit_(&slice.cabacEngine, &slice.bs);
        QelCtxVarsInit_(&slice.ctxVars, kP, 26, 0);
        QelSliceInit(&slice, 0, 0, 2);
        QelInitNeighborMbCabac(&mbs[0], 0, 2, &slice);
        EXPECT_EQ(QelGetMbDataCabac(&layer, &slice, 0), 0u);
    }
    for (int delta : {25, -26, 26, -27})
    {
        SCOPED_TRACE(delta);
        slice.slice_type = kI;
        slice.qp = 26;
        CabacWriter w(kI, 26);
        Intra16x16Head(w, 0, 0); // nothing coded
        w.QpDelta(delta, 0);
        const bool fits = delta >= -26 && delta <= 25;
        if (fits)
            w.Decision(QEL_CTX_CBF + 3, 0);
        Open(Finish(w));
        QelDecCabacInit_(&slice.cabacEngine, &slice.bs);
        QelCtxVarsInit_(&slice.ctxVars, kI, 26, 0);
        QelSliceInit(&slice, 0, 0, 2);
        QelInitNeighborMbCabac(&mbs[0], 0, 2, &slice);
        EXPECT_EQ(QelGetMbDataCabac(&layer, &slice, 0) != 0, fits);
        if (fits)
        {
            EXPECT_EQ(slice.qp, (26 + delta + 52) % 52);
        }
    }
}

// A hand-made I slice through the slice loop: an Intra 16x16 macroblock,
// then one whose mb_qp_delta prefix never ends before the RBSP does. Or the
// well-formed slice whose second macroblock another slice has claimed: the
// loop ends with the claim's status before it touches that record.
TEST_F(CabacMb, SliceLoopEndsAtTheStopBitOrRefusesAnEndlessPrefix)
{
    auto claim = [](void*, QelH264DecSLyrData*, QelSlice*, uint32_t mbAddr, bool)
    { return mbAddr == 1 ? QEL_H264_STATUS_PossibleDuplicateSlice : QEL_H264_STATUS_Success; };
    auto step = [](void* count, QelH264DecSLyrData*, QelSlice*, uint32_t, bool)
    {
        ++*static_cast<int*>(count);
        return QEL_H264_STATUS_Success;
    };
    for (const auto& [endless, claimed] : {std::pair{false, false}, {true, false}, {false, true}})
    {
        SCOPED_TRACE(endless);
        SCOPED_TRACE(claimed);
        CabacWriter w(kI, 26);
        for (uint32_t mb = 0; mb < 2; ++mb)
        {
            Intra16x16Head(w, mb == 0 ? 0 : 1, 0); // mb_type 1
            if (mb == 1 && endless)
            {
                w.Decision(QEL_CTX_MB_QP_DELTA + 0, 1);
                for (int i = 0; i < 3000; ++i)
                    w.Decision(QEL_CTX_MB_QP_DELTA + (i == 0 ? 2 : 3), 1);
                break;
            }
            w.QpDelta(0, 0);
            w.Decision(QEL_CTX_CBF + (mb == 0 ? 3 : 2), 0);
            if (mb == 0)
                w.Terminate(0);
        }
        Bytes bytes = Finish(w);
        if (endless)
            bytes.resize(bytes.size() / 2);
        // The loop aligns first: the slice data starts one byte in.
        bytes.insert(bytes.begin(), 0xA5);
        Open(bytes);
        QelSkipBits(&slice.bs, 3);
        avail = {0, QEL_NB_A, QEL_NB_B, QEL_NB_A | QEL_NB_B | QEL_NB_D};
        int steps = 0;
        uint32_t count = 0;
        mbs[1].mode = 0xEE;
        const QelH264Status status = QelDecodeSliceDataCabac_(&layer, &slice, false, step, &steps,
                                                              &count, claimed ? +claim : nullptr);
        if (claimed)
        {
            EXPECT_EQ(status, QEL_H264_STATUS_PossibleDuplicateSlice);
            EXPECT_EQ(steps, 1);
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(mbs[1].mode, 0xEE);
        }
        else if (endless)
        {
            EXPECT_EQ(status, QEL_H264_STATUS_InvalidBitstream);
            EXPECT_EQ(steps, 1);
        }
        else
        {
            EXPECT_EQ(status, QEL_H264_STATUS_Success);
            EXPECT_EQ(count, 2u);
            EXPECT_EQ(slice.bs.position, slice.bs.dataEnd * 8);
        }
    }
}

// I_PCM inside a slice: the slice's bins stop at the samples and start again
// behind them, so the next end_of_slice_flag and macroblock are read from
// there and the slice ends at its stop bit.
TEST_F(CabacMb, SliceLoopGoesOnAfterPcmSamples)
{
    CabacWriter w(kI, 26);
    w.Decision(QEL_CTX_MB_TYPE + 0, 1); // not I_NxN, then I_PCM
    w.Terminate(1);
    while (w.out.size() % 8 != 0)
        w.out.u(0, 1);
    for (int i = 0; i < 384; ++i)
        w.out.u(uint32_t(i * 7 + 3) & 255, 8);
    w.Restart();
    w.Terminate(0); // end_of_slice_flag
    // Intra 16x16 without coded levels; I_PCM on the left counts as coded.
    Intra16x16Head(w, 1, 0);
    w.QpDelta(0, 0);
    w.Decision(QEL_CTX_CBF + 3, 0);
    Bytes bytes = Finish(w);
    bytes.insert(bytes.begin(), 0xA5);
    Open(bytes);
    QelSkipBits(&slice.bs, 3);
    avail = {0, QEL_NB_A, QEL_NB_B, QEL_NB_A | QEL_NB_B | QEL_NB_D};
    struct Seen
    {
        std::vector<uint8_t> modes;
        int16_t firstY = -1, lastV = -1;
    } seen;
    auto step = [](void* context, QelH264DecSLyrData* l, QelSlice* s, uint32_t mbAddr, bool)
    {
        auto* out = static_cast<Seen*>(context);
        out->modes.push_back(static_cast<uint8_t>(l->mbs[mbAddr].mode));
        if (mbAddr == 0)
        {
            out->firstY = s->coefY[0];
            out->lastV = s->coefV[63];
        }
        return QEL_H264_STATUS_Success;
    };
    uint32_t count = 0;
    EXPECT_EQ(QelDecodeSliceDataCabac_(&layer, &slice, false, step, &seen, &count),
              QEL_H264_STATUS_Success);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(seen.modes, (std::vector<uint8_t>{QEL_CODEC_MB_IPCM, QEL_CODEC_MB_INTRA16x16}));
    EXPECT_EQ(seen.firstY, 3);
    EXPECT_EQ(seen.lastV, (383 * 7 + 3) & 255);
    EXPECT_EQ(slice.bs.position, slice.bs.dataEnd * 8);
}

// residual_block_cabac bin by bin on the slice's registers, written from the
// standard's syntax and context rules (not from the decoder's tables of
// increments): the plain form the look-ahead decoding must equal. Levels go
// to coeff in scan order from startIdx.
uint32_t PlainResidualBlock(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t cat,
                            uint32_t cbfInc, uint32_t startIdx, uint32_t endIdx, int16_t* coeff,
                            uint8_t* count)
{
    *count = 0;
    if (cat != 5 && !QelGetBac_(e, bs, ctx + QEL_CTX_CBF + 4 * cat + cbfInc))
        return 0;
    const uint32_t numCoeff = endIdx - startIdx + 1;
    bool significant[64] = {};
    uint32_t i = 0;
    for (; i + 1 < numCoeff; ++i)
    {
        const uint32_t sigInc =
            cat == 5 ? QelTblScfCtxIdxInc8x8[i] : (cat == 3 ? std::min(i, 2u) : i);
        significant[i] = QelGetBac_(e, bs, ctx + QelCtxSigSlot[cat] + sigInc) != 0;
        if (!significant[i])
            continue;
        const uint32_t lastInc =
            cat == 5 ? QelTblLastScfCtxIdxInc8x8[i] : (cat == 3 ? std::min(i, 2u) : i);
        if (QelGetBac_(e, bs, ctx + QelCtxLastSlot[cat] + lastInc))
            break;
    }
    if (i + 1 == numCoeff)
        significant[i] = true;
    uint32_t eq1 = 0, gt1 = 0;
    for (uint32_t k = numCoeff; k-- > 0;)
    {
        if (!significant[k])
            continue;
        ++*count;
        QelCtxVar* level = ctx + QelCtxLevelSlot[cat];
        uint32_t prefix = QelGetBac_(e, bs, level + (gt1 != 0 ? 0 : std::min(4u, 1 + eq1)));
        const uint32_t incN = 5 + std::min(4u - (cat == 3 ? 1u : 0u), gt1);
        while (prefix != 0 && prefix < 14 && QelGetBac_(e, bs, level + incN))
            ++prefix;
        uint32_t abs = prefix + 1;
        if (prefix == 14)
        {
            uint32_t k0 = 0;
            while (k0 < 28 && QelGetBypass_(e, bs))
            {
                abs += 1u << k0++;
                if (QelCabacPastEnd(bs))
                    break;
            }
            while (k0-- > 0)
                abs += QelGetBypass_(e, bs) << k0;
        }
        gt1 += abs > 1;
        eq1 += abs == 1;
        const bool negative = QelGetBypass_(e, bs) != 0;
        coeff[startIdx + k] = static_cast<int16_t>(negative ? -int32_t(abs) : int32_t(abs));
    }
    return 1;
}

// Random slice data, uniform or weighted towards long runs of ones or zeros
// (escape levels, full blocks, empty blocks), through every block category
// from random contexts: the look-ahead decoding leaves the same levels,
// counts, contexts, registers and reader as the plain bin-by-bin form.
TEST(CabacResidual, EveryCategoryEqualsBinByBinDecoding)
{
    struct Category
    {
        uint32_t cat, startIdx, endIdx;
        const uint8_t* scan;
    };
    const Category categories[] = {{0, 0, 15, QelTblScanOrder4x4}, {1, 1, 15, QelTblScanOrder4x4},
                                   {2, 0, 15, QelTblScanOrder4x4}, {3, 0, 3, QelTblScanOrder2x2},
                                   {4, 1, 15, QelTblScanOrder4x4}, {5, 0, 63, QelTblScanOrder8x8}};
    std::mt19937 random(2024);
    uint32_t escapes = 0, full = 0;
    for (int trial = 0; trial < 300; ++trial)
    {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int weight = trial % 3; // 0 uniform, 1 mostly ones, 2 mostly zeros
        Bytes bytes(1500);
        for (uint8_t& b : bytes)
        {
            const uint8_t r = uint8_t(random());
            b = weight == 0 ? r : (weight == 1 ? uint8_t(r | 0xF7) : uint8_t(r & 0x08));
        }
        // A stream's first 9 bits stay below 510, as the standard requires
        // (the offset then stays inside the range).
        bytes[0] &= 0x7F;
        bytes.resize(bytes.size() + QEL_H264_DEC_RBSP_PADDING, 0);
        Bytes copy = bytes;
        QelSlice fast{}, plain{};
        QelBitstreamConstruct(&fast.bs, bytes.data(), bytes.size());
        QelBitstreamConstruct(&plain.bs, copy.data(), copy.size());
        fast.bs.dataEnd = plain.bs.dataEnd = bytes.size() - QEL_H264_DEC_RBSP_PADDING;
        QelDecCabacInit_(&fast.cabacEngine, &fast.bs);
        QelDecCabacInit_(&plain.cabacEngine, &plain.bs);
        // Contexts from a random slice type and QP, then shaken by random
        // states so that every state of the groups is met.
        QelCtxVarsInit_(&fast.ctxVars, random() % 2 ? kI : kP, int(random() % 52), random() % 3);
        for (int k = 0; k < 40; ++k)
            fast.ctxVars.v[QEL_CTX_CBF + random() % (QEL_CTX_COUNT - QEL_CTX_CBF)] = {
                uint16_t(random() % 63), uint16_t(random() % 2)};
        plain.ctxVars = fast.ctxVars;
        for (int block = 0; block < 24; ++block)
        {
            const Category& c = categories[random() % 6];
            const uint32_t cbfInc = random() % 4;
            SCOPED_TRACE("block " + std::to_string(block) + ", category " + std::to_string(c.cat));
            QelCtxVar* ctx = fast.ctxVars.v;
            int16_t dst[16 * 16] = {};
            uint8_t fastCount = 0, plainCount = 0;
            const uint32_t fastCoded = QelGetResidualBlockCabac_(
                &fast.cabacEngine, &fast.bs, c.cat == 5 ? nullptr : ctx + QEL_CTX_CBF + 4 * c.cat,
                cbfInc, ctx + QelCtxSigSlot[c.cat], ctx + QelCtxLastSlot[c.cat],
                ctx + QelCtxLevelSlot[c.cat], dst, 16, c.startIdx, c.endIdx, &fastCount);
            int16_t coeff[64] = {};
            const uint32_t plainCoded =
                PlainResidualBlock(&plain.cabacEngine, &plain.bs, plain.ctxVars.v, c.cat, cbfInc,
                                   c.startIdx, c.endIdx, coeff, &plainCount);
            ASSERT_EQ(fastCoded, plainCoded);
            ASSERT_EQ(fastCount, plainCount);
            full += plainCount == c.endIdx - c.startIdx + 1;
            for (uint32_t i = c.startIdx; i <= c.endIdx; ++i)
            {
                const uint8_t xy = c.scan[i];
                ASSERT_EQ(dst[(xy >> 4) * 16 + (xy & 15)], coeff[i]) << "scan position " << i;
                escapes += coeff[i] > 15 || coeff[i] < -15;
            }
            ASSERT_EQ(fast.cabacEngine.codIRange, plain.cabacEngine.codIRange);
            ASSERT_EQ(fast.cabacEngine.codIOffset, plain.cabacEngine.codIOffset);
            ASSERT_EQ(fast.bs.position, plain.bs.position);
            ASSERT_EQ(fast.bs.overrun, plain.bs.overrun);
            ASSERT_EQ(0, memcmp(&fast.ctxVars, &plain.ctxVars, sizeof plain.ctxVars));
            if (QelCabacPastEnd(&plain.bs))
                break;
        }
    }
    // The weighted streams reach the rare paths.
    EXPECT_GT(escapes, 50u);
    EXPECT_GT(full, 50u);
}
} // namespace
