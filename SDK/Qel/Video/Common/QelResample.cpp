// The general resampling kernels (plain forms, pointers and entries), their
// filter banks, the plane resampler and the two I420 resizers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>

#include "QelOptFnsInternal.h"
#include "QelResampleInternal.h"
#include "QelResize.h"
#include "QelOptFnsSimdInternal.h"

using namespace qel_video;

// The four pointers start at the plain kernels, so the _AUTO_ entries work before anything faster
// is installed. The first two are for 8 taps, the 4-suffixed ones for 4.
std::atomic<QelResampleGeneralHorizontalFn> resampleGeneralHorizontalFn{
    QelResampleGeneralHorizontal_C_};
std::atomic<QelResampleGeneralVerticalFn> resampleGeneralVerticalFn{QelResampleGeneralVertical_C_};
std::atomic<QelResampleGeneralHorizontalFn> resampleGeneralHorizontalFn4{
    QelResampleGeneralHorizontal4_C_};
std::atomic<QelResampleGeneralVerticalFn> resampleGeneralVerticalFn4{
    QelResampleGeneralVertical4_C_};

// ---------------------------------------------------------------- kernels
namespace
{

// Output column i uses filter row i % phases, because the fractional positions repeat with that
// period. Going from 640 to 480 there are 3 phases: rows 0, 1, 2, 0 and so on, with the source
// moving on by 4 samples per cycle.
template <int kTaps>
void Horizontal(const uint8_t* src, size_t srcPitch, uint32_t srcWidth, uint32_t rows, uint8_t* dst,
                size_t dstPitch, uint32_t dstWidth, const int8_t* taps, uint32_t phases,
                int16_t rounding, int16_t shift)
{
    // An empty bank or source leaves the destination untouched, and i % phases never divides by
    // zero.
    if (phases == 0 || srcWidth == 0)
        return;
    for (uint32_t r = 0; r < rows; ++r)
    {
        // Next() advances the anchor, so each row needs a new one to begin again at the first
        // column, and it must be called exactly once per output pixel.
        Anchor anchor(srcWidth, dstWidth);
        const uint8_t* line = src + r * srcPitch;
        uint8_t* out = dst + r * dstPitch;
        for (uint32_t i = 0; i < dstWidth; ++i)
            out[i] = ResampleOne<kTaps>(line, 1, srcWidth, anchor.Next(),
                                        taps + size_t(i % phases) * kTaps, rounding, shift);
    }
}

// The same filter along columns: srcPitch takes the place of the sample stride 1. One anchor runs
// over the output rows, and its position and filter row are shared by all columns of a row.
template <int kTaps>
void Vertical(const uint8_t* src, size_t srcPitch, uint32_t width, uint32_t srcRows, uint8_t* dst,
              size_t dstPitch, uint32_t dstRows, const int8_t* taps, uint32_t phases,
              int16_t rounding, int16_t shift)
{
    if (phases == 0 || srcRows == 0)
        return;
    Anchor anchor(srcRows, dstRows);
    for (uint32_t i = 0; i < dstRows; ++i)
    {
        const uint32_t k = anchor.Next();
        const int8_t* row = taps + size_t(i % phases) * kTaps;
        uint8_t* out = dst + i * dstPitch;
        for (uint32_t c = 0; c < width; ++c)
            out[c] = ResampleOne<kTaps>(src + c, srcPitch, srcRows, k, row, rounding, shift);
    }
}

} // namespace

// These lists forward parameters by name, so they work only inside functions whose parameters
// carry exactly these names.
#define QEL_RESAMPLE_H_ARGS                                                                        \
    src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth, taps, phases, rounding, shift
#define QEL_RESAMPLE_V_ARGS                                                                        \
    src, srcPitch, width, srcRows, dst, dstPitch, dstRows, taps, phases, rounding, shift

QEL_RESAMPLE_H_FORM(QelResampleGeneralHorizontal_C_)
{
    Horizontal<8>(QEL_RESAMPLE_H_ARGS);
}

QEL_RESAMPLE_H_FORM(QelResampleGeneralHorizontal4_C_)
{
    Horizontal<4>(QEL_RESAMPLE_H_ARGS);
}

QEL_RESAMPLE_V_FORM(QelResampleGeneralVertical_C_)
{
    Vertical<8>(QEL_RESAMPLE_V_ARGS);
}

QEL_RESAMPLE_V_FORM(QelResampleGeneralVertical4_C_)
{
    Vertical<4>(QEL_RESAMPLE_V_ARGS);
}

// The pointer is loaded on every call, so a newly installed kernel takes effect from the next call
// on.
QEL_RESAMPLE_H_FORM(QelResampleGeneralHorizontal_AUTO_)
{
    Get(resampleGeneralHorizontalFn)(QEL_RESAMPLE_H_ARGS);
}

QEL_RESAMPLE_H_FORM(QelResampleGeneralHorizontal4_AUTO_)
{
    Get(resampleGeneralHorizontalFn4)(QEL_RESAMPLE_H_ARGS);
}

QEL_RESAMPLE_V_FORM(QelResampleGeneralVertical_AUTO_)
{
    Get(resampleGeneralVerticalFn)(QEL_RESAMPLE_V_ARGS);
}

QEL_RESAMPLE_V_FORM(QelResampleGeneralVertical4_AUTO_)
{
    Get(resampleGeneralVerticalFn4)(QEL_RESAMPLE_V_ARGS);
}

// ---------------------------------------------------------------- filter banks
QelPlaneResamplerFilter* QelPlaneResamplerFilterConstruct(QelPlaneResamplerFilter* bank,
                                                          uint32_t sourceSize, uint32_t destSize,
                                                          uint32_t c,
                                                          QelAlignedAllocator* allocator)
{
    // Set before the checks, so that destructing a bank whose construction failed finds taps ==
    // NULL and frees nothing.
    bank->allocator = allocator;
    bank->phases = 0;
    bank->taps = NULL;
    if (sourceSize == 0 || destSize == 0 || (c != 2 && c != 4))
        return NULL;
    const uint64_t s = sourceSize, d = destSize;
    // The fraction of i x S / D repeats after D / gcd(S, D) outputs, so one filter row per
    // distinct fraction suffices: 640 to 480 has gcd 160 and needs 3. The limit of 1024 phases
    // caps the bank at 8 KB.
    const uint32_t phases = destSize / std::gcd(sourceSize, destSize);
    if (phases > 1024)
        return NULL;
    // There are c taps on each side of the output position. Rows are packed n bytes apart, so with
    // c = 2 only half of the reserved room is used, and the kernels step by their own tap count to
    // match.
    const size_t n = 2 * c;
    // Room for 8 taps a row whatever c is, so that the size is known again
    // when the bank is released.
    int8_t* taps = static_cast<int8_t*>(
        QelAllocatorAllocate(QelAlignedAllocatorGetBase(allocator), size_t(phases) * 8));
    if (taps == NULL)
        return NULL;
    const ResampleTable& table = ResampleKernelTable();
    // The table step per source sample, 16 fraction bits: the kernel at full
    // scale when enlarging, stretched by S / D when reducing.
    const uint64_t q = (d << 16) / s;
    // At full scale one source sample is 1024 table entries. For 640 to 480, q is 49,152 (0.75),
    // so a sample is only 768 entries and the kernel stretches over more of the source. Enlarging
    // stays at 1024.
    const int64_t e = int64_t(q <= 65536 ? q * 1024 : uint64_t(65536) * 1024);
    for (uint32_t i = 0; i < phases; ++i)
    {
        // Anchor k = ceil(i S / D), fraction f = k - i S / D in 16 bits.
        const uint64_t k = (i * s + d - 1) / d;
        // For 640 to 480 and i = 1 the position is 1.333, so k = 2 and frac = (960 - 640) x 65,536
        // / 480 = 43,690, about 0.667. Since k is rounded up, frac is never negative and stays
        // below 65,536.
        const int64_t frac = int64_t(((k * d - i * s) << 16) / d);
        // The fraction expressed in table steps; in that example 0.667 x 768, about 512 entries.
        const int64_t u = (frac * e) >> 16;
        int32_t raw[8];
        int32_t sum = 0;
        for (size_t t = 0; t < n; ++t)
        {
            // The distance from the output position to tap t. Tap c is the anchor itself at
            // distance f, tap c - 1 the sample before it at 1 - f. Because u is below e, p is
            // never negative; its largest value is c x e, at i = 0 and t = 0, so with c = 4 the
            // table must have an entry 4096.
            const int64_t p = t < c ? int64_t(c - t) * e - u : int64_t(t - c) * e + u;
            // The upper bits pick the table entry and the low 16 interpolate linearly towards the
            // next one by way of the differences.
            const int64_t j = p >> 16, r = p & 0xFFFF;
            const int32_t value = table.values[j] + int32_t((r * table.differences[j]) >> 16);
            raw[t] = value >> 10;
            sum += raw[t];
        }
        int8_t* row = taps + size_t(i) * n;
        int32_t total = 0;
        for (size_t t = 0; t < n; ++t)
        {
            // Scales the row to a total of 64, the unit that the shift of 6 in
            // QelPlaneResamplerResample removes. With raw 500 and sum 1000 this gives (32,000 +
            // 500) / 1000 = 32. A zero sum skips the division, and the correction below then puts
            // all 64 on tap c - 1.
            row[t] = int8_t(sum == 0 ? 0 : (raw[t] * 64 + (sum >> 1)) / sum);
            total += row[t];
        }
        // The nearest tap on the left takes what the rounding left over.
        row[c - 1] = int8_t(row[c - 1] + 64 - total);
    }
    // Also the record of the allocation's size: the release passes phases x 8, so phases must not
    // change while the bank is alive.
    bank->phases = phases;
    bank->taps = taps;
    return bank;
}

// The aligned allocator the bank was built with must still exist here. Clearing both fields makes
// a second call harmless.
void QelPlaneResamplerFilterDestruct(QelPlaneResamplerFilter* bank)
{
    if (bank->taps != NULL)
        QelAllocatorDeallocate(QelAlignedAllocatorGetBase(bank->allocator), bank->taps,
                               size_t(bank->phases) * 8);
    bank->phases = 0;
    bank->taps = NULL;
}

// ---------------------------------------------------------------- plane resampler
QelPlaneResampler* QelPlaneResamplerConstruct(QelPlaneResampler* resampler, uint32_t sourceWidth,
                                              uint32_t sourceHeight, uint32_t destWidth,
                                              uint32_t destHeight, uint32_t c,
                                              QelAllocator* allocator)
{
    // Zeroing leaves intermediate NULL, and it stays so when only one dimension changes and no
    // second pass is needed.
    memset(static_cast<void*>(resampler), 0, sizeof *resampler);
    resampler->allocator = allocator;
    resampler->sourceWidth = sourceWidth;
    resampler->sourceHeight = sourceHeight;
    resampler->destWidth = destWidth;
    resampler->destHeight = destHeight;
    resampler->c = c;
    // Rejected before the aligned allocator is constructed, so there is nothing to undo.
    if (c != 2 && c != 4)
        return NULL;
    QelAlignedAllocatorConstruct(&resampler->aligned, 16, allocator);
    // Both banks are built even if a dimension keeps its size; that bank then has a single phase.
    // From here on, a failing step undoes the earlier ones in reverse order.
    if (!QelPlaneResamplerFilterConstruct(&resampler->horizontal, sourceWidth, destWidth, c,
                                          &resampler->aligned))
    {
        QelAlignedAllocatorDestruct(&resampler->aligned);
        return NULL;
    }
    if (!QelPlaneResamplerFilterConstruct(&resampler->vertical, sourceHeight, destHeight, c,
                                          &resampler->aligned))
    {
        QelPlaneResamplerFilterDestruct(&resampler->horizontal);
        QelAlignedAllocatorDestruct(&resampler->aligned);
        return NULL;
    }
    if (sourceWidth != destWidth && sourceHeight != destHeight)
    {
        // The first pass shrinks when it can: horizontal first when the
        // height shrinks, vertical first otherwise.
        const size_t size = destHeight < sourceHeight ? size_t(destWidth) * sourceHeight
                                                      : size_t(sourceWidth) * destHeight;
        // The intermediate picture is tightly packed, without row padding. For 640 x 480 to 480 x
        // 360 the horizontal pass comes first and needs 480 x 480 = 230,400 bytes.
        resampler->intermediate = size <= QelAllocatorGetMaxSize(allocator)
                                      ? static_cast<uint8_t*>(QelAllocatorAllocate(allocator, size))
                                      : NULL;
        if (resampler->intermediate == NULL)
        {
            QelPlaneResamplerFilterDestruct(&resampler->vertical);
            QelPlaneResamplerFilterDestruct(&resampler->horizontal);
            QelAlignedAllocatorDestruct(&resampler->aligned);
            return NULL;
        }
        resampler->intermediateSize = size;
    }
    return resampler;
}

// For a resampler whose construction succeeded; the failing paths have already cleaned up after
// themselves. The aligned allocator goes last because both banks were allocated through it.
void QelPlaneResamplerDestruct(QelPlaneResampler* resampler)
{
    if (resampler->intermediate != NULL)
        QelAllocatorDeallocate(resampler->allocator, resampler->intermediate,
                               resampler->intermediateSize);
    QelPlaneResamplerFilterDestruct(&resampler->vertical);
    QelPlaneResamplerFilterDestruct(&resampler->horizontal);
    QelAlignedAllocatorDestruct(&resampler->aligned);
    memset(static_cast<void*>(resampler), 0, sizeof *resampler);
}

// Sizes come with each call, so one resampler built for luma also serves chroma at half size. They
// must keep the ratios it was built for, on which the filter rows depend, and must not exceed its
// sizes, which set the room in the intermediate buffer.
bool QelPlaneResamplerResample(QelPlaneResampler* resampler, const uint8_t* src, size_t srcPitch,
                               uint32_t sourceWidth, uint32_t sourceHeight, uint8_t* dst,
                               size_t dstPitch, uint32_t destWidth, uint32_t destHeight)
{
    // The taps add up to 64, so adding 32 and shifting by 6 rounds to nearest and keeps flat areas
    // exact: 200 x 64 = 12,800, plus 32, shifted gives 200 again.
    const int16_t rounding = 32, shift = 6;
    const bool eight = resampler->c == 4;
    const QelResampleGeneralHorizontalFn horizontal =
        eight ? Get(resampleGeneralHorizontalFn) : QelResampleGeneralHorizontal4_C_;
    const QelResampleGeneralVerticalFn vertical =
        eight ? Get(resampleGeneralVerticalFn) : Get(resampleGeneralVerticalFn4);
    const QelPlaneResamplerFilter& h = resampler->horizontal;
    const QelPlaneResamplerFilter& v = resampler->vertical;
    if (sourceWidth == destWidth && sourceHeight == destHeight)
    {
        for (uint32_t r = 0; r < destHeight; ++r)
            memcpy(dst + r * dstPitch, src + r * srcPitch, destWidth);
    }
    else if (sourceWidth == destWidth)
        vertical(src, srcPitch, sourceWidth, sourceHeight, dst, dstPitch, destHeight, v.taps,
                 v.phases, rounding, shift);
    else if (sourceHeight == destHeight)
        horizontal(src, srcPitch, sourceWidth, sourceHeight, dst, dstPitch, destWidth, h.taps,
                   h.phases, rounding, shift);
    else if (destHeight < sourceHeight)
    {
        // Horizontal first: all source rows are narrowed to destWidth, since the vertical pass may
        // need any of them. The choice of order repeats the test in QelPlaneResamplerConstruct,
        // and the two must stay the same or the intermediate buffer has the wrong size.
        uint8_t* mid = resampler->intermediate;
        horizontal(src, srcPitch, sourceWidth, sourceHeight, mid, destWidth, destWidth, h.taps,
                   h.phases, rounding, shift);
        vertical(mid, destWidth, destWidth, sourceHeight, dst, dstPitch, destHeight, v.taps,
                 v.phases, rounding, shift);
    }
    else
    {
        // Vertical first: the intermediate rows keep the source width, and only destHeight of them
        // go through the horizontal pass.
        uint8_t* mid = resampler->intermediate;
        vertical(src, srcPitch, sourceWidth, sourceHeight, mid, sourceWidth, destHeight, v.taps,
                 v.phases, rounding, shift);
        horizontal(mid, sourceWidth, sourceWidth, destHeight, dst, dstPitch, destWidth, h.taps,
                   h.phases, rounding, shift);
    }
    return true;
}

// ---------------------------------------------------------------- I420 resizers
namespace
{

// Index 0 is luma, 1 is U and 2 is V, so the resizers can loop over planes and halve the
// dimensions for k > 0.
struct Planes
{
    const uint8_t* src[3];
    size_t srcPitch[3];
    uint8_t* dst[3];
    size_t dstPitch[3];
};

void CopyPlane(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch, uint32_t width,
               uint32_t height)
{
    // Row by row, because the pitches may differ; destination bytes beyond width are left alone.
    for (uint32_t r = 0; r < height; ++r)
        memcpy(dst + r * dstPitch, src + r * srcPitch, width);
}

} // namespace

// Picks the cheapest path for the ratio: the 4-to-1 filter for an exact halving, a plain copy for
// equal sizes, and the 8-tap resampler for the rest. It returns false before any output is
// written.
bool QelI420Resize_(const uint8_t* srcY, size_t srcYPitch, const uint8_t* srcU, size_t srcUPitch,
                    const uint8_t* srcV, size_t srcVPitch, uint32_t srcWidth, uint32_t srcHeight,
                    uint8_t* dstY, size_t dstYPitch, uint8_t* dstU, size_t dstUPitch, uint8_t* dstV,
                    size_t dstVPitch, uint32_t dstWidth, uint32_t dstHeight,
                    QelAllocator* allocator)
{
    const uint32_t sizes[4] = {srcWidth, srcHeight, dstWidth, dstHeight};
    // With even sizes each chroma plane is exactly half the luma plane, so its ratio is the same
    // and one resampler can do all three.
    for (uint32_t size : sizes)
        if (size == 0 || (size & 1) != 0)
            return false;
    const Planes p = {{srcY, srcU, srcV},
                      {srcYPitch, srcUPitch, srcVPitch},
                      {dstY, dstU, dstV},
                      {dstYPitch, dstUPitch, dstVPitch}};
    if (srcWidth == 2 * dstWidth && srcHeight == 2 * dstHeight)
    {
        for (int k = 0; k < 3; ++k)
            QelLpfResizeBlk4To1_AUTO_(p.src[k], p.srcPitch[k], p.dst[k], p.dstPitch[k],
                                      k == 0 ? dstWidth : dstWidth / 2,
                                      k == 0 ? dstHeight : dstHeight / 2, 0, 0);
        return true;
    }
    if (srcWidth == dstWidth && srcHeight == dstHeight)
    {
        for (int k = 0; k < 3; ++k)
            CopyPlane(p.src[k], p.srcPitch[k], p.dst[k], p.dstPitch[k],
                      k == 0 ? dstWidth : dstWidth / 2, k == 0 ? dstHeight : dstHeight / 2);
        return true;
    }
    QelPlaneResampler resampler;
    // Besides a failed allocation, this refuses sizes whose reduced ratio needs more than 1024
    // phases: a width going from 1000 to 1999 shares no factor and would need 1999.
    if (!QelPlaneResamplerConstruct(&resampler, srcWidth, srcHeight, dstWidth, dstHeight, 4,
                                    allocator))
        return false;
    for (int k = 0; k < 3; ++k)
    {
        // Halving both ends keeps the ratio: 640 to 480 and 320 to 240 both reduce to 4 : 3, so
        // the same filter rows fit.
        const uint32_t d = k == 0 ? 1 : 2;
        QelPlaneResamplerResample(&resampler, p.src[k], p.srcPitch[k], srcWidth / d, srcHeight / d,
                                  p.dst[k], p.dstPitch[k], dstWidth / d, dstHeight / d);
    }
    QelPlaneResamplerDestruct(&resampler);
    return true;
}

namespace
{

// Working memory of a call, given back by the destructor.
struct Scratch
{
    QelAllocator* allocator;
    size_t size;
    uint8_t* bytes;
    // A request above the allocator's maximum or a failed allocation leaves bytes NULL, which
    // callers must test before use. The size is kept because the release needs it.
    Scratch(QelAllocator* a, size_t n)
        : allocator(a), size(n),
          bytes(n <= QelAllocatorGetMaxSize(a) ? static_cast<uint8_t*>(QelAllocatorAllocate(a, n))
                                               : NULL)
    {
    }
    ~Scratch()
    {
        if (bytes != NULL)
            QelAllocatorDeallocate(allocator, bytes, size);
    }
    // Copying is ruled out because both copies would free the same bytes.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

std::atomic<BilinearRowFn> g_bilinearRow{BilinearRowPlain};

// The groups of a plane's columns (see BilinearColumns): a group of 8
// outputs takes the vector path when its source pairs, the last column's
// neighbour being itself, lie within 16 bytes that the row holds.
void PlanBilinearColumns(BilinearColumns& columns, uint32_t srcWidth, uint32_t width,
                         const int32_t* x0)
{
    // Only whole groups of 8 are planned: a width of 20 has 2 groups, and its last 4 columns
    // belong to none.
    columns.groups = width / 8;
    for (uint32_t g = 0; g < columns.groups; ++g)
    {
        const int32_t s = x0[8 * g];
        // A 16-byte load starting at s must end inside the row: with srcWidth 40, s can be at most
        // 24.
        bool fits = uint32_t(s) + 16 <= srcWidth;
        for (uint32_t k = 0; k < 8 && fits; ++k)
        {
            const uint32_t a = uint32_t(x0[8 * g + k]), b = a + 1 < srcWidth ? a + 1 : a;
            // Offsets count from the group's first source column, which relies on x0 never
            // decreasing. At a ratio of 1.5 the columns 0, 1, 3, 4, 6, 7, 9, 10 end with neighbour
            // 11 and fit; at 2.5 column 15 needs neighbour 16, so the group is refused.
            fits = b - uint32_t(s) < 16;
            // Four mask bytes per output: left neighbour, zero, right neighbour, zero. An index
            // with its top bit set makes a byte shuffle produce 0, so the two pixels become 16-bit
            // values in the same order as the weight pairs.
            uint8_t* m = columns.masks + 32 * size_t(g) + 4 * k;
            m[0] = uint8_t(a - uint32_t(s));
            m[2] = uint8_t(b - uint32_t(s));
            m[1] = m[3] = 0x80;
        }
        // A start of -1 marks a group that cannot use the vector path; its masks may be only
        // partly filled and must not be used.
        columns.start[g] = fits ? s : -1;
    }
}

// Bilinear interpolation in 8.8 fixed point of one plane: output column j
// reads source columns x0[j] and x0[j] + 1 with weights 256 - fx[j] and
// fx[j], row i rows y0[i] and y0[i] + 1; a neighbour beyond the last column
// or row is that column or row itself. Each source row is interpolated
// horizontally once into `rows` (two rows of width bytes).
void BilinearPlane(const uint8_t* src, size_t srcPitch, uint32_t srcWidth, uint32_t srcHeight,
                   uint8_t* dst, size_t dstPitch, uint32_t width, uint32_t height,
                   const int32_t* x0, const int32_t* fx, const int32_t* y0, const int32_t* fy,
                   uint8_t* rows, BilinearColumns& columns)
{
    // Planned again for each plane, since the offsets and the end of the row depend on the plane's
    // own source width.
    PlanBilinearColumns(columns, srcWidth, width, x0);
    // Loaded once, so a whole plane is done by the same row function even if another is installed
    // meanwhile.
    const BilinearRowFn row = Get(g_bilinearRow);
    // The source rows held in the two slots, -1 for none; 64 bits let any row number sit beside
    // that marker.
    int64_t cached[2] = {-1, -1};
    // Returns source row r interpolated horizontally, from a slot if it is there. Moving from rows
    // (0, 1) to (1, 2), row 1 is reused and row 2 replaces row 0. Dropping the lower-numbered row
    // is right only because y0 never decreases; it also keeps `top` valid while `bottom` is being
    // made.
    auto horizontal = [&](uint32_t r) -> const uint8_t*
    {
        for (int k = 0; k < 2; ++k)
            if (cached[k] == int64_t(r))
                return rows + k * size_t(width);
        // Replace the row the next output rows no longer need.
        const int k = cached[0] < cached[1] ? 0 : 1;
        cached[k] = r;
        const uint8_t* line = src + r * srcPitch;
        uint8_t* out = rows + k * size_t(width);
        row(line, srcWidth, out, width, x0, fx, columns);
        return out;
    };
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi16(128);
    for (uint32_t i = 0; i < height; ++i)
    {
        const uint32_t a = uint32_t(y0[i]);
        // On the last source row both neighbours are the same row, so the blend returns it
        // unchanged whatever the weight.
        const uint32_t b = a + 1 < srcHeight ? a + 1 : srcHeight - 1;
        const uint8_t* top = horizontal(a);
        const uint8_t* bottom = horizontal(b);
        uint8_t* out = dst + i * dstPitch;
        // The weights always add up to 256. With top 100, bottom 200 and w1 = 64: (100 x 192 + 200
        // x 64 + 128) >> 8 = 125.
        const int32_t w1 = fy[i], w0 = 256 - w1;
        // (top w0 + bottom w1 + 128) >> 8 stays below 65,536.
        const __m128i v0 = _mm_set1_epi16(int16_t(w0)), v1 = _mm_set1_epi16(int16_t(w1));
        auto blend = [&](__m128i t, __m128i u)
        {
            // The largest sum is 255 x 256 + 128 = 65,408, so the low 16 bits of the products and
            // sums are exact as unsigned values. The shift must be the logical one: an arithmetic
            // shift would take sums from 32,768 up as negative.
            const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(t, v0), _mm_mullo_epi16(u, v1));
            return _mm_srli_epi16(_mm_add_epi16(sum, round), 8);
        };
        const uint32_t done = VectorSteps(
            width, 16,
            [&](uint32_t j)
            {
                const __m128i t = Load(top + j), u = Load(bottom + j);
                const __m128i lo = blend(_mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(u, zero));
                const __m128i hi = blend(_mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(u, zero));
                // The blended values are at most 255, so the saturating pack changes none of them.
                Store(out + j, _mm_packus_epi16(lo, hi));
            });
        // Columns left over after the steps of 16 use the same formula, so a pixel's value does
        // not depend on which loop made it.
        for (uint32_t j = done; j < width; ++j)
            out[j] = uint8_t((top[j] * w0 + bottom[j] * w1 + 128) >> 8);
    }
}

} // namespace

// Works from x0 and fx alone and ignores the column plan, so it handles any width and ratio. This
// is the form in use until another is installed.
void qel_video::BilinearRowPlain(const uint8_t* line, uint32_t srcWidth, uint8_t* out,
                                 uint32_t width, const int32_t* x0, const int32_t* fx,
                                 const BilinearColumns&)
{
    for (uint32_t j = 0; j < width; ++j)
        out[j] = BilinearOne(line, srcWidth, x0[j], fx[j]);
}

// Planes already being resized keep the function they loaded at their start; the new one applies
// to planes begun later.
void qel_video::InstallBilinearRow(BilinearRowFn row)
{
    Install(g_bilinearRow, row);
}

// The result of I420ResizeFast is not passed on. A caller that has to know whether a size was
// refused or memory ran out should call that function directly; the destination is unwritten in
// those cases.
void QelI420Resize(const uint8_t* srcY, size_t srcYPitch, const uint8_t* srcU, size_t srcUPitch,
                   const uint8_t* srcV, size_t srcVPitch, int32_t srcWidth, int32_t srcHeight,
                   uint8_t* dstY, size_t dstYPitch, uint8_t* dstU, size_t dstUPitch, uint8_t* dstV,
                   size_t dstVPitch, int32_t dstWidth, int32_t dstHeight, QelAllocator* allocator)
{
    qel_video::I420ResizeFast(srcY, srcYPitch, srcU, srcUPitch, srcV, srcVPitch, srcWidth,
                              srcHeight, dstY, dstYPitch, dstU, dstUPitch, dstV, dstVPitch,
                              dstWidth, dstHeight, allocator);
}

// Tries the exact ratios first (2 : 1, 4 : 1, then 4 : 3 in both directions) and falls back to
// bilinear interpolation. Unlike QelI420Resize_ it accepts odd sizes. Equal sizes also take the
// bilinear path, where the step is 256, each fraction is 0 and pixels come out unchanged.
bool qel_video::I420ResizeFast(const uint8_t* srcY, size_t srcYPitch, const uint8_t* srcU,
                               size_t srcUPitch, const uint8_t* srcV, size_t srcVPitch,
                               int32_t srcWidth, int32_t srcHeight, uint8_t* dstY, size_t dstYPitch,
                               uint8_t* dstU, size_t dstUPitch, uint8_t* dstV, size_t dstVPitch,
                               int32_t dstWidth, int32_t dstHeight, QelAllocator* allocator)
{
    // A zero size (a 2-pixel picture at a quarter) has no step to divide by.
    if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0)
        return false;
    const Planes p = {{srcY, srcU, srcV},
                      {srcYPitch, srcUPitch, srcVPitch},
                      {dstY, dstU, dstV},
                      {dstYPitch, dstUPitch, dstVPitch}};
    const uint32_t sw = uint32_t(srcWidth), sh = uint32_t(srcHeight);
    const uint32_t dw = uint32_t(dstWidth), dh = uint32_t(dstHeight);
    // Chroma sizes round down, so a luma size of 5 has 2 chroma samples and a size of 1 has none.
    auto width = [&](int k) { return k == 0 ? dw : dw / 2; };
    auto height = [&](int k) { return k == 0 ? dh : dh / 2; };
    if (sw == 2 * dw && sh == 2 * dh)
    {
        for (int k = 0; k < 3; ++k)
            QelLpfResizeBlk4To1_AUTO_(p.src[k], p.srcPitch[k], p.dst[k], p.dstPitch[k], width(k),
                                      height(k), 0, 0);
        return true;
    }
    if (sw == 4 * dw && sh == 4 * dh)
    {
        // A band of output rows at a time through a scratch of about 16 KB:
        // the vertical pass stays in the first-level cache instead of
        // streaming a quarter of the picture through memory, and the
        // allocation is a band, not a quarter of the picture. Rows are
        // independent, so the bytes are those of one call over the plane.
        const uint32_t band = std::clamp<uint32_t>(4096 / dw, 1, dh);
        Scratch scratch(allocator, 4 * size_t(dw) * band);
        if (scratch.bytes == NULL)
            return false;
        const QelResizeBlk16To1Fn quarter = Get(resizeBlk16To1Fn);
        // Output row r starts at source row 4r. The last band may be short: 100 rows in bands of
        // 12 make 8 full bands and one of 4. Chroma is half as wide, so the luma-sized scratch is
        // enough for it.
        for (int k = 0; k < 3; ++k)
            for (uint32_t r = 0; r < height(k); r += band)
                quarter(p.src[k] + 4 * size_t(r) * p.srcPitch[k], p.srcPitch[k],
                        p.dst[k] + r * p.dstPitch[k], p.dstPitch[k], scratch.bytes, width(k),
                        std::min(band, height(k) - r));
        return true;
    }
    // Comparing products tests for 4 : 3 without a division that would round: 1280 to 960 gives
    // 3840 on both sides. The 64-bit factors keep the products from wrapping.
    if (3 * uint64_t(sw) == 4 * uint64_t(dw) && 3 * uint64_t(sh) == 4 * uint64_t(dh))
    {
        for (int k = 0; k < 3; ++k)
            QelResizeBlk16To9_AUTO_(p.src[k], p.srcPitch[k], p.dst[k], p.dstPitch[k], width(k),
                                    height(k));
        return true;
    }
    // Positions and weights of every column and row, the column groups of
    // the vector path, then two interpolated source rows.
    const uint32_t groups = dw / 8;
    // Four int32 tables, one int32 start per group, 64 bytes per group (32 of weights, 32 of
    // masks) and two rows of dw bytes. For 20 x 10 that is (40 + 20 + 2) x 4 + 128 + 40 = 416
    // bytes. Luma is the largest plane, so chroma reuses it all.
    Scratch memory(allocator, (2 * size_t(dw) + 2 * size_t(dh) + groups) * sizeof(int32_t) +
                                  size_t(groups) * 64 + 2 * size_t(dw));
    if (memory.bytes == NULL)
        return false;
    // The block is carved up from the widest elements to the narrowest: int32 tables, int16
    // weights, then bytes. That way each part stays aligned without gaps, and a new table has to
    // go in by its element size.
    int32_t* x0 = reinterpret_cast<int32_t*>(memory.bytes);
    int32_t* fx = x0 + dw;
    int32_t* y0 = fx + dw;
    int32_t* fy = y0 + dh;
    BilinearColumns columns = {groups, fy + dh, NULL, NULL};
    columns.weights = reinterpret_cast<int16_t*>(columns.start + groups);
    columns.masks = reinterpret_cast<uint8_t*>(columns.weights + 16 * size_t(groups));
    uint8_t* rows = columns.masks + 32 * size_t(groups);
    // Source step per output pixel with 8 fraction bits, rounded down so positions never run past
    // the source. For 640 to 480 the step is 341, and the last column, 479, lands on 163,339:
    // source column 638 with weight 11 for column 639.
    const int32_t xs = int32_t((int64_t(sw) * 256) / dw), ys = int32_t((int64_t(sh) * 256) / dh);
    for (uint32_t j = 0; j < dw; ++j)
    {
        // With a step of 341, j = 2 gives 682: source column 2 and fraction 170, hence weights 86
        // and 170.
        x0[j] = int32_t((int64_t(j) * xs) >> 8);
        fx[j] = int32_t((int64_t(j) * xs) & 255);
        // Weight pairs exist only for columns in whole groups, as there is no room set aside for
        // others; the remaining columns take their weight from fx.
        if (j / 8 < groups)
        {
            int16_t* w = columns.weights + 16 * size_t(j / 8) + 2 * (j % 8);
            w[0] = int16_t(256 - fx[j]);
            w[1] = int16_t(fx[j]);
        }
    }
    // Rows need no group plan, since one weight pair applies to a whole output row.
    for (uint32_t i = 0; i < dh; ++i)
    {
        y0[i] = int32_t((int64_t(i) * ys) >> 8);
        fy[i] = int32_t((int64_t(i) * ys) & 255);
    }
    BilinearPlane(p.src[0], p.srcPitch[0], sw, sh, p.dst[0], p.dstPitch[0], dw, dh, x0, fx, y0, fy,
                  rows, columns);
    // Chroma output (i, j) takes the luma positions of (i, j): the ratios
    // are the same. No chroma below 2 pixels, or without source chroma.
    if (dw < 2 || dh < 2 || sw < 2 || sh < 2)
        return true;
    // Chroma reads the first dw / 2 and dh / 2 entries of the luma tables. The weights depend on
    // the fractions alone and stay valid, while BilinearPlane rebuilds the starts and masks and
    // overwrites the two row slots.
    for (int k = 1; k < 3; ++k)
        BilinearPlane(p.src[k], p.srcPitch[k], sw / 2, sh / 2, p.dst[k], p.dstPitch[k], dw / 2,
                      dh / 2, x0, fx, y0, fy, rows, columns);
    return true;
}
