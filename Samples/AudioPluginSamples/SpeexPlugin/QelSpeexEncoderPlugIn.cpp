/*
 * Codes PCM frames into Speex packets. A frame is checked, its whole codec frames are coded into
 * one bit buffer, and the result is copied to an output buffer and handed on, unless the codec
 * found nothing worth sending. Each coding attempt also publishes its outcome through atomics,
 * from which the nominal rate is computed; the preferred rate and the rate range are that same
 * figure. Mode and quality are fixed at creation, so the entry points for target rate, feedback
 * and pacing do nothing.
 */
#include "QelSpeexEncoderPlugIn.h"

#include <speex/speex_stereo.h>

#include <atomic>

#include "QelSpeexPlugInInternal.h"
#include "Samples/AudioPluginSamples/Common/QelAudioPlugInCommon.h"

namespace
{

// One value serves as the buffer's initial capacity, the capacity asked for before each packet,
// and the limit on what is written, so the three cannot disagree.
constexpr QelSizeT kOutputSize = 1280;
// RTP, UDP and IP headers of one packet, in bits, for the nominal rate.
constexpr uint32_t kPacketOverheadBits = 488;
// The overhead assumed before the first frame says how long packets are.
constexpr uint32_t kInitialOverhead = 15000;
// The loss the codec tunes its prediction for, percent.
constexpr int kExpectedLossPercent = 20;

QelSpeexEncoderPlugInInstance* Instance(QelEncoder* e)
{
    return reinterpret_cast<QelSpeexEncoderPlugInInstance*>(e);
}

// The initialiser is positional: entries must stay in the order of the table's members, and an
// unused slot needs its NULL.
const QelEncoderPlugIn kPlugIn = {
    QelSpeexEncoderPlugInCreate,
    QelSpeexEncoderPlugInDestroy,
    QelSpeexEncoderPlugInEncode,
    QelSpeexEncoderPlugInPreferredMediaFormat,
    QelSpeexEncoderPlugInMediaFormat,
    QelSpeexEncoderPlugInSetTargetResolution,
    QelSpeexEncoderPlugInSetTargetFrameRate,
    QelSpeexEncoderPlugInSetTargetBitRate,
    QelSpeexEncoderPlugInGetInputFrameRate,
    QelSpeexEncoderPlugInGetNominalBitRate,
    QelSpeexEncoderPlugInGetPreferredBitRate,
    QelSpeexEncoderPlugInGetBitRateRange,
    QelSpeexEncoderPlugInGetCacheSize,
    QelSpeexEncoderPlugInProcessNack,
    QelSpeexEncoderPlugInProcessFir,
    QelSpeexEncoderPlugInProcessReceiverReport,
    QelSpeexEncoderPlugInReset,
    NULL, // Stop
    QelSpeexEncoderPlugInProcessLeakyBucketThresholdNotification,
    QelSpeexEncoderPlugInGetVersion,
    QelSpeexEncoderPlugInSetDecoderVersion,
    QelSpeexEncoderPlugInPause,
    QelSpeexEncoderPlugInResume,
    QelSpeexEncoderPlugInDoesRtx,
    QelSpeexEncoderPlugInSetPaceParams,
    QelSpeexEncoderPlugInGetEncodedQuality,
};

// What the nominal rate reads, asked on another thread than the encoding:
// each frame's outcome is published whole once the frame is coded, never a
// "nothing sent" for the moment it is being coded.
void Publish(QelSpeexEncoderPlugInInstance* s, bool produced, uint32_t samplesPerPacket,
             int32_t bitRate)
{
    std::atomic_ref<uint32_t>(s->samplesPerPacket)
        .store(samplesPerPacket, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(s->bitRate).store(bitRate, std::memory_order_relaxed);
    // Stored last: the release pairs with the acquire load in GetNominalBitRate, so a reader that
    // sees this flag also sees the two values stored above, or newer ones.
    std::atomic_ref<bool>(s->sent).store(produced, std::memory_order_release);
}

// Modes are told apart by the address of libspeex's own mode objects. Ultra-wide band gets 8, wide
// band 5 and what remains 6.
int32_t QualityForMode(const SpeexMode* mode)
{
    if (mode == &speex_uwb_mode)
        return 8;
    return mode == &speex_wb_mode ? 5 : 6;
}

} // namespace

const QelEncoderPlugIn* QelSpeexEncoderPlugInGetPlugIn()
{
    return &kPlugIn;
}

QelEncoder* QelSpeexEncoderPlugInCreate(const QelSource*, const QelMedia* media,
                                        QelClientSender* sender, void* userData,
                                        QelAllocator* allocator)
{
    // Rate and channels are checked before anything is allocated, so a refusal has nothing to
    // undo.
    const SpeexMode* mode = QelSpeexPlugInModeForClockRate(media->clockRate);
    // Speex codes one channel, or two as intensity stereo.
    if (mode == NULL || media->numberOfChannels < 1 || media->numberOfChannels > 2)
    {
        QEL_LOG_ERROR(g_qelSpeexEncoderPlugInLog,
                      "Unable to create Speex encoder for %u Hz and %u channels", media->clockRate,
                      media->numberOfChannels);
        return NULL;
    }
    auto* s = static_cast<QelSpeexEncoderPlugInInstance*>(
        QelAllocatorAllocate(allocator, sizeof(QelSpeexEncoderPlugInInstance)));
    if (s == NULL)
        return NULL;
    // From here on each failure path undoes just the stages already completed, ending with the
    // memory. A new stage has to be added to the later paths and to Destroy.
    if (QelEncoderConstructBase(&s->base, &kPlugIn, media, sender) == NULL)
    {
        QelAllocatorDeallocate(allocator, s, sizeof(*s));
        return NULL;
    }
    s->allocator = allocator;
    // With sent true and both figures zero, the nominal rate before the first packet is 15000 + 0
    // = 15000 rather than 0.
    s->sent = true;
    s->bitRate = 0;
    s->samplesPerPacket = 0;
    s->outputLength = 0;
    s->clockRate = media->clockRate;
    s->channels = media->numberOfChannels;
    s->owner = sender;
    s->userData = userData;
    s->mode = mode;
    s->quality = QualityForMode(mode);
    s->frameSize = 0;
    if (QelDataBufferConstruct(&s->output, kOutputSize, allocator) == NULL)
    {
        QelEncoderDestruct(&s->base);
        QelAllocatorDeallocate(allocator, s, sizeof(*s));
        return NULL;
    }
    s->outputData = QelDataBufferGetData(&s->output);
    speex_bits_init(&s->bits);
    s->state = speex_encoder_init(mode);
    // The control call takes a pointer to int, hence the local copy.
    int quality = s->quality;
    if (s->state == NULL || speex_encoder_ctl(s->state, SPEEX_SET_QUALITY, &quality) != 0)
    {
        QEL_LOG_ERROR(g_qelSpeexEncoderPlugInLog, "Unable to set Speex quality %d", quality);
        if (s->state != NULL)
            speex_encoder_destroy(s->state);
        speex_bits_destroy(&s->bits);
        QelDataBufferDestruct(&s->output);
        QelEncoderDestruct(&s->base);
        QelAllocatorDeallocate(allocator, s, sizeof(*s));
        return NULL;
    }
    int frameSize = 0;
    // ProcessFrame divides by this size and steps through the samples with it.
    speex_encoder_ctl(s->state, SPEEX_GET_FRAME_SIZE, &frameSize);
    s->frameSize = frameSize;
    int tuning = 0;
    speex_encoder_ctl(s->state, SPEEX_GET_PLC_TUNING, &tuning);
    tuning = kExpectedLossPercent;
    speex_encoder_ctl(s->state, SPEEX_SET_PLC_TUNING, &tuning);
    return &s->base;
}

// Takes only a fully created encoder: the codec state is destroyed without a test, as Create never
// returns an instance lacking one.
void QelSpeexEncoderPlugInDestroy(QelEncoder* encoder)
{
    QelSpeexEncoderPlugInInstance* s = Instance(encoder);
    speex_encoder_destroy(s->state);
    speex_bits_destroy(&s->bits);
    QelDataBufferDestruct(&s->output);
    QelEncoderDestruct(&s->base);
    QelAllocatorDeallocate(s->allocator, s, sizeof(*s));
}

bool QelSpeexEncoderPlugInEncode(QelEncoder* encoder, QelMediaFrame* frame)
{
    return QelSpeexEncoderPlugInProcessFrame(encoder, frame);
}

// True means a packet was handed on. False covers a refused frame, a storage failure and silence
// alike. Frames refused before coding leave the published rate as it was.
bool QelSpeexEncoderPlugInProcessFrame(QelEncoder* encoder, QelMediaFrame* frame)
{
    QelSpeexEncoderPlugInInstance* s = Instance(encoder);
    QelAudioFrame* audio = NULL;
    QelPcmFrame* pcm = QelAudioPlugInGetPcmFrame(frame, &audio);
    if (pcm == NULL)
        return false;
    // Checked before the codec is touched, so a mismatched frame does not disturb the encoder's
    // history.
    if (!QelAudioPlugInCheckPcmFrame(pcm, s->clockRate, static_cast<uint32_t>(s->frameSize),
                                     s->channels, "Speex", g_qelSpeexEncoderPlugInLog))
        return false;
    const uint32_t n = QelAudioPlugInSamplesPerChannel(pcm);
    // Stereo coding folds each frame to mono in place: never in shared samples.
    if (s->channels == 2 && !QelPcmFrameMakeExclusive(pcm))
        return false;
    // Empties the packet only; the encoder's prediction history continues from the previous one.
    speex_bits_reset(&s->bits);
    bool produced = false;

    // Whole Speex frames; a remainder shorter than a frame is not coded (the
    // capture delivers multiples of 20 ms).
    int16_t* samples = QelPcmFrameGetSamples(pcm);
    // For example, 800 samples per channel at 16 kHz with 320-sample frames give two frames, and
    // the last 160 samples are left out.
    const uint32_t frames = n / static_cast<uint32_t>(s->frameSize);
    for (uint32_t f = 0; f < frames; ++f)
    {
        // Steps over interleaved samples, so frame 1 of a 320-sample stereo stream starts at 640.
        // Folding one frame stays within its own block and leaves the following ones intact.
        spx_int16_t* block = samples + static_cast<size_t>(f) * s->frameSize * s->channels;
        // Runs before the mono encoder because it puts the stereo side information ahead of the
        // frame and produces the mono signal which that encoder reads.
        if (s->channels == 2)
            speex_encode_stereo_int(block, s->frameSize, &s->bits);
        // Zero means the frame need not be sent. One frame that does is enough to send the packet
        // whole, including its silent frames.
        if (speex_encode_int(s->state, block, &s->bits) != 0)
            produced = true;
    }

    // Whoever was handed the last packet may still hold it: new storage then.
    const int bytes = speex_bits_nbytes(&s->bits);
    // Both failures share one message: a logged size of at most 1280 bytes means that exclusive
    // storage could not be obtained. The size is tested first because speex_bits_write would
    // otherwise cut the packet at the limit.
    if (bytes > static_cast<int>(kOutputSize) ||
        !QelDataBufferEnsureExclusiveCapacityNoCopy(&s->output, kOutputSize, s->allocator))
    {
        QEL_LOG_ERROR(g_qelSpeexEncoderPlugInLog, "Speex packet of %d bytes does not fit %u bytes",
                      bytes, static_cast<unsigned>(kOutputSize));
        // The last bit rate is kept, but with sent false the nominal rate reads 0 until a later
        // packet is produced.
        Publish(s, false, n, s->bitRate);
        return false;
    }
    // Fetched again for each packet, since the call above may have moved the buffer to new
    // storage.
    s->outputData = QelDataBufferGetData(&s->output);
    const int written = speex_bits_write(&s->bits, reinterpret_cast<char*>(s->outputData),
                                         static_cast<int>(kOutputSize));
    s->outputLength = static_cast<QelSizeT>(written);
    QelDataBufferSetLength(&s->output, s->outputLength);
    int bitRate = 0;
    speex_encoder_ctl(s->state, SPEEX_GET_BITRATE, &bitRate);
    // Published before the silence test, so that the nominal rate drops to 0 while nothing is
    // sent.
    Publish(s, produced, n, bitRate);

    if (!produced)
    {
        QEL_LOG_DEBUG(g_qelSpeexEncoderPlugInLog,
                      "No speech detected and DTX is enabled, dropping frame.");
        return false;
    }
    // Passes the full input length per channel, including a remainder that was not coded.
    const QelEncoderPacketMetaData meta =
        QelAudioPlugInPacketMetaData(n, QelAudioFrameGetElapsedTime(audio));
    QelEncoderPacketReady(encoder, &s->output, &meta, s->userData, false);
    return true;
}

bool QelSpeexEncoderPlugInPreferredMediaFormat(QelEncoder*, QelVector_QelMediaFormat* formats)
{
    return QelAudioPlugInAppendPcmFormat(formats);
}

bool QelSpeexEncoderPlugInMediaFormat(QelEncoder*, QelVector_QelMediaFormat* formats)
{
    return QelAudioPlugInAppendPcmFormat(formats);
}

void QelSpeexEncoderPlugInSetTargetResolution(QelEncoder*, const QelEncoderSize*) {}
void QelSpeexEncoderPlugInSetTargetFrameRate(QelEncoder*, uint32_t) {}
// The target rate does not change the coding: quality follows the mode.
void QelSpeexEncoderPlugInSetTargetBitRate(QelEncoder*, uint32_t) {}

uint32_t QelSpeexEncoderPlugInGetInputFrameRate(QelEncoder*)
{
    return 0;
}

uint32_t QelSpeexEncoderPlugInGetNominalBitRate(QelEncoder* encoder)
{
    QelSpeexEncoderPlugInInstance* s = Instance(encoder);
    // This flag is loaded first, with acquire, so that the relaxed loads below see values at least
    // as new as it.
    if (!std::atomic_ref<bool>(s->sent).load(std::memory_order_acquire))
        return 0;
    const uint32_t samples =
        std::atomic_ref<uint32_t>(s->samplesPerPacket).load(std::memory_order_relaxed);
    // Packets per second times header bits: 16000 / 320 = 50 packets, so 50 * 488 = 24400 bits per
    // second on top of the codec's rate. The division comes first and truncates: 8000 / 480 counts
    // as 16 packets, giving 7808. The zero test also guards the division.
    const uint32_t overhead =
        samples == 0 ? kInitialOverhead : s->clockRate / samples * kPacketOverheadBits;
    return overhead + static_cast<uint32_t>(
                          std::atomic_ref<int32_t>(s->bitRate).load(std::memory_order_relaxed));
}

uint32_t QelSpeexEncoderPlugInGetPreferredBitRate(QelEncoder* encoder)
{
    return QelSpeexEncoderPlugInGetNominalBitRate(encoder);
}

// Both ends come from a single read, so they are equal even if a packet is published meanwhile.
void QelSpeexEncoderPlugInGetBitRateRange(QelEncoder* encoder, uint32_t* minimum, uint32_t* maximum)
{
    *minimum = *maximum = QelSpeexEncoderPlugInGetNominalBitRate(encoder);
}

uint32_t QelSpeexEncoderPlugInGetCacheSize(QelEncoder*)
{
    return 0;
}

// No packets are kept for resending; the cache size of 0 and the false from DoesRtx say the same,
// and the three have to change together.
bool QelSpeexEncoderPlugInProcessNack(QelEncoder*, uint16_t)
{
    return false;
}

void QelSpeexEncoderPlugInProcessFir(QelEncoder*) {}
void QelSpeexEncoderPlugInProcessReceiverReport(QelEncoder*, uint32_t, const QelRtcpReportBlock*) {}
void QelSpeexEncoderPlugInReset(QelEncoder*) {}
void QelSpeexEncoderPlugInProcessLeakyBucketThresholdNotification(QelEncoder*, bool) {}

uint32_t QelSpeexEncoderPlugInGetVersion(QelEncoder*)
{
    return 1;
}

void QelSpeexEncoderPlugInSetDecoderVersion(QelEncoder*, uint32_t) {}
void QelSpeexEncoderPlugInPause(QelEncoder*) {}
void QelSpeexEncoderPlugInResume(QelEncoder*) {}

bool QelSpeexEncoderPlugInDoesRtx(const QelMedia*)
{
    return false;
}

void QelSpeexEncoderPlugInSetPaceParams(QelEncoder*, const QelEncoderSize*, const QelEncoderSize*,
                                        uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
}

uint32_t QelSpeexEncoderPlugInGetEncodedQuality(QelEncoder*)
{
    return 0;
}
