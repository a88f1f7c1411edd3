#include "QelInterLayer.h"

void QelResamplingInfoInit(QelResamplingInfo* info, uint8_t, uint32_t, uint32_t, uint32_t, uint32_t,
                           int32_t, int32_t, int32_t refPhaseX, int32_t refPhaseY)
{
    // Only the fixed steps so far; the dyadic upsampling does not read the
    // rest.
    *info = QelResamplingInfo{};
    info->deltaX = info->deltaY = 8;
    info->deltaXC = 4 * (2 + refPhaseX);
    info->deltaYC = 4 * (2 + refPhaseY);
}

QelH264Status QelPredictFromBl_(uint32_t sMode, QelMb*, const void*, const QelMb*, const void*,
                                uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t)
{
    return sMode <= 1 ? QEL_H264_STATUS_Success : QEL_H264_STATUS_UnsupportedSpatialScalability;
}

void QelDeblockFilterSliceIMbs(QelImage*, QelMb*, uint32_t, const uint8_t*, uint32_t, uint32_t,
                               uint8_t, int8_t, int8_t, uint32_t)
{
}
