// The headless back end of the window layer: windows live in memory, every
// call is recorded as a line of text, and tests inject native input.
#ifndef QEL_PLATFORM_WINDOW_TESTING_H
#define QEL_PLATFORM_WINDOW_TESTING_H

#include <string>
#include <vector>

#include "QelWindow.h"

extern const QelWindowOps kQelWindowVirtualOps;

// Chooses the headless back end and forgets every window and call. The main
// screen becomes 1440 x 900 and the pixel scale 1.
void QelWindowVirtualReset();
void QelWindowVirtualSetMainScreen(int32_t width, int32_t height); // 0 x 0: no screen
void QelWindowVirtualSetPixelScale(uint32_t scale);
// Decorations of headless top-level windows: a title bar this many rows high.
constexpr int32_t kQelWindowVirtualTitleBar = 22;

// The calls since the last reset, one line each, such as
// "create 1 'Caption' 10,20 640x480", "frame 1 0,0 320x240", "show 1".
std::vector<std::string> QelWindowVirtualCalls();
void QelWindowVirtualClearCalls();

// State of a live view; false for an unknown view.
bool QelWindowVirtualGetFrame(QelNativeView view, QelNativeRect* frame);
bool QelWindowVirtualIsVisible(QelNativeView view);
QelNativeView QelWindowVirtualGetParent(QelNativeView view);
size_t QelWindowVirtualLiveViews();

// Hands an event to the view's sink on the calling thread; false for an
// unknown view. A RESIZED event also becomes the view's frame and client size.
bool QelWindowVirtualInject(QelNativeView view, const QelNativeEvent* event);

#endif
