// The encoder's macroblock residual path, vector code against the scalar
// model of the tests, per macroblock (items are macroblocks): the residue
// with the forward transforms and quantisation, and the whole path with
// reconstruction, each with the 4x4 and the 8x8 luma transform. Sources and
// predictions differ as after a fair prediction (mostly small residues).
// Run pinned to one core:
//   taskset -c 2 qel_h264_encoder_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "QelH264TransQuant.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelLevelPrediction.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelTransform.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/Tests/QelH264TransQuantModel.h"

namespace
{

using namespace qel_enc_test;

// Each timed iteration walks all 64 macroblocks, so the item count is the iteration count times 64
// and the reported rate is per macroblock.
constexpr int kMbs = 64;
constexpr uint32_t kQp = 28;

// Pairs 64 source macroblocks with 64 slices; the prediction lives in the slice core, which is
// where the code under test takes it from.
struct Input
{
    std::vector<Macroblock> src{kMbs};
    std::vector<std::unique_ptr<QelH264EncSlice>> slices;
    Input()
    {
        // The fixed seed gives each benchmark the same samples, so vector and scalar figures
        // compare on equal input.
        std::mt19937 rng(1);
        for (int m = 0; m < kMbs; m++)
        {
            slices.push_back(MakeSlice());
            QelSlice& s = slices.back()->core;
            uint8_t* planes[3][2] = {
                {src[m].y, s.predY}, {src[m].cb, s.predU}, {src[m].cr, s.predV}};
            for (int p = 0; p < 3; p++)
                for (int i = 0; i < (p ? 64 : 256); i++)
                {
                    const int pred = int(rng() % 256);
                    // About one sample in eight gets a difference of -30..30, the rest -3..3.
                    const int diff = rng() % 8 == 0 ? int(rng() % 61) - 30 : int(rng() % 7) - 3;
                    planes[p][1][i] = uint8_t(pred);
                    // The clamp has to precede the narrowing: a prediction of 250 with a
                    // difference of 30 gives 255, where the bare cast would wrap to 24.
                    planes[p][0][i] = uint8_t(std::clamp(pred + diff, 0, 255));
                }
        }
    }
};

// Luma arrays use a stride of 16 and chroma arrays 8, in both the scalar and the vector path.
struct Recon
{
    int16_t dqY[256], dqCb[64], dqCr[64], resY[256], resCb[64], resCr[64];
    uint8_t recY[256], recCb[64], recCr[64];
};

// The reconstruction in scalar code: the codec core's plain kernels, the
// prediction added and clipped sample by sample.
void ScalarRecon(const ModelOut& m, const QelH264EncSlice& s, bool t8, Recon* r)
{
    // The model keeps luma levels as four quadrants of 64; this lays them out in raster order with
    // stride 16. Entry i = 9 of quadrant b = 3 lands at row 9, column 9, index 153.
    for (int b = 0; b < 4; b++)
        for (int i = 0; i < 64; i++)
            r->dqY[(8 * (b >> 1) + i / 8) * 16 + 8 * (b & 1) + i % 8] = m.y[b][i];
    for (int n = 0; n < 4; n++)
    {
        const int off = 8 * (n >> 1) * 16 + 8 * (n & 1);
        if (t8)
            QelDequantInvTrans8x8_C_(r->dqY + off, 16, r->resY + off, 16, kQp);
        else
            for (int b = 4 * n; b < 4 * n + 4; b++)
            {
                const int o = 16 * QelTblOffsetBlk[b].y + QelTblOffsetBlk[b].x;
                // Dequantises in place, so the levels are gone afterwards; the copy at the top of
                // the function renews them on each call.
                QelDequant4x4_C_(r->dqY + o, 16, r->dqY + o, 16, kQp);
                QelInvTrans4x4_C_(r->dqY + o, 16, r->resY + o, 16);
            }
    }
    const int16_t(*lev[2])[16] = {m.cb, m.cr};
    const int16_t* dcs[2] = {m.dcCb, m.dcCr};
    int16_t* dq[2] = {r->dqCb, r->dqCr};
    int16_t* res[2] = {r->resCb, r->resCr};
    for (int c = 0; c < 2; c++)
    {
        int16_t dc[4];
        QelDequantInvTrans2x2Dc_(dcs[c], dc, kQp);
        for (int k = 0; k < 4; k++)
        {
            int16_t* d = dq[c] + 4 * (k >> 1) * 8 + 4 * (k & 1);
            for (int i = 0; i < 16; i++)
                d[(i / 4) * 8 + i % 4] = lev[c][k][i];
            QelDequant4x4_C_(d, 8, d, 8, kQp);
            // The DC value already went through its own 2x2 dequantisation, so it is put in after
            // the 4x4 one, which would scale it again, and before the inverse transform, which
            // needs it.
            d[0] = dc[k];
            QelInvTrans4x4_C_(d, 8, res[c] + (d - dq[c]), 8);
        }
    }
    const QelSlice& p = s.core;
    // The sum is formed in int, so the clamp sees values below 0 and above 255 before they are
    // narrowed.
    for (int i = 0; i < 256; i++)
        r->recY[i] = uint8_t(std::clamp(p.predY[i] + r->resY[i], 0, 255));
    for (int i = 0; i < 64; i++)
    {
        r->recCb[i] = uint8_t(std::clamp(p.predU[i] + r->resCb[i], 0, 255));
        r->recCr[i] = uint8_t(std::clamp(p.predV[i] + r->resCr[i], 0, 255));
    }
}

void TransQuantVector(benchmark::State& state, uint8_t t8)
{
    // Built before the loop, so filling the macroblocks is not timed.
    Input in;
    for (auto _ : state)
        for (int m = 0; m < kMbs; m++)
        {
            // The residue must be formed first: QelTransQuant_ gets no source pointers and works
            // from what this call leaves in the slice.
            QelGetResidue_(in.src[m].y, in.src[m].cb, in.src[m].cr, 16, 8, in.slices[m].get(), 0);
            QelTransQuant_(in.slices[m].get(), kQp, kQp, 0, &t8, 1);
        }
    benchmark::DoNotOptimize(in.slices[0]->core.coefEncY);
    state.SetItemsProcessed(state.iterations() * kMbs);
}

void TransQuantScalar(benchmark::State& state, bool t8)
{
    Input in;
    ModelOut out{};
    for (auto _ : state)
        for (int m = 0; m < kMbs; m++)
        {
            out = Model(in.src[m], *in.slices[m], false, kQp, kQp, 0, t8, true);
            benchmark::DoNotOptimize(out);
        }
    state.SetItemsProcessed(state.iterations() * kMbs);
}

void TransQuantReconVector(benchmark::State& state, uint8_t t8)
{
    Input in;
    Recon r;
    for (auto _ : state)
        for (int m = 0; m < kMbs; m++)
        {
            const Macroblock& s = in.src[m];
            QelTransQuantRecon_(s.y, s.cb, s.cr, 16, 8, r.dqY, r.dqCb, r.dqCr, 16, 8, r.resY,
                                r.resCb, r.resCr, 16, 8, r.recY, r.recCb, r.recCr, 16, 8,
                                in.slices[m].get(), kQp, kQp, 0, &t8, 1, 1);
            benchmark::DoNotOptimize(r.recY);
        }
    state.SetItemsProcessed(state.iterations() * kMbs);
}

void TransQuantReconScalar(benchmark::State& state, bool t8)
{
    Input in;
    Recon r;
    for (auto _ : state)
        for (int m = 0; m < kMbs; m++)
        {
            const ModelOut out = Model(in.src[m], *in.slices[m], false, kQp, kQp, 0, t8, true);
            ScalarRecon(out, *in.slices[m], t8, &r);
            benchmark::DoNotOptimize(r.recY);
        }
    state.SetItemsProcessed(state.iterations() * kMbs);
}

// The second argument only names the run, as in TransQuantVector/4x4; the third is passed to the
// function as t8.
BENCHMARK_CAPTURE(TransQuantVector, 4x4, 0);
BENCHMARK_CAPTURE(TransQuantScalar, 4x4, false);
BENCHMARK_CAPTURE(TransQuantVector, 8x8, 1);
BENCHMARK_CAPTURE(TransQuantScalar, 8x8, true);
BENCHMARK_CAPTURE(TransQuantReconVector, 4x4, 0);
BENCHMARK_CAPTURE(TransQuantReconScalar, 4x4, false);
BENCHMARK_CAPTURE(TransQuantReconVector, 8x8, 1);
BENCHMARK_CAPTURE(TransQuantReconScalar, 8x8, true);

} // namespace
