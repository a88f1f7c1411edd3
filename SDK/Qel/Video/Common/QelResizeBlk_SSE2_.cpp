// SSE2 forms of the block resizers. Each gives the plain form's bytes: sums
// in 16-bit lanes never exceed 65,408, the rest goes through the plain rules.
#include <emmintrin.h>

#include <cstring>

#include "QelOptFnsSimdInternal.h"
#include "QelResize.h"
#include "QelResizeInternal.h"

using namespace qel_video;

namespace
{

// Shrinks 8-bit images with SSE2: a low-pass and a 2 x 2 mean that halve both axes, a 1-3-3-1
// filter that quarters them, and a rule turning 4 x 4 tiles into 3 x 3. Each form goes output row
// by output row, runs whole groups of columns through VectorSteps and gives the remaining columns
// to scalar code with the same weights and rounding. The low-pass and 16 to 1 forms work in two
// passes, through a stack chunk and the caller's scratch, so a first pass must fill its range
// before the second reads it. No state outlives a call.
inline __m128i LoadWords(const uint16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void StoreWords(uint16_t* p, __m128i x)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}
// A lane's low byte is the even column, so the mask widens columns 0, 2, ... 14 to words. OddBytes
// puts columns 1, 3, ... 15 in the same lanes, so adding the two results sums each horizontal
// pair.
inline __m128i EvenBytes(__m128i x)
{
    return _mm_and_si128(x, _mm_set1_epi16(0x00FF));
}
inline __m128i OddBytes(__m128i x)
{
    return _mm_srli_epi16(x, 8);
}

// ---------------------------------------------------------------- low-pass 2:1
// Per output x, with O = rows 2y-1 + 2y+2 and I = rows 2y + 2y+1 per source
// column, X = O + 2I and Y = 2O + 11I: out = X[2x-1] + Y[2x] + Y[2x+1] +
// X[2x+2]. A row is done in chunks: first P[x] = Y[2x] + Y[2x+1], Xe[x] =
// X[2x] and Xo[x] = X[2x+1] for the chunk and one output either side, then
// the outputs from them. Xo[-1] = Xe[0] and Xe[width] = Xo[width-1] stand in
// for the missing columns.
constexpr uint32_t kLpfChunk = 512;

// The two extra slots hold the outputs just outside the chunk: slot 0 is the left neighbour and
// slot n + 1 the right one, for a chunk of n outputs.
struct LpfChunk
{
    uint16_t p[kLpfChunk + 2], xe[kLpfChunk + 2], xo[kLpfChunk + 2]; // index x - x0 + 1
};

// Scalar twin of the first vector loop in LpfRowSse2, and must keep the same weights. The largest
// p is 2 x 1020 + 11 x 1020 = 13,260, so the casts to 16 bits lose nothing.
inline void LpfColumns(const LpfRows& rows, uint32_t x, LpfChunk& t, uint32_t i)
{
    const size_t e = 2 * size_t(x), o = e + 1;
    const uint8_t *a = rows.r[0], *b = rows.r[1], *c = rows.r[2], *d = rows.r[3];
    const int32_t oe = a[e] + d[e], ie = b[e] + c[e], oo = a[o] + d[o], io = b[o] + c[o];
    t.xe[i] = uint16_t(oe + 2 * ie);
    t.xo[i] = uint16_t(oo + 2 * io);
    t.p[i] = uint16_t(2 * oe + 11 * ie + 2 * oo + 11 * io);
}

// Flat input shows the scale: with every sample 100, O = I = 200, X = 600 and Y = 2600, so the sum
// is 600 + 5200 + 600 = 6400, and (6400 + 32) >> 6 = 100.
void LpfRowSse2(const LpfRows& rows, uint8_t* out, uint32_t width)
{
    LpfChunk t;
    const uint8_t *a = rows.r[0], *b = rows.r[1], *c = rows.r[2], *d = rows.r[3];
    for (uint32_t x0 = 0; x0 < width; x0 += kLpfChunk)
    {
        // Comparing the remaining width, not x0 + kLpfChunk, keeps the test itself from wrapping
        // at large widths.
        const uint32_t x1 = width - x0 < kLpfChunk ? width : x0 + kLpfChunk;
        // Width 1000 gives two chunks. The first has x0 = 0, lo = 0, hi = 513 and base = 1,
        // leaving slot 0 for the edge rule. The second has x0 = 512, lo = 511, hi = 1000 and base
        // = 0, recomputing output 511 as its left neighbour.
        const uint32_t lo = x0 == 0 ? 0 : x0 - 1, hi = x1 == width ? width : x1 + 1;
        // Columns of outputs [lo, hi) at t index x - x0 + 1.
        const uint32_t base = lo - x0 + 1;
        const uint32_t done =
            VectorSteps(hi - lo, 8,
                        [&](uint32_t k)
                        {
                            const size_t col = 2 * size_t(lo + k);
                            const __m128i va = Load(a + col), vb = Load(b + col),
                                          vc = Load(c + col), vd = Load(d + col);
                            const __m128i oe = _mm_add_epi16(EvenBytes(va), EvenBytes(vd));
                            const __m128i oo = _mm_add_epi16(OddBytes(va), OddBytes(vd));
                            const __m128i ie = _mm_add_epi16(EvenBytes(vb), EvenBytes(vc));
                            const __m128i io = _mm_add_epi16(OddBytes(vb), OddBytes(vc));
                            StoreWords(t.xe + base + k, _mm_add_epi16(oe, _mm_add_epi16(ie, ie)));
                            StoreWords(t.xo + base + k, _mm_add_epi16(oo, _mm_add_epi16(io, io)));
                            // Both columns of an output share their weights, so the even and odd
                            // sums are joined first and one multiply by 11 serves the pair.
                            const __m128i o2 = _mm_slli_epi16(_mm_add_epi16(oe, oo), 1);
                            const __m128i i11 =
                                _mm_mullo_epi16(_mm_add_epi16(ie, io), _mm_set1_epi16(11));
                            StoreWords(t.p + base + k, _mm_add_epi16(o2, i11));
                        });
        for (uint32_t k = done; k < hi - lo; ++k)
            LpfColumns(rows, lo + k, t, base + k);
        // The edge slots copy values the two loops above have just written, so these steps must
        // stay after them and before the output pass. Inner chunks skip them because their
        // neighbours were really computed.
        if (x0 == 0)
            t.xo[0] = t.xe[1];
        if (x1 == width)
            t.xe[x1 - x0 + 1] = t.xo[x1 - x0];
        const uint32_t n = x1 - x0;
        const __m128i round = _mm_set1_epi16(32);
        const uint32_t vector =
            VectorSteps(n, 8,
                        [&](uint32_t k)
                        {
                            // Slot k + 1 is the output itself, so xo[k] is source column 2x - 1
                            // and xe[k + 2] is column 2x + 2.
                            __m128i sum =
                                _mm_add_epi16(LoadWords(t.p + k + 1), LoadWords(t.xo + k));
                            sum = _mm_add_epi16(_mm_add_epi16(sum, LoadWords(t.xe + k + 2)), round);
                            // The sum peaks at 255 x 64 + 32 = 16,352, which shifts down to 255.
                            // The upper half of the pack is filler that the 8-byte store drops.
                            Store8(out + x0 + k, _mm_packus_epi16(_mm_srli_epi16(sum, 6), sum));
                        });
        for (uint32_t k = vector; k < n; ++k)
            out[x0 + k] = uint8_t((t.p[k + 1] + t.xo[k] + t.xe[k + 2] + 32) >> 6);
    }
}

// ---------------------------------------------------------------- 16 to 9
// Per source column, the vertical parts of the three outputs of a tile row:
// main (first and last column), side, and middle; horizontally out0 =
// main[0] + side[1], out1 = middle[1] + middle[2], out2 = main[3] + side[2].
struct Weights16To9
{
    // P and Q name the source row a weight multiplies. In both weight sets main and side add up to
    // 256, as does twice mid, so flat areas keep their value: for the edge rows, 177 + 36 + 36 + 7
    // = 256.
    __m128i mainP, mainQ, sideP, sideQ, midP, midQ;
};

// Products such as 177 x 255 = 45,135 look negative as signed words, but the low 16 bits are right
// and the closing shift is logical, so the lanes act as unsigned.
inline __m128i Tile16To9Half(__m128i p, __m128i q, const Weights16To9& w)
{
    const __m128i mainV = _mm_add_epi16(_mm_mullo_epi16(p, w.mainP), _mm_mullo_epi16(q, w.mainQ));
    const __m128i side = _mm_add_epi16(_mm_mullo_epi16(p, w.sideP), _mm_mullo_epi16(q, w.sideQ));
    const __m128i mid = _mm_add_epi16(_mm_mullo_epi16(p, w.midP), _mm_mullo_epi16(q, w.midQ));
    // Words k of two tiles: out0 at k = 0, 4; out1 at 1, 5; out2 at 2, 6.
    const __m128i out0 = _mm_add_epi16(mainV, _mm_srli_si128(side, 2));
    // Shifting right by 2 bytes brings word k + 1 to word k, so lane 1 becomes middle[1] +
    // middle[2]. The other lanes hold mixtures that the masks below discard.
    const __m128i out1 = _mm_add_epi16(mid, _mm_srli_si128(mid, 2));
    const __m128i out2 = _mm_add_epi16(_mm_srli_si128(mainV, 2), side);
    const __m128i m0 = _mm_setr_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    const __m128i m1 = _mm_slli_si128(m0, 2), m2 = _mm_slli_si128(m0, 4);
    const __m128i sum = _mm_or_si128(_mm_or_si128(_mm_and_si128(out0, m0), _mm_and_si128(out1, m1)),
                                     _mm_and_si128(out2, m2));
    // Words 3 and 7 are zero after masking, and (0 + 128) >> 8 is still 0, so each tile's gap byte
    // is zero.
    return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(128)), 8);
}

// Four tiles (16 source columns) of an output row: 12 bytes.
inline void Tile16To9Step(const uint8_t* p, const uint8_t* q, uint8_t* out, const Weights16To9& w)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i vp = Load(p), vq = Load(q);
    const __m128i lo = Tile16To9Half(_mm_unpacklo_epi8(vp, zero), _mm_unpacklo_epi8(vq, zero), w);
    const __m128i hi = Tile16To9Half(_mm_unpackhi_epi8(vp, zero), _mm_unpackhi_epi8(vq, zero), w);
    // Bytes: three outputs and a gap per tile; close the gaps.
    const __m128i x = _mm_packus_epi16(lo, hi);
    // Within each 8 bytes, 0 to 2 stay and 4 to 6 move down by one, giving six packed outputs in
    // bytes 0 to 5.
    const __m128i first = _mm_and_si128(x, _mm_set1_epi64x(0x0000000000FFFFFF));
    const __m128i second = _mm_and_si128(x, _mm_set1_epi64x(0x00FFFFFF00000000));
    const __m128i y = _mm_or_si128(first, _mm_srli_epi64(second, 8));
    // Bytes 8 to 13 move down by two to follow bytes 0 to 5. The 12 outputs are then stored as 8 +
    // 4, so nothing past them is overwritten.
    const __m128i z =
        _mm_or_si128(_mm_and_si128(y, _mm_setr_epi32(-1, 0xFFFF, 0, 0)),
                     _mm_srli_si128(_mm_and_si128(y, _mm_setr_epi32(0, 0, -1, 0xFFFF)), 2));
    Store8(out, z);
    Store4(out + 8, _mm_srli_si128(z, 8));
}

} // namespace

// The presence flags matter only for the first and last output rows, where LpfSourceRows would
// otherwise step outside the block. A set flag means that the row beyond src is read.
QEL_LPF_RESIZE_FORM(QelLpfResizeBlk4To1_SSE2_)
{
    for (uint32_t y = 0; y < height; ++y)
        LpfRowSse2(
            LpfSourceRows(src, srcPitch, y, height, rowAbovePresent != 0, rowBelowPresent != 0),
            dst + y * dstPitch, width);
}

QEL_RESIZE_FORM(QelResizeBlk4To1_SSE2_)
{
    const __m128i two = _mm_set1_epi16(2);
    for (uint32_t y = 0; y < height; ++y)
    {
        const uint8_t* r0 = src + 2 * size_t(y) * srcPitch;
        const uint8_t* r1 = r0 + srcPitch;
        uint8_t* out = dst + y * dstPitch;
        const uint32_t done =
            VectorSteps(width, 8,
                        [&](uint32_t x)
                        {
                            const __m128i a = Load(r0 + 2 * x), b = Load(r1 + 2 * x);
                            __m128i s = _mm_add_epi16(EvenBytes(a), OddBytes(a));
                            s = _mm_add_epi16(s, _mm_add_epi16(EvenBytes(b), OddBytes(b)));
                            // Adding 2 rounds to nearest with halves up, as Mean2x2Row does: 10,
                            // 11, 12 and 13 sum to 46, and 48 >> 2 = 12.
                            s = _mm_srli_epi16(_mm_add_epi16(s, two), 2);
                            Store8(out + x, _mm_packus_epi16(s, s));
                        });
        Mean2x2Row(r0, r1, out, done, width);
    }
}

// Filters vertically into scratch, then horizontally into dst. The scratch must hold 4 x width x
// height bytes. Rounding to bytes between the passes is part of the result, so merging them would
// change pixels.
QEL_RESIZE_16TO1_FORM(QelResizeBlk16To1_SSE2_)
{
    const size_t scratchPitch = 4 * size_t(width);
    const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi16(3), four = _mm_set1_epi16(4);
    const __m128i weights = _mm_setr_epi16(1, 3, 3, 1, 1, 3, 3, 1);
    const __m128i round = _mm_set1_epi32(4);
    auto quad = [&](__m128i bytes)
    {
        // The multiply-add leaves two partial sums per group of four samples. Samples 10, 20, 30,
        // 40 give 70 and 130, and the shuffles below line these up to add to 200, which rounds to
        // (200 + 4) >> 3 = 25.
        const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), weights));
        const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), weights));
        const __m128i sum =
            _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                          _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
        return _mm_srli_epi32(_mm_add_epi32(sum, round), 3);
    };
    // Row by row: each scratch row is read back while it is still in the
    // cache (the passes do not depend on each other's order).
    for (uint32_t y = 0; y < height; ++y)
    {
        const uint8_t* s0 = src + 4 * size_t(y) * srcPitch;
        uint8_t* t = scratch + y * scratchPitch;
        auto half = [&](__m128i a, __m128i b, __m128i c, __m128i d)
        {
            const __m128i sum =
                _mm_add_epi16(_mm_add_epi16(a, d), _mm_mullo_epi16(_mm_add_epi16(b, c), three));
            return _mm_srli_epi16(_mm_add_epi16(sum, four), 3);
        };
        const uint32_t columns = VectorSteps(
            4 * width, 16,
            [&](uint32_t c)
            {
                const __m128i a = Load(s0 + c), b = Load(s0 + srcPitch + c),
                              e = Load(s0 + 2 * srcPitch + c), d = Load(s0 + 3 * srcPitch + c);
                const __m128i lo = half(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                        _mm_unpacklo_epi8(e, zero), _mm_unpacklo_epi8(d, zero));
                const __m128i hi = half(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                        _mm_unpackhi_epi8(e, zero), _mm_unpackhi_epi8(d, zero));
                Store(t + c, _mm_packus_epi16(lo, hi));
            });
        // Finishes the scratch row from the first column the vector loop left. It must run before
        // the horizontal pass, which reads all 4 x width bytes.
        Vertical1331Row(s0, srcPitch, t, columns, 4 * width);
        uint8_t* out = dst + y * dstPitch;
        const uint32_t done =
            VectorSteps(width, 8,
                        [&](uint32_t x)
                        {
                            const __m128i w =
                                _mm_packs_epi32(quad(Load(t + 4 * x)), quad(Load(t + 4 * x + 16)));
                            Store8(out + x, _mm_packus_epi16(w, w));
                        });
        Horizontal1331Row(t, out, done, width);
    }
}

QEL_RESIZE_FORM(QelResizeBlk16To9_SSE2_)
{
    // One edge set serves the first and last rows of a tile, because Tile16To9Rows passes the
    // outer row as P in both cases, so the heavy weight 177 lands on it.
    const Weights16To9 edge = {_mm_set1_epi16(177), _mm_set1_epi16(36),  _mm_set1_epi16(36),
                               _mm_set1_epi16(7),   _mm_set1_epi16(107), _mm_set1_epi16(21)};
    const Weights16To9 middle = {_mm_set1_epi16(107), _mm_set1_epi16(107), _mm_set1_epi16(21),
                                 _mm_set1_epi16(21),  _mm_set1_epi16(64),  _mm_set1_epi16(64)};
    // At width 16 there are five whole tiles: one step of four writes outputs 0 to 11, and the
    // plain rule writes 12 to 15.
    Tile16To9Walk(src, srcPitch, dst, dstPitch, width, height, 4,
                  [&](const uint8_t* p, const uint8_t* q, uint8_t* out, bool isMiddle)
                  { Tile16To9Step(p, q, out, isMiddle ? middle : edge); });
}
