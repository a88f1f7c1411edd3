/*
 * Connects encoder instances to their plug-in tables and to the client sender that owns them.
 * Requests to an encoder go through a dispatch macro that looks up one slot of the instance's
 * table and falls back to false, 0 or no action when the slot is empty. Traffic the other way,
 * such as finished packets and bit-rate queries, goes to a delegate when one is set and otherwise
 * to the owner. Base construction has to succeed before a dispatcher is used, because the
 * dispatchers dereference the instance and its table without a check.
 */
#include "QelEncoderPlugIn.h"

#include "QelCodecInstanceInternal.h"
#include "QelClientSender.h"

// The bool arguments land in uint8_t fields, so each flag is stored as exactly 0 or 1. The numbers
// are stored as given: the caller keeps precedenceClass within 0..3 and dropCategory within 0..7.
QelEncoderPacketMetaData*
QelEncoderPacketMetaDataConstruct(QelEncoderPacketMetaData* m, uint32_t timestampIncrement,
                                  bool marker, bool fec, bool fecEnd, int64_t elapsedTime,
                                  bool cache, bool isIntra, bool intraStart,
                                  uint32_t precedenceClass, uint8_t dropCategory)
{
    m->timestampIncrement = timestampIncrement;
    m->marker = marker;
    m->fec = fec;
    m->fecEnd = fecEnd;
    m->elapsedTime = elapsedTime;
    m->cache = cache;
    m->isIntra = isIntra;
    m->intraStart = intraStart;
    m->precedenceClass = precedenceClass;
    m->dropCategory = dropCategory;
    return m;
}

// Has nothing to release, because the metadata holds only plain values.
void QelEncoderPacketMetaDataDestruct(QelEncoderPacketMetaData*) {}

// Fills the whole table at once by position, so the initializer list must keep the order of the
// struct's fields. Two slots of the same function type, such as pause and resume, would swap
// without a compile error. Pass NULL for an operation the codec does not support.
QelEncoderPlugIn* QelEncoderPlugInConstruct(
    QelEncoderPlugIn* t, QelEncoderPlugInCreate create, QelEncoderPlugInDestroy destroy,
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
    QelEncoderPlugInGetEncodedQuality getEncodedQuality)
{
    *t = QelEncoderPlugIn{create,
                          destroy,
                          encode,
                          preferredMediaFormat,
                          mediaFormat,
                          setTargetResolution,
                          setTargetFrameRate,
                          setTargetBitRate,
                          getInputFrameRate,
                          getNominalBitRate,
                          getPreferredBitRate,
                          getBitRateRange,
                          getCacheSize,
                          processNack,
                          processFir,
                          processReceiverReport,
                          reset,
                          stop,
                          processLeakyBucketThresholdNotification,
                          getVersion,
                          setDecoderVersion,
                          pause,
                          resume,
                          doesRtx,
                          setPaceParams,
                          getEncodedQuality};
    return t;
}

void QelEncoderPlugInDestruct(QelEncoderPlugIn*) {}

// A missing table and an empty create slot give the same NULL as a plug-in whose own create fails,
// so callers have a single failure to handle. The arguments are handed to the plug-in as they are.
QelEncoder* QelEncoderCreate(const QelEncoderPlugIn* plugIn, const QelSource* source,
                             const QelMedia* media, QelClientSender* owner, void* userData,
                             QelAllocator* allocator)
{
    if (plugIn == NULL || plugIn->create == NULL)
        return NULL;
    return plugIn->create(source, media, owner, userData, allocator);
}

// The delegates are cleared only after the shared base has been built. Until a setter installs
// one, packets and bit-rate queries therefore go to the owner.
QelEncoder* QelEncoderConstructBase(QelEncoder* e, const QelEncoderPlugIn* plugIn,
                                    const QelMedia* media, QelClientSender* owner)
{
    if (QelCodecConstructBase_(e, plugIn, media, owner) == NULL)
        return NULL;
    e->packetReadyDelegate = NULL;
    e->getBitRateDelegate = NULL;
    return e;
}

// Tears down only the shared base part and does not call the table's destroy slot. Dropping the
// last reference is what leads to that slot.
void QelEncoderDestruct(QelEncoder* e)
{
    QelCodecDestruct_(e);
}

void QelEncoderAddReference(QelEncoder* e)
{
    QelCodecAddReference_(e);
}

void QelEncoderRemoveReference(QelEncoder* e)
{
    QelCodecRemoveReference_(e);
}

// The result points into the instance, so it is valid only while the caller's reference keeps the
// encoder alive.
const QelMedia* QelEncoderGetMedia(const QelEncoder* e)
{
    return &e->media;
}

const char* QelEncoderGetMimeType(const QelEncoder* e)
{
    return QelStringGetCStr(&e->media.codecMimeType);
}

// Keeps the low eight bits of the stored number: 96 stays 96, while 352 (0x160) would give 0x60,
// which is 96 again.
uint8_t QelEncoderGetPayloadType(const QelEncoder* e)
{
    return static_cast<uint8_t>(e->media.payloadType & 0xFF);
}

// Passing NULL removes the delegate and sends later packets to the owner again. The pointer is
// stored without taking the instance mutex, so install it before the encoder starts to deliver
// packets.
void QelEncoderSetPacketReadyDelegate(QelEncoder* e, QelEncoderPacketReadyDelegate delegate)
{
    e->packetReadyDelegate = delegate;
}

void QelEncoderSetGetBitRateDelegate(QelEncoder* e, QelEncoderGetBitRateDelegate delegate)
{
    e->getBitRateDelegate = delegate;
}

// An empty slot answers false or 0 and does nothing.
#define QEL_ENCODER_DISPATCH(slot, fallback, ...)                                                  \
    return e->plugIn->slot != NULL ? e->plugIn->slot(__VA_ARGS__) : (fallback)
// Expands to an if without braces, so an else written after it would attach to that hidden if.
// Both macros expect a variable named e in scope, and the one above contains the return itself, so
// nothing placed after it runs.
#define QEL_ENCODER_DISPATCH_VOID(slot, ...)                                                       \
    if (e->plugIn->slot != NULL)                                                                   \
    e->plugIn->slot(__VA_ARGS__)

// False can mean that the slot is empty as well as that the plug-in refused the frame; the caller
// cannot tell the two apart.
bool QelEncoderEncode(QelEncoder* e, QelMediaFrame* frame)
{
    QEL_ENCODER_DISPATCH(encode, false, e, frame);
}

bool QelEncoderGetPreferredMediaFormats(QelEncoder* e, QelVector_QelMediaFormat* formats)
{
    QEL_ENCODER_DISPATCH(preferredMediaFormat, false, e, formats);
}

bool QelEncoderGetMediaFormats(QelEncoder* e, QelVector_QelMediaFormat* formats)
{
    QEL_ENCODER_DISPATCH(mediaFormat, false, e, formats);
}

void QelEncoderSetTargetResolution(QelEncoder* e, const QelEncoderSize* size)
{
    QEL_ENCODER_DISPATCH_VOID(setTargetResolution, e, size);
}

void QelEncoderSetTargetFrameRate(QelEncoder* e, uint32_t frameRate)
{
    QEL_ENCODER_DISPATCH_VOID(setTargetFrameRate, e, frameRate);
}

void QelEncoderSetTargetBitRate(QelEncoder* e, uint32_t bitsPerSecond)
{
    QEL_ENCODER_DISPATCH_VOID(setTargetBitRate, e, bitsPerSecond);
}

// As with the other numeric queries, 0 is also the answer of a codec that does not implement the
// slot, so treat it as unknown rather than as a measured rate.
uint32_t QelEncoderGetInputFrameRate(QelEncoder* e)
{
    QEL_ENCODER_DISPATCH(getInputFrameRate, 0u, e);
}

uint32_t QelEncoderGetNominalBitRate(QelEncoder* e)
{
    QEL_ENCODER_DISPATCH(getNominalBitRate, 0u, e);
}

uint32_t QelEncoderGetPreferredBitRate(QelEncoder* e)
{
    QEL_ENCODER_DISPATCH(getPreferredBitRate, 0u, e);
}

// Both outputs are zeroed before the dispatch, so an empty slot yields the range 0..0 instead of
// leaving the caller's variables unset. Neither pointer may be NULL.
void QelEncoderGetBitRateRange(QelEncoder* e, uint32_t* minimum, uint32_t* maximum)
{
    *minimum = *maximum = 0;
    QEL_ENCODER_DISPATCH_VOID(getBitRateRange, e, minimum, maximum);
}

uint32_t QelEncoderGetCacheSize(QelEncoder* e)
{
    QEL_ENCODER_DISPATCH(getCacheSize, 0u, e);
}

bool QelEncoderProcessNack(QelEncoder* e, uint16_t sequenceNumber)
{
    QEL_ENCODER_DISPATCH(processNack, false, e, sequenceNumber);
}

// Uses the processFir slot, so a local wish for an intra frame and a remote full intra request
// take the same path in the codec.
void QelEncoderSendIntra(QelEncoder* e)
{
    QEL_ENCODER_DISPATCH_VOID(processFir, e);
}

void QelEncoderProcessReceiverReport(QelEncoder* e, uint32_t reporter,
                                     const QelRtcpReportBlock* block)
{
    QEL_ENCODER_DISPATCH_VOID(processReceiverReport, e, reporter, block);
}

void QelEncoderReset(QelEncoder* e)
{
    QEL_ENCODER_DISPATCH_VOID(reset, e);
}

void QelEncoderStop(QelEncoder* e)
{
    QEL_ENCODER_DISPATCH_VOID(stop, e);
}

void QelEncoderProcessLeakyBucketThresholdNotification(QelEncoder* e, bool crossed)
{
    QEL_ENCODER_DISPATCH_VOID(processLeakyBucketThresholdNotification, e, crossed);
}

uint32_t QelEncoderGetVersion(QelEncoder* e)
{
    QEL_ENCODER_DISPATCH(getVersion, 0u, e);
}

void QelEncoderSetDecoderVersion(QelEncoder* e, uint32_t version)
{
    QEL_ENCODER_DISPATCH_VOID(setDecoderVersion, e, version);
}

void QelEncoderPause(QelEncoder* e)
{
    QEL_ENCODER_DISPATCH_VOID(pause, e);
}

void QelEncoderResume(QelEncoder* e)
{
    QEL_ENCODER_DISPATCH_VOID(resume, e);
}

// Works on the table alone because no encoder exists yet when this is asked. That is why it checks
// plugIn itself instead of using the dispatch macro, which needs an instance.
bool QelEncoderDoesRtx(const QelEncoderPlugIn* plugIn, const QelMedia* media)
{
    return plugIn != NULL && plugIn->doesRtx != NULL && plugIn->doesRtx(media);
}

void QelEncoderSetPaceParams(QelEncoder* e, const QelEncoderSize* minimumSize,
                             const QelEncoderSize* maximumSize, uint32_t minimumFrameRate,
                             uint32_t maximumFrameRate, uint32_t minimumPixelRate,
                             uint32_t maximumPixelRate, uint32_t minimumBandwidth,
                             uint32_t maximumBandwidth)
{
    QEL_ENCODER_DISPATCH_VOID(setPaceParams, e, minimumSize, maximumSize, minimumFrameRate,
                              maximumFrameRate, minimumPixelRate, maximumPixelRate,
                              minimumBandwidth, maximumBandwidth);
}

uint32_t QelEncoderGetCurrentEncodedQuality(QelEncoder* e)
{
    QEL_ENCODER_DISPATCH(getEncodedQuality, 0u, e);
}

// A delegate takes precedence even when an owner exists, and the owner then does not see the
// packet from here. With neither of them the packet goes nowhere and the result is 0 bytes.
uint32_t QelEncoderPacketReady(QelEncoder* e, QelDataBuffer* packet,
                               const QelEncoderPacketMetaData* metaData, void* userData, bool flag)
{
    if (e->packetReadyDelegate != NULL)
        return e->packetReadyDelegate(e, packet, metaData, userData, flag);
    if (e->owner == NULL)
        return 0;
    return QelClientSenderSendEncodedFrame(e->owner, packet, metaData, userData, flag);
}

// The argument reaches only the delegate; the owner's query does not take it. Without a delegate
// and without an owner the rate is 0.
uint32_t QelEncoderGetBitRate(QelEncoder* e, void* argument)
{
    if (e->getBitRateDelegate != NULL)
        return e->getBitRateDelegate(e, argument);
    return e->owner == NULL ? 0 : QelClientSenderGetBitRate(e->owner);
}

bool QelEncoderSetCacheSize(QelEncoder* e, uint32_t size)
{
    return e->owner != NULL && QelClientSenderSetCacheSize(e->owner, size);
}
