/*
 * Turns the sound layer's device entries into info lists and runs a thread per change processor
 * that reacts to device changes. A change travels from the layer's listener through Dispatch to
 * each subscribed processor, whose flag is raised and whose thread is woken to call the process
 * callback. The subscriber table is shared by all processors and guarded by one mutex, while a
 * processor's flag and times are atomics. A processor must be constructed before it is subscribed
 * and unsubscribed before it is destructed, since the table holds plain pointers.
 */
#include "QelAudioDeviceList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "QelAudioDeviceCommon.h"

namespace
{

constexpr size_t kMaxDevices = 64;

// The subscribers of the sound layer's single change listener. The layer
// calls Dispatch outside its own lock; Dispatch holds this mutex while it
// raises the flags, so an unsubscribed processor hears nothing more.
constexpr size_t kMaxSubscribers = 4;
std::mutex g_subscribersMutex;
// The first g_subscriberCount slots are in use, without gaps or duplicates; the rest are null.
QelAudioDeviceChangeProcessor* g_subscribers[kMaxSubscribers] = {};
size_t g_subscriberCount = 0;

void Dispatch(void*)
{
    std::lock_guard<std::mutex> lock(g_subscribersMutex);
    for (size_t i = 0; i < g_subscriberCount; ++i)
        QelAudioDeviceChangeProcessorRaise(g_subscribers[i]);
}

bool AppendInfo(QelVector_QelAudioDeviceInfo* list, const QelAudioDeviceEntry& entry,
                QelAllocator* allocator)
{
    char id[QEL_AUDIO_DEVICE_ID_TEXT_SIZE];
    // An unsigned long has at most 20 decimal digits, so with the terminator it fits the 24 bytes.
    snprintf(id, sizeof id, "%lu", (unsigned long)entry.id);
    QelString name, manufacturer, idText;
    QelStringConstructCStr(&name, entry.name, allocator);
    QelStringConstructCStr(&manufacturer, entry.manufacturer[0] ? entry.manufacturer : "[Unknown]",
                           allocator);
    QelStringConstructCStr(&idText, id, allocator);
    QelAudioDeviceInfo info;
    bool ok = QelAudioDeviceInfoConstruct(&info, &name, &manufacturer, &idText) != nullptr;
    if (ok)
    {
        ok = QelVector_QelAudioDeviceInfoPushBack(list, &info);
        // The local info is destroyed whether or not the push succeeded; only its construction
        // decides whether there is something to destroy.
        QelAudioDeviceInfoDestruct(&info);
    }
    QelStringDestruct(&idText);
    QelStringDestruct(&manufacturer);
    QelStringDestruct(&name);
    return ok;
}

void* ProcessingThread(QelThread*, void* userData)
{
    auto* p = static_cast<QelAudioDeviceChangeProcessor*>(userData);
    // A raised change is handled 10 ms later, so that a burst of
    // notifications costs one pass, and none again for 250 ms after a pass.
    // Between changes the thread sleeps until one is raised or the processor
    // ends: looking every 10 ms woke it 200 times a second through a call.
    QelTime restUntil = 0, dueAt = QEL_TIME_NEVER;
    while (p->running.load())
    {
        if (p->changePending.load() == 0)
        {
            dueAt = QEL_TIME_NEVER;
            QelInterruptableSleeperSleepUntil(&p->sleeper, QEL_TIME_NEVER);
            continue;
        }
        const QelTime now = QelTimeGetCurrentMonotonicTime();
        // Fixed once per waiting change, so further raises do not postpone the pass. If a pass
        // ends at 1015 ms, the rest lasts until 1265 ms: a change raised at 1100 ms is due at
        // 1265, not 1110, and one raised at 1300 ms is due at 1310.
        if (dueAt == QEL_TIME_NEVER)
            dueAt = std::max(p->raisedAt.load() + QelTimeMsecs(10), restUntil);
        if (now < dueAt)
        {
            QelInterruptableSleeperSleepUntil(&p->sleeper, dueAt);
            // Back to the top after each sleep, because a wake may come from another raise or from
            // the destruct, so the running flag and the due time are checked again.
            continue;
        }
        // Cleared before the callback runs: a change that arrives during the pass sets the flag
        // again and gets its own pass. Clearing it afterwards would lose that change.
        p->changePending.store(0);
        p->process(p->context);
        ++p->passes;
        restUntil = QelTimeGetCurrentMonotonicTime() + QelTimeMsecs(250);
        dueAt = QEL_TIME_NEVER;
    }
    return nullptr;
}

} // namespace

bool QelAudioDeviceListEnumerate(QelAudioDirection direction, QelVector_QelAudioDeviceInfo* list,
                                 QelAllocator* allocator, QelLogCategory log)
{
    // Each list enumerates on its own thread: no shared buffer.
    std::vector<QelAudioDeviceEntry> entries(kMaxDevices);
    size_t count = 0;
    if (!QelAudioGetOps()->listDevices(direction, entries.data(), kMaxDevices, &count))
    {
        QEL_LOG_WARNING(log, "Unable to get device IDs.");
        return false;
    }
    // Bounded by the array size as well, in case the reported count is larger than what the buffer
    // holds.
    for (size_t i = 0; i < count && i < kMaxDevices; ++i)
    {
        // Both names are compared as prefixes (24 and 15 characters), so a device whose name
        // continues after them is left out too.
        if (strncmp(entries[i].name, "VPAUAggregateAudioDevice", 24) == 0)
            continue;
        if (direction == QEL_AUDIO_INPUT && strncmp(entries[i].name, "Built-in Output", 15) == 0)
            continue;
        if (!AppendInfo(list, entries[i], allocator))
            return false;
    }
    return true;
}

bool QelAudioDeviceListDefaultId(QelAudioDirection direction,
                                 char (&text)[QEL_AUDIO_DEVICE_ID_TEXT_SIZE])
{
    uint32_t id = 0;
    if (!QelAudioGetOps()->getDefaultDevice(direction, &id))
        return false;
    // Written in the same format as the ids in AppendInfo, so the text can be compared with a
    // listed id. On failure the buffer is left untouched.
    snprintf(text, sizeof text, "%lu", (unsigned long)id);
    return true;
}

bool QelAudioDeviceChangeProcessorConstruct(QelAudioDeviceChangeProcessor* p,
                                            const char* threadName, void (*process)(void* context),
                                            void* context, QelLogCategory log)
{
    // All fields are set before the thread exists, because it reads them as soon as it runs. The
    // context must stay valid until the destruct has joined the thread.
    p->changePending = 0;
    p->raisedAt = 0;
    p->passes = 0;
    p->process = process;
    p->context = context;
    if (QelInterruptableSleeperConstruct(&p->sleeper) == nullptr)
        return false;
    // Set before the thread starts: a Destruct that comes before the thread
    // has run must still end it.
    p->running = true;
    if (QelThreadConstruct(&p->thread, threadName, QelThreadGetPriorityMax(), 0, &ProcessingThread,
                           p) == nullptr)
    {
        QEL_LOG_ERROR(log, "Failed to construct device operation thread");
        QelInterruptableSleeperDestruct(&p->sleeper);
        return false;
    }
    if (!QelThreadStart(&p->thread))
    {
        QEL_LOG_ERROR(log, "Failed to start device operation thread");
        QelThreadDestruct(&p->thread);
        QelInterruptableSleeperDestruct(&p->sleeper);
        return false;
    }
    return true;
}

void QelAudioDeviceChangeProcessorDestruct(QelAudioDeviceChangeProcessor* p)
{
    // The flag must be cleared before the wake, or the thread could find it still set and go back
    // to an unlimited sleep. The sleeper is destroyed last because the thread uses it until it
    // ends. A change still waiting may be dropped without a pass.
    p->running = false;
    QelInterruptableSleeperWake(&p->sleeper);
    QelThreadDestruct(&p->thread);
    QelInterruptableSleeperDestruct(&p->sleeper);
}

void QelAudioDeviceChangeProcessorRaise(QelAudioDeviceChangeProcessor* p)
{
    // Only the first raise of a burst records the time, and it does so before setting the flag, so
    // a thread that sees the flag also finds the time that belongs to it.
    if (p->changePending.load() == 0)
        p->raisedAt.store(QelTimeGetCurrentMonotonicTime());
    p->changePending.store(1);
    QelInterruptableSleeperWake(&p->sleeper);
}

void QelAudioDeviceChangeProcessorSubscribe(QelAudioDeviceChangeProcessor* p)
{
    // Gives the processor a first pass even if no device ever changes. This also happens when it
    // is already subscribed, though it is not entered twice.
    QelAudioDeviceChangeProcessorRaise(p);
    std::lock_guard<std::mutex> lock(g_subscribersMutex);
    for (size_t i = 0; i < g_subscriberCount; ++i)
        if (g_subscribers[i] == p)
            return;
    if (g_subscriberCount == kMaxSubscribers)
        return;
    g_subscribers[g_subscriberCount++] = p;
    if (g_subscriberCount == 1)
        QelAudioGetOps()->setChangeListener(&Dispatch, nullptr);
}

void QelAudioDeviceChangeProcessorUnsubscribe(QelAudioDeviceChangeProcessor* p)
{
    std::lock_guard<std::mutex> lock(g_subscribersMutex);
    for (size_t i = 0; i < g_subscriberCount; ++i)
        if (g_subscribers[i] == p)
        {
            // The last entry fills the gap, which keeps the table dense but does not preserve its
            // order.
            g_subscribers[i] = g_subscribers[--g_subscriberCount];
            g_subscribers[g_subscriberCount] = nullptr;
            break;
        }
    // The listener is installed with the first subscriber and removed when none is left.
    if (g_subscriberCount == 0)
        QelAudioGetOps()->setChangeListener(nullptr, nullptr);
}
