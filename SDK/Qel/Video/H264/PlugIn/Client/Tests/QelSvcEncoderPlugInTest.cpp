// The encoder plug-in's instance: metadata tables, RTP timestamp steps,
// reconfiguration on a new size, FIR and NACK answers on the manual clock,
// the age filter, the frame queue, the packet overheads and the settings'
// edge cases.
#include <chrono>
#include <thread>

#include "QelSvcEncoderInternal.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264EncoderTesting.h"
#include "SvcEncoderTestSupport.h"

using namespace svcenctest;

namespace
{
class SvcEncoderPlugInTest : public EncoderFixture
{
  protected:
    void Script(const FrameScript& frame)
    {
        std::lock_guard<std::mutex> lock(ScriptedEncoder::Get().mutex);
        ScriptedEncoder::Get().frames.push_back(frame);
    }
    QelEncoder* Base() { return &instance->base; }
};

// Precedence and drop category by layer and the getter's temporal layer, FEC
// for temporal layers 0-1 of layers with FEC on.
TEST_F(SvcEncoderPlugInTest, MetadataFollowsLayerAndTemporalTables)
{
    struct Row
    {
        int32_t sourceType;
        uint32_t tId;
        uint8_t drop[2];
        uint32_t precedence[2];
        bool fec[2];
    };
    const Row rows[] = {
        {0, 1, {2, 3}, {1, 1}, {true, false}},  {0, 2, {3, 4}, {1, 0}, {false, false}},
        {0, 3, {5, 6}, {0, 0}, {false, false}}, {0, 0, {1, 1}, {2, 2}, {true, false}},
        {2, 2, {3, 3}, {1, 0}, {false, false}}, {2, 3, {5, 5}, {0, 0}, {false, false}},
    };
    for (const Row& row : rows)
    {
        Create("H264-SVC", 1, row.sourceType);
        EncodeOne();
        Host::Get().Reset();
        FrameScript frame;
        frame.tId = row.tId;
        Script(frame);
        EncodeOne();
        const std::vector<SentPacket> packets = Host::Get().Packets();
        ASSERT_EQ(2u, packets.size());
        for (uint32_t l = 0; l < 2; l++)
        {
            EXPECT_EQ(row.drop[l], packets[l].meta.dropCategory) << row.tId << " layer " << l;
            EXPECT_EQ(row.precedence[l], packets[l].meta.precedenceClass) << row.tId;
            EXPECT_EQ(row.fec[l], packets[l].meta.fec != 0) << row.tId;
            EXPECT_EQ(row.fec[l], packets[l].meta.fecEnd != 0) << row.tId;
            // Intra and temporal-layer-0 packets of SVC streams are cached.
            EXPECT_EQ(row.tId == 0, packets[l].meta.cache != 0) << row.tId;
            // The PACSI's temporal id is the NAL unit's, not the getter's.
            EXPECT_EQ(NalTemporalId(row.tId), Units(packets[l].payload)[0][3] >> 5);
        }
        Destroy();
    }
}

TEST_F(SvcEncoderPlugInTest, RtpTimestampStepFollowsElapsedTime)
{
    struct Row
    {
        int64_t elapsed;
        uint32_t step;
    };
    // First sample 1; 33,333,333 ns at 90 kHz is 3000 ticks, 33,300,000 ns
    // 2997; an equal or earlier time gives 1.
    const Row rows[] = {{5000000000, 1}, {5033333333, 3000}, {5066633333, 2997},
                        {5066633333, 1}, {5000000000, 1},    {5000000001, 1}};
    Create("H264");
    for (const Row& row : rows)
    {
        Host::Get().Reset();
        EncodeOne(64, 48, row.elapsed);
        const std::vector<SentPacket> packets = Host::Get().Packets();
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(row.step, packets[0].meta.timestampIncrement) << row.elapsed;
        EXPECT_EQ(row.elapsed, packets[0].meta.elapsedTime);
    }
}

TEST_F(SvcEncoderPlugInTest, NewSizeReconfiguresAndFlagsTheNextPacket)
{
    Create("H264");
    EncodeOne(640, 360);
    EXPECT_TRUE(Host::Get().Packets()[0].firstAfterChange);
    Host::Get().Reset();
    EncodeOne(640, 360);
    EXPECT_FALSE(Host::Get().Packets()[0].firstAfterChange);
    Host::Get().Reset();
    EncodeOne(1280, 720);
    const std::vector<SentPacket> packets = Host::Get().Packets();
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets[0].firstAfterChange);
    EXPECT_FALSE(packets.back().firstAfterChange && packets.size() > 1);
    EXPECT_EQ(1280u, QelH264SvcEncoderPlugInGetInputWidth(instance));
    EXPECT_EQ(720u, QelH264SvcEncoderPlugInGetInputHeight(instance));
    // An aspect ratio the encoder refuses drops the sample.
    Host::Get().Reset();
    const uint32_t encodes = ScriptedEncoder::Get().encodes;
    QelYuv420Image image;
    ASSERT_NE(MakeImage(&image, 1280, 720, 50), nullptr);
    EncodeSample(instance, &image, 1, 0, QelTimeSecs(9), QelTimeSecs(9), 0,
                 QelTimeGetCurrentMonotonicTime());
    QelYuv420ImageDestruct(&image);
    EXPECT_TRUE(Host::Get().Packets().empty());
    EXPECT_EQ(encodes, ScriptedEncoder::Get().encodes);
}

TEST_F(SvcEncoderPlugInTest, ExplicitSingleUnitModeDropsSvcSamples)
{
    Create("H264-SVC");
    EXPECT_FALSE(QelH264SvcEncoderPlugInSetPacketizationMode(instance, 2));
    EXPECT_EQ(-1, QelH264SvcEncoderPlugInGetPacketizationMode(instance));
    ASSERT_TRUE(QelH264SvcEncoderPlugInSetPacketizationMode(instance, 0));
    EncodeOne();
    EncodeOne();
    EXPECT_EQ(0u, ScriptedEncoder::Get().encodes);
    EXPECT_TRUE(Host::Get().Packets().empty());
    // Back to automatic: the intra request survived the dropped samples.
    ASSERT_TRUE(QelH264SvcEncoderPlugInSetPacketizationMode(instance, -1));
    EncodeOne();
    EXPECT_EQ((std::vector<uint32_t>{3, 3, 3}), ScriptedEncoder::Get().requests);
}

TEST_F(SvcEncoderPlugInTest, SingleUnitModeSendsLeadingUnitsSeparately)
{
    // An AVC stream switched to SVC packetising after SEIs were once sent:
    // here simply AVC with the automatic mode, which is single units.
    Create("H264-SVC");
    ASSERT_TRUE(QelH264SvcEncoderPlugInSetEncodingMode(instance, 2));
    EncodeOne();
    std::vector<uint8_t> types;
    for (const SentPacket& p : Host::Get().Packets())
        types.push_back(NalType(p.payload));
    // Two spatial layers' parameter sets (an SPS and two PPS each), then the
    // slices; no SEI (never sent in SVC mode before), no PACSI, no prefix.
    EXPECT_EQ((std::vector<uint8_t>{7, 8, 8, 15, 8, 8, 5, 20}), types);
}

TEST_F(SvcEncoderPlugInTest, EncoderErrorForcesTheNextFrameIntra)
{
    Create("H264-SVC", 2);
    EncodeOne();
    FrameScript failing;
    failing.status = QEL_H264_STATUS_GeneralError;
    Script(failing);
    EncodeOne();
    EncodeOne();
    EXPECT_EQ((std::vector<uint32_t>{3, 3, 3}), ScriptedEncoder::Get().requests);
    EncodeOne();
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0}), ScriptedEncoder::Get().requests);
    EXPECT_EQ(2u, QelH264SvcEncoderPlugInGetIFramesSent(instance));
}

TEST_F(SvcEncoderPlugInTest, FirAndNackAnswersOnTheManualClock)
{
    Create("H264-SVC");
    QelEncoder* base = Base();
    EXPECT_FALSE(base->plugIn->processNack(base, 1)); // the first frame is intra
    EncodeOne();
    EXPECT_TRUE(base->plugIn->processNack(base, 1));
    // Within a second of the intra frame a FIR is ignored.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(500));
    base->plugIn->processFir(base);
    EXPECT_TRUE(base->plugIn->processNack(base, 1));
    EncodeOne();
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0}), ScriptedEncoder::Get().requests);
    // After a second without one it sets the request.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(1100));
    base->plugIn->processFir(base);
    EXPECT_FALSE(base->plugIn->processNack(base, 1));
    EncodeOne();
    EXPECT_EQ((std::vector<uint32_t>{3, 3, 3}), ScriptedEncoder::Get().requests);
    // Reset re-requests an intra frame whatever the rate.
    base->plugIn->reset(base);
    EXPECT_FALSE(base->plugIn->processNack(base, 1));
}

// An AVC-only peer decodes the base layer alone: an operating mode asking
// for spatial layers leaves that stream at one layer of the full size.
TEST_F(SvcEncoderPlugInTest, AvcStreamKeepsOneLayerUnderAnyOperatingMode)
{
    struct
    {
        const char* name;
        uint32_t scalability;
        uint32_t layers;
    } const rows[] = {{"H264", 1, 1}, {"H264", 2, 1}, {"H264-SVC", 1, 2}, {"H264-SVC", 2, 3}};
    for (const auto& r : rows)
    {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.scalability));
        Create(r.name);
        EncodeOne(640, 360);
        QelOperatingMode mode;
        QelOperatingModeConstruct(&mode);
        mode.scalability = r.scalability;
        ASSERT_TRUE(QelH264SvcEncoderPlugInSetOperatingMode(instance, &mode));
        EXPECT_EQ(QelH264SvcEncoderPlugInGetNumSLyrs(instance), r.layers);
        QelH264EncCfg cfg;
        QelH264SvcEncoderPlugInGetEncCfg(instance, &cfg);
        EXPECT_EQ(cfg.width, 640u);
        QelH264EncCfgDestruct(&cfg);
        Destroy();
    }
}

TEST_F(SvcEncoderPlugInTest, AgeFilterSmoothsQueueingAge)
{
    Create("H264");
    // Frames that each waited 100 ms: 10, 19, 27, 34, 40, 46 ms.
    const int32_t expected[] = {10, 19, 27, 34, 40, 46};
    const bool encoded[] = {true, true, true, true, true, false};
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    for (int i = 0; i < 6; i++)
    {
        EXPECT_EQ(encoded[i], QelSvcEncoderPassesAgeFilter_(instance, now, now - QelTimeMsecs(100)))
            << i;
        EXPECT_EQ(expected[i], instance->averageFrameAge) << i;
    }
    // Mode 2 encodes unconditionally and leaves the average alone.
    ASSERT_TRUE(QelH264SvcEncoderPlugInSetAgeBasedEncoding(instance, 2));
    EXPECT_TRUE(QelSvcEncoderPassesAgeFilter_(instance, now, now - QelTimeSecs(1)));
    EXPECT_EQ(46, instance->averageFrameAge);
}

TEST_F(SvcEncoderPlugInTest, QueueHoldsTwoAndStopFreesTheRest)
{
    Create("H264");
    QelH264SvcEncoderPlugInSetSynchronous(instance, false);
    QelYuv420Image image;
    ASSERT_NE(MakeImage(&image, 64, 48, 80), nullptr);
    QelVideoFrame frame;
    ASSERT_NE(QelVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, QelMallocAllocatorGet()), nullptr);
    ScriptedEncoder& scripted = ScriptedEncoder::Get();
    scripted.CloseGate();
    EXPECT_TRUE(Base()->plugIn->encode(Base(), QelVideoFrameGetBase(&frame)));
    {
        std::unique_lock<std::mutex> lock(scripted.mutex);
        ASSERT_TRUE(scripted.gate.wait_for(lock, std::chrono::seconds(20),
                                           [&] { return scripted.waitingAtGate == 1; }))
            << "the encoder thread never reached the gate";
    }
    EXPECT_TRUE(Base()->plugIn->encode(Base(), QelVideoFrameGetBase(&frame)));
    EXPECT_TRUE(Base()->plugIn->encode(Base(), QelVideoFrameGetBase(&frame)));
    EXPECT_EQ(2u, QelQueueSize(&instance->frameQueue));
    std::thread stopper([&] { Base()->plugIn->stop(Base()); });
    while (!QelQueueIsStopped(&instance->frameQueue))
        std::this_thread::yield();
    scripted.OpenGate();
    stopper.join();
    EXPECT_EQ(1u, scripted.encodes);
    EXPECT_FALSE(Base()->plugIn->encode(Base(), QelVideoFrameGetBase(&frame)));
    QelVideoFrameDestruct(&frame);
    QelYuv420ImageDestruct(&image);
}

TEST_F(SvcEncoderPlugInTest, LeakyBucketEmptiesAnApplicationSourcesQueue)
{
    Create("H264", 1, 2);
    QelH264SvcEncoderPlugInSetSynchronous(instance, false);
    QelYuv420Image image;
    ASSERT_NE(MakeImage(&image, 64, 48, 80), nullptr);
    QelVideoFrame frame;
    ASSERT_NE(QelVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, QelMallocAllocatorGet()), nullptr);
    Base()->plugIn->processLeakyBucketThresholdNotification(Base(), true);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(Base()->plugIn->encode(Base(), QelVideoFrameGetBase(&frame)));
    EXPECT_EQ(0u, QelQueueSize(&instance->frameQueue));
    Base()->plugIn->stop(Base());
    EXPECT_EQ(0u, ScriptedEncoder::Get().encodes);
    QelVideoFrameDestruct(&frame);
    QelYuv420ImageDestruct(&image);
}

TEST_F(SvcEncoderPlugInTest, RefusedPacketsGiveNoOverheadInsteadOfAWrappedOne)
{
    Create("H264-SVC");
    EncodeOne();
    // Sent counts the whole payloads, produced only the slices: the leading
    // units and the STAP-A headers are the overhead.
    instance->payloadBytes = 1000;
    instance->sentBytes = 1300;
    EXPECT_EQ(2400u, GetActualPacketOverhead(instance));
    EXPECT_EQ(0u, instance->sentBytes);
    Host::Get().refuse = true;
    EncodeOne();
    // Nothing left: the counters were reset by the encode's own query, so
    // compare with a fresh pair as the sender would leave it.
    instance->payloadBytes = 600;
    instance->sentBytes = 0;
    EXPECT_EQ(0u, GetActualPacketOverhead(instance));
}

TEST_F(SvcEncoderPlugInTest, SlotsAnswerAsTheTableSays)
{
    Create("H264-SVC");
    QelEncoder* base = Base();
    base->plugIn->setTargetBitRate(base, 99999);
    EXPECT_EQ(99u, QelH264EncoderGetRate(&instance->encoder));
    EXPECT_EQ(99000u, instance->pace.targetBitRate);
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    base->plugIn->getBitRateRange(base, &minimum, &maximum);
    EXPECT_EQ(50000u, minimum);
    EXPECT_EQ(100000000u, maximum);
    EXPECT_EQ(3u, base->plugIn->getVersion(base));
    EXPECT_EQ(0u, base->plugIn->getInputFrameRate(base));
    for (int i = 0; i < 3; i++)
    {
        EncodeOne(640, 480);
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(33));
    }
    EXPECT_EQ(30u, base->plugIn->getInputFrameRate(base));
    EXPECT_EQ(320000u, base->plugIn->getNominalBitRate(base));
    EXPECT_EQ(950000u, base->plugIn->getPreferredBitRate(base));
    // QP 30 of the base layer: quality 2.
    EXPECT_EQ(2u, base->plugIn->getEncodedQuality(base));
    QelVector_QelMediaFormat formats;
    QelVector_QelMediaFormatConstructDefault(&formats, QelMallocAllocatorGet());
    EXPECT_TRUE(base->plugIn->mediaFormat(base, &formats));
    ASSERT_EQ(24u, QelVector_QelMediaFormatSize(&formats));
    EXPECT_EQ(QelVideoFrameGetYuv420FourCC(),
              QelMediaFormatToFourCC(QelVector_QelMediaFormatAt(&formats, 0)));
    EXPECT_EQ(QelVideoFrameGetYuv420FourCC(),
              QelMediaFormatToFourCC(QelVector_QelMediaFormatAt(&formats, 23)));
    QelVector_QelMediaFormatDestruct(&formats);
}

TEST_F(SvcEncoderPlugInTest, SettingsKeepTheirLimits)
{
    Create("H264-SVC");
    EXPECT_TRUE(QelH264SvcEncoderPlugInSetCpuProfile(instance, 2));
    EXPECT_EQ(2u, QelH264SvcEncoderPlugInGetCpuProfile(instance));
    EXPECT_TRUE(QelH264SvcEncoderPlugInSetCpuProfile(instance, 4));
    EXPECT_EQ(2u, QelH264SvcEncoderPlugInGetCpuProfile(instance));
    EXPECT_TRUE(QelH264SvcEncoderPlugInSetCpuProfile(instance, 7));
    EXPECT_EQ(1u, QelH264SvcEncoderPlugInGetCpuProfile(instance));
    EXPECT_FALSE(QelH264SvcEncoderPlugInSetFec(instance, 3, true));
    EXPECT_FALSE(QelH264SvcEncoderPlugInSetArbitrarySliceOrder(instance, 3, true));
    EXPECT_EQ(0, QelH264SvcEncoderPlugInGetFec(instance, 3));
    EXPECT_TRUE(QelH264SvcEncoderPlugInTemporalSetSearchRange(instance, 0, 2, 12));
    EXPECT_EQ(12u, QelH264SvcEncoderPlugInTemporalGetSearchRange(instance, 0, 2));
    EXPECT_EQ(12u, instance->encoder.sLyrCfg[0].tLyrCfg[2].meCfg.basic.searchRangeY);
    const uint32_t step = QelH264SvcEncoderPlugInGetBkgRefreshQpStep(instance);
    EXPECT_TRUE(QelH264SvcEncoderPlugInSetBkgRefresh(instance, 20, step + 1));
    EXPECT_EQ(20u, QelH264SvcEncoderPlugInGetBkgRefreshMinQp(instance));
    EXPECT_EQ(step + 1, QelH264SvcEncoderPlugInGetBkgRefreshQpStep(instance));
    EXPECT_TRUE(QelH264SvcEncoderPlugInTemporalSetIntra4x4(instance, 1, 3, false));
    EXPECT_FALSE(QelH264SvcEncoderPlugInTemporalGetIntra4x4(instance, 1, 3));
    EXPECT_FALSE(QelH264SvcEncoderPlugInTemporalSetSquareBlockMode(instance, 3, 0, true));
    EXPECT_FALSE(QelH264SvcEncoderPlugInTemporalSetSquareBlockMode(instance, 0, 4, true));
    EXPECT_TRUE(QelH264SvcEncoderPlugInSpatialSetQp(instance, 1, 20, 40));
    EXPECT_EQ(20u, QelH264SvcEncoderPlugInSpatialGetQpMin(instance, 1));
    EXPECT_EQ(40u, QelH264SvcEncoderPlugInSpatialGetQpMax(instance, 1));
}
std::vector<uint32_t> g_gdSignals;
std::vector<QelH264SvcEncodedFrameStats> g_stats;

// Graceful degradation goes to the application's callback while PACE has
// none, and moves PACE's smallest point once it has one; every encoded frame
// reports its statistics.
TEST_F(SvcEncoderPlugInTest, GracefulDegradationAndFrameStatistics)
{
    Create("H264-SVC");
    g_gdSignals.clear();
    g_stats.clear();
    QelH264SvcEncoderPlugInSetGdCallback(
        instance, [](const void* info, void*)
        { g_gdSignals.push_back(*static_cast<const uint32_t*>(info)); });
    QelH264SvcEncoderPlugInSetFrameCallback(
        instance, [](QelH264SvcEncoderPlugIn*, const QelH264SvcEncodedFrameStats* stats)
        { g_stats.push_back(*stats); });
    QelH264EncoderSignalGdForTesting(&instance->encoder, 1);
    EXPECT_EQ((std::vector<uint32_t>{1}), g_gdSignals);
    QelH264SvcEncoderPlugInPaceSetCapability(instance, 1280, 720, 30);
    QelH264SvcEncoderPlugInPaceSetCallback(instance, [](void*, QelPaceEncoderConfig*) {});
    QelH264EncoderSignalGdForTesting(&instance->encoder, 1);
    EXPECT_EQ(1u, g_gdSignals.size());
    EXPECT_EQ(1u, instance->pace.minPointIndex);

    EncodeOne();
    FrameScript frame;
    frame.tId = 2;
    frame.skipped = true;
    Script(frame);
    EncodeOne();
    ASSERT_EQ(2u, g_stats.size());
    EXPECT_EQ(30, QelH264SvcEncodedFrameStatsGetQp(&g_stats[0], 0));
    EXPECT_EQ(31, QelH264SvcEncodedFrameStatsGetQp(&g_stats[0], 1));
    EXPECT_FALSE(QelH264SvcEncodedFrameStatsWasSkipped(&g_stats[0], 0));
    EXPECT_EQ(2u, QelH264SvcEncodedFrameStatsGetNumSLyrs(&g_stats[0]));
    EXPECT_TRUE(QelH264SvcEncodedFrameStatsWasSkipped(&g_stats[1], 1));
    EXPECT_EQ(2u, QelH264SvcEncodedFrameStatsGetTemporalLayer(&g_stats[1]));
    // A frame of a higher temporal layer leaves the last layer-0 QP.
    EXPECT_EQ(0, QelH264SvcEncodedFrameStatsGetQp(&g_stats[1], 0));
}
} // namespace
