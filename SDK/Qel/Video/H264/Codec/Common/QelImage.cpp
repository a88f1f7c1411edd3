// Codec pictures: construction, marking-state reset, external pixels,
// copies, cropping, padding, difference pictures and exclusive planes.
#include "QelImage.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{

// Chroma planes have half the luma size in each direction, so half the border covers the same
// picture area. Both values are multiples of 16, as PadSides requires.
constexpr uint32_t kLumaBorder = 32;
constexpr uint32_t kChromaBorder = 16;

// Source of the half-sample and residue buffers. They go back to the same allocator with their
// byte size, so `allocator` must stay unchanged while the picture holds any.
QelAllocator* Buffers(const QelImage* image)
{
    return QelAlignedAllocatorGetBase(image->allocator);
}

// The left and right borders of every row at the pictures' own widths: a
// row's two borders are a few vector stores, where a call to memset per
// border cost more than the stores themselves.
template <uint32_t N> void PadSides(uint8_t* start, uint32_t pitch, uint32_t width, uint32_t rows)
{
    // Borders are written in whole 16-byte stores. With N = 8 the left store would start at row -
    // 8 and overwrite the first eight picture samples.
    static_assert(N % 16 == 0);
    for (uint32_t r = 0; r < rows; ++r)
    {
        uint8_t* row = start + size_t(r) * pitch;
        const __m128i left = _mm_set1_epi8(static_cast<char>(row[0]));
        const __m128i right = _mm_set1_epi8(static_cast<char>(row[width - 1]));
        for (uint32_t k = 0; k < N; k += 16)
        {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row - N + k), left);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + width + k), right);
        }
    }
}

// The state shared by new, reset and external pictures. Sizes, sample pointers and buffers are
// left alone, so a picture can be reused without allocating again.
void ClearMarking(QelImage* image)
{
    image->refBasePic = nullptr;
    image->isNonExisting = 0;
    image->isBaseRef = 0;
    image->halfPelReady = 0;
    image->isUsed = 0;
    image->isLongTerm = 0;
    image->isRef = 0;
    image->output_flag = 1;
}

// One byte per sample, with 32 border rows above and below: pitch 1344 and height 720 give 1344 x
// 784 = 1053696. The size is computed again on release, so pitchY and height must still hold their
// construction values then.
size_t HalfPelBytes(const QelImage* image)
{
    return size_t(image->pitchY) * (image->height + 2 * kLumaBorder);
}

// Twice the padded row count, because entries are 16-bit while pitchY counts entries: 1344 x (1440
// + 128) = 2107392 bytes for a 1280x720 picture.
size_t ResidueLumaBytes(const QelImage* image)
{
    return size_t(image->pitchY) * (2 * size_t(image->height) + 4 * kLumaBorder);
}

// The same doubling for one chroma plane: 1280x720 has a chroma pitch of 672, so 672 x (720 + 64)
// = 526848 bytes.
size_t ResidueChromaBytes(const QelImage* image)
{
    return size_t(image->pitchC) * (2 * size_t(image->height / 2) + 4 * kChromaBorder);
}

// The record keeps its own copies of the addresses in `yuv`. They go stale when a plane gets a new
// buffer, so whatever can replace one must call this afterwards.
void LoadPlanePointers(QelImage* image)
{
    image->bufY = QelPlaneGetBuffer(&image->yuv.y);
    image->bufU = QelPlaneGetBuffer(&image->yuv.u);
    image->bufV = QelPlaneGetBuffer(&image->yuv.v);
    image->y = QelYuv420ImageGetStartPixelY(&image->yuv);
    image->u = QelYuv420ImageGetStartPixelU(&image->yuv);
    image->v = QelYuv420ImageGetStartPixelV(&image->yuv);
}

// Both constructors start from a cleared record in the free state.
void Begin(QelImage* image, uint32_t width, uint32_t height, uint8_t isRefPic,
           QelAlignedAllocator* allocator)
{
    // Null buffer pointers are what later tell QelImageDestruct which allocations were never made.
    // Buffers the record still held would be lost here, so destruct a picture before constructing
    // it again.
    memset(image, 0, sizeof(*image));
    image->allocator = allocator;
    image->width = width;
    image->height = height;
    image->isRefPic = isRefPic;
    ClearMarking(image);
}

// Returns `image` itself on success. On failure it returns null after giving back the planes
// obtained so far, so the caller has no samples to release.
QelImage* ConstructPadded(QelImage* image, uint32_t width, uint32_t height, uint8_t isRefPic,
                          uint8_t padded, bool clearNow, QelAlignedAllocator* allocator)
{
    if (image == nullptr)
        return nullptr;
    Begin(image, width, height, isRefPic, allocator);
    const uint32_t lumaBorder = padded ? kLumaBorder : 0;
    const uint32_t chromaBorder = padded ? kChromaBorder : 0;
    if (QelYuv420ImageConstruct_(&image->yuv, width, height, lumaBorder, chromaBorder,
                                 QelPlanarAllocatorGetDefault(),
                                 QelAlignedAllocatorGetAllocator(allocator)) == nullptr)
        return nullptr;
    // Taken from the constructed planes instead of being computed from the width. They must be set
    // before the half-sample allocation below, whose size depends on pitchY.
    image->pitchY = uint32_t(QelYuv420ImageGetPitchY(&image->yuv));
    image->pitchC = uint32_t(QelYuv420ImageGetPitchU(&image->yuv));
    LoadPlanePointers(image);
    if (image->bufY == nullptr || image->y == nullptr)
    {
        QelYuv420ImageDestruct(&image->yuv);
        return nullptr;
    }
    // Defined samples from the start, borders included: the encoder's
    // search may look into a border before the picture was ever padded,
    // and its choices must not depend on what the memory held before.
    image->clearPending = 1;
    // QelImageClearPending does nothing unless the flag is set, hence the assignment before this
    // test. Without clearNow the flag stays set for a later call.
    if (clearNow)
        QelImageClearPending(image);
    // Half-sample planes serve the encoder's search on padded references.
    if (isRefPic && padded)
    {
        for (int i = 0; i < 3; ++i)
        {
            auto* buffer =
                static_cast<uint8_t*>(QelAllocatorAllocate(Buffers(image), HalfPelBytes(image)));
            if (buffer == nullptr)
            {
                // Entry i was not obtained, so only the ones before it are returned: a failure at
                // i = 2 releases 0 and 1.
                for (int k = 0; k < i; ++k)
                    QelAllocatorDeallocate(Buffers(image), image->halfPelBuf[k],
                                           HalfPelBytes(image));
                QelYuv420ImageDestruct(&image->yuv);
                return nullptr;
            }
            // Written here, as the planes above are, so that its pages are
            // mapped now: a reference's planes are first written in the
            // middle of coding a picture, where mapping a 1280x720 set page
            // by page costs tens of milliseconds (measured) in each of the
            // first pictures that write one.
            if (clearNow)
                memset(buffer, 0, HalfPelBytes(image));
            image->halfPelBuf[i] = buffer;
            // Address of sample (0, 0), 32 rows down and 32 samples in. With a pitch of 1344 that
            // is 43008 + 32 = 43040 bytes into the buffer.
            image->halfPel[i] = buffer + kLumaBorder * image->pitchY + kLumaBorder;
        }
    }
    return image;
}

} // namespace

QelImage* QelImageConstruct(QelImage* image, uint32_t width, uint32_t height, uint8_t isRefPic,
                            uint8_t padded, QelAlignedAllocator* allocator)
{
    return ConstructPadded(image, width, height, isRefPic, padded, true, allocator);
}

// Always padded and never a reference, so it gets borders but no half-sample planes. Its samples
// are undefined until QelImageClearPending or the row and macroblock clears below have run over
// them.
QelImage* QelImageConstructClearLater(QelImage* image, uint32_t width, uint32_t height,
                                      QelAlignedAllocator* allocator)
{
    return ConstructPadded(image, width, height, 0, 1, false, allocator);
}

// Zeroes the full plane buffers, borders included, at most once per construction. The clears by
// row or macroblock do not reset the flag, so calling this after them would also wipe samples
// written since.
void QelImageClearPending(QelImage* image)
{
    if (!image->clearPending)
        return;
    image->clearPending = 0;
    for (QelPlane* plane : {&image->yuv.y, &image->yuv.u, &image->yuv.v})
        memset(QelPlaneGetBuffer(plane), 0, QelPlaneGetBufSize(plane));
}

namespace
{

// Geometry of one plane for ForMbRows. `lines` is the plane's line count per macroblock row: 16
// for luma, 8 for chroma.
struct PlaneRows
{
    QelPlane* plane;
    uint8_t* start;
    uint32_t pitch, width, border, lines;
};

// Calls clear(buffer, begin, end, p) for each plane with the byte range of
// macroblock rows [firstRow, endRow) from the left border of their first
// line to the right border of their last, the top border with row 0 and the
// bottom border with the last row.
template <typename Clear>
void ForMbRows(QelImage* image, uint32_t firstRow, uint32_t endRow, Clear clear)
{
    // Counts whole macroblock rows: 720 lines give 45, and an endRow of 50 is cut to 45. An empty
    // range calls nothing.
    const uint32_t mbRows = image->height / 16;
    endRow = endRow < mbRows ? endRow : mbRows;
    if (firstRow >= endRow)
        return;
    // The border widths are the padded ones, whatever the picture was built with, so it must have
    // been constructed with padding; otherwise lineZero would fall before the buffer.
    const PlaneRows planes[] = {
        {&image->yuv.y, image->y, image->pitchY, image->width, kLumaBorder, 16},
        {&image->yuv.u, image->u, image->pitchC, image->width / 2, kChromaBorder, 8},
        {&image->yuv.v, image->v, image->pitchC, image->width / 2, kChromaBorder, 8}};
    for (const PlaneRows& p : planes)
    {
        uint8_t* buffer = QelPlaneGetBuffer(p.plane);
        // A line's left border starts `border` samples before its first
        // sample; the lines above row 0 and below the last row are borders.
        const size_t lineZero = size_t(p.start - buffer) - p.border;
        // With pitch 1344 and luma starting at byte 43040, lineZero is 43008, and row 1 covers
        // 64512 up to 86016, where row 2 begins. Neighbouring ranges therefore meet without
        // overlapping and can be cleared in separate calls.
        const size_t begin = firstRow == 0 ? 0 : lineZero + size_t(firstRow) * p.lines * p.pitch;
        const size_t end = endRow == mbRows ? QelPlaneGetBufSize(p.plane)
                                            : lineZero + size_t(endRow) * p.lines * p.pitch;
        clear(buffer, begin, end, p, firstRow * p.lines, endRow * p.lines);
    }
}

} // namespace

// Each plane's range is contiguous, so a single memset per plane covers samples and borders
// together.
void QelImageClearMbRows(QelImage* image, uint32_t firstRow, uint32_t endRow)
{
    ForMbRows(image, firstRow, endRow,
              [](uint8_t* buffer, size_t begin, size_t end, const PlaneRows&, uint32_t, uint32_t)
              { memset(buffer + begin, 0, end - begin); });
}

// Zeroes the same rows' borders and leaves the picture samples as they are, for use when the
// samples themselves are written by other means, such as QelImageClearMb.
void QelImageClearMbRowBorders(QelImage* image, uint32_t firstRow, uint32_t endRow)
{
    ForMbRows(image, firstRow, endRow,
              [](uint8_t* buffer, size_t begin, size_t end, const PlaneRows& p, uint32_t firstLine,
                 uint32_t endLine)
              {
                  // The lines above the first and below the last are border
                  // from side to side.
                  uint8_t* first = p.start + size_t(firstLine) * p.pitch;
                  uint8_t* last = p.start + size_t(endLine) * p.pitch;
                  // Only row 0 has lines above it. For a later firstRow, `begin` already equals
                  // first - p.border and the length is zero.
                  memset(buffer + begin, 0, size_t(first - p.border - (buffer + begin)));
                  for (uint8_t* line = first; line != last; line += p.pitch)
                  {
                      memset(line - p.border, 0, p.border);
                      memset(line + p.width, 0, p.border);
                  }
                  // `last` is the line after the range. Its left border is where the bottom border
                  // starts if the range reaches the last row; otherwise it equals the range's end
                  // and nothing is written.
                  uint8_t* after = last - p.border;
                  memset(after, 0, size_t(buffer + end - after));
              });
}

void QelImageClearMb(QelImage* image, uint32_t mbX, uint32_t mbY)
{
    uint8_t* y = image->y + size_t(mbY) * 16 * image->pitchY + size_t(mbX) * 16;
    for (uint32_t r = 0; r < 16; ++r)
        memset(y + size_t(r) * image->pitchY, 0, 16);
    const size_t chroma = size_t(mbY) * 8 * image->pitchC + size_t(mbX) * 8;
    for (uint8_t* c : {image->u + chroma, image->v + chroma})
        for (uint32_t r = 0; r < 8; ++r)
            memset(c + size_t(r) * image->pitchC, 0, 8);
}

// Builds planes of signed 16-bit entries, with one or four luma sets but a single pair of chroma
// planes. The `yuv` member is not constructed and the entries are not cleared.
QelImage* QelImageConstructResidue(QelImage* image, uint32_t width, uint32_t height,
                                   uint8_t fourSets, QelAlignedAllocator* allocator)
{
    if (image == nullptr)
        return nullptr;
    Begin(image, width, height, fourSets, allocator);
    // Must precede the first allocation: `release` calls QelImageDestruct, which uses this flag to
    // choose the residue branch. Without it, a failure would destruct a `yuv` that was never
    // constructed.
    image->isResPic = 1;
    // Pitches count 16-bit entries, not bytes: width 1280 gives 1344 for luma and 640 + 32 = 672
    // for chroma.
    image->pitchY = width + 2 * kLumaBorder;
    image->pitchC = width / 2 + 2 * kChromaBorder;
    const int sets = fourSets ? 4 : 1;
    QelAllocator* buffers = Buffers(image);
    // Works at any stage of the allocations, because Begin left every buffer not yet obtained null
    // and QelImageDestruct skips those.
    auto release = [image]() -> QelImage*
    {
        QelImageDestruct(image);
        return nullptr;
    };
    for (int i = 0; i < sets; ++i)
    {
        image->resBufY[i] =
            static_cast<int16_t*>(QelAllocatorAllocate(buffers, ResidueLumaBytes(image)));
        if (image->resBufY[i] == nullptr)
            return release();
        image->resY[i] = image->resBufY[i] + kLumaBorder * image->pitchY + kLumaBorder;
    }
    image->resBufU =
        static_cast<int16_t*>(QelAllocatorAllocate(buffers, ResidueChromaBytes(image)));
    if (image->resBufU == nullptr)
        return release();
    image->resBufV =
        static_cast<int16_t*>(QelAllocatorAllocate(buffers, ResidueChromaBytes(image)));
    if (image->resBufV == nullptr)
        return release();
    image->resU = image->resBufU + kChromaBorder * image->pitchC + kChromaBorder;
    image->resV = image->resBufV + kChromaBorder * image->pitchC + kChromaBorder;
    return image;
}

// Frees what the constructors allocated, but not the QelImage record itself. Null is accepted.
void QelImageDestruct(QelImage* image)
{
    if (image == nullptr)
        return;
    if (image->isResPic)
    {
        // All four entries are visited even if one set was allocated; the unused ones are null.
        // Setting each pointer to null keeps a second call from releasing it again.
        for (int16_t*& set : image->resBufY)
        {
            if (set != nullptr)
                QelAllocatorDeallocate(Buffers(image), set, ResidueLumaBytes(image));
            set = nullptr;
        }
        for (int16_t** plane : {&image->resBufU, &image->resBufV})
        {
            if (*plane != nullptr)
                QelAllocatorDeallocate(Buffers(image), *plane, ResidueChromaBytes(image));
            *plane = nullptr;
        }
        return;
    }
    QelYuv420ImageDestruct(&image->yuv);
    // HalfPelBytes reads the record's own pitchY and height, so the size is still available after
    // `yuv` has been destructed.
    for (uint8_t*& buffer : image->halfPelBuf)
    {
        if (buffer != nullptr)
            QelAllocatorDeallocate(Buffers(image), buffer, HalfPelBytes(image));
        buffer = nullptr;
    }
}

void QelImageReset(QelImage* image)
{
    ClearMarking(image);
}

// Prepares a record for pixels owned elsewhere: no allocator, no buffers, and rows packed without
// borders. One of the QelImageSetPtrs functions then supplies the planes. Not for a constructed
// picture, whose buffers the memset would forget.
void QelImageInit(QelImage* image, uint32_t width, uint32_t height)
{
    memset(image, 0, sizeof(*image));
    image->width = width;
    image->height = height;
    image->pitchY = width;
    image->pitchC = width / 2;
    ClearMarking(image);
}

// Borrows the planes without copying a sample, so the source's memory must outlive this use. The
// destination's own buffers, `yuv` and marking state do not change.
void QelImageSetPtrs(QelImage* destination, const QelImage* source)
{
    destination->y = source->y;
    destination->u = source->u;
    destination->v = source->v;
    destination->width = source->width;
    destination->height = source->height;
    destination->pitchY = source->pitchY;
    destination->pitchC = source->pitchC;
}

// Borrowed in the same way. One pitch, read from U, serves both chroma planes.
void QelImageSetPtrsFromYuv420Image(QelImage* image, const QelYuv420Image* yuv)
{
    image->y = QelYuv420ImageGetStartPixelY(yuv);
    image->u = QelYuv420ImageGetStartPixelU(yuv);
    image->v = QelYuv420ImageGetStartPixelV(yuv);
    image->width = uint32_t(QelYuv420ImageGetWidth(yuv));
    image->height = uint32_t(QelYuv420ImageGetHeight(yuv));
    image->pitchY = uint32_t(QelYuv420ImageGetPitchY(yuv));
    image->pitchC = uint32_t(QelYuv420ImageGetPitchU(yuv));
}

// Expects luma, then U, then V, packed with no gaps. For 1280x720, U starts at 921600 and V at
// 1152000, and the buffer must hold 1382400 bytes. Width and height must be set beforehand, as
// QelImageInit does.
void QelImageSetPtrsFromBuffer1(QelImage* image, uint8_t* buffer)
{
    const uint32_t lumaSize = image->width * image->height;
    image->y = buffer;
    image->u = buffer + lumaSize;
    image->v = image->u + lumaSize / 4;
}

// Sets addresses only: the planes must fit the sizes and pitches already in the record.
void QelImageSetPtrsFromBuffer3(QelImage* image, uint8_t* const planes[3])
{
    image->y = planes[0];
    image->u = planes[1];
    image->v = planes[2];
}

void QelImageCopyPixelsFromYuv420Image(QelImage* image, const QelYuv420Image* yuv)
{
    // A null argument or a difference in size leaves the picture unchanged, and the caller gets no
    // sign of it.
    if (image == nullptr || yuv == nullptr || QelYuv420ImageGetWidth(yuv) != image->width ||
        QelYuv420ImageGetHeight(yuv) != image->height)
        return;
    const uint8_t* sy = QelYuv420ImageGetStartPixelY(yuv);
    const uint8_t* su = QelYuv420ImageGetStartPixelU(yuv);
    const uint8_t* sv = QelYuv420ImageGetStartPixelV(yuv);
    const size_t lumaPitch = QelYuv420ImageGetPitchY(yuv);
    const size_t chromaPitch = QelYuv420ImageGetPitchU(yuv);
    uint8_t *dy = image->y, *du = image->u, *dv = image->v;
    // Each pass copies two luma lines and one line of each chroma plane, so the height is taken to
    // be even. Borders are not written; a picture used as a reference needs padding afterwards.
    for (uint32_t r = 0; r < image->height / 2; ++r)
    {
        memcpy(dy, sy, image->width);
        memcpy(dy + image->pitchY, sy + lumaPitch, image->width);
        memcpy(du, su, image->width / 2);
        memcpy(dv, sv, image->width / 2);
        sy += 2 * lumaPitch;
        su += chromaPitch;
        sv += chromaPitch;
        dy += 2 * size_t(image->pitchY);
        du += image->pitchC;
        dv += image->pitchC;
    }
}

void QelImageSetFrameCropping_(QelImage* image, uint32_t top, uint32_t bottom, uint32_t left,
                               uint32_t right)
{
    // The offsets come from a received parameter set: a crop that leaves no
    // sample would wrap the view's size past the planes, so the view then
    // shows the whole picture instead.
    if (2 * (uint64_t(left) + right) >= image->width ||
        2 * (uint64_t(top) + bottom) >= image->height)
        top = bottom = left = right = 0;
    // Offsets count chroma samples, hence the factor two for luma: a 1088-line picture with bottom
    // = 4 shows 1080 luma and 540 chroma lines. Only the `yuv` view changes. The record's own y,
    // u, v, width and height keep the whole picture, so a repeated call replaces the crop and does
    // not add to it.
    QelPlane* y = &image->yuv.y;
    y->startPixel = image->y + 2 * size_t(top) * image->pitchY + 2 * left;
    y->impl->width = image->width - 2 * (left + right);
    y->impl->height = image->height - 2 * (top + bottom);
    for (auto [plane, start] :
         {std::pair{&image->yuv.u, image->u}, std::pair{&image->yuv.v, image->v}})
    {
        plane->startPixel = start + size_t(top) * image->pitchC + left;
        plane->impl->width = image->width / 2 - left - right;
        plane->impl->height = image->height / 2 - top - bottom;
    }
}

void QelImagePad_(uint8_t* start, uint32_t pitch, uint32_t width, uint32_t rows, uint8_t padAbove,
                  uint8_t padBelow, uint32_t n)
{
    // An empty picture has no edge sample to repeat, and rows - 1 below would wrap.
    if (width == 0 || rows == 0)
        return;
    // The two usual widths take the vector stores; any other `n` takes the memset loop with the
    // same result.
    if (n == kLumaBorder)
        PadSides<kLumaBorder>(start, pitch, width, rows);
    else if (n == kChromaBorder)
        PadSides<kChromaBorder>(start, pitch, width, rows);
    else
        for (uint32_t r = 0; r < rows; ++r)
        {
            uint8_t* row = start + size_t(r) * pitch;
            memset(row - n, row[0], n);
            memset(row + width, row[width - 1], n);
        }
    // Whole padded rows, corners included.
    const size_t padded = size_t(width) + 2 * n;
    // Must follow the side borders: the copied first row already has them, which fills the corners
    // with the corner sample.
    if (padAbove)
        for (uint32_t k = 1; k <= n; ++k)
            memcpy(start - n - size_t(k) * pitch, start - n, padded);
    if (padBelow)
    {
        uint8_t* last = start + size_t(rows - 1) * pitch - n;
        for (uint32_t k = 1; k <= n; ++k)
            memcpy(last + size_t(k) * pitch, last, padded);
    }
}

// Needs a picture with the full borders, since it writes 32 luma and 16 chroma samples beyond
// every edge.
void QelImagePad(QelImage* image)
{
    QelImagePad_(image->y, image->pitchY, image->width, image->height, 1, 1, kLumaBorder);
    QelImagePad_(image->u, image->pitchC, image->width / 2, image->height / 2, 1, 1, kChromaBorder);
    QelImagePad_(image->v, image->pitchC, image->width / 2, image->height / 2, 1, 1, kChromaBorder);
}

// Pads a finished part of the picture while the rest is still being written. For heights that are
// a multiple of 16, covering every row once gives the same borders as QelImagePad.
void QelImagePadMbRows(QelImage* image, uint32_t firstRow, uint32_t endRow)
{
    const uint32_t mbRows = image->height / 16;
    endRow = endRow < mbRows ? endRow : mbRows;
    if (firstRow >= endRow)
        return;
    // Top and bottom borders belong to the outer rows only. In a picture of 45 rows, the range 44
    // to 45 fills the bottom border; a range in the middle must not, as the lines beyond it are
    // picture samples.
    const uint8_t above = firstRow == 0, below = endRow == mbRows;
    const uint32_t rows = endRow - firstRow;
    QelImagePad_(image->y + size_t(firstRow) * 16 * image->pitchY, image->pitchY, image->width,
                 16 * rows, above, below, kLumaBorder);
    QelImagePad_(image->u + size_t(firstRow) * 8 * image->pitchC, image->pitchC, image->width / 2,
                 8 * rows, above, below, kChromaBorder);
    QelImagePad_(image->v + size_t(firstRow) * 8 * image->pitchC, image->pitchC, image->width / 2,
                 8 * rows, above, below, kChromaBorder);
}

// Luma only; the output's chroma is not written. The output's size governs the loops, so both
// inputs must be at least that large.
void QelImageCreateDiffPic(const QelImage* a, const QelImage* b, QelImage* output)
{
    for (uint32_t r = 0; r < output->height; ++r)
    {
        const uint8_t* pa = a->y + size_t(r) * a->pitchY;
        const uint8_t* pb = b->y + size_t(r) * b->pitchY;
        uint8_t* out = output->y + size_t(r) * output->pitchY;
        // The subtraction is done in int, so 10 against 250 gives 240 and does not wrap.
        for (uint32_t c = 0; c < output->width; ++c)
            out[c] = uint8_t(abs(int(pa[c]) - int(pb[c])));
    }
}

// When this is false, a write through y, u or v can reach samples that another holder of the
// planes sees.
bool QelImageIsExclusive(const QelImage* image)
{
    return QelYuv420ImageIsExclusive(&image->yuv);
}

// The pointers are reloaded even on failure: the image operation stops at
// the first plane it cannot copy, and a plane made private before it must not
// be written through the old pointer, which now reaches the sharers' samples.
bool QelImageMakeExclusive(QelImage* image)
{
    const bool done = QelYuv420ImageMakeExclusive(&image->yuv);
    LoadPlanePointers(image);
    return done;
}

bool QelImageMakeExclusiveWithoutMemCpy(QelImage* image)
{
    // The reload is needed on failure here too, as in QelImageMakeExclusive. Half-sample planes
    // lie outside `yuv`, so neither function touches them.
    const bool done = QelYuv420ImageMakeExclusiveWithoutMemCpy(&image->yuv);
    LoadPlanePointers(image);
    return done;
}
