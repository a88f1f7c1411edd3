// The sound-file microphone against files written by sox, plus hand-made
// headers for the faults sox never writes. Pacing runs on the manual clock.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelAudioFileCapturer.h"
#include "QelDeviceTestSupport.h"
#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"

namespace
{

// Per process: ctest runs this program's tests side by side.
std::string Path(const std::string& name)
{
    return qeltest::TempFilePath("audiofile-", name);
}

std::vector<uint8_t> Bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// sox writes the canonical 44-byte header for 16-bit PCM.
std::string Sox(const std::string& name, const std::string& format, const std::string& synth)
{
    const std::string path = Path(name);
    const std::string command = "sox -n " + format + " " + path + " synth " + synth;
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    return path;
}

// 16-bit mono samples behind the canonical header.
std::string Canonical(const std::string& name, const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> b;
    auto u32 = [&](uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v)
    {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
    const uint32_t bytes = uint32_t(samples.size() * 2);
    tag("RIFF");
    u32(36 + bytes);
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    tag("data");
    u32(bytes);
    for (int16_t s : samples)
        u16(uint16_t(s));
    Write(Path(name), b);
    return Path(name);
}

struct Sink
{
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int64_t> elapsed;
    std::vector<int32_t> energy;
    std::atomic<int> ends{0};

    static void OnFrame(QelAudioFileCapturer*, QelAudioFrame* frame, void* user)
    {
        auto* self = static_cast<Sink*>(user);
        auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(frame));
        const auto* s = reinterpret_cast<const uint8_t*>(QelPcmFrameGetSamplesConst(pcm));
        std::lock_guard<std::mutex> lock(self->mutex);
        self->packets.emplace_back(s, s + QelPcmFrameGetNumberOfSamples(pcm) * 2);
        self->elapsed.push_back(QelAudioFrameGetElapsedTime(frame));
        self->energy.push_back(QelAudioFrameGetEnergy(frame));
    }
    static void OnEnd(QelAudioFileCapturer*, void* user) { ++static_cast<Sink*>(user)->ends; }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
    // Waits (real time, bounded) for the count to reach n.
    bool WaitFor(size_t n)
    {
        for (int i = 0; i < 2000 && Count() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Count() >= n;
    }
};

class QelAudioFileCapturerTest : public QelDeviceTest
{
  protected:
    void SetUp() override
    {
        QelDeviceTest::SetUp();
        ASSERT_TRUE(QelAudioFileCapturerInitialize());
        ASSERT_NE(nullptr, QelAudioFileCapturerConstruct(&capturer, Malloc()));
    }
    void TearDown() override
    {
        QelAudioFileCapturerDestruct(&capturer);
        QelAudioFileCapturerUninitialize();
        QelDeviceTest::TearDown();
    }
    bool Start(const std::string& path, bool loop = false, uint32_t delay = 0)
    {
        return QelAudioFileCapturerStart(&capturer, path.c_str(), &Sink::OnFrame, &Sink::OnEnd, 20,
                                         loop, delay, &sink);
    }
    // Moves the manual clock one interval on and waits for the next packet,
    // after checking that none came early.
    void Step(size_t expected)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
        ASSERT_EQ(expected - 1, sink.Count()) << "delivered ahead of its time";
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(20));
        ASSERT_TRUE(sink.WaitFor(expected));
    }
    bool WaitEnded()
    {
        for (int i = 0; i < 2000 && QelAudioFileCapturerIsStarted(&capturer); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !QelAudioFileCapturerIsStarted(&capturer);
    }

    QelAudioFileCapturer capturer;
    Sink sink;
};

// Every whole packet of the file, byte for byte, one per 20 ms from the
// thread's start; the partial tail is not delivered and the end callback
// comes once.
TEST_F(QelAudioFileCapturerTest, PlaysSoxFilesPacketByPacket)
{
    struct Case
    {
        const char* name;
        const char* format;
        size_t packetBytes;
    };
    for (const Case& c : {Case{"mono16k.wav", "-r 16000 -c 1 -b 16", 640},
                          Case{"stereo44k.wav", "-r 44100 -c 2 -b 16", 1764 * 2}})
    {
        SCOPED_TRACE(c.name);
        Sink fresh;
        std::swap(sink.packets, fresh.packets);
        sink.elapsed.clear();
        sink.ends = 0;
        const std::string path = Sox(c.name, c.format, "0.11 sine 440");
        const std::vector<uint8_t> file = Bytes(path);
        const size_t whole = (file.size() - 44) / c.packetBytes;
        ASSERT_EQ(5u, whole);
        const QelTime start = QelTimeGetCurrentMonotonicTime();
        ASSERT_TRUE(Start(path));
        ASSERT_TRUE(sink.WaitFor(1));
        for (size_t k = 2; k <= whole; ++k)
            Step(k);
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(20));
        ASSERT_TRUE(WaitEnded());
        QelAudioFileCapturerStop(&capturer);
        EXPECT_EQ(1, sink.ends.load());
        ASSERT_EQ(whole, sink.packets.size());
        for (size_t k = 0; k < whole; ++k)
        {
            EXPECT_TRUE(std::equal(sink.packets[k].begin(), sink.packets[k].end(),
                                   file.begin() + long(44 + k * c.packetBytes)))
                << "packet " << k;
            EXPECT_EQ(start, sink.elapsed[k]);
        }
        EXPECT_LT(sink.energy[0], -5);
        EXPECT_GT(sink.energy[0], -20);
    }
}

TEST_F(QelAudioFileCapturerTest, StartDelayHoldsTheFirstPacket)
{
    ASSERT_TRUE(Start(Sox("delay.wav", "-r 16000 -c 1 -b 16", "0.1 sine 300"), false, 100));
    // The thread takes its start time when it begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(99));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    EXPECT_EQ(0u, sink.Count());
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(1));
    EXPECT_TRUE(sink.WaitFor(1));
    // Start on a running capturer keeps the first file.
    EXPECT_TRUE(Start(Path("missing.wav")));
    EXPECT_TRUE(QelAudioFileCapturerIsStarted(&capturer));
}

// The interval that meets the end of the file delivers nothing; the next
// one starts again at the first sample. No end callback while looping.
TEST_F(QelAudioFileCapturerTest, LoopDropsTheEndPacket)
{
    std::vector<int16_t> samples(800);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(i * 7);
    ASSERT_TRUE(Start(Canonical("loop.wav", samples), true));
    ASSERT_TRUE(sink.WaitFor(1));
    Step(2);
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(20)); // the end: dropped
    Step(3);
    Step(4);
    EXPECT_EQ(sink.packets[0], sink.packets[2]);
    EXPECT_EQ(sink.packets[1], sink.packets[3]);
    EXPECT_NE(sink.packets[0], sink.packets[1]);
    EXPECT_EQ(0, sink.ends.load());
    EXPECT_TRUE(QelAudioFileCapturerIsStarted(&capturer));
}

TEST_F(QelAudioFileCapturerTest, VolumeScalesAndSaturates)
{
    const std::vector<int16_t> in = {0,      1,     -1,     1000,  -1000, 16383,
                                     -16384, 20000, -20000, 32767, -32768};
    std::vector<int16_t> samples(320);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = in[i % in.size()];
    QelAudioFileCapturerSetVolume(&capturer, 200);
    uint32_t volume = 0;
    QelAudioFileCapturerGetVolume(&capturer, &volume);
    EXPECT_EQ(200u, volume);
    ASSERT_TRUE(Start(Canonical("volume.wav", samples)));
    ASSERT_TRUE(sink.WaitFor(1));
    const auto* got = reinterpret_cast<const int16_t*>(sink.packets[0].data());
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(std::clamp(2 * samples[i], -32768, 32767), got[i]) << i;
}

// Each refusal logs its ERROR and leaves the capturer stopped and ready.
TEST_F(QelAudioFileCapturerTest, RefusesFilesItCannotPlay)
{
    const std::string good = Sox("good.wav", "-r 16000 -c 1 -b 16", "0.05 sine 500");
    std::vector<uint8_t> offByOne = Bytes(good);
    offByOne[4]++;
    Write(Path("riff.wav"), offByOne);
    // An 18-byte format chunk (cbSize 0) moves "data" to byte 38.
    std::vector<uint8_t> fmt18 = Bytes(good);
    fmt18[16] = 18;
    fmt18.insert(fmt18.begin() + 36, {0, 0});
    const uint32_t riff = uint32_t(fmt18.size() - 8);
    for (int i = 0; i < 4; ++i)
        fmt18[4 + i] = uint8_t(riff >> (8 * i));
    Write(Path("fmt18.wav"), fmt18);
    Write(Path("short.wav"), std::vector<uint8_t>(offByOne.begin(), offByOne.begin() + 30));

    struct Case
    {
        std::string path;
        const char* error;
    };
    const std::vector<Case> cases = {
        {Path("missing.wav"), "ERROR Unable to open  file "},
        {Path("short.wav"),
         "ERROR Unable to read  file due to size mismatch file size: 44 bytes read: 30"},
        {Path("riff.wav"), "ERROR File size "},
        {Path("fmt18.wav"), "ERROR Unable to find DATA header"},
        {Sox("u8.wav", "-r 16000 -c 1 -b 8", "0.05 sine 500"),
         "ERROR Unsupported Bits Per Sample 8"},
        {Sox("s24.wav", "-r 16000 -c 1 -b 24", "0.05 sine 500"), "ERROR "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        QelDeviceLogCapture log({"QelLogAudioFileCapturer"});
        EXPECT_FALSE(Start(c.path));
        EXPECT_FALSE(QelAudioFileCapturerIsStarted(&capturer));
        EXPECT_TRUE(log.Contains(c.error));
    }
    ASSERT_TRUE(Start(good));
    EXPECT_TRUE(sink.WaitFor(1));
}

// Stop against the reading thread's own ending, on the real clock: the file
// is closed once, the end callback comes at most once, and the finished
// thread is always joined.
TEST_F(QelAudioFileCapturerTest, StopRacingTheEndOfFile)
{
    QelTimeClearManualMonotonicTimeForTesting();
    const std::string path = Canonical("race.wav", std::vector<int16_t>(16, 100));
    for (int run = 0; run < 1000; ++run)
    {
        sink.ends = 0;
        ASSERT_TRUE(QelAudioFileCapturerStart(&capturer, path.c_str(), &Sink::OnFrame, &Sink::OnEnd,
                                              1, false, 0, &sink));
        if (run % 3 != 0)
            std::this_thread::sleep_for(std::chrono::microseconds((run * 37) % 1500));
        QelAudioFileCapturerStop(&capturer);
        EXPECT_LE(sink.ends.load(), 1);
        EXPECT_FALSE(capturer.haveThread);
        EXPECT_EQ(nullptr, capturer.file);
    }
    // A thread that ended by itself is released by Destruct too.
    ASSERT_TRUE(QelAudioFileCapturerStart(&capturer, path.c_str(), &Sink::OnFrame, &Sink::OnEnd, 1,
                                          false, 0, &sink));
    ASSERT_TRUE(WaitEnded());
    EXPECT_TRUE(capturer.haveThread);
}

} // namespace
