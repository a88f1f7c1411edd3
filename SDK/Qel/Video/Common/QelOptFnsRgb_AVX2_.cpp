// AVX2 forms of the RGB conversions: 32 pixels of a row pair per step. Built
// with -mavx2 and only reached when the processor has AVX2 with the YMM state
// saved; each gives the plain form's bytes.
#include <immintrin.h>

#include "QelOptFnsRgbInternal.h"
#include "QelOptFnsAvx2Internal.h"
#include "QelOptFns_.h"

using namespace qel_video;

namespace
{

// Copies 16 weights into both lanes, since the byte multiply-add works on each lane alike. The
// load is an aligned one, so w must lie on a 16-byte boundary.
inline __m256i Broadcast(const int8_t* w)
{
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(w)));
}

// Eight pixels of a layout as 32-bit pixels, four in each 128-bit lane. The
// 24-bit layouts read 32 bytes for their 24 and are widened to B G G R.
template <typename L> inline __m256i LoadPixels8(const uint8_t* p)
{
    if constexpr (L::kBytes == 4)
        return Load32(p);
    else
    {
        // Bytes 0-11 to the low lane, 12-23 to the high lane.
        const __m256i x =
            _mm256_permutevar8x32_epi32(Load32(p), _mm256_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5));
        // Offsets of B, G and R within one 3-byte pixel; pixel n of a lane adds 3n. Shuffle
        // indices count within a lane, so the same 16 are given twice. They end at 11, so the
        // repeated fourth dword of each lane is filler that is never picked. Doubling G matches
        // the bggr weight tables.
        constexpr char b = L::kB, g = L::kG, r = L::kR;
        const __m256i widen =
            _mm256_setr_epi8(b, g, g, r, b + 3, g + 3, g + 3, r + 3, b + 6, g + 6, g + 6, r + 6,
                             b + 9, g + 9, g + 9, r + 9, b, g, g, r, b + 3, g + 3, g + 3, r + 3,
                             b + 6, g + 6, g + 6, r + 6, b + 9, g + 9, g + 9, r + 9);
        return _mm256_shuffle_epi8(x, widen);
    }
}

// Weighted sums of the pixels of a (pixels 0-7) and b (8-15) as 16 words in
// the order 0-3, 8-11 | 4-7, 12-15 (the horizontal add works per lane).
// Wrapping 16-bit adds: the luma sums (at most 56,100) are read unsigned.
inline __m256i Sums16(__m256i a, __m256i b, __m256i w)
{
    return _mm256_hadd_epi16(_mm256_maddubs_epi16(a, w), _mm256_maddubs_epi16(b, w));
}
// For the 4-byte orders the luma weights come in two parts, since one signed byte can't hold a
// green weight above 127. Each multiply-add stays within 32,640, but their sum can pass 32,767.
// The plain, non-saturating adds keep those bits, and the caller's logical shift reads them as
// unsigned.
inline __m256i LumaSums16(__m256i a, __m256i b, __m256i wa, __m256i wb)
{
    return _mm256_hadd_epi16(
        _mm256_add_epi16(_mm256_maddubs_epi16(a, wa), _mm256_maddubs_epi16(a, wb)),
        _mm256_add_epi16(_mm256_maddubs_epi16(b, wa), _mm256_maddubs_epi16(b, wb)));
}

// The rounded means of pixel pairs of a (pixels 0-7) and b (8-15): blocks
// 0, 1, 4, 5 | 2, 3, 6, 7 as 32-bit pixels.
inline __m256i PairMeans(__m256i a, __m256i b)
{
    // The float casts change no bits; they only give access to the two-source 32-bit shuffle. The
    // first shuffle gathers the even pixels and the second the odd ones, so pixel 2n meets pixel
    // 2n + 1. The byte average rounds up: 4 and 5 give 5.
    const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
    return _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                           _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

// U and V of 16 blocks, as words in the order 0, 1, 4, 5, 8, 9, 12, 13 |
// 2, 3, 6, 7, 10, 11, 14, 15, stored in order.
inline void StoreChroma16(uint8_t* u, uint8_t* v, __m256i cu, __m256i cv)
{
    // Packing clamps to 0..255 and leaves U in the low half and V in the high half of each lane.
    // Interleaving the lanes by 16-bit units, two blocks at a time, then restores the order: 0, 1
    // from lo, 2, 3 from hi, 4, 5 from lo and so on.
    const __m256i uv = _mm256_packus_epi16(cu, cv);
    const __m128i lo = _mm256_castsi256_si128(uv), hi = _mm256_extracti128_si256(uv, 1);
    Store(u, _mm_unpacklo_epi16(lo, hi));
    Store(v, _mm_unpackhi_epi16(lo, hi));
}

// Converts 16 pixel pairs of both rows per step. A pair is two pixels wide and yields one U and
// one V sample, so pairs also counts chroma samples. The returned count tells the walk how far the
// vector steps got; the rest is scalar work.
template <typename L>
uint32_t RgbToI420Body(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                       uint8_t* v, uint32_t pairs, const RgbToI420Weights& t)
{
    // A 24-bit load reads 32 bytes and uses 24, so the last load of a step reaches 8 bytes beyond
    // its pixels.
    constexpr size_t B = L::kBytes, kOverRead = B == 3 ? 8 : 0;
    constexpr bool kWidened = B == 3;
    // Widened pixels need just one luma table, because their weight is already divided over the
    // two G bytes; wb is then left unused.
    const __m256i wa = Broadcast(kWidened ? t.bggrLuma : t.lumaA[L::kOrder]);
    const __m256i wb = Broadcast(t.lumaB[L::kOrder]);
    const __m256i wu = Broadcast(kWidened ? t.bggrU : t.uBytes[L::kOrder]);
    const __m256i wv = Broadcast(kWidened ? t.bggrV : t.vBytes[L::kOrder]);
    const __m256i k16 = _mm256_set1_epi16(16), k128 = _mm256_set1_epi16(128);
    // Packing leaves the four-pixel groups as 0, 8, 16, 24 | 4, 12, 20, 28 (first pixel of each).
    // This dword order puts them back in sequence.
    const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const size_t rowBytes = 2 * size_t(pairs) * B;
    // Holds back enough pairs for the over-read to stay inside the row. With 3-byte pixels, 16
    // pairs give (96 - 8) / 6 = 14 and no vector step; 18 pairs give (108 - 8) / 6 = 16 and one
    // step, whose last load ends at byte 104 of 108. The test for short rows prevents an unsigned
    // wrap.
    const uint32_t limit = rowBytes < kOverRead ? 0 : uint32_t((rowBytes - kOverRead) / (2 * B));
    return VectorSteps(
        limit, 16,
        [&](uint32_t j)
        {
            const uint8_t* rows[2] = {r0 + 2 * size_t(j) * B, r1 + 2 * size_t(j) * B};
            uint8_t* lumaRows[2] = {y0 + 2 * j, y1 + 2 * j};
            __m256i px[2][4];
            for (int r = 0; r < 2; ++r)
            {
                for (int k = 0; k < 4; ++k)
                    px[r][k] = LoadPixels8<L>(rows[r] + 8 * k * B);
                __m256i s01, s23;
                if constexpr (kWidened)
                {
                    s01 = _mm256_srli_epi16(Sums16(px[r][0], px[r][1], wa), 8);
                    s23 = _mm256_srli_epi16(Sums16(px[r][2], px[r][3], wa), 8);
                }
                else
                {
                    // The shift must be logical: a sum above 32,767 would count as negative in an
                    // arithmetic one. The largest sum, 56,100, gives 219, and adding 16 makes 235.
                    s01 = _mm256_srli_epi16(LumaSums16(px[r][0], px[r][1], wa, wb), 8);
                    s23 = _mm256_srli_epi16(LumaSums16(px[r][2], px[r][3], wa, wb), 8);
                }
                const __m256i luma =
                    _mm256_packus_epi16(_mm256_add_epi16(s01, k16), _mm256_add_epi16(s23, k16));
                Store32(lumaRows[r], _mm256_permutevar8x32_epi32(luma, inOrder));
            }
            __m256i cu, cv;
            // The two branches round differently, so the layout's flag has to select the same one
            // here as in the scalar code, or the vector and leftover pixels of a row would
            // disagree.
            if constexpr (L::kAverageFirst)
            {
                __m256i m[4];
                // The rows are averaged first and the columns second. Each mean rounds up, so the
                // order shows: columns 0/3 and 0/1 give 2 and 1, then 2, whereas averaging across
                // first gives 0 and 2, then 1.
                for (int k = 0; k < 4; ++k)
                    m[k] = _mm256_avg_epu8(px[0][k], px[1][k]);
                const __m256i m01 = PairMeans(m[0], m[1]), m23 = PairMeans(m[2], m[3]);
                // Chroma sums are signed, hence the arithmetic shift. The offset of 128 then moves
                // them into byte range before packing.
                cu = _mm256_add_epi16(_mm256_srai_epi16(Sums16(m01, m23, wu), 8), k128);
                cv = _mm256_add_epi16(_mm256_srai_epi16(Sums16(m01, m23, wv), 8), k128);
            }
            else
            {
                // Per pixel values of both rows, summed by column, then by pair.
                auto blocks = [&](__m256i w)
                {
                    __m256i s[2];
                    for (int h = 0; h < 2; ++h)
                        s[h] = _mm256_add_epi16(
                            _mm256_srai_epi16(Sums16(px[0][2 * h], px[0][2 * h + 1], w), 8),
                            _mm256_srai_epi16(Sums16(px[1][2 * h], px[1][2 * h + 1], w), 8));
                    // 514 is 4 x 128 + 2: the chroma offset for four pixels plus half of the
                    // divisor for rounding. A block sum of -6 gives 508 >> 2 = 127. The horizontal
                    // add leaves the blocks in the order StoreChroma16 expects, as the other
                    // branch does.
                    return _mm256_srai_epi16(
                        _mm256_add_epi16(_mm256_hadd_epi16(s[0], s[1]), _mm256_set1_epi16(514)), 2);
                };
                cu = blocks(wu);
                cv = blocks(wv);
            }
            StoreChroma16(u + j, v + j, cu, cv);
        });
}

// m and t must come from the same matrix: the vector steps use t, while the walk uses m for the
// pixels they leave over. A mismatch would show as a colour step near the end of a row.
template <typename L>
void RgbToI420Avx2(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                   uint32_t vPitch, const uint8_t* src, int32_t srcPitch, uint32_t width,
                   int32_t height, const QelRgbToYuvMatrix& m, const RgbToI420Weights& t)
{
    RgbToI420Walk<L>(QEL_RGB_ARGS, m,
                     [&t](const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1,
                          uint8_t* uu, uint8_t* vv, uint32_t pairs)
                     { return RgbToI420Body<L>(r0, r1, y0, y1, uu, vv, pairs, t); });
}

// ---------------------------------------------------------------- I420 to RGB
// 16 samples with their noise, clamped to 0..255.
inline __m256i Dithered(__m256i samples, __m256i noise, int32_t shift, int32_t round)
{
    // The shift count is known only at run time, so it is passed in a register. The clamp matters
    // for what follows: the fixed conversion multiplies in 16 bits and relies on samples of at
    // most 255.
    const __m256i n = _mm256_sra_epi16(_mm256_add_epi16(noise, _mm256_set1_epi16(int16_t(round))),
                                       _mm_cvtsi32_si128(shift));
    const __m256i x = _mm256_add_epi16(samples, n);
    return _mm256_min_epi16(_mm256_max_epi16(x, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}
inline __m256i Noise16(uint32_t index)
{
    // Only the start index wraps, at 16,384. The 16 entries are then read straight on, so the
    // table must continue for 15 entries past index 16,383.
    return _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(QelTblDitherStd4 + (index & 0x3FFF)));
}

// The conversions in 16-bit lanes, as in the SSE2 forms.
struct FixedAvx2
{
    YuvToRgbRule k;
    // Hands the same constants to the scalar walk, so leftover pixels follow the same rule as the
    // vector ones.
    FixedYuvToRgb Plain() const { return {k}; }
    __m256i Luma(__m256i y) const
    {
        // 255 x 149 = 37,995 passes the signed range but fits 16 unsigned bits, so the logical
        // shift gives the right 296.
        return _mm256_srli_epi16(_mm256_mullo_epi16(y, _mm256_set1_epi16(149)), 7);
    }
    // Works on raw samples, without subtracting 128; the offsets added after the shifts make up
    // for that. The products are read as unsigned, so a weight, or gU + gV together, may be at
    // most 257 (257 x 255 = 65,535). Blue keeps 6 fraction bits instead of 7, which leaves room
    // for a factor slightly above 2: at 7 bits a weight of 258 would give 65,790 and wrap.
    void Chroma(__m256i u, __m256i v, __m256i out[3]) const
    {
        auto times = [](__m256i x, int32_t w)
        { return _mm256_mullo_epi16(x, _mm256_set1_epi16(int16_t(w))); };
        out[0] = _mm256_add_epi16(_mm256_srli_epi16(times(v, k.rV), 7),
                                  _mm256_set1_epi16(int16_t(k.rOff)));
        out[1] = _mm256_sub_epi16(
            _mm256_set1_epi16(int16_t(k.gOff)),
            _mm256_srli_epi16(_mm256_add_epi16(times(u, k.gU), times(v, k.gV)), 6));
        out[2] = _mm256_add_epi16(_mm256_srli_epi16(times(u, k.bU), 6),
                                  _mm256_set1_epi16(int16_t(k.bOff)));
    }
};

struct GeneralAvx2
{
    // Borrowed from the caller, so the matrix must stay valid until the conversion returns.
    const QelYuvToRgbMatrix* m;
    GeneralYuvToRgb Plain() const { return {m}; }
    __m256i Luma(__m256i y) const
    {
        // Moving y up by 8 makes the high half of the product equal y x rY >> 8 without 32-bit
        // lanes: 235 and 298 give 70,030 >> 8 = 273. This single term is shared by R, G and B.
        return _mm256_mulhi_epu16(_mm256_slli_epi16(y, 8), _mm256_set1_epi16(int16_t(m->rY)));
    }
    void Chroma(__m256i u, __m256i v, __m256i out[3]) const
    {
        const __m256i k128 = _mm256_set1_epi16(128);
        u = _mm256_sub_epi16(u, k128);
        v = _mm256_sub_epi16(v, k128);
        // Per lane: blocks 0-3 | 8-11 and 4-7 | 12-15; packing restores the order.
        const __m256i lo = _mm256_unpacklo_epi16(u, v), hi = _mm256_unpackhi_epi16(u, v);
        const int32_t rows[3][3] = {
            {m->rY, m->rU, m->rV}, {m->gY, m->gU, m->gV}, {m->bY, m->bU, m->bV}};
        for (int c = 0; c < 3; ++c)
        {
            // Puts the U weight in the low word and the V weight in the high word, matching the
            // unpacked samples, so one multiply-add gives both products summed in 32 bits. The
            // uint16_t cast keeps the sign bits of a negative U weight out of V's half.
            const __m256i w = _mm256_set1_epi32(
                int32_t(uint32_t(uint16_t(rows[c][1])) | uint32_t(rows[c][2]) << 16));
            // Luma leaves the black level of 16 in place, so it is taken off here, together with
            // 128 for rounding. With a luma weight of 298 the offset is -4,640, or -19 after the
            // shift; a sample of 16 has a luma term of 18, and the sum of -1 is clamped to 0.
            const __m256i offset = _mm256_set1_epi32(128 - 16 * rows[c][0]);
            out[c] = _mm256_packs_epi32(
                _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(lo, w), offset), 8),
                _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(hi, w), offset), 8));
        }
    }
};

// The chroma terms of 16 blocks, each repeated for its two pixels: pixels
// 0-7 | 16-23 (lo) and 8-15 | 24-31 (hi), as the luma unpacks them.
struct Terms32
{
    __m256i lo[3], hi[3]; // R, G, B
};

// Converts 32 pixels of one row. The chroma terms come from the caller ready made, because both
// rows of a pair share them.
template <typename L, bool kDither, typename Conversion>
inline void I420ToRgbRow32(const uint8_t* ys, uint8_t* out, uint32_t noise, int32_t level,
                           const Terms32& t, const Conversion& cv)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i yb = Load32(ys);
    __m256i lo = _mm256_unpacklo_epi8(yb, zero), hi = _mm256_unpackhi_epi8(yb, zero);
    if constexpr (kDither)
    {
        // The noise is loaded in pixel order, but the samples were unpacked per lane. The two
        // permutes regroup it as 0-7 | 16-23 and 8-15 | 24-31, so each pixel meets its own noise
        // value.
        const __m256i n0 = Noise16(noise), n1 = Noise16(noise + 16);
        // level is 1 to 3 here, as 0 takes the version without dithering and 4 would make the
        // shift negative. Level 1 gives shift 2 and round 2; level 3 gives shift 0 and round 0,
        // the noise at full strength.
        const int32_t shift = 3 - level, round = (1 << shift) >> 1;
        lo = Dithered(lo, _mm256_permute2x128_si256(n0, n1, 0x20), shift, round);
        hi = Dithered(hi, _mm256_permute2x128_si256(n0, n1, 0x31), shift, round);
    }
    lo = cv.Luma(lo);
    hi = cv.Luma(hi);
    __m256i rgb[3];
    // The saturating add keeps large terms from a caller's matrix from wrapping, and the pack then
    // clamps to 0..255.
    for (int c = 0; c < 3; ++c)
        rgb[c] =
            _mm256_packus_epi16(_mm256_adds_epi16(lo, t.lo[c]), _mm256_adds_epi16(hi, t.hi[c]));
    // Indexing by the layout's byte positions lets one interleave serve every 32-bit order. Alpha
    // is set to 255.
    __m256i bytes[4];
    bytes[L::kR] = rgb[0];
    bytes[L::kG] = rgb[1];
    bytes[L::kB] = rgb[2];
    bytes[L::kA] = _mm256_set1_epi8(-1);
    // Per lane: pixels 0-15 in the low lane, 16-31 in the high lane.
    const __m256i lo01 = _mm256_unpacklo_epi8(bytes[0], bytes[1]);
    const __m256i hi01 = _mm256_unpackhi_epi8(bytes[0], bytes[1]);
    const __m256i lo23 = _mm256_unpacklo_epi8(bytes[2], bytes[3]);
    const __m256i hi23 = _mm256_unpackhi_epi8(bytes[2], bytes[3]);
    // After this step q0 holds pixels 0-3 | 16-19, q1 4-7 | 20-23, q2 8-11 | 24-27 and q3 12-15 |
    // 28-31, so the stores below join low lanes for the first 16 pixels and high lanes for the
    // last 16.
    const __m256i q0 = _mm256_unpacklo_epi16(lo01, lo23), q1 = _mm256_unpackhi_epi16(lo01, lo23);
    const __m256i q2 = _mm256_unpacklo_epi16(hi01, hi23), q3 = _mm256_unpackhi_epi16(hi01, hi23);
    Store32(out, _mm256_permute2x128_si256(q0, q1, 0x20));
    Store32(out + 32, _mm256_permute2x128_si256(q2, q3, 0x20));
    Store32(out + 64, _mm256_permute2x128_si256(q0, q1, 0x31));
    Store32(out + 96, _mm256_permute2x128_si256(q2, q3, 0x31));
}

template <typename L, bool kDither, typename Conversion>
uint32_t I420ToRgbBody(const I420RowPair& rows, const Dither& dither, const Conversion& cv,
                       uint32_t pairs)
{
    const int32_t level = dither.level;
    return VectorSteps(pairs, 16,
                       [&](uint32_t j)
                       {
                           __m256i cu = _mm256_cvtepu8_epi16(Load(rows.u + j));
                           __m256i cr = _mm256_cvtepu8_epi16(Load(rows.v + j));
                           if constexpr (kDither)
                           {
                               // One more bit of shift than for luma, so chroma gets half the
                               // noise. At level 3 that is shift 1 and round 1.
                               const int32_t shift = 4 - level, round = 1 << (3 - level);
                               cu = Dithered(cu, Noise16(rows.noiseU + j), shift, round);
                               cr = Dithered(cr, Noise16(rows.noiseV + j), shift, round);
                           }
                           __m256i terms[3];
                           cv.Chroma(cu, cr, terms);
                           Terms32 t;
                           // Doubling each term gives both pixels of a block the same chroma.
                           // Unpacking works per lane, which matches the luma split: block 9 lands
                           // in the high lane of lo, as pixels 18 and 19.
                           for (int c = 0; c < 3; ++c)
                           {
                               t.lo[c] = _mm256_unpacklo_epi16(terms[c], terms[c]);
                               t.hi[c] = _mm256_unpackhi_epi16(terms[c], terms[c]);
                           }
                           // A pair covers two luma samples and two 4-byte output pixels, hence
                           // the steps of 2 and 8 per pair.
                           I420ToRgbRow32<L, kDither>(rows.y0 + 2 * j, rows.d0 + 8 * j,
                                                      rows.noise0 + 2 * j, level, t, cv);
                           I420ToRgbRow32<L, kDither>(rows.y1 + 2 * j, rows.d1 + 8 * j,
                                                      rows.noise1 + 2 * j, level, t, cv);
                       });
}

template <typename L, typename Conversion>
void I420ToRgbAvx2(const uint8_t* y, uint32_t yPitch, const uint8_t* u, uint32_t uPitch,
                   const uint8_t* v, uint32_t vPitch, uint8_t* dst, uint32_t dstPitch,
                   uint32_t width, uint32_t height, int32_t ditherLevel, const Conversion& cv)
{
    I420ToRgbWalk<L>(QEL_I420_ARGS, cv.Plain(),
                     [&cv](const I420RowPair& rows, const Dither& dither, uint32_t pairs)
                     {
                         // Dithering is chosen once per row pair, outside the pixel loop, so the
                         // common body carries no noise loads or tests.
                         return dither.level == 0 ? I420ToRgbBody<L, false>(rows, dither, cv, pairs)
                                                  : I420ToRgbBody<L, true>(rows, dither, cv, pairs);
                     });
}

} // namespace

// These stay outside the unnamed namespace because QelRgbKernelsInit_ takes their addresses from
// another source file.
QEL_RGB_FORMS(_AVX2_, RgbToI420Avx2, I420ToRgbAvx2, FixedAvx2)
QEL_RGB_GENERAL_FORM(_AVX2_, I420ToRgbAvx2, GeneralAvx2)
