// The conversion dispatcher and the per-format constructors. Cropping costs
// nothing (the window is located inside the caller's buffer), rotation runs
// in the conversion pass for the formats cameras deliver most, and a scale
// step runs once on the converted picture.
#include "QelYuv420Convert.h"

#include <algorithm>
#include <cstring>

#include "QelOptFnsInternal.h"
#include "QelResampleInternal.h"
#include "QelResize.h"
#include "QelVideoCommonInternal.h"
#include "QelYuv420Internal.h"

using qel_video::ChromaHeight;
using qel_video::Magnitude;
using qel_video::Rows;
using qel_video::SourceRows;

namespace
{

// The array reference takes a literal of exactly four characters plus its terminator, so a code of
// another length does not compile. Being constexpr, it can fill the constant tables below and be
// compared at no run-time cost.
constexpr uint32_t Code(const char (&text)[5])
{
    return QEL_MEDIAFORMAT_FOURCC(text[0], text[1], text[2], text[3]);
}

// In the order the format list gives them.
constexpr uint32_t kFormats[] = {
    Code("*420"), Code("I420"), Code("YU12"), Code("M420"), Code("YUYV"), Code("YUY2"),
    Code("2vuy"), Code("yuvs"), Code("UYVY"), Code("HDYC"), Code("yuv2"), Code("yuvu"),
    Code("420f"), Code("420v"), Code("NV12"), Code("NV21"), Code("BYR1"), Code("BYR2"),
    Code("24BG"), Code("raw "), Code("BGRA"), Code("RGBA"), Code("ARGB"),
};

// A borrowed view of an image's three planes: start pointers and byte pitches, with no ownership.
// It goes stale once the image is destructed or reshaped, so it is taken after Acquire has
// succeeded and dropped before the image goes.
struct Planes
{
    uint8_t *y, *u, *v;
    uint32_t yPitch, uPitch, vPitch;
};

// The image is const but the pointers are writable, because the same view serves sources and
// results. Code that uses it on a source must only read through it.
Planes PlanesOf(const QelYuv420Image* image)
{
    return {QelYuv420ImageGetStartPixelY(image),      QelYuv420ImageGetStartPixelU(image),
            QelYuv420ImageGetStartPixelV(image),      uint32_t(QelYuv420ImageGetPitchY(image)),
            uint32_t(QelYuv420ImageGetPitchU(image)), uint32_t(QelYuv420ImageGetPitchV(image))};
}

// A turn by 90 or 270 degrees swaps width and height; 0 and 180 keep them. Both the size of a
// result and the meaning of the target size in Dispatch depend on this test.
bool IsQuarterTurn(uint32_t rotation)
{
    return rotation == 90 || rotation == 270;
}

// The picture a result goes into: a new one, or the caller's previous one
// reshaped (new planes only where it cannot be).
QelYuv420Image* Acquire(QelYuv420Image* image, bool reuse, uint64_t width, uint64_t height,
                        QelAllocator* planarAllocator, QelAllocator* allocator)
{
    // With `reuse` set the image must already be a constructed picture; without it the memory is
    // treated as uninitialised. Sizes arrive as 64-bit values, since callers compute them that
    // way, and are narrowed here.
    return reuse ? QelYuv420ImageReconstruct(image, QelUint(width), QelUint(height),
                                             planarAllocator, allocator)
                 : QelYuv420ImageConstruct(image, QelUint(width), QelUint(height), planarAllocator,
                                           allocator);
}

// Builds the image a W x H source turns into (or reshapes the caller's,
// `reuse`) and lets `fill` write its planes.
template <typename Fill>
QelYuv420Image* ConstructAndFill(QelYuv420Image* image, bool reuse, int32_t width, int32_t height,
                                 uint32_t rotation, QelAllocator* planarAllocator,
                                 QelAllocator* allocator, Fill fill)
{
    // All the constructors that run a kernel directly come through here, so allocation, the swap
    // of sides and the NULL result on failure are handled in one place. `fill` runs after the
    // planes exist and has no way to report an error.
    QEL_VIDEO_ASSERT(image != NULL, "image != NULL");
    // The sign of the height only tells the reading order, so the size of the picture uses
    // magnitudes. The fill functions capture the signed height themselves.
    const uint32_t w = Magnitude(width), h = Magnitude(height);
    // The result takes the turned size while `fill` keeps working with the source size: a 640 x
    // 480 source at 90 degrees gets a 480 x 640 picture.
    if (!Acquire(image, reuse, IsQuarterTurn(rotation) ? h : w, IsQuarterTurn(rotation) ? w : h,
                 planarAllocator, allocator))
        return NULL;
    // The planes are looked up only now because Acquire may have replaced them.
    fill(PlanesOf(image));
    return image;
}

QelYuv420Image* ConstructPacked(QelYuv420Image* image, bool reuse, QelPackedToI420Fn kernel,
                                const uint8_t* buffer, int32_t stride, int32_t width,
                                int32_t height, QelAllocator* planarAllocator,
                                QelAllocator* allocator)
{
    // `stride` is in bytes, not pixels. The width goes to the kernel as a magnitude but the height
    // keeps its sign, which is how a bottom-up source is flipped during the conversion instead of
    // in a second pass.
    return ConstructAndFill(image, reuse, width, height, 0, planarAllocator, allocator,
                            [&](const Planes& p) {
                                kernel(p.y, p.yPitch, p.u, p.uPitch, p.v, p.vPitch, buffer, stride,
                                       Magnitude(width), height);
                            });
}

QelYuv420Image* ConstructPackedRotated(QelYuv420Image* image, bool reuse,
                                       QelPackedToI420WithRotationFn kernel, const uint8_t* buffer,
                                       int32_t stride, int32_t width, int32_t height,
                                       uint32_t rotation, QelAllocator* planarAllocator,
                                       QelAllocator* allocator)
{
    // The rotation is passed twice on purpose: ConstructAndFill needs it to size the result, the
    // kernel to place the pixels. The kernel gets the width and height of the source, before the
    // turn.
    return ConstructAndFill(image, reuse, width, height, rotation, planarAllocator, allocator,
                            [&](const Planes& p)
                            {
                                kernel(p.y, p.yPitch, p.u, p.uPitch, p.v, p.vPitch, buffer, stride,
                                       Magnitude(width), height, rotation);
                            });
}

QelYuv420Image* ConstructSemiPlanar(QelYuv420Image* image, bool reuse, QelSemiPlanarToI420Fn kernel,
                                    const uint8_t* y, const uint8_t* chroma, int32_t pitch,
                                    int32_t width, int32_t height, QelAllocator* planarAllocator,
                                    QelAllocator* allocator)
{
    // One pitch serves the luma rows and the interleaved chroma rows: a chroma row holds W / 2
    // pairs of two bytes, as many bytes as a luma row.
    return ConstructAndFill(image, reuse, width, height, 0, planarAllocator, allocator,
                            [&](const Planes& p)
                            {
                                kernel(p.y, p.yPitch, p.u, p.uPitch, p.v, p.vPitch, y, chroma,
                                       pitch, Magnitude(width), height);
                            });
}

// The common shape of the NV12 and NV21 rotating kernels, so that one constructor can take either.
// Width and height describe the source, and the height may be negative.
typedef void (*SemiPlanarRotationFn)(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch,
                                     uint8_t* v, uint32_t vPitch, const uint8_t* srcY,
                                     const uint8_t* srcUV, int32_t srcPitch, uint32_t width,
                                     int32_t height, uint32_t angle);

QelYuv420Image* ConstructSemiPlanarRotated(QelYuv420Image* image, bool reuse,
                                           SemiPlanarRotationFn kernel, const uint8_t* y,
                                           const uint8_t* chroma, int32_t pitch, int32_t width,
                                           int32_t height, uint32_t rotation,
                                           QelAllocator* planarAllocator, QelAllocator* allocator)
{
    // The same split as for packed sources: the result is sized for the turned picture, while the
    // kernel receives the unturned source and the angle.
    return ConstructAndFill(image, reuse, width, height, rotation, planarAllocator, allocator,
                            [&](const Planes& p)
                            {
                                kernel(p.y, p.yPitch, p.u, p.uPitch, p.v, p.vPitch, y, chroma,
                                       pitch, Magnitude(width), height, rotation);
                            });
}

// Planes in caller memory rotated; V is read with the U pitch.
QelYuv420Image* ConstructI420Rotated(QelYuv420Image* image, bool reuse, const uint8_t* y,
                                     int32_t yPitch, const uint8_t* u, int32_t uPitch,
                                     const uint8_t* v, int32_t width, int32_t height,
                                     uint32_t rotation, QelAllocator* planarAllocator,
                                     QelAllocator* allocator)
{
    return ConstructAndFill(image, reuse, width, height, rotation, planarAllocator, allocator,
                            [&](const Planes& p)
                            {
                                // The signed height is resolved here, plane by plane, into a first
                                // row, a step and a row count. The rotation kernel therefore gets
                                // those values and not the caller's pointers, pitches and height.
                                const Rows luma = SourceRows(y, yPitch, height);
                                const Rows cu = SourceRows(u, uPitch, ChromaHeight(height));
                                // Since V is stepped with the U pitch, a caller must hand over U
                                // and V planes with equal row spacing.
                                const Rows cv = SourceRows(v, uPitch, ChromaHeight(height));
                                QelI420Rotation(luma.first, int32_t(luma.step), cu.first,
                                                int32_t(cu.step), cv.first, int32_t(cv.step), p.y,
                                                p.yPitch, p.u, p.uPitch, p.v, p.vPitch,
                                                Magnitude(width), luma.count, rotation);
                            });
}

// Planes in caller memory copied, as QelYuv420ImageConstructFromBuffers does.
QelYuv420Image* ConstructCopied(QelYuv420Image* image, bool reuse, const uint8_t* y, int32_t yPitch,
                                const uint8_t* u, int32_t chromaPitch, const uint8_t* v,
                                int32_t width, int32_t height, QelAllocator* planarAllocator,
                                QelAllocator* allocator)
{
    // The shared constructor can only build a new picture. A reused one has to be reshaped first,
    // so it takes the second road and copies into the planes it then has.
    if (!reuse)
        return QelYuv420ImageConstructFromBuffers(image, y, yPitch, u, chromaPitch, v, chromaPitch,
                                                  width, height, planarAllocator, allocator);
    return ConstructAndFill(image, reuse, width, height, 0, planarAllocator, allocator,
                            [&](const Planes& p)
                            {
                                QelI420Copy(y, yPitch, u, chromaPitch, v, chromaPitch, p.y,
                                            p.yPitch, p.u, p.uPitch, p.v, p.vPitch,
                                            Magnitude(width), height);
                            });
}

// ---------------------------------------------------------------- dispatch tables
struct PackedFormat
{
    // The key FindPacked compares; several codes may share a kernel.
    uint32_t code;
    // Turns the caller's pitch, counted in pixels, into the byte stride the kernels take, and a
    // window column into a byte offset.
    uint32_t bytesPerPixel;
    // When set, LocatePacked rounds an odd first column down; the window keeps its width.
    bool evenX; // 4:2:2 pairs and Bayer phases start at even columns
    // Converts without turning. It is also the first step of a rotation when `rotate` is NULL.
    QelPackedToI420Fn kernel;
    QelPackedToI420WithRotationFn rotate; // NULL: convert, then rotate the planes
    // Lets ConvertAndScale convert a window in separate bands. Set to false it sends a scaled
    // request through a full-size intermediate picture.
    bool rowPairs; // each pair of rows converts on its own (not the Bayer mosaic)
};

// Holds the formats with a single interleaved plane. The planar and semi-planar codes, M420 and
// the image code are absent and have their own branches in Convert. A new format needs an entry in
// kFormats as well, or it converts without being reported as supported.
const PackedFormat kPackedFormats[] = {
    {Code("YUYV"), 2, true, QelYUY2ToI420_AUTO_, NULL, true},
    {Code("YUY2"), 2, true, QelYUY2ToI420_AUTO_, QelYUY2ToI420WithRotation_AUTO_, true},
    {Code("yuvs"), 2, true, QelYUY2ToI420_AUTO_, QelYUY2ToI420WithRotation_AUTO_, true},
    {Code("UYVY"), 2, true, QelUYVYToI420_AUTO_, QelUYVYToI420WithRotation_AUTO_, true},
    {Code("HDYC"), 2, true, QelUYVYToI420_AUTO_, QelUYVYToI420WithRotation_AUTO_, true},
    {Code("2vuy"), 2, true, QelUYVYToI420_AUTO_, QelUYVYToI420WithRotation_AUTO_, true},
    {Code("yuv2"), 2, true, QelYuv2ToI420_AUTO_, NULL, true},
    {Code("yuvu"), 2, true, QelYuv2ToI420_AUTO_, NULL, true},
    {Code("24BG"), 3, false, Qel24BGToI420_AUTO_, NULL, true},
    {Code("raw "), 3, false, QelRawToI420_AUTO_, NULL, true},
    {Code("BGRA"), 4, false, QelBGRAToI420_AUTO_, NULL, true},
    {Code("RGBA"), 4, false, QelRGBAToI420_AUTO_, NULL, true},
    {Code("ARGB"), 4, false, QelARGBToI420_AUTO_, NULL, true},
    {Code("BYR2"), 4, false, QelBGRAToI420_AUTO_, NULL, true},
    // The mosaic has one byte per sample.
    {Code("BYR1"), 1, true, QelByr1ToI420, NULL, false},
};

const PackedFormat* FindPacked(uint32_t code)
{
    for (const PackedFormat& format : kPackedFormats)
        if (format.code == code)
            return &format;
    // Not an error in itself: the callers take NULL as the sign to try the other layouts.
    return NULL;
}

// The crop window in the caller's rows.
struct Window
{
    // Counted in pixels. The locating code may still round it down to an even column, depending on
    // the format.
    int64_t x;        // first column
    // Counted from the start of the buffer, so in a bottom-up picture this is the window's lowest
    // picture row. Dispatch does that translation.
    int64_t startRow; // first row in memory
    int32_t width;
    int32_t height; // negative: read bottom-up
};

// A converted picture rotated through the planar kernels.
QelYuv420Image* RotateConverted(QelYuv420Image* image, bool reuse, QelYuv420Image* converted,
                                uint32_t rotation, QelAllocator* planarAllocator,
                                QelAllocator* allocator)
{
    // The converted picture is already top-down, so its positive height goes on to the rotation
    // and a flip is not applied twice.
    const Planes p = PlanesOf(converted);
    QelYuv420Image* result = ConstructI420Rotated(
        image, reuse, p.y, int32_t(p.yPitch), p.u, int32_t(p.uPitch), p.v,
        int32_t(QelYuv420ImageGetWidth(converted)), int32_t(QelYuv420ImageGetHeight(converted)),
        rotation, planarAllocator, allocator);
    // The intermediate picture is consumed here whether or not the rotation succeeded. It must
    // stay alive until the rotation has read its planes, and the caller must not destruct it
    // again.
    QelYuv420ImageDestruct(converted);
    return result;
}

// The first row in memory and the stride of a packed window; false when the
// stride does not fit the kernels.
struct PackedRows
{
    // The lowest address of the window even for bottom-up pictures. The stride stays as the
    // caller's pitch gives it, and a negative window height tells the kernel to start from the far
    // end.
    const uint8_t* start;
    int32_t stride;
};
// Changes `window` in place when it has to align it, so the caller should use the window it passed
// in and not an earlier copy. When it returns false, `rows` has not been written.
bool LocatePacked(const PackedFormat& format, const uint8_t* buffer, int32_t pitch, Window& window,
                  PackedRows* rows)
{
    // In 4:2:2 data two pixels share one U and one V sample. Starting at column 5 would begin in
    // the middle of a pair and mix up the chroma, so the window starts at column 4.
    if (format.evenX)
        window.x &= ~int64_t(1);
    // The mosaic pattern also repeats every two rows, so an odd first row would shift its phase.
    // The other packed formats carry their chroma in each row and may start on an odd one.
    if (format.code == Code("BYR1"))
        window.startRow &= ~int64_t(1);
    // Multiplied in 64 bits so that the limit can be tested before narrowing: a pitch of
    // 600,000,000 pixels at 4 bytes gives 2,400,000,000, which does not fit the kernels' 32-bit
    // stride.
    const int64_t stride = int64_t(pitch) * format.bytesPerPixel;
    if (stride > INT32_MAX)
        return false;
    // For YUY2 with a pitch of 640 pixels, first row 10 and column 4, the stride is 1280 and the
    // window begins 10 * 1280 + 4 * 2 = 12808 bytes into the buffer.
    rows->start = buffer + window.startRow * stride + window.x * int64_t(format.bytesPerPixel);
    rows->stride = int32_t(stride);
    return true;
}

// Picks one of three roads: plain conversion, a kernel that turns while it converts, or conversion
// into a temporary picture followed by a planar rotation. The window is a copy, so the alignment
// done while locating it stays local.
QelYuv420Image* ConvertPacked(QelYuv420Image* image, bool reuse, const PackedFormat& format,
                              const uint8_t* buffer, int32_t pitch, Window window,
                              uint32_t rotation, QelAllocator* planarAllocator,
                              QelAllocator* allocator)
{
    PackedRows rows;
    if (!LocatePacked(format, buffer, pitch, window, &rows))
        return NULL;
    if (rotation == 0)
        return ConstructPacked(image, reuse, format.kernel, rows.start, rows.stride, window.width,
                               window.height, planarAllocator, allocator);
    // Turning inside the conversion pass saves the temporary picture and a second walk over the
    // pixels, so it is preferred wherever the table offers it.
    if (format.rotate != NULL)
        return ConstructPackedRotated(image, reuse, format.rotate, rows.start, rows.stride,
                                      window.width, window.height, rotation, planarAllocator,
                                      allocator);
    // This is a new picture even when the caller's is reused, because the rotation reads it while
    // writing `image`. If it cannot be built there is nothing to release; once built,
    // RotateConverted owns its release.
    QelYuv420Image converted;
    if (!ConstructPacked(&converted, false, format.kernel, rows.start, rows.stride, window.width,
                         window.height, planarAllocator, allocator))
        return NULL;
    return RotateConverted(image, reuse, &converted, rotation, planarAllocator, allocator);
}

// A window whose pairs of picture rows convert on their own into I420 rows:
// a packed format other than the Bayer mosaic, or a semi-planar one.
struct PairSource
{
    // Decides which kind of source this is: ConvertPairs uses `semiPlanar` and `chroma` only when
    // this is NULL.
    QelPackedToI420Fn packed;         // or
    QelSemiPlanarToI420Fn semiPlanar; // with the chroma window below
    const uint8_t* start;             // the window's first row in memory
    // Start of the window in the interleaved chroma plane; it stays NULL for packed sources.
    const uint8_t* chroma;
    // In bytes. For semi-planar sources the luma and chroma rows both advance by it.
    int32_t stride;
    // LocatePairs guarantees multiples of 2 at 50 % and of 4 at 25 and 75 %, never zero. The band
    // arithmetic divides by the width and relies on that.
    uint32_t width, height; // both even
    bool bottomUp;
};

// Picture row pairs [first, first + count) into I420 rows of pitch W and
// W / 2. Bottom-up windows keep them in reverse order from the end.
void ConvertPairs(const PairSource& s, uint8_t* y, uint8_t* u, uint8_t* v, uint32_t first,
                  uint32_t count)
{
    const uint32_t half = s.width / 2;
    // A negative row count makes the kernel read the band from its last row upwards, so the strip
    // receives it in picture order.
    const int32_t rows = s.bottomUp ? -int32_t(2 * count) : int32_t(2 * count);
    // With 8 rows there are 4 pairs. Bottom-up, picture pair 0 is memory pair 4 - 0 - 1 = 3, rows
    // 6 and 7; two pairs from picture pair 1 start at memory pair 4 - 1 - 2 = 1 and cover rows 2
    // to 5.
    const uint32_t pair = s.bottomUp ? s.height / 2 - first - count : first;
    // A pair is two luma rows but one chroma row, hence `2 * pair` strides for the luma or packed
    // rows and `pair` strides for the chroma plane. The offsets are widened to ptrdiff_t before
    // the multiplication.
    if (s.packed != NULL)
        s.packed(y, s.width, u, half, v, half, s.start + ptrdiff_t(2 * pair) * s.stride, s.stride,
                 s.width, rows);
    else
        s.semiPlanar(y, s.width, u, half, v, half, s.start + ptrdiff_t(2 * pair) * s.stride,
                     s.chroma + ptrdiff_t(pair) * s.stride, s.stride, s.width, rows);
}

// Converts a window and scales it by 50, 25 or 75 % (the exact ratios of the
// block resizers) a band of rows at a time, so that the full-size picture
// never leaves the cache. The bytes are those of converting the whole window
// and resizing it: pairs of rows convert on their own; the 4:1 and 4:3
// resizers make each output row from its own tile of rows, and the 2:1
// low-pass resizer reads the rows beside a band when told that they exist.
// False without working memory.
bool ConvertAndScale(const Planes& out, const PairSource& s, uint32_t scale,
                     QelAllocator* allocator)
{
    // A pair is the unit of all the loops below: two luma rows, one row of U and one of V. That
    // makes 2 * W + W / 2 + W / 2 = 3 * W bytes, the divisor used for the band size.
    const uint32_t width = s.width, half = width / 2, pairs = s.height / 2;
    // About 96 KB of converted rows. A 2:1 band of output rows needs its own
    // pairs and one more on each side, which stay in the strip for the next
    // band; the other ratios take whole tiles of four chroma rows.
    const uint64_t fit = 98304 / (3 * uint64_t(width));
    // At width 1280 `fit` is 25. The 50 % band is 22 pairs, even so that it yields whole chroma
    // output rows; the other ratios take 24, a multiple of four. Very wide pictures fall back to
    // the minimum of 2 or 4 pairs, and the strip may then exceed the target size.
    const uint32_t band = scale == 50 ? (fit > 4 ? uint32_t(fit - 2) & ~1u : 2)
                                      : (fit >= 8 ? uint32_t(fit) & ~3u : 4);
    // The two extra pairs at 50 % are the neighbours above and below the band that the low-pass
    // filter reads. At width 1280 that makes 24 pairs, 92,160 bytes.
    const uint32_t stripPairs = scale == 50 ? band + 2 : band;
    // Width of an output luma row. The divisions leave no remainder because LocatePairs checked
    // the multiples: 640 becomes 320, 160 or 480.
    const uint32_t dw = scale == 50 ? half : scale == 25 ? width / 4 : width / 4 * 3;
    const size_t lumaBytes = size_t(stripPairs) * 2 * width,
                 chromaBytes = size_t(stripPairs) * half;
    // The 4:1 resizer's vertical pass of a band of luma rows.
    const size_t scratchBytes = scale == 25 ? 4 * size_t(dw) * (band / 2) : 0;
    // One allocation carries the Y, U and V strips and the scratch area. The same byte count has
    // to be passed again when the strip is freed.
    const size_t bytes = lumaBytes + 2 * chromaBytes + scratchBytes;
    uint8_t* strip = static_cast<uint8_t*>(QelAllocatorAllocate(allocator, bytes));
    // Nothing has been written to the result yet; the caller releases the unfilled picture.
    if (strip == NULL)
        return false;
    uint8_t* sy = strip;
    uint8_t* su = sy + lumaBytes;
    uint8_t* sv = su + chromaBytes;
    // Lies inside the allocation only at 25 %. At the other ratios it points to its end, and
    // `resize` does not use it there.
    uint8_t* scratch = sv + chromaBytes;
    // Strip positions, not picture positions: callers subtract the first pair held in the strip
    // before they ask for a row.
    auto lumaRow = [&](uint32_t pair) { return sy + size_t(pair) * 2 * width; };
    auto chromaRow = [&](uint8_t* plane, uint32_t pair) { return plane + size_t(pair) * half; };
    // Hides the three block resizers behind one call. `w` and `rows` are output sizes, not source
    // sizes, and `above` and `below` matter only to the 2:1 filter, which alone reads outside its
    // band.
    auto resize = [&](const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                      uint32_t w, uint32_t rows, bool above, bool below)
    {
        if (scale == 50)
            QelLpfResizeBlk4To1_AUTO_(src, srcPitch, dst, dstPitch, w, rows, above, below);
        else if (scale == 25)
            QelResizeBlk16To1_AUTO_(src, srcPitch, dst, dstPitch, scratch, w, rows);
        else
            QelResizeBlk16To9_AUTO_(src, srcPitch, dst, dstPitch, w, rows);
    };
    // Tiles do not depend on their neighbours at these ratios, so each band overwrites the strip
    // from its beginning and nothing is carried over.
    if (scale != 50)
    {
        // Output rows per band of `band` pairs: luma and chroma.
        const uint32_t lumaRows = scale == 25 ? band / 2 : band / 4 * 6;
        // Four pairs are 8 luma rows and 4 chroma rows. They make 2 luma and 1 chroma output rows
        // at 25 %, and 6 and 3 at 75 %.
        const uint32_t chromaRows = scale == 25 ? band / 4 : band / 4 * 3;
        const uint32_t dh = scale == 25 ? s.height / 4 : s.height / 4 * 3;
        for (uint32_t p0 = 0, y0 = 0, c0 = 0; p0 < pairs;
             p0 += band, y0 += lumaRows, c0 += chromaRows)
        {
            ConvertPairs(s, sy, su, sv, p0, std::min(band, pairs - p0));
            // The last band may be short. With 100 rows at 25 % and bands of 24 pairs, the bands
            // start at output rows 0, 12 and 24, and the last is cut from 36 to the 25 rows that
            // exist.
            const uint32_t y1 = std::min(y0 + lumaRows, dh), c1 = std::min(c0 + chromaRows, dh / 2);
            resize(sy, width, out.y + size_t(y0) * out.yPitch, out.yPitch, dw, y1 - y0, false,
                   false);
            // In that same example the last band has chroma rows 12 to 12, because 25 luma rows
            // carry 25 / 2 = 12 chroma rows. Such an empty range is skipped.
            if (c1 > c0)
            {
                resize(su, half, out.u + size_t(c0) * out.uPitch, out.uPitch, dw / 2, c1 - c0,
                       false, false);
                resize(sv, half, out.v + size_t(c0) * out.vPitch, out.vPitch, dw / 2, c1 - c0,
                       false, false);
            }
        }
        QelAllocatorDeallocate(allocator, strip, bytes);
        return true;
    }
    // The 2:1 road slides the strip down the picture so that each pair is converted once, although
    // the filter needs some pairs for two bands. `first` and `have` are picture pair numbers, and
    // strip position 0 holds pair `first`.
    uint32_t first = 0, have = 0; // the strip holds pairs [first, have)
    for (uint32_t y0 = 0; y0 < pairs; y0 += band)
    {
        const uint32_t y1 = std::min(y0 + band, pairs);
        // One pair is wanted on each side of the band, cut off at the picture's edges. With 50
        // pairs and bands of 22, the bands need pairs 0 to 22, 21 to 44 and 43 to 49.
        const uint32_t keep = y0 > 0 ? y0 - 1 : 0, need = std::min(y1 + 1, pairs);
        // Moves the pairs both bands need to the front of the strip. For the second band of that
        // example, pairs 21 and 22 move from positions 21 and 22 to 0 and 1.
        if (keep > first)
        {
            const uint32_t n = have - keep, from = keep - first;
            // With a band of 2, positions 1 and 2 move to 0 and 1 and the ranges overlap, so this
            // has to be memmove and not memcpy.
            memmove(sy, lumaRow(from), size_t(n) * 2 * width);
            memmove(su, chromaRow(su, from), size_t(n) * half);
            memmove(sv, chromaRow(sv, from), size_t(n) * half);
            // Must change before the conversion below, which uses it to find the free space behind
            // the kept pairs.
            first = keep;
        }
        // Only the pairs not yet in the strip are converted, behind those kept. In the example the
        // second band adds pairs 23 to 44 at position 2, which fills the strip to exactly band + 2
        // pairs.
        ConvertPairs(s, lumaRow(have - first), chromaRow(su, have - first),
                     chromaRow(sv, have - first), have, need - have);
        have = need;
        // One output luma row comes from one pair, so output row y0 starts at pair y0. The two
        // flags tell the filter whether the strip really holds a row beyond each edge of the band;
        // at the top and bottom of the picture it does not.
        resize(lumaRow(y0 - first), width, out.y + size_t(y0) * out.yPitch, out.yPitch, half,
               y1 - y0, y0 > 0, y1 < pairs);
        // Chroma output row c reads chroma rows 2c - 1 .. 2c + 2, the pairs
        // of luma output rows 2c and 2c + 1.
        const uint32_t c0 = y0 / 2, c1 = y1 / 2, chromaRows = pairs / 2;
        // An odd number of pairs can leave a last band of a single pair, which gives a luma row
        // but no chroma row: with 23 pairs and bands of 22, c0 and c1 are both 11.
        if (c1 > c0)
        {
            // Chroma output row c0 starts at source chroma row 2 * c0, which has the number of its
            // pair. For y0 = 22 that is row 22, at strip position 1 when the strip starts at pair
            // 21, so the row above it is present.
            resize(chromaRow(su, 2 * c0 - first), half, out.u + size_t(c0) * out.uPitch, out.uPitch,
                   half / 2, c1 - c0, c0 > 0, c1 < chromaRows);
            resize(chromaRow(sv, 2 * c0 - first), half, out.v + size_t(c0) * out.vPitch, out.vPitch,
                   half / 2, c1 - c0, c0 > 0, c1 < chromaRows);
        }
    }
    QelAllocatorDeallocate(allocator, strip, bytes);
    return true;
}

// The pair source of a window scaled by an exact block ratio without
// rotation; false when the request takes the general road (another format or
// ratio, a rotation, a stride the kernels cannot take).
bool LocatePairs(uint32_t code, const uint8_t* bytes, int32_t pitch, int32_t height, Window window,
                 uint32_t scale, uint32_t rotation, PairSource* s)
{
    // Dispatch has rejected negative crop widths, so the cast keeps the value; the height may be
    // negative for bottom-up pictures.
    const uint32_t w = uint32_t(window.width), h = Magnitude(window.height);
    const uint32_t multiple = scale == 50 ? 2 : 4;
    // These tests make the output sizes exact and non-zero. A 1280 x 720 window passes at every
    // scaled ratio, while a width of 1282 passes at 50 % only, because 1282 leaves 2 when divided
    // by 4.
    if (rotation != 0 || scale == 100 || w < multiple || h < multiple || w % multiple != 0 ||
        h % multiple != 0)
        return false;
    *s = {NULL, NULL, NULL, NULL, 0, w, h, window.height < 0};
    if (const PackedFormat* format = FindPacked(code))
    {
        // Here `window` is this function's own copy, so aligning it does not disturb the general
        // road that the caller takes after a false result.
        PackedRows rows;
        if (!format->rowPairs || !LocatePacked(*format, bytes, pitch, window, &rows))
            return false;
        s->packed = format->kernel;
        s->start = rows.start;
        s->stride = rows.stride;
        return true;
    }
    // NV12, 420v and 420f share a kernel; NV21 needs its own because its chroma bytes come in the
    // opposite order.
    const bool nv21 = code == Code("NV21");
    if (!nv21 && code != Code("NV12") && code != Code("420v") && code != Code("420f"))
        return false;
    // As the conversion locates them.
    window.x &= ~int64_t(1);
    window.startRow &= ~int64_t(1);
    s->semiPlanar = nv21 ? QelNV21ToI420_ : QelNV12ToI420_;
    s->start = bytes + window.startRow * pitch + window.x;
    // The chroma plane follows all the rows of the uncropped picture, and its rows are half as
    // many. With pitch 1280, height 720, first row 100 and column 20 it starts at 921,600 + 50 *
    // 1280 + 20 = 985,620. The column is not halved, because an interleaved pair takes two bytes.
    s->chroma = bytes + int64_t(Magnitude(height)) * pitch +
                (window.startRow / 2) * int64_t(pitch) + window.x;
    s->stride = pitch;
    return true;
}

QelYuv420Image* ConvertPlanarWindow(QelYuv420Image* image, bool reuse, const uint8_t* y,
                                    int32_t yPitch, const uint8_t* u, const uint8_t* v,
                                    int32_t chromaPitch, const Window& window, uint32_t rotation,
                                    QelAllocator* planarAllocator, QelAllocator* allocator)
{
    // Needs an even first row and column, which Convert has seen to; otherwise luma and chroma
    // would start at different picture positions. Row 100 and column 20 with a chroma pitch of 640
    // give 50 * 640 + 10 = 32,010 for both U and V.
    const int64_t chroma = (window.startRow / 2) * chromaPitch + window.x / 2;
    y += window.startRow * yPitch + window.x;
    if (rotation == 0)
        return ConstructCopied(image, reuse, y, yPitch, u + chroma, chromaPitch, v + chroma,
                               window.width, window.height, planarAllocator, allocator);
    return ConstructI420Rotated(image, reuse, y, yPitch, u + chroma, chromaPitch, v + chroma,
                                window.width, window.height, rotation, planarAllocator, allocator);
}

// Chooses the layout from the code and converts the window at full size, turned if asked. `width`
// and `height` describe the caller's whole picture, needed to find the planes behind the luma,
// while `window` is the part to read. The order matters: packed formats align their own windows,
// planar ones are aligned after them.
QelYuv420Image* Convert(QelYuv420Image* image, bool reuse, uint32_t code, const void* buffer,
                        int32_t pitch, int32_t width, int32_t height, Window window,
                        uint32_t rotation, QelAllocator* planarAllocator, QelAllocator* allocator)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    const int64_t w = Magnitude(width), h = Magnitude(height);
    if (code == Code("M420"))
    {
        // The kernel walks whole groups of two luma rows and one chroma row;
        // a window inside them has no sound start, so only the whole picture
        // is read.
        if (window.x != 0 || window.width != w || Magnitude(window.height) != h)
            return NULL;
        // A window of full height has no room to move, so its first row is the start of the buffer
        // for both reading orders.
        window.startRow = 0;
        // A table entry made for this one call. The factor 3 makes the stride three pitches, the
        // length of one group of rows, and with no rotating kernel a turn goes through a temporary
        // picture.
        return ConvertPacked(image, reuse, {code, 3, false, QelM420ToI420_AUTO_, NULL, false},
                             bytes, pitch, window, rotation, planarAllocator, allocator);
    }
    if (const PackedFormat* format = FindPacked(code))
        return ConvertPacked(image, reuse, *format, bytes, pitch, window, rotation, planarAllocator,
                             allocator);
    // Chroma is halved in both directions, so an odd origin has no chroma sample of its own. The
    // window moves by at most one pixel left and one row towards the buffer's start, and keeps its
    // size.
    window.x &= ~int64_t(1);
    window.startRow &= ~int64_t(1);
    if (code == Code("I420") || code == Code("YU12"))
    {
        // Chroma follows the padded luma rows: U at p x H, V after H/2 rows
        // of p/2 (the packed layout when p = W).
        const uint8_t* u = bytes + int64_t(pitch) * h;
        // With pitch 8 and 4 rows, U begins at byte 32 and V at 32 + 4 * 2 = 40.
        const uint8_t* v = u + int64_t(pitch / 2) * (h / 2);
        return ConvertPlanarWindow(image, reuse, bytes, pitch, u, v, pitch / 2, window, rotation,
                                   planarAllocator, allocator);
    }
    if (code == Code("NV12") || code == Code("420v") || code == Code("420f") ||
        code == Code("NV21"))
    {
        const bool nv21 = code == Code("NV21");
        // These offsets must agree with those in LocatePairs, or the same request would read other
        // pixels when it is scaled.
        const uint8_t* y = bytes + window.startRow * pitch + window.x;
        const uint8_t* chroma =
            bytes + h * pitch + (window.startRow / 2) * int64_t(pitch) + window.x;
        if (rotation == 0)
            return ConstructSemiPlanar(image, reuse, nv21 ? QelNV21ToI420_ : QelNV12ToI420_, y,
                                       chroma, pitch, window.width, window.height, planarAllocator,
                                       allocator);
        return ConstructSemiPlanarRotated(
            image, reuse, nv21 ? QelNV21ToI420WithRotation_ : QelNV12ToI420WithRotation_, y, chroma,
            pitch, window.width, window.height, rotation, planarAllocator, allocator);
    }
    if (code == Code("*420"))
    {
        // For this code `buffer` is an image object and not pixel memory, so the planes and
        // pitches come from it and the `pitch` argument is not used.
        const QelYuv420Image* source = static_cast<const QelYuv420Image*>(buffer);
        // The caller's size must lie inside the picture it hands over.
        if (uint64_t(w) > QelYuv420ImageGetWidth(source) ||
            uint64_t(h) > QelYuv420ImageGetHeight(source))
            return NULL;
        const Planes p = PlanesOf(source);
        return ConvertPlanarWindow(image, reuse, p.y, int32_t(p.yPitch), p.u, p.v,
                                   int32_t(p.uPitch), window, rotation, planarAllocator, allocator);
    }
    return NULL;
}

// True when a request for an image source asks for the whole picture unchanged. The crop height is
// not negative, so comparing it with the signed height also excludes bottom-up sources. The origin
// need not be looked at, since a full window can only start at 0.
bool IsShared420(uint32_t code, int32_t width, int32_t height, int32_t cropWidth,
                 int32_t cropHeight, uint32_t scale, uint32_t rotation)
{
    return code == Code("*420") && Magnitude(width) == uint32_t(cropWidth) &&
           height == cropHeight && scale == 100 && rotation == 0;
}

// One axis of the crop window: a negative origin centres it.
bool WindowAxis(int64_t extent, int64_t size, int64_t* origin)
{
    // A window of 1280 in 1920 pixels is centred at 320. One larger than the picture has to be
    // refused first, or the computed origin would be negative again.
    if (*origin < 0)
    {
        if (extent < size)
            return false;
        *origin = (extent - size) / 2;
        return true;
    }
    // A window may end exactly at the edge. The 64-bit sum cannot overflow with the 32-bit values
    // it is given.
    return *origin + size <= extent;
}

} // namespace

// ---------------------------------------------------------------- formats
bool QelYuv420ImageGetMediaFormats(QelVector_QelMediaFormat* formats)
{
    QEL_VIDEO_ASSERT(formats != NULL, "formats != NULL");
    // The codes are wrapped in the vector's element type first, since the insertion takes a range
    // of those.
    QelMediaFormat list[sizeof kFormats / sizeof kFormats[0]];
    for (size_t i = 0; i < sizeof kFormats / sizeof kFormats[0]; ++i)
        list[i].code = kFormats[i];
    // The list goes in front of whatever the vector already holds; the result is that of the
    // insertion.
    return QelVector_QelMediaFormatInsertRange(formats, QelVector_QelMediaFormatBegin(formats),
                                               list, list + sizeof kFormats / sizeof kFormats[0]);
}

// Looks the code up in the same list that is reported to callers, so the two answers agree.
bool QelYuv420ImageIsMediaFormatSupported(const QelMediaFormat* format)
{
    QEL_VIDEO_ASSERT(format != NULL, "format != NULL");
    for (uint32_t code : kFormats)
        if (code == format->code)
            return true;
    return false;
}

// ---------------------------------------------------------------- the dispatcher
namespace
{

// A failure leaves nothing allocated: a handed-back picture is released.
QelYuv420Image* Fail(QelYuv420Image* image, bool reuse)
{
    // Without `reuse` the caller's memory holds no picture yet, and destructing it would read
    // uninitialised fields.
    if (reuse)
        QelYuv420ImageDestruct(image);
    return NULL;
}

// Checks the request, turns the crop into a memory window, then takes the cheapest road that fits:
// copy construction for an unchanged image source, conversion alone at 100 %, banded conversion
// for exact ratios, or conversion followed by a resize. Scaled results are finally cropped to the
// target size.
QelYuv420Image* Dispatch(QelYuv420Image* image, bool reuse, const QelMediaFormat* format,
                         const void* buffer, int32_t pitch, int32_t width, int32_t height,
                         int32_t cropWidth, int32_t cropHeight, int32_t cropX, int32_t cropY,
                         uint32_t scale, int32_t targetWidth, int32_t targetHeight,
                         uint32_t rotation, QelAllocator* planarAllocator, QelAllocator* allocator)
{
    QEL_VIDEO_ASSERT(image != NULL, "image != NULL");
    QEL_VIDEO_ASSERT(format != NULL, "format != NULL");
    // Crop sizes must not be negative, because the sign of the window height is used below for the
    // reading order.
    if (cropWidth < 0 || cropHeight < 0 || buffer == NULL)
        return Fail(image, reuse);
    const int64_t w = Magnitude(width), h = Magnitude(height);
    Window window{cropX, cropY, cropWidth, cropHeight};
    // Kept apart from the window, since this is a row of the picture counted from its top and the
    // window needs a row in memory.
    int64_t y = cropY;
    if (!WindowAxis(w, cropWidth, &window.x) || !WindowAxis(h, cropHeight, &y))
        return Fail(image, reuse);
    if (height >= 0)
        window.startRow = y;
    else
    {
        // In a bottom-up picture of 480 rows, a crop of 100 rows from picture row 50 occupies
        // memory rows 330 to 429, so the window starts at 480 - 100 - 50 = 330.
        window.startRow = h - cropHeight - y;
        window.height = -cropHeight;
    }
    if ((rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) ||
        (scale != 25 && scale != 50 && scale != 75 && scale != 100))
        return Fail(image, reuse);
    if (IsShared420(format->code, width, height, cropWidth, cropHeight, scale, rotation))
    {
        const QelYuv420Image* source = static_cast<const QelYuv420Image*>(buffer);
        // The stated size must also be the source's own size. If it is not, the request goes on to
        // Convert, which reads a smaller size as a crop and refuses a larger one.
        if (uint64_t(w) == QelYuv420ImageGetWidth(source) &&
            uint64_t(h) == QelYuv420ImageGetHeight(source))
        {
            // Called for its side effect: a picture being reused must give up its planes before a
            // copy is constructed over it. The NULL it returns is not a failure here.
            Fail(image, reuse);
            return QelYuv420ImageConstructCopy(image, source);
        }
    }

    uint64_t sw, sh;
    // This road returns before the final crop, so the target size has no effect at 100 %. A caller
    // that wants a certain size has to ask for it through the crop window.
    if (scale == 100)
        return Convert(image, reuse, format->code, buffer, pitch, width, height, window, rotation,
                       planarAllocator, allocator)
                   ? image
                   : Fail(image, reuse);
    // Camera formats scaled by an exact ratio go straight into the result, a
    // band of rows at a time.
    PairSource pairs;
    if (LocatePairs(format->code, static_cast<const uint8_t*>(buffer), pitch, height, window, scale,
                    rotation, &pairs))
    {
        // Exact, because LocatePairs accepted only sizes that divide evenly: 1280 x 720 at 75 % is
        // 960 x 540.
        sw = uint64_t(pairs.width) * scale / 100;
        sh = uint64_t(pairs.height) * scale / 100;
        if (!Acquire(image, reuse, sw, sh, planarAllocator, allocator))
            return NULL;
        if (!ConvertAndScale(PlanesOf(image), pairs, scale, allocator))
        {
            // The picture has planes by now, new or reused, but their contents are not complete,
            // so it is released in both cases.
            QelYuv420ImageDestruct(image);
            return NULL;
        }
    }
    else
    {
        // The general road needs the whole window at full size first, and `image` cannot hold it
        // as it receives the scaled result.
        QelYuv420Image converted;
        if (!Convert(&converted, false, format->code, buffer, pitch, width, height, window,
                     rotation, planarAllocator, allocator))
            return Fail(image, reuse);
        const uint64_t iw = QelYuv420ImageGetWidth(&converted);
        const uint64_t ih = QelYuv420ImageGetHeight(&converted);
        // The sizes are those of the converted picture, so any turn is already included. The
        // division rounds down: 101 columns at 75 % give 75.
        sw = iw * scale / 100;
        sh = ih * scale / 100;
        // A step that leaves no pixels is a failure, not an empty picture.
        if (sw == 0 || sh == 0 || !Acquire(image, reuse, sw, sh, planarAllocator, allocator))
        {
            QelYuv420ImageDestruct(&converted);
            return sw == 0 || sh == 0 ? Fail(image, reuse) : NULL;
        }
        // The resizer reports a missing working memory, which would leave
        // the picture unwritten.
        const Planes from = PlanesOf(&converted), to = PlanesOf(image);
        const bool resized = qel_video::I420ResizeFast(
            from.y, from.yPitch, from.u, from.uPitch, from.v, from.uPitch, int32_t(iw), int32_t(ih),
            to.y, to.yPitch, to.u, to.uPitch, to.v, to.vPitch, int32_t(sw), int32_t(sh), allocator);
        // Released before the result is tested, so success and failure share this one release.
        QelYuv420ImageDestruct(&converted);
        if (!resized)
        {
            QelYuv420ImageDestruct(image);
            return NULL;
        }
    }
    // A zero target keeps the scaled size on that axis.
    int32_t tw = IsQuarterTurn(rotation) ? targetHeight : targetWidth;
    int32_t th = IsQuarterTurn(rotation) ? targetWidth : targetHeight;
    if (tw == 0)
        tw = int32_t(sw);
    if (th == 0)
        th = int32_t(sh);
    // Trims what scaling left over. A target width of 640 reached at 75 % is scaled to 642 first,
    // because the window is chosen in multiples the resizer can take.
    if (!QelYuv420ImageCrop(image, tw, th, -1, -1))
    {
        QelYuv420ImageDestruct(image);
        return NULL;
    }
    return image;
}

} // namespace

// `image` is uninitialised memory here, and a failed request leaves no planes behind in it.
QelYuv420Image* QelYuv420ImageConstructUsingMediaFormatCropResizeAndRotate(
    QelYuv420Image* image, const QelMediaFormat* format, const void* buffer, int32_t pitch,
    int32_t width, int32_t height, int32_t cropWidth, int32_t cropHeight, int32_t cropX,
    int32_t cropY, uint32_t scale, int32_t targetWidth, int32_t targetHeight, uint32_t rotation,
    QelAllocator* planarAllocator, QelAllocator* allocator)
{
    return Dispatch(image, false, format, buffer, pitch, width, height, cropWidth, cropHeight,
                    cropX, cropY, scale, targetWidth, targetHeight, rotation, planarAllocator,
                    allocator);
}

// `image` must already hold a constructed picture. A request that Dispatch rejects destructs it,
// so after a NULL result the caller no longer has the old picture either.
QelYuv420Image* QelYuv420ImageReconstructUsingMediaFormatCropResizeAndRotate(
    QelYuv420Image* image, const QelMediaFormat* format, const void* buffer, int32_t pitch,
    int32_t width, int32_t height, int32_t cropWidth, int32_t cropHeight, int32_t cropX,
    int32_t cropY, uint32_t scale, int32_t targetWidth, int32_t targetHeight, uint32_t rotation,
    QelAllocator* planarAllocator, QelAllocator* allocator)
{
    return Dispatch(image, true, format, buffer, pitch, width, height, cropWidth, cropHeight, cropX,
                    cropY, scale, targetWidth, targetHeight, rotation, planarAllocator, allocator);
}

QelYuv420Image* QelYuv420ImageConstructUsingMediaFormat(
    QelYuv420Image* image, const QelMediaFormat* format, const void* buffer, int32_t pitch,
    int32_t width, int32_t height, QelAllocator* planarAllocator, QelAllocator* allocator)
{
    // The crop covers the whole picture, given as magnitudes since negative crop sizes are
    // refused. The signed height still goes along to tell the reading order.
    return QelYuv420ImageConstructUsingMediaFormatCropResizeAndRotate(
        image, format, buffer, pitch, width, height, int32_t(Magnitude(width)),
        int32_t(Magnitude(height)), 0, 0, 100, 0, 0, 0, planarAllocator, allocator);
}

QelYuv420Image* QelYuv420ImageConstructUsingMediaFormatAndCrop(
    QelYuv420Image* image, const QelMediaFormat* format, const void* buffer, int32_t pitch,
    int32_t width, int32_t height, int32_t cropWidth, int32_t cropHeight, int32_t cropX,
    int32_t cropY, QelAllocator* planarAllocator, QelAllocator* allocator)
{
    // Zero targets and 100 % leave the crop window as the size of the result.
    return QelYuv420ImageConstructUsingMediaFormatCropResizeAndRotate(
        image, format, buffer, pitch, width, height, cropWidth, cropHeight, cropX, cropY, 100, 0, 0,
        0, planarAllocator, allocator);
}

QelYuv420Image* QelYuv420ImageConstructUsingMediaFormatEx(
    QelYuv420Image* image, const QelMediaFormat* format, const void* buffer, int32_t pitch,
    int32_t width, int32_t height, int32_t cropWidth, int32_t cropHeight, int32_t cropX,
    int32_t cropY, uint32_t scale, uint32_t rotation, QelAllocator* planarAllocator,
    QelAllocator* allocator)
{
    // With zero targets the scaled size is kept on both axes.
    return QelYuv420ImageConstructUsingMediaFormatCropResizeAndRotate(
        image, format, buffer, pitch, width, height, cropWidth, cropHeight, cropX, cropY, scale, 0,
        0, rotation, planarAllocator, allocator);
}

namespace
{

// The common road for video frames: it reads the layout from the frame, treats its rows as packed
// without padding, and takes the planes from the default planar allocator.
QelYuv420Image* FromFrame(QelYuv420Image* image, const QelVideoFrame* frame, int32_t cropWidth,
                          int32_t cropHeight, int32_t cropX, int32_t cropY, uint32_t scale,
                          int32_t targetWidth, int32_t targetHeight, uint32_t rotation,
                          QelAllocator* allocator)
{
    QEL_VIDEO_ASSERT(frame != NULL, "frame != NULL");
    const int32_t width = QelVideoFrameGetWidth(frame);
    // The frame's own rotation is added to the requested one and reduced to a single turn: 270 and
    // 180 make 450, which becomes 90. Only the sum has to be one of the four angles that Dispatch
    // accepts.
    return QelYuv420ImageConstructUsingMediaFormatCropResizeAndRotate(
        image, QelVideoFrameGetFormat(frame), QelVideoFrameGetFrame(frame),
        int32_t(Magnitude(width)), width, QelVideoFrameGetHeight(frame), cropWidth, cropHeight,
        cropX, cropY, scale, targetWidth, targetHeight,
        (rotation + QelVideoFrameGetRotation(frame)) % 360, QelPlanarAllocatorGetDefault(),
        allocator);
}

} // namespace

QelYuv420Image* QelYuv420ImageConstructFromVideoFrame(QelYuv420Image* image,
                                                      const QelVideoFrame* frame,
                                                      QelAllocator* allocator)
{
    // FromFrame makes the same check, but too late for this function, which reads the frame's size
    // to build the arguments.
    QEL_VIDEO_ASSERT(frame != NULL, "frame != NULL");
    return FromFrame(image, frame, int32_t(Magnitude(QelVideoFrameGetWidth(frame))),
                     int32_t(Magnitude(QelVideoFrameGetHeight(frame))), 0, 0, 100, 0, 0, 0,
                     allocator);
}

QelYuv420Image* QelYuv420ImageConstructFromVideoFrameEx(
    QelYuv420Image* image, const QelVideoFrame* frame, int32_t cropWidth, int32_t cropHeight,
    int32_t cropX, int32_t cropY, uint32_t scale, uint32_t rotation, QelAllocator* allocator)
{
    // The crop is in the frame's own coordinates, before any turn.
    return FromFrame(image, frame, cropWidth, cropHeight, cropX, cropY, scale, 0, 0, rotation,
                     allocator);
}

// Finds a centred crop and one of the fixed scales that give the target size without enlarging.
// The strongest reduction whose window still fits the frame wins, so as much of the frame as
// possible is kept.
QelYuv420Image* QelYuv420ImageConstructFromVideoFrameWithScaleAndRotate(
    QelYuv420Image* image, const QelVideoFrame* frame, int32_t targetWidth, int32_t targetHeight,
    uint32_t rotation, QelAllocator* allocator)
{
    QEL_VIDEO_ASSERT(frame != NULL, "frame != NULL");
    const int64_t w = Magnitude(QelVideoFrameGetWidth(frame));
    const int64_t h = Magnitude(QelVideoFrameGetHeight(frame));
    // Odd targets are refused, as the chroma planes have half the width and height. Zero passes
    // and stands for the frame's own size on that axis.
    if (targetWidth < 0 || targetHeight < 0 || (targetWidth & 1) || (targetHeight & 1))
        return NULL;
    const int64_t tw = targetWidth == 0 ? w : targetWidth;
    const int64_t th = targetHeight == 0 ? h : targetHeight;
    if (tw > w || th > h)
        return NULL;
    uint32_t scale = 100;
    // The starting point if no reduction fits: the target itself is cut from the middle of the
    // frame at 100 %.
    int64_t cw = tw, ch = th;
    // Rounding up to a multiple of 6 makes the 75 % window a multiple of 8, which the banded
    // conversion can take, and the scaled size even. 640 becomes 642, read from 642 / 3 * 4 = 856
    // columns.
    const int64_t m = (tw + 5) / 6 * 6, n = (th + 5) / 6 * 6;
    // Both axes must fit. For 640 x 480 from 1280 x 720, 50 % would need 960 rows, so 75 % is
    // taken with a window of 856 x 640 starting at column 212 and row 40.
    if (4 * tw <= w && 4 * th <= h)
        scale = 25, cw = 4 * tw, ch = 4 * th;
    else if (2 * tw <= w && 2 * th <= h)
        scale = 50, cw = 2 * tw, ch = 2 * th;
    else if (m / 3 * 4 <= w && n / 3 * 4 <= h)
        scale = 75, cw = m / 3 * 4, ch = n / 3 * 4;
    // The target goes along as well, because at 75 % the scaled picture can be a few pixels larger
    // than asked for.
    return FromFrame(image, frame, int32_t(cw), int32_t(ch), int32_t((w - cw) / 2),
                     int32_t((h - ch) / 2), scale, int32_t(tw), int32_t(th), rotation, allocator);
}

// ---------------------------------------------------------------- per-format constructors
#define QEL_DEFINE_PACKED(name, kernel)                                                            \
    QEL_YUV420_PACKED_CONSTRUCTOR(name)                                                            \
    {                                                                                              \
        return ConstructPacked(image, false, kernel, buffer, stride, width, height,                \
                               planarAllocator, allocator);                                        \
    }
// These constructors take a byte stride and a pointer to the first row, with no cropping or
// alignment on the way. ABGR and the BT.709 variant of BGRA are offered only here, as no format
// code in the tables leads to them.
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromM420, QelM420ToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromYUYV, QelYUY2ToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromYUY2, QelYUY2ToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromYUVS, QelYUY2ToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromUYVY, QelUYVYToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromHDYC, QelUYVYToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFrom2VUY, QelUYVYToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromYUV2, QelYuv2ToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromYUVU, QelYuv2ToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFrom24BG, Qel24BGToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromRaw, QelRawToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromBGRA, QelBGRAToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromBGRAUsingBT601, QelBGRAToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromBGRAUsingBT709, QelBGRAToI420UsingBT709_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromRGBA, QelRGBAToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromARGB, QelARGBToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromABGR, QelABGRToI420_AUTO_)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromBYR1, QelByr1ToI420)
QEL_DEFINE_PACKED(QelYuv420ImageConstructFromBYR2, QelBGRAToI420_AUTO_)
#undef QEL_DEFINE_PACKED

#define QEL_DEFINE_SEMI_PLANAR(name, kernel)                                                       \
    QEL_YUV420_SEMI_PLANAR_CONSTRUCTOR(name)                                                       \
    {                                                                                              \
        return ConstructSemiPlanar(image, false, kernel, y, chroma, pitch, width, height,          \
                                   planarAllocator, allocator);                                    \
    }
QEL_DEFINE_SEMI_PLANAR(QelYuv420ImageConstructFromNV12, QelNV12ToI420_)
QEL_DEFINE_SEMI_PLANAR(QelYuv420ImageConstructFromNV21, QelNV21ToI420_)
QEL_DEFINE_SEMI_PLANAR(QelYuv420ImageConstructFrom420v, QelNV12ToI420_)
QEL_DEFINE_SEMI_PLANAR(QelYuv420ImageConstructFrom420f, QelNV12ToI420_)
QEL_DEFINE_SEMI_PLANAR(QelYuv420ImageConstructFromNV12WithMirror, QelNV12ToI420WithMirror_)
QEL_DEFINE_SEMI_PLANAR(QelYuv420ImageConstructFromNV21WithMirror, QelNV21ToI420WithMirror_)
#undef QEL_DEFINE_SEMI_PLANAR

QEL_YUV420_PACKED_ROTATING_CONSTRUCTOR(QelYuv420ImageConstructFromYUY2WithRotation)
{
    // The angle goes straight to the kernel without the test made in Dispatch, so the caller is
    // responsible for passing a valid one.
    return ConstructPackedRotated(image, false, QelYUY2ToI420WithRotation_AUTO_, buffer, stride,
                                  width, height, rotation, planarAllocator, allocator);
}

QEL_YUV420_PACKED_ROTATING_CONSTRUCTOR(QelYuv420ImageConstructFromUYVYWithRotation)
{
    // The byte order U, Y, V, Y is also that of 2vuy and HDYC, which is why those formats use the
    // same kernels.
    return ConstructPackedRotated(image, false, QelUYVYToI420WithRotation_AUTO_, buffer, stride,
                                  width, height, rotation, planarAllocator, allocator);
}

QEL_YUV420_PACKED_ROTATING_CONSTRUCTOR(QelYuv420ImageConstructFrom2VUYWithRotation)
{
    return ConstructPackedRotated(image, false, QelUYVYToI420WithRotation_AUTO_, buffer, stride,
                                  width, height, rotation, planarAllocator, allocator);
}

QEL_YUV420_SEMI_PLANAR_ROTATING_CONSTRUCTOR(QelYuv420ImageConstructFromNV12WithRotation)
{
    // Luma and chroma come as separate pointers here, so the chroma plane need not follow the luma
    // in memory as the dispatcher assumes. Both still share one pitch.
    return ConstructSemiPlanarRotated(image, false, QelNV12ToI420WithRotation_, y, chroma, pitch,
                                      width, height, rotation, planarAllocator, allocator);
}

QEL_YUV420_SEMI_PLANAR_ROTATING_CONSTRUCTOR(QelYuv420ImageConstructFromNV21WithRotation)
{
    return ConstructSemiPlanarRotated(image, false, QelNV21ToI420WithRotation_, y, chroma, pitch,
                                      width, height, rotation, planarAllocator, allocator);
}

// The V pitch is accepted for the sake of the signature but not used: V rows are read at the U
// pitch, so both planes must have the same row spacing.
QelYuv420Image* QelYuv420ImageConstructFromI420WithRotation(
    QelYuv420Image* image, const uint8_t* y, int32_t yPitch, const uint8_t* u, int32_t uPitch,
    const uint8_t* v, int32_t /*vPitch*/, int32_t width, int32_t height, uint32_t rotation,
    QelAllocator* planarAllocator, QelAllocator* allocator)
{
    return ConstructI420Rotated(image, false, y, yPitch, u, uPitch, v, width, height, rotation,
                                planarAllocator, allocator);
}

// Unlike the rotating constructor above, this one honours a separate V pitch. Mirroring keeps the
// size, so the result is allocated with rotation 0.
QelYuv420Image*
QelYuv420ImageConstructFromI420WithMirror(QelYuv420Image* image, const uint8_t* y, int32_t yPitch,
                                          const uint8_t* u, int32_t uPitch, const uint8_t* v,
                                          int32_t vPitch, int32_t width, int32_t height,
                                          QelAllocator* planarAllocator, QelAllocator* allocator)
{
    return ConstructAndFill(image, false, width, height, 0, planarAllocator, allocator,
                            [&](const Planes& p)
                            {
                                QelI420Mirror(y, yPitch, u, uPitch, v, vPitch, p.y, p.yPitch, p.u,
                                              p.uPitch, p.v, p.vPitch, Magnitude(width), height);
                            });
}

namespace
{

// One buffer of W x H luma (pitch W) followed by U and V of W x H / divisor
// bytes each.
struct Contiguous
{
    // Equal to the picture's width, as such a buffer has no padding between rows; the chroma pitch
    // is half of it.
    int32_t pitch;
    const uint8_t *u, *v;
};
// For 8 x 4 pixels the luma takes 32 bytes. With divisor 4 (4:2:0) U starts at 32 and V at 40;
// with divisor 2 (4:2:2) V starts at 48. The products are formed in 64 bits, so large sizes do not
// overflow.
Contiguous ContiguousPlanes(const uint8_t* buffer, int32_t width, int32_t height, int64_t divisor)
{
    const int64_t w = Magnitude(width), luma = w * Magnitude(height);
    return {int32_t(w), buffer + luma, buffer + luma + luma / divisor};
}

} // namespace

QelYuv420Image* QelYuv420ImageConstructFromI420(QelYuv420Image* image, const uint8_t* buffer,
                                                int32_t width, int32_t height,
                                                QelAllocator* planarAllocator,
                                                QelAllocator* allocator)
{
    // The signed height is passed on unchanged to the copy; the plane offsets depend on its
    // magnitude alone.
    const Contiguous c = ContiguousPlanes(buffer, width, height, 4);
    return QelYuv420ImageConstructFromBuffers(image, buffer, c.pitch, c.u, c.pitch / 2, c.v,
                                              c.pitch / 2, width, height, planarAllocator,
                                              allocator);
}

QelYuv420Image* QelYuv420ImageConstructFromYU12(QelYuv420Image* image, const uint8_t* buffer,
                                                int32_t width, int32_t height,
                                                QelAllocator* planarAllocator,
                                                QelAllocator* allocator)
{
    // YU12 is read with the same plane order as I420, U before V.
    return QelYuv420ImageConstructFromI420(image, buffer, width, height, planarAllocator,
                                           allocator);
}

QelYuv420Image* QelYuv420ImageConstructFromI422Buffers(QelYuv420Image* image, const uint8_t* y,
                                                       int32_t yPitch, const uint8_t* u,
                                                       const uint8_t* v, int32_t chromaPitch,
                                                       int32_t width, int32_t height,
                                                       QelAllocator* planarAllocator,
                                                       QelAllocator* allocator)
{
    // In 4:2:2 the chroma planes have as many rows as the luma, so this needs a kernel that halves
    // them vertically; a plane copy would not do. U and V share one pitch.
    return ConstructAndFill(image, false, width, height, 0, planarAllocator, allocator,
                            [&](const Planes& p)
                            {
                                QelI422ToI420(y, yPitch, u, chromaPitch, v, chromaPitch, p.y,
                                              p.yPitch, p.u, p.uPitch, p.v, p.vPitch,
                                              Magnitude(width), height);
                            });
}

QelYuv420Image* QelYuv420ImageConstructFromI422(QelYuv420Image* image, const uint8_t* buffer,
                                                int32_t width, int32_t height,
                                                QelAllocator* planarAllocator,
                                                QelAllocator* allocator)
{
    // Divisor 2 because each 4:2:2 chroma plane has half the width but the full height.
    const Contiguous c = ContiguousPlanes(buffer, width, height, 2);
    return QelYuv420ImageConstructFromI422Buffers(image, buffer, c.pitch, c.u, c.v, c.pitch / 2,
                                                  width, height, planarAllocator, allocator);
}

// ---------------------------------------------------------------- outputs
namespace
{

// `write(planes, width, height)` runs the kernel.
template <typename Write>
uint8_t* Output(const QelYuv420Image* image, uint8_t* buffer, uint32_t pitch,
                uint32_t bytesPerPixel, Write write)
{
    // Shared frame of all the outputs to packed pixels. It returns the caller's buffer on success
    // and NULL when the pitch is too small, in which case the kernel has not run.
    QEL_VIDEO_ASSERT(image != NULL, "image != NULL");
    const uint64_t width = QelYuv420ImageGetWidth(image);
    // Compared in 64 bits so that the product cannot wrap. A picture 640 pixels wide needs a pitch
    // of at least 2560 bytes at 4 bytes per pixel, or 1280 at 2.
    if (uint64_t(pitch) < bytesPerPixel * width)
        return NULL;
    write(PlanesOf(image), uint32_t(width), uint32_t(QelYuv420ImageGetHeight(image)));
    return buffer;
}

} // namespace

#define QEL_DEFINE_OUTPUT(name, bytesPerPixel, kernel)                                             \
    QEL_YUV420_OUTPUT(name)                                                                        \
    {                                                                                              \
        return Output(image, buffer, pitch, bytesPerPixel,                                         \
                      [&](const Planes& p, uint32_t w, uint32_t h) {                               \
                          kernel(p.y, p.yPitch, p.u, p.uPitch, p.v, p.vPitch, buffer, pitch, w, h, \
                                 ditherLevel);                                                     \
                      });                                                                          \
    }
// The number given for each format must match what its kernel writes per pixel, because the pitch
// test in Output relies on it.
QEL_DEFINE_OUTPUT(QelYuv420ImageToABGR, 4, QelI420ToABGR_AUTO_)
QEL_DEFINE_OUTPUT(QelYuv420ImageToARGB, 4, QelI420ToARGB_AUTO_)
QEL_DEFINE_OUTPUT(QelYuv420ImageToBGRA, 4, QelI420ToBGRA_AUTO_)
QEL_DEFINE_OUTPUT(QelYuv420ImageToBGRAUsingBT601, 4, QelI420ToBGRA_AUTO_)
QEL_DEFINE_OUTPUT(QelYuv420ImageToBGRAUsingBT709, 4, QelI420ToBGRAUsingBT709_AUTO_)
QEL_DEFINE_OUTPUT(QelYuv420ImageToRGBA, 4, QelI420ToRGBA_AUTO_)
QEL_DEFINE_OUTPUT(QelYuv420ImageToYUVS, 2, QelI420ToYUY2_AUTO_)
QEL_DEFINE_OUTPUT(QelYuv420ImageTo2VUY, 2, QelI420ToUYVY_AUTO_)
#undef QEL_DEFINE_OUTPUT

bool QelYuv420ConvertBGRATo2VUY(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                                uint8_t* dst, uint32_t pitch, uint8_t* scratch)
{
    // Converts through a strip of two rows instead of a whole I420 picture, so it allocates
    // nothing. The caller supplies `scratch` with room for 3 * W bytes.
    const uint32_t w = Magnitude(width), h = Magnitude(height);
    // Both sides must be even: the loop takes two rows at a time and the strip's chroma rows hold
    // W / 2 samples. The output takes two bytes per pixel, hence the lower limit on the pitch.
    if (bgra == NULL || dst == NULL || scratch == NULL || w == 0 || h == 0 || (w & 1) != 0 ||
        (h & 1) != 0 || pitch < 2 * w)
        return false;
    // Row pairs are independent in both kernels (each pair makes its own
    // chroma row), so a strip of two rows gives the whole picture's bytes.
    uint8_t* y = scratch;
    // Two luma rows, then one row of U and one of V. At width 640 they start at bytes 0, 1280 and
    // 1600, and the strip ends at 1920.
    uint8_t* u = y + 2 * w;
    uint8_t* v = u + w / 2;
    const bool bottomUp = height < 0;
    for (uint32_t r = 0; r < h; r += 2)
    {
        // Bottom-up, the first output pair comes from the last two rows in memory: with 480 rows,
        // r = 0 reads rows 478 and 479, and the row count of -2 below swaps them into picture
        // order.
        const uint8_t* rows = bgra + ptrdiff_t(bottomUp ? h - 2 - r : r) * stride;
        QelBGRAToI420_AUTO_(y, w, u, w / 2, v, w / 2, rows, stride, w, bottomUp ? -2 : 2);
        // The output is written top-down whatever the reading order of the source, because the
        // strip already holds the rows in picture order. The strip is reused for the next pair.
        QelI420ToUYVY_AUTO_(y, w, u, w / 2, v, w / 2, dst + size_t(r) * pitch, pitch, w, 2, 0);
    }
    return true;
}

uint8_t* QelYuv420ImageToBGRAGeneral(const QelYuv420Image* image, uint8_t* buffer, uint32_t pitch,
                                     const QelYuvToRgbMatrix* matrix, int32_t ditherLevel)
{
    // The same pitch test as for the other BGRA outputs, at 4 bytes per pixel. The conversion
    // coefficients come from the caller's matrix, which is why this function is written out and
    // not made by the macro above.
    return Output(image, buffer, pitch, 4,
                  [&](const Planes& p, uint32_t w, uint32_t h)
                  {
                      QelI420ToBGRAGeneral_AUTO_(p.y, p.yPitch, p.u, p.uPitch, p.v, p.vPitch,
                                                 buffer, pitch, w, h, matrix, ditherLevel);
                  });
}
