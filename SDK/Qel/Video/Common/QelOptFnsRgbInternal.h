#pragma once
// Pixel rules of the RGB conversions, shared by the plain and the faster
// forms: the faster forms run their vector body over whole blocks and hand
// the remaining pixel pairs, the odd column, the odd row and the corner to
// these helpers, so that every form gives the plain form's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "QelOptFnsInternal.h"
#include "QelOptFns_.h"

// The argument lists of the forms, passed on.
#define QEL_RGB_ARGS y, yPitch, u, uPitch, v, vPitch, src, srcPitch, width, height
#define QEL_I420_ARGS y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height, ditherLevel

namespace qel_video
{

// Weights of the vector forms for one RGB to YUV matrix, for each byte order
// of a 32-bit pixel (kOrder below; the 24-bit layouts are widened to B G R x
// and R G B x and use the first two). The fourth byte weighs 0.
struct RgbToI420Weights
{
    // 16-bit weights of one pixel's four bytes, twice (for the 16-bit
    // multiply-add of the SSE2 forms).
    alignas(16) int16_t luma[4][8];
    alignas(16) int16_t u[4][8];
    alignas(16) int16_t v[4][8];
    // Byte weights of one pixel's four bytes, four times (for the multiply-add
    // of unsigned by signed bytes of the AVX2 forms). The luma weights are
    // split into two vectors so that no pair of products saturates 16 bits.
    alignas(16) int8_t lumaA[4][16];
    alignas(16) int8_t lumaB[4][16];
    alignas(16) int8_t uBytes[4][16];
    alignas(16) int8_t vBytes[4][16];
    // Byte weights of the 24-bit layouts widened to B G G R: with G twice,
    // one multiply-add takes the whole luma.
    alignas(16) int8_t bggrLuma[16];
    alignas(16) int8_t bggrU[16];
    alignas(16) int8_t bggrV[16];
};
extern const RgbToI420Weights qelTblXXXXToI420Const;           // BT.601
extern const RgbToI420Weights qelTblXXXXToI420ConstUsingBT709; // BT.709

// Internal linkage on purpose: the instruction-set files compile these with
// their own flags, and the linker must never hand one file's copy to another.
namespace
{

constexpr QelRgbToYuvMatrix kRgbToYuvBt601 = {66, 129, 25, -38, -74, 112, 112, -94, -18};
constexpr QelRgbToYuvMatrix kRgbToYuvBt709 = {47, 157, 16, -26, -87, 112, 112, -102, -10};

// Byte positions of the pixel layouts. kOrder indexes RgbToI420Weights;
// kAverageFirst: chroma from the block's mean colour (32-bit layouts) or the
// mean of the four converted values (24-bit layouts).
struct BgraLayout
{
    static constexpr int kBytes = 4, kB = 0, kG = 1, kR = 2, kA = 3, kOrder = 0;
    static constexpr bool kAverageFirst = true;
};
struct RgbaLayout
{
    static constexpr int kBytes = 4, kR = 0, kG = 1, kB = 2, kA = 3, kOrder = 1;
    static constexpr bool kAverageFirst = true;
};
struct ArgbLayout
{
    static constexpr int kBytes = 4, kA = 0, kR = 1, kG = 2, kB = 3, kOrder = 2;
    static constexpr bool kAverageFirst = true;
};
struct AbgrLayout
{
    static constexpr int kBytes = 4, kA = 0, kB = 1, kG = 2, kR = 3, kOrder = 3;
    static constexpr bool kAverageFirst = true;
};
struct Bgr24Layout
{
    static constexpr int kBytes = 3, kB = 0, kG = 1, kR = 2, kOrder = 0;
    static constexpr bool kAverageFirst = false;
};
struct Rgb24Layout
{
    static constexpr int kBytes = 3, kR = 0, kG = 1, kB = 2, kOrder = 1;
    static constexpr bool kAverageFirst = false;
};

// ---------------------------------------------------------------- RGB to I420
struct Rgb
{
    int32_t r, g, b;
};

template <typename L> inline Rgb ReadRgb(const uint8_t* p)
{
    return {p[L::kR], p[L::kG], p[L::kB]};
}

// A weighted sum in 32-bit arithmetic that wraps (caller matrices may be
// anything), shifted arithmetically by 8.
inline int32_t Weigh(const Rgb& c, int32_t wr, int32_t wg, int32_t wb)
{
    return int32_t(uint32_t(wr) * uint32_t(c.r) + uint32_t(wg) * uint32_t(c.g) +
                   uint32_t(wb) * uint32_t(c.b)) >>
           8;
}
inline uint8_t LumaOf(const Rgb& c, const QelRgbToYuvMatrix& m)
{
    return uint8_t(Weigh(c, m.yR, m.yG, m.yB) + 16);
}
inline int32_t Mean(int32_t a, int32_t b)
{
    return (a + b + 1) >> 1;
}
inline Rgb Mean(const Rgb& a, const Rgb& b)
{
    return {Mean(a.r, b.r), Mean(a.g, b.g), Mean(a.b, b.b)};
}

// One 2 x 2 block given by its four pixels (the odd column, the odd row and
// the corner pass the same pixel twice or four times): four luma samples at
// y0[0], y0[1], y1[0], y1[1] and one U and V sample.
template <typename L>
inline void RgbBlock(const uint8_t* tl, const uint8_t* tr, const uint8_t* bl, const uint8_t* br,
                     uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const QelRgbToYuvMatrix& m)
{
    const Rgb a = ReadRgb<L>(tl), b = ReadRgb<L>(tr), c = ReadRgb<L>(bl), d = ReadRgb<L>(br);
    y0[0] = LumaOf(a, m);
    y0[1] = LumaOf(b, m);
    y1[0] = LumaOf(c, m);
    y1[1] = LumaOf(d, m);
    if constexpr (L::kAverageFirst)
    {
        const Rgb mean = Mean(Mean(a, c), Mean(b, d));
        *u = uint8_t(Weigh(mean, m.uR, m.uG, m.uB) + 128);
        *v = uint8_t(Weigh(mean, m.vR, m.vG, m.vB) + 128);
    }
    else
    {
        // 514 = 4 x 128 + 2: the rounded mean of the four values, plus 128.
        const int32_t su = Weigh(a, m.uR, m.uG, m.uB) + Weigh(b, m.uR, m.uG, m.uB) +
                           Weigh(c, m.uR, m.uG, m.uB) + Weigh(d, m.uR, m.uG, m.uB);
        const int32_t sv = Weigh(a, m.vR, m.vG, m.vB) + Weigh(b, m.vR, m.vG, m.vB) +
                           Weigh(c, m.vR, m.vG, m.vB) + Weigh(d, m.vR, m.vG, m.vB);
        *u = QelTblByteClip[320 + ((su + 514) >> 2)];
        *v = QelTblByteClip[320 + ((sv + 514) >> 2)];
    }
}

// Pixel pairs [j0, j1) of two source rows (r0 == r1 for the odd last row).
template <typename L>
inline void RgbRowPair(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                       uint8_t* v, uint32_t j0, uint32_t j1, const QelRgbToYuvMatrix& m)
{
    constexpr size_t B = L::kBytes;
    for (uint32_t j = j0; j < j1; ++j)
        RgbBlock<L>(r0 + 2 * j * B, r0 + (2 * j + 1) * B, r1 + 2 * j * B, r1 + (2 * j + 1) * B,
                    y0 + 2 * j, y1 + 2 * j, u + j, v + j, m);
}

// The walk of the RGB to I420 kernels over the upright picture. `body(r0,
// r1, y0, y1, u, v, pairs)` converts the leading pixel pairs of two source
// rows (the same row twice for an odd height) and returns how many; the rest
// of the row, the odd column, and the corner go through the plain rules.
template <typename L, typename Body>
inline void RgbToI420Walk(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                          uint32_t vPitch, const uint8_t* src, int32_t srcPitch, uint32_t width,
                          int32_t height, const QelRgbToYuvMatrix& m, Body body)
{
    const Rows rows = SourceRows(src, srcPitch, height);
    const uint32_t w = width, h = rows.count;
    if (w == 0 || h == 0)
        return;
    const uint32_t pairs = w >> 1;
    const size_t last = size_t(w - 1) * L::kBytes;
    auto rowPair = [&](const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* uu, uint8_t* vv,
                       bool oddColumn)
    {
        uint8_t* y1 = y0 + yPitch;
        const uint32_t j = body(r0, r1, y0, y1, uu, vv, pairs);
        RgbRowPair<L>(r0, r1, y0, y1, uu, vv, j, pairs, m);
        if (oddColumn)
            RgbBlock<L>(r0 + last, r0 + last, r1 + last, r1 + last, y0 + w - 1, y1 + w - 1,
                        uu + pairs, vv + pairs, m);
    };
    const uint8_t* row = rows.first;
    for (uint32_t i = 0; i < h >> 1; ++i, row += 2 * rows.step)
        rowPair(row, row + rows.step, y + 2 * i * size_t(yPitch), u + i * size_t(uPitch),
                v + i * size_t(vPitch), (w & 1) != 0);
    if ((h & 1) == 0)
        return;
    uint8_t* y0 = y + size_t(h - 1) * yPitch;
    uint8_t* uu = u + size_t(h >> 1) * uPitch;
    uint8_t* vv = v + size_t(h >> 1) * vPitch;
    // The 24-bit corner is not read: it repeats the luma above and takes the
    // mean of the chroma above and to the left. A picture one row high or
    // one pixel wide has neither, and converts its corner pixel instead.
    const bool readCorner = L::kAverageFirst || w == 1 || h == 1;
    rowPair(row, row, y0, uu, vv, (w & 1) != 0 && readCorner);
    if ((w & 1) == 0 || readCorner)
        return;
    const uint8_t* above = y0 - yPitch;
    y0[w - 1] = y0[w - 1 + yPitch] = above[w - 1];
    y0[w] = y0[w + yPitch] = above[w];
    const uint8_t* uAbove = uu - uPitch;
    const uint8_t* vAbove = vv - vPitch;
    uu[pairs] = uint8_t((uAbove[pairs] + uu[pairs - 1] + 1) >> 1);
    vv[pairs] = uint8_t((vAbove[pairs] + vv[pairs - 1] + 1) >> 1);
}

// ---------------------------------------------------------------- I420 to RGB
// The fixed matrices: per pixel y = (149 Y) >> 7; per block
// R = y + ((rV V) >> 7) + rOff, G = y + gOff - ((gU U + gV V) >> 6),
// B = y + ((bU U) >> 6) + bOff, each clamped to 0..255.
struct YuvToRgbRule
{
    int32_t rV, rOff, gOff, gU, gV, bU, bOff;
};
constexpr YuvToRgbRule kYuvToRgbBt601 = {204, -223, 135, 25, 52, 129, -277};
constexpr YuvToRgbRule kYuvToRgbBt709 = {229, -248, 78, 14, 34, 135, -289};

struct ChromaTerms
{
    int32_t r, g, b;
};

// The conversion of one matrix: Luma(Y) per pixel and Chroma(U, V) per block.
struct FixedYuvToRgb
{
    YuvToRgbRule k;
    int32_t Luma(int32_t y) const { return (149 * y) >> 7; }
    ChromaTerms Chroma(int32_t u, int32_t v) const
    {
        return {((k.rV * v) >> 7) + k.rOff, k.gOff - ((k.gU * u + k.gV * v) >> 6),
                ((k.bU * u) >> 6) + k.bOff};
    }
};
// A caller's matrix, in 32-bit arithmetic that wraps instead of overflowing.
struct GeneralYuvToRgb
{
    const QelYuvToRgbMatrix* m;
    static int32_t Term(int32_t wy, int32_t wu, int32_t wv, int32_t u, int32_t v)
    {
        return int32_t(uint32_t(wu) * uint32_t(u - 128) + uint32_t(wv) * uint32_t(v - 128) -
                       16 * uint32_t(wy) + 128) >>
               8;
    }
    int32_t Luma(int32_t y) const { return int32_t(uint32_t(m->rY) * uint32_t(y)) >> 8; }
    ChromaTerms Chroma(int32_t u, int32_t v) const
    {
        return {Term(m->rY, m->rU, m->rV, u, v), Term(m->gY, m->gU, m->gV, u, v),
                Term(m->bY, m->bU, m->bV, u, v)};
    }
};

// Whether the vector forms can take a caller's matrix: every weight fits 16
// bits and the luma weight is not negative, so that no 16-bit lane wraps.
inline bool GeneralFits(const QelYuvToRgbMatrix& m)
{
    const int32_t w[9] = {m.rY, m.rU, m.rV, m.gY, m.gU, m.gV, m.bY, m.bU, m.bV};
    for (int32_t x : w)
        if (x < -32768 || x > 32767)
            return false;
    return m.rY >= 0;
}

inline uint8_t Clamp255(int32_t x)
{
    return uint8_t(std::clamp(x, 0, 255));
}

template <typename L> inline void StoreRgb(uint8_t* p, int32_t y, const ChromaTerms& t)
{
    p[L::kR] = Clamp255(y + t.r);
    p[L::kG] = Clamp255(y + t.g);
    p[L::kB] = Clamp255(y + t.b);
    p[L::kA] = 255;
}

// Pixel pairs [j0, j1) of one row pair, with the row pair's noise indices.
template <typename L, typename Conversion>
inline void I420ToRgbRowPair(const I420RowPair& rows, const Dither& dither, const Conversion& cv,
                             uint32_t j0, uint32_t j1)
{
    const int32_t d = dither.level;
    for (uint32_t j = j0; j < j1; ++j)
    {
        uint8_t cu = rows.u[j], cr = rows.v[j];
        uint8_t y00 = rows.y0[2 * j], y01 = rows.y0[2 * j + 1];
        uint8_t y10 = rows.y1[2 * j], y11 = rows.y1[2 * j + 1];
        if (d != 0)
        {
            cu = DitherChroma(cu, QelTblDitherStd4[(rows.noiseU + j) & 0x3FFF], d);
            cr = DitherChroma(cr, QelTblDitherStd4[(rows.noiseV + j) & 0x3FFF], d);
            y00 = DitherLuma(y00, QelTblDitherStd4[(rows.noise0 + 2 * j) & 0x3FFF], d);
            y01 = DitherLuma(y01, QelTblDitherStd4[(rows.noise0 + 2 * j + 1) & 0x3FFF], d);
            y10 = DitherLuma(y10, QelTblDitherStd4[(rows.noise1 + 2 * j) & 0x3FFF], d);
            y11 = DitherLuma(y11, QelTblDitherStd4[(rows.noise1 + 2 * j + 1) & 0x3FFF], d);
        }
        const ChromaTerms t = cv.Chroma(cu, cr);
        StoreRgb<L>(rows.d0 + 8 * j, cv.Luma(y00), t);
        StoreRgb<L>(rows.d0 + 8 * j + 4, cv.Luma(y01), t);
        StoreRgb<L>(rows.d1 + 8 * j, cv.Luma(y10), t);
        StoreRgb<L>(rows.d1 + 8 * j + 4, cv.Luma(y11), t);
    }
}

// The walk of the I420 to RGB kernels: `body(rows, dither, pairs)` converts
// the leading pixel pairs of a row pair and returns how many.
template <typename L, typename Conversion, typename Body>
inline void I420ToRgbWalk(const uint8_t* y, uint32_t yPitch, const uint8_t* u, uint32_t uPitch,
                          const uint8_t* v, uint32_t vPitch, uint8_t* dst, uint32_t dstPitch,
                          uint32_t width, uint32_t height, int32_t ditherLevel,
                          const Conversion& cv, Body body)
{
    if ((width >> 1) == 0 || height < 2)
        return;
    I420RowPairWalk(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height,
                    DitherBeginRgb(ditherLevel, width), body,
                    [&](const I420RowPair& rows, const Dither& dither, uint32_t, uint32_t j0,
                        uint32_t j1) { I420ToRgbRowPair<L>(rows, dither, cv, j0, j1); });
}

} // namespace
} // namespace qel_video

// The RGB forms of one instruction set (SUFFIX: _C_, _SSE2_ ...), from its
// walks ToI420<Layout>(arguments, matrix, weights) and FromI420<Layout>(
// arguments, conversion); Fixed{rule} is its conversion of a fixed matrix.
#define QEL_RGB_FORMS(SUFFIX, ToI420, FromI420, Fixed)                                             \
    QEL_PACKED_TO_I420_FORM(QelRGBAToI420##SUFFIX)                                                 \
    {                                                                                              \
        ToI420<RgbaLayout>(QEL_RGB_ARGS, kRgbToYuvBt601, qelTblXXXXToI420Const);                   \
    }                                                                                              \
    QEL_PACKED_TO_I420_FORM(QelBGRAToI420##SUFFIX)                                                 \
    {                                                                                              \
        ToI420<BgraLayout>(QEL_RGB_ARGS, kRgbToYuvBt601, qelTblXXXXToI420Const);                   \
    }                                                                                              \
    QEL_PACKED_TO_I420_FORM(QelBGRAToI420UsingBT709##SUFFIX)                                       \
    {                                                                                              \
        ToI420<BgraLayout>(QEL_RGB_ARGS, kRgbToYuvBt709, qelTblXXXXToI420ConstUsingBT709);         \
    }                                                                                              \
    QEL_PACKED_TO_I420_FORM(QelARGBToI420##SUFFIX)                                                 \
    {                                                                                              \
        ToI420<ArgbLayout>(QEL_RGB_ARGS, kRgbToYuvBt601, qelTblXXXXToI420Const);                   \
    }                                                                                              \
    QEL_PACKED_TO_I420_FORM(QelABGRToI420##SUFFIX)                                                 \
    {                                                                                              \
        ToI420<AbgrLayout>(QEL_RGB_ARGS, kRgbToYuvBt601, qelTblXXXXToI420Const);                   \
    }                                                                                              \
    QEL_PACKED_TO_I420_FORM(QelRawToI420##SUFFIX)                                                  \
    {                                                                                              \
        ToI420<Rgb24Layout>(QEL_RGB_ARGS, kRgbToYuvBt601, qelTblXXXXToI420Const);                  \
    }                                                                                              \
    QEL_PACKED_TO_I420_FORM(Qel24BGToI420##SUFFIX)                                                 \
    {                                                                                              \
        ToI420<Bgr24Layout>(QEL_RGB_ARGS, kRgbToYuvBt601, qelTblXXXXToI420Const);                  \
    }                                                                                              \
    QEL_I420_TO_PACKED_FORM(QelI420ToRGBA##SUFFIX)                                                 \
    {                                                                                              \
        FromI420<RgbaLayout>(QEL_I420_ARGS, Fixed{kYuvToRgbBt601});                                \
    }                                                                                              \
    QEL_I420_TO_PACKED_FORM(QelI420ToBGRA##SUFFIX)                                                 \
    {                                                                                              \
        FromI420<BgraLayout>(QEL_I420_ARGS, Fixed{kYuvToRgbBt601});                                \
    }                                                                                              \
    QEL_I420_TO_PACKED_FORM(QelI420ToBGRAUsingBT709##SUFFIX)                                       \
    {                                                                                              \
        FromI420<BgraLayout>(QEL_I420_ARGS, Fixed{kYuvToRgbBt709});                                \
    }                                                                                              \
    QEL_I420_TO_PACKED_FORM(QelI420ToARGB##SUFFIX)                                                 \
    {                                                                                              \
        FromI420<ArgbLayout>(QEL_I420_ARGS, Fixed{kYuvToRgbBt601});                                \
    }                                                                                              \
    QEL_I420_TO_PACKED_FORM(QelI420ToABGR##SUFFIX)                                                 \
    {                                                                                              \
        FromI420<AbgrLayout>(QEL_I420_ARGS, Fixed{kYuvToRgbBt601});                                \
    }

// The caller-matrix form of a vector instruction set: matrices that do not
// fit its 16-bit lanes go to the plain form.
#define QEL_RGB_GENERAL_FORM(SUFFIX, FromI420, General)                                            \
    QEL_I420_TO_BGRA_GENERAL_FORM(QelI420ToBGRAGeneral##SUFFIX)                                    \
    {                                                                                              \
        if (!GeneralFits(*matrix))                                                                 \
            return QelI420ToBGRAGeneral_C_(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width,  \
                                           height, matrix, ditherLevel);                           \
        FromI420<BgraLayout>(QEL_I420_ARGS, General{matrix});                                      \
    }
