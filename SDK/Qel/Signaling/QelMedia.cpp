/*
 * Builds, copies, compares and filters descriptions of media payload formats, together with
 * feedback messages and header extensions. A constructor that returns null has left nothing to
 * release, while a finished object owns its strings and vectors until its destruct function runs.
 * The two merge functions cut a list down to what a reference list also names, and the vector
 * functions at the end search, prune and compare whole lists of formats. Those comparisons rest on
 * QelMediaEqual, which looks at codec name, clock rate and channel count but not at the payload
 * type.
 */
#include "QelMedia.h"

#include <utility>

#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelFeedbackMessage)
QEL_VECTOR_DEFINE(QelExtensionHeader)
QEL_VECTOR_DEFINE(QelMedia)

namespace
{

const char kUlpFec[] = "ulpfec";
const char kRtx[] = "rtx";

// Erases, in place and keeping the order of the rest, the entries for which
// drop answers true.
template <class V, class T, class Erase, class Drop> void EraseIf(V* v, Erase erase, Drop drop)
{
    // The end is read afresh on each pass because an erasure moves it. After an erasure p takes
    // the position erase returns and is not advanced, or the entry that moved into the gap would
    // be skipped: dropping B from A, B, C tests C next.
    for (T* p = v->begin; p != v->end;)
    {
        if (drop(p))
            p = erase(v, p);
        else
            ++p;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Feedback messages

QelFeedbackMessage* QelFeedbackMessageConstruct(QelFeedbackMessage* message, const char* name,
                                                QelAllocator* allocator)
{
    message->allocator = allocator;
    // The name is the only step checked for failure, so it precedes the parameters; after a null
    // return there is nothing to destruct.
    if (!QelStringConstructCStr(&message->name, name, allocator))
        return nullptr;
    QelVector_QelPropertyConstructDefault(&message->params, allocator);
    return message;
}

QelFeedbackMessage* QelFeedbackMessageConstructCopy(QelFeedbackMessage* message,
                                                    const QelFeedbackMessage* other)
{
    message->allocator = other->allocator;
    if (!QelStringConstructCopy(&message->name, &other->name))
        return nullptr;
    if (!QelVector_QelPropertyConstructCopy(&message->params, &other->params))
    {
        // The name is already built when the parameters fail, and the caller will not destruct a
        // message it never got, so it is released here.
        QelStringDestruct(&message->name);
        return nullptr;
    }
    return message;
}

QelFeedbackMessage* QelFeedbackMessageAssign(QelFeedbackMessage* message,
                                             const QelFeedbackMessage* other)
{
    // The name is assigned first, so when the parameters fail the message may already carry the
    // new name. The message's own allocator is kept.
    if (!QelStringAssign(&message->name, &other->name) ||
        !QelVector_QelPropertyAssign(&message->params, &other->params))
        return nullptr;
    return message;
}

void QelFeedbackMessageDestruct(QelFeedbackMessage* message)
{
    QelVector_QelPropertyDestruct(&message->params);
    QelStringDestruct(&message->name);
}

bool QelFeedbackMessageSwap(QelFeedbackMessage* a, QelFeedbackMessage* b)
{
    std::swap(*a, *b);
    return true;
}

bool QelFeedbackMessageEqual(const QelFeedbackMessage*, const QelFeedbackMessage*)
{
    // False even for a message compared with itself, so matching has to go through the name, as
    // the merge below does.
    return false;
}

bool QelFeedbackMessageLess(const QelFeedbackMessage*, const QelFeedbackMessage*)
{
    return false;
}

const char* QelFeedbackMessageGetName(const QelFeedbackMessage* message)
{
    return QelStringGetCStr(&message->name);
}

const QelVector_QelProperty* QelFeedbackMessageGetParams(const QelFeedbackMessage* message)
{
    return &message->params;
}

bool QelFeedbackMessageSetParams(QelFeedbackMessage* message, const QelVector_QelProperty* params)
{
    QEL_ASSERT(message);
    return QelVector_QelPropertyAssign(&message->params, params) != nullptr;
}

void QelFeedbackMessageCompareAndMerge_(QelVector_QelFeedbackMessage* list,
                                        const QelVector_QelFeedbackMessage* reference)
{
    // Keeps the entries whose name also occurs in the reference, ignoring case. The parameters are
    // not compared, and a kept entry retains its own: "nack" and "ccm" against a reference of
    // "NACK" leave "nack". An empty reference empties the list.
    EraseIf<QelVector_QelFeedbackMessage, QelFeedbackMessage>(
        list, QelVector_QelFeedbackMessageErase,
        [reference](const QelFeedbackMessage* entry)
        {
            for (const QelFeedbackMessage* r = reference->begin; r != reference->end; ++r)
                if (QelStringEqualIgnoringCase(&entry->name, &r->name))
                    return false;
            return true;
        });
}

// ---------------------------------------------------------------------------
// Header extensions

QelExtensionHeader* QelExtensionHeaderConstruct(QelExtensionHeader* header, const char* uri,
                                                int32_t id, QelAllocator* allocator)
{
    if (!QelStringConstructCStr(&header->uri, uri, allocator))
        return nullptr;
    header->id = id;
    // A new extension is inactive until QelExtensionHeaderSetDirection is called; the constructor
    // takes no direction.
    header->direction = QEL_EXTENSION_HEADER_DIRECTION_INACTIVE;
    return header;
}

QelExtensionHeader* QelExtensionHeaderConstructCopy(QelExtensionHeader* header,
                                                    const QelExtensionHeader* other)
{
    if (!QelStringConstructCopy(&header->uri, &other->uri))
        return nullptr;
    header->id = other->id;
    header->direction = other->direction;
    return header;
}

QelExtensionHeader* QelExtensionHeaderAssign(QelExtensionHeader* header,
                                             const QelExtensionHeader* other)
{
    // The id and direction follow only after the URI has been assigned, so a failure leaves both
    // as they were.
    if (!QelStringAssign(&header->uri, &other->uri))
        return nullptr;
    header->id = other->id;
    header->direction = other->direction;
    return header;
}

void QelExtensionHeaderDestruct(QelExtensionHeader* header)
{
    QelStringDestruct(&header->uri);
}

bool QelExtensionHeaderSwap(QelExtensionHeader* a, QelExtensionHeader* b)
{
    std::swap(*a, *b);
    return true;
}

bool QelExtensionHeaderEqual(const QelExtensionHeader*, const QelExtensionHeader*)
{
    return false;
}

bool QelExtensionHeaderLess(const QelExtensionHeader*, const QelExtensionHeader*)
{
    return false;
}

const QelString* QelExtensionHeaderGetUri(const QelExtensionHeader* header)
{
    return &header->uri;
}

const char* QelExtensionHeaderGetUriCStr(const QelExtensionHeader* header)
{
    return QelStringGetCStr(&header->uri);
}

int32_t QelExtensionHeaderGetId(const QelExtensionHeader* header)
{
    return header->id;
}

int32_t QelExtensionHeaderGetDirection(const QelExtensionHeader* header)
{
    return header->direction;
}

bool QelExtensionHeaderSetDirection(QelExtensionHeader* header, int32_t direction)
{
    // The value is stored as given, with no range check, and the answer is true for any input.
    header->direction = direction;
    return true;
}

void QelExtensionHeaderCompareAndMerge_(QelVector_QelExtensionHeader* list,
                                        const QelVector_QelExtensionHeader* reference)
{
    // Keeps the extensions whose URI the reference also has, and turns their direction round on
    // the way. The list's own ids stay, and neither the id nor the direction of the reference
    // entry is looked at.
    EraseIf<QelVector_QelExtensionHeader, QelExtensionHeader>(
        list, QelVector_QelExtensionHeaderErase,
        [reference](QelExtensionHeader* entry)
        {
            for (const QelExtensionHeader* r = reference->begin; r != reference->end; ++r)
            {
                if (!QelStringEqualIgnoringCase(&entry->uri, &r->uri))
                    continue;
                // Receive-only becomes send-only and the reverse; other directions stay. The else
                // matters, as two separate tests would turn a receive-only entry round and
                // straight back. Merging the same list a second time undoes the turn.
                if (entry->direction == QEL_EXTENSION_HEADER_DIRECTION_RECVONLY)
                    entry->direction = QEL_EXTENSION_HEADER_DIRECTION_SENDONLY;
                else if (entry->direction == QEL_EXTENSION_HEADER_DIRECTION_SENDONLY)
                    entry->direction = QEL_EXTENSION_HEADER_DIRECTION_RECVONLY;
                // Returning at the first match means an entry is turned only once, even if the
                // reference lists its URI twice.
                return false;
            }
            return true;
        });
}

// ---------------------------------------------------------------------------
// Payload formats

namespace
{

// The scalar members and empty vectors; the name is built by the caller.
void ConstructMembers(QelMedia* media, uint32_t payloadType, QelAllocator* allocator)
{
    media->payloadType = payloadType;
    media->associatedPayloadType = 0;
    media->clockRate = 0;
    // One channel is the starting value, and it counts in equality: a format with two channels
    // needs QelMediaSetNumberOfChannels before it can match another one with two.
    media->numberOfChannels = 1;
    media->bindingsPresent = false;
    media->hasAssociatedPayloadType = false;
    media->allocator = allocator;
    QelVector_QelUintConstructDefault(&media->bindings, allocator);
    QelVector_QelFeedbackMessageConstructDefault(&media->feedbackMessages, allocator);
    QelVector_QelPropertyConstructDefault(&media->properties, allocator);
}

void CopyScalars(QelMedia* media, const QelMedia* other)
{
    // The allocator and bindingsPresent are left out. The allocator is fixed at construction, and
    // the flag has to travel with the bindings vector, which is not copied here.
    media->payloadType = other->payloadType;
    media->associatedPayloadType = other->associatedPayloadType;
    media->clockRate = other->clockRate;
    media->numberOfChannels = other->numberOfChannels;
    media->hasAssociatedPayloadType = other->hasAssociatedPayloadType;
}

} // namespace

QelMedia* QelMediaConstruct(QelMedia* media, uint32_t payloadType, const char* codecMimeType,
                            QelAllocator* allocator)
{
    // The name comes first because it is the only step checked for failure; no vector needs
    // undoing when it fails.
    if (!QelStringConstructCStr(&media->codecMimeType, codecMimeType, allocator))
        return nullptr;
    ConstructMembers(media, payloadType, allocator);
    return media;
}

QelMedia* QelMediaConstructUlpFec(QelMedia* media, uint32_t payloadType, uint32_t clockRate,
                                  QelAllocator* allocator)
{
    if (!QelMediaConstruct(media, payloadType, kUlpFec, allocator))
        return nullptr;
    media->clockRate = clockRate;
    return media;
}

QelMedia* QelMediaConstructRtx(QelMedia* media, uint32_t payloadType, uint32_t clockRate,
                               uint32_t associatedPayloadType, QelAllocator* allocator)
{
    if (!QelMediaConstruct(media, payloadType, kRtx, allocator))
        return nullptr;
    media->clockRate = clockRate;
    // The setter also raises the flag that QelMediaVectorFindRtx requires. With payload type 97
    // and associated type 96, a search for 96 finds this entry.
    QelMediaSetAssociatedPayloadType(media, associatedPayloadType);
    return media;
}

QelMedia* QelMediaConstructMinimalCopy(QelMedia* media, const QelMedia* other)
{
    if (!QelStringConstructCopy(&media->codecMimeType, &other->codecMimeType))
        return nullptr;
    // The vectors start empty and bindingsPresent false, so the copy has the name and scalars of
    // the source but none of its bindings, feedback messages or properties.
    ConstructMembers(media, other->payloadType, other->allocator);
    CopyScalars(media, other);
    return media;
}

QelMedia* QelMediaConstructCopy(QelMedia* media, const QelMedia* other)
{
    if (!QelMediaConstructMinimalCopy(media, other))
        return nullptr;
    media->bindingsPresent = other->bindingsPresent;
    // The minimal copy has already built the three vectors empty, so they are assigned here, not
    // constructed.
    if (!QelVector_QelUintAssign(&media->bindings, &other->bindings) ||
        !QelVector_QelFeedbackMessageAssign(&media->feedbackMessages, &other->feedbackMessages) ||
        !QelVector_QelPropertyAssign(&media->properties, &other->properties))
    {
        // Each member is constructed by now, whichever assignment failed, so the full destruct
        // fits.
        QelMediaDestruct(media);
        return nullptr;
    }
    return media;
}

QelMedia* QelMediaAssign(QelMedia* media, const QelMedia* other)
{
    // Assigning a format to itself returns early, before its own strings and vectors are used as
    // both source and target.
    if (media == other)
        return media;
    // These steps can fail and run before the scalars change. After a null return the members
    // assigned so far hold new values and the rest old ones, so the content should not be relied
    // on.
    if (!QelStringAssign(&media->codecMimeType, &other->codecMimeType) ||
        !QelVector_QelUintAssign(&media->bindings, &other->bindings) ||
        !QelVector_QelFeedbackMessageAssign(&media->feedbackMessages, &other->feedbackMessages) ||
        !QelVector_QelPropertyAssign(&media->properties, &other->properties))
        return nullptr;
    CopyScalars(media, other);
    // Set only now, when the bindings it describes have been assigned.
    media->bindingsPresent = other->bindingsPresent;
    return media;
}

void QelMediaDestruct(QelMedia* media)
{
    QelVector_QelPropertyDestruct(&media->properties);
    QelVector_QelFeedbackMessageDestruct(&media->feedbackMessages);
    QelVector_QelUintDestruct(&media->bindings);
    QelStringDestruct(&media->codecMimeType);
}

bool QelMediaSwap(QelMedia* a, QelMedia* b)
{
    // The structs are exchanged whole, allocator included, so each buffer stays with the allocator
    // it came from.
    std::swap(*a, *b);
    return true;
}

bool QelMediaEqual(const QelMedia* a, const QelMedia* b)
{
    // The payload type is ignored, since two lists may number the same format differently: the
    // same codec name, rate and channel count under 96 and 111 are equal. Bindings, feedback
    // messages and properties do not count either.
    return QelStringEqual(&a->codecMimeType, &b->codecMimeType) && a->clockRate == b->clockRate &&
           a->numberOfChannels == b->numberOfChannels;
}

bool QelMediaLess(const QelMedia* a, const QelMedia* b)
{
    // The codec name decides first, and the clock rate only breaks a tie: "rtx" at 8000 comes
    // before "rtx" at 90000.
    if (int32_t c = QelStringCompare(&a->codecMimeType, &b->codecMimeType))
        return c < 0;
    return a->clockRate < b->clockRate;
}

QelSizeT QelMediaHash(const QelMedia* media)
{
    // Uses the same three fields as QelMediaEqual, so equal formats get equal hashes. A field
    // added here but not there would break that.
    return static_cast<QelSizeT>(QelStringHash(&media->codecMimeType) + media->clockRate +
                                 media->numberOfChannels);
}

uint32_t QelMediaGetPayloadType(const QelMedia* media)
{
    return media->payloadType;
}

void QelMediaSetPayloadType(QelMedia* media, uint32_t payloadType)
{
    media->payloadType = payloadType;
}

const QelString* QelMediaGetCodecMimeType(const QelMedia* media)
{
    return &media->codecMimeType;
}

const char* QelMediaGetCodecMimeTypeCStr(const QelMedia* media)
{
    return QelStringGetCStr(&media->codecMimeType);
}

bool QelMediaSetCodecMimeType(QelMedia* media, const QelString* codecMimeType)
{
    return QelStringAssign(&media->codecMimeType, codecMimeType) != nullptr;
}

bool QelMediaSetCodecMimeTypeCStr(QelMedia* media, const char* codecMimeType)
{
    return QelStringAssignCStr(&media->codecMimeType, codecMimeType) != nullptr;
}

uint32_t QelMediaGetClockRate(const QelMedia* media)
{
    return media->clockRate;
}

void QelMediaSetClockRate(QelMedia* media, uint32_t clockRate)
{
    media->clockRate = clockRate;
}

uint32_t QelMediaGetNumberOfChannels(const QelMedia* media)
{
    return media->numberOfChannels;
}

void QelMediaSetNumberOfChannels(QelMedia* media, uint32_t channels)
{
    media->numberOfChannels = channels;
}

uint32_t QelMediaGetAssociatedPayloadType(const QelMedia* media)
{
    return media->associatedPayloadType;
}

bool QelMediaHasAssociatedPayloadType(const QelMedia* media)
{
    return media->hasAssociatedPayloadType;
}

void QelMediaSetAssociatedPayloadType(QelMedia* media, uint32_t payloadType)
{
    media->associatedPayloadType = payloadType;
    // The flag is separate because 0 is both the initial value and one that may be set.
    media->hasAssociatedPayloadType = true;
}

bool QelMediaSetBindings(QelMedia* media, const QelVector_QelUint* bindings)
{
    // On failure the flag keeps its earlier state.
    if (!QelVector_QelUintAssign(&media->bindings, bindings))
        return false;
    // Raised for an empty vector too, so QelMediaGetBindings can tell an empty set of bindings
    // from none at all.
    media->bindingsPresent = true;
    return true;
}

bool QelMediaAddBinding(QelMedia* media, uint32_t value)
{
    QelUint v = value;
    if (!QelVector_QelUintPushBack(&media->bindings, &v))
        return false;
    media->bindingsPresent = true;
    return true;
}

void QelMediaClearBinding(QelMedia* media)
{
    // Vector and flag are reset together; afterwards QelMediaGetBindings answers null again.
    QelVector_QelUintClear(&media->bindings);
    media->bindingsPresent = false;
}

const QelVector_QelUint* QelMediaGetBindings(const QelMedia* media)
{
    // Null means no bindings were set, so callers must test the pointer before walking the vector.
    return media->bindingsPresent ? &media->bindings : nullptr;
}

bool QelMediaFindBinding(const QelMedia* media, uint32_t value)
{
    return media->bindingsPresent && QelUintVectorIsAMember(&media->bindings, value);
}

QelVector_QelFeedbackMessage* QelMediaGetFeedbackMessages(QelMedia* media)
{
    // This is the format's own vector, not a copy: changes show in the media at once, and the
    // pointer must not outlive it.
    return &media->feedbackMessages;
}

const QelVector_QelFeedbackMessage* QelMediaGetFeedbackMessagesConst(const QelMedia* media)
{
    return &media->feedbackMessages;
}

bool QelMediaSetFeedbackMessages(QelMedia* media, const QelVector_QelFeedbackMessage* messages)
{
    return QelVector_QelFeedbackMessageAssign(&media->feedbackMessages, messages) != nullptr;
}

bool QelMediaGetProperties(const QelMedia* media, QelVector_QelProperty* properties)
{
    // Copies over whatever the caller's vector held, so that vector must already be constructed.
    return QelVector_QelPropertyAssign(properties, &media->properties) != nullptr;
}

bool QelMediaSetProperties(QelMedia* media, const QelVector_QelProperty* properties)
{
    return QelVector_QelPropertyAssign(&media->properties, properties) != nullptr;
}

bool QelMediaAddProperty(QelMedia* media, const QelProperty* property)
{
    return QelVector_QelPropertyPushBack(&media->properties, property);
}

bool QelMediaIsUlpFec(const QelMedia* media)
{
    return QelStringEqualCStr(&media->codecMimeType, kUlpFec);
}

bool QelMediaIsRtx(const QelMedia* media)
{
    return QelStringEqualCStr(&media->codecMimeType, kRtx);
}

// ---------------------------------------------------------------------------
// Media vectors

namespace
{

template <class Match> bool FindInto(const QelVector_QelMedia* vector, QelMedia* out, Match match)
{
    // The first match ends the search. Without an out pointer the answer is simply whether one
    // exists; with one, false can also mean that copying the match failed. The out object is
    // assigned to, so it must be constructed beforehand.
    for (const QelMedia* p = vector->begin; p != vector->end; ++p)
        if (match(p))
            return !out || QelMediaAssign(out, p) != nullptr;
    return false;
}

bool HasEqual(const QelVector_QelMedia* v, const QelMedia* media)
{
    for (const QelMedia* p = v->begin; p != v->end; ++p)
        if (QelMediaEqual(p, media))
            return true;
    return false;
}

} // namespace

bool QelMediaVectorFindUlpFec(const QelVector_QelMedia* vector, QelMedia* out)
{
    return FindInto(vector, out, QelMediaIsUlpFec);
}

bool QelMediaVectorFindRtx(const QelVector_QelMedia* vector, uint32_t associatedPayloadType,
                           QelMedia* out)
{
    return FindInto(vector, out,
                    [associatedPayloadType](const QelMedia* m)
                    {
                        // The flag is tested as well as the number, or a search for payload type 0
                        // would match an "rtx" entry that was never given an associated type.
                        return QelMediaIsRtx(m) && m->hasAssociatedPayloadType &&
                               m->associatedPayloadType == associatedPayloadType;
                    });
}

void QelMediaVectorPruneNonCodecs(QelVector_QelMedia* vector)
{
    // Drops the "ulpfec" and "rtx" entries in any letter case, so "RTX" goes too; the remaining
    // formats keep their order.
    EraseIf<QelVector_QelMedia, QelMedia>(
        vector, QelVector_QelMediaErase,
        [](const QelMedia* m)
        {
            return QelStringEqualIgnoringCaseCStr(&m->codecMimeType, kUlpFec) ||
                   QelStringEqualIgnoringCaseCStr(&m->codecMimeType, kRtx);
        });
}

void QelMediaVectorPruneRtx(QelVector_QelMedia* vector)
{
    // Drops the "rtx" entries alone; "ulpfec" stays, unlike in QelMediaVectorPruneNonCodecs.
    EraseIf<QelVector_QelMedia, QelMedia>(
        vector, QelVector_QelMediaErase,
        [](const QelMedia* m) { return QelStringEqualIgnoringCaseCStr(&m->codecMimeType, kRtx); });
}

bool QelMediaVectorDiff(const QelVector_QelMedia* a, const QelVector_QelMedia* b,
                        QelVector_QelMedia* onlyInB, QelVector_QelMedia* onlyInA,
                        QelVector_QelMedia* inBoth)
{
    bool complete = true;
    // A null output means the caller does not want that part. A failed push is remembered but does
    // not stop the comparison, so the outputs hold what could be stored.
    auto append = [&complete](QelVector_QelMedia* out, const QelMedia* m)
    {
        if (out && !QelVector_QelMediaPushBack(out, m))
            complete = false;
    };
    // Shared formats are taken from a, so they carry a's payload types. If a holds X and Y and b
    // holds X and Z, X goes to inBoth and Y to onlyInA. Results are appended without clearing, and
    // the outputs must be vectors other than a and b, which are being walked.
    for (const QelMedia* p = a->begin; p != a->end; ++p)
        append(HasEqual(b, p) ? inBoth : onlyInA, p);
    // Only formats missing from a are added here, Z in that example; the shared ones were recorded
    // by the first loop and would otherwise appear twice.
    for (const QelMedia* p = b->begin; p != b->end; ++p)
        if (!HasEqual(a, p))
            append(onlyInB, p);
    return complete;
}
