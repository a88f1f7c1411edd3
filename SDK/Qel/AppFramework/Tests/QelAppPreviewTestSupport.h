#pragma once
// A renderer for tests, drawing off screen on Xvfb's GLX (the drawing
// tests' fixture sets that up), with a spy on its preview stream that
// writes down the frames the stream is handed before the slabs draw them.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "Platform/Window/QelWindowTesting.h"
#include "QelAppFramework.h"
#include "QelAppRenderer.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"

namespace qeltest
{

// A resource monitor whose score is exactly `score`.
inline QelResourceMonitor ScoredMonitor(uint32_t processors, uint32_t score)
{
    QelResourceMonitor m;
    QelResourceMonitorConstruct(&m);
    m.numProcessors = processors;
    m.ratingNumerator = score;
    m.ratingDenominator = float(processors * QelProcessorGetSpeed());
    return m;
}

struct PreviewFrame
{
    int32_t width;
    int32_t height;
    int64_t timestamp;
    uint32_t lumaHash; // FNV-1a of the visible bytes of the Y plane
};

inline uint32_t LumaHash(const QelVideoFrame* frame)
{
    uint32_t hash = 2166136261u;
    const auto* image = static_cast<const QelYuv420Image*>(QelVideoFrameGetFrame(frame));
    if (image == nullptr)
        return hash;
    const uint8_t* y = QelYuv420ImageGetStartPixelY(image);
    const uint64_t pitch = QelYuv420ImageGetPitchY(image);
    for (uint64_t row = 0; row < QelYuv420ImageGetHeight(image); ++row)
        for (uint64_t x = 0; x < QelYuv420ImageGetWidth(image); ++x)
            hash = (hash ^ y[row * pitch + x]) * 16777619u;
    return hash;
}

// One renderer at a time: the spy's table is shared by the stream it
// replaces the drawing of.
class PreviewRenderer
{
  public:
    explicit PreviewRenderer(QelAppRendererRenderInfoCallback renderInfo = nullptr,
                             void* userData = nullptr)
    {
        QelWindowVirtualReset();
        QelAppFrameworkLogInit();
        QelAppRenderer2dLayoutOptionsConstruct(&options_, 16, 9, 30, 0, true, true, false);
        buffer_.assign(320 * 180 * 4, 0);
        const QelAppRendererGlReadParams read = {
            1, 1, uint32_t(buffer_.size()), buffer_.data(), nullptr, nullptr};
        QelResourceMonitor monitor = ScoredMonitor(4, 10000);
        made_ = QelAppRendererConstruct(&r_, 320, 180, 0, &options_, 9, -1, &monitor, nullptr,
                                        renderInfo, nullptr, &read, userData, false, false,
                                        QelMallocAllocatorGet()) != nullptr;
        QelResourceMonitorDestruct(&monitor);
        EXPECT_TRUE(made_);
        Current() = this;
    }
    ~PreviewRenderer()
    {
        if (made_)
            QelAppRendererDestruct(&r_);
        QelAppRenderer2dLayoutOptionsDestruct(&options_);
        Current() = nullptr;
    }
    PreviewRenderer(const PreviewRenderer&) = delete;
    PreviewRenderer& operator=(const PreviewRenderer&) = delete;

    QelAppRenderer* get() { return &r_; }

    // Puts the spy on the preview stream the renderer holds now (after the
    // preview was enabled); false without one.
    bool Spy()
    {
        QelConferenceSceneStream* stream = r_.previewStream;
        if (stream == nullptr)
            return false;
        if (stream->plugIn != &spyTable_)
        {
            original_ = stream->plugIn;
            spyTable_ = *original_;
            spyTable_.Render = &SpyRender;
            stream->plugIn = &spyTable_;
        }
        return true;
    }
    std::vector<PreviewFrame> Frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

  private:
    static PreviewRenderer*& Current()
    {
        static PreviewRenderer* current = nullptr;
        return current;
    }
    static void SpyRender(QelConferenceSceneStream* stream, const QelVideoFrame* frame)
    {
        PreviewRenderer* self = Current();
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->frames_.push_back({QelVideoFrameGetWidth(frame), QelVideoFrameGetHeight(frame),
                                     QelVideoFrameGetTimeStamp(frame), LumaHash(frame)});
        }
        self->original_->Render(stream, frame);
    }

    QelAppRenderer2dLayoutOptions options_;
    QelAppRenderer r_;
    bool made_ = false;
    std::vector<uint8_t> buffer_;
    const QelConferenceSceneStreamPlugIn* original_ = nullptr;
    QelConferenceSceneStreamPlugIn spyTable_{};
    std::mutex mutex_;
    std::vector<PreviewFrame> frames_;
};

} // namespace qeltest
