// The bind-user challenge response against the manager peer's own
// computation, with the length and repetition rules.
#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "Products/Client/ClientLib/AppZcapChallenge.h"
#include "Products/Common/ZcapClient/ZcapChallenge.h"
#include "Products/Client/ClientLib/ZeltoClient.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelInit.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"

#include <string>

using namespace client_test;

namespace
{

// The library initialised, for the logic's log lines.
class ZcapChallenge : public ::testing::Test
{
  protected:
    // The Os layer comes up before the client library and goes down after it. The parameters point
    // into dir_, and both are members, so they outlast the library's use of them.
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        params_ = {nullptr, 0, dir_.Path().c_str(), "Challenge_", nullptr};
        ASSERT_TRUE(ZeltoClientInitialize(nullptr, nullptr, &params_));
    }
    void TearDown() override
    {
        EXPECT_TRUE(ZeltoClientUninitialize());
        QelOsUninitialize();
    }
    TempDir dir_;
    ZeltoClientLogParams_ params_;
};

// The response and both adjusted inputs.
struct Built
{
    // challenge and mixing hold the inputs as they stand after the call, which adjusts them in
    // place.
    std::string response, challenge, mixing;
};

// Seeds the response with `before`, so a call that writes no response can be told from one that
// writes an empty one.
Built Build(const std::string& challenge, const std::string& mixing,
            const char* before = "untouched")
{
    QelAllocator* a = QelMallocAllocatorGet();
    QelString r, c, m;
    QelStringConstructCStr(&r, before, a);
    // Passes the length along, so that bytes above 0x7F are taken by count and not as text.
    QelStringConstructCStrLen(&c, challenge.data(), challenge.size(), a);
    QelStringConstructCStrLen(&m, mixing.data(), mixing.size(), a);
    BuildZcapChallengeResponse(nullptr, &r, &c, &m);
    Built out{QelStringGetCStr(&r), std::string(QelStringGetCStr(&c), QelStringGetLength(&c)),
              std::string(QelStringGetCStr(&m), QelStringGetLength(&m))};
    QelStringDestruct(&r);
    QelStringDestruct(&c);
    QelStringDestruct(&m);
    return out;
}

TEST_F(ZcapChallenge, BothEndsComputeTheSameLowerCaseHex)
{
    const std::string longMixing(kZcapChallengeLengthThreshold + 17, 'p');
    const std::string longChallenge(kZcapChallengeSumCap + 30, '\xfe');
    struct Case
    {
        std::string challenge, mixing;
        size_t length;
    };
    // The length is that of the mixing string, whatever the challenge's: "pw" with a long
    // challenge gives 2 bytes, so 4 hex digits. A mixing string exactly at the threshold keeps its
    // own length, and one above it gets the long length.
    const Case cases[] = {
        {kZcapDefaultChallenge, "secret", 6},
        {"c", "one", 3},
        {"a-challenge-longer-than-the-mixing-string", "pw", 2},
        {"ab", std::string(kZcapChallengeLengthThreshold, 'x'), kZcapChallengeLengthThreshold},
        {"xyz", longMixing, kZcapChallengeLongLength},
        {longChallenge, longMixing, kZcapChallengeLongLength},
        {std::string("\x01\x80\xff", 3), "\x7f\x80", 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.challenge + " / " + c.mixing);
        const Built b = Build(c.challenge, c.mixing);
        EXPECT_EQ(2 * c.length, b.response.size());
        EXPECT_EQ(std::string::npos, b.response.find_first_not_of("0123456789abcdef"));
        // The peer gets the unadjusted inputs and so has to apply the same length rule itself.
        EXPECT_EQ(qelpeer::RavoManager::ChallengeResponse(c.challenge, c.mixing), b.response);
        EXPECT_EQ(c.length, b.challenge.size());
        EXPECT_EQ(c.length, b.mixing.size());
    }
}

TEST_F(ZcapChallenge, InputsAreRepeatedOrCutToTheResponseLength)
{
    // The challenge is repeated to the 7 characters of the mixing string: abc, abc, a. The next
    // case cuts eight characters to three.
    Built b = Build("abc", "0123456");
    EXPECT_EQ("abcabca", b.challenge);
    EXPECT_EQ("0123456", b.mixing);
    b = Build("abcdefgh", "012");
    EXPECT_EQ("abc", b.challenge);
    // A mixing string over the threshold is cut to the long length.
    const std::string mixing = std::string(kZcapChallengeLengthThreshold + 1, 'm');
    b = Build("q", mixing);
    EXPECT_EQ(std::string(kZcapChallengeLongLength, 'm'), b.mixing);
    EXPECT_EQ(std::string(kZcapChallengeLongLength, 'q'), b.challenge);
    // fnXORAdjustStrSize alone: exact length either way.
    QelString s;
    QelStringConstructCStr(&s, "xy", QelMallocAllocatorGet());
    EXPECT_TRUE(fnXORAdjustStrSize(&s, 5));
    EXPECT_STREQ("xyxyx", QelStringGetCStr(&s));
    // Starts from the "xyxyx" left by the call before, so this covers the cut.
    EXPECT_TRUE(fnXORAdjustStrSize(&s, 1));
    EXPECT_STREQ("x", QelStringGetCStr(&s));
    QelStringDestruct(&s);
}

TEST_F(ZcapChallenge, EmptyInputsGiveNoResponse)
{
    // The capture is local, so it ends before TearDown shuts down the Os layer it depends on.
    LogCapture log;
    // The seed survives, which shows that an empty input leaves the response alone.
    EXPECT_EQ("untouched", Build("", "secret").response);
    EXPECT_EQ("untouched", Build("challenge", "").response);
    EXPECT_TRUE(log.Contains("fnXorChallengeResponse - one of the string lengths are 0"));
    EXPECT_EQ("", qelpeer::RavoManager::ChallengeResponse("", "x"));
}

TEST_F(ZcapChallenge, HashFollowsTheChallengeWithinTheCap)
{
    QelString c;
    QelStringConstructCStr(&c, "AB", QelMallocAllocatorGet());
    uint32_t hash[4] = {};
    stringHashVersionA(hash, &c);
    // 'A' + 'B' is 65 + 66 = 131. It is multiplied, and only the low byte is kept.
    EXPECT_EQ(((('A' + 'B') & 0xFFu) * kZcapChallengeMultiplier) & 0xFFu, hash[0]);
    // The second value builds on the first, so a change in hash[0] carries over into hash[1].
    EXPECT_EQ((('B' + hash[0]) * kZcapChallengeMultiplier) & 0xFFu, hash[1]);
    // Two characters fill two entries, and the third keeps its initial zero.
    EXPECT_EQ(0u, hash[2]);
    QelStringDestruct(&c);
}

TEST_F(ZcapChallenge, SelfTestPasses)
{
    LogCapture log;
    EXPECT_TRUE(TestChallengeResponses(nullptr));
    // "def" calls for three bytes, so six hex digits, and "00" can't match. This shows that the
    // check is able to fail and that it logs the challenge.
    EXPECT_FALSE(TestChallengeResponse(nullptr, "abc", "def", "00"));
    EXPECT_TRUE(log.Contains("Challenge response test failed for abc"));
}

} // namespace
