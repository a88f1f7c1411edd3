#pragma once
// The conference membership stack as the session protocol stack drives it:
// it embeds one, names its tunnel, starts and stops it with itself, forwards
// memberships and handlers to it and hands it the membership packets that
// arrive inside sessions.
#include <cstddef>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Signaling/QelSession.h"
#include "SDK/Qel/Utils/QelUri.h"

struct QelVizeSignalingStack
{
    QelMutex mutex; // the handlers
    QelTimerManager* timerManager;
    QelAllocator* allocator;
    QelMembershipHandler* membershipHandler;
    QelSubscriptionHandler* subscriptionHandler;
};

QelVizeSignalingStack* QelVizeSignalingStackConstruct(QelVizeSignalingStack* stack,
                                                      QelTimerManager* timerManager,
                                                      QelAllocator* allocator);
void QelVizeSignalingStackDestruct(QelVizeSignalingStack* stack);
// The URI's text becomes the name under which membership peers are reached
// through sessions.
bool QelVizeSignalingStackAddListener(QelVizeSignalingStack* stack, const QelUri* uri);
// False when it cannot start (for example when it already runs).
bool QelVizeSignalingStackStart(QelVizeSignalingStack* stack);
void QelVizeSignalingStackStop(QelVizeSignalingStack* stack);
QelMembership* QelVizeSignalingStackCreateMembership(QelVizeSignalingStack* stack,
                                                     const char* conference, QelSession* session,
                                                     QelMembershipHandler* handler,
                                                     const char* meshId);
void QelVizeSignalingStackSetMembershipHandler(QelVizeSignalingStack* stack,
                                               QelMembershipHandler* handler);
void QelVizeSignalingStackSetSubscriptionHandler(QelVizeSignalingStack* stack,
                                                 QelSubscriptionHandler* handler);
// A membership packet that arrived on the session.
void QelVizeSignalingStackProcessMessage(QelVizeSignalingStack* stack, QelSession* session,
                                         const char* text, size_t length);
