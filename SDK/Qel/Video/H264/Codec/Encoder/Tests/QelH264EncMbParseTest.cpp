// Whole macroblocks written by the encoder's CAVLC and CABAC macroblock
// layers and parsed back by the decoder's: random pictures of skipped
// macroblocks (runs of every length), Intra 4x4 and 16x16 in I and P
// slices, every partition and sub-partition shape with one or two active
// references, motion vector differences around the prefix boundaries and far
// beyond, levels at the 14/15 boundary and escapes, the 8x8 transform, and
// QP changes in both directions; and the same in enhancement-layer slices,
// with base_mode_flag (inherited inter and intra from the base layer),
// residual_prediction_flag and vector differences against inherited
// predictors. Every element the decoder reads must be the one written.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "QelH264EncSyntax.h"
#include "QelH264TransQuant.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"

// The decoder's macroblock layers and slice helpers (linked from the
// decoder module; their header is the decoder's own).
uint32_t QelGetMbDataCavlc(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr,
                           bool singleLoop);
using QelCabacMbStepFn = QelH264Status (*)(void* context, QelH264DecSLyrData* layer,
                                           QelSlice* slice, uint32_t mbAddr, bool singleLoop);
// The CABAC slice loop walks all macroblocks itself and calls step with context after each, which
// is how Read collects its results; Read passes no claim function. CAVLC has no such loop here, so
// Read steps through those macroblocks by hand.
QelH264Status QelDecodeSliceDataCabac_(QelH264DecSLyrData* layer, QelSlice* slice, bool singleLoop,
                                       QelCabacMbStepFn step, void* context, uint32_t* mbCount,
                                       QelCabacMbStepFn claim);
// Read calls this before each CAVLC macroblock, because Compare matches whole coefficient arrays
// and a level left from the macroblock before would not match the zeros in Source.
void QelClearMbWorkAreas_(QelSlice* slice);
void QelSetPSkipMb_(QelMb* mb, const QelMv& mv);

namespace
{

// Thirty macroblocks give corners, edges and inner positions, so contexts are formed with
// neighbours missing on each side as well as with all present.
constexpr uint32_t kMbW = 6, kMbH = 5, kMbs = kMbW * kMbH;

// One macroblock as the encoder's writers take it, and the coefficients as
// the decoder lays them out (16x16 luma, 8x8 chroma, DC blocks raster).
struct Source
{
    QelMb mb;
    // cbpLuma has one bit per 8x8 block and cbpChroma runs from 0 to 2. t8Allowed is set only for
    // inter macroblocks without sub-partitions below 8x8.
    uint8_t cbpLuma, cbpChroma, t8Allowed;
    // The encoder takes luma as four 8x8 blocks with rows of 8 and chroma as four 4x4 blocks per
    // plane; the out arrays below hold the same levels rearranged into whole planes.
    int16_t y[4][64], u[4][16], v[4][16], dcY[16], dcCb[4], dcCr[4];
    int16_t outY[256], outU[64], outV[64];
};

// A copy of what the decoder held just after one macroblock. It must be a copy because the slice's
// work areas are used again for the next one.
struct Parsed
{
    QelMb mb;
    // Luma takes the low four bits and chroma the bits above: luma 15 with chroma 2 is 15 + 32 =
    // 47.
    uint8_t cbp; // the slice's coded block patterns as parsed
    int16_t y[256], u[64], v[64], dcY[16], dcU[4], dcV[4];
};

// The result is never 0, so a block that gets one call holds at least one coded level. Small
// magnitudes are listed more often to keep escapes a minority.
int16_t Level(std::mt19937& rng)
{
    static const int16_t kMagnitudes[] = {1, 1, 1, 1, 2, 3, 14, 15, 16, 17, 100, 2000};
    const int16_t m = kMagnitudes[rng() % (sizeof kMagnitudes / sizeof kMagnitudes[0])];
    return rng() & 1 ? m : int16_t(-m);
}

int16_t MvdComponent(std::mt19937& rng)
{
    static const int16_t kValues[] = {0, 0, 1, 2, 3, 8, 9, 10, 33, 500, 2047};
    const int16_t m = kValues[rng() % (sizeof kValues / sizeof kValues[0])];
    return rng() & 1 ? m : int16_t(-m);
}

// Blocks (luma4x4BlkIdx) of each partition: 16x16, 16x8, 8x16, and of the
// sub-partitions of quadrant 0 by sub_mb_type (add 4 q).
std::vector<std::vector<uint8_t>> Partitions(const QelMb& mb)
{
    // Types 0 to 2 have fixed shapes. Anything else is split by sub_mb_type, so 3 and 4 take the
    // same path; callers pass inter macroblocks only. The first index in each list is the
    // partition's first block, which Compare relies on.
    if (mb.mb_type == 0)
        return {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
    if (mb.mb_type == 1)
        return {{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14, 15}};
    if (mb.mb_type == 2)
        return {{0, 1, 2, 3, 8, 9, 10, 11}, {4, 5, 6, 7, 12, 13, 14, 15}};
    std::vector<std::vector<uint8_t>> parts;
    for (uint8_t q = 0; q < 4; ++q)
    {
        // Quadrant q owns blocks 4q to 4q + 3. With q = 2 and sub type 1 the two halves are {8, 9}
        // and {10, 11}; with sub type 2 they are {8, 10} and {9, 11}.
        const uint8_t b = uint8_t(4 * q);
        switch (mb.sub_mb_type[q])
        {
        case 0:
            parts.push_back({b, uint8_t(b + 1), uint8_t(b + 2), uint8_t(b + 3)});
            break;
        case 1:
            parts.push_back({b, uint8_t(b + 1)});
            parts.push_back({uint8_t(b + 2), uint8_t(b + 3)});
            break;
        case 2:
            parts.push_back({b, uint8_t(b + 2)});
            parts.push_back({uint8_t(b + 1), uint8_t(b + 3)});
            break;
        default:
            for (uint8_t k = 0; k < 4; ++k)
                parts.push_back({uint8_t(b + k)});
        }
    }
    return parts;
}

Source Random(std::mt19937& rng, bool pSlice, uint32_t refs, bool t8Mode)
{
    Source s;
    // Whatever a path below does not draw stays zero. Compare depends on it: it matches whole
    // arrays, including blocks that are not coded.
    memset(&s, 0, sizeof s);
    QelMb& mb = s.mb;
    mb.qpY = uint8_t(rng() % 52);
    const uint32_t kind = rng() % 10;
    if (pSlice && kind < 3)
    {
        mb.mode = QEL_CODEC_MB_P_SKIP;
        mb.mb_type = 9;
        return s;
    }
    const bool intra = !pSlice || kind < 5;
    const bool i16 = intra && rng() % 2;
    if (intra && !i16)
    {
        mb.mode = QEL_CODEC_MB_INTRA4x4;
        // In a P slice the intra types are numbered after the five inter ones, hence 5 here and
        // the same offset in the Intra 16x16 type below.
        mb.mb_type = pSlice ? 5 : 0;
        // Half of the blocks take the code 0x80, the others a three-bit value from 0 to 7.
        for (uint8_t& code : mb.intraPredModeCode)
            code = rng() % 2 ? 0x80 : uint8_t(rng() % 8);
        s.cbpLuma = uint8_t(rng() % 16);
    }
    else if (i16)
    {
        mb.mode = QEL_CODEC_MB_INTRA16x16;
        // Intra 16x16 carries its luma pattern inside mb_type, which can only say none or all, so
        // 0 and 15 are the only choices.
        s.cbpLuma = rng() % 2 ? 15 : 0;
        mb.intraPredModeCode[0] = uint8_t(rng() % 4);
        // The DC levels are drawn even when cbpLuma is 0, since an Intra 16x16 macroblock codes
        // its DC block regardless of the pattern.
        for (int16_t& c : s.dcY)
            c = rng() % 3 == 0 ? Level(rng) : 0;
    }
    else
    {
        mb.mode = QEL_CODEC_MB_P;
        mb.mb_type = uint8_t(rng() % 4);
        bool allEight = true;
        if (mb.mb_type == 3)
        {
            for (uint8_t& t : mb.sub_mb_type)
            {
                // Type 0 comes up in 1/2 + 1/8 = 5/8 of the draws. All four quadrants are then 8x8
                // in about 15 percent of the cases, which keeps the 8x8 transform reachable with
                // this shape.
                t = uint8_t(rng() % 2 ? 0 : rng() % 4);
                allEight = allEight && t == 0;
            }
            // All on reference 0 is P_8x8ref0, mb_type 4 in CAVLC.
            if (refs > 1 && rng() % 2)
                mb.mb_type = 4;
        }
        s.t8Allowed = allEight;
        // Each quadrant draws its own reference first; the lines below then copy it over quadrants
        // that share a partition, because only one index per partition is written.
        for (int8_t& r : mb.ref_idx_l0)
            r = mb.mb_type == 4 ? 0 : int8_t(rng() % refs);
        // One reference per partition of the larger shapes.
        if (mb.mb_type == 0)
            mb.ref_idx_l0[1] = mb.ref_idx_l0[2] = mb.ref_idx_l0[3] = mb.ref_idx_l0[0];
        else if (mb.mb_type == 1)
            mb.ref_idx_l0[1] = mb.ref_idx_l0[0], mb.ref_idx_l0[3] = mb.ref_idx_l0[2];
        else if (mb.mb_type == 2)
            mb.ref_idx_l0[2] = mb.ref_idx_l0[0], mb.ref_idx_l0[3] = mb.ref_idx_l0[1];
        // One difference is drawn per partition and stored in each of its blocks. The CABAC
        // writer's neighbour cache is filled per block from these, so blocks of one partition must
        // agree.
        for (const auto& part : Partitions(mb))
        {
            const QelMv d{MvdComponent(rng), MvdComponent(rng)};
            for (uint8_t b : part)
                mb.mvd_l0[b] = d;
        }
        s.cbpLuma = uint8_t(rng() % 16);
    }
    s.cbpChroma = uint8_t(rng() % 3);
    if (intra)
        mb.intra_chroma_pred_mode = uint8_t(rng() % 4);
    // This has to wait until the mode and both patterns are known. In a P slice, mode 2 with
    // chroma 1 and coded luma gives 5 + 1 + 2 + 4 + 12 = 24.
    if (i16)
        mb.mb_type = uint8_t((pSlice ? 5 : 0) + 1 + mb.intraPredModeCode[0] + 4 * s.cbpChroma +
                             (s.cbpLuma ? 12 : 0));
    // The flag is drawn only where it can be written: the picture allows it, the macroblock is
    // inter without small sub-partitions, and some luma is coded. Elsewhere it stays 0, as the
    // decoder infers it.
    mb.transform_size_8x8_flag =
        t8Mode && mb.mode == QEL_CODEC_MB_P && s.t8Allowed && s.cbpLuma && rng() % 2;
    // Levels; every coded 8x8 block holds at least one.
    for (uint32_t q = 0; q < 4; ++q)
    {
        if (!((s.cbpLuma >> q) & 1))
            continue;
        // A quarter of the blocks draw up to 64 levels, the rest up to 6. Positions may repeat, so
        // n is an upper limit on the levels, and at least one remains.
        const uint32_t n = 1 + rng() % (rng() % 4 == 0 ? 64 : 6);
        for (uint32_t i = 0; i < n; ++i)
        {
            // This is a raster position in the 8x8 block. The DC positions of its four 4x4 blocks
            // are 0, 4, 32 and 36; for Intra 16x16 they move one to the right, so 36 becomes 37.
            uint32_t at = rng() % 64;
            // Intra 16x16 AC blocks start behind their DC.
            if (i16 && (at % 8) % 4 == 0 && (at / 8) % 4 == 0)
                at += 1;
            s.y[q][at] = Level(rng);
        }
    }
    // Patterns 1 and 2 both carry the chroma DC blocks. All four values may come out 0, which
    // tests a DC block that is coded but empty.
    if (s.cbpChroma)
        for (uint32_t i = 0; i < 4; ++i)
        {
            s.dcCb[i] = rng() % 2 ? Level(rng) : 0;
            s.dcCr[i] = rng() % 2 ? Level(rng) : 0;
        }
    // The inner limit is drawn again on each pass, so a block gets one to four levels, with fewer
    // more likely. Position 0 is left out because the DC travels in dcCb and dcCr.
    if (s.cbpChroma == 2)
        for (uint32_t k = 0; k < 4; ++k)
            for (uint32_t i = 0; i < 1 + rng() % 4; ++i)
            {
                s.u[k][1 + rng() % 15] = Level(rng);
                s.v[k][1 + rng() % 15] = Level(rng);
            }
    // The decoder's layout.
    for (uint32_t q = 0; q < 4; ++q)
        for (uint32_t r = 0; r < 8; ++r)
            for (uint32_t c = 0; c < 8; ++c)
                s.outY[(8 * (q >> 1) + r) * 16 + 8 * (q & 1) + c] = s.y[q][r * 8 + c];
    // Chroma is rearranged like luma, into 8x8 planes. Block 3, row 1, column 2 lands at (4 + 1) *
    // 8 + 4 + 2 = 46.
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t r = 0; r < 4; ++r)
            for (uint32_t c = 0; c < 4; ++c)
            {
                s.outU[(4 * (k >> 1) + r) * 8 + 4 * (k & 1) + c] = s.u[k][r * 4 + c];
                s.outV[(4 * (k >> 1) + r) * 8 + 4 * (k & 1) + c] = s.v[k][r * 4 + c];
            }
    return s;
}

// An enhancement-layer macroblock from a random one: some inter and
// Intra 4x4 macroblocks become base-mode macroblocks (inherited inter, or
// intra from the base layer); every inter partition predicts its vector
// from the inherited one (no reference index is written); inter and
// base-mode macroblocks take a random residual_prediction_flag outside EI
// slices.
void MakeUpper(std::mt19937& rng, Source* s, bool pSlice, bool t8Mode)
{
    QelMb& mb = s->mb;
    if (mb.mode == QEL_CODEC_MB_P_SKIP)
        return;
    // Taken before the mode is overwritten below, since the later choices still need the original
    // kind.
    const bool inter = mb.mode == QEL_CODEC_MB_P;
    if ((inter || mb.mode == QEL_CODEC_MB_INTRA4x4) && rng() % 2)
    {
        mb.base_mode_flag = 1;
        mb.mode = inter ? uint16_t(INTER_BL) : uint16_t(QEL_CODEC_MB_I_BL);
        // No vector differences are coded for a base-mode macroblock. Write copies mvd_l0 into the
        // CABAC neighbour cache, so values left here would shift contexts away from what the
        // decoder derives.
        memset(mb.mvd_l0, 0, sizeof mb.mvd_l0);
        mb.intra_chroma_pred_mode = 0; // none is coded
        mb.transform_size_8x8_flag = t8Mode && s->cbpLuma && rng() % 2;
    }
    else if (inter)
    {
        memset(mb.motion_prediction_flag_l0, 1, sizeof mb.motion_prediction_flag_l0);
        // Type 4 differs from 3 only by leaving out the reference indices, and with inherited
        // predictors neither writes them, so the type is brought back to the general one.
        if (mb.mb_type == 4)
            mb.mb_type = 3;
    }
    if (pSlice && (mb.base_mode_flag || inter) && mb.mode != QEL_CODEC_MB_I_BL)
        mb.residual_prediction_flag = rng() % 2;
}

struct Picture
{
    bool upper = false; // an enhancement-layer slice
    bool pSlice, cabac, t8Mode;
    uint32_t refs;
    std::vector<Source> sources;
    // Compare takes mb_type, mb_qp_delta and the transform flag from these records, since the
    // writers settle their final values; mb_qp_delta is never set in a Source.
    std::vector<QelMb> written; // the encoder's records after writing
    std::vector<uint8_t> stream;
};

// The enhancement-layer slice header's choices: base_mode_flag and
// residual_prediction_flag per macroblock, inherited vector predictors.
void SetLayerFlags(const Picture* p, QelSlice* s)
{
    // Write and Read both call this. The flags decide which elements are present, so a difference
    // between the two sides would misalign the parse from the first macroblock on.
    s->adaptive_base_mode_flag = p->upper;
    s->adaptive_residual_prediction_flag = p->upper;
    s->default_motion_prediction_flag = p->upper;
}

// Writes the picture as one slice.
void Write(Picture* p)
{
    std::vector<QelMb> mbs(kMbs);
    std::vector<uint8_t> avail(kMbs);
    QelNeighborsSet16x16Blk_(kMbW, kMbH, avail.data());
    QelH264EncPps pps{};
    QelInitPps(&pps, 0, 0, p->cabac, 26, 0);
    pps.transform_8x8_mode_flag = p->t8Mode;
    auto lyr = std::make_unique<QelH264EncSLyrData>();
    memset(lyr.get(), 0, sizeof(QelH264EncSLyrData));
    lyr->mb = mbs.data();
    lyr->availWork = avail.data();
    lyr->pps = &pps;
    lyr->mbWidth = kMbW;
    lyr->mbHeight = kMbH;
    lyr->numMbs = kMbs;
    lyr->dependencyId = p->upper;
    auto slice = std::make_unique<QelH264EncSlice>();
    memset(slice.get(), 0, sizeof(QelH264EncSlice));
    QelSlice& s = slice->core;
    s.slice_type = uint8_t((p->pSlice ? 0 : 2) + (p->upper ? 10 : 0));
    SetLayerFlags(p, &s);
    s.num_ref_idx_l0_active_minus1 = uint8_t(p->refs - 1);
    s.scan_idx_end = 15;
    // Both QP fields start at 26, as do the contexts below and the slice in Read. A first residual
    // macroblock with qpY 30 then carries an mb_qp_delta of 4.
    s.qp = 26;
    slice->prevQp = 26;
    p->stream.assign(1 << 20, 0);
    QelBitstreamConstruct(&s.bs, p->stream.data(), p->stream.size());
    if (p->cabac)
    {
        QelEncCabacInit_(&slice->cabac);
        QelCtxVarsInit_(&s.ctxVars, s.slice_type, 26, 0);
    }
    // Counts skipped macroblocks between CAVLC calls. The writer puts the run out ahead of the
    // next coded macroblock; a run still open after the last one is written below the loop.
    uint16_t skipRun = 0;
    QelBitstream snapshot;
    for (uint32_t a = 0; a < kMbs; ++a)
    {
        const Source& src = p->sources[a];
        QelSliceInit(&s, a, avail[a], kMbW);
        // The records stay in this list for the whole slice, because later macroblocks take their
        // left and upper neighbours from it.
        mbs[a] = src.mb;
        s.cbpLuma = src.cbpLuma;
        s.cbpChroma = src.cbpChroma;
        s.transform8x8Allowed = src.t8Allowed;
        memcpy(s.coefEncY, src.y, sizeof src.y);
        memcpy(s.coefEncU, src.u, sizeof src.u);
        memcpy(s.coefEncV, src.v, sizeof src.v);
        memcpy(slice->intraDcY, src.dcY, sizeof src.dcY);
        memcpy(slice->dcCb, src.dcCb, sizeof src.dcCb);
        memcpy(slice->dcCr, src.dcCr, sizeof src.dcCr);
        uint32_t residual = 0;
        if (p->cabac)
        {
            // Each macroblock is followed by an end-of-slice flag. The 0 for the previous
            // macroblock is written here, and the loop is followed by a single 1: 29 zeros and a
            // one in all.
            if (a > 0)
                QelPutBacLast_(&slice->cabac, &s.bs, 0);
            // The record must be in place before this call, and the vector differences go into the
            // cache after it so that they are not replaced.
            QelInitNeighborMbCabac(&mbs[a], avail[a], kMbW, &s);
            // The decision's vector differences in the neighbour cache, as
            // motion estimation leaves them.
            for (uint32_t b = 0; b < 16; ++b)
                s.nbMvd[QelTblMVIdx[b]] = mbs[a].mvd_l0[b];
            QelPutMbDataCabac(lyr.get(), slice.get(), a, &residual);
        }
        else
        {
            QelEncCavlcNeighbors nb;
            QelEncInitNeighborMbCavlc_(mbs.data(), a, avail[a], kMbW, &nb);
            QelPutMbDataCavlc(lyr.get(), slice.get(), &nb, a, &residual, &snapshot, &skipRun);
        }
    }
    if (p->cabac)
    {
        QelPutBacLast_(&slice->cabac, &s.bs, 1);
        QelEncCabacEnd_(&slice->cabac, &s.bs);
    }
    else
    {
        // Without this the skipped macroblocks at the end of the slice would be lost. After a
        // coded last macroblock there is no run to write.
        if (skipRun)
            QelPutUe16(&s.bs, skipRun);
        QelPutTrailingBits(&s.bs);
    }
    // A failed assertion only leaves this function, so the test asks HasFatalFailure before it
    // goes on to parse.
    ASSERT_FALSE(QelBitstreamHasOverrun(&s.bs));
    p->stream.resize(s.bs.position / 8);
    p->written = mbs;
}

struct Reader
{
    std::vector<Parsed> parsed = std::vector<Parsed>(kMbs);

    // Static so that it fits QelCabacMbStepFn, with the Reader passed as context. The CAVLC loop
    // calls it directly, so both paths record results the same way.
    static QelH264Status Step(void* context, QelH264DecSLyrData* layer, QelSlice* slice,
                              uint32_t mbAddr, bool)
    {
        Parsed& out = static_cast<Reader*>(context)->parsed[mbAddr];
        out.mb = layer->mbs[mbAddr];
        out.cbp = uint8_t(slice->cbpLuma | slice->cbpChroma << 4);
        memcpy(out.y, slice->coefY, sizeof out.y);
        memcpy(out.u, slice->coefU, sizeof out.u);
        memcpy(out.v, slice->coefV, sizeof out.v);
        memcpy(out.dcY, slice->dcY, sizeof out.dcY);
        memcpy(out.dcU, slice->dcU, sizeof out.dcU);
        memcpy(out.dcV, slice->dcV, sizeof out.dcV);
        return QEL_H264_STATUS_Success;
    }
};

// Parses the picture's slice with the decoder.
std::vector<Parsed> Read(Picture* p)
{
    Reader reader;
    std::vector<QelMb> mbs(kMbs);
    QelMbListInit(mbs.data(), kMbs);
    std::vector<uint8_t> avail(kMbs);
    QelNeighborsSet16x16Blk_(kMbW, kMbH, avail.data());
    QelH264Pps pps{};
    pps.entropy_coding_mode_flag = p->cabac;
    pps.transform_8x8_mode_flag = p->t8Mode;
    auto layer = std::make_unique<QelH264DecSLyrData>();
    memset(layer.get(), 0, sizeof(QelH264DecSLyrData));
    layer->mbs = mbs.data();
    layer->mbAvailWork = avail.data();
    layer->pps = &pps;
    layer->widthInMbs = kMbW;
    layer->heightInMbs = kMbH;
    layer->numMbs = kMbs;
    // An enhancement layer: a layer below, and the records inter-layer
    // prediction preset (kind and references).
    auto lower = std::make_unique<QelH264DecSLyrData>();
    if (p->upper)
    {
        layer->dependency_id = 1;
        layer->lower = lower.get();
        // Each record gets what inter-layer prediction would have left. Reference indices are not
        // in the stream here, so the ones Compare sees come from this copy. Intra and skipped
        // macroblocks are preset to INTER_BL too, so the parse has to replace that.
        for (uint32_t a = 0; a < kMbs; ++a)
        {
            const QelMb& src = p->sources[a].mb;
            mbs[a].mode =
                src.mode == QEL_CODEC_MB_I_BL ? uint16_t(QEL_CODEC_MB_I_BL) : uint16_t(INTER_BL);
            memcpy(mbs[a].ref_idx_l0, src.ref_idx_l0, sizeof src.ref_idx_l0);
            // Intra from the base layer is inherited as mb_type 0.
            mbs[a].mb_type = src.mode == QEL_CODEC_MB_I_BL ? 0 : src.mb_type;
        }
    }
    auto slice = std::make_unique<QelSlice>();
    memset(slice.get(), 0, sizeof(QelSlice));
    QelSlice& s = *slice;
    s.slice_type = uint8_t((p->pSlice ? 0 : 2) + (p->upper ? 10 : 0));
    SetLayerFlags(p, &s);
    s.num_ref_idx_l0_active_minus1 = uint8_t(p->refs - 1);
    s.scan_idx_end = 15;
    s.qp = 26;
    // Sixteen zero bytes follow the slice so that reads ahead stay inside the buffer, while
    // dataEnd still marks where the real data stops.
    std::vector<uint8_t> data = p->stream;
    const uint64_t bytes = data.size();
    data.resize(bytes + 16, 0);
    QelBitstreamConstruct(&s.bs, data.data(), data.size());
    s.bs.dataEnd = bytes;
    if (p->cabac)
    {
        uint32_t count = 0;
        // EXPECT is used throughout this function because ASSERT needs a void return type.
        EXPECT_EQ(QelDecodeSliceDataCabac_(layer.get(), &s, false, &Reader::Step, &reader, &count,
                                           nullptr),
                  QEL_H264_STATUS_Success);
        EXPECT_EQ(count, kMbs);
        EXPECT_EQ(s.bs.position, bytes * 8);
        return reader.parsed;
    }
    int32_t run = -1; // -1: a run comes next; 0: a coded macroblock
    for (uint32_t a = 0; a < kMbs; ++a)
    {
        QelClearMbWorkAreas_(&s);
        QelSliceInit(&s, a, avail[a], kMbW);
        QelInitNeighborMbCavlc(&mbs[a], avail[a], kMbW, s.nbMv, s.nbRef);
        if (p->pSlice)
        {
            // A run of 2 is read at the first macroblock, counts down over two skipped ones and
            // reaches 0, so the third is parsed without reading a new run; -1 is then set for the
            // next. A run of 0 goes straight to a coded macroblock.
            if (run < 0)
            {
                uint32_t v = 0;
                QelGetUe32(&s.bs, &v);
                run = int32_t(v);
            }
            if (run > 0)
            {
                --run;
                QelSetPSkipMb_(&mbs[a], QelMv{0, 0});
                Reader::Step(&reader, layer.get(), &s, a, false);
                continue;
            }
            run = -1;
        }
        EXPECT_NE(QelGetMbDataCavlc(layer.get(), &s, a, false), 0u) << "macroblock " << a;
        Reader::Step(&reader, layer.get(), &s, a, false);
    }
    // A final run, then the stop bit and alignment.
    if (p->pSlice && run < 0 && s.bs.position + 8 < bytes * 8)
    {
        // The stop bit and its alignment take at most eight bits. More than that left over means
        // one further element, which may only be an empty run.
        uint32_t v = 0;
        QelGetUe32(&s.bs, &v);
        EXPECT_EQ(v, 0u);
    }
    // The position must be at the stop bit within the last byte: for 10 bytes, any bit from 72 to
    // 79.
    EXPECT_EQ((s.bs.position + 8) / 8, bytes);
    return reader.parsed;
}

void Compare(const Picture& p, const std::vector<Parsed>& parsed)
{
    for (uint32_t a = 0; a < kMbs; ++a)
    {
        SCOPED_TRACE("macroblock " + std::to_string(a));
        const Source& src = p.sources[a];
        const QelMb& w = p.written[a];
        const QelMb& r = parsed[a].mb;
        ASSERT_EQ(r.mode == QEL_CODEC_MB_P_SKIP, src.mb.mode == QEL_CODEC_MB_P_SKIP);
        if (src.mb.mode == QEL_CODEC_MB_P_SKIP)
            continue;
        EXPECT_EQ(r.base_mode_flag, src.mb.base_mode_flag);
        EXPECT_EQ(r.residual_prediction_flag, src.mb.residual_prediction_flag);
        // A base-mode macroblock writes no type, so there is nothing to compare.
        if (!src.mb.base_mode_flag)
        {
            EXPECT_EQ(r.mb_type, w.mb_type);
        }
        EXPECT_EQ(parsed[a].cbp, uint8_t(src.cbpLuma | src.cbpChroma << 4));
        EXPECT_EQ(r.mb_qp_delta, w.mb_qp_delta);
        EXPECT_EQ(r.transform_size_8x8_flag, w.transform_size_8x8_flag);
        if (src.mb.mode == QEL_CODEC_MB_P && !src.mb.base_mode_flag)
        {
            EXPECT_EQ(memcmp(r.sub_mb_type, src.mb.sub_mb_type, 4), 0);
            EXPECT_EQ(memcmp(r.ref_idx_l0, src.mb.ref_idx_l0, 4), 0);
            // Only the first block of each partition is checked, leaving open how the decoder
            // spreads a difference over the others.
            for (const auto& part : Partitions(src.mb))
            {
                EXPECT_EQ(r.mvd_l0[part[0]].x, src.mb.mvd_l0[part[0]].x) << "block " << part[0];
                EXPECT_EQ(r.mvd_l0[part[0]].y, src.mb.mvd_l0[part[0]].y) << "block " << part[0];
            }
        }
        else if (!src.mb.base_mode_flag)
        {
            EXPECT_EQ(r.intra_chroma_pred_mode, src.mb.intra_chroma_pred_mode);
            // Intra 4x4 has a code per block. Intra 16x16 has one, which the decoder recovers from
            // mb_type.
            const uint32_t modes = src.mb.mode == QEL_CODEC_MB_INTRA4x4 ? 16 : 1;
            EXPECT_EQ(memcmp(r.intraPredModeCode, src.mb.intraPredModeCode, modes), 0);
        }
        // Levels: only what the coded block pattern carries.
        const bool residual =
            src.cbpLuma || src.cbpChroma || src.mb.mode == QEL_CODEC_MB_INTRA16x16;
        if (!residual)
            continue;
        if (src.mb.mode == QEL_CODEC_MB_INTRA16x16)
        {
            EXPECT_EQ(memcmp(parsed[a].dcY, src.dcY, sizeof src.dcY), 0);
        }
        // All 256 positions are compared, so a level that strays into an uncoded block is caught
        // as well.
        EXPECT_EQ(memcmp(parsed[a].y, src.outY, sizeof src.outY), 0);
        if (src.cbpChroma)
        {
            EXPECT_EQ(memcmp(parsed[a].dcU, src.dcCb, sizeof src.dcCb), 0);
            EXPECT_EQ(memcmp(parsed[a].dcV, src.dcCr, sizeof src.dcCr), 0);
        }
        EXPECT_EQ(memcmp(parsed[a].u, src.outU, sizeof src.outU), 0);
        EXPECT_EQ(memcmp(parsed[a].v, src.outV, sizeof src.outV), 0);
    }
}

TEST(EncMbParse, RandomMacroblocksReadBackByTheDecoder)
{
    for (uint32_t seed = 1; seed <= 96; ++seed)
    {
        std::mt19937 rng(seed);
        Picture p;
        // The choices hang on different remainders so that they mix. Seed 52 is an enhancement
        // layer, CABAC, a P slice with two references and the 8x8 transform; seed 4 is a base
        // layer, CABAC, P, two references, without it.
        p.upper = seed > 48;
        p.cabac = seed % 2 == 0;
        p.pSlice = seed % 3 != 0;
        p.refs = p.pSlice && seed % 4 < 2 ? 2 : 1;
        p.t8Mode = seed % 5 < 3;
        SCOPED_TRACE("seed " + std::to_string(seed) + (p.upper ? " upper" : "") +
                     (p.cabac ? " CABAC" : " CAVLC") + (p.pSlice ? " P" : " I") + " refs " +
                     std::to_string(p.refs) + (p.t8Mode ? " 8x8" : ""));
        for (uint32_t a = 0; a < kMbs; ++a)
        {
            p.sources.push_back(Random(rng, p.pSlice, p.refs, p.t8Mode));
            if (p.upper)
                MakeUpper(rng, &p.sources.back(), p.pSlice, p.t8Mode);
        }
        Write(&p);
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<Parsed> parsed = Read(&p);
        Compare(p, parsed);
        // Stops at the first failing seed, whose trace names the settings needed to repeat it.
        if (HasFailure())
            return;
    }
}

} // namespace
