// The NACK tracker: scripted cases, and random operations against a plain
// model of the window kept on unwrapped sequence numbers.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "QelRtpTestSupport.h"
#include "SDK/Qel/Rtp/QelNackTracker.h"

namespace
{

// Drives a NACK tracker in three ways: short scripts that state the expected counters and items
// step by step, a copy, reset and out-of-memory case, and long random runs compared with a simple
// model. Run turns each script word into one tracker call or one check, and Append collects the
// tracker's NACK items as text so that scripts and model can be compared by string. The tracker
// sees 16-bit numbers, while the model keeps them unwrapped in 64 bits, which makes the wrap
// trivial on its side. Appending is not a mere query: it turns new requests into sent ones and
// counts them, so the place of an append step matters.
class QelNackTrackerTest : public QelRtpModuleTest
{
  protected:
    // The items appended, as "PID/BLP" with BLP in hex, comma-separated.
    static std::string Append(QelNackTracker* t, QelAllocator* a)
    {
        QelVector_QelRtcpSubpacket out;
        QelVector_QelRtcpSubpacketConstructDefault(&out, a);
        EXPECT_TRUE(QelNackTrackerAppendNackPackets(t, 0x11223344, 0x55667788, &out));
        std::ostringstream items;
        for (QelRtcpSubpacket* s = out.begin; s != out.end; ++s)
        {
            // The two SSRCs are checked on each item because the tracker repeats them in every
            // subpacket it appends.
            QelRtcpRtpfb* fb = QelRtcpSubpacketGetRtpfb(s);
            EXPECT_EQ(0x11223344u, QelRtcpRtpfbGetSender(fb));
            EXPECT_EQ(0x55667788u, QelRtcpRtpfbGetMediaSource(fb));
            QelRtcpRtpfbNack* nack = QelRtcpRtpfbGetNack(fb);
            // std::hex stays set on the stream, so std::dec must follow or the next sequence
            // number would come out in hex.
            items << (s != out.begin ? "," : "") << nack->sequenceNumber << "/" << std::hex
                  << nack->lostPacketBitmap << std::dec;
        }
        QelVector_QelRtcpSubpacketDestruct(&out);
        return items.str();
    }

    // Runs a script of space-separated steps:
    //   rA, rA-B   packets received (true expected; "!" after: false)
    //   nA         retransmission requested (true; "!": false)
    //   iA         IsSendingNack true ("!": false)
    //   cA, cA-B   clear one number, or the range [A, B); bA clear before A
    //   a=ITEMS    the appended items (see Append)
    //   s=N        resize
    //   x=, p=, q=, e=, w=, l=   nacksTransmitted, packetsReceived,
    //              packetsNeeded, earliestSeqReceived, window size, loss
    //              fraction (hex)
    static void Run(QelNackTracker* t, const std::string& script, QelAllocator* a)
    {
        std::istringstream steps(script);
        std::string step;
        while (steps >> step)
        {
            SCOPED_TRACE(step);
            const char op = step[0];
            const bool refused = step.back() == '!';
            // "a=" with nothing behind it gives an empty argument, which expects no items. A
            // trailing "!" stays in the argument and does no harm, since the number parsing stops
            // at it.
            const std::string arg = step.substr(step[1] == '=' ? 2 : 1);
            // Parsing ends at the first character that is no digit, so "5-20" yields 5 here and
            // the part after the dash is read separately.
            const unsigned long value = strtoul(arg.c_str(), nullptr, op == 'l' ? 16 : 10);
            const size_t dash = arg.find('-');
            const uint16_t first = static_cast<uint16_t>(value);
            const uint16_t last = dash == std::string::npos
                                      ? first
                                      : static_cast<uint16_t>(stoul(arg.substr(dash + 1)));
            switch (op)
            {
            case 'r':
                // The end test sits behind the body, so the last number is included and the
                // counter may wrap: "r65530-5" receives 65530 to 65535 and then 0 to 5, twelve
                // packets.
                for (uint16_t s = first;; ++s)
                {
                    ASSERT_EQ(!refused, QelNackTrackerPacketReceived(t, s)) << s;
                    if (s == last)
                        break;
                }
                break;
            case 'n':
                EXPECT_EQ(!refused, QelNackTrackerSendNack(t, first));
                break;
            case 'i':
                EXPECT_EQ(!refused, QelNackTrackerIsSendingNack(t, first));
                break;
            case 'c':
                // Unlike the range of an "r" step, the upper bound is excluded: "c65534-1" clears
                // 65534, 65535 and 0 and leaves 1 requested.
                EXPECT_TRUE(dash == std::string::npos ? QelNackTrackerClearNack(t, first)
                                                      : QelNackTrackerClearNacks(t, first, last));
                break;
            case 'b':
                EXPECT_TRUE(QelNackTrackerClearNacksBefore(t, first));
                break;
            case 'a':
                EXPECT_EQ(arg, Append(t, a));
                break;
            case 's':
                EXPECT_TRUE(QelNackTrackerResize(t, value));
                break;
            case 'x':
                EXPECT_EQ(value, QelNackTrackerGetNacksTransmitted(t));
                break;
            case 'p':
                EXPECT_EQ(value, t->packetsReceived);
                break;
            case 'q':
                EXPECT_EQ(value, t->packetsNeeded);
                // packetsNeeded covers requests both before and after they were sent, so an append
                // step leaves it unchanged.
                EXPECT_EQ(value != 0, QelNackTrackerHasActiveNacks(t));
                break;
            case 'e':
                // earliestSeqReceived has a meaning only while earliestValid is set, hence both
                // are checked.
                EXPECT_TRUE(t->earliestValid);
                EXPECT_EQ(value, t->earliestSeqReceived);
                break;
            case 'w':
                EXPECT_EQ(value, QelNackTrackerGetSize(t));
                break;
            case 'l':
                EXPECT_EQ(value, QelNackTrackerGetLossFraction(t));
                break;
            default:
                FAIL() << "unknown step";
            }
        }
    }
};

TEST_F(QelNackTrackerTest, ScriptedCases)
{
    struct Case
    {
        const char* name;
        // The size asked for, which may differ from the one in force: 1000 becomes 1024, as the
        // "w=" steps show.
        size_t size;
        const char* script;
    };
    // Worked numbers for the less obvious cases. With window 1024 and latest 12, 1036 lies 1024
    // ahead and resets everything: the window then starts at 1036 - 1023 = 13, and 1023 of 1024
    // packets lost gives ffc00000. 1035 lies 1023 ahead, so 12 is still the oldest number inside.
    // Items 1, 3 and 17 share PID 1 with bits 1 and 15 set, 8002, while 18 is 17 away and needs
    // its own item.
    const Case cases[] = {
        {"one request, repeated but counted once", 1024,
         "r1-49 r51-100 n50 q=1 a=50/0 x=1 a=50/0 x=1 n60 q=1 i60! i50 r50 q=0 a= p=100"},
        {"requests 17 apart open a new item", 1024, "n10 n12 n27 a=10/2,27/0 x=3 p=0"},
        {"sixteen following numbers share an item", 1024, "r0 n1 n3 n17 n18 a=1/8002,18/0 x=4"},
        {"a request beyond the latest moves the window", 1024,
         "r1-10 n20 i20 i19! r20 q=0 i20! p=11 r15 p=12"},
        {"a jump of the window size resets", 1024,
         "r1-10 n12 a=12/0 x=1 r1036 x=0 q=0 p=1 e=13 l=ffc00000"},
        {"a jump just inside the window keeps it", 1024, "r1-10 n12 r1035 q=1 p=1 e=12"},
        {"older than the window is refused", 1024, "r2000 r976! n976! r977 n977 q=0 c900 p=2"},
        {"a duplicate counts once", 64, "r5 r5 p=1 l=0"},
        {"clearing a range past the latest", 1024, "r1-10 n11 n13 c5-20 q=0 i11! i13!"},
        {"clearing one number and before", 1024, "n1 n2 n3 n4 c2 q=3 b4 q=1 i4 c9 q=1"},
        {"clearing outside the window is ignored", 64, "n100 c30 c101 q=1"},
        {"loss fraction across the wrap", 1024, "r65530-5 p=12 e=65530 l=0"},
        {"loss fraction with half lost", 1024, "r65534 r1 l=80000000"},
        {"requests across the wrap", 1024, "r65530 n65534 n0 n1 a=65534/6 c65534-1 a=1/0"},
        {"resize keeps the newest numbers", 1024, "r1-1024 s=512 w=512 p=512 e=513 l=0"},
        {"resize keeps requests and grows", 64,
         "r1-50 n51 n60 s=1024 w=1024 q=2 p=50 e=1 a=51/100 x=2 s=16 q=2 p=6"},
        {"resize before anything was seen", 64, "s=128 w=128 q=0 r7 p=1"},
        {"sizes round up to a power of two", 1000, "w=1024 s=3 w=4 s=100000 w=32768"},
        // 65000 and 0 lie 536 apart: with a window of 1000 slots they would
        // share slot 0, and the request would overwrite the arrival.
        {"numbers of one window never share a slot", 1000, "r65000 n0 q=1 p=1 i0 i65000!"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh tracker, so no state passes from one script to the next.
        QelNackTracker t;
        ASSERT_TRUE(QelNackTrackerConstruct(&t, c.size, QelMallocAllocatorGetDefault()));
        Run(&t, c.script, QelMallocAllocatorGetDefault());
        QelNackTrackerDestruct(&t);
    }
}

TEST_F(QelNackTrackerTest, CopyResetAndFailure)
{
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
    QelNackTracker t, copy;
    ASSERT_TRUE(QelNackTrackerConstruct(&t, 64, a));
    Run(&t, "r1-10 n12", a);
    ASSERT_TRUE(QelNackTrackerConstructCopy(&copy, &t));
    // The append marks 12 as sent in the copy alone; the x=0 check on the source that follows
    // proves that the two share no state.
    Run(&copy, "q=1 p=10 a=12/0", a);
    Run(&t, "x=0", a);
    QelNackTrackerReset(&copy);
    // A reset clears requests, arrivals and the transmit count but keeps the window size.
    Run(&copy, "q=0 p=0 x=0 w=64 a=", a);
    ASSERT_TRUE(QelNackTrackerAssign(&copy, &t));
    // The assignment brings back the request for 12 and the earliest arrival, which the reset had
    // removed from the copy.
    Run(&copy, "i12 e=1", a);

    // Out of memory: no tracker, and a resize that leaves it unchanged.
    allocator.FailAlways();
    QelNackTracker none;
    // A failed constructor returns null and leaves nothing to destruct, so this tracker has no
    // matching destructor call below.
    EXPECT_EQ(nullptr, QelNackTrackerConstruct(&none, 64, a));
    EXPECT_FALSE(QelNackTrackerResize(&t, 128));
    QelVector_QelRtcpSubpacket out;
    QelVector_QelRtcpSubpacketConstructDefault(&out, a);
    // Appending has to grow the output vector, so it fails as well while the allocator refuses.
    EXPECT_FALSE(QelNackTrackerAppendNackPackets(&t, 1, 2, &out));
    allocator.Heal();
    // Size, request and arrivals are those from before the failed calls.
    Run(&t, "w=64 q=1 p=10", a);
    QelVector_QelRtcpSubpacketDestruct(&out);
    QelNackTrackerDestruct(&copy);
    QelNackTrackerDestruct(&t);
}

// A plain model of the window on unwrapped sequence numbers: a map from the
// numbers in the window to their states.
struct Model
{
    int64_t size;
    bool saw = false;
    // Holds the newest number seen, received or requested; without saw it has no meaning.
    int64_t latest = 0;
    bool earliestValid = false;
    int64_t earliest = 0;
    std::map<int64_t, QelNackTrackerState> slots; // only non-NOT_NEEDED entries
    uint64_t nacksTransmitted = 0;

    // Oldest number inside the window, bounds included: latest 20 and size 16 give 5.
    int64_t Start() const { return latest - size + 1; }
    bool InWindow(int64_t s) const { return saw && s >= Start() && s <= latest; }
    QelNackTrackerState StateOf(int64_t s) const
    {
        auto it = slots.find(s);
        return it == slots.end() ? QEL_NACK_TRACKER_NOT_NEEDED : it->second;
    }
    // A request stays wanted after it was sent, until the packet arrives, it is cleared or the
    // window leaves it behind.
    static bool Wanted(QelNackTrackerState s)
    {
        return s == QEL_NACK_TRACKER_NEEDED || s == QEL_NACK_TRACKER_NACKED;
    }
    uint64_t Count(bool wanted) const
    {
        uint64_t n = 0;
        for (const auto& [s, state] : slots)
            n += wanted ? Wanted(state) : state == QEL_NACK_TRACKER_RECEIVED;
        return n;
    }
    void Reset()
    {
        // Size, latest and earliest are left as they are; the two flags make the latter two
        // meaningless until they are set again.
        slots.clear();
        saw = earliestValid = false;
        nacksTransmitted = 0;
    }
    void Move(int64_t s)
    {
        // The window never moves back; a number at or behind the latest changes nothing here.
        if (saw && s <= latest)
            return;
        // A jump of a whole window leaves no old number inside, so counters restart too. Reset
        // clears saw, which is why saw is set after it.
        if (saw && s - latest >= size)
            Reset();
        saw = true;
        latest = s;
        slots.erase(slots.begin(), slots.lower_bound(Start()));
    }
    bool Received(int64_t s)
    {
        if (saw && s < Start())
            return false;
        // Taken before the window moves, because a jump may reset earliestValid; the clamp below
        // then brings the value back inside the window.
        if (!earliestValid || s < earliest)
            earliest = s;
        // A duplicate is accepted but changes no count.
        if (InWindow(s) && StateOf(s) == QEL_NACK_TRACKER_RECEIVED)
            return true;
        // Reached by a number ahead of the window, the first number of all, or a requested one.
        // For a requested one Move does nothing, as it already lies inside.
        if (!InWindow(s) || Wanted(StateOf(s)))
        {
            Move(s);
            // With size 16 and earliest 1, the arrival of 20 moves the start to 5, and earliest
            // follows to 5.
            if (earliest > latest || earliest < Start())
                earliest = Start();
        }
        slots[s] = QEL_NACK_TRACKER_RECEIVED;
        earliestValid = true;
        return true;
    }
    bool SendNack(int64_t s)
    {
        if (saw && s <= latest)
        {
            if (s < Start())
                return false;
            // Already received or already requested: the call succeeds without a second request.
            if (StateOf(s) != QEL_NACK_TRACKER_NOT_NEEDED)
                return true;
        }
        Move(s);
        slots[s] = QEL_NACK_TRACKER_NEEDED;
        return true;
    }
    void Clear(int64_t s)
    {
        // Arrivals survive a clear, and numbers outside the window are ignored, so callers may
        // pass ranges that reach beyond it.
        if (InWindow(s) && Wanted(StateOf(s)))
            slots.erase(s);
    }
    void ClearRange(int64_t first, int64_t last)
    {
        for (int64_t s = first; s < last; ++s)
            Clear(s);
    }
    // Greedy PID/BLP items over the wanted numbers, oldest first.
    std::string Append()
    {
        std::ostringstream items;
        bool open = false;
        int64_t pid = 0;
        unsigned blp = 0;
        auto emit = [&]
        {
            items << (items.tellp() > 0 ? "," : "") << (pid & 0xFFFF) << "/" << std::hex << blp
                  << std::dec;
        };
        // The map is ordered by unwrapped number, so the oldest comes first even when its 16-bit
        // form is the larger one, as with 65534 before 0.
        for (auto& [s, state] : slots)
        {
            if (!Wanted(state))
                continue;
            // Counted on the first append only; later appends repeat the item without counting it.
            if (state == QEL_NACK_TRACKER_NEEDED)
            {
                state = QEL_NACK_TRACKER_NACKED;
                ++nacksTransmitted;
            }
            if (open && s - pid <= 16)
            {
                // Bit 0 stands for PID + 1. After PID 10, number 12 sets bit 1, giving 2; 27 is 17
                // away and opens a new item.
                blp |= 1u << (s - pid - 1);
                continue;
            }
            if (open)
                emit();
            open = true;
            pid = s;
            blp = 0;
        }
        if (open)
            emit();
        return items.str();
    }
    void Resize(int64_t newSize)
    {
        // Must come before earliestValid is cleared, since an unchanged size leaves the tracker
        // untouched.
        if (newSize == size)
            return;
        size = newSize;
        earliestValid = false;
        if (!saw)
        {
            slots.clear();
            return;
        }
        // Shrinking drops the oldest numbers; growing moves the start back and drops nothing.
        slots.erase(slots.begin(), slots.lower_bound(Start()));
        // The first received entry in map order is the oldest one left. If none is left,
        // earliestValid stays false.
        for (const auto& [s, state] : slots)
            if (state == QEL_NACK_TRACKER_RECEIVED)
            {
                earliest = s;
                earliestValid = true;
                break;
            }
    }
    uint32_t LossFraction() const
    {
        if (!earliestValid)
            return 0;
        // Both ends count: from 65534 to 1 across the wrap are four numbers.
        const uint64_t expected = uint64_t(latest - earliest) + 1;
        const uint64_t received = Count(false);
        if (received >= expected)
            return 0;
        // Share lost as a 32-bit fixed-point fraction: 2 of 4 gives 80000000. With nothing
        // received the quotient would be 2^32, one more than fits, so it is capped.
        const uint64_t f = ((expected - received) << 32) / expected;
        return f > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(f);
    }
};

TEST_F(QelNackTrackerTest, RandomOperationsMatchTheModel)
{
    QelAllocator* a = QelMallocAllocatorGetDefault();
    // The fixed seed repeats the same operations on every run, so a reported episode and operation
    // can be reproduced.
    std::mt19937 random(20240501);
    for (int episode = 0; episode < 20; ++episode)
    {
        SCOPED_TRACE(episode);
        const int64_t sizes[] = {16, 64, 1024};
        Model model;
        model.size = sizes[episode % 3];
        QelNackTracker t;
        ASSERT_TRUE(QelNackTrackerConstruct(&t, size_t(model.size), a));
        // Start near the wrap so that every episode crosses it.
        int64_t head = 65536 - 300 + int64_t(random() % 200);
        for (int i = 0; i < 1500; ++i)
        {
            const int op = int(random() % 100);
            // Mostly near the head, sometimes far behind or ahead of it.
            int64_t s = head + int64_t(random() % 40) - 30;
            // Reaches up to three windows back, so that refusals of numbers older than the window
            // are covered.
            if (random() % 50 == 0)
                s = head - int64_t(random() % (3 * model.size));
            // Lands at or just past a full window ahead of head, which exercises the reset.
            if (random() % 200 == 0)
                s = head + model.size + int64_t(random() % 10);
            // The tracker gets the low 16 bits. All distances stay far below 32768, so both sides
            // agree on which number is newer.
            const uint16_t seq = uint16_t(s);
            SCOPED_TRACE(testing::Message() << "op " << i << " kind " << op << " seq " << s);
            if (op < 45)
            {
                ASSERT_EQ(model.Received(s), QelNackTrackerPacketReceived(&t, seq));
                head = std::max(head, s);
            }
            else if (op < 70)
            {
                const bool accepted = model.SendNack(s);
                ASSERT_EQ(accepted, QelNackTrackerSendNack(&t, seq));
                if (accepted)
                    head = std::max(head, s);
            }
            else if (op < 76)
            {
                model.Clear(s);
                QelNackTrackerClearNack(&t, seq);
            }
            else if (op < 80)
            {
                const int64_t last = s + int64_t(random() % 20);
                model.ClearRange(s, last);
                QelNackTrackerClearNacks(&t, seq, uint16_t(last));
            }
            else if (op < 82)
            {
                // The model has no "clear before" of its own; clearing from its window start to s
                // has the same effect.
                model.ClearRange(model.Start(), s);
                QelNackTrackerClearNacksBefore(&t, seq);
            }
            else if (op < 97)
                ASSERT_EQ(model.Append(), Append(&t, a));
            else if (op < 99)
                ASSERT_EQ(model.InWindow(s) && Model::Wanted(model.StateOf(s)),
                          QelNackTrackerIsSendingNack(&t, seq));
            else
            {
                const int64_t size = sizes[random() % 3];
                model.Resize(size);
                ASSERT_TRUE(QelNackTrackerResize(&t, size_t(size)));
            }
            // The internal state is compared after each operation, so a difference shows at the
            // step that caused it and not at a later append.
            ASSERT_EQ(model.Count(true), t.packetsNeeded);
            ASSERT_EQ(model.Count(false), t.packetsReceived);
            ASSERT_EQ(model.nacksTransmitted, t.nacksTransmitted);
            ASSERT_EQ(model.saw, t.sawSomething);
            if (model.saw)
            {
                // Compared only once something was seen, since the value means nothing before
                // that.
                ASSERT_EQ(uint16_t(model.latest), t.latestSeqSeen);
            }
            ASSERT_EQ(model.earliestValid, t.earliestValid);
            if (model.earliestValid)
            {
                ASSERT_EQ(uint16_t(model.earliest), t.earliestSeqReceived);
            }
            ASSERT_EQ(model.LossFraction(), QelNackTrackerGetLossFraction(&t));
        }
        QelNackTrackerDestruct(&t);
    }
}

} // namespace
