// Cost of handing a 1280 x 720 picture to a window on the decoder's thread:
// a "*420" frame shares its planes, a packed 4:2:2 frame is converted before
// the queue's lock is taken. The render thread is held inside a draw so that
// only the enqueue is measured; the queue is emptied outside the timing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <semaphore.h>
#include <vector>

#include "Platform/Window/QelWindowTesting.h"
#include "SDK/Qel/Ui/StandIns/QelOpenGlRendererTesting.h"
#include "QelWindow.h"

namespace
{

constexpr int32_t kWidth = 1280;
constexpr int32_t kHeight = 720;

void Drain(QelWindow* w)
{
    QelMutexLocker lock(&w->queueMutex);
    while (!QelDeque_QelWindowImageEmpty(&w->queue))
    {
        QelDeque_QelWindowImagePopFront(&w->queue);
        sem_trywait(&w->renderSemaphore.sem);
    }
}

void Enqueue(benchmark::State& state, const QelVideoFrame* frame)
{
    QelWindowVirtualReset();
    QelOpenGlRendererResetForTesting();
    QelWindow w;
    QelWindowConstruct(&w, "bench", kWidth, kHeight, nullptr, nullptr, QelMallocAllocatorGet());
    QelWindowSetBufferLimit(&w, QEL_WINDOW_MAX_QUEUED);
    // Hold the render thread inside the draw of a first picture.
    QelOpenGlRendererSetGateForTesting(false);
    QelWindowRenderImage(&w, frame);
    QelOpenGlRendererWaitAtGateForTesting(&w, 5000000000);
    Drain(&w);
    int queued = 0;
    for (auto _ : state)
    {
        if (!QelWindowRenderImage(&w, frame))
            state.SkipWithError("refused");
        if (++queued == QEL_WINDOW_MAX_QUEUED)
        {
            state.PauseTiming();
            Drain(&w);
            queued = 0;
            state.ResumeTiming();
        }
    }
    Drain(&w);
    QelOpenGlRendererSetGateForTesting(true);
    QelWindowDestruct(&w);
}

void BM_EnqueueYuv420(benchmark::State& state)
{
    QelUiInitialize();
    QelAllocator* a = QelMallocAllocatorGet();
    QelYuv420Image image;
    QelYuv420ImageConstruct(&image, kWidth, kHeight, a, a);
    QelVideoFrame frame;
    QelVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, a);
    Enqueue(state, &frame);
    QelVideoFrameDestruct(&frame);
    QelYuv420ImageDestruct(&image);
    QelUiUninitialize();
}
BENCHMARK(BM_EnqueueYuv420);

void BM_EnqueueYuy2(benchmark::State& state)
{
    QelUiInitialize();
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 2, 0x80);
    QelMediaFormat format;
    QelMediaFormatConstructFromCStr(&format, "YUY2");
    QelVideoFrame frame;
    QelVideoFrameConstructFromStaticBuffer(&frame, pixels.data(), pixels.size(), &format, kWidth,
                                           kHeight, 1, 1, 0, 0, QelMallocAllocatorGet());
    Enqueue(state, &frame);
    QelVideoFrameDestruct(&frame);
    QelUiUninitialize();
}
BENCHMARK(BM_EnqueueYuy2);

} // namespace
