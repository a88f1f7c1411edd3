/*
 * Connects codec implementations with the client receiver that owns them. Creation goes through
 * the codec's table of functions, and calls to a decoder are sent on through the table stored in
 * the instance. Calls in the other direction, from the codec to its host, go to the stored owner.
 * Lifetime follows a shared reference count: an instance starts with one reference, and dropping
 * the last one runs the table's destroy function.
 */
#include "QelDecoderPlugIn.h"

#include "QelCodecInstanceInternal.h"
#include "QelClientReceiver.h"

// Fills the caller's storage and allocates nothing. The values are assigned by position, so their
// order must match the slot order of the struct.
QelDecoderPlugIn* QelDecoderPlugInConstruct(QelDecoderPlugIn* t, QelDecoderPlugInCreate create,
                                            QelDecoderPlugInDestroy destroy,
                                            QelDecoderPlugInDecode decode,
                                            QelDecoderPlugInGetDebug getDebug,
                                            QelDecoderPlugInGetVersion getVersion,
                                            QelDecoderPlugInSetEncoderVersion setEncoderVersion,
                                            QelDecoderPlugInGetNackWindowSize getNackWindowSize)
{
    *t = QelDecoderPlugIn{create,     destroy,           decode,           getDebug,
                          getVersion, setEncoderVersion, getNackWindowSize};
    return t;
}

void QelDecoderPlugInDestruct(QelDecoderPlugIn*) {}

QelDecoder* QelDecoderCreate(const QelDecoderPlugIn* plugIn, const QelSource* source,
                             const QelMedia* media, QelClientReceiver* owner, void* userData,
                             QelAllocator* allocator)
{
    // Only the create slot is checked here; the other slots are tested when they are used.
    if (plugIn == NULL || plugIn->create == NULL)
        return NULL;
    return plugIn->create(source, media, owner, userData, allocator);
}

QelDecoder* QelDecoderConstructBase(QelDecoder* d, const QelDecoderPlugIn* plugIn,
                                    const QelMedia* media, QelClientReceiver* owner)
{
    // Leaves the instance with one reference, held by the creator. Returns NULL when the media
    // copy or the mutex fails, with nothing left to destruct. The table and owner are kept as
    // pointers and must outlive the instance.
    return QelCodecConstructBase_(d, plugIn, media, owner);
}

void QelDecoderDestruct(QelDecoder* d)
{
    // Tears down only the base members. It neither checks the reference count nor calls the
    // table's destroy.
    QelCodecDestruct_(d);
}

void QelDecoderAddReference(QelDecoder* d)
{
    QelCodecAddReference_(d);
}

void QelDecoderRemoveReference(QelDecoder* d)
{
    // When the count goes from 1 to 0 the instance is destroyed within this call, so the caller
    // must not use the pointer afterwards.
    QelCodecRemoveReference_(d);
}

const QelMedia* QelDecoderGetMedia(const QelDecoder* d)
{
    // Points into the instance, so it is valid only while the caller's reference keeps the decoder
    // alive.
    return &d->media;
}

const char* QelDecoderGetMimeType(const QelDecoder* d)
{
    return QelStringGetCStr(&d->media.codecMimeType);
}

uint32_t QelDecoderGetPayloadType(const QelDecoder* d)
{
    return d->media.payloadType;
}

bool QelDecoderDecode(QelDecoder* d, const QelRtpHeader* header, QelMediaPayload* payload)
{
    return d->plugIn->decode != NULL && d->plugIn->decode(d, header, payload);
}

bool QelDecoderGetDebug(QelDecoder* d, void* debug)
{
    return d->plugIn->getDebug != NULL && d->plugIn->getDebug(d, debug);
}

uint32_t QelDecoderGetVersion(QelDecoder* d)
{
    return d->plugIn->getVersion != NULL ? d->plugIn->getVersion(d) : 0;
}

void QelDecoderSetEncoderVersion(QelDecoder* d, uint32_t version)
{
    // With an empty slot the version is dropped silently.
    if (d->plugIn->setEncoderVersion != NULL)
        d->plugIn->setEncoderVersion(d, version);
}

uint32_t QelDecoderGetNackWindowSize(QelDecoder* d)
{
    return d->plugIn->getNackWindowSize != NULL ? d->plugIn->getNackWindowSize(d) : 0;
}

bool QelDecoderFrameReady(QelDecoder* d, QelMediaFrame* frame, void*)
{
    // The user data argument is ignored; the owner alone decides where the frame goes.
    return QelClientReceiverProcessMedia(d->owner, frame);
}

void QelDecoderUpdateDecodedFrameRate(QelDecoder* d, bool interpolated)
{
    QelClientReceiverUpdateDecodedFrameRate(d->owner, interpolated);
}

void QelDecoderUpdateCodecSpecificByteStats(QelDecoder* d, uint32_t index, uint64_t bytes)
{
    QelClientReceiverUpdateCodecSpecificByteStats(d->owner, index, bytes);
}

QelThreadPool* QelDecoderGetCodecThreadPool(QelDecoder* d)
{
    return QelClientReceiverGetCodecThreadPool(d->owner);
}

void QelDecoderSendFir(QelDecoder* d)
{
    QelClientReceiverSendFir(d->owner);
}

void QelDecoderClearFir(QelDecoder* d)
{
    QelClientReceiverClearFir(d->owner);
}

bool QelDecoderSendNack(QelDecoder* d, uint16_t sequenceNumber)
{
    return QelClientReceiverSendNack(d->owner, sequenceNumber);
}

bool QelDecoderClearNack(QelDecoder* d, uint16_t sequenceNumber)
{
    return QelClientReceiverClearNack(d->owner, sequenceNumber);
}

bool QelDecoderIsSendingNack(QelDecoder* d, uint16_t sequenceNumber)
{
    return QelClientReceiverIsSendingNack(d->owner, sequenceNumber);
}

int64_t QelDecoderGetNtpTimestamp(QelDecoder* d, uint32_t rtpTimestamp)
{
    return QelClientReceiverGetNtpTimestamp(d->owner, rtpTimestamp);
}

int64_t QelDecoderGetElapsedTime(QelDecoder* d, uint32_t rtpTimestamp)
{
    // Uses the clock rate from the instance's own media copy, so the codec passes only the
    // timestamp.
    return QelClientReceiverGetElapsedTime(d->owner, rtpTimestamp, d->media.clockRate);
}

void QelDecoderPacketsLost(QelDecoder* d, uint32_t count)
{
    QelClientReceiverPacketsLost(d->owner, count);
}

void QelDecoderPacketsConcealed(QelDecoder* d, uint32_t count)
{
    QelClientReceiverPacketsConcealed(d->owner, count);
}

void QelDecoderPicturesHeld(QelDecoder* d, QelPicturesHeldReason reason, uint64_t count)
{
    QelClientReceiverPicturesHeld(d->owner, reason, count);
}
