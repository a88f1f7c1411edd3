// SSE2 forms of the upsampling and vector-doubling kernels. Residues run in
// 16-bit lanes: a horizontal stage 3a + b + 2, then (3 h1 + h2) >> 4, or
// h >> 2 on the outer output rows.
#include <emmintrin.h>

#include <cstring>

#include "QelUpsample.h"

namespace
{

// One source row of m residues to 2m horizontal sums 3a + b + 2, in m / 4
// vectors.
template <int M> void HorizontalStage(const int16_t* src, __m128i* h)
{
    // This 2 is the rounding for both stages: the vertical 3 h1 + h2 turns it into 3 * 2 + 2 = 8,
    // half of the final divisor 16.
    const __m128i two = _mm_set1_epi16(2);
    if constexpr (M == 4)
    {
        __m128i x;
        int64_t bits;
        // Copies exactly the four residues of the row, so nothing past the block is read and src
        // needs no alignment.
        memcpy(&bits, src, 8);
        x = _mm_cvtsi64_si128(bits);
        const __m128i a = _mm_unpacklo_epi16(x, x);
        // The nearer sample a is each source doubled up, and b alternates its left and right
        // neighbours, with the edge samples repeated. For sources x0..x3, a is x0 x0 x1 x1 x2 x2
        // x3 x3 and b is x0 x1 x0 x2 x1 x3 x2 x3, so output 2 is 3 x1 + x0 + 2.
        const __m128i left = _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 1, 0, 0));
        const __m128i right = _mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 3, 2, 1));
        const __m128i b = _mm_unpacklo_epi16(left, right);
        h[0] = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(a, a), a), _mm_add_epi16(b, two));
    }
    else
    {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        // Shifting by one lane leaves a zero at the open end. The inserts put the edge sample
        // there, which gives the same clamping as in the plain form.
        const __m128i left = _mm_insert_epi16(_mm_slli_si128(x, 2), src[0], 0);
        const __m128i right = _mm_insert_epi16(_mm_srli_si128(x, 2), src[7], 7);
        const __m128i a[2] = {_mm_unpacklo_epi16(x, x), _mm_unpackhi_epi16(x, x)};
        const __m128i b[2] = {_mm_unpacklo_epi16(left, right), _mm_unpackhi_epi16(left, right)};
        for (int k = 0; k < 2; ++k)
            h[k] = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(a[k], a[k]), a[k]),
                                 _mm_add_epi16(b[k], two));
    }
}

// Runs the horizontal stage over all M rows before the first store, then blends each output row
// from the nearer and the farther row sums.
template <int M>
void ResampleResidues(const int16_t* src, uint32_t pitchSrc, int16_t* dst, uint32_t pitchDst)
{
    constexpr int kVectors = 2 * M / 8;
    __m128i h[M][kVectors];
    for (int r = 0; r < M; ++r)
        HorizontalStage<M>(src + size_t(r) * pitchSrc, h[r]);
    for (int r = 0; r < 2 * M; ++r)
    {
        const int k = r >> 1;
        const int near = k;
        // Even output rows lean on the row above and odd ones on the row below. With M = 4, row 2
        // blends row 1 with row 0, and row 3 blends row 1 with row 2.
        const int far = (r & 1) == 0 ? (k - 1 < 0 ? 0 : k - 1) : (k + 1 > M - 1 ? M - 1 : k + 1);
        for (int v = 0; v < kVectors; ++v)
        {
            __m128i out;
            // On the outer rows the farther row clamps to the nearer one, so (3 h + h) >> 4
            // reduces to h >> 2 with the same result.
            if (r == 0 || r == 2 * M - 1)
                out = _mm_srai_epi16(h[near][v], 2);
            else
            {
                const __m128i n = h[near][v];
                // For nearer residues 10, 20 and farther ones 30, 40, the output at row 1, column
                // 1 has sums 52 and 132, and (156 + 132) >> 4 = 18, the same as the plain form. An
                // input of 2047 throughout gives 32760 here, just inside a signed lane.
                out = _mm_srai_epi16(
                    _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(n, n), n), h[far][v]), 4);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t(r) * pitchDst + 8 * v), out);
        }
    }
}

// Reads exactly eight bytes and widens them to unsigned values in 16-bit lanes.
__m128i Load8(const uint8_t* p)
{
    int64_t bits;
    memcpy(&bits, p, 8);
    return _mm_unpacklo_epi8(_mm_cvtsi64_si128(bits), _mm_setzero_si128());
}

__m128i Load4(const uint8_t* p)
{
    int32_t bits;
    memcpy(&bits, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), _mm_setzero_si128());
}

// Keeps the low 16 bits of each product, which are the same for signed and unsigned lanes. The
// chroma sums above 32767 depend on this.
__m128i Mul(__m128i x, int16_t w)
{
    return _mm_mullo_epi16(x, _mm_set1_epi16(w));
}

// Four rows weighted w0..w3 in 32-bit lanes: two multiply-adds on
// interleaved rows.
__m128i Vertical4(const __m128i* rows, const int16_t* w, bool high)
{
    const __m128i r01 =
        high ? _mm_unpackhi_epi16(rows[0], rows[1]) : _mm_unpacklo_epi16(rows[0], rows[1]);
    const __m128i r23 =
        high ? _mm_unpackhi_epi16(rows[2], rows[3]) : _mm_unpacklo_epi16(rows[2], rows[3]);
    // The cast to uint16_t keeps the sign bits of a negative w[0] out of the upper half, where
    // w[1] belongs.
    const __m128i w01 = _mm_set1_epi32(int32_t(uint16_t(w[0])) | (int32_t(w[1]) << 16));
    const __m128i w23 = _mm_set1_epi32(int32_t(uint16_t(w[2])) | (int32_t(w[3]) << 16));
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(r01, w01), _mm_madd_epi16(r23, w23));
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(512)), 10);
}

void InterpolateChroma(const uint8_t* win, uint8_t* pred)
{
    __m128i h[6];
    for (int r = 0; r < 6; ++r)
    {
        // The three loads start one sample apart, and the last covers samples 2 to 5, the end of
        // the six-sample window row.
        const __m128i s0 = Load4(win + r * 8), s1 = Load4(win + r * 8 + 1),
                      s2 = Load4(win + r * 8 + 2);
        const __m128i even = _mm_add_epi16(Mul(s0, 4), Mul(s1, 12));
        const __m128i odd = _mm_add_epi16(Mul(s1, 12), Mul(s2, 4));
        // Lane n of even is output column 2n and lane n of odd is column 2n + 1, so interleaving
        // restores the column order.
        h[r] = _mm_unpacklo_epi16(even, odd);
    }
    // Sums reach 65280 + 128: unsigned 16-bit lanes hold them.
    const __m128i round = _mm_set1_epi16(128);
    for (int j = 0; j < 8; j += 2)
    {
        const int k = j >> 1;
        const __m128i even = _mm_add_epi16(Mul(h[k], 4), Mul(h[k + 1], 12));
        const __m128i odd = _mm_add_epi16(Mul(h[k + 1], 12), Mul(h[k + 2], 4));
        // The shift must be the logical one, since an arithmetic shift would take sums above 32767
        // as negative. Afterwards each lane is at most 255, so packing changes no value.
        const __m128i e = _mm_srli_epi16(_mm_add_epi16(even, round), 8);
        const __m128i o = _mm_srli_epi16(_mm_add_epi16(odd, round), 8);
        const __m128i packed = _mm_packus_epi16(e, o);
        // One store writes two output rows, j and j + 1, because pred has a pitch of 8.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pred + j * 8), packed);
    }
}

} // namespace

void QelResampleBlockResidues4x4To8x8_SSE2_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                            uint32_t pitchDst)
{
    ResampleResidues<4>(src, pitchSrc, dst, pitchDst);
}

void QelResampleBlockResidues8x8To16x16_SSE2_(const int16_t* src, uint32_t pitchSrc, int16_t* dst,
                                              uint32_t pitchDst)
{
    ResampleResidues<8>(src, pitchSrc, dst, pitchDst);
}

void QelResampleIntraPixels1To2Interpolate_SSE2_(QelSlice* work, const uint8_t* winY,
                                                 const uint8_t* winU, const uint8_t* winV)
{
    // Horizontal sums stay within -1020..9180: 16-bit lanes.
    __m128i h[12][2];
    for (int r = 0; r < 12; ++r)
    {
        __m128i s[5];
        for (int t = 0; t < 5; ++t)
            s[t] = Load8(winY + r * 16 + t);
        // The taps are applied as in the plain form: even columns start at s[0], odd ones at s[1],
        // and both weight s[2] by 28.
        const __m128i even = _mm_add_epi16(_mm_sub_epi16(Mul(s[1], 8), s[0]),
                                           _mm_sub_epi16(Mul(s[2], 28), Mul(s[3], 3)));
        const __m128i odd = _mm_add_epi16(_mm_sub_epi16(Mul(s[2], 28), Mul(s[1], 3)),
                                          _mm_sub_epi16(Mul(s[3], 8), s[4]));
        h[r][0] = _mm_unpacklo_epi16(even, odd);
        h[r][1] = _mm_unpackhi_epi16(even, odd);
    }
    static const int16_t kEven[4] = {-1, 8, 28, -3};
    static const int16_t kOdd[4] = {-3, 28, 8, -1};
    for (int j = 0; j < 16; ++j)
    {
        const int16_t* w = (j & 1) == 0 ? kEven : kOdd;
        const int first = (j >> 1) + (j & 1);
        __m128i out[2];
        for (int v = 0; v < 2; ++v)
        {
            const __m128i rows[4] = {h[first][v], h[first + 1][v], h[first + 2][v],
                                     h[first + 3][v]};
            // Results lie within -72..327, so this narrowing to 16 bits never saturates. The clamp
            // to 0..255 comes from the unsigned pack at the store.
            out[v] = _mm_packs_epi32(Vertical4(rows, w, false), Vertical4(rows, w, true));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(work->predY + j * 16),
                         _mm_packus_epi16(out[0], out[1]));
    }
    InterpolateChroma(winU, work->predU);
    InterpolateChroma(winV, work->predV);
}

void QelInterMvFromBl1To2_SSE2_(QelMv* mvEl, const QelMv* mvBl)
{
    // One 16-byte load takes all four base vectors, which requires a QelMv to be just its two
    // 16-bit components. Adding a field to it would break this form.
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mvBl));
    const __m128i doubled = _mm_add_epi16(x, x);
    __m128i* out = reinterpret_cast<__m128i*>(mvEl);
    // Each 32-bit lane is a whole vector, so broadcasting lane j fills mvEl[4j] to mvEl[4j + 3]
    // with both components together.
    _mm_storeu_si128(out + 0, _mm_shuffle_epi32(doubled, _MM_SHUFFLE(0, 0, 0, 0)));
    _mm_storeu_si128(out + 1, _mm_shuffle_epi32(doubled, _MM_SHUFFLE(1, 1, 1, 1)));
    _mm_storeu_si128(out + 2, _mm_shuffle_epi32(doubled, _MM_SHUFFLE(2, 2, 2, 2)));
    _mm_storeu_si128(out + 3, _mm_shuffle_epi32(doubled, _MM_SHUFFLE(3, 3, 3, 3)));
}
