#pragma once
// Block kernels of the codecs: sums of absolute and squared differences, the
// Hadamard measure, block copies, residual additions with clipping,
// differences, block sums and the scalar helpers.
//
// Kernel forms and pointers follow QelOptFns_.h: the plain form (_C_)
// defines the result, _AUTO_ calls through the pointer that
// QelBlockKernelsInit_ sets. The _SSE_ forms work on blocks 4 or 8 bytes wide
// in XMM registers (no MMX state to clear); _SSE2_ forms on 16-byte rows.
// No form needs aligned addresses.
//
// A block is the address of its top-left element and a pitch: bytes for
// 8-bit blocks, elements for 16-bit blocks (Int16 in the name and the
// residual operand of the mixed kernels). In SAD, SSD and SATD names the
// shape is columns x rows; in the fixed copy names it is rows x row length
// (QelCopy8x4 copies 8 rows of 4 bytes).
#include <atomic>
#include <cstddef>
#include <cstdint>

// Entry 256 + d holds |d| for d in -255..255 (entry 0 holds 0).
extern const uint8_t QelTblAbsUI8[512];
// Entry 256 + v holds v clamped to 0..255 for v in -256..767.
extern const uint8_t QelTblClipUI8[1024];

// ---------------------------------------------------------------- SAD and SSD
typedef uint32_t (*QelBlockMeasureFn)(const uint8_t* a, uint32_t aPitch, const uint8_t* b,
                                      uint32_t bPitch);
#define QEL_BLOCK_MEASURE_FORM(name)                                                               \
    uint32_t name(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch)
#define QEL_BLOCK_MEASURE_KERNEL(kernel, fast, pointer)                                            \
    QEL_BLOCK_MEASURE_FORM(kernel##_C_);                                                           \
    QEL_BLOCK_MEASURE_FORM(kernel##fast);                                                          \
    QEL_BLOCK_MEASURE_FORM(kernel##_AUTO_);                                                        \
    extern std::atomic<QelBlockMeasureFn> pointer

QEL_BLOCK_MEASURE_KERNEL(QelSAD4x4Blk, _SSE_, sad4x4BlkFn);
QEL_BLOCK_MEASURE_KERNEL(QelSAD8x4Blk, _SSE_, sad8x4BlkFn);
QEL_BLOCK_MEASURE_KERNEL(QelSAD4x8Blk, _SSE_, sad4x8BlkFn);
QEL_BLOCK_MEASURE_KERNEL(QelSAD8x8Blk, _SSE_, sad8x8BlkFn);
QEL_BLOCK_MEASURE_KERNEL(QelSAD8x16Blk, _SSE_, sad8x16BlkFn);
QEL_BLOCK_MEASURE_KERNEL(QelSAD16x8Blk, _SSE2_, sad16x8BlkFn);
QEL_BLOCK_MEASURE_KERNEL(QelSAD16x16Blk, _SSE2_, sad16x16BlkFn);
// Two rows per instruction where the processor has AVX2.
QEL_BLOCK_MEASURE_FORM(QelSAD16x8Blk_AVX2_);
QEL_BLOCK_MEASURE_FORM(QelSAD16x16Blk_AVX2_);
// The 16 x 16 SADs of one block `a` against n blocks b[0..n-1] sharing
// bPitch: out[i] = QelSAD16x16Blk(a, aPitch, b[i], bPitch). A search's
// candidates share their original block: the AVX2 form keeps it in
// registers and reads only the candidates.
typedef void (*QelBlockMeasureManyFn)(const uint8_t* a, uint32_t aPitch, const uint8_t* const* b,
                                      uint32_t bPitch, uint32_t n, uint32_t* out);
#define QEL_BLOCK_MEASURE_MANY_FORM(name)                                                          \
    void name(const uint8_t* a, uint32_t aPitch, const uint8_t* const* b, uint32_t bPitch,         \
              uint32_t n, uint32_t* out)
QEL_BLOCK_MEASURE_MANY_FORM(QelSAD16x16BlkMany_C_);
QEL_BLOCK_MEASURE_MANY_FORM(QelSAD16x16BlkMany_SSE2_);
QEL_BLOCK_MEASURE_MANY_FORM(QelSAD16x16BlkMany_AVX2_);
QEL_BLOCK_MEASURE_MANY_FORM(QelSAD16x16BlkMany_AUTO_);
extern std::atomic<QelBlockMeasureManyFn> sad16x16BlkManyFn;
QEL_BLOCK_MEASURE_KERNEL(QelSSD4x4Blk, _SSE_, ssd4x4BlkFn);
QEL_BLOCK_MEASURE_KERNEL(QelSSD8x8Blk, _SSE2_, ssd8x8BlkFn);
QEL_BLOCK_MEASURE_KERNEL(QelSSD16x16Blk, _SSE2_, ssd16x16BlkFn);
// The other partition shapes' SSD: two halves of the vector forms above.
QEL_BLOCK_MEASURE_FORM(QelSSD8x4Blk);
QEL_BLOCK_MEASURE_FORM(QelSSD4x8Blk);
QEL_BLOCK_MEASURE_FORM(QelSSD16x8Blk);
QEL_BLOCK_MEASURE_FORM(QelSSD8x16Blk);
// Any width x height.
uint32_t QelSad_(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch, int width,
                 int height);
uint32_t QelSsd_(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch, int width,
                 int height);
// Hadamard measure of a 16 x 16 block pair: per 4 x 4 sub-block the absolute
// AC coefficients of the transformed difference, plus the absolute
// coefficients of the transformed matrix of DC / 4 (truncated toward zero),
// halved. 16-bit intermediates.
QEL_BLOCK_MEASURE_FORM(QelSATD16x16Blk);

// Sum of |res + pred - cur| (pred, cur 8-bit; res 16-bit, pitch in elements).
// The vector form adds pred + res in wrapping 16-bit lanes: it equals the
// plain form whenever pred + res stays within -32768..32767.
typedef uint32_t (*QelSadUint8WithUint8Int16Fn)(const uint8_t* cur, uint32_t curPitch,
                                                const uint8_t* pred, uint32_t predPitch,
                                                const int16_t* res, uint32_t resPitch);
#define QEL_SAD_RESIDUAL_FORM(name)                                                                \
    uint32_t name(const uint8_t* cur, uint32_t curPitch, const uint8_t* pred, uint32_t predPitch,  \
                  const int16_t* res, uint32_t resPitch)
QEL_SAD_RESIDUAL_FORM(QelSad16x16Uint8WithUint8Int16_C_);
QEL_SAD_RESIDUAL_FORM(QelSad16x16Uint8WithUint8Int16_SSE2_);
QEL_SAD_RESIDUAL_FORM(QelSad16x16Uint8WithUint8Int16_AUTO_);
extern std::atomic<QelSadUint8WithUint8Int16Fn> sadUint8WithUint8Int16Fn;
uint32_t QelSadUint8WithUint8Int16_(const uint8_t* cur, uint32_t curPitch, const uint8_t* pred,
                                    uint32_t predPitch, const int16_t* res, uint32_t resPitch,
                                    int width, int height);

// ---------------------------------------------------------------- copies
typedef void (*QelBlockCopyFn)(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch);
typedef void (*QelBlockCopyInt16Fn)(const int16_t* src, size_t srcPitch, int16_t* dst,
                                    size_t dstPitch);
#define QEL_BLOCK_COPY_FORM(name)                                                                  \
    void name(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch)
#define QEL_BLOCK_COPY_INT16_FORM(name)                                                            \
    void name(const int16_t* src, size_t srcPitch, int16_t* dst, size_t dstPitch)
#define QEL_BLOCK_COPY_KERNEL(kernel, fast, pointer)                                               \
    QEL_BLOCK_COPY_FORM(kernel##_C_);                                                              \
    QEL_BLOCK_COPY_FORM(kernel##fast);                                                             \
    QEL_BLOCK_COPY_FORM(kernel##_AUTO_);                                                           \
    extern std::atomic<QelBlockCopyFn> pointer
#define QEL_BLOCK_COPY_INT16_KERNEL(kernel, fast, pointer)                                         \
    QEL_BLOCK_COPY_INT16_FORM(kernel##_C_);                                                        \
    QEL_BLOCK_COPY_INT16_FORM(kernel##fast);                                                       \
    QEL_BLOCK_COPY_INT16_FORM(kernel##_AUTO_);                                                     \
    extern std::atomic<QelBlockCopyInt16Fn> pointer

QEL_BLOCK_COPY_KERNEL(QelCopy4x4, _SSE_, copy4x4Fn);
QEL_BLOCK_COPY_KERNEL(QelCopy4x8, _SSE_, copy4x8Fn);
QEL_BLOCK_COPY_KERNEL(QelCopy8x4, _SSE_, copy8x4Fn);
QEL_BLOCK_COPY_KERNEL(QelCopy8x8, _SSE_, copy8x8Fn);
QEL_BLOCK_COPY_KERNEL(QelCopy8x16, _SSE2_, copy8x16Fn);
QEL_BLOCK_COPY_KERNEL(QelCopy16x8, _SSE_, copy16x8Fn);
QEL_BLOCK_COPY_KERNEL(QelCopy16x16, _SSE2_, copy16x16Fn);
QEL_BLOCK_COPY_INT16_KERNEL(QelCopy4x4Int16, _SSE_, copy4x4Int16Fn);
QEL_BLOCK_COPY_INT16_KERNEL(QelCopy8x8Int16, _SSE2_, copy8x8Int16Fn);
QEL_BLOCK_COPY_INT16_KERNEL(QelCopy16x16Int16, _SSE2_, copy16x16Int16Fn);

// height rows of width elements.
void QelBufferCopyByte_(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                        size_t width, size_t height);
void QelBufferCopyShort_(const int16_t* src, size_t srcPitch, int16_t* dst, size_t dstPitch,
                         size_t width, size_t height);
// The partition shapes (16x16, 8x16, 16x8, 8x8, 4x8, 8x4, 4x4 as width x
// height) take unrolled paths; any other size is copied row by row.
void QelBufferCopyByteWithRoi_(const uint8_t* src, uint32_t srcPitch, uint8_t* dst,
                               uint32_t dstPitch, uint32_t width, uint32_t height);

// ---------------------------------------------------------------- additions
// out = pred + res clipped to 0..255. The vector forms add in wrapping 16-bit
// lanes and saturate: equal to the plain form while pred + res stays within
// -32768..32767 (every residual up to +-32,512).
typedef void (*QelBlockAddFn)(const uint8_t* pred, size_t predPitch, const int16_t* res,
                              size_t resPitch, uint8_t* out, size_t outPitch);
// out = a + b, wrapping at 16 bits.
typedef void (*QelBlockAddInt16Fn)(const int16_t* a, size_t aPitch, const int16_t* b, size_t bPitch,
                                   int16_t* out, size_t outPitch);
#define QEL_BLOCK_ADD_FORM(name)                                                                   \
    void name(const uint8_t* pred, size_t predPitch, const int16_t* res, size_t resPitch,          \
              uint8_t* out, size_t outPitch)
#define QEL_BLOCK_ADD_INT16_FORM(name)                                                             \
    void name(const int16_t* a, size_t aPitch, const int16_t* b, size_t bPitch, int16_t* out,      \
              size_t outPitch)
#define QEL_BLOCK_ADD_KERNEL(kernel, fast, pointer)                                                \
    QEL_BLOCK_ADD_FORM(kernel##_C_);                                                               \
    QEL_BLOCK_ADD_FORM(kernel##fast);                                                              \
    QEL_BLOCK_ADD_FORM(kernel##_AUTO_);                                                            \
    extern std::atomic<QelBlockAddFn> pointer
#define QEL_BLOCK_ADD_INT16_KERNEL(kernel, fast, pointer)                                          \
    QEL_BLOCK_ADD_INT16_FORM(kernel##_C_);                                                         \
    QEL_BLOCK_ADD_INT16_FORM(kernel##fast);                                                        \
    QEL_BLOCK_ADD_INT16_FORM(kernel##_AUTO_);                                                      \
    extern std::atomic<QelBlockAddInt16Fn> pointer

QEL_BLOCK_ADD_KERNEL(QelAdd4x4, _SSE_, add4x4Fn);
QEL_BLOCK_ADD_KERNEL(QelAdd8x8, _SSE2_, add8x8Fn);
QEL_BLOCK_ADD_KERNEL(QelAdd16x16, _SSE2_, add16x16Fn);
QEL_BLOCK_ADD_INT16_KERNEL(QelAdd4x4Int16, _SSE_, add4x4Int16Fn);
QEL_BLOCK_ADD_INT16_KERNEL(QelAdd8x8Int16, _SSE2_, add8x8Int16Fn);
QEL_BLOCK_ADD_INT16_KERNEL(QelAdd16x16Int16, _SSE2_, add16x16Int16Fn);
// Four contiguous values: out[i] = a[i] + b[i], wrapping.
void QelAdd2x2Int16(const int16_t* a, const int16_t* b, int16_t* out);

// ---------------------------------------------------------------- differences
// out = a - b (16-bit output, pitch in elements).
typedef void (*QelBlockDiffFn)(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch,
                               int16_t* out, uint32_t outPitch);
// out = cur - pred - res, wrapping at 16 bits.
typedef void (*QelBlockDiffResidualFn)(const uint8_t* cur, uint32_t curPitch, const uint8_t* pred,
                                       uint32_t predPitch, const int16_t* res, uint32_t resPitch,
                                       int16_t* out, uint32_t outPitch);
#define QEL_BLOCK_DIFF_FORM(name)                                                                  \
    void name(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch, int16_t* out,  \
              uint32_t outPitch)
#define QEL_BLOCK_DIFF_RESIDUAL_FORM(name)                                                         \
    void name(const uint8_t* cur, uint32_t curPitch, const uint8_t* pred, uint32_t predPitch,      \
              const int16_t* res, uint32_t resPitch, int16_t* out, uint32_t outPitch)

QEL_BLOCK_DIFF_FORM(QelDiff4x4_C_);
QEL_BLOCK_DIFF_FORM(QelDiff4x4_SSE_);
QEL_BLOCK_DIFF_FORM(QelDiff4x4_AUTO_);
extern std::atomic<QelBlockDiffFn> diff4x4Fn;
QEL_BLOCK_DIFF_FORM(QelDiff8x8_C_);
QEL_BLOCK_DIFF_FORM(QelDiff8x8_SSE2_);
QEL_BLOCK_DIFF_FORM(QelDiff8x8_AUTO_);
extern std::atomic<QelBlockDiffFn> diff8x8Fn;
QEL_BLOCK_DIFF_FORM(QelDiff16x16);
// 16-bit a and b, wrapping.
void QelDiff4x4Int16(const int16_t* a, uint32_t aPitch, const int16_t* b, uint32_t bPitch,
                     int16_t* out, uint32_t outPitch);
QEL_BLOCK_DIFF_RESIDUAL_FORM(QelDiff4x4Uint8WithUint8Int16_C_);
QEL_BLOCK_DIFF_RESIDUAL_FORM(QelDiff4x4Uint8WithUint8Int16_SSE_);
QEL_BLOCK_DIFF_RESIDUAL_FORM(QelDiff4x4Uint8WithUint8Int16_AUTO_);
extern std::atomic<QelBlockDiffResidualFn> diff4x4Uint8WithUint8Int16Fn;
QEL_BLOCK_DIFF_RESIDUAL_FORM(QelDiff8x8Uint8WithUint8Int16_);
QEL_BLOCK_DIFF_RESIDUAL_FORM(QelDiff16x16Uint8WithUint8Int16_);

// ---------------------------------------------------------------- sums and scalars
// Sum of the 16 values in wrapping 16-bit arithmetic, sign-extended.
int32_t QelSum4x4Int16(const int16_t* block, uint32_t pitch);
uint32_t QelSumBlk8x8_(const uint8_t* block, uint32_t pitch);
uint32_t QelSumBlk16x16_(const uint8_t* block, uint32_t pitch);

// min(x, hi), then max with lo: lo wins when lo > hi.
inline int QelClip3(int lo, int hi, int x)
{
    x = x < hi ? x : hi;
    return x > lo ? x : lo;
}
inline int QelMedian(int a, int b, int c)
{
    int lo = a < b ? a : b, hi = a < b ? b : a;
    return c < lo ? lo : c > hi ? hi : c;
}
// x in -320..575.
int QelByteClip(int x);

void QelBlockKernelsInit_();
