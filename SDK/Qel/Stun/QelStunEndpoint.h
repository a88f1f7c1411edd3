#pragma once
// The STUN endpoint: the receiver of one transport socket. It separates STUN
// from the other traffic on the socket (media shares the port with
// connectivity checks), runs client transactions (retransmissions, matching
// responses by transaction ID, checking their MESSAGE-INTEGRITY), sends
// responses and indications, answers malformed requests itself and keeps one
// connection per remote peer, with STUN stream framing on stream transports.
// Well-formed requests are always left to the owner's message callback.
//
// Every callback runs without the endpoint's lock, so the owner may call back
// into the endpoint (a Binding response sent from the message callback).
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelCallbackGuard.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Stun/QelStunMessage.h"
#include "SDK/Qel/Stun/QelStunStreamFramer.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUnordered.h"

struct QelStunEndpoint;
struct QelStunConnection;

// Request failed statuses.
#define QEL_STUN_REQUEST_FAILED_NO_RESPONSE 0
#define QEL_STUN_REQUEST_FAILED_SEND 1
#define QEL_STUN_REQUEST_FAILED_STOPPED 2
// Out status of QelStunEndpointSendRequest.
#define QEL_STUN_SEND_STATUS_TRANSMISSION_FAILED 1
#define QEL_STUN_SEND_STATUS_FAILED 4

// Framing states of a connection.
enum
{
    QEL_STUN_FRAMING_NONE_YET = 0,       // stream connection without a framer yet
    QEL_STUN_FRAMING_CONNECTIONLESS = 1, // each packet is one message
    QEL_STUN_FRAMING_FRAMED = 2,         // the transport keeps message boundaries
    QEL_STUN_FRAMING_EXTERNAL = 3,       // the owner's stream framer
    QEL_STUN_FRAMING_OWN = 4,            // the own STUN stream framer
    QEL_STUN_FRAMING_CLOSED = 5,         // closed or failed
};

// The message is destroyed when the callback returns; received shares its storage.
typedef void (*QelStunEndpointMessageReceivedFn)(QelStunEndpoint* endpoint, QelStunMessage* message,
                                                 const QelDataBuffer* received,
                                                 QelStunConnection* connection,
                                                 void* connectionUserData, void* requestUserData,
                                                 const QelTransportPacketInfo* packetInfo);
typedef void (*QelStunEndpointNonStunReceivedFn)(QelStunEndpoint* endpoint, const uint8_t* bytes,
                                                 size_t length, QelStunConnection* connection,
                                                 void* connectionUserData,
                                                 const QelTransportPacketInfo* packetInfo);
typedef void (*QelStunEndpointRequestFailedFn)(QelStunEndpoint* endpoint, int32_t status,
                                               void* requestUserData);
// Returns the connection's user data; NULL refuses the connection.
typedef void* (*QelStunEndpointNewConnectionFn)(QelStunEndpoint* endpoint,
                                                QelStunConnection* connection);
typedef void (*QelStunEndpointConnectCompleteFn)(QelStunEndpoint* endpoint,
                                                 QelStunConnection* connection,
                                                 void* connectionUserData, bool success);
typedef void (*QelStunEndpointConnectionClosedFn)(QelStunEndpoint* endpoint,
                                                  QelStunConnection* connection,
                                                  void* connectionUserData);

struct QelStunConnection
{
    QelTransportConnection* transportConnection;
    void* userData;
    QelDataBuffer receiveBuffer; // gathers the pieces of one message
    int32_t framingState;
    QelCallbackGuard guard;
    QelStunStreamFramer ownFramer;   // live in state 4
    QelStreamFramer* externalFramer; // in state 3
    QelStunEndpoint* endpoint;
};

// One outstanding request.
struct QelStunClientState
{
    QelTimer timer;
    QelTime deadline; // absolute time of the next expiry
    QelDataBuffer transactionId;
    QelDataBuffer request; // sent unchanged on every retransmission
    QelString key;         // a response must verify with it; empty: no check
    QelStunConnection* connection;
    uint32_t sendCount;
    QelStunEndpoint* endpoint;
    void* userData;
    bool stopping;
};

struct QelStunEndpoint
{
    QelMutex mutex; // recursive
    QelTransport* transport;
    QelTransportSocket* socket;
    QelTransportReceiver receiver;
    bool requireCookie;
    QelCallbackGuard guard;
    QelString key; // signs automatic error responses; empty: none
    QelStunEndpointMessageReceivedFn messageReceived;
    QelStunEndpointNonStunReceivedFn nonStunReceived;
    QelStunEndpointRequestFailedFn requestFailed;
    QelStunEndpointNewConnectionFn newConnection;
    QelStunEndpointConnectCompleteFn connectComplete;
    QelStunEndpointConnectionClosedFn connectionClosed;
    QelUnordered_QelString__QelVoidPtr transactions; // 16 ID bytes -> QelStunClientState*
    QelTimerManager* timerManager;
    void* userData;
    QelAllocator* allocator;
};

QelStunEndpoint* QelStunEndpointConstruct(
    QelStunEndpoint* endpoint, QelTransport* transport, QelTransportSocket* socket,
    bool requireCookie, const void* key, size_t keyLength,
    QelStunEndpointMessageReceivedFn messageReceived,
    QelStunEndpointNonStunReceivedFn nonStunReceived, QelStunEndpointRequestFailedFn requestFailed,
    QelStunEndpointNewConnectionFn newConnection, QelStunEndpointConnectCompleteFn connectComplete,
    QelStunEndpointConnectionClosedFn connectionClosed, QelTimerManager* timerManager,
    void* userData, QelAllocator* allocator);
// Waits for running callbacks, stops the socket (which stays with its owner)
// and drops outstanding transactions without calling request failed.
void QelStunEndpointDestruct(QelStunEndpoint* endpoint);

bool QelStunEndpointSendRequest(QelStunEndpoint* endpoint, const QelStunMessage* request,
                                QelStunConnection* connection, const void* key, size_t keyLength,
                                void* requestUserData, int32_t* status);
bool QelStunEndpointRetransmitRequest(QelStunEndpoint* endpoint,
                                      const QelDataBuffer* transactionId);
bool QelStunEndpointStopRequest(QelStunEndpoint* endpoint, const QelDataBuffer* transactionId);
bool QelStunEndpointStopAllRequests(QelStunEndpoint* endpoint);
bool QelStunEndpointSendIndication(QelStunEndpoint* endpoint, const QelStunMessage* indication,
                                   QelStunConnection* connection);
// Responses are never cached: rememberResponse must be false.
bool QelStunEndpointSendResponse(QelStunEndpoint* endpoint, const QelStunMessage* response,
                                 QelStunConnection* connection, bool rememberResponse);
bool QelStunEndpointSendNonStunPacket(QelStunEndpoint* endpoint, const void* bytes, size_t length,
                                      QelStunConnection* connection);
bool QelStunEndpointSendNonStunPacketMsg(QelStunEndpoint* endpoint, const struct iovec* buffers,
                                         size_t count, QelStunConnection* connection);

QelStunConnection* QelStunEndpointOpenConnection(QelStunEndpoint* endpoint,
                                                 const QelTransportAddress* remoteAddress,
                                                 QelStreamFramer* externalFramer,
                                                 void* connectionUserData, bool* usable);
void QelStunEndpointCloseConnection(QelStunEndpoint* endpoint, QelStunConnection* connection);
bool QelStunEndpointSetConnectionStreamFramer(QelStunEndpoint* endpoint,
                                              QelStunConnection* connection,
                                              QelStreamFramer* externalFramer);

QelTransportConnection* QelStunConnectionGetTransportConnection(QelStunConnection* connection);
void* QelStunEndpointGetUserData(QelStunEndpoint* endpoint);
