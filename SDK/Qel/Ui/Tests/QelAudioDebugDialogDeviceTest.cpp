// The audio debug window reading real speaker and microphone objects over
// the virtual sound layer, refreshed by the main loop's timer on the manual
// clock.
#include "Platform/Dialog/QelDialogTesting.h"
#include "Platform/Dialog/QelDialogWindow.h"
#include "Platform/MainLoop/QelMainLoopTesting.h"
#include "QelAudioDebugDialogTesting.h"
#include "SDK/Qel/DeviceManager/Tests/QelDeviceTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Shows the audio debug window over a real playback device and capturer that sit on virtual device
// entries, so the figures pass through the objects themselves and not through a scripted probe.
// SetUp adds the entries, installs the main loop and the scripted dialog layer, then builds both
// objects. A test runs the devices, shows the dialog and moves the manual clock, and the loop's
// timer then refreshes the fields it reads. TearDown takes things down in the opposite direction,
// with two flags telling it which objects exist.
class AudioDebugDeviceTest : public QelDeviceTest
{
  protected:
    void SetUp() override
    {
        QelDeviceTest::SetUp();
        // The ids 9 and 7 come back as the strings "9" and "7" below, which is how each object
        // finds its entry.
        AddDevice(9, false, 32000, 1, 320);
        AddDevice(7, true, 16000, 1, 160);
        ASSERT_NE(nullptr, QelMainLoopConstruct(&loop_, &kQelMainLoopVirtualOps, nullptr));
        QelMainLoopSetMain(&loop_);
        QelDialogScriptAnswers("");
        QelTestString speakerName("Virtual speaker"), speakerId("9"),
            microphoneName("Virtual microphone"), microphoneId("7"), maker("Test");
        ASSERT_TRUE(QelAudioPlaybackDeviceConstruct(&speaker_, speakerName.get(), speakerId.get(),
                                                    maker.get(), nullptr, false, Malloc()));
        ASSERT_TRUE(QelAudioCapturerConstruct(&microphone_, microphoneName.get(),
                                              microphoneId.get(), maker.get(), nullptr, false,
                                              false, Malloc()));
        // A failed ASSERT returns from SetUp, yet TearDown still runs, so the flag is set only
        // when both objects exist.
        built_ = true;
    }
    void TearDown() override
    {
        // The dialog was given pointers to both devices and runs on the loop's timer, so it has to
        // go before any of them.
        if (dialogBuilt_)
            QelAudioDebugDialogDestruct(&dialog_);
        if (built_)
        {
            // Each device is stopped before it is destructed. The speaker also drops its streams
            // in between, since the tests never remove the one PlayStream adds.
            QelAudioCapturerStop(&microphone_);
            QelAudioCapturerDestruct(&microphone_);
            QelAudioPlaybackDeviceStop(&speaker_);
            QelAudioPlaybackDeviceRemoveAllStreams(&speaker_);
            QelAudioPlaybackDeviceDestruct(&speaker_);
        }
        // Unregistered first, so that the global never points at a destructed loop.
        QelMainLoopSetMain(nullptr);
        QelMainLoopDestruct(&loop_);
        QelDialogInitialize(nullptr);
        QelDeviceTest::TearDown();
    }
    static void Dropped(QelAudioCapturer*, QelAudioFrame*, void*) {}
    // Both devices started and run long enough for their clocks to be
    // measured.
    void RunDevices()
    {
        ASSERT_TRUE(QelAudioPlaybackDeviceStart(&speaker_, 32000, 1, 16, nullptr));
        ASSERT_TRUE(QelAudioCapturerStart(&microphone_, &Dropped, 16000, 1, 16, 20, nullptr));
        QelAudioVirtualRun(QelTimeMsecs(10100));
    }
    // A started stream given 100 ms.
    QelAudioPlaybackStream* PlayStream(const char* name)
    {
        QelAudioPlaybackStream* stream = QelAudioPlaybackDeviceAddStream(&speaker_, nullptr);
        QelAudioPlaybackStreamSetName(stream, name);
        QelAudioPlaybackStreamStart(stream);
        // Five frames of 640 samples at 32000 Hz last 20 ms each and make up the 100 ms. The
        // timestamps step by the same 20 ms, in nanoseconds.
        for (int i = 0; i < 5; ++i)
        {
            QelPcmFrame pcm;
            QelPcmFrameConstruct(&pcm, 16, 32000, 1, Malloc());
            std::vector<int16_t> samples(640, 1000);
            QelPcmFrameSetSamples(&pcm, 640, samples.data());
            QelAudioFrame frame;
            QelAudioFrameConstruct(&frame, &pcm, int64_t(i) * 20000000, 0, Malloc());
            QelAudioFrameSetEnergy(&frame, -30);
            EXPECT_TRUE(QelAudioPlaybackStreamPlayAudioFrame(stream, &frame));
            QelAudioFrameDestruct(&frame);
            QelPcmFrameDestruct(&pcm);
        }
        return stream;
    }
    void Show(QelAudioCapturer* capturer)
    {
        ASSERT_NE(nullptr, QelAudioDebugDialogConstruct(&dialog_, &speaker_, capturer, Malloc()));
        // Set before the window is shown, so that TearDown destructs the dialog whatever happens
        // later in the test.
        dialogBuilt_ = true;
        QelAudioDebugDialogShowDialog(&dialog_);
    }
    void Tick()
    {
        // Moving the clock only makes the timer due; the refresh itself runs inside the pending
        // call.
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeSecs(1));
        QelMainLoopRunPending(&loop_);
    }
    std::string Text(int32_t tag)
    {
        return QelDialogWindowGetText(QelAudioDebugDialogGetWindowForTesting(&dialog_), tag);
    }
    std::string Text(uint32_t row, QelAudioDebugRowField field)
    {
        return Text(QelAudioDebugRowTag(row, field));
    }

    QelMainLoop loop_;
    QelAudioPlaybackDevice speaker_;
    QelAudioCapturer microphone_;
    QelAudioDebugDialog dialog_;
    bool built_ = false;
    bool dialogBuilt_ = false;
};

TEST_F(AudioDebugDeviceTest, ClocksAndStreamRowsComeFromTheDevices)
{
    RunDevices();
    Show(&microphone_);
    // The stream fills just as the timer falls due: a buffer's time counts
    // its age since the last add, and nobody pulls from the speaker here.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeSecs(1));
    QelAudioPlaybackStream* stream = PlayStream("remote 1");
    QelMainLoopRunPending(&loop_);
    // What the stream's buffer itself reports at that moment (its blocks
    // may round it up a little).
    const long long buffered = QelAudioPlaybackStreamGetDebugInfo(stream)->bufferedTime / 1000000;
    EXPECT_GE(buffered, 100);
    // Within a sample per second of the devices' own rates.
    EXPECT_NEAR(32000, std::stoi(Text(QEL_AUDIO_DEBUG_PLAYBACK_CLOCK_TAG)), 1);
    EXPECT_NEAR(16000, std::stoi(Text(QEL_AUDIO_DEBUG_CAPTURER_CLOCK_TAG)), 1);
    EXPECT_EQ("remote 1", Text(0, QEL_AUDIO_DEBUG_NAME));
    EXPECT_EQ(std::to_string(buffered), Text(0, QEL_AUDIO_DEBUG_CURRENT));
    double min = -1, max = -1, value = -1;
    ASSERT_TRUE(QelDialogWindowGetProgress(QelAudioDebugDialogGetWindowForTesting(&dialog_),
                                           QelAudioDebugRowTag(0, QEL_AUDIO_DEBUG_PROGRESS), &min,
                                           &max, &value));
    EXPECT_EQ(0.0, min);
    EXPECT_EQ(static_cast<double>(buffered), value);
    // The upper end of the bar is checked against the maximum field and not against a number, so
    // the test needs no knowledge of the buffer's capacity.
    EXPECT_EQ(std::to_string(static_cast<long long>(max)), Text(0, QEL_AUDIO_DEBUG_MAX));
    // One stream fills row 0 alone.
    EXPECT_EQ("", Text(1, QEL_AUDIO_DEBUG_NAME));
}

TEST_F(AudioDebugDeviceTest, NoMicrophoneLeavesTheCaptureClockEmpty)
{
    RunDevices();
    // The microphone object is running all the same; it is the null passed here that leaves its
    // field empty.
    Show(nullptr);
    Tick();
    EXPECT_NEAR(32000, std::stoi(Text(QEL_AUDIO_DEBUG_PLAYBACK_CLOCK_TAG)), 1);
    EXPECT_EQ("", Text(QEL_AUDIO_DEBUG_CAPTURER_CLOCK_TAG));
}

} // namespace
