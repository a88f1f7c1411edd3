// Device records, their stored texts and the name rules.
#include <gtest/gtest.h>

#include "AppDeviceTestSupport.h"

using namespace device_test;

namespace
{

// The initialiser runs before main, so the environment is registered before the tests start, and
// GoogleTest takes ownership of it. The constant exists for that side effect.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new client_test::PreferencesEnvironment);

class DeviceText : public DeviceTest
{
  protected:
    // The base fixture is set up first. No devices are handed over here, so a test that depends on
    // connected devices calls Hand itself.
    void SetUp() override
    {
        DeviceTest::SetUp();
        Initialize();
    }
};

// One stored text and what reading it leaves behind. The name and id are checked for failing rows
// too, while the properties count only where read is true.
struct TextCase
{
    const char* label;
    const char* text;
    bool read;
    const char* name;
    const char* id;
    uint32_t properties;
    const char* log; // "" for none expected
};

TEST_F(DeviceText, ReadsDeviceTexts)
{
    // Properties are 4 for a microphone, 2 for a speaker and 0 for a camera, plus 1 for a
    // recommended name: the headset microphone gives 4 + 1 = 5. An unknown type letter still
    // leaves name and id set, while a missing type marker leaves the id empty, because that marker
    // is what ends the id.
    const TextCase cases[] = {
        {"microphone", "Line In:DevId=42:DevType=M", true, "Line In", "42", 4, ""},
        {"speaker", "Out:DevId=7:DevType=S", true, "Out", "7", 2, ""},
        {"camera", "Cam:DevId=c:DevType=V", true, "Cam", "c", 0, ""},
        {"recommended camera", "HD Pro Webcam C920 #2:DevId=v1:DevType=V", true,
         "HD Pro Webcam C920 #2", "v1", 1, ""},
        {"recommended headset", "Plantronics C435 Mic:DevId=h:DevType=M", true,
         "Plantronics C435 Mic", "h", 5, ""},
        {"unknown letter", "Cam:DevId=c:DevType=X", false, "Cam", "c", 0,
         "WARNING Device type is not valid in the device details text"},
        {"two letters", "Cam:DevId=c:DevType=VV", false, "Cam", "c", 0,
         "WARNING Device type is not valid"},
        {"no type", "Cam:DevId=c", false, "Cam", "", 0,
         "WARNING Device ID is not in the device details text"},
        {"bare name", "Built-in Microphone", false, "", "", 0,
         "WARNING Device name is not in the device details text"},
        {"empty", "", false, "", "", 0, "WARNING Device name is not in the device details text"},
        {"escaped separators", "Headset\\, USB\\;2:DevId=a\\,b:DevType=M", true, "Headset, USB;2",
         "a,b", 4, ""},
        {"escaped marker", "odd\\:DevId=x:DevId=id:DevType=S", true, "odd:DevId=x", "id", 2, ""},
    };
    for (const TextCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Without this, a warning from an earlier row could satisfy the check of a later one.
        log_->Clear();
        TestDetail d;
        EXPECT_EQ(c.read, DeviceSelectionGetDeviceDetailFromText(c.text, &d.d));
        EXPECT_EQ(c.name, d.Name());
        EXPECT_EQ(c.id, d.Id());
        if (c.read)
        {
            EXPECT_EQ(c.properties, d.d.properties);
        }
        if (*c.log)
        {
            EXPECT_TRUE(Logged(c.log)) << log_->Joined();
        }
    }
}

TEST_F(DeviceText, LimitsNameAndId)
{
    TestDetail d;
    const std::string longName(128, 'n');
    EXPECT_FALSE(
        DeviceSelectionGetDeviceDetailFromText((longName + ":DevId=1:DevType=M").c_str(), &d.d));
    EXPECT_TRUE(Logged("Device name length is too large = 128"));
    EXPECT_EQ("1", d.Id()); // fields read before the failure stay assigned
    const std::string longId(257, 'i');
    EXPECT_FALSE(
        DeviceSelectionGetDeviceDetailFromText(("n:DevId=" + longId + ":DevType=M").c_str(), &d.d));
    EXPECT_TRUE(Logged("Device ID length is too large = 257"));
    // Only the first 1,023 characters are read.
    const std::string padded = "n:DevId=" + std::string(1020, 'i') + ":DevType=M";
    // The marker and the id make 8 + 1,020 = 1,028 characters, so the cut falls inside the id and
    // the type is never seen.
    EXPECT_FALSE(DeviceSelectionGetDeviceDetailFromText(padded.c_str(), &d.d));
}

TEST_F(DeviceText, WritesAndReadsBackEveryName)
{
    // Names with the separators are escaped; every other text is stored as
    // it is.
    const struct
    {
        const char* name;
        const char* id;
        uint32_t properties;
        const char* text;
    } cases[] = {
        {"Line In", "42", 4, "Line In:DevId=42:DevType=M"},
        {"USB Audio Device", "1:2", 2, "USB Audio Device:DevId=1:2:DevType=S"},
        {"C:\\cam", "x", 0, "C:\\cam:DevId=x:DevType=V"},
        {"Built-in Audio Analog Stereo, Headset; 2", "alsa_input.pci,1", 4,
         "Built-in Audio Analog Stereo\\, Headset\\; 2:DevId=alsa_input.pci\\,1:DevType=M"},
        {"a:DevId=b", "c:DevType=M", 4, "a\\:DevId=b:DevId=c\\:DevType=M:DevType=M"},
        {"trailing\\", "back\\,slash", 2, "trailing\\\\:DevId=back\\\\\\,slash:DevType=S"},
    };
    // A colon is escaped only where it would start a marker, so "C:\cam" and the id "1:2" stay as
    // they are. A backslash at the end of a name is doubled, or it would escape the colon after
    // it. One in front of a comma is doubled as well, so that the comma's own escape can be told
    // from it.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestDetail d(c.name, c.id, c.properties);
        std::string text;
        ASSERT_TRUE(DeviceSelectionGetTextFromDeviceDetail(&d.d, &text));
        EXPECT_EQ(c.text, text);
        TestDetail back;
        ASSERT_TRUE(DeviceSelectionGetDeviceDetailFromText(text.c_str(), &back.d));
        EXPECT_EQ(c.name, back.Name());
        EXPECT_EQ(c.id, back.Id());
        // The selected-device form reads back the same way.
        TestDetail chosen;
        // The reader of this form is told the kind, and the properties it returns must agree with
        // it: 4, 2 or 0.
        const uint32_t kind = c.properties == 4   ? kMicrophone
                              : c.properties == 2 ? kSpeaker
                                                  : kCamera;
        // The temporary string lives until the whole call has returned, so the c_str() pointer
        // stays valid inside the reader.
        ASSERT_TRUE(GetUserSelectedDeviceDetailFromText(
            kind, DeviceSelectionGetSelectedTextFromDeviceDetail(&d.d).c_str(), &chosen.d));
        EXPECT_EQ(c.name, chosen.Name());
        EXPECT_EQ(c.id, chosen.Id());
        EXPECT_EQ(c.properties, chosen.d.properties);
    }
    TestDetail empty("", "1", 4);
    std::string text;
    EXPECT_FALSE(DeviceSelectionGetTextFromDeviceDetail(&empty.d, &text));
    EXPECT_TRUE(Logged("Device name or ID is invalid"));
}

TEST_F(DeviceText, KindNames)
{
    // The two functions cover different ranges: 4 is unknown to the first and is RingTone to the
    // second.
    EXPECT_STREQ("speaker", DeviceSelectionZeltoClientDeviceTypeToCStr(1));
    EXPECT_STREQ("microphone", DeviceSelectionZeltoClientDeviceTypeToCStr(2));
    EXPECT_STREQ("camera", DeviceSelectionZeltoClientDeviceTypeToCStr(3));
    EXPECT_STREQ("<unknown>", DeviceSelectionZeltoClientDeviceTypeToCStr(4));
    EXPECT_STREQ("<unknown>", DeviceSelectionZeltoClientDeviceTypeToCStr(0));
    EXPECT_STREQ("RingTone", DeviceSelectionZeltoClientDeviceTypeName(4));
    EXPECT_STREQ("AudioIn", DeviceSelectionZeltoClientDeviceTypeName(2));
}

// ------------------------------------------------------------ names and equality

TEST_F(DeviceText, EqualityOfDetails)
{
    // The rows show the rule. The kinds must match. For a generic name the ids must match too,
    // including case; for other names the id is ignored and the names compare without case.
    // Different names are unequal even with the same id.
    struct
    {
        const char* label;
        const char* nameA;
        const char* idA;
        uint32_t propsA;
        const char* nameB;
        const char* idB;
        uint32_t propsB;
        bool equal;
    } cases[] = {
        {"same id, different kinds", "Headset", "7", 2, "Headset", "7", 4, false},
        {"generic cameras, different ids", "USB Video Device", "a", 0, "USB Video Device", "b", 0,
         false},
        {"generic cameras, same id", "USB Video Device", "a", 0, "USB Video Device", "a", 0, true},
        {"generic ids compare exactly", "USB Audio Device", "A", 4, "USB Audio Device", "a", 4,
         false},
        {"names ignoring case", "Logitech Camera", "1", 0, "logitech camera", "2", 0, true},
        {"suffix while one is connected", "HD Pro Webcam C920 #2", "1", 0, "HD Pro Webcam C920",
         "2", 0, true},
        {"different names", "Cam A", "1", 0, "Cam B", "1", 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        TestDetail a(c.nameA, c.idA, c.propsA), b(c.nameB, c.idB, c.propsB);
        EXPECT_EQ(c.equal, DeviceDetailEqual(&a.d, &b.d));
    }
}

TEST_F(DeviceText, SameDeviceNameFollowsTheConnectedDevices)
{
    // No camera list has been handed over yet, so the number suffix is ignored, whether one name
    // carries it or both.
    EXPECT_TRUE(
        DeviceSelectionDBIsSameDeviceName(kCamera, "HD Pro Webcam C920 #2", "HD Pro Webcam C920"));
    // Two instances of one model while only one is connected.
    EXPECT_TRUE(DeviceSelectionDBIsSameDeviceName(kCamera, "Cam #2", "cam #3"));
    EXPECT_TRUE(DeviceSelectionDBIsSameDeviceName(kCamera, "Cam #2", "cam #2"));
    EXPECT_FALSE(DeviceSelectionDBIsSameDeviceName(kCamera, "Cam A", "Cam B"));
    // With two of the model connected, the suffix tells them apart.
    ASSERT_TRUE(Hand(kCamera, {{"HD Pro Webcam C920", "1"}, {"HD Pro Webcam C920 #2", "2"}}));
    EXPECT_FALSE(
        DeviceSelectionDBIsSameDeviceName(kCamera, "HD Pro Webcam C920 #2", "HD Pro Webcam C920"));
    EXPECT_FALSE(
        DeviceSelectionDBIsSameDeviceName(kCamera, "HD Pro Webcam C920", "HD Pro Webcam C920 #2"));
    // Names of 128 characters are refused on reading, so the longest one left, 127 characters,
    // fits with its terminator.
    char base[128];
    EXPECT_TRUE(IsdeviceNameWithExternalPrefix("Cam #4", base));
    EXPECT_STREQ("Cam", base);
    EXPECT_FALSE(IsdeviceNameWithExternalPrefix("Cam #0", base));
    // With nothing in front of the suffix there is no model name to compare. The answer is false
    // and an error is logged, although what remains of both names is equal.
    EXPECT_TRUE(DeviceSelectionDBIsSameDeviceName(kCamera, " #1", " #2") == false);
    EXPECT_TRUE(Logged("ERROR Invalid condition"));
}

TEST_F(DeviceText, SameDevice)
{
    // This comparison differs from DeviceDetailEqual: ids ignore case, so AB and ab match, and an
    // ordinary name needs a matching id too, as Cam with 1 and 2 shows. Empty names are not the
    // same device even when the ids agree.
    EXPECT_TRUE(DeviceSelectionManagerIsSameDevice(kCamera, "USB Video Device", "AB",
                                                   "USB Video Device", "ab"));
    EXPECT_FALSE(DeviceSelectionManagerIsSameDevice(kCamera, "USB Video Device", "a",
                                                    "USB Video Device", "b"));
    EXPECT_TRUE(DeviceSelectionManagerIsSameDevice(kCamera, "Cam", "ID1", "cam", "id1"));
    EXPECT_FALSE(DeviceSelectionManagerIsSameDevice(kCamera, "Cam", "1", "Cam", "2"));
    EXPECT_FALSE(DeviceSelectionManagerIsSameDevice(kCamera, "", "1", "", "1"));
}

TEST_F(DeviceText, GenericAndRecommendedNames)
{
    // 99 is none of the positions expected below, so the first check proves that the call wrote
    // the index.
    uint32_t index = 99;
    EXPECT_TRUE(DeviceSelectionIsDeviceNameGeneric("My USB Video Device", &index));
    EXPECT_EQ(1u, index);
    EXPECT_FALSE(DeviceSelectionIsDeviceNameGeneric("", &index));
    // A generic name is found inside a longer text, as in "My USB Video Device", but its case has
    // to match.
    EXPECT_FALSE(DeviceSelectionIsDeviceNameGeneric("usb video device", &index));
    EXPECT_FALSE(DeviceSelectionIsDeviceNameRecommended(kCamera, "", &index));
    EXPECT_TRUE(DeviceSelectionIsDeviceNameRecommended(kCamera, "HD Pro Webcam C920 #2", &index));
    EXPECT_EQ(1u, index);
    // The kind takes part in the lookup: a name recommended as a camera is not recommended as a
    // microphone.
    EXPECT_FALSE(DeviceSelectionIsDeviceNameRecommended(kMicrophone, "HD Pro Webcam C920", &index));
    EXPECT_TRUE(DeviceSelectionIsDeviceNameRecommended(kSpeaker, "YAMAHA PJP-20UR", &index));
    EXPECT_EQ(13u, index);
    EXPECT_FALSE(DeviceSelectionManagerIsDeviceNameRecommended(kMicrophone, ""));
    EXPECT_STREQ("Same as system",
                 ZeltoClientDeviceSelectionManagerGetVirtualOSDefaultDeviceName());
}

TEST_F(DeviceText, PreferredDeviceByTableOrder)
{
    TestDevices mics;
    mics.Add(kMicrophone, {"Plain", "0"});
    mics.Add(kMicrophone, {"Voyager PRO", "1"}, DEVICE_PROPERTY_RECOMMENDED);
    mics.Add(kMicrophone, {"Plantronics Savi 7xx", "2"}, DEVICE_PROPERTY_RECOMMENDED);
    // Two microphones carry the flag, and the later one wins because its table entry ranks higher.
    // The result is its position 2 in this list, not its place in the table.
    EXPECT_EQ(2u, DeviceSelectionGetHighPreferredDevice(&mics.v, kMicrophone));
    TestDevices none(kMicrophone, {{"Plain", "0"}});
    EXPECT_EQ(kNone, DeviceSelectionGetHighPreferredDevice(&none.v, kMicrophone));
    TestDevices empty;
    EXPECT_EQ(kNone, DeviceSelectionGetHighPreferredDevice(&empty.v, kMicrophone));
    // A stored bit without a table entry: the first flagged device.
    TestDevices stored;
    stored.Add(kCamera, {"Plain", "0"});
    stored.Add(kCamera, {"Other", "1"}, DEVICE_PROPERTY_RECOMMENDED);
    EXPECT_EQ(1u, DeviceSelectionGetHighPreferredDevice(&stored.v, kCamera));
}

TEST_F(DeviceText, EchoPairByTableEntry)
{
    // Both names have to lead to the same table entry. The two Yamaha spellings differ in case and
    // do not count as one entry, and a name without an entry gives false even when both sides
    // agree.
    const struct
    {
        const char* microphone;
        const char* speaker;
        bool notRecommended;
    } cases[] = {
        {"Yamaha PJP-20UR", "Yamaha PJP-20UR", true},
        {"Yamaha PJP-20UR", "YAMAHA PJP-20UR", false},
        {"Plantronics C435", "Built-in", false},
        {"Built-in", "Built-in", false},
    };
    int round = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.microphone) + "/" + c.speaker);
        const std::string id = std::to_string(++round);
        ASSERT_TRUE(Hand(kMicrophone, {{c.microphone, "m" + id}}));
        ASSERT_TRUE(Hand(kSpeaker, {{c.speaker, "s" + id}}));
        EXPECT_EQ(c.notRecommended, DeviceSelectionManagerIsEchoCancellationNotRecommended(0, 0));
    }
    // Each handed list holds one device, so index 1 is past the end and the answer is false.
    EXPECT_FALSE(DeviceSelectionManagerIsEchoCancellationNotRecommended(1, 0));
}

TEST_F(DeviceText, DeviceInList)
{
    TestDevices cams(kCamera, {{"USB Video Device", "a"}, {"USB Video Device", "b"}});
    TestDetail b("USB Video Device", "b", 0);
    // Both cameras share a generic name, so the id has to tell them apart: b is found at position
    // 1, and c, which neither camera has, gives kNone. A null list gives kNone too and leaves a
    // log line.
    EXPECT_EQ(1u, DeviceSelectionIsDeviceInList(&cams.v, &b.d));
    TestDetail c("USB Video Device", "c", 0);
    EXPECT_EQ(kNone, DeviceSelectionIsDeviceInList(&cams.v, &c.d));
    EXPECT_EQ(kNone, DeviceSelectionIsDeviceInList(nullptr, &c.d));
    EXPECT_TRUE(Logged("Invalid function paramters"));
}

} // namespace
