#include <gtest/gtest.h>

#include <vector>

#include "QelMediaMinMaxTracker.h"

namespace
{

struct Sample
{
    QelInt64 time, value;
};

struct TrackerCase
{
    const char* name;
    std::vector<Sample> samples;
    QelInt64 min, max, jitter;
};

TEST(QelMediaMinMaxTrackerTest, Table)
{
    const QelInt64 kUnset = INT64_MAX;
    const TrackerCase cases[] = {
        {"one sample", {{0, 5}}, 5, 5, kUnset},
        // Average 16 after two samples: 55 lifts it to 18 and is more than
        // three times that, so the maximum ignores it; 54 is not.
        {"55 is an outlier", {{0, 16}, {1, 16}, {2, 55}}, 16, 16, 18},
        {"54 is not", {{0, 16}, {1, 16}, {2, 54}}, 16, 54, 18},
        // Four outliers in a window: from the fourth on the outlier average counts.
        {"frequent outliers count",
         {{0, 10}, {1, 10}, {2, 100}, {3, 100}, {4, 100}, {5, 100}},
         10,
         100,
         29},
        // Roll-over (elapsed in (period, 2 period]): the extremes move to the
        // previous window and are still seen; the new window starts at max 0.
        {"roll-over keeps the previous window", {{0, 20}, {5, 30}, {15, 25}}, 20, 30, 30},
        // Gap of more than two periods: only the window start moves.
        {"long gap keeps the extremes", {{0, 20}, {5, 30}, {25, 40}}, 20, 40, 30},
    };
    for (const TrackerCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelMediaMinMaxTracker t;
        QelMediaMinMaxTrackerConstruct(&t, 10, nullptr);
        for (const Sample& s : c.samples)
            EXPECT_TRUE(QelMediaMinMaxTrackerAddSample(&t, s.time, s.value));
        EXPECT_EQ(c.min, QelMediaMinMaxTrackerGetMin(&t));
        EXPECT_EQ(c.max, QelMediaMinMaxTrackerGetMax(&t));
        EXPECT_EQ(c.jitter, QelMediaMinMaxTrackerGetJitter(&t));
        QelMediaMinMaxTrackerDestruct(&t);
    }
}

TEST(QelMediaMinMaxTrackerTest, RollOverThenNewWindow)
{
    QelMediaMinMaxTracker t;
    QelMediaMinMaxTrackerConstruct(&t, 10, nullptr);
    QelMediaMinMaxTrackerAddSample(&t, 0, 50);
    QelMediaMinMaxTrackerAddSample(&t, 11, 40); // rolls over: previous 40..50
    QelMediaMinMaxTrackerAddSample(&t, 15, 45);
    EXPECT_EQ(40, QelMediaMinMaxTrackerGetMin(&t));
    EXPECT_EQ(50, QelMediaMinMaxTrackerGetMax(&t));
    QelMediaMinMaxTrackerAddSample(&t, 22, 44); // rolls over again: previous 44..45
    EXPECT_EQ(44, QelMediaMinMaxTrackerGetMin(&t));
    EXPECT_EQ(45, QelMediaMinMaxTrackerGetMax(&t));
    QelMediaMinMaxTracker copy;
    QelMediaMinMaxTrackerConstructCopy(&copy, &t);
    EXPECT_EQ(45, QelMediaMinMaxTrackerGetMax(&copy));
}

} // namespace
