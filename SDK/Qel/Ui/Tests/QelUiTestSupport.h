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

// Every line of one category at DEBUG and above.
class LogCapture
{
  public:
    explicit LogCapture(const char* category)
    {
        QelLogListenerConstruct(&listener_, &Record, this, QelMallocAllocatorGet());
        const QelLogCategory c = QelLogGetCategoryByName(category);
        EXPECT_NE(c, QEL_LOG_CATEGORY_INVALID) << category;
        for (int level = QEL_LOG_LEVEL_FATAL; level <= QEL_LOG_LEVEL_DEBUG; ++level)
            QelLogListenerSetLevelAndCategory(&listener_, level, c, true);
        QelLogRegisterListener(&listener_);
    }
    ~LogCapture()
    {
        QelLogUnregisterListener(&listener_);
        QelLogListenerDestruct(&listener_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    size_t Count(const std::string& exact)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const std::string& line : lines_)
            n += line == exact;
        return n;
    }
    size_t CountContaining(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const std::string& line : lines_)
            n += line.find(text) != std::string::npos;
        return n;
    }
    // The function that logged the first line containing the text ("" when
    // none did).
    std::string FunctionOf(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < lines_.size(); ++i)
        {
            if (lines_[i].find(text) != std::string::npos)
                return functions_[i];
        }
        return "";
    }

  private:
    static void Record(QelLogListener* listener, const QelLogRecord* record)
    {
        auto* self = static_cast<LogCapture*>(QelLogListenerGetUserData(listener));
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(record->message);
        self->functions_.push_back(record->function ? record->function : "");
    }
    QelLogListener listener_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> functions_;
};

} // namespace qelui
