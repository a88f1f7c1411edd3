// Intra predictions, every mode of every size: ours as installed (the
// vector forms), our plain forms, and, when the build was
// configured with QEL_FFMPEG_H264DSP_DIR (see build-ffmpeg-h264dsp.sh),
// FFmpeg's h264pred functions, after checking that both give the same bytes
// for every mode at many places of a random picture (all neighbours there).
// Each iteration predicts 256 blocks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "QelH264CodecCommon.h"
#include "QelIntraPred.h"

#ifdef QEL_HAVE_FFMPEG_H264DSP
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavcodec/h264pred.h>
}
#endif

namespace
{
constexpr uint32_t kPitch = 1024;
constexpr int kPlaces = 256;

enum Kind
{
    k4x4,
    k8x8,
    k16x16,
    kChroma
};
constexpr int kSize[4] = {4, 8, 16, 8};
constexpr uint32_t kModes[4] = {9, 9, 4, 4};

struct Picture
{
    std::vector<uint8_t> samples = std::vector<uint8_t>(kPitch * 600);
    std::vector<uint32_t> places;
    Picture()
    {
        std::mt19937 rng(11);
        for (auto& s : samples)
            s = uint8_t(rng());
        // Block corners on a grid, leaving room for every neighbour.
        for (int i = 0; i < kPlaces; ++i)
            places.push_back((32 + 32 * (i / 16)) * kPitch + 32 + 48 * (i % 16));
    }
};

Picture& Shared()
{
    static Picture picture;
    return picture;
}

// The runtime starts on first use (not during static initialisation, where
// its own globals may not be ready); it installs the vector forms.
void EnsureInit()
{
    static const bool ready = QelH264CodecCommonInitialize();
    if (!ready)
        abort();
}

// Our prediction as installed (the vector forms) or the plain form.
template <bool plain> int32_t Predict(Kind kind, const uint8_t* ref, uint8_t* dst, uint32_t mode)
{
    switch (kind)
    {
    case k4x4:
        return plain ? QelIntraL4x4Compensate_C_(ref, kPitch, dst, 16, 0x0F, mode)
                     : QelIntraL4x4Compensate_(ref, kPitch, dst, 16, 0x0F, mode);
    case k8x8:
        return plain ? QelIntraL8x8Compensate_C_(ref, kPitch, dst, 16, 0x0F, mode)
                     : QelIntraL8x8Compensate_(ref, kPitch, dst, 16, 0x0F, mode);
    case k16x16:
        return plain ? QelIntraL16x16Compensate_C_(ref, kPitch, dst, 16, 0x0F, mode)
                     : QelIntraL16x16Compensate_(ref, kPitch, dst, 16, 0x0F, mode);
    default:
        return plain ? QelIntraC8x8Compensate_C_(ref, kPitch, dst, 16, 0x0F, mode)
                     : QelIntraC8x8Compensate_(ref, kPitch, dst, 16, 0x0F, mode);
    }
}

template <bool plain> void BM_Ours(benchmark::State& state, Kind kind, uint32_t mode)
{
    EnsureInit();
    Picture& p = Shared();
    alignas(16) uint8_t dst[256];
    for (auto _ : state)
    {
        for (uint32_t place : p.places)
            Predict<plain>(kind, p.samples.data() + place, dst, mode);
        benchmark::DoNotOptimize(dst);
    }
}

#ifdef QEL_HAVE_FFMPEG_H264DSP
int32_t Ours(Kind kind, const uint8_t* ref, uint8_t* dst, uint32_t mode)
{
    return Predict<false>(kind, ref, dst, mode);
}

H264PredContext* Peer()
{
    static H264PredContext context;
    static bool ready = false;
    if (!ready)
    {
        ff_h264_pred_init(&context, AV_CODEC_ID_H264, 8, 1);
        ready = true;
    }
    return &context;
}

// FFmpeg numbers the 16x16 modes like the chroma ones (DC, H, V, plane).
constexpr int kPeer16x16[4] = {2, 1, 0, 3};

// Predicts in place inside `frame` at the block.
void PeerPredict(Kind kind, uint8_t* block, uint32_t mode)
{
    H264PredContext* h = Peer();
    switch (kind)
    {
    case k4x4:
        h->pred4x4[mode](block, block - kPitch + 4, kPitch);
        break;
    case k8x8:
        h->pred8x8l[mode](block, 1, 1, kPitch);
        break;
    case k16x16:
        h->pred16x16[kPeer16x16[mode]](block, kPitch);
        break;
    default:
        h->pred8x8[mode](block, kPitch);
        break;
    }
}

bool SameBytes(Kind kind, uint32_t mode)
{
    EnsureInit();
    Picture& p = Shared();
    const int n = kSize[kind];
    for (uint32_t place : p.places)
    {
        std::vector<uint8_t> copy = p.samples;
        uint8_t ours[256];
        Ours(kind, p.samples.data() + place, ours, mode);
        PeerPredict(kind, copy.data() + place, mode);
        for (int y = 0; y < n; ++y)
            if (memcmp(ours + 16 * y, copy.data() + place + y * kPitch, n) != 0)
                return false;
    }
    return true;
}

void BM_Peer(benchmark::State& state, Kind kind, uint32_t mode)
{
    if (!SameBytes(kind, mode))
    {
        state.SkipWithError("FFmpeg and ours differ");
        return;
    }
    Picture& p = Shared();
    std::vector<uint8_t> frame = p.samples;
    for (auto _ : state)
    {
        for (uint32_t place : p.places)
            PeerPredict(kind, frame.data() + place, mode);
        benchmark::DoNotOptimize(frame.data());
    }
}
#endif

const int kRegistered = []
{
    const char* names[4] = {"4x4", "8x8", "16x16", "chroma"};
    for (int kind = 0; kind < 4; ++kind)
        for (uint32_t mode = 0; mode < kModes[kind]; ++mode)
        {
            const std::string suffix = std::string(names[kind]) + "/" + std::to_string(mode);
            benchmark::RegisterBenchmark(("BM_IntraOurs/" + suffix).c_str(), BM_Ours<false>,
                                         Kind(kind), mode);
            benchmark::RegisterBenchmark(("BM_IntraPlain/" + suffix).c_str(), BM_Ours<true>,
                                         Kind(kind), mode);
#ifdef QEL_HAVE_FFMPEG_H264DSP
            benchmark::RegisterBenchmark(("BM_IntraFfmpeg/" + suffix).c_str(), BM_Peer, Kind(kind),
                                         mode);
#endif
        }
    return 0;
}();
} // namespace
