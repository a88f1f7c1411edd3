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
//     writes one plane and counts its changes;
//   Detect(cur, pitch, prev, pitch, dst, pitch, n, changeStable, changeMoving)
//     (optional): copies one plane, measuring it as TFilterDetectPlane says.
// What a form's one-pass detection (Ops::Detect, optional) reports of a
// plane it copies: both block sums and the changes under either threshold.
struct TFilterDetectPlane
{
    uint32_t sumCur, sumPrev, changedStable, changedMoving, sad, texture;
};

// One plane under the block rules: its sums choose the thresholds (stable
// when they differ by at most blkThresh). Detection alone, in a form that
// offers it, gathers the sums and counts under both change thresholds in
// the pass that copies the plane, and takes the count the sums choose.
template <bool Filter, typename Ops>
TFilterPlane RulePlane(const uint8_t* cur, size_t curPitch, const uint8_t* prev, size_t prevPitch,
                       uint8_t* dst, size_t dstPitch, int n, uint32_t blkThresh,
                       uint8_t changeStable, uint8_t changeMoving, uint8_t filterStable,
                       uint8_t filterMoving, uint32_t* level)
{
    if constexpr (!Filter && requires { &Ops::Detect; })
    {
        const TFilterDetectPlane d = Ops::Detect(cur, curPitch, prev, prevPitch, dst, dstPitch, n,
                                                 changeStable, changeMoving);
        *level = AbsDiff(d.sumPrev, d.sumCur);
        return {*level <= blkThresh ? d.changedStable : d.changedMoving, d.sad, d.texture};
    }
    else
    {
        *level = AbsDiff(Ops::Sum(prev, prevPitch, n), Ops::Sum(cur, curPitch, n));
        const bool stable = *level <= blkThresh;
        return Ops::template Plane<Filter>(cur, curPitch, prev, prevPitch, dst, dstPitch, n,
                                           stable ? changeStable : changeMoving,
                                           stable ? filterStable : filterMoving);
    }
}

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
    const TFilterPlane y = RulePlane<Filter, Ops>(
        a, aPitch, prevY, prevPitchY, dstY, dstPitchY, 16, tf->blkThreshY, tf->changeThreshBkg,
        tf->changeThreshNonBkg, tf->threshBkgY, tf->threshNonBkgY, levelChange);
    uint8_t result = 0;
    if (y.changed <= tf->bkgRequirementY && y.sad <= tf->bkgDetectionThresh)
        result |= QEL_TFILTER_BKG_Y;
    const uint8_t* curC[2] = {curU, curV};
    const uint8_t* prevC[2] = {prevU, prevV};
    uint8_t* dstC[2] = {dstU, dstV};
    const uint8_t requirement[2] = {tf->bkgRequirementU, tf->bkgRequirementV};
    for (int p = 0; p < 2; ++p)
    {
        uint32_t level;
        const TFilterPlane c = RulePlane<Filter, Ops>(
            curC[p], curPitchC, prevC[p], prevPitchC, dstC[p], dstPitchC, 8, tf->blkThreshC,
            tf->changeThreshBkg, tf->changeThreshNonBkg, tf->threshBkgC, tf->threshNonBkgC, &level);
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
