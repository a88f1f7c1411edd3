/*
 * Gives the renderer's plain records their operations: values with setters and getters,
 * reference-counted handles to remote participants and sources, pointer-sized vectors of those
 * handles, and the order in which sources are displayed. A source handle embeds a participant
 * handle, so its constructors and destructor keep two counts in step. Construction and copying add
 * references, destruction removes them and empties the handle, and swapping moves them without
 * touching a count. The handle operations also serve as the element operations of the vectors
 * behind the two list types. The display order reads the position stored in the participant's user
 * data, so sorted vectors go stale when positions change and have to be sorted again.
 */
#include "QelAppRendererTypes.h"

#include <new>
#include <utility>

#include "SDK/Qel/Utils/QelAlgorithmT.h"
#include "SDK/Qel/Utils/QelVectorT.h"

// Expands the bodies of the containers declared in the header. The sort is bound to
// QelRemoteSourceDisplayPositionLess, so a change to that comparison changes the order of every
// vector sorted through this instance.
QEL_VECTOR_DEFINE(QelAppRemoteParticipant)
QEL_VECTOR_DEFINE(QelAppRemoteSource)
QEL_ALGORITHM_FIND_DEFINE(QelVector, QelRemoteSource)
QEL_ALGORITHM_SORT_DEFINE(QelVector, QelRemoteSource, QelRemoteSourceDisplayPositionLess)

// ---------------------------------------------------------------- layout options

QelAppRenderer2dLayoutOptions*
QelAppRenderer2dLayoutOptionsConstruct(QelAppRenderer2dLayoutOptions* o, uint32_t aspectWidth,
                                       uint32_t aspectHeight, uint32_t maxHorizontalCropPct,
                                       uint32_t maxVerticalCropPct, bool equalSizeMode,
                                       bool strictMode, bool sizeSnappingMode)
{
    *o = {aspectWidth,   aspectHeight, maxHorizontalCropPct, maxVerticalCropPct,
          equalSizeMode, strictMode,   sizeSnappingMode};
    return o;
}
QelAppRenderer2dLayoutOptions*
QelAppRenderer2dLayoutOptionsConstructCopy(QelAppRenderer2dLayoutOptions* o,
                                           const QelAppRenderer2dLayoutOptions* other)
{
    *o = *other;
    return o;
}
QelAppRenderer2dLayoutOptions*
QelAppRenderer2dLayoutOptionsAssign(QelAppRenderer2dLayoutOptions* o,
                                    const QelAppRenderer2dLayoutOptions* other)
{
    *o = *other;
    return o;
}
// The record holds plain numbers and flags, so there is nothing to release; this also makes the
// plain assignment in the copy operations sufficient.
void QelAppRenderer2dLayoutOptionsDestruct(QelAppRenderer2dLayoutOptions*) {}
void QelAppRenderer2dLayoutOptionsSetAspectRatio(QelAppRenderer2dLayoutOptions* o, uint32_t width,
                                                 uint32_t height)
{
    o->aspectWidth = width;
    o->aspectHeight = height;
}
void QelAppRenderer2dLayoutOptionsSetMaxHorizontalCropPct(QelAppRenderer2dLayoutOptions* o,
                                                          uint32_t percent)
{
    o->maxHorizontalCropPct = percent;
}
void QelAppRenderer2dLayoutOptionsSetMaxVerticalCropPct(QelAppRenderer2dLayoutOptions* o,
                                                        uint32_t percent)
{
    o->maxVerticalCropPct = percent;
}
void QelAppRenderer2dLayoutOptionsSetEqualSizeMode(QelAppRenderer2dLayoutOptions* o, bool on)
{
    o->equalSizeMode = on;
}
void QelAppRenderer2dLayoutOptionsSetStrictMode(QelAppRenderer2dLayoutOptions* o, bool on)
{
    o->strictMode = on;
}
void QelAppRenderer2dLayoutOptionsSetSizeSnappingMode(QelAppRenderer2dLayoutOptions* o, bool on)
{
    o->sizeSnappingMode = on;
}
uint32_t QelAppRenderer2dLayoutOptionsGetAspectWidth(const QelAppRenderer2dLayoutOptions* o)
{
    return o->aspectWidth;
}
uint32_t QelAppRenderer2dLayoutOptionsGetAspectHeight(const QelAppRenderer2dLayoutOptions* o)
{
    return o->aspectHeight;
}
uint32_t
QelAppRenderer2dLayoutOptionsGetMaxHorizontalCropPct(const QelAppRenderer2dLayoutOptions* o)
{
    return o->maxHorizontalCropPct;
}
uint32_t QelAppRenderer2dLayoutOptionsGetMaxVerticalCropPct(const QelAppRenderer2dLayoutOptions* o)
{
    return o->maxVerticalCropPct;
}
// The flags are stored as bytes, so this getter and the two after it turn a nonzero byte into
// true.
bool QelAppRenderer2dLayoutOptionsGetEqualSizeMode(const QelAppRenderer2dLayoutOptions* o)
{
    return o->equalSizeMode != 0;
}
bool QelAppRenderer2dLayoutOptionsGetStrictMode(const QelAppRenderer2dLayoutOptions* o)
{
    return o->strictMode != 0;
}
bool QelAppRenderer2dLayoutOptionsGetSizeSnappingMode(const QelAppRenderer2dLayoutOptions* o)
{
    return o->sizeSnappingMode != 0;
}

// ---------------------------------------------------------------- remote participants

QelAppRemoteParticipant* QelAppRemoteParticipantConstructDefault(QelAppRemoteParticipant* h)
{
    h->participant = nullptr;
    return h;
}

// Accepts a null remote as well as one that holds nothing; both give an empty handle. Otherwise
// the handle takes its own reference and remote keeps the one it has.
QelAppRemoteParticipant* QelAppRemoteParticipantConstruct_(QelAppRemoteParticipant* h,
                                                           const QelRemoteParticipant* remote)
{
    h->participant = remote ? remote->impl : nullptr;
    if (h->participant)
        QelRemoteParticipantImplAddReference(h->participant);
    return h;
}

QelAppRemoteParticipant* QelAppRemoteParticipantConstructCopy(QelAppRemoteParticipant* h,
                                                              const QelAppRemoteParticipant* other)
{
    h->participant = other->participant;
    if (h->participant)
        QelRemoteParticipantImplAddReference(h->participant);
    return h;
}

// Emptying the handle makes a second destruct harmless, and Assign relies on being able to write a
// new pointer straight afterwards.
void QelAppRemoteParticipantDestruct(QelAppRemoteParticipant* h)
{
    if (h->participant)
        QelRemoteParticipantImplRemoveReference(h->participant);
    h->participant = nullptr;
}

QelAppRemoteParticipant* QelAppRemoteParticipantAssign(QelAppRemoteParticipant* h,
                                                       const QelAppRemoteParticipant* other)
{
    // The new reference first: assigning a handle to itself (or to another
    // handle of the same participant) must not free it on the way.
    QelRemoteParticipantImpl* next = other->participant;
    // With a count of 1 and h equal to other, the count goes 1, 2, 1. Releasing first would take
    // it to 0 while next still points at the participant.
    if (next)
        QelRemoteParticipantImplAddReference(next);
    QelAppRemoteParticipantDestruct(h);
    h->participant = next;
    return h;
}

// Both references change owner, so neither count moves. The result is a constant true.
bool QelAppRemoteParticipantSwap(QelAppRemoteParticipant* a, QelAppRemoteParticipant* b)
{
    std::swap(a->participant, b->participant);
    return true;
}
bool QelAppRemoteParticipantEqual(const QelAppRemoteParticipant* a,
                                  const QelAppRemoteParticipant* b)
{
    return a->participant == b->participant;
}
// Orders by address. That is consistent while the handles live, but says nothing about names or
// positions and can differ between runs.
bool QelAppRemoteParticipantLess(const QelAppRemoteParticipant* a, const QelAppRemoteParticipant* b)
{
    return a->participant < b->participant;
}

const QelUri* QelAppRemoteParticipantGetUri(const QelAppRemoteParticipant* h)
{
    return h->participant ? QelRemoteParticipantImplGetUri(h->participant) : nullptr;
}

// Callers can use the result as a string without a null test, because an empty handle and a
// missing name both become the empty string.
const char* QelAppRemoteParticipantGetName(const QelAppRemoteParticipant* h)
{
    const char* name = h->participant ? QelRemoteParticipantImplGetName(h->participant) : nullptr;
    return name ? name : "";
}

// ---------------------------------------------------------------- lists

namespace
{

// The vector record lives in its own block, so that a list handed to the
// application stays one pointer wide in both directions.
template <typename Vector, typename List>
List* ListConstruct(List* list, QelAllocator* allocator,
                    Vector* (*constructDefault)(Vector*, QelAllocator*))
{
    // When the allocation fails, list is left unwritten, so its vector field has no defined value.
    // The caller must test the result and must not destruct or read such a list.
    void* block = QelAllocatorAllocate(allocator, sizeof(Vector));
    if (!block)
        return nullptr;
    list->vector = constructDefault(static_cast<Vector*>(block), allocator);
    list->allocator = allocator;
    return list;
}

// The elements go first, which drops the references they hold, then the block that carried the
// vector record. The block is returned to the allocator remembered at construction, with the same
// size. A null vector marks a list already destructed, so a second call does nothing.
template <typename Vector, typename List> void ListDestruct(List* list, void (*destruct)(Vector*))
{
    if (!list->vector)
        return;
    destruct(list->vector);
    QelAllocatorDeallocate(list->allocator, list->vector, sizeof(Vector));
    list->vector = nullptr;
}

} // namespace

QelAppRemoteParticipantList* QelAppRemoteParticipantListConstruct(QelAppRemoteParticipantList* list,
                                                                  QelAllocator* allocator)
{
    return ListConstruct(list, allocator, QelVector_QelAppRemoteParticipantConstructDefault);
}
void QelAppRemoteParticipantListDestruct(QelAppRemoteParticipantList* list)
{
    ListDestruct(list, QelVector_QelAppRemoteParticipantDestruct);
}
// Reads through the vector pointer without a test, so the list must have been constructed
// successfully and not yet destructed.
uint32_t QelAppRemoteParticipantListSize(const QelAppRemoteParticipantList* list)
{
    return static_cast<uint32_t>(list->vector->end - list->vector->begin);
}
// Returns a pointer to the element inside the vector, not a copy, and takes no reference. Copy the
// handle to keep the participant beyond the list's life.
QelAppRemoteParticipant* QelAppRemoteParticipantListAt(QelAppRemoteParticipantList* list,
                                                       uint32_t index)
{
    return list->vector->begin + index;
}

// ---------------------------------------------------------------- remote sources

QelAppRemoteSource* QelAppRemoteSourceConstruct_(QelAppRemoteSource* h,
                                                 const QelRemoteSource* remote)
{
    // Unlike the participant constructor, this one has no path for an empty remote: the source is
    // used at once to look up its participant. The participant reference is taken separately, so
    // the handle can outlive remote.
    h->source = remote->impl;
    QelRemoteSourceImplAddReference(h->source);
    h->participant.participant = QelRemoteSourceImplGetParticipant(h->source);
    if (h->participant.participant)
        QelRemoteParticipantImplAddReference(h->participant.participant);
    return h;
}

// An empty source handle may be copied; the source and the participant are tested independently.
QelAppRemoteSource* QelAppRemoteSourceConstructCopy(QelAppRemoteSource* h,
                                                    const QelAppRemoteSource* other)
{
    h->source = other->source;
    if (h->source)
        QelRemoteSourceImplAddReference(h->source);
    QelAppRemoteParticipantConstructCopy(&h->participant, &other->participant);
    return h;
}

// Gives back both references and leaves the handle empty, so that destructing it again releases
// nothing.
void QelAppRemoteSourceDestruct(QelAppRemoteSource* h)
{
    QelAppRemoteParticipantDestruct(&h->participant);
    if (h->source)
        QelRemoteSourceImplRemoveReference(h->source);
    h->source = nullptr;
}

// Copies, swaps, then destroys. If h held A and other holds B, copy first takes new references to
// B, the swap puts them in h, and destroying copy releases A. Since the new references exist
// before the old ones go, assigning a handle to itself is fine.
QelAppRemoteSource* QelAppRemoteSourceAssign(QelAppRemoteSource* h, const QelAppRemoteSource* other)
{
    QelAppRemoteSource copy;
    QelAppRemoteSourceConstructCopy(&copy, other);
    QelAppRemoteSourceSwap(h, &copy);
    QelAppRemoteSourceDestruct(&copy);
    return h;
}

// Exchanges the source and the embedded participant together, which keeps them matched; the counts
// stay as they are.
bool QelAppRemoteSourceSwap(QelAppRemoteSource* a, QelAppRemoteSource* b)
{
    std::swap(*a, *b);
    return true;
}
// Compares the source alone. The participant was derived from the source at construction, so it
// adds nothing to identity.
bool QelAppRemoteSourceEqual(const QelAppRemoteSource* a, const QelAppRemoteSource* b)
{
    return a->source == b->source;
}
bool QelAppRemoteSourceLess(const QelAppRemoteSource* a, const QelAppRemoteSource* b)
{
    return a->source < b->source;
}

// Points into h itself and adds no reference, so it is valid while h is; destructing h empties
// what it points to.
QelAppRemoteParticipant* QelAppRemoteSourceGetParticipant(QelAppRemoteSource* h)
{
    return &h->participant;
}

// The empty string stands both for an empty handle and for a source without a name.
const char* QelAppRemoteSourceGetName(const QelAppRemoteSource* h)
{
    const char* name =
        h->source ? QelSourceGetNameCStr(QelRemoteSourceImplGetProperties(h->source)) : nullptr;
    return name ? name : "";
}

// An empty handle counts as no share instead of being queried for its type.
bool QelAppRemoteSourceIsWindowShare(const QelAppRemoteSource* h)
{
    return h->source && QelRemoteSourceImplGetType(h->source) == QEL_SOURCETYPE_APPLICATION;
}

QelAppRemoteSourceList* QelAppRemoteSourceListConstruct(QelAppRemoteSourceList* list,
                                                        QelAllocator* allocator)
{
    return ListConstruct(list, allocator, QelVector_QelAppRemoteSourceConstructDefault);
}
void QelAppRemoteSourceListDestruct(QelAppRemoteSourceList* list)
{
    ListDestruct(list, QelVector_QelAppRemoteSourceDestruct);
}
// The same conditions hold as for the participant list: a constructed list here, and an element
// pointer into the vector below.
uint32_t QelAppRemoteSourceListSize(const QelAppRemoteSourceList* list)
{
    return static_cast<uint32_t>(list->vector->end - list->vector->begin);
}
QelAppRemoteSource* QelAppRemoteSourceListAt(QelAppRemoteSourceList* list, uint32_t index)
{
    return list->vector->begin + index;
}

// ---------------------------------------------------------------- events and limits

bool QelAppRendererEventParamsIsMainWindow(const QelAppRendererEventParams* p)
{
    return p->mainWindow != 0;
}
bool QelAppRendererEventParamsIsFullScreen(const QelAppRendererEventParams* p)
{
    return p->fullScreen != 0;
}
int32_t QelAppRendererEventParamsGetMonitor(const QelAppRendererEventParams* p)
{
    return p->monitor;
}
int32_t QelAppRendererEventParamsGetItem(const QelAppRendererEventParams* p)
{
    return p->item;
}
// Hands out the pointer stored in the parameters without taking a reference; copy the handle to
// keep the source.
QelAppRemoteSource* QelAppRendererEventParamsGetSource(const QelAppRendererEventParams* p)
{
    return p->source;
}
uint32_t QelAppRendererParticipantLimitParamsGetLimit(const QelAppRendererParticipantLimitParams* p)
{
    return p->limit;
}
uint32_t
QelAppRendererParticipantLimitParamsGetReason(const QelAppRendererParticipantLimitParams* p)
{
    return p->reason;
}

// ---------------------------------------------------------------- orderings

namespace
{

// The participant's user data is read as QelAppParticipantData, so nothing else may be stored
// there. A source without a participant, or a participant without a record, takes the not-selected
// value.
int32_t PositionOf(const QelRemoteSource* source)
{
    QelRemoteParticipantImpl* p = QelRemoteSourceImplGetParticipant(source->impl);
    const auto* data =
        p ? static_cast<const QelAppParticipantData*>(QelRemoteParticipantImplGetUserData(p))
          : nullptr;
    return data ? data->position : QEL_REMOTE_PARTICIPANT_NOT_SELECTED;
}

} // namespace

// A strict order, as sorting needs: equal elements give false both ways. A share at position 5
// precedes a video at position 0, since the types differ and shareA decides. Two videos at 0 and 3
// are ordered by position, as are two shares.
bool QelRemoteSourceDisplayPositionLess(const QelRemoteSource* a, const QelRemoteSource* b)
{
    const bool shareA = QelRemoteSourceGetType(a) == QEL_SOURCETYPE_APPLICATION;
    const bool shareB = QelRemoteSourceGetType(b) == QEL_SOURCETYPE_APPLICATION;
    if (shareA != shareB)
        return shareA;
    return PositionOf(a) < PositionOf(b);
}
