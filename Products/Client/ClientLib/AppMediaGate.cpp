// The gate between requests and the changes of the media objects.
#include "AppMediaGate.h"

#include <atomic>

#include "AppLogic.h"
#include "AppRequestTesting.h"

namespace
{

enum HoldState : int32_t
{
    kNotTaken = 0,
    kHeld = 1,
    kRefused = 2,
};

// The request scope of this thread: its logic and the state of its hold.
thread_local AppLogic* t_logic = nullptr;
thread_local int32_t t_state = kNotTaken;

std::atomic<AppMediaHoldHook> g_hook{nullptr};
std::atomic<void*> g_hookData{nullptr};

} // namespace

void AppRequestSetHoldHookForTesting(AppMediaHoldHook hook, void* userData)
{
    g_hookData = userData;
    g_hook = hook;
}

AppMediaScope::AppMediaScope(AppLogic* logic)
    : previousLogic_(t_logic), previousState_(t_state), outer_(t_logic != logic)
{
    if (outer_)
    {
        t_logic = logic;
        t_state = kNotTaken;
    }
}

AppMediaScope::~AppMediaScope()
{
    if (!outer_)
        return;
    if (t_state == kHeld && t_logic)
    {
        AppMediaGate& gate = t_logic->mediaGate;
        std::lock_guard<std::mutex> lock(gate.lock);
        --gate.holders;
        gate.released.notify_all();
    }
    t_logic = previousLogic_;
    t_state = previousState_;
}

bool AppMediaGateHold(AppLogic* logic)
{
    if (t_logic != logic || !logic)
        return true;
    if (t_state == kNotTaken)
    {
        AppMediaGate& gate = logic->mediaGate;
        {
            std::lock_guard<std::mutex> lock(gate.lock);
            if (gate.closers > 0)
                t_state = kRefused;
            else
            {
                ++gate.holders;
                t_state = kHeld;
            }
        }
        AppMediaHoldHook hook = g_hook.load();
        if (hook && t_state == kHeld)
            hook(logic, g_hookData.load());
    }
    return t_state == kHeld;
}

QelApp_* AppMediaGateMedia(AppLogic* logic)
{
    return AppMediaGateHold(logic) ? logic->media : nullptr;
}

void AppMediaGateClose(AppLogic* logic)
{
    // A request that changes the objects waits for the others only.
    const int32_t own = t_logic == logic && t_state == kHeld ? 1 : 0;
    AppMediaGate& gate = logic->mediaGate;
    std::unique_lock<std::mutex> lock(gate.lock);
    ++gate.closers;
    gate.released.wait(lock, [&] { return gate.holders <= own; });
}

void AppMediaGateOpen(AppLogic* logic)
{
    AppMediaGate& gate = logic->mediaGate;
    std::lock_guard<std::mutex> lock(gate.lock);
    --gate.closers;
}
