#pragma once
// A recording renderer for the window tests, put in place of the OpenGL
// renderer through its test hooks: every draw is recorded, results are
// scripted, and a gate can hold the render thread inside a draw.
#include <cstdint>
#include <vector>

#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelRectangle.h"

struct QelWindow;

struct QelOpenGlRendererDraw
{
    QelWindow* window;
    uint32_t width;
    uint32_t height;
    QelRectangle rectangle;
    uint8_t firstLumaByte; // identifies test pictures (0 for an empty picture)
    uint8_t lastLumaByte;  // the last pixel of the first row
    const uint8_t* luma;   // which pixels were drawn
};

// Puts the recorder in place of the renderer (QelOpenGlRendererSetHooksForTesting
// with NULL takes it out), forgets the draws, opens the gate, and makes
// constructions succeed and draws return 1.
void QelOpenGlRendererResetForTesting();
std::vector<QelOpenGlRendererDraw> QelOpenGlRendererDrawsForTesting();
size_t QelOpenGlRendererConstructionsForTesting();
void QelOpenGlRendererSetResultForTesting(int32_t result);
void QelOpenGlRendererFailConstructionForTesting(bool fail);
// Closed: a draw waits inside the renderer until the gate opens again.
void QelOpenGlRendererSetGateForTesting(bool open);
// Waits (real time, at most `timeout`) until at least n draws were made.
bool QelOpenGlRendererWaitForDrawsForTesting(size_t n, QelTime timeout);
// Waits until a draw for the window is held at the closed gate.
bool QelOpenGlRendererWaitAtGateForTesting(QelWindow* window, QelTime timeout);
