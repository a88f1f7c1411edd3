#pragma once
// Test hooks of the SVC decoder: the table of H.264 decoder operations the
// decoder calls (the real decoder by default; tests install a scripted one or
// one over another decoder), and a wait until no task is queued or running.
#include <cstdint>

#include "QelSvcDecoder.h"

struct QelSvcDecoderCodecOps
{
    QelH264Decoder* (*construct)(QelH264Decoder* decoder, const QelH264DecCfg* cfg,
                                 QelAllocator* allocator);
    void (*destruct)(QelH264Decoder* decoder);
    QelH264Status (*decode)(QelH264Decoder* decoder, const QelDataBuffer* nal, bool baseFlag,
                            uint32_t timestamp, uint32_t* layersComplete);
    QelH264Status (*frameReset)(QelH264Decoder* decoder);
    QelH264Status (*getYuv420Image)(QelH264Decoder* decoder, uint32_t layer, QelYuv420Image* image,
                                    QelH264DecodedImageInfo* info, bool* more);
    QelH264Status (*setNumSLyrsToDecode)(QelH264Decoder* decoder, uint32_t layers, uint32_t mode);
    uint32_t (*getSLyrWidth)(const QelH264Decoder* decoder, uint32_t layer);
    uint32_t (*getSLyrHeight)(const QelH264Decoder* decoder, uint32_t layer);
    QelH264Status (*getSLyrCropOffsets)(const QelH264Decoder* decoder, uint32_t layer,
                                        uint16_t* left, uint16_t* right, uint16_t* top,
                                        uint16_t* bottom);
    QelH264Status (*vuiGetSampleAspectRatio)(const QelH264Decoder* decoder, uint32_t layer,
                                             uint16_t* width, uint16_t* height);
    const QelH264SvcScalabilityInfoSei* (*getScalabilityInfoSei)(const QelH264Decoder* decoder);
    const QelH264SvcScalabilityInfoLyrsNotPresentSei* (*getLyrsNotPresentSei)(
        const QelH264Decoder* decoder);
};

// The operations over the real decoder.
const QelSvcDecoderCodecOps* QelSvcDecoderRealCodecOpsForTesting();
// NULL restores the real decoder. Install before decoders are created.
void QelSvcDecoderSetCodecOpsForTesting(const QelSvcDecoderCodecOps* ops);
// Waits (polling every 100 microseconds) until no received packet, wakeup or
// decode task of the decoder is queued or running.
void QelSvcDecoderWaitIdleForTesting(QelSvcDecoder* d);
