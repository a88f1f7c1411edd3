#pragma once
// The picture type of the pipeline: an I420 image of a full-size luma plane
// and two half-size chroma planes. Chroma is allocated for ceil(W/2) x
// ceil(H/2) pixels and reports floor(W/2) x floor(H/2), so the storage of an
// odd-sized picture has room for one more chroma column and row than it
// shows. Copies share the three planes; writers make the image exclusive.
#include <cstdint>

#include "QelPlane.h"

struct QelYuv420Image
{
    QelPlane y;
    QelPlane u;
    QelPlane v;
};

// Each constructor returns the image, or NULL with no plane left allocated.
QelYuv420Image* QelYuv420ImageConstructDefault(QelYuv420Image* image, QelAllocator* allocator);
// Luma rows padded to multiples of 64 bytes, chroma rows to 32, no border.
QelYuv420Image* QelYuv420ImageConstruct(QelYuv420Image* image, QelUint width, QelUint height,
                                        QelAllocator* planarAllocator, QelAllocator* allocator);
// Codec pictures: bordered planes without row alignment.
QelYuv420Image* QelYuv420ImageConstruct_(QelYuv420Image* image, QelUint width, QelUint height,
                                         QelUint lumaBorder, QelUint chromaBorder,
                                         QelAllocator* planarAllocator, QelAllocator* allocator);
QelYuv420Image* QelYuv420ImageConstructFromPlanes(QelYuv420Image* image, const QelPlane* y,
                                                  const QelPlane* u, const QelPlane* v);
QelYuv420Image* QelYuv420ImageConstructCopy(QelYuv420Image* image, const QelYuv420Image* other);
QelYuv420Image* QelYuv420ImageAssign(QelYuv420Image* image, const QelYuv420Image* other);
void QelYuv420ImageDestruct(QelYuv420Image* image);

bool QelYuv420ImageIsExclusive(const QelYuv420Image* image);
// Y, then U, then V; stops at the first failure (the planes made exclusive
// before it stay so, which changes nothing a sharer sees).
bool QelYuv420ImageMakeExclusive(QelYuv420Image* image);
bool QelYuv420ImageMakeExclusiveWithoutMemCpy(QelYuv420Image* image);

QelPlane* QelYuv420ImageGetY(QelYuv420Image* image);
QelPlane* QelYuv420ImageGetU(QelYuv420Image* image);
QelPlane* QelYuv420ImageGetV(QelYuv420Image* image);
const QelPlane* QelYuv420ImageGetYConst(const QelYuv420Image* image);
const QelPlane* QelYuv420ImageGetUConst(const QelYuv420Image* image);
const QelPlane* QelYuv420ImageGetVConst(const QelYuv420Image* image);
uint8_t* QelYuv420ImageGetStartPixelY(const QelYuv420Image* image);
uint8_t* QelYuv420ImageGetStartPixelU(const QelYuv420Image* image);
uint8_t* QelYuv420ImageGetStartPixelV(const QelYuv420Image* image);
QelUint64 QelYuv420ImageGetPitchY(const QelYuv420Image* image);
QelUint64 QelYuv420ImageGetPitchU(const QelYuv420Image* image);
QelUint64 QelYuv420ImageGetPitchV(const QelYuv420Image* image);
QelUint64 QelYuv420ImageGetWidth(const QelYuv420Image* image);
QelUint64 QelYuv420ImageGetHeight(const QelYuv420Image* image);

// Crops in place to width x height at (x, y); a negative x or y centres the
// window on that axis. x and y are rounded down to even values so the chroma
// window (width/2 x height/2 at x/2, y/2) stays aligned with the luma. False,
// nothing changed, when the window does not fit or a size is negative. The
// size is recorded in the shared plane records: crop only images you just made.
bool QelYuv420ImageCrop(QelYuv420Image* image, int32_t width, int32_t height, int32_t x, int32_t y);
