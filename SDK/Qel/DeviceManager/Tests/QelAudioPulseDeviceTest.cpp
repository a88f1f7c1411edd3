// A microphone on the Linux sound layer against a private PulseAudio server:
// paplay plays a sox tone into a null sink whose monitor, remapped to a
// 16 kHz mono source, is the microphone. Packets are whole intervals of the
// tone stamped with the wall clock; the master volume is the source's volume
// as pactl reads it. A speaker plays into a null sink, and fails to start on
// one that was unloaded. The running "Same as system" microphone moves to
// another source. The microphone list follows the server's sources and
// default source.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/Tests/QelPulseTestServer.h"
#include "QelAudioCapturerManager.h"
#include "QelDeviceTestSupport.h"

namespace
{

class QelAudioPulseDeviceTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // These devices run on their own streams, not on the voice unit.
        QelAudioLinuxSetVoiceUnitAllowedForTesting(false);
        ready = server.Start({
            "module-null-sink sink_name=speaker rate=16000",
            "module-remap-source master=speaker.monitor source_name=mic rate=16000 channels=1 "
            "source_properties='device.description=Mic device.form_factor=internal'",
        });
    }
    static void TearDownTestSuite()
    {
        server.Stop();
        QelAudioLinuxSetVoiceUnitAllowedForTesting(true);
    }
    void SetUp() override
    {
        ASSERT_TRUE(ready) << "no private PulseAudio server";
        ASSERT_TRUE(QelAudioCommonInitialize());
        ASSERT_TRUE(QelAudioCapturerInitialize());
        ASSERT_TRUE(QelAudioPlaybackDeviceInitialize());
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
        QelAudioPlaybackDeviceUninitialize();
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
        auto* self = static_cast<QelAudioPulseDeviceTest*>(data);
        auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(frame));
        const int16_t* s = QelPcmFrameGetSamplesConst(pcm);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->packets.push_back(
                {std::vector<int16_t>(s, s + QelPcmFrameGetNumberOfSamples(pcm)),
                 QelAudioFrameGetTimeStamp(frame), QelTimeGetCurrentWallTime()});
            hook = self->onPacket;
        }
        if (hook)
            hook();
    }
    static void OnPreprocess(QelAudioCapturer*, QelAudioFrame*, void* data)
    {
        ++static_cast<QelAudioPulseDeviceTest*>(data)->preprocessed;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }

    static inline QelPulseTestServer server;
    static inline bool ready = false;
    QelAudioCapturer* c = nullptr;
    std::mutex mutex;
    std::vector<Packet> packets;
    std::function<void()> onPacket; // after each packet, on the capture thread
    std::atomic<int> preprocessed{0};
};

TEST_F(QelAudioPulseDeviceTest, PacketsAreWholeIntervalsOfTheTone)
{
    EXPECT_TRUE(c->builtIn);
    const std::string tone = (server.Folder() / "tone.wav").string();
    ASSERT_EQ(
        std::system(("sox -n -r 16000 -c 1 -b 16 " + tone + " synth 4 sine 1000 vol 0.5").c_str()),
        0);
    ASSERT_TRUE(QelAudioCapturerStart(c, &OnPacket, 16000, 1, 16, 20, this));
    const std::string player =
        QelPulseShell("paplay -d speaker " + tone + " >/dev/null 2>&1 & echo $!");
    ASSERT_FALSE(player.empty());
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
    kill(std::stoi(player), SIGTERM);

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

TEST_F(QelAudioPulseDeviceTest, MasterVolumeIsTheSourceVolume)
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

// The speaker's stream lives on the server from start to stop; on a sink
// unloaded after the speaker was made, start fails and leaves it stopped.
TEST_F(QelAudioPulseDeviceTest, SpeakerStartsOnItsSinkAndFailsOnAGoneOne)
{
    auto sinkId = [](const char* name)
    {
        QelAudioDeviceEntry entries[8];
        size_t count = 0;
        EXPECT_TRUE(QelAudioGetOps()->listDevices(QEL_AUDIO_OUTPUT, entries, 8, &count));
        for (size_t i = 0; i < count && i < 8; ++i)
            if (std::string(entries[i].name) == name)
                return std::to_string(entries[i].id);
        return std::string();
    };
    auto playing = [] { return !QelPulseShell("pactl list short sink-inputs").empty(); };
    const std::string module = QelPulseShell("pactl load-module module-null-sink sink_name=gone "
                                             "sink_properties=device.description=Gone");
    ASSERT_FALSE(module.empty());
    struct Speaker
    {
        QelAudioPlaybackDevice* d;
        explicit Speaker(const std::string& id)
        {
            d = static_cast<QelAudioPlaybackDevice*>(std::malloc(sizeof(QelAudioPlaybackDevice)));
            QelTestString name("Speaker"), ident(id.c_str()), maker("[Unknown]");
            EXPECT_TRUE(QelAudioPlaybackDeviceConstruct(d, name.get(), ident.get(), maker.get(),
                                                        nullptr, false,
                                                        QelMallocAllocatorGetDefault()));
        }
        ~Speaker()
        {
            QelAudioPlaybackDeviceDestruct(d);
            std::free(d);
        }
    };
    Speaker speaker(sinkId("Null Output")), gone(sinkId("Gone"));

    ASSERT_TRUE(QelAudioPlaybackDeviceStart(speaker.d, 16000, 1, 16, nullptr));
    EXPECT_TRUE(playing());
    QelAudioPlaybackDeviceStop(speaker.d);
    EXPECT_TRUE(QelPulseEventually([&] { return !playing(); }));

    QelPulseShell("pactl unload-module " + module);
    QelDeviceLogCapture log({"QelAudioPlaybackDevice"});
    EXPECT_FALSE(QelAudioPlaybackDeviceStart(gone.d, 16000, 1, 16, nullptr));
    EXPECT_EQ(1u, log.StartingWith("ERROR Failed to start audio playback device Speaker (").size());
    EXPECT_FALSE(playing());
}

// The running "Same as system" microphone moves to another source while its
// capture thread is inside the owner's packet callback, which then calls
// the capturer (taking its mutex): the switch must not wait for that thread
// while holding the mutex. The object, callbacks and format stay.
TEST_F(QelAudioPulseDeviceTest, RunningVirtualMicrophoneMovesWhileItsCaptureThreadCallsIn)
{
    const std::string module =
        QelPulseShell("pactl load-module module-remap-source master=speaker.monitor source_name=b "
                      "rate=16000 channels=1 source_properties=device.description=B");
    ASSERT_FALSE(module.empty());
    QelAudioDeviceEntry entries[4];
    size_t count = 0;
    ASSERT_TRUE(QelAudioGetOps()->listDevices(QEL_AUDIO_INPUT, entries, 4, &count));
    ASSERT_EQ(2u, count);
    auto make = [](const QelAudioDeviceEntry& e, bool isVirtual)
    {
        auto* m = static_cast<QelAudioCapturer*>(std::malloc(sizeof(QelAudioCapturer)));
        const std::string id = std::to_string(e.id);
        QelTestString name(e.name), ident(id.c_str()), maker("[Unknown]");
        EXPECT_TRUE(QelAudioCapturerConstruct(m, name.get(), ident.get(), maker.get(), nullptr,
                                              isVirtual, false, QelMallocAllocatorGetDefault()));
        return m;
    };
    const bool bFirst = std::string(entries[0].name) == "B";
    QelAudioCapturer* v = make(entries[bFirst ? 1 : 0], true);
    QelAudioCapturer* target = make(entries[bFirst ? 0 : 1], false);
    const std::string b = std::to_string(entries[bFirst ? 0 : 1].id);

    std::atomic<bool> begun{false}, switched{false}, result{false}, calledIn{false};
    std::thread switcher;
    onPacket = [&]
    {
        if (begun || Count() < 5)
            return;
        begun = true;
        switcher = std::thread(
            [&]
            {
                result = QelAudioCapturerSwitchVirtualDevice(v, target);
                switched = true;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        QelAudioCapturerGetVolume(v);
        calledIn = true;
    };
    // A tone at a short latency keeps the sink, and with it both sources,
    // delivering steadily.
    const std::string tone = (server.Folder() / "tone8.wav").string();
    ASSERT_EQ(
        0,
        std::system(("sox -n -r 16000 -c 1 -b 16 " + tone + " synth 8 sine 1000 vol 0.5").c_str()));
    const std::string player =
        QelPulseShell("paplay --latency-msec=20 -d speaker " + tone + " >/dev/null 2>&1 & echo $!");
    ASSERT_FALSE(player.empty());
    ASSERT_TRUE(QelAudioCapturerStart(v, &OnPacket, 16000, 1, 16, 20, this));
    QelAudioCapturerRegisterPreprocessCallback(v, &OnPreprocess);
    if (!QelPulseEventually([&] { return switched.load(); }, 5000))
    {
        ADD_FAILURE() << "the switch waits for the capture thread it blocks";
        server.Stop();
        std::_Exit(1);
    }
    switcher.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(calledIn);
    EXPECT_STREQ(b.c_str(), QelStringGetCStr(QelAudioCapturerGetPhysicalId(v)));
    EXPECT_STREQ("0", QelStringGetCStr(QelAudioCapturerGetId(v)));
    EXPECT_TRUE(QelAudioCapturerIsStarted(v));
    EXPECT_EQ(16000u, QelAudioCapturerGetSamplingRate(v));
    EXPECT_EQ(1u, QelAudioCapturerGetNumberOfChannels(v));
    EXPECT_EQ(20u, QelAudioCapturerGetPacketInterval(v));
    // Packets keep coming to the same callbacks, through the new source.
    const size_t before = Count();
    const int preprocessedBefore = preprocessed;
    EXPECT_TRUE(QelPulseEventually([&] { return Count() >= before + 10; }));
    EXPECT_GE(preprocessed, preprocessedBefore + 10);
    const std::string sourceIndex = std::to_string(std::stoul(b) - 1);
    EXPECT_NE(std::string::npos,
              QelPulseShell("pactl list source-outputs").find("Source: " + sourceIndex + "\n"));
    QelAudioCapturerStop(v);
    onPacket = nullptr;
    kill(std::stoi(player), SIGTERM);
    for (QelAudioCapturer* m : {v, target})
    {
        QelAudioCapturerDestruct(m);
        std::free(m);
    }
    QelPulseShell("pactl unload-module " + module);
    std::lock_guard<std::mutex> lock(mutex);
    for (const Packet& p : packets)
        EXPECT_EQ(320u, p.samples.size());
}

class QelAudioPulseMicrophoneListTest : public ::testing::Test
{
  protected:
    typedef QelDeviceListEvents<QelAudioCapturer, QelAudioCapturerGetId> Events;
    static void SetUpTestSuite() { ready = server.Start({"module-null-sink sink_name=speaker"}); }
    static void TearDownTestSuite() { server.Stop(); }
    void SetUp() override
    {
        ASSERT_TRUE(ready) << "no private PulseAudio server";
        ASSERT_TRUE(QelAudioCommonInitialize());
        QelAudioInitialize(&kQelAudioLinuxOps);
        ASSERT_TRUE(QelAudioCapturerManagerInitialize());
        QelAudioCapturerManagerConstruct(&handle);
    }
    void TearDown() override
    {
        QelAudioCapturerManagerStop(&handle);
        QelAudioCapturerManagerDestruct(&handle);
        QelAudioCapturerManagerUninitialize();
        QelAudioInitialize(nullptr);
        QelAudioCommonUninitialize();
    }
    // Events until `wanted` has come, at most two seconds.
    std::vector<std::string> Until(const std::string& wanted)
    {
        std::vector<std::string> got;
        QelPulseEventually(
            [&]
            {
                for (std::string& e : events.Take())
                    got.push_back(std::move(e));
                return std::find(got.begin(), got.end(), wanted) != got.end();
            });
        return got;
    }
    static std::string MicId(const std::string& name)
    {
        QelAudioDeviceEntry entries[8];
        size_t count = 0;
        EXPECT_TRUE(QelAudioGetOps()->listDevices(QEL_AUDIO_INPUT, entries, 8, &count));
        for (size_t i = 0; i < count && i < 8; ++i)
            if (name == entries[i].name)
                return std::to_string(entries[i].id);
        return "";
    }

    static inline QelPulseTestServer server;
    static inline bool ready = false;
    QelAudioCapturerManager handle;
    Events events;
};

// Loading a source adds a microphone (event 0), making it the default
// switches "Same as system" (2), unloading it removes it (1).
TEST_F(QelAudioPulseMicrophoneListTest, FollowsTheServersSources)
{
    ASSERT_TRUE(QelAudioCapturerManagerStart(&handle, &Events::OnChange, &events));
    // The sink's monitor is no microphone: the list is empty.
    EXPECT_EQ(0u, QelAudioCapturerManagerGetNumOfCapturers(&handle));
    auto load = [](const std::string& name)
    {
        return QelPulseShell("pactl load-module module-remap-source master=speaker.monitor "
                             "source_name=" +
                             name + " source_properties=device.description=" + name);
    };
    auto has = [](const std::vector<std::string>& v, const std::string& e)
    { return std::find(v.begin(), v.end(), e) != v.end(); };
    ASSERT_FALSE(load("first").empty());
    const std::string first = MicId("first");
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(has(Until("0:" + first), "0:" + first));

    const std::string module = load("second");
    ASSERT_FALSE(module.empty());
    const std::string second = MicId("second");
    EXPECT_TRUE(has(Until("0:" + second), "0:" + second));
    QelPulseShell("pactl set-default-source first");
    Until(""); // let the passes these changes bring go by
    QelPulseShell("pactl set-default-source second");
    EXPECT_EQ((std::vector<std::string>{"2:0"}), Until("2:0"));
    EXPECT_EQ(second, QelStringGetCStr(QelAudioCapturerGetPhysicalId(
                          QelAudioCapturerManagerGetVirtualDevice(&handle))));

    QelPulseShell("pactl unload-module " + module);
    EXPECT_TRUE(has(Until("1:" + second), "1:" + second));
}

} // namespace
