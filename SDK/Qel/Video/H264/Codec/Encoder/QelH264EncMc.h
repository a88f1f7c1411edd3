#pragma once
// Inter prediction of the encoder: quarter-sample luma from the reference's
// four half-sample planes (whole, horizontal, vertical, centre) and eighth-
// sample chroma, for one block or a whole decided macroblock. The results
// equal the decoder's interpolation at every position.
#include <cstdint>

#include "QelH264EncSLyrData.h"

// Block kinds: 0 16x16, 1 16x8, 2 8x16, 3 8x8, 4 8x4, 5 4x8, 6 4x4.
extern const uint8_t QelTblBlkDim[7][2]; // width, height

// Entry (x & 3) * 4 + (y & 3): the two planes (0 whole, 1 horizontal half,
// 2 vertical half, 3 centre) whose rounded average is the quarter-sample
// position. The first is read one row lower when y & 3 = 3, the second one
// column to the right when x & 3 = 3.
extern const int32_t hpSrcIdxTable[16][2];

// `planes` point at the block's top-left sample (vector 0) in the four
// planes, which share `pitch`; the vector's whole part is applied here.
void QelMcLumaBlk_(const uint8_t* const planes[4], int32_t pitch, QelMv mv, uint8_t* dst,
                   uint32_t dstPitch, uint32_t blkKind);

// The SAD of the `org` block against that prediction, which is never stored.
uint32_t QelMcLumaSad_(const uint8_t* const planes[4], int32_t pitch, QelMv mv, const uint8_t* org,
                       uint32_t orgPitch, uint32_t blkKind);

// Chroma of one block at an eighth-sample vector (the luma vector); `src`
// points at the block's top-left sample. Widths 8, 4 and 2.
// QelMcLumaSad_ at each of n vectors, the original's rows read once.
void QelMcLumaSadMany_(const uint8_t* const planes[4], int32_t pitch, const QelMv* mvs, uint32_t n,
                       const uint8_t* org, uint32_t orgPitch, uint32_t blkKind, uint32_t* sads);

void QelMcChromaBlk_(const uint8_t* src, uint32_t pitch, QelMv mv, uint8_t* dst, uint32_t dstPitch,
                     uint32_t width, uint32_t height);
// The same for the Cb and Cr blocks at one place of the two planes, which
// share `pitch` (in one pass where the processor allows).
void QelMcChromaPair_(const uint8_t* srcCb, const uint8_t* srcCr, uint32_t pitch, QelMv mv,
                      uint8_t* dstCb, uint8_t* dstCr, uint32_t dstPitch, uint32_t width,
                      uint32_t height);

// The macroblock's luma (16x16) and chroma (2 x 8x8) prediction from its
// decision in `mb` (mb_type, sub_mb_type, ref_idx_l0, mv), references from
// the frame list's list 0. Vectors are clamped to the macroblock's bounds
// when `clampMvs` is set and always for P_Skip. A sub-8x8 partition clears
// the slice's transform8x8Allowed.
//
// `known`, where given, is a 16x16 luma prediction formed earlier for the
// macroblock (rows of 16 at `pred`, from reference `ref` at vector `mv`,
// bounds applied): a one-partition macroblock of that reference and vector
// copies it, as the interpolation would give the same samples again.
struct QelMcKnownLuma
{
    const uint8_t* pred;
    const QelImage* ref;
    QelMv mv;
};
void QelMEMotionCompensate_(const QelH264EncSLyrData* sqLyrData, QelSlice* slice, const QelMb* mb,
                            const QelFrameList* frameList, uint8_t* dstY, uint32_t dstPitchY,
                            uint8_t* dstCb, uint8_t* dstCr, uint32_t dstPitchC, uint8_t clampMvs,
                            const QelMcKnownLuma* known = nullptr);
