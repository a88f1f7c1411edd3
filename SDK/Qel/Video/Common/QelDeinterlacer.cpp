// Block-wise motion-adaptive deinterlacing of the luma plane.
#include "QelDeinterlacer.h"

#include <cstdlib>
#include <cstring>

#include "QelBlockKernels.h"

namespace
{

constexpr int kBlock = 16;

// The motion test: sums decide how strict the per-pixel test is (a block whose
// brightness changed overall is compared strictly), then the count of
// differing pixels and the sum of absolute differences decide.
bool BlockMoved(const QelDeinterlacer* d, const uint8_t* cur, QelUint64 curPitch,
                const uint8_t* prev, QelUint64 prevPitch)
{
    int32_t sumCur = 0, sumPrev = 0;
    for (int r = 0; r < kBlock; ++r)
        for (int c = 0; c < kBlock; ++c)
        {
            sumCur += cur[r * curPitch + c];
            sumPrev += prev[r * prevPitch + c];
        }
    const int threshold = std::abs(sumCur - sumPrev) > d->meanThreshold ? d->highPixelThreshold
                                                                        : d->lowPixelThreshold;
    int32_t sad = 0, count = 0;
    for (int r = 0; r < kBlock; ++r)
        for (int c = 0; c < kBlock; ++c)
        {
            const int diff = QelTblAbsUI8[256 + cur[r * curPitch + c] - prev[r * prevPitch + c]];
            sad += diff;
            count += diff > threshold;
        }
    return count > d->countThreshold || sad > d->sadThreshold;
}

// Re-interpolates the rows of one block top to bottom, each written back
// before the next, so that a row's upper neighbour is already filtered and its
// lower neighbour is still as it arrived.
void FilterBlock(QelDeinterlacer* d, uint8_t* y, QelUint64 pitch, QelUint64 blockRow,
                 QelUint64 blockRows, QelUint64 x)
{
    for (int r = 0; r < kBlock; ++r)
    {
        const QelUint64 row = blockRow * kBlock + r;
        if (row + 1 == blockRows * kBlock)
            break; // the picture's last filtered row has no row below it
        uint8_t* c = y + row * pitch + x;
        uint8_t* out = d->block + r * kBlock;
        if (row == 0)
        {
            memcpy(out, c + pitch, kBlock);
        }
        else
        {
            const uint8_t* a = c - pitch;
            const uint8_t* b = c + pitch;
            if (row & 1)
                for (int i = 0; i < kBlock; ++i)
                    out[i] = uint8_t((a[i] + 6 * c[i] + b[i] + 4) >> 3);
            else
                for (int i = 0; i < kBlock; ++i)
                    out[i] = uint8_t((a[i] + b[i] + 1) >> 1);
        }
        memcpy(c, out, kBlock);
    }
}

bool SameSize(const QelYuv420Image* a, const QelYuv420Image* b)
{
    return QelYuv420ImageGetWidth(a) == QelYuv420ImageGetWidth(b) &&
           QelYuv420ImageGetHeight(a) == QelYuv420ImageGetHeight(b);
}

void SetThresholds(QelDeinterlacer* d)
{
    d->countThreshold = 4;
    d->meanThreshold = 256;
    d->lowPixelThreshold = 10;
    d->highPixelThreshold = 2;
    d->sadThreshold = 1024;
}

// The frame becomes the previous frame: history 0 its own copy, history 1 a
// picture of the same size for the next processed frame.
void Prime(QelDeinterlacer* d, const QelYuv420Image* image)
{
    QelYuv420ImageAssign(&d->history[0], image);
    QelYuv420ImageAssign(&d->history[1], image);
    const bool ok = QelYuv420ImageMakeExclusive(&d->history[0]) &&
                    QelYuv420ImageMakeExclusiveWithoutMemCpy(&d->history[1]);
    // Without planes of its own the history would follow the caller's
    // pixels: start over with the next frame instead.
    d->previousIndex = ok ? 0 : -1;
}

} // namespace

QelDeinterlacer* QelDeinterlacerConstruct(QelDeinterlacer* d, QelAllocator* allocator)
{
    if (!QelYuv420ImageConstructDefault(&d->history[0], allocator))
        return nullptr;
    if (!QelYuv420ImageConstructDefault(&d->history[1], allocator))
    {
        QelYuv420ImageDestruct(&d->history[0]);
        return nullptr;
    }
    d->previousIndex = -1;
    SetThresholds(d);
    return d;
}

QelDeinterlacer* QelDeinterlacerConstructCopy(QelDeinterlacer* d, const QelDeinterlacer* other)
{
    if (!QelYuv420ImageConstructCopy(&d->history[0], &other->history[0]))
        return nullptr;
    if (!QelYuv420ImageConstructCopy(&d->history[1], &other->history[1]))
    {
        QelYuv420ImageDestruct(&d->history[0]);
        return nullptr;
    }
    d->previousIndex = other->previousIndex;
    SetThresholds(d);
    return d;
}

QelDeinterlacer* QelDeinterlacerAssign(QelDeinterlacer* d, const QelDeinterlacer* other)
{
    if (!QelYuv420ImageAssign(&d->history[0], &other->history[0]) ||
        !QelYuv420ImageAssign(&d->history[1], &other->history[1]))
        return nullptr;
    d->previousIndex = other->previousIndex;
    return d;
}

void QelDeinterlacerDestruct(QelDeinterlacer* d)
{
    QelYuv420ImageDestruct(&d->history[0]);
    QelYuv420ImageDestruct(&d->history[1]);
    d->previousIndex = -1;
}

bool QelDeinterlacerDeinterlaceYuv420Image(QelDeinterlacer* d, QelYuv420Image* image)
{
    if (d->previousIndex < 0 || !SameSize(image, &d->history[d->previousIndex]))
    {
        Prime(d, image);
        return true;
    }

    const QelYuv420Image* previous = &d->history[d->previousIndex];
    const uint8_t* prev = QelYuv420ImageGetStartPixelY(previous);
    const QelUint64 prevPitch = QelYuv420ImageGetPitchY(previous);
    const QelUint64 blockColumns = QelYuv420ImageGetWidth(image) / kBlock;
    const QelUint64 blockRows = QelYuv420ImageGetHeight(image) / kBlock;
    bool exclusive = false;
    bool writable = true;
    for (QelUint64 by = 0; by < blockRows && writable; ++by)
    {
        for (QelUint64 bx = 0; bx < blockColumns; ++bx)
        {
            const QelUint64 x = bx * kBlock;
            uint8_t* cur = QelYuv420ImageGetStartPixelY(image);
            const QelUint64 pitch = QelYuv420ImageGetPitchY(image);
            if (!BlockMoved(d, cur + by * kBlock * pitch + x, pitch,
                            prev + by * kBlock * prevPitch + x, prevPitch))
                continue;
            if (!exclusive)
            {
                // Whoever shares the planes (a preview, the caller's copy)
                // must never see half-processed rows. Without memory for our
                // own plane the frame passes unfiltered.
                exclusive = QelPlaneMakeExclusive(QelYuv420ImageGetY(image));
                if (!exclusive)
                {
                    writable = false;
                    break;
                }
                cur = QelYuv420ImageGetStartPixelY(image);
            }
            FilterBlock(d, cur, QelYuv420ImageGetPitchY(image), by, blockRows, x);
        }
    }

    const int32_t next = d->previousIndex ^ 1;
    QelYuv420Image* history = &d->history[next];
    // A copy of this deinterlacer may share the history planes; it keeps its
    // previous frame.
    if (!QelYuv420ImageMakeExclusiveWithoutMemCpy(history))
    {
        d->previousIndex = -1;
        return true;
    }
    QelI420Copy(QelYuv420ImageGetStartPixelY(image), int32_t(QelYuv420ImageGetPitchY(image)),
                QelYuv420ImageGetStartPixelU(image), int32_t(QelYuv420ImageGetPitchU(image)),
                QelYuv420ImageGetStartPixelV(image), int32_t(QelYuv420ImageGetPitchV(image)),
                QelYuv420ImageGetStartPixelY(history), uint32_t(QelYuv420ImageGetPitchY(history)),
                QelYuv420ImageGetStartPixelU(history), uint32_t(QelYuv420ImageGetPitchU(history)),
                QelYuv420ImageGetStartPixelV(history), uint32_t(QelYuv420ImageGetPitchV(history)),
                uint32_t(QelYuv420ImageGetWidth(image)), int32_t(QelYuv420ImageGetHeight(image)));
    d->previousIndex = next;
    return true;
}
