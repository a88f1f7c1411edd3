// The microphone object on the virtual sound layer and the manual clock:
// packet cutting, format errors, delay and rate measurement, mute, volume,
// tones, held packets and the allocations of the packet path.
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "QelDeviceTestSupport.h"
#include "SDK/Qel/Audio/Common/QelVolumeAdjust.h"

namespace
{

struct Packet
{
    std::vector<int16_t> samples;
    int64_t elapsed;
    int64_t timeStamp;
    int32_t energy;
    uint32_t rate;
    uint32_t channels;
};

// A capturer with a recording packet callback.
struct Mic
{
    QelAudioCapturer* c;
    std::vector<Packet> packets;
    std::vector<int32_t> preprocessEnergies;
    std::function<void(Mic*, QelAudioFrame*)> onPacket;

    explicit Mic(uint32_t deviceId, QelAllocator* allocator = QelMallocAllocatorGetDefault())
    {
        // Heap storage of exactly the record's size: an overrun of its last
        // member (the tone scratch buffer) is caught by the sanitizer.
        c = static_cast<QelAudioCapturer*>(std::malloc(sizeof(QelAudioCapturer)));
        const std::string idText = std::to_string(deviceId);
        QelTestString name("Virtual microphone"), id(idText.c_str()), maker("Test");
        EXPECT_TRUE(QelAudioCapturerConstruct(c, name.get(), id.get(), maker.get(), this, false,
                                              false, allocator));
    }
    ~Mic()
    {
        QelAudioCapturerDestruct(c);
        std::free(c);
    }
    bool Start(uint32_t rate, uint32_t channels, uint32_t interval)
    {
        return QelAudioCapturerStart(c, &OnPacket, rate, channels, 16, interval, this);
    }
    static void OnPacket(QelAudioCapturer*, QelAudioFrame* frame, void* data)
    {
        Mic* self = static_cast<Mic*>(data);
        auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(frame));
        const int16_t* s = QelPcmFrameGetSamplesConst(pcm);
        self->packets.push_back({std::vector<int16_t>(s, s + QelPcmFrameGetNumberOfSamples(pcm)),
                                 QelAudioFrameGetElapsedTime(frame),
                                 QelAudioFrameGetTimeStamp(frame), QelAudioFrameGetEnergy(frame),
                                 QelPcmFrameGetSampleFrequency(pcm),
                                 QelPcmFrameGetNumberOfChannels(pcm)});
        if (self->onPacket)
            self->onPacket(self, frame);
    }
    static void OnPreprocess(QelAudioCapturer*, QelAudioFrame* frame, void* data)
    {
        static_cast<Mic*>(data)->preprocessEnergies.push_back(QelAudioFrameGetEnergy(frame));
    }
};

std::vector<int16_t> Sine(size_t frames, uint32_t channels, double frequency, double rate,
                          double amplitude)
{
    std::vector<int16_t> out(frames * channels);
    for (size_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c)
            out[f * channels + c] = static_cast<int16_t>(
                std::lround(amplitude * std::sin(2 * M_PI * frequency * f / rate)));
    return out;
}

double Rms(const std::vector<int16_t>& s)
{
    double sum = 0;
    for (int16_t v : s)
        sum += double(v) * v;
    return s.empty() ? 0 : std::sqrt(sum / s.size());
}

using QelAudioCapturerTest = QelDeviceTest;

// Packets leave in the requested format, exactly one interval each, whatever
// the device's rate, channel count and block size.
TEST_F(QelAudioCapturerTest, PacketsHaveExactlyOneIntervalOfTheRequestedFormat)
{
    struct Case
    {
        uint32_t deviceRate, deviceChannels, blockFrames;
        uint32_t rate, channels, interval;
        uint32_t samplesPerPacket, bytesPerPacket;
    } cases[] = {
        {32000, 1, 320, 32000, 1, 20, 640, 1280},
        {44100, 1, 441, 44100, 1, 10, 440, 880}, // 44 samples per ms
        {48000, 2, 336, 16000, 1, 20, 320, 640}, // 7 ms stereo blocks to 16 kHz mono
        {16000, 1, 512, 16000, 2, 40, 1280, 2560},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(testing::Message() << k.deviceRate << "/" << k.deviceChannels << " -> "
                                        << k.rate << "/" << k.channels);
        QelAudioVirtualReset();
        AddDevice(7, true, k.deviceRate, k.deviceChannels, k.blockFrames);
        QelAudioVirtualSetSine(7, 440, -12);
        Mic mic(7);
        ASSERT_TRUE(mic.Start(k.rate, k.channels, k.interval));
        EXPECT_EQ(k.samplesPerPacket, mic.c->samplesPerPacket);
        EXPECT_EQ(k.bytesPerPacket, mic.c->bytesPerPacket);
        EXPECT_EQ(k.deviceRate, mic.c->actualSampleRate);
        EXPECT_EQ(k.deviceChannels, mic.c->actualChannels);
        QelAudioVirtualRun(QelTimeMsecs(1000));
        QelAudioCapturerStop(mic.c);
        // One second of audio: every interval but what is still buffered, in
        // the back end's packet ring and the capturer's buffer (less than an
        // interval each).
        const size_t expected = 1000 / k.interval;
        EXPECT_GE(mic.packets.size(), expected - 2);
        EXPECT_LE(mic.packets.size(), expected);
        for (size_t i = 0; i < mic.packets.size(); ++i)
        {
            EXPECT_EQ(k.samplesPerPacket, mic.packets[i].samples.size());
            EXPECT_EQ(k.rate, mic.packets[i].rate);
            EXPECT_EQ(k.channels, mic.packets[i].channels);
            EXPECT_EQ(int64_t(i + 1) * k.interval * 1000000, mic.packets[i].elapsed);
        }
        // The sine came through: the mean square of a -12 dBFS sine, in dB
        // of the 16-bit scale (full-scale DC is -6), is -21.
        ASSERT_FALSE(mic.packets.empty());
        EXPECT_NEAR(-21, mic.packets.back().energy, 1);
    }
}

// One ERROR per zero parameter, in the order rate, channels, bits, interval.
TEST_F(QelAudioCapturerTest, ZeroParametersAreRefusedOneErrorEach)
{
    AddDevice(7, true, 32000, 1, 320);
    struct Case
    {
        uint32_t rate, channels, bits, interval;
        std::vector<std::string> labels;
    } cases[] = {
        {32000, 1, 16, 0, {"packet interval"}},
        {0, 0, 16, 20, {"sampling rate", "number of channels"}},
        {0, 0, 0, 0, {"sampling rate", "number of channels", "bits per sample", "packet interval"}},
    };
    Mic mic(7);
    for (const Case& k : cases)
    {
        QelDeviceLogCapture log({"QelAudioCapturer"});
        EXPECT_FALSE(QelAudioCapturerStart(mic.c, &Mic::OnPacket, k.rate, k.channels, k.bits,
                                           k.interval, &mic));
        const std::vector<std::string> errors = log.StartingWith("ERROR ");
        ASSERT_EQ(k.labels.size(), errors.size());
        for (size_t i = 0; i < errors.size(); ++i)
            EXPECT_EQ("ERROR Failed to start audio capturer Virtual microphone (7): Input "
                      "parameter for \"" +
                          k.labels[i] + "\" has invalid value 0.",
                      errors[i]);
        EXPECT_EQ(2, QelAudioCapturerGetState(mic.c));
        EXPECT_FALSE(QelAudioCapturerIsStarted(mic.c));
    }
}

TEST_F(QelAudioCapturerTest, BackEndFailureLeavesTheCapturerStopped)
{
    AddDevice(7, true, 32000, 1, 320);
    Mic mic(7);
    QelDeviceLogCapture log({"QelAudioCapturer"});
    QelAudioVirtualFailNext(QEL_AUDIO_VIRTUAL_FAIL_START, 1);
    EXPECT_FALSE(mic.Start(32000, 1, 20));
    EXPECT_EQ(std::vector<std::string>{"ERROR Failed to start audio capturer Virtual microphone "
                                       "(7): OS specific failure."},
              log.StartingWith("ERROR "));
    EXPECT_EQ(2, QelAudioCapturerGetState(mic.c));
    EXPECT_EQ(0u, QelAudioVirtualOpenStreams(7));
    // The next start works; a second start keeps the first format.
    EXPECT_TRUE(mic.Start(32000, 1, 20));
    EXPECT_TRUE(mic.Start(16000, 1, 40));
    EXPECT_EQ(32000u, QelAudioCapturerGetSamplingRate(mic.c));
    EXPECT_EQ(20u, QelAudioCapturerGetPacketInterval(mic.c));
    QelAudioCapturerStop(mic.c);
    QelAudioCapturerStop(mic.c);
    EXPECT_EQ(1u, log.StartingWith("INFO Audio Capturer Virtual microphone (7) stopped.").size());
}

// A block of three intervals yields three packets in one call: elapsed time
// advances by one interval each, the time stamp is the call's.
TEST_F(QelAudioCapturerTest, OneCallOfThreeIntervalsYieldsThreePackets)
{
    AddDevice(7, true, 16000, 1, 160);
    Mic mic(7);
    ASSERT_TRUE(mic.Start(16000, 1, 20));
    const std::vector<int16_t> block = Sine(960, 1, 1000, 16000, 8000);
    ASSERT_TRUE(QelAudioCapturerAddSamples(mic.c, block.data(), 960, 123456789));
    ASSERT_EQ(3u, mic.packets.size());
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(int64_t(i + 1) * 20000000, mic.packets[i].elapsed);
        EXPECT_EQ(123456789, mic.packets[i].timeStamp);
    }
    // The packets are the block, in order.
    EXPECT_EQ(std::vector<int16_t>(block.begin() + 320, block.begin() + 640),
              mic.packets[1].samples);
}

// A call more than three block durations after the previous one logs the
// delay beyond one block.
TEST_F(QelAudioCapturerTest, DelayIsLoggedBeyondThreeBlockDurations)
{
    AddDevice(7, true, 16000, 1, 160);
    Mic mic(7);
    ASSERT_TRUE(mic.Start(16000, 1, 20));
    const std::vector<int16_t> block(320, 0); // 20 ms
    struct Case
    {
        int64_t gapMs;
        std::vector<std::string> expected;
    } cases[] = {
        {70, {"DEBUG Audio capturer Virtual microphone (7) delayed for 50 ms."}},
        {60, {}},
    };
    ASSERT_TRUE(QelAudioCapturerAddSamples(mic.c, block.data(), 320, 0));
    for (const Case& k : cases)
    {
        QelDeviceLogCapture log({"QelAudioCapturer"});
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(k.gapMs));
        ASSERT_TRUE(QelAudioCapturerAddSamples(mic.c, block.data(), 320, 0));
        EXPECT_EQ(k.expected,
                  log.StartingWith("DEBUG Audio capturer Virtual microphone (7) delayed"));
    }
    // A block's duration is that of the format the device delivers: 7 ms of
    // 48 kHz stereo (672 samples) 30 ms after the previous block is late,
    // although 672 samples of the requested 16 kHz mono would last 42 ms.
    QelAudioCapturerStop(mic.c);
    QelAudioVirtualReset();
    AddDevice(8, true, 48000, 2, 336);
    Mic stereo(8);
    ASSERT_TRUE(stereo.Start(16000, 1, 20));
    const std::vector<int16_t> seven(672, 0);
    ASSERT_TRUE(QelAudioCapturerAddSamples(stereo.c, seven.data(), 672, 0));
    QelDeviceLogCapture log({"QelAudioCapturer"});
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(30));
    ASSERT_TRUE(QelAudioCapturerAddSamples(stereo.c, seven.data(), 672, 0));
    EXPECT_EQ(std::vector<std::string>{"DEBUG Audio capturer Virtual microphone (8) delayed for 23 "
                                       "ms."},
              log.StartingWith("DEBUG Audio capturer Virtual microphone (8) delayed"));
}

// A device reports the rate it really runs at, per channel, once the first
// window of more than 10 s is complete: a clock 0.1 % fast, and a 48 kHz
// stereo device read as 16 kHz mono (measured in the format the device
// delivers, not the requested one). Blocks of whole packets keep the
// back end's packet ring from shifting deliveries.
TEST_F(QelAudioCapturerTest, MeasuresTheTrueRateOfTheDevice)
{
    struct Case
    {
        uint32_t deviceRate, channels, blockFrames;
        double trueRate;
        uint32_t rate;
        const char* expected;
    } cases[] = {
        {32000, 1, 640, 32032, 32000, "32032"},
        {48000, 2, 480, 0, 16000, "48000"},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.expected);
        QelAudioVirtualReset();
        AddDevice(7, true, k.deviceRate, k.channels, k.blockFrames, k.trueRate);
        Mic mic(7);
        ASSERT_TRUE(mic.Start(k.rate, 1, 20));
        QelDeviceLogCapture log({"QelAudioCapturer"});
        QelAudioVirtualRun(QelTimeMsecs(9000));
        EXPECT_EQ(0u, QelAudioCapturerGetMeasuredSampleRate(mic.c));
        QelAudioVirtualRun(QelTimeMsecs(1100));
        // Within a sample per second: block times are whole nanoseconds.
        const uint32_t measured = QelAudioCapturerGetMeasuredSampleRate(mic.c);
        EXPECT_NEAR(std::stod(k.expected), measured, 1);
        EXPECT_EQ(
            std::vector<std::string>{"INFO Audio capturer Virtual microphone (7) clock skew " +
                                     std::to_string(measured) + " samples/sec"},
            log.StartingWith("INFO Audio capturer Virtual microphone (7) clock skew"));
        // Delivery never stalled and no packet was lost.
        EXPECT_TRUE(
            log.StartingWith("DEBUG Audio capturer Virtual microphone (7) delayed").empty());
        const double seconds = 10.1 * (k.trueRate > 0 ? k.trueRate / k.deviceRate : 1);
        EXPECT_GE(mic.packets.size(), size_t(seconds * 50) - 2);
        QelAudioCapturerStop(mic.c);
    }
}

// Mute zero-fills; a muted packet reports the energy of the packet before it
// in the same call, or -96 as the first of its call.
TEST_F(QelAudioCapturerTest, MuteZeroFillsAndKeepsTheLoopEnergy)
{
    AddDevice(7, true, 16000, 1, 160);
    Mic mic(7);
    ASSERT_TRUE(mic.Start(16000, 1, 20));
    QelAudioCapturerRegisterPreprocessCallback(mic.c, &Mic::OnPreprocess);
    const std::vector<int16_t> loud = Sine(640, 1, 1000, 16000, 16000);
    // Mute after the first packet of the call.
    mic.onPacket = [](Mic* m, QelAudioFrame*)
    {
        if (m->packets.size() == 1)
            QelAudioCapturerMute(m->c);
    };
    ASSERT_TRUE(QelAudioCapturerAddSamples(mic.c, loud.data(), 640, 0));
    ASSERT_EQ(2u, mic.packets.size());
    const int32_t first = mic.packets[0].energy;
    EXPECT_EQ(-15, first); // a sine of half full scale
    EXPECT_EQ(first, mic.packets[1].energy);
    EXPECT_EQ(0, Rms(mic.packets[1].samples));
    // The preprocess callback sees the loop's energy before the packet.
    EXPECT_EQ((std::vector<int32_t>{-96, first}), mic.preprocessEnergies);
    // First packet of a call while muted: -96.
    ASSERT_TRUE(QelAudioCapturerAddSamples(mic.c, loud.data(), 320, 0));
    EXPECT_EQ(-96, mic.packets[2].energy);
    EXPECT_EQ(0, Rms(mic.packets[2].samples));
    // Unmuting restores measurement with the next packet.
    mic.onPacket = nullptr;
    QelAudioCapturerUnmute(mic.c);
    ASSERT_TRUE(QelAudioCapturerAddSamples(mic.c, loud.data(), 320, 0));
    EXPECT_EQ(first, mic.packets[3].energy);
}

TEST_F(QelAudioCapturerTest, VolumeIsCappedAtHundredAndScalesTheSamples)
{
    AddDevice(7, true, 16000, 1, 160);
    Mic mic(7);
    ASSERT_TRUE(mic.Start(16000, 1, 20));
    QelAudioCapturerSetVolume(mic.c, 150);
    EXPECT_EQ(100u, QelAudioCapturerGetVolume(mic.c));
    QelAudioCapturerSetVolume(mic.c, 50);
    const std::vector<int16_t> block = Sine(320, 1, 1000, 16000, 10000);
    ASSERT_TRUE(QelAudioCapturerAddSamples(mic.c, block.data(), 320, 0));
    ASSERT_EQ(1u, mic.packets.size());
    for (size_t i = 0; i < block.size(); ++i)
        EXPECT_EQ(block[i] / 2, mic.packets[0].samples[i]);
}

TEST_F(QelAudioCapturerTest, VoiceProcessingIsRefusedOnTheHardwarePath)
{
    AddDevice(7, true, 16000, 1, 160);
    Mic mic(7);
    bool on = true;
    EXPECT_FALSE(QelAudioCapturerSetVoiceProcessing(mic.c, true));
    EXPECT_TRUE(QelAudioCapturerGetVoiceProcessing(mic.c, &on));
    EXPECT_FALSE(on);
    on = true;
    EXPECT_TRUE(QelAudioCapturerGetAutoGain(mic.c, &on));
    EXPECT_FALSE(on);
}

// A tone lasts its duration; each packet mixes exactly one packet of tone.
// A packet larger than the tone's scratch buffer (100 ms of 48 kHz stereo,
// 9600 samples) takes its tone in pieces, all of it.
TEST_F(QelAudioCapturerTest, TonesLastTheirDurationInAnyPacketSize)
{
    struct Case
    {
        uint32_t rate, channels, interval;
    } cases[] = {{16000, 1, 20}, {48000, 2, 100}};
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.rate);
        QelAudioVirtualReset();
        AddDevice(7, true, k.rate, k.channels, k.rate / 100);
        Mic mic(7);
        ASSERT_TRUE(mic.Start(k.rate, k.channels, k.interval));
        QelAudioCapturerPlayTone(mic.c, '5', 4 * k.interval);
        QelAudioVirtualRun(QelTimeMsecs(8 * k.interval + 5));
        ASSERT_GE(mic.packets.size(), 6u);
        for (size_t i = 0; i < 6; ++i)
        {
            const std::vector<int16_t>& p = mic.packets[i].samples;
            const size_t half = p.size() / 2;
            const double head = Rms(std::vector<int16_t>(p.begin(), p.begin() + half));
            const double tail = Rms(std::vector<int16_t>(p.begin() + half, p.end()));
            if (i < 4)
            {
                EXPECT_GT(head, 1000) << i;
                EXPECT_GT(tail, 1000) << i;
                // Every channel carries the same tone.
                if (k.channels == 2)
                {
                    EXPECT_EQ(p[2 * 1000], p[2 * 1000 + 1]);
                }
            }
            else
                EXPECT_EQ(0, Rms(p)) << i;
        }
    }
}

// A consumer that keeps a packet frame never sees it overwritten: four
// packets later the capturer copies that ring slot first and says so.
TEST_F(QelAudioCapturerTest, HeldPacketFramesAreCopiedBeforeReuse)
{
    AddDevice(7, true, 16000, 1, 160);
    Mic mic(7);
    ASSERT_TRUE(mic.Start(16000, 1, 20));
    QelPcmFrame held;
    bool holding = false;
    mic.onPacket = [&](Mic*, QelAudioFrame* frame)
    {
        if (!holding)
        {
            QelPcmFrameConstructCopy(&held,
                                     static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(frame)));
            holding = true;
        }
    };
    QelDeviceLogCapture log({"QelAudioCapturer"});
    for (int i = 0; i < 6; ++i)
    {
        const std::vector<int16_t> block(320, int16_t(1000 * (i + 1)));
        ASSERT_TRUE(QelAudioCapturerAddSamples(mic.c, block.data(), 320, 0));
    }
    ASSERT_TRUE(holding);
    EXPECT_EQ(1u, log.StartingWith("WARNING Audio capturer Virtual microphone (7) buffer not "
                                   "exclusive, making a copy.")
                      .size());
    const int16_t* kept = QelPcmFrameGetSamplesConst(&held);
    EXPECT_EQ(1000, kept[100]);
    EXPECT_EQ(5000, mic.packets[4].samples[100]);
    QelPcmFrameDestruct(&held);
}

// A copy takes over the identity, format and flags of a running capturer but
// never its back end or packet ring: destroying the copy leaves the original
// running, and an assignment keeps the target's own ring.
TEST_F(QelAudioCapturerTest, CopiesNeverOwnTheRunningResources)
{
    AddDevice(7, true, 16000, 1, 160);
    Mic mic(7);
    ASSERT_TRUE(mic.Start(16000, 1, 20));
    auto* copy = static_cast<QelAudioCapturer*>(std::malloc(sizeof(QelAudioCapturer)));
    ASSERT_TRUE(QelAudioCapturerConstructCopy(copy, mic.c));
    EXPECT_TRUE(QelAudioCapturerEqual(copy, mic.c));
    EXPECT_EQ(16000u, QelAudioCapturerGetSamplingRate(copy));
    QelAudioCapturerDestruct(copy);
    std::free(copy);
    QelAudioVirtualRun(QelTimeMsecs(100));
    EXPECT_EQ(5u, mic.packets.size());

    Mic stopped(7);
    ASSERT_TRUE(QelAudioCapturerAssign(mic.c, stopped.c));
    EXPECT_FALSE(QelAudioCapturerIsStarted(mic.c));
    QelAudioCapturerStop(mic.c); // stops the back end it still runs
    EXPECT_EQ(0u, QelAudioVirtualOpenStreams(7));
}

// After the first packet the path allocates only the audio frame record it
// hands to the callback.
TEST_F(QelAudioCapturerTest, PacketPathAllocatesOnlyTheFrameRecord)
{
    QelCountingAllocator counter;
    std::atomic<long>& allocations = counter.allocations;
    // What building and destroying one audio frame costs.
    QelPcmFrame pcm;
    QelPcmFrameConstruct(&pcm, 16, 16000, 1, &counter.base);
    std::vector<int16_t> s(320, 1);
    QelPcmFrameSetSamples(&pcm, 320, s.data());
    long before = allocations;
    QelAudioFrame frame;
    ASSERT_TRUE(QelAudioFrameConstruct(&frame, &pcm, 0, 0, &counter.base));
    QelAudioFrameDestruct(&frame);
    const long perFrame = allocations - before;
    QelPcmFrameDestruct(&pcm);

    AddDevice(7, true, 48000, 2, 336);
    QelAudioVirtualSetSine(7, 1000, -6);
    {
        Mic mic(7, &counter.base);
        ASSERT_TRUE(mic.Start(16000, 1, 20));
        QelAudioCapturerPlayTone(mic.c, '1', 10000);
        QelAudioVirtualRun(QelTimeMsecs(100));
        ASSERT_FALSE(mic.packets.empty());
        mic.packets.reserve(1000);
        const size_t packetsBefore = mic.packets.size();
        before = allocations;
        QelAudioVirtualRun(QelTimeMsecs(1000));
        const long packets = long(mic.packets.size() - packetsBefore);
        EXPECT_EQ(50, packets);
        EXPECT_EQ(packets * perFrame, allocations - before);
    }
    EXPECT_EQ(0, counter.live.load());
}

} // namespace
