// The server-connection utilities: the reference-counted set-ups, the
// watchdog table on the manual clock, the callback guard across threads, the
// heap timer and the engine thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "QelCsCallbackGuard.h"
#include "QelCsOpenSsl.h"
#include "QelCsSocketEngine.h"
#include "QelCsTimer.h"
#include "QelCsUtils.h"
#include "QelCsUtilsTesting.h"
#include "QelCsWatchdog.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

namespace
{

// QelTime counts nanoseconds.
constexpr QelTime kSecond = 1000000000;

// Gives each test one reference to the utilities. The manual clock is cleared on the way out, so a
// test that set it does not leave a standing clock to the next one.
class QelCsUtilsTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelCsUtilsInitialize()); }
    void TearDown() override
    {
        QelTimeClearManualMonotonicTimeForTesting();
        QelCsUtilsUninitialize();
    }
};

TEST_F(QelCsUtilsTest, VersionTextsAndLog)
{
    EXPECT_STREQ("BUILD_SDK_2_1_5_360_03", QelStringGetCStr(QelCsUtilsGetVersion()));
    EXPECT_EQ(QelLogGetCategoryByName("QelCsUtils"), QelCsUtilsGetLog());
    // rfind with position 0 looks only at the start of the text, so this is a prefix test.
    EXPECT_EQ(0, std::string(QelCsOpenSslGetVersion()).rfind("OpenSSL 3", 0));
    EXPECT_FALSE(QelCsOpenSslGetFipsMode());
    // Turning FIPS mode on is expected to be refused and to leave the mode off; asking for off,
    // which it already is, succeeds.
    EXPECT_FALSE(QelCsOpenSslSetFipsMode(true));
    EXPECT_FALSE(QelCsOpenSslGetFipsMode());
    EXPECT_TRUE(QelCsOpenSslSetFipsMode(false));
}

TEST_F(QelCsUtilsTest, OpenSslSetUpIsCounted)
{
    const int base = QelCsOpenSslGetInitCountForTesting();
    ASSERT_EQ(1, base); // taken by the utilities
    ASSERT_TRUE(QelCsOpenSslInitialize());
    ASSERT_TRUE(QelCsOpenSslInitialize());
    QelCsOpenSslUninitialize();
    // Two more references make 3 and one release leaves 2, which is the base of 1 plus one.
    EXPECT_EQ(base + 1, QelCsOpenSslGetInitCountForTesting());
    QelCsOpenSslUninitialize();
    EXPECT_EQ(base, QelCsOpenSslGetInitCountForTesting());
    // Gives up the fixture's own reference, the last one, to bring the count to 0.
    QelCsUtilsUninitialize();
    EXPECT_EQ(0, QelCsOpenSslGetInitCountForTesting());
    QelCsOpenSslUninitialize(); // one too many does nothing
    EXPECT_EQ(0, QelCsOpenSslGetInitCountForTesting());
    // Takes the reference back, so that the release in TearDown has something to release.
    ASSERT_TRUE(QelCsUtilsInitialize());
}

TEST_F(QelCsUtilsTest, TimerNeedsCallbackManagerAndAllocator)
{
    QelTimerManager tm;
    ASSERT_NE(nullptr, QelTimerManagerConstruct(&tm, 4, 1, QelMallocAllocatorGet()));
    // A lambda without captures converts to the plain function pointer that the timer wants.
    auto callback = [](QelTimer*, void*) {};
    EXPECT_EQ(nullptr, QelCsTimerCreate(nullptr, nullptr, &tm, QelMallocAllocatorGet()));
    EXPECT_EQ(nullptr, QelCsTimerCreate(callback, nullptr, nullptr, QelMallocAllocatorGet()));
    EXPECT_EQ(nullptr, QelCsTimerCreate(callback, nullptr, &tm, nullptr));
    QelCsTimer* t = QelCsTimerCreate(callback, nullptr, &tm, QelMallocAllocatorGet());
    ASSERT_NE(nullptr, t);
    // The timer is destroyed while it is still running, so this also covers destruction of a
    // started timer. It has to go before its manager.
    EXPECT_TRUE(QelTimerStart(&t->timer, kSecond));
    QelCsTimerDestroy(t);
    QelCsTimerDestroy(nullptr);
    QelTimerManagerDestruct(&tm);
}

TEST_F(QelCsUtilsTest, EngineThreadRunsUntilStopped)
{
    QelCsSocketEngine engine;
    ASSERT_TRUE(QelCsSocketEngineConstruct(&engine, "Socket Engine", 0));
    EXPECT_EQ(&engine.engine, QelCsSocketEngineGetSocketEngine(&engine));
    QelCsSocketEngineStop(&engine);
    // The second call must return at once instead of waiting for a thread that has already ended.
    QelCsSocketEngineStop(&engine); // only the first acts
    QelCsSocketEngineDestruct(&engine);
}

// ---------------------------------------------------------------- watchdog

class QelCsWatchdogTest : public QelCsUtilsTest
{
  protected:
    // The clock is set to 100 seconds before anything is registered, so that times move only when
    // a test advances them.
    void SetUp() override
    {
        QelCsUtilsTest::SetUp();
        QelTimeSetManualMonotonicTimeForTesting(100 * kSecond);
        QelCsWatchdogEnable();
    }
    void TearDown() override
    {
        // Unregistering clears a flag and nothing else, so ids that the test never used can be
        // included.
        for (int32_t id = 0; id < QEL_CS_WATCHDOG_MAX_COMPONENTS; ++id)
            QelCsWatchdogUnregisterComponent(id);
        QelCsWatchdogDisable();
        QelCsUtilsTest::TearDown();
    }
    // Copies the late names into standard strings, in table order, so that a test can compare
    // whole lists; the vector is destroyed before returning.
    static std::vector<std::string> Expired()
    {
        QelVector_QelString names;
        QelVector_QelStringConstructDefault(&names, QelMallocAllocatorGet());
        QelCsWatchdogGetExpired(&names);
        std::vector<std::string> out;
        for (QelSizeT i = 0; i < QelVector_QelStringSize(&names); ++i)
            out.push_back(QelStringGetCStr(QelVector_QelStringAt(&names, i)));
        QelVector_QelStringDestruct(&names);
        return out;
    }
};

TEST_F(QelCsWatchdogTest, EnabledComponentsExpireWithoutReports)
{
    int32_t a = QelCsWatchdogRegisterComponent("media", 2 * kSecond);
    int32_t b = QelCsWatchdogRegisterComponent("signalling", 5 * kSecond);
    ASSERT_EQ(0, a);
    ASSERT_EQ(1, b);
    QelTimeAdvanceManualMonotonicTimeForTesting(3 * kSecond);
    EXPECT_FALSE(QelCsWatchdogGetExpired(nullptr)) << "new components start disabled";
    QelCsWatchdogEnableComponent(a);
    QelCsWatchdogEnableComponent(b);
    // At 103 seconds "media" has been silent for 3 of its 2 seconds and "signalling" for 3 of its
    // 5, so only the first is late.
    EXPECT_EQ(std::vector<std::string>{"media"}, Expired());
    QelCsWatchdogComponentOk(a);
    EXPECT_TRUE(Expired().empty());
    QelTimeAdvanceManualMonotonicTimeForTesting(3 * kSecond);
    // The clock is now at 106: "media" last reported at 103, a gap of 3 over its limit of 2, and
    // "signalling" at 100, a gap of 6 over its limit of 5.
    EXPECT_EQ((std::vector<std::string>{"media", "signalling"}), Expired());
    QelCsWatchdogChangeComponentExpireTime(b, 10 * kSecond);
    QelCsWatchdogDisableComponent(a);
    // A limit of 10 covers the gap of 6, and a disabled component is passed over however late it
    // is.
    EXPECT_TRUE(Expired().empty());
    QelCsWatchdogDisable();
    QelCsWatchdogEnableComponent(a);
    EXPECT_FALSE(QelCsWatchdogGetExpired(nullptr)) << "the service is off";
    EXPECT_TRUE(QelCsWatchdogEnable());
    EXPECT_FALSE(QelCsWatchdogEnable());
    // "media" stayed late while the service was off, so switching the service on shows it at once.
    EXPECT_TRUE(QelCsWatchdogGetExpired(nullptr));
}

TEST_F(QelCsWatchdogTest, TableHoldsFiftyComponents)
{
    // Ids are given out in ascending order from a free table, so the loop index is the expected
    // id.
    for (int32_t i = 0; i < QEL_CS_WATCHDOG_MAX_COMPONENTS; ++i)
        ASSERT_EQ(i, QelCsWatchdogRegisterComponent(("c" + std::to_string(i)).c_str(), kSecond));
    EXPECT_EQ(-1, QelCsWatchdogRegisterComponent("one too many", kSecond));
    QelCsWatchdogUnregisterComponent(7);
    // Slot 7 is the only free one, which shows that a released slot is found again.
    EXPECT_EQ(7, QelCsWatchdogRegisterComponent("again", kSecond));
    // Ids outside the table are ignored.
    QelCsWatchdogEnableComponent(-1);
    QelCsWatchdogEnableComponent(QEL_CS_WATCHDOG_MAX_COMPONENTS);
    QelCsWatchdogComponentOk(QEL_CS_WATCHDOG_MAX_COMPONENTS);
    QelCsWatchdogUnregisterComponent(-5);
}

// The clock stands still while four threads report, so none of the checks may find the component
// late. A slot never written holds time 0, 100 seconds behind, and reading it by mistake would
// show up as expired.
TEST_F(QelCsWatchdogTest, ReportsFromManyThreads)
{
    int32_t id = QelCsWatchdogRegisterComponent("busy", kSecond);
    QelCsWatchdogEnableComponent(id);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [id]
            {
                for (int i = 0; i < 2000; ++i)
                    QelCsWatchdogComponentOk(id);
            });
    for (int i = 0; i < 200; ++i)
        EXPECT_FALSE(QelCsWatchdogGetExpired(nullptr));
    for (std::thread& t : threads)
        t.join();
    // With the reports over, 2 seconds of silence exceed the limit of 1.
    QelTimeAdvanceManualMonotonicTimeForTesting(2 * kSecond);
    EXPECT_TRUE(QelCsWatchdogGetExpired(nullptr));
}

// ---------------------------------------------------------------- callback guard

class QelCsCallbackGuardTest : public QelCsUtilsTest
{
  protected:
    void SetUp() override
    {
        QelCsUtilsTest::SetUp();
        ASSERT_NE(nullptr, QelCsCallbackGuardConstruct(&guard, true, QelMallocAllocatorGet()));
    }
    void TearDown() override
    {
        QelCsCallbackGuardDestruct(&guard);
        QelCsUtilsTest::TearDown();
    }
    QelCsCallbackGuard guard;
};

TEST_F(QelCsCallbackGuardTest, StopSucceedsOnceAndShutsTheGuard)
{
    ASSERT_TRUE(QelCsCallbackGuardEnterCallback(&guard));
    ASSERT_TRUE(QelCsCallbackGuardEnterCallback(&guard));
    QelCsCallbackGuardLeaveCallback(&guard);
    QelCsCallbackGuardLeaveCallback(&guard);
    // This guard was built with forgetting on, so the entry of a thread goes once its nested calls
    // are all left.
    EXPECT_EQ(0u, QelUnordered_QelThreadId__QelSizeTSize(&guard.depths)) << "thread forgotten";
    EXPECT_TRUE(QelCsCallbackGuardStop(&guard));
    EXPECT_FALSE(QelCsCallbackGuardStop(&guard));
    EXPECT_FALSE(QelCsCallbackGuardEnterCallback(&guard));
}

// Stop is called by a thread that is itself inside a callback. It has to wait for the other
// thread's callback but not for its own, which would never end.
TEST_F(QelCsCallbackGuardTest, StopInsideACallbackWaitsForOtherThreads)
{
    std::atomic<bool> inside{false}, release{false}, left{false};
    std::thread b(
        [&]
        {
            ASSERT_TRUE(QelCsCallbackGuardEnterCallback(&guard));
            inside = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Set before leaving, so a Stop that waits properly cannot return while this is still
            // false.
            left = true;
            QelCsCallbackGuardLeaveCallback(&guard);
        });
    if (!qeltest::WaitUntil([&] { return inside.load(); }))
    {
        // The thread must be let go and joined before the test gives up, because destroying a
        // joinable std::thread terminates the process.
        release = true;
        b.join();
        FAIL() << "the second thread never entered its callback";
    }
    ASSERT_TRUE(QelCsCallbackGuardEnterCallback(&guard)); // thread A inside its own callback
    std::thread releaser(
        [&]
        {
            // The pause gives Stop time to be waiting already when the other thread is released.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release = true;
        });
    EXPECT_TRUE(QelCsCallbackGuardStop(&guard));
    EXPECT_TRUE(left.load()) << "Stop returned while B was still inside";
    QelCsCallbackGuardLeaveCallback(&guard);
    b.join();
    releaser.join();
}

TEST_F(QelCsCallbackGuardTest, ThreadsAreKeptWithoutForgetting)
{
    QelCsCallbackGuard keep;
    ASSERT_NE(nullptr, QelCsCallbackGuardConstruct(&keep, false, QelMallocAllocatorGet()));
    ASSERT_TRUE(QelCsCallbackGuardEnterCallback(&keep));
    QelCsCallbackGuardLeaveCallback(&keep);
    // With forgetting off the entry remains, with a depth of 0.
    EXPECT_EQ(1u, QelUnordered_QelThreadId__QelSizeTSize(&keep.depths));
    EXPECT_TRUE(QelCsCallbackGuardStop(&keep)) << "a depth of 0 does not block Stop";
    QelCsCallbackGuardDestruct(&keep);
}

} // namespace
