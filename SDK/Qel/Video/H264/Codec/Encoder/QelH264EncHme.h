#pragma once
// Hierarchical motion estimation of the lowest layer: 4x4 blocks of a half-
// or quarter-size copy of the input are searched against the same copy of
// the first reference on a sparse grid, the other blocks take the best
// vector of their grid neighbours, and each macroblock receives four 8x8
// start vectors for the inter decision. A second service gives enhancement
// layers the SADs of the vectors they inherit from the layer below.
//
// Costs are unsigned 32-bit and compared with a strict "less than". At level
// l one sample is 2^(l+1) samples of the layer: SADs are scaled by 4^(l+1)
// and vector differences costed in quarter samples of the layer.
#include <cstdint>

#include "QelH264EncMeCtx.h"
#include "QelH264EncSLyrData.h"

struct QelRC;

// One level of the search; the first is the layer's `hme`, the others are
// chained behind it (`next` is coarser).
struct QelMEHme
{
    uint32_t blkCols; // 4x4 blocks per row and column of the level's picture
    uint32_t blkRows;
    uint32_t sparseX; // grid steps in blocks (1 on every level but the last)
    uint32_t sparseY;
    int32_t srX; // search range in level samples (0 on every level but the last)
    int32_t srY;
    QelMv* blkMv;     // numBlks vectors in level samples
    uint8_t* bkgMap;  // 1: the block lies in a background macroblock
    uint8_t* gridMap; // 1: the block is on the sparse grid
    uint32_t numBlks;
    QelAllocator* allocator;
    uint32_t lyrQp;
    uint32_t lyrLambda;
    uint32_t level;
    // Allowed displacement of each block: its top-left corner stays within
    // 16 samples outside the level's picture.
    int32_t* blkMvMinX;
    int32_t* blkMvMaxX;
    int32_t* blkMvMinY;
    int32_t* blkMvMaxY;
    QelMEHme* prev;
    QelMEHme* next;
};

// The chain of `count` half-size input pictures (no borders, no half-sample
// planes), the first `width` x `height`, linked by hmeDown/hmeUp. NULL with
// nothing left allocated on failure.
QelImage* QelMEHmeCreateInputDsImg_(uint32_t count, uint32_t width, uint32_t height,
                                    QelAlignedAllocator* allocator);
void QelMEHmeTerminateInputDsImg_(QelImage* first);

// Builds `count` levels (1 or 2; other counts are brought into that range)
// starting at hme, which the caller provides. 0, or 3 with nothing left
// allocated when memory runs out.
uint32_t QelMEHmeConstruct_(QelMEHme* hme, uint32_t blkCols, uint32_t blkRows, uint32_t sparseX,
                            uint32_t sparseY, int32_t srX, int32_t srY, uint32_t count,
                            QelAllocator* allocator);
uint32_t QelHmeAllocateMemory_(QelMEHme* level);
void QelHmeDeallocateMemory_(QelMEHme* level);
void QelMEHmeDestruct_(QelMEHme* hme);
// Re-configures the chain for `count` levels (0: nothing to do; above 2: 2).
uint32_t QelMEHmeSetParameters_(QelMEHme* hme, uint32_t sparseX, uint32_t sparseY, int32_t srX,
                                int32_t srY, uint32_t count);
// lyrQp and lyrLambda of every level from the temporal-layer QP of position t.
void QelMEHmeSetLambda_(QelMEHme* hme, const QelRC* rc, uint32_t t);

// The levels a frame of the layer can search: `requested` brought into 1..2
// and limited to the levels of the picture chains built with the layer; 0
// when the layer has no hierarchical state (method 2 then searches as
// method 1).
uint32_t QelMEHmeClampLevels_(const QelH264EncSLyrData* sqLyrData, uint32_t requested);
// The level the image threads search for this frame (the last of the first
// QelMEHmeClampLevels_(hmeNumLyrs) levels), or NULL when there is none.
QelMEHme* QelMEHmeLowestLevel_(const QelH264EncSLyrData* sqLyrData);

// Searches the grid blocks of the macroblocks firstMb..lastMb (one image
// thread's band). Nothing happens when the level's pictures are missing.
void QelMEHmeSparseSearchLowestLyr_(QelMEHme* lowest, QelH264EncSLyrData* sqLyrData,
                                    uint32_t firstMb, uint32_t lastMb);
void QelMEHmeSparseSearchBlk_(QelMEHme* lowest, QelMECtx* me, uint32_t col, uint32_t row,
                              const QelImage* in, const QelImage* ref, uint32_t firstMb);
// After every band's search: the off-grid blocks, then the macroblock
// records (four 8x8 vectors in quarter samples, or background).
void QelMEHmeFinishSearch_(QelMEHme* lowest, QelH264EncSLyrData* sqLyrData, uint32_t firstMb,
                           uint32_t lastMb);
void QelMEHmeSparseSearchBlkChooseFromNeighbors_(QelMEHme* lowest, QelMECtx* me, uint32_t col,
                                                 uint32_t row, const uint8_t* input,
                                                 uint32_t inputPitch, const QelImage* refLevel);

// Enhancement layers: for the lower layer's macroblocks firstMb..lastMb
// (baseMbCols per row; one slice thread's region) the SADs of the four
// covered macroblocks of `upper` at their inherited vectors, into hmeSad and
// zeroMvSad of upper's motion records.
void QelMECalculateSadOfHmeMvPicEl_(QelH264EncSLyrData* upper, QelH264EncSlice* slice,
                                    uint32_t baseMbCols, uint32_t firstMb, uint32_t lastMb);
void QelMECalculateSadOfHmeMvEnhLyr_(QelMECtx* me, QelH264EncSLyrData* upper, uint32_t x,
                                     uint32_t y, const QelMb* mb, QelH264EncMbMeInfo* meInfo);
