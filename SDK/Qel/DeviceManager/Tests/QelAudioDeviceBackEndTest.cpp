// The microphone and speaker back ends on the virtual sound layer:
// deliveries of any size pass the packet ring whole and in order, stamped
// per packet; render requests beyond the render buffer are served in full;
// a failed switch of the running speaker entry keeps its device.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "QelDeviceTestSupport.h"

namespace
{

std::vector<int16_t> ReadRaw(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

struct Capture
{
    std::mutex mutex;
    std::vector<std::vector<int16_t>> packets;
    std::vector<int64_t> stamps;

    static void OnPacket(QelAudioCapturer*, QelAudioFrame* frame, void* data)
    {
        auto* self = static_cast<Capture*>(data);
        auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(frame));
        const int16_t* s = QelPcmFrameGetSamplesConst(pcm);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->packets.emplace_back(s, s + QelPcmFrameGetNumberOfSamples(pcm));
        self->stamps.push_back(QelAudioFrameGetTimeStamp(frame));
    }
};

QelAudioCapturer* NewCapturer(const std::string& id, bool isVirtual)
{
    auto* c = static_cast<QelAudioCapturer*>(std::malloc(sizeof(QelAudioCapturer)));
    QelTestString name("Mic"), ident(id.c_str()), maker("Test");
    EXPECT_TRUE(QelAudioCapturerConstruct(c, name.get(), ident.get(), maker.get(), nullptr,
                                          isVirtual, false, QelMallocAllocatorGetDefault()));
    return c;
}

void DeleteCapturer(QelAudioCapturer* c)
{
    QelAudioCapturerDestruct(c);
    std::free(c);
}

using QelAudioDeviceBackEndTest = QelDeviceTest;

// The server hands out 200 ms at a time (ten packets, twice the ring): every
// sample of a sox noise file arrives once and in order, and each packet
// carries the time of its own first sample.
TEST_F(QelAudioDeviceBackEndTest, LargeDeliveriesLoseNothing)
{
    const std::string wav = "/tmp/qel-backend-noise-" + std::to_string(getpid()) + ".wav";
    ASSERT_EQ(0, std::system(("sox -n -r 16000 -c 1 -b 16 " + wav +
                              " synth 1 whitenoise vol 0.5 2>/dev/null && sox " + wav + " " + wav +
                              ".raw")
                                 .c_str()));
    const std::vector<int16_t> expected = ReadRaw(wav + ".raw");
    ASSERT_EQ(16000u, expected.size());
    AddDevice(7, true, 16000, 1, 3200);
    ASSERT_TRUE(QelAudioVirtualSetWav(7, wav.c_str()));
    QelAudioCapturer* c = NewCapturer("7", false);
    Capture capture;
    ASSERT_TRUE(QelAudioCapturerStart(c, &Capture::OnPacket, 16000, 1, 16, 20, &capture));
    QelAudioVirtualRun(QelTimeMsecs(1000));
    QelAudioCapturerStop(c);
    DeleteCapturer(c);
    std::remove(wav.c_str());
    std::remove((wav + ".raw").c_str());

    ASSERT_EQ(50u, capture.packets.size());
    std::vector<int16_t> got;
    for (const std::vector<int16_t>& p : capture.packets)
    {
        ASSERT_EQ(320u, p.size());
        got.insert(got.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(got == expected);
    // Within a delivery (the wall clock runs apart from the manual one
    // between deliveries).
    for (size_t i = 1; i < capture.stamps.size(); ++i)
    {
        if (i % 10 != 0)
        {
            EXPECT_NEAR(double(QelTimeMsecs(20)), double(capture.stamps[i] - capture.stamps[i - 1]),
                        double(QelTimeMsecs(1)))
                << i;
        }
    }
}

// A pull of 40,000 frames (80,000 bytes, beyond the 60,004-byte render
// buffer and the mixer's 8,192-sample block) gets the same tone, sample for
// sample, as pulls of 320 frames.
TEST_F(QelAudioDeviceBackEndTest, LargeRenderRequestsAreServedWhole)
{
    AddDevice(9, false, 32000, 1, 320);
    AddDevice(10, false, 32000, 1, 40000);
    std::vector<QelAudioPlaybackDevice*> speakers;
    for (const char* id : {"9", "10"})
    {
        auto* d = static_cast<QelAudioPlaybackDevice*>(std::malloc(sizeof(QelAudioPlaybackDevice)));
        QelTestString name("Speaker"), ident(id), maker("Test");
        ASSERT_TRUE(QelAudioPlaybackDeviceConstruct(d, name.get(), ident.get(), maker.get(),
                                                    nullptr, false, Malloc()));
        ASSERT_TRUE(QelAudioPlaybackDeviceStart(d, 32000, 1, 16, nullptr));
        QelAudioPlaybackDevicePlayTone(d, '5', 5000);
        speakers.push_back(d);
    }
    QelAudioVirtualRun(QelTimeMsecs(2500));
    for (QelAudioPlaybackDevice* d : speakers)
    {
        int32_t mode = 0;
        EXPECT_TRUE(QelAudioPlaybackDeviceGetMode(d, &mode));
        EXPECT_EQ(1, mode);
        QelAudioPlaybackDeviceStop(d);
        QelAudioPlaybackDeviceDestruct(d);
        std::free(d);
    }
    const std::vector<int16_t> small = Recording(9), large = Recording(10);
    ASSERT_EQ(80000u, large.size());
    ASSERT_GE(small.size(), large.size());
    EXPECT_TRUE(std::equal(large.begin(), large.end(), small.begin()));
    EXPECT_GT(*std::max_element(large.end() - 320, large.end()), 1000);
}

// A running entry whose new device fails to start stays stopped on its
// previous device.
TEST_F(QelAudioDeviceBackEndTest, FailedSpeakerSwitchKeepsThePreviousDevice)
{
    AddDevice(9, false, 32000, 1, 320);
    AddDevice(10, false, 32000, 1, 320);
    auto make = [](const char* id, bool isVirtual)
    {
        auto* d = static_cast<QelAudioPlaybackDevice*>(std::malloc(sizeof(QelAudioPlaybackDevice)));
        QelTestString name("Speaker"), ident(id), maker("Test");
        EXPECT_TRUE(QelAudioPlaybackDeviceConstruct(d, name.get(), ident.get(), maker.get(),
                                                    nullptr, isVirtual, Malloc()));
        return d;
    };
    QelAudioPlaybackDevice* entry = make("9", true);
    QelAudioPlaybackDevice* target = make("10", false);
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(entry, 32000, 1, 16, nullptr));
    QelAudioVirtualFailNext(QEL_AUDIO_VIRTUAL_FAIL_START, 1);
    EXPECT_FALSE(QelAudioPlaybackDeviceSwitchVirtualDevice(entry, target));
    EXPECT_STREQ("9", QelStringGetCStr(QelAudioPlaybackDeviceGetPhysicalId(entry)));
    EXPECT_FALSE(QelAudioPlaybackDeviceIsStarted(entry));
    EXPECT_EQ(0u, QelAudioVirtualOpenStreams(9) + QelAudioVirtualOpenStreams(10));
    for (QelAudioPlaybackDevice* d : {entry, target})
    {
        QelAudioPlaybackDeviceDestruct(d);
        std::free(d);
    }
}

} // namespace
