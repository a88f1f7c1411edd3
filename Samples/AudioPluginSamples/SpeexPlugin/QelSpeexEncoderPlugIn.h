/*
 * Holds the state of one Speex encoder and declares the functions that serve it as a Qel encoder
 * plug-in. Callers hold the embedded QelEncoder; the functions take that pointer, and the instance
 * lies around it. Create settles mode, quality and frame size from the clock rate and channels of
 * the media. Encode then takes PCM frames that must match them, and the bit rate queries combine
 * the codec's rate with the length of the packets sent.
 */
#pragma once
// The Speex ("SPEEX") encoder plug-in: every "*PCM" audio frame becomes one
// RTP payload of whole 20 ms Speex frames (ultra-wideband above 16000 Hz,
// wideband above 8000 Hz, narrowband below), two channels through the
// codec's intensity stereo.
#include <speex/speex.h>

#include "SDK/Qel/Client/QelEncoderPlugIn.h"

struct QelSpeexEncoderPlugInInstance
{
    // Must stay the first member: a QelEncoder pointer is cast straight to the instance, which
    // works only while both have the same address.
    QelEncoder base;
    QelAllocator* allocator;
    const SpeexMode* mode;
    int32_t quality; // 8 ultra-wideband, 5 wideband, 6 narrowband
    SpeexBits bits;
    void* state;
    bool sent; // the last frame produced a packet
    // Samples per channel in one 20 ms Speex frame, 640, 320 or 160 by mode; a PCM frame with
    // fewer is refused.
    int32_t frameSize;
    QelDataBuffer output; // 1280 bytes
    uint8_t* outputData;
    QelSizeT outputLength;
    uint32_t clockRate;
    uint32_t channels;
    int32_t bitRate;           // the codec's, bits per second
    // Divides the clock rate into packets per second for the nominal rate: 16000 / 640 gives 25.
    // While this is 0, a fixed 15000 is reported instead.
    uint32_t samplesPerPacket; // per channel; 0 until the first frame
    QelClientSender* owner;
    void* userData;
};

const QelEncoderPlugIn* QelSpeexEncoderPlugInGetPlugIn();

// Gives NULL for a clock rate of 0 or for more than two channels.
QelEncoder* QelSpeexEncoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                        QelClientSender* sender, void* userData,
                                        QelAllocator* allocator);
void QelSpeexEncoderPlugInDestroy(QelEncoder* encoder);
bool QelSpeexEncoderPlugInEncode(QelEncoder* encoder, QelMediaFrame* frame);
bool QelSpeexEncoderPlugInProcessFrame(QelEncoder* encoder, QelMediaFrame* frame);
bool QelSpeexEncoderPlugInPreferredMediaFormat(QelEncoder* encoder,
                                               QelVector_QelMediaFormat* formats);
bool QelSpeexEncoderPlugInMediaFormat(QelEncoder* encoder, QelVector_QelMediaFormat* formats);
void QelSpeexEncoderPlugInSetTargetResolution(QelEncoder* encoder, const QelEncoderSize* size);
void QelSpeexEncoderPlugInSetTargetFrameRate(QelEncoder* encoder, uint32_t frameRate);
void QelSpeexEncoderPlugInSetTargetBitRate(QelEncoder* encoder, uint32_t bitsPerSecond);
uint32_t QelSpeexEncoderPlugInGetInputFrameRate(QelEncoder* encoder);
uint32_t QelSpeexEncoderPlugInGetNominalBitRate(QelEncoder* encoder);
uint32_t QelSpeexEncoderPlugInGetPreferredBitRate(QelEncoder* encoder);
// Both ends equal the nominal rate, so there is no span to steer within.
void QelSpeexEncoderPlugInGetBitRateRange(QelEncoder* encoder, uint32_t* minimum,
                                          uint32_t* maximum);
uint32_t QelSpeexEncoderPlugInGetCacheSize(QelEncoder* encoder);
bool QelSpeexEncoderPlugInProcessNack(QelEncoder* encoder, uint16_t sequenceNumber);
void QelSpeexEncoderPlugInProcessFir(QelEncoder* encoder);
void QelSpeexEncoderPlugInProcessReceiverReport(QelEncoder* encoder, uint32_t reporter,
                                                const QelRtcpReportBlock* block);
void QelSpeexEncoderPlugInReset(QelEncoder* encoder);
void QelSpeexEncoderPlugInProcessLeakyBucketThresholdNotification(QelEncoder* encoder,
                                                                  bool crossed);
uint32_t QelSpeexEncoderPlugInGetVersion(QelEncoder* encoder);
void QelSpeexEncoderPlugInSetDecoderVersion(QelEncoder* encoder, uint32_t version);
void QelSpeexEncoderPlugInPause(QelEncoder* encoder);
void QelSpeexEncoderPlugInResume(QelEncoder* encoder);
bool QelSpeexEncoderPlugInDoesRtx(const QelMedia* media);
void QelSpeexEncoderPlugInSetPaceParams(QelEncoder* encoder, const QelEncoderSize* minimumSize,
                                        const QelEncoderSize* maximumSize,
                                        uint32_t minimumFrameRate, uint32_t maximumFrameRate,
                                        uint32_t minimumPixelRate, uint32_t maximumPixelRate,
                                        uint32_t minimumBandwidth, uint32_t maximumBandwidth);
uint32_t QelSpeexEncoderPlugInGetEncodedQuality(QelEncoder* encoder);
