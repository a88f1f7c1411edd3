#pragma once
// The XML request/response message stack. It owns the listening sockets of
// the transports it was given, keeps one remote entity per peer URI,
// accepts inbound stream connections and datagrams through its own receiver,
// creates remote entities on demand (on a listener's transport or through a
// tunnel), hands every new incoming request to the owner's request callback,
// and deletes remote entities on its "DeleteRemotes" thread once their last
// reference goes, so that stopping one (which waits for transaction
// callbacks) never runs on the thread that dropped the reference.
//
// Lock order: transaction table, stack, remote entity, transaction,
// statistics. No owner callback and no destruction of a stack connection
// happens under the stack mutex.
#include <cstdint>

#include "QelRemoteEntity.h"
#include "QelStackConnection.h"
#include "QelTransactionConfig.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelQueue.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelList.h"
#include "SDK/Qel/Utils/QelUnordered.h"
#include "SDK/Qel/Utils/QelVector.h"

struct QelProtocolStack;

// Receives every new incoming request with a transaction reference, which
// the owner gives back through QelRemoteEntitySendResponse.
typedef void (*QelProtocolStackRequestCallback)(QelProtocolStack* stack, QelRemoteEntity* remote,
                                                QelTransaction* transaction, QelRequest* request,
                                                void* userData);
// Makes the tunnel of a remote entity reached through a tunnel.
typedef QelPsTunnel* (*QelProtocolStackCreateTunnelFn)(QelRemoteEntity* remote,
                                                       void* tunnelArgument,
                                                       QelAllocator* allocator);

enum QelProtocolStackState
{
    QEL_PROTOCOL_STACK_STOPPED = 0,
    QEL_PROTOCOL_STACK_RUNNING = 1,
};

// The vectors below hold pointers to these records (allocated from the
// stack's allocator), so that a listener's registration pointer survives
// further registrations.
struct QelProtocolStackTransport
{
    QelTransport* transport;
    QelTransactionConfig config; // for peers on that transport
};

struct QelProtocolStackListener
{
    QelString name; // the local URI under which the stack is known on this socket
    QelProtocolStackTransport* registration;
    QelTransportSocket* socket;
};

struct QelProtocolStackTunnel
{
    QelString name;
    QelTransactionConfig config;
    QelProtocolStackCreateTunnelFn createTunnel;
};

// The stack's receiver as the transports see it.
struct QelProtocolStackReceiver
{
    QelTransportReceiver base; // first member
    QelProtocolStack* stack;
};

struct QelProtocolStack
{
    QelMutex mutex; // the fields below, reference counts, stack connection states
    QelProtocolStackState state;
    QelVector_QelVoidPtr transports;              // QelProtocolStackTransport*
    QelVector_QelVoidPtr listeners;               // QelProtocolStackListener*
    QelVector_QelVoidPtr tunnels;                 // QelProtocolStackTunnel*
    QelUnordered_QelString__QelVoidPtr remotes;   // peer URI -> QelRemoteEntity*
    QelList_QelStackConnectionPtr newConnections; // inbound, no packet yet, oldest first
    QelProtocolStackReceiver receiver;
    QelQueue deleteQueue; // remote entities whose last reference went
    QelThread deleteThread;
    QelTimerManager* timerManager;
    QelAllocator transactionPool;
    QelAllocator tableNodePool;
    QelAllocator timerPool;
    QelAllocator* allocator;
    QelProtocolStackRequestCallback requestCallback;
    void* userData;
};

QelProtocolStack* QelProtocolStackConstruct(QelProtocolStack* stack, QelTimerManager* timerManager,
                                            void* userData, QelAllocator* allocator);
void QelProtocolStackDestruct(QelProtocolStack* stack);
// Only while stopped.
void QelProtocolStackRegisterTransport(QelProtocolStack* stack, QelTransport* transport,
                                       const QelTransactionConfig* config);
// Only while stopped; NULL without a registration for the transport or when
// the transport gives no socket.
QelTransportSocket* QelProtocolStackAddListener(QelProtocolStack* stack, const char* name,
                                                QelTransport* transport,
                                                const QelTransportAddress* localAddress);
void QelProtocolStackSetTunnelInfo(QelProtocolStack* stack, const char* name,
                                   const QelTransactionConfig* config,
                                   QelProtocolStackCreateTunnelFn createTunnel);
bool QelProtocolStackStart(QelProtocolStack* stack);
void QelProtocolStackStop(QelProtocolStack* stack);
void QelProtocolStackRegisterRequestCallback(QelProtocolStack* stack,
                                             QelProtocolStackRequestCallback callback);

// Every remote entity these return carries a reference for the caller.
QelRemoteEntity* QelProtocolStackGetRemote(QelProtocolStack* stack, const char* uri,
                                           QelTransport* transport,
                                           const QelTransportAddress* address);
QelRemoteEntity* QelProtocolStackGetRemoteTunnel(QelProtocolStack* stack, const char* uri,
                                                 void* tunnelArgument);
QelRemoteEntity* QelProtocolStackFindRemote(QelProtocolStack* stack, const char* uri);
QelRemoteEntity* QelProtocolStackGetRemoteEx(QelProtocolStack* stack, const char* uri, bool create,
                                             QelTransport* transport,
                                             const QelTransportAddress* address,
                                             void* tunnelArgument);
void QelProtocolStackProcessPacketFromTunnel(QelProtocolStack* stack, const char* text,
                                             void* tunnelArgument);
bool QelProtocolStackGetListenerAddress(QelProtocolStack* stack, QelTransportSocket* socket,
                                        QelTransportAddress* address);
void QelProtocolStackLogStatistics(QelProtocolStack* stack);

void QelProtocolStackAddEntityReference_(QelProtocolStack* stack, QelRemoteEntity* remote);
void QelProtocolStackRemoveEntityReference_(QelProtocolStack* stack, QelRemoteEntity* remote);
// A complete packet arrived on the connection from srcUri: the remote entity
// the connection belongs to (attaching a new inbound connection on the way),
// with a reference for the caller; NULL drops the packet (the connection was
// detached or closed, or no listener serves its socket).
QelRemoteEntity* QelProtocolStackAttachConnection(QelProtocolStack* stack, const char* srcUri,
                                                  QelStackConnection* connection);
