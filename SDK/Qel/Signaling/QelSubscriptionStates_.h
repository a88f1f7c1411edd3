#pragma once
// The client side of an event-package subscription apart from its messages,
// one piece of code for every protocol that subscribes: the states from the
// subscribe to the end, what the answer to the subscribe does to them, the
// notifies counted while they run (a failure that comes meanwhile is
// reported by the last of them), deactivation and silent termination, and
// the reason a refused subscribe gives.
//
// The protocol's subscription record S holds these members:
//   QelMutex stateLock;      state, notifyCount, terminatePending, terminateReason
//   QelMutex handlerLock;    handler; held during every handler call
//   QelSubscription subscription;
//   int32_t state;           a QelSubscriptionState
//   int32_t notifyCount;
//   terminatePending;        a bool or a byte
//   int32_t terminateReason;
//   QelSubscriptionHandler* handler; // NULL after Terminate
// and its traits T answer two things of the protocol:
//   static void Leave(S*);        takes the dialog out of the stack
//   static bool Unsubscribe(S*);  sends the unsubscribe (the state is
//                                 UNSUBSCRIBING), or ends it and says false
// Lock order: handlerLock, then stateLock; stateLock is never held while
// sending, leaving or calling the handler.
#include <cstdint>

#include "QelSubscription.h"
#include "SDK/Qel/Os/QelMutex.h"

enum QelSubscriptionState
{
    QEL_SUBSCRIPTION_STATE_IDLE = 0,
    QEL_SUBSCRIPTION_STATE_SUBSCRIBING = 1,
    QEL_SUBSCRIPTION_STATE_ACTIVE = 2,
    QEL_SUBSCRIPTION_STATE_DEACTIVATEPENDING = 3,
    QEL_SUBSCRIPTION_STATE_UNSUBSCRIBING = 4,
    QEL_SUBSCRIPTION_STATE_TERMINATED = 5,
};

// Why a subscribe without success ended: no reply at all (timed out when
// noResponse), or the reply's result code, which the subscribing protocols
// share (200 without the server's tag breaks the protocol).
inline int32_t QelSubscriptionTerminateReason(bool replied, bool noResponse, uint32_t result)
{
    if (!replied)
        return noResponse ? QEL_SUBSCRIPTION_TERMINATE_NO_RESPONSE
                          : QEL_SUBSCRIPTION_TERMINATE_PROTOCOL_VIOLATION;
    switch (result)
    {
    case 200:
        return QEL_SUBSCRIPTION_TERMINATE_PROTOCOL_VIOLATION;
    case 403:
        return QEL_SUBSCRIPTION_TERMINATE_FORBIDDEN;
    case 470:
        return QEL_SUBSCRIPTION_TERMINATE_UNKNOWN_PACKAGE;
    case 472:
        return QEL_SUBSCRIPTION_TERMINATE_UNKNOWN_RESOURCE;
    default:
        return result >= 400 && result <= 499 ? QEL_SUBSCRIPTION_TERMINATE_CLIENT_ERROR
                                              : QEL_SUBSCRIPTION_TERMINATE_SERVER_ERROR;
    }
}

template <class S> void QelSubscriptionCallTerminated_(S* s, int32_t reason)
{
    QelMutexLocker lock(&s->handlerLock);
    if (s->handler != nullptr)
        s->handler->table->SubscriptionTerminated(s->handler, &s->subscription, reason);
}

template <class S> void QelSubscriptionCallDeactivated_(S* s, bool replyReceived)
{
    QelMutexLocker lock(&s->handlerLock);
    if (s->handler != nullptr)
        s->handler->table->SubscriptionDeactivated(s->handler, &s->subscription, replyReceived);
}

// Moves to TERMINATED; the dialog leaves the stack when this call ended the
// subscription. The state before.
template <class T, class S> int32_t QelSubscriptionEnd_(S* s)
{
    int32_t old;
    {
        QelMutexLocker lock(&s->stateLock);
        old = s->state;
        s->state = QEL_SUBSCRIPTION_STATE_TERMINATED;
    }
    if (old != QEL_SUBSCRIPTION_STATE_TERMINATED)
        T::Leave(s);
    return old;
}

// IDLE to SUBSCRIBING: true when the caller is to send the subscribe.
template <class S> bool QelSubscriptionStartSubscribe_(S* s)
{
    QelMutexLocker lock(&s->stateLock);
    if (s->state != QEL_SUBSCRIPTION_STATE_IDLE)
        return false;
    s->state = QEL_SUBSCRIPTION_STATE_SUBSCRIBING;
    return true;
}

// The subscribe was answered (success: accepted, with the server's tag) or
// not; reason is why it failed.
template <class T, class S>
void QelSubscriptionOnSubscribeReply_(S* s, bool success, int32_t reason)
{
    enum
    {
        kNothing,
        kTerminated,
        kLeave,
        kUnsubscribe,
        kDeactivateFailed
    } action = kNothing;
    {
        QelMutexLocker lock(&s->stateLock);
        if (s->state == QEL_SUBSCRIPTION_STATE_SUBSCRIBING)
        {
            if (success)
                s->state = QEL_SUBSCRIPTION_STATE_ACTIVE;
            else
            {
                s->state = QEL_SUBSCRIPTION_STATE_TERMINATED;
                if (s->notifyCount > 0)
                {
                    // The running notifies finish first; the last reports.
                    s->terminatePending = true;
                    s->terminateReason = reason;
                    action = kLeave;
                }
                else
                    action = kTerminated;
            }
        }
        else if (s->state == QEL_SUBSCRIPTION_STATE_DEACTIVATEPENDING)
        {
            s->state =
                success ? QEL_SUBSCRIPTION_STATE_UNSUBSCRIBING : QEL_SUBSCRIPTION_STATE_TERMINATED;
            action = success ? kUnsubscribe : kDeactivateFailed;
        }
    }
    switch (action)
    {
    case kNothing:
        return;
    case kTerminated:
        T::Leave(s);
        QelSubscriptionCallTerminated_(s, reason);
        return;
    case kLeave:
        T::Leave(s);
        return;
    case kUnsubscribe:
        if (!T::Unsubscribe(s))
            QelSubscriptionCallDeactivated_(s, false);
        return;
    case kDeactivateFailed:
        QelSubscriptionCallDeactivated_(s, false);
        T::Leave(s);
        return;
    }
}

// The unsubscribe was answered (replied) or not.
template <class T, class S> void QelSubscriptionOnUnsubscribeReply_(S* s, bool replied)
{
    // The command in flight keeps the subscription alive past its leaving.
    if (QelSubscriptionEnd_<T>(s) == QEL_SUBSCRIPTION_STATE_UNSUBSCRIBING)
        QelSubscriptionCallDeactivated_(s, replied);
}

// Unsubscribes once the subscribe is answered, or now when it is active.
template <class T, class S> bool QelSubscriptionDeactivate_(S* s)
{
    {
        QelMutexLocker lock(&s->stateLock);
        if (s->state == QEL_SUBSCRIPTION_STATE_SUBSCRIBING)
        {
            s->state = QEL_SUBSCRIPTION_STATE_DEACTIVATEPENDING;
            return true;
        }
        if (s->state != QEL_SUBSCRIPTION_STATE_ACTIVE)
            return false;
        s->state = QEL_SUBSCRIPTION_STATE_UNSUBSCRIBING;
    }
    return T::Unsubscribe(s);
}

template <class T, class S> void QelSubscriptionTerminate_(S* s)
{
    {
        QelMutexLocker lock(&s->handlerLock);
        s->handler = nullptr;
    }
    QelSubscriptionEnd_<T>(s);
}

// A notify for the subscription: ignored (0) unless it is subscribing or
// active; otherwise counted while the handler sees it (underLock runs first,
// under the state lock). The result code to answer with: 0 keeps the
// reply's own, else the handler's verdict (unknown package 470, package
// syntax error 471, server error 500). The last of the notifies running
// when a failed subscribe ended it reports the failure.
template <class S, class F>
uint32_t QelSubscriptionProcessNotify_(S* s, const char* resource, const char* event, F&& underLock)
{
    {
        QelMutexLocker lock(&s->stateLock);
        if (s->state != QEL_SUBSCRIPTION_STATE_SUBSCRIBING &&
            s->state != QEL_SUBSCRIPTION_STATE_ACTIVE)
            return 0;
        underLock();
        ++s->notifyCount;
    }
    uint32_t result = 0;
    {
        QelMutexLocker lock(&s->handlerLock);
        if (s->handler != nullptr)
        {
            static constexpr uint32_t kResults[] = {0, 470, 471, 500};
            const int32_t verdict =
                s->handler->table->Notify(s->handler, &s->subscription, resource, event);
            if (verdict >= 0 && verdict <= 3)
                result = kResults[verdict];
        }
    }
    int32_t reason = 0;
    bool report = false;
    {
        QelMutexLocker lock(&s->stateLock);
        if (--s->notifyCount == 0 && s->terminatePending)
        {
            s->terminatePending = false;
            reason = s->terminateReason;
            report = true;
        }
    }
    if (report)
        QelSubscriptionCallTerminated_(s, reason);
    return result;
}
