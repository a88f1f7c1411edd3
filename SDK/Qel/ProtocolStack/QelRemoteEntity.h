#pragma once
// One peer of a protocol stack, known by its URI. It packs the owner's
// requests and responses into packets behind one prepared open tag, chooses
// and (re)opens the connection they travel on or hands them to a tunnel,
// and processes every packet from the peer: acknowledgements, responses and
// requests, in document order. Its transaction manager decides
// retransmissions, timeouts and acknowledgements; the remote entity tells
// the transactions what happened to their bytes.
//
// The remote mutex is held while items are queued, packets assembled and
// sent (the transport's or tunnel's Send runs under it) and the lists
// change. Transactions are told what happened, owner callbacks run, and
// send timers are stopped only outside it.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "QelPacket.h"
#include "QelStackConnection.h"
#include "QelTransactionManager.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelProtocolStack;
struct QelPsTunnel;
struct QelRemoteEntity;

// A way to the peer that carries each packet inside another protocol. Send
// answers whether the packet was accepted; the transactions vector (from
// the stack's allocator, one reference per entry) belongs to the tunnel
// until it reports delivery through QelRemoteEntityTunnelSendAck. A tunnel
// that reports after Send returns holds a reference on the remote entity
// (QelRemoteEntityAddReference) until it has reported: an entity deleted
// meanwhile (stopping flushes its last packet) waits for that report.
struct QelPsTunnelPlugIn
{
    bool (*send)(QelPsTunnel* tunnel, const char* text, size_t length,
                 QelVector_QelTransactionPtr* transactions);
    void (*destroy)(QelPsTunnel* tunnel);
};

struct QelPsTunnel
{
    const QelPsTunnelPlugIn* plugIn; // the maker fills the rest
};

QelPsTunnel* QelPsTunnelConstructBase(QelPsTunnel* tunnel, const QelPsTunnelPlugIn* plugIn);
void QelPsTunnelDestruct(QelPsTunnel* tunnel);
bool QelPsTunnelSend(QelPsTunnel* tunnel, const char* text, size_t length,
                     QelVector_QelTransactionPtr* transactions);
void QelPsTunnelDestroy(QelPsTunnel* tunnel);

struct QelRemoteEntity
{
    QelMutex mutex;
    QelString uri;      // the peer; the key in the stack's map; dstUri of our packets
    QelString localUri; // srcUri of our packets: as constructed, plus tags, or as the peer names us
    QelVector_QelTransactionPtr waitingForConnection; // each entry holds a reference
    QelVector_QelTransactionPtr inPacket;
    QelVector_QelTransactionPtr sent;
    QelVector_QelTransactionPtr failed;
    QelVector_QelTransactionPtr tunnelPending;
    QelVector_QelTransactionPtr tunnelFailed;
    QelString packet; // the prepared open tag, then the items added so far
    QelString trailer;
    size_t headerLength;
    QelString scratch; // where an ack is encoded before it is queued
    const QelTransactionConfig* config;
    QelTransactionManager transactionManager;
    bool hasAddress;
    QelTransportAddress address;
    // Reaches zero only under the stack mutex, which also erases the entity
    // from the stack's map, sets removed and gives the deletion a reference
    // of its own; a holder adds to it without that mutex, so that it can do
    // so under this entity's own mutex. Once removed, the entity goes with
    // the last reference.
    std::atomic<int32_t> referenceCount;
    std::atomic<bool> removed;
    bool stopped;
    QelTimer* sendTimer; // runs while inPacket is not empty
    uint32_t nextTransactionId;
    QelTransport* transport; // NULL through a tunnel
    QelTransportSocket* socket;
    QelStackConnection* outbound; // the connection this side opened
    QelStackConnection* inbound;  // the connection the peer opened
    QelPsTunnel* tunnel;
    char* constructedLocalUri;
    QelProtocolStack* stack;
    void* userData;
};

// Used by the stack only.
QelRemoteEntity* QelRemoteEntityConstruct(QelRemoteEntity* remote, const char* uri,
                                          const char* localUri, const QelTransactionConfig* config,
                                          QelTransport* transport, QelTransportSocket* socket,
                                          const QelTransportAddress* address,
                                          QelProtocolStack* stack);
void QelRemoteEntityDestruct(QelRemoteEntity* remote);
// Flushes, closes its connections, fails its outstanding transactions and
// waits until its transaction tables are empty.
void QelRemoteEntityStop_(QelRemoteEntity* remote);

// The transaction (without a reference for the caller), or NULL when the
// request could not be sent; the callback is not called then.
QelTransaction* QelRemoteEntitySendRequest(QelRemoteEntity* remote, QelRequest* request,
                                           QelTransactionCallback callback, void* userData);
// Answers a request given to the stack's request callback (consuming the
// transaction reference that came with it); NULL ignores the request.
bool QelRemoteEntitySendResponse(QelRemoteEntity* remote, QelResponse* response,
                                 QelTransaction* transaction);
void QelRemoteEntityProcessPacket(QelRemoteEntity* remote, QelPacket* packet);
void QelRemoteEntityOnConnectComplete(QelRemoteEntity* remote, bool connected);
void QelRemoteEntityTunnelSendAck(QelRemoteEntity* remote, bool delivered,
                                  QelVector_QelTransactionPtr* transactions);
void QelRemoteEntityAddLocalTag_(QelRemoteEntity* remote, const char* tag);
// Keeps an address only when the remote entity has none yet.
void QelRemoteEntitySetAddress(QelRemoteEntity* remote, const QelTransportAddress* address);
// The previous inbound connection, for the caller to destroy.
QelStackConnection* QelRemoteEntitySetInboundConnection(QelRemoteEntity* remote,
                                                        QelStackConnection* connection);
void QelRemoteEntityClearConnection(QelRemoteEntity* remote, QelStackConnection* connection);
void QelRemoteEntitySetTunnel(QelRemoteEntity* remote, QelPsTunnel* tunnel);

// AddReference is for a caller that holds a reference already (or whose
// entity has left the stack), and takes no lock: it may run under the
// entity's mutex. RemoveReference takes the stack mutex only for what may be
// the last reference of an entity still in the stack.
void QelRemoteEntityAddReference(QelRemoteEntity* remote);
void QelRemoteEntityRemoveReference(QelRemoteEntity* remote);
// Under the stack mutex; RemoveReference_ answers true at zero.
void QelRemoteEntityAddReference_(QelRemoteEntity* remote);
bool QelRemoteEntityRemoveReference_(QelRemoteEntity* remote);

// "" when empty.
const char* QelRemoteEntityGetUri(const QelRemoteEntity* remote);
const QelString* QelRemoteEntityGetUriString(const QelRemoteEntity* remote);
const char* QelRemoteEntityGetLocalUri(const QelRemoteEntity* remote);
void* QelRemoteEntityGetUserData(const QelRemoteEntity* remote);
void QelRemoteEntitySetUserData(QelRemoteEntity* remote, void* userData);
QelStackConnection* QelRemoteEntityGetOutboundConnection(QelRemoteEntity* remote);
QelStackConnection* QelRemoteEntityGetInboundConnection(QelRemoteEntity* remote);

void QelRemoteEntityCountConnection(QelRemoteEntity* remote);
void QelRemoteEntityCountFailedConnect(QelRemoteEntity* remote);
void QelRemoteEntityGetStatistics(QelRemoteEntity* remote, QelTransactionStatistics* out);
// The statistics block at INFO on "QelProtocolStackStats".
void QelRemoteEntityLogStatistics(QelRemoteEntity* remote);
