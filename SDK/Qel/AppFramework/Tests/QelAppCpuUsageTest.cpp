// CPU-usage adaptation on a real renderer (Xvfb's GLX; the application
// renders, so no scene thread reports sizes behind the test's back): the
// thresholds, the smoothing, the cuts of the show parameters and the send
// test; the resource check's ladder and bandwidth average with the time
// given by the test; and, end to end on loopback, the show parameters the
// router's own server side decodes while a scripted usage walks the ladder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Network/QelNetworkTesting.h"
#include "Platform/Window/QelWindowTesting.h"
#include "QelAppFramework.h"
#include "QelAppParticipantTestSupport.h"
#include "QelAppRenderer.h"
#include "QelAppRendererMedia.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Ui/Tests/QelGlTestFixture.h"
#include "Tests/Peers/Router/RouterPeer.h"

namespace
{

QelAllocator* Malloc()
{
    return QelMallocAllocatorGet();
}

// Collects the framework's lines from fatal down to debug as bare message text, so that CountEqual
// can compare whole messages. It must exist before the call whose output is checked.
qeltest::LogCapture Capture()
{
    return qeltest::LogCapture({"QelAppFramework"},
                               qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                               qeltest::LogCapture::kMessage);
}

// The part of a slot's show parameters that the cuts change, comparable as one value.
struct Size
{
    uint32_t width, height, frameRate;
    bool operator==(const Size&) const = default;
};

// Lets a failed comparison print as 640x360@30 instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Size& s)
{
    return out << s.width << "x" << s.height << "@" << s.frameRate;
}

// Holds one renderer, the reports it makes through the usage callback, and helpers that write its
// slots and ladder state directly. A test calls Make first; the other helpers work on the renderer
// that it constructs.
class CpuUsageTest : public qelui::GlTest
{
  protected:
    void SetUp() override
    {
        GlTest::SetUp();
        if (IsSkipped())
            return;
        QelWindowVirtualReset();
        QelAppFrameworkLogInit();
        QelAppRenderer2dLayoutOptionsConstruct(&options_, 16, 9, 30, 0, true, true, false);
    }
    void TearDown() override
    {
        // The renderer goes before the base takes down the GL side it was built on. The flag is
        // also cleared by a test that destructs the renderer itself, so it is not destructed
        // twice.
        if (made_)
            QelAppRendererDestruct(&r_);
        made_ = false;
        GlTest::TearDown();
    }

    // Constructs the 640x360 renderer with a fixed processor description instead of the host's
    // own, so that the thresholds do not depend on the machine. Returns false when construction
    // fails, and then no callback is registered and TearDown leaves the renderer alone.
    bool Make(QelAppParticipant* participant = nullptr)
    {
        // Four bytes for each of 640 x 360 pixels, 921600 in all. It is a member because the read
        // parameters carry a pointer into it, and it has to outlive this call.
        buffer_.assign(640 * 360 * 4, 0);
        const QelAppRendererGlReadParams read = {
            1, 1, uint32_t(buffer_.size()), buffer_.data(), nullptr, nullptr};
        QelResourceMonitor monitor;
        QelResourceMonitorConstruct(&monitor);
        // Four processors and a score of 10000 are just enough for the quad-core thresholds, high
        // 90 and low 85, on which the ladder tests count.
        monitor.numProcessors = 4;
        monitor.ratingNumerator = 10000;
        monitor.ratingDenominator = float(4 * QelProcessorGetSpeed());
        made_ = QelAppRendererConstruct(&r_, 640, 360, QEL_APP_RENDERER_MODE_EXTERNAL, &options_, 9,
                                        -1, &monitor, nullptr, nullptr, participant, &read, this,
                                        false, false, Malloc()) != nullptr;
        QelResourceMonitorDestruct(&monitor);
        if (made_)
            QelAppRendererRegisterCpuUsageChangeCallback(&r_, OnCpuUsage);
        return made_;
    }

    // The video area shows n streams of the alternate range.
    void Windows(uint32_t n)
    {
        // Both ends of the range change under the lock, so a reader that holds it sees a
        // consistent pair. The end is exclusive: n = 2 shows streams 0 and 1, and n = 0 shows
        // none.
        QelMutexLocker lock(&r_.sourceMutex);
        r_.altRangeBegin = 0;
        r_.altRangeEnd = n;
    }
    // Writes what is about to be requested for slot i. The default pixel rate and bandwidth are
    // not zero because a zero in one slot makes the send test reject the whole pass.
    void Slot(uint32_t i, Size s, uint32_t pixelRate = 2000000, uint32_t bandwidth = 400000)
    {
        QelShowParameters* p = &r_.slotShowParams[i];
        QelShowParametersSetWindowSize(p, s.width, s.height);
        QelShowParametersSetFrameRate(p, s.frameRate);
        QelShowParametersSetPixelRate(p, pixelRate);
        QelShowParametersSetBandwidth(p, bandwidth);
    }
    // Reads back the window size and frame rate only; pixel rate and bandwidth are checked
    // separately where they matter.
    Size SlotSize(uint32_t i) const
    {
        const QelShowParameters& p = r_.slotShowParams[i];
        return {p.windowWidth, p.windowHeight, p.frameRate};
    }
    // The ladder as one line: state/level, high, wait and very-low counts,
    // the decode cuts, the stream cuts and the encode flags.
    std::string Ladder() const
    {
        // For example "2/2 h2 w0 v0 d4,0,0,0,0 s0,0 e000" is state 2 at level 2 after two high
        // readings, with four streams cut to 30 and no encode flag set. Comparing the whole line
        // also catches a counter that moved when it should not have.
        std::ostringstream s;
        s << r_.cpuUsageState << "/" << r_.cpuUsageAction << " h" << r_.highCount << " w"
          << r_.waitCount << " v" << r_.veryLowIncreases << " d" << r_.cut30 << "," << r_.cut15
          << "," << r_.cut7 << "," << r_.cutRes34 << "," << r_.cutRes12 << " s" << r_.cpuCutStreams1
          << "," << r_.cpuCutStreams2 << " e" << r_.encodeFpsHalved << r_.encodeRes34
          << r_.encodeRes12;
        return s.str();
    }

    // Plays the application: returning the action's number says that it was carried out, and 0
    // refuses it. The numbers are gathered in order, separated by spaces, so "1 2 3" means three
    // actions were offered.
    static int32_t OnCpuUsage(QelAppRenderer*, const QelAppCpuUsageImpactInfo* info, void* data)
    {
        auto* t = static_cast<CpuUsageTest*>(data);
        t->calls_ += (t->calls_.empty() ? "" : " ") + std::to_string(info->action);
        t->reports_.push_back(*info);
        return t->accept_ ? int32_t(info->action) : 0;
    }

    QelAppRenderer2dLayoutOptions options_;
    QelAppRenderer r_;
    bool made_ = false;
    std::vector<uint8_t> buffer_;
    // Whether the callback carries out what it is offered; the ladder cases switch it to show what
    // a refusal does.
    bool accept_ = true;
    std::string calls_;
    std::vector<QelAppCpuUsageImpactInfo> reports_;
};

// ---------------------------------------------------------------- thresholds and cuts

TEST_F(CpuUsageTest, ThresholdsSmoothingAndSlotCounting)
{
    ASSERT_TRUE(Make());
    struct Threshold
    {
        uint32_t processors, score, high, low;
        const char* log;
    };
    // The second value is the score: 9999 falls one short of the configured 10000, so four
    // processors still get the lower pair, while 10000 is enough. Three processors get the lower
    // pair even with 20000, so a high score does not make up for too few processors.
    const Threshold thresholds[] = {
        {4, 9999, 85, 75,
         "Machine is declared as dual core for CPU usage due to low cpu score (9999). High =  "
         "85% and Low =  75%"},
        {4, 10000, 90, 85,
         "Machine is declared as quad core or better for CPU usage. High =  90% and Low =  85%"},
        {3, 20000, 85, 75,
         "Machine is declared as dual core for CPU usage. High =  85% and Low =  75%"},
    };
    const QelAppCpuResourceManagerConfiguration configuration = {85, 90, 10000, 7, 3};
    for (const Threshold& t : thresholds)
    {
        SCOPED_TRACE(t.log);
        qeltest::LogCapture log = Capture();
        r_.numProcessors = t.processors;
        r_.cpuScore = t.score;
        EXPECT_EQ(QelAppRendererSetCpuResourceManagerConfiguration(&r_, &configuration), t.high);
        EXPECT_EQ(r_.cpuHigh, t.high);
        EXPECT_EQ(r_.cpuLow, t.low);
        EXPECT_EQ(log.CountEqual(t.log), 1u);
    }
    EXPECT_EQ(r_.monitorWindowSize, 7u);
    EXPECT_EQ(r_.monitorProvingWindowSize, 3u);

    struct Smoothing
    {
        std::vector<uint32_t> samples, smoothed;
    };
    // A new value is three quarters of the old one plus a quarter of the sample, rounded down: (3
    // x 80 + 40) / 4 = 70, then (3 x 70 + 40) / 4 = 62. In the second row 37 replaces the 0
    // instead of becoming 9, and (3 x 37 + 1) / 4 = 28.
    const Smoothing smoothing[] = {
        {{80, 40, 40}, {80, 70, 62}},
        {{0, 37, 1}, {0, 37, 28}}, // while it is 0 a sample replaces it
    };
    for (const Smoothing& s : smoothing)
    {
        // Zero makes the next sample count as the first one, so the rows do not influence each
        // other.
        r_.smoothedCpuUsage = 0;
        for (size_t i = 0; i < s.samples.size(); ++i)
        {
            QelAppRendererSetResourceManagerCurrentCpuUsage(&r_, s.samples[i]);
            EXPECT_EQ(r_.smoothedCpuUsage, s.smoothed[i]) << i;
        }
    }

    // The scene's slot reports: disabling slot 5 of 0 to 3 and 5 leaves 4.
    std::vector<QelConferenceSceneSlotChange> slots(5);
    const QelConferenceSceneStreamParameters size = {320, 180, 30};
    for (uint32_t i = 0; i < 5; ++i)
        QelConferenceSceneSlotChangeConstruct(&slots[i], i < 4 ? i : 5, true, &size);
    // Called directly in place of the scene, with the renderer as its user data.
    SetStreamParameters(nullptr, nullptr, 0, slots.data(), 5, &r_);
    // The count is the highest enabled slot plus one, not the number of enabled slots: five
    // reports ending at slot 5 give 6.
    EXPECT_EQ(r_.numEnabledSlots, 6u);
    EXPECT_EQ(r_.slotParams[5].windowWidth, 320u);
    EXPECT_EQ(r_.slotParams[5].presence & 6u, 6u);
    QelConferenceSceneSlotChangeConstruct(&slots[0], 5, false, nullptr);
    SetStreamParameters(nullptr, nullptr, 0, slots.data(), 1, &r_);
    // With slot 5 gone the count drops past slot 4, which was never enabled, to slot 3 plus one.
    EXPECT_EQ(r_.numEnabledSlots, 4u);
}

// Sets a level and its counts by hand, applies them once and compares each slot. How the ladder
// arrives at a level is left to the ladder test.
TEST_F(CpuUsageTest, LevelCutsOfTheShowParameters)
{
    ASSERT_TRUE(Make());
    struct Case
    {
        // Here count is the number of windows shown and cut is the number of streams the level's
        // own step applies to.
        const char* name;
        uint32_t action, count, cut;
        bool highEnd;
        std::vector<Size> before, after;
    };
    const Size hd = {1280, 720, 30}, sd = {640, 360, 30}, small = {320, 180, 30},
               smallest = {240, 135, 30};
    // Raises count from the first slot and cuts from the last: at level 1 a count of 1 lifts slot
    // 0, at level 3 it lowers slot 3 of four. A level keeps the full effect of those below it, so
    // at level 4 the counted slot gets 7 while the others already have 15. At level 6 one of two
    // 1280x720 slots is halved to 640x360 and the other gets three quarters, 960x540. Sizes stop
    // at 240x135: 320x180 goes there and not to 160x90.
    const Case cases[] = {
        {"level 1 raises as many slots as very-low readings, from the first",
         1,
         3,
         1,
         false,
         {{640, 360, 15}, {640, 360, 15}, sd},
         {sd, {640, 360, 15}, sd}},
        {"level 1 raises to 60 on a high-end system",
         1,
         2,
         2,
         true,
         {{640, 360, 15}, {640, 360, 15}},
         {{640, 360, 60}, {640, 360, 60}}},
        {"level 2 caps the counted slots at 30",
         2,
         3,
         2,
         false,
         {{640, 360, 60}, {640, 360, 60}, {640, 360, 60}},
         {{640, 360, 60}, sd, sd}},
        {"level 3 example: the last slot to 15, the others are not above 30",
         3,
         4,
         1,
         false,
         {sd, sd, sd, sd},
         {sd, sd, sd, {640, 360, 15}}},
        {"level 4: 7 on the counted slots, 15 on the others",
         4,
         3,
         1,
         false,
         {sd, sd, sd},
         {{640, 360, 15}, {640, 360, 15}, {640, 360, 7}}},
        {"level 5: 7 everywhere, 3/4 on the counted slots",
         5,
         2,
         1,
         false,
         {hd, hd},
         {{1280, 720, 7}, {960, 540, 7}}},
        {"level 6 halves 1280x720, takes 320x180 to 240x135, leaves 240x135",
         6,
         3,
         3,
         false,
         {hd, small, smallest},
         {{640, 360, 7}, {240, 135, 7}, {240, 135, 7}}},
        {"level 6: 3/4 on what is not halved",
         6,
         2,
         1,
         false,
         {hd, hd},
         {{960, 540, 7}, {640, 360, 7}}},
        {"level 7 and above: half and 7 everywhere",
         9,
         2,
         0,
         false,
         {hd, sd},
         {{640, 360, 7}, {320, 180, 7}}},
        {"no windows, no cut", 7, 0, 0, false, {hd}, {hd}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (uint32_t i = 0; i < c.before.size(); ++i)
            Slot(i, c.before[i]);
        Windows(c.count);
        r_.cpuUsageAction = c.action;
        r_.highEndSystem = c.highEnd;
        // All six counters get the same value, so a case needs one number; the level decides which
        // of them counts and which steps apply to every slot.
        r_.veryLowIncreases = r_.cut30 = r_.cut15 = r_.cut7 = r_.cutRes34 = r_.cutRes12 = c.cut;
        QelAppRendererApplyCpuUsageChangeToShowParam(&r_);
        for (uint32_t i = 0; i < c.after.size(); ++i)
            EXPECT_EQ(SlotSize(i), c.after[i]) << "slot " << i;
    }
    // A cut of more slots than there are does nothing.
    Slot(0, hd);
    QelAppRendererCpuUsageCutFps(&r_, 1, 2, 15);
    QelAppRendererCpuUsageCutResolutionToHalf(&r_, 1, 2);
    EXPECT_EQ(SlotSize(0), hd);
}

// Decides whether a pass of show parameters differs enough from the last one sent to be worth
// sending. Each case first stores a baseline, then changes one thing and checks both the answer
// and what the slots hold afterwards.
TEST_F(CpuUsageTest, SendTest)
{
    ASSERT_TRUE(Make());
    struct Case
    {
        const char* name;
        std::vector<Size> sent, next;
        std::vector<uint32_t> pixelRate; // next, per slot (2000000 sent)
        // Added to the receive average after the baseline, in bits per second.
        uint32_t bandwidthMove;
        bool preference;
        bool result;
        std::vector<Size> kept; // what the slots hold afterwards
    };
    const Size hd = {1280, 720, 30}, full = {1920, 1080, 60};
    // Against the 2000000 sent, 2190000 is 9.5 % more and is kept back. For 1920x1080 the drop
    // from 60 to 36 frames is 49766400 pixels a second; times 100 that is 4976640000, above the
    // 32-bit limit of 4294967295. Wrapped, it would look like a change of about 5 % and be
    // suppressed, although it is 40 %. In the zero case slot 0 has halved its frame rate, yet
    // nothing is sent because slot 1 has no pixel rate, and slot 0 keeps its new value.
    const Case cases[] = {
        {"a 9 % change is kept, the slot gets the sent values back",
         {hd},
         {hd},
         {2190000},
         0,
         false,
         false,
         {hd}},
        {"a 10 % change is sent", {hd}, {hd}, {2220000}, 0, false, true, {hd}},
        {"1080p60 dropping to 36 fps: its difference x 100 passes 32 bits",
         {full},
         {{1920, 1080, 36}},
         {2000000},
         0,
         false,
         true,
         {{1920, 1080, 36}}},
        {"a zero value in one slot stops the whole pass",
         {hd, hd},
         {{1280, 720, 15}, hd},
         {2000000, 0},
         0,
         false,
         false,
         {{1280, 720, 15}, hd}},
        {"a preference change sends unchanged parameters",
         {hd},
         {hd},
         {2000000},
         0,
         true,
         true,
         {hd}},
        {"an average moved by 50000 bps sends", {hd}, {hd}, {2000000}, 50000, false, true, {hd}},
        {"an average moved by 49999 bps does not",
         {hd},
         {hd},
         {2000000},
         49999,
         false,
         false,
         {hd}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qeltest::LogCapture log = Capture();
        const uint32_t count = uint32_t(c.sent.size());
        // Drops the baseline and a pending preference change, so that nothing carries over from
        // the case before.
        r_.showParamsInitialised = r_.showParamsPending = 0;
        // Both averages start equal, so only the case's own move can make them differ.
        r_.receiveBandwidth = r_.showBandwidth = 1000000;
        for (uint32_t i = 0; i < count; ++i)
            Slot(i, c.sent[i]);
        // Takes the slots as sent and thereby sets the baseline; the call after it proves that the
        // baseline alone triggers nothing.
        EXPECT_TRUE(QelAppRendererIsShowParamModified(&r_, count, true));
        EXPECT_FALSE(QelAppRendererIsShowParamModified(&r_, count, false)); // nothing moved
        for (uint32_t i = 0; i < count; ++i)
            Slot(i, c.next[i], c.pixelRate[i]);
        r_.receiveBandwidth += c.bandwidthMove;
        // Switches to the opposite of the current value, since the preference persists across
        // cases and a fixed value might be no change at all.
        if (c.preference)
            QelAppRendererSetTemporalSpatialPreference(&r_, r_.temporalPreference ? 0 : 1);
        EXPECT_EQ(QelAppRendererIsShowParamModified(&r_, count, false), c.result);
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_EQ(SlotSize(i), c.kept[i]) << "slot " << i;
        // Expected once for the case with a zero pixel rate and not at all for the others, so an
        // ordinary refusal stays silent.
        EXPECT_EQ(log.CountEqual("Invalid show param found. Show will not be sent to router."),
                  c.pixelRate.back() == 0 ? 1u : 0u);
    }
    // Kept within 9 %: the sent pixel rate is written back.
    Slot(0, hd, 2000000);
    r_.showParamsInitialised = 0;
    QelAppRendererIsShowParamModified(&r_, 1, true);
    Slot(0, hd, 2190000);
    EXPECT_FALSE(QelAppRendererIsShowParamModified(&r_, 1, false));
    // Without this, small steps could add up unseen: each pass would be measured against a slot
    // that has already drifted from what the router was told.
    EXPECT_EQ(r_.slotShowParams[0].pixelRate, 2000000u);
    // A pass that cannot be sent keeps a preference change for the next one.
    QelAppRendererSetTemporalSpatialPreference(&r_, r_.temporalPreference ? 0 : 1);
    Slot(0, hd, 2000000, 0);
    EXPECT_FALSE(QelAppRendererIsShowParamModified(&r_, 1, false));
    Slot(0, hd, 2000000);
    // The values equal those last sent, so it is the preference change, held over from the
    // rejected pass, that sends. The next call returns false because it has now been used up.
    EXPECT_TRUE(QelAppRendererIsShowParamModified(&r_, 1, false));
    EXPECT_FALSE(QelAppRendererIsShowParamModified(&r_, 1, false));
    // More slots than the renderer keeps: nothing is sent.
    r_.showParamsInitialised = 0;
    EXPECT_FALSE(QelAppRendererIsShowParamModified(&r_, 17, true));
}

// ---------------------------------------------------------------- the ladder

TEST_F(CpuUsageTest, LadderOnePerCheck)
{
    ASSERT_TRUE(Make()); // quad core: high 90, low 85, two checks prove a reading
    struct Start
    {
        // The ladder's position before the first check. Counters that are not listed here start at
        // zero through the reset.
        uint32_t state, action, cut30, cut15, streams1, fpsHalved, res12;
    };
    struct Case
    {
        const char* name;
        uint32_t total;
        Size candidates; // what was last asked for every stream
        bool accept;     // the application does the encode actions
        Start start;
        std::vector<uint32_t> usage;
        std::vector<std::string> ladder; // after each check
        std::string calls;
    };
    // At 60 frames a stream can still be cut at the early levels; at 240x135 and 7 frames neither
    // frame rate nor size is left to reduce, so only dropping streams remains.
    const Size fast = {640, 360, 60}, bare = {240, 135, 7};
    // Readings are proved by two checks, so a first high reading only counts (h1) and the second
    // acts. From level 3 with four streams cut to 30 and one to 15, low usage restores at checks
    // 4, 6, 8 and 10: first the cut to 15, then one cut to 30 at a time, which makes four reports
    // of action 8. With no streams the decode levels have nothing to cut, so one check passes
    // through to level 8 and halves the encode frame rate. Refusing that offers 1, 2 and 3 in turn
    // and ends at 12, where a further check offers nothing.
    const Case cases[] = {
        {"U equal to H is high, equal to L optimal",
         4,
         fast,
         true,
         {1, 1, 0, 0, 0, 0, 0},
         {90, 85},
         {"1/1 h1 w0 v0 d0,0,0,0,0 s0,0 e000", "4/1 h0 w0 v0 d0,0,0,0,0 s0,0 e000"},
         ""},
        {"the first high reading does nothing, the second cuts to 30",
         4,
         fast,
         true,
         {1, 1, 0, 0, 0, 0, 0},
         {95, 95},
         {"1/1 h1 w0 v0 d0,0,0,0,0 s0,0 e000", "2/2 h2 w0 v0 d4,0,0,0,0 s0,0 e000"},
         "8"},
        {"no streams: through to the encode levels in one check",
         0,
         fast,
         true,
         {1, 1, 0, 0, 0, 0, 0},
         {95, 95},
         {"1/1 h1 w0 v0 d0,0,0,0,0 s0,0 e000", "2/8 h2 w0 v0 d0,0,0,0,0 s0,0 e100"},
         "1"},
        {"6 streams at 92: one stream less",
         6,
         bare,
         true,
         {2, 7, 0, 0, 0, 0, 0},
         {92},
         {"2/7 h0 w0 v0 d0,0,0,0,0 s1,0 e000"},
         "7"},
        {"10 streams at 92: two streams less",
         10,
         bare,
         true,
         {2, 7, 0, 0, 0, 0, 0},
         {92},
         {"2/7 h0 w0 v0 d0,0,0,0,0 s2,0 e000"},
         "7"},
        {"refused encode actions pass on; then nothing is left",
         0,
         fast,
         false,
         {2, 8, 0, 0, 0, 0, 0},
         {95, 95},
         {"2/12 h0 w0 v0 d0,0,0,0,0 s0,0 e000", "2/12 h0 w0 v0 d0,0,0,0,0 s0,0 e000"},
         "1 2 3"},
        {"a refused restoring step waits for the next check",
         2,
         fast,
         false,
         {3, 11, 0, 0, 0, 0, 1},
         {60, 60},
         {"3/11 h0 w1 v0 d0,0,0,0,0 s0,0 e001", "3/11 h0 w0 v0 d0,0,0,0,0 s0,0 e001"},
         "6"},
        {"restoring after 2N low checks, then every N",
         4,
         fast,
         true,
         {2, 3, 4, 1, 0, 0, 0},
         {60, 60, 60, 60, 60, 60, 60, 60, 60, 60},
         {"2/3 h0 w1 v0 d4,1,0,0,0 s0,0 e000", "2/3 h0 w2 v0 d4,1,0,0,0 s0,0 e000",
          "2/3 h0 w3 v0 d4,1,0,0,0 s0,0 e000", "3/3 h0 w0 v0 d4,0,0,0,0 s0,0 e000",
          "3/3 h0 w1 v0 d4,0,0,0,0 s0,0 e000", "3/2 h0 w0 v0 d3,0,0,0,0 s0,0 e000",
          "3/2 h0 w1 v0 d3,0,0,0,0 s0,0 e000", "3/2 h0 w0 v0 d2,0,0,0,0 s0,0 e000",
          "3/2 h0 w1 v0 d2,0,0,0,0 s0,0 e000", "3/2 h0 w0 v0 d1,0,0,0,0 s0,0 e000"},
         "8 8 8 8"},
        {"restoring gives back the encode frame rate, then the streams",
         5,
         fast,
         true,
         {3, 8, 0, 0, 1, 1, 0},
         {60, 60, 60, 60},
         {"3/8 h0 w1 v0 d0,0,0,0,0 s1,0 e100", "3/7 h0 w0 v0 d0,0,0,0,0 s1,0 e000",
          "3/7 h0 w1 v0 d0,0,0,0,0 s1,0 e000", "3/7 h0 w0 v0 d0,0,0,0,0 s0,0 e000"},
         "4 7"},
        {"very low usage raises one stream a check, up to all of them",
         2,
         fast,
         true,
         {1, 1, 0, 0, 0, 0, 0},
         {60, 60, 60},
         {"1/1 h0 w0 v1 d0,0,0,0,0 s0,0 e000", "1/1 h0 w0 v2 d0,0,0,0,0 s0,0 e000",
          "1/1 h0 w0 v2 d0,0,0,0,0 s0,0 e000"},
         ""},
    };
    const int64_t t0 = QelTimeGetCurrentMonotonicTime();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears the counters left by the previous case before the start values go in.
        QelAppRendererResetCpuUsageLadder_(&r_);
        r_.cpuUsageState = c.start.state;
        r_.cpuUsageAction = c.start.action;
        r_.cut30 = c.start.cut30;
        r_.cut15 = c.start.cut15;
        r_.cpuCutStreams1 = c.start.streams1;
        r_.encodeFpsHalved = c.start.fpsHalved;
        r_.encodeRes12 = c.start.res12;
        // The fallback for what each stream can still give up comes from the last request, so all
        // entries get the case's candidate.
        for (QelAppRendererLastShowParams& l : r_.lastShowParams)
            l = {c.candidates.width, c.candidates.height, c.candidates.frameRate, 1, 1};
        accept_ = c.accept;
        calls_.clear();
        Windows(0); // the ladder alone: the show-parameter pass has no windows
        for (size_t i = 0; i < c.usage.size(); ++i)
        {
            // Set directly and not through the sampling call, whose averaging would blur the exact
            // readings that the thresholds are tested with.
            r_.smoothedCpuUsage = c.usage[i];
            // Held over the check and over reading the ladder back, so both see the same state; it
            // is released at the end of each round.
            QelMutexLocker lock(&r_.cpuMutex);
            QelAppRendererCheckResources_(&r_, t0 + int64_t(i), 0, c.total);
            EXPECT_EQ(Ladder(), c.ladder[i]) << "check " << i;
        }
        EXPECT_EQ(calls_, c.calls);
    }
    // The report of a decode step carries the ladder as it stands.
    ASSERT_FALSE(reports_.empty());
    // The last case reports nothing, so this is the final step of the one before it, which gave a
    // stream back. Its count is already 0, so the report is made after the change and not before.
    // Unlike the action list, the reports are not cleared between cases.
    const QelAppCpuUsageImpactInfo& last = reports_.back();
    EXPECT_EQ(last.cpuUsageState, 3u);
    EXPECT_EQ(last.cpuCutStreams1, 0u);
    EXPECT_EQ(last.action, 7u);
}

// First checks one averaging step with given numbers, then on the frame path the exact moments at
// which averages and checks fall due.
TEST_F(CpuUsageTest, BandwidthAverageAndWhenChecksAreDue)
{
    ASSERT_TRUE(Make());
    struct Case
    {
        bool averaged;
        uint32_t average, available, next;
    };
    // 100000000 stands for unlimited. From there an estimate of 5000000 gives ten times itself,
    // 50000000; for 20000000 that would be 200000000, so the ordinary quarter step applies:
    // 100000000 - 80000000 / 4 = 80000000. No estimate pulls toward the limit: 50000000 + 50000000
    // / 4 = 62500000. The last row falls by a quarter of 1000000 to 1750000.
    const Case cases[] = {
        {false, 100000000, 5000000, 5000000},    // the first average takes it at once
        {false, 3000000, 5000000, 3000000},      // ... only when lower
        {true, 100000000, 5000000, 50000000},    // ten times, from unlimited
        {true, 100000000, 20000000, 80000000},   // ten times would pass the limit
        {true, 100000000, 100000000, 100000000}, // not changed
        {true, 50000000, 0xffffffffu, 62500000}, // no estimate: toward unlimited
        {true, 2000000, 1000000, 1750000},       // a quarter of the way
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.average) + " " + std::to_string(c.available));
        r_.bandwidthAveraged = c.averaged;
        r_.receiveBandwidth = c.average;
        // A value no average here can produce, so that the test can tell whether the step wrote
        // it.
        r_.showBandwidth = 1;
        QelAppRendererAverageReceiveBandwidth_(&r_, 7, c.available);
        EXPECT_EQ(r_.receiveBandwidth, c.next);
        EXPECT_EQ(r_.bandwidthAveraged, 1);
        EXPECT_EQ(r_.lastAverageTime, 7);
        // Only a first average that changes the value is copied over at once. Otherwise the two
        // stay apart, and it is for the send test to notice when the difference has grown large
        // enough.
        EXPECT_EQ(r_.showBandwidth, !c.averaged && c.next != c.average ? c.next : 1u);
    }

    // On the frame path: an average after more than a second, a check
    // after more than monitorWindowSize seconds.
    const int64_t t0 = QelTimeGetCurrentMonotonicTime();
    r_.lastAverageTime = r_.connectTime = t0;
    // Above the high threshold, so each check that really runs adds one to the high count.
    r_.smoothedCpuUsage = 95;
    struct Due
    {
        int64_t at;
        int64_t average, check;
        uint32_t highCount;
    };
    // Both limits are strict: at exactly one second nothing happens, one clock unit later the
    // average is taken. At five seconds plus one the check runs but the average, taken one unit
    // before, does not. The check at ten seconds is not yet due because it counts from the
    // previous check and not from the start.
    const Due due[] = {
        {QelTimeSecs(1), 0, 0, 0},
        {QelTimeSecs(1) + 1, QelTimeSecs(1) + 1, 0, 0},
        {QelTimeSecs(5), QelTimeSecs(5), 0, 0},
        {QelTimeSecs(5) + 1, QelTimeSecs(5), QelTimeSecs(5) + 1, 1},
        {QelTimeSecs(10), QelTimeSecs(10), QelTimeSecs(5) + 1, 1},
    };
    for (const Due& d : due)
    {
        QelAppRendererResourceCheck_(&r_, t0 + d.at);
        EXPECT_EQ(r_.lastAverageTime - t0, d.average) << d.at;
        EXPECT_EQ(r_.connectTime - t0, d.check) << d.at;
        EXPECT_EQ(r_.highCount, d.highCount) << d.at;
    }
}

// ---------------------------------------------------------------- end to end

const char kRouterUri[] = "ravu:router@127.0.0.1:5070;transport=TCP";

// The renderer's participant in the loopback router's conference; a usage
// script walks the ladder, one resource check every five seconds of the
// test's clock with a sample every second. The router's server side decodes
// each request for the selection's video.
TEST_F(CpuUsageTest, ShowParametersTheRouterReceivesFollowTheLadder)
{
    // Leaves before a process-wide setting has been changed, so there is nothing to restore.
    if (!qeltest::InNetworkNamespace())
        return;
    QelNetworkUseVirtualBackEndForTesting(true);
    ASSERT_TRUE(QelAppFrameworkInitialize());
    qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
    QelAppParticipant* slot = nullptr;
    std::atomic<int> connected{0};
    ASSERT_EQ(qeltest::ConstructLoopbackParticipant(&slot, 5074, &connected), 0);
    // The counter handed over at construction comes back as the participant's user data, so the
    // function needs no capture and can be passed as a plain callback.
    QelAppParticipantRegisterConnectCallback(
        &slot, [](QelAppParticipantHandle h, void*)
        { ++*static_cast<std::atomic<int>*>(QelAppParticipantGetUserData(h)); });
    RouterPeer* router = RouterPeerCreate(kRouterUri, "127.0.0.1:5070");
    ASSERT_NE(router, nullptr);
    ASSERT_TRUE(Make(slot));
    QelUri routerUri;
    QelUriConstructCStr(&routerUri, kRouterUri, Malloc());
    ASSERT_TRUE(QelAppParticipantJoin(&slot, &routerUri));
    QelUriDestruct(&routerUri);
    ASSERT_TRUE(
        qeltest::WaitFor([&] { return connected.load() > 0; }, std::chrono::milliseconds(5000)));
    // The participant's own connect report does not show that the router has listed it, so this is
    // awaited separately. The member's name is needed below to find its requests, and the list
    // must not be empty when it is indexed.
    ASSERT_TRUE(qeltest::WaitFor([&] { return !RouterPeerMembers(router).empty(); },
                                 std::chrono::milliseconds(5000)));
    const std::string member = RouterPeerMembers(router)[0];

    // Two tiles the scene drew at 640x360 and 320x180, both in the range
    // the router selects; bandwidth changes play no part.
    {
        // Protects the slot sizes and their count together. The block ends before the range is
        // set, which takes the source lock, so the two locks are not nested here.
        QelMutexLocker lock(&r_.slotMutex);
        QelShowParametersSetWindowSize(&r_.slotParams[0], 640, 360);
        QelShowParametersSetWindowSize(&r_.slotParams[1], 320, 180);
        r_.numEnabledSlots = 2;
    }
    Windows(2);
    QelAppRendererControlResourceMonitoring(&r_, false, true);
    QelAppRendererUpdate(&r_, QEL_APP_RENDERER_UPDATE_SHOW);

    // Quad core: high 90, low 85; a high reading is proved by a second one;
    // restoring starts after four low checks and goes on every second one.
    // Smoothed usage at the checks: 60, 86, 92, 92 (the first cut, to 15
    // on both streams at 92 > 89), then falling below 85.
    const uint32_t script[] = {60, 95, 95, 95, 60, 60, 60, 60, 60, 60};
    // Only this variable advances the ladder's time, so the fifty seconds of the script take no
    // real waiting.
    int64_t now = QelTimeGetCurrentMonotonicTime();
    r_.connectTime = r_.lastAverageTime = now;
    for (uint32_t usage : script)
    {
        // Five samples a check let the average lag behind the script: from 60, samples of 95 give
        // 68, 74, 79, 83 and 86, still below the high threshold of 90. The next five reach 92 and
        // stay there because of the rounding down. The first five of 60 bring it to 66, so every
        // later check counts as low.
        for (int second = 0; second < 5; ++second)
            QelAppRendererSetResourceManagerCurrentCpuUsage(&r_, usage);
        // One unit beyond five seconds, because a check is due only when more than the window has
        // passed; with exactly five the first round would run none.
        now += QelTimeSecs(5) + 1;
        QelAppRendererResourceCheck_(&r_, now);
    }
    // Ten checks but four requests: a check that leaves the parameters as they were must not send
    // again.
    const std::vector<std::vector<Size>> expected = {
        {{640, 360, 30}, {320, 180, 30}}, // the layout's request
        {{640, 360, 15}, {320, 180, 15}}, // fourth check: level 3, both streams
        {{640, 360, 30}, {320, 180, 15}}, // eighth: one stream back
        {{640, 360, 30}, {320, 180, 30}}, // tenth: the other
    };
    // Requests that show nothing (the call's own housekeeping) are not the
    // renderer's.
    const auto requested = [&]
    {
        // Asks the router afresh on each call, so the same function serves for polling and for the
        // final reading.
        std::vector<std::vector<RouterShowEntry>> out;
        for (const auto& request : RouterPeerShowRequests(router, member.c_str()))
            if (std::any_of(request.begin(), request.end(),
                            [](const RouterShowEntry& e) { return e.shown; }))
                out.push_back(request);
        return out;
    };
    qeltest::WaitFor([&] { return requested().size() >= expected.size(); },
                     std::chrono::milliseconds(5000));
    // The wait above ends as soon as there are enough requests, so a surplus one could still
    // arrive unnoticed; the pause gives it time to show up in the exact count below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // nothing more on the way
    const std::vector<std::vector<RouterShowEntry>> requests = requested();
    ASSERT_EQ(requests.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k)
    {
        SCOPED_TRACE("request " + std::to_string(k));
        std::vector<Size> shown;
        for (const RouterShowEntry& e : requests[k])
            if (e.shown)
            {
                // Positions of the shown entries must run from 0 without gaps and in order, as the
                // comparison with the expected list goes by index.
                EXPECT_EQ(e.position, shown.size());
                // The sizes are compared as a whole below; for these two it is enough that the
                // request carried them.
                EXPECT_NE(e.parameters.presence & QEL_SHOWPARAMS_PIXEL_RATE, 0u);
                EXPECT_NE(e.parameters.presence & QEL_SHOWPARAMS_BANDWIDTH, 0u);
                shown.push_back(
                    {e.parameters.windowWidth, e.parameters.windowHeight, e.parameters.frameRate});
            }
        EXPECT_EQ(shown, expected[k]);
    }

    QelAppParticipantLeave(&slot);
    RouterPeerDestroy(router);
    // Destructed here and not in TearDown, because it was built on the participant, which is
    // released two lines further down.
    QelAppRendererDestruct(&r_);
    made_ = false;
    QelAppParticipantDestruct(&slot);
    QelAppFrameworkUninitialize();
    QelNetworkUseVirtualBackEndForTesting(false);
}

} // namespace
