#pragma once
// Decoder plug-ins: a codec provides a table of 7 operations; a client
// receiver creates one instance per remote source and payload type. Every
// instance begins with QelDecoder. The host services (decoded frames,
// statistics, intra and retransmission requests, timing) reach the owning
// receiver.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Signaling/QelMedia.h"

// Why a decoder kept the last good picture on screen instead of showing a
// received one: the reference chain was broken and only an intra picture
// mends it, or the picture waited for references (a retransmission, a
// lower temporal level) that never came in time.
enum QelPicturesHeldReason
{
    QEL_PICTURES_HELD_AWAITING_INTRA = 0,
    QEL_PICTURES_HELD_AWAITING_REFERENCES = 1,
    QEL_PICTURES_HELD_REASONS = 2,
};

struct QelClientReceiver;
struct QelDecoder;
struct QelMediaFrame;
struct QelMediaPayload;
struct QelRtpHeader;
struct QelSource;
struct QelThreadPool;

typedef QelDecoder* (*QelDecoderPlugInCreate)(const QelSource* source, const QelMedia* media,
                                              QelClientReceiver* owner, void* userData,
                                              QelAllocator* allocator);
typedef void (*QelDecoderPlugInDestroy)(QelDecoder* decoder);
typedef bool (*QelDecoderPlugInDecode)(QelDecoder* decoder, const QelRtpHeader* header,
                                       QelMediaPayload* payload);
typedef bool (*QelDecoderPlugInGetDebug)(QelDecoder* decoder, void* debug);
typedef uint32_t (*QelDecoderPlugInGetVersion)(QelDecoder* decoder);
typedef void (*QelDecoderPlugInSetEncoderVersion)(QelDecoder* decoder, uint32_t version);
typedef uint32_t (*QelDecoderPlugInGetNackWindowSize)(QelDecoder* decoder);

// Slots 0..6 in this order; GetDebug and GetNackWindowSize may be empty.
struct QelDecoderPlugIn
{
    QelDecoderPlugInCreate create;
    QelDecoderPlugInDestroy destroy;
    QelDecoderPlugInDecode decode;
    QelDecoderPlugInGetDebug getDebug;
    QelDecoderPlugInGetVersion getVersion;
    QelDecoderPlugInSetEncoderVersion setEncoderVersion;
    QelDecoderPlugInGetNackWindowSize getNackWindowSize;
};

// The base of every decoder instance.
struct QelDecoder
{
    QelMedia media;
    QelMutex mutex; // guards the reference count
    int32_t referenceCount;
    const QelDecoderPlugIn* plugIn;
    QelClientReceiver* owner;
};

QelDecoderPlugIn* QelDecoderPlugInConstruct(QelDecoderPlugIn* table, QelDecoderPlugInCreate create,
                                            QelDecoderPlugInDestroy destroy,
                                            QelDecoderPlugInDecode decode,
                                            QelDecoderPlugInGetDebug getDebug,
                                            QelDecoderPlugInGetVersion getVersion,
                                            QelDecoderPlugInSetEncoderVersion setEncoderVersion,
                                            QelDecoderPlugInGetNackWindowSize getNackWindowSize);
void QelDecoderPlugInDestruct(QelDecoderPlugIn* table);
QelDecoder* QelDecoderCreate(const QelDecoderPlugIn* plugIn, const QelSource* source,
                             const QelMedia* media, QelClientReceiver* owner, void* userData,
                             QelAllocator* allocator);

QelDecoder* QelDecoderConstructBase(QelDecoder* decoder, const QelDecoderPlugIn* plugIn,
                                    const QelMedia* media, QelClientReceiver* owner);
void QelDecoderDestruct(QelDecoder* decoder);
void QelDecoderAddReference(QelDecoder* decoder);
// The last reference calls the table's Destroy once the mutex is unlocked.
void QelDecoderRemoveReference(QelDecoder* decoder);
const QelMedia* QelDecoderGetMedia(const QelDecoder* decoder);
const char* QelDecoderGetMimeType(const QelDecoder* decoder);
uint32_t QelDecoderGetPayloadType(const QelDecoder* decoder);

// Dispatchers: each calls its slot; an empty slot answers false or 0.
bool QelDecoderDecode(QelDecoder* decoder, const QelRtpHeader* header, QelMediaPayload* payload);
bool QelDecoderGetDebug(QelDecoder* decoder, void* debug);
uint32_t QelDecoderGetVersion(QelDecoder* decoder);
void QelDecoderSetEncoderVersion(QelDecoder* decoder, uint32_t version);
uint32_t QelDecoderGetNackWindowSize(QelDecoder* decoder);

// Host services, forwarded to the owning receiver.
bool QelDecoderFrameReady(QelDecoder* decoder, QelMediaFrame* frame, void* userData);
void QelDecoderUpdateDecodedFrameRate(QelDecoder* decoder, bool interpolated);
void QelDecoderUpdateCodecSpecificByteStats(QelDecoder* decoder, uint32_t index, uint64_t bytes);
QelThreadPool* QelDecoderGetCodecThreadPool(QelDecoder* decoder);
void QelDecoderSendFir(QelDecoder* decoder);
void QelDecoderClearFir(QelDecoder* decoder);
bool QelDecoderSendNack(QelDecoder* decoder, uint16_t sequenceNumber);
bool QelDecoderClearNack(QelDecoder* decoder, uint16_t sequenceNumber);
bool QelDecoderIsSendingNack(QelDecoder* decoder, uint16_t sequenceNumber);
// Wall-clock time of an RTP timestamp from the source's sender reports.
int64_t QelDecoderGetNtpTimestamp(QelDecoder* decoder, uint32_t rtpTimestamp);
// Elapsed media time of an RTP timestamp at the negotiated clock rate.
int64_t QelDecoderGetElapsedTime(QelDecoder* decoder, uint32_t rtpTimestamp);
void QelDecoderPacketsLost(QelDecoder* decoder, uint32_t count);
void QelDecoderPacketsConcealed(QelDecoder* decoder, uint32_t count);
// Received pictures the decoder did not show (the last good one stayed), by
// reason.
void QelDecoderPicturesHeld(QelDecoder* decoder, QelPicturesHeldReason reason, uint64_t count);
