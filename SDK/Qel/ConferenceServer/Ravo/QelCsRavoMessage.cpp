// Reading RAVO messages: the received text into a message record, and the
// typed getters that read one kind of message each.
#include <cstring>

#include "QelCsRavo.h"
#include "QelCsRavoInternal.h"

namespace
{

// Turns received RAVO text into a message record and reads typed values back out of it.
// Construction parses the text into a tree owned by root, checks the base fields, and caches the
// content's kind, its inner selector and a pointer to the inner choice. Each getter compares the
// cached kind and selector with its own before it reads, so a caller can take the type from the
// info function and then try the getter that fits. Strings and payloads are handed out as
// pointers, and only root is ever released, so they must not be used after the record is
// destructed.
const char* Text(const QelString* s)
{
    // A null pointer must not reach a %s in the log line, so an absent string prints as the word
    // NULL.
    return s != nullptr ? QelStringGetCStr(s) : "NULL";
}

// The inner choice of a command, response, notification or acknowledgement
// and its selector.
template <class Holder, class Choice>
void TakeInnerChoice(QelCsRavoMessage* msg, Holder* (*getHolder)(QelCsRavoParserContent*),
                     Choice* (*getChoice)(Holder*), QelInt (*getSelector)(const Choice*))
{
    // One body serves four content kinds because the accessors come in as function pointers. A
    // missing holder or choice leaves alternative NULL and subType 0, and the check at the end of
    // construction then refuses the message.
    Holder* holder = getHolder(msg->content);
    Choice* choice = holder != nullptr ? getChoice(holder) : nullptr;
    msg->alternative = choice;
    msg->subType = choice != nullptr ? getSelector(choice) : 0;
}

} // namespace

// Fills storage the caller provides and returns it, or returns NULL after logging the reason. The
// record is cleared without releasing what it held, so one that still owns a message has to be
// destructed before it is used again.
QelCsRavoMessage* QelCsRavoMessageConstruct(QelCsRavoMessage* msg, const char* text, size_t length)
{
    const char* name = "RavoMessageConstruct";
    if (msg == nullptr || text == nullptr)
    {
        // This refusal leaves the record untouched. The later ones all leave root NULL, which
        // makes a following destruct do nothing.
        QELCSRAVO_FAILED(name, QELCSRAVO_MISSING);
        return nullptr;
    }
    // Clearing comes before parsing so that a parse failure leaves root NULL, and so that
    // alternative stays NULL for the kinds that never set it.
    std::memset(static_cast<void*>(msg), 0, sizeof *msg);
    msg->root = QelCsRavoParserMessageCreateFromXmlWithLength(text, length, QelCsRavoAllocator_());
    if (msg->root == nullptr)
    {
        QELCSRAVO_STEP_FAILED(name, "QelCsRavoParserMessageCreateFromXml");
        return nullptr;
    }
    msg->version = QelCsRavoParserMessageGetVersionWithString_(msg->root);
    msg->senderId = QelCsRavoParserMessageGetSenderIdWithString_(msg->root);
    msg->messageId = QelCsRavoParserMessageGetMessageId(msg->root);
    msg->content = QelCsRavoParserMessageGetContent(msg->root);
    // Only presence is tested here, not length. The check has to come before the rest because the
    // selector is read through content and the log line dereferences messageId.
    if (msg->version == nullptr || msg->senderId == nullptr || msg->messageId == nullptr ||
        msg->content == nullptr)
    {
        // The other pointers refer to the tree that is being destroyed. Setting root to NULL is
        // what stops the destruct function and the getters from using them, since both test root
        // first.
        QelCsRavoParserMessageDestroy(msg->root);
        msg->root = nullptr;
        QELCSRAVO_FAILED(name, "base information missing from message.");
        return nullptr;
    }
    msg->messageType = QelCsRavoParserContentGetSelector(msg->content);
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing Message %p from xml (version:%s, senderId:%s, messageId:%lu, "
                  "messageType:%d).",
                  static_cast<void*>(msg), Text(msg->version), Text(msg->senderId),
                  static_cast<unsigned long>(*msg->messageId), msg->messageType);
    bool known = true;
    // For a heartbeat notification, messageType becomes the Notification selector, subType the
    // Heartbeat selector, and alternative points to the notification choice that holds the
    // heartbeat record.
    switch (msg->messageType)
    {
    // The choice type stored in alternative is fixed by messageType: a command choice here, a
    // response choice below, and so on. The getters cast it back on that basis, so a case must not
    // store another type.
    case QELCSRAVOPARSERCONTENT_Command:
        TakeInnerChoice(msg, QelCsRavoParserContentGetCommand, QelCsRavoParserCommandsGetCommand,
                        QelCsRavoParserCommandGetSelector);
        break;
    case QELCSRAVOPARSERCONTENT_Response:
        TakeInnerChoice(msg, QelCsRavoParserContentGetResponse, QelCsRavoParserResponsesGetResponse,
                        QelCsRavoParserResponseGetSelector);
        break;
    case QELCSRAVOPARSERCONTENT_Notification:
        TakeInnerChoice(msg, QelCsRavoParserContentGetNotification,
                        QelCsRavoParserNotificationsGetNotification,
                        QelCsRavoParserNotificationGetSelector);
        break;
    case QELCSRAVOPARSERCONTENT_Acknowledgement:
        TakeInnerChoice(msg, QelCsRavoParserContentGetAcknowledgement,
                        QelCsRavoParserAcknowledgementsGetAcknowledgement,
                        QelCsRavoParserAcknowledgementGetSelector);
        break;
    case QELCSRAVOPARSERCONTENT_MessageError:
    {
        // A message error has no inner choice. Its content is a single code, which goes into
        // subType while alternative stays NULL, so the check after the switch exempts this kind
        // from needing an alternative.
        const QelCsRavoParserMessageErrorType* error =
            QelCsRavoParserContentGetMessageError(msg->content);
        // A missing code counts as unknown content, so the 0 written to subType in that case never
        // reaches a caller: the record is cleared below.
        known = error != nullptr;
        msg->subType = known ? *error : 0;
        break;
    }
    default:
        // Nothing selected, or an element of a name no version of this
        // protocol knows in place of the content.
        known = false;
        break;
    }
    // Two failures meet here: content of an unknown kind or an error without its code, and one of
    // the four wrapped kinds whose inner choice was not found.
    if (!known ||
        (msg->messageType != QELCSRAVOPARSERCONTENT_MessageError && msg->alternative == nullptr))
    {
        QelCsRavoParserMessageDestroy(msg->root);
        // The whole record is cleared, not just root, because type, subType and the base pointers
        // have been filled by now.
        std::memset(static_cast<void*>(msg), 0, sizeof *msg);
        QELCSRAVO_FAILED(name, "could not get message contents.");
        return nullptr;
    }
    return msg;
}

// Releases the tree and with it everything the getters handed out. A NULL record, one whose
// construction failed after clearing, and a second call all return early because root is NULL. The
// other fields keep their old values, so root alone tells whether the record is live.
void QelCsRavoMessageDestruct(QelCsRavoMessage* msg)
{
    if (msg == nullptr || msg->root == nullptr)
        return;
    QEL_LOG_DEBUG(QelCsRavoGetLog(), "Destructing Message %p.", static_cast<void*>(msg));
    QelCsRavoParserMessageDestroy(msg->root);
    msg->root = nullptr;
}

// Gives the base fields that construction cached, whatever the kind of message; the type tells the
// caller which group of getters applies. The id is copied, while version and sender id remain
// pointers into the record's tree. Nothing is written unless every output is given, and a refusal
// is not logged.
bool QelCsRavoMessageGetInfo(const QelCsRavoMessage* msg, const QelString** version,
                             const QelString** senderId, QelUint* messageId, QelInt* type)
{
    if (msg == nullptr || msg->root == nullptr || version == nullptr || senderId == nullptr ||
        messageId == nullptr || type == nullptr)
        return false;
    *version = msg->version;
    *senderId = msg->senderId;
    *messageId = *msg->messageId;
    *type = msg->messageType;
    return true;
}

// ---------------------------------------------------------------- getters
namespace
{

// The record of the message's alternative when the message is of the
// getter's type and sub-type and every output was given; NULL (logged)
// otherwise.
template <class Choice, class Record>
Record* Take(const char* name, const QelCsRavoMessage* msg, bool outputsGiven, QelInt type,
             QelInt subType, Record* (*get)(Choice*), const char* getName)
{
    // The root test matters even when the type matches: after a destruct, messageType and subType
    // still hold their old values and alternative points into the released tree.
    if (msg == nullptr || msg->root == nullptr || !outputsGiven || msg->messageType != type ||
        msg->subType != subType)
    {
        // The same reason is logged for a NULL or destructed record and for a missing output
        // pointer, so this line in a log does not prove that the type differed.
        QELCSRAVO_FAILED(name, "wrong message type.");
        return nullptr;
    }
    // The cast is sound only because messageType was compared first: construction stores a command
    // choice for a command, a response choice for a response. Choice is deduced from get, so a
    // getter must pass a type and an accessor that belong together.
    Record* record = get(static_cast<Choice*>(msg->alternative));
    // The selector matched but the accessor gave no record. This is logged with the accessor's
    // name, and the NULL goes on to the caller as a refusal.
    if (record == nullptr)
        QELCSRAVO_STEP_FAILED(name, getName);
    return record;
}
// Relies on variables called name and msg in the calling function. With type Command it pastes
// QELCSRAVOPARSERCONTENT_Command, and it passes the accessor twice, as a function and as text for
// the failure line.
#define RAVO_TAKE(outputsGiven, type, subType, get)                                                \
    Take(name, msg, (outputsGiven), QELCSRAVOPARSERCONTENT_##type, (subType), get, #get)

// A missing required string or payload reads as empty, which no message
// means: both refuse it.
bool Filled(const QelString* s)
{
    return s != nullptr && QelStringGetLength(s) > 0;
}
// Payloads are judged by byte count alone, so a buffer that is present but holds no bytes is
// refused like a missing one.
bool Filled(const QelDataBuffer* b)
{
    return b != nullptr && QelDataBufferGetLength(b) > 0;
}

// Passes the verdict through and logs when it is false. Getters call it after writing their
// outputs, so a false return can leave outputs set, and callers must go by the return value.
bool Complete(const char* name, bool complete)
{
    if (!complete)
        QELCSRAVO_FAILED(name, QELCSRAVO_MISSING);
    return complete;
}

// Callers name T explicitly where they pass a literal such as false, 0 or -1. Otherwise T would be
// deduced from both arguments, and the call would not compile when the literal's type differs from
// the pointed-to type.
template <class T> T ValueOr(const T* value, T absent)
{
    return value != nullptr ? *value : absent;
}

// The getters of kinds without content.
template <class Choice, class Record>
bool Bare(const char* name, const QelCsRavoMessage* msg, QelInt type, QelInt subType,
          Record* (*get)(Choice*), const char* getName)
{
    // There are no outputs to check, so true is passed for them. The record is still fetched,
    // which means a matching selector without a record is refused.
    return Take(name, msg, true, type, subType, get, getName) != nullptr;
}
// Choice is given in two spellings because the preprocessor cannot change case. For example,
// CommandLeaveConf, Command, COMMAND, LeaveConf defines QelCsRavoMessageGetCommandLeaveConf, which
// tests for QELCSRAVOPARSERCOMMAND_LeaveConf and calls QelCsRavoParserCommandGetLeaveConf.
#define RAVO_BARE_GETTER(Getter, Choice, CHOICE, Alternative)                                      \
    bool QelCsRavoMessageGet##Getter(const QelCsRavoMessage* msg)                                  \
    {                                                                                              \
        return Bare("RavoMessageGet" #Getter, msg, QELCSRAVOPARSERCONTENT_##Choice,                \
                    QELCSRAVOPARSER##CHOICE##_##Alternative,                                       \
                    QelCsRavoParser##Choice##Get##Alternative,                                     \
                    "QelCsRavoParser" #Choice "Get" #Alternative);                                 \
    }

// The getters of kinds whose only content is the optional ResultCode.
template <class Choice, class Record>
bool Result(const char* name, const QelCsRavoMessage* msg, QelInt type, QelInt subType,
            Record* (*get)(Choice*), const char* getName,
            QelCsRavoParserResultCodeType* (*getResultCode)(Record*),
            QelCsRavoParserResultCodeType* resultCode)
{
    // A NULL resultCode is refused inside Take, so the write below needs no test of its own.
    Record* record = Take(name, msg, resultCode != nullptr, type, subType, get, getName);
    if (record == nullptr)
        return false;
    *resultCode = ValueOr<QelCsRavoParserResultCodeType>(getResultCode(record),
                                                         QELCSRAVOPARSERRESULTCODETYPE_OK);
    // True means only that the message was of this kind. The code written to resultCode may still
    // report a failure, or be the OK that stands for an absent one.
    return true;
}
// Works like the bare macro, with Record added to name the type whose GetResultCode is used.
// JoinConf with JoinConfResp reads through QelCsRavoParserJoinConfRespGetResultCode.
#define RAVO_RESULT_GETTER(Getter, Choice, CHOICE, Alternative, Record)                            \
    bool QelCsRavoMessageGet##Getter(const QelCsRavoMessage* msg,                                  \
                                     QelCsRavoParserResultCodeType* resultCode)                    \
    {                                                                                              \
        return Result("RavoMessageGet" #Getter, msg, QELCSRAVOPARSERCONTENT_##Choice,              \
                      QELCSRAVOPARSER##CHOICE##_##Alternative,                                     \
                      QelCsRavoParser##Choice##Get##Alternative,                                   \
                      "QelCsRavoParser" #Choice "Get" #Alternative,                                \
                      QelCsRavoParser##Record##GetResultCode, resultCode);                         \
    }

// The endpoint status of the EndpointStatus response and the EndpointChanged
// notification.
bool ReadStatus(QelCsRavoParserEndpointStatusType* status, const QelString** conferenceId,
                const QelString** routerId, QelBool* ringing,
                QelCsRavoParserLastRingReasonType* lastRing, QelBool* alerting,
                QelCsRavoParserLastAlertReasonType* lastAlert)
{
    *conferenceId = QelCsRavoParserEndpointStatusTypeGetConferenceIdWithString_(status);
    *routerId = QelCsRavoParserEndpointStatusTypeGetRouterIdWithString_(status);
    // The pointers are kept, not just the values, because an absent flag and a flag sent as false
    // both come out as false and only the pointer tells them apart.
    const QelBool* ringingValue = QelCsRavoParserEndpointStatusTypeGetRinging(status);
    const QelBool* alertingValue = QelCsRavoParserEndpointStatusTypeGetAlerting(status);
    *ringing = ValueOr<QelBool>(ringingValue, false);
    *alerting = ValueOr<QelBool>(alertingValue, false);
    *lastRing = ValueOr<QelCsRavoParserLastRingReasonType>(
        QelCsRavoParserEndpointStatusTypeGetLastRing(status),
        QELCSRAVOPARSERLASTRINGREASONTYPE_None);
    *lastAlert = ValueOr<QelCsRavoParserLastAlertReasonType>(
        QelCsRavoParserEndpointStatusTypeGetLastAlert(status),
        QELCSRAVOPARSERLASTALERTREASONTYPE_None);
    // Only the two flags are required. With Alerting present and Ringing absent, ringing is set to
    // false, every other output is filled as well, and the result is still false. Ids and reasons
    // may be missing without a refusal.
    return ringingValue != nullptr && alertingValue != nullptr;
}

} // namespace

// ---- commands

bool QelCsRavoMessageGetCommandConnect(const QelCsRavoMessage* msg, const QelString** endpointId)
{
    const char* name = "RavoMessageGetCommandConnect";
    QelCsRavoParserConnectCom* record =
        RAVO_TAKE(endpointId != nullptr, Command, QELCSRAVOPARSERCOMMAND_Connect,
                  QelCsRavoParserCommandGetConnect);
    if (record == nullptr)
        return false;
    *endpointId = QelCsRavoParserConnectComGetEndpointIdWithString_(record);
    // The output has been written by now, so after a refusal it may hold NULL or an empty string.
    return Complete(name, Filled(*endpointId));
}

// These four commands carry nothing to read, so a true return is the whole answer.
RAVO_BARE_GETTER(CommandStartUpdates, Command, COMMAND, StartUpdates)
RAVO_BARE_GETTER(CommandLeaveConf, Command, COMMAND, LeaveConf)
RAVO_BARE_GETTER(CommandStopRing, Command, COMMAND, StopRing)
RAVO_BARE_GETTER(CommandEndpointStatus, Command, COMMAND, EndpointStatus)

bool QelCsRavoMessageGetCommandJoinConf(const QelCsRavoMessage* msg, const QelString** conferenceId,
                                        const QelString** displayName, QelBool* resume,
                                        const QelString** routerId, const QelString** routerAddress,
                                        const QelString** routerInfo, const QelDataBuffer** appInfo)
{
    const char* name = "RavoMessageGetCommandJoinConf";
    QelCsRavoParserJoinConfCom* record =
        RAVO_TAKE(conferenceId != nullptr && displayName != nullptr && resume != nullptr &&
                      routerId != nullptr && routerAddress != nullptr && routerInfo != nullptr &&
                      appInfo != nullptr,
                  Command, QELCSRAVOPARSERCOMMAND_JoinConf, QelCsRavoParserCommandGetJoinConf);
    if (record == nullptr)
        return false;
    *conferenceId = QelCsRavoParserJoinConfComGetConferenceIdWithString_(record);
    *displayName = QelCsRavoParserJoinConfComGetDisplayNameWithString_(record);
    // Kept as a pointer so that the check below can tell a missing Resume from one sent as false.
    const QelBool* resumeValue = QelCsRavoParserJoinConfComGetResume(record);
    *resume = ValueOr<QelBool>(resumeValue, false);
    *routerId = QelCsRavoParserJoinConfComGetRouterIdWithString_(record);
    *routerAddress = QelCsRavoParserJoinConfComGetRouterAddressWithString_(record);
    *routerInfo = QelCsRavoParserJoinConfComGetRouterInfoWithString_(record);
    *appInfo = QelCsRavoParserJoinConfComGetAppInfo(record);
    // Conference id, display name, resume and router id are required. Router address, router info
    // and app info are passed on as read, so a caller has to test those three before using them.
    return Complete(name, Filled(*conferenceId) && Filled(*displayName) && resumeValue != nullptr &&
                              Filled(*routerId));
}

// Only the source is required. An absent duration reads as 0, which the caller cannot tell from a
// duration sent as 0, and the ring info may be missing.
bool QelCsRavoMessageGetCommandStartRing(const QelCsRavoMessage* msg, const QelString** source,
                                         QelUint* duration, const QelDataBuffer** ringInfo)
{
    const char* name = "RavoMessageGetCommandStartRing";
    QelCsRavoParserStartRingCom* record =
        RAVO_TAKE(source != nullptr && duration != nullptr && ringInfo != nullptr, Command,
                  QELCSRAVOPARSERCOMMAND_StartRing, QelCsRavoParserCommandGetStartRing);
    if (record == nullptr)
        return false;
    *source = QelCsRavoParserStartRingComGetSourceWithString_(record);
    *duration = ValueOr<QelUint>(QelCsRavoParserStartRingComGetDuration(record), 0);
    *ringInfo = QelCsRavoParserStartRingComGetRingInfo(record);
    return Complete(name, Filled(*source));
}

// The target must be present and not empty; the alert info is optional and its absence does not
// make the call fail.
bool QelCsRavoMessageGetCommandStartAlert(const QelCsRavoMessage* msg, const QelString** target,
                                          const QelDataBuffer** alertInfo)
{
    const char* name = "RavoMessageGetCommandStartAlert";
    QelCsRavoParserStartAlertCom* record =
        RAVO_TAKE(target != nullptr && alertInfo != nullptr, Command,
                  QELCSRAVOPARSERCOMMAND_StartAlert, QelCsRavoParserCommandGetStartAlert);
    if (record == nullptr)
        return false;
    *target = QelCsRavoParserStartAlertComGetTargetWithString_(record);
    *alertInfo = QelCsRavoParserStartAlertComGetAlertInfo(record);
    return Complete(name, Filled(*target));
}

bool QelCsRavoMessageGetCommandStopAlert(const QelCsRavoMessage* msg,
                                         QelCsRavoParserStopAlertReasonType* reason)
{
    const char* name = "RavoMessageGetCommandStopAlert";
    QelCsRavoParserStopAlertCom* record =
        RAVO_TAKE(reason != nullptr, Command, QELCSRAVOPARSERCOMMAND_StopAlert,
                  QelCsRavoParserCommandGetStopAlert);
    if (record == nullptr)
        return false;
    // Unlike a result code, the reason has no default. When it is absent the output becomes -1 and
    // the call is refused.
    const QelCsRavoParserStopAlertReasonType* value =
        QelCsRavoParserStopAlertComGetReasonCode(record);
    *reason = ValueOr<QelCsRavoParserStopAlertReasonType>(value, -1);
    return Complete(name, value != nullptr);
}

bool QelCsRavoMessageGetCommandAppMsg(const QelCsRavoMessage* msg, const QelDataBuffer** message)
{
    const char* name = "RavoMessageGetCommandAppMsg";
    QelCsRavoParserAppMsgCom* record =
        RAVO_TAKE(message != nullptr, Command, QELCSRAVOPARSERCOMMAND_AppMsg,
                  QelCsRavoParserCommandGetAppMsg);
    if (record == nullptr)
        return false;
    *message = QelCsRavoParserAppMsgComGetAppMsg(record);
    // The payload is this command's whole content, so at least one byte is demanded. The AppEvent
    // notification getter makes no such demand.
    return Complete(name, Filled(*message));
}

bool QelCsRavoMessageGetCommandReset(const QelCsRavoMessage* msg,
                                     QelCsRavoParserResetReasonType* resetType)
{
    const char* name = "RavoMessageGetCommandReset";
    QelCsRavoParserResetCom* record =
        RAVO_TAKE(resetType != nullptr, Command, QELCSRAVOPARSERCOMMAND_Reset,
                  QelCsRavoParserCommandGetReset);
    if (record == nullptr)
        return false;
    // Follows the same rule as the StopAlert reason: an absent reset type gives -1 and a false
    // return.
    const QelCsRavoParserResetReasonType* value = QelCsRavoParserResetComGetResetType(record);
    *resetType = ValueOr<QelCsRavoParserResetReasonType>(value, -1);
    return Complete(name, value != nullptr);
}

// ---- responses

bool QelCsRavoMessageGetResponseConnect(const QelCsRavoMessage* msg, QelBool* connectOk)
{
    const char* name = "RavoMessageGetResponseConnect";
    QelCsRavoParserConnectResp* record =
        RAVO_TAKE(connectOk != nullptr, Response, QELCSRAVOPARSERRESPONSE_Connect,
                  QelCsRavoParserResponseGetConnect);
    if (record == nullptr)
        return false;
    // connectOk is false both when the peer sent false and when the element is absent. The return
    // value separates the two: true for the first, false for the second.
    const QelBool* value = QelCsRavoParserConnectRespGetConnectOk(record);
    *connectOk = ValueOr<QelBool>(value, false);
    return Complete(name, value != nullptr);
}

// All eight share one rule: a response without a ResultCode reads as OK, so a caller has to look
// at the code as well as the return value.
RAVO_RESULT_GETTER(ResponseStartUpdates, Response, RESPONSE, StartUpdates, StartUpdatesResp)
RAVO_RESULT_GETTER(ResponseJoinConf, Response, RESPONSE, JoinConf, JoinConfResp)
RAVO_RESULT_GETTER(ResponseLeaveConf, Response, RESPONSE, LeaveConf, LeaveConfResp)
RAVO_RESULT_GETTER(ResponseStartRing, Response, RESPONSE, StartRing, StartRingResp)
RAVO_RESULT_GETTER(ResponseStopRing, Response, RESPONSE, StopRing, StopRingResp)
RAVO_RESULT_GETTER(ResponseStartAlert, Response, RESPONSE, StartAlert, StartAlertResp)
RAVO_RESULT_GETTER(ResponseStopAlert, Response, RESPONSE, StopAlert, StopAlertResp)
RAVO_RESULT_GETTER(ResponseReset, Response, RESPONSE, Reset, ResetResp)

bool QelCsRavoMessageGetResponseEndpointStatus(const QelCsRavoMessage* msg,
                                               const QelString** conferenceId,
                                               const QelString** routerId, QelBool* ringing,
                                               QelCsRavoParserLastRingReasonType* lastRing,
                                               QelBool* alerting,
                                               QelCsRavoParserLastAlertReasonType* lastAlert)
{
    const char* name = "RavoMessageGetResponseEndpointStatus";
    QelCsRavoParserEndpointStatusResp* record = RAVO_TAKE(
        conferenceId != nullptr && routerId != nullptr && ringing != nullptr &&
            lastRing != nullptr && alerting != nullptr && lastAlert != nullptr,
        Response, QELCSRAVOPARSERRESPONSE_EndpointStatus, QelCsRavoParserResponseGetEndpointStatus);
    if (record == nullptr)
        return false;
    // The outputs are filled before the verdict is known, so they may hold defaults when this
    // returns false.
    return Complete(name,
                    ReadStatus(QelCsRavoParserEndpointStatusRespGetStatus(record), conferenceId,
                               routerId, ringing, lastRing, alerting, lastAlert));
}

bool QelCsRavoMessageGetResponseAppMsg(const QelCsRavoMessage* msg,
                                       QelCsRavoParserResultCodeType* resultCode,
                                       const QelDataBuffer** resultData)
{
    const char* name = "RavoMessageGetResponseAppMsg";
    QelCsRavoParserAppMsgResp* record =
        RAVO_TAKE(resultCode != nullptr && resultData != nullptr, Response,
                  QELCSRAVOPARSERRESPONSE_AppMsg, QelCsRavoParserResponseGetAppMsg);
    if (record == nullptr)
        return false;
    *resultCode = ValueOr<QelCsRavoParserResultCodeType>(
        QelCsRavoParserAppMsgRespGetResultCode(record), QELCSRAVOPARSERRESULTCODETYPE_OK);
    *resultData = QelCsRavoParserAppMsgRespGetResultData(record);
    // Nothing in this response is required. An absent code has become OK, and resultData is handed
    // out unchecked, so the caller tests it before use.
    return true;
}

// ---- notifications

bool QelCsRavoMessageGetNotificationJoin(
    const QelCsRavoMessage* msg, const QelString** version, const QelString** localAddress,
    const QelString** sessionId, const QelString** endpointName, const QelString** locationTag,
    const QelString** externalAddress, QelUint* heartbeatTimeout)
{
    const char* name = "RavoMessageGetNotificationJoin";
    QelCsRavoParserJoinNot* record = RAVO_TAKE(
        version != nullptr && localAddress != nullptr && sessionId != nullptr &&
            endpointName != nullptr && locationTag != nullptr && externalAddress != nullptr &&
            heartbeatTimeout != nullptr,
        Notification, QELCSRAVOPARSERNOTIFICATION_Join, QelCsRavoParserNotificationGetJoin);
    if (record == nullptr)
        return false;
    *version = QelCsRavoParserJoinNotGetVersionWithString_(record);
    *localAddress = QelCsRavoParserJoinNotGetLocalAddressWithString_(record);
    *sessionId = QelCsRavoParserJoinNotGetSessionIdWithString_(record);
    *endpointName = QelCsRavoParserJoinNotGetEndpointNameWithString_(record);
    *locationTag = QelCsRavoParserJoinNotGetLocationTagWithString_(record);
    *externalAddress = QelCsRavoParserJoinNotGetExternalAddressWithString_(record);
    *heartbeatTimeout = ValueOr<QelUint>(QelCsRavoParserJoinNotGetHeartbeatTimeout(record), 0);
    // Version is the only required member. The other strings are handed out as read and may be
    // missing even when the call succeeds.
    if (!Complete(name, Filled(*version)))
        return false;
    // Zero, which also stands for an absent timeout, is left alone; only a nonzero value below the
    // minimum is raised. If the minimum were 5, a received 3 would become 5, while 0 and 8 would
    // stay as they are.
    if (*heartbeatTimeout != 0 && *heartbeatTimeout < QELCSRAVO_MIN_HEARTBEAT_TIMEOUT)
    {
        // Logged before the assignment so that the line shows the received value. Raising it is
        // not a failure, and the getter still returns true.
        QEL_LOG_WARNING(QelCsRavoGetLog(),
                        "RavoMessageGetNotificationJoin heartbeatTimeout (%u) below min value "
                        "(%u), setting to min.",
                        *heartbeatTimeout, QELCSRAVO_MIN_HEARTBEAT_TIMEOUT);
        *heartbeatTimeout = QELCSRAVO_MIN_HEARTBEAT_TIMEOUT;
    }
    return true;
}

// Each of these three notifications is recognised by its selector alone.
RAVO_BARE_GETTER(NotificationExit, Notification, NOTIFICATION, Exit)
RAVO_BARE_GETTER(NotificationHeartbeat, Notification, NOTIFICATION, Heartbeat)
RAVO_BARE_GETTER(NotificationConnCheck, Notification, NOTIFICATION, ConnCheck)

bool QelCsRavoMessageGetNotificationEndpointChanged(const QelCsRavoMessage* msg,
                                                    const QelString** conferenceId,
                                                    const QelString** routerId, QelBool* ringing,
                                                    QelCsRavoParserLastRingReasonType* lastRing,
                                                    QelBool* alerting,
                                                    QelCsRavoParserLastAlertReasonType* lastAlert)
{
    const char* name = "RavoMessageGetNotificationEndpointChanged";
    QelCsRavoParserEndpointChangedNot* record =
        RAVO_TAKE(conferenceId != nullptr && routerId != nullptr && ringing != nullptr &&
                      lastRing != nullptr && alerting != nullptr && lastAlert != nullptr,
                  Notification, QELCSRAVOPARSERNOTIFICATION_EndpointChanged,
                  QelCsRavoParserNotificationGetEndpointChanged);
    if (record == nullptr)
        return false;
    // Uses the same reader as the EndpointStatus response, so both apply the same defaults and
    // both require Ringing and Alerting. A change to that reader affects both.
    return Complete(name,
                    ReadStatus(QelCsRavoParserEndpointChangedNotGetEndpointStatus(record),
                               conferenceId, routerId, ringing, lastRing, alerting, lastAlert));
}

bool QelCsRavoMessageGetNotificationAppEvent(const QelCsRavoMessage* msg,
                                             const QelDataBuffer** event)
{
    const char* name = "RavoMessageGetNotificationAppEvent";
    QelCsRavoParserAppEventNot* record =
        RAVO_TAKE(event != nullptr, Notification, QELCSRAVOPARSERNOTIFICATION_AppEvent,
                  QelCsRavoParserNotificationGetAppEvent);
    if (record == nullptr)
        return false;
    *event = QelCsRavoParserAppEventNotGetAppEventMsg(record);
    // The payload is not checked for presence or length, so an event without data is accepted and
    // the caller must allow for it.
    return true;
}

// ---- acknowledgements

bool QelCsRavoMessageGetAcknowledgementJoin(const QelCsRavoMessage* msg,
                                            QelCsRavoParserRejectCodeType* rejectCode,
                                            const QelString** version, const QelString** sessionId,
                                            const QelString** participantId)
{
    const char* name = "RavoMessageGetAcknowledgementJoin";
    QelCsRavoParserJoinAck* record = RAVO_TAKE(rejectCode != nullptr && version != nullptr &&
                                                   sessionId != nullptr && participantId != nullptr,
                                               Acknowledgement, QELCSRAVOPARSERACKNOWLEDGEMENT_Join,
                                               QelCsRavoParserAcknowledgementGetJoin);
    if (record == nullptr)
        return false;
    *rejectCode = ValueOr<QelCsRavoParserRejectCodeType>(
        QelCsRavoParserJoinAckGetRejectCode(record), QELCSRAVOPARSERREJECTCODETYPE_OK);
    *version = QelCsRavoParserJoinAckGetVersionWithString_(record);
    *sessionId = QelCsRavoParserJoinAckGetSessionIdWithString_(record);
    *participantId = QelCsRavoParserJoinAckGetParticipantIdWithString_(record);
    // Version and session id are demanded whatever the reject code says, so a rejection that lacks
    // either is refused here as incomplete. The participant id may be missing, and an absent
    // reject code has already been read as OK.
    return Complete(name, Filled(*version) && Filled(*sessionId));
}

// Neither acknowledgement carries a result; receiving one of the right kind is all there is to
// learn.
RAVO_BARE_GETTER(AcknowledgementExit, Acknowledgement, ACKNOWLEDGEMENT, Exit)
RAVO_BARE_GETTER(AcknowledgementConnCheck, Acknowledgement, ACKNOWLEDGEMENT, ConnCheck)

bool QelCsRavoMessageGetAcknowledgementHeartbeat(const QelCsRavoMessage* msg,
                                                 QelCsRavoParserHeartbeatStatusType* status)
{
    const char* name = "RavoMessageGetAcknowledgementHeartbeat";
    QelCsRavoParserHeartbeatAck* record =
        RAVO_TAKE(status != nullptr, Acknowledgement, QELCSRAVOPARSERACKNOWLEDGEMENT_Heartbeat,
                  QelCsRavoParserAcknowledgementGetHeartbeat);
    if (record == nullptr)
        return false;
    *status = ValueOr<QelCsRavoParserHeartbeatStatusType>(
        QelCsRavoParserHeartbeatAckGetHeartbeatStatus(record),
        QELCSRAVOPARSERHEARTBEATSTATUSTYPE_OK);
    // There is nothing to complete: an absent status has been read as OK, so any heartbeat
    // acknowledgement with a record succeeds.
    return true;
}

// Acknowledgements with a result follow the rule of the responses: no ResultCode means OK.
RAVO_RESULT_GETTER(AcknowledgementEndpointChanged, Acknowledgement, ACKNOWLEDGEMENT,
                   EndpointChanged, EndpointChangedAck)
RAVO_RESULT_GETTER(AcknowledgementAppEvent, Acknowledgement, ACKNOWLEDGEMENT, AppEvent, AppEventAck)
