// The bandwidth adjustment in a closed loop over a simulated path, on the
// manual clock: a sender paced at its adjusted send bandwidth, a drop-tail
// bottleneck (capacity, queue limit, one-way delay, seeded random loss), a
// receiver whose adjustment is fed the rate measured over one second, and
// its feedback returning over a delayed reverse path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "QelAba.h"
#include "QelMediaPayload.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/RateShaper/QelRateShaper.h"
#include "SDK/Qel/RateShaper/QelRateTracker.h"

namespace
{

// Times are in nanoseconds and rates in bit/s; a packet is 9600 bits.
constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr uint32_t kPacketBytes = 1200;
constexpr uint32_t kPacketBits = kPacketBytes * 8;

// Keeps the -1 that stands for "never" recognisable in the printed figures instead of scaling it
// to almost zero.
double Seconds(int64_t ns)
{
    return ns < 0 ? -1 : static_cast<double>(ns) / kSecond;
}

struct Path
{
    // Divides the packet size in the bottleneck, so it must not be 0.
    uint32_t capacity;   // bit/s
    int64_t delay;       // one way, ns
    uint32_t queueBytes; // drop-tail limit
    double loss;         // probability at the entry
};

// A change of the path at a time.
struct Step
{
    // Counted from the start of the simulation, not on the simulated clock, which starts at 1000
    // s.
    QelTime at;
    std::function<void(Path*)> change;
};

// Discrete events on simulated time: Send passes a packet to Enqueue, which schedules Arrive,
// which feeds the receiver; the receiver's OnFeedback schedules the report that changes the
// sender's rate, and with it the gap to the next Send. Each Send schedules its successor, so the
// events do not run out and Run stops by time. The figures are computed afterwards from the logs.
class LinkSimulation
{
  public:
    // The fixed seed makes the losses, and so the whole run, repeatable.
    LinkSimulation(const Path& path, uint32_t startRate, std::vector<Step> steps)
        : path_(path), steps_(std::move(steps)), random_(20261212)
    {
        // Set first, so that whatever is constructed below already sees simulated time.
        QelTimeSetManualMonotonicTimeForTesting(now_);
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor. The sender gets no feedback callback: reports flow only from receiver
        // to sender.
        EXPECT_TRUE(QelAbaConstruct(&sender_, nullptr, "sender", this, QelMallocAllocatorGet()));
        EXPECT_TRUE(QelAbaConstruct(&receiver_, &LinkSimulation::OnFeedback, "receiver", this,
                                    QelMallocAllocatorGet()));
        EXPECT_TRUE(QelRateTrackerConstruct(&receiveRate_, kSecond, QelMallocAllocatorGet()));
        QelAbaSetSendBandwidth(&sender_, startRate);
        At(now_ + kMs, [this] { Send(); });
        // Walks the member, since the parameter has been moved from. The captured references stay
        // valid because steps_ is not changed afterwards.
        for (const Step& s : steps_)
            At(start_ + s.at, [this, &s] { s.change(&path_); });
    }
    ~LinkSimulation()
    {
        QelRateTrackerDestruct(&receiveRate_);
        QelAbaDestruct(&receiver_);
        QelAbaDestruct(&sender_);
        QelTimeClearManualMonotonicTimeForTesting();
    }

    void Run(int64_t duration)
    {
        const QelTime end = start_ + duration;
        while (!events_.empty() && events_.begin()->first <= end)
        {
            auto next = events_.begin();
            now_ = next->first;
            // Taken out and erased before it runs, because the event adds further events to the
            // map.
            std::function<void()> event = std::move(next->second);
            events_.erase(next);
            QelTimeSetManualMonotonicTimeForTesting(now_);
            event();
        }
    }

    // ---- figures, times relative to the start
    // First time from `from` on at which the send bandwidth is at least
    // (above: true) or at most the rate; -1 when never.
    int64_t FirstRate(int64_t from, uint32_t rate, bool above) const
    {
        // The log has one entry per packet sent, in time order, so the answer is the first send
        // that qualifies: from 30 s, a send at 31.2 s gives 1.2 s. A rate that already qualifies
        // gives almost 0.
        for (const auto& [t, bw] : sendRates_)
            if (t - start_ >= from && (above ? bw >= rate : bw <= rate))
                return t - start_ - from;
        return -1;
    }
    // Bits through the bottleneck over the capacity offered, in [from, to).
    double Utilisation(int64_t from, int64_t to) const
    {
        // A packet counts in full at the moment its last bit leaves, so a short span can come out
        // slightly above 1: 53 departures in 500 ms at 1 Mbit/s are 508800 bits against 500000.
        double delivered = 0;
        for (const auto& [t, bits] : departures_)
            if (t - start_ >= from && t - start_ < to)
                delivered += bits;
        double offered = 0;
        // Each sample stands for 10 ms of capacity: 10000 bits at 1 Mbit/s.
        for (const auto& [t, capacity] : capacityLog_)
            if (t - start_ >= from && t - start_ < to)
                offered += capacity * 0.01; // sampled every 10 ms
        return offered > 0 ? delivered / offered : 0;
    }
    // Queueing delay percentile of the packets entering in [from, to).
    int64_t QueueingPercentile(int64_t from, int64_t to, double p) const
    {
        std::vector<int64_t> delays;
        for (const auto& [t, d] : queueing_)
            if (t - start_ >= from && t - start_ < to)
                delays.push_back(d);
        // Dropped packets are not in the log. A span without packets gives 0, which QueueingBelow
        // counts as under its bound.
        if (delays.empty())
            return 0;
        std::sort(delays.begin(), delays.end());
        // 50 delays at 0.95 give index 47, the 48th smallest; the minimum keeps a p of 1 inside
        // the vector.
        return delays[std::min(delays.size() - 1, static_cast<size_t>(p * delays.size()))];
    }
    // First time from `from` on when the queueing delay of the packets
    // entering over 250 ms is under the bound (95th percentile); -1: never.
    int64_t QueueingBelow(int64_t from, int64_t to, int64_t bound) const
    {
        // The spans overlap, starting 50 ms apart, and the result is the start of the first one
        // under the bound; later spans are not looked at.
        for (int64_t t = from; t + 250 * kMs <= to; t += 50 * kMs)
            if (QueueingPercentile(t, t + 250 * kMs, 0.95) < bound)
                return t - from;
        return -1;
    }
    // Time from `from` until the utilisation, over 500 ms spans, is back at
    // the share after its first dip below it (0 when it never dips); -1:
    // not back by `to`.
    int64_t UtilisationBack(int64_t from, int64_t to, double share) const
    {
        bool dipped = false;
        for (int64_t t = from; t + 500 * kMs <= to; t += 50 * kMs)
        {
            bool above = Utilisation(t, t + 500 * kMs) >= share;
            // Measured to the end of the span: a dip followed by a good span from 31.0 to 31.5 s
            // gives 1.5 s when from is 30 s.
            if (dipped && above)
                return t + 500 * kMs - from;
            dipped = dipped || !above;
        }
        return dipped ? -1 : 0;
    }
    uint32_t SendRate() { return QelAbaGetSendBandwidth(&sender_); }

  private:
    // Events for the same time run in the order they were added, so a path change scheduled by the
    // constructor comes before a packet sent at that very moment.
    void At(QelTime t, std::function<void()> event) { events_.emplace(t, std::move(event)); }

    void Send()
    {
        // The floor keeps the division below away from zero and the gap between packets at 0.96 s
        // or less, so a collapsed rate can still recover. The log holds the floored rate.
        uint32_t rate = std::max<uint32_t>(QelAbaGetSendBandwidth(&sender_), 10000);
        sendRates_.emplace_back(now_, rate);
        // The sending time is in microseconds; from 1000 s it starts at 1000000000, so runs of 75
        // s stay well inside 32 bits.
        QelTfrcExtensionHeader tfrc{QelAbaGetRtt(&sender_), static_cast<uint32_t>(now_ / 1000)};
        // Numbered before the path can drop the packet, so a loss shows as a gap in the numbers
        // that arrive.
        uint32_t seq = QelAbaIncrementAndGetSessionSequence(&sender_);
        Enqueue(tfrc, seq);
        // Pacing: at 300 kbit/s the next packet follows after 32 ms, whether or not this one was
        // dropped.
        At(now_ + static_cast<int64_t>(kPacketBits) * kSecond / rate, [this] { Send(); });
        if (now_ - lastCapacitySample_ >= 10 * kMs)
            SampleCapacity();
    }

    void SampleCapacity()
    {
        // Sends can be more than 10 ms apart, so the missed samples are filled in: 32 ms after the
        // last one this logs 10, 20 and 30 ms, and the next count starts from 30.
        for (QelTime t = lastCapacitySample_ + 10 * kMs; t <= now_; t += 10 * kMs)
            capacityLog_.emplace_back(t, path_.capacity);
        lastCapacitySample_ = now_ - (now_ - lastCapacitySample_) % (10 * kMs);
    }

    void Enqueue(const QelTfrcExtensionHeader& tfrc, uint32_t seq)
    {
        // Only packets that have not fully left still take up room, including the one being
        // transmitted.
        while (!queue_.empty() && queue_.front() <= now_)
            queue_.pop_front();
        // Drawn for each packet, even with a loss of 0, where the draw from [0, 1) cannot be below
        // it. A packet lost here takes no queue space or capacity.
        if (std::uniform_real_distribution<double>(0, 1)(random_) < path_.loss)
            return;
        // With 64000 bytes the 53rd packet fits (63600) and the 54th does not (64800). At 1 Mbit/s
        // a full queue is therefore about 509 ms long.
        if ((queue_.size() + 1) * kPacketBytes > path_.queueBytes)
            return;
        // Transmission begins when the previous packet has left, or at once on an idle link. At 1
        // Mbit/s a packet takes 9.6 ms, so one entering 5 ms after another began waits 4.6 ms. The
        // departure is fixed here: a later capacity change does not touch packets already queued.
        QelTime start = std::max(now_, lastDeparture_);
        QelTime departure = start + static_cast<int64_t>(kPacketBits) * kSecond / path_.capacity;
        queueing_.emplace_back(now_, start - now_);
        departures_.emplace_back(departure, kPacketBits);
        lastDeparture_ = departure;
        queue_.push_back(departure);
        At(departure + path_.delay, [this, tfrc, seq] { Arrive(tfrc, seq); });
    }

    void Arrive(QelTfrcExtensionHeader tfrc, uint32_t seq)
    {
        // The rate covers the last second, so after a change it takes up to a second to show the
        // new level in full.
        uint64_t rate = QelRateTrackerUpdateAndGetRateWithTime(&receiveRate_, kPacketBits, now_);
        QelAbaRtpPacketReceived(&receiver_, &tfrc, &seq, now_, static_cast<uint32_t>(rate),
                                nullptr);
    }

    // Called by the receiver's adjustment with this simulation as the context. The report travels
    // back after the path's current delay, without loss or queueing, and is captured by value
    // because it is delivered long after this call has returned.
    static void OnFeedback(void* context, uint32_t timestamp, uint32_t delay, uint32_t rate,
                           uint32_t loss, uint32_t abaRate, int32_t dd, uint32_t ad, int32_t)
    {
        LinkSimulation* self = static_cast<LinkSimulation*>(context);
        QelRtcpPsfbAfbAbafb fb;
        QelRtcpPsfbAfbAbafbConstructFull(&fb, 1, timestamp, delay, rate, loss, abaRate,
                                         static_cast<uint32_t>(dd), ad);
        self->At(self->now_ + self->path_.delay,
                 [self, fb] { QelAbaFeedbackReceived(&self->sender_, &fb); });
    }

    Path path_;
    std::vector<Step> steps_;
    std::mt19937 random_;
    // Must stay ahead of now_ and lastCapacitySample_: members are initialised in the order of
    // declaration, and both start from it.
    const QelTime start_ = 1000 * kSecond;
    QelTime now_ = start_;
    // Lies before the start, so the first packet finds the link idle.
    QelTime lastDeparture_ = 0;
    QelTime lastCapacitySample_ = start_;
    std::multimap<QelTime, std::function<void()>> events_;
    std::deque<QelTime> queue_; // departure times of the queued packets
    QelAba sender_;
    QelAba receiver_;
    QelRateTracker receiveRate_;
    std::vector<std::pair<QelTime, uint32_t>> sendRates_;
    std::vector<std::pair<QelTime, uint32_t>> departures_;
    std::vector<std::pair<QelTime, uint32_t>> capacityLog_;
    // Time of entry and the wait before transmission, without the packet's own transmission time.
    std::vector<std::pair<QelTime, int64_t>> queueing_;
};

constexpr Path kMbit{1000000, 20 * kMs, 64000, 0};

// The modules are shut down in the reverse order of their start.
class AbaLinkTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelMediaPayloadInitialize());
        ASSERT_TRUE(QelRateShaperInitialize());
    }
    void TearDown() override
    {
        QelRateShaperUninitialize();
        QelMediaPayloadUninitialize();
    }
};

TEST_F(AbaLinkTest, Scenarios)
{
    struct Case
    {
        const char* name;
        Path path;
        uint32_t start;
        std::vector<Step> steps;
        int64_t duration;
        std::function<void(LinkSimulation&)> check;
    };
    const Case cases[] = {
        {"1 Mbit/s, 20 ms one way, from 300 kbit/s",
         kMbit,
         300000,
         {},
         75 * kSecond,
         [](LinkSimulation& s)
         {
             int64_t reached = s.FirstRate(0, 800000, true);
             double utilisation = s.Utilisation(15 * kSecond, 75 * kSecond);
             int64_t p95 = s.QueueingPercentile(15 * kSecond, 75 * kSecond, 0.95);
             printf("[figure] start: 0.8 Mbit/s after %.2f s; 15-75 s utilisation %.1f %%, "
                    "95th percentile queueing %.1f ms\n",
                    Seconds(reached), utilisation * 100, static_cast<double>(p95) / kMs);
             // Needed beside the upper bound: -1 for "never" would pass that one. The same pair
             // guards the other times below.
             EXPECT_GE(reached, 0);
             EXPECT_LE(reached, 15 * kSecond);
             // The first 15 s are left out, so the start-up does not count against the share.
             EXPECT_GE(utilisation, 0.75);
             EXPECT_LE(p95, 200 * kMs);
         }},
        {"capacity steps from 2 to 1 Mbit/s",
         {2000000, 20 * kMs, 64000, 0},
         1800000,
         {{30 * kSecond, [](Path* p) { p->capacity = 1000000; }}},
         45 * kSecond,
         [](LinkSimulation& s)
         {
             // Starts at 1.8 Mbit/s, so the step leaves the sender well above the new capacity and
             // the queue fills until the adjustment reacts.
             int64_t down = s.FirstRate(30 * kSecond, 1000000, false);
             int64_t settles = s.QueueingBelow(30 * kSecond, 45 * kSecond, 100 * kMs);
             printf("[figure] 2 -> 1 Mbit/s: at or below 1 Mbit/s after %.2f s; queueing under "
                    "100 ms after %.2f s; highest 95th percentile queueing 36-45 s %.1f ms\n",
                    Seconds(down), Seconds(settles),
                    static_cast<double>(s.QueueingPercentile(36 * kSecond, 45 * kSecond, 0.95)) /
                        kMs);
             EXPECT_GE(down, 0);
             EXPECT_LE(down, 2 * kSecond);
             EXPECT_GE(settles, 0);
             EXPECT_LE(settles, 6 * kSecond);
         }},
        {"capacity steps from 1 to 2 Mbit/s",
         kMbit,
         300000,
         {{30 * kSecond, [](Path* p) { p->capacity = 2000000; }}},
         45 * kSecond,
         [](LinkSimulation& s)
         {
             // 1.6 Mbit/s is 80 % of the new capacity, as 0.8 Mbit/s is in the first case.
             int64_t up = s.FirstRate(30 * kSecond, 1600000, true);
             printf("[figure] 1 -> 2 Mbit/s: 1.6 Mbit/s after %.2f s\n", Seconds(up));
             EXPECT_GE(up, 0);
             EXPECT_LE(up, 10 * kSecond);
         }},
        {"2 % random loss at 1 Mbit/s",
         {1000000, 20 * kMs, 64000, 0.02},
         300000,
         {},
         75 * kSecond,
         [](LinkSimulation& s)
         {
             double utilisation = s.Utilisation(15 * kSecond, 75 * kSecond);
             printf("[figure] 2 %% loss: 15-75 s utilisation %.1f %%\n", utilisation * 100);
             // Lost packets do not reach the bottleneck and so do not count as delivered, which
             // lowers the attainable share slightly.
             EXPECT_GE(utilisation, 0.70);
         }},
        {"one-way delay jumps by 100 ms",
         kMbit,
         300000,
         {{30 * kSecond, [](Path* p) { p->delay += 100 * kMs; }}},
         45 * kSecond,
         [](LinkSimulation& s)
         {
             int64_t back = s.UtilisationBack(30 * kSecond, 45 * kSecond, 0.8);
             printf("[figure] +100 ms delay: 80 %% utilisation again after %.2f s\n",
                    Seconds(back));
             // 0 passes too: it means that the utilisation did not dip at all.
             EXPECT_GE(back, 0);
             EXPECT_LE(back, 10 * kSecond);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new simulation for each case, with the same seed and start time, so no case depends on
        // those before it. Its destructor releases the manual clock after the check.
        LinkSimulation sim(c.path, c.start, c.steps);
        sim.Run(c.duration);
        c.check(sim);
    }
}

} // namespace
