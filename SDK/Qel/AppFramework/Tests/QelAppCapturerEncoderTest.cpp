// Encoder configuration, pace reports and CPU recommendations, on encoder
// plug-in instances over the real encoder.
#include <gtest/gtest.h>

#include <vector>

#include "QelAppCapturerVideoTestSupport.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Video/Common/QelEncoderTuning.h"

namespace
{

using qeltest::FourCc;
using qeltest::kInterval30;

// Runs a capturer and an encoder plug-in through setup, pace reports and CPU recommendations, then
// compares the encoder's settings, the downsampling pairs and the recorded encode reports with
// tables of expected values. WithEncoder builds the usual starting state, while Resolution and
// FrameRate build pace reports that carry a single change each. A report or recommendation alters
// the capturer's bandwidth or CPU state, the two combine into one effective pair, and an accepted
// change shows up in encodeReports. Tests that need fresh state per row destruct the capturer at
// the end of the row and clear constructed_ before building the next one.
class QelAppCapturerEncoderTest : public qeltest::CapturerVideoTest
{
  public:
    // Public because the callback reaches it through a QelAppCapturerEncoderTest pointer: a test
    // body belongs to a derived class, which may not use a protected member through a pointer to
    // its base.
    std::vector<bool> shares_; // the encoder-config callback's flag, per call

  protected:
    // A capturer with a 1280x720 camera at 30 and a configured encoder.
    QelVideoCapturerInfo* WithEncoder(uint32_t encodeRate = 30)
    {
        QelAppCapturer* c = Construct(27648000);
        c->encoderThreadBudget = 5;
        EXPECT_TRUE(QelAppCapturerSetCamera(
            c, Camera("cam", {{FourCc("YUYV"), 1280, 720, kInterval30}}), nullptr, false));
        QelVideoCapturerInfo* info = Info();
        // Set before ConfigureVideoEncoder, which copies the rate into configuredEncodeRate; the
        // halving test relies on the two being equal.
        info->encodeRate = encodeRate;
        info->encoder = Encoder();
        ConfigureVideoEncoder(c, info->encoder, 0, info->cropWidth * info->cropHeight);
        return info;
    }
    // The default current height is that of the 720-line camera, so the report is taken as being
    // about the picture now encoded. Any other value makes OnPaceInfo ignore it.
    QelPaceEncoderConfig Resolution(uint32_t height, uint32_t current = 720)
    {
        QelPaceEncoderConfig p;
        QelPaceEncoderConfigConstruct(&p);
        p.resolutionChanged = 1;
        p.height = height;
        p.currentHeight = current;
        return p;
    }
    QelPaceEncoderConfig FrameRate(uint32_t rate)
    {
        QelPaceEncoderConfig p;
        QelPaceEncoderConfigConstruct(&p);
        p.frameRateChanged = 1;
        p.frameRate = rate;
        return p;
    }
};

TEST_F(QelAppCapturerEncoderTest, ThreadsByPixelCountWithinTheBudget)
{
    struct
    {
        // 1280x720 gets three threads unless the budget is smaller, as in the second row, where 2
        // caps it. 640x360 gets two and 320x180 one. Kind 2 gets two although its pixel count is
        // 0.
        uint32_t kind, w, h, budget, threads;
    } const rows[] = {
        {0, 1280, 720, 5, 3}, {0, 1280, 720, 2, 2}, {0, 640, 360, 5, 2},
        {0, 320, 180, 5, 1},  {2, 0, 0, 5, 2}, // a share
    };
    QelAppCapturer* c = Construct(27648000);
    QelVideoCapturerInfo info = {};
    // Attaching the record as external video gives the capturer a video source without a camera.
    // The record lives on this test's stack, so it has to be detached again before the test
    // returns.
    c->externalVideo = &info;
    QelAppCapturerRegisterEncoderConfigCallback_(
        c,
        [](QelAppCapturer*, QelEncoder*, bool isApplication, void* self)
        {
            // A void pointer has to be cast back to the type it was made from, here the base
            // fixture; the step down to this class comes after that.
            auto* base = static_cast<qeltest::CapturerVideoTest*>(self);
            static_cast<QelAppCapturerEncoderTest*>(base)->shares_.push_back(isApplication);
        });
    for (const auto& r : rows)
    {
        c->encoderThreadBudget = r.budget;
        info.cropWidth = r.w;
        info.cropHeight = r.h;
        info.encodeRate = 30;
        // The 1 is a marker: a video encoder overwrites it with 30, and a share leaves it
        // standing.
        info.configuredEncodeRate = 1;
        QelEncoder* e = Encoder();
        auto* svc = QelEncoderCastToH264SvcEncoderPlugIn(e);
        // Switched on beforehand so that the check below can tell a filter that was turned off for
        // a share from one that was never on.
        QelH264SvcEncoderPlugInSetTemporalFilter(svc, true);
        ConfigureVideoEncoder(c, e, r.kind, r.w * r.h);
        EXPECT_EQ(QelH264SvcEncoderPlugInGetMaxThreads(svc), r.threads) << r.w << " " << r.budget;
        // Profile 2 is set first; a video encoder then takes the capturer's
        // operating mode (Med/Med/Med), which brings its own profile, 1.
        EXPECT_EQ(QelH264SvcEncoderPlugInGetCpuProfile(svc), r.kind == 2 ? 2u : 1u);
        // Shares keep no source record and run without the temporal filter.
        EXPECT_EQ(info.configuredEncodeRate, r.kind == 2 ? 1u : 30u);
        EXPECT_EQ(QelH264SvcEncoderPlugInGetTemporalFilter(svc), r.kind != 2);
    }
    // One callback per configured encoder, in row order; just the last row is a share.
    EXPECT_EQ(shares_, (std::vector<bool>{false, false, false, false, true}));
    c->externalVideo = nullptr;
}

TEST_F(QelAppCapturerEncoderTest, PaceHeightsChooseTheDownsampling)
{
    struct
    {
        // 540 of 720 lines is 3/4, so 1280 becomes 960. 400 lies below that step and gives 1/2, so
        // 640. 650 lies above it and keeps the full size, which changes nothing and so sends no
        // encode report.
        uint32_t height;
        bool limitEnabled;
        uint32_t num, den; // the effective pair after the report
        uint32_t width;    // of the encode report (0: none)
    } const rows[] = {
        {540, true, 3, 4, 960},
        {400, true, 1, 2, 640},
        {650, true, 1, 1, 0},
        // With the bandwidth limit off, requests only log.
        {540, false, 1, 1, 0},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.height);
        QelVideoCapturerInfo* info = WithEncoder();
        QelAppCapturer* c = info->capturer;
        c->bwVideoLimitEnabled = r.limitEnabled;
        // Drops whatever the setup reported, so that the counts below cover the pace report alone.
        encodeReports.clear();
        qeltest::LogCapture log("QelAppFramework", {QEL_LOG_LEVEL_INFO});
        QelPaceEncoderConfig p = Resolution(r.height);
        OnPaceInfo(c, &p);
        EXPECT_EQ(c->effectiveDownsampling[0], r.num);
        EXPECT_EQ(c->effectiveDownsampling[1], r.den);
        // Bit 0x02 is set while the pace report keeps the size reduced; a halved rate uses 0x08
        // instead, as the next test shows.
        EXPECT_EQ(c->downsamplingModes, r.num == r.den ? 0u : 0x02u);
        if (r.width != 0)
        {
            ASSERT_EQ(encodeReports.size(), 1u);
            EXPECT_EQ(encodeReports[0].encodeWidth, r.width);
        }
        else
        {
            EXPECT_TRUE(encodeReports.empty());
        }
        EXPECT_EQ(log.Contains("Application is configured to ignore downsampling"),
                  !r.limitEnabled);
        // A report on another size than the one encoded stops there.
        p = Resolution(360, 700);
        OnPaceInfo(c, &p);
        EXPECT_EQ(c->effectiveDownsampling[0], r.num);
        QelAppCapturerDestruct(c);
        constructed_ = false;
    }
}

TEST_F(QelAppCapturerEncoderTest, BandwidthHalvingAndRecovery)
{
    struct
    {
        // 15 is half of 30 and halves the rate, while 20 is still above half and does not. The
        // last row suggests 7, which is 15 / 2 in integers, yet a source configured at 15 is not
        // halved further.
        uint32_t rate; // configured and encode rate
        uint32_t suggested;
        bool halved;
    } const rows[] = {{30, 15, true}, {30, 20, false}, {15, 7, false}};
    for (const auto& r : rows)
    {
        // Packs both numbers into one trace value: 30 and 15 read as 3015.
        SCOPED_TRACE(r.rate * 100 + r.suggested);
        QelVideoCapturerInfo* info = WithEncoder(r.rate);
        ASSERT_EQ(info->configuredEncodeRate, r.rate);
        encodeReports.clear();
        QelPaceEncoderConfig p = FrameRate(r.suggested);
        OnPaceInfo(info->capturer, &p);
        EXPECT_EQ(info->bandwidthHalved != 0, r.halved);
        if (r.halved)
        {
            ASSERT_EQ(encodeReports.size(), 1u);
            EXPECT_EQ(encodeReports[0].encodeRate, r.rate / 2);
            EXPECT_EQ(info->capturer->downsamplingModes, 0x08u);
            // The recovery report at the configured rate gives the full rate back.
            p = FrameRate(r.rate);
            OnPaceInfo(info->capturer, &p);
            EXPECT_EQ(info->bandwidthHalved, 0);
            EXPECT_EQ(info->capturer->downsamplingModes, 0u);
            ASSERT_EQ(encodeReports.size(), 2u);
            EXPECT_EQ(encodeReports[1].encodeRate, r.rate);
        }
        QelAppCapturerDestruct(info->capturer);
        constructed_ = false;
    }
}

TEST_F(QelAppCapturerEncoderTest, PaceMinimumBitRateSetsTheBaseLayer)
{
    struct
    {
        // The minimum is in bits per second and the layer rate in kbps, so 200000 becomes 200.
        // 50000 would be 50, below the 93 the layer has without a minimum, so 93 stays, but
        // automatic control is still on. A minimum of 0 turns it off.
        uint32_t minimum;
        uint32_t kbps;
        bool automatic;
    } const rows[] = {{0, 93, false}, {200000, 200, true}, {50000, 93, true}};
    // One encoder serves all rows, so the last row also shows that the 200 of the row before it is
    // not kept.
    QelVideoCapturerInfo* info = WithEncoder();
    auto* svc = QelEncoderCastToH264SvcEncoderPlugIn(info->encoder);
    for (const auto& r : rows)
    {
        QelPaceEncoderConfig p;
        QelPaceEncoderConfigConstruct(&p);
        p.bitRateRangeChanged = 1;
        p.minimumBitRate = r.minimum;
        OnPaceInfo(info->capturer, &p);
        QelH264EncCfg cfg;
        QelH264SvcEncoderPlugInGetEncCfg(svc, &cfg);
        QelH264EncSLyrCfg layers[QEL_H264_ENC_MAX_SLYRS];
        QelH264SvcEncoderPlugInGetSLyrCfg(svc, layers);
        EXPECT_EQ(QelH264EncSLyrCfgGetMaxTargetLayerRate(&layers[0]), r.kbps) << r.minimum;
        // Automatic control has to agree in two places: the rate controller of the base layer and
        // the encoder's global settings.
        EXPECT_EQ(QelRateControllerGetAutomaticMinMaxQpControl(QelH264EncQLyrCfgGetRateController(
                      QelH264EncSLyrCfgGetEncQLyrCfg(&layers[0], 0))),
                  r.automatic);
        EXPECT_EQ(cfg.gd.automaticParameterControl != 0, r.automatic);
        // Destructs as many layer configurations as the plug-in has layers, not the whole array.
        for (uint32_t s = 0; s < QelH264SvcEncoderPlugInGetNumSLyrs(svc); ++s)
            QelH264EncSLyrCfgDestruct(&layers[s]);
        QelH264EncCfgDestruct(&cfg);
    }
}

TEST_F(QelAppCapturerEncoderTest, CpuActions)
{
    struct
    {
        const char* name;
        // A value of 4 stands for the pair 3/4; 1 gives 1/1, set through the numerator below.
        uint32_t bandwidthDen; // bandwidth pair 3/den when not 1
        uint32_t frameDivider;
        uint8_t bandwidthHalved;
        uint32_t cpuBefore[2];
        // Actions 1 to 3 reduce (half rate, 3/4, 1/2), 4 and 5 restore the full rate and the full
        // resolution, and 6 steps up from 1/2 to 3/4.
        uint32_t action;
        // True when the action changed something. Restoring what is already full, or reducing on
        // top of a bandwidth reduction of the same kind, returns false and leaves the CPU state as
        // it was.
        bool result;
        uint32_t cpuAfter[2];
        uint8_t cpuHalved;
        // Follows from both pairs: a refused CPU action under bandwidth 3/4 still yields 1280 x 3
        // / 4 = 960.
        uint32_t width; // of the effective encode size
    } const rows[] = {
        {"halve the rate", 1, 1, 0, {1, 1}, 1, true, {1, 1}, 1, 1280},
        {"not while bandwidth-halved", 1, 1, 1, {1, 1}, 1, false, {1, 1}, 0, 1280},
        {"not while thinned", 1, 2, 0, {1, 1}, 1, false, {1, 1}, 0, 1280},
        {"3/4", 1, 1, 0, {1, 1}, 2, true, {3, 4}, 0, 960},
        {"no 3/4 under bandwidth downsampling", 4, 1, 0, {1, 1}, 2, false, {1, 1}, 0, 960},
        {"1/2", 1, 1, 0, {1, 1}, 3, true, {1, 2}, 0, 640},
        {"no 1/2 under bandwidth downsampling", 4, 1, 0, {1, 1}, 3, false, {1, 1}, 0, 960},
        {"full rate", 1, 1, 0, {1, 1}, 4, false, {1, 1}, 0, 1280},
        {"full resolution", 1, 1, 0, {1, 2}, 5, true, {1, 1}, 0, 1280},
        {"full resolution again", 1, 1, 0, {1, 1}, 5, false, {1, 1}, 0, 1280},
        {"back up to 3/4", 1, 1, 0, {1, 2}, 6, true, {3, 4}, 0, 960},
        {"unknown", 1, 1, 0, {1, 1}, 7, false, {1, 1}, 0, 1280},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        QelVideoCapturerInfo* info = WithEncoder();
        QelAppCapturer* c = info->capturer;
        c->bandwidthDownsampling[0] = r.bandwidthDen == 1 ? 1 : 3;
        c->bandwidthDownsampling[1] = r.bandwidthDen;
        c->cpuDownsampling[0] = r.cpuBefore[0];
        c->cpuDownsampling[1] = r.cpuBefore[1];
        // The pairs above were written directly, so the effective pair has to be worked out again
        // before the action is tried.
        SetDownsamplingLevel(c);
        info->frameDivider = r.frameDivider;
        info->bandwidthHalved = r.bandwidthHalved;
        EXPECT_EQ(QelAppCapturerSetCpuChangeEncodeRecommendation(c, r.action), r.result);
        EXPECT_EQ(c->cpuDownsampling[0], r.cpuAfter[0]);
        EXPECT_EQ(c->cpuDownsampling[1], r.cpuAfter[1]);
        EXPECT_EQ(info->cpuHalved, r.cpuHalved);
        // Asks for the current parameters instead of reading encodeReports, since the refused rows
        // need a width to check as well.
        QelAppCapturerVideoEncodeChangeParams p = {};
        QelAppCapturerGetVideoEncodeChangeParams(c, &p);
        EXPECT_EQ(p.encodeWidth, r.width);
        QelAppCapturerDestruct(c);
        constructed_ = false;
    }
    // Full rate after a halving reports it.
    QelVideoCapturerInfo* info = WithEncoder();
    EXPECT_TRUE(QelAppCapturerSetCpuChangeEncodeRecommendation(info->capturer, 1));
    EXPECT_EQ(encodeReports.back().encodeRate, 15u);
    EXPECT_TRUE(QelAppCapturerSetCpuChangeEncodeRecommendation(info->capturer, 4));
    EXPECT_EQ(encodeReports.back().encodeRate, 30u);
    // Without a capturer the recommendation is refused.
    EXPECT_FALSE(QelAppCapturerSetCpuChangeEncodeRecommendation(nullptr, 1));
}

} // namespace
