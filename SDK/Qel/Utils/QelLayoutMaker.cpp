/*
 * Picks a tile layout from a fixed table for a given area, and moves a proposed window size to a
 * ratio that a layout can cover. Both rest on one test: a grid covers an area whose ratio lies
 * between the grid's ratio with tile widths cropped to the limit and its ratio with tile heights
 * cropped to the limit. GetLayout applies it to each candidate through Fit; SnapResize uses merged
 * ranges that SnapIntervals builds on demand and caches in the maker. The maker must be
 * constructed first, because the cache relies on zeroed slots.
 */
#include "QelLayoutMaker.h"

#include <algorithm>
#include <cstring>

#include "QelLayoutTable.h"

namespace
{
// Holds all that Fit needs in width and height pairs, so a transposed layout is handled by
// swapping each pair.
struct Frame
{
    uint64_t width, height;    // area
    uint64_t aspectW, aspectH; // tile aspect
    uint64_t keptW, keptH;     // percent
};

// For n of at least 1 the result lies in 1..n, which lets callers use it minus 1 as a tile index
// and in the cache slot number.
uint32_t ImportantCount(uint32_t n, uint32_t k)
{
    return k >= 1 && k <= n ? k : n;
}

// The fitted rectangle of a grid in the area of the frame; exact when the
// grid covers the area within the crop limits.
QelRectangle Fit(const Frame& f, uint64_t columns, uint64_t rows, bool* covers)
{
    QelRectangle rect = {0, 0, static_cast<int32_t>(f.width), static_cast<int32_t>(f.height)};
    *covers = false;
    // The ratios are compared by cross-multiplication to stay in integers. With 16:9 tiles, 80
    // percent kept and a 2 by 2 grid, a 1000 by 1000 area gives 1800000 < 2560000: it is too
    // narrow even with widths fully cropped, so the rectangle takes the ratio 2560 : 1800. A kept
    // share of 0 makes the right side 0, so that side sets no limit.
    if (rows * f.aspectH * 100 * f.width < columns * f.aspectW * f.keptW * f.height)
        QelRectangleResizeToAspectRatio(&rect, static_cast<uint32_t>(columns * f.aspectW * f.keptW),
                                        static_cast<uint32_t>(rows * f.aspectH * 100), true);
    else if (columns * f.aspectW * 100 * f.height < rows * f.aspectH * f.keptH * f.width)
        QelRectangleResizeToAspectRatio(&rect, static_cast<uint32_t>(columns * f.aspectW * 100),
                                        static_cast<uint32_t>(rows * f.aspectH * f.keptH), true);
    else
        *covers = true;
    return rect;
}

// The squared length is stored because Closeness divides by it and uses 0 to recognise an empty
// bound.
QelLayoutSnapBound Bound(uint64_t w, uint64_t h)
{
    return {w, h, w * w + h * h};
}

// a : b <= c : d for ratios given as vectors.
bool RatioLessEqual(uint64_t aw, uint64_t ah, uint64_t bw, uint64_t bh)
{
    // The 128-bit products cannot overflow. A bound with height 0, which a kept height of 0
    // produces, acts as an infinite ratio: everything compares as at most equal to it.
    return static_cast<unsigned __int128>(aw) * bh <= static_cast<unsigned __int128>(bw) * ah;
}

// Squared cosine of the angle between (w, h) and the bound, without the
// common factor 1 / |(w, h)|^2.
long double Closeness(uint64_t w, uint64_t h, const QelLayoutSnapBound& b)
{
    // A zero vector has no direction; returning 0 avoids dividing by zero and ranks it last.
    if (b.lengthSquared == 0)
        return 0;
    // Widths and heights are not negative, so a larger squared cosine means a smaller angle. The
    // omitted factor is the same for every bound compared with one size, so results are comparable
    // only for the same w and h.
    const long double dot =
        static_cast<long double>(w) * b.width + static_cast<long double>(h) * b.height;
    return dot * dot / static_cast<long double>(b.lengthSquared);
}

// Rounds up, so 10 / 4 gives 3. The divisor must not be 0; callers test it first.
uint64_t CeilDiv(unsigned __int128 a, uint64_t b)
{
    return static_cast<uint64_t>((a + b - 1) / b);
}

struct SnapSize
{
    int64_t w, h;
    int64_t minW, minH;
};

// Orthogonal projection of the size onto the ratio a : b, raised to the
// minimum, then rounded up on one side until it reaches the ratio.
void FixSize(SnapSize& s, const QelLayoutSnapBound& bound, bool roundHeight)
{
    const __int128 a = bound.width;
    const __int128 b = bound.height;
    const __int128 d = a * a + b * b;
    // Without a ratio to project onto, only the minimum is applied.
    if (d == 0)
    {
        s.w = std::max(s.w, s.minW);
        s.h = std::max(s.h, s.minH);
        return;
    }
    // l is positive when the size is wider than the bound. For 1000 by 500 and 16 : 9, l is 1000
    // and d is 337, so the size becomes 974 by 547.
    const __int128 l = b * s.w - a * s.h;
    s.w = static_cast<int64_t>(s.w - b * l / d);
    s.h = static_cast<int64_t>(s.h + a * l / d);
    s.w = std::max<int64_t>(s.w, 0);
    s.h = std::max<int64_t>(s.h, 0);
    // Comparing with the ratio of the minimum shows which side falls short first. Raising that
    // side and deriving the other from the bound brings both up to their minimum, apart from
    // truncation.
    if (static_cast<__int128>(s.minH) * s.w < static_cast<__int128>(s.minW) * s.h)
    {
        if (s.w < s.minW && a != 0)
        {
            s.w = s.minW;
            s.h = static_cast<int64_t>(b * s.minW / a);
        }
    }
    else if (s.h < s.minH && b != 0)
    {
        s.h = s.minH;
        s.w = static_cast<int64_t>(a * s.minH / b);
    }
    // This comes last because the divisions above truncate and can leave the size just outside the
    // range. In the example 16 * 547 is below 9 * 974, so the height becomes 548.
    if (roundHeight && a != 0 && a * s.h < b * s.w)
        s.h = static_cast<int64_t>((b * s.w + a - 1) / a);
    if (!roundHeight && b != 0 && b * s.w < a * s.h)
        s.w = static_cast<int64_t>((a * s.h + b - 1) / b);
}

uint32_t Clamp32(int64_t v)
{
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

// Returns the ranges of window ratios that some layout can cover, in a slot owned by the maker.
// The slot is keyed by n and k alone, so changing the maker's aspect, crop or flags after a build
// would leave stale ranges. k must lie in 1..n.
QelLayoutSnapCacheSlot* SnapIntervals(QelLayoutMaker* maker, uint32_t n, uint32_t k)
{
    // Slots are packed as a triangle: n = 4, k = 2 uses 1 + 6 = 7, and n = k = 32 uses 527, the
    // last one.
    QelLayoutSnapCacheSlot* slot = &maker->snapCache[k - 1 + n * (n - 1) / 2];
    if (slot->count != 0)
        return slot;
    const QelLayoutList& list = _layoutTable[n];
    // A slot can hold a block and still have a count of 0, when no layout passed the filters; the
    // block is then reused.
    if (slot->intervals == nullptr)
    {
        // Each layout adds at most two intervals, one transposed and one normal, so append needs
        // no capacity check.
        const size_t bytes = sizeof(QelLayoutSnapInterval) * 2 * list.count;
        slot->intervals =
            static_cast<QelLayoutSnapInterval*>(QelAllocatorAllocate(maker->allocator, bytes));
        if (slot->intervals == nullptr)
            return slot; // not reported: the size stays as proposed
        slot->capacity = 2 * list.count;
    }
    const uint64_t aw = maker->aspectWidth, ah = maker->aspectHeight;
    const uint64_t kw = maker->keptWidth, kh = maker->keptHeight;
    auto append = [&](QelLayoutSnapBound lower, QelLayoutSnapBound upper)
    {
        if (slot->count > 0)
        {
            QelLayoutSnapInterval& last = slot->intervals[slot->count - 1];
            // Only the last interval is examined, so the ranges must arrive in rising order of
            // their lower bounds. Ranges 1.2 to 1.8 and 1.6 to 2.4 become 1.2 to 2.4; a range
            // inside the last one adds nothing.
            if (RatioLessEqual(lower.width, lower.height, last.upper.width, last.upper.height))
            {
                if (!RatioLessEqual(upper.width, upper.height, last.upper.width, last.upper.height))
                    last.upper = upper;
                return;
            }
        }
        slot->intervals[slot->count++] = {lower, upper};
    };
    auto passes = [&](const QelLayout& layout)
    { return !maker->equalSizes || QelLayoutHasEqualSizes(&layout, n, k); };
    // A transposed grid has the inverse ratio, so a table that rises in columns : rows gives
    // rising transposed ratios when walked backwards. The normal grids then follow in forward
    // order.
    for (uint32_t i = list.count; i-- > 0;)
    {
        const QelLayout& l = list.layouts[i];
        if (passes(l) && (!maker->strict || l.transposed))
            append(Bound(aw * kw * l.rows, ah * l.columns * 100),
                   Bound(aw * l.rows * 100, ah * kh * l.columns));
    }
    // For 16:9 tiles with 75 percent kept both ways, 2 columns and 1 row give 2400 : 900 to 3200 :
    // 675, about 2.67 to 4.74.
    for (uint32_t i = 0; i < list.count; ++i)
    {
        const QelLayout& l = list.layouts[i];
        if (passes(l) && (!maker->strict || l.normal))
            append(Bound(aw * kw * l.columns, ah * l.rows * 100),
                   Bound(aw * l.columns * 100, ah * kh * l.rows));
    }
    return slot;
}
} // namespace

bool QelLayoutHasEqualSizes(const QelLayout* layout, uint32_t n, uint32_t k)
{
    const QelLayoutTile* t = layout->tiles;
    // Each group is compared with its own first tile. When k equals n the second group is empty,
    // and the last test is skipped.
    for (uint32_t i = 1; i < k; ++i)
        if (t[i].size != t[0].size)
            return false;
    for (uint32_t i = k + 1; i < n; ++i)
        if (t[i].size != t[k].size)
            return false;
    return !(k > 0 && k < n && n != 2 && t[0].size == t[k].size);
}

QelLayoutMaker* QelLayoutMakerConstruct(QelLayoutMaker* maker, uint32_t aspectWidth,
                                        uint32_t aspectHeight, uint32_t cropWidthPercent,
                                        uint32_t cropHeightPercent, bool equalSizes, bool strict,
                                        bool exactFill, QelAllocator* allocator)
{
    // Zeroed slots have no block and a count of 0, which SnapIntervals reads as not yet built and
    // the destructor as nothing to free.
    std::memset(maker, 0, sizeof *maker);
    maker->aspectWidth = aspectWidth;
    maker->aspectHeight = aspectHeight;
    // A crop of 20 keeps 80 percent. The test for 100 and above prevents the unsigned subtraction
    // from wrapping.
    maker->keptWidth = cropWidthPercent >= 100 ? 0 : 100 - cropWidthPercent;
    maker->keptHeight = cropHeightPercent >= 100 ? 0 : 100 - cropHeightPercent;
    maker->equalSizes = equalSizes;
    maker->strict = strict;
    maker->exactFill = exactFill;
    maker->allocator = allocator;
    return maker;
}

void QelLayoutMakerDestruct(QelLayoutMaker* maker)
{
    // Each block goes back to the allocator with the size it was requested with, which is why the
    // slot records its capacity. Clearing the slot means a second call frees nothing.
    for (QelLayoutSnapCacheSlot& slot : maker->snapCache)
    {
        if (slot.intervals)
            QelAllocatorDeallocate(maker->allocator, slot.intervals,
                                   sizeof(QelLayoutSnapInterval) * slot.capacity);
        slot = {};
    }
}

bool QelLayoutMakerGetLayout(QelLayoutMaker* maker, uint32_t n, uint32_t k, uint32_t width,
                             uint32_t height, QelRectangle* outRects, uint32_t* outGroups)
{
    // The range test must come before the table is indexed.
    if (n == 0 || n > QEL_LAYOUT_MAX_TILES || _layoutTable[n].count == 0)
        return false;
    const QelLayoutList& list = _layoutTable[n];
    const uint32_t important = ImportantCount(n, k);

    const QelLayout* best = nullptr;
    bool bestTransposed = false, bestExact = false;
    uint64_t bestScore = 0, bestArea = 0;
    QelRectangle bestRect{};
    for (uint32_t i = 0; i < list.count; ++i)
    {
        const QelLayout& layout = list.layouts[i];
        if (maker->equalSizes && !QelLayoutHasEqualSizes(&layout, n, important))
            continue;
        for (bool transposed : {false, true})
        {
            if (maker->strict && !(transposed ? layout.transposed : layout.normal))
                continue;
            Frame f = {width,
                       height,
                       maker->aspectWidth,
                       maker->aspectHeight,
                       maker->keptWidth,
                       maker->keptHeight};
            // The transposed case is solved as a normal one in a mirrored area; the final loop
            // swaps the coordinates back.
            if (transposed)
            {
                std::swap(f.width, f.height);
                std::swap(f.aspectW, f.aspectH);
                std::swap(f.keptW, f.keptH);
            }
            bool covers;
            const QelRectangle rect = Fit(f, layout.columns, layout.rows, &covers);
            // An exact candidate needs the area to be covered, the layout to be marked as filling
            // its grid, and the maker to ask for it. Without exactFill this stays false, and the
            // score decides alone.
            const bool exact = covers && maker->exactFill && layout.fills;
            const uint64_t fw = static_cast<uint32_t>(rect.maxX - rect.minX);
            const uint64_t fh = static_cast<uint32_t>(rect.maxY - rect.minY);
            const uint64_t s = layout.tiles[important - 1].size;
            // The score is the area of the last important tile. In a 1280 by 720 rectangle, size 2
            // in a 4 by 4 grid gives 640 * 360 = 230400.
            uint64_t score = (fw * s / layout.columns) * (s * fh / layout.rows);
            if (important < n)
            {
                // The last tile's area counts for a tenth, so it mostly separates layouts whose
                // important tiles are about equal. A size of 1 in that example adds 5760.
                const uint64_t last = layout.tiles[n - 1].size;
                score += (fw * last / layout.columns) * (last * fh / layout.rows) / 10;
            }
            const uint64_t area = fw * fh;
            // Exact fill outranks the score, and the score outranks the total area. On a full tie
            // the earlier candidate stays: table order, with normal before transposed.
            const bool better = best == nullptr || (exact && !bestExact) ||
                                (exact == bestExact &&
                                 (score > bestScore || (score == bestScore && area > bestArea)));
            if (better)
            {
                best = &layout;
                bestTransposed = transposed;
                bestExact = exact;
                bestScore = score;
                bestArea = area;
                bestRect = rect;
            }
        }
    }
    if (best == nullptr)
        return false;

    const int64_t l0 = bestRect.minX, t0 = bestRect.minY;
    const int64_t spanX = bestRect.maxX - bestRect.minX, spanY = bestRect.maxY - bestRect.minY;
    for (uint32_t i = 0; i < n; ++i)
    {
        const QelLayoutTile& t = best->tiles[i];
        // Edges are computed from grid lines rather than from a rounded tile size, so neighbours
        // share the same pixel edge. A span of 1000 over 3 columns puts the lines at 0, 333, 666
        // and 1000.
        const auto x0 = static_cast<int32_t>(l0 + t.x * spanX / best->columns);
        const auto x1 = static_cast<int32_t>(l0 + (t.x + t.size) * spanX / best->columns);
        const auto y0 = static_cast<int32_t>(t0 + t.y * spanY / best->rows);
        const auto y1 = static_cast<int32_t>(t0 + (t.y + t.size) * spanY / best->rows);
        // A transposed frame's columns run down the area.
        outRects[i] = bestTransposed ? QelRectangle{y0, x0, y1, x1} : QelRectangle{x0, y0, x1, y1};
    }
    if (outGroups)
    {
        outGroups[0] = 0;
        // The number rises whenever the size differs from the previous tile's: sizes 2, 2, 1, 1
        // give groups 0, 0, 1, 1.
        for (uint32_t i = 1; i < n; ++i)
            outGroups[i] = outGroups[i - 1] + (best->tiles[i].size != best->tiles[i - 1].size);
    }
    return true;
}

void QelLayoutMakerSnapResize(QelLayoutMaker* maker, uint32_t n, uint32_t k, uint32_t* width,
                              uint32_t* height, uint32_t refWidth, uint32_t refHeight,
                              uint32_t minWidth, uint32_t minHeight, uint32_t maxWidth,
                              uint32_t maxHeight, bool keepWidth, bool keepHeight)
{
    if (n == 0 || n > QEL_LAYOUT_MAX_TILES)
        return;
    // A count of 0 covers both a failed allocation and no qualifying layout; either way the
    // proposed size is left alone.
    const QelLayoutSnapCacheSlot* slot = SnapIntervals(maker, n, ImportantCount(n, k));
    if (slot->count == 0)
        return;
    const QelLayoutSnapInterval* iv = slot->intervals;
    const uint64_t w = *width, h = *height;

    if (!keepWidth && !keepHeight)
    {
        SnapSize s = {static_cast<int64_t>(w), static_cast<int64_t>(h), minWidth, minHeight};
        for (uint32_t i = 0; i < slot->count; ++i)
        {
            // The intervals rise, so the first lower bound above the size shows that it lies in
            // the gap before that interval. It moves to whichever edge of the gap is nearer in
            // angle.
            if (!RatioLessEqual(iv[i].lower.width, iv[i].lower.height, w, h))
            {
                if (i > 0 && Closeness(w, h, iv[i - 1].upper) > Closeness(w, h, iv[i].lower))
                    FixSize(s, iv[i - 1].upper, true);
                else
                    FixSize(s, iv[i].lower, false);
                *width = Clamp32(s.w);
                *height = Clamp32(s.h);
                return;
            }
            if (RatioLessEqual(w, h, iv[i].upper.width, iv[i].upper.height))
                return; // admissible as proposed
        }
        // The size is wider than every interval, so the last upper bound is the nearest edge.
        FixSize(s, iv[slot->count - 1].upper, true);
        *width = Clamp32(s.w);
        *height = Clamp32(s.h);
        return;
    }

    // The interval closest to the reference size.
    uint32_t chosen = 0;
    // Starting below 0 lets the first bound win even when its closeness is 0.
    long double closest = -1;
    for (uint32_t i = 0; i < slot->count; ++i)
        for (const QelLayoutSnapBound* b : {&iv[i].lower, &iv[i].upper})
        {
            const long double c = Closeness(refWidth, refHeight, *b);
            if (c > closest)
            {
                closest = c;
                chosen = i;
            }
        }
    const QelLayoutSnapBound& lo = iv[chosen].lower;
    const QelLayoutSnapBound& up = iv[chosen].upper;
    const bool belowLower = !RatioLessEqual(lo.width, lo.height, w, h);
    const bool aboveUpper = !RatioLessEqual(w, h, up.width, up.height);
    using U = unsigned __int128;
    uint64_t nw = w, nh = h;
    // With both flags set the width is the one kept. A window too wide gets a height rounded up,
    // one too tall a height rounded down, so both land inside the range: for width 1000, a 16 : 9
    // upper bound gives 563 and a 16 : 9 lower bound 562.
    if (keepWidth)
    {
        if (aboveUpper && !belowLower && up.width)
            nh = CeilDiv(U(w) * up.height, up.width);
        else if (belowLower && lo.width)
            nh = static_cast<uint64_t>(U(w) * lo.height / lo.width);
        // The height limits take precedence over the kept width. At the minimum height the width
        // becomes the narrowest the range allows, and at the maximum height the widest.
        if (nh < minHeight && lo.height)
        {
            nh = minHeight;
            nw = CeilDiv(U(minHeight) * lo.width, lo.height);
        }
        else if (nh > maxHeight && up.height)
        {
            nh = maxHeight;
            nw = static_cast<uint64_t>(U(maxHeight) * up.width / up.height);
        }
    }
    else
    {
        // Mirrors the case above with the height kept: the width is rounded down at the upper
        // bound and up at the lower one, again towards the inside of the range.
        if (aboveUpper && !belowLower && up.height)
            nw = static_cast<uint64_t>(U(h) * up.width / up.height);
        else if (belowLower && lo.height)
            nw = CeilDiv(U(h) * lo.width, lo.height);
        // Here the height gives way to the width limits: the minimum width takes the smallest
        // height in the range, the maximum width the largest. The zero tests protect the
        // divisions.
        if (nw < minWidth && up.width)
        {
            nw = minWidth;
            nh = CeilDiv(U(minWidth) * up.height, up.width);
        }
        else if (nw > maxWidth && lo.width)
        {
            nw = maxWidth;
            nh = static_cast<uint64_t>(U(maxWidth) * lo.height / lo.width);
        }
    }
    *width = Clamp32(static_cast<int64_t>(std::min<uint64_t>(nw, INT64_MAX)));
    *height = Clamp32(static_cast<int64_t>(std::min<uint64_t>(nh, INT64_MAX)));
}
