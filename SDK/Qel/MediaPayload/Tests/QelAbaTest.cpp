// The bandwidth decision and the two-way adjustment object around it.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "QelAba.h"
#include "QelAbaAlgorithm.h"
#include "QelMediaPayload.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// Times here are nanoseconds, so dividing by 1000 gives the microseconds that timestamps use. The
// 64-bit type matters: 100 seconds is 100000000000, far past 32 bits.
constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;

// Each row writes the algorithm's state straight into its fields and makes one call, so no row
// depends on an earlier decision. The delay difference over the arrival difference picks the
// branch: 30 ms in 1 s is a cut, 15 ms holds and 0 raises the rate.
TEST(AbaAlgorithmTest, Decisions)
{
    ASSERT_TRUE(QelMediaPayloadInitialize());
    constexpr QelTime kNow = 100 * kSecond;
    struct Case
    {
        const char* name;
        uint32_t measured, current;
        int64_t dd, ad;
        // State before the call.
        QelTime sinceChange;
        // The wait after a change depends on this: a cut 400 ms after a cut is refused, while one
        // 100 ms after an increase goes through. An increase 400 ms after an increase is refused
        // too.
        bool lastWasIncrease;
        uint32_t samples;    // samples taken before
        int64_t longTerm;    // long-term average before
        // Sets the weight of the new sample against a span of 20 s: after 10 s the average moves
        // half way, so 1000000 and a measured 500000 give 750000; after 5 s it moves a quarter. In
        // the row with 5000000 measured the average jumps to that rate instead.
        QelTime sinceSample; // time since the previous sample
        bool decided;
        // Compared only when a decision is expected; the rows that hold carry 0 as a filler.
        uint32_t rate;
        int64_t longTermAfter; // -1: not checked
    };
    // A cut is the ratio, held between 5 % and 25 %, taken off the measured rate per second. In
    // the short window row 400000 over 500 ms becomes 800000, 30 of 500 ms is 6 %, and that leaves
    // 752000. In the quarter row the average of 2599999 and 400000 rounds to 1500000, and 500000
    // plus a quarter of the 1000000 between them is 750000, more than the 120 % bound on probing
    // would allow.
    const Case cases[] = {
        {"30 ms over 1 s cuts by the minimum 5 %", 1000000, 1000000, 30 * kMs, kSecond, kSecond,
         false, 20, 1000000, 10 * kSecond, true, 950000, -1},
        {"300 ms over 1 s cuts by the maximum 25 %", 1000000, 1000000, 300 * kMs, kSecond, kSecond,
         false, 20, 1000000, 10 * kSecond, true, 750000, -1},
        {"a short window scales the measured rate", 400000, 1000000, 30 * kMs, 500 * kMs, kSecond,
         false, 20, 1000000, 10 * kSecond, true, 752000, -1},
        {"a zero arrival difference counts as one second", 1000000, 1000000, 30 * kMs, 0, kSecond,
         false, 20, 1000000, 10 * kSecond, true, 950000, -1},
        {"a cut never goes below 50000", 60000, 60000, 300 * kMs, kSecond, kSecond, false, 20,
         250000, 10 * kSecond, true, 50000, -1},
        {"no second cut within 500 ms of a cut", 1000000, 1000000, 300 * kMs, kSecond, 400 * kMs,
         false, 20, 1000000, 10 * kSecond, false, 0, -1},
        {"a cut right after an increase", 1000000, 1000000, 300 * kMs, kSecond, 100 * kMs, true, 20,
         1000000, 10 * kSecond, true, 750000, -1},
        {"hold between the increase and congestion thresholds", 1000000, 1000000, 15 * kMs, kSecond,
         kSecond, false, 20, 1000000, 10 * kSecond, false, 0, -1},
        {"hold at minus the decrease threshold", 1000000, 1000000, -10 * kMs, kSecond, kSecond,
         false, 20, 1000000, 10 * kSecond, false, 0, -1},
        {"no increase within 500 ms of a change", 1000000, 1000000, 0, kSecond, 400 * kMs, true, 20,
         1000000, 10 * kSecond, false, 0, -1},
        {"probing: 110 %", 1000000, 1000000, 0, kSecond, kSecond, false, 20, 1000000, 10 * kSecond,
         true, 1100000, 1000000},
        {"probing: at most 200000 more", 3000000, 3000000, 0, kSecond, kSecond, false, 20, 3000000,
         10 * kSecond, true, 3200000, -1},
        {"probing: at most 120 % of the measured rate, but a decision", 500000, 1000000, 0, kSecond,
         kSecond, false, 20, 1000000, 10 * kSecond, true, 1000000, 750000},
        {"a measured rate far above: recovery without bounds", 5000000, 1000000, 0, kSecond,
         kSecond, false, 20, 1000000, 10 * kSecond, true, 5010000, 5000000},
        {"recovery a quarter of the way to the long-term average", 400000, 500000, 0, kSecond,
         kSecond, false, 20, 2599999, 10 * kSecond, true, 750000, 1500000},
        {"the long-term average never drops below 250000", 100000, 100000, 15 * kMs, kSecond,
         kSecond, false, 0, 0, 10 * kSecond, false, 0, 250000},
        {"the first samples average the measured rate", 900000, 100000, 15 * kMs, kSecond, kSecond,
         false, 3, 500000, 10 * kSecond, false, 0, 700000},
        {"later samples average over about 20 s", 2000000, 3000000, 15 * kMs, kSecond, kSecond,
         false, 20, 1000000, 5 * kSecond, false, 0, (3 * 1000000 + 2000000 + 2) / 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelAbaAlgorithm a;
        QelAbaAlgorithmConstruct(&a, nullptr);
        a.lastChangeTime = kNow - c.sinceChange;
        a.lastChangeWasIncrease = c.lastWasIncrease;
        a.sampleCount = c.samples;
        a.avgLongTermBandwidth = c.longTerm;
        a.lastSampleTime = kNow - c.sinceSample;
        uint32_t rate = 0;
        EXPECT_EQ(c.decided,
                  QelAbaAlgorithmCalculateBandwidth(&a, c.measured, c.current, "t", &rate, "sender",
                                                    kNow, 0, c.dd, c.ad, 0x10000000));
        if (c.decided)
        {
            EXPECT_EQ(c.rate, rate);
            // This holds even for the row that decides to stay at 1000000: a probe held to the
            // current rate still restarts the 500 ms wait.
            EXPECT_EQ(kNow, a.lastChangeTime);
        }
        if (c.longTermAfter >= 0)
        {
            EXPECT_EQ(c.longTermAfter, QelAbaAlgorithmGetAvgLongTermBandwidth(&a));
        }
        QelAbaAlgorithmDestruct(&a);
    }
    QelMediaPayloadUninitialize();
}

// A fresh object decides on its first call at 10 s. The second call comes 400 ms later, inside the
// 500 ms wait, and is refused though nothing is congested.
TEST(AbaAlgorithmTest, TwoUncongestedSamples400MsApartIncreaseOnce)
{
    QelAbaAlgorithm a;
    QelAbaAlgorithmConstruct(&a, nullptr);
    uint32_t rate = 0;
    EXPECT_TRUE(QelAbaAlgorithmCalculateBandwidth(&a, 1000000, 1000000, "t", &rate, nullptr,
                                                  10 * kSecond, 0, 0, kSecond, 0));
    // The first call's result goes in as both measured and current rate, as if the sender had
    // followed the decision.
    EXPECT_FALSE(QelAbaAlgorithmCalculateBandwidth(&a, rate, rate, "t", &rate, nullptr,
                                                   10 * kSecond + 400 * kMs, 0, 0, kSecond, 0));
    // Extreme rates stay below the all-ones "unknown".
    EXPECT_TRUE(QelAbaAlgorithmCalculateBandwidth(&a, 0xFFFFFFF0u, 0xFFFFFFF0u, "t", &rate, nullptr,
                                                  20 * kSecond, 0, 0, kSecond, 0));
    // Adding the probing step of 200000 to 0xFFFFFFF0 would wrap to 199984 in 32 bits, so the sum
    // has to be limited before it is stored.
    EXPECT_EQ(0xFFFFFFFEu, rate);
}

// ---------------------------------------------------------------- the ABA object

struct Feedback
{
    // The manual clock at the moment of the callback, not one of its arguments; the pacing test
    // measures the gaps between requests with it.
    QelTime at;
    uint32_t timestamp, receiveRate, loss, abaRate;
    int32_t dd;
    uint32_t ad;
    int32_t type;
};

// Receive moves the manual clock, the sender timestamp and the sequence number together and hands
// the packets to aba_. When the object asks for feedback it calls OnFeedback before the packet
// call returns, so a test can check feedback_ right after Receive.
class AbaTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelMediaPayloadInitialize());
        // The manual clock is set before the object is built, so that its start and the packets of
        // Receive lie on one time line.
        QelTimeSetManualMonotonicTimeForTesting(now_);
        ASSERT_TRUE(QelAbaConstruct(&aba_, &AbaTest::OnFeedback, "aba", this, test_.Get()));
    }
    void TearDown() override
    {
        QelAbaDestruct(&aba_);
        QelTimeClearManualMonotonicTimeForTesting();
        QelMediaPayloadUninitialize();
    }
    static void OnFeedback(void* context, uint32_t timestamp, uint32_t delay, uint32_t rate,
                           uint32_t loss, uint32_t abaRate, int32_t dd, uint32_t ad, int32_t type)
    {
        AbaTest* self = static_cast<AbaTest*>(context);
        // Receive passes the current clock as the arrival time, so a packet is answered with no
        // holding time.
        EXPECT_EQ(0u, delay);
        self->feedback_.push_back(
            {QelTimeGetCurrentMonotonicTime(), timestamp, rate, loss, abaRate, dd, ad, type});
        if (self->inCallback_)
            self->inCallback_();
    }
    // Packets every stepMs with the sender's rtt; seq numbers unless skipped.
    void Receive(int count, int64_t stepMs, uint32_t rttUs, std::vector<int> skip = {})
    {
        for (int i = 0; i < count; ++i)
        {
            now_ += stepMs * kMs;
            // Microseconds on the sender's clock, whose origin differs from that of now_. Both
            // advance by the same step, so the delay stays flat.
            ts_ += static_cast<uint32_t>(stepMs * 1000);
            QelTimeSetManualMonotonicTimeForTesting(now_);
            ++seq_;
            // Indexes count from 0 within this call, and the clocks and seq_ have already moved
            // on: {3} drops the fourth packet and leaves its number as a hole.
            if (std::find(skip.begin(), skip.end(), i) != skip.end())
                continue;
            QelTfrcExtensionHeader tfrc{rttUs, ts_};
            QelAbaRtpPacketReceived(&aba_, &tfrc, &seq_, now_, 800000, nullptr);
        }
    }

    QelTestAllocator test_;
    QelAba aba_;
    QelTime now_ = 50 * kSecond;
    uint32_t ts_ = 1000;
    uint32_t seq_ = 0;
    std::vector<Feedback> feedback_;
    std::function<void()> inCallback_;
};

TEST_F(AbaTest, FeedbackPacing)
{
    // The startup second: trackers fed, no feedback.
    Receive(50, 20, 200000);
    // The fiftieth packet lands exactly 1 s after the start and still asks for nothing.
    EXPECT_TRUE(feedback_.empty());
    Receive(150, 20, 200000);
    ASSERT_GE(feedback_.size(), 5u);
    // A request needs strictly more than the 200 ms round trip since the last one; with packets 20
    // ms apart that makes 220 ms.
    for (size_t i = 1; i < feedback_.size(); ++i)
        EXPECT_GT(feedback_[i].at - feedback_[i - 1].at, 200 * kMs) << i;
    EXPECT_EQ(QEL_ABA_FEEDBACK_ABAFB, feedback_.back().type);
    EXPECT_EQ(800000u, feedback_.back().receiveRate);
    EXPECT_EQ(feedback_.back().abaRate, QelAbaGetReceiveBandwidth(&aba_));

    // A loss event asks at once.
    size_t before = feedback_.size();
    QelTime last = feedback_.back().at;
    // The missing number settles when the number three past it arrives, here index 6 at 70 ms, so
    // the request comes before the 200 ms are over.
    Receive(10, 10, 200000, {3});
    ASSERT_EQ(before + 1, feedback_.size());
    EXPECT_LT(feedback_.back().at - last, 200 * kMs);
    EXPECT_NE(0u, feedback_.back().loss);
    EXPECT_EQ(feedback_.back().loss, QelAbaGetReceiveLossEventRate(&aba_));

    // A round-trip time of 0 lets every packet ask; 500 ms bounds a long one.
    before = feedback_.size();
    Receive(20, 20, 0);
    EXPECT_EQ(before + 20, feedback_.size());
    before = feedback_.size();
    // The last request came with the final packet of the call before. The first packets past each
    // 500 ms follow it by 520, 1040 and 1560 ms, so 2 s hold three requests and not four.
    Receive(100, 20, 5000000);
    EXPECT_EQ(before + 3, feedback_.size());
}

// A round-trip time of 0 would let each packet ask after the first second, so the silence comes
// from the switch alone.
TEST_F(AbaTest, DisabledReceivingTracksButNeverAsks)
{
    QelAbaDisableOnReceive(&aba_);
    Receive(200, 20, 0, {100});
    EXPECT_TRUE(feedback_.empty());
    EXPECT_EQ(QEL_ABA_RATE_UNKNOWN, QelAbaGetReceiveBandwidth(&aba_));
    EXPECT_EQ(199u, QelAbaGetPacketsReceived(&aba_));
    EXPECT_EQ(200u, QelAbaGetPacketsExpected(&aba_));
    EXPECT_NE(0u, QelAbaGetReceiveLossEventRate(&aba_));
}

// If the object held its lock while calling out, the reader thread would block in the getter and
// the flag would stay false until the deadline.
TEST_F(AbaTest, TheCallbackRunsOutsideTheLock)
{
    std::atomic<bool> readElsewhere{false};
    inCallback_ = [&]
    {
        // The || true makes the flag say that the getter returned, whatever round-trip time it
        // gave.
        std::thread reader([&] { readElsewhere = QelAbaGetRtt(&aba_) == 0 || true; });
        // Real time, since the manual clock stands still while the callback runs.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!readElsewhere && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_TRUE(readElsewhere) << "another thread could not take the lock";
        reader.join();
        inCallback_ = nullptr;
    };
    Receive(100, 20, 0);
    EXPECT_FALSE(feedback_.empty());
}

TEST_F(AbaTest, FeedbackReceived)
{
    struct Case
    {
        const char* name;
        // A positive value puts the echoed timestamp in the past. 170000 less the delay of 20000
        // gives the 150000 expected; -1000 puts it 1 ms ahead, where the negative difference
        // becomes 0.
        int64_t timestampAheadUs; // timestamp = now - this
        uint32_t delay;
        uint32_t ad;
        bool receiverProvided;
        uint32_t rtt;
        uint32_t sendBandwidth;
    };
    // The first feedback starts from 100 Mbit/s; a flat delay never lowers it.
    const Case cases[] = {
        {"round trip from the echo minus the holding time", 150000 + 20000, 20000, 1000000, false,
         150000, 100000000},
        {"a timestamp from the future gives 0", -1000, 0, 1000000, false, 0, 100000000},
        {"a zero arrival difference discards the feedback", 50000, 0, 0, false, 50000, 100000000},
        {"the receiver's rate taken as it stands", 50000, 0, 1000000, true, 50000, 640000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Puts the object back before its first feedback, the point from which the rows expect
        // their send rate. The switch is set afterwards, so the row's value holds whatever a reset
        // does to it.
        QelAbaReset(&aba_);
        aba_.useReceiverProvidedBandwidth = c.receiverProvided;
        QelRtcpPsfbAfbAbafb fb;
        QelRtcpPsfbAfbAbafbConstructFull(&fb, 1,
                                         static_cast<uint32_t>(now_ / 1000 - c.timestampAheadUs),
                                         c.delay, 800000, 0x1000000, 640000, 0, c.ad);
        // True even for the row with ad 0: the round trip and the loss rate are still taken from
        // it, and the send rate stays at its start.
        EXPECT_TRUE(QelAbaFeedbackReceived(&aba_, &fb));
        EXPECT_EQ(c.rtt, QelAbaGetRtt(&aba_));
        EXPECT_EQ(c.sendBandwidth, QelAbaGetSendBandwidth(&aba_));
        EXPECT_EQ(0x1000000u, QelAbaGetSendLossEventRate(&aba_));
        QelRtcpPsfbAfbAbafbDestruct(&fb);
    }
    QelAbaDisableOnSend(&aba_);
    EXPECT_EQ(QEL_ABA_RATE_UNKNOWN, QelAbaGetSendBandwidth(&aba_));
    QelAbaEnableOnSend(&aba_);

    // The older message follows the same rule for the round trip, 70000 less 10000, and its rate
    // of 333000 is taken as it stands.
    QelRtcpRtpfbAbafb old;
    QelRtcpRtpfbAbafbConstructFull(&old, 1, static_cast<uint32_t>(now_ / 1000 - 70000), 10000, 1, 2,
                                   333000);
    EXPECT_TRUE(QelAbaOldFeedbackReceived(&aba_, &old));
    EXPECT_EQ(60000u, QelAbaGetRtt(&aba_));
    EXPECT_EQ(333000u, QelAbaGetSendBandwidth(&aba_));
    QelRtcpRtpfbAbafbDestruct(&old);
}

// At file scope because the allocation hook is a plain function with no context argument.
std::atomic<size_t> g_mallocs{0};

void* CountingMalloc(size_t size)
{
    ++g_mallocs;
    return malloc(size);
}

TEST_F(AbaTest, SteadyStatePacketsAllocateNothing)
{
    // Warm up past the startup second and a full window, with losses.
    Receive(300, 10, 40000, {120, 121, 200});
    // Two counters cover two routes: test_ is the allocator given to the object, and the hook
    // counts what goes through the library's malloc setting.
    size_t calls = test_.Calls();
    QelMemorySetMallocForTesting(CountingMalloc);
    g_mallocs = 0;
    size_t asked = feedback_.size();
    // A packet brings at most one request, so room for 1000 more keeps the fixture's own vector
    // from growing in the loop.
    feedback_.reserve(feedback_.size() + 1000);
    for (int i = 0; i < 1000; ++i)
    {
        // What the media connection reads for every packet it sends.
        QelAbaGetRtt(&aba_);
        QelAbaIncrementAndGetSessionSequence(&aba_);
        // Drops the packets at 0, 97 and so on up to 970, eleven in all, so losses are part of the
        // steady state.
        Receive(1, 10, 40000, i % 97 == 0 ? std::vector<int>{0} : std::vector<int>{});
    }
    QelMemorySetMallocForTesting(nullptr);
    // Shows that the loop reached the feedback path; otherwise the unchanged counts would say
    // nothing about it.
    EXPECT_GT(feedback_.size(), asked);
    EXPECT_EQ(calls, test_.Calls());
    EXPECT_EQ(0u, g_mallocs.load());
}

TEST_F(AbaTest, SessionSequenceWrapsAndResetRestarts)
{
    aba_.sessionSequence = 0xFFFFFE;
    // The number has 24 bits, so 0 follows 0xFFFFFF.
    EXPECT_EQ(0xFFFFFFu, QelAbaIncrementAndGetSessionSequence(&aba_));
    EXPECT_EQ(0u, QelAbaIncrementAndGetSessionSequence(&aba_));
    Receive(100, 20, 0);
    // Set before the reset, so the last check shows that the type survives it while the counters
    // and rates start over.
    QelAbaSetFeedbackType(&aba_, QEL_ABA_FEEDBACK_ALBR);
    QelAbaReset(&aba_);
    EXPECT_EQ(1u, QelAbaIncrementAndGetSessionSequence(&aba_));
    EXPECT_EQ(QEL_ABA_RATE_UNKNOWN, QelAbaGetReceiveBandwidth(&aba_));
    EXPECT_EQ(0u, QelAbaGetPacketsExpected(&aba_));
    feedback_.clear();
    // These packets make 800 ms, short of the second; the next 20 carry it to 1.2 s.
    Receive(40, 20, 0);
    EXPECT_TRUE(feedback_.empty()) << "a reset starts a new startup second";
    Receive(20, 20, 0);
    ASSERT_FALSE(feedback_.empty());
    EXPECT_EQ(QEL_ABA_FEEDBACK_ALBR, feedback_.back().type);
}

} // namespace
