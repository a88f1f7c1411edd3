/*
 * Declares the calls that take connection and listener records through their lives. A connection
 * is created, then either established outwards or given an accepted transport connection, and
 * later closed and deleted; an attempt left in progress is completed by the established call. A
 * listener is created once and can then be started and stopped repeatedly until it is destroyed.
 * The same TLS settings structure serves both, applied to the transport address before a socket is
 * made from it.
 */
#pragma once
// The record operations behind the manager: connections, listeners, the
// lists and the receiver entries the transports call.
#include <vector>

#include "QelCsConnMgr.h"

// TLS settings of one secure connection or listener; NULL members are absent.
struct QelCsConnMgrTlsSettings
{
    // For outgoing connections this list is also the condition for verifying the host name.
    const QelString* caList;
    // Without a certificate a listener ignores the CA list, the private key and its password.
    const QelString* certificate;
    const QelString* privateKey;
    const QelString* keyPassword;
    // The identity and the hint below are used only when this key is present.
    const QelString* preSharedKey;
    const QelString* pskIdentity;
    const QelString* pskHint;
    uint8_t tls12Only;
};

void QelCsConnMgrListInit(QelCsConnMgrNode* head);
QelCsConnMgrNode* QelCsConnMgrListAppend(QelCsConnMgrNode* head, void* item);
void QelCsConnMgrListUnlink(QelCsConnMgrNode* node);
std::vector<void*> QelCsConnMgrListCopy(const QelCsConnMgrNode* head);

QelCsConnMgrConn* QelCsConnMgrConnCreate(uint64_t id, QelTimerManager* timerManager, bool isSecure,
                                         bool useFramer, QelCsConnMgr* owner, void* userData,
                                         const QelCsConnMgrCallbacks* callbacks,
                                         QelAllocator* allocator);
// The record must be new, so this and ConnAccepted exclude each other. Read completed only
// together with a true result.
bool QelCsConnMgrConnEstablish(QelCsConnMgrConn* conn, QelTransport* transport,
                               QelTransportReceiver* receiver, const char* address,
                               QelTime connAbortTime, QelTime autoCloseTime,
                               const QelCsConnMgrTlsSettings* tls, int32_t precedence,
                               bool* completed);
bool QelCsConnMgrConnAccepted(QelCsConnMgrConn* conn, QelTransportConnection* transportConnection,
                              QelTransportSocket* socket, QelTime autoCloseTime);
// Returns false unless the connection was still connecting, for example when the abort timer
// closed it first.
bool QelCsConnMgrConnEstablished(QelCsConnMgrConn* conn);
// True only for the call that really closed the connection; that call also reports it to the
// owner.
bool QelCsConnMgrConnClosed(QelCsConnMgrConn* conn);
bool QelCsConnMgrConnRecvMsg(QelCsConnMgrConn* conn, const uint8_t* data, size_t length);
// Leaves the caller's reference in place, to be released afterwards.
bool QelCsConnMgrConnDelete(QelCsConnMgrConn* conn);

QelCsConnMgrListener* QelCsConnMgrListenerCreate(const QelSocketAddress* address,
                                                 QelTransport* transport,
                                                 QelTransportReceiver* receiver,
                                                 const QelCsConnMgrTlsSettings* tls,
                                                 int32_t precedence, QelAllocator* allocator);
// Can be called again after a stop, since the address stays in the listener.
bool QelCsConnMgrListenerStart(QelCsConnMgrListener* listener);
void QelCsConnMgrListenerStop(QelCsConnMgrListener* listener);
// Stops the listener first if it is still running.
void QelCsConnMgrListenerDestroy(QelCsConnMgrListener* listener);

void* QelCsConnMgrReceiverNewConnection(QelTransportReceiver* receiver, QelTransportSocket* socket,
                                        QelTransportConnection* transportConnection,
                                        QelTransport* transport);
void QelCsConnMgrReceiverConnectComplete(QelTransportReceiver* receiver,
                                         QelTransportConnection* transportConnection,
                                         void* userData, bool success);
void QelCsConnMgrReceiverConnectionClosed(QelTransportReceiver* receiver,
                                          QelTransportConnection* transportConnection,
                                          void* userData);
bool QelCsConnMgrReceiverProcessData(QelTransportReceiver* receiver,
                                     QelTransportConnection* transportConnection, void* userData,
                                     const uint8_t* data, size_t length, uint8_t flag,
                                     const QelTransportPacketInfo* packetInfo);
void QelCsConnMgrReceiverProcessPacket(QelTransportReceiver* receiver, QelTransportSocket* socket,
                                       const uint8_t* data, size_t length, QelTransport* transport,
                                       const QelTransportAddress* sender,
                                       const QelTransportPacketInfo* packetInfo);
