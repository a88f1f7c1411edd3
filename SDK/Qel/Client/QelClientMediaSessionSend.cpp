// The media session's send half: local sources and their client senders,
// enabling encoders with their shapers, frames into the encoders and every
// RTP packet out, audio and unshaped types at once, video and application
// data through their rate shaper.
//
// Locks: sendLock guards the senders map, the enabled counts and the shaper
// bookkeeping; a sender's own mutex is taken inside it, never the other way
// round. The network send happens outside sendLock.
#include <atomic>
#include <type_traits>
#include <utility>
#include <vector>

#include "QelBandwidthReallocation.h"
#include "QelClientLogInternal.h"
#include "QelClientMediaSession.h"
#include "QelClientSender.h"
#include "QelClientTesting.h"

namespace
{

// The media type values double as indexes into the session's enabledSourceCount and shaperParams,
// so a new type must stay below QEL_CLIENT_MEDIA_TYPES to be counted and shaped.
constexpr uint32_t kVideo = 0;
constexpr uint32_t kAudio = 1;
constexpr uint32_t kApplication = 2;
constexpr uint32_t kUnset = 0xFFFFFFFFu;
// Queue choice in the shaper: retransmissions enter the high queue, all other shaped packets the
// normal one. SendShaped compares the queue index it is given with kHighQueue to decide whether to
// count the bits as sent from there.
constexpr uint32_t kHighQueue = 2;
constexpr uint32_t kNormalQueue = 1;
// Categories for QelBandwidthManagerUpdateBitRate. kSentFromHigh, kSent and kHandedToSending are
// kept per media type, while kOverallSent is recorded under kAllSources instead of a type.
constexpr uint32_t kSentFromHigh = 1;
constexpr uint32_t kSent = 2;
constexpr uint32_t kHandedToSending = 8;
constexpr uint32_t kAllSources = 5;
constexpr uint32_t kOverallSent = 9;
constexpr uint32_t kNormalQueueFramesThreshold = 1;
constexpr uint32_t kAllThresholds = 3;
constexpr int kSdesCname = 1;
constexpr int kSdesName = 2;

// One counter for the whole process, not one per session. Relaxed ordering is enough because no
// other data is published through it.
std::atomic<uint64_t> g_reallocations{0};

using SenderNode = std::remove_pointer_t<QelUnordered_QelRtpSourceId__QelClientSenderPtrIterator>;

SenderNode* Begin(QelUnordered_QelRtpSourceId__QelClientSenderPtr* map)
{
    return QelUnordered_QelRtpSourceId__QelClientSenderPtrBegin(map);
}

SenderNode* End(QelUnordered_QelRtpSourceId__QelClientSenderPtr* map)
{
    return QelUnordered_QelRtpSourceId__QelClientSenderPtrEnd(map);
}

// Follows the list link embedded in the node. A walk over session->senders needs sendLock for its
// whole length; a map that has been swapped out into a local needs none.
SenderNode* Next(SenderNode* node)
{
    return QelListNodeOf_<SenderNode>(node->links.next);
}

// Under sendLock: the sender under either id, borrowed.
QelClientSender* FindLocked(QelClientMediaSession* session, QelRtpSourceId id)
{
    SenderNode* node = QelUnordered_QelRtpSourceId__QelClientSenderPtrFind(&session->senders, &id);
    // A miss can show as a null node or as the end node, so both are ruled out before the pair is
    // read.
    return node == NULL || node == End(&session->senders) ? NULL : node->value.second;
}

// A sender with a secondary id sits in the map twice under the same pointer. With ids 100 and 101,
// only the entry keyed 100, the source's own id, is primary; sums over senders use this to count
// each sender once.
bool IsPrimaryEntry(const SenderNode* node)
{
    return node->value.first == node->value.second->source.id;
}

// The connection a media type's packets use; application data without a
// connection of its own rides on the video connection.
QelMediaConnection* ConnectionFor(QelClientMediaSession* session, uint32_t type)
{
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(session, type);
    if (mc == NULL && type == kApplication)
        mc = QelClientMediaSessionFindConnection(session, kVideo);
    // Still NULL when neither lookup finds a connection, so callers have to test the result.
    return mc;
}

// Types with a rate shaper; the others are sent at once.
bool IsShaped(const QelClientMediaSession* session, uint32_t type)
{
    // The range test comes first because it protects the shaperParams index. Audio is excluded
    // whatever its queue size, and another type counts as shaped only with a non-zero queue size.
    return type < QEL_CLIENT_MEDIA_TYPES && type != kAudio &&
           session->shaperParams[type].queueSize != 0;
}

// Records one packet that has left for the network. A 1200-byte packet is passed as 9600 bits and
// is added to the type's sent rate and to the overall rate, and to the high-queue rate as well
// when it came from there. These categories overlap, so they must not be added together.
void CountSent(QelClientMediaSession* session, uint32_t type, bool fromHigh, uint64_t bits)
{
    // One timestamp serves all the updates, so the overlapping rates place the packet at the same
    // instant.
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    QelBandwidthManager* manager = &session->bandwidthManager;
    if (fromHigh)
        QelBandwidthManagerUpdateBitRate(manager, type, kSentFromHigh, bits, now);
    QelBandwidthManagerUpdateBitRate(manager, type, kSent, bits, now);
    QelBandwidthManagerUpdateBitRate(manager, kAllSources, kOverallSent, bits, now);
}

// Takes the sender's mutex, and both callers already hold sendLock, which is the permitted order.
// The caller must not hold the sender's mutex itself.
void MarkQueued(QelClientSender* sender, uint16_t sequence, bool queued)
{
    QelMutexLocker lock(&sender->mutex);
    QelRtpPacketCacheSetQueued(&sender->packetCache, sequence, queued);
}

// One fewer enabled source of the type: the last one stops the shaper and,
// when no type sharing the connection has one left, disables it. The count
// that remains.
uint64_t DecrementEnabled(QelClientMediaSession* session, uint32_t type)
{
    QelMutexLocker lock(&session->sendLock);
    // A reference into the array: the decrement below changes the session's own count, and the
    // loop further down reads the new value.
    uint64_t& count = session->enabledSourceCount[type];
    // The count is unsigned, so a surplus call at zero leaves it at zero instead of wrapping to a
    // huge number of enabled sources.
    if (count > 0)
        --count;
    if (count == 0)
        QelBandwidthManagerStopSource(&session->bandwidthManager, type);
    // Application data riding on the video connection keeps it enabled too.
    QelMediaConnection* mc = ConnectionFor(session, type);
    // Adds up the counts of the types that resolve to this same connection. If application data
    // rides on the video connection and its count falls from 1 to 0 while one video source is
    // enabled, sharing is 1 and the connection stays enabled, although the application source has
    // been stopped.
    uint64_t sharing = 0;
    for (uint32_t t = 0; t < QEL_CLIENT_MEDIA_TYPES; ++t)
        if (ConnectionFor(session, t) == mc)
            sharing += session->enabledSourceCount[t];
    if (sharing == 0 && mc != NULL)
        QelMediaConnectionDisable(mc);
    return count;
}

// userData is the raw sender pointer given at registration, and no reference is held for it. That
// is why unregistering a source removes the threshold before dropping the map's last reference to
// the sender.
void ThresholdCrossed(void* userData, uint32_t, bool crossed)
{
    QelClientSenderProcessLeakyBucketThresholdNotification(static_cast<QelClientSender*>(userData),
                                                           crossed ? 1 : 0);
}

// The queued-intra count and the cache's queued flag of a packet leaving
// the shaper, sent or dropped.
void LeaveShaper(QelClientMediaSession* session, QelClientSender* sender,
                 const QelMediaConnectionRtpData* data, bool isFec)
{
    // Undoes what Send recorded when the packet was queued, under the same lock. The check for a
    // positive count keeps it from going below zero.
    QelMutexLocker lock(&session->sendLock);
    if (data->isIntra && sender->queuedIntraCount > 0)
        --sender->queuedIntraCount;
    // FEC packets were not marked when they were queued, so there is no flag to clear for them.
    if (!isFec)
        MarkQueued(sender, data->sequenceNumber, false);
}

// Both tests are needed. A media packet can carry a FEC list too, for the packets that will
// protect it, so the list alone proves nothing; the source id type tells the FEC packet itself
// apart.
bool IsFecPacket(const QelClientSender* sender, const QelMediaConnectionRtpData* data)
{
    return data->hasFecPackets &&
           QelClientSenderGetSourceIdType(sender, data->header.sourceId) == 1;
}

const char* Upper(bool value)
{
    return value ? "TRUE" : "FALSE";
}

} // namespace

// The session's send code asks for a reallocation through this wrapper so that the test counter
// sees it. The count rises before the calculation runs, so it includes one still in progress.
void QelClientMediaSessionReallocate_(QelClientMediaSession* session)
{
    g_reallocations.fetch_add(1, std::memory_order_relaxed);
    QelBandwidthReallocationCalculate(session);
}

uint64_t QelClientMediaSessionReallocationsForTesting()
{
    return g_reallocations.load(std::memory_order_relaxed);
}

// Hands a packet to the session's sendPacket callback, bracketed by the caller guard. Without a
// callback, or when the guard refuses entry, the packet is not passed on and the caller is not
// told.
void QelClientMediaSessionOnSendPacket_(QelClientMediaSession* session, uint32_t mediaType,
                                        const QelRtpHeader* header, const QelDataBuffer* extension,
                                        const QelDataBuffer* payload, QelTime elapsedTime,
                                        bool cache, bool isIntra, bool intraStart,
                                        uint32_t dropCategory)
{
    if (session->sendPacket == NULL || !QelCallerGuardEnterCallback(&session->callerGuard))
        return;
    session->sendPacket(session, mediaType, header, extension, payload, elapsedTime, cache, isIntra,
                        intraStart, dropCategory);
    // Reached only after a successful enter. A return added between the two calls would leave the
    // guard entered.
    QelCallerGuardLeaveCallback(&session->callerGuard);
}

// ---------------------------------------------------------------- local sources

QelClientSender* QelClientMediaSessionRegisterLocalSource(QelClientMediaSession* session,
                                                          const QelSource* source,
                                                          void* localSourceUserData,
                                                          uint32_t* outResult)
{
    // Lets the code below write the result without testing the pointer each time. The values are 0
    // for registered, 1 for no connection for the type, 2 for an id already in the map and 3 for a
    // failed allocation, construction or insertion.
    uint32_t ignored;
    uint32_t* result = outResult != NULL ? outResult : &ignored;
    const uint32_t type = source->type;
    QelMediaConnection* mc = ConnectionFor(session, type);
    if (mc == NULL)
    {
        *result = 1;
        return NULL;
    }
    auto* sender = static_cast<QelClientSender*>(
        QelAllocatorAllocate(session->allocator, sizeof(QelClientSender)));
    if (sender == NULL || QelClientSenderConstruct(sender, source, session, localSourceUserData,
                                                   session->allocator) == NULL)
    {
        // Construction failed, so there is no reference to drop and the raw storage is returned
        // directly. Once construction has succeeded, the sender must be released through its
        // reference count instead.
        if (sender != NULL)
            QelAllocatorDeallocate(session->allocator, sender, sizeof(QelClientSender));
        *result = 3;
        return NULL;
    }
    bool refused = false;
    {
        QelMutexLocker lock(&session->sendLock);
        QelPair_QelRtpSourceId__QelClientSenderPtr pair = {source->id, sender};
        auto inserted =
            QelUnordered_QelRtpSourceId__QelClientSenderPtrInsert(&session->senders, &pair);
        // A NULL node means that the insertion itself failed; a node with a false flag means that
        // another sender already owns the id. The two cases end in different result codes.
        refused = inserted.first == NULL || !inserted.second;
        if (refused)
        {
            // The registered sender keeps working; the new one is discarded.
            if (inserted.first != NULL)
                QEL_LOG_ERROR(g_qelClientLog, "Local source %u already registered.", source->id);
            *result = inserted.first == NULL ? 3 : 2;
        }
    }
    if (refused)
    {
        // The map did not take the sender, so the reference it was constructed with is dropped
        // here, after sendLock has been released.
        QelClientSenderRemoveReference(sender);
        return NULL;
    }
    {
        QelMutexLocker lock(&session->sendLock);
        QelPair_QelRtpSourceId__QelClientSenderPtr pair = {source->id, sender};
        const char* cname = QelStringGetCStr(&session->cname);
        const char* name = QelSourceGetNameCStr(source);
        // A missing cname or name is sent as an empty string. The secondary id gets the same
        // CNAME, which is how RTCP receivers tie several SSRCs to one participant; it is given no
        // NAME item.
        QelMediaConnectionSetLocalMemberSdesItem(mc, source->id, kSdesCname, cname ? cname : "");
        QelMediaConnectionSetLocalMemberSdesItem(mc, source->id, kSdesName, name ? name : "");
        if (source->hasSecondaryId)
            QelMediaConnectionSetLocalMemberSdesItem(mc, source->secondaryId, kSdesCname,
                                                     cname ? cname : "");
        *result = 0;
        QEL_LOG_INFO(g_qelClientLog, "Local source %u registered.", source->id);
        // Each map entry owns one reference: the primary entry keeps the one from construction,
        // and the secondary entry adds its own only if the insertion succeeds. If the secondary id
        // is already taken, the source stays registered under its primary id alone and the result
        // is still 0.
        if (source->hasSecondaryId && source->secondaryId != source->id)
        {
            pair.first = source->secondaryId;
            if (QelUnordered_QelRtpSourceId__QelClientSenderPtrInsert(&session->senders, &pair)
                    .second)
                QelClientSenderAddReference(sender);
        }
    }
    // Registered only once the sender is in the map: a refused duplicate
    // must not leave a threshold pointing at the discarded sender.
    if (type == kApplication)
        QelBandwidthManagerRegisterLeakyBucketThreshold(&session->bandwidthManager, type,
                                                        kNormalQueueFramesThreshold, 2,
                                                        ThresholdCrossed, sender);
    // No reference is added for the caller. The pointer lives by the map's references, so a caller
    // that keeps it past unregistration needs to take its own.
    return sender;
}

// Takes the sender out of the map first, so that new lookups miss it, and then winds it down in
// order: BYE, queued packets, enabled count, codec, threshold, last reference. Either of the
// source's ids may be given.
void QelClientMediaSessionUnregisterLocalSource(QelClientMediaSession* session,
                                                QelRtpSourceId sourceId)
{
    QelClientSender* sender;
    {
        QelMutexLocker lock(&session->sendLock);
        sender = FindLocked(session, sourceId);
        if (sender == NULL)
        {
            QEL_LOG_WARNING(g_qelClientLog, "Cannot unregister local source %u. Not found.",
                            sourceId);
            return;
        }
        // Both entries go, whichever id was given; the primary entry's
        // reference is dropped last, below.
        const QelSource* source = &sender->source;
        // Erasing the entry does not drop its reference here; that reference now belongs to this
        // function and keeps the sender, and the source pointer into it, valid until the end.
        QelUnordered_QelRtpSourceId__QelClientSenderPtrEraseKey(&session->senders, &source->id);
        // The reference is dropped only when an entry was really erased. If the secondary id was
        // refused at registration, no reference was added for it.
        if (source->hasSecondaryId && source->secondaryId != source->id &&
            QelUnordered_QelRtpSourceId__QelClientSenderPtrEraseKey(&session->senders,
                                                                    &source->secondaryId) != 0)
        {
            QelClientSenderRemoveReference(sender);
            QEL_LOG_INFO(g_qelClientLog, "Local secondary source %u unregistered.",
                         source->secondaryId);
        }
        QEL_LOG_INFO(g_qelClientLog, "Local source %u unregistered.", sourceId);
    }
    const QelSource* source = &sender->source;
    const uint32_t type = source->type;
    // The BYEs go out after sendLock has been released. Packets of this source that the shaper
    // hands back from now on find no sender, so SendShaped and DropShaped merely destroy them.
    if (QelMediaConnection* mc = ConnectionFor(session, type))
    {
        if (source->hasSecondaryId)
            QelMediaConnectionSendByeForMember(mc, source->secondaryId, NULL);
        QelMediaConnectionSendByeForMember(mc, source->id, NULL);
    }
    QelBandwidthManagerRemoveSourceFromLeakyBucket(&session->bandwidthManager, type,
                                                   static_cast<int32_t>(source->id), 0, 0);
    // The count falls only for a source that is still enabled. One disabled earlier has already
    // been subtracted, and a second decrement would take away another source's share.
    if (QelClientSenderIsEnabled(sender))
    {
        QelClientSenderDisable(sender);
        DecrementEnabled(session, type);
    }
    QelClientSenderClearCodec(sender);
    QelBandwidthManagerUnregisterLeakyBucketThreshold(&session->bandwidthManager, type,
                                                      kAllThresholds);
    QelClientSenderRemoveReference(sender);
}

// Swaps the whole map for an empty one under the lock, so that lookups miss at once, and then
// winds the old senders down from the local map. If the temporary map cannot be constructed,
// nothing is unregistered.
void QelClientMediaSessionUnregisterAllLocalSources(QelClientMediaSession* session)
{
    QelUnordered_QelRtpSourceId__QelClientSenderPtr old;
    if (QelUnordered_QelRtpSourceId__QelClientSenderPtrConstruct(
            &old, QelRtpSourceIdHash, 1, session->allocator, session->allocator) == NULL)
        return;
    {
        QelMutexLocker lock(&session->sendLock);
        QelUnordered_QelRtpSourceId__QelClientSenderPtrSwap(&session->senders, &old);
    }
    for (SenderNode* node = Begin(&old); node != End(&old); node = Next(node))
    {
        QelClientSender* sender = node->value.second;
        const uint32_t type = sender->source.type;
        QEL_LOG_INFO(g_qelClientLog, "Local source %u unregistered.", node->value.first);
        {
            QelMutexLocker lock(&session->sendLock);
            // Set to zero rather than decremented, because all sources of the type are going and a
            // sender with two ids is visited twice. The second visit repeats the same settings and
            // drops the reference held by the second entry.
            session->enabledSourceCount[type] = 0;
            if (QelMediaConnection* mc = ConnectionFor(session, type))
                QelMediaConnectionDisable(mc);
            QelBandwidthManagerStopSource(&session->bandwidthManager, type);
        }
        QelClientSenderClearCodec(sender);
        QelBandwidthManagerUnregisterLeakyBucketThreshold(&session->bandwidthManager, type,
                                                          kAllThresholds);
        // The sender may be gone after this. The loop then steps on through the node's own links
        // and does not touch the sender again.
        QelClientSenderRemoveReference(sender);
    }
    QelUnordered_QelRtpSourceId__QelClientSenderPtrDestruct(&old);
}

// Finds a sender by either of its ids and returns it with a reference that the caller must remove.
// NULL means that the id is unknown, and then there is nothing to release.
QelClientSender* QelClientMediaSessionGetSendStream(QelClientMediaSession* session,
                                                    QelRtpSourceId sourceId)
{
    QelMutexLocker lock(&session->sendLock);
    QelClientSender* sender = FindLocked(session, sourceId);
    // The reference is taken while sendLock is still held. Otherwise an unregistration on another
    // thread could drop the last one between the lookup and this line.
    if (sender != NULL)
        QelClientSenderAddReference(sender);
    return sender;
}

// Accepts the primary id only, but reports why a lookup failed. For a source with ids 100 and 101,
// asking for 101 returns NULL and sets the flag to true, while an unknown id returns NULL and sets
// it to false.
QelClientSender* QelClientMediaSessionGetSendStreamByPrimaryId(QelClientMediaSession* session,
                                                               QelRtpSourceId sourceId,
                                                               bool* outIsSecondary)
{
    QelMutexLocker lock(&session->sendLock);
    QelClientSender* sender = FindLocked(session, sourceId);
    const bool secondary = sender != NULL && sender->source.id != sourceId;
    if (outIsSecondary != NULL)
        *outIsSecondary = secondary;
    if (sender == NULL || secondary)
        return NULL;
    QelClientSenderAddReference(sender);
    return sender;
}

bool QelClientMediaSessionSourceIsEncoding(QelClientMediaSession* session, QelRtpSourceId sourceId)
{
    QelClientSender* sender = QelClientMediaSessionGetSendStream(session, sourceId);
    if (sender == NULL)
        return false;
    const bool encoding = QelClientSenderIsEncoding(sender);
    QelClientSenderRemoveReference(sender);
    return encoding;
}

uint64_t QelClientMediaSessionGetNumEnabledSources(QelClientMediaSession* session,
                                                   uint32_t mediaType)
{
    // An out-of-range type reads as no enabled sources, which keeps the index below inside the
    // array.
    if (mediaType >= QEL_CLIENT_MEDIA_TYPES)
        return 0;
    QelMutexLocker lock(&session->sendLock);
    return session->enabledSourceCount[mediaType];
}

// Changes the item the connection holds for this one source and leaves the session's own cname as
// it is. A secondary or unknown id does nothing.
void QelClientMediaSessionSetCname(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                   const char* cname)
{
    QelClientSender* sender =
        QelClientMediaSessionGetSendStreamByPrimaryId(session, sourceId, NULL);
    if (sender == NULL)
        return;
    if (QelMediaConnection* mc = ConnectionFor(session, sender->source.type))
        QelMediaConnectionSetLocalMemberSdesItem(mc, sourceId, kSdesCname, cname ? cname : "");
    QelClientSenderRemoveReference(sender);
}

// ---------------------------------------------------------------- encoders

bool QelClientMediaSessionSelectEncoder(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                        const QelMedia* media)
{
    QelClientSender* sender = QelClientMediaSessionGetSendStream(session, sourceId);
    if (sender == NULL)
        return false;
    const bool selected = QelClientSenderSelectCodec(sender, media);
    QelClientSenderRemoveReference(sender);
    return selected;
}

void QelClientMediaSessionClearEncoder(QelClientMediaSession* session, QelRtpSourceId sourceId)
{
    QelClientSender* sender = QelClientMediaSessionGetSendStream(session, sourceId);
    if (sender == NULL)
        return;
    QelClientSenderClearCodec(sender);
    QelClientSenderRemoveReference(sender);
}

// Also serves to change the targets of a running encoder: for an enabled source only the video
// size and frame rate are applied, with no new count and no reallocation. A null size or frame
// rate leaves that target as it was.
void QelClientMediaSessionEnableEncoder(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                        const QelEncoderSize* size, const uint32_t* frameRate)
{
    QelClientSender* sender = QelClientMediaSessionGetSendStream(session, sourceId);
    if (sender == NULL)
        return;
    const uint32_t type = sender->source.type;
    if (type == kVideo)
    {
        if (size != NULL)
            QelClientSenderSetTargetResolution(sender, size);
        if (frameRate != NULL)
            QelClientSenderSetTargetFrameRate(sender, *frameRate);
    }
    // Keeps a repeated call from counting the source twice, which would leave the type counted as
    // enabled after its last source is disabled.
    if (!QelClientSenderIsEnabled(sender))
    {
        QelClientSenderEnable(sender);
        QelClientSenderReset(sender);
        // Tested before this source is counted, so two zeros mean that it is the first video or
        // application source to start. The query takes sendLock itself, which is why it runs
        // before the locks below.
        if (type != kAudio && QelClientMediaSessionGetNumEnabledSources(session, kVideo) == 0 &&
            QelClientMediaSessionGetNumEnabledSources(session, kApplication) == 0)
        {
            // The bandwidth adjustment's start-up second begins again.
            QelMutexLocker abaLock(&session->aba.mutex);
            session->aba.startupPeriod = true;
            session->aba.firstPacketTime = 0;
        }
        {
            QelMutexLocker lock(&session->sendLock);
            QelMediaConnection* mc = ConnectionFor(session, type);
            if (mc != NULL && !QelMediaConnectionIsEnabled(mc))
                QelMediaConnectionEnable(mc);
            // The count still excludes this source, so zero means that the type is going from idle
            // to active and its shaper must be started. Incrementing first would make this test
            // fail for the first source.
            if (session->enabledSourceCount[type] == 0)
                QelBandwidthManagerStartSource(&session->bandwidthManager, type);
            ++session->enabledSourceCount[type];
        }
        // Runs after sendLock has been released, with the new source already counted, so that the
        // allocation can take it into account.
        QelClientMediaSessionReallocate_(session);
    }
    QelClientSenderRemoveReference(sender);
}

// The reverse of enabling, and likewise without effect on a source that is not enabled, so the
// count drops once per enabled period.
void QelClientMediaSessionDisableEncoder(QelClientMediaSession* session, QelRtpSourceId sourceId)
{
    QelClientSender* sender = QelClientMediaSessionGetSendStream(session, sourceId);
    if (sender == NULL)
        return;
    if (QelClientSenderIsEnabled(sender))
    {
        const uint32_t type = sender->source.type;
        QelClientSenderDisable(sender);
        QelClientSenderReset(sender);
        // Packets are queued under the source's primary id, so that id is used here even when the
        // caller passed the secondary one.
        QelBandwidthManagerRemoveSourceFromLeakyBucket(
            &session->bandwidthManager, type, static_cast<int32_t>(sender->source.id), 0, 0);
        // With the type's last source gone the 100 ms timer reallocates.
        if (DecrementEnabled(session, type) > 0)
            QelClientMediaSessionReallocate_(session);
    }
    QelClientSenderRemoveReference(sender);
}

// Disables the senders but leaves them registered. A sender with two ids is met twice, so the
// counts are set to zero instead of being decremented.
void QelClientMediaSessionDisableAllEncoders(QelClientMediaSession* session)
{
    QelMutexLocker lock(&session->sendLock);
    for (SenderNode* node = Begin(&session->senders); node != End(&session->senders);
         node = Next(node))
    {
        QelClientSender* sender = node->value.second;
        const uint32_t type = sender->source.type;
        QelClientSenderDisable(sender);
        session->enabledSourceCount[type] = 0;
        if (QelMediaConnection* mc = ConnectionFor(session, type))
            QelMediaConnectionDisable(mc);
        QelBandwidthManagerStopSource(&session->bandwidthManager, type);
    }
}

// Takes effect only for a video source named by its primary id. For another type, a secondary id
// or an unknown id the call returns without applying anything.
void QelClientMediaSessionSetEncoderPaceParams(QelClientMediaSession* session,
                                               QelRtpSourceId sourceId,
                                               const QelEncoderSize* minimumSize,
                                               const QelEncoderSize* maximumSize,
                                               uint32_t minimumFrameRate, uint32_t maximumFrameRate,
                                               uint32_t minimumPixelRate, uint32_t maximumPixelRate,
                                               uint32_t minimumBandwidth, uint32_t maximumBandwidth)
{
    QelClientSender* sender = QelClientMediaSessionGetSendStream(session, sourceId);
    if (sender == NULL)
        return;
    if (sender->source.type == kVideo && sender->source.id == sourceId)
        QelClientSenderSetPaceParams(sender, minimumSize, maximumSize, minimumFrameRate,
                                     maximumFrameRate, minimumPixelRate, maximumPixelRate,
                                     minimumBandwidth, maximumBandwidth);
    QelClientSenderRemoveReference(sender);
}

void QelClientMediaSessionSetMaxEncodeBitRateSource(QelClientMediaSession* session,
                                                    QelRtpSourceId sourceId, uint32_t bitsPerSecond)
{
    QelClientSender* sender = QelClientMediaSessionGetSendStream(session, sourceId);
    if (sender == NULL)
        return;
    // The limit is in bits per second and only the log line divides it: 2500000 is logged as 2500
    // kbps.
    QelClientSenderSetMaxBitRate(sender, bitsPerSecond);
    QEL_LOG_DEBUG(g_qelClientBitRateLog, "Max encode bitrate set to %u kbps on source %u [%s]",
                  bitsPerSecond / 1000, sender->source.id,
                  QelClientSenderGetSourceNameCStr(sender));
    QelClientSenderRemoveReference(sender);
}

uint32_t QelClientMediaSessionGetMaxEncodeBitRateSource(QelClientMediaSession* session,
                                                        QelRtpSourceId sourceId)
{
    QelClientSender* sender = QelClientMediaSessionGetSendStream(session, sourceId);
    // An unknown source gives all ones, the same value that the per-type total treats as an
    // unknown maximum, and not 0, which would read as a real limit.
    if (sender == NULL)
        return kUnset;
    const uint32_t rate = QelClientSenderGetMaxBitRate(sender);
    QelClientSenderRemoveReference(sender);
    return rate;
}

// ---------------------------------------------------------------- frames and packets

uint32_t QelClientMediaSessionSendFrameEx(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                          QelMediaFrame* frame)
{
    QelClientSender* sender = QelClientMediaSessionGetSendStream(session, sourceId);
    if (sender == NULL)
        return 1;
    // Status values: 1 for an unknown source, 7 for no connection, 2 for a connection that is not
    // connected, otherwise whatever the encoder step returns, with 0 for success. Frames stopped
    // by the first three do not reach the encoder.
    uint32_t status;
    QelMediaConnection* mc = ConnectionFor(session, sender->source.type);
    if (mc == NULL)
        status = 7;
    else if (!std::atomic_ref<bool>(mc->connected).load(std::memory_order_relaxed))
        status = 2;
    else
        status = QelClientSenderEncode(sender, frame); // counts the frame, then 3 to 6 or 0
    QelClientSenderRemoveReference(sender);
    return status;
}

bool QelClientMediaSessionSendFrame(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                    QelMediaFrame* frame)
{
    return QelClientMediaSessionSendFrameEx(session, sourceId, frame) == 0;
}

// Entry point for a finished RTP packet. An unshaped type goes to the network here and the return
// value is the bytes sent, 0 on failure. A shaped type is offered to its queue and the packet's
// computed length is returned, since the network send only happens later, in SendShaped.
uint32_t QelClientMediaSessionSend(QelClientMediaSession* session, uint32_t mediaType,
                                   const QelRtpHeader* header, const QelDataBuffer* extension,
                                   const QelDataBuffer* payload,
                                   const QelList_QelSharedPtr_QelUlpFecPacket* fecPackets,
                                   QelTime elapsedTime, bool isIntra, uint32_t precedenceClass,
                                   uint8_t dropCategory, uint16_t sequenceNumber)
{
    // This length includes the IP and UDP overhead, which is why the overhead is subtracted
    // wherever the sender's own byte total is updated.
    const uint32_t bytes = QelMediaConnectionGetPacketLength(payload, header);
    // QEL_TIME_NEVER in place of an elapsed time marks a retransmission. The marker selects the
    // high queue and keeps the packet out of the handed-to-sending rate, where its first
    // transmission was counted.
    const bool retransmission = elapsedTime == QEL_TIME_NEVER;
    const uint32_t queue = retransmission ? kHighQueue : kNormalQueue;
    const int32_t precedence =
        QelClientMediaSessionGetPrecedence(session, mediaType, precedenceClass);
    QelMediaConnection* mc = ConnectionFor(session, mediaType);
    if (mc == NULL)
    {
        QEL_LOG_DEBUG(g_qelClientSenderLog, "Media connection not found for source type %u",
                      mediaType);
        return 0;
    }
    // The header's id may be the primary or the secondary one, and the map resolves both to the
    // same sender. The reference is held until each return below.
    QelClientSender* sender = QelClientMediaSessionGetSendStream(session, header->sourceId);
    if (sender == NULL)
        return 0;
    if (!retransmission)
        QelBandwidthManagerUpdateBitRate(&session->bandwidthManager, mediaType, kHandedToSending,
                                         static_cast<QelUint64>(bytes) * 8,
                                         QelTimeGetCurrentMonotonicTime());
    uint32_t result = 0;
    if (!IsShaped(session, mediaType))
    {
        // Audio, and the types without a shaper (whose manager would refuse
        // the packet), go out at once.
        QelClientSenderIncrementTotalBytesSent(sender,
                                               bytes - QEL_MEDIA_CONNECTION_IP_UDP_OVERHEAD);
        // The const_cast is there only because the connection's parameter is not const; the list
        // still belongs to the caller.
        const uint32_t sent = QelMediaConnectionSendRtp(
            mc, header, extension, payload, elapsedTime, precedence, &session->aba,
            const_cast<QelList_QelSharedPtr_QelUlpFecPacket*>(fecPackets));
        if (sent > 0)
        {
            CountSent(session, mediaType, retransmission, static_cast<uint64_t>(sent) * 8);
            result = sent;
        }
        QelClientSenderRemoveReference(sender);
        return result;
    }
    // From here the packet data has one owner at a time: this function until the shaper accepts
    // it, then the shaper, until SendShaped or DropShaped destroys it.
    QelMediaConnectionRtpData* data = QelMediaConnectionRtpDataCreate(
        mc, static_cast<int32_t>(mediaType), header, extension, payload, header->sourceId,
        elapsedTime, precedence, isIntra, fecPackets, sequenceNumber, session->allocator);
    if (data == NULL)
    {
        QelClientSenderRemoveReference(sender);
        return 0;
    }
    // The same test as IsFecPacket, made on the arguments. The two must agree, or a queued flag
    // set here would not be cleared when the packet leaves the shaper.
    const bool isFec =
        fecPackets != NULL && QelClientSenderGetSourceIdType(sender, header->sourceId) == 1;
    bool accepted;
    {
        // Queuing and its bookkeeping form one step under sendLock. LeaveShaper takes the same
        // lock, so a packet picked up by the shaper at once cannot have its count and flag cleared
        // before they are set.
        QelMutexLocker lock(&session->sendLock);
        // Queued under the primary id, so that removing the source from the
        // shaper takes its FEC packets too.
        accepted = QelBandwidthManagerSend(&session->bandwidthManager, mediaType, data, bytes,
                                           header->timestamp, sequenceNumber, queue, dropCategory,
                                           static_cast<int32_t>(sender->source.id));
        if (accepted)
        {
            if (isIntra)
                ++sender->queuedIntraCount;
            if (!isFec)
                MarkQueued(sender, sequenceNumber, true);
        }
    }
    // A refused packet was neither counted nor marked, so destroying the data is all the cleanup
    // it needs.
    if (!accepted)
        QelMediaConnectionRtpDataDestroy(data);
    QelClientSenderRemoveReference(sender);
    return bytes;
}

// Takes over a packet that the shaper has released and destroys it on every path. True means that
// bytes went out; a missing sender, a disabled connection, a failed FEC encoding and a failed send
// all give false.
bool QelClientMediaSessionSendShaped(QelClientMediaSession* session,
                                     QelMediaConnectionRtpData* data, uint32_t queueIndex)
{
    QelClientSender* sender = QelClientMediaSessionGetSendStream(session, data->ssrc);
    if (sender == NULL)
    {
        QEL_LOG_INFO(g_qelClientSenderLog,
                     "Failed to find client sender when sending queued RTP packet (ssrc: %d)",
                     static_cast<int>(data->ssrc));
        QelMediaConnectionRtpDataDestroy(data);
        return false;
    }
    QelMediaConnection* mc = data->mediaConnection;
    const bool isFec = IsFecPacket(sender, data);
    // The connection may have been disabled while the packet waited. Such a packet still goes
    // through LeaveShaper, so that the counts stay right, but it is not sent.
    const bool enabled = QelMediaConnectionIsEnabled(mc);
    if (enabled)
        QEL_LOG_SENT(g_qelClientSenderLog,
                     "Shaper sending RTP packet seq %u (realseq %u) ssrc %u: isIntra=%s; isFec=%s",
                     data->header.sequenceNumber, data->sequenceNumber, data->header.sourceId,
                     Upper(data->isIntra), Upper(isFec));
    else
        QEL_LOG_DEBUG(g_qelClientSenderLog,
                      "Connection not enabled: not sending RTP packet seq %u (realseq %u) ssrc "
                      "%u: isIntra=%s; isFec=%s",
                      data->header.sequenceNumber, data->sequenceNumber, data->header.sourceId,
                      Upper(data->isIntra), Upper(isFec));
    // Done before the network send and in its own lock scope, because sendLock must not be held
    // while sending.
    LeaveShaper(session, sender, data, isFec);
    bool sent = false;
    if (enabled)
    {
        const QelTime now = QelTimeGetCurrentMonotonicTime();
        {
            QelMutexLocker lock(&sender->mutex);
            if (data->isIntra)
                sender->lastIntraTime = now;
            // As in Send, QEL_TIME_NEVER marks a retransmission. The time is noted in the packet
            // cache under the original sequence number, which can differ from the one in the
            // header.
            if (data->sampleWallClockTime == QEL_TIME_NEVER)
                QelRtpPacketCacheSetRetransmitTime(&sender->packetCache, data->sequenceNumber, now);
        }
        QelList_QelSharedPtr_QelUlpFecPacket* fecList =
            data->hasFecPackets ? &data->fecPackets : NULL;
        bool ready = true;
        // A media packet hands its FEC list on to the connection. A FEC packet instead has its
        // payload encoded from the front entry of that list and goes out without a list. If the
        // entry is missing or the encoding fails, n stays 0 and the failure is logged.
        if (isFec)
        {
            // The protected packets have gone out: the FEC payload is final.
            const QelUlpFecPacket* fec = QelSharedPtr_QelUlpFecPacketGet(
                QelList_QelSharedPtr_QelUlpFecPacketFront(&data->fecPackets));
            ready = fec != NULL &&
                    QelUlpFecPacketEncodePayload(fec, &data->payload, session->allocator);
            fecList = NULL;
        }
        const uint32_t n =
            ready ? QelMediaConnectionSendRtp(mc, &data->header,
                                              data->hasExtension ? &data->extension : NULL,
                                              &data->payload, data->sampleWallClockTime,
                                              data->precedence, &session->aba, fecList)
                  : 0;
        if (n > 0)
        {
            // shaperId is the media type that was given when the data was created in Send, so the
            // bits are credited to the type that queued the packet.
            CountSent(session, static_cast<uint32_t>(data->shaperId), queueIndex == kHighQueue,
                      static_cast<uint64_t>(n) * 8);
            QelClientSenderIncrementTotalBytesSent(sender,
                                                   n - QEL_MEDIA_CONNECTION_IP_UDP_OVERHEAD);
            sent = true;
        }
        else
        {
            QEL_LOG_ERROR(g_qelClientSenderLog, "Failed to send shaped RTP packet");
        }
    }
    QelClientSenderRemoveReference(sender);
    QelMediaConnectionRtpDataDestroy(data);
    return sent;
}

// The other way out of the shaper: the same bookkeeping as for a sent packet, but no network send
// and no sent rates. It owns the data and destroys it on every path.
void QelClientMediaSessionDropShaped(QelClientMediaSession* session,
                                     QelMediaConnectionRtpData* data)
{
    // During teardown the packet is only freed, without looking up its sender or touching the
    // send-side bookkeeping.
    if (session->destroying)
    {
        QelMediaConnectionRtpDataDestroy(data);
        return;
    }
    QelClientSender* sender = QelClientMediaSessionGetSendStream(session, data->ssrc);
    if (sender == NULL)
    {
        QEL_LOG_DEBUG(g_qelClientSenderLog,
                      "Shaper dropped RTP packet seq %u (realseq %u) ssrc %u: send stream not "
                      "found",
                      data->header.sequenceNumber, data->sequenceNumber, data->header.sourceId);
        QelMediaConnectionRtpDataDestroy(data);
        return;
    }
    const bool isFec = IsFecPacket(sender, data);
    QEL_LOG_DEBUG(g_qelClientSenderLog,
                  "Shaper dropped RTP packet seq %u (realseq %u) ssrc %u: isIntra=%s; isFec=%s",
                  data->header.sequenceNumber, data->sequenceNumber, data->header.sourceId,
                  Upper(data->isIntra), Upper(isFec));
    LeaveShaper(session, sender, data, isFec);
    QelClientSenderRemoveReference(sender);
    QelMediaConnectionRtpDataDestroy(data);
}

// ---------------------------------------------------------------- per-type queries

namespace
{

// Calls f(sender, isPrimary) for every entry of the type, under sendLock.
// The senders are called with only their references held: an encoder
// sends its packets through the session while it holds its own lock, so
// asking it anything under the send lock would take the two in the
// opposite order.
template <typename F> void ForEachOfType(QelClientMediaSession* session, uint32_t type, F f)
{
    // A snapshot of the matching entries, each with its own reference. A sender unregistered while
    // f runs therefore stays alive, and f may still see it although the map no longer holds it.
    std::vector<std::pair<QelClientSender*, bool>> senders;
    {
        QelMutexLocker lock(&session->sendLock);
        for (SenderNode* node = Begin(&session->senders); node != End(&session->senders);
             node = Next(node))
            if (static_cast<uint32_t>(node->value.second->source.type) == type)
            {
                QelClientSenderAddReference(node->value.second);
                senders.emplace_back(node->value.second, IsPrimaryEntry(node));
            }
    }
    for (const auto& [sender, primary] : senders)
        f(sender, primary);
    // The references go only after f has run for the whole list, so a callback that wants to keep
    // a sender for later must add its own.
    for (const auto& entry : senders)
        QelClientSenderRemoveReference(entry.first);
}

// Comparing a with kUnset - b avoids computing a sum that would wrap. For 4000000000 and 500000000
// the limit is 3794967295, so the result is all ones; and once either operand is all ones, the
// result stays all ones.
uint32_t SaturatingAdd(uint32_t a, uint32_t b)
{
    return a > kUnset - b ? kUnset : a + b;
}

} // namespace

// Adds the cached rates of the senders that have started encoding, counting each one through its
// primary entry only. Two senders at 1500000 and 500000 give 2000000, even if one of them also has
// a secondary id.
uint32_t QelClientMediaSessionGetNominalBitRate(QelClientMediaSession* session, uint32_t mediaType)
{
    uint32_t sum = 0;
    ForEachOfType(session, mediaType,
                  [&](QelClientSender* sender, bool primary)
                  {
                      // The rate each sender cached from its encoder: the
                      // caller may be an encoder's packet path, which must
                      // not wait for another encoder's lock.
                      if (primary && QelClientSenderHasStartedEncoding(sender))
                          sum += std::atomic_ref<uint32_t>(sender->nominalBitRate)
                                     .load(std::memory_order_relaxed);
                  });
    return sum;
}

// Returns the highest quality among the type's senders, or 0 if there are none. Seeing a sender
// twice cannot change a maximum, so the primary flag is ignored here.
uint32_t QelClientMediaSessionGetAggregateEncodedQuality(QelClientMediaSession* session,
                                                         uint32_t mediaType)
{
    uint32_t best = 0;
    ForEachOfType(session, mediaType,
                  [&](QelClientSender* sender, bool)
                  {
                      const uint32_t quality = QelClientSenderGetCurrentEncodedQuality(sender);
                      best = quality > best ? quality : best;
                  });
    return best;
}

// Adds to the caller's two values instead of setting them, so they must be initialised first. A
// sender without an encoder contributes nothing.
void QelClientMediaSessionGetBitRateRange(QelClientMediaSession* session, uint32_t mediaType,
                                          uint32_t* outMinimum, uint32_t* outMaximum)
{
    ForEachOfType(session, mediaType,
                  [&](QelClientSender* sender, bool primary)
                  {
                      if (!primary)
                          return;
                      uint32_t minimum = 0;
                      uint32_t maximum = 0;
                      // A checked-out encoder has to be checked in again, so the values are read
                      // into locals and no return may be added between the two calls.
                      QelEncoder* encoder = QelClientSenderCheckOutEncoder(sender);
                      if (encoder == NULL)
                          return;
                      QelEncoderGetBitRateRange(encoder, &minimum, &maximum);
                      QelClientSenderCheckInEncoder(sender, encoder);
                      *outMinimum += minimum;
                      *outMaximum += maximum;
                  });
}

// The total of the limits of the enabled senders, each counted once. 0 means that no source of the
// type is enabled, while all ones means that some limit is unknown or that the sum exceeded 32
// bits.
uint32_t QelClientMediaSessionGetMaxEncodeBitRate(QelClientMediaSession* session,
                                                  uint32_t mediaType)
{
    if (QelClientMediaSessionGetNumEnabledSources(session, mediaType) == 0)
        return 0;
    // An unknown maximum (all ones) stays unknown rather than wrapping.
    uint32_t sum = 0;
    ForEachOfType(session, mediaType,
                  [&](QelClientSender* sender, bool primary)
                  {
                      if (primary && QelClientSenderIsEnabled(sender))
                          sum = SaturatingAdd(sum, QelClientSenderGetMaxBitRate(sender));
                  });
    return sum;
}

// Reports the rate of a single sender, the first enabled one met in map order, and not a sum or an
// average. The result is 0 when no video sender is enabled.
uint32_t QelClientMediaSessionGetVideoFrameRate(QelClientMediaSession* session)
{
    if (QelClientMediaSessionGetNumEnabledSources(session, kVideo) == 0)
        return 0;
    QelClientSender* first = NULL;
    ForEachOfType(session, kVideo,
                  [&](QelClientSender* sender, bool)
                  {
                      if (first == NULL && QelClientSenderIsEnabled(sender))
                      {
                          first = sender;
                          // ForEachOfType drops its own references before it returns, so the
                          // chosen sender needs another one to survive until its rate has been
                          // read.
                          QelClientSenderAddReference(sender);
                      }
                  });
    if (first == NULL)
        return 0;
    const uint32_t rate = QelClientSenderGetFrameRate(first, QelTimeGetCurrentMonotonicTime());
    QelClientSenderRemoveReference(first);
    return rate;
}

// Works with either id of the source. 0 is returned for an unknown source, so a caller cannot tell
// that case from a rate of zero.
uint32_t QelClientMediaSessionGetInputFrameRate(QelClientMediaSession* session,
                                                QelRtpSourceId sourceId)
{
    QelClientSender* sender = QelClientMediaSessionGetSendStream(session, sourceId);
    if (sender == NULL)
        return 0;
    const uint32_t rate = QelClientSenderGetInputFrameRate(sender);
    QelClientSenderRemoveReference(sender);
    return rate;
}
