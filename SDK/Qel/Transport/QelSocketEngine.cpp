// The socket engine: listeners, the cycle of QelSocketEngineExecute, the
// wake-up socket pair and destruction from other threads.
#include "QelSocketEngine.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "QelTransportInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelListT.h"
#include "SDK/Qel/Utils/QelVectorT.h"

// Runs socket callbacks on whichever thread calls QelSocketEngineExecute, while other threads may
// add, change or remove listeners under one mutex. New listeners wait in a pending list until the
// next cycle registers them with the poller; that cycle then waits unlocked, dispatches the
// collected events and finally runs negative callbacks for conditions that did not fire. The mutex
// is released around callbacks, so removal and callback changes from other threads block on a
// condition variable until the affected callback has ended. A socket pair carries single bytes:
// 'I' and 'W' end a wait, and 'S' answers a destruction request. The state field tells which of
// these steps a change has to respect.
QEL_LIST_DEFINE(QelSocketListenerPtr)
QEL_VECTOR_DEFINE(QelSocketListenerPtr)

namespace
{

// Shared by all engines of the process. It is a mere statistic that orders no other memory access,
// so relaxed operations suffice.
std::atomic<uint64_t> g_waitingCount{0};

// Indexed by condition, so the order of the texts has to follow the numbering of the conditions.
const char* const kConditionTexts[QEL_SOCKET_LISTENER_CONDITION_COUNT] = {"readable", "writable",
                                                                          "accepting", "connected"};
const char kWakeupName[] = "QelSocketEngine wakeup socket";
const char kReverseWakeupName[] = "QelSocketEngine reverse wakeup socket";

// Waits longer than this have no finite timeout.
constexpr QelTime kLongestTimeout = 2147483647999999999LL;

inline QelLogCategory Category()
{
    return QelTransportGetSocketEngineLogCategory();
}

// Times are in nanoseconds. Together with Frac this prints milliseconds with six decimals: 5000042
// gives 5 and 42, shown as 5.000042.
inline long long Ms(QelTime t)
{
    return static_cast<long long>(t / 1000000);
}

inline long Frac(QelTime t)
{
    return static_cast<long>(t % 1000000);
}

inline void* Fn(QelSocketListenerCallback f)
{
    return reinterpret_cast<void*>(f);
}

inline void* Fn(QelSocketListenerCallbackWithPacketInfo f)
{
    return reinterpret_cast<void*>(f);
}

inline void* Cond(QelSocketListenerCondition condition)
{
    return reinterpret_cast<void*>(static_cast<intptr_t>(condition));
}

// Four conditions share two poller filters, so whoever switches a filter off has to check that the
// sibling condition does not still need it.
inline int32_t FilterOf(QelSocketListenerCondition condition)
{
    return condition == QEL_SOCKET_LISTENER_CONDITION_WRITABLE ||
                   condition == QEL_SOCKET_LISTENER_CONDITION_CONNECTED
               ? QEL_SOCKET_POLLER_WRITE
               : QEL_SOCKET_POLLER_READ;
}

// The other condition on the same filter.
inline QelSocketListenerCondition SiblingOf(QelSocketListenerCondition condition)
{
    switch (condition)
    {
    case QEL_SOCKET_LISTENER_CONDITION_READABLE:
        return QEL_SOCKET_LISTENER_CONDITION_ACCEPTING;
    case QEL_SOCKET_LISTENER_CONDITION_ACCEPTING:
        return QEL_SOCKET_LISTENER_CONDITION_READABLE;
    case QEL_SOCKET_LISTENER_CONDITION_WRITABLE:
        return QEL_SOCKET_LISTENER_CONDITION_CONNECTED;
    default:
        return QEL_SOCKET_LISTENER_CONDITION_WRITABLE;
    }
}

inline bool HasCallback(const QelSocketListenerConditionRecord* r)
{
    return r->callback != nullptr || r->callbackWithPacketInfo != nullptr;
}

inline void Lock(QelSocketEngine* se)
{
    pthread_mutex_lock(&se->mutex);
}

inline void Unlock(QelSocketEngine* se)
{
    pthread_mutex_unlock(&se->mutex);
}

// Waits (lock held) until the engine moves on from a callback.
inline void WaitForCallback(QelSocketEngine* se)
{
    // The count lets NotifyCallbackEnded skip the broadcast when nobody waits. A wake-up says only
    // that something moved on, so callers test their own condition again in a loop.
    ++se->callbackWaiters;
    pthread_cond_wait(&se->callbackEnded, &se->mutex);
    --se->callbackWaiters;
}

inline void NotifyCallbackEnded(QelSocketEngine* se)
{
    // Broadcasts instead of signalling one thread, because the waiters may be waiting for
    // different listeners.
    if (se->callbackWaiters > 0)
        pthread_cond_broadcast(&se->callbackEnded);
}

inline bool OnExecutingThread(const QelSocketEngine* se)
{
    // The state is tested first because executingThread keeps its old value after a cycle and
    // means something only while callbacks run. Callers hold the lock.
    return se->state == QEL_SOCKET_ENGINE_EXECUTING_ &&
           pthread_equal(se->executingThread, pthread_self());
}

inline QelTime Now()
{
    return QelTimeGetCurrentMonotonicTime();
}

inline int32_t HandleOf(const QelSocketListener* sl)
{
    return sl->socket ? sl->socket->handle : -1;
}

// Retries when a signal interrupts the write; other failures are only logged, and the caller is
// not told.
void WriteByte(QelSocket* socket, char c, const char* name)
{
    ssize_t n;
    do
        n = write(socket->handle, &c, 1);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        QEL_LOG_ERROR(Category(), "Error writing to %s: %d", name, errno);
    else if (n != 1)
        QEL_LOG_ERROR(Category(), "Unexpected write length (length %lu) for 1-byte write to %s",
                      static_cast<unsigned long>(n), name);
    else
        QEL_LOG_DEBUG(Category(), "Wrote character '%c' to %s", c, name);
}

// The byte read, or 0 after a logged failure.
char ReadByte(QelSocket* socket, const char* name)
{
    char c = 0;
    ssize_t n;
    do
        n = read(socket->handle, &c, 1);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        QEL_LOG_ERROR(Category(), "Error reading from %s: %d", name, errno);
    else if (n == 0)
        QEL_LOG_ERROR(Category(), "Error reading from %s: unexpectedly closed", name);
    else if (n != 1)
        QEL_LOG_ERROR(Category(), "Error reading from %s: unexpected length %lu", name,
                      static_cast<unsigned long>(n));
    // 0 is none of the bytes the engine sends, so after a failure callers end up in their branch
    // for unexpected characters.
    return n == 1 ? c : 0;
}

// Ends a wait without timeout so that a change takes effect at once.
void WakeInternal(QelSocketEngine* se)
{
    // Outside a wait no byte is needed, because the next cycle picks the change up before it
    // waits. The flag keeps at most one 'I' outstanding: three listeners added during one wait
    // write a single byte. Called with the lock held.
    if (se->state == QEL_SOCKET_ENGINE_WAITING_ && !se->internalWakeupPending)
    {
        WriteByte(&se->wakeup[0], 'I', kWakeupName);
        se->internalWakeupPending = true;
    }
}

// Makes a listener's condition the one being run, waking threads that wait
// for the previous one to end.
void MakeCurrent(QelSocketEngine* se, QelSocketListener* sl, QelSocketListenerCondition condition,
                 bool negative)
{
    se->currentListener = sl;
    se->currentCondition = condition;
    se->negativePhase = negative;
    // Cleared for the new listener, so that a removal noted for the previous one does not end this
    // one's turn.
    se->currentListenerRemoved = false;
    // The first callback of a cycle has no predecessor to wait for. For later ones the new current
    // listener is already stored, so woken threads see that theirs has been left.
    if (se->callbackHasRun)
        NotifyCallbackEnded(se);
    se->callbackHasRun = true;
}

// Called with the lock held when destruction was requested: acknowledges it
// and releases the lock. The engine must not be touched afterwards.
QelSocketEngineResult AcknowledgeDestruct(QelSocketEngine* se)
{
    // Written while the lock is still held. The destructing thread reads the byte but must take
    // the lock before it frees the engine, so it cannot destroy the mutex before the Unlock below
    // is through.
    WriteByte(&se->wakeup[1], 'S', kReverseWakeupName);
    Unlock(se);
    QEL_LOG_DEBUG(Category(), "QelSocketEngineExecute returning QEL_SOCKET_ENGINE_DESTRUCTED");
    return QEL_SOCKET_ENGINE_DESTRUCTED;
}

// Slow callbacks are warnings; the others are logged only when debugging.
void LogCallbackTime(const char* what, QelSocketListener* sl, QelSocketListenerCondition condition,
                     QelTime took, QelTime threshold, bool debug)
{
    // The comparison is strict: a callback that takes exactly the threshold is not a warning.
    const int level = took > threshold ? QEL_LOG_LEVEL_WARNING : QEL_LOG_LEVEL_DEBUG;
    if (level == QEL_LOG_LEVEL_WARNING || debug)
        QEL_LOG(level, Category(), "Execution of %s %p %s took %lld.%06ld ms", what,
                static_cast<void*>(sl), kConditionTexts[condition], Ms(took), Frac(took));
}

// Puts an armed listener into the negative list; false (logged) when the
// list cannot grow.
bool InsertNegative(QelSocketEngine* se, QelSocketListener* sl)
{
    QelSocketListenerPtr p = sl;
    // The returned iterator is kept in the listener so that removal can erase the entry without a
    // search. On failure it is null, and a later QelSocketListenerSetNegativeCallback tries again.
    sl->negativeEntry = QelList_QelSocketListenerPtrInsert(
        &se->negativeList, QelList_QelSocketListenerPtrEnd(&se->negativeList), &p);
    if (sl->negativeEntry)
        return true;
    QEL_LOG_ERROR(Category(),
                  "Error inserting listener %p in negative listener list for socket engine %p",
                  static_cast<void*>(sl), static_cast<void*>(se));
    return false;
}

// Registers the pending listeners with the poller and moves them to the main list. Runs with the
// lock held and before the cycle raises pollCount, which the computed cycle number relies on.
void ArmPending(QelSocketEngine* se)
{
    QelList_QelSocketListenerPtr* pending = &se->pendingList;
    // Conditions armed now belong to the wait that follows.
    const uint64_t armedAt = se->pollCount + 1;
    for (QelList_QelSocketListenerPtrIterator it = QelList_QelSocketListenerPtrBegin(pending);
         it != QelList_QelSocketListenerPtrEnd(pending);
         QelList_QelSocketListenerPtrIteratorIncrement(&it))
    {
        QelSocketListener* sl = *QelList_QelSocketListenerPtrIteratorContentOf(&it);
        bool failed = false;
        bool negative = false;
        for (int c = 0; c < QEL_SOCKET_LISTENER_CONDITION_COUNT; ++c)
        {
            QelSocketListenerConditionRecord* r = &sl->conditions[c];
            if (!HasCallback(r))
                continue;
            // After a failure no more interest is requested, but the loop goes on: the packet info
            // count must include each such condition, because removal subtracts them all again.
            if (!failed &&
                !QelSocketPollerSetInterest(&se->poller, HandleOf(sl), FilterOf(c), true, sl))
                failed = true;
            // Keeps the negative callback quiet in the first cycle. With pollCount at 7 this
            // stores 8, the cycle then becomes number 8, and the negative pass takes the condition
            // as triggered.
            r->lastTrigger = armedAt;
            if (r->callbackWithPacketInfo)
                ++se->packetInfoCount;
            if (r->negativeCallback)
                negative = true;
        }
        // Withdraws both filters so that no half-registered listener stays in the poller. The
        // listener still moves to the main list, so its owner can remove it in the usual way.
        if (failed)
        {
            for (int32_t filter : {QEL_SOCKET_POLLER_READ, QEL_SOCKET_POLLER_WRITE})
                QelSocketPollerSetInterest(&se->poller, HandleOf(sl), filter, false, nullptr);
            QEL_LOG_ERROR(Category(), "Error adding socket listener %p to socket engine %p",
                          static_cast<void*>(sl), static_cast<void*>(se));
        }
        // One entry serves the whole listener, however many of its conditions have a negative
        // callback.
        if (negative)
            InsertNegative(se, sl);
        sl->inMainListenerList = true;
    }
    // Moves the entries and does not copy them: removal later erases from the main list with the
    // iterator that was stored when the listener was added.
    QelList_QelSocketListenerPtrSplice(
        &se->mainList, QelList_QelSocketListenerPtrEnd(&se->mainList), pending,
        QelList_QelSocketListenerPtrBegin(pending), QelList_QelSocketListenerPtrEnd(pending));
}

// Runs the negative callbacks of the cycle. Called and returns with the lock
// held; true when destruction was requested meanwhile.
bool RunNegativeCallbacks(QelSocketEngine* se, QelTime threshold)
{
    // Visits each listener in the negative list and calls back for conditions that did not fire in
    // this cycle. The list can change during a callback, so the position to continue from is kept
    // in the engine, where QelSocketEngineRemoveListener can move it along.
    QelList_QelSocketListenerPtr* list = &se->negativeList;
    QelList_QelSocketListenerPtrIterator it = QelList_QelSocketListenerPtrBegin(list);
    while (it != QelList_QelSocketListenerPtrEnd(list))
    {
        // Has to be stored before the lock is released below, since removal of the next listener
        // advances it past the erased entry.
        se->nextNegative = it;
        QelList_QelSocketListenerPtrIteratorIncrement(&se->nextNegative);
        QelSocketListener* sl = *QelList_QelSocketListenerPtrIteratorContentOf(&it);
        for (int c = 0; c < QEL_SOCKET_LISTENER_CONDITION_COUNT; ++c)
        {
            QelSocketListenerConditionRecord* r = &sl->conditions[c];
            // lastTrigger equals pollCount when the condition fired or was armed in this cycle. In
            // cycle 12 a value of 11 runs the callback and a value of 12 skips it.
            if (!r->negativeCallback || r->lastTrigger == se->pollCount)
                continue;
            MakeCurrent(se, sl, c, true);
            // Callback and data are copied under the lock, because the record may change once it
            // is released.
            QelSocketListenerNegativeCallback callback = r->negativeCallback;
            void* data = r->negativeUserData;
            QEL_LOG_DEBUG(Category(),
                          "Socket listener %p is triggered for negative condition %s, cb=%p, "
                          "userData=%p in socket engine %p",
                          static_cast<void*>(sl), kConditionTexts[c],
                          reinterpret_cast<void*>(callback), data, static_cast<void*>(se));
            // The lock is released so that the callback can itself call engine functions that take
            // it.
            Unlock(se);
            const QelTime start = Now();
            callback(sl, data);
            LogCallbackTime("negative socket listener", sl, c, Now() - start, threshold, true);
            Lock(se);
            // Checked before the listener or the list is used again, because a requested
            // destruction leaves only the acknowledgement to be done.
            if (se->state == QEL_SOCKET_ENGINE_DESTRUCT_REQUESTED_)
                return true;
            // A removed listener may already have been freed by its owner, so its remaining
            // conditions must not be looked at.
            if (se->currentListenerRemoved)
                break;
        }
        it = se->nextNegative;
    }
    // Leaves no listener marked as current, so threads waiting for the last one can go on once
    // they are notified at the end of the cycle.
    se->currentListener = nullptr;
    se->negativePhase = false;
    return false;
}

// Stores a positive callback into a condition record.
void StoreCallback(QelSocketListenerConditionRecord* r, QelSocketListenerCallback callback,
                   QelSocketListenerCallbackWithPacketInfo callbackWithPacketInfo, void* userData)
{
    r->callback = callback;
    r->callbackWithPacketInfo = callbackWithPacketInfo;
    r->userData = userData;
    // Ends a run of consecutive firings, so a newly set callback does not inherit the start time
    // of the old one.
    r->since = QEL_TIME_NEVER;
    // A negative callback may exist only beside a positive one, so clearing the positive callback
    // clears both. An entry in the negative list may remain; the negative pass finds no callback
    // there and skips it.
    if (!callback && !callbackWithPacketInfo)
    {
        r->negativeCallback = nullptr;
        r->negativeUserData = nullptr;
    }
}

// Writable and connected use the same filter, and a write event does not tell them apart, so only
// one of them may be set. Clearing a callback never conflicts.
bool Conflicts(const QelSocketListener* sl, QelSocketListenerCondition condition, bool on)
{
    if (!on)
        return false;
    if (condition == QEL_SOCKET_LISTENER_CONDITION_WRITABLE)
        return HasCallback(&sl->conditions[QEL_SOCKET_LISTENER_CONDITION_CONNECTED]);
    if (condition == QEL_SOCKET_LISTENER_CONDITION_CONNECTED)
        return HasCallback(&sl->conditions[QEL_SOCKET_LISTENER_CONDITION_WRITABLE]);
    return false;
}

// Sets, replaces or clears (both callbacks null) the positive callback of one condition. A
// listener without an engine is changed directly. For an attached one the poller interest and the
// packet info count are adjusted under the lock, and a running call of the old callback is waited
// for.
bool SetCallback(QelSocketListener* sl, QelSocketListenerCallback callback,
                 QelSocketListenerCallbackWithPacketInfo callbackWithPacketInfo,
                 QelSocketListenerCondition condition, void* userData)
{
    QEL_ASSERT(condition >= 0 && condition < QEL_SOCKET_LISTENER_CONDITION_COUNT);
    const bool on = callback || callbackWithPacketInfo;
    QelSocketEngine* se = sl->engine;
    if (!se)
    {
        if (Conflicts(sl, condition, on))
        {
            QEL_LOG_WARNING(Category(), "Condition %p not valid for current state of listener %p",
                            Cond(condition), static_cast<void*>(sl));
            return false;
        }
        StoreCallback(&sl->conditions[condition], callback, callbackWithPacketInfo, userData);
        return true;
    }
    Lock(se);
    if (Conflicts(sl, condition, on))
    {
        Unlock(se);
        QEL_LOG_WARNING(Category(), "Condition %p not valid for current state of listener %p",
                        Cond(condition), static_cast<void*>(sl));
        return false;
    }
    QelSocketListenerConditionRecord* r = &sl->conditions[condition];
    QEL_LOG_DEBUG(Category(),
                  "Setting listener %p (socket %p/%d) %s callback to %p (was %p) on socket "
                  "engine %p",
                  static_cast<void*>(sl), static_cast<void*>(sl->socket), HandleOf(sl),
                  kConditionTexts[condition], callback ? Fn(callback) : Fn(callbackWithPacketInfo),
                  r->callback ? Fn(r->callback) : Fn(r->callbackWithPacketInfo),
                  static_cast<void*>(se));
    // After the wait the old callback no longer runs, so another thread may free its user data
    // once this function returns. The executing thread must not wait, because it would be waiting
    // for its own callback to end.
    if (!OnExecutingThread(se))
        while (se->state == QEL_SOCKET_ENGINE_EXECUTING_ && se->currentListener == sl &&
               se->currentCondition == condition && !se->negativePhase)
            WaitForCallback(se);
    bool ok = true;
    // The engine is compared again because the wait above releases the lock and the listener can
    // be removed meanwhile. A listener that is still pending needs only the stored callback;
    // ArmPending registers it.
    if (sl->engine == se && sl->inMainListenerList)
    {
        const bool wasOn = HasCallback(r);
        const int32_t filter = FilterOf(condition);
        if (!wasOn && on)
        {
            ok = QelSocketPollerSetInterest(&se->poller, HandleOf(sl), filter, true, sl);
            // Counts the condition as triggered in the current cycle, so its negative callback
            // does not run before a wait has watched for it.
            r->lastTrigger = se->pollCount;
        }
        else if (wasOn && !on && !HasCallback(&sl->conditions[SiblingOf(condition)]))
        {
            // Reached only when the sibling is unset too: clearing readable while accepting is set
            // must leave the read filter on.
            ok = QelSocketPollerSetInterest(&se->poller, HandleOf(sl), filter, false, nullptr);
        }
        // Compares the old kind of callback with the new one, so it has to happen before
        // StoreCallback overwrites the record.
        if (r->callbackWithPacketInfo && !callbackWithPacketInfo)
            --se->packetInfoCount;
        else if (!r->callbackWithPacketInfo && callbackWithPacketInfo)
            ++se->packetInfoCount;
    }
    // Stored even when the poller refused the change; the caller learns of that through the return
    // value.
    StoreCallback(r, callback, callbackWithPacketInfo, userData);
    // A running wait does not yet know the changed interest, so it is ended and the next cycle
    // applies it.
    WakeInternal(se);
    Unlock(se);
    return ok;
}

} // namespace

// ---------------------------------------------------------------- listeners

QelSocketListener* QelSocketListenerConstruct(QelSocketListener* sl, QelSocket* socket)
{
    std::memset(static_cast<void*>(sl), 0, sizeof(*sl));
    // The zero from memset would be a real time; QEL_TIME_NEVER marks that no run of firings has
    // begun.
    for (QelSocketListenerConditionRecord& r : sl->conditions)
        r.since = QEL_TIME_NEVER;
    sl->socket = socket;
    return sl;
}

void QelSocketListenerDestruct(QelSocketListener* sl)
{
    // Reading the engine pointer without its lock is the owner's business:
    // nobody but the owner attaches or detaches its listener.
    if (sl->engine)
        QelSocketEngineRemoveListener(sl->engine, sl);
}

QelSocket* QelSocketListenerGetSocket(const QelSocketListener* sl)
{
    return sl->socket;
}

QelSocketEngine* QelSocketListenerGetEngine(const QelSocketListener* sl)
{
    return sl->engine;
}

// Replaces a packet info callback on the same condition as well, since a record holds one kind or
// the other.
bool QelSocketListenerSetCallback(QelSocketListener* sl, QelSocketListenerCallback callback,
                                  QelSocketListenerCondition condition, void* userData)
{
    return SetCallback(sl, callback, nullptr, condition, userData);
}

bool QelSocketListenerSetCallbackWithPacketInfo(QelSocketListener* sl,
                                                QelSocketListenerCallbackWithPacketInfo callback,
                                                QelSocketListenerCondition condition,
                                                void* userData)
{
    return SetCallback(sl, nullptr, callback, condition, userData);
}

bool QelSocketListenerSetNegativeCallback(QelSocketListener* sl,
                                          QelSocketListenerNegativeCallback callback,
                                          QelSocketListenerCondition condition, void* userData)
{
    QEL_ASSERT(condition >= 0 && condition < QEL_SOCKET_LISTENER_CONDITION_COUNT);
    QelSocketListenerConditionRecord* r = &sl->conditions[condition];
    QelSocketEngine* se = sl->engine;
    if (se)
        Lock(se);
    // Tested after the lock is taken, so that the positive callback cannot be cleared between the
    // test and the store below.
    if (callback && !HasCallback(r))
    {
        if (se)
            Unlock(se);
        QEL_LOG_WARNING(Category(),
                        "Cannot set negative condition %p in listener %p: positive condition not "
                        "set",
                        Cond(condition), static_cast<void*>(sl));
        return false;
    }
    if (!se)
    {
        r->negativeCallback = callback;
        r->negativeUserData = userData;
        return true;
    }
    QEL_LOG_DEBUG(Category(),
                  "Setting listener %p (socket %p/%d) negative %s callback to %p (was %p) on "
                  "socket engine %p",
                  static_cast<void*>(sl), static_cast<void*>(sl->socket), HandleOf(sl),
                  kConditionTexts[condition], reinterpret_cast<void*>(callback),
                  reinterpret_cast<void*>(r->negativeCallback), static_cast<void*>(se));
    // Waits only for the negative call of this condition; a running positive callback does not use
    // the fields changed here.
    if (!OnExecutingThread(se))
        while (se->state == QEL_SOCKET_ENGINE_EXECUTING_ && se->currentListener == sl &&
               se->currentCondition == condition && se->negativePhase)
            WaitForCallback(se);
    bool ok = true;
    // A pending listener is put into the negative list by ArmPending, and an existing entry is
    // reused, so no listener appears twice. Clearing the callback leaves the entry in place until
    // the listener is removed.
    if (callback && sl->engine == se && sl->inMainListenerList && !sl->negativeEntry)
        ok = InsertNegative(se, sl);
    r->negativeCallback = callback;
    r->negativeUserData = userData;
    WakeInternal(se);
    Unlock(se);
    return ok;
}

const char* QelSocketListenerConditionToStr(QelSocketListenerCondition condition)
{
    if (condition < 0 || condition >= QEL_SOCKET_LISTENER_CONDITION_COUNT)
        return "unknown";
    return kConditionTexts[condition];
}

// ---------------------------------------------------------------- engine

QelSocketEngine* QelSocketEngineConstruct(QelSocketEngine* se, QelAllocator* allocator)
{
    // The zeros matter later: the failure path tells from poller.ops whether the poller has to be
    // destructed.
    std::memset(static_cast<void*>(se), 0, sizeof(*se));
    se->allocator = allocator;
    QelList_QelSocketListenerPtrConstructDefault(&se->mainList, allocator);
    QelList_QelSocketListenerPtrConstructDefault(&se->pendingList, allocator);
    QelList_QelSocketListenerPtrConstructDefault(&se->negativeList, allocator);
    if (!QelVector_QelSocketListenerPtrConstructDefault(&se->deletedWhileWaiting, allocator))
        return nullptr;
    if (pthread_mutex_init(&se->mutex, nullptr) != 0)
    {
        QelVector_QelSocketListenerPtrDestruct(&se->deletedWhileWaiting);
        return nullptr;
    }
    if (pthread_cond_init(&se->callbackEnded, nullptr) != 0)
    {
        pthread_mutex_destroy(&se->mutex);
        QelVector_QelSocketListenerPtrDestruct(&se->deletedWhileWaiting);
        return nullptr;
    }
    // Threads that wake the engine write to element 0 and the engine reads from element 1; the
    // acknowledgement of a destruction travels the other way.
    QelSocketStatus status = QelSocketConstructPair(se->wakeup);
    if (status != QEL_SOCKETSTATUS_OK)
    {
        QEL_LOG_ERROR(Category(), "Error creating QelSocketEngine wakeup socket pair: %s",
                      QelSocketStatusToStr(status));
        pthread_cond_destroy(&se->callbackEnded);
        pthread_mutex_destroy(&se->mutex);
        QelVector_QelSocketListenerPtrDestruct(&se->deletedWhileWaiting);
        return nullptr;
    }
    // The engine registers itself as user data, which is how the dispatch loop tells its own
    // wake-up events from those of listeners.
    if (!QelSocketPollerConstruct(&se->poller, nullptr, allocator) ||
        !QelSocketPollerSetInterest(&se->poller, se->wakeup[1].handle, QEL_SOCKET_POLLER_READ, true,
                                    se))
    {
        // Saved at once, since the calls that follow may change errno.
        int error = errno;
        status = QelSocketErrorCodeToStatus(error);
        QEL_LOG_ERROR(Category(), "Error creating kqueue socket: %s/%s (error #%d, errno %d)",
                      QelSocketStatusToStr(status), std::strerror(error), status, error);
        if (se->poller.ops)
            QelSocketPollerDestruct(&se->poller);
        QelSocketDestruct(&se->wakeup[0]);
        QelSocketDestruct(&se->wakeup[1]);
        pthread_cond_destroy(&se->callbackEnded);
        pthread_mutex_destroy(&se->mutex);
        QelVector_QelSocketListenerPtrDestruct(&se->deletedWhileWaiting);
        return nullptr;
    }
    se->state = QEL_SOCKET_ENGINE_IDLE_;
    se->maxSleepTime = QEL_SOCKET_ENGINE_DEFAULT_MAX_SLEEP_TIME;
    se->delayWarningThreshold = QEL_SOCKET_ENGINE_DEFAULT_DELAY_WARNING_THRESHOLD;
    // Marks that no cycle has run yet; the first one then skips the elapsed-time message and
    // records no busy time.
    se->lastReturnTime = QEL_TIME_NEVER;
    se->lastCompletionTime = QEL_TIME_NEVER;
    se->lastBusyTime = 0;
    // Starting at 1 makes the first cycle number 2, so the zero in a fresh listener's lastTrigger
    // neither equals it nor directly precedes it.
    se->pollCount = 1;
    se->sleepCount = 0;
    return se;
}

namespace
{

// Detaches the listeners still attached (their owners keep them) and frees
// everything the engine holds.
void Release(QelSocketEngine* se)
{
    for (QelList_QelSocketListenerPtr* list : {&se->pendingList, &se->mainList})
        for (QelList_QelSocketListenerPtrIterator it = QelList_QelSocketListenerPtrBegin(list);
             it != QelList_QelSocketListenerPtrEnd(list);
             QelList_QelSocketListenerPtrIteratorIncrement(&it))
        {
            QelSocketListener* sl = *QelList_QelSocketListenerPtrIteratorContentOf(&it);
            // With the engine cleared, a later QelSocketListenerDestruct does not reach for the
            // freed engine.
            sl->engine = nullptr;
            sl->inMainListenerList = false;
            sl->entry = nullptr;
            sl->negativeEntry = nullptr;
        }
    QelSocketPollerDestruct(&se->poller);
    QelVector_QelSocketListenerPtrDestruct(&se->deletedWhileWaiting);
    QelSocketDestruct(&se->wakeup[0]);
    QelSocketDestruct(&se->wakeup[1]);
    pthread_cond_destroy(&se->callbackEnded);
    pthread_mutex_destroy(&se->mutex);
    QelList_QelSocketListenerPtrDestruct(&se->pendingList);
    QelList_QelSocketListenerPtrDestruct(&se->mainList);
    QelList_QelSocketListenerPtrDestruct(&se->negativeList);
}

} // namespace

// An idle engine is released directly. Otherwise a thread is inside QelSocketEngineExecute, and
// the request, its acknowledgement and a last pass through the lock make sure that it has finished
// with the engine first.
void QelSocketEngineDestruct(QelSocketEngine* se)
{
    Lock(se);
    QEL_ASSERT(se->state != QEL_SOCKET_ENGINE_INVALID_);
    if (se->state == QEL_SOCKET_ENGINE_IDLE_)
    {
        se->state = QEL_SOCKET_ENGINE_INVALID_;
        Unlock(se);
        Release(se);
        return;
    }
    // The engine thread would wait for its own acknowledgement.
    QEL_ASSERT(!OnExecutingThread(se));
    QEL_ASSERT(se->state != QEL_SOCKET_ENGINE_DESTRUCT_REQUESTED_);
    // Has to be read before the state is overwritten. WakeInternal would no longer see a waiting
    // engine, so the byte is written directly here.
    const bool waiting = se->state == QEL_SOCKET_ENGINE_WAITING_;
    se->state = QEL_SOCKET_ENGINE_DESTRUCT_REQUESTED_;
    // An engine running a callback needs no byte, because it checks the state as soon as the
    // callback returns.
    if (waiting && !se->internalWakeupPending)
    {
        WriteByte(&se->wakeup[0], 'I', kWakeupName);
        se->internalWakeupPending = true;
    }
    // Threads waiting for a running callback stop waiting: the engine goes.
    NotifyCallbackEnded(se);
    Unlock(se);
    // Holds this thread until the engine thread acknowledges. The lock had to be released first,
    // since that thread needs it to get there.
    char c = ReadByte(&se->wakeup[0], kReverseWakeupName);
    if (c == 'S')
        QEL_LOG_DEBUG(Category(), "Read '%c' from QelSocketEngine reverse wakeup socket.", c);
    else
        QEL_LOG_ERROR(Category(),
                      "Unexpected character '%c' on QelSocketEngine reverse wakeup "
                      "socket",
                      c);
    // Taking the lock once more waits for the Unlock in AcknowledgeDestruct, which follows the
    // byte just read.
    Lock(se);
    se->state = QEL_SOCKET_ENGINE_INVALID_;
    Unlock(se);
    Release(se);
}

// Runs one cycle and returns. The deadline is an absolute monotonic time: 0 polls without blocking
// and QEL_TIME_NEVER waits without a limit, though packet info callbacks can shorten the wait. One
// thread at a time may be inside, as the state must be idle on entry. After
// QEL_SOCKET_ENGINE_DESTRUCTED the caller must not use the engine again.
QelSocketEngineResult QelSocketEngineExecute(QelSocketEngine* se, QelTime deadline)
{
    const QelLogCategory category = Category();
    // Asked once per cycle: the per-event lines cost nothing when nobody
    // listens.
    const bool debug = QelLogHasListener_(QEL_LOG_LEVEL_DEBUG, category);
    Lock(se);
    if (se->state == QEL_SOCKET_ENGINE_DESTRUCT_REQUESTED_)
    {
        Unlock(se);
        QEL_LOG_DEBUG(category, "QelSocketEngineExecute returning QEL_SOCKET_ENGINE_DESTRUCTED");
        return QEL_SOCKET_ENGINE_DESTRUCTED;
    }
    QEL_ASSERT(se->state == QEL_SOCKET_ENGINE_IDLE_);

    // Comes before the poller steps below because it queues the interest changes that they apply.
    ArmPending(se);
    // The extra place is for the wake-up socket. If the set cannot grow, the cycle goes on with
    // the present one.
    if (se->listenerCount + 1 > QelSocketPollerGetCapacity(&se->poller) &&
        !QelSocketPollerReserve(&se->poller, se->listenerCount + 1))
        QEL_LOG_ERROR(category,
                      "Error allocating new kqueue event set with min size %lu for socket engine "
                      "%p; listener_count == %lu, current event set size == %d",
                      static_cast<unsigned long>(se->listenerCount + 1), static_cast<void*>(se),
                      static_cast<unsigned long>(se->listenerCount),
                      static_cast<int>(QelSocketPollerGetCapacity(&se->poller)));
    // Read before the changes are applied, for the log messages further down.
    const size_t changes = se->poller.dirtyCount;
    if (changes > 0)
        QelSocketPollerApply(&se->poller);

    // Set before the lock is released: from here on a change by another thread writes a wake-up
    // byte, so none is missed between applying the interests and waiting.
    se->state = QEL_SOCKET_ENGINE_WAITING_;
    ++se->pollCount;
    // A deadline of 0 lies in the past and turns the wait into a poll. Such cycles are not counted
    // as sleeps.
    QelTime effective = se->skipNextSleep ? 0 : deadline;
    if (effective != 0)
        ++se->sleepCount;
    // These fields are copied while the lock is held, because the code below runs without it and
    // other threads may set them.
    const QelTime previousReturn = se->lastReturnTime;
    const QelTime previousCompletion = se->lastCompletionTime;
    const QelTime threshold = se->delayWarningThreshold;
    const QelTime maxSleep = se->maxSleepTime;
    const bool capped = se->packetInfoCount > 0;
    const int changeList = static_cast<int>(se->pollCount & 1);
    Unlock(se);

    const QelTime begin = Now();
    if (capped)
    {
        // Datagram sockets are looked at at least every max sleep time.
        const QelTime base = previousReturn == QEL_TIME_NEVER ? begin : previousReturn;
        // The test avoids overflow when adding to a very late time. Counting starts at the
        // previous return, so time spent between cycles uses up the allowance: with a return at
        // 1000 ms and a maximum of 50 ms the wait ends by 1050 ms, and a cycle that begins at 1060
        // ms only polls.
        const QelTime cap = base > QEL_TIME_NEVER - maxSleep ? QEL_TIME_NEVER : base + maxSleep;
        if (cap < effective)
            effective = cap;
    }
    if (previousReturn != QEL_TIME_NEVER)
    {
        const QelTime sinceReturn = begin - previousReturn;
        const QelTime sinceCompletion = begin - previousCompletion;
        const int level = sinceReturn > threshold ? QEL_LOG_LEVEL_WARNING : QEL_LOG_LEVEL_DEBUG;
        if (level == QEL_LOG_LEVEL_WARNING || debug)
            QEL_LOG(level, category,
                    "About to wait for sockets; %lld.%06ld ms elapsed since previous return from "
                    "socket wait (%lld.%06ld ms since previous socket engine execution complete",
                    Ms(sinceReturn), Frac(sinceReturn), Ms(sinceCompletion), Frac(sinceCompletion));
    }
    // Negative means no limit, 0 polls, and a positive value is the time left in nanoseconds. A
    // deadline already passed becomes 0, so it cannot be mistaken for the unlimited case.
    QelTime timeout;
    if (effective == QEL_TIME_NEVER || effective - begin > kLongestTimeout)
    {
        timeout = -1;
        if (debug)
            QEL_LOG_DEBUG(
                category,
                "Waiting for sockets using kevent: timeout == NULL (Infinite); %d events in "
                "change list %d",
                static_cast<int>(changes), changeList);
    }
    else
    {
        timeout = effective <= begin ? 0 : effective - begin;
        if (debug)
            QEL_LOG_DEBUG(category,
                          "Waiting for sockets using kevent: timeout == %lld.%09ld s; %d events in "
                          "change list %d",
                          static_cast<long long>(timeout / 1000000000),
                          static_cast<long>(timeout % 1000000000), static_cast<int>(changes),
                          changeList);
    }

    // Runs without the lock so that other threads can change listeners and wake the engine.
    const int ready = QelSocketPollerWait(&se->poller, timeout);
    // Taken before the clock is read, since that call could overwrite errno.
    const int waitError = ready < 0 ? errno : 0;
    const QelTime returned = Now();

    Lock(se);
    if (timeout > 0 && se->listenerCount > 0)
    {
        // Whole milliseconds: the system's wait is rounded up to them.
        const QelTime waitedMs = (returned - begin) / 1000000;
        // Division drops the fraction, so an overrun is reported only when it reaches a further
        // whole millisecond: 2.9 ms against 2 requested is silent, 3.0 ms is logged.
        const QelTime requestedMs = QelSocketPollerTimeoutToMilliseconds(timeout);
        if (waitedMs > requestedMs)
        {
            g_waitingCount.fetch_add(1, std::memory_order_relaxed);
            QEL_LOG_INFO(category,
                         "WaitForSockets waited for %ld ms instead of %ld ms, while waiting on "
                         "%lu sockets",
                         static_cast<long>(waitedMs), static_cast<long>(requestedMs),
                         static_cast<unsigned long>(se->listenerCount));
        }
    }
    // No events are collected here, so the notes about deleted listeners can go and no callback
    // runs, not even a negative one. The caller gets a normal result and may simply start the next
    // cycle. A pending request to skip the sleep is kept.
    if (ready < 0)
    {
        QelSocketStatus status = QelSocketErrorCodeToStatus(waitError);
        if (status == QEL_SOCKETSTATUS_INTERRUPTED)
            QEL_LOG_DEBUG(category, "WaitForSockets interrupted; QelSocketEngineExecute returning "
                                    "QEL_SOCKET_ENGINE_NORMAL");
        else
            QEL_LOG_ERROR(category, "WaitForSockets got unexpected error %d (%s)", status,
                          QelSocketStatusToStr(status));
        QelVector_QelSocketListenerPtrClear(&se->deletedWhileWaiting);
        if (se->state == QEL_SOCKET_ENGINE_DESTRUCT_REQUESTED_)
            return AcknowledgeDestruct(se);
        se->lastReturnTime = returned;
        se->lastCompletionTime = returned;
        se->state = QEL_SOCKET_ENGINE_IDLE_;
        Unlock(se);
        return QEL_SOCKET_ENGINE_NORMAL;
    }
    if (se->state == QEL_SOCKET_ENGINE_DESTRUCT_REQUESTED_)
        return AcknowledgeDestruct(se);

    // A packet info callback sets this again during the dispatch below, so the next cycle polls
    // once more after each one that fired.
    se->skipNextSleep = false;
    se->callbackHasRun = false;
    // The events are kept in the engine and not in a local array, so that removing a listener can
    // cancel those still to come.
    se->eventCount = QelSocketPollerCollect(&se->poller, &se->events);
    // Negative callbacks run in the executing state so that removing their
    // listener from another thread waits for them.
    se->state = QEL_SOCKET_ENGINE_EXECUTING_;
    // Stored under the same lock as the state, so OnExecutingThread cannot pair the new state with
    // an older thread.
    se->executingThread = pthread_self();
    // Nothing fired, so only negative callbacks are due.
    if (se->eventCount == 0)
    {
        QelVector_QelSocketListenerPtrClear(&se->deletedWhileWaiting);
        if (RunNegativeCallbacks(se, threshold))
            return AcknowledgeDestruct(se);
        se->lastReturnTime = returned;
        se->lastCompletionTime = Now();
        se->state = QEL_SOCKET_ENGINE_IDLE_;
        // The state has already left executing, which is what the waiting threads test when they
        // wake up.
        if (se->callbackHasRun)
            NotifyCallbackEnded(se);
        Unlock(se);
        QEL_LOG_DEBUG(category, "QelSocketEngineExecute returning QEL_SOCKET_ENGINE_TIMEOUT");
        return QEL_SOCKET_ENGINE_TIMEOUT;
    }

    if (debug)
        QEL_LOG_DEBUG(category, "Socket engine woken up, executing sockets.");
    // Events of listeners removed while the engine waited are never dispatched.
    const size_t deleted = QelVector_QelSocketListenerPtrSize(&se->deletedWhileWaiting);
    for (size_t d = 0; d < deleted; ++d)
    {
        QelSocketListener* gone = *QelVector_QelSocketListenerPtrAt(&se->deletedWhileWaiting, d);
        for (size_t i = 0; i < se->eventCount; ++i)
            if (se->events[i].userData == gone)
                se->events[i].userData = nullptr;
    }
    QelVector_QelSocketListenerPtrClear(&se->deletedWhileWaiting);

    bool userWakeup = false;
    QelTime clock = returned; // the latest reading of the clock
    // The index lives in the engine because removal cancels only the events behind the current
    // one.
    for (se->eventIndex = 0; se->eventIndex < se->eventCount; ++se->eventIndex)
    {
        QelSocketPollerEvent* event = &se->events[se->eventIndex];
        if (!event->userData)
            continue;
        if (event->userData == se)
        {
            // Takes one byte per event. Clearing the matching flag below allows the next wake-up
            // of that kind to be written.
            char c = ReadByte(&se->wakeup[1], kWakeupName);
            if (c == 'I')
            {
                se->internalWakeupPending = false;
                QEL_LOG_DEBUG(category, "Internal wakeup in QelSocketEngine.");
            }
            else if (c == 'W')
            {
                se->userWakeupPending = false;
                userWakeup = true;
                QEL_LOG_DEBUG(category, "User wakeup in QelSocketEngine.");
            }
            else
            {
                QEL_LOG_ERROR(category,
                              "Unexpected character '%c' on QelSocketEngine wakeup socket.", c);
            }
            continue;
        }
        QelSocketListener* sl = static_cast<QelSocketListener*>(event->userData);
        QelSocketListenerCondition condition;
        // The event names only a filter, so the condition is chosen by which callback is set. If
        // readable and accepting are both set, readable gets the event.
        if (event->filter == QEL_SOCKET_POLLER_WRITE)
            condition = HasCallback(&sl->conditions[QEL_SOCKET_LISTENER_CONDITION_WRITABLE])
                            ? QEL_SOCKET_LISTENER_CONDITION_WRITABLE
                            : QEL_SOCKET_LISTENER_CONDITION_CONNECTED;
        else
            condition = HasCallback(&sl->conditions[QEL_SOCKET_LISTENER_CONDITION_READABLE])
                            ? QEL_SOCKET_LISTENER_CONDITION_READABLE
                            : QEL_SOCKET_LISTENER_CONDITION_ACCEPTING;
        QelSocketListenerConditionRecord* r = &sl->conditions[condition];
        // The callback may have been cleared after the event was collected, for instance by an
        // earlier callback of this cycle; the event is then dropped.
        if (!HasCallback(r))
            continue;
        MakeCurrent(se, sl, condition, false);
        QelSocketListenerCallback callback = r->callback;
        QelSocketListenerCallbackWithPacketInfo callbackWithPacketInfo = r->callbackWithPacketInfo;
        void* data = r->userData;
        QelTransportPacketInfo info;
        if (callbackWithPacketInfo)
        {
            // A run of consecutive firing cycles keeps the time it began.
            if (!(r->since != QEL_TIME_NEVER && r->lastTrigger + 1 == se->pollCount))
                r->since = se->lastReturnTime;
            se->skipNextSleep = true;
            info.previousReturnTime = se->lastReturnTime;
            info.sinceTime = r->since;
            info.callbackTime = clock;
            // Adds the time already spent on this cycle's earlier callbacks to the busy time
            // recorded before: 3 ms after the return with 5 ms recorded gives 8 ms.
            info.delayEstimate = (clock - returned) + se->lastBusyTime;
        }
        // Suppresses the negative callback of this condition in the pass at the end of the cycle.
        r->lastTrigger = se->pollCount;
        Unlock(se);

        // Reuses the latest clock reading, so each callback costs one reading instead of two.
        const QelTime start = clock;
        if (callbackWithPacketInfo)
            callbackWithPacketInfo(sl, &info, data);
        else
            callback(sl, data);
        clock = Now();
        // The listener is only printed as a pointer, since the callback may have removed and freed
        // it.
        LogCallbackTime("socket listener", sl, condition, clock - start, threshold, debug);

        Lock(se);
        // Destruction may have been requested while the callback ran, so this comes before the
        // remaining events are touched.
        if (se->state == QEL_SOCKET_ENGINE_DESTRUCT_REQUESTED_)
            return AcknowledgeDestruct(se);
    }
    se->currentListener = nullptr;

    // Conditions without an event get their negative callbacks even when others did fire.
    if (RunNegativeCallbacks(se, threshold))
        return AcknowledgeDestruct(se);
    se->state = QEL_SOCKET_ENGINE_IDLE_;
    if (se->callbackHasRun)
        NotifyCallbackEnded(se);
    // This is the time from the previous return to the start of this wait, and it feeds the delay
    // estimate of the next cycle.
    se->lastBusyTime = previousReturn == QEL_TIME_NEVER ? 0 : begin - previousReturn;
    se->lastReturnTime = returned;
    se->lastCompletionTime = clock;
    Unlock(se);
    if (debug)
        QEL_LOG_DEBUG(category, "QelSocketEngineExecute returning normally.");
    return userWakeup ? QEL_SOCKET_ENGINE_USERWAKEUP : QEL_SOCKET_ENGINE_NORMAL;
}

void QelSocketEngineUserWakeup(QelSocketEngine* se)
{
    QEL_LOG_DEBUG(Category(), "User wakeup called");
    Lock(se);
    // Unlike an internal wake-up this writes in whatever state the engine is, so a call between
    // two waits ends the next one. Calls made before the byte is read merge into one.
    if (!se->userWakeupPending)
    {
        WriteByte(&se->wakeup[0], 'W', kWakeupName);
        se->userWakeupPending = true;
    }
    Unlock(se);
}

// Only queues the listener; registration with the poller happens on the executing thread at the
// start of the next cycle. A listener can belong to one engine at a time.
bool QelSocketEngineAddListener(QelSocketEngine* se, QelSocketListener* sl)
{
    QEL_ASSERT(sl->engine == NULL);
    QEL_ASSERT(!sl->inMainListenerList);
    QEL_LOG_DEBUG(Category(), "Adding listener %p for socket %p/%d to socket engine %p",
                  static_cast<void*>(sl), static_cast<void*>(sl->socket), HandleOf(sl),
                  static_cast<void*>(se));
    Lock(se);
    QelSocketListenerPtr p = sl;
    QelList_QelSocketListenerPtrIterator it = QelList_QelSocketListenerPtrInsert(
        &se->pendingList, QelList_QelSocketListenerPtrEnd(&se->pendingList), &p);
    // Nothing in the listener has been changed yet, so after a failure it can be added again.
    if (!it)
    {
        Unlock(se);
        return false;
    }
    sl->entry = it;
    ++se->listenerCount;
    sl->engine = se;
    WakeInternal(se);
    Unlock(se);
    return true;
}

// Undoes what adding and arming did. Called from another thread, it returns only after a running
// callback of the listener has ended, so the owner can then free it. From inside a callback it
// returns at once while that callback is still running. False means that the listener was no
// longer attached.
bool QelSocketEngineRemoveListener(QelSocketEngine* se, QelSocketListener* sl)
{
    Lock(se);
    if (!sl->engine)
    {
        Unlock(se);
        return false;
    }
    QEL_ASSERT(sl->engine == se);
    QEL_LOG_DEBUG(
        Category(),
        "Removing listener %p for socket %p/%d from socket engine %p: se state #%d, se "
        "current listener %p, se next listener %p, sl handle %p",
        static_cast<void*>(sl), static_cast<void*>(sl->socket), HandleOf(sl),
        static_cast<void*>(se), se->state, static_cast<void*>(se->currentListener),
        se->negativePhase && se->nextNegative != QelList_QelSocketListenerPtrEnd(&se->negativeList)
            ? static_cast<void*>(*QelList_QelSocketListenerPtrIteratorContentOf(&se->nextNegative))
            : nullptr,
        static_cast<void*>(sl->socket));
    if (se->state == QEL_SOCKET_ENGINE_EXECUTING_ && se->currentListener == sl)
    {
        // Tells the negative pass to leave this listener after the present callback and not to go
        // on to its other conditions.
        se->currentListenerRemoved = true;
        if (!OnExecutingThread(se))
        {
            // Waits for any callback of the listener, whatever the condition and whether positive
            // or negative, because all of them receive the listener.
            while (se->state == QEL_SOCKET_ENGINE_EXECUTING_ && se->currentListener == sl)
                WaitForCallback(se);
            // The callback may have removed the listener itself while this thread waited; then
            // nothing is left to undo.
            if (sl->engine != se)
            {
                Unlock(se);
                return false;
            }
        }
    }
    // The negative pass would continue from the entry erased further down, so its position is
    // moved on first.
    if (se->state == QEL_SOCKET_ENGINE_EXECUTING_ && se->negativePhase && sl->negativeEntry &&
        se->nextNegative == sl->negativeEntry)
        QelList_QelSocketListenerPtrIteratorIncrement(&se->nextNegative);

    if (!sl->inMainListenerList)
    {
        // Pending listeners are not in the poller and not yet in the packet info count, so the
        // list entry is all there is to undo.
        QelList_QelSocketListenerPtrErase(&se->pendingList, sl->entry);
    }
    else
    {
        // Indexed by filter, which needs the read and write constants to be 0 and 1. Collecting
        // first withdraws each filter once even if two conditions share it.
        bool filters[2] = {false, false};
        for (int c = 0; c < QEL_SOCKET_LISTENER_CONDITION_COUNT; ++c)
        {
            const QelSocketListenerConditionRecord* r = &sl->conditions[c];
            if (r->callbackWithPacketInfo)
                --se->packetInfoCount;
            if (HasCallback(r))
                filters[FilterOf(c)] = true;
        }
        for (int32_t filter : {QEL_SOCKET_POLLER_READ, QEL_SOCKET_POLLER_WRITE})
            if (filters[filter])
                QelSocketPollerSetInterest(&se->poller, HandleOf(sl), filter, false, nullptr);
        // The unlocked wait may already hold an event for this listener, so it is noted and the
        // dispatch drops that event.
        if (se->state == QEL_SOCKET_ENGINE_WAITING_)
        {
            QelSocketListenerPtr p = sl;
            if (!QelVector_QelSocketListenerPtrPushBack(&se->deletedWhileWaiting, &p))
                QEL_LOG_ERROR(Category(),
                              "Error including socket %d (listener %p) on socket engine %p's "
                              "deletedWhileWaiting list.",
                              HandleOf(sl), static_cast<void*>(sl), static_cast<void*>(se));
        }
        // Events up to the current one have been handled; the later ones are cancelled so that the
        // dispatch does not use a listener that may be freed.
        if (se->state == QEL_SOCKET_ENGINE_EXECUTING_)
            for (size_t i = se->eventIndex + 1; i < se->eventCount; ++i)
                if (se->events[i].userData == sl)
                    se->events[i].userData = nullptr;
        QelList_QelSocketListenerPtrErase(&se->mainList, sl->entry);
    }
    if (sl->negativeEntry)
    {
        QelList_QelSocketListenerPtrErase(&se->negativeList, sl->negativeEntry);
        sl->negativeEntry = nullptr;
    }
    if (!(se->listenerCount > 0))
        QelDoAssert_("se->listener_count > 0", __func__, __FILE__, __LINE__);
    --se->listenerCount;
    sl->engine = nullptr;
    sl->inMainListenerList = false;
    sl->entry = nullptr;
    // Ends a running wait so that the queued removal of interest reaches the poller.
    WakeInternal(se);
    Unlock(se);
    return true;
}

namespace
{

template <class T> T ReadLocked(QelSocketEngine* se, const T* field)
{
    Lock(se);
    T value = *field;
    Unlock(se);
    return value;
}

// False (and nothing stored) for a value below the minimum.
bool WriteLocked(QelSocketEngine* se, QelTime* field, QelTime value, QelTime minimum)
{
    // The refused value is not logged; the caller sees only the false result.
    if (value < minimum)
        return false;
    Lock(se);
    *field = value;
    Unlock(se);
    return true;
}

} // namespace

bool QelSocketEngineSetMaxSleepTime(QelSocketEngine* se, QelTime time)
{
    // The minimum is 1 because 0 would put the cap at the previous return and turn each capped
    // wait into a poll. A cycle copies the value before it waits, so a change during a wait counts
    // from the next cycle.
    return WriteLocked(se, &se->maxSleepTime, time, 1);
}

QelTime QelSocketEngineGetMaxSleepTime(QelSocketEngine* se)
{
    return ReadLocked(se, &se->maxSleepTime);
}

bool QelSocketEngineSetDelayWarningThreshold(QelSocketEngine* se, QelTime threshold)
{
    // 0 is allowed and turns any callback with a measurable duration into a warning.
    return WriteLocked(se, &se->delayWarningThreshold, threshold, 0);
}

QelTime QelSocketEngineGetDelayWarningThreshold(QelSocketEngine* se)
{
    return ReadLocked(se, &se->delayWarningThreshold);
}

// One more than the number of waits begun, since counting starts at 1: after three waits it
// returns 4.
uint64_t QelSocketEngineGetPollCount(QelSocketEngine* se)
{
    return ReadLocked(se, &se->pollCount);
}

// Counts the cycles whose deadline was not 0 after a skipped sleep was considered, even if that
// deadline had already passed.
uint64_t QelSocketEngineGetSleepCount(QelSocketEngine* se)
{
    return ReadLocked(se, &se->sleepCount);
}

// Despite its name this is the number of waits, over all engines, that lasted longer than
// requested.
uint64_t QelSocketEngineGetWaitingCount_()
{
    return g_waitingCount.load(std::memory_order_relaxed);
}
