// The macroblock residual path of the encoder in 128-bit integer vector code
// (eight 16-bit lanes): residue, forward transforms and quantisation with the
// coded-block patterns and zeroing rules, reconstruction and RD cost.
#include "QelH264TransQuant.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "SDK/Qel/Video/H264/Codec/Common/QelFwdTrans.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelLevelPrediction.h"
#include "QelH264EncoderTesting.h"
#include "QelH264TransQuantSimdInternal.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelTransform.h"
#include "SDK/Qel/Os/QelProcessor.h"

const uint8_t tblCoefVal[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t tblOffsetRes[4] = {0, 4, 32, 36};
const int32_t QelTblLambda[52] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  4,  4,
    5, 5, 6, 6, 7, 8, 8, 9, 10, 12, 14, 15, 16, 17, 20, 23, 27, 30, 33, 36, 39, 43, 47, 50, 54, 58};

namespace
{

// Zig-zag scan of an n x n block as raster indices (row * n + column).
template <int N> constexpr std::array<uint8_t, N * N> ZigZag()
{
    std::array<uint8_t, N * N> scan{};
    int i = 0;
    for (int s = 0; s <= 2 * (N - 1); s++)
    {
        const int lo = s < N ? 0 : s - (N - 1);
        const int hi = s < N ? s : N - 1;
        for (int k = 0; k <= hi - lo; k++)
        {
            const int x = s % 2 ? hi - k : lo + k;
            scan[i++] = uint8_t((s - x) * N + x);
        }
    }
    return scan;
}
constexpr auto kScan4x4 = ZigZag<4>();
constexpr auto kScan8x8 = ZigZag<8>();
static_assert(kScan4x4[2] == 4 && kScan4x4[9] == 12 && kScan4x4[12] == 7);
static_assert(kScan8x8[2] == 8 && kScan8x8[63] == 63 && kScan8x8[42] == 15);

// Bits of a 4x4 block's raster positions (low byte: positions 0-7, high
// byte: 8-15) moved to their zig-zag positions.
constexpr std::array<std::array<uint16_t, 256>, 2> RasterToScan()
{
    std::array<std::array<uint16_t, 256>, 2> table{};
    for (int half = 0; half < 2; half++)
        for (int m = 0; m < 256; m++)
            for (int z = 0; z < 16; z++)
            {
                const int p = kScan4x4[z] - 8 * half;
                if (p >= 0 && p < 8 && (m >> p) & 1)
                    table[half][m] = uint16_t(table[half][m] | (1 << z));
            }
    return table;
}
constexpr auto kRasterToScan = RasterToScan();

using namespace qel_tq;

// Luma with the 4x4 transform: the two 4x4 blocks of a row pair of each
// 8x8 block go through one vector. Returns cbp bits.
uint8_t TransQuantLuma4x4(int16_t (*coef)[64], uint32_t qp, uint8_t intraRounding)
{
    __m128i mf[4];
    MfRows4x4(qp, mf);
    const Rounding r = MakeRounding(qelTblQuant4x4, qp, intraRounding);
    uint8_t cbp = 0;
    for (int b = 0; b < 4; b++)
    {
        __m128i nz = _mm_setzero_si128();
        for (int half = 0; half < 2; half++)
        {
            int16_t* rows = coef[b] + 32 * half;
            __m128i v[4];
            for (int i = 0; i < 4; i++)
                v[i] = LoadU(rows + 8 * i);
            Fwd4x4Pair(v);
            for (int i = 0; i < 4; i++)
            {
                v[i] = Quant8(v[i], mf[i], r);
                nz = _mm_or_si128(nz, v[i]);
                StoreU(rows + 8 * i, v[i]);
            }
        }
        cbp |= uint8_t(AnyNonZero(nz) << b);
    }
    return cbp;
}

// The same in 256-bit lanes: both row pairs of an 8x8 block at once (the
// lower 128 bits rows 0-3, the upper rows 4-7). Every step works within
// 128-bit halves, so each half is exactly the 128-bit form.
#define QEL_AVX2 [[gnu::target("avx2")]] inline

QEL_TRANSQUANT_FORWARD_FORMS(QEL_AVX2, __m256i, _mm256_)
// The 128-bit forms stay callable beside these.
using qel_tq::Fwd4x4Pair;

QEL_AVX2 __m256i Quant16(__m256i c, __m256i mf, __m256i f, __m128i shift)
{
    const __m256i sign = _mm256_srai_epi16(c, 15);
    const __m256i mag = _mm256_sub_epi16(_mm256_xor_si256(c, sign), sign);
    const __m256i lo = _mm256_mullo_epi16(mag, mf), hi = _mm256_mulhi_epu16(mag, mf);
    const __m256i p0 = _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(lo, hi), f), shift);
    const __m256i p1 = _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpackhi_epi16(lo, hi), f), shift);
    const __m256i level = _mm256_packs_epi32(p0, p1);
    return _mm256_sub_epi16(_mm256_xor_si256(level, sign), sign);
}

// A 4x4 block of 16-bit values, its four rows in one 256-bit register
// (or 16 values of any block).
QEL_AVX2 __m256i LoadBlock(const int16_t* block)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
}
QEL_AVX2 void StoreBlock(int16_t* block, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block), v);
}

// The largest coefficient magnitude that quantises to a zero level at each
// lane of MfRows4x4's rows, by rounding (inter, intra) and QP: |c| MF + f <
// 2^qbits, as an unsigned 16-bit bound (a bound of 65535 or more holds for
// every magnitude; the offsets stay below 2^qbits). Comparing against it
// costs a fraction of the quantiser, and most blocks of an inter picture
// quantise to nothing.
struct ZeroBounds4x4
{
    alignas(16) uint16_t v[2][52][4][8];
};

const ZeroBounds4x4& GetZeroBounds4x4()
{
    static const ZeroBounds4x4 bounds = []
    {
        ZeroBounds4x4 t{};
        for (int intra = 0; intra < 2; intra++)
            for (int qp = 0; qp < 52; qp++)
            {
                const int64_t limit =
                    (int64_t(1) << qelTblQuant4x4[0][qp]) - qelTblQuant4x4[2 + intra][qp];
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 8; j++)
                    {
                        const int64_t mf = qelTblV[qp % 6][4 * i + j % 4];
                        t.v[intra][qp][i][j] =
                            uint16_t(std::clamp<int64_t>((limit - 1) / mf, 0, 65535));
                    }
            }
        return t;
    }();
    return bounds;
}

// Whether any coefficient of the four vectors quantises to a non-zero
// level: a magnitude above its lane's bound (-32768 counts as 32768).
QEL_AVX2 bool AnyAboveBound(const __m256i v[4], const __m256i bound[4])
{
    __m256i over = _mm256_setzero_si256();
    for (int i = 0; i < 4; i++)
        over = _mm256_or_si256(over, _mm256_subs_epu16(_mm256_abs_epi16(v[i]), bound[i]));
    return !_mm256_testz_si256(over, over);
}

// The bound rows of one QP and rounding in MfRows4x4's layout, in both
// 128-bit halves.
QEL_AVX2 void BoundRows256(uint32_t qp, uint8_t intraRounding, __m256i out[4])
{
    const uint16_t(*rows)[8] = GetZeroBounds4x4().v[intraRounding ? 1 : 0][qp];
    for (int i = 0; i < 4; i++)
        out[i] =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(rows[i])));
}

[[gnu::target("avx2")]] uint8_t TransQuantLuma4x4Avx2(int16_t (*coef)[64], uint32_t qp,
                                                      uint8_t intraRounding)
{
    __m128i mf128[4];
    MfRows4x4(qp, mf128);
    __m256i mf[4];
    for (int i = 0; i < 4; i++)
        mf[i] = _mm256_broadcastsi128_si256(mf128[i]);
    __m256i bound[4];
    BoundRows256(qp, intraRounding, bound);
    const Rounding r = MakeRounding(qelTblQuant4x4, qp, intraRounding);
    const __m256i f = _mm256_broadcastsi128_si256(r.f);
    uint8_t cbp = 0;
    for (int b = 0; b < 4; b++)
    {
        int16_t* rows = coef[b];
        __m256i v[4];
        for (int i = 0; i < 4; i++)
            v[i] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(rows + 32 + 8 * i),
                                       reinterpret_cast<const __m128i*>(rows + 8 * i));
        Fwd4x4Pair(v);
        if (!AnyAboveBound(v, bound))
        {
            for (int i = 0; i < 4; i++)
                StoreBlock(rows + 16 * i, _mm256_setzero_si256());
            continue;
        }
        __m256i nz = _mm256_setzero_si256();
        for (int i = 0; i < 4; i++)
        {
            v[i] = Quant16(v[i], mf[i], f, r.shift);
            nz = _mm256_or_si256(nz, v[i]);
            _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(rows + 32 + 8 * i),
                                 reinterpret_cast<__m128i*>(rows + 8 * i), v[i]);
        }
        cbp |= uint8_t(!_mm256_testz_si256(nz, nz) << b);
    }
    return cbp;
}

// Both chroma components at once: each 256-bit vector holds a pair of Cb
// blocks in its lower half and the same pair of Cr blocks in its upper
// half, each half exactly the 128-bit form's vector. Sets whether a level
// other than a block's own DC position is non-zero, per component.
[[gnu::target("avx2")]] void TransQuantChromaAvx2(int16_t (*cb)[16], int16_t (*cr)[16],
                                                  const __m128i mf128[4], const Rounding& r,
                                                  uint32_t qp, uint8_t intraRounding, bool* acCb,
                                                  bool* acCr)
{
    const __m256i acLanes =
        _mm256_setr_epi16(0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1);
    __m256i ac = _mm256_setzero_si256();
    const __m256i f = _mm256_broadcastsi128_si256(r.f);
    __m256i bound[4];
    BoundRows256(qp, intraRounding, bound);
    for (int p = 0; p < 2; p++)
    {
        int16_t* cbLeft = cb[2 * p];
        int16_t* cbRight = cb[2 * p + 1];
        int16_t* crLeft = cr[2 * p];
        int16_t* crRight = cr[2 * p + 1];
        // Whole blocks (rows 0, 1 | 2, 3) regrouped: rows 0 | 2 and 1 | 3 of
        // the left and right blocks side by side, then Cb below, Cr above.
        const __m256i cbEven = _mm256_unpacklo_epi64(LoadBlock(cbLeft), LoadBlock(cbRight));
        const __m256i cbOdd = _mm256_unpackhi_epi64(LoadBlock(cbLeft), LoadBlock(cbRight));
        const __m256i crEven = _mm256_unpacklo_epi64(LoadBlock(crLeft), LoadBlock(crRight));
        const __m256i crOdd = _mm256_unpackhi_epi64(LoadBlock(crLeft), LoadBlock(crRight));
        __m256i v[4] = {_mm256_permute2x128_si256(cbEven, crEven, 0x20),
                        _mm256_permute2x128_si256(cbOdd, crOdd, 0x20),
                        _mm256_permute2x128_si256(cbEven, crEven, 0x31),
                        _mm256_permute2x128_si256(cbOdd, crOdd, 0x31)};
        Fwd4x4Pair(v);
        // Chroma blocks rarely keep an AC level: when every AC coefficient
        // is within its bound, only the row holding the DC positions needs
        // the quantiser, and often not even that.
        const __m256i overRow0 = _mm256_subs_epu16(_mm256_abs_epi16(v[0]), bound[0]);
        __m256i over = _mm256_and_si256(overRow0, acLanes);
        for (int i = 1; i < 4; i++)
            over = _mm256_or_si256(over, _mm256_subs_epu16(_mm256_abs_epi16(v[i]), bound[i]));
        if (_mm256_testz_si256(over, over))
        {
            if (_mm256_testz_si256(overRow0, overRow0))
            {
                for (int16_t* block : {cbLeft, cbRight, crLeft, crRight})
                    StoreBlock(block, _mm256_setzero_si256());
                continue;
            }
            v[0] = Quant16(v[0], _mm256_broadcastsi128_si256(mf128[0]), f, r.shift);
            v[1] = v[2] = v[3] = _mm256_setzero_si256();
        }
        else
            for (int i = 0; i < 4; i++)
            {
                v[i] = Quant16(v[i], _mm256_broadcastsi128_si256(mf128[i]), f, r.shift);
                ac = _mm256_or_si256(ac, i == 0 ? _mm256_and_si256(v[i], acLanes) : v[i]);
            }
        // And back: rows 0 | 2 and 1 | 3 of each component, then whole blocks.
        const __m256i cbEvenOut = _mm256_permute2x128_si256(v[0], v[2], 0x20);
        const __m256i cbOddOut = _mm256_permute2x128_si256(v[1], v[3], 0x20);
        const __m256i crEvenOut = _mm256_permute2x128_si256(v[0], v[2], 0x31);
        const __m256i crOddOut = _mm256_permute2x128_si256(v[1], v[3], 0x31);
        StoreBlock(cbLeft, _mm256_unpacklo_epi64(cbEvenOut, cbOddOut));
        StoreBlock(cbRight, _mm256_unpackhi_epi64(cbEvenOut, cbOddOut));
        StoreBlock(crLeft, _mm256_unpacklo_epi64(crEvenOut, crOddOut));
        StoreBlock(crRight, _mm256_unpackhi_epi64(crEvenOut, crOddOut));
    }
    *acCb = AnyNonZero(_mm256_castsi256_si128(ac));
    *acCr = AnyNonZero(_mm256_extracti128_si256(ac, 1));
}

#undef QEL_AVX2

std::atomic<bool> g_wide4x4{QelProcessorHasAvx2() != 0};

uint8_t TransQuantLuma8x8(int16_t (*coef)[64], uint32_t qp, uint8_t intraRounding)
{
    const int16_t* mf = qelTblV8x8[qp % 6];
    const Rounding r = MakeRounding(qelTblQuant8x8, qp, intraRounding);
    uint8_t cbp = 0;
    for (int b = 0; b < 4; b++)
    {
        QelTrans8x8_SSE2_(coef[b], 8, coef[b], 8);
        __m128i nz = _mm_setzero_si128();
        for (int i = 0; i < 8; i++)
        {
            const __m128i level = Quant8(LoadU(coef[b] + 8 * i), LoadU(mf + 8 * i), r);
            nz = _mm_or_si128(nz, level);
            StoreU(coef[b] + 8 * i, level);
        }
        cbp |= uint8_t(AnyNonZero(nz) << b);
    }
    return cbp;
}

// The four blocks of one chroma component, two at a time; true when a level
// other than a block's own DC position is non-zero.
bool TransQuantChroma(int16_t (*coef)[16], const __m128i mf[4], const Rounding& r)
{
    const __m128i acLanes = _mm_setr_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    __m128i ac = _mm_setzero_si128();
    for (int p = 0; p < 2; p++)
    {
        int16_t* left = coef[2 * p];
        int16_t* right = coef[2 * p + 1];
        __m128i v[4];
        for (int i = 0; i < 4; i++)
            v[i] = _mm_unpacklo_epi64(Load4(left + 4 * i), Load4(right + 4 * i));
        Fwd4x4Pair(v);
        for (int i = 0; i < 4; i++)
        {
            v[i] = Quant8(v[i], mf[i], r);
            ac = _mm_or_si128(ac, i == 0 ? _mm_and_si128(v[i], acLanes) : v[i]);
            Store4(left + 4 * i, v[i]);
            Store4(right + 4 * i, _mm_srli_si128(v[i], 8));
        }
    }
    return AnyNonZero(ac);
}

// 2x2 Hadamard of the four block sums, in place.
void TransDc2x2(int16_t* dc)
{
    const int16_t a = dc[0], b = dc[1], c = dc[2], d = dc[3];
    dc[0] = int16_t(a + b + c + d);
    dc[1] = int16_t(a - b + c - d);
    dc[2] = int16_t(a + b - c - d);
    dc[3] = int16_t(a - b - c + d);
}

// Clears N 16-bit values (a multiple of eight) with vector stores: for the
// few hundred bytes of a block, the string instruction a memset becomes
// costs more to start than the stores themselves. Written out store by
// store: as a loop the compiler turns it back into the memset.
template <int N> void ZeroLevels(int16_t* p)
{
    static_assert(N % 8 == 0);
    [p]<size_t... I>(std::index_sequence<I...>)
    {
        (StoreU(p + 8 * I, _mm_setzero_si128()), ...);
    }
    (std::make_index_sequence<N / 8>());
}

// Coefficient-cost rule of the luma levels (inter rounding only).
void ZeroCheapLuma(int16_t (*coef)[64], uint8_t* cbp)
{
    uint32_t total = 0;
    for (int b = 0; b < 4; b++)
    {
        if (!(*cbp & (1 << b)))
            continue;
        uint32_t cost = 0;
        for (int q = 0; q < 4; q++)
        {
            const uint32_t c = QelCoefCost8x8or4x4_(coef[b] + tblOffsetRes[q], 8);
            if (c == 255)
            {
                cost = 255;
                break;
            }
            cost += c;
        }
        total += cost;
        if (cost <= 4)
        {
            ZeroLevels<64>(coef[b]);
            *cbp &= uint8_t(~(1 << b));
        }
    }
    // Without a coded block left every level is zero already.
    if (total <= 5 && *cbp != 0)
    {
        ZeroLevels<4 * 64>(coef[0]);
        *cbp = 0;
    }
}

// Coefficient-cost rule of one chroma component; true when it zeroed it.
bool ZeroCheapChroma(int16_t (*coef)[16])
{
    uint32_t cost = 0;
    for (int k = 0; k < 4; k++)
        cost += QelCoefCost8x8or4x4_(coef[k], 4);
    if (cost > 3)
        return false;
    ZeroLevels<4 * 16>(coef[0]);
    return true;
}

// Low-QP chroma DC rule: a component whose DC magnitudes sum to at most 1
// loses them; true when it did.
bool DropSingleDc(int16_t* dc)
{
    const int sum = abs(dc[0]) + abs(dc[1]) + abs(dc[2]) + abs(dc[3]);
    if (sum > 1)
        return false;
    memset(dc, 0, 4 * sizeof(dc[0]));
    return true;
}

} // namespace

void QelH264EncoderUseWideTransQuantForTesting(bool on)
{
    g_wide4x4.store(on && QelProcessorHasAvx2(), std::memory_order_relaxed);
}

uint32_t QelCoefCost8x8or4x4_(const int16_t* block, uint32_t stride)
{
    const __m128i v01 = _mm_unpacklo_epi64(Load4(block), Load4(block + stride));
    const __m128i v23 = _mm_unpacklo_epi64(Load4(block + 2 * stride), Load4(block + 3 * stride));
    // v + 1 above 2 as an unsigned value: a magnitude of 2 or more (-32768
    // included).
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
    const __m128i big = _mm_or_si128(_mm_subs_epu16(_mm_add_epi16(v01, one), two),
                                     _mm_subs_epu16(_mm_add_epi16(v23, one), two));
    if (AnyNonZero(big))
        return 255;
    const __m128i zero = _mm_setzero_si128();
    const uint32_t raster = ~uint32_t(_mm_movemask_epi8(_mm_packs_epi16(
                                _mm_cmpeq_epi16(v01, zero), _mm_cmpeq_epi16(v23, zero)))) &
                            0xffff;
    // The levels of magnitude 1 in scan order; each costs by the zeros
    // before it.
    uint32_t scan = kRasterToScan[0][raster & 0xff] | kRasterToScan[1][raster >> 8];
    uint32_t cost = 0;
    int last = -1;
    while (scan)
    {
        const int z = __builtin_ctz(scan);
        cost += tblCoefVal[z - last - 1];
        last = z;
        scan &= scan - 1;
    }
    return cost;
}

namespace
{

// Chroma residue of one component in 256-bit lanes, two rows at a time with
// their 4x4 halves regrouped by block; the DCs (sums wrapping in 16 bits,
// in any order) by three pairwise additions.
[[gnu::target("avx2")]] void ChromaResidueAvx2(const uint8_t* src, uint32_t strideC,
                                               const uint8_t* pred, const int16_t* resPred,
                                               int16_t (*coef)[16], int16_t* dc)
{
    __m256i sum[2];
    for (int r = 0; r < 8; r += 2)
    {
        const __m128i rows = _mm_unpacklo_epi64(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + size_t(r) * strideC)),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + size_t(r + 1) * strideC)));
        __m256i v =
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(rows), _mm256_cvtepu8_epi16(LoadU(pred + 8 * r)));
        if (resPred != nullptr)
            v = _mm256_sub_epi16(
                v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(resPred + 8 * r)));
        // Row r's left half, row r + 1's left half, then the right halves.
        v = _mm256_permute4x64_epi64(v, 0xd8);
        const int k = (r >> 2) * 2;
        _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(coef[k + 1] + 4 * (r & 3)),
                             reinterpret_cast<__m128i*>(coef[k] + 4 * (r & 3)), v);
        sum[r >> 2] = (r & 2) ? _mm256_add_epi16(sum[r >> 2], v) : v;
    }
    // Lanes 0 and 1 of each half: blocks 0 and 2 below, 1 and 3 above.
    __m256i h = _mm256_hadd_epi16(sum[0], sum[1]);
    h = _mm256_hadd_epi16(h, h);
    h = _mm256_hadd_epi16(h, h);
    const uint32_t lo = uint32_t(_mm256_cvtsi256_si32(h));
    const uint32_t hi = uint32_t(_mm_cvtsi128_si32(_mm256_extracti128_si256(h, 1)));
    dc[0] = int16_t(lo);
    dc[1] = int16_t(hi);
    dc[2] = int16_t(lo >> 16);
    dc[3] = int16_t(hi >> 16);
}

// The residue in 256-bit lanes: a luma row at a time, its left eight in the
// left 8x8 block and its right eight in the right one.
[[gnu::target("avx2")]] void GetResidueAvx2(const uint8_t* srcY, const uint8_t* srcCb,
                                            const uint8_t* srcCr, uint32_t strideY,
                                            uint32_t strideC, QelH264EncSlice* slice,
                                            bool residualPrediction)
{
    QelSlice& s = slice->core;
    for (int half = 0; half < 2; half++)
    {
        const uint8_t* src = srcY + size_t(8 * half) * strideY;
        const uint8_t* pred = s.predY + 128 * half;
        const int16_t* resPred = s.resPredY + 128 * half;
        int16_t* left = s.coefEncY[2 * half];
        int16_t* right = s.coefEncY[2 * half + 1];
#pragma GCC unroll 8
        for (int r = 0; r < 8; r++)
        {
            __m256i v = _mm256_sub_epi16(_mm256_cvtepu8_epi16(LoadU(src + size_t(r) * strideY)),
                                         _mm256_cvtepu8_epi16(LoadU(pred + 16 * r)));
            if (residualPrediction)
                v = _mm256_sub_epi16(
                    v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(resPred + 16 * r)));
            _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(right + 8 * r),
                                 reinterpret_cast<__m128i*>(left + 8 * r), v);
        }
    }
    ChromaResidueAvx2(srcCb, strideC, s.predU, residualPrediction ? s.resPredU : nullptr,
                      s.coefEncU, slice->dcCb);
    ChromaResidueAvx2(srcCr, strideC, s.predV, residualPrediction ? s.resPredV : nullptr,
                      s.coefEncV, slice->dcCr);
}

} // namespace

void QelGetResidue_(const uint8_t* srcY, const uint8_t* srcCb, const uint8_t* srcCr,
                    uint32_t strideY, uint32_t strideC, QelH264EncSlice* slice,
                    uint8_t residualPrediction)
{
    if (g_wide4x4.load(std::memory_order_relaxed))
    {
        GetResidueAvx2(srcY, srcCb, srcCr, strideY, strideC, slice, residualPrediction != 0);
        return;
    }
    QelSlice& s = slice->core;
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 16; r++)
    {
        const __m128i src = LoadU(srcY + size_t(r) * strideY), pred = LoadU(s.predY + 16 * r);
        __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(src, zero), _mm_unpacklo_epi8(pred, zero));
        __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(src, zero), _mm_unpackhi_epi8(pred, zero));
        if (residualPrediction)
        {
            lo = _mm_sub_epi16(lo, LoadU(s.resPredY + 16 * r));
            hi = _mm_sub_epi16(hi, LoadU(s.resPredY + 16 * r + 8));
        }
        StoreU(s.coefEncY[(r >> 3) * 2] + 8 * (r & 7), lo);
        StoreU(s.coefEncY[(r >> 3) * 2 + 1] + 8 * (r & 7), hi);
    }
    const auto chroma = [&](const uint8_t* src, const uint8_t* pred, const int16_t* resPred,
                            int16_t(*coef)[16], int16_t* dc)
    {
        for (int r = 0; r < 8; r++)
        {
            __m128i v = _mm_sub_epi16(Widen8(src + size_t(r) * strideC), Widen8(pred + 8 * r));
            if (residualPrediction)
                v = _mm_sub_epi16(v, LoadU(resPred + 8 * r));
            Store4(coef[(r >> 2) * 2] + 4 * (r & 3), v);
            Store4(coef[(r >> 2) * 2 + 1] + 4 * (r & 3), _mm_srli_si128(v, 8));
        }
        for (int k = 0; k < 4; k++)
            dc[k] = LaneSum(_mm_add_epi16(LoadU(coef[k]), LoadU(coef[k] + 8)));
    };
    chroma(srcCb, s.predU, s.resPredU, s.coefEncU, slice->dcCb);
    chroma(srcCr, s.predV, s.resPredV, s.coefEncV, slice->dcCr);
}

void QelTransQuant_(QelH264EncSlice* slice, uint32_t qpY, uint32_t qpC, uint8_t intraRounding,
                    const uint8_t* transform8x8, uint8_t coeffZeroing)
{
    QelSlice& s = slice->core;
    const bool wide = g_wide4x4.load(std::memory_order_relaxed);
    uint8_t cbpY = *transform8x8 ? TransQuantLuma8x8(s.coefEncY, qpY, intraRounding)
                   : wide        ? TransQuantLuma4x4Avx2(s.coefEncY, qpY, intraRounding)
                                 : TransQuantLuma4x4(s.coefEncY, qpY, intraRounding);

    __m128i mf[4];
    MfRows4x4(qpC, mf);
    const Rounding r = MakeRounding(qelTblQuant4x4, qpC, intraRounding);
    bool acCb = false, acCr = false;
    if (wide)
        TransQuantChromaAvx2(s.coefEncU, s.coefEncV, mf, r, qpC, intraRounding, &acCb, &acCr);
    else
    {
        acCb = TransQuantChroma(s.coefEncU, mf, r);
        acCr = TransQuantChroma(s.coefEncV, mf, r);
    }

    TransDc2x2(slice->dcCb);
    TransDc2x2(slice->dcCr);
    const __m128i dcIn = _mm_unpacklo_epi64(Load4(slice->dcCb), Load4(slice->dcCr));
    const __m128i dc = Quant8(dcIn, _mm_set1_epi16(int16_t(qelTblV[qpC % 6][0])),
                              MakeRounding(qelTblQuantDc, qpC, intraRounding));
    Store4(slice->dcCb, dc);
    Store4(slice->dcCr, _mm_srli_si128(dc, 8));
    const bool dcCoded = AnyNonZero(dc);

    if (!intraRounding && coeffZeroing)
    {
        ZeroCheapLuma(s.coefEncY, &cbpY);
        if (acCb || acCr)
        {
            // Both components are costed, Cb first.
            const bool cbZeroed = ZeroCheapChroma(s.coefEncU);
            const bool crZeroed = ZeroCheapChroma(s.coefEncV);
            acCb = acCb && !cbZeroed;
            acCr = acCr && !crZeroed;
        }
    }
    uint8_t cbpC = acCb || acCr ? 2 : dcCoded ? 1 : 0;
    if (qpY <= 17 && cbpC == 1)
    {
        const bool cbDropped = DropSingleDc(slice->dcCb);
        const bool crDropped = DropSingleDc(slice->dcCr);
        if (cbDropped && crDropped)
            cbpC = 0;
    }
    s.cbpLuma = cbpY;
    s.cbpChroma = cbpC;
}

// ---------------------------------------------------------------- reconstruction

namespace
{

// D4: dequantises the 4x4 levels at `lev` (rows levStride apart) into dq:
// the low 16 bits of level x scale, two rows per vector. Returns whether
// any dequantised value is non-zero.
inline bool Dequant4x4(const int16_t* lev, uint32_t levStride, int16_t* dq, uint32_t dqStride,
                       __m128i scale)
{
    __m128i any = _mm_setzero_si128();
    for (int i = 0; i < 4; i += 2)
    {
        const __m128i v =
            _mm_unpacklo_epi64(Load4(lev + i * levStride), Load4(lev + (i + 1) * levStride));
        const __m128i d = _mm_mullo_epi16(v, scale);
        any = _mm_or_si128(any, d);
        Store4(dq + i * dqStride, d);
        Store4(dq + (i + 1) * dqStride, _mm_srli_si128(d, 8));
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF;
}

// Rows of `rows` x `width` (4 or 8) residual samples, all equal to v.
inline void FillRows(int16_t* res, uint32_t stride, int rows, int width, int16_t v)
{
    const __m128i all = _mm_set1_epi16(v);
    for (int r = 0; r < rows; r++)
        if (width == 4)
            Store4(res + size_t(r) * stride, all);
        else
            StoreU(res + size_t(r) * stride, all);
}

// Most blocks of a coded macroblock quantise to nothing: their residual is
// zero whatever the inverse transform, so it is written, not computed.
inline void ZeroRows(int16_t* res, uint32_t stride, int rows, int width)
{
    FillRows(res, stride, rows, width, 0);
}

// Whether any of the 8x8 levels at `lev` (rows of 8) is non-zero.
inline bool AnyLevel8x8(const int16_t* lev)
{
    __m128i any = _mm_setzero_si128();
    for (int r = 0; r < 8; r++)
        any = _mm_or_si128(any, LoadU(lev + 8 * r));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF;
}

inline void AddRows(int16_t* res, uint32_t stride, const int16_t* add, uint32_t addStride, int rows,
                    int width)
{
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < width; c += 8)
        {
            int16_t* p = res + r * stride + c;
            StoreU(p, _mm_add_epi16(LoadU(p), LoadU(add + r * addStride + c)));
        }
}

// R: rec = clip(pred + res) over rows of 16 or 8 samples.
inline void ClipAdd(const uint8_t* pred, uint32_t predStride, const int16_t* res,
                    uint32_t resStride, uint8_t* rec, uint32_t recStride, int rows, int width)
{
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < rows; r++)
    {
        const int16_t* rr = res + size_t(r) * resStride;
        uint8_t* out = rec + size_t(r) * recStride;
        if (width == 16)
        {
            const __m128i p = LoadU(pred + r * predStride);
            const __m128i lo = _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), LoadU(rr));
            const __m128i hi = _mm_adds_epi16(_mm_unpackhi_epi8(p, zero), LoadU(rr + 8));
            StoreU(out, _mm_packus_epi16(lo, hi));
        }
        else
        {
            const __m128i v = _mm_adds_epi16(Widen8(pred + r * predStride), LoadU(rr));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
        }
    }
}

#define QEL_AVX2 [[gnu::target("avx2")]] inline

// One 1-D pass of the inverse 4x4 transform across four vectors, each lane
// on its own line, as the 128-bit kernel does it.
QEL_AVX2 void InvButterfly4(__m256i& d0, __m256i& d1, __m256i& d2, __m256i& d3)
{
    const __m256i e0 = _mm256_add_epi16(d0, d2);
    const __m256i e1 = _mm256_sub_epi16(d0, d2);
    const __m256i e2 = _mm256_sub_epi16(_mm256_srai_epi16(d1, 1), d3);
    const __m256i e3 = _mm256_add_epi16(d1, _mm256_srai_epi16(d3, 1));
    d0 = _mm256_add_epi16(e0, e3);
    d1 = _mm256_add_epi16(e1, e2);
    d2 = _mm256_sub_epi16(e1, e2);
    d3 = _mm256_sub_epi16(e0, e3);
}

#undef QEL_AVX2

// Luma with the 4x4 transform, a quadrant's four blocks at once: row i of
// the quadrant's upper two blocks in the lower 128 bits, row i + 4 of the
// lower two in the upper 128 bits, as the levels lie. Every step is the
// 16-bit arithmetic of the 128-bit kernels in the same order (rowsFirst:
// the standard order), so a block without levels still comes out zero and
// every other one exactly as the kernel gives it.
[[gnu::target("avx2")]] void ReconLuma4x4Avx2(const int16_t (*lev)[64], int16_t* dqY,
                                              uint32_t dqStrideY, int16_t* resY,
                                              uint32_t resStrideY, uint32_t qpY, bool rowsFirst)
{
    const __m128i scale = LoadU(qelTblInvV4x4AllQp[qpY]);
    const __m256i even = _mm256_broadcastsi128_si256(_mm_unpacklo_epi64(scale, scale));
    const __m256i odd = _mm256_broadcastsi128_si256(_mm_unpackhi_epi64(scale, scale));
    const __m256i round = _mm256_set1_epi16(32);
    for (uint32_t n = 0; n < 4; n++)
    {
        const uint32_t x = 8 * (n & 1), y = 8 * (n >> 1);
        int16_t* dq = dqY + y * dqStrideY + x;
        int16_t* res = resY + y * resStrideY + x;
        __m256i v[4];
        __m256i any = _mm256_setzero_si256();
        for (int i = 0; i < 4; i++)
        {
            v[i] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(lev[n] + 32 + 8 * i),
                                       reinterpret_cast<const __m128i*>(lev[n] + 8 * i));
            any = _mm256_or_si256(any, v[i]);
        }
        if (_mm256_testz_si256(any, any))
        {
            // Most quadrants hold no level at all.
            const __m128i zero = _mm_setzero_si128();
            for (int r = 0; r < 8; r++)
            {
                StoreU(dq + r * dqStrideY, zero);
                StoreU(res + r * resStrideY, zero);
            }
            continue;
        }
        for (int i = 0; i < 4; i++)
        {
            v[i] = _mm256_mullo_epi16(v[i], (i & 1) ? odd : even);
            _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(dq + (i + 4) * dqStrideY),
                                 reinterpret_cast<__m128i*>(dq + i * dqStrideY), v[i]);
        }
        if (rowsFirst)
            Transpose4Pair(v);
        InvButterfly4(v[0], v[1], v[2], v[3]);
        Transpose4Pair(v);
        InvButterfly4(v[0], v[1], v[2], v[3]);
        if (!rowsFirst)
            Transpose4Pair(v);
        for (int i = 0; i < 4; i++)
        {
            const __m256i r = _mm256_srai_epi16(_mm256_add_epi16(v[i], round), 6);
            _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(res + (i + 4) * resStrideY),
                                 reinterpret_cast<__m128i*>(res + i * resStrideY), r);
        }
    }
}

void ReconLuma(int16_t* dqY, uint32_t dqStrideY, int16_t* resY, uint32_t resStrideY,
               QelH264EncSlice* slice, uint32_t qpY, bool transform8x8)
{
    QelSlice& s = slice->core;
    if (!transform8x8 && g_wide4x4.load(std::memory_order_relaxed))
    {
        // The plain kernels are left to their own path.
        const bool rowsFirst = s.invTrans4x4Fn == QelInvTrans4x4_SSE_;
        if (rowsFirst || s.invTrans4x4Fn == QelInvTrans4x4_SSE_Err_)
        {
            ReconLuma4x4Avx2(s.coefEncY, dqY, dqStrideY, resY, resStrideY, qpY, rowsFirst);
            return;
        }
    }
    // Most quadrants hold no level at all: their dequantised values and
    // their residual are zero, written without going through them.
    uint32_t coded = 0;
    for (uint32_t n = 0; n < 4; n++)
        if (AnyLevel8x8(s.coefEncY[n]))
            coded |= 1u << n;
        else
        {
            const uint32_t x = 8 * (n & 1), y = 8 * (n >> 1);
            ZeroRows(dqY + y * dqStrideY + x, dqStrideY, 8, 8);
            ZeroRows(resY + y * resStrideY + x, resStrideY, 8, 8);
        }
    if (transform8x8)
    {
        for (int n = 0; n < 4; n++)
        {
            if (!(coded & (1u << n)))
                continue;
            const uint32_t x = 8 * (n & 1), y = 8 * (n >> 1);
            int16_t* dq = dqY + y * dqStrideY + x;
            QelDequant8x8_SSE2_(s.coefEncY[n], 8, dq, dqStrideY, qpY);
            QelInvTrans8x8_SSE2_(dq, dqStrideY, resY + y * resStrideY + x, resStrideY);
        }
        return;
    }
    const __m128i scale = LoadU(qelTblInvV4x4AllQp[qpY]);
    for (int b = 0; b < 16; b++)
    {
        if (!(coded & (1u << (b >> 2))))
            continue;
        const uint32_t x = QelTblOffsetBlk[b].x, y = QelTblOffsetBlk[b].y;
        int16_t* dq = dqY + y * dqStrideY + x;
        if (Dequant4x4(s.coefEncY[b >> 2] + tblOffsetRes[b & 3], 8, dq, dqStrideY, scale))
            s.invTrans4x4Fn(dq, dqStrideY, resY + y * resStrideY + x, resStrideY);
        else
            ZeroRows(resY + y * resStrideY + x, resStrideY, 4, 4);
    }
}

void ReconChroma(const int16_t (*lev)[16], const int16_t* dcLevels, int16_t* dqDc, int16_t* dq,
                 uint32_t dqStride, int16_t* res, uint32_t resStride, QelH264EncSlice* slice,
                 uint32_t qpC)
{
    // A component without levels (most are) is zero throughout.
    __m128i any = Load4(dcLevels);
    for (int k = 0; k < 4; k++)
        any = _mm_or_si128(any, _mm_or_si128(LoadU(lev[k]), LoadU(lev[k] + 8)));
    if (!AnyNonZero(any))
    {
        memset(dqDc, 0, 4 * sizeof(dqDc[0]));
        ZeroRows(dq, dqStride, 8, 8);
        ZeroRows(res, resStride, 8, 8);
        return;
    }
    // The scale commutes with the 2x2 transform: scaling, transform, >> 1.
    QelDequantInvTrans2x2Dc_(dcLevels, dqDc, qpC);
    const __m128i scale = LoadU(qelTblInvV4x4AllQp[qpC]);
    for (int k = 0; k < 4; k++)
    {
        const uint32_t x = 4 * (k & 1), y = 4 * (k >> 1);
        int16_t* d = dq + y * dqStride + x;
        const bool ac = Dequant4x4(lev[k], 4, d, dqStride, scale);
        // The level at the DC position is not the block's DC: that comes from
        // the 2x2 transform.
        d[0] = dqDc[k];
        // Chroma blocks rarely keep AC levels: with the DC alone, both passes
        // of the inverse transform (either order) spread it unchanged, and
        // every sample is (DC + 32) >> 6. Near the top of the 16-bit range
        // the kernels round differently: those go through the kernel.
        if (ac || d[0] > INT16_MAX - 32)
            slice->core.invTrans4x4Fn(d, dqStride, res + y * resStride + x, resStride);
        else
            FillRows(res + y * resStride + x, resStride, 4, 4, int16_t((d[0] + 32) >> 6));
    }
}

// Whether the macroblock holds no level at all, luma, chroma AC or DC.
bool NoLevels(const QelH264EncSlice* slice)
{
    const QelSlice& s = slice->core;
    __m128i any = _mm_unpacklo_epi64(Load4(slice->dcCb), Load4(slice->dcCr));
    for (const auto& block : s.coefEncY)
        for (int i = 0; i < 64; i += 8)
            any = _mm_or_si128(any, LoadU(block + i));
    for (int k = 0; k < 4; k++)
        any = _mm_or_si128(
            any, _mm_or_si128(_mm_or_si128(LoadU(s.coefEncU[k]), LoadU(s.coefEncU[k] + 8)),
                              _mm_or_si128(LoadU(s.coefEncV[k]), LoadU(s.coefEncV[k] + 8))));
    return !AnyNonZero(any);
}

// The prediction copied into the reconstruction, `rows` rows of `width`.
inline void CopyRows(const uint8_t* pred, uint32_t predStride, uint8_t* rec, uint32_t recStride,
                     int rows, int width)
{
    for (int r = 0; r < rows; r++)
        if (width == 16)
            StoreU(rec + size_t(r) * recStride, LoadU(pred + r * predStride));
        else
            _mm_storel_epi64(
                reinterpret_cast<__m128i*>(rec + size_t(r) * recStride),
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred + r * predStride)));
}

// What the reconstruction gives without levels and without residual
// prediction: every dequantised value and residue zero, the reconstruction
// the prediction itself (most macroblocks of a steady picture, which are
// then skipped).
void ReconWithoutLevels(int16_t* dqY, int16_t* dqCb, int16_t* dqCr, uint32_t dqStrideY,
                        uint32_t dqStrideC, int16_t* resY, int16_t* resCb, int16_t* resCr,
                        uint32_t resStrideY, uint32_t resStrideC, uint8_t* recY, uint8_t* recCb,
                        uint8_t* recCr, uint32_t recStrideY, uint32_t recStrideC,
                        QelH264EncSlice* slice)
{
    const QelSlice& s = slice->core;
    const auto zero = [](int16_t* dq, uint32_t dqStride, int16_t* res, uint32_t resStride, int n)
    {
        for (int x = 0; x < n; x += 8)
        {
            ZeroRows(dq + x, dqStride, n, 8);
            if (res != dq || resStride != dqStride)
                ZeroRows(res + x, resStride, n, 8);
        }
    };
    zero(dqY, dqStrideY, resY, resStrideY, 16);
    zero(dqCb, dqStrideC, resCb, resStrideC, 8);
    zero(dqCr, dqStrideC, resCr, resStrideC, 8);
    memset(slice->dqDcCb, 0, 4 * sizeof(slice->dqDcCb[0]));
    memset(slice->dqDcCr, 0, 4 * sizeof(slice->dqDcCr[0]));
    CopyRows(s.predY, 16, recY, recStrideY, 16, 16);
    CopyRows(s.predU, 8, recCb, recStrideC, 8, 8);
    CopyRows(s.predV, 8, recCr, recStrideC, 8, 8);
}

// Rows i and i + 4 of eight samples, widened to 16 bits.
[[gnu::target("avx2")]] inline __m256i RowPair(const uint8_t* p, uint32_t stride, int i)
{
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + size_t(i) * stride)),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + size_t(i + 4) * stride))));
}

// The forward 4x4 transforms of an 8x8 block of residues (source less
// prediction) in the luma kernel's layout: row i of the upper two 4x4
// blocks in the lower 128 bits of v[i], row i + 4 of the lower two in the
// upper 128 bits. A chroma component is such a block too.
[[gnu::target("avx2")]] inline void Fwd8x8ResidueAvx2(const uint8_t* src, uint32_t srcStride,
                                                      const uint8_t* pred, uint32_t predStride,
                                                      __m256i v[4])
{
    for (int i = 0; i < 4; i++)
        v[i] = _mm256_sub_epi16(RowPair(src, srcStride, i), RowPair(pred, predStride, i));
    Fwd4x4Pair(v);
}

// Whether the macroblock's residue (without residual prediction) comes out
// of the 4x4 transforms and the quantisers without a single level: every
// luma and chroma coefficient within its zero bound, and both components'
// 2x2 DC transforms quantising to zero. Stops at the first block that has
// a level. With no level, the zeroing rules have nothing to do.
[[gnu::target("avx2")]] bool QuantisesToNothingAvx2(const uint8_t* srcY, const uint8_t* srcCb,
                                                    const uint8_t* srcCr, uint32_t strideY,
                                                    uint32_t strideC, const QelSlice& s,
                                                    uint32_t qpY, uint32_t qpC,
                                                    uint8_t intraRounding)
{
    __m256i bound[4], v[4];
    BoundRows256(qpY, intraRounding, bound);
    for (uint32_t b = 0; b < 4; b++)
    {
        Fwd8x8ResidueAvx2(srcY + size_t(8 * (b >> 1)) * strideY + 8 * (b & 1), strideY,
                          s.predY + 128 * (b >> 1) + 8 * (b & 1), 16, v);
        if (AnyAboveBound(v, bound))
            return false;
    }
    BoundRows256(qpC, intraRounding, bound);
    alignas(16) int16_t dc[8];
    for (int c = 0; c < 2; c++)
    {
        Fwd8x8ResidueAvx2(c ? srcCr : srcCb, strideC, c ? s.predV : s.predU, 8, v);
        if (AnyAboveBound(v, bound))
            return false;
        // A block's first coefficient is the sum of its residues (wrapping
        // in 16 bits), what the 2x2 transform takes: blocks 0 and 1 in
        // lanes 0 and 4, blocks 2 and 3 in lanes 8 and 12.
        dc[4 * c + 0] = int16_t(_mm256_extract_epi16(v[0], 0));
        dc[4 * c + 1] = int16_t(_mm256_extract_epi16(v[0], 4));
        dc[4 * c + 2] = int16_t(_mm256_extract_epi16(v[0], 8));
        dc[4 * c + 3] = int16_t(_mm256_extract_epi16(v[0], 12));
        TransDc2x2(dc + 4 * c);
    }
    const __m128i levels = Quant8(_mm_load_si128(reinterpret_cast<const __m128i*>(dc)),
                                  _mm_set1_epi16(int16_t(qelTblV[qpC % 6][0])),
                                  MakeRounding(qelTblQuantDc, qpC, intraRounding));
    return !AnyNonZero(levels);
}

} // namespace

void QelRecon_(int16_t* dqY, int16_t* dqCb, int16_t* dqCr, uint32_t dqStrideY, uint32_t dqStrideC,
               int16_t* resY, int16_t* resCb, int16_t* resCr, uint32_t resStrideY,
               uint32_t resStrideC, uint8_t* recY, uint8_t* recCb, uint8_t* recCr,
               uint32_t recStrideY, uint32_t recStrideC, QelH264EncSlice* slice, uint32_t qpY,
               uint32_t qpC, uint8_t transform8x8, uint8_t addResPred)
{
    QelSlice& s = slice->core;
    if (!addResPred && NoLevels(slice))
    {
        ReconWithoutLevels(dqY, dqCb, dqCr, dqStrideY, dqStrideC, resY, resCb, resCr, resStrideY,
                           resStrideC, recY, recCb, recCr, recStrideY, recStrideC, slice);
        return;
    }
    ReconLuma(dqY, dqStrideY, resY, resStrideY, slice, qpY, transform8x8);
    ReconChroma(s.coefEncU, slice->dcCb, slice->dqDcCb, dqCb, dqStrideC, resCb, resStrideC, slice,
                qpC);
    ReconChroma(s.coefEncV, slice->dcCr, slice->dqDcCr, dqCr, dqStrideC, resCr, resStrideC, slice,
                qpC);
    if (addResPred)
    {
        AddRows(resY, resStrideY, s.resPredY, 16, 16, 16);
        AddRows(resCb, resStrideC, s.resPredU, 8, 8, 8);
        AddRows(resCr, resStrideC, s.resPredV, 8, 8, 8);
    }
    ClipAdd(s.predY, 16, resY, resStrideY, recY, recStrideY, 16, 16);
    ClipAdd(s.predU, 8, resCb, resStrideC, recCb, recStrideC, 8, 8);
    ClipAdd(s.predV, 8, resCr, resStrideC, recCr, recStrideC, 8, 8);
}

void QelTransQuantRecon_(const uint8_t* srcY, const uint8_t* srcCb, const uint8_t* srcCr,
                         uint32_t strideY, uint32_t strideC, int16_t* dqY, int16_t* dqCb,
                         int16_t* dqCr, uint32_t dqStrideY, uint32_t dqStrideC, int16_t* resY,
                         int16_t* resCb, int16_t* resCr, uint32_t resStrideY, uint32_t resStrideC,
                         uint8_t* recY, uint8_t* recCb, uint8_t* recCr, uint32_t recStrideY,
                         uint32_t recStrideC, QelH264EncSlice* slice, uint32_t qpY, uint32_t qpC,
                         uint8_t intraRounding, const uint8_t* transform8x8, uint8_t coeffZeroing,
                         uint8_t reconstruct)
{
    if (!*transform8x8 && g_wide4x4.load(std::memory_order_relaxed) &&
        QuantisesToNothingAvx2(srcY, srcCb, srcCr, strideY, strideC, slice->core, qpY, qpC,
                               intraRounding))
    {
        // Nearly every inter macroblock of a steady picture: what the steps
        // below give it, without going through them.
        QelSlice& s = slice->core;
        ZeroLevels<4 * 64>(s.coefEncY[0]);
        ZeroLevels<4 * 16>(s.coefEncU[0]);
        ZeroLevels<4 * 16>(s.coefEncV[0]);
        memset(slice->dcCb, 0, sizeof(slice->dcCb));
        memset(slice->dcCr, 0, sizeof(slice->dcCr));
        s.cbpLuma = 0;
        s.cbpChroma = 0;
        if (reconstruct)
            ReconWithoutLevels(dqY, dqCb, dqCr, dqStrideY, dqStrideC, resY, resCb, resCr,
                               resStrideY, resStrideC, recY, recCb, recCr, recStrideY, recStrideC,
                               slice);
        return;
    }
    QelGetResidue_(srcY, srcCb, srcCr, strideY, strideC, slice, 0);
    QelTransQuant_(slice, qpY, qpC, intraRounding, transform8x8, coeffZeroing);
    if (!reconstruct)
        return;
    QelRecon_(dqY, dqCb, dqCr, dqStrideY, dqStrideC, resY, resCb, resCr, resStrideY, resStrideC,
              recY, recCb, recCr, recStrideY, recStrideC, slice, qpY, qpC, *transform8x8, 0);
}

// ---------------------------------------------------------------- rate-distortion cost

double QelTransQuantGetRDCost(const QelH264EncSlice* slice, uint8_t transform8x8, uint32_t qp,
                              const uint8_t* src, uint32_t srcStride, const uint8_t* rec,
                              uint32_t recStride)
{
    // Four 8x8 or sixteen 4x4 SADs add up to the same distortion.
    (void)transform8x8;
    __m128i sad = _mm_setzero_si128();
    for (int r = 0; r < 16; r++)
        sad = _mm_add_epi64(sad, _mm_sad_epu8(LoadU(src + size_t(r) * srcStride),
                                              LoadU(rec + size_t(r) * recStride)));
    const double distortion =
        double(_mm_cvtsi128_si32(sad) + _mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
    const QelSlice& s = slice->core;
    if (s.cbpLuma == 0)
        return distortion;
    uint16_t nonZero = 0, magnitude = 0, trailing = 0;
    for (const auto& block : s.coefEncY)
    {
        bool seen = false;
        for (int i = 63; i >= 0; i--)
        {
            const int16_t v = block[kScan8x8[i]];
            if (v)
            {
                nonZero++;
                magnitude = uint16_t(magnitude + std::abs(int(v)));
                seen = true;
            }
            else if (!seen)
                trailing++;
        }
    }
    const uint16_t zeros = uint16_t(256 - nonZero - trailing);
    const double rate = 0.125 * zeros + 1.228 * magnitude + 3.802 * nonZero;
    return distortion + QelTblLambda[qp] * rate;
}
