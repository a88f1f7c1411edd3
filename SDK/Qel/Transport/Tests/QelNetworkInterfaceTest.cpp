// Reading the interface list: the record rules on scripted entries, and the
// Linux back end in a private network namespace compared with what
// `ip -j addr show` reports, with device kinds from a sysfs fixture.
#include "SDK/Qel/Transport/QelNetworkInterface.h"

#include <json/json.h>
#include <net/if.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "QelNetworkInterfaceTestSupport.h"
#include "QelTransportTestSupport.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Transport/QelTransport.h"

namespace
{

using qeltest::Entry;

// Owns one record vector for its whole lifetime: the constructor makes it empty and the destructor
// releases it, so a test that leaves early through a fatal assertion still frees its records. One
// object may be read several times, which the failure test and the sysfs test rely on.
class InterfaceList
{
  public:
    InterfaceList()
    {
        QelVector_QelNetworkInterfaceConstructDefault(&vector, QelMallocAllocatorGetDefault());
    }
    ~InterfaceList() { QelVector_QelNetworkInterfaceDestruct(&vector); }
    // The result must be checked before At is used: a failed read is expected to leave no records
    // at all, not the ones of an earlier read.
    bool Read()
    {
        return QelNetworkInterfaceGetInterfaces(&vector, QelMallocAllocatorGetDefault());
    }
    // The index is not checked here, and the record belongs to the vector, so fetch it again after
    // another Read.
    const QelNetworkInterface* At(size_t i) { return QelVector_QelNetworkInterfaceAt(&vector, i); }
    std::vector<std::string> Lines() { return qeltest::Describe(&vector); }

    QelVector_QelNetworkInterface vector;
};

class QelNetworkInterfaceScriptedTest : public ::testing::Test
{
  protected:
    // The back end is chosen before the transport starts, and TearDown switches it back only after
    // the transport has ended, so one transport lifetime never spans two back ends.
    void SetUp() override
    {
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelTransportInitialize());
    }
    void TearDown() override
    {
        QelTransportUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
    }
};

TEST_F(QelNetworkInterfaceScriptedTest, ValidAddressesAreRecordsAndEveryInterfaceIsListed)
{
    // Twelve entries become seven records. The empty entries of lo and en0 disappear because a
    // valid address follows for each, while en1 and en2 have none and keep one down record each.
    // The tentative and duplicated addresses add nothing.
    qeltest::Script({
        qeltest::Loopback(""), Entry("en0", ""), Entry("en1", ""), Entry("en2", ""),
        qeltest::Loopback("127.0.0.1"), Entry("en0", "10.0.0.5"),
        Entry("en0", "2001:db8::5", QEL_NETWORK_IPV6_FLAG_TENTATIVE),
        Entry("en1", "2001:db8::6", QEL_NETWORK_IPV6_FLAG_TENTATIVE),
        Entry("en1", "2001:db8::7", QEL_NETWORK_IPV6_FLAG_DUPLICATED), Entry("en0", "fe80::5"),
        Entry("en0", "2001:db8::8", -1), // flags unreadable: valid
        Entry("en3", "0.0.0.0"),         // a valid but unspecified address
    });
    InterfaceList list;
    ASSERT_TRUE(list.Read());
    EXPECT_EQ((std::vector<std::string>{
                  "en1 down 0.0.0.0:0 1",
                  "en2 down 0.0.0.0:0 1",
                  "lo up 127.0.0.1:0 4",
                  "en0 up 10.0.0.5:0 1",
                  "en0 up [fe80::5]:0 1",
                  "en0 up [2001:db8::8]:0 1",
                  "en3 down 0.0.0.0:0 1",
              }),
              list.Lines());
    // en1, with only a tentative and a duplicated address, is listed once.
    EXPECT_EQ(6u, QelNetworkInterfaceGetPhysicalAddressLength(list.At(0)));
    // Record 0 is en1, and the expected byte is the character '1', not the number 1. A down record
    // thus still carries the hardware address of its own interface.
    EXPECT_EQ('1', QelNetworkInterfaceGetPhysicalAddress(list.At(0))[5]);
}

TEST_F(QelNetworkInterfaceScriptedTest, AFailedReadLeavesTheListEmpty)
{
    qeltest::Script({Entry("en0", "10.0.0.5")});
    InterfaceList list;
    ASSERT_TRUE(list.Read());
    // Proves that the list held a record, so that its emptiness below is the work of the failed
    // read and not its initial state.
    ASSERT_EQ(1u, list.Lines().size());
    // Makes just the next read fail; the script itself stays in place.
    QelNetworkVirtualFailReads(1);
    EXPECT_FALSE(list.Read());
    EXPECT_TRUE(list.Lines().empty());
}

TEST_F(QelNetworkInterfaceScriptedTest, KindComesFromTheLinkLayerThenTheDeviceDescription)
{
    // Tunnel, cellular and loopback links settle the type by themselves, whatever the description
    // says. The other link kinds fall through to the description, except that the loopback flag
    // turns an Ethernet link into type 4. Type 0 means that neither source gave an answer.
    const struct
    {
        int32_t linkKind;
        bool loopbackFlag;
        int32_t descriptionKind;
        const char* descriptionType;
        QelNetworkInterfaceType expected;
        // Null means that the read must log nothing. This separates two cases that both give type
        // 0: a description that is unavailable is silent, one that is not found is reported.
        const char* logLine;
    } cases[] = {
        {QEL_NETWORK_LINK_TUNNEL, false, QEL_NETWORK_DESCRIPTION_ETHERNET, "", 5, nullptr},
        {QEL_NETWORK_LINK_CELLULAR, false, QEL_NETWORK_DESCRIPTION_NOT_FOUND, "", 3, nullptr},
        {QEL_NETWORK_LINK_LOOPBACK, false, QEL_NETWORK_DESCRIPTION_UNAVAILABLE, "", 4, nullptr},
        {QEL_NETWORK_LINK_ETHERNET, false, QEL_NETWORK_DESCRIPTION_IEEE80211, "wlan", 2, nullptr},
        {QEL_NETWORK_LINK_ETHERNET, false, QEL_NETWORK_DESCRIPTION_WWAN, "wwan", 3, nullptr},
        {QEL_NETWORK_LINK_ETHERNET, false, QEL_NETWORK_DESCRIPTION_ETHERNET, "ether", 1, nullptr},
        {QEL_NETWORK_LINK_ETHERNET, true, QEL_NETWORK_DESCRIPTION_ETHERNET, "ether", 4, nullptr},
        {QEL_NETWORK_LINK_ETHERNET, false, QEL_NETWORK_DESCRIPTION_UNAVAILABLE, "", 0, nullptr},
        {QEL_NETWORK_LINK_NONE, false, QEL_NETWORK_DESCRIPTION_ETHERNET, "ether", 1, nullptr},
        {QEL_NETWORK_LINK_ETHERNET, false, QEL_NETWORK_DESCRIPTION_NOT_FOUND, "", 0,
         "OS X Network interface x0 not found in SCNetworkInterfaceCopyAll"},
        {QEL_NETWORK_LINK_ETHERNET, false, QEL_NETWORK_DESCRIPTION_OTHER, "bridge", 0,
         "Unhandled OS X Network interface type bridge for interface x0"},
        {QEL_NETWORK_LINK_ETHERNET, false, QEL_NETWORK_DESCRIPTION_OTHER, "", 0,
         "Unhandled OS X Network interface type [type conversion failure] for interface x0"},
        {QEL_NETWORK_LINK_OTHER, false, QEL_NETWORK_DESCRIPTION_IEEE80211, "wlan", 2,
         "Unhandled interface addr type 801 for interface x0"},
    };
    for (const auto& c : cases)
    {
        // A fresh capture for each case keeps the messages of one row from satisfying or spoiling
        // the checks of the next.
        qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_INFO});
        QelNetworkAddressEntry entry = Entry("x0", "10.1.1.1");
        entry.linkKind = c.linkKind;
        // Set in every case, but it shows only in the message of the last row, where the link kind
        // is the unhandled one.
        entry.linkType = 801;
        entry.loopbackFlag = c.loopbackFlag;
        entry.descriptionKind = c.descriptionKind;
        std::snprintf(entry.descriptionType, sizeof(entry.descriptionType), "%s",
                      c.descriptionType);
        qeltest::Script({entry});
        InterfaceList list;
        ASSERT_TRUE(list.Read());
        EXPECT_EQ(c.expected, QelNetworkInterfaceGetType(list.At(0)))
            << c.linkKind << "/" << c.descriptionKind;
        // An interface without a link layer has no hardware address, so its length is 0; the other
        // kinds keep the six bytes of the scripted entry.
        EXPECT_EQ(c.linkKind == QEL_NETWORK_LINK_NONE ? 0u : 6u,
                  QelNetworkInterfaceGetPhysicalAddressLength(list.At(0)));
        if (c.logLine)
            EXPECT_TRUE(log.Contains(c.logLine)) << c.logLine;
        else
            EXPECT_TRUE(log.Messages().empty());
    }
}

TEST_F(QelNetworkInterfaceScriptedTest, RecordConstructionRulesAndEquality)
{
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    QelString name;
    QelStringConstructCStr(&name, "en0", allocator);
    // Ten bytes are offered but a record keeps eight, so the length checked below is 8 and index 7
    // is the last byte kept.
    const uint8_t hardware[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    QelSocketAddress address;
    QelSocketAddressConstructCStr(&address, "[fe80::1%3]:0");
    QelNetworkInterface a;
    ASSERT_NE(nullptr,
              QelNetworkInterfaceConstructFromSocketAddress(
                  &a, &name, true, QEL_NETWORK_INTERFACE_TYPE_WiFi, &address, hardware, 10));
    EXPECT_EQ(8u, QelNetworkInterfaceGetPhysicalAddressLength(&a));
    EXPECT_TRUE(QelNetworkInterfaceIsUp(&a));

    QelNetworkInterface b;
    QelNetworkInterfaceConstructCopy(&b, &a);
    b.address.scopeId = 9; // the scope does not count
    EXPECT_TRUE(QelNetworkInterfaceEqual(&a, &b));
    // Changes the last kept byte from 8 to 0, which shows that equality looks at the hardware
    // address up to its end.
    b.physicalAddress[7] = 0;
    EXPECT_FALSE(QelNetworkInterfaceEqual(&a, &b));
    // Assignment works on a record that is already constructed, and has to bring back the byte
    // changed above.
    QelNetworkInterfaceAssign(&b, &a);
    EXPECT_TRUE(QelNetworkInterfaceEqual(&a, &b));

    QelSocketAddress withPort;
    QelSocketAddressConstructCStr(&withPort, "10.0.0.1:80");
    QelNetworkInterface refused;
    // A record's address must have port 0, so port 80 is refused with null. Nothing was
    // constructed then, which is why this record is not destructed at the end.
    EXPECT_EQ(nullptr, QelNetworkInterfaceConstructFromSocketAddress(&refused, &name, true, 1,
                                                                     &withPort, nullptr, 0));

    QelSocketAddress unspecified;
    QelSocketAddressConstructCStr(&unspecified, "[::]:0");
    QelNetworkInterface down;
    // The caller asks for an up record, but the unspecified address wins: the record is down, and
    // the IPv6 "[::]" is stored as an IPv4 address.
    ASSERT_NE(nullptr, QelNetworkInterfaceConstructFromSocketAddress(&down, &name, true, 1,
                                                                     &unspecified, nullptr, 0));
    EXPECT_FALSE(QelNetworkInterfaceIsUp(&down));
    EXPECT_TRUE(QelIpAddressIsV4(&QelNetworkInterfaceGetAddress(&down)->ipAddress));
    // Records have no order, so comparing them with Less ends the process. The death test runs
    // that call in a child process, and both records stay usable here.
    EXPECT_DEATH(QelNetworkInterfaceLess(&a, &b), "QEL_FALSE");

    QelNetworkInterfaceDestruct(&a);
    QelNetworkInterfaceDestruct(&b);
    QelNetworkInterfaceDestruct(&down);
    QelStringDestruct(&name);
}

// ---------------------------------------------------------------- the Linux back end

class QelNetworkInterfaceLinuxTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelTransportInitialize()); }
    void TearDown() override
    {
        // Clears the override even when a test stopped early, so the next test does not read from
        // the fixture directory.
        QelNetworkSetSysfsRootForTesting(nullptr);
        QelTransportUninitialize();
    }
};

// Writes the bytes as "ip" prints them, in lower case with colons, so that the two can be compared
// as text: 2, 66, 10 becomes "02:42:0a". A record without a hardware address gives an empty
// string.
std::string HardwareText(const QelNetworkInterface* record)
{
    std::string text;
    for (uint32_t i = 0; i < QelNetworkInterfaceGetPhysicalAddressLength(record); ++i)
    {
        // Room for a colon, two digits and the terminator; the first byte has no colon.
        char byte[4];
        std::snprintf(byte, sizeof(byte), i ? ":%02x" : "%02x",
                      QelNetworkInterfaceGetPhysicalAddress(record)[i]);
        text += byte;
    }
    return text;
}

// What the records should be, from `ip -j addr show`.
std::vector<std::string> ExpectedFromIp()
{
    std::string json = qeltest::Shell("ip -j addr show");
    Json::Value root;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(json, root)) << json;
    std::vector<std::string> lines;
    for (const Json::Value& link : root)
    {
        std::string name = link["ifname"].asString();
        std::string linkType = link["link_type"].asString();
        // Any other link type becomes -1, which matches no type expected in these tests, so it
        // shows up as a difference instead of passing unnoticed.
        int kind = linkType == "loopback" ? 4
                   : linkType == "ether"  ? 1
                   : linkType == "none"   ? 5
                                          : -1;
        std::string hardware = link.get("address", "").asString();
        std::string tail = " " + std::to_string(kind) + " hw=" + hardware;
        bool any = false;
        for (const Json::Value& address : link["addr_info"])
        {
            // Follows the rule the list itself has to keep: addresses still being checked, or
            // found to be duplicates, give no record. A missing key counts as false.
            if (address.get("tentative", false).asBool() ||
                address.get("dadfailed", false).asBool())
                continue;
            std::string local = address["local"].asString();
            QelIpAddress ip;
            // The address goes through the library's own parser and formatter, so both sides spell
            // it alike, with IPv6 in brackets and port 0.
            EXPECT_NE(nullptr, QelIpAddressConstructCStr(&ip, local.c_str())) << local;
            QelSocketAddress socketAddress;
            QelSocketAddressConstruct(&socketAddress, &ip, 0);
            char text[QEL_SOCKETADDRESS_STRING_SIZE];
            QelSocketAddressAsStr(&socketAddress, text, sizeof(text));
            lines.push_back(name + " up " + text + tail);
            any = true;
        }
        if (!any)
            lines.push_back(name + " down 0.0.0.0:0" + tail);
    }
    // Sorted because the two sources need not list addresses in the same order; the caller sorts
    // its own lines too.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Waits (a few seconds at most) until duplicate address detection has
// settled: no address is tentative except on links without carrier.
void WaitForDadFailure(const char* device)
{
    // Sixty rounds of 50 ms give about three seconds, plus the time of the commands. Only the
    // given device is watched, and only for a failed address.
    for (int i = 0; i < 60; ++i)
    {
        if (qeltest::Shell(std::string("ip -j addr show dev ") + device).find("dadfailed") !=
            std::string::npos)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // This failure is not fatal, so the caller goes on and still compares the lists.
    ADD_FAILURE() << "duplicate address detection did not fail on " << device;
}

TEST_F(QelNetworkInterfaceLinuxTest, ListMatchesTheSystemsAddressList)
{
    // Everything below changes mounts and links, so it runs only when this call returns true;
    // otherwise the test ends here without a failure.
    if (!qeltest::InNetworkNamespace())
        return;
    // sysfs shows the namespace's devices only when mounted inside it.
    ASSERT_EQ(0, mount("sysfs", "/sys", "sysfs", 0, nullptr));
    // The commands are joined with &&, so the first one that fails stops the rest. The default
    // address mode comes first because a new device takes its settings from the defaults when it
    // is created.
    qeltest::Run(
        // No automatic link-local addresses: every address is one the test set.
        "echo 1 > /proc/sys/net/ipv6/conf/default/addr_gen_mode && "
        // veth0 is up but its peer is down: without carrier its addresses
        // stay tentative unless added with nodad.
        "ip link add veth0 type veth peer name veth1 && ip link set veth0 up && "
        "ip addr add 10.1.0.1/24 dev veth0 && "
        "ip addr add 2001:db8::1/64 dev veth0 && "
        "ip addr add 2001:db8::2/64 dev veth0 nodad && "
        "ip addr add fe80::2/64 dev veth0 nodad && "
        // An interface whose only address is tentative.
        "ip link add vethT type veth peer name vethU && ip link set vethT up && "
        "ip addr add 2001:db8:1::1/64 dev vethT && "
        // A down link with an IPv4 address (kept while down) and a TUN device.
        "ip link add down0 type veth peer name down1 && ip addr add 10.2.0.1/24 dev down0 && "
        "ip tuntap add dev tun0 mode tun && "
        // Two connected links claiming one address: detection fails on a0.
        "ip link add a0 type veth peer name a1 && "
        "echo 50 > /proc/sys/net/ipv6/neigh/a0/retrans_time_ms && "
        "ip link set a0 up && ip link set a1 up && "
        "ip addr add 2001:db8:9::5/64 dev a1 nodad && ip addr add 2001:db8:9::5/64 dev a0");
    // Reading earlier could find the address still tentative. It would be left out as well, but
    // the case of a failed detection would not have been tested.
    WaitForDadFailure("a0");

    InterfaceList list;
    ASSERT_TRUE(list.Read());
    std::vector<std::string> ours;
    for (size_t i = 0; i < QelVector_QelNetworkInterfaceSize(&list.vector); ++i)
        ours.push_back(qeltest::Describe(list.At(i)) + " hw=" + HardwareText(list.At(i)));
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ExpectedFromIp(), ours);

    // The cases the setup is about, spelled out.
    auto has = [&](const std::string& line)
    {
        // Matches the start of a line only, so the checks below can leave out the hardware address
        // at its end.
        return std::find_if(ours.begin(), ours.end(),
                            [&](const std::string& l)
                            { return l.rfind(line, 0) == 0; }) != ours.end();
    };
    EXPECT_TRUE(has("lo up 127.0.0.1:0 4"));
    EXPECT_TRUE(has("veth0 up [2001:db8::2]:0 1"));
    EXPECT_TRUE(has("veth0 up [fe80::2]:0 1"));
    // The port and type are left out on purpose, so that no record of this tentative address can
    // slip past the check.
    EXPECT_FALSE(has("veth0 up [2001:db8::1]"));
    EXPECT_TRUE(has("vethT down 0.0.0.0:0 1"));
    // The link was never set up, yet its record says up: the word follows from having a valid
    // address, not from the state of the link.
    EXPECT_TRUE(has("down0 up 10.2.0.1:0 1"));
    EXPECT_TRUE(has("tun0 down 0.0.0.0:0 5 hw="));
    EXPECT_TRUE(has("a0 down 0.0.0.0:0 1"));

    // Link-local records carry their interface's scope.
    for (size_t i = 0; i < QelVector_QelNetworkInterfaceSize(&list.vector); ++i)
    {
        const QelSocketAddress* address = QelNetworkInterfaceGetAddress(list.At(i));
        if (QelIpAddressIsLinkLocal(&address->ipAddress))
        {
            // The setup turns automatic link-local addresses off and adds just fe80::2 on veth0,
            // so that index is right for every link-local record. The check for that address above
            // makes sure the loop has one to test.
            EXPECT_EQ(if_nametoindex("veth0"), QelSocketAddressGetScopeId(address));
        }
    }
}

TEST_F(QelNetworkInterfaceLinuxTest, WifiAndWwanKindsComeFromSysfs)
{
    if (!qeltest::InNetworkNamespace())
        return;
    // A writable array, because mkdtemp puts the generated name in place of the X characters.
    char root[] = "/tmp/qel-sysfs-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(root));
    std::string net = std::string(root) + "/class/net";
    // The links made here are plain veth and TUN devices, so types 2 and 3 can come only from
    // these directories. wlan0 is known by its "wireless" directory, wwan0 and wwan1 by DEVTYPE.
    // ghost0 and tun0 get no directory, to test what happens without a description.
    qeltest::Run("mkdir -p " + net + "/wlan0/wireless " + net + "/wwan0 " + net + "/br0 " + net +
                 "/wwan1 " + net +
                 "/lo && "
                 "echo DEVTYPE=wwan > " +
                 net +
                 "/wwan0/uevent && "
                 "echo DEVTYPE=bridge > " +
                 net +
                 "/br0/uevent && "
                 "echo DEVTYPE=wwan > " +
                 net +
                 "/wwan1/uevent && "
                 "echo 772 > " +
                 net +
                 "/lo/type && "
                 "ip link add wlan0 type veth peer name wwan0 && "
                 "ip link add br0 type veth peer name ghost0 && "
                 "ip tuntap add dev wwan1 mode tun && ip tuntap add dev tun0 mode tun");
    QelNetworkSetSysfsRootForTesting(root);

    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_INFO});
    InterfaceList list;
    ASSERT_TRUE(list.Read());
    std::vector<std::string> lines = list.Lines();
    std::sort(lines.begin(), lines.end());
    // wwan1 and tun0 are both TUN devices: the description makes the first one type 3, while the
    // second, having none, stays type 5. br0 and ghost0 both end as type 0, and the log checks
    // below tell their reasons apart.
    EXPECT_EQ((std::vector<std::string>{
                  "br0 down 0.0.0.0:0 0",
                  "ghost0 down 0.0.0.0:0 0",
                  "lo up 127.0.0.1:0 4",
                  "lo up [::1]:0 4",
                  "tun0 down 0.0.0.0:0 5",
                  "wlan0 down 0.0.0.0:0 2",
                  "wwan0 down 0.0.0.0:0 3",
                  "wwan1 down 0.0.0.0:0 3",
              }),
              lines);
    EXPECT_TRUE(log.Contains("Unhandled OS X Network interface type bridge for interface br0"));
    EXPECT_TRUE(
        log.Contains("OS X Network interface ghost0 not found in SCNetworkInterfaceCopyAll"));

    // Without any descriptions the kinds that need them are unknown.
    QelNetworkSetSysfsRootForTesting("/nonexistent");
    ASSERT_TRUE(list.Read());
    lines = list.Lines();
    // The same device was type 2 a moment ago, so the fixture alone made it wireless. tun0 keeps
    // type 5, since its type does not depend on sysfs.
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "wlan0 down 0.0.0.0:0 0"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "tun0 down 0.0.0.0:0 5"));
    qeltest::Run(std::string("rm -rf ") + root);
}

} // namespace
