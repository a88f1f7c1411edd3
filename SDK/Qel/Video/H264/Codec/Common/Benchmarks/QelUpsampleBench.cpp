// Inter-layer upsampling per enhancement macroblock, plain against vector
// kernels:
// - intra: the interpolation of a completed window (luma and both chroma);
//   and the whole step with the window gathered from a base picture whose
//   neighbours are all intra (the common case) or all inter (every window
//   sample outside B constructed);
// - residual: four 4 x 4 luma blocks and two 4 x 4 chroma blocks to 8 x 8.
// Each iteration handles one macroblock; ns per iteration is ns per
// macroblock. Run pinned to one core:
//   taskset -c 2 qel_h264_codec_common_bench --benchmark_filter=Upsample
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "QelUpsample.h"

namespace
{

void BM_UpsampleIntraInterpolate(benchmark::State& state)
{
    const auto kernel = state.range(0) == 0 ? QelResampleIntraPixels1To2Interpolate_C_
                                            : QelResampleIntraPixels1To2Interpolate_SSE2_;
    auto slice = std::make_unique<QelSlice>();
    std::mt19937 rng(1);
    alignas(16) uint8_t win[16 * 16 + 2 * 64];
    for (auto& s : win)
        s = uint8_t(rng());
    for (auto _ : state)
    {
        kernel(slice.get(), win, win + 256, win + 320);
        benchmark::DoNotOptimize(slice->predY[0]);
    }
}
BENCHMARK(BM_UpsampleIntraInterpolate)->ArgName("sse2")->Arg(0)->Arg(1);

void BM_UpsampleIntraMacroblock(benchmark::State& state)
{
    // A 3 x 3 base; the enhancement macroblocks over the middle one in turn.
    constexpr uint32_t pitchY = 64, pitchC = 32;
    std::vector<uint8_t> y(pitchY * 48), u(pitchC * 24), v(pitchC * 24);
    std::mt19937 rng(2);
    for (auto* plane : {&y, &u, &v})
        for (auto& s : *plane)
            s = uint8_t(rng());
    QelImage image{};
    image.y = y.data();
    image.u = u.data();
    image.v = v.data();
    image.pitchY = pitchY;
    image.pitchC = pitchC;
    std::vector<QelMb> mbs(9);
    for (auto& mb : mbs)
        mb.mode = state.range(0) == 0 ? QEL_CODEC_MB_INTRA16x16 : QEL_CODEC_MB_P;
    auto slice = std::make_unique<QelSlice>();
    uint32_t q = 0;
    for (auto _ : state)
    {
        slice->mbX = 2 + (q & 1);
        slice->mbY = 2 + ((q >> 1) & 1);
        ++q;
        QelResampleIntraPixels1To2_(nullptr, &image, mbs.data(), 3, 3, slice.get(), 0);
        benchmark::DoNotOptimize(slice->predY[0]);
    }
}
BENCHMARK(BM_UpsampleIntraMacroblock)->ArgName("interNeighbours")->Arg(0)->Arg(1);

void BM_UpsampleResidual(benchmark::State& state)
{
    const auto kernel = state.range(0) == 0 ? QelResampleBlockResidues4x4To8x8_C_
                                            : QelResampleBlockResidues4x4To8x8_SSE2_;
    alignas(16) int16_t src[3][64];
    std::mt19937 rng(3);
    for (auto& block : src)
        for (auto& s : block)
            s = int16_t(int(rng() % 511) - 255);
    auto slice = std::make_unique<QelSlice>();
    for (auto _ : state)
    {
        for (int k = 0; k < 4; ++k)
            kernel(src[0] + 4 * (k >> 1) * 8 + 4 * (k & 1), 8,
                   slice->resPredY + 8 * (k >> 1) * 16 + 8 * (k & 1), 16);
        kernel(src[1], 8, slice->resPredU, 8);
        kernel(src[2], 8, slice->resPredV, 8);
        benchmark::DoNotOptimize(slice->resPredY[0]);
    }
}
BENCHMARK(BM_UpsampleResidual)->ArgName("sse2")->Arg(0)->Arg(1);

} // namespace
