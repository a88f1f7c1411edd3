// SSSE3 forms of the intra predictions, one kernel per mode, each giving the
// plain form's bytes for every availability. Built with -mssse3 and reached
// only when the processor has SSSE3.
//
// The directional modes work on the neighbour samples laid out as one edge
// (left column bottom-up, the corner, the row above left to right). Every
// predicted sample is either the 2-tap or the 3-tap filter of that edge at
// some position, so the kernels filter the whole edge once and then pick
// bytes: a shuffle per 4x4 block, byte shifts of the filtered edge for 8x8.
#include "QelIntraPredVectorInternal.h"

namespace
{

// ---- 4x4 -------------------------------------------------------------------

void L4x4Vertical(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride, uint8_t)
{
    const size_t stride = dstStride;
    uint32_t t;
    memcpy(&t, ref - pitch, 4);
    for (int y = 0; y < 4; ++y)
        Store4(dst + y * stride, t);
}

void L4x4Horizontal(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride, uint8_t)
{
    const size_t stride = dstStride;
    for (int y = 0; y < 4; ++y)
        Store4(dst + y * stride, LeftAt(ref, pitch, y) * 0x01010101u);
}

void L4x4Dc(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
            uint8_t availability)
{
    const size_t stride = dstStride;
    uint32_t top = 0, left = 0;
    if (availability & QEL_NB_B)
    {
        const uint8_t* t = ref - pitch;
        top = uint32_t(t[0]) + t[1] + t[2] + t[3];
    }
    if (availability & QEL_NB_A)
        left = LeftAt(ref, pitch, 0) + LeftAt(ref, pitch, 1) + LeftAt(ref, pitch, 2) +
               LeftAt(ref, pitch, 3);
    const uint32_t v = DcValue(top, left, 2, availability) * 0x01010101u;
    for (int y = 0; y < 4; ++y)
        Store4(dst + y * stride, v);
}

// The edge of a directional 4x4 mode:
//   3, 7: t0..t7, t7 (t4..t7 = t3 without C);
//   4, 5, 6: l3 l2 l1 l0 lt t0 t1 t2 t3;
//   8: l0 l1 l2 l3 l3 ...
// Filtered into one vector: bytes 0..7 the 2-tap means of edge positions
// (i, i + 1), bytes 8..15 the 3-tap filter centred on position i + 1.
// Each mode's 16 samples are a shuffle of that vector (row-major).
struct Shuffles4x4
{
    uint8_t mask[9][16];
};

constexpr Shuffles4x4 MakeShuffles4x4()
{
    Shuffles4x4 s{};
    auto two = [](int i) { return uint8_t(i); };
    auto three = [](int centre) { return uint8_t(8 + centre - 1); };
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            const int i = 4 * y + x;
            // Diagonal down left: centred on t[x + y + 1] (position x + y + 1).
            s.mask[3][i] = three(x + y + 1);
            // Vertical left: 2-tap at t[x + y/2] on even rows, else 3-tap centred one further.
            s.mask[7][i] = (y & 1) ? three(x + (y >> 1) + 1) : two(x + (y >> 1));
            // Diagonal down right: t[k] is position 5 + k, l[k] position 3 - k.
            s.mask[4][i] = three(4 + x - y);
            {
                const int z = 2 * x - y, k = y >> 1;
                s.mask[5][i] = z >= 0 && !(z & 1) ? two(4 + x - k)
                               : z > 0            ? three(4 + x - k)
                               : z == -1          ? three(4)
                                                  : three(5 + 2 * x - y);
            }
            {
                const int z = 2 * y - x, k = x >> 1;
                s.mask[6][i] = z >= 0 && !(z & 1) ? two(3 - y + k)
                               : z > 0            ? three(4 - y + k)
                               : z == -1          ? three(4)
                                                  : three(3 + x - 2 * y);
            }
            {
                // Horizontal up: positions are l[k] = k, and l3 repeats.
                const int z = x + 2 * y, k = x >> 1;
                s.mask[8][i] = z > 5          ? two(3)
                               : z == 5       ? three(3)
                               : (z & 1) != 0 ? three(y + k + 1)
                                              : two(y + k);
            }
        }
    return s;
}
alignas(16) constexpr Shuffles4x4 kShuffles4x4 = MakeShuffles4x4();

alignas(16) constexpr uint8_t kTopWithC[16] = {0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7};
alignas(16) constexpr uint8_t kTopWithoutC[16] = {0, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

// Both filters of a 4x4 block's edge, laid out as above.
inline __m128i FilterEdge4x4(__m128i edge)
{
    const __m128i next = _mm_srli_si128(edge, 1);
    return _mm_unpacklo_epi64(_mm_avg_epu8(edge, next), Tap3(edge, next, _mm_srli_si128(edge, 2)));
}

template <uint32_t mode>
void L4x4Directional(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
                     uint8_t availability)
{
    const size_t stride = dstStride;
    const uint8_t* above = ref - pitch;
    __m128i edge;
    if constexpr (mode == 3 || mode == 7)
        edge = (availability & QEL_NB_C) ? _mm_shuffle_epi8(Load8(above), Bytes(kTopWithC))
                                         : _mm_shuffle_epi8(Load4(above), Bytes(kTopWithoutC));
    else if constexpr (mode == 8)
        edge = _mm_shuffle_epi8(_mm_cvtsi32_si128(int32_t(Left4(ref, pitch))), Bytes(kTopWithoutC));
    else
    {
        // l3 l2 l1 l0, then lt t0 t1 t2, then t3.
        const __m128i left = _mm_cvtsi32_si128(int32_t(__builtin_bswap32(Left4(ref, pitch))));
        edge = _mm_insert_epi16(_mm_unpacklo_epi32(left, Load4(above - 1)), above[3], 4);
    }
    const __m128i out = _mm_shuffle_epi8(FilterEdge4x4(edge), Bytes(kShuffles4x4.mask[mode]));
    const uint64_t rows01 = uint64_t(_mm_cvtsi128_si64(out));
    const uint64_t rows23 = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(out, out)));
    Store4(dst, uint32_t(rows01));
    Store4(dst + stride, uint32_t(rows01 >> 32));
    Store4(dst + 2 * stride, uint32_t(rows23));
    Store4(dst + 3 * stride, uint32_t(rows23 >> 32));
}

inline uint32_t SumBytes4(uint32_t v)
{
    return (v & 0xFF) + (v >> 8 & 0xFF) + (v >> 16 & 0xFF) + (v >> 24);
}

alignas(16) constexpr uint8_t kRowsOf4[16] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
alignas(16) constexpr uint8_t kColumnsOf4[16] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};

} // namespace

void QelIntraL4x4All_SSSE3_(const uint8_t* ref, uint32_t pitch, uint8_t availability,
                            const uint8_t* src, uint32_t srcPitch, uint8_t pred[9][16],
                            uint32_t sad[9])
{
    const bool a = availability & QEL_NB_A, b = availability & QEL_NB_B;
    const bool corner = a && b && (availability & QEL_NB_D);
    const uint8_t* above = ref - pitch;
    const int64_t s = srcPitch;
    const __m128i block =
        _mm_unpacklo_epi64(_mm_unpacklo_epi32(Load4(src), Load4(src + s)),
                           _mm_unpacklo_epi32(Load4(src + 2 * s), Load4(src + 3 * s)));
    auto put = [&](uint32_t m, __m128i p)
    {
        Store16(pred[m], p);
        const __m128i d = _mm_sad_epu8(p, block);
        sad[m] = uint32_t(_mm_cvtsi128_si32(d) + _mm_extract_epi16(d, 4));
    };
    uint32_t top = 0, left = 0;
    if (b)
        memcpy(&top, above, 4);
    if (a)
        left = Left4(ref, pitch);
    const __m128i top4 = _mm_cvtsi32_si128(int32_t(top));
    const __m128i left4 = _mm_cvtsi32_si128(int32_t(left));
    const uint32_t dc = DcValue(SumBytes4(top), SumBytes4(left), 2, availability);
    put(2, _mm_set1_epi8(char(dc)));
    if (b)
    {
        put(0, _mm_shuffle_epi8(top4, Bytes(kRowsOf4)));
        const __m128i edge = (availability & QEL_NB_C)
                                 ? _mm_shuffle_epi8(Load8(above), Bytes(kTopWithC))
                                 : _mm_shuffle_epi8(top4, Bytes(kTopWithoutC));
        const __m128i taps = FilterEdge4x4(edge);
        put(3, _mm_shuffle_epi8(taps, Bytes(kShuffles4x4.mask[3])));
        put(7, _mm_shuffle_epi8(taps, Bytes(kShuffles4x4.mask[7])));
    }
    else
        sad[0] = sad[3] = sad[7] = 0xFFFFFFFFu;
    if (a)
    {
        put(1, _mm_shuffle_epi8(left4, Bytes(kColumnsOf4)));
        const __m128i taps = FilterEdge4x4(_mm_shuffle_epi8(left4, Bytes(kTopWithoutC)));
        put(8, _mm_shuffle_epi8(taps, Bytes(kShuffles4x4.mask[8])));
    }
    else
        sad[1] = sad[8] = 0xFFFFFFFFu;
    if (corner)
    {
        // l3 l2 l1 l0, then lt t0 t1 t2, then t3.
        const uint64_t low = __builtin_bswap32(left) | uint64_t(above[-1] | top << 8) << 32;
        const __m128i taps =
            FilterEdge4x4(_mm_insert_epi16(_mm_cvtsi64_si128(int64_t(low)), above[3], 4));
        for (uint32_t m = 4; m <= 6; ++m)
            put(m, _mm_shuffle_epi8(taps, Bytes(kShuffles4x4.mask[m])));
    }
    else
        sad[4] = sad[5] = sad[6] = 0xFFFFFFFFu;
}

namespace
{

// ---- 8x8 luma with the reference filter -------------------------------------

alignas(16) constexpr uint8_t kBroadcast7[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
alignas(16) constexpr uint8_t kNext16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15};
alignas(16) constexpr uint8_t kNextNext16[16] = {2,  3,  4,  5,  6,  7,  8,  9,
                                                 10, 11, 12, 13, 14, 15, 15, 15};
alignas(16) constexpr uint8_t kNext8[16] = {1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
alignas(16) constexpr uint8_t kNextNext8[16] = {2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
alignas(16) constexpr uint8_t kReverse8[16] = {7,    6,    5,    4,    3,    2,    1,    0,
                                               0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// The 16 filtered samples above; corner points above-left of the block.
inline __m128i FilteredTop(const uint8_t* corner, uint8_t availability)
{
    const __m128i near = Load8(corner + 1);
    const __m128i far =
        (availability & QEL_NB_C) ? Load8(corner + 9) : _mm_shuffle_epi8(near, Bytes(kBroadcast7));
    const __m128i p = _mm_unpacklo_epi64(near, far); // p[1 + x] for x = 0..15
    const uint8_t first = (availability & QEL_NB_D) ? corner[0] : corner[1];
    const __m128i before = _mm_or_si128(_mm_slli_si128(p, 1), _mm_cvtsi32_si128(first));
    return Tap3(before, p, _mm_shuffle_epi8(p, Bytes(kNext16)));
}

// The 8 filtered samples left (low bytes).
inline __m128i FilteredLeft(const uint8_t* ref, uint32_t pitch, uint8_t availability)
{
    const __m128i l = Left8(ref, pitch);
    const uint8_t first = (availability & QEL_NB_D) ? ref[-int64_t(pitch) - 1] : ref[-1];
    const __m128i before = _mm_or_si128(_mm_slli_si128(l, 1), _mm_cvtsi32_si128(first));
    return Tap3(before, l, _mm_shuffle_epi8(l, Bytes(kNext8)));
}

inline uint8_t FilteredCorner(const uint8_t* ref, uint32_t pitch)
{
    const uint8_t* c = ref - pitch - 1;
    return uint8_t((c[1] + 2 * c[0] + c[pitch] + 2) >> 2);
}

void L8x8Vertical(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
                  uint8_t availability)
{
    const size_t stride = dstStride;
    FillRows8(dst, stride, FilteredTop(ref - pitch - 1, availability), 8);
}

void L8x8Horizontal(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
                    uint8_t availability)
{
    const size_t stride = dstStride;
    const __m128i l = FilteredLeft(ref, pitch, availability);
    const __m128i pairs = _mm_unpacklo_epi8(l, l);
    // Each left sample four times in a 32-bit lane, then the lane twice.
    const __m128i lo = _mm_unpacklo_epi16(pairs, pairs), hi = _mm_unpackhi_epi16(pairs, pairs);
    Store8(dst, _mm_shuffle_epi32(lo, 0x00));
    Store8(dst + stride, _mm_shuffle_epi32(lo, 0x55));
    Store8(dst + 2 * stride, _mm_shuffle_epi32(lo, 0xAA));
    Store8(dst + 3 * stride, _mm_shuffle_epi32(lo, 0xFF));
    Store8(dst + 4 * stride, _mm_shuffle_epi32(hi, 0x00));
    Store8(dst + 5 * stride, _mm_shuffle_epi32(hi, 0x55));
    Store8(dst + 6 * stride, _mm_shuffle_epi32(hi, 0xAA));
    Store8(dst + 7 * stride, _mm_shuffle_epi32(hi, 0xFF));
}

void L8x8Dc(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
            uint8_t availability)
{
    const size_t stride = dstStride;
    uint32_t top = 0, left = 0;
    if (availability & QEL_NB_B)
        top = Sum8(FilteredTop(ref - pitch - 1, availability));
    if (availability & QEL_NB_A)
        left = Sum8(FilteredLeft(ref, pitch, availability));
    FillRows8(dst, stride, _mm_set1_epi8(char(DcValue(top, left, 3, availability))), 8);
}

// Row y of the block is bytes from + step * y .. of the pair (hi:lo).
template <int from, int step>
inline void RowsFromPair(uint8_t* dst, size_t stride, __m128i hi, __m128i lo)
{
    Store8(dst, _mm_alignr_epi8(hi, lo, from));
    Store8(dst + stride, _mm_alignr_epi8(hi, lo, from + step));
    Store8(dst + 2 * stride, _mm_alignr_epi8(hi, lo, from + 2 * step));
    Store8(dst + 3 * stride, _mm_alignr_epi8(hi, lo, from + 3 * step));
    Store8(dst + 4 * stride, _mm_alignr_epi8(hi, lo, from + 4 * step));
    Store8(dst + 5 * stride, _mm_alignr_epi8(hi, lo, from + 5 * step));
    Store8(dst + 6 * stride, _mm_alignr_epi8(hi, lo, from + 6 * step));
    Store8(dst + 7 * stride, _mm_alignr_epi8(hi, lo, from + 7 * step));
}

void L8x8DiagonalDownLeft(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
                          uint8_t availability)
{
    const size_t stride = dstStride;
    const __m128i t = FilteredTop(ref - pitch - 1, availability);
    const __m128i d =
        Tap3(t, _mm_shuffle_epi8(t, Bytes(kNext16)), _mm_shuffle_epi8(t, Bytes(kNextNext16)));
    RowsFromPair<0, 1>(dst, stride, _mm_setzero_si128(), d);
}

void L8x8VerticalLeft(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
                      uint8_t availability)
{
    const size_t stride = dstStride;
    const __m128i t = FilteredTop(ref - pitch - 1, availability);
    const __m128i next = _mm_shuffle_epi8(t, Bytes(kNext16));
    __m128i two = _mm_avg_epu8(t, next);
    __m128i three = Tap3(t, next, _mm_shuffle_epi8(t, Bytes(kNextNext16)));
    // Row 2k is the 2-tap means from t[k], row 2k + 1 the 3-tap values.
    for (int k = 0; k < 4; ++k)
    {
        Store8(dst + 2 * k * stride, two);
        Store8(dst + (2 * k + 1) * stride, three);
        two = _mm_srli_si128(two, 1);
        three = _mm_srli_si128(three, 1);
    }
}

// The filtered edge l7..l0 lt t0..t7 (17 samples): its 2-tap means of
// positions (i, i + 1) and its 3-tap filter centred on position i + 1.
struct EdgeTaps
{
    __m128i two, three;
};
inline EdgeTaps BothSides(const uint8_t* ref, uint32_t pitch, uint8_t availability)
{
    const __m128i t = FilteredTop(ref - pitch - 1, availability);
    const __m128i l = _mm_shuffle_epi8(FilteredLeft(ref, pitch, availability), Bytes(kReverse8));
    const __m128i cornerTop =
        _mm_or_si128(_mm_slli_si128(t, 1), _mm_cvtsi32_si128(FilteredCorner(ref, pitch)));
    const __m128i lo = _mm_unpacklo_epi64(l, cornerTop);
    const __m128i hi = _mm_srli_si128(cornerTop, 8);
    const __m128i next = _mm_alignr_epi8(hi, lo, 1);
    return {_mm_avg_epu8(lo, next), Tap3(lo, next, _mm_alignr_epi8(hi, lo, 2))};
}

void L8x8DiagonalDownRight(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
                           uint8_t availability)
{
    const size_t stride = dstStride;
    // Row y starts at the filter centred on l[y - 1] (t[-1] the corner).
    const __m128i d = BothSides(ref, pitch, availability).three;
    Store8(dst, _mm_srli_si128(d, 7));
    Store8(dst + stride, _mm_srli_si128(d, 6));
    Store8(dst + 2 * stride, _mm_srli_si128(d, 5));
    Store8(dst + 3 * stride, _mm_srli_si128(d, 4));
    Store8(dst + 4 * stride, _mm_srli_si128(d, 3));
    Store8(dst + 5 * stride, _mm_srli_si128(d, 2));
    Store8(dst + 6 * stride, _mm_srli_si128(d, 1));
    Store8(dst + 7 * stride, d);
}

// Vertical right: even rows continue the 2-tap means of the row above to the
// left with every other 3-tap value of the left edge, odd rows the 3-tap
// values likewise.
alignas(16) constexpr uint8_t kVrEvenThree[16] = {2,    4,    6,    0x80, 0x80, 0x80, 0x80, 0x80,
                                                  0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
alignas(16) constexpr uint8_t kVrEvenTwo[16] = {0x80, 0x80, 0x80, 8,    9,    10,   11,   12,
                                                13,   14,   15,   0x80, 0x80, 0x80, 0x80, 0x80};
alignas(16) constexpr uint8_t kVrOdd[16] = {1,  3,  5,  7,    8,    9,    10,   11,
                                            12, 13, 14, 0x80, 0x80, 0x80, 0x80, 0x80};

void L8x8VerticalRight(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
                       uint8_t availability)
{
    const size_t stride = dstStride;
    const EdgeTaps e = BothSides(ref, pitch, availability);
    const __m128i even = _mm_or_si128(_mm_shuffle_epi8(e.three, Bytes(kVrEvenThree)),
                                      _mm_shuffle_epi8(e.two, Bytes(kVrEvenTwo)));
    const __m128i odd = _mm_shuffle_epi8(e.three, Bytes(kVrOdd));
    Store8(dst, _mm_srli_si128(even, 3));
    Store8(dst + stride, _mm_srli_si128(odd, 3));
    Store8(dst + 2 * stride, _mm_srli_si128(even, 2));
    Store8(dst + 3 * stride, _mm_srli_si128(odd, 2));
    Store8(dst + 4 * stride, _mm_srli_si128(even, 1));
    Store8(dst + 5 * stride, _mm_srli_si128(odd, 1));
    Store8(dst + 6 * stride, even);
    Store8(dst + 7 * stride, odd);
}

void L8x8HorizontalDown(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
                        uint8_t availability)
{
    const size_t stride = dstStride;
    // Interleaved 2-tap and 3-tap values from the bottom of the left edge;
    // each row up starts two further along.
    const EdgeTaps e = BothSides(ref, pitch, availability);
    RowsFromPair<14, -2>(dst, stride, _mm_srli_si128(e.three, 8),
                         _mm_unpacklo_epi8(e.two, e.three));
}

void L8x8HorizontalUp(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
                      uint8_t availability)
{
    const size_t stride = dstStride;
    const __m128i l = FilteredLeft(ref, pitch, availability);
    const __m128i next = _mm_shuffle_epi8(l, Bytes(kNext8));
    const __m128i two = _mm_avg_epu8(l, next);
    const __m128i three = Tap3(l, next, _mm_shuffle_epi8(l, Bytes(kNextNext8)));
    RowsFromPair<0, 2>(dst, stride, _mm_shuffle_epi8(l, Bytes(kBroadcast7)),
                       _mm_unpacklo_epi8(two, three));
}

// ---- 16x16 luma and 8x8 chroma ---------------------------------------------

void L16x16Vertical(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride, uint8_t)
{
    const size_t stride = dstStride;
    const __m128i t = Load16(ref - pitch);
    for (int y = 0; y < 16; ++y)
        Store16(dst + y * stride, t);
}

void L16x16Horizontal(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride, uint8_t)
{
    const size_t stride = dstStride;
    for (int y = 0; y < 16; ++y)
        Store16(dst + y * stride, _mm_set1_epi8(char(LeftAt(ref, pitch, y))));
}

void L16x16Dc(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
              uint8_t availability)
{
    const size_t stride = dstStride;
    uint32_t top = 0, left = 0;
    if (availability & QEL_NB_B)
        top = Sum16(Load16(ref - pitch));
    if (availability & QEL_NB_A)
        left = Sum16(
            _mm_unpackhi_epi64(Left8High(ref, pitch), Left8High(ref + 8 * int64_t(pitch), pitch)));
    const __m128i v = _mm_set1_epi8(char(DcValue(top, left, 4, availability)));
    for (int y = 0; y < 16; ++y)
        Store16(dst + y * stride, v);
}

// Rows of a plane prediction n wide (8 or 16): (base + b (x - k) + c (y - k)) >> 5
// clipped, k = n / 2 - 1, in 16-bit lanes (the sums of 8-bit planes stay
// within them).
template <int n>
inline void PlaneRows(uint8_t* dst, size_t stride, __m128i b, __m128i c, int32_t base)
{
    constexpr int k = n / 2 - 1;
    const __m128i steps = _mm_setr_epi16(-k, 1 - k, 2 - k, 3 - k, 4 - k, 5 - k, 6 - k, 7 - k);
    __m128i lo =
        _mm_sub_epi16(_mm_add_epi16(_mm_set1_epi16(int16_t(base)), _mm_mullo_epi16(b, steps)),
                      _mm_mullo_epi16(c, _mm_set1_epi16(k)));
    __m128i hi = _mm_add_epi16(lo, _mm_slli_epi16(b, 3));
    for (int y = 0; y < n; ++y)
    {
        if constexpr (n == 16)
        {
            Store16(dst + y * stride,
                    _mm_packus_epi16(_mm_srai_epi16(lo, 5), _mm_srai_epi16(hi, 5)));
            hi = _mm_add_epi16(hi, c);
        }
        else
        {
            const __m128i v = _mm_srai_epi16(lo, 5);
            Store8(dst + y * stride, _mm_packus_epi16(v, v));
        }
        lo = _mm_add_epi16(lo, c);
    }
}

constexpr int8_t kPlaneWeights8[16] = {-4, -3, -2, -1, 1, 2, 3, 4, -4, -3, -2, -1, 1, 2, 3, 4};

void L16x16Plane(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride, uint8_t)
{
    __m128i b, c;
    PlaneSlopes<5>(Plane16Sums(ref, pitch), &b, &c);
    PlaneRows<16>(dst, dstStride, b, c, PlaneBase(ref, pitch, 16));
}

void C8x8Plane(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride, uint8_t)
{
    const uint8_t* above = ref - pitch;
    const int64_t s = pitch;
    // Above -1..2 and 4..7 in the low half, left likewise in the high half.
    const __m128i top = _mm_unpacklo_epi32(Load4(above - 1), Load4(above + 4));
    const uint64_t left = uint64_t(ref[-s - 1]) | uint64_t(ref[-1]) << 8 |
                          uint64_t(ref[s - 1]) << 16 | uint64_t(ref[2 * s - 1]) << 24 |
                          uint64_t(ref[4 * s - 1]) << 32 | uint64_t(ref[5 * s - 1]) << 40 |
                          uint64_t(ref[6 * s - 1]) << 48 | uint64_t(ref[7 * s - 1]) << 56;
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPlaneWeights8));
    __m128i b, c;
    PlaneSlopes<34>(
        PlaneSums(_mm_maddubs_epi16(_mm_unpacklo_epi64(top, _mm_cvtsi64_si128(int64_t(left))), w)),
        &b, &c);
    PlaneRows<8>(dst, dstStride, b, c, PlaneBase(ref, pitch, 8));
}

void C8x8Vertical(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride, uint8_t)
{
    const size_t stride = dstStride;
    FillRows8(dst, stride, Load8(ref - pitch), 8);
}

void C8x8Horizontal(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride, uint8_t)
{
    const size_t stride = dstStride;
    for (int y = 0; y < 8; ++y)
    {
        const uint64_t v = LeftAt(ref, pitch, y) * 0x0101010101010101ull;
        memcpy(dst + y * stride, &v, 8);
    }
}

void C8x8Dc(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
            uint8_t availability)
{
    const size_t stride = dstStride;
    // Sums of the four halves: above 0..3, 4..7, left 0..3, 4..7.
    const bool a = availability & QEL_NB_A, b = availability & QEL_NB_B;
    uint32_t t0 = 0, t1 = 0, l0 = 0, l1 = 0;
    const __m128i zero = _mm_setzero_si128();
    if (b)
    {
        const __m128i s = _mm_sad_epu8(_mm_unpacklo_epi32(Load8(ref - pitch), zero), zero);
        t0 = uint32_t(_mm_cvtsi128_si32(s));
        t1 = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
    }
    if (a)
    {
        l0 = LeftAt(ref, pitch, 0) + LeftAt(ref, pitch, 1) + LeftAt(ref, pitch, 2) +
             LeftAt(ref, pitch, 3);
        l1 = LeftAt(ref, pitch, 4) + LeftAt(ref, pitch, 5) + LeftAt(ref, pitch, 6) +
             LeftAt(ref, pitch, 7);
    }
    // The top-right quarter prefers the row above, the bottom-left one the
    // column left; the other two use both.
    const uint32_t q0 = DcValue(t0, l0, 2, availability);
    const uint32_t q1 = b ? (t1 + 2) >> 2 : (a ? (l0 + 2) >> 2 : 128);
    const uint32_t q2 = a ? (l1 + 2) >> 2 : (b ? (t0 + 2) >> 2 : 128);
    const uint32_t q3 = DcValue(t1, l1, 2, availability);
    const uint64_t upper = (q0 | uint64_t(q1) << 32) * 0x01010101ull;
    const uint64_t lower = (q2 | uint64_t(q3) << 32) * 0x01010101ull;
    for (int y = 0; y < 4; ++y)
    {
        memcpy(dst + y * stride, &upper, 8);
        memcpy(dst + (y + 4) * stride, &lower, 8);
    }
}

} // namespace

const QelIntraPredFn qelIntraL16x16_SSSE3_[4] = {L16x16Vertical, L16x16Horizontal, L16x16Dc,
                                                 L16x16Plane};
const QelIntraPredFn qelIntraL8x8_SSSE3_[9] = {
    L8x8Vertical,         L8x8Horizontal,        L8x8Dc,
    L8x8DiagonalDownLeft, L8x8DiagonalDownRight, L8x8VerticalRight,
    L8x8HorizontalDown,   L8x8VerticalLeft,      L8x8HorizontalUp};
const QelIntraPredFn qelIntraL4x4_SSSE3_[9] = {
    L4x4Vertical,       L4x4Horizontal,     L4x4Dc,
    L4x4Directional<3>, L4x4Directional<4>, L4x4Directional<5>,
    L4x4Directional<6>, L4x4Directional<7>, L4x4Directional<8>};
const QelIntraPredFn qelIntraC8x8_SSSE3_[4] = {C8x8Dc, C8x8Horizontal, C8x8Vertical, C8x8Plane};
