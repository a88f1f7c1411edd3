/*
 * Turns mu-law RTP packets into 16-bit, 8000 Hz mono audio frames and passes them to the receiving
 * side through a table of functions. Create builds an instance around the common decoder base;
 * Decode and Destroy get the base pointer and cast it back, which relies on the base lying at the
 * start. From packet to packet the instance keeps the expected sequence number and the codec's
 * output buffer.
 */
#include "QelG711DecoderPlugIn.h"

#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Signaling/QelSource.h"

namespace
{

QelG711DecoderPlugInInstance* Instance(QelDecoder* d)
{
    return reinterpret_cast<QelG711DecoderPlugInInstance*>(d);
}

// A larger gap is a restarted stream, not loss.
constexpr int32_t kMaxCountedGap = 20;

// Matched to the struct by position, so the order of the entries matters; NULL marks a function
// that is not provided.
const QelDecoderPlugIn kPlugIn = {
    QelG711DecoderPlugInCreate,
    QelG711DecoderPlugInDestroy,
    QelG711DecoderPlugInDecode,
    NULL, // GetDebug
    QelG711DecoderPlugInGetVersion,
    QelG711DecoderPlugInSetEncoderVersion,
    NULL, // GetNackWindowSize
};

} // namespace

const QelDecoderPlugIn* QelG711DecoderPlugInGetPlugIn()
{
    return &kPlugIn;
}

QelDecoder* QelG711DecoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                       QelClientReceiver* receiver, void* userData,
                                       QelAllocator* allocator)
{
    auto* g = static_cast<QelG711DecoderPlugInInstance*>(
        QelAllocatorAllocate(allocator, sizeof(QelG711DecoderPlugInInstance)));
    if (g == NULL)
        return NULL;
    if (QelDecoderConstructBase(&g->base, &kPlugIn, media, receiver) == NULL)
    {
        QelAllocatorDeallocate(allocator, g, sizeof(*g));
        return NULL;
    }
    // Each failure path undoes just what was built before it, in reverse order, and then returns
    // the memory.
    if (QelG711DecoderConstruct(&g->codec, allocator) == NULL)
    {
        QelDecoderDestruct(&g->base);
        QelAllocatorDeallocate(allocator, g, sizeof(*g));
        return NULL;
    }
    g->sourceId = source != NULL ? source->id : 0;
    QelMediaFormatConstruct(&g->format, QelAudioFramePcmFourCC());
    g->receiver = receiver;
    g->allocator = allocator;
    g->userData = userData;
    g->started = false;
    g->expectedSequence = 0;
    g->firstTimestamp = 0;
    return &g->base;
}

void QelG711DecoderPlugInDestroy(QelDecoder* decoder)
{
    QelG711DecoderPlugInInstance* g = Instance(decoder);
    QelG711DecoderDestruct(&g->codec);
    QelMediaFormatDestruct(&g->format);
    QelDecoderDestruct(&g->base);
    // The block goes back to the allocator that Create obtained it from, after its parts are
    // destructed.
    QelAllocatorDeallocate(g->allocator, g, sizeof(*g));
}

bool QelG711DecoderPlugInDecode(QelDecoder* decoder, const QelRtpHeader* header,
                                QelMediaPayload* payload)
{
    QelG711DecoderPlugInInstance* g = Instance(decoder);
    const uint16_t sequence = header->sequenceNumber;
    int32_t gap = 0;
    if (!g->started)
    {
        g->started = true;
        g->expectedSequence = sequence;
        g->firstTimestamp = header->timestamp;
    }
    else
    {
        // The signed 16-bit difference survives the wrap: with 65535 expected, sequence 1 gives a
        // gap of 2, while 9 with 10 expected gives -1.
        gap = static_cast<int16_t>(static_cast<uint16_t>(sequence - g->expectedSequence));
        if (gap < 0)
            return false; // late or repeated
    }
    // Moved on before the payload is examined, so a packet without usable data is not counted as
    // lost when the next one arrives.
    g->expectedSequence = static_cast<uint16_t>(sequence + 1);

    const QelMediaDescription* packet = QelMediaPayloadFindMediaDescriptionByFormat(
        payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET));
    if (packet == NULL)
        return false;
    if (gap > 0 && gap < kMaxCountedGap)
        QelDecoderPacketsLost(decoder, static_cast<uint32_t>(gap));

    const int64_t elapsed = QelDecoderGetElapsedTime(decoder, header->timestamp);
    const QelSizeT length = QelMediaDescriptionGetDataLen(packet);
    // One byte is one sample, so the length also serves as the 32-bit sample count below.
    if (length == 0 || length > UINT32_MAX)
        return false;
    // The result is the codec's own buffer, not a new one, so it must not be destructed here.
    const QelDataBuffer* samples =
        QelG711DecoderMuLawDecode(&g->codec, QelMediaDescriptionGetDataPtrConst(packet), length);
    if (samples == NULL)
        return false;

    QelPcmFrame pcm;
    QelPcmFrameConstruct(&pcm, 16, 8000, 1, g->allocator);
    QelPcmFrameSetSamplesFromDataBuffer(&pcm, static_cast<uint32_t>(length), samples);
    QelAudioFrame frame;
    bool ok = QelAudioFrameConstruct(&frame, &pcm, elapsed,
                                     QelDecoderGetNtpTimestamp(decoder, header->timestamp),
                                     g->allocator) != NULL;
    // Only a frame that was constructed is destructed; the PCM frame is released on either path.
    if (ok)
    {
        ok = QelAudioFrameSetCodec(&frame, &decoder->media.codecMimeType, NULL);
        if (ok)
            QelDecoderFrameReady(decoder, QelAudioFrameGetBase(&frame), g->userData);
        QelAudioFrameDestruct(&frame);
    }
    QelPcmFrameDestruct(&pcm);
    return ok;
}

uint32_t QelG711DecoderPlugInGetVersion(QelDecoder*)
{
    return 1;
}

void QelG711DecoderPlugInSetEncoderVersion(QelDecoder*, uint32_t) {}
