/*
 * Gives the user UDP sockets whose datagrams travel through a relay, as framed commands over a TCP
 * or TLS connection. Creating a socket blocks while it connects, sends its request and waits on a
 * semaphore for the answer or a timeout. Inner receiver callbacks advance the state and feed a
 * framer, whose frames bring the relay's answers and incoming datagrams. A ping timer then watches
 * the connection and moves the socket to a fresh one when it is lost or slow. The socket's mutex
 * guards this state and is released around user callbacks and the destruction of inner objects.
 */
#include "QelCsZeltoProxyUdpTransport.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "QelCsZeltoProxy.h"
#include "QelCsZeltoProxyMessage.h"

namespace
{

// Socket states. The inner connection coming up leads from kConnecting to kRequestSent, and the
// relay's success answer from there to kCreated, the one state in which datagrams are sent and
// delivered. Nothing leads out of kClosed, so late answers, timer runs and sends that find it give
// up.
enum
{
    kConnecting = 0,
    kRequestSent = 1,
    kCreated = 2,
    kClosed = 3,
};

// Ping states. A timer tick moves None or Answered to Outstanding, and an answer in time moves
// that to Answered. A late, slow or missing answer, or a lost connection, leads to Replace, which
// holds until a switch to a new connection goes through and resets it to None.
enum
{
    kPingNone = 0,
    kPingOutstanding = 1,
    kPingAnswered = 2,
    kPingReplace = 3,
};

// Times are in nanoseconds: 15 s for the relay to create the socket, 1 s between ping ticks, 15 s
// for a replacement to connect.
constexpr QelTime kCreateTimeout = 15000000000LL;
constexpr QelTime kPingInterval = 1000000000LL;
constexpr QelTime kReplacementTimeout = 15000000000LL;
// Stands in for the previous round trip before the first ping on a connection. With it the jump
// test would start at 500 + 100 = 600 ms, so for that first answer the fixed limit of 500 ms
// decides.
constexpr int64_t kInitialRoundTrip = 500000000LL;
constexpr int64_t kRoundTripLimit = 500000000LL;
// Largest tolerated growth from one accepted round trip to the next: after 40 ms, an answer taking
// 139 ms passes and one taking 140 ms starts a replacement.
constexpr int64_t kRoundTripJump = 100000000LL;

typedef QelCsZeltoProxyUdpTransport Transport;
typedef QelCsZeltoProxyUdpSocket Socket;
typedef QelCsZeltoProxyUdpConnection Connection;
typedef QelCsZeltoProxyUdpAddressData AddressData;

QelLogCategory Log()
{
    return QelCsZeltoProxyGetLog();
}

typedef QelCsProxyRecords<Transport, Socket, Connection> Records;
constexpr auto TransportOf = Records::TransportOf;
constexpr auto SocketOf = Records::SocketOf;
constexpr auto ConnectionOf = Records::ConnectionOf;

// The inner transport hands back just the receiver it was started with, so the socket is found by
// stepping back from that member to the start of its record. This works for receivers embedded in
// a Socket and for no others.
Socket* SocketOfReceiver(QelTransportReceiver* r)
{
    return reinterpret_cast<Socket*>(reinterpret_cast<char*>(r) - offsetof(Socket, receiver));
}

void* Ptr(Socket* s)
{
    return static_cast<void*>(s);
}

void* Base(Socket* s)
{
    return static_cast<void*>(&s->base);
}

const QelCsProxyLogNames kNames = {
    "ProxyUdpTransportConstruct: ",
    "ZeltoProxyUdpTransportAddressCreate: ",
    "ProxyUdpTransportCreateSocket: ",
    "Zelto proxy",
    "Zelto Proxy UDP",
    "Zelto Proxy UDP",
};

// ---------------------------------------------------------------- addresses

const AddressData* DataOf(const QelTransportAddress* a)
{
    return static_cast<const AddressData*>(QelTransportAddressGetPlugInData(a));
}

// Gives the address its own copy of the text, which is what later goes to the relay. The record
// remembers its allocator, so it can be freed without the transport. On failure whatever was built
// is undone and the address owns nothing.
bool AddressCreate(Transport* t, QelTransportAddress* address, const char* text, size_t length)
{
    auto* d = static_cast<AddressData*>(QelAllocatorAllocate(t->allocator, sizeof(AddressData)));
    if (!d)
        return false;
    d->allocator = t->allocator;
    if (!QelStringConstructCStrLen(&d->text, text, length, t->allocator))
    {
        QEL_LOG_ERROR(Log(), "ZeltoProxyUdpTransportAddressCreate: Could not construct the "
                             "address string.");
        QelAllocatorDeallocate(t->allocator, d, sizeof(*d));
        return false;
    }
    if (!QelTransportAddressSetPlugInData(address, d))
    {
        QelStringDestruct(&d->text);
        QelAllocatorDeallocate(t->allocator, d, sizeof(*d));
        return false;
    }
    // Parsing is optional: text that is empty or is no numeric socket address still makes a valid
    // address, it just has no parsed form. The relay is given the text, not this value.
    QelSocketAddress parsed;
    if (length > 0 && QelSocketAddressConstructCStrLen(&parsed, text, length))
        QelTransportAddressSetAddress(address, &parsed);
    return true;
}

bool ConstructDefaultAddress(QelTransport* t, QelTransportAddress* address)
{
    static const char kDefault[] = "0.0.0.0:0";
    // The size is passed without the terminating zero, 9 characters here.
    return AddressCreate(TransportOf(t), address, kDefault, sizeof(kDefault) - 1);
}

bool ConstructAddressFromString(QelTransport* t, QelTransportAddress* address, const char* text,
                                size_t length)
{
    return text && AddressCreate(TransportOf(t), address, text, length);
}

bool ConstructAddressFromSocketAddress(QelTransport* t, QelTransportAddress* address,
                                       const QelSocketAddress* socketAddress)
{
    QelString text;
    if (!QelStringConstructDefault(&text, TransportOf(t)->allocator))
        return false;
    // The numeric form must be non-empty and at most 47 characters long; otherwise no address is
    // made. The temporary string is released on both outcomes.
    bool ok = QelSocketAddressAppendToString(socketAddress, &text) &&
              QelStringGetLength(&text) > 0 && QelStringGetLength(&text) <= 47;
    if (ok)
        ok = AddressCreate(TransportOf(t), address, QelStringGetCStr(&text),
                           QelStringGetLength(&text));
    QelStringDestruct(&text);
    return ok;
}

// Builds a second, independent record from the text instead of sharing the pointer, because each
// address frees its own plug-in data.
bool CopyAddressPlugInData(QelTransport* t, QelTransportAddress* destination,
                           const QelTransportAddress*, void* sourcePlugInData)
{
    const auto* s = static_cast<const AddressData*>(sourcePlugInData);
    return AddressCreate(TransportOf(t), destination, QelStringGetCStr(&s->text),
                         QelStringGetLength(&s->text));
}

void FreeAddressPlugInData(QelTransport*, QelTransportAddress*, void* plugInData)
{
    if (!plugInData)
        return;
    // The record's own allocator is used, the one it was allocated from, so the transport argument
    // is not needed.
    auto* d = static_cast<AddressData*>(plugInData);
    QelStringDestruct(&d->text);
    QelAllocatorDeallocate(d->allocator, d, sizeof(*d));
}

size_t GetAddressAsString(QelTransport*, const QelTransportAddress* address, char* buffer,
                          size_t size)
{
    const AddressData* d = DataOf(address);
    return QelCsProxyCopyText(d ? &d->text : nullptr, buffer, size);
}

// ---------------------------------------------------------------- inner pairs

// Inner sockets and connections taken out under the lock, destroyed after
// it is released.
struct Handed
{
    // Parallel arrays: entry i of both forms one pair. Add does not check the bound, so one Handed
    // may collect at most four pairs between two calls of Destroy. The largest use is SocketStop,
    // with three: current, replacement and previous.
    QelTransportSocket* sockets[4] = {};
    QelTransportConnection* connections[4] = {};
    size_t count = 0;

    // An empty pair is skipped, so callers can hand over slots without testing whether they are in
    // use. A socket without a connection is a valid entry.
    void Add(QelTransportSocket* s, QelTransportConnection* c)
    {
        if (!s && !c)
            return;
        sockets[count] = s;
        connections[count] = c;
        ++count;
    }
    void Destroy(QelTransport* inner)
    {
        // A connection is destroyed through its socket, so it has to go before the socket does.
        // Must run without the socket's mutex, because the inner transport's callbacks take that
        // mutex.
        for (size_t i = 0; i < count; ++i)
        {
            if (connections[i] && sockets[i])
                QelTransportSocketDestroyConnection(sockets[i], connections[i]);
            if (sockets[i])
                QelTransportDestroySocket(inner, sockets[i]);
        }
        count = 0;
    }
};

// Clearing the fields while the lock is held makes the caller the sole owner: later callbacks for
// this connection no longer match and are treated as unassociated.
void TakeReplacement(Socket* s, Handed* handed)
{
    handed->Add(s->replacementSocket, s->replacementConnection);
    s->replacementSocket = nullptr;
    s->replacementConnection = nullptr;
}

void TakePrevious(Socket* s, Handed* handed)
{
    handed->Add(s->previousSocket, s->previousConnection);
    s->previousSocket = nullptr;
    s->previousConnection = nullptr;
}

// Called with the lock held exactly once: destroys what was handed with it
// released.
void DestroyUnlocked(Socket* s, Handed* handed)
{
    // With nothing to destroy the lock is kept throughout. Otherwise other threads can run in
    // between, so a caller that goes on must look at the state again, as CheckReplacement does.
    if (!handed->count)
        return;
    QelMutexUnlock(&s->mutex);
    handed->Destroy(s->inner);
    QelMutexLock(&s->mutex);
}

// ---------------------------------------------------------------- sending (locked)

// Sends one frame (released here; NULL fails) over the current connection.
bool SendFrame(Socket* s, QelDataBuffer* frame)
{
    if (!frame)
        return false;
    const bool ok =
        s->framerConstructed && s->currentConnection &&
        QelStreamFramerSend(QelPacketStreamFramerGetStreamFramer(&s->framer),
                            QelDataBufferGetDataConst(frame), QelDataBufferGetLength(frame), true,
                            QelCsProxyFramerSendToInner, s->currentConnection);
    QelDataBufferDestruct(frame);
    return ok;
}

// Sends a frame from one of the writers (NULL: it could not be built, which
// is logged with the given text).
bool SendBuilt(Socket* s, QelDataBuffer* frame, const char* buildFailure)
{
    if (!frame)
        QEL_LOG_ERROR(Log(), "%s", buildFailure);
    return SendFrame(s, frame);
}

bool SendCreateUdp(Socket* s)
{
    const AddressData* d = DataOf(&s->requested);
    const uint16_t port =
        QelCsZeltoProxyUdpTransportGetPortNum(d ? QelStringGetCStr(&d->text) : nullptr);
    QelDataBuffer frame;
    return SendBuilt(s, QelCsZeltoProxyCreateUdpConstruct(&frame, port),
                     "ZeltoProxyUdpTransportSendCreateUdpRequest: Can not construct Create Udp "
                     "command.");
}

bool SendPing(Socket* s)
{
    QelDataBuffer frame;
    return SendBuilt(s, QelCsZeltoProxyPingConstruct(&frame, s->pingNumber, 1),
                     "ZeltoProxyUdpTransportSendPingRequest: Can not construct Ping command.");
}

// Names the existing UDP socket by the port of the address the relay reported for it, so that the
// relay can attach it to this new connection. Needs proxySide, hence the check of proxySidePresent
// before the call.
bool SendReplaceUdp(Socket* s)
{
    QelDataBuffer frame;
    return SendBuilt(
        s,
        QelCsZeltoProxyReplaceUdpConstruct(
            &frame, QelCsZeltoProxyUdpTransportGetPortNum(QelStringGetCStr(&s->proxySide))),
        "ZeltoProxyUdpTransportSendReplaceUdpRequest: Can not construct Replace Udp "
        "command.");
}

// ---------------------------------------------------------------- replacement (locked)

// Moves the socket onto the connected replacement connection; what it
// replaces (or, when the relay cannot be asked, the replacement itself) is
// handed back for destruction.
void SwitchToReplacement(Socket* s, Handed* handed)
{
    // A pending switch may find that the replacement was lost or taken in the meantime; then there
    // is nothing to do.
    if (!s->replacementConnection)
        return;
    // The framer cannot be destroyed while it is calling FrameReceived, and the lock may be free
    // at that moment because a user callback is running. The switch is noted here and done by
    // ReceiverProcessData when the framer returns.
    if (s->inFramer)
    {
        s->switchPending = true;
        return;
    }
    // A new connection starts a new frame stream.
    if (s->framerConstructed)
        QelPacketStreamFramerDestruct(&s->framer);
    s->framerConstructed = QelPacketStreamFramerConstruct(&s->framer, true, s->allocator);
    if (!s->framerConstructed)
    {
        QEL_LOG_ERROR(Log(), "ZeltoProxyUdpTransportSocketSwitchToReplacement: "
                             "PacketStreamFramerConstruct failed.");
        s->state = kClosed;
        TakeReplacement(s, handed);
        return;
    }
    // The pair still waiting from an earlier switch is set aside and not yet given up, because a
    // failed request below must restore it. The connections then move one place along: current
    // becomes previous, replacement becomes current. The request has to go out after this move,
    // since SendFrame uses the current connection.
    QelTransportSocket* oldPreviousSocket = s->previousSocket;
    QelTransportConnection* oldPreviousConnection = s->previousConnection;
    s->previousSocket = s->currentSocket;
    s->previousConnection = s->currentConnection;
    s->currentSocket = s->replacementSocket;
    s->currentConnection = s->replacementConnection;
    s->replacementSocket = nullptr;
    s->replacementConnection = nullptr;
    if (s->proxySidePresent && SendReplaceUdp(s))
    {
        // The connection just replaced stays in the previous slot until the relay confirms the
        // change; only the one from an earlier switch is destroyed now. Resetting the ping state
        // makes the next tick send a ping on the new connection, measured afresh.
        handed->Add(oldPreviousSocket, oldPreviousConnection);
        s->pingState = kPingNone;
        QEL_LOG_INFO(Log(),
                     "Zelto Proxy UDP Client socket %p (base %p) switching to new TCP "
                     "connection.",
                     Ptr(s), Base(s));
        return;
    }
    QEL_LOG_INFO(Log(),
                 "Zelto Proxy UDP Client socket %p (base %p) SendReplaceUdpRequest failed, will "
                 "have to retry the TCP connection.",
                 Ptr(s), Base(s));
    // The request did not go out, so the slots are put back as they were and the new connection is
    // handed over for destruction. The ping state stays kPingReplace, which makes the next tick
    // start another attempt.
    handed->Add(s->currentSocket, s->currentConnection);
    s->currentSocket = s->previousSocket;
    s->currentConnection = s->previousConnection;
    s->previousSocket = oldPreviousSocket;
    s->previousConnection = oldPreviousConnection;
}

// An inner socket for a connection to the relay, started with the socket's
// receiver: made from the inner transport's default address carrying the
// relay's security settings, so that every connection of the socket (the
// first and each replacement) verifies the relay alike. Failures are logged
// after the caller's prefix.
QelTransportSocket* NewInnerSocket(Socket* s, const char* prefix)
{
    QelTransportAddress local;
    // Zero is success, 1 means the address could not be built, other values mean that its TLS
    // settings could not be applied. In the failing cases the address is not destructed here.
    const int built = QelCsProxyInnerLocalAddress(&s->transport->head.common, &local);
    if (built != 0)
    {
        QEL_LOG_ERROR(Log(), "%s%s", prefix,
                      built == 1 ? "Could not construct default transport address."
                                 : "TlsTransportAddressSetTlsInfo or "
                                   "TlsTransportAddressSetTlsCipherList failed.");
        return nullptr;
    }
    QelTransportSocket* innerSocket = QelTransportCreateSocket(s->inner, &local);
    QelTransportAddressDestruct(&local);
    if (!innerSocket)
    {
        QEL_LOG_ERROR(Log(), "%sCould not create transport socket.", prefix);
        return nullptr;
    }
    // Started before any connection is made on it, so that the receiver is in place when the first
    // callback arrives. The receiver is the same for each inner socket, which is why the callbacks
    // tell connections apart by pointer.
    QelTransportSocketStart(innerSocket, &s->receiver);
    return innerSocket;
}

// Called with the lock held. Opens a second connection next to the current one, which stays in use
// until the switch. When the connection is not up at once, ReceiverConnectComplete finishes the
// work. False means that nothing was left in the replacement slots.
bool InitiateReplacement(Socket* s, Handed* handed)
{
    QEL_LOG_INFO(Log(),
                 "Zelto Proxy UDP Client socket %p (base %p) initiating replacement TCP "
                 "connection.",
                 Ptr(s), Base(s));
    // The replacement reaches the same relay as the first connection and is
    // verified the same way.
    QelTransportSocket* innerSocket =
        NewInnerSocket(s, "ZeltoProxyUdpTransportSocketInitiateReplacement: ");
    if (!innerSocket)
        return false;
    // The start time is what CheckReplacement measures the 15 s limit from. Holding the lock until
    // the connection pointer is stored keeps a callback on another thread from finding it still
    // unset.
    s->replacementSocket = innerSocket;
    s->replacementStart = QelTimeGetCurrentMonotonicTime();
    QelConnectionStatus status = QEL_CONNECTIONSTATUS_CLOSED;
    QelTransportConnection* c = QelTransportSocketCreateConnection(
        innerSocket, &s->transport->head.common.proxyAddress, s, &status);
    if (!c)
    {
        QEL_LOG_ERROR(Log(), "ZeltoProxyUdpTransportSocketInitiateReplacement: "
                             "TransportCreateConnection failed.");
        s->replacementSocket = nullptr;
        // The inner socket has no connection yet but must still be destroyed, after the caller has
        // released the lock.
        handed->Add(innerSocket, nullptr);
        return false;
    }
    s->replacementConnection = c;
    // Already connected, so the switch is done here and does not wait for a connect callback.
    if (status == QEL_CONNECTIONSTATUS_CONNECTED)
        SwitchToReplacement(s, handed);
    return true;
}

// False when the socket was closed meanwhile (the timer is not re-armed).
bool CheckReplacement(Socket* s, Handed* handed)
{
    // The replacement is connected and just waits for the framer to return. Measuring its age now
    // could abort a connection that is about to be used.
    if (s->switchPending)
        return true;
    if (s->replacementConnection || s->replacementSocket)
    {
        // With ticks about 1 s apart, a replacement started at 0 s is left alone by a tick at 14 s
        // and aborted by the first one at 15 s or later.
        if (QelTimeGetCurrentMonotonicTime() - s->replacementStart < kReplacementTimeout)
            return true;
        QEL_LOG_WARNING(Log(),
                        "Zelto Proxy UDP Client socket %p (base %p) replacement TCP connect "
                        "took too long, aborting.",
                        Ptr(s), Base(s));
        TakeReplacement(s, handed);
        DestroyUnlocked(s, handed);
        // The lock was released for the destruction, so the user may have stopped the socket; no
        // new connection may then be started.
        if (s->state == kClosed)
            return false;
    }
    if (!InitiateReplacement(s, handed))
        QEL_LOG_WARNING(Log(),
                        "ZeltoProxyUdpTransportSocketCheckReplacement: Zelto Proxy UDP socket %p "
                        "(base %p) couldn't initiate replacement TCP connection.",
                        Ptr(s), Base(s));
    return true;
}

// The heartbeat of a created socket. Each run either sends a ping or works on a replacement, then
// arms the timer for the next run. Inner objects given up on the way are destroyed at the end,
// after the lock is released.
void PingTimerExpired(QelTimer*, void* data)
{
    Socket* s = static_cast<Socket*>(data);
    Handed handed;
    QelMutexLock(&s->mutex);
    if (s->state == kClosed)
    {
        QelMutexUnlock(&s->mutex);
        return;
    }
    bool rearm = true;
    // A ping still outstanding here has gone a whole interval, 1 s, without an answer. A missing
    // connection is noticed here too, as ReceiverConnectionClosed merely clears the slots of a
    // created socket.
    if (!s->currentConnection || s->pingState == kPingOutstanding)
    {
        QEL_LOG_WARNING(Log(),
                        "Zelto Proxy UDP Client socket %p (base %p) will initiate a TCP "
                        "replacement (TCP conn = %p).",
                        Ptr(s), Base(s), static_cast<void*>(s->currentConnection));
        s->pingState = kPingReplace;
    }
    if (s->pingState == kPingReplace)
        rearm = CheckReplacement(s, &handed);
    else
    {
        // First ping on this connection: there is no earlier round trip to compare with, so the
        // starting value is used.
        if (s->pingState == kPingNone)
            s->lastRoundTrip = kInitialRoundTrip;
        ++s->pingNumber;
        s->pingState = kPingOutstanding;
        QEL_LOG_INFO(Log(), "Zelto Proxy UDP Client socket %p (base %p) sending ping request %u.",
                     Ptr(s), Base(s), s->pingNumber);
        // Taken before sending, so that the measured round trip includes the time spent in the
        // send. The result of SendPing can be ignored: a ping that never left gets no answer,
        // stays outstanding and leads to a replacement at the next tick.
        s->pingSent = QelTimeGetCurrentMonotonicTime();
        SendPing(s);
    }
    // Checked again because the lock may have been released above. SocketStop clears pingTimer
    // under the lock before destroying the timer, so a cleared field means that the timer must not
    // be touched.
    if (rearm && s->state != kClosed && s->pingTimer)
        QelTimerStart(&s->pingTimer->timer, kPingInterval);
    QelMutexUnlock(&s->mutex);
    handed.Destroy(s->inner);
}

// Called with the lock held when the relay has created the socket. Failure is logged and leaves
// the socket usable, but without a tick there are no pings and a lost connection is not replaced.
void StartPingTimer(Socket* s)
{
    s->pingTimer = QelCsTimerCreate(PingTimerExpired, s, s->timerManager, s->allocator);
    if (!s->pingTimer)
    {
        QEL_LOG_WARNING(Log(),
                        "ZeltoProxyUdpTransportSocketStartPingTimer: Zelto Proxy UDP socket %p "
                        "(base %p) pingTimer creation failed.",
                        Ptr(s), Base(s));
        return;
    }
    if (!QelTimerStart(&s->pingTimer->timer, kPingInterval))
        QEL_LOG_WARNING(Log(),
                        "ZeltoProxyUdpTransportSocketStartPingTimer: Zelto Proxy UDP socket %p "
                        "(base %p) pingTimer start failed.",
                        Ptr(s), Base(s));
}

// Compares the answer to the latest ping with two bounds and either accepts it or asks for a
// replacement. It does not start the replacement itself; the next timer tick does.
void PingResponse(Socket* s, const uint8_t* bytes, size_t length)
{
    uint32_t number = 0;
    if (!QelCsZeltoProxyGetPing(bytes, length, &number))
    {
        QEL_LOG_WARNING(Log(),
                        "ZeltoProxyUdpTransportFramerRecv: Bad ping response on UDP socket %p "
                        "(base %p), ignoring.",
                        Ptr(s), Base(s));
        return;
    }
    QEL_LOG_INFO(Log(),
                 "ZeltoProxyUdpTransportFramerRecv: Ping response %u on UDP socket %p (base %p) "
                 "received.",
                 number, Ptr(s), Base(s));
    // Counts only if it answers the newest ping and that ping is still awaited. An answer arriving
    // after the tick that gave up on it finds kPingReplace and cannot cancel the replacement.
    if (s->pingState != kPingOutstanding || number != s->pingNumber)
    {
        QEL_LOG_INFO(Log(),
                     "Zelto Proxy UDP Client socket %p (base %p) old ping response received.",
                     Ptr(s), Base(s));
        return;
    }
    const int64_t roundTrip = QelTimeGetCurrentMonotonicTime() - s->pingSent;
    const long long ms = static_cast<long long>(roundTrip / 1000000);
    // Too slow in itself (500 ms or more) or 100 ms or more above the last accepted value. After
    // 40 ms, 120 ms is accepted and becomes the new base, then 219 ms passes and 220 ms does not.
    // A connection that slows down gradually is thus tolerated up to the fixed limit.
    if (roundTrip >= kRoundTripLimit || roundTrip >= s->lastRoundTrip + kRoundTripJump)
    {
        QEL_LOG_WARNING(Log(),
                        "Zelto Proxy UDP Client socket %p (base %p) ping response took too long "
                        "(%lld ms), will initiate a TCP replacement.",
                        Ptr(s), Base(s), ms);
        s->pingState = kPingReplace;
        return;
    }
    QEL_LOG_INFO(Log(), "Zelto Proxy UDP Client socket %p (base %p) ping response OK (%lld ms).",
                 Ptr(s), Base(s), ms);
    s->pingState = kPingAnswered;
    s->lastRoundTrip = roundTrip;
}

// ---------------------------------------------------------------- frames from the relay

void DeliverDatagram(Socket* s, const uint8_t* bytes, size_t length)
{
    size_t datagramLength = 0;
    QelString source;
    const uint8_t* datagram = QelCsZeltoProxyGetUdpData(bytes, length, &datagramLength, &source);
    if (!datagram)
    {
        QEL_LOG_WARNING(Log(),
                        "ZeltoProxyUdpTransportFramerRecv: Empty or bad UdpData Message received "
                        "from ZeltoProxy for socket %p (base %p)",
                        Ptr(s), Base(s));
        return;
    }
    // The sender becomes an address of this transport, so the user can pass it straight to
    // SocketCreateConnection to reply, which refuses addresses of other transports.
    QelTransportAddress sender;
    QelTransport* self = &s->transport->head.base;
    const bool built = QelTransportAddressConstructFromString(
        &sender, self, QelStringGetCStr(&source), QelStringGetLength(&source));
    QelStringDestruct(&source);
    if (!built)
    {
        QEL_LOG_WARNING(Log(),
                        "ZeltoProxyUdpTransportFramerRecv: TransportAddressConstructFromString "
                        "failed on message from ZeltoProxy socket %p (base %p), ignoring message",
                        Ptr(s), Base(s));
        return;
    }
    // Read under the lock, called without it, so the user may send, stop or destroy the socket
    // from the callback. Meanwhile inFramer stays set: no other thread can enter or replace the
    // framer, and a destroy on this thread is put off, so the socket still exists when the lock is
    // taken again. Without a receiver the datagram is dropped.
    QelTransportReceiver* r = s->userReceiver;
    QelMutexUnlock(&s->mutex);
    if (r)
        QelTransportReceiverProcessPacket(r, &s->base, datagram, datagramLength, self, &sender,
                                          nullptr);
    QelMutexLock(&s->mutex);
    QelTransportAddressDestruct(&sender);
}

// Handles the first frame after the create request, whatever it is. Success stores the relay's
// address for the socket and starts the pings; a failure, an unreadable success or another type
// closes the socket. Each path ends by waking the thread in InitiateAndWait.
void CreateAnswer(Socket* s, uint32_t type, const uint8_t* bytes, size_t length)
{
    if (type == QEL_CS_ZELTOPROXY_UDP_CREATE_SUCCESS)
    {
        s->state = kCreated;
        if (QelCsZeltoProxyGetUdpCreateSuccess(bytes, length, &s->proxySide))
        {
            QEL_LOG_INFO(Log(),
                         "ZeltoProxyUdpTransportFramerRecv: Zelto Proxy UDP socket %p (base %p) "
                         "created through proxy server",
                         Ptr(s), Base(s));
            // Set once the string exists: SocketFree destructs proxySide only when this flag is
            // set.
            s->proxySidePresent = true;
            StartPingTimer(s);
        }
        else
        {
            s->state = kClosed;
            QEL_LOG_ERROR(Log(), "ZeltoProxyUdpTransportFramerRecv: ZeltoProxyGetUdpCreateSuccess "
                                 "failed.");
        }
    }
    else if (type == QEL_CS_ZELTOPROXY_UDP_CREATE_FAILURE)
    {
        s->state = kClosed;
        QEL_LOG_INFO(Log(), "Zelto Proxy UDP socket %p (base %p) failed through proxy server",
                     Ptr(s), Base(s));
    }
    else
    {
        s->state = kClosed;
        QEL_LOG_WARNING(Log(),
                        "ZeltoProxyUdpTransportFramerRecv: Unexpected message (type %u) received "
                        "from Zelto Proxy while waiting for Create UDP result.",
                        type);
    }
    // Released with the lock still held. The woken thread takes the lock before it reads the
    // state, so it sees the final result.
    QelSemaphoreRelease_(&s->creation);
}

// One complete frame; called inside the framer with the lock held once.
void FrameReceived(QelStreamFramer*, const uint8_t* bytes, size_t length, bool, void*,
                   void* callbackData)
{
    // The state is examined for each frame, because one block of data can hold several and
    // handling the first may close the socket; the frames after it then fall into the default case
    // and are ignored.
    Socket* s = static_cast<Socket*>(callbackData);
    QEL_LOG_INFO(Log(),
                 "FramerRecv on UDP socket %p (base %p) complete message received (len=%lu).",
                 Ptr(s), Base(s), static_cast<unsigned long>(length));
    if (length == 0)
        QEL_LOG_WARNING(Log(),
                        "FramerRecv on UDP socket %p (base %p) provided zero length message.",
                        Ptr(s), Base(s));
    const uint32_t type = QelCsZeltoProxyGetMessageType(bytes, length);
    switch (s->state)
    {
    case kConnecting:
        QEL_LOG_WARNING(Log(),
                        "FramerRecv: Unexpected message (type %u) received from ZeltoProxy while "
                        "opening TCP connection for UDP.",
                        type);
        return;
    case kRequestSent:
        CreateAnswer(s, type, bytes, length);
        return;
    case kCreated:
        break;
    default:
        return;
    }
    switch (type)
    {
    case QEL_CS_ZELTOPROXY_UDP_DATA:
        DeliverDatagram(s, bytes, length);
        return;
    case QEL_CS_ZELTOPROXY_REPLACE_UDP_SUCCESS:
    {
        QEL_LOG_INFO(Log(),
                     "ZeltoProxyUdpTransportFramerRecv: Replace UDP socket %p (base %p) "
                     "succeeded.",
                     Ptr(s), Base(s));
        // The relay now serves the socket over the new connection, so the old one is no longer
        // needed. If it has already closed by itself, the slots are empty and nothing happens.
        // Destroying it with the lock released is possible here because inFramer protects the
        // framer.
        Handed handed;
        TakePrevious(s, &handed);
        DestroyUnlocked(s, &handed);
        return;
    }
    case QEL_CS_ZELTOPROXY_REPLACE_UDP_FAILURE:
        QEL_LOG_WARNING(Log(),
                        "ZeltoProxyUdpTransportFramerRecv: Replace UDP socket %p (base %p) "
                        "failed, marking UDP socket as bad.",
                        Ptr(s), Base(s));
        // The relay no longer ties the UDP socket to this connection. Closing makes further sends
        // fail and ends the ping timer at its next run; the inner objects stay until SocketStop
        // takes them.
        s->state = kClosed;
        return;
    case QEL_CS_ZELTOPROXY_UDP_START_SUCCESS:
        QEL_LOG_INFO(Log(),
                     "ZeltoProxyUdpTransportFramerRecv: Start UDP socket %p (base %p) succeeded.",
                     Ptr(s), Base(s));
        return;
    case QEL_CS_ZELTOPROXY_UDP_START_FAILURE:
        QEL_LOG_WARNING(Log(),
                        "ZeltoProxyUdpTransportFramerRecv: Start UDP socket %p (base %p) failed, "
                        "no data will be received.",
                        Ptr(s), Base(s));
        // The state stays kCreated, so sending is still possible.
        return;
    case QEL_CS_ZELTOPROXY_PING_RESPONSE:
        PingResponse(s, bytes, length);
        return;
    case QEL_CS_ZELTOPROXY_UDP_DATA_FAILED:
        QEL_LOG_WARNING(Log(),
                        "ZeltoProxyUdpTransportFramerRecv: UDP data send on socket %p (base %p) "
                        "failed.",
                        Ptr(s), Base(s));
        return;
    default:
        QEL_LOG_WARNING(Log(),
                        "ZeltoProxyUdpTransportFramerRecv: Unexpected Message Type (%u) received "
                        "from ZeltoProxy, marking UDP socket %p (base %p) as bad.",
                        type, Ptr(s), Base(s));
        // An unknown type on a created socket is treated as a broken conversation, not skipped.
        s->state = kClosed;
        return;
    }
}

// ---------------------------------------------------------------- socket records

void SocketFree(Socket* s)
{
    if (s->framerConstructed)
        QelPacketStreamFramerDestruct(&s->framer);
    if (s->proxySidePresent)
        QelStringDestruct(&s->proxySide);
    QelSemaphoreDestruct_(&s->creation);
    QelMutexDestruct(&s->mutex);
    QelTransportAddressDestruct(&s->requested);
    QelTransportReceiverDestructBase(&s->receiver);
    QelTransportSocketDestructBase(&s->base);
    // Copied out first: the record that holds the pointer is destroyed before its memory is given
    // back.
    QelAllocator* allocator = s->allocator;
    s->~Socket();
    QelAllocatorDeallocate(allocator, s, sizeof(*s));
}

// Allocates and constructs the record without any network traffic; InitiateAndWait does the
// connecting. Returns NULL with everything undone on failure.
Socket* SocketCreate(Transport* t, const QelTransportAddress* local)
{
    auto* s = static_cast<Socket*>(QelAllocatorAllocate(t->allocator, sizeof(Socket)));
    if (!s)
        return nullptr;
    // Value initialization matters: the state is not set explicitly before the first connection,
    // and the empty slots and cleared flags are what the later checks rely on.
    new (s) Socket{};
    s->transport = t;
    s->inner = t->head.common.inner;
    s->timerManager = t->timerManager;
    s->allocator = t->allocator;
    const char* failure = nullptr;
    // These record how far the chain below got, so that just the parts that exist are taken down.
    // The framer comes last, so its failure needs no flag of its own here.
    bool address = false, mutex = false, semaphore = false;
    if (!(address = QelTransportAddressConstructCopy(&s->requested, local) != nullptr))
        failure = "ProxyUdpTransportSocketCreate: TransportAddressConstructCopy failed.";
    else if (!(mutex = QelMutexConstruct(&s->mutex) != nullptr))
        failure = "ProxyUdpTransportSocketCreate: MutexConstruct failed.";
    else if (!(semaphore = QelSemaphoreConstruct_(&s->creation, 0) != nullptr))
        failure = "ProxyUdpTransportSocketCreate: SemaphoreConstruct failed.";
    else if (!(s->framerConstructed =
                   QelPacketStreamFramerConstruct(&s->framer, true, t->allocator) != nullptr))
        failure = "ProxyUdpTransportSocketCreate: PacketStreamFramerConstruct failed.";
    if (failure)
    {
        QEL_LOG_ERROR(Log(), "%s", failure);
        if (semaphore)
            QelSemaphoreDestruct_(&s->creation);
        if (mutex)
            QelMutexDestruct(&s->mutex);
        if (address)
            QelTransportAddressDestruct(&s->requested);
        s->~Socket();
        QelAllocatorDeallocate(t->allocator, s, sizeof(*s));
        return nullptr;
    }
    // Set up after the last step that can fail, which is why the cleanup above leaves these two
    // out.
    QelTransportReceiverConstructBase(&s->receiver, &t->receiverTable);
    QelTransportSocketConstructBase(&s->base, &t->socketTable);
    QEL_LOG_INFO(Log(), "Zelto Proxy UDP Client socket %p (base %p) created", Ptr(s), Base(s));
    return s;
}

void CreationTimeout(QelTimer*, void* data)
{
    // Only wakes the waiting thread. That thread decides by the state, so an answer that arrives
    // together with the timeout still counts as success.
    QelSemaphoreRelease_(&static_cast<Socket*>(data)->creation);
}

// Connects to the relay, asks for the socket and waits for the answer.
bool InitiateAndWait(Socket* s)
{
    // Blocks the calling thread for up to 15 s. The connect callback or the code below sends the
    // request, and CreateAnswer, a failed connection or the timer ends the wait. True only if the
    // socket is then in kCreated; on false the caller destroys the socket.
    QelCsProxyTransportCommon* common = &s->transport->head.common;
    QelTransportSocket* innerSocket =
        NewInnerSocket(s, "ZeltoProxyUdpTransportSocketInitiateAndWait: ");
    if (!innerSocket)
        return false;
    // Held until the new connection is stored. A connect callback on another thread waits for the
    // lock and then recognizes its connection; without this it would find no match and the request
    // would not be sent.
    QelMutexLock(&s->mutex);
    s->currentSocket = innerSocket;
    QelConnectionStatus status = QEL_CONNECTIONSTATUS_CLOSED;
    s->currentConnection =
        QelTransportSocketCreateConnection(innerSocket, &common->proxyAddress, s, &status);
    if (!s->currentConnection)
    {
        QEL_LOG_ERROR(Log(), "ZeltoProxyUdpTransportSocketInitiateAndWait: "
                             "TransportCreateConnection failed.");
        s->currentSocket = nullptr;
        QelMutexUnlock(&s->mutex);
        QelTransportDestroySocket(s->inner, innerSocket);
        return false;
    }
    // Connected at once, so the request is sent here. Otherwise ReceiverConnectComplete sends it
    // and makes the same state change.
    if (status == QEL_CONNECTIONSTATUS_CONNECTED)
    {
        s->state = kRequestSent;
        if (!SendCreateUdp(s))
        {
            QEL_LOG_ERROR(Log(), "ZeltoProxyUdpTransportSocketInitiateAndWait: "
                                 "ZeltoProxyUdpTransportSendCreateUdpRequest failed.");
            // The inner socket and connection stay in their slots; the DestroySocket call in
            // CreateSocket takes them down.
            s->state = kClosed;
            QelMutexUnlock(&s->mutex);
            return false;
        }
    }
    // Without a running timer the wait could last forever if the relay stayed silent, so a timer
    // that cannot be created or started means no wait at all. The state is then normally not
    // kCreated yet and the creation fails.
    QelCsTimer* timer = QelCsTimerCreate(CreationTimeout, s, s->timerManager, s->allocator);
    if (!timer)
        QEL_LOG_ERROR(Log(), "ProxyUdpTransportSocketInitiateAndWait: Could not create timer, "
                             "not waiting for CreateSocket to complete.");
    else if (!QelTimerStart(&timer->timer, kCreateTimeout))
        QEL_LOG_ERROR(Log(), "ProxyUdpTransportSocketInitiateAndWait: Could not start timer, not "
                             "waiting for CreateSocket to complete.");
    else
    {
        // The lock must be free during the wait, because the callbacks that bring the answer need
        // it.
        QelMutexUnlock(&s->mutex);
        QelSemaphoreAcquire_(&s->creation);
        QelTimerStop(&timer->timer);
        QelMutexLock(&s->mutex);
    }
    QelMutexUnlock(&s->mutex);
    QelCsTimerDestroy(timer);
    QelMutexLock(&s->mutex);
    const bool created = s->state == kCreated;
    if (created)
    {
        QEL_LOG_INFO(Log(),
                     "Zelto Proxy UDP Client socket %p (base %p) created on ZeltoProxy server",
                     Ptr(s), Base(s));
        QEL_LOG_INFO(Log(), "Zelto Proxy UDP Client socket %p (base %p) created", Ptr(s), Base(s));
    }
    else
    {
        QEL_LOG_ERROR(Log(), "ProxyUdpTransportSocketInitiateAndWait: Attempt to create UDP socket "
                             "on ProxyServer failed or timed out.");
        // After a timeout the relay's answer may still come; the closed state makes FrameReceived
        // ignore it.
        s->state = kClosed;
    }
    QelMutexUnlock(&s->mutex);
    return created;
}

// ---------------------------------------------------------------- socket slots

void SocketStart(QelTransportSocket* socket, QelTransportReceiver* receiver)
{
    Socket* s = SocketOf(socket);
    QEL_LOG_INFO(Log(), "Zelto Proxy UDP socket %p (base %p) starting", Ptr(s), Base(s));
    QelMutexLocker lock(&s->mutex);
    // A socket is started once. A second call keeps the first receiver and sends nothing.
    if (s->userReceiver)
    {
        QEL_LOG_WARNING(Log(), "ZeltoProxyUdpTransportSocketStart: SocketStart called on an "
                               "already started socket, ignoring");
        return;
    }
    // Stored before the request goes out, so that the first datagram the relay sends in return
    // finds its receiver.
    s->userReceiver = receiver;
    QelDataBuffer frame;
    if (!SendBuilt(s, QelCsZeltoProxyStartUdpConstruct(&frame),
                   "ZeltoProxyUdpTransportSendStartUdpRequest: Can not construct Start Udp "
                   "command."))
    {
        s->state = kClosed;
        QEL_LOG_ERROR(Log(), "ZeltoProxyUdpTransportSocketStart: "
                             "ZeltoProxyUdpTransportSendStartUdpRequest failed, socket marked as "
                             "closed");
    }
}

// Closes the socket and takes down its timer and up to three inner connections. A second call
// finds empty slots and does no more harm, which DestroySocket relies on when the user has already
// stopped the socket.
void SocketStop(QelTransportSocket* socket)
{
    Socket* s = SocketOf(socket);
    QEL_LOG_INFO(Log(), "Zelto Proxy UDP socket %p (base %p) stopping", Ptr(s), Base(s));
    Handed handed;
    QelMutexLock(&s->mutex);
    // State and slots change together under the lock, so a callback or timer run that comes next
    // sees a closed socket without connections.
    s->state = kClosed;
    QelCsTimer* timer = s->pingTimer;
    s->pingTimer = nullptr;
    handed.Add(s->currentSocket, s->currentConnection);
    s->currentSocket = nullptr;
    s->currentConnection = nullptr;
    TakeReplacement(s, &handed);
    TakePrevious(s, &handed);
    QelMutexUnlock(&s->mutex);
    // Destroyed without the lock, because the ping callback takes it and could otherwise be left
    // waiting for this thread.
    QelCsTimerDestroy(timer);
    handed.Destroy(s->inner);
}

// The local address is the one the relay reported for its UDP socket, not an address of this
// machine. It fails before the relay has created the socket and again once the socket is closed.
bool SocketGetLocalAddress(QelTransportSocket* socket, QelTransportAddress* address)
{
    Socket* s = SocketOf(socket);
    QelMutexLocker lock(&s->mutex);
    if (s->state == kCreated && s->proxySidePresent &&
        QelTransportAddressConstructFromString(address, &s->transport->head.base,
                                               QelStringGetCStr(&s->proxySide),
                                               QelStringGetLength(&s->proxySide)))
        return true;
    QEL_LOG_ERROR(Log(),
                  "ZeltoProxyUdpTransportSocketGetLocalAddress failed for UDP socket %p "
                  "(base %p)",
                  Ptr(s), Base(s));
    return false;
}

bool SocketCheckAddressCompatibility(QelTransportSocket*, const QelTransportAddress*)
{
    return true;
}

// Makes a local record of one peer; nothing is sent to the relay. The connection is therefore
// reported as connected at once, and no connect callback follows.
QelTransportConnection* SocketCreateConnection(QelTransportSocket* socket,
                                               const QelTransportAddress* remote, void* userData,
                                               QelConnectionStatus* status)
{
    Socket* s = SocketOf(socket);
    QelConnectionStatus ignored = QEL_CONNECTIONSTATUS_CLOSED;
    if (!status)
        status = &ignored;
    *status = QEL_CONNECTIONSTATUS_CLOSED;
    Transport* t = s->transport;
    // The address must come from this very transport, since its plug-in data will be read as
    // AddressData when sending.
    if (!remote || remote->transport != &t->head.base)
        return nullptr;
    {
        // The lock covers just this check. If the socket closes right afterwards the connection is
        // still made, and its sends return false.
        QelMutexLocker lock(&s->mutex);
        if (s->state == kClosed)
            return nullptr;
    }
    auto* c = static_cast<Connection*>(QelAllocatorAllocate(t->allocator, sizeof(Connection)));
    if (!c)
        return nullptr;
    new (c) Connection{};
    if (!QelTransportAddressConstructCopy(&c->remote, remote))
    {
        QEL_LOG_ERROR(Log(), "ZeltoProxyUdpTransportSocketCreateConnection: "
                             "TransportAddressConstructCopy failed.");
        c->~Connection();
        QelAllocatorDeallocate(t->allocator, c, sizeof(*c));
        return nullptr;
    }
    c->transport = t;
    // A plain pointer, and the socket keeps no list of its connections. Sending and address
    // queries go through it, so a connection must not be used once its socket is gone.
    c->socket = s;
    c->userData = userData;
    c->allocator = t->allocator;
    QelTransportConnectionConstructBase(&c->base, &t->connectionTable);
    *status = QEL_CONNECTIONSTATUS_CONNECTED;
    QEL_LOG_INFO(Log(), "Zelto Proxy UDP socket %p (base %p) created connection %p (base %p)",
                 Ptr(s), Base(s), static_cast<void*>(c), static_cast<void*>(&c->base));
    return &c->base;
}

// Frees the peer record alone; the relay is not told, and other connections of the socket are
// unaffected.
void SocketDestroyConnection(QelTransportSocket* socket, QelTransportConnection* connection)
{
    if (!connection)
        return;
    Socket* s = SocketOf(socket);
    Connection* c = ConnectionOf(connection);
    QEL_LOG_INFO(Log(), "Zelto Proxy UDP socket %p (base %p) destroying connection %p (base %p)",
                 Ptr(s), Base(s), static_cast<void*>(c), static_cast<void*>(&c->base));
    QelTransportAddressDestruct(&c->remote);
    QelTransportConnectionDestructBase(&c->base);
    QelAllocator* allocator = c->allocator;
    c->~Connection();
    QelAllocatorDeallocate(allocator, c, sizeof(*c));
}

// ---------------------------------------------------------------- connection slots

void* ConnectionBase(Connection* c)
{
    return static_cast<void*>(&c->base);
}

// One data frame to the connection's peer, built by the given writer (with
// the peer's address text), under the socket's lock; false unless created.
template <class Build> bool SendDatagram(Connection* c, bool list, Build build)
{
    Socket* s = c->socket;
    // The whole send runs under the lock, so the current connection cannot be replaced between
    // building the frame and sending it, and frames from several threads do not mix.
    QelMutexLocker lock(&s->mutex);
    if (s->state != kCreated)
        return false;
    QEL_LOG_DEBUG(Log(),
                  list ? "Zelto Proxy UDP connection %p (base %p) sending message list"
                       : "Zelto Proxy UDP connection %p (base %p) sending message",
                  static_cast<void*>(c), ConnectionBase(c));
    const AddressData* d = DataOf(&c->remote);
    QelDataBuffer frame;
    bool ok = false;
    // When the writer fails there is no frame to release; otherwise SendFrame releases it. A true
    // result does not mean delivery: a later failure notice from the relay is just logged by
    // FrameReceived.
    if (!d || !build(&frame, &d->text))
        QEL_LOG_ERROR(Log(), list ? "ZeltoProxyUdpTransportSendUdpDataRequestFromBufs: Can not "
                                    "construct Udp Data command."
                                  : "ZeltoProxyUdpTransportSendUdpDataRequest: Can not construct "
                                    "Udp Data command.");
    else
        ok = SendFrame(s, &frame);
    if (!ok)
        QEL_LOG_ERROR(Log(),
                      list
                          ? "Zelto Proxy UDP connection %p (base %p) send message bufs on socket "
                            "%p (base %p) failed - ZeltoProxyUdpTransportSendUdpDataRequestFromBuf "
                            "failed"
                          : "Zelto Proxy UDP connection %p (base %p) send message on socket %p "
                            "(base %p) failed - ZeltoProxyUdpTransportSendUdpDataRequest failed",
                      static_cast<void*>(c), ConnectionBase(c), Ptr(s), Base(s));
    return ok;
}

bool ConnectionSend(QelTransportConnection* connection, const void* data, size_t length)
{
    return SendDatagram(ConnectionOf(connection), false,
                        [&](QelDataBuffer* frame, const QelString* to)
                        { return QelCsZeltoProxyUdpDataConstruct(frame, data, length, to); });
}

// Same path as ConnectionSend, except that the writer gathers the pieces into a single datagram.
bool ConnectionSendMsg(QelTransportConnection* connection, const struct iovec* buffers,
                       size_t count)
{
    return SendDatagram(
        ConnectionOf(connection), true,
        [&](QelDataBuffer* frame, const QelString* to)
        { return QelCsZeltoProxyUdpDataConstructFromBufs(frame, buffers, count, to); });
}

bool ConnectionGetLocalAddress(QelTransportConnection* connection, QelTransportAddress* address)
{
    // Connections have no local address of their own; they share the one the relay gave their
    // socket.
    return SocketGetLocalAddress(&ConnectionOf(connection)->socket->base, address);
}

bool ConnectionGetRemoteAddress(QelTransportConnection* connection, QelTransportAddress* address)
{
    return QelTransportAddressConstructCopy(address, &ConnectionOf(connection)->remote) != nullptr;
}

size_t ConnectionGetRemoteAddressStr(QelTransportConnection* connection, char* buffer, size_t size)
{
    // The transport argument is unused by GetAddressAsString, so NULL is passed.
    return GetAddressAsString(nullptr, &ConnectionOf(connection)->remote, buffer, size);
}

// ---------------------------------------------------------------- inner receiver

void* ReceiverNewConnection(QelTransportReceiver*, QelTransportSocket*, QelTransportConnection*,
                            QelTransport*)
{
    return nullptr;
}

// An inner connection attempt has ended. Which one is told by comparing pointers under the lock: a
// replacement leads to the switch or is dropped, the first connection leads to the create request
// or to failure. The creating thread is woken here on failure only; after a successful request
// CreateAnswer does it.
void ReceiverConnectComplete(QelTransportReceiver* receiver, QelTransportConnection* inner, void*,
                             bool success)
{
    Socket* s = SocketOfReceiver(receiver);
    // Kept aside so that the destruction after the unlock does not have to read the socket.
    QelTransport* innerTransport = s->inner;
    Handed handed;
    bool release = false;
    QelMutexLock(&s->mutex);
    // The test for NULL is needed because empty slots are NULL too and would otherwise match.
    if (inner && inner == s->replacementConnection)
    {
        if (s->state != kClosed)
        {
            if (success)
                SwitchToReplacement(s, &handed);
            else
            {
                QEL_LOG_WARNING(Log(),
                                "Zelto Proxy UDP socket %p (base %p) replacement connection "
                                "attempt to ZeltoProxy server failed",
                                Ptr(s), Base(s));
                // The current connection, if there is one, goes on being used. The ping state is
                // still kPingReplace, so the next tick tries again.
                TakeReplacement(s, &handed);
            }
        }
    }
    else if (inner && inner == s->currentConnection)
    {
        // Completion is expected once, for the first connection, and not after the connection was
        // already reported as connected when it was made. A completion in another state closes the
        // socket.
        if (s->state != kConnecting)
            s->state = kClosed;
        else if (success)
        {
            QEL_LOG_INFO(Log(),
                         "Zelto Proxy UDP socket %p (base %p) connection complete, sending Create "
                         "Socket request.",
                         Ptr(s), Base(s));
            s->state = kRequestSent;
            if (!SendCreateUdp(s))
            {
                QEL_LOG_ERROR(Log(), "ZeltoProxyReceiverConnectComplete: "
                                     "ZeltoProxyUdpTransportSendCreateUdpRequest failed.");
                s->state = kClosed;
                release = true;
            }
        }
        else
        {
            QEL_LOG_INFO(Log(),
                         "Zelto Proxy UDP socket %p (base %p) connection to ZeltoProxy "
                         "server failed.",
                         Ptr(s), Base(s));
            s->state = kClosed;
            release = true;
        }
    }
    else
        QEL_LOG_INFO(Log(),
                     "Zelto Proxy UDP Socket %p (base %p) connection complete on unassociated "
                     "connection",
                     Ptr(s), Base(s));
    QelMutexUnlock(&s->mutex);
    handed.Destroy(innerTransport);
    // The creating thread may free the socket as soon as it wakes.
    if (release)
        QelSemaphoreRelease_(&s->creation);
}

// Sorts a lost inner connection by its slot. Losing the replacement or the previous one does not
// affect the socket. Losing the current one ends a creation in progress, but an established socket
// survives it.
void ReceiverConnectionClosed(QelTransportReceiver* receiver, QelTransportConnection* inner, void*)
{
    Socket* s = SocketOfReceiver(receiver);
    QelTransport* innerTransport = s->inner;
    Handed handed;
    bool release = false;
    QelMutexLock(&s->mutex);
    if (inner && inner == s->replacementConnection)
    {
        QEL_LOG_INFO(Log(), "Zelto Proxy UDP Socket %p (base %p) lost replacement TCP connection.",
                     Ptr(s), Base(s));
        TakeReplacement(s, &handed);
    }
    else if (inner && inner == s->previousConnection)
    {
        QEL_LOG_INFO(Log(), "Zelto Proxy UDP Socket %p (base %p) replaced TCP connection closed.",
                     Ptr(s), Base(s));
        TakePrevious(s, &handed);
    }
    else if (inner && inner == s->currentConnection)
    {
        QEL_LOG_INFO(Log(), "Zelto Proxy UDP Socket %p (base %p) lost TCP connection.", Ptr(s),
                     Base(s));
        // A created socket keeps its state: sends fail while the slot is empty, and the next ping
        // tick finds no connection and starts a replacement.
        handed.Add(s->currentSocket, s->currentConnection);
        s->currentSocket = nullptr;
        s->currentConnection = nullptr;
        // There is no ping timer yet that could replace the connection, so the creation fails now
        // and does not wait out the 15 s.
        if (s->state == kRequestSent)
        {
            s->state = kClosed;
            QEL_LOG_INFO(Log(),
                         "Zelto Proxy UDP Socket %p (base %p) lost TCP connection while creating "
                         "the socket.",
                         Ptr(s), Base(s));
            release = true;
        }
    }
    else
        QEL_LOG_INFO(Log(), "Zelto Proxy UDP Socket %p (base %p) lost unassociated connection.",
                     Ptr(s), Base(s));
    QelMutexUnlock(&s->mutex);
    handed.Destroy(innerTransport);
    // The creating thread may free the socket as soon as it wakes.
    if (release)
        QelSemaphoreRelease_(&s->creation);
}

// Feeds bytes from the relay to the framer, which calls FrameReceived for each complete frame
// while the lock is held. Work that would have destroyed or replaced the framer during those calls
// was put off, and is done here once the framer returns.
bool ReceiverProcessData(QelTransportReceiver* receiver, QelTransportConnection* innerConnection,
                         void*, const uint8_t* data, size_t length, uint8_t,
                         const QelTransportPacketInfo*)
{
    Socket* s = SocketOfReceiver(receiver);
    QelTransport* inner = s->inner; // the socket may be gone once unlocked
    QEL_LOG_DEBUG(Log(), "Zelto Proxy UDP socket %p (base %p) received data", Ptr(s), Base(s));
    QelMutexLock(&s->mutex);
    // Only the current connection carries the socket: bytes still arriving
    // on a replaced one belong to a stream that has been abandoned.
    if (s->state == kConnecting || s->state == kClosed || innerConnection != s->currentConnection)
    {
        QelMutexUnlock(&s->mutex);
        return true;
    }
    if (!s->framerConstructed || s->inFramer)
    {
        QEL_LOG_ERROR(Log(),
                      s->inFramer ? "ZeltoProxyUdpTransportSocketEnterFramer socket %p (base %p) "
                                    "failed, framer already in use."
                                  : "ZeltoProxyUdpTransportSocketEnterFramer socket %p (base %p) "
                                    "failed, framer destroyed.",
                      Ptr(s), Base(s));
        QelMutexUnlock(&s->mutex);
        return true;
    }
    // The flag marks the framer as busy even while DeliverDatagram has released the lock. The
    // thread id lets DestroySocket recognize a call made from inside a callback, where waiting for
    // the framer would mean waiting for itself.
    s->inFramer = true;
    s->framerThread = QelThreadIdGetCurrent();
    if (!QelStreamFramerDataReceived(QelPacketStreamFramerGetStreamFramer(&s->framer), data, length,
                                     nullptr, FrameReceived, s))
        QEL_LOG_WARNING(Log(),
                        "ZeltoProxyReceiverProcessData socket %p (base %p) StreamFramer error, "
                        "data probably invalid or corrupted.",
                        Ptr(s), Base(s));
    s->inFramer = false;
    // A callback destroyed the socket. This comes before the pending switch, because nothing may
    // be done with the socket after it is freed. The mutex is released first, as SocketFree
    // destroys it.
    if (s->destroyDelayed)
    {
        QelMutexUnlock(&s->mutex);
        SocketFree(s);
        return true;
    }
    Handed handed;
    // The framer is idle now, so it can be rebuilt for the new connection. If the replacement was
    // lost in the meantime, the call returns without any change.
    if (s->switchPending)
    {
        s->switchPending = false;
        SwitchToReplacement(s, &handed);
    }
    QelMutexUnlock(&s->mutex);
    handed.Destroy(inner);
    return true;
}

// ---------------------------------------------------------------- transport slots

void DestroySocket(QelTransport* transport, QelTransportSocket* socket)
{
    // Sockets with another table, from a different kind of transport or another instance of this
    // one, are ignored; their records could not be read as a Socket here.
    if (!socket || socket->plugIn != &TransportOf(transport)->socketTable)
        return;
    Socket* s = SocketOf(socket);
    QEL_LOG_INFO(Log(), "Destroying Zelto Proxy UDP Client socket %p (base %p)", Ptr(s), Base(s));
    // Comes first, so that the timer and the inner connections are gone before the record is
    // freed.
    SocketStop(socket);
    {
        QelMutexLocker lock(&s->mutex);
        if (s->inFramer)
        {
            const QelThreadId self = QelThreadIdGetCurrent();
            if (QelThreadIdEqual(&s->framerThread, &self))
            {
                // Frames further up this call stack still use the socket and its framer.
                // ReceiverProcessData sees the flag when the framer returns and frees the record.
                s->destroyDelayed = true;
                QEL_LOG_INFO(Log(),
                             "Destroy of Zelto Proxy socket %p (base %p) delayed until end of "
                             "framer callback",
                             Ptr(s), Base(s));
                return;
            }
        }
    }
    // Reached after the lock's scope has ended, because the mutex itself is destroyed here.
    SocketFree(s);
}

// Returns a socket the relay has already created, or NULL. The call blocks until the answer or the
// timeout, so it must not run on a thread that the inner transport's callbacks or the timer need
// in order to wake it.
QelTransportSocket* CreateSocket(QelTransport* transport, const QelTransportAddress* local)
{
    Transport* t = TransportOf(transport);
    if (!local || local->transport != transport)
        return nullptr;
    Socket* s = SocketCreate(t, local);
    if (!s)
    {
        QEL_LOG_ERROR(Log(), "ProxyUdpTransportCreateSocket: ProxyUdpTransportSocketCreate "
                             "failed.");
        return nullptr;
    }
    QEL_LOG_INFO(Log(),
                 "Zelto Proxy UDP Client socket %p (base %p) initiating connection to ZeltoProxy "
                 "server and creating the socket",
                 Ptr(s), Base(s));
    if (InitiateAndWait(s))
        return &s->base;
    QEL_LOG_ERROR(Log(), "ProxyUdpTransportCreateSocket: ProxyUdpTransportSocketInitiateAndWait "
                         "failed.");
    DestroySocket(transport, &s->base);
    return nullptr;
}

bool CreateSecondSocket(Transport* t, QelTransportSocket* first, const QelTransportAddress* a1,
                        const QelTransportAddress* a2, QelTransportSocket** socket2)
{
    QelTransport* self = &t->head.base;
    QelTransportAddress local;
    if (!QelTransportSocketGetLocalAddress(first, &local))
    {
        QEL_LOG_ERROR(Log(), "ProxyUdpTransportCreateSocketPair: TransportSocketGetLocalAddress "
                             "failed.");
        return false;
    }
    const AddressData* ld = DataOf(&local);
    const uint16_t port =
        QelCsZeltoProxyUdpTransportGetPortNum(ld ? QelStringGetCStr(&ld->text) : nullptr);
    QelTransportAddressDestruct(&local);
    // Zero also stands for text without a readable port, so no neighbour can be worked out from
    // it.
    if (port == 0)
    {
        QEL_LOG_ERROR(Log(), "ProxyUdpTransportCreateSocketPair: ZeltoProxyUdpTransportGetPortNum "
                             "failed on local address.");
        return false;
    }
    // The next port would be 65536, which does not exist.
    if (port == 65535)
    {
        QEL_LOG_ERROR(Log(), "ProxyUdpTransportCreateSocketPair: socket1 port number at end of "
                             "range, aborting.");
        return false;
    }
    const AddressData* rd = DataOf(a2 ? a2 : a1);
    const char* text = rd ? QelStringGetCStr(&rd->text) : "";
    const char* colon = std::strchr(text, ':');
    // The host is what precedes the first colon; without a colon, or with nothing before it, there
    // is no host to build the new address from.
    if (!colon || colon == text)
    {
        QEL_LOG_ERROR(Log(), "ProxyUdpTransportCreateSocketPair: "
                             "ZeltoProxyUdpTransportConstructNewAddress failed with local address "
                             "string.");
        return false;
    }
    std::string next(text, static_cast<size_t>(colon - text));
    next += ":" + std::to_string(port + 1);
    QelTransportAddress wanted;
    if (!QelTransportAddressConstructFromString(&wanted, self, next.data(), next.size()))
    {
        QEL_LOG_ERROR(Log(), "ProxyUdpTransportCreateSocketPair: "
                             "TransportAddressConstructFromString failed with new address string.");
        return false;
    }
    *socket2 = CreateSocket(self, &wanted);
    QelTransportAddressDestruct(&wanted);
    if (!*socket2)
    {
        QEL_LOG_ERROR(Log(), "ProxyUdpTransportCreateSocketPair: creation of second socket "
                             "failed.");
        return false;
    }
    return true;
}

// Gives both sockets or neither. Each socket is created with its own blocking exchange, one after
// the other, so the waits add up.
bool CreateSocketPair(QelTransport* transport, const QelTransportAddress* a1,
                      const QelTransportAddress* a2, QelTransportSocket** socket1,
                      QelTransportSocket** socket2)
{
    Transport* t = TransportOf(transport);
    *socket2 = nullptr;
    *socket1 = CreateSocket(transport, a1);
    if (!*socket1)
    {
        QEL_LOG_ERROR(Log(), "ProxyUdpTransportCreateSocketPair: creation of first socket failed.");
        return false;
    }
    bool ok;
    // A second address with a port of its own is used as it stands. Without one, or with port 0,
    // the port is derived from the first socket.
    if (a2 && QelCsZeltoProxyUdpTransportGetPortNum(DataOf(a2) ? QelStringGetCStr(&DataOf(a2)->text)
                                                               : nullptr) != 0)
    {
        *socket2 = CreateSocket(transport, a2);
        ok = *socket2 != nullptr;
        if (!ok)
            QEL_LOG_ERROR(Log(), "ProxyUdpTransportCreateSocketPair: creation of second socket "
                                 "failed using specified address.");
    }
    else
        ok = CreateSecondSocket(t, *socket1, a1, a2, socket2);
    if (!ok)
    {
        // The first socket is of no use alone: it is destroyed and its pointer cleared, while the
        // second is already NULL on this path.
        DestroySocket(transport, *socket1);
        *socket1 = nullptr;
    }
    return ok;
}

} // namespace

uint16_t QelCsZeltoProxyUdpTransportGetPortNum(const char* text)
{
    const char* colon = text ? std::strchr(text, ':') : nullptr;
    if (!colon)
        return 0;
    return static_cast<uint16_t>(std::strtoul(colon + 1, nullptr, 10));
}

QelCsZeltoProxyUdpTransport*
QelCsZeltoProxyUdpTransportConstruct(QelCsZeltoProxyUdpTransport* t, const char* registerName,
                                     QelTransport* tcp, bool useTls, bool tls12Only,
                                     const QelString* caList, const QelString* proxyAddress,
                                     QelTimerManager* timerManager, QelAllocator* allocator)
{
    if (!t || !tcp || !proxyAddress || !timerManager || !allocator)
        return nullptr;
    // Stored, not owned: the timer manager and the allocator are used by each socket and must
    // outlive the transport.
    t->allocator = allocator;
    t->timerManager = timerManager;
    if (!QelCsProxyTransportCommonConstruct(&t->head.common, &t->head.base, tcp, useTls, tls12Only,
                                            caList, proxyAddress, allocator, Log(), &kNames, true))
        return nullptr;
    // The name has to exist before the table is built, as the table receives its character
    // pointer. It is the last step that can fail, so undoing the common part is enough.
    if (!QelStringConstructCStr(&t->registerName, registerName ? registerName : "ZeltoProxyUDP",
                                allocator))
    {
        QEL_LOG_ERROR(Log(), "ProxyUdpTransportConstruct: StringConstructCStr of registerName "
                             "failed.");
        QelCsProxyTransportCommonDestruct(&t->head.common);
        return nullptr;
    }
    // The four tables live inside the transport, and sockets and connections point to them, so the
    // transport must stay at its address and outlast its sockets. DestroySocket also uses the
    // socket table's address to recognize its own sockets.
    QelTransportPlugInConstruct(&t->transportTable, CreateSocket, CreateSocketPair, DestroySocket,
                                ConstructDefaultAddress, ConstructAddressFromSocketAddress,
                                ConstructAddressFromString, CopyAddressPlugInData,
                                FreeAddressPlugInData, GetAddressAsString,
                                QelStringGetCStr(&t->registerName), false, true, true);
    QelTransportSocketPlugInConstruct(&t->socketTable, SocketStart, SocketStop,
                                      SocketCreateConnection, SocketDestroyConnection,
                                      SocketGetLocalAddress, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, SocketCheckAddressCompatibility);
    QelTransportConnectionPlugInConstruct(
        &t->connectionTable, nullptr, nullptr, ConnectionSend, ConnectionSendMsg,
        ConnectionGetLocalAddress, ConnectionGetRemoteAddress, ConnectionGetRemoteAddressStr,
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    QelTransportReceiverPlugInConstruct(&t->receiverTable, ReceiverNewConnection,
                                        ReceiverConnectComplete, ReceiverConnectionClosed,
                                        ReceiverProcessData, QelCsProxyReceiverIgnorePacket);
    QelTransportConstructBase(&t->head.base, &t->transportTable);
    QEL_LOG_INFO(Log(),
                 "Zelto Proxy UDP Client transport %p constructed (proxyAddress:%s, useTls:%d, "
                 "useTls12Only:%d, caList=%s)",
                 static_cast<void*>(t), QelStringGetCStr(proxyAddress), useTls ? 1 : 0,
                 tls12Only ? 1 : 0, caList ? QelStringGetCStr(caList) : "NULL");
    return t;
}

// Undoes the construction in reverse. Sockets are not tracked or destroyed here, so the user has
// to destroy them first; they use the transport's tables and relay address.
void QelCsZeltoProxyUdpTransportDestruct(QelCsZeltoProxyUdpTransport* t)
{
    if (!t)
        return;
    QEL_LOG_INFO(Log(), "Destructing Zelto Proxy UDP Client transport %p", static_cast<void*>(t));
    // The tables go before the name, because the transport table was given the name's characters.
    QelCsProxyTablesDestruct(&t->head, &t->transportTable, &t->socketTable, &t->connectionTable,
                             &t->receiverTable);
    QelStringDestruct(&t->registerName);
    QelCsProxyTransportCommonDestruct(&t->head.common);
}

QelTransport* QelCsZeltoProxyUdpTransportGetTransport(QelCsZeltoProxyUdpTransport* t)
{
    return t ? &t->head.base : nullptr;
}
