/*
 * Exercises the ownership rules of PCM frames, of the audio frames that wrap them, and of the
 * audio log categories. A PCM frame refers to a sample buffer that copies share until one is made
 * exclusive, while an audio frame holds either coded bytes or a PCM frame object of its own, told
 * apart by its format. Most tests draw memory from a test allocator, which can be told to fail a
 * call, so each frame that was constructed has to be destructed before the test ends.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "QelAudioCommonInit.h"
#include "QelAudioFrame.h"
#include "QelPcmFrame.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

QelMediaFormat Format(const char* text)
{
    QelMediaFormat f;
    QelMediaFormatConstructFromCStr(&f, text);
    return f;
}

TEST(QelPcmFrameTest, SamplesAreCopiedSharedAndReleased)
{
    QelTestAllocator test;
    QelPcmFrame a, b;
    QelPcmFrameConstruct(&a, 16, 8000, 1, test.Get());
    EXPECT_EQ(0u, QelPcmFrameGetNumberOfSamples(&a));
    EXPECT_EQ(nullptr, QelPcmFrameGetSamples(&a));
    EXPECT_EQ(nullptr, QelPcmFrameGetSamplesDataBuffer(&a));

    // Zero samples from a null source is a valid request: it succeeds and leaves the length at 0.
    EXPECT_TRUE(QelPcmFrameSetSamples(&a, 0, nullptr));
    EXPECT_EQ(0u, QelDataBufferGetLength(&a.samples));

    const int16_t four[4] = {1, -2, 3, -4};
    ASSERT_TRUE(QelPcmFrameSetSamples(&a, 4, four));
    // The buffer length is in bytes: 4 samples of 16 bits make 8.
    EXPECT_EQ(8u, QelDataBufferGetLength(&a.samples));
    EXPECT_EQ(0, memcmp(four, QelPcmFrameGetSamples(&a), 8));

    // Copies share until one of them is made exclusive.
    QelPcmFrameConstructCopy(&b, &a);
    EXPECT_FALSE(QelPcmFrameIsExclusive(&a));
    EXPECT_FALSE(QelPcmFrameIsExclusive(&b));
    EXPECT_TRUE(QelPcmFrameEqual(&a, &b));
    // Only b asks for its own storage, but a becomes exclusive too, because it is then the last
    // user of the old buffer. The write through b must not show in a.
    ASSERT_TRUE(QelPcmFrameMakeExclusive(&b));
    QelPcmFrameGetSamples(&b)[0] = 100;
    EXPECT_EQ(1, QelPcmFrameGetSamples(&a)[0]);
    EXPECT_TRUE(QelPcmFrameIsExclusive(&a));

    // Setting samples from the frame's own storage keeps them intact.
    ASSERT_TRUE(QelPcmFrameSetSamples(&a, 2, QelPcmFrameGetSamples(&a) + 2));
    EXPECT_EQ(3, QelPcmFrameGetSamples(&a)[0]);

    // Assigning an empty frame releases the destination's samples.
    QelPcmFrame empty;
    QelPcmFrameConstruct(&empty, 16, 8000, 1, test.Get());
    ASSERT_EQ(&b, QelPcmFrameAssign(&b, &empty));
    EXPECT_EQ(nullptr, QelPcmFrameGetSamples(&b));

    // A failed allocation leaves no samples.
    test.FailOnCall(1);
    EXPECT_FALSE(QelPcmFrameSetSamples(&a, 4, four));
    EXPECT_EQ(0u, QelPcmFrameGetNumberOfSamples(&a));

    QelPcmFrameDestruct(&a);
    QelPcmFrameDestruct(&b);
    QelPcmFrameDestruct(&empty);
}

TEST(QelPcmFrameTest, SharedBufferWithoutSamplesIsStillReleased)
{
    QelTestAllocator test;
    QelDataBuffer buffer;
    ASSERT_TRUE(QelDataBufferConstruct(&buffer, 16, test.Get()));
    QelPcmFrame frame;
    QelPcmFrameConstruct(&frame, 16, 8000, 1, test.Get());
    // The frame takes a reference to the buffer even though the sample count is 0. Its destructor
    // therefore has to go by the buffer and not by the count when it decides whether there is
    // something to release.
    EXPECT_TRUE(QelPcmFrameSetSamplesFromDataBuffer(&frame, 0, &buffer));
    QelDataBufferDestruct(&buffer);
    QelPcmFrameDestruct(&frame); // the test allocator reports the block if it leaks
}

// One row describes two frames that differ in the listed fields, and the expected result of a < b.
// Sample counts may not exceed 4, the size of the arrays the test copies from.
struct LessCase
{
    const char* name;
    uint32_t bitsA, freqA, samplesA;
    int16_t firstA;
    uint32_t bitsB, freqB, samplesB;
    int16_t firstB;
    bool less;
};

TEST(QelPcmFrameTest, LessOrdersFormatBeforeBytes)
{
    // Where a field should win, a later one points the other way: 8 bits at 48000 still sorts
    // before 16 bits at 8000, and two samples starting with 9 sort before four starting with 0.
    const LessCase cases[] = {
        {"bits decide before frequency", 8, 48000, 2, 0, 16, 8000, 2, 0, true},
        {"frequency when bits are equal", 16, 8000, 2, 0, 16, 16000, 2, 0, true},
        {"sample count before bytes", 16, 8000, 2, 9, 16, 8000, 4, 0, true},
        {"bytes last", 16, 8000, 2, 1, 16, 8000, 2, 2, true},
        {"equal frames", 16, 8000, 2, 1, 16, 8000, 2, 1, false},
    };
    QelTestAllocator test;
    for (const LessCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        int16_t sa[4] = {c.firstA, 0, 0, 0}, sb[4] = {c.firstB, 0, 0, 0};
        QelPcmFrame a, b;
        QelPcmFrameConstruct(&a, c.bitsA, c.freqA, 1, test.Get());
        QelPcmFrameConstruct(&b, c.bitsB, c.freqB, 1, test.Get());
        QelPcmFrameSetSamples(&a, c.samplesA, sa);
        QelPcmFrameSetSamples(&b, c.samplesB, sb);
        EXPECT_EQ(c.less, QelPcmFrameLess(&a, &b));
        // Where a < b holds, the reverse must not, as a strict ordering requires.
        EXPECT_FALSE(QelPcmFrameLess(&b, &a) && c.less);
        QelPcmFrameDestruct(&a);
        QelPcmFrameDestruct(&b);
    }
}

TEST(QelAudioFrameTest, PcmFrameOwnsItsCopy)
{
    QelTestAllocator test;
    QelPcmFrame pcm;
    QelPcmFrameConstruct(&pcm, 16, 16000, 1, test.Get());
    const int16_t s[2] = {5, 6};
    QelPcmFrameSetSamples(&pcm, 2, s);

    QelAudioFrame frame;
    ASSERT_TRUE(QelAudioFrameConstruct(&frame, &pcm, 20, 30, test.Get()));
    EXPECT_EQ(QelAudioFramePcmFourCC(), QelMediaFormatToFourCC(QelAudioFrameGetFormat(&frame)));
    // The size counts coded bytes, so it stays 0 for a PCM frame although samples are present.
    EXPECT_EQ(0u, QelAudioFrameGetSize(&frame));
    EXPECT_FALSE(QelAudioFrameCheckEnergyPresent(&frame));
    EXPECT_FALSE(QelAudioFrameGetSpeechDetected(&frame));
    EXPECT_STREQ("", QelStringGetCStr(QelAudioFrameGetCodecMimeType(&frame)));
    EXPECT_EQ(nullptr, QelAudioFrameGetCodecData(&frame));
    EXPECT_EQ(20, QelAudioFrameGetElapsedTime(&frame));
    EXPECT_EQ(30, QelAudioFrameGetTimeStamp(&frame));
    // For the PCM format the untyped frame pointer leads to a QelPcmFrame; for a coded format it
    // leads to the raw bytes. Check the format before casting.
    QelPcmFrame* own = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(&frame));
    EXPECT_NE(&pcm, own);
    EXPECT_TRUE(QelPcmFrameEqual(&pcm, own));
    // The source goes away first, so the checks below can only pass on what the audio frame holds
    // itself.
    QelPcmFrameDestruct(&pcm);

    QelAudioFrame copy;
    ASSERT_TRUE(QelAudioFrameSetEnergy(&frame, -40));
    ASSERT_TRUE(QelAudioFrameConstructCopy(&copy, &frame));
    // Copying makes a second PCM frame object, so each audio frame can destruct its own.
    EXPECT_NE(own, QelAudioFrameGetFrame(&copy));
    EXPECT_EQ(-40, QelAudioFrameGetEnergy(&copy));
    EXPECT_EQ(6, QelPcmFrameGetSamples(static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(&copy)))[1]);

    EXPECT_EQ(&frame, QelAudioFrameCastFromMediaFrame(QelAudioFrameGetBase(&frame)));
    QelAudioFrameDestruct(&frame);
    QelAudioFrameDestruct(&copy);
}

TEST(QelAudioFrameTest, CodedFramesAndAssignment)
{
    QelTestAllocator test;
    const QelMediaFormat pcmu = Format("PCMU");
    const uint8_t bytes[3] = {0xFF, 0x7F, 0x80};
    QelAudioFrame coded, pcmFrame;
    ASSERT_TRUE(
        QelAudioFrameConstructFromContiguousBuffer(&coded, bytes, 3, &pcmu, 1, 2, test.Get()));
    EXPECT_EQ(3u, QelAudioFrameGetSize(&coded));
    EXPECT_EQ(0, memcmp(bytes, QelAudioFrameGetFrame(&coded), 3));
    QelString name;
    QelStringConstructCStr(&name, "PCMU", test.Get());
    ASSERT_TRUE(QelAudioFrameSetCodec(&coded, &name, &name));

    // The format "*PCM" given to a buffer constructor is a PCM frame.
    QelPcmFrame pcm;
    QelPcmFrameConstruct(&pcm, 16, 8000, 1, test.Get());
    const QelMediaFormat star = Format("*PCM");
    // With this format the buffer argument is read as a QelPcmFrame, and even the static variant
    // makes its own object instead of keeping the caller's pointer.
    ASSERT_TRUE(QelAudioFrameConstructFromStaticBuffer(&pcmFrame, &pcm, &star, 0, 0, test.Get()));
    EXPECT_NE(static_cast<void*>(&pcm), QelAudioFrameGetFrame(&pcmFrame));

    // Assignment across kinds takes the other kind over completely.
    ASSERT_EQ(&pcmFrame, QelAudioFrameAssign(&pcmFrame, &coded));
    // Equal pointers show that coded bytes are shared by assignment, unlike the PCM object, which
    // is duplicated.
    EXPECT_EQ(QelAudioFrameGetFrame(&coded), QelAudioFrameGetFrame(&pcmFrame));
    EXPECT_STREQ("PCMU", QelStringGetCStr(QelAudioFrameGetCodecMimeType(&pcmFrame)));
    EXPECT_EQ(&name, QelAudioFrameGetCodecData(&pcmFrame));

    // The PCM frame cannot be allocated: nothing is left behind.
    QelAudioFrame failed;
    test.FailOnCall(1);
    // A null result means there is nothing to destruct, which is why failed is missing from the
    // cleanup below.
    EXPECT_EQ(nullptr, QelAudioFrameConstruct(&failed, &pcm, 0, 0, test.Get()));

    QelMediaFrame video;
    // The format is "*PCM" here too, yet the cast refuses the frame: the format alone does not
    // make a media frame an audio frame.
    QelMediaFrameConstruct(&video, &pcm, 0, QEL_MEDIA_FRAME_REFERENCE, &star, 0, test.Get());
    EXPECT_EQ(nullptr, QelAudioFrameCastFromMediaFrame(&video));
    QelMediaFrameDestruct(&video);

    QelStringDestruct(&name);
    QelPcmFrameDestruct(&pcm);
    QelAudioFrameDestruct(&coded);
    QelAudioFrameDestruct(&pcmFrame);
}

TEST(QelAudioCommonInitTest, RegistersTheNineCategories)
{
    ASSERT_TRUE(QelAudioCommonInitialize());
    // A repeated call succeeds as well; the two calls are matched by two calls to uninitialize at
    // the end.
    ASSERT_TRUE(QelAudioCommonInitialize());
    const char* names[] = {"QelAudio",       "QelAudioBuffer",     "QelAudioAec",
                           "QelAudioOldAgc", "QelAudioAutoGain",   "QelAudioRecording",
                           "QelAudioUtils",  "QelAudioBgnTracker", "QelAudioRfft"};
    for (const char* n : names)
        EXPECT_NE(QEL_LOG_CATEGORY_INVALID, QelLogGetCategoryByName(n)) << n;
    EXPECT_STREQ("Audio Buffer logging",
                 QelLogCategoryGetDescription(QelLogGetCategoryByName("QelAudioBuffer")));
    QelAudioCommonUninitialize();
    QelAudioCommonUninitialize();
}

} // namespace
