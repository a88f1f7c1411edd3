// The encode bit-rate distribution among a media type's senders: shares by
// maximum and utilisation, the cap at the maximum, lending between sources,
// pausing below the minimum (never audio or a source that has not started)
// and resuming, a zero budget, and budgets and unknown maxima that wrap
// 32-bit products.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QelClientInit.h"
#include "QelClientMediaSession.h"
#include "QelClientMediaSessionBitRate.h"
#include "QelClientFakeEncoderTestSupport.h"
#include "QelClientSender.h"
#include "SDK/Qel/Os/QelTimer.h"

namespace
{

QelAllocator* const a = QelMallocAllocatorGet();
// AddFakeSender casts these to QelSourceType and picks the codec from them: the value equal to
// QEL_SOURCETYPE_AUDIO gets PCMU at 8000 Hz, the other VP8 at 90000 Hz. They must therefore agree
// with that enum.
constexpr uint32_t kVideo = 0;
constexpr uint32_t kAudio = 1;
constexpr uint32_t kUnset = 0xFFFFFFFFu;

// One sender as a test describes it.
struct SenderSetting
{
    // Set on the sender itself, not in the range its encoder reports.
    uint32_t maxBr;
    // Reported by the fake encoder as its minimum, so it has no effect when encoder is false.
    uint32_t minBr = 0;
    bool started = false;
    bool encoder = true;
    uint32_t target = 0; // its share before the call
};

// Holds one session and the senders entered in its map. A test describes senders with Add, sets a
// budget on the session, then compares what the senders and their fake encoders ended up with.
class ClientMediaSessionBitRateTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelClientInitialize());
        QelTimerManagerConstruct(&timers, 64, 1, a);
        ASSERT_NE(nullptr, QelClientMediaSessionConstruct(&session, "cname", "name", false, nullptr,
                                                          &timers, a, nullptr));
        // Has to come before the first Add, because AddFakeSender selects a codec and expects an
        // encoder to be found for it.
        qeltest::RegisterFakeEncoders(&session);
    }
    void TearDown() override
    {
        // The senders go first: RemoveFakeSender erases each from the session's map, so the
        // session must still exist. The timers outlive the session that was given a pointer to
        // them.
        Clear();
        QelClientMediaSessionDestruct(&session);
        QelTimerManagerDestruct(&timers);
        QelClientUninitialize();
    }
    void Clear()
    {
        for (QelClientSender* s : senders)
            qeltest::RemoveFakeSender(&session, s);
        // Emptying the list keeps the next Clear, from Add or TearDown, from releasing the same
        // senders again.
        senders.clear();
    }
    // Enabled senders of one type with ids 1, 2, ... in the session's map.
    void Add(uint32_t type, const std::vector<SenderSetting>& settings)
    {
        // Dropping the previous senders makes the ids start at 1 again and gives each new sender
        // an encoder with no recorded calls.
        Clear();
        for (const SenderSetting& setting : settings)
        {
            // The encoder's own maximum of 200000000 lies above every maxBr used here with an
            // encoder, so the sender's maximum is the lower of the two.
            QelClientSender* s =
                qeltest::AddFakeSender(&session, type, static_cast<uint32_t>(senders.size() + 1),
                                       setting.minBr, 200000000, setting.maxBr, setting.encoder);
            ASSERT_NE(nullptr, s);
            // The earlier share is what measured use is compared with: 250000 sent against a
            // target of 500000 is half.
            QelClientSenderSetTargetBitRate(s, setting.target);
            s->started = setting.started;
            senders.push_back(s);
        }
    }
    std::vector<uint32_t> Targets()
    {
        std::vector<uint32_t> out;
        for (QelClientSender* s : senders)
            out.push_back(QelClientSenderGetTargetBitRate(s));
        return out;
    }
    std::vector<bool> Paused()
    {
        std::vector<bool> out;
        for (QelClientSender* s : senders)
            out.push_back(QelClientSenderIsPaused(s));
        return out;
    }
    // Counts calls that reached the encoder, whereas Paused reads the sender's state. A sender
    // without an encoder gives 0.
    int Pauses(QelClientSender* s)
    {
        return qeltest::ReadFake(s, 0, [](qeltest::FakeEncoder* f) { return f->pauses; });
    }
    int Resumes(QelClientSender* s)
    {
        return qeltest::ReadFake(s, 0, [](qeltest::FakeEncoder* f) { return f->resumes; });
    }
    // The last rate the encoder was given. 0 can also mean that there is no encoder or that it was
    // given no rate.
    uint32_t EncoderTarget(QelClientSender* s)
    {
        return qeltest::ReadFake(s, 0u,
                                 [](qeltest::FakeEncoder* f)
                                 { return f->targets.empty() ? 0u : f->targets.back(); });
    }

    QelTimerManager timers;
    QelClientMediaSession session;
    std::vector<QelClientSender*> senders;
};

// One row of the table. The targets and paused vectors hold one entry per sender, in the order of
// senders.
struct Case
{
    std::string name;
    uint32_t type;
    std::vector<SenderSetting> senders;
    uint32_t budget;
    uint32_t actBr; // what every sender measured
    std::vector<uint32_t> targets;
    std::vector<bool> paused;
};

TEST_F(ClientMediaSessionBitRateTest, DistributionTable)
{
    // Expected shares are whole percentages of the budget, then adjusted. In the borrowing row the
    // maxima 250000 and 1000000 give 20 % and 80 % of 600000, that is 120000 and 480000; the first
    // needs 200000, so 80000 moves over and 400000 stays. In the half-used row the weights are
    // 500000 and 1000000, hence 33 % and 66 % of 900000. In the last row the unknown maximum takes
    // 99.97 %, cut to 99 %, and the other sender's share is cut to 0.
    const std::vector<Case> cases = {
        {"66 % and 33 % of 900000, 9000 left by the truncation",
         kVideo,
         {{1000000}, {500000}},
         900000,
         0,
         {594000, 297000},
         {false, false}},
        {"capped at the maximum, the reserve has no taker",
         kVideo,
         {{300000}},
         1000000,
         0,
         {300000},
         {false}},
        {"A borrows 80000 up to its minimum, B pays back to 400000",
         kVideo,
         {{250000, 200000}, {1000000, 100000}},
         600000,
         0,
         {200000, 400000},
         {false, false}},
        {"a sender that used half its share weighs half",
         kVideo,
         {{1000000, 0, true, true, 500000}, {1000000}},
         900000,
         250000,
         {297000, 594000},
         {false, false}},
        {"minima above the budget: 50 below the minimum is rounded up, the other pauses",
         kVideo,
         {{1000000, 150050, true}, {1000000, 200000, true}},
         300000,
         0,
         {150050, 0},
         {false, true}},
        {"a sender that has not started is not paused",
         kVideo,
         {{1000000, 150050, true}, {1000000, 200000, false}},
         300000,
         0,
         {150050, 0},
         {false, false}},
        {"audio is never paused",
         kAudio,
         {{1000000, 150050, true}, {1000000, 200000, true}},
         300000,
         0,
         {150050, 0},
         {false, false}},
        {"budget 0: every target 0, only started video pauses",
         kVideo,
         {{1000000, 0, true}, {1000000, 0, false}},
         0,
         0,
         {0, 0},
         {true, false}},
        // 80000000 × 100 and 66 × 100000000 wrap in 32 bits.
        {"66 % and 33 % of 100 Mbit/s",
         kVideo,
         {{80000000}, {40000000}},
         100000000,
         0,
         {66000000, 33000000},
         {false, false}},
        // 100 × 42949673 wraps to 4 in 32 bits.
        {"all of a budget whose percentage wraps",
         kVideo,
         {{50000000}},
         42949673,
         0,
         {42949673},
         {false}},
        // 4294967295 × 100 wraps in 32 bits, and so does the sum of maxima.
        {"a sender without encoder counts with an unknown maximum",
         kVideo,
         {{kUnset, 0, false, false}, {1000000}},
         1000000,
         0,
         {990000, 0},
         {false, false}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Senders are new for each row, but the session and the budgets set on it carry over from
        // row to row.
        Add(c.type, c.senders);
        // The measured rate has to be in place before the budget is set, since the shares depend
        // on it.
        for (QelClientSender* sender : senders)
            QelRateTrackerUpdate(&sender->sendBitRate, c.actBr);
        QelClientMediaSessionSetTargetEncodeBitRate(&session, c.type, c.budget);
        // The getter returns the budget as set, not the sum handed out: 900000 in the first row,
        // where the targets add up to 891000.
        EXPECT_EQ(c.budget, QelClientMediaSessionGetTargetEncodeBitRate(&session, c.type));
        EXPECT_EQ(c.targets, Targets());
        EXPECT_EQ(c.paused, Paused());
        for (size_t i = 0; i < senders.size(); ++i)
        {
            // An exact count shows that the encoder was told once, and not at all for a sender
            // that stays active.
            EXPECT_EQ(c.paused[i] ? 1 : 0, Pauses(senders[i])) << "sender " << i;
            // The encoder follows every share but 0, which it never sees.
            if (c.targets[i] != 0 && c.senders[i].encoder)
            {
                EXPECT_EQ(c.targets[i], EncoderTarget(senders[i])) << "sender " << i;
            }
        }
    }
}

TEST_F(ClientMediaSessionBitRateTest, PausedSenderResumesOnceItsMinimumFitsAndOthersAreLeftAlone)
{
    // Half of 300000 is 150000: within 50 of the first minimum but 50000 short of the second, so
    // only the second sender pauses.
    Add(kVideo, {{1000000, 150050, true}, {1000000, 200000, true}});
    // The first sender keeps using all of its share.
    QelRateTrackerUpdate(&senders[0]->sendBitRate, 150050);
    QelClientMediaSessionSetTargetEncodeBitRate(&session, kVideo, 300000);
    ASSERT_EQ((std::vector<bool>{false, true}), Paused());
    // Paused only once however often the budget stays short.
    QelClientMediaSessionSetTargetEncodeBitRate(&session, kVideo, 300000);
    EXPECT_EQ(1, Pauses(senders[1]));
    // Half of 1000000 is 500000, above the paused sender's minimum of 200000, so it resumes; the
    // first was never paused and must see no resume.
    QelClientMediaSessionSetTargetEncodeBitRate(&session, kVideo, 1000000);
    EXPECT_EQ((std::vector<bool>{false, false}), Paused());
    EXPECT_EQ(1, Resumes(senders[1]));
    EXPECT_EQ(0, Resumes(senders[0]));
    EXPECT_EQ((std::vector<uint32_t>{500000, 500000}), Targets());
    // Another type's budget and a disabled sender change nothing here.
    QelClientSenderDisable(senders[0]);
    QelClientMediaSessionSetTargetEncodeBitRate(&session, kAudio, 0);
    QelClientMediaSessionSetTargetEncodeBitRate(&session, kVideo, 400000);
    // The disabled sender keeps its old 500000 and takes no part in the split, so the other gets
    // all of the 400000.
    EXPECT_EQ((std::vector<uint32_t>{500000, 400000}), Targets());
    // Each type keeps its own budget: the audio budget of 0 neither replaced the video one nor
    // paused video.
    EXPECT_EQ(400000u, QelClientMediaSessionGetTargetEncodeBitRate(&session, kVideo));
    EXPECT_EQ(0u, QelClientMediaSessionGetTargetEncodeBitRate(&session, kAudio));
}

} // namespace
