// One 1280x720 layer, and 1280x720 over its 640x360 and 320x180 layers,
// coded by the layer coder on 1, 2 and 4 slice threads (a moving synthetic
// picture, fixed QP 30, P frames): time per layer, and how far the regions'
// times spread once balancing has had a few frames (counters "spread":
// (slowest - fastest) / slowest, in percent).
// Build with -DQEL_BENCHMARKS=ON and a Release build:
//   qel_h264_encoder_bench --benchmark_filter=EncLayer
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "QelH264EncBenchPicture.h"
#include "QelH264Encoder.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/Tests/QelH264EncFrameSetup.h"

namespace
{

// Calls the layer coder directly, layer by layer from the lowest up, instead of going through the
// public encode call. With the timer paused, each frame is drawn, scaled down for the lower layers
// and begun on every layer; then the layers are coded with the timer running, and ended with it
// paused again. Per-layer times and thread spreads add up over the frames and become averaged
// counters at the end. The thread count and the layer count come from the benchmark's two
// arguments.
constexpr uint32_t kWidth = 1280, kHeight = 720;

// Only the first numThreads entries are constructed and later destructed.
QelDataBuffer g_buffers[QEL_H264_ENC_MAX_THREADS];

QelDataBuffer* Buffer(uint32_t thread, uint32_t* maxSliceSize, void*)
{
    *maxSliceSize = 1200;
    return &g_buffers[thread];
}

void Deliver(uint32_t, QelDataBuffer*, void*) {}

// Arguments: threads, layers (1: 1280x720 alone; 3: over 640x360 and
// 320x180). The layers of a frame in turn; counters per layer: "ms<k>"
// the layer's time, "spread<k>" its regions' spread after balancing.
void BM_EncLayer720p(benchmark::State& state)
{
    // Runs once per process and keeps its result, so after a failure each later run reports the
    // error too.
    static const bool initialised = QelH264EncoderInitialize();
    if (!initialised)
    {
        state.SkipWithError("module initialisation failed");
        return;
    }
    // The layer count must not exceed 3, the size of the arrays below. The list has a fourth entry
    // so that a null follows the last layer even with three.
    const uint32_t threads = uint32_t(state.range(0)), n = uint32_t(state.range(1));
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    QelH264EncCfg cfg;
    QelH264EncCfgConstruct(&cfg, threads, kWidth, kHeight);
    // Layers: single-loop, the lower layers predict intra from intra
    // samples only.
    cfg.decLoopMode = n > 1 ? 1 : 2;
    QelH264EncSLyrCfg layers[3];
    const QelH264EncSLyrCfg* list[4] = {};
    for (uint32_t k = 0; k < n; ++k)
    {
        QelH264EncSLyrCfg& layer = layers[k];
        list[k] = &layer;
        // The defaults come first, since the settings below override some of them.
        QelH264EncSLyrCfgConstructDefault(&layer);
        layer.tMode = 0;
        // A fixed QP keeps the work from shifting with rate control decisions, so times on
        // different thread counts can be compared.
        layer.qLyrCfg[0].rateController.method = 0;
        layer.qLyrCfg[0].rateController.qpInit = 30;
        for (QelH264EncTLyrCfg& t : layer.tLyrCfg)
            t.meCfg.basic.method = 1;
    }
    auto encoder = std::make_unique<QelH264Encoder>();
    QelH264Encoder* e = QelH264EncoderConstruct(encoder.get(), &cfg, list, allocator);
    // The configurations are released before the result is checked, so the failure path has
    // nothing left to free.
    for (uint32_t k = 0; k < n; ++k)
        QelH264EncSLyrCfgDestruct(&layers[k]);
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
    QelImageConstruct(&input, 16u * e->cfg.widthInMbs, 16u * e->cfg.heightInMbs, 0, 1, &aligned);
    // The encoder's input image now refers to the planes of input, which must stay alive until the
    // last frame is coded.
    QelImageSetPtrs(e->inputImage, &input);
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
    {
        QelH264EncSLyrData* l = e->sqLyrData[k];
        l->reconstruct = 1;
        l->ilIntraImgCur = l->ilIntraImg;
    }
    // The lowest layer has nothing below it to predict from.
    e->sqLyrData[0]->noInterLayerPredFlag = 1;
    uint32_t frame = 0;
    double layerMs[3] = {}, spreadSum[3] = {};
    uint32_t spreadCount = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        qel_enc_bench::Draw(&input, frame);
        qel_enc_test::MakeLowerInputs(e);
        bool ok = true;
        // The first failure stops further layers from being begun, and the coding loop then does
        // nothing, so the error is reported below.
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
            ok = ok && qel_enc_test::BeginLayerFrame(e, e->sqLyrData[k], frame == 0, false);
        state.ResumeTiming();
        for (uint32_t k = 0; k < e->numSQLyrs && ok; ++k)
        {
            QelH264EncSLyrData* l = e->sqLyrData[k];
            uint32_t bits = 0, overhead = 0;
            // The framework's timer only gives the sum for the frame; this clock splits it by
            // layer.
            const auto start = std::chrono::steady_clock::now();
            ok = QelEncodeSQLyr_(e, l, e->gd, Buffer, Deliver, nullptr, k, true, &bits,
                                 &overhead) == QEL_H264_STATUS_Success;
            layerMs[k] +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
        }
        if (!ok)
        {
            state.SkipWithError("coding failed");
            break;
        }
        state.PauseTiming();
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
        {
            const QelH264EncSLyrData* l = e->sqLyrData[k];
            qel_enc_test::EndLayerFrame(l->reconPic);
            // The first 8 frames are left out while balancing settles, so 32 of the 40 count. With
            // one thread there is nothing to compare.
            if (e->numThreads > 1 && frame >= 8)
            {
                int64_t slowest = 0, fastest = INT64_MAX;
                for (uint32_t t = 0; t < e->numThreads; ++t)
                {
                    slowest = std::max(slowest, l->sliceList[t].elapsed);
                    fastest = std::min(fastest, l->sliceList[t].elapsed);
                }
                // Slowest 10 and fastest 8 give 20 percent; the unit of elapsed cancels out.
                spreadSum[k] += 100.0 * double(slowest - fastest) / double(slowest);
            }
        }
        // Counted once per frame, not per layer, because each layer has its own sum.
        spreadCount += e->numThreads > 1 && frame >= 8;
        ++frame;
        state.ResumeTiming();
    }
    state.counters["threads"] = e->numThreads;
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
    {
        // The zero checks cover a run that failed on its first frame, and a single-threaded run,
        // which has no spread.
        state.counters["ms" + std::to_string(k)] = frame ? layerMs[k] / frame : 0;
        state.counters["spread" + std::to_string(k)] = spreadCount ? spreadSum[k] / spreadCount : 0;
    }
    QelImageDestruct(&input);
    QelAlignedAllocatorDestruct(&aligned);
    // Uses the encoder's thread count, so it has to run before the encoder is destructed.
    for (uint32_t t = 0; t < e->numThreads; ++t)
        QelDataBufferDestruct(&g_buffers[t]);
    QelH264EncoderDestruct(e);
}
// Every pairing of 1, 2 or 4 threads with 1 or 3 layers, six runs of 40 frames each.
BENCHMARK(BM_EncLayer720p)
    ->ArgsProduct({{1, 2, 4}, {1, 3}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

} // namespace
