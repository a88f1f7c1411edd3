#pragma once
// A socket engine with a thread of its own that runs the engine loop until
// the engine is stopped. The conference-manager connection builds its
// engines from it.
#include <atomic>
#include <cstdint>

#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Transport/QelSocketEngine.h"

struct QelCsSocketEngine
{
    QelSocketEngine engine; // first member, built with the malloc allocator
    QelThread thread;       // runs the engine loop
    std::atomic<bool> stop; // set once by Stop
};

// Builds the engine and starts its thread; false (nothing left) on failure.
bool QelCsSocketEngineConstruct(QelCsSocketEngine* engine, const char* threadName,
                                int32_t priority);
// Ends the thread and waits for it; only the first call acts. Never from the
// engine's own thread.
void QelCsSocketEngineStop(QelCsSocketEngine* engine);
void QelCsSocketEngineDestruct(QelCsSocketEngine* engine);
QelSocketEngine* QelCsSocketEngineGetSocketEngine(QelCsSocketEngine* engine);
