#pragma once
// The Opus ("OPUS") encoder plug-in: every "*PCM" audio frame (20, 40 or
// 60 ms) becomes one Opus packet, tuned for voice at 72 kbit/s per channel
// with a constrained variable rate, in-band forward error correction and
// discontinuous transmission.
#include <opus/opus.h>

#include "SDK/Qel/Client/QelEncoderPlugIn.h"

struct QelOpusEncoderPlugInInstance
{
    QelEncoder base;
    QelAllocator* allocator;
    OpusEncoder* state;
    bool sent;                 // the last frame was encoded
    uint32_t minimumFrameSize; // 20 ms, per channel
    QelDataBuffer output;      // 5100 bytes
    uint8_t* outputData;
    QelSizeT outputLength;
    int32_t clockRate;
    int32_t channels;
    int32_t bitRate; // channels x 72000 at first, then the codec's
    int32_t complexity;
    uint32_t samplesPerPacket; // per channel; 0 until the first frame
    QelClientSender* owner;
    void* userData;
};

const QelEncoderPlugIn* QelOpusEncoderPlugInGetPlugIn();

QelEncoder* QelOpusEncoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                       QelClientSender* sender, void* userData,
                                       QelAllocator* allocator);
void QelOpusEncoderPlugInDestroy(QelEncoder* encoder);
bool QelOpusEncoderPlugInEncode(QelEncoder* encoder, QelMediaFrame* frame);
bool QelOpusEncoderPlugInProcessFrame(QelEncoder* encoder, QelMediaFrame* frame);
bool QelOpusEncoderPlugInPreferredMediaFormat(QelEncoder* encoder,
                                              QelVector_QelMediaFormat* formats);
bool QelOpusEncoderPlugInMediaFormat(QelEncoder* encoder, QelVector_QelMediaFormat* formats);
void QelOpusEncoderPlugInSetTargetResolution(QelEncoder* encoder, const QelEncoderSize* size);
void QelOpusEncoderPlugInSetTargetFrameRate(QelEncoder* encoder, uint32_t frameRate);
void QelOpusEncoderPlugInSetTargetBitRate(QelEncoder* encoder, uint32_t bitsPerSecond);
uint32_t QelOpusEncoderPlugInGetInputFrameRate(QelEncoder* encoder);
uint32_t QelOpusEncoderPlugInGetNominalBitRate(QelEncoder* encoder);
uint32_t QelOpusEncoderPlugInGetPreferredBitRate(QelEncoder* encoder);
void QelOpusEncoderPlugInGetBitRateRange(QelEncoder* encoder, uint32_t* minimum, uint32_t* maximum);
uint32_t QelOpusEncoderPlugInGetCacheSize(QelEncoder* encoder);
bool QelOpusEncoderPlugInProcessNack(QelEncoder* encoder, uint16_t sequenceNumber);
void QelOpusEncoderPlugInProcessFir(QelEncoder* encoder);
void QelOpusEncoderPlugInProcessReceiverReport(QelEncoder* encoder, uint32_t reporter,
                                               const QelRtcpReportBlock* block);
void QelOpusEncoderPlugInReset(QelEncoder* encoder);
void QelOpusEncoderPlugInProcessLeakyBucketThresholdNotification(QelEncoder* encoder, bool crossed);
uint32_t QelOpusEncoderPlugInGetVersion(QelEncoder* encoder);
void QelOpusEncoderPlugInSetDecoderVersion(QelEncoder* encoder, uint32_t version);
void QelOpusEncoderPlugInPause(QelEncoder* encoder);
void QelOpusEncoderPlugInResume(QelEncoder* encoder);
bool QelOpusEncoderPlugInDoesRtx(const QelMedia* media);
