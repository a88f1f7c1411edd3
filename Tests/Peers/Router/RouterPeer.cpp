// The loopback router: its stack, its session handler and the worker that
// accepts calls outside the stack's callbacks.
#include "RouterPeer.h"

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "SDK/Qel/Ravu/PlugIn/QelRavuSignalingStack.h"
#include "SDK/Qel/Signaling/QelSession.h"
#include "SDK/Qel/Signaling/QelSessionCapabilities.h"
#include "SDK/Qel/Transport/QelSocketTimerLoop.h"
#include "SDK/Qel/Transport/QelTcpTransport.h"
#include "SDK/Qel/Utils/QelUri.h"

struct RouterPeer
{
    QelSessionHandler handler; // first: the stack hands it back
    QelSocketTimerLoop loop;
    QelTcpTransport tcp;
    QelRavuSignalingStack stack;
    std::mutex mutex;
    std::condition_variable changed;
    RouterAnswer answer = ROUTER_ACCEPT;
    int32_t refuseCode = 1;
    QelSession* session = nullptr; // the call held, with a reference
    bool acceptWanted = false;
    bool stopping = false;
    std::string events;
    std::thread worker;
};

namespace
{

RouterPeer* Of(QelSessionHandler* handler)
{
    return reinterpret_cast<RouterPeer*>(handler);
}

void Add(RouterPeer* r, const std::string& event)
{
    r->events += (r->events.empty() ? "" : "\n") + event;
}

int32_t Initiated(QelSessionHandler* h, QelSession* session, bool, const QelVector_QelString*)
{
    RouterPeer* r = Of(h);
    std::lock_guard<std::mutex> lock(r->mutex);
    Add(r, "call");
    if (r->answer == ROUTER_REFUSE || r->session != nullptr)
    {
        const int32_t code = r->session ? 2 : r->refuseCode; // busy with a call
        Add(r, "refused " + std::to_string(code));
        return code;
    }
    QelSessionCapabilities caps;
    QelSessionCapabilitiesConstructDefault(&caps, QelMallocAllocatorGetDefault());
    QelSessionCapabilitiesSetFocus(&caps, true);
    QelSessionSetLocalCapabilities(session, &caps);
    QelSessionCapabilitiesDestruct(&caps);
    QelSessionAddReference(session);
    r->session = session;
    r->acceptWanted = r->answer == ROUTER_ACCEPT;
    r->changed.notify_all();
    return 0;
}

void Accepted(QelSessionHandler*, QelSession*) {}

void Terminated(QelSessionHandler* h, QelSession*, QelSessionTerminateReason reason)
{
    RouterPeer* r = Of(h);
    std::lock_guard<std::mutex> lock(r->mutex);
    Add(r, "ended by caller " + std::to_string(reason));
}

void TerminateCompleted(QelSessionHandler*, QelSession*) {}
void RemoteUpdated(QelSessionHandler*, QelSession*, bool) {}
void LocalUpdateAccepted(QelSessionHandler*, QelSession*, bool) {}
void Show(QelSessionHandler*, QelSession*, uint32_t, const QelShowParameters*) {}
void Hide(QelSessionHandler*, QelSession*, uint32_t) {}
bool Message(QelSessionHandler*, QelSession*, const char*, const char*, QelSizeT)
{
    return true;
}

const QelSessionHandlerPlugIn kHandler = {
    Initiated, Accepted, Terminated, TerminateCompleted, RemoteUpdated, LocalUpdateAccepted,
    Show,      Hide,     Message};

// Accepting from inside the stack's callback would re-enter it: the worker
// does it, retrying while the answer to the offer is still on its way.
void Work(RouterPeer* r)
{
    std::unique_lock<std::mutex> lock(r->mutex);
    for (;;)
    {
        r->changed.wait(lock, [r] { return r->stopping || (r->acceptWanted && r->session); });
        if (r->stopping)
            return;
        QelSession* session = r->session;
        r->acceptWanted = false;
        lock.unlock();
        bool accepted = false;
        for (int i = 0; i < 200 && !accepted; ++i)
        {
            accepted = QelSessionAccept(session);
            if (!accepted)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        lock.lock();
        Add(r, accepted ? "accepted" : "accept failed");
        r->changed.notify_all();
    }
}

} // namespace

RouterPeer* RouterPeerCreate(const char* uriText, const char* address)
{
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    auto* r = new RouterPeer;
    QelSessionHandlerConstructBase(&r->handler, &kHandler);
    if (!QelSocketTimerLoopConstruct(&r->loop, "Router", 0, allocator))
    {
        delete r;
        return nullptr;
    }
    QelTcpTransportConstruct(&r->tcp, QelSocketTimerLoopGetSocketEngine(&r->loop), allocator);
    QelRavuSignalingStackConstruct(&r->stack, QelSocketTimerLoopGetTimerManager(&r->loop),
                                   allocator);
    QelUri uri;
    QelUriConstructCStr(&uri, uriText, allocator);
    QelTransportAddress listener;
    bool ok =
        QelTransportAddressConstructFromString(&listener, QelTcpTransportGetTransport(&r->tcp),
                                               address, std::strlen(address)) != nullptr;
    if (ok)
    {
        ok = QelRavuSignalingStackAddListener(&r->stack, &uri, &listener);
        QelTransportAddressDestruct(&listener);
    }
    QelUriDestruct(&uri);
    ok = ok && QelRavuSignalingStackStart(&r->stack);
    if (!ok)
    {
        QelRavuSignalingStackDestruct(&r->stack);
        QelTcpTransportDestruct(&r->tcp);
        QelSocketTimerLoopDestruct(&r->loop);
        delete r;
        return nullptr;
    }
    QelSignalingStack* s = QelRavuSignalingStackGetSignalingStack(&r->stack);
    s->table->SetSessionHandler(s, &r->handler, nullptr);
    r->worker = std::thread(Work, r);
    return r;
}

void RouterPeerDestroy(RouterPeer* r)
{
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->stopping = true;
        r->changed.notify_all();
    }
    r->worker.join();
    QelSession* session;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        session = r->session;
        r->session = nullptr;
    }
    if (session)
    {
        QelSessionStop(session);
        QelSessionRemoveReference(session);
    }
    QelRavuSignalingStackStop(&r->stack);
    QelRavuSignalingStackDestruct(&r->stack);
    QelSocketTimerLoopStop(&r->loop);
    QelTcpTransportDestruct(&r->tcp);
    QelSocketTimerLoopDestruct(&r->loop);
    delete r;
}

void RouterPeerSetAnswer(RouterPeer* r, RouterAnswer answer, int32_t refuseCode)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    r->answer = answer;
    r->refuseCode = refuseCode;
}

bool RouterPeerAnswer(RouterPeer* r)
{
    std::unique_lock<std::mutex> lock(r->mutex);
    if (!r->changed.wait_for(lock, std::chrono::seconds(2), [r] { return r->session != nullptr; }))
        return false;
    r->acceptWanted = true;
    r->changed.notify_all();
    return r->changed.wait_for(lock, std::chrono::seconds(3),
                               [r] { return r->events.find("accept") != std::string::npos; });
}

bool RouterPeerEndCall(RouterPeer* r)
{
    QelSession* session;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        session = r->session;
        r->session = nullptr;
    }
    if (!session)
        return false;
    const bool ok = QelSessionTerminate(session);
    QelSessionRemoveReference(session);
    std::lock_guard<std::mutex> lock(r->mutex);
    Add(r, ok ? "ended" : "end failed");
    return ok;
}

std::string RouterPeerEvents(RouterPeer* r)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    return r->events;
}
