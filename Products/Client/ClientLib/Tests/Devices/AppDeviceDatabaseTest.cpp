// The learned device-set databases: learning and choosing, the stored form
// with its limits, old and damaged entries, and names with separators
// through a restart.
#include <gtest/gtest.h>

#include "AppDeviceTestSupport.h"

using namespace device_test;

namespace
{

// Builds the stored text of one camera, for example "A:DevId=a:DevType=V". Nothing is escaped
// here, so a name or id with a comma or semicolon needs its backslashes written by the caller.
std::string Camera(const std::string& name, const std::string& id)
{
    return name + ":DevId=" + id + ":DevType=V";
}

// Entries are added before Initialize, which reads them from the configuration. Afterwards
// StoredVideoDb and StoredAudioDb show the stored text, while Sets counts what is held in memory.
class DeviceDatabase : public DeviceTest
{
  protected:
    void AddVideo(const std::string& entry)
    {
        AppConfigurationAddToVideoDeviceSelectionDb(config_, entry.c_str());
    }
    void AddAudio(const std::string& entry)
    {
        AppConfigurationAddToAudioDeviceSelectionDb(config_, entry.c_str());
    }
    // Reads under the database's own lock, and the size is taken before the locker goes out of
    // scope. A database not yet created gives 0, the same result as an empty one.
    size_t Sets(uint32_t type)
    {
        DeviceSelectionList* db = DeviceSelectionDBGet(type);
        QelMutexLocker lock(&db->lock);
        return db->created ? QelVector_DeviceSetMapListSize(&db->sets) : 0;
    }
};

// A stored selection names the camera, the speaker and the microphone in that order, each as a
// position in the entry's device list, with 30 for no choice.
TEST_F(DeviceDatabase, ChoiceChangeTeachesTheSetAndItsSubset)
{
    Initialize();
    ASSERT_TRUE(Hand(kCamera, {{"A", "a"}, {"B", "b"}, {"C", "c"}}));
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kCamera, 2, true));
    EXPECT_EQ((std::vector<std::string>{Camera("A", "a") + "," + Camera("B", "b") + "," +
                                        Camera("C", "c") + ";Selection=2,30,30"}),
              StoredVideoDb());
    // Moving from C to B leaves two entries. The full set now selects B at position 1, and the set
    // without B, {A, C}, keeps the older choice C, which is position 1 there. The subset comes
    // first.
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kCamera, 1, true));
    EXPECT_EQ(
        (std::vector<std::string>{Camera("A", "a") + "," + Camera("C", "c") + ";Selection=1,30,30",
                                  Camera("A", "a") + "," + Camera("B", "b") + "," +
                                      Camera("C", "c") + ";Selection=1,30,30"}),
        StoredVideoDb());
    // A and C: the subset's choice; A, B and C: the new choice.
    ASSERT_TRUE(Hand(kCamera, {{"A", "a"}, {"C", "c"}}));
    EXPECT_EQ("C", SelectedName(kCamera));
    // The same three cameras in another order still match the full set. B is found as a device and
    // not by its stored position 1, which is A in this list.
    ASSERT_TRUE(Hand(kCamera, {{"C", "c"}, {"A", "a"}, {"B", "b"}}));
    EXPECT_EQ("B", SelectedName(kCamera));
    // The same again learns nothing.
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kCamera, 2, true));
    EXPECT_EQ(2u, StoredVideoDb().size());
    EXPECT_TRUE(Logged("Device set map is already present in DB at index = 1"));
}

TEST_F(DeviceDatabase, TooSmallSetsAreIgnored)
{
    Initialize();
    TestDevices audio;
    audio.Add(kSpeaker, {"S", "s"});
    audio.Add(kMicrophone, {"M", "m"});
    // The speaker is at 0 and the microphone at 1. Two audio devices are one short of the minimum,
    // yet the call returns true: a set too small to learn is skipped, not reported as a failure.
    EXPECT_TRUE(DeviceSelectionManagerUpdateDeviceSetMap(
        QelMallocAllocatorGet(), DEVICE_DB_TYPE_AUDIO, &audio.v, kNone, 0, 1));
    EXPECT_TRUE(Logged(
        "Number of devices to be added to Audio Device Selection DB is less than 3. Ignoring"));
    TestDevices video(kCamera, {{"A", "a"}});
    EXPECT_TRUE(DeviceSelectionManagerUpdateDeviceSetMap(
        QelMallocAllocatorGet(), DEVICE_DB_TYPE_VIDEO, &video.v, 0, kNone, kNone));
    EXPECT_TRUE(StoredAudioDb().empty());
    EXPECT_TRUE(StoredVideoDb().empty());
    // A choice beyond the devices is refused.
    TestDevices two(kCamera, {{"A", "a"}, {"B", "b"}});
    EXPECT_FALSE(DeviceSelectionManagerUpdateDeviceSetMap(
        QelMallocAllocatorGet(), DEVICE_DB_TYPE_VIDEO, &two.v, 2, kNone, kNone));
}

TEST_F(DeviceDatabase, OldAudioEntryGetsItsBitsAndIsRewritten)
{
    const std::string devices =
        "Spk:DevId=s:DevType=S,Mic:DevId=m:DevType=M,Mic 2:DevId=m2:DevType=M";
    AddAudio(devices + ";Selection=30,0,1");
    // A recommended headset whose microphone and speaker share the id keeps
    // echo cancellation off.
    const std::string headset = "Plantronics C435:DevId=h:DevType=S,Plantronics C435:DevId=h:"
                                "DevType=M,Mic:DevId=m:DevType=M";
    AddAudio(headset + ";Selection=30,0,1");
    Initialize();
    EXPECT_TRUE(
        Logged("Audio Device Selection DB at index 0 is old format with no dev properties"));
    // The number is made of bits: 1 for a recommended device, 4 for a microphone, 8 for echo
    // cancellation and 16 for AGC. The plain microphone gets 4 + 8 + 16 = 28; the headset gets 1 +
    // 4 + 16 = 21, without the 8.
    EXPECT_EQ((std::vector<std::string>{devices + ";Selection=30,0,1;Dev Properties=28",
                                        headset + ";Selection=30,0,1;Dev Properties=21"}),
              StoredAudioDb());
}

TEST_F(DeviceDatabase, OneCameraEntryIsDroppedAndTheListRewritten)
{
    AddVideo(Camera("A", "a") + ";Selection=0,30,30");
    AddVideo(Camera("A", "a") + "," + Camera("B", "b") + ";Selection=1,30,30");
    Initialize();
    EXPECT_TRUE(Logged("Video Device Selection DB with 1 devices in an invalid entry"));
    EXPECT_EQ((std::vector<std::string>{Camera("A", "a") + "," + Camera("B", "b") +
                                        ";Selection=1,30,30"}),
              StoredVideoDb());
}

TEST_F(DeviceDatabase, SixtyFifthSetCutsToFifty)
{
    // The number in each name and id makes every pair a distinct set.
    for (int i = 0; i < 65; ++i)
        AddVideo(Camera("Cam " + std::to_string(i), "a" + std::to_string(i)) + "," +
                 Camera("Other " + std::to_string(i), "b" + std::to_string(i)) +
                 ";Selection=0,30,30");
    Initialize();
    EXPECT_TRUE(Logged("Video Device Selection DB has more than max entries = 64"));
    // Reading keeps the first 64 entries; the cut to 50 waits for the next learned set.
    EXPECT_EQ(64u, Sets(DEVICE_DB_TYPE_VIDEO));
    TestDevices fresh(kCamera, {{"New", "n1"}, {"New 2", "n2"}});
    ASSERT_TRUE(DeviceSelectionManagerUpdateDeviceSetMap(
        QelMallocAllocatorGet(), DEVICE_DB_TYPE_VIDEO, &fresh.v, 1, kNone, kNone));
    EXPECT_TRUE(Logged("14 device set maps in Video Device Selection DB will be erased."));
    const std::vector<std::string> stored = StoredVideoDb();
    // 64 - 14 = 50 sets stay and the new one goes in front, which makes 51. Position 50 therefore
    // holds the fiftieth old set, Cam 49, and the erased ones come from the end.
    ASSERT_EQ(51u, stored.size());
    EXPECT_EQ(Camera("New", "n1") + "," + Camera("New 2", "n2") + ";Selection=1,30,30", stored[0]);
    EXPECT_EQ(0u, stored[50].find(Camera("Cam 49", "a49")));
}

TEST_F(DeviceDatabase, NamesWithSeparatorsSurviveARestart)
{
    Initialize();
    // The name holds a comma, which separates devices, and a semicolon, which ends the device
    // list. The id has a comma too, but its colons need no escape because none of them starts a
    // ":DevId=" or ":DevType=" marker.
    const std::string odd = "Built-in Audio Analog Stereo, Headset; 2";
    ASSERT_TRUE(Hand(kCamera, {{"Plain", "p"}, {odd, "usb-0000:00:14.0-1,2"}, {"Third", "t"}}));
    ASSERT_TRUE(DeviceSelectionManagerSetSelectedDevice(kCamera, 1, true));
    const std::string stored = StoredVideoDb().at(0);
    EXPECT_NE(
        std::string::npos,
        stored.find("Built-in Audio Analog Stereo\\, Headset\\; 2:DevId=usb-0000:00:14.0-1\\,2"));
    // The preferences file holds the same text.
    EXPECT_EQ(stored, prefs_->Read()["2.0"]["Video Device Selection DB V01"][0].asString());

    Restart();
    EXPECT_EQ(1u, Sets(DEVICE_DB_TYPE_VIDEO));
    EXPECT_EQ(odd, SelectedName(kCamera)); // the stored list and choice read back
    // A part of the learned set: the learned camera again.
    ASSERT_TRUE(Hand(kCamera, {{"Third", "t"}, {odd, "usb-0000:00:14.0-1,2"}}));
    // No entry was learned for just these two cameras, so the set of three that contains them
    // supplies the choice. The index is the camera's place in the new list.
    EXPECT_EQ(odd, SelectedName(kCamera));
    EXPECT_EQ(1, DeviceSelectionManagerGetSelectedDeviceIndex(kCamera));
    EXPECT_TRUE(Logged("from sub set"));
}

TEST_F(DeviceDatabase, DamagedEntriesAreSkippedAndTheRestStillChooses)
{
    const std::string ab = Camera("A", "a") + "," + Camera("B", "b");
    // The rows fail on missing devices or selection, a position beyond the devices, two numbers in
    // place of three, text that is no number or does not fit 32 bits, a part that is no device, or
    // a wrong type letter.
    const char* const damaged[] = {
        "",
        ";Selection=0,30,30",
        ",,;Selection=0,30,30",
        "A:DevId=a:DevType=V,B:DevId=b:DevType=V",
        "A:DevId=a:DevType=V,B:DevId=b:DevType=V;Selection=5,30,30",
        "A:DevId=a:DevType=V,B:DevId=b:DevType=V;Selection=1,30",
        "A:DevId=a:DevType=V,B:DevId=b:DevType=V;Selection=x,30,30",
        "A:DevId=a:DevType=V,B:DevId=b:DevType=V;Selection=99999999999,30,30",
        "A:DevId=a:DevType=V,garbage,B:DevId=b:DevType=V;Selection=1,30,30",
        "A:DevId=a:DevType=V,B:DevId=b:DevType=S;Selection=1,30,30",
        // Written before names were escaped: the comma splits the name.
        "Cam, one:DevId=1:DevType=V,B:DevId=b:DevType=V;Selection=0,30,30",
        "A:DevId=a:DevType=V,B:DevId=b:DevType=X;Selection=1,30,30",
    };
    for (const char* entry : damaged)
        AddVideo(entry);
    // Added after the damaged entries, so it loads only if reading goes on past each failure.
    const std::string good = Camera("A", "a") + "," + Camera("C", "c") + ";Selection=1,30,30";
    AddVideo(good);
    // Position 1 is a microphone and position 0 the speaker, so this selection has the kinds
    // swapped. The next two entries fail on position 7 of three devices and on properties that are
    // not a number.
    AddAudio("S:DevId=s:DevType=S,M:DevId=m:DevType=M,N:DevId=n:DevType=M;Selection=30,1,0;Dev "
             "Properties=28");
    AddAudio("S:DevId=s:DevType=S,M:DevId=m:DevType=M,N:DevId=n:DevType=M;Selection=30,0,7;Dev "
             "Properties=28");
    AddAudio("S:DevId=s:DevType=S,M:DevId=m:DevType=M,N:DevId=n:DevType=M;Selection=30,0,1;Dev "
             "Properties=abc");
    Initialize();
    EXPECT_EQ((std::vector<std::string>{good}), StoredVideoDb());
    EXPECT_TRUE(StoredAudioDb().empty());
    EXPECT_EQ(1u, Sets(DEVICE_DB_TYPE_VIDEO));
    EXPECT_EQ(0u, Sets(DEVICE_DB_TYPE_AUDIO));
    EXPECT_GE(log_->Count(QEL_LOG_LEVEL_WARNING, ""), sizeof(damaged) / sizeof(damaged[0]));
    EXPECT_TRUE(Logged("WARNING Device 1 of the entry at index 8 of Video Device Selection DB does "
                       "not read - entry skipped."));
    ASSERT_TRUE(Hand(kCamera, {{"A", "a"}, {"C", "c"}}));
    EXPECT_EQ("C", SelectedName(kCamera));
}

TEST_F(DeviceDatabase, AudioChoiceComesFromTheDatabaseWithItsBits)
{
    // The chosen microphone carries echo off and AGC on.
    AddAudio("S1:DevId=s1:DevType=S,S2:DevId=s2:DevType=S,M1:DevId=m1:DevType=M,M2:DevId=m2:"
             "DevType=M;Selection=30,1,3;Dev Properties=20");
    Initialize();
    ASSERT_TRUE(Hand(kMicrophone, {{"M1", "m1"}, {"M2", "m2"}}));
    ASSERT_TRUE(Hand(kSpeaker, {{"S1", "s1"}, {"S2", "s2"}}));
    // Positions count over the joined list S1, S2, M1, M2, so 1 is S2 and 3 is M2.
    EXPECT_EQ("S2", SelectedName(kSpeaker));
    EXPECT_EQ("M2", SelectedName(kMicrophone));
    // The stored 20 is 4 for the microphone plus 16 for AGC. The 8 for echo cancellation is
    // missing, so it is expected off below.
    EXPECT_EQ(DEVICE_PROPERTY_TYPE_MICROPHONE | DEVICE_PROPERTY_AGC,
              SelectedProperties(kMicrophone));
    EXPECT_FALSE(DeviceSelectionManagerEchoCancellationEnabled());
    EXPECT_TRUE(DeviceSelectionManagerAgcEnabled());
}

TEST_F(DeviceDatabase, SetComparisonAndUnion)
{
    TestDevices abc(kCamera, {{"A", "a"}, {"B", "b"}, {"C", "c"}});
    TestDevices ab(kCamera, {{"B", "b"}, {"A", "a"}});
    TestDevices ad(kCamera, {{"A", "a"}, {"D", "d"}});
    TestDevices empty;
    // The result relates the first set to the second: 1 equal, 2 the first contains the second, 3
    // the second contains the first, 4 neither, 0 for a null argument. Order does not count, and
    // the empty set is a contained one.
    EXPECT_EQ(1u, CompareVectorSet(&abc.v, &abc.v));
    EXPECT_EQ(2u, CompareVectorSet(&abc.v, &ab.v));
    EXPECT_EQ(3u, CompareVectorSet(&ab.v, &abc.v));
    EXPECT_EQ(3u, CompareVectorSet(&empty.v, &ab.v));
    EXPECT_EQ(4u, CompareVectorSet(&abc.v, &ad.v));
    EXPECT_EQ(0u, CompareVectorSet(nullptr, &ad.v));
    TestDevices out;
    EXPECT_TRUE(CreateVectorUnionSet(&ad.v, &abc.v, &out.v));
    ASSERT_EQ(4u, QelVector_DeviceDetailSize(&out.v));
    // {A, D} joined with {A, B, C} gives four devices, since A is taken once, and D lands last,
    // after the devices of the second argument.
    EXPECT_EQ("D", std::string(QelStringGetCStr(&QelVector_DeviceDetailAt(&out.v, 3)->name)));
    EXPECT_FALSE(CreateVectorUnionSet(&abc.v, &ab.v, &out.v));
}

} // namespace
