#pragma once
// Test hooks of the user-interface module.
#include <cstdint>

#include "SDK/Qel/Os/QelTime.h"

// Replaces the render threads' sleeps (the lip-sync poll and the smoothness
// sleep) so that pacing runs on the manual clock; NULL restores real sleeps.
typedef void (*QelWindowSleepFn)(QelTime nanoseconds);
void QelWindowSetSleepHookForTesting(QelWindowSleepFn hook);

// Replaces the window's OpenGL renderer (construction, drawing, destruction)
// so that tests of the window's queue and thread see every draw without an
// OpenGL implementation; NULL restores the renderer.
struct QelOpenGlRenderer;
struct QelWindow;
struct QelYuv420Image;
struct QelRectangle;
struct QelAllocator;
struct QelOpenGlRendererHooks
{
    QelOpenGlRenderer* (*construct)(QelOpenGlRenderer* renderer, QelWindow* window,
                                    QelAllocator* allocator);
    void (*destruct)(QelOpenGlRenderer* renderer);
    int32_t (*render)(QelOpenGlRenderer* renderer, const QelYuv420Image* image,
                      const QelRectangle* rectangle);
};
void QelOpenGlRendererSetHooksForTesting(const QelOpenGlRendererHooks* hooks);
