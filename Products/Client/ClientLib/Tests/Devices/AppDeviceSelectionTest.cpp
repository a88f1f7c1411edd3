// The device selection manager's rules: new lists by kind and method, the
// user's choice, the echo and gain bits and the operating-system defaults
// (over the virtual sound layer).
#include <gtest/gtest.h>

#include "AppDeviceTestSupport.h"

using namespace device_test;

namespace
{

// Builds on DeviceLogicTest, whose device managers are initialized but not started. Unless a test
// starts them, its device lists come only through Hand, so it decides exactly which devices the
// selection manager sees and in what order.
class DeviceSelection : public DeviceLogicTest
{
  protected:
    void SetMethod(uint32_t method) { AppConfigurationSetDeviceSelectionMethod(config_, method); }
    // Returns the entries in stored order, so a comparison with a literal vector checks the order
    // as well as the content.
    std::vector<std::string> StoredCameras()
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < AppConfigurationGetNumOfCameras(config_); ++i)
            out.push_back(AppConfigurationGetCameraAt(config_, i));
        return out;
    }
};

// Shows that handing over the same devices again leaves the configuration alone, even in another
// order, and that the force argument overrides this. The stored entries carry a DevType part,
// while the selected camera is stored with name and DevId only.
TEST_F(DeviceSelection, UnchangedCameraListIsNotStoredAgain)
{
    Initialize();
    ASSERT_TRUE(Hand(kCamera, {{"A", "a"}, {"B", "b"}}));
    EXPECT_EQ((std::vector<std::string>{"A:DevId=a:DevType=V", "B:DevId=b:DevType=V"}),
              StoredCameras());
    EXPECT_EQ("A:DevId=a", AppConfigurationGetSelectedCamera(config_));
    // Emptying the stored list by hand makes a rewrite visible. If the next list counted as
    // changed, two entries would be back; the reversed order shows that order alone is no change.
    AppConfigurationClearCameras(config_);
    ASSERT_TRUE(Hand(kCamera, {{"B", "b"}, {"A", "a"}}));
    EXPECT_TRUE(Logged("Device list is NOT changed"));
    EXPECT_TRUE(StoredCameras().empty());
    // Forced, it is rebuilt and stored.
    auto r = MakeRequest(kCamera, {{"B", "b"}, {"A", "a"}});
    // Hand passes false for the force argument, the seventh one, so this call goes to the manager
    // directly.
    ASSERT_TRUE(DeviceSelectionManagerSetNewDeviceList(QelMallocAllocatorGet(), r.get(), false,
                                                       false, false, false, true, nullptr));
    EXPECT_EQ(2u, StoredCameras().size());
}

// Ranks the rules for a list that arrives while camera A is chosen. A learned set wins over
// keeping A, and so does a recommended model. Only without these does retaining decide, and
// without retaining the first entry is taken.
TEST_F(DeviceSelection, SecondCameraLearnedRecommendedOrRetained)
{
    Initialize();
    TestDevices learned(kCamera, {{"A", "a"}, {"B", "b"}});
    // Teaches the set {A, B} with index 1 chosen, which is B. The first case hands over the same
    // set and expects B although A is present and retaining is on.
    ASSERT_TRUE(DeviceSelectionManagerUpdateDeviceSetMap(
        QelMallocAllocatorGet(), DEVICE_DB_TYPE_VIDEO, &learned.v, 1, kNone, kNone));
    const struct
    {
        const char* label;
        std::vector<Device> second;
        bool retain;
        const char* chosen;
    } cases[] = {
        {"learned pair", {{"A", "a"}, {"B", "b"}}, true, "B"},
        {"recommended model",
         {{"A", "a"}, {"HD Pro Webcam C920", "c"}},
         true,
         "HD Pro Webcam C920"},
        {"retained", {{"Z", "z"}, {"A", "a"}}, true, "A"},
        {"first without retaining", {{"Z", "z"}, {"A", "a"}}, false, "Z"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Each round goes back to A alone, so that A is the previous choice. Otherwise the result
        // of the preceding case, such as B after the learned pair, would be the device to retain.
        ASSERT_TRUE(Hand(kCamera, {{"A", "a"}}));
        ASSERT_EQ("A", SelectedName(kCamera));
        ASSERT_TRUE(Hand(kCamera, c.second, c.retain));
        EXPECT_EQ(c.chosen, SelectedName(kCamera));
    }
    // Every camera removed: an empty list and index 30.
    ASSERT_TRUE(Hand(kCamera, {}));
    // Handing over no devices still succeeds. The old choice is dropped rather than left pointing
    // into a list that has gone, and the log line is part of the expected result.
    EXPECT_EQ(0u, DeviceSelectionManagerGetNumDevices(kCamera));
    EXPECT_EQ(30, DeviceSelectionManagerGetSelectedDeviceIndex(kCamera));
    EXPECT_TRUE(Logged("Failed to create new device list"));
}

// Follows a speaker and a microphone that share the name and id of one headset. When the chosen
// speaker S1 goes, both choices move to the headset; after the preference is changed, later
// speaker changes leave the microphone where it is.
TEST_F(DeviceSelection, ChosenSpeakerUnpluggedWithThePreference)
{
    Initialize();
    ASSERT_TRUE(Hand(kMicrophone, {{"Mic", "m"}, {"Plantronics C435", "p"}}));
    // The last two arguments hand over index 0 and have it used, so S1 is chosen whatever the
    // rules would pick from this list.
    ASSERT_TRUE(
        Hand(kSpeaker, {{"S1", "s1"}, {"S2", "s2"}, {"Plantronics C435", "p"}}, false, 0, true));
    ASSERT_EQ("S1", SelectedName(kSpeaker));
    ASSERT_TRUE(DeviceSelectionManagerGetPreference().firstAudioSelectionDone);
    // S1 is missing here, so retaining has nothing to keep. The microphone list is not handed over
    // again, yet the microphone choice must follow the speaker.
    ASSERT_TRUE(Hand(kSpeaker, {{"S2", "s2"}, {"Plantronics C435", "p"}}, true));
    EXPECT_EQ("Plantronics C435", SelectedName(kSpeaker));
    EXPECT_EQ("Plantronics C435", SelectedName(kMicrophone));

    // Without the later preference the previous microphone comes back and
    // the only other rules apply.
    const ZeltoClientPrivateDeviceSelectionPreference_ off = {5, 0};
    ASSERT_TRUE(ZeltoClientPrivateSetDeviceSelectionPreference(&off));
    // The values handed in are 5 and 0, but firstPreference reads 1 afterwards, so it does not
    // simply mirror what was passed.
    EXPECT_EQ(1u, DeviceSelectionManagerGetPreference().firstPreference);
    ASSERT_TRUE(Hand(kSpeaker, {{"S1", "s1"}, {"S2", "s2"}}, true));
    EXPECT_EQ("Plantronics C435", SelectedName(kMicrophone)); // first choice: preference 1
    ASSERT_TRUE(Hand(kSpeaker, {{"S3", "s3"}, {"S2", "s2"}}, true));
    EXPECT_EQ("Plantronics C435", SelectedName(kMicrophone)); // taken back, not the first
    // S2 was in the preceding list too, but that does not win it the choice; S3 stands first.
    EXPECT_EQ("S3", SelectedName(kSpeaker));
}

// In this mode the kiosk key decides alone: without its device nothing is chosen, even with other
// cameras present. A choice by the user rewrites that key, except when the user chooses none.
TEST_F(DeviceSelection, KioskModeChoosesOnlyTheKioskDevice)
{
    Initialize();
    // The method and the kiosk key are set before the list is handed over, because the choice is
    // made while the list is taken in.
    SetMethod(DEVICE_SELECTION_METHOD_KIOSK);
    AppConfigurationSetSelectedCameraKioskMode(config_, "K:DevId=k");
    ASSERT_TRUE(Hand(kCamera, {{"A", "a"}, {"B", "b"}}));
    EXPECT_EQ(30, DeviceSelectionManagerGetSelectedDeviceIndex(kCamera));
    EXPECT_TRUE(Logged("Kiosk camera is not in device list - no selection is made"));
    // K is at index 1, so its choice comes from the key and not from being first.
    ASSERT_TRUE(Hand(kCamera, {{"A", "a"}, {"K", "k"}}));
    EXPECT_EQ("K", SelectedName(kCamera));
    // Choosing none keeps the kiosk key and empties the selected key.
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kCamera, 30, false));
    EXPECT_EQ("K:DevId=k", AppConfigurationGetSelectedCameraKioskMode(config_));
    EXPECT_EQ("", AppConfigurationGetSelectedCamera(config_));
    // Index 0 is A in the list {A, K}, and the kiosk key now names A instead of K. Index 7 lies
    // outside these two entries, so the call after it fails and logs an error.
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kCamera, 0, false));
    EXPECT_EQ("A:DevId=a", AppConfigurationGetSelectedCameraKioskMode(config_));
    EXPECT_FALSE(DeviceSelectionManagerSetSelectedDevice(kCamera, 7, false));
    EXPECT_TRUE(Logged("ERROR Device is not in current list."));
    // A kiosk microphone takes its bits from the configuration.
    AppConfigurationSetSelectedMicKioskMode(config_, "M:DevId=m");
    AppConfigurationDisableEchoCancellation(config_);
    // Echo cancellation was switched off in the configuration just before, so M carries the gain
    // bit but no echo bit. The request itself asks for neither.
    ASSERT_TRUE(Hand(kMicrophone, {{"X", "x"}, {"M", "m"}}));
    EXPECT_EQ("M", SelectedName(kMicrophone));
    EXPECT_EQ(DEVICE_PROPERTY_TYPE_MICROPHONE | DEVICE_PROPERTY_AGC,
              SelectedProperties(kMicrophone));
}

// Runs the selection in the operating-system default mode over started managers with two
// microphones and two speakers, so there is a system default to ask for.
class OsDefault : public DeviceSelection
{
  protected:
    // The base SetUp comes first because it resets the virtual sound layer. The devices are then
    // added before the managers start, and Start puts the managers into the logic record that
    // UpdateDeviceSelectionManager works from.
    void SetUp() override
    {
        DeviceSelection::SetUp();
        Managers::AddAudio(31, "Mic A", true);
        Managers::AddAudio(32, "Mic B", true);
        Managers::AddAudio(11, "Spk A", false);
        Managers::AddAudio(12, "Spk B", false);
        managers_.Start(&logic_);
        Initialize();
        SetMethod(DEVICE_SELECTION_METHOD_OS_DEFAULT);
    }
    // The ids are the virtual device ids as text, 31 and 32, so a handed entry can be matched with
    // the system default. The microphone manager goes along as owner.
    bool HandMicrophones(bool keep,
                         std::vector<Device> devices = {{"Mic A", "31"}, {"Mic B", "32"}})
    {
        return Hand(kMicrophone, devices, false, kNone, false, keep, &managers_.microphones_);
    }
};

// Without keeping, each new list goes to the current system default. With keeping, the previous
// device stays, and if it is gone nothing is chosen, not even the default.
TEST_F(OsDefault, NewListChoosesTheSystemDefault)
{
    ASSERT_TRUE(HandMicrophones(false));
    EXPECT_EQ("Mic A", SelectedName(kMicrophone));
    QelAudioVirtualSetDefault(QEL_AUDIO_INPUT, 32);
    // Mic C makes this list differ from the one before, so it is not passed over as unchanged. Mic
    // B at index 1 is then chosen as the new default.
    ASSERT_TRUE(HandMicrophones(false, {{"Mic A", "31"}, {"Mic B", "32"}, {"Mic C", "33"}}));
    EXPECT_EQ("Mic B", SelectedName(kMicrophone));
    // Keeping in this mode: the previous device while it is present.
    QelAudioVirtualSetDefault(QEL_AUDIO_INPUT, 31);
    ASSERT_TRUE(HandMicrophones(true, {{"Mic A", "31"}, {"Mic B", "32"}}));
    EXPECT_EQ("Mic B", SelectedName(kMicrophone));
    // Mic B is gone and Mic A is the system default, but keeping asks for the previous device
    // only, so the index becomes 30.
    ASSERT_TRUE(HandMicrophones(true, {{"Mic A", "31"}}));
    EXPECT_EQ(30, DeviceSelectionManagerGetSelectedDeviceIndex(kMicrophone));
    EXPECT_TRUE(Logged("WARNING Modification of microphone list led to selecting no device"));
}

// The key for this mode records a departure from the system default. Choosing the default device
// empties it, choosing another device fills it, and a filled key wins over the system default
// while its device is present.
TEST_F(OsDefault, UserChoiceInOsDefaultMode)
{
    ASSERT_TRUE(HandMicrophones(false));
    // The current default: follow the system again.
    AppConfigurationSetSelectedMicOsDefaultMode(config_, "old:DevId=1");
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kMicrophone, 0, false));
    EXPECT_EQ("", AppConfigurationGetSelectedMicOsDefaultMode(config_));
    // Another device: stored, and chosen by a new list while present.
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kMicrophone, 1, false));
    EXPECT_EQ("Mic B:DevId=32", AppConfigurationGetSelectedMicOsDefaultMode(config_));
    EXPECT_EQ("Mic B:DevId=32", AppConfigurationGetSelectedMicrophone(config_));
    ASSERT_TRUE(HandMicrophones(false, {{"Mic C", "33"}, {"Mic A", "31"}, {"Mic B", "32"}}));
    EXPECT_EQ("Mic B", SelectedName(kMicrophone));
    // The user's device stays when the system default changes.
    QelAudioVirtualSetDefault(QEL_AUDIO_INPUT, 31);
    // The result is an index into the current list {Mic C, Mic A, Mic B}, so 2 is Mic B, the
    // user's device, and not the default Mic A at 1.
    EXPECT_EQ(2u, DeviceSelectionManagerSelectCurrentOSDefaultAudioDevice(kMicrophone));
    EXPECT_TRUE(Logged("Selected microphone is same - Mic B"));
    // Gone: the system default.
    ASSERT_TRUE(HandMicrophones(false, {{"Mic A", "31"}}));
    EXPECT_EQ("Mic A", SelectedName(kMicrophone));
    // None empties both keys.
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kMicrophone, 30, false));
    EXPECT_EQ("", AppConfigurationGetSelectedMicOsDefaultMode(config_));
    EXPECT_EQ("", AppConfigurationGetSelectedMicrophone(config_));
}

// Takes the lists from the started managers instead of Hand. The "Same as system" entry takes
// index 0, so Mic A is at 1 and Spk B at 2, and the selection still names the physical devices.
TEST_F(OsDefault, ConstructionChoosesTheDefaultPairQuietly)
{
    QelAudioVirtualSetDefault(QEL_AUDIO_OUTPUT, 12);
    UpdateDeviceSelectionManager(&logic_);
    // The managers list "Same as system" first.
    EXPECT_EQ("Mic A", SelectedName(kMicrophone));
    EXPECT_EQ("Spk B", SelectedName(kSpeaker));
    EXPECT_EQ(1u, LogicSelectDevice(&logic_, kMicrophone));
    EXPECT_EQ(2u, LogicSelectDevice(&logic_, kSpeaker));
    // The callback counts its calls, so choosing both a microphone and a speaker must report echo
    // cancellation just once.
    EXPECT_EQ(1, echoUpdates_);
    // "Same as system" stands for the physical device behind it.
    TestDetail physical;
    ASSERT_TRUE(DeviceSelectionManagerGetPhysicalDeviceDetailsAtIndex(kSpeaker, 0, &physical.d));
    QelAudioPlaybackDevice* entry = QelAudioPlaybackManagerGetVirtualDevice(&managers_.speakers_);
    EXPECT_EQ(QelStringGetCStr(QelAudioPlaybackDeviceGetPhysicalName(entry)), physical.Name());
    EXPECT_EQ(QelStringGetCStr(QelAudioPlaybackDeviceGetPhysicalId(entry)), physical.Id());
    EXPECT_NE("Same as system", physical.Name());
    // Both strings must be constructed before the call fills them and destructed afterwards, since
    // QelString is a plain record without a destructor of its own.
    QelString mic, spk;
    QelStringConstructDefault(&mic, QelMallocAllocatorGet());
    QelStringConstructDefault(&spk, QelMallocAllocatorGet());
    EXPECT_TRUE(ZeltoClientGetDefaultSystemAudioDevices(&mic, &spk));
    EXPECT_STREQ("Mic A", QelStringGetCStr(&mic));
    EXPECT_STREQ("Spk B", QelStringGetCStr(&spk));
    QelStringDestruct(&mic);
    QelStringDestruct(&spk);
}

// The rounds build on each other and must stay in order. M1 gives both bits to M2; M2 then loses
// echo and gives only gain to M3; M3 loses both, but M1 still has its two bits from the first
// round.
TEST_F(DeviceSelection, UserChoiceKeepsAndOnlyAddsEchoAndGainBits)
{
    Initialize();
    ASSERT_TRUE(Hand(kSpeaker, {{"S1", "s1"}, {"S2", "s2"}}));
    ASSERT_TRUE(Hand(kMicrophone, {{"M1", "m1"}, {"M2", "m2"}, {"M3", "m3"}}));
    ASSERT_EQ("M1", SelectedName(kMicrophone));
    const uint32_t mic = DEVICE_PROPERTY_TYPE_MICROPHONE;
    const uint32_t echo = DEVICE_PROPERTY_ECHO_CANCELLATION, agc = DEVICE_PROPERTY_AGC;
    const struct
    {
        bool echoOn, agcOn; // set on the chosen microphone first
        uint32_t next;      // then the user chooses this one
        uint32_t expected;
    } cases[] = {
        {true, true, 1, mic | echo | agc},
        {false, true, 2, mic | agc},         // M3 takes only what M2 had
        {false, false, 0, mic | echo | agc}, // M1 keeps its own bits: nothing is cleared
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.next);
        // Changes the bits of the microphone chosen at this moment, which is the one the preceding
        // round ended on.
        ASSERT_TRUE(DeviceSelectionManagerSetAudioSetting(c.echoOn, c.agcOn, false));
        ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kMicrophone, c.next, false));
        EXPECT_EQ(c.expected, SelectedProperties(kMicrophone));
    }
}

// A changed audio setting stores one learned set, and a choice made in a conference adds a second.
// The conference flag passed with the choice also stays on in the manager afterwards.
TEST_F(DeviceSelection, SetAudioSettingLearnsTheAudioSet)
{
    Initialize();
    ASSERT_TRUE(Hand(kSpeaker, {{"S1", "s1"}, {"S2", "s2"}}));
    ASSERT_TRUE(Hand(kMicrophone, {{"M1", "m1"}, {"M2", "m2"}}));
    ASSERT_TRUE(DeviceSelectionManagerSetAudioSetting(false, true, true));
    const std::vector<std::string> stored = StoredAudioDb();
    ASSERT_EQ(1u, stored.size());
    EXPECT_NE(std::string::npos, stored[0].find(";Dev Properties=20"));
    // In a conference the user's choice is learned with the current set.
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kSpeaker, 1, true));
    EXPECT_TRUE(Logged("Device selection while in conference."));
    // The whole set with the new speaker, and in front the set without it
    // with the old choice.
    ASSERT_EQ(2u, StoredAudioDb().size());
    // The indices fit one list with the speakers first. In {S1, S2, M1, M2} the choice S2 and M1
    // is 1 and 2; without S2, in {S1, M1, M2}, the choice S1 and M1 is 0 and 1.
    EXPECT_NE(std::string::npos, StoredAudioDb()[0].find(";Selection=30,0,1;"));
    EXPECT_NE(std::string::npos, StoredAudioDb()[1].find(";Selection=30,1,2;"));
    EXPECT_TRUE(DeviceSelectionManagerInConference());
}

// The pair is complete only when the microphone list arrives, since the speakers are handed over
// first. Both entries share name and id, and neither stands first in its list, so being
// recommended is what gets them chosen.
TEST_F(DeviceSelection, RecommendedPairDisablesEchoCancellation)
{
    Initialize();
    // Makes sure the setting starts enabled; otherwise the check at the end would hold without the
    // pair having done anything.
    ASSERT_TRUE(AppConfigurationEchoCancellationEnabled(config_));
    ASSERT_TRUE(Hand(kSpeaker, {{"Built-in", "b"}, {"Yamaha PJP-20UR", "y"}}));
    ASSERT_TRUE(Hand(kMicrophone, {{"Built-in Mic", "bm"}, {"Yamaha PJP-20UR", "y"}}));
    // Preferred recommended devices, one physical device: no echo
    // cancellation of our own.
    EXPECT_EQ("Yamaha PJP-20UR", SelectedName(kMicrophone));
    EXPECT_EQ("Yamaha PJP-20UR", SelectedName(kSpeaker));
    EXPECT_FALSE(SelectedProperties(kMicrophone) & DEVICE_PROPERTY_ECHO_CANCELLATION);
    EXPECT_FALSE(AppConfigurationEchoCancellationEnabled(config_));
    EXPECT_FALSE(DeviceSelectionManagerEchoCancellationEnabled());
}

// Pins down the special results: -2 for a kind that has no list yet, -1 and 31 for an unknown
// kind, 30 for a name that is not found.
TEST_F(DeviceSelection, QueriesAndTheStoredSelection)
{
    Initialize();
    EXPECT_EQ(-2, DeviceSelectionManagerGetSelectedDeviceIndex(kSpeaker));
    EXPECT_EQ(-1, DeviceSelectionManagerGetSelectedDeviceIndex(9));
    EXPECT_EQ(31u, DeviceSelectionManagerGetNumDevices(9));
    ASSERT_TRUE(Hand(kCamera, {{"USB Video Device", "u1"}, {"USB Video Device", "u2"}}));
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kCamera, 1, false));
    // Both cameras have the same name, so only the id can lead from the stored selection back to
    // index 1. The lookup by name below stops at the first match, index 0.
    EXPECT_EQ(1, ZeltoClientDeviceSelectionManagerGetSelectedDeviceIndexFromConfiguration(
                     QelMallocAllocatorGet(), kCamera));
    auto all = MakeRequest(kCamera, {});
    ASSERT_TRUE(DeviceSelectionManagerGetAllDeviceDetails(kCamera, all.get()));
    EXPECT_EQ(2u, all->numDevices);
    EXPECT_EQ(1, all->currentIndex);
    EXPECT_STREQ("u2", all->devices[1].deviceId);
    EXPECT_EQ(0u, DeviceSelectionManagerGetDeviceIndexByName(kCamera, "USB Video Device"));
    EXPECT_EQ(30u, DeviceSelectionManagerGetDeviceIndexByName(kCamera, ""));
    EXPECT_TRUE(
        DeviceSelectionManagerIsSameDeviceListInConfiguration(QelMallocAllocatorGet(), all.get()));
    // The list and choice come back from the configuration at a restart.
    Restart();
    EXPECT_EQ(1, DeviceSelectionManagerGetSelectedDeviceIndex(kCamera));
    ASSERT_TRUE(Hand(kCamera, {}));
    // The same request record is filled again, so its index must be overwritten: it held 1 from
    // the call before, and an empty list reports -1.
    ASSERT_TRUE(DeviceSelectionManagerGetAllDeviceDetails(kCamera, all.get()));
    EXPECT_EQ(-1, all->currentIndex);
}

} // namespace
