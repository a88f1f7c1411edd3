// Macroblock writing, per macroblock (items are macroblocks): the CAVLC and
// the CABAC macroblock layer over a 1280x720 P picture in one slice, of
// macroblocks as QP 30 leaves them (a fifth skipped, 16x16 to 8x8
// partitions with small vector differences, sparse levels mostly of
// magnitude 1), each picture written afresh into a cleared stream. Run
// pinned to one core:
//   taskset -c 2 qel_h264_encoder_bench --benchmark_filter=MbWrite
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "QelH264EncSyntax.h"

namespace
{

// Generates one picture's worth of macroblocks, then times writing them with either entropy coder.
// MakeMacroblocks draws the records, patterns and levels once, outside the timing; WritePictures
// loads each one into the slice, sets up its neighbours and calls the writer. Neighbour data comes
// from the records already loaded for the current picture, so macroblocks must go in address
// order. Stream, QP and CABAC state restart with each picture, which makes every pass write the
// same work.
constexpr uint32_t kMbW = 80, kMbH = 45, kMbs = kMbW * kMbH;

// What the writers read of one macroblock beside its record: the coded
// block patterns and the levels.
struct Coded
{
    QelMb mb;
    uint8_t cbpLuma, cbpChroma;
    // Luma levels by 8x8 block, chroma levels by 4x4 block. The chroma DC levels are held apart in
    // dcCb and dcCr.
    int16_t y[4][64];
    int16_t u[4][16], v[4][16];
    int16_t dcCb[4], dcCr[4];
};

// Never returns zero. Of 16 equally likely draws, 11 give magnitude 1, 3 give 2, and the other 2
// give 3 to 8; a further draw picks the sign.
int16_t Level(std::mt19937& rng)
{
    const uint32_t r = rng() % 16;
    const int16_t m = int16_t(r < 11 ? 1 : r < 14 ? 2 : 3 + rng() % 6);
    return rng() & 1 ? m : int16_t(-m);
}

std::vector<Coded> MakeMacroblocks()
{
    // The fixed seed hands both entropy coders identical macroblocks, so their times and bits per
    // macroblock can be compared.
    std::mt19937 rng(7);
    std::vector<Coded> out(kMbs);
    for (Coded& c : out)
    {
        // Whatever is not drawn below stays zero; a skipped macroblock thus has empty patterns and
        // no levels.
        memset(&c, 0, sizeof c);
        QelMb& mb = c.mb;
        mb.qpY = 30;
        if (rng() % 5 == 0)
        {
            mb.mode = QEL_CODEC_MB_P_SKIP;
            mb.mb_type = 9;
            continue;
        }
        mb.mode = QEL_CODEC_MB_P;
        mb.mb_type = uint8_t(rng() % 4);
        // Zero about three times in four: two thirds directly, plus a quarter of the remaining
        // third.
        for (uint32_t q = 0; q < 4; ++q)
            mb.sub_mb_type[q] = uint8_t(rng() % 3 == 0 ? rng() % 4 : 0);
        // Horizontal differences run from -4 to 4, vertical ones from -3 to 3.
        for (QelMv& d : mb.mvd_l0)
            d = QelMv{int16_t(int(rng() % 9) - 4), int16_t(int(rng() % 7) - 3)};
        for (uint32_t q = 0; q < 4; ++q)
        {
            if (rng() % 2)
                continue;
            // A set bit always has levels behind it: the loop below runs at least once for each
            // 4x4 block and Level is never zero. For k = 3 the block starts at 32 + 4 = 36, and an
            // offset of 8 + 1 lands on 45, row 5, column 5. A position drawn twice keeps the later
            // level.
            c.cbpLuma |= uint8_t(1 << q);
            // Low frequencies of each 4x4 block (rows of 8 in the 8x8 area).
            for (uint32_t k = 0; k < 4; ++k)
                for (uint32_t n = 0; n < 1 + rng() % 4; ++n)
                    c.y[q][(k >> 1) * 32 + (k & 1) * 4 + (rng() % 2) * 8 + rng() % 2] = Level(rng);
        }
        const uint32_t chroma = rng() % 4;
        // Folding 3 into 1 makes DC only (1) twice as likely as no chroma (0) or DC with AC (2).
        c.cbpChroma = uint8_t(chroma == 3 ? 1 : chroma);
        if (c.cbpChroma)
            for (uint32_t i = 0; i < 4; ++i)
            {
                c.dcCb[i] = rng() % 2 ? Level(rng) : 0;
                c.dcCr[i] = rng() % 2 ? Level(rng) : 0;
            }
        // Makes sure that coded chroma has a nonzero DC level even if every draw above gave zero.
        c.dcCb[0] = c.dcCb[0] ? c.dcCb[0] : 1;
        if (c.cbpChroma == 2)
            for (uint32_t k = 0; k < 4; ++k)
            {
                // Index 0 is left at zero because the DC level travels separately; Cb uses
                // positions 1 to 3 and Cr 4 to 6.
                c.u[k][1 + rng() % 3] = Level(rng);
                c.v[k][4 + rng() % 3] = Level(rng);
            }
    }
    return out;
}

void WritePictures(benchmark::State& state, bool cabac)
{
    const std::vector<Coded> coded = MakeMacroblocks();
    std::vector<QelMb> mbs(kMbs);
    // 4 MiB for 3600 macroblocks leaves about 1165 bytes for each.
    std::vector<uint8_t> avail(kMbs), buffer(4 << 20);
    QelNeighborsSet16x16Blk_(kMbW, kMbH, avail.data());
    QelH264EncPps pps{};
    QelInitPps(&pps, 0, 0, cabac ? 1 : 0, 30, 0);
    auto lyr = std::make_unique<QelH264EncSLyrData>();
    memset(lyr.get(), 0, sizeof(QelH264EncSLyrData));
    // The layer only borrows the records, availability flags and parameter set, all of which
    // outlive the loop.
    lyr->mb = mbs.data();
    lyr->availWork = avail.data();
    lyr->pps = &pps;
    lyr->mbWidth = kMbW;
    lyr->mbHeight = kMbH;
    lyr->numMbs = kMbs;
    auto slice = std::make_unique<QelH264EncSlice>();
    memset(slice.get(), 0, sizeof(QelH264EncSlice));
    QelSlice& s = slice->core;
    // Slice type 0 is a P slice in H.264.
    s.slice_type = 0;
    s.scan_idx_end = 15;
    s.transform8x8Allowed = 1;
    uint64_t bits = 0;
    for (auto _ : state)
    {
        QelBitstreamConstruct(&s.bs, buffer.data(), buffer.size());
        // Matches the QP of 30 in every record, so each picture starts without a QP change.
        slice->prevQp = 30;
        s.qp = 30;
        if (cabac)
        {
            // The arithmetic coder and its contexts adapt as they code, so both restart with the
            // slice; otherwise later pictures would come out differently from the first.
            QelEncCabacInit_(&slice->cabac);
            QelCtxVarsInit_(&s.ctxVars, 0, 30, 0);
        }
        // Kept outside the macroblock loop, as CAVLC codes skipped macroblocks as a run that spans
        // several of them.
        uint16_t skipRun = 0;
        QelBitstream snapshot;
        for (uint32_t a = 0; a < kMbs; ++a)
        {
            const Coded& c = coded[a];
            QelSliceInit(&s, a, avail[a], kMbW);
            // The writer works on this copy, so the generated record stays as it was for the next
            // picture. This and the level copies below are timed, equally for both coders.
            mbs[a] = c.mb;
            s.cbpLuma = c.cbpLuma;
            s.cbpChroma = c.cbpChroma;
            memcpy(s.coefEncY, c.y, sizeof c.y);
            memcpy(s.coefEncU, c.u, sizeof c.u);
            memcpy(s.coefEncV, c.v, sizeof c.v);
            memcpy(slice->dcCb, c.dcCb, sizeof c.dcCb);
            memcpy(slice->dcCr, c.dcCr, sizeof c.dcCr);
            uint32_t residual = 0;
            if (cabac)
            {
                // The end-of-slice flag follows every macroblock. The 0 for the previous one is
                // written here, and the 1 for the last one after the loop.
                if (a > 0)
                    QelPutBacLast_(&slice->cabac, &s.bs, 0);
                QelInitNeighborMbCabac(&mbs[a], avail[a], kMbW, &s);
                QelPutMbDataCabac(lyr.get(), slice.get(), a, &residual);
            }
            else
            {
                QelEncCavlcNeighbors nb;
                QelEncInitNeighborMbCavlc_(mbs.data(), a, avail[a], kMbW, &nb);
                QelPutMbDataCavlc(lyr.get(), slice.get(), &nb, a, &residual, &snapshot, &skipRun);
            }
        }
        if (cabac)
        {
            // The final flag must be coded before the arithmetic coder is flushed, and the bit
            // position is read only after that.
            QelPutBacLast_(&slice->cabac, &s.bs, 1);
            QelEncCabacEnd_(&slice->cabac, &s.bs);
        }
        bits = s.bs.position;
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMbs);
    // Taken from the last picture written, which stands for all since each pass codes the same
    // data.
    state.counters["bits/mb"] = double(bits) / kMbs;
}

void BM_MbWriteCavlc(benchmark::State& state)
{
    WritePictures(state, false);
}
BENCHMARK(BM_MbWriteCavlc)->Unit(benchmark::kMicrosecond);

void BM_MbWriteCabac(benchmark::State& state)
{
    WritePictures(state, true);
}
BENCHMARK(BM_MbWriteCabac)->Unit(benchmark::kMicrosecond);

} // namespace
