#pragma once
// The scene item that draws runs of text on one line, fitted into a
// rectangle with a margin of a tenth of its shorter side, over a plain or a
// four-corner gradient background. Fonts come from the scene's font cache.
// Every operation takes the label's mutex; the render thread draws while
// the owner changes the text, and a change shows from the next frame.
#include <cstdarg>
#include <cstdint>

#include "QelSceneItem.h"
#include "QelText.h"

// Justification values.
enum
{
    QEL_SCENE_LABEL_CENTRE = 0,
    QEL_SCENE_LABEL_LEFT = 1,
    QEL_SCENE_LABEL_RIGHT = 2, // and any other value
};

struct QelSceneLabel
{
    QelSceneItem item;
    QelMutex mutex;
    QelVector_QelText text;
    uint8_t backgroundColor[3];
    uint8_t backgroundOpacity;  // 0: no background
    uint8_t cornerColors[4][3]; // (x0,y0) (x1,y0) (x1,y1) (x0,y1)
    uint8_t cornerOpacities[4];
    bool gradient;
    uint32_t justification;
    double x0, y0, x1, y1, z;
};

// Where the text goes: its box (text plus margins) and the pen origin and
// scale of the runs.
struct QelSceneLabelBox
{
    double left, bottom, right, top;
};
struct QelSceneLabelOrigin
{
    double scale;
    double x, y;
};

QelSceneLabel* QelSceneLabelConstruct(QelSceneLabel* label, QelAllocator* allocator);
void QelSceneLabelDestruct(QelSceneLabel* label);
QelSceneItem* QelSceneLabelGetItem(QelSceneLabel* label);
QelSceneLabel* QelSceneLabelCastFromItem(QelSceneItem* item);

void QelSceneLabelSetText(QelSceneLabel* label, const QelText* runs, uint32_t count);
void QelSceneLabelAddText(QelSceneLabel* label, const QelText* run);
void QelSceneLabelClearText(QelSceneLabel* label);
// Into the last run; nothing without runs.
void QelSceneLabelSetTextFormatted(QelSceneLabel* label, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void QelSceneLabelSetBackgroundColor(QelSceneLabel* label, const uint8_t rgb[3]);
void QelSceneLabelSetBackgroundOpacity(QelSceneLabel* label, uint8_t opacity);
void QelSceneLabelSetBackgroundColors(QelSceneLabel* label, const uint8_t rgb0[3], uint8_t alpha0,
                                      const uint8_t rgb1[3], uint8_t alpha1, const uint8_t rgb2[3],
                                      uint8_t alpha2, const uint8_t rgb3[3], uint8_t alpha3);
void QelSceneLabelSetJustification(QelSceneLabel* label, uint32_t value);
void QelSceneLabelSetRect(QelSceneLabel* label, double x0, double y0, double x1, double y1,
                          double z);

// False when a run's font cannot be had (the label is then neither drawn
// nor picked). Glyph objects are built in the scene's font cache: call it on
// the drawing thread.
bool QelSceneLabelLocateText(QelSceneLabel* label, QelScene* scene, QelSceneLabelBox* box,
                             QelSceneLabelOrigin* origin);
