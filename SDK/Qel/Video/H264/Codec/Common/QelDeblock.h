#pragma once
// The in-loop deblocking filter of 8-bit 4:2:0 frame pictures, shared by the
// decoder and the encoder. The slice pass filters a range of macroblocks (all
// their edges, or for disable_deblocking_filter_idc 2 and 3 all but the
// macroblock edges on a slice boundary); the boundary pass filters exactly
// those slice-boundary edges over the whole picture.
#include <cstdint>

#include "QelImage.h"
#include "QelSlice.h"

enum : uint32_t
{
    QEL_H264_SMODE_OneToOne = 0,
};

void QelDeblockFilterSlice(QelImage* picture, QelMb* mbs, const uint8_t* availability,
                           uint32_t widthInMbs, uint32_t firstMb, uint32_t lastMb, uint32_t sMode);
void QelDeblockFilterSliceBoundaries(QelImage* picture, QelMb* mbs, const uint8_t* availability,
                                     uint32_t widthInMbs, uint32_t numMbs, uint32_t sMode);

// Edge-to-block tables: vertical ones indexed by 4 x column + row, horizontal
// ones by 4 x row + column.
extern const uint8_t tblVEdgeToBlkIdx[16];
extern const uint8_t tblVEdgeToBlk8x8Idx[16];
extern const uint8_t tblVEdgeToBlk4x4Idx[16];
extern const uint8_t tblHEdgeToBlkIdx[16];
extern const uint8_t tblHEdgeToBlk8x8Idx[16];
extern const uint8_t tblHEdgeToBlk4x4Idx[16];
extern const uint8_t tblAlpha[52];
extern const uint8_t tblBeta[52];
extern const uint8_t tblTC0[52][4];

// Boundary strengths of internal edges 1-3 (entry 4 (edge - 1) + segment);
// direction 1 is vertical, 0 horizontal. The vector form uses the fixed
// block orders and ignores blkIdx.
typedef void (*QelGetInternalEdgeBsFn)(const QelMb* mb, const uint8_t* blkIdx,
                                       const uint8_t* blk8x8Idx, const uint8_t* blk4x4Idx,
                                       uint8_t direction, uint32_t sMode, uint8_t* bS);
void QelGetInternalEdgeBs_C_(const QelMb* mb, const uint8_t* blkIdx, const uint8_t* blk8x8Idx,
                             const uint8_t* blk4x4Idx, uint8_t direction, uint32_t sMode,
                             uint8_t* bS);
void QelGetInternalEdgeBs_SSE2_(const QelMb* mb, const uint8_t* blkIdx, const uint8_t* blk8x8Idx,
                                const uint8_t* blk4x4Idx, uint8_t direction, uint32_t sMode,
                                uint8_t* bS);
// Boundary strengths of the four segments of edge 0 between q and its left
// or upper neighbour p.
void QelGetSliceBoundaryBs_(const QelMb* q, const QelMb* p, const uint8_t* blkIdx,
                            const uint8_t* blk8x8Idx, const uint8_t* blk4x4Idx, uint8_t direction,
                            uint32_t sMode, uint8_t* bS);

// Edge filters of one direction: luma edges 0-3 from the macroblock's first
// sample (bS and tC0 entry 4 x edge + segment), chroma edges 0 and 4 of one
// 8x8 block (bS entries 0-3 and 8-11, tC0 entries 0-7). alpha[0] and beta[0]
// serve edge 0, alpha[1] and beta[1] the others.
typedef void (*QelDeblockEdgeFn)(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                 const uint8_t* beta, const uint8_t* tc0, const uint8_t* bS);
void QelDeblockFilterLumaVerticalEdge_C_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                         const uint8_t* beta, const uint8_t* tc0,
                                         const uint8_t* bS);
void QelDeblockFilterLumaHorizontalEdge_C_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                           const uint8_t* beta, const uint8_t* tc0,
                                           const uint8_t* bS);
void QelDeblockFilterChromaVerticalEdge_C_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                           const uint8_t* beta, const uint8_t* tc0,
                                           const uint8_t* bS);
void QelDeblockFilterChromaHorizontalEdge_C_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                             const uint8_t* beta, const uint8_t* tc0,
                                             const uint8_t* bS);
// The vector forms the passes use. They agree with the plain ones on every
// bS array the bS routines give; on edge 0 they take the bS-4 filter only
// when all four segments are 4 (the bS routines never mix 4 with others).
void QelDeblockFilterLumaVerticalEdge_SSE2_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                            const uint8_t* beta, const uint8_t* tc0,
                                            const uint8_t* bS);
void QelDeblockFilterLumaHorizontalEdge_SSE2_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                              const uint8_t* beta, const uint8_t* tc0,
                                              const uint8_t* bS);
void QelDeblockFilterChromaVerticalEdge_SSE2_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                              const uint8_t* beta, const uint8_t* tc0,
                                              const uint8_t* bS);
void QelDeblockFilterChromaHorizontalEdge_SSE2_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                                const uint8_t* beta, const uint8_t* tc0,
                                                const uint8_t* bS);
