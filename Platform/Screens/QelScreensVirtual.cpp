// The virtual back end of the display layer: a scripted list of displays.
// A scripted change reaches each watcher through a timer of no delay on its
// loop, so that it arrives on the loop's thread like a system notification.
#include <algorithm>
#include <mutex>
#include <vector>

#include "QelScreensTesting.h"

struct QelScreensWatcher
{
    QelMainLoop* loop;
    QelScreensChangeFn fn;
    void* context;
    uint64_t timer;   // the pending signal, 0: none
    uint64_t running; // the signal delivered last (it may run still)
};

namespace
{

std::mutex g_mutex;
std::vector<QelScreensEntry> g_entries;
std::vector<QelScreensWatcher*> g_watchers;
uint32_t g_failLists = 0;
uint64_t g_listCount = 0;

void Deliver(void* arg)
{
    QelScreensWatcher* w = static_cast<QelScreensWatcher*>(arg);
    QelScreensChangeFn fn;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        w->running = w->timer;
        w->timer = 0; // a change from now on needs a signal of its own
        fn = w->fn;
        context = w->context;
    }
    fn(context);
}

bool VirtualList(QelScreensEntry* entries, size_t capacity, size_t* count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_listCount;
    if (g_failLists > 0)
    {
        --g_failLists;
        return false;
    }
    std::copy_n(g_entries.begin(), std::min(capacity, g_entries.size()), entries);
    *count = g_entries.size();
    return true;
}

QelScreensWatcher* VirtualWatch(QelMainLoop* loop, QelScreensChangeFn fn, void* context)
{
    QelScreensWatcher* w = new QelScreensWatcher{loop, fn, context, 0, 0};
    std::lock_guard<std::mutex> lock(g_mutex);
    g_watchers.push_back(w);
    return w;
}

void VirtualUnwatch(QelScreensWatcher* w)
{
    uint64_t timers[2];
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_watchers.erase(std::find(g_watchers.begin(), g_watchers.end(), w));
        timers[0] = w->timer;
        timers[1] = w->running;
    }
    // Drops the pending signal and waits for one that runs now; outside the
    // mutex, which a delivery takes.
    for (uint64_t timer : timers)
    {
        if (timer)
            QelMainLoopCancel(w->loop, timer);
    }
    delete w;
}

} // namespace

void QelScreensVirtualSet(const QelScreensEntry* entries, size_t count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entries.assign(entries, entries + count);
    for (QelScreensWatcher* w : g_watchers)
    {
        if (!w->timer)
            w->timer = QelMainLoopAddTimer(w->loop, 0, 0, Deliver, w);
    }
}

void QelScreensVirtualFailNextList(uint32_t count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failLists = count;
}

uint64_t QelScreensVirtualListCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_listCount;
}

const QelScreensOps kQelScreensVirtualOps = {"virtual", VirtualList, VirtualWatch, VirtualUnwatch};
