#pragma once
// QelSocket: the thin wrapper over one system socket that the socket engines
// and the TCP and UDP transports build on. IPv6 sockets are always
// IPv6-only. Every failure is a QelSocketStatus mapped from the system error
// number.
//
// The lower family (names ending in an underscore) wraps single system calls
// on raw handles for the socket engines and repeats calls interrupted by
// signals. Sends never raise SIGPIPE (MSG_NOSIGNAL).
//
// A socket has no lock: its owner serialises use. The system error number
// is per thread, so QelSocketGetLastError_ must follow the failing call on
// the same thread.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Transport/QelSocketAddress.h"

typedef int32_t QelSocketStatus;
#define QEL_SOCKETSTATUS_OK 0
#define QEL_SOCKETSTATUS_NOT_INITIALIZED 1
#define QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED 2
#define QEL_SOCKETSTATUS_SOCKET_TYPE_NOT_SUPPORTED 3
#define QEL_SOCKETSTATUS_PROTOCOL_NOT_SUPPORTED 4
#define QEL_SOCKETSTATUS_ADDRESS_IN_USE 5
#define QEL_SOCKETSTATUS_ADDRESS_NOT_AVAILABLE 6
#define QEL_SOCKETSTATUS_WOULD_BLOCK 7
#define QEL_SOCKETSTATUS_IN_PROGRESS 8
#define QEL_SOCKETSTATUS_NETWORK_DOWN 9
#define QEL_SOCKETSTATUS_NETWORK_UNREACHABLE 10
#define QEL_SOCKETSTATUS_HOST_DOWN 11
#define QEL_SOCKETSTATUS_HOST_UNREACHABLE 12
#define QEL_SOCKETSTATUS_CONNECTION_TIMED_OUT 13
#define QEL_SOCKETSTATUS_CONNECTION_REFUSED 14
#define QEL_SOCKETSTATUS_NOT_CONNECTED 15
#define QEL_SOCKETSTATUS_INVALID_SOCKET 16
#define QEL_SOCKETSTATUS_SOCKET_SHUT_DOWN 17
#define QEL_SOCKETSTATUS_MESSAGE_TOO_BIG 18
#define QEL_SOCKETSTATUS_CONNECTION_RESET 19
#define QEL_SOCKETSTATUS_CONNECTION_ABORTED 20
#define QEL_SOCKETSTATUS_NOT_ENOUGH_MEMORY 21
#define QEL_SOCKETSTATUS_INTERRUPTED 22
#define QEL_SOCKETSTATUS_NO_BUFFER_SPACE 23
#define QEL_SOCKETSTATUS_PERMISSION_DENIED 24
#define QEL_SOCKETSTATUS_TOO_MANY_OPEN_SOCKETS 25
#define QEL_SOCKETSTATUS_NO_SUCH_SOCKET 26
#define QEL_SOCKETSTATUS_PROTOCOL_OPTION_NOT_SUPPORTED 27
#define QEL_SOCKETSTATUS_MISCELLANEOUS_ERROR 28

struct QelSocket
{
    int32_t handle;     // the system descriptor
    int32_t family;     // QEL_IPADDRESSFAMILY_IPV4 or QEL_IPADDRESSFAMILY_IPV6
    int32_t precedence; // the last precedence asked for; -1 when none was set
};

// Module pair of the transport library's init table.
bool QelSocketInit();
void QelSocketUninit();

// ---------------------------------------------------------------- socket objects
// Opens the socket (an IPv6 socket IPv6-only); NULL on failure. The two are
// the same on this system.
QelSocket* QelSocketConstruct(QelSocket* socket, int32_t family, int32_t type, int32_t protocol);
QelSocket* QelSocketConstructWithoutQos(QelSocket* socket, int32_t family, int32_t type,
                                        int32_t protocol);
// Finish a record whose handle and family the caller filled (an accepted
// connection): precedence -1.
QelSocket* QelSocketConstructQos_(QelSocket* socket);
QelSocket* QelSocketConstructNoQos_(QelSocket* socket);
// Closes the handle.
void QelSocketDestruct(QelSocket* socket);

QelSocketStatus QelSocketBind(QelSocket* socket, const QelSocketAddress* address);
QelSocketStatus QelSocketGetLocalAddr(QelSocket* socket, QelSocketAddress* address);
QelSocketStatus QelSocketGetRemoteAddr(QelSocket* socket, QelSocketAddress* address);
// Empties the vector first, then appends the local address.
QelSocketStatus QelSocketGetLocalAddrs(QelSocket* socket, QelVector_QelSocketAddress* addresses);
// Appends the remote address to what the vector holds.
QelSocketStatus QelSocketGetRemoteAddrs(QelSocket* socket, QelVector_QelSocketAddress* addresses);
// how: SHUT_RD, SHUT_WR or SHUT_RDWR.
QelSocketStatus QelSocketShutdown(QelSocket* socket, int32_t how);

QelSocketStatus QelSocketSetSendBufferSize(QelSocket* socket, int32_t size);
QelSocketStatus QelSocketGetSendBufferSize(QelSocket* socket, int32_t* size);
QelSocketStatus QelSocketSetReceiveBufferSize(QelSocket* socket, int32_t size);
QelSocketStatus QelSocketGetReceiveBufferSize(QelSocket* socket, int32_t* size);

// Precedence 0..63 goes into the DSCP bits of the IPv4 type-of-service or
// the IPv6 traffic-class byte (shifted left by two; the ECN bits stay 0).
// The value is remembered even when the option fails, and asking again for
// the remembered value makes no system call.
QelSocketStatus QelSocketSetPrecedence(QelSocket* socket, int32_t precedence);
QelSocketStatus QelSocketGetPrecedence(QelSocket* socket, int32_t* precedence);

// No effect on this system: setting does nothing, reading yields true.
QelSocketStatus QelSocketSetBackgroundable(QelSocket* socket, bool backgroundable);
QelSocketStatus QelSocketGetBackgroundable(QelSocket* socket, bool* backgroundable);

QelSocketStatus QelSocketSetBlockingMode(QelSocket* socket);
QelSocketStatus QelSocketSetNonblockingMode(QelSocket* socket);
QelSocketStatus QelSocketGetSocketType(QelSocket* socket, int32_t* type);

// Reads and clears the socket's pending error (after a non-blocking connect).
QelSocketStatus QelSocketGetLastError(QelSocket* socket);
// The calling thread's current system error.
QelSocketStatus QelSocketGetLastError_();
// An unmapped number logs DEBUG "Unmapped socket error code %d" and gives 28.
QelSocketStatus QelSocketErrorCodeToStatus(int errorCode);
// "Miscellaneous error" for every value above 27.
const char* QelSocketStatusToStr(QelSocketStatus status);

// ---------------------------------------------------------------- TCP and UDP operations
// The "Construct" operations build the record in place and return it, or
// NULL after closing whatever they had opened. The QoS set-up has no effect
// on this system, so each pair of forms behaves the same.
//
// A stream socket of the address's family, bound to it.
QelSocket* QelSocketConstructTcpClient(QelSocket* socket, const QelSocketAddress* localAddress);
QelSocket* QelSocketConstructTcpClientWithoutQos(QelSocket* socket,
                                                 const QelSocketAddress* localAddress);
// An unbound stream socket of the family.
QelSocket* QelSocketConstructTcpClientAny(QelSocket* socket, int32_t family);
QelSocket* QelSocketConstructTcpClientAnyWithoutQos(QelSocket* socket, int32_t family);
// Bound (SO_REUSEADDR first when asked for; its failure fails the call) and
// listening with a backlog of 64.
QelSocket* QelSocketConstructTcpServer(QelSocket* socket, const QelSocketAddress* localAddress,
                                       bool reuseAddress);
// Accepts one connection of the listening socket and fills the peer's
// address. *status is OK, the accept error, or Family not supported when the
// peer's address has no representation (the new socket is then closed).
QelSocket* QelSocketConstructAccept(QelSocket* socket, QelSocket* listeningSocket,
                                    QelSocketAddress* remoteAddress, QelSocketStatus* status);
QelSocket* QelSocketConstructAcceptWithoutQos(QelSocket* socket, QelSocket* listeningSocket,
                                              QelSocketAddress* remoteAddress,
                                              QelSocketStatus* status);
// Starts a connect: In progress on a non-blocking socket.
QelSocketStatus QelSocketConnect(QelSocket* socket, const QelSocketAddress* remoteAddress);
QelSocketStatus QelSocketListen(QelSocket* socket, int32_t backlog);
// One receive or send; sizes above 2147483647 are cut to it. *length and
// *sent are 0 on error. Sends never raise SIGPIPE.
QelSocketStatus QelSocketRecv(QelSocket* socket, void* buffer, size_t size, int32_t flags,
                              size_t* length);
QelSocketStatus QelSocketSend(QelSocket* socket, const void* data, size_t length, int32_t flags,
                              size_t* sent);
QelSocketStatus QelSocketSetNoDelay(QelSocket* socket, bool on);
QelSocketStatus QelSocketGetNoDelay(QelSocket* socket, bool* on);
// A datagram socket bound to the address, or to the unspecified address of
// the family (IPv6 for IPv6, IPv4 for anything else) on port 0.
QelSocket* QelSocketConstructUdp(QelSocket* socket, const QelSocketAddress* localAddress);
QelSocket* QelSocketConstructUdpAny(QelSocket* socket, int32_t family);
// One datagram with its sender; Family not supported when the sender's
// address has no representation.
QelSocketStatus QelSocketRecvFrom(QelSocket* socket, void* buffer, size_t size, int32_t flags,
                                  size_t* length, QelSocketAddress* sender);
// One datagram; Family not supported when the destination cannot be
// converted. SendMsg gathers the buffers, in order, into one datagram.
QelSocketStatus QelSocketSendTo(QelSocket* socket, const void* data, size_t length, int32_t flags,
                                size_t* sent, const QelSocketAddress* destination);
QelSocketStatus QelSocketSendMsg(QelSocket* socket, const struct iovec* buffers, size_t count,
                                 int32_t flags, size_t* sent, const QelSocketAddress* destination);
// Dissolves a datagram socket's association with its peer.
QelSocketStatus QelSocketUnconnect(QelSocket* socket);
// Two connected local stream sockets (the socket engine's wake-up pair),
// precedence unset; otherwise the status of the failing system call.
QelSocketStatus QelSocketConstructPair(QelSocket* pair);

// ---------------------------------------------------------------- system-call wrappers
// Each takes a raw handle; true means the call succeeded.
int32_t QelSocketOpen_(int32_t family, int32_t type, int32_t protocol); // handle or -1
bool QelSocketClose_(int32_t handle);
bool QelSocketBind_(int32_t handle, const struct sockaddr* address, socklen_t length);
bool QelSocketListen_(int32_t handle, int32_t backlog);
bool QelSocketShutdown_(int32_t handle, int32_t how);
bool QelSocketGetSockName_(int32_t handle, struct sockaddr* address, socklen_t* length);
bool QelSocketGetPeerName_(int32_t handle, struct sockaddr* address, socklen_t* length);
bool QelSocketSetSocketOption_(int32_t handle, int32_t level, int32_t option, const void* value,
                               socklen_t length);
bool QelSocketGetSocketOption_(int32_t handle, int32_t level, int32_t option, void* value,
                               socklen_t* length);
// connect(); when a signal interrupts it, waits until the handle is
// writable (true) or reports an error (false). Any other failure is false
// with the system error left for QelSocketGetLastError_.
bool QelSocketConnect_(int32_t handle, const struct sockaddr* address, socklen_t length);
// Repeated while interrupted; the new handle or -1.
int32_t QelSocketAccept_(int32_t handle, struct sockaddr* address, socklen_t* length);
// Repeated while interrupted; lengths above 2147483647 are cut to it; the
// byte count or -1.
int32_t QelSocketRecv_(int32_t handle, void* buffer, size_t length, int32_t flags);
int32_t QelSocketSend_(int32_t handle, const void* buffer, size_t length, int32_t flags);
int32_t QelSocketRecvFrom_(int32_t handle, void* buffer, size_t length, int32_t flags,
                           struct sockaddr* address, socklen_t* addressLength);
int32_t QelSocketSendTo_(int32_t handle, const void* buffer, size_t length, int32_t flags,
                         const struct sockaddr* address, socklen_t addressLength);
int32_t QelSocketSendMsg_(int32_t handle, const struct msghdr* message, int32_t flags);
