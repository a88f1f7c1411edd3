/*
 * Turns Opus RTP packets into PCM frames for the receiver. A packet goes through the sequence
 * check, has its duration read from its own bytes and is decoded into a frame of exactly that
 * size. After a short gap the same packet is first decoded for its error correction data, once per
 * missing packet. The expected timestamp, kept in the instance, links one call to the next and
 * shows how much audio is missing. Release undoes Create, both on destruction and when the codec
 * or its buffer cannot be had.
 */
#include "QelOpusDecoderPlugIn.h"

#include <climits>

#include "QelOpusPlugInInternal.h"
#include "SDK/Qel/Client/QelClientReceiver.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"

namespace
{

// A larger gap is a restarted stream, not loss.
constexpr int32_t kMaxCountedGap = 20;
// Longer holes are not worth recovering.
constexpr uint32_t kMaxRecoveredPackets = 3;
constexpr uint32_t kMinimumFrameMilliseconds = 20;
// The longest packet Opus defines.
constexpr uint32_t kMaximumPacketMilliseconds = 120;

// The cast holds only while base is the first member of the instance, so that both share one
// address.
QelOpusDecoderPlugInInstance* Instance(QelDecoder* d)
{
    return reinterpret_cast<QelOpusDecoderPlugInInstance*>(d);
}

// The entries are matched by position, so their order must follow the fields of QelDecoderPlugIn.
const QelDecoderPlugIn kPlugIn = {
    QelOpusDecoderPlugInCreate,
    QelOpusDecoderPlugInDestroy,
    QelOpusDecoderPlugInDecode,
    NULL, // GetDebug
    QelOpusDecoderPlugInGetVersion,
    QelOpusDecoderPlugInSetEncoderVersion,
    NULL, // GetNackWindowSize
};

const char* Name(const QelOpusDecoderPlugInInstance* o)
{
    return QelStringGetCStr(&o->name);
}

// Needs every member constructed; only state may be NULL, which happens when Create could not get
// a codec. The memory goes last, because the allocator is itself read from the instance.
void Release(QelOpusDecoderPlugInInstance* o)
{
    if (o->state != NULL)
        opus_decoder_destroy(o->state);
    QelPcmFrameDestruct(&o->decoded);
    QelPcmFrameDestruct(&o->concealed);
    QelMediaFormatDestruct(&o->format);
    QelStringDestruct(&o->name);
    QelDecoderDestruct(&o->base);
    QelAllocatorDeallocate(o->allocator, o, sizeof(*o));
}

// The packet's duration in samples per channel; 0 for a packet that is
// empty, malformed or longer than Opus allows (the codec answers negative
// error codes for those, which must never size a frame).
uint32_t PacketSamples(const QelOpusDecoderPlugInInstance* o, const uint8_t* data, QelSizeT length)
{
    // The codec calls below read the first byte and take a signed 32-bit length, so an empty or
    // oversized packet must stop here.
    if (length < 1 || length > INT_MAX)
        return 0;
    const int frames = opus_packet_get_nb_frames(data, static_cast<opus_int32>(length));
    const int perFrame =
        opus_packet_get_samples_per_frame(data, static_cast<opus_int32>(o->clockRate));
    if (frames <= 0 || perFrame <= 0)
        return 0;
    // At 48 kHz one 20 ms frame gives 1 * 960 = 960 samples, and the limit is 48000 * 120 / 1000 =
    // 5760. Three 60 ms frames would give 3 * 2880 = 8640 and are refused. Both products are
    // formed in 64 bits so that they cannot wrap.
    const uint64_t samples = static_cast<uint64_t>(frames) * static_cast<uint64_t>(perFrame);
    const uint64_t longest =
        static_cast<uint64_t>(o->clockRate) * kMaximumPacketMilliseconds / 1000;
    return samples <= longest ? static_cast<uint32_t>(samples) : 0;
}

// Decodes the packet (its forward error correction with fec) into a frame of
// exactly samples per channel and delivers it at timestamp.
bool Decode(QelOpusDecoderPlugInInstance* o, const uint8_t* data, QelSizeT length, uint32_t samples,
            uint32_t timestamp, bool fec)
{
    // Set before anything can fail: a failed decode leaves the expected timestamp at the start of
    // this frame, and only a delivered one moves it to the end.
    o->nextTimestamp = timestamp;
    QelPcmFrame* target = fec ? &o->concealed : &o->decoded;
    // The PCM frame counts samples over all channels, while opus_decode takes them per channel:
    // 960 stereo samples need room for 1920 values.
    const uint32_t count = samples * o->channels;
    // A change of packet duration rebuilds the frame at the new size; packets of a constant
    // duration keep using the same one.
    if (QelPcmFrameGetNumberOfSamples(target) != count)
    {
        QelPcmFrameDestruct(target);
        QelPcmFrameConstruct(target, 16, o->clockRate, o->channels, o->allocator);
        if (!QelAudioPlugInAllocatePcmSamples(target, count, o->allocator))
        {
            QEL_LOG_ERROR(g_qelOpusDecoderPlugInLog, "Unable to construct PCM Frame");
            return false;
        }
    }
    // The receiver may still hold the last frame's samples.
    else if (!QelPcmFrameMakeExclusive(target))
        return false;
    const int result =
        opus_decode(o->state, data, static_cast<opus_int32>(length), QelPcmFrameGetSamples(target),
                    static_cast<int>(samples), fec ? 1 : 0);
    if (result < 0)
    {
        QEL_LOG_ERROR(g_qelOpusDecoderPlugInLog,
                      "Unable to decode stream stream for %s with error %d", Name(o), result);
        return false;
    }
    // RTP ticks become nanoseconds: 48000 ticks at 48 kHz give 1000000000. Even the largest 32-bit
    // timestamp times 1000000000 is about 4.29e18, which fits in the signed 64-bit type.
    const int64_t elapsed =
        o->clockRate == 0 ? 0 : static_cast<int64_t>(timestamp) * 1000000000 / o->clockRate;
    QelAudioPlugInDeliverPcmFrame(&o->base, target, elapsed,
                                  QelDecoderGetNtpTimestamp(&o->base, timestamp), o->userData,
                                  o->allocator);
    o->nextTimestamp += samples;
    return true;
}

void RecoverMissingFrames(QelOpusDecoderPlugInInstance* o, const uint8_t* data, QelSizeT length,
                          uint32_t samples, uint32_t timestamp, uint32_t packets)
{
    // Runs from the oldest missing frame to the newest, so that delivery stays in time order. With
    // timestamp 4800, 960 samples and 3 packets, the frames go out at 1920, 2880 and 3840. Zero
    // packets skip the loop, and one failure does not stop the later frames.
    for (uint32_t k = packets; k >= 1; --k)
    {
        // Unsigned arithmetic keeps this right when the RTP timestamp has just wrapped past zero.
        const uint32_t recovered = timestamp - k * samples;
        QEL_LOG_INFO(g_qelOpusDecoderPlugInLog, "%s Concealing %d samples with timestamp:%u",
                     Name(o), static_cast<int>(samples), recovered);
        if (!Decode(o, data, length, samples, recovered, true))
            QEL_LOG_INFO(g_qelOpusDecoderPlugInLog, "Unable to conceal packet for %s", Name(o));
        else
            QelDecoderPacketsConcealed(&o->base, 1);
    }
}

} // namespace

const QelDecoderPlugIn* QelOpusDecoderPlugInGetPlugIn()
{
    return &kPlugIn;
}

QelDecoder* QelOpusDecoderPlugInCreate(const QelSource*, const QelMedia* media,
                                       QelClientReceiver* receiver, void* userData,
                                       QelAllocator* allocator)
{
    auto* o = static_cast<QelOpusDecoderPlugInInstance*>(
        QelAllocatorAllocate(allocator, sizeof(QelOpusDecoderPlugInInstance)));
    if (o == NULL)
        return NULL;
    // The name is built before the base so that the receiver can fill it in; without a receiver it
    // keeps its default.
    QelStringConstructDefault(&o->name, allocator);
    if (receiver != NULL)
        QelClientReceiverGetName(receiver, &o->name);
    // Release cannot be used here, since the frames, the format and the codec state do not exist
    // yet; only the name and the memory are given back.
    if (QelDecoderConstructBase(&o->base, &kPlugIn, media, receiver) == NULL)
    {
        QelStringDestruct(&o->name);
        QelAllocatorDeallocate(allocator, o, sizeof(*o));
        return NULL;
    }
    o->allocator = allocator;
    QelAudioPlugInSequenceConstruct(&o->sequence);
    o->nextTimestamp = 0;
    o->owner = receiver;
    o->userData = userData;
    o->clockRate = media->clockRate;
    o->channels = media->numberOfChannels;
    // At 48 kHz this is 48000 * 20 / 1000 = 960 samples per channel, and the line below makes it
    // 1920 for stereo.
    o->minimumFrameSize = o->clockRate * kMinimumFrameMilliseconds / 1000;
    o->minimumFrameSamples = o->minimumFrameSize * o->channels;
    QelMediaFormatConstruct(&o->format, QelAudioFramePcmFourCC());
    // The format and both frames are constructed before the codec is created, so that the failure
    // paths from here on can call Release.
    QelPcmFrameConstruct(&o->decoded, 16, o->clockRate, o->channels, allocator);
    QelPcmFrameConstruct(&o->concealed, 16, o->clockRate, o->channels, allocator);

    int error = OPUS_OK;
    o->state = opus_decoder_create(static_cast<opus_int32>(o->clockRate),
                                   static_cast<int>(o->channels), &error);
    if (o->state == NULL || error != OPUS_OK)
    {
        QEL_LOG_ERROR(g_qelOpusDecoderPlugInLog, "Unable to create Opus with error %d", error);
        Release(o);
        return NULL;
    }
    // Gives the recovery frame the size that 20 ms packets need, so Decode has to rebuild it only
    // for other durations.
    if (!QelAudioPlugInAllocatePcmSamples(&o->concealed, o->minimumFrameSamples, allocator))
    {
        QEL_LOG_ERROR(g_qelOpusDecoderPlugInLog,
                      "Unable to construct data buffer for conceiled PCM Frame");
        Release(o);
        return NULL;
    }
    return &o->base;
}

void QelOpusDecoderPlugInDestroy(QelDecoder* decoder)
{
    Release(Instance(decoder));
}

bool QelOpusDecoderPlugInDecode(QelDecoder* decoder, const QelRtpHeader* header,
                                QelMediaPayload* payload)
{
    return QelOpusDecoderPlugInReceiveFrame(decoder, header, payload);
}

bool QelOpusDecoderPlugInReceiveFrame(QelDecoder* decoder, const QelRtpHeader* header,
                                      QelMediaPayload* payload)
{
    QelOpusDecoderPlugInInstance* o = Instance(decoder);
    const uint32_t timestamp = header->timestamp;
    // Read before the sequence check, which updates the same sequence state.
    const bool first = !o->sequence.started;
    const int32_t gap = QelAudioPlugInSequenceAccept(&o->sequence, header->sequenceNumber, Name(o),
                                                     g_qelOpusDecoderPlugInLog);
    if (gap < 0)
        return false;
    // The first packet has nothing before it, so its own timestamp becomes the expected one and
    // the distance measured below is zero.
    if (first)
        o->nextTimestamp = timestamp;

    QelMediaDescription* packet = QelMediaPayloadFindMediaDescriptionByFormat(
        payload, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET));
    if (packet == NULL)
        return false;
    const uint8_t* data = QelMediaDescriptionGetDataPtrConst(packet);
    const QelSizeT length = QelMediaDescriptionGetDataLen(packet);

    // Losses are reported before the packet itself is examined, so a malformed packet after a gap
    // adds one more to the count.
    if (gap != 0 && gap < kMaxCountedGap)
    {
        QEL_LOG_DEBUG(g_qelOpusDecoderPlugInLog, "%s Missing %u packets", Name(o),
                      static_cast<unsigned>(gap));
        QelDecoderPacketsLost(decoder, static_cast<uint32_t>(gap));
    }
    const uint32_t samples = PacketSamples(o, data, length);
    if (samples == 0)
    {
        QEL_LOG_WARNING(g_qelOpusDecoderPlugInLog, "%s Dropping a malformed packet of %u bytes",
                        Name(o), static_cast<unsigned>(length));
        QelDecoderPacketsLost(decoder, 1);
        return false;
    }
    // Example: the last frame ended at 10560 and a 960-sample packet arrives at 12480, so (12480 -
    // 10560) / 960 = 2 frames are recovered, at 10560 and 11520. The missing packets are assumed
    // to be as long as this one. A timestamp that went backwards wraps to a huge distance and
    // recovers nothing. Timestamps that jump without a sequence gap are not filled either.
    if (gap != 0)
    {
        // Timestamps count samples per channel.
        const uint32_t packets = (timestamp - o->nextTimestamp) / samples;
        if (packets <= kMaxRecoveredPackets)
            RecoverMissingFrames(o, data, length, samples, timestamp, packets);
    }
    // The packet's own audio comes after the recovered frames, and its outcome alone decides the
    // return value.
    return Decode(o, data, length, samples, timestamp, false);
}

uint32_t QelOpusDecoderPlugInGetVersion(QelDecoder*)
{
    return 1;
}

// The decoder does not depend on the encoder's version, so the value is ignored.
void QelOpusDecoderPlugInSetEncoderVersion(QelDecoder*, uint32_t) {}
