// The ConfMsg module: its init table and version, the builders that put one
// alternative into a new message and the getters that check a received one.
#include "QelCsConfMsg.h"

#include <cstring>
#include <iterator>

#include "SDK/Qel/ConferenceServer/Utils/QelCsUtils.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Xml/QelXmlParser.h"

namespace
{

// Modules this one depends on, each as an initialise and uninitialise pair. The same table goes to
// every QelInitTable call below together with the one counter, so an entry added here takes part
// in start-up, shutdown and the error paths without further change.
const QelInitTableEntry g_confMsgInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelXmlInitialize, QelXmlUninitialize},
    {QelCsUtilsInitialize, QelCsUtilsUninitialize},
};
// Number of initialisations still outstanding, kept by the QelInitTable calls. This file only
// reads it: 1 after a successful call marks the first user, who sets up the state below, and 1
// before an uninitialise marks the last user, who takes it down.
int g_confMsgInitCount = 0;

// Stays invalid until the first QelCsConfMsgInitialize registers it. The builders and getters log
// through it, so the module has to be initialised before they are used.
QelLogCategory g_confMsgLog = QEL_LOG_CATEGORY_INVALID;
// Written only by the first initialisation, before any other use.
QelString g_confMsgVersion;
// The four parts of g_confMsgVersion as numbers, in order from index 0. They are zero before the
// first initialisation and again after the last uninitialise, so QelCsConfMsgVersionCheck gives a
// meaningful answer only in between.
QelUint g_confMsgVersionNums[4];

// Reads g_confMsgLog at the time of the call. The first argument is a format string, which is why
// ready-made texts are passed through "%s" further down.
#define CONFMSG_ERROR(...) QEL_LOG_ERROR(g_confMsgLog, __VA_ARGS__)

// ---------------------------------------------------------------- builders
// The alternative is built aside and copied into the message's choice, so a
// failure at any step leaves the caller's storage unconstructed.
template <class Alt> struct AltOps
{
    // Releases the record that was built aside. Finish calls it exactly once, whether or not the
    // choice could be built.
    void (*destruct)(Alt*);
    // Builds the message's choice from the record. A nullptr result means there is no choice to
    // destruct.
    QelCsConfMsgParserMsg* (*choice)(QelCsConfMsgParserMsg*, const Alt*, QelAllocator*);
};

// One table for each alternative. Alt appears in both member signatures, so pairing the destructor
// of one record type with the choice constructor of another does not compile.
const AltOps<QelCsConfMsgParserCameraMsgType> kCameraOps = {QelCsConfMsgParserCameraMsgTypeDestruct,
                                                            QelCsConfMsgParserMsgConstructCamera};
const AltOps<QelCsConfMsgParserViscaMsgType> kViscaOps = {QelCsConfMsgParserViscaMsgTypeDestruct,
                                                          QelCsConfMsgParserMsgConstructVisca};
const AltOps<QelCsConfMsgParserTextMsgType> kTextOps = {QelCsConfMsgParserTextMsgTypeDestruct,
                                                        QelCsConfMsgParserMsgConstructTextMsg};
const AltOps<QelCsConfMsgParserBlockMediaType> kBlockOps = {
    QelCsConfMsgParserBlockMediaTypeDestruct, QelCsConfMsgParserMsgConstructBlockMedia};
const AltOps<QelCsConfMsgParserMediaOffType> kOffOps = {QelCsConfMsgParserMediaOffTypeDestruct,
                                                        QelCsConfMsgParserMsgConstructMediaOff};

// Wraps a finished alternative into the message and releases it. choiceText
// is logged when the choice cannot be built.
template <class Alt>
QelCsConfMsgParserMessage* Finish(QelCsConfMsgParserMessage* message, QelUint messageId, Alt* alt,
                                  const AltOps<Alt>& ops, const char* choiceText)
{
    // Intermediate holder between the record and the message. It is destructed below only after
    // its construction succeeded.
    QelCsConfMsgParserMsg choice;
    if (ops.choice(&choice, alt, QelMallocAllocatorGet()) == nullptr)
    {
        CONFMSG_ERROR("%s", choiceText);
        // Finish owns alt from the moment it is called, so it is released on this path too.
        // Callers return the result directly and must not destruct the record again.
        ops.destruct(alt);
        return nullptr;
    }
    // The choice holds its own copy by now, so the record can go before the message is built.
    ops.destruct(alt);
    // Stamps the message with this module's own version string. The result is kept in a variable
    // because the choice must still be destructed before returning, whether the message was built
    // or not; a nullptr is passed on to the caller without a log line here.
    QelCsConfMsgParserMessage* built = QelCsConfMsgParserMessageConstruct(
        message, QELCSCONFMSG_VERSION, messageId, &choice, QelMallocAllocatorGet());
    QelCsConfMsgParserMsgDestruct(&choice);
    return built;
}

// The camera messages: a record with the camera id and command, the members
// set by fill (false: the builder has logged why), then the choice.
template <class F>
QelCsConfMsgParserMessage*
BuildCamera(QelCsConfMsgParserMessage* message, QelUint messageId, const QelString* cameraId,
            QelCsConfMsgParserCameraCommandType command, const char* name, F fill)
{
    // Lives on the stack until Finish or the failed-fill path destructs it. When the constructor
    // itself fails nothing is destructed, since there is no finished record.
    QelCsConfMsgParserCameraMsgType camera;
    if (QelCsConfMsgParserCameraMsgTypeConstructWithString_(&camera, cameraId, command,
                                                            QelMallocAllocatorGet()) == nullptr)
    {
        CONFMSG_ERROR("ConfMsgConstructCamera%s failed - "
                      "ParserCameraMsgTypeConstructWithString_ failed.",
                      name);
        return nullptr;
    }
    // fill runs on a constructed record and only reports success or failure. The release is done
    // here, so a fill must not destruct the camera itself, even after it has set some of the
    // members.
    if (!fill(&camera))
    {
        QelCsConfMsgParserCameraMsgTypeDestruct(&camera);
        return nullptr;
    }
    // Finish takes a finished text, so the command name is put in beforehand. The longest names
    // used here, such as SourceSwitched with 14 characters, give 78 characters plus the
    // terminator, and snprintf would cut a longer one rather than overrun the buffer.
    char choiceText[128];
    snprintf(choiceText, sizeof choiceText,
             "ConfMsgConstructCamera%s failed - ParserMsgConstructCamera failed.", name);
    return Finish(message, messageId, &camera, kCameraOps, choiceText);
}

// Shared path of the four camera commands that carry a single number in Val. The limit is the one
// GetNumber applies when reading, so a number accepted here is not refused for its range on the
// other side. Zero is allowed, unlike in the timeout of a start message.
QelCsConfMsgParserMessage* BuildNumbered(QelCsConfMsgParserMessage* message, QelUint messageId,
                                         const QelString* cameraId,
                                         QelCsConfMsgParserCameraCommandType command,
                                         const char* name, QelUint number)
{
    // Checked before anything is constructed, so a refusal needs no cleanup. It is also silent:
    // bad arguments return nullptr without a log line, while failures of the parser calls are
    // logged.
    if (message == nullptr || cameraId == nullptr || number > QELCSCONFMSG_NUMBER_MAX)
        return nullptr;
    // The lambda captures by reference, which holds because BuildCamera calls fill before it
    // returns and does not keep it.
    return BuildCamera(message, messageId, cameraId, command, name,
                       [&](QelCsConfMsgParserCameraMsgType* camera)
                       {
                           if (QelCsConfMsgParserCameraMsgTypeSetVal(camera, number) != nullptr)
                               return true;
                           CONFMSG_ERROR("ConfMsgConstructCamera%s failed - "
                                         "ParserCameraMsgTypeSetVal failed.",
                                         name);
                           return false;
                       });
}

// Sets Broadcast only when true: receivers read its absence as false.
template <class Alt> bool SetBroadcast(Alt* alt, QelBool broadcast, QelBool* (*set)(Alt*, QelBool))
{
    // With broadcast false the setter is not called and the result is true, so the optional member
    // stays absent. With broadcast true the result is whether the setter succeeded. GetStreamFlag
    // and QelCsConfMsgGetText do the reverse and turn an absent member into false.
    return !broadcast || set(alt, true) != nullptr;
}

// ---------------------------------------------------------------- getters
QelCsConfMsgParserCameraMsgType* CameraOf(QelCsConfMsgParserMessage* message)
{
    // The null check comes first because the message's choice is fetched from it. A nullptr result
    // covers both a null message and one for which the parser hands out no camera record, and the
    // callers treat the two alike.
    return message == nullptr
               ? nullptr
               : QelCsConfMsgParserMsgGetCamera(QelCsConfMsgParserMessageGetMsg(message));
}

// The camera alternative when it carries the command.
QelCsConfMsgParserCameraMsgType* CameraCommand(QelCsConfMsgParserMessage* message,
                                               QelCsConfMsgParserCameraCommandType command)
{
    QelCsConfMsgParserCameraMsgType* camera = CameraOf(message);
    // Keeps one command's getter from reading another's message: a StorePreset message asked for
    // as ActivatePreset gives nullptr here even though both keep their number in Val. The command
    // is read without a null check, as a required member, while Val and Timeout are optional and
    // tested by their readers.
    if (camera == nullptr || *QelCsConfMsgParserCameraMsgTypeGetCommand(camera) != command)
        return nullptr;
    return camera;
}

// Reading side of BuildNumbered. The output is written only when every check has passed, so on
// false the caller's variable keeps its old value.
bool GetNumber(QelCsConfMsgParserMessage* message, QelCsConfMsgParserCameraCommandType command,
               QelUint* number, const char* failText)
{
    if (number == nullptr)
        return false;
    // A message of another kind or command is not an error and returns false without logging, so a
    // caller can try several getters in turn. Only a message with the right command and a bad
    // number is logged.
    QelCsConfMsgParserCameraMsgType* camera = CameraCommand(message, command);
    if (camera == nullptr)
        return false;
    const QelUint* val = QelCsConfMsgParserCameraMsgTypeGetVal(camera);
    // The sender may be any peer, so the range is checked again here and not left to the builder.
    // A missing number and one above QELCSCONFMSG_NUMBER_MAX are reported with the same text.
    if (val == nullptr || *val > QELCSCONFMSG_NUMBER_MAX)
    {
        CONFMSG_ERROR("%s", failText);
        return false;
    }
    *number = *val;
    return true;
}

// Range test that relies on the order of the enumerators: Video has to stay the lowest valid
// stream and Audio the highest. A stream type added outside that span would be refused by the
// block media and media off getters until the bounds here are moved.
bool StreamKnown(QelCsConfMsgParserStreamType stream)
{
    return stream >= QELCSCONFMSGPARSERSTREAMTYPE_Video &&
           stream <= QELCSCONFMSGPARSERSTREAMTYPE_Audio;
}

} // namespace

// ---------------------------------------------------------------- module

bool QelCsConfMsgInitialize()
{
    // Brings up the modules of the table and counts this caller. It must come first, because the
    // log, string and version calls below rely on those modules.
    if (!QelInitTableInitializeEx(g_confMsgInitTable, std::size(g_confMsgInitTable),
                                  &g_confMsgInitCount))
        return false;
    // A count above 1 means an earlier caller has already set up the log category and version. For
    // example, the second caller sees 2 and returns here; running on would construct
    // g_confMsgVersion over a live string.
    if (g_confMsgInitCount > 1)
        return true;
    g_confMsgLog = QelLogRegisterCategory("QelCsConfMsg", "Conference Message");
    if (g_confMsgLog == QEL_LOG_CATEGORY_INVALID)
    {
        // Every failure after the table came up has to give back the count taken above. Otherwise
        // the next attempt would see 2, skip the setup and report success with no category or
        // version in place.
        QelInitTableUninitializeEx(g_confMsgInitTable, std::size(g_confMsgInitTable),
                                   &g_confMsgInitCount);
        return false;
    }
    if (QelStringConstructCStr(&g_confMsgVersion, QELCSCONFMSG_VERSION, QelMallocAllocatorGet()) ==
        nullptr)
    {
        QelInitTableUninitializeEx(g_confMsgInitTable, std::size(g_confMsgInitTable),
                                   &g_confMsgInitCount);
        return false;
    }
    // Done once here so that QelCsConfMsgVersionCheck can compare numbers without parsing the
    // module's own version each time. The string must be constructed before this call, which reads
    // it.
    if (!QelCsConfMsgVersionStrToNums(&g_confMsgVersion, &g_confMsgVersionNums[0],
                                      &g_confMsgVersionNums[1], &g_confMsgVersionNums[2],
                                      &g_confMsgVersionNums[3]))
    {
        // Undoes the steps in reverse: the string constructed just above goes first, then the
        // modules of the table.
        QelStringDestruct(&g_confMsgVersion);
        QelInitTableUninitializeEx(g_confMsgInitTable, std::size(g_confMsgInitTable),
                                   &g_confMsgInitCount);
        return false;
    }
    return true;
}

// Counterpart of QelCsConfMsgInitialize, to be called once for each initialisation that returned
// true. The module's state lives until the last of these calls.
void QelCsConfMsgUninitialize()
{
    // Makes a surplus call do nothing, so it neither destructs the version string a second time
    // nor pushes the count below zero.
    if (g_confMsgInitCount <= 0)
        return;
    // The test is for 1 and not 0 because the count still includes this caller. The string has to
    // be destructed while the modules of the table are up, so this comes before the call that
    // lowers the count.
    if (g_confMsgInitCount == 1)
    {
        QelStringDestruct(&g_confMsgVersion);
        std::memset(g_confMsgVersionNums, 0, sizeof g_confMsgVersionNums);
    }
    QelInitTableUninitializeEx(g_confMsgInitTable, std::size(g_confMsgInitTable),
                               &g_confMsgInitCount);
}

QelLogCategory QelCsConfMsgGetLog()
{
    return g_confMsgLog;
}

// Returns the compile-time constant, so unlike QelCsConfMsgGetVersionStr it does not depend on
// initialisation.
const char* QelCsConfMsgGetVersion()
{
    return QELCSCONFMSG_VERSION;
}

// Points at the module's own string, which exists from the first initialisation to the last
// uninitialise. The caller must neither destruct it nor keep the pointer beyond that.
const QelString* QelCsConfMsgGetVersionStr()
{
    return &g_confMsgVersion;
}

// Any output may be null when the caller does not need that part; the others are still filled from
// the numbers parsed at initialisation.
void QelCsConfMsgGetVersionNums(QelUint* first, QelUint* second, QelUint* third, QelUint* fourth)
{
    QelUint* outputs[] = {first, second, third, fourth};
    for (int i = 0; i < 4; ++i)
        if (outputs[i] != nullptr)
            *outputs[i] = g_confMsgVersionNums[i];
}

bool QelCsConfMsgVersionStrToNums(const QelString* version, QelUint* first, QelUint* second,
                                  QelUint* third, QelUint* fourth)
{
    return QelCsVersionStrToNums(version, first, second, third, fourth);
}

bool QelCsConfMsgVersionCheck(const QelString* version)
{
    QelUint first = 0, second = 0;
    // The last two parts play no role in the comparison, so null is passed for them.
    if (!QelCsConfMsgVersionStrToNums(version, &first, &second, nullptr, nullptr))
        return false;
    return first == g_confMsgVersionNums[0] && second == g_confMsgVersionNums[1];
}

// ---------------------------------------------------------------- messages

QelCsConfMsgParserMessage* QelCsConfMsgCreateFromXml(const char* text, size_t length)
{
    // Empty input is turned away before the parser sees it. The length is passed on explicitly, so
    // the text is not measured by a terminator here.
    if (text == nullptr || length == 0)
        return nullptr;
    return QelCsConfMsgParserMessageCreateFromXmlWithLength(text, length, QelMallocAllocatorGet());
}

// Expects out as unconstructed storage and constructs it itself. On success the caller owns the
// string and has to destruct it; on nullptr there is nothing to release.
QelString* QelCsConfMsgEncodeToXml(QelString* out, const QelCsConfMsgParserMessage* message)
{
    if (out == nullptr || message == nullptr)
        return nullptr;
    if (QelStringConstructDefault(out, QelMallocAllocatorGet()) == nullptr)
    {
        CONFMSG_ERROR("ConfMsgMessageEncodeToXml failed - StringConstructDefault failed.");
        return nullptr;
    }
    if (!QelCsConfMsgParserMessageEncodeRoot(message, true, false, out))
    {
        CONFMSG_ERROR("ConfMsgMessageEncodeToXml failed - ConfMsgParserMessageEncodeRoot failed.");
        // The string may already hold part of the text. Destructing it keeps the rule that a
        // failed call leaves out unconstructed, so the caller must not destruct it again.
        QelStringDestruct(out);
        return nullptr;
    }
    return out;
}

const QelString* QelCsConfMsgGetMessageVersion(QelCsConfMsgParserMessage* message)
{
    return message == nullptr ? nullptr : QelCsConfMsgParserMessageGetVersionWithString_(message);
}

// Gives 0 for a null message, which the result alone does not tell apart from a message whose id
// is 0.
QelUint QelCsConfMsgGetId(QelCsConfMsgParserMessage* message)
{
    return message == nullptr ? 0 : *QelCsConfMsgParserMessageGetMessageId(message);
}

// Returns the parser's selector for the alternative held, the value that QelCsConfMsgGetTypeStr
// turns into a name. Null gives 0, so a caller that has to tell the cases apart must test the
// message itself.
QelInt QelCsConfMsgGetType(QelCsConfMsgParserMessage* message)
{
    return message == nullptr
               ? 0
               : QelCsConfMsgParserMsgGetSelector(QelCsConfMsgParserMessageGetMsg(message));
}

// Returns string literals, so the result is never null and must not be freed. The unparsed
// selector gives "Other", while a number that is none of the selectors gives "Unknown".
const char* QelCsConfMsgGetTypeStr(QelInt type)
{
    switch (type)
    {
    case QELCSCONFMSGPARSERMSG_Camera:
        return "Camera";
    case QELCSCONFMSGPARSERMSG_Visca:
        return "Visca";
    case QELCSCONFMSGPARSERMSG_TextMsg:
        return "Text";
    case QELCSCONFMSGPARSERMSG_BlockMedia:
        return "BlockMedia";
    case QELCSCONFMSGPARSERMSG_MediaOff:
        return "MediaOff";
    case QELCSCONFMSGPARSERMSG_unparsed:
        return "Other";
    default:
        return "Unknown";
    }
}

// ---------------------------------------------------------------- builders

QelCsConfMsgParserMessage* QelCsConfMsgConstructCameraStart(
    QelCsConfMsgParserMessage* message, QelUint messageId, const QelString* cameraId,
    const QelCsConfMsgParserCameraPanType* pan, const QelCsConfMsgParserCameraTiltType* tilt,
    const QelCsConfMsgParserCameraZoomType* zoom, const QelCsConfMsgParserCameraFocusType* focus,
    QelUint timeout)
{
    // Only the upper bound is checked, because 0 is a valid argument here with a meaning of its
    // own, resolved below.
    if (message == nullptr || cameraId == nullptr || timeout > QELCSCONFMSG_TIMEOUT_MAX)
        return nullptr;
    return BuildCamera(
        message, messageId, cameraId, QELCSCONFMSGPARSERCAMERACOMMANDTYPE_Start, "Start",
        [&](QelCsConfMsgParserCameraMsgType* camera)
        {
            // A timeout of 0 asks for the longest one and is replaced by QELCSCONFMSG_TIMEOUT_MAX.
            // The value 0 must not be sent as it stands, since QelCsConfMsgGetCameraStart refuses
            // it.
            if (QelCsConfMsgParserCameraMsgTypeSetTimeout(
                    camera, timeout == 0 ? QELCSCONFMSG_TIMEOUT_MAX : timeout) == nullptr)
            {
                CONFMSG_ERROR("ConfMsgConstructCameraStart failed - "
                              "ParserCameraMsgTypeSetTimeout failed.");
                return false;
            }
            // A null direction is left out of the message, and the receiver gets a null pointer
            // for it. The same holds for tilt, zoom and focus below.
            if (pan != nullptr && QelCsConfMsgParserCameraMsgTypeSetPan(camera, *pan) == nullptr)
            {
                CONFMSG_ERROR("ConfMsgConstructCameraStart failed - "
                              "ParserCameraMsgTypeSetPan failed.");
                return false;
            }
            if (tilt != nullptr && QelCsConfMsgParserCameraMsgTypeSetTilt(camera, *tilt) == nullptr)
            {
                CONFMSG_ERROR("ConfMsgConstructCameraStart failed - "
                              "ParserCameraMsgTypeSetTilt failed.");
                return false;
            }
            if (zoom != nullptr && QelCsConfMsgParserCameraMsgTypeSetZoom(camera, *zoom) == nullptr)
            {
                CONFMSG_ERROR("ConfMsgConstructCameraStart failed - "
                              "ParserCameraMsgTypeSetZoom failed.");
                return false;
            }
            if (focus != nullptr &&
                QelCsConfMsgParserCameraMsgTypeSetFocus(camera, *focus) == nullptr)
            {
                CONFMSG_ERROR("ConfMsgConstructCameraStart failed - "
                              "ParserCameraMsgTypeSetFocus failed.");
                return false;
            }
            // A start without any direction would be refused by QelCsConfMsgGetCameraStart, so it
            // is not built. Only the timeout has been set by then, and BuildCamera releases the
            // record on false.
            if (pan == nullptr && tilt == nullptr && zoom == nullptr && focus == nullptr)
            {
                CONFMSG_ERROR("ConfMsgConstructCameraStart failed - No parameters set.");
                return false;
            }
            return true;
        });
}

// Carries nothing beyond the camera id and command, so the fill step has nothing to set and
// reports success. There is no getter for it with outputs of its own; a receiver recognises it
// through QelCsConfMsgGetCameraType.
QelCsConfMsgParserMessage* QelCsConfMsgConstructCameraContinue(QelCsConfMsgParserMessage* message,
                                                               QelUint messageId,
                                                               const QelString* cameraId)
{
    if (message == nullptr || cameraId == nullptr)
        return nullptr;
    return BuildCamera(message, messageId, cameraId, QELCSCONFMSGPARSERCAMERACOMMANDTYPE_Continue,
                       "Continue", [](QelCsConfMsgParserCameraMsgType*) { return true; });
}

// Built like the continue message and told apart from it by the command alone.
QelCsConfMsgParserMessage* QelCsConfMsgConstructCameraStop(QelCsConfMsgParserMessage* message,
                                                           QelUint messageId,
                                                           const QelString* cameraId)
{
    if (message == nullptr || cameraId == nullptr)
        return nullptr;
    return BuildCamera(message, messageId, cameraId, QELCSCONFMSGPARSERCAMERACOMMANDTYPE_Stop,
                       "Stop", [](QelCsConfMsgParserCameraMsgType*) { return true; });
}

// The four numbered builders differ only in the command and the name used in log texts. Arguments
// are checked in BuildNumbered, and each has a getter that accepts its own command and no other.
QelCsConfMsgParserMessage*
QelCsConfMsgConstructCameraSelectSource(QelCsConfMsgParserMessage* message, QelUint messageId,
                                        const QelString* cameraId, QelUint source)
{
    return BuildNumbered(message, messageId, cameraId,
                         QELCSCONFMSGPARSERCAMERACOMMANDTYPE_SelectSource, "SelectSource", source);
}

QelCsConfMsgParserMessage*
QelCsConfMsgConstructCameraSourceSwitched(QelCsConfMsgParserMessage* message, QelUint messageId,
                                          const QelString* cameraId, QelUint source)
{
    return BuildNumbered(message, messageId, cameraId,
                         QELCSCONFMSGPARSERCAMERACOMMANDTYPE_SourceSwitched, "SourceSwitched",
                         source);
}

QelCsConfMsgParserMessage*
QelCsConfMsgConstructCameraStorePreset(QelCsConfMsgParserMessage* message, QelUint messageId,
                                       const QelString* cameraId, QelUint preset)
{
    return BuildNumbered(message, messageId, cameraId,
                         QELCSCONFMSGPARSERCAMERACOMMANDTYPE_StorePreset, "StorePreset", preset);
}

QelCsConfMsgParserMessage*
QelCsConfMsgConstructCameraActivatePreset(QelCsConfMsgParserMessage* message, QelUint messageId,
                                          const QelString* cameraId, QelUint preset)
{
    return BuildNumbered(message, messageId, cameraId,
                         QELCSCONFMSGPARSERCAMERACOMMANDTYPE_ActivatePreset, "ActivatePreset",
                         preset);
}

QelCsConfMsgParserMessage* QelCsConfMsgConstructVisca(QelCsConfMsgParserMessage* message,
                                                      QelUint messageId, const QelString* cameraId,
                                                      QelCsConfMsgParserViscaType type,
                                                      const QelDataBuffer* bytes)
{
    // An empty id or byte buffer is not refused at this point, only a null pointer.
    // QelCsConfMsgGetVisca does treat empty ones as missing, so the caller should pass both
    // filled.
    if (message == nullptr || cameraId == nullptr || bytes == nullptr)
        return nullptr;
    QelCsConfMsgParserViscaMsgType visca;
    if (QelCsConfMsgParserViscaMsgTypeConstructWithString_(&visca, cameraId, type, bytes,
                                                           QelMallocAllocatorGet()) == nullptr)
    {
        CONFMSG_ERROR("ConfMsgConstructVisca failed - ParserViscaMsgTypeConstruct failed.");
        return nullptr;
    }
    return Finish(message, messageId, &visca, kViscaOps,
                  "ConfMsgConstructVisca failed - ParserMsgConstructVisca failed.");
}

// The text goes into a record of its own first, and message is touched only in Finish. broadcast
// set to false leaves the member out altogether.
QelCsConfMsgParserMessage* QelCsConfMsgConstructText(QelCsConfMsgParserMessage* message,
                                                     QelUint messageId, const QelString* text,
                                                     QelBool broadcast)
{
    if (message == nullptr || text == nullptr)
        return nullptr;
    QelCsConfMsgParserTextMsgType record;
    if (QelCsConfMsgParserTextMsgTypeConstructWithString_(&record, text, QelMallocAllocatorGet()) ==
        nullptr)
    {
        CONFMSG_ERROR(
            "ConfMsgConstructText failed - ParserTextMsgTypeConstructWithString_ failed.");
        return nullptr;
    }
    if (!SetBroadcast(&record, broadcast, QelCsConfMsgParserTextMsgTypeSetBroadcast))
    {
        CONFMSG_ERROR(
            "ConfMsgConstructText failed - ParserTextMsgTypeConstructWithString_ failed.");
        // Finish has not been reached, so the record is still this function's to release.
        QelCsConfMsgParserTextMsgTypeDestruct(&record);
        return nullptr;
    }
    return Finish(message, messageId, &record, kTextOps,
                  "ConfMsgConstructText failed - ParserMsgConstructTextMsg failed.");
}

QelCsConfMsgParserMessage* QelCsConfMsgConstructBlockMedia(QelCsConfMsgParserMessage* message,
                                                           QelUint messageId,
                                                           QelCsConfMsgParserStreamType stream,
                                                           QelBool block, QelBool broadcast)
{
    if (message == nullptr)
        return nullptr;
    QelCsConfMsgParserBlockMediaType record;
    if (QelCsConfMsgParserBlockMediaTypeConstruct(&record, stream, block,
                                                  QelMallocAllocatorGet()) == nullptr ||
        !SetBroadcast(&record, broadcast, QelCsConfMsgParserBlockMediaTypeSetBroadcast))
    {
        CONFMSG_ERROR("ConfMsgConstructBlockMedia failed - ParserBlockMediaTypeConstruct failed.");
        QelCsConfMsgParserBlockMediaTypeDestruct(&record);
        return nullptr;
    }
    return Finish(message, messageId, &record, kBlockOps,
                  "ConfMsgConstructBlockMedia failed - ParserMsgConstructBlockMedia failed.");
}

QelCsConfMsgParserMessage* QelCsConfMsgConstructMediaOff(QelCsConfMsgParserMessage* message,
                                                         QelUint messageId,
                                                         QelCsConfMsgParserStreamType stream,
                                                         QelBool off, QelBool broadcast)
{
    if (message == nullptr)
        return nullptr;
    // Share is refused before the record is constructed, so there is nothing to release.
    // QelCsConfMsgConstructBlockMedia has no such restriction.
    if (stream == QELCSCONFMSGPARSERSTREAMTYPE_Share)
    {
        CONFMSG_ERROR("ConfMsgConstructMediaOff failed - Share stream type not allwoed.");
        return nullptr;
    }
    QelCsConfMsgParserMediaOffType record;
    if (QelCsConfMsgParserMediaOffTypeConstruct(&record, stream, off, QelMallocAllocatorGet()) ==
            nullptr ||
        !SetBroadcast(&record, broadcast, QelCsConfMsgParserMediaOffTypeSetBroadcast))
    {
        CONFMSG_ERROR("ConfMsgConstructMediaOff failed - ParserMediaOffTypeConstruct failed.");
        QelCsConfMsgParserMediaOffTypeDestruct(&record);
        return nullptr;
    }
    return Finish(message, messageId, &record, kOffOps,
                  "ConfMsgConstructMediaOff failed - ParserMsgConstructMediaOff failed.");
}

// ---------------------------------------------------------------- getters

bool QelCsConfMsgGetCameraId(QelCsConfMsgParserMessage* message, const QelString** cameraId)
{
    // Works for every camera command, since it asks for the camera record and not for a particular
    // command. The id is handed on as the parser returns it and, unlike in QelCsConfMsgGetVisca,
    // an empty one is not refused.
    QelCsConfMsgParserCameraMsgType* camera = CameraOf(message);
    if (camera == nullptr || cameraId == nullptr)
        return false;
    *cameraId = QelCsConfMsgParserCameraMsgTypeGetCameraIdWithString_(camera);
    return true;
}

// Lets a receiver find out which command a camera message carries before choosing the getter for
// it. A message that is not a camera message returns false without a log line.
bool QelCsConfMsgGetCameraType(QelCsConfMsgParserMessage* message,
                               QelCsConfMsgParserCameraCommandType* command)
{
    QelCsConfMsgParserCameraMsgType* camera = CameraOf(message);
    if (camera == nullptr || command == nullptr)
        return false;
    *command = *QelCsConfMsgParserCameraMsgTypeGetCommand(camera);
    return true;
}

bool QelCsConfMsgGetCameraStart(QelCsConfMsgParserMessage* message,
                                const QelCsConfMsgParserCameraPanType** pan,
                                const QelCsConfMsgParserCameraTiltType** tilt,
                                const QelCsConfMsgParserCameraZoomType** zoom,
                                const QelCsConfMsgParserCameraFocusType** focus, QelUint* timeout)
{
    // All five outputs are required, even if the caller wants only some of the directions. Which
    // directions were present is told by the pointers written, not by the ones passed in.
    if (pan == nullptr || tilt == nullptr || zoom == nullptr || focus == nullptr ||
        timeout == nullptr)
        return false;
    QelCsConfMsgParserCameraMsgType* camera =
        CameraCommand(message, QELCSCONFMSGPARSERCAMERACOMMANDTYPE_Start);
    if (camera == nullptr)
        return false;
    const QelUint* value = QelCsConfMsgParserCameraMsgTypeGetTimeout(camera);
    // Accepts 1 up to and including QELCSCONFMSG_TIMEOUT_MAX. Zero is refused although the builder
    // takes it as an argument, because the builder has replaced it by the maximum before sending.
    if (value == nullptr || *value == 0 || *value > QELCSCONFMSG_TIMEOUT_MAX)
    {
        CONFMSG_ERROR("ConfMsgGetCameraStart failed - timeout parameter missing or out of range.");
        return false;
    }
    // Collected in locals so that the caller's pointers stay unchanged if the test below fails. On
    // success the absent directions come out as null, so a caller has to test each one before
    // reading through it.
    const QelCsConfMsgParserCameraPanType* p = QelCsConfMsgParserCameraMsgTypeGetPan(camera);
    const QelCsConfMsgParserCameraTiltType* t = QelCsConfMsgParserCameraMsgTypeGetTilt(camera);
    const QelCsConfMsgParserCameraZoomType* z = QelCsConfMsgParserCameraMsgTypeGetZoom(camera);
    const QelCsConfMsgParserCameraFocusType* f = QelCsConfMsgParserCameraMsgTypeGetFocus(camera);
    if (p == nullptr && t == nullptr && z == nullptr && f == nullptr)
    {
        CONFMSG_ERROR("ConfMsgGetCameraStart failed - message did not contain at least one "
                      "directional parameter.");
        return false;
    }
    *pan = p;
    *tilt = t;
    *zoom = z;
    *focus = f;
    *timeout = *value;
    return true;
}

// The four number getters leave all checking to GetNumber and add the expected command and the
// text to log. They return false for one another's messages.
bool QelCsConfMsgGetCameraSelectSource(QelCsConfMsgParserMessage* message, QelUint* source)
{
    return GetNumber(message, QELCSCONFMSGPARSERCAMERACOMMANDTYPE_SelectSource, source,
                     "ConfMsgGetCameraSelectSource failed - source number parameter missing or "
                     "out of range.");
}

bool QelCsConfMsgGetCameraSourceSwitched(QelCsConfMsgParserMessage* message, QelUint* source)
{
    return GetNumber(message, QELCSCONFMSGPARSERCAMERACOMMANDTYPE_SourceSwitched, source,
                     "ConfMsgGetSourceSwitched failed - source number parameter missing or out of "
                     "range.");
}

bool QelCsConfMsgGetCameraStorePreset(QelCsConfMsgParserMessage* message, QelUint* preset)
{
    return GetNumber(message, QELCSCONFMSGPARSERCAMERACOMMANDTYPE_StorePreset, preset,
                     "ConfMsgGetStorePreset failed - preset number parameter missing or out of "
                     "range.");
}

bool QelCsConfMsgGetCameraActivatePreset(QelCsConfMsgParserMessage* message, QelUint* preset)
{
    return GetNumber(message, QELCSCONFMSGPARSERCAMERACOMMANDTYPE_ActivatePreset, preset,
                     "ConfMsgGetActivatePreset failed - preset number parameter missing or out of "
                     "range.");
}

// A required member whose element never came reads empty: an empty camera id
// or byte string names no camera and carries no command, so it counts as
// missing.
bool QelCsConfMsgGetVisca(QelCsConfMsgParserMessage* message, const QelString** cameraId,
                          QelCsConfMsgParserViscaType* type, const QelDataBuffer** bytes)
{
    if (message == nullptr || cameraId == nullptr || type == nullptr || bytes == nullptr)
        return false;
    QelCsConfMsgParserViscaMsgType* visca =
        QelCsConfMsgParserMsgGetVisca(QelCsConfMsgParserMessageGetMsg(message));
    if (visca == nullptr)
        return false;
    const QelString* id = QelCsConfMsgParserViscaMsgTypeGetCameraIdWithString_(visca);
    const QelDataBuffer* msg = QelCsConfMsgParserViscaMsgTypeGetMsg(visca);
    // Both are tested before any output is written, so the caller never sees an id without its
    // bytes. The type has no such test and is passed on as read.
    if (QelStringGetLength(id) == 0 || QelDataBufferGetLength(msg) == 0)
    {
        CONFMSG_ERROR("ConfMsgGetVisca failed - required parameter missing.");
        return false;
    }
    *cameraId = id;
    *type = *QelCsConfMsgParserViscaMsgTypeGetMsgType(visca);
    *bytes = msg;
    return true;
}

bool QelCsConfMsgGetText(QelCsConfMsgParserMessage* message, const QelString** text,
                         QelBool* broadcast)
{
    if (message == nullptr || text == nullptr || broadcast == nullptr)
        return false;
    QelCsConfMsgParserTextMsgType* record =
        QelCsConfMsgParserMsgGetTextMsg(QelCsConfMsgParserMessageGetMsg(message));
    if (record == nullptr)
        return false;
    const QelString* value = QelCsConfMsgParserTextMsgTypeGetTextWithString_(record);
    // An empty text is treated as one that never arrived, by the same reasoning as for the Visca
    // members above.
    if (QelStringGetLength(value) == 0)
    {
        CONFMSG_ERROR("ConfMsgGetText failed - required parameter missing.");
        return false;
    }
    // The flag is optional. A null pointer here means it was not sent, which the test below reads
    // as false, the same meaning a sender gives to leaving it out.
    const QelBool* flag = QelCsConfMsgParserTextMsgTypeGetBroadcast(record);
    *text = value;
    *broadcast = flag != nullptr && *flag;
    return true;
}

namespace
{

// Block media and media off share their shape: a stream, a flag, an
// optional broadcast flag.
template <class Alt>
bool GetStreamFlag(QelCsConfMsgParserMessage* message, Alt* (*alternative)(QelCsConfMsgParserMsg*),
                   QelCsConfMsgParserStreamType* (*getStream)(Alt*), QelBool* (*getFlag)(Alt*),
                   QelBool* (*getBroadcast)(Alt*), QelCsConfMsgParserStreamType* stream,
                   QelBool* flag, QelBool* broadcast, const char* missingStream)
{
    if (message == nullptr || stream == nullptr || flag == nullptr || broadcast == nullptr)
        return false;
    // The function pointer picks the record type, and a nullptr back means the message is of
    // another kind. That is an ordinary outcome and is not logged.
    Alt* record = alternative(QelCsConfMsgParserMessageGetMsg(message));
    if (record == nullptr)
        return false;
    // A stream outside the known range counts as missing and is logged with the caller's text. The
    // check comes before the outputs are written, so they keep their values on failure.
    if (!StreamKnown(*getStream(record)))
    {
        CONFMSG_ERROR("%s", missingStream);
        return false;
    }
    // Only this pointer is tested for null, because broadcast is the one optional member. The
    // stream and the flag are read directly.
    const QelBool* given = getBroadcast(record);
    *stream = *getStream(record);
    *flag = *getFlag(record);
    *broadcast = given != nullptr && *given;
    return true;
}

} // namespace

// Alt is deduced from the accessors, which must therefore all belong to the same record type. The
// flag and broadcast accessors have the same signature, however, so swapping them would still
// compile and exchange the two results; keep their order.
bool QelCsConfMsgGetBlockMedia(QelCsConfMsgParserMessage* message,
                               QelCsConfMsgParserStreamType* stream, QelBool* block,
                               QelBool* broadcast)
{
    return GetStreamFlag(message, QelCsConfMsgParserMsgGetBlockMedia,
                         QelCsConfMsgParserBlockMediaTypeGetStream,
                         QelCsConfMsgParserBlockMediaTypeGetBlock,
                         QelCsConfMsgParserBlockMediaTypeGetBroadcast, stream, block, broadcast,
                         "ConfMsgGetBlockMedia failed - required stream parameter missing.");
}

bool QelCsConfMsgGetMediaOff(QelCsConfMsgParserMessage* message,
                             QelCsConfMsgParserStreamType* stream, QelBool* off, QelBool* broadcast)
{
    return GetStreamFlag(
        message, QelCsConfMsgParserMsgGetMediaOff, QelCsConfMsgParserMediaOffTypeGetStream,
        QelCsConfMsgParserMediaOffTypeGetOff, QelCsConfMsgParserMediaOffTypeGetBroadcast, stream,
        off, broadcast, "GetMediaOff failed - required stream parameter missing.");
}
