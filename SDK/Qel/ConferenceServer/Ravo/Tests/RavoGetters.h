/*
 * Turns the outputs of a message getter into one line of text, so that a test can compare a whole
 * result as a string and a fuzz run can try the getters one after another on the same message. A
 * table row's call sets up the outputs with start values, runs the getter and renders what the
 * outputs then hold, through Join and the Show overload for each type. The line is written even
 * when the getter refuses the message, so only the returned bool tells whether it answered.
 * FindGetter picks a single row by name, while a loop over the table tries them all.
 */
#pragma once
// Every getter of a received RAVO message as a table: its message type and
// sub-type, and a call that renders what the getter returned as one line
// ("NULL" for an absent string or buffer, buffers in hex). Shared by the
// table tests and the fuzz target.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QelCsRavo.h"

namespace ravotest
{

// An empty string renders as nothing, which keeps it apart from an absent one. The length is
// passed along, so a zero byte inside the text does not cut it short.
inline std::string Show(const QelString* s)
{
    return s == nullptr ? "NULL" : std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

// The brackets keep an empty buffer, "[]", apart from an absent one. The bytes 0x01 0xab give
// "[01ab]".
inline std::string Show(const QelDataBuffer* b)
{
    if (b == nullptr)
        return "NULL";
    std::string hex = "[";
    const uint8_t* data = QelDataBufferGetDataConst(b);
    for (size_t i = 0; i < QelDataBufferGetLength(b); ++i)
    {
        // Two hex digits and the terminating zero. The bytes are unsigned, so no value needs more
        // than two digits, and the padding in the format keeps 0x0a as "0a".
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        hex += byte;
    }
    return hex + "]";
}

inline std::string Show(QelInt value)
{
    return std::to_string(value);
}

inline std::string Show(QelUint value)
{
    return std::to_string(value);
}

// The overload follows the declared type of the variable, so a flag shows as a word and a code as
// a number. Changing the type of an output in a row can therefore change its line.
inline std::string Show(QelBool value)
{
    return value ? "true" : "false";
}

// The fold runs from left to right and puts "|" in front of a value once the line holds text, so a
// code of 3 and an absent buffer give "3|NULL". A new Show overload for a built-in type has to
// stand above this template, because a later one would not be found for such arguments.
template <class... T> std::string Join(const T&... values)
{
    std::string line;
    ((line += (line.empty() ? "" : "|") + Show(values)), ...);
    return line;
}

// One row of the table. A message belongs to the getter only if both type and subType match, which
// is what CheckRavo compares after a getter has answered.
struct RavoGetter
{
    // The getter's name without its QelCsRavoMessageGet prefix; FindGetter searches by this text,
    // so it must be unique in the table.
    const char* name;
    QelInt type;
    QelInt subType;
    // A plain function pointer, so the lambdas in the table cannot capture anything. It returns
    // the getter's own answer and overwrites *shown, which must not be null.
    bool (*call)(const QelCsRavoMessage* msg, std::string* shown);
};

// The getters of the kinds without content, and of those whose only
// content is the ResultCode.
#define RAVO_GETTER_BARE(Getter, type, sub)                                                        \
    {                                                                                              \
#Getter, QELCSRAVOPARSERCONTENT_##type, sub,                                                  \
     [](const QelCsRavoMessage* m, std::string* shown) {                                           \
         *shown = "";                                                                              \
         return QelCsRavoMessageGet##Getter(m);                                                    \
     }    \
    }
// Getter is used both as the row's name and as the end of the function name, and type is pasted
// onto the content constant; sub is passed whole. ResponseReset thus becomes a row "ResponseReset"
// that calls QelCsRavoMessageGetResponseReset. A code that the getter leaves unwritten shows as
// 99.
#define RAVO_GETTER_RESULT(Getter, type, sub)                                                      \
    {                                                                                              \
#Getter, QELCSRAVOPARSERCONTENT_##type, sub,                                                  \
     [](const QelCsRavoMessage* m, std::string* shown) {                                           \
         QelCsRavoParserResultCodeType code = 99;                                                  \
         const bool ok = QelCsRavoMessageGet##Getter(m, &code);                                    \
         *shown = Join(code);                                                                      \
         return ok;                                                                                \
     }    \
    }

// Pointers start as null and numeric outputs as 99, so an output the getter does not write has a
// defined value to render. A new getter needs a row here, or loops over the table will not try it.
// Being inline, the table is one object shared by the sources that include it.
inline const RavoGetter kRavoGetters[] = {
    {"CommandConnect", QELCSRAVOPARSERCONTENT_Command, QELCSRAVOPARSERCOMMAND_Connect,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         const QelString* endpointId = nullptr;
         // The result is kept in a variable because the outputs can be rendered only after the
         // getter has run, and the line is wanted for a refusal too.
         const bool ok = QelCsRavoMessageGetCommandConnect(m, &endpointId);
         *shown = Join(endpointId);
         return ok;
     }},
    RAVO_GETTER_BARE(CommandStartUpdates, Command, QELCSRAVOPARSERCOMMAND_StartUpdates),
    {"CommandJoinConf", QELCSRAVOPARSERCONTENT_Command, QELCSRAVOPARSERCOMMAND_JoinConf,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         // Join lists the outputs in the order of the getter's parameters, and the expected lines
         // depend on that order. With only a conference id "c1" filled in, the line is
         // "c1|NULL|false|NULL|NULL|NULL|NULL".
         const QelString *conferenceId = nullptr, *displayName = nullptr, *routerId = nullptr,
                         *routerAddress = nullptr, *routerInfo = nullptr;
         const QelDataBuffer* appInfo = nullptr;
         QelBool resume = false;
         const bool ok =
             QelCsRavoMessageGetCommandJoinConf(m, &conferenceId, &displayName, &resume, &routerId,
                                                &routerAddress, &routerInfo, &appInfo);
         *shown =
             Join(conferenceId, displayName, resume, routerId, routerAddress, routerInfo, appInfo);
         return ok;
     }},
    RAVO_GETTER_BARE(CommandLeaveConf, Command, QELCSRAVOPARSERCOMMAND_LeaveConf),
    {"CommandStartRing", QELCSRAVOPARSERCONTENT_Command, QELCSRAVOPARSERCOMMAND_StartRing,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         const QelString* source = nullptr;
         // 99 rather than 0, so that a written zero can be told from an untouched output. If
         // nothing is written, the line is "NULL|99|NULL".
         QelUint duration = 99;
         const QelDataBuffer* ringInfo = nullptr;
         const bool ok = QelCsRavoMessageGetCommandStartRing(m, &source, &duration, &ringInfo);
         *shown = Join(source, duration, ringInfo);
         return ok;
     }},
    RAVO_GETTER_BARE(CommandStopRing, Command, QELCSRAVOPARSERCOMMAND_StopRing),
    {"CommandStartAlert", QELCSRAVOPARSERCONTENT_Command, QELCSRAVOPARSERCOMMAND_StartAlert,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         const QelString* target = nullptr;
         const QelDataBuffer* alertInfo = nullptr;
         const bool ok = QelCsRavoMessageGetCommandStartAlert(m, &target, &alertInfo);
         *shown = Join(target, alertInfo);
         return ok;
     }},
    {"CommandStopAlert", QELCSRAVOPARSERCONTENT_Command, QELCSRAVOPARSERCOMMAND_StopAlert,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         // The reason is rendered as its number, not as a name, so expected lines hold the numeric
         // value.
         QelCsRavoParserStopAlertReasonType reason = 99;
         const bool ok = QelCsRavoMessageGetCommandStopAlert(m, &reason);
         *shown = Join(reason);
         return ok;
     }},
    RAVO_GETTER_BARE(CommandEndpointStatus, Command, QELCSRAVOPARSERCOMMAND_EndpointStatus),
    {"CommandAppMsg", QELCSRAVOPARSERCONTENT_Command, QELCSRAVOPARSERCOMMAND_AppMsg,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         const QelDataBuffer* message = nullptr;
         const bool ok = QelCsRavoMessageGetCommandAppMsg(m, &message);
         *shown = Join(message);
         return ok;
     }},
    {"CommandReset", QELCSRAVOPARSERCONTENT_Command, QELCSRAVOPARSERCOMMAND_Reset,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         QelCsRavoParserResetReasonType resetType = 99;
         const bool ok = QelCsRavoMessageGetCommandReset(m, &resetType);
         *shown = Join(resetType);
         return ok;
     }},
    {"ResponseConnect", QELCSRAVOPARSERCONTENT_Response, QELCSRAVOPARSERRESPONSE_Connect,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         // Starts as true, unlike the flags in the other rows, so a false in the line must have
         // been written by the getter. This flag is content and is rendered; ok is the getter's
         // answer and is returned.
         QelBool connectOk = true;
         const bool ok = QelCsRavoMessageGetResponseConnect(m, &connectOk);
         *shown = Join(connectOk);
         return ok;
     }},
    RAVO_GETTER_RESULT(ResponseStartUpdates, Response, QELCSRAVOPARSERRESPONSE_StartUpdates),
    RAVO_GETTER_RESULT(ResponseJoinConf, Response, QELCSRAVOPARSERRESPONSE_JoinConf),
    RAVO_GETTER_RESULT(ResponseLeaveConf, Response, QELCSRAVOPARSERRESPONSE_LeaveConf),
    RAVO_GETTER_RESULT(ResponseStartRing, Response, QELCSRAVOPARSERRESPONSE_StartRing),
    RAVO_GETTER_RESULT(ResponseStopRing, Response, QELCSRAVOPARSERRESPONSE_StopRing),
    RAVO_GETTER_RESULT(ResponseStartAlert, Response, QELCSRAVOPARSERRESPONSE_StartAlert),
    RAVO_GETTER_RESULT(ResponseStopAlert, Response, QELCSRAVOPARSERRESPONSE_StopAlert),
    {"ResponseEndpointStatus", QELCSRAVOPARSERCONTENT_Response,
     QELCSRAVOPARSERRESPONSE_EndpointStatus,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         // Each flag is followed by its last reason in the line. Untouched outputs give
         // "NULL|NULL|false|99|false|99"; since the flags start as false, a false alone does not
         // show that the getter wrote it.
         const QelString *conferenceId = nullptr, *routerId = nullptr;
         QelBool ringing = false, alerting = false;
         QelCsRavoParserLastRingReasonType lastRing = 99;
         QelCsRavoParserLastAlertReasonType lastAlert = 99;
         const bool ok = QelCsRavoMessageGetResponseEndpointStatus(
             m, &conferenceId, &routerId, &ringing, &lastRing, &alerting, &lastAlert);
         *shown = Join(conferenceId, routerId, ringing, lastRing, alerting, lastAlert);
         return ok;
     }},
    {"ResponseAppMsg", QELCSRAVOPARSERCONTENT_Response, QELCSRAVOPARSERRESPONSE_AppMsg,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         // The buffer beside the code is why this row is written out instead of using
         // RAVO_GETTER_RESULT. Code 0 with the bytes 01 02 gives "0|[0102]".
         QelCsRavoParserResultCodeType code = 99;
         const QelDataBuffer* data = nullptr;
         const bool ok = QelCsRavoMessageGetResponseAppMsg(m, &code, &data);
         *shown = Join(code, data);
         return ok;
     }},
    RAVO_GETTER_RESULT(ResponseReset, Response, QELCSRAVOPARSERRESPONSE_Reset),
    {"NotificationJoin", QELCSRAVOPARSERCONTENT_Notification, QELCSRAVOPARSERNOTIFICATION_Join,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         // Six strings and then the timeout, seven fields in all. As five of the strings may be
         // absent side by side, a field is identified by its position in the line, not by its
         // text.
         const QelString *version = nullptr, *localAddress = nullptr, *sessionId = nullptr,
                         *endpointName = nullptr, *locationTag = nullptr,
                         *externalAddress = nullptr;
         QelUint timeout = 99;
         const bool ok = QelCsRavoMessageGetNotificationJoin(m, &version, &localAddress, &sessionId,
                                                             &endpointName, &locationTag,
                                                             &externalAddress, &timeout);
         *shown = Join(version, localAddress, sessionId, endpointName, locationTag, externalAddress,
                       timeout);
         return ok;
     }},
    RAVO_GETTER_BARE(NotificationExit, Notification, QELCSRAVOPARSERNOTIFICATION_Exit),
    RAVO_GETTER_BARE(NotificationHeartbeat, Notification, QELCSRAVOPARSERNOTIFICATION_Heartbeat),
    {"NotificationEndpointChanged", QELCSRAVOPARSERCONTENT_Notification,
     QELCSRAVOPARSERNOTIFICATION_EndpointChanged,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         // Same outputs, start values and order as in the ResponseEndpointStatus row, so equal
         // content gives equal lines for both. Keep the two rows in step.
         const QelString *conferenceId = nullptr, *routerId = nullptr;
         QelBool ringing = false, alerting = false;
         QelCsRavoParserLastRingReasonType lastRing = 99;
         QelCsRavoParserLastAlertReasonType lastAlert = 99;
         const bool ok = QelCsRavoMessageGetNotificationEndpointChanged(
             m, &conferenceId, &routerId, &ringing, &lastRing, &alerting, &lastAlert);
         *shown = Join(conferenceId, routerId, ringing, lastRing, alerting, lastAlert);
         return ok;
     }},
    {"NotificationAppEvent", QELCSRAVOPARSERCONTENT_Notification,
     QELCSRAVOPARSERNOTIFICATION_AppEvent,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         const QelDataBuffer* event = nullptr;
         const bool ok = QelCsRavoMessageGetNotificationAppEvent(m, &event);
         *shown = Join(event);
         return ok;
     }},
    RAVO_GETTER_BARE(NotificationConnCheck, Notification, QELCSRAVOPARSERNOTIFICATION_ConnCheck),
    {"AcknowledgementJoin", QELCSRAVOPARSERCONTENT_Acknowledgement,
     QELCSRAVOPARSERACKNOWLEDGEMENT_Join,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         // The reject code comes first and is rendered whatever its value; ok reports only whether
         // the getter answered.
         QelCsRavoParserRejectCodeType reject = 99;
         const QelString *version = nullptr, *sessionId = nullptr, *participantId = nullptr;
         const bool ok = QelCsRavoMessageGetAcknowledgementJoin(m, &reject, &version, &sessionId,
                                                                &participantId);
         *shown = Join(reject, version, sessionId, participantId);
         return ok;
     }},
    RAVO_GETTER_BARE(AcknowledgementExit, Acknowledgement, QELCSRAVOPARSERACKNOWLEDGEMENT_Exit),
    {"AcknowledgementHeartbeat", QELCSRAVOPARSERCONTENT_Acknowledgement,
     QELCSRAVOPARSERACKNOWLEDGEMENT_Heartbeat,
     [](const QelCsRavoMessage* m, std::string* shown)
     {
         QelCsRavoParserHeartbeatStatusType status = 99;
         const bool ok = QelCsRavoMessageGetAcknowledgementHeartbeat(m, &status);
         *shown = Join(status);
         return ok;
     }},
    RAVO_GETTER_RESULT(AcknowledgementEndpointChanged, Acknowledgement,
                       QELCSRAVOPARSERACKNOWLEDGEMENT_EndpointChanged),
    RAVO_GETTER_RESULT(AcknowledgementAppEvent, Acknowledgement,
                       QELCSRAVOPARSERACKNOWLEDGEMENT_AppEvent),
    RAVO_GETTER_BARE(AcknowledgementConnCheck, Acknowledgement,
                     QELCSRAVOPARSERACKNOWLEDGEMENT_ConnCheck),
};

// The getter of that name.
inline const RavoGetter& FindGetter(const std::string& name)
{
    // The comparison is by content and the first match wins. The reference points into the table,
    // so it stays valid while the program runs.
    for (const RavoGetter& getter : kRavoGetters)
        if (name == getter.name)
            return getter;
    // A reference cannot stand for "not found", so an unknown or misspelt name ends the whole test
    // program here instead of failing a single test.
    std::abort();
}

#undef RAVO_GETTER_BARE
#undef RAVO_GETTER_RESULT

} // namespace ravotest
