#pragma once
// The in-loop deblocking filter of 8-bit 4:2:0 frame pictures, shared by the
// decoder and the encoder. The slice pass filters a range of macroblocks (all
// their edges, or for disable_deblocking_filter_idc 2 and 3 all but the
// macroblock edges on a slice boundary); the boundary pass filters exactly
// those slice-boundary edges over the whole picture.
#include <cstdint>
#include <cstring>

#include "QelImage.h"
#include "QelSlice.h"

enum : uint32_t
{
    QEL_H264_SMODE_OneToOne = 0,
};

// QelMb::deblockKind: one vector and no residual (no inner edge has a
// strength), or anything else; unset records are worked out as they come.
enum : uint8_t
{
    QEL_DEBLOCK_KIND_UNSET = 0,
    QEL_DEBLOCK_KIND_PLAIN = 1,
    QEL_DEBLOCK_KIND_OTHER = 2,
};
// The kind of a final macroblock, for its deblockKind: one vector (16x16
// or skipped) and no luma coefficients, nor a predicted residual that
// counts for the filter.
inline uint8_t QelDeblockKindOf(const QelMb* mb)
{
    uint64_t w[2];
    memcpy(w, mb->totalCoeffRef, sizeof w);
    uint64_t any = w[0] | w[1];
    if (mb->residual_prediction_flag)
    {
        memcpy(w, mb->residualNonZero, sizeof w);
        any |= w[0] | w[1];
    }
    const bool oneVector =
        mb->mode >= QEL_CODEC_MB_FIRST_INTER && (mb->mb_type == 0 || mb->mb_type == 9);
    return oneVector && any == 0 ? QEL_DEBLOCK_KIND_PLAIN : QEL_DEBLOCK_KIND_OTHER;
}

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

// Both chroma planes' edges of one direction in one call, each plane as the
// one-plane filters take it: alpha and beta {Cb edge 0, Cb middle, Cr edge
// 0, Cr middle}, tC0 Cb's 8 entries then Cr's, bS shared.
#define QEL_DEBLOCK_CHROMA_PAIR_FORM(name)                                                         \
    void name(uint8_t* cb, uint8_t* cr, int64_t pitch, const uint8_t* alpha, const uint8_t* beta,  \
              const uint8_t* tc0, const uint8_t* bS)
typedef QEL_DEBLOCK_CHROMA_PAIR_FORM((*QelDeblockChromaPairFn));
QEL_DEBLOCK_CHROMA_PAIR_FORM(QelDeblockFilterChromaPairVerticalEdge_C_);
QEL_DEBLOCK_CHROMA_PAIR_FORM(QelDeblockFilterChromaPairHorizontalEdge_C_);
QEL_DEBLOCK_CHROMA_PAIR_FORM(QelDeblockFilterChromaPairVerticalEdge_SSE2_);
QEL_DEBLOCK_CHROMA_PAIR_FORM(QelDeblockFilterChromaPairHorizontalEdge_SSE2_);

// The SSE2 family's entry points compiled for a later instruction set, each
// name with the form's suffix: AVX2, and AVX-512 (32 vector registers), for
// processors that have them.
#define QEL_DEBLOCK_VECTOR_FAMILY(suffix)                                                          \
    void QelGetInternalEdgeBs##suffix(const QelMb* mb, const uint8_t* blkIdx,                      \
                                      const uint8_t* blk8x8Idx, const uint8_t* blk4x4Idx,          \
                                      uint8_t direction, uint32_t sMode, uint8_t* bS);             \
    void QelDeblockFilterLumaVerticalEdge##suffix(uint8_t* pix, int64_t pitch,                     \
                                                  const uint8_t* alpha, const uint8_t* beta,       \
                                                  const uint8_t* tc0, const uint8_t* bS);          \
    void QelDeblockFilterLumaHorizontalEdge##suffix(uint8_t* pix, int64_t pitch,                   \
                                                    const uint8_t* alpha, const uint8_t* beta,     \
                                                    const uint8_t* tc0, const uint8_t* bS);        \
    void QelDeblockFilterChromaVerticalEdge##suffix(uint8_t* pix, int64_t pitch,                   \
                                                    const uint8_t* alpha, const uint8_t* beta,     \
                                                    const uint8_t* tc0, const uint8_t* bS);        \
    void QelDeblockFilterChromaHorizontalEdge##suffix(uint8_t* pix, int64_t pitch,                 \
                                                      const uint8_t* alpha, const uint8_t* beta,   \
                                                      const uint8_t* tc0, const uint8_t* bS);      \
    QEL_DEBLOCK_CHROMA_PAIR_FORM(QelDeblockFilterChromaPairVerticalEdge##suffix);                  \
    QEL_DEBLOCK_CHROMA_PAIR_FORM(QelDeblockFilterChromaPairHorizontalEdge##suffix)
QEL_DEBLOCK_VECTOR_FAMILY(_AVX2_);
QEL_DEBLOCK_VECTOR_FAMILY(_AVX512_);
