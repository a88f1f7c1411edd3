// Plain forms of the RGB conversions, their pointers and entries, the
// weights of the vector forms, the caller-matrix kernels and the Bayer kernel.
#include <atomic>

#include "QelOptFnsRgbInternal.h"
#include "QelOptFnsTesting.h"
#include "QelOptFns_.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelProcessor.h"

using namespace qel_video;

// Each pointer starts at its plain form through constant initialisation, so an AUTO entry called
// before QelRgbKernelsInit_ already has a working kernel. Being atomic, a read that overlaps an
// install sees either the old pointer or the new one, never a torn value.
std::atomic<QelRGBAToI420Fn> rgbaToI420Fn{QelRGBAToI420_C_};
std::atomic<QelBGRAToI420Fn> bgraToI420Fn{QelBGRAToI420_C_};
std::atomic<QelBGRAToI420UsingBT709Fn> bgraToI420UsingBT709Fn{QelBGRAToI420UsingBT709_C_};
std::atomic<QelARGBToI420Fn> argbToI420Fn{QelARGBToI420_C_};
std::atomic<QelABGRToI420Fn> abgrToI420Fn{QelABGRToI420_C_};
std::atomic<QelRawToI420Fn> rawToI420Fn{QelRawToI420_C_};
std::atomic<Qel24BGToI420Fn> bg24ToI420Fn{Qel24BGToI420_C_};
std::atomic<QelI420ToRGBAFn> i420ToRgbaFn{QelI420ToRGBA_C_};
std::atomic<QelI420ToBGRAFn> i420ToBgraFn{QelI420ToBGRA_C_};
std::atomic<QelI420ToBGRAUsingBT709Fn> i420ToBgraUsingBT709Fn{QelI420ToBGRAUsingBT709_C_};
std::atomic<QelI420ToARGBFn> i420ToArgbFn{QelI420ToARGB_C_};
std::atomic<QelI420ToABGRFn> i420ToAbgrFn{QelI420ToABGR_C_};
std::atomic<QelI420ToBGRAGeneralFn> i420ToBgraGeneralFn{QelI420ToBGRAGeneral_C_};

namespace
{

// Byte positions of R, G and B in the four 32-bit orders (BGRA, RGBA, ARGB,
// ABGR).
constexpr int kPositions[4][3] = {{2, 1, 0}, {0, 1, 2}, {1, 2, 3}, {3, 2, 1}};

// Spreads one matrix over the byte positions of each pixel order, as a four-byte pattern repeated
// to fill a vector. Being constexpr, it lets the static_asserts below check the results during the
// build.
constexpr RgbToI420Weights MakeWeights(const QelRgbToYuvMatrix& m)
{
    RgbToI420Weights t{};
    for (int o = 0; o < 4; ++o)
    {
        const int* pos = kPositions[o];
        // The fourth position stays zero, so the alpha byte adds nothing to a sum. For ARGB (o =
        // 2) the weights go to bytes 1, 2 and 3, and byte 0 keeps weight 0.
        int32_t yw[4] = {}, uw[4] = {}, vw[4] = {};
        yw[pos[0]] = m.yR, yw[pos[1]] = m.yG, yw[pos[2]] = m.yB;
        uw[pos[0]] = m.uR, uw[pos[1]] = m.uG, uw[pos[2]] = m.uB;
        vw[pos[0]] = m.vR, vw[pos[1]] = m.vG, vw[pos[2]] = m.vB;
        // The luma weights (all positive) of each byte pair, split so that
        // each part's pair adds up to at most 128: 128 x 255 fits 16 bits.
        int32_t a[4] = {}, b[4] = {};
        // A signed byte ends at 127, so a takes what fits and b the rest; a + b is the full
        // weight. A pair of 129 and 25 gives a = 127, 1 and b = 2, 24; a pair of 25 and 129 gives
        // a = 25, 103 and b = 0, 26.
        for (int p = 0; p < 4; p += 2)
        {
            a[p] = yw[p] < 127 ? yw[p] : 127;
            a[p + 1] = yw[p + 1] < 128 - a[p] ? yw[p + 1] : 128 - a[p];
            b[p] = yw[p] - a[p];
            b[p + 1] = yw[p + 1] - a[p + 1];
        }
        for (int k = 0; k < 8; ++k)
        {
            t.luma[o][k] = int16_t(yw[k % 4]);
            t.u[o][k] = int16_t(uw[k % 4]);
            t.v[o][k] = int16_t(vw[k % 4]);
        }
        for (int k = 0; k < 16; ++k)
        {
            t.lumaA[o][k] = int8_t(a[k % 4]);
            t.lumaB[o][k] = int8_t(b[k % 4]);
            t.uBytes[o][k] = int8_t(uw[k % 4]);
            t.vBytes[o][k] = int8_t(vw[k % 4]);
        }
    }
    // For 24-bit pixels widened to B G G R, green occurs twice, so its luma weight is divided
    // between the two copies instead of needing a second table. With yB = 25 and yG = 129, g0 is
    // 103 beside B and the other 26 goes beside R. The chroma rows put all of green on the first
    // copy and 0 on the second.
    const int32_t g0 = m.yG < 128 - m.yB ? m.yG : 128 - m.yB;
    const int32_t bggr[3][4] = {
        {m.yB, g0, m.yG - g0, m.yR}, {m.uB, m.uG, 0, m.uR}, {m.vB, m.vG, 0, m.vR}};
    for (int k = 0; k < 16; ++k)
    {
        t.bggrLuma[k] = int8_t(bggr[0][k % 4]);
        t.bggrU[k] = int8_t(bggr[1][k % 4]);
        t.bggrV[k] = int8_t(bggr[2][k % 4]);
    }
    return t;
}

// Every byte-weight pair must add products of at most 128 x 255 of one sign,
// or the byte multiply-add saturates.
constexpr bool PairsFit(const int8_t (&w)[16])
{
    for (int p = 0; p < 16; p += 2)
    {
        // Positive and negative weights are summed apart because either pixel byte can be 0, so
        // opposite signs can't be relied on to cancel. The limit follows from the signed 16-bit
        // result: 128 x 255 = 32,640 fits, 129 x 255 = 32,895 does not.
        int pos = 0, neg = 0;
        for (int k = p; k < p + 2; ++k)
            (w[k] > 0 ? pos : neg) += w[k];
        if (pos > 128 || neg < -128)
            return false;
    }
    return true;
}

// Covers the byte tables only. The 16-bit luma, u and v tables are not used with the saturating
// byte multiply-add and have no such limit here.
constexpr bool WeightsFit(const RgbToI420Weights& t)
{
    for (int o = 0; o < 4; ++o)
        if (!PairsFit(t.lumaA[o]) || !PairsFit(t.lumaB[o]) || !PairsFit(t.uBytes[o]) ||
            !PairsFit(t.vBytes[o]))
            return false;
    return PairsFit(t.bggrLuma) && PairsFit(t.bggrU) && PairsFit(t.bggrV);
}
// A change to either fixed matrix that would make a byte pair saturate stops the build here
// instead of altering colours at run time.
static_assert(WeightsFit(MakeWeights(kRgbToYuvBt601)));
static_assert(WeightsFit(MakeWeights(kRgbToYuvBt709)));

} // namespace

namespace qel_video
{
// constinit guarantees that the tables are filled before any dynamic initialiser runs, so no
// start-up order can expose them half built.
constinit const RgbToI420Weights qelTblXXXXToI420Const = MakeWeights(kRgbToYuvBt601);
constinit const RgbToI420Weights qelTblXXXXToI420ConstUsingBT709 = MakeWeights(kRgbToYuvBt709);
} // namespace qel_video

// Replaces the plain forms according to what the processor reports. With neither feature the
// pointers keep their initial values.
void QelRgbKernelsInit_()
{
    if (QelProcessorHasSse2())
    {
        Install<QelRGBAToI420Fn>(rgbaToI420Fn, QelRGBAToI420_SSE2_);
        Install<QelBGRAToI420Fn>(bgraToI420Fn, QelBGRAToI420_SSE2_);
        Install<QelBGRAToI420UsingBT709Fn>(bgraToI420UsingBT709Fn, QelBGRAToI420UsingBT709_SSE2_);
        Install<QelARGBToI420Fn>(argbToI420Fn, QelARGBToI420_SSE2_);
        Install<QelABGRToI420Fn>(abgrToI420Fn, QelABGRToI420_SSE2_);
        Install<QelRawToI420Fn>(rawToI420Fn, QelRawToI420_SSE2_);
        Install<Qel24BGToI420Fn>(bg24ToI420Fn, Qel24BGToI420_SSE2_);
        Install<QelI420ToRGBAFn>(i420ToRgbaFn, QelI420ToRGBA_SSE2_);
        Install<QelI420ToBGRAFn>(i420ToBgraFn, QelI420ToBGRA_SSE2_);
        Install<QelI420ToBGRAUsingBT709Fn>(i420ToBgraUsingBT709Fn, QelI420ToBGRAUsingBT709_SSE2_);
        Install<QelI420ToARGBFn>(i420ToArgbFn, QelI420ToARGB_SSE2_);
        Install<QelI420ToABGRFn>(i420ToAbgrFn, QelI420ToABGR_SSE2_);
        Install<QelI420ToBGRAGeneralFn>(i420ToBgraGeneralFn, QelI420ToBGRAGeneral_SSE2_);
    }
    // A separate test after the SSE2 block, not an else: where both sets are present the AVX2
    // forms are installed last and so are the ones left in place.
    if (QelProcessorHasAvx2())
    {
        Install<QelRGBAToI420Fn>(rgbaToI420Fn, QelRGBAToI420_AVX2_);
        Install<QelBGRAToI420Fn>(bgraToI420Fn, QelBGRAToI420_AVX2_);
        Install<QelBGRAToI420UsingBT709Fn>(bgraToI420UsingBT709Fn, QelBGRAToI420UsingBT709_AVX2_);
        Install<QelARGBToI420Fn>(argbToI420Fn, QelARGBToI420_AVX2_);
        Install<QelABGRToI420Fn>(abgrToI420Fn, QelABGRToI420_AVX2_);
        Install<QelRawToI420Fn>(rawToI420Fn, QelRawToI420_AVX2_);
        Install<Qel24BGToI420Fn>(bg24ToI420Fn, Qel24BGToI420_AVX2_);
        Install<QelI420ToRGBAFn>(i420ToRgbaFn, QelI420ToRGBA_AVX2_);
        Install<QelI420ToBGRAFn>(i420ToBgraFn, QelI420ToBGRA_AVX2_);
        Install<QelI420ToBGRAUsingBT709Fn>(i420ToBgraUsingBT709Fn, QelI420ToBGRAUsingBT709_AVX2_);
        Install<QelI420ToARGBFn>(i420ToArgbFn, QelI420ToARGB_AVX2_);
        Install<QelI420ToABGRFn>(i420ToAbgrFn, QelI420ToABGR_AVX2_);
        Install<QelI420ToBGRAGeneralFn>(i420ToBgraGeneralFn, QelI420ToBGRAGeneral_AVX2_);
    }
}

// ---------------------------------------------------------------- RGB to I420
namespace
{

// The lambda stands where the vector forms pass their row body. It reports 0 pairs done, which
// leaves each row to the walk's scalar code. The unnamed weights parameter is ignored; it keeps
// the signature in line with the vector templates, and its default lets QelBGRAToI420General_C_
// omit it.
template <typename L>
void RgbToI420(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
               uint32_t vPitch, const uint8_t* src, int32_t srcPitch, uint32_t width,
               int32_t height, const QelRgbToYuvMatrix& m, const RgbToI420Weights& = {})
{
    RgbToI420Walk<L>(QEL_RGB_ARGS, m,
                     [](const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*,
                        uint32_t) { return 0u; });
}

} // namespace

// Calls the plain template directly, with no pointer in between. The byte tables are built and
// checked only for the two fixed matrices, so a caller's matrix can't use them. matrix is
// dereferenced at once and must not be null.
void QelBGRAToI420General_C_(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                             uint32_t vPitch, const uint8_t* src, int32_t srcPitch, uint32_t width,
                             int32_t height, const QelRgbToYuvMatrix* matrix)
{
    RgbToI420<BgraLayout>(QEL_RGB_ARGS, *matrix);
}

// The AUTO entries fetch their pointer on every call, so a caller that keeps the address of an
// entry still gets whichever form is installed later.
QEL_PACKED_TO_I420_FORM(QelRGBAToI420_AUTO_)
{
    Get(rgbaToI420Fn)(QEL_RGB_ARGS);
}

QEL_PACKED_TO_I420_FORM(QelBGRAToI420_AUTO_)
{
    Get(bgraToI420Fn)(QEL_RGB_ARGS);
}

QEL_PACKED_TO_I420_FORM(QelBGRAToI420UsingBT709_AUTO_)
{
    Get(bgraToI420UsingBT709Fn)(QEL_RGB_ARGS);
}

QEL_PACKED_TO_I420_FORM(QelARGBToI420_AUTO_)
{
    Get(argbToI420Fn)(QEL_RGB_ARGS);
}

QEL_PACKED_TO_I420_FORM(QelABGRToI420_AUTO_)
{
    Get(abgrToI420Fn)(QEL_RGB_ARGS);
}

QEL_PACKED_TO_I420_FORM(QelRawToI420_AUTO_)
{
    Get(rawToI420Fn)(QEL_RGB_ARGS);
}

QEL_PACKED_TO_I420_FORM(Qel24BGToI420_AUTO_)
{
    Get(bg24ToI420Fn)(QEL_RGB_ARGS);
}

// ---------------------------------------------------------------- Bayer mosaic
namespace
{

// Null selects the malloc allocator in QelByr1ToI420.
std::atomic<QelAllocator*> g_bayerAllocator{nullptr};

// Demosaics one stored row (B G ... on even rows, G R ... on odd rows) into
// BGRA. up and down are the neighbouring rows, clamped to the mosaic.
void DemosaicRow(const uint8_t* up, const uint8_t* row, const uint8_t* down, uint8_t* out,
                 uint32_t w, bool oddRow)
{
    // The sample at x, with its left and right neighbours at l and r.
    auto pixel = [&](uint32_t x, uint32_t l, uint32_t r)
    {
        // Sums are done in 32 bits and the means truncate: four samples of 255 add up to 1,020,
        // and 1,020 >> 2 is 255, so no clamp is needed.
        const int32_t s = row[x];
        const int32_t cross = (row[l] + row[r] + up[x] + down[x]) >> 2;
        const int32_t diagonal = (up[l] + up[r] + down[l] + down[r]) >> 2;
        const int32_t across = (row[l] + row[r]) >> 1;
        const int32_t vertical = (up[x] + down[x]) >> 1;
        int32_t b, g, red;
        // True where column and row parity agree, which are the B and R sites: x = 0, 2 on even
        // rows (B) and x = 1, 3 on odd rows (R). The remaining sites hold G.
        if (((x & 1) != 0) == oddRow)
        {
            // B on even rows, R on odd rows.
            g = cross;
            b = oddRow ? diagonal : s;
            red = oddRow ? s : diagonal;
        }
        else
        {
            // Beside a G sample on an even row lie B samples, with R above and below; on an odd
            // row the two swap, hence the exchanged means.
            g = s;
            b = oddRow ? vertical : across;
            red = oddRow ? across : vertical;
        }
        uint8_t* p = out + 4 * size_t(x);
        p[0] = uint8_t(b);
        p[1] = uint8_t(g);
        p[2] = uint8_t(red);
        p[3] = 255;
    };
    // A single column is its own left and right neighbour. Without this exit the last call below
    // would compute w - 2 and wrap.
    if (w == 1)
        return pixel(0, 0, 0);
    // The edge columns are handled outside the loop, with the sample itself standing in for the
    // neighbour beyond the edge.
    pixel(0, 0, 1);
    for (uint32_t x = 1; x + 1 < w; ++x)
        pixel(x, x - 1, x + 1);
    pixel(w - 1, w - 2, w - 1);
}

} // namespace

void QelByr1SetAllocatorForTesting(QelAllocator* allocator)
{
    g_bayerAllocator.store(allocator);
}

QEL_PACKED_TO_I420_FORM(QelByr1ToI420)
{
    // Negating in 64 bits keeps the lowest int32_t value defined: it becomes 2,147,483,648 rows.
    const uint32_t h = height < 0 ? uint32_t(-int64_t(height)) : uint32_t(height);
    if (width == 0 || h == 0)
        return;
    // Loaded once, so the buffer is returned to the allocator it came from even if the test hook
    // changes the pointer during a conversion.
    QelAllocator* allocator = g_bayerAllocator.load();
    if (allocator == NULL)
        allocator = QelMallocAllocatorGet();
    const size_t pitch = 4 * size_t(width);
    const size_t bytes = pitch * h;
    // A size above the allocator's limit is never requested; it takes the same path as a failed
    // allocation, which logs a warning and leaves the output planes untouched.
    uint8_t* bgra = bytes <= QelAllocatorGetMaxSize(allocator)
                        ? static_cast<uint8_t*>(QelAllocatorAllocate(allocator, bytes))
                        : NULL;
    if (bgra == NULL)
    {
        // Registering a known name returns its handle.
        QEL_LOG_WARNING(QelLogRegisterCategory("QelVideoCommon", "VideoCommon related log"),
                        "no memory for a %ux%u Bayer conversion", width, h);
        return;
    }
    // Rows are demosaiced in stored order whatever the sign of height, because the B/G and G/R
    // parity belongs to the stored rows. The first and last rows serve as their own missing
    // neighbour.
    for (uint32_t r = 0; r < h; ++r)
    {
        const uint8_t* row = src + ptrdiff_t(r) * srcPitch;
        const uint8_t* up = r == 0 ? row : row - srcPitch;
        const uint8_t* down = r + 1 == h ? row : row + srcPitch;
        DemosaicRow(up, row, down, bgra + r * pitch, width, (r & 1) != 0);
    }
    // The signed height is passed on unchanged, so orientation is left to the BGRA conversion. The
    // buffer must live until this call returns.
    QelBGRAToI420_AUTO_(y, yPitch, u, uPitch, v, vPitch, bgra, int32_t(pitch), width, height);
    QelAllocatorDeallocate(allocator, bgra, bytes);
}

// ---------------------------------------------------------------- I420 to RGB
namespace
{

// The same arrangement as RgbToI420: a body that reports 0 pairs done leaves the rows, dithering
// included, to the scalar walk.
template <typename L, typename Conversion>
void I420ToRgb(const uint8_t* y, uint32_t yPitch, const uint8_t* u, uint32_t uPitch,
               const uint8_t* v, uint32_t vPitch, uint8_t* dst, uint32_t dstPitch, uint32_t width,
               uint32_t height, int32_t ditherLevel, const Conversion& cv)
{
    I420ToRgbWalk<L>(QEL_I420_ARGS, cv,
                     [](const I420RowPair&, const Dither&, uint32_t) { return 0u; });
}

} // namespace

// Generates the plain forms with fixed matrices. The caller-matrix form takes an extra argument
// and is written out below.
QEL_RGB_FORMS(_C_, RgbToI420, I420ToRgb, FixedYuvToRgb)

QEL_I420_TO_BGRA_GENERAL_FORM(QelI420ToBGRAGeneral_C_)
{
    I420ToRgb<BgraLayout>(QEL_I420_ARGS, GeneralYuvToRgb{matrix});
}

QEL_I420_TO_PACKED_FORM(QelI420ToRGBA_AUTO_)
{
    Get(i420ToRgbaFn)(QEL_I420_ARGS);
}

QEL_I420_TO_PACKED_FORM(QelI420ToBGRA_AUTO_)
{
    Get(i420ToBgraFn)(QEL_I420_ARGS);
}

QEL_I420_TO_PACKED_FORM(QelI420ToBGRAUsingBT709_AUTO_)
{
    Get(i420ToBgraUsingBT709Fn)(QEL_I420_ARGS);
}

QEL_I420_TO_PACKED_FORM(QelI420ToARGB_AUTO_)
{
    Get(i420ToArgbFn)(QEL_I420_ARGS);
}

QEL_I420_TO_PACKED_FORM(QelI420ToABGR_AUTO_)
{
    Get(i420ToAbgrFn)(QEL_I420_ARGS);
}

// The arguments are spelled out because matrix comes before ditherLevel here, which the shared
// QEL_I420_ARGS list does not provide for.
QEL_I420_TO_BGRA_GENERAL_FORM(QelI420ToBGRAGeneral_AUTO_)
{
    Get(i420ToBgraGeneralFn)(y, yPitch, u, uPitch, v, vPitch, dst, dstPitch, width, height, matrix,
                             ditherLevel);
}
