// The working records of one SQ layer: pictures, per-macroblock arrays, the
// frame list and the lowest layer's hierarchical-search state; and the
// period of the intra walk refresh.
#include <cstring>
#include <numeric>

#include "QelH264EncHme.h"
#include "QelH264EncoderInternal.h"
#include "QelH264EncSLyrData.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameListEnc.h"

namespace
{

uint32_t AlignedWidth(const QelH264EncSLyrData* l)
{
    return 16u * l->mbWidth;
}

// The coded height, a whole number of macroblocks: 68 rows give 1088 lines even when only 1080 are
// shown.
uint32_t AlignedHeight(const QelH264EncSLyrData* l)
{
    return 16u * l->mbHeight;
}

// A picture record with its planes; NULL with nothing left on failure.
QelImage* NewPicture(QelH264EncSLyrData* l, uint8_t padded, bool residue)
{
    // Two steps, undone in reverse: the record comes from the base allocator, the planes from the
    // aligned one. `padded` has no effect when `residue` is set. If the planes fail, the record is
    // freed and the same pointer is returned, so the NULL result depends on the free clearing it.
    QelImage* image = nullptr;
    if (!QelH264EncAllocZeroed_(l->allocator, image, 1))
        return nullptr;
    const uint32_t w = AlignedWidth(l), h = AlignedHeight(l);
    const bool ok = residue
                        ? QelImageConstructResidue(image, w, h, 0, l->alignedAllocator) != nullptr
                        : QelImageConstruct(image, w, h, 0, padded, l->alignedAllocator) != nullptr;
    if (!ok)
        QelH264EncFree_(l->allocator, image, 1);
    return image;
}

void DeletePicture(QelH264EncSLyrData* l, QelImage*& image)
{
    if (image == nullptr)
        return;
    QelImageDestruct(image);
    QelH264EncFree_(l->allocator, image, 1);
}

// Entries 0-3 bound the horizontal axis and have one element per macroblock column; 4-7 bound the
// vertical axis, one per row. BoundCount and the `axis * 4` indexing in the constructor depend on
// this order.
constexpr int kBoundArrays = 8;

int16_t** BoundArray(QelH264EncSLyrData* l, int i)
{
    int16_t** arrays[kBoundArrays] = {&l->mvMinX, &l->mvMaxX, &l->intMinX, &l->intMaxX,
                                      &l->mvMinY, &l->mvMaxY, &l->intMinY, &l->intMaxY};
    return arrays[i];
}

uint32_t BoundCount(const QelH264EncSLyrData* l, int i)
{
    return i < 4 ? l->mbWidth : l->mbHeight;
}

bool HasUpper(const QelH264EncSLyrData* l)
{
    return l->upperLyr != nullptr;
}

// True for every layer but the lowest of a stack; a layer with no neighbours counts as the top one
// and qualifies too.
bool NeedsLpf(const QelH264EncSLyrData* l)
{
    return l->lowerLyr != nullptr || l->upperLyr == nullptr;
}

} // namespace

// The geometry, neighbour links, `tMode`, `sps` and `hmeNumLyrs` must be filled in beforehand.
// `hme` and `hmeBuilt` must also be valid on entry: they are not reset here, yet the failure path
// reads them through the destructor.
QelH264EncSLyrData* QelH264EncSLyrDataConstruct(QelH264EncSLyrData* l, uint32_t maxFrameNum,
                                                QelAlignedAllocator* allocator)
{
    if (l == nullptr)
        return nullptr;
    l->alignedAllocator = allocator;
    l->allocator = QelAlignedAllocatorGetBase(allocator);
    l->isLowestLyr = l->lowerLyr == nullptr;
    l->inputMode = 0;
    // Every pointer released by the destructor is cleared before the first allocation, so a
    // failure at any later point can hand the half-built record to it.
    l->lpfImage = l->filteredInput = l->resReconImg = l->ilIntraImg = nullptr;
    l->mb = nullptr;
    l->mbMeInfo = nullptr;
    l->availMask = l->availWork = l->codedMap = l->refreshPending = l->refreshMap = nullptr;
    l->frameList = nullptr;
    l->dsInput = nullptr;
    for (int i = 0; i < kBoundArrays; ++i)
        *BoundArray(l, i) = nullptr;
    l->iMbRefreshPeriod = l->iMbRefreshPos = 0;
    l->sceneChange = l->afrLow = l->bkgRefreshActive = 0;
    const uint32_t n = l->numMbs;
    // Once `ok` turns false, the short-circuit tests skip all remaining allocations and control
    // falls through to the single cleanup at the end.
    bool ok = true;
    if (NeedsLpf(l))
        ok = ok && (l->lpfImage = NewPicture(l, 0, false)) != nullptr;
    if (l->upperLyr == nullptr)
        ok = ok && (l->filteredInput = NewPicture(l, 0, false)) != nullptr;
    if (HasUpper(l))
    {
        ok = ok && (l->resReconImg = NewPicture(l, 1, true)) != nullptr;
        ok = ok && (l->ilIntraImg = NewPicture(l, 1, false)) != nullptr;
    }
    ok = ok && QelH264EncAllocZeroed_(l->allocator, l->mb, n) &&
         QelH264EncAllocZeroed_(l->allocator, l->mbMeInfo, n) &&
         QelH264EncAllocZeroed_(l->allocator, l->availMask, n) &&
         QelH264EncAllocZeroed_(l->allocator, l->availWork, n) &&
         QelH264EncAllocZeroed_(l->allocator, l->codedMap, n);
    for (int i = 0; ok && i < kBoundArrays; ++i)
        ok = QelH264EncAllocZeroed_(l->allocator, *BoundArray(l, i), BoundCount(l, i));
    ok = ok && QelH264EncAllocZeroed_(l->allocator, l->refreshPending, n);
    if (ok && l->isLowestLyr)
        ok = QelH264EncAllocZeroed_(l->allocator, l->refreshMap, n);
    if (ok)
    {
        QelMbListInit(l->mb, n);
        QelNeighborsSet16x16Blk_(l->mbWidth, l->mbHeight, l->availMask);
        // Offsets in the reconstructed pictures (borders of 32 and 16).
        const uint32_t pitchY = AlignedWidth(l) + 64, pitchC = AlignedWidth(l) / 2 + 32;
        QelOffsetsReconSet16x16Blk_(AlignedWidth(l), AlignedHeight(l), l->mb, pitchY, pitchC);
        // Vectors are bounded by the coded picture, not the shown one: a
        // layer coded taller than it shows (twice its lower layer's coded
        // height) has macroblock rows wholly below the shown picture, and a
        // bound taken from the shown height would make the motion
        // compensation pull their vectors upwards, away from the ones the
        // stream carries.
        for (int axis = 0; axis < 2; ++axis)
        {
            const int size = int(axis == 0 ? AlignedWidth(l) : AlignedHeight(l));
            for (uint32_t i = 0; i < BoundCount(l, axis * 4); ++i)
            {
                // Vector limits count 64 per macroblock (quarter samples), the `int` limits 16
                // (whole samples). For a width of 640, column 0 gets a vector minimum of -72 and
                // column 39 a maximum of 2560 + 8 - 2496 = 72, so both edges allow the same 18
                // samples of overshoot. The values fit int16_t up to 511 macroblocks per side: 4 *
                // 8176 + 8 = 32712.
                const int k = int(i);
                (*BoundArray(l, axis * 4 + 0))[i] = int16_t(-64 * k - 72);
                (*BoundArray(l, axis * 4 + 1))[i] = int16_t(4 * size + 8 - 64 * k);
                (*BoundArray(l, axis * 4 + 2))[i] = int16_t(-16 * k - 8);
                (*BoundArray(l, axis * 4 + 3))[i] = int16_t(size + 8 - 16 * k);
            }
        }
        ok = QelH264EncAllocZeroed_(l->allocator, l->frameList, 1);
    }
    if (ok)
    {
        l->frameList->tMode = l->tMode;
        l->frameList->maxFrameNum = maxFrameNum;
        // A list that failed to construct is freed here, because the destructor would otherwise
        // tear it down as a complete one.
        if (QelFrameListConstruct(l->frameList, l->sps->num_ref_frames, AlignedWidth(l),
                                  AlignedHeight(l), true, allocator) == nullptr)
        {
            QelH264EncFree_(l->allocator, l->frameList, 1);
            ok = false;
        }
    }
    // Only the lowest layer carries search references. If they fail, the list is unwound here,
    // since the destructor would first try to deallocate those references.
    if (ok && l->isLowestLyr &&
        QelHmeRefFramesAllocate_(l->frameList, l->hmeNumLyrs, allocator) != QEL_H264_STATUS_Success)
    {
        QelFrameListDestruct(l->frameList);
        QelH264EncFree_(l->allocator, l->frameList, 1);
        ok = false;
    }
    if (!ok)
    {
        QelH264EncSLyrDataDestruct(l);
        return nullptr;
    }
    return l;
}

void QelH264EncSLyrDataDestruct(QelH264EncSLyrData* l)
{
    if (l == nullptr || l->allocator == nullptr)
        return;
    // The counts passed to the frees are recomputed from `numMbs`, `mbWidth` and `mbHeight`, so
    // these must not change while the record is alive.
    const uint32_t n = l->numMbs;
    DeletePicture(l, l->lpfImage);
    DeletePicture(l, l->filteredInput);
    DeletePicture(l, l->resReconImg);
    DeletePicture(l, l->ilIntraImg);
    QelH264EncSLyrDataOwnInputImageDestruct(l);
    QelH264EncSLyrDataDsInputImageDestruct(l);
    QelH264EncSLyrDataHmeDestruct(l);
    QelH264EncFree_(l->allocator, l->mb, n);
    QelH264EncFree_(l->allocator, l->mbMeInfo, n);
    QelH264EncFree_(l->allocator, l->availMask, n);
    QelH264EncFree_(l->allocator, l->availWork, n);
    QelH264EncFree_(l->allocator, l->codedMap, n);
    for (int i = 0; i < kBoundArrays; ++i)
        QelH264EncFree_(l->allocator, *BoundArray(l, i), BoundCount(l, i));
    QelH264EncFree_(l->allocator, l->refreshPending, n);
    QelH264EncFree_(l->allocator, l->refreshMap, n);
    if (l->frameList != nullptr)
    {
        // The search references are reached through the frame list, so they go before it.
        if (l->isLowestLyr)
            QelHmeRefFramesDeAllocate_(l->frameList);
        QelFrameListDestruct(l->frameList);
        QelH264EncFree_(l->allocator, l->frameList, 1);
    }
}

bool QelH264EncSLyrDataOwnInputImageConstruct(QelH264EncSLyrData* l)
{
    // `input` is overwritten without releasing what it held, so a picture already owned must be
    // destroyed first. Mode 2 marks ownership and is set only on success.
    l->input = NewPicture(l, 1, false);
    if (l->input == nullptr)
        return false;
    l->inputMode = 2;
    return true;
}

void QelH264EncSLyrDataOwnInputImageDestruct(QelH264EncSLyrData* l)
{
    // In any other mode the picture is not this record's to free, and `input` is left untouched.
    if (l->inputMode != 2)
        return;
    DeletePicture(l, l->input);
    l->inputMode = 0;
}

bool QelH264EncSLyrDataDsInputImageConstruct(QelH264EncSLyrData* l)
{
    // Without search levels there is nothing to build: this counts as success and `dsInput` stays
    // null.
    if (l->hmeNumLyrs == 0)
        return true;
    l->dsInput = QelMEHmeCreateInputDsImg_(l->hmeNumLyrs, AlignedWidth(l) / 2, AlignedHeight(l) / 2,
                                           l->alignedAllocator);
    return l->dsInput != nullptr;
}

void QelH264EncSLyrDataDsInputImageDestruct(QelH264EncSLyrData* l)
{
    if (l->dsInput != nullptr)
        QelMEHmeTerminateInputDsImg_(l->dsInput);
    l->dsInput = nullptr;
}

// `hmeBuilt` is not set here, but the matching destructor releases `hme` only when it is, so it
// has to be set after success.
bool QelH264EncSLyrDataHmeConstruct(QelH264EncSLyrData* l)
{
    if (!QelH264EncAllocZeroed_(l->allocator, l->hme, 1))
        return false;
    if (QelMEHmeConstruct_(l->hme, 2u * l->mbWidth, 2u * l->mbHeight, l->hmeSparseX, l->hmeSparseY,
                           int32_t(l->hmeRangeX), int32_t(l->hmeRangeY), l->hmeNumLyrs,
                           l->allocator) != 0)
    {
        QelH264EncFree_(l->allocator, l->hme, 1);
        return false;
    }
    return true;
}

void QelH264EncSLyrDataHmeDestruct(QelH264EncSLyrData* l)
{
    if (l->hmeBuilt && l->hme != nullptr)
    {
        QelMEHmeDestruct_(l->hme);
        QelH264EncFree_(l->allocator, l->hme, 1);
    }
    l->hmeBuilt = 0;
}

uint32_t QelH264EncSLyrDataSetIMbRefreshPeriod_(uint32_t numMbs, uint32_t period)
{
    if (period == 0)
        return 0;
    // Searches upwards from the requested period for one whose remainder shares no factor with it,
    // so that stepping by the remainder reaches every position. With 396 macroblocks and period 30
    // the remainder 6 shares a factor, while 31 leaves 24 and is returned. A period of 1 is
    // returned as it is.
    for (uint32_t p = period;; ++p)
    {
        // Ends the search. 617 is returned without the remainder test; being prime, it shares a
        // factor only with its own multiples.
        if (p > 616)
            return 617;
        const uint32_t r = numMbs % p;
        // A step of 1 (or one short of the period) walks every position.
        if (r == 1 || r == p - 1)
            return p;
        if (r != 0 && std::gcd(r, p) == 1)
            return p;
    }
}
