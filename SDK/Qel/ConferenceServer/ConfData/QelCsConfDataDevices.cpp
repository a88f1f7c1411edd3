// Cameras and recorders: their status and control words, and their binding
// to the shared table discipline. Recorders differ from cameras in three
// ways: the status is a bit set kept in statusFlags, the data object counts
// the recorders that record and web-cast, and a recorder's Add item is
// written before the table changes.
#include <cstring>

#include "QelCsConfDataTableInternal.h"
#include "SDK/Qel/Utils/QelListT.h"

// GetAll and the two bulk removals take this list of untyped pointers for cameras and recorders
// alike. The compiler cannot tell the two kinds apart in it, so the reader of such a list must
// know which table it was passed to.
QEL_LIST_DEFINE(QelVoidPtr)

using qelcsconfdata::QelCsConfDataDeviceDataT;
using qelcsconfdata::QelCsConfDataTableT;

// ---------------------------------------------------------------- words

namespace
{

// Calls each(word, length) for every word of a space-separated list; runs of
// spaces are skipped. Stops early when each returns true; returns whether it
// did.
template <class F> bool ForWords(const QelString* list, F each)
{
    // A null list counts as one without words. ControlCount therefore gives 0 for it,
    // ControlAllowed refuses every text, and the recorder status parser returns no bits, without a
    // null check of their own.
    if (list == nullptr)
        return false;
    const char* p = QelStringGetCStr(list);
    // The end comes from the stored length, not from a terminator. The words handed to the
    // callback are slices of this buffer and are not terminated either, which is why each comes
    // with its length.
    const char* end = p + QelStringGetLength(list);
    while (p < end)
    {
        // This takes care of leading, trailing and repeated spaces, so " A  B " still gives just
        // the two words A and B. Only the space character separates; a tab would be part of a
        // word.
        if (*p == ' ')
        {
            ++p;
            continue;
        }
        // The character here is known not to be a space, so the inner loop moves on by at least
        // one and a word never has length 0. The prefix tests of the callbacks depend on that:
        // memcmp over 0 bytes reports equality, so an empty word would match everything.
        const char* start = p;
        while (p < end && *p != ' ')
            ++p;
        // For "Pan Tilt" the callback gets length 3 and then length 4. The position is left on the
        // space after the word, which the next turn of the loop skips. The pointer leads into the
        // list's own buffer, so a callback must not change that list while the walk runs.
        if (each(start, static_cast<size_t>(p - start)))
            return true;
    }
    return false;
}

// Appends one word to a space-separated list, in the form that ForWords takes apart. Duplicates
// are not looked for: adding the same word twice makes ControlCount report 2. A word that itself
// contains a space is later read as two words.
bool ControlAdd(QelString* control, const char* word)
{
    if (control == nullptr || word == nullptr)
        return false;
    // The separator goes in only when something is already there, so the first word gets no
    // leading space: "" becomes "Pan", then "Pan Tilt". If the space is appended but the word then
    // fails, the list is left with a trailing space, which ForWords skips when reading.
    if (QelStringGetLength(control) != 0 && QelStringAppendChar(control, ' ') == nullptr)
        return false;
    return QelStringAppendCStr(control, word) != nullptr;
}

// Counts words rather than spaces, by letting ForWords do the splitting, so irregular spacing does
// not change the result. Null, empty and all-space lists give 0.
QelSizeT ControlCount(const QelString* control)
{
    QelSizeT count = 0;
    ForWords(control,
             [&](const char*, size_t)
             {
                 ++count;
                 // Returning true would end the walk at the first word and limit the count to 1.
                 return false;
             });
    return count;
}

// A text is allowed by a word W of the list when it starts with W.
bool ControlAllowed(const QelString* control, const char* text)
{
    // This check has to come before strlen, which may not be given a null pointer. The control
    // list needs no such check, since ForWords handles null.
    if (text == nullptr)
        return false;
    const size_t length = std::strlen(text);
    // The length test comes first and keeps memcmp inside the text. With the word "Pan" in the
    // list, "Pan" and "PanLeft" are allowed, while "Pa" is not; the comparison is case-sensitive.
    // The first matching word ends the walk, and its true becomes the result. An empty list allows
    // nothing, and an empty text is never allowed because each word has at least one character.
    return ForWords(control, [&](const char* word, size_t n)
                    { return n <= length && std::memcmp(word, text, n) == 0; });
}

// The position of a word is its status number in both directions: GetFromString returns the index
// it found, and Str uses the status as an index. Reordering the entries would renumber the
// statuses, and a new word belongs at the end. Both functions take their limit from the array
// size.
const char* const kCameraStatusWords[] = {"", "Ready", "Privacy", "Locked", "Error"};
// The recorder status bits 1, 2, 4, 8 in order.
const char* const kRecorderStatusWords[] = {"Error", "Recording", "WebCasting", "Paused"};

} // namespace

// The whole text has to be one keyword; it is not split into words as a recorder status is.
// "Locked" gives 3, while "Ready Locked" equals no entry and gives the unknown status.
QelCsConfDataCameraStatus QelCsConfDataCameraStatusGetFromString(const QelString* status)
{
    if (status == nullptr || QelStringGetLength(status) == 0)
        return QELCSCONFDATA_CAMERA_STATUS_NONE;
    // The search starts at 1 because entry 0 is the empty word, and empty text has already
    // returned above.
    for (QelInt i = 1; i < static_cast<QelInt>(std::size(kCameraStatusWords)); ++i)
        if (QelStringEqualCStr(status, kCameraStatusWords[i]))
            return i;
    return QELCSCONFDATA_CAMERA_STATUS_UNKNOWN;
}

// The result points to a string literal, so it stays valid and must not be freed. Status 0 gives
// the empty string rather than a word.
const char* QelCsConfDataCameraStatusStr(QelCsConfDataCameraStatus status)
{
    // Both ends are checked before indexing, since the status is a plain number and may be
    // negative or beyond the table. For example 3 gives "Locked", while -1 and 5 give "Unknown".
    if (status >= 0 && status < static_cast<QelInt>(std::size(kCameraStatusWords)))
        return kCameraStatusWords[status];
    return "Unknown";
}

// Here out is storage without a live string in it, because this function constructs the string
// there. After a non-null return the caller owns it and has to destruct it. A null out or
// allocator is refused before anything is constructed.
QelString* QelCsConfDataCameraStatusConstructString(QelString* out,
                                                    QelCsConfDataCameraStatus status,
                                                    QelAllocator* allocator)
{
    if (out == nullptr || allocator == nullptr)
        return nullptr;
    return QelStringConstructCStr(out, QelCsConfDataCameraStatusStr(status), allocator);
}

// A word counts as the first keyword it is a prefix of ("Rec" is
// Recording); a word longer than every keyword it starts with is none.
QelCsConfDataRecorderStatus QelCsConfDataRecorderStatusGetFromString(const QelString* status)
{
    // Starting from 0 makes null, empty and all-space text mean no status at all, which differs
    // from the unknown bit that an unmatched word sets.
    QelCsConfDataRecorderStatus flags = 0;
    ForWords(status,
             [&](const char* word, size_t n)
             {
                 // Each word starts out as unknown and keeps that value unless a keyword matches.
                 // One bad word does not spoil the others: "Recording Foo" gives the recording bit
                 // and the unknown bit together.
                 QelCsConfDataRecorderStatus flag = QELCSCONFDATA_RECORDER_STATUS_UNKNOWN;
                 // The length test keeps memcmp within the keyword. The test runs the opposite way
                 // from ControlAllowed: here the word read may be shorter than the keyword, there
                 // the text may be longer than the word. The four keywords begin with different
                 // letters, so no word matches two of them; with a new keyword that shares its
                 // first letters with another, the table order would decide.
                 for (size_t k = 0; k < std::size(kRecorderStatusWords); ++k)
                     if (n <= std::strlen(kRecorderStatusWords[k]) &&
                         std::memcmp(word, kRecorderStatusWords[k], n) == 0)
                     {
                         // The table position becomes the bit: "WebCasting" stands at index 2 and
                         // gives 4. The order of kRecorderStatusWords must therefore agree with
                         // the status constants that RecorderTraits_::Count tests.
                         flag = 1u << k;
                         break;
                     }
                 // Bits are joined, so the order and repetition of words are lost: "Recording
                 // Paused" and "Paused Recording Paused" both give 2 | 8 = 10.
                 flags |= flag;
                 // Returning false keeps ForWords going to the end, since every word may add a
                 // bit.
                 return false;
             });
    return flags;
}

// Turns a bit set back into the space-separated form, with the words in table order whatever their
// order was in the text the flags came from. It constructs the string in out, and the caller
// destructs it after a non-null return.
QelString* QelCsConfDataRecorderStatusConstructString(QelString* out,
                                                      QelCsConfDataRecorderStatus flags,
                                                      QelAllocator* allocator)
{
    if (out == nullptr || allocator == nullptr)
        return nullptr;
    // From here on out holds a live string, so each later failure has to destruct it before
    // returning null. The caller takes null to mean that there is nothing to destruct.
    if (QelStringConstructDefault(out, allocator) == nullptr)
        return nullptr;
    // No bits gives an empty string. Without this early return the check for "no keyword written"
    // below would turn the empty status into "Unknown".
    if (flags == 0)
        return out;
    bool any = false;
    for (size_t k = 0; k < std::size(kRecorderStatusWords); ++k)
    {
        // Flags 10 skip bit 1, write "Recording" for bit 2, skip bit 4 and write "Paused" for bit
        // 8, which gives "Recording Paused". ControlAdd supplies the space between them.
        if ((flags & (1u << k)) == 0)
            continue;
        any = true;
        if (!ControlAdd(out, kRecorderStatusWords[k]))
        {
            QelStringDestruct(out);
            return nullptr;
        }
    }
    // "Unknown" is written only when none of the four keyword bits was set. Flags 16 give
    // "Unknown", but 2 | 16 give just "Recording": an extra bit beside a known one leaves no trace
    // in the text, so such a set does not survive a round trip.
    if (!any && !ControlAdd(out, "Unknown"))
    {
        QelStringDestruct(out);
        return nullptr;
    }
    return out;
}

// Names a single status value, not a set. Use the ConstructString function for combinations, which
// builds a list; this one returns a literal that needs no cleanup.
const char* QelCsConfDataRecorderStatusStr(QelInt status)
{
    // The index is the flag value itself, not the bit position, so the words sit at 1, 2, 4 and 8,
    // and the combinations between them (3, 5, 6, 7) read "Unknown". A larger combination such as
    // 10 falls outside the nine entries and gets the same answer from the last return.
    static const char* const kTable[] = {"",        "Error",   "Recording", "Unknown", "Webcasting",
                                         "Unknown", "Unknown", "Unknown",   "Paused"};
    if (status >= 0 && status < static_cast<QelInt>(std::size(kTable)))
        return kTable[status];
    return "Unknown";
}

// The camera and recorder control functions forward to the same three helpers, so both kinds share
// one list format and one matching rule. A change in ForWords or ControlAllowed affects both, and
// a change to ForWords also reaches the recorder status parser.
bool QelCsConfDataCameraControlAdd(QelString* control, const char* word)
{
    return ControlAdd(control, word);
}
QelSizeT QelCsConfDataCameraControlCount(const QelString* control)
{
    return ControlCount(control);
}
bool QelCsConfDataCameraControlAllowed(const QelString* control, const char* text)
{
    return ControlAllowed(control, text);
}
bool QelCsConfDataRecorderControlAdd(QelString* control, const char* word)
{
    return ControlAdd(control, word);
}
QelSizeT QelCsConfDataRecorderControlCount(const QelString* control)
{
    return ControlCount(control);
}
bool QelCsConfDataRecorderControlAllowed(const QelString* control, const char* text)
{
    return ControlAllowed(control, text);
}

// ---------------------------------------------------------------- kinds

namespace
{

// These names run parallel to kValues in the traits, to the values arrays built by the wrappers,
// and to the indexes passed to SetValue: 0 name, 1 type, 2 control, 3 source, 4 status. All of
// them have to be changed together.
const char* const kValueNames[] = {"name", "type", "control", "source", "status"};

// What cameras and recorders share of the traits; Kind is the C name part.
#define QELCSCONFDATA_DEVICE_TRAITS(Kind, lower, Items)                                            \
    typedef QelCsConfData##Kind Record;                                                            \
    typedef QelCsConfData##Kind##Table Table;                                                      \
    typedef QelCsConfData##Kind##Data Data;                                                        \
    typedef QelVector_QelCsConfDataParser##Kind##Type Vector;                                      \
    static constexpr QelString Record::*kId = &Record::lower##Id;                                  \
    static constexpr QelString Record::*kValues[5] = {                                             \
        &Record::lower##Name, &Record::lower##Type, &Record::lower##Control,                       \
        &Record::lower##Source, &Record::lower##Status};                                           \
    static constexpr const char* kName = #Kind;                                                    \
    static constexpr const char* kLower = #lower;                                                  \
    static constexpr const char* const* kValueNames = ::kValueNames;                               \
    static constexpr const char* kAddOp = "QelCsConfData" #Kind "DataAddWithResultList";           \
    static constexpr const char* kRemoveOp = "ConfData" #Kind "DataRemoveWithResultList";          \
    static constexpr const char* kChangeOp = "ConfData" #Kind "DataChangeWithResultList";          \
    static constexpr const char* kClearOp = "ConfData" #Kind "DataClearWithResultList";            \
    static constexpr const char* kNotifyOp = "ConfData" #Kind "DataRecvdNotify";                   \
    static constexpr const char* kPublishOp = "ConfData" #Kind "DataRecvdPublish";                 \
    static constexpr int kKeyParts = 2;                                                            \
    static std::pair<const QelString*, const QelString*> KeyOf(const Record* r)                    \
    {                                                                                              \
        return {&r->altId, &r->lower##Id};                                                         \
    }                                                                                              \
    static void Destroy(Record* r)                                                                 \
    {                                                                                              \
        QelCsConfDataDeviceDataT<Kind##Traits_>::Destroy(r);                                       \
    }                                                                                              \
    static bool AppendAdd(Vector* list, const Record* r)                                           \
    {                                                                                              \
        return QelCsConfDataDeviceDataT<Kind##Traits_>::AppendAdd(list, r);                        \
    }                                                                                              \
    static void ListConstruct(Vector* list)                                                        \
    {                                                                                              \
        QelVector_QelCsConfDataParser##Kind##TypeConstructDefault(list, QelMallocAllocatorGet());  \
    }                                                                                              \
    static void ListDestruct(Vector* list)                                                         \
    {                                                                                              \
        QelVector_QelCsConfDataParser##Kind##TypeDestruct(list);                                   \
    }                                                                                              \
    static QelSizeT ListCount(const Vector* list)                                                  \
    {                                                                                              \
        return QelCsConfDataMessage##Kind##ListGetNum##Items(list);                                \
    }                                                                                              \
    static constexpr auto ListAdd = QelCsConfDataMessage##Kind##ListAdd;                           \
    static constexpr auto ListRemove = QelCsConfDataMessage##Kind##ListRemove;                     \
    static constexpr auto ListGetInfo = QelCsConfDataMessage##Kind##ListGetInfo;                   \
    static constexpr auto HasSection = QelCsConfDataMessageHas##Kind##Table;                       \
    static constexpr auto GetSection = QelCsConfDataMessageGet##Kind##Table;                       \
    static constexpr auto AddSection = QelCsConfDataMessageAdd##Kind##Table;

// Compile-time description of the camera kind, taken as a parameter by the shared templates. The
// macros build the name CameraTraits_ by pasting from the kind, so renaming the struct breaks
// their expansions.
struct CameraTraits_ : qelcsconfdata::NoExtraKeys
{
    // The three arguments are pasted into identifiers: "camera" selects members such as cameraId
    // and cameraStatus, and "Cameras" completes ListGetNumCameras. KeyOf returns pointers to the
    // record's own altId and id strings, so a key is valid only as long as the record. Destroy and
    // AppendAdd call back into the template that takes this struct as its argument; this compiles
    // because member function bodies are treated as if the class were already complete.
    QELCSCONFDATA_DEVICE_TRAITS(Camera, camera, Cameras)
    static constexpr bool kItemFirst = false;
    static constexpr QelLogLevel kPublishUnknownLevel = QEL_LOG_LEVEL_ERROR;
    // A camera keeps its status only as text and contributes to no counter, so these four hooks
    // have nothing to do. Their signatures match those in RecorderTraits_, where they do the
    // bookkeeping.
    static void Created(Record*) {}
    static void Entered(Data*, const Record*) {}
    static void Left(Data*, const Record*) {}
    static void Reset(Data*) {}
};

// Description of the recorder kind. Its hooks keep two derived things in step: statusFlags with
// the recorderStatus text, and the two counters of the data object with the flags of the recorders
// counted in.
struct RecorderTraits_ : qelcsconfdata::NoExtraKeys
{
    QELCSCONFDATA_DEVICE_TRAITS(Recorder, recorder, Recorders)
    static constexpr bool kItemFirst = true;
    static constexpr QelLogLevel kPublishUnknownLevel = QEL_LOG_LEVEL_WARNING;
    // Recomputes the flags from the text and overwrites the old ones completely. That makes it
    // usable both for a fresh record and after a change of status, as
    // QelCsConfDataRecorderSetStatusStr does.
    static void Created(Record* r)
    {
        r->statusFlags = QelCsConfDataRecorderStatusGetFromString(&r->recorderStatus);
    }
    // Adds delta to each counter whose bit the recorder has set; one that both records and
    // web-casts moves both. It reads the flags as they are now, so they must be the same when a
    // recorder is counted in and when it is counted out. Otherwise the counters drift.
    static void Count(Data* d, const Record* r, int delta)
    {
        // The counters are unsigned, so a delta of -1 is widened with its sign and becomes 2^64 -
        // 1. Adding that wraps around and takes one off: 3 becomes 2. Going below zero would wrap
        // to the largest value instead of stopping, so each Left needs an earlier Entered for the
        // same recorder.
        if (r->statusFlags & QELCSCONFDATA_RECORDER_STATUS_RECORDING)
            d->recordingCount += static_cast<QelUint64>(static_cast<QelInt64>(delta));
        if (r->statusFlags & QELCSCONFDATA_RECORDER_STATUS_WEBCASTING)
            d->webcastingCount += static_cast<QelUint64>(static_cast<QelInt64>(delta));
    }
    static void Entered(Data* d, const Record* r) { Count(d, r, 1); }
    static void Left(Data* d, const Record* r) { Count(d, r, -1); }
    // Sets both counters to zero outright, whatever the flags of single recorders say. Calling
    // Left for a recorder counted in before the reset would take it off a second time.
    static void Reset(Data* d) { d->recordingCount = d->webcastingCount = 0; }
};

// These aliases are what the wrapper macros below receive as Items and call into, as in
// Cameras::Create. In the traits macro the same words are not types but mere text pasted into
// function names.
typedef QelCsConfDataDeviceDataT<CameraTraits_> Cameras;
typedef QelCsConfDataDeviceDataT<RecorderTraits_> Recorders;

} // namespace

// ---------------------------------------------------------------- records

// Create, Destroy and the setters of the free-text values of a kind.
#define QELCSCONFDATA_RECORD_DEFINE(Kind, Items)                                                   \
    QelCsConfData##Kind* QelCsConfData##Kind##Create(                                              \
        const QelString* altId, const QelString* participantUri, const QelString* focusId,         \
        const QelString* sourceFocusId, const QelString* id, const QelString* name,                \
        const QelString* type, const QelString* control, const QelString* source,                  \
        const QelString* status, QelAllocator* allocator)                                          \
    {                                                                                              \
        const QelString* const values[] = {name, type, control, source, status};                   \
        return Items::Create(altId, participantUri, focusId, sourceFocusId, id, values,            \
                             allocator);                                                           \
    }                                                                                              \
    void QelCsConfData##Kind##Destroy(QelCsConfData##Kind* record)                                 \
    {                                                                                              \
        Items::Destroy(record);                                                                    \
    }                                                                                              \
    bool QelCsConfData##Kind##Set##Kind##Name(QelCsConfData##Kind* record, const QelString* value) \
    {                                                                                              \
        return Items::SetValue(record, 0, value);                                                  \
    }                                                                                              \
    bool QelCsConfData##Kind##Set##Kind##Type(QelCsConfData##Kind* record, const QelString* value) \
    {                                                                                              \
        return Items::SetValue(record, 1, value);                                                  \
    }                                                                                              \
    bool QelCsConfData##Kind##SetControlType(QelCsConfData##Kind* record, const QelString* value)  \
    {                                                                                              \
        return Items::SetValue(record, 2, value);                                                  \
    }                                                                                              \
    bool QelCsConfData##Kind##Set##Kind##Source(QelCsConfData##Kind* record,                       \
                                                const QelString* value)                            \
    {                                                                                              \
        return Items::SetValue(record, 3, value);                                                  \
    }

// Expands to Create, Destroy and the setters for values 0 to 3. Create passes its five texts as a
// local array of pointers in kValueNames order. The status setter, value 4, is left out and
// written by hand for each kind, because a recorder has flags to recompute as well.
QELCSCONFDATA_RECORD_DEFINE(Camera, Cameras)
QELCSCONFDATA_RECORD_DEFINE(Recorder, Recorders)

bool QelCsConfDataCameraSetStatus(QelCsConfDataCamera* camera, const QelString* value)
{
    // Index 4 is the status in kValues. The text is all a camera keeps of it, so no second step
    // follows as it does for a recorder.
    return Cameras::SetValue(camera, 4, value);
}

// Changes the status text and the flags of one recorder, but no counter, since no data object is
// passed in. For a counted recorder, Left has to run before the change and Entered after it. Going
// from "Recording" to "Paused", Left beforehand takes one off recordingCount; run afterwards it
// would find only the paused bit and take nothing off.
bool QelCsConfDataRecorderSetStatusStr(QelCsConfDataRecorder* recorder, const QelString* value)
{
    // When the text cannot be set, the flags are left as they were and the caller gets false.
    if (!Recorders::SetValue(recorder, 4, value))
        return false;
    // The flags have to be derived after the new text is in place, because Created reads the
    // record and not the value argument. Without this call statusFlags would go on describing the
    // previous status, and Count would test the wrong bits.
    RecorderTraits_::Created(recorder);
    return true;
}

// ---------------------------------------------------------------- tables and data

#define QELCSCONFDATA_TABLE_DEFINE(Kind, Items)                                                    \
    QelCsConfData##Kind##Table* QelCsConfData##Kind##TableConstruct(                               \
        QelCsConfData##Kind##Table* table, QelAllocator* allocator)                                \
    {                                                                                              \
        return QelCsConfDataTableT<Kind##Traits_>::Construct(table, allocator);                    \
    }                                                                                              \
    void QelCsConfData##Kind##TableDestruct(QelCsConfData##Kind##Table* table)                     \
    {                                                                                              \
        QelCsConfDataTableT<Kind##Traits_>::Destruct(table);                                       \
    }                                                                                              \
    void QelCsConfData##Kind##TableClear(QelCsConfData##Kind##Table* table)                        \
    {                                                                                              \
        QelCsConfDataTableT<Kind##Traits_>::Clear(table);                                          \
    }                                                                                              \
    QelSizeT QelCsConfData##Kind##TableSize(const QelCsConfData##Kind##Table* table)               \
    {                                                                                              \
        return QelCsConfDataTableT<Kind##Traits_>::Size(table);                                    \
    }                                                                                              \
    bool QelCsConfData##Kind##TableAdd(QelCsConfData##Kind##Table* table,                          \
                                       QelCsConfData##Kind* record,                                \
                                       QelCsConfData##Kind** existing)                             \
    {                                                                                              \
        return QelCsConfDataTableT<Kind##Traits_>::Add(table, record, existing);                   \
    }                                                                                              \
    bool QelCsConfData##Kind##TableRemove(QelCsConfData##Kind##Table* table,                       \
                                          QelCsConfData##Kind* record)                             \
    {                                                                                              \
        return QelCsConfDataTableT<Kind##Traits_>::Remove(table, record);                          \
    }                                                                                              \
    QelCsConfData##Kind* QelCsConfData##Kind##TableRemoveById(                                     \
        QelCsConfData##Kind##Table* table, const QelString* altId, const QelString* id)            \
    {                                                                                              \
        return QelCsConfDataTableT<Kind##Traits_>::RemoveById(table, altId, id);                   \
    }                                                                                              \
    QelSizeT QelCsConfData##Kind##TableRemoveByParticipantUri(QelCsConfData##Kind##Table* table,   \
                                                              const QelString* participantUri,     \
                                                              QelList_QelVoidPtr* removed)         \
    {                                                                                              \
        return QelCsConfDataTableT<Kind##Traits_>::RemoveByParticipantUri(table, participantUri,   \
                                                                          removed);                \
    }                                                                                              \
    QelSizeT QelCsConfData##Kind##TableRemoveByFocusId(                                            \
        QelCsConfData##Kind##Table* table, const QelString* focusId, QelList_QelVoidPtr* removed)  \
    {                                                                                              \
        return QelCsConfDataTableT<Kind##Traits_>::RemoveByFocusId(table, focusId, removed);       \
    }                                                                                              \
    QelCsConfData##Kind* QelCsConfData##Kind##TableFind(                                           \
        QelCsConfData##Kind##Table* table, const QelString* altId, const QelString* id)            \
    {                                                                                              \
        return QelCsConfDataTableT<Kind##Traits_>::Find(table, altId, id);                         \
    }                                                                                              \
    QelCsConfData##Kind* QelCsConfData##Kind##TableGetFirst(QelCsConfData##Kind##Table* table)     \
    {                                                                                              \
        return QelCsConfDataTableT<Kind##Traits_>::GetFirst(table);                                \
    }                                                                                              \
    QelSizeT QelCsConfData##Kind##TableGetAll(QelCsConfData##Kind##Table* table,                   \
                                              QelList_QelVoidPtr* records)                         \
    {                                                                                              \
        return QelCsConfDataTableT<Kind##Traits_>::GetAll(table, records);                         \
    }                                                                                              \
    QelSizeT QelCsConfData##Kind##TableGetListAll(QelCsConfData##Kind##Table* table,               \
                                                  QelVector_QelCsConfDataParser##Kind##Type* list) \
    {                                                                                              \
        return QelCsConfDataTableT<Kind##Traits_>::GetList(                                        \
            table, list, QelCsConfDataTableT<Kind##Traits_>::kAll);                                \
    }                                                                                              \
    QelSizeT QelCsConfData##Kind##TableGetListDirect(                                              \
        QelCsConfData##Kind##Table* table, QelVector_QelCsConfDataParser##Kind##Type* list)        \
    {                                                                                              \
        return QelCsConfDataTableT<Kind##Traits_>::GetList(                                        \
            table, list, QelCsConfDataTableT<Kind##Traits_>::kDirect);                             \
    }                                                                                              \
    QelSizeT QelCsConfData##Kind##TableGetListIndirect(                                            \
        QelCsConfData##Kind##Table* table, const QelString* excludedFocusId,                       \
        QelVector_QelCsConfDataParser##Kind##Type* list)                                           \
    {                                                                                              \
        return QelCsConfDataTableT<Kind##Traits_>::GetList(                                        \
            table, list, QelCsConfDataTableT<Kind##Traits_>::kIndirect, excludedFocusId);          \
    }

// Expands to the plain functions over the shared table template, one set per kind. They take the
// table alone and not the data object with the recorder counters. The three GetList functions are
// one template call with a different selector (kAll, kDirect, kIndirect), and only the indirect
// one passes a focus id to exclude. Lookup and removal by id take altId and id together, the two
// parts that KeyOf returns.
QELCSCONFDATA_TABLE_DEFINE(Camera, Cameras)
QELCSCONFDATA_TABLE_DEFINE(Recorder, Recorders)

#define QELCSCONFDATA_DATA_DEFINE(Kind, Items)                                                     \
    typedef QelVector_QelCsConfDataParser##Kind##Type Kind##Vector_;                               \
    QelCsConfData##Kind##Data* QelCsConfData##Kind##DataConstruct(QelCsConfData##Kind##Data* data, \
                                                                  QelAllocator* allocator)         \
    {                                                                                              \
        return Items::Construct(data, allocator);                                                  \
    }                                                                                              \
    void QelCsConfData##Kind##DataDestruct(QelCsConfData##Kind##Data* data)                        \
    {                                                                                              \
        Items::Destruct(data);                                                                     \
    }                                                                                              \
    void QelCsConfData##Kind##DataClear(QelCsConfData##Kind##Data* data)                           \
    {                                                                                              \
        Items::Clear(data);                                                                        \
    }                                                                                              \
    bool QelCsConfData##Kind##DataEndpointAdded(QelCsConfData##Kind##Data* data,                   \
                                                QelCsConfDataParserMessage* resultMessage)         \
    {                                                                                              \
        return Items::Snapshot(data, nullptr, resultMessage, false);                               \
    }                                                                                              \
    bool QelCsConfData##Kind##DataEndpointLeft(                                                    \
        QelCsConfData##Kind##Data* data, const QelString* participantUri,                          \
        QelCsConfDataParserMessage* resultMessage, QelBool* changed)                               \
    {                                                                                              \
        if (participantUri == nullptr)                                                             \
            return false;                                                                          \
        return Items::Left(data, participantUri, nullptr, resultMessage, changed,                  \
                           "ConfData" #Kind "DataEndpointLeft");                                   \
    }                                                                                              \
    bool QelCsConfData##Kind##DataCascadeAdded(QelCsConfData##Kind##Data* data,                    \
                                               const QelString* focusId,                           \
                                               QelCsConfDataParserMessage* resultMessage)          \
    {                                                                                              \
        return Items::Snapshot(data, focusId, resultMessage, true);                                \
    }                                                                                              \
    bool QelCsConfData##Kind##DataCascadeLeft(                                                     \
        QelCsConfData##Kind##Data* data, const QelString* focusId,                                 \
        QelCsConfDataParserMessage* resultMessage, QelBool* changed)                               \
    {                                                                                              \
        if (focusId == nullptr || changed == nullptr)                                              \
            return false;                                                                          \
        return Items::Left(data, nullptr, focusId, resultMessage, changed,                         \
                           "ConfData" #Kind "DataCascadeLeft");                                    \
    }                                                                                              \
    bool QelCsConfData##Kind##DataClearWithResultList(                                             \
        QelCsConfData##Kind##Data* data, const QelString* participantUri,                          \
        const QelString* focusId, Kind##Vector_* list)                                             \
    {                                                                                              \
        return Items::ClearWithResultList(data, participantUri, focusId, list);                    \
    }                                                                                              \
    bool QelCsConfData##Kind##DataAddWithResultList(                                               \
        QelCsConfData##Kind##Data* data, const QelString* altId, const QelString* participantUri,  \
        const QelString* focusId, const QelString* sourceFocusId, const QelString* id,             \
        const QelString* name, const QelString* type, const QelString* control,                    \
        const QelString* source, const QelString* status, Kind##Vector_* list)                     \
    {                                                                                              \
        const QelString* const values[] = {name, type, control, source, status};                   \
        return Items::Add(data, altId, participantUri, focusId, sourceFocusId, id, values, list);  \
    }                                                                                              \
    bool QelCsConfData##Kind##DataRemoveWithResultList(                                            \
        QelCsConfData##Kind##Data* data, const QelString* altId, const QelString* id,              \
        const QelString* participantUri, const QelString* focusId, Kind##Vector_* list)            \
    {                                                                                              \
        return Items::Remove(data, altId, id, participantUri, focusId, list);                      \
    }                                                                                              \
    bool QelCsConfData##Kind##DataChangeWithResultList(                                            \
        QelCsConfData##Kind##Data* data, const QelString* altId, const QelString* id,              \
        const QelString* name, const QelString* type, const QelString* control,                    \
        const QelString* source, const QelString* status, const QelString* participantUri,         \
        const QelString* focusId, Kind##Vector_* list)                                             \
    {                                                                                              \
        const QelString* const values[] = {name, type, control, source, status};                   \
        return Items::Change(data, altId, id, values, participantUri, focusId, list);              \
    }                                                                                              \
    bool QelCsConfData##Kind##DataRecvdNotify(                                                     \
        QelCsConfData##Kind##Data* data, QelCsConfDataParserMessage* message,                      \
        const QelString* focusId, const QelString* sourceFocusId,                                  \
        QelCsConfDataParserMessage* resultMessage, QelBool* changed)                               \
    {                                                                                              \
        return Items::RecvdNotify(data, message, focusId, sourceFocusId, resultMessage, changed);  \
    }                                                                                              \
    bool QelCsConfData##Kind##DataRecvdPublish(                                                    \
        QelCsConfData##Kind##Data* data, QelCsConfDataParserMessage* message,                      \
        const QelString* publisherUri, QelCsConfDataParserMessage* resultMessage,                  \
        QelBool* changed)                                                                          \
    {                                                                                              \
        return Items::RecvdPublish(data, message, publisherUri, resultMessage, changed);           \
    }

QELCSCONFDATA_DATA_DEFINE(Camera, Cameras)
QELCSCONFDATA_DATA_DEFINE(Recorder, Recorders)
