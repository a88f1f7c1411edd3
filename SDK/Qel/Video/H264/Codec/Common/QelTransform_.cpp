// Scale tables and the plain forms of scaling and the inverse transforms.
#include <algorithm>
#include <cstring>

#include "QelCodecKernelsInternal.h"
#include "QelH264CodecCommon.h"
#include "QelTransform.h"
#include "QelTransformInternal.h"
#include "SDK/Qel/Os/QelProcessor.h"

using qel_codec::Get;
using qel_codec::Install;

namespace
{

// normAdjust4x4(m, i, j): both even, both odd, mixed.
constexpr int16_t kNorm4x4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                    {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// normAdjust8x8(m, i, j) by the six position classes.
constexpr int16_t kNorm8x8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                    {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                    {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Sorts a position by the parity of its row and column. For m = 0, (0,2) gives 10, (1,3) gives 16
// and (0,1) gives 13.
constexpr int16_t Norm4x4(int m, int i, int j)
{
    if (i % 2 == 0 && j % 2 == 0)
        return kNorm4x4[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return kNorm4x4[m][1];
    return kNorm4x4[m][2];
}

// The six classes do not overlap, so the order of the tests does not matter. Row and column count
// only modulo 4, which is why the QP table can hold four rows for an eight-row block.
constexpr int16_t Norm8x8(int m, int i, int j)
{
    if (i % 4 == 0 && j % 4 == 0)
        return kNorm8x8[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return kNorm8x8[m][1];
    if (i % 4 == 2 && j % 4 == 2)
        return kNorm8x8[m][2];
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return kNorm8x8[m][3];
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return kNorm8x8[m][4];
    // What is left is one odd index with the other at 2 or 6, such as (1,2), which gives 24 for m
    // = 0.
    return kNorm8x8[m][5];
}

// One object, so that a single constant expression can fill all three tables. The rows are 16, 64
// and 128 bytes long, so with the aligned start every row is 16-byte aligned too.
struct Tables
{
    alignas(16) int16_t v4x4[52][8];
    alignas(16) int16_t v8x8[52][32];
    alignas(16) int16_t v8x8Base[6][64];
};

constexpr Tables MakeTables()
{
    Tables t{};
    for (int qp = 0; qp < 52; ++qp)
    {
        // k / 4 is the parity of the block row and k % 4 the column. The largest entry is 23 << 8
        // = 5888, at QP 51, so the cast to 16 bits loses nothing.
        for (int k = 0; k < 8; ++k)
            t.v4x4[qp][k] = int16_t(Norm4x4(qp % 6, k / 4, k % 4) << (qp / 6));
        // Here the largest entry is 45 << 8 = 11520, again at QP 51 and within 16 bits.
        for (int k = 0; k < 32; ++k)
            t.v8x8[qp][k] = int16_t(Norm8x8(qp % 6, k / 8, k % 8) << (qp / 6));
    }
    for (int m = 0; m < 6; ++m)
        for (int k = 0; k < 64; ++k)
            t.v8x8Base[m][k] = Norm8x8(m, k / 8, k % 8);
    return t;
}

alignas(16) constexpr Tables kTables = MakeTables();

// One 4-point butterfly of the inverse 4x4 core transform.
inline void Butterfly4(int32_t d0, int32_t d1, int32_t d2, int32_t d3, int32_t f[4])
{
    // The halves are arithmetic shifts taken before the sums, so they round down: -3 >> 1 is -2.
    // In 32 bits no sum of 16-bit inputs can overflow; narrowing is left to the caller's store.
    const int32_t e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
    f[0] = e0 + e3;
    f[1] = e1 + e2;
    f[2] = e1 - e2;
    f[3] = e0 - e3;
}

// One 8-point butterfly of the inverse 8x8 core transform.
inline void Butterfly8(const int32_t d[8], int32_t g[8])
{
    // e0, e2, e4 and e6 use the even inputs alone, e1, e3, e5 and e7 the odd ones. Each output is
    // then one even term plus or minus one odd term, and outputs k and 7 - k share the same two
    // terms.
    const int32_t e0 = d[0] + d[4];
    const int32_t e1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
    const int32_t e2 = d[0] - d[4];
    const int32_t e3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    const int32_t e4 = (d[2] >> 1) - d[6];
    const int32_t e5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
    const int32_t e6 = d[2] + (d[6] >> 1);
    const int32_t e7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    const int32_t f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2);
    const int32_t f4 = e2 - e4, f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
    g[0] = f0 + f7;
    g[1] = f2 + f5;
    g[2] = f4 + f3;
    g[3] = f6 + f1;
    g[4] = f6 - f1;
    g[5] = f4 - f3;
    g[6] = f2 - f5;
    g[7] = f0 - f7;
}

// Keeps the low 16 bits as a signed value, as a vector lane does: 40000 becomes -25536.
inline int16_t Wrap16(int32_t v)
{
    return int16_t(v);
}

// The f terms of the 8-point butterfly with every step in 16-bit lanes, as
// the vector form computes them.
inline void Butterfly8Terms16(int16_t d0, int16_t d1, int16_t d2, int16_t d3, int16_t d4,
                              int16_t d5, int16_t d6, int16_t d7, int16_t f[8])
{
    // The wraps matter most where a shift follows. If e7 comes to 40000 it is held as -25536, and
    // e7 >> 2 is then -6384 instead of 10000, which no later wrap would bring back together.
    const int16_t e0 = Wrap16(d0 + d4);
    const int16_t e1 = Wrap16(Wrap16(Wrap16(d5 - d3) - d7) - (d7 >> 1));
    const int16_t e2 = Wrap16(d0 - d4);
    const int16_t e3 = Wrap16(Wrap16(Wrap16(d1 + d7) - d3) - (d3 >> 1));
    const int16_t e4 = Wrap16((d2 >> 1) - d6);
    const int16_t e5 = Wrap16(Wrap16(Wrap16(d7 - d1) + d5) + (d5 >> 1));
    const int16_t e6 = Wrap16(d2 + (d6 >> 1));
    const int16_t e7 = Wrap16(Wrap16(Wrap16(d3 + d5) + d1) + (d1 >> 1));
    f[0] = Wrap16(e0 + e6);
    f[1] = Wrap16(e1 + (e7 >> 2));
    f[2] = Wrap16(e2 + e4);
    f[3] = Wrap16(e3 + (e5 >> 2));
    f[4] = Wrap16(e2 - e4);
    f[5] = Wrap16((e3 >> 2) - e5);
    f[6] = Wrap16(e0 - e6);
    f[7] = Wrap16(e7 - (e1 >> 2));
}

// Outputs k and 7 - k of the 8-point butterfly are f[first] +- f[second].
constexpr int kSumFirst[4] = {0, 2, 4, 6};
// For k = 1 the pair is f[2] and f[5], so output 1 is f[2] + f[5] and output 6 is f[2] - f[5], as
// in Butterfly8.
constexpr int kSumSecond[4] = {7, 5, 3, 1};

// The two passes of the 4x4 transform; rowsFirst picks the standard order.
void InvTrans4x4(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                 bool rowsFirst)
{
    // First pass along `a`, second along `b`: (step between elements of one
    // line, step between lines) in each block.
    const size_t s1 = rowsFirst ? 1 : srcStride, l1 = rowsFirst ? srcStride : 1;
    // With the columns first, t1 is the stride and m1 is 1, so line n is column n. Source and
    // destination have their own steps because their strides may differ.
    const size_t t1 = rowsFirst ? 1 : dstStride, m1 = rowsFirst ? dstStride : 1;
    int32_t f[4];
    for (int n = 0; n < 4; ++n)
    {
        const int16_t* in = src + n * l1;
        // All four inputs of a line are read before any output of that line is stored, which lets
        // the source and destination be the same block.
        Butterfly4(in[0], in[s1], in[2 * s1], in[3 * s1], f);
        int16_t* out = dst + n * m1;
        for (int k = 0; k < 4; ++k)
            out[k * t1] = int16_t(f[k]);
    }
    // Second pass across the lines of the first.
    for (int n = 0; n < 4; ++n)
    {
        // The roles of the steps are exchanged: t1 now moves from line to line and m1 along the
        // line, so each butterfly takes one value from every line of the first pass.
        int16_t* io = dst + n * t1;
        Butterfly4(io[0], io[m1], io[2 * m1], io[3 * m1], f);
        // Rounds to the nearest multiple of 64, halves upwards: 96 gives 2 and -96 gives -1. The
        // sum is 32 bits wide, so adding 32 cannot wrap.
        for (int k = 0; k < 4; ++k)
            io[k * m1] = int16_t((f[k] + 32) >> 6);
    }
}

} // namespace

// The public names are references into kTables, so no table is copied.
const int16_t (&qelTblInvV4x4AllQp)[52][8] = kTables.v4x4;
const int16_t (&qelTblInvV8x8AllQp)[52][32] = kTables.v8x8;
const int16_t (&qelTblInvV8x8)[6][64] = kTables.v8x8Base;

// Every pointer starts at a usable kernel, so none is null before QelTransformKernelsInit_ has
// run.
std::atomic<QelBlockScaleFn> dequant4x4Fn{QelDequant4x4_C_};
std::atomic<QelBlockScaleFn> dequant8x8Fn{QelDequant8x8_C_};
std::atomic<QelBlockInvTransFn> invTrans8x8Fn{QelInvTrans8x8_C_};
// The combined scalar kernel stands here rather than QelDequant8x8_C_ followed by
// QelInvTrans8x8_C_, whose results can differ from the vector path for large values.
std::atomic<QelBlockScaleFn> dequantInvTrans8x8Fn{QelDequantInvTrans8x8_C_};
std::atomic<QelCheckZeroBlksFn> checkZeroBlksInAnMbInt16Fn{QelCheckZeroBlksInAnMbInt16_C_};
// Reached only where the SSE2 kernels are in use (the decoder's fused path).
std::atomic<QelDequantInvTransAddQuadFn> dequantInvTransAdd4x4QuadFn{
    QelDequantInvTransAdd4x4Quad_SSE2_};

// Replaces the starting kernels by those the processor can run. A kernel must be installed only
// behind its own processor test, since running it elsewhere would fault.
void QelTransformKernelsInit_()
{
    if (QelProcessorHasSse2())
    {
        Install<QelBlockScaleFn>(dequant4x4Fn, QelDequant4x4_SSE2_);
        Install<QelBlockScaleFn>(dequant8x8Fn, QelDequant8x8_SSE2_);
        Install<QelBlockInvTransFn>(invTrans8x8Fn, QelInvTrans8x8_SSE2_);
        Install<QelBlockScaleFn>(dequantInvTrans8x8Fn, QelDequantInvTrans8x8_);
        Install<QelCheckZeroBlksFn>(checkZeroBlksInAnMbInt16Fn, QelCheckZeroBlksInAnMbInt16_SSE2_);
    }
    // Needs no SSE2 counterpart above, because this pointer already starts at the SSE2 form.
    if (QelProcessorHasAvx2())
        Install<QelDequantInvTransAddQuadFn>(dequantInvTransAdd4x4QuadFn,
                                             QelDequantInvTransAdd4x4Quad_AVX2_);
}

// The product is formed in 32 bits and then cut. At QP 28 the scale at (0,0) is 16 << 4 = 256, so
// level 3 gives 768, while level 200 gives 51200, stored as -14336.
void QelDequant4x4_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                      uint32_t qp)
{
    const int16_t* scale = qelTblInvV4x4AllQp[qp];
    for (int i = 0; i < 4; ++i, src += srcStride, dst += dstStride)
        for (int j = 0; j < 4; ++j)
            dst[j] = int16_t(int32_t(src[j]) * scale[(i % 2) * 4 + j]);
}

// The table omits the flat matrix weight of 16; that weight over the standard's divisor of 64
// leaves the >> 2. At QP 0 the scale at (1,1) is 18, so level 1 gives 20 >> 2 = 5 and level -1
// gives -16 >> 2 = -4.
void QelDequant8x8_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                      uint32_t qp)
{
    const int16_t* scale = qelTblInvV8x8AllQp[qp];
    for (int i = 0; i < 8; ++i, src += srcStride, dst += dstStride)
        for (int j = 0; j < 8; ++j)
            dst[j] = int16_t((int32_t(src[j]) * scale[(i % 4) * 8 + j] + 2) >> 2);
}

// A single value 5 at (0,0) comes out as 5 in all sixteen places. There is no normalising shift
// here; the >> 2 in QelDequant4x4Dc_ supplies it.
void QelInvTrans4x4Dc_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    // Hadamard rows, then columns, no rounding.
    using qel_transform::Hadamard4;
    int32_t f[4];
    for (int i = 0; i < 4; ++i)
    {
        const int16_t* in = src + i * srcStride;
        Hadamard4(in[0], in[1], in[2], in[3], f);
        int16_t* out = dst + i * dstStride;
        for (int k = 0; k < 4; ++k)
            out[k] = int16_t(f[k]);
    }
    for (int j = 0; j < 4; ++j)
    {
        int16_t* io = dst + j;
        Hadamard4(io[0], io[dstStride], io[2 * dstStride], io[3 * dstStride], f);
        for (int k = 0; k < 4; ++k)
            io[k * dstStride] = int16_t(f[k]);
    }
}

// One scale, that of position (0,0), serves all sixteen values, since each becomes the DC of a 4x4
// block. At QP 28 it is 256, so 5 gives 1282 >> 2 = 320.
void QelDequant4x4Dc_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                      uint32_t qp)
{
    const int32_t s = qelTblInvV4x4AllQp[qp][0];
    for (int i = 0; i < 4; ++i, src += srcStride, dst += dstStride)
        for (int j = 0; j < 4; ++j)
            dst[j] = int16_t((int32_t(src[j]) * s + 2) >> 2);
}

// Has no shift, unlike the luma DC scaling; the halving comes after the sums in QelInvTrans2x2Dc_.
// At QP 0 a lone level 1 becomes 10 here and then 5 in each of the four outputs.
void QelDequant2x2Dc_(const int16_t* src, int16_t* dst, uint32_t qp)
{
    const int32_t s = qelTblInvV4x4AllQp[qp][0];
    for (int k = 0; k < 4; ++k)
        dst[k] = int16_t(int32_t(src[k]) * s);
}

void QelInvTrans2x2Dc_(const int16_t* src, int16_t* dst)
{
    // All four inputs are copied first, so dst may be src. The sums are 32 bits wide, and only the
    // halved result is cut to 16.
    const int32_t c0 = src[0], c1 = src[1], c2 = src[2], c3 = src[3];
    dst[0] = int16_t((c0 + c1 + c2 + c3) >> 1);
    dst[1] = int16_t((c0 - c1 + c2 - c3) >> 1);
    dst[2] = int16_t((c0 + c1 - c2 - c3) >> 1);
    dst[3] = int16_t((c0 - c1 - c2 + c3) >> 1);
}

void QelInvTrans4x4_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    InvTrans4x4(src, srcStride, dst, dstStride, true);
}

// The pass order changes results because each >> 1 rounds down. With 32 at (0,0) and 1 at (1,2),
// the residual at (1,1) is 63 >> 6 = 0 with rows first but 64 >> 6 = 1 with columns first.
void QelInvTrans4x4_C_Err_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    InvTrans4x4(src, srcStride, dst, dstStride, false);
}

void QelInvTrans8x8_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    int32_t d[8], g[8];
    for (int i = 0; i < 8; ++i)
    {
        // The line is copied into d before its results are stored, so the transform can run in
        // place.
        for (int k = 0; k < 8; ++k)
            d[k] = src[i * srcStride + k];
        Butterfly8(d, g);
        // The row results are cut to 16 bits here, so the column pass starts from wrapped values
        // although each butterfly works in 32 bits.
        for (int k = 0; k < 8; ++k)
            dst[i * dstStride + k] = int16_t(g[k]);
    }
    for (int j = 0; j < 8; ++j)
    {
        for (int k = 0; k < 8; ++k)
            d[k] = dst[k * dstStride + j];
        Butterfly8(d, g);
        for (int k = 0; k < 8; ++k)
            dst[k * dstStride + j] = int16_t((g[k] + 32) >> 6);
    }
}

void QelDequantInvTrans4x4_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                            uint32_t qp, QelBlockInvTransFn kernel)
{
    // The plain scaling can go with any kernel, since both 4x4 scaling forms give identical
    // values. The transform then reads and writes dst, with the stride of dst on both sides.
    QelDequant4x4_C_(src, srcStride, dst, dstStride, qp);
    kernel(dst, dstStride, dst, dstStride);
}

void QelDequantInvTrans4x4NoDcDequant_(const int16_t* src, size_t srcStride, int16_t* dst,
                                       size_t dstStride, uint32_t qp, int16_t dc,
                                       QelBlockInvTransFn kernel)
{
    QelDequant4x4_C_(src, srcStride, dst, dstStride, qp);
    // Must come after the scaling, which writes (0,0) as well and would overwrite it. The level at
    // (0,0) of src therefore has no effect.
    dst[0] = dc;
    kernel(dst, dstStride, dst, dstStride);
}

void QelDequantInvTrans8x8_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                            uint32_t qp)
{
    // Calls the SSE2 kernels directly with no processor test, so the caller must know that they
    // can run.
    QelDequant8x8_SSE2_(src, srcStride, dst, dstStride, qp);
    QelInvTrans8x8_SSE2_(dst, dstStride, dst, dstStride);
}

void QelDequantInvTrans8x8_C_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                              uint32_t qp)
{
    // Scaling: the exact product, rounded, saturated to 16 bits.
    const int16_t* scale = qelTblInvV8x8AllQp[qp];
    int16_t r[8][8];
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
        {
            // At QP 51 the scale at (0,0) is 28 << 8 = 7168, so level 20 gives 35840, held at
            // 32767. Keeping the low 16 bits instead would give -29696 and break the match with
            // the vector form.
            const int32_t v = (int32_t(src[i * srcStride + j]) * scale[(i % 4) * 8 + j] + 2) >> 2;
            r[i][j] = int16_t(std::clamp(v, -32768, 32767));
        }
    // Rows, then columns; every term wraps in 16 bits. The row pass's sums
    // wrap too; the column pass forms (a +- b) >> 6 exactly.
    int16_t f[8];
    for (int i = 0; i < 8; ++i)
    {
        Butterfly8Terms16(r[i][0], r[i][1], r[i][2], r[i][3], r[i][4], r[i][5], r[i][6], r[i][7],
                          f);
        for (int k = 0; k < 4; ++k)
        {
            r[i][k] = Wrap16(f[kSumFirst[k]] + f[kSumSecond[k]]);
            r[i][7 - k] = Wrap16(f[kSumFirst[k]] - f[kSumSecond[k]]);
        }
    }
    for (int j = 0; j < 8; ++j)
    {
        Butterfly8Terms16(r[0][j], r[1][j], r[2][j], r[3][j], r[4][j], r[5][j], r[6][j], r[7][j],
                          f);
        for (int k = 0; k < 4; ++k)
        {
            // The rounding 32 joins the first term and wraps there, before the second is added.
            // The sum itself stays exact: a = 30032 and b = 10000 give 40032 >> 6 = 625, where a
            // wrapped sum would give -399. After the shift every result fits in 16 bits.
            const int32_t a = Wrap16(f[kSumFirst[k]] + 32), b = f[kSumSecond[k]];
            dst[k * dstStride + j] = int16_t((a + b) >> 6);
            dst[(7 - k) * dstStride + j] = int16_t((a - b) >> 6);
        }
    }
}

void QelDequantInvTrans4x4Dc_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                              uint32_t qp)
{
    // The transform comes before the scaling, the reverse of the chroma DC order, because the
    // rounding shift belongs to the scaling and must act on the finished sums.
    QelInvTrans4x4Dc_(src, srcStride, dst, dstStride);
    QelDequant4x4Dc_(dst, dstStride, dst, dstStride, qp);
}

void QelDequantInvTrans2x2Dc_(const int16_t* src, int16_t* dst, uint32_t qp)
{
    // Gives what QelDequant2x2Dc_ followed by QelInvTrans2x2Dc_ gives. The cut to 16 bits has to
    // precede the sums, because the >> 1 would otherwise bring a higher bit down into the result.
    const int32_t s = qelTblInvV4x4AllQp[qp][0];
    // Scaled values keep their low 16 bits, as the separate kernels do.
    const int32_t c0 = int16_t(src[0] * s), c1 = int16_t(src[1] * s);
    const int32_t c2 = int16_t(src[2] * s), c3 = int16_t(src[3] * s);
    dst[0] = int16_t((c0 + c1 + c2 + c3) >> 1);
    dst[1] = int16_t((c0 - c1 + c2 - c3) >> 1);
    dst[2] = int16_t((c0 + c1 - c2 - c3) >> 1);
    dst[3] = int16_t((c0 - c1 - c2 + c3) >> 1);
}

void QelCheckZeroBlksInAnMbInt16_C_(const int16_t* coef, size_t stride, uint8_t* flags)
{
    // The scan below stops on a non-zero flag, so the flags must be cleared first.
    memset(flags, 0, 16);
    for (int k = 0; k < 16; ++k)
    {
        // For k = 6 the block row is 1 and the block column 2, so the block starts at 4 * stride +
        // 8.
        const int16_t* block = coef + (k / 4) * 4 * stride + (k % 4) * 4;
        for (int i = 0; i < 4 && flags[k] == 0; ++i)
            for (int j = 0; j < 4; ++j)
                if (block[i * stride + j] != 0)
                {
                    flags[k] = 1;
                    // Leaves only the inner loop; the flag test in the row loop then ends the
                    // block.
                    break;
                }
    }
}

void QelDequant4x4_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp)
{
    Get(dequant4x4Fn)(src, srcStride, dst, dstStride, qp);
}

void QelDequant8x8_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                         uint32_t qp)
{
    Get(dequant8x8Fn)(src, srcStride, dst, dstStride, qp);
}

void QelDequantInvTrans8x8_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst,
                                 size_t dstStride, uint32_t qp)
{
    // Either kernel gives the same bits here, which does not hold for the separate 8x8 scaling and
    // transform entries when values leave the 16-bit range.
    Get(dequantInvTrans8x8Fn)(src, srcStride, dst, dstStride, qp);
}

void QelInvTrans8x8_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride)
{
    Get(invTrans8x8Fn)(src, srcStride, dst, dstStride);
}

void QelInvTrans4x4_AUTO_(const int16_t* src, size_t srcStride, int16_t* dst, size_t dstStride,
                          QelBlockInvTransFn kernel)
{
    // The kernel is called without a null test and must be able to run on this processor.
    kernel(src, srcStride, dst, dstStride);
}

void QelCheckZeroBlksInAnMbInt16_AUTO_(const int16_t* coef, size_t stride, uint8_t* flags)
{
    Get(checkZeroBlksInAnMbInt16Fn)(coef, stride, flags);
}
