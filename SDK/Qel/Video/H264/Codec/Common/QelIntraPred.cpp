/*
 * Forms H.264 intra predictions for luma and chroma blocks from the reconstructed samples around
 * them, and keeps one table of kernels per block kind, indexed by mode. A plain predictor gathers
 * the edge samples its mode reads, then runs Simple for vertical, horizontal and DC, and
 * Directional or Plane for the rest; the availability bits steer DC and the substitutes for
 * missing neighbours. The tables start out with the plain kernels and so work before
 * QelIntraPredKernelsInit_, which puts SSSE3 and AVX2 forms in their place where the processor has
 * them. The other functions work on macroblock data: the predicted 4x4 mode, the order of
 * per-block flags, the copying of intra macroblocks, and a motion vector test for uncovered
 * background.
 */
#include "QelIntraPred.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "QelCodecKernelsInternal.h"
#include "QelH264CodecCommon.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelProcessor.h"

namespace
{
// Raster position of each 4x4 block in coding order: block 2 is at raster 4, the start of the
// second row. The mapping is its own inverse, since it only swaps 2 with 4, 3 with 5, 10 with 12
// and 11 with 13.
constexpr uint8_t kRasterOfBlk[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// Neighbour samples of an N x N block: top[-1..2N-1] (top[-1] the corner)
// and left[-1..N-1] (left[-1] the corner).
template <int N> struct Edges
{
    uint8_t topStore[2 * N + 1];
    uint8_t leftStore[N + 1];
    // Pointing one past the start makes index -1 valid, so the directional formulas can run across
    // the corner without a special case.
    uint8_t* top = topStore + 1;
    uint8_t* left = leftStore + 1;
    Edges() = default;
    // A copy would carry pointers into the arrays of the object it came from.
    Edges(const Edges&) = delete;
    Edges& operator=(const Edges&) = delete;
};

int32_t Tap3(int32_t a, int32_t b, int32_t c)
{
    // Weights 1, 2, 1 with rounding: 10, 20, 40 give (10 + 40 + 40 + 2) >> 2 = 23.
    return (a + 2 * b + c + 2) >> 2;
}
int32_t Tap2(int32_t a, int32_t b)
{
    return (a + b + 1) >> 1;
}

// Modes 3 to 8 of the 4x4 and 8x8 luma predictions (H.264 8.3.1.2.4-9 and
// 8.3.2.2.5-10 have the same shape for both sizes). The mode is a template
// argument so that each mode's loop is compiled on its own, without a choice
// per sample.
template <int N, uint32_t mode>
void DirectionalMode(const Edges<N>& e, uint8_t* dst, uint32_t stride)
{
    const uint8_t* t = e.top;
    const uint8_t* l = e.left;
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x)
        {
            int32_t v = 0;
            switch (mode)
            {
            case 3: // Diagonal_Down_Left
                // The last sample would need t[2N], one past the row, so t[2N - 1] counts again in
                // its place. For N = 4 that is x = y = 3, formed from t[6] and t[7].
                v = (x == N - 1 && y == N - 1) ? (t[2 * N - 2] + 3 * t[2 * N - 1] + 2) >> 2
                                               : Tap3(t[x + y], t[x + y + 1], t[x + y + 2]);
                break;
            case 4: // Diagonal_Down_Right
                // The value depends on x - y alone. One step off the diagonal the taps reach index
                // -1, on the row above or on the left column, so the corner must be stored in both
                // arrays.
                if (x > y)
                    v = Tap3(t[x - y - 2], t[x - y - 1], t[x - y]);
                else if (x < y)
                    v = Tap3(l[y - x - 2], l[y - x - 1], l[y - x]);
                else
                    v = Tap3(t[0], t[-1], l[0]);
                break;
            case 5: // Vertical_Right
            {
                // z tells where the steep direction meets the edge: even from 0 up falls between
                // two samples above, odd above 0 on one of them, -1 on the corner, and lower
                // values on the left column. For x = 0, y = 3, z is -3 and the taps are l[2],
                // l[1], l[0].
                const int z = 2 * x - y;
                if (z >= 0 && !(z & 1))
                    v = Tap2(t[x - (y >> 1) - 1], t[x - (y >> 1)]);
                else if (z > 0)
                    v = Tap3(t[x - (y >> 1) - 2], t[x - (y >> 1) - 1], t[x - (y >> 1)]);
                else if (z == -1)
                    v = Tap3(l[0], l[-1], t[0]);
                else
                    v = Tap3(l[y - 2 * x - 1], l[y - 2 * x - 2], l[y - 2 * x - 3]);
                break;
            }
            case 6: // Horizontal_Down
            {
                // Mode 5 mirrored on the diagonal: x and y trade places, and so do the row above
                // and the left column.
                const int z = 2 * y - x;
                if (z >= 0 && !(z & 1))
                    v = Tap2(l[y - (x >> 1) - 1], l[y - (x >> 1)]);
                else if (z > 0)
                    v = Tap3(l[y - (x >> 1) - 2], l[y - (x >> 1) - 1], l[y - (x >> 1)]);
                else if (z == -1)
                    v = Tap3(l[0], l[-1], t[0]);
                else
                    v = Tap3(t[x - 2 * y - 1], t[x - 2 * y - 2], t[x - 2 * y - 3]);
                break;
            }
            case 7: // Vertical_Left
                // Every two rows the source moves right by one sample; even rows take two taps and
                // odd rows three. The highest index, t[6] for N = 4, lies in the top-right half.
                v = (y & 1) ? Tap3(t[x + (y >> 1)], t[x + (y >> 1) + 1], t[x + (y >> 1) + 2])
                            : Tap2(t[x + (y >> 1)], t[x + (y >> 1) + 1]);
                break;
            default: // 8, Horizontal_Up
            {
                // Nothing below l[N - 1] is used. For N = 4, z = 5 weights l[2] and l[3] by 1 and
                // 3, and any larger z repeats l[3]; without these two cases the taps would run
                // past the column.
                const int z = x + 2 * y;
                if (z > 2 * N - 3)
                    v = l[N - 1];
                else if (z == 2 * N - 3)
                    v = (l[N - 2] + 3 * l[N - 1] + 2) >> 2;
                else if (z & 1)
                    v = Tap3(l[y + (x >> 1)], l[y + (x >> 1) + 1], l[y + (x >> 1) + 2]);
                else
                    v = Tap2(l[y + (x >> 1)], l[y + (x >> 1) + 1]);
                break;
            }
            }
            dst[y * stride + x] = static_cast<uint8_t>(v);
        }
}

// Turns the run-time mode into a template argument. Everything outside 3 to 7 lands on mode 8, so
// callers first rule out modes above 8 and let Simple take 0 to 2.
template <int N> void Directional(const Edges<N>& e, uint32_t mode, uint8_t* dst, uint32_t stride)
{
    switch (mode)
    {
    case 3:
        return DirectionalMode<N, 3>(e, dst, stride);
    case 4:
        return DirectionalMode<N, 4>(e, dst, stride);
    case 5:
        return DirectionalMode<N, 5>(e, dst, stride);
    case 6:
        return DirectionalMode<N, 6>(e, dst, stride);
    case 7:
        return DirectionalMode<N, 7>(e, dst, stride);
    default:
        return DirectionalMode<N, 8>(e, dst, stride);
    }
}

void Fill(uint8_t* dst, uint32_t stride, int n, uint8_t value)
{
    for (int y = 0; y < n; ++y)
        memset(dst + y * stride, value, n);
}

// DC over n samples above (when B) and n to the left (when A).
uint8_t Dc(const uint8_t* top, const uint8_t* left, int n, int log2n, uint8_t availability)
{
    // A side that is not available is not read, so its array may be left unset. With n = 4, a sum
    // of 400 above and 440 to the left gives (840 + 4) >> 3 = 105; one side alone is divided by n,
    // and with neither the result is mid-grey 128.
    int32_t sum = 0;
    const bool a = availability & QEL_NB_A, b = availability & QEL_NB_B;
    if (b)
        for (int i = 0; i < n; ++i)
            sum += top[i];
    if (a)
        for (int i = 0; i < n; ++i)
            sum += left[i];
    if (a && b)
        return static_cast<uint8_t>((sum + n) >> (log2n + 1));
    if (a || b)
        return static_cast<uint8_t>((sum + n / 2) >> log2n);
    return 128;
}

// Vertical, Horizontal, DC: shared by every size.
bool Simple(const uint8_t* top, const uint8_t* left, int n, int log2n, uint32_t mode,
            uint32_t vertical, uint32_t horizontal, uint32_t dc, uint8_t availability, uint8_t* dst,
            uint32_t stride)
{
    // The mode numbers are parameters because chroma orders its modes differently from luma. A
    // return of false means nothing was written and the caller must handle the mode.
    if (mode == vertical)
        for (int y = 0; y < n; ++y)
            memcpy(dst + y * stride, top, n);
    else if (mode == horizontal)
        for (int y = 0; y < n; ++y)
            memset(dst + y * stride, left[y], n);
    else if (mode == dc)
        Fill(dst, stride, n, Dc(top, left, n, log2n, availability));
    else
        return false;
    return true;
}

void Plane(const uint8_t* ref, uint32_t pitch, int n, int scale, uint8_t* dst, uint32_t stride)
{
    const int half = n / 2;
    const uint8_t* above = ref - pitch;
    // The cast matters for y = -1, the corner: with a 32-bit unsigned pitch the product would wrap
    // to a large positive offset.
    auto left = [&](int y) { return ref[y * static_cast<int64_t>(pitch) - 1]; };
    int32_t h = 0, v = 0;
    for (int i = 0; i < half; ++i)
    {
        // Differences mirrored about the middle of the edge, weighted 1 up to half. For n = 16 the
        // last one is 8 * (above[15] - above[-1]), so the plane needs the corner as well as both
        // edges.
        h += (i + 1) * (above[half + i] - above[half - 2 - i]);
        v += (i + 1) * (left(half + i) - left(half - 2 - i));
    }
    const int32_t a = 16 * (left(n - 1) + above[n - 1]);
    const int32_t b = (scale * h + 32) >> 6;
    const int32_t c = (scale * v + 32) >> 6;
    for (int y = 0; y < n; ++y)
    {
        // Rows step by b along x: one multiply per row.
        const int32_t start = a + b * (1 - half) + c * (y - half + 1) + 16;
        uint8_t* row = dst + y * stride;
        for (int x = 0; x < n; ++x)
        {
            // The plane can run outside 0..255 away from the edges, hence the clamp. Flat
            // neighbours of 100 give a = 3200 and b = c = 0, so each value is (3200 + 16) >> 5 =
            // 100.
            const int32_t value = (start + b * x) >> 5;
            row[x] = static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
        }
    }
}

void LoadLeft(const uint8_t* ref, uint32_t pitch, uint8_t* left, int n)
{
    for (int y = 0; y < n; ++y)
        left[y] = ref[y * static_cast<int64_t>(pitch) - 1];
}
} // namespace

// For each 4x4 block in coding order, 1 where the block to its left belongs to the macroblock on
// the left; QelTblOffsetMbBlkUp does the same for the macroblock above.
const uint8_t QelTblOffsetMbBlkLeft[16] = {1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0};
const uint8_t QelTblOffsetMbBlkUp[16] = {1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Coding-order index of the block to the left, and in the next table of the block above. Where the
// offset tables hold 1 it counts inside the neighbouring macroblock: block 0 has block 5 of the
// left one beside it and block 10 of the upper one above it.
const uint8_t QelTblBlkAIdx[16] = {5, 0, 7, 2, 1, 4, 3, 6, 13, 8, 15, 10, 9, 12, 11, 14};
const uint8_t QelTblBlkBIdx[16] = {10, 11, 0, 1, 14, 15, 4, 5, 2, 3, 8, 9, 6, 7, 12, 13};

int32_t QelIntraL16x16Compensate_C_(const uint8_t* ref, uint32_t pitch, uint8_t* dst,
                                    uint32_t dstStride, uint8_t availability, uint32_t mode)
{
    if (mode > 3)
        return QEL_INTRA_STATUS_UNSUPPORTED_MODE;
    if (mode == 3)
    {
        // Availability is not consulted here: the caller must ask for the plane only where the row
        // above, the left column and the corner exist.
        Plane(ref, pitch, 16, 5, dst, dstStride);
        return 0;
    }
    // DC reads the left column only where it exists (it may lie outside the
    // buffer otherwise).
    uint8_t left[16];
    if (mode == 1 || (mode == 2 && (availability & QEL_NB_A)))
        LoadLeft(ref, pitch, left, 16);
    Simple(ref - pitch, left, 16, 4, mode, 0, 1, 2, availability, dst, dstStride);
    return 0;
}

int32_t QelIntraC8x8Compensate_C_(const uint8_t* ref, uint32_t pitch, uint8_t* dst,
                                  uint32_t dstStride, uint8_t availability, uint32_t mode)
{
    if (mode > 3)
        return QEL_INTRA_STATUS_UNSUPPORTED_MODE;
    if (mode == 3)
    {
        Plane(ref, pitch, 8, 34, dst, dstStride);
        return 0;
    }
    const uint8_t* top = ref - pitch;
    uint8_t left[8];
    if (mode != 2 && (mode != 0 || (availability & QEL_NB_A)))
        LoadLeft(ref, pitch, left, 8);
    if (mode != 0)
    {
        // Chroma numbers its modes DC, horizontal, vertical, plane. DC is handled per quarter
        // below, so 99, which no mode here equals, switches off that case in Simple.
        Simple(top, left, 8, 3, mode, 2, 1, 99, availability, dst, dstStride);
        return 0;
    }
    // DC per 4x4 quarter: the corner quarters use both sides; the top-right
    // one prefers the row above, the bottom-left one the column left.
    const bool a = availability & QEL_NB_A, b = availability & QEL_NB_B;
    for (int q = 0; q < 4; ++q)
    {
        const int x0 = 4 * (q & 1), y0 = 4 * (q >> 1);
        uint8_t bits = availability & (QEL_NB_A | QEL_NB_B);
        // With both sides present, q = 1 averages top[4..7] alone, q = 2 left[4..7] alone, and q =
        // 0 and 3 eight samples each. If the preferred side is missing, bits keeps whatever the
        // other side offers.
        if (q == 1 && b)
            bits = QEL_NB_B;
        else if (q == 2 && a)
            bits = QEL_NB_A;
        Fill(dst + y0 * dstStride + x0, dstStride, 4, Dc(top + x0, left + y0, 4, 2, bits));
    }
    return 0;
}

int32_t QelIntraL4x4Compensate_C_(const uint8_t* ref, uint32_t pitch, uint8_t* dst,
                                  uint32_t dstStride, uint8_t availability, uint32_t mode)
{
    if (mode > 8)
        return QEL_INTRA_STATUS_UNSUPPORTED_MODE;
    Edges<4> e;
    const uint8_t* above = ref - pitch;
    // The row above only where the mode reads it (DC only with B), as the
    // column left below, so that a block at the edge of a picture without a
    // border reads nothing outside it.
    if (mode != 1 && mode != 8 && (mode != 2 || (availability & QEL_NB_B)))
    {
        memcpy(e.top, above, 4);
        // Only modes 3 and 7 read past the fourth sample above. Without C the fourth sample stands
        // in for the four to its right.
        const bool farRight = (mode == 3 || mode == 7) && (availability & QEL_NB_C);
        if (farRight)
            memcpy(e.top + 4, above + 4, 4);
        else
            memset(e.top + 4, e.top[3], 4);
    }
    if (mode == 2 ? (availability & QEL_NB_A) != 0 : mode != 0 && mode != 3 && mode != 7)
        LoadLeft(ref, pitch, e.left, 4);
    // Modes 4 to 6 cross the corner from either side, so both arrays get it.
    if (mode >= 4 && mode <= 6)
        e.top[-1] = e.left[-1] = above[-1];
    if (!Simple(e.top, e.left, 4, 2, mode, 0, 1, 2, availability, dst, dstStride))
        Directional<4>(e, mode, dst, dstStride);
    return 0;
}

void QelIntraL4x4All_C_(const uint8_t* ref, uint32_t pitch, uint8_t availability,
                        const uint8_t* src, uint32_t srcPitch, uint8_t pred[9][16], uint32_t sad[9])
{
    const bool a = availability & QEL_NB_A, b = availability & QEL_NB_B;
    const bool d = availability & QEL_NB_D;
    // What each mode needs, in mode order: DC can be formed with no neighbours, 3 and 7 need just
    // B because C has a substitute, and 4 to 6 need A, B and the corner D.
    const bool formed[9] = {b, a, true, b, a && b && d, a && b && d, a && b && d, b, a};
    for (uint32_t m = 0; m < 9; ++m)
    {
        // A mode that cannot be formed keeps the largest value, so it loses any search for the
        // smallest sum, and its pred entry stays unwritten. A real sum is at most 16 * 255 = 4080.
        sad[m] = 0xFFFFFFFFu;
        if (!formed[m])
            continue;
        QelIntraL4x4Compensate_C_(ref, pitch, pred[m], 4, availability, m);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < 16; ++i)
            sum += uint32_t(abs(int32_t(src[(i >> 2) * size_t(srcPitch) + (i & 3)]) - pred[m][i]));
        sad[m] = sum;
    }
}

void QelIntra8x8FilterTop_(const uint8_t* corner, uint8_t out[16], uint8_t availability)
{
    // A copy of the raw samples, because each output needs unfiltered neighbours on both sides.
    // Without C the eight samples to the right repeat p[8].
    uint8_t p[17]; // p[0] the corner, p[1 + x] = p[x, -1]
    memcpy(p, corner, 9);
    if (availability & QEL_NB_C)
        memcpy(p + 9, corner + 9, 8);
    else
        memset(p + 9, p[8], 8);
    // Without the corner the first sample takes its place, which turns weights 1, 2, 1 into 3, 1.
    // The far end is treated the same way, as nothing lies beyond it.
    out[0] = static_cast<uint8_t>((availability & QEL_NB_D) ? Tap3(p[0], p[1], p[2])
                                                            : (3 * p[1] + p[2] + 2) >> 2);
    for (int x = 1; x < 15; ++x)
        out[x] = static_cast<uint8_t>(Tap3(p[x], p[x + 1], p[x + 2]));
    out[15] = static_cast<uint8_t>((p[15] + 3 * p[16] + 2) >> 2);
}

void QelIntra8x8FilterLeft_(const uint8_t* corner, uint32_t pitch, uint8_t out[8],
                            uint8_t availability)
{
    // The same smoothing down the column, one pitch per sample, with the ends weighted 3 to 1
    // where no further sample is used.
    uint8_t p[9]; // p[0] the corner, p[1 + y] = p[-1, y]
    for (int i = 0; i < 9; ++i)
        p[i] = corner[i * static_cast<int64_t>(pitch)];
    out[0] = static_cast<uint8_t>((availability & QEL_NB_D) ? Tap3(p[0], p[1], p[2])
                                                            : (3 * p[1] + p[2] + 2) >> 2);
    for (int y = 1; y < 7; ++y)
        out[y] = static_cast<uint8_t>(Tap3(p[y], p[y + 1], p[y + 2]));
    out[7] = static_cast<uint8_t>((p[7] + 3 * p[8] + 2) >> 2);
}

int32_t QelIntraL8x8Compensate_C_(const uint8_t* ref, uint32_t pitch, uint8_t* dst,
                                  uint32_t dstStride, uint8_t availability, uint32_t mode)
{
    if (mode > 8)
        return QEL_INTRA_STATUS_UNSUPPORTED_MODE;
    const uint8_t* corner = ref - pitch - 1;
    Edges<8> e;
    // These modes read both edges and the corner. Each edge is filtered only when the mode uses
    // it, so DC with no neighbours touches none of the picture.
    const bool both = mode == 4 || mode == 5 || mode == 6;
    const bool top =
        mode == 0 || mode == 3 || mode == 7 || both || (mode == 2 && (availability & QEL_NB_B));
    const bool left = mode == 1 || mode == 8 || both || (mode == 2 && (availability & QEL_NB_A));
    if (top)
        QelIntra8x8FilterTop_(corner, e.top, availability);
    if (left)
        QelIntra8x8FilterLeft_(corner, pitch, e.left, availability);
    // The corner is smoothed from the raw samples above, at and below it. Taking e.top[0] and
    // e.left[0] instead would filter those twice.
    if (both)
        e.top[-1] = e.left[-1] = static_cast<uint8_t>(Tap3(corner[1], corner[0], corner[pitch]));
    if (!Simple(e.top, e.left, 8, 3, mode, 0, 1, 2, availability, dst, dstStride))
        Directional<8>(e, mode, dst, dstStride);
    return 0;
}

namespace
{
// One plain kernel per mode, so that both forms fill the same tables.
template <auto Predict, uint32_t mode>
void PlainMode(const uint8_t* ref, uint32_t pitch, uint8_t* dst, uint32_t dstStride,
               uint8_t availability)
{
    // The status is dropped: the mode is fixed at compile time and lies inside the range that
    // Predict accepts.
    Predict(ref, pitch, dst, dstStride, availability, mode);
}

template <auto Predict, uint32_t... modes>
constexpr std::array<std::atomic<QelIntraPredFn>, sizeof...(modes)>
PlainKernels(std::integer_sequence<uint32_t, modes...>)
{
    // The braces build the atomics in place, as they cannot be copied, with entry m holding the
    // kernel of mode m.
    return {{PlainMode<Predict, modes>...}};
}

template <size_t N>
void Use(std::array<std::atomic<QelIntraPredFn>, N>& kernels, const QelIntraPredFn* forms)
{
    // forms must hold at least N entries, in mode order. They go in one by one, so a table can
    // hold a mix of kernels while this runs.
    for (size_t m = 0; m < N; ++m)
        qel_codec::Install(kernels[m], forms[m]);
}
} // namespace

// constinit has the compiler fill the table, so code that runs during static initialisation can
// already call through it.
constinit std::array<std::atomic<QelIntraPredFn>, 4> qelIntraL16x16Fns =
    PlainKernels<QelIntraL16x16Compensate_C_>(std::make_integer_sequence<uint32_t, 4>());
constinit std::array<std::atomic<QelIntraPredFn>, 9> qelIntraL8x8Fns =
    PlainKernels<QelIntraL8x8Compensate_C_>(std::make_integer_sequence<uint32_t, 9>());
constinit std::array<std::atomic<QelIntraPredFn>, 9> qelIntraL4x4Fns =
    PlainKernels<QelIntraL4x4Compensate_C_>(std::make_integer_sequence<uint32_t, 9>());
constinit std::array<std::atomic<QelIntraPredFn>, 4> qelIntraC8x8Fns =
    PlainKernels<QelIntraC8x8Compensate_C_>(std::make_integer_sequence<uint32_t, 4>());

constinit std::atomic<QelIntraL4x4AllFn> qelIntraL4x4AllFn = QelIntraL4x4All_C_;

void QelIntraPredKernelsInit_()
{
    if (QelProcessorHasSsse3())
    {
        Use(qelIntraL16x16Fns, qelIntraL16x16_SSSE3_);
        Use(qelIntraL8x8Fns, qelIntraL8x8_SSSE3_);
        Use(qelIntraL4x4Fns, qelIntraL4x4_SSSE3_);
        Use(qelIntraC8x8Fns, qelIntraC8x8_SSSE3_);
        qel_codec::Install(qelIntraL4x4AllFn, QelIntraL4x4All_SSSE3_);
        // This has to follow the SSSE3 tables, since Use would overwrite entry 3, the plane mode.
        if (QelProcessorHasAvx2())
            qel_codec::Install(qelIntraL16x16Fns[3], QelIntraL16x16Plane_AVX2_);
    }
}

uint32_t QelIntraPredMode4x4_(const QelMb* mb, uint32_t blkIdx, uint32_t widthInMbs,
                              uint8_t availability)
{
    // Mode 2 is DC. Returning here also keeps the records of absent neighbours from being read
    // below.
    if (!(availability & QEL_NB_A) || !(availability & QEL_NB_B))
        return 2;
    auto modeOf = [](const QelMb* n, uint32_t blk) -> uint32_t
    {
        // The mode is in the low four bits. With 8x8 blocks one entry serves four 4x4 blocks, so
        // block 13 reads entry 3; a macroblock of any other kind counts as DC.
        if (n->mode == QEL_CODEC_MB_INTRA4x4)
            return n->intraPredModeCode[blk] & 15;
        if (n->mode == QEL_CODEC_MB_INTRA8x8)
            return n->intraPredModeCode[blk / 4] & 15;
        return 2;
    };
    blkIdx &= 15;
    // For block 2 the left neighbour is block 7 of the macroblock on the left, while the one above
    // is block 0 of the same macroblock.
    const uint32_t a = modeOf(QelTblOffsetMbBlkLeft[blkIdx] ? mb - 1 : mb, QelTblBlkAIdx[blkIdx]);
    const uint32_t b =
        modeOf(QelTblOffsetMbBlkUp[blkIdx] ? mb - widthInMbs : mb, QelTblBlkBIdx[blkIdx]);
    return a < b ? a : b;
}

void QelGetDcCoefs2x2_(int16_t out[4], const int16_t* coefficients, uint32_t stride)
{
    // Takes the first coefficient of each 4x4 block in an 8x8 area, in raster order; stride counts
    // coefficients, not bytes.
    out[0] = coefficients[0];
    out[1] = coefficients[4];
    out[2] = coefficients[4 * stride];
    out[3] = coefficients[4 * stride + 4];
}

void QelCoeffRasterToScanOrderConversion_4x4(uint8_t dst[16], const uint8_t src[16], bool reorder)
{
    if (!reorder)
    {
        // Without reordering nothing is copied, so the caller must already work in place.
        QEL_ASSERT(src == dst);
        return;
    }
    // The detour through out lets dst and src be the same array.
    uint8_t out[16];
    for (int i = 0; i < 16; ++i)
        out[i] = src[kRasterOfBlk[i]];
    memcpy(dst, out, 16);
}

void QelCoeffRasterToScanOrderConversion_8x8(uint8_t dst[16], const uint8_t src[16], bool reorder)
{
    if (!reorder)
        QEL_ASSERT(src == dst);
    // All four quadrants are merged before anything is written, so working in place is fine.
    // Quadrant 1 joins raster entries 2, 3, 6 and 7 by OR and writes the result to 4..7 when
    // reordering, or back to those same four entries when not.
    uint8_t merged[4];
    for (int q = 0; q < 4; ++q)
    {
        const uint8_t* r = kRasterOfBlk + 4 * q;
        merged[q] = static_cast<uint8_t>(src[r[0]] | src[r[1]] | src[r[2]] | src[r[3]]);
    }
    for (int q = 0; q < 4; ++q)
        for (int i = 0; i < 4; ++i)
            dst[reorder ? 4 * q + i : kRasterOfBlk[4 * q + i]] = merged[q];
}

void QelCopyIntraMbs_(QelImage* dst, const QelImage* src, const QelMb* mbs, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const QelMb& mb = mbs[i];
        // Relies on the order of the enum: modes up to QEL_CODEC_MB_I_BL are copied, later ones
        // skipped.
        if (mb.mode > QEL_CODEC_MB_I_BL)
            continue;
        for (uint32_t y = 0; y < 16; ++y)
            memcpy(dst->y + mb.reconOffsetY + y * dst->pitchY,
                   src->y + mb.reconOffsetY + y * src->pitchY, 16);
        for (uint32_t y = 0; y < 8; ++y)
        {
            memcpy(dst->u + mb.reconOffsetC + y * dst->pitchC,
                   src->u + mb.reconOffsetC + y * src->pitchC, 8);
            memcpy(dst->v + mb.reconOffsetC + y * dst->pitchC,
                   src->v + mb.reconOffsetC + y * src->pitchC, 8);
        }
    }
}

namespace
{
const QelMv& At(const QelMb* mb, int column, int row)
{
    // Vectors are stored in coding order: column 3, row 2 gives 8 + 4 + 0 + 1 = 13.
    return mb->mv[(row >> 1) * 8 + (column >> 1) * 4 + (row & 1) * 2 + (column & 1)];
}

struct Edge
{
    uint8_t bit;
    int64_t step; // records from the current one, in widths and ones
    bool perWidth;
    int pairs[2][4]; // current (column, row), neighbour (column, row)
};
// The order left, right, above, below is relied on where others is unpacked by index. Each edge is
// sampled at two places, one for each 8x8 half.
constexpr Edge kEdges[4] = {
    {QEL_NB_A, -1, false, {{0, 0, 3, 0}, {0, 2, 3, 2}}},
    {QEL_NB_RIGHT, 1, false, {{3, 0, 0, 0}, {3, 2, 0, 2}}},
    {QEL_NB_B, -1, true, {{0, 0, 0, 3}, {2, 0, 2, 3}}},
    {QEL_NB_BELOW, 1, true, {{0, 3, 0, 0}, {2, 3, 2, 0}}},
};
} // namespace

uint32_t QelDetectNewlyExposedBackground_(const QelMb* mb, uint32_t widthInMbs, uint8_t neighbours,
                                          uint32_t threshold, bool directional)
{
    if (mb->mode < QEL_CODEC_MB_FIRST_INTER)
        return 0;
    const QelMb* others[4];
    for (int e = 0; e < 4; ++e)
    {
        // A neighbour stays null when it is unavailable or not inter coded, so the tests below
        // need to check just the pointer.
        others[e] = nullptr;
        if (!(neighbours & kEdges[e].bit))
            continue;
        // Signed 64-bit arithmetic keeps the step of -1 rows from wrapping against the unsigned
        // width.
        const QelMb* other = mb + kEdges[e].step * (kEdges[e].perWidth ? int64_t(widthInMbs) : 1);
        if (other->mode >= QEL_CODEC_MB_FIRST_INTER)
            others[e] = other;
    }
    if (!directional)
    {
        bool moved = false;
        for (int e = 0; e < 4; ++e)
            for (const auto& p : kEdges[e].pairs)
                if (others[e] != nullptr)
                {
                    const QelMv& c = At(mb, p[0], p[1]);
                    const QelMv& n = At(others[e], p[2], p[3]);
                    // Sum of the absolute differences in x and y. With a threshold of 8, (6, -3)
                    // beside (0, 0) gives 9 and counts as moved.
                    const uint32_t d = uint32_t(std::abs(int32_t(c.x) - n.x)) +
                                       uint32_t(std::abs(int32_t(c.y) - n.y));
                    moved |= d >= threshold;
                }
        if (!moved)
            return 0;
        // Motion alone is not enough: some neighbour must also have a zero vector on the shared
        // edge, though not necessarily at the place where the difference was found.
        for (int e = 0; e < 4; ++e)
            for (const auto& p : kEdges[e].pairs)
                if (others[e] != nullptr && At(others[e], p[2], p[3]).x == 0 &&
                    At(others[e], p[2], p[3]).y == 0)
                    return 1;
        return 0;
    }
    const int32_t t = static_cast<int16_t>(threshold);
    auto x = [](const QelMb* m, int c, int r) { return int32_t(At(m, c, r).x); };
    auto y = [](const QelMb* m, int c, int r) { return int32_t(At(m, c, r).y); };
    // Vectors point into the reference, so a larger x on the left than on the right means the two
    // halves move apart and open a gap. This looks across the middle of the macroblock itself; the
    // comparison is strict, unlike the one above.
    if (x(mb, 1, 0) - x(mb, 2, 0) > t || x(mb, 1, 2) - x(mb, 2, 2) > t ||
        y(mb, 0, 1) - y(mb, 0, 2) > t || y(mb, 2, 1) - y(mb, 2, 2) > t)
        return 1;
    const QelMb *l = others[0], *r = others[1], *tp = others[2], *b = others[3];
    // The left edge opens up while the right neighbour also moves right. With t = 4, x values of 6
    // on the left, 0 here and -5 on the right pass: 6 - 0 > 4 and -5 < -4. Each half of the test
    // may be met in a different row.
    if (l && r && (x(l, 3, 0) - x(mb, 0, 0) > t || x(l, 3, 2) - x(mb, 0, 2) > t) &&
        (x(r, 0, 0) < -t || x(r, 0, 2) < -t))
        return 1;
    // The mirrored case: the right edge opens up and the left neighbour moves left, hence the
    // opposite sign.
    if (r && l && (x(mb, 3, 0) - x(r, 0, 0) > t || x(mb, 3, 2) - x(r, 0, 2) > t) &&
        (x(l, 3, 0) > t || x(l, 3, 2) > t))
        return 1;
    // The same pair of tests turned to the vertical, with y and the macroblocks above and below.
    if (tp && b && (y(tp, 0, 3) - y(mb, 0, 0) > t || y(tp, 2, 3) - y(mb, 2, 0) > t) &&
        (y(b, 0, 0) < -t || y(b, 2, 0) < -t))
        return 1;
    if (b && tp && (y(mb, 0, 3) - y(b, 0, 0) > t || y(mb, 2, 3) - y(b, 2, 0) > t) &&
        (y(tp, 0, 3) > t || y(tp, 2, 3) > t))
        return 1;
    return 0;
}
