/*
 * Shared steps around a codec's encode and decode calls. An encoder plug-in takes the PCM frame
 * out of its input and has it checked before any samples reach the codec; a refusal comes back as
 * NULL or false. On the decoding side a packet's sequence number is accepted or refused, and
 * decoded samples get storage and go to the receiver in an audio frame. Only the sequence struct
 * carries state between calls; it belongs to the caller and must be constructed before the first
 * packet.
 */
#include "QelAudioPlugInCommon.h"

QelPcmFrame* QelAudioPlugInGetPcmFrame(QelMediaFrame* frame, QelAudioFrame** audio)
{
    // The PCM test has to precede the static_cast below, which checks nothing itself. The out
    // parameter is written only on success, so a caller must not read it after NULL.
    QelAudioFrame* a = QelAudioFrameCastFromMediaFrame(frame);
    if (a == NULL || !QelAudioFrameIsPcm(a))
        return NULL;
    auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(a));
    // The codecs read 16-bit samples: anything else would be read past its storage.
    if (pcm == NULL || QelPcmFrameGetBitsPerSample(pcm) != 16)
        return NULL;
    *audio = a;
    return pcm;
}

bool QelAudioPlugInAppendPcmFormat(QelVector_QelMediaFormat* formats)
{
    QelMediaFormat format;
    QelMediaFormatConstruct(&format, QelAudioFramePcmFourCC());
    // The result is kept so that the local format is destructed whether or not the push succeeds.
    const bool appended = QelVector_QelMediaFormatPushBack(formats, &format);
    QelMediaFormatDestruct(&format);
    return appended;
}

uint32_t QelAudioPlugInSamplesPerChannel(const QelPcmFrame* pcm)
{
    const uint32_t channels = QelPcmFrameGetNumberOfChannels(pcm);
    // Integer division drops a remainder: 639 samples over 2 channels give 319.
    return channels == 0 ? 0 : QelPcmFrameGetNumberOfSamples(pcm) / channels;
}

bool QelAudioPlugInCheckSampleRate(const QelPcmFrame* pcm, uint32_t clockRate,
                                   QelLogCategory category)
{
    if (QelPcmFrameGetSampleFrequency(pcm) == clockRate)
        return true;
    QEL_LOG_ERROR(category, "Pcm Sample Rate of %u was sent to %u encoder",
                  QelPcmFrameGetSampleFrequency(pcm), clockRate);
    return false;
}

bool QelAudioPlugInCheckPcmFrame(const QelPcmFrame* pcm, uint32_t clockRate,
                                 uint32_t minimumSamples, uint32_t channels, const char* codec,
                                 QelLogCategory category)
{
    // Each failed check returns at once, so a frame with several mismatches logs only the first.
    if (!QelAudioPlugInCheckSampleRate(pcm, clockRate, category))
        return false;
    const uint32_t n = QelAudioPlugInSamplesPerChannel(pcm);
    if (n < minimumSamples)
    {
        QEL_LOG_ERROR(category, "Pcm Frame size  %d is smaller then %d that is allowed by %s",
                      static_cast<int>(n), static_cast<int>(minimumSamples), codec);
        return false;
    }
    if (QelPcmFrameGetNumberOfChannels(pcm) != channels)
    {
        QEL_LOG_ERROR(category,
                      "Number of Audio Channels %d does not match %d that is configured by %s",
                      static_cast<int>(QelPcmFrameGetNumberOfChannels(pcm)),
                      static_cast<int>(channels), codec);
        return false;
    }
    return true;
}

QelEncoderPacketMetaData QelAudioPlugInPacketMetaData(uint32_t timestampIncrement,
                                                      int64_t elapsedTime)
{
    QelEncoderPacketMetaData meta;
    QelEncoderPacketMetaDataConstruct(&meta, timestampIncrement, true, false, false, elapsedTime,
                                      false, false, false, 1, 0);
    return meta;
}

void QelAudioPlugInSequenceConstruct(QelAudioPlugInSequence* sequence)
{
    sequence->expected = 0;
    sequence->started = false;
}

int32_t QelAudioPlugInSequenceAccept(QelAudioPlugInSequence* sequence, uint16_t sequenceNumber,
                                     const char* name, QelLogCategory category)
{
    int32_t gap = 0;
    if (!sequence->started)
        sequence->started = true;
    else
    {
        // The difference is cut to 16 bits and then read as signed, which carries it over the
        // wrap: expected 65535 and received 2 give 3. Expected 1 and received 32769 give -32768,
        // so that packet counts as late.
        gap = static_cast<int16_t>(static_cast<uint16_t>(sequenceNumber - sequence->expected));
        if (gap < 0)
        {
            QEL_LOG_WARNING(category, "%s Dropping an out of order packet", name);
            return -1;
        }
    }
    // The cast wraps 65535 + 1 to 0. Lost packets are skipped for good: one arriving after this
    // point is refused.
    sequence->expected = static_cast<uint16_t>(sequenceNumber + 1);
    return gap;
}

bool QelAudioPlugInDeliverPcmFrame(QelDecoder* decoder, const QelPcmFrame* pcm, int64_t elapsedTime,
                                   int64_t timeStamp, void* userData, QelAllocator* allocator)
{
    QelAudioFrame frame;
    if (QelAudioFrameConstruct(&frame, pcm, elapsedTime, timeStamp, allocator) == NULL)
        return false;
    const bool named = QelAudioFrameSetCodec(&frame, &decoder->media.codecMimeType, NULL);
    // The receiver gets a pointer to a frame on this stack, destructed right after the call.
    // Without its codec name the frame is not delivered at all.
    if (named)
        QelDecoderFrameReady(decoder, QelAudioFrameGetBase(&frame), userData);
    QelAudioFrameDestruct(&frame);
    return named;
}

bool QelAudioPlugInAllocatePcmSamples(QelPcmFrame* pcm, uint32_t count, QelAllocator* allocator)
{
    const QelSizeT bytes = static_cast<QelSizeT>(count) * sizeof(int16_t);
    QelDataBuffer storage;
    // A failed allocation returns before the PCM frame is touched.
    if (QelDataBufferConstruct(&storage, bytes, allocator) == NULL)
        return false;
    QelDataBufferSetLength(&storage, bytes);
    QelPcmFrameSetSamplesFromDataBuffer(pcm, count, &storage);
    QelDataBufferDestruct(&storage);
    return true;
}
