/*
 * Makes an extra picture between two decoded ones by averaging them, and holds two small kernels
 * chosen by processor type. Each output picture goes through
 * QelH264DecFrameInterpolationInterpolate_, which sees that buffers of its size exist, averages it
 * with the stored previous picture when their timestamps lie close enough, and then stores it as
 * the new previous one. The result waits in the buffer at curIdx, with numReady at 1, until
 * QelH264DecFrameInterpolationGetInterpolatedImage_ hands it out. The interpolation state is
 * changed without a lock here, so calls on one object must not overlap.
 */
#include "QelH264DecFrameInterpolation.h"

#include <emmintrin.h>

#include <atomic>
#include <cstring>

#include "QelH264DecoderInternal.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Video/Common/QelPlane.h"

namespace
{

// Both pointers start at the plain C forms, so the AUTO functions work even before
// QelH264DecoderKernelsInit_ has run. Relaxed order is enough because each pointer stands alone
// and announces no other data.
std::atomic<QelTemporalAverageFn> g_averageFn{QelYuv420ImageTemporalAverageTwoImages_C_};
std::atomic<QelMemSetResFn> g_memSetResFn{QelMemSetResYCbCr_C_};

// Start pixels and pitches of two sources and a destination, with index 0 for Y, 1 for U and 2 for
// V. The pair counts are those of 2x2 luma groups, which are also the chroma samples per row and
// the chroma rows.
struct Planes
{
    const uint8_t* a[3];
    const uint8_t* b[3];
    uint8_t* dst[3];
    uint64_t pa[3], pb[3], pd[3];
    uint64_t pairsX, pairsY;
};

Planes PlanesOf(const QelYuv420Image* a, const QelYuv420Image* b, QelYuv420Image* dst)
{
    Planes p{};
    p.a[0] = QelYuv420ImageGetStartPixelY(a);
    p.a[1] = QelYuv420ImageGetStartPixelU(a);
    p.a[2] = QelYuv420ImageGetStartPixelV(a);
    p.b[0] = QelYuv420ImageGetStartPixelY(b);
    p.b[1] = QelYuv420ImageGetStartPixelU(b);
    p.b[2] = QelYuv420ImageGetStartPixelV(b);
    p.dst[0] = QelYuv420ImageGetStartPixelY(dst);
    p.dst[1] = QelYuv420ImageGetStartPixelU(dst);
    p.dst[2] = QelYuv420ImageGetStartPixelV(dst);
    p.pa[0] = QelYuv420ImageGetPitchY(a);
    p.pa[1] = QelYuv420ImageGetPitchU(a);
    p.pa[2] = QelYuv420ImageGetPitchV(a);
    p.pb[0] = QelYuv420ImageGetPitchY(b);
    p.pb[1] = QelYuv420ImageGetPitchU(b);
    p.pb[2] = QelYuv420ImageGetPitchV(b);
    p.pd[0] = QelYuv420ImageGetPitchY(dst);
    p.pd[1] = QelYuv420ImageGetPitchU(dst);
    p.pd[2] = QelYuv420ImageGetPitchV(dst);
    // The size comes from dst alone, so a and b must be at least as large. Halving rounds down: a
    // width of 7 gives 3 pairs, hence 6 luma columns and 3 chroma samples.
    p.pairsX = QelYuv420ImageGetWidth(dst) / 2;
    p.pairsY = QelYuv420ImageGetHeight(dst) / 2;
    return p;
}

inline uint8_t Avg(uint8_t a, uint8_t b)
{
    // The operands widen to int, so 255 + 255 + 1 does not overflow. Halves round up: 10 and 13
    // give 24 >> 1 = 12.
    return uint8_t((a + b + 1) >> 1);
}

// Row `n` samples of plane `k`, from sample `from` on.
void AverageRowTail(const Planes& p, int k, uint64_t row, uint64_t from, uint64_t n)
{
    const uint8_t* a = p.a[k] + row * p.pa[k];
    const uint8_t* b = p.b[k] + row * p.pb[k];
    uint8_t* d = p.dst[k] + row * p.pd[k];
    for (uint64_t x = from; x < n; ++x)
        d[x] = Avg(a[x], b[x]);
}

// Handles whole blocks of step bytes with vectors and leaves the rest to the scalar loop, so it
// never touches bytes past n. With n = 1286 and step 32, vectors cover 1280 samples and the tail
// the last 6. The step must be a multiple of 16.
void AverageRowSse2(const Planes& p, int k, uint64_t row, uint64_t n, uint64_t step)
{
    const uint8_t* a = p.a[k] + row * p.pa[k];
    const uint8_t* b = p.b[k] + row * p.pb[k];
    uint8_t* d = p.dst[k] + row * p.pd[k];
    uint64_t x = 0;
    for (; x + step <= n; x += step)
        for (uint64_t s = 0; s < step; s += 16)
        {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x + s));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x + s));
            // The instruction rounds exactly as Avg does, so the vector and scalar parts, and the
            // two kernels, give identical pixels. Unaligned loads and stores let planes start at
            // any address.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x + s), _mm_avg_epu8(va, vb));
        }
    AverageRowTail(p, k, row, x, n);
}

} // namespace

void QelYuv420ImageTemporalAverageTwoImages_C_(const QelYuv420Image* a, const QelYuv420Image* b,
                                               QelYuv420Image* dst)
{
    const Planes p = PlanesOf(a, b, dst);
    for (uint64_t y = 0; y < p.pairsY; ++y)
    {
        AverageRowTail(p, 0, 2 * y, 0, 2 * p.pairsX);
        AverageRowTail(p, 0, 2 * y + 1, 0, 2 * p.pairsX);
        AverageRowTail(p, 1, y, 0, p.pairsX);
        AverageRowTail(p, 2, y, 0, p.pairsX);
    }
}

void QelYuv420ImageTemporalAverageTwoImages_SSE2_(const QelYuv420Image* a, const QelYuv420Image* b,
                                                  QelYuv420Image* dst)
{
    const Planes p = PlanesOf(a, b, dst);
    for (uint64_t y = 0; y < p.pairsY; ++y)
    {
        AverageRowSse2(p, 0, 2 * y, 2 * p.pairsX, 32);
        AverageRowSse2(p, 0, 2 * y + 1, 2 * p.pairsX, 32);
        AverageRowSse2(p, 1, y, p.pairsX, 16);
        AverageRowSse2(p, 2, y, p.pairsX, 16);
    }
}

void QelYuv420ImageTemporalAverageTwoImages_AUTO_(const QelYuv420Image* a, const QelYuv420Image* b,
                                                  QelYuv420Image* dst)
{
    g_averageFn.load(std::memory_order_relaxed)(a, b, dst);
}

void QelMemSetResYCbCr_C_(int16_t* resY, int16_t* resU, int16_t* resV, uint32_t pitchY,
                          uint32_t pitchC)
{
    // The cast makes the row offset a size_t product, which a 32-bit multiplication could wrap for
    // a large pitch.
    for (uint32_t r = 0; r < 16; ++r)
        memset(resY + size_t(r) * pitchY, 0, 16 * sizeof(int16_t));
    for (uint32_t r = 0; r < 8; ++r)
    {
        memset(resU + size_t(r) * pitchC, 0, 8 * sizeof(int16_t));
        memset(resV + size_t(r) * pitchC, 0, 8 * sizeof(int16_t));
    }
}

void QelMemSetResYCbCr_SSE2_(int16_t* resY, int16_t* resU, int16_t* resV, uint32_t pitchY,
                             uint32_t pitchC)
{
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t r = 0; r < 16; ++r)
    {
        // Sixteen 16-bit samples are 32 bytes, so a luma row takes two stores and an 8-sample
        // chroma row one. These are aligned stores, which fault on an address that is not a
        // multiple of 16.
        auto* row = reinterpret_cast<__m128i*>(resY + size_t(r) * pitchY);
        _mm_store_si128(row, zero);
        _mm_store_si128(row + 1, zero);
    }
    for (uint32_t r = 0; r < 8; ++r)
    {
        _mm_store_si128(reinterpret_cast<__m128i*>(resU + size_t(r) * pitchC), zero);
        _mm_store_si128(reinterpret_cast<__m128i*>(resV + size_t(r) * pitchC), zero);
    }
}

void QelMemSetResYCbCr_AUTO_(int16_t* resY, int16_t* resU, int16_t* resV, uint32_t pitchY,
                             uint32_t pitchC)
{
    g_memSetResFn.load(std::memory_order_relaxed)(resY, resU, resV, pitchY, pitchC);
}

void QelH264DecoderKernelsInit_()
{
    const bool sse2 = QelProcessorHasSse2();
    g_averageFn.store(sse2 ? QelYuv420ImageTemporalAverageTwoImages_SSE2_
                           : QelYuv420ImageTemporalAverageTwoImages_C_,
                      std::memory_order_relaxed);
    g_memSetResFn.store(sse2 ? QelMemSetResYCbCr_SSE2_ : QelMemSetResYCbCr_C_,
                        std::memory_order_relaxed);
}

// ---- frame interpolation ---------------------------------------------------------------

namespace
{

constexpr uint32_t kMinTicks = 2340; // about 26 ms at 90 kHz
constexpr uint32_t kMaxTicks = 3599; // below 40 ms
// Only the starting number; QelH264DecFrameInterpolationGetNewBuf_ adds more, up to the limit of
// 10, while the existing ones are still held.
constexpr uint32_t kBuffersBuilt = 4;

bool BuildBuffer(QelH264DecFrameInterpolation* fi, QelH264DecFrameInterpolationBuf* buf)
{
    QelH264DecodedImageInfoConstructDefault(&buf->info);
    buf->info.timestamp = 0;
    buf->built = 0;
    return QelYuv420ImageConstruct(&buf->image, QelUint(fi->width), QelUint(fi->height),
                                   QelPlanarAllocatorGetDefault(), fi->allocator) != nullptr;
}

void DestroyBuffers(QelH264DecFrameInterpolation* fi)
{
    // Only the first numBufs records hold a constructed image, so the count must be raised after a
    // successful build and not before. The record array itself stays allocated for reuse.
    for (uint32_t i = 0; i < fi->numBufs; ++i)
        QelYuv420ImageDestruct(&fi->bufs[i].image);
    fi->numBufs = 0;
}

} // namespace

QelH264DecFrameInterpolation*
QelH264DecFrameInterpolationConstruct_(QelH264DecFrameInterpolation* fi, QelAllocator* allocator)
{
    if (fi == nullptr)
        return nullptr;
    memset(static_cast<void*>(fi), 0, sizeof *fi);
    fi->allocator = allocator;
    fi->bufs = static_cast<QelH264DecFrameInterpolationBuf*>(QelAllocatorAllocate(
        allocator, sizeof(QelH264DecFrameInterpolationBuf) * QEL_H264_DEC_FI_MAX_BUFS));
    if (fi->bufs == nullptr)
        return nullptr;
    // The array is allocated at its full size at once, so adding a buffer later never moves the
    // records already in use.
    memset(static_cast<void*>(fi->bufs), 0,
           sizeof(QelH264DecFrameInterpolationBuf) * QEL_H264_DEC_FI_MAX_BUFS);
    QelH264DecodedImageInfoConstructDefault(&fi->prevInfo);
    fi->prevInfo.display = 0;
    if (QelYuv420ImageConstructDefault(&fi->prevFrame, allocator) == nullptr)
    {
        QelAllocatorDeallocate(allocator, fi->bufs, 0);
        fi->bufs = nullptr;
        return nullptr;
    }
    return fi;
}

QelH264DecFrameInterpolation*
QelH264DecFrameInterpolationAllocateBuffer_(QelH264DecFrameInterpolation* fi, uint32_t count,
                                            uint64_t width, uint64_t height)
{
    // The usual path: called for each picture, this returns without touching the buffers unless
    // the size has changed or none exist.
    if (fi->numBufs != 0 && fi->width == width && fi->height == height)
        return fi;
    DestroyBuffers(fi);
    fi->width = width;
    fi->height = height;
    if (count > QEL_H264_DEC_FI_MAX_BUFS)
        count = QEL_H264_DEC_FI_MAX_BUFS;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (!BuildBuffer(fi, &fi->bufs[i]))
        {
            DestroyBuffers(fi);
            return nullptr;
        }
        fi->numBufs = i + 1;
    }
    fi->curIdx = 0;
    // A stored picture of the old size must not be averaged with one of the new size, so
    // interpolation starts over after a rebuild.
    fi->prevValid = 0;
    return fi;
}

QelH264Status QelH264DecFrameInterpolationIncreaseBufSize(QelH264DecFrameInterpolation* fi)
{
    if (fi->numBufs >= QEL_H264_DEC_FI_MAX_BUFS)
        return QEL_H264_STATUS_InvalidValue;
    if (!BuildBuffer(fi, &fi->bufs[fi->numBufs]))
        return QEL_H264_STATUS_MemoryAllocationError;
    ++fi->numBufs;
    return QEL_H264_STATUS_Success;
}

QelH264DecFrameInterpolationBuf*
QelH264DecFrameInterpolationGetNewBuf_(QelH264DecFrameInterpolation* fi)
{
    // An index equal to numBufs means that no buffer has been found yet. The search tries a buffer
    // nobody else holds, then a newly built one, and last the one with the smallest timestamp.
    uint32_t chosen = fi->numBufs;
    for (uint32_t i = 0; i < fi->numBufs && chosen == fi->numBufs; ++i)
        if (QelYuv420ImageIsExclusive(&fi->bufs[i].image))
            chosen = i;
    while (chosen == fi->numBufs && fi->numBufs < QEL_H264_DEC_FI_MAX_BUFS)
    {
        if (QelH264DecFrameInterpolationIncreaseBufSize(fi) == QEL_H264_STATUS_Success)
            chosen = fi->numBufs - 1;
        else
            break;
    }
    if (chosen == fi->numBufs)
    {
        if (fi->numBufs <= 1)
            chosen = fi->curIdx;
        else
        {
            // Every buffer is held: the oldest picture gives way.
            chosen = 0;
            for (uint32_t i = 1; i < fi->numBufs; ++i)
                if (fi->bufs[i].info.timestamp < fi->bufs[chosen].info.timestamp)
                    chosen = i;
        }
    }
    fi->curIdx = chosen;
    QelH264DecFrameInterpolationBuf* buf = &fi->bufs[chosen];
    // The chosen buffer may still be shared with an earlier receiver of its image. Its old pixels
    // need no copy, since the caller is about to write the average over them.
    if (!QelYuv420ImageIsExclusive(&buf->image))
        QelYuv420ImageMakeExclusiveWithoutMemCpy(&buf->image);
    return buf;
}

uint32_t QelH264DecFrameInterpolationGetNumImagesReady_(const QelH264DecFrameInterpolation* fi)
{
    return fi->numReady;
}

QelH264Status QelH264DecFrameInterpolationInterpolate_(QelH264DecFrameInterpolation* fi,
                                                       const QelYuv420Image* image,
                                                       const QelH264DecodedImageInfo* info)
{
    const uint64_t w = QelYuv420ImageGetWidth(image), h = QelYuv420ImageGetHeight(image);
    // After a failed allocation numBufs is 0, so this picture is only stored as the previous one,
    // and the next call tries to allocate again.
    if (QelH264DecFrameInterpolationAllocateBuffer_(fi, kBuffersBuilt, w, h) == nullptr)
        fi->prevValid = 0;
    // Unsigned subtraction survives a timestamp wrap: from 0xFFFFFF00 to 0x00000AC0 is 3008 ticks.
    // A picture with an earlier timestamp gives a huge value and fails the upper bound.
    const uint32_t ticks = info->timestamp - fi->prevInfo.timestamp;
    if (fi->prevValid && fi->numBufs > 0 && ticks >= kMinTicks && ticks <= kMaxTicks)
    {
        QelH264DecFrameInterpolationBuf* buf = QelH264DecFrameInterpolationGetNewBuf_(fi);
        QelYuv420ImageTemporalAverageTwoImages_AUTO_(&fi->prevFrame, image, &buf->image);
        buf->info = *info;
        buf->info.interpolated = 1;
        buf->info.concealed = 0;
        // The middle of the gap, with odd gaps rounded up: 3003 ticks put the new picture 1502
        // after the previous one. The sum may wrap just as the stream's own timestamps do.
        buf->info.timestamp = fi->prevInfo.timestamp + ((ticks + 1) >> 1);
        // An averaged picture was not coded, so it has no quantiser of its own; 255 marks each
        // layer's value as unknown.
        memset(buf->info.qp, 255, sizeof buf->info.qp);
        buf->built = 1;
        fi->numReady = 1;
    }
    QelYuv420ImageAssign(&fi->prevFrame, image);
    fi->prevInfo = *info;
    fi->prevValid = 1;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelH264DecFrameInterpolationGetInterpolatedImage_(QelH264DecFrameInterpolation* fi,
                                                                QelYuv420Image* image,
                                                                QelH264DecodedImageInfo* info)
{
    // Success is returned with image and info untouched, so the caller has to ask for the number
    // of ready images to learn whether it received one.
    if (fi->numReady == 0)
        return QEL_H264_STATUS_Success;
    const QelH264DecFrameInterpolationBuf* buf = &fi->bufs[fi->curIdx];
    QelYuv420ImageAssign(image, &buf->image);
    if (info != nullptr)
        *info = buf->info;
    --fi->numReady;
    return QEL_H264_STATUS_Success;
}

void QelH264DecFrameInterpolationResetPreviousImage_(QelH264DecFrameInterpolation* fi)
{
    // Only the flag is cleared; the stored picture stays until the next one replaces it, and that
    // next one will not be averaged with it.
    fi->prevValid = 0;
}

void QelH264DecFrameInterpolationDestruct_(QelH264DecFrameInterpolation* fi)
{
    // Construction leaves bufs null when it fails, and so does this function when done, so a
    // second call or one after a failed construction does nothing.
    if (fi == nullptr || fi->bufs == nullptr)
        return;
    DestroyBuffers(fi);
    QelAllocatorDeallocate(fi->allocator, fi->bufs, 0);
    fi->bufs = nullptr;
    QelYuv420ImageDestruct(&fi->prevFrame);
}
