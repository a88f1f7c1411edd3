// Stand-in for the conference membership plug-in. Its initialisation starts
// the protocol module beneath it, as the real table does, so that an init
// table that lists it balances. Its stack keeps the handlers and the running
// flag, creates no membership, and records every call in order for the
// tests of the session protocol stack that embeds it.
#include <mutex>
#include <string>
#include <vector>

#include "SDK/Qel/Vize/PlugIn/QelVizePlugInInit.h"
#include "SDK/Qel/Vize/PlugIn/QelVizePlugInTesting.h"
#include "SDK/Qel/Vize/PlugIn/QelVizeSignalingStack.h"
#include "SDK/Qel/Vize/QelVizeInit.h"

// Passes the protocol module's own result through: when that start fails, this one reports failure
// too and has nothing of its own to undo.
bool QelVizePlugInInitialize()
{
    return QelVizeInitialize();
}

// The other half of the pair: one call for each successful QelVizePlugInInitialize, so that the
// module beneath is stopped as often as it was started.
void QelVizePlugInUninitialize()
{
    QelVizeUninitialize();
}

namespace
{

// Guards g_calls and g_running, which are shared by all stacks in the process.
std::mutex g_mutex;
std::vector<std::string> g_calls;
// Stacks started and not yet stopped, held by address for comparison only and never followed.
std::vector<const QelVizeSignalingStack*> g_running;

// Takes g_mutex itself, and std::mutex is not recursive, so a caller that already holds it would
// deadlock. That is why Start closes its block before recording and Stop appends to g_calls
// directly.
void Record(std::string call)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(std::move(call));
}

} // namespace

QelVizeSignalingStack* QelVizeSignalingStackConstruct(QelVizeSignalingStack* stack,
                                                      QelTimerManager* timerManager,
                                                      QelAllocator* allocator)
{
    // A mutex that cannot be built fails the construction with nothing recorded.
    if (QelMutexConstruct(&stack->mutex) == nullptr)
        return nullptr;
    stack->timerManager = timerManager;
    stack->allocator = allocator;
    stack->membershipHandler = nullptr;
    stack->subscriptionHandler = nullptr;
    Record("Construct");
    return stack;
}

void QelVizeSignalingStackDestruct(QelVizeSignalingStack* stack)
{
    // Takes a running stack out of g_running before its memory goes, so a later stack at the same
    // address can start. A stack that is not running adds no "Stop" line.
    QelVizeSignalingStackStop(stack);
    QelMutexDestruct(&stack->mutex);
    Record("Destruct");
}

bool QelVizeSignalingStackAddListener(QelVizeSignalingStack*, const QelUri* uri)
{
    char text[512];
    QelUriAsStr(uri, text, sizeof text);
    Record(std::string("AddListener ") + text);
    return true;
}

bool QelVizeSignalingStackStart(QelVizeSignalingStack* stack)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // A second start of a running stack returns false and leaves no record.
        for (const QelVizeSignalingStack* s : g_running)
            if (s == stack)
                return false;
        g_running.push_back(stack);
    }
    Record("Start");
    return true;
}

void QelVizeSignalingStackStop(QelVizeSignalingStack* stack)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_running.begin(); it != g_running.end(); ++it)
        if (*it == stack)
        {
            // The erase invalidates the iterator, so the loop must end here.
            g_running.erase(it);
            g_calls.push_back("Stop");
            return;
        }
}

QelMembership* QelVizeSignalingStackCreateMembership(QelVizeSignalingStack*, const char* conference,
                                                     QelSession*, QelMembershipHandler*,
                                                     const char* meshId)
{
    // A missing mesh id is recorded as "-", as in "CreateMembership conf -", and a missing
    // conference as empty text.
    Record(std::string("CreateMembership ") + (conference != nullptr ? conference : "") + " " +
           (meshId != nullptr ? meshId : "-"));
    return nullptr;
}

void QelVizeSignalingStackSetMembershipHandler(QelVizeSignalingStack* stack,
                                               QelMembershipHandler* handler)
{
    QelMutexLocker lock(&stack->mutex);
    stack->membershipHandler = handler;
}

void QelVizeSignalingStackSetSubscriptionHandler(QelVizeSignalingStack* stack,
                                                 QelSubscriptionHandler* handler)
{
    QelMutexLocker lock(&stack->mutex);
    stack->subscriptionHandler = handler;
}

void QelVizeSignalingStackProcessMessage(QelVizeSignalingStack*, QelSession*, const char* text,
                                         size_t length)
{
    Record("ProcessMessage " + std::string(text, length));
}

std::vector<std::string> QelVizeSignalingStackCallsForTesting()
{
    // Returns a copy made under the lock, so the caller can read it while other threads go on
    // recording.
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

void QelVizeSignalingStackClearCallsForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Forgets the calls only; a running stack stays listed, and starting it again still returns
    // false.
    g_calls.clear();
}
