// The encoder plug-in's send path: one sample through the encoder, the slice
// callbacks with in-order delivery and tail-slice aggregation, the leading
// NAL units of a packet (PACSI, parameter sets, SEI) and the single-NAL and
// STAP-A payloads with their sending metadata.
#include <atomic>
#include <cinttypes>

#include "QelSvcEncoderInternal.h"
#include "QelSvcEncoderTesting.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Video/H264/Payload/QelH264Rtp.h"
#include "SDK/Qel/Video/H264/Payload/QelH264SvcRtp.h"

// A false result makes EncodeSample drop the sample without encoding it.
bool QelSvcEncoderApplySize_(QelH264SvcEncoderPlugIn* instance, uint32_t width, uint32_t height,
                             uint32_t parNumerator, uint32_t parDenominator);

namespace
{
// The frame type of an intra frame, used both in currentFrameType and as a request in
// nextFrameType. ProcessSlice gives a non-intra frame 1 when its temporal id is 0 and 0 otherwise.
constexpr uint32_t kIntra = 3;

// The initializers are positional, so their order must follow the member order of
// QelSvcEncoderEncoderOps. A swap between two entries of the same signature would compile and call
// the wrong getter.
const QelSvcEncoderEncoderOps kRealOps = {
    QelH264EncoderEncodeFromYuv420Image,
    QelH264EncoderCurrentSliceGetSQLyr,
    QelH264EncoderCurrentSliceIsLastSlice,
    QelH264EncoderCurrentSliceIsI,
    QelH264EncoderCurrentSliceGetTemporalId,
    QelH264EncoderCurrentSliceGetDependencyId,
    QelH264EncoderCurrentSliceGetQualityId,
    QelH264EncoderCurrentSliceGetTL0FrameIdx,
    QelH264EncoderCurrentSliceGetEffectiveIdrPicId,
    QelH264EncoderCurrentSliceGetQp,
    QelH264EncoderIsFrameSkipped,
    QelH264EncoderGetPrefixNalUnit,
    QelH264EncoderGetSei_,
    QelH264EncoderGetNumThreadsUsedForCurrentSLyr,
};
// The release store in the setter pairs with the acquire load in Ops(), so a thread that sees a
// new table pointer also sees the entries written before it was installed.
std::atomic<const QelSvcEncoderEncoderOps*> g_ops{&kRealOps};

const QelSvcEncoderEncoderOps* Ops()
{
    return g_ops.load(std::memory_order_acquire);
}

// How many slice threads end the current layer. Counting every thread the
// encoder runs would wait for ever on a concealed layer, which only thread 0
// delivers: its tail slice would stay held and the in-order delivery would
// wait on threads that never speak.
uint32_t LayerThreads(QelH264Encoder* encoder)
{
    const uint32_t all = encoder->numThreads;
    const uint32_t n = Ops()->layerThreads ? Ops()->layerThreads(encoder) : all;
    // A count of 0 or one above the encoder's own is replaced by the full count. With 4 threads,
    // an answer of 1 gives 1, while 0 or 5 gives 4.
    return n == 0 || n > all ? all : n;
}

// The three tables are indexed by [layer][temporal id]. Layer 1 with temporal id 2 has precedence
// 0 and drop category 4 for source type 0, or 3 for other source types.
const uint8_t kPrecedence[2][4] = {{2, 1, 1, 0}, {2, 1, 0, 0}};
const uint8_t kVideoDrop[2][4] = {{1, 2, 3, 5}, {1, 3, 4, 6}};
const uint8_t kApplicationDrop[2][4] = {{1, 2, 3, 5}, {1, 2, 3, 5}};

uint32_t Precedence(uint32_t layer, uint32_t tId)
{
    if (layer < 2 && tId < 4)
        return kPrecedence[layer][tId];
    // Outside the table only the temporal id counts: layer 2 gets 2 at temporal id 0 and 0 above
    // it.
    return tId == 0 ? 2 : 0;
}

uint8_t DropCategory(uint32_t sourceType, uint32_t layer, uint32_t tId)
{
    if (layer < 2 && tId < 4)
        return sourceType == 0 ? kVideoDrop[layer][tId] : kApplicationDrop[layer][tId];
    // The fallback outside the tables ignores the source type: 1 at temporal id 0, otherwise 7.
    return tId == 0 ? 1 : 7;
}

// Splits nanoseconds into whole seconds and the remainder for the %lld.%09ld log format:
// 1500000000 becomes 1 and 500000000, printed as 1.500000000.
void LogTime(int64_t t, long long* secs, long* nanos)
{
    *secs = static_cast<long long>(t / 1000000000);
    *nanos = static_cast<long>(t % 1000000000);
}

// The slice's view of the frame, gathered once per slice.
struct Slice
{
    uint32_t layer;
    uint32_t tId;
    uint32_t dId;
    uint32_t qId;
    uint8_t tl0PicIdx;
    uint16_t idrPicId;
    bool isIntra;
};

// True in the modes that send PACSI and prefix NAL units, which is any mode but 2. It reads the
// per-frame copy of the mode, so the answer holds for a whole frame even if encodingMode changes
// meanwhile.
bool Svc(const QelH264SvcEncoderPlugIn* instance)
{
    return instance->currentEncodingMode != 2;
}

// Regenerates an emptied SEI buffer; false when the encoder cannot.
bool EnsureSei(QelH264SvcEncoderPlugIn* instance, uint32_t payloadType, QelDataBuffer* sei)
{
    // A filled buffer is reused. EncodeSample empties both SEI buffers before each encode, so the
    // budget calculation and the packet built later in that frame see the same bytes.
    if (QelDataBufferGetLength(sei) > 0)
        return true;
    const QelH264Status status = Ops()->getSei(&instance->encoder, payloadType, sei);
    if (status != QEL_H264_STATUS_Success)
    {
        // Emptying the buffer drops partial output, so a later call tries again instead of taking
        // it for a finished SEI.
        QelDataBufferSetLength(sei, 0);
        if (payloadType == 24)
            QEL_LOG_ERROR(g_qelH264SvcEncoderPlugInLog,
                          "Error getting Scalability SEI: %s (Err #%d)",
                          QelH264StatusGetString(status), status);
        else
            QEL_LOG_ERROR(g_qelH264SvcEncoderPlugInLog,
                          "Error getting User Data Unregistered SEI: %s (Err #%d)",
                          QelH264StatusGetString(status), status);
        return false;
    }
    // A successful call that wrote nothing still counts as no SEI.
    return QelDataBufferGetLength(sei) > 0;
}

// In mode 2 the SEIs depend on leadingSeisSent, which AddLeadingNals sets when it passes through
// its SEI step; the other modes need no such flag.
bool SendSeis(const QelH264SvcEncoderPlugIn* instance)
{
    return Svc(instance) || instance->leadingSeisSent;
}

// Bytes the leading NAL units of an intra frame's first packet take.
uint32_t GetIntraExtraPacketOverhead(QelH264SvcEncoderPlugIn* instance)
{
    // In mode 0 each NAL unit travels in a packet of its own, so the leading ones take nothing
    // from the slice's packet.
    if (instance->currentPacketizationMode == 0)
        return 0;
    // The walk below has to select the same parameter sets and SEIs as AddLeadingNals, or the
    // slice budget would not match the packet that is built. The 2 bytes added per NAL unit are
    // the size field that precedes it in a STAP-A. An SPS of 20 bytes and one PPS of 6 give 22 + 8
    // = 30.
    uint32_t bytes = 0;
    const QelH264Encoder* encoder = &instance->encoder;
    for (uint32_t s = 0; s < encoder->numSLyrs; s++)
    {
        if (encoder->numParamSetNals[s] == 0)
            continue;
        bytes += 2 + static_cast<uint32_t>(QelDataBufferGetLength(&encoder->spsNal[s]));
        for (uint32_t p = 0; p < encoder->numPps[s] && p < QEL_H264_MAX_PPS_PER_SLYR; p++)
            bytes += 2 + static_cast<uint32_t>(QelDataBufferGetLength(&encoder->ppsNal[s][p]));
    }
    if (SendSeis(instance))
    {
        if (EnsureSei(instance, 24, &instance->scalabilitySei))
        {
            bytes += 2 + static_cast<uint32_t>(QelDataBufferGetLength(&instance->scalabilitySei));
            // The codec version SEI is nested under the scalability SEI: if the first cannot be
            // produced, the second is not counted, just as AddLeadingNals does not send it.
            if (instance->sendCodecVersionSei && EnsureSei(instance, 5, &instance->codecVersionSei))
                bytes +=
                    2 + static_cast<uint32_t>(QelDataBufferGetLength(&instance->codecVersionSei));
        }
    }
    return bytes;
}

void Append(QelVector_QelDataBuffer* nals, const QelDataBuffer* nal)
{
    const bool ok = QelVector_QelDataBufferPushBack(nals, nal);
    QEL_ASSERT(ok);
    (void)ok;
}

// Starts a packet by filling the empty list with what must precede the slices: the PACSI outside
// mode 2, then, for the first packet of an intra frame, the parameter sets and SEIs. firstNalUnit
// is the first NAL unit that will follow, and its header is the source of the PACSI's header.
void AddLeadingNals(QelH264SvcEncoderPlugIn* instance, QelVector_QelDataBuffer* nals,
                    const QelDataBuffer* firstNalUnit, bool isIntra, bool startOfLayer,
                    bool endOfLayer, bool firstPacketOfFrame, uint8_t tl0PicIdx, uint16_t idrPicId,
                    uint32_t tId)
{
    QEL_ASSERT(QelVector_QelDataBufferEmpty(nals));
    const bool firstIntraPacket = firstPacketOfFrame && isIntra;
    // Checks the continuity of tl0PicIdx. The first packet of a non-intra frame with temporal id 0
    // must be one above the last value, and other packets must repeat it. The cast makes 255 + 1
    // wrap to 0. The first packet of an intra frame may set any value.
    if (!firstIntraPacket)
    {
        if (firstPacketOfFrame && tId == 0)
            QEL_ASSERT(tl0PicIdx == static_cast<uint8_t>(instance->lastTl0 + 1));
        else
            QEL_ASSERT(tl0PicIdx == instance->lastTl0);
    }
    instance->lastTl0 = tl0PicIdx;

    if (Svc(instance))
    {
        // The PACSI goes in before anything else because it has to be the first NAL unit of an
        // aggregation packet. It is built through the instance's function pointer, whose arguments
        // match EncodePacsi below.
        QelDataBuffer pacsi;
        QelDataBufferConstruct(&pacsi, 0, instance->allocator);
        const QelH264SvcEncoderPlugInPacsiEncoder encode = instance->pacsiEncoder;
        const bool ok = encode(instance, &pacsi, firstNalUnit, isIntra, startOfLayer, endOfLayer,
                               tl0PicIdx, idrPicId);
        QEL_ASSERT(ok);
        (void)ok;
        Append(nals, &pacsi);
        QelDataBufferDestruct(&pacsi);
    }
    // Later packets of an intra frame, and non-intra frames, carry no parameter sets or SEIs.
    if (!firstIntraPacket)
        return;
    const QelH264Encoder* encoder = &instance->encoder;
    for (uint32_t s = 0; s < encoder->numSLyrs; s++)
    {
        if (encoder->numParamSetNals[s] == 0)
            continue;
        Append(nals, &encoder->spsNal[s]);
        // The second bound keeps p inside the ppsNal row even if numPps holds a larger count.
        for (uint32_t p = 0; p < encoder->numPps[s] && p < QEL_H264_MAX_PPS_PER_SLYR; p++)
            Append(nals, &encoder->ppsNal[s][p]);
    }
    if (SendSeis(instance))
    {
        if (EnsureSei(instance, 24, &instance->scalabilitySei))
        {
            Append(nals, &instance->scalabilitySei);
            if (instance->sendCodecVersionSei && EnsureSei(instance, 5, &instance->codecVersionSei))
                Append(nals, &instance->codecVersionSei);
        }
        instance->leadingSeisSent = 1;
    }
}

// Hands one finished payload to the host with its sending metadata and updates the per-frame byte
// count. Called with the plug-in lock held, through ProcessSlice.
void MaybeSendOrCachePacket(QelH264SvcEncoderPlugIn* instance, QelDataBuffer* payload,
                            const Slice& slice, bool lastPacket, bool isIntra, bool clear,
                            bool endOfLayer)
{
    // FEC covers temporal ids 0 and 1 where the layer's flag is set. The layer test comes before
    // the array access and keeps the index within the three layers.
    const bool fec = slice.tId < 2 && slice.layer < 3 && instance->fec[slice.layer];
    // Frames of type 0, those above temporal id 0 that are not intra, are not marked for the
    // cache, and neither is anything sent in mode 2.
    const bool cache = instance->currentFrameType != 0 && Svc(instance);
    QelEncoderPacketMetaData metaData;
    QelEncoderPacketMetaDataConstruct(
        &metaData, instance->rtpTimestampIncrement, lastPacket, fec, endOfLayer && fec,
        instance->frameTimestamp, cache, isIntra, clear, Precedence(slice.layer, slice.tId),
        clear ? 0 : DropCategory(instance->sourceType, slice.layer, slice.tId));
    const uint32_t sent =
        QelEncoderPacketReady(&instance->base, payload, &metaData, instance->hostUserData,
                              instance->firstPacketAfterChange != 0);
    QelEncoderPacketMetaDataDestruct(&metaData);
    // Both this flag and the timestamp increment are used up by the first packet after they are
    // set. Later packets of the same frame then carry an increment of 0 and so share its RTP
    // timestamp.
    instance->firstPacketAfterChange = 0;
    instance->sentBytes += sent;
    instance->rtpTimestampIncrement = 0;
    QEL_LOG_DEBUG(g_qelH264SvcEncoderPlugInLog,
                  "Send SVC -- Layer:%i t:%i d:%i q:%i tl0:%i Len:%li (%li) cache:%s clear:%s "
                  "fec:%s",
                  static_cast<int>(slice.layer), static_cast<int>(slice.tId),
                  static_cast<int>(slice.dId), static_cast<int>(slice.qId),
                  static_cast<int>(slice.tl0PicIdx),
                  static_cast<long>(QelDataBufferGetLength(payload)), static_cast<long>(sent),
                  cache ? "true" : "false", clear ? "true" : "false", fec ? "true" : "false");
    if (instance->currentFrameType == kIntra)
        QEL_LOG_INFO(g_qelH264SvcEncoderPlugInLog, "I-packet sent.");
}

// Turns the collected NAL units into packets and leaves the list empty for reuse. Mode 0 sends
// each one alone; otherwise a single NAL unit is sent as it is and several are joined into one
// STAP-A.
void MaybeSendOrCacheNals(QelH264SvcEncoderPlugIn* instance, QelVector_QelDataBuffer* nals,
                          const Slice& slice, bool lastPacket, bool isIntra, bool clear,
                          bool endOfLayer)
{
    const QelSizeT count = QelVector_QelDataBufferSize(nals);
    if (instance->currentPacketizationMode == 0)
    {
        // The flags that describe the whole group are spread over its packets: the end flags go on
        // the last one, clear on the first, and intra on those whose own content is intra or a
        // parameter set. For SPS, PPS and slice, SPS gets clear and the slice gets the end flags.
        for (QelSizeT i = 0; i < count; i++)
        {
            QelDataBuffer* nal = QelVector_QelDataBufferAt(nals, i);
            const bool last = i + 1 == count;
            MaybeSendOrCachePacket(instance, nal, slice, lastPacket && last,
                                   isIntra && QelH264RtpPacketContainsIntraOrParameterSet(nal),
                                   clear && i == 0, endOfLayer && last);
        }
    }
    else if (count == 1)
        MaybeSendOrCachePacket(instance, QelVector_QelDataBufferAt(nals, 0), slice, lastPacket,
                               isIntra, clear, endOfLayer);
    else
    {
        QelDataBuffer stapA;
        QelDataBufferConstruct(&stapA, 0, instance->allocator);
        const bool ok = QelH264RtpPacketBuildStapA(nals, &stapA, instance->allocator);
        QEL_ASSERT(ok);
        (void)ok;
        MaybeSendOrCachePacket(instance, &stapA, slice, lastPacket, isIntra, clear, endOfLayer);
        QelDataBufferDestruct(&stapA);
    }
    QelVector_QelDataBufferClear(nals);
}

void ClearPending(QelH264SvcEncoderPlugIn* instance)
{
    QelVector_QelDataBufferClear(&instance->pendingSlices);
    instance->pendingSliceSize = 0;
}

// Sends one slice, or holds it in pendingSlices when it is the tail of a thread that is not the
// last to finish, so that small tails can share a packet. The plug-in lock must be held, and
// without arbitrary slice order the calls must arrive in thread order, which ProcessEncodedBuffer
// arranges. numThreads must be the same for all slices of a layer.
void ProcessSlice(QelH264SvcEncoderPlugIn* instance, QelDataBuffer* sliceNal, uint32_t layer,
                  bool lastSliceForThread, uint32_t numThreads)
{
    QelH264Encoder* encoder = &instance->encoder;
    Slice slice;
    slice.layer = layer;
    // The picture properties are the layer's (the getters take the layer
    // index, not the slice thread).
    slice.tId = Ops()->sliceGetTemporalId(encoder, layer);
    slice.dId = Ops()->sliceGetDependencyId(encoder, layer);
    slice.qId = Ops()->sliceGetQualityId(encoder, layer);
    // Only temporal id 0 updates the reported QP, so for a frame of a higher temporal id the first
    // two entries keep the 0 that EncodeSample set.
    if (slice.tId == 0 && layer < 3)
        instance->layerQp[layer] = Ops()->sliceGetQp(encoder, layer);
    if (lastSliceForThread)
    {
        // Counted before lastThread is worked out, so that the final slice of the final thread
        // sees the full count and closes the layer.
        instance->threadsCompleted[layer]++;
        QEL_ASSERT(instance->threadsCompleted[layer] <= numThreads);
    }
    // The layer counts as started once a packet of it was sent, not when a slice was held. A frame
    // whose first tail is held therefore still gets its leading NAL units with the first packet
    // that leaves.
    bool firstPacketOfLayer = !instance->layerStarted[layer];
    bool firstPacketOfFrame = firstPacketOfLayer && layer == 0;
    const bool lastThread = instance->threadsCompleted[layer] == numThreads;
    const bool lastPacket = lastThread && layer == encoder->numSLyrs - 1;

    slice.isIntra = Ops()->sliceIsI(encoder, layer);
    const uint32_t frameType = slice.isIntra ? kIntra : (slice.tId == 0 ? 1 : 0);
    // All slices of a frame must agree on the frame type; only the frame's first packet may change
    // it.
    QEL_ASSERT(firstPacketOfFrame || frameType == instance->currentFrameType);
    instance->currentFrameType = frameType;
    const bool isIntra = frameType == kIntra;
    slice.tl0PicIdx = Ops()->sliceGetTL0FrameIdx(encoder, layer);
    slice.idrPicId = Ops()->sliceGetEffectiveIdrPicId(encoder, layer);

    // Base layer slices (dependency and quality id 0) carry no SVC header of their own, so a
    // prefix NAL unit is put in front of each. Slices of the other layers need none.
    const bool usePrefixNal = Svc(instance) && slice.dId == 0 && slice.qId == 0;
    QelDataBuffer prefix;
    QelDataBufferConstruct(&prefix, usePrefixNal ? 16 : 0, instance->allocator);
    if (usePrefixNal)
    {
        const QelH264Status status = Ops()->getPrefixNalUnit(encoder, &prefix);
        if (status != QEL_H264_STATUS_Success)
        {
            QEL_LOG_ERROR(g_qelH264SvcEncoderPlugInLog,
                          "Error getting prefix NAL unit: %s (Err #%d)",
                          QelH264StatusGetString(status), status);
            // Without a usable prefix the slice is still sent, and its own header is then given to
            // the PACSI encoder.
            QelDataBufferSetLength(&prefix, 0);
        }
    }
    const bool hasPrefix = QelDataBufferGetLength(&prefix) > 0;
    const QelSizeT prefixLength = QelDataBufferGetLength(&prefix);
    const QelSizeT sliceLength = QelDataBufferGetLength(sliceNal);
    const uint32_t nalsPerSlice = usePrefixNal ? 2 : 1;
    QelVector_QelDataBuffer nals;
    QelVector_QelDataBufferConstructDefault(&nals, instance->allocator);

    // Mode 0 has no aggregation packets, so nothing is held back there.
    bool aggregate =
        instance->currentFrameSliceAggregation && instance->currentPacketizationMode != 0;
    if (aggregate)
    {
        const QelSizeT pending = QelVector_QelDataBufferSize(&instance->pendingSlices);
        // Each finished thread leaves at most one tail, which is one NAL unit or two with a
        // prefix. If this slice ends its thread, that thread is already counted but its tail is
        // not stored yet, hence the strict comparison below.
        QEL_ASSERT(pending <= nalsPerSlice * instance->threadsCompleted[layer]);
        QEL_ASSERT(!lastSliceForThread ||
                   pending < nalsPerSlice * instance->threadsCompleted[layer]);
        (void)pending;
        // With arbitrary slice order a slice from the middle of a thread may overtake the held
        // tails, so it leaves them waiting. Without it, the tails must go out first, which the
        // block below does.
        if (!lastSliceForThread && layer < 3 && instance->currentFrameAso[layer])
            aggregate = false; // straight to a packet of its own
    }
    if (aggregate)
    {
        uint64_t budget = static_cast<uint64_t>(instance->maxSlicePayload);
        if (firstPacketOfFrame && slice.isIntra)
            budget -= GetIntraExtraPacketOverhead(instance);
        if (!QelVector_QelDataBufferEmpty(&instance->pendingSlices))
        {
            // The payload size if this slice joined the held tails, with 2 bytes of STAP-A size
            // field per NAL unit. A held tail of 300 counts as 302; a new slice of 500 with a
            // prefix of 8 gives 10 + 302 + 502 = 814.
            const uint64_t joined =
                (hasPrefix ? prefixLength + 2 : 0) + instance->pendingSliceSize + sliceLength + 2;
            // The held tails are sent on their own when this slice does not end its thread or when
            // the sum exceeds the budget; otherwise they stay and share a packet with it.
            if (!(lastSliceForThread && joined <= budget))
            {
                const QelDataBuffer first = *QelVector_QelDataBufferAt(&instance->pendingSlices, 0);
                // The flushed packet does not end the layer, because the current slice still
                // follows it. That is why both end flags are false here and in the send call.
                AddLeadingNals(instance, &nals, &first, isIntra, firstPacketOfLayer, false,
                               firstPacketOfFrame, slice.tl0PicIdx, slice.idrPicId, slice.tId);
                for (QelSizeT i = 0; i < QelVector_QelDataBufferSize(&instance->pendingSlices); i++)
                    Append(&nals, QelVector_QelDataBufferAt(&instance->pendingSlices, i));
                MaybeSendOrCacheNals(instance, &nals, slice, false, isIntra,
                                     firstPacketOfFrame && isIntra, false);
                instance->layerStarted[layer] = 1;
                ClearPending(instance);
                // The flushed packet took the start flags and leading NAL units. Clearing these
                // keeps the current slice's packet from repeating them.
                firstPacketOfLayer = false;
                firstPacketOfFrame = false;
            }
        }
        // More threads will deliver to this layer, so the tail waits for them. The final thread
        // falls through and sends whatever is still held.
        if (lastSliceForThread && !lastThread)
        {
            QEL_LOG_DEBUG(g_qelH264SvcEncoderPlugInLog,
                          "Preserving tail slice for aggregation -- Layer:%i t:%i d:%i q:%i tl0:%i "
                          "Len:%li Pending len:%li",
                          static_cast<int>(layer), static_cast<int>(slice.tId),
                          static_cast<int>(slice.dId), static_cast<int>(slice.qId),
                          static_cast<int>(slice.tl0PicIdx), static_cast<long>(sliceLength),
                          static_cast<long>(instance->pendingSliceSize));
            // The prefix is stored before its slice, since it describes the NAL unit directly
            // after it. Both sizes include the 2-byte field, so pendingSliceSize can go straight
            // into the joined sum.
            if (hasPrefix)
            {
                Append(&instance->pendingSlices, &prefix);
                instance->pendingSliceSize += prefixLength + 2;
            }
            Append(&instance->pendingSlices, sliceNal);
            instance->pendingSliceSize += sliceLength + 2;
            QelVector_QelDataBufferDestruct(&nals);
            QelDataBufferDestruct(&prefix);
            return;
        }
    }

    AddLeadingNals(instance, &nals, hasPrefix ? &prefix : sliceNal, isIntra, firstPacketOfLayer,
                   lastThread, firstPacketOfFrame, slice.tl0PicIdx, slice.idrPicId, slice.tId);
    // Tails still held at this point fit the budget together with this slice, because the block
    // above sends them when they do not. They are placed ahead of it, which keeps the threads in
    // delivery order.
    if (lastSliceForThread && !QelVector_QelDataBufferEmpty(&instance->pendingSlices))
    {
        QEL_ASSERT(lastThread || !instance->currentFrameSliceAggregation ||
                   instance->currentPacketizationMode == 0);
        for (QelSizeT i = 0; i < QelVector_QelDataBufferSize(&instance->pendingSlices); i++)
            Append(&nals, QelVector_QelDataBufferAt(&instance->pendingSlices, i));
        ClearPending(instance);
    }
    if (hasPrefix)
        Append(&nals, &prefix);
    Append(&nals, sliceNal);
    // Apart from the frame's first intra packet, the bound is one slice per thread plus the PACSI:
    // with 4 threads and prefixes, 2 * 4 + 1 = 9 NAL units.
    QEL_ASSERT((firstPacketOfFrame && isIntra) ||
               QelVector_QelDataBufferSize(&nals) <= nalsPerSlice * numThreads + 1);
    MaybeSendOrCacheNals(instance, &nals, slice, lastPacket, isIntra, firstPacketOfFrame && isIntra,
                         lastThread);
    instance->layerStarted[layer] = 1;
    QelVector_QelDataBufferDestruct(&nals);
    QelDataBufferDestruct(&prefix);
}

// Resets the ordering state after a failed encode. Slices left from the broken frame would
// otherwise be sent with the next one, and EncodeSample asserts that nothing is pending when a
// frame starts.
void ClearHeld(QelH264SvcEncoderPlugIn* instance)
{
    for (QelSizeT t = 0;
         t < QelVector_QelH264SvcEncoderPlugInNonAsoThreadDataSize(&instance->nonAsoThreadData);
         t++)
    {
        QelH264SvcEncoderPlugInNonAsoThreadData* data =
            QelVector_QelH264SvcEncoderPlugInNonAsoThreadDataAt(&instance->nonAsoThreadData, t);
        QelVector_QelH264SvcEncoderPlugInNonAsoSliceDataClear(&data->packets);
        data->completed = 0;
    }
    instance->activeNonAsoThread = 0;
    ClearPending(instance);
}
} // namespace

const QelSvcEncoderEncoderOps* QelSvcEncoderRealEncoderOpsForTesting()
{
    return &kRealOps;
}

void QelSvcEncoderSetEncoderOpsForTesting(const QelSvcEncoderEncoderOps* ops)
{
    g_ops.store(ops == nullptr ? &kRealOps : ops, std::memory_order_release);
}

// The encoder's request for a buffer to write one slice into. The buffer comes back through
// ProcessEncodedBuffer, which frees it with the same allocator. Returns null when either
// allocation fails.
QelDataBuffer* GetOutputBuffer(uint32_t sliceThread, uint32_t* outBudget, void* userData)
{
    auto* instance = static_cast<QelH264SvcEncoderPlugIn*>(userData);
    auto* buffer = static_cast<QelDataBuffer*>(
        QelAllocatorAllocate(instance->allocator, sizeof(QelDataBuffer)));
    if (!buffer)
        return nullptr;
    QelMutexLocker lock(&instance->mutex);
    // The capacity is twice the slice payload, while the size reported to the encoder is the
    // smaller budget computed below.
    if (!QelDataBufferConstruct(buffer, 2 * static_cast<QelSizeT>(instance->maxSlicePayload),
                                instance->allocator))
    {
        QelAllocatorDeallocate(instance->allocator, buffer, sizeof *buffer);
        return nullptr;
    }
    QelDataBufferSetLength(buffer, 0);
    uint32_t budget = static_cast<uint32_t>(instance->maxSlicePayload);
    QelH264Encoder* encoder = &instance->encoder;
    // The budget shrinks only for a slice that may open an intra frame, because its packet also
    // carries the parameter sets and SEIs. In thread order only thread 0 can be first; with
    // arbitrary slice order any thread can, until the layer's first packet is sent.
    if (Ops()->sliceGetSQLyr(encoder, sliceThread) == 0 && Ops()->sliceIsI(encoder, 0) &&
        !instance->layerStarted[0] && (sliceThread == 0 || instance->currentFrameAso[0]))
    {
        const uint32_t extra = GetIntraExtraPacketOverhead(instance);
        // Stops at 0 rather than wrapping around: a payload of 1200 with 100 extra bytes leaves
        // 1100, and with 1300 extra leaves 0.
        budget = extra < budget ? budget - extra : 0;
    }
    if (outBudget)
        *outBudget = budget;
    return buffer;
}

// Receives one finished slice from a slice thread, puts slices into thread order where the layer
// needs it, passes them to ProcessSlice and frees the buffer. Example with 3 threads finishing as
// 2, 0, 1: thread 2 is held, thread 0 is sent and makes 1 active, then thread 1 is sent and the
// held slices of 2 follow.
void ProcessEncodedBuffer(uint32_t sliceThread, QelDataBuffer* buffer, void* userData)
{
    auto* instance = static_cast<QelH264SvcEncoderPlugIn*>(userData);
    const QelTime start = QelTimeGetCurrentMonotonicTime();
    QelH264Encoder* encoder = &instance->encoder;
    const uint32_t layer = Ops()->sliceGetSQLyr(encoder, sliceThread);
    const bool last = Ops()->sliceIsLastSlice(encoder, sliceThread);
    const uint32_t numThreads = LayerThreads(encoder);
    {
        QelMutexLocker lock(&instance->mutex);
        // Layers past the third have no flag and are delivered in thread order.
        const bool aso = layer < 3 && instance->currentFrameAso[layer];
        QEL_ASSERT(sliceThread < numThreads);
        QEL_ASSERT(aso || numThreads == 1 || numThreads <= 32);
        instance->payloadBytes += QelDataBufferGetLength(buffer);
        bool held = false;
        if (!aso && numThreads > 1)
        {
            // Threads below the active one have already delivered their last slice, so nothing
            // more may come from them.
            QEL_ASSERT(sliceThread >= instance->activeNonAsoThread);
            if (sliceThread > instance->activeNonAsoThread)
            {
                QelH264SvcEncoderPlugInNonAsoThreadData* data =
                    QelVector_QelH264SvcEncoderPlugInNonAsoThreadDataAt(&instance->nonAsoThreadData,
                                                                        sliceThread);
                QelH264SvcEncoderPlugInNonAsoSliceData slice;
                slice.packet = *buffer;
                slice.sLyr = layer;
                slice.lastSliceForThread = last;
                const bool ok = QelVector_QelH264SvcEncoderPlugInNonAsoSliceDataPushBack(
                    &data->packets, &slice);
                QEL_ASSERT(ok);
                (void)ok;
                // Tells the drain loop below whether it can move past this thread or must wait for
                // more of its slices.
                data->completed = last;
                QEL_LOG_DEBUG(g_qelH264SvcEncoderPlugInLog,
                              "Preserving slice for in-order delivery: current thread %u, active "
                              "thread %u",
                              sliceThread, instance->activeNonAsoThread);
                held = true;
            }
        }
        if (!held)
            ProcessSlice(instance, buffer, layer, last, numThreads);
        // The active thread has finished, so the turn passes on and the slices held for the
        // following threads can go out.
        if (!held && numThreads > 1 && !aso && last)
        {
            QelH264SvcEncoderPlugInNonAsoThreadData* active =
                QelVector_QelH264SvcEncoderPlugInNonAsoThreadDataAt(&instance->nonAsoThreadData,
                                                                    instance->activeNonAsoThread);
            // The active thread's list is empty: its slices went straight to ProcessSlice, and
            // those held before its turn were drained when it became active.
            QEL_ASSERT(QelVector_QelH264SvcEncoderPlugInNonAsoSliceDataEmpty(&active->packets));
            (void)active;
            instance->activeNonAsoThread++;
            while (instance->activeNonAsoThread < numThreads)
            {
                const uint32_t t = instance->activeNonAsoThread;
                QelH264SvcEncoderPlugInNonAsoThreadData* data =
                    QelVector_QelH264SvcEncoderPlugInNonAsoThreadDataAt(&instance->nonAsoThreadData,
                                                                        t);
                for (QelSizeT i = 0;
                     i < QelVector_QelH264SvcEncoderPlugInNonAsoSliceDataSize(&data->packets); i++)
                {
                    QelH264SvcEncoderPlugInNonAsoSliceData* held =
                        QelVector_QelH264SvcEncoderPlugInNonAsoSliceDataAt(&data->packets, i);
                    QEL_ASSERT(held->sLyr == layer);
                    ProcessSlice(instance, &held->packet, layer, held->lastSliceForThread,
                                 numThreads);
                }
                QelVector_QelH264SvcEncoderPlugInNonAsoSliceDataClear(&data->packets);
                // This thread is still encoding. It stays active, and its remaining slices go
                // straight to ProcessSlice as they arrive.
                if (!data->completed)
                    break;
                data->completed = 0;
                instance->activeNonAsoThread++;
            }
            // In thread order, every thread passed over has also been counted as complete by
            // ProcessSlice, so the two numbers must match.
            QEL_ASSERT(instance->activeNonAsoThread == instance->threadsCompleted[layer]);
            if (instance->activeNonAsoThread == numThreads)
                instance->activeNonAsoThread = 0;
        }
    }
    QelDataBufferDestruct(buffer);
    QelAllocatorDeallocate(instance->allocator, buffer, sizeof *buffer);
    QEL_LOG_DEBUG(g_qelH264SvcEncoderPlugInLog, "Processed encoded buffer in %lld",
                  static_cast<long long>((QelTimeGetCurrentMonotonicTime() - start) / 1000));
}

// Builds the PACSI NAL unit from the header of the first NAL unit that follows it in the packet.
// Returns false if that header cannot be parsed, in which case outBuffer is left untouched.
bool EncodePacsi(QelH264SvcEncoderPlugIn* instance, QelDataBuffer* outBuffer,
                 const QelDataBuffer* nalUnit, bool isIntra, bool startOfLayer, bool endOfLayer,
                 uint8_t tl0PicIdx, uint16_t idrPicId)
{
    QelH264SvcHeader header;
    if (!QelH264SvcHeaderConstructFromBuffer(&header, nalUnit))
        return false;
    QelH264SvcPacsiHeader pacsi;
    QelH264SvcPacsiHeaderConstruct(&pacsi);
    pacsi.svcHeader = header;
    // The copied header keeps its layer ids; only the type changes, to 30, the PACSI type of the
    // SVC payload format.
    pacsi.svcHeader.type = 30;
    pacsi.x = 1;
    // Set because tl0PicIdx and idrPicId, filled in below, are sent with this header.
    pacsi.y = 1;
    pacsi.a = isIntra;
    pacsi.p = 0;
    pacsi.c = isIntra;
    pacsi.s = startOfLayer;
    pacsi.e = endOfLayer;
    pacsi.tl0PicIdx = tl0PicIdx;
    pacsi.idrPicId = idrPicId;
    QelDataBufferSetLength(outBuffer, 0);
    const bool ok = QelH264SvcPacsiHeaderEncodeToBuffer(&pacsi, outBuffer, instance->allocator);
    QelH264SvcPacsiHeaderDestruct(&pacsi);
    QelH264SvcHeaderDestruct(&header);
    return ok;
}

// Encodes one sample: applies a changed size, advances the RTP time and frame rate, copies the
// settings for this frame, runs the encoder and reports statistics. The slices are sent from
// inside the encode call through the two callbacks. The plug-in lock is released before that call,
// since the callbacks take it.
void EncodeSample(QelH264SvcEncoderPlugIn* instance, const QelYuv420Image* image,
                  uint32_t parNumerator, uint32_t parDenominator, int64_t timestamp,
                  int64_t elapsedTime, int64_t age, QelTime now)
{
    // One sample at a time: the encoder thread and a synchronous caller would
    // otherwise share the per-frame state.
    QelMutexLocker serial(&instance->encodeMutex);
    QelH264Encoder* encoder = &instance->encoder;

    // A new size or aspect ratio is applied before the plug-in lock is taken:
    // applying it takes the encoder's mutex, which the slice threads hold
    // while they take the plug-in lock.
    const uint32_t width = static_cast<uint32_t>(QelYuv420ImageGetWidth(image));
    const uint32_t height = static_cast<uint32_t>(QelYuv420ImageGetHeight(image));
    QelMutexLock(&encoder->mutex);
    const bool changed = width != encoder->cfg.width || height != encoder->cfg.height ||
                         static_cast<uint16_t>(parNumerator) != encoder->cfg.sarWidth ||
                         static_cast<uint16_t>(parDenominator) != encoder->cfg.sarHeight;
    // Read here because the encoder's mutex may not be taken later, while the plug-in lock is
    // held.
    const uint32_t configuredFps = encoder->fps;
    QelMutexUnlock(&encoder->mutex);
    if (changed)
    {
        const bool applied =
            QelSvcEncoderApplySize_(instance, width, height, parNumerator, parDenominator);
        QelMutexLocker lock(&instance->mutex);
        if (applied)
        {
            instance->tailSliceAggregation = 1;
            instance->pendingSliceSize = 0;
            instance->firstPacketAfterChange = 1;
        }
        // Held slices belong to the old picture size and cannot join a packet of the new one.
        QelVector_QelDataBufferClear(&instance->pendingSlices);
        if (!applied)
            return;
    }

    uint32_t frameTypeRequests[3];
    uint32_t bitRate = 0;
    uint32_t rate = 0; // the measured frame rate to apply, 0: none
    {
        QelMutexLocker lock(&instance->mutex);
        instance->frameTimestamp = timestamp;

        uint32_t step = 1;
        long long prevSecs = 0;
        long prevNanos = 0;
        long long curSecs = 0;
        long curNanos = 0;
        LogTime(instance->prevSampleTime == INT64_MAX ? 0 : instance->prevSampleTime, &prevSecs,
                &prevNanos);
        LogTime(elapsedTime, &curSecs, &curNanos);
        // INT64_MAX means there is no previous sample, and the step then stays 1.
        if (instance->prevSampleTime != INT64_MAX)
        {
            if (instance->prevSampleTime < elapsedTime)
            {
                // Adding half a second's worth of nanoseconds rounds to the nearest tick. With a
                // clock rate of 90000 and a gap of 33333333 ns the product is just under 3000
                // ticks and becomes 3000.
                const int64_t ticks = (static_cast<int64_t>(instance->rtpClockRate) *
                                           (elapsedTime - instance->prevSampleTime) +
                                       500000000) /
                                      1000000000;
                // The step is at least 1, also for times that stand still or run backwards, so two
                // samples do not share an RTP timestamp.
                step = ticks == 0 ? 1 : static_cast<uint32_t>(ticks);
            }
            else
                QEL_LOG_WARNING(g_qelH264SvcEncoderPlugInLog,
                                "Current sample time %lld.%09ld sec relative <= previous sample "
                                "time %lld.%09ld sec relative",
                                curSecs, curNanos, prevSecs, prevNanos);
        }
        // Added rather than assigned: a sample that sent no packet leaves its step here. After one
        // skipped frame, two steps of 3000 give the next packet an increment of 6000.
        instance->rtpTimestampIncrement += step;
        QEL_LOG_DEBUG(g_qelH264SvcEncoderPlugInLog,
                      "Encoding sample: previous sample time %lld.%09ld sec relative, current "
                      "sample time %lld.%09ld sec relative, rtp timestamp delta %lu (%lu)",
                      prevSecs, prevNanos, curSecs, curNanos, static_cast<unsigned long>(step),
                      static_cast<unsigned long>(instance->rtpTimestampIncrement));
        instance->prevSampleTime = elapsedTime;

        QelRateTrackerUpdateWithTime(&instance->inputFrames, 1, now);
        const int64_t measureStart = instance->frameRateMeasureStart;
        // The first sample has no measurement yet and uses the configured rate. Later the measured
        // rate is taken once the tracker's full history time has passed since the last update.
        if (measureStart == 0)
        {
            rate = configuredFps;
            QelPaceEncodeParamsResetHisteresis(&instance->pace);
        }
        else if (now - measureStart >= QelRateTrackerGetHistoryTime(&instance->inputFrames))
            rate =
                static_cast<uint32_t>(QelRateTrackerGetRateWithTime(&instance->inputFrames, now));
        // A measured rate of 0 changes nothing and does not restart the interval, so the next
        // sample measures again.
        if (rate != 0)
        {
            QelPaceSetMeasuredFrameRate(&instance->pace, rate);
            instance->frameRateMeasureStart = now;
            QEL_LOG_INFO(g_qelH264SvcEncoderPlugInLog, "Frame rate: %u fps", rate);
        }

        // The pending request is given to all three layers and then cleared, so it applies to one
        // frame. The paths that fail to encode set nextFrameType again.
        for (uint32_t& request : frameTypeRequests)
            request = instance->nextFrameType;
        instance->nextFrameType = 0;
        for (uint32_t l = 0; l < 3; l++)
        {
            instance->layerStarted[l] = 0;
            instance->threadsCompleted[l] = 0;
        }
        bitRate = QelEncoderGetBitRate(&instance->base, instance->hostUserData);
        QEL_ASSERT(QelVector_QelDataBufferEmpty(&instance->pendingSlices));
        QEL_ASSERT(instance->pendingSliceSize == 0);
        // The settings are copied once per frame, and the callbacks read the copies. A change from
        // another thread then takes effect with the next frame instead of in the middle of this
        // one.
        instance->currentEncodingMode = instance->encodingMode;
        instance->currentFrameSliceAggregation = instance->tailSliceAggregation;
        for (uint32_t l = 0; l < 3; l++)
            instance->currentFrameAso[l] = instance->arbitrarySliceOrder[l];

        const int32_t mode = instance->packetizationMode;
        // -1 picks the mode from the encoding mode: 0 for encoding mode 2, otherwise 1. Mode 0
        // cannot be combined with the other encoding modes, because their PACSI and slices must
        // share a packet.
        if (mode == -1)
            instance->currentPacketizationMode = instance->currentEncodingMode == 2 ? 0 : 1;
        else if (mode == 0 && instance->currentEncodingMode != 2)
        {
            QEL_LOG_ERROR(g_qelH264SvcEncoderPlugInLog,
                          "Packetization mode 0 not supported for non-AVC streams");
            // Puts the request back, so a requested intra frame is not lost with this sample.
            instance->nextFrameType = frameTypeRequests[0];
            return;
        }
        else
            instance->currentPacketizationMode = mode;

        // Stays 0 if the encoder delivers no slice, so a skipped frame is not counted as intra
        // below.
        instance->currentFrameType = 0;
        instance->layerQp[0] = 0;
        instance->layerQp[1] = 0;
        QelDataBufferSetLength(&instance->scalabilitySei, 0);
        QelDataBufferSetLength(&instance->codecVersionSei, 0);
        instance->payloadBytes = 0;
        instance->sentBytes = 0;
    }

    // The encoder's own setters take its mutex, which is never taken while
    // the plug-in lock is held (the slice threads nest them the other way).
    if (rate != 0)
        QelH264EncoderSetFps(encoder, rate);
    const QelH264Status status =
        Ops()->encode(encoder, frameTypeRequests, image, GetOutputBuffer, ProcessEncodedBuffer,
                      instance, bitRate, nullptr, age);
    if (status != QEL_H264_STATUS_Success)
    {
        QEL_LOG_ERROR(g_qelH264SvcEncoderPlugInLog, "Error encoding: %s (Err #%d)",
                      QelH264StatusGetString(status), status);
        QelMutexLocker lock(&instance->mutex);
        // Slices from threads that finished early may still be held, and the frame will not be
        // completed.
        ClearHeld(instance);
        // Part of the failed frame may already have been sent, so the next one is requested as
        // intra and does not depend on it.
        instance->nextFrameType = kIntra;
        return;
    }

    // The frame's facts are read under the encoder's mutex: a reconfiguration
    // from another thread may rebuild the layers as soon as the encode returns.
    QelH264SvcEncodedFrameStats stats;
    QelMutexLock(&encoder->mutex);
    const bool skipped = Ops()->isFrameSkipped(encoder);
    stats.temporalLayer = Ops()->sliceGetTemporalId(encoder, 0);
    stats.tMode = QelH264EncoderGetTMode(encoder, 0);
    stats.numSLyrs = encoder->numSLyrs;
    QelMutexUnlock(&encoder->mutex);
    {
        QelMutexLocker lock(&instance->mutex);
        if (instance->currentFrameType == kIntra)
        {
            QelRateTrackerUpdateWithTime(&instance->intraFrames, 1, now);
            instance->iFramesSent++;
        }
        QEL_ASSERT(QelVector_QelDataBufferEmpty(&instance->pendingSlices));
        stats.qp[0] = static_cast<uint8_t>(instance->layerQp[0]);
        stats.qp[1] = static_cast<uint8_t>(instance->layerQp[1]);
        stats.skipped[0] = stats.skipped[1] = skipped ? 1 : 0;
        if (skipped)
            QEL_LOG_INFO(g_qelH264SvcEncoderPlugInFrameDropLog,
                         "source %u. frame dropped in the encoder due to GD (Graceful Degradation)",
                         instance->sourceType);
        else
            QelRateTrackerUpdateWithTime(&instance->encodedFrames, 1, now);
    }
    // Called after the plug-in lock is released but with encodeMutex still held, so the next
    // sample waits until the callback returns. The statistics live on this stack frame and are
    // valid only during the call.
    const QelH264SvcEncoderPlugInFrameCallback callback = instance->frameCallback;
    if (callback)
        callback(instance, &stats);
    QelPaceProcess(&instance->pace, now);
}
