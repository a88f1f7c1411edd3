#pragma once
// The protocol-neutral face of a conference membership, created through the
// signalling stack's CreateMembership: the membership its owner drives (a
// pair of the implementation's reference-counted header and a table of 13
// operations) and the handler of 9 callbacks through which the membership
// reports. The dispatch functions check nothing.
#include <cstdint>

#include "QelMesh.h"
#include "QelShowParameters.h"
#include "QelSource.h"
#include "SDK/Qel/Os/QelReferenceCountedObject.h"
#include "SDK/Qel/Utils/QelStringVector.h"
#include "SDK/Qel/Utils/QelUri.h"

struct QelMembership;
struct QelMembershipHandler;

// What the local participant sees of itself among the selected videos.
typedef int32_t QelSelfViewPolicy;
enum
{
    QEL_SELF_VIEW_POLICY_SHOW_SELF = 0,
    QEL_SELF_VIEW_POLICY_HIDE_SELF = 1,
    QEL_SELF_VIEW_POLICY_SHOW_SELF_IF_NO_OTHER = 2,
};

// Whether a source viewed on its own is also shown among the selected ones.
typedef int32_t QelDynamicViewPolicy;
enum
{
    QEL_DYNAMIC_VIEW_POLICY_SHOW_IF_NOT_STATICALLY_VIEWED = 0,
    QEL_DYNAMIC_VIEW_POLICY_SHOW_EVEN_IF_STATICALLY_VIEWED = 1,
};

// The outcome of Join (JoinCompleted).
enum
{
    QEL_MEMBERSHIP_JOIN_ACCEPTED = 0,
    QEL_MEMBERSHIP_JOIN_NO_RESPONSE = 1,
    QEL_MEMBERSHIP_JOIN_PROTOCOL_VIOLATION = 2,
    QEL_MEMBERSHIP_JOIN_FORBIDDEN = 3,
    QEL_MEMBERSHIP_JOIN_UNKNOWN_CONFERENCE = 4,
    QEL_MEMBERSHIP_JOIN_CONFERENCE_FULL = 5,
    QEL_MEMBERSHIP_JOIN_CLIENT_ERROR = 6,
    QEL_MEMBERSHIP_JOIN_SERVER_ERROR = 7,
};

// Why the server ended a membership (Terminated).
enum
{
    QEL_MEMBERSHIP_TERMINATE_REMOTE_LEFT = 2,
};

// The operations; every one receives the membership first. The booleans of
// the show, policy and generic-data operations say whether the command was
// handed to the message stack.
struct QelMembershipPlugIn
{
    bool (*Join)(QelMembership* membership);
    // True when a LeaveCompleted will follow.
    bool (*Leave)(QelMembership* membership);
    // Ends it silently: nothing is sent, the handler hears nothing more.
    void (*Terminate)(QelMembership* membership);
    bool (*AddLocalSource)(QelMembership* membership, const QelSource* source);
    bool (*RemoveLocalSource)(QelMembership* membership, const QelSource* source);
    // showParameters may be NULL.
    bool (*ShowRemoteSource)(QelMembership* membership, uint32_t sourceId,
                             const QelShowParameters* showParameters);
    bool (*ShowRemoteSourceAuto)(QelMembership* membership, uint32_t sourceId);
    bool (*HideRemoteSource)(QelMembership* membership, uint32_t sourceId);
    bool (*SetDynamicAudio)(QelMembership* membership, uint32_t count);
    // Entry i applies to generationIds[i] (or generation i when NULL), shown
    // as enabledFlags[i] says (or defaultEnabled when NULL) with
    // showParameters[i] when given; generations not named are sent hidden
    // when includeUnlisted is set.
    bool (*SetDynamicVideo)(QelMembership* membership, const uint32_t* generationIds,
                            const bool* enabledFlags, bool defaultEnabled,
                            const QelShowParameters* showParameters, uint32_t count,
                            bool includeUnlisted);
    bool (*SetSelfViewPolicy)(QelMembership* membership, QelSelfViewPolicy policy);
    bool (*SetDynamicViewPolicy)(QelMembership* membership, QelDynamicViewPolicy policy);
    // source and destination may be NULL.
    bool (*SendGenericData)(QelMembership* membership, const char* source, const char* destination,
                            const char* protocol, const char* content);
};

struct QelMembership
{
    QelReferenceCountedObject* owner; // holders keep the membership alive through it
    const QelMembershipPlugIn* table;
};

inline void QelMembershipAddReference(QelMembership* m)
{
    QelReferenceCountedObjectAddReference(m->owner);
}
inline void QelMembershipRemoveReference(QelMembership* m)
{
    QelReferenceCountedObjectRemoveReference(m->owner);
}

// The handler's callbacks, one at a time and in the order the events arose.
// SelectedParticipantsChanged and GenericDataReceived may be NULL (those
// events are then dropped), SetMeshes and ModifyMeshes when no mesh id was
// given; the others must be filled.
struct QelMembershipHandlerPlugIn
{
    void (*JoinCompleted)(QelMembershipHandler* handler, QelMembership* membership, int32_t result);
    void (*LeaveCompleted)(QelMembershipHandler* handler, QelMembership* membership, bool ok);
    void (*Terminated)(QelMembershipHandler* handler, QelMembership* membership, int32_t reason);
    void (*SetRoster)(QelMembershipHandler* handler, QelMembership* membership,
                      const QelVector_QelPerson* joined);
    void (*ModifyRoster)(QelMembershipHandler* handler, QelMembership* membership,
                         const QelVector_QelPerson* joined, const QelVector_QelPerson* updated,
                         const QelVector_QelUri* left);
    void (*SelectedParticipantsChanged)(QelMembershipHandler* handler, QelMembership* membership,
                                        const QelUri* uris, QelSizeT count);
    void (*SetMeshes)(QelMembershipHandler* handler, QelMembership* membership,
                      const QelVector_QelMesh* added);
    void (*ModifyMeshes)(QelMembershipHandler* handler, QelMembership* membership,
                         const QelVector_QelMesh* added, const QelVector_QelMesh* updated,
                         const QelVector_QelString* removed);
    // source and destination are NULL when the command named none.
    void (*GenericDataReceived)(QelMembershipHandler* handler, QelMembership* membership,
                                const char* source, const char* destination, const char* protocol,
                                const char* content);
};

struct QelMembershipHandler
{
    const QelMembershipHandlerPlugIn* table;
};
