#pragma once
// The encoding half of the encoder stand-in goes through this table, so that
// tests can put a scripted encoder or a real one (libx264) behind the client
// plug-in. The configuration half (records, setters, rates) is the stand-in's
// own and is shared by every table.
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264Encoder.h"

struct QelH264EncoderStandInOps
{
    // Called with the encoder's mutex held; runs the slice callbacks.
    QelH264Status (*encode)(QelH264Encoder* encoder, const uint32_t frameTypeRequests[3],
                            const QelYuv420Image* image,
                            QelH264EncGetOutputBufferFn getOutputBuffer,
                            QelH264EncDeliverSliceFn processEncodedBuffer, void* userData,
                            uint32_t bitRate);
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
    // Optional: called after a configuration change was taken over (under
    // the mutex), e.g. to rebuild an outside encoder.
    void (*configured)(QelH264Encoder* encoder);
    // Optional: called from QelH264EncoderDestruct.
    void (*destructed)(QelH264Encoder* encoder);
};

// NULL restores the built-in table, whose encode fails with status 2.
void QelH264EncoderStandInSetOpsForTesting(const QelH264EncoderStandInOps* ops);
// The built-in table, to copy entries from.
const QelH264EncoderStandInOps* QelH264EncoderStandInGetDefaultOpsForTesting();
// Maximum bit rate of the rate curve (kbps, at least 110).
uint32_t QelH264EncoderStandInGetMaxBitrateForTesting(uint32_t width, uint32_t height, uint32_t fps,
                                                      uint32_t numLayers);
// Calls the registered graceful-degradation callback with the signal (1
// downsample, 2 upsample), as the encoder does from inside an encode.
void QelH264EncoderStandInSignalGdForTesting(QelH264Encoder* encoder, uint32_t signal);
