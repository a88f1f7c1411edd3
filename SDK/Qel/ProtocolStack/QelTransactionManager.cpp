/*
 * Keeps transactions by id in two tables, one for requests and one for responses, each under its
 * own mutex, and hands them out with an added reference. An answered request can stay in the
 * response table as an id with a null transaction until its expiry, kept in a heap under that
 * table's mutex, has passed. A table with entries holds its semaphore token and a reference to the
 * remote entity, and stopping waits for both tokens. Counters and the round-trip estimate behind
 * the retransmission timeout share a third mutex.
 */
#include "QelTransactionManager.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "QelProtocolStackInternal.h"
#include "QelRemoteEntity.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "SDK/Qel/Utils/QelHeapT.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"

QEL_UNORDERED_DEFINE(QelTransactionId, QelTransactionPtr)
QEL_HEAP_DEFINE(QelAckedResponse)

namespace
{

constexpr QelTime kMs = 1000000;
constexpr QelTime kMaxEstimate = 60000 * kMs;
constexpr QelSizeT kBuckets = 50;

typedef QelUnordered_QelTransactionId__QelTransactionPtr Map;
typedef QelListNode_QelPair_QelTransactionId__QelTransactionPtr Node;

// The id is its own hash, so how evenly the buckets fill depends on how the ids are spread.
QelSizeT HashTransactionId(const QelTransactionId* id)
{
    return *id;
}

// Whole milliseconds for log and report text, rounded towards zero: 1999999 ns gives 1.
int Ms(QelTime t)
{
    return static_cast<int>(t / kMs);
}

bool TableConstruct(QelTransactionTable* table, QelAllocator* allocator, QelAllocator* nodePool)
{
    if (QelMutexConstruct(&table->mutex) == nullptr)
        return false;
    // The token is free while the table is empty. It is taken when the first entry goes in and
    // given back after the last one is gone, which lets the stop wait on it.
    if (QelSemaphoreConstruct_(&table->token, 1) == nullptr)
    {
        QelMutexDestruct(&table->mutex);
        return false;
    }
    if (QelUnordered_QelTransactionId__QelTransactionPtrConstruct(
            &table->map, HashTransactionId, kBuckets, allocator, nodePool) == nullptr)
    {
        QelSemaphoreDestruct_(&table->token);
        QelMutexDestruct(&table->mutex);
        return false;
    }
    // Counts map entries, remembered ids with a null transaction included, so those also keep the
    // token and the remote entity.
    table->count = 0;
    table->stopping = false;
    return true;
}

void TableDestruct(QelTransactionTable* table)
{
    QelUnordered_QelTransactionId__QelTransactionPtrDestruct(&table->map);
    QelSemaphoreDestruct_(&table->token);
    QelMutexDestruct(&table->mutex);
}

QelTransactionTable* TableOf(QelTransactionManager* m, bool isRequest)
{
    return isRequest ? &m->requestTable : &m->responseTable;
}

// The table became empty (called without its mutex): give its token back
// and let the remote entity go.
void TableEmptied(QelTransactionManager* m, QelTransactionTable* table)
{
    // Undoes the acquire and the added reference made when the count left 0, so it must run
    // exactly once for each time the count returns to 0.
    QelSemaphoreRelease_(&table->token);
    if (m->userData != nullptr)
        QelRemoteEntityRemoveReference(static_cast<QelRemoteEntity*>(m->userData));
}

const char* Kind(bool isRequest)
{
    return isRequest ? "request" : "response";
}

// Holds the statistics mutex until the end of the scope. A value in a return statement is
// therefore computed before the mutex is released.
class StatisticsLock
{
  public:
    explicit StatisticsLock(QelTransactionManager* m) : m_m(m)
    {
        QelMutexLock(&m->statisticsMutex);
    }
    ~StatisticsLock() { QelMutexUnlock(&m_m->statisticsMutex); }
    // A copy would unlock the same mutex a second time.
    StatisticsLock(const StatisticsLock&) = delete;
    StatisticsLock& operator=(const StatisticsLock&) = delete;

  private:
    QelTransactionManager* m_m;
};

// Sorts one send by its number within its transaction, starting at 1. An item sent three times
// adds 1 to first, 1 to retransmitted and 2 to repeats.
void CountSend(uint32_t* first, uint32_t* retransmitted, uint32_t* repeats, int32_t sendNumber)
{
    if (sendNumber == 1)
    {
        *first += 1;
        return;
    }
    *repeats += 1;
    // Only the second send counts here, so this is the number of items that were resent at all,
    // not the number of resends.
    if (sendNumber == 2)
        *retransmitted += 1;
}

} // namespace

// ------------------------------------------------------------ acked responses

QelAckedResponse* QelAckedResponseConstructCopy(QelAckedResponse* a, const QelAckedResponse* other)
{
    *a = *other;
    return a;
}

void QelAckedResponseDestruct(QelAckedResponse*) {}

// Orders the heap by expiry, so that the entry due first is at index 0. The purge looks only there
// and stops at the first entry that is not due.
bool QelAckedResponseLess(const QelAckedResponse* a, const QelAckedResponse* b)
{
    return a->expiry < b->expiry;
}

bool QelAckedResponseSwap(QelAckedResponse* a, QelAckedResponse* b)
{
    const QelAckedResponse t = *a;
    *a = *b;
    *b = t;
    return true;
}

void QelAckedResponseDump(const QelAckedResponse*) {}

// ------------------------------------------------------------ statistics

QelTransactionStatistics* QelTransactionStatisticsConstruct(QelTransactionStatistics* s)
{
    *s = QelTransactionStatistics{};
    return s;
}

void QelTransactionStatisticsDestruct(QelTransactionStatistics*) {}

QelTransactionStatistics* QelTransactionStatisticsAssign(QelTransactionStatistics* s,
                                                         const QelTransactionStatistics* other)
{
    *s = *other;
    return s;
}

// These take no lock; the manager's counting functions call them with the statistics mutex held.
#define QEL_TRANSACTION_STATISTICS_COUNT_(Name, field)                                             \
    void QelTransactionStatistics##Name(QelTransactionStatistics* s)                               \
    {                                                                                              \
        s->field += 1;                                                                             \
    }
QEL_TRANSACTION_STATISTICS_COUNT_(Connected, connections)
QEL_TRANSACTION_STATISTICS_COUNT_(ConnectFailed, connectFailures)
QEL_TRANSACTION_STATISTICS_COUNT_(RequestSendFailed, requestSendFailures)
QEL_TRANSACTION_STATISTICS_COUNT_(RequestTimedOut, requestsTimedOut)
QEL_TRANSACTION_STATISTICS_COUNT_(RequestReceived, requestsReceived)
QEL_TRANSACTION_STATISTICS_COUNT_(ResponseSendFailed, responseSendFailures)
QEL_TRANSACTION_STATISTICS_COUNT_(ResponseAcked, responsesAcked)
QEL_TRANSACTION_STATISTICS_COUNT_(ResponseTimedOut, responsesTimedOut)
QEL_TRANSACTION_STATISTICS_COUNT_(RequestIgnored, requestsIgnored)
QEL_TRANSACTION_STATISTICS_COUNT_(RequestNoAppResponse, requestsNoAppResponse)

void QelTransactionStatisticsRequestSent(QelTransactionStatistics* s, int32_t sendNumber)
{
    CountSend(&s->requestsSent, &s->requestsRetransmitted, &s->requestRetransmissions, sendNumber);
}

void QelTransactionStatisticsResponseSent(QelTransactionStatistics* s, int32_t sendNumber)
{
    CountSend(&s->responsesSent, &s->responsesRetransmitted, &s->responseRetransmissions,
              sendNumber);
}

void QelTransactionStatisticsResponseReceived(QelTransactionStatistics* s, bool sampleValid,
                                              QelTime rtt)
{
    // The response counts even when its time cannot be used as a sample; the estimate then stays
    // as it is.
    s->responsesReceived += 1;
    if (!sampleValid)
        return;
    // The first sample replaces the average instead of blending with it, because the average may
    // so far hold only the configured start value or a doubling of it. A first sample of 80 ms
    // gives average 80 and deviation 40.
    if (!s->rttInitialized)
    {
        s->avgResponseTime = rtt;
        s->responseTimeDeviation = rtt / 2;
        s->rttInitialized = true;
    }
    else
    {
        // Moving averages with a weight of 1/8 for the new sample. After 80 and 40 ms, a sample of
        // 160 ms gives (7 * 80 + 160) / 8 = 90 ms.
        s->avgResponseTime = (7 * s->avgResponseTime + rtt) / 8;
        // Measured against the average just updated, so the order of these two statements matters:
        // (7 * 40 + |90 - 160|) / 8 = 43.75 ms.
        s->responseTimeDeviation =
            (7 * s->responseTimeDeviation + std::llabs(s->avgResponseTime - rtt)) / 8;
    }
    QEL_LOG_INFO(QelProtocolStackGetRttLogCategory_(), "Round-trip time %d ms. avg=%d, dev=%d",
                 Ms(rtt), Ms(s->avgResponseTime), Ms(s->responseTimeDeviation));
}

QelTime QelTransactionStatisticsGetRetransTimeout(QelTransactionStatistics* s,
                                                  const QelTransactionConfig* config,
                                                  bool firstSend)
{
    // Changes the shared estimate as well as reading it, so the caller must hold the statistics
    // mutex even though this looks like a getter.
    const QelLogCategory category = QelProtocolStackGetRttLogCategory_();
    if (s->avgResponseTime == 0)
    {
        // The estimate starts from the configured value too, so the first
        // timeout of a peer without measurements is that value and not the
        // lower bound.
        s->avgResponseTime = config->retransTimeoutInit;
        QEL_LOG_INFO(category, "RTT estimate initialized to %d ms", Ms(s->avgResponseTime));
    }
    QelTime estimate = s->avgResponseTime;
    // A resend means that the last timeout ran out. The doubled estimate is stored, so it also
    // lengthens the timeouts of other transactions of this manager until valid samples bring it
    // down again. The cap of 60 s keeps repeated doubling bounded.
    if (!firstSend)
    {
        QelTime bumped = 2 * estimate;
        if (bumped > kMaxEstimate)
            bumped = kMaxEstimate;
        s->avgResponseTime = bumped;
        QEL_LOG_INFO(category, "Retrans timeout expired. Bumping RTT estimate to %d ms",
                     Ms(bumped));
        // Picks a point between the old and the doubled estimate, so that resends do not all fall
        // on the same moment. With 2 s doubled to 4 s, r = 0 gives 2 s, r = 255 gives 4 s and r =
        // 51 gives 2.4 s.
        uint8_t r = 0;
        QelRandomGetBytes(&r, 1);
        estimate = estimate + static_cast<QelTime>(r) * (bumped - estimate) / 255;
    }
    // Four deviations of margin, then the configured bounds. An average of 90 ms with a deviation
    // of 43.75 ms gives 265 ms; an estimate of 6 s would be cut to 5 s with the datagram defaults.
    QelTime timeout = estimate + 4 * s->responseTimeDeviation;
    if (timeout > config->retransTimeoutMax)
        timeout = config->retransTimeoutMax;
    else if (timeout < config->retransTimeoutMin)
        timeout = config->retransTimeoutMin;
    QEL_LOG_INFO(category, "Retrans timeout = %d ms", Ms(timeout));
    return timeout;
}

void QelTransactionStatisticsFormat(const QelTransactionStatistics* s, const char* uri,
                                    char* buffer, size_t size)
{
    // Takes no lock, so it should be given a copy such as the one from
    // QelTransactionManagerGetStatistics. Text that does not fit in size is cut off.
    snprintf(buffer, size,
             "\nEntity: %s\n"
             "Connections/Failures        %10u %10u\n"
             "Requests Sent               %10u\n"
             "    Resent/Total Resends    %10u %10u\n"
             "    Send Failures           %10u\n"
             "    Got Response/Timed Out  %10u %10u\n"
             "    Response Time Avg/Dev   %10d %10d ms\n"
             "Requests Received           %10u\n"
             "    Ignored/No App Response %10u %10u\n"
             "Responses Sent              %10u\n"
             "    Resent/Total Resends    %10u %10u\n"
             "    Send Failures           %10u\n"
             "    Acked/Timed Out         %10u %10u\n",
             uri, s->connections, s->connectFailures, s->requestsSent, s->requestsRetransmitted,
             s->requestRetransmissions, s->requestSendFailures, s->responsesReceived,
             s->requestsTimedOut, Ms(s->avgResponseTime), Ms(s->responseTimeDeviation),
             s->requestsReceived, s->requestsIgnored, s->requestsNoAppResponse, s->responsesSent,
             s->responsesRetransmitted, s->responseRetransmissions, s->responseSendFailures,
             s->responsesAcked, s->responsesTimedOut);
}

// ------------------------------------------------------------ manager

QelTransactionManager* QelTransactionManagerConstruct(
    QelTransactionManager* m, const QelTransactionConfig* config, QelTimerManager* timerManager,
    QelAllocator* allocator, QelAllocator* transactionPool, QelAllocator* tableNodePool,
    QelAllocator* timerPool, QelTransactionResendFn resend, void* userData)
{
    // On failure, whatever was already constructed is destructed in reverse order and the caller
    // gets NULL.
    if (!TableConstruct(&m->requestTable, allocator, tableNodePool))
        return nullptr;
    if (!TableConstruct(&m->responseTable, allocator, tableNodePool))
    {
        TableDestruct(&m->requestTable);
        return nullptr;
    }
    if (QelMutexConstruct(&m->statisticsMutex) == nullptr)
    {
        TableDestruct(&m->responseTable);
        TableDestruct(&m->requestTable);
        return nullptr;
    }
    QelHeap_QelAckedResponseConstructDefault(&m->ackedResponses, allocator);
    QelTransactionStatisticsConstruct(&m->statistics);
    // Only the pointers are kept: the configuration, the pools and the timer manager must outlive
    // the manager.
    m->config = config;
    m->timerManager = timerManager;
    m->allocator = allocator;
    m->transactionPool = transactionPool;
    m->timerPool = timerPool;
    m->resend = resend;
    // Either NULL or a QelRemoteEntity; it is cast to that type wherever a table fills or empties.
    m->userData = userData;
    return m;
}

void QelTransactionManagerDestruct(QelTransactionManager* m)
{
    // Drops no transaction references itself, so the tables should have been emptied by the stop
    // before this runs.
    QelMutexDestruct(&m->statisticsMutex);
    QelHeap_QelAckedResponseDestruct(&m->ackedResponses);
    TableDestruct(&m->responseTable);
    TableDestruct(&m->requestTable);
}

void QelTransactionManagerRemoveExpiredResponses(QelTransactionManager* m)
{
    // Forgets remembered ids whose time is up, one per pass, so that the mutex is free again
    // before an emptied table is reported. It takes the response table's mutex itself and must be
    // called without it.
    QelTransactionTable* table = &m->responseTable;
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    for (;;)
    {
        bool emptied = false;
        {
            QelMutexLocker lock(&table->mutex);
            QelAckedResponse* top = QelHeap_QelAckedResponseAt(&m->ackedResponses, 0);
            // An entry whose expiry equals now is already due. Since the earliest is on top,
            // nothing behind it can be due if it is not.
            if (top == nullptr || now < top->expiry)
                return;
            const QelTransactionId id = top->id;
            // Erasing by id cannot hit a live transaction: while the null entry stands, an insert
            // under the same id finds it and does not replace it.
            QelUnordered_QelTransactionId__QelTransactionPtrEraseKey(&table->map, &id);
            emptied = --table->count == 0;
            QelHeap_QelAckedResponsePop(&m->ackedResponses);
            QEL_LOG_DEBUG(QelProtocolStackGetLogCategory_(),
                          "Trans mgr removed dead response %u. (count = %u, acked = %u)", id,
                          static_cast<unsigned>(
                              QelUnordered_QelTransactionId__QelTransactionPtrSize(&table->map)),
                          static_cast<unsigned>(QelHeap_QelAckedResponseSize(&m->ackedResponses)));
        }
        if (emptied)
            TableEmptied(m, table);
    }
}

QelTransaction* QelTransactionManagerGetTransaction(QelTransactionManager* m, QelTransactionId id,
                                                    bool isRequest, bool create)
{
    // Runs before the mutex is taken, because the purge locks it too. It also decides the lookup:
    // an id whose expiry has passed is unknown again and can get a new transaction.
    if (!isRequest)
        QelTransactionManagerRemoveExpiredResponses(m);
    QelTransactionTable* table = TableOf(m, isRequest);
    QelMutexLocker lock(&table->mutex);
    // Refusing lookups as well as inserts keeps the count from rising again while the stop waits
    // for it to reach 0.
    if (table->stopping)
        return nullptr;
    QelTransaction* t = nullptr;
    if (create)
    {
        // Inserting a null placeholder finds or makes the entry in one step; the transaction is
        // allocated only if the entry is new.
        QelTransactionPtr none = nullptr;
        QelPair_QelTransactionId__QelTransactionPtr pair;
        QelPair_QelTransactionId__QelTransactionPtrConstruct(&pair, &id, &none);
        QelUnordered_QelTransactionId__QelTransactionPtrInsertResult r =
            QelUnordered_QelTransactionId__QelTransactionPtrInsert(&table->map, &pair);
        QelPair_QelTransactionId__QelTransactionPtrDestruct(&pair);
        if (r.first == nullptr)
            return nullptr;
        // The entry existed. For a remembered id its transaction is null, so the caller gets NULL
        // even with create set and no second transaction is made for a repeated request.
        if (!r.second)
            t = r.first->value.second;
        else
        {
            t = static_cast<QelTransaction*>(
                QelAllocatorAllocate(m->transactionPool, sizeof(QelTransaction)));
            if (t == nullptr || QelTransactionConstruct(t, id, isRequest, m) == nullptr)
            {
                if (t != nullptr)
                    QelAllocatorDeallocate(m->transactionPool, t, sizeof(QelTransaction));
                // The placeholder must go: left in the map, it would look like a remembered id,
                // but without an expiry to remove it. The count has not been raised yet, so it
                // needs no correction.
                QelUnordered_QelTransactionId__QelTransactionPtrErase(&table->map, r.first);
                return nullptr;
            }
            r.first->value.second = t;
            // The new transaction starts with one reference, which belongs to the table; the one
            // for the caller is added below.
            if (table->count++ == 0)
            {
                // This can wait for a thread that has just taken the count to 0 but not yet
                // released the token. That thread no longer holds the table's mutex at that point,
                // so it can go on and release it.
                QelSemaphoreAcquire_(&table->token);
                if (m->userData != nullptr)
                    QelRemoteEntityAddReference(static_cast<QelRemoteEntity*>(m->userData));
            }
            QEL_LOG_DEBUG(QelProtocolStackGetLogCategory_(), "Trans mgr added %s %u. (count = %u)",
                          Kind(isRequest), id, static_cast<unsigned>(table->count));
        }
    }
    else
    {
        Node* node = QelUnordered_QelTransactionId__QelTransactionPtrFind(&table->map, &id);
        if (node != QelUnordered_QelTransactionId__QelTransactionPtrEnd(&table->map))
            t = node->value.second;
    }
    // Added under the table's mutex, so that the table's own reference cannot be dropped between
    // the lookup and this call. The caller must remove the reference again.
    if (t != nullptr)
        QelTransactionAddReference(t);
    return t;
}

void QelTransactionManagerRemoveTransaction(QelTransactionManager* m, QelTransaction* t)
{
    // The table is chosen by the transaction's kind. A second call for the same transaction finds
    // no matching entry and does nothing, so the table's reference is dropped only once.
    QelTransactionTable* table = TableOf(m, t->isRequest);
    bool emptied = false;
    bool dropReference = false;
    {
        QelMutexLocker lock(&table->mutex);
        Node* node = QelUnordered_QelTransactionId__QelTransactionPtrFind(&table->map, &t->id);
        // Only the transaction's own entry: a remembered id or a newer
        // transaction under the same id stays.
        if (node == QelUnordered_QelTransactionId__QelTransactionPtrEnd(&table->map) ||
            node->value.second != t)
            return;
        QelUnordered_QelTransactionId__QelTransactionPtrErase(&table->map, node);
        dropReference = true;
        emptied = --table->count == 0;
        QEL_LOG_DEBUG(QelProtocolStackGetLogCategory_(), "Trans mgr removed %s %u. (count = %u)",
                      Kind(t->isRequest), t->id, static_cast<unsigned>(table->count));
    }
    // The table's reference goes outside its mutex: at zero the transaction
    // is freed, which takes the transaction's own mutex.
    if (dropReference)
        QelTransactionRemoveReference(t);
    if (emptied)
        TableEmptied(m, table);
}

void QelTransactionManagerClearResponse(QelTransactionManager* m, QelTransaction* t, QelTime expiry)
{
    // Lets go of an answered request but remembers its id until expiry, so that a late repeat is
    // recognised without keeping the encoded response in memory.
    QelTransactionTable* table = &m->responseTable;
    {
        QelMutexLocker lock(&table->mutex);
        Node* node = QelUnordered_QelTransactionId__QelTransactionPtrFind(&table->map, &t->id);
        if (node == QelUnordered_QelTransactionId__QelTransactionPtrEnd(&table->map) ||
            node->value.second != t)
            return;
        // The count stays as it is, because the entry is still in the map; the purge or the stop
        // lowers it later.
        node->value.second = nullptr;
        const QelAckedResponse acked = {t->id, expiry};
        // Pushed under the same mutex that guards the null entry, so that no other thread sees a
        // remembered id without its expiry.
        QelHeap_QelAckedResponsePush(&m->ackedResponses, &acked);
        QEL_LOG_DEBUG(QelProtocolStackGetLogCategory_(),
                      "Trans mgr cleared response %u. (count = %u, acked = %u)", t->id,
                      static_cast<unsigned>(table->count),
                      static_cast<unsigned>(QelHeap_QelAckedResponseSize(&m->ackedResponses)));
    }
    // The table's reference, dropped outside the mutex as in the removal. The transaction may be
    // freed here unless the caller has a reference of its own.
    QelTransactionRemoveReference(t);
}

void QelTransactionManagerStop(QelTransactionManager* m)
{
    // Ends the transactions of both tables and returns once the tables are empty. A thread that
    // must itself still remove one of these transactions would wait for ever here.
    for (QelTransactionTable* table : {&m->requestTable, &m->responseTable})
    {
        QelVector_QelTransactionPtr collected;
        QelVector_QelTransactionPtrConstructDefault(&collected, m->allocator);
        bool emptied = false;
        {
            QelMutexLocker lock(&table->mutex);
            // Set under the same mutex as the walk below, so a transaction is either already in
            // the map and gets collected, or is refused.
            table->stopping = true;
            for (Node* node = QelUnordered_QelTransactionId__QelTransactionPtrBegin(&table->map);
                 node != QelUnordered_QelTransactionId__QelTransactionPtrEnd(&table->map);)
            {
                QelTransaction* t = node->value.second;
                if (t == nullptr)
                {
                    // A remembered id: nothing will purge it any more.
                    node = QelUnordered_QelTransactionId__QelTransactionPtrErase(&table->map, node);
                    emptied = --table->count == 0;
                    continue;
                }
                // The added reference keeps the transaction alive after the mutex is released,
                // even if another thread removes it from the table meanwhile.
                if (QelVector_QelTransactionPtrPushBack(&collected, &t))
                    QelTransactionAddReference(t);
                // The next node is read from the links because nothing was erased here; in the
                // branch above, the erase returned it.
                node = QelListNodeOf_<Node>(QelListLinksOf_(node)->next);
            }
            if (table == &m->responseTable)
            {
                // Their expiries went with them.
                QelHeap_QelAckedResponseDestruct(&m->ackedResponses);
                QelHeap_QelAckedResponseConstructDefault(&m->ackedResponses, m->allocator);
            }
        }
        // Outside the mutex, because ending a transaction can remove it from the table, and the
        // removal takes this mutex.
        for (QelTransactionPtr* p = collected.begin; p != collected.end; ++p)
        {
            QelTransactionOnManagerShutdown(*p);
            QelTransactionRemoveReference(*p);
        }
        QelVector_QelTransactionPtrDestruct(&collected);
        // True only if the walk itself erased the last entry, a remembered id. If live
        // transactions were left, the removal of the last one reports the empty table instead, so
        // the token is released once either way.
        if (emptied)
            TableEmptied(m, table);
    }
    // The tokens come back only once both tables are empty: this waits for
    // transactions whose callbacks still run on other threads.
    QelSemaphoreAcquire_(&m->requestTable.token);
    // Both tokens are given back afterwards, which leaves the semaphores as they are for any empty
    // table.
    QelSemaphoreAcquire_(&m->responseTable.token);
    QelSemaphoreRelease_(&m->requestTable.token);
    QelSemaphoreRelease_(&m->responseTable.token);
}

// Locks, then passes on to the counter of the statistics. Name is the manager's suffix and Call
// the one of the statistics; they differ only for Connection and Connected.
#define QEL_TRANSACTION_MANAGER_COUNT_(Name, Call)                                                 \
    void QelTransactionManagerCount##Name(QelTransactionManager* m)                                \
    {                                                                                              \
        StatisticsLock lock(m);                                                                    \
        QelTransactionStatistics##Call(&m->statistics);                                            \
    }
QEL_TRANSACTION_MANAGER_COUNT_(Connection, Connected)
QEL_TRANSACTION_MANAGER_COUNT_(ConnectFailed, ConnectFailed)
QEL_TRANSACTION_MANAGER_COUNT_(RequestSendFailed, RequestSendFailed)
QEL_TRANSACTION_MANAGER_COUNT_(RequestTimedOut, RequestTimedOut)
QEL_TRANSACTION_MANAGER_COUNT_(RequestReceived, RequestReceived)
QEL_TRANSACTION_MANAGER_COUNT_(ResponseSendFailed, ResponseSendFailed)
QEL_TRANSACTION_MANAGER_COUNT_(ResponseAcked, ResponseAcked)
QEL_TRANSACTION_MANAGER_COUNT_(ResponseTimedOut, ResponseTimedOut)
QEL_TRANSACTION_MANAGER_COUNT_(RequestIgnored, RequestIgnored)
QEL_TRANSACTION_MANAGER_COUNT_(RequestNoAppResponse, RequestNoAppResponse)

void QelTransactionManagerCountRequestSent(QelTransactionManager* m, int32_t sendNumber)
{
    // The lock covers all the counters that one send changes, so a copy of the statistics never
    // shows a resend counted only in part.
    StatisticsLock lock(m);
    QelTransactionStatisticsRequestSent(&m->statistics, sendNumber);
}

void QelTransactionManagerCountResponseSent(QelTransactionManager* m, int32_t sendNumber)
{
    StatisticsLock lock(m);
    QelTransactionStatisticsResponseSent(&m->statistics, sendNumber);
}

void QelTransactionManagerCountResponseReceived(QelTransactionManager* m, bool sampleValid,
                                                QelTime rtt)
{
    // Average, deviation and the initialized flag change together under the lock; a timeout
    // computed at the same time sees either the old set or the new one.
    StatisticsLock lock(m);
    QelTransactionStatisticsResponseReceived(&m->statistics, sampleValid, rtt);
}

QelTime QelTransactionManagerGetRetransTimeout(QelTransactionManager* m,
                                               const QelTransactionConfig* config, bool firstSend)
{
    StatisticsLock lock(m);
    // Locked although it returns a value, because a resend doubles the stored estimate. Two
    // resends at the same time each double it once, and neither doubling is lost.
    return QelTransactionStatisticsGetRetransTimeout(&m->statistics, config, firstSend);
}

void QelTransactionManagerGetStatistics(QelTransactionManager* m, QelTransactionStatistics* out)
{
    // Copies the whole structure under the lock, so the counters fit together and the caller can
    // format them without holding the mutex.
    StatisticsLock lock(m);
    *out = m->statistics;
}
