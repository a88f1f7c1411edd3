/*
 * Feeds PCM audio frames to an Opus encoder and hands the resulting packets to the sender. Create
 * allocates the instance, its output buffer and the codec, and applies the settings before the
 * first frame. Encoding checks a frame, codes it into the reusable buffer, then publishes the
 * outcome and the codec's bit rate atomically for the rate queries, which may come from another
 * thread. The entries for resolution, frame rate, retransmission and similar requests do nothing
 * or answer a constant.
 */
#include "QelOpusEncoderPlugIn.h"

#include <atomic>

#include "QelOpusPlugInInternal.h"
#include "Samples/AudioPluginSamples/Common/QelAudioPlugInCommon.h"

namespace
{

// Sizes the buffer, its renewal and the limit given to opus_encode. The three must agree, or the
// codec could write past the storage.
constexpr QelSizeT kOutputSize = 5100;
// Mono starts at 72000 bit/s and stereo at 144000.
constexpr int32_t kBitRatePerChannel = 72000;
// Opus takes 0 to 10 here; a higher value costs more processor time for better quality.
constexpr int32_t kComplexity = 5;
constexpr uint32_t kMinimumFrameMilliseconds = 20;

// Valid only while base stays the first member of the instance.
QelOpusEncoderPlugInInstance* Instance(QelEncoder* e)
{
    return reinterpret_cast<QelOpusEncoderPlugInInstance*>(e);
}

// Entries are matched by position, so a new one must take the place that QelEncoderPlugIn gives
// it.
const QelEncoderPlugIn kPlugIn = {
    QelOpusEncoderPlugInCreate,
    QelOpusEncoderPlugInDestroy,
    QelOpusEncoderPlugInEncode,
    QelOpusEncoderPlugInPreferredMediaFormat,
    QelOpusEncoderPlugInMediaFormat,
    QelOpusEncoderPlugInSetTargetResolution,
    QelOpusEncoderPlugInSetTargetFrameRate,
    QelOpusEncoderPlugInSetTargetBitRate,
    QelOpusEncoderPlugInGetInputFrameRate,
    QelOpusEncoderPlugInGetNominalBitRate,
    QelOpusEncoderPlugInGetPreferredBitRate,
    QelOpusEncoderPlugInGetBitRateRange,
    QelOpusEncoderPlugInGetCacheSize,
    QelOpusEncoderPlugInProcessNack,
    QelOpusEncoderPlugInProcessFir,
    QelOpusEncoderPlugInProcessReceiverReport,
    QelOpusEncoderPlugInReset,
    NULL, // Stop
    QelOpusEncoderPlugInProcessLeakyBucketThresholdNotification,
    QelOpusEncoderPlugInGetVersion,
    QelOpusEncoderPlugInSetDecoderVersion,
    QelOpusEncoderPlugInPause,
    QelOpusEncoderPlugInResume,
    QelOpusEncoderPlugInDoesRtx,
    NULL, // SetPaceParams: audio only
    NULL, // GetEncodedQuality: audio only
};

// A failed request leaves the codec's default for that setting.
void Request(OpusEncoder* state, int request, int32_t value, const char* failure)
{
    // opus_encoder_ctl is variadic and reads this argument as a 32-bit integer, which the type of
    // value guarantees. Requests that answer through a pointer cannot go through this helper.
    if (opus_encoder_ctl(state, request, value) != OPUS_OK)
        QEL_LOG_WARNING(g_qelOpusEncoderPlugInLog, "%s", failure);
}

} // namespace

const QelEncoderPlugIn* QelOpusEncoderPlugInGetPlugIn()
{
    return &kPlugIn;
}

QelEncoder* QelOpusEncoderPlugInCreate(const QelSource*, const QelMedia* media,
                                       QelClientSender* sender, void* userData,
                                       QelAllocator* allocator)
{
    auto* o = static_cast<QelOpusEncoderPlugInInstance*>(
        QelAllocatorAllocate(allocator, sizeof(QelOpusEncoderPlugInInstance)));
    if (o == NULL)
        return NULL;
    // From here on each failure undoes exactly the steps already done, in reverse order, before it
    // returns NULL.
    if (QelEncoderConstructBase(&o->base, &kPlugIn, media, sender) == NULL)
    {
        QelAllocatorDeallocate(allocator, o, sizeof(*o));
        return NULL;
    }
    o->allocator = allocator;
    o->state = NULL;
    // Starts as true so that the nominal rate is the configured one, not 0, before the first frame
    // has been encoded.
    o->sent = true;
    o->complexity = kComplexity;
    o->samplesPerPacket = 0;
    o->outputLength = 0;
    o->owner = sender;
    o->userData = userData;
    o->channels = static_cast<int32_t>(media->numberOfChannels);
    o->clockRate = static_cast<int32_t>(media->clockRate);
    // At 48 kHz this is 48000 * 20 / 1000 = 960 samples per channel, the least that the frame
    // check is given to accept.
    o->minimumFrameSize = media->clockRate * kMinimumFrameMilliseconds / 1000;
    o->bitRate = o->channels * kBitRatePerChannel;
    if (QelDataBufferConstruct(&o->output, kOutputSize, allocator) == NULL)
    {
        QelEncoderDestruct(&o->base);
        QelAllocatorDeallocate(allocator, o, sizeof(*o));
        return NULL;
    }
    o->outputData = QelDataBufferGetData(&o->output);

    int error = OPUS_OK;
    // The VOIP application tunes the codec for speech; the signal type requested below points the
    // same way.
    o->state = opus_encoder_create(o->clockRate, o->channels, OPUS_APPLICATION_VOIP, &error);
    if (o->state == NULL || error != OPUS_OK)
    {
        QEL_LOG_ERROR(g_qelOpusEncoderPlugInLog, "Unable to create Opus encoder with error %d",
                      error);
        // Both conditions of the test above lead here, so the state may or may not exist.
        if (o->state != NULL)
            opus_encoder_destroy(o->state);
        QelDataBufferDestruct(&o->output);
        QelEncoderDestruct(&o->base);
        QelAllocatorDeallocate(allocator, o, sizeof(*o));
        return NULL;
    }
    // The settings are made once, before any audio is coded, and are not changed later in this
    // plug-in. A refused one is logged and does not make Create fail.
    Request(o->state, OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_VOICE, "OPUS_SET_SIGNAL request failed");
    Request(o->state, OPUS_SET_BITRATE_REQUEST, o->bitRate, "OPUS_SET_BITRATE request failed");
    Request(o->state, OPUS_SET_VBR_REQUEST, 1, "OPUS_SET_VBR request failed");
    Request(o->state, OPUS_SET_INBAND_FEC_REQUEST, 1, "OPUS_SET_INBAND_FEC request failed");
    Request(o->state, OPUS_SET_COMPLEXITY_REQUEST, o->complexity,
            "OPUS_SET_COMPLEXITY request failed");
    Request(o->state, OPUS_SET_PACKET_LOSS_PERC_REQUEST, 0, "OPUS_PACKET_LOSS_PERC request failed");
    // The constraint matters only because variable bit rate was switched on above; it limits how
    // far the size of single packets may stray from the target rate.
    Request(o->state, OPUS_SET_VBR_CONSTRAINT_REQUEST, 1, "OPUS_VBR_CONSTRAINT request failed");
    Request(o->state, OPUS_SET_DTX_REQUEST, 1, "OPUS_SET_DTX request failed");
    return &o->base;
}

void QelOpusEncoderPlugInDestroy(QelEncoder* encoder)
{
    QelOpusEncoderPlugInInstance* o = Instance(encoder);
    // No NULL check is needed: Create returns an instance only when it has a codec state.
    opus_encoder_destroy(o->state);
    QelDataBufferDestruct(&o->output);
    QelEncoderDestruct(&o->base);
    QelAllocatorDeallocate(o->allocator, o, sizeof(*o));
}

bool QelOpusEncoderPlugInEncode(QelEncoder* encoder, QelMediaFrame* frame)
{
    return QelOpusEncoderPlugInProcessFrame(encoder, frame);
}

bool QelOpusEncoderPlugInProcessFrame(QelEncoder* encoder, QelMediaFrame* frame)
{
    QelOpusEncoderPlugInInstance* o = Instance(encoder);
    QelAudioFrame* audio = NULL;
    // Also fills in audio, whose elapsed time goes into the packet's metadata at the end.
    QelPcmFrame* pcm = QelAudioPlugInGetPcmFrame(frame, &audio);
    if (pcm == NULL)
        return false;
    // A frame refused here or above never reaches the codec, and leaves the published outcome and
    // bit rate of the previous frame as they were.
    if (!QelAudioPlugInCheckPcmFrame(pcm, static_cast<uint32_t>(o->clockRate), o->minimumFrameSize,
                                     static_cast<uint32_t>(o->channels), "Opus",
                                     g_qelOpusEncoderPlugInLog))
        return false;
    const uint32_t n = QelAudioPlugInSamplesPerChannel(pcm);
    o->samplesPerPacket = n;
    bool produced = false;

    // Whoever was handed the last packet may still hold it: new storage then.
    opus_int32 result = OPUS_ALLOC_FAIL;
    // The result starts as an allocation error, so a buffer that cannot be renewed takes the same
    // path as a failed encode.
    if (QelDataBufferEnsureExclusiveCapacityNoCopy(&o->output, kOutputSize, o->allocator))
    {
        // The storage may have been replaced, so a pointer kept from an earlier frame must not be
        // used.
        o->outputData = QelDataBufferGetData(&o->output);
        // The whole frame is one Opus frame: n must be a duration the codec
        // knows (20, 40 or 60 ms here).
        result = opus_encode(o->state, QelPcmFrameGetSamplesConst(pcm), static_cast<int>(n),
                             o->outputData, static_cast<opus_int32>(kOutputSize));
    }
    if (result < 0)
        QEL_LOG_ERROR(g_qelOpusEncoderPlugInLog, "Error %d while encoding.", result);
    else
    {
        produced = true;
        // A result that is not negative is the packet's size in bytes; the buffer is cut to it so
        // that only coded data is sent.
        o->outputLength = static_cast<QelSizeT>(result);
        QelDataBufferSetLength(&o->output, o->outputLength);
    }
    // The nominal rate is asked on another thread than the encoding: the
    // frame's outcome is published whole once it is coded, never a "nothing
    // sent" for the moment it is being coded.
    opus_int32 bitRate = 0;
    // If the codec gives no positive rate, the previous value stays. The rate is stored before the
    // flag, so whoever sees the new flag also sees this rate or a later one.
    if (opus_encoder_ctl(o->state, OPUS_GET_BITRATE(&bitRate)) == OPUS_OK && bitRate > 0)
        std::atomic_ref<int32_t>(o->bitRate).store(bitRate, std::memory_order_relaxed);
    std::atomic_ref<bool>(o->sent).store(produced, std::memory_order_release);

    if (!produced)
    {
        QEL_LOG_DEBUG(g_qelOpusEncoderPlugInLog,
                      "No speech detected and DTX is enabled, dropping frame.");
        return false;
    }
    // n is the duration in samples per channel, the unit in which RTP timestamps advance when the
    // clock runs at the sample rate.
    const QelEncoderPacketMetaData meta =
        QelAudioPlugInPacketMetaData(n, QelAudioFrameGetElapsedTime(audio));
    QelEncoderPacketReady(encoder, &o->output, &meta, o->userData, false);
    return true;
}

bool QelOpusEncoderPlugInPreferredMediaFormat(QelEncoder*, QelVector_QelMediaFormat* formats)
{
    return QelAudioPlugInAppendPcmFormat(formats);
}

bool QelOpusEncoderPlugInMediaFormat(QelEncoder*, QelVector_QelMediaFormat* formats)
{
    return QelAudioPlugInAppendPcmFormat(formats);
}

void QelOpusEncoderPlugInSetTargetResolution(QelEncoder*, const QelEncoderSize*) {}
void QelOpusEncoderPlugInSetTargetFrameRate(QelEncoder*, uint32_t) {}
// The rate comes from the channel count in Create, so a target from outside has no effect.
void QelOpusEncoderPlugInSetTargetBitRate(QelEncoder*, uint32_t) {}

uint32_t QelOpusEncoderPlugInGetInputFrameRate(QelEncoder*)
{
    return 0;
}

uint32_t QelOpusEncoderPlugInGetNominalBitRate(QelEncoder* encoder)
{
    QelOpusEncoderPlugInInstance* o = Instance(encoder);
    // The acquire load pairs with the release store made after each coded frame. When that frame
    // failed the answer is 0; otherwise it is the last rate the codec gave, or the configured one
    // at first.
    if (!std::atomic_ref<bool>(o->sent).load(std::memory_order_acquire))
        return 0;
    return static_cast<uint32_t>(
        std::atomic_ref<int32_t>(o->bitRate).load(std::memory_order_relaxed));
}

uint32_t QelOpusEncoderPlugInGetPreferredBitRate(QelEncoder* encoder)
{
    return QelOpusEncoderPlugInGetNominalBitRate(encoder);
}

// The rate is read once and written to both ends, so they agree even if a frame is finished
// meanwhile. After a failed frame both are 0.
void QelOpusEncoderPlugInGetBitRateRange(QelEncoder* encoder, uint32_t* minimum, uint32_t* maximum)
{
    *minimum = *maximum = QelOpusEncoderPlugInGetNominalBitRate(encoder);
}

uint32_t QelOpusEncoderPlugInGetCacheSize(QelEncoder*)
{
    return 0;
}

// Sent packets are not kept, which matches the cache size of 0, so there is nothing to send again.
bool QelOpusEncoderPlugInProcessNack(QelEncoder*, uint16_t)
{
    return false;
}

void QelOpusEncoderPlugInProcessFir(QelEncoder*) {}
void QelOpusEncoderPlugInProcessReceiverReport(QelEncoder*, uint32_t, const QelRtcpReportBlock*) {}
// The codec keeps its state and settings across a reset.
void QelOpusEncoderPlugInReset(QelEncoder*) {}
void QelOpusEncoderPlugInProcessLeakyBucketThresholdNotification(QelEncoder*, bool) {}

uint32_t QelOpusEncoderPlugInGetVersion(QelEncoder*)
{
    return 1;
}

void QelOpusEncoderPlugInSetDecoderVersion(QelEncoder*, uint32_t) {}
void QelOpusEncoderPlugInPause(QelEncoder*) {}
void QelOpusEncoderPlugInResume(QelEncoder*) {}

bool QelOpusEncoderPlugInDoesRtx(const QelMedia*)
{
    return false;
}
