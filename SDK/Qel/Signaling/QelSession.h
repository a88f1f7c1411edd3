#pragma once
// The protocol-neutral face of session signalling: the session its owner
// drives (QelSession over a table of 20 operations), the callbacks by which a
// session reports to its owner (QelSessionHandler, 9 callbacks) and the
// signalling stack that creates sessions and the other dialogs
// (QelSignalingStack, 9 operations). Callers never learn which protocol sits
// behind the tables.
//
// Every table entry must be filled (there are no optional entries) and the
// dispatch functions check nothing. They hold no lock: each implementation
// guards its own state. Handler callbacks run on the signalling stack's
// threads.
#include <cstdint>

#include "QelShowParameters.h"
#include "QelSource.h"
#include "SDK/Qel/Os/QelReferenceCountedObject.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelStringVector.h"
#include "SDK/Qel/Utils/QelUri.h"

struct QelSession;
struct QelSessionCapabilities;
struct QelSessionHandler;
struct QelSignalingStack;
struct QelTransportAddress;
// The dialogs other modules implement behind the signalling stack.
struct QelMembership;
struct QelMembershipHandler;
struct QelSubscription;
struct QelSubscriptionHandler;
struct QelPublication;
struct QelPublicationHandler;
struct QelPresentityHandler;

// ---------------------------------------------------------------------------
// Terminate reasons

typedef int32_t QelSessionTerminateReason;
enum
{
    QEL_SESSION_TERMINATE_REASON_CONNECTION_FAILURE = 0,
    QEL_SESSION_TERMINATE_REASON_NO_RESPONSE = 1,
    QEL_SESSION_TERMINATE_REASON_PROTOCOL_VIOLATION = 2,
    QEL_SESSION_TERMINATE_REASON_UNAUTHORIZED = 3,
    QEL_SESSION_TERMINATE_REASON_REMOTE_BUSY = 4,
    QEL_SESSION_TERMINATE_REASON_REMOTE_REJECTED = 5,
    QEL_SESSION_TERMINATE_REASON_REMOTE_TERMINATED = 6,
    QEL_SESSION_TERMINATE_REASON_SESSION_EXPIRED = 7,
    QEL_SESSION_TERMINATE_REASON_MISC_LOCAL_ERROR = 8,
    QEL_SESSION_TERMINATE_REASON_MISC_REMOTE_ERROR = 9,
    // Never passed to Terminated: an end that is not reported.
    QEL_SESSION_TERMINATE_REASON_TERMINATE_COMPLETED = 10,
};
#define QEL_SESSION_TERMINATE_REASON_MAX 11

// The text of each reason, indexed by its value.
extern const char* const QelSessionTerminateReasonStr[QEL_SESSION_TERMINATE_REASON_MAX];

// ---------------------------------------------------------------------------
// Session

// Completion of SendMessageEx: delivered is true when the peer took the
// message.
typedef void (*QelSessionSendMessageCallback)(QelSession* session, void* data, bool delivered);

// The 20 operations, in slot order; "bool" results are true on success.
struct QelSessionPlugIn
{
    // Stores a copy and sends it as the state requires.
    void (*SetLocalCapabilities)(QelSession* session, const QelSessionCapabilities* capabilities);
    void (*SetLocalDisplayName)(QelSession* session, const char* displayName);
    bool (*SetLocalUri)(QelSession* session, const QelUri* uri);
    void (*SetLocalIdentity)(QelSession* session, const QelVector_QelIdentity* identities);
    void (*SetLocalEndpointId)(QelSession* session, const char* endpointId);
    // False while the peer's capabilities are not known (nothing assigned).
    bool (*GetRemoteCapabilities)(QelSession* session, QelSessionCapabilities* capabilities);
    bool (*GetRemoteDisplayName)(QelSession* session, QelString* displayName);
    bool (*GetRemoteUri)(QelSession* session, QelString* uri);
    bool (*GetLocalUri)(QelSession* session, QelString* uri);
    bool (*GetRemoteIdentity)(QelSession* session, QelVector_QelIdentity* identities);
    bool (*GetRemoteEndpointId)(QelSession* session, QelString* endpointId);
    // The conference URIs to put into the offer, or NULL; true when the
    // offer went out.
    bool (*Initiate)(QelSession* session, const QelVector_QelString* conferences);
    bool (*Accept)(QelSession* session);
    bool (*Terminate)(QelSession* session);
    // Ends the session at once: no message, no callback.
    void (*Stop)(QelSession* session);
    bool (*AcceptUpdate)(QelSession* session, bool accept);
    bool (*ShowSource)(QelSession* session, uint32_t remoteSourceId,
                       const QelShowParameters* parameters);
    bool (*HideSource)(QelSession* session, uint32_t remoteSourceId);
    bool (*SendMessage)(QelSession* session, const char* protocol, const char* content,
                        uint32_t length);
    bool (*SendMessageEx)(QelSession* session, const char* protocol, const char* content,
                          uint32_t length, QelSessionSendMessageCallback callback,
                          void* callbackData);
};

QelSessionPlugIn*
QelSessionPlugInConstruct(QelSessionPlugIn* table,
                          void (*setLocalCapabilities)(QelSession*, const QelSessionCapabilities*),
                          void (*setLocalDisplayName)(QelSession*, const char*),
                          bool (*setLocalUri)(QelSession*, const QelUri*),
                          void (*setLocalIdentity)(QelSession*, const QelVector_QelIdentity*),
                          void (*setLocalEndpointId)(QelSession*, const char*),
                          bool (*getRemoteCapabilities)(QelSession*, QelSessionCapabilities*),
                          bool (*getRemoteDisplayName)(QelSession*, QelString*),
                          bool (*getRemoteUri)(QelSession*, QelString*),
                          bool (*getLocalUri)(QelSession*, QelString*),
                          bool (*getRemoteIdentity)(QelSession*, QelVector_QelIdentity*),
                          bool (*getRemoteEndpointId)(QelSession*, QelString*),
                          bool (*initiate)(QelSession*, const QelVector_QelString*),
                          bool (*accept)(QelSession*), bool (*terminate)(QelSession*),
                          void (*stop)(QelSession*), bool (*acceptUpdate)(QelSession*, bool),
                          bool (*showSource)(QelSession*, uint32_t, const QelShowParameters*),
                          bool (*hideSource)(QelSession*, uint32_t),
                          bool (*sendMessage)(QelSession*, const char*, const char*, uint32_t),
                          bool (*sendMessageEx)(QelSession*, const char*, const char*, uint32_t,
                                                QelSessionSendMessageCallback, void*));
void QelSessionPlugInDestruct(QelSessionPlugIn* table);

// Embedded in the implementing object, which fills it with ConstructBase.
struct QelSession
{
    QelReferenceCountedObject* object; // the implementation's count and destroy callback
    const QelSessionPlugIn* table;
    void* userData; // the owner's
};

QelSession* QelSessionConstructBase(QelSession* session, QelReferenceCountedObject* object,
                                    const QelSessionPlugIn* table);
void QelSessionDestruct(QelSession* session);
// Atomic on the implementation's count: callable from any thread without a
// lock. The last RemoveReference calls the implementation's destroy callback;
// the session must not be used after it.
void QelSessionAddReference(QelSession* session);
void QelSessionRemoveReference(QelSession* session);
void* QelSessionGetUserData(const QelSession* session);
void QelSessionSetUserData(QelSession* session, void* userData);

void QelSessionSetLocalCapabilities(QelSession* session,
                                    const QelSessionCapabilities* capabilities);
void QelSessionSetLocalDisplayName(QelSession* session, const char* displayName);
bool QelSessionSetLocalUri(QelSession* session, const QelUri* uri);
void QelSessionSetLocalIdentity(QelSession* session, const QelVector_QelIdentity* identities);
void QelSessionSetLocalEndpointId(QelSession* session, const char* endpointId);
bool QelSessionGetRemoteCapabilities(QelSession* session, QelSessionCapabilities* capabilities);
bool QelSessionGetRemoteDisplayName(QelSession* session, QelString* displayName);
bool QelSessionGetRemoteUri(QelSession* session, QelString* uri);
bool QelSessionGetLocalUri(QelSession* session, QelString* uri);
bool QelSessionGetRemoteIdentity(QelSession* session, QelVector_QelIdentity* identities);
bool QelSessionGetRemoteEndpointId(QelSession* session, QelString* endpointId);
bool QelSessionInitiate(QelSession* session, const QelVector_QelString* conferences);
bool QelSessionAccept(QelSession* session);
bool QelSessionTerminate(QelSession* session);
void QelSessionStop(QelSession* session);
bool QelSessionAcceptUpdate(QelSession* session, bool accept);
bool QelSessionShowSource(QelSession* session, uint32_t remoteSourceId,
                          const QelShowParameters* parameters);
bool QelSessionHideSource(QelSession* session, uint32_t remoteSourceId);
bool QelSessionSendMessage(QelSession* session, const char* protocol, const char* content,
                           uint32_t length);
bool QelSessionSendMessageEx(QelSession* session, const char* protocol, const char* content,
                             uint32_t length, QelSessionSendMessageCallback callback,
                             void* callbackData);

// ---------------------------------------------------------------------------
// Session handler: the owner's callbacks, each given the handler and the
// session first

struct QelSessionHandlerPlugIn
{
    // A new incoming session. 0 takes it; 1 to 6 refuse it with a reason the
    // implementation turns into a protocol result.
    int32_t (*Initiated)(QelSessionHandler* handler, QelSession* session, bool focus,
                         const QelVector_QelString* conferences);
    // The peer accepted this side's offer or answer: the session is active.
    void (*Accepted)(QelSessionHandler* handler, QelSession* session);
    // The session ended for a reason other than a local Terminate.
    void (*Terminated)(QelSessionHandler* handler, QelSession* session,
                       QelSessionTerminateReason reason);
    void (*TerminateCompleted)(QelSessionHandler* handler, QelSession* session);
    // offer: the peer renegotiates and waits for AcceptUpdate.
    void (*RemoteUpdated)(QelSessionHandler* handler, QelSession* session, bool offer);
    void (*LocalUpdateAccepted)(QelSessionHandler* handler, QelSession* session, bool accepted);
    void (*ShowLocalSource)(QelSessionHandler* handler, QelSession* session, uint32_t localSourceId,
                            const QelShowParameters* parameters);
    void (*HideLocalSource)(QelSessionHandler* handler, QelSession* session,
                            uint32_t localSourceId);
    // A message of another protocol; the result is not used.
    bool (*ProcessMessage)(QelSessionHandler* handler, QelSession* session, const char* protocol,
                           const char* content, QelSizeT length);
};

struct QelSessionHandler
{
    const QelSessionHandlerPlugIn* table;
};

QelSessionHandler* QelSessionHandlerConstructBase(QelSessionHandler* handler,
                                                  const QelSessionHandlerPlugIn* table);
void QelSessionHandlerDestruct(QelSessionHandler* handler);

int32_t QelSessionHandlerInitiated(QelSessionHandler* handler, QelSession* session, bool focus,
                                   const QelVector_QelString* conferences);
void QelSessionHandlerAccepted(QelSessionHandler* handler, QelSession* session);
void QelSessionHandlerTerminated(QelSessionHandler* handler, QelSession* session,
                                 QelSessionTerminateReason reason);
void QelSessionHandlerTerminateCompleted(QelSessionHandler* handler, QelSession* session);
void QelSessionHandlerRemoteUpdated(QelSessionHandler* handler, QelSession* session, bool offer);
void QelSessionHandlerLocalUpdateAccepted(QelSessionHandler* handler, QelSession* session,
                                          bool accepted);
void QelSessionHandlerShowLocalSource(QelSessionHandler* handler, QelSession* session,
                                      uint32_t localSourceId, const QelShowParameters* parameters);
void QelSessionHandlerHideLocalSource(QelSessionHandler* handler, QelSession* session,
                                      uint32_t localSourceId);
bool QelSessionHandlerProcessMessage(QelSessionHandler* handler, QelSession* session,
                                     const char* protocol, const char* content, QelSizeT length);

// ---------------------------------------------------------------------------
// Signalling stack: embedded in the implementing stack; callers call the
// operations through the table.

struct QelSignalingStackPlugIn
{
    // Appends copies of the URIs the stack listens on.
    bool (*GetListeners)(QelSignalingStack* stack, QelVector_QelUri* uris);
    // A new outgoing session (one reference for the caller), or NULL. Without
    // an address the address follows from the URI.
    QelSession* (*CreateSession)(QelSignalingStack* stack, const QelUri* remoteUri,
                                 const QelTransportAddress* remoteAddress,
                                 QelSessionHandler* handler);
    QelMembership* (*CreateMembership)(QelSignalingStack* stack, const char* conference,
                                       QelSession* session, QelMembershipHandler* handler,
                                       const char* meshId);
    QelSubscription* (*CreateSubscription)(QelSignalingStack* stack, const QelUri* remoteUri,
                                           const QelTransportAddress* remoteAddress,
                                           const char* package,
                                           const QelVector_QelString* resources,
                                           QelSubscriptionHandler* handler);
    QelPublication* (*CreatePublication)(QelSignalingStack* stack, const QelUri* remoteUri,
                                         const QelTransportAddress* remoteAddress,
                                         QelPublicationHandler* handler);
    // A NULL handler removes the registration; with a URI the handler serves
    // the incoming sessions addressed to it, without one it is the default.
    void (*SetSessionHandler)(QelSignalingStack* stack, QelSessionHandler* handler,
                              const QelUri* localUri);
    void (*SetMembershipHandler)(QelSignalingStack* stack, QelMembershipHandler* handler);
    void (*SetSubscriptionHandler)(QelSignalingStack* stack, QelSubscriptionHandler* handler);
    void (*SetPresentityHandler)(QelSignalingStack* stack, QelPresentityHandler* handler);
};

struct QelSignalingStack
{
    const QelSignalingStackPlugIn* table;
};
