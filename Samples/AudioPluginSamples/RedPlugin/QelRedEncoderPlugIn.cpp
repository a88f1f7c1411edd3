/*
 * Sends each audio frame together with the frames just before it, one block per inner encoder, in
 * a single RED payload. ProcessFrame keeps a window of the newest frames; once it is full,
 * CodeFrame gives the oldest frame to the first inner encoder and the newest to the last. Their
 * output comes back through QelRedEncoderPacketReady, which appends it to current. After sending,
 * current becomes previous, whose blocks can be used again for the next packet, so any failure on
 * the way must clear both.
 */
#include "QelRedEncoderPlugIn.h"

#include "QelRedPlugInInternal.h"
#include "SDK/Qel/Client/QelClientSender.h"
#include "Samples/AudioPluginSamples/Common/QelAudioPlugInCommon.h"

namespace
{

// Create hands out the address of base, so this cast relies on base lying at the very start of the
// instance.
QelRedEncoderPlugInInstance* Instance(QelEncoder* e)
{
    return reinterpret_cast<QelRedEncoderPlugInInstance*>(e);
}

// The entries are matched by position, so their order is that of the plug-in structure. The
// address also identifies this plug-in when AddEncoder looks for a binding back to RED.
const QelEncoderPlugIn kPlugIn = {
    QelRedEncoderPlugInCreate,
    QelRedEncoderPlugInDestroy,
    QelRedEncoderPlugInEncode,
    QelRedEncoderPlugInPreferredMediaFormat,
    QelRedEncoderPlugInMediaFormat,
    QelRedEncoderPlugInSetTargetResolution,
    QelRedEncoderPlugInSetTargetFrameRate,
    QelRedEncoderPlugInSetTargetBitRate,
    QelRedEncoderPlugInGetInputFrameRate,
    QelRedEncoderPlugInGetNominalBitRate,
    QelRedEncoderPlugInGetPreferredBitRate,
    QelRedEncoderPlugInGetBitRateRange,
    QelRedEncoderPlugInGetCacheSize,
    QelRedEncoderPlugInProcessNack,
    QelRedEncoderPlugInProcessFir,
    QelRedEncoderPlugInProcessReceiverReport,
    QelRedEncoderPlugInReset,
    NULL, // Stop
    QelRedEncoderPlugInProcessLeakyBucketThresholdNotification,
    QelRedEncoderPlugInGetVersion,
    QelRedEncoderPlugInSetDecoderVersion,
    QelRedEncoderPlugInPause,
    QelRedEncoderPlugInResume,
    QelRedEncoderPlugInDoesRtx,
    QelRedEncoderPlugInSetPaceParams,
    QelRedEncoderPlugInGetEncodedQuality,
};

QelEncoder* Inner(QelRedEncoderPlugInInstance* r, uint32_t index)
{
    return static_cast<QelEncoder*>(*QelVector_QelVoidPtrAt(&r->innerEncoders, index));
}

// Index 0 is the newest frame, since frames are inserted at the front; in a full window innerCount
// - 1 is the oldest.
QelPcmFrame* Pending(QelRedEncoderPlugInInstance* r, uint32_t index)
{
    return static_cast<QelPcmFrame*>(*QelVector_QelVoidPtrAt(&r->pendingFrames, index));
}

// A rate of the inner encoders, summed.
uint32_t SumOverInner(QelRedEncoderPlugInInstance* r, uint32_t (*rate)(QelEncoder*))
{
    // Every block travels in the same packet, so the rates add up: two inner encoders of 64000
    // bit/s give 128000. Without inner encoders the sum is 0.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < r->innerCount; ++i)
        sum += rate(Inner(r, i));
    return sum;
}

// Needs at least one pending frame, as it takes the back of the vector unchecked. The frame is
// owned by the window, so it is destructed and its memory returned before the entry is erased.
void DropOldestPending(QelRedEncoderPlugInInstance* r)
{
    QelPcmFrame* oldest = static_cast<QelPcmFrame*>(*QelVector_QelVoidPtrBack(&r->pendingFrames));
    QelPcmFrameDestruct(oldest);
    QelAllocatorDeallocate(r->allocator, oldest, sizeof(*oldest));
    QelVector_QelVoidPtrErase(&r->pendingFrames, r->pendingFrames.end - 1);
    --r->pendingCount;
}

void RemoveEncoders(QelRedEncoderPlugInInstance* r)
{
    for (QelVoidPtr* e = r->innerEncoders.begin; e != r->innerEncoders.end; ++e)
        QelEncoderRemoveReference(static_cast<QelEncoder*>(*e));
    QelVector_QelVoidPtrEraseRange(&r->innerEncoders, r->innerEncoders.begin, r->innerEncoders.end);
    r->innerCount = 0;
}

// Expects all members to be constructed. pendingCount steers the loop and must therefore match the
// length of the vector. The inner encoders go before current, the packet their callback writes
// into.
void Release(QelRedEncoderPlugInInstance* r)
{
    while (r->pendingCount > 0)
        DropOldestPending(r);
    RemoveEncoders(r);
    QelVector_QelVoidPtrDestruct(&r->pendingFrames);
    QelVector_QelVoidPtrDestruct(&r->innerEncoders);
    QelRedRtpDestruct(&r->current);
    QelRedRtpDestruct(&r->previous);
    QelEncoderDestruct(&r->base);
    QelAllocatorDeallocate(r->allocator, r, sizeof(*r));
}

// The inner encoder for one binding; false (logged) when it cannot be made.
bool AddEncoder(QelRedEncoderPlugInInstance* r, const QelSource* source, uint32_t payloadType)
{
    QelMedia media;
    if (QelMediaConstruct(&media, payloadType, "", r->allocator) == NULL)
        return false;
    void* plugInUserData = NULL;
    // The lookup also describes the registered codec in media, whose clock rate is checked below.
    // All blocks share the RED clock, because their offsets are counted in its units.
    const QelEncoderPlugIn* plugIn =
        QelClientSenderGetEncoderPlugIn(r->sender, payloadType, &media, &plugInUserData);
    bool added = false;
    if (plugIn == NULL)
        QEL_LOG_ERROR(g_qelRedEncoderPlugInLog, "No encoder plug-in registered for binding %d",
                      static_cast<int>(payloadType));
    // A binding back to RED would build inner encoders without end.
    else if (plugIn == &kPlugIn)
        QEL_LOG_ERROR(g_qelRedEncoderPlugInLog, "RED cannot be bound to itself (binding %d)",
                      static_cast<int>(payloadType));
    else if (media.clockRate != r->clockRate)
        QEL_LOG_ERROR(g_qelRedEncoderPlugInLog,
                      "RED Sample Rate of %u does not match %u %s encoder", r->clockRate,
                      media.clockRate, QelMediaGetCodecMimeTypeCStr(&media));
    else
    {
        // r is passed as the user data, which is how the callback finds the packet being built.
        QelEncoder* inner = QelEncoderCreate(plugIn, source, &media, r->sender, r, r->allocator);
        if (inner == NULL)
            QEL_LOG_ERROR(g_qelRedEncoderPlugInLog, "Encoder construct failure for binding %d",
                          static_cast<int>(payloadType));
        else
        {
            // Routes the inner encoder's packets into QelRedEncoderPacketReady, where they become
            // blocks of the RED payload.
            QelEncoderSetPacketReadyDelegate(inner, QelRedEncoderPacketReady);
            // A successful push hands the reference to the vector, to be dropped by
            // RemoveEncoders; otherwise it is dropped here.
            QelVoidPtr entry = inner;
            added = QelVector_QelVoidPtrPushBack(&r->innerEncoders, &entry);
            if (added)
                ++r->innerCount;
            else
                QelEncoderRemoveReference(inner);
        }
    }
    QelMediaDestruct(&media);
    return added;
}

// Forgets the packet being built and the blocks that could be reused.
void Abandon(QelRedEncoderPlugInInstance* r)
{
    // previous has to go as well: after a packet is missed, its blocks are one frame further back
    // than CodeFrame assumes, and reusing them would send old sound under a newer timestamp.
    QelRedRtpClearBlocks(&r->current);
    QelRedRtpClearBlocks(&r->previous);
}

// Codes (or reuses) the pending frame of inner encoder i into current.
bool CodeFrame(QelRedEncoderPlugInInstance* r, uint32_t i, int64_t timeStamp)
{
    // With three inner encoders, suppose the last packet held frames 3, 4 and 5 and frame 6 has
    // come in. Encoder 0 now needs frame 4, which is block 1 of previous, and encoder 1 needs
    // frame 5, block 2. The last encoder finds no block 3 and codes frame 6 afresh. Reuse also
    // requires the same payload type, as a block made by another codec would be mislabelled.
    QelEncoder* inner = Inner(r, i);
    QelPcmFrame* frame = Pending(r, r->innerCount - 1 - i); // oldest first
    if (QelRedRtpGetBlockCount(&r->previous) > i + 1 &&
        QelRedRtpGetBlockPayloadType(&r->previous, i + 1) == QelEncoderGetPayloadType(inner))
    {
        // Timestamps count samples per channel, as the inner encoders report.
        const QelEncoderPacketMetaData meta =
            QelAudioPlugInPacketMetaData(QelAudioPlugInSamplesPerChannel(frame), timeStamp);
        // Goes through the same callback as a freshly coded packet, so that the offset and the
        // limit on blocks are worked out in one place.
        QelRedEncoderPacketReady(inner, QelRedRtpGetBlockData(&r->previous, i + 1), &meta, r,
                                 false);
        return true;
    }
    QelAudioFrame audio;
    if (QelAudioFrameConstruct(&audio, frame, 0, timeStamp, r->allocator) == NULL)
        return false;
    // The block has to reach current before this call returns, because ProcessFrame counts the
    // blocks right after its loop. A codec that accepts a frame without giving a packet leaves the
    // count short, and the RED packet is abandoned.
    const bool coded = QelEncoderEncode(inner, QelAudioFrameGetBase(&audio));
    QelAudioFrameDestruct(&audio);
    return coded;
}

} // namespace

const QelEncoderPlugIn* QelRedEncoderPlugInGetPlugIn()
{
    return &kPlugIn;
}

QelEncoder* QelRedEncoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                      QelClientSender* sender, void* userData,
                                      QelAllocator* allocator)
{
    auto* r = static_cast<QelRedEncoderPlugInInstance*>(
        QelAllocatorAllocate(allocator, sizeof(QelRedEncoderPlugInInstance)));
    if (r == NULL)
        return NULL;
    // Nothing else is constructed yet, so only the memory is returned; Release would touch members
    // that do not exist.
    if (QelEncoderConstructBase(&r->base, &kPlugIn, media, sender) == NULL)
    {
        QelAllocatorDeallocate(allocator, r, sizeof(*r));
        return NULL;
    }
    // These fields must be set before the bindings are walked: AddEncoder reads the allocator, the
    // sender and the clock rate, and counts up innerCount.
    r->allocator = allocator;
    r->pendingCount = 0;
    r->innerCount = 0;
    r->targetBitRate = 0;
    r->clockRate = media->clockRate;
    r->sender = sender;
    r->userData = userData;
    QelVector_QelVoidPtrConstructDefault(&r->pendingFrames, allocator);
    QelVector_QelVoidPtrConstructDefault(&r->innerEncoders, allocator);
    QelRedRtpConstruct(&r->current, allocator);
    QelRedRtpConstruct(&r->previous, allocator);

    // A format without bindings counts as an empty list.
    const QelVector_QelUint* bindings = QelMediaGetBindings(media);
    // A single binding that fails ends the creation, and Release drops the inner encoders made so
    // far.
    if (bindings != NULL)
        for (const QelUint* b = bindings->begin; b != bindings->end; ++b)
            if (!AddEncoder(r, source, *b))
            {
                Release(r);
                return NULL;
            }
    return &r->base;
}

void QelRedEncoderPlugInDestroy(QelEncoder* encoder)
{
    Release(Instance(encoder));
}

uint32_t QelRedEncoderPacketReady(QelEncoder* innerEncoder, QelDataBuffer* packet,
                                  const QelEncoderPacketMetaData* metaData, void* userData, bool)
{
    auto* r = static_cast<QelRedEncoderPlugInInstance*>(userData);
    // The block's place in the packet is simply the number of blocks already there, so the inner
    // encoders must deliver in the order ProcessFrame calls them.
    const uint32_t count = QelRedRtpGetBlockCount(&r->current);
    // One block per inner encoder and frame: a further one has no offset.
    if (count >= r->innerCount)
    {
        QEL_LOG_WARNING(g_qelRedEncoderPlugInLog, "RED dropping an extra packet of %s",
                        QelEncoderGetMimeType(innerEncoder));
        return 0;
    }
    // How far the block lies behind the newest frame. With three encoders and 160 samples per
    // frame the blocks get 320, 160 and 0. This counts on all frames in the window having the same
    // length.
    const uint32_t offset = (r->innerCount - count - 1) * metaData->timestampIncrement;
    if (!QelRedRtpAddBlock(&r->current, QelEncoderGetPayloadType(innerEncoder),
                           static_cast<uint16_t>(offset), packet))
        return 0;
    // The result is the number of bytes taken; 0 tells the caller that the packet was not added.
    return static_cast<uint32_t>(QelDataBufferGetLength(packet));
}

bool QelRedEncoderPlugInEncode(QelEncoder* encoder, QelMediaFrame* frame)
{
    return QelRedEncoderPlugInProcessFrame(encoder, frame);
}

bool QelRedEncoderPlugInProcessFrame(QelEncoder* encoder, QelMediaFrame* frame)
{
    QelRedEncoderPlugInInstance* r = Instance(encoder);
    QelAudioFrame* audio = NULL;
    QelPcmFrame* pcm = QelAudioPlugInGetPcmFrame(frame, &audio);
    if (pcm == NULL)
        return false;
    // The timestamp and length of the newest frame are kept for the finished packet, which is
    // announced as that frame's packet.
    const int64_t timeStamp = QelAudioFrameGetTimeStamp(audio);
    const uint32_t samplesPerChannel = QelAudioPlugInSamplesPerChannel(pcm);
    // Checked before anything is stored, so a refused frame leaves the window and the reusable
    // blocks as they were.
    if (!QelAudioPlugInCheckSampleRate(pcm, r->clockRate, g_qelRedEncoderPlugInLog))
        return false;

    // The window needs the frame for as many calls as there are inner encoders, longer than the
    // caller's frame can be counted on, so it keeps a copy of its own.
    auto* copy = static_cast<QelPcmFrame*>(QelAllocatorAllocate(r->allocator, sizeof(QelPcmFrame)));
    if (copy == NULL)
        return false;
    QelPcmFrameConstructCopy(copy, pcm);
    QelVoidPtr entry = copy;
    // Inserted at the front, which keeps the vector ordered from newest to oldest. Until this
    // succeeds the copy belongs to nobody else and must be freed here.
    if (QelVector_QelVoidPtrInsert(&r->pendingFrames, r->pendingFrames.begin, &entry) == NULL)
    {
        QelPcmFrameDestruct(copy);
        QelAllocatorDeallocate(r->allocator, copy, sizeof(*copy));
        return false;
    }
    ++r->pendingCount;
    // The first N - 1 frames of a stream only fill the window.
    if (r->pendingCount < r->innerCount)
        return true;
    // With two inner encoders the first frame returns above without a packet, the second fills the
    // window, and from the third on one frame is dropped for each that comes in, so exactly two
    // remain.
    if (r->pendingCount > r->innerCount)
        DropOldestPending(r);

    // i rises from the oldest frame to the newest, which gives the blocks their order and their
    // falling offsets.
    for (uint32_t i = 0; i < r->innerCount; ++i)
        if (!CodeFrame(r, i, timeStamp))
        {
            // The pending frames stay in the window; just the blocks are dropped, so the next call
            // codes its whole window anew.
            Abandon(r);
            return false;
        }
    // Every binding must have given its block, or the offsets of the others
    // would be wrong; a payload that cannot be written must not leave its
    // blocks for the next one.
    QelDataBuffer* payload = QelRedRtpGetBlockCount(&r->current) == r->innerCount
                                 ? QelRedRtpEncodeToBuf(&r->current, r->innerCount)
                                 : NULL;
    if (payload == NULL)
    {
        QEL_LOG_ERROR(g_qelRedEncoderPlugInLog, "RED payload of %u blocks could not be built",
                      QelRedRtpGetBlockCount(&r->current));
        Abandon(r);
        return false;
    }
    // The increment is the length of one frame, not of the window: successive RED packets advance
    // by one frame however many blocks they carry.
    const QelEncoderPacketMetaData meta =
        QelAudioPlugInPacketMetaData(samplesPerChannel, timeStamp);
    QelEncoderPacketReady(encoder, payload, &meta, r->userData, false);
    // The blocks just sent become the reusable ones without being copied, and the clear then
    // removes the older set that the swap moved into current. Clearing first would throw away the
    // blocks to be reused.
    QelVector_QelRedRtpBlockSwap(&r->previous.blocks, &r->current.blocks);
    QelRedRtpClearBlocks(&r->current);
    return true;
}

bool QelRedEncoderPlugInPreferredMediaFormat(QelEncoder*, QelVector_QelMediaFormat* formats)
{
    return QelAudioPlugInAppendPcmFormat(formats);
}

bool QelRedEncoderPlugInMediaFormat(QelEncoder*, QelVector_QelMediaFormat* formats)
{
    QelAudioPlugInAppendPcmFormat(formats);
    return true;
}

void QelRedEncoderPlugInSetTargetResolution(QelEncoder*, const QelEncoderSize*) {}
void QelRedEncoderPlugInSetTargetFrameRate(QelEncoder*, uint32_t) {}

void QelRedEncoderPlugInSetTargetBitRate(QelEncoder* encoder, uint32_t bitsPerSecond)
{
    Instance(encoder)->targetBitRate = bitsPerSecond;
}

uint32_t QelRedEncoderPlugInGetInputFrameRate(QelEncoder*)
{
    return 0;
}

uint32_t QelRedEncoderPlugInGetNominalBitRate(QelEncoder* encoder)
{
    return SumOverInner(Instance(encoder), QelEncoderGetNominalBitRate);
}

uint32_t QelRedEncoderPlugInGetPreferredBitRate(QelEncoder* encoder)
{
    return SumOverInner(Instance(encoder), QelEncoderGetPreferredBitRate);
}

void QelRedEncoderPlugInGetBitRateRange(QelEncoder* encoder, uint32_t* minimum, uint32_t* maximum)
{
    // Adds to what the caller passes in, so the result is the sum of the inner ranges only if both
    // values are zero on entry.
    QelRedEncoderPlugInInstance* r = Instance(encoder);
    for (uint32_t i = 0; i < r->innerCount; ++i)
    {
        uint32_t low = 0, high = 0;
        QelEncoderGetBitRateRange(Inner(r, i), &low, &high);
        *minimum += low;
        *maximum += high;
    }
}

uint32_t QelRedEncoderPlugInGetCacheSize(QelEncoder*)
{
    return 0;
}

// Finished payloads are not kept after sending, so there is nothing to send again for a sequence
// number. Loss is covered by the blocks repeated in later packets instead.
bool QelRedEncoderPlugInProcessNack(QelEncoder*, uint16_t)
{
    return false;
}

// These calls end here and are not passed on to the inner encoders; the window and the reusable
// blocks stay as they are, even across a reset.
void QelRedEncoderPlugInProcessFir(QelEncoder*) {}
void QelRedEncoderPlugInProcessReceiverReport(QelEncoder*, uint32_t, const QelRtcpReportBlock*) {}
void QelRedEncoderPlugInReset(QelEncoder*) {}
void QelRedEncoderPlugInProcessLeakyBucketThresholdNotification(QelEncoder*, bool) {}

uint32_t QelRedEncoderPlugInGetVersion(QelEncoder*)
{
    return 1;
}

void QelRedEncoderPlugInSetDecoderVersion(QelEncoder*, uint32_t) {}
void QelRedEncoderPlugInPause(QelEncoder*) {}
void QelRedEncoderPlugInResume(QelEncoder*) {}

bool QelRedEncoderPlugInDoesRtx(const QelMedia*)
{
    return false;
}

void QelRedEncoderPlugInSetPaceParams(QelEncoder*, const QelEncoderSize*, const QelEncoderSize*,
                                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
}

uint32_t QelRedEncoderPlugInGetEncodedQuality(QelEncoder*)
{
    return 0;
}
