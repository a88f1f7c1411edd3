#pragma once
// A slice thread's motion-search context: block pointers, predictors,
// results and costs of every partition shape, the start candidates and the
// kernels and searches chosen by the layer's motion-search method.
#include <cstdint>

#include "SDK/Qel/Video/Common/QelBlockKernels.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelSlice.h"

struct QelMECtx;

// Integer search: mvp in quarter samples, start and out in whole samples,
// the window (x0..x1, y0..y1) in whole-sample offsets from start.
typedef uint32_t (*QelMEIntSearchFn)(QelMECtx* me, QelMv mvp, QelMv* out, uint32_t kind,
                                     uint32_t lambda, QelMv start, uint32_t startCost, int32_t x0,
                                     int32_t x1, int32_t y0, int32_t y1);
// Sub-sample refinement of a quarter-sample start vector.
typedef uint32_t (*QelMESubPelSearchFn)(QelMECtx* me, QelMv start, QelMv* out, uint32_t startCost,
                                        int32_t predX, int32_t predY, uint32_t kind,
                                        uint32_t lambda);
// Enhancement-layer refinement of mv in place.
typedef uint32_t (*QelMESubSearchElFn)(QelMECtx* me, QelMv* mv, uint32_t cost, uint32_t kind,
                                       uint32_t lambda);

struct QelMECtx
{
    QelMv mv16x16[4];
    QelMv mv16x8[4];
    QelMv mv8x16[4];
    QelMv mvSkip;
    QelMv mv8x8[4][4];
    QelMv mv8x4[4][4];
    QelMv mv4x8[4][4];
    QelMv mv4x4[4][4];
    QelMv mvp16x16;
    QelMv mvp16x8[2];
    QelMv mvp8x16[2];
    QelMv mvp8x8[4];
    QelMv mvp4x4[4][4];
    uint8_t refIdx16x16[4];
    uint8_t refIdx16x8[4];
    uint8_t refIdx8x16[4];
    uint8_t refIdx8x8[4];
    uint8_t refIdx8x4[4];
    uint8_t refIdx4x8[4];
    uint8_t refIdx4x4[4];
    const uint8_t* ref[4];
    int32_t refPitch;
    const uint8_t* org;
    uint32_t orgPitch;
    uint32_t maxDiamondIter;
    uint32_t halfPel;
    uint32_t quarterPel;
    uint32_t rangeX;
    uint32_t rangeY;
    alignas(16) uint8_t qpelBuf[16 * 16];
    // What qpelBuf holds for the current macroblock: the P_Skip luma
    // prediction from this reference at this (clamped) vector, NULL when
    // nothing of this macroblock's.
    const QelImage* skipPredRef;
    QelMv skipPredMv;
    QelMv hmeMvScratch[16];
    QelMv cand[10];
    int32_t numCand;
    QelBlockMeasureFn sad[7];
    // sad[0] over several candidates at once; NULL: sad[0] point by point
    // (where sad[] is replaced, as tests script the costs).
    QelBlockMeasureManyFn sad16x16Many;
    // The SAD against a quarter-sample prediction formed as it is measured
    // (QelMcLumaSad_; a test may count or script it).
    uint32_t (*lumaSad)(const uint8_t* const planes[4], int32_t pitch, QelMv mv, const uint8_t* org,
                        uint32_t orgPitch, uint32_t blkKind);
    // lumaSad at several vectors at once (QelMcLumaSadMany_); NULL: lumaSad
    // point by point.
    void (*lumaSadMany)(const uint8_t* const planes[4], int32_t pitch, const QelMv* mvs, uint32_t n,
                        const uint8_t* org, uint32_t orgPitch, uint32_t blkKind, uint32_t* sads);
    QelMEIntSearchFn intSearch;
    QelMESubPelSearchFn subPelSearch;
    QelMESubSearchElFn subSearchEl;
    uint32_t cost16x16;
    uint32_t cost16x8[2];
    uint32_t cost8x16[2];
    uint32_t cost8x8[4];
    uint32_t cost8x4[4][4];
    uint32_t cost4x8[4][4];
    uint32_t cost4x4[4][4];
    // Whole-sample vectors the current block may take: the layer's bounds
    // less the block's offset and size. The diamond search evaluates no
    // point outside, so it never reads beyond the reference's border.
    int32_t blkMinX;
    int32_t blkMaxX;
    int32_t blkMinY;
    int32_t blkMaxY;
};
