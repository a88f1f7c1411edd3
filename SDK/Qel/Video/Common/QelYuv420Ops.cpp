// Image-level copies, resizing, flipping and sharpening: thin wrappers over
// the plane kernels, the resizers and the spatial filters. They reach the
// kernels through their pointers, so every faster form serves them too.
#include <cstdlib>

#include "QelOptFnsInternal.h"
#include "QelOptFns_.h"
#include "QelResize.h"
#include "QelSFilter.h"
#include "QelVideoCommonInternal.h"
#include "QelYuv420.h"
#include "QelYuv420Internal.h"

using qel_video::Rows;
using qel_video::SourceRows;

using qel_video::ChromaHeight;
using qel_video::Magnitude;

// Fills, scales, flips and filters whole three-plane pictures by taking each plane's start
// pointer, pitch and size and handing them to a kernel or resizer. The two constructors set up the
// image first and then write into its planes, by plain copy or through the resizer. In the plain
// copy a signed height carries the row direction, while the image itself is sized by the
// magnitude. The full-picture resize is the windowed resize with full windows, and the windowed
// one checks its bounds. Sharpening filters luma through a low-pass buffer and passes chroma on.
void QelI420Copy(const uint8_t* srcY, int32_t srcYPitch, const uint8_t* srcU, int32_t srcUPitch,
                 const uint8_t* srcV, int32_t srcVPitch, uint8_t* dstY, uint32_t dstYPitch,
                 uint8_t* dstU, uint32_t dstUPitch, uint8_t* dstV, uint32_t dstVPitch,
                 uint32_t width, int32_t height)
{
    // The chroma calls need the same sign as the luma call, which ChromaHeight keeps: a height of
    // -5 gives -2, so colour rows are read in the same direction as the brightness rows they
    // belong to.
    const Rows y = SourceRows(srcY, srcYPitch, height);
    const Rows u = SourceRows(srcU, srcUPitch, ChromaHeight(height));
    const Rows v = SourceRows(srcV, srcVPitch, ChromaHeight(height));
    QelPlanarCopy_AUTO_(y.first, int32_t(y.step), dstY, dstYPitch, width, y.count);
    // Half the width rounds down: a width of 5 copies 5 luma bytes but 2 bytes per chroma row, so
    // an odd last column has no chroma sample of its own.
    QelPlanarCopy_AUTO_(u.first, int32_t(u.step), dstU, dstUPitch, width / 2, u.count);
    QelPlanarCopy_AUTO_(v.first, int32_t(v.step), dstV, dstVPitch, width / 2, v.count);
}

// The pixels are copied, so the image does not refer to the caller's planes afterwards. The result
// is the given image pointer, or NULL when the image could not be constructed, in which case
// nothing is copied.
QelYuv420Image* QelYuv420ImageConstructFromBuffers(QelYuv420Image* image, const uint8_t* y,
                                                   int32_t yPitch, const uint8_t* u,
                                                   int32_t chromaPitch, const uint8_t* v,
                                                   int32_t /*vPitch*/, int32_t width,
                                                   int32_t height, QelAllocator* planarAllocator,
                                                   QelAllocator* allocator)
{
    QEL_VIDEO_ASSERT(image != NULL, "image != NULL");
    // The sign of the width is dropped and carries no direction: -640 is treated as 640.
    const uint32_t w = Magnitude(width);
    if (!QelYuv420ImageConstruct(image, w, Magnitude(height), planarAllocator, allocator))
        return NULL;
    // Must follow the construction, which sets the start pixels and pitches read here. The height
    // goes on with its sign although the image was sized by its magnitude: -480 makes an image of
    // 480 rows and leaves the row order to the copy.
    QelI420Copy(y, yPitch, u, chromaPitch, v, chromaPitch, QelYuv420ImageGetStartPixelY(image),
                uint32_t(QelYuv420ImageGetPitchY(image)), QelYuv420ImageGetStartPixelU(image),
                uint32_t(QelYuv420ImageGetPitchU(image)), QelYuv420ImageGetStartPixelV(image),
                uint32_t(QelYuv420ImageGetPitchV(image)), w, height);
    return image;
}

QelYuv420Image* QelYuv420ImageConstructFromBuffersAndResize(
    QelYuv420Image* image, int32_t targetWidth, int32_t targetHeight, const uint8_t* y,
    int32_t yPitch, const uint8_t* u, int32_t chromaPitch, const uint8_t* v, int32_t /*vPitch*/,
    int32_t sourceWidth, int32_t sourceHeight, QelAllocator* planarAllocator,
    QelAllocator* allocator)
{
    QEL_VIDEO_ASSERT(image != NULL, "image != NULL");
    // Refused before the conversion to unsigned, where a size of -1 would turn into 4294967295.
    if (targetWidth < 0 || targetHeight < 0)
        return NULL;
    if (!QelYuv420ImageConstruct(image, QelUint(targetWidth), QelUint(targetHeight),
                                 planarAllocator, allocator))
        return NULL;
    // The scaler writes straight into the new image's planes, so no intermediate picture of the
    // source size is built. The allocator is the general one, not the one the planes came from.
    QelI420Resize(y, size_t(yPitch), u, size_t(chromaPitch), v, size_t(chromaPitch), sourceWidth,
                  sourceHeight, QelYuv420ImageGetStartPixelY(image), QelYuv420ImageGetPitchY(image),
                  QelYuv420ImageGetStartPixelU(image), QelYuv420ImageGetPitchU(image),
                  QelYuv420ImageGetStartPixelV(image), QelYuv420ImageGetPitchV(image), targetWidth,
                  targetHeight, allocator);
    return image;
}

// Stretches the full source over the full destination; the aspect ratio is not kept. Both windows
// start at 0, 0 and take their sizes from the images, so they pass the bounds check of the
// windowed form.
bool QelYuv420ImageResize(const QelYuv420Image* source, QelYuv420Image* destination,
                          QelAllocator* allocator)
{
    QEL_VIDEO_ASSERT(source != NULL, "source != NULL");
    QEL_VIDEO_ASSERT(destination != NULL, "destination != NULL");
    return QelYuv420ImageResizeWithOffsets(source, 0, 0, uint32_t(QelYuv420ImageGetWidth(source)),
                                           uint32_t(QelYuv420ImageGetHeight(source)), destination,
                                           0, 0, uint32_t(QelYuv420ImageGetWidth(destination)),
                                           uint32_t(QelYuv420ImageGetHeight(destination)),
                                           allocator);
}

bool QelYuv420ImageResizeWithOffsets(const QelYuv420Image* source, uint32_t sourceX,
                                     uint32_t sourceY, uint32_t sourceWidth, uint32_t sourceHeight,
                                     QelYuv420Image* destination, uint32_t destinationX,
                                     uint32_t destinationY, uint32_t destinationWidth,
                                     uint32_t destinationHeight, QelAllocator* allocator)
{
    QEL_VIDEO_ASSERT(source != NULL, "source != NULL");
    QEL_VIDEO_ASSERT(destination != NULL, "destination != NULL");
    // The resizer trusts its windows: one outside the picture would read or
    // write past the planes.
    auto inside = [](const QelYuv420Image* image, uint64_t x, uint64_t y, uint64_t w, uint64_t h)
    { return x + w <= QelYuv420ImageGetWidth(image) && y + h <= QelYuv420ImageGetHeight(image); };
    // The sums are made in 64 bits because the lambda takes 64-bit arguments. In 32 bits an x of
    // 4294967295 with a width of 2 would wrap to 1 and pass as inside. A window that ends exactly
    // at the picture's edge is accepted.
    if (!inside(source, sourceX, sourceY, sourceWidth, sourceHeight) ||
        !inside(destination, destinationX, destinationY, destinationWidth, destinationHeight))
        return false;
    // The row offset is multiplied as size_t, so a large row number times the pitch is not cut to
    // 32 bits.
    auto at = [](const QelPlane* plane, uint32_t x, uint32_t y)
    { return QelPlaneGetStartPixel(plane) + size_t(y) * QelPlaneGetPitch(plane) + x; };
    // Window sizes are given in luma samples, and only the chroma start points are halved here.
    // Halving rounds down: a sourceX of 5 starts chroma at column 2, just as 4 does, so even
    // offsets are the ones that keep colour and brightness aligned.
    return QelI420Resize_(
        at(&source->y, sourceX, sourceY), QelPlaneGetPitch(&source->y),
        at(&source->u, sourceX / 2, sourceY / 2), QelPlaneGetPitch(&source->u),
        at(&source->v, sourceX / 2, sourceY / 2), QelPlaneGetPitch(&source->v), sourceWidth,
        sourceHeight, at(&destination->y, destinationX, destinationY),
        QelPlaneGetPitch(&destination->y), at(&destination->u, destinationX / 2, destinationY / 2),
        QelPlaneGetPitch(&destination->u), at(&destination->v, destinationX / 2, destinationY / 2),
        QelPlaneGetPitch(&destination->v), destinationWidth, destinationHeight, allocator);
}

void QelYuv420ImageFlipVertical(QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "image != NULL");
    // Each plane is passed once, as both input and output, so the picture is flipped in place.
    QelI420FlipVertical_AUTO_(
        QelYuv420ImageGetStartPixelY(image), uint32_t(QelYuv420ImageGetPitchY(image)),
        QelYuv420ImageGetStartPixelU(image), uint32_t(QelYuv420ImageGetPitchU(image)),
        QelYuv420ImageGetStartPixelV(image), uint32_t(QelYuv420ImageGetPitchV(image)),
        uint32_t(QelYuv420ImageGetWidth(image)), uint32_t(QelYuv420ImageGetHeight(image)));
}

// Returns 0 when the picture was sharpened, 1 when strength 0 asks for no work, 2 for a strength
// above 6, 3 for a destination smaller than the source, and 4 when there is no usable low-pass
// buffer. On a nonzero result the destination is untouched, so a caller passing strength 0 must go
// on using the source.
int QelYuv420ImageSharpen(const QelYuv420Image* source, QelYuv420Image* scratch,
                          QelYuv420Image* destination, uint32_t strength, QelAllocator* allocator)
{
    QEL_VIDEO_ASSERT(source != NULL, "source != NULL");
    QEL_VIDEO_ASSERT(destination != NULL, "destination != NULL");
    if (strength == 0)
        return 1;
    if (strength > 6)
        return 2;
    // Held in 64 bits so that the product below cannot wrap: 65536 x 65536 would be 0 in 32 bits.
    const uint64_t width = QelYuv420ImageGetWidth(source);
    const uint64_t height = QelYuv420ImageGetHeight(source);
    if (QelYuv420ImageGetWidth(destination) < width ||
        QelYuv420ImageGetHeight(destination) < height)
        return 3;
    uint8_t* lowPass = NULL;
    size_t lowPassPitch = 0;
    size_t allocated = 0;
    if (scratch != NULL)
    {
        // A scratch picture smaller than the source would be written past.
        if (QelYuv420ImageGetWidth(scratch) < width || QelYuv420ImageGetHeight(scratch) < height)
            return 4;
        // Only the scratch picture's luma plane is used; its chroma planes stay as they are.
        lowPass = QelYuv420ImageGetStartPixelY(scratch);
        lowPassPitch = QelYuv420ImageGetPitchY(scratch);
    }
    else
    {
        // Stays 0 when the caller brings a scratch picture, which is how the end of the function
        // knows whether the buffer is its own to free.
        allocated = size_t(width * height);
        lowPass = allocated <= QelAllocatorGetMaxSize(allocator)
                      ? static_cast<uint8_t*>(QelAllocatorAllocate(allocator, allocated))
                      : NULL;
        if (lowPass == NULL)
            return 4;
        lowPassPitch = size_t(width);
    }
    // The kernel's last argument runs against the strength: strength 1 passes 5 and strength 6
    // passes 0. The range checks above keep the subtraction from wrapping.
    QelSharpen_AUTO_(QelYuv420ImageGetStartPixelY(source), QelYuv420ImageGetPitchY(source),
                     uint32_t(width), uint32_t(height), lowPass, lowPassPitch,
                     QelYuv420ImageGetStartPixelY(destination),
                     QelYuv420ImageGetPitchY(destination), 6 - strength);
    if (allocated != 0)
        QelAllocatorDeallocate(allocator, lowPass, allocated);
    // Chroma is not sharpened: the destination takes a copy of the source's.
    if (destination != source)
    {
        QelPlaneAssign(&destination->u, &source->u);
        QelPlaneAssign(&destination->v, &source->v);
    }
    // Comes after the assignments, so it acts on the planes the destination ends up with; it also
    // runs when source and destination are the same image.
    QelPlaneMakeExclusive(&destination->u);
    QelPlaneMakeExclusive(&destination->v);
    return 0;
}
