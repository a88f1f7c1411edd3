// Quantisation tables, the plain forward transforms and quantisers, the
// combined helpers and the family's kernel pointers.
#include <cstdlib>

#include "QelCodecKernelsInternal.h"
#include "QelFwdTrans.h"
#include "QelH264CodecCommon.h"
#include "QelTransformInternal.h"
#include "SDK/Qel/Os/QelProcessor.h"

using qel_codec::Get;
using qel_codec::Install;

namespace
{

// MF of the 4x4 block: both coordinates even, both odd, mixed.
constexpr int32_t kMf4x4[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                  {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
// MF of the 8x8 block by the six position classes of normAdjust8x8.
constexpr int16_t kMf8x8[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};

// Returns the column of kMf4x4 for position (i, j): (0,2) gives 0, (1,3) gives 1 and (0,1) gives
// 2. The numbering must match the column order of that table.
constexpr int Class4x4(int i, int j)
{
    return (i % 2 == 0 && j % 2 == 0) ? 0 : (i % 2 == 1 && j % 2 == 1) ? 1 : 2;
}

// Returns the column of kMf8x8. The six cases are disjoint and symmetric in i and j, so the order
// of the tests does not affect the result; (0,6) gives 4.
constexpr int Class8x8(int i, int j)
{
    if (i % 4 == 0 && j % 4 == 0)
        return 0;
    if (i % 2 == 1 && j % 2 == 1)
        return 1;
    if (i % 4 == 2 && j % 4 == 2)
        return 2;
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return 3;
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return 4;
    // What remains is one coordinate that is 2 modulo 4 beside an odd one, such as (2,3).
    return 5;
}

// Storage behind the table references of the header. Every row length is a multiple of 16 bytes
// (the shortest, 52 values of 32 bits, is 208), so each row of the multiplier and QP tables starts
// on a 16-byte boundary, not just the first one.
struct Tables
{
    alignas(16) int32_t v[6][16];
    alignas(16) int16_t v8x8[6][64];
    alignas(16) int32_t quant4x4[4][52];
    alignas(16) int32_t quant8x8[4][52];
    alignas(16) int32_t quantDc[4][52];
    alignas(16) int16_t sign[2];
};

// Expands the compact class tables to raster order and computes the per-QP rows. It runs at
// compile time, so the tables are complete before any other static object is constructed.
constexpr Tables MakeTables()
{
    Tables t{};
    for (int m = 0; m < 6; ++m)
    {
        for (int k = 0; k < 16; ++k)
            t.v[m][k] = kMf4x4[m][Class4x4(k / 4, k % 4)];
        for (int k = 0; k < 64; ++k)
            t.v8x8[m][k] = kMf8x8[m][Class8x8(k / 8, k % 8)];
    }
    for (int qp = 0; qp < 52; ++qp)
    {
        // The shift grows by one for every 6 steps of QP, which doubles the quantiser step while
        // MF repeats with QP % 6. At QP 51 the shifts are 23 and 24, so the powers of two below
        // fit in 32 bits.
        const int32_t q4 = 15 + qp / 6, q8 = 16 + qp / 6;
        t.quant4x4[0][qp] = q4;
        t.quant8x8[0][qp] = q8;
        t.quantDc[0][qp] = q8;
        t.quant4x4[1][qp] = t.quant8x8[1][qp] = t.quantDc[1][qp] = qp % 6;
        // Rounding offsets as a fraction of 2^qbits, a sixth for inter and a third for intra: at
        // QP 0 they are 5461 and 10922. The plain quantisers compute the same values through
        // Offset, so a change here must be made there too.
        t.quant4x4[2][qp] = (1 << q4) / 6;
        t.quant4x4[3][qp] = (1 << q4) / 3;
        t.quant8x8[2][qp] = (1 << q8) / 6;
        t.quant8x8[3][qp] = (1 << q8) / 3;
        // Twice the 4x4 offsets, not the offsets of 2^qbits.
        t.quantDc[2][qp] = 2 * ((1 << q4) / 6);
        // At QP 0 this is 21844, whereas 65536 / 3 would give 21845. The plain DC quantisers
        // double the truncated offset in the same way; computing either one directly from 2^qbits
        // would make the two disagree in borderline cases.
        t.quantDc[3][qp] = 2 * ((1 << q4) / 3);
    }
    t.sign[0] = 1;
    t.sign[1] = -1;
    return t;
}

alignas(16) constexpr Tables kTables = MakeTables();

// One output of the quantiser; the plain forms take |x| in 32 bits.
inline int16_t Level(int32_t x, int32_t mf, int32_t f, int32_t qbits)
{
    // Working on the magnitude makes rounding symmetric around zero. With MF 13107, f 10922 and
    // qbits 15, x = -10 gives (131070 + 10922) >> 15 = 4, returned as -4. The largest product,
    // 32768 * 20972 plus the offset, still fits in 32 signed bits.
    const int32_t level = (std::abs(x) * mf + f) >> qbits;
    return int16_t(level * tblSign[uint32_t(x) >> 31]);
}

// The share of one level in the non-zero word: 0x81 is a count of 1 plus the marker bit 7. Shares
// can simply be added, since only one position passes `first` and even 64 levels sum to 0xC0
// without carrying into bit 7.
inline uint32_t Count(int16_t level, bool first)
{
    return level == 0 ? 0u : first ? 0x81u : 1u;
}

// The quantiser over an n x n block whose MF comes from `mf`(i, j).
template <int N, typename Mf>
void QuantBlock(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride, Mf mf,
                int32_t f, int32_t qbits, uint32_t* nonZero)
{
    uint32_t word = 0;
    for (int i = 0; i < N; ++i, src += srcStride, dst += dstStride)
        for (int j = 0; j < N; ++j)
        {
            // Each source value is read before its own position is written and is not needed
            // again, which is what lets src and dst be the same block, provided the strides are
            // equal.
            dst[j] = Level(src[j], mf(i, j), f, qbits);
            word += Count(dst[j], i == 0 && j == 0);
        }
    *nonZero = word;
}

// 2^qbits / d for the plain quantisers, which derive their offsets from QP.
inline int32_t Offset(int32_t qbits, uint32_t intra)
{
    // Truncating division, like that of the tables: 32768 gives 5461 for inter and 10922 for
    // intra.
    return (int32_t(1) << qbits) / (intra ? 3 : 6);
}

// Bits of the 4x4 block k (luma4x4BlkIdx) in a luma macroblock laid out as
// four 8x8 blocks of stride 8.
inline int16_t* LumaBlock(int16_t* residual, int k)
{
    // Bits 2 and 3 of k choose the 8x8 block (64 values), bit 1 its lower half (4 rows of 8) and
    // bit 0 its right half. Block 7 starts at 64 + 32 + 4 = 100.
    return residual + 64 * (k >> 2) + 32 * ((k >> 1) & 1) + 4 * (k & 1);
}

} // namespace

// References to the fields of kTables, so other files see arrays with their full dimensions while
// a single copy of the data exists.
const int32_t (&qelTblV)[6][16] = kTables.v;
const int16_t (&qelTblV8x8)[6][64] = kTables.v8x8;
const int32_t (&qelTblQuant4x4)[4][52] = kTables.quant4x4;
const int32_t (&qelTblQuant8x8)[4][52] = kTables.quant8x8;
const int32_t (&qelTblQuantDc)[4][52] = kTables.quantDc;
const int16_t (&tblSign)[2] = kTables.sign;

// The pointers start at the plain forms, so the AUTO functions work before QelFwdTransKernelsInit_
// has run and on processors without the vector instructions.
std::atomic<QelFwdTransFn> trans4x4Fn{QelTrans4x4_C_};
std::atomic<QelFwdTransFn> trans8x8Fn{QelTrans8x8_C_};
std::atomic<QelQuantFn> quant4x4Fn{QelQuant4x4_C_};
std::atomic<QelQuantFn> quant8x8Fn{QelQuant8x8_C_};
std::atomic<QelQuantDcFn> quant4x4DcFn{QelQuant4x4Dc_C_};
std::atomic<QelQuant2x2DcFn> quant2x2DcFn{QelQuant2x2Dc_C_};
std::atomic<QelTransQuantLumaFn> transquantLumaFn{QelTransQuantLuma_C_};
std::atomic<QelTransQuantChromaFn> transquantChromaFn{QelTransQuantChroma_C_};
std::atomic<QelZeroCoefChromaFn> zeroCoefChromaFn{QelZeroCoefChroma_C_};

// Replaces the plain kernels by vector forms, one pointer at a time. A call made meanwhile may
// meet a mixture of both, so each vector form must agree with its plain form for the residuals the
// encoder produces.
void QelFwdTransKernelsInit_()
{
    if (QelProcessorHasSse())
        Install<QelFwdTransFn>(trans4x4Fn, QelTrans4x4_SSE_);
    if (QelProcessorHasSse2())
    {
        Install<QelFwdTransFn>(trans8x8Fn, QelTrans8x8_SSE2_);
        Install<QelQuantFn>(quant4x4Fn, QelQuant4x4_SSE2_);
        Install<QelQuantFn>(quant8x8Fn, QelQuant8x8_SSE2_);
        Install<QelQuantDcFn>(quant4x4DcFn, QelQuant4x4Dc_SSE2_);
        Install<QelQuant2x2DcFn>(quant2x2DcFn, QelQuant2x2Dc_SSE2_);
        Install<QelTransQuantLumaFn>(transquantLumaFn, QelTransQuantLuma_SSE2_);
        Install<QelTransQuantChromaFn>(transquantChromaFn, QelTransQuantChroma_SSE2_);
        Install<QelZeroCoefChromaFn>(zeroCoefChromaFn, QelZeroCoefChroma_SSE2_);
    }
}

// Applies the same butterfly to columns and then rows. A block filled with 10 becomes 40 across
// the first row after the columns and 160 at (0,0) after the rows, with zeros elsewhere.
void QelTrans4x4_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    auto butterfly = [](int32_t x0, int32_t x1, int32_t x2, int32_t x3, int16_t* out, size_t step)
    {
        // Outputs 0 and 2 come from the sums, 1 and 3 from the differences. One pass enlarges a
        // value at most 6 times, so residuals of 255 stay within 255 * 36 = 9180 after both.
        const int32_t s03 = x0 + x3, s12 = x1 + x2, d03 = x0 - x3, d12 = x1 - x2;
        out[0] = int16_t(s03 + s12);
        out[step] = int16_t(2 * d03 + d12);
        out[2 * step] = int16_t(s03 - s12);
        out[3 * step] = int16_t(d03 - 2 * d12);
    };
    // The column pass goes to a buffer, so the whole source has been read before the first write
    // to dst; in-place calls depend on this.
    int16_t t[16];
    for (int j = 0; j < 4; ++j)
        butterfly(src[j], src[srcStride + j], src[2 * srcStride + j], src[3 * srcStride + j], t + j,
                  4);
    for (int i = 0; i < 4; ++i)
    {
        const int16_t* row = t + 4 * i;
        butterfly(row[0], row[1], row[2], row[3], dst + i * dstStride, 1);
    }
}

void QelTrans8x8_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    // One 8-point butterfly in 32 bits; the outputs are stored as 16 bits.
    auto butterfly = [](const int32_t p[8], int16_t* out, size_t step)
    {
        // Sums of mirrored inputs feed the even outputs and differences feed the odd ones. The
        // shifts round towards minus infinity, so a vector form has to shift the same intermediate
        // terms to match bit for bit.
        const int32_t a0 = p[0] + p[7], a1 = p[1] + p[6], a2 = p[2] + p[5], a3 = p[3] + p[4];
        const int32_t b0 = a0 + a3, b1 = a1 + a2, b2 = a0 - a3, b3 = a1 - a2;
        const int32_t a4 = p[0] - p[7], a5 = p[1] - p[6], a6 = p[2] - p[5], a7 = p[3] - p[4];
        const int32_t b4 = a5 + a6 + (a4 >> 1) + a4;
        const int32_t b5 = a4 - a7 - ((a6 >> 1) + a6);
        const int32_t b6 = a4 + a7 - ((a5 >> 1) + a5);
        const int32_t b7 = a5 - a6 + (a7 >> 1) + a7;
        const int32_t o[8] = {b0 + b1, b4 + (b7 >> 2), b2 + (b3 >> 1), b5 + (b6 >> 2),
                              b0 - b1, b6 - (b5 >> 2), (b2 >> 1) - b3, (b4 >> 2) - b7};
        for (int k = 0; k < 8; ++k)
            out[k * step] = int16_t(o[k]);
    };
    int16_t t[64];
    int32_t p[8];
    // Rows have to come first: the shifts drop low bits, so exchanging the passes can change the
    // result, unlike in the 4x4 transform. Eight equal values of 10 leave 80 in the first output
    // and zeros in the others.
    for (int i = 0; i < 8; ++i)
    {
        for (int k = 0; k < 8; ++k)
            p[k] = src[i * srcStride + k];
        butterfly(p, t + 8 * i, 1);
    }
    // By now t holds the entire row pass, so writing dst is harmless even when it is the source
    // block.
    for (int j = 0; j < 8; ++j)
    {
        for (int k = 0; k < 8; ++k)
            p[k] = t[8 * k + j];
        butterfly(p, dst + j, dstStride);
    }
}

void QelTrans4x4Dc_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    // Columns, then rows halved.
    using qel_transform::Hadamard4;
    int16_t t[16];
    int32_t f[4];
    for (int j = 0; j < 4; ++j)
    {
        Hadamard4(src[j], src[srcStride + j], src[2 * srcStride + j], src[3 * srcStride + j], f);
        for (int k = 0; k < 4; ++k)
            t[4 * k + j] = int16_t(f[k]);
    }
    for (int i = 0; i < 4; ++i)
    {
        Hadamard4(t[4 * i], t[4 * i + 1], t[4 * i + 2], t[4 * i + 3], f);
        // The halving must happen in 32 bits, before the narrowing. Residuals of 255 give DC
        // values of 4080 and column sums of 16320; the row sum 65280 exceeds 16 bits, but its
        // half, 32640, fits.
        for (int k = 0; k < 4; ++k)
            dst[i * dstStride + k] = int16_t(f[k] >> 1);
    }
}

void QelTrans2x2Dc_(const int16_t* src, int16_t* dst)
{
    // All four inputs are read before the first output is written, because QelTransQuant2x2Dc
    // passes the same block as src and dst.
    const int32_t c0 = src[0], c1 = src[1], c2 = src[2], c3 = src[3];
    dst[0] = int16_t(c0 + c1 + c2 + c3);
    dst[1] = int16_t(c0 - c1 + c2 - c3);
    dst[2] = int16_t(c0 + c1 - c2 - c3);
    dst[3] = int16_t(c0 - c1 - c2 + c3);
}

// Takes qbits and f from QP directly and only MF from the tables. At QP 28, qbits is 19 and MF at
// (0,0) is 8192, so an intra value of -100 gives (819200 + 174762) >> 19 = 1, stored as -1.
void QelQuant4x4_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                    uint32_t qp, uint32_t intra, uint32_t* nonZero)
{
    const int32_t qbits = 15 + int32_t(qp / 6);
    const int32_t* mf = qelTblV[qp % 6];
    QuantBlock<4>(
        src, srcStride, dst, dstStride, [mf](int i, int j) { return mf[4 * i + j]; },
        Offset(qbits, intra), qbits, nonZero);
}

void QelQuant8x8_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                    uint32_t qp, uint32_t intra, uint32_t* nonZero)
{
    // One bit more than the 4x4 shift, to go with the multipliers of kMf8x8; the two belong
    // together.
    const int32_t qbits = 16 + int32_t(qp / 6);
    const int16_t* mf = qelTblV8x8[qp % 6];
    QuantBlock<8>(
        src, srcStride, dst, dstStride, [mf](int i, int j) { return int32_t(mf[8 * i + j]); },
        Offset(qbits, intra), qbits, nonZero);
}

void QelQuant4x4Dc_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                      uint32_t qp, uint32_t* nonZero)
{
    // Every DC value uses the multiplier of position (0,0), since each one was the (0,0)
    // coefficient of its own 4x4 block. At QP 0 the offset is 21844 and the shift 16, so 3 becomes
    // 0 and 4 becomes 1.
    const int32_t mf = qelTblV[qp % 6][0];
    QuantBlock<4>(
        src, srcStride, dst, dstStride, [mf](int, int) { return mf; },
        2 * Offset(15 + int32_t(qp / 6), 1), 16 + int32_t(qp / 6), nonZero);
}

void QelQuant2x2Dc_C_(const int16_t* src, int16_t* dst, uint32_t qp, uint32_t intra,
                      uint32_t* nonZero)
{
    // The four values as a 2x2 block of stride 2.
    const int32_t mf = qelTblV[qp % 6][0];
    // Same multiplier and shift as the luma DC, but the offset follows `intra`. With N = 2 the
    // marker bit stands for the first of the four values.
    QuantBlock<2>(
        src, 2, dst, 2, [mf](int, int) { return mf; }, 2 * Offset(15 + int32_t(qp / 6), intra),
        16 + int32_t(qp / 6), nonZero);
}

void QelTransQuantLuma_C_(int16_t* residual, uint32_t qp, uint32_t intra, uint8_t* cbp)
{
    *cbp = 0;
    for (int k = 0; k < 16; ++k)
    {
        int16_t* block = LumaBlock(residual, k);
        uint32_t nonZero;
        QelTrans4x4_C_(block, 8, block, 8);
        QelQuant4x4_C_(block, 8, block, 8, qp, intra, &nonZero);
        // The DC counts here too: a block whose only level is at (0,0) gives 0x81 and sets its
        // bit. Block 13 belongs to 8x8 block 3 and sets 0x08.
        if (nonZero != 0)
            *cbp = uint8_t(*cbp | (1u << (k >> 2)));
    }
}

void QelTransQuantChroma_C_(int16_t* residual, uint32_t qp, uint32_t intra, uint8_t* cbFlag,
                            uint8_t* crFlag)
{
    for (int k = 0; k < 8; ++k)
    {
        int16_t* block = residual + 16 * k;
        uint32_t nonZero;
        QelTrans4x4_C_(block, 4, block, 4);
        // The (0,0) coefficient is quantised with the rest, so its transformed value is lost after
        // this call. In the test below, 0x81 (DC alone) compares 1 > 1 and leaves the flag, while
        // 0x83 compares 3 > 1 and sets it.
        QelQuant4x4_C_(block, 4, block, 4, qp, intra, &nonZero);
        // Levels outside (0,0): the count without the DC's.
        if ((nonZero & 0x7f) > (nonZero >> 7))
            *(k < 4 ? cbFlag : crFlag) = 2;
    }
}

// Removes chroma DC that amounts to at most a single level of 1 or -1. The two components are
// judged separately, but the flag is cleared only when neither keeps anything; otherwise it stays
// as the caller left it.
void QelZeroCoefChroma_C_(int16_t* dc, uint8_t* flag)
{
    bool dropped[2];
    for (int c = 0; c < 2; ++c)
    {
        int16_t* group = dc + 4 * c;
        int32_t sum = 0;
        // Magnitudes are summed so that opposite signs cannot cancel: 1, -1, 0, 0 sums to 2 and is
        // kept, while 0, -1, 0, 0 is zeroed. A group already zero also counts as dropped.
        for (int k = 0; k < 4; ++k)
            sum += std::abs(int32_t(group[k]));
        dropped[c] = sum <= 1;
        if (dropped[c])
            for (int k = 0; k < 4; ++k)
                group[k] = 0;
    }
    if (dropped[0] && dropped[1])
        *flag = 0;
}

// Names the vector kernels directly instead of going through the pointers, so it requires a
// processor with SSE2 whatever has been installed. The same holds for the three combined helpers
// that follow.
void QelTransQuant4x4_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                       uint32_t qp, uint32_t intra, uint32_t* nonZero)
{
    QelTrans4x4_SSE_(src, srcStride, dst, dstStride);
    // The transform has left its coefficients in dst, so the quantiser runs in place there; src
    // keeps its residuals unless it is the same block.
    QelQuant4x4_SSE2_(dst, dstStride, dst, dstStride, qp, intra, nonZero);
}

void QelTransQuant8x8_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                       uint32_t qp, uint32_t intra, uint32_t* nonZero)
{
    QelTrans8x8_SSE2_(src, srcStride, dst, dstStride);
    QelQuant8x8_SSE2_(dst, dstStride, dst, dstStride, qp, intra, nonZero);
}

void QelTransQuant4x4Dc_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp, uint32_t* nonZero)
{
    // This transform has just the plain form; only the quantiser is a vector kernel.
    QelTrans4x4Dc_(src, srcStride, dst, dstStride);
    QelQuant4x4Dc_SSE2_(dst, dstStride, dst, dstStride, qp, nonZero);
}

void QelTransQuant2x2Dc_(const int16_t* src, int16_t* dst, uint32_t qp, uint32_t intra,
                         uint32_t* nonZero)
{
    QelTrans2x2Dc_(src, dst);
    QelQuant2x2Dc_SSE2_(dst, dst, qp, intra, nonZero);
}

// Source and destination share one stride here, the condition under which both kernels may work in
// place.
void QelTransQuant4x4(int16_t* block, size_t stride, uint32_t qp, uint32_t intra, uint32_t* nonZero)
{
    QelTransQuant4x4_(block, stride, block, stride, qp, intra, nonZero);
}

void QelTransQuant4x4Dc(int16_t* block, size_t stride, uint32_t qp, uint32_t* nonZero)
{
    QelTransQuant4x4Dc_(block, stride, block, stride, qp, nonZero);
}

void QelTransQuant2x2Dc(int16_t* block, uint32_t qp, uint32_t intra, uint32_t* nonZero)
{
    QelTransQuant2x2Dc_(block, block, qp, intra, nonZero);
}

// Only the pointers change places, no coefficients are copied; other copies of either pointer keep
// addressing the old buffer.
void QelSwapPtrsInt16(int16_t** a, int16_t** b)
{
    int16_t* t = *a;
    *a = *b;
    *b = t;
}

// This and the other AUTO forms go through the family's pointer on each call, so they pick up a
// vector kernel as soon as it has been installed.
void QelTrans4x4_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    Get(trans4x4Fn)(src, srcStride, dst, dstStride);
}

void QelTrans8x8_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    Get(trans8x8Fn)(src, srcStride, dst, dstStride);
}

void QelQuant4x4_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                       uint32_t qp, uint32_t intra, uint32_t* nonZero)
{
    Get(quant4x4Fn)(src, srcStride, dst, dstStride, qp, intra, nonZero);
}

void QelQuant8x8_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                       uint32_t qp, uint32_t intra, uint32_t* nonZero)
{
    Get(quant8x8Fn)(src, srcStride, dst, dstStride, qp, intra, nonZero);
}

void QelQuant4x4Dc_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp, uint32_t* nonZero)
{
    Get(quant4x4DcFn)(src, srcStride, dst, dstStride, qp, nonZero);
}

void QelQuant2x2Dc_AUTO_(const int16_t* src, int16_t* dst, uint32_t qp, uint32_t intra,
                         uint32_t* nonZero)
{
    Get(quant2x2DcFn)(src, dst, qp, intra, nonZero);
}

void QelTransQuantLuma_AUTO_(int16_t* residual, uint32_t qp, uint32_t intra, uint8_t* cbp)
{
    Get(transquantLumaFn)(residual, qp, intra, cbp);
}

// The installed form decides whether old flag values survive, so a caller that clears both flags
// first gets the same answer from either one.
void QelTransQuantChroma_AUTO_(int16_t* residual, uint32_t qp, uint32_t intra, uint8_t* cbFlag,
                               uint8_t* crFlag)
{
    Get(transquantChromaFn)(residual, qp, intra, cbFlag, crFlag);
}

void QelZeroCoefChroma_AUTO_(int16_t* dc, uint8_t* flag)
{
    Get(zeroCoefChromaFn)(dc, flag);
}
