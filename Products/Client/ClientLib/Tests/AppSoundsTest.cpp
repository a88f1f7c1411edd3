// The WAV parse against files made by sox, and images bent by hand from
// them; every image sits in a heap buffer of exactly its size, so that a
// read past it shows under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Products/Client/ClientLib/AppSounds.h"

namespace
{

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class Sox
{
  public:
    Sox()
    {
        char pattern[] = "/tmp/wavtestXXXXXX";
        const char* made = mkdtemp(pattern);
        dir_ = made ? made : "";
    }
    ~Sox()
    {
        if (!dir_.empty())
            std::system(("rm -rf " + dir_).c_str());
    }
    // The file sox makes with these arguments (after "sox -D -n": no dither,
    // so that two runs give the same samples).
    std::vector<uint8_t> Make(const std::string& format, const std::string& effect,
                              const char* name = "t.wav")
    {
        const std::string path = dir_ + "/" + name;
        const std::string command =
            "sox -D -n " + format + " " + path + " " + effect + " 2>/dev/null";
        if (std::system(command.c_str()) != 0)
            return {};
        return ReadFile(path);
    }
    std::string dir_;
};

// An exactly sized copy that the parse reads.
struct Image
{
    explicit Image(const std::vector<uint8_t>& bytes)
        : size(bytes.size()),
          data(static_cast<uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1)))
    {
        if (!bytes.empty())
            std::memcpy(data, bytes.data(), bytes.size());
    }
    ~Image() { std::free(data); }
    int32_t Parse(SoundBuffer_* sound) const
    {
        *sound = SoundBuffer_{};
        sound->file = data;
        sound->fileSize = size;
        return GetWaveData(sound);
    }
    size_t size;
    uint8_t* data;
};

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Splits a canonical image into its chunks after the 12-byte head.
std::vector<std::vector<uint8_t>> Chunks(const std::vector<uint8_t>& wav)
{
    std::vector<std::vector<uint8_t>> out;
    size_t at = 12;
    while (at + 8 <= wav.size())
    {
        const uint32_t size =
            wav[at + 4] | wav[at + 5] << 8 | wav[at + 6] << 16 | wav[at + 7] << 24;
        const size_t total = 8 + size + (size & 1);
        out.emplace_back(wav.begin() + at, wav.begin() + std::min(wav.size(), at + total));
        at += total;
    }
    return out;
}

std::vector<uint8_t> Assemble(const std::vector<std::vector<uint8_t>>& chunks)
{
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const auto& c : chunks)
        out.insert(out.end(), c.begin(), c.end());
    Put32(out, 4, static_cast<uint32_t>(out.size() - 8));
    return out;
}

const std::vector<uint8_t>* FindChunk(const std::vector<std::vector<uint8_t>>& chunks,
                                      const char* id)
{
    for (const auto& c : chunks)
        if (std::memcmp(c.data(), id, 4) == 0)
            return &c;
    return nullptr;
}

TEST(WaveParse, Table)
{
    Sox sox;
    const std::vector<uint8_t> wav = sox.Make("-r 16000 -c 1 -b 16", "synth 0.2 sine 440");
    ASSERT_FALSE(wav.empty()) << "sox did not run";
    const auto chunks = Chunks(wav);
    const auto* fmt = FindChunk(chunks, "fmt ");
    const auto* data = FindChunk(chunks, "data");
    ASSERT_TRUE(fmt && data);

    std::vector<uint8_t> notRiff = wav;
    notRiff[0] = 'X';
    std::vector<uint8_t> notWave = wav;
    notWave[8] = 'X';
    std::vector<uint8_t> bigRiff = wav;
    Put32(bigRiff, 4, static_cast<uint32_t>(wav.size())); // 8 bytes past the end
    std::vector<uint8_t> dataFirst = Assemble({*data, *fmt});
    std::vector<uint8_t> shortFmt = *fmt;
    shortFmt.resize(8 + 12);
    Put32(shortFmt, 4, 12);
    std::vector<uint8_t> bigChunk = Assemble({*fmt, *data});
    Put32(bigChunk, 12 + fmt->size() + 4, static_cast<uint32_t>(data->size())); // 8 too many
    std::vector<uint8_t> noData = Assemble({*fmt});

    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t result;
    } cases[] = {
        {"sox file", wav, 0},
        {"data before fmt", dataFirst, 0},
        {"12-byte fmt", Assemble({shortFmt, *data}), 4},
        {"not RIFF", notRiff, 1},
        {"three bytes", {'R', 'I', 'F'}, 1},
        {"not WAVE", notWave, 2},
        {"RIFF size past the image", bigRiff, 8},
        {"chunk size past the image", bigChunk, 8},
        {"no data chunk", noData, 8},
        {"empty", {}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Image image(c.bytes);
        SoundBuffer_ sound;
        EXPECT_EQ(c.result, image.Parse(&sound));
        if (c.result != 0)
            continue;
        EXPECT_EQ(1u, SoundBufferChannels(&sound));
        EXPECT_EQ(16u, SoundBufferBitsPerSample(&sound));
        EXPECT_EQ(data->size() - 8, sound.dataLength);
        EXPECT_EQ(0, std::memcmp(sound.data, data->data() + 8, sound.dataLength));
    }
}

// A 2-second sound is 50 frames whose samples are the file's own (sox's raw
// output of the same synthesis as the reference).
TEST(WaveParse, TwoSecondsAreFiftyFramesOfTheFilesSamples)
{
    Sox sox;
    const std::vector<uint8_t> wav = sox.Make("-r 16000 -c 1 -b 16", "synth 2 sine 440");
    const std::vector<uint8_t> raw =
        sox.Make("-r 16000 -c 1 -b 16 -e signed-integer -t raw", "synth 2 sine 440", "t.raw");
    ASSERT_FALSE(wav.empty());
    ASSERT_EQ(64000u, raw.size());
    Image image(wav);
    SoundBuffer_ sound;
    ASSERT_EQ(0, image.Parse(&sound));
    EXPECT_EQ(50u, SoundBufferFrames(&sound));
    EXPECT_EQ(0, std::memcmp(sound.data, raw.data(), raw.size()));
    // A stereo 8-bit file parses; the players refuse its format.
    const std::vector<uint8_t> stereo =
        sox.Make("-r 8000 -c 2 -b 8", "synth 0.1 sine 300", "s.wav");
    Image other(stereo);
    ASSERT_EQ(0, other.Parse(&sound));
    EXPECT_EQ(2u, SoundBufferChannels(&sound));
    EXPECT_EQ(8u, SoundBufferBitsPerSample(&sound));
}

} // namespace
