#pragma once
// How the encoder adapts itself to each frame, before and after coding it:
// the split of the target rate over the layers with their limits, the QP
// range of each layer and the graceful-degradation thresholds, the compute
// level from the age of the picture, the shared-window rules (TL0 forcing,
// scene changes), the background-detection threshold and the settings dump.
// Every step runs on the encode call's thread with the encoder's `mutex`
// held; the function names are what the log lines show.
#include <cstdint>

#include "QelH264Encoder.h"

// Intra skip and intra coding modes by compute level 0-3 and temporal layer.
extern const uint8_t QelH264ISkipModeForComputeGd[4][4];
extern const uint8_t QelH264ICodingModeForComputeGd[4][4];
// Share of the bit rate (percent) kept per QP step above the lowest maximum QP.
extern const int32_t tblBitrateDecreasePercentageVsQpDiff[14];

// Shared-window input: GD off, no temporal QP deltas, a maximum QP of 46
// and, at a high QP in temporal mode 4, up to ten frames in a row forced to
// TL0. Runs after the first pass has chosen the frame types.
void QelH264EncoderWindowSharingAdjust_(QelH264Encoder* encoder);

// Target rate of every layer (`sqLyrRate`) from the ratios, the budget and
// each layer's limit; refreshes each layer's nominal and maximum rate.
void QelH264EncoderCalculateBitrate_(QelH264Encoder* encoder);

// The largest QP of the base layer for a target between its nominal (or
// margin) rate and its maximum rate.
uint32_t QelH264EncBaseMaxQp_(uint32_t targetKbps, uint32_t nominalKbps, uint32_t maxKbps,
                              uint32_t frameRatePreference);
// Minimum and maximum QP of SQ layer k's rate control; for layer 0 also the
// graceful-degradation thresholds of the four temporal layers.
void QelH264EncoderSetQpBounds_(QelH264Encoder* encoder, uint32_t k);

// Compute level from the picture's age (0: unknown, nothing changes) and,
// in CPU profiles 2 and 3, the base layer's intra and search effort.
void QelH264EncoderSetComputeMode_(QelH264Encoder* encoder, int64_t frameAgeNs);

// Scene change of a shared window from the image stage's sums.
enum QelH264EncSceneChange
{
    QEL_H264_ENC_SCENE_NONE = 0,
    QEL_H264_ENC_SCENE_NORMAL = 1,
    QEL_H264_ENC_SCENE_STRONG = 2,
};
// Clears every layer's `sceneChange` when there is none.
QelH264EncSceneChange QelVideoSceneChangeDetection(QelH264Encoder* encoder);
// After a scene change: marks the layers at a TL0 frame, or turns the
// current frame into a TL0 frame (intra slices after a strong change) once
// six TL0 frames passed since the last conversion. 0, or 15 when the frame
// list has no picture.
QelH264Status QelH264EncoderProcessSceneChange(QelH264Encoder* encoder, QelH264EncSceneChange kind);

// Background-detection luma block threshold from the histogram of the top
// layer's block differences, every fourth frame.
void QelImagePreprocess_(QelH264Encoder* encoder);

// Logs the settings once they changed (not for shared windows).
void QelH264EncoderOutputSettings_(QelH264Encoder* encoder);
