// The UDP transport: engine choice, the receive callback, single sockets
// and RTP/RTCP port pairs, and sending to a connection's address.
#include "QelUdpTransport.h"

#include <cstring>

#include "QelTransportAddress.h"
#include "QelTransportInternal.h"
#include "QelTransportSocketOptionsInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// Carries datagrams between UDP sockets and the transport plug-in interface, through one function
// table each for the transport, its sockets and its connections. Creating a socket binds a port,
// picks a lightly loaded engine and prepares a listener. Start gives that listener to the engine,
// whose callback reads a datagram into the engine's buffer and passes it to the receiver. A
// connection is a remote address that sends through its socket. Connections must be destroyed
// before their socket, and sockets before the transport, because each reaches its allocator
// through its parent.
constexpr size_t kMaxDatagram = QEL_UDP_TRANSPORT_BUFFER_SIZE - 1;
// Caps the cost of a crowded range: OpenSocket makes at most 64 further tries after its first, and
// OpenSocketPair at most 64 per range.
constexpr int kMaxAttempts = 64;
// The pair search works on an even number of ports, so a span below 130 has at most 128 ports, or
// 64 pairs, and each pair gets one attempt. Larger spans use kMaxAttempts.
constexpr int kSmallRange = 130;
// Start of the range tried when 0 to 65535 gave no pair. Being nonzero, it also ends the recursion
// in OpenSocketPair, which falls back only when low is 0.
constexpr uint16_t kFallbackMin = 49152;

inline QelLogCategory Category()
{
    return QelTransportGetLogCategory();
}

} // namespace

// One allocation holds the bound socket, its listener and the links the callback needs. The engine
// and transport are borrowed, and the receiver is null except between Start and Stop.
struct QelUdpSocket
{
    QelTransportSocket base; // first member
    QelSocket socket;
    QelSocketListener listener;
    QelTransportReceiver* receiver;
    QelUdpTransportEngine* engine;
    QelUdpTransport* transport;
};

// Holds no system socket of its own: sends go through the QelUdpSocket it points to, so several
// connections can share one port.
struct QelUdpConnection
{
    QelTransportConnection base; // first member
    QelSocketAddress remoteAddress;
    QelUdpSocket* socket;
};

namespace
{

// Declared ahead of their definitions because NewSocket and CreateConnection need the table
// addresses, while the tables need the functions defined below.
extern const QelTransportPlugIn kTransportTable;
extern const QelTransportSocketPlugIn kSocketTable;
extern const QelTransportConnectionPlugIn kConnectionTable;

const auto TransportOf = QelTransportConcrete_<QelUdpTransport, QelTransport>;
const auto SocketOf = QelTransportConcrete_<QelUdpSocket, QelTransportSocket>;
const auto ConnectionOf = QelTransportConcrete_<QelUdpConnection, QelTransportConnection>;

// The comparison ranks engines by bytes received and breaks ties by socket count. With 500 bytes
// each, an engine with 2 sockets ranks before one with 3; with 400 against 500 bytes the socket
// counts do not matter.
QelUdpTransportEngine* PickEngine(QelUdpTransport* t)
{
    return QelTransportPickEngine_(
        t->engines, t->engineCount, &t->statisticsMutex,
        [](size_t i, const QelUdpTransportEngine* e)
        {
            QEL_LOG_DEBUG(Category(), "UDP Engine %u: Sockets: %3d. Packets: %5u. Bytes: %7u.",
                          static_cast<unsigned>(i), e->sockets, e->packets,
                          static_cast<unsigned>(e->bytes));
        },
        [](const QelUdpTransportEngine* e, const QelUdpTransportEngine* b)
        { return e->bytes < b->bytes || (e->bytes == b->bytes && e->sockets < b->sockets); },
        "Selected UDP engine %d");
}

// WireSocket adds 1 and DestroySocket takes it back. A socket that failed to open was not counted,
// so it goes through FreeSocket instead.
void CountSockets(QelUdpTransport* t, QelUdpTransportEngine* e, int32_t delta)
{
    QelMutexLocker lock(&t->statisticsMutex);
    e->sockets += delta;
}

// One datagram from the socket into the engine's buffer, to the receiver.
void OnDatagram(QelSocketListener*, const QelTransportPacketInfo* info, void* data)
{
    auto* s = static_cast<QelUdpSocket*>(data);
    // Taken from the socket up front because the statistics update below runs after the receiver
    // callback, when s may be gone.
    QelUdpTransport* t = s->transport;
    QelUdpTransportEngine* e = s->engine;
    size_t length = 0;
    QelSocketAddress from;
    QelSocketStatus status =
        QelSocketRecvFrom(&s->socket, e->buffer, kMaxDatagram, 0, &length, &from);
    if (status != QEL_SOCKETSTATUS_OK)
    {
        // Nothing there after all: no error. A reset or refusal reports an
        // earlier send to a closed port.
        if (status == QEL_SOCKETSTATUS_WOULD_BLOCK || status == QEL_SOCKETSTATUS_INTERRUPTED)
            return;
        if (status == QEL_SOCKETSTATUS_CONNECTION_RESET ||
            status == QEL_SOCKETSTATUS_CONNECTION_REFUSED)
            QEL_LOG_DEBUG(Category(), "Normal error receiving packet: %s",
                          QelSocketStatusToStr(status));
        else
            QEL_LOG_ERROR(Category(), "Error receiving packet: %s", QelSocketStatusToStr(status));
        return;
    }
    // The read was limited to one byte less than the buffer, so this index is in range even for
    // the longest datagram. The terminator is not part of length.
    e->buffer[length] = 0;
    QelTransportAddress sender;
    // A datagram whose sender cannot be represented is dropped: it reaches neither the receiver
    // nor the counters.
    if (!QelTransportAddressConstructFromSocketAddress(&sender, &t->base, &from))
    {
        QEL_LOG_ERROR(Category(), "Error constructing transport address");
        return;
    }
    // The receiver may destroy the socket: it is not touched afterwards.
    QelTransportReceiverProcessPacket(s->receiver, &s->base, e->buffer, length, &t->base, &sender,
                                      info);
    {
        QelMutexLocker lock(&t->statisticsMutex);
        // Old counts decay before the new datagram is added, so it enters at its full length.
        QelTransportDecayCounts_(&e->packets, &e->bytes, &e->lastDecay,
                                 QelTimeGetCurrentMonotonicTime());
        ++e->packets;
        e->bytes += length;
    }
    QelTransportAddressDestruct(&sender);
}

// ---------------------------------------------------------------- opening sockets

// The outcome of one attempt: the port tried (or bound), and whether it was
// a random choice.
struct Attempt
{
    // After a failure, 0 means that no particular port was tried, and the callers then give up
    // instead of searching from it.
    uint16_t port;
    bool random;
};

// The pair search asks for kEven so that the port above can serve as its partner; single sockets
// use kAnyParity.
enum Parity
{
    kAnyParity,
    kEven,
    kOdd,
};

// Binds a UDP socket to the address's IP address and the port; the port
// bound is reported in attempt->port.
bool Bind(QelSocket* socket, const QelSocketAddress* address, uint16_t port, Attempt* attempt)
{
    QelSocketAddress local;
    QelSocketAddressConstructCopyWithPort(&local, address, port);
    // Set before the bind so that a failure reports the port that was requested; a successful bind
    // overwrites it. For a request of port 0 a failure therefore leaves 0.
    attempt->port = port;
    if (!QelSocketConstructUdp(socket, &local))
        return false;
    QelSocketAddress bound;
    if (QelSocketGetLocalAddr(socket, &bound) != QEL_SOCKETSTATUS_OK)
    {
        QEL_LOG_ERROR(Category(), "Unable to obtain socket local address");
        // The socket is already open here. Closing it keeps the rule that a false return leaves
        // nothing for the caller to destruct.
        QelSocketDestruct(socket);
        return false;
    }
    attempt->port = QelSocketAddressGetPort(&bound);
    return true;
}

// One attempt in the range, with the port choice of the range.
bool OpenSocketOnce(QelSocket* socket, const QelSocketAddress* address, uint16_t minPort,
                    uint16_t maxPort, Parity parity, Attempt* attempt)
{
    const uint16_t own = QelSocketAddressGetPort(address);
    attempt->random = false;
    // A port in the address wins over the range, and a range of one port leaves no choice. Both
    // count as not random, so OpenSocket does not move on to other ports.
    if (own != 0 || minPort == maxPort)
        return Bind(socket, address, own != 0 ? own : minPort, attempt);
    attempt->random = true;
    if (minPort == 0 && maxPort == 65535)
    {
        // The system's choice; a parity rule is checked afterwards.
        if (!Bind(socket, address, 0, attempt))
            return false;
        const bool odd = attempt->port & 1;
        if ((parity == kEven && odd) || (parity == kOdd && !odd))
        {
            // Only the socket is given up; attempt->port keeps the rejected number. OpenSocketPair
            // uses it to continue nearby, for example from 50001 to 50002.
            QelSocketDestruct(socket);
            return false;
        }
        return true;
    }
    uint16_t port;
    if (!QelTransportRandomPort_(minPort, maxPort, &port))
    {
        attempt->port = 0;
        return false;
    }
    if (parity == kEven)
        port &= static_cast<uint16_t>(~1u);
    else if (parity == kOdd)
        port |= 1;
    return Bind(socket, address, port, attempt);
}

// A single socket: one attempt, then the ports after a random one.
bool OpenSocket(QelSocket* socket, const QelSocketAddress* address, uint16_t minPort,
                uint16_t maxPort)
{
    QEL_ASSERT(minPort <= maxPort);
    Attempt attempt;
    if (OpenSocketOnce(socket, address, minPort, maxPort, kAnyParity, &attempt))
        return true;
    // A fixed port that is busy fails at once. So does a failed system choice over 0 to 65535,
    // which reports port 0.
    if (!attempt.random || attempt.port == 0)
        return false;
    // Computed as int, since the full range of 65536 ports does not fit in uint16_t. A range of
    // 5000 to 5009 allows 10 further tries.
    const int range = maxPort - minPort + 1;
    uint16_t port = attempt.port;
    for (int i = 0; i < (range < kMaxAttempts ? range : kMaxAttempts); ++i)
    {
        port = QelTransportNextPort_(port, minPort, maxPort);
        if (Bind(socket, address, port, &attempt))
            return true;
    }
    return false;
}

// Leaves both sockets open on success and neither on failure. If either address names a port, each
// socket is opened on its own and no parity is imposed; otherwise adjacent ports are searched for.
bool OpenSocketPair(QelSocket* socket1, QelSocket* socket2, const QelSocketAddress* address1,
                    const QelSocketAddress* address2, uint16_t minPort, uint16_t maxPort)
{
    const uint16_t port1 = QelSocketAddressGetPort(address1);
    QelSocketAddress derived;
    const QelSocketAddress* second = address2;
    // Address 1 supplies the IP address when address 2 is missing, or when only address 1 has a
    // port. Port 5000 then gives 5001 for the second socket; with no port at all the second stays
    // 0.
    if (!address2 || (port1 != 0 && QelSocketAddressGetPort(address2) == 0))
    {
        QelSocketAddressConstructCopyWithPort(&derived, address1,
                                              port1 != 0 ? static_cast<uint16_t>(port1 + 1) : 0);
        second = &derived;
    }
    if (port1 != 0 || QelSocketAddressGetPort(second) != 0)
    {
        if (!OpenSocket(socket1, address1, minPort, maxPort))
        {
            QEL_LOG_ERROR(Category(), "Unable to open receive socket 1.");
            return false;
        }
        if (!OpenSocket(socket2, second, minPort, maxPort))
        {
            QEL_LOG_ERROR(Category(), "Unable to open receive socket 2.");
            QelSocketDestruct(socket1);
            return false;
        }
        // Read back for the log line, because a socket without a fixed port learns its number only
        // from the bind.
        QelSocketAddress a, b;
        QelSocketGetLocalAddr(socket1, &a);
        QelSocketGetLocalAddr(socket2, &b);
        QEL_LOG_DEBUG(Category(), "Selected port pair: {%u, %u}", QelSocketAddressGetPort(&a),
                      QelSocketAddressGetPort(&b));
        return true;
    }

    // Both ports open: an even port for RTP and the next one for RTCP, on
    // address 1's IP address.
    const int low = (minPort + 1) & ~1;
    const int high = (maxPort & 1) ? maxPort : maxPort - 1;
    const int span = high >= low ? high - low + 1 : 0;
    const int attempts = span < kSmallRange ? span / 2 : kMaxAttempts;
    int next = 0;
    for (int i = 0; i < attempts; ++i)
    {
        Attempt attempt;
        // The first attempt picks the starting port at random or by the system's choice. Later
        // ones walk upward in steps of two and wrap to low.
        if (i == 0)
        {
            if (!OpenSocketOnce(socket1, address1, static_cast<uint16_t>(low),
                                static_cast<uint16_t>(high), kEven, &attempt))
            {
                // Without a concrete port there is no point to search from, so the failure is
                // final.
                if (attempt.port == 0 || !attempt.random)
                {
                    QEL_LOG_ERROR(Category(), "Unable to open receive socket 1.");
                    return false;
                }
                if (attempt.port & 1)
                {
                    QEL_LOG_DEBUG(Category(), "Rejecting odd port %d for receive socket 1.",
                                  attempt.port);
                    // One step up from an odd port reaches the next even one; the even case below
                    // needs two.
                    next = attempt.port + 1;
                }
                else
                {
                    QEL_LOG_DEBUG(Category(), "Unable to open receive socket 1 on port %d.",
                                  attempt.port);
                    next = attempt.port + 2;
                }
                if (next > high)
                    next = low;
                continue;
            }
        }
        else if (!Bind(socket1, address1, static_cast<uint16_t>(next), &attempt))
        {
            if (attempt.port == 0)
            {
                QEL_LOG_ERROR(Category(), "Unable to open receive socket 1.");
                return false;
            }
            QEL_LOG_DEBUG(Category(), "Unable to open receive socket 1 on port %d.", attempt.port);
            next = attempt.port + 2;
            if (next > high)
                next = low;
            continue;
        }
        const uint16_t rtp = attempt.port;
        Attempt rtcp;
        // The first port is even and high is odd when the search stays in its bounds, so the port
        // above it is still within the range.
        if (Bind(socket2, address1, static_cast<uint16_t>(rtp + 1), &rtcp))
        {
            QEL_LOG_DEBUG(Category(), "Selected port pair: {%u, %u}", rtp, rtcp.port);
            return true;
        }
        // The first port is useless without its neighbour, and socket1 must be closed before the
        // next round constructs it again. With 5004 bound and 5005 busy, the search moves on to
        // 5006.
        QelSocketDestruct(socket1);
        if (rtcp.port == 0)
        {
            QEL_LOG_ERROR(Category(), "Unable to open receive socket 2.");
            return false;
        }
        QEL_LOG_DEBUG(Category(), "Unable to open receive socket 2 on port %d.", rtcp.port);
        next = rtp + 2;
        if (next > high)
            next = low;
    }
    if (low == 0 && high == 65535)
        return OpenSocketPair(socket1, socket2, address1, address2, kFallbackMin, 65535);
    QEL_LOG_ERROR(Category(), "Unable to assign local port pair.");
    return false;
}

// ---------------------------------------------------------------- transport slots

QelUdpSocket* NewSocket(QelUdpTransport* t, QelUdpTransportEngine* engine)
{
    auto* s = static_cast<QelUdpSocket*>(QelAllocatorAllocate(t->allocator, sizeof(QelUdpSocket)));
    if (!s)
        return nullptr;
    std::memset(static_cast<void*>(s), 0, sizeof(*s));
    QelTransportSocketConstructBase(&s->base, &kSocketTable);
    s->transport = t;
    s->engine = engine;
    return s;
}

// Finishes a socket whose QelSocket is bound.
void WireSocket(QelUdpSocket* s)
{
    // A readiness report with nothing to read must not block the engine.
    QelSocketSetNonblockingMode(&s->socket);
    // The listener is built but not yet given to the engine, so no datagram is delivered before
    // Start has set a receiver.
    QelSocketListenerConstruct(&s->listener, &s->socket);
    QelSocketListenerSetCallbackWithPacketInfo(&s->listener, OnDatagram,
                                               QEL_SOCKET_LISTENER_CONDITION_READABLE, s);
    CountSockets(s->transport, s->engine, 1);
}

// Releases the base and the memory only. A caller whose QelSocket is open must close it and
// destruct the listener first, as DestroySocket does.
void FreeSocket(QelUdpSocket* s)
{
    QelTransportSocketDestructBase(&s->base);
    QelAllocatorDeallocate(s->transport->allocator, s, sizeof(*s));
}

QelTransportSocket* CreateSocket(QelTransport* transport, const QelTransportAddress* address)
{
    QelUdpTransport* t = TransportOf(transport);
    const QelSocketAddress* local = QelTransportAddressGetAddress(address);
    if (!local)
        return nullptr;
    QelUdpSocket* s = NewSocket(t, nullptr);
    if (!s)
        return nullptr;
    if (!OpenSocket(&s->socket, local, QelTransportAddressGetMinPort(address),
                    QelTransportAddressGetMaxPort(address)))
    {
        FreeSocket(s);
        return nullptr;
    }
    // Chosen after the bind, so a failed open costs no selection. It must precede WireSocket,
    // which counts the socket on this engine.
    s->engine = PickEngine(t);
    WireSocket(s);
    return &s->base;
}

bool CreateSocketPair(QelTransport* transport, const QelTransportAddress* address1,
                      const QelTransportAddress* address2, QelTransportSocket** out1,
                      QelTransportSocket** out2)
{
    QelUdpTransport* t = TransportOf(transport);
    *out1 = *out2 = nullptr;
    const QelSocketAddress* a1 = QelTransportAddressGetAddress(address1);
    if (!a1)
        return false;
    const QelSocketAddress* a2 = address2 ? QelTransportAddressGetAddress(address2) : nullptr;
    // Both sockets of a pair go on the same engine, and the port range comes from address 1 alone.
    QelUdpTransportEngine* engine = PickEngine(t);
    QelUdpSocket* s1 = NewSocket(t, engine);
    QelUdpSocket* s2 = s1 ? NewSocket(t, engine) : nullptr;
    // s2 is null when either allocation failed, so this one test covers both. OpenSocketPair
    // leaves no socket open on failure, which is why FreeSocket is enough here.
    if (!s2 ||
        !OpenSocketPair(&s1->socket, &s2->socket, a1, a2, QelTransportAddressGetMinPort(address1),
                        QelTransportAddressGetMaxPort(address1)))
    {
        if (s1)
            FreeSocket(s1);
        if (s2)
            FreeSocket(s2);
        return false;
    }
    WireSocket(s1);
    WireSocket(s2);
    *out1 = &s1->base;
    *out2 = &s2->base;
    return true;
}

void DestroySocket(QelTransport*, QelTransportSocket* socket)
{
    QelUdpSocket* s = SocketOf(socket);
    // Runs first because it needs the engine and transport links, which disappear with the memory.
    // The listener goes before the socket it watches.
    CountSockets(s->transport, s->engine, -1);
    QelSocketListenerDestruct(&s->listener);
    QelSocketDestruct(&s->socket);
    FreeSocket(s);
}

// ---------------------------------------------------------------- socket slots

void Start(QelTransportSocket* socket, QelTransportReceiver* receiver)
{
    QelUdpSocket* s = SocketOf(socket);
    // Set before the listener is added, since the engine may call OnDatagram as soon as it knows
    // the listener, and OnDatagram uses the receiver without a null check.
    s->receiver = receiver;
    QelSocketEngineAddListener(s->engine->engine, &s->listener);
}

void Stop(QelTransportSocket* socket)
{
    QelUdpSocket* s = SocketOf(socket);
    QelSocketListenerDestruct(&s->listener); // detaches
    s->receiver = nullptr;
}

// Nothing is sent: UDP has no handshake, so the connection reports connected at once. The status
// starts as closed so that both failure returns leave it that way.
QelTransportConnection* CreateConnection(QelTransportSocket* socket,
                                         const QelTransportAddress* remoteAddress, void*,
                                         QelConnectionStatus* status)
{
    QelUdpSocket* s = SocketOf(socket);
    *status = QEL_CONNECTIONSTATUS_CLOSED;
    const QelSocketAddress* remote = QelTransportAddressGetAddress(remoteAddress);
    if (!remote)
        return nullptr;
    auto* c = static_cast<QelUdpConnection*>(
        QelAllocatorAllocate(s->transport->allocator, sizeof(QelUdpConnection)));
    if (!c)
        return nullptr;
    QelTransportConnectionConstructBase(&c->base, &kConnectionTable);
    // Copied by value, so sends do not depend on remoteAddress staying alive.
    c->remoteAddress = *remote;
    c->socket = s;
    *status = QEL_CONNECTIONSTATUS_CONNECTED;
    return &c->base;
}

void DestroyConnection(QelTransportSocket* socket, QelTransportConnection* connection)
{
    QelTransportConnectionDestructBase(connection);
    // The base pointer can be freed with the size of the full struct because base is its first
    // member.
    QelAllocatorDeallocate(SocketOf(socket)->transport->allocator, connection,
                           sizeof(QelUdpConnection));
}

bool ToTransportAddress(QelUdpTransport* t, QelSocket* socket, QelTransportAddress* address)
{
    QelSocketAddress bound;
    if (QelSocketGetLocalAddr(socket, &bound) != QEL_SOCKETSTATUS_OK)
        return false;
    return QelTransportAddressConstructFromSocketAddress(address, &t->base, &bound) != nullptr;
}

bool SocketGetLocalAddress(QelTransportSocket* socket, QelTransportAddress* address)
{
    QelUdpSocket* s = SocketOf(socket);
    return ToTransportAddress(s->transport, &s->socket, address);
}

QelSocket* SystemSocket(QelTransportSocket* socket)
{
    return &SocketOf(socket)->socket;
}

typedef QelTransportSocketOptions_<QelTransportSocket, SystemSocket> Options;

// ---------------------------------------------------------------- connection slots

bool SendDatagram(QelUdpConnection* c, const struct iovec* buffers, size_t count)
{
    QelSocket* socket = &c->socket->socket;
    size_t sent = 0;
    QelSocketStatus status =
        count == 1 ? QelSocketSendTo(socket, buffers[0].iov_base, buffers[0].iov_len, 0, &sent,
                                     &c->remoteAddress)
                   : QelSocketSendMsg(socket, buffers, count, 0, &sent, &c->remoteAddress);
    if (status != QEL_SOCKETSTATUS_OK)
    {
        QEL_LOG_ERROR(Category(), "Error writing to UDP socket %d: %s (%d)", socket->handle,
                      QelSocketStatusToStr(status), status);
        return false;
    }
    return true;
}

bool Send(QelTransportConnection* connection, const void* data, size_t length)
{
    // iovec has no const pointer, hence the cast; the data is only read for sending.
    struct iovec buffer = {const_cast<void*>(data), length};
    return SendDatagram(ConnectionOf(connection), &buffer, 1);
}

bool SendMsg(QelTransportConnection* connection, const struct iovec* buffers, size_t count)
{
    return SendDatagram(ConnectionOf(connection), buffers, count);
}

bool GetLocalAddress(QelTransportConnection* connection, QelTransportAddress* address)
{
    QelUdpConnection* c = ConnectionOf(connection);
    return ToTransportAddress(c->socket->transport, &c->socket->socket, address);
}

bool GetRemoteAddress(QelTransportConnection* connection, QelTransportAddress* address)
{
    QelUdpConnection* c = ConnectionOf(connection);
    return QelTransportAddressConstructFromSocketAddress(address, &c->socket->transport->base,
                                                         &c->remoteAddress) != nullptr;
}

size_t GetRemoteAddressStr(QelTransportConnection* connection, char* buffer, size_t size)
{
    return QelSocketAddressAsStr(&ConnectionOf(connection)->remoteAddress, buffer, size);
}

// The entries are matched by position, so they must follow the member order of QelTransportPlugIn.
// The same holds for the two tables below.
const QelTransportPlugIn kTransportTable = {
    CreateSocket,
    CreateSocketPair,
    DestroySocket,
    QelTransportIpConstructDefaultAddress_,
    QelTransportIpConstructAddressFromSocketAddress_,
    QelTransportIpConstructAddressFromString_,
    nullptr,
    nullptr,
    nullptr,
    "UDP",
    0,
    1,
    1,
};

const QelTransportSocketPlugIn kSocketTable = {
    Start,
    Stop,
    CreateConnection,
    DestroyConnection,
    SocketGetLocalAddress,
    Options::GetSendBufferSize,
    Options::SetSendBufferSize,
    Options::GetRecvBufferSize,
    Options::SetRecvBufferSize,
    Options::GetPrecedence,
    Options::SetPrecedence,
    nullptr,
};

const QelTransportConnectionPlugIn kConnectionTable = {
    nullptr, nullptr, Send,    SendMsg, GetLocalAddress, GetRemoteAddress, GetRemoteAddressStr,
    nullptr, nullptr, nullptr, nullptr, nullptr,         nullptr,          nullptr,
    nullptr,
};

} // namespace

QelUdpTransport* QelUdpTransportConstruct(QelUdpTransport* transport, QelSocketEngine* engine,
                                          QelAllocator* allocator)
{
    return QelUdpTransportConstructEx(transport, &engine, 1, allocator);
}

QelUdpTransport* QelUdpTransportConstructEx(QelUdpTransport* t, QelSocketEngine** engines,
                                            size_t engineCount, QelAllocator* allocator)
{
    // Without an engine there would be nothing for PickEngine to choose from. A null return from
    // this method leaves nothing to destruct, as the mutex failure below releases the engine
    // array.
    if (engineCount == 0)
        return nullptr;
    std::memset(static_cast<void*>(t), 0, sizeof(*t));
    t->allocator = allocator;
    t->engines =
        QelTransportEnginesConstruct_<QelUdpTransportEngine>(allocator, engines, engineCount);
    if (!t->engines)
        return nullptr;
    if (!QelMutexConstruct(&t->statisticsMutex))
    {
        QelTransportEnginesDestruct_(allocator, t->engines, engineCount);
        return nullptr;
    }
    t->engineCount = engineCount;
    QelTransportConstructBase(&t->base, &kTransportTable);
    return t;
}

// Sockets must be gone by now, since DestroySocket still uses the mutex, the engine records and
// the allocator.
void QelUdpTransportDestruct(QelUdpTransport* t)
{
    QelMutexDestruct(&t->statisticsMutex);
    QelTransportEnginesDestruct_(t->allocator, t->engines, t->engineCount);
    QelTransportDestructBase(&t->base);
}

QelTransport* QelUdpTransportGetTransport(QelUdpTransport* t)
{
    return &t->base;
}

bool QelTransportIsQelUdp_(const QelTransport* transport)
{
    // Recognises the type by its createSocket function rather than by name, so another transport
    // that calls itself "UDP" does not match. Null gives false.
    return transport && transport->plugIn->createSocket == kTransportTable.createSocket;
}

// The result points into the connection and is valid only while that lives. SendDatagram reads the
// address on each send, so changing it redirects later datagrams. The connection must be a UDP
// one, as the cast relies on it.
QelSocketAddress* QelUdpConnectionGetRemoteSocketAddress_(QelTransportConnection* connection)
{
    return &ConnectionOf(connection)->remoteAddress;
}
