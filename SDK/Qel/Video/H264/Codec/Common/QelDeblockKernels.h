#pragma once
// The deblocking family's entries in the kernel table: the internal-edge
// boundary strengths and the edge filters, each a pointer that starts
// at the plain form, with its dispatching entry point. The passes of the
// filter call the vector forms directly.
#include <atomic>

#include "QelDeblock.h"

void QelGetInternalEdgeBs_AUTO_(const QelMb* mb, const uint8_t* blkIdx, const uint8_t* blk8x8Idx,
                                const uint8_t* blk4x4Idx, uint8_t direction, uint32_t sMode,
                                uint8_t* bS);
void QelDeblockFilterLumaVerticalEdge_AUTO_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                            const uint8_t* beta, const uint8_t* tc0,
                                            const uint8_t* bS);
void QelDeblockFilterChromaVerticalEdge_AUTO_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                              const uint8_t* beta, const uint8_t* tc0,
                                              const uint8_t* bS);
void QelDeblockFilterLumaHorizontalEdge_AUTO_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                              const uint8_t* beta, const uint8_t* tc0,
                                              const uint8_t* bS);
void QelDeblockFilterChromaHorizontalEdge_AUTO_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                                const uint8_t* beta, const uint8_t* tc0,
                                                const uint8_t* bS);
QEL_DEBLOCK_CHROMA_PAIR_FORM(QelDeblockFilterChromaPairVerticalEdge_AUTO_);
QEL_DEBLOCK_CHROMA_PAIR_FORM(QelDeblockFilterChromaPairHorizontalEdge_AUTO_);

// Unsuffixed copies of the edge filters computing what the vector forms do.
// Nothing installs or calls them; they are kept for callers that name them.
void QelDeblockFilterLumaVerticalEdge(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                      const uint8_t* beta, const uint8_t* tc0, const uint8_t* bS);
void QelDeblockFilterChromaVerticalEdge(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                        const uint8_t* beta, const uint8_t* tc0, const uint8_t* bS);
void QelDeblockFilterLumaHorizontalEdge(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                        const uint8_t* beta, const uint8_t* tc0, const uint8_t* bS);
void QelDeblockFilterChromaHorizontalEdge(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                          const uint8_t* beta, const uint8_t* tc0,
                                          const uint8_t* bS);

extern std::atomic<QelGetInternalEdgeBsFn> getInternalEdgeBsFn;
extern std::atomic<QelDeblockEdgeFn> deblockFilterLumaVerticalEdgeFn;
extern std::atomic<QelDeblockEdgeFn> deblockFilterChromaVerticalEdgeFn;
extern std::atomic<QelDeblockEdgeFn> deblockFilterLumaHorizontalEdgeFn;
extern std::atomic<QelDeblockEdgeFn> deblockFilterChromaHorizontalEdgeFn;
extern std::atomic<QelDeblockChromaPairFn> deblockFilterChromaPairVerticalEdgeFn;
extern std::atomic<QelDeblockChromaPairFn> deblockFilterChromaPairHorizontalEdgeFn;
