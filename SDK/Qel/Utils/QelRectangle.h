#pragma once
// Integer rectangles {left, top, right, bottom}: width = right - left,
// height = bottom - top.
#include <cstdint>

struct QelRectangle
{
    int32_t minX; // left
    int32_t minY; // top
    int32_t maxX; // right
    int32_t maxY; // bottom
};

QelRectangle* QelRectangleConstruct(QelRectangle* rect, int32_t x, int32_t y, int32_t width,
                                    int32_t height);
QelRectangle* QelRectangleConstructMinAndSize(QelRectangle* rect, int32_t x, int32_t y,
                                              int32_t width, int32_t height);
QelRectangle* QelRectangleConstructMinAndMax(QelRectangle* rect, int32_t left, int32_t top,
                                             int32_t right, int32_t bottom);
QelRectangle* QelRectangleConstructMaxAndSize(QelRectangle* rect, int32_t right, int32_t bottom,
                                              int32_t width, int32_t height);
QelRectangle* QelRectangleConstructDefault(QelRectangle* rect); // leaves the fields
QelRectangle* QelRectangleConstructCopy(QelRectangle* rect, const QelRectangle* other);
QelRectangle* QelRectangleAssign(QelRectangle* rect, const QelRectangle* other);
void QelRectangleDestruct(QelRectangle* rect);
bool QelRectangleEqual(const QelRectangle* a, const QelRectangle* b);

int32_t QelRectangleGetMinX(const QelRectangle* rect);
int32_t QelRectangleGetLeft(const QelRectangle* rect);
int32_t QelRectangleGetMinY(const QelRectangle* rect);
int32_t QelRectangleGetTop(const QelRectangle* rect);
int32_t QelRectangleGetMaxX(const QelRectangle* rect);
int32_t QelRectangleGetRight(const QelRectangle* rect);
int32_t QelRectangleGetMaxY(const QelRectangle* rect);
int32_t QelRectangleGetBottom(const QelRectangle* rect);
int32_t QelRectangleGetWidth(const QelRectangle* rect);
int32_t QelRectangleGetHeight(const QelRectangle* rect);

void QelRectangleSetLeft(QelRectangle* rect, int32_t left);
void QelRectangleSetTop(QelRectangle* rect, int32_t top);
void QelRectangleSetRight(QelRectangle* rect, int32_t right);
void QelRectangleSetBottom(QelRectangle* rect, int32_t bottom);
void QelRectangleSetMin(QelRectangle* rect, int32_t x, int32_t y);
void QelRectangleSetMax(QelRectangle* rect, int32_t x, int32_t y);
void QelRectangleSetMinAndMax(QelRectangle* rect, int32_t left, int32_t top, int32_t right,
                              int32_t bottom);
void QelRectangleSetMinAndSize(QelRectangle* rect, int32_t x, int32_t y, int32_t width,
                               int32_t height);
void QelRectangleSetMaxAndSize(QelRectangle* rect, int32_t right, int32_t bottom, int32_t width,
                               int32_t height);
// Keep the minimum corner, move the maximum.
void QelRectangleSetWidth(QelRectangle* rect, int32_t width);
void QelRectangleSetHeight(QelRectangle* rect, int32_t height);

// Move keeping the size: the minimum (MoveToMin, MoveTo) or maximum corner to (x, y).
void QelRectangleMoveToMin(QelRectangle* rect, int32_t x, int32_t y);
void QelRectangleMoveTo(QelRectangle* rect, int32_t x, int32_t y);
void QelRectangleMoveToMax(QelRectangle* rect, int32_t x, int32_t y);
// Resize keeping the minimum or the maximum corner.
void QelRectangleResizeFromMin(QelRectangle* rect, int32_t width, int32_t height);
void QelRectangleResizeFromMax(QelRectangle* rect, int32_t width, int32_t height);

// Edges included.
bool QelRectangleContains(const QelRectangle* rect, int32_t x, int32_t y);
// Rectangles that do not overlap give an empty rectangle at the corner of
// the larger minimums.
void QelRectangleIntersect(const QelRectangle* a, const QelRectangle* b, QelRectangle* out);
// Resizes about the centre to a : b; fit true shrinks into the old bounds,
// false grows to cover them. Nothing when a or b is 0.
void QelRectangleResizeToAspectRatio(QelRectangle* rect, uint32_t a, uint32_t b, bool fit);
