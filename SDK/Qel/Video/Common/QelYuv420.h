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
// Makes a constructed (or destructed) image a width x height picture laid
// out as QelYuv420ImageConstruct lays it out: its own planes are kept when no
// other holder shares them and their buffers already have that layout (a
// picture built at that size, cropped or not), so a stream of same-sized
// pictures needs no new memory; otherwise they are released and new ones
// built. Pixels are not initialised. NULL, with the image destructed, when
// new planes cannot be built.
QelYuv420Image* QelYuv420ImageReconstruct(QelYuv420Image* image, QelUint width, QelUint height,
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

// ---------------------------------------------------------------- copies and geometry
// A negative height of caller memory means its rows are stored bottom-up: the
// picture's top row is the last row in memory. Chroma is floor(W/2) x
// floor(H/2); the V plane is read with the chroma pitch of U (the V pitch
// argument is ignored, as callers hand the same value).

// Builds a |width| x |height| image and copies the three planes into it.
QelYuv420Image* QelYuv420ImageConstructFromBuffers(QelYuv420Image* image, const uint8_t* y,
                                                   int32_t yPitch, const uint8_t* u,
                                                   int32_t chromaPitch, const uint8_t* v,
                                                   int32_t vPitch, int32_t width, int32_t height,
                                                   QelAllocator* planarAllocator,
                                                   QelAllocator* allocator);
// Builds a targetWidth x targetHeight image and resizes the source planes into
// it with the fast I420 resizer. NULL only when the image cannot be built.
QelYuv420Image* QelYuv420ImageConstructFromBuffersAndResize(
    QelYuv420Image* image, int32_t targetWidth, int32_t targetHeight, const uint8_t* y,
    int32_t yPitch, const uint8_t* u, int32_t chromaPitch, const uint8_t* v, int32_t vPitch,
    int32_t sourceWidth, int32_t sourceHeight, QelAllocator* planarAllocator,
    QelAllocator* allocator);
// Copies an I420 picture between caller planes.
void QelI420Copy(const uint8_t* srcY, int32_t srcYPitch, const uint8_t* srcU, int32_t srcUPitch,
                 const uint8_t* srcV, int32_t srcVPitch, uint8_t* dstY, uint32_t dstYPitch,
                 uint8_t* dstU, uint32_t dstUPitch, uint8_t* dstV, uint32_t dstVPitch,
                 uint32_t width, int32_t height);

// The whole source into the whole destination (windowed-sinc resizer).
bool QelYuv420ImageResize(const QelYuv420Image* source, QelYuv420Image* destination,
                          QelAllocator* allocator);
// A source window into a destination window; chroma windows start at the
// halved origins. False when a window does not lie inside its image.
bool QelYuv420ImageResizeWithOffsets(const QelYuv420Image* source, uint32_t sourceX,
                                     uint32_t sourceY, uint32_t sourceWidth, uint32_t sourceHeight,
                                     QelYuv420Image* destination, uint32_t destinationX,
                                     uint32_t destinationY, uint32_t destinationWidth,
                                     uint32_t destinationHeight, QelAllocator* allocator);
// Upside down, in place; the image must be exclusive.
void QelYuv420ImageFlipVertical(QelYuv420Image* image);

// Sharpens the luma of source into destination (which may be the source) at
// strength 1..6; chroma is copied. `scratch`, when given, lends its Y plane as
// working memory (at least the source's size). Returns 0 when done, 1 for
// strength 0 (nothing done), 2 for a strength above 6, 3 when the destination
// is smaller than the source, 4 without working memory.
int QelYuv420ImageSharpen(const QelYuv420Image* source, QelYuv420Image* scratch,
                          QelYuv420Image* destination, uint32_t strength, QelAllocator* allocator);
