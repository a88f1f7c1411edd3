// Intra mode decision: the 4x4, 16x16 and chroma searches in their fixed
// orders (a later candidate wins only with a strictly lower cost), the
// constrained-intra availability, the fast mode's edge analysis and the
// luma choice between Intra4x4 and Intra16x16.
#include <immintrin.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "QelH264EncIntra.h"
#include "QelH264EncIntraInternal.h"
#include "QelH264EncoderTesting.h"
#include "QelH264TransQuant.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelIntraPred.h"

const uint8_t tblThreshDir[52] = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
                                  10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
                                  10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
                                  10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
const uint16_t tblSadDeltaForFast4x4[52] = {
    0,   0,   0,    3,    6,    8,    10,   11,   18,   20,   25,   26,   27,
    28,  30,  33,   46,   49,   59,   74,   80,   86,   110,  121,  146,  153,
    179, 210, 224,  256,  296,  315,  375,  415,  473,  512,  578,  620,  740,
    778, 892, 1032, 1076, 1126, 1252, 1356, 1487, 1719, 1832, 2350, 3000, 5000};

namespace
{

// SAD of a block of `width` 4, 8 or 16 samples per row.
uint32_t Sad(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch, uint32_t width,
             uint32_t rows)
{
    __m128i acc = _mm_setzero_si128();
    for (uint32_t i = 0; i < rows; i++)
    {
        const uint8_t* ra = a + i * aPitch;
        const uint8_t* rb = b + i * bPitch;
        __m128i va, vb;
        if (width == 16)
        {
            va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra));
            vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb));
        }
        else if (width == 8)
        {
            va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ra));
            vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rb));
        }
        else
        {
            int32_t x, y;
            memcpy(&x, ra, 4);
            memcpy(&y, rb, 4);
            va = _mm_cvtsi32_si128(x);
            vb = _mm_cvtsi32_si128(y);
        }
        acc = _mm_add_epi64(acc, _mm_sad_epu8(va, vb));
    }
    return uint32_t(_mm_cvtsi128_si32(acc) + _mm_extract_epi16(acc, 4));
}

// The best candidate so far of one search; size is the prediction's bytes.
struct Best
{
    uint32_t cost = 0xFFFFFFFFu;
    uint8_t mode = 0;
    bool any = false;
};

inline bool Take(Best& best, uint32_t cost, uint32_t mode)
{
    if (best.any && cost >= best.cost)
        return false;
    best = {cost, uint8_t(mode), true};
    return true;
}

} // namespace

int32_t QelIntra4x4Prediction(const uint8_t* src, uint32_t srcPitch, const uint8_t* ref,
                              uint32_t refPitch, uint8_t availability, int32_t lambda,
                              uint32_t* cost, uint8_t* mode, uint8_t pred[16],
                              uint32_t predictedMode, uint16_t mask)
{
    const uint32_t allowed = mask | (1u << predictedMode);
    Best best;
    // Every mode formed in one pass (those the neighbours allow), then tried
    // in the search's order.
    alignas(16) uint8_t cand[9][16];
    uint32_t sads[9];
    QelIntraL4x4All_(ref, refPitch, availability, src, srcPitch, cand, sads);
    auto tryMode = [&](uint32_t m, bool always)
    {
        if (!always && !(allowed & (1u << m)))
            return;
        const uint32_t bias = m == predictedMode ? 0 : uint32_t(4 * lambda);
        Take(best, sads[m] + bias, m);
    };
    if (availability & QEL_NB_B)
    {
        tryMode(0, true);
        tryMode(3, false);
        tryMode(7, false);
        if (availability & QEL_NB_A)
        {
            tryMode(1, false);
            tryMode(8, false);
            if (availability & QEL_NB_D)
                for (uint32_t m : {4u, 5u, 6u})
                    tryMode(m, false);
        }
        tryMode(2, false);
    }
    else if (availability & QEL_NB_A)
    {
        tryMode(1, true);
        tryMode(8, false);
        tryMode(2, false);
    }
    else
        tryMode(2, true);
    memcpy(pred, cand[best.mode], 16);
    *cost = best.cost;
    *mode = best.mode;
    return 0;
}

int32_t QelIntra16x16Prediction(const uint8_t* srcY, uint32_t srcPitch, const uint8_t* recY,
                                uint32_t recPitchY, uint8_t availability, int32_t /*lambda*/,
                                uint32_t* cost, uint8_t* mode, uint8_t pred[256], uint8_t mask)
{
    Best best;
    alignas(16) uint8_t cand[256];
    auto tryMode = [&](uint32_t m, bool allowed)
    {
        if (!allowed)
            return;
        QelIntraL16x16Compensate_(recY, recPitchY, cand, 16, availability, m);
        if (Take(best, Sad(srcY, srcPitch, cand, 16, 16, 16), m))
            memcpy(pred, cand, 256);
    };
    if (availability & QEL_NB_B)
    {
        tryMode(0, true);
        if (availability & QEL_NB_A)
        {
            tryMode(1, mask & 2);
            tryMode(3, (availability & QEL_NB_D) && (mask & 8));
        }
        tryMode(2, mask & 4);
    }
    else if (availability & QEL_NB_A)
    {
        tryMode(1, true);
        tryMode(2, mask & 4);
    }
    else
        tryMode(2, true);
    *cost = best.cost;
    *mode = best.mode;
    return 0;
}

int32_t QelIntraChromaPrediction(const uint8_t* srcCb, const uint8_t* srcCr, uint32_t srcPitch,
                                 const uint8_t* recCb, const uint8_t* recCr, uint32_t recPitchC,
                                 uint8_t availability, int32_t lambda, uint32_t* cost,
                                 uint8_t* mode, uint8_t predCb[64], uint8_t predCr[64])
{
    static const uint32_t kWeight[4] = {1, 3, 3, 5}; // DC, horizontal, vertical, plane
    Best best;
    alignas(16) uint8_t cb[64], cr[64];
    auto tryMode = [&](uint32_t m)
    {
        QelIntraC8x8Compensate_(recCb, recPitchC, cb, 8, availability, m);
        QelIntraC8x8Compensate_(recCr, recPitchC, cr, 8, availability, m);
        const uint32_t c = Sad(srcCb, srcPitch, cb, 8, 8, 8) + Sad(srcCr, srcPitch, cr, 8, 8, 8) +
                           kWeight[m] * uint32_t(lambda);
        if (Take(best, c, m))
        {
            memcpy(predCb, cb, 64);
            memcpy(predCr, cr, 64);
        }
    };
    if (availability & QEL_NB_B)
    {
        tryMode(2);
        if (availability & QEL_NB_A)
        {
            tryMode(1);
            if (availability & QEL_NB_D)
                tryMode(3);
        }
    }
    else if (availability & QEL_NB_A)
        tryMode(1);
    tryMode(0);
    *cost = best.cost;
    *mode = best.mode;
    return 0;
}

namespace
{

inline bool IsInter(const QelMb* mb)
{
    return mb->mode > 9; // 0..9 are the plain intra kinds
}

} // namespace

uint8_t QelIntraConstrainMb_(const QelH264EncSLyrData* layer, const QelMb* mb, uint8_t availability)
{
    if (!layer->constrainedIntraPred)
        return availability;
    const ptrdiff_t w = layer->mbWidth;
    uint8_t out = availability;
    if ((availability & QEL_NB_A) && IsInter(mb - 1))
        out &= uint8_t(~QEL_NB_A);
    if ((availability & QEL_NB_B) && IsInter(mb - w))
        out &= uint8_t(~QEL_NB_B);
    if ((availability & QEL_NB_C) && IsInter(mb - w + 1))
        out &= uint8_t(~QEL_NB_C);
    if ((availability & QEL_NB_D) && IsInter(mb - w - 1))
        out &= uint8_t(~QEL_NB_D);
    return out;
}

uint8_t QelIntraConstrainBlk_(const QelH264EncSLyrData* layer, const QelMb* mb, uint32_t b,
                              uint8_t availability)
{
    if (!layer->constrainedIntraPred)
        return availability;
    // Where the above-right block lies: 0 this macroblock, 1 above, 2 above-right.
    static const uint8_t kRight[16] = {1, 1, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const ptrdiff_t w = layer->mbWidth;
    const bool left = QelTblOffsetMbBlkLeft[b], up = QelTblOffsetMbBlkUp[b];
    auto outside = [&](bool inLeft, bool inUp) -> const QelMb*
    { return inLeft ? (inUp ? mb - w - 1 : mb - 1) : (inUp ? mb - w : nullptr); };
    uint8_t out = availability;
    auto drop = [&](uint8_t bit, const QelMb* n)
    {
        if ((availability & bit) && n && IsInter(n))
            out &= uint8_t(~bit);
    };
    drop(QEL_NB_A, outside(left, false));
    drop(QEL_NB_B, outside(false, up));
    drop(QEL_NB_C, kRight[b] == 1 ? mb - w : kRight[b] == 2 ? mb - w + 1 : nullptr);
    drop(QEL_NB_D, outside(left, up));
    return out;
}

namespace
{

// Lane i of a row of eight 16-bit samples moved to lane i - n (n > 0) or
// i + |n| (n < 0); only lanes that stay inside their 4x4 block are read.
template <int n> inline __m128i Shift(__m128i v)
{
    if constexpr (n >= 0)
        return _mm_srli_si128(v, 2 * n);
    else
        return _mm_slli_si128(v, -2 * n);
}

// The edge tests of the fast search on four rows of the macroblock, the
// columns 0..7 in the 16-bit lanes of lo and 8..15 in those of hi. Each
// test gives a 16-bit mask, bit c where the test centred on column c holds;
// a 4x4 block's columns 4 bx..4 bx + 3 are bits 4 bx.. of it. Only bits of
// lanes whose terms stay inside their block are read.
struct EdgeBits
{
    uint32_t v0, v2, h0, h2, d1, d2;
};

inline EdgeBits EdgeTests(const __m128i lo[4], const __m128i hi[4], __m128i t)
{
    const auto three = [](__m128i x) { return _mm_add_epi16(x, _mm_add_epi16(x, x)); };
    const auto below = [t](__m128i x)
    {
        const __m128i a = _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
        return _mm_cmplt_epi16(a, t);
    };
    const auto small = [&](__m128i l, __m128i h)
    { return uint32_t(_mm_movemask_epi8(_mm_packs_epi16(below(l), below(h)))); };
    // Down each column: 3 s(0,c) - s(1,c) - s(2,c) - s(3,c).
    const auto down = [&](const __m128i* r)
    { return _mm_sub_epi16(three(r[0]), _mm_add_epi16(r[1], _mm_add_epi16(r[2], r[3]))); };
    // Along a row: 3 s(k,0) - s(k,1) - s(k,2) - s(k,3).
    const auto along = [&](__m128i x)
    {
        return _mm_sub_epi16(three(x),
                             _mm_add_epi16(Shift<1>(x), _mm_add_epi16(Shift<2>(x), Shift<3>(x))));
    };
    // The diagonals from s(0,0) down-right and from s(0,3) down-left.
    const auto diag1 = [&](const __m128i* r)
    {
        return _mm_sub_epi16(
            three(r[0]),
            _mm_add_epi16(Shift<1>(r[1]), _mm_add_epi16(Shift<2>(r[2]), Shift<3>(r[3]))));
    };
    const auto diag2 = [&](const __m128i* r)
    {
        return _mm_sub_epi16(
            three(r[0]),
            _mm_add_epi16(Shift<-1>(r[1]), _mm_add_epi16(Shift<-2>(r[2]), Shift<-3>(r[3]))));
    };
    const uint32_t d = small(down(lo), down(hi));
    return {d,
            d >> 2,
            small(along(lo[0]), along(hi[0])),
            small(along(lo[2]), along(hi[2])),
            small(diag1(lo), diag1(hi)),
            small(diag2(lo), diag2(hi)) >> 3};
}

// The tests of four rows starting at `rows`, in 128-bit lanes.
EdgeBits EdgeRows(const uint8_t* rows, uint32_t pitch, int16_t threshold)
{
    const __m128i t = _mm_set1_epi16(threshold);
    const __m128i zero = _mm_setzero_si128();
    __m128i lo[4], hi[4];
    for (uint32_t k = 0; k < 4; k++)
    {
        const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + k * pitch));
        lo[k] = _mm_unpacklo_epi8(row, zero);
        hi[k] = _mm_unpackhi_epi8(row, zero);
    }
    return EdgeTests(lo, hi, t);
}

// The same in 256-bit lanes: a whole row in a vector, columns 0..7 in its
// lower 128 bits and 8..15 in its upper, each half exactly the 128-bit
// form's vector (every step works within 128-bit halves).
template <int n> [[gnu::target("avx2")]] inline __m256i Shift256(__m256i v)
{
    if constexpr (n >= 0)
        return _mm256_srli_si256(v, 2 * n);
    else
        return _mm256_slli_si256(v, -2 * n);
}

[[gnu::target("avx2")]] inline __m256i Three256(__m256i x)
{
    return _mm256_add_epi16(x, _mm256_add_epi16(x, x));
}

// A test's 16-bit mask: bit c where |x| at column c is below t.
[[gnu::target("avx2")]] inline uint32_t Small256(__m256i x, __m256i t)
{
    const __m256i a = _mm256_max_epi16(x, _mm256_sub_epi16(_mm256_setzero_si256(), x));
    const __m256i below = _mm256_cmpgt_epi16(t, a);
    // Bytes 0..7 and 16..23 of the packed masks: columns 0..7 and 8..15.
    const uint32_t m = uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(below, below)));
    return (m & 0xff) | (m >> 8 & 0xff00);
}

// Along a row: 3 s(k,0) - s(k,1) - s(k,2) - s(k,3).
[[gnu::target("avx2")]] inline __m256i Along256(__m256i x)
{
    return _mm256_sub_epi16(
        Three256(x),
        _mm256_add_epi16(Shift256<1>(x), _mm256_add_epi16(Shift256<2>(x), Shift256<3>(x))));
}

[[gnu::target("avx2")]] EdgeBits EdgeRowsAvx2(const uint8_t* rows, uint32_t pitch,
                                              int16_t threshold)
{
    const __m256i t = _mm256_set1_epi16(threshold);
    __m256i r[4];
    for (uint32_t k = 0; k < 4; k++)
        r[k] = _mm256_cvtepu8_epi16(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + k * pitch)));
    const __m256i down =
        _mm256_sub_epi16(Three256(r[0]), _mm256_add_epi16(r[1], _mm256_add_epi16(r[2], r[3])));
    const __m256i diag1 = _mm256_sub_epi16(
        Three256(r[0]), _mm256_add_epi16(Shift256<1>(r[1]),
                                         _mm256_add_epi16(Shift256<2>(r[2]), Shift256<3>(r[3]))));
    const __m256i diag2 = _mm256_sub_epi16(
        Three256(r[0]), _mm256_add_epi16(Shift256<-1>(r[1]),
                                         _mm256_add_epi16(Shift256<-2>(r[2]), Shift256<-3>(r[3]))));
    const uint32_t d = Small256(down, t);
    return {d,
            d >> 2,
            Small256(Along256(r[0]), t),
            Small256(Along256(r[2]), t),
            Small256(diag1, t),
            Small256(diag2, t) >> 3};
}

std::atomic<bool> g_wideEdges{QelProcessorHasAvx2() != 0};

// Bits 0, 4, 8 and 12 of a test's mask: one bit per block of the row.
inline uint32_t PerBlock(uint32_t m)
{
    return (m & 1) | (m >> 3 & 2) | (m >> 6 & 4) | (m >> 9 & 8);
}

// Each block's mask by its four test outcomes (v, h, d1, d2 in bits 0..3).
constexpr std::array<uint16_t, 16> MakeEdgeMasks()
{
    std::array<uint16_t, 16> t{};
    for (uint32_t i = 0; i < 16; i++)
        t[i] = QelIntraEdgeBlockMask_(i & 1, i & 2, i & 4, i & 8);
    return t;
}
constexpr std::array<uint16_t, 16> kEdgeMasks = MakeEdgeMasks();
// Set bits of a 4-bit value (the blocks of a row that pass a test).
constexpr uint8_t kBits4[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

} // namespace

void QelH264EncoderUseWideEdgeAnalysisForTesting(bool on)
{
    g_wideEdges.store(on && QelProcessorHasAvx2(), std::memory_order_relaxed);
}

bool QelIntraEdgeAnalysis_(const uint8_t* srcY, uint32_t srcPitch, uint32_t qp, uint16_t masks[16],
                           uint8_t* mask16x16)
{
    const int16_t threshold = int16_t(tblThreshDir[qp]);
    const bool wide = g_wideEdges.load(std::memory_order_relaxed);
    uint32_t nV = 0, nH = 0, nB = 0;
    for (uint32_t by = 0; by < 4; by++)
    {
        const uint8_t* rows = srcY + 4 * by * srcPitch;
        const EdgeBits e =
            wide ? EdgeRowsAvx2(rows, srcPitch, threshold) : EdgeRows(rows, srcPitch, threshold);
        const uint32_t v = PerBlock(e.v0 & e.v2), h = PerBlock(e.h0 & e.h2);
        const uint32_t d1 = PerBlock(e.d1), d2 = PerBlock(e.d2);
        nV += kBits4[v];
        nH += kBits4[h];
        nB += kBits4[v & h];
        for (uint32_t bx = 0; bx < 4; bx++)
        {
            // luma4x4BlkIdx of the block in raster place (bx, by).
            const uint32_t b = (by >> 1) * 8 + (bx >> 1) * 4 + (by & 1) * 2 + (bx & 1);
            masks[b] = kEdgeMasks[(v >> bx & 1) | (h >> bx & 1) << 1 | (d1 >> bx & 1) << 2 |
                                  (d2 >> bx & 1) << 3];
        }
    }
    if (nB > 11)
        *mask16x16 = 4;
    else if (nV > 11)
        *mask16x16 = 5;
    else if (nH > 11)
        *mask16x16 = 6;
    else
        return false;
    return true;
}

void QelChooseBestIntraLumaMode(const QelH264EncSLyrData* layer, QelH264EncSlice* slice, QelMb* mb,
                                uint8_t availability, const uint8_t* srcY, uint32_t srcPitchY,
                                uint8_t* recY, uint32_t recPitchY, uint32_t* cost, uint8_t* type,
                                const QelIntraTrialBound* bound)
{
    QelSlice& s = slice->core;
    const uint32_t qp = mb->qpY;
    const int32_t lambda = QelTblLambda[qp];
    s.cbpIntraY = 0;
    uint16_t masks[16];
    for (uint16_t& m : masks)
        m = QEL_INTRA4x4_ALL_MODES;
    uint8_t mask16 = QEL_INTRA16x16_ALL_MODES;
    bool skipped = false;
    const uint32_t codingMode = layer->iCodingMode;
    if (codingMode == 1)
        skipped = QelIntraEdgeAnalysis_(srcY, srcPitchY, qp, masks, &mask16);
    // The 16x16 search reads only the neighbours' samples, so it goes first:
    // its cost lets the fast 4x4 search stop early.
    const uint8_t mbBits = QelIntraConstrainMb_(layer, mb, availability);
    uint32_t cost16;
    uint8_t mode16;
    QelIntra16x16Prediction(srcY, srcPitchY, recY, recPitchY, mbBits, lambda, &cost16, &mode16,
                            s.predI16x16, mask16);
    const uint32_t k = uint32_t(skipped) + uint32_t(!(mbBits & (QEL_NB_A | QEL_NB_B)));
    const uint32_t final16 = cost16 - (cost16 >> 2) * k;
    uint32_t cost4x4 = 0xFFFFFFFFu, count[9] = {};
    if (codingMode < 2 && !skipped)
    {
        mb->mode = QEL_CODEC_MB_INTRA4x4; // blocks inside read their neighbours' stored modes
        // The fast search writes nothing but its modes and predictions, and
        // its cost only grows block by block: once it reaches the 16x16 cost,
        // 16x16 is the choice; once it exceeds what could still beat inter
        // while 16x16 cannot either, the trial is lost whatever follows.
        // (The full search reconstructs as it goes and always runs through.)
        const uint32_t delta = codingMode == 1 ? tblSadDeltaForFast4x4[qp] : 0;
        const bool mayStop = codingMode == 1;
        const bool lost16 = bound && QelIntraTrialCost_(*bound, final16, QEL_CODEC_MB_INTRA16x16,
                                                        mode16) > bound->interCost;
        uint32_t sum = 24 * uint32_t(lambda) + delta;
        for (uint32_t b = 0; b < 16; b++)
        {
            const uint8_t bits = QelIntraConstrainBlk_(layer, mb, b, s.blkNeighbors[b]);
            const uint32_t predicted = QelIntraPredMode4x4_(mb, b, layer->mbWidth, bits);
            const uint32_t x = QelIntraBlkX_(b), y = QelIntraBlkY_(b);
            const uint8_t* src = srcY + y * srcPitchY + x;
            uint8_t* rec = recY + y * recPitchY + x;
            uint32_t c;
            uint8_t m;
            if (codingMode == 0)
            {
                QelIntra4x4Prediction(src, srcPitchY, rec, recPitchY, bits, lambda, &c, &m,
                                      s.predI4x4[b], predicted, QEL_INTRA4x4_ALL_MODES);
                QelTransQuantReconIntra4x4Y_(src, srcPitchY, slice->intraResY + 16 * y + x, 16, rec,
                                             recPitchY, slice, qp, b);
            }
            else
            {
                QelIntra4x4Prediction(src, srcPitchY, src, srcPitchY, bits, lambda, &c, &m,
                                      s.predI4x4[b], predicted, masks[b]);
                slice->intraBlkFlags[b] = bits;
            }
            mb->intraPredModeCode[b] =
                uint8_t(m | (m == predicted ? 0x80 : 0) | (m > predicted ? 0x40 : 0));
            count[m]++;
            sum += c;
            if (mayStop && b < 15)
            {
                if (sum >= cost16)
                    break;
                if (lost16 &&
                    QelIntraTrialCost_(*bound, sum, QEL_CODEC_MB_INTRA4x4, 0) > bound->interCost)
                {
                    *cost = sum;
                    *type = QEL_CODEC_MB_INTRA4x4;
                    return;
                }
            }
        }
        cost4x4 = sum;
    }
    if (cost4x4 < cost16 && count[0] < 16 && count[1] < 16 && count[2] < 16)
    {
        *cost = cost4x4;
        *type = QEL_CODEC_MB_INTRA4x4;
        return;
    }
    *cost = final16;
    *type = QEL_CODEC_MB_INTRA16x16;
    mb->intraPredModeCode[0] = mode16;
}
