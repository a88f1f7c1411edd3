/*
 * Splits each received RED payload into blocks and passes those not yet decoded to inner decoders,
 * one of which is created per binding. A packet goes from ReceiveFrame, which checks its order and
 * parses it into r->red, to ProcessFrames, which picks the blocks, and on to DecodeBlock, which
 * presents each one to its inner decoder as an ordinary packet. The sequence number and timestamp
 * of the last accepted packet decide what is late and what is a repeat, so they may only move on
 * after the blocks have been processed.
 */
#include "QelRedDecoderPlugIn.h"

#include "QelRedPlugInInternal.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Client/QelClientReceiver.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"

namespace
{

// The cast is valid because base is the first member of the instance; it has to stay there.
QelRedDecoderPlugInInstance* Instance(QelDecoder* d)
{
    return reinterpret_cast<QelRedDecoderPlugInInstance*>(d);
}

// Its address also serves as the identity of this plug-in: AddDecoder compares against it to
// detect a binding that leads back to RED.
const QelDecoderPlugIn kPlugIn = {
    QelRedDecoderPlugInCreate,
    QelRedDecoderPlugInDestroy,
    QelRedDecoderPlugInDecode,
    NULL, // GetDebug
    QelRedDecoderPlugInGetVersion,
    QelRedDecoderPlugInSetDecoderVersion,
    NULL, // GetNackWindowSize
};

const char* Name(const QelRedDecoderPlugInInstance* r)
{
    return QelStringGetCStr(&r->name);
}

// The vector holds bare pointers, each standing for one reference, so the references must be
// dropped before the entries are erased.
void RemoveDecoders(QelRedDecoderPlugInInstance* r)
{
    for (QelVoidPtr* d = r->innerDecoders.begin; d != r->innerDecoders.end; ++d)
        QelDecoderRemoveReference(static_cast<QelDecoder*>(*d));
    QelVector_QelVoidPtrEraseRange(&r->innerDecoders, r->innerDecoders.begin, r->innerDecoders.end);
    r->innerCount = 0;
}

// Expects every member to be constructed, so Create may call it only once its last constructor has
// run. The instance itself is freed last, since its allocator is read from it.
void Release(QelRedDecoderPlugInInstance* r)
{
    RemoveDecoders(r);
    QelVector_QelVoidPtrDestruct(&r->innerDecoders);
    QelMediaFormatDestruct(&r->format);
    QelRedRtpDestruct(&r->red);
    QelDecoderDestruct(&r->base);
    QelStringDestruct(&r->name);
    QelAllocatorDeallocate(r->allocator, r, sizeof(*r));
}

// The inner decoder for one binding; false (logged) when it cannot be made.
bool AddDecoder(QelRedDecoderPlugInInstance* r, const QelSource* source, uint32_t payloadType)
{
    QelMedia media;
    if (QelMediaConstruct(&media, payloadType, "", r->allocator) == NULL)
        return false;
    void* plugInUserData = NULL;
    // The lookup also describes the registered codec in media, whose clock rate is compared below.
    // The rates must be equal because block offsets are subtracted from the RED packet's own
    // timestamp, and the inner decoder gets the result unscaled.
    const QelDecoderPlugIn* plugIn =
        QelClientReceiverGetDecoderPlugIn(r->receiver, payloadType, &media, &plugInUserData);
    bool added = false;
    if (plugIn == NULL)
        QEL_LOG_ERROR(g_qelRedDecoderPlugInLog, "No decoder plug-in registered for binding %d",
                      static_cast<int>(payloadType));
    // A binding back to RED would build inner decoders without end.
    else if (plugIn == &kPlugIn)
        QEL_LOG_ERROR(g_qelRedDecoderPlugInLog, "RED cannot be bound to itself (binding %d)",
                      static_cast<int>(payloadType));
    else if (media.clockRate != r->clockRate)
        QEL_LOG_ERROR(g_qelRedDecoderPlugInLog,
                      "RED Sample Rate of %u does not match %u %s encoder", r->clockRate,
                      media.clockRate, QelMediaGetCodecMimeTypeCStr(&media));
    else
    {
        QelDecoder* inner = QelDecoderCreate(plugIn, source, &media, r->receiver, r, r->allocator);
        if (inner == NULL)
            QEL_LOG_ERROR(g_qelRedDecoderPlugInLog, "Decoder construct failure for binding %d",
                          static_cast<int>(payloadType));
        else
        {
            // Once pushed, the reference belongs to the vector and is dropped by RemoveDecoders;
            // if the push fails it has to be dropped here.
            QelVoidPtr entry = inner;
            added = QelVector_QelVoidPtrPushBack(&r->innerDecoders, &entry);
            if (added)
                ++r->innerCount;
            else
                QelDecoderRemoveReference(inner);
        }
    }
    QelMediaDestruct(&media);
    return added;
}

// Takes the first match, so when two bindings share a payload type a single decoder sees all of
// its blocks in order. Null means the sender used a payload type that no binding names.
QelDecoder* DecoderFor(QelRedDecoderPlugInInstance* r, uint8_t payloadType)
{
    for (QelVoidPtr* d = r->innerDecoders.begin; d != r->innerDecoders.end; ++d)
        if (QelDecoderGetPayloadType(static_cast<QelDecoder*>(*d)) == payloadType)
            return static_cast<QelDecoder*>(*d);
    return NULL;
}

// Hands one block to the inner decoder of its payload type, as the packet
// it was first sent in; false when it cannot be handed on.
bool DecodeBlock(QelRedDecoderPlugInInstance* r, const QelRtpHeader* header, uint32_t index,
                 uint32_t timestamp, uint16_t sequenceNumber)
{
    const uint8_t payloadType = QelRedRtpGetBlockPayloadType(&r->red, index);
    QelDecoder* inner = DecoderFor(r, payloadType);
    if (inner == NULL)
        return false;
    QelMediaPayload payload;
    if (QelMediaPayloadConstructDefault(&payload, r->allocator) == NULL)
    {
        QEL_LOG_INFO(g_qelRedDecoderPlugInLog,
                     "%s Unable to construct media payload for received packet", Name(r));
        return false;
    }
    QelMediaDescription description;
    // The block is stored under the same key ReceiveFrame uses to find the RED packet, so an inner
    // decoder looks for its data just as it would without RED.
    bool built = QelMediaDescriptionConstructFromDataBuffer(
                     &description, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET),
                     QelRedRtpGetBlockData(&r->red, index)) != NULL;
    if (!built)
        QEL_LOG_INFO(g_qelRedDecoderPlugInLog,
                     "%s Unable to construct media description for received packet", Name(r));
    else
    {
        built =
            QelMediaPayloadInsertMediaDescriptionByFormat(&payload, description.type, &description);
        if (!built)
            QEL_LOG_INFO(g_qelRedDecoderPlugInLog,
                         "%s Unable to insert media description for received packet", Name(r));
        QelMediaDescriptionDestruct(&description);
    }
    QelRtpHeader blockHeader;
    // The copy keeps the remaining header fields of the RED packet; the three that differ for an
    // older block are replaced below. The caller's header stays untouched, as the next block is
    // derived from it too.
    if (built && QelRtpHeaderConstructCopy(&blockHeader, header) != NULL)
    {
        blockHeader.timestamp = timestamp;
        blockHeader.payloadType = payloadType;
        blockHeader.sequenceNumber = sequenceNumber;
        QelDecoderDecode(inner, &blockHeader, &payload); // the inner result is its own business
        QelRtpHeaderDestruct(&blockHeader);
    }
    else
        built = false;
    QelMediaPayloadDestruct(&payload);
    return built;
}

void ProcessFrames(QelRedDecoderPlugInInstance* r, const QelRtpHeader* header)
{
    // Blocks run from oldest to newest. Take timestamp 1000, sequence number 50 and offsets 320,
    // 160 and 0: the blocks stand for timestamps 680, 840 and 1000. If the last packet was at 840,
    // only the block at 1000 is decoded; if the packet at 840 was lost, the last is 680 and the
    // blocks at 840 and 1000 both are. lastTimestamp does not change during the loop.
    const uint32_t count = QelRedRtpGetBlockCount(&r->red);
    for (uint32_t k = 0; k < count; ++k)
    {
        const uint16_t offset = QelRedRtpGetBlockTimestamp(&r->red, k);
        const uint32_t timestamp = header->timestamp - offset;
        // Decoded before (the primary or a redundant copy of an earlier
        // packet). Serial arithmetic: RTP timestamps wrap.
        if (static_cast<int32_t>(timestamp - r->lastTimestamp) <= 0)
            continue;
        // The last block keeps the packet's own number and each earlier one is one lower: 48, 49
        // and 50 for three blocks in packet 50. The 16-bit cast makes the count wrap, so the block
        // before number 0 gets 65535.
        const uint16_t sequenceNumber =
            static_cast<uint16_t>(header->sequenceNumber - (count - 1 - k));
        // A non-zero offset that got past the check above belongs to an earlier packet that was
        // never decoded, so one loss is counted even though its sound is being recovered now.
        if (offset != 0)
        {
            QEL_LOG_INFO(g_qelRedDecoderPlugInLog, "%s Redundant Frame found with timestamp:%u",
                         Name(r), timestamp);
            QelDecoderPacketsLost(&r->base, 1);
        }
        // A failed block is only logged, so that the newer blocks of the packet still get decoded.
        if (!DecodeBlock(r, header, k, timestamp, sequenceNumber))
            QEL_LOG_INFO(g_qelRedDecoderPlugInLog,
                         "%s Failed to decode a frame with timestamp:%u sequence: %u", Name(r),
                         timestamp, static_cast<unsigned>(sequenceNumber));
    }
}

} // namespace

const QelDecoderPlugIn* QelRedDecoderPlugInGetPlugIn()
{
    return &kPlugIn;
}

QelDecoder* QelRedDecoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                      QelClientReceiver* receiver, void* userData,
                                      QelAllocator* allocator)
{
    auto* r = static_cast<QelRedDecoderPlugInInstance*>(
        QelAllocatorAllocate(allocator, sizeof(QelRedDecoderPlugInInstance)));
    if (r == NULL)
        return NULL;
    QelStringConstructDefault(&r->name, allocator);
    if (receiver != NULL)
        QelClientReceiverGetName(receiver, &r->name);
    // When this fails only the name exists besides the memory, so both are undone by hand; Release
    // would destruct members that were never constructed.
    if (QelDecoderConstructBase(&r->base, &kPlugIn, media, receiver) == NULL)
    {
        QelStringDestruct(&r->name);
        QelAllocatorDeallocate(allocator, r, sizeof(*r));
        return NULL;
    }
    r->allocator = allocator;
    r->started = false;
    r->innerCount = 0;
    r->lastSequence = 0;
    r->lastTimestamp = 0;
    r->clockRate = media->clockRate;
    r->receiver = receiver;
    r->userData = userData;
    QelRedRtpConstruct(&r->red, allocator);
    QelMediaFormatConstruct(&r->format, QelAudioFramePcmFourCC());
    QelVector_QelVoidPtrConstructDefault(&r->innerDecoders, allocator);

    // From here on every member is constructed and Release can undo all of it. A format without a
    // binding list is refused, since there would be no decoder to hand blocks to.
    const QelVector_QelUint* bindings = QelMediaGetBindings(media);
    if (bindings == NULL)
    {
        QEL_LOG_ERROR(g_qelRedDecoderPlugInLog, "No bindings for %s", Name(r));
        Release(r);
        return NULL;
    }
    // One binding that fails is enough to give up the whole decoder; Release also drops the inner
    // decoders already made.
    for (const QelUint* b = bindings->begin; b != bindings->end; ++b)
        if (!AddDecoder(r, source, *b))
        {
            Release(r);
            return NULL;
        }
    return &r->base;
}

void QelRedDecoderPlugInDestroy(QelDecoder* decoder)
{
    Release(Instance(decoder));
}

bool QelRedDecoderPlugInDecode(QelDecoder* decoder, const QelRtpHeader* header,
                               QelMediaPayload* payload)
{
    return QelRedDecoderPlugInReceiveFrame(decoder, header, payload);
}

bool QelRedDecoderPlugInReceiveFrame(QelDecoder* decoder, const QelRtpHeader* header,
                                     QelMediaPayload* payload)
{
    QelRedDecoderPlugInInstance* r = Instance(decoder);
    // For the first packet the last timestamp is set one below its own. The primary block then
    // differs by +1 and is decoded, while a redundant block with offset 160 differs by -159 and is
    // skipped: what came before the stream's start is not counted as loss.
    if (!r->started)
    {
        r->started = true;
        r->lastTimestamp = header->timestamp - 1;
    }
    else if (static_cast<int16_t>(static_cast<uint16_t>(header->sequenceNumber - r->lastSequence)) <
             0)
    {
        // The signed 16-bit difference copes with wrapping: 0 after 65535 gives +1 and is
        // accepted, 9 after 10 gives -1 and is dropped with no state changed. A repeated number
        // gives 0 and passes, but its blocks are then found to be decoded already.
        QEL_LOG_WARNING(g_qelRedDecoderPlugInLog, "%s Dropping an out of order packet", Name(r));
        return false;
    }

    QelMediaDescription* packet = QelMediaPayloadFindMediaDescriptionByFormat(
        payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET));
    // r->red is reused from packet to packet, so the blocks of the previous one must go before
    // parsing.
    QelRedRtpClearBlocks(&r->red);
    const bool parsed =
        packet != NULL && QelRedRtpDecodeFromBuf(&r->red, QelMediaDescriptionGetDataConst(packet));
    if (parsed)
        ProcessFrames(r, header);
    // Must follow ProcessFrames: with lastTimestamp already at this packet's value, even its
    // primary block would differ by 0 and be skipped as decoded.
    r->lastSequence = header->sequenceNumber;
    r->lastTimestamp = header->timestamp;
    return parsed;
}

uint32_t QelRedDecoderPlugInGetVersion(QelDecoder*)
{
    return 1;
}

void QelRedDecoderPlugInSetDecoderVersion(QelDecoder*, uint32_t) {}
