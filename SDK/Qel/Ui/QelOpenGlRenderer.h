#pragma once
// The OpenGL renderer of a window: created by the window's render thread on
// its first draw and called once per picture. Until it lands, a recording
// stand-in (StandIns/QelOpenGlRendererStandIn.cpp) serves the window.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelRectangle.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"

struct QelWindow;

struct QelOpenGlRenderer
{
    QelWindow* window;
    QelAllocator* allocator;
};

// Draw results: 1 drawn; any other value is a failure.
#define QEL_OPENGL_RENDERER_DRAWN 1

// NULL when the renderer cannot be set up for the window.
QelOpenGlRenderer* QelOpenGlRendererConstruct(QelOpenGlRenderer* renderer, QelWindow* window,
                                              QelAllocator* allocator);
void QelOpenGlRendererDestruct(QelOpenGlRenderer* renderer);
// Draws the picture into the image rectangle (client coordinates); an empty
// (0 x 0) picture clears the window.
int32_t QelOpenGlRendererRenderImage(QelOpenGlRenderer* renderer, const QelYuv420Image* image,
                                     const QelRectangle* rectangle);
