/*
 * Runs the state machine of a single request or response. Each event locks the transaction, checks
 * its state, changes it and notes the consequences in a Followup; Finish carries them out after
 * the mutex is released, so that resending and the requester's callback may come back into the
 * same transaction. A request moves from new, perhaps through waiting or queued, to sent, and its
 * timer sends it back to resend until a response, a failure or the deadline ends it. A response
 * waits for the application, is sent, and is then kept for repeated requests until it is
 * acknowledged or its history time is over.
 */
#include "QelTransaction.h"

#include "QelProtocolStackInternal.h"
#include "QelProtocolStackTesting.h"
#include "QelTransactionManager.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelTransactionPtr)

namespace
{

// QelTime counts nanoseconds; dividing by this gives the milliseconds used in log texts, so
// 2500000000 is shown as 2500.
constexpr QelTime kMs = 1000000;

// What an event does once the transaction's mutex is released, in this
// order: stop and free the replaced timer, resend, call the requester back,
// remove the transaction from its table (or remember its acknowledged id).
struct Followup
{
    QelTimer* oldTimer = nullptr;
    bool resend = false;
    bool callback = false;
    QelResponse* response = nullptr;
    bool remove = false;
    bool clear = false;
};

// Holds the transaction's mutex for one scope. The events below open an inner block for it, so
// that the mutex is free again before Finish runs.
class Locked
{
  public:
    explicit Locked(QelTransaction* t) : m_t(t) { QelMutexLock(&t->mutex); }
    ~Locked() { QelMutexUnlock(&m_t->mutex); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    QelTransaction* m_t;
};

QelLogCategory Category()
{
    return QelProtocolStackGetLogCategory_();
}

void Unexpected(const QelTransaction* t, const char* operation)
{
    // Only logs. An event that does not fit the state leaves it as it is, which is how late or
    // repeated events are absorbed.
    QEL_LOG_WARNING(Category(), "Unexpected state %d in %s. ID=%u. Mgr=%p", t->state, operation,
                    t->id, static_cast<void*>(t->manager));
}

void FreeTimer(QelTransactionManager* m, QelTimer* timer)
{
    QelTimerDestruct(timer);
    QelAllocatorDeallocate(m->timerPool, timer, sizeof(QelTimer));
}

// Takes the running timer; it is stopped once the mutex is released.
void Cancel(QelTransaction* t, Followup* f)
{
    // Returning early keeps a timer that an earlier Cancel of the same event has put into the
    // followup; without this test a second call would overwrite it with NULL and the timer would
    // never be freed.
    if (t->timer == nullptr)
        return;
    f->oldTimer = t->timer;
    t->timer = nullptr;
}

// Replaces the running timer by one at the absolute time (none when the
// pool is exhausted: the transaction then waits for its next event).
void StartTimer(QelTransaction* t, QelTime at, Followup* f)
{
    Cancel(t, f);
    QelTransactionManager* m = t->manager;
    auto* timer = static_cast<QelTimer*>(QelAllocatorAllocate(m->timerPool, sizeof(QelTimer)));
    if (timer == nullptr)
        return;
    QelTimerConstruct(timer, QelTransactionProcessTimer, t, m->timerManager);
    // Stored before the start and under the transaction's mutex. A timer that is already due runs
    // QelTransactionProcessTimer, which must get that mutex first and then finds itself in
    // t->timer; otherwise it would take itself for a replaced timer and do nothing.
    t->timer = timer;
    QelTimerStartAbsolute(timer, at);
}

void Finish(QelTransaction* t, const Followup& f)
{
    QelTransactionManager* m = t->manager;
    // Called without the mutex, which the timer's callback needs as well: stopping under it could
    // wait for a callback that itself waits for the mutex. The old timer goes first because its
    // callback works on t, and the table entry goes last because the steps before still use t.
    if (f.oldTimer != nullptr)
    {
        QelTimerStop(f.oldTimer);
        FreeTimer(m, f.oldTimer);
    }
    if (f.resend)
        m->resend(t, m->userData);
    // The response is NULL when the request ended without one, through a timeout, a failed send, a
    // failed connect or shutdown.
    if (f.callback && t->callback != nullptr)
        t->callback(t, f.response, t->userData);
    if (f.clear)
        QelTransactionManagerClearResponse(m, t, t->createdAt + m->config->historyTime);
    else if (f.remove)
        QelTransactionManagerRemoveTransaction(m, t);
}

// Ends the transaction: no timer, state done, removed from its table;
// requests tell their requester that no response will come.
void End(QelTransaction* t, Followup* f, bool callRequester)
{
    // The caller holds the mutex. No event has a case for the done state, so whatever comes later
    // reaches only the warning, and the requester is called at most once.
    Cancel(t, f);
    t->state = QEL_TRANSACTION_DONE;
    f->remove = true;
    f->callback = callRequester;
}

// The history timer of a response: kept until createdAt + historyTime, or
// none without history.
void StartHistoryTimer(QelTransaction* t, Followup* f)
{
    // The time counts from the arrival of the request, not from the answer. With a history of 30
    // s, a request that came at 100 s and was answered at 112 s is kept until 130 s, another 18 s.
    // Both branches also end the timer that was watching the application.
    const QelTime history = t->manager->config->historyTime;
    if (history > 0)
        StartTimer(t, t->createdAt + history, f);
    else
        Cancel(t, f);
}

void Acknowledged(QelTransaction* t, Followup* f)
{
    // The transaction does not go through the plain removal: Finish hands it to the manager
    // together with the end of its history time.
    QelTransactionManagerCountResponseAcked(t->manager);
    Cancel(t, f);
    t->state = QEL_TRANSACTION_RESPONSE_ACKED;
    f->clear = true;
}

// A request handed to the transport: schedule the next retransmission, or
// the request timeout once no retransmission is left.
void RequestSent(QelTransaction* t, Followup* f)
{
    QelTransactionManager* m = t->manager;
    const QelTransactionConfig* config = m->config;
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    t->sendCount += 1;
    // Stays fixed over retransmissions, as both the retransmission window and the response time
    // are measured from it.
    if (t->sendCount == 1)
        t->firstSendTime = now;
    QelTransactionManagerCountRequestSent(m, t->sendCount);
    // Counted from creation, so time spent waiting for a connection or in a queue uses up the same
    // allowance.
    const QelTime deadline = t->createdAt + config->requestTimeout;
    QelTime next = deadline;
    // With maxRetransmissions 3, sends 1 to 3 schedule another try and send 4 waits for the
    // deadline; with 0 the first send already does. The 64-bit sum keeps a very large limit from
    // overflowing.
    if (static_cast<int64_t>(t->sendCount) < static_cast<int64_t>(config->maxRetransmissions) + 1)
    {
        next = now + QelTransactionManagerGetRetransTimeout(m, config, t->sendCount == 1);
        // A retry that would fall outside the window is dropped in favour of the final wait.
        // Created and first sent at 0 s, with a window of 4 s and a request timeout of 10 s, a
        // second send at 3 s with a 2 s timeout would retry at 5 s; that is past 4 s, so the timer
        // is set to 10 s.
        if (next > deadline || next > t->firstSendTime + config->retransWindow)
            next = deadline;
    }
    QEL_LOG_DEBUG(Category(), "Send %d of request %u. Next timeout at %d ms", t->sendCount, t->id,
                  static_cast<int>((next - t->createdAt) / kMs));
    StartTimer(t, next, f);
    t->state = QEL_TRANSACTION_REQUEST_SENT;
}

// The item waits: in a packet under assembly, or for the connection. A
// response leaving the application keeps its request's history from now
// on; one that is sent again keeps the timer it has.
void Park(QelTransaction* t, int32_t requestState, bool requestTimer, int32_t responseState,
          const char* operation)
{
    Followup f;
    {
        Locked lock(t);
        switch (t->state)
        {
        case QEL_TRANSACTION_REQUEST_NEW:
        case QEL_TRANSACTION_REQUEST_RESEND:
            // Only the wait for a connection is timed here. A queued request runs no timer; it
            // gets one in RequestSent when its packet has gone out.
            if (requestTimer)
                StartTimer(t, t->createdAt + t->manager->config->requestTimeout, &f);
            t->state = requestState;
            break;
        case QEL_TRANSACTION_RESPONSE_WAIT_APP:
            // Replaces the application's timer. A response parked again from the resend state
            // already runs its history timer, which must not be extended.
            StartHistoryTimer(t, &f);
            t->state = responseState;
            break;
        case QEL_TRANSACTION_RESPONSE_RESEND:
            t->state = responseState;
            break;
        default:
            Unexpected(t, operation);
        }
    }
    Finish(t, f);
}

} // namespace

QelTransaction* QelTransactionConstruct(QelTransaction* t, QelTransactionId id, bool isRequest,
                                        QelTransactionManager* manager)
{
    if (QelMutexConstruct(&t->mutex) == nullptr)
        return nullptr;
    if (QelStringConstructDefault(&t->message, manager->allocator) == nullptr)
    {
        QelMutexDestruct(&t->mutex);
        return nullptr;
    }
    QelStringReserve(&t->message, 255);
    t->id = id;
    t->isRequest = isRequest;
    t->state = isRequest ? QEL_TRANSACTION_REQUEST_NEW : QEL_TRANSACTION_RESPONSE_NEW;
    // The first reference belongs to the caller.
    t->referenceCount = 1;
    t->timer = nullptr;
    t->manager = manager;
    // The base of the request deadline and of the history time; it does not change afterwards.
    t->createdAt = QelTimeGetCurrentMonotonicTime();
    t->sendCount = 0;
    t->callback = nullptr;
    t->userData = nullptr;
    t->firstSendTime = 0;
    return t;
}

void QelTransactionDestruct(QelTransaction* t)
{
    QelStringDestruct(&t->message);
    QelMutexDestruct(&t->mutex);
}

void QelTransactionAddReference(QelTransaction* t)
{
    Locked lock(t);
    t->referenceCount += 1;
    QEL_LOG_DEBUG(Category(), "Transaction %u: refs = %d", t->id, t->referenceCount);
}

void QelTransactionRemoveReference(QelTransaction* t)
{
    // The count is copied out under the mutex, so exactly one caller sees zero, and the mutex is
    // released before it is destructed with the transaction.
    int32_t count;
    {
        Locked lock(t);
        count = --t->referenceCount;
        QEL_LOG_DEBUG(Category(), "Transaction %u: refs = %d", t->id, count);
    }
    if (count != 0)
        return;
    // Read now, because the manager pointer lies in the memory that is about to be given back.
    QelAllocator* pool = t->manager->transactionPool;
    QelTransactionDestruct(t);
    QelAllocatorDeallocate(pool, t, sizeof(QelTransaction));
}

void QelTransactionSetCallback(QelTransaction* t, QelTransactionCallback callback, void* userData)
{
    Locked lock(t);
    // Finish reads both fields without the mutex, so they are to be set before the request can be
    // sent or failed.
    t->callback = callback;
    t->userData = userData;
}

QelString* QelTransactionGetMessage(QelTransaction* t)
{
    return &t->message;
}

QelTransactionId QelTransactionGetId(const QelTransaction* t)
{
    return t->id;
}

bool QelTransactionIsRequest(const QelTransaction* t)
{
    return t->isRequest;
}

int QelTransactionGetStateForTesting(QelTransaction* t)
{
    Locked lock(t);
    return t->state;
}

bool QelTransactionOnRcvdRequest(QelTransaction* t)
{
    Followup f;
    bool deliver = false;
    {
        Locked lock(t);
        switch (t->state)
        {
        case QEL_TRANSACTION_RESPONSE_NEW:
            // The application's time starts now. Only this first arrival returns true; a repeat
            // that comes while the application is still working falls to the default case and is
            // not delivered twice.
            StartTimer(t, QelTimeGetCurrentMonotonicTime() + t->manager->config->appResponseTimeout,
                       &f);
            QelTransactionManagerCountRequestReceived(t->manager);
            t->state = QEL_TRANSACTION_RESPONSE_WAIT_APP;
            deliver = true;
            break;
        case QEL_TRANSACTION_RESPONSE_SENT:
            // The peer missed our response: send the stored one again.
            t->state = QEL_TRANSACTION_RESPONSE_RESEND;
            f.resend = true;
            break;
        default:
            Unexpected(t, "QelTransactionOnRcvdRequest");
        }
    }
    Finish(t, f);
    return deliver;
}

bool QelTransactionOnRcvdResponse(QelTransaction* t, QelResponse* response)
{
    Followup f;
    bool ackDue = false;
    {
        Locked lock(t);
        QelTransactionManager* m = t->manager;
        switch (t->state)
        {
        case QEL_TRANSACTION_REQUEST_NEW:
            // The response overtook the bookkeeping of its own send.
            QelTransactionManagerCountRequestSent(m, 1);
            // The QelTransactionSent that follows will find the transaction done and count
            // nothing, which is why the send is counted here. The response time of 0 stands for
            // one that could not be measured.
            QelTransactionManagerCountResponseReceived(m, true, 0);
            End(t, &f, true);
            break;
        case QEL_TRANSACTION_REQUEST_WAIT_CONNECT:
        case QEL_TRANSACTION_REQUEST_QUEUED:
        case QEL_TRANSACTION_REQUEST_SENT:
        case QEL_TRANSACTION_REQUEST_RESEND:
        {
            if (t->sendCount == 0)
            {
                // A queued request went out and its response overtook the
                // bookkeeping of the send: count the send here, as for a
                // new one; there is no send time to measure from.
                QelTransactionManagerCountRequestSent(m, 1);
                QelTransactionManagerCountResponseReceived(m, true, 0);
                End(t, &f, true);
                break;
            }
            // Measured from the first send even after retransmissions. The manager is told whether
            // there was just one send, because otherwise nobody can say which of them was
            // answered.
            const QelTime rtt = QelTimeGetCurrentMonotonicTime() - t->firstSendTime;
            QelTransactionManagerCountResponseReceived(m, t->sendCount == 1, rtt);
            if (rtt > m->config->slowResponseWarningTime)
            {
                QelTransactionStatistics s;
                QelTransactionManagerGetStatistics(m, &s);
                QEL_LOG_WARNING(Category(),
                                "Request %u: Response took %d ms. Requests sent/ok/failed = "
                                "%u/%u/%u. Avg response time = %d ms. Deviation = %d ms.",
                                t->id, static_cast<int>(rtt / kMs), s.requestsSent,
                                s.responsesReceived, s.requestSendFailures,
                                static_cast<int>(s.avgResponseTime / kMs),
                                static_cast<int>(s.responseTimeDeviation / kMs));
            }
            End(t, &f, true);
            break;
        }
        default:
            Unexpected(t, "QelTransactionOnRcvdResponse");
            break;
        }
        if (f.callback)
        {
            // Set only when this response ended the request, so a repeated response neither
            // reaches the requester again nor asks for an acknowledgement. The requester's
            // callback has returned before the caller learns that one is due.
            f.response = response;
            // Without retransmissions no acknowledgement is asked for.
            ackDue = m->config->maxRetransmissions != 0;
        }
    }
    Finish(t, f);
    return ackDue;
}

void QelTransactionOnRcvdResponseAck(QelTransaction* t)
{
    Followup f;
    {
        Locked lock(t);
        switch (t->state)
        {
        // The acknowledgement may belong to an earlier sending while a repeat of the response is
        // still queued or waits for the connection, so those states accept it too.
        case QEL_TRANSACTION_RESPONSE_WAIT_CONNECT:
        case QEL_TRANSACTION_RESPONSE_QUEUED:
        case QEL_TRANSACTION_RESPONSE_SENT:
        case QEL_TRANSACTION_RESPONSE_RESEND:
            Acknowledged(t, &f);
            break;
        default:
            Unexpected(t, "QelTransactionOnRcvdResponseAck");
        }
    }
    Finish(t, f);
}

void QelTransactionQueued(QelTransaction* t)
{
    Park(t, QEL_TRANSACTION_REQUEST_QUEUED, false, QEL_TRANSACTION_RESPONSE_QUEUED,
         "QelTransactionQueued");
}

void QelTransactionSent(QelTransaction* t)
{
    Followup f;
    {
        Locked lock(t);
        QelTransactionManager* m = t->manager;
        switch (t->state)
        {
        case QEL_TRANSACTION_REQUEST_NEW:
        case QEL_TRANSACTION_REQUEST_QUEUED:
        case QEL_TRANSACTION_REQUEST_RESEND:
            RequestSent(t, &f);
            break;
        case QEL_TRANSACTION_RESPONSE_WAIT_APP:
        case QEL_TRANSACTION_RESPONSE_QUEUED:
        case QEL_TRANSACTION_RESPONSE_RESEND:
        {
            // Every send counts, and the manager gets the running number, so it can tell a first
            // response from a repeated one.
            t->sendCount += 1;
            QelTransactionManagerCountResponseSent(m, t->sendCount);
            const QelTime until = t->createdAt + m->config->historyTime;
            // The response is kept only while its history lasts. With creation at 100 s and a
            // history of 30 s, a send at 112 s leaves it in the sent state, ready to answer a
            // repeated request; a send at 131 s, or any send with a history of 0, ends it at once.
            if (m->config->historyTime > 0 && until > QelTimeGetCurrentMonotonicTime())
            {
                // A response sent directly from the application still runs the application's timer
                // and needs the history timer now; one that was parked has it already. The test
                // must come before the state is overwritten.
                if (t->state == QEL_TRANSACTION_RESPONSE_WAIT_APP)
                    StartTimer(t, until, &f);
                t->state = QEL_TRANSACTION_RESPONSE_SENT;
            }
            else
                End(t, &f, false);
            break;
        }
        default:
            Unexpected(t, "QelTransactionSent");
        }
    }
    Finish(t, f);
}

void QelTransactionSendFailed(QelTransaction* t)
{
    Followup f;
    {
        Locked lock(t);
        QelTransactionManager* m = t->manager;
        switch (t->state)
        {
        case QEL_TRANSACTION_REQUEST_NEW:
            // The sender learns it from its own result.
            QelTransactionManagerCountRequestSendFailed(m);
            End(t, &f, false);
            break;
        case QEL_TRANSACTION_REQUEST_QUEUED:
        case QEL_TRANSACTION_REQUEST_RESEND:
            QelTransactionManagerCountRequestSendFailed(m);
            // The requester is called, since its own send call gave it no failure.
            End(t, &f, true);
            break;
        case QEL_TRANSACTION_RESPONSE_WAIT_APP:
        case QEL_TRANSACTION_RESPONSE_QUEUED:
        case QEL_TRANSACTION_RESPONSE_RESEND:
            QelTransactionManagerCountResponseSendFailed(m);
            End(t, &f, false);
            break;
        default:
            Unexpected(t, "QelTransactionSendFailed");
        }
    }
    Finish(t, f);
}

void QelTransactionSendAcked(QelTransaction* t, bool delivered)
{
    Followup f;
    {
        Locked lock(t);
        switch (t->state)
        {
        case QEL_TRANSACTION_REQUEST_QUEUED:
        case QEL_TRANSACTION_REQUEST_SENT:
        case QEL_TRANSACTION_REQUEST_RESEND:
            // Delivered: the response is still awaited.
            if (!delivered)
            {
                // The sent state is included because delivery can be reported after the send
                // itself was accepted. A failure ends the request at once instead of waiting for
                // its timer.
                QelTransactionManagerCountRequestSendFailed(t->manager);
                End(t, &f, true);
            }
            break;
        case QEL_TRANSACTION_RESPONSE_QUEUED:
        case QEL_TRANSACTION_RESPONSE_SENT:
        case QEL_TRANSACTION_RESPONSE_RESEND:
            Acknowledged(t, &f);
            break;
        default:
            Unexpected(t, "QelTransactionSendAcked");
        }
    }
    Finish(t, f);
}

void QelTransactionIgnore(QelTransaction* t)
{
    Followup f;
    {
        Locked lock(t);
        if (t->state == QEL_TRANSACTION_RESPONSE_WAIT_APP)
        {
            // The application's timer is cancelled and the transaction leaves the table without
            // any response being sent.
            QelTransactionManagerCountRequestIgnored(t->manager);
            End(t, &f, false);
        }
        else
            Unexpected(t, "QelTransactionIgnore");
    }
    Finish(t, f);
}

void QelTransactionWaitConnected(QelTransaction* t)
{
    // A request waits for the connection at most until its request timeout.
    Park(t, QEL_TRANSACTION_REQUEST_WAIT_CONNECT, true, QEL_TRANSACTION_RESPONSE_WAIT_CONNECT,
         "QelTransactionWaitConnected");
}

void QelTransactionOnConnectComplete(QelTransaction* t, bool connected)
{
    Followup f;
    {
        Locked lock(t);
        switch (t->state)
        {
        case QEL_TRANSACTION_REQUEST_NEW:
        case QEL_TRANSACTION_REQUEST_WAIT_CONNECT:
            // The request timeout that bounded the wait is dropped; RequestSent sets a new timer
            // against the same deadline after the resend. The new state is accepted because the
            // connect result can arrive before the request was marked as waiting.
            Cancel(t, &f);
            if (connected)
            {
                t->state = QEL_TRANSACTION_REQUEST_RESEND;
                f.resend = true;
            }
            else
                End(t, &f, true);
            break;
        case QEL_TRANSACTION_RESPONSE_WAIT_CONNECT:
            // The history timer keeps running in both outcomes. Without history there is no such
            // timer, so a failed connect has to end the response here or nothing would.
            if (connected)
            {
                t->state = QEL_TRANSACTION_RESPONSE_RESEND;
                f.resend = true;
            }
            else if (t->manager->config->historyTime == 0)
                End(t, &f, false);
            // Otherwise it waits for its history timer.
            break;
        default:
            Unexpected(t, "QelTransactionOnConnectComplete");
        }
    }
    Finish(t, f);
}

void QelTransactionOnManagerShutdown(QelTransaction* t)
{
    Followup f;
    {
        Locked lock(t);
        const int32_t state = t->state;
        // Relies on the request states from waiting for the connection to resend being consecutive
        // in the enumeration. Only requests in this range call their requester back; a request
        // that is still new ends silently.
        const bool inFlight = t->isRequest && state >= QEL_TRANSACTION_REQUEST_WAIT_CONNECT &&
                              state <= QEL_TRANSACTION_REQUEST_RESEND;
        if (!inFlight)
            Unexpected(t, "QelTransactionOnManagerShutdown");
        // Also covers a transaction that is already done, which must not be removed a second time.
        Cancel(t, &f);
        if (state != QEL_TRANSACTION_DONE)
            End(t, &f, inFlight);
    }
    Finish(t, f);
}

void QelTransactionProcessTimer(QelTimer* timer, void* data)
{
    auto* t = static_cast<QelTransaction*>(data);
    Followup f;
    {
        Locked lock(t);
        // A timer taken by an event is stopped and freed by that event.
        if (t->timer != timer)
            return;
        QelTransactionManager* m = t->manager;
        switch (t->state)
        {
        case QEL_TRANSACTION_REQUEST_WAIT_CONNECT:
            QEL_LOG_INFO(Category(), "Connect failed for request %u", t->id);
            End(t, &f, true);
            break;
        case QEL_TRANSACTION_REQUEST_SENT:
            // One timer serves both purposes and the clock tells them apart: before the deadline
            // it means a retransmission is due, at or after it the request has timed out.
            if (QelTimeGetCurrentMonotonicTime() < t->createdAt + m->config->requestTimeout)
            {
                t->state = QEL_TRANSACTION_REQUEST_RESEND;
                f.resend = true;
            }
            else
            {
                QEL_LOG_INFO(Category(), "No response received for request %u", t->id);
                QelTransactionManagerCountRequestTimedOut(m);
                End(t, &f, true);
            }
            break;
        case QEL_TRANSACTION_RESPONSE_WAIT_APP:
            QelTransactionManagerCountRequestNoAppResponse(m);
            QEL_LOG_ERROR(Category(), "Application did not respond to request %u", t->id);
            End(t, &f, false);
            break;
        case QEL_TRANSACTION_RESPONSE_WAIT_CONNECT:
        case QEL_TRANSACTION_RESPONSE_QUEUED:
        case QEL_TRANSACTION_RESPONSE_SENT:
        case QEL_TRANSACTION_RESPONSE_RESEND:
            // A response that never went out is not counted as unacknowledged.
            if (t->sendCount != 0)
                QelTransactionManagerCountResponseTimedOut(m);
            End(t, &f, false);
            break;
        default:
            Unexpected(t, "QelTransactionProcessTimer");
        }
        // The fired timer goes back to the pool here: destroying a timer
        // from its own callback does not wait.
        if (t->timer == timer)
            t->timer = nullptr;
        // End has moved the fired timer into the followup. It is taken out again so that Finish
        // does not stop and free what is freed here; the timer must not be touched after that.
        if (f.oldTimer == timer)
            f.oldTimer = nullptr;
        FreeTimer(m, timer);
    }
    Finish(t, f);
}
