/*
 * Builds, shares, crops and releases the three planes of a picture, leaving pixel storage and
 * sharing to the plane functions. Both sized constructors go through ConstructPlanes, which
 * settles how odd sizes split between stored and reported chroma; QelYuv420ImageReconstruct
 * applies the same split when it reuses planes. Copies are made plane by plane, so an image can
 * end up sharing some planes and owning others. An image must be constructed before other calls
 * are made on it, and made exclusive before pixels are written through its start pointers.
 */
#include "QelYuv420.h"

#include "QelVideoCommonInternal.h"

namespace
{

// Used by both QelYuv420ImageConstruct and QelYuv420ImageReconstruct, which must agree or a
// reshape would not recognise planes the constructor built. With chroma at half the luma value,
// padded rows keep a 2:1 ratio: width 100 gives a luma row of 128 bytes, and its 50 chroma pixels
// give 64.
constexpr QelUint kLumaAlignment = 64;
constexpr QelUint kChromaAlignment = 32;

// Chroma planes are allocated rounded up and report rounded down.
QelYuv420Image* ConstructPlanes(QelYuv420Image* image, QelUint width, QelUint height,
                                QelUint lumaBorder, QelUint chromaBorder, QelUint lumaAlignment,
                                QelUint chromaAlignment, QelAllocator* planarAllocator,
                                QelAllocator* allocator)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    // Widened before adding one, so the largest width cannot wrap round to a chroma width of 0.
    QelUint64 cw = (QelUint64(width) + 1) / 2;
    QelUint64 ch = (QelUint64(height) + 1) / 2;
    if (!QelPlaneConstruct_(&image->y, width, height, 8, lumaBorder, lumaAlignment, planarAllocator,
                            allocator))
        return NULL;
    if (!QelPlaneConstruct_(&image->u, cw, ch, 8, chromaBorder, chromaAlignment, planarAllocator,
                            allocator))
    {
        // A failure undoes the planes built so far, newest first, so the caller must not destruct
        // the image after NULL.
        QelPlaneDestruct(&image->y);
        return NULL;
    }
    if (!QelPlaneConstruct_(&image->v, cw, ch, 8, chromaBorder, chromaAlignment, planarAllocator,
                            allocator))
    {
        QelPlaneDestruct(&image->u);
        QelPlaneDestruct(&image->y);
        return NULL;
    }
    // Cropping at the origin changes the reported size, not the storage. A 5 x 3 picture stores 3
    // x 2 chroma pixels and reports 2 x 1.
    QelPlaneCrop(&image->u, int32_t(width / 2), int32_t(height / 2), 0, 0);
    QelPlaneCrop(&image->v, int32_t(width / 2), int32_t(height / 2), 0, 0);
    return image;
}

// Resolves one axis of a crop: a negative origin centres the window; the
// origin is rounded down to even. False when the window does not fit.
bool CropAxis(int64_t extent, int64_t size, int64_t* origin)
{
    // Tested before centring, so extent - size below cannot be negative.
    if (size < 0 || size > extent)
        return false;
    // Any negative origin centres, not just -1. Extent 101 with size 50 gives 25, which the
    // rounding below turns into 24.
    if (*origin < 0)
        *origin = (extent - size) / 2;
    else if (*origin + size > extent)
        return false;
    *origin &= ~int64_t(1);
    return true;
}

} // namespace

QelYuv420Image* QelYuv420ImageConstructDefault(QelYuv420Image* image, QelAllocator* allocator)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    if (!QelPlaneConstructDefault(&image->y, allocator))
        return NULL;
    if (!QelPlaneConstructDefault(&image->u, allocator))
    {
        QelPlaneDestruct(&image->y);
        return NULL;
    }
    if (!QelPlaneConstructDefault(&image->v, allocator))
    {
        QelPlaneDestruct(&image->u);
        QelPlaneDestruct(&image->y);
        return NULL;
    }
    return image;
}

QelYuv420Image* QelYuv420ImageConstruct(QelYuv420Image* image, QelUint width, QelUint height,
                                        QelAllocator* planarAllocator, QelAllocator* allocator)
{
    return ConstructPlanes(image, width, height, 0, 0, kLumaAlignment, kChromaAlignment,
                           planarAllocator, allocator);
}

// The allocators are used only when new planes have to be built; planes that are kept stay in the
// memory they already have.
QelYuv420Image* QelYuv420ImageReconstruct(QelYuv420Image* image, QelUint width, QelUint height,
                                          QelAllocator* planarAllocator, QelAllocator* allocator)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    const QelUint64 cw = (QelUint64(width) + 1) / 2, ch = (QelUint64(height) + 1) / 2;
    // Stops at the first plane that cannot be reshaped, so earlier planes may already have the new
    // shape when the fallback below runs.
    if (QelPlaneReshape(&image->y, width, height, 0, kLumaAlignment) &&
        QelPlaneReshape(&image->u, cw, ch, 0, kChromaAlignment) &&
        QelPlaneReshape(&image->v, cw, ch, 0, kChromaAlignment))
    {
        // The reshape was given the rounded-up chroma size, so the rounded-down one has to be set
        // again, as in ConstructPlanes.
        QelPlaneCrop(&image->u, int32_t(width / 2), int32_t(height / 2), 0, 0);
        QelPlaneCrop(&image->v, int32_t(width / 2), int32_t(height / 2), 0, 0);
        return image;
    }
    // Releases all three planes, including any just reshaped, because the constructor writes over
    // the image as raw storage and would otherwise leak them.
    QelYuv420ImageDestruct(image);
    return QelYuv420ImageConstruct(image, width, height, planarAllocator, allocator);
}

// Passes 0 for both alignments. The chroma border is taken as given, not derived from the luma
// border.
QelYuv420Image* QelYuv420ImageConstruct_(QelYuv420Image* image, QelUint width, QelUint height,
                                         QelUint lumaBorder, QelUint chromaBorder,
                                         QelAllocator* planarAllocator, QelAllocator* allocator)
{
    return ConstructPlanes(image, width, height, lumaBorder, chromaBorder, 0, 0, planarAllocator,
                           allocator);
}

// The planes are taken as they are, with no comparison of their sizes, so the caller must supply
// three that belong together.
QelYuv420Image* QelYuv420ImageConstructFromPlanes(QelYuv420Image* image, const QelPlane* y,
                                                  const QelPlane* u, const QelPlane* v)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    QelPlaneConstructCopy(&image->y, y);
    QelPlaneConstructCopy(&image->u, u);
    QelPlaneConstructCopy(&image->v, v);
    return image;
}

QelYuv420Image* QelYuv420ImageConstructCopy(QelYuv420Image* image, const QelYuv420Image* other)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    QEL_VIDEO_ASSERT(other != NULL, "y != NULL");
    return QelYuv420ImageConstructFromPlanes(image, &other->y, &other->u, &other->v);
}

// Needs an image that is already constructed; raw storage goes through QelYuv420ImageConstructCopy
// instead.
QelYuv420Image* QelYuv420ImageAssign(QelYuv420Image* image, const QelYuv420Image* other)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    QEL_VIDEO_ASSERT(other != NULL, "y != NULL");
    QelPlaneAssign(&image->y, &other->y);
    QelPlaneAssign(&image->u, &other->u);
    QelPlaneAssign(&image->v, &other->v);
    return image;
}

void QelYuv420ImageDestruct(QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    QelPlaneDestruct(&image->y);
    QelPlaneDestruct(&image->u);
    QelPlaneDestruct(&image->v);
}

// One shared plane is enough to make this false.
bool QelYuv420ImageIsExclusive(const QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return QelPlaneIsExclusive(&image->y) && QelPlaneIsExclusive(&image->u) &&
           QelPlaneIsExclusive(&image->v);
}

// After false, planes behind the failing one have not been tried and may still be shared, so the
// caller must not write to the image.
bool QelYuv420ImageMakeExclusive(QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return QelPlaneMakeExclusive(&image->y) && QelPlaneMakeExclusive(&image->u) &&
           QelPlaneMakeExclusive(&image->v);
}

bool QelYuv420ImageMakeExclusiveWithoutMemCpy(QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return QelPlaneMakeExclusiveWithoutMemCpy(&image->y) &&
           QelPlaneMakeExclusiveWithoutMemCpy(&image->u) &&
           QelPlaneMakeExclusiveWithoutMemCpy(&image->v);
}

// The pointer refers into the image itself: it is borrowed, must not outlive the image, and needs
// no release of its own.
QelPlane* QelYuv420ImageGetY(QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return &image->y;
}

QelPlane* QelYuv420ImageGetU(QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return &image->u;
}

QelPlane* QelYuv420ImageGetV(QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return &image->v;
}

const QelPlane* QelYuv420ImageGetYConst(const QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return &image->y;
}

const QelPlane* QelYuv420ImageGetUConst(const QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return &image->u;
}

const QelPlane* QelYuv420ImageGetVConst(const QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return &image->v;
}

// Gives writable pixels even from a const image, so const does not protect planes that other
// images share.
uint8_t* QelYuv420ImageGetStartPixelY(const QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return QelPlaneGetStartPixel(&image->y);
}

uint8_t* QelYuv420ImageGetStartPixelU(const QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return QelPlaneGetStartPixel(&image->u);
}

uint8_t* QelYuv420ImageGetStartPixelV(const QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return QelPlaneGetStartPixel(&image->v);
}

QelUint64 QelYuv420ImageGetPitchY(const QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return QelPlaneGetPitch(&image->y);
}

QelUint64 QelYuv420ImageGetPitchU(const QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return QelPlaneGetPitch(&image->u);
}

// ConstructPlanes builds U and V with the same size, border and alignment, but
// QelYuv420ImageConstructFromPlanes accepts any pair, so each pitch has its own getter.
QelUint64 QelYuv420ImageGetPitchV(const QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return QelPlaneGetPitch(&image->v);
}

// The picture's size is read from luma because chroma loses the odd pixel: widths 4 and 5 both
// report a chroma width of 2.
QelUint64 QelYuv420ImageGetWidth(const QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return QelPlaneGetWidth(&image->y);
}

QelUint64 QelYuv420ImageGetHeight(const QelYuv420Image* image)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    return QelPlaneGetHeight(&image->y);
}

bool QelYuv420ImageCrop(QelYuv420Image* image, int32_t width, int32_t height, int32_t x, int32_t y)
{
    QEL_VIDEO_ASSERT(image != NULL, "x != NULL");
    // A negative size would be stored as a huge unsigned one in the shared
    // records, which the kernels trust: refuse it like a window that does not fit.
    int64_t ox = x, oy = y;
    // Both axes are resolved on local copies before any plane is touched, so a refusal on either
    // leaves the image unchanged.
    if (!CropAxis(int64_t(QelYuv420ImageGetWidth(image)), width, &ox) ||
        !CropAxis(int64_t(QelYuv420ImageGetHeight(image)), height, &oy))
        return false;
    QelPlaneCrop(&image->y, width, height, int32_t(ox), int32_t(oy));
    // The origins are even, so halving them is exact. Centring 1279 x 719 in 1920 x 1080 gives the
    // origin (320, 180) and a chroma window of 639 x 359 at (160, 90).
    QelPlaneCrop(&image->u, width / 2, height / 2, int32_t(ox / 2), int32_t(oy / 2));
    QelPlaneCrop(&image->v, width / 2, height / 2, int32_t(ox / 2), int32_t(oy / 2));
    return true;
}
