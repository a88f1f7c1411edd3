/*
 * Tests the key tone generator from its sine routine up to the finished audio. Keys are queued
 * with PlayTone or held with StartTone, and GetTone then delivers them block by block until the
 * queue is empty and it returns false. The tests pin down how key lengths meet block boundaries.
 * The last one has an external decoder name each key from the generated samples, so it needs sox
 * and multimon-ng on the machine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "QelToneGenerator.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// Owns a generator and the allocator behind it. The destructor body runs before either member
// goes, so the allocator is still alive when the generator gives its memory back.
class Generator
{
  public:
    Generator() { EXPECT_TRUE(QelToneGeneratorConstruct(&g, test_.Get())); }
    ~Generator() { QelToneGeneratorDestruct(&g); }
    // One block; empty when GetTone refuses.
    std::vector<int16_t> Get(uint32_t frames, uint32_t rate, uint32_t channels = 1)
    {
        // The fill value makes writes visible: a refused call must leave every sample at 0x5555.
        // An empty result therefore stands for false, while silence comes back as a full block of
        // zeros.
        std::vector<int16_t> out(frames * channels, 0x5555);
        if (!QelToneGeneratorGetTone(&g, out.data(), frames, rate, channels))
        {
            for (int16_t s : out)
                EXPECT_EQ(0x5555, s) << "output touched by a refused call";
            return {};
        }
        return out;
    }
    QelToneGenerator g;

  private:
    QelTestAllocator test_;
};

// Checks the half-open range from `from` up to but not including `to`; the block must hold at
// least `to` samples.
bool Silent(const std::vector<int16_t>& v, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (v[i] != 0)
            return false;
    return true;
}

TEST(QelToneGeneratorTest, PolynomialSineWithinTwoAndAHalf)
{
    double worst = 0;
    // The 16-bit argument is a phase with 65536 steps to a full turn, so this covers every
    // possible input. The counter is an int because an int16_t could never reach 32768.
    for (int a = -32768; a < 32768; ++a)
    {
        const double exact = 32767.0 * std::sin(2 * M_PI * a / 65536.0);
        worst =
            std::max(worst, std::fabs(exact - QelToneGeneratorSin6pShort(static_cast<int16_t>(a))));
    }
    EXPECT_LE(worst, 2.5);
    EXPECT_EQ(0, QelToneGeneratorSin6pShort(0));
    EXPECT_EQ(0, QelToneGeneratorSin6pShort(-32768));
    // 16384 is a quarter turn and gives the full 32767. 8192 is an eighth, where 32767 x 0.70711
    // rounds to 23170.
    EXPECT_EQ(32767, QelToneGeneratorSin6pShort(16384));
    EXPECT_EQ(23170, QelToneGeneratorSin6pShort(8192));
}

TEST(QelToneGeneratorTest, QueueCases)
{
    {
        SCOPED_TRACE("a 100 ms key in ten 10 ms blocks, then false");
        Generator t;
        QelToneGeneratorPlayTone(&t.g, '5', 100, 16000);
        EXPECT_TRUE(QelToneGeneratorIsPlaying(&t.g));
        for (int i = 0; i < 10; ++i)
        {
            const std::vector<int16_t> block = t.Get(160, 16000);
            ASSERT_EQ(160u, block.size()) << i;
            EXPECT_FALSE(Silent(block, 0, 160));
            // Playing ends together with the block that delivers the last of the 1600 samples, not
            // with the refused call after it.
            EXPECT_EQ(i < 9, QelToneGeneratorIsPlaying(&t.g)) << i;
        }
        EXPECT_TRUE(t.Get(160, 16000).empty());
    }
    {
        SCOPED_TRACE("a 30 ms key in 20 ms blocks; the next key starts a block");
        Generator t;
        // 30 ms at 8 kHz are 240 samples: one full block of 160 and then 80 more. The rest of that
        // second block is zeros, and the waiting key does not move up into it.
        QelToneGeneratorPlayTone(&t.g, '1', 30, 8000);
        QelToneGeneratorPlayTone(&t.g, '2', 20, 8000);
        t.Get(160, 8000);
        const std::vector<int16_t> second = t.Get(160, 8000);
        EXPECT_FALSE(Silent(second, 0, 80));
        EXPECT_TRUE(Silent(second, 80, 160));
        const std::vector<int16_t> third = t.Get(160, 8000);
        EXPECT_EQ(0, third[0]); // phases restart at 0
        EXPECT_NE(0, third[1]);
        EXPECT_FALSE(Silent(third, 0, 160));
        EXPECT_FALSE(QelToneGeneratorIsPlaying(&t.g));
    }
    {
        SCOPED_TRACE("an unknown key is silence for its length");
        Generator t;
        QelToneGeneratorPlayTone(&t.g, 'x', 50, 8000);
        const std::vector<int16_t> block = t.Get(400, 8000);
        ASSERT_EQ(400u, block.size());
        EXPECT_TRUE(Silent(block, 0, 400));
        EXPECT_TRUE(t.Get(80, 8000).empty());
    }
    {
        SCOPED_TRACE("StartTone sounds until StopTone");
        Generator t;
        QelToneGeneratorStartTone(&t.g, '#');
        // A thousand 10 ms blocks are ten seconds, with no gap permitted in any of them.
        for (int i = 0; i < 1000; ++i)
            ASSERT_FALSE(Silent(t.Get(160, 16000), 0, 160)) << i;
        QelToneGeneratorStopTone(&t.g);
        EXPECT_FALSE(QelToneGeneratorIsPlaying(&t.g));
        EXPECT_TRUE(t.Get(160, 16000).empty());
    }
    {
        SCOPED_TRACE("every channel of a frame carries the same sample");
        Generator t;
        QelToneGeneratorPlayTone(&t.g, 'd', 10, 48000);
        const std::vector<int16_t> block = t.Get(480, 48000, 2);
        for (size_t i = 0; i < block.size(); i += 2)
            ASSERT_EQ(block[i], block[i + 1]) << i;
        EXPECT_FALSE(Silent(block, 0, block.size()));
    }
    {
        SCOPED_TRACE("a queue that grows while a key sounds");
        Generator t;
        QelToneGeneratorPlayTone(&t.g, '9', 20, 8000);
        t.Get(80, 8000);
        // A hundred keys are added while '9' is halfway through its two blocks, so its remaining
        // half must survive the growth. Each '0' then fills exactly one block of 80 samples, which
        // makes the count 100.
        for (int i = 0; i < 100; ++i)
            QelToneGeneratorPlayTone(&t.g, '0', 10, 8000);
        t.Get(80, 8000);
        int blocks = 0;
        while (!t.Get(80, 8000).empty())
            ++blocks;
        EXPECT_EQ(100, blocks);
    }
}

// Every key for 100 ms at 8 kHz with 100 ms pauses, converted by sox to the
// rate multimon-ng reads and decoded by it.
TEST(QelToneGeneratorTest, MultimonNamesEveryKey)
{
    const std::string keys = "0123456789*#ABCD";
    Generator t;
    std::vector<int16_t> audio(800, 0);
    for (char key : keys)
    {
        QelToneGeneratorPlayTone(&t.g, key, 100, 8000);
        for (int i = 0; i < 5; ++i)
        {
            const std::vector<int16_t> block = t.Get(160, 8000);
            audio.insert(audio.end(), block.begin(), block.end());
        }
        // The pause is written straight into the audio; the generator's queue is empty at this
        // point.
        audio.insert(audio.end(), 800, 0);
    }
    const std::string dir = QEL_TEST_BINARY_DIR;
    const std::string raw = dir + "/dtmf8k.raw", resampled = dir + "/dtmf22k.raw";
    {
        // The inner scope closes the file, so its contents are flushed before sox opens it.
        std::ofstream f(raw, std::ios::binary);
        f.write(reinterpret_cast<const char*>(audio.data()),
                static_cast<std::streamsize>(audio.size() * 2));
    }
    const std::string sox = "sox -D -t raw -e signed -b 16 -L -r 8000 -c 1 '" + raw +
                            "' -t raw -e signed -b 16 -L -r 22050 '" + resampled + "'";
    ASSERT_EQ(0, std::system(sox.c_str())) << sox;
    const std::string multimon = "multimon-ng -q -t raw -a DTMF '" + resampled + "' 2>/dev/null";
    FILE* pipe = popen(multimon.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string decoded;
    char line[256];
    while (fgets(line, sizeof(line), pipe))
    {
        const std::string text(line);
        // The prefix is six characters long, so text[6] is the key itself: "DTMF: 5" adds '5'.
        // Other output lines are skipped.
        if (text.rfind("DTMF: ", 0) == 0 && text.size() > 6)
            decoded += text[6];
    }
    EXPECT_EQ(0, pclose(pipe));
    EXPECT_EQ(keys, decoded);
    // A failed ASSERT above returns before this point and leaves the files behind for a closer
    // look.
    std::remove(raw.c_str());
    std::remove(resampled.c_str());
}

} // namespace
