#pragma once
// Shared by the plain and vector forms of the temporal filter.
#include <algorithm>

#include "QelTFilter.h"

namespace qel_video
{

// The vector forms clamp differences to 127 and compare them with the
// thresholds as signed bytes, which is exact for thresholds up to 126.
constexpr uint32_t kVectorThresholdLimit = 126;

inline bool VectorFormsFit(const QelTFilter* tf)
{
    const uint8_t largest = std::max({tf->changeThreshBkg, tf->changeThreshNonBkg, tf->threshBkgY,
                                      tf->threshBkgC, tf->threshNonBkgY, tf->threshNonBkgC});
    return largest <= kVectorThresholdLimit;
}

} // namespace qel_video
