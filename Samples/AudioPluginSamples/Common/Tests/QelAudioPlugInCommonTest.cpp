/*
 * Table-driven tests of the receive-order check and the PCM frame checks. Each case runs the
 * helper on fresh state and compares its result, while a log capture shows which message was
 * written.
 */
#include <gtest/gtest.h>

#include <vector>

#include "QelAudioPlugInCommon.h"
#include "SDK/Qel/Audio/Common/Tests/QelAudioTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

TEST(QelAudioPlugInCommonTest, ReceiveOrderUsesSerialNumbers)
{
    // The two lists run in parallel: gaps[i] is the result expected for sequence[i], so they need
    // equal lengths. In the late-packet case 9 is refused while 11 stays expected, which is why 11
    // then gives 0.
    const struct
    {
        const char* name;
        std::vector<uint16_t> sequence;
        std::vector<int32_t> gaps; // -1: refused
    } cases[] = {
        {"in order, then two missing", {10, 11, 14}, {0, 0, 2}},
        {"a late packet is refused and changes nothing", {10, 9, 11}, {0, -1, 0}},
        {"a repeated packet is refused", {10, 10}, {0, -1}},
        {"wrap-around is in order", {65535, 0, 1}, {0, 0, 0}},
        {"half the number space ahead counts as behind", {0, 32769, 1}, {0, -1, 0}},
    };
    // One capture spans all the cases, so the first record comes from the second case, the first
    // with a refusal.
    QelAudioLogCapture log("QelAudio", QEL_LOG_LEVEL_WARNING);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelAudioPlugInSequence sequence;
        QelAudioPlugInSequenceConstruct(&sequence);
        for (size_t i = 0; i < c.sequence.size(); ++i)
            EXPECT_EQ(c.gaps[i], QelAudioPlugInSequenceAccept(&sequence, c.sequence[i], "rx",
                                                              QelLogGetCategoryByName("QelAudio")))
                << i;
    }
    const auto records = log.Messages();
    ASSERT_FALSE(records.empty());
    EXPECT_NE(std::string::npos, records[0].find("rx Dropping an out of order packet"));
}

TEST(QelAudioPlugInCommonTest, PcmFrameChecksInOrder)
{
    QelTestAllocator test;
    // The samples field is the total over all channels. With two channels 638 means 319 each, one
    // too few, while 640 gives exactly 320 and gets as far as the channel check. The row without
    // channels counts as 0 samples per channel and fails on size.
    const struct
    {
        uint32_t rate;
        uint32_t samples;
        uint32_t channels;
        const char* message; // nullptr: accepted
    } cases[] = {
        {16000, 640, 1, nullptr},
        {8000, 640, 1, "Pcm Sample Rate of 8000 was sent to 16000 encoder"},
        {8000, 10, 2, "Pcm Sample Rate of 8000 was sent to 16000 encoder"},
        {16000, 318, 1, "Pcm Frame size  318 is smaller then 320 that is allowed by Codec"},
        {16000, 638, 2, "Pcm Frame size  319 is smaller then 320 that is allowed by Codec"},
        {16000, 640, 2, "Number of Audio Channels 2 does not match 1 that is configured by Codec"},
        {16000, 0, 0, "Pcm Frame size  0 is smaller then 320 that is allowed by Codec"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.samples);
        // A new capture for each case keeps earlier messages out of the count below.
        QelAudioLogCapture log("QelAudio", QEL_LOG_LEVEL_ERROR);
        QelPcmFrame pcm;
        QelPcmFrameConstruct(&pcm, 16, c.rate, c.channels, test.Get());
        std::vector<int16_t> samples(c.samples, 0);
        QelPcmFrameSetSamples(&pcm, c.samples, samples.data());
        EXPECT_EQ(c.message == nullptr,
                  QelAudioPlugInCheckPcmFrame(&pcm, 16000, 320, 1, "Codec",
                                              QelLogGetCategoryByName("QelAudio")));
        const auto records = log.Messages();
        if (c.message == nullptr)
        {
            EXPECT_TRUE(records.empty());
        }
        else
        {
            // Exactly one record shows that checking stops at the first failure: the row with
            // 8000, 10 and 2 breaks all three rules but logs only the rate.
            ASSERT_EQ(1u, records.size());
            EXPECT_NE(std::string::npos, records[0].find(c.message)) << records[0];
        }
        QelPcmFrameDestruct(&pcm);
    }
}

} // namespace
