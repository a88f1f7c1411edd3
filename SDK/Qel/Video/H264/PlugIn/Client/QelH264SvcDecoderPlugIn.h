#pragma once
// The decoder plug-in of the H.264 client plug-in module: the 7-slot table a
// receiver uses to create and feed one decoder per remote video source, the
// process-wide decoder settings, and the per-frame information record that
// travels with every decoded frame as its codec data.
#include <cstdint>

#include "QelSvcDecoder.h"
#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/Video/H264/Payload/QelH264SvcPacketTracker.h"

// One allocation per source: the SVC decoder first, so that the instance is
// also its QelSvcDecoder and its QelDecoder.
struct QelH264SvcDecoderPlugIn
{
    QelSvcDecoder baseSvcDecoder;
    QelH264SvcPacketTracker tracker;
};

QelDecoderPlugIn* QelH264SvcDecoderPlugInGetPlugIn();

// The table's entries.
QelDecoder* QelH264SvcDecoderPlugInCreate(const QelSource* source, const QelMedia* media,
                                          QelClientReceiver* receiver, void* plugInUserData,
                                          QelAllocator* allocator);
void QelH264SvcDecoderPlugInDestroy(QelDecoder* decoder);
bool QelH264SvcDecoderPlugInDecode(QelDecoder* decoder, const QelRtpHeader* header,
                                   QelMediaPayload* payload);
uint32_t QelH264SvcDecoderGetVersion(QelDecoder* decoder);
void QelH264SvcDecoderSetVersion(QelDecoder* decoder, uint32_t version);
uint32_t QelH264SvcDecoderPlugInGetNackWindowSize(QelDecoder* decoder);

QelDecoder* QelDecoderCastToH264SvcDecoder(QelDecoder* decoder);
QelH264SvcDecoderPlugIn* QelDecoderCastToH264SvcDecoderPlugIn(QelDecoder* decoder);

// ---- settings shared by every decoder (set them before decoders exist) ----

// Index 1..3 only; other indexes are ignored (Get answers INT64_MAX for them).
void QelH264SvcDecoderPlugInSetDecodeAgeLimit(uint32_t index, int64_t ns);
int64_t QelH264SvcDecoderPlugInGetDecodeAgeLimit(uint32_t index);
// Media type 0 (video) or 2 (application); others are ignored / INT64_MAX.
void QelH264SvcDecoderPlugInSetDisplayAgeLimit(uint32_t mediaType, int64_t ns);
int64_t QelH264SvcDecoderPlugInGetDisplayAgeLimit(uint32_t mediaType);
void QelH264SvcDecoderPlugInEnableFastForwardSuppression(bool enabled);
void QelH264SvcDecoderPlugInSetFastForwardSuppressionThreshold(uint32_t value);
void QelH264SvcDecoderPlugInSetFastForwardSuppressionCount(uint32_t value);
bool QelH264SvcDecoderPlugInIsFastForwardSuppressionEnabled();
uint32_t QelH264SvcDecoderPlugInGetFastForwardSuppressionThreshold();
uint32_t QelH264SvcDecoderPlugInGetFastForwardSuppressionCount();
void QelH264SvcDecoderPlugInEnableMultipleConcealment(bool enabled);
bool QelH264SvcDecoderPlugInIsMultipleConcealmentEnabled();
void QelH264SvcDecoderPlugInSkipDecode(bool skip);

// ---- codec version and interpolation (application renderer) ----

uint32_t QelH264SvcDecoderGetCodecVersion();
uint32_t QelH264SvcDecoderGetActiveCodecVersion(QelDecoder* decoder);
bool QelH264SvcDecoderSetActiveCodecVersion(QelDecoder* decoder, uint32_t version);
uint32_t QelH264SvcDecoderGetInterpolationType(QelDecoder* decoder);
void QelH264SvcDecoderSetInterpolationType(QelDecoder* decoder, uint32_t type);

// ---- frame information ----

constexpr uint32_t QEL_H264_SVC_DECODER_FRAME_MAX_LAYERS = 8;

struct QelH264SvcDecoderFrameResolution
{
    int32_t width;
    int32_t height;
};

struct QelH264SvcDecoderFrameLayer
{
    QelH264SvcDecoderFrameResolution resolution;
    bool resolutionPrecise;
    uint32_t fps;
    bool conceal;
    uint8_t qp;
};

struct QelH264SvcDecoderFrame
{
    void* data; // the decoder stores its allocator here
    int32_t activeLayers;
    int32_t tLayer;
    bool conceal;
    int32_t maxLayers;
    QelH264SvcDecoderFrameLayer layers[QEL_H264_SVC_DECODER_FRAME_MAX_LAYERS];
};

QelH264SvcDecoderFrame* QelH264SvcDecoderFrameConstruct(QelH264SvcDecoderFrame* frame,
                                                        int32_t activeLayers, int32_t tLayer,
                                                        bool conceal, void* data);
void QelH264SvcDecoderFrameDestruct(QelH264SvcDecoderFrame* frame);
QelH264SvcDecoderFrame* QelH264SvcDecoderFrameConstructCopy(QelH264SvcDecoderFrame* frame,
                                                            const QelH264SvcDecoderFrame* other);
QelH264SvcDecoderFrame* QelH264SvcDecoderFrameAssign(QelH264SvcDecoderFrame* frame,
                                                     const QelH264SvcDecoderFrame* other);
// Layer indexes are not checked: callers pass values below 8.
int32_t QelH264SvcDecoderFrameGetActiveLayers(const QelH264SvcDecoderFrame* frame);
int32_t QelH264SvcDecoderFrameGetTLayer(const QelH264SvcDecoderFrame* frame);
bool QelH264SvcDecoderFrameGetConceal(const QelH264SvcDecoderFrame* frame);
int32_t QelH264SvcDecoderFrameGetMaxLayers(const QelH264SvcDecoderFrame* frame);
const QelH264SvcDecoderFrameResolution*
QelH264SvcDecoderFrameGetLayerResolution(const QelH264SvcDecoderFrame* frame, uint32_t layer);
bool QelH264SvcDecoderFrameIsLayerResolutionPrecise(const QelH264SvcDecoderFrame* frame,
                                                    uint32_t layer);
uint32_t QelH264SvcDecoderFrameGetLayerFps(const QelH264SvcDecoderFrame* frame, uint32_t layer);
bool QelH264SvcDecoderFrameGetLayerConceal(const QelH264SvcDecoderFrame* frame, uint32_t layer);
uint8_t QelH264SvcDecoderFrameGetLayerQp(const QelH264SvcDecoderFrame* frame, uint32_t layer);
bool QelH264SvcDecoderFrameSetActiveLayers(QelH264SvcDecoderFrame* frame, int32_t value);
bool QelH264SvcDecoderFrameSetTLayer(QelH264SvcDecoderFrame* frame, int32_t value);
bool QelH264SvcDecoderFrameSetConceal(QelH264SvcDecoderFrame* frame, bool value);
bool QelH264SvcDecoderFrameSetMaxLayers(QelH264SvcDecoderFrame* frame, int32_t value);
bool QelH264SvcDecoderFrameSetLayerResolution(QelH264SvcDecoderFrame* frame, uint32_t layer,
                                              const QelH264SvcDecoderFrameResolution* size,
                                              bool precise);
bool QelH264SvcDecoderFrameSetLayerFps(QelH264SvcDecoderFrame* frame, uint32_t layer, uint32_t fps);
bool QelH264SvcDecoderFrameSetLayerConceal(QelH264SvcDecoderFrame* frame, uint32_t layer,
                                           bool conceal);
bool QelH264SvcDecoderFrameSetLayerQp(QelH264SvcDecoderFrame* frame, uint32_t layer, uint8_t qp);
