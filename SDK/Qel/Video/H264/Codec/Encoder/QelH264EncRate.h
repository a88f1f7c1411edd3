#pragma once
// How many bits a picture size and frame rate deserve: one rate curve over
// the macroblock rate at 30 frames per second, corrected for the frame rate
// and the number of spatial layers; and the split of a total rate over a
// range of layers. All arithmetic is unsigned 32-bit; results in kbps.
// (QelGetNominalBitrate and the encoder's nominal and preferred rates are
// declared in QelH264Encoder.h.)
#include <cstdint>

#include "QelH264Encoder.h"

// At least 110 kbps.
uint32_t QelGetMaxBitrate(uint32_t width, uint32_t height, uint32_t fps, uint32_t numLayers);
uint32_t QelH264EncoderCheckNominalBitrate(uint32_t width, uint32_t height, uint32_t fps,
                                           uint32_t numLayers);

// Splits totalKbps over the layers from (sFirst, qFirst) up to (sLast,
// qLast) into `sqLyrRate`, in proportion to shares that chain the layers'
// `bitRateRatio` percentages; the ratios must be nonzero.
void QelH264EncoderCalculateBitrateForTargetLayer(QelH264Encoder* encoder, uint32_t sFirst,
                                                  uint32_t qFirst, uint32_t sLast, uint32_t qLast,
                                                  uint32_t totalKbps);
