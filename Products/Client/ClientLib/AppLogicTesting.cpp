// The application logic's test hooks.
#include "AppLogicInternal.h"
#include "AppPortal.h"
#include "AppStatistics.h"
#include "AppLogicEvents.h"
#include "AppLogicTesting.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace
{

// Gives tests control over the application logic and a view into it, through process-wide state
// guarded by one mutex. The logic calls the hooks whose names end in an underscore: they ask
// whether a step must fail, report events as they are queued, popped and handled, and hold the
// event thread at a gate. The ForTesting functions set up that state or read it back. The queued
// and popped counters together with the in-hand flag tell when the logic is idle, and the
// condition variable links a step made by a test with the event it lets through.
std::mutex g_mutex;
std::condition_variable g_changed;
// Index 0 stands for construction and index 1 for start. A remaining count of 0 means that no
// failure is armed; a negative count lasts until it is replaced.
int g_failStep[2] = {0, 0};
int g_failTimes[2] = {0, 0};
AppLogicEventObserver g_observer = nullptr;
void* g_observerData = nullptr;
bool g_hold = false;
int g_permits = 0;
bool g_inHand = false;
uint64_t g_handled = 0;
// Events let through the held gate by a step, and of those the ones handled:
// a step waits for its own event, not for one already past the gate when
// the hold began.
bool g_stepInHand = false;
// Events pushed, and events popped (taken by the event thread or released
// unhandled).
uint64_t g_queued = 0;
uint64_t g_popped = 0;
uint64_t g_stepsHandled = 0;
int g_counts[APP_LOGIC_NUM_COUNTS] = {};
AppLogic* g_lastConstructed = nullptr;

// Holds its own copy of the payload, so a test can read it after the poster's bytes are gone.
struct RecordedInEvent
{
    int32_t code;
    std::vector<uint8_t> bytes;
};
bool g_recordInEvents = false;
std::vector<RecordedInEvent> g_inEvents;

} // namespace

// Tells whether the asking step has to fail, and uses up one failure. With a count of 2 the first
// two calls for that step return true and the third returns false; -1 is not counted down. Calls
// for other steps leave the count alone.
bool AppLogicShouldFailStepForTesting_(int phase, int step)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_failStep[phase] != step || g_failTimes[phase] == 0)
        return false;
    if (g_failTimes[phase] > 0)
        --g_failTimes[phase];
    return true;
}

void AppLogicFailConstructStepForTesting(int step, int times)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failStep[0] = step;
    g_failTimes[0] = times;
}

void AppLogicFailStartStepForTesting(int step, int times)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failStep[1] = step;
    g_failTimes[1] = times;
}

// Takes no lock of its own: both calls lock g_mutex, and a std::mutex must not be locked twice by
// the same thread.
void AppLogicClearFailuresForTesting()
{
    AppLogicFailConstructStepForTesting(0, 0);
    AppLogicFailStartStepForTesting(0, 0);
}

void AppLogicObserveEvent_(uint32_t source, uint32_t code, const void* payload, uint32_t size)
{
    AppLogicEventObserver observer = nullptr;
    void* data = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        observer = g_observer;
        data = g_observerData;
        if (g_recordInEvents && source == EVENT_SOURCE_GUI)
        {
            const uint8_t* bytes = static_cast<const uint8_t*>(payload);
            // A null payload is recorded as no bytes, whatever the size says.
            g_inEvents.push_back(
                {static_cast<int32_t>(code),
                 bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>()});
        }
    }
    // The observer runs after the lock is released, so it may itself call hooks that lock g_mutex;
    // under the lock that would deadlock.
    if (observer)
        observer(source, code, payload, size, data);
}

void AppLogicResetForTesting()
{
    // These two lock g_mutex themselves and therefore come before the lock below. A registered
    // observer and a hold in force are left as they are.
    AppLogicClearFailuresForTesting();
    AppLogicResetCountsForTesting();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_inEvents.clear();
    g_recordInEvents = true;
    // Whatever an earlier logic left queued went with it.
    g_popped = g_queued;
}

int AppLogicGetInEventCountForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_inEvents.size());
}

// The three output pointers may each be null. The size reports the full payload even when the copy
// is cut: with 100 bytes recorded and a capacity of 16, 16 bytes are copied and 100 is reported.
bool AppLogicGetInEventForTesting(int index, int32_t* code, void* buffer, uint32_t capacity,
                                  uint32_t* size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (index < 0 || static_cast<size_t>(index) >= g_inEvents.size())
        return false;
    const RecordedInEvent& event = g_inEvents[static_cast<size_t>(index)];
    if (code)
        *code = event.code;
    if (size)
        *size = static_cast<uint32_t>(event.bytes.size());
    if (buffer && !event.bytes.empty())
        std::memcpy(buffer, event.bytes.data(), std::min<size_t>(capacity, event.bytes.size()));
    return true;
}

void AppLogicSetEventObserverForTesting(AppLogicEventObserver observer, void* userData)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_observer = observer;
    g_observerData = userData;
}

// Keeps the event thread waiting until the hold ends or a step grants a permit. True lets it go on
// to handle its event; false means that the queue was stopped during the hold.
bool AppLogicEventThreadGate_(AppLogic* logic)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    // A stopped queue ends the hold: the thread must see the stop, which
    // nobody signals here, so the wait looks again every few milliseconds.
    while (g_hold && g_permits == 0)
    {
        if (QelQueueIsStopped(&logic->eventQueue))
            return false;
        g_changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    // Permits are used up only while the gate is held. The mark set here lets
    // AppLogicEventHandled_ tell a stepped event from one that passed the gate before the hold
    // began.
    if (g_hold)
    {
        --g_permits;
        g_stepInHand = true;
    }
    return true;
}

void AppLogicEventHandled_()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_handled;
    g_inHand = false;
    if (g_stepInHand)
        ++g_stepsHandled;
    g_stepInHand = false;
    // Wakes the test waiting in AppLogicStepEventThreadForTesting, which then compares the step
    // counter updated above.
    g_changed.notify_all();
}

void AppLogicHoldEventThreadForTesting(bool hold)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold = hold;
    // Permits left from earlier steps are dropped, so a new hold starts with the gate closed.
    g_permits = 0;
    g_changed.notify_all();
}

// Grants one permit and waits until the count of stepped events exceeds its value at entry. It
// needs a hold in force: otherwise the gate marks no event as stepped and the wait times out.
bool AppLogicStepEventThreadForTesting(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    const uint64_t before = g_stepsHandled;
    ++g_permits;
    g_changed.notify_all();
    return g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return g_stepsHandled > before; });
}

bool AppLogicWaitIdleForTesting(AppLogic* logic, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Without a running logic and a built queue there is nothing to wait for, and the queue
        // must not be asked for its size.
        if (!logic->running || !logic->eventQueueBuilt)
            return true;
        // The event thread pops an event a moment before it marks it in
        // hand, so an empty queue alone proves nothing: every event pushed
        // must also have been popped.
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (!g_inHand && g_popped >= g_queued && QelQueueSize(&logic->eventQueue) == 0)
                return true;
        }
        // The sleep is outside the lock, so the event thread can update the counters between two
        // looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Flag and counter change under one lock, so the idle wait cannot see an event as popped but not
// yet in hand.
void AppLogicEventTaken_()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_inHand = true;
    ++g_popped;
}

void AppLogicEventQueued_()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_queued;
}

// Takes back the count made by AppLogicEventQueued_ for an event that did not enter the queue.
// Otherwise the popped count would stay behind and the idle wait would run into its time-out.
void AppLogicEventNotQueued_()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    --g_queued;
}

void AppLogicEventPoppedUnhandled_()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_popped;
}

uint64_t AppLogicGetHandledEventCountForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_handled;
}

void AppLogicCount_(int kind, AppLogic* logic)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_counts[kind];
    // The pointer is remembered through later destructions and through a reset of the counts, so a
    // test may compare it but must know whether the logic still lives.
    if (kind == APP_LOGIC_COUNT_CONSTRUCT)
        g_lastConstructed = logic;
}

int AppLogicGetCountForTesting(AppLogicLifecycleCount kind)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A kind outside the enumeration gives 0 instead of an access beyond the array.
    return kind >= 0 && kind < APP_LOGIC_NUM_COUNTS ? g_counts[kind] : 0;
}

void AppLogicResetCountsForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int& count : g_counts)
        count = 0;
}

AppLogic* AppLogicGetLastConstructedForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lastConstructed;
}

// Builds the record in storage that the caller provides and keeps owning. The maps and the queue
// are constructed with the given allocator, so it has to outlive the record.
AppLogic* AppLogicConstructRecordForTesting(AppLogic* logic,
                                            void (*callback)(int32_t, const void*, uint32_t, void*),
                                            void* callbackData, QelAllocator* allocator)
{
    new (logic) AppLogic();
    logic->allocator = allocator;
    logic->callback = callback;
    logic->callbackData = callbackData;
    logic->pendingEndReason = 105;
    logic->callType = 3;
    if (!QelMutexConstruct(&logic->lock))
        return nullptr;
    if (!QelMutexConstruct(&logic->threadRegistry.lock))
    {
        QelMutexDestruct(&logic->lock);
        return nullptr;
    }
    if (!QelUnordered_QelString__QelPropertyConstruct(&logic->participantsByUserId,
                                                      QelStringKeyHash, 5, allocator, allocator))
    {
        QelMutexDestruct(&logic->lock);
        return nullptr;
    }
    if (!QelUnordered_QelString__QelIntConstruct(&logic->participantsByUri, QelStringKeyHash, 5,
                                                 allocator, allocator))
    {
        QelUnordered_QelString__QelPropertyDestruct(&logic->participantsByUserId);
        QelMutexDestruct(&logic->lock);
        return nullptr;
    }
    logic->participantList = {QelMallocAllocatorGet(), nullptr, nullptr, nullptr};
    if (!QelQueueConstruct(&logic->eventQueue, 20, allocator))
    {
        QelUnordered_QelString__QelIntDestruct(&logic->participantsByUri);
        QelUnordered_QelString__QelPropertyDestruct(&logic->participantsByUserId);
        QelMutexDestruct(&logic->lock);
        return nullptr;
    }
    // These two flags make AppLogicWaitIdleForTesting look at the queue. No thread empties it, so
    // posted events stay there until something drains it.
    logic->eventQueueBuilt = true;
    logic->running = true;
    QelMutexConstruct(&logic->requestLock);
    QelInterruptableSleeperConstruct(&logic->linkWaitSleeper);
    return logic;
}

void AppLogicDestructRecordForTesting(AppLogic* logic)
{
    logic->running = false;
    QelQueueStop(&logic->eventQueue);
    // Draining needs the queue still built, so it comes before the queue's destruction.
    AppLogicDrainQueue(logic);
    QelQueueDestruct(&logic->eventQueue);
    QelVector_QelCsConfDataParserParticipantTypeDestruct(&logic->participantList);
    QelUnordered_QelString__QelIntDestruct(&logic->participantsByUri);
    QelUnordered_QelString__QelPropertyDestruct(&logic->participantsByUserId);
    QelMutexDestruct(&logic->threadRegistry.lock);
    QelMutexDestruct(&logic->lock);
    QelMutexDestruct(&logic->requestLock);
    QelInterruptableSleeperDestruct(&logic->linkWaitSleeper);
    AppStatisticsDestroy(logic);
    AppLogicKeepBrowserSignIn(logic, nullptr);
}
