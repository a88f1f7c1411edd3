#pragma once
// Pictures in the pixel formats that cameras, screen capture, the page and
// files deliver, turned into QelYuv420Image (optionally cropped, scaled by a
// fixed step and rotated on the way), and images turned back into 32-bit RGB
// and packed 4:2:2 layouts.
//
// A caller describes its buffer by a pitch in pixels (for packed formats
// multiplied by the bytes per pixel), a width whose sign is ignored and a
// height whose sign says the rows are stored bottom-up. Constructors return
// the image, or NULL with nothing left allocated.
#include <cstdint>

#include "SDK/Qel/Utils/QelMediaFormat.h"
#include "QelOptFns_.h"
#include "QelVideoFrame.h"
#include "QelYuv420.h"

// ---------------------------------------------------------------- formats
// Inserts the 23 accepted formats at the front of the vector, "*420" first.
// False when the vector cannot grow.
bool QelYuv420ImageGetMediaFormats(QelVector_QelMediaFormat* formats);
bool QelYuv420ImageIsMediaFormatSupported(const QelMediaFormat* format);

// ---------------------------------------------------------------- the dispatcher
// Crops a window of cropWidth x cropHeight at (cropX, cropY) (-1 centres it on
// that axis) out of the caller's picture, converts and rotates it (0, 90, 180
// or 270 degrees clockwise), scales it by 25, 50, 75 or 100 percent and, after
// a scale step, crops it centred to the target (swapped for 90 and 270; a zero
// target keeps the scaled picture). For "*420" the buffer is a
// QelYuv420Image. Origins are rounded down to even where chroma or a Bayer
// phase needs it. NULL for a window outside the picture, an unknown format,
// rotation or scale, a step that leaves no pixels, a failed allocation.
QelYuv420Image* QelYuv420ImageConstructUsingMediaFormatCropResizeAndRotate(
    QelYuv420Image* image, const QelMediaFormat* format, const void* buffer, int32_t pitch,
    int32_t width, int32_t height, int32_t cropWidth, int32_t cropHeight, int32_t cropX,
    int32_t cropY, uint32_t scale, int32_t targetWidth, int32_t targetHeight, uint32_t rotation,
    QelAllocator* planarAllocator, QelAllocator* allocator);
// The dispatcher for a caller that hands back its previous picture: `image`
// holds a constructed image (the last result, or a default one) that nobody
// needs any more. When its planes are not shared and were built for the
// result's size, the result is written into them, so a stream of same-sized
// frames allocates no pictures; otherwise they are released and new ones
// built. The result is the dispatcher's; on failure the image is released
// and NULL returned.
QelYuv420Image* QelYuv420ImageReconstructUsingMediaFormatCropResizeAndRotate(
    QelYuv420Image* image, const QelMediaFormat* format, const void* buffer, int32_t pitch,
    int32_t width, int32_t height, int32_t cropWidth, int32_t cropHeight, int32_t cropX,
    int32_t cropY, uint32_t scale, int32_t targetWidth, int32_t targetHeight, uint32_t rotation,
    QelAllocator* planarAllocator, QelAllocator* allocator);
QelYuv420Image* QelYuv420ImageConstructUsingMediaFormat(
    QelYuv420Image* image, const QelMediaFormat* format, const void* buffer, int32_t pitch,
    int32_t width, int32_t height, QelAllocator* planarAllocator, QelAllocator* allocator);
QelYuv420Image* QelYuv420ImageConstructUsingMediaFormatAndCrop(
    QelYuv420Image* image, const QelMediaFormat* format, const void* buffer, int32_t pitch,
    int32_t width, int32_t height, int32_t cropWidth, int32_t cropHeight, int32_t cropX,
    int32_t cropY, QelAllocator* planarAllocator, QelAllocator* allocator);
QelYuv420Image* QelYuv420ImageConstructUsingMediaFormatEx(
    QelYuv420Image* image, const QelMediaFormat* format, const void* buffer, int32_t pitch,
    int32_t width, int32_t height, int32_t cropWidth, int32_t cropHeight, int32_t cropX,
    int32_t cropY, uint32_t scale, uint32_t rotation, QelAllocator* planarAllocator,
    QelAllocator* allocator);
// A frame's picture with the frame's rotation.
QelYuv420Image* QelYuv420ImageConstructFromVideoFrame(QelYuv420Image* image,
                                                      const QelVideoFrame* frame,
                                                      QelAllocator* allocator);
// The rotation is added to the frame's.
QelYuv420Image* QelYuv420ImageConstructFromVideoFrameEx(
    QelYuv420Image* image, const QelVideoFrame* frame, int32_t cropWidth, int32_t cropHeight,
    int32_t cropX, int32_t cropY, uint32_t scale, uint32_t rotation, QelAllocator* allocator);
// Chooses the centred crop and the scale step that give an even target of
// at most the frame's size (0: the frame's size) in one pass; the rotation is
// added to the frame's.
QelYuv420Image* QelYuv420ImageConstructFromVideoFrameWithScaleAndRotate(
    QelYuv420Image* image, const QelVideoFrame* frame, int32_t targetWidth, int32_t targetHeight,
    uint32_t rotation, QelAllocator* allocator);

// ---------------------------------------------------------------- per-format constructors
// Packed and RGB layouts: (buffer, row stride in bytes, width, height).
#define QEL_YUV420_PACKED_CONSTRUCTOR(name)                                                        \
    QelYuv420Image* name(QelYuv420Image* image, const uint8_t* buffer, int32_t stride,             \
                         int32_t width, int32_t height, QelAllocator* planarAllocator,             \
                         QelAllocator* allocator)
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromM420); // stride: group of 3 rows
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromYUYV);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromYUY2);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromYUVS);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromUYVY);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromHDYC);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFrom2VUY);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromYUV2);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromYUVU);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFrom24BG);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromRaw);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromBGRA);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromBGRAUsingBT601);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromBGRAUsingBT709);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromRGBA);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromARGB);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromABGR);
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromBYR1); // one byte per sample
QEL_YUV420_PACKED_CONSTRUCTOR(QelYuv420ImageConstructFromBYR2);

// Semi-planar 4:2:0: (luma, interleaved chroma, one pitch for both).
#define QEL_YUV420_SEMI_PLANAR_CONSTRUCTOR(name)                                                   \
    QelYuv420Image* name(QelYuv420Image* image, const uint8_t* y, const uint8_t* chroma,           \
                         int32_t pitch, int32_t width, int32_t height,                             \
                         QelAllocator* planarAllocator, QelAllocator* allocator)
QEL_YUV420_SEMI_PLANAR_CONSTRUCTOR(QelYuv420ImageConstructFromNV12);
QEL_YUV420_SEMI_PLANAR_CONSTRUCTOR(QelYuv420ImageConstructFromNV21);
QEL_YUV420_SEMI_PLANAR_CONSTRUCTOR(QelYuv420ImageConstructFrom420v);
QEL_YUV420_SEMI_PLANAR_CONSTRUCTOR(QelYuv420ImageConstructFrom420f);
// Each row reversed (a height of 0 copies nothing).
QEL_YUV420_SEMI_PLANAR_CONSTRUCTOR(QelYuv420ImageConstructFromNV12WithMirror);
QEL_YUV420_SEMI_PLANAR_CONSTRUCTOR(QelYuv420ImageConstructFromNV21WithMirror);

// Rotating constructors: a W x H source gives W x H for 0 and 180 degrees and
// H x W for 90 and 270.
#define QEL_YUV420_PACKED_ROTATING_CONSTRUCTOR(name)                                               \
    QelYuv420Image* name(QelYuv420Image* image, const uint8_t* buffer, int32_t stride,             \
                         int32_t width, int32_t height, uint32_t rotation,                         \
                         QelAllocator* planarAllocator, QelAllocator* allocator)
QEL_YUV420_PACKED_ROTATING_CONSTRUCTOR(QelYuv420ImageConstructFromYUY2WithRotation);
QEL_YUV420_PACKED_ROTATING_CONSTRUCTOR(QelYuv420ImageConstructFromUYVYWithRotation);
QEL_YUV420_PACKED_ROTATING_CONSTRUCTOR(QelYuv420ImageConstructFrom2VUYWithRotation);
#define QEL_YUV420_SEMI_PLANAR_ROTATING_CONSTRUCTOR(name)                                          \
    QelYuv420Image* name(QelYuv420Image* image, const uint8_t* y, const uint8_t* chroma,           \
                         int32_t pitch, int32_t width, int32_t height, uint32_t rotation,          \
                         QelAllocator* planarAllocator, QelAllocator* allocator)
QEL_YUV420_SEMI_PLANAR_ROTATING_CONSTRUCTOR(QelYuv420ImageConstructFromNV12WithRotation);
QEL_YUV420_SEMI_PLANAR_ROTATING_CONSTRUCTOR(QelYuv420ImageConstructFromNV21WithRotation);
QelYuv420Image* QelYuv420ImageConstructFromI420WithRotation(
    QelYuv420Image* image, const uint8_t* y, int32_t yPitch, const uint8_t* u, int32_t uPitch,
    const uint8_t* v, int32_t vPitch, int32_t width, int32_t height, uint32_t rotation,
    QelAllocator* planarAllocator, QelAllocator* allocator);
QelYuv420Image*
QelYuv420ImageConstructFromI420WithMirror(QelYuv420Image* image, const uint8_t* y, int32_t yPitch,
                                          const uint8_t* u, int32_t uPitch, const uint8_t* v,
                                          int32_t vPitch, int32_t width, int32_t height,
                                          QelAllocator* planarAllocator, QelAllocator* allocator);

// One contiguous buffer, luma pitch W: I420 and YU12 with chroma W/2 x H/2 at
// W x H and W x H + W x H / 4; I422 with chroma W/2 x H at W x H and
// W x H + W x H / 2.
QelYuv420Image* QelYuv420ImageConstructFromI420(QelYuv420Image* image, const uint8_t* buffer,
                                                int32_t width, int32_t height,
                                                QelAllocator* planarAllocator,
                                                QelAllocator* allocator);
QelYuv420Image* QelYuv420ImageConstructFromYU12(QelYuv420Image* image, const uint8_t* buffer,
                                                int32_t width, int32_t height,
                                                QelAllocator* planarAllocator,
                                                QelAllocator* allocator);
QelYuv420Image* QelYuv420ImageConstructFromI422(QelYuv420Image* image, const uint8_t* buffer,
                                                int32_t width, int32_t height,
                                                QelAllocator* planarAllocator,
                                                QelAllocator* allocator);
QelYuv420Image* QelYuv420ImageConstructFromI422Buffers(QelYuv420Image* image, const uint8_t* y,
                                                       int32_t yPitch, const uint8_t* u,
                                                       const uint8_t* v, int32_t chromaPitch,
                                                       int32_t width, int32_t height,
                                                       QelAllocator* planarAllocator,
                                                       QelAllocator* allocator);

// A 24-bit uncompressed BMP file. NULL for a missing or unreadable file, a
// header that is not such a file, or sizes that the data does not hold.
QelYuv420Image* QelYuv420ImageConstructFromFile(QelYuv420Image* image, const char* path,
                                                QelAllocator* planarAllocator,
                                                QelAllocator* allocator);

// ---------------------------------------------------------------- outputs
// The whole image, top-down, into the caller's buffer (pitch in bytes); the
// dither level goes to the kernel. The buffer, or NULL (nothing written) when
// the pitch is below 4 x width (RGB) or 2 x width (packed 4:2:2).
#define QEL_YUV420_OUTPUT(name)                                                                    \
    uint8_t* name(const QelYuv420Image* image, uint8_t* buffer, uint32_t pitch, int32_t ditherLevel)
QEL_YUV420_OUTPUT(QelYuv420ImageToABGR);
QEL_YUV420_OUTPUT(QelYuv420ImageToARGB);
QEL_YUV420_OUTPUT(QelYuv420ImageToBGRA);
QEL_YUV420_OUTPUT(QelYuv420ImageToBGRAUsingBT601);
QEL_YUV420_OUTPUT(QelYuv420ImageToBGRAUsingBT709);
QEL_YUV420_OUTPUT(QelYuv420ImageToRGBA);
QEL_YUV420_OUTPUT(QelYuv420ImageToYUVS);
QEL_YUV420_OUTPUT(QelYuv420ImageTo2VUY);
uint8_t* QelYuv420ImageToBGRAGeneral(const QelYuv420Image* image, uint8_t* buffer, uint32_t pitch,
                                     const QelYuvToRgbMatrix* matrix, int32_t ditherLevel);

// BGRA rows straight to packed 4:2:2 "2vuy" (pitch in bytes), two rows at a
// time through the selected kernels, so that the planar picture never
// leaves the cache between the two steps: the bytes are exactly those of
// QelYuv420ImageConstructFromBGRA followed by QelYuv420ImageTo2VUY. A
// negative height reads the rows bottom-up. The scratch holds 3 x width
// bytes. False (nothing written) unless width and height are even and not
// zero and the pitch holds 2 x width.
bool QelYuv420ConvertBGRATo2VUY(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                                uint8_t* dst, uint32_t pitch, uint8_t* scratch);
