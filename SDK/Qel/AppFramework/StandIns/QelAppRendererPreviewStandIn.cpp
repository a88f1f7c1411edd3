// Stand-in for the renderer's preview until it lands: records what the
// capturer hands it (QelAppRendererPreviewStandInTesting.h).
#include <map>
#include <mutex>

#include "QelAppRendererPreviewStandInTesting.h"
#include "SDK/Qel/AppFramework/QelAppRenderer.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"

namespace
{
// Guards g_records, which the functions below touch only while holding it.
std::mutex g_mutex;
std::map<QelAppRenderer*, QelAppRendererPreviewRecord> g_records;
} // namespace

void QelAppRendererEnablePreview(QelAppRenderer* renderer, bool enable, QelVideoCapturer* camera)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The first use of a renderer inserts a value-initialised record, so camera starts null; later
    // calls append to enables but overwrite camera.
    QelAppRendererPreviewRecord& r = g_records[renderer];
    r.enables.push_back(enable);
    r.camera = camera;
}

void QelAppRendererUpdatePreview(QelAppRenderer* renderer, QelVideoFrame* frame)
{
    // The hash starts at the FNV-1a offset basis, which stays as the result when the frame has no
    // image.
    QelAppRendererPreviewFrame f = {QelVideoFrameGetWidth(frame), QelVideoFrameGetHeight(frame),
                                    QelVideoFrameGetTimeStamp(frame), 2166136261u};
    const auto* image = static_cast<const QelYuv420Image*>(QelVideoFrameGetFrame(frame));
    if (image != nullptr)
    {
        const uint8_t* y = QelYuv420ImageGetStartPixelY(image);
        const uint64_t pitch = QelYuv420ImageGetPitchY(image);
        // Rows start pitch bytes apart: with width 640 and pitch 704, row 1 starts at byte 704 and
        // padding bytes 640 to 703 stay unhashed.
        for (uint64_t row = 0; row < QelYuv420ImageGetHeight(image); ++row)
            for (uint64_t x = 0; x < QelYuv420ImageGetWidth(image); ++x)
                f.lumaHash = (f.lumaHash ^ y[row * pitch + x]) * 16777619u;
    }
    // Locked only after hashing, so the pixel loop doesn't block other callers.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records[renderer].frames.push_back(f);
}

QelAppRendererPreviewRecord QelAppRendererPreviewForTesting(QelAppRenderer* renderer)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns a copy made under the lock; an unknown renderer gets an empty record.
    return g_records[renderer];
}

void QelAppRendererClearPreviewForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.clear();
}
