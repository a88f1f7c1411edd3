#pragma once
// What the stand-in for the renderer's preview was given.
#include <cstdint>
#include <vector>

struct QelAppRenderer;
struct QelVideoCapturer;

struct QelAppRendererPreviewFrame
{
    int32_t width;
    int32_t height;
    int64_t timestamp;
    uint32_t lumaHash; // FNV-1a of the visible bytes of the Y plane
};

struct QelAppRendererPreviewRecord
{
    std::vector<bool> enables; // each call, in order
    QelVideoCapturer* camera;
    std::vector<QelAppRendererPreviewFrame> frames;
};

QelAppRendererPreviewRecord QelAppRendererPreviewForTesting(QelAppRenderer* renderer);
void QelAppRendererClearPreviewForTesting();
