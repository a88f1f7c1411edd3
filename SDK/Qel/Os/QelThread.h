#pragma once
// Named threads with a priority, a stack size, an entry function and
// process-wide exit callbacks. A QelThread must not move while it runs.
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "QelInterruptableSleeper.h"
#include "QelReferenceCountedObject.h"
#include "QelTime.h"

#define QEL_THREAD_NAME_MAX 31

struct QelThread;
typedef void* (*QelThreadEntryFn)(QelThread* thread, void* userData);
typedef void (*QelThreadExitCallback)(QelThread* thread, void* userData);

enum
{
    QEL_THREAD_STATE_CONSTRUCTED = 0,
    QEL_THREAD_STATE_STARTED = 1,
    QEL_THREAD_STATE_JOINED = 2,
};

struct QelThread
{
    char name[QEL_THREAD_NAME_MAX + 1]; // longer names are cut to 31 characters
    int32_t priority;                   // as applied: clamped into [min, max]
    size_t stackSize;                   // 0: the OS default
    QelThreadEntryFn entry;
    void* userData;
    void* result; // NULL until the entry function returned
    int state;
    pthread_attr_t attributes;
    pthread_t id;
};

// A priority outside [QelThreadGetPriorityMin(), QelThreadGetPriorityMax()]
// is clamped into that range. NULL when the OS refuses the stack size.
QelThread* QelThreadConstruct(QelThread* thread, const char* name, int32_t priority,
                              size_t stackSize, QelThreadEntryFn entry, void* userData);
// A thread runs at most once: false when it was started before.
bool QelThreadStart(QelThread* thread);
// Waits for a started thread and returns its result (NULL when it never ran).
void* QelThreadJoin(QelThread* thread);
// Joins a started thread first: tell it to stop before destroying it.
void QelThreadDestruct(QelThread* thread);
const char* QelThreadGetName(const QelThread* thread); // "unknown" for NULL
// The calling thread's QelThread; NULL on threads not started by QelThread.
QelThread* QelThreadSelf();

int32_t QelThreadGetPriorityMin();
int32_t QelThreadGetPriorityMax();

void QelThreadSleep(QelTime nanoseconds);
// Sleeps until a time of the monotonic clock; a past time returns at once.
void QelThreadSleepUntil(QelTime monotonicTime);

// Exit callbacks run on every QelThread after its entry function returned,
// in registration order, without any lock held.
bool QelThreadAddGlobalExitCallback(QelThreadExitCallback callback, void* userData);
bool QelThreadRemoveGlobalExitCallback(QelThreadExitCallback callback, void* userData);

// Os init table pair: the thread-local slot and the exit-callback list.
bool QelThreadInitialize();
void QelThreadUninitialize();

// Thread ids: the OS id; ids have no order.
typedef pthread_t QelThreadId;
QelThreadId QelThreadIdGetCurrent();
QelThreadId* QelThreadIdConstructCopy(QelThreadId* id, const QelThreadId* other);
QelThreadId* QelThreadIdAssign(QelThreadId* id, const QelThreadId* other);
bool QelThreadIdEqual(const QelThreadId* a, const QelThreadId* b);
size_t QelThreadIdHash(const QelThreadId* id);
bool QelThreadIdLess(const QelThreadId* a, const QelThreadId* b);
void QelThreadIdDestruct(QelThreadId* id);

// Element functions of the exit-callback list.
QelThreadExitCallback* QelThreadExitCallbackConstruct(QelThreadExitCallback* callback);
QelThreadExitCallback* QelThreadExitCallbackConstructCopy(QelThreadExitCallback* callback,
                                                          const QelThreadExitCallback* other);
QelThreadExitCallback* QelThreadExitCallbackAssign(QelThreadExitCallback* callback,
                                                   const QelThreadExitCallback* other);
bool QelThreadExitCallbackSwap(QelThreadExitCallback* a, QelThreadExitCallback* b);
bool QelThreadExitCallbackEqual(const QelThreadExitCallback* a, const QelThreadExitCallback* b);
bool QelThreadExitCallbackLess(const QelThreadExitCallback* a, const QelThreadExitCallback* b);
void QelThreadExitCallbackDestruct(QelThreadExitCallback* callback);
