/*
 * Manages the lifetime of a locally offered stream and routes operations on it to the objects that
 * do the work. Copying or destroying a handle goes through the count in the shared impl, and the
 * drop to zero destructs and frees it. Frame, codec and bit rate calls go by source id into the
 * participant's media session. Statistics, media, FEC and intra requests go straight to the
 * sender, which CheckOutSender hands out with a reference the caller must give back; with no
 * sender they do nothing or return false.
 */
#include "QelLocalSource.h"

#include "QelClientLogInternal.h"
#include "QelHandleInternal.h"
#include "SDK/Qel/Client/QelClientMediaSession.h"
#include "SDK/Qel/Client/QelClientSender.h"
#include "SDK/Qel/Client/QelEncoderPlugIn.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelLocalSource)

// ---------------------------------------------------------------- object

QelLocalSource* QelLocalSourceConstruct(QelLocalSource* handle, QelSourceType type,
                                        const char* name, void* userData,
                                        QelLocalParticipant* participant, QelAllocator* allocator)
{
    QEL_ASSERT(handle && participant && allocator);
    auto* impl = static_cast<QelLocalSourceImpl*>(
        QelAllocatorAllocate(allocator, sizeof(QelLocalSourceImpl)));
    // Stored before the null check, so a failed allocation still leaves the handle with a null
    // impl rather than an indeterminate pointer.
    handle->impl = impl;
    if (impl == nullptr)
        return nullptr;
    // A temporary record carries type, name and id 0 into the impl, which makes its own copy. The
    // temporary is therefore destructed on success and failure alike, but only if its construction
    // succeeded.
    QelSource source;
    bool ok = QelSourceConstruct(&source, type, 0, allocator) != nullptr;
    if (ok)
    {
        ok =
            QelSourceSetNameCStr(&source, name ? name : "") &&
            QelLocalSourceImplConstruct(impl, &source, userData, participant, allocator) != nullptr;
        QelSourceDestruct(&source);
    }
    // A failed QelLocalSourceImplConstruct has already undone its own steps, and after a failed
    // name it never ran, so only the raw memory is left to give back here.
    if (!ok)
    {
        QelAllocatorDeallocate(allocator, impl, sizeof(QelLocalSourceImpl));
        handle->impl = nullptr;
        return nullptr;
    }
    return handle;
}

// Expects raw memory, so every field has to be set here. The two steps that can fail come first,
// and a failed copy of the record takes the mutex down again, so the caller never has to destruct
// a half-built impl.
QelLocalSourceImpl* QelLocalSourceImplConstruct(QelLocalSourceImpl* impl, const QelSource* source,
                                                void* userData, QelLocalParticipant* participant,
                                                QelAllocator* allocator)
{
    if (QelMutexConstruct(&impl->lock) == nullptr)
        return nullptr;
    if (QelSourceConstructCopy(&impl->source, source) == nullptr)
    {
        QelMutexDestruct(&impl->lock);
        return nullptr;
    }
    impl->sender = nullptr;
    impl->userData = userData;
    impl->referenceCount = 1;
    // Kept as a plain pointer with no reference taken, so the participant has to outlive the
    // source.
    impl->participant = participant;
    impl->allocator = allocator;
    impl->maxBitRate = 0xFFFFFFFFu;
    QEL_LOG_INFO(g_qelClientLog, "Created local source \"%s\"", QelSourceGetNameCStr(source));
    return impl;
}

// Does not free the memory. The log line comes first because it reads the name out of the record
// destructed next.
void QelLocalSourceImplDestruct(QelLocalSourceImpl* impl)
{
    QEL_LOG_INFO(g_qelClientLog, "Destroying local source \"%s\"",
                 QelSourceGetNameCStr(&impl->source));
    QelSourceDestruct(&impl->source);
    QelMutexDestruct(&impl->lock);
}

// The caller must already hold a reference; otherwise the count could reach zero and the object be
// freed before the lock is taken.
void QelLocalSourceImplAddReference(QelLocalSourceImpl* impl)
{
    QelMutexLocker locker(&impl->lock);
    ++impl->referenceCount;
    QEL_LOG_DEBUG(g_qelClientLog, "Local source %u refs = %d (+)", impl->source.id,
                  impl->referenceCount);
}

void QelLocalSourceImplRemoveReference(QelLocalSourceImpl* impl)
{
    // The result is copied out under the lock because the count may change again as soon as the
    // lock is released. With two handles, the first release gives 1 and returns; the second gives
    // 0 and goes on to destroy.
    int32_t after;
    {
        // This inner scope must end before the destruct below, since the locker would otherwise
        // unlock a mutex that no longer exists.
        QelMutexLocker locker(&impl->lock);
        after = --impl->referenceCount;
        QEL_LOG_DEBUG(g_qelClientLog, "Local source %u refs = %d (-)", impl->source.id, after);
    }
    if (after != 0)
        return;
    // Read out first, because the field lives in the object that is about to be destructed.
    QelAllocator* allocator = impl->allocator;
    QelLocalSourceImplDestruct(impl);
    QelAllocatorDeallocate(allocator, impl, sizeof(QelLocalSourceImpl));
}

namespace
{
// Binds the generic handle operations to this type's add and remove functions, so the handle
// functions below all work through the same count.
typedef QelHandleOps_<QelLocalSource, QelLocalSourceImpl, QelLocalSourceImplAddReference,
                      QelLocalSourceImplRemoveReference>
    Handle;
} // namespace

QelLocalSource* QelLocalSourceConstructCopy(QelLocalSource* handle, const QelLocalSource* other)
{
    return Handle::ConstructCopy(handle, other);
}

void QelLocalSourceDestruct(QelLocalSource* handle)
{
    Handle::Destruct(handle);
}

QelLocalSource* QelLocalSourceAssign(QelLocalSource* handle, const QelLocalSource* other)
{
    return Handle::Assign(handle, other);
}

bool QelLocalSourceSwap(QelLocalSource* a, QelLocalSource* b)
{
    return Handle::Swap(a, b);
}

bool QelLocalSourceEqual(const QelLocalSource* a, const QelLocalSource* b)
{
    return a->impl == b->impl;
}

// Orders by impl address, which agrees with QelLocalSourceEqual but says nothing about name, id or
// age and can differ from run to run.
bool QelLocalSourceLess(const QelLocalSource* a, const QelLocalSource* b)
{
    return a->impl < b->impl;
}

// ---------------------------------------------------------------- accessors

const QelSource* QelLocalSourceImplGetProperties(const QelLocalSourceImpl* impl)
{
    return &impl->source;
}

// The result points into the impl, so it is valid only while some handle keeps the impl alive, and
// later property changes show through it.
const QelSource* QelLocalSourceGetProperties(const QelLocalSource* handle)
{
    return QelLocalSourceImplGetProperties(handle->impl);
}

bool QelLocalSourceSetProperties(QelLocalSource* handle, const QelVector_QelProperty* properties)
{
    return QelSourceSetProperties(&handle->impl->source, properties);
}

const char* QelLocalSourceGetName(const QelLocalSource* handle)
{
    // A missing name is turned into an empty string, so callers never get null.
    const char* name = QelSourceGetNameCStr(&handle->impl->source);
    return name ? name : "";
}

QelSourceType QelLocalSourceGetType(const QelLocalSource* handle)
{
    return handle->impl->source.type;
}

uint32_t QelLocalSourceGetId(const QelLocalSource* handle)
{
    return handle->impl->source.id;
}

QelClientSender* QelLocalSourceImplGetSender(const QelLocalSourceImpl* impl)
{
    return impl->sender;
}

// A plain read that takes neither the lock nor a reference. The operations below that call into
// the sender use CheckOutSender instead.
QelClientSender* QelLocalSourceGetSender_(const QelLocalSource* handle)
{
    return QelLocalSourceImplGetSender(handle->impl);
}

void* QelLocalSourceImplGetUserData(const QelLocalSourceImpl* impl)
{
    return impl->userData;
}

void* QelLocalSourceGetUserData(const QelLocalSource* handle)
{
    return QelLocalSourceImplGetUserData(handle->impl);
}

QelLocalParticipant* QelLocalSourceImplGetParticipant(const QelLocalSourceImpl* impl)
{
    return impl->participant;
}

uint32_t QelLocalSourceImplGetMaxBitRate(const QelLocalSourceImpl* impl)
{
    return impl->maxBitRate;
}

void QelLocalSourceImplSetMaxBitRate(QelLocalSourceImpl* impl, uint32_t bitsPerSecond)
{
    impl->maxBitRate = bitsPerSecond;
}

// ---------------------------------------------------------------- shared-source operations

namespace
{

// The session is a member of the participant, so this pointer is good only as long as the
// participant is.
QelClientMediaSession* SessionOf(const QelLocalSource* handle)
{
    return &handle->impl->participant->mediaSession;
}

// The sender with a reference taken under the source lock, or NULL.
QelClientSender* CheckOutSender(QelLocalSourceImpl* impl)
{
    // Reading the pointer and adding the reference form one step under the lock. Without that, the
    // sender could be withdrawn and freed between the two. A non-null result must be paired with
    // QelClientSenderRemoveReference.
    QelMutexLocker locker(&impl->lock);
    if (impl->sender != nullptr)
        QelClientSenderAddReference(impl->sender);
    return impl->sender;
}

} // namespace

uint32_t QelLocalSourceShare(QelLocalSource* handle)
{
    return QelLocalParticipantAddLocalSource_(handle->impl->participant, handle);
}

void QelLocalSourceUnshare(QelLocalSource* handle)
{
    QelLocalParticipantRemoveLocalSource_(handle->impl->participant, handle);
}

uint32_t QelLocalSourceSendFrameEx(QelLocalSource* handle, QelMediaFrame* frame)
{
    return QelClientMediaSessionSendFrameEx(SessionOf(handle), QelLocalSourceGetId(handle), frame);
}

// Folds the status into a bool: 0 becomes true and any other value false. Callers that need the
// reason use QelLocalSourceSendFrameEx.
bool QelLocalSourceSendFrame(QelLocalSource* handle, QelMediaFrame* frame)
{
    return QelLocalSourceSendFrameEx(handle, frame) == 0;
}

bool QelLocalSourceSelectCodec(QelLocalSource* handle, const QelMedia* media)
{
    return QelClientMediaSessionSelectEncoder(SessionOf(handle), QelLocalSourceGetId(handle),
                                              media);
}

bool QelLocalSourceIsEncoding(QelLocalSource* handle)
{
    return QelClientMediaSessionSourceIsEncoding(SessionOf(handle), QelLocalSourceGetId(handle));
}

// Asks the media session and not the impl, so the answer can differ from the value
// QelLocalSourceImplGetMaxBitRate returns.
uint32_t QelLocalSourceGetMaxBitRate(QelLocalSource* handle)
{
    return QelClientMediaSessionGetMaxEncodeBitRateSource(SessionOf(handle),
                                                          QelLocalSourceGetId(handle));
}

void QelLocalSourceSetMaxBitRate(QelLocalSource* handle, uint32_t bitsPerSecond)
{
    // The limit is kept on the source as well as passed to the session. After a call with 500000,
    // QelLocalSourceImplGetMaxBitRate returns 500000 whatever the session does with it.
    QelLocalSourceImplSetMaxBitRate(handle->impl, bitsPerSecond);
    QelClientMediaSessionSetMaxEncodeBitRateSource(SessionOf(handle), QelLocalSourceGetId(handle),
                                                   bitsPerSecond);
}

void QelLocalSourceSendIntra(QelLocalSource* handle)
{
    QelClientSender* sender = CheckOutSender(handle->impl);
    if (sender == nullptr)
        return;
    // The encoder may be absent even though there is a sender. The sender reference is still
    // released in that case, and a checked-out encoder goes back before that release, while the
    // sender is sure to exist.
    QelEncoder* encoder = QelClientSenderCheckOutEncoder(sender);
    if (encoder != nullptr)
    {
        QelEncoderSendIntra(encoder);
        QelClientSenderCheckInEncoder(sender, encoder);
    }
    QelClientSenderRemoveReference(sender);
}

bool QelLocalSourceImplGetStats_(QelLocalSourceImpl* impl, QelClientSendStats* stats)
{
    QelClientSender* sender = CheckOutSender(impl);
    if (sender == nullptr)
        return false;
    {
        // The source lock is already released here, so the two locks are not nested. The scope
        // closes before the reference is dropped, because the last release may destroy the sender
        // along with this mutex.
        QelMutexLocker locker(&sender->mutex);
        QelClientSendStatsAssign(stats, &sender->stats);
        // The three rates are taken from the trackers at the time of the call. They must follow
        // the assignment above, which would otherwise overwrite them.
        stats->inputFrameRate =
            static_cast<uint32_t>(QelRateTrackerGetRate(&sender->inputFrameRate));
        stats->sendFrameRate =
            static_cast<uint32_t>(QelFrameRateTrackerGetRate(&sender->sendFrameRate));
        stats->sendBitRate = static_cast<uint32_t>(QelRateTrackerGetRate(&sender->sendBitRate));
    }
    QelClientSenderRemoveReference(sender);
    return true;
}

bool QelLocalSourceGetStats(QelLocalSource* handle, QelClientSendStats* stats)
{
    return QelLocalSourceImplGetStats_(handle->impl, stats);
}

// False means either that there is no sender or that the sender could not supply the media.
bool QelLocalSourceImplGetMedia_(QelLocalSourceImpl* impl, QelMedia* media)
{
    QelClientSender* sender = CheckOutSender(impl);
    if (sender == nullptr)
        return false;
    const bool ok = QelClientSenderGetMedia(sender, media);
    QelClientSenderRemoveReference(sender);
    return ok;
}

bool QelLocalSourceGetMedia(QelLocalSource* handle, QelMedia* media)
{
    return QelLocalSourceImplGetMedia_(handle->impl, media);
}

// Nothing is stored on the source, so a call made while there is no sender has no lasting effect.
void QelLocalSourceImplSetFec_(QelLocalSourceImpl* impl, bool on)
{
    QelClientSender* sender = CheckOutSender(impl);
    if (sender == nullptr)
        return;
    QelClientSenderSetFec(sender, on);
    QelClientSenderRemoveReference(sender);
}

void QelLocalSourceSetFec(QelLocalSource* handle, bool on)
{
    QelLocalSourceImplSetFec_(handle->impl, on);
}

// False covers both FEC switched off and no sender to ask.
bool QelLocalSourceImplGetFec_(QelLocalSourceImpl* impl)
{
    QelClientSender* sender = CheckOutSender(impl);
    if (sender == nullptr)
        return false;
    const bool on = QelClientSenderGetFec(sender);
    QelClientSenderRemoveReference(sender);
    return on;
}

bool QelLocalSourceGetFec(QelLocalSource* handle)
{
    return QelLocalSourceImplGetFec_(handle->impl);
}
