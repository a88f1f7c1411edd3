// The client sender's life, encoder ownership, rates and statistics.
#include "QelClientSender.h"

#include <atomic>
#include <cstring>

#include "QelClientLogInternal.h"
#include "QelClientPlainRecordInternal.h"
#include "QelClientMediaSession.h"
#include "QelClientMediaSessionControl.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Audio/Common/QelVolumeAdjust.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"

namespace
{

// Keeps the sending side of one media source: a reference-counted sender that holds at most one
// installed encoder, the targets and limits it should run with, and its send statistics. Selecting
// a codec builds an encoder from the session's plug-in, hands it the remembered targets and then
// publishes it; frames and control calls check the installed encoder out, use it and check it in
// again. Two locks split the state: encoderMutex covers just the encoder pointer, mutex covers
// most other settings, and encoderMutex is not taken while mutex is held. A few flags and one byte
// counter are relaxed atomics instead.
constexpr QelTime kRateWindow = 1000000000;
// Marks a bit rate as not set: no explicit maximum in maxBitRate, or no encoder to ask for a
// preferred rate. Zero could not serve, because a target rate of 0 has its own meaning in this
// sender.
constexpr uint32_t kUnset = 0xFFFFFFFFu;

template <typename T> T LoadRelaxed(const T& field)
{
    // atomic_ref needs a non-const object, hence the cast, although the field is only read.
    // Relaxed order makes this one field free of torn reads but orders nothing around it, so no
    // other data may be published through such a flag.
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <typename T> void StoreRelaxed(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Notifications to the session's owner, with no lock of the sender held.
void NotifyEncoder(QelClientSender* sender, QelEncoder* encoder, bool created)
{
    // The sender takes no reference on the session, so a non-NULL session has to stay alive until
    // the last sender reference is gone; the final release still notifies it.
    if (QelClientMediaSession* session = sender->session)
    {
        if (created)
            QelClientMediaSessionOnEncoderCreated_(session, sender->source.id, encoder,
                                                   sender->userData);
        else
            QelClientMediaSessionOnEncoderDestroyed_(session, sender->source.id, encoder,
                                                     sender->userData);
    }
}

void NotifySourceRemoved(QelClientSender* sender)
{
    if (sender->session != NULL)
        QelClientMediaSessionOnLocalSourceRemoved_(sender->session, sender->userData);
}

// Swaps the installed encoder; the sender's reference moves with it.
QelEncoder* ExchangeEncoder(QelClientSender* sender, QelEncoder* encoder)
{
    // Only the pointer swap happens under the lock. The caller becomes the owner of the returned
    // reference and must retire or release it after the lock is dropped; passing NULL empties the
    // slot.
    QelMutexLocker lock(&sender->encoderMutex);
    QelEncoder* old = sender->encoder;
    sender->encoder = encoder;
    return old;
}

// An encoder leaving the sender: stopped, announced, released.
void RetireEncoder(QelClientSender* sender, QelEncoder* encoder)
{
    // The release comes last so that the encoder still exists while the session handles the
    // destroyed notification. Threads that checked it out earlier hold their own references and
    // may keep it alive beyond this point.
    QelEncoderStop(encoder);
    NotifyEncoder(sender, encoder, false);
    QelEncoderRemoveReference(encoder);
}

// Copies a side format into an owned slot, assigning over an earlier copy.
void KeepMedia(QelClientSender* sender, QelMedia** slot, const QelMedia* media)
{
    if (*slot != NULL)
    {
        QelMediaAssign(*slot, media);
        return;
    }
    auto* copy = static_cast<QelMedia*>(QelAllocatorAllocate(sender->allocator, sizeof(QelMedia)));
    // Failure is silent and leaves the slot NULL. A caller that depends on the copy has to test
    // the slot afterwards, as QelClientSenderConstruct does for fecMedia.
    if (copy == NULL)
        return;
    if (QelMediaConstructCopy(copy, media) == NULL)
    {
        QelAllocatorDeallocate(sender->allocator, copy, sizeof(QelMedia));
        return;
    }
    *slot = copy;
}

void DropMedia(QelClientSender* sender, QelMedia** slot)
{
    // An empty slot is accepted and a dropped one is set back to NULL, so dropping twice does no
    // harm and KeepMedia can fill the slot again.
    if (*slot == NULL)
        return;
    QelMediaDestruct(*slot);
    QelAllocatorDeallocate(sender->allocator, *slot, sizeof(QelMedia));
    *slot = NULL;
}

void RefreshSideFormats(QelClientSender* sender)
{
    // Updates the sender's copies of the FEC and retransmission formats from the session. A format
    // the session does not supply leaves the earlier copy in place.
    if (sender->session == NULL)
        return;
    const uint32_t type = sender->source.type;
    const QelMedia* fec = QelClientMediaSessionGetFecMedia(sender->session, type);
    QelMedia rtx;
    // A local media receives the retransmission format so that the session can be called without
    // the sender's mutex. It is destructed at the end only if this construction succeeded.
    const bool haveRtx = QelMediaConstruct(&rtx, 0, "", sender->allocator) != NULL;
    bool gotRtx = false;
    uint8_t payloadType;
    {
        QelMutexLocker lock(&sender->mutex);
        // The retransmission lookup depends on the payload type in use, so that value is copied
        // out under the lock before the session is called.
        payloadType = sender->payloadType;
    }
    if (haveRtx)
        gotRtx = QelClientMediaSessionGetRemoteRtxMedia(sender->session, type, payloadType, &rtx);
    // The slots are changed under the mutex, after both session lookups are finished.
    QelMutexLocker lock(&sender->mutex);
    if (fec != NULL)
        KeepMedia(sender, &sender->fecMedia, fec);
    if (gotRtx)
        KeepMedia(sender, &sender->rtxMedia, &rtx);
    if (haveRtx)
        QelMediaDestruct(&rtx);
}

bool SameFormat(const QelMedia* a, const QelMedia* b)
{
    // A missing MIME type counts as an empty string, and strcmp makes the comparison
    // case-sensitive. Channel count is not compared here; QelClientSenderSelectCodec adds that
    // test itself.
    const char* na = QelMediaGetCodecMimeTypeCStr(a);
    const char* nb = QelMediaGetCodecMimeTypeCStr(b);
    return std::strcmp(na ? na : "", nb ? nb : "") == 0 &&
           QelMediaGetClockRate(a) == QelMediaGetClockRate(b) &&
           QelMediaGetPayloadType(a) == QelMediaGetPayloadType(b);
}

// Creates an encoder for the format and installs it, or parks it for the
// selection already installing one. Codec calls and notifications run with
// no sender lock held.
bool Install(QelClientSender* sender, const QelMedia* media)
{
    const char* name = QelMediaGetCodecMimeTypeCStr(media);
    name = name != NULL ? name : "";
    void* plugInUserData = NULL;
    const QelEncoderPlugIn* plugIn = sender->session != NULL
                                         ? QelClientMediaSessionGetEncoderPlugInByMimeType(
                                               sender->session, name, &plugInUserData)
                                         : NULL;
    // Having no session ends here too, since plugIn is then NULL. Nothing has been changed yet, so
    // the encoder installed before stays in use.
    if (plugIn == NULL || plugIn->create == NULL)
    {
        QEL_LOG_ERROR(g_qelClientSenderLog, "No encoder plug-in registered for codec %s", name);
        return false;
    }
    // The new encoder arrives with one reference owned by this function, which passes it on to
    // pendingEncoder or to the encoder slot.
    QelEncoder* fresh =
        plugIn->create(&sender->source, media, sender, plugInUserData, sender->allocator);
    if (fresh == NULL)
    {
        QEL_LOG_ERROR(g_qelClientSenderLog, "Encoder construct failure for codec %s", name);
        return false;
    }
    QEL_LOG_INFO(g_qelClientSenderLog, "Created encoder for codec %s", name);

    QelEncoder* superseded = NULL;
    bool parked = false;
    {
        QelMutexLocker lock(&sender->mutex);
        // The selecting flag makes one thread the installer. Testing and setting it within a
        // single lock means two simultaneous selections cannot both enter the loop below.
        parked = sender->selecting;
        if (parked)
        {
            // Only one encoder can wait. With A being installed, B parks; if C comes before B is
            // picked up, C replaces B and B is released below.
            superseded = sender->pendingEncoder;
            sender->pendingEncoder = fresh;
        }
        sender->selecting = true;
    }
    if (parked)
    {
        // The installing thread picks the newest parked encoder up.
        if (superseded != NULL)
            QelEncoderRemoveReference(superseded);
        // True here means the selection was accepted; the encoder may not be installed yet when
        // the call returns.
        return true;
    }
    // The slot stays empty until the new encoder has its targets. In that interval checkouts
    // return NULL and QelClientSenderEncode answers with the no-encoder result.
    QelEncoder* old = ExchangeEncoder(sender, NULL);
    // Each pass retires the encoder being replaced, announces the new one, configures it and
    // publishes it. The loop repeats as long as a newer encoder is parked, so every created
    // notification for a replaced encoder is matched by a destroyed one.
    for (;;)
    {
        if (old != NULL)
            RetireEncoder(sender, old);
        NotifyEncoder(sender, fresh, true);
        QelEncoderSize resolution;
        uint32_t frameRate;
        uint32_t bitRate;
        {
            QelMutexLocker lock(&sender->mutex);
            // A newer choice arrived before this encoder was published. It has already been
            // announced, so it becomes the old one and the next pass retires it properly.
            if (sender->pendingEncoder != NULL)
            {
                old = fresh;
                fresh = sender->pendingEncoder;
                sender->pendingEncoder = NULL;
                continue;
            }
            // The targets are copied under the mutex and applied after it is released, because
            // encoder calls must not run under it.
            resolution = sender->targetResolution;
            frameRate = sender->targetFrameRate;
            bitRate = sender->targetBitRate;
        }
        // Not reachable by other callers yet: the remembered targets first.
        QelEncoderSetTargetResolution(fresh, &resolution);
        QelEncoderSetTargetFrameRate(fresh, frameRate);
        QelEncoderSetTargetBitRate(fresh, bitRate);
        // Read before the encoder is published, so that the codec is not called from inside the
        // locked block that resizes the packet cache.
        const uint32_t cacheSize = QelEncoderGetCacheSize(fresh);
        ExchangeEncoder(sender, fresh);
        QelEncoder* newer;
        {
            QelMutexLocker lock(&sender->mutex);
            newer = sender->pendingEncoder;
            sender->pendingEncoder = NULL;
            // Finding nothing parked and clearing the selecting flag happen under one lock. If
            // they were split, a thread could park an encoder in between and nobody would ever
            // pick it up.
            if (newer == NULL)
            {
                // Payload type, key-frame request state and cache size change together with the
                // end of the selection, so a reader holding the mutex sees them as one set.
                sender->payloadType = static_cast<uint8_t>(QelMediaGetPayloadType(&fresh->media));
                sender->firSeen = false;
                QelRtpPacketCacheSetSize(&sender->packetCache, cacheSize);
                sender->selecting = false;
                return true;
            }
        }
        // A selection arrived meanwhile: the newest wins. The encoder lock is
        // never taken under the sender's mutex.
        old = ExchangeEncoder(sender, NULL);
        fresh = newer;
    }
}

// Construction steps, undone in reverse by Unbuild.
enum Built
{
    // Values start at 1 and follow the construction order, so the step counter in
    // QelClientSenderConstruct equals the last step finished. A new step has to be inserted at the
    // same position in the enum, the constructor and Unbuild.
    kMutex = 1,
    kEncoderMutex,
    kSource,
    kPrimary,
    kInputRate,
    kSendFrameRate,
    kSendBitRate,
    kCache,
    kCandidate,
    kSecondary,
    kFec,
    kAll
};

// Undoes the steps up to the given one, newest first. With built equal to kPrimary (4), for
// example, it destructs the primary RTP sender, the source, encoderMutex and then mutex, and
// leaves the rest alone. The sender's own memory is not freed here.
void Unbuild(QelClientSender* sender, int built)
{
    if (built >= kAll)
    {
        DropMedia(sender, &sender->fecMedia);
        DropMedia(sender, &sender->rtxMedia);
    }
    if (built >= kFec)
        QelUlpFecInOrderSenderDestruct(&sender->fecSender);
    if (built >= kSecondary)
        QelRtpSenderDestruct(&sender->secondaryRtpSender);
    if (built >= kCandidate)
        QelEnergyRankerCandidateDestruct(&sender->energyCandidate);
    if (built >= kCache)
        QelRtpPacketCacheDestruct(&sender->packetCache);
    if (built >= kSendBitRate)
        QelRateTrackerDestruct(&sender->sendBitRate);
    if (built >= kSendFrameRate)
        QelFrameRateTrackerDestruct(&sender->sendFrameRate);
    if (built >= kInputRate)
        QelRateTrackerDestruct(&sender->inputFrameRate);
    if (built >= kPrimary)
        QelRtpSenderDestruct(&sender->primaryRtpSender);
    if (built >= kSource)
        QelSourceDestruct(&sender->source);
    if (built >= kEncoderMutex)
        QelMutexDestruct(&sender->encoderMutex);
    if (built >= kMutex)
        QelMutexDestruct(&sender->mutex);
}

} // namespace

// ---------------------------------------------------------------- stats

QelClientSendStats* QelClientSendStatsConstruct(QelClientSendStats* stats)
{
    std::memset(stats, 0, sizeof(*stats));
    // Replaces the zero left by memset, so a round trip that has not been measured does not read
    // as an instantaneous one.
    stats->mediaRoundTripTime = QEL_TIME_INFINITE;
    return stats;
}

QEL_CLIENT_PLAIN_RECORD_FUNCTIONS_(QelClientSendStats)

#define QEL_SEND_STATS_GETTER(type, name, field)                                                   \
    QEL_CLIENT_RECORD_GETTER_(QelClientSendStats, type, name, field)
QEL_SEND_STATS_GETTER(uint32_t, InputFrameRate, inputFrameRate)
QEL_SEND_STATS_GETTER(uint32_t, SendFrameRate, sendFrameRate)
QEL_SEND_STATS_GETTER(uint32_t, PacketsSent, packetsSent)
QEL_SEND_STATS_GETTER(uint32_t, PacketsLost, packetsLost)
QEL_SEND_STATS_GETTER(uint32_t, PacketsCached, packetsCached)
QEL_SEND_STATS_GETTER(uint32_t, PayloadBytesSent, payloadBytesSent)
QEL_SEND_STATS_GETTER(uint32_t, TotalBytesSent, totalBytesSent)
QEL_SEND_STATS_GETTER(uint32_t, SendBitRate, sendBitRate)
QEL_SEND_STATS_GETTER(uint32_t, FirsRcvd, firsRcvd)
QEL_SEND_STATS_GETTER(uint32_t, NacksRcvd, nacksRcvd)
QEL_SEND_STATS_GETTER(uint32_t, RnacksRcvd, nacksRcvd)
QEL_SEND_STATS_GETTER(uint32_t, DistinctNacksRcvd, distinctNacksRcvd)
QEL_SEND_STATS_GETTER(uint32_t, DistinctPacketsRetransmitted, distinctPacketsRetransmitted)
QEL_SEND_STATS_GETTER(uint32_t, IFramesSent, iFramesSent)
QEL_SEND_STATS_GETTER(QelTime, MediaRoundTripTime, mediaRoundTripTime)
QEL_SEND_STATS_GETTER(int64_t, FrameWidth, frameWidth)
QEL_SEND_STATS_GETTER(int64_t, FrameHeight, frameHeight)
QEL_SEND_STATS_GETTER(uint32_t, LossFraction, lossFraction)
#undef QEL_SEND_STATS_GETTER

void QelClientSendStatsSetFrameWidth(QelClientSendStats* stats, int64_t width)
{
    stats->frameWidth = width;
}

void QelClientSendStatsSetFrameHeight(QelClientSendStats* stats, int64_t height)
{
    stats->frameHeight = height;
}

// ---------------------------------------------------------------- life

QelClientSender* QelClientSenderConstruct(QelClientSender* sender, const QelSource* source,
                                          QelClientMediaSession* session, void* userData,
                                          QelAllocator* allocator)
{
    // Must come before any field is set. It makes the encoder and side format pointers NULL, which
    // KeepMedia, DropMedia and Install rely on, and leaves the sender disabled, so frames are
    // refused until QelClientSenderEnable is called.
    std::memset(static_cast<void*>(sender), 0, sizeof(*sender));
    sender->session = session;
    sender->userData = userData;
    sender->allocator = allocator;
    int built = 0;
    // ++built runs only when the step before it succeeded, and its result is never 0, so it does
    // not disturb the chain. After a failure, ok stays false and the later steps are skipped.
    bool ok = QelMutexConstruct(&sender->mutex) != NULL && ++built;
    ok = ok && QelMutexConstruct(&sender->encoderMutex) != NULL && ++built;
    ok = ok && QelSourceConstructCopy(&sender->source, source) != NULL && ++built;
    ok = ok && QelRtpSenderConstruct(&sender->primaryRtpSender, allocator) != NULL && ++built;
    // Setting the id is not a step of its own: if it fails, built still stands at kPrimary and the
    // RTP sender just constructed is destructed.
    ok = ok && QelRtpSenderSetSourceId(&sender->primaryRtpSender, source->id, kUnset);
    if (ok)
        QelClientSendStatsConstruct(&sender->stats);
    ok = ok && QelRateTrackerConstruct(&sender->inputFrameRate, kRateWindow, allocator) != NULL &&
         ++built;
    ok = ok && QelFrameRateTrackerConstruct(&sender->sendFrameRate, allocator) != NULL && ++built;
    ok = ok && QelRateTrackerConstruct(&sender->sendBitRate, kRateWindow, allocator) != NULL &&
         ++built;
    ok = ok && QelRtpPacketCacheConstruct(&sender->packetCache, 0, allocator) != NULL && ++built;
    QelEnergyRanker* ranker =
        session != NULL ? QelClientMediaSessionGetSendStreamEnergyRanker(session) : NULL;
    ok = ok &&
         QelEnergyRankerCandidateConstruct(&sender->energyCandidate, ranker, allocator) != NULL &&
         ++built;
    ok = ok && QelRtpSenderConstruct(&sender->secondaryRtpSender, allocator) != NULL && ++built;
    // The secondary RTP sender is always constructed but gets an id only if the source has one.
    ok = ok && (!source->hasSecondaryId ||
                QelRtpSenderSetSourceId(&sender->secondaryRtpSender, source->secondaryId, kUnset));
    ok = ok && QelUlpFecInOrderSenderConstruct(&sender->fecSender, allocator) != NULL && ++built;
    if (!ok)
    {
        // The constructor returns NULL without freeing the block it was given, so that memory
        // remains the caller's to release.
        Unbuild(sender, built);
        return NULL;
    }
    // Moves from kFec to kAll, after which Unbuild also drops the side formats.
    ++built;
    sender->maxBitRate = kUnset;
    // RTP payload types are seven bits wide, at most 127, so 255 cannot be mistaken for a
    // negotiated one. Install replaces it once an encoder is in place.
    sender->payloadType = 255;
    // This first reference belongs to the caller, who gives it up through
    // QelClientSenderRemoveReference.
    sender->referenceCount = 1;
    const QelMedia* fec =
        session != NULL ? QelClientMediaSessionGetFecMedia(session, source->type) : NULL;
    if (fec != NULL)
    {
        KeepMedia(sender, &sender->fecMedia, fec);
        // KeepMedia reports nothing, so an empty slot is the sign that the copy failed. A session
        // offering FEC therefore makes the copy a condition of construction.
        if (sender->fecMedia == NULL)
        {
            Unbuild(sender, built);
            return NULL;
        }
    }
    return sender;
}

void QelClientSenderAddReference(QelClientSender* sender)
{
    QelMutexLocker lock(&sender->mutex);
    ++sender->referenceCount;
}

void QelClientSenderRemoveReference(QelClientSender* sender)
{
    {
        // The lock ends with this block, because the last release goes on to destruct this very
        // mutex.
        QelMutexLocker lock(&sender->mutex);
        if (--sender->referenceCount > 0)
            return;
    }
    // Teardown order matters: the encoder is retired first, then the source is reported as
    // removed, and only then are the members destructed. Both notifications read fields that must
    // still be valid.
    QelEncoder* encoder = ExchangeEncoder(sender, NULL);
    if (encoder != NULL)
        RetireEncoder(sender, encoder);
    NotifySourceRemoved(sender);
    QelAllocator* allocator = sender->allocator;
    Unbuild(sender, kAll);
    // The final release frees the sender through its own allocator, so its memory must have been
    // allocated there with exactly this size.
    QelAllocatorDeallocate(allocator, sender, sizeof(*sender));
}

// ---------------------------------------------------------------- encoder

QelEncoder* QelClientSenderCheckOutEncoder(QelClientSender* sender)
{
    // The reference is added under the same lock that ExchangeEncoder takes; otherwise the encoder
    // could be swapped out and released between reading the pointer and adding the reference. A
    // non-NULL result must be checked in again.
    QelMutexLocker lock(&sender->encoderMutex);
    QelEncoder* encoder = sender->encoder;
    if (encoder != NULL)
        QelEncoderAddReference(encoder);
    return encoder;
}

void QelClientSenderCheckInEncoder(QelClientSender*, QelEncoder* encoder)
{
    // This may be the last reference if the encoder was replaced while it was checked out.
    if (encoder != NULL)
        QelEncoderRemoveReference(encoder);
}

bool QelClientSenderSelectCodec(QelClientSender* sender, const QelMedia* media)
{
    // Selecting the current format again keeps the running encoder. Mono and stereo variants that
    // agree in MIME type, clock rate and payload type still differ in channel count, so switching
    // between them creates a new encoder.
    QelEncoder* installed = QelClientSenderCheckOutEncoder(sender);
    const bool keep =
        installed != NULL && SameFormat(&installed->media, media) &&
        QelMediaGetNumberOfChannels(&installed->media) == QelMediaGetNumberOfChannels(media);
    QelClientSenderCheckInEncoder(sender, installed);
    if (!keep && !Install(sender, media))
        return false;
    // The side formats are refreshed even when the encoder was kept, since the session's formats
    // may have changed independently of it.
    RefreshSideFormats(sender);
    return true;
}

void QelClientSenderClearCodec(QelClientSender* sender)
{
    {
        QelMutexLocker lock(&sender->mutex);
        // While a selection is under way the installing thread manages the slot, so the request is
        // dropped and the selection goes on.
        if (sender->selecting)
            return;
    }
    QelEncoder* encoder = ExchangeEncoder(sender, NULL);
    if (encoder != NULL)
        RetireEncoder(sender, encoder);
}

bool QelClientSenderGetMedia(QelClientSender* sender, QelMedia* media)
{
    QelEncoder* encoder = QelClientSenderCheckOutEncoder(sender);
    // The format is copied while the encoder is checked out, so the caller's media does not depend
    // on the encoder staying alive. With no encoder it is left untouched.
    const bool ok = encoder != NULL && QelMediaAssign(media, &encoder->media) != NULL;
    QelClientSenderCheckInEncoder(sender, encoder);
    return ok;
}

uint32_t QelClientSenderGetSampleRate(QelClientSender* sender)
{
    QelEncoder* encoder = QelClientSenderCheckOutEncoder(sender);
    const uint32_t rate = encoder != NULL ? QelMediaGetClockRate(&encoder->media) : 0;
    QelClientSenderCheckInEncoder(sender, encoder);
    return rate;
}

uint8_t QelClientSenderGetPayloadType(QelClientSender* sender)
{
    QelMutexLocker lock(&sender->mutex);
    return sender->payloadType;
}

bool QelClientSenderHasStartedEncoding(QelClientSender* sender)
{
    QelMutexLocker lock(&sender->mutex);
    return sender->started;
}

bool QelClientSenderIsEncoding(QelClientSender* sender)
{
    QelMutexLocker lock(&sender->mutex);
    return !sender->paused && LoadRelaxed(sender->enabled) && sender->started;
}

// Runs a call on the checked-out encoder, never under the sender's mutex;
// the fallback when there is none.
template <typename R, typename F> R WithEncoder(QelClientSender* sender, R fallback, F call)
{
    QelEncoder* encoder = QelClientSenderCheckOutEncoder(sender);
    if (encoder == NULL)
        return fallback;
    // The result is taken before the check-in, after which the encoder may no longer exist.
    R result = call(encoder);
    QelClientSenderCheckInEncoder(sender, encoder);
    return result;
}

template <typename F> void WithEncoder(QelClientSender* sender, F call)
{
    QelEncoder* encoder = QelClientSenderCheckOutEncoder(sender);
    if (encoder == NULL)
        return;
    call(encoder);
    QelClientSenderCheckInEncoder(sender, encoder);
}

void QelClientSenderSetTargetResolution(QelClientSender* sender, const QelEncoderSize* size)
{
    {
        // The value is remembered before the encoder is told, so an encoder installed later starts
        // with it even if none exists now. The frame rate setter follows the same order.
        QelMutexLocker lock(&sender->mutex);
        sender->targetResolution = *size;
    }
    WithEncoder(sender, [&](QelEncoder* e) { QelEncoderSetTargetResolution(e, size); });
}

void QelClientSenderSetTargetFrameRate(QelClientSender* sender, uint32_t rate)
{
    {
        QelMutexLocker lock(&sender->mutex);
        sender->targetFrameRate = rate;
    }
    WithEncoder(sender, [&](QelEncoder* e) { QelEncoderSetTargetFrameRate(e, rate); });
}

uint32_t QelClientSenderGetInputFrameRate(QelClientSender* sender)
{
    return WithEncoder(sender, 0u, QelEncoderGetInputFrameRate);
}

uint32_t QelClientSenderGetNominalBitRate(QelClientSender* sender)
{
    return WithEncoder(sender, 0u, QelEncoderGetNominalBitRate);
}

uint32_t QelClientSenderGetPreferredBitRate(QelClientSender* sender)
{
    return WithEncoder(sender, kUnset, QelEncoderGetPreferredBitRate);
}

void QelClientSenderGetBitRateRange(QelClientSender* sender, uint32_t* minimum, uint32_t* maximum)
{
    // With no encoder nothing is written to minimum or maximum, so callers should initialise both.
    WithEncoder(sender, [&](QelEncoder* e) { QelEncoderGetBitRateRange(e, minimum, maximum); });
}

void QelClientSenderSendIntra(QelClientSender* sender)
{
    WithEncoder(sender, QelEncoderSendIntra);
}

void QelClientSenderReset(QelClientSender* sender)
{
    // The encoder is reset first, without the mutex; afterwards the sender counts as not started
    // and QelClientSenderIsEncoding returns false.
    WithEncoder(sender, QelEncoderReset);
    QelMutexLocker lock(&sender->mutex);
    sender->started = false;
}

void QelClientSenderProcessLeakyBucketThresholdNotification(QelClientSender* sender, uint8_t level)
{
    WithEncoder(sender, [&](QelEncoder* e)
                { QelEncoderProcessLeakyBucketThresholdNotification(e, level != 0); });
}

void QelClientSenderPause(QelClientSender* sender)
{
    {
        QelMutexLocker lock(&sender->mutex);
        // Set before the encoder is paused, so that new frames are already turned away in
        // QelClientSenderEncode while the encoder call runs.
        sender->paused = true;
    }
    WithEncoder(sender, QelEncoderPause);
}

void QelClientSenderResume(QelClientSender* sender)
{
    {
        QelMutexLocker lock(&sender->mutex);
        sender->paused = false;
    }
    WithEncoder(sender, QelEncoderResume);
}

void QelClientSenderSetPaceParams(QelClientSender* sender, const QelEncoderSize* minimumSize,
                                  const QelEncoderSize* maximumSize, uint32_t minimumFrameRate,
                                  uint32_t maximumFrameRate, uint32_t minimumPixelRate,
                                  uint32_t maximumPixelRate, uint32_t minimumBandwidth,
                                  uint32_t maximumBandwidth)
{
    // These limits are passed straight through and not stored in the sender, so the call has no
    // effect when no encoder is installed.
    WithEncoder(sender,
                [&](QelEncoder* e)
                {
                    QelEncoderSetPaceParams(e, minimumSize, maximumSize, minimumFrameRate,
                                            maximumFrameRate, minimumPixelRate, maximumPixelRate,
                                            minimumBandwidth, maximumBandwidth);
                });
}

uint32_t QelClientSenderGetCurrentEncodedQuality(QelClientSender* sender)
{
    return WithEncoder(sender, 0u, QelEncoderGetCurrentEncodedQuality);
}

// ---------------------------------------------------------------- rates

void QelClientSenderSetTargetBitRate(QelClientSender* sender, uint32_t rate)
{
    {
        QelMutexLocker lock(&sender->mutex);
        // The rate is stored as requested, before clamping, so QelClientSenderGetTargetBitRate can
        // differ from what the encoder was given.
        sender->targetBitRate = rate;
    }
    // A share of 0 pauses the source in the session; the encoder keeps its rate.
    if (rate == 0)
        return;
    WithEncoder(sender,
                [&](QelEncoder* e)
                {
                    uint32_t minimum = 0;
                    uint32_t maximum = 0;
                    QelEncoderGetBitRateRange(e, &minimum, &maximum);
                    // With a range of 300 to 2000, a request for 100 becomes 300 and one for 5000
                    // becomes 2000. The upper bound is applied last, so it wins if the two ever
                    // conflict.
                    uint32_t clamped = rate < minimum ? minimum : rate;
                    clamped = clamped > maximum ? maximum : clamped;
                    QelEncoderSetTargetBitRate(e, clamped);
                });
}

uint32_t QelClientSenderGetTargetBitRate(QelClientSender* sender)
{
    QelMutexLocker lock(&sender->mutex);
    return sender->targetBitRate;
}

void QelClientSenderSetMaxBitRate(QelClientSender* sender, uint32_t rate)
{
    QelMutexLocker lock(&sender->mutex);
    sender->maxBitRate = rate;
}

uint32_t QelClientSenderGetMaxBitRate(QelClientSender* sender)
{
    {
        QelMutexLocker lock(&sender->mutex);
        // An explicit maximum wins. Otherwise the encoder's preferred rate is returned, asked for
        // after the mutex is released because the checkout takes encoderMutex. With neither, the
        // result is kUnset, not 0.
        if (sender->maxBitRate != kUnset)
            return sender->maxBitRate;
    }
    return QelClientSenderGetPreferredBitRate(sender);
}

uint32_t QelClientSenderGetFrameRate(QelClientSender* sender, QelTime time)
{
    return static_cast<uint32_t>(QelFrameRateTrackerGetRateWithTime(&sender->sendFrameRate, time));
}

void QelClientSenderUpdateEncodedFrameRate(QelClientSender* sender, uint32_t timestamp,
                                           QelTime time)
{
    QelFrameRateTrackerUpdateWithTime(&sender->sendFrameRate, timestamp, time);
}

// ---------------------------------------------------------------- sending

uint32_t QelClientSenderEncode(QelClientSender* sender, QelMediaFrame* frame)
{
    // Counted before the checks below, so the input frame rate includes frames refused because the
    // sender is disabled, paused or without an encoder.
    QelRateTrackerUpdate(&sender->inputFrameRate, 1);
    {
        QelMutexLocker lock(&sender->mutex);
        if (!LoadRelaxed(sender->enabled))
            return QEL_CLIENT_SENDER_ENCODE_DISABLED;
        if (sender->paused)
            return QEL_CLIENT_SENDER_ENCODE_PAUSED;
    }
    QelEncoder* encoder = QelClientSenderCheckOutEncoder(sender);
    if (encoder == NULL)
        return QEL_CLIENT_SENDER_ENCODE_NO_ENCODER;
    const uint32_t type = QelMediaFrameGetSourceType(frame);
    // The source type decides which frame type the pointer is cast to. The energy result is
    // ignored: audio whose energy cannot be computed is still encoded.
    if (type == 1)
        QelClientSenderCalculateEnergy(sender, reinterpret_cast<QelAudioFrame*>(frame));
    else if (type == 0)
    {
        const auto* video = reinterpret_cast<const QelVideoFrame*>(frame);
        QelMutexLocker lock(&sender->mutex);
        sender->stats.frameWidth = QelVideoFrameGetWidth(video);
        sender->stats.frameHeight = QelVideoFrameGetHeight(video);
    }
    // Runs on the checked-out reference with no sender lock held, so a slow encode does not block
    // setters, and a codec change meanwhile cannot free this encoder.
    const bool encoded = QelEncoderEncode(encoder, frame);
    QelClientSenderCheckInEncoder(sender, encoder);
    return encoded ? QEL_CLIENT_SENDER_ENCODE_OK : QEL_CLIENT_SENDER_ENCODE_FAILED;
}

bool QelClientSenderGetNextRtpHeader(QelClientSender* sender, uint32_t timestampIncrement,
                                     bool marker, QelRtpHeader* header)
{
    QelMutexLocker lock(&sender->mutex);
    const QelRtpHeader* next = QelRtpSenderGetNextPacket(
        &sender->primaryRtpSender, sender->payloadType, timestampIncrement, marker);
    // The header is copied to the caller before the mutex is released, because next comes from the
    // shared primaryRtpSender.
    if (next == NULL || QelRtpHeaderAssign(header, next) == NULL)
    {
        QEL_LOG_ERROR(g_qelClientSenderLog, "Unable to get next RTP header");
        return false;
    }
    return true;
}

void QelClientSenderIncrementTotalBytesSent(QelClientSender* sender, uint32_t bytes)
{
    // Avoids the mutex on the sending path. The counter is 32 bits wide and wraps to 0 after
    // 4294967295, so readers should work with differences.
    std::atomic_ref<uint32_t>(sender->stats.totalBytesSent)
        .fetch_add(bytes, std::memory_order_relaxed);
}

void QelClientSenderResetCache(QelClientSender* sender)
{
    QelMutexLocker lock(&sender->mutex);
    QelRtpPacketCacheReset(&sender->packetCache);
}

void QelClientSenderSetFec(QelClientSender* sender, bool on)
{
    QelMutexLocker lock(&sender->mutex);
    sender->fecEnabled = on;
}

bool QelClientSenderGetFec(QelClientSender* sender)
{
    QelMutexLocker lock(&sender->mutex);
    return sender->fecEnabled;
}

// ---------------------------------------------------------------- source and energy

const QelSource* QelClientSenderGetSource(const QelClientSender* sender)
{
    return &sender->source;
}

uint32_t QelClientSenderGetSourceId(const QelClientSender* sender)
{
    return sender->source.id;
}

const QelString* QelClientSenderGetSourceName(const QelClientSender* sender)
{
    return QelSourceGetName(&sender->source);
}

const char* QelClientSenderGetSourceNameCStr(const QelClientSender* sender)
{
    const char* name = QelSourceGetNameCStr(&sender->source);
    return name != NULL ? name : "";
}

uint32_t QelClientSenderGetSourceType(const QelClientSender* sender)
{
    return sender->source.type;
}

uint32_t QelClientSenderGetSourceIdType(const QelClientSender* sender, uint32_t ssrc)
{
    const QelSource* s = &sender->source;
    // Returns 1 only for a secondary id distinct from the primary. With id 10 and secondary id 20,
    // 20 gives 1 while 10 and an unknown 99 give 0; if both ids are 10, the answer for 10 is 0.
    return s->hasSecondaryId && s->secondaryId == ssrc && s->secondaryId != s->id ? 1 : 0;
}

void QelClientSenderEnable(QelClientSender* sender)
{
    StoreRelaxed(sender->enabled, true);
}

void QelClientSenderDisable(QelClientSender* sender)
{
    // Takes effect at the next check in QelClientSenderEncode; a frame already past that check is
    // still encoded.
    StoreRelaxed(sender->enabled, false);
}

bool QelClientSenderIsEnabled(const QelClientSender* sender)
{
    return LoadRelaxed(sender->enabled);
}

bool QelClientSenderIsPaused(QelClientSender* sender)
{
    QelMutexLocker lock(&sender->mutex);
    return sender->paused;
}

bool QelClientSenderCalculateEnergy(QelClientSender* sender, QelAudioFrame* frame)
{
    // An energy already carried by the frame is used as it is. Otherwise it is computed from the
    // samples, which only works for PCM; other frames return false and leave the sender's energy
    // unchanged.
    if (!QelAudioFrameCheckEnergyPresent(frame))
    {
        if (!QelAudioFrameIsPcm(frame))
            return false;
        const auto* pcm = static_cast<const QelPcmFrame*>(QelAudioFrameGetFrame(frame));
        const int32_t energy = QelVolumeAdjustGetVolume(QelPcmFrameGetSamplesConst(pcm),
                                                        QelPcmFrameGetNumberOfSamples(pcm),
                                                        QelPcmFrameGetNumberOfChannels(pcm), true);
        QelAudioFrameSetEnergy(frame, energy);
        // No speech detection is done here, so a frame whose energy had to be computed is simply
        // treated as speech.
        QelAudioFrameSetSpeechDetected(frame, true);
    }
    int32_t energy = QelAudioFrameGetEnergy(frame);
    // Clamped to the int8_t range before the narrowing cast: 200 becomes 127, where a bare cast
    // would turn it into -56.
    energy = energy < -128 ? -128 : energy > 127 ? 127 : energy;
    QelClientSenderSetEnergyAndSpeech(sender, static_cast<int8_t>(energy),
                                      QelAudioFrameGetSpeechDetected(frame));
    return true;
}

bool QelClientSenderSetEnergyAndSpeech(QelClientSender* sender, int8_t energy, bool speech)
{
    // Kept in the sender as well as passed to the candidate, so QelClientSenderGetSpeechDetected
    // needs neither a lock nor the ranker.
    StoreRelaxed(sender->speechDetected, speech);
    bool rankChanged = false;
    return QelEnergyRankerCandidateUpdate(&sender->energyCandidate, energy, speech, &rankChanged);
}

int8_t QelClientSenderGetEnergy(const QelClientSender* sender)
{
    return QelEnergyRankerCandidateGetEnergy(&sender->energyCandidate);
}

bool QelClientSenderGetSpeechDetected(const QelClientSender* sender)
{
    return LoadRelaxed(sender->speechDetected);
}

int32_t QelClientSenderGetRank(const QelClientSender* sender)
{
    return QelEnergyRankerCandidateGetRank(&sender->energyCandidate);
}

bool QelClientSenderSetName(QelClientSender* sender, const char* name)
{
    return QelEnergyRankerCandidateSetName(&sender->energyCandidate, name);
}

void QelClientSenderGetStats(QelClientSender* sender, QelClientSendStats* stats)
{
    {
        QelMutexLocker lock(&sender->mutex);
        *stats = sender->stats;
        // This counter is advanced without the mutex, so it is loaded atomically again over the
        // copied value.
        stats->totalBytesSent = LoadRelaxed(sender->stats.totalBytesSent);
    }
    // The three rates come from their trackers at the time of the call and overwrite whatever the
    // stored record held for them.
    stats->inputFrameRate = static_cast<uint32_t>(QelRateTrackerGetRate(&sender->inputFrameRate));
    stats->sendFrameRate =
        static_cast<uint32_t>(QelFrameRateTrackerGetRate(&sender->sendFrameRate));
    stats->sendBitRate = static_cast<uint32_t>(QelRateTrackerGetRate(&sender->sendBitRate));
}
