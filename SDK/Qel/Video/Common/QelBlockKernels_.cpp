// Plain forms of the block kernels, their pointers and entries.
#include <cstring>

#include "QelBlockKernels.h"
#include "QelOptFns_.h"
#include "QelOptFnsInternal.h"
#include "SDK/Qel/Os/QelProcessor.h"

using namespace qel_video;

// Each pointer starts at its plain form, so none is null even before QelBlockKernelsInit_ has run.
// The initialisers are constants, which puts them in place before any dynamic initialiser of the
// program.
std::atomic<QelBlockMeasureFn> sad4x4BlkFn{QelSAD4x4Blk_C_};
std::atomic<QelBlockMeasureFn> sad8x4BlkFn{QelSAD8x4Blk_C_};
std::atomic<QelBlockMeasureFn> sad4x8BlkFn{QelSAD4x8Blk_C_};
std::atomic<QelBlockMeasureFn> sad8x8BlkFn{QelSAD8x8Blk_C_};
std::atomic<QelBlockMeasureFn> sad8x16BlkFn{QelSAD8x16Blk_C_};
std::atomic<QelBlockMeasureFn> sad16x8BlkFn{QelSAD16x8Blk_C_};
std::atomic<QelBlockMeasureFn> sad16x16BlkFn{QelSAD16x16Blk_C_};
std::atomic<QelBlockMeasureManyFn> sad16x16BlkManyFn{QelSAD16x16BlkMany_C_};
// This pointer stands for the 16 x 16 size alone, although its name gives no size.
// QelSadUint8WithUint8Int16_, which takes any size, does not go through it.
std::atomic<QelSadUint8WithUint8Int16Fn> sadUint8WithUint8Int16Fn{
    QelSad16x16Uint8WithUint8Int16_C_};
std::atomic<QelBlockMeasureFn> ssd4x4BlkFn{QelSSD4x4Blk_C_};
std::atomic<QelBlockMeasureFn> ssd8x8BlkFn{QelSSD8x8Blk_C_};
std::atomic<QelBlockMeasureFn> ssd16x16BlkFn{QelSSD16x16Blk_C_};
std::atomic<QelBlockCopyFn> copy4x4Fn{QelCopy4x4_C_};
std::atomic<QelBlockCopyFn> copy4x8Fn{QelCopy4x8_C_};
std::atomic<QelBlockCopyFn> copy8x4Fn{QelCopy8x4_C_};
std::atomic<QelBlockCopyFn> copy8x8Fn{QelCopy8x8_C_};
std::atomic<QelBlockCopyFn> copy8x16Fn{QelCopy8x16_C_};
std::atomic<QelBlockCopyFn> copy16x8Fn{QelCopy16x8_C_};
std::atomic<QelBlockCopyFn> copy16x16Fn{QelCopy16x16_C_};
std::atomic<QelBlockCopyInt16Fn> copy4x4Int16Fn{QelCopy4x4Int16_C_};
std::atomic<QelBlockCopyInt16Fn> copy8x8Int16Fn{QelCopy8x8Int16_C_};
std::atomic<QelBlockCopyInt16Fn> copy16x16Int16Fn{QelCopy16x16Int16_C_};
std::atomic<QelBlockDiffFn> diff4x4Fn{QelDiff4x4_C_};
std::atomic<QelBlockDiffFn> diff8x8Fn{QelDiff8x8_C_};
std::atomic<QelBlockDiffResidualFn> diff4x4Uint8WithUint8Int16Fn{QelDiff4x4Uint8WithUint8Int16_C_};
std::atomic<QelBlockAddFn> add4x4Fn{QelAdd4x4_C_};
std::atomic<QelBlockAddFn> add8x8Fn{QelAdd8x8_C_};
std::atomic<QelBlockAddFn> add16x16Fn{QelAdd16x16_C_};
std::atomic<QelBlockAddInt16Fn> add4x4Int16Fn{QelAdd4x4Int16_C_};
std::atomic<QelBlockAddInt16Fn> add8x8Int16Fn{QelAdd8x8Int16_C_};
std::atomic<QelBlockAddInt16Fn> add16x16Int16Fn{QelAdd16x16Int16_C_};

// The tiers run from the oldest instruction set to the newest, and a later tier replaces what an
// earlier one installed: with AVX2, sad16x16BlkFn goes from the plain form to SSE2 and then to
// AVX2. Reversing the blocks would leave the slower form in place. Kernels without a pointer, such
// as QelSATD16x16Blk and QelDiff16x16, are not affected.
void QelBlockKernelsInit_()
{
    // A kernel belongs to the tier its form's suffix names, not to its block width: the
    // 16-byte-wide QelCopy16x8 is installed here, while the 8 x 8 SSD waits for SSE2.
    if (QelProcessorHasSse())
    {
        Install<QelBlockMeasureFn>(sad4x4BlkFn, QelSAD4x4Blk_SSE_);
        Install<QelBlockMeasureFn>(sad8x4BlkFn, QelSAD8x4Blk_SSE_);
        Install<QelBlockMeasureFn>(sad4x8BlkFn, QelSAD4x8Blk_SSE_);
        Install<QelBlockMeasureFn>(sad8x8BlkFn, QelSAD8x8Blk_SSE_);
        Install<QelBlockMeasureFn>(ssd4x4BlkFn, QelSSD4x4Blk_SSE_);
        Install<QelBlockCopyFn>(copy4x4Fn, QelCopy4x4_SSE_);
        Install<QelBlockCopyFn>(copy4x8Fn, QelCopy4x8_SSE_);
        Install<QelBlockCopyFn>(copy8x4Fn, QelCopy8x4_SSE_);
        Install<QelBlockCopyFn>(copy8x8Fn, QelCopy8x8_SSE_);
        Install<QelBlockCopyFn>(copy16x8Fn, QelCopy16x8_SSE_);
        Install<QelBlockCopyInt16Fn>(copy4x4Int16Fn, QelCopy4x4Int16_SSE_);
        Install<QelBlockDiffFn>(diff4x4Fn, QelDiff4x4_SSE_);
        Install<QelBlockDiffResidualFn>(diff4x4Uint8WithUint8Int16Fn,
                                        QelDiff4x4Uint8WithUint8Int16_SSE_);
        Install<QelBlockAddFn>(add4x4Fn, QelAdd4x4_SSE_);
        Install<QelBlockAddInt16Fn>(add4x4Int16Fn, QelAdd4x4Int16_SSE_);
    }
    if (QelProcessorHasSse2())
    {
        // The 8 x 16 SAD has only the narrow form, but it is chosen with the
        // 16-pixel-wide kernels.
        Install<QelBlockMeasureFn>(sad8x16BlkFn, QelSAD8x16Blk_SSE_);
        Install<QelBlockMeasureFn>(sad16x8BlkFn, QelSAD16x8Blk_SSE2_);
        Install<QelBlockMeasureFn>(sad16x16BlkFn, QelSAD16x16Blk_SSE2_);
        Install<QelBlockMeasureManyFn>(sad16x16BlkManyFn, QelSAD16x16BlkMany_SSE2_);
        Install<QelSadUint8WithUint8Int16Fn>(sadUint8WithUint8Int16Fn,
                                             QelSad16x16Uint8WithUint8Int16_SSE2_);
        Install<QelBlockMeasureFn>(ssd8x8BlkFn, QelSSD8x8Blk_SSE2_);
        Install<QelBlockMeasureFn>(ssd16x16BlkFn, QelSSD16x16Blk_SSE2_);
        Install<QelBlockCopyFn>(copy8x16Fn, QelCopy8x16_SSE2_);
        Install<QelBlockCopyFn>(copy16x16Fn, QelCopy16x16_SSE2_);
        Install<QelBlockCopyInt16Fn>(copy8x8Int16Fn, QelCopy8x8Int16_SSE2_);
        Install<QelBlockCopyInt16Fn>(copy16x16Int16Fn, QelCopy16x16Int16_SSE2_);
        Install<QelBlockDiffFn>(diff8x8Fn, QelDiff8x8_SSE2_);
        Install<QelBlockAddFn>(add8x8Fn, QelAdd8x8_SSE2_);
        Install<QelBlockAddFn>(add16x16Fn, QelAdd16x16_SSE2_);
        Install<QelBlockAddInt16Fn>(add8x8Int16Fn, QelAdd8x8Int16_SSE2_);
        Install<QelBlockAddInt16Fn>(add16x16Int16Fn, QelAdd16x16Int16_SSE2_);
    }
    // Only the two 16-wide SADs and the many-candidate SAD have an AVX2 form; the other pointers
    // keep what the tiers above gave them.
    if (QelProcessorHasAvx2())
    {
        Install<QelBlockMeasureFn>(sad16x8BlkFn, QelSAD16x8Blk_AVX2_);
        Install<QelBlockMeasureFn>(sad16x16BlkFn, QelSAD16x16Blk_AVX2_);
        Install<QelBlockMeasureManyFn>(sad16x16BlkManyFn, QelSAD16x16BlkMany_AVX2_);
    }
}

// ---------------------------------------------------------------- entries
#define QEL_MEASURE_ENTRY(kernel, pointer)                                                         \
    QEL_BLOCK_MEASURE_FORM(kernel##_AUTO_)                                                         \
    {                                                                                              \
        return Get(pointer)(a, aPitch, b, bPitch);                                                 \
    }
// The measure macro supplies the parameter names a, aPitch, b and bPitch that the entry's body
// passes on. The pointer is fetched on each call, so callers of an entry pick up a newly installed
// form without any change.
QEL_MEASURE_ENTRY(QelSAD4x4Blk, sad4x4BlkFn)
QEL_MEASURE_ENTRY(QelSAD8x4Blk, sad8x4BlkFn)
QEL_MEASURE_ENTRY(QelSAD4x8Blk, sad4x8BlkFn)
QEL_MEASURE_ENTRY(QelSAD8x8Blk, sad8x8BlkFn)
QEL_MEASURE_ENTRY(QelSAD8x16Blk, sad8x16BlkFn)
QEL_MEASURE_ENTRY(QelSAD16x8Blk, sad16x8BlkFn)
QEL_MEASURE_ENTRY(QelSAD16x16Blk, sad16x16BlkFn)
QEL_MEASURE_ENTRY(QelSSD4x4Blk, ssd4x4BlkFn)
QEL_MEASURE_ENTRY(QelSSD8x8Blk, ssd8x8BlkFn)
QEL_MEASURE_ENTRY(QelSSD16x16Blk, ssd16x16BlkFn)
#undef QEL_MEASURE_ENTRY

QEL_BLOCK_MEASURE_MANY_FORM(QelSAD16x16BlkMany_AUTO_)
{
    // The whole batch costs one indirect call, where n calls of QelSAD16x16Blk_AUTO_ would make n
    // of them.
    Get(sad16x16BlkManyFn)(a, aPitch, b, bPitch, n, out);
}

QEL_SAD_RESIDUAL_FORM(QelSad16x16Uint8WithUint8Int16_AUTO_)
{
    return Get(sadUint8WithUint8Int16Fn)(cur, curPitch, pred, predPitch, res, resPitch);
}

// The signature macro is a parameter, so one definition serves the 8-bit and the 16-bit copies.
// This works because both signatures name their parameters src, srcPitch, dst and dstPitch.
#define QEL_COPY_ENTRY(form, kernel, pointer)                                                      \
    form(kernel##_AUTO_)                                                                           \
    {                                                                                              \
        Get(pointer)(src, srcPitch, dst, dstPitch);                                                \
    }
QEL_COPY_ENTRY(QEL_BLOCK_COPY_FORM, QelCopy4x4, copy4x4Fn)
QEL_COPY_ENTRY(QEL_BLOCK_COPY_FORM, QelCopy4x8, copy4x8Fn)
QEL_COPY_ENTRY(QEL_BLOCK_COPY_FORM, QelCopy8x4, copy8x4Fn)
QEL_COPY_ENTRY(QEL_BLOCK_COPY_FORM, QelCopy8x8, copy8x8Fn)
QEL_COPY_ENTRY(QEL_BLOCK_COPY_FORM, QelCopy8x16, copy8x16Fn)
QEL_COPY_ENTRY(QEL_BLOCK_COPY_FORM, QelCopy16x8, copy16x8Fn)
QEL_COPY_ENTRY(QEL_BLOCK_COPY_FORM, QelCopy16x16, copy16x16Fn)
QEL_COPY_ENTRY(QEL_BLOCK_COPY_INT16_FORM, QelCopy4x4Int16, copy4x4Int16Fn)
QEL_COPY_ENTRY(QEL_BLOCK_COPY_INT16_FORM, QelCopy8x8Int16, copy8x8Int16Fn)
QEL_COPY_ENTRY(QEL_BLOCK_COPY_INT16_FORM, QelCopy16x16Int16, copy16x16Int16Fn)
#undef QEL_COPY_ENTRY

#define QEL_ADD_ENTRY(kernel, pointer)                                                             \
    QEL_BLOCK_ADD_FORM(kernel##_AUTO_)                                                             \
    {                                                                                              \
        Get(pointer)(pred, predPitch, res, resPitch, out, outPitch);                               \
    }
QEL_ADD_ENTRY(QelAdd4x4, add4x4Fn)
QEL_ADD_ENTRY(QelAdd8x8, add8x8Fn)
QEL_ADD_ENTRY(QelAdd16x16, add16x16Fn)
#undef QEL_ADD_ENTRY
#define QEL_ADD_INT16_ENTRY(kernel, pointer)                                                       \
    QEL_BLOCK_ADD_INT16_FORM(kernel##_AUTO_)                                                       \
    {                                                                                              \
        Get(pointer)(a, aPitch, b, bPitch, out, outPitch);                                         \
    }
QEL_ADD_INT16_ENTRY(QelAdd4x4Int16, add4x4Int16Fn)
QEL_ADD_INT16_ENTRY(QelAdd8x8Int16, add8x8Int16Fn)
QEL_ADD_INT16_ENTRY(QelAdd16x16Int16, add16x16Int16Fn)
#undef QEL_ADD_INT16_ENTRY

QEL_BLOCK_DIFF_FORM(QelDiff4x4_AUTO_)
{
    Get(diff4x4Fn)(a, aPitch, b, bPitch, out, outPitch);
}
QEL_BLOCK_DIFF_FORM(QelDiff8x8_AUTO_)
{
    Get(diff8x8Fn)(a, aPitch, b, bPitch, out, outPitch);
}
QEL_BLOCK_DIFF_RESIDUAL_FORM(QelDiff4x4Uint8WithUint8Int16_AUTO_)
{
    // Only the 4 x 4 residual difference is dispatched; the 8 x 8 and 16 x 16 ones are called
    // directly in their plain form.
    Get(diff4x4Uint8WithUint8Int16Fn)(cur, curPitch, pred, predPitch, res, resPitch, out, outPitch);
}

// ---------------------------------------------------------------- plain forms
namespace
{

// Sum of term(a, b) over a width x height block pair; the fixed shapes pass
// constant sizes, which the compiler unrolls.
template <typename Term>
inline uint32_t Accumulate(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch,
                           int width, int height, Term term)
{
    // 32 bits are ample for the fixed shapes: the largest 16 x 16 SAD is 256 * 255 = 65280 and the
    // largest SSD 256 * 65025 = 16646400. With free sizes an SSD can wrap once about 66,000 pixels
    // differ by the full 255.
    uint32_t sum = 0;
    // The pitches step the pointers from row to row, so a block can sit anywhere inside a larger
    // picture. A width or height of zero or less leaves the sum at 0.
    for (int r = 0; r < height; ++r, a += aPitch, b += bPitch)
        for (int c = 0; c < width; ++c)
            sum += term(a[c], b[c]);
    return sum;
}
// For pixels a and b the index runs from 1 to 511, inside the 512 entries. Pixels 10 and 200 read
// entry 256 - 190 = 66, which holds 190. Arguments outside 0..255 could leave the table.
inline uint32_t AbsTerm(int a, int b)
{
    return QelTblAbsUI8[256 + a - b];
}
// The difference is taken in int, so it keeps its sign until squared; for pixels the result is at
// most 255 * 255 = 65025.
inline uint32_t SquareTerm(int a, int b)
{
    return uint32_t((a - b) * (a - b));
}

// W is columns and H is rows, the order of the SAD names and the opposite of Copy below.
template <int W, int H>
uint32_t Sad(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch)
{
    return Accumulate(a, aPitch, b, bPitch, W, H, AbsTerm);
}

template <int W, int H>
uint32_t Ssd(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch)
{
    return Accumulate(a, aPitch, b, bPitch, W, H, SquareTerm);
}

// Rows x row length elements.
template <int Rows, int Length, typename T>
inline void Copy(const T* src, size_t srcPitch, T* dst, size_t dstPitch)
{
    // Pitches and Length count elements, and only memcpy needs bytes: a row of 16 int16_t values
    // moves 32 bytes. memcpy accepts any alignment, but source and destination rows must not
    // overlap.
    for (int r = 0; r < Rows; ++r, src += srcPitch, dst += dstPitch)
        memcpy(dst, src, Length * sizeof(T));
}

template <int N>
void AddClip(const uint8_t* pred, size_t predPitch, const int16_t* res, size_t resPitch,
             uint8_t* out, size_t outPitch)
{
    for (int r = 0; r < N; ++r, pred += predPitch, res += resPitch, out += outPitch)
        for (int c = 0; c < N; ++c)
        {
            // The sum is formed in int and cannot wrap, whatever the residual: 200 + 100 = 300 is
            // stored as 255, and 20 - 50 = -30 as 0.
            const int v = pred[c] + res[c];
            out[c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

template <int N, typename A, typename B, typename Op>
void Combine16(const A* a, size_t aPitch, const B* b, size_t bPitch, int16_t* out, size_t outPitch,
               Op op)
{
    // The operation runs in int and only its result is cut to 16 bits, which gives the wrapping
    // the header describes: 32767 + 1 is stored as -32768. For 8-bit inputs a difference lies in
    // -255..255 and passes unchanged.
    for (int r = 0; r < N; ++r, a += aPitch, b += bPitch, out += outPitch)
        for (int c = 0; c < N; ++c)
            out[c] = int16_t(op(int(a[c]), int(b[c])));
}

template <int N>
void DiffResidual(const uint8_t* cur, uint32_t curPitch, const uint8_t* pred, uint32_t predPitch,
                  const int16_t* res, uint32_t resPitch, int16_t* out, uint32_t outPitch)
{
    // What remains of the current block once prediction and residual are both taken away: 100 - 90
    // - 4 leaves 6. The four blocks advance by their own pitches, those of res and out counted in
    // 16-bit elements.
    for (int r = 0; r < N;
         ++r, cur += curPitch, pred += predPitch, res += resPitch, out += outPitch)
        for (int c = 0; c < N; ++c)
            out[c] = int16_t(cur[c] - pred[c] - res[c]);
}

// The 4-point transform of the measure, in 16-bit arithmetic.
inline void Hadamard4(int16_t& d0, int16_t& d1, int16_t& d2, int16_t& d3)
{
    // All four inputs are read into the sums and differences before any is overwritten, since the
    // arguments are references to the matrix itself.
    const int16_t s0 = int16_t(d0 + d1), s1 = int16_t(d2 + d3);
    const int16_t t0 = int16_t(d0 - d1), t1 = int16_t(d2 - d3);
    // The outputs come in order of rising sign changes and are not scaled. Inputs 1, 2, 3, 4 give
    // s0 = 3, s1 = 7, t0 = t1 = -1, and so 10, -4, 0, -2.
    d0 = int16_t(s0 + s1);
    d1 = int16_t(s0 - s1);
    d2 = int16_t(t0 - t1);
    d3 = int16_t(t0 + t1);
}
// Columns, then rows, of a 4 x 4 matrix m[row][column].
inline void Hadamard4x4(int16_t m[4][4])
{
    // The transform works in place, so the row pass takes the column pass's results. Afterwards
    // m[0][0] is the sum of all 16 inputs: for pixel differences at most 16 * 255 = 4080 in size,
    // well within 16 bits.
    for (int c = 0; c < 4; ++c)
        Hadamard4(m[0][c], m[1][c], m[2][c], m[3][c]);
    for (int r = 0; r < 4; ++r)
        Hadamard4(m[r][0], m[r][1], m[r][2], m[r][3]);
}

} // namespace

// w and h are passed on as template constants, so each shape gets its own loop with fixed bounds.
#define QEL_SAD_PLAIN(kernel, w, h)                                                                \
    QEL_BLOCK_MEASURE_FORM(kernel##_C_)                                                            \
    {                                                                                              \
        return Sad<w, h>(a, aPitch, b, bPitch);                                                    \
    }
QEL_SAD_PLAIN(QelSAD4x4Blk, 4, 4)
QEL_SAD_PLAIN(QelSAD8x4Blk, 8, 4)
QEL_SAD_PLAIN(QelSAD4x8Blk, 4, 8)
QEL_SAD_PLAIN(QelSAD8x8Blk, 8, 8)
QEL_SAD_PLAIN(QelSAD8x16Blk, 8, 16)
QEL_SAD_PLAIN(QelSAD16x8Blk, 16, 8)
QEL_SAD_PLAIN(QelSAD16x16Blk, 16, 16)
#undef QEL_SAD_PLAIN
QEL_BLOCK_MEASURE_MANY_FORM(QelSAD16x16BlkMany_C_)
{
    // The candidates are independent and share only bPitch. With n = 0 nothing is read or written;
    // otherwise out needs room for n results.
    for (uint32_t i = 0; i < n; ++i)
        out[i] = Sad<16, 16>(a, aPitch, b[i], bPitch);
}
QEL_BLOCK_MEASURE_FORM(QelSSD4x4Blk_C_)
{
    return Ssd<4, 4>(a, aPitch, b, bPitch);
}
QEL_BLOCK_MEASURE_FORM(QelSSD8x8Blk_C_)
{
    return Ssd<8, 8>(a, aPitch, b, bPitch);
}
QEL_BLOCK_MEASURE_FORM(QelSSD16x16Blk_C_)
{
    return Ssd<16, 16>(a, aPitch, b, bPitch);
}

// Works on the plain loop for every size, without the pointers, even when the size matches one of
// the fixed shapes.
uint32_t QelSad_(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch, int width,
                 int height)
{
    return Accumulate(a, aPitch, b, bPitch, width, height, AbsTerm);
}

// The 32-bit sum is returned as it stands, so on large areas with strong differences it can wrap.
uint32_t QelSsd_(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch, int width,
                 int height)
{
    return Accumulate(a, aPitch, b, bPitch, width, height, SquareTerm);
}

// Two transform levels: each 4 x 4 sub-block of the difference first, then the 4 x 4 matrix of
// their DC values. A flat difference of 5 gives DC 80 and no AC in each sub-block; 80 / 4 = 20 is
// stored 16 times, the second transform gathers them into 320, and halving returns 160.
QEL_BLOCK_MEASURE_FORM(QelSATD16x16Blk)
{
    uint32_t total = 0;
    int16_t dc[4][4];
    for (int k = 0; k < 16; ++k)
    {
        // k counts the sub-blocks row by row: k = 6 starts at row 4, column 8, and its DC goes to
        // dc[1][2].
        const int row = 4 * (k >> 2), column = 4 * (k & 3);
        int16_t m[4][4];
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                m[r][c] = int16_t(a[(row + r) * aPitch + column + c] -
                                  b[(row + r) * bPitch + column + c]);
        Hadamard4x4(m);
        // The DC term is left out here because it is counted through the second transform; adding
        // it as well would count flat differences twice.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                if (r != 0 || c != 0)
                    total += uint32_t(m[r][c] < 0 ? -m[r][c] : m[r][c]);
        // Dividing by 4 keeps the second transform inside 16 bits. A DC of 4080 becomes 1020, and
        // 16 of them add up to 16320; undivided they would reach 65280 and wrap. A shift would
        // round differently: -7 / 4 is -1, while -7 >> 2 is -2.
        dc[k >> 2][k & 3] = int16_t(m[0][0] / 4); // truncates toward zero
    }
    // All 16 DC values must be in place before this pass, so it has to follow the loop. Its own
    // m[0][0] term is counted too, unlike in the sub-blocks.
    Hadamard4x4(dc);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            total += uint32_t(dc[r][c] < 0 ? -dc[r][c] : dc[r][c]);
    // The halving is done once on the full total, so at most one half is lost to rounding.
    return total >> 1;
}

QEL_SAD_RESIDUAL_FORM(QelSad16x16Uint8WithUint8Int16_C_)
{
    // Shares the loop of the any-size function, so the reference result for 16 x 16 cannot drift
    // from it.
    return QelSadUint8WithUint8Int16_(cur, curPitch, pred, predPitch, res, resPitch, 16, 16);
}

uint32_t QelSadUint8WithUint8Int16_(const uint8_t* cur, uint32_t curPitch, const uint8_t* pred,
                                    uint32_t predPitch, const int16_t* res, uint32_t resPitch,
                                    int width, int height)
{
    uint32_t sum = 0;
    for (int r = 0; r < height; ++r, cur += curPitch, pred += predPitch, res += resPitch)
        for (int c = 0; c < width; ++c)
        {
            // The sum of prediction and residual is not clipped to a pixel first: 20 + 250 - 255
            // counts as 15, although a clipped sum would match the current pixel exactly. Int
            // arithmetic keeps the plain form exact for every residual.
            const int d = res[c] + pred[c] - cur[c];
            sum += uint32_t(d < 0 ? -d : d);
        }
    return sum;
}

QEL_BLOCK_COPY_FORM(QelCopy4x4_C_)
{
    Copy<4, 4>(src, srcPitch, dst, dstPitch);
}
// Four rows of 8 bytes. The SAD of the same name, QelSAD4x8Blk, covers 4 columns by 8 rows, so a
// block measured by it needs QelCopy8x4.
QEL_BLOCK_COPY_FORM(QelCopy4x8_C_)
{
    Copy<4, 8>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_FORM(QelCopy8x4_C_)
{
    Copy<8, 4>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_FORM(QelCopy8x8_C_)
{
    Copy<8, 8>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_FORM(QelCopy8x16_C_)
{
    Copy<8, 16>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_FORM(QelCopy16x8_C_)
{
    Copy<16, 8>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_FORM(QelCopy16x16_C_)
{
    Copy<16, 16>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_INT16_FORM(QelCopy4x4Int16_C_)
{
    Copy<4, 4>(src, srcPitch, dst, dstPitch);
}
QEL_BLOCK_COPY_INT16_FORM(QelCopy8x8Int16_C_)
{
    Copy<8, 8>(src, srcPitch, dst, dstPitch);
}
// The pitches count 16-bit elements; the block itself is 16 rows of 32 bytes.
QEL_BLOCK_COPY_INT16_FORM(QelCopy16x16Int16_C_)
{
    Copy<16, 16>(src, srcPitch, dst, dstPitch);
}

void QelBufferCopyByte_(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                        size_t width, size_t height)
{
    // Only width bytes of each row are written; the bytes between width and dstPitch keep their
    // values. A height of 0 copies nothing.
    for (size_t r = 0; r < height; ++r, src += srcPitch, dst += dstPitch)
        memcpy(dst, src, width);
}

// Width and pitches are in elements, and only the memcpy length is turned into bytes.
void QelBufferCopyShort_(const int16_t* src, size_t srcPitch, int16_t* dst, size_t dstPitch,
                         size_t width, size_t height)
{
    for (size_t r = 0; r < height; ++r, src += srcPitch, dst += dstPitch)
        memcpy(dst, src, width * sizeof(int16_t));
}

void QelBufferCopyByteWithRoi_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                               uint32_t dstPitch, uint32_t width, uint32_t height)
{
    // Fixed sizes let the compiler turn each row into one load and store.
    switch (height << 8 | width)
    {
    // These paths use the inlined plain copies and not the installed pointers, so they do not
    // depend on QelBlockKernelsInit_.
    case 16 << 8 | 16:
        return Copy<16, 16>(src, srcPitch, dst, dstPitch);
    // The height comes first in the key and in the template arguments: this is the partition 8
    // wide and 16 high, copied as 16 rows of 8 bytes.
    case 16 << 8 | 8:
        return Copy<16, 8>(src, srcPitch, dst, dstPitch);
    case 8 << 8 | 16:
        return Copy<8, 16>(src, srcPitch, dst, dstPitch);
    case 8 << 8 | 8:
        return Copy<8, 8>(src, srcPitch, dst, dstPitch);
    case 8 << 8 | 4:
        return Copy<8, 4>(src, srcPitch, dst, dstPitch);
    case 4 << 8 | 8:
        return Copy<4, 8>(src, srcPitch, dst, dstPitch);
    case 4 << 8 | 4:
        return Copy<4, 4>(src, srcPitch, dst, dstPitch);
    // Any other size, such as 12 x 16, takes the general loop with the same result but a row
    // length known only at run time.
    default:
        QelBufferCopyByte_(src, srcPitch, dst, dstPitch, width, height);
    }
}

QEL_BLOCK_ADD_FORM(QelAdd4x4_C_)
{
    AddClip<4>(pred, predPitch, res, resPitch, out, outPitch);
}
QEL_BLOCK_ADD_FORM(QelAdd8x8_C_)
{
    AddClip<8>(pred, predPitch, res, resPitch, out, outPitch);
}
// The vector form agrees with this one as long as prediction plus residual fits 16 bits; beyond
// that only this form still clips correctly.
QEL_BLOCK_ADD_FORM(QelAdd16x16_C_)
{
    AddClip<16>(pred, predPitch, res, resPitch, out, outPitch);
}

namespace
{
// Taking int arguments leaves the wrapping to Combine16, and passing the lambda as a template
// argument lets the compiler inline it into the loop.
const auto kPlus = [](int x, int y) { return x + y; };
const auto kMinus = [](int x, int y) { return x - y; };
} // namespace

QEL_BLOCK_ADD_INT16_FORM(QelAdd4x4Int16_C_)
{
    Combine16<4>(a, aPitch, b, bPitch, out, outPitch, kPlus);
}
QEL_BLOCK_ADD_INT16_FORM(QelAdd8x8Int16_C_)
{
    Combine16<8>(a, aPitch, b, bPitch, out, outPitch, kPlus);
}
QEL_BLOCK_ADD_INT16_FORM(QelAdd16x16Int16_C_)
{
    Combine16<16>(a, aPitch, b, bPitch, out, outPitch, kPlus);
}
void QelAdd2x2Int16(const int16_t* a, const int16_t* b, int16_t* out)
{
    // The four values are treated as a plain array, so there is no pitch; a 2 x 2 block inside a
    // larger matrix must be gathered first.
    for (int i = 0; i < 4; ++i)
        out[i] = int16_t(a[i] + b[i]);
}

// Inputs are pixels, so every difference fits 16 bits and none wraps.
QEL_BLOCK_DIFF_FORM(QelDiff4x4_C_)
{
    Combine16<4>(a, aPitch, b, bPitch, out, outPitch, kMinus);
}
QEL_BLOCK_DIFF_FORM(QelDiff8x8_C_)
{
    Combine16<8>(a, aPitch, b, bPitch, out, outPitch, kMinus);
}
// No pointer exists for this size; callers get the plain loop on each processor.
QEL_BLOCK_DIFF_FORM(QelDiff16x16)
{
    Combine16<16>(a, aPitch, b, bPitch, out, outPitch, kMinus);
}
// With 16-bit inputs the result can wrap: -32768 - 1 is stored as 32767.
void QelDiff4x4Int16(const int16_t* a, uint32_t aPitch, const int16_t* b, uint32_t bPitch,
                     int16_t* out, uint32_t outPitch)
{
    Combine16<4>(a, aPitch, b, bPitch, out, outPitch, kMinus);
}
QEL_BLOCK_DIFF_RESIDUAL_FORM(QelDiff4x4Uint8WithUint8Int16_C_)
{
    DiffResidual<4>(cur, curPitch, pred, predPitch, res, resPitch, out, outPitch);
}
QEL_BLOCK_DIFF_RESIDUAL_FORM(QelDiff8x8Uint8WithUint8Int16_)
{
    DiffResidual<8>(cur, curPitch, pred, predPitch, res, resPitch, out, outPitch);
}
// Like the 8 x 8 size it has no vector form, so it carries no _C_ suffix and is called by this
// name.
QEL_BLOCK_DIFF_RESIDUAL_FORM(QelDiff16x16Uint8WithUint8Int16_)
{
    DiffResidual<16>(cur, curPitch, pred, predPitch, res, resPitch, out, outPitch);
}

int32_t QelSum4x4Int16(const int16_t* block, uint32_t pitch)
{
    int16_t sum = 0;
    // The sum is cut to 16 bits after each addition, which equals cutting it once at the end.
    // Sixteen values of 2048 add up to 32768 and return -32768; sixteen of 4096 return 0.
    for (int r = 0; r < 4; ++r, block += pitch)
        for (int c = 0; c < 4; ++c)
            sum = int16_t(sum + block[c]);
    return sum;
}

int QelByteClip(int x)
{
    // The offset moves the lowest allowed x, -320, to entry 0 and the highest, 575, to entry 895.
    // The range is not checked, so the caller must keep to it.
    return QelTblByteClip[320 + x];
}
