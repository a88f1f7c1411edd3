// Coding of one macroblock of the lowest layer: its QP, the choice between
// intra and inter, the inter partitioning and prediction, the transform size,
// residual coding and reconstruction, and skip detection; and the conversion
// of a motion decision into the macroblock's vectors and differences.
#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "QelH264EncIntra.h"
#include "QelH264EncMb.h"
#include "QelH264EncMc.h"
#include "QelH264EncMe.h"
#include "QelH264EncRc.h"
#include "QelH264EncSyntax.h"
#include "QelH264TransQuant.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"

// Rows are picked by iSkipMode, capped at 4, and columns by QP. An inter macroblock gets an intra
// trial when its cost exceeds the entry or its chroma SAD exceeds half of it: in mode 1 at QP 26
// that is a cost above 466 or a chroma SAD above 233. Row 0 is all zero, so any nonzero cost
// triggers the trial. In row 4 the chroma test cannot pass, as that SAD is at most 32640.
const uint32_t QelTblISkipThresh[5][52] = {
    {0},
    {307,  310,  313,  315,  318,  320,  321,  323,  325,  327,  329,  331,  333,
     336,  340,  344,  349,  354,  361,  369,  378,  388,  400,  414,  429,  447,
     466,  489,  513,  541,  571,  605,  642,  682,  727,  775,  828,  885,  947,
     1014, 1086, 1164, 1248, 1338, 1434, 1536, 1646, 1763, 1888, 2020, 2160, 2309},
    {615,  621,  626,  631,  635,  639,  643,  646,  650,  654,  657,  662,  667,
     673,  679,  688,  697,  708,  722,  737,  755,  776,  800,  827,  858,  893,
     933,  977,  1027, 1082, 1142, 1210, 1284, 1365, 1454, 1550, 1656, 1770, 1894,
     2028, 2173, 2329, 2496, 2675, 2867, 3073, 3292, 3526, 3775, 4040, 4321, 4619},
    {1229, 1241, 1252, 1261, 1270, 1278, 1285, 1292, 1299, 1307, 1314, 1323, 1333,
     1345, 1358, 1375, 1394, 1416, 1443, 1474, 1510, 1552, 1599, 1654, 1716, 1786,
     1865, 1954, 2053, 2163, 2284, 2419, 2567, 2729, 2907, 3100, 3311, 3540, 3788,
     4056, 4345, 4657, 4991, 5350, 5734, 6145, 6584, 7052, 7550, 8079, 8641, 9237},
    {3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u,
     3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u,
     3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u,
     3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u,
     3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u,
     3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u,
     3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u, 3758096383u,
     3758096383u, 3758096383u, 3758096383u},
};

// Indexed by QP and consulted only once the intra trial has been triggered. An inter cost above
// the entry (2729 at QP 26) is replaced by a huge bound, so that the trial practically decides for
// intra.
const uint32_t QelTblIForceThresh[52] = {
    1232, 1270, 1310, 1350, 1392, 1435, 1480, 1526, 1573, 1622, 1673, 1725, 1778,
    1834, 1891, 1949, 2010, 2072, 2137, 2203, 2272, 2342, 2415, 2490, 2567, 2647,
    2729, 2814, 2902, 2992, 3085, 3181, 3279, 3381, 3486, 3595, 3706, 3822, 3940,
    4063, 4189, 4319, 4453, 4592, 4735, 4882, 5033, 5190, 5351, 5517, 5689, 5865};

namespace
{

// Bits an intra macroblock of a P slice costs beyond its mb_type that the
// intra trial does not see otherwise: at least its QP delta and, for
// Intra16x16, the token of the luma DC block; and an inter macroblock whose
// residue quantises away becomes a skip of next to no bits, which the inter
// cost (the vector's bits) overstates. Left out, intra wins macroblocks
// whose inter residue would vanish, at some 12 bits more each: on a shaking
// camera over a photograph at QP 32, trying intra on every macroblock (intra
// skip mode 0, as the higher processor profiles do) then added half the
// bits at a lower PSNR. Eight bits is the count at which the photographs'
// rates fell at every QP tried without losing quality on any.
constexpr uint32_t kIntraSideBitsP = 8;

// The 8x8 zig-zag scan as raster indices.
constexpr uint8_t frameScan64[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Exact sum of absolute differences, at most 64 * 255 = 16320. The two pitches are independent, so
// a picture plane can be compared with a packed prediction buffer.
uint32_t Sad8x8(const uint8_t* a, uint32_t pitchA, const uint8_t* b, uint32_t pitchB)
{
    // Two rows a register.
    const auto rows = [](const uint8_t* p, uint32_t pitch)
    {
        // The 8-byte loads touch only the block's own columns, so nothing to the right of the
        // block is read and no alignment is needed.
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + pitch)));
    };
    __m128i sum = _mm_setzero_si128();
    for (uint32_t y = 0; y < 8; y += 2)
        sum = _mm_add_epi64(
            sum, _mm_sad_epu8(rows(a + y * pitchA, pitchA), rows(b + y * pitchB, pitchB)));
    // _mm_sad_epu8 leaves one sum in each 64-bit half. A half gathers four rows, at most 4 * 8 *
    // 255 = 8160, so the low 16-bit word of the upper half (word 4) holds its whole sum.
    return uint32_t(_mm_cvtsi128_si32(sum) + _mm_extract_epi16(sum, 4));
}

// Limits are inclusive. They arrive as 32-bit values because the caller subtracts partition
// offsets from 16-bit table entries; the result is narrowed again, so the shifted limits have to
// fit 16 bits.
QelMv Clamp(QelMv v, int32_t minX, int32_t maxX, int32_t minY, int32_t maxY)
{
    v.x = int16_t(v.x < minX ? minX : v.x > maxX ? maxX : v.x);
    v.y = int16_t(v.y < minY ? minY : v.y > maxY ? maxY : v.y);
    return v;
}

// The difference to be coded is taken from the final, clamped vector, so that predictor plus
// difference gives back exactly the vector used for prediction.
QelMv Diff(QelMv a, QelMv b)
{
    return QelMv{int16_t(a.x - b.x), int16_t(a.y - b.y)};
}

// Vector and difference of the 4x4 blocks [first, first + n) of luma4x4BlkIdx
// order that form a partition, into the record and the neighbour caches.
void Store(QelSlice* slice, QelMb* mb, const uint8_t* blocks, uint32_t n, QelMv mv, QelMv mvd)
{
    // The caches are written along with the record because the predictor of the next partition is
    // derived from them. Reference indices are not touched here: the caller puts them in nbRef
    // before deriving the predictor.
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint32_t b = blocks[i];
        mb->mv[b] = mv;
        mb->mvd_l0[b] = mvd;
        slice->nbMv[QelTblMVIdx[b]] = mv;
        slice->nbMvd[QelTblMVIdx[b]] = mvd;
    }
}

// Store over all sixteen blocks: one vector for the whole macroblock, four
// vectors a register (the caches keep each block row's four side by side).
void StoreAll(QelSlice* slice, QelMb* mb, QelMv mv, QelMv mvd)
{
    static_assert(sizeof(QelMv) == 4);
    // Copying through memcpy turns the vector's two 16-bit halves into one 32-bit lane without an
    // aliasing or alignment assumption; the static_assert guards the size this relies on.
    const auto splat = [](QelMv v)
    {
        uint32_t bits;
        memcpy(&bits, &v, sizeof bits);
        return _mm_set1_epi32(int32_t(bits));
    };
    const __m128i v = splat(mv), d = splat(mvd);
    for (uint32_t i = 0; i < 16; i += 4)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mb->mv + i), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mb->mvd_l0 + i), d);
    }
    // QelTblMVIdx: block rows at 7, 13, 19 and 25, four entries each.
    for (uint32_t row = 7; row <= 25; row += 6)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(slice->nbMv + row), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(slice->nbMvd + row), d);
    }
}

} // namespace

// Turns the search result in slice->me into the macroblock's final vectors and differences,
// according to mb_type. Each partition is clamped, predicted and stored before the next one, since
// later predictors read the vectors just stored. mb_type, ref_idx_l0, sub_mb_type and the
// prediction flags must already be decided, and the slice's neighbour caches loaded.
void QelMEUpdateMBStruct_(const int16_t* const mvBoundsX[2], const int16_t* const mvBoundsY[2],
                          QelH264EncSlice* slice, QelMb* mb, uint8_t isEnhancement)
{
    QelSlice* s = &slice->core;
    QelMECtx* me = &slice->me;
    const uint32_t x = s->mbX, y = s->mbY;
    const int32_t minX = mvBoundsX[0][x], maxX = mvBoundsX[1][x];
    const int32_t minY = mvBoundsY[0][y], maxY = mvBoundsY[1][y];
    // The tables bound a block at the macroblock's origin. A partition further right or down has
    // its offset subtracted, in quarter samples, so that the displaced block stays within the same
    // area: 8 samples right means a maximum of maxX - 32. Enhancement layers keep their vectors
    // unclamped.
    const auto clamp = [&](QelMv v, int32_t dx, int32_t dy)
    { return isEnhancement ? v : Clamp(v, minX - dx, maxX - dx, minY - dy, maxY - dy); };
    switch (mb->mb_type)
    {
    case 0:
    {
        const QelMv v = clamp(me->mv16x16[0], 0, 0);
        // The search's own predictor serves here, except in an enhancement layer without the
        // prediction flag, where it is derived afresh from the neighbour caches.
        QelMv p = me->mvp16x16;
        if (isEnhancement && !mb->motion_prediction_flag_l0[0])
            QelDeriveMVP16x16(s->nbMv, s->nbRef, 0, &p);
        StoreAll(s, mb, v, Diff(v, p));
        break;
    }
    case 1:
    case 2:
        for (uint32_t part = 0; part < 2; ++part)
        {
            const bool h = mb->mb_type == 1; // 16x8
            const QelMv raw = h ? me->mv16x8[2 * part] : me->mv8x16[part];
            const QelMv v = clamp(raw, h ? 0 : 32 * int32_t(part), h ? 32 * int32_t(part) : 0);
            // The partition's first quadrant: 0 and 2 for 16x8, 0 and 1 for 8x16. Both quadrants a
            // partition covers get its reference in the cache before the predictor is derived.
            const uint32_t q = h ? 2 * part : part;
            s->nbRef[QelTblRefIdx[q]] = mb->ref_idx_l0[q];
            if (!h)
                s->nbRef[QelTblRefIdx[q + 2]] = mb->ref_idx_l0[q];
            else
                s->nbRef[QelTblRefIdx[q + 1]] = mb->ref_idx_l0[q];
            // Without the prediction flag the searched predictor is discarded and derived again,
            // because the second partition's neighbour is the first partition's vector as stored,
            // after clamping.
            QelMv p = h ? me->mvp16x8[part] : me->mvp8x16[part];
            if (!mb->motion_prediction_flag_l0[q])
                QelDeriveMVP(s->nbMv, s->nbRef, h ? QEL_MVP_SHAPE_16x8 : QEL_MVP_SHAPE_8x16,
                             mb->ref_idx_l0[q], q, 0, h ? 0 : 1, &p);
            // Eight blocks in luma4x4BlkIdx order. The lower 16x8 partition takes 8 to 15; the
            // right 8x16 partition takes 4 to 7 and then 12 to 15.
            uint8_t blocks[8];
            for (uint32_t i = 0; i < 8; ++i)
                blocks[i] =
                    uint8_t(h ? 8 * part + i : (i < 4 ? 4 * part + i : 8 + 4 * part + i - 4));
            Store(s, mb, blocks, 8, v, Diff(v, p));
        }
        break;
    case 3:
    case 4:
        for (uint32_t q = 0; q < 4; ++q)
        {
            s->nbRef[QelTblRefIdx[q]] = mb->ref_idx_l0[q];
            // Quadrant offset in quarter samples: 8 samples are 32 units. The 4-sample steps
            // inside a quadrant below are 16.
            const int32_t qx = 32 * int32_t(q & 1), qy = 32 * int32_t(q >> 1);
            const uint32_t t = mb->sub_mb_type[q];
            QEL_ASSERT(t <= 3);
            // Number of sub-partitions by sub_mb_type: one 8x8, two 8x4, two 4x8 or four 4x4. The
            // assertion above keeps the index inside the table.
            static const uint8_t kParts[4] = {1, 2, 2, 4};
            for (uint32_t i = 0; i < kParts[t]; ++i)
            {
                // Sub-partition i: its first 4x4 block, its blocks, its offset.
                uint32_t first, count, ox, oy;
                QelMv raw;
                if (t == 0)
                    first = 0, count = 4, ox = oy = 0, raw = me->mv8x8[q][0];
                else if (t == 1)
                    first = 2 * i, count = 2, ox = 0, oy = 16 * i, raw = me->mv8x4[q][i];
                else if (t == 2)
                    first = i, count = 2, ox = 16 * i, oy = 0, raw = me->mv4x8[q][i];
                else
                    first = i, count = 1, ox = 16 * (i & 1), oy = 16 * (i >> 1),
                    raw = me->mv4x4[q][i];
                // Both offsets add up: the last 4x4 block of quadrant 3 lies 48 units right and
                // down, so its limits are maxX - 48 and maxY - 48.
                const QelMv v = clamp(raw, qx + int32_t(ox), qy + int32_t(oy));
                QelMv p{};
                if (mb->motion_prediction_flag_l0[q])
                    p = t == 0 ? me->mvp8x8[q] : me->mvp4x4[q][i];
                else
                    // The lower 8x4 of the left quadrants sees no above-right
                    // block: the predictor's table already leaves it out.
                    QelDeriveMVP(s->nbMv, s->nbRef, QEL_MVP_SHAPE_SUB, mb->ref_idx_l0[q], q, first,
                                 t <= 1 ? 1 : 0, &p);
                // A 4x8 sub-partition is a column, so its two blocks are two indices apart: the
                // right one of quadrant 2 covers blocks 9 and 11. The other shapes cover
                // consecutive indices.
                uint8_t blocks[4];
                for (uint32_t k = 0; k < count; ++k)
                    blocks[k] = uint8_t(4 * q + first + (t == 2 ? 2 * k : k));
                Store(s, mb, blocks, count, v, Diff(v, p));
            }
        }
        break;
    case 9:
        // A skipped macroblock carries no vector difference, and a decoder infers its vector. The
        // inferred vector is therefore stored as it is, without clamping, with a zero difference.
        StoreAll(s, mb, me->mvSkip, QelMv{0, 0});
        break;
    default:
        QEL_ASSERT(0);
    }
}

namespace
{

using Planes = QelEncMbPlanes;

// The chroma part of the intra decision; it reads only the neighbours.
void IntraDecideChroma(QelH264EncSLyrData* lyr, QelH264EncSlice* slice, QelMb* mb, uint32_t mbAddr,
                       const Planes& p, uint32_t* chromaCost)
{
    // Availability bits of the four neighbours. Under constrained intra prediction the bits of
    // inter-coded neighbours are cleared below, since their samples may not be used for intra
    // prediction.
    uint8_t c = lyr->availWork[mbAddr] & (QEL_NB_A | QEL_NB_B | QEL_NB_C | QEL_NB_D);
    if (lyr->pps && lyr->pps->constrained_intra_pred_flag)
    {
        const uint32_t w = lyr->mbWidth;
        // The bit is tested before the neighbour's record is read, so no address outside the
        // picture is formed for a missing neighbour. The 64-bit sum keeps a negative delta from
        // wrapping in unsigned arithmetic.
        const auto inter = [&](uint8_t bit, int64_t delta)
        {
            if ((c & bit) && lyr->mb[int64_t(mbAddr) + delta].mode > 9)
                c = uint8_t(c & ~bit);
        };
        inter(QEL_NB_A, -1);
        inter(QEL_NB_B, -int64_t(w));
        inter(QEL_NB_C, -int64_t(w) + 1);
        inter(QEL_NB_D, -int64_t(w) - 1);
    }
    uint8_t chromaMode = 0;
    // The chosen prediction stays in predIntraU and predIntraV, from which the residual coding
    // later takes it. The lambda comes from mb->qpY, so the macroblock's QP has to be set first.
    QelIntraChromaPrediction(p.srcCb, p.srcCr, p.srcPitchC, p.recCb, p.recCr, p.recPitchC, c,
                             QelTblLambda[mb->qpY], chromaCost, &chromaMode, slice->core.predIntraU,
                             slice->core.predIntraV);
    mb->intra_chroma_pred_mode = chromaMode;
}

// A null bound means that the macroblock will be intra whatever the cost; otherwise the bound
// carries the inter cost the search competes with.
void IntraDecideLuma(QelH264EncSLyrData* lyr, QelH264EncSlice* slice, QelMb* mb, uint32_t mbAddr,
                     const Planes& p, uint32_t* lumaCost, uint8_t* lumaType,
                     const QelIntraTrialBound* bound = nullptr)
{
    QelChooseBestIntraLumaMode(lyr, slice, mb, lyr->availWork[mbAddr], p.srcY, p.srcPitchY, p.recY,
                               p.recPitchY, lumaCost, lumaType, bound);
}

// mb->mode must hold the chosen luma type beforehand: the callee branches on it and writes mb_type
// from it. In a P slice, for example, Intra16x16 with prediction mode 2, chroma pattern 1 and luma
// pattern 15 gives 5 + 1 + 2 + 4 + 12 = 24.
void IntraCode(QelH264EncSLyrData* lyr, QelH264EncSlice* slice, QelMb* mb, const Planes& p,
               uint32_t qp)
{
    QelTransQuantReconIntra(mb, lyr, p.srcY, p.srcPitchY, p.srcCb, p.srcCr, p.srcPitchC, p.recY,
                            p.recPitchY, p.recCb, p.recCr, p.recPitchC, p.resY, p.resPitchY, slice,
                            qp);
}

// Codes the luma and chroma residue with the transform size held in mb->transform_size_8x8_flag,
// which the caller sets first. The reconstruct argument is separate from the layer's own setting
// because a comparison of transform sizes needs reconstructed samples whatever that setting is.
void InterCode(QelH264EncSLyrData* lyr, QelH264EncSlice* slice, QelMb* mb, const Planes& p,
               uint32_t qp, uint8_t reconstruct)
{
    QelTransQuantRecon_(p.srcY, p.srcCb, p.srcCr, p.srcPitchY, p.srcPitchC, slice->intraResY,
                        slice->resBufCb, slice->resBufCr, 16, 8, p.resY, p.resCb, p.resCr,
                        p.resPitchY, p.resPitchC, p.recY, p.recCb, p.recCr, p.recPitchY,
                        p.recPitchC, slice, qp, mb->qpC, 0, &mb->transform_size_8x8_flag,
                        lyr->coeffZero, reconstruct);
}

// The source block and the reference planes about the vector the
// macroblock holds from the picture's earlier steps, where its search will
// mostly read (see QelMEPrefetchRows_). The vector is only a hint.
void PrefetchSearch(const QelH264EncSLyrData* lyr, const QelMb* mb)
{
    const QelImage* ref = lyr->frameList->refPicList0[0];
    if (ref == nullptr)
        return;
    QelMEPrefetchRows_(lyr->input->y + mb->inputOffsetY, lyr->input->pitchY, 16);
    const ptrdiff_t pitch = ref->pitchY;
    // Two rows above the 16-row block and two below make the 20 rows fetched. The vector is cut to
    // whole samples by dividing by 4. The offset is kept as an integer because a stale vector may
    // point outside the plane, where forming a pointer by ordinary arithmetic would be undefined.
    const uintptr_t at =
        uintptr_t(ptrdiff_t(mb->reconOffsetY) + (mb->mv[0].y / 4 - 2) * pitch + mb->mv[0].x / 4);
    // The full-sample plane and the three half-sample planes are addressed with one pitch and one
    // offset.
    for (const uint8_t* plane : {ref->y, ref->halfPel[0], ref->halfPel[1], ref->halfPel[2]})
        QelMEPrefetchRows_(reinterpret_cast<const uint8_t*>(uintptr_t(plane) + at), pitch, 20);
}

// The prediction of the decided inter macroblock; its luma is the P_Skip
// cost's prediction again wherever the decision kept that vector (most
// macroblocks of a steady pan or a still picture).
void MotionCompensate(const QelH264EncSLyrData* lyr, QelH264EncSlice* slice, const QelMb* mb,
                      uint8_t* dstY, uint32_t dstPitchY, uint8_t* dstCb, uint8_t* dstCr,
                      uint32_t dstPitchC)
{
    const QelMECtx& me = slice->me;
    // A null skipPredRef says that there is no ready skip prediction, and then none is handed on.
    // Otherwise its reference and vector go along with the buffer to identify what the samples
    // were predicted from.
    const QelMcKnownLuma skip{me.qpelBuf, me.skipPredRef, me.skipPredMv};
    QelMEMotionCompensate_(lyr, &slice->core, mb, lyr->frameList, dstY, dstPitchY, dstCb, dstCr,
                           dstPitchC, 0, me.skipPredRef != nullptr ? &skip : nullptr);
}

// A macroblock can become P_Skip only if a decoder would infer the same thing: one 16x16
// partition, reference 0, the inferred vector and no residue. The coded-block patterns must
// therefore be those of this macroblock, so call it after the residue is coded or the patterns are
// cleared. It is false for type 9, which is a skip already.
bool SkipCandidate(const QelH264EncSlice* slice, const QelMb* mb)
{
    const QelSlice& s = slice->core;
    return mb->mb_type == 0 && mb->ref_idx_l0[0] == 0 && mb->mv[0].x == slice->me.mvSkip.x &&
           mb->mv[0].y == slice->me.mvSkip.y && s.cbpLuma == 0 && s.cbpChroma == 0;
}

} // namespace

void QelEncMbSetPlanes_(const QelH264EncSLyrData* lyr, QelH264EncSlice* slice, const QelMb* mb,
                        QelEncMbPlanes* p)
{
    p->srcY = lyr->input->y + mb->inputOffsetY;
    p->srcCb = lyr->input->u + mb->inputOffsetC;
    p->srcCr = lyr->input->v + mb->inputOffsetC;
    p->srcPitchY = lyr->input->pitchY;
    p->srcPitchC = lyr->input->pitchC;
    p->recY = lyr->reconPic->y + mb->reconOffsetY;
    p->recCb = lyr->reconPic->u + mb->reconOffsetC;
    p->recCr = lyr->reconPic->v + mb->reconOffsetC;
    p->recPitchY = lyr->reconPic->pitchY;
    p->recPitchC = lyr->reconPic->pitchC;
    // Without an upper layer the residue is needed only within this macroblock, so the slice's
    // scratch buffers of 16 and 8 columns serve.
    if (lyr->upperLyr == nullptr)
    {
        p->resY = slice->intraResY;
        p->resCb = slice->resBufCb;
        p->resCr = slice->resBufCr;
        p->resPitchY = 16;
        p->resPitchC = 8;
        return;
    }
    // The residue picture keeps its own pitches: the macroblock's place in
    // it comes from its position.
    const QelImage* r = lyr->resReconImg;
    const QelSlice& s = slice->core;
    // For the macroblock at column 3, row 2 this is 32 rows down and 48 samples right in luma, and
    // 16 rows and 24 samples in chroma.
    const size_t offY = size_t(16 * s.mbY) * r->pitchY + 16 * s.mbX;
    const size_t offC = size_t(8 * s.mbY) * r->pitchC + 8 * s.mbX;
    p->resY = r->resY[0] + offY;
    p->resCb = r->resU + offC;
    p->resCr = r->resV + offC;
    p->resPitchY = r->pitchY;
    p->resPitchC = r->pitchC;
}

// Sets the macroblock's luma and chroma QP, on which lambda, the thresholds and the quantisers
// depend. Call it once per macroblock, before any decision: each call adds to the slice's qpSum.
uint32_t QelEncMbQp_(QelH264EncSLyrData* lyr, QelH264EncSlice* slice, uint32_t mbAddr)
{
    QelMb* mb = &lyr->mb[mbAddr];
    // Found by pointer difference, so the slice has to be an element of the layer's sliceList.
    const uint32_t sliceIdx = uint32_t(slice - lyr->sliceList);
    const int32_t rcQp =
        lyr->rc ? QelRCMBQP(lyr->rc, lyr, mbAddr, mb, &lyr->mbMeInfo[mbAddr], sliceIdx) : lyr->qp;
    // The limit to 0..51 also protects the tables of 52 entries that are indexed with this QP.
    const uint32_t qp = uint32_t(rcQp < 0 ? 0 : rcQp > 51 ? 51 : rcQp);
    slice->core.qp = uint8_t(qp);
    mb->qpY = uint8_t(qp);
    mb->qpC = mb->qpCr = QelEncChromaQp_(lyr, qp);
    slice->qpSum += qp;
    return qp;
}

// Copies the finished reconstruction into the picture kept for the upper layer, so it has to
// follow the intra coding. The macroblock's reconstruction offsets are applied to that picture
// too, which requires it to be laid out like the reconstructed one.
void QelEncMbKeepIntraForUpper_(QelH264EncSLyrData* lyr, const QelMb* mb, const QelEncMbPlanes& p)
{
    if (lyr->upperLyr == nullptr || lyr->ilIntraImgCur == nullptr)
        return;
    QelImage* il = lyr->ilIntraImgCur;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            il->y[mb->reconOffsetY + y * il->pitchY + x] = p.recY[y * p.recPitchY + x];
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
        {
            il->u[mb->reconOffsetC + y * il->pitchC + x] = p.recCb[y * p.recPitchC + x];
            il->v[mb->reconOffsetC + y * il->pitchC + x] = p.recCr[y * p.recPitchC + x];
        }
}

// Says whether background macroblocks should go on having their residue coded. The answer is 1
// unless no background refresh is active and rate control exists with the layer QP already at or
// below its minimum; then afrLow decides.
uint8_t QelEncMbKeepResidue_(const QelH264EncSLyrData* lyr)
{
    if (!lyr->bkgRefreshActive && lyr->rc && lyr->qp <= uint32_t(lyr->rc->qpMin))
        return lyr->afrLow == 0;
    return 1;
}

// Intra coding without an inter rival: no bound is passed and the costs are not compared. The QP
// must already be set, and the mode is stored before the coding step because that step branches on
// it.
void QelEncMbCodeIntra_(QelH264EncSLyrData* lyr, QelH264EncSlice* slice, uint32_t mbAddr,
                        const QelEncMbPlanes& p, uint32_t qp)
{
    QelMb* mb = &lyr->mb[mbAddr];
    uint32_t lumaCost, chromaCost;
    uint8_t lumaType;
    IntraDecideLuma(lyr, slice, mb, mbAddr, p, &lumaCost, &lumaType);
    IntraDecideChroma(lyr, slice, mb, mbAddr, p, &chromaCost);
    mb->mode = lumaType;
    IntraCode(lyr, slice, mb, p, qp);
}

void QelEncodeMbBl_(QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice, uint32_t mbAddr,
                    uint8_t forceIntra)
{
    QelH264EncSLyrData* lyr = sqLyrData;
    QelSlice& s = slice->core;
    QelMb* mb = &lyr->mb[mbAddr];
    QelH264EncMbMeInfo* info = &lyr->mbMeInfo[mbAddr];
    Planes p{};
    QelEncMbSetPlanes_(lyr, slice, mb, &p);
    mb->transform_size_8x8_flag = 0;
    const uint32_t qp = QelEncMbQp_(lyr, slice, mbAddr);
    const int32_t lambda = QelTblLambda[qp];
    const bool iSlice = s.slice_type % 10 == 2;
    bool intra = iSlice || forceIntra;
    if (intra)
        QelEncMbCodeIntra_(lyr, slice, mbAddr, p, qp);
    else
    {
        uint32_t cost = 0;
        // Four macroblocks span 64 luma bytes, the size of a cache line on x86 processors, so
        // prefetching at one column in four is enough for neighbours with similar vectors.
        if (mbAddr % lyr->mbWidth % 4 == 0)
            PrefetchSearch(lyr, mb);
        QelMEInterModeDecisionWithOneSubPelMe_(&slice->me, lyr, &s, mb, info, uint32_t(lambda),
                                               lyr->availWork[mbAddr], &cost);
        mb->mode = mb->mb_type == 9 ? QEL_CODEC_MB_P_SKIP : QEL_CODEC_MB_P;
        const int16_t* const bx[2] = {lyr->mvMinX, lyr->mvMaxX};
        const int16_t* const by[2] = {lyr->mvMinY, lyr->mvMaxY};
        // Has to come before motion compensation and the skip test, both of which work from the
        // vectors stored in the macroblock record.
        QelMEUpdateMBStruct_(bx, by, slice, mb, 0);
        const uint8_t keepResidue = QelEncMbKeepResidue_(lyr);
        const bool bkg = (info->bkgFlags & 7) == 7;
        // Skips carry no residue. A macroblock with all three background bits set also goes
        // without in the higher temporal layers; in layer 0 it does so only when keepResidue is 0
        // and bkgFrames has reached 5.
        const bool noResidual =
            mb->mode == QEL_CODEC_MB_P_SKIP ||
            (bkg && (lyr->temporalId != 0 || !(keepResidue || info->bkgFrames < 5)));
        if (noResidual)
        {
            // The patterns may still hold the previous macroblock's values, and both the skip test
            // and the final cbp read them. With no residue to add, the prediction is written
            // straight into the reconstructed picture.
            s.cbpLuma = 0;
            s.cbpChroma = 0;
            MotionCompensate(lyr, slice, mb, p.recY, p.recPitchY, p.recCb, p.recCr, p.recPitchC);
            if (SkipCandidate(slice, mb))
            {
                mb->mode = QEL_CODEC_MB_P_SKIP;
                mb->mb_type = 9;
            }
        }
        else
        {
            // Kept in the slice's own buffers, apart from the intra predictions, so a failed intra
            // trial leaves it intact for the inter coding that follows.
            MotionCompensate(lyr, slice, mb, s.predY, 16, s.predU, s.predV, 8);
            const uint32_t chromaSad =
                Sad8x8(p.srcCb, p.srcPitchC, s.predU, 8) + Sad8x8(p.srcCr, p.srcPitchC, s.predV, 8);
            if (!bkg)
            {
                const uint32_t t = QelTblISkipThresh[lyr->iSkipMode > 4 ? 4 : lyr->iSkipMode][qp];
                if (cost > t || chromaSad > t / 2)
                {
                    uint32_t lumaCost, chromaCost;
                    uint8_t lumaType;
                    // The intra search must not disturb the inter decision's
                    // caches and modes.
                    const QelMb saved = *mb;
                    // Chroma first: the inter cost the luma search is held
                    // against depends on it.
                    IntraDecideChroma(lyr, slice, mb, mbAddr, p, &chromaCost);
                    QelIntraTrialBound bound;
                    // A macroblock that inter predicts badly, in luma by the table or in chroma by
                    // more than four times the intra chroma cost, gets a huge bound instead of its
                    // real cost, which lets intra win.
                    bound.interCost = cost > QelTblIForceThresh[qp] || chromaSad > 4 * chromaCost
                                          ? 4026531839u
                                          : cost + chromaSad;
                    // Rate and chroma cost that the luma search does not count itself. 2n + 1 is
                    // the length of an Exp-Golomb code with n leading zeros, here that of mb_type,
                    // indexed by (mb_type + 1) / 2. Intra 4x4 in a P slice is type 5, giving index
                    // 3; Intra16x16 with mode m and no coefficients is type 6 + m, giving 3, 4, 4
                    // and 5.
                    const auto extra = [&](uint32_t i) {
                        return chromaCost +
                               uint32_t(lambda) * (2 * QelTblPrefix0s[i] + 1 + kIntraSideBitsP);
                    };
                    bound.extra4x4 = extra(3);
                    for (uint32_t m = 0; m < 4; ++m)
                        bound.extra16x16[m] = extra((m + 7) / 2);
                    IntraDecideLuma(lyr, slice, mb, mbAddr, p, &lumaCost, &lumaType, &bound);
                    const uint32_t intraCost =
                        QelIntraTrialCost_(bound, lumaCost, lumaType, mb->intraPredModeCode[0]);
                    // A tie goes to intra. The mode is set before coding, which then replaces the
                    // inter mb_type.
                    if (intraCost <= bound.interCost)
                    {
                        mb->mode = lumaType;
                        intra = true;
                        IntraCode(lyr, slice, mb, p, qp);
                    }
                    else
                    {
                        // Everything the trial changed in the record is undone except the chroma
                        // prediction mode, which is carried over the restore.
                        const uint8_t chroma = mb->intra_chroma_pred_mode;
                        *mb = saved;
                        mb->intra_chroma_pred_mode = chroma;
                    }
                }
            }
            if (!intra)
            {
                uint8_t& t8 = mb->transform_size_8x8_flag;
                // A slice that does not allow the 8x8 transform falls back to mode 0, the plain
                // 4x4 transform.
                const uint32_t mode = s.transform8x8Allowed ? lyr->transform8x8Mode : 0;
                if (mode == 0 || mode == 1)
                {
                    t8 = mode == 1;
                    InterCode(lyr, slice, mb, p, qp, lyr->reconstruct);
                }
                else if (mode == 2)
                {
                    // Mode 2 codes with the 8x8 transform first and looks at the levels beyond the
                    // first 16 zig-zag positions of the four quadrants. A magnitude sum above 1
                    // there, such as two levels of 1 or one of 2, makes it code again with 4x4. A
                    // single 1, or an empty luma pattern, keeps 8x8.
                    t8 = 1;
                    InterCode(lyr, slice, mb, p, qp, lyr->reconstruct);
                    if (s.cbpLuma != 0)
                    {
                        uint32_t energy = 0;
                        for (uint32_t q = 0; q < 4; ++q)
                            for (uint32_t z = 16; z < 64; ++z)
                                energy += uint32_t(std::abs(s.coefEncY[q][frameScan64[z]]));
                        if (energy > 1)
                        {
                            t8 = 0;
                            InterCode(lyr, slice, mb, p, qp, lyr->reconstruct);
                        }
                    }
                }
                else
                {
                    // The remaining modes code both ways and compare rate-distortion costs.
                    // Reconstruction is forced on because the cost is measured against the
                    // reconstructed samples.
                    t8 = 1;
                    InterCode(lyr, slice, mb, p, qp, 1);
                    const double j8 = QelTransQuantGetRDCost(slice, 1, qp, p.srcY, p.srcPitchY,
                                                             p.recY, p.recPitchY);
                    t8 = 0;
                    InterCode(lyr, slice, mb, p, qp, 1);
                    const double j4 = QelTransQuantGetRDCost(slice, 0, qp, p.srcY, p.srcPitchY,
                                                             p.recY, p.recPitchY);
                    // The slice now holds the 4x4 result, the one coded last, so 4x4 wins ties at
                    // no extra work. If 8x8 is cheaper it must be coded once more, to bring back
                    // its levels, patterns and reconstruction.
                    if (j4 > j8)
                    {
                        t8 = 1;
                        InterCode(lyr, slice, mb, p, qp, lyr->reconstruct);
                    }
                }
                // Residue that quantised away entirely can turn a 16x16 macroblock into a skip,
                // which is known only after the final coding pass.
                if (SkipCandidate(slice, mb))
                {
                    mb->mode = QEL_CODEC_MB_P_SKIP;
                    mb->mb_type = 9;
                }
            }
        }
    }
    // Reached by intra macroblocks from either path. Their patterns were gathered in the intra
    // fields and move to the common ones, while reference -1 and zero vectors replace what a
    // motion decision may have left in the record.
    if (mb->mode < QEL_CODEC_MB_FIRST_INTER)
    {
        QelEncMbKeepIntraForUpper_(lyr, mb, p);
        s.cbpLuma = s.cbpIntraY;
        s.cbpChroma = s.cbpIntraC;
        for (uint32_t q = 0; q < 4; ++q)
            mb->ref_idx_l0[q] = -1;
        for (QelMv& v : mb->mv)
            v = QelMv{0, 0};
    }
    // Luma quadrants occupy bits 0 to 3 and the chroma pattern (0 to 2) the bits above: luma 15
    // with chroma 2 gives 47.
    mb->cbp = uint8_t((s.cbpLuma & 15) | (s.cbpChroma << 4));
    // Intra coding in temporal layer 0 restarts the background count, so residue stays enabled
    // there while the count is below 5.
    if (lyr->temporalId == 0 && mb->mode < QEL_CODEC_MB_FIRST_INTER)
        info->bkgFrames = 0;
}
