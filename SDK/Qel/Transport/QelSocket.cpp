// The socket wrapper: opening, binding, options and the status mapping, and
// the system-call wrappers that repeat interrupted calls.
#include "QelSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "QelTransportInternal.h"
#include "QelTransportTesting.h"

namespace
{

// Indexed directly by QelSocketStatus, so the order must match the QEL_SOCKETSTATUS_ numbers in
// the header: entry 7 is "Would block" because that status is 7. The 28 entries cover 0 to 27.
// Miscellaneous error, 28, has no entry and gets its text from the range check in
// QelSocketStatusToStr.
const char* const kStatusTexts[] = {
    "OK",
    "Not initialized",
    "Family not supported",
    "Socket type not supported",
    "Protocol not supported",
    "Address in use",
    "Address not available",
    "Would block",
    "In progress",
    "Network down",
    "Network unreachable",
    "Host down",
    "Host unreachable",
    "Connection timed out",
    "Connection refused",
    "Not connected",
    "Invalid socket",
    "Socket shut down",
    "Message too big",
    "Connection reset",
    "Connection aborted",
    "Not enough memory",
    "Interrupted",
    "No buffer space",
    "Permission denied",
    "Too many open sockets",
    "No such socket exists",
    "Protocol option not supported",
};

// Null means the real recvfrom is used. It is atomic because QelSocketRecvFrom_ may read it on one
// thread while another thread swaps it.
std::atomic<QelSocketRecvFromFn> g_recvFromHook{nullptr};

// The I/O wrappers return the byte count as int32_t with -1 for an error, so one call may not move
// more than INT32_MAX bytes. A request of 3000000000 is passed on as 2147483647; without the cut a
// large count could turn negative in the cast and look like a failure.
size_t ClampLength(size_t length)
{
    return length > static_cast<size_t>(INT32_MAX) ? static_cast<size_t>(INT32_MAX) : length;
}

// Reads errno without clearing it, so the result only means something directly after a call that
// failed. After a success it may still report an older error.
QelSocketStatus MapErrno()
{
    return QelSocketErrorCodeToStatus(errno);
}

QelSocketStatus GetIntOption(QelSocket* socket, int level, int option, int32_t* value)
{
    int v = 0;
    socklen_t length = sizeof(v);
    // On failure *value is left as the caller had it, so the status must be checked before the
    // value is used.
    if (!QelSocketGetSocketOption_(socket->handle, level, option, &v, &length))
        return MapErrno();
    *value = v;
    return QEL_SOCKETSTATUS_OK;
}

QelSocketStatus SetIntOption(QelSocket* socket, int level, int option, int32_t value)
{
    int v = value;
    if (!QelSocketSetSocketOption_(socket->handle, level, option, &v, sizeof(v)))
        return MapErrno();
    return QEL_SOCKETSTATUS_OK;
}

// Shared by the local and remote address queries. A failed system call gives the mapped errno, for
// example Not connected when a socket without a peer is asked for its remote address. An address
// that QelSocketAddress cannot represent gives Family not supported, although the call itself
// succeeded.
QelSocketStatus GetAddress(QelSocket* socket, QelSocketAddress* address, bool remote)
{
    struct sockaddr_storage storage;
    std::memset(&storage, 0, sizeof(storage));
    socklen_t length = sizeof(storage);
    auto* record = reinterpret_cast<struct sockaddr*>(&storage);
    bool ok = remote ? QelSocketGetPeerName_(socket->handle, record, &length)
                     : QelSocketGetSockName_(socket->handle, record, &length);
    if (!ok)
        return MapErrno();
    if (!QelSocketAddressAssignFromSockaddr(address, record))
        return QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED;
    return QEL_SOCKETSTATUS_OK;
}

QelSocketStatus SetFileStatusFlag(QelSocket* socket, bool nonblocking)
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is changed. The two calls are not one atomic step: a flag changed by another
    // thread in between would be lost.
    int flags = fcntl(socket->handle, F_GETFL);
    if (flags < 0)
        return MapErrno();
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(socket->handle, F_SETFL, flags) < 0)
        return MapErrno();
    return QEL_SOCKETSTATUS_OK;
}

} // namespace

bool QelSocketInit()
{
    // The system's sockets need no process-wide start-up, so there is nothing that can fail here
    // and nothing for QelSocketUninit to undo.
    return true;
}

void QelSocketUninit() {}

// ---------------------------------------------------------------- socket objects

QelSocket* QelSocketConstruct(QelSocket* socket, int32_t family, int32_t type, int32_t protocol)
{
    QelLogCategory category = QelTransportGetLogCategory();
    // The family number goes to the system unchanged, so the QEL_IPADDRESSFAMILY_ constants have
    // to equal the system's own address family numbers. When the open fails the handle stays -1,
    // and the family and precedence fields are not written.
    socket->handle = QelSocketOpen_(family, type, protocol);
    if (socket->handle < 0)
    {
        QEL_LOG_ERROR(category, "Socket %p open (family=%u, type=%u, proto=%u) failed: %s",
                      static_cast<void*>(socket), family, type, protocol,
                      QelSocketStatusToStr(QelSocketGetLastError_()));
        return nullptr;
    }
    QEL_LOG_DEBUG(category, "Socket %p open (family=%u, type=%u, proto=%u) succeeded, handle=%d",
                  static_cast<void*>(socket), family, type, protocol, socket->handle);
    // Kept because QelSocketSetPrecedence and QelSocketGetPrecedence choose between the IPv4 and
    // the IPv6 option by it.
    socket->family = family;
    if (family == QEL_IPADDRESSFAMILY_IPV6)
    {
        // IPv4 traffic must never arrive on an IPv6 socket.
        int on = 1;
        // Done here, before the caller can bind, because Linux refuses to change this option on a
        // socket that is already bound.
        if (!QelSocketSetSocketOption_(socket->handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)))
        {
            // Taken before the handle is closed, since logging and close may both overwrite errno.
            // A system that does not know the option (status 27) is tolerated and the socket is
            // kept; any other error abandons the construction.
            QelSocketStatus status = QelSocketGetLastError_();
            if (status != QEL_SOCKETSTATUS_PROTOCOL_OPTION_NOT_SUPPORTED)
            {
                QEL_LOG_ERROR(category,
                              "Socket %p (family=%u, type=%u, proto=%u; handle %d) set "
                              "IPV6_V6ONLY failed: %s",
                              static_cast<void*>(socket), family, type, protocol, socket->handle,
                              QelSocketStatusToStr(status));
                QelSocketClose_(socket->handle);
                socket->handle = -1;
                return nullptr;
            }
        }
    }
    // -1 lies outside the range 0 to 63, so it cannot equal a real request. If the field started
    // at 0, a first QelSocketSetPrecedence with 0 would return OK without ever setting the option.
    socket->precedence = -1;
    return socket;
}

QelSocket* QelSocketConstructWithoutQos(QelSocket* socket, int32_t family, int32_t type,
                                        int32_t protocol)
{
    return QelSocketConstruct(socket, family, type, protocol);
}

QelSocket* QelSocketConstructQos_(QelSocket* socket)
{
    // Touches nothing but the precedence, so the handle and family must already be filled in for
    // the later option calls to work.
    socket->precedence = -1;
    return socket;
}

QelSocket* QelSocketConstructNoQos_(QelSocket* socket)
{
    socket->precedence = -1;
    return socket;
}

void QelSocketDestruct(QelSocket* socket)
{
    // The handle is replaced by -1 so that a later use fails with a bad descriptor error instead
    // of reaching an unrelated file that has been given the same number.
    QelSocketClose_(socket->handle);
    socket->handle = -1;
}

QelSocketStatus QelSocketBind(QelSocket* socket, const QelSocketAddress* address)
{
    QelLogCategory category = QelTransportGetLogCategory();
    struct sockaddr_storage storage;
    // Goes in as the capacity of the storage; the value left after the conversion is the length
    // handed to bind.
    socklen_t length = sizeof(storage);
    auto* record = reinterpret_cast<struct sockaddr*>(&storage);
    QelSocketStatus status = QEL_SOCKETSTATUS_OK;
    if (!QelSocketAddressGetSockaddr(address, record, &length))
        status = QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED;
    else if (!QelSocketBind_(socket->handle, record, length))
        status = QelSocketGetLastError_();
    // Both kinds of failure end here: an address that cannot be converted and a refused bind. The
    // handle stays open in either case, so the caller still has to destruct the socket.
    if (status != QEL_SOCKETSTATUS_OK)
    {
        // An address of another family has no text: say which family it was.
        char text[QEL_SOCKETADDRESS_STRING_SIZE];
        int32_t family = address->ipAddress.family;
        if (family == QEL_IPADDRESSFAMILY_IPV4 || family == QEL_IPADDRESSFAMILY_IPV6)
            QelSocketAddressAsStr(address, text, sizeof(text));
        else
            std::snprintf(text, sizeof(text), "(family %d)", family);
        QEL_LOG_ERROR(category, "Bind error on socket %p for addr %s: %s",
                      static_cast<void*>(socket), text, QelSocketStatusToStr(status));
        return status;
    }
    QEL_LOG_DEBUG(category, "Socket %p (handle %d) bind complete", static_cast<void*>(socket),
                  socket->handle);
    // The address is only needed for the log line, so the extra system call is skipped when nobody
    // listens at this level.
    if (QelLogHasListener(QEL_LOG_LEVEL_INFO, category))
    {
        // Shows the port the system chose for port 0.
        QelSocketAddress bound;
        // Gives the address a defined value first, because the status of the query below is not
        // looked at and the text is formatted either way.
        QelSocketAddressConstructDefault(&bound);
        QelSocketGetLocalAddr(socket, &bound);
        char text[QEL_SOCKETADDRESS_STRING_SIZE];
        QelSocketAddressAsStr(&bound, text, sizeof(text));
        QEL_LOG_INFO(category, "Socket %p (handle %d) bound to %s", static_cast<void*>(socket),
                     socket->handle, text);
    }
    return QEL_SOCKETSTATUS_OK;
}

QelSocketStatus QelSocketGetLocalAddr(QelSocket* socket, QelSocketAddress* address)
{
    return GetAddress(socket, address, false);
}

QelSocketStatus QelSocketGetRemoteAddr(QelSocket* socket, QelSocketAddress* address)
{
    return GetAddress(socket, address, true);
}

QelSocketStatus QelSocketGetLocalAddrs(QelSocket* socket, QelVector_QelSocketAddress* addresses)
{
    // Cleared before the query, so a failure leaves the vector empty rather than holding old
    // addresses. QelSocketGetRemoteAddrs does not clear, and on a failed query leaves the vector
    // as it was.
    QelVector_QelSocketAddressClear(addresses);
    QelSocketAddress address;
    QelSocketStatus status = QelSocketGetLocalAddr(socket, &address);
    if (status != QEL_SOCKETSTATUS_OK)
        return status;
    if (!QelVector_QelSocketAddressPushBack(addresses, &address))
        return QEL_SOCKETSTATUS_NOT_ENOUGH_MEMORY;
    return QEL_SOCKETSTATUS_OK;
}

QelSocketStatus QelSocketGetRemoteAddrs(QelSocket* socket, QelVector_QelSocketAddress* addresses)
{
    QelSocketAddress address;
    QelSocketStatus status = QelSocketGetRemoteAddr(socket, &address);
    if (status != QEL_SOCKETSTATUS_OK)
        return status;
    if (!QelVector_QelSocketAddressPushBack(addresses, &address))
        return QEL_SOCKETSTATUS_NOT_ENOUGH_MEMORY;
    return QEL_SOCKETSTATUS_OK;
}

QelSocketStatus QelSocketShutdown(QelSocket* socket, int32_t how)
{
    // Shutting down does not release the descriptor; QelSocketDestruct is still needed afterwards.
    return QelSocketShutdown_(socket->handle, how) ? QEL_SOCKETSTATUS_OK : MapErrno();
}

QelSocketStatus QelSocketSetSendBufferSize(QelSocket* socket, int32_t size)
{
    // Linux doubles the requested size for its own bookkeeping and limits it by a system maximum,
    // so reading the size back usually gives a different number: 65536 may come back as 131072.
    return SetIntOption(socket, SOL_SOCKET, SO_SNDBUF, size);
}

QelSocketStatus QelSocketGetSendBufferSize(QelSocket* socket, int32_t* size)
{
    return GetIntOption(socket, SOL_SOCKET, SO_SNDBUF, size);
}

QelSocketStatus QelSocketSetReceiveBufferSize(QelSocket* socket, int32_t size)
{
    return SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, size);
}

QelSocketStatus QelSocketGetReceiveBufferSize(QelSocket* socket, int32_t* size)
{
    return GetIntOption(socket, SOL_SOCKET, SO_RCVBUF, size);
}

QelSocketStatus QelSocketSetPrecedence(QelSocket* socket, int32_t precedence)
{
    if (precedence == socket->precedence)
        return QEL_SOCKETSTATUS_OK;
    // Remembered whatever the outcome, so asking again for the same value
    // succeeds without a system call.
    socket->precedence = precedence;
    // The six precedence bits sit above the two ECN bits: 46 becomes 46 << 2 = 184. The mask drops
    // higher bits, so 64 is sent as 0, while the field above remembers the unmasked 64.
    int32_t trafficClass = (precedence & 63) << 2;
    if (socket->family == QEL_IPADDRESSFAMILY_IPV6)
        return SetIntOption(socket, IPPROTO_IPV6, IPV6_TCLASS, trafficClass);
    if (socket->family == QEL_IPADDRESSFAMILY_IPV4)
        return SetIntOption(socket, IPPROTO_IP, IP_TOS, trafficClass);
    return QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED;
}

QelSocketStatus QelSocketGetPrecedence(QelSocket* socket, int32_t* precedence)
{
    int32_t trafficClass = 0;
    QelSocketStatus status;
    if (socket->family == QEL_IPADDRESSFAMILY_IPV6)
        status = GetIntOption(socket, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass);
    else if (socket->family == QEL_IPADDRESSFAMILY_IPV4)
        status = GetIntOption(socket, IPPROTO_IP, IP_TOS, &trafficClass);
    else
        return QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED;
    // Undoes the shift of QelSocketSetPrecedence: 184 >> 2 gives 46, and the ECN bits fall away.
    // The value comes from the system, not from the remembered field, and *precedence is untouched
    // on failure.
    if (status == QEL_SOCKETSTATUS_OK)
        *precedence = (trafficClass & 0xff) >> 2;
    return status;
}

QelSocketStatus QelSocketSetBackgroundable(QelSocket*, bool)
{
    return QEL_SOCKETSTATUS_OK;
}

QelSocketStatus QelSocketGetBackgroundable(QelSocket*, bool* backgroundable)
{
    *backgroundable = true;
    return QEL_SOCKETSTATUS_OK;
}

QelSocketStatus QelSocketSetBlockingMode(QelSocket* socket)
{
    return SetFileStatusFlag(socket, false);
}

QelSocketStatus QelSocketSetNonblockingMode(QelSocket* socket)
{
    return SetFileStatusFlag(socket, true);
}

QelSocketStatus QelSocketGetSocketType(QelSocket* socket, int32_t* type)
{
    // Yields the system's type number, such as SOCK_STREAM; the close-on-exec flag added when
    // opening is not part of it.
    return GetIntOption(socket, SOL_SOCKET, SO_TYPE, type);
}

QelSocketStatus QelSocketGetLastError(QelSocket* socket)
{
    int pending = 0;
    socklen_t length = sizeof(pending);
    // Two different errors can be returned: errno when the query itself fails, otherwise the error
    // stored on the socket, which is OK when none is pending.
    if (!QelSocketGetSocketOption_(socket->handle, SOL_SOCKET, SO_ERROR, &pending, &length))
        return MapErrno();
    return QelSocketErrorCodeToStatus(pending);
}

QelSocketStatus QelSocketGetLastError_()
{
    return MapErrno();
}

QelSocketStatus QelSocketErrorCodeToStatus(int errorCode)
{
    switch (errorCode)
    {
    case 0:
        return QEL_SOCKETSTATUS_OK;
    case EPFNOSUPPORT:
    case EAFNOSUPPORT:
        return QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED;
    case ESOCKTNOSUPPORT:
        return QEL_SOCKETSTATUS_SOCKET_TYPE_NOT_SUPPORTED;
    case EPROTONOSUPPORT:
        return QEL_SOCKETSTATUS_PROTOCOL_NOT_SUPPORTED;
    case EADDRINUSE:
        return QEL_SOCKETSTATUS_ADDRESS_IN_USE;
    case EADDRNOTAVAIL:
        return QEL_SOCKETSTATUS_ADDRESS_NOT_AVAILABLE;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so this case covers both; a second label
    // would not compile.
    case EAGAIN:
        return QEL_SOCKETSTATUS_WOULD_BLOCK;
    case EINPROGRESS:
        return QEL_SOCKETSTATUS_IN_PROGRESS;
    case ENETDOWN:
        return QEL_SOCKETSTATUS_NETWORK_DOWN;
    case ENETUNREACH:
        return QEL_SOCKETSTATUS_NETWORK_UNREACHABLE;
    case EHOSTDOWN:
        return QEL_SOCKETSTATUS_HOST_DOWN;
    case EHOSTUNREACH:
        return QEL_SOCKETSTATUS_HOST_UNREACHABLE;
    case ETIMEDOUT:
        return QEL_SOCKETSTATUS_CONNECTION_TIMED_OUT;
    case ECONNREFUSED:
        return QEL_SOCKETSTATUS_CONNECTION_REFUSED;
    case ENOTCONN:
        return QEL_SOCKETSTATUS_NOT_CONNECTED;
    case ENOTSOCK:
        return QEL_SOCKETSTATUS_INVALID_SOCKET;
    case ESHUTDOWN:
        return QEL_SOCKETSTATUS_SOCKET_SHUT_DOWN;
    case EMSGSIZE:
        return QEL_SOCKETSTATUS_MESSAGE_TOO_BIG;
    case ECONNRESET:
        return QEL_SOCKETSTATUS_CONNECTION_RESET;
    case ECONNABORTED:
        return QEL_SOCKETSTATUS_CONNECTION_ABORTED;
    case ENOMEM:
        return QEL_SOCKETSTATUS_NOT_ENOUGH_MEMORY;
    case EINTR:
        return QEL_SOCKETSTATUS_INTERRUPTED;
    case ENOBUFS:
        return QEL_SOCKETSTATUS_NO_BUFFER_SPACE;
    case EPERM:
    case EACCES:
        return QEL_SOCKETSTATUS_PERMISSION_DENIED;
    case ENFILE:
    case EMFILE:
        return QEL_SOCKETSTATUS_TOO_MANY_OPEN_SOCKETS;
    case ENOENT:
        return QEL_SOCKETSTATUS_NO_SUCH_SOCKET;
    case ENOPROTOOPT:
        return QEL_SOCKETSTATUS_PROTOCOL_OPTION_NOT_SUPPORTED;
    default:
        QEL_LOG_DEBUG(QelTransportGetLogCategory(), "Unmapped socket error code %d", errorCode);
        return QEL_SOCKETSTATUS_MISCELLANEOUS_ERROR;
    }
}

const char* QelSocketStatusToStr(QelSocketStatus status)
{
    // Status 28 and negative values both end here, so the table is never read out of bounds. The
    // text returned is static and must not be freed.
    if (status < 0 || static_cast<size_t>(status) >= sizeof(kStatusTexts) / sizeof(kStatusTexts[0]))
        return "Miscellaneous error";
    return kStatusTexts[status];
}

// ---------------------------------------------------------------- system-call wrappers

int32_t QelSocketOpen_(int32_t family, int32_t type, int32_t protocol)
{
    // Children started by the process never inherit the network's sockets.
    return socket(family, type | SOCK_CLOEXEC, protocol);
}

bool QelSocketClose_(int32_t handle)
{
    // Not repeated after EINTR, unlike the I/O wrappers: Linux has already released the descriptor
    // by then, and a second close could hit a number just reused by another thread.
    return close(handle) == 0;
}

bool QelSocketBind_(int32_t handle, const struct sockaddr* address, socklen_t length)
{
    return bind(handle, address, length) == 0;
}

bool QelSocketListen_(int32_t handle, int32_t backlog)
{
    return listen(handle, backlog) == 0;
}

bool QelSocketShutdown_(int32_t handle, int32_t how)
{
    return shutdown(handle, how) == 0;
}

bool QelSocketGetSockName_(int32_t handle, struct sockaddr* address, socklen_t* length)
{
    return getsockname(handle, address, length) == 0;
}

bool QelSocketGetPeerName_(int32_t handle, struct sockaddr* address, socklen_t* length)
{
    return getpeername(handle, address, length) == 0;
}

bool QelSocketSetSocketOption_(int32_t handle, int32_t level, int32_t option, const void* value,
                               socklen_t length)
{
    return setsockopt(handle, level, option, value, length) == 0;
}

bool QelSocketGetSocketOption_(int32_t handle, int32_t level, int32_t option, void* value,
                               socklen_t* length)
{
    return getsockopt(handle, level, option, value, length) == 0;
}

bool QelSocketConnect_(int32_t handle, const struct sockaddr* address, socklen_t length)
{
    if (connect(handle, address, length) == 0)
        return true;
    // Here connect is not simply called again after EINTR, because the attempt is already under
    // way and a second call would report EALREADY. A non-blocking socket normally leaves here with
    // EINPROGRESS, so false may mean "started" and the caller has to look at the mapped status.
    if (errno != EINTR)
        return false;
    // The connect goes on in the background; wait until it is decided. poll
    // serves every descriptor number (select's sets end at 1024).
    struct pollfd entry;
    entry.fd = handle;
    entry.events = POLLOUT;
    entry.revents = 0;
    int ready;
    do
        ready = poll(&entry, 1, -1);
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (entry.revents & POLLOUT) != 0;
}

int32_t QelSocketAccept_(int32_t handle, struct sockaddr* address, socklen_t* length)
{
    // Linux does not pass the listening socket's O_NONBLOCK on to the accepted one, so the new
    // handle starts in blocking mode. Close-on-exec is set in the same call, leaving no gap in
    // which a child process could inherit it.
    int32_t accepted;
    do
        accepted = accept4(handle, address, length, SOCK_CLOEXEC);
    while (accepted < 0 && errno == EINTR);
    return accepted;
}

int32_t QelSocketRecv_(int32_t handle, void* buffer, size_t length, int32_t flags)
{
    // A result of 0 is not an error: on a stream it means the peer has finished sending. On a
    // non-blocking socket with no data the loop ends at once with -1 and errno EAGAIN, which maps
    // to Would block.
    ssize_t n;
    do
        n = recv(handle, buffer, ClampLength(length), flags);
    while (n < 0 && errno == EINTR);
    return static_cast<int32_t>(n);
}

int32_t QelSocketSend_(int32_t handle, const void* buffer, size_t length, int32_t flags)
{
    // Repeating cannot send data twice, because EINTR is only reported when nothing was
    // transferred; an interruption after some bytes returns their count. That count may be less
    // than length, and sending the rest is up to the caller. MSG_NOSIGNAL turns a closed peer into
    // an EPIPE error instead of a signal that would end the process by default.
    ssize_t n;
    do
        n = send(handle, buffer, ClampLength(length), flags | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return static_cast<int32_t>(n);
}

int32_t QelSocketRecvFrom_(int32_t handle, void* buffer, size_t length, int32_t flags,
                           struct sockaddr* address, socklen_t* addressLength)
{
    // Read once, so all repeats within this call use the same function even if the hook is swapped
    // meanwhile. A hook has to behave like recvfrom: on a negative result it must set errno, since
    // EINTR makes the loop call it again.
    QelSocketRecvFromFn hook = g_recvFromHook.load(std::memory_order_acquire);
    ssize_t n;
    do
        n = hook ? hook(handle, buffer, ClampLength(length), flags, address, addressLength)
                 : recvfrom(handle, buffer, ClampLength(length), flags, address, addressLength);
    while (n < 0 && errno == EINTR);
    return static_cast<int32_t>(n);
}

int32_t QelSocketSendTo_(int32_t handle, const void* buffer, size_t length, int32_t flags,
                         const struct sockaddr* address, socklen_t addressLength)
{
    ssize_t n;
    do
        n = sendto(handle, buffer, ClampLength(length), flags | MSG_NOSIGNAL, address,
                   addressLength);
    while (n < 0 && errno == EINTR);
    return static_cast<int32_t>(n);
}

int32_t QelSocketSendMsg_(int32_t handle, const struct msghdr* message, int32_t flags)
{
    // The buffer sizes are inside the message, so ClampLength is not applied here as it is in the
    // other send wrappers.
    ssize_t n;
    do
        n = sendmsg(handle, message, flags | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return static_cast<int32_t>(n);
}

void QelSocketSetRecvFromForTesting(QelSocketRecvFromFn fn)
{
    // The release store pairs with the acquire load in QelSocketRecvFrom_, so data prepared before
    // the hook is installed is visible when the hook runs. Passing null restores recvfrom; a call
    // already in progress finishes with the function it loaded.
    g_recvFromHook.store(fn, std::memory_order_release);
}
