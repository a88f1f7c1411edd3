// One connection of the manager: its states, timers, framing and the
// hand-over between the connection mutex and the transport calls.
#include <cstring>
#include <new>
#include <vector>

#include "QelCsConnMgr.h"
#include "QelCsConnMgrInternal.h"

namespace
{

QelLogCategory Log()
{
    return QelCsConnMgrGetLog();
}

void* Ptr(const void* p)
{
    return const_cast<void*>(p);
}

// What Close takes out of the record under the mutex, for Stop to tear down
// without it: no transport or timer call is made while the mutex is held.
struct Handover
{
    // Null when no such timer was running, or when its own callback is doing the closing and keeps
    // the timer to finish itself.
    QelCsTimer* abortTimer = nullptr;
    QelCsTimer* autoCloseTimer = nullptr;
    QelTransportSocket* socket = nullptr;
    // Filled only for connections opened by ConnEstablish. An accepted connection has a socket but
    // no transport here, which is how Stop tells whether the socket is its to destroy.
    QelTransport* transport = nullptr;
    QelTransportConnection* transportConnection = nullptr;
};

// Clears the field so that the expiry, should it run now, only logs that it
// was ignored. A timer's own callback keeps its field: the expiry handler
// finishes the work itself.
QelCsTimer* DetachTimer(QelCsTimer** field)
{
    QelCsTimer* timer = *field;
    if (!timer || QelTimerIsInTimerCallback(&timer->timer))
        return nullptr;
    *field = nullptr;
    return timer;
}

// Needs the mutex released, because giving back the reference that StartTimer took locks it again.
// A null timer is a no-op, so callers can pass on whatever DetachTimer returned.
void CancelTimer(QelCsConnMgrConn* conn, QelCsTimer* timer)
{
    if (!timer)
        return;
    QelTimerStop(&timer->timer);
    // The timer goes before the reference: the release may be the last one and free the
    // connection.
    QelCsTimerDestroy(timer);
    QelCsConnMgrConnReferenceRelease(conn);
}

// Under the mutex. False when the connection was already closed or deleted.
bool Close(QelCsConnMgrConn* conn, Handover* handover)
{
    // The check and the switch to CLOSED happen in one locked section, so when several threads
    // close at once just one gets true and the handover. For the others the handover stays empty.
    if (conn->state == QEL_CS_CONNMGR_CONN_CLOSED || conn->state == QEL_CS_CONNMGR_CONN_DELETED)
        return false;
    handover->abortTimer = DetachTimer(&conn->abortTimer);
    handover->autoCloseTimer = DetachTimer(&conn->autoCloseTimer);
    handover->socket = conn->socket;
    handover->transport = conn->transport;
    handover->transportConnection = conn->transportConnection;
    // From here on a call that takes the mutex finds no transport objects. They live on only in
    // the handover until Stop destroys them.
    conn->socket = nullptr;
    conn->transport = nullptr;
    conn->transportConnection = nullptr;
    conn->state = QEL_CS_CONNMGR_CONN_CLOSED;
    return true;
}

// Without the mutex; the caller holds a reference.
void Stop(QelCsConnMgrConn* conn, const Handover& handover)
{
    CancelTimer(conn, handover.abortTimer);
    CancelTimer(conn, handover.autoCloseTimer);
    // The transport connection goes before its socket, since destroying it still needs the socket.
    if (handover.transportConnection)
    {
        QelTransportSocketDestroyConnection(handover.socket, handover.transportConnection);
        // Gives back the reference that ConnEstablish or ConnAccepted took on behalf of the
        // transport connection.
        QelCsConnMgrConnReferenceRelease(conn);
    }
    // ConnAccepted leaves the transport null, so the socket an accepted connection came in on
    // keeps running for the others.
    if (handover.transport)
    {
        QelTransportSocketStop(handover.socket);
        QelTransportDestroySocket(handover.transport, handover.socket);
    }
}

// Runs an owner callback between entering and leaving the guard. When the guard refuses entry the
// callback is skipped silently and the caller is not told. Call it without the mutex, so that the
// callback can use the connection's public calls.
template <typename Call> void InGuard(QelCsConnMgrConn* conn, Call call)
{
    if (!QelCsCallbackGuardEnterCallback(&conn->guard))
        return;
    call();
    QelCsCallbackGuardLeaveCallback(&conn->guard);
}

// Under the mutex: closes, then (without it) stops and reports connClosed.
// The mutex is released on return.
void CloseAndReport(QelCsConnMgrConn* conn, QelCsTimer* expired)
{
    Handover handover;
    // Whether this call did the closing decides if connClosed is reported, so the owner hears of
    // one close once even when an expiry and a transport event meet.
    bool closed = Close(conn, &handover);
    // Keeps the record alive over Stop and the callback. Example: a connecting attempt with its
    // abort timer holds 3 references (creator, timer, transport connection). On expiry this makes
    // 4, Stop drops to 3, the expired timer to 2 and the last release to 1, the creator's.
    if (closed)
        conn->referenceCount++;
    // Read while locked, because ConnSetUserData may replace it from another thread at any time
    // after the unlock.
    void* userData = conn->userData;
    QelMutexUnlock(&conn->mutex);
    if (closed)
    {
        Stop(conn, handover);
        InGuard(conn, [&] { conn->callbacks.connClosed(conn, userData); });
    }
    // The expired timer was taken out of its field by Expired, so Stop has not seen it. It is
    // destroyed here without being stopped, since this runs in its own callback, and its reference
    // goes with it.
    if (expired)
    {
        QelCsTimerDestroy(expired);
        QelCsConnMgrConnReferenceRelease(conn);
    }
    if (closed)
        QelCsConnMgrConnReferenceRelease(conn);
}

// An expiry finds its field empty when the timer was detached meanwhile:
// whoever detached it also cancels it.
void Expired(QelCsConnMgrConn* conn, QelCsTimer** field, int32_t state, const char* name)
{
    // An expiry and a cancel race for the timer through its field: whoever sets it to null under
    // the mutex owns the timer and its reference.
    QelMutexLock(&conn->mutex);
    QelCsTimer* timer = *field;
    if (!timer)
    {
        QelMutexUnlock(&conn->mutex);
        QEL_LOG_INFO(Log(), "%s %p timeout ignored.", name, Ptr(conn));
        return;
    }
    *field = nullptr;
    // The expiry closes only a connection still in the state its timer watches over. In another
    // state, for example an abort timer firing when the connection is already closed, just the
    // timer and its reference are dropped.
    if (conn->state == state)
    {
        CloseAndReport(conn, timer);
        return;
    }
    QelMutexUnlock(&conn->mutex);
    QelCsTimerDestroy(timer);
    QelCsConnMgrConnReferenceRelease(conn);
}

// The attempt did not complete within connAbortTime. If it is still connecting, it is closed and
// the owner gets connClosed, the same report as for a lost connection.
void AbortExpired(QelTimer*, void* data)
{
    auto* conn = static_cast<QelCsConnMgrConn*>(data);
    Expired(conn, &conn->abortTimer, QEL_CS_CONNMGR_CONN_CONNECTING, "ConnAbortExpired");
}

// Closes an open connection whose time ran out before ConnStopAutoClose was called. Received data
// does not extend the time.
void AutoCloseExpired(QelTimer*, void* data)
{
    auto* conn = static_cast<QelCsConnMgrConn*>(data);
    Expired(conn, &conn->autoCloseTimer, QEL_CS_CONNMGR_CONN_OPEN, "AutoCloseExpired");
}

// Under the mutex. The running timer holds a reference.
bool StartTimer(QelCsConnMgrConn* conn, QelCsTimer** field, QelTimerCallback callback, QelTime time,
                const char* name)
{
    // One timer for each field. Overwriting a running one would lose the pointer needed to cancel
    // it and, with it, the reference it holds.
    if (*field)
    {
        QEL_LOG_ERROR(Log(), "%s %p failed, timer already running.", name, Ptr(conn));
        return false;
    }
    QelCsTimer* timer = QelCsTimerCreate(callback, conn, conn->timerManager, conn->allocator);
    if (!timer)
    {
        QEL_LOG_ERROR(Log(), "%s %p failed, Timer create failed.", name, Ptr(conn));
        return false;
    }
    // Raised directly, because ConnReferenceGet would lock the mutex that is already held here.
    conn->referenceCount++;
    *field = timer;
    // Even a very short time is no problem: the expiry first waits for the mutex in Expired, so it
    // sees the field filled and the state the caller leaves behind.
    QelTimerStart(&timer->timer, time);
    return true;
}

bool AutoCloseStart(QelCsConnMgrConn* conn, QelTime time)
{
    // Zero or a negative time means no automatic close, which counts as success.
    if (time <= 0)
        return true;
    return StartTimer(conn, &conn->autoCloseTimer, AutoCloseExpired, time, "AutoCloseStart");
}

// Writes the TLS settings into the local address, so it has to run before the socket is created
// from that address. On false the address may be partly set up, and the caller destructs it.
bool SetSecurity(QelCsConnMgrConn* conn, QelTransportAddress* local,
                 const QelCsConnMgrTlsSettings* tls)
{
    // The last two arguments are the reverse of those in ConnMgrListenerCreate: with a CA list
    // this passes 0 and 1, the listener 1 and 0. Keep the two calls apart when changing either.
    if (!QelCsTlsTransportAddressSetTlsInfo(local, tls->certificate, tls->privateKey,
                                            tls->keyPassword, tls->caList, 0, tls->caList ? 1 : 0))
    {
        QEL_LOG_ERROR(Log(), "ConnEstablish %p failed, could not add security information.",
                      Ptr(conn));
        return false;
    }
    QelCsTlsTransportAddressSetTlsVersions(local, tls->tls12Only);
    // The host name is verified only when there is a CA list to check the certificate against. The
    // flag belongs to the manager and is not covered by this connection's mutex, hence the atomic
    // read.
    if (tls->caList && __atomic_load_n(&conn->owner->verifyHostName, __ATOMIC_RELAXED))
        QelCsTlsTransportAddressEnableVerifyHostName(local);
    if (tls->preSharedKey && !QelCsTlsTransportAddressSetTlsPreSharedKey(
                                 local, tls->preSharedKey, tls->pskIdentity, tls->pskHint))
    {
        QEL_LOG_ERROR(Log(), "ConnEstablish %p failed, could not add pre-shared key information.",
                      Ptr(conn));
        return false;
    }
    return true;
}

// Everything of one establish attempt until the connection exists.
bool OpenSocket(QelCsConnMgrConn* conn, QelTransport* transport, QelTransportReceiver* receiver,
                const QelCsConnMgrTlsSettings* tls, int32_t precedence)
{
    // The local address is needed only to create the socket. Every way out after its construction
    // destructs it.
    QelTransportAddress local;
    if (!QelTransportAddressConstructDefault(&local, transport))
    {
        QEL_LOG_ERROR(Log(),
                      "ConnEstablish %p failed, could not construct default transport address.",
                      Ptr(conn));
        return false;
    }
    if (conn->isSecure && tls && !SetSecurity(conn, &local, tls))
    {
        QelTransportAddressDestruct(&local);
        return false;
    }
    QelTransportSocket* socket = QelTransportCreateSocket(transport, &local);
    QelTransportAddressDestruct(&local);
    if (!socket)
    {
        QEL_LOG_ERROR(Log(), "ConnEstablish %p failed, could not create transport socket.",
                      Ptr(conn));
        return false;
    }
    // A negative precedence leaves the socket as it is. Failing to set one is only logged, and the
    // attempt goes on.
    if (precedence >= 0 && !QelTransportSocketSetPrecedence(socket, precedence))
        QEL_LOG_WARNING(Log(), "ConnEstablish %p: could not set precedence", Ptr(conn));
    QelTransportSocketStart(socket, receiver);
    // The fields are filled only once nothing can fail any more, so after a false return the
    // record holds nothing to undo.
    conn->socket = socket;
    conn->transport = transport;
    return true;
}

// The framer's packets. The connection mutex is held by the receive call
// and released around the owner's callback.
void FramerPacket(QelStreamFramer*, const uint8_t* bytes, size_t length, bool complete, void*,
                  void* data)
{
    // Called once for each packet the framer completes, so one block of received data can lead
    // here several times from a single QelStreamFramerDataReceived call.
    auto* conn = static_cast<QelCsConnMgrConn*>(data);
    if (!complete || length == 0)
    {
        QEL_LOG_WARNING(Log(), "FramerRecv %p provided incomplete or zero length message.",
                        Ptr(conn));
        return;
    }
    // The mutex was free during the previous packet's callback, so the connection may have been
    // closed or deleted since. The packets left in the same block are then dropped.
    if (conn->state == QEL_CS_CONNMGR_CONN_CLOSED || conn->state == QEL_CS_CONNMGR_CONN_DELETED)
        return;
    void* userData = conn->userData;
    // Unlocked so that the owner can send, close or delete from within msgReceived. The framer is
    // still in the middle of its work, and framerBusy keeps a second ConnRecvMsg out of it
    // meanwhile.
    QelMutexUnlock(&conn->mutex);
    InGuard(conn, [&] { conn->callbacks.msgReceived(conn, userData, bytes, length); });
    // ConnRecvMsg clears framerBusy and unlocks after the framer returns, so the mutex has to be
    // held again here.
    QelMutexLock(&conn->mutex);
}

bool FramerSend(QelStreamFramer*, const struct iovec* buffers, size_t count, void* data)
{
    // Runs inside QelStreamFramerSend, with the mutex held by ConnSendMsg. That call has checked
    // the state, and in both states it allows the transport connection is set.
    auto* conn = static_cast<QelCsConnMgrConn*>(data);
    return QelTransportConnectionSendMsg(conn->transportConnection, buffers, count);
}

// Reached from ConnReferenceRelease when the count falls to zero. No timer or transport connection
// can be left then, as each holds a reference of its own.
void Destroy(QelCsConnMgrConn* conn)
{
    QEL_LOG_INFO(Log(), "Connection %p (id=%llu) destroyed", Ptr(conn),
                 static_cast<unsigned long long>(conn->id));
    if (conn->state != QEL_CS_CONNMGR_CONN_DELETED)
        QEL_LOG_ERROR(Log(), "ConnMgr Connection that has not been deleted is being destroyed.");
    if (conn->useFramer)
        QelPacketStreamFramerDestruct(&conn->framer);
    QelCsCallbackGuardDestruct(&conn->guard);
    QelMutexDestruct(&conn->mutex);
    // Copied out first, because the destructor ends the life of the record that holds it.
    QelAllocator* allocator = conn->allocator;
    conn->~QelCsConnMgrConn();
    QelAllocatorDeallocate(allocator, conn, sizeof(QelCsConnMgrConn));
}

} // namespace

// Returns a record in state NEW with one reference, which belongs to the caller. Null means that
// nothing is left allocated.
QelCsConnMgrConn* QelCsConnMgrConnCreate(uint64_t id, QelTimerManager* timerManager, bool isSecure,
                                         bool useFramer, QelCsConnMgr* owner, void* userData,
                                         const QelCsConnMgrCallbacks* callbacks,
                                         QelAllocator* allocator)
{
    void* memory = QelAllocatorAllocate(allocator, sizeof(QelCsConnMgrConn));
    if (!memory)
    {
        QEL_LOG_ERROR(Log(), "ConnMgrConnCreate failed: could not allocate connection.");
        return nullptr;
    }
    auto* conn = new (memory) QelCsConnMgrConn();
    conn->id = id;
    conn->timerManager = timerManager;
    conn->owner = owner;
    conn->allocator = allocator;
    conn->isSecure = isSecure ? 1 : 0;
    conn->useFramer = useFramer ? 1 : 0;
    // Copied, so the caller's structure need not outlive this call.
    conn->callbacks = *callbacks;
    conn->userData = userData;
    const char* failure = nullptr;
    bool mutexBuilt = false;
    bool guardBuilt = false;
    // Each flag is set by the comma expression of the following step, that is, only once its own
    // object was built. If the guard fails, mutexBuilt is true and guardBuilt false, so only the
    // mutex is destructed. The framer needs no flag, being the last step.
    if (!QelMutexConstruct(&conn->mutex))
        failure = "could not construct mutex";
    else if (!(mutexBuilt = true, QelCsCallbackGuardConstruct(&conn->guard, false, allocator)))
        failure = "could not construct callback guard";
    else if (guardBuilt = true,
             useFramer && !QelPacketStreamFramerConstruct(&conn->framer, true, allocator))
        failure = "could not construct framer";
    if (failure)
    {
        QEL_LOG_ERROR(Log(), "ConnMgrConnCreate failed: %s.", failure);
        if (guardBuilt)
            QelCsCallbackGuardDestruct(&conn->guard);
        if (mutexBuilt)
            QelMutexDestruct(&conn->mutex);
        conn->~QelCsConnMgrConn();
        QelAllocatorDeallocate(allocator, memory, sizeof(QelCsConnMgrConn));
        return nullptr;
    }
    conn->state = QEL_CS_CONNMGR_CONN_NEW;
    conn->referenceCount = 1;
    QEL_LOG_INFO(Log(), "Connection %p created (id=%llu, timerMgr=%p, isSecure=%d, owner=%p)",
                 Ptr(conn), static_cast<unsigned long long>(id), Ptr(timerManager), conn->isSecure,
                 Ptr(owner));
    return conn;
}

// The caller must already be sure the record is alive, by a reference of its own or otherwise,
// because the count is protected by a mutex inside the record.
bool QelCsConnMgrConnReferenceGet(QelCsConnMgrConn* conn)
{
    if (!conn)
        return false;
    QelMutexLocker lock(&conn->mutex);
    conn->referenceCount++;
    return true;
}

void QelCsConnMgrConnReferenceRelease(QelCsConnMgrConn* conn)
{
    if (!conn)
        return;
    QelMutexLock(&conn->mutex);
    // Decided under the mutex, so exactly one thread sees zero. Destroy has to wait until after
    // the unlock because it destructs this very mutex.
    bool last = --conn->referenceCount == 0;
    QelMutexUnlock(&conn->mutex);
    if (last)
        Destroy(conn);
}

// Three outcomes: false on failure, true with completed false while the transport is still
// connecting, and true with completed true when it connected at once. In the last case
// connEstablished is not called, and a failure is not reported by connClosed, so the caller must
// act on the result.
bool QelCsConnMgrConnEstablish(QelCsConnMgrConn* conn, QelTransport* transport,
                               QelTransportReceiver* receiver, const char* address,
                               QelTime connAbortTime, QelTime autoCloseTime,
                               const QelCsConnMgrTlsSettings* tls, int32_t precedence,
                               bool* completed)
{
    *completed = false;
    QEL_LOG_INFO(Log(), "Connection %p establishing to %s (connAbortTime=%lld, autoCloseTime=%lld)",
                 Ptr(conn), address, static_cast<long long>(connAbortTime),
                 static_cast<long long>(autoCloseTime));
    // Held until the state is final for this call. A transport event or expiry on another thread
    // waits for it and never sees a half-built attempt.
    QelMutexLock(&conn->mutex);
    if (conn->state != QEL_CS_CONNMGR_CONN_NEW)
    {
        QelMutexUnlock(&conn->mutex);
        QEL_LOG_ERROR(Log(), "Connection %p already active, can not establish a connection.",
                      Ptr(conn));
        return false;
    }
    QelTransportAddress remote;
    size_t length = strlen(address);
    // An empty address is passed on only if the transport's plug-in brings its own address parser.
    bool parsable = length > 0 || transport->plugIn->constructAddressFromString;
    if (!parsable || !QelTransportAddressConstructFromString(&remote, transport, address, length))
    {
        QelMutexUnlock(&conn->mutex);
        QEL_LOG_ERROR(Log(), "ConnEstablish %p failed, could not create transport address.",
                      Ptr(conn));
        return false;
    }
    if (!OpenSocket(conn, transport, receiver, tls, precedence))
    {
        QelTransportAddressDestruct(&remote);
        QelMutexUnlock(&conn->mutex);
        return false;
    }
    if (connAbortTime > 0 &&
        !StartTimer(conn, &conn->abortTimer, AbortExpired, connAbortTime, "AbortTimerStart"))
    {
        // Undoes OpenSocket by hand, as neither a timer nor a transport connection exists yet. The
        // state stays NEW, unlike in the failures further down, which leave the connection CLOSED.
        QelTransportSocket* socket = conn->socket;
        conn->socket = nullptr;
        conn->transport = nullptr;
        QelTransportAddressDestruct(&remote);
        QelMutexUnlock(&conn->mutex);
        QelTransportSocketStop(socket);
        QelTransportDestroySocket(transport, socket);
        QEL_LOG_ERROR(Log(), "ConnEstablish %p failed, could not start abort timer.", Ptr(conn));
        return false;
    }
    // The transport connection's reference is taken first: its events may
    // come on an engine thread as soon as it exists.
    conn->referenceCount++;
    QelConnectionStatus status = QEL_CONNECTIONSTATUS_CLOSED;
    QelTransportConnection* transportConnection =
        QelTransportSocketCreateConnection(conn->socket, &remote, conn, &status);
    QelTransportAddressDestruct(&remote);
    Handover handover;
    if (!transportConnection)
    {
        // No transport connection came to hold the reference taken above. It is taken back
        // directly because the mutex is held; the caller's own reference keeps the count above
        // zero.
        conn->referenceCount--;
        // Close also picks up the abort timer, if one was started. Stop then cancels it and
        // destroys the socket after the unlock.
        Close(conn, &handover);
        QelMutexUnlock(&conn->mutex);
        Stop(conn, handover);
        QEL_LOG_ERROR(Log(), "ConnEstablish %p failed, could not create transport connection.",
                      Ptr(conn));
        return false;
    }
    conn->transportConnection = transportConnection;
    if (status == QEL_CONNECTIONSTATUS_INPROGRESS)
    {
        // Kept for ConnEstablished: the auto-close time starts to run when the connection is open,
        // not when the attempt begins. The abort timer goes on running until then.
        conn->autoCloseTime = autoCloseTime;
        conn->state = QEL_CS_CONNMGR_CONN_CONNECTING;
        QelMutexUnlock(&conn->mutex);
        QEL_LOG_INFO(Log(), "ConnEstablish %p in progress.", Ptr(conn));
        return true;
    }
    QelTransportConnectionSetBackgroundable(transportConnection, true);
    if (!AutoCloseStart(conn, autoCloseTime))
    {
        Close(conn, &handover);
        QelMutexUnlock(&conn->mutex);
        Stop(conn, handover);
        QEL_LOG_ERROR(Log(), "ConnEstablish %p failed, could not start autoclose timer.",
                      Ptr(conn));
        return false;
    }
    // An abort expiry that already waits for the mutex will find the field empty and do nothing.
    // With both timers the count goes from 4 (creator, abort timer, transport connection,
    // auto-close timer) to 3 once the abort timer is cancelled.
    QelCsTimer* abortTimer = DetachTimer(&conn->abortTimer);
    conn->state = QEL_CS_CONNMGR_CONN_OPEN;
    *completed = true;
    QelMutexUnlock(&conn->mutex);
    CancelTimer(conn, abortTimer);
    QEL_LOG_INFO(Log(), "ConnEstablish %p established complete connection.", Ptr(conn));
    return true;
}

bool QelCsConnMgrConnAccepted(QelCsConnMgrConn* conn, QelTransportConnection* transportConnection,
                              QelTransportSocket* socket, QelTime autoCloseTime)
{
    QelMutexLocker lock(&conn->mutex);
    if (conn->state != QEL_CS_CONNMGR_CONN_NEW)
    {
        QEL_LOG_ERROR(Log(), "ConnAccepted %p already active, can not accept a connection.",
                      Ptr(conn));
        return false;
    }
    // The transport field is left null on purpose of Stop: closing this connection destroys the
    // transport connection but not the socket it was accepted on.
    conn->socket = socket;
    conn->transportConnection = transportConnection;
    // Held for the transport connection and given back by Stop.
    conn->referenceCount++;
    conn->state = QEL_CS_CONNMGR_CONN_OPEN;
    // Unlike in ConnEstablish, a timer that can not be started does not fail the call: the
    // connection stays open without automatic close.
    if (!AutoCloseStart(conn, autoCloseTime))
        QEL_LOG_ERROR(Log(), "ConnAccepted %p could not start autoclose timer.", Ptr(conn));
    return true;
}

bool QelCsConnMgrConnEstablished(QelCsConnMgrConn* conn)
{
    QelMutexLock(&conn->mutex);
    if (conn->state != QEL_CS_CONNMGR_CONN_CONNECTING)
    {
        // Losing the race against a close or an abort expiry is normal and only logged as
        // information. Another state means the event came out of order.
        bool gone =
            conn->state == QEL_CS_CONNMGR_CONN_CLOSED || conn->state == QEL_CS_CONNMGR_CONN_DELETED;
        QelMutexUnlock(&conn->mutex);
        if (gone)
            QEL_LOG_INFO(Log(), "ConnEstablished %p not accepted - connection already closed.",
                         Ptr(conn));
        else
            QEL_LOG_ERROR(Log(), "ConnEstablished %p failed, unexpected state.", Ptr(conn));
        return false;
    }
    QelTransportConnectionSetBackgroundable(conn->transportConnection, true);
    if (!AutoCloseStart(conn, conn->autoCloseTime))
        QEL_LOG_ERROR(Log(), "ConnEstablished %p could not start autoclose timer.", Ptr(conn));
    QelCsTimer* abortTimer = DetachTimer(&conn->abortTimer);
    conn->state = QEL_CS_CONNMGR_CONN_OPEN;
    // The owner may delete and release the connection inside connEstablished, so this reference
    // keeps it valid until the callback has returned.
    conn->referenceCount++;
    void* userData = conn->userData;
    QelMutexUnlock(&conn->mutex);
    CancelTimer(conn, abortTimer);
    InGuard(conn, [&] { conn->callbacks.connEstablished(conn, userData); });
    QelCsConnMgrConnReferenceRelease(conn);
    return true;
}

bool QelCsConnMgrConnClosed(QelCsConnMgrConn* conn)
{
    QelMutexLock(&conn->mutex);
    if (conn->state == QEL_CS_CONNMGR_CONN_CLOSED || conn->state == QEL_CS_CONNMGR_CONN_DELETED)
    {
        QelMutexUnlock(&conn->mutex);
        return false;
    }
    // Returns with the mutex released, so there is no unlock here.
    CloseAndReport(conn, nullptr);
    return true;
}

bool QelCsConnMgrConnRecvMsg(QelCsConnMgrConn* conn, const uint8_t* data, size_t length)
{
    if (!conn || !data || length == 0)
        return false;
    QelMutexLock(&conn->mutex);
    // Data is taken while still connecting too, as it may be handed in before ConnEstablished has
    // changed the state.
    if (conn->state != QEL_CS_CONNMGR_CONN_CONNECTING && conn->state != QEL_CS_CONNMGR_CONN_OPEN)
    {
        QelMutexUnlock(&conn->mutex);
        QEL_LOG_ERROR(Log(), "ConnRecvMsg %p not open or connecting, can not receive messages.",
                      Ptr(conn));
        return false;
    }
    if (conn->framerBusy)
    {
        QelMutexUnlock(&conn->mutex);
        QEL_LOG_ERROR(Log(), "ConnRecvMsg %p failed, framer already in use.", Ptr(conn));
        return false;
    }
    // The owner may close, delete and release the connection inside msgReceived, yet the record is
    // still used after it.
    conn->referenceCount++;
    // Without a framer each received block is delivered as one message, just as the transport cut
    // it.
    if (!conn->useFramer)
    {
        void* userData = conn->userData;
        QelMutexUnlock(&conn->mutex);
        InGuard(conn, [&] { conn->callbacks.msgReceived(conn, userData, data, length); });
        QelCsConnMgrConnReferenceRelease(conn);
        return true;
    }
    conn->framerBusy = 1;
    bool received =
        QelStreamFramerDataReceived(&conn->framer.base, data, length, nullptr, FramerPacket, conn);
    conn->framerBusy = 0;
    QelMutexUnlock(&conn->mutex);
    if (!received)
    {
        // The framer keeps the bytes it could not frame, so nothing would
        // ever be delivered on this stream again: close it now and let the
        // owner know, rather than wait for a heartbeat to notice.
        QEL_LOG_ERROR(Log(),
                      "ConnRecvMsg %p StreamFramer error, data probably invalid or corrupted.",
                      Ptr(conn));
        // Called only after the unlock, as it locks the mutex itself. If the connection was closed
        // in the meantime it returns false and nothing is reported twice.
        QelCsConnMgrConnClosed(conn);
    }
    QelCsConnMgrConnReferenceRelease(conn);
    return received;
}

bool QelCsConnMgrConnDelete(QelCsConnMgrConn* conn)
{
    QelMutexLock(&conn->mutex);
    if (conn->state == QEL_CS_CONNMGR_CONN_DELETED)
    {
        QelMutexUnlock(&conn->mutex);
        return false;
    }
    Handover handover;
    // False for a connection that is already closed. There is nothing to stop then, but it still
    // has to be marked deleted and its guard stopped.
    bool closed = Close(conn, &handover);
    // Replaces the CLOSED that Close has just set. Destroy expects this state and logs an error
    // for any other.
    conn->state = QEL_CS_CONNMGR_CONN_DELETED;
    conn->referenceCount++;
    QelMutexUnlock(&conn->mutex);
    if (closed)
        Stop(conn, handover);
    // The owner gets no connClosed for its own delete, since Stop is called here directly and not
    // through CloseAndReport.
    QelCsCallbackGuardStop(&conn->guard);
    // Drops only the reference taken above. The one from ConnMgrConnCreate remains and has to be
    // released separately.
    QelCsConnMgrConnReferenceRelease(conn);
    return true;
}

bool QelCsConnMgrConnSendMsg(QelCsConnMgrConn* conn, const uint8_t* message, size_t length)
{
    if (!conn || !message || length == 0)
        return false;
    // Held through the whole send, so that Close can not take the transport connection away in the
    // middle and framed messages from several threads do not mix.
    QelMutexLocker lock(&conn->mutex);
    if (conn->state != QEL_CS_CONNMGR_CONN_CONNECTING && conn->state != QEL_CS_CONNMGR_CONN_OPEN)
        return false;
    if (conn->useFramer)
        return QelStreamFramerSend(&conn->framer.base, message, length, true, FramerSend, conn);
    return QelTransportConnectionSend(conn->transportConnection, message, length);
}

void QelCsConnMgrConnStopAutoClose(QelCsConnMgrConn* conn)
{
    if (!conn)
        return;
    QelMutexLock(&conn->mutex);
    // Null when no timer runs or when its expiry is already being handled. In both cases nothing
    // is left to cancel.
    QelCsTimer* timer = DetachTimer(&conn->autoCloseTimer);
    QelMutexUnlock(&conn->mutex);
    CancelTimer(conn, timer);
}

namespace
{

// Shared by the local and remote variants. Returns null unless the connection is open; the text is
// constructed into the caller's string with the connection's allocator.
QelString* AddressText(QelCsConnMgrConn* conn, QelString* text, bool local, const char* name)
{
    if (!conn || !text)
        return nullptr;
    QelTransportAddress address;
    {
        // The mutex covers only reading the address. The formatting below works on the local copy,
        // even if the connection closes meanwhile.
        QelMutexLocker lock(&conn->mutex);
        if (conn->state != QEL_CS_CONNMGR_CONN_OPEN || !conn->transportConnection)
            return nullptr;
        bool read =
            local ? QelTransportConnectionGetLocalAddress(conn->transportConnection, &address)
                  : QelTransportConnectionGetRemoteAddress(conn->transportConnection, &address);
        if (!read)
            return nullptr;
    }
    char buffer[128];
    size_t needed = QelTransportAddressGetAddressAsStr(&address, buffer, sizeof buffer);
    QelString* result = nullptr;
    // The returned length leaves out the terminator: 127 characters just fit into the 128 bytes,
    // while 128 take the other branch with a buffer of 129.
    if (needed < sizeof buffer)
        result = QelStringConstructCStrLen(text, buffer, needed, conn->allocator);
    else
    {
        // A longer text (a host name of a proxied address) is written again
        // with room for all of it.
        std::vector<char> larger(needed + 1);
        size_t again = QelTransportAddressGetAddressAsStr(&address, larger.data(), larger.size());
        // A second length above the first would mean the text was cut off again, so no string is
        // made from it.
        if (again > needed)
            QEL_LOG_ERROR(Log(),
                          "%s failed - TransportAddressGetAddressAsStr returned unexpected longer "
                          "address string.",
                          name);
        else
            result = QelStringConstructCStrLen(text, larger.data(), again, conn->allocator);
    }
    if (!result && needed < sizeof buffer)
        QEL_LOG_ERROR(Log(), "%s failed - StringConstructDefault failed.", name);
    QelTransportAddressDestruct(&address);
    return result;
}

} // namespace

QelString* QelCsConnMgrConnGetLocalAddressStr(QelCsConnMgrConn* conn, QelString* text)
{
    return AddressText(conn, text, true, "ConnGetLocalAddressStr");
}

QelString* QelCsConnMgrConnGetRemoteAddressStr(QelCsConnMgrConn* conn, QelString* text)
{
    return AddressText(conn, text, false, "ConnGetRemoteAddressStr");
}

// Needs an open, secure connection. In the other cases it returns null and leaves verifyResult as
// it was.
X509* QelCsConnMgrConnGetRemoteSecurityCert(QelCsConnMgrConn* conn, long* verifyResult)
{
    if (!conn || !verifyResult)
        return nullptr;
    QelMutexLocker lock(&conn->mutex);
    if (conn->state != QEL_CS_CONNMGR_CONN_OPEN || !conn->isSecure || !conn->transportConnection)
        return nullptr;
    return QelCsTlsTransportGetRemoteCert(conn->transportConnection, verifyResult);
}

bool QelCsConnMgrConnSetUserData(QelCsConnMgrConn* conn, void* userData)
{
    if (!conn)
        return false;
    QelMutexLocker lock(&conn->mutex);
    // A callback that has already read the old pointer before its unlock still gets that one, so
    // the old data must stay valid until such callbacks are over.
    conn->userData = userData;
    return true;
}

void* QelCsConnMgrConnGetUserData(QelCsConnMgrConn* conn)
{
    if (!conn)
        return nullptr;
    QelMutexLocker lock(&conn->mutex);
    return conn->userData;
}

// ---------------------------------------------------------------- listeners
QelCsConnMgrListener* QelCsConnMgrListenerCreate(const QelSocketAddress* address,
                                                 QelTransport* transport,
                                                 QelTransportReceiver* receiver,
                                                 const QelCsConnMgrTlsSettings* tls,
                                                 int32_t precedence, QelAllocator* allocator)
{
    void* memory = QelAllocatorAllocate(allocator, sizeof(QelCsConnMgrListener));
    if (!memory)
        return nullptr;
    auto* listener = new (memory) QelCsConnMgrListener();
    listener->receiver = receiver;
    // A value above 255 becomes -1, which ConnMgrListenerStart takes as no precedence: 255 is
    // kept, 256 is not.
    listener->precedence = precedence > 255 ? -1 : precedence;
    listener->allocator = allocator;
    // Until this succeeds ConnMgrListenerDestroy can not be used for cleaning up, as it destructs
    // the address.
    if (!QelTransportAddressConstructFromSocketAddress(&listener->address, transport, address))
    {
        QelAllocatorDeallocate(allocator, memory, sizeof(QelCsConnMgrListener));
        return nullptr;
    }
    bool ok = true;
    // A certificate or a pre-shared key is each enough to make the listener secure, and both can
    // be set together. With neither it stays unsecured.
    if (tls && tls->certificate)
    {
        listener->isSecure = 1;
        ok = QelCsTlsTransportAddressSetTlsInfo(&listener->address, tls->certificate,
                                                tls->privateKey, tls->keyPassword, tls->caList,
                                                tls->caList ? 1 : 0, 0);
        if (ok)
            QelCsTlsTransportAddressSetTlsVersions(&listener->address, tls->tls12Only);
    }
    if (ok && tls && tls->preSharedKey)
    {
        listener->isSecure = 1;
        ok = QelCsTlsTransportAddressSetTlsPreSharedKey(&listener->address, tls->preSharedKey,
                                                        tls->pskIdentity, tls->pskHint);
        // Repeated here for a listener with only a pre-shared key, which skipped the block above.
        // With both, the same setting is written twice.
        if (ok)
            QelCsTlsTransportAddressSetTlsVersions(&listener->address, tls->tls12Only);
    }
    if (!ok)
    {
        // The address exists by now, so the full teardown applies. The socket is still null and
        // the stop in it does nothing.
        QelCsConnMgrListenerDestroy(listener);
        return nullptr;
    }
    return listener;
}

bool QelCsConnMgrListenerStart(QelCsConnMgrListener* listener)
{
    // The transport is not stored in the listener but taken from its address, here and in
    // ConnMgrListenerStop.
    QelTransport* transport = QelTransportAddressGetTransport(&listener->address);
    QelTransportSocket* socket = QelTransportCreateSocket(transport, &listener->address);
    if (!socket)
        return false;
    if (listener->precedence >= 0 && !QelTransportSocketSetPrecedence(socket, listener->precedence))
        QEL_LOG_WARNING(Log(),
                        "QelCsConnMgrListenerStart: could not set transport socket's precedence "
                        "for listener %p",
                        Ptr(listener));
    QelTransportSocketStart(socket, listener->receiver);
    // Stored only after success, so a failed start leaves the listener as it was. Stop a running
    // listener before starting it again, as the field holds one socket.
    listener->socket = socket;
    return true;
}

void QelCsConnMgrListenerStop(QelCsConnMgrListener* listener)
{
    if (!listener->socket)
        return;
    QelTransportSocketStop(listener->socket);
    QelTransportDestroySocket(QelTransportAddressGetTransport(&listener->address),
                              listener->socket);
    // Makes a second stop harmless, such as the one in ConnMgrListenerDestroy, and allows a new
    // start.
    listener->socket = nullptr;
}

void QelCsConnMgrListenerDestroy(QelCsConnMgrListener* listener)
{
    QelCsConnMgrListenerStop(listener);
    QelTransportAddressDestruct(&listener->address);
    // Saved before the destructor runs, as the memory is given back to the allocator the listener
    // itself holds.
    QelAllocator* allocator = listener->allocator;
    listener->~QelCsConnMgrListener();
    QelAllocatorDeallocate(allocator, listener, sizeof(QelCsConnMgrListener));
}
