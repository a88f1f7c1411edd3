#pragma once
// Helpers shared by the user-interface tests: test pictures and a capture of
// the "QelUi" log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace qelui
{

constexpr QelTime kMs = 1000000;

// A "*420" frame whose luma is `id` throughout; owns its picture.
class TestFrame
{
  public:
    TestFrame(uint32_t width, uint32_t height, QelTime elapsed, uint8_t id = 1,
              uint32_t parNumerator = 1, uint32_t parDenominator = 1, int sequence = -1)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        if (width && height)
        {
            EXPECT_NE(QelYuv420ImageConstruct(&image_, width, height, a, a), nullptr);
            for (uint32_t row = 0; row < height; ++row)
                std::memset(QelYuv420ImageGetStartPixelY(&image_) +
                                row * QelYuv420ImageGetPitchY(&image_),
                            id, width);
            // A sequence number in the last pixel of the first row.
            if (sequence >= 0)
                QelYuv420ImageGetStartPixelY(&image_)[width - 1] = static_cast<uint8_t>(sequence);
        }
        else
            EXPECT_NE(QelYuv420ImageConstructDefault(&image_, a), nullptr);
        EXPECT_NE(
            QelVideoFrameConstruct(&frame_, &image_, parNumerator, parDenominator, elapsed, 0, a),
            nullptr);
    }
    ~TestFrame()
    {
        QelVideoFrameDestruct(&frame_);
        QelYuv420ImageDestruct(&image_);
    }
    TestFrame(const TestFrame&) = delete;
    TestFrame& operator=(const TestFrame&) = delete;
    const QelVideoFrame* get() const { return &frame_; }

  private:
    QelYuv420Image image_;
    QelVideoFrame frame_;
};

// Every line of one category from FATAL to DEBUG.
class LogCapture : public qeltest::LogCapture
{
  public:
    explicit LogCapture(const char* category)
        : qeltest::LogCapture(category,
                              qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG))
    {
    }
};

} // namespace qelui
