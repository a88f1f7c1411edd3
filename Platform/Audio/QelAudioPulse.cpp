/*
 * Keeps a PulseAudio context on a threaded main loop and turns its asynchronous calls into
 * blocking ones. Connecting creates the loop once, then reuses a context that is still ready or
 * replaces it, sleeping until the state callback wakes it. Operations are finished afterwards
 * under the same loop lock.
 */
#include "QelAudioPulse.h"

namespace
{

void OnContextState(pa_context*, void* userdata)
{
    pa_threaded_mainloop_signal(static_cast<QelAudioPulseConnection*>(userdata)->loop, 0);
}

// Needs the loop lock. The callbacks go first, since disconnecting changes the state and would
// otherwise call back with c.
void DropContextLocked(QelAudioPulseConnection* c)
{
    if (!c->context)
        return;
    pa_context_set_state_callback(c->context, nullptr, nullptr);
    pa_context_set_subscribe_callback(c->context, nullptr, nullptr);
    pa_context_disconnect(c->context);
    pa_context_unref(c->context);
    c->context = nullptr;
}

} // namespace

bool QelAudioPulseConnect(QelAudioPulseConnection* c)
{
    std::lock_guard<std::mutex> connect(c->mutex);
    if (!c->loop)
    {
        c->loop = pa_threaded_mainloop_new();
        if (!c->loop)
            return false;
        pa_threaded_mainloop_set_name(c->loop, c->loopName);
        if (pa_threaded_mainloop_start(c->loop) < 0)
        {
            pa_threaded_mainloop_free(c->loop);
            c->loop = nullptr;
            return false;
        }
    }
    QelAudioPulseLock lock(*c);
    if (c->context && pa_context_get_state(c->context) == PA_CONTEXT_READY)
        return true;
    DropContextLocked(c);
    c->context = pa_context_new(pa_threaded_mainloop_get_api(c->loop), c->clientName);
    if (!c->context)
        return false;
    pa_context_set_state_callback(c->context, OnContextState, c);
    if (pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    {
        DropContextLocked(c);
        return false;
    }
    for (;;)
    {
        const pa_context_state_t state = pa_context_get_state(c->context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state))
        {
            DropContextLocked(c);
            return false;
        }
        // The wait gives up the loop lock while it sleeps, so the loop thread can advance the
        // state, which is read afresh after every wake-up.
        pa_threaded_mainloop_wait(c->loop);
    }
    if (c->onReady)
        c->onReady(c->context);
    return true;
}

bool QelAudioPulseFinish(QelAudioPulseConnection* c, pa_operation* op)
{
    if (!op)
        return false;
    // The operation's own callback must signal the loop to end this wait; a context state change
    // signals it too.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(c->loop);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}
