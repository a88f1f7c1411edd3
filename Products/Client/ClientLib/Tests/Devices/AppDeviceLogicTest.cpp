// The logic's side of the device lists over the virtual sound and camera
// layers: requests and local tables from the device managers, the hand-over
// at construction, the old-format conversion and the index of the chosen
// device in its manager.
#include <gtest/gtest.h>

#include <string>

#include "AppDeviceTestSupport.h"

using namespace device_test;

namespace
{

class DeviceLists : public DeviceLogicTest
{
  protected:
    // Starts from an empty request and lets the managers fill it, so the tests call
    // managers_.Start first. The caller owns the result.
    std::unique_ptr<ZeltoClientRequestDevices_> Fill(uint32_t kind)
    {
        auto r = MakeRequest(kind, {});
        GetDevicesFromManager(&logic_, r.get());
        return r;
    }
    static std::vector<std::string> Names(const ZeltoClientRequestDevices_* r)
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < r->numDevices; ++i)
            out.push_back(r->devices[i].deviceName);
        return out;
    }
};

TEST_F(DeviceLists, CamerasLeaveOutSuspendedAndVirtualCameras)
{
    Managers::AddCamera("cam-1", "Front");
    Managers::AddCamera("cam-v", "WebPluginVirtualCamera");
    Managers::AddCamera("cam-s", "Side");
    Managers::AddCamera("cam-z", "ZeltoCamera");
    Managers::AddCamera("cam-c", "HD Pro Webcam C920");
    managers_.Start(&logic_);
    QelCameraVirtualSetSuspended("cam-s", true);
    Initialize();
    auto r = Fill(kCamera);
    // Of five cameras two remain: Side is suspended, and the two virtual ones are left out. The
    // entries close up, so the camera added fifth is at index 1.
    EXPECT_EQ((std::vector<std::string>{"Front", "HD Pro Webcam C920"}), Names(r.get()));
    EXPECT_STREQ("cam-c", r->devices[1].deviceId);
    EXPECT_EQ(DEVICE_PROPERTY_RECOMMENDED, r->devices[1].properties);
    EXPECT_EQ(0u, r->devices[0].properties);
    EXPECT_EQ(-2, r->currentIndex); // no camera list yet
    LogicRefreshLocalDeviceList(&logic_, kCamera);
    // The local table keeps all five in the order they were added and marks the suspended one,
    // Side at index 2, where the request leaves it out.
    ASSERT_EQ(5u, logic_.numCameras);
    EXPECT_TRUE(logic_.cameras[2].suspended);
    EXPECT_FALSE(logic_.cameras[0].suspended);
}

TEST_F(DeviceLists, ThirtyFiveMicrophonesGiveThirty)
{
    for (uint32_t i = 0; i < 35; ++i)
        Managers::AddAudio(100 + i, ("Mic " + std::to_string(i)).c_str(), true);
    Managers::AddAudio(11, "Speaker", false);
    managers_.Start(&logic_);
    Initialize();
    auto r = Fill(kMicrophone);
    // The "Same as system" entry takes the first of 30 places, which leaves 29 for real
    // microphones, Mic 0 to Mic 28. The six after them are dropped.
    ASSERT_EQ(30u, r->numDevices);
    EXPECT_STREQ("Same as system", r->devices[0].deviceName);
    EXPECT_STREQ("Mic 28", r->devices[29].deviceName);
    EXPECT_EQ(DEVICE_PROPERTY_TYPE_MICROPHONE, r->devices[29].properties);
    LogicRefreshLocalDeviceList(&logic_, kMicrophone);
    EXPECT_EQ(30u, logic_.numMicrophones);
    // Row 0 is the system default, and its physical name is that of a real device, here the first
    // one added.
    EXPECT_STREQ("Mic 0", logic_.microphones[0].physicalName);
    auto s = Fill(kSpeaker);
    ASSERT_EQ(2u, s->numDevices);
    EXPECT_EQ(DEVICE_PROPERTY_TYPE_SPEAKER, s->devices[1].properties);
    LogicRefreshLocalDeviceList(&logic_, kSpeaker);
    EXPECT_STREQ("Speaker", logic_.speakers[1].name);
    LogicRefreshLocalDeviceList(&logic_, 9);
    EXPECT_TRUE(Logged("WARNING unknown device type 9!"));
}

TEST_F(DeviceLists, OldFormatListsAreConverted)
{
    Managers::AddAudio(31, "Mic A", true);
    Managers::AddAudio(32, "Mic B", true);
    Managers::AddCamera("cam-1", "Front");
    managers_.Start(&logic_);
    AppConfigurationAddMicrophone(config_, "Mic A");
    AppConfigurationAddMicrophone(config_, "Mic B");
    AppConfigurationSetSelectedMicrophone(config_, "Mic B:DevId=32");
    AppConfigurationAddCamera(config_, "Front:DevId=cam-1:DevType=V");
    // Each kind is judged on its own: the microphone entries are bare names and get rewritten,
    // while the camera entry already has its type and stays.
    AppLogicValidateDeviceList(&logic_);
    EXPECT_TRUE(Logged("Stored device details for camera is in new format."));
    EXPECT_TRUE(Logged("Stored device details for microphone is in old format."));
    // Two microphones were stored and three entries come back, which fits the managers' list with
    // its system default in front. The ten characters compared below are the whole of
    // ":DevType=M".
    ASSERT_EQ(3u, AppConfigurationGetNumOfMicrophones(config_));
    for (uint32_t i = 0; i < 3; ++i)
    {
        const std::string entry = AppConfigurationGetMicrophoneAt(config_, i);
        EXPECT_EQ(":DevType=M", entry.substr(entry.size() - 10)) << entry;
    }
    EXPECT_EQ("Mic B:DevId=32", AppConfigurationGetSelectedMicrophone(config_));
    EXPECT_EQ(1, echoUpdates_);
    EXPECT_EQ(1u, AppConfigurationGetNumOfCameras(config_)); // untouched
}

TEST_F(DeviceLists, HandOverAtConstructionAndTheIndexInTheManager)
{
    Managers::AddCamera("u1", "USB Video Device");
    Managers::AddCamera("u2", "USB Video Device");
    Managers::AddAudio(31, "Mic A", true);
    Managers::AddAudio(11, "Spk A", false);
    managers_.Start(&logic_);
    Initialize();
    UpdateDeviceSelectionManager(&logic_);
    EXPECT_EQ(2u, DeviceSelectionManagerGetNumDevices(kCamera));
    EXPECT_EQ(2u, logic_.numCameras);
    // The count is Mic A plus the system default; cameras have no such entry, so theirs is just
    // the two added.
    EXPECT_EQ(2u, logic_.numMicrophones);
    // Two cameras of one generic name are told apart by id.
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kCamera, 1, false));
    EXPECT_EQ(1u, LogicSelectDevice(&logic_, kCamera));
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kCamera, 0, false));
    EXPECT_EQ(0u, LogicSelectDevice(&logic_, kCamera));
    // A manager in another order: the audit re-synchronises and keeps the
    // choice.
    QelCameraVirtualRemove("u1");
    // Removing u1 and adding it again puts it behind u2, so the choice made as index 0 becomes
    // index 1 after the audit, with the id still u1.
    Managers::AddCamera("u1", "USB Video Device");
    auto audit = MakeRequest(kCamera, {});
    EXPECT_TRUE(LogicAuditDeviceList(&logic_, kCamera, audit.get()));
    TestDetail chosen;
    uint32_t index = 99;
    ASSERT_TRUE(DeviceSelectionManagerGetSelectedDeviceDetails(kCamera, &chosen.d, &index));
    EXPECT_EQ("u1", chosen.Id());
    EXPECT_EQ(1u, index);
    EXPECT_EQ(1u, LogicSelectDevice(&logic_, kCamera));
    // The chosen camera suspended: the list loses it and the other one is
    // chosen.
    QelCameraVirtualSetSuspended("u1", true);
    // u2 has been at index 0 since the reordering, and it is the only camera left to choose.
    EXPECT_EQ(0u, LogicSelectDevice(&logic_, kCamera));
    EXPECT_EQ(1u, DeviceSelectionManagerGetNumDevices(kCamera));
    // The configured choice is found in a fresh request.
    auto r = MakeRequest(kCamera, {});
    EXPECT_TRUE(LogicIsCurrentSelectedDeviceInDeviceList(&logic_, kCamera, r.get()));
    EXPECT_EQ(0, r->currentIndex);
}

TEST_F(DeviceLists, ReselectionAfterAChangeReachesTheDebugDialog)
{
    Managers::AddAudio(31, "Mic A", true);
    Managers::AddAudio(11, "Spk A", false);
    managers_.Start(&logic_);
    Initialize();
    UpdateDeviceSelectionManager(&logic_);
    struct Seen
    {
        std::vector<std::string> calls;
    } seen;
    // The lambdas capture nothing and reach the record through this pointer, so seen has to
    // outlive the updates below.
    logic_.callbacks.context = &seen;
    logic_.callbacks.audioDebugDialogExists = [](void*) { return true; };
    logic_.callbacks.selectSpeaker = [](void* c)
    {
        static_cast<Seen*>(c)->calls.push_back("speaker");
        return true;
    };
    logic_.callbacks.selectMic = [](void* c)
    {
        static_cast<Seen*>(c)->calls.push_back("mic");
        // The false result does not stop the update: the capturer index is still passed to the
        // dialog afterwards.
        return false;
    };
    logic_.callbacks.audioDebugDialogSetPlayback = [](void* c, uint32_t index)
    { static_cast<Seen*>(c)->calls.push_back("playback " + std::to_string(index)); };
    logic_.callbacks.audioDebugDialogSetCapturer = [](void* c, uint32_t index)
    { static_cast<Seen*>(c)->calls.push_back("capturer " + std::to_string(index)); };
    UpdateAudioDevicesAndDebugDialogSetting(&logic_, kSpeaker);
    UpdateAudioDevicesAndDebugDialogSetting(&logic_, kMicrophone);
    UpdateAudioDevicesAndDebugDialogSetting(&logic_, kCamera);
    // The speaker update selects the speaker and then the microphone as well before it sets the
    // playback. The microphone update touches only its own side, and the camera update calls none
    // of these. Index 1 is the real device, after the system default at 0.
    EXPECT_EQ((std::vector<std::string>{"speaker", "mic", "playback 1", "mic", "capturer 1"}),
              seen.calls);
}

} // namespace
