// The image stage of a 1280x720 three-layer encoder on 1 and 2 threads (a
// panned synthetic picture, strong spatial filter, hierarchical search in
// the base layer): time per frame of the stage alone.
// Build with -DQEL_BENCHMARKS=ON and a Release build:
//   qel_h264_encoder_bench --benchmark_filter=ImageStage
#include <benchmark/benchmark.h>

#include <memory>

#include "QelH264EncBenchPicture.h"
#include "QelH264EncImageInternal.h"
#include "QelH264EncRc.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameList.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"

namespace
{

// Times the image stage by itself, by setting by hand the encoder state for each frame: layer
// counters, reference lists, and each thread's input and buffer indices. That setup and the
// drawing run with the timer paused, then QelH264EncRunImageStage_ runs timed. Two frame buffers
// swap roles by frame parity, and a buffer is marked valid only after the stage has run on it.
constexpr uint32_t kWidth = 1280, kHeight = 720, kLayers = 3;

void BM_ImageStage720p3Layers(benchmark::State& state)
{
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    std::unique_ptr<QelH264Encoder> encoder;
    QelH264Encoder* e =
        qel_enc_bench::OpenEncoder(state, &encoder, kWidth, kHeight, kLayers, allocator);
    if (e == nullptr)
        return;
    QelAlignedAllocator aligned;
    QelAlignedAllocatorConstruct(&aligned, 16, allocator);
    QelImage input;
    // Whole macroblocks: 1280 / 16 = 80 by 720 / 16 = 45, so no part of the picture needs padding.
    QelImageConstruct(&input, 16u * e->cfg.widthInMbs, 16u * e->cfg.heightInMbs, 0, 0, &aligned);
    QelImage recon[kLayers];
    for (uint32_t k = 0; k < kLayers; ++k)
    {
        // Small images are enough as reconstruction targets here, since no layer is coded. They
        // live on this stack frame, so the encoder must be destructed before the function returns.
        QelImageInit(&recon[k], 16, 16);
        e->sqLyrData[k]->reconPic = &recon[k];
    }
    e->rc[kLayers - 1]->spatialFilterCtrl = 3;
    uint32_t frame = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        qel_enc_bench::Draw(&input, frame);
        for (uint32_t k = 0; k < kLayers; ++k)
        {
            QelH264EncSLyrData* l = e->sqLyrData[k];
            l->frameCounter = frame;
            // Frame 0 is intra with an empty reference list; every later frame has exactly one
            // reference, the list's first image.
            l->isI = frame == 0;
            QelFrameList* fl = l->frameList;
            QelImage* r = fl->images[0];
            // The same image serves as reference on every frame, so its ready flags are cleared
            // down the whole hmeDown chain; otherwise flags set for one frame would carry over to
            // the next.
            r->halfPelReady = 0;
            for (QelImage* d = r->hmeDown; d != nullptr; d = d->hmeDown)
                d->hmeReady = 0;
            fl->refPicList0[0] = r;
            fl->numRefIdxL0 = frame > 0;
        }
        for (uint32_t t = 0; t < e->numThreads; ++t)
        {
            e->threadData[t].input = &input.yuv;
            // Frame 5 gets buffer 1 as output and buffer 0 as previous; frame 6 gets them the
            // other way round.
            e->threadData[t].outBuf = frame & 1;
            e->threadData[t].prevBuf = (frame & 1) ^ 1;
        }
        state.ResumeTiming();
        QelH264EncRunImageStage_(e);
        state.PauseTiming();
        e->frameBufValid[frame & 1] = 1;
        ++frame;
        state.ResumeTiming();
    }
    state.counters["threads"] = e->numThreads;
    for (uint32_t k = 0; k < kLayers; ++k)
    {
        // Takes back the reference entries set by the loop before the encoder is destructed.
        e->sqLyrData[k]->frameList->refPicList0[0] = nullptr;
        e->sqLyrData[k]->frameList->numRefIdxL0 = 0;
    }
    // The image goes before the allocator it was constructed with.
    QelImageDestruct(&input);
    QelAlignedAllocatorDestruct(&aligned);
    QelH264EncoderDestruct(e);
}
BENCHMARK(BM_ImageStage720p3Layers)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace
