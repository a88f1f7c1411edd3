/*
 * Keeps reference-counted records of conference participants and the sources they offer, and
 * brings a source list in line with newly received records. A participant lists handles to its
 * sources, and a source holds a reference back to its participant, so the two keep each other
 * alive until the list is emptied. Dropping the last reference to a source tells the local
 * participant through its sourceDeleted callback. Show, hide, statistics and media requests are
 * passed on to that local participant or its media session. Where both mutexes are held, the
 * participant's is taken before the source's.
 */
#include "QelRemoteParticipant.h"

#include <new>

#include "QelClientLogInternal.h"
#include "QelHandleInternal.h"
#include "SDK/Qel/Client/QelClientMediaSession.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelRemoteSource)
QEL_VECTOR_DEFINE(QelRemoteParticipant)

namespace
{

// Returns raw memory or null. No constructor runs, so the caller has to set every field itself.
template <typename T> T* Allocate(QelAllocator* allocator)
{
    return static_cast<T*>(QelAllocatorAllocate(allocator, sizeof(T)));
}

// Runs no destructor, and the size comes from T, so members must be torn down first and the
// pointer must have the type it was allocated with.
template <typename T> void Free(T* object, QelAllocator* allocator)
{
    QelAllocatorDeallocate(allocator, object, sizeof(T));
}

typedef QelHandleOps_<QelRemoteSource, QelRemoteSourceImpl, QelRemoteSourceImplAddReference,
                      QelRemoteSourceImplRemoveReference>
    SourceHandle;
typedef QelHandleOps_<QelRemoteParticipant, QelRemoteParticipantImpl,
                      QelRemoteParticipantImplAddReference, QelRemoteParticipantImplRemoveReference>
    ParticipantHandle;

// An empty name gives a literal empty string without asking the string object, so log lines and
// callers have text to print.
const char* NameOf(const QelRemoteParticipantImpl* impl)
{
    return impl->name.length == 0 ? "" : QelStringGetCStr(&impl->name);
}

} // namespace

// ---------------------------------------------------------------- sources

QelRemoteSource* QelRemoteSourceConstruct(QelRemoteSource* source, const QelSource* record,
                                          QelRemoteParticipantImpl* participant,
                                          QelAllocator* allocator)
{
    QEL_ASSERT(source && record && participant && allocator);
    // Steps that can fail run in order: memory, mutex, record copy. A failure undoes the earlier
    // ones in reverse and leaves the handle with a null impl.
    QelRemoteSourceImpl* impl = Allocate<QelRemoteSourceImpl>(allocator);
    source->impl = impl;
    if (impl == nullptr)
        return nullptr;
    if (QelMutexConstruct(&impl->mutex) == nullptr)
    {
        Free(impl, allocator);
        source->impl = nullptr;
        return nullptr;
    }
    if (QelSourceConstructCopy(&impl->source, record) == nullptr)
    {
        QelMutexDestruct(&impl->mutex);
        Free(impl, allocator);
        source->impl = nullptr;
        return nullptr;
    }
    impl->participant = participant;
    // Taken only after the last step that can fail, so the error paths above have no participant
    // reference to return. It is released when the source is destroyed.
    QelRemoteParticipantImplAddReference(participant);
    impl->userData = nullptr;
    impl->referenceCount = 1;
    impl->allocator = allocator;
    QEL_LOG_INFO(g_qelClientLog, "Created remote source %u", impl->source.id);
    return source;
}

// Makes a further handle to an existing impl. The old pointer is overwritten without being
// released, so the handle must not already hold a reference; the new one has to be destructed
// later.
QelRemoteSource* QelRemoteSourceConstructImpl_(QelRemoteSource* source, QelRemoteSourceImpl* impl)
{
    source->impl = impl;
    QelRemoteSourceImplAddReference(impl);
    return source;
}

QelRemoteSource* QelRemoteSourceConstructCopy(QelRemoteSource* source, const QelRemoteSource* other)
{
    return SourceHandle::ConstructCopy(source, other);
}

void QelRemoteSourceDestruct(QelRemoteSource* source)
{
    SourceHandle::Destruct(source);
}

QelRemoteSource* QelRemoteSourceAssign(QelRemoteSource* source, const QelRemoteSource* other)
{
    return SourceHandle::Assign(source, other);
}

bool QelRemoteSourceSwap(QelRemoteSource* a, QelRemoteSource* b)
{
    return SourceHandle::Swap(a, b);
}

// Identity, not content: two sources with the same id but separate impls are unequal.
bool QelRemoteSourceEqual(const QelRemoteSource* a, const QelRemoteSource* b)
{
    return a->impl == b->impl;
}

// Defines no order: any two sources count as equivalent, so sorting by this arranges nothing.
bool QelRemoteSourceLess(const QelRemoteSource*, const QelRemoteSource*)
{
    return false;
}

void QelRemoteSourceImplAddReference(QelRemoteSourceImpl* impl)
{
    QelMutexLocker locker(&impl->mutex);
    ++impl->referenceCount;
    QEL_LOG_DEBUG(g_qelClientLog, "Remote source %u refs = %d (+)", impl->source.id,
                  impl->referenceCount);
}

// The count is read before the decrement, so 1 marks the last reference. From 2 the call returns
// with 1 left; from 1 it goes on to destroy the source.
void QelRemoteSourceImplRemoveReference(QelRemoteSourceImpl* impl)
{
    int32_t before;
    {
        // Held only for the decrement. It must be released before the teardown below, which
        // destructs this very mutex.
        QelMutexLocker locker(&impl->mutex);
        before = impl->referenceCount--;
        QEL_LOG_DEBUG(g_qelClientLog, "Remote source %u refs = %d (-)", impl->source.id,
                      impl->referenceCount);
    }
    if (before != 1)
        return;
    QEL_LOG_INFO(g_qelClientLog, "Destroying remote source %u", impl->source.id);
    // Both pointers are fetched while the source still holds its participant reference; after that
    // is dropped the participant may be gone.
    QelRemoteParticipantImpl* participant = impl->participant;
    QelLocalParticipant* lp = participant->localParticipant;
    if (lp != nullptr && lp->callbacks.sourceDeleted != nullptr)
    {
        // A borrowed handle with no reference of its own. The callback must not destruct it, and
        // has to make a copy if it wants to keep the participant.
        QelRemoteParticipant view = {participant};
        lp->callbacks.sourceDeleted(lp, &view, impl->userData, lp->userData);
    }
    // Comes after the callback, which still needs the participant. If this was the last reference,
    // the participant is destroyed here, before the source's own memory is freed.
    QelRemoteParticipantImplRemoveReference(participant);
    QelSourceDestruct(&impl->source);
    QelMutexDestruct(&impl->mutex);
    Free(impl, impl->allocator);
}

uint32_t QelRemoteSourceImplGetId(const QelRemoteSourceImpl* impl)
{
    return impl->source.id;
}

QelSourceType QelRemoteSourceImplGetType(const QelRemoteSourceImpl* impl)
{
    return impl->source.type;
}

// Points into the impl, so it is valid only while a reference is held, and
// QelRemoteSourceImplUpdate changes the record behind it.
const QelSource* QelRemoteSourceImplGetProperties(const QelRemoteSourceImpl* impl)
{
    return &impl->source;
}

QelRemoteParticipantImpl* QelRemoteSourceImplGetParticipant(const QelRemoteSourceImpl* impl)
{
    return impl->participant;
}

// The pointer is only stored here and handed to sourceDeleted when the source dies, which is the
// last chance for its owner to release what it refers to.
void QelRemoteSourceImplSetUserData(QelRemoteSourceImpl* impl, void* userData)
{
    impl->userData = userData;
}

void* QelRemoteSourceImplGetUserData(const QelRemoteSourceImpl* impl)
{
    return impl->userData;
}

// Replaces the record in place. Since handles share the impl, existing ones see the new
// properties, while user data and the count stay as they were.
bool QelRemoteSourceImplUpdate(QelRemoteSourceImpl* impl, const QelSource* record)
{
    QelMutexLocker locker(&impl->mutex);
    return QelSourceAssign(&impl->source, record) != nullptr;
}

uint32_t QelRemoteSourceGetId(const QelRemoteSource* source)
{
    return QelRemoteSourceImplGetId(source->impl);
}

QelSourceType QelRemoteSourceGetType(const QelRemoteSource* source)
{
    return QelRemoteSourceImplGetType(source->impl);
}

const QelSource* QelRemoteSourceGetProperties(const QelRemoteSource* source)
{
    return QelRemoteSourceImplGetProperties(source->impl);
}

// Returns a borrowed handle: no reference is added, so it must not be destructed, and it should be
// copied if it has to outlive the source.
QelRemoteParticipant QelRemoteSourceGetParticipant(const QelRemoteSource* source)
{
    return QelRemoteParticipant{source->impl->participant};
}

void QelRemoteSourceSetUserData(QelRemoteSource* source, void* userData)
{
    QelRemoteSourceImplSetUserData(source->impl, userData);
}

void* QelRemoteSourceGetUserData(const QelRemoteSource* source)
{
    return QelRemoteSourceImplGetUserData(source->impl);
}

bool QelRemoteSourceUpdate_(QelRemoteSource* source, const QelSource* record)
{
    return QelRemoteSourceImplUpdate(source->impl, record);
}

namespace
{

// Follows source to participant to local participant. The participant step holds because of the
// source's reference; the local participant is a plain pointer given at construction.
QelLocalParticipant* OwnerOf(const QelRemoteSource* source)
{
    return source->impl->participant->localParticipant;
}

} // namespace

// Showing and hiding are decisions of the local participant, so these three calls only pass the
// source on to it.
bool QelRemoteSourceShow(QelRemoteSource* source, const QelShowParameters* showParameters)
{
    return QelLocalParticipantShowSource_(OwnerOf(source), source, showParameters);
}

bool QelRemoteSourceShowAuto(QelRemoteSource* source)
{
    return QelLocalParticipantShowSourceAuto_(OwnerOf(source), source);
}

bool QelRemoteSourceHide(QelRemoteSource* source)
{
    return QelLocalParticipantHideSource_(OwnerOf(source), source);
}

// The media session finds the stream by source id. This and the next two queries need a
// participant that was constructed with a local participant, since the session is a member of it.
bool QelRemoteSourceGetStats(const QelRemoteSource* source, QelClientReceiveStats* stats)
{
    return QelClientMediaSessionGetClientReceiveStats(&OwnerOf(source)->mediaSession,
                                                      QelRemoteSourceGetId(source), stats);
}

bool QelRemoteSourceGetMedia(const QelRemoteSource* source, QelMedia* media)
{
    return QelClientMediaSessionGetMedia(&OwnerOf(source)->mediaSession,
                                         QelRemoteSourceGetId(source), media);
}

bool QelRemoteSourceGetDebugInfo(const QelRemoteSource* source, void* info)
{
    return QelClientMediaSessionGetDebugInfo(&OwnerOf(source)->mediaSession,
                                             QelRemoteSourceGetId(source), info);
}

// ---------------------------------------------------------------- participants

namespace
{

// Appends a new remote source of this participant; the source is released
// again when it cannot be listed. out, when given, receives a copy too.
bool AppendNewSource(QelRemoteParticipantImpl* impl, const QelSource* record,
                     QelVector_QelRemoteSource* out)
{
    // The count starts at 1 for this local handle. Copies into out and the list raise it to 3, and
    // the destruct at the end leaves 2, one for each vector.
    QelRemoteSource source;
    if (QelRemoteSourceConstruct(&source, record, impl, impl->allocator) == nullptr)
        return false;
    if (out != nullptr)
        QelVector_QelRemoteSourcePushBack(out, &source);
    const bool listed = QelVector_QelRemoteSourcePushBack(&impl->sources, &source);
    // Needed on both outcomes. If no vector took a copy, this drops the last reference and the
    // source is destroyed, sourceDeleted callback included.
    QelRemoteSourceDestruct(&source);
    return listed;
}

} // namespace

QelRemoteParticipant* QelRemoteParticipantConstruct(QelRemoteParticipant* participant,
                                                    const char* name, const QelUri* uri,
                                                    const QelVector_QelSource* sources,
                                                    QelClientConference* conference,
                                                    QelLocalParticipant* localParticipant,
                                                    QelAllocator* allocator)
{
    QEL_ASSERT(participant && uri && allocator);
    QelRemoteParticipantImpl* impl = Allocate<QelRemoteParticipantImpl>(allocator);
    participant->impl = impl;
    if (impl == nullptr)
        return nullptr;
    // Counts the members built so far, so that a failure undoes just those. Each increment gives a
    // nonzero value and so keeps the && chain true. If the name fails, built is 1 and only the
    // mutex is destructed; if the URI fails, built is 2 and the name goes first, then the mutex.
    int built = 0;
    bool ok = QelMutexConstruct(&impl->mutex) != nullptr && ++built;
    ok = ok && QelStringConstructCStr(&impl->name, name ? name : "", allocator) != nullptr &&
         ++built;
    ok = ok && QelUriConstructCopy(&impl->uri, uri) != nullptr && ++built;
    if (!ok)
    {
        if (built > 1)
            QelStringDestruct(&impl->name);
        if (built > 0)
            QelMutexDestruct(&impl->mutex);
        Free(impl, allocator);
        participant->impl = nullptr;
        return nullptr;
    }
    QelVector_QelRemoteSourceConstructDefault(&impl->sources, allocator);
    impl->userIndex = QEL_REMOTE_PARTICIPANT_NOT_SELECTED;
    // Worked out once, from the URI given here, and stored. Without a local participant the flag
    // is false.
    impl->local = localParticipant != nullptr && QelLocalParticipantHasUri(localParticipant, uri);
    impl->userData = nullptr;
    // This one belongs to the handle being constructed. Sources appended below add their own, so a
    // participant built with two sources ends up with a count of 3.
    impl->referenceCount = 1;
    impl->conference = conference;
    // Stored without a reference, so the local participant has to outlive this object and the
    // sources that reach it through here.
    impl->localParticipant = localParticipant;
    impl->allocator = allocator;
    // Must stay last: appending a source uses the allocator, locks the mutex and raises the count,
    // and a source that cannot be listed reads localParticipant on its way out. Such a source is
    // left out and construction still succeeds. A null list means no sources.
    if (sources != nullptr)
        for (const QelSource* s = sources->begin; s != sources->end; ++s)
            AppendNewSource(impl, s, nullptr);
    QEL_LOG_INFO(g_qelClientLog, "Created remote participant %s", NameOf(impl));
    return participant;
}

// Same contract as QelRemoteSourceConstructImpl_: the handle must be empty beforehand, and it owns
// one reference afterwards.
QelRemoteParticipant* QelRemoteParticipantConstructImpl_(QelRemoteParticipant* participant,
                                                         QelRemoteParticipantImpl* impl)
{
    participant->impl = impl;
    QelRemoteParticipantImplAddReference(impl);
    return participant;
}

QelRemoteParticipant* QelRemoteParticipantConstructCopy(QelRemoteParticipant* participant,
                                                        const QelRemoteParticipant* other)
{
    return ParticipantHandle::ConstructCopy(participant, other);
}

void QelRemoteParticipantDestruct(QelRemoteParticipant* participant)
{
    ParticipantHandle::Destruct(participant);
}

QelRemoteParticipant* QelRemoteParticipantAssign(QelRemoteParticipant* participant,
                                                 const QelRemoteParticipant* other)
{
    return ParticipantHandle::Assign(participant, other);
}

bool QelRemoteParticipantSwap(QelRemoteParticipant* a, QelRemoteParticipant* b)
{
    return ParticipantHandle::Swap(a, b);
}

bool QelRemoteParticipantEqual(const QelRemoteParticipant* a, const QelRemoteParticipant* b)
{
    return a->impl == b->impl;
}

// No order is defined for participants either; use QelRemoteParticipantEqual to tell them apart.
bool QelRemoteParticipantLess(const QelRemoteParticipant*, const QelRemoteParticipant*)
{
    return false;
}

// Also called while this mutex is already held, when QelRemoteParticipantUpdateSources_ creates a
// source, so the mutex has to be recursive.
void QelRemoteParticipantImplAddReference(QelRemoteParticipantImpl* impl)
{
    QelMutexLocker locker(&impl->mutex);
    ++impl->referenceCount;
    QEL_LOG_DEBUG(g_qelClientLog, "Participant %s refs = %d (+)", NameOf(impl),
                  impl->referenceCount);
}

void QelRemoteParticipantImplRemoveReference(QelRemoteParticipantImpl* impl)
{
    int32_t before;
    {
        QelMutexLocker locker(&impl->mutex);
        before = impl->referenceCount--;
        QEL_LOG_DEBUG(g_qelClientLog, "Participant %s refs = %d (-)", NameOf(impl),
                      impl->referenceCount);
    }
    // A source built for this participant holds a reference to it, so this point is reached only
    // once those sources are gone. In practice the list has to be emptied first, as
    // QelRemoteParticipantClearSources_ does.
    if (before != 1)
        return;
    // Logged before the teardown because NameOf reads the name that is destructed below.
    QEL_LOG_INFO(g_qelClientLog, "Destroying remote participant %s", NameOf(impl));
    QelVector_QelRemoteSourceDestruct(&impl->sources);
    QelUriDestruct(&impl->uri);
    QelStringDestruct(&impl->name);
    QelMutexDestruct(&impl->mutex);
    Free(impl, impl->allocator);
}

const char* QelRemoteParticipantImplGetName(const QelRemoteParticipantImpl* impl)
{
    return NameOf(impl);
}

// Points into the impl and stays valid only while a reference to the participant is held.
const QelUri* QelRemoteParticipantImplGetUri(const QelRemoteParticipantImpl* impl)
{
    return &impl->uri;
}

bool QelRemoteParticipantImplIsLocal(const QelRemoteParticipantImpl* impl)
{
    return impl->local;
}

QelLocalParticipant*
QelRemoteParticipantImplGetLocalParticipant(const QelRemoteParticipantImpl* impl)
{
    return impl->localParticipant;
}

QelClientConference* QelRemoteParticipantImplGetConference(const QelRemoteParticipantImpl* impl)
{
    return impl->conference;
}

void QelRemoteParticipantImplSetUserIndex_(QelRemoteParticipantImpl* impl, int32_t index)
{
    impl->userIndex = index;
}

int32_t QelRemoteParticipantImplGetUserIndex_(const QelRemoteParticipantImpl* impl)
{
    return impl->userIndex;
}

void QelRemoteParticipantImplSetUserData(QelRemoteParticipantImpl* impl, void* userData)
{
    impl->userData = userData;
}

void* QelRemoteParticipantImplGetUserData(const QelRemoteParticipantImpl* impl)
{
    return impl->userData;
}

const char* QelRemoteParticipantGetName(const QelRemoteParticipant* p)
{
    return QelRemoteParticipantImplGetName(p->impl);
}

const QelUri* QelRemoteParticipantGetUri(const QelRemoteParticipant* p)
{
    return QelRemoteParticipantImplGetUri(p->impl);
}

bool QelRemoteParticipantIsLocal(const QelRemoteParticipant* p)
{
    return QelRemoteParticipantImplIsLocal(p->impl);
}

QelClientConference* QelRemoteParticipantGetConference(const QelRemoteParticipant* p)
{
    return QelRemoteParticipantImplGetConference(p->impl);
}

QelLocalParticipant* QelRemoteParticipantGetLocalParticipant(const QelRemoteParticipant* p)
{
    return QelRemoteParticipantImplGetLocalParticipant(p->impl);
}

void QelRemoteParticipantSetUserData(QelRemoteParticipant* p, void* userData)
{
    QelRemoteParticipantImplSetUserData(p->impl, userData);
}

void* QelRemoteParticipantGetUserData(const QelRemoteParticipant* p)
{
    return QelRemoteParticipantImplGetUserData(p->impl);
}

void QelRemoteParticipantSetUserIndex_(QelRemoteParticipant* p, int32_t index)
{
    QelRemoteParticipantImplSetUserIndex_(p->impl, index);
}

int32_t QelRemoteParticipantGetUserIndex_(const QelRemoteParticipant* p)
{
    return QelRemoteParticipantImplGetUserIndex_(p->impl);
}

// Appends to out without clearing it, so earlier entries stay. The copies hold references and
// remain usable after the lock is released, even if the participant's list changes.
bool QelRemoteParticipantGetSources(const QelRemoteParticipant* p, QelVector_QelRemoteSource* out)
{
    QelMutexLocker locker(&p->impl->mutex);
    bool ok = true;
    // The push stands to the left of && so that it runs for every source; the other way round, one
    // failure would skip the rest. A false result therefore means that at least one source is
    // missing from out.
    for (const QelRemoteSource* s = p->impl->sources.begin; s != p->impl->sources.end; ++s)
        ok = QelVector_QelRemoteSourcePushBack(out, s) && ok;
    return ok;
}

// Adds a further reference to an existing source. There is no check for duplicates, so adding the
// same source twice lists it twice.
bool QelRemoteParticipantAddSource(QelRemoteParticipant* p, const QelRemoteSource* source)
{
    QelMutexLocker locker(&p->impl->mutex);
    return QelVector_QelRemoteSourcePushBack(&p->impl->sources, source);
}

// Moves the list over to the caller and so breaks the cycle of references between participant and
// sources. The participant can go away once the caller drops these handles and the others are
// released.
void QelRemoteParticipantClearSources_(QelRemoteParticipant* p, QelVector_QelRemoteSource* out)
{
    QelMutexLocker locker(&p->impl->mutex);
    // Copied out before the clear, so that a source handed over keeps a reference and is not
    // destroyed, with its callback, while the mutex is held.
    for (const QelRemoteSource* s = p->impl->sources.begin; s != p->impl->sources.end; ++s)
        QelVector_QelRemoteSourcePushBack(out, s);
    QelVector_QelRemoteSourceClear(&p->impl->sources);
}

// Matches the listed sources to the new records by id. With 5 and 7 listed and records 7 and 9
// coming in, the list ends as 7 and 9, added gains 9, updated gains 7 and removed gains 5. A
// matched source keeps its impl, so handles and user data held by the application carry on.
void QelRemoteParticipantUpdateSources_(QelRemoteParticipant* p,
                                        const QelVector_QelSource* newSources,
                                        QelVector_QelRemoteSource* added,
                                        QelVector_QelRemoteSource* removed,
                                        QelVector_QelRemoteSource* updated)
{
    QelRemoteParticipantImpl* impl = p->impl;
    QelMutexLocker locker(&impl->mutex);
    // Only the entries appended now are searched: what the caller already
    // had in removed stays as it was.
    const QelSizeT firstOwn = QelVector_QelRemoteSourceSize(removed);
    // At first every listed source is presumed removed; those that match a record are taken out
    // again below. The copies also keep the sources alive through the clear that follows.
    for (const QelRemoteSource* s = impl->sources.begin; s != impl->sources.end; ++s)
        QelVector_QelRemoteSourcePushBack(removed, s);
    QelVector_QelRemoteSourceClear(&impl->sources);
    // The list is rebuilt in the order of the records, so it follows the order of newSources and
    // not the earlier one.
    for (const QelSource* record = newSources->begin; record != newSources->end; ++record)
    {
        QelRemoteSource* found = nullptr;
        // The start is worked out afresh from an index for each record, because the vector changes
        // as matches are erased. If the caller passed in two entries, the search starts at the
        // third.
        for (QelRemoteSource* r = removed->begin + firstOwn; r != removed->end; ++r)
            if (QelRemoteSourceGetId(r) == record->id)
            {
                found = r;
                break;
            }
        if (found == nullptr)
        {
            // The new source goes to both added and the participant's list. A record that repeats
            // an id already matched also ends up here, since its match has left removed, and gets
            // a second source.
            AppendNewSource(impl, record, added);
            continue;
        }
        // Done before the source is reported in updated, so the caller finds the new properties
        // there.
        QelRemoteSourceImplUpdate(found->impl, record);
        QelVector_QelRemoteSourcePushBack(updated, found);
        QelVector_QelRemoteSourcePushBack(&impl->sources, found);
        // Has to come last: found points into removed, and erasing the entry invalidates it. By
        // now updated and the list hold their own references, so the source survives losing this
        // one.
        QelVector_QelRemoteSourceErase(removed, found);
    }
}
