/*
 * Checks time conversions and clock reads against values worked out by other means: fixed
 * constants, 128-bit arithmetic, the date command and the system's time(). Times are signed counts
 * of nanoseconds, since 1970 where they are wall time. Tests that need a steady "now" derive from
 * ManualClock, which sets the library's monotonic clock to 1000 s and clears it afterwards; the
 * others read the real clocks.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "QelTime.h"
#include "QelOsTesting.h"

namespace
{

// ---------------------------------------------------------------- NTP

TEST(TimeNtp, EpochAndHalfSecond)
{
    // The upper 32 bits of an NTP time are seconds since 1900, the lower 32 bits a fraction of a
    // second. 1970 lies 2208988800 s after 1900.
    uint64_t ntp = QelTimeGetNtp(0);
    EXPECT_EQ(2208988800u, ntp >> 32);
    EXPECT_EQ(0u, ntp & 0xffffffffu);
    QelTime back = -1;
    EXPECT_EQ(0, *QelTimeConstructFromNtp(&back, ntp));

    // 1.5 s adds one whole second, and the half becomes 0x80000000, half of 2^32.
    ntp = QelTimeGetNtp(1500000000);
    EXPECT_EQ(2208988801u, ntp >> 32);
    EXPECT_EQ(0x80000000u, ntp & 0xffffffffu);
    EXPECT_EQ(1500000000, *QelTimeConstructFromNtp(&back, ntp));
}

// A step of the fraction is about 0.23 ns and is rounded down, so a time may come back one
// nanosecond early but never late. For 1 ns the fraction is 4, which stands for 0.93 ns, less than
// the time that went in.
TEST(TimeNtp, RoundTripLosesAtMostOneNanosecond)
{
    // The fixed seed gives the same times on each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    // Spread over 1970..2036 (the NTP era that starts in 1900 ends in 2036),
    // plus the edges of a second and times before 1970.
    std::vector<QelTime> times = {
        0, 1, 999999999, 1000000000, 123456789012345678LL, 2085978495999999999LL, -1, -1500000000};
    for (int i = 0; i < 20000; ++i)
    {
        // 2085978496 s after 1970 is where the 32-bit seconds since 1900 wrap, so the remainder
        // keeps the times below it.
        times.push_back(static_cast<QelTime>(random() % 2085978496000000000ULL));
    }
    for (QelTime t : times)
    {
        QelTime back;
        QelTimeConstructFromNtp(&back, QelTimeGetNtp(t));
        EXPECT_LE(back, t) << t;
        EXPECT_GE(back, t - 1) << t;
    }
}

TEST(TimeNtp, FractionAgainstExactArithmetic)
{
    // fraction = floor(ns * 2^32 / 10^9), computed here in 128-bit integers.
    for (int64_t ns : {1LL, 2LL, 232LL, 233LL, 500000000LL, 999999999LL, 123456789LL})
    {
        // Shifts before dividing so that no digits are lost: 232 ns gives 996 and 233 ns gives
        // 1000.
        unsigned __int128 exact = (static_cast<unsigned __int128>(ns) << 32) / 1000000000u;
        EXPECT_EQ(static_cast<uint64_t>(exact), QelTimeGetNtp(ns) & 0xffffffffu) << ns;
    }
}

// ---------------------------------------------------------------- calendar

std::string DateCommand(const char* options, long long seconds)
{
    // Asks the date command for a second count as text. On failure the result is empty, so the
    // caller's comparison fails instead of passing unnoticed.
    char command[128];
    snprintf(command, sizeof(command), "date %s -d @%lld '+%%Y-%%m-%%d %%H:%%M:%%S'", options,
             seconds);
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr)
    {
        return "";
    }
    char line[64] = {0};
    if (fgets(line, sizeof(line), pipe) == nullptr)
    {
        line[0] = '\0';
    }
    pclose(pipe);
    std::string text = line;
    // The newline has to go because the caller appends the milliseconds.
    if (!text.empty() && text.back() == '\n')
    {
        text.pop_back();
    }
    return text;
}

TEST(GregorianTime, TextMatchesCoreutilsDate)
{
    // Covers leap days (both ends of 29 February 2000, the start of 29 February 2024), the last
    // second of 2099, the largest 32-bit count and the second before 1970.
    const long long seconds[] = {0,          981173106,  951782400,  951868799, 1234567890,
                                 1709164800, 4102444799, 2147483647, 86399,     -1};
    for (long long s : seconds)
    {
        // The milliseconds are cut, not rounded: .789654321 must print as .789. For -1 the sum is
        // -210345679 ns, which must still fall in the second before 1970 and not in second 0.
        const QelTime wall = s * 1000000000LL + 789654321;
        QelGregorianTime g;
        char buffer[32];
        ASSERT_NE(nullptr, QelGregorianTimeConstructUTC(&g, wall));
        ASSERT_EQ(buffer, QelGregorianTimeGetAsString(&g, buffer, sizeof(buffer)));
        EXPECT_EQ(DateCommand("-u", s) + ".789", buffer) << s;

        // Local time this time; date without options uses the same time zone setting.
        ASSERT_NE(nullptr, QelGregorianTimeConstruct(&g, wall));
        ASSERT_EQ(buffer, QelGregorianTimeGetAsString(&g, buffer, sizeof(buffer)));
        EXPECT_EQ(DateCommand("", s) + ".789", buffer) << s;
    }
}

TEST(GregorianTime, FieldsAndBufferSize)
{
    QelGregorianTime g;
    ASSERT_NE(nullptr, QelGregorianTimeConstructUTC(&g, 981173106789000000LL));
    EXPECT_EQ(2001, QelGregorianTimeGetYear(&g));
    EXPECT_EQ(2, QelGregorianTimeGetMonth(&g));
    EXPECT_EQ(3, QelGregorianTimeGetMonthDay(&g));
    EXPECT_EQ(4, QelGregorianTimeGetHour(&g));
    EXPECT_EQ(5, QelGregorianTimeGetMinute(&g));
    EXPECT_EQ(6, QelGregorianTimeGetSecond(&g));
    EXPECT_EQ(789000000, QelGregorianTimeGetNanosecond(&g));

    // Exactly enough: 23 characters and the terminating zero. With 23 bytes the call returns NULL
    // but still leaves the first 22 characters.
    char buffer[24];
    EXPECT_EQ(buffer, QelGregorianTimeGetAsString(&g, buffer, 24));
    EXPECT_STREQ("2001-02-03 04:05:06.789", buffer);
    EXPECT_EQ(nullptr, QelGregorianTimeGetAsString(&g, buffer, 23));
    EXPECT_STREQ("2001-02-03 04:05:06.78", buffer); // cut, still terminated
    QelGregorianTimeDestruct(&g);
}

// ---------------------------------------------------------------- clocks

class ManualClock : public ::testing::Test
{
  protected:
    void SetUp() override { QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(1000)); }
    void TearDown() override { QelTimeClearManualMonotonicTimeForTesting(); }
};

// After the advance the clock reads 1001.5 s, so 2500 ms have passed since 999 s. A start in the
// future gives 0, which also keeps the unsigned millisecond result from becoming huge.
TEST_F(ManualClock, DrivesEveryMonotonicRead)
{
    EXPECT_TRUE(QelTimeIsManualMonotonicTimeForTesting());
    EXPECT_EQ(QelTimeSecs(1000), QelTimeGetCurrentMonotonicTime());
    EXPECT_EQ(QelTimeSecs(1000), QelTimeGetCurrentMonotonicTime()); // it does not run on its own
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(1500));
    EXPECT_EQ(QelTimeSecs(1000) + QelTimeMsecs(1500), QelTimeGetCurrentMonotonicTime());

    EXPECT_EQ(QelTimeMsecs(2500), QelTimeGetElapsed(QelTimeSecs(999)));
    EXPECT_EQ(2500u, QelTimeGetElapsedMsec(QelTimeSecs(999)));
    EXPECT_EQ(0, QelTimeGetElapsed(QelTimeSecs(2000))); // the future is never negative
    EXPECT_EQ(0u, QelTimeGetElapsedMsec(QelTimeSecs(2000)));

    QelTimeClearManualMonotonicTimeForTesting();
    EXPECT_FALSE(QelTimeIsManualMonotonicTimeForTesting());
    QelTime real = QelTimeGetCurrentMonotonicTime();
    EXPECT_GT(real, 0);
    EXPECT_NE(QelTimeSecs(1000) + QelTimeMsecs(1500), real);
}

struct TimevalCase
{
    const char* name;
    QelTime deadline; // relative to the manual "now" unless absolute
    bool absolute;
    // When set, a NULL result is expected and the two numbers below are not looked at.
    bool isNull;
    long seconds;
    long microseconds;
};

class RelativeTimeval : public ManualClock, public ::testing::WithParamInterface<TimevalCase>
{
};

// Rounding up keeps a wait built on the timeval from ending before its deadline: 1001 ns become 2
// microseconds.
TEST_P(RelativeTimeval, RoundsUpToWholeMicroseconds)
{
    const TimevalCase& c = GetParam();
    QelTime deadline = c.absolute ? c.deadline : QelTimeSecs(1000) + c.deadline;
    // Filled with -1 so that fields the call leaves unwritten are noticed, even where 0 is
    // expected.
    struct timeval tv = {-1, -1};
    struct timeval* result = QelTimeGetRelativeTimevalFromMonotonicTime(deadline, &tv);
    if (c.isNull)
    {
        EXPECT_EQ(nullptr, result);
        return;
    }
    ASSERT_EQ(&tv, result);
    EXPECT_EQ(c.seconds, tv.tv_sec);
    EXPECT_EQ(c.microseconds, tv.tv_usec);
}

// The largest case is 2147483646 s and 999999 microseconds. One nanosecond more would round up to
// 2147483647 s, and NULL is expected instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelativeTimeval,
    ::testing::Values(
        TimevalCase{"NeverIsNull", QEL_TIME_NEVER, true, true, 0, 0},
        TimevalCase{"PastDeadlineIsZero", 0, true, false, 0, 0},
        TimevalCase{"OneNanosecondIsOneMicrosecond", 1, false, false, 0, 1},
        TimevalCase{"OneMicrosecond", 1000, false, false, 0, 1},
        TimevalCase{"JustAboveOneMicrosecondRoundsUp", 1001, false, false, 0, 2},
        TimevalCase{"NowIsZero", 0, false, false, 0, 0},
        TimevalCase{"JustPastIsZero", -5, false, false, 0, 0},
        TimevalCase{"SecondsAndMicroseconds", QelTimeSecs(3) + 250000, false, false, 3, 250},
        TimevalCase{"LargestThatFits", 2147483646999999000LL, false, false, 2147483646, 999999},
        TimevalCase{"BeyondTheLargestIsNull", 2147483646999999001LL, false, true, 0, 0},
        TimevalCase{"JustBeforeNeverIsNull", QEL_TIME_NEVER - 1, true, true, 0, 0}),
    [](const ::testing::TestParamInfo<TimevalCase>& info) { return info.param.name; });

TEST(Time, WallClockAgreesWithTheSystem)
{
    // time() drops the fraction of a second, so the lower bound is taken as it is and the upper
    // bound gets one second more.
    QelTime before = static_cast<QelTime>(time(nullptr)) * 1000000000LL;
    QelTime wall = QelTimeGetCurrentWallTime();
    QelTime after = static_cast<QelTime>(time(nullptr) + 1) * 1000000000LL;
    EXPECT_GE(wall, before);
    EXPECT_LE(wall, after);
    EXPECT_EQ(0, wall % 1000); // microsecond resolution
}

TEST(Time, RealMonotonicClockNeverGoesBack)
{
    ASSERT_TRUE(QelTimeInitialize());
    QelTime previous = QelTimeGetCurrentMonotonicTime();
    for (int i = 0; i < 1000; ++i)
    {
        QelTime now = QelTimeGetCurrentMonotonicTime();
        // Equal reads are allowed, as two calls may fall on the same clock value.
        EXPECT_GE(now, previous);
        previous = now;
    }
}

TEST(Time, ElapsedRelativeAndUnits)
{
    EXPECT_EQ(3000000000LL, QelTimeSecs(3));
    EXPECT_EQ(3000000LL, QelTimeMsecs(3));
    EXPECT_EQ(3000LL, QelTimeUsecs(3));
    // The later time comes first. A negative distance becomes 0, and milliseconds are cut: 1999999
    // ns count as 1.
    EXPECT_EQ(5, QelTimeGetElapsedRelativeTo(10, 5));
    EXPECT_EQ(0, QelTimeGetElapsedRelativeTo(5, 10));
    EXPECT_EQ(1u, QelTimeGetElapsedMsecRelativeTo(QelTimeMsecs(2) - 1, 0));
    EXPECT_EQ(0u, QelTimeGetElapsedMsecRelativeTo(0, QelTimeMsecs(2)));
    // Far-apart times saturate instead of overflowing.
    EXPECT_EQ(INT64_MAX, QelTimeGetElapsedRelativeTo(INT64_MAX, INT64_MIN));
}

// The functions work through pointers and can serve as element operations. The construct sets 0,
// and the order is signed, so -3 comes before 7.
TEST(Time, ElementFunctions)
{
    QelTime a;
    QelTime b = 7;
    QelTimeConstruct(&a);
    EXPECT_EQ(0, a);
    EXPECT_TRUE(QelTimeLess(&a, &b));
    EXPECT_TRUE(QelTimeSwap(&a, &b));
    EXPECT_EQ(7, a);
    EXPECT_EQ(0, b);
    QelTimeAssign(&b, &a);
    EXPECT_TRUE(QelTimeEqual(&a, &b));
    QelTime c = -1;
    QelTimeConstructCopy(&c, &a);
    EXPECT_EQ(7, c);
    EXPECT_TRUE(QelTimeLess(&(b = -3), &a)); // signed order
    QelTimeDestruct(&c);
}

} // namespace
