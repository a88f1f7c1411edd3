#pragma once
// What the rate shaper tests share: the module on the manual clock with a
// hand-driven timer manager, a log capture, and a shaper whose callbacks
// record what leaves it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QelRateShaper.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace qelrs
{

constexpr QelTime kMs = 1000000;
constexpr QelTime kSecond = 1000 * kMs;
constexpr QelTime kStart = 100 * kSecond; // the manual clock starts here
constexpr QelUint64 kNever = UINT64_MAX;

inline void* Packet(uintptr_t id)
{
    return reinterpret_cast<void*>(id);
}
inline uintptr_t Id(void* packet)
{
    return reinterpret_cast<uintptr_t>(packet);
}

// An allocator that counts its calls, checks that every block comes back
// with its size and fails on request. Single-threaded users only.
class TestAllocator
{
  public:
    TestAllocator()
    {
        base_.allocate = [](QelAllocator* a, size_t size) -> void*
        {
            auto* self = static_cast<TestAllocator*>(a->userData);
            ++self->calls_;
            if (self->failFrom_ != 0 && self->calls_ >= self->failFrom_ &&
                (self->failUntil_ == 0 || self->calls_ <= self->failUntil_))
                return nullptr;
            void* block = std::malloc(size ? size : 1);
            self->live_[block] = size;
            return block;
        };
        base_.deallocate = [](QelAllocator* a, void* block, size_t size)
        {
            auto* self = static_cast<TestAllocator*>(a->userData);
            auto it = self->live_.find(block);
            ASSERT_NE(it, self->live_.end()) << "not a live block";
            EXPECT_EQ(it->second, size) << "given back with another size";
            self->live_.erase(it);
            std::free(block);
        };
        base_.maxSize = SIZE_MAX;
        base_.userData = this;
    }
    ~TestAllocator() { EXPECT_TRUE(live_.empty()) << live_.size() << " blocks still live"; }
    TestAllocator(const TestAllocator&) = delete;
    TestAllocator& operator=(const TestAllocator&) = delete;

    QelAllocator* Get() { return &base_; }
    size_t Calls() const { return calls_; }
    size_t LiveBlocks() const { return live_.size(); }
    // The n-th allocation from now fails (once), or every one from the next.
    void FailOnCall(size_t n) { failFrom_ = failUntil_ = calls_ + n; }
    void FailAlways() { failFrom_ = calls_ + 1, failUntil_ = 0; }
    void Heal() { failFrom_ = failUntil_ = 0; }

  private:
    QelAllocator base_{};
    size_t calls_ = 0;
    size_t failFrom_ = 0;  // 0: never
    size_t failUntil_ = 0; // 0: for good
    std::map<void*, size_t> live_;
};

// Records every line of the given categories at levels ERROR..DEBUG.
class LogCapture : public qeltest::LogCapture
{
  public:
    explicit LogCapture(const std::vector<std::string>& categories)
        : qeltest::LogCapture(categories,
                              qeltest::LogLevels(QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_DEBUG))
    {
    }
};

// The module initialised, the manual clock at kStart and a timer manager of
// one partition driven by hand.
class ManualClockTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelRateShaperInitialize());
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        ASSERT_NE(QelTimerManagerConstruct(&tm, 16, 1, QelMallocAllocatorGet()), nullptr);
    }
    void TearDown() override
    {
        QelTimerManagerDestruct(&tm);
        QelTimeClearManualMonotonicTimeForTesting();
        QelRateShaperUninitialize();
    }
    // Runs the due timers at that time; returns the next expiry.
    QelTime RunAt(QelTime at)
    {
        QelTimeSetManualMonotonicTimeForTesting(at);
        return QelTimerManagerExecute(&tm, 0);
    }
    QelTime Now() { return QelTimeGetCurrentMonotonicTime(); }
    // Runs every timer until the clock reaches the end; returns the times at
    // which the timer manager ran.
    std::vector<QelTime> RunUntil(QelTime end)
    {
        std::vector<QelTime> runs;
        QelTime next = QelTimerManagerExecute(&tm, 0);
        while (next != QEL_TIME_NEVER && next <= end)
        {
            runs.push_back(next);
            next = RunAt(next);
        }
        QelTimeSetManualMonotonicTimeForTesting(end);
        return runs;
    }

    QelTimerManager tm;
};

struct Released
{
    uintptr_t id;
    uint32_t queue;
    QelTime at;
};

inline std::vector<uintptr_t> Ids(const std::vector<Released>& released)
{
    std::vector<uintptr_t> ids;
    for (const Released& r : released)
        ids.push_back(r.id);
    return ids;
}

// Parameters: 100 packets per queue; category thresholds 0, 1 never late,
// 2..7 at 100 ms; no feed-time drops; late drops from one frame on.
inline QelRateShaperParams DefaultParams()
{
    QelRateShaperParams p{};
    p.queueSize = 100;
    p.delayThreshold[0] = kNever;
    p.delayThreshold[1] = kNever;
    for (int c = 2; c < 8; ++c)
        p.delayThreshold[c] = 100;
    p.dropOnFeed = 0;
    p.minFramesForLateDrop = 1;
    p.thinningDelay = 1000000;
    p.statsEnabled = 1;
    return p;
}

// A shaper whose callbacks record the packets sent and dropped.
class ShaperTest : public ManualClockTest
{
  protected:
    void SetUp() override
    {
        ManualClockTest::SetUp();
        params = DefaultParams();
    }
    void TearDown() override
    {
        if (built)
            QelRateShaperDestruct(&shaper);
        ManualClockTest::TearDown();
    }
    void Build()
    {
        ASSERT_NE(QelRateShaperConstruct(&shaper, &params, &tm, this, &OnSend, &OnDrop,
                                         QelMallocAllocatorGet()),
                  nullptr);
        built = true;
    }
    bool Feed(uintptr_t id, QelUint64 bytes, uint32_t queue, uint8_t category = 2,
              uint32_t timestamp = 0, int32_t srcId = 7)
    {
        return QelRateShaperFeedPacket(&shaper, Packet(id), bytes, timestamp ? timestamp : id,
                                       static_cast<uint16_t>(id), queue, category, srcId);
    }

    static bool OnSend(void* userData, void* packet, uint32_t queue, uint32_t)
    {
        auto* self = static_cast<ShaperTest*>(userData);
        self->sent.push_back({Id(packet), queue, QelTimeGetCurrentMonotonicTime()});
        return self->sendAnswer;
    }
    static void OnDrop(void* userData, void* packet)
    {
        auto* self = static_cast<ShaperTest*>(userData);
        self->dropped.push_back({Id(packet), 0, QelTimeGetCurrentMonotonicTime()});
    }

    QelRateShaperParams params;
    QelRateShaper shaper;
    bool built = false;
    bool sendAnswer = true;
    std::vector<Released> sent;
    std::vector<Released> dropped;
};

} // namespace qelrs
