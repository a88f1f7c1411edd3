#include "QelThread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sched.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "QelAllocator.h"
#include "QelAssert.h"
#include "QelMutex.h"
#include "QelOsTesting.h"
#include "QelTimeInternal.h"

namespace
{

// The calling thread's QelThread; NULL on threads we did not start.
thread_local QelThread* t_self = nullptr;

// Process-wide exit callbacks: a singly linked list of (callback, user data)
// in registration order, nodes from the malloc allocator, guarded by a
// recursive mutex.
struct ExitCallbackNode
{
    QelThreadExitCallback callback;
    void* userData;
    ExitCallbackNode* next;
};

QelMutex g_exitCallbackMutex;
ExitCallbackNode* g_exitCallbacks = nullptr;
bool g_threadModuleReady = false;

std::atomic<bool> g_testBoundsSet{false};
std::atomic<int32_t> g_testMin{0};
std::atomic<int32_t> g_testMax{0};

ExitCallbackNode* NewNode(QelThreadExitCallback callback, void* userData)
{
    auto* node = static_cast<ExitCallbackNode*>(
        QelAllocatorAllocate(QelMallocAllocatorGet(), sizeof(ExitCallbackNode)));
    if (node != nullptr)
    {
        node->callback = callback;
        node->userData = userData;
        node->next = nullptr;
    }
    return node;
}

void FreeNodes(ExitCallbackNode* node)
{
    while (node != nullptr)
    {
        ExitCallbackNode* next = node->next;
        QelAllocatorDeallocate(QelMallocAllocatorGet(), node, sizeof(ExitCallbackNode));
        node = next;
    }
}

// A private copy of the list, so that callbacks run without the lock and may
// add or remove callbacks. NULL with *ok false when a node could not be made.
ExitCallbackNode* CopyExitCallbacks(bool* ok)
{
    *ok = true;
    ExitCallbackNode* head = nullptr;
    ExitCallbackNode** tail = &head;
    QelMutexLocker lock(&g_exitCallbackMutex);
    for (ExitCallbackNode* n = g_exitCallbacks; n != nullptr; n = n->next)
    {
        ExitCallbackNode* copy = NewNode(n->callback, n->userData);
        if (copy == nullptr)
        {
            FreeNodes(head);
            *ok = false;
            return nullptr;
        }
        *tail = copy;
        tail = &copy->next;
    }
    return head;
}

void OsPriorityBounds(int32_t* min, int32_t* max)
{
    pthread_attr_t attributes;
    int ret = pthread_attr_init(&attributes);
    QEL_ASSERT(ret == 0);
    int policy = SCHED_OTHER;
    ret = pthread_attr_getschedpolicy(&attributes, &policy);
    QEL_ASSERT(ret == 0);
    pthread_attr_destroy(&attributes);
    *min = sched_get_priority_min(policy);
    *max = sched_get_priority_max(policy);
}

int32_t Clamp(int32_t value, int32_t a, int32_t b)
{
    // The bounds may come in either order.
    return std::clamp(value, std::min(a, b), std::max(a, b));
}

// A join or a start under way: not states callers see for long, so not in
// the header.
constexpr int kJoining = 3;
constexpr int kStarting = 4;

void* ThreadBody(void* argument)
{
    auto* thread = static_cast<QelThread*>(argument);
    t_self = thread;
    // The kernel keeps 15 characters of a thread's name.
    char osName[16];
    strncpy(osName, thread->name, sizeof(osName) - 1);
    osName[sizeof(osName) - 1] = '\0';
    pthread_setname_np(pthread_self(), osName);

    thread->result = thread->entry(thread, thread->userData);

    if (g_threadModuleReady)
    {
        bool ok;
        ExitCallbackNode* callbacks = CopyExitCallbacks(&ok);
        for (ExitCallbackNode* n = callbacks; n != nullptr; n = n->next)
        {
            n->callback(thread, n->userData);
        }
        FreeNodes(callbacks);
    }
    t_self = nullptr;
    return thread->result;
}

} // namespace

QelThread* QelThreadConstruct(QelThread* thread, const char* name, int32_t priority,
                              size_t stackSize, QelThreadEntryFn entry, void* userData)
{
    memset(thread->name, 0, sizeof(thread->name));
    if (name != nullptr)
    {
        strncpy(thread->name, name, QEL_THREAD_NAME_MAX);
    }
    thread->stackSize = stackSize;
    thread->entry = entry;
    thread->userData = userData;
    thread->result = nullptr;
    thread->state = QEL_THREAD_STATE_CONSTRUCTED;
    memset(&thread->id, 0, sizeof(thread->id));

    int ret = pthread_attr_init(&thread->attributes);
    QEL_ASSERT(ret == 0);
    int policy = SCHED_OTHER;
    ret = pthread_attr_getschedpolicy(&thread->attributes, &policy);
    QEL_ASSERT(ret == 0);

    // Callers derive priorities from the reported bounds, but a fixed number
    // from elsewhere must not stop a thread from starting: clamp it.
    thread->priority = Clamp(priority, QelThreadGetPriorityMin(), QelThreadGetPriorityMax());
    struct sched_param parameter;
    memset(&parameter, 0, sizeof(parameter));
    parameter.sched_priority =
        Clamp(thread->priority, sched_get_priority_min(policy), sched_get_priority_max(policy));
    ret = pthread_attr_setschedparam(&thread->attributes, &parameter);
    QEL_ASSERT(ret == 0);

    if (stackSize != 0 && pthread_attr_setstacksize(&thread->attributes, stackSize) != 0)
    {
        pthread_attr_destroy(&thread->attributes);
        return nullptr;
    }
    return thread;
}

bool QelThreadStart(QelThread* thread)
{
    int expected = QEL_THREAD_STATE_CONSTRUCTED;
    if (!__atomic_compare_exchange_n(&thread->state, &expected, kStarting, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
    {
        return false;
    }
    // pthread_create stores the id before the new thread runs. A thread that
    // ends at once may be joined by a third thread before this call returns:
    // that join waits here until the id is known, where joining an id not
    // yet stored would fail.
    if (pthread_create(&thread->id, &thread->attributes, ThreadBody, thread) != 0)
    {
        __atomic_store_n(&thread->state, QEL_THREAD_STATE_CONSTRUCTED, __ATOMIC_RELEASE);
        return false;
    }
    __atomic_store_n(&thread->state, QEL_THREAD_STATE_STARTED, __ATOMIC_RELEASE);
    return true;
}

void* QelThreadJoin(QelThread* thread)
{
    // One caller joins; a second one at the same moment (two owners each
    // ending the same worker) waits until the first has, where a second
    // pthread_join would fail on a thread already gone.
    for (;;)
    {
        int state = __atomic_load_n(&thread->state, __ATOMIC_ACQUIRE);
        if (state == kStarting || state == kJoining)
        {
            sched_yield();
            continue;
        }
        if (state != QEL_THREAD_STATE_STARTED)
            return thread->result;
        if (!__atomic_compare_exchange_n(&thread->state, &state, kJoining, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            continue;
        int ret = pthread_join(thread->id, nullptr);
        if (ret != 0)
        {
            // Which thread joined which, and from where: a failed join is a
            // fault in whoever owns the thread record.
            char self[16] = "";
            pthread_getname_np(pthread_self(), self, sizeof(self));
            fprintf(stderr, "QelThreadJoin: %s joining %s failed: %s\n", self, thread->name,
                    strerror(ret));
#if defined(__SANITIZE_ADDRESS__)
            __sanitizer_print_stack_trace();
#endif
        }
        QEL_ASSERT(ret == 0);
        __atomic_store_n(&thread->state, QEL_THREAD_STATE_JOINED, __ATOMIC_RELEASE);
        return thread->result;
    }
}

void QelThreadDestruct(QelThread* thread)
{
    QelThreadJoin(thread);
    pthread_attr_destroy(&thread->attributes);
}

const char* QelThreadGetName(const QelThread* thread)
{
    return thread != nullptr ? thread->name : "unknown";
}

QelThread* QelThreadSelf()
{
    return t_self;
}

int32_t QelThreadGetPriorityMin()
{
    if (g_testBoundsSet.load(std::memory_order_acquire))
    {
        return g_testMin.load(std::memory_order_relaxed);
    }
    int32_t min;
    int32_t max;
    OsPriorityBounds(&min, &max);
    return min;
}

int32_t QelThreadGetPriorityMax()
{
    if (g_testBoundsSet.load(std::memory_order_acquire))
    {
        return g_testMax.load(std::memory_order_relaxed);
    }
    int32_t min;
    int32_t max;
    OsPriorityBounds(&min, &max);
    return max;
}

void QelThreadSetPriorityBoundsForTesting(int32_t min, int32_t max)
{
    g_testMin.store(min, std::memory_order_relaxed);
    g_testMax.store(max, std::memory_order_relaxed);
    g_testBoundsSet.store(true, std::memory_order_release);
}

void QelThreadClearPriorityBoundsForTesting()
{
    g_testBoundsSet.store(false, std::memory_order_release);
}

void QelThreadSleep(QelTime nanoseconds)
{
    if (nanoseconds <= 0)
    {
        return;
    }
    // Under the manual clock of tests a sleep lasts until the clock has been
    // advanced past its end (or the clock is cleared).
    QelTime now = QelTimeGetCurrentMonotonicTime();
    QelTime deadline = now > QEL_TIME_NEVER - nanoseconds ? QEL_TIME_NEVER : now + nanoseconds;
    if (QelTimeWaitOnManualClock(deadline, [] { return false; }))
    {
        return;
    }
    struct timespec request;
    request.tv_sec = static_cast<time_t>(nanoseconds / 1000000000LL);
    request.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
    struct timespec remaining;
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
    {
        request = remaining;
    }
}

void QelThreadSleepUntil(QelTime monotonicTime)
{
    QelThreadSleep(QelTimeGetElapsedRelativeTo(monotonicTime, QelTimeGetCurrentMonotonicTime()));
}

bool QelThreadAddGlobalExitCallback(QelThreadExitCallback callback, void* userData)
{
    QelMutexLocker lock(&g_exitCallbackMutex);
    ExitCallbackNode** tail = &g_exitCallbacks;
    for (; *tail != nullptr; tail = &(*tail)->next)
    {
        if ((*tail)->callback == callback && (*tail)->userData == userData)
        {
            return true;
        }
    }
    ExitCallbackNode* node = NewNode(callback, userData);
    if (node == nullptr)
    {
        return false;
    }
    *tail = node;
    return true;
}

bool QelThreadRemoveGlobalExitCallback(QelThreadExitCallback callback, void* userData)
{
    QelMutexLocker lock(&g_exitCallbackMutex);
    bool found = false;
    for (ExitCallbackNode** link = &g_exitCallbacks; *link != nullptr;)
    {
        ExitCallbackNode* node = *link;
        if (node->callback == callback && node->userData == userData)
        {
            *link = node->next;
            node->next = nullptr;
            FreeNodes(node);
            found = true;
        }
        else
        {
            link = &node->next;
        }
    }
    return found;
}

bool QelThreadInitialize()
{
    if (QelMutexConstruct(&g_exitCallbackMutex) == nullptr)
    {
        return false;
    }
    g_exitCallbacks = nullptr;
    g_threadModuleReady = true;
    return true;
}

void QelThreadUninitialize()
{
    g_threadModuleReady = false;
    FreeNodes(g_exitCallbacks);
    g_exitCallbacks = nullptr;
    QelMutexDestruct(&g_exitCallbackMutex);
}

// ---------------------------------------------------------------- thread ids

QelThreadId QelThreadIdGetCurrent()
{
    return pthread_self();
}

QelThreadId* QelThreadIdConstructCopy(QelThreadId* id, const QelThreadId* other)
{
    *id = *other;
    return id;
}

QelThreadId* QelThreadIdAssign(QelThreadId* id, const QelThreadId* other)
{
    *id = *other;
    return id;
}

bool QelThreadIdEqual(const QelThreadId* a, const QelThreadId* b)
{
    return pthread_equal(*a, *b) != 0;
}

size_t QelThreadIdHash(const QelThreadId* id)
{
    return static_cast<size_t>(*id);
}
bool QelThreadIdLess(const QelThreadId*, const QelThreadId*)
{
    return false;
}
void QelThreadIdDestruct(QelThreadId*) {}

// ---------------------------------------------------------------- exit-callback elements

QelThreadExitCallback* QelThreadExitCallbackConstruct(QelThreadExitCallback* callback)
{
    *callback = nullptr;
    return callback;
}

QelThreadExitCallback* QelThreadExitCallbackConstructCopy(QelThreadExitCallback* callback,
                                                          const QelThreadExitCallback* other)
{
    *callback = *other;
    return callback;
}

QelThreadExitCallback* QelThreadExitCallbackAssign(QelThreadExitCallback* callback,
                                                   const QelThreadExitCallback* other)
{
    *callback = *other;
    return callback;
}

bool QelThreadExitCallbackSwap(QelThreadExitCallback* a, QelThreadExitCallback* b)
{
    QelThreadExitCallback t = *a;
    *a = *b;
    *b = t;
    return true;
}

bool QelThreadExitCallbackEqual(const QelThreadExitCallback* a, const QelThreadExitCallback* b)
{
    return *a == *b;
}

bool QelThreadExitCallbackLess(const QelThreadExitCallback*, const QelThreadExitCallback*)
{
    return false;
}

void QelThreadExitCallbackDestruct(QelThreadExitCallback*) {}
