#pragma once
// A box of text laid over a window's picture, in percent of the window's
// client area. The window keeps copies of its labels; the renderer draws
// them after every picture.
#include <cstdint>

#include "QelText.h"

struct QelLabel
{
    int32_t x; // percent of the client width
    int32_t y; // percent of the client height, from the top
    int32_t width;
    int32_t height;
    QelTextColor backgroundColor;
    uint8_t backgroundOpacity; // 0: no background rectangle
    int32_t justification;     // 1 left, 0 centre, other right
    QelVector_QelText texts;   // drawn one after the other on one line
    void* userData;
    QelAllocator* allocator;
};

QelLabel* QelLabelConstruct(QelLabel* label, int32_t x, int32_t y, int32_t width, int32_t height,
                            QelAllocator* allocator);
QelLabel* QelLabelConstructCopy(QelLabel* label, const QelLabel* other);
QelLabel* QelLabelAssign(QelLabel* label, const QelLabel* other);
void QelLabelDestruct(QelLabel* label);
bool QelLabelEqual(const QelLabel* a, const QelLabel* b);
bool QelLabelLess(const QelLabel* a, const QelLabel* b);
// Appends a copy of the run; false when that fails.
bool QelLabelAddText(QelLabel* label, const QelText* text);

QEL_VECTOR_DECLARE(QelLabel)
