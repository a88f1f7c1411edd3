// The statistics, audio debug and log-settings windows, read and driven
// through their window models (virtual dialog back end), refreshed by the
// main loop's timer on the manual clock.
#include "Platform/Dialog/QelDialogTesting.h"
#include "Platform/Dialog/QelDialogWindow.h"
#include "Platform/MainLoop/QelMainLoopTesting.h"
#include "QelAudioDebugDialogTesting.h"
#include "QelClientStatisticsDialogTesting.h"
#include "QelLogDialogTesting.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Exercises three diagnostic windows through their window models. The statistics and audio tests
// put scripted figures in globals, which hooks hand to the dialog when the loop's timer fires, and
// then read texts, tables and bars by tag. The log tests click grid cells and check a real
// listener behind them. A common base fixture owns the loop, the allocator and the manual clock;
// derived fixtures set up after it and tear down before it, because their dialogs use all three.
// The constant is the infinity sign in UTF-8, shown where there is no figure.
constexpr const char* kInfinity = "\xE2\x88\x9E";

// Derived fixtures call this SetUp first and this TearDown last, so the loop and the allocator
// outlive the dialogs built on them.
class DiagnosticDialogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A plain heap allocator: the log-settings tests need a process
        // whose log has no categories, which the runtime's allocator would
        // bring up.
        QelAllocatorConstruct(
            &allocator_, [](QelAllocator*, size_t size) { return std::malloc(size); },
            [](QelAllocator*, void* block, size_t) { std::free(block); }, SIZE_MAX, nullptr);
        // From here time stands still until Tick moves it, which makes the timer's firing exact.
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
        ASSERT_NE(nullptr, QelMainLoopConstruct(&loop_, &kQelMainLoopVirtualOps, nullptr));
        // The dialogs are not handed a loop when they are constructed, so it has to be registered
        // as the main one before a window is shown.
        QelMainLoopSetMain(&loop_);
        QelDialogScriptAnswers("");
    }
    void TearDown() override
    {
        QelMainLoopSetMain(nullptr);
        QelMainLoopDestruct(&loop_);
        QelTimeClearManualMonotonicTimeForTesting();
        QelDialogInitialize(nullptr);
        // Goes last, after everything that may have taken memory from it.
        QelAllocatorDestruct(&allocator_);
    }
    void Tick()
    {
        // One second makes the refresh timer due once, so a test can count one refresh for each
        // tick.
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeSecs(1));
        QelMainLoopRunPending(&loop_);
    }
    QelMainLoop loop_;
    QelAllocator allocator_;
};

// ---------------------------------------------------------------- statistics

QelClientStatisticsSnapshot g_snapshot;
// Lets a test tell a stopped timer from one that still fires.
int g_collected = 0;

// Copies the script at each refresh, so a change to g_snapshot shows in the window only after the
// next tick. No client is read, which is why the dialog can be built with a null second argument.
void CollectScripted(QelClientStatisticsDialog*, QelClientStatisticsSnapshot* out)
{
    ++g_collected;
    *out = g_snapshot;
}

// The leading true marks the media as known; a default info serves for the unknown case.
QelClientStatisticsMediaInfo Media(const char* encoding, uint32_t clock, uint32_t channels)
{
    return QelClientStatisticsMediaInfo{true, encoding, clock, channels};
}

// The figures that end up in cells all differ, so a cell that showed the wrong field would fail
// its check.
QelClientStatisticsLocalEntry Local(int32_t type, const char* name,
                                    QelClientStatisticsMediaInfo media)
{
    QelClientStatisticsLocalEntry e{};
    e.type = type;
    e.name = name;
    e.hasStats = true;
    e.stats.inputFrameRate = 30;
    e.stats.sendFrameRate = 25;
    e.stats.firsRcvd = 2;
    e.stats.nacksRcvd = 7;
    e.stats.iFramesSent = 4;
    // One nanosecond short of 124 ms: the cell must show 123, so the time is cut and not rounded.
    e.stats.mediaRoundTripTime = QelTimeMsecs(123) + 999999;
    e.stats.frameWidth = 1280;
    e.stats.frameHeight = 720;
    // Shown as 1234, since bits per second are divided by 1000 and the rest is dropped.
    e.stats.sendBitRate = 1234999;
    e.media = media;
    return e;
}

// As with the local entries, the figures set here differ from one another. No reordered count is
// set, which is why the test expects 0 in that column.
QelClientStatisticsRemoteEntry Remote(int32_t type, const char* name,
                                      QelClientStatisticsMediaInfo media)
{
    QelClientStatisticsRemoteEntry e{};
    e.type = type;
    e.name = name;
    e.stats.receivedFrameRate = 30;
    e.stats.decodedFrameRate = 29;
    e.stats.displayedFrameRate = 28;
    e.stats.firsSent = 1;
    e.stats.nacksSent = 3;
    e.stats.frameWidth = 640;
    e.stats.frameHeight = 360;
    e.stats.packetsLost = 5;
    e.stats.packetsConcealed = 6;
    e.stats.packetsRecoveredWithFec = 9;
    // Cut to 64 in the bit rate cells, not rounded to 65.
    e.stats.receivedBitRate = 64999;
    e.media = media;
    return e;
}

// Builds the dialog over the scripted collector. The script and its counter are globals that
// outlive a test, so SetUp resets both.
class StatisticsDialogTest : public DiagnosticDialogTest
{
  protected:
    void SetUp() override
    {
        DiagnosticDialogTest::SetUp();
        g_snapshot = QelClientStatisticsSnapshot{};
        g_collected = 0;
        // The scripted collector goes in before the dialog exists and comes out after it is
        // destructed, so no refresh runs with a different one.
        QelClientStatisticsDialogSetCollectorForTesting(CollectScripted);
        ASSERT_NE(nullptr, QelClientStatisticsDialogConstruct(&dialog_, nullptr, &allocator_));
    }
    void TearDown() override
    {
        QelClientStatisticsDialogDestruct(&dialog_);
        QelClientStatisticsDialogSetCollectorForTesting(nullptr);
        DiagnosticDialogTest::TearDown();
    }
    // Asked for on each use and not stored, because hiding and showing the dialog opens another
    // window.
    QelDialogWindow* Window() { return QelClientStatisticsDialogGetWindowForTesting(&dialog_); }
    std::string Cell(int32_t tag, size_t row, const char* id)
    {
        return QelDialogWindowTableCell(Window(), tag, row, id);
    }
    QelClientStatisticsDialog dialog_;
};

TEST_F(StatisticsDialogTest, BandwidthFieldsShowKbitsAndInfinityForNoLimit)
{
    // Limits in bits per second with the texts they must give: 2500999 is cut to 2500, and
    // 0xFFFFFFFF turns into the infinity sign in both directions. In the second case the receive
    // figure of 2500000 is there but must be ignored.
    struct Case
    {
        uint32_t availableSend;
        bool autoReceive;
        uint32_t availableReceive;
        const char* tx;
        const char* rx;
    } cases[] = {
        {0xFFFFFFFFu, true, 2500999, kInfinity, "2500"}, // no send estimate
        {800000, false, 2500000, "800", kInfinity},      // automatic receive off
        {800000, true, 0xFFFFFFFFu, "800", kInfinity},   // receive without estimate
    };
    QelClientStatisticsDialogShowDialog(&dialog_);
    for (const Case& c : cases)
    {
        g_snapshot.availableSend = c.availableSend;
        g_snapshot.autoReceive = c.autoReceive;
        g_snapshot.availableReceive = c.availableReceive;
        // The first three elements have fields of their own, tags 5 to 7. The last two count only
        // in the total at tag 8: 100999 + 32000 + 0 + 5000 + 7000 = 144999, shown as 144. The
        // receive side works alike with tags 10 to 13, where 15999 gives 15.
        uint32_t send[5] = {100999, 32000, 0, 5000, 7000};
        uint32_t receive[5] = {1000, 2000, 3000, 4000, 5999};
        for (int i = 0; i < 5; ++i)
        {
            g_snapshot.sendBitRate[i] = send[i];
            g_snapshot.receiveBitRate[i] = receive[i];
        }
        // The window stays open from case to case, so each tick has to overwrite the texts left by
        // the one before.
        Tick();
        EXPECT_STREQ(c.tx, QelDialogWindowGetText(Window(), 4));
        EXPECT_STREQ(c.rx, QelDialogWindowGetText(Window(), 9));
        const char* expected[] = {"100", "32", "0", "144", "1", "2", "3", "15"};
        const int32_t tags[] = {5, 6, 7, 8, 10, 11, 12, 13};
        for (int i = 0; i < 8; ++i)
            EXPECT_STREQ(expected[i], QelDialogWindowGetText(Window(), tags[i])) << tags[i];
    }
}

// Local entries of types 0, 1 and 2 go to tables 14, 15 and 16, and remote ones of the same types
// to 17, 18 and 19. Entries of other types appear in no table and must not disturb the row counts.
TEST_F(StatisticsDialogTest, RowsGoToTheTableOfTheirTypeWithTheirTexts)
{
    g_snapshot.local.push_back(Local(0, "Camera", Media("H264", 90000, 1)));
    g_snapshot.local.push_back(Local(1, "Mic", Media("PCMU", 8000, 1)));
    g_snapshot.local.push_back(Local(2, "Screen", Media("H264", 90000, 1)));
    g_snapshot.local.push_back(Local(3, "Text", Media("t140", 1000, 1))); // no table
    // Differs from the first camera only in its name and in having no round trip time, so row 1 of
    // table 14 must show the infinity sign.
    QelClientStatisticsLocalEntry noRtt = Local(0, "Camera2", Media("H264", 90000, 1));
    noRtt.stats.mediaRoundTripTime = QEL_TIME_INFINITE;
    g_snapshot.local.push_back(noRtt);
    // Byte order: capitals first.
    for (const char* name : {"x2", "X1", "x1"})
    {
        // Added as x2, X1, x1, the participants must come out as X1, x1, x2, because 'X' is 88 and
        // 'x' is 120, and then '1' sorts before '2'.
        QelClientStatisticsParticipantEntry p;
        p.name = name;
        p.sources.push_back(
            Remote(0, (std::string("cam-") + name).c_str(), Media("H264", 90000, 1)));
        p.sources.push_back(Remote(4, "message", Media("x", 1, 1))); // no table
        g_snapshot.remote.push_back(p);
    }
    // These indexes follow the order of insertion and not the sorted rows: 0 is x2 and 1 is X1.
    g_snapshot.remote[0].sources.push_back(Remote(1, "voice", Media("opus", 48000, 2)));
    // With media unknown the decoder and clock cells stay empty, while the figures from the
    // statistics, such as the bit rate, still show.
    g_snapshot.remote[0].sources.push_back(Remote(1, "lost", QelClientStatisticsMediaInfo{}));
    g_snapshot.remote[1].sources.push_back(Remote(2, "share", Media("H264", 90000, 1)));

    QelClientStatisticsDialogShowDialog(&dialog_);
    Tick();
    // An ASSERT because row 1 of this table is read below, and that needs both cameras to be
    // there.
    ASSERT_EQ(2u, QelDialogWindowTableRowCount(Window(), 14));
    EXPECT_EQ(1u, QelDialogWindowTableRowCount(Window(), 15));
    EXPECT_EQ(1u, QelDialogWindowTableRowCount(Window(), 16));

    // One expected text for a cell found by table tag, row and column id. An id that yields
    // nothing, such as NoSuchColumn, reads as an empty string and not as an error.
    struct Expect
    {
        int32_t tag;
        size_t row;
        const char* id;
        const char* text;
    } cells[] = {
        {14, 0, "TXSourceName", "Camera"},
        {14, 0, "TXEncoder", "H264"},
        {14, 0, "TXResolution", "1280 x 720"},
        {14, 0, "TXSampledEncodedFPS", "30/25"},
        {14, 0, "TXFIRNACK", "2/7"},
        {14, 0, "TXIFrames", "4"},
        {14, 0, "TXRTT", "123"},
        {14, 0, "TXBitrate", "1234"},
        {14, 0, "TXClockChannel", ""},
        {14, 0, "NoSuchColumn", ""},
        {14, 1, "TXRTT", kInfinity},
        {15, 0, "TXSourceName", "Mic"},
        {15, 0, "TXEncoder", "PCMU"},
        {15, 0, "TXClockChannel", "8000/1"},
        {15, 0, "TXBitrate", "1234"},
        {16, 0, "TXSourceName", "Screen"},
        {17, 0, "RXParticipant", "X1"},
        {17, 1, "RXParticipant", "x1"},
        {17, 2, "RXParticipant", "x2"},
        {17, 2, "RXSourceName", "cam-x2"},
        {17, 0, "RXDecoder", "H264"},
        {17, 0, "RXResolution", "640 x 360"},
        {17, 0, "RXRecDecDisp", "30/29/28"},
        {17, 0, "RXFIRNACK", "1/3"},
        {17, 0, "RXLostConcealed", "5/6"},
        {17, 0, "RXReordered", "0"},
        {17, 0, "RXBitRate", "64"},
        {17, 0, "RXFEC", "9"},
        {18, 0, "RXParticipant", "x2"},
        {18, 0, "RXSourceName", "voice"},
        {18, 0, "RXDecoder", "opus"},
        {18, 0, "RXClockChannel", "48000/2"},
        {18, 0, "RXLostConcealed", "5/6"},
        {18, 1, "RXSourceName", "lost"}, // media unknown
        {18, 1, "RXDecoder", ""},
        {18, 1, "RXClockChannel", ""},
        {18, 1, "RXBitRate", "64"},
        {19, 0, "RXParticipant", "X1"},
        {19, 0, "RXSourceName", "share"},
    };
    for (const Expect& e : cells)
        EXPECT_EQ(e.text, Cell(e.tag, e.row, e.id)) << e.tag << " " << e.row << " " << e.id;
    EXPECT_EQ(3u, QelDialogWindowTableRowCount(Window(), 17));
    EXPECT_EQ(2u, QelDialogWindowTableRowCount(Window(), 18));
    EXPECT_EQ(1u, QelDialogWindowTableRowCount(Window(), 19));

    // Each refresh starts the tables afresh.
    g_snapshot.local.clear();
    g_snapshot.remote.clear();
    // The window is still open with rows from the last tick, so this refresh has to remove them
    // from all six tables.
    Tick();
    for (int32_t tag = 14; tag <= 19; ++tag)
        EXPECT_EQ(0u, QelDialogWindowTableRowCount(Window(), tag)) << tag;
}

TEST_F(StatisticsDialogTest, OneWindowAtATimeWithItsTimer)
{
    QelClientStatisticsDialogShowDialog(&dialog_);
    QelDialogWindow* first = Window();
    // Showing an open dialog changes nothing: the window is the same one and the count of windows
    // opened stays at 1.
    QelClientStatisticsDialogShowDialog(&dialog_);
    EXPECT_EQ(first, Window());
    EXPECT_EQ(1u, QelDialogScriptWindowsOpened());
    EXPECT_EQ("Statistics", std::string(QelDialogWindowGetTitle(Window())));
    Tick();
    Tick();
    // Two ticks give exactly two collections, so showing the dialog does not collect by itself and
    // the second show did not start another timer.
    EXPECT_EQ(2, g_collected);

    QelClientStatisticsDialogHideDialog(&dialog_);
    EXPECT_EQ(0u, QelDialogScriptWindowsOpen());
    // No timer is pending, and the tick that follows confirms it by leaving the count at 2.
    EXPECT_EQ(-1, QelMainLoopNextTimerDue(&loop_));
    Tick();
    EXPECT_EQ(2, g_collected);

    QelClientStatisticsDialogShowDialog(&dialog_);
    // This count adds up over the test, while QelDialogScriptWindowsOpen gives the number open at
    // the moment.
    EXPECT_EQ(2u, QelDialogScriptWindowsOpened());
    Tick();
    EXPECT_EQ(3, g_collected);

    // The user closes it.
    QelDialogWindowClose(Window());
    EXPECT_EQ(-1, QelMainLoopNextTimerDue(&loop_));

    // Destructing an open dialog closes its window and stops its timer.
    QelClientStatisticsDialogShowDialog(&dialog_);
    QelClientStatisticsDialogDestruct(&dialog_);
    EXPECT_EQ(0u, QelDialogScriptWindowsOpen());
    EXPECT_EQ(-1, QelMainLoopNextTimerDue(&loop_));
    // Built again because TearDown destructs the dialog without asking whether it exists.
    ASSERT_NE(nullptr, QelClientStatisticsDialogConstruct(&dialog_, nullptr, &allocator_));
}

// ---------------------------------------------------------------- audio debug

struct AudioScript
{
    bool playbackBusy = false;
    bool capturerBusy = false;
    uint32_t playbackRate = 48000;
    uint32_t capturerRate = 44100;
    struct Stream
    {
        std::string name;
        // Nanoseconds, shown by the window in whole milliseconds. The helper that fills the list
        // initialises by position, so the order of these fields matters.
        int64_t buffered, low, high, max, overrun, underrun;
    };
    std::vector<Stream> streams;
};
AudioScript g_audio;
QelAllocator g_allocator;

// Each entry ignores the device pointer it gets and reads g_audio at the time of the call, so a
// test can change the figures between ticks without setting the probe again.
QelAudioDebugDialogProbe MakeProbe()
{
    QelAudioDebugDialogProbe probe;
    probe.playbackBusy = [](const QelAudioPlaybackDevice*) { return g_audio.playbackBusy; };
    probe.capturerBusy = [](const QelAudioCapturer*) { return g_audio.capturerBusy; };
    probe.playbackRate = [](const QelAudioPlaybackDevice*) { return g_audio.playbackRate; };
    probe.capturerRate = [](const QelAudioCapturer*) { return g_audio.capturerRate; };
    probe.streams = [](QelAudioPlaybackDevice*, QelVector_QelAudioBufferDebugInfo* records)
    {
        for (const AudioScript::Stream& s : g_audio.streams)
        {
            QelAudioBufferDebugInfo info;
            QelAudioBufferDebugInfoConstruct(&info, &g_allocator);
            // The record's constructor has already built a name, so that string is destructed
            // before another is constructed in its place.
            QelStringDestruct(&info.name);
            QelStringConstructCStr(&info.name, s.name.c_str(), &g_allocator);
            info.bufferedTime = s.buffered;
            info.lowTime = s.low;
            info.highTime = s.high;
            info.maxTime = s.max;
            info.overrunTime = s.overrun;
            info.underrunTime = s.underrun;
            QelVector_QelAudioBufferDebugInfoPushBack(records, &info);
            QelAudioBufferDebugInfoDestruct(&info);
        }
        return true;
    };
    return probe;
}

// Runs the dialog on a scripted probe with placeholder device pointers, so no sound layer is
// needed.
class AudioDebugDialogTest : public DiagnosticDialogTest
{
  protected:
    void SetUp() override
    {
        DiagnosticDialogTest::SetUp();
        g_audio = AudioScript{};
        // The probe's lambdas capture nothing and cannot see the fixture, so the allocator reaches
        // them through this global. It has to be filled before the first tick.
        g_allocator = allocator_;
        // Given by address, so the probe is a member of the fixture and is taken out again only
        // after the dialog is destructed.
        QelAudioDebugDialogSetProbeForTesting(&probe_);
        // The scripted probe never looks at the devices.
        ASSERT_NE(nullptr,
                  QelAudioDebugDialogConstruct(&dialog_, Speaker(), Microphone(), &allocator_));
    }
    void TearDown() override
    {
        QelAudioDebugDialogDestruct(&dialog_);
        QelAudioDebugDialogSetProbeForTesting(nullptr);
        DiagnosticDialogTest::TearDown();
    }
    // The address of an int serves as a device pointer that is merely not null. It must never be
    // dereferenced, which holds only while the scripted probe is in place.
    QelAudioPlaybackDevice* Speaker()
    {
        return reinterpret_cast<QelAudioPlaybackDevice*>(&speaker_);
    }
    QelAudioCapturer* Microphone() { return reinterpret_cast<QelAudioCapturer*>(&microphone_); }
    QelDialogWindow* Window() { return QelAudioDebugDialogGetWindowForTesting(&dialog_); }
    std::string Text(uint32_t row, QelAudioDebugRowField field)
    {
        return QelDialogWindowGetText(Window(), QelAudioDebugRowTag(row, field));
    }
    std::string Text(int32_t tag) { return QelDialogWindowGetText(Window(), tag); }
    void Bar(uint32_t row, double* min, double* max, double* value)
    {
        ASSERT_TRUE(QelDialogWindowGetProgress(
            Window(), QelAudioDebugRowTag(row, QEL_AUDIO_DEBUG_PROGRESS), min, max, value));
    }
    // Replaces the list with streams s0, s1 and so on, all with the same times: 60 ms buffered, 20
    // low, 80 high and 100 at most. The overrun of 1999999 ns is cut to 1 and the underrun of
    // 3000000 gives 3.
    void Streams(size_t count)
    {
        g_audio.streams.clear();
        for (size_t i = 0; i < count; ++i)
            g_audio.streams.push_back({"s" + std::to_string(i), 60000000, 20000000, 80000000,
                                       100000000, 1999999, 3000000});
    }
    QelAudioDebugDialogProbe probe_ = MakeProbe();
    QelAudioDebugDialog dialog_;
    int speaker_ = 0;
    int microphone_ = 0;
};

TEST_F(AudioDebugDialogTest, RowsShowTheFirstFiveStreamsAndClearTheRest)
{
    QelAudioDebugDialogShowDialog(&dialog_);
    EXPECT_EQ("Audio Debug", std::string(QelDialogWindowGetTitle(Window())));
    // Two more streams than there are rows, so s5 and s6 are left out.
    Streams(7);
    Tick();
    EXPECT_EQ("48000", Text(QEL_AUDIO_DEBUG_PLAYBACK_CLOCK_TAG));
    EXPECT_EQ("44100", Text(QEL_AUDIO_DEBUG_CAPTURER_CLOCK_TAG));
    for (uint32_t row = 0; row < 5; ++row)
        EXPECT_EQ("s" + std::to_string(row), Text(row, QEL_AUDIO_DEBUG_NAME));
    EXPECT_EQ("60", Text(0, QEL_AUDIO_DEBUG_CURRENT));
    EXPECT_EQ("20", Text(0, QEL_AUDIO_DEBUG_LOW));
    EXPECT_EQ("80", Text(0, QEL_AUDIO_DEBUG_HIGH));
    EXPECT_EQ("100", Text(0, QEL_AUDIO_DEBUG_MAX));
    EXPECT_EQ("1", Text(0, QEL_AUDIO_DEBUG_OVERRUN));
    EXPECT_EQ("3", Text(0, QEL_AUDIO_DEBUG_UNDERRUN));
    double min, max, value;
    // The bar runs from 0 to the stream's maximum in milliseconds, with the buffered time as its
    // value.
    Bar(0, &min, &max, &value);
    EXPECT_EQ(0.0, min);
    EXPECT_EQ(100.0, max);
    EXPECT_EQ(60.0, value); // 60 %

    // Rows 2 to 4 still hold s2 to s4 from the last tick and have to be emptied by this one.
    Streams(2);
    Tick();
    EXPECT_EQ("s1", Text(1, QEL_AUDIO_DEBUG_NAME));
    for (uint32_t row = 2; row < 5; ++row)
    {
        for (QelAudioDebugRowField f :
             {QEL_AUDIO_DEBUG_NAME, QEL_AUDIO_DEBUG_LOW, QEL_AUDIO_DEBUG_HIGH, QEL_AUDIO_DEBUG_MAX,
              QEL_AUDIO_DEBUG_CURRENT, QEL_AUDIO_DEBUG_OVERRUN, QEL_AUDIO_DEBUG_UNDERRUN})
            EXPECT_EQ("", Text(row, f)) << row << " " << f;
        Bar(row, &min, &max, &value);
        // A cleared bar gets the range 0 to 1, so its range is not empty even with no stream.
        EXPECT_EQ(1.0, max);
        EXPECT_EQ(0.0, value);
    }
}

TEST_F(AudioDebugDialogTest, MissingDevicesAndBusyDevices)
{
    QelAudioDebugDialogShowDialog(&dialog_);
    Streams(1);
    // Taken away while the window is open: the next tick empties the capture clock and leaves the
    // playback clock alone.
    QelAudioDebugDialogSetAudioCapturer(&dialog_, nullptr);
    Tick();
    EXPECT_EQ("", Text(QEL_AUDIO_DEBUG_CAPTURER_CLOCK_TAG));
    EXPECT_EQ("48000", Text(QEL_AUDIO_DEBUG_PLAYBACK_CLOCK_TAG));

    // A speaker starting: nothing is read, the fields keep their values.
    g_audio.playbackBusy = true;
    // Rate and stream list both change while the speaker is busy, so a read would show: 48000
    // would become 16000 and s0 would vanish.
    g_audio.playbackRate = 16000;
    Streams(0);
    Tick();
    EXPECT_EQ("48000", Text(QEL_AUDIO_DEBUG_PLAYBACK_CLOCK_TAG));
    EXPECT_EQ("s0", Text(0, QEL_AUDIO_DEBUG_NAME));
    g_audio.playbackBusy = false;
    // Nothing changed but the busy flag, and the held-back figures now come through.
    Tick();
    EXPECT_EQ("16000", Text(QEL_AUDIO_DEBUG_PLAYBACK_CLOCK_TAG));
    EXPECT_EQ("", Text(0, QEL_AUDIO_DEBUG_NAME));

    // Without a speaker the clock empties and the rows stay.
    Streams(1);
    // Puts s0 back in row 0 while the speaker is still set, so that the row can be seen to stay
    // once it is gone.
    Tick();
    QelAudioDebugDialogSetAudioPlayback(&dialog_, nullptr);
    QelAudioDebugDialogSetAudioCapturer(&dialog_, Microphone());
    Tick();
    EXPECT_EQ("", Text(QEL_AUDIO_DEBUG_PLAYBACK_CLOCK_TAG));
    EXPECT_EQ("44100", Text(QEL_AUDIO_DEBUG_CAPTURER_CLOCK_TAG));
    EXPECT_EQ("s0", Text(0, QEL_AUDIO_DEBUG_NAME));
}

TEST_F(AudioDebugDialogTest, ShowHideAndDestructManageOneWindowAndItsTimer)
{
    QelAudioDebugDialogShowDialog(&dialog_);
    // The second call must find the window open and leave the count at 1.
    QelAudioDebugDialogShowDialog(&dialog_);
    EXPECT_EQ(1u, QelDialogScriptWindowsOpened());
    QelAudioDebugDialogHideDialog(&dialog_);
    EXPECT_EQ(-1, QelMainLoopNextTimerDue(&loop_));
    QelAudioDebugDialogShowDialog(&dialog_);
    EXPECT_EQ(2u, QelDialogScriptWindowsOpened());
    // Hiding removed the timer, so showing again has to start one.
    EXPECT_NE(-1, QelMainLoopNextTimerDue(&loop_));
    // Destructed with its window open, which must close the window and remove the timer; otherwise
    // the timer would fire on a dead dialog.
    QelAudioDebugDialogDestruct(&dialog_);
    EXPECT_EQ(0u, QelDialogScriptWindowsOpen());
    EXPECT_EQ(-1, QelMainLoopNextTimerDue(&loop_));
    // TearDown destructs the dialog once more and needs a built one.
    ASSERT_NE(nullptr,
              QelAudioDebugDialogConstruct(&dialog_, Speaker(), Microphone(), &allocator_));
}

// ---------------------------------------------------------------- log settings

void IgnoreRecord(QelLogListener*, const QelLogRecord*) {}

// Ties a real log listener to the dialog. The log itself is brought up only by tests that call
// StartLog, so one test can open the window with no categories at all.
class LogDialogTest : public DiagnosticDialogTest
{
  protected:
    void SetUp() override
    {
        DiagnosticDialogTest::SetUp();
        // The listener comes first because the dialog is given its address; TearDown destructs
        // them the other way round.
        ASSERT_NE(nullptr, QelLogListenerConstruct(&listener_, IgnoreRecord, nullptr, &allocator_));
        ASSERT_NE(nullptr, QelLogDialogConstruct(&dialog_, "Logging", &listener_, &allocator_));
    }
    void TearDown() override
    {
        QelLogDialogDestruct(&dialog_);
        QelLogListenerDestruct(&listener_);
        // Only tests that started the log shut it down, and only once the listener is gone.
        if (logUp_)
            QelOsUninitialize();
        DiagnosticDialogTest::TearDown();
    }
    void StartLog()
    {
        ASSERT_TRUE(QelOsInitialize());
        logUp_ = true;
        // Registered as Beta, alpha, Gamma, which is not the order the grid must show, so rows
        // left in order of registration would fail the test.
        beta_ = QelLogRegisterCategory("Beta", "The beta part");
        alpha_ = QelLogRegisterCategory("alpha", "The alpha part");
        gamma_ = QelLogRegisterCategory("Gamma", "The gamma part");
    }
    QelDialogWindow* Window() { return QelLogDialogGetWindowForTesting(&dialog_); }
    // Finds a row by its title, so the tests do not depend on where other categories put it. An
    // unknown name records a failure and gives 0, and the caller goes on with the first row.
    size_t Row(const char* name)
    {
        for (size_t row = 0; row < QelDialogWindowGridRowCount(Window(), QEL_LOG_DIALOG_GRID_TAG);
             ++row)
            if (std::string(name) ==
                QelDialogWindowGridRowTitle(Window(), QEL_LOG_DIALOG_GRID_TAG, row))
                return row;
        ADD_FAILURE() << name;
        return 0;
    }
    // Asks the listener and not the grid, which proves that a click got past the window.
    bool Has(int level, QelLogCategory category)
    {
        return QelLogListenerHasLevelAndCategory(&listener_, level, category);
    }
    QelLogListener listener_;
    QelLogDialog dialog_;
    bool logUp_ = false;
    QelLogCategory alpha_ = 0, beta_ = 0, gamma_ = 0;
};

TEST_F(LogDialogTest, RowsSortedByBytesWithTheListenersSettings)
{
    StartLog();
    // Set before the window opens, so the cell can be on only if the dialog reads the listener
    // when it builds its rows.
    ASSERT_TRUE(QelLogListenerSetLevelAndCategory(&listener_, QEL_LOG_LEVEL_ERROR, beta_, true));
    QelLogDialogShowDialog(&dialog_);
    QelLogDialogShowDialog(&dialog_);
    EXPECT_EQ(1u, QelDialogScriptWindowsOpened());
    EXPECT_EQ("Logging", std::string(QelDialogWindowGetTitle(Window())));
    // Capitals sort before small letters: 'B' is 66, 'G' is 71 and 'a' is 97.
    size_t beta = Row("Beta"), gamma = Row("Gamma"), alpha = Row("alpha");
    EXPECT_LT(beta, gamma);
    EXPECT_LT(gamma, alpha);
    const int32_t grid = QEL_LOG_DIALOG_GRID_TAG;
    // Column 0 holds the row's switch, so the cell of a level is one to the right of its number.
    EXPECT_TRUE(QelDialogWindowGridCell(Window(), grid, beta, 1 + QEL_LOG_LEVEL_ERROR));
    EXPECT_FALSE(QelDialogWindowGridCell(Window(), grid, beta, 0)); // the switch starts off
    EXPECT_FALSE(QelDialogWindowGridCell(Window(), grid, alpha, 1 + QEL_LOG_LEVEL_ERROR));
    EXPECT_STREQ("The gamma part", QelDialogWindowGridTooltip(Window(), grid, gamma, 0));
    // The description belongs to the first column alone; a level cell has an empty tooltip.
    EXPECT_STREQ("", QelDialogWindowGridTooltip(Window(), grid, gamma, 3));

    // A level cell toggles its pair.
    QelDialogWindowClickGridCell(Window(), grid, alpha, 1 + QEL_LOG_LEVEL_DEBUG);
    EXPECT_TRUE(Has(QEL_LOG_LEVEL_DEBUG, alpha_));
    // This pair was on from the start, so the same kind of click turns it off.
    QelDialogWindowClickGridCell(Window(), grid, beta, 1 + QEL_LOG_LEVEL_ERROR);
    EXPECT_FALSE(Has(QEL_LOG_LEVEL_ERROR, beta_));
}

TEST_F(LogDialogTest, RowAndLevelSwitchesApplyToTheWholeRowOrLevel)
{
    StartLog();
    // With one level already on, a click that merely flipped each cell would turn this one off,
    // and the loop below would catch it.
    ASSERT_TRUE(QelLogListenerSetLevelAndCategory(&listener_, QEL_LOG_LEVEL_ERROR, gamma_, true));
    QelLogDialogShowDialog(&dialog_);
    const int32_t grid = QEL_LOG_DIALOG_GRID_TAG;
    size_t gamma = Row("Gamma");
    // The first click on a row switch turns every level on, whatever the
    // cells showed; the second turns them all off.
    QelDialogWindowClickGridCell(Window(), grid, gamma, 0);
    // Levels 0 to 8 sit in columns 1 to 9. Listener and cell are both checked, as they must change
    // together.
    for (int level = 0; level < 9; ++level)
    {
        EXPECT_TRUE(Has(level, gamma_)) << level;
        EXPECT_TRUE(QelDialogWindowGridCell(Window(), grid, gamma, 1 + level));
    }
    // The other rows are left as they were.
    EXPECT_FALSE(Has(QEL_LOG_LEVEL_INFO, beta_));
    QelDialogWindowClickGridCell(Window(), grid, gamma, 0);
    for (int level = 0; level < 9; ++level)
        EXPECT_FALSE(Has(level, gamma_)) << level;

    // A level head turns the level on for every category, then off.
    QelDialogWindowClickGridHead(Window(), grid, 1 + QEL_LOG_LEVEL_INFO);
    for (QelLogCategory c : {alpha_, beta_, gamma_})
        EXPECT_TRUE(Has(QEL_LOG_LEVEL_INFO, c)) << c;
    // Only the level whose head was clicked changes, not its neighbours in the row.
    EXPECT_FALSE(Has(QEL_LOG_LEVEL_DEBUG, alpha_));
    EXPECT_TRUE(QelDialogWindowGridCell(Window(), grid, Row("alpha"), 1 + QEL_LOG_LEVEL_INFO));
    QelDialogWindowClickGridHead(Window(), grid, 1 + QEL_LOG_LEVEL_INFO);
    EXPECT_FALSE(Has(QEL_LOG_LEVEL_INFO, beta_));
    // The head of the switch column changes nothing.
    QelDialogWindowClickGridHead(Window(), grid, 0);
    // By now every level has been turned off again, including the error level that gamma had at
    // the start, so the listener is left with none.
    EXPECT_EQ(0u, QelLogListenerGetLevels(&listener_));

    // A new window after closing starts with its switches off again.
    QelDialogWindowClickGridCell(Window(), grid, gamma, 0);
    QelDialogWindowClose(Window());
    QelLogDialogShowDialog(&dialog_);
    EXPECT_EQ(2u, QelDialogScriptWindowsOpened());
    // The switch in column 0 is off again although level 0 beside it is still on: switches last as
    // long as their window, while levels live in the listener and survive the close.
    EXPECT_FALSE(QelDialogWindowGridCell(Window(), grid, Row("Gamma"), 0));
    EXPECT_TRUE(QelDialogWindowGridCell(Window(), grid, Row("Gamma"), 1));
}

TEST_F(LogDialogTest, WithoutCategoriesOnlyVerboseActs)
{
    QelLogDialogShowDialog(&dialog_);
    EXPECT_EQ(0u, QelDialogWindowGridRowCount(Window(), QEL_LOG_DIALOG_GRID_TAG));
    // There is no row 0 here, so this click and the one on the head must do nothing and not reach
    // for a category.
    QelDialogWindowClickGridCell(Window(), QEL_LOG_DIALOG_GRID_TAG, 0, 1);
    QelDialogWindowClickGridHead(Window(), QEL_LOG_DIALOG_GRID_TAG, 1);
    // Changed on the listener directly and followed by a reopened window, so the check box has to
    // take its state from the listener.
    QelLogListenerSetVerbose(&listener_, false);
    QelDialogWindowClose(Window());
    QelLogDialogShowDialog(&dialog_);
    EXPECT_FALSE(QelDialogWindowGetCheckBox(Window(), QEL_LOG_DIALOG_VERBOSE_TAG));
    // Each click flips the setting, and both directions have to reach the listener.
    QelDialogWindowClickCheckBox(Window(), QEL_LOG_DIALOG_VERBOSE_TAG);
    EXPECT_TRUE(QelLogListenerIsVerbose(&listener_));
    QelDialogWindowClickCheckBox(Window(), QEL_LOG_DIALOG_VERBOSE_TAG);
    EXPECT_FALSE(QelLogListenerIsVerbose(&listener_));

    // Destructing with the window open closes it.
    QelLogDialogDestruct(&dialog_);
    EXPECT_EQ(0u, QelDialogScriptWindowsOpen());
    // Needed by TearDown, which destructs the dialog in every case.
    ASSERT_NE(nullptr, QelLogDialogConstruct(&dialog_, "Logging", &listener_, &allocator_));
}

} // namespace
