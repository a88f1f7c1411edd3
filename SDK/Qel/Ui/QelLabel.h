#pragma once
// A box of text laid over a window's picture, in percent of the window's
// client area. The window keeps copies of its labels; the renderer draws
// them after every picture.
#include <cstdint>

#include "SDK/Qel/Os/QelDataBuffer.h"
#include "QelText.h"

// The renderer's texture of a label's background image.
struct QelOpenGlRendererLabelTex;

struct QelLabel
{
    int32_t x; // percent of the client width
    int32_t y; // percent of the client height, from the top
    int32_t width;
    int32_t height;
    QelTextColor backgroundColor;
    QelDataBuffer backgroundImage; // RGBA, rows from the top; shared by copies
    uint32_t backgroundImageWidth; // 0: no image
    uint32_t backgroundImageHeight;
    int32_t imageParameter;           // stored, not read
    int32_t backgroundImageAlignment; // 0 left or top, 1 centre, 2 right or bottom
    int32_t secondAlignment;          // stored, not read
    uint8_t backgroundOpacity;        // 0: no background rectangle
    int32_t justification;            // 1 left, 0 centre, other right
    QelVector_QelText texts;          // drawn one after the other on one line
    // The renderer's cached texture of the background image; every copy
    // starts without one.
    QelOpenGlRendererLabelTex* texture;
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

// Copies width x height RGBA pixels (rows from the top); the label stays as
// it was when the copy cannot be allocated.
void QelLabelSetBackgroundImage(QelLabel* label, const uint8_t* rgba, uint32_t width,
                                uint32_t height, int32_t parameter);
void QelLabelSetPosition(QelLabel* label, int32_t x, int32_t y);
void QelLabelSetSize(QelLabel* label, int32_t width, int32_t height);
void QelLabelSetBackgroundColor(QelLabel* label, QelTextColor color);
void QelLabelSetBackgroundOpacity(QelLabel* label, uint8_t opacity);
void QelLabelSetJustification(QelLabel* label, int32_t justification);
void QelLabelSetUserData(QelLabel* label, void* userData);
void* QelLabelGetUserData(const QelLabel* label);
int32_t QelLabelGetXPosition(const QelLabel* label);
int32_t QelLabelGetYPosition(const QelLabel* label);
int32_t QelLabelGetWidth(const QelLabel* label);
int32_t QelLabelGetHeight(const QelLabel* label);
QelTextColor QelLabelGetBackgroundColor(const QelLabel* label);
uint8_t QelLabelGetBackgroundOpacity(const QelLabel* label);
int32_t QelLabelGetJustification(const QelLabel* label);
QelVector_QelText* QelLabelGetText(QelLabel* label);
const QelVector_QelText* QelLabelGetTextConst(const QelLabel* label);

// Appends a copy of the run; false when that fails.
bool QelLabelAddText(QelLabel* label, const QelText* text);
void QelLabelClearText(QelLabel* label);
// Replaces the runs by copies of these; false (runs unchanged) when that fails.
bool QelLabelSetText(QelLabel* label, const QelText* texts, size_t count);

QEL_VECTOR_DECLARE(QelLabel)
