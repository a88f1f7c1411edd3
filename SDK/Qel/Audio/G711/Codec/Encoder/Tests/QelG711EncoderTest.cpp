#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QelG711Encoder.h"
#include "SDK/Qel/Audio/G711/Codec/Decoder/QelG711Decoder.h"

namespace
{

TEST(QelG711EncoderTest, MuLawVectors)
{
    const struct
    {
        int16_t sample;
        uint8_t byte;
    } cases[] = {{0, 0xFF}, {1, 0xFF}, {-1, 0x7F}, {32767, 0x80}, {-32768, 0x00}};
    for (const auto& c : cases)
        EXPECT_EQ(c.byte, QelG711MuLawEncodeSample(c.sample)) << c.sample;
}

// The mu-law code of every input against sox (Fixtures/QelG711SoxEncodeMake.sh).
// sox drops the two lowest bits before adding the bias, so near a step
// boundary it may pick the neighbouring code, and -1 and -2 come out as its
// positive zero 0xFF where the exact formula gives the negative zero 0x7F.
// sox 14.4.2 and the formula disagree on 383 inputs.
TEST(QelG711EncoderTest, MuLawAgreesWithSoxUpToItsTruncation)
{
    std::ifstream in(std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/QelG711SoxMuLawEncode.ul",
                     std::ios::binary);
    const std::vector<uint8_t> sox((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    ASSERT_EQ(65536u, sox.size());
    std::vector<int16_t> ramp(65536);
    for (int i = 0; i < 65536; ++i)
        ramp[i] = static_cast<int16_t>(i - 32768);
    std::vector<uint8_t> ours(65536);
    ASSERT_EQ(65536, QelG711MuLawEncode(ramp.data(), 65536, ours.data(), 65536));

    int disagreements = 0;
    for (int i = 0; i < 65536; ++i)
    {
        if (ours[i] == sox[i])
            continue;
        ++disagreements;
        const int x = i - 32768;
        const bool zeros = (x == -1 || x == -2) && ((ours[i] | sox[i]) & 0x7F) == 0x7F;
        const bool neighbours =
            std::abs(int(ours[i]) - int(sox[i])) == 1 && (ours[i] & 0x80) == (sox[i] & 0x80);
        EXPECT_TRUE(zeros || neighbours)
            << "input " << x << ": ours " << int(ours[i]) << ", sox " << int(sox[i]);
    }
    EXPECT_EQ(383, disagreements);
}

// Every code survives expansion (checked against sox in the decoder's tests)
// and compression; mu-law's negative zero comes back as the positive one.
TEST(QelG711EncoderTest, CompressionInvertsExpansion)
{
    for (int b = 0; b < 256; ++b)
    {
        const uint8_t byte = static_cast<uint8_t>(b);
        EXPECT_EQ(b, QelG711ALawEncodeSample(QelG711ALawExpand(byte))) << b;
        EXPECT_EQ(b == 0x7F ? 0xFF : b, QelG711MuLawEncodeSample(QelG711MuLawExpand(byte))) << b;
    }
    const struct
    {
        int16_t sample;
        uint8_t byte;
    } aLaw[] = {{0, 0xD5}, {-1, 0x55}, {32767, 0xAA}, {-32768, 0x2A}};
    for (const auto& c : aLaw)
        EXPECT_EQ(c.byte, QelG711ALawEncodeSample(c.sample)) << c.sample;
}

TEST(QelG711EncoderDeathTest, LengthMismatchStops)
{
    int16_t s[2] = {0, 0};
    uint8_t out[2];
    EXPECT_EQ(0, QelG711MuLawEncode(s, 0, out, 0));
    EXPECT_DEATH(QelG711MuLawEncode(s, 2, out, 1), "numberOfSamples == outBufferLen");
}

} // namespace
