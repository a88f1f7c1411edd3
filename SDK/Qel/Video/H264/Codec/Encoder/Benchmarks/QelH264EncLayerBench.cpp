// One 1280x720 layer coded by the layer coder on 1, 2 and 4 slice threads
// (a moving synthetic picture, fixed QP 30, P frames): time per layer, and
// how far the regions' times spread once balancing has had a few frames
// (counter "spread": (slowest - fastest) / slowest, in percent).
// Build with -DQEL_BENCHMARKS=ON and a Release build:
//   qel_h264_encoder_bench --benchmark_filter=EncLayer
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "QelH264EncBenchPicture.h"
#include "QelH264Encoder.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/Tests/QelH264EncFrameSetup.h"

namespace
{

constexpr uint32_t kWidth = 1280, kHeight = 720;

QelDataBuffer g_buffers[QEL_H264_ENC_MAX_THREADS];

QelDataBuffer* Buffer(uint32_t thread, uint32_t* maxSliceSize, void*)
{
    *maxSliceSize = 1200;
    return &g_buffers[thread];
}

void Deliver(uint32_t, QelDataBuffer*, void*) {}

void BM_EncLayer720p(benchmark::State& state)
{
    static const bool initialised = QelH264EncoderInitialize();
    if (!initialised)
    {
        state.SkipWithError("module initialisation failed");
        return;
    }
    const uint32_t threads = uint32_t(state.range(0));
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    QelH264EncCfg cfg;
    QelH264EncCfgConstruct(&cfg, threads, kWidth, kHeight);
    cfg.decLoopMode = 2;
    QelH264EncSLyrCfg layer;
    QelH264EncSLyrCfgConstructDefault(&layer);
    layer.tMode = 0;
    layer.qLyrCfg[0].rateController.method = 0;
    layer.qLyrCfg[0].rateController.qpInit = 30;
    for (QelH264EncTLyrCfg& t : layer.tLyrCfg)
        t.meCfg.basic.method = 1;
    const QelH264EncSLyrCfg* layers[] = {&layer, nullptr};
    auto encoder = std::make_unique<QelH264Encoder>();
    QelH264Encoder* e = QelH264EncoderConstruct(encoder.get(), &cfg, layers, allocator);
    QelH264EncSLyrCfgDestruct(&layer);
    QelH264EncCfgDestruct(&cfg);
    if (e == nullptr)
    {
        state.SkipWithError("construction failed");
        return;
    }
    for (uint32_t t = 0; t < e->numThreads; ++t)
        QelDataBufferConstruct(&g_buffers[t], 64 << 10, allocator);
    QelAlignedAllocator aligned;
    QelAlignedAllocatorConstruct(&aligned, 16, allocator);
    QelImage input;
    QelImageConstruct(&input, kWidth, kHeight, 0, 1, &aligned);
    QelImageSetPtrs(e->inputImage, &input);
    QelH264EncSLyrData* l = e->sqLyrData[0];
    l->reconstruct = 1;
    l->noInterLayerPredFlag = 1;
    uint32_t frame = 0;
    double spreadSum = 0;
    uint32_t spreadCount = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        qel_enc_bench::Draw(&input, frame);
        const bool ok = qel_enc_test::BeginLayerFrame(e, l, frame == 0, false);
        state.ResumeTiming();
        uint32_t bits = 0, overhead = 0;
        if (!ok || QelEncodeSQLyr_(e, l, e->gd, Buffer, Deliver, nullptr, 0, true, &bits,
                                   &overhead) != QEL_H264_STATUS_Success)
        {
            state.SkipWithError("coding failed");
            break;
        }
        state.PauseTiming();
        qel_enc_test::EndLayerFrame(l->reconPic);
        if (e->numThreads > 1 && frame >= 8)
        {
            int64_t slowest = 0, fastest = INT64_MAX;
            for (uint32_t t = 0; t < e->numThreads; ++t)
            {
                slowest = std::max(slowest, l->sliceList[t].elapsed);
                fastest = std::min(fastest, l->sliceList[t].elapsed);
            }
            spreadSum += 100.0 * double(slowest - fastest) / double(slowest);
            ++spreadCount;
        }
        ++frame;
        state.ResumeTiming();
    }
    state.counters["threads"] = e->numThreads;
    state.counters["spread"] = spreadCount ? spreadSum / spreadCount : 0;
    QelImageDestruct(&input);
    QelAlignedAllocatorDestruct(&aligned);
    for (uint32_t t = 0; t < e->numThreads; ++t)
        QelDataBufferDestruct(&g_buffers[t]);
    QelH264EncoderDestruct(e);
}
BENCHMARK(BM_EncLayer720p)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace
