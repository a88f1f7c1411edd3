#pragma once
// The conference-server side of one member's join: asks the hosting
// application's handler whether the member is admitted, accepts, rejects or
// boots it on the handler's word, turns the member's show requests into
// handler calls, and sends the roster, selection and mesh documents the
// handler asks for through the server subscribers attached to it.
//
// stateLock guards the state and the three subscriber fields; it is never
// held while a handler slot runs, a document is built or a command is sent.
// The handler pointer is written once, while the join is processed, and
// read atomically.
#include <cstdint>

#include "QelVizeDialog.h"
#include "QelVizeServerSubscriber.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Signaling/QelMembership.h"
#include "SDK/Qel/Signaling/QelSession.h"
#include "SDK/Qel/Signaling/QelShowParameters.h"
#include "SDK/Qel/Signaling/QelSubscription.h"

struct QelServerMember;
struct QelServerMembershipHandler;

// The member as the hosting application drives it. The second argument of
// the four notify operations is not used.
struct QelServerMemberPlugIn
{
    bool (*Accept)(QelServerMember* member);
    bool (*Reject)(QelServerMember* member);
    bool (*Boot)(QelServerMember* member);
    bool (*Terminate)(QelServerMember* member);
    bool (*NotifyRoster)(QelServerMember* member, QelServerMember* other,
                         const QelVector_QelPerson* persons);
    bool (*NotifyRosterChange)(QelServerMember* member, QelServerMember* other,
                               const QelVector_QelPerson* joined,
                               const QelVector_QelPerson* updated, const QelVector_QelUri* left);
    bool (*NotifySelectedParticipants)(QelServerMember* member, QelServerMember* other,
                                       const QelVector_QelUri* uris);
    bool (*NotifyConferenceFoci)(QelServerMember* member, QelServerMember* other,
                                 const QelVector_QelMesh* added, const QelVector_QelMesh* updated,
                                 const QelVector_QelString* removed);
    const char* (*GetMeshId)(QelServerMember* member);
    bool (*SendGenericData)(QelServerMember* member, const char* source, const char* destination,
                            const char* protocol, const char* content);
};

struct QelServerMember
{
    QelReferenceCountedObject* owner;
    const QelServerMemberPlugIn* table;
};

// Why a member ended (MemberTerminated).
enum
{
    QEL_SERVER_MEMBER_TERMINATE_SEND_FAILED = 0,
    QEL_SERVER_MEMBER_TERMINATE_NO_RESPONSE = 1,
    QEL_SERVER_MEMBER_TERMINATE_BAD_RESPONSE = 2,
    QEL_SERVER_MEMBER_TERMINATE_LEFT = 3,
    QEL_SERVER_MEMBER_TERMINATE_APPLICATION = 5,
    QEL_SERVER_MEMBER_TERMINATE_CLIENT_ERROR = 6,
    QEL_SERVER_MEMBER_TERMINATE_SERVER_ERROR = 7,
};

// The hosting application's side. JoinConference is required; a missing
// show slot or a false result answers the request 500; the others may be
// NULL. The Get slots fill the output and answer whether to send it.
struct QelServerMembershipHandlerPlugIn
{
    bool (*JoinConference)(QelServerMembershipHandler* handler, QelServerMember* member,
                           QelSession* session, const char* conferenceId, const char* meshId);
    void (*MemberTerminated)(QelServerMembershipHandler* handler, QelServerMember* member,
                             int32_t reason);
    bool (*ShowSource)(QelServerMembershipHandler* handler, QelServerMember* member,
                       uint32_t sourceId, const QelShowParameters* parameters);
    bool (*ShowSelected)(QelServerMembershipHandler* handler, QelServerMember* member,
                         const QelVector_QelGenerationParameters* generations);
    void (*SetDynamicAudio)(QelServerMembershipHandler* handler, QelServerMember* member,
                            uint32_t count);
    bool (*ShowSourceAuto)(QelServerMembershipHandler* handler, QelServerMember* member,
                           uint32_t sourceId);
    bool (*HideSource)(QelServerMembershipHandler* handler, QelServerMember* member,
                       uint32_t sourceId);
    void (*SetSelfViewPolicy)(QelServerMembershipHandler* handler, QelServerMember* member,
                              QelSelfViewPolicy policy);
    void (*SetDynamicViewPolicy)(QelServerMembershipHandler* handler, QelServerMember* member,
                                 QelDynamicViewPolicy policy);
    bool (*GetRoster)(QelServerMembershipHandler* handler, QelServerMember* member,
                      QelVector_QelPerson* persons);
    bool (*GetSelectedParticipants)(QelServerMembershipHandler* handler, QelServerMember* member,
                                    QelVector_QelUri* uris);
    bool (*GetMeshes)(QelServerMembershipHandler* handler, QelServerMember* member,
                      QelVector_QelMesh* meshes);
    void (*GenericDataReceived)(QelServerMembershipHandler* handler, QelServerMember* member,
                                const char* source, const char* destination, const char* protocol,
                                const char* content);
};

// What the signalling stack's SetMembershipHandler installs on the server
// side: an object whose first word is this table.
struct QelServerMembershipHandler
{
    const QelServerMembershipHandlerPlugIn* table;
};

enum QelVizeServerMemberState
{
    QEL_CMCPSERVERMEMBERSTATE_IDLE = 0,
    QEL_CMCPSERVERMEMBERSTATE_AUTHORIZING = 1,
    QEL_CMCPSERVERMEMBERSTATE_ACCEPTED = 2,
    QEL_CMCPSERVERMEMBERSTATE_WAITACCEPT = 3,
    QEL_CMCPSERVERMEMBERSTATE_JOINED = 4,
    QEL_CMCPSERVERMEMBERSTATE_BOOTED = 5,
    QEL_CMCPSERVERMEMBERSTATE_TERMINATED = 6,
};

struct QelVizeServerMember
{
    QelMutex stateLock;
    QelReferenceCountedObject owner;
    QelServerMember member;
    QelVizeDialog dialog;
    QelString conferenceId;
    QelString meshId; // empty when the join named none
    int32_t state;
    QelServerMembershipHandler* handler;        // read and written atomically
    QelServerSubscriber* participantSubscriber; // each with one reference, or NULL
    QelServerSubscriber* selectedParticipantSubscriber;
    QelServerSubscriber* meshSubscriber;
    QelVizeSignalingStack* stack;
};

// With one (creation) reference, or NULL.
QelVizeServerMember* QelVizeServerMemberCreate(uint32_t localTag, QelRemoteEntity* remote,
                                               QelVizeSignalingStack* stack);
QelVizeDialog* QelVizeServerMemberGetDialog(QelVizeServerMember* member);
QelServerMember* QelVizeServerMemberCastToServerMember(QelVizeServerMember* member);
QelVizeServerMember* QelServerMemberCastToVizeServerMember(QelServerMember* member);
const QelVizeServerMember*
QelServerMemberConstCastToVizeServerMember(const QelServerMember* member);
void QelVizeServerMemberAddReference(QelVizeServerMember* member);
void QelVizeServerMemberRemoveReference(QelVizeServerMember* member);
const char* QelVizeServerMemberGetConferenceId(const QelVizeServerMember* member);
QelServerMembershipHandler* QelVizeServerMemberGetMembershipHandler(QelVizeServerMember* member);
// Whether the member's conference is this one (the conference is stored
// while the join is processed, so it is read under the member's lock).
bool QelVizeServerMemberIsInConference_(QelVizeServerMember* member, const char* conferenceId);

// The table slots.
bool QelVizeServerMemberAccept(QelServerMember* m);
bool QelVizeServerMemberReject(QelServerMember* m);
bool QelVizeServerMemberBoot(QelServerMember* m);
bool QelVizeServerMemberTerminate(QelServerMember* m);
bool QelVizeServerMemberNotifyRoster(QelServerMember* m, QelServerMember* other,
                                     const QelVector_QelPerson* persons);
bool QelVizeServerMemberNotifyRosterChange(QelServerMember* m, QelServerMember* other,
                                           const QelVector_QelPerson* joined,
                                           const QelVector_QelPerson* updated,
                                           const QelVector_QelUri* left);
bool QelVizeServerMemberNotifySelectedParticipants(QelServerMember* m, QelServerMember* other,
                                                   const QelVector_QelUri* uris);
bool QelVizeServerMemberNotifyConferenceFoci(QelServerMember* m, QelServerMember* other,
                                             const QelVector_QelMesh* added,
                                             const QelVector_QelMesh* updated,
                                             const QelVector_QelString* removed);
const char* QelVizeServerMemberGetMeshId(QelServerMember* m);
bool QelVizeServerMemberSendGenericData(QelServerMember* m, const char* source,
                                        const char* destination, const char* protocol,
                                        const char* content);

// The dialog's command slot.
void QelVizeServerMemberProcessCommand(QelVizeDialog* dialog, const char* from,
                                       QelVizeCommand* command, QelVizeReply* reply);
// Ends the member with a reason for MemberTerminated; nothing when it has
// ended already.
void QelVizeServerMemberTerminate_(QelVizeServerMember* member, int32_t reason);

// Attach a server subscriber for one package (replacing an earlier one) and
// send it the current state the handler gives.
void QelVizeServerMemberSetParticipantPackageSubscriber_(QelVizeServerMember* member,
                                                         QelServerSubscriber* subscriber);
void QelVizeServerMemberSetSelectedParticipantPackageSubscriber_(QelVizeServerMember* member,
                                                                 QelServerSubscriber* subscriber);
void QelVizeServerMemberSetMeshPackageSubscriber_(QelVizeServerMember* member,
                                                  QelServerSubscriber* subscriber);
