// The SVC decoder object and its receive path: construction and
// destruction, the entry point that moves every packet to a worker, the
// worker step that validates and caches it, the intra-request rule and the
// packet tracker's callbacks.
#include "QelSvcDecoder.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <new>
#include <thread>

#include "QelH264SvcDecoderPlugIn.h"
#include "QelSvcDecoderInternal.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Video/H264/Payload/QelH264Rtp.h"
#include "SDK/Qel/Video/H264/Payload/QelH264SvcRtp.h"

namespace
{
// The only RTP clock rate that construction accepts. The 60 s jump limit below is counted in its
// ticks: 60 * 90000 = 5400000.
constexpr uint32_t kClockRate = 90000;
constexpr uint32_t kHugeTimestampJump = 5400000; // 60 s at 90 kHz
constexpr QelSizeT kOwnPoolQueue = 256;

// The initializers are positional, so their order must match the members of QelSvcDecoderCodecOps.
// An entry added to one has to be added at the same place in the other.
const QelSvcDecoderCodecOps kRealOps = {
    QelH264DecoderConstruct,
    QelH264DecoderDestruct,
    QelH264DecoderDecode,
    QelH264DecoderFrameReset,
    QelH264DecoderGetYuv420Image,
    QelH264DecoderSetNumSLyrsToDecode,
    QelH264DecoderGetSLyrWidth,
    QelH264DecoderGetSLyrHeight,
    QelH264DecoderGetSLyrCropOffsets,
    QelH264DecoderVuiGetSampleAspectRatio,
    QelH264DecoderGetScalabilityInfoSei,
    QelH264DecoderGetLyrsNotPresentSei,
};
// Starts at the real codec table, and the setter turns NULL back into that table, so readers never
// have to check for NULL. Each codec call made through it loads the pointer again.
std::atomic<const QelSvcDecoderCodecOps*> g_ops{&kRealOps};

// One received packet on its way to a worker.
struct ReceivedPacket
{
    // Not owned. The decoder outlives the packet because packetsPending counts it, and the
    // destructor waits for that count to reach 0.
    QelSvcDecoder* d;
    QelRtpHeader header;
    QelMediaPayload payload;
    // Monotonic time taken on the thread that delivers the packet, so time spent queued for a
    // worker does not count as network transit.
    int64_t receiveTime;
    // Also true for parameter sets, not only for intra slices. While the packet is queued it is
    // counted in intraPacketsPending, which holds back further intra requests.
    bool containsIntra;
};

// Set copies to true only when both the header and the payload copies were constructed. With false
// the caller must already have destroyed whichever copy it made, and only the block itself is
// released.
void FreeReceivedPacket(ReceivedPacket* r, bool copies)
{
    // The allocator is fetched first because r can no longer be read once its destructor has run.
    QelAllocator* allocator = r->d->allocator;
    if (copies)
    {
        QelMediaPayloadDestruct(&r->payload);
        QelRtpHeaderDestruct(&r->header);
    }
    r->~ReceivedPacket();
    QelAllocatorDeallocate(allocator, r, sizeof(ReceivedPacket));
}

// Looks up the raw RTP payload among the media descriptions by its format key. NULL means the
// payload carries no such entry, which both callers treat as an error.
QelDataBuffer* FindPacket(QelMediaPayload* payload)
{
    QelMediaDescription* pkt = QelMediaPayloadFindMediaDescriptionByFormat(
        payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET));
    return pkt == nullptr ? nullptr : QelMediaDescriptionGetData(pkt);
}

// Folds the 5-bit NAL type into the classes the receive path works with: 1 for slices (1 to 5 and
// 20), 2 for the other single units up to 23, the type itself for 24 to 30, and 0 for types 0 and
// 31. For example, 5 gives 1, 7 gives 2 and 28 gives 28.
uint32_t ClassOfType(uint8_t type)
{
    if ((type >= 1 && type <= 5) || type == 20)
        return 1;
    if ((type >= 6 && type <= 19) || (type >= 21 && type <= 23))
        return 2;
    if (type >= 24 && type <= 30)
        return type;
    return 0;
}

// What validation learned about a packet before it is cached.
struct Validated
{
    // The defaults matter: validation fills only what the packet type provides. A plain NAL unit
    // leaves the PACSI and fragment fields at zero, and the cache entry is then written from those
    // values.
    uint32_t packetType = 0;
    uint8_t t = 0, dl = 0, q = 0;
    bool haveLevelInfo = false;
    bool y = false, s = false, e = false;
    uint16_t idrPicId = 0;
    uint8_t tl0PicIdx = 0;
    bool fuStart = false, fuEnd = false;
};

// Checks the payload's type and structure; false (logged) on refusal.
bool ClassifyAndValidateSvcPayload(QelSvcDecoder* d, const QelDataBuffer* payload, uint16_t seq,
                                   uint32_t ts, Validated* v)
{
    const int seqLog = seq;
    const unsigned long tsLog = ts;
    const QelSizeT length = QelDataBufferGetLength(payload);
    if (length == 0)
    {
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "Discarding RTP packet seq=%d ts=%lu from source %u: packet has zero-length "
                     "payload.",
                     seqLog, tsLog, d->sourceId);
        return false;
    }
    const uint8_t first = QelDataBufferGetDataConst(payload)[0];
    // The type is in the low five bits of the first byte. 0x65 gives 5 and so class 1, 0x78 gives
    // 24 (STAP-A), and 0x7C gives 28 (FU-A).
    v->packetType = ClassOfType(first & 0x1F);
    if (v->packetType != 1 && v->packetType != 2 && v->packetType != 24 && v->packetType != 28)
    {
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "Discarding RTP packet seq=%d ts=%lu from source %u: packet has unsupported "
                     "SVC packet type %s (%d) (payload[0]=0x%x).",
                     seqLog, tsLog, d->sourceId, QelH264RtpPacketTypeGetString(v->packetType),
                     static_cast<int>(v->packetType), first);
        return false;
    }
    if (v->packetType == 28)
    {
        // The parser needs somewhere to put the fragment, but only its flags and the rebuilt NAL
        // header are used here. The buffer is destroyed before the result is tested, so none of
        // the returns below has to release it.
        QelDataBuffer fragment;
        QelDataBufferConstruct(&fragment, 0, d->allocator);
        uint8_t nalHeader = 0;
        const bool parsed =
            QelH264RtpPacketParseFuA(payload, &fragment, &v->fuStart, &v->fuEnd, &nalHeader);
        QelDataBufferDestruct(&fragment);
        if (!parsed)
        {
            QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                         "Discarding FU-A RTP packet seq=%d ts=%lu from source %u: did not parse.",
                         seqLog, tsLog, d->sourceId);
            return false;
        }
        // RFC 6184 forbids a fragment that is both first and last, since such a unit would not
        // have needed fragmenting.
        if (v->fuStart && v->fuEnd)
        {
            QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                         "Discarding FU-A packet seq=%d ts=%lu from source %u: had both start and "
                         "end set.",
                         seqLog, tsLog, d->sourceId);
            return false;
        }
        // The fragmented unit must itself be a single NAL unit, types 1 to 23. A fragmented
        // aggregate or a nested fragment is refused.
        const uint8_t inner = nalHeader & 0x1F;
        if (inner < 1 || inner > 23)
        {
            QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                         "Discarding FU-A RTP packet seq=%d ts=%lu from source %u: packet is "
                         "fragmentation of unsupported SVC packet type %d (nalHeader=0x%x).",
                         seqLog, tsLog, d->sourceId, inner, nalHeader);
            return false;
        }
    }
    else if (v->packetType == 24)
    {
        QelVector_QelDataBuffer nals;
        QelVector_QelDataBufferConstructDefault(&nals, d->allocator);
        bool ok = QelH264RtpPacketParseStapA(payload, &nals);
        if (!ok)
            QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                         "Discarding STAP-A RTP packet seq=%d ts=%lu from source %u: did not "
                         "parse.",
                         seqLog, tsLog, d->sourceId);
        // The count is 0 after a failed parse, so the loop is skipped and control still reaches
        // the one place where the vector is destroyed.
        const QelSizeT count = ok ? QelVector_QelDataBufferSize(&nals) : 0;
        for (QelSizeT i = 0; ok && i < count; i++)
        {
            const QelDataBuffer* nal = QelVector_QelDataBufferAtConst(&nals, i);
            const QelSizeT n = QelDataBufferGetLength(nal);
            // An empty unit has no first byte to read, so it is given 0. The n == 0 test below
            // then refuses it.
            const uint8_t b0 = n == 0 ? 0 : QelDataBufferGetDataConst(nal)[0];
            const uint8_t type = b0 & 0x1F;
            // A PACSI unit is accepted only as the first unit of the aggregate. At any later
            // position its class is neither 1 nor 2, and the whole packet is refused.
            const bool pacsi0 = i == 0 && type == QEL_H264_NAL_TYPE_PACSI;
            const uint32_t cls = ClassOfType(type);
            // One bad unit rejects the entire aggregate. Clearing ok also ends the loop, so later
            // units are not examined.
            if (n == 0 || type == 0 || type == 31 || (!pacsi0 && cls != 1 && cls != 2))
            {
                QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                             "Discarding STAP-A RTP packet seq=%d ts=%lu from source %u: NAL %ld "
                             "is unsupported SVC packet type %d (nal[0]=0x%x).",
                             seqLog, tsLog, d->sourceId, static_cast<long>(i), type, b0);
                ok = false;
            }
            else if (pacsi0 &&
                     !d->pacsiParser(d, nal, &v->y, &v->s, &v->e, &v->idrPicId, &v->tl0PicIdx))
            {
                QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                             "Discarding STAP-A RTP packet seq=%d ts=%lu from source %u: PACSI in "
                             "NAL 0 did not parse.",
                             seqLog, tsLog, d->sourceId);
                ok = false;
            }
        }
        QelVector_QelDataBufferDestruct(&nals);
        return ok;
    }
    return true;
}

// Whether a packet opens a picture: a NAL unit other than a slice (class 1)
// comes before the slices, and a slice opens the picture when its first
// macroblock is 0 (the first bit after the NAL header, ue(v) "1").
bool BeginsPicture(const QelDataBuffer* payload, const Validated& v)
{
    const uint8_t* p = QelDataBufferGetDataConst(payload);
    const QelSizeT n = QelDataBufferGetLength(payload);
    QelSizeT header = 0; // where the first NAL unit's header is
    if (v.packetType == 28)
    {
        // Only the first fragment can open a picture. Three bytes are needed: the FU indicator,
        // the FU header and the first byte of slice data, which is p[2].
        if (!v.fuStart || n < 3)
            return false;
        // The FU header carries the type, the slice data follows it.
        return ClassOfType(p[1] & 0x1F) != 1 || (p[2] & 0x80) != 0;
    }
    // Byte 0 is the aggregate's own header and bytes 1 and 2 hold the size, so the first unit's
    // header is at offset 3. For a single NAL unit the offset stays 0.
    if (v.packetType == 24)
        header = 3; // STAP-A header, then the first unit's 16-bit size
    // Keeps the read of p[header] inside the payload, for example for an aggregate of three bytes
    // or fewer.
    if (n <= header)
        return false;
    if (ClassOfType(p[header] & 0x1F) != 1)
        return true;
    return n > header + 1 && (p[header + 1] & 0x80) != 0;
}

// Empties every slot but keeps the array itself. Each payload is destroyed and rebuilt empty, so a
// slot can be purged, assigned or destroyed again afterwards. The old sequence number stays, which
// is harmless because slots are matched only while isValid is set.
void ReleaseAllCached(QelSvcDecoder* d)
{
    for (uint32_t i = 0; i < QEL_SVC_DECODER_CACHE_SIZE; i++)
    {
        QelSvcDecoderCacheEntry* e = &d->receiveCache[i];
        QelDataBufferDestruct(&e->payload);
        QelDataBufferConstruct(&e->payload, 0, d->allocator);
        e->isValid = false;
        e->decodeStarted = false;
    }
}

// Validates and caches the packet; the cached slot, or NULL when the packet
// was dropped (with its intra request where one is due).
QelSvcDecoderCacheEntry* ValidateAndCache(QelSvcDecoder* d, ReceivedPacket* r)
{
    const uint16_t seq = r->header.sequenceNumber;
    const uint32_t ts = r->header.timestamp;
    const int seqLog = seq;
    const unsigned long tsLog = ts;
    QelDataBuffer* payload = FindPacket(&r->payload);
    if (payload == nullptr)
    {
        QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog, "Media payload missing packet payload");
        return nullptr;
    }
    Validated v;
    bool failed = false;
    bool baseLevel = true; // a failure requests an intra frame
    uint8_t t = 0, dl = 0, q = 0;
    if (!QelH264SvcRtpPacketGetLayerInfo(payload, &t, &dl, &q))
    {
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "RTP packet seq=%d ts=%lu from source %u: no layer information, assuming L0.",
                     seqLog, tsLog, d->sourceId);
        // Without layer information the packet counts as the base layer at temporal level 0.
        // baseLevel stays true, so if it fails validation an intra frame is requested.
        t = dl = q = 0;
    }
    else
    {
        v.haveLevelInfo = true;
        // Dropped without an intra request, unlike the failures below, because this return
        // bypasses the common failure path.
        if (t > 7)
        {
            QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                         "Discarding RTP packet seq=%d ts=%lu from source %u: packet temporal "
                         "level %d too big (max %d)",
                         seqLog, tsLog, d->sourceId, t, 7);
            return nullptr;
        }
        // Intra data is accepted only at temporal level 0. The packet is marked failed rather than
        // returned at once, so that the common failure path asks for a new intra frame.
        if (t != 0 && r->containsIntra)
        {
            QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                         "Discarding RTP packet seq=%d ts=%lu from source %u: Intra packet "
                         "temporal level %d != 0",
                         seqLog, tsLog, d->sourceId, t);
            failed = true;
        }
        // Losing a packet above temporal level 0 does not call for an intra frame, unless the
        // packet itself carried intra data.
        baseLevel = t == 0 || r->containsIntra;
    }
    v.t = t;
    v.dl = dl;
    v.q = q;
    if (!failed && !ClassifyAndValidateSvcPayload(d, payload, seq, ts, &v))
        failed = true;

    // A packet's slot is its sequence number modulo the cache size, so two packets a whole cache
    // length apart share a slot. Every lookup must therefore compare rtpSeq as well as isValid.
    QelSvcDecoderCacheEntry* slot = &d->receiveCache[seq % QEL_SVC_DECODER_CACHE_SIZE];
    if (!failed)
    {
        // This has to come before the purge below, which would otherwise throw away the payload
        // already cached for the same sequence number.
        if (slot->isValid && slot->rtpSeq == seq)
        {
            QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                          "Received retransmission of RTP seq %d from source %u; ignoring.", seqLog,
                          d->sourceId);
            return nullptr;
        }
        CheckAndPurgeCacheEntry(d, slot, seq);
        // Both differences are taken modulo 2^32, so a small step in either direction leaves one
        // of them small. With the latest at 1000 and ts at 500, down is 500 although up is close
        // to 2^32, so this is no jump. Only a distance above 60 s both ways counts, which also
        // makes timestamp wraparound harmless.
        const uint32_t up = ts - d->latestReceivedTimestamp;
        const uint32_t down = d->latestReceivedTimestamp - ts;
        if (d->haveLatestReceived && (up > kHugeTimestampJump && down > kHugeTimestampJump))
        {
            QEL_LOG_WARNING(g_qelH264SvcDecoderPlugInLog,
                            "Huge timestamp jump for source %u: RTP seq %d has timestamp %lu, "
                            "latest received timestamp is %lu.  Resetting decoder%s.",
                            d->sourceId, seqLog, tsLog,
                            static_cast<unsigned long>(d->latestReceivedTimestamp),
                            r->containsIntra ? "" : " and requesting Intra");
            // The current packet is not cached yet, so it survives the reset. With
            // haveLatestReceived cleared, it goes on below as the first packet of a new sequence.
            DecoderReset(d, r->containsIntra);
        }
        else if (d->haveLatestReceived)
        {
            const int diff = SeqDiff(seq, d->latestReceivedSeq);
            // A packet a full cache length or more behind the newest would land in a slot that now
            // belongs to a later packet, so it is refused.
            if (diff <= -static_cast<int>(QEL_SVC_DECODER_CACHE_SIZE))
            {
                QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                             "Discarding RTP packet seq=%d ts=%lu from source %u: sequence number "
                             "is too old for receive cache (latest seq=%d, cache size=%lu).",
                             seqLog, tsLog, d->sourceId, d->latestReceivedSeq,
                             static_cast<unsigned long>(QEL_SVC_DECODER_CACHE_SIZE));
                failed = true;
            }
            else if (diff > 0)
            {
                // The gap's stale contents go; the missing packets are the
                // tracker's and the receiver's business.
                const int gap = diff - 1 < static_cast<int>(QEL_SVC_DECODER_CACHE_SIZE)
                                    ? diff - 1
                                    : static_cast<int>(QEL_SVC_DECODER_CACHE_SIZE);
                for (int k = 1; k <= gap; k++)
                {
                    // The cast wraps the sum to 16 bits, so sequence number 0 follows 65535.
                    const uint16_t s = static_cast<uint16_t>(d->latestReceivedSeq + k);
                    QelSvcDecoderCacheEntry* g = &d->receiveCache[s % QEL_SVC_DECODER_CACHE_SIZE];
                    // When the gap spans the whole cache, the walk also reaches the current
                    // packet's slot, which was already purged above.
                    if (g == slot)
                        continue;
                    CheckAndPurgeCacheEntry(d, g, s);
                    // Purging releases only the payload and leaves isValid alone. It is cleared
                    // here so that a search cannot mistake the old entry for a cached packet.
                    g->isValid = false;
                }
            }
        }
    }
    if (!failed)
    {
        // Once the stream is a full cache length past the intra start, that slot is due for
        // another packet and the remembered sequence number no longer leads to the intra frame.
        if (d->intraStartValid && SeqAhead(seq, d->intraStartSeq) >= QEL_SVC_DECODER_CACHE_SIZE)
            d->intraStartValid = false;
        // Only a timestamp later than the latest one counts as a new picture. Further packets of
        // the same picture, and late packets of earlier ones, are not counted again.
        const bool newPicture =
            !d->haveLatestReceived || TsDiff(ts, d->latestReceivedTimestamp) > 0;
        if (newPicture)
        {
            // A ring of the most recent picture timestamps. picturesReceived keeps growing, and
            // its remainder picks the position to overwrite.
            d->receivedPictures[d->picturesReceived % QEL_SVC_DECODER_RECENT_PICTURES] = ts;
            d->picturesReceived += 1;
        }
        if (!d->haveLatestReceived)
        {
            d->latestReceivedSeq = seq;
            d->latestReceivedTimestamp = ts;
        }
        else
        {
            // Sequence number and timestamp advance separately. A later packet of the same picture
            // raises only the sequence number, and a reordered older packet raises neither.
            if (SeqLess(d->latestReceivedSeq, seq))
                d->latestReceivedSeq = seq;
            if (newPicture)
                d->latestReceivedTimestamp = ts;
        }
        d->haveLatestReceived = true;
        if (QelDataBufferAssign(&slot->payload, payload) == nullptr)
        {
            QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog, "Data buffer assign failed");
            failed = true;
        }
    }
    if (failed)
    {
        // The shared exit for failures. SendFir holds the request back if another packet with
        // intra data is still queued.
        if (baseLevel)
        {
            QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                         "Discarded %c0 packet %d from source %u due to validation failure: "
                         "requesting Intra.",
                         LayerLetter(dl), seqLog, d->sourceId);
            SendFir(d);
        }
        return nullptr;
    }
    // Arrival time and RTP timestamp go into two parallel rings at the same index, so they can be
    // read as pairs. Only packets that were accepted and stored are sampled.
    d->transitArrival[d->transitCount % QEL_SVC_DECODER_TRANSIT_SAMPLES] = r->receiveTime;
    d->transitTimestamp[d->transitCount % QEL_SVC_DECODER_TRANSIT_SAMPLES] = ts;
    d->transitCount += 1;
    QelDataBufferSetBitPosition(&slot->payload, 0);
    slot->isValid = true;
    slot->decodeStarted = false;
    slot->receiveTime = r->receiveTime;
    slot->packetType = v.packetType;
    slot->rtpTimestamp = ts;
    slot->rtpSeq = seq;
    slot->isIntra = r->containsIntra;
    // Both flags come from the PACSI y bit. When it is clear, the picture id, the TL0 index and
    // the start and end marks are all forced to zero or false.
    slot->haveIdrIdAndTl0PicIdx = v.y;
    slot->havePacsiFlags = v.y;
    slot->idrPicId = v.y ? v.idrPicId : 0;
    slot->tl0PicIdx = v.y ? v.tl0PicIdx : 0;
    slot->pacsiStart = v.y && v.s;
    slot->pacsiEnd = v.y && v.e;
    slot->tLevel = v.t;
    slot->dLevel = v.dl;
    slot->qLevel = v.q;
    slot->haveLevelInfo = v.haveLevelInfo;
    slot->fuStart = v.fuStart;
    slot->fuEnd = v.fuEnd;
    // The guess from the slice header is used only when there is no PACSI start mark to rely on.
    slot->beginsPicture = !v.y && BeginsPicture(payload, v);

    // Intra-start bookkeeping.
    if (slot->isIntra && slot->havePacsiFlags && slot->pacsiStart && slot->dLevel == 0 &&
        slot->qLevel == 0)
    {
        if (!d->intraStartValid || SeqLess(d->intraStartSeq, seq))
        {
            d->intraStartSeq = seq;
            d->intraStartValid = true;
        }
        // A deferred TL0 packet from before this intra start is dropped, since decoding can begin
        // again at the intra frame.
        if (d->deferredTl0Valid && SeqLess(d->deferredTl0Seq, seq))
            d->deferredTl0Valid = false;
    }
    else if (slot->isIntra && !slot->havePacsiFlags)
    {
        // Without PACSI flags the start is inferred as the lowest sequence number seen in the
        // newest intra frame. With the start at 20, packet 18 with the same timestamp moves it to
        // 18 and packet 22 leaves it at 20. Packet 30 of another frame moves it to 30, while
        // packet 10 of another frame leaves it.
        bool stillApplies = false;
        if (d->intraStartValid)
        {
            const QelSvcDecoderCacheEntry* start =
                &d->receiveCache[d->intraStartSeq % QEL_SVC_DECODER_CACHE_SIZE];
            // The slot must still hold the packet that set the start. Otherwise its timestamp
            // belongs to something else and only the sequence numbers can be compared.
            const bool sameFrame =
                start->isValid && start->rtpSeq == d->intraStartSeq && start->rtpTimestamp == ts;
            stillApplies =
                sameFrame ? !SeqLess(seq, d->intraStartSeq) : !SeqLess(d->intraStartSeq, seq);
        }
        if (!stillApplies)
        {
            d->intraStartSeq = seq;
            d->intraStartValid = true;
        }
    }

    // The tag and flag strings are built only when something listens at debug level, because this
    // runs for every accepted packet.
    if (QelLogHasListener_(QEL_LOG_LEVEL_DEBUG, g_qelH264SvcDecoderPlugInLog))
    {
        const PacketTag tag = TagOf(slot);
        char indexes[32] = "";
        if (slot->haveIdrIdAndTl0PicIdx)
            snprintf(indexes, sizeof indexes, "idr=%u tl0=%u ", slot->idrPicId, slot->tl0PicIdx);
        const char* flags = !slot->havePacsiFlags                ? ""
                            : slot->pacsiStart && slot->pacsiEnd ? "(S, E) "
                            : slot->pacsiStart                   ? "(S) "
                            : slot->pacsiEnd                     ? "(E) "
                                                                 : "";
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "Received %c%c RTP packet seq=%d %s%sts=%lu length=%lu from source %u: "
                      "%s%s.",
                      tag.layer, tag.kind, seqLog, flags, indexes, tsLog,
                      static_cast<unsigned long>(QelDataBufferGetLength(&slot->payload)),
                      d->sourceId, QelH264RtpPacketTypeGetString(slot->packetType),
                      slot->packetType != 28 ? ""
                      : slot->fuStart        ? " (start)"
                      : slot->fuEnd          ? " (end)"
                                             : "");
    }
    return slot;
}

// Missing means a fragment has not arrived and may still come, so nothing is requested. Failed
// means the search cannot succeed, which costs an intra request when the packet is at temporal
// level 0.
enum class FirstFragment
{
    Found,
    Missing,
    Failed,
};

// Walks back from a cached FU-A to the fragment with the start bit.
FirstFragment FindFirstFragment(QelSvcDecoder* d, const QelSvcDecoderCacheEntry* entry,
                                uint16_t* startSeq)
{
    const PacketTag tag = TagOf(entry);
    const unsigned long tsLog = entry->rtpTimestamp;
    FirstFragment result = FirstFragment::Failed;
    // Starts at the entry itself, so a fragment that carries the start bit is found at once. The
    // counter is 16 bits wide and steps from 0 to 65535. The age check below ends the walk after
    // at most one cache length.
    for (uint16_t s = entry->rtpSeq;; s--)
    {
        if (SeqAhead(d->latestReceivedSeq, s) >= QEL_SVC_DECODER_CACHE_SIZE)
        {
            QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                         "Packet seq=%d from source %u is too old for receive cache (latest "
                         "seq=%d, cache size=%lu) when searching for fragementation unit start "
                         "before seq=%d.",
                         s, d->sourceId, d->latestReceivedSeq,
                         static_cast<unsigned long>(QEL_SVC_DECODER_CACHE_SIZE), entry->rtpSeq);
            break;
        }
        const QelSvcDecoderCacheEntry* slot = &d->receiveCache[s % QEL_SVC_DECODER_CACHE_SIZE];
        // Both tests are needed: the slot may be empty or may hold a packet from another pass
        // through the cache. Returning here skips the intra request below.
        if (!slot->isValid || slot->rtpSeq != s)
        {
            QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                          "Did not find first fragment of %c%c slice ts=%lu from source %u before "
                          "seq %d; preserving.",
                          tag.layer, tag.kind, tsLog, d->sourceId, entry->rtpSeq);
            return FirstFragment::Missing;
        }
        // A neighbour that does not belong to the same fragmented unit means the start cannot be
        // found further back, so the search ends as Failed.
        if (!FragmentMatch(d, entry, slot, "start"))
            break;
        if (slot->fuStart)
        {
            *startSeq = s;
            result = FirstFragment::Found;
            break;
        }
    }
    if (result == FirstFragment::Failed)
    {
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "Error searching for first fragment of %c%c slice ts=%lu from source %u "
                     "before seq %d; %s.",
                     tag.layer, tag.kind, tsLog, d->sourceId, entry->rtpSeq,
                     entry->tLevel == 0 ? "requesting Intra" : "ignoring");
        if (entry->tLevel == 0)
            SendFir(d);
    }
    return result;
}

// The worker task for one packet. It holds stateMutex from start to end, so packets change the
// cache and the decoder state one at a time even when the codec pool has several threads.
void ProcessReceivedPacket(void* argument)
{
    auto* r = static_cast<ReceivedPacket*>(argument);
    QelSvcDecoder* d = r->d;
    QelMutexLock(&d->stateMutex);
    // Lowered before validation, so that an intra packet that turns out to be bad does not hold
    // back the very request that should replace it.
    if (r->containsIntra)
        d->intraPacketsPending -= 1;
    QelSvcDecoderCacheEntry* entry = ValidateAndCache(d, r);
    uint16_t startSeq = 0;
    bool haveStart = false;
    // Late means that decoding has already moved on to a frame with a later timestamp. Before the
    // first decode there is nothing to compare with, so the mark stays false.
    if (entry != nullptr)
        entry->arrivedLate =
            d->haveDecoded && TsDiff(entry->rtpTimestamp, d->currentFrameTimestamp) < 0;
    if (entry != nullptr)
    {
        // A packet that is not a fragment is its own start. For an FU-A the start is known only if
        // every fragment back to the first one is cached.
        startSeq = entry->rtpSeq;
        haveStart = true;
        if (entry->packetType == 28)
            haveStart = FindFirstFragment(d, entry, &startSeq) == FirstFragment::Found;
    }
    // Called even when the packet was dropped and entry is NULL, so the decoding step runs once
    // for each received packet.
    ProcessCachedPackets(d, entry, startSeq, haveStart);
    // Freed while the lock is held, because this uses the decoder's allocator. After the final
    // unlock a waiting destructor may tear the decoder down, so nothing may touch d beyond that
    // point.
    FreeReceivedPacket(r, true);
    d->packetsPending -= 1;
    QelSvcDecoderSignalIdleIfDone_(d);
    QelMutexUnlock(&d->stateMutex);
}
} // namespace

// The acquire load pairs with the release store in the setter, so a thread that sees a new table
// also sees its contents.
const QelSvcDecoderCodecOps* QelSvcDecoderCodecOps_()
{
    return g_ops.load(std::memory_order_acquire);
}

const QelSvcDecoderCodecOps* QelSvcDecoderRealCodecOpsForTesting()
{
    return &kRealOps;
}

// NULL restores the real codec. The table is read again for each call, so swap it only while no
// decoder exists. Otherwise a codec object built by one table would be handed to another.
void QelSvcDecoderSetCodecOpsForTesting(const QelSvcDecoderCodecOps* ops)
{
    g_ops.store(ops == nullptr ? &kRealOps : ops, std::memory_order_release);
}

// Polls every 100 microseconds, and releases the lock between looks so that the workers can
// finish. The idle semaphore is not used because it is released only during destruction.
void QelSvcDecoderWaitIdleForTesting(QelSvcDecoder* d)
{
    for (;;)
    {
        {
            QelMutexLocker lock(&d->stateMutex);
            if (d->packetsPending == 0 && d->packetsDecoding == 0)
                return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// One letter per dependency layer for the log: L, S, T and then onwards through the alphabet, so 3
// gives 'R' + 3 = 'U'. 255 prints as an asterisk.
char LayerLetter(uint8_t d)
{
    switch (d)
    {
    case 0:
        return 'L';
    case 1:
        return 'S';
    case 2:
        return 'T';
    case 255:
        return '*';
    default:
        return static_cast<char>('R' + d);
    }
}

// Gives the two-character tag used in the logs: layer 0 with intra data is LI, and layer 1 at
// temporal level 2 is S2. Validation limits the level to 7, so one digit is enough.
PacketTag TagOf(const QelSvcDecoderCacheEntry* e)
{
    return {LayerLetter(e->dLevel), e->isIntra ? 'I' : static_cast<char>('0' + e->tLevel)};
}

// ---- cache entries ----

QelSvcDecoderCacheEntry* QelSvcDecoderCacheEntryConstructDefault(QelSvcDecoderCacheEntry* entry)
{
    std::memset(static_cast<void*>(entry), 0, sizeof *entry);
    QelDataBufferConstruct(&entry->payload, 0, nullptr);
    return entry;
}

QelSvcDecoderCacheEntry* QelSvcDecoderCacheEntryConstructCopy(QelSvcDecoderCacheEntry* entry,
                                                              const QelSvcDecoderCacheEntry* other)
{
    // This also copies the raw bytes of the other entry's payload. They must be overwritten by the
    // copy constructor on the next line and never destructed, since they still belong to the
    // source entry.
    std::memcpy(static_cast<void*>(entry), other, sizeof *entry);
    QelDataBufferConstructCopy(&entry->payload, &other->payload);
    return entry;
}

QelSvcDecoderCacheEntry* QelSvcDecoderCacheEntryAssign(QelSvcDecoderCacheEntry* entry,
                                                       const QelSvcDecoderCacheEntry* other)
{
    if (entry == other)
        return entry;
    // The new payload is built before the old one is released. The local is then moved in bitwise
    // after the memcpy and is deliberately not destructed, because the entry now owns it.
    QelDataBuffer payload;
    QelDataBufferConstructCopy(&payload, &other->payload);
    QelDataBufferDestruct(&entry->payload);
    std::memcpy(static_cast<void*>(entry), other, sizeof *entry);
    entry->payload = payload;
    return entry;
}

void QelSvcDecoderCacheEntryDestruct(QelSvcDecoderCacheEntry* entry)
{
    QelDataBufferDestruct(&entry->payload);
}

// Entries have no notion of equality, and calling this is a programming error. No value is
// returned after the assertion, so the assertion must not come back. The ordering function below
// follows the same rule.
bool QelSvcDecoderCacheEntryEqual(const QelSvcDecoderCacheEntry*, const QelSvcDecoderCacheEntry*)
{
    QelDoAssert_("QEL_FALSE", __func__, __FILE__, __LINE__);
}

bool QelSvcDecoderCacheEntryLess(const QelSvcDecoderCacheEntry*, const QelSvcDecoderCacheEntry*)
{
    QelDoAssert_("QEL_FALSE", __func__, __FILE__, __LINE__);
}

// ---- construction ----

QelSvcDecoder* QelSvcDecoderConstruct(QelSvcDecoder* d, const QelSource* source,
                                      const QelMedia* media, QelClientReceiver* receiver,
                                      const QelDecoderPlugIn* plugInTable, void* plugInUserData,
                                      QelAllocator* allocator)
{
    // Counters, flags and pointers rely on this zeroing, so only the fields that need another
    // starting value are set below.
    std::memset(static_cast<void*>(d), 0, sizeof *d);
    d->allocator = allocator;
    d->maxSLayers = 6;
    d->mediaType = QelSourceGetType(source);
    d->sourceId = QelSourceGetId(source);
    d->receiver = receiver;
    // One above 7, the highest temporal level that validation accepts. DecoderReset goes back to
    // the same value.
    d->tLayerNeeded = 8;
    const char* name = QelMediaGetCodecMimeTypeCStr(media);
    // Plain H264 limits the decoder to a single spatial layer. Any other name, or none, keeps the
    // limit of 6 set above.
    if (name != nullptr && std::strcmp(name, "H264") == 0)
    {
        d->avcMode = true;
        d->maxSLayers = 1;
    }
    d->clockRate = media->clockRate;
    // Checked before anything is constructed, so this return has nothing to release.
    if (d->clockRate != kClockRate)
    {
        QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog,
                      "Unsupported clock rate %u for H.264 decoder, should be 90000", d->clockRate);
        return nullptr;
    }
    const QelSvcDecoderCodecOps* ops = QelSvcDecoderCodecOps_();
    // Counts the steps that have succeeded. Each ++built runs only while ok holds, so the failure
    // path can undo exactly those steps. If the codec fails to construct, built is 4, and the
    // cache, tracker, semaphore and mutex are released but not the codec or the pool.
    int built = 0;
    bool ok = QelMutexConstruct(&d->stateMutex) != nullptr;
    if (ok && ++built && QelSemaphoreConstruct_(&d->idleSemaphore, 0) == nullptr)
        ok = false;
    if (ok && ++built &&
        QelClockRateTrackerConstruct(&d->clockRateTracker, 8, allocator) == nullptr)
        ok = false;
    if (ok && ++built)
    {
        d->receiveCache = static_cast<QelSvcDecoderCacheEntry*>(QelAllocatorAllocate(
            allocator, sizeof(QelSvcDecoderCacheEntry) * QEL_SVC_DECODER_CACHE_SIZE));
        if (d->receiveCache == nullptr)
            ok = false;
        else
            for (uint32_t i = 0; i < QEL_SVC_DECODER_CACHE_SIZE; i++)
                QelSvcDecoderCacheEntryConstructDefault(&d->receiveCache[i]);
    }
    if (ok && ++built)
    {
        QelH264DecCfg cfg;
        QelH264DecCfgConstruct(&cfg);
        QelH264DecCfgSetDecLoopMode(&cfg, 1);
        QelH264DecCfgSetMaxSLyrs(&cfg, d->maxSLayers);
        QelH264DecCfgSetAnnexB(&cfg, 0);
        QelH264DecCfgSetMaxThreads(&cfg, 32);
        ok = ops->construct(&d->decoder, &cfg, allocator) != nullptr;
        QelH264DecCfgDestruct(&cfg);
    }
    if (ok && ++built)
    {
        // The decoder's own pool is a fallback for when the codec thread pool cannot take work.
        // Its thread is requested when the first task needs it.
        char poolName[64];
        snprintf(poolName, sizeof poolName, "H264 Decoder (source %u)", d->sourceId);
        const int32_t priority = (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
        ok = QelThreadPoolConstruct(&d->threadPool, poolName, priority, 0, 0, kOwnPoolQueue,
                                    allocator) != nullptr;
    }
    if (ok && ++built)
        ok = QelDecoderConstructBase(&d->baseClass, plugInTable, media, receiver) != nullptr;
    // Undoes the finished steps in reverse order. A new construction step needs its own ++built
    // above, and the thresholds here must be adjusted to match.
    if (!ok)
    {
        if (built >= 6)
            QelThreadPoolDestruct(&d->threadPool);
        if (built >= 5)
            ops->destruct(&d->decoder);
        if (built >= 4 && d->receiveCache != nullptr)
        {
            for (uint32_t i = 0; i < QEL_SVC_DECODER_CACHE_SIZE; i++)
                QelSvcDecoderCacheEntryDestruct(&d->receiveCache[i]);
            QelAllocatorDeallocate(allocator, d->receiveCache,
                                   sizeof(QelSvcDecoderCacheEntry) * QEL_SVC_DECODER_CACHE_SIZE);
        }
        if (built >= 3)
            QelClockRateTrackerDestruct(&d->clockRateTracker);
        if (built >= 2)
            QelSemaphoreDestruct_(&d->idleSemaphore);
        if (built >= 1)
            QelMutexDestruct(&d->stateMutex);
        return nullptr;
    }
    d->pacsiParser = ParsePacsi;
    d->serializeCallback = nullptr;
    d->userData = nullptr;
    d->plugInUserData = plugInUserData;
    return d;
}

void QelSvcDecoderDestruct(QelSvcDecoder* d)
{
    // The flag is set and the counters are read under one lock. Either the last task sees
    // destructing and releases the semaphore, or it had already finished and busy is false, so the
    // wait cannot miss its signal. The caller must not submit packets any more.
    QelMutexLock(&d->stateMutex);
    d->destructing = true;
    const bool busy = d->packetsDecoding != 0 || d->packetsPending != 0;
    QelMutexUnlock(&d->stateMutex);
    if (busy)
    {
        QelSemaphoreAcquire_(&d->idleSemaphore);
        // The last task signals with the lock held: let it leave.
        QelMutexLock(&d->stateMutex);
        QelMutexUnlock(&d->stateMutex);
    }
    // The threads are stopped before the codec, the cache and the mutex go away, because pool
    // tasks use all three. The base class is destroyed last.
    QelThreadPoolSetNumThreads(&d->threadPool, 0);
    QelThreadPoolDestruct(&d->threadPool);
    QelSvcDecoderCodecOps_()->destruct(&d->decoder);
    for (uint32_t i = 0; i < QEL_SVC_DECODER_CACHE_SIZE; i++)
        QelSvcDecoderCacheEntryDestruct(&d->receiveCache[i]);
    QelAllocatorDeallocate(d->allocator, d->receiveCache,
                           sizeof(QelSvcDecoderCacheEntry) * QEL_SVC_DECODER_CACHE_SIZE);
    QelClockRateTrackerDestruct(&d->clockRateTracker);
    QelSemaphoreDestruct_(&d->idleSemaphore);
    QelMutexDestruct(&d->stateMutex);
    QelDecoderDestruct(&d->baseClass);
}

// Call with stateMutex held, after lowering one of the counters. Before destruction begins it does
// nothing, so the semaphore does not collect stray releases.
void QelSvcDecoderSignalIdleIfDone_(QelSvcDecoder* d)
{
    if (d->destructing && d->packetsPending == 0 && d->packetsDecoding == 0)
        QelSemaphoreRelease_(&d->idleSemaphore);
}

// Picks one pool and returns its answer. If the codec pool refuses, the task is not moved to the
// decoder's own pool, so the caller has to handle false. The own pool is given a thread here if it
// has none.
bool QelSvcDecoderTryExecute_(QelSvcDecoder* d, QelThreadPoolFunction fn, void* arg)
{
    QelThreadPool* pool = QelDecoderGetCodecThreadPool(&d->baseClass);
    if (pool != nullptr)
        return QelThreadPoolTryExecute(pool, fn, arg);
    if (QelThreadPoolGetNumThreads(&d->threadPool) == 0)
        QelThreadPoolSetNumThreads(&d->threadPool, 1);
    return QelThreadPoolTryExecute(&d->threadPool, fn, arg);
}

// ---- entry point ----

bool QelSvcDecoderProcessPacket(QelSvcDecoder* d, const QelRtpHeader* header,
                                QelMediaPayload* payload)
{
    QelThreadPool* pool = QelDecoderGetCodecThreadPool(&d->baseClass);
    // With decoding switched off, the packet is reported as handled and dropped before anything is
    // allocated.
    if (SvcSkipDecode())
        return true;
    QelDataBuffer* bytes = FindPacket(payload);
    if (bytes == nullptr)
    {
        QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog, "Media payload missing packet payload");
        return false;
    }
    void* block = QelAllocatorAllocate(d->allocator, sizeof(ReceivedPacket));
    if (block == nullptr)
    {
        QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog, "Error allocating received packet info");
        return false;
    }
    auto* r = new (block) ReceivedPacket;
    // Set before the copies are made, because FreeReceivedPacket finds the allocator through it
    // even on the error paths.
    r->d = d;
    if (QelRtpHeaderConstructCopy(&r->header, header) == nullptr)
    {
        QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog, "Error copying RTP header");
        FreeReceivedPacket(r, false);
        return false;
    }
    if (QelMediaPayloadConstructCopy(&r->payload, payload) == nullptr)
    {
        QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog, "Error copying media payload");
        // Only the header copy exists at this point, so it is destroyed here and
        // FreeReceivedPacket is told to leave the copies alone.
        QelRtpHeaderDestruct(&r->header);
        FreeReceivedPacket(r, false);
        return false;
    }
    r->receiveTime = QelTimeGetCurrentMonotonicTime();
    r->containsIntra = QelH264RtpPacketContainsIntraOrParameterSet(bytes);
    if (r->containsIntra)
        QelDecoderClearFir(&d->baseClass); // an intra frame is arriving
    {
        QelMutexLocker lock(&d->stateMutex);
        // Counted before the task is queued. The worker may run at once and lower the count, and
        // the destructor must not see 0 while a packet is on its way.
        d->packetsPending += 1;
        if (r->containsIntra)
            d->intraPacketsPending += 1;
    }
    // Falls through to the own pool when there is no codec pool or when it refuses the task. r is
    // still owned here in that case. After a successful Execute it belongs to the worker and must
    // not be touched.
    if (pool != nullptr && QelThreadPoolExecute(pool, ProcessReceivedPacket, r))
    {
        // The codec pool took the packet, so the fallback thread is no longer needed. Failing to
        // stop it is only logged, since the packet is already queued.
        if (QelThreadPoolGetNumThreads(&d->threadPool) != 0 &&
            !QelThreadPoolSetNumThreads(&d->threadPool, 0))
            QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog,
                          "Error disabling plug-in-local dispatcher thread pool");
        return true;
    }
    // A single thread is enough, and it keeps two queued packets from reaching stateMutex in a
    // different order from their arrival.
    if (QelThreadPoolGetNumThreads(&d->threadPool) != 1)
        QelThreadPoolSetNumThreads(&d->threadPool, 1);
    if (QelThreadPoolExecute(&d->threadPool, ProcessReceivedPacket, r))
        return true;
    QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog,
                  "Error dispatching recieved packet info to thread pool");
    {
        // No worker will run for this packet, so its counts are taken back here. Otherwise the
        // destructor would wait for it forever, and a counted intra packet would block all later
        // requests from SendFir.
        QelMutexLocker lock(&d->stateMutex);
        d->packetsPending -= 1;
        if (r->containsIntra)
            d->intraPacketsPending -= 1;
    }
    FreeReceivedPacket(r, true);
    return false;
}

// ---- accessors ----

void QelSvcDecoderRegisterSerializeBitstreamCallback(QelSvcDecoder* d,
                                                     QelSvcDecoderSerializeCallback callback)
{
    QelMutexLocker lock(&d->stateMutex);
    d->serializeCallback = callback;
}

void QelSvcDecoderSetUserData(QelSvcDecoder* d, void* value)
{
    QelMutexLocker lock(&d->stateMutex);
    d->userData = value;
}

void* QelSvcDecoderGetUserData(QelSvcDecoder* d)
{
    QelMutexLocker lock(&d->stateMutex);
    return d->userData;
}

// Replaces ParsePacsi, which construction installs. Validation calls the parser for the first unit
// of a STAP-A when that is a PACSI unit, and a false result drops the whole packet.
void QelSvcDecoderSetPacsiDecoder(QelSvcDecoder* d, QelSvcDecoderPacsiParser parser)
{
    d->pacsiParser = parser;
}

uint32_t QelSvcDecoderGetInterpolationType(QelSvcDecoder* d)
{
    return QelH264DecoderGetInterpolationType(&d->decoder);
}

uint32_t QelSvcDecoderGetInterpolationType_(QelSvcDecoder* d)
{
    return QelSvcDecoderGetInterpolationType(d);
}

// A type that the codec does not accept trips the assertion; nothing is reported to the caller.
void QelSvcDecoderSetInterpolationType(QelSvcDecoder* d, uint32_t type)
{
    const QelH264Status status = QelH264DecoderSetInterpolationType(&d->decoder, type);
    QEL_ASSERT(status == QEL_H264_STATUS_Success);
}

void QelSvcDecoderSetInterpolationType_(QelSvcDecoder* d, uint32_t type)
{
    QelSvcDecoderSetInterpolationType(d, type);
}

// A plain reinterpretation without a check. It is valid only for a decoder that was built by
// QelSvcDecoderConstruct and whose base class sits at the start of the object.
QelSvcDecoder* QelDecoderCastToSvcDecoder(QelDecoder* decoder)
{
    return reinterpret_cast<QelSvcDecoder*>(decoder);
}

// On success y is always written, but the other outputs only when y is set. The caller must
// therefore initialize them, as Validated does with its defaults. On false none of the outputs has
// been touched.
bool ParsePacsi(QelSvcDecoder* d, const QelDataBuffer* nalUnit, bool* y, bool* s, bool* e,
                uint16_t* idrPicId, uint8_t* tl0PicIdx)
{
    QelH264SvcPacsi pacsi;
    if (QelH264SvcPacsiConstructFromBuffer(&pacsi, nalUnit, d->allocator) == nullptr)
        return false;
    const QelH264SvcPacsiHeader& h = pacsi.pacsiHeader;
    *y = h.y != 0;
    if (*y)
    {
        *s = h.s != 0;
        *e = h.e != 0;
        *idrPicId = h.idrPicId;
        *tl0PicIdx = h.tl0PicIdx;
    }
    QelH264SvcPacsiDestruct(&pacsi);
    return true;
}

// ---- intra requests, purging, reset ----

void SendFir(QelSvcDecoder* d)
{
    int64_t pending;
    {
        QelMutexLocker lock(&d->stateMutex);
        pending = d->intraPacketsPending;
    }
    // A packet with intra data is on its way through the worker.
    if (pending == 0)
        QelDecoderSendFir(&d->baseClass);
}

// Empties a slot before it is reused for seq. An empty payload is the normal case and returns
// silently, while leftover data is logged and released. isValid is not changed here, so the caller
// must clear it or refill the slot.
void CheckAndPurgeCacheEntry(QelSvcDecoder* d, QelSvcDecoderCacheEntry* slot, uint16_t seq)
{
    if (QelDataBufferGetLength(&slot->payload) == 0)
        return;
    if (slot->isValid)
    {
        const PacketTag tag = TagOf(slot);
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "Cache entry has not been purged after cache cycled: source %u, old %c%c "
                      "packet with RTP seq %d, current RTP seq %d",
                      d->sourceId, tag.layer, tag.kind, slot->rtpSeq, seq);
    }
    else
        QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog,
                      "Invalid cache entry has data!  (current RTP seq %d for source %u)", seq,
                      d->sourceId);
    QelDataBufferDestruct(&slot->payload);
    QelDataBufferConstruct(&slot->payload, 0, d->allocator);
}

// Returns the decoder to the state before its first packet: codec frame state, cache, layer
// counts, intra start and timing samples. The cache is emptied, so callers must not keep pointers
// to entries and expect their contents. The serialize callback is told first, before any state is
// lost.
void DecoderReset(QelSvcDecoder* d, bool packetHasIntra)
{
    if (d->serializeCallback != nullptr)
    {
        const uint32_t code = 2;
        d->serializeCallback(d, &code, sizeof code);
    }
    QelSvcDecoderCodecOps_()->frameReset(&d->decoder);
    ReleaseAllCached(d);
    std::memset(d->haveTl0Ids, 0, sizeof d->haveTl0Ids);
    d->numTemporalLayers = 0;
    d->totalTl0Layers = 0;
    // With this cleared, the next packet sets the latest sequence number and timestamp afresh
    // instead of being measured against the old stream.
    d->haveLatestReceived = false;
    d->haveDecoded = false;
    d->deferredTl0Valid = false;
    d->intraStartValid = false;
    d->startWaitValid = false;
    d->currentFrameHasOutput = false;
    d->activeLayers = 0;
    d->targetLayers = 0;
    d->currentFrameLayersCompleted = 0;
    d->currentFrameLayersCompletedAtDecode = 0;
    d->tl0FrameLayersCompleted = 0;
    d->holding = false;
    d->transitCount = 0;
    d->fastForwardCount = 0;
    d->tLayerNeeded = 8;
    QelClockRateTrackerReset(&d->clockRateTracker);
    QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog, "Reset decoder for source %u.", d->sourceId);
    // If the packet that caused the reset carries intra data, decoding can restart from it and no
    // request is needed.
    if (!packetHasIntra)
        SendFir(d);
}

// ---- tracker callbacks ----

void SvcPacketNeeded(QelH264SvcPacketTracker* tracker, uint16_t seq)
{
    auto* d = static_cast<QelSvcDecoder*>(QelH264SvcPacketTrackerGetUserData(tracker));
    QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInNackLog,
                  "SVC tracker indicated RTP packet %u needed for source %u", seq, d->sourceId);
    QelSvcDecoderRepairRequest* r = &d->repairRequests[seq % QEL_SVC_DECODER_CACHE_SIZE];
    // A repeated request for the same packet keeps the first time. Asked at 10 ms and again at 30
    // ms, then received at 50 ms, the repair took 40 ms. A different sequence number in the same
    // position simply replaces the old record.
    if (!r->pending || r->rtpSeq != seq)
    {
        r->askedAt = QelTimeGetCurrentMonotonicTime();
        r->rtpSeq = seq;
        r->pending = true;
    }
    QelDecoderSendNack(&d->baseClass, seq);
}

void SvcPacketNotNeeded(QelH264SvcPacketTracker* tracker, uint16_t seq, int32_t reason)
{
    auto* d = static_cast<QelSvcDecoder*>(QelH264SvcPacketTrackerGetUserData(tracker));
    // Indexed by the tracker's reason code, so the order must follow that enumeration. Codes
    // outside 0 to 7 are logged as unknown.
    static const char* const kReasons[] = {
        "unmentioned", "missing", "tentative missing", "received",
        "not needed",  "purged",  "tentative purged",  "tracker destructed"};
    QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInNackLog,
                  "SVC tracker indicated RTP packet %u not needed for source %u: %s.%s", seq,
                  d->sourceId, reason >= 0 && reason <= 7 ? kReasons[reason] : "unknown reason",
                  reason == QEL_H264_SVC_PACKET_TRACKER_PURGED ? "  Requesting Intra." : "");
    QelSvcDecoderRepairRequest* r = &d->repairRequests[seq % QEL_SVC_DECODER_CACHE_SIZE];
    // The record may have been taken over by another sequence number a cache length away, and only
    // a match may be closed. Just a real arrival yields a repair time; a packet that was given up
    // does not.
    if (r->pending && r->rtpSeq == seq)
    {
        r->pending = false;
        if (reason == QEL_H264_SVC_PACKET_TRACKER_RECEIVED)
            NoteRepairAnswered(d, QelTimeGetCurrentMonotonicTime() - r->askedAt);
    }
    // The steps below are only for packets that will no longer be waited for: the pending NACK is
    // withdrawn so that the packet is not asked for again.
    if (reason == QEL_H264_SVC_PACKET_TRACKER_RECEIVED)
        return;
    QelDecoderClearNack(&d->baseClass, seq);
    // A purged packet was needed but can no longer be had, so only a new intra frame helps. This
    // goes straight to the base class, without SendFir's check for queued intra data.
    if (reason == QEL_H264_SVC_PACKET_TRACKER_PURGED)
        QelDecoderSendFir(&d->baseClass);
}
