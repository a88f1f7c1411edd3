// The receiving half of the media session: remote-source registration, the
// decoder cache, the RTP and RTCP handlers of the media connections, the
// requests to remote senders and the bandwidth feedback, and the
// notifications the receivers raise.
#include <atomic>
#include <cinttypes>

#include "QelClientLogInternal.h"
#include "QelClientMediaSession.h"
#include "QelClientReceiver.h"
#include "QelClientSender.h"
#include "QelClientSenderFeedback.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/MediaPayload/QelOwnExtensionHeaders.h"
#include "SDK/Qel/Rtp/QelRtcpPacket.h"
#include "SDK/Qel/Rtp/QelRtcpPsfb.h"
#include "SDK/Qel/Rtp/QelRtcpReport.h"
#include "SDK/Qel/Rtp/QelRtcpRtpfb.h"
#include "SDK/Qel/Transport/QelSocket.h"

namespace
{

// 20 bytes of IPv4 header plus 8 of UDP. The RTP handler adds this before it converts a packet's
// size to bits for the bandwidth manager.
constexpr uint64_t kIpUdpOverhead = 28;
// Of the media types, only this one and kApplication put a receiver in the decoder list; receivers
// of other types pass UpdateDecoderLru by.
constexpr uint32_t kVideo = 0;
constexpr uint32_t kApplication = 2;

// One receiver can stand in this map twice, under its primary and its secondary id. Each entry
// owns one reference, so whoever erases an entry must also drop a reference.
typedef QelUnordered_QelRtpSourceId__QelClientReceiverPtr ReceiverMap;
// A receiver keeps its node in recentListPosition, which is cast back to this type. The position
// means something only while inRecentList is true, and both fields change together under
// receiveLock.
typedef QelListNode_QelClientReceiverPtr LruNode;

// A callback to the owner inside the caller guard; false when the guard
// refused (the session is going).
template <typename F> bool Guarded(QelClientMediaSession* session, F&& call)
{
    // A successful enter is paired with the leave below. The result tells only whether the call
    // ran; what the callback answered comes back through the variables the lambda captures.
    if (!QelCallerGuardEnterCallback(&session->callerGuard))
        return false;
    call();
    QelCallerGuardLeaveCallback(&session->callerGuard);
    return true;
}

QelMediaConnection* ConnectionOf(QelRtpSession* rtpSession)
{
    // The user data of an RTP session is its media connection, and that connection's user data is
    // the client session. The handlers climb this chain through SessionOf, which accepts a null
    // connection.
    return static_cast<QelMediaConnection*>(QelRtpSessionGetUserData(rtpSession));
}

QelClientMediaSession* SessionOf(QelMediaConnection* mc)
{
    return mc != nullptr ? static_cast<QelClientMediaSession*>(QelMediaConnectionGetUserData(mc))
                         : nullptr;
}

uint32_t MediaTypeOf(QelClientMediaSession* session, const QelMediaConnection* mc)
{
    // A connection that isn't in the array yields QEL_CLIENT_MEDIA_TYPES, one past the last valid
    // index, so callers must compare the result before they index with it.
    for (uint32_t t = 0; t < QEL_CLIENT_MEDIA_TYPES; ++t)
        if (session->connections[t] == mc)
            return t;
    return QEL_CLIENT_MEDIA_TYPES;
}

QelClientReceiver* FindReceiver(QelClientMediaSession* session, QelRtpSourceId id)
{
    // The reference is taken while the lock still protects the map entry. Otherwise an unregister
    // on another thread could drop the last reference between the lookup and the return. The
    // caller must remove the reference when done.
    QelMutexLocker lock(&session->receiveLock);
    auto* node = QelUnordered_QelRtpSourceId__QelClientReceiverPtrFind(&session->receivers, &id);
    if (node == QelUnordered_QelRtpSourceId__QelClientReceiverPtrEnd(&session->receivers))
        return nullptr;
    QelClientReceiver* receiver = node->value.second;
    QelClientReceiverAddReference(receiver);
    return receiver;
}

// The sender whose primary id is `id`, referenced; *secondary tells whether
// the id belongs to a sender as its secondary id.
QelClientSender* FindSenderByPrimaryId(QelClientMediaSession* session, QelRtpSourceId id,
                                       bool* secondary)
{
    *secondary = false;
    QelMutexLocker lock(&session->sendLock);
    auto* node = QelUnordered_QelRtpSourceId__QelClientSenderPtrFind(&session->senders, &id);
    if (node == QelUnordered_QelRtpSourceId__QelClientSenderPtrEnd(&session->senders))
        return nullptr;
    QelClientSender* sender = node->value.second;
    // The map finds a sender under either of its ids, so a hit alone doesn't prove a primary id. A
    // secondary hit returns null and takes no reference, and the flag lets callers word their
    // warning; an unknown id returns null with the flag false.
    if (sender->source.id != id)
    {
        *secondary = true;
        return nullptr;
    }
    QelClientSenderAddReference(sender);
    return sender;
}

// Keeps the receivers that hold a decoder to the cache size, least recently
// served first out.
void UpdateDecoderLru(QelClientMediaSession* session, QelClientReceiver* receiver)
{
    // The victim is chosen under the lock but its decoder is destroyed after the lock is released,
    // so receiveLock isn't held during that work. The caller must make sure that decoderCacheSize
    // isn't zero, because a full list is assumed to have a first element.
    QelClientReceiver* victim = nullptr;
    {
        QelMutexLocker lock(&session->receiveLock);
        QelList_QelClientReceiverPtr* list = &session->decoderLru;
        // The back of the list is the most recently served end. With a cache size of 2 and the
        // list A, B, a packet for A gives B, A. A packet for C then evicts B and leaves A, C.
        if (receiver->inRecentList)
        {
            auto* node = static_cast<LruNode*>(receiver->recentListPosition);
            QelList_QelClientReceiverPtrSpliceOne(list, QelList_QelClientReceiverPtrEnd(list), list,
                                                  node);
        }
        else
        {
            // When the list is full the length stays as it is, because one receiver leaves and one
            // enters. Only the other branch counts up.
            if (session->decoderLruLength >= session->decoderCacheSize)
            {
                auto* first = QelList_QelClientReceiverPtrBegin(list);
                victim = first->value;
                victim->inRecentList = false;
                victim->recentListPosition = nullptr;
                // The list holds plain pointers without references, so the victim needs one of its
                // own to outlive the lock; it is removed at the end of this function.
                QelClientReceiverAddReference(victim);
                QelList_QelClientReceiverPtrErase(list, first);
            }
            else
                ++session->decoderLruLength;
            QelClientReceiverPtr value = receiver;
            LruNode* node = QelList_QelClientReceiverPtrInsert(
                list, QelList_QelClientReceiverPtrEnd(list), &value);
            // The insert failed, so the count goes down in both cases: it undoes the increment, or
            // it records that the victim left and nobody took its place. The receiver stays marked
            // as unlisted and is tried again with its next packet.
            if (node == QelList_QelClientReceiverPtrEnd(list) || node == nullptr)
                --session->decoderLruLength;
            else
            {
                receiver->recentListPosition = node;
                receiver->inRecentList = true;
            }
        }
    }
    if (victim == nullptr)
        return;
    // The name is fetched only for the log, after the lock is released. A victim without a name,
    // or with an empty one, is logged as "source".
    QelString name;
    QelStringConstructCStr(&name, "", session->allocator);
    const bool named = QelClientReceiverGetName(victim, &name) && QelStringGetLength(&name) > 0;
    QEL_LOG_INFO(g_qelClientLog, "Decoder cache size of %u exceeded. Destroying decoder for %s.",
                 session->decoderCacheSize, named ? QelStringGetCStr(&name) : "source");
    QelStringDestruct(&name);
    // Only the decoder goes. The victim stays registered, and its next packet brings it back into
    // the list through the insert branch above.
    QelClientReceiverClearDecoder(victim);
    QelClientReceiverRemoveReference(victim);
}

// Takes a receiver out of the decoder list; under receiveLock.
void LeaveDecoderLru(QelClientMediaSession* session, QelClientReceiver* receiver)
{
    // Receivers that were never listed, or were already evicted, come through here too, and must
    // not lower the count.
    if (!receiver->inRecentList)
        return;
    QelList_QelClientReceiverPtrErase(&session->decoderLru,
                                      static_cast<LruNode*>(receiver->recentListPosition));
    receiver->inRecentList = false;
    receiver->recentListPosition = nullptr;
    --session->decoderLruLength;
}

void ProcessReportBlocks(QelClientMediaSession* session, uint32_t reporter,
                         QelVector_QelRtcpReportBlock* blocks)
{
    // Each block names the source it reports on, which should be one of our senders. Blocks for
    // unknown or secondary ids are skipped without a log line, and the rest of the report is still
    // processed.
    const QelSizeT count = QelVector_QelRtcpReportBlockSize(blocks);
    for (QelSizeT i = 0; i < count; ++i)
    {
        QelRtcpReportBlock* block = QelVector_QelRtcpReportBlockAt(blocks, i);
        bool secondary;
        QelClientSender* sender = FindSenderByPrimaryId(session, block->source, &secondary);
        if (sender == nullptr)
            continue;
        QelClientSenderProcessReceiverReport(sender, reporter, block);
        QelClientSenderRemoveReference(sender);
    }
}

void ProcessNack(QelClientMediaSession* session, const QelRtcpRtpfbNack* nack)
{
    const uint32_t mediaSource = nack->header.mediaSource;
    bool secondary;
    QelClientSender* sender = FindSenderByPrimaryId(session, mediaSource, &secondary);
    if (sender == nullptr)
    {
        if (secondary)
            QEL_LOG_WARNING(g_qelClientSenderLog, "Received RTP FB NACK for secondary source %lu",
                            static_cast<unsigned long>(mediaSource));
        else
            QEL_LOG_WARNING(g_qelClientSenderLog, "Received RTP FB NACK for unknown source %lu",
                            static_cast<unsigned long>(mediaSource));
        return;
    }
    // One NACK covers up to 17 packets: the base sequence number at i = 0, and base + i for each
    // set bit i - 1 of the bitmap.
    for (uint32_t i = 0; i <= 16; ++i)
    {
        if (i > 0 && (nack->lostPacketBitmap & (1u << (i - 1))) == 0)
            continue;
        // The cast wraps the sum to 16 bits. With base 65535 and bitmap 0x0005 the loop yields
        // 65535, then 0 for bit 0 and 2 for bit 2.
        const uint16_t seq = static_cast<uint16_t>(nack->sequenceNumber + i);
        bool consumed = false;
        // The owner is asked about each lost packet separately and may take over some and leave
        // others to the sender. A refusal by the guard leaves the loop by break, not return, so
        // that the sender's reference is still removed below.
        if (!Guarded(session,
                     [&]
                     {
                         if (session->receivedNack != nullptr)
                             consumed = session->receivedNack(session, mediaSource, seq,
                                                              session->userData);
                     }))
            break;
        if (!consumed)
            QelClientSenderProcessNack(sender, seq);
    }
    QelClientSenderRemoveReference(sender);
}

void ProcessFir(QelClientMediaSession* session, QelRtcpPsfbFir* fir)
{
    const QelSizeT count = QelVector_QelRtcpPsfbFirEntrySize(&fir->fci);
    // A single FIR can address several senders, each entry with its own source and sequence
    // number. An entry that can't be matched is logged and passed over, so it doesn't stop those
    // after it.
    for (QelSizeT i = 0; i < count; ++i)
    {
        const QelRtcpPsfbFirEntry* entry = QelVector_QelRtcpPsfbFirEntryAt(&fir->fci, i);
        bool secondary;
        QelClientSender* sender = FindSenderByPrimaryId(session, entry->ssrc, &secondary);
        if (sender == nullptr)
        {
            if (secondary)
                QEL_LOG_WARNING(g_qelClientSenderLog, "Received PSFB FIR for secondary source %lu",
                                static_cast<unsigned long>(entry->ssrc));
            else
                QEL_LOG_WARNING(g_qelClientSenderLog, "Received PSFB FIR for unknown source %lu",
                                static_cast<unsigned long>(entry->ssrc));
            continue;
        }
        bool consumed = false;
        // Whether the guard let us in is kept apart from the owner's answer: consumed is also
        // false after a refusal, and the sender must not act on the request then. With no callback
        // set, entered is true and the sender handles the FIR.
        const bool entered = Guarded(session,
                                     [&]
                                     {
                                         if (session->receivedFir != nullptr)
                                             consumed = session->receivedFir(session, entry->ssrc,
                                                                             session->userData);
                                     });
        if (entered && !consumed)
            QelClientSenderProcessFir(sender, entry->sequenceNumber);
        QelClientSenderRemoveReference(sender);
    }
}

// After bandwidth feedback: the connection takes the ABA's round-trip time
// and the send bandwidth is divided again at once.
void FeedbackTail(QelClientMediaSession* session, QelMediaConnection* mc)
{
    // The round-trip time is copied under the ABA mutex, and the mutex is released before the
    // connection and the reallocation are called. The feedback must already have been given to the
    // ABA, or an old value would be passed on.
    uint32_t rtt;
    {
        QelMutexLocker lock(&session->aba.mutex);
        rtt = session->aba.rtt;
    }
    QelMediaConnectionSetRtt(mc, rtt);
    QelClientMediaSessionReallocate_(session);
}

} // namespace

// ---------------------------------------------------------------- notifications

void QelClientMediaSessionOnDecoderCreated_(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                            QelDecoder* decoder, void* remoteSourceUserData)
{
    // The result of Guarded is dropped here and in the three notifications that follow: with no
    // callback set, or with the session going, the event passes without a trace. The owner gets
    // its own userData first and then the data given when the source was registered.
    if (session->decoderCreated != nullptr)
        Guarded(session,
                [&] {
                    session->decoderCreated(session, sourceId, decoder, session->userData,
                                            remoteSourceUserData);
                });
}

void QelClientMediaSessionOnDecoderDestroyed_(QelClientMediaSession* session,
                                              QelRtpSourceId sourceId, QelDecoder* decoder,
                                              void* remoteSourceUserData)
{
    if (session->decoderDestroyed != nullptr)
        Guarded(session,
                [&]
                {
                    session->decoderDestroyed(session, sourceId, decoder, session->userData,
                                              remoteSourceUserData);
                });
}

void QelClientMediaSessionOnReceivedMedia_(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                           void* remoteSourceUserData, uint32_t payloadType,
                                           QelMediaFrame* frame)
{
    if (session->receivedMedia != nullptr)
        Guarded(session,
                [&]
                {
                    session->receivedMedia(session, sourceId, session->userData,
                                           remoteSourceUserData, payloadType, frame);
                });
}

void QelClientMediaSessionOnRemoteSourceRemoved_(QelClientMediaSession* session,
                                                 void* remoteSourceUserData)
{
    if (session->remoteSourceRemoved != nullptr)
        Guarded(session,
                [&] {
                    // The order differs from the other notifications: the remote source's data
                    // comes before the session's userData. No source id is passed, so the owner
                    // has to recognise the source by the data it registered.
                    session->remoteSourceRemoved(session, remoteSourceUserData, session->userData);
                });
}

// ---------------------------------------------------------------- remote sources

QelClientReceiver* QelClientMediaSessionRegisterRemoteSource(QelClientMediaSession* session,
                                                             const QelSource* source,
                                                             void* remoteSourceUserData)
{
    // The reference the receiver is born with passes to its primary map entry. The pointer
    // returned at the end carries no extra reference, so the caller must not remove one, and may
    // rely on the pointer only while the source stays registered.
    auto* receiver = static_cast<QelClientReceiver*>(
        QelAllocatorAllocate(session->allocator, sizeof(QelClientReceiver)));
    if (receiver == nullptr)
        return nullptr;
    if (QelClientReceiverConstruct(receiver, source, session, remoteSourceUserData,
                                   session->allocator) == nullptr)
    {
        QelAllocatorDeallocate(session->allocator, receiver, sizeof(QelClientReceiver));
        return nullptr;
    }
    bool inserted = false, secondaryFailed = false;
    {
        // Both ids go in under one hold of the lock, so no other thread can look up or unregister
        // the receiver while it is known by its primary id only.
        QelMutexLocker lock(&session->receiveLock);
        QelPair_QelRtpSourceId__QelClientReceiverPtr pair = {source->id, receiver};
        auto result =
            QelUnordered_QelRtpSourceId__QelClientReceiverPtrInsert(&session->receivers, &pair);
        inserted = result.second;
        // A secondary id equal to the primary gets no entry of its own, since it would collide
        // with the one just inserted. The second entry takes its own reference, and only once the
        // insert has succeeded.
        if (inserted && source->hasSecondaryId && source->secondaryId != source->id)
        {
            QelPair_QelRtpSourceId__QelClientReceiverPtr second = {source->secondaryId, receiver};
            if (QelUnordered_QelRtpSourceId__QelClientReceiverPtrInsert(&session->receivers,
                                                                        &second)
                    .second)
                QelClientReceiverAddReference(receiver);
            else
                secondaryFailed = true;
        }
    }
    // A primary id that is already taken makes the registration fail. The earlier receiver keeps
    // its entry, and no secondary entry was tried for the new one.
    if (!inserted)
    {
        QEL_LOG_ERROR(g_qelClientLog, "Remote source %u already registered.", source->id);
        // The new receiver never served: it goes without telling the owner.
        receiver->session = nullptr;
        QelClientReceiverRemoveReference(receiver);
        return nullptr;
    }
    // A clash on the secondary id is only logged. The receiver stays registered and is returned,
    // but packets with that secondary id go to the receiver that held it before.
    if (secondaryFailed)
        QEL_LOG_ERROR(g_qelClientLog, "Remote source %u already registered.", source->secondaryId);
    QEL_LOG_INFO(g_qelClientLog, "Remote source %u registered.",
                 source->hasSecondaryId ? source->secondaryId : source->id);
    return receiver;
}

void QelClientMediaSessionUnregisterRemoteSource(QelClientMediaSession* session,
                                                 QelRtpSourceId sourceId)
{
    // These two pointers stand for map references still to be dropped, not for two receivers: when
    // both are set they point to the same object.
    QelClientReceiver* receiver = nullptr;
    QelClientReceiver* secondary = nullptr;
    {
        QelMutexLocker lock(&session->receiveLock);
        ReceiverMap* map = &session->receivers;
        auto* node = QelUnordered_QelRtpSourceId__QelClientReceiverPtrFind(map, &sourceId);
        if (node == QelUnordered_QelRtpSourceId__QelClientReceiverPtrEnd(map))
        {
            QEL_LOG_WARNING(g_qelClientLog, "Cannot unregister remote source %u. Not found.",
                            sourceId);
            return;
        }
        receiver = node->value.second;
        QelUnordered_QelRtpSourceId__QelClientReceiverPtrErase(map, node);
        // This must happen before the map's references go, because the list holds a plain pointer
        // that would otherwise outlive the receiver.
        LeaveDecoderLru(session, receiver);
        const QelSource* source = &receiver->source;
        if (source->hasSecondaryId && source->secondaryId != source->id)
        {
            // Either id may be passed in, and the other one is worked out here. For a source with
            // ids 100 and 200, a call with 200 gives 100.
            const QelRtpSourceId other = sourceId == source->id ? source->secondaryId : source->id;
            auto* second = QelUnordered_QelRtpSourceId__QelClientReceiverPtrFind(map, &other);
            // The other id may belong to a different receiver if the secondary id clashed at
            // registration. Comparing the pointers keeps that receiver's entry in place.
            if (second != QelUnordered_QelRtpSourceId__QelClientReceiverPtrEnd(map) &&
                second->value.second == receiver)
            {
                QelUnordered_QelRtpSourceId__QelClientReceiverPtrErase(map, second);
                secondary = receiver;
                QEL_LOG_INFO(g_qelClientLog, "Remote secondary source %u unregistered.",
                             source->secondaryId);
            }
        }
        QEL_LOG_INFO(g_qelClientLog, "Remote source %u unregistered.", sourceId);
    }
    // The references are dropped after the lock is released, since the last one can end the
    // receiver's life and that work shouldn't run under receiveLock. Other holders, such as a
    // packet handler in progress, keep the receiver alive until they finish.
    if (secondary != nullptr)
        QelClientReceiverRemoveReference(secondary);
    QelClientReceiverRemoveReference(receiver);
}

void QelClientMediaSessionUnregisterAllRemoteSources(QelClientMediaSession* session)
{
    // An empty local map is swapped with the session's, so the lock covers only the swap and the
    // clearing of the list. From then on lookups in the session find nothing, while the old
    // receivers are released without the lock.
    ReceiverMap old;
    QelUnordered_QelRtpSourceId__QelClientReceiverPtrConstruct(
        &old, QelRtpSourceIdHash, 1, session->allocator, session->allocator);
    {
        QelMutexLocker lock(&session->receiveLock);
        QelUnordered_QelRtpSourceId__QelClientReceiverPtrSwap(&old, &session->receivers);
        QelList_QelClientReceiverPtr* list = &session->decoderLru;
        for (auto* it = QelList_QelClientReceiverPtrBegin(list);
             it != QelList_QelClientReceiverPtrEnd(list);
             it = QelList_QelClientReceiverPtrBegin(list))
        {
            // The marks are reset because a receiver may live on through a reference held
            // elsewhere, and must not keep the position of an erased node. The loop fetches the
            // first node anew each time, since the erase invalidates the current one.
            it->value->inRecentList = false;
            it->value->recentListPosition = nullptr;
            QelList_QelClientReceiverPtrErase(list, it);
        }
        session->decoderLruLength = 0;
    }
    for (auto* node = QelUnordered_QelRtpSourceId__QelClientReceiverPtrBegin(&old);
         node != QelUnordered_QelRtpSourceId__QelClientReceiverPtrEnd(&old);
         node = QelUnordered_QelRtpSourceId__QelClientReceiverPtrBegin(&old))
    {
        // The pointer and the id are read before the erase destroys the node. A receiver with two
        // ids comes up twice in this loop, is logged under each id, and loses one reference each
        // time.
        QelClientReceiver* receiver = node->value.second;
        QEL_LOG_INFO(g_qelClientLog, "Remote source %u unregistered.", node->value.first);
        QelUnordered_QelRtpSourceId__QelClientReceiverPtrErase(&old, node);
        QelClientReceiverRemoveReference(receiver);
    }
    QelUnordered_QelRtpSourceId__QelClientReceiverPtrDestruct(&old);
}

QelClientReceiver* QelClientMediaSessionGetRecvStream(QelClientMediaSession* session,
                                                      QelRtpSourceId sourceId)
{
    // Accepts a primary or a secondary id. A receiver comes back with a reference that the caller
    // must remove.
    return FindReceiver(session, sourceId);
}

QelClientReceiver* QelClientMediaSessionGetRecvStreamByPrimaryId(QelClientMediaSession* session,
                                                                 QelRtpSourceId sourceId,
                                                                 bool* outIsSecondary)
{
    // The flag is optional. It ends up true only when the id was found as a secondary one, so null
    // with false means that the id is unknown.
    if (outIsSecondary != nullptr)
        *outIsSecondary = false;
    QelClientReceiver* receiver = FindReceiver(session, sourceId);
    // The lookup has already taken a reference, which must be given back because a secondary match
    // returns no receiver.
    if (receiver != nullptr && receiver->source.id != sourceId)
    {
        if (outIsSecondary != nullptr)
            *outIsSecondary = true;
        QelClientReceiverRemoveReference(receiver);
        return nullptr;
    }
    return receiver;
}

bool QelClientMediaSessionClearDecoder(QelClientMediaSession* session, QelRtpSourceId sourceId)
{
    QelClientReceiver* receiver = FindReceiver(session, sourceId);
    if (receiver == nullptr)
        return false;
    // The return value tells whether the source is registered, not whether it had a decoder to
    // clear.
    QelClientReceiverClearDecoder(receiver);
    QelClientReceiverRemoveReference(receiver);
    return true;
}

bool QelClientMediaSessionGetClientReceiveStats(QelClientMediaSession* session,
                                                QelRtpSourceId sourceId,
                                                QelClientReceiveStats* stats)
{
    QelClientReceiver* receiver = FindReceiver(session, sourceId);
    // For an unknown source the caller's stats are left as they were.
    if (receiver == nullptr)
        return false;
    QelClientReceiverGetStats(receiver, stats);
    QelClientReceiverRemoveReference(receiver);
    return true;
}

bool QelClientMediaSessionGetMedia(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                   QelMedia* media)
{
    QelClientReceiver* receiver = FindReceiver(session, sourceId);
    if (receiver == nullptr)
        return false;
    // False therefore has two meanings: the source is unknown, or the receiver itself answered
    // false.
    const bool ok = QelClientReceiverGetMedia(receiver, media);
    QelClientReceiverRemoveReference(receiver);
    return ok;
}

bool QelClientMediaSessionGetDebugInfo(QelClientMediaSession* session, QelRtpSourceId sourceId,
                                       void* info)
{
    QelClientReceiver* receiver = FindReceiver(session, sourceId);
    if (receiver == nullptr)
        return false;
    const bool ok = QelClientReceiverGetDebugInfo(receiver, info);
    QelClientReceiverRemoveReference(receiver);
    return ok;
}

// ---------------------------------------------------------------- requests to remote senders

bool QelClientMediaSessionSendFir(QelClientMediaSession* session, uint32_t mediaType,
                                  QelRtpSourceId sourceId)
{
    QelMediaConnection* mc = QelClientMediaSessionFindMediaConnection(session, mediaType);
    // The owner's requestIntra callback takes precedence over RTCP. The connection sends the FIR
    // itself only when no callback is set and its profile is 2.
    if (mc != nullptr && QelMediaConnectionGetProfile_(mc) == 2 && session->requestIntra == nullptr)
        return QelMediaConnectionSendFir(mc, sourceId);
    bool answer = false;
    // The answer stays false when there is no callback or the guard refuses. A missing connection
    // doesn't prevent the request as long as the callback is set.
    if (session->requestIntra != nullptr)
        Guarded(session, [&] { answer = session->requestIntra(session, sourceId); });
    return answer;
}

// Expands to a complete function body, return included, and expects parameters called session and
// mediaType. When the media type has no connection, the && stops before the call and the function
// returns false.
#define QEL_SESSION_CONNECTION_CALL_(Name, Call, ...)                                              \
    QelMediaConnection* mc = QelClientMediaSessionFindMediaConnection(session, mediaType);         \
    return mc != nullptr && QelMediaConnection##Call(mc, __VA_ARGS__)

bool QelClientMediaSessionIsSendingFir(QelClientMediaSession* session, uint32_t mediaType,
                                       QelRtpSourceId sourceId)
{
    QEL_SESSION_CONNECTION_CALL_(IsSendingFir, IsSendingFir, sourceId);
}

bool QelClientMediaSessionClearFir(QelClientMediaSession* session, uint32_t mediaType,
                                   QelRtpSourceId sourceId)
{
    QEL_SESSION_CONNECTION_CALL_(ClearFir, ClearFir, sourceId);
}

bool QelClientMediaSessionSendNack(QelClientMediaSession* session, uint32_t mediaType,
                                   QelRtpSourceId sourceId, uint16_t sequenceNumber)
{
    QEL_SESSION_CONNECTION_CALL_(SendNack, SendNack, sourceId, sequenceNumber);
}

bool QelClientMediaSessionIsSendingNack(QelClientMediaSession* session, uint32_t mediaType,
                                        QelRtpSourceId sourceId, uint16_t sequenceNumber)
{
    QEL_SESSION_CONNECTION_CALL_(IsSendingNack, IsSendingNack, sourceId, sequenceNumber);
}

bool QelClientMediaSessionClearNack(QelClientMediaSession* session, uint32_t mediaType,
                                    QelRtpSourceId sourceId, uint16_t sequenceNumber)
{
    QEL_SESSION_CONNECTION_CALL_(ClearNack, ClearNack, sourceId, sequenceNumber);
}

bool QelClientMediaSessionClearNacks(QelClientMediaSession* session, uint32_t mediaType,
                                     QelRtpSourceId sourceId, uint16_t first, uint16_t last)
{
    QEL_SESSION_CONNECTION_CALL_(ClearNacks, ClearNacks, sourceId, first, last);
}

bool QelClientMediaSessionClearNacksBefore(QelClientMediaSession* session, uint32_t mediaType,
                                           QelRtpSourceId sourceId, uint16_t sequenceNumber)
{
    QEL_SESSION_CONNECTION_CALL_(ClearNacksBefore, ClearNacksBefore, sourceId, sequenceNumber);
}

bool QelClientMediaSessionSendNacksForSource(QelClientMediaSession* session, uint32_t mediaType,
                                             QelRtpSourceId sourceId, uint32_t count)
{
    QEL_SESSION_CONNECTION_CALL_(SendNacksForSource, SendNacksForSource, sourceId, count);
}
#undef QEL_SESSION_CONNECTION_CALL_

uint32_t QelClientMediaSessionGetRemoteSourceLossFraction(QelClientMediaSession* session,
                                                          uint32_t mediaType,
                                                          QelRtpSourceId sourceId)
{
    QelMediaConnection* mc = QelClientMediaSessionFindMediaConnection(session, mediaType);
    // Zero can mean no loss or no connection; callers can't tell the two apart.
    return mc != nullptr ? QelMediaConnectionGetLossFraction(mc, sourceId) : 0;
}

uint64_t QelClientMediaSessionGetNacksTransmitted(QelClientMediaSession* session,
                                                  uint32_t mediaType, QelRtpSourceId sourceId)
{
    QelMediaConnection* mc = QelClientMediaSessionFindMediaConnection(session, mediaType);
    return mc != nullptr ? QelMediaConnectionGetNacksTransmitted(mc, sourceId) : 0;
}

QelTime QelClientMediaSessionGetRtt(QelClientMediaSession* session)
{
    QelMutexLocker lock(&session->aba.mutex);
    // The cast comes before the multiplication so that the product is formed in QelTime. A stored
    // value of 50 is returned as 50000; in 32 bits the product would overflow from 4294968 up.
    return static_cast<QelTime>(session->aba.rtt) * 1000;
}

void QelClientMediaSessionSendAbaFeedback(void* context, uint32_t timestamp, uint32_t delay,
                                          uint32_t receiveRate, uint32_t lossEventRate,
                                          uint32_t abaDataRate, int32_t averageDelayDifference,
                                          uint32_t averageArrivalDifference, int32_t feedbackType)
{
    auto* session = static_cast<QelClientMediaSession*>(context);
    QelMediaConnection* mc = nullptr;
    // The session has one ABA for all its connections, so the feedback travels on just one of
    // them: the first that exists, in media type order. Without any connection it is dropped.
    for (uint32_t t = 0; t < QEL_CLIENT_MEDIA_TYPES && mc == nullptr; ++t)
        mc = session->connections[t];
    if (mc == nullptr)
        return;
    QelRtcpSession* rtcp = &QelMediaConnectionGetRtpSession(mc)->rtcp;
    // The type picks the message and with it the values that are sent. The old form leaves out the
    // two average differences, ALBR carries abaDataRate alone, and an unknown type sends nothing.
    switch (feedbackType)
    {
    case QEL_ABA_FEEDBACK_OLD:
        QelRtcpSessionSendOldAbaFeedback(rtcp, timestamp, delay, receiveRate, lossEventRate,
                                         abaDataRate);
        break;
    case QEL_ABA_FEEDBACK_ABAFB:
        QelRtcpSessionSendAbaFeedback(rtcp, timestamp, delay, receiveRate, lossEventRate,
                                      abaDataRate, averageDelayDifference,
                                      averageArrivalDifference);
        break;
    case QEL_ABA_FEEDBACK_ALBR:
        QelRtcpSessionSendAvailableLinkBitrate(rtcp, abaDataRate);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- RTP session handlers

void QelClientMediaSessionOnRtpReceived(QelRtpSession* rtpSession, const QelRtpHeader* header,
                                        const QelDataBuffer* packet, bool rtcpResult,
                                        const QelTransportPacketInfo* info)
{
    // From a successful enter on, the guard is held for the whole packet, so the owner's callbacks
    // below are called directly and not through Guarded. Each return after this point must leave
    // the guard first.
    QelMediaConnection* mc = ConnectionOf(rtpSession);
    QelClientMediaSession* session = SessionOf(mc);
    if (session == nullptr || !QelCallerGuardEnterCallback(&session->callerGuard))
        return;
    const uint64_t size = QelDataBufferGetLength(packet) + QelRtpHeaderGetEncodedLength(header);
    // The transport's own time stamp is preferred. The current time stands in when there is no
    // packet info or its time is unset, and the one value then serves all rate calculations for
    // this packet.
    const QelTime arrival = info != nullptr && info->callbackTime != QEL_TIME_INFINITE
                                ? info->callbackTime
                                : QelTimeGetCurrentMonotonicTime();
    // 1188 bytes of payload and a 12-byte header make a size of 1200, which counts as (1200 + 28)
    // * 8 = 9824 bits. The connection's receive rate is given the size without the 28 bytes.
    const uint64_t bits = (size + kIpUdpOverhead) * 8;
    QelMediaConnectionRtpPacketReceived(mc);
    QelMediaPayload payload;
    // A packet that can't be parsed has been reported to the connection but enters no bit rate.
    // The payload isn't destructed on this path because its construction failed.
    if (!QelMediaPayloadConstructFromPayload(&payload, header, packet, mc, session->allocator))
    {
        QelCallerGuardLeaveCallback(&session->callerGuard);
        return;
    }
    QelMediaConnectionUpdateRecvBitRate(mc, size, arrival);

    const QelMediaDescription* tfrc = QelMediaPayloadFindMediaDescriptionByFormat(
        &payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_TFRC));
    // The length is checked before the data is read as a header, since a shorter extension would
    // be read past its end. This runs ahead of the owner's callback, so packets the owner consumes
    // still reach the ABA.
    if (tfrc != nullptr && QelMediaDescriptionGetDataLen(tfrc) >= sizeof(QelTfrcExtensionHeader))
    {
        const QelMediaDescription* ssq = QelMediaPayloadFindMediaDescriptionByFormat(
            &payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_SESSION_SEQUENCE));
        // The session sequence is optional: when it is absent or shorter than four bytes, the ABA
        // gets a null pointer and the packet still counts.
        const uint32_t* sequence =
            ssq != nullptr && QelMediaDescriptionGetDataLen(ssq) >= sizeof(uint32_t)
                ? reinterpret_cast<const uint32_t*>(QelMediaDescriptionGetDataPtrConst(ssq))
                : nullptr;
        QelAbaRtpPacketReceived(&session->aba,
                                reinterpret_cast<const QelTfrcExtensionHeader*>(
                                    QelMediaDescriptionGetDataPtrConst(tfrc)),
                                sequence, arrival,
                                static_cast<uint32_t>(QelRateTrackerGetRateWithTime(
                                    &session->receiveRateTracker, arrival)),
                                info);
    }

    // Starts as the connection's type and is replaced by the receiver's own type once one is
    // found. The bandwidth manager at the end uses whichever was set last.
    uint32_t mediaType = QelMediaConnectionGetSourceType(mc);
    bool consumed = false;
    if (session->receivedRtp != nullptr)
        consumed = session->receivedRtp(session, header, packet, rtcpResult, session->userData);
    if (!consumed)
    {
        const QelRtpSourceId ssrc = QelRtpHeaderGetSourceId(header);
        QelClientReceiver* receiver = FindReceiver(session, ssrc);
        // The owner can register an unknown source from inside newSource and return true, after
        // which the lookup is repeated and this same packet is delivered. If it returns true
        // without registering, the second lookup fails and the warning is logged.
        if (receiver == nullptr && session->newSource != nullptr &&
            session->newSource(session, ssrc, mediaType, QelRtpHeaderGetPayloadType(header),
                               session->userData))
            receiver = FindReceiver(session, ssrc);
        if (receiver == nullptr)
            QEL_LOG_WARNING(g_qelClientLog, "Packet received for unknown source ID %lu",
                            static_cast<unsigned long>(ssrc));
        else
        {
            mediaType = QelClientReceiverGetSourceType(receiver);
            // A cache size of zero turns the limit off. The list is updated before the packet is
            // handed over, so the decoder to be evicted is destroyed before this receiver works on
            // the packet.
            if (session->decoderCacheSize != 0 &&
                (mediaType == kVideo || mediaType == kApplication))
                UpdateDecoderLru(session, receiver);
            QelClientReceiverReceivePacket(receiver, header, &payload);
            QelClientReceiverRemoveReference(receiver);
        }
    }
    // Comes last because the media type may have changed above. Packets that the owner consumed or
    // that had no receiver are counted as well.
    QelBandwidthManagerUpdateBitRate(&session->bandwidthManager, mediaType, 0, bits, arrival);
    QelMediaPayloadDestruct(&payload);
    QelCallerGuardLeaveCallback(&session->callerGuard);
}

void QelClientMediaSessionOnRtcpReceived(QelRtpSession* rtpSession, QelRtcpSubpacket* subpacket)
{
    QelMediaConnection* mc = ConnectionOf(rtpSession);
    QelClientMediaSession* session = SessionOf(mc);
    if (session == nullptr || !QelCallerGuardEnterCallback(&session->callerGuard))
        return;
    // Every case ends in a break that leads to the single leave at the bottom. A return from
    // inside the switch would leave the guard entered.
    switch (QelRtcpSubpacketGetType(subpacket))
    {
    case QEL_RTCP_SR:
    {
        QelRtcpSr* sr = QelRtcpSubpacketGetSr(subpacket);
        bool secondary;
        // The sender's part of the report is used only if its source is the primary id of a
        // registered receiver. The report blocks concern our own senders, so they are processed
        // even when the reporter is unknown.
        QelClientReceiver* receiver =
            QelClientMediaSessionGetRecvStreamByPrimaryId(session, sr->source, &secondary);
        if (receiver != nullptr)
        {
            QelClientReceiverProcessSenderReport(receiver, sr);
            QelClientReceiverRemoveReference(receiver);
        }
        ProcessReportBlocks(session, sr->source, &sr->reportBlocks);
        break;
    }
    case QEL_RTCP_RR:
    {
        QelRtcpRr* rr = QelRtcpSubpacketGetRr(subpacket);
        ProcessReportBlocks(session, rr->source, &rr->reportBlocks);
        break;
    }
    case QEL_RTCP_RTPFB:
    {
        QelRtcpRtpfb* rtpfb = QelRtcpSubpacketGetRtpfb(subpacket);
        const int fmt = QelRtcpRtpfbGetFeedbackMessageType(rtpfb);
        if (fmt == QEL_RTCP_RTPFB_NACK)
            ProcessNack(session, QelRtcpRtpfbGetNack(rtpfb));
        else if (fmt == QEL_RTCP_RTPFB_ABAFB)
        {
            // The ABA must take in the feedback first, because FeedbackTail reads the round-trip
            // time from it.
            QelAbaOldFeedbackReceived(&session->aba, QelRtcpRtpfbGetAbafb(rtpfb));
            FeedbackTail(session, mc);
        }
        break;
    }
    case QEL_RTCP_PSFB:
    {
        QelRtcpPsfb* psfb = QelRtcpSubpacketGetPsfb(subpacket);
        const int fmt = QelRtcpPsfbGetFeedbackMessageType(psfb);
        if (fmt == QEL_RTCP_PSFB_FIR)
            ProcessFir(session, QelRtcpPsfbGetFir(psfb));
        else if (fmt == QEL_RTCP_PSFB_AFB)
        {
            QelRtcpPsfbAfb* afb = QelRtcpPsfbGetAfb(psfb);
            if (QelRtcpPsfbAfbGetType(afb) == QEL_RTCP_PSFB_AFB_ABAFB)
            {
                QelAbaFeedbackReceived(&session->aba, QelRtcpPsfbAfbGetAbafb(afb));
                FeedbackTail(session, mc);
            }
            else if (QelRtcpPsfbAfbGetType(afb) == QEL_RTCP_PSFB_AFB_ALBR)
            {
                // The announced bit rate replaces the send bandwidth directly. Unlike the ABAFB
                // branch, this one doesn't call FeedbackTail, so it sets no round-trip time and
                // starts no new division of the bandwidth.
                QelMutexLocker lock(&session->aba.mutex);
                session->aba.sendBandwidth = QelRtcpPsfbAfbGetAlbr(afb)->availableLinkBitRate;
            }
        }
        break;
    }
    default:
        break;
    }
    QelCallerGuardLeaveCallback(&session->callerGuard);
}

void QelClientMediaSessionOnNetworkError(QelRtpSession* rtpSession, int32_t socketStatus, bool a,
                                         bool b)
{
    QelClientMediaSession* session = SessionOf(ConnectionOf(rtpSession));
    // The callback is checked before the guard is entered, so without one the error is ignored at
    // no cost. The owner gets the socket status as text, not as a number.
    if (session == nullptr || session->networkError == nullptr)
        return;
    Guarded(session,
            [&]
            {
                session->networkError(
                    session, QelSocketStatusToStr(static_cast<QelSocketStatus>(socketStatus)), a, b,
                    session->userData);
            });
}

void QelClientMediaSessionOnStartupProgress(QelRtpSession* rtpSession, bool, bool)
{
    // Both flags are ignored: any progress is just a reason for the connection to bring its state
    // up to date.
    QelMediaConnection* mc = ConnectionOf(rtpSession);
    if (mc != nullptr)
        QelMediaConnectionUpdateConnection_(mc);
}

void QelClientMediaSessionOnSetDestinationComplete(QelRtpSession* rtpSession, bool complete)
{
    QelMediaConnection* mc = ConnectionOf(rtpSession);
    QelClientMediaSession* session = SessionOf(mc);
    if (session == nullptr)
        return;
    if (!complete)
    {
        if (session->connectivityCheckFailed == nullptr)
            return;
        uint32_t mediaType = MediaTypeOf(session, mc);
        // The owner is told QEL_CLIENT_MEDIA_TYPES instead of a real media type when the
        // connection has no remoteConnection, the same value that an unlisted connection gets. The
        // callback must expect this value and not use it as an index.
        if (mediaType < QEL_CLIENT_MEDIA_TYPES && mc->remoteConnection == nullptr)
            mediaType = QEL_CLIENT_MEDIA_TYPES;
        Guarded(session,
                [&] { session->connectivityCheckFailed(session, mediaType, session->userData); });
        return;
    }
    size_t size = 0;
    // The buffer is only ever raised here: one that is already large enough stays as it is, and so
    // does one whose size can't be read.
    if (QelRtpSessionGetRtpReceiveBufferSize(rtpSession, &size) &&
        size < session->rtpReceiveBufferSize)
        QelRtpSessionSetRtpReceiveBufferSize(rtpSession, session->rtpReceiveBufferSize);
    const uint32_t mediaType = MediaTypeOf(session, mc);
    // A precedence of -1 means that none was set, and the connection keeps what it has. The
    // comparison comes first because an unlisted connection would index past the array.
    if (mediaType < QEL_CLIENT_MEDIA_TYPES && session->precedence[mediaType][3] != -1)
        QelMediaConnectionSetRtcpPrecedence(mc, session->precedence[mediaType][3]);
    // From now on frames for this connection are encoded; encoder threads
    // read the flag without the session's lock.
    std::atomic_ref<bool>(mc->connected).store(true, std::memory_order_relaxed);
    // Runs after the flag is stored, so the update already finds the connection marked as
    // connected.
    QelMediaConnectionUpdateConnection_(mc);
}
