#pragma once
// Inter-layer prediction of scalable streams: the resampling parameters of a
// dyadic layer, the presetting of enhancement macroblock records from their
// base layer, and the filtering of a base layer's intra macroblocks before
// they are upsampled.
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
// of refW x refH (luma samples); phases are -1..1.
void QelResamplingInfoInit(QelResamplingInfo* info, uint8_t level_idc, uint32_t scaledW,
                           uint32_t scaledH, uint32_t refW, uint32_t refH, int32_t phaseX,
                           int32_t phaseY, int32_t refPhaseX, int32_t refPhaseY);
// Base-layer position, in sixteenths of a sample, of enhancement column x
// (row y) of luma or chroma.
int32_t QelResamplingInfoGetBlPtX_(const QelResamplingInfo* info, int32_t x, int32_t offsetX);
int32_t QelResamplingInfoGetBlPtY_(const QelResamplingInfo* info, int32_t y, int32_t offsetY);
int32_t QelResamplingInfoGetBlPtXC_(const QelResamplingInfo* info, int32_t x, int32_t offsetX);
int32_t QelResamplingInfoGetBlPtYC_(const QelResamplingInfo* info, int32_t y, int32_t offsetY);

// Presets the enhancement records firstMbAddr..endMbAddr-1 from their
// co-located base records (sMode 1: the base is half as wide and high; 0:
// same size): mode I_BL, or base-mode inter with the base's partitions and
// doubled vectors, and residual_prediction_flag when the base has a
// residual. Records in the right and bottom offset margins stay untouched.
// 0, or 42 (nothing written) for an sMode other than 0 and 1.
QelH264Status QelPredictFromBl_(uint32_t sMode, QelMb* mbsEl, const void* unusedEl,
                                const QelMb* mbsBl, const void* unusedBl, uint32_t firstMbAddr,
                                uint32_t endMbAddr, int32_t rightOffsetMbs, int32_t bottomOffsetMbs,
                                uint32_t widthInMbsEl, uint32_t heightInMbsEl,
                                uint32_t widthInMbsBl);

// The encoder's form, driven by base macroblocks: presets every enhancement
// record that base records firstMbAddrBl..endMbAddrBl-1 cover, exactly as
// QelPredictFromBl_ would. 0, or 42 (nothing written).
QelH264Status QelPredictToEl_(uint32_t sMode, const QelMb* mbsBl, const void* unusedBl,
                              QelMb* mbsEl, const void* unusedEl, uint32_t widthInMbsBl,
                              uint32_t firstMbAddrBl, uint32_t endMbAddrBl);

// One enhancement record of a dyadic layer, as QelPredictToEl_ presets it,
// from quadrant (0..3, raster) of its co-located base record.
void QelPredictMbFromBl1To2_(QelMb* mbEl, const QelMb* mbBl, uint32_t quadrant);

// Filters the intra macroblocks firstMb..lastMb of a picture holding a base
// layer's intra samples, with the enhancement slice's inter-layer values
// (idc: disable_inter_layer_deblocking_filter_idc; offsets: twice the
// coded ones). Edges towards inter macroblocks stay unfiltered; sMode is the
// base layer's own relation to its base.
void QelDeblockFilterSliceIMbs(QelImage* picture, QelMb* mbs, uint32_t widthInMbs,
                               const uint8_t* availability, uint32_t firstMb, uint32_t lastMb,
                               uint8_t idc, int8_t filterOffsetA, int8_t filterOffsetB,
                               uint32_t sMode);
