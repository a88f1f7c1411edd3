/*
 * Links an endpoint's owner to its manager in both directions: the owner calls functions that send
 * notifications and answers, and what comes back reaches it through a callback table. A
 * notification takes a context pointer, and the acknowledgement handler of the same name gets a
 * context back together with a received flag, so the owner can tell which call is finished. A
 * command instead arrives with a request object, which its handler passes to the matching response
 * function. Both paths share one client structure, whose mutex guards the contact, the message
 * numbering and the address and key material.
 */
#pragma once
// The protocol end of the endpoint towards the ZeltoManager: one contact
// manager with at most one contact in it (the manager contact, dialled or
// taken over from the manager's own Connect), the six notifications as
// request transactions paired with their acknowledgements by message id,
// the checks on every received message, the manager's certificate and host
// name, and the answers to the manager's commands. Everything that arrives
// goes to the owner through a table of seventeen handlers, which run without
// the client lock on the connection manager's and the timer manager's
// threads.
#include <cstdint>

#include "SDK/Qel/ConferenceServer/ContactMgr/QelCsContactMgr.h"
#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavo.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Utils/QelString.h"

// Declared ahead because the handler types below take a client pointer, while the client itself
// embeds the handler table by value and so needs that table complete first.
struct QelCsRavoClient;

// A received command: valid only until its handler returns; every answer is
// sent from within the handler.
struct QelCsRavoRequest
{
    // The two fields together are the return address of an answer: the connection the command came
    // in on and the number the manager uses to pair the reply. An answer built from one command's
    // connection and another's number would not be matched.
    QelCsConnMgrConn* connection;
    QelUint messageId;
};

// Fills storage supplied by the caller, so a request can live on the stack for just the length of
// one handler call.
QelCsRavoRequest* QelCsRavoRequestConstruct(QelCsRavoRequest* request, QelCsConnMgrConn* connection,
                                            QelUint messageId);

// Notification numbers on the contact-manager side (the requestType).
enum QelCsRavoClientRequestType
{
    // The values have to stay distinct, because the request type is what tells one finished
    // transaction from another and so selects which acknowledgement handler is called.
    QELCSRAVOCLIENT_Request_Join = 1,
    QELCSRAVOCLIENT_Request_Exit = 2,
    QELCSRAVOCLIENT_Request_Heartbeat = 3,
    QELCSRAVOCLIENT_Request_EndpointChanged = 4,
    QELCSRAVOCLIENT_Request_AppEvent = 5,
    QELCSRAVOCLIENT_Request_ConnCheck = 6,
};

// Ten handlers take commands, six take acknowledgements and one reports the manager's Connect.
// Since they run on threads of two different managers and without the client lock, the table gives
// no mutual exclusion: state the owner shares between handlers needs the owner's own lock. In
// return, a handler can call back into the client without already holding its mutex.
struct QelCsRavoClientCallbacks
{
    void (*StartUpdates)(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request);
    void (*JoinConf)(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request,
                     const QelString* conferenceId, const QelString* displayName, uint8_t resume,
                     const QelString* routerId, const QelString* routerAddress,
                     const QelString* routerInfo, const QelDataBuffer* appInfo);
    void (*LeaveConf)(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request);
    void (*StartRing)(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request,
                      const QelString* source, QelUint duration, const QelDataBuffer* ringInfo);
    void (*StopRing)(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request);
    void (*StartAlert)(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request,
                       const QelString* target, const QelDataBuffer* alertInfo);
    void (*StopAlert)(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request,
                      QelCsRavoParserStopAlertReasonType reason);
    // The only command whose answer carries state instead of a result code; see the arguments of
    // its response function.
    void (*EndpointStatus)(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request);
    void (*AppMsg)(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request,
                   const QelDataBuffer* message);
    void (*Reset)(QelCsRavoClient* client, void* userData, QelCsRavoRequest* request,
                  QelCsRavoParserResetReasonType resetType);
    // Test received before using the arguments after it: they describe the manager's reply, and
    // there is none to describe when no acknowledgement came. The same order applies to the other
    // acknowledgement handlers.
    void (*JoinAck)(QelCsRavoClient* client, void* userData, void* context, uint8_t received,
                    QelCsRavoParserRejectCodeType rejectCode, const QelString* sysVersion,
                    const QelString* sessionId, const QelString* participantId);
    void (*ExitAck)(QelCsRavoClient* client, void* userData, void* context, uint8_t received);
    void (*HeartbeatAck)(QelCsRavoClient* client, void* userData, void* context, uint8_t received,
                         QelCsRavoParserHeartbeatStatusType status);
    void (*EndpointChangedAck)(QelCsRavoClient* client, void* userData, void* context,
                               uint8_t received, QelCsRavoParserResultCodeType resultCode);
    void (*AppEventAck)(QelCsRavoClient* client, void* userData, void* context, uint8_t received,
                        QelCsRavoParserResultCodeType resultCode);
    void (*ConnCheckAck)(QelCsRavoClient* client, void* userData, void* context, uint8_t received,
                         const QelString* zmId, const QelString* localAddress);
    // Has no request argument, unlike the commands, so the owner cannot answer from here; accepted
    // tells it how the Connect was already decided.
    void (*Connect)(QelCsRavoClient* client, void* userData, const QelString* endpointId,
                    const QelString* zmId, const QelString* localAddress, uint8_t accepted);
};

struct QelCsRavoClient
{
    // This and the next three fields stand above the mutex and are not covered by it. A new field
    // that changes while the client is running belongs below it.
    QelString sysVersion;
    QelString endpointId;
    void* userData;
    QelCsRavoClientCallbacks callbacks;
    QelMutex mutex; // the client lock; guards everything below
    QelCsContactMgr contactMgr;
    // Taking a number and advancing the counter must happen as one step under the client lock.
    // Otherwise two notifications sent from different threads could share an id, and an
    // acknowledgement could be paired with the wrong one.
    QelUint nextMessageId;
    // Acts as the lifetime flag of the next two strings. While it is 0 they are raw memory, so
    // they must be neither read, assigned nor destructed; set and clear it in the same locked
    // section that constructs or destructs them.
    uint8_t zmAddressSet;
    QelString zmId;      // constructed only while zmAddressSet
    QelString zmAddress; // likewise
    QelString zmHostName;
    uint8_t secure;
    uint8_t tls12Only;
    // Set by the registration start from its settings before it changes
    // the manager address.
    uint8_t verifyZm;
    // Read and write this together with the connection id below under one hold of the lock, so
    // that a result is not combined with the id of a different connection.
    uint8_t verified;
    uint64_t verifiedConnId;
    // Each flag belongs to the string in the same position on the next line. With hasCert 1 and
    // hasKeyPassword 0, for instance, cleanup destructs cert but must leave keyPassword alone, as
    // it was never constructed.
    uint8_t hasCaList, hasCert, hasPrivateKey, hasKeyPassword;
    QelString caList, cert, privateKey, keyPassword; // each constructed only while present
    // The client holds a reference here, so replacing or clearing the pointer has to give that
    // reference up, and code using the contact after releasing the lock needs one of its own.
    QelCsContactMgrContact* zmContact;               // referenced, or NULL
};

// ---------------------------------------------------------------- life cycle
QelCsRavoClient*
QelCsRavoClientConstruct(QelCsRavoClient* client, const QelString* sysVersion,
                         const QelString* endpointId, QelTimerManager* timerManager,
                         size_t numSocketEngines, int32_t socketEnginePriority,
                         const QelCsConnMgrProxyInfo* proxyInfo, int32_t precedence, bool enableTls,
                         const QelCsRavoClientCallbacks* callbacks, void* userData);
void QelCsRavoClientDestruct(QelCsRavoClient* client);
void QelCsRavoClientStart(QelCsRavoClient* client);
void QelCsRavoClientStop(QelCsRavoClient* client);
bool QelCsRavoClientAddListenAddress(QelCsRavoClient* client, const QelSocketAddress* address);
bool QelCsRavoClientAddListenAddressSecure(QelCsRavoClient* client, const QelSocketAddress* address,
                                           const QelString* cert, const QelString* privateKey,
                                           const QelString* keyPassword, const QelString* caList,
                                           uint8_t tls12Only);

// ---------------------------------------------------------------- manager address
bool QelCsRavoClientChangeZmAddress(QelCsRavoClient* client, const QelString* zmId,
                                    const QelString* zmAddress);
// Takes the same address pair as the plain variant plus the TLS material, which the client keeps
// in its optional strings with their presence flags.
bool QelCsRavoClientChangeZmAddressSecure(QelCsRavoClient* client, const QelString* zmId,
                                          const QelString* zmAddress, const QelString* caList,
                                          const QelString* cert, const QelString* privateKey,
                                          const QelString* keyPassword, uint8_t tls12Only);
void QelCsRavoClientDisconnectZm(QelCsRavoClient* client);
// The answer is a snapshot: the flag lies under the client lock and a later address change can
// alter it.
bool QelCsRavoClientIsSecure(QelCsRavoClient* client);
// Returns a pointer, not a copy, so use it only while the client exists.
const QelString* QelCsRavoClientGetSysVersion(QelCsRavoClient* client);
const QelString* QelCsRavoClientGetEpId(QelCsRavoClient* client);

// ---------------------------------------------------------------- notifications
bool QelCsRavoClientJoin(QelCsRavoClient* client, void* context, const QelString* localAddress,
                         const QelString* sessionId, const QelString* endpointName,
                         const QelString* locationTag, const QelString* externalAddress,
                         QelUint heartbeatTimeout);
bool QelCsRavoClientExit(QelCsRavoClient* client, void* context);
bool QelCsRavoClientHeartbeat(QelCsRavoClient* client, void* context);
bool QelCsRavoClientConnCheck(QelCsRavoClient* client, void* context);
// The six state arguments after context are the same, in the same order, as those of the endpoint
// status response. A change to the reported state has to be made in both.
bool QelCsRavoClientEndpointChanged(QelCsRavoClient* client, void* context,
                                    const QelString* conferenceId, const QelString* routerId,
                                    uint8_t ringing, QelCsRavoParserLastRingReasonType lastRing,
                                    uint8_t alerting, QelCsRavoParserLastAlertReasonType lastAlert);
bool QelCsRavoClientAppEvent(QelCsRavoClient* client, void* context, const QelDataBuffer* data);

// ---------------------------------------------------------------- responses
bool QelCsRavoClientStartUpdatesResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                         QelCsRavoParserResultCodeType resultCode);
bool QelCsRavoClientJoinConfResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                     QelCsRavoParserResultCodeType resultCode);
bool QelCsRavoClientLeaveConfResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                      QelCsRavoParserResultCodeType resultCode);
bool QelCsRavoClientStartRingResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                      QelCsRavoParserResultCodeType resultCode);
bool QelCsRavoClientStopRingResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                     QelCsRavoParserResultCodeType resultCode);
bool QelCsRavoClientStartAlertResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                       QelCsRavoParserResultCodeType resultCode);
bool QelCsRavoClientStopAlertResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                      QelCsRavoParserResultCodeType resultCode);
bool QelCsRavoClientResetResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                  QelCsRavoParserResultCodeType resultCode);
bool QelCsRavoClientEndpointStatusResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                           const QelString* conferenceId, const QelString* routerId,
                                           uint8_t ringing,
                                           QelCsRavoParserLastRingReasonType lastRing,
                                           uint8_t alerting,
                                           QelCsRavoParserLastAlertReasonType lastAlert);
// Carries a data buffer besides the result code, which the other result-code answers do not.
bool QelCsRavoClientAppMsgResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                   QelCsRavoParserResultCodeType resultCode,
                                   const QelDataBuffer* resultData);
// Answers the manager's Connect with a yes or no flag instead of a result code. It needs a
// request, which the Connect handler is not given.
bool QelCsRavoClientConnectResponse(QelCsRavoClient* client, QelCsRavoRequest* request,
                                    uint8_t connectOk);
