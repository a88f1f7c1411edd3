// Sleeps must not follow steps of the wall clock. This executable shifts the
// wall clock that every caller in the process sees (the kernel's own clock
// stays as it is), which is exactly what a sleeper that converted its
// deadline to wall time would trip over: a clock set back makes it wake at
// once, a clock set forward makes it sleep an hour too long.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "QelInterruptableSleeper.h"
#include "QelTime.h"

namespace
{
std::atomic<int64_t> g_wallOffsetNs{0};

int RealClockGettime(clockid_t clock, struct timespec* ts)
{
    return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
}

void Shift(struct timespec* ts, int64_t offset)
{
    int64_t ns = static_cast<int64_t>(ts->tv_sec) * 1000000000LL + ts->tv_nsec + offset;
    ts->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts->tv_nsec = static_cast<long>(ns % 1000000000LL);
}
} // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) noexcept
{
    int ret = RealClockGettime(clock, ts);
    if (ret == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
    {
        Shift(ts, g_wallOffsetNs.load());
    }
    return ret;
}

extern "C" int gettimeofday(struct timeval* tv, void* /*timezone*/) noexcept
{
    struct timespec ts;
    int ret = RealClockGettime(CLOCK_REALTIME, &ts);
    if (ret == 0)
    {
        Shift(&ts, g_wallOffsetNs.load());
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return ret;
}

namespace
{

constexpr int64_t kHour = 3600LL * 1000000000LL;

int64_t KernelMonotonicNow()
{
    struct timespec ts;
    RealClockGettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct StepCase
{
    int64_t offset;
    bool until; // SleepUntil rather than Sleep
};

void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << (c.until ? "SleepUntil" : "Sleep") << " with the wall clock "
        << (c.offset < 0 ? "set back" : "set forward") << " an hour";
}

class SleeperUnderWallClockStep : public ::testing::TestWithParam<StepCase>
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, QelInterruptableSleeperConstruct(&sleeper));
        // Sanity: the shift is visible to the system's own wall clock.
        QelTime before = QelTimeGetCurrentWallTime();
        g_wallOffsetNs = GetParam().offset;
        QelTime after = QelTimeGetCurrentWallTime();
        ASSERT_NEAR(static_cast<double>(GetParam().offset), static_cast<double>(after - before),
                    1e9);
    }
    void TearDown() override
    {
        g_wallOffsetNs = 0;
        QelInterruptableSleeperDestruct(&sleeper);
    }
    QelInterruptableSleeper sleeper;
};

TEST_P(SleeperUnderWallClockStep, SleepsItsTimeOnTheMonotonicClock)
{
    const int64_t sleep = 40LL * 1000000;
    // A watchdog ends a sleep that went astray, so that a failure is
    // reported instead of hanging for an hour.
    std::atomic<bool> done{false};
    struct Watchdog
    {
        QelInterruptableSleeper* sleeper;
        std::atomic<bool>* done;
    } watchdog{&sleeper, &done};
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void* data) -> void*
        {
            auto* w = static_cast<Watchdog*>(data);
            int64_t start = KernelMonotonicNow();
            while (!w->done->load() && KernelMonotonicNow() - start < 3LL * 1000000000)
            {
                usleep(1000);
            }
            if (!w->done->load())
            {
                QelInterruptableSleeperWake(w->sleeper);
            }
            return nullptr;
        },
        &watchdog);

    int64_t start = KernelMonotonicNow();
    bool woken =
        GetParam().until
            ? QelInterruptableSleeperSleepUntil(&sleeper, QelTimeGetCurrentMonotonicTime() + sleep)
            : QelInterruptableSleeperSleep(&sleeper, sleep);
    int64_t slept = KernelMonotonicNow() - start;
    done = true;
    pthread_join(thread, nullptr);

    EXPECT_FALSE(woken) << "the watchdog had to end the sleep";
    EXPECT_GE(slept, sleep) << "woke too early";
    EXPECT_LT(slept, 2LL * 1000000000) << "slept too long";
}

INSTANTIATE_TEST_SUITE_P(Steps, SleeperUnderWallClockStep,
                         ::testing::Values(StepCase{-kHour, false}, StepCase{kHour, false},
                                           StepCase{-kHour, true}, StepCase{kHour, true}),
                         [](const ::testing::TestParamInfo<StepCase>& info)
                         {
                             return std::string(info.param.until ? "SleepUntil" : "Sleep") +
                                    (info.param.offset < 0 ? "ClockBackAnHour"
                                                           : "ClockForwardAnHour");
                         });

} // namespace
