// The router's ICE presence: host candidates on loopback and the answers to
// the connectivity checks sent to them. As an ICE-lite agent it never
// checks itself; it answers every binding request whose USERNAME starts
// with its own fragment and whose MESSAGE-INTEGRITY verifies with its
// password.
#include "RouterMediaInternal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Stun/QelStunMessage.h"
#include "SDK/Qel/Transport/QelTransportManager.h"

namespace
{

const char kUfrag[] = "router";
const char kPassword[] = "router-ice-password-0123"; // at least 22 characters
constexpr int kConnections = 3;                      // video, audio, application

QelAllocator* Allocator()
{
    return QelMallocAllocatorGetDefault();
}

struct Port
{
    int fd;
    uint16_t port;
    uint32_t connectionId;
    int32_t component; // QEL_COMPONENT_RTP or QEL_COMPONENT_RTCP
};

} // namespace

struct RouterMedia
{
    std::function<void(const std::string&)> event;
    std::vector<Port> ports;
    std::set<std::string> told;
    std::atomic<bool> relaying{false};
    std::vector<std::vector<sockaddr_in>> seen;    // per socket, by the serving thread only
    std::vector<std::vector<sockaddr_in>> senders; // whose packets were relayed
    std::atomic<bool> stopping{false};
    std::thread thread;
};

namespace
{

// The success response to a check on our credentials, or nothing;
// *nominated tells whether the check nominated its pair.
bool Answer(const uint8_t* bytes, size_t length, const sockaddr_in& from, QelDataBuffer* out,
            bool* nominated)
{
    QelAllocator* a = Allocator();
    QelDataBuffer received;
    if (QelDataBufferConstruct(&received, length, a) == nullptr)
        return false;
    QelDataBufferWriteBytes(&received, bytes, length);
    QelStunMessage request;
    bool errorResponse = false;
    bool answered = false;
    if (QelStunMessageConstructFromBuffer(&request, &received, true, &errorResponse, a) != nullptr)
    {
        bool ours = false;
        QelVector_QelStunAttribute* attributes = QelStunMessageGetAttributes(&request);
        for (const QelStunAttribute* at = attributes->begin; at != attributes->end; ++at)
        {
            if (QelStunAttributeGetType(at) == QEL_STUN_ATTRIBUTE_UseCandidate)
                *nominated = true;
            if (QelStunAttributeGetType(at) == QEL_STUN_ATTRIBUTE_Username)
            {
                const QelDataBuffer* name = QelStunAttributeGetData(at);
                const size_t n = std::strlen(kUfrag);
                ours = QelDataBufferGetLength(name) > n &&
                       std::memcmp(QelDataBufferGetDataConst(name), kUfrag, n) == 0 &&
                       QelDataBufferGetDataConst(name)[n] == ':';
            }
        }
        QelStunMessage response;
        if (!errorResponse && ours &&
            QelStunMessageGetMethod(&request) == QEL_STUN_METHOD_Binding &&
            QelStunMessageGetClass(&request) == QEL_STUN_MESSAGE_CLASS_Request &&
            QelStunMessageCheckMessageIntegrity(&request, &received, kPassword,
                                                std::strlen(kPassword)) &&
            QelStunMessageConstructResponse(&response, QEL_STUN_MESSAGE_CLASS_SuccessResponse,
                                            &request, a) != nullptr)
        {
            QelSocketAddress mapped;
            QelSocketAddressConstructFromSockaddr(&mapped,
                                                  reinterpret_cast<const sockaddr*>(&from));
            QelStunAttribute xorMapped;
            answered =
                QelStunAttributeConstructXorMappedAddress(
                    &xorMapped, &mapped, QelStunMessageGetTransactionId(&request), a) != nullptr;
            if (answered)
            {
                answered = QelStunMessageAddAttribute(&response, &xorMapped) &&
                           QelStunMessageAddMessageIntegrity(&response, kPassword,
                                                             std::strlen(kPassword), false, a) &&
                           QelStunMessageEncode(&response, out, a);
                QelStunAttributeDestruct(&xorMapped);
            }
            QelSocketAddressDestruct(&mapped);
            QelStunMessageDestruct(&response);
        }
        QelStunMessageDestruct(&request);
    }
    QelDataBufferDestruct(&received);
    return answered;
}

bool Same(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Adds the address to the list unless it is there already; true when added.
bool Note(std::vector<sockaddr_in>* list, const sockaddr_in& from)
{
    if (std::any_of(list->begin(), list->end(),
                    [&](const sockaddr_in& a) { return Same(a, from); }))
        return false;
    list->push_back(from);
    return true;
}

// RTP and RTCP (version 2) from one member go to the others on the socket. A
// member is known on a socket by the address its checks and packets come
// from: one that only receives is known from its connectivity checks.
void Relay(RouterMedia* m, size_t i, const uint8_t* bytes, size_t length, const sockaddr_in& from)
{
    if (length < 4)
        return;
    Note(&m->seen[i], from);
    if (Note(&m->senders[i], from))
        m->event("relaying " + std::to_string(m->ports[i].connectionId) +
                 (m->ports[i].component == QEL_COMPONENT_RTP ? " rtp from " : " rtcp from ") +
                 std::to_string(ntohs(from.sin_port)));
    for (const sockaddr_in& to : m->seen[i])
        if (!Same(to, from))
            sendto(m->ports[i].fd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
}

void Serve(RouterMedia* m)
{
    std::vector<pollfd> fds;
    for (const Port& p : m->ports)
        fds.push_back({p.fd, POLLIN, 0});
    while (!m->stopping.load())
    {
        if (poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i)
        {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            uint8_t bytes[1500];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(fds[i].fd, bytes, sizeof bytes, 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0)
                continue;
            if ((bytes[0] >> 6) == 2) // RTP or RTCP; connectivity checks start with 00
            {
                if (m->relaying.load())
                    Relay(m, i, bytes, static_cast<size_t>(n), from);
                continue;
            }
            QelDataBuffer response;
            QelDataBufferConstruct(&response, 0, Allocator());
            bool nominated = false;
            if (Answer(bytes, static_cast<size_t>(n), from, &response, &nominated))
            {
                sendto(fds[i].fd, QelDataBufferGetDataConst(&response),
                       QelDataBufferGetLength(&response), 0,
                       reinterpret_cast<const sockaddr*>(&from), fromLength);
                Note(&m->seen[i], from);
                const std::string where =
                    std::to_string(m->ports[i].connectionId) +
                    (m->ports[i].component == QEL_COMPONENT_RTP ? " rtp" : " rtcp");
                for (const std::string& e : {"checked " + where, "nominated " + where})
                    if ((e[0] == 'c' || nominated) && m->told.insert(e).second)
                        m->event(e);
            }
            QelDataBufferDestruct(&response);
        }
    }
}

int OpenLoopbackSocket(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// One host candidate: our socket, as ICE names it.
bool AddCandidate(QelComponent* component, uint16_t port)
{
    QelTransport* udp = QelTransportManagerGetTransport(QelTransportManagerGetDefault(), "UDP");
    const std::string text = "127.0.0.1:" + std::to_string(port);
    QelTransportAddress address;
    if (udp == nullptr ||
        QelTransportAddressConstructFromString(&address, udp, text.c_str(), text.size()) == nullptr)
        return false;
    // Host type preference 126, local preference 65535, then the component.
    const uint32_t priority = (126u << 24) | (65535u << 8) | (256u - 1 - component->type);
    const bool added = QelTransportAddressSetType(&address, QEL_TRANSPORT_ADDRESS_TYPE_Host) &&
                       QelTransportAddressSetFoundation(&address, "1", Allocator()) &&
                       QelTransportAddressSetPriority(&address, priority) &&
                       QelComponentAddAddress(component, &address);
    QelTransportAddressDestruct(&address);
    return added;
}

} // namespace

RouterMedia* RouterMediaCreate(std::function<void(const std::string&)> event)
{
    auto* m = new RouterMedia;
    m->event = std::move(event);
    for (uint32_t id = 1; id <= kConnections; ++id)
        for (int32_t component : {QEL_COMPONENT_RTP, QEL_COMPONENT_RTCP})
        {
            uint16_t port = 0;
            const int fd = OpenLoopbackSocket(&port);
            if (fd < 0)
            {
                RouterMediaDestroy(m);
                return nullptr;
            }
            m->ports.push_back({fd, port, id, component});
        }
    m->seen.resize(m->ports.size());
    m->senders.resize(m->ports.size());
    m->thread = std::thread(Serve, m);
    return m;
}

void RouterMediaDestroy(RouterMedia* m)
{
    m->stopping.store(true);
    if (m->thread.joinable())
        m->thread.join();
    for (const Port& p : m->ports)
        close(p.fd);
    delete m;
}

bool RouterMediaAnswer(RouterMedia* m, const QelVector_QelConnection* offered,
                       QelVector_QelConnection* answer)
{
    bool ok = true;
    for (const QelConnection* o = offered->begin; o != offered->end; ++o)
    {
        const uint32_t id = QelConnectionGetId(o);
        if (id < 1 || id > kConnections)
            continue;
        QelConnection c;
        if (QelConnectionConstruct(&c, id, QelConnectionGetSourceType(o),
                                   QelConnectionGetProfile(o), Allocator()) == nullptr)
            return false;
        ok = ok && QelConnectionSetUsername(&c, kUfrag) && QelConnectionSetPassword(&c, kPassword);
        QelConnectionSetLite(&c, true);
        if (const QelVector_QelMedia* media = QelConnectionGetMediaConst(o))
            ok = ok && QelConnectionSetMedia(&c, media);
        for (const Port& p : m->ports)
        {
            if (p.connectionId != id)
                continue;
            QelComponent component;
            if (QelComponentConstruct(&component, p.component, nullptr, Allocator()) == nullptr)
            {
                ok = false;
                continue;
            }
            ok =
                ok && AddCandidate(&component, p.port) && QelConnectionAddComponent(&c, &component);
            QelComponentDestruct(&component);
        }
        ok = ok && QelVector_QelConnectionPushBack(answer, &c);
        QelConnectionDestruct(&c);
    }
    return ok;
}

void RouterMediaRelay(RouterMedia* m)
{
    m->relaying.store(true);
}

uint16_t RouterMediaPort(RouterMedia* m, uint32_t connectionId, int32_t component)
{
    for (const Port& p : m->ports)
        if (p.connectionId == connectionId && p.component == component)
            return p.port;
    return 0;
}
