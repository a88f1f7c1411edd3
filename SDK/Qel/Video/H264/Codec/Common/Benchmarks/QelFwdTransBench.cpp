// Forward transforms, quantisers and the macroblock kernels of the encoder's
// residual path: plain and vector forms, per block (items are blocks; a
// macroblock kernel counts one item per macroblock). Residuals are those of
// 8-bit video (-255..255, mostly small as after a good prediction).
// Run pinned to one core:
//   taskset -c 2 qel_h264_codec_common_bench --benchmark_filter=Fwd
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "QelFwdTrans.h"

namespace
{

// Times each kernel over a whole batch of blocks or macroblocks per benchmark iteration, with the
// input built from fixed seeds before the timed loop starts. Kernels with separate input and
// output read the same constant source each time, while those that overwrite their data go through
// InPlace, which restores it between passes. The plain and vector forms of a kernel run through
// the same function and so get identical input, which makes their times comparable; their outputs
// are not compared here.
constexpr int kBlocks = 1024;
constexpr uint32_t kQp = 28;

std::vector<int16_t> Residuals(size_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<int16_t> r(count);
    // One value in eight on average spans -255..255 (511 values less 255), the others -15..15. A
    // fixed seed gives the same sequence on each call.
    for (auto& v : r)
        v = int16_t(rng() % 8 == 0 ? int(rng() % 511) - 255 : int(rng() % 31) - 15);
    return r;
}

template <int N> void Transform(benchmark::State& state, QelFwdTransFn fn)
{
    const auto in = Residuals(N * N * kBlocks, 1);
    std::vector<int16_t> out(in.size());
    // The input is const and the output goes elsewhere, so each iteration repeats the same work
    // and needs no reset. Rows are N samples apart, with blocks packed back to back: 8x8 block 2
    // starts at sample 128.
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            fn(&in[N * N * b], N, &out[N * N * b], N);
    benchmark::DoNotOptimize(out.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

// Quantisers get coefficients: transformed residuals.
template <int N> std::vector<int16_t> Coefficients(QelFwdTransFn transform)
{
    auto c = Residuals(N * N * kBlocks, 2);
    // Runs in place, so the transform passed in must accept the same pointer as source and
    // destination.
    for (int b = 0; b < kBlocks; ++b)
        transform(&c[N * N * b], N, &c[N * N * b], N);
    return c;
}

template <int N> void Quantise(benchmark::State& state, QelQuantFn fn, QelFwdTransFn transform)
{
    const auto in = Coefficients<N>(transform);
    std::vector<int16_t> out(in.size());
    // Adding up the word returned for each block keeps those results in use; the sum is unsigned,
    // so wrapping round is harmless.
    uint32_t word = 0, sum = 0;
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
        {
            // b & 1 alternates the flag argument, so half of the blocks run with 0 and half with
            // 1.
            fn(&in[N * N * b], N, &out[N * N * b], N, kQp, b & 1, &word);
            sum += word;
        }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(out.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

void QuantiseDc(benchmark::State& state, QelQuantDcFn fn)
{
    // The input is ordinary 4x4 transform output, all 16 coefficients of a block, rather than DC
    // values gathered from 16 blocks.
    const auto in = Coefficients<4>(QelTrans4x4_C_);
    std::vector<int16_t> out(in.size());
    uint32_t word = 0, sum = 0;
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
        {
            fn(&in[16 * b], 4, &out[16 * b], 4, kQp, &word);
            sum += word;
        }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

void QuantiseChromaDc(benchmark::State& state, QelQuant2x2DcFn fn)
{
    // Four raw residuals per block, with no transform applied beforehand.
    const auto in = Residuals(4 * kBlocks, 3);
    std::vector<int16_t> out(in.size());
    uint32_t word = 0, sum = 0;
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
        {
            fn(&in[4 * b], &out[4 * b], kQp, b & 1, &word);
            sum += word;
        }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

constexpr int kMbs = 64;

// In-place kernels: each pass works on a fresh copy of `source` (copied
// outside the timing), `body`(work, item) once per item.
template <typename Body>
void InPlace(benchmark::State& state, const std::vector<int16_t>& source, int items, Body body)
{
    std::vector<int16_t> work(source.size());
    uint32_t sum = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        // Without this copy the second pass would process the first one's output. Both vectors
        // have the same size, so the assignment reuses the storage and `work` stays in place.
        work = source;
        state.ResumeTiming();
        for (int k = 0; k < items; ++k)
            sum += body(work.data(), k);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * items);
}

void Luma(benchmark::State& state, QelTransQuantLumaFn fn)
{
    // A macroblock takes 256 consecutive values, so `source` must hold 256 x kMbs of them.
    InPlace(state, Residuals(256 * kMbs, 4), kMbs,
            [fn](int16_t* work, int m)
            {
                uint8_t cbp;
                fn(work + 256 * m, kQp, m & 1, &cbp);
                return uint32_t(cbp);
            });
}

void Chroma(benchmark::State& state, QelTransQuantChromaFn fn)
{
    InPlace(state, Residuals(128 * kMbs, 5), kMbs,
            [fn](int16_t* work, int m)
            {
                // Both start at 0 for each macroblock, so nothing carries over from the one
                // before.
                uint8_t cb = 0, cr = 0;
                fn(work + 128 * m, kQp, m & 1, &cb, &cr);
                return uint32_t(cb + cr);
            });
}

void ZeroChroma(benchmark::State& state, QelZeroCoefChromaFn fn)
{
    std::mt19937 rng(6);
    std::vector<int16_t> source(8 * kBlocks);
    // A value is nonzero with a chance of about 1/4 x 2/3 = 1/6, so roughly 23% of the groups of
    // eight, (5/6)^8, are entirely zero and both outcomes occur.
    for (auto& v : source)
        v = int16_t(rng() % 4 == 0 ? int(rng() % 3) - 1 : 0);
    InPlace(state, source, kBlocks,
            [fn](int16_t* work, int b)
            {
                // Set again for each group, since the kernel receives it by pointer and may change
                // it.
                uint8_t flag = 1;
                fn(work + 8 * b, &flag);
                return uint32_t(flag);
            });
}

// The benchmark macros take plain function names.
void Transform4(benchmark::State& state, QelFwdTransFn fn)
{
    Transform<4>(state, fn);
}
void Transform8(benchmark::State& state, QelFwdTransFn fn)
{
    Transform<8>(state, fn);
}
void Quantise4(benchmark::State& state, QelQuantFn fn)
{
    // The plain transform prepares the input for both quantiser forms, so they see the same
    // coefficients; it runs before the timing starts.
    Quantise<4>(state, fn, QelTrans4x4_C_);
}
void Quantise8(benchmark::State& state, QelQuantFn fn)
{
    Quantise<8>(state, fn, QelTrans8x8_C_);
}

} // namespace

// The second argument becomes part of the benchmark's name, as in Transform4/Fwd4x4Plain. It is
// what --benchmark_filter=Fwd matches, so a new case needs Fwd in its name to be selected too.
BENCHMARK_CAPTURE(Transform4, Fwd4x4Plain, QelTrans4x4_C_);
BENCHMARK_CAPTURE(Transform4, Fwd4x4Vector, QelTrans4x4_SSE_);
BENCHMARK_CAPTURE(Transform8, Fwd8x8Plain, QelTrans8x8_C_);
BENCHMARK_CAPTURE(Transform8, Fwd8x8Vector, QelTrans8x8_SSE2_);
BENCHMARK_CAPTURE(Quantise4, FwdQuant4x4Plain, QelQuant4x4_C_);
BENCHMARK_CAPTURE(Quantise4, FwdQuant4x4Vector, QelQuant4x4_SSE2_);
BENCHMARK_CAPTURE(Quantise8, FwdQuant8x8Plain, QelQuant8x8_C_);
BENCHMARK_CAPTURE(Quantise8, FwdQuant8x8Vector, QelQuant8x8_SSE2_);
BENCHMARK_CAPTURE(QuantiseDc, FwdQuantLumaDcPlain, QelQuant4x4Dc_C_);
BENCHMARK_CAPTURE(QuantiseDc, FwdQuantLumaDcVector, QelQuant4x4Dc_SSE2_);
BENCHMARK_CAPTURE(QuantiseChromaDc, FwdQuantChromaDcPlain, QelQuant2x2Dc_C_);
BENCHMARK_CAPTURE(QuantiseChromaDc, FwdQuantChromaDcVector, QelQuant2x2Dc_SSE2_);
BENCHMARK_CAPTURE(Luma, FwdLumaMbPlain, QelTransQuantLuma_C_);
BENCHMARK_CAPTURE(Luma, FwdLumaMbVector, QelTransQuantLuma_SSE2_);
BENCHMARK_CAPTURE(Chroma, FwdChromaMbPlain, QelTransQuantChroma_C_);
BENCHMARK_CAPTURE(Chroma, FwdChromaMbVector, QelTransQuantChroma_SSE2_);
BENCHMARK_CAPTURE(ZeroChroma, FwdZeroChromaDcPlain, QelZeroCoefChroma_C_);
BENCHMARK_CAPTURE(ZeroChroma, FwdZeroChromaDcVector, QelZeroCoefChroma_SSE2_);
