// The client receiver's life, decoder choice and the packet path: the
// retransmission unwrap, the FEC feed and the decode.
#include "QelClientReceiver.h"

#include <cinttypes>
#include <cstring>
#include <vector>

#include "QelClientLogInternal.h"
#include "QelClientPlainRecordInternal.h"
#include "QelClientReceiverInternal.h"
#include "QelDecoderPlugIn.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/MediaPayload/QelRtxPacket.h"
#include "SDK/Qel/Rtp/QelRtcpReport.h"

namespace
{

// QelTime counts nanoseconds here, as the sender report conversion shows, so the rate trackers
// average over one second.
constexpr QelTime kRateWindow = 1000000000;
constexpr uint32_t kNone = QEL_CLIENT_RECEIVER_NO_PAYLOAD_TYPE;
constexpr uint32_t kFecWindow = 256;
// 20 bytes of IPv4 header without options plus 8 of UDP header. It is added per packet to the bit
// rate only; the byte totals leave it out.
constexpr uint64_t kIpUdpOverhead = 28;

// Found by comparing the packet's payload type with the receiver's retransmission and FEC types.
// Only packets from the secondary source are routed by it; a primary packet goes on as media.
enum PacketClass
{
    kMedia = 0,
    kFec = 1,
    kRtx = 2,
};

// A packet the FEC receiver rebuilt, kept until the FEC lock is released so
// that the decoder is never called under a receiver lock.
struct Rebuilt
{
    // Both members are copies of what the callback was handed, so they outlast the FEC call.
    // DecodeAllRebuilt destructs them.
    QelRtpHeader header;
    QelDataBuffer payload;
};

// The rebuilt packets of the FEC call in progress; set under the FEC lock.
thread_local std::vector<Rebuilt>* t_rebuilt = nullptr;

// Relies on the FEC receiver calling back on the thread that is feeding it, since the thread-local
// then leads to that thread's own list. The user data pointer is not needed for this.
void OnRecoveredPacket(QelUlpFecReceiver*, void*, const QelRtpHeader* header,
                       const QelDataBuffer* payload)
{
    // With no list in place there is nobody to decode the packet, so it is dropped.
    if (t_rebuilt == nullptr)
        return;
    Rebuilt packet;
    QelRtpHeaderConstructCopy(&packet.header, header);
    QelDataBufferConstructCopy(&packet.payload, payload);
    // The list entry takes over what the two copies hold, so the local packet is not destructed
    // here.
    t_rebuilt->push_back(packet);
}

// Everything built by the construction, in reverse; `built` steps stand.
void Unbuild(QelClientReceiver* r, int built)
{
    // Entering at case N destructs step N and then falls through to step 1. With built = 3, the
    // received frame rate tracker, the source and the mutex go, in that order. The case numbers
    // mirror the order of the counted steps in QelClientReceiverConstruct, so a step added there
    // needs its case here and a new kAll.
    switch (built)
    {
    default:
    case 13:
        QelMutexDestruct(&r->fecMutex);
        [[fallthrough]];
    case 12:
        QelUlpFecReceiverDestruct(&r->fecReceiver);
        [[fallthrough]];
    case 11:
        QelStringDestruct(&r->name);
        [[fallthrough]];
    case 10:
        QelEnergyRankerCandidateDestruct(&r->energyCandidate);
        [[fallthrough]];
    case 9:
        QelRateTrackerDestruct(&r->receivedBitRate);
        [[fallthrough]];
    case 8:
        QelRateTrackerDestruct(&r->receivedPacketRate);
        [[fallthrough]];
    case 7:
        QelRateTrackerDestruct(&r->displayedNonInterpolatedFrameRate);
        [[fallthrough]];
    case 6:
        QelRateTrackerDestruct(&r->displayedFrameRate);
        [[fallthrough]];
    case 5:
        QelRateTrackerDestruct(&r->decodedNonInterpolatedFrameRate);
        [[fallthrough]];
    case 4:
        QelRateTrackerDestruct(&r->decodedFrameRate);
        [[fallthrough]];
    case 3:
        QelFrameRateTrackerDestruct(&r->receivedFrameRate);
        [[fallthrough]];
    case 2:
        QelSourceDestruct(&r->source);
        [[fallthrough]];
    case 1:
        QelMutexDestruct(&r->mutex);
        [[fallthrough]];
    case 0:
        break;
    }
}

// The count a fully constructed receiver reaches, equal to the highest case in Unbuild.
constexpr int kAll = 13;

void NotifyDecoder(QelClientReceiver* r, QelDecoder* decoder, bool created)
{
    // A receiver may live without a session; its decoders then come and go unannounced.
    if (r->session == NULL)
        return;
    if (created)
        QelClientMediaSessionOnDecoderCreated_(r->session, r->source.id, decoder, r->userData);
    else
        QelClientMediaSessionOnDecoderDestroyed_(r->session, r->source.id, decoder, r->userData);
}

// The decoder goes with no receiver lock held: its destruction may wait for
// workers that are waiting for the receiver's mutex.
void Retire(QelClientReceiver* r, QelDecoder* decoder)
{
    // The session is told while the receiver's reference still keeps the decoder alive; releasing
    // first could hand it a dead pointer.
    NotifyDecoder(r, decoder, false);
    QelDecoderRemoveReference(decoder);
}

// Looks up the retransmission and FEC payload types while they are unknown.
void LookUpSidePayloadTypes(QelClientReceiver* r, uint32_t payloadType)
{
    // The needs are read under the lock, but the session is asked with the lock released, so the
    // session is not called under the receiver's mutex.
    bool needRtx, needFec;
    {
        QelMutexLocker lock(&r->mutex);
        needRtx = r->rtxPayloadType == kNone;
        needFec = r->fecPayloadType == kNone;
    }
    if ((!needRtx && !needFec) || r->session == NULL)
        return;
    uint32_t rtx = kNone, fec = kNone;
    // RTP payload types have seven bits, so a value of 128 or more cannot name a payload type with
    // a matching retransmission.
    if (needRtx && payloadType < 128)
    {
        QelMedia media;
        QelMediaConstruct(&media, 0, "", r->allocator);
        if (QelClientMediaSessionGetLocalRtxMedia(r->session, r->source.type, payloadType, &media))
            rtx = QelMediaGetPayloadType(&media);
        QelMediaDestruct(&media);
    }
    if (needFec)
        if (const QelMedia* media = QelClientMediaSessionGetFecMedia(r->session, r->source.type))
            fec = QelMediaGetPayloadType(media);
    QelMutexLocker lock(&r->mutex);
    // Checked again because another thread may have stored a type while the mutex was free; the
    // first one stays. If nothing was found, kNone is stored back and the next call of
    // QelClientReceiverGetDecoder tries again.
    if (r->rtxPayloadType == kNone)
        r->rtxPayloadType = rtx;
    if (r->fecPayloadType == kNone)
        r->fecPayloadType = fec;
}

// Returns a new decoder that carries its creation's reference, or NULL after logging why. Nothing
// is published yet: two threads may each make one for the same payload type, and InstallDecoder
// settles which of them is used.
QelDecoder* MakeDecoder(QelClientReceiver* r, uint32_t payloadType)
{
    QelMedia media;
    QelMediaConstruct(&media, 0, "", r->allocator);
    void* plugInUserData = NULL;
    QelDecoder* made = NULL;
    // The lookup works out the media and the plug-in's user data along with the plug-in, and
    // creation needs all three.
    const QelDecoderPlugIn* plugIn =
        QelClientReceiverGetDecoderPlugIn(r, payloadType, &media, &plugInUserData);
    if (plugIn == NULL)
        QEL_LOG_ERROR(g_qelClientReceiverLog, "Received unexpected payload type %u from source %u",
                      payloadType, r->source.id);
    else if ((made = QelDecoderCreate(plugIn, &r->source, &media, r, plugInUserData,
                                      r->allocator)) == NULL)
        QEL_LOG_ERROR(g_qelClientReceiverLog, "Could not create %s decoder for source %u",
                      QelMediaGetCodecMimeTypeCStr(&media), r->source.id);
    else
        QEL_LOG_INFO(g_qelClientReceiverLog, "Created %s decoder for source %u",
                     QelMediaGetCodecMimeTypeCStr(&media), r->source.id);
    QelMediaDestruct(&media);
    return made;
}

// Swaps decoders in three phases: the old one is taken out under the mutex, it is retired and the
// new one announced with the mutex free, then the new one is published under the mutex. Consumes
// made's reference. Returns made with a further reference for the caller, or NULL if another
// thread was already switching.
QelDecoder* InstallDecoder(QelClientReceiver* r, QelDecoder* made, uint32_t payloadType)
{
    QelDecoder* old;
    {
        QelMutexLocker lock(&r->mutex);
        if (r->switchingDecoder)
            old = made; // another thread is installing one: this one goes
        else
        {
            old = r->decoder;
            r->decoder = NULL;
            // Marks the gap in which r->decoder is NULL though a replacement is on its way. A
            // thread that arrives meanwhile finds no decoder, makes its own and loses it here, so
            // its packet goes without a decoder.
            r->switchingDecoder = true;
        }
    }
    // Equality can only mean the losing case: an installed decoder is still referenced by the
    // receiver, so a new one cannot share its address. The loser was not announced to the session,
    // so it is released without going through Retire.
    if (old == made)
    {
        QelDecoderRemoveReference(made);
        return NULL;
    }
    if (old != NULL)
        Retire(r, old);
    // The session hears of the decoder before other threads can fetch it from the receiver.
    NotifyDecoder(r, made, true);
    QelMutexLocker lock(&r->mutex);
    r->decoder = made; // the creation's reference is the receiver's
    // The caller's reference, taken before the mutex is released; afterwards another thread could
    // already retire the decoder.
    QelDecoderAddReference(made);
    r->payloadType = payloadType;
    // The side types were looked up for the previous payload type. Resetting them makes
    // LookUpSidePayloadTypes, which QelClientReceiverGetDecoder runs next, fetch those of the new
    // one.
    r->rtxPayloadType = kNone;
    r->fecPayloadType = kNone;
    r->switchingDecoder = false;
    return made;
}

void Decode(QelClientReceiver* r, QelDecoder* decoder, const QelRtpHeader* header,
            QelMediaPayload* payload)
{
    // The window is asked of the decoder for each packet, so a change reaches the connection with
    // the next packet. Failing to set it, as when there is no connection, is only logged; the
    // packet is still decoded. The caller must hold a reference on the decoder.
    const uint32_t window = QelDecoderGetNackWindowSize(decoder);
    if (!QelClientReceiverSetNackCount_(r, window))
        QEL_LOG_WARNING(g_qelClientReceiverLog,
                        "Failed to set NACK window count to %lu for source %u",
                        static_cast<unsigned long>(window), r->source.id);
    QelDecoderDecode(decoder, header, payload);
}

// A packet the FEC receiver rebuilt: decoded like a received one, without
// counting in the packet, byte or rate statistics.
void DecodeRebuilt(QelClientReceiver* r, Rebuilt* packet)
{
    const uint16_t seq = QelRtpHeaderGetSequenceNumber(&packet->header);
    // The packet is at hand now, so its retransmission need not be asked for any longer.
    QelClientReceiverClearNack(r, seq);
    QelFrameRateTrackerUpdateWithTime(&r->receivedFrameRate,
                                      QelRtpHeaderGetTimestamp(&packet->header),
                                      QelTimeGetCurrentMonotonicTime());
    QelMediaPayload payload;
    if (QelMediaPayloadConstructFromPayload(&payload, &packet->header, &packet->payload,
                                            QelClientReceiverGetConnection_(r), r->allocator))
    {
        // A rebuilt packet bears the media payload type, so it counts as primary: it may create or
        // switch the decoder just as a received one may. The reference obtained is given back
        // after decoding.
        QelDecoder* decoder =
            QelClientReceiverGetDecoder(r, QelRtpHeaderGetPayloadType(&packet->header), false);
        if (decoder != NULL)
        {
            Decode(r, decoder, &packet->header, &payload);
            QelDecoderRemoveReference(decoder);
        }
        QelMediaPayloadDestruct(&payload);
    }
}

void DecodeAllRebuilt(QelClientReceiver* r, std::vector<Rebuilt>& rebuilt)
{
    // Runs after the FEC lock is released and keeps the order in which the packets were rebuilt.
    // Each entry's buffer and header are destructed here by hand, whether or not it could be
    // decoded.
    for (Rebuilt& packet : rebuilt)
    {
        DecodeRebuilt(r, &packet);
        QelDataBufferDestruct(&packet.payload);
        QelRtpHeaderDestruct(&packet.header);
    }
    rebuilt.clear();
}

// The original packet inside a retransmission: a copy of the payload table
// with "#PKT" replaced by the original payload, and a copy of the header
// with the original sequence number, the decoder's payload type and the
// source's id. False (and nothing left built) when it cannot be made.
bool Unwrap(QelClientReceiver* r, const QelRtpHeader* header, QelMediaPayload* payload,
            const QelDataBuffer* rtxPayload, uint32_t payloadType, QelRtpHeader* outHeader,
            QelMediaPayload* outPayload)
{
    const QelMediaFormatKey key = QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET);
    QelRtxPacket rtx;
    if (QelRtxPacketConstructFromPayload(&rtx, rtxPayload) == NULL)
    {
        QEL_LOG_ERROR(g_qelClientReceiverLog,
                      "Unable to parse RTX packet seq %d ts %lu length %lu pt %u from source %u.",
                      QelRtpHeaderGetSequenceNumber(header),
                      static_cast<unsigned long>(QelRtpHeaderGetTimestamp(header)),
                      static_cast<unsigned long>(QelDataBufferGetLength(rtxPayload)),
                      QelRtpHeaderGetPayloadType(header), QelRtpHeaderGetSourceId(header));
        return false;
    }
    const uint16_t original = QelRtxPacketGetOriginalSequenceNumber(&rtx);
    QEL_LOG_DEBUG(
        g_qelClientReceiverLog,
        "Recovered packet seq %d ts %lu length %lu pt %u from RTX packet seq %d for source "
        "%u pt %u (on secondary source %u)",
        original, static_cast<unsigned long>(QelRtpHeaderGetTimestamp(header)),
        static_cast<unsigned long>(QelDataBufferGetLength(QelRtxPacketGetOriginalPayload(&rtx))),
        payloadType, QelRtpHeaderGetSequenceNumber(header), r->source.id,
        QelRtpHeaderGetPayloadType(header), QelRtpHeaderGetSourceId(header));
    // The whole table is copied so that the other entries of the packet, such as its energy level,
    // travel with the original payload.
    bool ok = QelMediaPayloadConstructCopy(outPayload, payload) != NULL;
    if (ok)
    {
        QelMediaDescription description;
        // The copy still holds the retransmission's own payload under this key, so that entry must
        // go before the original payload is inserted.
        QelMediaPayloadRemoveMediaDescriptionByFormat(outPayload, key);
        ok = QelMediaDescriptionConstructFromDataBuffer(&description, key,
                                                        QelRtxPacketGetOriginalPayload(&rtx)) &&
             QelMediaPayloadInsertMediaDescriptionByFormat(outPayload, key, &description);
        QelMediaDescriptionDestruct(&description);
        // The header is built last, so a failure at any step leaves only the payload table to take
        // down.
        if (ok)
            ok = QelRtpHeaderConstructCopy(outHeader, header) != NULL;
        if (!ok)
            QelMediaPayloadDestruct(outPayload);
    }
    // Kept until now because the description is built from the original payload held by rtx; the
    // sequence number was read out earlier.
    QelRtxPacketDestruct(&rtx);
    if (!ok)
        return false;
    // Only these three fields change; the rest, such as the timestamp, stays as the retransmission
    // brought it. A retransmission numbered 700 on the secondary source that wraps packet 1234
    // leaves here as packet 1234 of the primary source.
    QelRtpHeaderSetSequenceNumber(outHeader, original);
    QelRtpHeaderSetPayloadType(outHeader, static_cast<uint8_t>(payloadType));
    QelRtpHeaderSetSourceId(outHeader, r->source.id);
    return true;
}

} // namespace

// ---------------------------------------------------------------- statistics record

QelClientReceiveStats* QelClientReceiveStatsConstruct(QelClientReceiveStats* stats)
{
    // Unlike the default construction emitted below, this one sets all counters to zero.
    std::memset(static_cast<void*>(stats), 0, sizeof(*stats));
    return stats;
}

QEL_CLIENT_PLAIN_RECORD_FUNCTIONS_(QelClientReceiveStats)

#define QEL_RECEIVE_STATS_GETTER_(Type, Name, field)                                               \
    QEL_CLIENT_RECORD_GETTER_(QelClientReceiveStats, Type, Name, field)
QEL_RECEIVE_STATS_GETTER_(uint64_t, BytesReceived, bytesReceived)
QEL_RECEIVE_STATS_GETTER_(uint64_t, PayloadBytesReceived, payloadBytesReceived)
QEL_RECEIVE_STATS_GETTER_(uint64_t, PacketsReceived, packetsReceived)
QEL_RECEIVE_STATS_GETTER_(uint64_t, FirsSent, firsSent)
QEL_RECEIVE_STATS_GETTER_(uint64_t, NacksSent, nacksSent)
QEL_RECEIVE_STATS_GETTER_(uint64_t, RnacksSent, nacksSent)
QEL_RECEIVE_STATS_GETTER_(uint64_t, DistinctNacksRequested, distinctNacksRequested)
QEL_RECEIVE_STATS_GETTER_(uint64_t, DistinctNacksSent, distinctNacksSent)
QEL_RECEIVE_STATS_GETTER_(uint64_t, DistinctRnacksSent, distinctNacksSent)
QEL_RECEIVE_STATS_GETTER_(uint64_t, ReceivedFrameRate, receivedFrameRate)
QEL_RECEIVE_STATS_GETTER_(uint64_t, DecodedFrameRate, decodedFrameRate)
QEL_RECEIVE_STATS_GETTER_(uint64_t, DecodedNonInterpolatedFrameRate,
                          decodedNonInterpolatedFrameRate)
QEL_RECEIVE_STATS_GETTER_(uint64_t, DisplayedFrameRate, displayedFrameRate)
QEL_RECEIVE_STATS_GETTER_(uint64_t, DisplayedNonInterpolatedFrameRate,
                          displayedNonInterpolatedFrameRate)
QEL_RECEIVE_STATS_GETTER_(uint64_t, ReceivedPacketRate, receivedPacketRate)
QEL_RECEIVE_STATS_GETTER_(uint64_t, ReceivedBitRate, receivedBitRate)
QEL_RECEIVE_STATS_GETTER_(uint64_t, FrameWidth, frameWidth)
QEL_RECEIVE_STATS_GETTER_(uint64_t, FrameHeight, frameHeight)
QEL_RECEIVE_STATS_GETTER_(uint64_t, PacketsLost, packetsLost)
QEL_RECEIVE_STATS_GETTER_(uint64_t, PacketsConcealed, packetsConcealed)
QEL_RECEIVE_STATS_GETTER_(uint64_t, PacketsRecoveredWithFec, packetsRecoveredWithFec)
QEL_RECEIVE_STATS_GETTER_(uint32_t, LossFraction, lossFraction)
#undef QEL_RECEIVE_STATS_GETTER_

uint64_t QelClientReceiveStatsGetPicturesHeld(const QelClientReceiveStats* stats,
                                              QelPicturesHeldReason reason)
{
    // Accepts NULL, unlike the generated getters, and bounds the reason on both sides because it
    // indexes an array.
    if (stats == NULL || reason < 0 || reason >= QEL_PICTURES_HELD_REASONS)
        return 0;
    return stats->picturesHeld[reason];
}

uint64_t QelClientReceiveStatsGetCodecSpecificBytesReceived(const QelClientReceiveStats* stats,
                                                            uint32_t index)
{
    // There are three codec-specific counters; an index of 3 or more reads as zero.
    return index < 3 ? stats->codecSpecificBytesReceived[index] : 0;
}

uint64_t QelClientReceiveStatsGetPacketsReordered(const QelClientReceiveStats* stats)
{
    // Counts packets that were listed as missing but had no NACK sent for them. With 10 requested
    // and 7 sent the result is 3. The comparison guards the unsigned subtraction, which would wrap
    // to a huge number if more were sent than requested.
    return stats->distinctNacksRequested > stats->distinctNacksSent
               ? stats->distinctNacksRequested - stats->distinctNacksSent
               : 0;
}

// ---------------------------------------------------------------- life

QelClientReceiver* QelClientReceiverConstruct(QelClientReceiver* r, const QelSource* source,
                                              QelClientMediaSession* session, void* userData,
                                              QelAllocator* allocator)
{
    // Zeroing gives the members not set below their start values, among them no decoder and no
    // switch in progress. The memory must be a block of sizeof(*r) bytes from allocator, because
    // the last RemoveReference gives it back there.
    std::memset(static_cast<void*>(r), 0, sizeof(*r));
    r->session = session;
    r->userData = userData;
    r->allocator = allocator;
    int built = 0;
    // ++built is nonzero here, so it counts the step without changing the outcome. After the first
    // failure ok stays false and the later steps are skipped, which leaves built at exactly the
    // number of steps to undo.
    bool ok = QelMutexConstruct(&r->mutex) != NULL && ++built;
    ok = ok && QelSourceConstructCopy(&r->source, source) != NULL && ++built;
    if (ok)
        QelClientReceiveStatsConstruct(&r->stats);
    ok = ok && QelFrameRateTrackerConstruct(&r->receivedFrameRate, allocator) != NULL && ++built;
    // The array order is part of the contract with Unbuild: these are its cases 4 to 9.
    QelRateTracker* trackers[] = {&r->decodedFrameRate,   &r->decodedNonInterpolatedFrameRate,
                                  &r->displayedFrameRate, &r->displayedNonInterpolatedFrameRate,
                                  &r->receivedPacketRate, &r->receivedBitRate};
    for (QelRateTracker* tracker : trackers)
        ok = ok && QelRateTrackerConstruct(tracker, kRateWindow, allocator) != NULL && ++built;
    // Without a session there is no ranker, and the candidate is constructed with NULL in its
    // place.
    QelEnergyRanker* ranker =
        session != NULL ? QelClientMediaSessionGetRecvStreamEnergyRanker(session) : NULL;
    ok = ok && QelEnergyRankerCandidateConstruct(&r->energyCandidate, ranker, allocator) != NULL &&
         ++built;
    ok = ok && QelStringConstructCStr(&r->name, "", allocator) != NULL && ++built;
    ok = ok &&
         QelUlpFecReceiverConstruct(&r->fecReceiver, source->id, kFecWindow, OnRecoveredPacket, r,
                                    allocator) != NULL &&
         ++built;
    ok = ok && QelMutexConstruct(&r->fecMutex) != NULL && ++built;
    if (!ok)
    {
        // Undoes only the completed steps. The memory itself is not freed here and stays with the
        // caller.
        Unbuild(r, built);
        return NULL;
    }
    // Zero is a valid RTP payload type, so the zeroed fields would pass for a known type; kNone
    // marks them as unknown.
    r->payloadType = kNone;
    r->rtxPayloadType = kNone;
    r->fecPayloadType = kNone;
    // Infinite stands for no usable sender report so far.
    r->senderReportTime = QEL_TIME_INFINITE;
    r->elapsedTime = QEL_TIME_INFINITE;
    // The creator's reference, to be given up with QelClientReceiverRemoveReference.
    r->referenceCount = 1;
    return r;
}

void QelClientReceiverAddReference(QelClientReceiver* r)
{
    // The caller must already be sure the receiver is alive, since the mutex taken here is part of
    // it.
    QelMutexLocker lock(&r->mutex);
    ++r->referenceCount;
}

void QelClientReceiverRemoveReference(QelClientReceiver* r)
{
    QelDecoder* decoder;
    {
        // The scope ends before the teardown for two reasons: Retire must run without the lock,
        // and Unbuild destructs this very mutex.
        QelMutexLocker lock(&r->mutex);
        if (--r->referenceCount > 0)
            return;
        decoder = r->decoder;
        r->decoder = NULL;
    }
    if (decoder != NULL)
        Retire(r, decoder);
    // The session is told while the receiver's parts still stand, and after its decoder has been
    // reported destroyed.
    if (r->session != NULL)
        QelClientMediaSessionOnRemoteSourceRemoved_(r->session, r->userData);
    QelAllocator* allocator = r->allocator;
    Unbuild(r, kAll);
    QelAllocatorDeallocate(allocator, r, sizeof(*r));
}

// ---------------------------------------------------------------- identity and energy

bool QelClientReceiverSetName(QelClientReceiver* r, const char* name)
{
    QelMutexLocker lock(&r->mutex);
    // A NULL name is stored as an empty one. The ranking candidate is then given the stored text,
    // so if that second step fails the receiver already has the new name.
    if (QelStringAssignCStr(&r->name, name != NULL ? name : "") == NULL)
        return false;
    return QelEnergyRankerCandidateSetName(&r->energyCandidate, QelStringGetCStr(&r->name));
}

const QelSource* QelClientReceiverGetSource(const QelClientReceiver* r)
{
    // Points into the receiver, so it is valid only while the caller keeps the receiver alive.
    return &r->source;
}

uint32_t QelClientReceiverGetSourceType(const QelClientReceiver* r)
{
    return static_cast<uint32_t>(r->source.type);
}

uint32_t QelClientReceiverGetSourceIdType(const QelClientReceiver* r, uint32_t ssrc)
{
    // With primary id 100 and secondary id 200, 200 gives 1 while 100 gives 0. An id that belongs
    // to neither also gives 0, so the result does not prove that the id is the receiver's.
    return r->source.hasSecondaryId && r->source.secondaryId == ssrc && ssrc != r->source.id ? 1
                                                                                             : 0;
}

int32_t QelClientReceiverGetRank(const QelClientReceiver* r)
{
    return QelEnergyRankerCandidateGetRank(&r->energyCandidate);
}

int8_t QelClientReceiverGetEnergy(const QelClientReceiver* r)
{
    return QelEnergyRankerCandidateGetEnergy(&r->energyCandidate);
}

bool QelClientReceiverGetSpeechDetected(const QelClientReceiver* r)
{
    return QelClientReceiverLoad_(r->speechDetected);
}

bool QelClientReceiverSetEnergyAndSpeech(QelClientReceiver* r, int8_t energy, bool speech)
{
    // Stored before the ranking update, so QelClientReceiverGetSpeechDetected shows the new state
    // even if that update fails. Whether the rank changed is not passed on.
    QelClientReceiverStore_(r->speechDetected, speech);
    bool rankChanged = false;
    return QelEnergyRankerCandidateUpdate(&r->energyCandidate, energy, speech, &rankChanged);
}

// ---------------------------------------------------------------- decoder

QelDecoder* QelClientReceiverGetDecoder(QelClientReceiver* r, uint32_t payloadType, bool secondary)
{
    QelDecoder* decoder = NULL;
    {
        QelMutexLocker lock(&r->mutex);
        // A secondary packet takes whatever decoder is installed, as its payload type names the
        // wrapping and not the codec. With a decoder for type 96, a primary packet of type 97
        // leads to a new decoder, while a secondary one of type 97 gets the existing one.
        if (r->decoder != NULL && (secondary || r->payloadType == payloadType))
        {
            decoder = r->decoder;
            // Taken under the mutex, so the decoder cannot be retired and freed between the test
            // and its use. The caller must release it.
            QelDecoderAddReference(decoder);
        }
    }
    // Only a primary packet may create a decoder; a secondary one that comes too early gets NULL
    // and an error in the log.
    if (decoder == NULL && !secondary)
    {
        if (QelDecoder* made = MakeDecoder(r, payloadType))
            decoder = InstallDecoder(r, made, payloadType);
    }
    else if (decoder == NULL)
        QEL_LOG_ERROR(g_qelClientReceiverLog,
                      "Received secondary packets before primary packets (payload type %u from "
                      "source %u)",
                      payloadType, r->source.id);
    // Must follow the installation, which resets both side types.
    LookUpSidePayloadTypes(r, payloadType);
    return decoder;
}

void QelClientReceiverClearDecoder(QelClientReceiver* r)
{
    QelDecoder* decoder;
    {
        QelMutexLocker lock(&r->mutex);
        // The receiver's reference moves to the local variable and Retire gives it up. The next
        // primary packet finds no decoder and makes a new one, even for the same payload type.
        decoder = r->decoder;
        r->decoder = NULL;
    }
    if (decoder != NULL)
        Retire(r, decoder);
}

// The current decoder with a reference for the caller, or NULL.
static QelDecoder* CheckOut(QelClientReceiver* r)
{
    QelMutexLocker lock(&r->mutex);
    if (r->decoder != NULL)
        QelDecoderAddReference(r->decoder);
    // The result is read before the lock's destructor runs, so it is the same decoder that was
    // just referenced.
    return r->decoder;
}

bool QelClientReceiverGetMedia(QelClientReceiver* r, QelMedia* media)
{
    QelDecoder* decoder = CheckOut(r);
    // The media is copied while the reference keeps the decoder alive. Without a decoder the
    // caller's media is left untouched.
    const bool ok = decoder != NULL && QelMediaAssign(media, QelDecoderGetMedia(decoder)) != NULL;
    if (decoder != NULL)
        QelDecoderRemoveReference(decoder);
    return ok;
}

uint32_t QelClientReceiverGetSampleRate(QelClientReceiver* r)
{
    QelDecoder* decoder = CheckOut(r);
    // Zero means that there is no decoder yet.
    const uint32_t rate = decoder != NULL ? QelMediaGetClockRate(QelDecoderGetMedia(decoder)) : 0;
    if (decoder != NULL)
        QelDecoderRemoveReference(decoder);
    return rate;
}

bool QelClientReceiverGetDebugInfo(QelClientReceiver* r, void* info)
{
    QelDecoder* decoder = CheckOut(r);
    const bool ok = decoder != NULL && QelDecoderGetDebug(decoder, info);
    if (decoder != NULL)
        QelDecoderRemoveReference(decoder);
    return ok;
}

// ---------------------------------------------------------------- packets

void QelClientReceiverReceivePacket(QelClientReceiver* r, const QelRtpHeader* header,
                                    QelMediaPayload* payload)
{
    // Counted before the mutex is taken and before the payload is checked, so a packet without a
    // packet entry is in this count but not in the byte totals or the rates.
    QelClientReceiverAdd_(r->stats.packetsReceived, uint64_t{1});
    QelMediaDescription* packet = QelMediaPayloadFindMediaDescriptionByFormat(
        payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET));
    if (packet == NULL)
    {
        QEL_LOG_ERROR(g_qelClientReceiverLog, "No packet payload entry in media payload.");
        return;
    }
    const QelDataBuffer* data = QelMediaDescriptionGetDataConst(packet);
    const uint32_t ssrc = QelRtpHeaderGetSourceId(header);
    const uint32_t payloadType = QelRtpHeaderGetPayloadType(header);
    const uint64_t length = QelDataBufferGetLength(data);
    const bool secondary = r->source.hasSecondaryId && r->source.secondaryId == ssrc;
    // Must come before the packet is classified: this call also looks up the retransmission and
    // FEC payload types. While those are unknown, a secondary packet passes for media and is
    // dropped.
    QelDecoder* decoder = QelClientReceiverGetDecoder(r, payloadType, secondary);

    if (secondary)
        QEL_LOG_DEBUG(g_qelClientReceiverLog,
                      "Received RTP packet seq %d ts %lu length %lu pt %u from source %u "
                      "(secondary for source %u).",
                      QelRtpHeaderGetSequenceNumber(header),
                      static_cast<unsigned long>(QelRtpHeaderGetTimestamp(header)),
                      static_cast<unsigned long>(length), payloadType, ssrc, r->source.id);
    else
        QEL_LOG_DEBUG(g_qelClientReceiverLog,
                      "Received RTP packet seq %d ts %lu length %lu pt %u from source %u.",
                      QelRtpHeaderGetSequenceNumber(header),
                      static_cast<unsigned long>(QelRtpHeaderGetTimestamp(header)),
                      static_cast<unsigned long>(length), payloadType, ssrc);

    const QelMediaDescription* energy = QelMediaPayloadFindMediaDescriptionByFormat(
        payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_ENERGY));
    // Two bytes are read, the level and the speech flag; a shorter entry is treated as absent.
    if (energy != NULL && QelMediaDescriptionGetDataLen(energy) >= 2)
    {
        const uint8_t* bytes = QelMediaDescriptionGetDataPtrConst(energy);
        const bool speech = bytes[1] != 0;
        // The low seven bits hold the level as a positive number and it is passed on negated, so
        // 30 becomes -30. The mask limits the result to 0 down to -127, which fits int8_t.
        QelClientReceiverSetEnergyAndSpeech(r, static_cast<int8_t>(-(bytes[0] & 0x7F)), speech);
        // Follows the latest packet: it turns false again with the first one that brings no level.
        QelClientReceiverStore_(r->energyFromExtension, true);
    }
    else
        QelClientReceiverStore_(r->energyFromExtension, false);

    const QelTime now = QelTimeGetCurrentMonotonicTime();
    PacketClass kind = kMedia;
    uint32_t fecPayloadType, decoderPayloadType;
    {
        QelMutexLocker lock(&r->mutex);
        if (payloadType == r->rtxPayloadType)
            kind = kRtx;
        else if (payloadType == r->fecPayloadType)
            kind = kFec;
        // Retransmissions and FEC packets are no new frames from the source, so they stay out of
        // the received frame rate. They do count in the packet rate, bit rate and byte totals.
        if (!secondary)
            QelFrameRateTrackerUpdateWithTime(&r->receivedFrameRate,
                                              QelRtpHeaderGetTimestamp(header), now);
        const uint64_t headerLength = QelRtpHeaderGetEncodedLength(header);
        QelRateTrackerUpdateWithTime(&r->receivedPacketRate, 1, now);
        // The tracker is fed bits, including the network headers. A 12-byte RTP header with 1000
        // bytes of payload gives (12 + 1000 + 28) * 8 = 8320 bits, while bytesReceived grows by
        // 1012.
        QelRateTrackerUpdateWithTime(&r->receivedBitRate,
                                     (headerLength + length + kIpUdpOverhead) * 8, now);
        r->stats.bytesReceived += headerLength + length;
        r->stats.payloadBytesReceived += length;
        // Copied while the mutex is held, so that the FEC section below can do without it. The two
        // locks are not nested here.
        fecPayloadType = r->fecPayloadType;
        decoderPayloadType = r->payloadType;
    }

    // One source's packets may arrive on several transport threads: the FEC
    // receiver and the rebuild are serialised, the decoder is called after.
    const QelRtpHeader* mediaHeader = header;
    QelMediaPayload* mediaPayload = payload;
    // Raw memory until Unwrap succeeds; unwrapped tells whether these two may be used and must be
    // destructed.
    QelRtpHeader rtxHeader;
    QelMediaPayload rtxPayload;
    bool unwrapped = false, deliver = true;
    std::vector<Rebuilt> rebuilt;
    {
        QelMutexLocker fecLock(&r->fecMutex);
        // Points the callback at this call's own list. It is reset before the lock is released,
        // because the list is a local and the pointer would otherwise outlive it.
        t_rebuilt = &rebuilt;
        if (secondary)
        {
            if (kind == kRtx)
            {
                // From here on the original packet stands in for the retransmission, both for the
                // FEC receiver and for the decoder. If unwrapping fails there is nothing to
                // deliver.
                unwrapped =
                    Unwrap(r, header, payload, data, decoderPayloadType, &rtxHeader, &rtxPayload);
                deliver = unwrapped;
                if (unwrapped)
                {
                    mediaHeader = &rtxHeader;
                    mediaPayload = &rtxPayload;
                }
            }
            else if (kind == kFec)
            {
                // An FEC packet is only input for rebuilding others; it may trigger the callback,
                // but it is not decoded itself.
                QelUlpFecReceiverFecPacketReceived(&r->fecReceiver, data);
                deliver = false;
            }
            else
            {
                QEL_LOG_WARNING(g_qelClientReceiverLog,
                                "Packet seq %d ts %lu length %lu has unsupported payload type %d "
                                "for secondary source %u (primary source %u)",
                                QelRtpHeaderGetSequenceNumber(header),
                                static_cast<unsigned long>(QelRtpHeaderGetTimestamp(header)),
                                static_cast<unsigned long>(length), static_cast<int>(payloadType),
                                ssrc, r->source.id);
                deliver = false;
            }
        }
        // Media is fed to the FEC receiver only once an FEC payload type is known. The lookup
        // finds an entry in either table: the received one was checked at the start, and Unwrap
        // inserted one in the other. This call, too, may yield rebuilt packets.
        if (deliver && fecPayloadType != kNone)
            QelUlpFecReceiverMediaPacketReceived(
                &r->fecReceiver, mediaHeader,
                QelMediaDescriptionGetDataConst(QelMediaPayloadFindMediaDescriptionByFormat(
                    mediaPayload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET))));
        t_rebuilt = nullptr;
    }
    // Clears the number of the original packet, the one that was missing, and not the
    // retransmission's own.
    if (unwrapped)
        QelClientReceiverClearNack(r, QelRtpHeaderGetSequenceNumber(&rtxHeader));
    // Rebuilt packets go before the current one, with the FEC lock released. They may switch the
    // receiver's decoder, but the reference held here keeps the one for the current packet alive.
    if (!rebuilt.empty())
        DecodeAllRebuilt(r, rebuilt);
    if (deliver && decoder != NULL)
        Decode(r, decoder, mediaHeader, mediaPayload);
    // Gives back the reference from QelClientReceiverGetDecoder, also when the packet was not
    // delivered.
    if (decoder != NULL)
        QelDecoderRemoveReference(decoder);
    if (unwrapped)
    {
        QelMediaPayloadDestruct(&rtxPayload);
        QelRtpHeaderDestruct(&rtxHeader);
    }
}

// ---------------------------------------------------------------- NACK operations

bool QelClientReceiverClearNacks(QelClientReceiver* r, uint16_t first, uint16_t last)
{
    QelMutexLocker lock(&r->mutex);
    QelMediaConnection* mc = QelClientReceiverGetConnection_(r);
    // A receiver without a connection reports failure, just like a connection that refuses. The
    // mutex stays held during the call.
    if (mc != NULL && QelMediaConnectionClearNacks(mc, r->source.id, first, last))
    {
        QEL_LOG_INFO(g_qelClientReceiverLog,
                     "Cleared NACK requests for packets %u - %u of source %u", first, last,
                     r->source.id);
        return true;
    }
    QEL_LOG_INFO(g_qelClientReceiverLog,
                 "Failure clearing NACK requests for packets %u - %u of source %u", first, last,
                 r->source.id);
    return false;
}

bool QelClientReceiverClearNacksBefore(QelClientReceiver* r, uint16_t sequenceNumber)
{
    QelMutexLocker lock(&r->mutex);
    QelMediaConnection* mc = QelClientReceiverGetConnection_(r);
    // Needs only the upper end of the range; otherwise it handles the lock and a lacking
    // connection as QelClientReceiverClearNacks does.
    if (mc != NULL && QelMediaConnectionClearNacksBefore(mc, r->source.id, sequenceNumber))
    {
        QEL_LOG_INFO(g_qelClientReceiverLog,
                     "Cleared NACK requests for packets before %u of source %u", sequenceNumber,
                     r->source.id);
        return true;
    }
    QEL_LOG_INFO(g_qelClientReceiverLog,
                 "Failure clearing NACK requests for packets before %u of source %u",
                 sequenceNumber, r->source.id);
    return false;
}

bool QelClientReceiverSetNackCount_(QelClientReceiver* r, uint32_t count)
{
    // Takes no lock itself, so that QelClientReceiverSetNackCount can call it with the mutex held.
    QelMediaConnection* mc = QelClientReceiverGetConnection_(r);
    return mc != NULL && QelMediaConnectionSendNacksForSource(mc, r->source.id, count);
}

bool QelClientReceiverSetNackCount(QelClientReceiver* r, uint32_t count)
{
    QelMutexLocker lock(&r->mutex);
    return QelClientReceiverSetNackCount_(r, count);
}

// ---------------------------------------------------------------- sender reports and statistics

void QelClientReceiverProcessSenderReport(QelClientReceiver* r, const QelRtcpSr* report)
{
    const uint64_t ntp = report->ntpTimestamp;
    const uint32_t rtp = report->rtpTimestamp;
    // A sender without a wall clock may send zero as its NTP time. The stored time then becomes
    // infinite, which withdraws the earlier mapping, while the stored RTP timestamp is left alone.
    if (ntp == 0)
    {
        QelClientReceiverStore_(r->senderReportTime, QelTime{QEL_TIME_INFINITE});
        QEL_LOG_DEBUG(g_qelClientReceiverLog,
                      "Received sender report, NTP=%llu (QelTime=QEL_TIME_INFINITE), RTP=%lu from "
                      "source %u.",
                      static_cast<unsigned long long>(ntp), static_cast<unsigned long>(rtp),
                      r->source.id);
        return;
    }
    constexpr int64_t kSecond = 1000000000;
    // Seconds from the NTP epoch in 1900 to the Unix epoch in 1970: 25567 days of 86400 seconds.
    constexpr int64_t kNtpToUnix = 2208988800LL;
    const int64_t seconds = static_cast<int64_t>(ntp >> 32);
    // The low 32 bits are a binary fraction of a second, so 0x80000000 becomes 500000000
    // nanoseconds. The product stays below 2^62 and cannot overflow 64 bits.
    const int64_t fraction = static_cast<int64_t>(((ntp & 0xFFFFFFFFu) * kSecond) >> 32);
    // An NTP time of 2208988801 seconds and a half fraction gives 1500000000, one and a half
    // seconds after the Unix epoch.
    const QelTime time = seconds * kSecond + fraction - kNtpToUnix * kSecond;
    // The RTP timestamp first: a reader that sees the new time must not pair
    // it with the previous report's timestamp for long.
    QelClientReceiverStore_(r->senderReportRtpTimestamp, rtp);
    QelClientReceiverStore_(r->senderReportTime, time);
    // The local time text serves the log line alone, so it is built only when someone listens at
    // debug level.
    if (QelLogHasListener_(QEL_LOG_LEVEL_DEBUG, g_qelClientReceiverLog))
    {
        // The format needs 19 characters and a terminator for a four-digit year. The preset text
        // remains if the conversion to local time fails.
        char text[33] = "Invalid time";
        const time_t wall = static_cast<time_t>(time / kSecond);
        struct tm local;
        if (localtime_r(&wall, &local) != NULL)
            strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        QEL_LOG_DEBUG(g_qelClientReceiverLog,
                      "Received sender report, NTP=%llu (QelTime=%lld \"%s\"), RTP=%lu from source "
                      "%u.",
                      static_cast<unsigned long long>(ntp), static_cast<long long>(time), text,
                      static_cast<unsigned long>(rtp), r->source.id);
    }
}

void QelClientReceiverGetStats(QelClientReceiver* r, QelClientReceiveStats* stats)
{
    // One instant for all rates, so that they describe the same moment.
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    uint64_t recovered;
    {
        // Read first and under its own lock, which is released before the mutex is taken, so this
        // call does not hold both.
        QelMutexLocker fecLock(&r->fecMutex);
        recovered = QelUlpFecReceiverGetNumPacketsRecovered(&r->fecReceiver);
    }
    QelMutexLocker lock(&r->mutex);
    *stats = r->stats;
    // Replaces the copied value with one read through the load helper, since
    // QelClientReceiverReceivePacket adds to this counter without holding the mutex.
    stats->packetsReceived = QelClientReceiverLoad_(r->stats.packetsReceived);
    stats->packetsLost = QelClientReceiverLoad_(r->stats.packetsLost);
    stats->packetsConcealed = QelClientReceiverLoad_(r->stats.packetsConcealed);
    // Rates are worked out at the time of asking and written to the caller's record only, so the
    // receiver's own record does not keep them.
    stats->receivedFrameRate = QelFrameRateTrackerGetRateWithTime(&r->receivedFrameRate, now);
    stats->decodedFrameRate = QelRateTrackerGetRateWithTime(&r->decodedFrameRate, now);
    stats->decodedNonInterpolatedFrameRate =
        QelRateTrackerGetRateWithTime(&r->decodedNonInterpolatedFrameRate, now);
    stats->displayedFrameRate = QelRateTrackerGetRateWithTime(&r->displayedFrameRate, now);
    stats->displayedNonInterpolatedFrameRate =
        QelRateTrackerGetRateWithTime(&r->displayedNonInterpolatedFrameRate, now);
    stats->receivedPacketRate = QelRateTrackerGetRateWithTime(&r->receivedPacketRate, now);
    stats->receivedBitRate = QelRateTrackerGetRateWithTime(&r->receivedBitRate, now);
    QelMediaConnection* mc = QelClientReceiverGetConnection_(r);
    // Loss and sent NACKs are known to the connection rather than the receiver; without a
    // connection both read as zero.
    stats->lossFraction = mc != NULL ? QelMediaConnectionGetLossFraction(mc, r->source.id) : 0;
    stats->distinctNacksSent =
        mc != NULL ? QelMediaConnectionGetNacksTransmitted(mc, r->source.id) : 0;
    // Filled in after the record was copied, as the copy would overwrite it.
    stats->packetsRecoveredWithFec = recovered;
}
