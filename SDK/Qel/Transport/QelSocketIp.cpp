// The TCP and UDP operations on a QelSocket: client, server, accepted and
// datagram sockets, connecting, and the send and receive calls of the
// transports.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "QelSocket.h"
#include "QelTransportInternal.h"

namespace
{

// Wraps the system's socket calls, turning each result into a QelSocketStatus or, in the functions
// that return a QelSocket, into a null pointer. Addresses are translated on the way: ToSockaddr
// turns a QelSocketAddress into the system's record before connecting or sending, and
// QelSocketAddressAssignFromSockaddr turns a peer's record back after accepting or receiving. A
// server socket is constructed, bound and listening before Accept can take connections from it,
// while a client is constructed and then connected. The send and receive calls share one contract:
// the status tells success, and the byte count leaves through a pointer that is zero on failure.
constexpr int32_t kListenBacklog = 64;

// The system record of an address; false when the family has none.
bool ToSockaddr(const QelSocketAddress* address, struct sockaddr_storage* storage,
                socklen_t* length)
{
    *length = sizeof(*storage);
    // The length goes in as the room in storage; callers then hand the resulting value to the
    // system together with the record.
    return QelSocketAddressGetSockaddr(address, reinterpret_cast<struct sockaddr*>(storage),
                                       length) != nullptr;
}

QelSocketStatus LastStatus()
{
    // Call this straight after the failing operation, since a later call that fails can replace
    // the last error.
    return QelSocketGetLastError_();
}

// Opens a socket of the type and binds it; closes it again on failure.
QelSocket* OpenBound(QelSocket* socket, const QelSocketAddress* address, int32_t type,
                     int32_t protocol)
{
    // When construction fails there is nothing to destruct, so only the bind failure below has to
    // clean up.
    if (!QelSocketConstruct(socket, address->ipAddress.family, type, protocol))
        return nullptr;
    if (QelSocketBind(socket, address) != QEL_SOCKETSTATUS_OK)
    {
        QelSocketDestruct(socket);
        return nullptr;
    }
    return socket;
}

// Takes one pending connection and builds a socket around its descriptor. The new socket gets its
// family from the listener, not from the peer's record. On failure the result is null and status
// holds the reason; on success status is OK and remoteAddress holds the peer.
QelSocket* Accept(QelSocket* socket, QelSocket* listeningSocket, QelSocketAddress* remoteAddress,
                  QelSocketStatus* status)
{
    QelLogCategory category = QelTransportGetLogCategory();
    struct sockaddr_storage storage;
    // Zeroed so that the family reads as unspecified, not as stack garbage, should the system
    // leave the record unfilled.
    std::memset(&storage, 0, sizeof(storage));
    socklen_t length = sizeof(storage);
    auto* record = reinterpret_cast<struct sockaddr*>(&storage);
    int32_t handle = QelSocketAccept_(listeningSocket->handle, record, &length);
    // Nothing has been written to the socket yet, so this path leaves it as the caller passed it
    // and has nothing to destruct.
    if (handle < 0)
    {
        *status = LastStatus();
        return nullptr;
    }
    socket->handle = handle;
    socket->family = listeningSocket->family;
    QelSocketConstructQos_(socket);
    if (!QelSocketAddressAssignFromSockaddr(remoteAddress, record))
    {
        // The connection is already accepted here, so the new socket has to be destructed or its
        // descriptor would stay open with no owner.
        QelSocketDestruct(socket);
        *status = QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED;
        return nullptr;
    }
    *status = QEL_SOCKETSTATUS_OK;
    // The address is turned into text only when somebody listens at this level, which keeps that
    // cost off the ordinary accept path.
    if (QelLogHasListener(QEL_LOG_LEVEL_INFO, category))
    {
        char text[QEL_SOCKETADDRESS_STRING_SIZE];
        QelSocketAddressAsStr(remoteAddress, text, sizeof(text));
        QEL_LOG_INFO(category, "Socket %p received connection from %s. New socket:%p",
                     static_cast<void*>(listeningSocket), text, static_cast<void*>(socket));
    }
    return socket;
}

// Gathers several buffers into one sendmsg call, so that they leave as a single datagram on a UDP
// socket without being copied together first. An address that cannot be converted is refused
// before anything is sent.
QelSocketStatus SendMessage(QelSocket* socket, const struct iovec* buffers, size_t count,
                            int32_t flags, size_t* sent, const QelSocketAddress* destination)
{
    *sent = 0;
    struct sockaddr_storage storage;
    socklen_t length = 0;
    if (!ToSockaddr(destination, &storage, &length))
        return QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED;
    struct msghdr message;
    // Zeroing also clears the control data fields, so no ancillary data goes out with the message.
    std::memset(&message, 0, sizeof(message));
    message.msg_name = &storage;
    message.msg_namelen = length;
    // The msghdr field is not const because receiving uses the same structure; sendmsg only reads
    // the buffers.
    message.msg_iov = const_cast<struct iovec*>(buffers);
    message.msg_iovlen = count;
    int32_t n = QelSocketSendMsg_(socket->handle, &message, flags);
    if (n < 0)
        return LastStatus();
    *sent = static_cast<size_t>(n);
    return QEL_SOCKETSTATUS_OK;
}

} // namespace

// Binds to the given local address before any connect, so the connection leaves from that address
// and port. The family is taken from the address.
QelSocket* QelSocketConstructTcpClient(QelSocket* socket, const QelSocketAddress* localAddress)
{
    return OpenBound(socket, localAddress, SOCK_STREAM, IPPROTO_TCP);
}

QelSocket* QelSocketConstructTcpClientWithoutQos(QelSocket* socket,
                                                 const QelSocketAddress* localAddress)
{
    return QelSocketConstructTcpClient(socket, localAddress);
}

QelSocket* QelSocketConstructTcpClientAny(QelSocket* socket, int32_t family)
{
    // No bind happens here: the system picks the local address and port when the socket connects.
    return QelSocketConstruct(socket, family, SOCK_STREAM, IPPROTO_TCP);
}

QelSocket* QelSocketConstructTcpClientAnyWithoutQos(QelSocket* socket, int32_t family)
{
    return QelSocketConstructTcpClientAny(socket, family);
}

QelSocket* QelSocketConstructTcpServer(QelSocket* socket, const QelSocketAddress* localAddress,
                                       bool reuseAddress)
{
    // Unlike the client, the server goes through the construction without Qos and does its own
    // bind, because the reuse option has to be set in between.
    if (!QelSocketConstructWithoutQos(socket, localAddress->ipAddress.family, SOCK_STREAM,
                                      IPPROTO_TCP))
        return nullptr;
    int on = 1;
    // The order matters: SO_REUSEADDR counts only if set before bind, and the address must be
    // bound before listen, or the system would choose a port. Each step runs only if the one
    // before it succeeded, and the first failure leads to the single cleanup below. Without
    // reuseAddress the option call is skipped.
    if ((reuseAddress &&
         !QelSocketSetSocketOption_(socket->handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on))) ||
        QelSocketBind(socket, localAddress) != QEL_SOCKETSTATUS_OK ||
        QelSocketListen(socket, kListenBacklog) != QEL_SOCKETSTATUS_OK)
    {
        QelSocketDestruct(socket);
        return nullptr;
    }
    return socket;
}

QelSocket* QelSocketConstructAccept(QelSocket* socket, QelSocket* listeningSocket,
                                    QelSocketAddress* remoteAddress, QelSocketStatus* status)
{
    return Accept(socket, listeningSocket, remoteAddress, status);
}

QelSocket* QelSocketConstructAcceptWithoutQos(QelSocket* socket, QelSocket* listeningSocket,
                                              QelSocketAddress* remoteAddress,
                                              QelSocketStatus* status)
{
    return Accept(socket, listeningSocket, remoteAddress, status);
}

QelSocketStatus QelSocketConnect(QelSocket* socket, const QelSocketAddress* remoteAddress)
{
    QelLogCategory category = QelTransportGetLogCategory();
    struct sockaddr_storage storage;
    socklen_t length = 0;
    if (!ToSockaddr(remoteAddress, &storage, &length))
        return QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED;
    QelSocketStatus status = QEL_SOCKETSTATUS_OK;
    // The status is taken before the logging below, whose own calls could replace the last error.
    // A failed connect leaves the socket constructed, so the caller still has to destruct it.
    if (!QelSocketConnect_(socket->handle, reinterpret_cast<struct sockaddr*>(&storage), length))
        status = LastStatus();
    if (QelLogHasListener(QEL_LOG_LEVEL_INFO, category))
    {
        char text[QEL_SOCKETADDRESS_STRING_SIZE];
        QelSocketAddressAsStr(remoteAddress, text, sizeof(text));
        QEL_LOG_INFO(category, "Socket %p connecting to %s. (%s)", static_cast<void*>(socket), text,
                     QelSocketStatusToStr(status));
    }
    return status;
}

QelSocketStatus QelSocketListen(QelSocket* socket, int32_t backlog)
{
    return QelSocketListen_(socket->handle, backlog) ? QEL_SOCKETSTATUS_OK : LastStatus();
}

QelSocketStatus QelSocketRecv(QelSocket* socket, void* buffer, size_t size, int32_t flags,
                              size_t* length)
{
    // A result of zero counts as success: on a stream socket recv returns 0 once the peer has shut
    // down its side, so callers must read OK with a length of 0 as the end of the stream.
    int32_t n = QelSocketRecv_(socket->handle, buffer, size, flags);
    if (n < 0)
    {
        *length = 0;
        return LastStatus();
    }
    *length = static_cast<size_t>(n);
    return QEL_SOCKETSTATUS_OK;
}

QelSocketStatus QelSocketSend(QelSocket* socket, const void* data, size_t length, int32_t flags,
                              size_t* sent)
{
    // The system may take fewer bytes than offered. If 1000 are passed and 600 accepted, the
    // status is OK and sent is 600; sending the other 400 is up to the caller.
    int32_t n = QelSocketSend_(socket->handle, data, length, flags);
    if (n < 0)
    {
        *sent = 0;
        return LastStatus();
    }
    *sent = static_cast<size_t>(n);
    return QEL_SOCKETSTATUS_OK;
}

QelSocketStatus QelSocketSetNoDelay(QelSocket* socket, bool on)
{
    // The option takes an int, so the bool is widened first. A value of 1 turns off Nagle's
    // algorithm, and small writes then go out without waiting for earlier data to be acknowledged.
    int value = on ? 1 : 0;
    return QelSocketSetSocketOption_(socket->handle, IPPROTO_TCP, TCP_NODELAY, &value,
                                     sizeof(value))
               ? QEL_SOCKETSTATUS_OK
               : LastStatus();
}

QelSocketStatus QelSocketGetNoDelay(QelSocket* socket, bool* on)
{
    int value = 0;
    socklen_t length = sizeof(value);
    // On failure the caller's flag keeps its old value, so check the status before reading it.
    if (!QelSocketGetSocketOption_(socket->handle, IPPROTO_TCP, TCP_NODELAY, &value, &length))
        return LastStatus();
    *on = value != 0;
    return QEL_SOCKETSTATUS_OK;
}

QelSocket* QelSocketConstructUdp(QelSocket* socket, const QelSocketAddress* localAddress)
{
    return OpenBound(socket, localAddress, SOCK_DGRAM, IPPROTO_UDP);
}

QelSocket* QelSocketConstructUdpAny(QelSocket* socket, int32_t family)
{
    // A family other than IPv6 is treated as IPv4. Port 0 in the bind lets the system pick a free
    // port.
    QelIpAddress any;
    if (family == QEL_IPADDRESSFAMILY_IPV6)
        QelIpAddressConstructV6(&any);
    else
        QelIpAddressConstructV4(&any);
    QelSocketAddress address;
    QelSocketAddressConstruct(&address, &any, 0);
    return QelSocketConstructUdp(socket, &address);
}

QelSocketStatus QelSocketRecvFrom(QelSocket* socket, void* buffer, size_t size, int32_t flags,
                                  size_t* length, QelSocketAddress* sender)
{
    struct sockaddr_storage storage;
    std::memset(&storage, 0, sizeof(storage));
    socklen_t addressLength = sizeof(storage);
    auto* record = reinterpret_cast<struct sockaddr*>(&storage);
    *length = 0;
    // An empty datagram is valid in UDP and comes back as OK with a length of 0; unlike on a
    // stream, it does not mean the end.
    int32_t n = QelSocketRecvFrom_(socket->handle, buffer, size, flags, record, &addressLength);
    if (n < 0)
        return LastStatus();
    // The buffer may already hold the payload at this point, but the length stays 0 because the
    // sender could not be expressed as a QelSocketAddress.
    if (!QelSocketAddressAssignFromSockaddr(sender, record))
        return QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED;
    *length = static_cast<size_t>(n);
    return QEL_SOCKETSTATUS_OK;
}

QelSocketStatus QelSocketSendTo(QelSocket* socket, const void* data, size_t length, int32_t flags,
                                size_t* sent, const QelSocketAddress* destination)
{
    *sent = 0;
    struct sockaddr_storage storage;
    socklen_t addressLength = 0;
    if (!ToSockaddr(destination, &storage, &addressLength))
        return QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED;
    // The destination is given per call, so one unconnected socket can serve many peers.
    int32_t n = QelSocketSendTo_(socket->handle, data, length, flags,
                                 reinterpret_cast<struct sockaddr*>(&storage), addressLength);
    if (n < 0)
        return LastStatus();
    *sent = static_cast<size_t>(n);
    return QEL_SOCKETSTATUS_OK;
}

QelSocketStatus QelSocketSendMsg(QelSocket* socket, const struct iovec* buffers, size_t count,
                                 int32_t flags, size_t* sent, const QelSocketAddress* destination)
{
    return SendMessage(socket, buffers, count, flags, sent, destination);
}

QelSocketStatus QelSocketUnconnect(QelSocket* socket)
{
    struct sockaddr unspecified;
    std::memset(&unspecified, 0, sizeof(unspecified));
    // Connecting a datagram socket to AF_UNSPEC dissolves its association, after which it can
    // receive from other peers again and needs a destination for each send.
    unspecified.sa_family = AF_UNSPEC;
    if (connect(socket->handle, &unspecified, sizeof(unspecified)) != 0)
        return LastStatus();
    return QEL_SOCKETSTATUS_OK;
}

QelSocketStatus QelSocketConstructPair(QelSocket* pair)
{
    int handles[2];
    // Both ends can read and write, and SOCK_CLOEXEC keeps them from leaking into programs started
    // by exec. On failure neither element of the pair is touched.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, handles) != 0)
        return LastStatus();
    for (int i = 0; i < 2; ++i)
    {
        // Only handle, family and precedence are set here, without going through
        // QelSocketConstruct. Each end owns its own descriptor and has to be destructed
        // separately.
        pair[i].handle = handles[i];
        pair[i].family = AF_UNIX;
        pair[i].precedence = -1;
    }
    return QEL_SOCKETSTATUS_OK;
}
