#pragma once
// The redundant-audio ("RED") encoder plug-in. The negotiated format binds
// N payload types; one inner encoder per binding (created through the
// sender's codec registry) codes the frames, and every captured frame from
// the N-th on sends one RFC 2198 payload: the N latest frames, the oldest
// first with the largest timestamp offset, the newest last as the primary.
// A frame coded once travels in N consecutive packets: its bytes are reused.
#include "SDK/Qel/Client/QelEncoderPlugIn.h"
#include "SDK/Qel/MediaPayload/QelRedRtp.h"

struct QelRedEncoderPlugInInstance
{
    QelEncoder base;
    QelAllocator* allocator;
    uint32_t pendingCount;
    QelVector_QelVoidPtr pendingFrames; // QelPcmFrame copies sharing the samples, newest first
    QelVector_QelVoidPtr innerEncoders; // one per binding, in binding order
    uint32_t clockRate;
    uint32_t targetBitRate; // stored, not used
    uint32_t innerCount;    // N
    QelRedRtp current;      // the blocks of the next packet
    QelRedRtp previous;     // the blocks of the last packet sent
    QelClientSender* sender;
    void* userData;
};

const QelEncoderPlugIn* QelRedEncoderPlugInGetPlugIn();

QelEncoder* QelRedEncoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                      QelClientSender* sender, void* userData,
                                      QelAllocator* allocator);
void QelRedEncoderPlugInDestroy(QelEncoder* encoder);
bool QelRedEncoderPlugInEncode(QelEncoder* encoder, QelMediaFrame* frame);
bool QelRedEncoderPlugInProcessFrame(QelEncoder* encoder, QelMediaFrame* frame);
bool QelRedEncoderPlugInPreferredMediaFormat(QelEncoder* encoder,
                                             QelVector_QelMediaFormat* formats);
bool QelRedEncoderPlugInMediaFormat(QelEncoder* encoder, QelVector_QelMediaFormat* formats);
void QelRedEncoderPlugInSetTargetResolution(QelEncoder* encoder, const QelEncoderSize* size);
void QelRedEncoderPlugInSetTargetFrameRate(QelEncoder* encoder, uint32_t frameRate);
void QelRedEncoderPlugInSetTargetBitRate(QelEncoder* encoder, uint32_t bitsPerSecond);
uint32_t QelRedEncoderPlugInGetInputFrameRate(QelEncoder* encoder);
uint32_t QelRedEncoderPlugInGetNominalBitRate(QelEncoder* encoder);
uint32_t QelRedEncoderPlugInGetPreferredBitRate(QelEncoder* encoder);
void QelRedEncoderPlugInGetBitRateRange(QelEncoder* encoder, uint32_t* minimum, uint32_t* maximum);
uint32_t QelRedEncoderPlugInGetCacheSize(QelEncoder* encoder);
bool QelRedEncoderPlugInProcessNack(QelEncoder* encoder, uint16_t sequenceNumber);
void QelRedEncoderPlugInProcessFir(QelEncoder* encoder);
void QelRedEncoderPlugInProcessReceiverReport(QelEncoder* encoder, uint32_t reporter,
                                              const QelRtcpReportBlock* block);
void QelRedEncoderPlugInReset(QelEncoder* encoder);
void QelRedEncoderPlugInProcessLeakyBucketThresholdNotification(QelEncoder* encoder, bool crossed);
uint32_t QelRedEncoderPlugInGetVersion(QelEncoder* encoder);
void QelRedEncoderPlugInSetDecoderVersion(QelEncoder* encoder, uint32_t version);
void QelRedEncoderPlugInPause(QelEncoder* encoder);
void QelRedEncoderPlugInResume(QelEncoder* encoder);
bool QelRedEncoderPlugInDoesRtx(const QelMedia* media);
// The packet-ready delegate of every inner encoder: appends the packet to
// the payload being built (userData is the RED encoder).
uint32_t QelRedEncoderPacketReady(QelEncoder* innerEncoder, QelDataBuffer* packet,
                                  const QelEncoderPacketMetaData* metaData, void* userData,
                                  bool flag);
void QelRedEncoderPlugInSetPaceParams(QelEncoder* encoder, const QelEncoderSize* minimumSize,
                                      const QelEncoderSize* maximumSize, uint32_t minimumFrameRate,
                                      uint32_t maximumFrameRate, uint32_t minimumPixelRate,
                                      uint32_t maximumPixelRate, uint32_t minimumBandwidth,
                                      uint32_t maximumBandwidth);
uint32_t QelRedEncoderPlugInGetEncodedQuality(QelEncoder* encoder);
