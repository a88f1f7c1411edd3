/*
 * Turns RTP payloads into PCM frames. A received packet passes the sequence check, may trigger
 * concealment of a short hole before it, and is then loaded into the bit buffer and decoded frame
 * by frame until the codec has no more. Real and concealed frames take the same route through
 * DecodeInto and ProcessPcmFrame and share one PCM buffer. The timestamp of the next frame is kept
 * in the instance and moves on by one frame after each delivery. Creation works in stages, with
 * one release routine that also accepts a partly built instance.
 */
#include "QelSpeexDecoderPlugIn.h"

#include <climits>

#include "QelSpeexPlugInInternal.h"
#include "SDK/Qel/Client/QelClientReceiver.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"

namespace
{

// A larger gap is a restarted stream, not loss.
constexpr int32_t kMaxCountedGap = 20;
// Longer holes are not worth concealing.
constexpr uint32_t kMaxConcealedFrames = 3;
// The decoder's answers.
constexpr int kNoMoreFrames = -1;
// DecodeInto also gives this answer when it cannot get exclusive samples, so callers treat both
// failures alike.
constexpr int kCorruptStream = -2;

// Valid because base is the first member of the instance.
QelSpeexDecoderPlugInInstance* Instance(QelDecoder* d)
{
    return reinterpret_cast<QelSpeexDecoderPlugInInstance*>(d);
}

const QelDecoderPlugIn kPlugIn = {
    QelSpeexDecoderPlugInCreate,
    QelSpeexDecoderPlugInDestroy,
    QelSpeexDecoderPlugInDecode,
    NULL, // GetDebug
    QelSpeexDecoderPlugInGetVersion,
    QelSpeexDecoderPlugInSetEncoderVersion,
    NULL, // GetNackWindowSize
};

const char* Name(const QelSpeexDecoderPlugInInstance* s)
{
    return QelStringGetCStr(&s->name);
}

// Accepts an instance without codec or stereo state, but bits, pcm, name, base and allocator must
// already be set up, as they are used unchecked. It frees s itself, so callers must not touch it
// afterwards.
void Release(QelSpeexDecoderPlugInInstance* s)
{
    if (s->state != NULL)
        speex_decoder_destroy(s->state);
    if (s->stereo != NULL)
        speex_stereo_state_destroy(s->stereo);
    speex_bits_destroy(&s->bits);
    QelPcmFrameDestruct(&s->pcm);
    QelStringDestruct(&s->name);
    QelDecoderDestruct(&s->base);
    QelAllocatorDeallocate(s->allocator, s, sizeof(*s));
}

// One decoded frame from the codec into the PCM frame (no input: the codec
// conceals); the codec's answer.
int DecodeInto(QelSpeexDecoderPlugInInstance* s, SpeexBits* bits)
{
    // The receiver may still hold the last frame's samples.
    if (!QelPcmFrameMakeExclusive(&s->pcm))
        return kCorruptStream;
    spx_int16_t* samples = QelPcmFrameGetSamples(&s->pcm);
    const int result = speex_decode_int(s->state, bits, samples);
    // The codec writes frameSize mono samples, which are expanded in place to interleaved stereo:
    // 320 become 640 at 16 kHz. The buffer therefore has to hold samplesPerFrame, not frameSize.
    // Concealed frames are expanded too, with the last stereo state received.
    if (result >= 0 && s->channels == 2)
        speex_decode_stereo_int(samples, s->frameSize, s->stereo);
    return result;
}

// Delivers the frame under the given timestamp but does not advance nextTimestamp; that is left to
// the callers.
void ProcessPcmFrame(QelSpeexDecoderPlugInInstance* s, uint32_t timestamp)
{
    QelDecoder* d = &s->base;
    QelAudioPlugInDeliverPcmFrame(d, &s->pcm, QelDecoderGetElapsedTime(d, timestamp),
                                  QelDecoderGetNtpTimestamp(d, timestamp), s->userData,
                                  s->allocator);
}

// Without input the codec extrapolates one frame from its history. On failure nothing is delivered
// or counted, and nextTimestamp stays where it was.
void Conceal(QelSpeexDecoderPlugInInstance* s)
{
    if (DecodeInto(s, NULL) == kCorruptStream)
    {
        QEL_LOG_INFO(g_qelSpeexDecoderPlugInLog, "%s Corrupt Stream", Name(s));
        return;
    }
    ProcessPcmFrame(s, s->nextTimestamp);
    s->nextTimestamp += static_cast<uint32_t>(s->frameSize);
    QelDecoderPacketsConcealed(&s->base, 1);
}

// Counts back from the packet that arrived, so the last concealed frame ends exactly where that
// packet begins. With timestamp 1600, a frame size of 320 and two frames, it conceals 960 and then
// 1280. Zero frames do nothing.
void RecoverMissingFrames(QelSpeexDecoderPlugInInstance* s, uint32_t timestamp, uint32_t frames)
{
    for (uint32_t k = frames; k >= 1; --k)
    {
        const uint32_t concealed = timestamp - static_cast<uint32_t>(s->frameSize) * k;
        QEL_LOG_INFO(g_qelSpeexDecoderPlugInLog, "%s Concealing %d samples with timestamp:%u",
                     Name(s), static_cast<int>(s->samplesPerFrame), concealed);
        s->nextTimestamp = concealed;
        Conceal(s);
    }
}

// Expects the payload in bits and its timestamp in nextTimestamp. A payload of three 160-sample
// frames at timestamp 1000 is delivered as 1000, 1160 and 1320. Frames delivered before a corrupt
// one stay delivered, although the result is then false.
bool DecodeFrames(QelSpeexDecoderPlugInInstance* s)
{
    for (;;)
    {
        const int result = DecodeInto(s, &s->bits);
        if (result == kNoMoreFrames)
            return true;
        if (result == kCorruptStream)
        {
            QEL_LOG_INFO(g_qelSpeexDecoderPlugInLog, "%s Corrupt Stream", Name(s));
            return false;
        }
        ProcessPcmFrame(s, s->nextTimestamp);
        s->nextTimestamp += static_cast<uint32_t>(s->frameSize);
        // An answer other than 0 that is neither of the two known codes still delivers its frame,
        // but ends the packet.
        if (result != 0)
            return true;
    }
}

} // namespace

const QelDecoderPlugIn* QelSpeexDecoderPlugInGetPlugIn()
{
    return &kPlugIn;
}

QelDecoder* QelSpeexDecoderPlugInCreate(const QelSource*, const QelMedia* media,
                                        QelClientReceiver* receiver, void* userData,
                                        QelAllocator* allocator)
{
    auto* s = static_cast<QelSpeexDecoderPlugInInstance*>(
        QelAllocatorAllocate(allocator, sizeof(QelSpeexDecoderPlugInInstance)));
    if (s == NULL)
        return NULL;
    QelStringConstructDefault(&s->name, allocator);
    if (receiver != NULL)
        QelClientReceiverGetName(receiver, &s->name);
    // Release cannot be used on this path: the allocator, bits and PCM frame are not set up yet,
    // so the name and the memory are undone by hand.
    if (QelDecoderConstructBase(&s->base, &kPlugIn, media, receiver) == NULL)
    {
        QelStringDestruct(&s->name);
        QelAllocatorDeallocate(allocator, s, sizeof(*s));
        return NULL;
    }
    s->allocator = allocator;
    QelAudioPlugInSequenceConstruct(&s->sequence);
    s->nextTimestamp = 0;
    s->owner = receiver;
    s->userData = userData;
    s->clockRate = media->clockRate;
    s->channels = media->numberOfChannels;
    s->mode = QelSpeexPlugInModeForClockRate(s->clockRate);
    // Both pointers are cleared before the first possible Release, which tests them to decide what
    // to destroy.
    s->state = NULL;
    s->stereo = NULL;
    s->frameSize = 0;
    s->samplesPerFrame = 0;
    speex_bits_init(&s->bits);
    // Only the format is known at this point; the samples are allocated further down, once the
    // codec has told its frame size.
    QelPcmFrameConstruct(&s->pcm, 16, s->clockRate, s->channels, allocator);
    if (s->mode == NULL)
    {
        QEL_LOG_INFO(g_qelSpeexDecoderPlugInLog, "Unable to find sample Rate from %s", Name(s));
        Release(s);
        return NULL;
    }
    // Speex decodes one channel, or two from intensity stereo.
    if (s->channels < 1 || s->channels > 2)
    {
        QEL_LOG_ERROR(g_qelSpeexDecoderPlugInLog, "%s Unable to decode %u channels", Name(s),
                      s->channels);
        Release(s);
        return NULL;
    }
    s->state = speex_decoder_init(s->mode);
    int frameSize = 0;
    // A frame size of zero must not get through, because the receive path divides by it.
    if (s->state == NULL || speex_decoder_ctl(s->state, SPEEX_GET_FRAME_SIZE, &frameSize) != 0 ||
        frameSize <= 0)
    {
        Release(s);
        return NULL;
    }
    s->frameSize = frameSize;
    s->samplesPerFrame = static_cast<uint32_t>(frameSize) * s->channels;
    if (s->channels == 2)
    {
        s->stereo = speex_stereo_state_init();
        s->stereoHandler.callback_id = SPEEX_INBAND_STEREO;
        s->stereoHandler.func = speex_std_stereo_request_handler;
        s->stereoHandler.data = s->stereo;
        if (s->stereo == NULL ||
            speex_decoder_ctl(s->state, SPEEX_SET_HANDLER, &s->stereoHandler) != 0)
        {
            Release(s);
            return NULL;
        }
    }
    if (!QelAudioPlugInAllocatePcmSamples(&s->pcm, s->samplesPerFrame, allocator))
    {
        Release(s);
        return NULL;
    }
    return &s->base;
}

void QelSpeexDecoderPlugInDestroy(QelDecoder* decoder)
{
    Release(Instance(decoder));
}

bool QelSpeexDecoderPlugInDecode(QelDecoder* decoder, const QelRtpHeader* header,
                                 QelMediaPayload* payload)
{
    return QelSpeexDecoderPlugInReceiveFrame(decoder, header, payload);
}

bool QelSpeexDecoderPlugInReceiveFrame(QelDecoder* decoder, const QelRtpHeader* header,
                                       QelMediaPayload* payload)
{
    QelSpeexDecoderPlugInInstance* s = Instance(decoder);
    const uint32_t timestamp = header->timestamp;
    // Read before the sequence is handed over for updating, since the call may change it.
    const bool first = !s->sequence.started;
    const int32_t gap = QelAudioPlugInSequenceAccept(&s->sequence, header->sequenceNumber, Name(s),
                                                     g_qelSpeexDecoderPlugInLog);
    // A late packet is dropped before it can disturb the bit buffer or the running timestamp.
    if (gap < 0)
        return false;
    if (first)
        s->nextTimestamp = timestamp;

    QelMediaDescription* packet = QelMediaPayloadFindMediaDescriptionByFormat(
        payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET));
    if (packet == NULL)
        return false;
    const QelSizeT length = QelMediaDescriptionGetDataLen(packet);
    // libspeex takes the length as an int, so a larger value would not survive the cast below.
    if (length > INT_MAX)
        return false;

    // Loss counting goes by sequence numbers and concealment by timestamps, so the two limits are
    // independent: a gap of 20 or more is not counted as loss, yet may still be concealed if the
    // timestamps are close.
    if (gap != 0)
    {
        if (gap < kMaxCountedGap)
        {
            QEL_LOG_DEBUG(g_qelSpeexDecoderPlugInLog, "%s Missing %u packets", Name(s),
                          static_cast<unsigned>(gap));
            QelDecoderPacketsLost(decoder, static_cast<uint32_t>(gap));
        }
        // Timestamps count samples per channel.
        const uint32_t frames =
            (timestamp - s->nextTimestamp) / static_cast<uint32_t>(s->frameSize);
        // With 160-sample frames, 1600 expected and 1920 received, two frames are concealed; a
        // jump to 8000 gives 40 and conceals none. A timestamp behind the expected one wraps to a
        // huge count and is skipped as well.
        if (frames <= kMaxConcealedFrames)
            RecoverMissingFrames(s, timestamp, frames);
    }

    // Realigns to the packet's own timestamp, whatever was concealed or skipped before it.
    s->nextTimestamp = timestamp;
    speex_bits_read_from(&s->bits,
                         const_cast<char*>(reinterpret_cast<const char*>(
                             QelMediaDescriptionGetDataPtrConst(packet))),
                         static_cast<int>(length));
    return DecodeFrames(s);
}

uint32_t QelSpeexDecoderPlugInGetVersion(QelDecoder*)
{
    return 1;
}

void QelSpeexDecoderPlugInSetEncoderVersion(QelDecoder*, uint32_t) {}
