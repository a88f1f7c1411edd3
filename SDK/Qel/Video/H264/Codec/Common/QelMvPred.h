#pragma once
// Motion-vector arithmetic shared by the decoder and the encoder: the small
// vector helpers, the luma predictor of a partition, the 16x16 and P_Skip
// predictors, the per-macroblock vector bounds and search windows, and the
// constrained-intra filters of the availability bits.
//
// The predictors read only the slice's neighbour caches (nbMv, 6 x 5 grid of
// 4x4 positions; nbRef, 4 x 3 grid of 8x8 positions; see QelSlice.h), never
// macroblock records. Only list 0 exists.
#include <cstdint>
#include <cstring>

#include "QelSlice.h"

// Positions in nbMv and nbRef, indexed by luma4x4BlkIdx: the block itself and
// its neighbours A (left), B (above), C (above-right) and D (above-left).
extern const uint8_t QelTblMVIdx[16];
extern const uint8_t QelTblNeighborMvIdx[16];
extern const uint8_t QelTblMVAIdx[16];
extern const uint8_t QelTblMVBIdx[16];
extern const uint8_t QelTblMVCIdx[16];
extern const uint8_t QelTblMVDIdx[16];
extern const uint8_t QelTblRefIdxAIdx[16];
extern const uint8_t QelTblRefIdxBIdx[16];
extern const uint8_t QelTblRefIdxCIdx[16];
extern const uint8_t QelTblRefIdxDIdx[16];
// The quadrant's own position in nbRef (4 entries used).
extern const uint8_t QelTblRefIdx[16];
extern const uint8_t QelTblNeighborRefIdxIdx[16];

// ---- vector helpers ---------------------------------------------------------------

inline uint32_t QelMvPack_(const QelMv* mv)
{
    uint32_t packed;
    std::memcpy(&packed, mv, 4);
    return packed;
}
// a and b packed (x in the low half): |a.x - b.x| + |a.y - b.y|.
inline uint32_t QelMvDiff_(uint32_t a, uint32_t b)
{
    const int32_t dx = int32_t(int16_t(a & 0xFFFF)) - int32_t(int16_t(b & 0xFFFF));
    const int32_t dy = int32_t(int16_t(a >> 16)) - int32_t(int16_t(b >> 16));
    return uint32_t(dx < 0 ? -dx : dx) + uint32_t(dy < 0 ? -dy : dy);
}
inline bool QelMvIsEqual_(const QelMv* a, const QelMv* b)
{
    return a->x == b->x && a->y == b->y;
}
inline void QelMvCopy_(QelMv* dst, const QelMv* src)
{
    *dst = *src;
}
// mv = mv + d per component, wrapping in 16 bits.
inline void QelMvAddDiff_(QelMv* mv, const QelMv* d)
{
    mv->x = int16_t(uint16_t(mv->x) + uint16_t(d->x));
    mv->y = int16_t(uint16_t(mv->y) + uint16_t(d->y));
}
inline bool QelMvZero(const QelMv* mv)
{
    return mv->x == 0 && mv->y == 0;
}
// The four vectors of one 8x8 quadrant.
inline void QelMvFill8x8Block_(QelMv* v)
{
    v[1] = v[2] = v[3] = v[0];
}
inline void QelMvCopyAndFill8x8Block_(QelMv* v, const QelMv* src)
{
    v[0] = v[1] = v[2] = v[3] = *src;
}

// ---- bounds -------------------------------------------------------------------------

// Per macroblock column (W >> 4 entries) and row (H >> 4 entries) of a layer
// whose macroblock-aligned size is W x H: vector bounds in quarter samples
// that keep every referenced block within 18 samples of the picture.
void QelMvInitConstraints_(uint32_t width, uint32_t height, int16_t* minX, int16_t* maxX,
                           int16_t* minY, int16_t* maxY);
// The encoder's integer search window, in whole samples, same shape.
void QelMvInitSr_(uint32_t width, uint32_t height, int16_t* minX, int16_t* maxX, int16_t* minY,
                  int16_t* maxY);

// ---- constrained intra prediction ---------------------------------------------------

// Clears each set availability bit (A 8, B 4, C 2, D 1) whose macroblock is
// not an intra kind (mode above 9). mb points into the layer's raster array.
uint8_t QelConstrainedPred16x16_(const QelMb* mb, uint32_t widthInMbs, uint8_t availability);
// Same with the distance back (in records) of the macroblock holding each
// neighbour of a block; 0 is the current macroblock.
uint8_t QelConstrainedPred4x4_(const QelMb* mb, uint32_t distA, uint32_t distB, uint32_t distC,
                               uint32_t distD, uint8_t availability);
uint8_t QelConstrainedPred8x8_(const QelMb* mb, uint32_t distA, uint32_t distB, uint32_t distC,
                               uint32_t distD, uint8_t availability);

// ---- predictors ----------------------------------------------------------------------

// Partition shapes of QelDeriveMVP; other values (3 to 6) take no
// directional rule.
enum : uint32_t
{
    QEL_MVP_SHAPE_16x8 = 1,
    QEL_MVP_SHAPE_8x16 = 2,
    QEL_MVP_SHAPE_SUB = 3,
};

// Predictor of a partition whose first 4x4 block is sub-block `subBlock` of
// 8x8 quadrant `quadrant`; widthStep is 1 for 8-wide partitions, else 0.
void QelDeriveMVP(const QelMv nbMv[30], const int16_t nbRef[12], uint32_t shape, int32_t refIdx,
                  uint32_t quadrant, uint32_t subBlock, uint32_t widthStep, QelMv* out);
void QelDeriveMVP16x16(const QelMv nbMv[30], const int16_t nbRef[12], int32_t refIdx, QelMv* out);
// The P_Skip vector; availability holds the macroblock's A and B bits.
void QelDeriveSkipMV(const QelMv nbMv[30], const int16_t nbRef[12], uint8_t availability,
                     QelMv* out);
