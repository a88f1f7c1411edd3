// The client sender's answers to RTCP feedback: retransmissions from the
// packet cache (on the retransmission stream when negotiated, else as the
// original packet), intra pictures for FIRs and for packets the cache no
// longer holds, and the receiver reports' loss and round-trip figures.
#include "QelClientSenderFeedback.h"

#include <atomic>
#include <cinttypes>

#include "QelClientLogInternal.h"
#include "QelClientMediaSession.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/MediaPayload/QelRtxPacket.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// QelTime counts nanoseconds, so these divisors split a time into whole units and a remainder for
// the log lines.
constexpr int64_t kMillisecond = 1000000;
constexpr int64_t kSecond = 1000000000;
constexpr uint32_t kRetransmissionPriority = 2;
constexpr uint32_t kRetransmissionDropCategory = 0;

// The bandwidth adjustment's round-trip time in ns, unclamped.
QelTime AbaRtt(QelClientSender* sender)
{
    // Without a session the result is 0, which ClampedRtt raises to its minimum.
    if (sender->session == NULL)
        return 0;
    // The NACK and FIR paths get here with the sender's mutex held, so this mutex nests inside it.
    // Code holding this one must not go on to take the sender's mutex.
    QelAba* aba = &sender->session->aba;
    QelMutexLocker lock(&aba->mutex);
    // The stored figure is in microseconds: 50000 becomes 50000000 ns, or 50 ms.
    return static_cast<QelTime>(aba->rtt) * 1000;
}

// Bounds the round-trip time used to recognise repeated requests. The lower bound matters most:
// with a round trip of 0, a NACK arriving just after a retransmission would trigger another one.
QelTime ClampedRtt(QelClientSender* sender)
{
    const QelTime rtt = AbaRtt(sender);
    return rtt < QEL_CLIENT_SENDER_MIN_RTT   ? QEL_CLIENT_SENDER_MIN_RTT
           : rtt > QEL_CLIENT_SENDER_MAX_RTT ? QEL_CLIENT_SENDER_MAX_RTT
                                             : rtt;
}

long long Ms(QelTime t)
{
    return static_cast<long long>(t / kMillisecond);
}

// Pairs with Ms in the "%lld.%06ld" formats. The remainder runs up to 999999, hence six padded
// digits: 12045678 ns gives 12 and 45678, printed as 12.045678.
long SubMs(QelTime t)
{
    return static_cast<long>(t % kMillisecond);
}

unsigned Seconds(QelTime t)
{
    return static_cast<unsigned>(t / kSecond);
}

// Pairs with Seconds in "%u.%09u", where the padding keeps leading zeros: 5000000042 ns prints as
// 5.000000042.
unsigned SubSeconds(QelTime t)
{
    return static_cast<unsigned>(t % kSecond);
}

// What a retransmission is sent with; every member is released by Release.
struct Retransmission
{
    QelRtpHeader header;
    QelDataBuffer payload;
    QelDataBuffer extension;
    // Each flag is set once its member has been constructed, so Release can clean up after a build
    // that stopped halfway or never began.
    bool hasHeader = false;
    bool hasPayload = false;
    bool hasExtension = false;
};

// Destroys what was built, in reverse order of construction. The flags are not cleared, so call it
// once per object.
void Release(Retransmission* rtx)
{
    if (rtx->hasExtension)
        QelDataBufferDestruct(&rtx->extension);
    if (rtx->hasPayload)
        QelDataBufferDestruct(&rtx->payload);
    if (rtx->hasHeader)
        QelRtpHeaderDestruct(&rtx->header);
}

// Builds the retransmission of a cached entry; under the sender's mutex.
// False (logged) when the RTX payload cannot be encoded.
bool Build(QelClientSender* sender, QelRtpPacketCacheEntry* entry, uint16_t seq,
           Retransmission* out)
{
    // The entry belongs to the cache and may be used only under the mutex, while the send happens
    // after it is released. Everything the send needs is therefore constructed in out.
    QelRtpHeader* cached = QelRtpPacketCacheEntryGetRtpHeader(entry);
    QelMediaPayload* payload = QelRtpPacketCacheEntryGetMediaPayload(entry);
    QelMediaDescription* packet = QelMediaPayloadFindMediaDescriptionByFormat(
        payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET));
    // This exit and the failed header copies below return false without a log line. The caller
    // then sends nothing and asks for no intra picture.
    if (packet == NULL)
        return false;
    const QelDataBuffer* original = QelMediaDescriptionGetDataConst(packet);
    if (sender->rtxMedia != NULL)
    {
        // The retransmission stream has its own sender state, so the resent packet gets a header
        // from that stream rather than the cached one. The increment is 0 because the timestamp is
        // overwritten with the cached packet's just below.
        const QelRtpHeader* next = QelRtpSenderGetNextPacket(
            &sender->secondaryRtpSender,
            static_cast<uint8_t>(QelMediaGetPayloadType(sender->rtxMedia)), 0,
            QelRtpHeaderHasMarker(cached));
        if (next == NULL || QelRtpHeaderConstructCopy(&out->header, next) == NULL)
            return false;
        out->hasHeader = true;
        QelRtpHeaderSetTimestamp(&out->header, QelRtpHeaderGetTimestamp(cached));
        QelRtxPacket rtx;
        // The header now carries the retransmission stream's number, so the original sequence
        // number has to travel in the RTX payload for the receiver to put the packet back in its
        // place.
        QelRtxPacketConstruct(&rtx, QelRtpHeaderGetSequenceNumber(cached), original);
        QelDataBufferConstruct(&out->payload, 0, sender->allocator);
        // Set before encoding, so that the failure return below still leaves the buffer to
        // Release.
        out->hasPayload = true;
        const bool encoded = QelRtxPacketEncodePayload(&rtx, &out->payload, sender->allocator);
        // Destroyed before the result is tested, so both outcomes clean it up.
        QelRtxPacketDestruct(&rtx);
        if (!encoded)
        {
            QEL_LOG_INFO(g_qelClientSenderLog,
                         "Ignoring NACK for packet %i (source %u): Unable to encode RTX payload",
                         seq, sender->source.id);
            return false;
        }
    }
    else
    {
        QEL_LOG_INFO(g_qelClientSenderLog, "Not using RTX for sending retx packets");
        // Without a retransmission stream the packet goes out again under its cached header, with
        // the same sequence number and timestamp as the first time.
        if (QelRtpHeaderConstructCopy(&out->header, cached) == NULL)
            return false;
        out->hasHeader = true;
        QelDataBufferConstructCopy(&out->payload, original);
        out->hasPayload = true;
    }
    QelMediaDescription* extension = QelMediaPayloadFindMediaDescriptionByFormat(
        payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_RETRANSMISSION_HEADER));
    if (extension != NULL)
    {
        // The extension is optional. An empty one is logged and left out, and the packet is still
        // sent.
        if (QelDataBufferGetCapacity(QelMediaDescriptionGetDataConst(extension)) > 0)
        {
            QelDataBufferConstructCopy(&out->extension, QelMediaDescriptionGetDataConst(extension));
            out->hasExtension = true;
        }
        else
            QEL_LOG_ERROR(g_qelClientSenderLog,
                          "Error constructing extension header for cached packet");
    }
    return true;
}

} // namespace

// Decides under the sender's mutex what a NACK deserves, recording it in askIntra or send, and
// acts after the mutex is released. At most one of the two is set; a request that is ignored sets
// neither. The encoder reference taken first is held to the end, and a NACK that finds no encoder
// is not counted.
void QelClientSenderProcessNack(QelClientSender* sender, uint16_t seq)
{
    QelEncoder* encoder = QelClientSenderCheckOutEncoder(sender);
    if (encoder == NULL)
    {
        QEL_LOG_INFO(g_qelClientSenderLog, "Received NACK prior to encoder selection");
        return;
    }
    // Asked before the mutex is taken, because codecs call into the sender under their own locks.
    // The encoder thus hears of each NACK that gets this far, even one the cache checks later
    // ignore.
    const bool wanted = QelEncoderProcessNack(encoder, seq);
    const uint32_t id = sender->source.id;
    bool askIntra = false, send = false;
    Retransmission rtx;
    {
        QelMutexLocker lock(&sender->mutex);
        ++sender->stats.nacksRcvd;
        QelRtpPacketCache* cache = &sender->packetCache;
        QelRtpPacketCacheEntry* entry = QelRtpPacketCacheGetEntry(cache, seq);
        if (entry == NULL)
        {
            const uint16_t first = QelRtpPacketCacheGetFirstSeqNo(cache);
            const uint16_t last = QelRtpPacketCacheGetLastSeqNo(cache);
            const uint16_t size = static_cast<uint16_t>(QelRtpPacketCacheGetSize(cache));
            const QelRtpPacketCacheEntry* firstEntry = QelRtpPacketCacheGetEntry(cache, first);
            // Sequence numbers wrap at 65536, so order is the sign of the 16-bit difference. With
            // first 65530, seq 65520 gives -10 and lies before it, while seq 5 gives 11 and lies
            // after it.
            const bool beforeFirst = static_cast<int16_t>(static_cast<uint16_t>(seq - first)) < 0;
            // True when seq is newer than last - size. With last 1000 and size 512 the limit is
            // 488: seq 600 gives -112, true; seq 400 gives 88, false. If first is 900, seq 600 is
            // ignored as older than the stream start, while seq 400 is ignored only if the first
            // entry opens a stream and otherwise leads to an intra picture.
            const bool afterWindow =
                static_cast<int16_t>(static_cast<uint16_t>(last - size - seq)) < 0;
            if (beforeFirst &&
                (afterWindow ||
                 (firstEntry != NULL && QelRtpPacketCacheEntryGetFirstInStream(firstEntry))))
                QEL_LOG_INFO(g_qelClientSenderLog,
                             "Received NACK for packet %i for source %u: before most recent stream "
                             "start packet %i.  Ignoring.",
                             seq, id, first);
            else
            {
                QEL_LOG_INFO(g_qelClientSenderLog,
                             "Received NACK for packet %i for source %u: not tracked in sender "
                             "cache.  Telling encoder to send Intra.",
                             seq, id);
                askIntra = true;
            }
        }
        else
        {
            QEL_LOG_INFO(g_qelClientSenderLog, "Received NACK for packet %i for source %u", seq,
                         id);
            const QelTime now = QelTimeGetCurrentMonotonicTime();
            const QelTime rtt = ClampedRtt(sender);
            const QelTime age = now - QelRtpPacketCacheEntryGetCacheTime(entry);
            const QelTime retransmitted = QelRtpPacketCacheEntryGetRetransmitTime(entry);
            // Tested before the entry is marked as nacked, so a NACK for a packet still waiting to
            // go out raises nacksRcvd but not distinctNacksRcvd.
            if (QelRtpPacketCacheEntryGetQueued(entry))
                QEL_LOG_INFO(g_qelClientSenderLog,
                             "Ignoring NACK for packet %i for source %u: packet is currently in "
                             "leaky bucket queue.",
                             seq, id);
            else
            {
                // The flag lives in the cache entry, so three NACKs for one packet that is not
                // queued add 3 to nacksRcvd and 1 here.
                if (!QelRtpPacketCacheEntryGetNacked(entry))
                {
                    ++sender->stats.distinctNacksRcvd;
                    QelRtpPacketCacheEntrySetNacked(entry, true);
                }
                // An entry can exist without its packet being stored. There is nothing to resend
                // then, and no intra picture is requested either.
                if (!QelRtpPacketCacheEntryIsStored(entry))
                    QEL_LOG_INFO(g_qelClientSenderLog,
                                 "Ignoring NACK for packet %i for source %u: packet was not cached "
                                 "when transmitted.",
                                 seq, id);
                else if (!wanted)
                    QEL_LOG_INFO(g_qelClientSenderLog,
                                 "Ignoring NACK for packet %i for source %u: encoder plug-in "
                                 "indicated NACK not necessary.",
                                 seq, id);
                else if (age > QEL_CLIENT_SENDER_MAX_PACKET_CACHE_TIME)
                {
                    QEL_LOG_INFO(g_qelClientSenderLog,
                                 "NACK-ed packet %i (source %u)was initially sent %lld.%06ld ms "
                                 "ago (MaxPacketCacheTime=%lld.%06ld ms). Telling encoder to send "
                                 "Intra.",
                                 seq, id, Ms(age), SubMs(age),
                                 Ms(QEL_CLIENT_SENDER_MAX_PACKET_CACHE_TIME),
                                 SubMs(QEL_CLIENT_SENDER_MAX_PACKET_CACHE_TIME));
                    askIntra = true;
                }
                else if (retransmitted != QEL_TIME_INFINITE && retransmitted + rtt > now)
                    QEL_LOG_INFO(g_qelClientSenderLog,
                                 "Ignoring NACK for packet %i (source %u): Last retransmitted "
                                 "%lld.%06ld ms ago, rtt = %lld.%06ld ms",
                                 seq, id, Ms(now - retransmitted), SubMs(now - retransmitted),
                                 Ms(rtt), SubMs(rtt));
                else if (Build(sender, entry, seq, &rtx))
                {
                    if (retransmitted == QEL_TIME_INFINITE)
                        QEL_LOG_INFO(g_qelClientSenderLog,
                                     "Received NACK for packet %i, source %u: not previously "
                                     "retransmitted.  Retransmitting.",
                                     seq, id);
                    else
                        QEL_LOG_INFO(g_qelClientSenderLog,
                                     "Received NACK for packet %i, source %u: Last retransmitted "
                                     "%lld.%06ld ms ago, rtt = %lld.%06ld ms.  Retransmitting "
                                     "again.",
                                     seq, id, Ms(now - retransmitted), SubMs(now - retransmitted),
                                     Ms(rtt), SubMs(rtt));
                    send = true;
                }
            }
        }
    }
    // The encoder and the send path are called with the sender's mutex
    // released: the send path takes it again, codecs call in under their own
    // locks.
    if (askIntra)
        QelEncoderSendIntra(encoder);
    // The copy is not cached again, and seq is passed separately because an RTX header carries a
    // different number. The retransmit time checked above is recorded through
    // QelClientSenderSetPacketRetransmitTime.
    if (send)
        QelClientSenderSend(sender, &rtx.header, rtx.hasExtension ? &rtx.extension : NULL,
                            &rtx.payload, NULL, QEL_TIME_INFINITE, false, false, false,
                            kRetransmissionPriority, kRetransmissionDropCategory, seq, false);
    Release(&rtx);
    QelClientSenderCheckInEncoder(sender, encoder);
}

// Honours a FIR only if the source is enabled, no intra is queued and the request is not a repeat.
// Requests turned away leave firsRcvd unchanged.
void QelClientSenderProcessFir(QelClientSender* sender, uint8_t firSequenceNumber)
{
    QelEncoder* encoder = QelClientSenderCheckOutEncoder(sender);
    if (encoder == NULL)
    {
        QEL_LOG_INFO(g_qelClientSenderLog, "Received FIR Request prior to encoder selection");
        return;
    }
    const uint32_t id = sender->source.id;
    bool honour = false;
    QelTime now = 0, rtt = 0;
    {
        QelMutexLocker lock(&sender->mutex);
        if (!std::atomic_ref<bool>(sender->enabled).load(std::memory_order_relaxed))
            QEL_LOG_INFO(g_qelClientSenderLog,
                         "Ignoring FIR Request ssrc:%u seq:%u: source is not enabled", id,
                         firSequenceNumber);
        else if (sender->queuedIntraCount != 0)
            QEL_LOG_INFO(g_qelClientSenderLog,
                         "Ignoring FIR Request ssrc:%u seq:%u: %lu Intra slices already queued for "
                         "source",
                         id, firSequenceNumber,
                         static_cast<unsigned long>(sender->queuedIntraCount));
        else
        {
            now = QelTimeGetCurrentMonotonicTime();
            rtt = ClampedRtt(sender);
            // A repeat has the last honoured number and comes within two round trips of
            // lastIntraTime. At 100 ms, the same number is ignored after 150 ms and honoured after
            // 250 ms. firSeen is needed because any 8-bit value is a valid first number.
            if (sender->firSeen && sender->lastFirSequence == firSequenceNumber &&
                now - sender->lastIntraTime <= 2 * rtt)
                QEL_LOG_INFO(g_qelClientSenderLog,
                             "Ignoring retransmission of FIR Request ssrc:%u seq:%u time:%u.%09u "
                             "lastFirTime=%u.%09u rtt:%u.%09u",
                             id, firSequenceNumber, Seconds(now), SubSeconds(now),
                             Seconds(sender->lastIntraTime), SubSeconds(sender->lastIntraTime),
                             Seconds(rtt), SubSeconds(rtt));
            else
            {
                // Recorded before the mutex is released, so a repeat handled on another thread is
                // recognised even before the encoder has been called.
                sender->firSeen = true;
                sender->lastFirSequence = firSequenceNumber;
                sender->lastIntraTime = now;
                ++sender->stats.firsRcvd;
                honour = true;
            }
        }
    }
    if (honour)
    {
        QelEncoderSendIntra(encoder);
        QEL_LOG_INFO(
            g_qelClientSenderLog, "Received FIR Request ssrc:%u seq:%u time:%u.%09u rtt:%u.%09u",
            id, firSequenceNumber, Seconds(now), SubSeconds(now), Seconds(rtt), SubSeconds(rtt));
    }
    QelClientSenderCheckInEncoder(sender, encoder);
}

// The statistics are updated even when no encoder is installed. The encoder receives the block as
// it arrived, outside the mutex.
void QelClientSenderProcessReceiverReport(QelClientSender* sender, uint32_t reporterSsrc,
                                          const QelRtcpReportBlock* block)
{
    QelEncoder* encoder = QelClientSenderCheckOutEncoder(sender);
    {
        const QelTime rtt = AbaRtt(sender);
        QelMutexLocker lock(&sender->mutex);
        sender->stats.mediaRoundTripTime = rtt;
        sender->stats.lossFraction = block->lossFraction;
        // The cumulative loss is a signed 24-bit count.
        uint32_t lost = block->packetsLost & 0xFFFFFFu;
        // Extends the sign to 32 bits: 0xFFFFFE becomes 0xFFFFFFFE, which is -2 when read as
        // signed, while 5 stays 5. Duplicates can make the count negative.
        if (lost & 0x800000u)
            lost |= 0xFF000000u;
        sender->stats.packetsLost = lost;
    }
    if (encoder != NULL)
    {
        QelEncoderProcessReceiverReport(encoder, reporterSsrc, block);
        QelClientSenderCheckInEncoder(sender, encoder);
    }
}

// ---------------------------------------------------------------- cache bookkeeping of the send
// path

bool QelClientSenderSetPacketRetransmitTime(QelClientSender* sender, uint16_t sequenceNumber,
                                            QelTime time)
{
    QEL_ASSERT(sender != NULL);
    QelMutexLocker lock(&sender->mutex);
    QelRtpPacketCacheEntry* entry = QelRtpPacketCacheGetEntry(&sender->packetCache, sequenceNumber);
    if (entry == NULL)
        return false;
    // Must be tested before the new time is stored, since the infinite value is what marks a first
    // retransmission.
    if (QelRtpPacketCacheEntryGetRetransmitTime(entry) == QEL_TIME_INFINITE)
        ++sender->stats.distinctPacketsRetransmitted;
    QelRtpPacketCacheEntrySetRetransmitTime(entry, time);
    return true;
}

// While the flag is set, NACKs for this packet are ignored, so it has to be cleared once the
// packet leaves the queue.
bool QelClientSenderSetPacketQueued(QelClientSender* sender, uint16_t sequenceNumber, bool queued)
{
    QelMutexLocker lock(&sender->mutex);
    return QelRtpPacketCacheSetQueued(&sender->packetCache, sequenceNumber, queued);
}

bool QelClientSenderSetLastIntraTime(QelClientSender* sender, QelTime time)
{
    QelMutexLocker lock(&sender->mutex);
    // Also restarts the two-round-trip window in which QelClientSenderProcessFir drops a repeated
    // FIR.
    sender->lastIntraTime = time;
    return true;
}

uint64_t QelClientSenderGetQueuedIntraCount(QelClientSender* sender)
{
    QelMutexLocker lock(&sender->mutex);
    return sender->queuedIntraCount;
}

bool QelClientSenderIncrementQueuedIntraCount(QelClientSender* sender)
{
    QelMutexLocker lock(&sender->mutex);
    // Needs a matching decrement: FIRs are ignored for as long as the count is above 0.
    ++sender->queuedIntraCount;
    return true;
}

bool QelClientSenderDecrementQueuedIntraCount(QelClientSender* sender)
{
    QelMutexLocker lock(&sender->mutex);
    // The count is unsigned, so going below 0 would wrap to a huge value and FIRs would keep being
    // ignored.
    QEL_ASSERT(sender->queuedIntraCount != 0);
    --sender->queuedIntraCount;
    return true;
}
