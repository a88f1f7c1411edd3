#pragma once
// The client side of one conference membership: joins a conference on a
// conference server over the session to it, follows the roster, the
// selected participants and (with a mesh id) the meshes through three
// event-package subscriptions, lets the owner choose what it receives,
// carries generic data both ways, leaves, and reports everything to the
// membership handler.
//
// Locks: stateLock guards the state, the event queue, the delivering flag
// and the leave accounting; handlerLock guards the handler and is held
// around every handler call. A notify arrives under the subscription's
// handler lock, so the order is subscription handler lock, stateLock,
// handlerLock. stateLock is never held while sending, removing the dialog or
// calling the handler, and no subscription is called under either lock.
#include <cstdint>

#include "QelParticipantPackage.h"
#include "QelVizeDialog.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Signaling/QelMembership.h"
#include "SDK/Qel/Signaling/QelSubscription.h"
#include "SDK/Qel/Utils/QelDeque.h"

enum QelVizeMembershipState
{
    QEL_VIZE_MEMBERSHIP_IDLE = 0,
    QEL_VIZE_MEMBERSHIP_JOINING = 1,
    QEL_VIZE_MEMBERSHIP_ACKNOWLEDGED = 2,
    QEL_VIZE_MEMBERSHIP_LEAVEPENDING = 3,
    QEL_VIZE_MEMBERSHIP_JOINED = 4,
    QEL_VIZE_MEMBERSHIP_LEAVING = 5,
    QEL_VIZE_MEMBERSHIP_TERMINATED = 6,
};

struct QelVizeMembership
{
    QelMutex stateLock;
    QelMutex handlerLock;
    QelReferenceCountedObject owner;
    QelMembership membership;
    QelVizeDialog dialog;
    QelSubscriptionHandler subscriptionHandler; // what the three subscriptions report to
    QelString conferenceId;
    QelString meshId; // empty without a mesh
    bool hasMesh;
    QelDeque_QelVoidPtr pendingEvents; // events raised while another thread delivers
    QelSubscription* participantSubscription;
    QelSubscription* selectedParticipantSubscription;
    QelSubscription* meshSubscription; // NULL without a mesh
    int32_t state;
    bool delivering;
    uint32_t pendingAcks;          // acknowledgements still awaited while leaving
    bool leaveOk;                  // cleared by any failed acknowledgement
    QelMembershipHandler* handler; // NULL after Terminate
    QelVizeSignalingStack* stack;
};

// With one (creation) reference, or NULL. meshId may be NULL.
QelVizeMembership* QelVizeMembershipCreate(uint32_t localTag, QelRemoteEntity* remote,
                                           const char* conferenceId, QelMembershipHandler* handler,
                                           const char* meshId, QelVizeSignalingStack* stack);
QelVizeDialog* QelVizeMembershipGetDialog(QelVizeMembership* membership);
QelMembership* QelVizeMembershipGetMembership(QelVizeMembership* membership);
void QelVizeMembershipRemoveReference(QelVizeMembership* membership);

// The table slots.
bool QelVizeMembershipJoin(QelMembership* m);
bool QelVizeMembershipLeave(QelMembership* m);
void QelVizeMembershipTerminate(QelMembership* m);
bool QelVizeMembershipAddLocalSource(QelMembership* m, const QelSource* source);
bool QelVizeMembershipRemoveLocalSource(QelMembership* m, const QelSource* source);
bool QelVizeMembershipShowRemoteSource(QelMembership* m, uint32_t sourceId,
                                       const QelShowParameters* showParameters);
bool QelVizeMembershipShowRemoteSourceAuto(QelMembership* m, uint32_t sourceId);
bool QelVizeMembershipHideRemoteSource(QelMembership* m, uint32_t sourceId);
bool QelVizeMembershipSetDynamicAudio(QelMembership* m, uint32_t count);
bool QelVizeMembershipSetDynamicVideo(QelMembership* m, const uint32_t* generationIds,
                                      const bool* enabledFlags, bool defaultEnabled,
                                      const QelShowParameters* showParameters, uint32_t count,
                                      bool includeUnlisted);
bool QelVizeMembershipSetSelfViewPolicy(QelMembership* m, QelSelfViewPolicy policy);
bool QelVizeMembershipSetDynamicViewPolicy(QelMembership* m, QelDynamicViewPolicy policy);
bool QelVizeMembershipSendGenericData(QelMembership* m, const char* source, const char* destination,
                                      const char* protocol, const char* content);

// The dialog's command slot.
void QelVizeMembershipProcessCommand(QelVizeDialog* dialog, const char* from,
                                     QelVizeCommand* command, QelVizeReply* reply);

// The subscriptions' handler slots. Notify answers 0 handled, 1 unknown
// subscription, 2 a document the membership cannot use.
int32_t QelVizeMembershipNotify(QelSubscriptionHandler* view, QelSubscription* subscription,
                                const char* resource, const char* eventText);
void QelVizeMembershipSubscriptionDeactivated(QelSubscriptionHandler* view,
                                              QelSubscription* subscription, bool ok);
void QelVizeMembershipSubscriptionTerminated(QelSubscriptionHandler* view,
                                             QelSubscription* subscription, int32_t reason);

// Policies between the wire and the model: unknown values become the first.
QelSelfViewPolicy QelVizeSelfViewPolicyToSelfViewPolicy(QelVizeSelfViewPolicy policy);
QelVizeSelfViewPolicy QelVizeSelfViewPolicyFromSelfViewPolicy(QelSelfViewPolicy policy);
QelDynamicViewPolicy QelVizeDynamicViewPolicyToDynamicViewPolicy(QelVizeDynamicViewPolicy policy);
QelVizeDynamicViewPolicy QelVizeDynamicViewPolicyFromDynamicViewPolicy(QelDynamicViewPolicy policy);

// A roster entry's source as a model source; NULL (nothing built) when its
// type names no source type or a copy fails.
QelSource* QelSourceConstructFromPartPkg(QelSource* source, const QelPartPkgSource* packageSource,
                                         QelAllocator* allocator);
