/*
 * Offers the SVC decoder to a host as a table of functions that create a decoder, feed it RTP
 * packets and destroy it. A packet passed to Decode first goes to the packet tracker, which may
 * call it a retransmission and end its path there; otherwise the base decoder processes it.
 * Packets enter the tracker under the decoder's stateMutex, and the tracker has to be destroyed
 * before the base decoder its callbacks point to. Settings are shared by all decoders in the
 * process and kept in atomics. The frame functions at the end read and write a plain record.
 */
#include "QelH264SvcDecoderPlugIn.h"

#include <atomic>
#include <cinttypes>
#include <new>

#include "QelSvcDecoderInternal.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Video/H264/Common/QelH264HighLevel.h"
#include "SDK/Qel/Video/H264/Common/QelH264Sei.h"
#include "SDK/Qel/Video/H264/Common/QelH264Status.h"
#include "SDK/Qel/Video/H264/Payload/QelH264Rtp.h"

namespace
{
// Serves both as the tracker's capacity and as the NACK window reported to the host, so the two
// cannot drift apart.
constexpr uint32_t kTrackerEntries = 1024;
// The largest int64_t, which no age in nanoseconds can exceed.
constexpr int64_t kNoLimit = INT64_MAX;

// Read by decoder threads without a lock; set before decoders exist.
struct Settings
{
    // Nanoseconds by temporal level: none for level 0, then 70, 50 and 30 ms. The setter refuses
    // index 0, so that level stays unlimited.
    std::atomic<int64_t> decodeAgeLimit[4] = {kNoLimit, 70000000, 50000000, 30000000};
    // 350 ms, for media type 0; the next field is 1 s, for media type 2.
    std::atomic<int64_t> displayAgeLimitVideo{350000000};
    std::atomic<int64_t> displayAgeLimitApplication{1000000000};
    std::atomic<bool> fastForwardSuppression{true};
    std::atomic<uint32_t> fastForwardThreshold{180000};
    std::atomic<uint32_t> fastForwardCount{3};
    std::atomic<bool> multipleConcealment{false};
    std::atomic<bool> skipDecode{false};
};
Settings qelSvcDecoderConfig;
// Relaxed order is enough because each setting is a value on its own and publishes no other data;
// a reader may just see a change a little later.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Filled by position, so the entries must follow the field order of QelDecoderPlugIn.
QelDecoderPlugIn g_table = {
    QelH264SvcDecoderPlugInCreate,
    QelH264SvcDecoderPlugInDestroy,
    QelH264SvcDecoderPlugInDecode,
    nullptr,
    QelH264SvcDecoderGetVersion,
    QelH264SvcDecoderSetVersion,
    QelH264SvcDecoderPlugInGetNackWindowSize,
};

// Finds the raw packet in the payload, or null when the payload has no entry under the packet key.
// The caller gets a borrowed pointer and does not release it.
const QelDataBuffer* PacketBytes(QelMediaPayload* payload)
{
    QelMediaDescription* pkt = QelMediaPayloadFindMediaDescriptionByFormat(
        payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET));
    return pkt == nullptr ? nullptr : QelMediaDescriptionGetDataConst(pkt);
}

// The SEI records a tracked packet carries, owned until the packet is done.
struct SeiRecords
{
    // Holds a constructed record only while haveSsei is true; the same goes for lnp and haveLnp.
    // Reading or destructing either without its flag would touch a record that was never
    // constructed.
    QelH264SvcScalabilityInfoSei ssei;
    bool haveSsei = false;
    QelH264SvcScalabilityInfoLyrsNotPresentSei lnp;
    bool haveLnp = false;
    // Clearing the flag makes a second call harmless, so the parser can drop a record and the
    // destructor can still run over it.
    void DropSsei()
    {
        if (haveSsei)
            QelH264SvcScalabilityInfoSeiDestruct(&ssei);
        haveSsei = false;
    }
    void DropLnp()
    {
        if (haveLnp)
            QelH264SvcScalabilityInfoLyrsNotPresentSeiDestruct(&lnp);
        haveLnp = false;
    }
    ~SeiRecords()
    {
        DropSsei();
        DropLnp();
    }
};

// The SEI of NAL unit `index` into records; false on any error (logged).
bool ProcessSeiForTracker(QelSvcDecoder* d, const QelDataBuffer* nal, uint32_t index,
                          SeiRecords* records)
{
    const QelSizeT length = QelDataBufferGetLength(nal);
    QelDataBuffer copy;
    // The bytes are copied because the NAL unit comes in as const, while unwrapping it needs a
    // buffer whose read position can move.
    if (QelDataBufferConstruct(&copy, length, d->allocator) == nullptr)
    {
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInNackLog,
                     "Error constructing data buffer for RBSP for SEI %u for packet on source %u.",
                     index, d->sourceId);
        return false;
    }
    QelDataBufferWriteBytes(&copy, QelDataBufferGetDataConst(nal), length);
    // Back to the first bit, so that unwrapping starts at the NAL header.
    QelDataBufferSetBitPosition(&copy, 0);
    QelDataBuffer rbsp;
    // The input length is enough for the RBSP, since unwrapping only takes away the header and
    // emulation prevention bytes.
    bool ok = QelDataBufferConstruct(&rbsp, length, d->allocator) != nullptr;
    QelH264Status status = QEL_H264_STATUS_Success;
    if (ok)
    {
        uint8_t nri = 0;
        uint8_t type = 0;
        bool more = false;
        status = QelGetNalUnitFromDataBuffer(&copy, &rbsp, &nri, &type, &more, false);
        if (status != QEL_H264_STATUS_Success)
        {
            QEL_LOG_INFO(g_qelH264SvcDecoderPlugInNackLog,
                         "Error constructing RBSP for SEI %u for packet on source %u: %s (Err #%d)",
                         index, d->sourceId, QelH264StatusGetString(status), status);
            ok = false;
        }
        // Rewound again, as the SEI scan reads the RBSP from its start.
        QelDataBufferSetBitPosition(&rbsp, 0);
    }
    uint32_t count = 0;
    uint32_t types[101] = {};
    // The scan runs only when unwrapping succeeded; otherwise count stays 0 and the first error
    // stays the one reported.
    if (ok && (status = QelH264SeiGetNumType(&rbsp, &count, types)) != QEL_H264_STATUS_Success)
    {
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInNackLog,
                     "Error scanning SEI %u for packet on source %u: %s (Err #%d)", index,
                     d->sourceId, QelH264StatusGetString(status), status);
        ok = false;
    }
    // Handles the two message types the tracker uses and passes over the rest. The bound of 101
    // keeps i inside types even if count were larger.
    for (uint32_t i = 0; ok && i < count && i < 101; i++)
    {
        if (types[i] == 28)
        {
            // A later message of the same type replaces the earlier one, whose record has to be
            // destructed before its storage is constructed again.
            records->DropLnp();
            if (QelH264SvcScalabilityInfoLyrsNotPresentSeiConstruct(&records->lnp, 0, nullptr) ==
                nullptr)
            {
                ok = false;
                break;
            }
            // Set before parsing, so that DropLnp on the failure path destructs the record just
            // constructed.
            records->haveLnp = true;
            status = QelH264SeiGetRbsp(&rbsp, i, 28, &records->lnp);
            if (status != QEL_H264_STATUS_Success)
            {
                QEL_LOG_INFO(g_qelH264SvcDecoderPlugInNackLog,
                             "Error parsing LayersNotPresent SEI %u in SEI %u for packet on source "
                             "%u: %s (Err #%d)",
                             i, index, d->sourceId, QelH264StatusGetString(status), status);
                records->DropLnp();
                ok = false;
            }
        }
        else if (types[i] == 24)
        {
            records->DropSsei();
            // New scalability information also discards a layers-not-present record read before
            // it. Messages in the order 28, 24 leave only the scalability record; 24, 28 leave
            // both.
            records->DropLnp();
            if (QelH264SvcScalabilityInfoSeiConstruct(&records->ssei, 1, d->allocator) == nullptr)
            {
                ok = false;
                break;
            }
            records->haveSsei = true;
            status = QelH264SeiGetRbsp(&rbsp, i, 24, &records->ssei);
            if (status != QEL_H264_STATUS_Success)
            {
                QEL_LOG_INFO(
                    g_qelH264SvcDecoderPlugInNackLog,
                    "Error parsing SSEI %u in SEI %u for packet on source %u: %s (Err #%d)", i,
                    index, d->sourceId, QelH264StatusGetString(status), status);
                records->DropSsei();
                ok = false;
            }
        }
    }
    // Failures after the first buffer was made also arrive here, including the breaks out of the
    // loop, so both buffers are released in one place.
    QelDataBufferDestruct(&rbsp);
    QelDataBufferDestruct(&copy);
    return ok;
}

// Feeds a STAP-A with a PACSI to the packet tracker; the byte-statistics
// index (the PACSI's DID) comes back, 0 when there is none. A packet the
// tracker calls a retransmission sets *retransmission.
uint32_t ProcessPacketForTracker(QelH264SvcDecoderPlugIn* p, const QelDataBuffer* bytes,
                                 uint16_t seq, bool* retransmission)
{
    QelSvcDecoder* d = &p->baseSvcDecoder;
    const int seqLog = seq;
    // The low five bits of the first byte are the NAL type: 0x78 & 0x1F is 24, a STAP-A. The
    // length test comes first so that an empty packet is not indexed.
    if (QelDataBufferGetLength(bytes) == 0 ||
        (QelDataBufferGetDataConst(bytes)[0] & 0x1F) != QEL_H264_NAL_TYPE_STAP_A)
    {
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInNackLog,
                      "Not tracking SVC packet rtpSeq %d received for source %u: not a STAP-A.",
                      seqLog, d->sourceId);
        return 0;
    }
    // The walk moves a read position, so it runs on its own buffer and leaves the caller's packet
    // as it was for the decoder.
    QelDataBuffer walk;
    QelDataBufferConstructCopy(&walk, bytes);
    QelDataBufferSetBitPosition(&walk, 0);
    QelH264SvcPacsi pacsi;
    bool havePacsi = false;
    bool parseError = false;
    bool seiError = false;
    SeiRecords records;
    QelDataBuffer nal;
    QelDataBufferConstruct(&nal, 0, d->allocator);
    // Ends at the last NAL unit, at a malformed one, or after the first SEI that cannot be
    // processed.
    for (uint32_t index = 0; !seiError; index++)
    {
        bool error = false;
        // False means either the end of the aggregate or broken framing; error tells the two
        // apart.
        if (!QelH264RtpPacketGetNextNalFromStapA(&walk, &nal, &error))
        {
            parseError = error;
            break;
        }
        const QelSizeT length = QelDataBufferGetLength(&nal);
        const uint8_t type = length == 0 ? 0 : (QelDataBufferGetDataConst(&nal)[0] & 0x1F);
        // A PACSI counts only as the first NAL unit. If it cannot be read the walk still goes on,
        // and havePacsi stays false.
        if (index == 0 && type == QEL_H264_NAL_TYPE_PACSI)
        {
            if (QelH264SvcPacsiConstructFromBuffer(&pacsi, &nal, d->allocator) != nullptr)
            {
                // Only a PACSI with the Y bit is kept. Any other is destructed at once, because
                // the release at the end of the function goes by havePacsi.
                if (QelH264SvcPacsiGetY(&pacsi))
                    havePacsi = true;
                else
                    QelH264SvcPacsiDestruct(&pacsi);
            }
            continue;
        }
        // Type 6 is SEI. The records gather over all SEI units of the packet, so a later unit can
        // replace what an earlier one supplied.
        if (length != 0 && type == 6 && !ProcessSeiForTracker(d, &nal, index, &records))
            seiError = true;
    }
    QelDataBufferDestruct(&nal);
    QelDataBufferDestruct(&walk);

    // The packet reaches the tracker only when all three checks pass, and the last branch may read
    // pacsi because havePacsi is then known to be true.
    if (parseError)
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInNackLog,
                      "Not tracking SVC packet rtpSeq %d received for source %u: error parsing "
                      "STAP-A.",
                      seqLog, d->sourceId);
    else if (!havePacsi)
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInNackLog,
                      "Not tracking SVC packet rtpSeq %d received for source %u: no PACSI (or "
                      "PACSI without Y bit).",
                      seqLog, d->sourceId);
    else if (seiError)
        QEL_LOG_DEBUG(
            g_qelH264SvcDecoderPlugInNackLog,
            "Not tracking SVC packet rtpSeq %d received for source %u: error parsing SEI.", seqLog,
            d->sourceId);
    else
    {
        const QelH264SvcPacsiHeader& h = pacsi.pacsiHeader;
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInNackLog,
                      "Tracking SVC packet rtpSeq %d received for source %u: t %d, d %d, q %d, idr "
                      "%d, tl0 %d%s%s%s%s%s",
                      seqLog, d->sourceId, h.svcHeader.tid, h.svcHeader.did, h.svcHeader.qid,
                      h.idrPicId, h.tl0PicIdx, h.s ? ", S" : "", h.e ? ", E" : "",
                      h.svcHeader.i ? ", I" : "", records.haveSsei ? ", SSEI" : "",
                      records.haveLnp ? ", LNPSEI" : "");
        bool ignore = false;
        bool consistent;
        {
            // The lock covers the tracker call alone and is released before a FIR is sent.
            // Callbacks the tracker makes during this call run with stateMutex held.
            QelMutexLocker lock(&d->stateMutex);
            // The SEI pointers lead to records on this stack frame, and null tells the tracker
            // that the packet carried none.
            consistent = QelH264SvcPacketTrackerPacketReceived(
                &p->tracker, seq, &pacsi, records.haveSsei ? &records.ssei : nullptr,
                records.haveLnp ? &records.lnp : nullptr, &ignore);
        }
        *retransmission = ignore;
        // An inconsistency asks the sender for an intra picture but does not stop the packet; only
        // the retransmission flag does that.
        if (!consistent)
        {
            QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInNackLog,
                          "Tracker reported inconsistency while tracking SVC packet rtpSeq %d "
                          "received for source %u.  Requesting Intra.",
                          seqLog, d->sourceId);
            QelDecoderSendFir(&d->baseClass);
        }
    }
    uint32_t index = 0;
    // Goes by havePacsi and not by whether the packet was tracked: after a bad SEI, a PACSI with
    // DID 2 still gives index 2, and it still has to be destructed.
    if (havePacsi)
    {
        index = pacsi.pacsiHeader.svcHeader.did;
        QelH264SvcPacsiDestruct(&pacsi);
    }
    return index;
}
} // namespace

// ---- settings ----

int64_t SvcDecodeAgeLimit(uint32_t tLevel)
{
    // Level 0 and levels above 3 come back without a limit; level 2 gives 50 ms by default.
    return QelH264SvcDecoderPlugInGetDecodeAgeLimit(tLevel);
}

int64_t SvcDisplayAgeLimit(int32_t mediaType)
{
    // Everything but media type 0 is treated as type 2 here, so type 1 gets the application limit,
    // whereas the public getter reports no limit for it.
    return QelH264SvcDecoderPlugInGetDisplayAgeLimit(mediaType == 0 ? 0 : 2);
}

void QelH264SvcDecoderPlugInSetDecodeAgeLimit(uint32_t index, int64_t ns)
{
    // Other indexes are ignored without notice, which also keeps the store inside the four-entry
    // array.
    if (index >= 1 && index <= 3)
        qelSvcDecoderConfig.decodeAgeLimit[index].store(ns, kRelaxed);
}

int64_t QelH264SvcDecoderPlugInGetDecodeAgeLimit(uint32_t index)
{
    return index >= 1 && index <= 3 ? qelSvcDecoderConfig.decodeAgeLimit[index].load(kRelaxed)
                                    : kNoLimit;
}

void QelH264SvcDecoderPlugInSetDisplayAgeLimit(uint32_t mediaType, int64_t ns)
{
    // Only types 0 and 2 have a stored limit; a value for any other type is dropped.
    if (mediaType == 0)
        qelSvcDecoderConfig.displayAgeLimitVideo.store(ns, kRelaxed);
    else if (mediaType == 2)
        qelSvcDecoderConfig.displayAgeLimitApplication.store(ns, kRelaxed);
}

int64_t QelH264SvcDecoderPlugInGetDisplayAgeLimit(uint32_t mediaType)
{
    if (mediaType == 0)
        return qelSvcDecoderConfig.displayAgeLimitVideo.load(kRelaxed);
    if (mediaType == 2)
        return qelSvcDecoderConfig.displayAgeLimitApplication.load(kRelaxed);
    // Matches the setter: a type without a stored limit has none.
    return kNoLimit;
}

void QelH264SvcDecoderPlugInEnableFastForwardSuppression(bool enabled)
{
    qelSvcDecoderConfig.fastForwardSuppression.store(enabled, kRelaxed);
}
void QelH264SvcDecoderPlugInSetFastForwardSuppressionThreshold(uint32_t value)
{
    qelSvcDecoderConfig.fastForwardThreshold.store(value, kRelaxed);
}
void QelH264SvcDecoderPlugInSetFastForwardSuppressionCount(uint32_t value)
{
    qelSvcDecoderConfig.fastForwardCount.store(value, kRelaxed);
}
bool QelH264SvcDecoderPlugInIsFastForwardSuppressionEnabled()
{
    return qelSvcDecoderConfig.fastForwardSuppression.load(kRelaxed);
}
uint32_t QelH264SvcDecoderPlugInGetFastForwardSuppressionThreshold()
{
    return qelSvcDecoderConfig.fastForwardThreshold.load(kRelaxed);
}
uint32_t QelH264SvcDecoderPlugInGetFastForwardSuppressionCount()
{
    return qelSvcDecoderConfig.fastForwardCount.load(kRelaxed);
}
void QelH264SvcDecoderPlugInEnableMultipleConcealment(bool enabled)
{
    qelSvcDecoderConfig.multipleConcealment.store(enabled, kRelaxed);
}
bool QelH264SvcDecoderPlugInIsMultipleConcealmentEnabled()
{
    return qelSvcDecoderConfig.multipleConcealment.load(kRelaxed);
}
void QelH264SvcDecoderPlugInSkipDecode(bool skip)
{
    qelSvcDecoderConfig.skipDecode.store(skip, kRelaxed);
}
bool SvcSkipDecode()
{
    return qelSvcDecoderConfig.skipDecode.load(kRelaxed);
}

// ---- the table ----

QelDecoderPlugIn* QelH264SvcDecoderPlugInGetPlugIn()
{
    return &g_table;
}

// Builds the base decoder and then the tracker in one allocated block. A failing step undoes the
// earlier ones in reverse and returns null, so the caller has nothing to release. On success the
// block belongs to the returned decoder until Destroy.
QelDecoder* QelH264SvcDecoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                          QelClientReceiver* receiver, void* plugInUserData,
                                          QelAllocator* allocator)
{
    void* block = QelAllocatorAllocate(allocator, sizeof(QelH264SvcDecoderPlugIn));
    if (block == nullptr)
        return nullptr;
    // Placement new gives the members their initial values before the construct functions run.
    auto* p = new (block) QelH264SvcDecoderPlugIn;
    QelSvcDecoder* d = &p->baseSvcDecoder;
    if (QelSvcDecoderConstruct(d, source, media, receiver, &g_table, plugInUserData, allocator) ==
        nullptr)
    {
        QelAllocatorDeallocate(allocator, block, sizeof(QelH264SvcDecoderPlugIn));
        return nullptr;
    }
    // The tracker comes second because it is given d as the argument for its callbacks, which must
    // find a constructed decoder.
    if (QelH264SvcPacketTrackerConstruct(&p->tracker, kTrackerEntries, SvcPacketNeeded,
                                         SvcPacketNotNeeded, d, allocator) == nullptr)
    {
        QelSvcDecoderDestruct(d);
        QelAllocatorDeallocate(allocator, block, sizeof(QelH264SvcDecoderPlugIn));
        return nullptr;
    }
    // The host gets the address of the base class, and the cast functions turn that same address
    // back into the whole plug-in object.
    return &d->baseClass;
}

void QelH264SvcDecoderPlugInDestroy(QelDecoder* decoder)
{
    QelH264SvcDecoderPlugIn* p = QelDecoderCastToH264SvcDecoderPlugIn(decoder);
    // Taken out first, because the field lies inside the object that is destructed before the
    // block is given back.
    QelAllocator* allocator = p->baseSvcDecoder.allocator;
    // The tracker first: its last callbacks withdraw the pending NACKs.
    QelH264SvcPacketTrackerDestruct(&p->tracker);
    QelSvcDecoderDestruct(&p->baseSvcDecoder);
    QelAllocatorDeallocate(allocator, p, sizeof(QelH264SvcDecoderPlugIn));
}

// Returns false when the payload has no packet bytes, true for a retransmission that is skipped,
// and otherwise the base decoder's result.
bool QelH264SvcDecoderPlugInDecode(QelDecoder* decoder, const QelRtpHeader* header,
                                   QelMediaPayload* payload)
{
    QelH264SvcDecoderPlugIn* p = QelDecoderCastToH264SvcDecoderPlugIn(decoder);
    QelSvcDecoder* d = &p->baseSvcDecoder;
    const QelDataBuffer* bytes = PacketBytes(payload);
    if (bytes == nullptr)
    {
        QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog, "Media payload missing packet payload");
        return false;
    }
    bool retransmission = false;
    // Tracking has to come before decoding, since its verdict decides whether the packet is
    // decoded at all.
    const uint32_t index =
        ProcessPacketForTracker(p, bytes, header->sequenceNumber, &retransmission);
    // Counted before the retransmission check, so repeated packets are part of the byte statistics
    // too.
    QelDecoderUpdateCodecSpecificByteStats(decoder, index, QelDataBufferGetLength(bytes));
    if (retransmission)
    {
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "RTP packet seq=%u (timestamp %lu) is a retransmission for source %u: "
                      "ignoring.",
                      header->sequenceNumber, static_cast<unsigned long>(header->timestamp),
                      d->sourceId);
        return true;
    }
    return QelSvcDecoderProcessPacket(d, header, payload);
}

uint32_t QelH264SvcDecoderGetVersion(QelDecoder*)
{
    return QelH264DecoderGetCodecVersion();
}

// Fills its slot in the table; a requested version has no effect.
void QelH264SvcDecoderSetVersion(QelDecoder*, uint32_t) {}

uint32_t QelH264SvcDecoderPlugInGetNackWindowSize(QelDecoder* decoder)
{
    // In AVC mode the window is 0; otherwise it is as large as the tracker's table.
    return QelDecoderCastToSvcDecoder(decoder)->avcMode ? 0 : kTrackerEntries;
}

QelDecoder* QelDecoderCastToH264SvcDecoder(QelDecoder* decoder)
{
    return decoder;
}

// Valid only for a decoder made by QelH264SvcDecoderPlugInCreate, and only while baseSvcDecoder is
// the first member of the plug-in and baseClass the first member of that. Moving either would make
// this cast yield a wrong address.
QelH264SvcDecoderPlugIn* QelDecoderCastToH264SvcDecoderPlugIn(QelDecoder* decoder)
{
    return reinterpret_cast<QelH264SvcDecoderPlugIn*>(decoder);
}

uint32_t QelH264SvcDecoderGetCodecVersion()
{
    return QelH264DecoderGetCodecVersion();
}

uint32_t QelH264SvcDecoderGetActiveCodecVersion(QelDecoder* decoder)
{
    // The string literal is always true, so the condition tests the pointer alone.
    QEL_ASSERT(decoder != nullptr && "e");
    return QelH264DecoderGetActiveCodecVersion(&QelDecoderCastToSvcDecoder(decoder)->decoder);
}

bool QelH264SvcDecoderSetActiveCodecVersion(QelDecoder* decoder, uint32_t version)
{
    QEL_ASSERT(decoder != nullptr && "e");
    return QelH264DecoderSetActiveCodecVersion(&QelDecoderCastToSvcDecoder(decoder)->decoder,
                                               version);
}

uint32_t QelH264SvcDecoderGetInterpolationType(QelDecoder* decoder)
{
    return QelSvcDecoderGetInterpolationType(QelDecoderCastToSvcDecoder(decoder));
}

void QelH264SvcDecoderSetInterpolationType(QelDecoder* decoder, uint32_t type)
{
    QelSvcDecoderSetInterpolationType(QelDecoderCastToSvcDecoder(decoder), type);
}

// ---- frame information ----

QelH264SvcDecoderFrame* QelH264SvcDecoderFrameConstruct(QelH264SvcDecoderFrame* frame,
                                                        int32_t activeLayers, int32_t tLayer,
                                                        bool conceal, void* data)
{
    *frame = QelH264SvcDecoderFrame{};
    // The reset above has put every other field, such as maxLayers and the per-layer entries, at
    // its default; the setters fill those in later.
    frame->data = data;
    frame->activeLayers = activeLayers;
    frame->tLayer = tLayer;
    frame->conceal = conceal;
    return frame;
}
// The record owns nothing that needs releasing; data stays the business of whoever supplied it.
void QelH264SvcDecoderFrameDestruct(QelH264SvcDecoderFrame*) {}
// A member-by-member copy, so both frames hold the same data pointer afterwards.
QelH264SvcDecoderFrame* QelH264SvcDecoderFrameConstructCopy(QelH264SvcDecoderFrame* frame,
                                                            const QelH264SvcDecoderFrame* other)
{
    *frame = *other;
    return frame;
}
// Does the same as the copy constructor; the old contents can be overwritten because destructing a
// frame does nothing.
QelH264SvcDecoderFrame* QelH264SvcDecoderFrameAssign(QelH264SvcDecoderFrame* frame,
                                                     const QelH264SvcDecoderFrame* other)
{
    *frame = *other;
    return frame;
}
int32_t QelH264SvcDecoderFrameGetActiveLayers(const QelH264SvcDecoderFrame* frame)
{
    return frame->activeLayers;
}
int32_t QelH264SvcDecoderFrameGetTLayer(const QelH264SvcDecoderFrame* frame)
{
    return frame->tLayer;
}
bool QelH264SvcDecoderFrameGetConceal(const QelH264SvcDecoderFrame* frame)
{
    return frame->conceal;
}
int32_t QelH264SvcDecoderFrameGetMaxLayers(const QelH264SvcDecoderFrame* frame)
{
    return frame->maxLayers;
}
// The result points into the frame, so it follows later changes and is valid only as long as the
// frame is. Here and in the other per-layer functions, the caller must keep layer within the
// layers array.
const QelH264SvcDecoderFrameResolution*
QelH264SvcDecoderFrameGetLayerResolution(const QelH264SvcDecoderFrame* frame, uint32_t layer)
{
    return &frame->layers[layer].resolution;
}
bool QelH264SvcDecoderFrameIsLayerResolutionPrecise(const QelH264SvcDecoderFrame* frame,
                                                    uint32_t layer)
{
    return frame->layers[layer].resolutionPrecise;
}
uint32_t QelH264SvcDecoderFrameGetLayerFps(const QelH264SvcDecoderFrame* frame, uint32_t layer)
{
    return frame->layers[layer].fps;
}
bool QelH264SvcDecoderFrameGetLayerConceal(const QelH264SvcDecoderFrame* frame, uint32_t layer)
{
    return frame->layers[layer].conceal;
}
uint8_t QelH264SvcDecoderFrameGetLayerQp(const QelH264SvcDecoderFrame* frame, uint32_t layer)
{
    return frame->layers[layer].qp;
}
// This setter and those below return true in every case, so the result carries no information
// about the value.
bool QelH264SvcDecoderFrameSetActiveLayers(QelH264SvcDecoderFrame* frame, int32_t value)
{
    frame->activeLayers = value;
    return true;
}
bool QelH264SvcDecoderFrameSetTLayer(QelH264SvcDecoderFrame* frame, int32_t value)
{
    frame->tLayer = value;
    return true;
}
bool QelH264SvcDecoderFrameSetConceal(QelH264SvcDecoderFrame* frame, bool value)
{
    frame->conceal = value;
    return true;
}
// Stored independently of activeLayers; neither setter adjusts or checks the other.
bool QelH264SvcDecoderFrameSetMaxLayers(QelH264SvcDecoderFrame* frame, int32_t value)
{
    frame->maxLayers = value;
    return true;
}
// Copies the size, so the caller's object need not outlive the call, and records along with it
// whether the size is precise.
bool QelH264SvcDecoderFrameSetLayerResolution(QelH264SvcDecoderFrame* frame, uint32_t layer,
                                              const QelH264SvcDecoderFrameResolution* size,
                                              bool precise)
{
    frame->layers[layer].resolution = *size;
    frame->layers[layer].resolutionPrecise = precise;
    return true;
}
bool QelH264SvcDecoderFrameSetLayerFps(QelH264SvcDecoderFrame* frame, uint32_t layer, uint32_t fps)
{
    frame->layers[layer].fps = fps;
    return true;
}
bool QelH264SvcDecoderFrameSetLayerConceal(QelH264SvcDecoderFrame* frame, uint32_t layer,
                                           bool conceal)
{
    frame->layers[layer].conceal = conceal;
    return true;
}
bool QelH264SvcDecoderFrameSetLayerQp(QelH264SvcDecoderFrame* frame, uint32_t layer, uint8_t qp)
{
    frame->layers[layer].qp = qp;
    return true;
}
