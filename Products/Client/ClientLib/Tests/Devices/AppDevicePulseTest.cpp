// The device choice on a private PulseAudio server (one per test): null
// sinks are the speakers and sources remapped from their monitors the
// microphones, loaded and unloaded with pactl; one speaker's description
// holds a comma. The operating-system default choice follows
// `pactl set-default-sink`; a learned choice comes back when its speaker
// returns, and again after a restart of the library that reads the learned
// sets from the preferences file.
#include <gtest/gtest.h>

#include <string>

#include "AppDeviceTestSupport.h"
#include "Platform/Audio/Tests/QelPulseTestServer.h"

using namespace device_test;

namespace
{

const char kDesk[] = "Desk Speaker, USB";

class DevicePulse : public DeviceTest
{
  protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        QelAudioLinuxSetVoiceUnitAllowedForTesting(false);
        ASSERT_TRUE(server_.Start({"module-null-sink sink_name=spk_a "
                                   "sink_properties=device.description=SpeakerA"}))
            << "no private PulseAudio server";
        desk_ = LoadDesk();
        ASSERT_FALSE(desk_.empty());
        ASSERT_FALSE(QelPulseShell("pactl load-module module-remap-source master=spk_a.monitor "
                                   "source_name=mic_a source_properties=device.description=MicA")
                         .empty());
        ASSERT_FALSE(QelPulseShell("pactl load-module module-remap-source master=spk_b.monitor "
                                   "source_name=mic_b \"source_properties='device.description="
                                   "\\\"Desk Mic, USB\\\"'\"")
                         .empty());
        QelPulseShell("pactl set-default-sink spk_a; pactl set-default-source mic_a");
        ASSERT_NE(nullptr, AppDeviceLogicConstruct(&logic_, nullptr, QelMallocAllocatorGet()));
        managers_.Initialize(&kQelAudioLinuxOps);
        managers_.Start(&logic_);
        ASSERT_TRUE(QelPulseEventually([&] { return Speakers() == 3 && Microphones() == 3; }, 5000))
            << Speakers() << " speakers, " << Microphones() << " microphones";
    }
    void TearDown() override
    {
        DeviceSelectionManagerUninitialize(QelMallocAllocatorGet());
        managers_.Stop();
        AppDeviceLogicDestruct(&logic_);
        server_.Stop();
        QelAudioLinuxSetVoiceUnitAllowedForTesting(true);
        DeviceTest::TearDown();
    }
    static std::string LoadDesk()
    {
        // The server's own quoting: the property list in single quotes, the
        // value in double quotes.
        return QelPulseShell("pactl load-module module-null-sink sink_name=spk_b "
                             "\"sink_properties='device.description=\\\"Desk Speaker, USB\\\"'\"");
    }
    size_t Speakers()
    {
        return QelAudioPlaybackManagerGetNumOfPlaybackDevices(&managers_.speakers_);
    }
    size_t Microphones()
    {
        return QelAudioCapturerManagerGetNumOfCapturers(&managers_.microphones_);
    }
    std::string SpeakerAt(uint32_t index)
    {
        QelAudioPlaybackDevice* d = QelAudioPlaybackManagerGetPlayerAt(&managers_.speakers_, index);
        return d ? QelStringGetCStr(QelAudioPlaybackDeviceGetName(d)) : "";
    }
    uint32_t SpeakerIndex(const std::string& name)
    {
        for (uint32_t i = 0; i < Speakers(); ++i)
            if (SpeakerAt(i) == name)
                return i;
        return kNone;
    }
    std::string DefaultSpeaker()
    {
        QelAudioPlaybackDevice* d = QelAudioPlaybackManagerGetDefaultDevice(&managers_.speakers_);
        return d ? QelStringGetCStr(QelAudioPlaybackDeviceGetName(d)) : "";
    }
    // The speaker the logic would play on.
    std::string Chosen() { return SpeakerAt(LogicSelectDevice(&logic_, kSpeaker)); }

    QelPulseTestServer server_;
    std::string desk_;
    AppDeviceLogic logic_;
    Managers managers_;
};

TEST_F(DevicePulse, OsDefaultChoiceFollowsTheDefaultSink)
{
    AppConfigurationSetDeviceSelectionMethod(config_, DEVICE_SELECTION_METHOD_OS_DEFAULT);
    Initialize();
    UpdateDeviceSelectionManager(&logic_);
    EXPECT_EQ("SpeakerA", Chosen());
    EXPECT_EQ("MicA", SelectedName(kMicrophone));
    QelPulseShell("pactl set-default-sink spk_b");
    ASSERT_TRUE(QelPulseEventually([&] { return DefaultSpeaker() == kDesk; }));
    EXPECT_EQ(SpeakerIndex(kDesk),
              DeviceSelectionManagerSelectCurrentOSDefaultAudioDevice(kSpeaker));
    EXPECT_EQ(kDesk, Chosen());
    // The stored choice keeps the comma of the name.
    EXPECT_EQ("Desk Speaker\\, USB:DevId=",
              AppConfigurationGetSelectedSpeaker(config_).substr(0, 25));
}

TEST_F(DevicePulse, LearnedChoiceMovesWithTheDevicesAndSurvivesARestart)
{
    Initialize();
    UpdateDeviceSelectionManager(&logic_);
    const std::string first = Chosen();
    ASSERT_NE(kDesk, first);
    // In a conference the user picks the desk speaker: learned.
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(
        kSpeaker,
        static_cast<uint32_t>(DeviceSelectionManagerGetDeviceIndexByName(kSpeaker, kDesk)), true));
    EXPECT_EQ(kDesk, Chosen());
    ASSERT_FALSE(StoredAudioDb().empty());

    // Unplugged: without it the old choice holds.
    QelPulseShell("pactl unload-module " + desk_);
    ASSERT_TRUE(QelPulseEventually([&] { return SpeakerIndex(kDesk) == kNone; }));
    EXPECT_EQ(first, Chosen());
    // Back (with another id): the learned choice again.
    desk_ = LoadDesk();
    ASSERT_TRUE(QelPulseEventually([&] { return SpeakerIndex(kDesk) != kNone; }));
    EXPECT_EQ(kDesk, Chosen());

    // A restart reads the learned sets back from the preferences file.
    const Json::Value stored = prefs_->Read()["2.0"]["Audio Device Selection DB V01"];
    ASSERT_TRUE(stored.isArray() && stored.size() >= 1);
    EXPECT_NE(std::string::npos, stored[stored.size() - 1].asString().find("Desk Speaker\\, USB"));
    Restart();
    UpdateDeviceSelectionManager(&logic_);
    EXPECT_EQ(kDesk, Chosen());
    QelPulseShell("pactl unload-module " + desk_);
    ASSERT_TRUE(QelPulseEventually([&] { return SpeakerIndex(kDesk) == kNone; }));
    EXPECT_EQ(first, Chosen());
}

} // namespace
