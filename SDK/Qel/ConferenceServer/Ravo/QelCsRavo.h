#pragma once
// RAVO messages: the protocol version and compatibility mode, one builder per
// message kind (arguments to one line of XML) and the message record with
// its typed getters (received text to values). Connections, contacts and
// message ids are the caller's business.
//
// Enumerations are the binding's numbers (QelCsRavoParser.h); a received
// text that matches no value of its enumeration, or a required value that
// never came, reads as -1, which readers handle as "something else".
#include "QelCsRavoParser.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTypes.h"
#include "SDK/Qel/Utils/QelString.h"

// ---------------------------------------------------------------- module
#define QELCSRAVO_VERSION "1.6.2"
// Compatibility modes: the current protocol, and the older managers that
// speak "1.05" and "1.06".
#define QELCSRAVO_MODE_CURRENT 0u
#define QELCSRAVO_MODE_1_05 204u
#define QELCSRAVO_MODE_1_06 214u
// The smallest heartbeat timeout (seconds) a Join notification carries.
#define QELCSRAVO_MIN_HEARTBEAT_TIMEOUT 20u

bool QelCsRavoInitialize();
void QelCsRavoUninitialize();
QelLogCategory QelCsRavoGetLog();

const char* QelCsRavoGetVersion();
const QelString* QelCsRavoGetVersionStr();
void QelCsRavoGetVersionNums(QelUint* first, QelUint* second, QelUint* third, QelUint* fourth);
bool QelCsRavoVersionStrToNums(const QelString* text, QelUint* first, QelUint* second,
                               QelUint* third, QelUint* fourth);
bool QelCsRavoVersionCheck(const QelString* text);
bool QelCsRavoSetCompatibilityMode(QelUint mode);
QelUint QelCsRavoGetCompatibilityMode();
bool QelCsRavoOverrideVersionStr(QelUint mode);

// ---------------------------------------------------------------- builders
// Each constructs `out` (default allocator) with the whole document and
// returns it, or returns NULL with `out` unconstructed. `out` and `senderId`
// are always required. An optional string or buffer is written only when
// given and non-empty.

// The common steps: wrap an inner choice into its holder, the content and
// the root message, and write it.
QelString* QelCsRavoCommandConstruct(QelString* out, QelUint idNum, const QelString* senderId,
                                     const QelCsRavoParserCommand* command);
QelString* QelCsRavoResponseConstruct(QelString* out, QelUint idNum, const QelString* senderId,
                                      const QelCsRavoParserResponse* response);
QelString* QelCsRavoNotificationConstruct(QelString* out, QelUint idNum, const QelString* senderId,
                                          const QelCsRavoParserNotification* notification);
QelString* QelCsRavoAcknowledgementConstruct(QelString* out, QelUint idNum,
                                             const QelString* senderId,
                                             const QelCsRavoParserAcknowledgement* acknowledgement);

// Commands.
QelString* QelCsRavoConnectCommandConstruct(QelString* out, QelUint idNum,
                                            const QelString* senderId, const QelString* endpointId);
QelString* QelCsRavoStartUpdatesCommandConstruct(QelString* out, QelUint idNum,
                                                 const QelString* senderId);
QelString* QelCsRavoJoinConfCommandConstruct(
    QelString* out, QelUint idNum, const QelString* senderId, const QelString* conferenceId,
    const QelString* displayName, QelBool resume, const QelString* routerId,
    const QelString* routerAddress, const QelString* routerInfo, const QelDataBuffer* appInfo);
QelString* QelCsRavoLeaveConfCommandConstruct(QelString* out, QelUint idNum,
                                              const QelString* senderId);
QelString* QelCsRavoStartRingCommandConstruct(QelString* out, QelUint idNum,
                                              const QelString* senderId, const QelString* source,
                                              QelUint duration, const QelDataBuffer* ringInfo);
QelString* QelCsRavoStopRingCommandConstruct(QelString* out, QelUint idNum,
                                             const QelString* senderId);
QelString* QelCsRavoStartAlertCommandConstruct(QelString* out, QelUint idNum,
                                               const QelString* senderId, const QelString* target,
                                               const QelDataBuffer* alertInfo);
QelString* QelCsRavoStopAlertCommandConstruct(QelString* out, QelUint idNum,
                                              const QelString* senderId,
                                              QelCsRavoParserStopAlertReasonType reason);
QelString* QelCsRavoEndpointStatusCommandConstruct(QelString* out, QelUint idNum,
                                                   const QelString* senderId);
QelString* QelCsRavoAppMsgCommandConstruct(QelString* out, QelUint idNum, const QelString* senderId,
                                           const QelDataBuffer* message);
QelString* QelCsRavoResetCommandConstruct(QelString* out, QelUint idNum, const QelString* senderId,
                                          QelCsRavoParserResetReasonType resetType);

// Responses.
QelString* QelCsRavoConnectResponseConstruct(QelString* out, QelUint idNum,
                                             const QelString* senderId, QelBool connectOk);
QelString* QelCsRavoStartUpdatesResponseConstruct(QelString* out, QelUint idNum,
                                                  const QelString* senderId,
                                                  QelCsRavoParserResultCodeType resultCode);
QelString* QelCsRavoJoinConfResponseConstruct(QelString* out, QelUint idNum,
                                              const QelString* senderId,
                                              QelCsRavoParserResultCodeType resultCode);
QelString* QelCsRavoLeaveConfResponseConstruct(QelString* out, QelUint idNum,
                                               const QelString* senderId,
                                               QelCsRavoParserResultCodeType resultCode);
QelString* QelCsRavoStartRingResponseConstruct(QelString* out, QelUint idNum,
                                               const QelString* senderId,
                                               QelCsRavoParserResultCodeType resultCode);
QelString* QelCsRavoStopRingResponseConstruct(QelString* out, QelUint idNum,
                                              const QelString* senderId,
                                              QelCsRavoParserResultCodeType resultCode);
QelString* QelCsRavoStartAlertResponseConstruct(QelString* out, QelUint idNum,
                                                const QelString* senderId,
                                                QelCsRavoParserResultCodeType resultCode);
QelString* QelCsRavoStopAlertResponseConstruct(QelString* out, QelUint idNum,
                                               const QelString* senderId,
                                               QelCsRavoParserResultCodeType resultCode);
QelString* QelCsRavoEndpointStatusResponseConstruct(
    QelString* out, QelUint idNum, const QelString* senderId, const QelString* conferenceId,
    const QelString* routerId, QelBool ringing, QelCsRavoParserLastRingReasonType lastRing,
    QelBool alerting, QelCsRavoParserLastAlertReasonType lastAlert);
QelString* QelCsRavoAppMsgResponseConstruct(QelString* out, QelUint idNum,
                                            const QelString* senderId,
                                            QelCsRavoParserResultCodeType resultCode,
                                            const QelDataBuffer* resultData);
QelString* QelCsRavoResetResponseConstruct(QelString* out, QelUint idNum, const QelString* senderId,
                                           QelCsRavoParserResultCodeType resultCode);

// Notifications. The Join notification writes the given system version,
// external address and heartbeat timeout (raised to at least 20 seconds; 0
// leaves it out) only in the current mode; older modes carry the RAVO
// version instead and neither of the other two. ConnCheck does not exist in
// mode 204 and returns NULL there.
QelString* QelCsRavoJoinNotificationConstruct(
    QelString* out, QelUint idNum, const QelString* senderId, const QelString* systemVersion,
    const QelString* localAddress, const QelString* sessionId, const QelString* endpointName,
    const QelString* locationTag, const QelString* externalAddress, QelUint heartbeatTimeout);
QelString* QelCsRavoExitNotificationConstruct(QelString* out, QelUint idNum,
                                              const QelString* senderId);
QelString* QelCsRavoHeartbeatNotificationConstruct(QelString* out, QelUint idNum,
                                                   const QelString* senderId);
QelString* QelCsRavoConnCheckNotificationConstruct(QelString* out, QelUint idNum,
                                                   const QelString* senderId);
QelString* QelCsRavoEndpointChangedNotificationConstruct(
    QelString* out, QelUint idNum, const QelString* senderId, const QelString* conferenceId,
    const QelString* routerId, QelBool ringing, QelCsRavoParserLastRingReasonType lastRing,
    QelBool alerting, QelCsRavoParserLastAlertReasonType lastAlert);
QelString* QelCsRavoAppEventNotificationConstruct(QelString* out, QelUint idNum,
                                                  const QelString* senderId,
                                                  const QelDataBuffer* event);

// Acknowledgements.
QelString* QelCsRavoJoinAcknowledgementConstruct(QelString* out, QelUint idNum,
                                                 const QelString* senderId,
                                                 QelCsRavoParserRejectCodeType rejectCode,
                                                 const QelString* systemVersion,
                                                 const QelString* sessionId,
                                                 const QelString* participantId);
QelString* QelCsRavoExitAcknowledgementConstruct(QelString* out, QelUint idNum,
                                                 const QelString* senderId);
QelString* QelCsRavoHeartbeatAcknowledgementConstruct(QelString* out, QelUint idNum,
                                                      const QelString* senderId,
                                                      QelCsRavoParserHeartbeatStatusType status);
QelString*
QelCsRavoEndpointChangedAcknowledgementConstruct(QelString* out, QelUint idNum,
                                                 const QelString* senderId,
                                                 QelCsRavoParserResultCodeType resultCode);
QelString* QelCsRavoAppEventAcknowledgementConstruct(QelString* out, QelUint idNum,
                                                     const QelString* senderId,
                                                     QelCsRavoParserResultCodeType resultCode);
QelString* QelCsRavoConnCheckAcknowledgementConstruct(QelString* out, QelUint idNum,
                                                      const QelString* senderId);

// A message error in place of an answer.
QelString* QelCsRavoErrorConstruct(QelString* out, QelUint idNum, const QelString* senderId,
                                   QelCsRavoParserMessageErrorType error);

// ---------------------------------------------------------------- reading
// A received message. Every pointer points into the parsed root and stays
// valid until QelCsRavoMessageDestruct.
struct QelCsRavoMessage
{
    QelCsRavoParserMessage* root; // owned; NULL when not constructed
    QelCsRavoParserContent* content;
    QelString* version;
    QelString* senderId;
    QelUint* messageId;
    QelInt messageType; // the content's selector: QELCSRAVOPARSERCONTENT_Command ... _MessageError
    // Types 1-4: the selector of the inner choice (0 for an empty holder, the
    // wildcard's number for an element of an unknown name); type 5: the
    // message error value.
    QelInt subType;
    void* alternative; // the inner choice record of types 1-4
};

// Parses `length` bytes of text (no terminating NUL needed).
QelCsRavoMessage* QelCsRavoMessageConstruct(QelCsRavoMessage* msg, const char* text, size_t length);
void QelCsRavoMessageDestruct(QelCsRavoMessage* msg);
bool QelCsRavoMessageGetInfo(const QelCsRavoMessage* msg, const QelString** version,
                             const QelString** senderId, QelUint* messageId, QelInt* type);

// Getters: each succeeds only on its own message type and sub-type. Strings
// and buffers come back as pointers into the message (NULL when an optional
// one is absent); booleans, numbers and enumerations as values (absent
// optional ones as the default the protocol gives them). A required string
// or byte payload that is empty, as a missing one reads, refuses the message.
bool QelCsRavoMessageGetCommandConnect(const QelCsRavoMessage* msg, const QelString** endpointId);
bool QelCsRavoMessageGetCommandStartUpdates(const QelCsRavoMessage* msg);
bool QelCsRavoMessageGetCommandJoinConf(const QelCsRavoMessage* msg, const QelString** conferenceId,
                                        const QelString** displayName, QelBool* resume,
                                        const QelString** routerId, const QelString** routerAddress,
                                        const QelString** routerInfo,
                                        const QelDataBuffer** appInfo);
bool QelCsRavoMessageGetCommandLeaveConf(const QelCsRavoMessage* msg);
bool QelCsRavoMessageGetCommandStartRing(const QelCsRavoMessage* msg, const QelString** source,
                                         QelUint* duration, const QelDataBuffer** ringInfo);
bool QelCsRavoMessageGetCommandStopRing(const QelCsRavoMessage* msg);
bool QelCsRavoMessageGetCommandStartAlert(const QelCsRavoMessage* msg, const QelString** target,
                                          const QelDataBuffer** alertInfo);
bool QelCsRavoMessageGetCommandStopAlert(const QelCsRavoMessage* msg,
                                         QelCsRavoParserStopAlertReasonType* reason);
bool QelCsRavoMessageGetCommandEndpointStatus(const QelCsRavoMessage* msg);
bool QelCsRavoMessageGetCommandAppMsg(const QelCsRavoMessage* msg, const QelDataBuffer** message);
bool QelCsRavoMessageGetCommandReset(const QelCsRavoMessage* msg,
                                     QelCsRavoParserResetReasonType* resetType);

bool QelCsRavoMessageGetResponseConnect(const QelCsRavoMessage* msg, QelBool* connectOk);
bool QelCsRavoMessageGetResponseStartUpdates(const QelCsRavoMessage* msg,
                                             QelCsRavoParserResultCodeType* resultCode);
bool QelCsRavoMessageGetResponseJoinConf(const QelCsRavoMessage* msg,
                                         QelCsRavoParserResultCodeType* resultCode);
bool QelCsRavoMessageGetResponseLeaveConf(const QelCsRavoMessage* msg,
                                          QelCsRavoParserResultCodeType* resultCode);
bool QelCsRavoMessageGetResponseStartRing(const QelCsRavoMessage* msg,
                                          QelCsRavoParserResultCodeType* resultCode);
bool QelCsRavoMessageGetResponseStopRing(const QelCsRavoMessage* msg,
                                         QelCsRavoParserResultCodeType* resultCode);
bool QelCsRavoMessageGetResponseStartAlert(const QelCsRavoMessage* msg,
                                           QelCsRavoParserResultCodeType* resultCode);
bool QelCsRavoMessageGetResponseStopAlert(const QelCsRavoMessage* msg,
                                          QelCsRavoParserResultCodeType* resultCode);
bool QelCsRavoMessageGetResponseEndpointStatus(const QelCsRavoMessage* msg,
                                               const QelString** conferenceId,
                                               const QelString** routerId, QelBool* ringing,
                                               QelCsRavoParserLastRingReasonType* lastRing,
                                               QelBool* alerting,
                                               QelCsRavoParserLastAlertReasonType* lastAlert);
bool QelCsRavoMessageGetResponseAppMsg(const QelCsRavoMessage* msg,
                                       QelCsRavoParserResultCodeType* resultCode,
                                       const QelDataBuffer** resultData);
bool QelCsRavoMessageGetResponseReset(const QelCsRavoMessage* msg,
                                      QelCsRavoParserResultCodeType* resultCode);

// A heartbeat timeout below 20 seconds (but not 0) reads as 20.
bool QelCsRavoMessageGetNotificationJoin(
    const QelCsRavoMessage* msg, const QelString** version, const QelString** localAddress,
    const QelString** sessionId, const QelString** endpointName, const QelString** locationTag,
    const QelString** externalAddress, QelUint* heartbeatTimeout);
bool QelCsRavoMessageGetNotificationExit(const QelCsRavoMessage* msg);
bool QelCsRavoMessageGetNotificationHeartbeat(const QelCsRavoMessage* msg);
bool QelCsRavoMessageGetNotificationEndpointChanged(const QelCsRavoMessage* msg,
                                                    const QelString** conferenceId,
                                                    const QelString** routerId, QelBool* ringing,
                                                    QelCsRavoParserLastRingReasonType* lastRing,
                                                    QelBool* alerting,
                                                    QelCsRavoParserLastAlertReasonType* lastAlert);
bool QelCsRavoMessageGetNotificationAppEvent(const QelCsRavoMessage* msg,
                                             const QelDataBuffer** event);
bool QelCsRavoMessageGetNotificationConnCheck(const QelCsRavoMessage* msg);

bool QelCsRavoMessageGetAcknowledgementJoin(const QelCsRavoMessage* msg,
                                            QelCsRavoParserRejectCodeType* rejectCode,
                                            const QelString** version, const QelString** sessionId,
                                            const QelString** participantId);
bool QelCsRavoMessageGetAcknowledgementExit(const QelCsRavoMessage* msg);
bool QelCsRavoMessageGetAcknowledgementHeartbeat(const QelCsRavoMessage* msg,
                                                 QelCsRavoParserHeartbeatStatusType* status);
bool QelCsRavoMessageGetAcknowledgementEndpointChanged(const QelCsRavoMessage* msg,
                                                       QelCsRavoParserResultCodeType* resultCode);
bool QelCsRavoMessageGetAcknowledgementAppEvent(const QelCsRavoMessage* msg,
                                                QelCsRavoParserResultCodeType* resultCode);
bool QelCsRavoMessageGetAcknowledgementConnCheck(const QelCsRavoMessage* msg);
