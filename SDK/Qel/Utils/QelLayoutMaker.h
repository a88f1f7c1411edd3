#pragma once
// Arranges N video tiles in a rectangular area by choosing among the
// predefined layouts, and snaps a proposed window size to one at which a
// layout fills the window.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "QelRectangle.h"

// One admissible window ratio bound: a vector (width part, height part).
struct QelLayoutSnapBound
{
    uint64_t width;
    uint64_t height;
    uint64_t lengthSquared;
};

struct QelLayoutSnapInterval
{
    QelLayoutSnapBound lower;
    QelLayoutSnapBound upper;
};

struct QelLayoutSnapCacheSlot
{
    QelLayoutSnapInterval* intervals;
    uint32_t count;    // 0 until built
    uint32_t capacity; // intervals allocated
};

#define QEL_LAYOUT_MAX_TILES 32
#define QEL_LAYOUT_SNAP_SLOTS 528 // pairs 1 <= k <= n <= 32

struct QelLayoutMaker
{
    uint32_t aspectWidth;
    uint32_t aspectHeight;
    uint32_t keptWidth; // percent of a tile's width that must stay visible
    uint32_t keptHeight;
    bool equalSizes;
    bool strict;
    bool exactFill;
    QelAllocator* allocator;
    QelLayoutSnapCacheSlot snapCache[QEL_LAYOUT_SNAP_SLOTS];
};

QelLayoutMaker* QelLayoutMakerConstruct(QelLayoutMaker* maker, uint32_t aspectWidth,
                                        uint32_t aspectHeight, uint32_t cropWidthPercent,
                                        uint32_t cropHeightPercent, bool equalSizes, bool strict,
                                        bool exactFill, QelAllocator* allocator);
void QelLayoutMakerDestruct(QelLayoutMaker* maker);

// n tiles, the first k important (0 or above n: all) in (0, 0, width, height):
// writes n rectangles and, when outGroups is given, a group per tile (equal
// groups, equal sizes). False, writing nothing, when no layout qualifies.
bool QelLayoutMakerGetLayout(QelLayoutMaker* maker, uint32_t n, uint32_t k, uint32_t width,
                             uint32_t height, QelRectangle* outRects, uint32_t* outGroups);

// Adjusts the proposed size (width, height: in and out).
void QelLayoutMakerSnapResize(QelLayoutMaker* maker, uint32_t n, uint32_t k, uint32_t* width,
                              uint32_t* height, uint32_t refWidth, uint32_t refHeight,
                              uint32_t minWidth, uint32_t minHeight, uint32_t maxWidth,
                              uint32_t maxHeight, bool keepWidth, bool keepHeight);

struct QelLayout;
// The first k tiles share one size, the rest another, and (when both groups
// exist and n is not 2) the two sizes differ.
bool QelLayoutHasEqualSizes(const QelLayout* layout, uint32_t n, uint32_t k);
