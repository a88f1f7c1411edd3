#pragma once
// The local participant's view of a conference hosted by a router: the
// membership in it, the roster of remote participants with their sources,
// the server's selected participants and the user-selected list derived
// from them (self-view policy, list size), and the ordered delivery of all
// these changes to the owner and to the conference's own callbacks.
//
// Threads: membership events come on the signalling thread, requests on the
// application's threads. The conference lock guards the data and is released
// before any delivery and before any call into the membership. Each change
// is collected into one update; the thread that finds no delivery running
// delivers its own update and then every update queued meanwhile, holding
// the notification lock while one update is delivered, so callbacks of two
// updates never overlap. Lock order: notification lock, then the owner's
// participant lock; never the conference lock while delivering.
#include <cstdint>

#include "SDK/Qel/Client/QelRemoteParticipant.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Signaling/QelMembership.h"
#include "SDK/Qel/Utils/QelDeque.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUnordered.h"
#include "SDK/Qel/Utils/QelUri.h"
#include "SDK/Qel/Utils/QelVector.h"

struct QelLocalParticipant;

// Positions in the user-selected list run from 0 to 23.
#define QEL_CLIENT_CONFERENCE_MAX_SELECTED 24

typedef int32_t QelParticipantChangeType;
enum
{
    QEL_PARTICIPANT_CHANGE_ADDED = 0,
    QEL_PARTICIPANT_CHANGE_REMOVED = 1,
    QEL_PARTICIPANT_CHANGE_UPDATED = 2,
};

// One participant's part of an update; holds references.
struct QelParticipantChange
{
    QelRemoteParticipant participant;
    QelParticipantChangeType type;
    QelVector_QelRemoteSource addedSources;
    QelVector_QelRemoteSource removedSources;
    QelVector_QelRemoteSource updatedSources;
};

QelParticipantChange* QelParticipantChangeConstruct(QelParticipantChange* change,
                                                    const QelRemoteParticipant* participant,
                                                    QelParticipantChangeType type,
                                                    QelAllocator* allocator);
QelParticipantChange* QelParticipantChangeConstructCopy(QelParticipantChange* change,
                                                        const QelParticipantChange* other);
QelParticipantChange* QelParticipantChangeAssign(QelParticipantChange* change,
                                                 const QelParticipantChange* other);
void QelParticipantChangeDestruct(QelParticipantChange* change);
bool QelParticipantChangeSwap(QelParticipantChange* a, QelParticipantChange* b);
bool QelParticipantChangeEqual(const QelParticipantChange* a, const QelParticipantChange* b);
bool QelParticipantChangeLess(const QelParticipantChange* a, const QelParticipantChange* b);
inline void QelParticipantChangeDump(const QelParticipantChange*) {}
QEL_VECTOR_DECLARE(QelParticipantChange)

// A move in the user-selected list; 24 stands for "not selected".
struct QelSelectionChange
{
    QelRemoteParticipant participant;
    int32_t oldPosition;
    int32_t newPosition;
};

QelSelectionChange* QelSelectionChangeConstructCopy(QelSelectionChange* change,
                                                    const QelSelectionChange* other);
QelSelectionChange* QelSelectionChangeAssign(QelSelectionChange* change,
                                             const QelSelectionChange* other);
void QelSelectionChangeDestruct(QelSelectionChange* change);
bool QelSelectionChangeSwap(QelSelectionChange* a, QelSelectionChange* b);
inline void QelSelectionChangeDump(const QelSelectionChange*) {}
QEL_DEQUE_DECLARE(QelSelectionChange)

typedef int32_t QelRemoteUpdateKind;
enum
{
    QEL_REMOTE_UPDATE_ROSTER = 0,
    QEL_REMOTE_UPDATE_JOIN_COMPLETED = 1,
    QEL_REMOTE_UPDATE_LEAVE_COMPLETED = 2,
    QEL_REMOTE_UPDATE_TERMINATED = 3,
};

// One batch of changes, delivered as a whole.
struct QelRemoteUpdate
{
    QelVector_QelParticipantChange participantChanges;
    QelDeque_QelSelectionChange selectionChanges;
    uint64_t selectedCount; // length of the user-selected list after this update
    QelRemoteUpdateKind kind;
    int32_t value; // join result, leave flag or terminate reason
};

QEL_UNORDERED_DECLARE(QelUri, QelRemoteParticipant)
typedef QelUnordered_QelUri__QelRemoteParticipant QelRemoteParticipantMap;

struct QelClientConference;
typedef void (*QelClientConferenceResultCallback)(QelClientConference* conference, int32_t value,
                                                  void* userData);
typedef void (*QelClientConferenceLeaveCompletedCallback)(QelClientConference* conference,
                                                          bool flag, void* userData);
typedef void (*QelClientConferenceParticipantCallback)(QelClientConference* conference,
                                                       QelParticipantChange* change,
                                                       void* userData);
typedef void (*QelClientConferenceSourceCallback)(QelClientConference* conference,
                                                  QelParticipantChange* change,
                                                  QelRemoteSource* source, void* userData);
typedef void (*QelClientConferenceSelectionChangeCallback)(QelClientConference* conference,
                                                           const QelRemoteParticipant* participants,
                                                           const int32_t* oldPositions,
                                                           const int32_t* newPositions,
                                                           uint32_t count, uint64_t selectedCount,
                                                           void* userData);
// from and to are NULL when the message named none.
typedef void (*QelClientConferenceGenericDataCallback)(QelClientConference* conference,
                                                       const char* from, const char* to,
                                                       const char* dataId, const char* content,
                                                       void* userData);

struct QelClientConferenceCallbacks
{
    QelClientConferenceResultCallback joinCompleted;
    QelClientConferenceLeaveCompletedCallback leaveCompleted;
    QelClientConferenceResultCallback terminated;
    QelClientConferenceParticipantCallback participantAdded;
    QelClientConferenceParticipantCallback participantRemoved;
    QelClientConferenceParticipantCallback participantUpdated;
    QelClientConferenceSourceCallback sourceAdded;
    QelClientConferenceSourceCallback sourceRemoved;
    QelClientConferenceSourceCallback sourceUpdated;
    QelClientConferenceSelectionChangeCallback selectionChange;
    QelClientConferenceGenericDataCallback genericDataReceived;
};

typedef int32_t QelClientConferenceState;
enum
{
    QEL_CLIENT_CONFERENCE_CONSTRUCTED = 0,
    QEL_CLIENT_CONFERENCE_JOINING = 1,
    QEL_CLIENT_CONFERENCE_JOIN_REQUESTED = 2,
    QEL_CLIENT_CONFERENCE_JOINED = 3,
    QEL_CLIENT_CONFERENCE_LEAVING = 4,
    QEL_CLIENT_CONFERENCE_ENDED = 5,
};

struct QelClientConference
{
    QelMutex lock; // recursive; guards every field but those of the notification lock
    QelString conferenceId;
    QelMembershipHandler memberHandler;                  // the membership reports here
    QelRemoteParticipantMap roster;                      // by URI; equal URIs hash equally
    QelVector_QelRemoteParticipant selectedParticipants; // the server's order, at most 24
    QelVector_QelRemoteParticipant userSelected;         // index = selection position
    QelDeque_QelVoidPtr pendingUpdates;                  // QelRemoteUpdate pointers
    QelMutex notificationLock;                           // held while one update is delivered
    QelClientConferenceState state;
    uint8_t notifying;
    uint8_t stopped; // set under the notification lock; nothing is delivered afterwards
    QelSelfViewPolicy selfViewPolicy;
    uint64_t selectedListSize; // at most 24
    QelClientConferenceCallbacks callbacks;
    void* userData;
    QelLocalParticipant* owner;
    QelAllocator* allocator;
    QelMembership* membership; // one reference while held
};

QelClientConference* QelClientConferenceConstruct(QelClientConference* conference,
                                                  const char* conferenceId, void* userData,
                                                  QelLocalParticipant* owner,
                                                  QelAllocator* allocator);
void QelClientConferenceDestruct(QelClientConference* conference);

bool QelClientConferenceJoin(QelClientConference* conference);
bool QelClientConferenceLeave(QelClientConference* conference);
// Ends at once: the roster is left, the membership terminated, and no
// callback fires afterwards, not even for updates already queued.
void QelClientConferenceTerminate_(QelClientConference* conference);

// The membership-handler operations.
void QelClientConferenceJoinCompleted(QelMembershipHandler* handler, QelMembership* membership,
                                      int32_t result);
void QelClientConferenceLeaveCompleted(QelMembershipHandler* handler, QelMembership* membership,
                                       bool flag);
void QelClientConferenceTerminated(QelMembershipHandler* handler, QelMembership* membership,
                                   int32_t reason);
void QelClientConferenceSetRoster(QelMembershipHandler* handler, QelMembership* membership,
                                  const QelVector_QelPerson* persons);
void QelClientConferenceModifyRoster(QelMembershipHandler* handler, QelMembership* membership,
                                     const QelVector_QelPerson* addedPersons,
                                     const QelVector_QelPerson* updatedPersons,
                                     const QelVector_QelUri* removedUris);
void QelClientConferenceSelectedParticipantsChanged(QelMembershipHandler* handler,
                                                    QelMembership* membership, const QelUri* uris,
                                                    QelSizeT count);
void QelClientConferenceGenericDataReceived(QelMembershipHandler* handler,
                                            QelMembership* membership, const char* from,
                                            const char* to, const char* dataId,
                                            const char* content);

// Requests through the membership; false without one.
bool QelClientConferenceShowSource_(QelClientConference* conference, QelRemoteSource* source,
                                    const QelShowParameters* showParameters);
bool QelClientConferenceHideSource_(QelClientConference* conference, QelRemoteSource* source);
bool QelClientConferenceShowSourceAuto_(QelClientConference* conference, QelRemoteSource* source);
// from and to may be NULL (to NULL addresses everyone).
bool QelClientConferenceSendGenericData_(QelClientConference* conference, const char* from,
                                         const char* to, const char* dataId, const char* text);
bool QelClientConferenceSetNumberOfLoudestSpeakers(QelClientConference* conference, uint32_t n);
bool QelClientConferenceShowSelected_(QelClientConference* conference, const uint32_t* positions,
                                      const bool* showFlags, bool defaultShow,
                                      const QelShowParameters* showParameters, uint32_t count,
                                      bool hideOthers);
bool QelClientConferenceShowSelectedEx(QelClientConference* conference, const uint32_t* positions,
                                       const bool* showFlags,
                                       const QelShowParameters* showParameters, uint32_t count,
                                       bool hideOthers);
bool QelClientConferenceShowSelectedN(QelClientConference* conference, const uint32_t* positions,
                                      const QelShowParameters* showParameters, uint32_t count,
                                      bool hideOthers);
bool QelClientConferenceShowSelected(QelClientConference* conference, uint32_t position,
                                     const QelShowParameters* showParameters);
bool QelClientConferenceHideSelectedN(QelClientConference* conference, const uint32_t* positions,
                                      uint32_t count);
bool QelClientConferenceHideSelected(QelClientConference* conference, uint32_t position);
bool QelClientConferenceHideAllSelected(QelClientConference* conference);
void QelClientConferenceSetDynamicViewPolicy(QelClientConference* conference,
                                             QelDynamicViewPolicy policy);

// Sizes above 24 are taken as 24.
void QelClientConferenceSetSelectedListSize(QelClientConference* conference, uint64_t size);
bool QelClientConferenceSetSelfViewPolicy(QelClientConference* conference,
                                          QelSelfViewPolicy policy);
QelSelfViewPolicy QelClientConferenceGetSelfViewPolicy(QelClientConference* conference);

bool QelClientConferenceGetRemoteParticipants(QelClientConference* conference,
                                              QelVector_QelRemoteParticipant* participants);
// out holds a referenced participant, or a NULL object when none has the URI.
QelRemoteParticipant* QelClientConferenceFindRemoteParticipant_(QelClientConference* conference,
                                                                QelRemoteParticipant* out,
                                                                const QelUri* uri);
const char* QelClientConferenceGetId(const QelClientConference* conference);

void QelClientConferenceRegisterJoinCompletedCallback(QelClientConference* c,
                                                      QelClientConferenceResultCallback cb);
void QelClientConferenceRegisterLeaveCompletedCallback(
    QelClientConference* c, QelClientConferenceLeaveCompletedCallback cb);
void QelClientConferenceRegisterTerminatedCallback(QelClientConference* c,
                                                   QelClientConferenceResultCallback cb);
void QelClientConferenceRegisterParticipantAddedCallback(QelClientConference* c,
                                                         QelClientConferenceParticipantCallback cb);
void QelClientConferenceRegisterParticipantRemovedCallback(
    QelClientConference* c, QelClientConferenceParticipantCallback cb);
void QelClientConferenceRegisterParticipantUpdatedCallback(
    QelClientConference* c, QelClientConferenceParticipantCallback cb);
void QelClientConferenceRegisterSourceAddedCallback(QelClientConference* c,
                                                    QelClientConferenceSourceCallback cb);
void QelClientConferenceRegisterSourceRemovedCallback(QelClientConference* c,
                                                      QelClientConferenceSourceCallback cb);
void QelClientConferenceRegisterSourceUpdatedCallback(QelClientConference* c,
                                                      QelClientConferenceSourceCallback cb);
void QelClientConferenceRegisterSelectionChangeCallback(
    QelClientConference* c, QelClientConferenceSelectionChangeCallback cb);
void QelClientConferenceRegisterGenericDataReceivedCallback(
    QelClientConference* c, QelClientConferenceGenericDataCallback cb);
