// The client sender's packet path: from one coded packet of the encoder to
// the media session, with the energy element, ULP FEC on the secondary
// stream, the nominal-rate registration and the retransmission cache.
//
// Locks: the sender's mutex guards the header templates, the FEC grouping,
// the counters and the cache; it is released around every call into the
// session and the encoder, which may come back into this sender.
#include <atomic>
#include <cstring>

#include "QelClientLogInternal.h"
#include "QelClientMediaSession.h"
#include "QelClientSender.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/MediaPayload/QelOwnExtensionHeaders.h"
#include "SDK/Qel/MediaPayload/QelRtpExtensionHeader.h"

namespace
{

// Compared with the source type in this path and also passed as the media type when looking up the
// audio connection.
constexpr int kAudio = 1;
// The largest uint32_t value, so it wins the maximum taken in RegisterNominalRate and an unknown
// bandwidth stays unknown there.
constexpr uint32_t kUnknownRate = 0xFFFFFFFFu;
// Room for the energy element and, on protected packets, the session's
// TFRC and session-sequence placeholders.
constexpr QelSizeT kExtensionCapacity = 32;

const char* TrueFalse(bool value)
{
    return value ? "true" : "false";
}

const char* TF(bool value)
{
    return value ? "T" : "F";
}

// The energy element under the audio connection's ID, when it sends one.
// Levels are clamped into what the element carries (0 down to -127).
void AddEnergyElement(QelClientSender* sender, QelRtpExtensionHeader* body)
{
    // Runs without the sender's mutex, since it calls into the session. When there is no audio
    // connection the body stays empty and the packet is still sent.
    QelMediaConnection* mc = QelClientMediaSessionFindConnection(sender->session, kAudio);
    if (mc == NULL)
        return;
    // An ID at or above QEL_OWN_EXTENSION_ID_NONE means the connection has no ID for this element,
    // so nothing is added.
    const uint8_t id = QelMediaConnectionGetTxRtpExtension(mc, QEL_OWN_EXTENSION_ENERGY);
    if (id >= QEL_OWN_EXTENSION_ID_NONE)
        return;
    int32_t level = QelClientSenderGetEnergy(sender);
    // The clamp also makes the narrowing to int8_t below lossless: a level of 5 becomes 0, -40
    // stays, and -200 becomes -127.
    level = level > 0 ? 0 : level < -127 ? -127 : level;
    QelEnergyExtensionHeader energy;
    if (QelEnergyExtensionHeaderConstruct(&energy, static_cast<int8_t>(level),
                                          QelClientSenderGetSpeechDetected(sender)) == NULL)
        return;
    // A failed append is only logged. The caller gets no result and sends the packet with whatever
    // the body holds.
    if (!QelEnergyExtensionHeaderAppendToRtpExtensionHeader(&energy, body, id))
        QEL_LOG_ERROR(g_qelClientSenderLog, "Unable to add the energy header extension");
    QelEnergyExtensionHeaderDestruct(&energy);
}

// The next header of the secondary stream for a FEC packet: the FEC format's
// payload type and a timestamp advanced by the time since the previous FEC
// packet in that format's clock. False when no FEC format is known.
bool NextFecHeader(QelClientSender* sender, QelRtpHeader* header)
{
    // Held to the end of the function, because the FEC format, the last send time and the
    // secondary RTP sender have to be read and advanced as one step.
    QelMutexLocker lock(&sender->mutex);
    if (sender->fecMedia == NULL)
        return false;
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    uint32_t ticks = 0;
    // A zero last send time marks that no FEC packet has been stamped yet, so the first one
    // advances the timestamp by 0 ticks.
    if (sender->lastFecSendTime != 0)
    {
        // Times are in nanoseconds. Multiplying before dividing keeps the fraction of a second: 20
        // ms at a 90000 Hz clock is 20000000 * 90000 / 1000000000 = 1800 ticks.
        const uint64_t elapsed = static_cast<uint64_t>(now - sender->lastFecSendTime);
        ticks =
            static_cast<uint32_t>(elapsed * QelMediaGetClockRate(sender->fecMedia) / 1000000000ull);
    }
    sender->lastFecSendTime = now;
    const QelRtpHeader* next = QelRtpSenderGetNextPacket(
        &sender->secondaryRtpSender, static_cast<uint8_t>(QelMediaGetPayloadType(sender->fecMedia)),
        ticks, false);
    // The header is copied into the caller's storage while the mutex is still held, so the caller
    // doesn't depend on the returned pointer after the unlock.
    return next != NULL && QelRtpHeaderAssign(header, next) != NULL;
}

// Sends the FEC packets a media packet completed; the bytes the session took.
uint32_t SendCompletedFec(QelClientSender* sender, QelList_QelSharedPtr_QelUlpFecPacket* completed,
                          const QelDataBuffer* extension, const QelEncoderPacketMetaData* metaData,
                          uint16_t mediaSequence)
{
    // Adds up what each send returned. A FEC packet that can't be prepared is skipped and adds
    // nothing, and the loop goes on with the next one.
    uint32_t bytes = 0;
    // Decides when the FEC payload is written: audio encodes it here, other media hand the FEC
    // packet itself down with the send.
    const bool audio = sender->source.type == kAudio;
    for (QelList_QelSharedPtr_QelUlpFecPacketIterator it =
             QelList_QelSharedPtr_QelUlpFecPacketBegin(completed);
         it != QelList_QelSharedPtr_QelUlpFecPacketEnd(completed);
         QelList_QelSharedPtr_QelUlpFecPacketIteratorIncrement(&it))
    {
        QelSharedPtr_QelUlpFecPacket* shared =
            QelList_QelSharedPtr_QelUlpFecPacketIteratorContentOf(&it);
        const QelUlpFecPacket* fec = QelSharedPtr_QelUlpFecPacketGet(shared);
        QelRtpHeader header;
        if (fec == NULL || QelRtpHeaderConstruct(&header, sender->allocator) == NULL)
            continue;
        // Takes and releases the sender's mutex inside, so it must not be held by the caller. On
        // failure only the header exists yet and needs destructing.
        if (!NextFecHeader(sender, &header))
        {
            QelRtpHeaderDestruct(&header);
            continue;
        }
        QelDataBuffer payload;
        // A list for this one packet. It is filled only in the shaped branch, and the send gets
        // NULL instead of it for audio.
        QelList_QelSharedPtr_QelUlpFecPacket one;
        QelList_QelSharedPtr_QelUlpFecPacketConstructDefault(&one, sender->allocator);
        bool ready;
        if (audio)
        {
            // Audio is sent at once: the FEC payload is final now.
            ready = QelDataBufferConstruct(&payload, 0, sender->allocator) != NULL;
            ready = ready && QelUlpFecPacketEncodePayload(fec, &payload, sender->allocator);
        }
        else
        {
            // Shaped media: the payload is written when the packet leaves the
            // shaper, after the media packets it protects went out.
            const QelSizeT length = QelUlpFecPacketGetEncodedLength(fec);
            // The buffer is given its full encoded length now although its content comes later, so
            // the length that QelClientSenderSend adds to the byte statistics is already the final
            // one.
            ready = QelDataBufferConstruct(&payload, length, sender->allocator) != NULL;
            ready = ready && QelDataBufferSetLength(&payload, length);
            ready = ready && QelList_QelSharedPtr_QelUlpFecPacketPushBack(&one, shared);
        }
        // FEC packets go out uncached and not marked intra, but keep the media packet's
        // intraStart, precedence and drop category. They carry that packet's sequence number as
        // the cache sequence, and the last argument is false so they can't restart the
        // nominal-rate registration.
        if (ready)
            bytes += QelClientSenderSend(sender, &header, extension, &payload, audio ? NULL : &one,
                                         metaData->elapsedTime, false, false,
                                         metaData->intraStart != 0, metaData->precedenceClass,
                                         metaData->dropCategory, mediaSequence, false);
        QelList_QelSharedPtr_QelUlpFecPacketDestruct(&one);
        QelDataBufferDestruct(&payload);
        QelRtpHeaderDestruct(&header);
    }
    return bytes;
}

// Registers the encoder's nominal rate with the bandwidth estimation once
// (again after a codec flagged a change). Called with the mutex held; it is
// released around the queries, which take the session's lock. Only this
// sender's own encoder is asked, on the thread that delivers its packets:
// the other senders count with the rate they cached, since asking their
// encoders from here waits for their locks, and two encoders that register
// at once would each hold the lock the other waits for.
void RegisterNominalRate(QelClientSender* sender, bool flag)
{
    // A flagged change only clears the mark. The registration below then runs again in this same
    // call, provided there is a session.
    if (flag)
        sender->nominalRateRegistered = false;
    if (sender->nominalRateRegistered || sender->session == NULL)
        return;
    // The caller's locker still owns this mutex and will unlock it at the end of its scope, so
    // every return after this point must come after the matching lock below.
    QelMutexUnlock(&sender->mutex);
    const uint32_t own = QelClientSenderGetNominalBitRate(sender);
    // Stored atomically because other senders may read this cached rate without holding this
    // sender's mutex. It is written before the loop below asks the session for the rates.
    std::atomic_ref<uint32_t>(sender->nominalBitRate).store(own, std::memory_order_relaxed);
    uint32_t sum = 0;
    for (uint32_t t = 0; t < QEL_CLIENT_MEDIA_TYPES; ++t)
        sum += QelClientMediaSessionGetNominalBitRate(sender->session, t);
    QelMutexLock(&sender->mutex);
    // Another thread may have finished the registration while the mutex was released. In that case
    // its result stands and the estimation isn't touched a second time.
    if (sender->nominalRateRegistered)
        return;
    QelAba* aba = &sender->session->aba;
    {
        // Taken while the sender's mutex is held, so the lock order here is sender first, then
        // bandwidth estimation. Code that takes both must keep that order.
        QelMutexLocker abaLock(&aba->mutex);
        // The starting value for the maximum below. With estimation enabled on send and a known
        // bandwidth, it is the current value, so registering can raise the bandwidth but not lower
        // it.
        uint32_t base;
        if (sum != 0)
            base = aba->enabledOnSend ? aba->sendBandwidth : kUnknownRate;
        else if (!aba->enabledOnSend || aba->sendBandwidth == kUnknownRate)
            base = 0;
        else
            base = aba->sendBandwidth;
        const uint32_t wanted = sum + own;
        aba->sendBandwidth = base > wanted ? base : wanted;
    }
    // Set only after the bandwidth was written, so the early returns above leave the registration
    // open for a later packet.
    sender->nominalRateRegistered = true;
}

// The cache entry of a sent primary packet; with the mutex held.
void CachePacket(QelClientSender* sender, const QelRtpHeader* header,
                 const QelDataBuffer* extension, const QelDataBuffer* payload, bool cache,
                 bool intraStart)
{
    // These copies widen the header fields to the types that the %d and %lu conversions in the log
    // messages expect.
    const int seq = header->sequenceNumber;
    const unsigned long ts = header->timestamp;
    const uint32_t id = sender->source.id;
    QelRtpPacketCache* packets = &sender->packetCache;
    // Packets the encoder did not mark for caching are still tracked, as an entry without media,
    // so the cache knows the sequence number and whether an intra frame started there. An existing
    // entry is left as it is, and a cache of size 0 takes nothing.
    if (!cache)
    {
        if (QelRtpPacketCacheGetSize(packets) == 0)
            QEL_LOG_DEBUG(g_qelClientSenderLog,
                          "Not tracking packet %d (ts %lu) in sender cache for source %u: cache "
                          "not enabled",
                          seq, ts, id);
        else if (QelRtpPacketCacheGetEntry(packets, header->sequenceNumber) != NULL)
            QEL_LOG_DEBUG(g_qelClientSenderLog,
                          "Not tracking non-cached packet %d (ts %lu): already in in sender cache "
                          "for source %u",
                          seq, ts, id);
        else if (QelRtpPacketCacheAddEntry(packets, header, NULL, false, intraStart))
            QEL_LOG_DEBUG(g_qelClientSenderLog,
                          "Tracked non-cached packet %d (ts %lu) in sender cache for source %u, "
                          "start=%s",
                          seq, ts, id, TrueFalse(intraStart));
        else
            QEL_LOG_ERROR(g_qelClientSenderLog,
                          "Error tracking non-cached packet %d (ts %lu) in sender cache for "
                          "source %u, start=%s",
                          seq, ts, id, TrueFalse(intraStart));
        return;
    }
    // Counted before the entry is built, so a packet whose caching fails below is included as
    // well.
    ++sender->stats.packetsCached;
    QelMediaPayload media;
    if (QelMediaPayloadConstructDefault(&media, sender->allocator) == NULL)
    {
        QEL_LOG_ERROR(g_qelClientSenderLog,
                      "Unable to construct media payload for caching packet %d (ts %lu) in "
                      "sender cache for source %u",
                      seq, ts, id);
        return;
    }
    // Both descriptions share the sent bytes; nothing is copied.
    struct
    {
        const char* key;
        const QelDataBuffer* data;
        const char* what;
    } const parts[] = {
        {QEL_MEDIA_PAYLOAD_KEY_PACKET, payload, "packet payload"},
        {QEL_MEDIA_PAYLOAD_KEY_RETRANSMISSION_HEADER, extension, "packet extension header"}};
    for (const auto& part : parts)
    {
        // A missing part is left out and doesn't count as an error; the entry is then made from
        // the other part.
        if (part.data == NULL)
            continue;
        const QelMediaFormatKey key = QelMediaFormatKeyFromCStr(part.key);
        QelMediaDescription description;
        if (QelMediaDescriptionConstructFromDataBuffer(&description, key, part.data) == NULL)
        {
            QEL_LOG_ERROR(g_qelClientSenderLog,
                          "Unable to construct media description for %s for caching packet %d "
                          "(ts %lu) in sender cache for source %u",
                          part.what, seq, ts, id);
            QelMediaPayloadDestruct(&media);
            return;
        }
        const bool inserted =
            QelMediaPayloadInsertMediaDescriptionByFormat(&media, key, &description);
        // The local description is destructed right after the insertion, before the result is
        // checked, so the success and failure paths need no separate cleanup for it.
        QelMediaDescriptionDestruct(&description);
        if (!inserted)
        {
            QEL_LOG_ERROR(g_qelClientSenderLog,
                          "Unable to insert media description for %s for caching packet %d (ts "
                          "%lu) in sender cache for source %u",
                          part.what, seq, ts, id);
            // Giving up here means no entry is added at all, so the cache never gets an entry
            // holding only some of the parts that were supplied.
            QelMediaPayloadDestruct(&media);
            return;
        }
    }
    if (QelRtpPacketCacheAddEntry(packets, header, &media, true, intraStart))
        QEL_LOG_DEBUG(g_qelClientSenderLog,
                      "Cached packet %d (ts %lu) in sender cache for source %u, start=%s", seq, ts,
                      id, TrueFalse(intraStart));
    else
        QEL_LOG_ERROR(g_qelClientSenderLog,
                      "Error caching packet %d (ts %lu) in sender cache for source %u, start=%s",
                      seq, ts, id, TrueFalse(intraStart));
    QelMediaPayloadDestruct(&media);
}

} // namespace

// Builds the RTP header and extension, optionally runs the packet through FEC, and sends it
// through QelClientSenderSend. Returns the bytes the session took, including completed FEC
// packets, or 0 when the header or extension could not be made. The encoder's flag is passed on to
// the nominal-rate registration.
uint32_t QelClientSenderSendEncodedFrame(QelClientSender* sender, QelDataBuffer* packet,
                                         const QelEncoderPacketMetaData* metaData, void*, bool flag)
{
    QelRtpHeader header;
    if (QelRtpHeaderConstruct(&header, sender->allocator) == NULL)
        return 0;
    if (!QelClientSenderGetNextRtpHeader(sender, metaData->timestampIncrement,
                                         metaData->marker != 0, &header))
    {
        QelRtpHeaderDestruct(&header);
        return 0;
    }
    QelRtpExtensionHeader body;
    if (QelRtpExtensionHeaderConstruct(&body, kExtensionCapacity, sender->allocator) == NULL)
    {
        QelRtpHeaderDestruct(&header);
        return 0;
    }
    if (sender->source.type == kAudio && sender->session != NULL)
        AddEnergyElement(sender, &body);
    // Points at the body's own buffer, so the body has to live until the media packet and its FEC
    // packets have been handed on. It is destructed only at the end.
    const QelDataBuffer* extension = QelRtpExtensionHeaderGetUnpaddedBuffer(&body);

    // Copied under the mutex and used after it is released, so one packet is treated the same way
    // throughout even if the setting changes meanwhile.
    bool fecEnabled;
    {
        QelMutexLocker lock(&sender->mutex);
        fecEnabled = sender->fecEnabled;
    }
    // All four conditions are needed: FEC is on, the source has a secondary ID for the FEC stream,
    // the encoder asked for protection of this packet, and there is a session to supply the
    // placeholders.
    const bool protect = fecEnabled && sender->source.hasSecondaryId && metaData->fec == 1 &&
                         sender->session != NULL;
    uint32_t bytes;
    if (protect)
    {
        // Must come before the FEC sender processes the packet, because both work on this same
        // header.
        QelClientMediaSessionAddDummyExtensionHeaders(sender->session, sender->source.type, &header,
                                                      extension);
        QelList_QelSharedPtr_QelUlpFecPacket protecting;
        QelList_QelSharedPtr_QelUlpFecPacket completed;
        QelList_QelSharedPtr_QelUlpFecPacketConstructDefault(&protecting, sender->allocator);
        QelList_QelSharedPtr_QelUlpFecPacketConstructDefault(&completed, sender->allocator);
        {
            // The FEC sender keeps its grouping from packet to packet, so it runs under the mutex.
            // A failure is logged and the media packet is sent anyway.
            QelMutexLocker lock(&sender->mutex);
            if (!QelUlpFecInOrderSenderProcessPacket(&sender->fecSender, &header, packet,
                                                     metaData->fecEnd != 0, &protecting,
                                                     &completed))
                QEL_LOG_ERROR(g_qelClientSenderLog, "Unable to protect packet %u with FEC",
                              header.sequenceNumber);
        }
        // The media packet goes first and the FEC packets it completed follow. The protecting list
        // is passed only when it has entries; otherwise the session gets NULL.
        bytes = QelClientSenderSend(
            sender, &header, extension, packet,
            QelList_QelSharedPtr_QelUlpFecPacketEmpty(&protecting) ? NULL : &protecting,
            metaData->elapsedTime, metaData->cache != 0, metaData->isIntra != 0,
            metaData->intraStart != 0, metaData->precedenceClass, metaData->dropCategory,
            header.sequenceNumber, flag);
        bytes += SendCompletedFec(sender, &completed, extension, metaData, header.sequenceNumber);
        QelList_QelSharedPtr_QelUlpFecPacketDestruct(&completed);
        QelList_QelSharedPtr_QelUlpFecPacketDestruct(&protecting);
    }
    else
    {
        bytes = QelClientSenderSend(sender, &header, extension, packet, NULL, metaData->elapsedTime,
                                    metaData->cache != 0, metaData->isIntra != 0,
                                    metaData->intraStart != 0, metaData->precedenceClass,
                                    metaData->dropCategory, header.sequenceNumber, flag);
    }
    QEL_LOG_DEBUG(g_qelClientSenderLog,
                  "Sent %lu byte payload, seq=%d, ts=%lu, isIntra=%s, intraStart=%s, marker=%s",
                  static_cast<unsigned long>(QelDataBufferGetLength(packet)),
                  static_cast<int>(header.sequenceNumber),
                  static_cast<unsigned long>(header.timestamp), TF(metaData->isIntra != 0),
                  TF(metaData->intraStart != 0), TF(metaData->marker != 0));
    QelRtpExtensionHeaderDestruct(&body);
    QelRtpHeaderDestruct(&header);
    return bytes;
}

uint32_t QelClientSenderSend(QelClientSender* sender, const QelRtpHeader* header,
                             const QelDataBuffer* extension, const QelDataBuffer* payload,
                             const QelList_QelSharedPtr_QelUlpFecPacket* fecPackets,
                             QelTime elapsedTime, bool cache, bool isIntra, bool intraStart,
                             uint32_t priority, uint8_t dropCategory, uint16_t cacheSequence,
                             bool flag)
{
    // Source ID type 0 is the primary stream. FEC packets come through this function too, and this
    // test keeps them out of the frame rate, the intra frame count and the cache.
    const bool primary = QelClientSenderGetSourceIdType(sender, header->sourceId) == 0;
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    if (primary)
        QelFrameRateTrackerUpdateWithTime(&sender->sendFrameRate, header->timestamp, now);
    QelClientMediaSession* session = sender->session;
    const uint32_t type = sender->source.type;
    // Raised before the packet is given to the session for sending, and without the sender's
    // mutex, because the callee may come back into this sender.
    if (session != NULL)
        QelClientMediaSessionOnSendPacket_(session, type, header, extension, payload, elapsedTime,
                                           cache, isIntra, intraStart, dropCategory);
    {
        // The nominal rate is registered before the session gets the packet, so the bandwidth is
        // already updated when the first one is sent. This scope ends before the next session call
        // to release the mutex.
        QelMutexLocker lock(&sender->mutex);
        RegisterNominalRate(sender, flag);
        sender->started = true;
        // Counts the payload length of media and FEC packets alike, whatever number of bytes the
        // session then reports.
        sender->stats.payloadBytesSent += static_cast<uint32_t>(QelDataBufferGetLength(payload));
    }
    const uint32_t bytes =
        session == NULL ? 0
                        : QelClientMediaSessionSend(session, type, header, extension, payload,
                                                    fecPackets, elapsedTime, isIntra, priority,
                                                    dropCategory, cacheSequence);
    QelMutexLocker lock(&sender->mutex);
    // The tracker is fed in bits, so 1200 bytes count as 9600. The cast comes before the
    // multiplication so that the product is computed in 64 bits.
    QelRateTrackerUpdateWithTime(&sender->sendBitRate, static_cast<QelUint64>(bytes) * 8, now);
    ++sender->stats.packetsSent;
    // A FEC packet sent along with an intra frame's first packet is no
    // intra frame of its own.
    if (intraStart && primary)
        ++sender->stats.iFramesSent;
    // Done after the send and without looking at the byte count, so a primary packet is also
    // cached or tracked when the session reported 0 bytes.
    if (primary)
        CachePacket(sender, header, extension, payload, cache, intraStart);
    return bytes;
}

// The answer is in bits because QelClientSenderSend feeds this tracker with bytes times 8, for
// primary and FEC packets together.
uint32_t QelClientSenderGetBitRate(QelClientSender* sender)
{
    return static_cast<uint32_t>(QelRateTrackerGetRate(&sender->sendBitRate));
}

// With a size of 0, CachePacket doesn't track packets that are not marked for caching.
bool QelClientSenderSetCacheSize(QelClientSender* sender, uint32_t size)
{
    QelMutexLocker lock(&sender->mutex);
    return QelRtpPacketCacheSetSize(&sender->packetCache, size);
}

const QelEncoderPlugIn* QelClientSenderGetEncoderPlugIn(QelClientSender* sender,
                                                        uint32_t payloadType, QelMedia* media,
                                                        void** userData)
{
    // Without a session there is nobody to ask, and media and userData are left unwritten.
    if (sender->session == NULL)
        return NULL;
    return QelClientMediaSessionGetEncoderPlugIn(sender->session, sender->source.type, payloadType,
                                                 media, userData);
}
