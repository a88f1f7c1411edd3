#pragma once
// The scene item that shows video: frames go through a lip-sync image buffer
// and are drawn inside a rectangle, scaled (fill, fit, native or integer),
// zoomed and scrolled, optionally mirrored and clipped to a shape, over a
// background and inside an optional border.
//
// Frames arrive from any thread through QelVideoScreenSetImage (the image
// buffer has its own lock); every other operation takes the screen's mutex,
// and changes show from the next frame.
#include <cstdint>

#include "QelOpenGlScene.h"
#include "QelSceneItem.h"
#include "QelShape.h"
#include "SDK/Qel/Video/Common/QelVideoBuffer.h"

// Image scaling modes.
enum
{
    QEL_VIDEO_SCREEN_FILL = 0,    // covers the rectangle, cropped
    QEL_VIDEO_SCREEN_FIT = 1,     // inside the rectangle, with bars
    QEL_VIDEO_SCREEN_NATIVE = 2,  // one picture pixel per scene unit (and any other value)
    QEL_VIDEO_SCREEN_INTEGER = 3, // the largest whole multiple that fits, at least 1
};

struct QelVideoScreen
{
    QelSceneItem item;
    QelMutex mutex;
    uint32_t imageScaling;
    bool mirrored;
    uint8_t backgroundColor[3];
    uint8_t backgroundOpacity;
    bool borderShown;
    uint8_t borderColor[3];
    uint8_t borderOpacity;
    double borderWidth;
    QelShape* shape; // unit-square shape with Contains, not owned; NULL: the rectangle
    double x0, y0, x1, y1, z;
    double scrollX, scrollY; // 0..1
    double overflowX, overflowY;
    double zoom;
    QelVideoBuffer imageBuffer;
    QelVideoFrame currentFrame;
    QelOpenGlSceneTexture* texture;
    bool textureStale; // the texture does not hold the current frame
    // What a pixel-sized texture was made of and for: the crop {x, y,
    // width, height} and the pixels {width, height}.
    uint32_t pixelSized[6];
    QelAllocator* allocator;
};

QelVideoScreen* QelVideoScreenConstruct(QelVideoScreen* screen, QelAllocator* allocator);
// Remove the screen from its scene first, so that its GL names are handed on.
void QelVideoScreenDestruct(QelVideoScreen* screen);
QelSceneItem* QelVideoScreenGetItem(QelVideoScreen* screen);
QelVideoScreen* QelVideoScreenCastFromItem(QelSceneItem* item);

void QelVideoScreenSetRect(QelVideoScreen* screen, double x0, double y0, double x1, double y1,
                           double z);
void QelVideoScreenSetShape(QelVideoScreen* screen, QelShape* shape);
void QelVideoScreenSetImageScaling(QelVideoScreen* screen, uint32_t mode);
void QelVideoScreenSetImageMirrored(QelVideoScreen* screen, bool on);
void QelVideoScreenSetBackgroundColor(QelVideoScreen* screen, const uint8_t rgb[3]);
void QelVideoScreenSetBackgroundOpacity(QelVideoScreen* screen, uint8_t opacity);
void QelVideoScreenEnableBorder(QelVideoScreen* screen, bool on);
void QelVideoScreenSetBorderColor(QelVideoScreen* screen, const uint8_t rgb[3]);
void QelVideoScreenSetBorderOpacity(QelVideoScreen* screen, uint8_t opacity);
void QelVideoScreenSetBorderWidth(QelVideoScreen* screen, double width);
// Each clamped to 0..1.
void QelVideoScreenSetScrollPosition(QelVideoScreen* screen, double x, double y);
// In scene units, relative to how far the zoomed picture exceeds the rectangle.
void QelVideoScreenScroll(QelVideoScreen* screen, double dx, double dy);
// Multiplies the zoom; it is kept between the smallest useful zoom and 4
// when drawn.
void QelVideoScreenZoom(QelVideoScreen* screen, double factor);

// Any thread; no screen lock.
void QelVideoScreenSetImage(QelVideoScreen* screen, const QelVideoFrame* frame);
// Nanoseconds.
void QelVideoScreenSetImageBufferThresholds(QelVideoScreen* screen, QelTime minimumDelay,
                                            QelTime maximumDelay);
// The background shows from the next frame until a new picture arrives.
void QelVideoScreenClearImage(QelVideoScreen* screen);
void QelVideoScreenSetDebugLabel(QelVideoScreen* screen, const char* text);
// Copies the buffer's statistics into info (a constructed record).
QelVideoBufferDebugInfo* QelVideoScreenGetDebugInfo(QelVideoScreen* screen,
                                                    QelVideoBufferDebugInfo* info);
