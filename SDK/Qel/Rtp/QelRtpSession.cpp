/*
 * Runs one RTP session: a pair of RTP and RTCP paths, an RTCP session for reports and feedback,
 * and a crypto session when the connection asks for one. The paths are either the two components
 * of an ICE media stream or a socket pair of the session's own, chosen once at construction.
 * Construction also starts the session; QelRtpSessionSetDestinations then aims it at the remote
 * side, and transport or ICE callbacks report how that went. Stop says BYE and drops the
 * connections, and a stopped session can be started again. One mutex guards the changing state and
 * is shared with the RTCP session.
 */
#include <new>

#include "QelRtpLogInternal.h"
#include "QelRtpSessionInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// The slots are positional and must follow the order of QelTransportReceiverPlugIn. One constant
// table serves every session, because each callback finds its own session from the receiver
// pointer through SessionOf.
const QelTransportReceiverPlugIn kReceiverPlugIn = {
    QelRtpSessionOnNewConnection, QelRtpSessionOnConnectComplete, QelRtpSessionOnConnectionClosed,
    QelRtpSessionProcessData,     QelRtpSessionProcessPacket,
};

// IPv6 and UDP headers.
constexpr uint32_t kIpv6PacketOverhead = 48;
constexpr size_t kLatencyCapacity = 60;

// A null connection is accepted here and simply yields null descriptions further up, which is what
// lets QelRtpSessionSetDestinations work without a remote connection.
const QelComponent* ComponentOf(const QelConnection* connection, int32_t type)
{
    return connection ? QelConnectionGetComponentByType(connection, type) : nullptr;
}
const QelEncryptDescription* EncryptOf(const QelConnection* connection, int32_t type)
{
    const QelComponent* c = ComponentOf(connection, type);
    return c ? QelComponentGetEncryptDescription(c) : nullptr;
}
const QelAuthDescription* AuthOf(const QelConnection* connection, int32_t type)
{
    const QelComponent* c = ComponentOf(connection, type);
    return c ? QelComponentGetAuthDescription(c) : nullptr;
}

// One encryption or authentication description on either component is enough, so a connection that
// protects only RTCP still gets a crypto session.
bool UseCryptoSessionForConnection(const QelConnection* connection)
{
    for (int32_t type : {QEL_COMPONENT_RTP, QEL_COMPONENT_RTCP})
        if (EncryptOf(connection, type) || AuthOf(connection, type))
            return true;
    return false;
}

// Creates a crypto session and loads it with the keys of the local connection. The factory is a
// parameter, not read from the session, because QelRtpSessionSetRtpCryptoFactory tries a new
// factory while the old one is still in place. A session that rejects the local data goes back to
// the factory that made it.
QelRtpCryptoSession* StartCryptoSession(QelRtpSession* s, QelRtpCryptoFactory* factory)
{
    QelRtpCryptoSession* crypto = factory->ops->createSession(factory);
    if (crypto == nullptr)
        return nullptr;
    const QelConnection* c = &s->connection;
    if (!crypto->ops->setLocalCryptoData(
            crypto, QelConnectionGetSrtp(c), EncryptOf(c, QEL_COMPONENT_RTP),
            AuthOf(c, QEL_COMPONENT_RTP), EncryptOf(c, QEL_COMPONENT_RTCP),
            AuthOf(c, QEL_COMPONENT_RTCP)))
    {
        factory->ops->destroySession(factory, crypto);
        return nullptr;
    }
    return crypto;
}

// Relies on s->cryptoFactory still being the factory that created the session. The pointer is
// cleared, so a second call does nothing.
void DestroyCryptoSession(QelRtpSession* s)
{
    if (s->cryptoSession)
        s->cryptoFactory->ops->destroySession(s->cryptoFactory, s->cryptoSession);
    s->cryptoSession = nullptr;
}

// The cast holds only as long as the base receiver is the first member of QelRtpSessionReceiver_,
// since the transport is handed the address of that member.
QelRtpSession* SessionOf(QelTransportReceiver* receiver)
{
    return reinterpret_cast<QelRtpSessionReceiver_*>(receiver)->session;
}

// The address one port above `base` on the same IP address, built by the
// transport (or copied when it has no slot for it); NULL without a socket
// address or when the transport refuses.
QelTransportAddress* NextPortAddress(QelTransportAddress* out, const QelTransportAddress* base)
{
    const QelSocketAddress* sa = QelTransportAddressGetAddress(base);
    if (sa == nullptr)
        return nullptr;
    // Works on a copy, so the base address keeps its own port: a base on port 5004 gives 5005.
    QelSocketAddress next = *sa;
    QelSocketAddressSetPort(&next, static_cast<uint16_t>(QelSocketAddressGetPort(sa) + 1));
    return QelTransportAddressConstructFromSocketAddress(out, QelTransportAddressGetTransport(base),
                                                         &next);
}

void SocketAddressText(QelRtpSession* s, QelTransportSocket* socket, char* text, size_t size)
{
    // Terminated up front, so the buffer is a valid string even before an address has been written
    // to it.
    text[0] = '\0';
    QelTransportAddress address;
    if (!QelTransportSocketGetLocalAddress(socket, &address))
    {
        snprintf(text, size, "unknown address");
        return;
    }
    QelTransportAddressGetAddressAsStr(&address, text, size);
    QelTransportAddressDestruct(&address);
    (void)s;
}

// Opens the RTP and RTCP sockets as one pair on the transport of the default local RTP address.
// RTCP normally gets the next port, for example 5005 beside 5004. It gets the RTP address itself
// when the RTCP list is present but empty, when the RTP port is 0 and there is no number to add
// one to, or when there is no socket address at all. A null RTCP list therefore means the next
// port.
bool OpenOwnSockets(QelRtpSession* s, QelVector_QelTransportAddress* rtpLocalAddresses,
                    QelVector_QelTransportAddress* rtcpLocalAddresses)
{
    QelTransportAddress* rtpAddress =
        rtpLocalAddresses ? QelTransportAddressVectorGetDefaultAddress(rtpLocalAddresses) : nullptr;
    if (rtpAddress == nullptr)
        return false;
    // The local RTCP list is only asked whether it is empty: the RTCP socket
    // sits one port above the RTP socket unless told to share its address.
    QelTransportAddress rtcpStorage;
    const QelTransportAddress* rtcpAddress = rtpAddress;
    bool ownRtcpAddress = false;
    const QelSocketAddress* rtpSocketAddress = QelTransportAddressGetAddress(rtpAddress);
    if (!(rtcpLocalAddresses && QelVector_QelTransportAddressSize(rtcpLocalAddresses) == 0) &&
        rtpSocketAddress && QelSocketAddressGetPort(rtpSocketAddress) != 0)
    {
        if (NextPortAddress(&rtcpStorage, rtpAddress) == nullptr)
        {
            QEL_LOG_ERROR(g_qelRtpLog, "Unable to construct local RTCP transport address.");
            return false;
        }
        rtcpAddress = &rtcpStorage;
        // Marks the address as constructed, because only then may rtcpStorage be destructed after
        // the sockets are open.
        ownRtcpAddress = true;
    }
    // Stored before the sockets exist, as CloseOwnSockets and later connection records depend on
    // it.
    s->transport = QelTransportAddressGetTransport(rtpAddress);
    // Only a connection-oriented transport that keeps no packet boundaries needs framing.
    // QelRtpSessionStreamNew_ reads this flag to decide whether a connection gets a framer.
    s->framing = !QelTransportIsConnectionless(s->transport) && !QelTransportIsFramed(s->transport);
    const bool opened = QelTransportCreateSocketPair(s->transport, rtpAddress, rtcpAddress,
                                                     &s->rtpSocket, &s->rtcpSocket);
    // Released before the result is examined, so the success and failure paths both free it.
    if (ownRtcpAddress)
        QelTransportAddressDestruct(&rtcpStorage);
    if (!opened)
    {
        s->rtpSocket = s->rtcpSocket = nullptr;
        QEL_LOG_ERROR(g_qelRtpLog, "Unable to open local RTP and RTCP sockets.");
        return false;
    }
    // The address texts cost two lookups and are built only when someone listens at debug level.
    if (QelLogHasListener(QEL_LOG_LEVEL_DEBUG, g_qelRtpLog))
    {
        char rtpText[128];
        char rtcpText[128];
        SocketAddressText(s, s->rtpSocket, rtpText, sizeof(rtpText));
        SocketAddressText(s, s->rtcpSocket, rtcpText, sizeof(rtcpText));
        QEL_LOG_DEBUG(g_qelRtpLog, "Opened RTP ports: RTP=%s, RTCP=%s", rtpText, rtcpText);
    }
    // An IPv6 packet carries 40 octets of IP header and 8 of UDP, together 48. For other addresses
    // the overhead that the RTCP session already has is left alone.
    if (rtpSocketAddress && QelIpAddressIsV6(&rtpSocketAddress->ipAddress))
        QelRtcpSessionSetPacketOverhead(&s->rtcp, kIpv6PacketOverhead);
    return true;
}

// The sockets go back to the transport that opened them, so this may run only after OpenOwnSockets
// has succeeded.
void CloseOwnSockets(QelRtpSession* s)
{
    QelTransportDestroySocket(s->transport, s->rtcpSocket);
    QelTransportDestroySocket(s->transport, s->rtpSocket);
    s->rtcpSocket = s->rtpSocket = nullptr;
}

// The ICE media stream, or the RTCP and then the RTP socket.
void ReleaseTransport(QelRtpSession* s)
{
    // useIce is fixed at construction, so this takes the same branch that set the transport up.
    if (s->useIce)
        QelIceMediaStreamDestruct(&s->iceStream);
    else
        CloseOwnSockets(s);
}

// What construction makes before the transport.
void ReleaseBase(QelRtpSession* s)
{
    // Used by a failed construction and by the destructor. The transport must already be released,
    // because started sockets hold a pointer to this receiver.
    QelTransportReceiverDestructBase(&s->receiver.base);
    QelConnectionDestruct(&s->connection);
    // The RTCP session stops its timers under the mutex: it goes first.
    QelRtcpSessionDestruct(&s->rtcp);
    QelMutexDestruct(&s->mutex);
}

// Called when the RTCP path can carry packets: its own connection is up, a peer has connected to
// the RTCP socket, or the ICE checks have succeeded.
void StartRtcpReporting(QelRtpSession* s)
{
    QelRtcpSessionStartRtcp(&s->rtcp);
}

} // namespace

// ---------------------------------------------------------------- template

QelRtpSessionTemplate* QelRtpSessionTemplateConstruct(
    QelRtpSessionTemplate* t, int mode, QelRtpSessionRtpReceivedCallback onRtpReceived,
    QelRtpSessionRtcpReceivedCallback onRtcpReceived,
    QelRtpSessionNetworkErrorCallback onNetworkError,
    QelRtpSessionStartupProgressCallback onStartupProgress,
    QelRtpSessionSetDestinationCompleteCallback onSetDestinationComplete,
    QelTimerManager* timerManager, QelTime rtcpMinInterval, uint32_t defaultSampleRate,
    QelRtpCryptoFactory* cryptoFactory, QelAllocator* allocator)
{
    *t = QelRtpSessionTemplate{mode,           onRtpReceived,     onRtcpReceived,
                               onNetworkError, onStartupProgress, onSetDestinationComplete,
                               timerManager,   rtcpMinInterval,   defaultSampleRate,
                               cryptoFactory,  allocator};
    return t;
}

// Only forgets the pointers. The timer manager, crypto factory and allocator in a template are
// borrowed and are not released here.
void QelRtpSessionTemplateDestruct(QelRtpSessionTemplate* t)
{
    *t = QelRtpSessionTemplate{};
}

// ---------------------------------------------------------------- life

QelRtpSession* QelRtpSessionConstructFull(
    QelRtpSession* s, int profile, int mode, QelRtpSessionRtpReceivedCallback onRtpReceived,
    QelRtpSessionRtcpReceivedCallback onRtcpReceived,
    QelRtpSessionNetworkErrorCallback onNetworkError,
    QelRtpSessionStartupProgressCallback onStartupProgress,
    QelRtpSessionSetDestinationCompleteCallback onSetDestinationComplete,
    QelTimerManager* timerManager, QelTime rtcpMinInterval, uint32_t defaultSampleRate,
    QelRtpCryptoFactory* cryptoFactory, uint32_t sessionBandwidth,
    QelVector_QelTransportAddress* rtpLocalAddresses,
    QelVector_QelTransportAddress* rtcpLocalAddresses, QelIceMultimediaSession* iceSession,
    const QelConnection* connection, QelRateTracker* receiveRateTracker, void* userData,
    QelAllocator* allocator)
{
    // The session passes itself as user data, which is how callbacks such as FeedbackAbandoned get
    // from the RTCP session back to it.
    if (!QelRtcpSessionConstruct(&s->rtcp, profile, mode, QelRtpSessionSendRtcp_,
                                 QelRtpSessionRtcpReceived_, QelRtpSessionLocalSourceRemoved_,
                                 QelRtpSessionRemoteSourceRemoved_, timerManager, rtcpMinInterval,
                                 defaultSampleRate, sessionBandwidth, s, &s->mutex, allocator))
        return nullptr;
    if (!QelMutexConstruct(&s->mutex))
    {
        QelRtcpSessionDestruct(&s->rtcp);
        return nullptr;
    }
    // The session keeps a connection record of its own, which supplies the local crypto
    // descriptions and which QelRtpSessionStart can replace later.
    if (!QelConnectionConstructCopy(&s->connection, connection))
    {
        QelMutexDestruct(&s->mutex);
        QelRtcpSessionDestruct(&s->rtcp);
        return nullptr;
    }
    // The caller supplies raw storage in which no C++ constructor has run, so the atomics are
    // created in place before their first use.
    new (&s->started) std::atomic<bool>(false);
    new (&s->iceCheckingSucceeded) std::atomic<bool>(false);
    s->userData = userData;
    s->allocator = allocator;
    // Raw storage has no defaults. Stop, DestroyCryptoSession and the connection callbacks test
    // these fields for null or false, so they need their values before anything can start or call
    // in.
    s->iceRemoteStateSet = false;
    s->iceCheckingStarted = false;
    s->transport = nullptr;
    s->rtpSocket = s->rtcpSocket = nullptr;
    s->rtpConnection = s->rtcpConnection = nullptr;
    s->rtpStream = s->rtcpStream = nullptr;
    s->framing = false;
    s->connected = false;
    s->onFeedbackAbandoned = nullptr;
    s->cryptoSession = nullptr;
    // The receiver and its back pointer must be complete before the sockets start, because the
    // transport callbacks reach the session through them.
    QelTransportReceiverConstructBase(&s->receiver.base, &kReceiverPlugIn);
    s->receiver.session = s;

    // The presence of an ICE session decides the kind of transport for the whole life of the
    // object. The ICE stream gets two components, 1 for RTP and 2 for RTCP.
    s->useIce = iceSession != nullptr;
    bool opened =
        s->useIce
            ? QelIceMediaStreamConstruct(&s->iceStream, 2, iceSession, rtpLocalAddresses,
                                         QelRtpSessionOnIcePacketReceived,
                                         QelRtpSessionOnIceComponentClosed, s, allocator) != nullptr
            : OpenOwnSockets(s, rtpLocalAddresses, rtcpLocalAddresses);
    // Nothing of the transport is left at this point, so only the base parts are undone.
    if (!opened)
    {
        ReleaseBase(s);
        return nullptr;
    }
    // Set before QelRtpSessionStart, which can set off callbacks that read these fields.
    s->onRtpReceived = onRtpReceived;
    s->onRtcpReceived = onRtcpReceived;
    s->onNetworkError = onNetworkError;
    s->onStartupProgress = onStartupProgress;
    s->onSetDestinationComplete = onSetDestinationComplete;
    s->cryptoFactory = cryptoFactory;
    s->receiveRateTracker = receiveRateTracker;
    bool latency = QelLatencyStatsConstruct(&s->latencyStats, kLatencyCapacity, allocator);
    // A null connection makes Start use the copy taken above. When Start fails it has already
    // undone its own work, so only what this function built remains to be released.
    if (!latency || !QelRtpSessionStart(s, nullptr))
    {
        // Start is not even tried when the statistics fail, and then there is nothing of theirs to
        // destruct.
        if (latency)
            QelLatencyStatsDestruct(&s->latencyStats);
        ReleaseTransport(s);
        ReleaseBase(s);
        return nullptr;
    }
    QEL_LOG_DEBUG(g_qelRtpLog, "Constructed QelRtpSession %p", static_cast<void*>(s));
    return s;
}

// The template supplies the settings that sessions have in common: mode, callbacks, timers and
// factories. Bandwidth, addresses and connection come with each call. The template is only read
// here and its pointer is not kept.
QelRtpSession* QelRtpSessionConstruct(QelRtpSession* s, int profile, const QelRtpSessionTemplate* t,
                                      uint32_t sessionBandwidth,
                                      QelVector_QelTransportAddress* rtpLocalAddresses,
                                      QelVector_QelTransportAddress* rtcpLocalAddresses,
                                      QelIceMultimediaSession* iceSession,
                                      const QelConnection* connection,
                                      QelRateTracker* receiveRateTracker, void* userData)
{
    return QelRtpSessionConstructFull(
        s, profile, t->mode, t->onRtpReceived, t->onRtcpReceived, t->onNetworkError,
        t->onStartupProgress, t->onSetDestinationComplete, t->timerManager, t->rtcpMinInterval,
        t->defaultSampleRate, t->cryptoFactory, sessionBandwidth, rtpLocalAddresses,
        rtcpLocalAddresses, iceSession, connection, receiveRateTracker, userData, t->allocator);
}

// Stop comes first because the BYE needs the sockets, the RTCP session and the mutex intact. The
// parts then go in the reverse order of their dependence. The caller must not hold the session's
// mutex, which Stop locks.
void QelRtpSessionDestruct(QelRtpSession* s)
{
    QEL_LOG_DEBUG(g_qelRtpLog, "Destructed QelRtpSession %p", static_cast<void*>(s));
    QelRtpSessionStop(s, "Session terminated");
    QelLatencyStatsDestruct(&s->latencyStats);
    ReleaseTransport(s);
    ReleaseBase(s);
}

// Makes a stopped session live: crypto session first, then ICE gathering or the two sockets. A
// given connection replaces the stored one even when the session is already running, in which case
// nothing else happens and the result is true. A failure after the flag is set clears it again and
// leaves no crypto session behind.
bool QelRtpSessionStart(QelRtpSession* s, const QelConnection* connection)
{
    QelMutexLocker lock(&s->mutex);
    if (connection && !QelConnectionAssign(&s->connection, connection))
        return false;
    if (s->started.load())
        return true;
    // Set before the transport starts because callbacks check it. Gathering progress that arrived
    // while it was still false would be dropped.
    s->started.store(true);
    // Without a factory, or without any encryption or authentication description, cryptoSession
    // stays null and the session runs unprotected.
    if (s->cryptoFactory && UseCryptoSessionForConnection(&s->connection))
    {
        s->cryptoSession = StartCryptoSession(s, s->cryptoFactory);
        if (s->cryptoSession == nullptr)
        {
            s->started.store(false);
            return false;
        }
    }
    if (s->useIce)
    {
        // The stream is reset before each gathering, so a restarted session does not begin on what
        // the last run left. If either step fails the whole start is rolled back, and the cleared
        // flag becomes the return value.
        if (!QelIceMediaStreamReset(&s->iceStream) ||
            !QelIceMediaStreamStartAddressGathering(&s->iceStream,
                                                    QelRtpSessionOnIceAddressGatheringProgress, s))
        {
            QelIceMediaStreamStop(&s->iceStream);
            DestroyCryptoSession(s);
            s->started.store(false);
        }
    }
    else
    {
        // Both sockets report to the same receiver; the callbacks tell RTP from RTCP by comparing
        // the socket or connection.
        QelTransportSocketStart(s->rtpSocket, &s->receiver.base);
        QelTransportSocketStart(s->rtcpSocket, &s->receiver.base);
    }
    return s->started.load();
}

// Ends activity but keeps the sockets or the ICE stream for a later start. The order is BYE,
// crypto session, connections, then the sockets. The mutex is not held while the BYE is sent, nor
// while the ICE stream, the connections or the sockets are taken down. A second call finds started
// already false and sends nothing.
void QelRtpSessionStop(QelRtpSession* s, const char* byeReason)
{
    QelMutexLock(&s->mutex);
    // Reading and clearing in one step means that only one of several stops sees true and sends
    // the BYE.
    const bool wasStarted = s->started.exchange(false);
    // A BYE needs a working RTCP path, which is a successful ICE check or an existing RTCP
    // connection.
    const bool reachable =
        s->useIce ? s->iceCheckingSucceeded.load() : s->rtcpConnection != nullptr;
    if (wasStarted && reachable)
    {
        // Still protected: the crypto session goes only after the BYE.
        QelMutexUnlock(&s->mutex);
        QelRtcpSessionSendByeForAllMembers(&s->rtcp, byeReason);
        QelMutexLock(&s->mutex);
    }
    DestroyCryptoSession(s);
    if (s->useIce)
    {
        // The ICE stream is stopped without the lock, and the lock is taken again just to reset
        // the flags.
        QelMutexUnlock(&s->mutex);
        if (wasStarted)
        {
            QelIceMediaStreamStop(&s->iceStream);
            QelMutexLocker lock(&s->mutex);
            // With these cleared, a restarted session needs a new remote ICE state and a new round
            // of checks before it can reach anyone.
            s->iceRemoteStateSet = false;
            s->iceCheckingStarted = false;
            s->iceCheckingSucceeded.store(false);
        }
        return;
    }
    s->connected = false;
    // The connections are moved into locals and the fields cleared under the lock. A callback
    // arriving from now on finds no current connection, and the slow part can happen after
    // unlocking.
    QelRtpSessionDetached_ rtcp = {s->rtcpSocket, s->rtcpConnection, s->rtcpStream};
    QelRtpSessionDetached_ rtp = {s->rtpSocket, s->rtpConnection, s->rtpStream};
    s->rtcpConnection = s->rtpConnection = nullptr;
    s->rtcpStream = s->rtpStream = nullptr;
    QelMutexUnlock(&s->mutex);
    QelRtpSessionDestroyDetached_(s, rtcp);
    QelRtpSessionDestroyDetached_(s, rtp);
    if (wasStarted)
    {
        // The sockets stop last because the connections above are destroyed through them. They
        // stay open, so QelRtpSessionStart can use them again.
        QelTransportSocketStop(s->rtcpSocket);
        QelTransportSocketStop(s->rtpSocket);
    }
}

// Swaps the factory, on a running session too. The replacement crypto session is built first, so
// when that fails the old factory and session stay in use and the result is false. On a stopped
// session the factory is just stored, and the next start uses it.
bool QelRtpSessionSetRtpCryptoFactory(QelRtpSession* s, QelRtpCryptoFactory* factory)
{
    QelMutexLocker lock(&s->mutex);
    QelRtpCryptoSession* crypto = nullptr;
    if (s->started.load() && factory && UseCryptoSessionForConnection(&s->connection))
    {
        crypto = StartCryptoSession(s, factory);
        if (crypto == nullptr)
            return false;
    }
    // Must come before the new factory is stored, since the old session has to be destroyed by the
    // factory that made it.
    DestroyCryptoSession(s);
    s->cryptoFactory = factory;
    s->cryptoSession = crypto;
    return true;
}

QelRtpCryptoFactory* QelRtpSessionGetRtpCryptoFactory(QelRtpSession* s)
{
    QelMutexLocker lock(&s->mutex);
    return s->cryptoFactory;
}

// The lock covers reading the pointer, not using it. The crypto session still belongs to this
// object and disappears on Stop or when the factory is changed.
QelRtpCryptoSession* QelRtpSessionGetRtpCryptoSession(QelRtpSession* s)
{
    QelMutexLocker lock(&s->mutex);
    return s->cryptoSession;
}

bool QelRtpSessionIsIceEnabled(QelRtpSession* s)
{
    // Needs no lock, as the value does not change after construction.
    return s->useIce;
}

void* QelRtpSessionGetUserData(QelRtpSession* s)
{
    return s->userData;
}

// ---------------------------------------------------------------- connection records

QelRtpSessionStream_* QelRtpSessionStreamNew_(QelRtpSession* s, bool rtcp)
{
    // The allocator returns raw memory, so every field is filled in by hand. The record serves as
    // the context of one connection and must be released with QelRtpSessionStreamFree_, which
    // passes the same size back.
    auto* stream = static_cast<QelRtpSessionStream_*>(
        QelAllocatorAllocate(s->allocator, sizeof(QelRtpSessionStream_)));
    if (stream == nullptr)
        return nullptr;
    stream->session = s;
    stream->rtcp = rtcp;
    stream->receiveContext = nullptr;
    stream->hasFramer = false;
    QelDataBufferConstruct(&stream->buffer, 0, s->allocator);
    // Byte-stream transports do not keep packet boundaries, so their connections each get a
    // framer. If it cannot be made, the buffer and the record are released and the caller sees
    // null.
    if (s->framing)
    {
        if (QelRtpStreamFramerConstruct(&stream->framer, true, s->allocator) == nullptr)
        {
            QelDataBufferDestruct(&stream->buffer);
            QelAllocatorDeallocate(s->allocator, stream, sizeof(QelRtpSessionStream_));
            return nullptr;
        }
        stream->hasFramer = true;
    }
    return stream;
}

void QelRtpSessionStreamFree_(QelRtpSession* s, QelRtpSessionStream_* stream)
{
    if (stream == nullptr)
        return;
    // The framer is raw memory unless this flag is set, so it may not be destructed without the
    // check.
    if (stream->hasFramer)
        QelRtpStreamFramerDestruct(&stream->framer);
    QelDataBufferDestruct(&stream->buffer);
    QelAllocatorDeallocate(s->allocator, stream, sizeof(QelRtpSessionStream_));
}

QelRtpSessionDetached_ QelRtpSessionDetachConnection_(QelRtpSession* s,
                                                      QelTransportConnection* connection)
{
    // Takes a connection out of the session without destroying it, with the mutex held by the
    // caller. The result holds all that QelRtpSessionDestroyDetached_ needs. For a connection that
    // is not a current one it stays empty.
    QelRtpSessionDetached_ detached = {nullptr, nullptr, nullptr};
    // Without the null test, a null argument would match an empty slot.
    if (connection != nullptr && connection == s->rtcpConnection)
    {
        detached = {s->rtcpSocket, s->rtcpConnection, s->rtcpStream};
        s->rtcpConnection = nullptr;
        s->rtcpStream = nullptr;
    }
    else if (connection != nullptr && connection == s->rtpConnection)
    {
        detached = {s->rtpSocket, s->rtpConnection, s->rtpStream};
        s->rtpConnection = nullptr;
        s->rtpStream = nullptr;
    }
    // The session counts as connected as long as one of the two connections remains.
    if (s->rtpConnection == nullptr && s->rtcpConnection == nullptr)
        s->connected = false;
    return detached;
}

void QelRtpSessionDestroyDetached_(QelRtpSession* s, QelRtpSessionDetached_ detached)
{
    // The connection goes before its stream record, because the record is the context that the
    // connection was given. An empty result from detaching passes through here without effect.
    if (detached.connection)
        QelTransportSocketDestroyConnection(detached.socket, detached.connection);
    QelRtpSessionStreamFree_(s, detached.stream);
}

// ---------------------------------------------------------------- destinations

namespace
{

// A connection on the socket toward the destination with a new receive
// record as its context; false (nothing left behind) when either fails.
bool MakeConnection(QelRtpSession* s, bool rtcp, const QelTransportAddress* destination,
                    QelTransportConnection** connectionOut, QelRtpSessionStream_** streamOut)
{
    // The record is made first because it has to be handed over as the context when the connection
    // is created.
    QelRtpSessionStream_* stream = QelRtpSessionStreamNew_(s, rtcp);
    if (stream == nullptr)
        return false;
    // Required by the call but not passed on; QelRtpSessionSetDestinations asks the connection
    // itself for its status once both exist.
    QelConnectionStatus status = QEL_CONNECTIONSTATUS_CLOSED;
    QelTransportConnection* connection = QelTransportSocketCreateConnection(
        rtcp ? s->rtcpSocket : s->rtpSocket, destination, stream, &status);
    if (connection == nullptr)
    {
        QelRtpSessionStreamFree_(s, stream);
        return false;
    }
    *connectionOut = connection;
    *streamOut = stream;
    return true;
}

bool SetIceDestinations(QelRtpSession* s, QelVector_QelTransportAddress* rtpDestinations,
                        QelVector_QelTransportAddress* rtcpDestinations, bool* checksCompleteOut)
{
    // The remote addresses are of no use before QelRtpSessionSetRemoteIceState has delivered the
    // remote ufrag and password, so that call has to come first.
    if (!s->iceRemoteStateSet)
        return false;
    // Without an RTCP list component 2 keeps the addresses it was given.
    if (rtpDestinations == nullptr ||
        !QelIceMediaStreamSetRemoteAddresses(&s->iceStream, 1, rtpDestinations) ||
        (rtcpDestinations &&
         !QelIceMediaStreamSetRemoteAddresses(&s->iceStream, 2, rtcpDestinations)))
        return false;
    // Checking is started once per run. Later calls only update the remote addresses, until Stop
    // clears the flag.
    if (!s->iceCheckingStarted &&
        !QelIceMediaStreamStartConnectivityChecking(
            &s->iceStream, QelRtpSessionOnIceConnectivityCheckingComplete, s))
        return false;
    s->iceCheckingStarted = true;
    // Reports the state at this moment. A result that comes later is delivered through
    // QelRtpSessionOnIceConnectivityCheckingComplete.
    if (checksCompleteOut)
        *checksCompleteOut = s->iceCheckingSucceeded.load();
    return true;
}

} // namespace

bool QelRtpSessionSetDestinations(QelRtpSession* s, QelVector_QelTransportAddress* rtpDestinations,
                                  QelVector_QelTransportAddress* rtcpDestinations,
                                  const QelConnection* remoteConnection, bool* checksCompleteOut)
{
    // Aims a started session at the remote side. Remote crypto data is set first, then the ICE
    // branch hands over the candidate addresses, or the socket branch makes a new RTP and RTCP
    // connection in place of any old pair. Every return path unlocks by hand, since the
    // connections are destroyed only after unlocking.
    QelMutexLock(&s->mutex);
    if (!s->started.load())
    {
        QEL_LOG_ERROR(g_qelRtpLog, "SetDestinations called for stopped RTP session %p",
                      static_cast<void*>(s));
        QelMutexUnlock(&s->mutex);
        return false;
    }
    // The remote side has already connected to one of our sockets (see
    // QelRtpSessionOnNewConnection), so that connection is used and the given destinations are
    // ignored.
    if (!s->useIce && s->connected)
    {
        QelMutexUnlock(&s->mutex);
        return true;
    }
    // Done before any connection exists, so the keys are in place when the first packet arrives.
    // Without a remote connection the crypto session is given null for each description.
    if (s->cryptoSession &&
        !s->cryptoSession->ops->setRemoteCryptoData(
            s->cryptoSession, remoteConnection ? QelConnectionGetSrtp(remoteConnection) : nullptr,
            EncryptOf(remoteConnection, QEL_COMPONENT_RTP),
            AuthOf(remoteConnection, QEL_COMPONENT_RTP),
            EncryptOf(remoteConnection, QEL_COMPONENT_RTCP),
            AuthOf(remoteConnection, QEL_COMPONENT_RTCP)))
    {
        QelMutexUnlock(&s->mutex);
        return false;
    }
    if (s->useIce)
    {
        bool ok = SetIceDestinations(s, rtpDestinations, rtcpDestinations, checksCompleteOut);
        QelMutexUnlock(&s->mutex);
        return ok;
    }

    QelTransportAddress* rtpDestination =
        rtpDestinations ? QelTransportAddressVectorGetDefaultAddress(rtpDestinations) : nullptr;
    if (rtpDestination == nullptr)
    {
        QelMutexUnlock(&s->mutex);
        return false;
    }
    // The old pair is set aside, not destroyed, because the lock is held. It is given up even when
    // the new connections fail, which leaves the session without any.
    QelRtpSessionDetached_ oldRtp = {s->rtpSocket, s->rtpConnection, s->rtpStream};
    QelRtpSessionDetached_ oldRtcp = {s->rtcpSocket, s->rtcpConnection, s->rtcpStream};
    s->rtpConnection = s->rtcpConnection = nullptr;
    s->rtpStream = s->rtcpStream = nullptr;

    bool ok = MakeConnection(s, false, rtpDestination, &s->rtpConnection, &s->rtpStream);
    if (ok)
    {
        QelTransportAddress* rtcpDestination =
            rtcpDestinations ? QelTransportAddressVectorGetDefaultAddress(rtcpDestinations)
                             : nullptr;
        QelTransportAddress nextPort;
        bool ownDestination = false;
        // Without an RTCP destination the port above the RTP destination is used: RTP to port 5004
        // sends RTCP to 5005. If that address cannot be built, the whole call fails.
        if (rtcpDestination == nullptr)
        {
            ownDestination = NextPortAddress(&nextPort, rtpDestination) != nullptr;
            rtcpDestination = ownDestination ? &nextPort : nullptr;
        }
        ok = rtcpDestination &&
             MakeConnection(s, true, rtcpDestination, &s->rtcpConnection, &s->rtcpStream);
        // The temporary address has to live until the RTCP connection has been made from it.
        if (ownDestination)
            QelTransportAddressDestruct(&nextPort);
    }
    QelRtpSessionDetached_ failedRtp = {nullptr, nullptr, nullptr};
    if (ok)
    {
        // A connection that is already up lets reports start now. One still in progress is picked
        // up by QelRtpSessionOnConnectComplete, which starts them when it finishes.
        const bool rtcpConnected =
            QelTransportConnectionGetStatus(s->rtcpConnection) == QEL_CONNECTIONSTATUS_CONNECTED;
        if (checksCompleteOut)
            *checksCompleteOut =
                rtcpConnected &&
                QelTransportConnectionGetStatus(s->rtpConnection) == QEL_CONNECTIONSTATUS_CONNECTED;
        if (rtcpConnected)
            StartRtcpReporting(s);
    }
    else
    {
        // Here RTP may have succeeded and RTCP failed. The RTP connection is withdrawn as well, so
        // the session never keeps half of a new pair; if RTP itself failed, this record is empty.
        failedRtp = {s->rtpSocket, s->rtpConnection, s->rtpStream};
        s->rtpConnection = nullptr;
        s->rtpStream = nullptr;
    }
    QelMutexUnlock(&s->mutex);
    // Destroyed without the lock. Empty records cost nothing, so no case needs to be told apart
    // here.
    QelRtpSessionDestroyDetached_(s, failedRtp);
    QelRtpSessionDestroyDetached_(s, oldRtcp);
    QelRtpSessionDestroyDetached_(s, oldRtp);
    return ok;
}

bool QelRtpSessionGetLocalIceState(QelRtpSession* s, const char** ufragOut,
                                   const char** passwordOut, bool* liteOut)
{
    // Without ICE the result is false and the outputs are not written.
    return s->useIce &&
           QelIceMediaStreamGetLocalIceState(&s->iceStream, ufragOut, passwordOut, liteOut);
}

bool QelRtpSessionGetRemoteIceState(QelRtpSession* s, const char** ufragOut,
                                    const char** passwordOut, bool* liteOut)
{
    return s->useIce &&
           QelIceMediaStreamGetRemoteIceState(&s->iceStream, ufragOut, passwordOut, liteOut);
}

bool QelRtpSessionSetRemoteIceState(QelRtpSession* s, const char* ufrag, const char* password,
                                    bool lite)
{
    if (!s->useIce)
        return false;
    QelMutexLocker lock(&s->mutex);
    bool ok = QelIceMediaStreamSetRemoteIceState(&s->iceStream, ufrag, password, lite);
    // SetIceDestinations refuses to work until this is set. Stop clears it, so the remote state
    // has to be given again after a restart.
    if (ok)
        s->iceRemoteStateSet = true;
    return ok;
}

// ---------------------------------------------------------------- receiver slots 1-3

void* QelRtpSessionOnNewConnection(QelTransportReceiver* receiver, QelTransportSocket* socket,
                                   QelTransportConnection* connection, QelTransport*)
{
    // Accepts a connection that the remote side opened to one of the session's own sockets. The
    // returned stream record becomes the context of that connection; null is returned when the
    // connection is not taken.
    QelRtpSession* s = SessionOf(receiver);
    QEL_ASSERT(!s->useIce);
    QelMutexLocker lock(&s->mutex);
    const bool rtcp = socket == s->rtcpSocket;
    // The first connection on each path wins. A second one on the same socket is logged and not
    // taken, so the current stream record is not replaced under a live connection.
    if (rtcp ? s->rtcpConnection != nullptr : s->rtpConnection != nullptr)
    {
        QEL_LOG_DEBUG(g_qelRtpLog, rtcp ? "New connection for RTCP ignored, already connected"
                                        : "New connection for RTP ignored, already connected");
        return nullptr;
    }
    QelRtpSessionStream_* stream = QelRtpSessionStreamNew_(s, rtcp);
    if (stream == nullptr)
        return nullptr;
    (rtcp ? s->rtcpConnection : s->rtpConnection) = connection;
    (rtcp ? s->rtcpStream : s->rtpStream) = stream;
    // From here on QelRtpSessionSetDestinations returns success without connecting outward.
    s->connected = true;
    if (rtcp)
        StartRtcpReporting(s);
    return stream;
}

void QelRtpSessionOnConnectComplete(QelTransportReceiver* receiver,
                                    QelTransportConnection* connection, void*, bool success)
{
    // Handles the end of an outgoing connect started by QelRtpSessionSetDestinations. It runs once
    // per connection, but the completion callback is reserved for the moment when neither path is
    // in progress any more.
    QelRtpSession* s = SessionOf(receiver);
    QEL_ASSERT(!s->useIce);
    QelMutexLock(&s->mutex);
    if (!s->started.load())
    {
        QelMutexUnlock(&s->mutex);
        return;
    }
    // A missing connection counts as closed: it does not hold up completion, yet it prevents
    // success.
    auto status = [](QelTransportConnection* c)
    { return c ? QelTransportConnectionGetStatus(c) : QEL_CONNECTIONSTATUS_CLOSED; };
    const bool done = status(s->rtpConnection) != QEL_CONNECTIONSTATUS_INPROGRESS &&
                      status(s->rtcpConnection) != QEL_CONNECTIONSTATUS_INPROGRESS;
    bool ok = success;
    // The last connect to finish may succeed although the other one failed. If RTP fails while
    // RTCP is in progress, nothing is reported yet; when RTCP then succeeds, the RTP status turns
    // the result into false.
    if (done && success)
        ok = status(s->rtpConnection) == QEL_CONNECTIONSTATUS_CONNECTED &&
             status(s->rtcpConnection) == QEL_CONNECTIONSTATUS_CONNECTED;
    // RTCP does not wait for RTP: if its connection comes up first, reports start at once.
    if (ok && connection == s->rtcpConnection)
        StartRtcpReporting(s);
    // Copied under the lock and called after it is released, so that the callback can call session
    // functions that take the mutex.
    QelRtpSessionSetDestinationCompleteCallback callback = s->onSetDestinationComplete;
    QelMutexUnlock(&s->mutex);
    if (done && callback)
        callback(s, ok);
}

void QelRtpSessionOnConnectionClosed(QelTransportReceiver* receiver,
                                     QelTransportConnection* connection, void*)
{
    QelRtpSession* s = SessionOf(receiver);
    QEL_ASSERT(!s->useIce);
    QelMutexLocker lock(&s->mutex);
    if (!s->connected)
        return;
    // A connection that has already been replaced is no longer a current one; detaching then
    // returns an empty record and nothing is destroyed.
    QelRtpSessionDestroyDetached_(s, QelRtpSessionDetachConnection_(s, connection));
}

// ---------------------------------------------------------------- ICE callbacks

void QelRtpSessionOnIceAddressGatheringProgress(QelIceMediaStream*, bool complete,
                                                bool allComponentsValid, void* data)
{
    auto* s = static_cast<QelRtpSession*>(data);
    // Gathering may still report after Stop has cleared the flag, and such late progress is
    // dropped.
    if (s->started.load() && s->onStartupProgress)
        s->onStartupProgress(s, complete, allComponentsValid);
}

void QelRtpSessionOnIceConnectivityCheckingComplete(QelIceMediaStream*, bool success, void* data)
{
    auto* s = static_cast<QelRtpSession*>(data);
    // Checking can finish while the session is being stopped. The result is then only logged, so
    // RTCP is not started again on a session that is going away.
    if (!s->started.load())
    {
        QEL_LOG_DEBUG(g_qelRtpLog,
                      "RTP session %p: connectivity checking complete (success=%s) when !started "
                      "-- race with shutdown?",
                      static_cast<void*>(s), success ? "true" : "false");
        return;
    }
    if (success)
    {
        QEL_LOG_DEBUG(g_qelRtpLog, "RTP session %p: connectivity checking complete, success=true",
                      static_cast<void*>(s));
        StartRtcpReporting(s);
    }
    else
        QEL_LOG_WARNING(g_qelRtpLog,
                        "RTP session %p: connectivity checking complete, success=false",
                        static_cast<void*>(s));
    // Stored before the callback runs, so code called from there already sees the outcome. Stop
    // uses the same flag to decide whether a BYE can be sent.
    s->iceCheckingSucceeded.store(success);
    if (s->onSetDestinationComplete)
        s->onSetDestinationComplete(s, success);
}

void QelRtpSessionOnIceComponentClosed(QelIceMediaStream* stream, unsigned long component)
{
    // This callback gets no data argument, so the session comes from the user data given to the
    // stream at construction.
    auto* s = static_cast<QelRtpSession*>(QelIceMediaStreamGetUserData(stream));
    // Losing the RTCP component ends the reports, but media can go on. The closing of another
    // component is only logged here.
    if (component == 2)
    {
        QEL_LOG_INFO(g_qelRtcpLog,
                     "RTP session %p: ICE component 2 (RTCP connection) closed.  Stopping RTCP.",
                     static_cast<void*>(s));
        QelRtcpSessionStopRtcp(&s->rtcp);
        return;
    }
    QEL_LOG_INFO(g_qelRtcpLog, "RTP session %p: ICE component %lu closed.", static_cast<void*>(s),
                 component);
}

// ---------------------------------------------------------------- socket options

namespace
{

// The socket and connection of the RTP (component 1) or RTCP (component 2)
// path; the lock is held.
struct Path
{
    QelTransportSocket* socket;
    // Null until a connection has been made or accepted on the path, so it is tested before use.
    QelTransportConnection* connection;
};

Path PathOf(QelRtpSession* s, bool rtcp)
{
    // ICE numbers its components from 1, hence 1 for RTP and 2 for RTCP.
    if (s->useIce)
        return {QelIceMediaStreamGetSocket(&s->iceStream, rtcp ? 2 : 1),
                QelIceMediaStreamGetConnection(&s->iceStream, rtcp ? 2 : 1)};
    return rtcp ? Path{s->rtcpSocket, s->rtcpConnection} : Path{s->rtpSocket, s->rtpConnection};
}

// Reads or writes one option on the socket and falls back to the connection only when the socket
// refuses. The first success ends the attempt. Setters use the plain value as Value and getters
// use a pointer to the output, so the same code serves both directions.
template <class Value>
bool ApplyOption(QelRtpSession* s, bool rtcp, Value value,
                 bool (*onSocket)(QelTransportSocket*, Value),
                 bool (*onConnection)(QelTransportConnection*, Value))
{
    QelMutexLocker lock(&s->mutex);
    Path path = PathOf(s, rtcp);
    if (path.socket == nullptr)
        return false;
    if (onSocket(path.socket, value))
        return true;
    return path.connection && onConnection(path.connection, value);
}

// Unlike ApplyOption this tries the connection even after the socket has accepted, because both
// should carry the mark. One success is enough: if the socket refuses and the connection accepts,
// the result is true.
bool SetPrecedence(QelRtpSession* s, bool rtcp, int32_t precedence)
{
    QelMutexLocker lock(&s->mutex);
    if (s->useIce)
        return QelIceMediaStreamSetComponentPrecedence(&s->iceStream, rtcp ? 2 : 1, precedence);
    Path path = PathOf(s, rtcp);
    bool ok = path.socket && QelTransportSocketSetPrecedence(path.socket, precedence);
    if (path.connection && QelTransportConnectionSetPrecedence(path.connection, precedence))
        ok = true;
    return ok;
}

} // namespace

bool QelRtpSessionSetRtpSendBufferSize(QelRtpSession* s, size_t size)
{
    return ApplyOption<size_t>(s, false, size, QelTransportSocketSetSendBufferSize,
                               QelTransportConnectionSetSendBufferSize);
}
bool QelRtpSessionSetRtpReceiveBufferSize(QelRtpSession* s, size_t size)
{
    return ApplyOption<size_t>(s, false, size, QelTransportSocketSetRecvBufferSize,
                               QelTransportConnectionSetRecvBufferSize);
}
bool QelRtpSessionSetRtcpSendBufferSize(QelRtpSession* s, size_t size)
{
    return ApplyOption<size_t>(s, true, size, QelTransportSocketSetSendBufferSize,
                               QelTransportConnectionSetSendBufferSize);
}
bool QelRtpSessionSetRtcpReceiveBufferSize(QelRtpSession* s, size_t size)
{
    return ApplyOption<size_t>(s, true, size, QelTransportSocketSetRecvBufferSize,
                               QelTransportConnectionSetRecvBufferSize);
}
bool QelRtpSessionGetRtpSendBufferSize(QelRtpSession* s, size_t* sizeOut)
{
    // Value is the output pointer here, so whichever of the two getters succeeds writes straight
    // into the caller's variable.
    return ApplyOption<size_t*>(s, false, sizeOut, QelTransportSocketGetSendBufferSize,
                                QelTransportConnectionGetSendBufferSize);
}
bool QelRtpSessionGetRtpReceiveBufferSize(QelRtpSession* s, size_t* sizeOut)
{
    return ApplyOption<size_t*>(s, false, sizeOut, QelTransportSocketGetRecvBufferSize,
                                QelTransportConnectionGetRecvBufferSize);
}
bool QelRtpSessionGetRtcpSendBufferSize(QelRtpSession* s, size_t* sizeOut)
{
    return ApplyOption<size_t*>(s, true, sizeOut, QelTransportSocketGetSendBufferSize,
                                QelTransportConnectionGetSendBufferSize);
}
bool QelRtpSessionGetRtcpReceiveBufferSize(QelRtpSession* s, size_t* sizeOut)
{
    return ApplyOption<size_t*>(s, true, sizeOut, QelTransportSocketGetRecvBufferSize,
                                QelTransportConnectionGetRecvBufferSize);
}
bool QelRtpSessionGetRtpPrecedence(QelRtpSession* s, int32_t* precedenceOut)
{
    return ApplyOption<int32_t*>(s, false, precedenceOut, QelTransportSocketGetPrecedence,
                                 QelTransportConnectionGetPrecedence);
}
bool QelRtpSessionGetRtcpPrecedence(QelRtpSession* s, int32_t* precedenceOut)
{
    return ApplyOption<int32_t*>(s, true, precedenceOut, QelTransportSocketGetPrecedence,
                                 QelTransportConnectionGetPrecedence);
}
bool QelRtpSessionSetRtpPrecedence(QelRtpSession* s, int32_t precedence)
{
    // "Not set" asks for no change, so it succeeds without touching the socket or the connection.
    if (precedence == QEL_TRANSPORT_PRECEDENCE_NOT_SET)
        return true;
    return SetPrecedence(s, false, precedence);
}
bool QelRtpSessionSetRtcpPrecedence(QelRtpSession* s, int32_t precedence)
{
    return SetPrecedence(s, true, precedence);
}

// ---------------------------------------------------------------- addresses

namespace
{

bool ReceiveAddresses(QelRtpSession* s, bool rtcp, QelVector_QelTransportAddress* addresses,
                      bool validOnly)
{
    // An ICE component can have several local addresses, while a socket of the session's own has
    // exactly one.
    if (s->useIce)
        return QelIceMediaStreamGetLocalAddresses(&s->iceStream, rtcp ? 2 : 1, addresses,
                                                  validOnly);
    QelTransportAddress address;
    if (!QelTransportSocketGetLocalAddress(rtcp ? s->rtcpSocket : s->rtpSocket, &address))
        return false;
    // With validOnly an address in any other state makes the result false, and the caller's list
    // is left as it was.
    bool ok =
        !validOnly || QelTransportAddressGetState(&address) == QEL_TRANSPORT_ADDRESS_STATE_Valid;
    if (ok)
    {
        // Earlier contents are dropped only once there is an address to put in their place.
        QelVector_QelTransportAddressClear(addresses);
        ok = QelVector_QelTransportAddressPushBack(addresses, &address);
    }
    QelTransportAddressDestruct(&address);
    return ok;
}

bool ActiveReceiveAddress(QelRtpSession* s, bool rtcp, QelTransportAddress* address)
{
    if (s->useIce)
        return QelIceMediaStreamGetSelectedLocalAddress(&s->iceStream, rtcp ? 2 : 1, address);
    // A socket has a single local address, so that is also the active one. On success the caller
    // has to destruct it, as ReceiveAddresses does with its own.
    return QelTransportSocketGetLocalAddress(rtcp ? s->rtcpSocket : s->rtpSocket, address);
}

bool Destinations(QelRtpSession* s, bool rtcp, QelVector_QelTransportAddress* addresses)
{
    if (s->useIce)
        return QelIceMediaStreamGetRemoteAddresses(&s->iceStream, rtcp ? 2 : 1, addresses);
    // Connections are replaced under the mutex, so it is held while one is in use. The receive
    // side above needs no lock for its socket pointers, which stay the same from construction to
    // destruction.
    QelMutexLocker lock(&s->mutex);
    QelTransportConnection* connection = rtcp ? s->rtcpConnection : s->rtpConnection;
    QelTransportAddress address;
    if (connection == nullptr || !QelTransportConnectionGetRemoteAddress(connection, &address))
        return false;
    QelVector_QelTransportAddressClear(addresses);
    bool ok = QelVector_QelTransportAddressPushBack(addresses, &address);
    QelTransportAddressDestruct(&address);
    return ok;
}

bool ActiveDestination(QelRtpSession* s, bool rtcp, QelTransportAddress* address)
{
    if (s->useIce)
        return QelIceMediaStreamGetSelectedRemoteAddress(&s->iceStream, rtcp ? 2 : 1, address);
    QelMutexLocker lock(&s->mutex);
    QelTransportConnection* connection = rtcp ? s->rtcpConnection : s->rtpConnection;
    // Before a connection exists there is no active destination, and the result is false.
    return connection && QelTransportConnectionGetRemoteAddress(connection, address);
}

} // namespace

bool QelRtpSessionGetRtpReceiveAddresses(QelRtpSession* s, QelVector_QelTransportAddress* addresses,
                                         bool validOnly)
{
    return ReceiveAddresses(s, false, addresses, validOnly);
}
bool QelRtpSessionGetRtcpReceiveAddresses(QelRtpSession* s,
                                          QelVector_QelTransportAddress* addresses, bool validOnly)
{
    return ReceiveAddresses(s, true, addresses, validOnly);
}
bool QelRtpSessionGetActiveRtpReceiveAddress(QelRtpSession* s, QelTransportAddress* address)
{
    return ActiveReceiveAddress(s, false, address);
}
bool QelRtpSessionGetActiveRtcpReceiveAddress(QelRtpSession* s, QelTransportAddress* address)
{
    return ActiveReceiveAddress(s, true, address);
}
bool QelRtpSessionGetRtpDestinations(QelRtpSession* s, QelVector_QelTransportAddress* addresses)
{
    return Destinations(s, false, addresses);
}
bool QelRtpSessionGetRtcpDestinations(QelRtpSession* s, QelVector_QelTransportAddress* addresses)
{
    return Destinations(s, true, addresses);
}
bool QelRtpSessionGetActiveRtpDestination(QelRtpSession* s, QelTransportAddress* address)
{
    return ActiveDestination(s, false, address);
}
bool QelRtpSessionGetActiveRtcpDestination(QelRtpSession* s, QelTransportAddress* address)
{
    return ActiveDestination(s, true, address);
}

// ---------------------------------------------------------------- statistics
// The latency ring is pushed by SendRtp under the lock; its readers and
// Clear take the lock as well, or a clear racing a push breaks the ring's
// invariants.

int64_t QelRtpSessionGetAvgLatency(QelRtpSession* s)
{
    QelMutexLocker lock(&s->mutex);
    return QelLatencyStatsGetAvg(&s->latencyStats);
}

int64_t QelRtpSessionGetMaxLatency(QelRtpSession* s)
{
    QelMutexLocker lock(&s->mutex);
    return QelLatencyStatsGetMax(&s->latencyStats);
}

bool QelRtpSessionClearLatencyStats(QelRtpSession* s)
{
    QelMutexLocker lock(&s->mutex);
    return QelLatencyStatsClear(&s->latencyStats);
}

bool QelRtpSessionGetLatencyDistribution(QelRtpSession*, QelLatencyStats*)
{
    return true;
}

namespace
{
// Translates the RTCP session's notice into one for the RTP session's user. The callback is read
// once into a local, so the pointer tested is also the one called.
void FeedbackAbandoned(QelRtcpSession* rtcp, QelRtpSourceId ssrc)
{
    auto* s = static_cast<QelRtpSession*>(QelRtcpSessionGetUserData(rtcp));
    if (QelRtpSessionFeedbackAbandonedCallback callback = s->onFeedbackAbandoned)
        callback(s, ssrc);
}
} // namespace

bool QelRtpSessionSetFeedbackAbandonedCallback(QelRtpSession* s,
                                               QelRtpSessionFeedbackAbandonedCallback callback)
{
    QelMutexLocker lock(&s->mutex);
    s->onFeedbackAbandoned = callback;
    // The adapter is installed only while there is a callback, so passing null switches the notice
    // off in both sessions.
    QelRtcpSessionSetFeedbackAbandonedCallback(&s->rtcp, callback ? FeedbackAbandoned : nullptr);
    return true;
}

QelTime QelRtpSessionGetReceiverRoundTripTime(QelRtpSession* s, QelRtpSourceId ssrc)
{
    // Held for the whole function because the member belongs to the RTCP session and is read
    // through a pointer after the lookup.
    QelMutexLocker lock(&s->mutex);
    const QelRtcpRemoteMember* member = QelRtcpSessionGetRemoteMember(&s->rtcp, ssrc);
    // The unknown value must be caught before the shift, which would turn it into a large but
    // finite time.
    if (member == nullptr || member->rttEstimate == QEL_TIME_INFINITE)
        return QEL_TIME_INFINITE;
    // The stored estimate is divided by 8, so 800 gives 100. A negative estimate is reported as 0.
    const QelTime rtt = member->rttEstimate >> 3;
    return rtt < 0 ? 0 : rtt;
}

// ---------------------------------------------------------------- forwarded

uint32_t QelRtpSessionGetRtcpBandwidth(QelRtpSession* s)
{
    // This and the following functions pass straight through without locking here. The RTCP
    // session was given a pointer to the same mutex at construction.
    return QelRtcpSessionGetSessionBandwidth(&s->rtcp);
}
bool QelRtpSessionSetRtcpBandwidth(QelRtpSession* s, uint32_t bw)
{
    return QelRtcpSessionSetSessionBandwidth(&s->rtcp, bw);
}
bool QelRtpSessionGetLocalReceiver(QelRtpSession* s, QelRtpSourceId* out)
{
    return QelRtcpSessionGetLocalReceiver(&s->rtcp, out);
}
bool QelRtpSessionSetLocalReceiver(QelRtpSession* s, QelRtpSourceId ssrc)
{
    return QelRtcpSessionSetLocalReceiver(&s->rtcp, ssrc);
}
size_t QelRtpSessionGetLocalMemberCount(QelRtpSession* s)
{
    return QelRtcpSessionGetLocalMemberCount(&s->rtcp);
}
uint32_t QelRtpSessionGetDefaultSampleRate(QelRtpSession* s)
{
    return QelRtcpSessionGetDefaultSampleRate(&s->rtcp);
}
bool QelRtpSessionSetDefaultSampleRate(QelRtpSession* s, uint32_t rate)
{
    return QelRtcpSessionSetDefaultSampleRate(&s->rtcp, rate);
}
uint32_t QelRtpSessionGetLocalMemberSampleRate(QelRtpSession* s, QelRtpSourceId ssrc)
{
    return QelRtcpSessionGetLocalMemberSampleRate(&s->rtcp, ssrc);
}
bool QelRtpSessionSetLocalMemberSampleRate(QelRtpSession* s, QelRtpSourceId ssrc, uint32_t rate)
{
    return QelRtcpSessionSetLocalMemberSampleRate(&s->rtcp, ssrc, rate);
}
uint32_t QelRtpSessionGetRemoteMemberSampleRate(QelRtpSession* s, QelRtpSourceId ssrc)
{
    return QelRtcpSessionGetRemoteMemberSampleRate(&s->rtcp, ssrc);
}
bool QelRtpSessionSetRemoteMemberSampleRate(QelRtpSession* s, QelRtpSourceId ssrc, uint32_t rate)
{
    return QelRtcpSessionSetRemoteMemberSampleRate(&s->rtcp, ssrc, rate);
}
bool QelRtpSessionSetLocalMemberSdesItem(QelRtpSession* s, QelRtpSourceId ssrc, int type,
                                         const char* text)
{
    return QelRtcpSessionSetLocalMemberSdesItem(&s->rtcp, ssrc, type, text);
}
bool QelRtpSessionGetLocalMemberSdesItem(QelRtpSession* s, QelRtpSourceId ssrc, int type,
                                         QelString* out)
{
    return QelRtcpSessionGetLocalMemberSdesItem(&s->rtcp, ssrc, type, out);
}
bool QelRtpSessionGetRemoteMemberCname(QelRtpSession* s, QelRtpSourceId ssrc, QelString* out)
{
    return QelRtcpSessionGetRemoteMemberCname(&s->rtcp, ssrc, out);
}
bool QelRtpSessionSetLocalMemberProfileSpecificExt(QelRtpSession* s, QelRtpSourceId ssrc,
                                                   const QelString* ext, bool append)
{
    return QelRtcpSessionSetLocalMemberProfileSpecificExt(&s->rtcp, ssrc, ext, append);
}
bool QelRtpSessionSetLocalMemberProfileSpecificExtCStrLen(QelRtpSession* s, QelRtpSourceId ssrc,
                                                          const char* bytes, size_t length,
                                                          bool append)
{
    // The length travels with the pointer, so the bytes need no terminator and may contain zeros.
    return QelRtcpSessionSetLocalMemberProfileSpecificExtCStrLen(&s->rtcp, ssrc, bytes, length,
                                                                 append);
}
bool QelRtpSessionAssociateTimestamp(QelRtpSession* s, QelRtpSourceId ssrc, uint32_t rtpTimestamp,
                                     uint64_t ntp)
{
    return QelRtcpSessionAssociateTimestamp(&s->rtcp, ssrc, rtpTimestamp, ntp);
}
bool QelRtpSessionSendByeForMember(QelRtpSession* s, QelRtpSourceId ssrc, const char* reason)
{
    // Touches neither the started flag nor the connections, so the session keeps running
    // afterwards.
    return QelRtcpSessionSendByeForMember(&s->rtcp, ssrc, reason);
}
bool QelRtpSessionSendByeForAllMembers(QelRtpSession* s, const char* reason)
{
    // Sends the same BYE as Stop but stops nothing: the crypto session, the connections and the
    // sockets all stay in place.
    return QelRtcpSessionSendByeForAllMembers(&s->rtcp, reason);
}
bool QelRtpSessionSendFeedback(QelRtpSession* s, const QelRtcpSubpacket* subpacket)
{
    return QelRtcpSessionSendFeedback(&s->rtcp, subpacket);
}
bool QelRtpSessionSendAbaFeedback(QelRtpSession* s, uint32_t timestamp, uint32_t delay,
                                  uint32_t dataRate, uint32_t lossRate, uint32_t abaDataRate,
                                  int32_t averageDelayDifference, uint32_t averageArrivalDifference)
{
    // Several neighbouring arguments share the type uint32_t, so exchanging two of them compiles
    // without complaint. Keep the order identical to the RTCP session's function;
    // averageDelayDifference is the one signed value.
    return QelRtcpSessionSendAbaFeedback(&s->rtcp, timestamp, delay, dataRate, lossRate,
                                         abaDataRate, averageDelayDifference,
                                         averageArrivalDifference);
}
bool QelRtpSessionSendOldAbaFeedback(QelRtpSession* s, uint32_t timestamp, uint32_t delay,
                                     uint32_t dataRate, uint32_t lossRate, uint32_t abaDataRate)
{
    // Takes the first five values of QelRtpSessionSendAbaFeedback, without the two averages.
    return QelRtcpSessionSendOldAbaFeedback(&s->rtcp, timestamp, delay, dataRate, lossRate,
                                            abaDataRate);
}
bool QelRtpSessionSendAvailableLinkBitrate(QelRtpSession* s, uint32_t bitrate)
{
    return QelRtcpSessionSendAvailableLinkBitrate(&s->rtcp, bitrate);
}
bool QelRtpSessionSendFir(QelRtpSession* s, QelRtpSourceId ssrc)
{
    return QelRtcpSessionSendFir(&s->rtcp, ssrc);
}
bool QelRtpSessionIsSendingFir(QelRtpSession* s, QelRtpSourceId ssrc)
{
    return QelRtcpSessionIsSendingFir(&s->rtcp, ssrc);
}
bool QelRtpSessionClearFir(QelRtpSession* s, QelRtpSourceId ssrc)
{
    return QelRtcpSessionClearFir(&s->rtcp, ssrc);
}
bool QelRtpSessionSendNacksForSource(QelRtpSession* s, QelRtpSourceId ssrc, size_t windowSize)
{
    return QelRtcpSessionSendNacksForSource(&s->rtcp, ssrc, windowSize);
}
bool QelRtpSessionSendNack(QelRtpSession* s, QelRtpSourceId ssrc, uint16_t seq)
{
    return QelRtcpSessionSendNack(&s->rtcp, ssrc, seq);
}
bool QelRtpSessionIsSendingNack(QelRtpSession* s, QelRtpSourceId ssrc, uint16_t seq)
{
    return QelRtcpSessionIsSendingNack(&s->rtcp, ssrc, seq);
}
bool QelRtpSessionClearNack(QelRtpSession* s, QelRtpSourceId ssrc, uint16_t seq)
{
    return QelRtcpSessionClearNack(&s->rtcp, ssrc, seq);
}
bool QelRtpSessionClearNacks(QelRtpSession* s, QelRtpSourceId ssrc, uint16_t first, uint16_t last)
{
    return QelRtcpSessionClearNacks(&s->rtcp, ssrc, first, last);
}
bool QelRtpSessionClearNacksBefore(QelRtpSession* s, QelRtpSourceId ssrc, uint16_t seq)
{
    return QelRtcpSessionClearNacksBefore(&s->rtcp, ssrc, seq);
}
uint64_t QelRtpSessionGetNacksTransmitted(QelRtpSession* s, QelRtpSourceId ssrc)
{
    return QelRtcpSessionGetNacksTransmitted(&s->rtcp, ssrc);
}
uint32_t QelRtpSessionGetLossFraction(QelRtpSession* s, QelRtpSourceId ssrc)
{
    return QelRtcpSessionGetLossFraction(&s->rtcp, ssrc);
}
bool QelRtpSessionClearRemoteSource(QelRtpSession* s, QelRtpSourceId ssrc)
{
    return QelRtcpSessionClearRemoteSource(&s->rtcp, ssrc);
}
