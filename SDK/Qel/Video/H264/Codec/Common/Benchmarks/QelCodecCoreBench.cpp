// Residual reconstruction and half-sample planes of the codec core.
// - scaling + 4x4 inverse + add, 8x8 scaling + inverse + add, the luma DC
//   path: ours (vector forms), and, when the build was configured with
//   QEL_FFMPEG_H264DSP_DIR (see build-ffmpeg-h264dsp.sh), FFmpeg's
//   h264_idct_add, h264_idct8_add and h264_luma_dc_dequant_idct through
//   ff_h264dsp_init, after checking that both give the same bytes;
// - half-sample planes of a 1280 x 720 frame: plain and vector forms.
// Run pinned to one core:
//   taskset -c 2 qel_h264_codec_common_bench --benchmark_repetitions=7
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "QelH264CodecCommon.h"
#include "QelImage.h"
#include "QelTransform.h"
#include "SDK/Qel/Video/Common/QelBlockKernels.h"

#ifdef QEL_HAVE_FFMPEG_H264DSP
extern "C"
{
#include <libavcodec/h264dsp.h>
}
#endif

namespace
{

constexpr int kBlocks = 1024;

// The runtime starts on first use (not during static initialisation, where
// its own globals may not be ready).
void EnsureInit()
{
    static const bool ready = QelH264CodecCommonInitialize();
    if (!ready)
        abort();
}

// Levels as a stream at QP 28 carries them: mostly small, many zeros.
std::vector<int16_t> Levels(size_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<int16_t> levels(count);
    for (auto& level : levels)
        level = rng() % 3 == 0 ? int16_t(int(rng() % 31) - 15) : 0;
    return levels;
}

std::vector<uint8_t> Pixels(size_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> pixels(count);
    for (auto& p : pixels)
        p = uint8_t(rng());
    return pixels;
}

constexpr uint32_t kQp = 28;

// Our path for one 4x4 block: scale, transform, add with clipping.
void Ours4x4(const int16_t* levels, uint8_t* dst, size_t stride)
{
    alignas(16) int16_t residual[16];
    QelDequant4x4_SSE2_(levels, 4, residual, 4, kQp);
    QelInvTrans4x4_SSE_(residual, 4, residual, 4);
    QelAdd4x4_AUTO_(dst, stride, residual, 4, dst, stride);
}

void Ours8x8(const int16_t* levels, uint8_t* dst, size_t stride)
{
    alignas(16) int16_t residual[64];
    QelDequantInvTrans8x8_(levels, 8, residual, 8, kQp);
    QelAdd8x8_AUTO_(dst, stride, residual, 8, dst, stride);
}

void BM_Ours4x4(benchmark::State& state)
{
    EnsureInit();
    const auto levels = Levels(16 * kBlocks, 1);
    auto pixels = Pixels(16 * kBlocks, 2);
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            Ours4x4(&levels[16 * b], &pixels[16 * b], 4);
    benchmark::DoNotOptimize(pixels.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_Ours4x4);

void BM_Ours8x8(benchmark::State& state)
{
    EnsureInit();
    const auto levels = Levels(64 * kBlocks, 3);
    auto pixels = Pixels(64 * kBlocks, 4);
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            Ours8x8(&levels[64 * b], &pixels[64 * b], 8);
    benchmark::DoNotOptimize(pixels.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_Ours8x8);

void BM_OursLumaDc(benchmark::State& state)
{
    EnsureInit();
    const auto levels = Levels(16 * kBlocks, 5);
    std::vector<int16_t> out(16 * kBlocks);
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            QelDequantInvTrans4x4Dc_(&levels[16 * b], 4, &out[16 * b], 4, kQp);
    benchmark::DoNotOptimize(out.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_OursLumaDc);

#ifdef QEL_HAVE_FFMPEG_H264DSP
H264DSPContext* Peer()
{
    static H264DSPContext context;
    static bool ready = false;
    if (!ready)
    {
        ff_h264dsp_init(&context, 8, 1);
        ready = true;
    }
    return &context;
}

// FFmpeg keeps coefficient blocks transposed (its scan tables are) and
// receives them already scaled; its idct clears the block afterwards.
template <int N> void Transposed(const int16_t* in, int16_t* out)
{
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            out[j * N + i] = in[i * N + j];
}

std::vector<int16_t> PeerBlocks4x4(const std::vector<int16_t>& levels)
{
    std::vector<int16_t> scaled(levels.size());
    for (size_t b = 0; b < levels.size() / 16; ++b)
    {
        alignas(16) int16_t s[16];
        QelDequant4x4_C_(&levels[16 * b], 4, s, 4, kQp);
        Transposed<4>(s, &scaled[16 * b]);
    }
    return scaled;
}

std::vector<int16_t> PeerBlocks8x8(const std::vector<int16_t>& levels)
{
    std::vector<int16_t> scaled(levels.size());
    for (size_t b = 0; b < levels.size() / 64; ++b)
    {
        alignas(16) int16_t s[64];
        QelDequant8x8_C_(&levels[64 * b], 8, s, 8, kQp);
        Transposed<8>(s, &scaled[64 * b]);
    }
    return scaled;
}

// Both sides must give the same bytes before either is timed.
bool SameBytes()
{
    const auto levels4 = Levels(16 * kBlocks, 1);
    auto a = Pixels(16 * kBlocks, 2), b = a;
    auto scaled4 = PeerBlocks4x4(levels4);
    for (int k = 0; k < kBlocks; ++k)
    {
        Ours4x4(&levels4[16 * k], &a[16 * k], 4);
        alignas(16) int16_t block[16];
        memcpy(block, &scaled4[16 * k], sizeof(block));
        Peer()->h264_idct_add(&b[16 * k], block, 4);
    }
    const auto levels8 = Levels(64 * kBlocks, 3);
    auto c = Pixels(64 * kBlocks, 4), d = c;
    auto scaled8 = PeerBlocks8x8(levels8);
    for (int k = 0; k < kBlocks; ++k)
    {
        Ours8x8(&levels8[64 * k], &c[64 * k], 8);
        alignas(16) int16_t block[64];
        memcpy(block, &scaled8[64 * k], sizeof(block));
        Peer()->h264_idct8_add(&d[64 * k], block, 8);
    }
    // Luma DC: FFmpeg scales by (f qmul + 128) >> 8 and writes the DC of
    // block (x, y) at 16 x its luma4x4BlkIdx.
    const auto dc = Levels(16, 5);
    alignas(16) int16_t ours[16], input[16], output[256] = {};
    QelDequantInvTrans4x4Dc_(dc.data(), 4, ours, 4, kQp);
    Transposed<4>(dc.data(), input);
    Peer()->h264_luma_dc_dequant_idct(output, input, 64 * qelTblInvV4x4AllQp[kQp][0]);
    static const int kX[4] = {0, 1, 4, 5}, kY[4] = {0, 2, 8, 10};
    bool dcSame = true;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            dcSame = dcSame && ours[i * 4 + j] == output[16 * (kX[j] + kY[i])];
    const bool same = a == b && c == d && dcSame;
    fprintf(stderr, "FFmpeg peer: 4x4 %s, 8x8 %s, luma DC %s\n",
            a == b ? "same bytes" : "DIFFERENT", c == d ? "same bytes" : "DIFFERENT",
            dcSame ? "same values" : "DIFFERENT");
    return same;
}

void EnsurePeerAgrees()
{
    static const bool same = SameBytes();
    if (!same)
        abort();
}

// FFmpeg's idct-and-add of N x N blocks (the 4x4 or the 8x8 function).
template <int N> void PeerIdctAdd(benchmark::State& state)
{
    EnsureInit();
    EnsurePeerAgrees();
    const auto scaled =
        N == 4 ? PeerBlocks4x4(Levels(16 * kBlocks, 1)) : PeerBlocks8x8(Levels(64 * kBlocks, 3));
    auto pixels = Pixels(N * N * kBlocks, N == 4 ? 2 : 4);
    std::vector<int16_t> work(scaled.size());
    auto idctAdd = N == 4 ? Peer()->h264_idct_add : Peer()->h264_idct8_add;
    for (auto _ : state)
    {
        // The peer clears its input; each round starts from the levels.
        state.PauseTiming();
        work = scaled;
        state.ResumeTiming();
        for (int b = 0; b < kBlocks; ++b)
            idctAdd(&pixels[N * N * b], &work[N * N * b], N);
    }
    benchmark::DoNotOptimize(pixels.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK_TEMPLATE(PeerIdctAdd, 4)->Name("BM_Peer4x4");
BENCHMARK_TEMPLATE(PeerIdctAdd, 8)->Name("BM_Peer8x8");

void BM_PeerLumaDc(benchmark::State& state)
{
    EnsureInit();
    EnsurePeerAgrees();
    const auto levels = Levels(16 * kBlocks, 5);
    std::vector<int16_t> out(256 * kBlocks);
    const int qmul = 64 * qelTblInvV4x4AllQp[kQp][0];
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            Peer()->h264_luma_dc_dequant_idct(&out[256 * b], const_cast<int16_t*>(&levels[16 * b]),
                                              qmul);
    benchmark::DoNotOptimize(out.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_PeerLumaDc);
#endif

// Half-sample planes of a 1280 x 720 frame with its 32-sample border.
void HalfPel(benchmark::State& state, QelHalfPelFn kernel)
{
    EnsureInit();
    constexpr uint32_t W = 1280, H = 720, P = W + 64;
    auto luma = Pixels(size_t(P) * (H + 64), 6);
    std::vector<uint8_t> planes(3 * size_t(P) * H);
    std::vector<int16_t> tmp(2 * P);
    for (auto _ : state)
        kernel(luma.data() + 32 * P + 32, planes.data(), planes.data() + P * H,
               planes.data() + 2 * P * H, P, W, H, tmp.data());
    benchmark::DoNotOptimize(planes.data());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(HalfPel, plain, QelImageCreateHalfPelImages_C_)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(HalfPel, sse2, QelImageCreateHalfPelImages_SSE2_)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(HalfPel, avx2, QelImageCreateHalfPelImages_AVX2_)->Unit(benchmark::kMicrosecond);

} // namespace
