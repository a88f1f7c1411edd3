// Whole frames through the public encode call: a 1280x720 three-layer
// encoder with its defaults on 1 and 2 threads, a panned synthetic
// picture; frames per second as items per second.
// Build with -DQEL_BENCHMARKS=ON and a Release build:
//   qel_h264_encoder_bench --benchmark_filter=EncodeFrame
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "QelH264EncBenchPicture.h"
#include "QelH264Encoder.h"

namespace
{

// Encodes a newly drawn picture on each pass with only the encode call inside the timed part. The
// encoder is given Buffer and Deliver as callbacks: one offers the calling thread's entry of
// g_buffers, the other drops the result. The buffers and the picture are built after the encoder
// has opened and are released before it is destructed.
constexpr uint32_t kWidth = 1280, kHeight = 720, kLayers = 3;

// One per encoder thread, indexed by thread number, so threads never share a buffer. All entries
// are constructed, whatever thread count the run uses.
QelDataBuffer g_buffers[QEL_H264_ENC_MAX_THREADS];

QelDataBuffer* Buffer(uint32_t thread, uint32_t* maxSliceSize, void*)
{
    *maxSliceSize = 1200;
    // Emptied on each request, so a thread's buffer is reused from its start and does not grow
    // with the frames.
    QelDataBufferSetLength(&g_buffers[thread], 0);
    return &g_buffers[thread];
}

void Deliver(uint32_t, QelDataBuffer*, void*) {}

void BM_EncodeFrame720p3Layers(benchmark::State& state)
{
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    std::unique_ptr<QelH264Encoder> encoder;
    QelH264Encoder* e =
        qel_enc_bench::OpenEncoder(state, &encoder, kWidth, kHeight, kLayers, allocator);
    // OpenEncoder has already reported the error to the state, and no buffer or picture exists yet
    // to release.
    if (e == nullptr)
        return;
    for (QelDataBuffer& b : g_buffers)
        QelDataBufferConstruct(&b, 4096, allocator);
    QelYuv420Image picture;
    QelYuv420ImageConstruct_(&picture, kWidth, kHeight, 0, 0, QelPlanarAllocatorGetDefault(),
                             allocator);
    uint8_t* y = QelYuv420ImageGetStartPixelY(&picture);
    uint8_t* u = QelYuv420ImageGetStartPixelU(&picture);
    uint8_t* v = QelYuv420ImageGetStartPixelV(&picture);
    const uint32_t none[3] = {0, 0, 0};
    uint32_t f = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        // The product term pans by (2, 1) per frame while the XOR texture stays in place. At c =
        // 100, r = 64, frame 0 gives 100 + 4 = 104 and frame 1 gives 103 + 4 = 107. Larger sums
        // wrap at 256.
        for (uint32_t r = 0; r < kHeight; ++r)
            for (uint32_t c = 0; c < kWidth; ++c)
                y[r * kWidth + c] = uint8_t((c + 2 * f) * (r + f) / 64 + ((c ^ r) & 7));
        for (uint32_t r = 0; r < kHeight / 2; ++r)
            for (uint32_t c = 0; c < kWidth / 2; ++c)
            {
                u[r * kWidth / 2 + c] = uint8_t(128 + (c + f) % 32);
                v[r * kWidth / 2 + c] = uint8_t(128 + (r + f) % 32);
            }
        ++f;
        state.ResumeTiming();
        // SkipWithError does not leave the loop by itself, hence the break on failure; the
        // teardown below still runs.
        const QelH264Status status = QelH264EncoderEncodeFromYuv420Image(
            e, none, &picture, Buffer, Deliver, nullptr, 0, nullptr, 0);
        if (status != QEL_H264_STATUS_Success)
        {
            state.SkipWithError("encode failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    QelYuv420ImageDestruct(&picture);
    for (QelDataBuffer& b : g_buffers)
        QelDataBufferDestruct(&b);
    QelH264EncoderDestruct(e);
}

BENCHMARK(BM_EncodeFrame720p3Layers)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
