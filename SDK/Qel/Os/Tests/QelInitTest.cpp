/*
 * Checks the init table functions, the nesting of QelOsInitialize, and what a failed assertion
 * prints before the process ends. The table tests run entries that append their calls to g_calls
 * and consult g_failAt, so an expectation is an ordered list such as I0, I1, U0, often with the
 * counter's final value. Both globals outlive a test: g_calls is cleared before a list is
 * compared, and a test that changes g_failAt puts it back to -1, which the nesting test relies on.
 * The assertion tests abort, so their helpers run in a child process and the parent matches its
 * standard error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelAssert.h"
#include "QelInit.h"

namespace
{

// Every entry records its calls; an entry whose number is in failAt refuses
// to initialise.
std::vector<std::string> g_calls;
// The entries are numbered 0 to 3, so -1 matches none of them and lets the whole table succeed.
int g_failAt = -1;

template <int N> bool RecordInit()
{
    // Recorded before the result is decided, so a refused initialisation still shows up. With
    // g_failAt at 2 the list holds I2 but no U2, because an entry that failed is not undone.
    g_calls.push_back("I" + std::to_string(N));
    return g_failAt != N;
}

template <int N> void RecordUninit()
{
    g_calls.push_back("U" + std::to_string(N));
}

const QelInitTableEntry kTable[] = {
    {RecordInit<0>, RecordUninit<0>},
    {RecordInit<1>, RecordUninit<1>},
    {RecordInit<2>, RecordUninit<2>},
    {RecordInit<3>, RecordUninit<3>},
};
constexpr size_t kCount = sizeof(kTable) / sizeof(kTable[0]);

struct RollBackCase
{
    int failAt;
    bool result;
    std::vector<std::string> calls;
};

class InitTableRollBack : public ::testing::TestWithParam<RollBackCase>
{
  protected:
    void SetUp() override
    {
        g_calls.clear();
        g_failAt = GetParam().failAt;
    }
    void TearDown() override { g_failAt = -1; }
};

TEST_P(InitTableRollBack, UndoesEarlierEntriesNewestFirstAndLeavesCounterAtZero)
{
    // A failed run must leave the counter at 0, and a successful one must leave it at 1. Only the
    // successful case has something to undo, so the uninitialise half below is skipped for the
    // others.
    int counter = 0;
    EXPECT_EQ(GetParam().result, QelInitTableInitializeEx(kTable, kCount, &counter));
    EXPECT_EQ(GetParam().calls, g_calls);
    EXPECT_EQ(GetParam().result ? 1 : 0, counter);
    if (counter == 1)
    {
        g_calls.clear();
        QelInitTableUninitializeEx(kTable, kCount, &counter);
        EXPECT_EQ((std::vector<std::string>{"U3", "U2", "U1", "U0"}), g_calls);
        EXPECT_EQ(0, counter);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitTableRollBack,
    ::testing::Values(RollBackCase{-1, true, {"I0", "I1", "I2", "I3"}},
                      RollBackCase{0, false, {"I0"}},
                      RollBackCase{2, false, {"I0", "I1", "I2", "U1", "U0"}},
                      RollBackCase{3, false, {"I0", "I1", "I2", "I3", "U2", "U1", "U0"}}),
    [](const ::testing::TestParamInfo<RollBackCase>& info)
    {
        // A gtest parameter name may hold only letters, digits and underscores, so the minus sign
        // of -1 cannot appear in it and that case gets a name of its own.
        return info.param.failAt < 0 ? std::string("NothingFails")
                                     : "Entry" + std::to_string(info.param.failAt) + "Fails";
    });

TEST(InitTable, FailedTableCanBeRetried)
{
    g_calls.clear();
    g_failAt = 1;
    int counter = 0;
    EXPECT_FALSE(QelInitTableInitializeEx(kTable, kCount, &counter));
    g_failAt = -1;
    // Drops the I0 and I1 of the failed attempt, so the list below shows that the retry starts
    // again from entry 0.
    g_calls.clear();
    EXPECT_TRUE(QelInitTableInitializeEx(kTable, kCount, &counter));
    EXPECT_EQ((std::vector<std::string>{"I0", "I1", "I2", "I3"}), g_calls);
    QelInitTableUninitializeEx(kTable, kCount, &counter);
    EXPECT_EQ(0, counter);
}

TEST(InitTable, NestedInitialisationOnlyCounts)
{
    g_calls.clear();
    int counter = 0;
    ASSERT_TRUE(QelInitTableInitializeEx(kTable, kCount, &counter));
    ASSERT_TRUE(QelInitTableInitializeEx(kTable, kCount, &counter));
    ASSERT_TRUE(QelInitTableInitializeEx(kTable, kCount, &counter));
    EXPECT_EQ(3, counter);
    EXPECT_EQ(4u, g_calls.size()); // the table ran once

    g_calls.clear();
    // The counter goes from 3 to 2 to 1 without touching the entries. Only the third call, from 1
    // to 0, runs them, newest first.
    QelInitTableUninitializeEx(kTable, kCount, &counter);
    QelInitTableUninitializeEx(kTable, kCount, &counter);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(1, counter);
    QelInitTableUninitializeEx(kTable, kCount, &counter);
    EXPECT_EQ((std::vector<std::string>{"U3", "U2", "U1", "U0"}), g_calls);
    EXPECT_EQ(0, counter);
}

TEST(InitTable, NullEntriesCountAsSuccessAndAreSkipped)
{
    const QelInitTableEntry table[] = {
        {RecordInit<0>, nullptr},
        {nullptr, RecordUninit<1>},
        {nullptr, nullptr},
        {RecordInit<3>, RecordUninit<3>},
    };
    g_calls.clear();
    // Entry 3 fails, so entries 2, 1 and 0 are rolled back. Only entry 1 has an uninit function,
    // which leaves U1 alone in the list, even though its init function is null.
    g_failAt = 3;
    EXPECT_FALSE(QelInitTableInitialize(table, 4));
    g_failAt = -1;
    EXPECT_EQ((std::vector<std::string>{"I0", "I3", "U1"}), g_calls);

    g_calls.clear();
    ASSERT_TRUE(QelInitTableInitialize(table, 4));
    QelInitTableUninitialize(table, 4);
    EXPECT_EQ((std::vector<std::string>{"I0", "I3", "U3", "U1"}), g_calls);
}

TEST(InitTableDeathTest, MoreUninitialisationsThanInitialisationsStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int counter = 0;
    // Starting from 0, a single uninitialise is already one too many. The call runs in the child
    // process, so the abort does not end the test program.
    EXPECT_DEATH(QelInitTableUninitializeEx(kTable, kCount, &counter),
                 "Assertion failed: \\(\\*initCount >= 0\\), function QelInitTableUninitializeEx");
}

TEST(OsInit, NestsAndUnwinds)
{
    ASSERT_TRUE(QelOsInitialize());
    ASSERT_TRUE(QelOsInitialize());
    QelOsUninitialize();
    QelOsUninitialize();
}

// ---------------------------------------------------------------- assertions

void CallAssertWithFunction()
{
    QelDoAssert_("x > 0", "f", "file.cpp", 12);
}
void CallAssertWithoutFunction()
{
    QelDoAssert_("x > 0", "", "file.cpp", 12);
}
void CallAssertWithNullFunction()
{
    QelDoAssert_("x > 0", nullptr, "file.cpp", 12);
}

void ReportingCallback(const char* expression, const char* function, const char* file, int line)
{
    fprintf(stderr, "callback saw <%s|%s|%s|%d>\n", expression, function, file, line);
}

void CallAssertWithCallback()
{
    // Runs only inside the child process of the death test, so the callback does not stay
    // installed for other tests.
    QelAssertSetCallback(ReportingCallback);
    int value = 0;
    QEL_ASSERT(value == 1);
}

TEST(AssertDeathTest, ReportsOnStandardErrorAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The leading ^ pins the message to the very start of the child's standard error. An empty or
    // null function name drops the whole "function f, " part, not just the name.
    EXPECT_DEATH(CallAssertWithFunction(),
                 "^Assertion failed: \\(x > 0\\), function f, file file\\.cpp, line 12\\.\n");
    EXPECT_DEATH(CallAssertWithoutFunction(),
                 "^Assertion failed: \\(x > 0\\), file file\\.cpp, line 12\\.\n");
    EXPECT_DEATH(CallAssertWithNullFunction(),
                 "^Assertion failed: \\(x > 0\\), file file\\.cpp, line 12\\.\n");
}

TEST(AssertDeathTest, CallbackSeesTheFailureAndTheProcessStillAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The callback returns, yet the process ends and no default text is printed.
    EXPECT_EXIT(
        CallAssertWithCallback(), ::testing::KilledBySignal(SIGABRT),
        "callback saw <value == 1\\|CallAssertWithCallback\\|.*QelInitTest\\.cpp\\|[0-9]+>");
}

} // namespace
