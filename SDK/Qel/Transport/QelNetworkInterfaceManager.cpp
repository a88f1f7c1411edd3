// The network interface manager: one internal manager per process, shared
// by its clients, whose thread rescans the interface list and notifies the
// clients that care about the change.
//
// Locks: the process-wide recursive mutex guards the weak reference to the
// current manager and the parked reference; each manager's mutex guards its
// clients, its list and its thread state. The process lock is never held
// while a manager is released, because releasing the last reference joins
// the manager thread, whose callbacks may construct and start clients.
#include <cstring>

#include "QelNetworkInterface.h"
#include "QelTransportInternal.h"
#include "QelTransportTesting.h"
#include "SDK/Qel/Os/QelCondition.h"
#include "SDK/Qel/Os/QelInterruptableSleeper.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelListT.h"
#include "SDK/Qel/Utils/QelSharedPtrT.h"

namespace
{

// Watches the interface list from one worker thread and tells started clients about changes. The
// client that starts first refreshes the list and launches the thread. Each pass then runs Scan,
// hands its flags and those left by the previous pass to ShouldNotify, and calls the chosen
// clients with the manager's mutex released. The last client to stop ends the thread, except from
// inside a callback, where the thread stays up without clients. The state goes from stopped to
// running to stopping and back to stopped.
enum ManagerState
{
    kRunning = 0,
    kStopping = 1,
    kStopped = 2,
};

constexpr QelTime kRescanPeriod = 1000000000; // 1 s

} // namespace

struct QelNetworkInterfaceManagerInternal
{
    // Comes from the client that caused the manager to be created. It must outlive the manager,
    // which can outlive that client when others share it.
    QelAllocator* allocator;
    QelThread thread;
    // Stays true after the thread has been joined: the thread object still needs destructing,
    // either by the next StartThread or when the manager is destroyed.
    bool threadConstructed;
    int state;
    QelInterruptableSleeper sleeper;
    QelList_QelNetworkInterfaceManagerPtr clients;
    // During a notification: the client being notified and the next one.
    QelList_QelNetworkInterfaceManagerPtrIterator notifyCurrent;
    // Stop moves this past an entry it erases, so the thread never steps onto a removed node.
    QelList_QelNetworkInterfaceManagerPtrIterator notifyNext;
    QelVector_QelNetworkInterface interfaces;
    QelMutex mutex;
    QelCondition condition; // the end of a notification, of a stop, of a scan
    // True for the whole pass over the clients, including the gaps in which the mutex is released
    // for a callback. Start and Stop read it to leave the list and the thread alone during that
    // time.
    bool notifying;
    // Link-local changes of the previous scan still owed to delaying clients.
    bool pendingLinkLocal;
    bool pendingLinkLocalNonTrivial;
    // Finished passes of the thread. The extra Scan made by Start is not counted.
    uint64_t scanCount;
};

// Declared ahead of the shared pointer definitions below, with its body further down, after the
// thread helpers it uses.
void QelNetworkInterfaceManagerInternalDestruct(QelNetworkInterfaceManagerInternal* manager);

QEL_LIST_DEFINE(QelNetworkInterfaceManagerPtr)
QEL_SHARED_PTR_DEFINE(QelNetworkInterfaceManagerInternal)

namespace
{

typedef QelList_QelNetworkInterfaceManagerPtrIterator ClientIterator;

// How one scan differs from the list before it, seen through four filters. ShouldNotify picks the
// flag that matches a client's two settings, so the lists are compared once per scan and not once
// per client.
struct ChangeFlags
{
    bool changed;
    bool nonTrivial;
    bool nonLinkLocal;
    bool nonLinkLocalNonTrivial;
};

// ---------------------------------------------------------------- process-wide state

QelMutex g_processMutex;
// Lets a new client join the existing manager without keeping that manager alive.
QelWeakPtr_QelNetworkInterfaceManagerInternal g_current;
// Holds a manager whose last client was destructed on the manager's own thread, until a different
// thread releases it or a new client takes it over.
QelSharedPtr_QelNetworkInterfaceManagerInternal g_parked;
// Checked before the process lock is touched, so Start and Stop skip the parked reference when the
// lock has not been constructed.
bool g_processReady = false;

bool OnManagerThread(const QelNetworkInterfaceManagerInternal* manager)
{
    // Compares addresses only: nothing of the manager is read.
    return QelThreadSelf() == &manager->thread;
}

// A loopback record counts as trivial even when it is up, so a client that suppresses trivial
// changes hears nothing about loopback addresses.
bool Trivial(const QelNetworkInterface* record)
{
    return !record->up || record->type == QEL_NETWORK_INTERFACE_TYPE_Loopback;
}

bool UpLinkLocal(const QelNetworkInterface* record)
{
    return record->up && QelIpAddressIsLinkLocal(&record->address.ipAddress);
}

// Looks at the address alone: a changed name or hardware address on an otherwise equal record is
// not a non-trivial change.
bool SameAddress(const QelNetworkInterface* a, const QelNetworkInterface* b)
{
    return QelSocketAddressEqual(&a->address, &b->address);
}

// Whether the lists differ once the skipped records are left out on both
// sides, pair by pair in order; a missing partner is a difference.
template <class Skip, class Same>
bool DiffersWithout(const QelVector_QelNetworkInterface* a, const QelVector_QelNetworkInterface* b,
                    Skip skip, Same same)
{
    size_t i = 0;
    size_t j = 0;
    size_t na = QelVector_QelNetworkInterfaceSize(a);
    size_t nb = QelVector_QelNetworkInterfaceSize(b);
    for (;;)
    {
        // Both sides move past skipped records before the end test, so whatever remains is a
        // record that counts. With Trivial as the filter, [loopback, A] against [A] gives no
        // difference, while [A, B] against [B, A] does, because order matters.
        while (i < na && skip(QelVector_QelNetworkInterfaceAtConst(a, i)))
            ++i;
        while (j < nb && skip(QelVector_QelNetworkInterfaceAtConst(b, j)))
            ++j;
        // One side is used up. The lists agree only if the other one is too.
        if (i == na || j == nb)
            return i != na || j != nb;
        if (!same(QelVector_QelNetworkInterfaceAtConst(a, i),
                  QelVector_QelNetworkInterfaceAtConst(b, j)))
            return true;
        ++i;
        ++j;
    }
}

// Reads a new list and makes it current when it differs. Under the
// manager's mutex.
ChangeFlags Scan(QelNetworkInterfaceManagerInternal* manager)
{
    // These values are also the answer when reading fails: nothing changed and the old list stays.
    // A link-local change owed from the previous pass is still delivered in that case.
    ChangeFlags flags = {false, false, false, false};
    QelLogCategory category = QelTransportGetLogCategory();
    QelVector_QelNetworkInterface fresh;
    QelVector_QelNetworkInterfaceConstructDefault(&fresh, manager->allocator);
    if (!QelNetworkInterfaceGetInterfaces(&fresh, manager->allocator))
    {
        QEL_LOG_ERROR(category, "Error checking for new network interface vector.");
        QelVector_QelNetworkInterfaceDestruct(&fresh);
        return flags;
    }
    const QelVector_QelNetworkInterface* old = &manager->interfaces;
    flags.changed = !QelVector_QelNetworkInterfaceEqual(old, &fresh);
    if (flags.changed)
    {
        flags.nonTrivial = DiffersWithout(old, &fresh, Trivial, SameAddress);
        flags.nonLinkLocal = DiffersWithout(old, &fresh, UpLinkLocal, QelNetworkInterfaceEqual);
        // If either flag is false, the lists already match under a weaker filter, so they also
        // match with both kinds of record left out and the comparison can be skipped.
        if (flags.nonTrivial && flags.nonLinkLocal)
            flags.nonLinkLocalNonTrivial = DiffersWithout(
                old, &fresh,
                [](const QelNetworkInterface* r) { return Trivial(r) || UpLinkLocal(r); },
                SameAddress);
        QEL_LOG_INFO(category,
                     "Network interface list changed: old len=%lu, new len=%lu, nonTrivial=%s, "
                     "nonLinkLocal=%s, nonLinkLocalNonTrivial=%s",
                     static_cast<unsigned long>(QelVector_QelNetworkInterfaceSize(old)),
                     static_cast<unsigned long>(QelVector_QelNetworkInterfaceSize(&fresh)),
                     flags.nonTrivial ? "true" : "false", flags.nonLinkLocal ? "true" : "false",
                     flags.nonLinkLocalNonTrivial ? "true" : "false");
        // The swap hands the old records to the local vector, which frees them below. It comes
        // after the comparisons and the log line because they read both lists through old.
        QelVector_QelNetworkInterfaceSwap(&manager->interfaces, &fresh);
    }
    QelVector_QelNetworkInterfaceDestruct(&fresh);
    return flags;
}

// Decides for one client in one pass, under the manager's mutex. Calling it has a side effect: it
// uses up the client's first notification.
bool ShouldNotify(QelNetworkInterfaceManagerInternal* manager, QelNetworkInterfaceManager* client,
                  const ChangeFlags& flags)
{
    if (client->firstNotification)
    {
        client->firstNotification = false;
        return true;
    }
    // Without the delay, the flags of this scan are enough and the pending flags do not matter.
    if (!client->delayLinkLocalAddresses)
        return client->suppressTrivialChanges ? flags.nonTrivial : flags.changed;
    // Example with the delay on: scan 1 finds only a new link-local address, so this is false and
    // the change becomes pending. Scan 2 returns true even if nothing else happened, and if a
    // routable address arrived by then, one callback covers both.
    if (client->suppressTrivialChanges)
        return flags.nonLinkLocalNonTrivial || manager->pendingLinkLocalNonTrivial;
    return flags.nonLinkLocal || manager->pendingLinkLocal;
}

// Holds the mutex except during callbacks and sleep. It may use the manager throughout because
// destroying the manager joins this thread first.
void* ManagerThread(QelThread*, void* userData)
{
    auto* manager = static_cast<QelNetworkInterfaceManagerInternal*>(userData);
    QelMutexLock(&manager->mutex);
    while (manager->state == kRunning)
    {
        ChangeFlags flags = Scan(manager);
        manager->notifying = true;
        // Clients can only shorten the sleep: with periods of 1 s and 0.1 s the thread sleeps
        // 100000000 ns, while a period of 5 s leaves it at 1 s.
        QelTime period = kRescanPeriod;
        ClientIterator end = QelList_QelNetworkInterfaceManagerPtrEnd(&manager->clients);
        ClientIterator current = QelList_QelNetworkInterfaceManagerPtrBegin(&manager->clients);
        while (current != end)
        {
            // The successor is taken before the callback, since the callback may stop this client
            // and erase its entry.
            ClientIterator next = current;
            QelList_QelNetworkInterfaceManagerPtrIteratorIncrement(&next);
            manager->notifyCurrent = current;
            manager->notifyNext = next;
            QelNetworkInterfaceManager* client = current->value;
            if (client->rescanPeriod < period)
                period = client->rescanPeriod;
            if (ShouldNotify(manager, client, flags) && client->callback)
            {
                // Copied while the mutex is held, because Stop clears both fields. After the
                // callback the client must not be touched again: it may have destructed itself.
                QelNetworkInterfaceManagerCallback callback = client->callback;
                void* callbackData = client->userData;
                // Released so that the callback can call back into the manager. The list passed by
                // address stays unchanged meanwhile, because Start does not scan while notifying
                // is set.
                QelMutexUnlock(&manager->mutex);
                callback(client, &manager->interfaces, callbackData);
                QelMutexLock(&manager->mutex);
                // Wakes a Stop on another thread that waits for this callback. It can go on once
                // notifyCurrent has moved off its client.
                QelConditionNotifyAll(&manager->condition);
            }
            // A client stopped meanwhile advanced this cursor past itself.
            current = manager->notifyNext;
        }
        manager->notifyCurrent = nullptr;
        manager->notifyNext = nullptr;
        // Set after the loop, so the clients of this pass were judged by the previous scan's
        // values. A scan without changes clears both flags, which limits the delay to one pass.
        manager->pendingLinkLocal = flags.changed && !flags.nonLinkLocal;
        manager->pendingLinkLocalNonTrivial = flags.nonTrivial && !flags.nonLinkLocalNonTrivial;
        manager->notifying = false;
        ++manager->scanCount;
        QelConditionNotifyAll(&manager->condition);
        QelMutexUnlock(&manager->mutex);
        // Sleeps without the mutex so that clients can start, stop and read the list. Rescan and
        // StopThread cut the sleep short.
        QelInterruptableSleeperSleep(&manager->sleeper, period);
        QelMutexLock(&manager->mutex);
    }
    QelMutexUnlock(&manager->mutex);
    return nullptr;
}

// Under the manager's mutex, in the stopped state.
bool StartThread(QelNetworkInterfaceManagerInternal* manager)
{
    // The previous thread was joined or never started, but its object still occupies the storage
    // that is about to be constructed again.
    if (manager->threadConstructed)
    {
        QelThreadDestruct(&manager->thread);
        manager->threadConstructed = false;
    }
    // Halfway between the limits, in whole numbers: 1 and 99 would give 50.
    int32_t priority = (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
    if (!QelThreadConstruct(&manager->thread, "Network Interface Manager", priority, 0,
                            ManagerThread, manager))
        return false;
    manager->threadConstructed = true;
    // Set before the thread starts, because its loop ends at once on any other state. The caller's
    // mutex keeps the new thread from reading it until Start is done.
    manager->state = kRunning;
    if (!QelThreadStart(&manager->thread))
    {
        manager->state = kStopped;
        return false;
    }
    return true;
}

// Called with the manager's mutex held once; returns with it held.
void StopThread(QelNetworkInterfaceManagerInternal* manager)
{
    manager->state = kStopping;
    QelInterruptableSleeperWake(&manager->sleeper);
    // The thread needs the mutex to see the new state and leave its loop, so joining with the
    // mutex held would never finish. A client that starts in this gap finds kStopping and waits
    // for the notification below.
    QelMutexUnlock(&manager->mutex);
    QelThreadJoin(&manager->thread);
    QelMutexLock(&manager->mutex);
    manager->state = kStopped;
    QelConditionNotifyAll(&manager->condition);
}

QelNetworkInterfaceManagerInternal* NewManager(QelAllocator* allocator)
{
    auto* manager = static_cast<QelNetworkInterfaceManagerInternal*>(
        QelAllocatorAllocate(allocator, sizeof(QelNetworkInterfaceManagerInternal)));
    if (!manager)
        return nullptr;
    // Zeroing gives the cursors, the flags, threadConstructed and the scan count their starting
    // values. Only members that need something else are set below.
    std::memset(static_cast<void*>(manager), 0, sizeof(*manager));
    manager->allocator = allocator;
    manager->state = kStopped;
    if (!QelMutexConstruct(&manager->mutex))
    {
        QelAllocatorDeallocate(allocator, manager, sizeof(*manager));
        return nullptr;
    }
    if (!QelConditionConstruct(&manager->condition, &manager->mutex))
    {
        QelMutexDestruct(&manager->mutex);
        QelAllocatorDeallocate(allocator, manager, sizeof(*manager));
        return nullptr;
    }
    if (!QelInterruptableSleeperConstruct(&manager->sleeper))
    {
        QelConditionDestruct(&manager->condition);
        QelMutexDestruct(&manager->mutex);
        QelAllocatorDeallocate(allocator, manager, sizeof(*manager));
        return nullptr;
    }
    QelList_QelNetworkInterfaceManagerPtrConstructDefault(&manager->clients, allocator);
    QelVector_QelNetworkInterfaceConstructDefault(&manager->interfaces, allocator);
    return manager;
}

// Takes the parked reference out when it is the only one left, unless the
// caller is that manager's own thread. The caller releases what it got.
void TakeReleasableParked(QelSharedPtr_QelNetworkInterfaceManagerInternal* taken)
{
    QelSharedPtr_QelNetworkInterfaceManagerInternalConstructDefault(taken);
    if (!g_processReady)
        return;
    QelMutexLocker lock(&g_processMutex);
    QelNetworkInterfaceManagerInternal* parked =
        QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&g_parked);
    // A count of one means that only the parked reference is left. On the manager's own thread it
    // stays parked, since releasing it there would make the thread join itself.
    if (parked && QelSharedPtr_QelNetworkInterfaceManagerInternalUseCount(&g_parked) == 1 &&
        !OnManagerThread(parked))
        QelSharedPtr_QelNetworkInterfaceManagerInternalSwap(taken, &g_parked);
}

// The process lock is already free when the reference is released, so a callback still running on
// the joined thread can take it. Call this without holding a manager's mutex.
void ReleaseParkedIfAllowed()
{
    QelSharedPtr_QelNetworkInterfaceManagerInternal taken;
    TakeReleasableParked(&taken);
    QelSharedPtr_QelNetworkInterfaceManagerInternalDestruct(&taken);
}

bool IsStarted(const QelNetworkInterfaceManager* client)
{
    return client->entry != nullptr;
}

} // namespace

// Stops and joins a running thread, then frees everything. Never runs on
// the manager thread: a last reference released there is parked instead.
void QelNetworkInterfaceManagerInternalDestruct(QelNetworkInterfaceManagerInternal* manager)
{
    QelMutexLock(&manager->mutex);
    // The thread can still be running with no clients left, when the last one stopped itself
    // inside its callback.
    if (manager->state == kRunning)
        StopThread(manager);
    QelMutexUnlock(&manager->mutex);
    if (manager->threadConstructed)
        QelThreadDestruct(&manager->thread);
    QelList_QelNetworkInterfaceManagerPtrDestruct(&manager->clients);
    QelVector_QelNetworkInterfaceDestruct(&manager->interfaces);
    QelInterruptableSleeperDestruct(&manager->sleeper);
    QelConditionDestruct(&manager->condition);
    QelMutexDestruct(&manager->mutex);
}

// ---------------------------------------------------------------- clients

QelNetworkInterfaceManager* QelNetworkInterfaceManagerConstruct(QelNetworkInterfaceManager* client,
                                                                QelAllocator* allocator)
{
    client->callback = nullptr;
    client->userData = nullptr;
    client->entry = nullptr;
    client->firstNotification = false;
    client->suppressTrivialChanges = true;
    client->delayLinkLocalAddresses = true;
    client->rescanPeriod = kRescanPeriod;
    QelSharedPtr_QelNetworkInterfaceManagerInternalConstructDefault(&client->manager);

    QelMutexLocker lock(&g_processMutex);
    // A parked manager is taken over as it is: its reference becomes this
    // client's, so nothing is left parked behind it.
    if (QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&g_parked))
    {
        QelSharedPtr_QelNetworkInterfaceManagerInternalSwap(&client->manager, &g_parked);
        return client;
    }
    // Succeeds while some client still holds the current manager. The allocator argument is then
    // unused, because the manager keeps the one it was created with.
    if (QelSharedPtr_QelNetworkInterfaceManagerInternalConstructFromWeakPtr(&client->manager,
                                                                            &g_current))
        return client;
    QelSharedPtr_QelNetworkInterfaceManagerInternalConstructDefault(&client->manager);
    QelNetworkInterfaceManagerInternal* manager = NewManager(allocator);
    if (!manager)
        return nullptr;
    if (!QelSharedPtr_QelNetworkInterfaceManagerInternalConstruct(&client->manager, manager,
                                                                  allocator))
    {
        // Nothing owns the manager yet, so it is taken apart by hand. It is still in the stopped
        // state, so there is no thread to join.
        QelNetworkInterfaceManagerInternalDestruct(manager);
        QelAllocatorDeallocate(allocator, manager, sizeof(*manager));
        return nullptr;
    }
    QelWeakPtr_QelNetworkInterfaceManagerInternalAssignFromSharedPtr(&g_current, &client->manager);
    return client;
}

bool QelNetworkInterfaceManagerStart(QelNetworkInterfaceManager* client,
                                     QelNetworkInterfaceManagerCallback callback, void* userData)
{
    // Done before the manager's mutex is taken, because releasing a parked manager may wait for
    // its thread.
    ReleaseParkedIfAllowed();
    QelNetworkInterfaceManagerInternal* manager =
        QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&client->manager);
    QelMutexLocker lock(&manager->mutex);
    if (IsStarted(client))
        return false;
    client->callback = callback;
    client->userData = userData;
    // Set on every successful pass through here, so a client that stops and starts again is given
    // the current list once more. The callback comes with a later pass of the thread, not from
    // inside Start.
    client->firstNotification = true;
    QelNetworkInterfaceManagerPtr pointer = client;
    ClientIterator end = QelList_QelNetworkInterfaceManagerPtrEnd(&manager->clients);
    client->entry = QelList_QelNetworkInterfaceManagerPtrInsert(&manager->clients, end, &pointer);
    if (!client->entry)
    {
        client->callback = nullptr;
        client->userData = nullptr;
        return false;
    }
    // The client that found the list empty takes care of the thread, so later ones only join the
    // list.
    if (QelList_QelNetworkInterfaceManagerPtrSize(&manager->clients) > 1)
        return true;
    // The list is current before the thread starts. A thread still in a
    // notification (its last client stopped itself) hands the list to that
    // callback and scans again before it notifies this client.
    if (!manager->notifying)
        Scan(manager);
    // Another thread is inside StopThread with the mutex released. The wait releases the mutex
    // too, so that the join can complete and the state can reach kStopped.
    while (manager->state == kStopping)
        QelConditionWait(&manager->condition);
    // The thread outlived its last client, which stopped itself during a callback, and will pick
    // up this client on its next pass.
    if (manager->state == kRunning)
        return true;
    if (!StartThread(manager))
    {
        QelList_QelNetworkInterfaceManagerPtrErase(&manager->clients, client->entry);
        client->entry = nullptr;
        client->callback = nullptr;
        client->userData = nullptr;
        return false;
    }
    return true;
}

void QelNetworkInterfaceManagerStop(QelNetworkInterfaceManager* client)
{
    ReleaseParkedIfAllowed();
    if (!IsStarted(client))
        return;
    QelNetworkInterfaceManagerInternal* manager =
        QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&client->manager);
    QelMutexLocker lock(&manager->mutex);
    bool onThread = OnManagerThread(manager);
    // Waiting ensures that the callback has returned before the caller goes on, so its user data
    // can be freed after Stop. On the manager thread this would deadlock, as the callback being
    // waited for is the caller itself.
    if (manager->notifying && !onThread)
        while (manager->notifyCurrent == client->entry)
            QelConditionWait(&manager->condition);
    // This client was next in line. Without the step the thread would continue from an erased
    // entry.
    if (manager->notifyNext == client->entry)
        QelList_QelNetworkInterfaceManagerPtrIteratorIncrement(&manager->notifyNext);
    if (manager->notifyCurrent == client->entry)
        manager->notifyCurrent = nullptr;
    QelList_QelNetworkInterfaceManagerPtrErase(&manager->clients, client->entry);
    client->entry = nullptr;
    client->callback = nullptr;
    client->userData = nullptr;
    // The state test keeps a second caller from joining a thread that is already being stopped.
    // From inside a callback the thread cannot join itself, so it carries on with an empty list.
    if (QelList_QelNetworkInterfaceManagerPtrEmpty(&manager->clients) &&
        manager->state == kRunning && !(onThread && manager->notifying))
        StopThread(manager);
}

void QelNetworkInterfaceManagerDestruct(QelNetworkInterfaceManager* client)
{
    QelNetworkInterfaceManagerStop(client);
    // Moves the reference by plain copy. The use count does not change, and resetting the client's
    // field leaves the local one as the only owner.
    QelSharedPtr_QelNetworkInterfaceManagerInternal reference = client->manager;
    QelSharedPtr_QelNetworkInterfaceManagerInternalConstructDefault(&client->manager);
    {
        QelMutexLocker lock(&g_processMutex);
        QelNetworkInterfaceManagerInternal* manager =
            QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&reference);
        // The thread cannot stop and join itself: keep the last reference
        // until another thread can release it.
        if (manager && QelSharedPtr_QelNetworkInterfaceManagerInternalUseCount(&reference) == 1 &&
            OnManagerThread(manager))
        {
            QelSharedPtr_QelNetworkInterfaceManagerInternalDestruct(&g_parked);
            // Ownership passes to the parked reference, so the early return must skip the release
            // at the end. The count stays at one, which TakeReleasableParked later looks for.
            g_parked = reference;
            return;
        }
    }
    // Outside the process lock, because the last release joins the thread, whose callbacks may
    // construct clients and need that lock.
    QelSharedPtr_QelNetworkInterfaceManagerInternalDestruct(&reference);
}

bool QelNetworkInterfaceManagerGetNetworkInterfaces(QelNetworkInterfaceManager* client,
                                                    QelVector_QelNetworkInterface* interfaces)
{
    if (!IsStarted(client))
        return false;
    QelNetworkInterfaceManagerInternal* manager =
        QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&client->manager);
    // Works from inside a callback too, since the thread gives up the mutex for the call.
    QelMutexLocker lock(&manager->mutex);
    return QelVector_QelNetworkInterfaceAssign(interfaces, &manager->interfaces) != nullptr;
}

bool QelNetworkInterfaceManagerRescan(QelNetworkInterfaceManager* client)
{
    if (!IsStarted(client))
        return false;
    QelNetworkInterfaceManagerInternal* manager =
        QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&client->manager);
    // Only wakes the thread and does not wait for the scan. The client is called back only if the
    // result passes ShouldNotify.
    return QelInterruptableSleeperWake(&manager->sleeper);
}

bool QelNetworkInterfaceManagerGetSuppressTrivialChanges(QelNetworkInterfaceManager* client)
{
    QelMutexLocker lock(
        &QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&client->manager)->mutex);
    return client->suppressTrivialChanges;
}

bool QelNetworkInterfaceManagerSetSuppressTrivialChanges(QelNetworkInterfaceManager* client,
                                                         bool suppress)
{
    QelMutexLocker lock(
        &QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&client->manager)->mutex);
    // Applies from the client's next turn in a pass. Changes that were suppressed earlier are not
    // reported afterwards.
    client->suppressTrivialChanges = suppress;
    return true;
}

bool QelNetworkInterfaceManagerGetDelayLinkLocalAddresses(QelNetworkInterfaceManager* client)
{
    QelMutexLocker lock(
        &QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&client->manager)->mutex);
    return client->delayLinkLocalAddresses;
}

bool QelNetworkInterfaceManagerSetDelayLinkLocalAddresses(QelNetworkInterfaceManager* client,
                                                          bool delay)
{
    QelMutexLocker lock(
        &QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&client->manager)->mutex);
    // The pending flags are kept for the manager whatever its clients chose, so switching the
    // delay on between two passes still delivers a link-local change found by the last scan.
    client->delayLinkLocalAddresses = delay;
    return true;
}

// ---------------------------------------------------------------- module

bool QelNetworkInterfaceManagerInitialize()
{
    if (!QelMutexConstruct(&g_processMutex))
        return false;
    QelWeakPtr_QelNetworkInterfaceManagerInternalConstructDefault(&g_current);
    QelSharedPtr_QelNetworkInterfaceManagerInternalConstructDefault(&g_parked);
    // Set last, when the lock and both references can be used.
    g_processReady = true;
    return true;
}

// Clients should be destructed before this, because their Destruct takes the process lock without
// checking g_processReady.
void QelNetworkInterfaceManagerUninitialize()
{
    QelSharedPtr_QelNetworkInterfaceManagerInternal parked;
    {
        QelMutexLocker lock(&g_processMutex);
        // Taken out under the lock and released after it, since the release may join the thread.
        // The mutex goes last because callbacks may use it until that join is done.
        parked = g_parked;
        QelSharedPtr_QelNetworkInterfaceManagerInternalConstructDefault(&g_parked);
        g_processReady = false;
    }
    QelSharedPtr_QelNetworkInterfaceManagerInternalDestruct(&parked);
    QelWeakPtr_QelNetworkInterfaceManagerInternalDestruct(&g_current);
    QelMutexDestruct(&g_processMutex);
}

// ---------------------------------------------------------------- test hooks

void QelNetworkInterfaceManagerSetRescanPeriodForTesting(QelNetworkInterfaceManager* client,
                                                         QelTime period)
{
    QelMutexLocker lock(
        &QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&client->manager)->mutex);
    // The shortest period among started clients wins, and values above 1 s have no effect. A
    // thread already asleep finishes its current sleep with the old period.
    client->rescanPeriod = period;
}

uint64_t QelNetworkInterfaceManagerGetScanCountForTesting(QelNetworkInterfaceManager* client)
{
    QelNetworkInterfaceManagerInternal* manager =
        QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&client->manager);
    QelMutexLocker lock(&manager->mutex);
    return manager->scanCount;
}

// Must not be called from a callback for a count not yet reached, since the pass could not end. If
// the count read is 5, a pass may already be under way and end as 6, so waiting for 7 guarantees
// one complete later pass, callbacks included.
void QelNetworkInterfaceManagerWaitForScanForTesting(QelNetworkInterfaceManager* client,
                                                     uint64_t count)
{
    QelNetworkInterfaceManagerInternal* manager =
        QelSharedPtr_QelNetworkInterfaceManagerInternalGet(&client->manager);
    QelMutexLocker lock(&manager->mutex);
    while (manager->scanCount < count)
        QelConditionWait(&manager->condition);
}
