#pragma once
// Shared by the plain and vector forms of the temporal filter.
#include <algorithm>
#include <cstddef>
#include <cstdint>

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

// What one plane pass reports.
struct TFilterPlane
{
    uint32_t changed; // pixels whose difference exceeds the change threshold
    uint32_t sad;
    uint32_t texture; // luma only: column pairs of what was written
};

inline uint32_t AbsDiff(uint32_t a, uint32_t b)
{
    return a > b ? a - b : b - a;
}

// Internal linkage: each form instantiates it with its own operations,
// compiled with its own instruction-set flags.
namespace
{

// The block-processing rules, the same for every form. Ops supplies the
// form's arithmetic:
//   Adjust(src, pitch, dst, pitch, minimum, maximum, offset, slope): the
//     adjusted 16 x 16 block, slope not 0;
//   Sum(block, pitch, n): the sum of an n x n block;
//   Plane<Filter>(cur, pitch, prev, pitch, dst, pitch, n, change, filter):
//     writes one plane and counts its changes.
template <bool Filter, typename Ops> QEL_TFILTER_PROCESS_FORM(ProcessBlock)
{
    const uint8_t* a = curY;
    size_t aPitch = curPitchY;
    if (slope != 0)
    {
        Ops::Adjust(curY, curPitchY, scratch, 16, minimum, maximum, offset, slope);
        a = scratch;
        aPitch = 16;
    }
    const uint32_t level = AbsDiff(Ops::Sum(prevY, prevPitchY, 16), Ops::Sum(a, aPitch, 16));
    *levelChange = level;
    const bool stable = level <= tf->blkThreshY;
    const TFilterPlane y =
        Ops::template Plane<Filter>(a, aPitch, prevY, prevPitchY, dstY, dstPitchY, 16,
                                    stable ? tf->changeThreshBkg : tf->changeThreshNonBkg,
                                    stable ? tf->threshBkgY : tf->threshNonBkgY);
    uint8_t result = 0;
    if (y.changed <= tf->bkgRequirementY && y.sad <= tf->bkgDetectionThresh)
        result |= QEL_TFILTER_BKG_Y;
    const uint8_t* curC[2] = {curU, curV};
    const uint8_t* prevC[2] = {prevU, prevV};
    uint8_t* dstC[2] = {dstU, dstV};
    const uint8_t requirement[2] = {tf->bkgRequirementU, tf->bkgRequirementV};
    for (int p = 0; p < 2; ++p)
    {
        const bool stableC = AbsDiff(Ops::Sum(prevC[p], prevPitchC, 8),
                                     Ops::Sum(curC[p], curPitchC, 8)) <= tf->blkThreshC;
        const TFilterPlane c = Ops::template Plane<Filter>(
            curC[p], curPitchC, prevC[p], prevPitchC, dstC[p], dstPitchC, 8,
            stableC ? tf->changeThreshBkg : tf->changeThreshNonBkg,
            stableC ? tf->threshBkgC : tf->threshNonBkgC);
        if (c.changed <= requirement[p])
            result |= uint8_t(QEL_TFILTER_BKG_U << p);
    }
    if (y.texture < tf->textureThresh)
        result |= QEL_TFILTER_FLAT;
    return result;
}

} // namespace

} // namespace qel_video

// The block-processing arguments, passed on unchanged.
#define QEL_TFILTER_ARGUMENTS                                                                      \
    tf, curY, curU, curV, curPitchY, curPitchC, prevY, prevU, prevV, prevPitchY, prevPitchC, dstY, \
        dstU, dstV, dstPitchY, dstPitchC, levelChange, minimum, maximum, offset, slope, scratch
