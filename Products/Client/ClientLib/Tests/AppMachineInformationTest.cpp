// Endpoint id, system version and model text over a fixture root.
#include "ClientTestSupport.h"

#include "AppMachineInformation.h"
#include "ZeltoClientTesting.h"
#include "ZeltoClient.h"

#include <sys/stat.h>

using namespace client_test;

namespace
{

// Each test gets a fresh temporary directory as the root under which the code looks up its system
// files. The root is set through a free function and outlives the fixture object, so TearDown
// passes null to go back to the real system.
class AppMachineInformationTest : public ::testing::Test
{
  protected:
    void SetUp() override { AppMachineSetFixtureRootForTesting(dir_.Path().c_str()); }
    void TearDown() override { AppMachineSetFixtureRootForTesting(nullptr); }
    void Put(const std::string& path, const std::string& text)
    {
        // The path must start with a slash because it is appended directly to the root. A second
        // Put to the same path replaces the content. A failed assertion here leaves only Put, not
        // the calling test.
        std::string full = dir_.Path() + path;
        ASSERT_EQ(0, std::system(("mkdir -p '" + full.substr(0, full.rfind('/')) + "'").c_str()));
        std::ofstream(full, std::ios::binary) << text;
    }
    // SHA-1 by coreutils, as the outside reference.
    static std::string Sha1Of(const std::string& text)
    {
        // printf adds no newline, so the digest covers exactly the text; the first 40 characters
        // drop the file name column of sha1sum.
        return Shell("printf '%s' '" + text + "' | sha1sum").substr(0, 40);
    }
    std::string EndpointId()
    {
        char id[80];
        EXPECT_TRUE(AppMachineGetEndpointId(id, sizeof(id)));
        return id;
    }
    TempDir dir_;
};

TEST_F(AppMachineInformationTest, EndpointIdIsTheDigestOfTheMachineId)
{
    // The expected digest leaves out the trailing newline, and the network address beside it must
    // not matter while a machine id exists.
    Put("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    Put("/sys/class/net/eth0/address", "aa:bb:cc:dd:ee:ff\n");
    EXPECT_EQ(Sha1Of("machine-id:0123456789abcdef0123456789abcdef"), EndpointId());
    EXPECT_EQ(EndpointId(), EndpointId()); // stable
}

TEST_F(AppMachineInformationTest, EndpointIdFallsBackToTheFirstHardwareAddress)
{
    Put("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
    Put("/sys/class/net/lo/type", "772\n");
    Put("/sys/class/net/dummy0/address", "00:00:00:00:00:00\n"); // no address
    // With no machine id and the all-zero addresses passed over, two candidates remain, and eth1
    // is expected over wlan0.
    Put("/sys/class/net/eth1/address", "11:22:33:44:55:66\n");
    Put("/sys/class/net/wlan0/address", "aa:bb:cc:dd:ee:ff\n");
    EXPECT_EQ(Sha1Of("hw:11:22:33:44:55:66"), EndpointId());
}

TEST_F(AppMachineInformationTest, EndpointIdOverrideAndSmallBuffers)
{
    AppMachineSetEndpointIdForTesting("test-endpoint");
    EXPECT_EQ("test-endpoint", EndpointId());
    // Null lifts the override, so the id comes from the fixture files again.
    AppMachineSetEndpointIdForTesting(nullptr);
    Put("/etc/machine-id", "abc\n");
    // Nine bytes hold 8 digits and the terminator: a shortened id still counts as success, while
    // size 0 fails.
    char small[9];
    ASSERT_TRUE(AppMachineGetEndpointId(small, sizeof(small)));
    EXPECT_EQ(Sha1Of("machine-id:abc").substr(0, 8), small);
    EXPECT_FALSE(AppMachineGetEndpointId(small, 0));
}

TEST_F(AppMachineInformationTest, SystemVersionIsComparedAsAPair)
{
    // Major decides first, then minor: 10.10 passes although it is less than 10.9 as a decimal,
    // and 9.12 fails although 12 exceeds 9.
    const struct
    {
        const char* release;
        bool atLeast10_9;
    } cases[] = {
        {"11.0\n", true}, {"10.9", true},   {"10.10.1", true},         {"10.8.5", false},
        {"9.12", false},  {"12.1.0", true}, {"6.1.0-18-amd64", false}, {"garbage", false},
    };
    for (const auto& c : cases)
    {
        Put("/proc/sys/kernel/osrelease", c.release);
        EXPECT_EQ(c.atLeast10_9, ZeltoIsMacOsVerionMarvericsOrAbove()) << c.release;
    }
    std::remove((dir_.Path() + "/proc/sys/kernel/osrelease").c_str());
    EXPECT_FALSE(ZeltoIsMacOsVerionMarvericsOrAbove()); // the query fails
    // With no readable release, the version falls back to 8.
    EXPECT_EQ(8, ZeltoClientMachineInformationGetOsVersion());
}

TEST_F(AppMachineInformationTest, RealSystemVersionIsReadByUname)
{
    AppMachineSetFixtureRootForTesting(nullptr);
    int major = -1, minor = -1;
    ASSERT_TRUE(AppMachineGetSystemVersion(&major, &minor));
    std::string release = Shell("uname -r");
    // Cuts at the second dot, so 6.1.0-18-amd64 gives 6.1.
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor),
              release.substr(0, release.find('.', release.find('.') + 1)));
}

TEST_F(AppMachineInformationTest, ModelHonoursTheBufferSize)
{
    Put("/sys/class/dmi/id/product_name", "Precision 5570\n");
    char buffer[64];
    EXPECT_TRUE(ZeltoClientMachineInformationGetSystsemModel(buffer, sizeof(buffer)));
    EXPECT_STREQ("Precision 5570", buffer);

    Put("/sys/class/dmi/id/product_name", "A Very Long Hardware Model Name Indeed\n");
    EXPECT_TRUE(ZeltoClientMachineInformationGetSystsemModel(buffer, sizeof(buffer)));
    EXPECT_STREQ("A Very Long Hardware Mo", buffer); // 24 bytes at most

    // A small heap buffer: writing beyond it would be caught by ASan.
    std::unique_ptr<char[]> small(new char[8]);
    // Seven characters and the terminator fill the 8 bytes, so the text ends in a space.
    EXPECT_TRUE(ZeltoClientMachineInformationGetSystsemModel(small.get(), 8));
    EXPECT_STREQ("A Very ", small.get());
    // A null buffer of size 0 succeeds here, unlike the endpoint id query with size 0.
    EXPECT_TRUE(ZeltoClientMachineInformationGetSystsemModel(nullptr, 0));
}

TEST_F(AppMachineInformationTest, MissingModelGivesTheUnknownText)
{
    char buffer[24];
    EXPECT_FALSE(ZeltoClientMachineInformationGetSystsemModel(buffer, sizeof(buffer)));
    EXPECT_STREQ("MacOS - Unknown device", buffer);
    // A name of blanks alone counts as missing: the result is false, yet the buffer still receives
    // the fallback text.
    Put("/sys/class/dmi/id/product_name", "  \n");
    EXPECT_FALSE(ZeltoClientMachineInformationGetSystsemModel(buffer, sizeof(buffer)));
    IosGetOsString(buffer); // does nothing
    EXPECT_STREQ("MacOS - Unknown device", buffer);
}

} // namespace
