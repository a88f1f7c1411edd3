#pragma once
// Inter-layer prediction of scalable streams: the resampling parameters of a
// dyadic layer, the presetting of enhancement macroblock records from their
// base layer, and the filtering of a base layer's intra macroblocks before
// they are upsampled. Until scalable reconstruction lands these are minimal:
// AVC streams never reach them, and an enhancement layer is not predicted.
#include <cstdint>

#include "QelImage.h"
#include "QelSlice.h"
#include "SDK/Qel/Video/H264/Common/QelH264Status.h"

struct QelResamplingInfo
{
    int32_t shiftX;
    int32_t shiftY;
    int32_t scaleX;
    int32_t scaleY;
    int32_t addX;
    int32_t addY;
    int32_t addXC;
    int32_t addYC;
    int32_t deltaX;
    int32_t deltaY;
    int32_t deltaXC;
    int32_t deltaYC;
};

// Parameters of an enhancement layer of scaledW x scaledH over a base layer
// of refW x refH; phases are -1..1.
void QelResamplingInfoInit(QelResamplingInfo* info, uint8_t level_idc, uint32_t scaledW,
                           uint32_t scaledH, uint32_t refW, uint32_t refH, int32_t phaseX,
                           int32_t phaseY, int32_t refPhaseX, int32_t refPhaseY);

// Presets the enhancement records firstMbAddr..endMbAddr-1 from their
// co-located base records; 0, or 42 for an sMode other than 0 and 1.
QelH264Status QelPredictFromBl_(uint32_t sMode, QelMb* mbsEl, const void* unusedEl,
                                const QelMb* mbsBl, const void* unusedBl, uint32_t firstMbAddr,
                                uint32_t endMbAddr, int32_t rightOffsetMbs, int32_t bottomOffsetMbs,
                                uint32_t widthInMbsEl, uint32_t heightInMbsEl,
                                uint32_t widthInMbsBl);

// Filters the intra macroblocks firstMb..lastMb of a picture holding a base
// layer's intra samples, with the enhancement slice's inter-layer values.
void QelDeblockFilterSliceIMbs(QelImage* picture, QelMb* mbs, uint32_t widthInMbs,
                               const uint8_t* availability, uint32_t firstMb, uint32_t lastMb,
                               uint8_t idc, int8_t filterOffsetA, int8_t filterOffsetB,
                               uint32_t sMode);
