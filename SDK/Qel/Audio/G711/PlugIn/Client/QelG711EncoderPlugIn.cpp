/*
 * Turns 16-bit PCM audio frames into mu-law packets behind a table of function pointers. The
 * getter hands out that constant table, and creation ties a new instance to it through the base
 * encoder, so later calls arrive with a base pointer that is cast back to the instance. Encoding
 * does the work: it checks the frame, fills a temporary buffer and passes it on with its metadata
 * before returning. The slots for resolution, rate, feedback and pacing do nothing or report zero
 * or false, since the output is one byte per sample whatever they are told.
 */
#include "QelG711EncoderPlugIn.h"

#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Audio/G711/Codec/Encoder/QelG711Encoder.h"
#include "SDK/Qel/Signaling/QelSource.h"

namespace
{

// The cast holds because the base encoder is the first member of the instance, so both share one
// address. It is valid only for encoders made by QelG711EncoderPlugInCreate.
QelG711EncoderPlugInInstance* Instance(QelEncoder* e)
{
    return reinterpret_cast<QelG711EncoderPlugInInstance*>(e);
}

QelMediaFormat PcmFormat()
{
    QelMediaFormat format;
    QelMediaFormatConstruct(&format, QelAudioFramePcmFourCC());
    return format;
}

// The entries are positional, so their order must match the fields of QelEncoderPlugIn; swapping
// two of the same signature would still compile and route calls to the wrong function.
const QelEncoderPlugIn kPlugIn = {
    QelG711EncoderPlugInCreate,
    QelG711EncoderPlugInDestroy,
    QelG711EncoderPlugInEncode,
    QelG711EncoderPlugInPreferredMediaFormat,
    QelG711EncoderPlugInMediaFormat,
    QelG711EncoderPlugInSetTargetResolution,
    QelG711EncoderPlugInSetTargetFrameRate,
    QelG711EncoderPlugInSetTargetBitRate,
    QelG711EncoderPlugInGetInputFrameRate,
    QelG711EncoderPlugInGetNominalBitRate,
    QelG711EncoderPlugInGetPreferredBitRate,
    QelG711EncoderPlugInGetBitRateRange,
    QelG711EncoderPlugInGetCacheSize,
    QelG711EncoderPlugInProcessNack,
    QelG711EncoderPlugInProcessFir,
    QelG711EncoderPlugInProcessReceiverReport,
    QelG711EncoderPlugInReset,
    NULL, // Stop
    QelG711EncoderPlugInProcessLeakyBucketThresholdNotification,
    QelG711EncoderPlugInGetVersion,
    QelG711EncoderPlugInSetDecoderVersion,
    QelG711EncoderPlugInPause,
    QelG711EncoderPlugInResume,
    QelG711EncoderPlugInDoesRtx,
    QelG711EncoderPlugInSetPaceParams,
    QelG711EncoderPlugInGetEncodedQuality,
};

} // namespace

const QelEncoderPlugIn* QelG711EncoderPlugInGetPlugIn()
{
    return &kPlugIn;
}

// Builds the instance in steps, and each failure undoes the steps before it in reverse order and
// returns NULL. The source may be NULL, which gives source ID 0, but media is read without a check
// and must be valid.
QelEncoder* QelG711EncoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                       QelClientSender* sender, void* userData,
                                       QelAllocator* allocator)
{
    auto* g = static_cast<QelG711EncoderPlugInInstance*>(
        QelAllocatorAllocate(allocator, sizeof(QelG711EncoderPlugInInstance)));
    if (g == NULL)
        return NULL;
    if (QelEncoderConstructBase(&g->base, &kPlugIn, media, sender) == NULL)
    {
        QelAllocatorDeallocate(allocator, g, sizeof(*g));
        return NULL;
    }
    // From here on the base is constructed, so a failure must destruct it before the memory goes
    // back.
    if (QelMutexConstruct(&g->mutex) == NULL)
    {
        QelEncoderDestruct(&g->base);
        QelAllocatorDeallocate(allocator, g, sizeof(*g));
        return NULL;
    }
    g->owner = sender;
    g->sourceId = source != NULL ? source->id : 0;
    // Keeps the low eight bits: 96 stays 96, while 256 would become 0.
    g->payloadType = static_cast<uint8_t>(media->payloadType & 0xFF);
    g->allocator = allocator;
    g->userData = userData;
    return &g->base;
}

// Reverses the creation order. The allocator is read from the instance as an argument, before the
// memory holding it is released.
void QelG711EncoderPlugInDestroy(QelEncoder* encoder)
{
    QelG711EncoderPlugInInstance* g = Instance(encoder);
    QelMutexDestruct(&g->mutex);
    QelEncoderDestruct(&g->base);
    QelAllocatorDeallocate(g->allocator, g, sizeof(*g));
}

// Returns false for a frame that is not PCM, is not 16-bit, is too long or finds no memory. An
// empty frame returns true without sending a packet.
bool QelG711EncoderPlugInEncode(QelEncoder* encoder, QelMediaFrame* frame)
{
    QelG711EncoderPlugInInstance* g = Instance(encoder);
    QelAudioFrame* audio = QelAudioFrameCastFromMediaFrame(frame);
    if (audio == NULL || !QelAudioFrameIsPcm(audio))
        return false;
    const QelPcmFrame* pcm = static_cast<const QelPcmFrame*>(QelAudioFrameGetFrame(audio));
    // Only 16-bit samples: anything else would be read past its storage.
    if (QelPcmFrameGetBitsPerSample(pcm) != 16)
        return false;
    const uint32_t count = QelPcmFrameGetNumberOfSamples(pcm);
    // The codec takes its lengths as int32_t, so a larger count would turn negative in the casts
    // below.
    if (count > INT32_MAX)
        return false;
    QelDataBuffer packet;
    // Reserves two bytes per sample, though mu-law fills one: 160 samples reserve 320 bytes and
    // the length is then set to 160.
    if (QelDataBufferConstruct(&packet, static_cast<QelSizeT>(count) * 2, g->allocator) == NULL)
        return false;
    const int32_t produced =
        count == 0
            ? 0
            : QelG711MuLawEncode(QelPcmFrameGetSamplesConst(pcm), static_cast<int32_t>(count),
                                 QelDataBufferGetData(&packet), static_cast<int32_t>(count));
    QelDataBufferSetLength(&packet, static_cast<QelSizeT>(produced));
    if (produced > 0)
    {
        QelEncoderPacketMetaData meta;
        // The RTP timestamp advances by the sample count, so a 20 ms frame at 8000 Hz adds 160.
        QelEncoderPacketMetaDataConstruct(&meta, count, false, false, false,
                                          QelAudioFrameGetTimeStamp(audio), false, false, false, 1,
                                          0);
        QelEncoderPacketReady(encoder, &packet, &meta, g->userData, false);
        QelEncoderPacketMetaDataDestruct(&meta);
    }
    // The buffer is local to this call, so it is destructed whether or not a packet went out.
    QelDataBufferDestruct(&packet);
    return true;
}

// Appends to the caller's vector without clearing it; the result tells whether the append
// succeeded.
bool QelG711EncoderPlugInPreferredMediaFormat(QelEncoder*, QelVector_QelMediaFormat* formats)
{
    const QelMediaFormat format = PcmFormat();
    return QelVector_QelMediaFormatPushBack(formats, &format);
}

bool QelG711EncoderPlugInMediaFormat(QelEncoder*, QelVector_QelMediaFormat* formats)
{
    const QelMediaFormat format = PcmFormat();
    QelVector_QelMediaFormatPushBack(formats, &format);
    return true;
}

void QelG711EncoderPlugInSetTargetResolution(QelEncoder*, const QelEncoderSize*) {}
void QelG711EncoderPlugInSetTargetFrameRate(QelEncoder*, uint32_t) {}
void QelG711EncoderPlugInSetTargetBitRate(QelEncoder*, uint32_t) {}

uint32_t QelG711EncoderPlugInGetInputFrameRate(QelEncoder*)
{
    return 0;
}

uint32_t QelG711EncoderPlugInGetNominalBitRate(QelEncoder*)
{
    return 0;
}

uint32_t QelG711EncoderPlugInGetPreferredBitRate(QelEncoder*)
{
    return 0;
}

// Both pointers are written without a check, so neither may be null.
void QelG711EncoderPlugInGetBitRateRange(QelEncoder*, uint32_t* minimum, uint32_t* maximum)
{
    *minimum = 0;
    *maximum = 0;
}

uint32_t QelG711EncoderPlugInGetCacheSize(QelEncoder*)
{
    return 0;
}

bool QelG711EncoderPlugInProcessNack(QelEncoder*, uint16_t)
{
    return false;
}

void QelG711EncoderPlugInProcessFir(QelEncoder*) {}
void QelG711EncoderPlugInProcessReceiverReport(QelEncoder*, uint32_t, const QelRtcpReportBlock*) {}
void QelG711EncoderPlugInReset(QelEncoder*) {}
void QelG711EncoderPlugInProcessLeakyBucketThresholdNotification(QelEncoder*, bool) {}

uint32_t QelG711EncoderPlugInGetVersion(QelEncoder*)
{
    return 1;
}

void QelG711EncoderPlugInSetDecoderVersion(QelEncoder*, uint32_t) {}
void QelG711EncoderPlugInPause(QelEncoder*) {}
void QelG711EncoderPlugInResume(QelEncoder*) {}

bool QelG711EncoderPlugInDoesRtx(const QelMedia*)
{
    return false;
}

void QelG711EncoderPlugInSetPaceParams(QelEncoder*, const QelEncoderSize*, const QelEncoderSize*,
                                       uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
}

uint32_t QelG711EncoderPlugInGetEncodedQuality(QelEncoder*)
{
    return 0;
}
