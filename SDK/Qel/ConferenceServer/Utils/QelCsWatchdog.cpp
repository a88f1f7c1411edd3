/*
 * Holds a fixed table of components, each with two report slots, and compares the current slot
 * with the clock when asked. A report fills the idle slot and then switches the index to it,
 * without the lock; registering, changing the gap and checking take the lock, which guards the
 * names and gaps. An internal failure sets a flag that overrides the table. Initialisation must
 * come first, since it builds the lock and the names.
 */
#include "QelCsWatchdog.h"

#include <atomic>

#include "QelCsUtils.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelMutex.h"

namespace
{

// The name and the expiry gap are plain fields and need the lock; the atomic ones can be touched
// by reporting threads at the same time.
struct Component
{
    std::atomic<uint32_t> inUse;
    std::atomic<uint32_t> enabled;
    QelString name;
    QelTime expireTime;
    std::atomic<uint32_t> currentIndex;
    std::atomic<uint32_t> busy;
    std::atomic<QelTime> reportTimes[2];
    std::atomic<uint32_t> reportCounters[2];
};

int g_watchdogInitCount = 0;
std::atomic<uint32_t> g_watchdogService{0};
std::atomic<uint32_t> g_watchdogForcedFailure{0};
QelMutex g_watchdogLock;
Component g_watchdogComponents[QEL_CS_WATCHDOG_MAX_COMPONENTS];

bool ValidId(int32_t id)
{
    return id >= 0 && id < QEL_CS_WATCHDOG_MAX_COMPONENTS;
}

// Writes a report into the slot that is not current, then makes it current.
bool TimestampSet(Component* c)
{
    uint32_t idle = 0;
    // Lets one writer in at a time. A thread that loses may skip its report, because the winner is
    // storing the current time for the same component.
    if (!c->busy.compare_exchange_strong(idle, 1))
        return true; // another writer is reporting right now
    uint32_t current = c->currentIndex.load();
    uint32_t next = 1 - current;
    // The counter moves before the time does, so a reader that sees the same count before and
    // after its read knows that no report began on that slot in between.
    c->reportCounters[next].fetch_add(1);
    c->reportTimes[next].store(QelTimeGetCurrentMonotonicTime());
    if (!c->currentIndex.compare_exchange_strong(current, next))
        return false;
    c->busy.store(0);
    return true;
}

void ForceFailure(const char* format, int32_t id)
{
    QEL_LOG_FATAL(QelCsUtilsGetLog(), format, id);
    // Stays set until a first initialisation clears it, and makes each check report a failure,
    // even with the service off.
    g_watchdogForcedFailure.store(1);
}

} // namespace

bool QelCsWatchdogInitialize()
{
    if (g_watchdogInitCount++ > 0)
        return true;
    g_watchdogService.store(0);
    g_watchdogForcedFailure.store(0);
    if (!QelMutexConstruct(&g_watchdogLock))
    {
        g_watchdogInitCount = 0;
        return false;
    }
    for (int32_t i = 0; i < QEL_CS_WATCHDOG_MAX_COMPONENTS; ++i)
    {
        Component* c = &g_watchdogComponents[i];
        if (!QelStringConstructDefault(&c->name, QelMallocAllocatorGet()))
        {
            // Undoes only the names built so far: a failure at index 3 destroys 2, 1 and 0.
            while (--i >= 0)
                QelStringDestruct(&g_watchdogComponents[i].name);
            QelMutexDestruct(&g_watchdogLock);
            g_watchdogInitCount = 0;
            return false;
        }
        c->inUse.store(0);
        c->enabled.store(0);
        c->expireTime = 0;
        c->currentIndex.store(0);
        c->busy.store(0);
        for (int k = 0; k < 2; ++k)
        {
            c->reportTimes[k].store(0);
            c->reportCounters[k].store(0);
        }
    }
    return true;
}

void QelCsWatchdogUninitialize()
{
    if (g_watchdogInitCount == 0 || --g_watchdogInitCount > 0)
        return;
    g_watchdogService.store(0);
    for (Component& c : g_watchdogComponents)
    {
        c.inUse.store(0);
        QelStringDestruct(&c.name);
    }
    QelMutexDestruct(&g_watchdogLock);
}

bool QelCsWatchdogEnable()
{
    uint32_t off = 0;
    return g_watchdogService.compare_exchange_strong(off, 1);
}

bool QelCsWatchdogDisable()
{
    uint32_t on = 1;
    return g_watchdogService.compare_exchange_strong(on, 0);
}

int32_t QelCsWatchdogRegisterComponent(const char* name, QelTime expireTime)
{
    QelMutexLocker lock(&g_watchdogLock);
    int32_t id = -1;
    // The lowest free slot wins, so an id is used again after its component is unregistered.
    for (int32_t i = 0; i < QEL_CS_WATCHDOG_MAX_COMPONENTS; ++i)
        if (g_watchdogComponents[i].inUse.load() == 0)
        {
            id = i;
            break;
        }
    if (id < 0)
    {
        QEL_LOG_ERROR(QelCsUtilsGetLog(), "QelCsWatchdog has run out of components.");
        return -1;
    }
    Component* c = &g_watchdogComponents[id];
    // Unregistering clears only the in-use flag, so a slot may still carry the enabled flag of its
    // former user.
    c->enabled.store(0);
    c->expireTime = expireTime;
    uint32_t free = 0;
    // Registration counts as a first report, so the gap runs from now; the slot is marked in use
    // last, once its contents are complete.
    if (!QelStringAssignCStr(&c->name, name ? name : "") || !TimestampSet(c) ||
        !c->inUse.compare_exchange_strong(free, 1))
    {
        ForceFailure("QelCsWatchdogComponentPutInUse failed for component id %d, forcing watchdog "
                     "failure.",
                     id);
        return -1;
    }
    return id;
}

void QelCsWatchdogUnregisterComponent(int32_t id)
{
    if (!ValidId(id))
        return;
    QelMutexLocker lock(&g_watchdogLock);
    g_watchdogComponents[id].inUse.store(0);
}

void QelCsWatchdogEnableComponent(int32_t id)
{
    if (ValidId(id))
        g_watchdogComponents[id].enabled.store(1);
}

void QelCsWatchdogDisableComponent(int32_t id)
{
    if (ValidId(id))
        g_watchdogComponents[id].enabled.store(0);
}

void QelCsWatchdogChangeComponentExpireTime(int32_t id, QelTime expireTime)
{
    if (!ValidId(id))
        return;
    QelMutexLocker lock(&g_watchdogLock);
    g_watchdogComponents[id].expireTime = expireTime;
}

void QelCsWatchdogComponentOk(int32_t id)
{
    if (!ValidId(id))
        return;
    if (!TimestampSet(&g_watchdogComponents[id]))
        ForceFailure("QelCsWatchdogComponentIsOk failed for component id %d, forcing watchdog "
                     "failure.",
                     id);
}

bool QelCsWatchdogGetExpired(QelVector_QelString* names)
{
    if (names)
        QelVector_QelStringClear(names);
    // Comes before the service test, so an internal failure is reported with an empty list of
    // names.
    if (g_watchdogForcedFailure.load())
        return true;
    if (!g_watchdogService.load())
        return false;
    bool expired = false;
    QelMutexLocker lock(&g_watchdogLock);
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    for (Component& c : g_watchdogComponents)
    {
        if (!c.inUse.load() || !c.enabled.load())
            continue;
        // The index is read once, so that the counter and the time come from the same slot.
        uint32_t index = c.currentIndex.load();
        uint32_t before = c.reportCounters[index].load();
        QelTime time = c.reportTimes[index].load();
        if (c.reportCounters[index].load() != before)
            time = now; // a report is being written: it just reported
        // A gap of exactly the limit is still in time: with 2 seconds and a report at 100, the
        // component is late after 102, not at it.
        if (now - time <= c.expireTime)
            continue;
        expired = true;
        // Without a list one late component settles the answer.
        if (!names)
            break;
        QelVector_QelStringPushBack(names, &c.name);
    }
    return expired;
}
