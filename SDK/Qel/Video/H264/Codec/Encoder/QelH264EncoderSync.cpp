// The encoder object's locks, its completion protocol and the codec version:
// what the encoder and its stand-in share.
#include "QelH264Encoder.h"

#include "SDK/Qel/Os/QelAssert.h"

uint32_t QelH264EncoderGetActiveCodecVersion(const QelH264Encoder* encoder)
{
    QEL_ASSERT(encoder);
    return encoder->cfg.activeCodecVersion;
}

bool QelH264EncoderSyncConstruct_(QelH264Encoder* encoder)
{
    if (!QelMutexConstruct(&encoder->mutex))
        return false;
    if (!QelMutexConstruct(&encoder->counterMutex))
    {
        QelMutexDestruct(&encoder->mutex);
        return false;
    }
    uint32_t built = 0;
    for (; built < QEL_H264_ENC_NUM_BARRIERS; built++)
        if (!QelSemaphoreConstruct_(&encoder->barrierSem[built], 0))
            break;
    if (built == QEL_H264_ENC_NUM_BARRIERS && QelSemaphoreConstruct_(&encoder->doneSem, 0))
        return true;
    while (built > 0)
        QelSemaphoreDestruct_(&encoder->barrierSem[--built]);
    QelMutexDestruct(&encoder->counterMutex);
    QelMutexDestruct(&encoder->mutex);
    return false;
}

void QelH264EncoderSyncDestruct_(QelH264Encoder* encoder)
{
    QelSemaphoreDestruct_(&encoder->doneSem);
    for (QelSemaphore& sem : encoder->barrierSem)
        QelSemaphoreDestruct_(&sem);
    QelMutexDestruct(&encoder->counterMutex);
    QelMutexDestruct(&encoder->mutex);
}

namespace
{

// The encoder whose dispatch the current thread works for, if any.
thread_local const QelH264Encoder* t_dispatchOf = nullptr;

// Runs the dispatched stage on a pool thread, known there as the encoder's
// worker. Reads nothing of the encoder after the stage: its last worker's
// done lets the dispatcher return.
void RunDispatched(void* threadData)
{
    auto* td = static_cast<QelH264EncThreadData*>(threadData);
    const QelThreadPoolFunction worker = td->encoder->dispatchWorker;
    t_dispatchOf = td->encoder;
    worker(threadData);
    t_dispatchOf = nullptr;
}

} // namespace

bool QelH264EncoderInDispatch_(const QelH264Encoder* encoder)
{
    return encoder != nullptr && t_dispatchOf == encoder;
}

void QelH264EncoderDispatch_(QelH264Encoder* encoder, QelThreadPoolFunction worker)
{
    const uint32_t n = encoder->numThreads;
    QEL_ASSERT(n >= 1 && n <= QEL_H264_ENC_MAX_THREADS);
    encoder->doneCount = 1;
    encoder->dispatchWorker = worker;
    for (uint32_t t = 0; t < n; t++)
        if (encoder->threadPool)
            QelThreadPoolExecute(encoder->threadPool, RunDispatched, &encoder->threadData[t]);
        else
            worker(&encoder->threadData[t]); // the caller holds the lock itself
    // The last worker releases n + 1 times.
    for (uint32_t i = 0; i <= n; i++)
        QelSemaphoreAcquire_(&encoder->doneSem);
}

void QelH264EncoderWorkerDone_(QelH264Encoder* encoder)
{
    QelMutexLock(&encoder->counterMutex);
    const uint32_t old = encoder->doneCount++;
    QelMutexUnlock(&encoder->counterMutex);
    if (old == encoder->numThreads)
        for (uint32_t i = 0; i <= old; i++)
            QelSemaphoreRelease_(&encoder->doneSem);
}
