// The loudest-speaker ranking: scripted energy updates against the ranks
// each step must leave behind.
#include <gtest/gtest.h>

#include <vector>

#include "QelEnergyRanker.h"
#include "QelMediaPayload.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// Runs scripted sequences of energy updates, clock moves and removals through a ranker and four
// candidates, and checks after every step which ranks the candidates hold. A script is plain data:
// the loop in the first test carries out one step at a time and compares the reported change and
// all four ranks, then looks at the captured log and the stale candidate's energy. The fixture
// freezes the monotonic clock, so timeouts depend only on the script. The second test uses a
// candidate without a ranker to check the smoothing arithmetic at both ends of the energy range.
constexpr QelTime kSecond = 1000000000;
constexpr int kCandidates = 4;

enum Op
{
    Update,  // the smoothed energy becomes `value` (a multiple of 9), then ranking
    Advance, // the clock moves on by `value` ns
    Remove,  // the candidate leaves the ranker
};

struct Step
{
    Op op;
    // Must be a valid index even for Advance, which ignores it, because the loop forms the
    // candidate's address before it looks at the op.
    int who;
    int64_t value;
    bool changed;
    // Expected ranks by candidate index after the step: 1 is the top rank and -1 means unranked.
    // Only three ranks are given out, so with four candidates at least one stays at -1.
    int ranks[kCandidates];
};

struct Case
{
    const char* name;
    std::vector<Step> steps;
    int staleReset = -1; // candidate whose smoothed energy must end at 0
    bool removalMessage = false;
};

class EnergyRankerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelMediaPayloadInitialize());
        // Time stands still unless a step advances it, so a silence of exactly 2 s can be told
        // from one a nanosecond longer. This runs once for the whole test: advances add up across
        // the cases, which therefore may rely only on time differences.
        QelTimeSetManualMonotonicTimeForTesting(100 * kSecond);
    }
    void TearDown() override
    {
        QelTimeClearManualMonotonicTimeForTesting();
        QelMediaPayloadUninitialize();
    }
};

TEST_F(EnergyRankerTest, Scripts)
{
    // Energies are multiples of 9 chosen around the thresholds: 18 and 27 are the nearest ones on
    // either side of 20. A louder value does not take rank 1 at once: 1197 against 999 and 702
    // only earns rank 2. Ranks also stay put when their holder goes quiet, as with the drop from
    // 999 to 9, until another candidate's update overtakes it.
    const std::vector<Case> cases = {
        {"first rank needs a smoothed energy of 20",
         {{Update, 0, 18, false, {-1, -1, -1, -1}}, {Update, 0, 27, true, {1, -1, -1, -1}}}},
        {"rank 1 is sticky until overtaken",
         {{Update, 0, 999, true, {1, -1, -1, -1}},
          {Update, 1, 702, true, {1, 2, -1, -1}},
          {Update, 0, 9, false, {1, 2, -1, -1}},
          {Update, 1, 702, true, {2, 1, -1, -1}}}},
        {"a newcomer at one and a half times the second",
         {{Update, 0, 999, true, {1, -1, -1, -1}},
          {Update, 1, 702, true, {1, 2, -1, -1}},
          {Update, 2, 1197, true, {1, 3, 2, -1}}}},
        {"a fourth pushes the third out",
         {{Update, 0, 999, true, {1, -1, -1, -1}},
          {Update, 1, 702, true, {1, 2, -1, -1}},
          {Update, 2, 450, true, {1, 2, 3, -1}},
          {Update, 3, 1197, true, {1, 3, -1, 2}}}},
        {"quiet for two seconds still counts",
         {{Update, 0, 999, true, {1, -1, -1, -1}},
          {Advance, 0, 2 * kSecond, false, {1, -1, -1, -1}},
          {Update, 1, 27, true, {1, 2, -1, -1}}}},
        {"quiet for longer is overtaken and reset",
         {{Update, 0, 999, true, {1, -1, -1, -1}},
          {Advance, 0, 2 * kSecond + 1, false, {1, -1, -1, -1}},
          {Update, 1, 27, true, {2, 1, -1, -1}}},
         0},
        {"removal promotes the ranks below and reports it once",
         {{Update, 0, 999, true, {1, -1, -1, -1}},
          {Update, 1, 702, true, {1, 2, -1, -1}},
          {Update, 2, 450, true, {1, 2, 3, -1}},
          {Remove, 0, 0, false, {-1, 1, 2, -1}},
          {Update, 1, 9, true, {-1, 1, 2, -1}},
          {Update, 1, 9, false, {-1, 1, 2, -1}},
          {Update, 2, 9, true, {-1, 1, 2, -1}}},
         -1,
         true},
        {"removal of the last rank moves nobody",
         {{Update, 0, 999, true, {1, -1, -1, -1}},
          {Update, 1, 702, true, {1, 2, -1, -1}},
          {Remove, 1, 0, false, {1, -1, -1, -1}},
          {Update, 0, 9, false, {1, -1, -1, -1}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qeltest::LogCapture log("QelEnergyRanker", {QEL_LOG_LEVEL_INFO});
        QelTestAllocator test;
        QelEnergyRanker ranker;
        ASSERT_NE(QelEnergyRankerConstruct(&ranker, test.Get()), nullptr);
        QelEnergyRankerCandidate cand[kCandidates];
        for (int i = 0; i < kCandidates; ++i)
        {
            ASSERT_NE(QelEnergyRankerCandidateConstruct(&cand[i], &ranker, test.Get()), nullptr);
            // The name is the index, which the timeout message checked below quotes as "candidate
            // 0".
            ASSERT_TRUE(QelEnergyRankerCandidateSetName(&cand[i], std::to_string(i).c_str()));
        }
        for (size_t s = 0; s < c.steps.size(); ++s)
        {
            const Step& step = c.steps[s];
            SCOPED_TRACE(s);
            QelEnergyRankerCandidate* who = &cand[step.who];
            // Only Update writes this, so Advance and Remove steps must expect false. Ranks moved
            // by a removal are reported later, by the next update of each promoted candidate.
            bool changed = false;
            switch (step.op)
            {
            case Update:
                // Other values would not survive the integer division: 702 is set as 780 and
                // decays back to 702, but 20 would be set as 20 and decay to 18.
                ASSERT_EQ(step.value % 9, 0);
                // At -96 dBFS the new term is 0: the result is old / 10 * 9.
                QelEnergyRankerCandidateSetWeightedEnergy(who, uint64_t(step.value / 9 * 10));
                ASSERT_TRUE(QelEnergyRankerCandidateUpdate(who, -96, true, &changed));
                EXPECT_EQ(QelEnergyRankerCandidateGetWeightedEnergy(who), uint64_t(step.value));
                break;
            case Advance:
                QelTimeAdvanceManualMonotonicTimeForTesting(step.value);
                break;
            case Remove:
                ASSERT_TRUE(QelEnergyRankerCandidateSetRanker(who, nullptr));
                break;
            }
            EXPECT_EQ(changed, step.changed);
            for (int i = 0; i < kCandidates; ++i)
                EXPECT_EQ(QelEnergyRankerCandidateGetRank(&cand[i]), step.ranks[i]) << i;
        }
        if (c.staleReset >= 0)
        {
            EXPECT_EQ(QelEnergyRankerCandidateGetWeightedEnergy(&cand[c.staleReset]), 0u);
        }
        EXPECT_EQ(log.Contains("due to removal of a higher ranked candidate"), c.removalMessage);
        EXPECT_EQ(log.Contains("Degrading Energy due to timeout for candidate 0"),
                  c.staleReset == 0);
        // Candidates leave before the ranker (the ranker frees what is left
        // otherwise; the allocator checks that nothing leaks either way).
        for (int i = 0; i < kCandidates; i += 2)
            QelEnergyRankerCandidateDestruct(&cand[i]);
        QelEnergyRankerDestruct(&ranker);
        for (int i = 1; i < kCandidates; i += 2)
        {
            // Candidates 1 and 3 outlive the ranker, so its destruction must have cleared any rank
            // they still held.
            EXPECT_EQ(QelEnergyRankerCandidateGetRank(&cand[i]), -1);
            QelEnergyRankerCandidateDestruct(&cand[i]);
        }
    }
}

TEST_F(EnergyRankerTest, TableEnds)
{
    // From a smoothed energy of 0 one step adds a tenth of the table entry.
    const struct
    {
        int8_t energy;
        uint64_t weighted;
    } cases[] = {
        {0, 316227766}, {-1, 316227766}, {-2, 251188643}, {-86, 1}, {-95, 0}, {-96, 0}, {-128, 0},
    };
    QelEnergyRankerCandidate c;
    ASSERT_NE(QelEnergyRankerCandidateConstruct(&c, nullptr, QelMallocAllocatorGet()), nullptr);
    for (const auto& k : cases)
    {
        // Without this reset, nine tenths of the previous entry's result would carry over into the
        // next one.
        QelEnergyRankerCandidateSetWeightedEnergy(&c, 0);
        QelEnergyRankerCandidateSetEnergy(&c, k.energy);
        // The cast prints the energy as a number; an int8_t would be streamed as a character.
        EXPECT_EQ(QelEnergyRankerCandidateGetWeightedEnergy(&c), k.weighted) << int(k.energy);
        EXPECT_EQ(QelEnergyRankerCandidateGetEnergy(&c), k.energy);
    }
    // Starts as true so that the check below proves the call writes false itself.
    bool changed = true;
    ASSERT_TRUE(QelEnergyRankerCandidateUpdate(&c, 0, false, &changed));
    EXPECT_FALSE(changed); // no ranker: smoothing only
    EXPECT_EQ(QelEnergyRankerCandidateGetRank(&c), -1);
    QelEnergyRankerCandidateDestruct(&c);
}

} // namespace
