#pragma once
// Encoder plug-ins: a codec provides a table of 26 operations, registered
// with the media session under its codec name; a client sender creates one
// instance from it per local source. Every instance begins with QelEncoder.
// Going the other way, the host offers the plug-ins services (packets ready,
// bit rate, cache size) that reach the owning sender.
//
// Whoever calls into an instance holds a reference on it; the last release
// destroys it, after the instance mutex was unlocked.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Signaling/QelMedia.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"

struct QelClientSender;
struct QelEncoder;
struct QelMediaFrame;
struct QelRtcpReportBlock;
struct QelSource;

// A picture size.
struct QelEncoderSize
{
    int32_t width;
    int32_t height;
};

// What an encoder says about each packet it hands to QelEncoderPacketReady.
struct QelEncoderPacketMetaData
{
    uint32_t timestampIncrement; // added to the RTP timestamp before this packet
    uint8_t marker;              // last packet of a frame
    uint8_t fec;                 // protect with ULP FEC when the sender uses it
    uint8_t fecEnd;              // closes the current FEC group
    int64_t elapsedTime;         // capture time of the frame, ns
    uint8_t cache;               // keep for retransmission
    uint8_t isIntra;
    uint8_t intraStart;       // first packet of an intra frame
    uint32_t precedenceClass; // 0..3
    uint8_t dropCategory;     // rate-shaper drop category 0..7
};

QelEncoderPacketMetaData*
QelEncoderPacketMetaDataConstruct(QelEncoderPacketMetaData* metaData, uint32_t timestampIncrement,
                                  bool marker, bool fec, bool fecEnd, int64_t elapsedTime,
                                  bool cache, bool isIntra, bool intraStart,
                                  uint32_t precedenceClass, uint8_t dropCategory);
void QelEncoderPacketMetaDataDestruct(QelEncoderPacketMetaData* metaData);

typedef QelEncoder* (*QelEncoderPlugInCreate)(const QelSource* source, const QelMedia* media,
                                              QelClientSender* owner, void* userData,
                                              QelAllocator* allocator);
typedef void (*QelEncoderPlugInDestroy)(QelEncoder* encoder);
typedef bool (*QelEncoderPlugInEncode)(QelEncoder* encoder, QelMediaFrame* frame);
typedef bool (*QelEncoderPlugInPreferredMediaFormat)(QelEncoder* encoder,
                                                     QelVector_QelMediaFormat* formats);
typedef bool (*QelEncoderPlugInMediaFormat)(QelEncoder* encoder, QelVector_QelMediaFormat* formats);
typedef void (*QelEncoderPlugInSetTargetResolution)(QelEncoder* encoder,
                                                    const QelEncoderSize* size);
typedef void (*QelEncoderPlugInSetTargetFrameRate)(QelEncoder* encoder, uint32_t frameRate);
typedef void (*QelEncoderPlugInSetTargetBitRate)(QelEncoder* encoder, uint32_t bitsPerSecond);
typedef uint32_t (*QelEncoderPlugInGetInputFrameRate)(QelEncoder* encoder);
typedef uint32_t (*QelEncoderPlugInGetNominalBitRate)(QelEncoder* encoder);
typedef uint32_t (*QelEncoderPlugInGetPreferredBitRate)(QelEncoder* encoder);
typedef void (*QelEncoderPlugInGetBitRateRange)(QelEncoder* encoder, uint32_t* minimum,
                                                uint32_t* maximum);
typedef uint32_t (*QelEncoderPlugInGetCacheSize)(QelEncoder* encoder);
typedef bool (*QelEncoderPlugInProcessNack)(QelEncoder* encoder, uint16_t sequenceNumber);
typedef void (*QelEncoderPlugInProcessFir)(QelEncoder* encoder);
typedef void (*QelEncoderPlugInProcessReceiverReport)(QelEncoder* encoder, uint32_t reporter,
                                                      const QelRtcpReportBlock* block);
typedef void (*QelEncoderPlugInReset)(QelEncoder* encoder);
typedef void (*QelEncoderPlugInStop)(QelEncoder* encoder);
typedef void (*QelEncoderPlugInProcessLeakyBucketThresholdNotification)(QelEncoder* encoder,
                                                                        bool crossed);
typedef uint32_t (*QelEncoderPlugInGetVersion)(QelEncoder* encoder);
typedef void (*QelEncoderPlugInSetDecoderVersion)(QelEncoder* encoder, uint32_t version);
typedef void (*QelEncoderPlugInPause)(QelEncoder* encoder);
typedef void (*QelEncoderPlugInResume)(QelEncoder* encoder);
typedef bool (*QelEncoderPlugInDoesRtx)(const QelMedia* media);
typedef void (*QelEncoderPlugInSetPaceParams)(QelEncoder* encoder,
                                              const QelEncoderSize* minimumSize,
                                              const QelEncoderSize* maximumSize,
                                              uint32_t minimumFrameRate, uint32_t maximumFrameRate,
                                              uint32_t minimumPixelRate, uint32_t maximumPixelRate,
                                              uint32_t minimumBandwidth, uint32_t maximumBandwidth);
typedef uint32_t (*QelEncoderPlugInGetEncodedQuality)(QelEncoder* encoder);

// Slots 0..25 in this order; an empty slot means not supported.
struct QelEncoderPlugIn
{
    QelEncoderPlugInCreate create;
    QelEncoderPlugInDestroy destroy;
    QelEncoderPlugInEncode encode;
    QelEncoderPlugInPreferredMediaFormat preferredMediaFormat;
    QelEncoderPlugInMediaFormat mediaFormat;
    QelEncoderPlugInSetTargetResolution setTargetResolution;
    QelEncoderPlugInSetTargetFrameRate setTargetFrameRate;
    QelEncoderPlugInSetTargetBitRate setTargetBitRate;
    QelEncoderPlugInGetInputFrameRate getInputFrameRate;
    QelEncoderPlugInGetNominalBitRate getNominalBitRate;
    QelEncoderPlugInGetPreferredBitRate getPreferredBitRate;
    QelEncoderPlugInGetBitRateRange getBitRateRange;
    QelEncoderPlugInGetCacheSize getCacheSize;
    QelEncoderPlugInProcessNack processNack;
    QelEncoderPlugInProcessFir processFir;
    QelEncoderPlugInProcessReceiverReport processReceiverReport;
    QelEncoderPlugInReset reset;
    QelEncoderPlugInStop stop;
    QelEncoderPlugInProcessLeakyBucketThresholdNotification processLeakyBucketThresholdNotification;
    QelEncoderPlugInGetVersion getVersion;
    QelEncoderPlugInSetDecoderVersion setDecoderVersion;
    QelEncoderPlugInPause pause;
    QelEncoderPlugInResume resume;
    QelEncoderPlugInDoesRtx doesRtx;
    QelEncoderPlugInSetPaceParams setPaceParams;
    QelEncoderPlugInGetEncodedQuality getEncodedQuality;
};

// Replace the default packet destination and the default bit-rate query.
typedef uint32_t (*QelEncoderPacketReadyDelegate)(QelEncoder* encoder, QelDataBuffer* packet,
                                                  const QelEncoderPacketMetaData* metaData,
                                                  void* userData, bool flag);
typedef uint32_t (*QelEncoderGetBitRateDelegate)(QelEncoder* encoder, void* argument);

// The base of every encoder instance.
struct QelEncoder
{
    QelMedia media; // the negotiated payload format
    QelMutex mutex; // guards the reference count
    int32_t referenceCount;
    const QelEncoderPlugIn* plugIn;
    QelClientSender* owner;
    QelEncoderPacketReadyDelegate packetReadyDelegate;
    QelEncoderGetBitRateDelegate getBitRateDelegate;
};

QelEncoderPlugIn* QelEncoderPlugInConstruct(
    QelEncoderPlugIn* table, QelEncoderPlugInCreate create, QelEncoderPlugInDestroy destroy,
    QelEncoderPlugInEncode encode, QelEncoderPlugInPreferredMediaFormat preferredMediaFormat,
    QelEncoderPlugInMediaFormat mediaFormat,
    QelEncoderPlugInSetTargetResolution setTargetResolution,
    QelEncoderPlugInSetTargetFrameRate setTargetFrameRate,
    QelEncoderPlugInSetTargetBitRate setTargetBitRate,
    QelEncoderPlugInGetInputFrameRate getInputFrameRate,
    QelEncoderPlugInGetNominalBitRate getNominalBitRate,
    QelEncoderPlugInGetPreferredBitRate getPreferredBitRate,
    QelEncoderPlugInGetBitRateRange getBitRateRange, QelEncoderPlugInGetCacheSize getCacheSize,
    QelEncoderPlugInProcessNack processNack, QelEncoderPlugInProcessFir processFir,
    QelEncoderPlugInProcessReceiverReport processReceiverReport, QelEncoderPlugInReset reset,
    QelEncoderPlugInStop stop,
    QelEncoderPlugInProcessLeakyBucketThresholdNotification processLeakyBucketThresholdNotification,
    QelEncoderPlugInGetVersion getVersion, QelEncoderPlugInSetDecoderVersion setDecoderVersion,
    QelEncoderPlugInPause pause, QelEncoderPlugInResume resume, QelEncoderPlugInDoesRtx doesRtx,
    QelEncoderPlugInSetPaceParams setPaceParams,
    QelEncoderPlugInGetEncodedQuality getEncodedQuality);
void QelEncoderPlugInDestruct(QelEncoderPlugIn* table);
// Slot 0.
QelEncoder* QelEncoderCreate(const QelEncoderPlugIn* plugIn, const QelSource* source,
                             const QelMedia* media, QelClientSender* owner, void* userData,
                             QelAllocator* allocator);

// For codec writers: copies the media, makes the mutex, one reference, no
// delegates. NULL when the copy or the mutex fails (nothing left allocated).
QelEncoder* QelEncoderConstructBase(QelEncoder* encoder, const QelEncoderPlugIn* plugIn,
                                    const QelMedia* media, QelClientSender* owner);
void QelEncoderDestruct(QelEncoder* encoder);
void QelEncoderAddReference(QelEncoder* encoder);
// The last reference calls the table's Destroy once the mutex is unlocked.
void QelEncoderRemoveReference(QelEncoder* encoder);
const QelMedia* QelEncoderGetMedia(const QelEncoder* encoder);
const char* QelEncoderGetMimeType(const QelEncoder* encoder);
uint8_t QelEncoderGetPayloadType(const QelEncoder* encoder);
void QelEncoderSetPacketReadyDelegate(QelEncoder* encoder, QelEncoderPacketReadyDelegate delegate);
void QelEncoderSetGetBitRateDelegate(QelEncoder* encoder, QelEncoderGetBitRateDelegate delegate);

// Dispatchers: each calls its slot; an empty slot answers false or 0.
bool QelEncoderEncode(QelEncoder* encoder, QelMediaFrame* frame);
bool QelEncoderGetPreferredMediaFormats(QelEncoder* encoder, QelVector_QelMediaFormat* formats);
bool QelEncoderGetMediaFormats(QelEncoder* encoder, QelVector_QelMediaFormat* formats);
void QelEncoderSetTargetResolution(QelEncoder* encoder, const QelEncoderSize* size);
void QelEncoderSetTargetFrameRate(QelEncoder* encoder, uint32_t frameRate);
void QelEncoderSetTargetBitRate(QelEncoder* encoder, uint32_t bitsPerSecond);
uint32_t QelEncoderGetInputFrameRate(QelEncoder* encoder);
uint32_t QelEncoderGetNominalBitRate(QelEncoder* encoder);
uint32_t QelEncoderGetPreferredBitRate(QelEncoder* encoder);
void QelEncoderGetBitRateRange(QelEncoder* encoder, uint32_t* minimum, uint32_t* maximum);
uint32_t QelEncoderGetCacheSize(QelEncoder* encoder);
bool QelEncoderProcessNack(QelEncoder* encoder, uint16_t sequenceNumber);
void QelEncoderSendIntra(QelEncoder* encoder);
void QelEncoderProcessReceiverReport(QelEncoder* encoder, uint32_t reporter,
                                     const QelRtcpReportBlock* block);
void QelEncoderReset(QelEncoder* encoder);
void QelEncoderStop(QelEncoder* encoder);
void QelEncoderProcessLeakyBucketThresholdNotification(QelEncoder* encoder, bool crossed);
uint32_t QelEncoderGetVersion(QelEncoder* encoder);
void QelEncoderSetDecoderVersion(QelEncoder* encoder, uint32_t version);
void QelEncoderPause(QelEncoder* encoder);
void QelEncoderResume(QelEncoder* encoder);
// Slot 23, asked with a format and no instance.
bool QelEncoderDoesRtx(const QelEncoderPlugIn* plugIn, const QelMedia* media);
void QelEncoderSetPaceParams(QelEncoder* encoder, const QelEncoderSize* minimumSize,
                             const QelEncoderSize* maximumSize, uint32_t minimumFrameRate,
                             uint32_t maximumFrameRate, uint32_t minimumPixelRate,
                             uint32_t maximumPixelRate, uint32_t minimumBandwidth,
                             uint32_t maximumBandwidth);
uint32_t QelEncoderGetCurrentEncodedQuality(QelEncoder* encoder);

// Host services, callable from any thread. PacketReady goes to the delegate
// when one is installed, else to the owning sender; it returns the bytes sent.
uint32_t QelEncoderPacketReady(QelEncoder* encoder, QelDataBuffer* packet,
                               const QelEncoderPacketMetaData* metaData, void* userData, bool flag);
uint32_t QelEncoderGetBitRate(QelEncoder* encoder, void* argument);
// False without an owner.
bool QelEncoderSetCacheSize(QelEncoder* encoder, uint32_t size);
