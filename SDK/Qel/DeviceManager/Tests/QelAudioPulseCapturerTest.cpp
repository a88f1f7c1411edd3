// A microphone on the Linux sound layer against a private PulseAudio server:
// paplay plays a sox tone into a null sink whose monitor, remapped to a
// 16 kHz mono source, is the microphone. Packets are whole intervals of the
// tone stamped with the wall clock; the master volume is the source's volume
// as pactl reads it.
#include <mutex>
#include <vector>

#include "Platform/Audio/Tests/QelPulseTestServer.h"
#include "QelDeviceTestSupport.h"

namespace
{

class QelAudioPulseCapturerTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ready = server.Start({
            "module-null-sink sink_name=speaker rate=16000",
            "module-remap-source master=speaker.monitor source_name=mic rate=16000 channels=1 "
            "source_properties='device.description=Mic device.form_factor=internal'",
        });
    }
    static void TearDownTestSuite() { server.Stop(); }
    void SetUp() override
    {
        ASSERT_TRUE(ready) << "no private PulseAudio server";
        ASSERT_TRUE(QelAudioCommonInitialize());
        ASSERT_TRUE(QelAudioCapturerInitialize());
        QelAudioInitialize(&kQelAudioLinuxOps);
        QelAudioDeviceEntry entries[4];
        size_t count = 0;
        ASSERT_TRUE(QelAudioGetOps()->listDevices(QEL_AUDIO_INPUT, entries, 4, &count));
        ASSERT_EQ(count, 1u);
        const std::string id = std::to_string(entries[0].id);
        c = static_cast<QelAudioCapturer*>(std::malloc(sizeof(QelAudioCapturer)));
        QelTestString name("Mic"), idText(id.c_str()), maker("[Unknown]");
        ASSERT_TRUE(QelAudioCapturerConstruct(c, name.get(), idText.get(), maker.get(), this, false,
                                              false, QelMallocAllocatorGetDefault()));
    }
    void TearDown() override
    {
        if (c)
        {
            QelAudioCapturerDestruct(c);
            std::free(c);
        }
        QelAudioInitialize(nullptr);
        QelAudioCapturerUninitialize();
        QelAudioCommonUninitialize();
    }

    struct Packet
    {
        std::vector<int16_t> samples;
        int64_t timeStamp;
        QelTime wallAtArrival;
    };
    static void OnPacket(QelAudioCapturer*, QelAudioFrame* frame, void* data)
    {
        auto* self = static_cast<QelAudioPulseCapturerTest*>(data);
        auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(frame));
        const int16_t* s = QelPcmFrameGetSamplesConst(pcm);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->packets.push_back({std::vector<int16_t>(s, s + QelPcmFrameGetNumberOfSamples(pcm)),
                                 QelAudioFrameGetTimeStamp(frame), QelTimeGetCurrentWallTime()});
    }

    static inline QelPulseTestServer server;
    static inline bool ready = false;
    QelAudioCapturer* c = nullptr;
    std::mutex mutex;
    std::vector<Packet> packets;
};

TEST_F(QelAudioPulseCapturerTest, PacketsAreWholeIntervalsOfTheTone)
{
    EXPECT_TRUE(c->builtIn);
    const std::string tone = (server.Folder() / "tone.wav").string();
    ASSERT_EQ(
        std::system(("sox -n -r 16000 -c 1 -b 16 " + tone + " synth 4 sine 1000 vol 0.5").c_str()),
        0);
    ASSERT_TRUE(QelAudioCapturerStart(c, &OnPacket, 16000, 1, 16, 20, this));
    ASSERT_EQ(std::system(("paplay -d speaker " + tone + " >/dev/null 2>&1 &").c_str()), 0);
    // An idle null sink may take a while to wake: wait for tone, then for
    // half a second more of it.
    size_t toneFrom = 0;
    EXPECT_TRUE(QelPulseEventually(
        [&]
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (toneFrom == 0 && !packets.empty() &&
                QelToneAmplitude(packets.back().samples, 1000, 16000) > 0.1)
                toneFrom = packets.size();
            return toneFrom != 0 && packets.size() >= toneFrom + 25;
        },
        6000));
    QelAudioCapturerStop(c);

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(packets.size(), toneFrom + 25);
    std::vector<int16_t> got;
    for (const Packet& p : packets)
        EXPECT_EQ(p.samples.size(), 320u);
    for (size_t i = toneFrom; i < toneFrom + 25; ++i)
        got.insert(got.end(), packets[i].samples.begin(), packets[i].samples.end());
    const double db = 20 * std::log10(QelToneAmplitude(got, 1000, 16000) / 0.5);
    EXPECT_LT(std::fabs(db), 1.0) << db << " dB";
    // Stamped with the wall-clock time of their capture, not the monotonic
    // clock: shortly before they arrive.
    for (const Packet& p : packets)
    {
        EXPECT_LE(p.timeStamp, p.wallAtArrival);
        EXPECT_GT(p.timeStamp, p.wallAtArrival - QelTimeMsecs(500));
    }
}

TEST_F(QelAudioPulseCapturerTest, MasterVolumeIsTheSourceVolume)
{
    bool settable = false;
    EXPECT_TRUE(QelAudioCapturerIsMasterVolumeSettable(c, &settable));
    EXPECT_TRUE(settable);
    ASSERT_TRUE(QelAudioCapturerSetMasterVolume(c, 57));
    EXPECT_NE(QelPulseShell("pactl get-source-volume mic").find("57%"), std::string::npos);
    int32_t percent = 0;
    EXPECT_TRUE(QelAudioCapturerGetMasterVolume(c, &percent));
    EXPECT_EQ(percent, 57);
}

} // namespace
