#pragma once
// One request/response exchange with a peer: a request this side sent, or a
// request this side received and must answer. The transaction keeps the
// encoded item so that it can be sent again, owns the one timer of the
// exchange (retransmission, request timeout, the application's answer time,
// the time an answered request is remembered) and decides at every event
// what comes next: resend, wait, acknowledge, call the requester back or
// finish.
//
// Every event takes the transaction's mutex, changes state and timer, and
// releases it before it calls the requester back, asks the manager to resend,
// stops a replaced timer or removes the transaction from its table: a
// callback may itself send, and stopping a timer waits for its callback,
// which needs this mutex.
#include <cstdint>

#include "QelPacket.h"
#include "QelTransactionConfig.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

struct QelTransaction;
struct QelTransactionManager;

typedef uint32_t QelTransactionId;
typedef QelTransaction* QelTransactionPtr;
QEL_SCALAR_ELEMENT_DECLARE(QelTransactionId)
QEL_SCALAR_ELEMENT_DECLARE(QelTransactionPtr)
// The remote entity's lists of transactions, and the vector a tunnel gets
// with each packet.
QEL_VECTOR_DECLARE(QelTransactionPtr)

// Request transactions: called once, with the response or with NULL when
// none will come.
typedef void (*QelTransactionCallback)(QelTransaction* transaction, QelResponse* response,
                                       void* userData);

// The numbers appear in log lines.
enum QelTransactionState
{
    QEL_TRANSACTION_REQUEST_NEW = 0,
    QEL_TRANSACTION_REQUEST_WAIT_CONNECT = 1,
    QEL_TRANSACTION_REQUEST_QUEUED = 2,
    QEL_TRANSACTION_REQUEST_SENT = 3,
    QEL_TRANSACTION_REQUEST_RESEND = 4,
    QEL_TRANSACTION_RESPONSE_NEW = 5,
    QEL_TRANSACTION_RESPONSE_WAIT_APP = 6,
    QEL_TRANSACTION_RESPONSE_WAIT_CONNECT = 7,
    QEL_TRANSACTION_RESPONSE_QUEUED = 8,
    QEL_TRANSACTION_RESPONSE_SENT = 9,
    QEL_TRANSACTION_RESPONSE_RESEND = 10,
    QEL_TRANSACTION_RESPONSE_ACKED = 11,
    QEL_TRANSACTION_DONE = 12,
};

struct QelTransaction
{
    QelMutex mutex;
    QelString message; // the encoded item as last sent
    QelTransactionId id;
    bool isRequest;
    int32_t state;
    int32_t referenceCount; // starts at 1: the table's reference
    QelTimer* timer;        // the one running timer, from the stack's timer pool
    QelTransactionManager* manager;
    QelTime createdAt; // reference of the request timeout and of the history time
    int32_t sendCount;
    QelTransactionCallback callback;
    void* userData;
    QelTime firstSendTime; // reference of the round-trip time and of the retransmission window
};

// Made by the manager only.
QelTransaction* QelTransactionConstruct(QelTransaction* transaction, QelTransactionId id,
                                        bool isRequest, QelTransactionManager* manager);
void QelTransactionDestruct(QelTransaction* transaction);
void QelTransactionAddReference(QelTransaction* transaction);
// At zero the transaction is destructed and returned to the transaction pool.
void QelTransactionRemoveReference(QelTransaction* transaction);

void QelTransactionSetCallback(QelTransaction* transaction, QelTransactionCallback callback,
                               void* userData);
QelString* QelTransactionGetMessage(QelTransaction* transaction);
QelTransactionId QelTransactionGetId(const QelTransaction* transaction);
bool QelTransactionIsRequest(const QelTransaction* transaction);

// Events. OnRcvdRequest answers whether the request goes to the application;
// OnRcvdResponse whether the response must be acknowledged.
bool QelTransactionOnRcvdRequest(QelTransaction* transaction);
bool QelTransactionOnRcvdResponse(QelTransaction* transaction, QelResponse* response);
void QelTransactionOnRcvdResponseAck(QelTransaction* transaction);
void QelTransactionQueued(QelTransaction* transaction);
void QelTransactionSent(QelTransaction* transaction);
void QelTransactionSendFailed(QelTransaction* transaction);
void QelTransactionSendAcked(QelTransaction* transaction, bool delivered);
void QelTransactionIgnore(QelTransaction* transaction);
void QelTransactionWaitConnected(QelTransaction* transaction);
void QelTransactionOnConnectComplete(QelTransaction* transaction, bool connected);
void QelTransactionOnManagerShutdown(QelTransaction* transaction);
// The timer callback (a timer thread).
void QelTransactionProcessTimer(QelTimer* timer, void* transaction);
