// The loopback router: its stack, its session handler and the worker that
// accepts calls outside the stack's callbacks.
#include "RouterPeer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include "SDK/Qel/Transport/QelTransportManager.h"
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
    // Audio forwarding: the format offered, the RTP and RTCP sockets and
    // the thread that relays.
    bool forwarding = false;
    uint32_t payloadType = 0;
    std::string codec;
    uint32_t clockRate = 0;
    uint32_t channels = 1;
    uint16_t mediaPort = 0;
    int rtp = -1;
    int rtcp = -1;
    sockaddr_in forwardTo = {};
    std::atomic<bool> relayStop{false};
    std::thread relay;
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

// The answer's audio connection: the one format at the relay's sockets.
void OfferAudio(RouterPeer* r, QelSessionCapabilities* caps)
{
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelTransport* udp = QelTransportManagerGetTransport(QelTransportManagerGetDefault(), "UDP");
    QelConnection c;
    QelConnectionConstruct(&c, 1, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF, a);
    for (int32_t component : {QEL_COMPONENT_RTP, QEL_COMPONENT_RTCP})
    {
        const std::string text =
            "127.0.0.1:" + std::to_string(r->mediaPort + (component == QEL_COMPONENT_RTCP ? 1 : 0));
        QelTransportAddress address;
        QelTransportAddressConstructFromString(&address, udp, text.c_str(), text.size());
        QelComponent part;
        QelComponentConstruct(&part, component, nullptr, a);
        QelComponentAddAddress(&part, &address);
        QelConnectionAddComponent(&c, &part);
        QelComponentDestruct(&part);
        QelTransportAddressDestruct(&address);
    }
    QelMedia m;
    QelMediaConstruct(&m, r->payloadType, r->codec.c_str(), a);
    QelMediaSetClockRate(&m, r->clockRate);
    m.numberOfChannels = r->channels;
    QelVector_QelMedia media;
    QelVector_QelMediaConstructDefault(&media, a);
    QelVector_QelMediaPushBack(&media, &m);
    QelConnectionSetMedia(&c, &media);
    QelVector_QelConnection connections;
    QelVector_QelConnectionConstructDefault(&connections, a);
    QelVector_QelConnectionPushBack(&connections, &c);
    QelSessionCapabilitiesDestruct(caps);
    QelSessionCapabilitiesConstruct(caps, nullptr, &connections, 0, true, a);
    QelVector_QelConnectionDestruct(&connections);
    QelVector_QelMediaDestruct(&media);
    QelMediaDestruct(&m);
    QelConnectionDestruct(&c);
}

int BindUdp(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// RTP is passed on as it came; RTCP is read and dropped.
void Relay(RouterPeer* r)
{
    pollfd fds[2] = {{r->rtp, POLLIN, 0}, {r->rtcp, POLLIN, 0}};
    char packet[2048];
    while (!r->relayStop.load())
    {
        if (poll(fds, 2, 20) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
        {
            const ssize_t n = recv(r->rtp, packet, sizeof packet, 0);
            if (n > 0)
                sendto(r->rtp, packet, static_cast<size_t>(n), 0,
                       reinterpret_cast<const sockaddr*>(&r->forwardTo), sizeof r->forwardTo);
        }
        if (fds[1].revents & POLLIN)
            recv(r->rtcp, packet, sizeof packet, 0);
    }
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
    if (r->forwarding)
        OfferAudio(r, &caps);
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

// A router shows the member's audio: its encoder sends from then on.
void ShowAudioSources(QelSession* session)
{
    QelSessionCapabilities caps;
    QelSessionCapabilitiesConstructDefault(&caps, QelMallocAllocatorGetDefault());
    if (QelSessionGetRemoteCapabilities(session, &caps))
    {
        const QelVector_QelSource* sources = QelSessionCapabilitiesGetSources(&caps);
        for (size_t i = 0; sources != nullptr && i < QelVector_QelSourceSize(sources); ++i)
            if (QelSourceGetType(&sources->begin[i]) == QEL_SOURCETYPE_AUDIO)
                QelSessionShowSource(session, QelSourceGetId(&sources->begin[i]), nullptr);
    }
    QelSessionCapabilitiesDestruct(&caps);
}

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
        if (accepted && r->forwarding)
            ShowAudioSources(session);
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

bool RouterPeerForwardAudio(RouterPeer* r, uint32_t payloadType, const char* codec,
                            uint32_t clockRate, uint32_t channels, uint16_t mediaPort,
                            uint16_t forwardPort)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->forwarding)
        return false;
    r->rtp = BindUdp(mediaPort);
    r->rtcp = BindUdp(static_cast<uint16_t>(mediaPort + 1));
    if (r->rtp < 0 || r->rtcp < 0)
    {
        if (r->rtp >= 0)
            close(r->rtp);
        if (r->rtcp >= 0)
            close(r->rtcp);
        r->rtp = r->rtcp = -1;
        return false;
    }
    r->payloadType = payloadType;
    r->codec = codec;
    r->clockRate = clockRate;
    r->channels = channels;
    r->mediaPort = mediaPort;
    r->forwardTo.sin_family = AF_INET;
    r->forwardTo.sin_port = htons(forwardPort);
    inet_pton(AF_INET, "127.0.0.1", &r->forwardTo.sin_addr);
    r->forwarding = true;
    r->relay = std::thread(Relay, r);
    return true;
}

void RouterPeerDestroy(RouterPeer* r)
{
    if (r->relay.joinable())
    {
        r->relayStop = true;
        r->relay.join();
        close(r->rtp);
        close(r->rtcp);
    }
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
