/*
 * Routes incoming packets to remote entities, which it keeps in a map by URI and creates on first
 * contact through a listener or a tunnel. Datagrams and tunnel packets are parsed whole and
 * dispatched here; an inbound stream connection waits in a list until its source URI is known and
 * it is attached to an entity. The stack mutex guards the map and that list and is taken before an
 * entity's mutex. An entity that loses its last reference leaves the map and goes through a queue
 * to a thread that stops and destroys it. Transports are registered first, then listeners, then
 * the stack is started.
 */
#include "QelProtocolStack.h"

#include <climits>
#include <cstring>
#include <initializer_list>

#include "QelProtocolPacket.h"
#include "QelProtocolStackInternal.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelPoolAllocator.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"

namespace
{

// How long a connection may wait unattached. It is compared with a difference of monotonic times,
// and a connection exactly this old is still kept.
constexpr QelTime kNewConnectionIdleTime = 10LL * 1000 * 1000 * 1000;
constexpr QelSizeT kDeleteQueueSize = 16;

// The list node a waiting connection remembers, so that it can be erased without a search.
typedef QelListNode_QelStackConnectionPtr PendingNode;
typedef QelListNode_QelPair_QelString__QelVoidPtr RemoteNode;

QelLogCategory Category()
{
    return QelProtocolStackGetLogCategory_();
}

QelProtocolStack* StackOf(QelTransportReceiver* receiver)
{
    // The transport hands back the address of receiver.base, so this cast needs base to be the
    // first member of QelProtocolStackReceiver.
    return reinterpret_cast<QelProtocolStackReceiver*>(receiver)->stack;
}

template <class T> T* At(QelVector_QelVoidPtr* v, QelSizeT i)
{
    // The vectors hold untyped pointers: the caller must name the type that was pushed and keep
    // the index below the size.
    return static_cast<T*>(v->begin[i]);
}

void FreeConnection(QelProtocolStack* s, QelStackConnection* c)
{
    // Callers release the stack mutex first, and by then the connection is in neither the list of
    // new connections nor an entity's hands.
    QelStackConnectionDestruct(c);
    QelAllocatorDeallocate(s->allocator, c, sizeof(QelStackConnection));
}

// Stack mutex held.
void Unlink(QelProtocolStack* s, QelStackConnection* c)
{
    // Clearing the pointer afterwards makes a second call harmless; otherwise it would erase a
    // node that is already gone.
    if (c->pendingNode != nullptr)
        QelList_QelStackConnectionPtrErase(&s->newConnections, c->pendingNode);
    c->pendingNode = nullptr;
}

// Stack mutex held: callbacks for the remote entity's connections stop
// reaching it.
void Detach(QelRemoteEntity* r)
{
    // Stack mutex first, then the entity's: the reverse order anywhere else could deadlock with
    // this.
    QelMutexLocker lock(&r->mutex);
    // Only attached connections change state. Once one is detached, OnConnectionClosed leaves it
    // alone and the entity that owns it destroys it.
    for (QelStackConnection* c : {r->outbound, r->inbound})
        if (c != nullptr && c->state == QEL_STACK_CONNECTION_ATTACHED)
            c->state = QEL_STACK_CONNECTION_DETACHED;
}

// Stack mutex held. The remote entity with a reference, or NULL.
QelRemoteEntity* Find(QelProtocolStack* s, const char* uri)
{
    QelString key;
    // NULL also when the key cannot be allocated, so it does not prove that the URI is unknown.
    // Should the caller then create an entity, the insertion in NewRemote refuses the duplicate.
    if (QelStringConstructCStr(&key, uri, s->allocator) == nullptr)
        return nullptr;
    RemoteNode* node = QelUnordered_QelString__QelVoidPtrFind(&s->remotes, &key);
    QelStringDestruct(&key);
    if (node == QelUnordered_QelString__QelVoidPtrEnd(&s->remotes))
        return nullptr;
    auto* r = static_cast<QelRemoteEntity*>(node->value.second);
    // Taken while the stack mutex is held. The last reference is dropped under the same mutex, so
    // the entity cannot leave the map between being found and being counted.
    QelRemoteEntityAddReference_(r);
    return r;
}

void DestroyRemote(QelProtocolStack* s, QelRemoteEntity* r)
{
    QelRemoteEntityDestruct(r);
    QelAllocatorDeallocate(s->allocator, r, sizeof(QelRemoteEntity));
}

// An entity that left the map holds one reference for its deletion. Stops
// it and drops that reference: it goes now, unless something still holds
// it, such as a tunnel that took its last packet and has not reported the
// send yet; then the last of those references brings it back here.
void Retire(QelProtocolStack* s, QelRemoteEntity* r)
{
    QelRemoteEntityStop_(r);
    if (QelRemoteEntityRemoveReference_(r))
        DestroyRemote(s, r);
}

// To the delete thread, or here once that thread is gone (the stack is
// being destroyed).
void Delete(QelProtocolStack* s, QelRemoteEntity* r)
{
    if (!QelQueuePush_(&s->deleteQueue, r))
        Retire(s, r);
}

// Stack mutex held. Constructs a remote entity and enters it in the map; it
// comes back holding its initial reference.
QelRemoteEntity* NewRemote(QelProtocolStack* s, const char* uri, const QelString* localUri,
                           const QelTransactionConfig* config, QelTransport* transport,
                           QelTransportSocket* socket, const QelTransportAddress* address)
{
    auto* r =
        static_cast<QelRemoteEntity*>(QelAllocatorAllocate(s->allocator, sizeof(QelRemoteEntity)));
    if (r == nullptr)
        return nullptr;
    // Transport, socket and address are all NULL for a tunnel; the address alone is NULL for an
    // entity made from an inbound connection.
    if (QelRemoteEntityConstruct(r, uri, QelStringGetCStr(localUri), config, transport, socket,
                                 address, s) == nullptr)
    {
        QelAllocatorDeallocate(s->allocator, r, sizeof(QelRemoteEntity));
        return nullptr;
    }
    QelPair_QelString__QelVoidPtr pair;
    QelVoidPtr value = r;
    bool inserted = false;
    // The key is the entity's own URI string, the same one used to find the node again when the
    // last reference goes.
    if (QelPair_QelString__QelVoidPtrConstruct(&pair, QelRemoteEntityGetUriString(r), &value) !=
        nullptr)
    {
        const QelUnordered_QelString__QelVoidPtrInsertResult result =
            QelUnordered_QelString__QelVoidPtrInsert(&s->remotes, &pair);
        // The second part is false when the URI is already in the map; the new entity is then not
        // the one stored there.
        inserted = result.first != nullptr && result.second;
        QelPair_QelString__QelVoidPtrDestruct(&pair);
    }
    if (!inserted)
    {
        // Destroyed directly, without the delete thread, because nothing outside this function has
        // seen the entity yet.
        DestroyRemote(s, r);
        return nullptr;
    }
    return r;
}

// Stack mutex held. Picks the first listener on the transport whose socket suits the address, or
// simply the first on that transport when no address is given. The entity takes its local URI,
// configuration and socket from that listener.
QelRemoteEntity* CreateRemote(QelProtocolStack* s, const char* uri, QelTransport* transport,
                              const QelTransportAddress* address)
{
    QelProtocolStackListener* listener = nullptr;
    for (QelSizeT i = 0; i < QelVector_QelVoidPtrSize(&s->listeners); ++i)
    {
        auto* l = At<QelProtocolStackListener>(&s->listeners, i);
        if (l->registration->transport == transport &&
            (address == nullptr || QelTransportSocketCheckAddressCompatibility(l->socket, address)))
        {
            listener = l;
            break;
        }
    }
    if (listener == nullptr)
    {
        QEL_LOG_ERROR(Category(), "Cannot create remote: No listener found for %s",
                      QelTransportGetName(transport));
        return nullptr;
    }
    // Constructed only when the caller gave no address, in which case the URI itself has to be
    // readable as one. The destruction below repeats the same condition.
    QelTransportAddress fromUri;
    if (address == nullptr)
    {
        if (QelTransportAddressConstructFromString(&fromUri, transport, uri, strlen(uri)) ==
            nullptr)
        {
            QEL_LOG_ERROR(Category(), "Could not create address: %s", uri);
            return nullptr;
        }
    }
    QelRemoteEntity* r =
        NewRemote(s, uri, &listener->name, &listener->registration->config, transport,
                  listener->socket, address != nullptr ? address : &fromUri);
    if (address == nullptr)
        QelTransportAddressDestruct(&fromUri);
    return r;
}

QelRemoteEntity* CreateRemoteByTunnel(QelProtocolStack* s, const char* uri, void* tunnelArgument)
{
    if (QelVector_QelVoidPtrEmpty(&s->tunnels))
    {
        QEL_LOG_ERROR(Category(), "Cannot create remote: Tunnel mode not configured");
        return nullptr;
    }
    // The record of the first QelProtocolStackSetTunnelInfo call is the one used, whatever was
    // added later.
    auto* tunnel = At<QelProtocolStackTunnel>(&s->tunnels, 0);
    QelRemoteEntity* r =
        NewRemote(s, uri, &tunnel->name, &tunnel->config, nullptr, nullptr, nullptr);
    if (r != nullptr)
    {
        // Runs with the stack mutex held. When the callback returns NULL the entity still goes
        // back to the caller, without a tunnel.
        if (QelPsTunnel* t = tunnel->createTunnel(r, tunnelArgument, s->allocator))
            QelRemoteEntitySetTunnel(r, t);
    }
    return r;
}

void* DeleteRemotes(QelThread*, void* data)
{
    auto* s = static_cast<QelProtocolStack*>(data);
    for (;;)
    {
        QelVoidPtr item = nullptr;
        const QelQueuePopStatus status = QelQueuePop_(&s->deleteQueue, &item);
        // Reported only when the queue is both stopped and empty, so entities queued before the
        // stop are still retired before the thread ends.
        if (status == QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY)
            return nullptr;
        Retire(s, static_cast<QelRemoteEntity*>(item));
    }
}

// A packet that arrived in one piece (a datagram, or through a tunnel): to
// the remote entity of its srcUri, found or made on the transport of the
// sender's address or through the tunnel.
void ProcessWholePacket(QelProtocolStack* s, const char* text, size_t length,
                        QelTransport* transport, const QelTransportAddress* sender,
                        void* tunnelArgument)
{
    // The precision of %.*s is an int, hence the clamp. It also keeps the log from reading past
    // the text, which need not end with a NUL.
    QEL_LOG_RECEIVED(Category(), "%.*s", static_cast<int>(length < INT_MAX ? length : INT_MAX),
                     text);
    QelPacket* packet = QelPacketCreateFromXmlWithLength(text, length, s->allocator);
    if (packet == nullptr)
    {
        QEL_LOG_ERROR(Category(), "Syntax Error");
        return;
    }
    // Without a transport this looks for a tunnel instead. The entity comes back with a reference,
    // which is released once the packet is processed.
    QelRemoteEntity* r = QelProtocolStackGetRemoteEx(s, QelPacketGetSrcUriAttribute(packet), true,
                                                     transport, sender, tunnelArgument);
    if (r != nullptr)
    {
        QelRemoteEntityProcessPacket(r, packet);
        QelRemoteEntityRemoveReference(r);
    }
    // Reached with or without an entity: a packet that finds none is dropped here.
    QelPacketDestroy(packet);
}

// ------------------------------------------------------------ receiver

void* OnNewConnection(QelTransportReceiver* receiver, QelTransportSocket* socket,
                      QelTransportConnection* connection, QelTransport* transport)
{
    // Wraps the transport's connection and puts it in the list of new connections. The pointer
    // returned here is what the later callbacks receive as userData.
    QelProtocolStack* s = StackOf(receiver);
    auto* c = static_cast<QelStackConnection*>(
        QelAllocatorAllocate(s->allocator, sizeof(QelStackConnection)));
    if (c == nullptr)
        return nullptr;
    if (QelStackConnectionConstructInbound(c, s, transport, socket, connection) == nullptr)
    {
        QelAllocatorDeallocate(s->allocator, c, sizeof(QelStackConnection));
        return nullptr;
    }
    // Idle connections are closed only here, when another one arrives.
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    // Locked by hand rather than with a locker, because the loop has to release the mutex while it
    // destroys a connection.
    QelMutexLock(&s->mutex);
    while (!QelList_QelStackConnectionPtrEmpty(&s->newConnections))
    {
        // New connections are appended, so the front is the oldest and the first one young enough
        // ends the loop. With ages of 12, 11 and 3 against a limit of 10, the first two are
        // closed.
        QelStackConnection* oldest = QelList_QelStackConnectionPtrBegin(&s->newConnections)->value;
        if (now - oldest->createdAt <= kNewConnectionIdleTime)
            break;
        // The address is only worked out when someone listens for the warning.
        if (QelLogHasListener(QEL_LOG_LEVEL_WARNING, Category()))
        {
            char address[80] = "";
            QelStackConnectionGetAddress(oldest, address, sizeof(address));
            QEL_LOG_WARNING(Category(), "No data received on connection from %s. Closing.",
                            address);
        }
        // Marked and unlinked before the mutex is released, so that no other thread can pick it
        // from the list while it is being destroyed.
        oldest->state = QEL_STACK_CONNECTION_CLOSED;
        Unlink(s, oldest);
        QelMutexUnlock(&s->mutex);
        FreeConnection(s, oldest);
        // The list may have changed in the meantime, so the loop starts again from its front.
        QelMutexLock(&s->mutex);
    }
    QelStackConnectionPtr entry = c;
    if (!QelList_QelStackConnectionPtrPushBack(&s->newConnections, &entry))
    {
        QelMutexUnlock(&s->mutex);
        // The connection never entered the list, so there is nothing to unlink.
        FreeConnection(s, c);
        return nullptr;
    }
    // The push does not return the node. As the last element it is the one before the list's own
    // links, but only until the mutex is released and another thread appends.
    c->pendingNode = QelListNodeOf_<PendingNode>(s->newConnections.links.previous);
    QelMutexUnlock(&s->mutex);
    return c;
}

// Destroys a connection that is still waiting or attached. The state, read under the stack mutex,
// decides who destroys it, so that this callback and a stopping entity do not both do it.
void OnConnectionClosed(QelTransportReceiver* receiver, QelTransportConnection*, void* userData)
{
    QelProtocolStack* s = StackOf(receiver);
    auto* c = static_cast<QelStackConnection*>(userData);
    {
        QelMutexLocker lock(&s->mutex);
        if (c->state == QEL_STACK_CONNECTION_NEW)
            Unlink(s, c);
        else if (c->state == QEL_STACK_CONNECTION_ATTACHED)
            // Under the stack mutex, so that the remote entity's stop (which
            // detaches first) cannot destroy it as well.
            QelRemoteEntityClearConnection(c->remote, c);
        else
            return; // its current owner destroys it
        // Set before the mutex is released, so that a thread checking the state next no longer
        // takes the connection for a live one.
        c->state = QEL_STACK_CONNECTION_CLOSED;
    }
    FreeConnection(s, c);
}

void OnConnectComplete(QelTransportReceiver* receiver, QelTransportConnection*, void* userData,
                       bool success)
{
    QelProtocolStack* s = StackOf(receiver);
    auto* c = static_cast<QelStackConnection*>(userData);
    QelRemoteEntity* r;
    {
        QelMutexLocker lock(&s->mutex);
        // The entity has let go of this connection, so the outcome no longer concerns it.
        if (c->state != QEL_STACK_CONNECTION_ATTACHED)
            return;
        r = c->remote;
        // Keeps the entity alive for the calls below, which run without the stack mutex.
        QelRemoteEntityAddReference_(r);
    }
    QelRemoteEntityOnConnectComplete(r, success);
    if (success)
        QelRemoteEntityCountConnection(r);
    else
    {
        QelRemoteEntityCountFailedConnect(r);
        bool destroy = false;
        {
            QelMutexLocker lock(&s->mutex);
            // Checked again because the mutex was free in between: the entity may have been
            // stopped meanwhile and its connection detached, which leaves the destruction to the
            // entity.
            if (c->state == QEL_STACK_CONNECTION_ATTACHED)
            {
                QelRemoteEntityClearConnection(r, c);
                c->state = QEL_STACK_CONNECTION_CLOSED;
                destroy = true;
            }
        }
        if (destroy)
            FreeConnection(s, c);
    }
    // Balances the reference taken at the start, after the last use of the entity.
    QelRemoteEntityRemoveReference(r);
}

bool OnProcessData(QelTransportReceiver* receiver, QelTransportConnection* connection,
                   void* userData, const uint8_t* data, size_t length, uint8_t flag,
                   const QelTransportPacketInfo* packetInfo)
{
    auto* c = static_cast<QelStackConnection*>(userData);
    // A connection whose data cannot be parsed is handled as if the transport had closed it, so
    // the connection must not be used after this call.
    if (!QelStackConnectionParse(c, data, length, flag, packetInfo))
        OnConnectionClosed(receiver, connection, userData);
    return true;
}

void OnProcessPacket(QelTransportReceiver* receiver, QelTransportSocket*, const uint8_t* data,
                     size_t length, QelTransport* transport, const QelTransportAddress* sender,
                     const QelTransportPacketInfo*)
{
    // Parsed with its length: not every transport ends a datagram with a NUL.
    ProcessWholePacket(StackOf(receiver), reinterpret_cast<const char*>(data), length, transport,
                       sender, nullptr);
}

// Filled by position, so the order has to follow the members of QelTransportReceiverPlugIn, not
// the order of the functions above.
const QelTransportReceiverPlugIn kReceiver = {OnNewConnection, OnConnectComplete,
                                              OnConnectionClosed, OnProcessData, OnProcessPacket};

void FreeRecords(QelProtocolStack* s)
{
    for (QelSizeT i = 0; i < QelVector_QelVoidPtrSize(&s->tunnels); ++i)
    {
        auto* t = At<QelProtocolStackTunnel>(&s->tunnels, i);
        QelStringDestruct(&t->name);
        QelAllocatorDeallocate(s->allocator, t, sizeof(*t));
    }
    for (QelSizeT i = 0; i < QelVector_QelVoidPtrSize(&s->listeners); ++i)
    {
        auto* l = At<QelProtocolStackListener>(&s->listeners, i);
        // Needs the transport record that the listener points to, which is why the transports are
        // freed after the listeners.
        QelTransportDestroySocket(l->registration->transport, l->socket);
        QelStringDestruct(&l->name);
        QelAllocatorDeallocate(s->allocator, l, sizeof(*l));
    }
    for (QelSizeT i = 0; i < QelVector_QelVoidPtrSize(&s->transports); ++i)
        QelAllocatorDeallocate(s->allocator, At<QelProtocolStackTransport>(&s->transports, i),
                               sizeof(QelProtocolStackTransport));
    QelVector_QelVoidPtrDestruct(&s->tunnels);
    QelVector_QelVoidPtrDestruct(&s->listeners);
    QelVector_QelVoidPtrDestruct(&s->transports);
}

} // namespace

QelProtocolStack* QelProtocolStackConstruct(QelProtocolStack* s, QelTimerManager* timerManager,
                                            void* userData, QelAllocator* allocator)
{
    // The mutex comes first, since every failure path below ends by destroying it.
    if (QelMutexConstruct(&s->mutex) == nullptr)
        return nullptr;
    s->state = QEL_PROTOCOL_STACK_STOPPED;
    s->timerManager = timerManager;
    s->allocator = allocator;
    s->requestCallback = nullptr;
    s->userData = userData;
    QelVector_QelVoidPtrConstructDefault(&s->transports, allocator);
    QelVector_QelVoidPtrConstructDefault(&s->listeners, allocator);
    QelVector_QelVoidPtrConstructDefault(&s->tunnels, allocator);
    QelList_QelStackConnectionPtrConstructDefault(&s->newConnections, allocator);
    s->receiver.stack = s;
    QelTransportReceiverConstructBase(&s->receiver.base, &kReceiver);
    // Counts the steps that succeeded, so that a failure undoes just those, in reverse. If the
    // second pool fails, built is 3: the first pool, the queue and the map are destroyed, and the
    // later parts are not touched.
    int built = 0;
    if (QelUnordered_QelString__QelVoidPtrConstruct(&s->remotes, QelStringKeyHash, 0, allocator,
                                                    allocator) != nullptr)
        built = 1;
    if (built == 1 && QelQueueConstruct(&s->deleteQueue, kDeleteQueueSize, allocator) != nullptr)
        built = 2;
    if (built == 2 && QelPoolAllocatorConstruct(&s->transactionPool, allocator, allocator,
                                                sizeof(QelTransaction), 24) != nullptr)
        built = 3;
    if (built == 3 &&
        QelPoolAllocatorConstruct(
            &s->tableNodePool, allocator, allocator,
            static_cast<QelUint>(QelUnordered_QelTransactionId__QelTransactionPtrGetNodeSize()),
            128) != nullptr)
        built = 4;
    if (built == 4 && QelPoolAllocatorConstruct(&s->timerPool, allocator, allocator,
                                                sizeof(QelTimer), 73) != nullptr)
        built = 5;
    // The middle of the platform's range: limits of 1 and 99 would give 50.
    const int32_t priority = (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
    // Comes last because the thread uses the queue as soon as it runs, so everything it needs must
    // exist before.
    if (built == 5 && QelThreadConstruct(&s->deleteThread, "DeleteRemotes", priority, 0,
                                         DeleteRemotes, s) != nullptr)
        built = 6;
    if (built == 6 && QelThreadStart(&s->deleteThread))
        return s;
    // Reached only when the thread was constructed but could not be started, so there is nothing
    // to join.
    if (built >= 6)
        QelThreadDestruct(&s->deleteThread);
    if (built >= 5)
        QelPoolAllocatorDestruct(&s->timerPool);
    if (built >= 4)
        QelPoolAllocatorDestruct(&s->tableNodePool);
    if (built >= 3)
        QelPoolAllocatorDestruct(&s->transactionPool);
    if (built >= 2)
        QelQueueDestruct(&s->deleteQueue);
    if (built >= 1)
        QelUnordered_QelString__QelVoidPtrDestruct(&s->remotes);
    // Built before the counted steps, so these are released whatever the count.
    QelList_QelStackConnectionPtrDestruct(&s->newConnections);
    FreeRecords(s);
    QelMutexDestruct(&s->mutex);
    return nullptr;
}

void QelProtocolStackDestruct(QelProtocolStack* s)
{
    // Has to come first: it stops the sockets and releases the entities, which may still fill the
    // delete queue.
    QelProtocolStackStop(s);
    // Stopping the queue lets the thread finish what is in it and leave. From then on a push fails
    // and Delete retires the entity on the calling thread.
    QelQueueStop_(&s->deleteQueue);
    QelThreadJoin(&s->deleteThread);
    // An entity leaves the map with its last reference, so one counted here is still held by
    // somebody.
    const QelSizeT left = QelUnordered_QelString__QelVoidPtrSize(&s->remotes);
    if (left != 0)
        QEL_LOG_WARNING(Category(), "Remotes not deleted: %u", static_cast<unsigned>(left));
    FreeRecords(s);
    // The pools go only after the join, when the thread can no longer be retiring an entity.
    QelPoolAllocatorDestruct(&s->timerPool);
    QelPoolAllocatorDestruct(&s->tableNodePool);
    QelPoolAllocatorDestruct(&s->transactionPool);
    QelThreadDestruct(&s->deleteThread);
    QelQueueDestruct(&s->deleteQueue);
    QelList_QelStackConnectionPtrDestruct(&s->newConnections);
    QelUnordered_QelString__QelVoidPtrDestruct(&s->remotes);
    QelTransportReceiverDestructBase(&s->receiver.base);
    QelMutexDestruct(&s->mutex);
}

void QelProtocolStackRegisterTransport(QelProtocolStack* s, QelTransport* transport,
                                       const QelTransactionConfig* config)
{
    QelMutexLocker lock(&s->mutex);
    // The set of transports is fixed while the stack runs. The refusal is silent, as is running
    // out of memory; either shows later, when a listener for the transport is refused.
    if (s->state != QEL_PROTOCOL_STACK_STOPPED)
        return;
    auto* r = static_cast<QelProtocolStackTransport*>(
        QelAllocatorAllocate(s->allocator, sizeof(QelProtocolStackTransport)));
    if (r == nullptr)
        return;
    r->transport = transport;
    QelTransactionConfigConstructCopy(&r->config, config);
    // Only the pointer goes into the vector. The record itself stays where it is when the vector
    // grows, so listeners can keep pointing to it.
    QelVoidPtr entry = r;
    if (!QelVector_QelVoidPtrPushBack(&s->transports, &entry))
        QelAllocatorDeallocate(s->allocator, r, sizeof(*r));
}

QelTransportSocket* QelProtocolStackAddListener(QelProtocolStack* s, const char* name,
                                                QelTransport* transport,
                                                const QelTransportAddress* localAddress)
{
    QelMutexLocker lock(&s->mutex);
    if (s->state != QEL_PROTOCOL_STACK_STOPPED)
        return nullptr;
    QelProtocolStackTransport* registration = nullptr;
    // The search ends at the first match, so of two registrations of one transport the earlier
    // counts.
    for (QelSizeT i = 0; i < QelVector_QelVoidPtrSize(&s->transports) && !registration; ++i)
        if (At<QelProtocolStackTransport>(&s->transports, i)->transport == transport)
            registration = At<QelProtocolStackTransport>(&s->transports, i);
    if (registration == nullptr)
        return nullptr;
    auto* l = static_cast<QelProtocolStackListener*>(
        QelAllocatorAllocate(s->allocator, sizeof(QelProtocolStackListener)));
    if (l == nullptr)
        return nullptr;
    l->socket = QelTransportCreateSocket(transport, localAddress);
    QelVoidPtr entry = l;
    // The name is built only when the socket exists, so in this branch there is at most the socket
    // to undo, never the name.
    if (l->socket == nullptr || QelStringConstructCStr(&l->name, name, s->allocator) == nullptr)
    {
        if (l->socket != nullptr)
            QelTransportDestroySocket(transport, l->socket);
        QelAllocatorDeallocate(s->allocator, l, sizeof(*l));
        return nullptr;
    }
    l->registration = registration;
    if (!QelVector_QelVoidPtrPushBack(&s->listeners, &entry))
    {
        QelTransportDestroySocket(transport, l->socket);
        QelStringDestruct(&l->name);
        QelAllocatorDeallocate(s->allocator, l, sizeof(*l));
        return nullptr;
    }
    // The stack keeps ownership: FreeRecords destroys the socket, and the caller only refers to
    // it.
    return l->socket;
}

void QelProtocolStackSetTunnelInfo(QelProtocolStack* s, const char* name,
                                   const QelTransactionConfig* config,
                                   QelProtocolStackCreateTunnelFn createTunnel)
{
    // Accepted in any state, unlike transports and listeners; the vector is read under this same
    // mutex when an entity is created.
    QelMutexLocker lock(&s->mutex);
    auto* t = static_cast<QelProtocolStackTunnel*>(
        QelAllocatorAllocate(s->allocator, sizeof(QelProtocolStackTunnel)));
    if (t == nullptr)
        return;
    QelStringConstructCStr(&t->name, name, s->allocator);
    QelTransactionConfigConstructCopy(&t->config, config);
    t->createTunnel = createTunnel;
    QelVoidPtr entry = t;
    if (!QelVector_QelVoidPtrPushBack(&s->tunnels, &entry))
    {
        QelStringDestruct(&t->name);
        QelAllocatorDeallocate(s->allocator, t, sizeof(*t));
    }
}

bool QelProtocolStackStart(QelProtocolStack* s)
{
    QelMutexLocker lock(&s->mutex);
    if (s->state == QEL_PROTOCOL_STACK_RUNNING)
        return false;
    // The sockets start while the mutex is held, so a callback that needs it waits until the state
    // says running.
    for (QelSizeT i = 0; i < QelVector_QelVoidPtrSize(&s->listeners); ++i)
        QelTransportSocketStart(At<QelProtocolStackListener>(&s->listeners, i)->socket,
                                &s->receiver.base);
    s->state = QEL_PROTOCOL_STACK_RUNNING;
    return true;
}

void QelProtocolStackStop(QelProtocolStack* s)
{
    {
        // The mutex is released again before the sockets are stopped, because the receiver
        // callbacks take it themselves.
        QelMutexLocker lock(&s->mutex);
        if (s->state == QEL_PROTOCOL_STACK_STOPPED)
            return;
    }
    // Reading the vector without the mutex works because listeners are added only while the stack
    // is stopped, and the state stays running until the end of this function.
    for (QelSizeT i = 0; i < QelVector_QelVoidPtrSize(&s->listeners); ++i)
        QelTransportSocketStop(At<QelProtocolStackListener>(&s->listeners, i)->socket);
    QelMutexLock(&s->mutex);
    while (!QelList_QelStackConnectionPtrEmpty(&s->newConnections))
    {
        QelStackConnection* c = QelList_QelStackConnectionPtrBegin(&s->newConnections)->value;
        // The same steps as for an idle connection: mark and unlink under the mutex, destroy
        // without it, then look at the front again.
        c->state = QEL_STACK_CONNECTION_CLOSED;
        Unlink(s, c);
        QelMutexUnlock(&s->mutex);
        FreeConnection(s, c);
        QelMutexLock(&s->mutex);
    }
    // A list of the entities, each with a reference, made because they have to be stopped without
    // the stack mutex, and the map may change as soon as it is free.
    QelVector_QelVoidPtr held;
    QelVector_QelVoidPtrConstructDefault(&held, s->allocator);
    for (RemoteNode* n = QelUnordered_QelString__QelVoidPtrBegin(&s->remotes);
         n != QelUnordered_QelString__QelVoidPtrEnd(&s->remotes);
         n = QelListNodeOf_<RemoteNode>(QelListLinksOf_(n)->next))
    {
        auto* r = static_cast<QelRemoteEntity*>(n->value.second);
        if (!QelVector_QelVoidPtrPushBack(&held, &n->value.second))
            continue;
        QelRemoteEntityAddReference_(r);
        // Detached before the entity stops, so that a close reported meanwhile does not destroy a
        // connection the entity is about to destroy.
        Detach(r);
    }
    QelMutexUnlock(&s->mutex);
    for (QelSizeT i = 0; i < QelVector_QelVoidPtrSize(&held); ++i)
    {
        auto* r = At<QelRemoteEntity>(&held, i);
        QelRemoteEntityStop_(r);
        // Gives back the reference taken for the list. If it was the last one, the entity leaves
        // the map here and goes to deletion.
        QelProtocolStackRemoveEntityReference_(s, r);
    }
    QelVector_QelVoidPtrDestruct(&held);
    QelMutexLocker lock(&s->mutex);
    s->state = QEL_PROTOCOL_STACK_STOPPED;
}

void QelProtocolStackRegisterRequestCallback(QelProtocolStack* s,
                                             QelProtocolStackRequestCallback callback)
{
    QelMutexLocker lock(&s->mutex);
    s->requestCallback = callback;
}

// Finds or creates the entity of a URI and returns it with a reference that the caller has to
// release. NULL when it is unknown and create is false, or when it cannot be made.
QelRemoteEntity* QelProtocolStackGetRemoteEx(QelProtocolStack* s, const char* uri, bool create,
                                             QelTransport* transport,
                                             const QelTransportAddress* address,
                                             void* tunnelArgument)
{
    QelRemoteEntity* r;
    {
        // Search and creation share one lock, so two threads asking for the same new URI cannot
        // both create it.
        QelMutexLocker lock(&s->mutex);
        r = Find(s, uri);
        if (r == nullptr)
        {
            if (!create)
                return nullptr;
            return transport != nullptr ? CreateRemote(s, uri, transport, address)
                                        : CreateRemoteByTunnel(s, uri, tunnelArgument);
        }
    }
    // Only an entity that already existed gets here: a packet from a new address moves it there,
    // while a new entity was built with its address.
    if (transport != nullptr && address != nullptr)
        QelRemoteEntitySetAddress(r, address);
    return r;
}

QelRemoteEntity* QelProtocolStackGetRemote(QelProtocolStack* s, const char* uri,
                                           QelTransport* transport,
                                           const QelTransportAddress* address)
{
    return QelProtocolStackGetRemoteEx(s, uri, true, transport, address, nullptr);
}

QelRemoteEntity* QelProtocolStackGetRemoteTunnel(QelProtocolStack* s, const char* uri,
                                                 void* tunnelArgument)
{
    return QelProtocolStackGetRemoteEx(s, uri, true, nullptr, nullptr, tunnelArgument);
}

QelRemoteEntity* QelProtocolStackFindRemote(QelProtocolStack* s, const char* uri)
{
    // Nothing is created, but an entity that is found still carries a reference to release.
    return QelProtocolStackGetRemoteEx(s, uri, false, nullptr, nullptr, nullptr);
}

void QelProtocolStackProcessPacketFromTunnel(QelProtocolStack* s, const char* text,
                                             void* tunnelArgument)
{
    // The text has to end with a NUL, since its length is measured here.
    ProcessWholePacket(s, text, strlen(text), nullptr, nullptr, tunnelArgument);
}

bool QelProtocolStackGetListenerAddress(QelProtocolStack*, QelTransportSocket* socket,
                                        QelTransportAddress* address)
{
    return QelTransportSocketGetLocalAddress(socket, address);
}

void QelProtocolStackLogStatistics(QelProtocolStack* s)
{
    // Held for the whole walk, so no entity can leave the map and break the iteration.
    QelMutexLocker lock(&s->mutex);
    for (RemoteNode* n = QelUnordered_QelString__QelVoidPtrBegin(&s->remotes);
         n != QelUnordered_QelString__QelVoidPtrEnd(&s->remotes);
         n = QelListNodeOf_<RemoteNode>(QelListLinksOf_(n)->next))
        QelRemoteEntityLogStatistics(static_cast<QelRemoteEntity*>(n->value.second));
}

// Without the stack mutex: the caller holds a reference, so the count cannot
// reach zero meanwhile, and a send under the entity's mutex may add one
// without ever taking the stack mutex after the entity's.
void QelProtocolStackAddEntityReference_(QelProtocolStack*, QelRemoteEntity* r)
{
    QelRemoteEntityAddReference_(r);
}

// Drops one reference. For an entity in the map with a count of 1, the count goes to 0 under the
// mutex, is set back to 1 for the deletion, and the entity leaves the map; Retire later takes that
// 1 away and destroys it.
void QelProtocolStackRemoveEntityReference_(QelProtocolStack* s, QelRemoteEntity* r)
{
    // An entity that left the map is being deleted; the last reference
    // taken meanwhile hands it back to deletion, with the deletion's own.
    if (r->removed)
    {
        if (QelRemoteEntityRemoveReference_(r))
        {
            r->referenceCount = 1;
            Delete(s, r);
        }
        return;
    }
    // Above one, this is not the last reference, and it goes without the
    // stack mutex; only the last one is dropped under it.
    int32_t count = r->referenceCount;
    // A failed exchange loads the current value into count and the loop tries again. A count of 3
    // becomes 2 here; if other threads have brought it down to 1, the loop ends and the locked
    // path takes over.
    while (count > 1)
        if (r->referenceCount.compare_exchange_weak(count, count - 1))
        {
            QEL_LOG_DEBUG(Category(), "Remote <%s>: refs = %d. (-)", QelRemoteEntityGetUri(r),
                          count - 1);
            return;
        }
    {
        QelMutexLocker lock(&s->mutex);
        if (r->removed)
            return;
        // The node must hold this very entity, not just its URI, or another entity of the same
        // name would be erased.
        RemoteNode* node =
            QelUnordered_QelString__QelVoidPtrFind(&s->remotes, QelRemoteEntityGetUriString(r));
        if (node == QelUnordered_QelString__QelVoidPtrEnd(&s->remotes) || node->value.second != r)
            return;
        // Find may have added a reference before the mutex was taken here. The count then goes
        // from 2 to 1 and the entity stays in the map.
        if (!QelRemoteEntityRemoveReference_(r))
            return;
        r->referenceCount = 1; // the deletion's
        QelUnordered_QelString__QelVoidPtrErase(&s->remotes, node);
        r->removed = true;
        Detach(r);
    }
    // Called after the mutex is released, because Delete may stop and destroy the entity on this
    // very thread.
    Delete(s, r);
}

// Ties a connection to the entity of the source URI and returns that entity with a reference for
// the caller. NULL when the connection is closed or detached, or no entity can be made.
QelRemoteEntity* QelProtocolStackAttachConnection(QelProtocolStack* s, const char* srcUri,
                                                  QelStackConnection* c)
{
    QelStackConnection* previous = nullptr;
    QelRemoteEntity* r = nullptr;
    {
        QelMutexLocker lock(&s->mutex);
        if (c->state == QEL_STACK_CONNECTION_ATTACHED)
        {
            // Once attached, a connection keeps its entity: srcUri is not looked at again.
            QelRemoteEntityAddReference_(c->remote);
            return c->remote;
        }
        if (c->state != QEL_STACK_CONNECTION_NEW)
            return nullptr;
        r = Find(s, srcUri);
        if (r == nullptr)
        {
            for (QelSizeT i = 0; i < QelVector_QelVoidPtrSize(&s->listeners) && !r; ++i)
            {
                auto* l = At<QelProtocolStackListener>(&s->listeners, i);
                // The listener is the one whose socket accepted the connection. No address is
                // passed, since the entity is reached over the connection itself.
                if (l->socket == c->socket)
                    r = NewRemote(s, srcUri, &l->name, &l->registration->config,
                                  l->registration->transport, l->socket, nullptr);
            }
            if (r == nullptr)
                return nullptr;
        }
        // Out of the waiting list, so the idle check in OnNewConnection no longer applies to it.
        Unlink(s, c);
        c->state = QEL_STACK_CONNECTION_ATTACHED;
        c->remote = r;
        previous = QelRemoteEntitySetInboundConnection(r, c);
        // The replaced connection is ours to destroy: nothing else may.
        if (previous != nullptr)
            previous->state = QEL_STACK_CONNECTION_CLOSED;
        QelRemoteEntityCountConnection(r);
    }
    // Destroyed only after the mutex is released; its state was set to closed under the mutex, so
    // a close reported before this finds nothing to do.
    if (previous != nullptr)
        FreeConnection(s, previous);
    return r;
}
