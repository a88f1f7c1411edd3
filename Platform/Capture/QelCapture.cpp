// The capture layer's back-end selection and the cursor blending both
// capturers share.
#include "QelCapture.h"

#include <algorithm>
#include <atomic>

namespace
{
// Holds the capture back end in use and blends a cursor picture into an image. The table pointer
// is atomic, so it can be replaced while other threads read it; it starts at the Linux table, so a
// caller gets a usable one without initializing.
std::atomic<const QelCaptureOps*> g_ops{&kQelCaptureLinuxOps};
} // namespace

void QelCaptureInitialize(const QelCaptureOps* ops)
{
    g_ops.store(ops ? ops : &kQelCaptureLinuxOps);
}

const QelCaptureOps* QelCaptureGetOps()
{
    return g_ops.load();
}

void QelCaptureDrawCursor(const QelCaptureImage* image, const QelCaptureCursor* cursor, int32_t x,
                          int32_t y, int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0 || cursor->width <= 0 || cursor->height <= 0)
        return;
    const int32_t x0 = std::max(x, 0);
    const int32_t y0 = std::max(y, 0);
    // Added in 64 bits, so a large x plus width cannot overflow before being clipped.
    const int32_t x1 = std::min<int64_t>(int64_t(x) + width, image->width);
    const int32_t y1 = std::min<int64_t>(int64_t(y) + height, image->height);
    for (int32_t row = y0; row < y1; ++row)
    {
        // Nearest source pixel: the picture scaled to the rectangle.
        const int64_t sourceRow = int64_t(row - y) * cursor->height / height;
        const uint8_t* source = cursor->pixels + sourceRow * cursor->width * 4;
        uint8_t* target = image->pixels + (int64_t(row) * image->width + x0) * 4;
        for (int32_t column = x0; column < x1; ++column, target += 4)
        {
            const uint8_t* s = source + int64_t(column - x) * cursor->width / width * 4;
            // With source 128, alpha 128 and target 200, keep is 127 and the result 128 + 100 =
            // 228. Premultiplied colour never exceeds alpha, so the sum stays within 255.
            const uint32_t keep = 255u - s[3];
            for (int c = 0; c < 4; ++c)
                target[c] = uint8_t(s[c] + (target[c] * keep + 127) / 255);
        }
    }
}
