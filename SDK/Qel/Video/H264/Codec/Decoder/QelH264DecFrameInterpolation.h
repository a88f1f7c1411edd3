#pragma once
// Output-side helpers of the decoder: frame interpolation, which puts the
// average of two decoded pictures about 33 ms apart between them, and the
// two processor-dependent kernels behind the decoder's pointers (the
// temporal average of two images, the clearing of one macroblock of a
// residue picture).
#include <cstdint>

#include "QelH264Decoder.h"

constexpr uint32_t QEL_H264_DEC_FI_MAX_BUFS = 10;

struct QelH264DecFrameInterpolationBuf
{
    QelH264DecodedImageInfo info; // its timestamp orders the buffers
    QelYuv420Image image;
    uint8_t built;
};

struct QelH264DecFrameInterpolation
{
    uint32_t numBufs;
    QelH264DecFrameInterpolationBuf* bufs; // QEL_H264_DEC_FI_MAX_BUFS records
    uint32_t curIdx;
    QelH264DecodedImageInfo prevInfo;
    QelYuv420Image prevFrame; // shares the planes of the last picture
    uint8_t prevValid;
    uint64_t width;
    uint64_t height;
    uint32_t numReady; // 0 or 1
    QelAllocator* allocator;
};

QelH264DecFrameInterpolation*
QelH264DecFrameInterpolationConstruct_(QelH264DecFrameInterpolation* fi, QelAllocator* allocator);
// Nothing when buffers of width x height exist; otherwise count new ones.
QelH264DecFrameInterpolation*
QelH264DecFrameInterpolationAllocateBuffer_(QelH264DecFrameInterpolation* fi, uint32_t count,
                                            uint64_t width, uint64_t height);
// 0, 1 when there are already 10 buffers, 3 when no memory.
QelH264Status QelH264DecFrameInterpolationIncreaseBufSize(QelH264DecFrameInterpolation* fi);
QelH264DecFrameInterpolationBuf*
QelH264DecFrameInterpolationGetNewBuf_(QelH264DecFrameInterpolation* fi);
uint32_t QelH264DecFrameInterpolationGetNumImagesReady_(const QelH264DecFrameInterpolation* fi);
// Passes an output picture: averages it with the previous one when they lie
// 2340..3599 ticks (90 kHz) apart, then keeps it as the previous picture.
QelH264Status QelH264DecFrameInterpolationInterpolate_(QelH264DecFrameInterpolation* fi,
                                                       const QelYuv420Image* image,
                                                       const QelH264DecodedImageInfo* info);
QelH264Status QelH264DecFrameInterpolationGetInterpolatedImage_(QelH264DecFrameInterpolation* fi,
                                                                QelYuv420Image* image,
                                                                QelH264DecodedImageInfo* info);
void QelH264DecFrameInterpolationResetPreviousImage_(QelH264DecFrameInterpolation* fi);
void QelH264DecFrameInterpolationDestruct_(QelH264DecFrameInterpolation* fi);

// (a + b + 1) >> 1 over dst's size, two luma rows and columns with their
// chroma sample at a time (an odd last luma row or column is not written).
typedef void (*QelTemporalAverageFn)(const QelYuv420Image* a, const QelYuv420Image* b,
                                     QelYuv420Image* dst);
void QelYuv420ImageTemporalAverageTwoImages_C_(const QelYuv420Image* a, const QelYuv420Image* b,
                                               QelYuv420Image* dst);
void QelYuv420ImageTemporalAverageTwoImages_SSE2_(const QelYuv420Image* a, const QelYuv420Image* b,
                                                  QelYuv420Image* dst);
void QelYuv420ImageTemporalAverageTwoImages_AUTO_(const QelYuv420Image* a, const QelYuv420Image* b,
                                                  QelYuv420Image* dst);

// Zeroes a 16x16 block of 16-bit luma and an 8x8 block of each chroma plane
// (pitches in samples). The vector form needs 16-byte aligned rows.
typedef void (*QelMemSetResFn)(int16_t* resY, int16_t* resU, int16_t* resV, uint32_t pitchY,
                               uint32_t pitchC);
void QelMemSetResYCbCr_C_(int16_t* resY, int16_t* resU, int16_t* resV, uint32_t pitchY,
                          uint32_t pitchC);
void QelMemSetResYCbCr_SSE2_(int16_t* resY, int16_t* resU, int16_t* resV, uint32_t pitchY,
                             uint32_t pitchC);
void QelMemSetResYCbCr_AUTO_(int16_t* resY, int16_t* resU, int16_t* resV, uint32_t pitchY,
                             uint32_t pitchC);
// Installs the forms the processor has; the decoder's module start calls it.
void QelH264DecoderKernelsInit_();
