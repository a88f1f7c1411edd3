/*
 * Declares the encoder's per-stream state and the functions that fill its plug-in table. Creation
 * takes the allocator and user data that the other calls rely on until destruction, and the
 * functions taking a QelEncoder expect a pointer that creation returned. DoesRtx is the exception,
 * taking only the media, so it can be asked before an encoder exists.
 */
#pragma once
// The G.711 mu-law ("PCMU") encoder plug-in: every "*PCM" audio frame becomes
// one packet of mu-law bytes.
#include "SDK/Qel/Client/QelEncoderPlugIn.h"

struct QelG711EncoderPlugInInstance
{
    // Must stay the first member, because the implementation casts between QelEncoder and this
    // struct.
    QelEncoder base;
    QelMutex mutex;
    QelClientSender* owner;
    // Zero when the encoder was created without a source.
    uint32_t sourceId;
    uint8_t payloadType;
    // Kept because destruction has to return the memory to the allocator it came from.
    QelAllocator* allocator;
    // Handed back unchanged with each finished packet; never dereferenced by the plug-in.
    void* userData;
};

const QelEncoderPlugIn* QelG711EncoderPlugInGetPlugIn();

// Returns NULL on failure, with nothing left allocated by the attempt.
QelEncoder* QelG711EncoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                       QelClientSender* sender, void* userData,
                                       QelAllocator* allocator);
void QelG711EncoderPlugInDestroy(QelEncoder* encoder);
// The packet is delivered during this call, so the frame need not outlive it on the encoder's
// account.
bool QelG711EncoderPlugInEncode(QelEncoder* encoder, QelMediaFrame* frame);
bool QelG711EncoderPlugInPreferredMediaFormat(QelEncoder* encoder,
                                              QelVector_QelMediaFormat* formats);
bool QelG711EncoderPlugInMediaFormat(QelEncoder* encoder, QelVector_QelMediaFormat* formats);
void QelG711EncoderPlugInSetTargetResolution(QelEncoder* encoder, const QelEncoderSize* size);
void QelG711EncoderPlugInSetTargetFrameRate(QelEncoder* encoder, uint32_t frameRate);
void QelG711EncoderPlugInSetTargetBitRate(QelEncoder* encoder, uint32_t bitsPerSecond);
uint32_t QelG711EncoderPlugInGetInputFrameRate(QelEncoder* encoder);
uint32_t QelG711EncoderPlugInGetNominalBitRate(QelEncoder* encoder);
uint32_t QelG711EncoderPlugInGetPreferredBitRate(QelEncoder* encoder);
void QelG711EncoderPlugInGetBitRateRange(QelEncoder* encoder, uint32_t* minimum, uint32_t* maximum);
uint32_t QelG711EncoderPlugInGetCacheSize(QelEncoder* encoder);
bool QelG711EncoderPlugInProcessNack(QelEncoder* encoder, uint16_t sequenceNumber);
void QelG711EncoderPlugInProcessFir(QelEncoder* encoder);
void QelG711EncoderPlugInProcessReceiverReport(QelEncoder* encoder, uint32_t reporter,
                                               const QelRtcpReportBlock* block);
void QelG711EncoderPlugInReset(QelEncoder* encoder);
void QelG711EncoderPlugInProcessLeakyBucketThresholdNotification(QelEncoder* encoder, bool crossed);
uint32_t QelG711EncoderPlugInGetVersion(QelEncoder* encoder);
void QelG711EncoderPlugInSetDecoderVersion(QelEncoder* encoder, uint32_t version);
void QelG711EncoderPlugInPause(QelEncoder* encoder);
void QelG711EncoderPlugInResume(QelEncoder* encoder);
bool QelG711EncoderPlugInDoesRtx(const QelMedia* media);
void QelG711EncoderPlugInSetPaceParams(QelEncoder* encoder, const QelEncoderSize* minimumSize,
                                       const QelEncoderSize* maximumSize, uint32_t minimumFrameRate,
                                       uint32_t maximumFrameRate, uint32_t minimumPixelRate,
                                       uint32_t maximumPixelRate, uint32_t minimumBandwidth,
                                       uint32_t maximumBandwidth);
uint32_t QelG711EncoderPlugInGetEncodedQuality(QelEncoder* encoder);
