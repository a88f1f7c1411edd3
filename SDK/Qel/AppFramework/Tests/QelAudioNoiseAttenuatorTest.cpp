// The noise attenuator: warm-up, the fade-in/attenuate/fade-out states,
// the noise floor, and the gains the microphone chain applies from it,
// checked on the samples.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "QelAppCapturerInternal.h"
#include "QelAudioNoiseAttenuator.h"

namespace
{

constexpr uint32_t kSubFrame = 320; // 10 ms at 32 kHz
constexpr uint32_t kSubFrames = 4;  // 40 ms packets
constexpr uint32_t kFrame = kSubFrame * kSubFrames;

// A packet whose sub-frames each start with one spike of `amplitude` and
// are otherwise silent: mean square amplitude^2 / 320.
std::vector<int16_t> Spikes(int16_t amplitude)
{
    std::vector<int16_t> s(kFrame, 0);
    for (uint32_t i = 0; i < kSubFrames; ++i)
        s[i * kSubFrame] = amplitude;
    return s;
}

// The gain the chain picks for an attenuation depth, in 1/4096.
int64_t DepthGain(int32_t depth)
{
    if (depth >= 40)
        return 409;
    if (depth >= 30)
        return 728;
    if (depth >= 20)
        return 1295;
    return 2303;
}

struct Attenuator
{
    QelAudioNoiseAttenuator a;
    Attenuator() { QelAudioNoiseAttenuatorConstruct(&a); }
    ~Attenuator() { QelAudioNoiseAttenuatorDestruct(&a); }

    // Feeds sub-frames with the one flag and the amplitude; the state after.
    int32_t Feed(int count, int32_t flag, int16_t amplitude = 0)
    {
        std::vector<int16_t> s(kSubFrame, amplitude);
        for (int i = 0; i < count; ++i)
            QelAudioNoiseAttenuatorAddNewData(&a, &flag, 1, s.data(), 1, kSubFrame);
        return QelAudioNoiseAttenuatorIsAttenuating(&a);
    }
    int32_t Ramp(int steps)
    {
        int32_t level = 0;
        for (int i = 0; i < steps; ++i)
            level = QelAudioNoiseAttenuatorGetRampUpDownLevel(&a);
        return level;
    }
};

struct Case
{
    const char* name;
    std::function<void(Attenuator&)> run;
};

const Case kCases[] = {
    {"NothingDuringTheFirstSecond",
     [](Attenuator& t)
     {
         EXPECT_EQ(t.Feed(99, 0), 0);
         EXPECT_EQ(t.a.state, 0);
         EXPECT_EQ(t.Feed(1, 0), 1);
     }},
    {"SilenceFadesInThenAttenuatesAfter3200Steps",
     [](Attenuator& t)
     {
         ASSERT_EQ(t.Feed(100, 0), 1);
         EXPECT_EQ(t.Ramp(3199), 3199);
         EXPECT_EQ(QelAudioNoiseAttenuatorIsAttenuating(&t.a), 1);
         EXPECT_EQ(t.Ramp(1), RAMP_LENGTH);
         EXPECT_EQ(QelAudioNoiseAttenuatorIsAttenuating(&t.a), 2);
         EXPECT_EQ(t.Ramp(5), RAMP_LENGTH);
     }},
    {"SpeechWhileFadingInFadesOutOnlyAfterAttenuating",
     [](Attenuator& t)
     {
         ASSERT_EQ(t.Feed(100, 0), 1);
         EXPECT_EQ(t.Feed(41, 1), 1); // short history sum 41 > 40: speech
         EXPECT_EQ(t.Ramp(RAMP_LENGTH), RAMP_LENGTH);
         EXPECT_EQ(t.a.state, 2);
         EXPECT_EQ(QelAudioNoiseAttenuatorIsAttenuating(&t.a), 3);
         EXPECT_EQ(t.Ramp(1), RAMP_LENGTH - 1);
         EXPECT_EQ(t.Ramp(RAMP_LENGTH - 1), 0);
         EXPECT_EQ(t.a.state, 0);
         EXPECT_EQ(QelAudioNoiseAttenuatorIsAttenuating(&t.a), 0);
     }},
    {"LongHistoryAloneCountsAsSpeech",
     [](Attenuator& t)
     {
         // 126 voiced sub-frames, then 80 silent ones clear the short history.
         t.Feed(126, 1);
         ASSERT_EQ(t.Feed(80, 0), 0);
         EXPECT_EQ(t.a.longHistoryVadSum, 126);
         EXPECT_EQ(t.a.shortHistoryVadSum, 0);
     }},
    {"LoudVoiceNeverRaisesTheFloorQuietAlwaysLowers",
     [](Attenuator& t)
     {
         t.Feed(1, 1, 30000); // 9e8 > 25e6, voiced
         EXPECT_EQ(t.a.noiseFloor, 25000000);
         t.Feed(1, 0, 30000); // silent and loud: rises by 20/4096 of the gap
         EXPECT_EQ(t.a.noiseFloor,
                   static_cast<int32_t>((4076LL * 25000000 + 20LL * 900000000) / 4096));
         const int32_t before = t.a.noiseFloor;
         t.Feed(1, 1, 100); // voiced but quiet
         EXPECT_EQ(t.a.noiseFloor, static_cast<int32_t>((410LL * 10000 + 3686LL * before) / 4096));
     }},
    {"FloorOfZeroGivesDepthZero",
     [](Attenuator& t)
     {
         EXPECT_EQ(t.a.attenuationDepth, 73);
         t.Feed(400, 0, 0);
         EXPECT_EQ(t.a.noiseFloor, 0);
         EXPECT_EQ(QelAudioNoiseAttenuatorGetAttenuationDepth(&t.a), 0);
     }},
    {"MoreThan80FlagsIgnoredWhole",
     [](Attenuator& t)
     {
         std::vector<int32_t> flags(81, 0);
         std::vector<int16_t> s(81 * 10, 0);
         QelAudioNoiseAttenuatorAddNewData(&t.a, flags.data(), 81, s.data(), 81, 10);
         EXPECT_EQ(t.a.noiseFloor, 25000000);
         EXPECT_EQ(t.a.attenuationDepth, 73);
         EXPECT_EQ(t.a.frameCnt, 0);
         QelAudioNoiseAttenuatorAddNewData(&t.a, flags.data(), 80, s.data(), 80, 10);
         EXPECT_EQ(t.a.frameCnt, 80);
         EXPECT_EQ(t.a.shortHistoryWritePos, 0);
     }},
    {"FrameWithoutSubFramesLeftAlone",
     [](Attenuator& t)
     {
         // A frame whose voice detection gave no sub-frame: no division by
         // the sub-frame count, no change to the samples or the state.
         std::vector<int16_t> s = Spikes(1000);
         const std::vector<int16_t> before = s;
         int32_t flag = 0;
         QelAppCapturerAttenuate_(&t.a, &flag, 0, s.data(), kFrame);
         EXPECT_EQ(s, before);
         EXPECT_EQ(t.a.frameCnt, 0);
     }},
};

class QelAudioNoiseAttenuatorTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(QelAudioNoiseAttenuatorTest, Case)
{
    Attenuator t;
    GetParam().run(t);
}

INSTANTIATE_TEST_SUITE_P(Cases, QelAudioNoiseAttenuatorTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info)
                         { return std::string(info.param.name); });

// The four gains by noise depth, on the samples of silent packets: first
// unchanged, then the fade in (gain moving from 4096 toward g over 3200
// samples), then a steady g.
struct GainCase
{
    int16_t amplitude;
    int32_t depth; // of the settled floor
    int64_t gain;
};

class QelAudioNoiseAttenuatorGainTest : public ::testing::TestWithParam<GainCase>
{
};

TEST_P(QelAudioNoiseAttenuatorGainTest, OnTheSamples)
{
    const GainCase& gc = GetParam();
    Attenuator t;
    const int32_t flags[kSubFrames] = {0, 0, 0, 0};
    // 24 packets: 96 sub-frames, still warming up.
    for (int p = 0; p < 24; ++p)
    {
        std::vector<int16_t> s = Spikes(gc.amplitude);
        QelAppCapturerAttenuate_(&t.a, flags, kSubFrames, s.data(), kFrame);
        ASSERT_EQ(s, Spikes(gc.amplitude)) << p;
    }
    // The 25th reaches 100 sub-frames: the fade in starts on its first sample.
    std::vector<int16_t> s = Spikes(gc.amplitude);
    QelAppCapturerAttenuate_(&t.a, flags, kSubFrames, s.data(), kFrame);
    const int64_t g = DepthGain(t.a.attenuationDepth);
    for (uint32_t i = 0; i < kSubFrames; ++i)
    {
        const int64_t level = i * kSubFrame + 1;
        const int64_t rampGain =
            g + std::min(((3200 - level) * (4096 - g) + 1600) / 3200, 4096 - g);
        EXPECT_EQ(s[i * kSubFrame], gc.amplitude * rampGain / 4096) << i;
    }
    EXPECT_EQ(t.a.state, 1);
    // Long after: the floor has settled and attenuation holds.
    for (int p = 0; p < 60; ++p)
    {
        s = Spikes(gc.amplitude);
        QelAppCapturerAttenuate_(&t.a, flags, kSubFrames, s.data(), kFrame);
    }
    EXPECT_EQ(t.a.state, 2);
    EXPECT_EQ(t.a.attenuationDepth, gc.depth);
    for (uint32_t i = 0; i < kSubFrames; ++i)
        EXPECT_EQ(s[i * kSubFrame], gc.amplitude * gc.gain / 4096);
}

// Mean squares 50000, 8000, 500 and 31: 46, 39, 26 and 14 dB above -96.
INSTANTIATE_TEST_SUITE_P(Depths, QelAudioNoiseAttenuatorGainTest,
                         ::testing::Values(GainCase{4000, 46, 409}, GainCase{1600, 39, 728},
                                           GainCase{400, 26, 1295}, GainCase{100, 14, 2303}),
                         [](const ::testing::TestParamInfo<GainCase>& info)
                         { return "Gain" + std::to_string(info.param.gain); });

} // namespace
