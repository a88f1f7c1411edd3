/*
 * Carries datagrams and stream connections between sockets in one process, through a Network that
 * queues timed events in place of an operating system. Sends, connects and shutdowns queue an
 * event, and nothing reaches a receiver until a caller runs Deliver, which runs the due events one
 * at a time. Datagrams pass NAT mapping, log and loss in Send and are matched to a handler or
 * socket on arrival; stream data goes to the peer linked in SocketCreateConnection. Events hold
 * raw pointers, so sockets and connections are registered with the Network and must be forgotten
 * there before they are freed.
 */
#include "QelMemoryTransport.h"

#include <algorithm>
#include <cstring>

#include "SDK/Qel/Os/QelTime.h"

namespace qelmem
{

namespace
{

// The printed address is the map key for handlers, port reservations, NAT mappings and connect
// scripts, so two addresses that print alike share one entry.
std::string Key(const QelSocketAddress& address)
{
    return AddressText(address);
}

bool SameIp(const QelIpAddress& a, const QelIpAddress& b)
{
    return QelIpAddressEqual(&a, &b);
}

// The cast is valid only while base is the first member of Socket; the same holds for Connection
// below.
Socket* AsSocket(QelTransportSocket* socket)
{
    return reinterpret_cast<Socket*>(socket);
}
Connection* AsConnection(QelTransportConnection* connection)
{
    return reinterpret_cast<Connection*>(connection);
}

// One clock reading fills the first three fields, so they are equal within a packet.
QelTransportPacketInfo PacketInfoNow()
{
    QelTime now = QelTimeGetCurrentMonotonicTime();
    return QelTransportPacketInfo{now, now, now, 0};
}

// ---------------------------------------------------------------- connection table
QelConnectionStatus ConnectionGetStatus(QelTransportConnection* c)
{
    return AsConnection(c)->status;
}

bool ConnectionSend(QelTransportConnection* c, const void* data, size_t length);

// This side is closed at once, the other side by an event after the network delay. While that
// delay stays unchanged, data sent earlier is due no later than the close and has a lower
// sequence, so it arrives first. A connection without a peer, such as a datagram one, only changes
// its status.
void ConnectionShutDown(QelTransportConnection* c)
{
    Connection* connection = AsConnection(c);
    connection->status = QEL_CONNECTIONSTATUS_CLOSED;
    Connection* peer = connection->peer;
    if (!peer)
        return;
    // Both links are cut before the event is queued: neither side can then reach the other through
    // a pointer that may soon be freed, and a second shutdown from either end finds no peer and
    // queues nothing.
    connection->peer = nullptr;
    peer->peer = nullptr;
    Network& network = connection->socket->transport->network();
    network.Enqueue(
        [peer]()
        {
            peer->status = QEL_CONNECTIONSTATUS_CLOSED;
            if (QelTransportReceiver* receiver = peer->socket->receiver)
                QelTransportReceiverConnectionClosed(receiver, &peer->base, peer->userData);
        },
        network.DelayNow(), nullptr, peer);
}

// The pieces are joined into one message, so the receiver can't see how it was split; only
// Gathers() keeps the count. Pieces of 3, 0 and 5 bytes are recorded as 3 and sent as one block of
// 8 bytes. The count is recorded even when the send is then refused.
bool ConnectionSendMsg(QelTransportConnection* c, const struct iovec* buffers, size_t count)
{
    AsConnection(c)->socket->transport->RecordGather(count);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < count; ++i)
    {
        const uint8_t* p = static_cast<const uint8_t*>(buffers[i].iov_base);
        joined.insert(joined.end(), p, p + buffers[i].iov_len);
    }
    return ConnectionSend(c, joined.data(), joined.size());
}

bool ConnectionGetRemoteAddress(QelTransportConnection* c, QelTransportAddress* address)
{
    Connection* connection = AsConnection(c);
    return QelTransportAddressConstructFromSocketAddress(
               address, connection->socket->transport->get(), &connection->remote) != nullptr;
}

size_t ConnectionGetRemoteAddressStr(QelTransportConnection* c, char* buffer, size_t size)
{
    return QelSocketAddressAsStr(&AsConnection(c)->remote, buffer, size);
}

// The buffer sizes and the precedence are only stored and read back; no send or delivery here is
// limited or ordered by them.
bool ConnectionGetSendBufferSize(QelTransportConnection* c, size_t* size)
{
    *size = AsConnection(c)->settings.sendBufferSize;
    return true;
}
bool ConnectionSetSendBufferSize(QelTransportConnection* c, size_t size)
{
    AsConnection(c)->settings.sendBufferSize = size;
    return true;
}
bool ConnectionGetRecvBufferSize(QelTransportConnection* c, size_t* size)
{
    *size = AsConnection(c)->settings.recvBufferSize;
    return true;
}
bool ConnectionSetRecvBufferSize(QelTransportConnection* c, size_t size)
{
    AsConnection(c)->settings.recvBufferSize = size;
    return true;
}
bool ConnectionGetPrecedence(QelTransportConnection* c, int32_t* precedence)
{
    *precedence = AsConnection(c)->settings.precedence;
    return true;
}
bool ConnectionSetPrecedence(QelTransportConnection* c, int32_t precedence)
{
    AsConnection(c)->settings.precedence = precedence;
    return true;
}

// The entries are matched by position. Several share a signature, such as the getters of the two
// buffer sizes, so swapping them would still compile. A null entry marks an operation this
// transport does not provide.
const QelTransportConnectionPlugIn kConnectionPlugIn = {
    ConnectionGetStatus,
    ConnectionShutDown,
    ConnectionSend,
    ConnectionSendMsg,
    nullptr,
    ConnectionGetRemoteAddress,
    ConnectionGetRemoteAddressStr,
    ConnectionGetSendBufferSize,
    ConnectionSetSendBufferSize,
    ConnectionGetRecvBufferSize,
    ConnectionSetRecvBufferSize,
    ConnectionGetPrecedence,
    ConnectionSetPrecedence,
    nullptr,
    nullptr,
};

// Puts the connection in two lists: the socket's, from which Destroy closes what is left, and the
// network's, in which Deliver checks that an event's connection still exists. FreeConnection
// undoes both, so a connection must not be deleted in any other way.
Connection* NewConnection(Socket* socket, const QelSocketAddress& remote, void* userData,
                          QelConnectionStatus status)
{
    auto* connection = new Connection{};
    QelTransportConnectionConstructBase(&connection->base, &kConnectionPlugIn);
    connection->socket = socket;
    connection->remote = remote;
    connection->userData = userData;
    connection->status = status;
    socket->connections.push_back(connection);
    socket->transport->network().AddConnection(connection);
    return connection;
}

// The connection must have been shut down before, because the peer's pointer to it is not cleared
// here.
void FreeConnection(Connection* connection)
{
    Socket* socket = connection->socket;
    // This comes first: it waits for an event of this connection running on another thread and
    // takes the connection off the list, so events still queued for it are discarded instead of
    // using freed memory.
    socket->transport->network().Forget(connection);
    auto& list = socket->connections;
    list.erase(std::remove(list.begin(), list.end(), connection), list.end());
    QelTransportConnectionDestructBase(&connection->base);
    delete connection;
}

// Returns false only for a forced failure or a connection that is not connected. True means
// accepted, not delivered: a datagram may still be lost, and it appears in Sent() all the same.
bool ConnectionSend(QelTransportConnection* c, const void* data, size_t length)
{
    Connection* connection = AsConnection(c);
    Transport* transport = connection->socket->transport;
    if (transport->failSends() || connection->status != QEL_CONNECTIONSTATUS_CONNECTED)
        return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The bytes are copied because the event runs after this call has returned, when the caller's
    // buffer may be gone.
    std::vector<uint8_t> bytes(p, p + length);
    transport->RecordSent(bytes);
    if (transport->datagram())
    {
        transport->network().Send(connection->socket->local, connection->remote, bytes);
        return true;
    }
    Connection* peer = connection->peer;
    // A stream can be connected without a peer, when the script let the connect succeed but no
    // socket listens there, or when the other side has shut down and its event is still queued.
    // The bytes are then recorded and go nowhere.
    if (!peer)
        return true;
    Network& network = transport->network();
    // Stream data skips loss and jitter, so with a constant delay it arrives in the order sent.
    // Naming the peer as the target drops the event if the peer is freed first.
    network.Enqueue(
        [peer, bytes]()
        {
            if (QelTransportReceiver* receiver = peer->socket->receiver)
                QelTransportReceiverProcessData(receiver, &peer->base, peer->userData, bytes.data(),
                                                bytes.size(), 0, nullptr);
        },
        network.DelayNow(), nullptr, peer);
    return true;
}

// ---------------------------------------------------------------- socket table
void SocketStart(QelTransportSocket* s, QelTransportReceiver* receiver)
{
    // Before this the receiver is null: arriving data is consumed without a call and incoming
    // connections are refused.
    AsSocket(s)->receiver = receiver;
}

// Like a real socket: once Stop returns, no delivery into the receiver runs
// (unless the caller is that delivery).
void SocketStop(QelTransportSocket* s)
{
    Socket* socket = AsSocket(s);
    // Cleared before the wait. An event that starts later finds no receiver, and one that may
    // already have read the old pointer is waited for.
    socket->receiver = nullptr;
    socket->transport->network().WaitIdle(socket);
}

// A datagram connection is ready at once. For a stream the script for the remote address decides:
// CLOSED returns null, CONNECTED is ready on return, and INPROGRESS is settled by a later event,
// as a success if script.later is set and as a failure if not.
QelTransportConnection* SocketCreateConnection(QelTransportSocket* s,
                                               const QelTransportAddress* remoteAddress,
                                               void* userData, QelConnectionStatus* status)
{
    Socket* socket = AsSocket(s);
    const QelSocketAddress* remote = QelTransportAddressGetAddress(remoteAddress);
    if (!remote)
    {
        *status = QEL_CONNECTIONSTATUS_CLOSED;
        return nullptr;
    }
    Transport* transport = socket->transport;
    if (transport->datagram())
    {
        *status = QEL_CONNECTIONSTATUS_CONNECTED;
        return &NewConnection(socket, *remote, userData, *status)->base;
    }
    ConnectScript script = transport->ScriptFor(*remote);
    *status = script.immediate;
    if (script.immediate == QEL_CONNECTIONSTATUS_CLOSED)
        return nullptr;
    Connection* connection = NewConnection(socket, *remote, userData, script.immediate);
    Network& network = transport->network();
    // The accepting side and, for a connect in progress, the outcome.
    bool success = script.immediate == QEL_CONNECTIONSTATUS_CONNECTED || script.later;
    // A missing listener does not make the connect fail; the script alone decides that, and the
    // connection then simply has no peer.
    Socket* listener = success ? network.FindSocket(*remote, true) : nullptr;
    if (listener)
    {
        // The accepted end exists and is linked right away, so data the connector sends before the
        // accept event has run already has a target. Its user data stays null until the listener's
        // receiver supplies it.
        Connection* accepted =
            NewConnection(listener, socket->local, nullptr, QEL_CONNECTIONSTATUS_CONNECTED);
        accepted->accepted = true;
        accepted->peer = connection;
        connection->peer = accepted;
        // The target is the listener, so the event is discarded if the listener is destroyed
        // first, which also frees the accepted connection. It is queued ahead of the completion
        // below, so with an unchanged delay the listener's receiver is called before the
        // connector's.
        network.Enqueue(
            [accepted]()
            {
                Socket* owner = accepted->socket;
                QelTransportReceiver* receiver = owner->receiver;
                // What the receiver returns becomes the connection's user data, so null can't be
                // valid data: it means refusal, as does a listener without a receiver.
                void* data = receiver ? QelTransportReceiverNewConnection(receiver, &owner->base,
                                                                          &accepted->base,
                                                                          owner->transport->get())
                                      : nullptr;
                if (data)
                    accepted->userData = data;
                else
                {
                    // Refused: the transport closes it and the connector learns.
                    ConnectionShutDown(&accepted->base);
                    // Only after the shutdown, which has unlinked the connector; otherwise that
                    // would keep a pointer to freed memory.
                    FreeConnection(accepted);
                }
            },
            network.DelayNow(), listener, nullptr);
    }
    if (script.immediate == QEL_CONNECTIONSTATUS_INPROGRESS)
        network.Enqueue(
            [connection, success]()
            {
                // The status changes before the receiver is told, so a send from inside the
                // callback already finds the connection connected.
                connection->status =
                    success ? QEL_CONNECTIONSTATUS_CONNECTED : QEL_CONNECTIONSTATUS_CLOSED;
                if (QelTransportReceiver* receiver = connection->socket->receiver)
                    QelTransportReceiverConnectComplete(receiver, &connection->base,
                                                        connection->userData, success);
            },
            network.DelayNow(), nullptr, connection);
    return &connection->base;
}

// Only the peer's receiver hears of the close; the side that destroys its connection gets no call.
void SocketDestroyConnection(QelTransportSocket*, QelTransportConnection* c)
{
    Connection* connection = AsConnection(c);
    ConnectionShutDown(c);
    FreeConnection(connection);
}

bool SocketGetLocalAddress(QelTransportSocket* s, QelTransportAddress* address)
{
    Socket* socket = AsSocket(s);
    if (!QelTransportAddressConstructFromSocketAddress(address, socket->transport->get(),
                                                       &socket->local))
        return false;
    // Mode 0 stands for a datagram socket, whose address carries no connection mode.
    if (socket->mode)
        QelTransportAddressSetConnectionMode(address, socket->mode);
    return true;
}

bool SocketGetSendBufferSize(QelTransportSocket* s, size_t* size)
{
    *size = AsSocket(s)->settings.sendBufferSize;
    return true;
}
bool SocketSetSendBufferSize(QelTransportSocket* s, size_t size)
{
    AsSocket(s)->settings.sendBufferSize = size;
    return true;
}
bool SocketGetRecvBufferSize(QelTransportSocket* s, size_t* size)
{
    *size = AsSocket(s)->settings.recvBufferSize;
    return true;
}
bool SocketSetRecvBufferSize(QelTransportSocket* s, size_t size)
{
    AsSocket(s)->settings.recvBufferSize = size;
    return true;
}
bool SocketGetPrecedence(QelTransportSocket* s, int32_t* precedence)
{
    *precedence = AsSocket(s)->settings.precedence;
    return true;
}
bool SocketSetPrecedence(QelTransportSocket* s, int32_t precedence)
{
    AsSocket(s)->settings.precedence = precedence;
    return true;
}

const QelTransportSocketPlugIn kSocketPlugIn = {
    SocketStart,
    SocketStop,
    SocketCreateConnection,
    SocketDestroyConnection,
    SocketGetLocalAddress,
    SocketGetSendBufferSize,
    SocketSetSendBufferSize,
    SocketGetRecvBufferSize,
    SocketSetRecvBufferSize,
    SocketGetPrecedence,
    SocketSetPrecedence,
    nullptr,
};

// ---------------------------------------------------------------- transport table
QelTransportSocket* CreateSocket(QelTransport* t, const QelTransportAddress* address)
{
    Socket* socket = Transport::From(t)->Bind(address, false);
    return socket ? &socket->base : nullptr;
}

// With port 0 in address1 the first Bind looks for an even port whose successor is free. If it
// gets 40000 and address2 is null, the copy of address1 also has port 0, so the second socket is
// bound to 40001.
bool CreateSocketPair(QelTransport* t, const QelTransportAddress* address1,
                      const QelTransportAddress* address2, QelTransportSocket** socket1,
                      QelTransportSocket** socket2)
{
    Transport* transport = Transport::From(t);
    *socket1 = *socket2 = nullptr;
    const QelSocketAddress* a1 = QelTransportAddressGetAddress(address1);
    bool choosePair = a1 && a1->port == 0;
    Socket* first = transport->Bind(address1, choosePair);
    if (!first)
        return false;
    QelTransportAddress second;
    if (address2)
        QelTransportAddressConstructCopy(&second, address2);
    else
        QelTransportAddressConstructCopy(&second, address1);
    QelSocketAddress next = first->local;
    const QelSocketAddress* a2 = QelTransportAddressGetAddress(&second);
    if (!a2 || a2->port == 0)
    {
        next.port = static_cast<uint16_t>(first->local.port + 1);
        QelTransportAddressSetAddress(&second, &next);
    }
    Socket* other = transport->Bind(&second, false);
    QelTransportAddressDestruct(&second);
    if (!other)
    {
        // Destroying the first socket gives its port back, so the caller gets either two sockets
        // or none.
        transport->Destroy(first);
        return false;
    }
    *socket1 = &first->base;
    *socket2 = &other->base;
    return true;
}

void DestroySocket(QelTransport* t, QelTransportSocket* socket)
{
    Transport::From(t)->Destroy(AsSocket(socket));
}

} // namespace

std::string AddressText(const QelSocketAddress& address)
{
    char text[QEL_SOCKETADDRESS_STRING_SIZE];
    QelSocketAddressAsStr(&address, text, sizeof text);
    return text;
}

// Text that does not parse gives the default address instead of an error, so a mistyped address in
// Listen or ScriptConnect shows only as an entry that never matches the one intended.
QelSocketAddress ParseAddress(const char* text)
{
    QelSocketAddress address;
    if (!QelSocketAddressConstructCStr(&address, text))
        QelSocketAddressConstructDefault(&address);
    return address;
}

// ---------------------------------------------------------------- network
Network::Network(uint64_t seed) : random_(seed) {}

Network::~Network() = default;

// Events already queued keep their due time. Jitter is added only to datagrams, in Send; stream
// events use the plain delay.
void Network::SetDelay(QelTime delay, QelTime jitter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = delay;
    jitter_ = jitter;
}

void Network::SetLossPercent(int percent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lossPercent_ = percent;
}

void Network::AddNat(const char* insideIp, const char* publicIp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Nat nat;
    QelIpAddressConstructCStr(&nat.inside, insideIp);
    QelIpAddressConstructCStr(&nat.outside, publicIp);
    nats_.push_back(nat);
}

// A second handler for the same address replaces the first. Handlers are looked up before sockets,
// so one hides a datagram socket bound to its address.
void Network::Listen(const char* address, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[Key(ParseAddress(address))] = std::move(handler);
}

// The caller must hold mutex_, which guards the random generator and the percentage. At 30, draws
// of 0 to 29 out of 0 to 99 drop the datagram and 30 keeps it; at 100 every draw drops.
bool Network::DropNow()
{
    if (lossPercent_ <= 0)
        return false;
    return static_cast<int>(random_() % 100) < lossPercent_;
}

QelTime Network::DelayNow()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return delay_;
}

void Network::Send(const QelSocketAddress& from, const QelSocketAddress& to,
                   const std::vector<uint8_t>& bytes)
{
    Datagram datagram{from, to, bytes};
    QelTime delay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Rewrites the source of a datagram that leaves an inside address for another one. The
        // first send from a source takes the next public port, say 7000, and records it both ways;
        // later sends from that source reuse 7000 whatever their destination. Only the first NAT
        // that matches is applied.
        for (Nat& nat : nats_)
        {
            if (!SameIp(datagram.from.ipAddress, nat.inside) ||
                SameIp(datagram.to.ipAddress, nat.inside))
                continue;
            std::string key = Key(datagram.from);
            auto found = nat.outbound.find(key);
            uint16_t port;
            if (found == nat.outbound.end())
            {
                port = nat.nextPort++;
                nat.outbound[key] = port;
                nat.inbound[port] = datagram.from;
            }
            else
                port = found->second;
            datagram.from.ipAddress = nat.outside;
            datagram.from.port = port;
            datagram.from.scopeId = 0;
            break;
        }
        // Logged after the NAT and before the loss, so Log() shows the public source and includes
        // datagrams that are then dropped.
        log_.push_back(datagram);
        if (DropNow())
        {
            ++lost_;
            return;
        }
        delay = delay_;
        // The added time is drawn from 0 up to and including the jitter: a jitter of 20 adds 0 to
        // 20. A later datagram can therefore overtake an earlier one.
        if (jitter_ > 0)
            delay += static_cast<QelTime>(random_() % static_cast<uint64_t>(jitter_ + 1));
    }
    // Called with mutex_ released, because Enqueue locks it again. No target is named, since the
    // receiving socket is looked up only on arrival.
    Enqueue([this, datagram]() { DeliverDatagram(datagram); }, delay, nullptr, nullptr);
}

void Network::DeliverDatagram(const Datagram& arrived)
{
    Datagram datagram = arrived;
    Handler handler;
    Socket* target = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Turns a public destination back into the inside address that was given this port,
        // whoever the sender is. A port without a mapping leaves the destination unchanged, and
        // the datagram usually finds nothing there and vanishes.
        for (Nat& nat : nats_)
        {
            if (!SameIp(datagram.to.ipAddress, nat.outside))
                continue;
            auto found = nat.inbound.find(datagram.to.port);
            if (found != nat.inbound.end())
                datagram.to = found->second;
            break;
        }
        auto h = handlers_.find(Key(datagram.to));
        if (h != handlers_.end())
            handler = h->second;
        else
        {
            for (Socket* socket : sockets_)
                if (!socket->mode && socket->bound &&
                    QelSocketAddressEqual(&socket->local, &datagram.to))
                    target = socket;
            if (!target)
                return;
            // Deliver could not mark a socket busy, as the event named none. Marking it under the
            // same lock as the search leaves no gap in which another thread could forget and free
            // the socket before its receiver is called.
            busySocket_ = target;
            busyThread_ = std::this_thread::get_id();
        }
    }
    // The handler was copied and runs without the lock, so it can answer with Send or replace
    // itself with Listen.
    if (handler)
    {
        handler(datagram);
        return;
    }
    if (QelTransportReceiver* receiver = target->receiver)
    {
        // The sender's address, like the bytes, lives only for the call; a receiver that needs
        // either later must copy it.
        QelTransportAddress sender;
        QelTransportAddressConstructFromSocketAddress(&sender, target->transport->get(),
                                                      &datagram.from);
        QelTransportPacketInfo info = PacketInfoNow();
        QelTransportReceiverProcessPacket(receiver, &target->base, datagram.bytes.data(),
                                          datagram.bytes.size(), target->transport->get(), &sender,
                                          &info);
        QelTransportAddressDestruct(&sender);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    busySocket_ = nullptr;
    idle_.notify_all();
}

// The sequence number orders events that fall due at the same time. An event with a socket or
// connection as its target is discarded if that is gone when it falls due; one with neither is run
// regardless.
void Network::Enqueue(std::function<void()> event, QelTime delay, Socket* target,
                      Connection* targetConnection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{QelTimeGetCurrentMonotonicTime() + delay, sequence_++, std::move(event),
                            target, targetConnection});
}

// Runs events until none is due and returns how many ran. The clock is read again each round, so
// an event queued by another one can run in the same call if it is due by then. deliverMutex_
// keeps two threads from running events at once, and since it is held throughout, an event must
// not call Deliver itself.
size_t Network::Deliver()
{
    std::lock_guard<std::mutex> serial(deliverMutex_);
    size_t delivered = 0;
    for (;;)
    {
        Event event;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            QelTime now = QelTimeGetCurrentMonotonicTime();
            auto next = events_.end();
            // Picks the earliest due time, then the lowest sequence. At time 95, with events due
            // at 100 (sequence 7), 90 (sequence 9) and 90 (sequence 8), sequence 8 runs first,
            // then 9, and 7 waits.
            for (auto it = events_.begin(); it != events_.end(); ++it)
                if (it->due <= now && (next == events_.end() || it->due < next->due ||
                                       (it->due == next->due && it->sequence < next->sequence)))
                    next = it;
            if (next == events_.end())
                return delivered;
            event = std::move(*next);
            events_.erase(next);
            // The pointer is only compared, not followed, until it is found in the list. The check
            // and the busy marks share one lock, so the target can't be forgotten between them.
            // Discarded events are not counted.
            if (event.socket &&
                std::find(sockets_.begin(), sockets_.end(), event.socket) == sockets_.end())
                continue;
            if (event.connection && std::find(connections_.begin(), connections_.end(),
                                              event.connection) == connections_.end())
                continue;
            // An event for a connection also marks its socket busy, so SocketStop waits for it
            // too.
            busySocket_ = event.connection ? event.connection->socket : event.socket;
            busyConnection_ = event.connection;
            busyThread_ = std::this_thread::get_id();
        }
        // Run without mutex_, because events call back into Enqueue, Send and Forget, which lock
        // it.
        event.run();
        ++delivered;
        std::lock_guard<std::mutex> lock(mutex_);
        busySocket_ = nullptr;
        busyConnection_ = nullptr;
        idle_.notify_all();
    }
}

// QEL_TIME_INFINITE means an empty queue. The result may lie in the past when events are due but
// not yet delivered.
QelTime Network::NextDue()
{
    std::lock_guard<std::mutex> lock(mutex_);
    QelTime due = QEL_TIME_INFINITE;
    for (const Event& event : events_)
        due = std::min(due, event.due);
    return due;
}

// Also counts events whose target is already gone; Deliver removes those only when they fall due.
size_t Network::Queued()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

std::vector<Datagram> Network::Log()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

// Counts only datagrams dropped by the loss setting, not those that found no handler or socket.
size_t Network::Lost()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
}

// Returns 0 for failure: the wanted port is taken, or 20000 tries found none. Ports are reserved
// per IP address, so two addresses can hold the same number.
uint16_t Network::AllocatePort(const QelIpAddress& ip, uint16_t wanted, bool pairWithNext)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto key = [&ip](uint16_t port)
    {
        QelSocketAddress a{ip, port, 0};
        return Key(a);
    };
    if (wanted)
    {
        if (ports_.count(key(wanted)))
            return 0;
        ports_[key(wanted)] = true;
        return wanted;
    }
    for (uint32_t tries = 0; tries < 20000; ++tries)
    {
        uint16_t port = nextPort_;
        nextPort_ = static_cast<uint16_t>(nextPort_ >= 60000 ? 40000 : nextPort_ + 1);
        // A pair needs an even port with a free successor: from 40001 the search skips to 40002
        // and takes it if 40003 is free as well. The successor is only checked, not reserved; the
        // second Bind has to claim it.
        if (pairWithNext && (port % 2 != 0 || ports_.count(key(static_cast<uint16_t>(port + 1)))))
            continue;
        if (ports_.count(key(port)))
            continue;
        ports_[key(port)] = true;
        return port;
    }
    return 0;
}

void Network::ReleasePort(const QelSocketAddress& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.erase(Key(address));
}

void Network::Register(Socket* socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(socket);
}

void Network::AddConnection(Connection* connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(connection);
}

// Active stream sockets are passed over, as they only connect out and can't accept.
Socket* Network::FindSocket(const QelSocketAddress& address, bool stream)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Socket* socket : sockets_)
        if (socket->bound && (socket->mode != 0) == stream &&
            socket->mode != QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active &&
            QelSocketAddressEqual(&socket->local, &address))
            return socket;
    return nullptr;
}

// Returns once no event for the socket runs on another thread. A caller that is itself inside such
// an event is let through, because it would otherwise wait for its own return.
void Network::WaitIdle(Socket* socket)
{
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this, socket]
               { return busySocket_ != socket || busyThread_ == std::this_thread::get_id(); });
}

// Waiting and removal happen under one lock, so no new event for the socket can start between
// them. Queued events stay behind and are discarded by Deliver.
void Network::Forget(Socket* socket)
{
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this, socket]
               { return busySocket_ != socket || busyThread_ == std::this_thread::get_id(); });
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), socket), sockets_.end());
}

void Network::Forget(Connection* connection)
{
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(
        lock, [this, connection]
        { return busyConnection_ != connection || busyThread_ == std::this_thread::get_id(); });
    connections_.erase(std::remove(connections_.begin(), connections_.end(), connection),
                       connections_.end());
}

// ---------------------------------------------------------------- transport
Transport::Transport(Network& network, const char* name, bool datagram, bool withPair)
    : network_(network), datagram_(datagram)
{
    // Without withPair the pair entry is null, so the transport offers no socket pairs.
    QelTransportPlugInConstruct(&table_, CreateSocket, withPair ? CreateSocketPair : nullptr,
                                DestroySocket, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                name, !datagram, datagram, datagram);
    QelTransportConstructBase(&plug_.base, &table_);
    plug_.self = this;
}

// The sockets are listed first because Destroy erases from sockets_. Destroy also uses the
// network, which must therefore outlive its transports.
Transport::~Transport()
{
    std::vector<Socket*> left = Sockets();
    for (Socket* socket : left)
        Destroy(socket);
    QelTransportDestructBase(&plug_.base);
    QelTransportPlugInDestruct(&table_);
}

// Valid only for a transport built by this class: the cast relies on base being the first member
// of Plug, and self leads back to the object.
Transport* Transport::From(QelTransport* transport)
{
    return reinterpret_cast<Plug*>(transport)->self;
}

void Transport::ScriptConnect(const char* remote, ConnectScript script)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[Key(ParseAddress(remote))] = script;
}

ConnectScript Transport::ScriptFor(const QelSocketAddress& remote)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = scripts_.find(Key(remote));
    return found == scripts_.end() ? ConnectScript{} : found->second;
}

// Makes the next count calls of Bind fail. A socket pair binds twice, so a count of 1 fails the
// pair at its first socket and is then used up.
void Transport::FailBinds(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failBinds_ = count;
}

void Transport::FailSends(bool fail)
{
    failSends_ = fail;
}

std::vector<std::pair<QelTime, std::vector<uint8_t>>> Transport::Sent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

// Clears the gather counts together with the sent messages, so both start afresh.
void Transport::ClearSent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
    gathers_.clear();
}

std::vector<size_t> Transport::Gathers()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return gathers_;
}

void Transport::RecordGather(size_t pieces)
{
    std::lock_guard<std::mutex> lock(mutex_);
    gathers_.push_back(pieces);
}

void Transport::RecordSent(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.emplace_back(QelTimeGetCurrentMonotonicTime(), bytes);
}

// The pointers are borrowed: the transport keeps ownership, and each is valid only until its
// socket is destroyed.
std::vector<Socket*> Transport::Sockets()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Socket*> result;
    for (auto& socket : sockets_)
        result.push_back(socket.get());
    return result;
}

std::vector<Connection*> Transport::Connections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Connection*> result;
    for (auto& socket : sockets_)
        result.insert(result.end(), socket->connections.begin(), socket->connections.end());
    return result;
}

Socket* Transport::Bind(const QelTransportAddress* address, bool pairWithNext)
{
    // A stream address without socket address (a transport's default
    // address) makes a socket that only connects out, as on TCP.
    const QelSocketAddress* given = QelTransportAddressGetAddress(address);
    QelSocketAddress anyAddress;
    if (!given && !datagram_)
        given = QelSocketAddressConstructDefault(&anyAddress);
    const QelSocketAddress* wanted = given;
    if (!wanted)
        return nullptr;
    {
        // Locked only for the countdown. A call that had no usable address has already returned
        // and does not use up a failure.
        std::lock_guard<std::mutex> lock(mutex_);
        if (failBinds_ > 0)
        {
            --failBinds_;
            return nullptr;
        }
    }
    auto socket = std::make_unique<Socket>();
    QelTransportSocketConstructBase(&socket->base, &kSocketPlugIn);
    socket->transport = this;
    socket->local = *wanted;
    socket->receiver = nullptr;
    socket->mode = 0;
    if (!datagram_)
    {
        const QelTransportAddressConnectionMode* mode =
            QelTransportAddressGetConnectionMode(address);
        // A stream socket without a stated mode is passive, and one without a socket address is
        // active whatever mode was given. Datagram sockets keep mode 0, by which the network tells
        // the two kinds apart.
        socket->mode = mode ? *mode : QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive;
        if (!QelTransportAddressGetAddress(address))
            socket->mode = QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active;
    }
    // An active stream socket only connects out: it holds no port.
    socket->bound = socket->mode != QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active;
    if (socket->bound)
    {
        socket->local.port = network_.AllocatePort(wanted->ipAddress, wanted->port, pairWithNext);
        if (!socket->local.port)
            return nullptr;
    }
    else
        socket->local.port = 0;
    Socket* raw = socket.get();
    // Registered only now that the local port is final, because from here on the network can find
    // the socket by its address.
    network_.Register(raw);
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(std::move(socket));
    ++created_;
    return raw;
}

// The order matters: the socket is forgotten first, so no new event or datagram can pick it, then
// its connections are closed, its port is released, and only then is it freed.
void Transport::Destroy(Socket* socket)
{
    network_.Forget(socket);
    // Each call removes the connection from this list, which is what ends the loop, and queues a
    // close for a peer if there is one.
    while (!socket->connections.empty())
        SocketDestroyConnection(&socket->base, &socket->connections.back()->base);
    if (socket->bound)
        network_.ReleasePort(socket->local);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it)
        if (it->get() == socket)
        {
            QelTransportSocketDestructBase(&socket->base);
            // Erasing the owning pointer frees the socket, so its base must have been destructed
            // before.
            sockets_.erase(it);
            return;
        }
}

} // namespace qelmem
