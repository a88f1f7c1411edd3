/*
 * Keeps a rectangle as its two corners and derives the size by subtraction. Setters, moves and
 * resizes that take a size reuse the constructors on an existing rectangle, which works because
 * these write all four fields. Nothing here forces the maximum corner to lie beyond the minimum,
 * so callers must pass ordered corners and sizes that are not negative. Intersecting and fitting
 * to an aspect ratio are the only operations with real arithmetic.
 */
#include "QelRectangle.h"

#include <algorithm>

// The sums are plain 32-bit ones and must fit: x 10, y 20, width 30, height 40 is stored as {10,
// 20, 40, 60}.
QelRectangle* QelRectangleConstruct(QelRectangle* rect, int32_t x, int32_t y, int32_t width,
                                    int32_t height)
{
    *rect = {x, y, x + width, y + height};
    return rect;
}

QelRectangle* QelRectangleConstructMinAndSize(QelRectangle* rect, int32_t x, int32_t y,
                                              int32_t width, int32_t height)
{
    return QelRectangleConstruct(rect, x, y, width, height);
}

QelRectangle* QelRectangleConstructMinAndMax(QelRectangle* rect, int32_t left, int32_t top,
                                             int32_t right, int32_t bottom)
{
    *rect = {left, top, right, bottom};
    return rect;
}

// Anchored at the maximum corner: right 40, bottom 60, width 30, height 40 gives {10, 20, 40, 60}.
QelRectangle* QelRectangleConstructMaxAndSize(QelRectangle* rect, int32_t right, int32_t bottom,
                                              int32_t width, int32_t height)
{
    *rect = {right - width, bottom - height, right, bottom};
    return rect;
}

QelRectangle* QelRectangleConstructDefault(QelRectangle* rect)
{
    // The fields must be set before they are read.
    return rect;
}

QelRectangle* QelRectangleConstructCopy(QelRectangle* rect, const QelRectangle* other)
{
    *rect = *other;
    return rect;
}

QelRectangle* QelRectangleAssign(QelRectangle* rect, const QelRectangle* other)
{
    *rect = *other;
    return rect;
}

void QelRectangleDestruct(QelRectangle*) {}

bool QelRectangleEqual(const QelRectangle* a, const QelRectangle* b)
{
    // Compares corners, not areas, so two empty rectangles at different places are unequal.
    return a->minX == b->minX && a->minY == b->minY && a->maxX == b->maxX && a->maxY == b->maxY;
}

int32_t QelRectangleGetMinX(const QelRectangle* rect)
{
    return rect->minX;
}
int32_t QelRectangleGetLeft(const QelRectangle* rect)
{
    return rect->minX;
}
int32_t QelRectangleGetMinY(const QelRectangle* rect)
{
    return rect->minY;
}
int32_t QelRectangleGetTop(const QelRectangle* rect)
{
    return rect->minY;
}
int32_t QelRectangleGetMaxX(const QelRectangle* rect)
{
    return rect->maxX;
}
int32_t QelRectangleGetRight(const QelRectangle* rect)
{
    return rect->maxX;
}
int32_t QelRectangleGetMaxY(const QelRectangle* rect)
{
    return rect->maxY;
}
int32_t QelRectangleGetBottom(const QelRectangle* rect)
{
    return rect->maxY;
}
int32_t QelRectangleGetWidth(const QelRectangle* rect)
{
    // Negative when maxX lies below minX.
    return rect->maxX - rect->minX;
}
int32_t QelRectangleGetHeight(const QelRectangle* rect)
{
    return rect->maxY - rect->minY;
}

void QelRectangleSetLeft(QelRectangle* rect, int32_t left)
{
    // Moves this edge alone, so the width changes: left 15 on {10, 20, 40, 60} leaves a width of
    // 25.
    rect->minX = left;
}
void QelRectangleSetTop(QelRectangle* rect, int32_t top)
{
    rect->minY = top;
}
void QelRectangleSetRight(QelRectangle* rect, int32_t right)
{
    rect->maxX = right;
}
void QelRectangleSetBottom(QelRectangle* rect, int32_t bottom)
{
    rect->maxY = bottom;
}

void QelRectangleSetMin(QelRectangle* rect, int32_t x, int32_t y)
{
    rect->minX = x;
    rect->minY = y;
}

void QelRectangleSetMax(QelRectangle* rect, int32_t x, int32_t y)
{
    rect->maxX = x;
    rect->maxY = y;
}

void QelRectangleSetMinAndMax(QelRectangle* rect, int32_t left, int32_t top, int32_t right,
                              int32_t bottom)
{
    QelRectangleConstructMinAndMax(rect, left, top, right, bottom);
}

void QelRectangleSetMinAndSize(QelRectangle* rect, int32_t x, int32_t y, int32_t width,
                               int32_t height)
{
    QelRectangleConstruct(rect, x, y, width, height);
}

void QelRectangleSetMaxAndSize(QelRectangle* rect, int32_t right, int32_t bottom, int32_t width,
                               int32_t height)
{
    QelRectangleConstructMaxAndSize(rect, right, bottom, width, height);
}

void QelRectangleSetWidth(QelRectangle* rect, int32_t width)
{
    // Measured from the current minX, so set the left edge first; moving it afterwards changes the
    // width again.
    rect->maxX = rect->minX + width;
}
void QelRectangleSetHeight(QelRectangle* rect, int32_t height)
{
    rect->maxY = rect->minY + height;
}

void QelRectangleMoveToMin(QelRectangle* rect, int32_t x, int32_t y)
{
    // The old size is computed for the arguments before the constructor overwrites the fields.
    // {10, 20, 40, 60} moved to (0, 0) becomes {0, 0, 30, 40}.
    QelRectangleConstruct(rect, x, y, QelRectangleGetWidth(rect), QelRectangleGetHeight(rect));
}

void QelRectangleMoveTo(QelRectangle* rect, int32_t x, int32_t y)
{
    QelRectangleMoveToMin(rect, x, y);
}

void QelRectangleMoveToMax(QelRectangle* rect, int32_t x, int32_t y)
{
    QelRectangleConstructMaxAndSize(rect, x, y, QelRectangleGetWidth(rect),
                                    QelRectangleGetHeight(rect));
}

void QelRectangleResizeFromMin(QelRectangle* rect, int32_t width, int32_t height)
{
    QelRectangleConstruct(rect, rect->minX, rect->minY, width, height);
}

void QelRectangleResizeFromMax(QelRectangle* rect, int32_t width, int32_t height)
{
    // The corner is passed by value and so survives the overwrite: {10, 20, 40, 60} resized to 10
    // by 10 becomes {30, 50, 40, 60}.
    QelRectangleConstructMaxAndSize(rect, rect->maxX, rect->maxY, width, height);
}

bool QelRectangleContains(const QelRectangle* rect, int32_t x, int32_t y)
{
    // With both edges counted, minX 10 and maxX 40 admit 31 values of x, and an empty rectangle
    // still contains its own corner.
    return rect->minX <= x && x <= rect->maxX && rect->minY <= y && y <= rect->maxY;
}

void QelRectangleIntersect(const QelRectangle* a, const QelRectangle* b, QelRectangle* out)
{
    // The result is complete before out is written, so out may be a or b. For x ranges 0..10 and
    // 20..30, left is 20 and the smaller right edge 10 is raised to 20, giving width 0 rather than
    // -10.
    const int32_t left = std::max(a->minX, b->minX);
    const int32_t top = std::max(a->minY, b->minY);
    *out = {left, top, std::max(std::min(a->maxX, b->maxX), left),
            std::max(std::min(a->maxY, b->maxY), top)};
}

void QelRectangleResizeToAspectRatio(QelRectangle* rect, uint32_t a, uint32_t b, bool fit)
{
    // Also keeps the divisions below from dividing by zero.
    if (a == 0 || b == 0)
        return;
    // Products in 64 bits: the same results as 32-bit arithmetic for window
    // sizes, without wrapping for large grids and crop factors.
    const uint64_t w = static_cast<uint32_t>(rect->maxX - rect->minX);
    // Sizes are read as unsigned, so the corners must be in order: a height of -1 would count as
    // 4294967295.
    const uint64_t h = static_cast<uint32_t>(rect->maxY - rect->minY);
    // Cross-multiplied test for "narrower than a : b", without rounding. A narrow rectangle keeps
    // its width when fitting and its height when covering; a wide one does the reverse. If the
    // ratio already matches, either branch computes the old size again.
    if ((w * b < h * a) == fit)
    {
        // Fitting {0, 0, 100, 100} to 16 : 9 gives height 900 / 16 = 56, then minY 22 and maxY 78.
        const auto height = static_cast<int32_t>(w * b / a);
        // The sum of the edges is twice the centre and is formed in 64 bits so that it cannot
        // overflow.
        rect->minY = static_cast<int32_t>((int64_t{rect->minY} + rect->maxY - height) / 2);
        rect->maxY = rect->minY + height;
    }
    else
    {
        // Covering with the same square gives width 1600 / 9 = 177, then minX -77 / 2 = -38 and
        // maxX 139.
        const auto width = static_cast<int32_t>(h * a / b);
        rect->minX = static_cast<int32_t>((int64_t{rect->minX} + rect->maxX - width) / 2);
        rect->maxX = rect->minX + width;
    }
}
