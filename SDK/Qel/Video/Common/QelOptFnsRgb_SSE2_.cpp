// SSE2 forms of the RGB conversions. Each gives the plain form's bytes: the
// vector body converts 16 pixels of a row pair per step in 16- and 32-bit
// lanes (no sum leaves its lane), the rest goes through the plain rules.
#include <emmintrin.h>

#include "QelOptFnsRgbInternal.h"
#include "QelOptFnsSimdInternal.h"
#include "QelOptFns_.h"

using namespace qel_video;

namespace
{

// Converts between RGB layouts and I420, two rows at a time. Both directions share one shape: an
// outer function gives a walk a body, and the body gives VectorSteps a step covering 8 chroma
// columns, or 16 pixels in each of two rows. Towards I420, a step weighs both rows into luma, then
// forms chroma from mean colours or from converted values, as the layout asks. Towards RGB, it
// works out the chroma terms once, adds them to the luma of both rows and interleaves the bytes.
// Vector and plain code must use the same weights, or a seam would show where a row changes over.
inline __m128i LoadWeights(const int16_t* w)
{
    // The load is an aligned one, so w must sit on a 16-byte boundary; an unaligned table can
    // fault here.
    return _mm_load_si128(reinterpret_cast<const __m128i*>(w));
}

// Four pixels of a layout widened to 32-bit pixels (the 24-bit layouts read
// 16 bytes for their 12; the fourth byte of each pixel then weighs 0).
template <typename L> inline __m128i LoadPixels4(const uint8_t* p)
{
    if constexpr (L::kBytes == 4)
        return Load(p);
    else
    {
        // Pixels start at bytes 0, 3, 6 and 9. Each shift brings one start down to byte 0, and the
        // unpacks collect the low 32 bits of each result, so a pixel's fourth byte is really the
        // first byte of its neighbour.
        const __m128i x = Load(p);
        const __m128i a = _mm_unpacklo_epi32(x, _mm_srli_si128(x, 3));
        const __m128i b = _mm_unpacklo_epi32(_mm_srli_si128(x, 6), _mm_srli_si128(x, 9));
        return _mm_unpacklo_epi64(a, b);
    }
}

// The weighted sums of the four bytes of each of four 32-bit pixels.
inline __m128i Weigh4(__m128i pixels, __m128i w)
{
    // Bytes widen to words, and madd leaves two partial sums per pixel: bytes 0 and 1, then bytes
    // 2 and 3. The shuffles gather the first halves and the second halves of all four pixels, so
    // one addition completes the sums in pixel order. As each madd covers two pixels, w must hold
    // the four weights twice.
    const __m128i zero = _mm_setzero_si128();
    const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpacklo_epi8(pixels, zero), w));
    const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpackhi_epi8(pixels, zero), w));
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Luma of 8 pixels as words.
inline __m128i Luma8(__m128i p0, __m128i p1, __m128i w)
{
    // The logical shift relies on luma sums never being negative. The offset 16 is added after the
    // shift, in word lanes.
    const __m128i a = _mm_srli_epi32(Weigh4(p0, w), 8), b = _mm_srli_epi32(Weigh4(p1, w), 8);
    return _mm_add_epi16(_mm_packs_epi32(a, b), _mm_set1_epi16(16));
}

// The rounded means of pixel pairs (0, 1), (2, 3), ... of 8 pixels.
inline __m128i PairMeans(__m128i p0, __m128i p1)
{
    // The shuffles put even pixels in one vector and odd pixels in the other, so one byte average
    // handles four pairs. It rounds halves up: 10 and 11 give 11.
    const __m128 a = _mm_castsi128_ps(p0), b = _mm_castsi128_ps(p1);
    return _mm_avg_epu8(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                        _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

// U or V of 8 blocks from their mean colours (average first), as words.
inline __m128i ChromaOfMeans8(__m128i m0, __m128i m1, __m128i w)
{
    // Chroma sums can be negative, hence the arithmetic shift, which rounds downwards: -300 >> 8
    // is -2, and 128 more makes 126. A logical shift would turn it into a huge positive value.
    const __m128i a = _mm_srai_epi32(Weigh4(m0, w), 8), b = _mm_srai_epi32(Weigh4(m1, w), 8);
    return _mm_add_epi16(_mm_packs_epi32(a, b), _mm_set1_epi16(128));
}

// U or V of 8 blocks from the converted values of their pixels (convert
// first): clip((u00 + u01 + u10 + u11 + 514) >> 2), clipped when packed.
inline __m128i ChromaOfValues8(const __m128i top[4], const __m128i bottom[4], __m128i w)
{
    // Gives eight signed words, one per pixel, still without the 128 offset.
    auto values = [w](__m128i p0, __m128i p1)
    { return _mm_packs_epi32(_mm_srai_epi32(Weigh4(p0, w), 8), _mm_srai_epi32(Weigh4(p1, w), 8)); };
    // 514 is 4 * 128 + 2, so the offset and the rounding both go in before the division by 4.
    // Pixel values 1, 2, 2, 2 sum to 7, and (7 + 514) >> 2 is 130, or 128 plus 1.75 rounded to 2.
    const __m128i ones = _mm_set1_epi16(1), round = _mm_set1_epi32(514);
    const __m128i s0 = _mm_add_epi16(values(top[0], top[1]), values(bottom[0], bottom[1]));
    const __m128i s1 = _mm_add_epi16(values(top[2], top[3]), values(bottom[2], bottom[3]));
    // The first additions joined top and bottom pixels; madd with ones now joins left and right,
    // leaving one 32-bit sum per block.
    const __m128i b0 = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(s0, ones), round), 2);
    const __m128i b1 = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(s1, ones), round), 2);
    return _mm_packs_epi32(b0, b1);
}

// Converts as many whole steps of 8 pairs as the row allows and returns the count from VectorSteps
// to the walk. Layout properties are compile-time constants, so each layout gets its own loop
// without branches on the layout.
template <typename L>
uint32_t RgbToI420Body(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                       uint8_t* v, uint32_t pairs, const RgbToI420Weights& t)
{
    // The last 3-byte load of a step reads 4 bytes beyond its pixels, so the limit holds back that
    // much of the row. With 8 pairs the row has 48 bytes and the limit is 44 / 6 = 7, too few for
    // a step; with 9 pairs it is 50 / 6 = 8, and the step's reads end at byte 52 of 54.
    constexpr size_t B = L::kBytes, kOverRead = B == 3 ? 4 : 0;
    // kOrder picks the table whose weights are arranged like the layout's bytes, so pixels need no
    // reordering before Weigh4.
    const __m128i wy = LoadWeights(t.luma[L::kOrder]);
    const __m128i wu = LoadWeights(t.u[L::kOrder]);
    const __m128i wv = LoadWeights(t.v[L::kOrder]);
    const size_t rowBytes = 2 * size_t(pairs) * B;
    // The comparison keeps the unsigned subtraction from wrapping when pairs is 0.
    const uint32_t limit = rowBytes < kOverRead ? 0 : uint32_t((rowBytes - kOverRead) / (2 * B));
    return VectorSteps(limit, 8,
                       [&](uint32_t j)
                       {
                           const uint8_t* a = r0 + 2 * size_t(j) * B;
                           const uint8_t* b = r1 + 2 * size_t(j) * B;
                           __m128i top[4], bottom[4];
                           for (int k = 0; k < 4; ++k)
                           {
                               top[k] = LoadPixels4<L>(a + 4 * k * B);
                               bottom[k] = LoadPixels4<L>(b + 4 * k * B);
                           }
                           Store(y0 + 2 * j, _mm_packus_epi16(Luma8(top[0], top[1], wy),
                                                              Luma8(top[2], top[3], wy)));
                           Store(y1 + 2 * j, _mm_packus_epi16(Luma8(bottom[0], bottom[1], wy),
                                                              Luma8(bottom[2], bottom[3], wy)));
                           __m128i cu, cv;
                           if constexpr (L::kAverageFirst)
                           {
                               // Rows are averaged first, then neighbouring columns, and each
                               // stage rounds up. Columns 10/11 and 12/12 give 11 and 12, then 12,
                               // although the exact mean is 11.25; a single four-way mean would
                               // give different bytes.
                               const __m128i m0 = PairMeans(_mm_avg_epu8(top[0], bottom[0]),
                                                            _mm_avg_epu8(top[1], bottom[1]));
                               const __m128i m1 = PairMeans(_mm_avg_epu8(top[2], bottom[2]),
                                                            _mm_avg_epu8(top[3], bottom[3]));
                               cu = ChromaOfMeans8(m0, m1, wu);
                               cv = ChromaOfMeans8(m0, m1, wv);
                           }
                           else
                           {
                               cu = ChromaOfValues8(top, bottom, wu);
                               cv = ChromaOfValues8(top, bottom, wv);
                           }
                           // One pack clamps both planes to 0..255, leaving U in the low 8 bytes
                           // and V in the high 8, which the shift brings down for Store8.
                           const __m128i uv = _mm_packus_epi16(cu, cv);
                           Store8(u + j, uv);
                           Store8(v + j, _mm_srli_si128(uv, 8));
                       });
}

// Passes the walk the matrix m and a body bound to the weight table t; the two must describe the
// same conversion. The plane and source parameters are used only through QEL_RGB_ARGS, so their
// names matter to that macro.
template <typename L>
void RgbToI420Sse2(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                   uint32_t vPitch, const uint8_t* src, int32_t srcPitch, uint32_t width,
                   int32_t height, const QelRgbToYuvMatrix& m, const RgbToI420Weights& t)
{
    RgbToI420Walk<L>(QEL_RGB_ARGS, m,
                     [&t](const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1,
                          uint8_t* uu, uint8_t* vv, uint32_t pairs)
                     { return RgbToI420Body<L>(r0, r1, y0, y1, uu, vv, pairs, t); });
}

// ---------------------------------------------------------------- I420 to RGB
// 8 samples with their noise, clamped to 0..255 (16-bit lanes).
inline __m128i Dithered(__m128i samples, const int16_t* noise, int32_t shift, int32_t round)
{
    // The clamp is needed before the conversion as well as for the picture: the luma multiplies
    // that follow treat lanes as unsigned, and a slightly negative sample would become a very
    // bright one.
    const __m128i x = AddNoise(samples, noise, shift, round);
    return _mm_min_epi16(_mm_max_epi16(x, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// 16 pixels from four byte vectors in memory order.
inline void StorePixels16(uint8_t* out, __m128i c0, __m128i c1, __m128i c2, __m128i c3)
{
    // Two rounds of interleaving, bytes and then words, turn four planes into c0 c1 c2 c3 per
    // pixel. The low halves hold pixels 0 to 7, so they are stored first.
    const __m128i lo01 = _mm_unpacklo_epi8(c0, c1), hi01 = _mm_unpackhi_epi8(c0, c1);
    const __m128i lo23 = _mm_unpacklo_epi8(c2, c3), hi23 = _mm_unpackhi_epi8(c2, c3);
    Store(out, _mm_unpacklo_epi16(lo01, lo23));
    Store(out + 16, _mm_unpackhi_epi16(lo01, lo23));
    Store(out + 32, _mm_unpacklo_epi16(hi01, hi23));
    Store(out + 48, _mm_unpackhi_epi16(hi01, hi23));
}

// The conversions in 16-bit lanes: Luma(y) per pixel, Chroma(u, v) per
// block, as the plain FixedYuvToRgb and GeneralYuvToRgb compute them.
struct FixedSse2
{
    YuvToRgbRule k;
    FixedYuvToRgb Plain() const { return {k}; }
    __m128i Luma(__m128i y) const
    {
        // At most 255 * 149 = 37995, which fits an unsigned 16-bit lane but not a signed one, so
        // the shift has to be logical. The result peaks at 296 and is clamped only after chroma is
        // added.
        return _mm_srli_epi16(_mm_mullo_epi16(y, _mm_set1_epi16(149)), 7);
    }
    void Chroma(__m128i u, __m128i v, __m128i out[3]) const
    {
        // Keeps the low 16 bits of each product, read as unsigned by the logical shifts below. A
        // weight, or gU + gV together for green, may therefore not exceed 257, as 255 * 257 is
        // 65535.
        auto times = [](__m128i x, int32_t w)
        { return _mm_mullo_epi16(x, _mm_set1_epi16(int16_t(w))); };
        out[0] = _mm_add_epi16(_mm_srli_epi16(times(v, k.rV), 7), _mm_set1_epi16(int16_t(k.rOff)));
        out[1] = _mm_sub_epi16(_mm_set1_epi16(int16_t(k.gOff)),
                               _mm_srli_epi16(_mm_add_epi16(times(u, k.gU), times(v, k.gV)), 6));
        out[2] = _mm_add_epi16(_mm_srli_epi16(times(u, k.bU), 6), _mm_set1_epi16(int16_t(k.bOff)));
    }
};

// A caller's matrix whose weights fit 16 bits (GeneralFits): the luma term
// by an unsigned high multiply of Y << 8, the chroma terms by 32-bit
// multiply-adds of (U - 128, V - 128); saturating sums clamp as the plain
// 32-bit ones do.
struct GeneralSse2
{
    const QelYuvToRgbMatrix* m;
    GeneralYuvToRgb Plain() const { return {m}; }
    __m128i Luma(__m128i y) const
    {
        // The high half of (Y << 8) * rY is Y * rY >> 8: for Y = 200 and rY = 298, 59600 >> 8 is
        // 232. All three channels share this luma term.
        return _mm_mulhi_epu16(_mm_slli_epi16(y, 8), _mm_set1_epi16(int16_t(m->rY)));
    }
    void Chroma(__m128i u, __m128i v, __m128i out[3]) const
    {
        const __m128i k128 = _mm_set1_epi16(128);
        u = _mm_sub_epi16(u, k128);
        v = _mm_sub_epi16(v, k128);
        const __m128i lo = _mm_unpacklo_epi16(u, v), hi = _mm_unpackhi_epi16(u, v);
        const int32_t rows[3][3] = {
            {m->rY, m->rU, m->rV}, {m->gY, m->gU, m->gV}, {m->bY, m->bU, m->bV}};
        for (int c = 0; c < 3; ++c)
        {
            // U's weight goes in the low half and V's in the high half, matching the interleaved
            // samples. The uint16_t cast drops the sign extension of a negative U weight, which
            // would otherwise overwrite V's half.
            const __m128i w = _mm_set1_epi32(
                int32_t(uint32_t(uint16_t(rows[c][1])) | uint32_t(rows[c][2]) << 16));
            // 128 rounds the later shift by 8. The other part removes the luma offset of 16 here,
            // so that Luma can multiply raw Y: a luma weight of 298 gives 128 - 4768 = -4640.
            const __m128i offset = _mm_set1_epi32(128 - 16 * rows[c][0]);
            out[c] =
                _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(lo, w), offset), 8),
                                _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(hi, w), offset), 8));
        }
    }
};

// The chroma terms of 8 blocks, each repeated for the two pixels of a block.
struct Terms16
{
    __m128i lo[3], hi[3]; // R, G, B
};

// One row of 16 pixels.
template <typename L, bool kDither, typename Conversion>
inline void I420ToRgbRow16(const uint8_t* ys, uint8_t* out, uint32_t noise, int32_t level,
                           const Terms16& t, const Conversion& cv)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i yb = Load(ys);
    __m128i lo = _mm_unpacklo_epi8(yb, zero), hi = _mm_unpackhi_epi8(yb, zero);
    if constexpr (kDither)
    {
        // The mask wraps only the start. Sixteen entries are then read in a row, so the table has
        // to continue past index 16383.
        const int16_t* n = QelTblDitherStd4 + (noise & 0x3FFF);
        // A higher level means a smaller shift and stronger noise: level 1 shifts by 2 and rounds
        // with 2, level 3 shifts by 0 and rounds with 0. Levels above 3 would make the shift
        // negative.
        const int32_t shift = 3 - level, round = (1 << shift) >> 1;
        lo = Dithered(lo, n, shift, round);
        hi = Dithered(hi, n + 8, shift, round);
    }
    lo = cv.Luma(lo);
    hi = cv.Luma(hi);
    __m128i rgb[3];
    // The signed saturating sum stops large terms from wrapping, and the unsigned pack then clamps
    // to 0..255.
    for (int c = 0; c < 3; ++c)
        rgb[c] = _mm_packus_epi16(_mm_adds_epi16(lo, t.lo[c]), _mm_adds_epi16(hi, t.hi[c]));
    __m128i bytes[4];
    // kR, kG, kB and kA must be four different positions within 0..3, or a byte vector would stay
    // unset. Alpha is always 255.
    bytes[L::kR] = rgb[0];
    bytes[L::kG] = rgb[1];
    bytes[L::kB] = rgb[2];
    bytes[L::kA] = _mm_set1_epi8(-1);
    StorePixels16(out, bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Each step reads 16 luma and 8 chroma samples per row and writes 64 bytes, exactly its own
// pixels, so the limit is simply pairs.
template <typename L, bool kDither, typename Conversion>
uint32_t I420ToRgbBody(const I420RowPair& rows, const Dither& dither, const Conversion& cv,
                       uint32_t pairs)
{
    const __m128i zero = _mm_setzero_si128();
    const int32_t level = dither.level;
    return VectorSteps(
        pairs, 8,
        [&](uint32_t j)
        {
            __m128i cu = _mm_unpacklo_epi8(Load8(rows.u + j), zero);
            __m128i cr = _mm_unpacklo_epi8(Load8(rows.v + j), zero);
            if constexpr (kDither)
            {
                // Chroma shifts by one more than luma, so its noise is half as strong at the same
                // level.
                const int32_t shift = 4 - level, round = 1 << (3 - level);
                cu = Dithered(cu, QelTblDitherStd4 + ((rows.noiseU + j) & 0x3FFF), shift, round);
                cr = Dithered(cr, QelTblDitherStd4 + ((rows.noiseV + j) & 0x3FFF), shift, round);
            }
            __m128i terms[3];
            cv.Chroma(cu, cr, terms);
            Terms16 t;
            for (int c = 0; c < 3; ++c)
            {
                // Unpacking a vector with itself doubles each term, giving both pixels of a block
                // the same chroma.
                t.lo[c] = _mm_unpacklo_epi16(terms[c], terms[c]);
                t.hi[c] = _mm_unpackhi_epi16(terms[c], terms[c]);
            }
            I420ToRgbRow16<L, kDither>(rows.y0 + 2 * j, rows.d0 + 8 * j, rows.noise0 + 2 * j, level,
                                       t, cv);
            I420ToRgbRow16<L, kDither>(rows.y1 + 2 * j, rows.d1 + 8 * j, rows.noise1 + 2 * j, level,
                                       t, cv);
        });
}

template <typename L, typename Conversion>
void I420ToRgbSse2(const uint8_t* y, uint32_t yPitch, const uint8_t* u, uint32_t uPitch,
                   const uint8_t* v, uint32_t vPitch, uint8_t* dst, uint32_t dstPitch,
                   uint32_t width, uint32_t height, int32_t ditherLevel, const Conversion& cv)
{
    I420ToRgbWalk<L>(QEL_I420_ARGS, cv.Plain(),
                     [&cv](const I420RowPair& rows, const Dither& dither, uint32_t pairs)
                     {
                         // The dither test is made here, outside the pixel loop, and selects a
                         // body compiled with or without the noise steps.
                         return dither.level == 0 ? I420ToRgbBody<L, false>(rows, dither, cv, pairs)
                                                  : I420ToRgbBody<L, true>(rows, dither, cv, pairs);
                     });
}

} // namespace

// Both macros name I420ToRgbSse2; only the conversion type differs, FixedSse2 with built-in luma
// weight or GeneralSse2 reading the caller's matrix.
QEL_RGB_FORMS(_SSE2_, RgbToI420Sse2, I420ToRgbSse2, FixedSse2)
QEL_RGB_GENERAL_FORM(_SSE2_, I420ToRgbSse2, GeneralSse2)
