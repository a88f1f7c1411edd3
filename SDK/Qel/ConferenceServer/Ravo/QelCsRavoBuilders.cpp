// The RAVO builders: the arguments of one message to the record of its kind,
// wrapped in its choice, holder, content and root, written as one line.
// Every temporary is destructed as soon as the next level holds its copy.
#include <cstddef>

#include "QelCsRavo.h"
#include "QelCsRavoInternal.h"
#include "SDK/Qel/Xml/QelXmlParser.h"

namespace
{

// One allocator for the nested records and for `out`, so the caller gets a string built with the
// same allocator as the rest of the module.
QelAllocator* Alloc()
{
    return QelCsRavoAllocator_();
}

// Decides whether an optional value is written. NULL and empty count the same: a routerInfo of
// length 0 leaves its element out just as a NULL one does, so callers need not tell the two apart.
bool Given(const QelString* s)
{
    return s != nullptr && QelStringGetLength(s) > 0;
}

bool Given(const QelDataBuffer* b)
{
    return b != nullptr && QelDataBufferGetLength(b) > 0;
}

// Optional arguments reach the debug lines before anything has tested them, and a NULL must not be
// handed to a %s. The word NULL is printed in its place, which also tells a missing string from an
// empty one in the log.
const char* Text(const QelString* s)
{
    return s != nullptr ? QelStringGetCStr(s) : "NULL";
}

// Payloads are logged by presence only, so their bytes stay out of the debug log; an empty buffer
// shows as No because it is not written either.
const char* YesNo(const QelDataBuffer* b)
{
    return Given(b) ? "Yes" : "No";
}

// A text run longer than the reader's limit makes the peer's parse fail, so
// the message would be dropped there without a word. A byte payload whose
// base64 form would pass that limit fails its builder instead.
bool PayloadFits(const char* name, const char* member, const QelDataBuffer* payload)
{
    // Passes because several payloads are optional. A builder that needs its payload tests for
    // that separately, before calling this.
    if (payload == nullptr)
        return true;
    const size_t bytes = QelDataBufferGetLength(payload);
    // Base64 turns each started group of 3 bytes into 4 characters, hence the rounding up: 10
    // bytes make 4 groups and 16 characters, 12 bytes also 16, 13 bytes already 20. An empty
    // buffer gives 0 and passes.
    if (4 * ((bytes + 2) / 3) <= QEL_XML_MAX_TEXT_LENGTH)
        return true;
    // The limit in the message is the same rule turned round. Dividing before multiplying counts
    // whole groups of 4 characters only: a text limit of 18 would hold 4 groups, so 12 bytes.
    QEL_LOG_ERROR(QelCsRavoGetLog(),
                  "%s failed - %s of %zu bytes is longer than one message can carry (%zu bytes).",
                  name, member, bytes, static_cast<size_t>(QEL_XML_MAX_TEXT_LENGTH / 4 * 3));
    return false;
}

// Runs binding steps in order; the first that fails is logged and ends the
// run (every later step is skipped).
struct Steps
{
    // The builder's name as it appears in the log; also handed to the argument checks so that
    // their lines match those of the steps.
    const char* name;
    // Goes from true to false once and is not set back, so after a run it tells whether the whole
    // message record is complete.
    bool ok = true;

    // Returns the state of the whole run, not of this step alone: a step that succeeds after an
    // earlier failure still yields false. `done` is evaluated by the caller before the call, so
    // this method cannot prevent a step from running; RAVO_STEP or an explicit test of `ok` has to
    // do that.
    bool Check(bool done, const char* operation)
    {
        if (ok && !done)
        {
            QELCSRAVO_STEP_FAILED(name, operation);
            ok = false;
        }
        return ok;
    }
};
// The && is what skips a step: once `ok` is false, the binding function is not called and its
// arguments are not evaluated. Setters can therefore follow a constructor without a test in
// between, since after a failed construct they do not touch the raw record. The value is true only
// if this step ran and succeeded, and #fn puts the function's name in the log.
#define RAVO_STEP(steps, fn, ...) ((steps).ok && (steps).Check((fn(__VA_ARGS__)) != nullptr, #fn))

// The root from the current version, the sender, the id and the content,
// written into `out`.
QelString* WriteRoot(const char* name, QelString* out, QelUint idNum, const QelString* senderId,
                     const QelCsRavoParserContent* content)
{
    QelCsRavoParserMessage root;
    // The version is fetched from the module at this point, so a compatibility mode or version
    // override set earlier shows up in the root of every message kind without the builders knowing
    // about it.
    if (QelCsRavoParserMessageConstructWithString_(&root, QelCsRavoGetVersionStr(), senderId, idNum,
                                                   content, Alloc()) == nullptr)
    {
        QELCSRAVO_STEP_FAILED(name, "QelCsRavoParserMessageConstructWithString_");
        return nullptr;
    }
    // `out` is constructed as late as possible. Up to here it is untouched, so the failure above
    // can return NULL with nothing to undo in the caller's string.
    if (QelStringConstructDefault(out, Alloc()) == nullptr)
    {
        QelCsRavoParserMessageDestruct(&root);
        QELCSRAVO_STEP_FAILED(name, "StringConstructDefault");
        return nullptr;
    }
    const bool written = QelCsRavoParserMessageEncodeRoot(&root, true, false, out);
    // Released before the result is looked at, so the success and failure paths share one
    // destruct.
    QelCsRavoParserMessageDestruct(&root);
    if (!written)
    {
        // Encoding may fail after `out` was constructed. The caller is promised an unconstructed
        // string along with NULL and will not destruct it, so that has to happen here.
        QelStringDestruct(out);
        QELCSRAVO_STEP_FAILED(name, "QelCsRavoParserMessageEncodeRoot");
        return nullptr;
    }
    return out;
}

// A common step: the inner choice into its holder, the holder into the
// content, then the root.
template <class Holder, class Choice>
QelString* WrapChoice(const char* name, QelString* out, QelUint idNum, const QelString* senderId,
                      const Choice* choice,
                      Holder* (*holderConstruct)(Holder*, const Choice*, QelAllocator*),
                      const char* holderConstructName, void (*holderDestruct)(Holder*),
                      QelCsRavoParserContent* (*contentConstruct)(QelCsRavoParserContent*,
                                                                  const Holder*, QelAllocator*),
                      const char* contentConstructName)
{
    // The four public steps below can be called directly with a choice the caller built, so the
    // arguments are tested here even though the builders have tested `out` and `senderId` before.
    // The choice stays the caller's: it is read and not destructed in this function.
    if (out == nullptr || senderId == nullptr || choice == nullptr)
    {
        QELCSRAVO_FAILED(name, QELCSRAVO_MISSING);
        return nullptr;
    }
    // Holder is deduced from the function pointers, so a constructor, destructor and content
    // function that do not belong together fail to compile instead of mixing records.
    Holder holder;
    if (holderConstruct(&holder, choice, Alloc()) == nullptr)
    {
        QELCSRAVO_STEP_FAILED(name, holderConstructName);
        return nullptr;
    }
    QelCsRavoParserContent content;
    // The outcome is kept in a flag so that the holder can be released once for both outcomes. On
    // failure nothing else is alive at this point and the function can simply return.
    const bool wrapped = contentConstruct(&content, &holder, Alloc()) != nullptr;
    holderDestruct(&holder);
    if (!wrapped)
    {
        QELCSRAVO_STEP_FAILED(name, contentConstructName);
        return nullptr;
    }
    // The content must outlive this call, because the root is constructed from it. The result is
    // either `out` or NULL, and the content is released in both cases.
    QelString* result = WriteRoot(name, out, idNum, senderId, &content);
    QelCsRavoParserContentDestruct(&content);
    return result;
}

// The common step and the destructor that go with each inner choice.
QelString* Common(QelString* out, QelUint idNum, const QelString* senderId,
                  const QelCsRavoParserCommand* choice)
{
    // Finish knows its choice only as a template parameter; overloading on the choice type picks
    // the public step for it. A new choice type needs an overload in each of the three sets:
    // Common, CommonName and DestructChoice.
    return QelCsRavoCommandConstruct(out, idNum, senderId, choice);
}
QelString* Common(QelString* out, QelUint idNum, const QelString* senderId,
                  const QelCsRavoParserResponse* choice)
{
    return QelCsRavoResponseConstruct(out, idNum, senderId, choice);
}
QelString* Common(QelString* out, QelUint idNum, const QelString* senderId,
                  const QelCsRavoParserNotification* choice)
{
    return QelCsRavoNotificationConstruct(out, idNum, senderId, choice);
}
QelString* Common(QelString* out, QelUint idNum, const QelString* senderId,
                  const QelCsRavoParserAcknowledgement* choice)
{
    return QelCsRavoAcknowledgementConstruct(out, idNum, senderId, choice);
}
// Only the pointer's type matters: the parameter has no name and is not read. Finish relies on
// this when it asks for the name after the choice has been destructed.
const char* CommonName(const QelCsRavoParserCommand*)
{
    return "QelCsRavoCommandConstruct";
}
const char* CommonName(const QelCsRavoParserResponse*)
{
    return "QelCsRavoResponseConstruct";
}
const char* CommonName(const QelCsRavoParserNotification*)
{
    return "QelCsRavoNotificationConstruct";
}
const char* CommonName(const QelCsRavoParserAcknowledgement*)
{
    return "QelCsRavoAcknowledgementConstruct";
}
// Pairs each choice type with its own destructor, so Finish cannot release a choice with the
// function of another kind.
void DestructChoice(QelCsRavoParserCommand* choice)
{
    QelCsRavoParserCommandDestruct(choice);
}
void DestructChoice(QelCsRavoParserResponse* choice)
{
    QelCsRavoParserResponseDestruct(choice);
}
void DestructChoice(QelCsRavoParserNotification* choice)
{
    QelCsRavoParserNotificationDestruct(choice);
}
void DestructChoice(QelCsRavoParserAcknowledgement* choice)
{
    QelCsRavoParserAcknowledgementDestruct(choice);
}

// The built record (constructed, or not when `steps` failed) into its inner
// choice, then through the common step. The record is destructed here.
template <class Record, class Choice>
QelString* Finish(Steps& steps, QelString* out, QelUint idNum, const QelString* senderId,
                  Record* record, bool constructed, void (*recordDestruct)(Record*),
                  Choice* (*choiceConstruct)(Choice*, const Record*, QelAllocator*),
                  const char* choiceConstructName)
{
    // Two failures arrive here. If the constructor failed, the record is raw memory and must not
    // be destructed, which is what `constructed` tells. If a later setter failed, the record is
    // alive and has to be released. Passing the wrong flag would either leak the record or
    // destruct garbage.
    if (!steps.ok)
    {
        if (constructed)
            recordDestruct(record);
        return nullptr;
    }
    Choice choice;
    const bool wrapped = choiceConstruct(&choice, record, Alloc()) != nullptr;
    // From here the record is gone whatever happened, so callers must not use or destruct it after
    // Finish. The flag taken on the line above still tells whether the choice was made.
    recordDestruct(record);
    // Without a choice there is nothing left to release: the record went on the line before and
    // `out` has not been touched.
    if (!steps.Check(wrapped, choiceConstructName))
        return nullptr;
    QelString* result = Common(out, idNum, senderId, &choice);
    DestructChoice(&choice);
    // The level that failed has logged its own line already; this adds one under the name of the
    // builder, so the log shows which message was lost. On success it does nothing.
    steps.Check(result != nullptr, CommonName(&choice));
    return result;
}
// Works only inside a builder whose parameters are called `out`, `idNum` and `senderId`, as the
// macro picks them up by name. `Record` must be the bare type name: the destructor is made by
// pasting Destruct to it, so QelCsRavoParserResetCom gives QelCsRavoParserResetComDestruct.
#define RAVO_FINISH(steps, record, constructed, Record, wrap)                                      \
    Finish(steps, out, idNum, senderId, &(record), constructed, Record##Destruct, wrap, #wrap)

// Takes the finished condition, so the log says that an argument is missing but not which one.
// Builders call it before they construct anything and can return NULL straight away on false.
bool Required(const char* name, bool given)
{
    if (!given)
        QELCSRAVO_FAILED(name, QELCSRAVO_MISSING);
    return given;
}

// A message kind without content.
template <class Record, class Choice>
QelString* BuildEmpty(const char* name, const char* kind, QelString* out, QelUint idNum,
                      const QelString* senderId, Record* (*construct)(Record*, QelAllocator*),
                      const char* constructName, void (*destruct)(Record*),
                      Choice* (*choiceConstruct)(Choice*, const Record*, QelAllocator*),
                      const char* choiceConstructName)
{
    if (!Required(name, out != nullptr && senderId != nullptr))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(), "Constructing %s (idNum:%u, senderId:%s).", kind, idNum,
                  Text(senderId));
    Steps steps{name};
    Record record;
    // With no setters to follow, `constructed` and `steps.ok` are the same here. Finish is called
    // even after a failure, as it handles both cases and returns NULL for this one.
    const bool constructed = steps.Check(construct(&record, Alloc()) != nullptr, constructName);
    return Finish(steps, out, idNum, senderId, &record, constructed, destruct, choiceConstruct,
                  choiceConstructName);
}

// A message kind whose only content is the optional ResultCode (0 is not
// written).
template <class Record, class Choice>
QelString*
BuildResult(const char* name, const char* kind, QelString* out, QelUint idNum,
            const QelString* senderId, QelCsRavoParserResultCodeType resultCode,
            Record* (*construct)(Record*, QelAllocator*), const char* constructName,
            QelCsRavoParserResultCodeType* (*setResultCode)(Record*, QelCsRavoParserResultCodeType),
            const char* setResultCodeName, void (*destruct)(Record*),
            Choice* (*choiceConstruct)(Choice*, const Record*, QelAllocator*),
            const char* choiceConstructName)
{
    if (!Required(name, out != nullptr && senderId != nullptr))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(), "Constructing %s (idNum:%u, senderId:%s, resultCode:%d).",
                  kind, idNum, Text(senderId), resultCode);
    Steps steps{name};
    Record record;
    const bool constructed = steps.Check(construct(&record, Alloc()) != nullptr, constructName);
    // The test of `steps.ok` cannot be left to Check: the setter is an argument of that call and
    // would run first, on a record whose constructor may have failed. An OK result leaves the
    // member out and the reader supplies the default, so a plain success is an empty record.
    if (resultCode != QELCSRAVOPARSERRESULTCODETYPE_OK && steps.ok)
        steps.Check(setResultCode(&record, resultCode) != nullptr, setResultCodeName);
    return Finish(steps, out, idNum, senderId, &record, constructed, destruct, choiceConstruct,
                  choiceConstructName);
}

// Builds all names from the parts. StopRingCommandConstruct with StopRingCom, Command and StopRing
// defines QelCsRavoStopRingCommandConstruct, which uses QelCsRavoParserStopRingComConstruct and
// its Destruct, wraps the record with QelCsRavoParserCommandConstructStopRing and logs as
// RavoStopRingCommandConstruct. Searching for a builder's full name therefore finds its
// declaration but not its definition.
#define RAVO_EMPTY_BUILDER(Builder, Kind, Record, Choice, Alternative)                             \
    QelString* QelCsRavo##Builder(QelString* out, QelUint idNum, const QelString* senderId)        \
    {                                                                                              \
        return BuildEmpty(                                                                         \
            "Ravo" #Builder, Kind, out, idNum, senderId, QelCsRavoParser##Record##Construct,       \
            "QelCsRavoParser" #Record "Construct", QelCsRavoParser##Record##Destruct,              \
            QelCsRavoParser##Choice##Construct##Alternative,                                       \
            "QelCsRavoParser" #Choice "Construct" #Alternative);                                   \
    }

// As above with one more pasted name, the setter. AppEventAcknowledgementConstruct with
// AppEventAck, Acknowledgement and AppEvent uses QelCsRavoParserAppEventAckSetResultCode and wraps
// with QelCsRavoParserAcknowledgementConstructAppEvent. The record type must have a SetResultCode
// function or the expansion does not compile.
#define RAVO_RESULT_BUILDER(Builder, Kind, Record, Choice, Alternative)                            \
    QelString* QelCsRavo##Builder(QelString* out, QelUint idNum, const QelString* senderId,        \
                                  QelCsRavoParserResultCodeType resultCode)                        \
    {                                                                                              \
        return BuildResult(                                                                        \
            "Ravo" #Builder, Kind, out, idNum, senderId, resultCode,                               \
            QelCsRavoParser##Record##Construct, "QelCsRavoParser" #Record "Construct",             \
            QelCsRavoParser##Record##SetResultCode, "QelCsRavoParser" #Record "SetResultCode",     \
            QelCsRavoParser##Record##Destruct, QelCsRavoParser##Choice##Construct##Alternative,    \
            "QelCsRavoParser" #Choice "Construct" #Alternative);                                   \
    }

// The endpoint status shared by the EndpointStatus response and the
// EndpointChanged notification.
struct Status
{
    // The callers fill this struct by position in braces, so the order of the members is part of
    // the contract: swapping the two ids here would still compile and exchange them in the
    // message. The pointers are borrowed for the length of one call.
    const QelString* conferenceId;
    const QelString* routerId;
    // Both flags are passed to the status constructor and so are given for false as well as true,
    // unlike the two reasons, which are left out when None.
    QelBool ringing;
    QelCsRavoParserLastRingReasonType lastRing;
    QelBool alerting;
    QelCsRavoParserLastAlertReasonType lastAlert;
};

// One level deeper than the other builders: the status record is filled first, then copied into
// the response or notification record, which goes on to Finish. The status is thus a temporary of
// this function, while the outer record is released by Finish.
template <class Record, class Choice>
QelString* BuildWithStatus(const char* name, const char* kind, QelString* out, QelUint idNum,
                           const QelString* senderId, const Status& given,
                           Record* (*construct)(Record*, const QelCsRavoParserEndpointStatusType*,
                                                QelAllocator*),
                           const char* constructName, void (*destruct)(Record*),
                           Choice* (*choiceConstruct)(Choice*, const Record*, QelAllocator*),
                           const char* choiceConstructName)
{
    Steps steps{name};
    if (!Required(name, out != nullptr && senderId != nullptr))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing %s (idNum:%u, senderId:%s, conferenceId:%s, routerId:%s, "
                  "ringing:%d, lastRing:%d, alerting:%d, lastAlert:%d).",
                  kind, idNum, Text(senderId), Text(given.conferenceId), Text(given.routerId),
                  given.ringing, given.lastRing, given.alerting, given.lastAlert);
    QelCsRavoParserEndpointStatusType status;
    // Returning directly is right only here: the status was not constructed, so nothing needs a
    // destruct. After this line a failure has to run on to the destruct below.
    if (!RAVO_STEP(steps, QelCsRavoParserEndpointStatusTypeConstruct, &status, given.ringing,
                   given.alerting, Alloc()))
        return nullptr;
    if (Given(given.conferenceId))
        RAVO_STEP(steps, QelCsRavoParserEndpointStatusTypeSetConferenceIdWithString_, &status,
                  given.conferenceId);
    if (Given(given.routerId))
        RAVO_STEP(steps, QelCsRavoParserEndpointStatusTypeSetRouterIdWithString_, &status,
                  given.routerId);
    // None is left out of the message and the reader falls back to the default. The test compares
    // with the enumeration's own value, so any other number is passed on to the setter.
    if (given.lastRing != QELCSRAVOPARSERLASTRINGREASONTYPE_None)
        RAVO_STEP(steps, QelCsRavoParserEndpointStatusTypeSetLastRing, &status, given.lastRing);
    if (given.lastAlert != QELCSRAVOPARSERLASTALERTREASONTYPE_None)
        RAVO_STEP(steps, QelCsRavoParserEndpointStatusTypeSetLastAlert, &status, given.lastAlert);
    Record record;
    // The leading test keeps the outer constructor from running on a status that is only half
    // filled after a failed setter. `constructed` is then false and Finish leaves the raw record
    // alone.
    const bool constructed =
        steps.ok && steps.Check(construct(&record, &status, Alloc()) != nullptr, constructName);
    // Reached with the status alive on success and on failure alike, so this single destruct
    // covers both. It must come after the outer constructor, which reads the status.
    QelCsRavoParserEndpointStatusTypeDestruct(&status);
    return Finish(steps, out, idNum, senderId, &record, constructed, destruct, choiceConstruct,
                  choiceConstructName);
}

} // namespace

// ---------------------------------------------------------------- common steps

QelString* QelCsRavoCommandConstruct(QelString* out, QelUint idNum, const QelString* senderId,
                                     const QelCsRavoParserCommand* command)
{
    // The content function chosen here fixes which of the message types the reader will see;
    // holder and content must both be of the command kind. The command itself is only read, so a
    // caller that built it still has to destruct it.
    return WrapChoice("RavoCommandConstruct", out, idNum, senderId, command,
                      QelCsRavoParserCommandsConstruct, "QelCsRavoParserCommandsConstruct",
                      QelCsRavoParserCommandsDestruct, QelCsRavoParserContentConstructCommand,
                      "QelCsRavoParserContentConstructCommand");
}

QelString* QelCsRavoResponseConstruct(QelString* out, QelUint idNum, const QelString* senderId,
                                      const QelCsRavoParserResponse* response)
{
    return WrapChoice("RavoResponseConstruct", out, idNum, senderId, response,
                      QelCsRavoParserResponsesConstruct, "QelCsRavoParserResponsesConstruct",
                      QelCsRavoParserResponsesDestruct, QelCsRavoParserContentConstructResponse,
                      "QelCsRavoParserContentConstructResponse");
}

QelString* QelCsRavoNotificationConstruct(QelString* out, QelUint idNum, const QelString* senderId,
                                          const QelCsRavoParserNotification* notification)
{
    return WrapChoice("RavoNotificationConstruct", out, idNum, senderId, notification,
                      QelCsRavoParserNotificationsConstruct,
                      "QelCsRavoParserNotificationsConstruct", QelCsRavoParserNotificationsDestruct,
                      QelCsRavoParserContentConstructNotification,
                      "QelCsRavoParserContentConstructNotification");
}

// Same path as the other three steps, with the acknowledgement's holder and content. A message
// error has no step of this sort, since it has no inner choice to wrap.
QelString* QelCsRavoAcknowledgementConstruct(QelString* out, QelUint idNum,
                                             const QelString* senderId,
                                             const QelCsRavoParserAcknowledgement* acknowledgement)
{
    return WrapChoice(
        "RavoAcknowledgementConstruct", out, idNum, senderId, acknowledgement,
        QelCsRavoParserAcknowledgementsConstruct, "QelCsRavoParserAcknowledgementsConstruct",
        QelCsRavoParserAcknowledgementsDestruct, QelCsRavoParserContentConstructAcknowledgement,
        "QelCsRavoParserContentConstructAcknowledgement");
}

// ---------------------------------------------------------------- commands

QelString* QelCsRavoConnectCommandConstruct(QelString* out, QelUint idNum,
                                            const QelString* senderId, const QelString* endpointId)
{
    Steps steps{"RavoConnectCommandConstruct"};
    if (!Required(steps.name, out != nullptr && senderId != nullptr && endpointId != nullptr))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing Connect Command (idNum:%u, senderId:%s, endpointId:%s).", idNum,
                  Text(senderId), Text(endpointId));
    QelCsRavoParserConnectCom record;
    // The endpoint id is the record's only member and goes in through the constructor, so
    // `constructed` also says whether the record is complete.
    const bool constructed = RAVO_STEP(steps, QelCsRavoParserConnectComConstructWithString_,
                                       &record, endpointId, Alloc());
    return RAVO_FINISH(steps, record, constructed, QelCsRavoParserConnectCom,
                       QelCsRavoParserCommandConstructConnect);
}

// These four commands carry nothing beyond the root's sender and id, so the macro is the whole
// definition. A command that gains an argument has to move to a function of its own.
RAVO_EMPTY_BUILDER(StartUpdatesCommandConstruct, "StartUpdates Command", StartUpdatesCom, Command,
                   StartUpdates)
RAVO_EMPTY_BUILDER(LeaveConfCommandConstruct, "LeaveConf Command", LeaveConfCom, Command, LeaveConf)
RAVO_EMPTY_BUILDER(StopRingCommandConstruct, "StopRing Command", StopRingCom, Command, StopRing)
RAVO_EMPTY_BUILDER(EndpointStatusCommandConstruct, "EndpointStatus Command", EndpointStatusCom,
                   Command, EndpointStatus)

QelString* QelCsRavoJoinConfCommandConstruct(
    QelString* out, QelUint idNum, const QelString* senderId, const QelString* conferenceId,
    const QelString* displayName, QelBool resume, const QelString* routerId,
    const QelString* routerAddress, const QelString* routerInfo, const QelDataBuffer* appInfo)
{
    Steps steps{"RavoJoinConfCommandConstruct"};
    // Both tests run before any record exists, so a refusal has nothing to release. The router's
    // address and info and the application info are not tested for NULL because they are optional
    // and are left out further down.
    if (!Required(steps.name, out != nullptr && senderId != nullptr && conferenceId != nullptr &&
                                  displayName != nullptr && routerId != nullptr) ||
        !PayloadFits(steps.name, "appInfo", appInfo))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing JoinConf Command (idNum:%u, senderId:%s, conferenceId:%s, "
                  "displayName:%s, resume:%d, routerId:%s, routerAddress:%s, routerInfo:%s, "
                  "appInfo:%s).",
                  idNum, Text(senderId), Text(conferenceId), Text(displayName), resume,
                  Text(routerId), Text(routerAddress), Text(routerInfo), YesNo(appInfo));
    QelCsRavoParserJoinConfCom record;
    // Required members go through the constructor and optional ones through the setters that
    // follow. `constructed` is taken from the constructor alone; a setter that fails later changes
    // only `steps.ok`, and Finish needs the two apart to know that the record must still be
    // released.
    const bool constructed =
        RAVO_STEP(steps, QelCsRavoParserJoinConfComConstructWithString_, &record, conferenceId,
                  displayName, resume, routerId, Alloc());
    if (Given(routerAddress))
        RAVO_STEP(steps, QelCsRavoParserJoinConfComSetRouterAddressWithString_, &record,
                  routerAddress);
    if (Given(routerInfo))
        RAVO_STEP(steps, QelCsRavoParserJoinConfComSetRouterInfoWithString_, &record, routerInfo);
    // A NULL or empty buffer is skipped. The size was settled at the top, so an oversized payload
    // fails the whole command instead of being left out quietly.
    if (Given(appInfo))
        RAVO_STEP(steps, QelCsRavoParserJoinConfComSetAppInfo, &record, appInfo);
    return RAVO_FINISH(steps, record, constructed, QelCsRavoParserJoinConfCom,
                       QelCsRavoParserCommandConstructJoinConf);
}

QelString* QelCsRavoStartRingCommandConstruct(QelString* out, QelUint idNum,
                                              const QelString* senderId, const QelString* source,
                                              QelUint duration, const QelDataBuffer* ringInfo)
{
    Steps steps{"RavoStartRingCommandConstruct"};
    if (!Required(steps.name, out != nullptr && senderId != nullptr && source != nullptr) ||
        !PayloadFits(steps.name, "ringInfo", ringInfo))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing StartRing Command (idNum:%u, senderId:%s, source:%s, "
                  "duration:%u, ringInfo:%s).",
                  idNum, Text(senderId), Text(source), duration, YesNo(ringInfo));
    QelCsRavoParserStartRingCom record;
    const bool constructed =
        RAVO_STEP(steps, QelCsRavoParserStartRingComConstructWithString_, &record, source, Alloc());
    // A duration of 0 is not written, so the reader cannot tell it from a missing one; 30 is
    // written as 30. No unit or upper limit is applied here.
    if (duration != 0)
        RAVO_STEP(steps, QelCsRavoParserStartRingComSetDuration, &record, duration);
    if (Given(ringInfo))
        RAVO_STEP(steps, QelCsRavoParserStartRingComSetRingInfo, &record, ringInfo);
    return RAVO_FINISH(steps, record, constructed, QelCsRavoParserStartRingCom,
                       QelCsRavoParserCommandConstructStartRing);
}

QelString* QelCsRavoStartAlertCommandConstruct(QelString* out, QelUint idNum,
                                               const QelString* senderId, const QelString* target,
                                               const QelDataBuffer* alertInfo)
{
    Steps steps{"RavoStartAlertCommandConstruct"};
    if (!Required(steps.name, out != nullptr && senderId != nullptr && target != nullptr) ||
        !PayloadFits(steps.name, "alertInfo", alertInfo))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing StartAlert Command (idNum:%u, senderId:%s, target:%s, "
                  "alertInfo:%s).",
                  idNum, Text(senderId), Text(target), YesNo(alertInfo));
    QelCsRavoParserStartAlertCom record;
    const bool constructed = RAVO_STEP(steps, QelCsRavoParserStartAlertComConstructWithString_,
                                       &record, target, Alloc());
    // The target alone makes a complete command. Without alert info the record goes on just as the
    // constructor left it.
    if (Given(alertInfo))
        RAVO_STEP(steps, QelCsRavoParserStartAlertComSetAlertInfo, &record, alertInfo);
    return RAVO_FINISH(steps, record, constructed, QelCsRavoParserStartAlertCom,
                       QelCsRavoParserCommandConstructStartAlert);
}

QelString* QelCsRavoStopAlertCommandConstruct(QelString* out, QelUint idNum,
                                              const QelString* senderId,
                                              QelCsRavoParserStopAlertReasonType reason)
{
    Steps steps{"RavoStopAlertCommandConstruct"};
    if (!Required(steps.name, out != nullptr && senderId != nullptr))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing StopAlert Command (idNum:%u, senderId:%s, reason:%d).", idNum,
                  Text(senderId), reason);
    QelCsRavoParserStopAlertCom record;
    // The reason is a constructor argument, so it goes into the record whatever its value, unlike
    // the result codes, where OK is left out.
    const bool constructed =
        RAVO_STEP(steps, QelCsRavoParserStopAlertComConstruct, &record, reason, Alloc());
    return RAVO_FINISH(steps, record, constructed, QelCsRavoParserStopAlertCom,
                       QelCsRavoParserCommandConstructStopAlert);
}

QelString* QelCsRavoAppMsgCommandConstruct(QelString* out, QelUint idNum, const QelString* senderId,
                                           const QelDataBuffer* message)
{
    Steps steps{"RavoAppMsgCommandConstruct"};
    // The payload is the whole point of this command, so an empty one is refused like a missing
    // one; the matching getter would refuse it on arrival. Given also rules out NULL, which the
    // length in the log line below depends on.
    if (!Required(steps.name, out != nullptr && senderId != nullptr && Given(message)) ||
        !PayloadFits(steps.name, "message", message))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing AppMsg Command (idNum:%u, senderId:%s, message:%zu bytes).", idNum,
                  Text(senderId), static_cast<size_t>(QelDataBufferGetLength(message)));
    QelCsRavoParserAppMsgCom record;
    const bool constructed =
        RAVO_STEP(steps, QelCsRavoParserAppMsgComConstruct, &record, message, Alloc());
    return RAVO_FINISH(steps, record, constructed, QelCsRavoParserAppMsgCom,
                       QelCsRavoParserCommandConstructAppMsg);
}

QelString* QelCsRavoResetCommandConstruct(QelString* out, QelUint idNum, const QelString* senderId,
                                          QelCsRavoParserResetReasonType resetType)
{
    Steps steps{"RavoResetCommandConstruct"};
    if (!Required(steps.name, out != nullptr && senderId != nullptr))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing Reset Command (idNum:%u, senderId:%s, resetType:%d).", idNum,
                  Text(senderId), resetType);
    QelCsRavoParserResetCom record;
    // As with the StopAlert reason, the reset type is required and is written for each value, with
    // no default left to the reader.
    const bool constructed =
        RAVO_STEP(steps, QelCsRavoParserResetComConstruct, &record, resetType, Alloc());
    return RAVO_FINISH(steps, record, constructed, QelCsRavoParserResetCom,
                       QelCsRavoParserCommandConstructReset);
}

// ---------------------------------------------------------------- responses

QelString* QelCsRavoConnectResponseConstruct(QelString* out, QelUint idNum,
                                             const QelString* senderId, QelBool connectOk)
{
    Steps steps{"RavoConnectResponseConstruct"};
    if (!Required(steps.name, out != nullptr && senderId != nullptr))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing Connect Response (idNum:%u, senderId:%s, connectOk:%d).", idNum,
                  Text(senderId), connectOk);
    QelCsRavoParserConnectResp record;
    // Connect is answered with a boolean in place of a result code, so a refusal is written out as
    // false and not expressed by leaving something away.
    const bool constructed =
        RAVO_STEP(steps, QelCsRavoParserConnectRespConstruct, &record, connectOk, Alloc());
    return RAVO_FINISH(steps, record, constructed, QelCsRavoParserConnectResp,
                       QelCsRavoParserResponseConstructConnect);
}

// The responses whose only content is a result code. Connect, EndpointStatus and AppMsg carry a
// boolean, a status record and a data buffer, so they have functions of their own.
RAVO_RESULT_BUILDER(StartUpdatesResponseConstruct, "StartUpdates Response", StartUpdatesResp,
                    Response, StartUpdates)
RAVO_RESULT_BUILDER(JoinConfResponseConstruct, "JoinConf Response", JoinConfResp, Response,
                    JoinConf)
RAVO_RESULT_BUILDER(LeaveConfResponseConstruct, "LeaveConf Response", LeaveConfResp, Response,
                    LeaveConf)
RAVO_RESULT_BUILDER(StartRingResponseConstruct, "StartRing Response", StartRingResp, Response,
                    StartRing)
RAVO_RESULT_BUILDER(StopRingResponseConstruct, "StopRing Response", StopRingResp, Response,
                    StopRing)
RAVO_RESULT_BUILDER(StartAlertResponseConstruct, "StartAlert Response", StartAlertResp, Response,
                    StartAlert)
RAVO_RESULT_BUILDER(StopAlertResponseConstruct, "StopAlert Response", StopAlertResp, Response,
                    StopAlert)
RAVO_RESULT_BUILDER(ResetResponseConstruct, "Reset Response", ResetResp, Response, Reset)

QelString* QelCsRavoEndpointStatusResponseConstruct(
    QelString* out, QelUint idNum, const QelString* senderId, const QelString* conferenceId,
    const QelString* routerId, QelBool ringing, QelCsRavoParserLastRingReasonType lastRing,
    QelBool alerting, QelCsRavoParserLastAlertReasonType lastAlert)
{
    // The braces fill a Status by position: ids, then ringing with its last reason, then alerting
    // with its last reason. The EndpointChanged notification passes the same six values, so both
    // messages leave out the same members.
    return BuildWithStatus(
        "RavoEndpointStatusResponseConstruct", "EndpointStatus Response", out, idNum, senderId,
        {conferenceId, routerId, ringing, lastRing, alerting, lastAlert},
        QelCsRavoParserEndpointStatusRespConstruct, "QelCsRavoParserEndpointStatusRespConstruct",
        QelCsRavoParserEndpointStatusRespDestruct, QelCsRavoParserResponseConstructEndpointStatus,
        "QelCsRavoParserResponseConstructEndpointStatus");
}

QelString* QelCsRavoAppMsgResponseConstruct(QelString* out, QelUint idNum,
                                            const QelString* senderId,
                                            QelCsRavoParserResultCodeType resultCode,
                                            const QelDataBuffer* resultData)
{
    Steps steps{"RavoAppMsgResponseConstruct"};
    // The result data may be NULL, which the size test lets through. Data that is too large fails
    // the response, so the caller gets NULL and no answer text to send.
    if (!Required(steps.name, out != nullptr && senderId != nullptr) ||
        !PayloadFits(steps.name, "resultData", resultData))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing AppMsg Response (idNum:%u, senderId:%s, resultCode:%d, "
                  "resultData:%s).",
                  idNum, Text(senderId), resultCode, YesNo(resultData));
    QelCsRavoParserAppMsgResp record;
    const bool constructed = RAVO_STEP(steps, QelCsRavoParserAppMsgRespConstruct, &record, Alloc());
    // Code and data are independent: either can be present without the other. OK with no data
    // gives an empty record.
    if (resultCode != QELCSRAVOPARSERRESULTCODETYPE_OK)
        RAVO_STEP(steps, QelCsRavoParserAppMsgRespSetResultCode, &record, resultCode);
    if (Given(resultData))
        RAVO_STEP(steps, QelCsRavoParserAppMsgRespSetResultData, &record, resultData);
    return RAVO_FINISH(steps, record, constructed, QelCsRavoParserAppMsgResp,
                       QelCsRavoParserResponseConstructAppMsg);
}

// ---------------------------------------------------------------- notifications

QelString* QelCsRavoJoinNotificationConstruct(
    QelString* out, QelUint idNum, const QelString* senderId, const QelString* systemVersion,
    const QelString* localAddress, const QelString* sessionId, const QelString* endpointName,
    const QelString* locationTag, const QelString* externalAddress, QelUint heartbeatTimeout)
{
    Steps steps{"RavoJoinNotificationConstruct"};
    // Older managers know neither the external address nor the timeout, and
    // read the RAVO version where the current one reads the system version.
    const bool current = QelCsRavoGetCompatibilityMode() == QELCSRAVO_MODE_CURRENT;
    // In an older mode the system version argument is not used, so it may be NULL there. The check
    // that follows therefore looks at the version chosen here and not at the argument.
    const QelString* version = current ? systemVersion : QelCsRavoGetVersionStr();
    if (!Required(steps.name, out != nullptr && senderId != nullptr && version != nullptr))
        return nullptr;
    // Logs the arguments as given, before the mode drops two of them and before the timeout is
    // raised. In an older mode the line can thus show an external address that is not in the
    // message.
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing Join Notification (idNum:%u, senderId:%s, sysVersion:%s, "
                  "localAddress:%s, sessionId:%s, endpointName:%s, locationTag:%s, "
                  "externalAddress:%s, heartbeatTimeout:%u).",
                  idNum, Text(senderId), Text(systemVersion), Text(localAddress), Text(sessionId),
                  Text(endpointName), Text(locationTag), Text(externalAddress), heartbeatTimeout);
    if (!current)
    {
        // Clearing the local copies is enough: the tests further down treat NULL and 0 as not
        // given, so no second check of the mode is needed at the setters.
        externalAddress = nullptr;
        heartbeatTimeout = 0;
    }
    // A timeout of 5 becomes 20, 20 and 45 stay as they are, and 0 is kept apart as the sign for
    // no timeout. Without the first test a missing timeout would be raised to 20 and written, even
    // to older managers.
    if (heartbeatTimeout != 0 && heartbeatTimeout < QELCSRAVO_MIN_HEARTBEAT_TIMEOUT)
        heartbeatTimeout = QELCSRAVO_MIN_HEARTBEAT_TIMEOUT;
    QelCsRavoParserJoinNot record;
    // The version is the one required member. The six values after it are optional and
    // independent, and the first setter that fails ends the run for the rest.
    const bool constructed =
        RAVO_STEP(steps, QelCsRavoParserJoinNotConstructWithString_, &record, version, Alloc());
    if (Given(localAddress))
        RAVO_STEP(steps, QelCsRavoParserJoinNotSetLocalAddressWithString_, &record, localAddress);
    if (Given(sessionId))
        RAVO_STEP(steps, QelCsRavoParserJoinNotSetSessionIdWithString_, &record, sessionId);
    if (Given(endpointName))
        RAVO_STEP(steps, QelCsRavoParserJoinNotSetEndpointNameWithString_, &record, endpointName);
    if (Given(locationTag))
        RAVO_STEP(steps, QelCsRavoParserJoinNotSetLocationTagWithString_, &record, locationTag);
    if (Given(externalAddress))
        RAVO_STEP(steps, QelCsRavoParserJoinNotSetExternalAddressWithString_, &record,
                  externalAddress);
    // Tested after the mode and the minimum have been applied, so a value written here is at least
    // 20.
    if (heartbeatTimeout != 0)
        RAVO_STEP(steps, QelCsRavoParserJoinNotSetHeartbeatTimeout, &record, heartbeatTimeout);
    return RAVO_FINISH(steps, record, constructed, QelCsRavoParserJoinNot,
                       QelCsRavoParserNotificationConstructJoin);
}

RAVO_EMPTY_BUILDER(ExitNotificationConstruct, "Exit Notification", ExitNot, Notification, Exit)
RAVO_EMPTY_BUILDER(HeartbeatNotificationConstruct, "Heartbeat Notification", HeartbeatNot,
                   Notification, Heartbeat)

// Managers of mode 204 do not know the connection check.
QelString* QelCsRavoConnCheckNotificationConstruct(QelString* out, QelUint idNum,
                                                   const QelString* senderId)
{
    // Returns before the arguments are looked at and without a log line, because in this mode a
    // NULL is the expected answer. A caller that takes NULL for an error must check the mode
    // first.
    if (QelCsRavoGetCompatibilityMode() == QELCSRAVO_MODE_1_05)
        return nullptr;
    // Calls the template directly, since the macro defines a whole function and leaves no room for
    // the test of the mode.
    return BuildEmpty("RavoConnCheckNotificationConstruct", "ConnCheck Notification", out, idNum,
                      senderId, QelCsRavoParserConnCheckNotConstruct,
                      "QelCsRavoParserConnCheckNotConstruct", QelCsRavoParserConnCheckNotDestruct,
                      QelCsRavoParserNotificationConstructConnCheck,
                      "QelCsRavoParserNotificationConstructConnCheck");
}

QelString* QelCsRavoEndpointChangedNotificationConstruct(
    QelString* out, QelUint idNum, const QelString* senderId, const QelString* conferenceId,
    const QelString* routerId, QelBool ringing, QelCsRavoParserLastRingReasonType lastRing,
    QelBool alerting, QelCsRavoParserLastAlertReasonType lastAlert)
{
    // Differs from the EndpointStatus response only in the record, the choice and the names for
    // the log; which members are written is decided in BuildWithStatus for both.
    return BuildWithStatus(
        "RavoEndpointChangedNotificationConstruct", "EndpointChanged Notification", out, idNum,
        senderId, {conferenceId, routerId, ringing, lastRing, alerting, lastAlert},
        QelCsRavoParserEndpointChangedNotConstruct, "QelCsRavoParserEndpointChangedNotConstruct",
        QelCsRavoParserEndpointChangedNotDestruct,
        QelCsRavoParserNotificationConstructEndpointChanged,
        "QelCsRavoParserNotificationConstructEndpointChanged");
}

QelString* QelCsRavoAppEventNotificationConstruct(QelString* out, QelUint idNum,
                                                  const QelString* senderId,
                                                  const QelDataBuffer* event)
{
    Steps steps{"RavoAppEventNotificationConstruct"};
    // The event must not be NULL, as its length is read for the log line below. The size test
    // comes second and, like the first, before anything is constructed.
    if (!Required(steps.name, out != nullptr && senderId != nullptr && event != nullptr) ||
        !PayloadFits(steps.name, "event", event))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing AppEvent Notification (idNum:%u, senderId:%s, event:%zu bytes).",
                  idNum, Text(senderId), static_cast<size_t>(QelDataBufferGetLength(event)));
    QelCsRavoParserAppEventNot record;
    const bool constructed =
        RAVO_STEP(steps, QelCsRavoParserAppEventNotConstruct, &record, event, Alloc());
    return RAVO_FINISH(steps, record, constructed, QelCsRavoParserAppEventNot,
                       QelCsRavoParserNotificationConstructAppEvent);
}

// ---------------------------------------------------------------- acknowledgements

QelString* QelCsRavoJoinAcknowledgementConstruct(QelString* out, QelUint idNum,
                                                 const QelString* senderId,
                                                 QelCsRavoParserRejectCodeType rejectCode,
                                                 const QelString* systemVersion,
                                                 const QelString* sessionId,
                                                 const QelString* participantId)
{
    Steps steps{"RavoJoinAcknowledgementConstruct"};
    // System version and session id are needed for a rejection too, not just for a successful
    // join, because the record's constructor takes both.
    if (!Required(steps.name, out != nullptr && senderId != nullptr && systemVersion != nullptr &&
                                  sessionId != nullptr))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing Join Acknowledgement (idNum:%u, senderId:%s, rejectCode:%d, "
                  "sysVersion:%s, sessionId:%s, participantId:%s).",
                  idNum, Text(senderId), rejectCode, Text(systemVersion), Text(sessionId),
                  Text(participantId));
    QelCsRavoParserJoinAck record;
    const bool constructed = RAVO_STEP(steps, QelCsRavoParserJoinAckConstructWithString_, &record,
                                       systemVersion, sessionId, Alloc());
    if (Given(participantId))
        RAVO_STEP(steps, QelCsRavoParserJoinAckSetParticipantIdWithString_, &record, participantId);
    // OK is left out, so an acknowledgement without a reject code means that the join was
    // accepted. The participant id above is written whenever it is given, whatever the code.
    if (rejectCode != QELCSRAVOPARSERREJECTCODETYPE_OK)
        RAVO_STEP(steps, QelCsRavoParserJoinAckSetRejectCode, &record, rejectCode);
    return RAVO_FINISH(steps, record, constructed, QelCsRavoParserJoinAck,
                       QelCsRavoParserAcknowledgementConstructJoin);
}

// Unlike the ConnCheck notification, its acknowledgement is built in each mode; there is no test
// of the mode here.
RAVO_EMPTY_BUILDER(ExitAcknowledgementConstruct, "Exit Acknowledgement", ExitAck, Acknowledgement,
                   Exit)
RAVO_EMPTY_BUILDER(ConnCheckAcknowledgementConstruct, "ConnCheck Acknowledgement", ConnCheckAck,
                   Acknowledgement, ConnCheck)

QelString* QelCsRavoHeartbeatAcknowledgementConstruct(QelString* out, QelUint idNum,
                                                      const QelString* senderId,
                                                      QelCsRavoParserHeartbeatStatusType status)
{
    Steps steps{"RavoHeartbeatAcknowledgementConstruct"};
    if (!Required(steps.name, out != nullptr && senderId != nullptr))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(),
                  "Constructing Heartbeat Acknowledgement (idNum:%u, senderId:%s, status:%d).",
                  idNum, Text(senderId), status);
    QelCsRavoParserHeartbeatAck record;
    const bool constructed =
        RAVO_STEP(steps, QelCsRavoParserHeartbeatAckConstruct, &record, Alloc());
    // An OK status is not written, so the usual acknowledgement is an empty record and only
    // another status adds a member.
    if (status != QELCSRAVOPARSERHEARTBEATSTATUSTYPE_OK)
        RAVO_STEP(steps, QelCsRavoParserHeartbeatAckSetHeartbeatStatus, &record, status);
    return RAVO_FINISH(steps, record, constructed, QelCsRavoParserHeartbeatAck,
                       QelCsRavoParserAcknowledgementConstructHeartbeat);
}

// Both acknowledgements follow the rule of the result-only responses: OK is left out and any other
// code is written.
RAVO_RESULT_BUILDER(EndpointChangedAcknowledgementConstruct, "EndpointChanged Acknowledgement",
                    EndpointChangedAck, Acknowledgement, EndpointChanged)
RAVO_RESULT_BUILDER(AppEventAcknowledgementConstruct, "AppEvent Acknowledgement", AppEventAck,
                    Acknowledgement, AppEvent)

// ---------------------------------------------------------------- error

QelString* QelCsRavoErrorConstruct(QelString* out, QelUint idNum, const QelString* senderId,
                                   QelCsRavoParserMessageErrorType error)
{
    const char* name = "RavoErrorConstruct";
    if (!Required(name, out != nullptr && senderId != nullptr))
        return nullptr;
    QEL_LOG_DEBUG(QelCsRavoGetLog(), "Constructing Error (idNum:%u, senderId:%s, error:%d).", idNum,
                  Text(senderId), error);
    QelCsRavoParserContent content;
    // The error value sits directly in the content, with no record, choice or holder between. That
    // is why this builder skips Finish and WrapChoice and goes to WriteRoot itself.
    if (QelCsRavoParserContentConstructMessageError(&content, error, Alloc()) == nullptr)
    {
        QELCSRAVO_STEP_FAILED(name, "QelCsRavoParserContentConstructMessageError");
        return nullptr;
    }
    // WriteRoot logs its own failures under the name passed in and leaves `out` unconstructed
    // then, so the result can be returned unchanged once the content is released.
    QelString* result = WriteRoot(name, out, idNum, senderId, &content);
    QelCsRavoParserContentDestruct(&content);
    return result;
}
