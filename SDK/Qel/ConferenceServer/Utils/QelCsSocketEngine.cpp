/*
 * Runs a socket engine on a thread of its own, which keeps executing it until the stop flag is set
 * or the engine reports its destruction. Stopping sets the flag, wakes the loop and joins the
 * thread; destruction stops first, so the engine outlives its loop.
 */
#include "QelCsSocketEngine.h"

#include "SDK/Qel/Os/QelAllocator.h"

namespace
{

void* EngineLoop(QelThread*, void* userData)
{
    QelCsSocketEngine* e = static_cast<QelCsSocketEngine*>(userData);
    while (!e->stop.load())
    {
        if (QelSocketEngineExecute(&e->engine, QEL_TIME_NEVER) == QEL_SOCKET_ENGINE_DESTRUCTED)
            break;
    }
    return nullptr;
}

} // namespace

bool QelCsSocketEngineConstruct(QelCsSocketEngine* engine, const char* threadName, int32_t priority)
{
    if (!QelSocketEngineConstruct(&engine->engine, QelMallocAllocatorGet()))
        return false;
    // Must be cleared before the thread starts, since the loop reads it first.
    engine->stop.store(false);
    if (!QelThreadConstruct(&engine->thread, threadName, priority, 0, EngineLoop, engine))
    {
        QelSocketEngineDestruct(&engine->engine);
        return false;
    }
    if (!QelThreadStart(&engine->thread))
    {
        QelThreadDestruct(&engine->thread);
        QelSocketEngineDestruct(&engine->engine);
        return false;
    }
    return true;
}

void QelCsSocketEngineStop(QelCsSocketEngine* engine)
{
    // Only the first caller gets false back and goes on to join, so stopping explicitly and then
    // destructing joins once.
    if (engine->stop.exchange(true))
        return;
    // The loop waits without a time limit, so it needs this wake-up to look at the flag, which is
    // already set by now.
    QelSocketEngineUserWakeup(&engine->engine);
    QelThreadJoin(&engine->thread);
    QelThreadDestruct(&engine->thread);
}

void QelCsSocketEngineDestruct(QelCsSocketEngine* engine)
{
    QelCsSocketEngineStop(engine);
    QelSocketEngineDestruct(&engine->engine);
}

QelSocketEngine* QelCsSocketEngineGetSocketEngine(QelCsSocketEngine* engine)
{
    return &engine->engine;
}
