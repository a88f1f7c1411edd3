// The gate between requests and the changes of the media objects.
#include "AppMediaGate.h"

#include <atomic>

#include "AppLogic.h"
#include "AppLogicMedia.h"
#include "AppRequestTesting.h"

namespace
{

enum HoldState : int32_t
{
    kNotTaken = 0,
    kHeld = 1,
    kRefused = 2,
};

// The request scope of this thread: its logic, the state of its hold and
// the objects as the hold found them (they stay while it lasts).
thread_local AppMediaHold t_hold = {nullptr, kNotTaken, nullptr, nullptr};

std::atomic<AppMediaHoldHook> g_hook{nullptr};
std::atomic<void*> g_hookData{nullptr};

void Snapshot(AppLogic* logic)
{
    t_hold.media = logic->media;
    t_hold.participant = t_hold.media ? t_hold.media->participant : nullptr;
}

} // namespace

void AppRequestSetHoldHookForTesting(AppMediaHoldHook hook, void* userData)
{
    g_hookData = userData;
    g_hook = hook;
}

AppMediaScope::AppMediaScope(AppLogic* logic) : previous_(t_hold), outer_(t_hold.logic != logic)
{
    if (outer_)
        t_hold = {logic, kNotTaken, nullptr, nullptr};
}

AppMediaScope::~AppMediaScope()
{
    if (!outer_)
        return;
    if (t_hold.state == kHeld && t_hold.logic)
    {
        AppMediaGate& gate = t_hold.logic->mediaGate;
        std::lock_guard<std::mutex> lock(gate.lock);
        --gate.holders;
        gate.released.notify_all();
    }
    t_hold = previous_;
}

bool AppMediaGateHold(AppLogic* logic)
{
    if (t_hold.logic != logic || !logic)
        return true;
    if (t_hold.state == kNotTaken)
    {
        AppMediaGate& gate = logic->mediaGate;
        {
            std::lock_guard<std::mutex> lock(gate.lock);
            if (gate.closers > 0)
                t_hold.state = kRefused;
            else
            {
                ++gate.holders;
                t_hold.state = kHeld;
                Snapshot(logic);
            }
        }
        AppMediaHoldHook hook = g_hook.load();
        if (hook && t_hold.state == kHeld)
            hook(logic, g_hookData.load());
    }
    return t_hold.state == kHeld;
}

QelApp_* AppMediaGateMedia(AppLogic* logic)
{
    if (t_hold.logic != logic || !logic)
        return logic ? logic->media : nullptr;
    return AppMediaGateHold(logic) ? t_hold.media : nullptr;
}

QelAppParticipant* AppMediaGateParticipant(AppLogic* logic)
{
    if (t_hold.logic != logic || !logic)
        return logic && logic->media ? logic->media->participant : nullptr;
    return AppMediaGateHold(logic) ? t_hold.participant : nullptr;
}

void AppMediaGateClose(AppLogic* logic)
{
    // A request that changes the objects waits for the others only.
    const int32_t own = t_hold.logic == logic && t_hold.state == kHeld ? 1 : 0;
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
    // A request that changed the objects itself goes on with what is left.
    if (t_hold.logic == logic && t_hold.state == kHeld)
        Snapshot(logic);
}
