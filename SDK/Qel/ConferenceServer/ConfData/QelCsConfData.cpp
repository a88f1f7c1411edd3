// The ConfData module: its init table and version, and the message helpers
// over the generated binding. The four table sections and the four item
// lists share one implementation each, bound to a kind by its traits.
#include "QelCsConfData.h"

#include <cstring>
#include <iterator>

#include "SDK/Qel/ConferenceServer/Utils/QelCsUtils.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Xml/QelXmlParser.h"

namespace
{

// Each row pairs a start function with its stop function. Initialize, its failure path and
// Uninitialize pass this same table with the same counter, so a module added here is started and
// stopped without further changes.
const QelInitTableEntry g_confDataInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelXmlInitialize, QelXmlUninitialize},
    {QelCsUtilsInitialize, QelCsUtilsUninitialize},
};
// Counts the initialisations still in force; the table functions change it and this module only
// reads it. 1 after a start means the module's own state must be set up, 1 before a stop means it
// must be torn down.
int g_confDataInitCount = 0;

// Uninitialize leaves the value in place, and when the module is started again from zero a fresh
// registration replaces it.
QelLogCategory g_confDataLog = QEL_LOG_CATEGORY_INVALID;
// Written only by the first initialisation, before any other use.
QelString g_confDataVersion;
// Parsed from g_confDataVersion at the first initialisation and set back to zero at the last
// uninitialisation. QelCsConfDataVersionCheck reads entries 0 and 1.
QelUint g_confDataVersionNums[4];

} // namespace

// Calls nest, and a call that returned true is to be matched by one QelCsConfDataUninitialize. The
// modules in the table come up first, then the log category, then the version string and its
// numbers. With two calls the counter goes to 1 and then 2; the second finds the version ready and
// returns at once.
bool QelCsConfDataInitialize()
{
    if (!QelInitTableInitializeEx(g_confDataInitTable, std::size(g_confDataInitTable),
                                  &g_confDataInitCount))
        return false;
    if (g_confDataInitCount > 1)
        return true;
    g_confDataLog = QelLogRegisterCategory("QelCsConfData", "Conference Data");
    // The order of the two tests matters: with an invalid category the string is not constructed,
    // and if its construction fails there is no string to release. Either way the failure branch
    // has only the table to undo.
    if (g_confDataLog == QEL_LOG_CATEGORY_INVALID ||
        QelStringConstructCStr(&g_confDataVersion, QELCSCONFDATA_VERSION,
                               QelMallocAllocatorGet()) == nullptr)
    {
        // Takes back the start made above, so the counter returns to what it was and the next
        // attempt runs the first initialisation again in full.
        QelInitTableUninitializeEx(g_confDataInitTable, std::size(g_confDataInitTable),
                                   &g_confDataInitCount);
        return false;
    }
    QelCsConfDataVersionStrToNums(&g_confDataVersion, &g_confDataVersionNums[0],
                                  &g_confDataVersionNums[1], &g_confDataVersionNums[2],
                                  &g_confDataVersionNums[3]);
    return true;
}

// The mirror of initialisation: the version is released first, while the modules of the table are
// still up, and the table goes last. After two initialisations the first call only lowers the
// counter from 2 to 1; the second sees 1 and destroys the version string.
void QelCsConfDataUninitialize()
{
    // A call without a matching initialisation does nothing, so the version string is not
    // destroyed twice and the counter does not fall below zero.
    if (g_confDataInitCount <= 0)
        return;
    if (g_confDataInitCount == 1)
    {
        QelStringDestruct(&g_confDataVersion);
        std::memset(g_confDataVersionNums, 0, sizeof g_confDataVersionNums);
    }
    QelInitTableUninitializeEx(g_confDataInitTable, std::size(g_confDataInitTable),
                               &g_confDataInitCount);
}

QelLogCategory QelCsConfDataGetLog()
{
    return g_confDataLog;
}

// Returns the compiled-in literal, so it works before initialisation as well, unlike the string
// and number forms below, which depend on it.
const char* QelCsConfDataGetVersion()
{
    return QELCSCONFDATA_VERSION;
}

const QelString* QelCsConfDataGetVersionStr()
{
    // The module owns this string. The caller must not destruct it and may use it only between the
    // first initialisation and the last uninitialisation.
    return &g_confDataVersion;
}

void QelCsConfDataGetVersionNums(QelUint* first, QelUint* second, QelUint* third, QelUint* fourth)
{
    // Gathers the outputs so that one loop serves the four numbers; a null output is skipped, and
    // the caller can ask for a single number.
    QelUint* outputs[] = {first, second, third, fourth};
    for (int i = 0; i < 4; ++i)
        if (outputs[i] != nullptr)
            *outputs[i] = g_confDataVersionNums[i];
}

bool QelCsConfDataVersionStrToNums(const QelString* version, QelUint* first, QelUint* second,
                                   QelUint* third, QelUint* fourth)
{
    return QelCsVersionStrToNums(version, first, second, third, fourth);
}

bool QelCsConfDataVersionCheck(const QelString* version)
{
    QelUint first = 0, second = 0;
    if (!QelCsConfDataVersionStrToNums(version, &first, &second, nullptr, nullptr))
        return false;
    return first == g_confDataVersionNums[0] && second == g_confDataVersionNums[1];
}

// ---------------------------------------------------------------- messages

QelCsConfDataParserMessage* QelCsConfDataMessageConstruct(QelCsConfDataParserMessage* message,
                                                          QelUint messageId,
                                                          QelCsConfDataParserMessageTypes type)
{
    if (message == nullptr)
        return nullptr;
    // The module stamps its own version on the message, so the caller supplies just the number and
    // the type. The message is built in the caller's storage.
    return QelCsConfDataParserMessageConstruct(message, QELCSCONFDATA_VERSION, messageId, type,
                                               QelMallocAllocatorGet());
}

QelCsConfDataParserMessage* QelCsConfDataMessageCreateFromXml(const char* text, size_t length)
{
    if (text == nullptr || length == 0)
        return nullptr;
    return QelCsConfDataParserMessageCreateFromXmlWithLength(text, length, QelMallocAllocatorGet());
}

// out must be raw storage: the function constructs the string itself, and a string already in use
// there would be overwritten without release. On success the caller owns it and destructs it; on
// null there is nothing left to release.
QelString* QelCsConfDataMessageEncodeToXml(QelString* out,
                                           const QelCsConfDataParserMessage* message)
{
    if (out == nullptr || message == nullptr)
        return nullptr;
    if (QelStringConstructDefault(out, QelMallocAllocatorGet()) == nullptr)
    {
        QEL_LOG_ERROR(g_confDataLog,
                      "ConfDataMessageEncodeToXml failed - StringConstructDefault failed.");
        return nullptr;
    }
    if (!QelCsConfDataParserMessageEncodeRoot(message, true, false, out))
    {
        QEL_LOG_ERROR(
            g_confDataLog,
            "ConfDataMessageEncodeToXml failed - ConfDataParserMessageEncodeRoot failed.");
        // Destroys the string even if part of the text was already written, which keeps the rule
        // that a null result leaves nothing behind.
        QelStringDestruct(out);
        return nullptr;
    }
    return out;
}

const QelString* QelCsConfDataMessageGetVersion(QelCsConfDataParserMessage* message)
{
    return message == nullptr ? nullptr : QelCsConfDataParserMessageGetVersionWithString_(message);
}

// A null message gives 0, which is also a valid number since the conference client starts counting
// at 0, so the result alone does not show an error.
QelUint QelCsConfDataMessageGetId(QelCsConfDataParserMessage* message)
{
    return message == nullptr ? 0 : *QelCsConfDataParserMessageGetMessageId(message);
}

QelCsConfDataParserMessageTypes QelCsConfDataMessageGetType(QelCsConfDataParserMessage* message)
{
    if (message == nullptr)
        return QELCSCONFDATAPARSERMESSAGETYPES_Other;
    return *QelCsConfDataParserMessageGetMessageType(message);
}

// The return value tells whether the message has a SubInfo at all, and activate carries its value.
// On false activate is left as it was; a caller that only wants to know about presence can pass
// null.
bool QelCsConfDataMessageSubGetActivate(QelCsConfDataParserMessage* message, QelBool* activate)
{
    if (message == nullptr)
        return false;
    QelCsConfDataParserSubInfoType* sub = QelCsConfDataParserMessageGetSubInfo(message);
    if (sub == nullptr)
        return false;
    if (activate != nullptr)
        *activate = *QelCsConfDataParserSubInfoTypeGetActivate(sub);
    return true;
}

bool QelCsConfDataMessageSubAddActivate(QelCsConfDataParserMessage* message, QelBool activate)
{
    // An existing SubInfo is kept: a second call returns false and does not replace the first
    // value.
    if (message == nullptr || QelCsConfDataParserMessageGetSubInfo(message) != nullptr)
        return false;
    QelCsConfDataParserSubInfoType sub;
    if (QelCsConfDataParserSubInfoTypeConstruct(&sub, activate, QelMallocAllocatorGet()) == nullptr)
    {
        QEL_LOG_ERROR(g_confDataLog, "ConfDataMessageSubAddActivate failed - "
                                     "ConfDataParserSubInfoTypeConstruct failed.");
        return false;
    }
    // The message gets its SubInfo from a temporary, and the temporary is destroyed whether or not
    // the set worked. The outcome is kept in set because the log line and the return come after
    // that.
    const bool set = QelCsConfDataParserMessageSetSubInfo(message, &sub) != nullptr;
    QelCsConfDataParserSubInfoTypeDestruct(&sub);
    if (!set)
        QEL_LOG_ERROR(
            g_confDataLog,
            "ConfDataMessageSubAddActivate failed - ConfDataParserMessageSetSubInfo failed.");
    return set;
}

// ---------------------------------------------------------------- table sections

namespace
{

// The binding's operations of one kind's section, list and item vector.
#define QELCSCONFDATA_SECTION_TRAITS(Kind, Items)                                                  \
    struct Kind##Section                                                                           \
    {                                                                                              \
        typedef QelCsConfDataParser##Kind##TableType Table;                                        \
        typedef QelCsConfDataParser##Kind##ListType List;                                          \
        typedef QelVector_QelCsConfDataParser##Kind##Type Vector;                                  \
        static constexpr const char* kKind = #Kind;                                                \
        static constexpr const char* kItems = #Items;                                              \
        static Table* Get(QelCsConfDataParserMessage* m)                                           \
        {                                                                                          \
            return QelCsConfDataParserMessageGet##Kind##Table(m);                                  \
        }                                                                                          \
        static Table* Set(QelCsConfDataParserMessage* m, const Table* t)                           \
        {                                                                                          \
            return QelCsConfDataParserMessageSet##Kind##Table(m, t);                               \
        }                                                                                          \
        static QelBool* Full(Table* t) { return QelCsConfDataParser##Kind##TableTypeGetFull(t); }  \
        static List* Updates(Table* t)                                                             \
        {                                                                                          \
            return QelCsConfDataParser##Kind##TableTypeGetUpdates(t);                              \
        }                                                                                          \
        static Table* Construct(Table* t, QelBool full, const List* l)                             \
        {                                                                                          \
            return QelCsConfDataParser##Kind##TableTypeConstruct(t, full, l,                       \
                                                                 QelMallocAllocatorGet());         \
        }                                                                                          \
        static void Destruct(Table* t) { QelCsConfDataParser##Kind##TableTypeDestruct(t); }        \
        static List* ListConstruct(List* l)                                                        \
        {                                                                                          \
            return QelCsConfDataParser##Kind##ListTypeConstructDefaultInternal_(                   \
                l, QelMallocAllocatorGet());                                                       \
        }                                                                                          \
        static void ListDestruct(List* l) { QelCsConfDataParser##Kind##ListTypeDestruct(l); }      \
        static Vector* ListItems(List* l)                                                          \
        {                                                                                          \
            return QelCsConfDataParser##Kind##ListTypeGet##Items(l);                               \
        }                                                                                          \
        static Vector* ListSet(List* l, const Vector* v)                                           \
        {                                                                                          \
            return QelCsConfDataParser##Kind##ListTypeSet##Items(l, v);                            \
        }                                                                                          \
    };

// Each line makes one traits struct that gives the binding's functions for a kind common names,
// which lets the templates below be written once. The second argument is the plural: it completes
// the names of the list accessors, and #Items puts it in the log text. For Camera, ListSet calls
// QelCsConfDataParserCameraListTypeSetCameras and kItems is "Cameras".
QELCSCONFDATA_SECTION_TRAITS(Camera, Cameras)
QELCSCONFDATA_SECTION_TRAITS(Recorder, Recorders)
QELCSCONFDATA_SECTION_TRAITS(Participant, Participants)
QELCSCONFDATA_SECTION_TRAITS(Router, Routers)

template <class S> bool HasSection(QelCsConfDataParserMessage* message, QelBool* full)
{
    if (message == nullptr)
        return false;
    typename S::Table* table = S::Get(message);
    if (table == nullptr)
        return false;
    // full is written only when the table is there, so after a false result it still has the
    // caller's value.
    if (full != nullptr)
        *full = *S::Full(table);
    return true;
}

// Walks from the message to its table, to the table's update list, to the vector inside, and fails
// at the first step that is missing. The caller gets the binding's own vector pointer, not a copy,
// so it must not destruct the vector, and *list is set only on success.
template <class S> bool GetSection(QelCsConfDataParserMessage* message, typename S::Vector** list)
{
    if (message == nullptr || list == nullptr)
        return false;
    typename S::Table* table = S::Get(message);
    if (table == nullptr)
    {
        // The log text needs the kind in lower case, so the first letter is shifted and printed
        // alone, followed by the rest from kKind + 1. For "Camera" 'C' - 'A' + 'a' is 'c', then
        // comes "amera", and the line ends "no camera table in message."
        QEL_LOG_ERROR(g_confDataLog, "ConfDataMessageGet%sTable failed - no %c%s table in message.",
                      S::kKind, S::kKind[0] - 'A' + 'a', S::kKind + 1);
        return false;
    }
    typename S::List* updates = S::Updates(table);
    // A table without an update list is an error of its own, unlike a table whose list is there
    // but empty, which passes and gives a vector without items.
    if (updates == nullptr)
    {
        QEL_LOG_ERROR(g_confDataLog,
                      "ConfDataMessageGet%sTable failed - no update list in message.", S::kKind);
        return false;
    }
    *list = S::ListItems(updates);
    return true;
}

template <class S>
bool AddSection(QelCsConfDataParserMessage* message, QelBool full, const typename S::Vector* items)
{
    // One section of a kind per message: when the table is already there the call returns false
    // without a log line and leaves it alone.
    if (message == nullptr || items == nullptr || S::Get(message) != nullptr)
        return false;
    // The section is built from the inside out with two temporaries: the items go into a list, the
    // list into a table, the table into the message. The caller's vector is only read and stays
    // the caller's.
    typename S::List list;
    if (S::ListConstruct(&list) == nullptr)
    {
        QEL_LOG_ERROR(g_confDataLog,
                      "ConfDataMessageAdd%sTable failed - "
                      "ConfDataParser%sListTypeConstructDefaultInternal_ failed.",
                      S::kKind, S::kKind);
        return false;
    }
    if (S::ListSet(&list, items) == nullptr)
    {
        QEL_LOG_ERROR(g_confDataLog,
                      "ConfDataMessageAdd%sTable failed - ConfDataParser%sListTypeSet%s failed.",
                      S::kKind, S::kKind, S::kItems);
        S::ListDestruct(&list);
        return false;
    }
    typename S::Table table;
    // The outcome is noted first so that the list can be destroyed in one place for success and
    // failure alike; it is not needed once the table has been tried.
    const bool made = S::Construct(&table, full, &list) != nullptr;
    S::ListDestruct(&list);
    if (!made)
    {
        QEL_LOG_ERROR(
            g_confDataLog,
            "ConfDataMessageAdd%sTable failed - ConfDataParser%sTableTypeConstruct failed.",
            S::kKind, S::kKind);
        return false;
    }
    // The same pattern again: keep the outcome, destroy the temporary table, then report. A failed
    // set thus releases the table and still reaches the log.
    const bool set = S::Set(message, &table) != nullptr;
    S::Destruct(&table);
    if (!set)
        QEL_LOG_ERROR(g_confDataLog,
                      "ConfDataMessageAdd%sTable failed - ConfDataParserMessageSet%sTable failed.",
                      S::kKind, S::kKind);
    return set;
}

} // namespace

// Makes the public Has, Get and Add functions of a kind as thin calls to the templates. The
// templates sit in an unnamed namespace, so these functions are the way in from other source
// files.
#define QELCSCONFDATA_SECTION_OPS(Kind)                                                            \
    bool QelCsConfDataMessageHas##Kind##Table(QelCsConfDataParserMessage* message, QelBool* full)  \
    {                                                                                              \
        return HasSection<Kind##Section>(message, full);                                           \
    }                                                                                              \
    bool QelCsConfDataMessageGet##Kind##Table(QelCsConfDataParserMessage* message,                 \
                                              Kind##Section::Vector** list)                        \
    {                                                                                              \
        return GetSection<Kind##Section>(message, list);                                           \
    }                                                                                              \
    bool QelCsConfDataMessageAdd##Kind##Table(QelCsConfDataParserMessage* message, QelBool full,   \
                                              const Kind##Section::Vector* list)                   \
    {                                                                                              \
        return AddSection<Kind##Section>(message, full, list);                                     \
    }

QELCSCONFDATA_SECTION_OPS(Camera)
QELCSCONFDATA_SECTION_OPS(Recorder)
QELCSCONFDATA_SECTION_OPS(Participant)
QELCSCONFDATA_SECTION_OPS(Router)

// ---------------------------------------------------------------- item lists

namespace
{

// A null list counts as empty. The GetInfo and Remove functions rely on that: with a count of 0
// even index 0 is out of range, so their one range test also refuses a null list before
// list->begin is read.
template <class V> QelSizeT ListCount(const V* list)
{
    return list == nullptr ? 0 : static_cast<QelSizeT>(list->end - list->begin);
}

// Appends a copy of a finished temporary item and destroys the temporary; a
// failed append leaves the list as it was.
template <class V, class T>
bool AppendItem(V* list, T* item, bool built, bool (*push)(V*, const T*), void (*destruct)(T*))
{
    // push runs only if built is true, while destruct runs in either case, so item must have been
    // constructed by the caller. The callers return early when construction itself failed and do
    // not come here.
    const bool appended = built && push(list, item);
    destruct(item);
    return appended;
}

// Sets an optional string member unless the value is NULL (or, where asked,
// empty).
template <class T>
bool SetOptional(T* item, QelString* (*set)(T*, const QelString*), const QelString* value,
                 bool skipEmpty = false)
{
    // Nothing to set counts as success, which lets callers join the calls with &&. An empty string
    // is set like any other text unless skipEmpty is given: for a camera an empty name is stored,
    // an empty participantUri is left out.
    if (value == nullptr || (skipEmpty && QelStringGetLength(value) == 0))
        return true;
    return set(item, value) != nullptr;
}

} // namespace

// Remove checks the index and then erases in place, so the items behind it move up by one. With
// three items, removing index 0 makes the old index 1 the new index 0; a loop that removes several
// should go from the last to the first.
#define QELCSCONFDATA_LIST_COMMON(Kind, Count)                                                     \
    QelSizeT QelCsConfDataMessage##Kind##ListGetNum##Count(                                        \
        const QelVector_QelCsConfDataParser##Kind##Type* list)                                     \
    {                                                                                              \
        return ListCount(list);                                                                    \
    }                                                                                              \
    bool QelCsConfDataMessage##Kind##ListRemove(QelVector_QelCsConfDataParser##Kind##Type* list,   \
                                                QelSizeT index)                                    \
    {                                                                                              \
        if (index >= ListCount(list))                                                              \
            return false;                                                                          \
        QelVector_QelCsConfDataParser##Kind##TypeErase(list, list->begin + index);                 \
        return true;                                                                               \
    }

QELCSCONFDATA_LIST_COMMON(Camera, Cameras)
QELCSCONFDATA_LIST_COMMON(Recorder, Recorders)
QELCSCONFDATA_LIST_COMMON(Participant, Participants)
QELCSCONFDATA_LIST_COMMON(Router, Routers)

// Cameras and recorders have the same shape: two required ids, five optional
// strings and the owner's URI.
#define QELCSCONFDATA_DEVICE_LIST_OPS(Kind)                                                        \
    bool QelCsConfDataMessage##Kind##ListGetInfo(                                                  \
        QelVector_QelCsConfDataParser##Kind##Type* list, QelSizeT index,                           \
        QelCsConfDataParserItemType* infoType, QelString** altId, QelString** id,                  \
        QelString** name, QelString** type, QelString** control, QelString** source,               \
        QelString** status, QelString** participantUri)                                            \
    {                                                                                              \
        if (index >= ListCount(list) || infoType == nullptr || altId == nullptr || id == nullptr)  \
            return false;                                                                          \
        QelCsConfDataParser##Kind##Type* item = list->begin + index;                               \
        *infoType = *QelCsConfDataParser##Kind##TypeGetInfoType(item);                             \
        *altId = QelCsConfDataParser##Kind##TypeGetAltIdWithString_(item);                         \
        *id = QelCsConfDataParser##Kind##TypeGet##Kind##IdWithString_(item);                       \
        if (name != nullptr)                                                                       \
            *name = QelCsConfDataParser##Kind##TypeGet##Kind##NameWithString_(item);               \
        if (type != nullptr)                                                                       \
            *type = QelCsConfDataParser##Kind##TypeGet##Kind##TypeWithString_(item);               \
        if (control != nullptr)                                                                    \
            *control = QelCsConfDataParser##Kind##TypeGet##Kind##ControlWithString_(item);         \
        if (source != nullptr)                                                                     \
            *source = QelCsConfDataParser##Kind##TypeGet##Kind##SourceWithString_(item);           \
        if (status != nullptr)                                                                     \
            *status = QelCsConfDataParser##Kind##TypeGet##Kind##StatusWithString_(item);           \
        if (participantUri != nullptr)                                                             \
            *participantUri = QelCsConfDataParser##Kind##TypeGetParticipantUriWithString_(item);   \
        return true;                                                                               \
    }                                                                                              \
    bool QelCsConfDataMessage##Kind##ListAdd(                                                      \
        QelVector_QelCsConfDataParser##Kind##Type* list, QelCsConfDataParserItemType infoType,     \
        const QelString* altId, const QelString* id, const QelString* name, const QelString* type, \
        const QelString* control, const QelString* source, const QelString* status,                \
        const QelString* participantUri)                                                           \
    {                                                                                              \
        if (list == nullptr || altId == nullptr || id == nullptr)                                  \
            return false;                                                                          \
        QelCsConfDataParser##Kind##Type item;                                                      \
        if (QelCsConfDataParser##Kind##TypeConstructWithString_(                                   \
                &item, infoType, altId, id, QelMallocAllocatorGet()) == nullptr)                   \
            return false;                                                                          \
        const bool built =                                                                         \
            SetOptional(&item, QelCsConfDataParser##Kind##TypeSet##Kind##NameWithString_, name) && \
            SetOptional(&item, QelCsConfDataParser##Kind##TypeSet##Kind##TypeWithString_, type) && \
            SetOptional(&item, QelCsConfDataParser##Kind##TypeSet##Kind##ControlWithString_,       \
                        control) &&                                                                \
            SetOptional(&item, QelCsConfDataParser##Kind##TypeSet##Kind##SourceWithString_,        \
                        source) &&                                                                 \
            SetOptional(&item, QelCsConfDataParser##Kind##TypeSet##Kind##StatusWithString_,        \
                        status) &&                                                                 \
            SetOptional(&item, QelCsConfDataParser##Kind##TypeSetParticipantUriWithString_,        \
                        participantUri, true);                                                     \
        return AppendItem(list, &item, built, QelVector_QelCsConfDataParser##Kind##TypePushBack,   \
                          QelCsConfDataParser##Kind##TypeDestruct);                                \
    }

QELCSCONFDATA_DEVICE_LIST_OPS(Camera)
QELCSCONFDATA_DEVICE_LIST_OPS(Recorder)

// ---------------------------------------------------------------- participant words

const QelInt QelCsConfDataMessageClientTypeNone = 0;
// The numbers are also positions: WordStr uses the value as an index into kClientTypes, so a
// constant and its row must change together. Legacy is 3 and stands in row 3, counted from 0.
// Clearances and jobs follow the same rule with their tables.
const QelInt QelCsConfDataMessageClientTypeGuest = 1;
const QelInt QelCsConfDataMessageClientTypeRecorder = 2;
const QelInt QelCsConfDataMessageClientTypeLegacy = 3;
const QelInt QelCsConfDataMessageClientTypeControl = 4;
const QelInt QelCsConfDataMessageClearanceeNone = 0;
const QelInt QelCsConfDataMessageClearanceOwner = 1;
const QelInt QelCsConfDataMessageClearanceAdmin = 2;
const QelInt QelCsConfDataMessageClearanceModerator = 3;
const QelInt QelCsConfDataMessageJobNone = 0;
const QelInt QelCsConfDataMessageJobLecturer = 1;

namespace
{

// One row ties a word in a document to its number. The constant is held by address because the
// readers hand out that address, which leaves null free to mean that no word was there.
struct Word
{
    const char* text;
    const QelInt* constant; // NULL: written only, read as None
};

const Word kClientTypes[] = {{"None", &QelCsConfDataMessageClientTypeNone},
                             {"Guest", &QelCsConfDataMessageClientTypeGuest},
                             {"Recorder", &QelCsConfDataMessageClientTypeRecorder},
                             {"Legacy", &QelCsConfDataMessageClientTypeLegacy},
                             {"Control", &QelCsConfDataMessageClientTypeControl}};
// The last row does not survive a round trip: writing 4 gives "Operator", and reading "Operator"
// gives None, 0, because WordPtr passes over a row without a constant.
const Word kClearances[] = {{"None", &QelCsConfDataMessageClearanceeNone},
                            {"Owner", &QelCsConfDataMessageClearanceOwner},
                            {"Admin", &QelCsConfDataMessageClearanceAdmin},
                            {"Moderator", &QelCsConfDataMessageClearanceModerator},
                            {"Operator", nullptr}};
const Word kJobs[] = {{"None", &QelCsConfDataMessageJobNone},
                      {"Lecturer", &QelCsConfDataMessageJobLecturer}};

// Looks for an equal word from the top and falls back to row 0, so null and unknown words both
// give the None constant. Row 0 of a table must therefore be None and have a constant. The table
// size is deduced, so a new row needs no count.
template <size_t N> const QelInt* WordPtr(const Word (&words)[N], const QelString* word)
{
    if (word != nullptr)
        for (const Word& w : words)
            if (w.constant != nullptr && QelStringEqualCStr(word, w.text))
                return w.constant;
    return words[0].constant;
}

template <size_t N> const char* WordStr(const Word (&words)[N], QelInt value)
{
    // The range test covers both ends: for clearances N is 5, so 4 gives "Operator" while 5 and -1
    // give "Unknown". "Unknown" is in none of the tables and reads back as None.
    return value >= 0 && static_cast<size_t>(value) < N ? words[value].text : "Unknown";
}

} // namespace

// The result points to a constant with static lifetime and is not null, whatever the word; the
// caller must not free it.
const QelInt* QelCsConfDataMessageClientTypePtr(const QelString* word)
{
    return WordPtr(kClientTypes, word);
}
const QelInt* QelCsConfDataMessageClearancePtr(const QelString* word)
{
    return WordPtr(kClearances, word);
}
const QelInt* QelCsConfDataMessageJobPtr(const QelString* word)
{
    return WordPtr(kJobs, word);
}
const char* QelCsConfDataMessageClientTypeStr(QelInt value)
{
    return WordStr(kClientTypes, value);
}
const char* QelCsConfDataMessageClearanceStr(QelInt value)
{
    return WordStr(kClearances, value);
}
const char* QelCsConfDataMessageJobStr(QelInt value)
{
    return WordStr(kJobs, value);
}

// ---------------------------------------------------------------- participant and router items

bool QelCsConfDataMessageParticipantListGetInfo(QelVector_QelCsConfDataParserParticipantType* list,
                                                QelSizeT index,
                                                QelCsConfDataParserItemType* infoType,
                                                QelString** altId, QelString** endpointId,
                                                QelString** userId, const QelInt** clientType,
                                                const QelInt** clearance, const QelInt** job,
                                                QelBool** videoBlocked, QelBool** audioBlocked,
                                                QelBool** shareBlocked, QelString** participantUri)
{
    // The outputs tested here are written without a further test below; the others may be null.
    // The index test comes first and also refuses a null list, so list->begin is reached only with
    // an item behind it.
    if (index >= ListCount(list) || infoType == nullptr || altId == nullptr ||
        clientType == nullptr || clearance == nullptr || job == nullptr)
        return false;
    QelCsConfDataParserParticipantType* item = list->begin + index;
    *infoType = *QelCsConfDataParserParticipantTypeGetInfoType(item);
    *altId = QelCsConfDataParserParticipantTypeGetAltIdWithString_(item);
    if (endpointId != nullptr)
        *endpointId = QelCsConfDataParserParticipantTypeGetEndpointIdWithString_(item);
    if (userId != nullptr)
        *userId = QelCsConfDataParserParticipantTypeGetUserIdWithString_(item);
    // An absent word gives no constant at all, a present one the None
    // constant when it is not known.
    const QelString* words[] = {QelCsConfDataParserParticipantTypeGetClientTypeWithString_(item),
                                QelCsConfDataParserParticipantTypeGetClearanceWithString_(item),
                                QelCsConfDataParserParticipantTypeGetJobWithString_(item)};
    *clientType = words[0] ? QelCsConfDataMessageClientTypePtr(words[0]) : nullptr;
    *clearance = words[1] ? QelCsConfDataMessageClearancePtr(words[1]) : nullptr;
    *job = words[2] ? QelCsConfDataMessageJobPtr(words[2]) : nullptr;
    // The blocked flags go out as the binding's own pointers. Nothing is read here, so the caller
    // has to look at the pointer before using the value.
    if (videoBlocked != nullptr)
        *videoBlocked = QelCsConfDataParserParticipantTypeGetVideoBlocked(item);
    if (audioBlocked != nullptr)
        *audioBlocked = QelCsConfDataParserParticipantTypeGetAudioBlocked(item);
    if (shareBlocked != nullptr)
        *shareBlocked = QelCsConfDataParserParticipantTypeGetShareBlocked(item);
    if (participantUri != nullptr)
        *participantUri = QelCsConfDataParserParticipantTypeGetParticipantUriWithString_(item);
    return true;
}

// infoType and altId are required; the rest is optional, and null leaves the member out. The item
// is put together in a local variable and pushed to the list only when the members given were set,
// so a failure halfway leaves the list unchanged.
bool QelCsConfDataMessageParticipantListAdd(
    QelVector_QelCsConfDataParserParticipantType* list, QelCsConfDataParserItemType infoType,
    const QelString* altId, const QelString* endpointId, const QelString* userId,
    const QelInt* clientType, const QelInt* clearance, const QelInt* job,
    const QelBool* videoBlocked, const QelBool* audioBlocked, const QelBool* shareBlocked,
    const QelString* participantUri)
{
    if (list == nullptr || altId == nullptr)
        return false;
    QelCsConfDataParserParticipantType item;
    // On failure there is no item to destroy, so this returns directly instead of going through
    // AppendItem.
    if (QelCsConfDataParserParticipantTypeConstructWithString_(&item, infoType, altId,
                                                               QelMallocAllocatorGet()) == nullptr)
        return false;
    typedef QelCsConfDataParserParticipantType P;
    // Sets a word member from a number. Null counts as success and sets nothing; a number outside
    // the table is not refused but written as "Unknown". A clearance of 2 becomes "Admin", 9
    // becomes "Unknown".
    auto word = [&item](const char* (*set)(P*, const char*), const QelInt* value,
                        const char* (*str)(QelInt))
    { return value == nullptr || set(&item, str(*value)) != nullptr; };
    auto flag = [&item](QelBool* (*set)(P*, QelBool), const QelBool* value)
    { return value == nullptr || set(&item, *value) != nullptr; };
    // The chain stops at the first failure, and AppendItem then gets false. Empty endpointId and
    // participantUri are left out like null ones, while an empty userId is stored as an empty
    // member.
    const bool built =
        SetOptional(&item, QelCsConfDataParserParticipantTypeSetEndpointIdWithString_, endpointId,
                    true) &&
        SetOptional(&item, QelCsConfDataParserParticipantTypeSetParticipantUriWithString_,
                    participantUri, true) &&
        SetOptional(&item, QelCsConfDataParserParticipantTypeSetUserIdWithString_, userId) &&
        word(QelCsConfDataParserParticipantTypeSetClientType, clientType,
             QelCsConfDataMessageClientTypeStr) &&
        word(QelCsConfDataParserParticipantTypeSetClearance, clearance,
             QelCsConfDataMessageClearanceStr) &&
        word(QelCsConfDataParserParticipantTypeSetJob, job, QelCsConfDataMessageJobStr) &&
        flag(QelCsConfDataParserParticipantTypeSetVideoBlocked, videoBlocked) &&
        flag(QelCsConfDataParserParticipantTypeSetAudioBlocked, audioBlocked) &&
        flag(QelCsConfDataParserParticipantTypeSetShareBlocked, shareBlocked);
    return AppendItem(list, &item, built, QelVector_QelCsConfDataParserParticipantTypePushBack,
                      QelCsConfDataParserParticipantTypeDestruct);
}

namespace
{

typedef QelCsConfDataParserRouterType Router;
typedef QelCsConfDataParserOnJoinRequestType OnJoin;
typedef OnJoin* (*OnJoinGet)(Router*);
typedef OnJoin* (*OnJoinSet)(Router*, const OnJoin*);

// The five OnJoin members in element order.
const OnJoinGet kOnJoinGet[] = {QelCsConfDataParserRouterTypeGetVideoBlockOnJoin,
                                QelCsConfDataParserRouterTypeGetAudioBlockOnJoin,
                                QelCsConfDataParserRouterTypeGetShareBlockOnJoin,
                                QelCsConfDataParserRouterTypeGetVideoOffOnJoin,
                                QelCsConfDataParserRouterTypeGetAudioOffOnJoin};
// Entry i here and in kOnJoinGet must mean the same member, and so must the indications and ages
// arrays in the two router functions: 0 video block, 1 audio block, 2 share block, 3 video off, 4
// audio off. The entries share one type, so the compiler does not catch a swap.
const OnJoinSet kOnJoinSet[] = {QelCsConfDataParserRouterTypeSetVideoBlockOnJoin,
                                QelCsConfDataParserRouterTypeSetAudioBlockOnJoin,
                                QelCsConfDataParserRouterTypeSetShareBlockOnJoin,
                                QelCsConfDataParserRouterTypeSetVideoOffOnJoin,
                                QelCsConfDataParserRouterTypeSetAudioOffOnJoin};

} // namespace

bool QelCsConfDataMessageRouterListGetInfo(
    QelVector_QelCsConfDataParserRouterType* list, QelSizeT index,
    QelCsConfDataParserItemType* infoType, QelString** routerId,
    QelCsConfDataParserOnJoinType** videoBlockIndication, QelInt64** videoBlockAge,
    QelCsConfDataParserOnJoinType** audioBlockIndication, QelInt64** audioBlockAge,
    QelCsConfDataParserOnJoinType** shareBlockIndication, QelInt64** shareBlockAge,
    QelCsConfDataParserOnJoinType** videoOffIndication, QelInt64** videoOffAge,
    QelCsConfDataParserOnJoinType** audioOffIndication, QelInt64** audioOffAge)
{
    if (index >= ListCount(list) || infoType == nullptr || routerId == nullptr)
        return false;
    Router* item = list->begin + index;
    *infoType = *QelCsConfDataParserRouterTypeGetInfoType(item);
    *routerId = QelCsConfDataParserRouterTypeGetRouterIdWithString_(item);
    // The ten output parameters are laid out in the order of kOnJoinGet, so index i picks the
    // getter and its two outputs together.
    QelCsConfDataParserOnJoinType** indications[] = {videoBlockIndication, audioBlockIndication,
                                                     shareBlockIndication, videoOffIndication,
                                                     audioOffIndication};
    QelInt64** ages[] = {videoBlockAge, audioBlockAge, shareBlockAge, videoOffAge, audioOffAge};
    for (size_t i = 0; i < std::size(kOnJoinGet); ++i)
    {
        // A router without this member gives null, and the outputs asked for are then set to null
        // rather than left alone. The caller can tell a missing member from one with age 0, for
        // which the age pointer is set and points to 0.
        OnJoin* onJoin = kOnJoinGet[i](item);
        if (indications[i] != nullptr)
            *indications[i] =
                onJoin ? QelCsConfDataParserOnJoinRequestTypeGetIndication(onJoin) : nullptr;
        if (ages[i] != nullptr)
            *ages[i] = onJoin ? QelCsConfDataParserOnJoinRequestTypeGetAge(onJoin) : nullptr;
    }
    return true;
}

bool QelCsConfDataMessageRouterListAdd(
    QelVector_QelCsConfDataParserRouterType* list, QelCsConfDataParserItemType infoType,
    const QelString* routerId, const QelCsConfDataParserOnJoinType* videoBlockIndication,
    const QelInt64* videoBlockAge, const QelCsConfDataParserOnJoinType* audioBlockIndication,
    const QelInt64* audioBlockAge, const QelCsConfDataParserOnJoinType* shareBlockIndication,
    const QelInt64* shareBlockAge, const QelCsConfDataParserOnJoinType* videoOffIndication,
    const QelInt64* videoOffAge, const QelCsConfDataParserOnJoinType* audioOffIndication,
    const QelInt64* audioOffAge)
{
    if (list == nullptr || routerId == nullptr)
        return false;
    Router item;
    if (QelCsConfDataParserRouterTypeConstructWithString_(&item, infoType, routerId,
                                                          QelMallocAllocatorGet()) == nullptr)
        return false;
    const QelCsConfDataParserOnJoinType* indications[] = {
        videoBlockIndication, audioBlockIndication, shareBlockIndication, videoOffIndication,
        audioOffIndication};
    const QelInt64* ages[] = {videoBlockAge, audioBlockAge, shareBlockAge, videoOffAge,
                              audioOffAge};
    bool built = true;
    for (size_t i = 0; built && i < std::size(kOnJoinSet); ++i)
    {
        // Without an indication the member is left out, even if an age was given for it. An
        // indication without an age is stored with age 0.
        if (indications[i] == nullptr)
            continue;
        OnJoin onJoin;
        if (QelCsConfDataParserOnJoinRequestTypeConstruct(&onJoin, *indications[i],
                                                          ages[i] ? *ages[i] : 0,
                                                          QelMallocAllocatorGet()) == nullptr)
        {
            // Leaves the loop before the Destruct below, because onJoin was not constructed.
            built = false;
            break;
        }
        built = kOnJoinSet[i](&item, &onJoin) != nullptr;
        QelCsConfDataParserOnJoinRequestTypeDestruct(&onJoin);
    }
    // With built false nothing is pushed, and the item is destroyed together with the members
    // already set on it.
    return AppendItem(list, &item, built, QelVector_QelCsConfDataParserRouterTypePushBack,
                      QelCsConfDataParserRouterTypeDestruct);
}
