// The renderer's receive side on a real renderer (Xvfb's GLX, drawing off
// screen): received frames and the selection, the speakers and the mixed
// block, and the layout update with the decode limits. The local participant
// is a bare record that only names the renderer, as the media session's
// callbacks see it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/QelAudioTesting.h"
#include "Platform/Window/QelWindowTesting.h"
#include "QelAppPreviewTestSupport.h"
#include "QelAppFramework.h"
#include "QelAppRenderer.h"
#include "QelAppRendererMedia.h"
#include "QelAppRendererSettings.h"
#include "SDK/Qel/Audio/Common/QelAudioAES.h"
#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Audio/Common/QelPcmFrame.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackDevice.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackStream.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Ui/Tests/QelGlTestFixture.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

namespace
{

QelAllocator* Malloc()
{
    return QelMallocAllocatorGet();
}

// A remote participant with sources of the given types (ids 1, 2, ...).
struct Member
{
    // Builds the source records with ids counted from 1 in the order of the types, makes the
    // participant from them, then reads its remote sources back into sources. The tests rely on
    // that order: sources[1] is the source of the second type passed.
    Member(const char* name, std::vector<QelSourceType> types)
    {
        QelUri uri;
        QelUriConstructCStr(&uri, (std::string("ravu:") + name + "@example.com").c_str(), Malloc());
        QelVector_QelSource records;
        QelVector_QelSourceConstructDefault(&records, Malloc());
        uint32_t id = 1;
        for (QelSourceType type : types)
        {
            QelSource record;
            QelSourceConstruct(&record, type, id++, Malloc());
            QelVector_QelSourcePushBack(&records, &record);
            QelSourceDestruct(&record);
        }
        QelRemoteParticipantConstruct(&participant, name, &uri, &records, nullptr, nullptr,
                                      Malloc());
        QelVector_QelSourceDestruct(&records);
        QelUriDestruct(&uri);
        QelVector_QelRemoteSource all;
        QelVector_QelRemoteSourceConstructDefault(&all, Malloc());
        QelRemoteParticipantGetSources(&participant, &all);
        for (QelRemoteSource* s = all.begin; s != all.end; ++s)
        {
            // The element is made first and then filled by the Qel copy call, so the vector's own
            // clean-up does not undo that call; the destructor has to do it for each element.
            sources.emplace_back();
            QelRemoteSourceConstructCopy(&sources.back(), s);
        }
        QelVector_QelRemoteSourceDestruct(&all);
    }
    // Lets go of the handles held in sources first, then empties the participant's own list into a
    // scratch vector, and only then destructs the participant.
    ~Member()
    {
        for (QelRemoteSource& s : sources)
            QelRemoteSourceDestruct(&s);
        QelVector_QelRemoteSource cleared;
        QelVector_QelRemoteSourceConstructDefault(&cleared, Malloc());
        QelRemoteParticipantClearSources_(&participant, &cleared);
        QelVector_QelRemoteSourceDestruct(&cleared);
        QelRemoteParticipantDestruct(&participant);
    }
    // A copy would hold the same handles and destruct them a second time, so tests pass Member by
    // reference or pointer.
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    QelRemoteParticipant participant;
    std::vector<QelRemoteSource> sources;
};

// Registers a virtual output whose id must match the string given to Speaker: 7 goes with "7". The
// ASSERT returns from this helper only; a failure is recorded, but the calling test runs on.
void AddSpeaker(uint32_t id, const char* name)
{
    QelAudioVirtualDevice d = {};
    d.id = id;
    d.name = name;
    d.manufacturer = "Test";
    d.output = true;
    d.sampleRate = 32000;
    d.channels = 1;
    // 320 frames at 32000 Hz make a block of 10 ms.
    d.blockFrames = 320;
    ASSERT_TRUE(QelAudioVirtualAddDevice(&d));
}

// One call of the limit callback, kept by OnLimit in the order of arrival so that a test can check
// which limit was reported and why.
struct Limit
{
    uint32_t kind, limit, reason;
};

// Holds one renderer and the bare local participant that leads the media callbacks to it. SetUp
// prepares the log, the virtual sound layer and the options but no renderer: each test calls Make,
// with a window size of its own if it needs one, before Join, Select or any received frame.
class AppRendererMediaTest : public qelui::GlTest
{
  public:
    void SetUp() override
    {
        GlTest::SetUp();
        // The base fixture can skip the test. TearDown still runs then, with made_ false and lp_
        // null, which it must go on tolerating.
        if (IsSkipped())
            return;
        QelWindowVirtualReset();
        QelAppFrameworkLogInit();
        ASSERT_TRUE(QelAudioCommonInitialize());
        ASSERT_TRUE(QelAudioPlaybackDeviceInitialize());
        ASSERT_TRUE(QelAudioPlaybackStreamInitialize());
        QelAudioInitialize(&kQelAudioVirtualOps);
        QelAudioVirtualReset();
        QelAppRenderer2dLayoutOptionsConstruct(&options_, 16, 9, 30, 0, true, true, false);
        // Zeroed memory stands in for a constructed participant: fields no test sets read as zero
        // or null, and the record is given back with free, not with a destruct call.
        lp_ = static_cast<QelLocalParticipant*>(std::calloc(1, sizeof(QelLocalParticipant)));
    }
    void TearDown() override
    {
        // The renderer goes first, while the participant record, the virtual sound layer and the
        // base fixture are still there. made_ keeps an r_ that was never constructed from being
        // destructed.
        if (made_)
            QelAppRendererDestruct(&r_);
        made_ = false;
        std::free(lp_);
        QelAudioVirtualReset();
        QelAudioInitialize(nullptr);
        GlTest::TearDown();
    }

    // Constructs the renderer with this as its callback data, which is how OnLimit and a resize
    // callback find the fixture again. The result is false when the construction gives null, so
    // tests assert it before touching r_.
    bool Make(int32_t width = 640, int32_t height = 360)
    {
        // Four bytes a pixel: 640 x 360 takes 921600 bytes. The cast comes first so that the
        // product is computed in size_t. The renderer is given the address of this storage, so the
        // vector must not be resized while r_ lives.
        buffer_.assign(size_t(width) * height * 4, 0);
        const QelAppRendererGlReadParams read = {
            1, 1, uint32_t(buffer_.size()), buffer_.data(), nullptr, nullptr};
        QelResourceMonitor monitor = qeltest::ScoredMonitor(4, 10000);
        made_ = QelAppRendererConstruct(&r_, width, height, 0, &options_, 9, -1, &monitor, nullptr,
                                        OnLimit, nullptr, &read, this, false, false,
                                        Malloc()) != nullptr;
        QelResourceMonitorDestruct(&monitor);
        // The callbacks are handed only the participant and find the renderer through this field,
        // so it is set before the connected event is sent.
        lp_->appRenderer = &r_;
        QelAppRendererOnConnected_(lp_, true); // a call with a focus
        return made_;
    }

    // Static because the renderer takes a plain function; data is the fixture passed in Make.
    // Reports pile up in limits_ from construction on, so a test clears the list before the call
    // it wants to look at.
    static void OnLimit(QelAppRenderer*, uint32_t kind,
                        const QelAppRendererParticipantLimitParams* p, void* data)
    {
        static_cast<AppRendererMediaTest*>(data)->limits_.push_back({kind, p->limit, p->reason});
    }

    // Announces the participant before its sources, and the sources in their order, which decides
    // that the first video source becomes the current one.
    void Join(Member& m)
    {
        OnRemoteParticipantJoined(lp_, &m.participant, nullptr);
        for (QelRemoteSource& s : m.sources)
            OnRemoteSourceAdded(lp_, &m.participant, &s, nullptr);
    }
    // Undoes Join in reverse: the sources are removed while the renderer still knows their
    // participant. Call it before the Member goes out of scope.
    void Leave(Member& m)
    {
        for (QelRemoteSource& s : m.sources)
            OnRemoteSourceRemoved(lp_, &m.participant, &s, nullptr);
        OnRemoteParticipantLeft(lp_, &m.participant, nullptr);
    }
    // before and after give the place of each member in the selection, in the order of members; 24
    // stands for not being selected. Moving from 24 to 0 enters at the first place, from 1 to 24
    // leaves. total is the size of the whole selection and may differ from the number of members
    // passed.
    void Select(std::vector<Member*> members, std::vector<int32_t> before,
                std::vector<int32_t> after, uint32_t total)
    {
        std::vector<QelRemoteParticipant> list;
        // A plain struct copy that shares the member's handle, with no Qel copy or destruct call.
        // It is good only for the call below, while the members live.
        for (Member* m : members)
            list.push_back(m->participant);
        OnSelectionChange(lp_, list.data(), before.data(), after.data(), uint32_t(list.size()),
                          total, nullptr);
    }

    QelAppRenderer2dLayoutOptions options_;
    // Raw storage until Make succeeds; made_ tells whether it holds a renderer.
    QelAppRenderer r_;
    bool made_ = false;
    std::vector<uint8_t> buffer_;
    QelLocalParticipant* lp_ = nullptr;
    std::vector<Limit> limits_;
};

// Records the messages of the app framework's log category from fatal down to debug. The tests
// open it in a block of its own, so that a count covers just the calls made in that block.
qeltest::LogCapture Capture()
{
    return qeltest::LogCapture({"QelAppFramework"},
                               qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                               qeltest::LogCapture::kMessage);
}

// A picture of a size as the decoder hands it over.
struct Picture
{
    // Makes the frame from the image, so the destructor takes them down the other way round. The
    // pixels are left unset, as the tests look only at the size and the delivery.
    Picture(uint32_t width, uint32_t height)
    {
        QelYuv420ImageConstruct(&image, width, height, Malloc(), Malloc());
        QelVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, Malloc());
    }
    ~Picture()
    {
        QelVideoFrameDestruct(&frame);
        QelYuv420ImageDestruct(&image);
    }
    // Points into this Picture, which therefore has to outlive the delivery of the frame.
    QelMediaFrame* Media() { return QelVideoFrameGetBase(&frame); }
    QelYuv420Image image;
    QelVideoFrame frame;
};

// ---------------------------------------------------------------- received path

TEST(AppRendererEnergyTest, RisesAtOnceAndFallsAtMostOneDbPerFrame)
{
    struct Case
    {
        int32_t energy, frame, expected;
    };
    // A louder frame weighs 127 to 1 against the kept energy, a quieter one 1 to 3, rounded to the
    // nearest dB. For {-96, -120}: (3 x -96 - 120) / 4 = -102, the 1 dB step makes that -97, and
    // the floor raises it to -96.
    const Case cases[] = {
        {-96, -20, -21},                   // (-96 + 127 x -20) / 128 = -20.6
        {-20, -20, -20}, {-30, -10, -10},  // -10.16
        {-20, -96, -21},                   // the quarter step would be -39: at most 1 dB down
        {-96, -96, -96}, {-96, -120, -96}, // never below -96
        {-60, -61, -60},                   // (3 x -60 - 61) / 4 = -60.25
    };
    for (const Case& c : cases)
        EXPECT_EQ(QelAppRendererSmoothEnergy_(c.energy, c.frame), c.expected)
            << c.energy << " " << c.frame;
    // Falling from -20 to -96 at no more than 1 dB a frame takes at least 76 frames. The 200 leave
    // room to get there and to show that the value then stays at the floor.
    int32_t e = -20;
    for (int i = 0; i < 200; ++i)
    {
        const int32_t next = QelAppRendererSmoothEnergy_(e, -100);
        ASSERT_GE(next, e - 1);
        ASSERT_GE(next, -96);
        e = next;
    }
    EXPECT_EQ(e, -96);
}

TEST_F(AppRendererMediaTest, ReceivedVideoIsLetterBoxedWhenNotWiderThanTallAndDroppedWhileStopped)
{
    ASSERT_TRUE(Make());
    Member m("ann", {QEL_SOURCETYPE_VIDEO});
    Join(m);
    // Each Get_ is paired with a Release_: the video record stays referenced until the last size
    // has been read, the participant's record only while the stream is made.
    QelAppVideo* v = QelAppVideoGet_(&r_, &m.sources[0]);
    ASSERT_NE(v, nullptr);
    QelAppParticipantData* d = QelAppParticipantDataGet_(&r_, &m.participant);
    ASSERT_NE(d, nullptr);
    // The test gives the record its main stream by hand, on the participant's entry in the scene,
    // so that no selection or layout is needed to have pictures drawn.
    v->mainStream = QelConferenceSceneParticipantCreateStream(
        d->sceneParticipant, "", QEL_CONFERENCE_SCENE_SOURCE_VIDEO, true, false, nullptr);
    QelAppParticipantDataRelease_(&r_, d);
    struct Case
    {
        uint32_t width, height;
        bool letterBox;
    };
    // The square picture is the boundary: equal sides count as not wider than tall. The order
    // matters as well, since the last case leaves a width of 360 for the check after the stop.
    const Case cases[] = {{640, 360, false}, {360, 360, true}, {360, 640, true}};
    for (const Case& c : cases)
    {
        auto log = Capture();
        Picture p(c.width, c.height);
        OnReceivedMedia(lp_, &m.sources[0], p.Media(), nullptr);
        EXPECT_EQ(log.Count("Letter Box scaling selected for ann"), c.letterBox ? 1u : 0u)
            << c.width << "x" << c.height;
        EXPECT_EQ(v->frameWidth, c.width);
        EXPECT_EQ(v->frameHeight, c.height);
    }
    // Once stopped, the renderer must leave the record alone; had the 1280 wide picture gone
    // through, frameWidth would no longer be the 360 of the last case.
    QelAppRendererStop(&r_);
    Picture big(1280, 720);
    OnReceivedMedia(lp_, &m.sources[0], big.Media(), nullptr);
    EXPECT_EQ(v->frameWidth, 360u) << "a frame reached a stopped renderer";
    QelAppVideoRelease_(&r_, v);
    Leave(m);
}

// An audio frame held in the renderer's hand-on callback: a participant's
// event under way on its media thread while the application tears down.
struct HeldEvent
{
    QelLocalParticipant* lp = nullptr;
    // Chooses the pass: true lets the callback itself clear the renderer, false has it linger
    // while the test's thread does the clearing.
    bool clearFromWithin = false;
    // Atomic because the media thread and the test's thread both use them while the event runs.
    std::atomic<bool> inside{false}, cleared{false};
    // Written by the media thread and read only after it is joined, so it needs no atomic.
    bool clearedWhileInside = false;
};
// The way HoldAudio finds the event of the current pass. It has to point to a live HeldEvent
// whenever a frame can reach the callback, so it is set before the media thread starts and reset
// only after the last frame.
HeldEvent* g_held = nullptr;

// Runs inside the renderer on the media thread. It either clears the renderer at once, or reports
// that it is inside and stays there to see whether the clearing call returns too early.
void HoldAudio(QelAppRenderer*, QelRemoteSource*, QelMediaFrame*, void*)
{
    HeldEvent& h = *g_held;
    if (h.clearFromWithin)
    {
        // The application reacting to the event by letting the renderer go.
        QelLocalParticipantSetAppRenderer_(h.lp, nullptr);
        h.cleared = true;
        return;
    }
    // Set before the wait, as the test's thread does not start clearing until it sees this.
    h.inside = true;
    // Long enough for the clearing thread to have returned, had it not waited.
    for (int i = 0; i < 50 && !h.cleared; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The loop above lasts up to 50 x 2 ms = 100 ms and ends early if cleared turns true. A true
    // value here means the clearing call came back while this event was still running.
    h.clearedWhileInside = h.cleared;
}

// Clearing the renderer from the participant, as detaching it does before
// it is destroyed, returns only once the participant's events under way in
// it have left it; cleared from within such an event, it returns at once.
TEST_F(AppRendererMediaTest, ClearingTheRendererWaitsForTheEventsUnderWayInIt)
{
    ASSERT_TRUE(Make());
    Member m("ann", {QEL_SOURCETYPE_AUDIO});
    Join(m);
    QelPcmFrame pcm;
    QelPcmFrameConstruct(&pcm, 16, 32000, 1, Malloc());
    // 320 samples at 32000 Hz, a 10 ms frame.
    std::vector<int16_t> samples(320, 1000);
    QelPcmFrameSetSamples(&pcm, uint32_t(samples.size()), samples.data());
    QelAudioFrame frame;
    QelAudioFrameConstruct(&frame, &pcm, 0, 0, Malloc());
    QelAppRendererRegisterAudioFrameCallback(&r_, HoldAudio);
    for (const bool fromWithin : {false, true})
    {
        SCOPED_TRACE(fromWithin ? "from within" : "from another thread");
        HeldEvent held;
        held.lp = lp_;
        held.clearFromWithin = fromWithin;
        g_held = &held;
        // Each pass ends with the renderer cleared from the participant, so it is attached again
        // before the next frame.
        QelLocalParticipantSetAppRenderer_(lp_, &r_);
        std::thread media(
            [&] { OnReceivedMedia(lp_, &m.sources[0], QelAudioFrameGetBase(&frame), nullptr); });
        if (!fromWithin)
        {
            // Clearing before the event has begun would return without having anything to wait for
            // and prove nothing. If the frame never arrives, the thread is joined before FAIL
            // leaves the test, since destroying a joinable std::thread ends the process.
            if (!qeltest::WaitUntil([&] { return held.inside.load(); }))
            {
                media.join();
                g_held = nullptr;
                FAIL() << "the audio frame never reached the renderer";
            }
            // Has to block until HoldAudio has returned; only then is cleared set, which the
            // callback would otherwise notice in its loop.
            QelLocalParticipantSetAppRenderer_(lp_, nullptr);
            held.cleared = true;
        }
        media.join();
        EXPECT_TRUE(held.cleared);
        EXPECT_FALSE(held.clearedWhileInside) << "the renderer was let go under a running event";
        EXPECT_EQ(QelLocalParticipantGetAppRenderer_(lp_), nullptr);
        EXPECT_EQ(lp_->appUses, 0);
        // Gone from the participant, the renderer hears nothing more.
        held.clearFromWithin = false;
        // With both flags off, a frame that still got through would take the holding branch and
        // set inside, which the check below would catch. The call runs on this thread, so no
        // waiting is needed.
        held.inside = false;
        OnReceivedMedia(lp_, &m.sources[0], QelAudioFrameGetBase(&frame), nullptr);
        EXPECT_FALSE(held.inside);
    }
    g_held = nullptr;
    // The callback goes before the renderer is attached again: g_held is already null, and
    // HoldAudio would dereference it.
    QelAppRendererRegisterAudioFrameCallback(&r_, nullptr);
    // Attached once more so that the removals in Leave reach the renderer and it drops what it
    // keeps for this member.
    QelLocalParticipantSetAppRenderer_(lp_, &r_);
    Leave(m);
    QelAudioFrameDestruct(&frame);
    QelPcmFrameDestruct(&pcm);
}

TEST_F(AppRendererMediaTest, SelectionRequestsTheNarrowMaskOnlyAtTheParticipantLimit)
{
    ASSERT_TRUE(Make());
    Member a("a", {QEL_SOURCETYPE_VIDEO}), b("b", {QEL_SOURCETYPE_VIDEO});
    Join(a);
    Join(b);
    // A limit of 2 lets the table reach it and fall below it with totals of 2 and 1.
    r_.participantLimit = 2;
    struct Case
    {
        uint32_t displayed, total;
        const char* mask;
    };
    // The total alone decides. With 2 the mask is 27, whether 2 or 1 were displayed before; with 1
    // it is 4294967295, all 32 bits, whether 2 or none were displayed.
    const Case cases[] = {
        {2, 2, "with 27"},         // stays at the limit
        {1, 2, "with 27"},         // reaches the limit
        {2, 1, "with 4294967295"}, // drops below it
        {0, 1, "with 4294967295"},
    };
    for (const Case& c : cases)
    {
        r_.numDisplayedSources = c.displayed;
        auto log = Capture();
        // No participant changes place here; only the total is passed, so the log line shows the
        // mask chosen from it.
        Select({}, {}, {}, c.total);
        EXPECT_EQ(log.Count(std::string("Calling Renderer update ") + c.mask), 1u)
            << c.displayed << " -> " << c.total;
    }
    // Both enter the selection: their video joins the displayed list and the
    // loudest is in tile 0.
    {
        auto log = Capture();
        Select({&a, &b}, {24, 24}, {0, 1}, 2);
        EXPECT_EQ(log.Count("a assigned to window 0"), 1u);
        EXPECT_EQ(log.Count("b assigned to window 1"), 1u);
    }
    EXPECT_EQ(r_.numSelectedParticipants, 2u);
    // Compares the handles, as the renderer's entry and the member's participant are separate
    // structs.
    EXPECT_EQ(r_.selectedParticipants[0].impl, a.participant.impl);
    // A new layout with tiles of the same size keeps each in its tile.
    {
        auto log = Capture();
        QelAppRendererUpdate(&r_, QEL_APP_RENDERER_UPDATE_ALL);
        EXPECT_EQ(log.Count("a kept in window 0"), 1u);
        EXPECT_EQ(log.Count("b kept in window 1"), 1u);
    }
    // b leaves the selection: out of the displayed list, its stream gone.
    Select({&b}, {1}, {24}, 1);
    QelAppVideo* v = QelAppVideoGet_(&r_, &b.sources[0]);
    EXPECT_EQ(v->altStream, nullptr);
    // 32 stands for no tile: at most 32 are laid out, so the last index is 31.
    EXPECT_EQ(v->altWindowIndex, 32u);
    EXPECT_FALSE(v->shown);
    QelAppVideoRelease_(&r_, v);
    // Only a's video is left in the docked list.
    EXPECT_EQ(r_.sourceLists[QEL_APP_RENDERER_LIST_DOCKED].end -
                  r_.sourceLists[QEL_APP_RENDERER_LIST_DOCKED].begin,
              1);
    Leave(a);
    Leave(b);
}

// A participant leaving the selection on the signalling thread destroys its
// stream while its pictures still arrive on the media thread: a picture is
// never drawn into a stream that is gone (ASan).
TEST_F(AppRendererMediaTest, PicturesArrivingWhileTheSelectionDropsTheirStream)
{
    ASSERT_TRUE(Make());
    Member a("a", {QEL_SOURCETYPE_VIDEO});
    Join(a);
    std::atomic<bool> done{false};
    std::thread media(
        [&]
        {
            // Made and destroyed on the media thread, which is the only one to use it; the same
            // picture is delivered over and over.
            Picture p(320, 180);
            while (!done)
                OnReceivedMedia(lp_, &a.sources[0], p.Media(), nullptr);
        });
    // Holding a reference keeps the record alive through the 200 rounds, so only the stream under
    // it comes and goes.
    QelAppVideo* v = QelAppVideoGet_(&r_, &a.sources[0]);
    ASSERT_NE(v, nullptr);
    // Each round makes the stream by selecting a and destroys it by dropping a, giving the
    // deliveries 200 chances to meet a stream being destroyed.
    for (int i = 0; i < 200; ++i)
    {
        Select({&a}, {24}, {0}, 1);
        Select({&a}, {0}, {24}, 1);
    }
    // The media thread loops until it sees this, so it must come before the join.
    done = true;
    media.join();
    // The last round ended with a out of the selection, so no stream may be left, not even one
    // made again by a late picture.
    EXPECT_EQ(v->altStream, nullptr);
    QelAppVideoRelease_(&r_, v);
    Leave(a);
}

// The audio source between the two videos must be passed over: after sources[0] goes, the current
// video is sources[2], not sources[1].
TEST_F(AppRendererMediaTest, RemovingTheCurrentVideoSourceMovesToTheNextOne)
{
    ASSERT_TRUE(Make());
    Member m("cy", {QEL_SOURCETYPE_VIDEO, QEL_SOURCETYPE_AUDIO, QEL_SOURCETYPE_VIDEO});
    Join(m);
    QelAppParticipantData* d = QelAppParticipantDataGet_(&r_, &m.participant);
    ASSERT_TRUE(d->hasVideoSource);
    EXPECT_EQ(d->videoSource.impl, m.sources[0].impl);
    OnRemoteSourceRemoved(lp_, &m.participant, &m.sources[0], nullptr);
    EXPECT_TRUE(d->hasVideoSource);
    EXPECT_EQ(d->videoSource.impl, m.sources[2].impl);
    // Removing a source that is not the current one leaves it.
    OnRemoteSourceRemoved(lp_, &m.participant, &m.sources[0], nullptr);
    EXPECT_EQ(d->videoSource.impl, m.sources[2].impl);
    QelAppParticipantDataRelease_(&r_, d);
    Leave(m);
}

// ---------------------------------------------------------------- playback

// A speaker of the virtual sound layer, at 32 kHz mono.
struct Speaker
{
    // Builds a playback device by hand with the id of a device added by AddSpeaker, and sets the
    // same format of 32 kHz mono. The mixing test calls the callback directly and adds no virtual
    // device.
    explicit Speaker(const char* id)
    {
        d = static_cast<QelAudioPlaybackDevice*>(std::malloc(sizeof(QelAudioPlaybackDevice)));
        QelString name, ident, maker;
        QelStringConstructCStr(&name, "Virtual speaker", Malloc());
        QelStringConstructCStr(&ident, id, Malloc());
        QelStringConstructCStr(&maker, "Test", Malloc());
        QelAudioPlaybackDeviceConstruct(d, &name, &ident, &maker, nullptr, true, Malloc());
        QelStringDestruct(&name);
        QelStringDestruct(&ident);
        QelStringDestruct(&maker);
        d->samplingRate = 32000;
        d->numberOfChannels = 1;
        d->bitsPerSample = 16;
    }
    // Stops the device and drops its streams before destructing it. A Speaker declared in a test
    // goes before TearDown destructs the renderer, so a test that gave it to the renderer must
    // first switch to another or to null.
    ~Speaker()
    {
        QelAudioPlaybackDeviceStop(d);
        QelAudioPlaybackDeviceRemoveAllStreams(d);
        QelAudioPlaybackDeviceDestruct(d);
        std::free(d);
    }
    QelAudioPlaybackDevice* d;
};

// A mixed block of a 1 kHz tone: 10 ms periods, so the detector's 10 ms
// delay leaves it as it was once primed.
std::vector<int16_t> Tone(uint32_t rate, uint32_t blocks, double amplitude = 8000)
{
    std::vector<int16_t> s(size_t(rate) / 100 * blocks);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * double(i) / rate)));
    return s;
}

// Runs one block through the renderer's mixed data callback and returns what it left in the frame,
// which it changes in place. in is taken by value, so the caller's block stays as it was for
// comparing. The result has as many samples as the input.
std::vector<int16_t> Mix(QelAppRenderer* r, QelAudioPlaybackDevice* d, std::vector<int16_t> in,
                         uint32_t rate)
{
    QelPcmFrame frame;
    QelPcmFrameConstruct(&frame, 16, rate, 1, Malloc());
    QelPcmFrameSetSamples(&frame, uint32_t(in.size()), in.data());
    MixedDataCallback(d, &frame, r);
    const int16_t* s = QelPcmFrameGetSamplesConst(&frame);
    std::vector<int16_t> out(s, s + in.size());
    QelPcmFrameDestruct(&frame);
    return out;
}

double Peak(const std::vector<int16_t>& s)
{
    int peak = 0;
    // Widened to int before abs, so that -32768 gives 32768, which 16 bits cannot hold.
    for (int16_t v : s)
        peak = std::max(peak, std::abs(int(v)));
    return peak;
}

TEST_F(AppRendererMediaTest, MixedBlockVolumeCompressorAndEchoReference)
{
    ASSERT_TRUE(Make());
    Speaker speaker("7");
    // The device's own volume has to be 100, so that the gains below come from the renderer's
    // playbackVolume alone.
    ASSERT_EQ(QelAudioPlaybackDeviceGetVolume(speaker.d), 100u);
    QelAudioAES aes;
    ASSERT_TRUE(QelAudioAESConstruct(&aes, 1280, 32000, 320, Malloc()));
    struct Case
    {
        uint32_t volume;
        bool suppressor;
        int32_t energy;           // after one block at -30 dB
        double gainLow, gainHigh; // output peak over input peak
    };
    // The expected energy is -30 plus the volume in dB: 50 percent takes 6 off, 200 percent adds
    // 6. The gain has a range where the compressor shapes the block and is exactly 1 where nothing
    // may change.
    const Case cases[] = {
        {100, false, -30, 1.0, 1.0},
        {50, false, -36, 0.4, 0.6}, // compressor at 50 percent, 20 log 0.5 = -6 dB
        {200, false, -24, 1.0, 2.05},
        {200, true, -30, 1.0, 1.0}, // the echo suppressor holds it at unity
    };
    const std::vector<int16_t> tone = Tone(32000, 2);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.volume << (c.suppressor ? " with" : " without"));
        r_.playbackVolume = c.volume;
        r_.echoSuppressor = c.suppressor ? &aes : nullptr;
        if (c.suppressor)
            QelAudioAesSetAesOn(&aes);
        Mix(&r_, speaker.d, tone, 32000); // primes the detector's delay
        // Set after the priming block, which updates the energy too; each case then starts from
        // the same -30.
        r_.lastAudioEnergy = -30;
        const std::vector<int16_t> out = Mix(&r_, speaker.d, tone, 32000);
        EXPECT_EQ(r_.lastAudioEnergy, c.energy);
        const double gain = Peak(out) / Peak(tone);
        EXPECT_GE(gain, c.gainLow);
        EXPECT_LE(gain, c.gainHigh);
        // At unity gain, equal peaks are not enough: the block has to come out sample for sample
        // as it went in.
        if (c.volume == 100 || c.suppressor)
        {
            EXPECT_EQ(out, tone);
        }
    }
    // A block of 50 ten-millisecond blocks: 40 decisions at most are kept
    // (past them the decision arrays would be overrun), and it is logged.
    r_.playbackVolume = 100;
    // The last case left the echo suppressor set; the blocks that follow are at 8000 Hz, while it
    // was constructed for 32000.
    r_.echoSuppressor = nullptr;
    {
        auto log = Capture();
        // 50 blocks of 80 samples, 4000 in one frame.
        Mix(&r_, speaker.d, Tone(8000, 50), 8000);
        EXPECT_EQ(log.Count("playback frame number 50 exceeds the limit"), 1u);
        // Exactly 40 is still within the limit, so the count of log lines stays at the 1 from the
        // frame before.
        Mix(&r_, speaker.d, Tone(8000, 40), 8000);
        EXPECT_EQ(log.Count("exceeds the limit"), 1u);
    }
    // The renderer must not keep a pointer to aes once it is destructed.
    r_.echoSuppressor = nullptr;
    QelAudioAESDestruct(&aes);
}

TEST(AppRendererLipSyncTest, VideoDelayWindowFollowsTheAudioJitterDelay)
{
    struct Case
    {
        int64_t audio, minimum, maximum;
    };
    // Up to a delay of 150 the window is fixed at 0 to 70. Above that its maximum is the delay,
    // capped at 450, and its minimum lies 150 below: 151 gives 1 to 151, and 2000 gives 300 to
    // 450, as 450 does.
    const Case cases[] = {{0, 0, 70},      {150, 0, 70},    {151, 1, 151},
                          {450, 300, 450}, {451, 300, 450}, {2000, 300, 450}};
    for (const Case& c : cases)
    {
        // Starting from -1, which no case expects, shows that both results are written, even where
        // the minimum is 0.
        int64_t minimum = -1, maximum = -1;
        QelAppRendererLipSyncWindow_(c.audio, &minimum, &maximum);
        EXPECT_EQ(minimum, c.minimum) << c.audio;
        EXPECT_EQ(maximum, c.maximum) << c.audio;
    }
}

TEST_F(AppRendererMediaTest, SpeakersSelectionPlayersAndAStuckStreamRemovedByForce)
{
    ASSERT_TRUE(Make());
    AddSpeaker(7, "Virtual speaker");
    AddSpeaker(8, "Other speaker");
    Speaker first("7"), second("8");
    {
        auto log = Capture();
        EXPECT_TRUE(QelAppRendererSetSpeakers(&r_, first.d, false, 0));
        // Setting the speakers already in use succeeds as well, but only logs that nothing
        // changed.
        EXPECT_TRUE(QelAppRendererSetSpeakers(&r_, first.d, false, 0));
        EXPECT_EQ(log.Count("No change in speaker Virtual speaker"), 1u);
    }
    EXPECT_EQ(QelAppRendererGetSpeakers_(&r_), first.d);
    // The state is 0 while the renderer has this speaker and 2 after it has moved to the other
    // one, checked further down.
    EXPECT_EQ(QelAudioPlaybackDeviceGetState(first.d), 0);
    Member m("dee", {QEL_SOURCETYPE_AUDIO});
    // Joining after the speakers are set opens the member's stream on them at once, named after
    // the participant.
    Join(m);
    // This reference is the one that keeps the stream in use during the forced stop below;
    // ReleaseAudioPlayerSourceData gives it back.
    QelAppAudioPlayer* player = QelAppAudioPlayerGet_(&r_, &m.sources[0]);
    ASSERT_NE(player, nullptr);
    ASSERT_NE(player->stream, nullptr);
    EXPECT_EQ(GetAudioPlaybackDeviceStreamCount(&r_), 1u);
    EXPECT_STREQ(QelStringGetCStr(&player->stream->name), "dee");
    // Mode 1 starts the speakers again and reports false.
    EXPECT_FALSE(QelAppRendererSetSpeakers(&r_, nullptr, false, 1));
    // Mode 7 gives false too, so the result does not tell it from mode 1.
    EXPECT_FALSE(QelAppRendererSetSpeakers(&r_, nullptr, false, 7));
    // The reference held here keeps the stream from draining: the switch
    // waits 200 ms, then removes it by force.
    {
        auto log = Capture();
        r_.playbackStreamCount = 1;
        const auto start = std::chrono::steady_clock::now();
        StopAudioPlaybackDevice(&r_, first.d, true, false);
        // The bound is 150 ms, under the 200 ms wait, to leave slack in the timing while still
        // failing if the stop did not wait.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
        EXPECT_EQ(log.Count("Force removing 1 streams"), 1u);
    }
    EXPECT_EQ(QelAudioPlaybackDeviceNumOfStreams(first.d), 0u);
    // The player that held it no longer reaches the freed stream.
    EXPECT_EQ(player->stream, nullptr);
    EXPECT_EQ(GetAudioPlaybackDeviceStreamCount(&r_), 0u);
    // The player outlives its stream: the reference is given back first, then the player is taken
    // off its source, and only after that does the lookup find none.
    ReleaseAudioPlayerSourceData(&r_, player);
    RemoveAudioPlayerFromRemoteSource(&r_, &m.sources[0], first.d);
    EXPECT_EQ(QelAppAudioPlayerGet_(&r_, &m.sources[0]), nullptr);
    EXPECT_TRUE(QelAppRendererSetSpeakers(&r_, second.d, false, 0));
    EXPECT_EQ(QelAudioPlaybackDeviceGetState(first.d), 2);
    // Speakers let go no longer mix for the renderer: a tone player starting
    // them later (with data of its own) must not reach it, nor a renderer
    // already gone.
    EXPECT_EQ(first.d->mixedSamplesCallback, nullptr);
    EXPECT_NE(second.d->mixedSamplesCallback, nullptr);
    // Both speakers must be out of the renderer's hands before first and second are destroyed at
    // the end of the test.
    EXPECT_TRUE(QelAppRendererSetSpeakers(&r_, nullptr, false, 0));
    EXPECT_EQ(QelAppRendererGetSpeakers_(&r_), nullptr);
    EXPECT_EQ(second.d->mixedSamplesCallback, nullptr);
    Leave(m);
}

// A leave takes the speakers away while the local participant no longer
// lists its remote participants (its call already ending): the sweep finds
// no source to close. The stream of a source removed afterwards still goes
// from the speakers it was opened on, instead of staying there for good.
TEST_F(AppRendererMediaTest, AStreamLeavesTheSpeakersItWasOpenedOnWhenTheRendererHasNone)
{
    ASSERT_TRUE(Make());
    AddSpeaker(7, "Virtual speaker");
    Speaker speaker("7");
    EXPECT_TRUE(QelAppRendererSetSpeakers(&r_, speaker.d, false, 0));
    Member m("dee", {QEL_SOURCETYPE_AUDIO});
    Join(m);
    ASSERT_EQ(QelAudioPlaybackDeviceNumOfStreams(speaker.d), 1u);
    // Cleared directly, not through QelAppRendererSetSpeakers, so the stream stays open on the
    // device while the renderer no longer names it.
    r_.speakers = nullptr; // as the sweep that found nothing leaves it
    // The speakers passed are null here, so the device can be found only from what the player
    // itself kept when its stream was opened.
    RemoveAudioPlayerFromRemoteSource(&r_, &m.sources[0], r_.speakers);
    EXPECT_EQ(QelAudioPlaybackDeviceNumOfStreams(speaker.d), 0u);
    EXPECT_EQ(GetAudioPlaybackDeviceStreamCount(&r_), 0u);
    EXPECT_EQ(QelAppAudioPlayerGet_(&r_, &m.sources[0]), nullptr);
    // Put back so that the call below really lets the speaker go before it is destroyed.
    r_.speakers = speaker.d;
    EXPECT_TRUE(QelAppRendererSetSpeakers(&r_, nullptr, false, 0));
    Leave(m);
}

// ---------------------------------------------------------------- layout and limits

TEST_F(AppRendererMediaTest, AnUpdateFromWithinAnUpdateIsDeferredAndCombined)
{
    ASSERT_TRUE(Make());
    // Static because the callback is a plain function pointer, which a lambda with captures cannot
    // become. It is set to 0 separately, as the value would otherwise carry over if the test is
    // repeated in one process.
    static int calls;
    calls = 0;
    r_.resizeCallback = [](void* data)
    {
        auto* t = static_cast<AppRendererMediaTest*>(data);
        // The first call alone asks for two more updates, since calls is still 1 at the second
        // test. Both come while the outer update runs, which makes the two "Deferring update"
        // lines.
        if (++calls == 1)
            QelAppRendererUpdate(&t->r_, QEL_APP_RENDERER_UPDATE_WINDOWS);
        if (calls == 1)
            QelAppRendererUpdate(&t->r_, QEL_APP_RENDERER_UPDATE_SHOW);
    };
    r_.numLayoutRects = 1;
    {
        auto log = Capture();
        QelAppRendererUpdate(&r_, QEL_APP_RENDERER_UPDATE_SNAP);
        EXPECT_EQ(log.Count("Deferring update"), 2u);
        EXPECT_EQ(log.Count("Selected participants requested"), 1u) << "the show step ran once";
    }
    // The combined pass for the deferred reasons does not come back to the resize callback, so the
    // count stays at 1.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r_.updateMask, 0u);
    EXPECT_FALSE(r_.updating);
    // Removed before the second thread starts, as the callback's counter is not meant for two
    // threads.
    r_.resizeCallback = nullptr;
    // Two threads updating at once: the deferred reasons always run.
    std::thread other(
        [this]
        {
            for (int i = 0; i < 1000; ++i)
                QelAppRendererUpdate(&r_, QEL_APP_RENDERER_UPDATE_SOURCES);
        });
    for (int i = 0; i < 1000; ++i)
        QelAppRendererUpdate(&r_, QEL_APP_RENDERER_UPDATE_SOURCES | QEL_APP_RENDERER_UPDATE_SHOW);
    other.join();
    // A reason posted while the other thread was finishing its update must have been picked up by
    // one of them: no bit may be left and no update marked as running.
    EXPECT_EQ(r_.updateMask, 0u);
    EXPECT_FALSE(r_.updating);
}

TEST_F(AppRendererMediaTest, DisplayListCapsAtThirtyTwoTilesWithTheSelfView)
{
    ASSERT_TRUE(Make());
    // Held by pointer because Member can be neither copied nor moved, which growing the vector
    // would need.
    std::vector<std::unique_ptr<Member>> members;
    for (int i = 0; i < 40; ++i)
    {
        members.push_back(std::make_unique<Member>(
            ("m" + std::to_string(i)).c_str(), std::vector<QelSourceType>{QEL_SOURCETYPE_VIDEO}));
        // Put straight into the mode 3 list without a join, so the display list is built from
        // these 40 sources alone.
        AddSourceToList(&r_, &members.back()->sources[0], QEL_APP_RENDERER_LIST_MODE3);
    }
    struct Case
    {
        bool selfView;
        uint32_t displayed, rects;
    };
    // The self view takes one of the 32 rectangles, which leaves 31 for remote sources. The
    // display list itself keeps all 40: the cap is on what is shown, not on what is listed.
    for (const Case& c : {Case{false, 32, 32}, Case{true, 31, 32}})
    {
        r_.previewEnabled = c.selfView;
        QelAppRendererUpdate(&r_, QEL_APP_RENDERER_UPDATE_SOURCES);
        EXPECT_EQ(r_.numDisplayedSources, c.displayed);
        EXPECT_EQ(r_.numLayoutRects, c.rects);
        EXPECT_EQ(r_.sourceLists[QEL_APP_RENDERER_LIST_DISPLAY].end -
                      r_.sourceLists[QEL_APP_RENDERER_LIST_DISPLAY].begin,
                  40);
    }
    r_.previewEnabled = 0;
    // The members are destroyed before the renderer, so their sources have to leave its lists
    // first.
    for (auto& m : members)
        RemoveSourceFromList(&r_, &m->sources[0], QEL_APP_RENDERER_LIST_MODE3);
    QelAppRendererUpdate(&r_, QEL_APP_RENDERER_UPDATE_SOURCES);
    EXPECT_EQ(r_.numDisplayedSources, 0u);
}

TEST_F(AppRendererMediaTest, OneTileInA1024By768WindowTakesTheFixedRectangle)
{
    ASSERT_TRUE(Make(1024, 768));
    r_.numLayoutRects = 1;
    QelAppRendererUpdate(&r_, QEL_APP_RENDERER_UPDATE_LAYOUT);
    // The tile is 1280 x 720 centred on the window: (1024 - 1280) / 2 = -128 and (768 - 720) / 2 =
    // 24. It is wider than the window, so 128 pixels fall outside on each side.
    const QelRectangle& t = r_.layoutRects[0];
    EXPECT_EQ(t.minX, -128);
    EXPECT_EQ(t.minY, 24);
    EXPECT_EQ(t.maxX, 1152);
    EXPECT_EQ(t.maxY, 744);
}

TEST(AppRendererScreensTest, TilesSpreadOverScreens)
{
    struct Case
    {
        uint32_t n, s, preferred;
        bool equal;
        std::vector<uint32_t> tiles, preferredOn;
    };
    // In each row the tiles add up to n. The equal flag turns 4 and 2 into 3 and 3, and with more
    // screens than tiles the last screen gets none. Only the row with a preferred value other than
    // 0 expects a preferred tile, on the second screen.
    const Case cases[] = {
        {6, 2, 0, false, {4, 2}, {0, 0}},       {6, 2, 0, true, {3, 3}, {0, 0}},
        {6, 2, 2, false, {1, 5}, {0, 1}},       {3, 2, 0, false, {1, 2}, {0, 0}},
        {13, 2, 0, false, {4, 9}, {0, 0}},      {7, 3, 0, false, {1, 4, 2}, {0, 0, 0}},
        {2, 3, 0, false, {1, 1, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        // One entry for each screen, sized beforehand because the function gets bare pointers to
        // write through.
        std::vector<uint32_t> tiles(c.s), preferred(c.s);
        QelAppRendererDistributeTiles_(c.n, c.s, c.preferred, c.equal, tiles.data(),
                                       preferred.data());
        EXPECT_EQ(tiles, c.tiles) << c.n << " on " << c.s;
        EXPECT_EQ(preferred, c.preferredOn) << c.n << " on " << c.s;
    }
}

TEST_F(AppRendererMediaTest, VideoModesAndDockedShares)
{
    ASSERT_TRUE(Make());
    Member m("eve", {QEL_SOURCETYPE_VIDEO, QEL_SOURCETYPE_APPLICATION});
    Join(m);
    // An application share starts in mode 1 as soon as it is added, and counts as a docked share.
    EXPECT_EQ(QelAppRendererGetVideoMode(&r_, &m.sources[1]), 1u);
    EXPECT_EQ(r_.numDockedShares, 1u);
    EXPECT_TRUE(QelAppRendererHaveContentsShare(&r_));
    EXPECT_EQ(QelAppRendererSetVideoMode(&r_, &m.sources[0], 3), nullptr);
    // Setting the same mode again must not list the source twice.
    EXPECT_EQ(QelAppRendererSetVideoMode(&r_, &m.sources[0], 3), nullptr);
    EXPECT_EQ(r_.sourceLists[QEL_APP_RENDERER_LIST_MODE3].end -
                  r_.sourceLists[QEL_APP_RENDERER_LIST_MODE3].begin,
              1);
    EXPECT_EQ(QelAppRendererSetVideoMode(&r_, &m.sources[1], 2), nullptr);
    // Moving the share to mode 2 takes it out of the docked count.
    EXPECT_EQ(r_.numDockedShares, 0u);
    EXPECT_EQ(QelAppRendererGetVideoMode(&r_, &m.sources[1]), 2u);
    Leave(m);
    EXPECT_EQ(r_.sourceLists[QEL_APP_RENDERER_LIST_MODE2].end,
              r_.sourceLists[QEL_APP_RENDERER_LIST_MODE2].begin);
    // After the leave the mode 3 set earlier is forgotten, and a source the renderer no longer
    // knows reads as mode 0.
    EXPECT_EQ(QelAppRendererGetVideoMode(&r_, &m.sources[0]), 0u);
}

// The scene reports the size it draws each stream at; the record of the
// stream's source takes it and the source is asked for that size (a share
// for three halves of it). As the scene grows, the request follows.
TEST_F(AppRendererMediaTest, ADockedShareIsAskedForTheSizeTheSceneDrawsIt)
{
    ASSERT_TRUE(Make());
    Member m("eve", {QEL_SOURCETYPE_APPLICATION});
    // Opened before the join so that the first size request is caught too. It stays open for both
    // scene sizes, which is why only the last request line is compared.
    auto log = Capture();
    Join(m);
    QelAppVideo* v = QelAppVideoGet_(&r_, &m.sources[0]);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->mainStream, nullptr);
    // The scene's stream handle is a slabs stream underneath; the cast gives access to the size it
    // last reported.
    const auto* stream = reinterpret_cast<const QelSlabsStream*>(v->mainStream);
    struct Size
    {
        uint32_t width, height;
        bool operator==(const Size&) const = default;
    };
    // What the scene last reported for the stream, and what the record holds.
    const auto reported = [&]
    {
        QelMutexLocker lock(&r_.slabs.slabsMutex);
        return Size{stream->lastWidth, stream->lastHeight};
    };
    const auto drawn = [&]
    {
        QelMutexLocker lock(&v->mutex);
        return Size{v->drawnWidth, v->drawnHeight};
    };
    for (const Size scene : {Size{640, 360}, Size{1280, 720}})
    {
        SCOPED_TRACE(std::to_string(scene.width) + "x" + std::to_string(scene.height));
        QelConferenceSceneResize(r_.conferenceScene, scene.width, scene.height, true);
        Size want{};
        std::string request, last;
        // The drawing and the request follow the resize after a while, so this polls for up to 500
        // x 10 ms = 5 seconds and reads everything afresh on each pass.
        for (int i = 0; i < 500; ++i)
        {
            want = reported();
            // A tile reported as 640 x 360 has to be requested as "(960 x 540)".
            request = "(" + std::to_string(want.width * 3 / 2) + " x " +
                      std::to_string(want.height * 3 / 2) + ")";
            const auto asked = log.StartingWith("app on:");
            last = asked.empty() ? "" : asked.back();
            // Done only when, in one pass, the tile is wider than a quarter of the scene (over 160
            // of 640, over 320 of 1280), the record holds the size reported, and the last request
            // names three halves of it.
            if (want.width * 2 > scene.width / 2 && drawn() == want &&
                last.find(request) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Checked first, so that a scene that never drew a large enough tile is told apart from a
        // request that was not sent.
        ASSERT_GT(want.width * 2, scene.width / 2) << "the scene drew no tile this large";
        EXPECT_EQ(drawn(), want);
        EXPECT_NE(last.find(request), std::string::npos) << last << " for " << request;
    }
    QelAppVideoRelease_(&r_, v);
    Leave(m);
}

TEST_F(AppRendererMediaTest, DecodeLimitFromTheThreeCeilings)
{
    // The bandwidth's 5000000 is the lowest of the three ceilings here, and the CPU's is below the
    // user's, which is the condition for the bandwidth to count.
    ASSERT_TRUE(Make());
    r_.cpuPixelRate = 20000000;
    r_.userPixelRate = 1000000000;
    r_.bandwidthPixelRate = 5000000;
    r_.audioBandwidth = 0;
    r_.perStreamPixelRate = 3456000;
    // With -1 in both, the first update cannot take the result for unchanged.
    r_.decodeLimit = r_.viewableStreams = -1;
    limits_.clear();
    {
        auto log = Capture();
        EXPECT_TRUE(QelAppRendererUpdateDecodeLimits(&r_, false));
        EXPECT_EQ(log.Count("Decode limit = 5000000 pix/sec. (Bandwidth limit)"), 1u);
    }
    EXPECT_EQ(r_.viewableStreams, 4);
    ASSERT_FALSE(limits_.empty());
    EXPECT_EQ(limits_[0].kind, 1u);
    // The callback is told the number of viewable streams, 4, not the pixel rate.
    EXPECT_EQ(limits_[0].limit, 4u);
    EXPECT_EQ(limits_[0].reason, 2u);
    {
        auto log = Capture();
        limits_.clear();
        // The same ceilings again: the result is false, and the application must not be called a
        // second time.
        EXPECT_FALSE(QelAppRendererUpdateDecodeLimits(&r_, false));
        EXPECT_EQ(log.Count("No change in max video decode limit = 5000000"), 1u);
        EXPECT_TRUE(limits_.empty());
    }
    // With the CPU ceiling not below the user's, the bandwidth does not limit.
    r_.cpuPixelRate = 1000000000;
    // bandwidthPixelRate is still 5000000, yet the limit becomes the user's 20000000.
    r_.userPixelRate = 20000000;
    EXPECT_TRUE(QelAppRendererUpdateDecodeLimits(&r_, false));
    EXPECT_EQ(r_.decodeLimit, 20000000);

    struct Case
    {
        int32_t old;
        uint32_t limit, viewable;
    };
    // The actual count uses 1310000 a stream and the conservative one 1048000. 2620000 gives 2 and
    // 2.5, counted as 3; 9000000 / 1310000 = 6.87 is counted as 7. A limit of 100 is raised to
    // 1048000, enough for one stream.
    const Case cases[] = {
        {1, 2620000, 3}, // actual 2, conservative 3: the conservative count
        {5, 2620000, 3}, // falling to an actual 2 takes min(conservative, 4)
        {1, 100, 1},     // below one stream: raised to the conservative rate
        {2, 5240000, 4}, // an actual 4 is above 3: the actual count
        {3, 9000000, 7},
    };
    for (const Case& c : cases)
    {
        // The old count steers the choice between the two counts, so each case sets its own, and
        // -1 keeps the limit of the case before from counting as unchanged.
        r_.viewableStreams = c.old;
        r_.decodeLimit = -1;
        EXPECT_TRUE(QelAppRendererUpdateDecodeStreamCount(&r_, c.limit, 1310000, 1048000, 0, "User",
                                                          false));
        EXPECT_EQ(r_.viewableStreams, int32_t(c.viewable)) << c.old << " " << c.limit;
    }
}

TEST_F(AppRendererMediaTest, SelectedListSize)
{
    ASSERT_TRUE(Make());
    struct Case
    {
        uint32_t maxParticipants;
        int32_t limit;
        bool selfView;
        uint32_t docked;
        const char* line;
    };
    // In the third row the limit of 4 loses one place to the self view and one to the docked
    // share, leaving 2. In the second the self view would bring 1 down to 0, but 1 is still
    // requested; a maximum of 0 gives 0. The space ending each line keeps "N = 1 " from matching a
    // longer number.
    const Case cases[] = {
        {0, 4, false, 0, "Requesting selected N = 0 "},
        {2, 1, true, 0, "Requesting selected N = 1 "},
        {9, 4, true, 1, "Requesting selected N = 2 "},
        {9, 4, false, 0, "Requesting selected N = 4 "},
    };
    for (const Case& c : cases)
    {
        r_.maxParticipants = c.maxParticipants;
        r_.participantLimit = c.limit;
        r_.previewEnabled = c.selfView;
        r_.previewMode = 2;
        r_.numDockedShares = c.docked;
        auto log = Capture();
        SetSelectedParticipantListSize(&r_);
        EXPECT_EQ(log.Count(c.line), 1u) << c.line;
    }
    // Puts back the values the table changed by hand, as no share was ever docked in this
    // renderer.
    r_.numDockedShares = 0;
    r_.previewEnabled = 0;
}

TEST_F(AppRendererMediaTest, PerWindowSizePixelRateAndBandwidth)
{
    ASSERT_TRUE(Make());
    // A slot the scene reported without a size is asked for at 240 x 135.
    r_.numEnabledSlots = 1;
    r_.slotParams[0].windowWidth = r_.slotParams[0].windowHeight = 0;
    QelAppRendererAllocateResourceToVideoWindows(&r_);
    EXPECT_EQ(r_.slotShowParams[0].windowWidth, 240u);
    EXPECT_EQ(r_.slotShowParams[0].windowHeight, 135u);
    EXPECT_EQ(r_.slotShowParams[0].frameRate, 30u);
    EXPECT_EQ(r_.slotShowParams[0].presence & 6u, 6u);
    // Preferred layout, areas 1280 x 720 and 320 x 180: the ratio 16 is
    // clamped to 4, so 4/5 and 1/5 of the CPU rate.
    r_.numEnabledSlots = 2;
    r_.preferredLayout = 1;
    r_.useDefaultPixelRate = 0;
    r_.cpuPixelRate = 10000000;
    // The sizes are written straight into the show parameters, where the pixel rate calculation
    // reads them, without allocating the windows again.
    r_.slotShowParams[0].windowWidth = 1280;
    r_.slotShowParams[0].windowHeight = 720;
    r_.slotShowParams[1].windowWidth = 320;
    r_.slotShowParams[1].windowHeight = 180;
    QelAppRendererCalcPixelRate(&r_);
    EXPECT_EQ(r_.slotShowParams[0].pixelRate, 8000000u);
    EXPECT_EQ(r_.slotShowParams[1].pixelRate, 2000000u);
    struct Case
    {
        uint32_t receive, audio, first, second;
    };
    // What audio leaves is split 4 to 1 like the pixel rate: 1064000 - 64000 = 1000000 gives
    // 800000 and 200000. In the last row 36000 would give 28800 and 7200; both are raised to the
    // floor of 50000, so the sum may exceed what was left.
    const Case cases[] = {
        {1064000, 64000, 800000, 200000},
        {64000, 64000, 50000, 50000}, // all for audio: the floor
        {100000, 64000, 50000, 50000},
    };
    for (const Case& c : cases)
    {
        r_.receiveBandwidth = c.receive;
        r_.audioBandwidth = c.audio;
        QelAppRendererCalcBandwidthForEachWindow(&r_);
        EXPECT_EQ(r_.slotShowParams[0].bandwidth, c.first) << c.receive;
        EXPECT_EQ(r_.slotShowParams[1].bandwidth, c.second) << c.receive;
        // The value counts only with its presence bit set, so the bit is checked along with the
        // number.
        EXPECT_TRUE(r_.slotShowParams[1].presence & QEL_SHOWPARAMS_BANDWIDTH);
    }
}

} // namespace
