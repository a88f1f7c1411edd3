#pragma once
// The transactions of one peer: a table of the requests this side sent and
// one of the requests it received, both keyed by transaction id; the ids of
// acknowledged responses, remembered for the history time so that late
// repeats of their requests are ignored; and the peer's statistics, from
// whose smoothed round-trip time the retransmission timeouts are computed.
//
// While a table holds entries it holds its token and one reference on the
// remote entity, so Stop is a barrier (it returns only once both tables are
// empty) and the remote entity outlives its transactions.
#include <cstdint>

#include "QelTransaction.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelSemaphore.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Utils/QelHeap.h"
#include "SDK/Qel/Utils/QelUnordered.h"

QEL_UNORDERED_DECLARE(QelTransactionId, QelTransactionPtr)

struct QelTransactionTable
{
    QelMutex mutex;
    QelSemaphore token; // held while the table has entries
    QelUnordered_QelTransactionId__QelTransactionPtr map;
    int32_t count; // entries, remembered ids included
    bool stopping;
};

// A remembered acknowledged response and when it is forgotten.
struct QelAckedResponse
{
    QelTransactionId id;
    QelTime expiry;
};
QelAckedResponse* QelAckedResponseConstructCopy(QelAckedResponse* a, const QelAckedResponse* other);
void QelAckedResponseDestruct(QelAckedResponse* a);
bool QelAckedResponseLess(const QelAckedResponse* a, const QelAckedResponse* b);
bool QelAckedResponseSwap(QelAckedResponse* a, QelAckedResponse* b);
void QelAckedResponseDump(const QelAckedResponse* a);
QEL_HEAP_DECLARE(QelAckedResponse)

struct QelTransactionStatistics
{
    uint32_t connections;
    uint32_t connectFailures;
    uint32_t requestsSent;
    uint32_t requestsRetransmitted;
    uint32_t requestRetransmissions;
    uint32_t requestSendFailures;
    uint32_t responsesReceived;
    uint32_t requestsTimedOut;
    QelTime avgResponseTime; // also the current round-trip estimate
    QelTime responseTimeDeviation;
    bool rttInitialized;
    uint32_t requestsReceived;
    uint32_t responsesSent;
    uint32_t responsesRetransmitted;
    uint32_t responseRetransmissions;
    uint32_t responseSendFailures;
    uint32_t responsesAcked;
    uint32_t responsesTimedOut;
    uint32_t requestsIgnored;
    uint32_t requestsNoAppResponse;
};

QelTransactionStatistics* QelTransactionStatisticsConstruct(QelTransactionStatistics* s);
void QelTransactionStatisticsDestruct(QelTransactionStatistics* s);
QelTransactionStatistics* QelTransactionStatisticsAssign(QelTransactionStatistics* s,
                                                         const QelTransactionStatistics* other);
void QelTransactionStatisticsConnected(QelTransactionStatistics* s);
void QelTransactionStatisticsConnectFailed(QelTransactionStatistics* s);
// sendNumber 1 counts a first send; any other a repeat, and 2 also counts
// the message as retransmitted.
void QelTransactionStatisticsRequestSent(QelTransactionStatistics* s, int32_t sendNumber);
void QelTransactionStatisticsRequestSendFailed(QelTransactionStatistics* s);
void QelTransactionStatisticsRequestTimedOut(QelTransactionStatistics* s);
void QelTransactionStatisticsRequestReceived(QelTransactionStatistics* s);
void QelTransactionStatisticsResponseSent(QelTransactionStatistics* s, int32_t sendNumber);
void QelTransactionStatisticsResponseSendFailed(QelTransactionStatistics* s);
void QelTransactionStatisticsResponseAcked(QelTransactionStatistics* s);
void QelTransactionStatisticsResponseTimedOut(QelTransactionStatistics* s);
void QelTransactionStatisticsRequestIgnored(QelTransactionStatistics* s);
void QelTransactionStatisticsRequestNoAppResponse(QelTransactionStatistics* s);
// A sample is valid only when the request was sent once.
void QelTransactionStatisticsResponseReceived(QelTransactionStatistics* s, bool sampleValid,
                                              QelTime rtt);
// The next retransmission timeout. Not for a first send: the estimate is
// doubled (at most 60 s) and the timeout drawn between the old and the
// doubled estimate.
QelTime QelTransactionStatisticsGetRetransTimeout(QelTransactionStatistics* s,
                                                  const QelTransactionConfig* config,
                                                  bool firstSend);

#define QEL_TRANSACTION_STATISTICS_GETTER_(Name, field, Type)                                      \
    inline Type QelTransactionStatisticsGet##Name(const QelTransactionStatistics* s)               \
    {                                                                                              \
        return s->field;                                                                           \
    }
QEL_TRANSACTION_STATISTICS_GETTER_(Connections, connections, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(ConnectFailures, connectFailures, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(RequestsSent, requestsSent, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(RequestsRetransmitted, requestsRetransmitted, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(RequestRetransmissions, requestRetransmissions, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(RequestSendFailures, requestSendFailures, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(ResponsesReceived, responsesReceived, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(RequestsTimedOut, requestsTimedOut, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(AvgResponseTime, avgResponseTime, QelTime)
QEL_TRANSACTION_STATISTICS_GETTER_(ResponseTimeDeviation, responseTimeDeviation, QelTime)
QEL_TRANSACTION_STATISTICS_GETTER_(RttInitialized, rttInitialized, bool)
QEL_TRANSACTION_STATISTICS_GETTER_(RequestsReceived, requestsReceived, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(ResponsesSent, responsesSent, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(ResponsesRetransmitted, responsesRetransmitted, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(ResponseRetransmissions, responseRetransmissions, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(ResponseSendFailures, responseSendFailures, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(ResponsesAcked, responsesAcked, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(ResponsesTimedOut, responsesTimedOut, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(RequestsIgnored, requestsIgnored, uint32_t)
QEL_TRANSACTION_STATISTICS_GETTER_(RequestsNoAppResponse, requestsNoAppResponse, uint32_t)

// Sends a transaction's stored message again.
typedef void (*QelTransactionResendFn)(QelTransaction* transaction, void* userData);

struct QelTransactionManager
{
    QelTransactionTable requestTable;
    QelTransactionTable responseTable;
    QelHeap_QelAckedResponse ackedResponses; // under the response table's mutex
    QelMutex statisticsMutex;
    QelTransactionStatistics statistics;
    const QelTransactionConfig* config;
    QelTimerManager* timerManager;
    QelAllocator* allocator;
    QelAllocator* transactionPool;
    QelAllocator* timerPool;
    QelTransactionResendFn resend;
    void* userData; // the remote entity
};

QelTransactionManager*
QelTransactionManagerConstruct(QelTransactionManager* manager, const QelTransactionConfig* config,
                               QelTimerManager* timerManager, QelAllocator* allocator,
                               QelAllocator* transactionPool, QelAllocator* tableNodePool,
                               QelAllocator* timerPool, QelTransactionResendFn resend,
                               void* userData);
void QelTransactionManagerDestruct(QelTransactionManager* manager);
// Shuts every transaction down and waits until both tables are empty; no
// lookup finds or creates a transaction afterwards.
void QelTransactionManagerStop(QelTransactionManager* manager);
// A transaction with a reference for the caller, or NULL: not there (without
// create), remembered as acknowledged, or the manager stopping.
QelTransaction* QelTransactionManagerGetTransaction(QelTransactionManager* manager,
                                                    QelTransactionId id, bool isRequest,
                                                    bool create);
void QelTransactionManagerRemoveTransaction(QelTransactionManager* manager,
                                            QelTransaction* transaction);
// Keeps the id of an acknowledged response until expiry, without the
// transaction.
void QelTransactionManagerClearResponse(QelTransactionManager* manager, QelTransaction* transaction,
                                        QelTime expiry);
// Forgets remembered ids whose time is up.
void QelTransactionManagerRemoveExpiredResponses(QelTransactionManager* manager);

void QelTransactionManagerCountConnection(QelTransactionManager* manager);
void QelTransactionManagerCountConnectFailed(QelTransactionManager* manager);
void QelTransactionManagerCountRequestSent(QelTransactionManager* manager, int32_t sendNumber);
void QelTransactionManagerCountRequestSendFailed(QelTransactionManager* manager);
void QelTransactionManagerCountRequestTimedOut(QelTransactionManager* manager);
void QelTransactionManagerCountResponseReceived(QelTransactionManager* manager, bool sampleValid,
                                                QelTime rtt);
void QelTransactionManagerCountRequestReceived(QelTransactionManager* manager);
void QelTransactionManagerCountResponseSent(QelTransactionManager* manager, int32_t sendNumber);
void QelTransactionManagerCountResponseSendFailed(QelTransactionManager* manager);
void QelTransactionManagerCountResponseAcked(QelTransactionManager* manager);
void QelTransactionManagerCountResponseTimedOut(QelTransactionManager* manager);
void QelTransactionManagerCountRequestIgnored(QelTransactionManager* manager);
void QelTransactionManagerCountRequestNoAppResponse(QelTransactionManager* manager);
QelTime QelTransactionManagerGetRetransTimeout(QelTransactionManager* manager,
                                               const QelTransactionConfig* config, bool firstSend);
void QelTransactionManagerGetStatistics(QelTransactionManager* manager,
                                        QelTransactionStatistics* out);
