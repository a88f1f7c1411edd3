#pragma once
// The codec picture: a decoded or reconstructed frame with bordered planes,
// optionally three half-sample luma planes (encoder motion search), or, as a
// residue picture, signed 16-bit residual planes for inter-layer residual
// prediction. Pixel planes live in a QelYuv420Image so that a decoded picture
// reaches the application without copying; the planes are shared by
// reference count, and a picture gets fresh planes before it is reused while
// still shared.
//
// The record is plain: the caller provides and frees its storage; every
// constructor clears all of it first. Booleans are bytes.
#include <atomic>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"

struct QelImage
{
    QelAlignedAllocator* allocator; // borrowed; extra buffers come from it
    QelYuv420Image yuv;             // pixel planes (none in a residue picture)
    uint8_t* bufY;                  // plane allocations, borders included
    uint8_t* bufU;
    uint8_t* bufV;
    uint8_t* halfPelBuf[3]; // half-sample plane allocations or NULL
    int16_t* resBufY[4];    // residue allocations
    int16_t* resBufU;
    int16_t* resBufV;
    uint8_t* y; // first visible samples
    uint8_t* u;
    uint8_t* v;
    uint8_t* halfPel[3]; // [0] horizontal, [1] vertical, [2] centre; pitch pitchY
    int16_t* resY[4];
    int16_t* resU;
    int16_t* resV;
    uint32_t width;
    uint32_t height;
    uint32_t pitchY; // in samples (16-bit units in a residue picture)
    uint32_t pitchC;
    uint32_t frame_num;
    uint32_t longTermFrameIdx;
    uint8_t isRefPic; // coded as a reference; residue picture: four luma sets
    uint8_t isResPic;
    uint8_t halfPelReady;
    uint8_t isUsed; // held by the reference picture store
    uint8_t isLongTerm;
    uint8_t isRef;     // marked as used for reference
    uint8_t isBaseRef; // its base representation is marked
    uint8_t isNonExisting;
    uint32_t tFrameIdx;
    QelImage* refBasePic;
    QelImage* hmeDown;
    QelImage* hmeUp;
    uint8_t hmeReady;
    uint8_t output_flag;
    uint8_t clearPending; // samples not cleared yet: QelImageClearPending before any use
};

// Padded pictures: luma border 32, chroma 16. isRefPic on a padded picture
// adds the three half-sample planes. NULL (nothing left allocated) on NULL
// storage or allocation failure.
QelImage* QelImageConstruct(QelImage* image, uint32_t width, uint32_t height, uint8_t isRefPic,
                            uint8_t padded, QelAlignedAllocator* allocator);
// The same picture with its samples left as allocated and clearPending set:
// a store's picture that the stream may never need then costs no memory
// traffic (nor, on fresh memory, any page) until it is first handed out.
QelImage* QelImageConstructClearLater(QelImage* image, uint32_t width, uint32_t height,
                                      QelAlignedAllocator* allocator);
// Clears the samples (borders included) of a picture made by
// QelImageConstructClearLater the first time it is called; nothing after.
void QelImageClearPending(QelImage* image);
// Clears the samples of macroblock rows [firstRow, endRow) with their left
// and right borders, the top border with row 0 and the bottom border with
// the last row: every row cleared once covers the whole of its buffers.
void QelImageClearMbRows(QelImage* image, uint32_t firstRow, uint32_t endRow);
// Clears the samples of the macroblock at column mbX of row mbY (its luma
// and both chroma blocks, no border).
void QelImageClearMb(QelImage* image, uint32_t mbX, uint32_t mbY);
// Clears the left and right borders of macroblock rows [firstRow, endRow),
// the top border with row 0 and the bottom border with the last row: what
// QelImageClearMbRows clears of those rows but their samples.
void QelImageClearMbRowBorders(QelImage* image, uint32_t firstRow, uint32_t endRow);
QelImage* QelImageConstructResidue(QelImage* image, uint32_t width, uint32_t height,
                                   uint8_t fourSets, QelAlignedAllocator* allocator);
void QelImageDestruct(QelImage* image);
// Back to "free": keeps frame_num, longTermFrameIdx, tFrameIdx, isRefPic and
// the samples.
void QelImageReset(QelImage* image);
// A header over someone else's pixels (set with a SetPtrs operation).
void QelImageInit(QelImage* image, uint32_t width, uint32_t height);
void QelImageSetPtrs(QelImage* destination, const QelImage* source);
void QelImageSetPtrsFromYuv420Image(QelImage* image, const QelYuv420Image* yuv);
void QelImageSetPtrsFromBuffer1(QelImage* image, uint8_t* buffer);
void QelImageSetPtrsFromBuffer3(QelImage* image, uint8_t* const planes[3]);
// Copies the visible samples when the sizes match; otherwise nothing.
void QelImageCopyPixelsFromYuv420Image(QelImage* image, const QelYuv420Image* yuv);
// Narrows the planes' visible view (offsets in chroma samples); the decoding
// geometry (y, u, v, width, height) stays.
void QelImageSetFrameCropping_(QelImage* image, uint32_t top, uint32_t bottom, uint32_t left,
                               uint32_t right);
// Replicates the edge samples of `rows` rows of `width` samples n samples to
// the left and right, then the padded first row n times upward and the last
// downward when asked.
void QelImagePad_(uint8_t* start, uint32_t pitch, uint32_t width, uint32_t rows, uint8_t padAbove,
                  uint8_t padBelow, uint32_t n);
void QelImagePad(QelImage* image);
// Pads macroblock rows firstRow..endRow - 1 of a picture whose height is a
// whole number of macroblock rows: their sample rows left and right, the
// picture's first row upward when firstRow is 0 and its last downward when
// endRow is the last. Rows padded in pieces end as QelImagePad leaves them.
void QelImagePadMbRows(QelImage* image, uint32_t firstRow, uint32_t endRow);
// |a - b| of the luma samples over the output's width x height.
void QelImageCreateDiffPic(const QelImage* a, const QelImage* b, QelImage* output);
bool QelImageIsExclusive(const QelImage* image);
bool QelImageMakeExclusive(QelImage* image);
bool QelImageMakeExclusiveWithoutMemCpy(QelImage* image);

// Half-sample planes of a luma plane: horizontal, vertical and centre
// positions of the 6-tap filter. `tmp` holds two rows of `pitch` 16-bit
// intermediates; intermediates are computed for columns -2 .. width + 2, so
// pitch must be at least width + 5 and the source must have 2 columns left
// and 3 right, 2 rows above and 3 below of readable samples (any padded
// picture). All forms give the same bytes for every input.
typedef void (*QelHalfPelFn)(const uint8_t* src, uint8_t* horizontal, uint8_t* vertical,
                             uint8_t* centre, uint64_t pitch, uint64_t width, uint64_t height,
                             int16_t* tmp);
void QelImageCreateHalfPelImages_C_(const uint8_t* src, uint8_t* horizontal, uint8_t* vertical,
                                    uint8_t* centre, uint64_t pitch, uint64_t width,
                                    uint64_t height, int16_t* tmp);
void QelImageCreateHalfPelImages_SSE2_(const uint8_t* src, uint8_t* horizontal, uint8_t* vertical,
                                       uint8_t* centre, uint64_t pitch, uint64_t width,
                                       uint64_t height, int16_t* tmp);
void QelImageCreateHalfPelImages_AVX2_(const uint8_t* src, uint8_t* horizontal, uint8_t* vertical,
                                       uint8_t* centre, uint64_t pitch, uint64_t width,
                                       uint64_t height, int16_t* tmp);
void QelImageCreateHalfPelImages_AUTO_(const uint8_t* src, uint8_t* horizontal, uint8_t* vertical,
                                       uint8_t* centre, uint64_t pitch, uint64_t width,
                                       uint64_t height, int16_t* tmp);
extern std::atomic<QelHalfPelFn> ImageCreateHalfPelImagesFn;

// The 6-tap value without rounding: down a column of bytes and along a row of
// bytes (16-bit), along a row of 16-bit intermediates (32-bit).
int16_t QelVertHalfPelFilter(const uint8_t* p, uint32_t pitch);
int16_t QelHorzHalfPelFilter(const uint8_t* p);
int32_t QelHorzHalfPelFilter2(const int16_t* p);
