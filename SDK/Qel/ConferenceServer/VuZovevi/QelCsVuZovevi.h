/*
 * Declares an endpoint's registration object, its states and status values, the owner's callback
 * table and the functions that drive it. A caller constructs the object in its own storage, gives
 * it a manager address and starts it; the manager's answers then move the state through Joining
 * and WaitStartUpdating, and its StartUpdates command leads to Running. State says how far the
 * registration has come, status how well it is going, and the two change independently. Commands
 * that need a verdict hand the owner a request, which goes back through the matching Response
 * function.
 */
#pragma once
// The endpoint's registration with the ZeltoManager: it owns one RAVO client
// and decides what to send and when (Join, or ConnCheck then Join; the
// heartbeat every 10 s; a re-join with a random back-off after a lost
// connection; Exit) and how to answer the manager's commands. Progress is
// reported as a status value through the owner's callback table.
//
// The heartbeat timer and every timer of the RAVO client run on a private
// timer loop ("VuZovevi Timer Manager", one thread at the highest priority).
// One recursive lock guards the state machine; the RAVO client is called
// with it held, and callbacks 1 to 11 run without it.
#include <cstdint>

#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavoClient.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTimerLoop.h"

enum QelCsVuZoveviState
{
    QELCSVUZOVEVI_State_NotStarted = 0,
    // Start without a manager address waits here until a manager connects; a Connect that names
    // this endpoint leads on to Joining.
    QELCSVUZOVEVI_State_WaitConnect = 1,
    // Covers both the ConnCheck and the Join. Trouble reaching the manager shows in the status
    // (NoComms, ContactLost) while the state stays here and the attempts go on.
    QELCSVUZOVEVI_State_Joining = 2,
    // The Join was acknowledged but StartUpdates has not come yet. JoinConf and LeaveConf are
    // rejected in this state, while EndpointStatus and AppMsg are served.
    QELCSVUZOVEVI_State_WaitStartUpdating = 3,
    QELCSVUZOVEVI_State_Running = 4,
    QELCSVUZOVEVI_State_WaitExitAck = 5,
    // The registration has ended, for example by an acknowledged or failed Exit, a bad JoinAck
    // code, a Reset or a Connect for another endpoint id; the status holds the reason.
    QELCSVUZOVEVI_State_Idle = 6,
    QELCSVUZOVEVI_State_Disconnected = 7,
    QELCSVUZOVEVI_State_Stopped = 8,
};

enum QelCsVuZoveviStatus
{
    QELCSVUZOVEVI_Status_OK = 0,
    QELCSVUZOVEVI_Status_ContactLost = 1,
    QELCSVUZOVEVI_Status_ZmSysErr = 2,
    QELCSVUZOVEVI_Status_NoComms = 3,
    QELCSVUZOVEVI_Status_LongAuthWait = 4,
    QELCSVUZOVEVI_Status_BadConnect = 5,
    QELCSVUZOVEVI_Status_BadVersion = 6,
    QELCSVUZOVEVI_Status_BadSessionId = 7,
    QELCSVUZOVEVI_Status_ExitAcked = 8,
    QELCSVUZOVEVI_Status_ExitFailed = 9,
    QELCSVUZOVEVI_Status_BadComms = 10,
    QELCSVUZOVEVI_Status_RebootRequested = 11,
    QELCSVUZOVEVI_Status_ShutdownRequested = 12,
    QELCSVUZOVEVI_Status_RestartRequested = 13,
    QELCSVUZOVEVI_Status_ClearRequested = 14,
    QELCSVUZOVEVI_Status_InternalError = 15,
};

struct QelCsVuZovevi;

// Tables are filled by position, so the member order is part of the contract. StartUpdates,
// LeaveConf and StopRing have the same signature, and swapping them would still compile.
struct QelCsVuZoveviCallbacks
{
    void (*StartUpdates)(QelCsVuZovevi* ep, void* userData);
    void (*JoinConf)(QelCsVuZovevi* ep, void* userData, QelCsRavoRequest* request,
                     const QelString* conferenceId, const QelString* displayName, uint8_t resume,
                     const QelString* routerId, const QelString* routerAddress,
                     const QelString* routerInfo, const QelDataBuffer* appInfo);
    void (*LeaveConf)(QelCsVuZovevi* ep, void* userData);
    void (*StartRing)(QelCsVuZovevi* ep, void* userData, QelCsRavoRequest* request,
                      const QelString* source, QelUint duration, const QelDataBuffer* ringInfo);
    void (*StopRing)(QelCsVuZovevi* ep, void* userData);
    void (*StartAlert)(QelCsVuZovevi* ep, void* userData, QelCsRavoRequest* request,
                       const QelString* target, const QelDataBuffer* alertInfo);
    void (*StopAlert)(QelCsVuZovevi* ep, void* userData, QelCsRavoParserStopAlertReasonType reason);
    // The pointers are outputs: the owner writes its current values through them, and they go into
    // the response to the manager.
    void (*EndpointStatus)(QelCsVuZovevi* ep, void* userData, QelString* conferenceId,
                           QelString* routerId, uint8_t* ringing,
                           QelCsRavoParserLastRingReasonType* lastRing, uint8_t* alerting,
                           QelCsRavoParserLastAlertReasonType* lastAlert);
    void (*AppMsg)(QelCsVuZovevi* ep, void* userData, QelCsRavoRequest* request,
                   const QelDataBuffer* message);
    void (*EndpointChanged)(QelCsVuZovevi* ep, void* userData, void* context, uint8_t received);
    // A reply can arrive and still be a refusal: received 1 with accepted 0 means the manager
    // answered but did not take the event.
    void (*AppEvent)(QelCsVuZovevi* ep, void* userData, void* context, uint8_t received,
                     uint8_t accepted);
    // Tells of status changes only. Moving from Joining to Running with the status at OK
    // throughout causes no call, so an owner that needs the state asks GetStatus.
    void (*StatusChanged)(QelCsVuZovevi* ep, void* userData, QelCsVuZoveviStatus status,
                          QelCsVuZoveviState state);
};

// An optional string: constructed while present.
struct QelCsVuZoveviOptionalString
{
    uint8_t present;
    QelString text;
};

struct QelCsVuZovevi
{
    void* userData;
    QelTimerLoop timerLoop;
    QelTimerManager* timerManager; // the loop's, or the one a test drives
    uint8_t ownLoop;
    QelCsVuZoveviCallbacks callbacks;
    QelCsVuZoveviOptionalString endpointName, locationTag, externalAddress, localAddress;
    QelUint heartbeatTimeoutSeconds; // as given, for the Join
    // Derived from the seconds given: 0 becomes 40 s and values below 20 are raised to 20 s, so 5
    // gives 20 s and 300 stays 300 s.
    QelTime heartbeatTimeout;
    QelMutex mutex; // guards everything below
    QelCsRavoClient ravoClient;
    QelTimer heartbeatTimer;
    QelString sessionId, serverSysVersion, participantId, expectedEndpointId;
    uint8_t hasSessionId, hasServerSysVersion, hasParticipantId;
    QelCsVuZoveviState state;
    QelCsVuZoveviStatus status;
    uint8_t connectToZm;
    uint8_t authorized;
    QelTime joinAcceptedTime, lastHeartbeatAckTime, joinStartTime;
    // Set while an acknowledgement is awaited. A Join that could not be sent must clear its flag
    // again, or the next tick would take it for one still under way.
    uint8_t heartbeatOutstanding, joinOutstanding;
    QelCsVuZoveviStatus pendingJoinStatus;
    // Counts the due ticks during an outage and decides which of them attempt a send. It returns
    // to 0 once a tick finds the status at OK or LongAuthWait.
    QelUint backoffCount;
};

// ---------------------------------------------------------------- module
bool QelCsVuZoveviInitialize();
void QelCsVuZoveviUninitialize();
QelLogCategory QelCsVuZoveviGetLog();
const QelString* QelCsVuZoveviGetRavoVersionStr();

// ---------------------------------------------------------------- life cycle
QelCsVuZovevi*
QelCsVuZoveviConstruct(QelCsVuZovevi* ep, const QelString* sysVersion, const QelString* endpointId,
                       const QelString* endpointName, const QelString* locationTag,
                       const QelString* externalAddress, const QelString* localAddress,
                       QelUint heartbeatTimeoutSeconds, const QelCsConnMgrProxyInfo* transportInfo,
                       int32_t ipPrecedence, uint8_t useTls,
                       const QelCsVuZoveviCallbacks* callbacks, void* userData);
void QelCsVuZoveviDestruct(QelCsVuZovevi* ep);
// Returns true even when it has no effect, as after Stop, which is final.
bool QelCsVuZoveviStart(QelCsVuZovevi* ep);
void QelCsVuZoveviStop(QelCsVuZovevi* ep);

// ---------------------------------------------------------------- manager address
bool QelCsVuZoveviAddListenAddress(QelCsVuZovevi* ep, const QelSocketAddress* address);
bool QelCsVuZoveviAddListenAddressSecure(QelCsVuZovevi* ep, const QelSocketAddress* address,
                                         const QelString* cert, const QelString* privateKey,
                                         const QelString* keyPassword, const QelString* caList,
                                         uint8_t tls12Only);
bool QelCsVuZoveviChangeZmAddress(QelCsVuZovevi* ep, const QelString* zmId,
                                  const QelString* address);
// The host part of the address is also the name that the manager's certificate must carry. The
// certificate, key and password of the endpoint itself may be NULL.
bool QelCsVuZoveviChangeZmAddressSecure(QelCsVuZovevi* ep, const QelString* zmId,
                                        const QelString* address, const QelString* caFile,
                                        const QelString* cert, const QelString* privateKey,
                                        const QelString* keyPassword, uint8_t tls12Only);

// ---------------------------------------------------------------- sending
bool QelCsVuZoveviExit(QelCsVuZovevi* ep);
// True means the message was taken for sending; whether the manager received it is told later
// through the EndpointChanged callback.
bool QelCsVuZoveviSendEndpointChanged(QelCsVuZovevi* ep, void* context,
                                      const QelString* conferenceId, const QelString* routerId,
                                      uint8_t ringing, QelCsRavoParserLastRingReasonType lastRing,
                                      uint8_t alerting,
                                      QelCsRavoParserLastAlertReasonType lastAlert);
bool QelCsVuZoveviSendAppEvent(QelCsVuZovevi* ep, void* context, const QelDataBuffer* data);

// ---------------------------------------------------------------- answers
bool QelCsVuZoveviJoinConfResponse(QelCsVuZovevi* ep, QelCsRavoRequest* request, bool accept);
bool QelCsVuZoveviStartRingResponse(QelCsVuZovevi* ep, QelCsRavoRequest* request, bool accept);
bool QelCsVuZoveviStartAlertResponse(QelCsVuZovevi* ep, QelCsRavoRequest* request, bool accept);
bool QelCsVuZoveviAppMsgResponse(QelCsVuZovevi* ep, QelCsRavoRequest* request, bool accept,
                                 const QelDataBuffer* resultData);

// ---------------------------------------------------------------- queries
QelCsVuZoveviStatus QelCsVuZoveviGetStatus(QelCsVuZovevi* ep, QelCsVuZoveviState* statePtr);
// Gives the id that a refused Connect named instead of ours. The caller constructs out beforehand
// and destructs it afterwards.
QelString* QelCsVuZoveviGetExpectedEndpointId(QelCsVuZovevi* ep, QelString* out);
QelString* QelCsVuZoveviGetParticipantId(QelCsVuZovevi* ep, QelString* out);
QelString* QelCsVuZoveviGetServerSysVersion(QelCsVuZovevi* ep, QelString* out);
// Takes an int so that values outside the enum can be passed too; -1 yields the Undefined text.
const char* QelCsVuZoveviStatusStr(int status);
const char* QelCsVuZoveviStateStr(int state);
const char* QelCsVuZoveviLastRingStr(int lastRing);
const char* QelCsVuZoveviLastAlertStr(int lastAlert);
