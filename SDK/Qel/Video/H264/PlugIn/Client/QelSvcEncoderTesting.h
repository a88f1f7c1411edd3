#pragma once
// Test hooks of the encoder plug-in: the table of encoder operations its send
// path calls (the real encoder by default). Tests install a scripted encoder
// to choose slice completion orders, errors and skipped frames; the
// configuration and settings always go to the real encoder.
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264Encoder.h"

struct QelSvcEncoderEncoderOps
{
    QelH264Status (*encode)(QelH264Encoder* encoder, const uint32_t frameTypeRequests[3],
                            const QelYuv420Image* image,
                            QelH264EncGetOutputBufferFn getOutputBuffer,
                            QelH264EncDeliverSliceFn processEncodedBuffer, void* userData,
                            uint32_t bitRate, void* statsOut, int64_t age);
    uint32_t (*sliceGetSQLyr)(QelH264Encoder* encoder, uint32_t sliceThread);
    bool (*sliceIsLastSlice)(QelH264Encoder* encoder, uint32_t sliceThread);
    bool (*sliceIsI)(QelH264Encoder* encoder, uint32_t sliceThread);
    uint32_t (*sliceGetTemporalId)(QelH264Encoder* encoder, uint32_t sliceThread);
    uint32_t (*sliceGetDependencyId)(QelH264Encoder* encoder, uint32_t sliceThread);
    uint32_t (*sliceGetQualityId)(QelH264Encoder* encoder, uint32_t sliceThread);
    uint8_t (*sliceGetTL0FrameIdx)(QelH264Encoder* encoder, uint32_t sliceThread);
    uint16_t (*sliceGetEffectiveIdrPicId)(QelH264Encoder* encoder, uint32_t sliceThread);
    uint32_t (*sliceGetQp)(QelH264Encoder* encoder, uint32_t sqLayer);
    bool (*isFrameSkipped)(QelH264Encoder* encoder);
    QelH264Status (*getPrefixNalUnit)(QelH264Encoder* encoder, QelDataBuffer* buffer);
    QelH264Status (*getSei)(QelH264Encoder* encoder, uint32_t payloadType, QelDataBuffer* buffer);
    // The slice threads delivering the layer being encoded: a layer the
    // encoder conceals (a skipped frame or layer) comes from thread 0 alone.
    uint32_t (*layerThreads)(const QelH264Encoder* encoder);
};

// The operations over the real encoder, to copy entries from.
const QelSvcEncoderEncoderOps* QelSvcEncoderRealEncoderOpsForTesting();
// NULL restores the real encoder. Install while no sample is being encoded.
void QelSvcEncoderSetEncoderOpsForTesting(const QelSvcEncoderEncoderOps* ops);
