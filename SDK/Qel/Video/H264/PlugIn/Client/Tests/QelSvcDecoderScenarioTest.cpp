// The decoder plug-in driven by packets against the scripted decoder: the
// module and its table, the tracker front end, the receive path, the
// scheduling rules and the display rules, each as a table of cases where the
// cases differ only in numbers.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "QelH264ClientPlugIn.h"
#include "SvcDecoderTestSupport.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"

using namespace svcdectest;

namespace
{
constexpr uint32_t kStep = 3000;              // RTP ticks per frame at 30 frames per second
constexpr int64_t kFrameNs = 1000000000 / 30; // the same in monotonic time

uint8_t Sps()
{
    return 0x67;
}

class Scenario : public DecoderFixture
{
  protected:
    void SetUp() override
    {
        DecoderFixture::SetUp();
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
    }
    void TearDown() override
    {
        DecoderFixture::TearDown();
        QelTimeClearManualMonotonicTimeForTesting();
    }
    int Firs()
    {
        std::lock_guard<std::mutex> lock(TheHost().mutex);
        return TheHost().firs;
    }
    size_t Frames()
    {
        std::lock_guard<std::mutex> lock(TheHost().mutex);
        return TheHost().frames.size();
    }
    FrameRecord Frame(size_t i)
    {
        std::lock_guard<std::mutex> lock(TheHost().mutex);
        return TheHost().frames.at(i);
    }
    std::vector<Bytes> Decoded()
    {
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        std::vector<Bytes> out;
        for (const auto& [nal, ts] : TheScript().decoded)
            out.push_back(nal);
        return out;
    }
    // An AVC intra frame as three single NAL unit packets (SPS, PPS, IDR).
    void AvcIntra(uint16_t seq, uint32_t ts)
    {
        Send(seq, ts, Nal(Sps(), 0, 0));
        Send(static_cast<uint16_t>(seq + 1), ts, Nal(0x68, 0, 0));
        Send(static_cast<uint16_t>(seq + 2), ts, Nal(0x65, 0, 1));
    }
    // One layer of an SVC frame: PACSI, (SEI,) slice in one STAP-A.
    Bytes SvcLayer(PacsiFields f, uint8_t layersAfter, bool withSei = false, uint8_t status = 0)
    {
        std::vector<Bytes> units = {PacsiNal(f)};
        if (withSei)
            units.push_back(SseiNal(numD, numT));
        units.push_back(SvcSlice(f, status, layersAfter));
        return StapA(units);
    }
    // Sends the layers of one SVC frame; returns the next sequence number.
    uint16_t SvcFrame(uint16_t seq, uint32_t ts, uint8_t tid, bool intra, uint8_t tl0,
                      uint32_t layers, uint32_t skipLayer = 99)
    {
        for (uint32_t d = 0; d < layers; d++, seq++)
        {
            PacsiFields f;
            f.tid = tid;
            f.did = static_cast<uint8_t>(d);
            f.idr = intra;
            f.s = f.e = true;
            f.tl0 = tl0;
            if (d != skipLayer)
                Send(seq, ts, SvcLayer(f, static_cast<uint8_t>(d + 1), intra && d == 0));
        }
        return seq;
    }
    void UseSsei(uint32_t d, uint32_t t)
    {
        numD = d;
        numT = t;
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        FillSsei(&TheScript().ssei, d, t);
        TheScript().haveSsei = true;
    }
    static void Tick() { QelTimeAdvanceManualMonotonicTimeForTesting(kFrameNs); }
    uint32_t numD = 1;
    uint32_t numT = 1;
};
} // namespace

// ---- module and table ----

TEST(QelH264ClientPlugIn, RegistersTheEightCategoriesAndTheTable)
{
    ASSERT_TRUE(QelH264ClientPlugInInitialize());
    for (const char* name :
         {"QelH264SvcPace", "QelH264SvcEncoderPlugIn", "QelH264SvcMatcherStats",
          "QelH264SvcMatcherDrop", "QelH264SvcBitRate", "QelH264SvcDecoderPlugIn",
          "QelH264SvcDecoderPlugInNack", "QelH264SvcEncoderPlugInFrameDrop"})
        EXPECT_NE(QelLogGetCategoryByName(name), QEL_LOG_CATEGORY_INVALID) << name;
    const QelDecoderPlugIn* t = QelH264SvcDecoderPlugInGetPlugIn();
    EXPECT_EQ(t->create, &QelH264SvcDecoderPlugInCreate);
    EXPECT_EQ(t->decode, &QelH264SvcDecoderPlugInDecode);
    EXPECT_EQ(t->getDebug, nullptr);
    EXPECT_EQ(t->getVersion(nullptr), 3u);
    QelH264ClientPlugInUninitialize();
}

TEST(QelH264ClientPlugIn, SettingsIgnoreIndexesOutsideTheirRange)
{
    EXPECT_EQ(QelH264SvcDecoderPlugInGetDecodeAgeLimit(0), INT64_MAX);
    EXPECT_EQ(QelH264SvcDecoderPlugInGetDecodeAgeLimit(4), INT64_MAX);
    EXPECT_EQ(QelH264SvcDecoderPlugInGetDecodeAgeLimit(2), 50000000);
    QelH264SvcDecoderPlugInSetDecodeAgeLimit(0, 5);
    EXPECT_EQ(QelH264SvcDecoderPlugInGetDecodeAgeLimit(0), INT64_MAX);
    EXPECT_EQ(QelH264SvcDecoderPlugInGetDisplayAgeLimit(0), 350000000);
    EXPECT_EQ(QelH264SvcDecoderPlugInGetDisplayAgeLimit(2), 1000000000);
    EXPECT_EQ(QelH264SvcDecoderPlugInGetDisplayAgeLimit(1), INT64_MAX);
    QelH264SvcDecoderPlugInSetDisplayAgeLimit(1, 5);
    EXPECT_EQ(QelH264SvcDecoderPlugInGetDisplayAgeLimit(1), INT64_MAX);
}

struct CreateCase
{
    const char* name;
    uint32_t clockRate;
    bool created;
    uint32_t nackWindow;
    uint32_t maxSLayers;
};

class CreateTest : public DecoderFixture, public ::testing::WithParamInterface<CreateCase>
{
};

TEST_P(CreateTest, ModeAndClockRate)
{
    const CreateCase& c = GetParam();
    Create(c.name, c.clockRate);
    ASSERT_EQ(decoder != nullptr, c.created);
    if (decoder == nullptr)
        return;
    EXPECT_EQ(QelH264SvcDecoderPlugInGetPlugIn()->getNackWindowSize(decoder), c.nackWindow);
    EXPECT_EQ(Svc()->maxSLayers, c.maxSLayers);
    EXPECT_EQ(Svc()->tLayerNeeded, 8u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateTest,
                         ::testing::Values(CreateCase{"H264", 90000, true, 0, 1},
                                           CreateCase{"H264-SVC", 90000, true, 1024, 6},
                                           CreateCase{"H264-SVC", 48000, false, 0, 0}));

// ---- tracker front end ----

TEST_F(Scenario, FrontEndCountsBytesByLayerAndTracksOnlyStapAWithPacsi)
{
    Create("H264-SVC");
    UseSsei(2, 1);
    PacsiFields f;
    f.idr = f.s = f.e = true;
    Send(1, 0, SvcLayer(f, 1, true));
    f.did = 1;
    Send(2, 0, SvcLayer(f, 2));
    Send(3, 0, Nal(0x41, 0, 1)); // a single NAL unit: not tracked, index 0
    f.y = false;
    Send(4, 0, SvcLayer(f, 2)); // PACSI without Y: not tracked, index 0
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    ASSERT_EQ(TheHost().byteStats.size(), 4u);
    EXPECT_EQ(TheHost().byteStats[0].first, 0u);
    EXPECT_EQ(TheHost().byteStats[1].first, 1u);
    EXPECT_EQ(TheHost().byteStats[2].first, 0u);
    EXPECT_EQ(TheHost().byteStats[3].first, 0u);
}

TEST_F(Scenario, TrackerRetransmissionIsCountedButNotDecodedAgain)
{
    Create("H264-SVC");
    UseSsei(1, 1);
    SvcFrame(1, 0, 0, true, 0, 1);
    const size_t decoded = Decoded().size();
    PacsiFields f;
    f.idr = f.s = f.e = true;
    EXPECT_TRUE(Send(1, 0, SvcLayer(f, 1, true)));
    EXPECT_EQ(Decoded().size(), decoded);
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    EXPECT_EQ(TheHost().byteStats.size(), 2u);
}

TEST_F(Scenario, TrackerCallbacksWithdrawAndRequest)
{
    Create("H264-SVC");
    QelH264SvcDecoderPlugIn* p = QelDecoderCastToH264SvcDecoderPlugIn(decoder);
    SvcPacketNotNeeded(&p->tracker, 9, 3);
    EXPECT_EQ(Firs(), 0);
    SvcPacketNotNeeded(&p->tracker, 9, 5);
    EXPECT_EQ(Firs(), 1);
    SvcPacketNeeded(&p->tracker, 10);
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    EXPECT_EQ(TheHost().clearNacks, std::vector<uint16_t>{9});
    EXPECT_EQ(TheHost().nacks, std::vector<uint16_t>{10});
}

// ---- receive path ----

TEST_F(Scenario, AvcIntraFrameIsDecodedAndDisplayedOnce)
{
    Create("H264");
    AvcIntra(10, 9000);
    EXPECT_EQ(Decoded().size(), 3u);
    ASSERT_EQ(Frames(), 1u);
    EXPECT_EQ(Frame(0).rtpTimestamp, 9000u);
    // A duplicate of a cached packet is ignored.
    Send(12, 9000, Nal(0x65, 0, 1));
    EXPECT_EQ(Decoded().size(), 3u);
    EXPECT_EQ(Firs(), 0);
}

struct JumpCase
{
    uint32_t step;
    bool reset;
};

class JumpTest : public Scenario, public ::testing::WithParamInterface<JumpCase>
{
};

TEST_P(JumpTest, HugeTimestampJumpResetsTheDecoder)
{
    Create("H264");
    AvcIntra(10, 9000);
    Tick();
    Send(13, 9000 + GetParam().step, Nal(0x41, 0, 1));
    EXPECT_EQ(TheScript().resets, GetParam().reset ? 1 : 0);
    EXPECT_EQ(Svc()->haveDecoded, !GetParam().reset);
    // The reset asks for an intra frame, as does the walk that then meets a
    // P slice with nothing decoded.
    EXPECT_EQ(Firs() > 0, GetParam().reset);
}

INSTANTIATE_TEST_SUITE_P(Cases, JumpTest,
                         ::testing::Values(JumpCase{5400000, false}, JumpCase{5400001, true},
                                           JumpCase{0u - 5400001u, true}));

struct GapCase
{
    uint16_t behind;
    bool fir;
};

class AvcGapTest : public Scenario, public ::testing::WithParamInterface<GapCase>
{
};

TEST_P(AvcGapTest, StuckWalkRequestsIntraFiveBehind)
{
    Create("H264");
    AvcIntra(10, 0);
    // 13 is lost; 14.. wait behind it.
    for (uint16_t k = 1; k <= GetParam().behind; k++)
    {
        Tick();
        Send(static_cast<uint16_t>(13 + k), kStep * k, Nal(0x41, 0, 1));
    }
    EXPECT_EQ(Firs() > 0, GetParam().fir);
    EXPECT_EQ(Frames(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AvcGapTest, ::testing::Values(GapCase{4, false}, GapCase{5, true}));

TEST_F(Scenario, AvcIntraPictureIsNotEnteredPastItsFirstSlice)
{
    Create("H264");
    AvcIntra(10, 0);
    // The next intra picture lost its parameter sets and its first slice:
    // its second slice (first macroblock not 0) and what follows wait.
    Bytes second = Nal(0x65, 0, 1);
    second[1] &= 0x7F;
    Tick();
    Send(15, kStep, second);
    for (uint16_t k = 1; k <= 5; k++)
    {
        Tick();
        Send(static_cast<uint16_t>(15 + k), kStep * (k + 1), Nal(0x41, 0, 1));
    }
    EXPECT_EQ(Decoded().size(), 3u);
    EXPECT_EQ(Frames(), 1u);
    EXPECT_GE(Firs(), 1);
    // A whole intra picture is decoded and shown.
    AvcIntra(21, kStep * 7);
    EXPECT_EQ(Decoded().size(), 6u);
    EXPECT_EQ(Frames(), 2u);
}

TEST_F(Scenario, PacketsOlderThanTheCacheAreDropped)
{
    Create("H264");
    AvcIntra(1, 0);
    Send(1030, 0, Nal(0x41, 0, 1));
    // 1023 behind the latest still fits the cache; 1024 behind does not.
    Send(7, 0, Nal(0x41, 0, 0));
    EXPECT_TRUE(Svc()->receiveCache[7].isValid);
    Send(6, 0, Nal(0x41, 0, 0));
    EXPECT_FALSE(Svc()->receiveCache[6].isValid && Svc()->receiveCache[6].rtpSeq == 6);
}

struct FuCase
{
    const char* name;
    std::vector<int> order; // fragment indexes sent; -1 a fragment with S and E
    size_t decodes;
    int firs;
};

class FuATest : public Scenario, public ::testing::WithParamInterface<FuCase>
{
};

TEST_P(FuATest, FragmentsAreReassembledFromTheStart)
{
    Create("H264");
    AvcIntra(1, 0);
    Tick();
    const Bytes nal = Nal(0x41, 0, 1, 30);
    const std::vector<Bytes> parts = FuA(nal, 3);
    uint16_t seq = 4;
    for (int i : GetParam().order)
    {
        Bytes p = i >= 0 ? parts[static_cast<size_t>(i)] : parts[0];
        if (i < 0)
            p[1] |= 0x40;
        Send(seq++, kStep, p);
    }
    const std::vector<Bytes> decoded = Decoded();
    EXPECT_EQ(decoded.size(), 3 + GetParam().decodes);
    if (GetParam().decodes == 1)
    {
        EXPECT_EQ(decoded.back(), nal);
    }
    EXPECT_EQ(Firs(), GetParam().firs);
}

INSTANTIATE_TEST_SUITE_P(Cases, FuATest,
                         ::testing::Values(FuCase{"InOrder", {0, 1, 2}, 1, 0},
                                           FuCase{"StartAndEnd", {-1}, 0, 1},
                                           FuCase{"EndMissing", {0, 1}, 0, 0}),
                         [](const ::testing::TestParamInfo<FuCase>& i)
                         { return std::string(i.param.name); });

TEST_F(Scenario, ReorderedFragmentsWaitForTheirStart)
{
    Create("H264");
    AvcIntra(1, 0);
    Tick();
    const Bytes nal = Nal(0x41, 0, 1, 30);
    const std::vector<Bytes> parts = FuA(nal, 3);
    Send(5, kStep, parts[1]);
    Send(6, kStep, parts[2]);
    EXPECT_EQ(Decoded().size(), 3u);
    Send(4, kStep, parts[0]);
    ASSERT_EQ(Decoded().size(), 4u);
    EXPECT_EQ(Decoded().back(), nal);
}

// ---- scheduling and display on a scalable stream ----

TEST_F(Scenario, OnlyABaseLayerIntraStartsDecoding)
{
    Create("H264-SVC");
    UseSsei(2, 1);
    PacsiFields f;
    f.idr = f.s = f.e = true;
    f.did = 1;
    Send(1, 0, SvcLayer(f, 2)); // d = 1 first: "not LI when nothing decoded"
    EXPECT_TRUE(Decoded().empty());
    f.did = 0;
    f.s = false; // base layer, but not the first packet of the intra frame
    Send(2, 0, SvcLayer(f, 1, true));
    EXPECT_TRUE(Decoded().empty());
}

TEST_F(Scenario, ThreeLayerIntraFrameIsShownWhenItsLastLayerCompletes)
{
    Create("H264-SVC");
    UseSsei(3, 1);
    SvcFrame(1, 0, 0, true, 0, 3);
    ASSERT_EQ(Frames(), 1u);
    const FrameRecord f = Frame(0);
    EXPECT_EQ(f.info.activeLayers, 3);
    EXPECT_EQ(f.info.maxLayers, 3);
    EXPECT_FALSE(f.info.conceal);
    EXPECT_EQ(f.info.layers[2].resolution.width, 640);
    EXPECT_TRUE(f.info.layers[2].resolutionPrecise);
    EXPECT_FALSE(f.info.layers[2].conceal);
}

// A layer made up from the layers below is not shown: the frame is held
// (and counted) when the next one begins, which is shown whole.
TEST_F(Scenario, MissingThirdLayerHoldsTheFrameUntilTheNextOne)
{
    Create("H264-SVC");
    UseSsei(3, 3);
    uint16_t seq = SvcFrame(1, 0, 0, true, 0, 3);
    Tick();
    seq = SvcFrame(seq, kStep, 2, false, 0, 3, 2); // third layer lost
    EXPECT_EQ(Frames(), 1u);
    Tick();
    SvcFrame(seq, 2 * kStep, 1, false, 0, 3);
    ASSERT_EQ(Frames(), 2u);
    const FrameRecord f = Frame(1);
    EXPECT_EQ(f.rtpTimestamp, 2 * kStep);
    EXPECT_FALSE(f.info.conceal);
    {
        std::lock_guard<std::mutex> lock(TheHost().mutex);
        EXPECT_EQ(TheHost().held[QEL_PICTURES_HELD_AWAITING_REFERENCES], 1u);
    }
    EXPECT_EQ(Firs(), 0);
}

TEST_F(Scenario, LostTl2PacketCostsNoIntraRequest)
{
    Create("H264-SVC");
    UseSsei(1, 3);
    uint16_t seq = SvcFrame(1, 0, 0, true, 0, 1);
    const uint8_t tids[] = {2, 1, 2, 0, 2, 1, 2, 0};
    uint8_t tl0 = 0;
    for (uint32_t i = 0; i < 8; i++)
    {
        Tick();
        tl0 = static_cast<uint8_t>(tl0 + (tids[i] == 0 ? 1 : 0));
        const bool lose = i == 2;
        seq = SvcFrame(seq, kStep * (i + 1), tids[i], false, tl0, 1, lose ? 0 : 99);
    }
    EXPECT_EQ(Firs(), 0);
    EXPECT_EQ(Frames(), 8u); // every frame but the lost one; the last ends at its completion
}

// A T1 frame that lost the second of its base slices completes no layer:
// the T2 frame after it, built on it, is held too, and the next T0 frame is
// shown.
TEST_F(Scenario, FrameAboveABaseLayerMissingASliceIsHeld)
{
    Create("H264-SVC");
    UseSsei(1, 3);
    uint16_t seq = SvcFrame(1, 0, 0, true, 0, 1);
    Tick();
    seq = SvcFrame(seq, kStep, 2, false, 0, 1);
    Tick();
    PacsiFields f;
    f.tid = 1;
    f.s = true;
    Send(seq, 2 * kStep, StapA({PacsiNal(f), SvcSlice(f, 0, 0)}));
    seq = static_cast<uint16_t>(seq + 2); // its second slice lost
    Tick();
    seq = SvcFrame(seq, 3 * kStep, 2, false, 0, 1);
    Tick();
    SvcFrame(seq, 4 * kStep, 0, false, 1, 1);
    ASSERT_EQ(Frames(), 3u);
    EXPECT_EQ(Frame(1).rtpTimestamp, kStep);
    EXPECT_EQ(Frame(2).rtpTimestamp, 4 * kStep);
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    EXPECT_EQ(TheHost().held[QEL_PICTURES_HELD_AWAITING_REFERENCES], 2u);
}

TEST_F(Scenario, LostTl0PacketIsNackedAndItsRetransmissionResumesDecoding)
{
    Create("H264-SVC");
    UseSsei(1, 3);
    uint16_t seq = SvcFrame(1, 0, 0, true, 0, 1);
    // T2 T1 T2 then the lost T0 (index 1), then T2 T1 T2 of index 1.
    const uint8_t tids[] = {2, 1, 2, 0, 2, 1, 2};
    uint16_t lostSeq = 0;
    for (uint32_t i = 0; i < 7; i++)
    {
        Tick();
        const uint8_t tl0 = i >= 3 ? 1 : 0;
        if (i == 3)
            lostSeq = seq;
        seq = SvcFrame(seq, kStep * (i + 1), tids[i], false, tl0, 1, i == 3 ? 0 : 99);
    }
    EXPECT_EQ(Frames(), 4u); // I and the three frames before the loss
    {
        std::lock_guard<std::mutex> lock(TheHost().mutex);
        EXPECT_NE(std::find(TheHost().nacks.begin(), TheHost().nacks.end(), lostSeq),
                  TheHost().nacks.end());
    }
    PacsiFields f;
    f.s = f.e = true;
    f.tl0 = 1;
    Send(lostSeq, 4 * kStep, SvcLayer(f, 1));
    // The T2 frame received two frame times before the retransmission is
    // past its 50 ms decode age; the T1 (70 ms) and the newest T2 are not.
    ASSERT_EQ(Frames(), 7u);
    EXPECT_EQ(Frame(4).rtpTimestamp, 4 * kStep);
    EXPECT_EQ(Frame(5).rtpTimestamp, 6 * kStep);
    EXPECT_EQ(Frame(6).rtpTimestamp, 7 * kStep);
}

// A base-level frame whose upper layer lost a packet: the next frame waits
// for the retransmission (a frame ended concealed takes no late slice, and
// every frame up to the next intra frame builds on it), up to 100 ms after
// the first packet behind the missing one came; then it goes on and the
// frame is held.
class Tl0CompletionTest : public Scenario, public ::testing::WithParamInterface<bool>
{
};

TEST_P(Tl0CompletionTest, NextFrameWaitsForTheRetransmission)
{
    const bool retransmitted = GetParam();
    Create("H264-SVC");
    UseSsei(2, 3);
    uint16_t seq = SvcFrame(1, 0, 0, true, 0, 2);
    ASSERT_EQ(Frames(), 1u);
    Tick();
    const uint16_t lost = static_cast<uint16_t>(seq + 1);
    seq = SvcFrame(seq, kStep, 0, false, 1, 2, 1); // its upper layer lost
    Tick();
    const size_t decodedBefore = Decoded().size();
    seq = SvcFrame(seq, 2 * kStep, 2, false, 1, 2);
    EXPECT_EQ(Decoded().size(), decodedBefore) << "the next frame went on";
    EXPECT_EQ(Frames(), 1u);
    if (retransmitted)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(10));
        PacsiFields f;
        f.did = 1;
        f.s = f.e = true;
        f.tl0 = 1;
        Send(lost, kStep, SvcLayer(f, 2));
        ASSERT_EQ(Frames(), 3u);
        EXPECT_EQ(Frame(1).rtpTimestamp, kStep);
        EXPECT_FALSE(Frame(1).info.conceal);
        EXPECT_EQ(Frame(2).rtpTimestamp, 2 * kStep);
    }
    else
    {
        // Past the wait, the next packet moves the walk on: the frame is
        // held, and so is the one above it that lacks the layer.
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(150));
        SvcFrame(seq, 3 * kStep, 1, false, 1, 2);
        EXPECT_GT(Decoded().size(), decodedBefore);
        EXPECT_EQ(Frames(), 1u);
    }
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    EXPECT_EQ(TheHost().held[QEL_PICTURES_HELD_AWAITING_REFERENCES] != 0, !retransmitted);
    EXPECT_EQ(TheHost().firs, 0);
}

INSTANTIATE_TEST_SUITE_P(Retransmission, Tl0CompletionTest, ::testing::Bool());

struct FailureCase
{
    uint8_t tid;
    uint32_t needed;
    int firs;
};

class DecodeFailureTest : public Scenario, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(DecodeFailureTest, MissingReferenceSetsTheNeededLevel)
{
    Create("H264-SVC");
    UseSsei(1, 3);
    SvcFrame(1, 0, 0, true, 0, 1);
    Tick();
    PacsiFields f;
    f.tid = GetParam().tid;
    f.s = f.e = true;
    f.tl0 = GetParam().tid == 0 ? 1 : 0;
    Send(2, kStep, SvcLayer(f, 1, false, 15));
    EXPECT_EQ(Svc()->tLayerNeeded, GetParam().needed);
    EXPECT_EQ(Firs(), GetParam().firs);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeFailureTest,
                         ::testing::Values(FailureCase{2, 1, 0}, FailureCase{0, 8, 1}));

struct AgeCase
{
    uint32_t samplesOld;
    bool shown;
};

class DisplayAgeTest : public Scenario, public ::testing::WithParamInterface<AgeCase>
{
};

TEST_P(DisplayAgeTest, StaleVideoFramesAreNotShown)
{
    Create("H264");
    Send(1, 0, Nal(Sps(), 0, 0));
    Send(2, 0, Nal(0x68, 0, 0));
    // A newer packet is received before the frame completes.
    Send(4, GetParam().samplesOld, Nal(0x41, 0, 1));
    Send(3, 0, Nal(0x65, 0, 1));
    EXPECT_EQ(Frames() >= 1 && Frame(0).rtpTimestamp == 0, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplayAgeTest,
                         ::testing::Values(AgeCase{31500, true}, AgeCase{31501, false}));

TEST_F(Scenario, FastForwardIsSuppressedFromTheThirdFrameOn)
{
    Create("H264");
    AvcIntra(1, 0);
    // Frames arriving at four times real time: the measured clock rate
    // exceeds 180000 from the second frame on.
    for (uint16_t k = 1; k <= 5; k++)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(kFrameNs / 4);
        Send(static_cast<uint16_t>(3 + k), kStep * k, Nal(0x41, 0, 1));
    }
    EXPECT_EQ(Frames(), 3u);
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    EXPECT_EQ(TheHost().notDisplayed, 3);
}

TEST_F(Scenario, IncompleteApplicationFramesAreNotShown)
{
    Create("H264-SVC", 90000, 2);
    UseSsei(2, 2);
    uint16_t seq = SvcFrame(1, 0, 0, true, 0, 2);
    EXPECT_EQ(Frames(), 1u);
    Tick();
    seq = SvcFrame(seq, kStep, 1, false, 0, 2, 1);
    Tick();
    SvcFrame(seq, 2 * kStep, 1, false, 0, 2);
    EXPECT_EQ(Frames(), 2u); // the frame missing its second layer is suppressed
}

TEST_F(Scenario, BusyDecoderKeepsTheFrameOpenUntilTheLastTaskRetries)
{
    Create("H264");
    {
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        TheScript().imageStatuses.push_back(QEL_H264_STATUS_DecoderThreadsBusy);
    }
    UseCodecPool(2);
    AvcIntra(1, 0);
    EXPECT_EQ(Frames(), 1u);
    EXPECT_EQ(TheScript().images, 2);
}

struct Tl0IndexCase
{
    uint8_t index;
    bool decoded;
};

class Tl0IndexTest : public Scenario, public ::testing::WithParamInterface<Tl0IndexCase>
{
};

TEST_P(Tl0IndexTest, BaseFramesMustFollowTheirPredecessor)
{
    Create("H264-SVC");
    UseSsei(1, 1);
    const uint16_t seq = SvcFrame(1, 0, 0, true, 0, 1);
    Tick();
    SvcFrame(seq, kStep, 0, false, GetParam().index, 1);
    EXPECT_EQ(Frames(), GetParam().decoded ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Tl0IndexTest,
                         ::testing::Values(Tl0IndexCase{1, true}, Tl0IndexCase{2, false},
                                           Tl0IndexCase{0, false}));

struct DecodeAgeCase
{
    int64_t waitMs;
    bool decoded;
};

class DecodeAgeTest : public Scenario, public ::testing::WithParamInterface<DecodeAgeCase>
{
};

TEST_P(DecodeAgeTest, LateTl2PacketsAreReleased)
{
    Create("H264-SVC");
    UseSsei(1, 3);
    SvcFrame(1, 0, 0, true, 0, 1);
    // The T2 packet of base frame 1 arrives before that base frame and
    // waits for it.
    PacsiFields f;
    f.tid = 2;
    f.s = f.e = true;
    f.tl0 = 1;
    Send(3, 2 * kStep, SvcLayer(f, 1));
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(GetParam().waitMs));
    f.tid = 0;
    Send(2, kStep, SvcLayer(f, 1));
    EXPECT_EQ(Frames(), GetParam().decoded ? 3u : 2u);
    EXPECT_EQ(QelDataBufferGetLength(&Svc()->receiveCache[3].payload), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeAgeTest,
                         ::testing::Values(DecodeAgeCase{49, true}, DecodeAgeCase{51, false}));

TEST_F(Scenario, NeededLevelDiscardsHigherLevelsUntilALowerOneDecodes)
{
    Create("H264-SVC");
    UseSsei(1, 3);
    SvcFrame(1, 0, 0, true, 0, 1);
    Tick();
    PacsiFields f;
    f.tid = 2;
    f.s = f.e = true;
    Send(2, kStep, SvcLayer(f, 1, false, 15)); // missing reference: level 1 needed
    ASSERT_EQ(Svc()->tLayerNeeded, 1u);
    Tick();
    Send(3, 2 * kStep, SvcLayer(f, 1));
    EXPECT_EQ(QelDataBufferGetLength(&Svc()->receiveCache[3].payload), 0u); // discarded
    Tick();
    f.tid = 1;
    Send(4, 3 * kStep, SvcLayer(f, 1));
    EXPECT_EQ(Svc()->tLayerNeeded, 9u);
    EXPECT_EQ(Frame(Frames() - 1).rtpTimestamp, 3 * kStep);
    EXPECT_EQ(Firs(), 0);
}

TEST_F(Scenario, IntraPacketAboveTheBaseLevelIsDiscardedWithAnIntraRequest)
{
    Create("H264-SVC");
    UseSsei(1, 2);
    PacsiFields f;
    f.tid = 1;
    f.idr = f.s = f.e = true;
    Send(1, 0, SvcLayer(f, 1, true));
    EXPECT_FALSE(Svc()->receiveCache[1].isValid);
    EXPECT_EQ(Firs(), 1);
}

TEST_F(Scenario, TenBaseLayersReachTheFrameInformationUpToEight)
{
    Create("H264-SVC");
    UseSsei(10, 1);
    // The decoder decodes at most six layers: the intra frame completes there.
    SvcFrame(1, 0, 0, true, 0, 6);
    EXPECT_EQ(Svc()->totalTl0Layers, 10u);
    ASSERT_EQ(Frames(), 1u);
    const FrameRecord f = Frame(0);
    EXPECT_EQ(f.info.maxLayers, 10);
    EXPECT_EQ(f.info.activeLayers, 6);
    EXPECT_TRUE(f.info.layers[5].resolutionPrecise);
    EXPECT_FALSE(f.info.layers[7].resolutionPrecise);
    EXPECT_EQ(f.info.layers[7].resolution.width, 160 << 7);
}

TEST_F(Scenario, SkipDecodeAcceptsAndDropsEveryPacket)
{
    Create("H264");
    QelH264SvcDecoderPlugInSkipDecode(true);
    const bool accepted = Send(1, 0, Nal(Sps(), 0, 0));
    QelH264SvcDecoderPlugInSkipDecode(false);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(Decoded().empty());
    EXPECT_FALSE(Svc()->haveLatestReceived);
}

namespace
{
std::vector<uint8_t> g_serialized;
void Capture(QelSvcDecoder*, const void* bytes, uint64_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    g_serialized.insert(g_serialized.end(), p, p + length);
}
} // namespace

TEST_F(Scenario, DecoderActionsAreSerializedInOrder)
{
    Create("H264");
    g_serialized.clear();
    QelSvcDecoderRegisterSerializeBitstreamCallback(Svc(), Capture);
    const Bytes sps = Nal(Sps(), 0, 0);
    Send(1, 0, sps);
    // Code 0, the unit's 64-bit length and bytes, four flags, the sequence
    // number twice and the timestamp.
    ASSERT_EQ(g_serialized.size(), 4 + 8 + sps.size() + 4 + 4 + 4);
    uint32_t code = 99;
    uint64_t length = 0;
    memcpy(&code, g_serialized.data(), 4);
    memcpy(&length, g_serialized.data() + 4, 8);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(length, sps.size());
    EXPECT_EQ(Bytes(g_serialized.begin() + 12, g_serialized.begin() + 12 + sps.size()), sps);
    g_serialized.clear();
    Send(2, 0, Nal(0x68, 0, 0));
    Send(3, 0, Nal(0x65, 0, 1));
    // The intra slice is followed by the image request (1, layer 0) and the
    // display (3).
    ASSERT_GE(g_serialized.size(), 12u);
    const size_t tail = g_serialized.size() - 12;
    uint32_t last[3];
    memcpy(last, g_serialized.data() + tail, 12);
    EXPECT_EQ(last[0], 1u);
    EXPECT_EQ(last[1], 0u);
    EXPECT_EQ(last[2], 3u);
}
