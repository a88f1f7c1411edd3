// Hardware-address choice and own IP address over scripted interfaces, and
// this machine's choice against what `ip -j link` lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AppNetworkIdentity.h"
#include "Platform/Keychain/Tests/QelKeychainTestSupport.h"
#include "Platform/Network/QelNetwork.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"

namespace
{

using qeltest::Entry;
using qeltest::Loopback;

// The entry is taken by value, so the caller's original stays as it was and a changed copy is
// returned. The memcpy has no bounds check: the byte list must fit hardwareAddress, and the
// longest one used here has eight bytes. The list's size becomes the stored length, which lets a
// case script an address that is not six bytes long.
QelNetworkAddressEntry With(QelNetworkAddressEntry entry, std::vector<uint8_t> hardware)
{
    std::memcpy(entry.hardwareAddress, hardware.data(), hardware.size());
    entry.hardwareAddressLength = uint32_t(hardware.size());
    return entry;
}

class AppNetworkIdentityTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        // The virtual back end is selected before the network layer initialises, so the tests meet
        // scripted interfaces and not the machine's own. TearDown undoes these steps in reverse
        // order.
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelNetworkInitialize());
    }
    void TearDown() override
    {
        QelNetworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
        QelOsUninitialize();
    }
    QelAllocator* allocator_ = QelMallocAllocatorGetDefault();
};

struct MacCase
{
    const char* name;
    std::vector<QelNetworkAddressEntry> entries;
    // Buffer size handed to the search, terminator included: 13 holds six bytes as twelve hex
    // digits, while 7 has room for three bytes.
    size_t textLength;
    const char* max; // nullptr: none found
    const char* min;
};

// Each case isolates one rule of the choice. With signed bytes 0xF0 would be -16 and sort below
// 0x10, so FirstByteComparesUnsigned would get its two answers swapped. In
// VpnAndOtherLengthsSkipped the 00:FF prefix, the eight-byte address and the listed
// 02:00:54:55:4E:01 drop out, which leaves en0 as both maximum and minimum.
std::vector<MacCase> MacCases()
{
    const QelNetworkAddressEntry lo = Loopback("127.0.0.1");
    return {
        {"OnlyLoopbackAndAListedAddress",
         {lo, With(Entry("en0", "10.0.0.1"), {0x00, 0x50, 0x56, 0xC0, 0x00, 0x08})},
         13,
         nullptr,
         nullptr},
        {"LastByteDecides",
         {lo, With(Entry("en0", "10.0.0.1"), {0x3C, 0x22, 0xFB, 0x01, 0x02, 0x07}),
          With(Entry("en1", ""), {0x3C, 0x22, 0xFB, 0x01, 0x02, 0x08})},
         13,
         "3C22FB010208",
         "3C22FB010207"},
        {"FirstByteComparesUnsigned",
         {With(Entry("en0", ""), {0xF0, 0, 0, 0, 0, 1}),
          With(Entry("en1", ""), {0x10, 0, 0, 0, 0, 1})},
         13,
         "F00000000001",
         "100000000001"},
        {"ShortTextTakesWholeBytes",
         {With(Entry("en0", ""), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})},
         7,
         "AABBCC",
         "AABBCC"},
        {"VpnAndOtherLengthsSkipped",
         {With(Entry("tun0", ""), {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78}),
          With(Entry("ib0", ""), {0x80, 0, 0, 0, 0, 0, 0, 1}),
          With(Entry("en0", ""), {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}),
          With(Entry("en1", ""), {0x02, 0x00, 0x54, 0x55, 0x4E, 0x01})},
         13,
         "0242AC110002",
         "0242AC110002"},
    };
}

class AppMacChoiceTest : public AppNetworkIdentityTest,
                         public ::testing::WithParamInterface<MacCase>
{
};

TEST_P(AppMacChoiceTest, ChoosesTheExtremeUsableAddress)
{
    const MacCase& c = GetParam();
    qeltest::Script(c.entries);
    for (bool wantMax : {true, false})
    {
        const char* expected = wantMax ? c.max : c.min;
        char text[16];
        // The filler makes the string comparison below meaningful on failure too: when nothing is
        // found the text must read as empty, so the search has to write a terminator even then.
        std::memset(text, 'x', sizeof(text));
        uint8_t raw[6] = {};
        EXPECT_EQ(expected != nullptr,
                  FindExtremaValUniqueMACAddr(wantMax, text, c.textLength, raw, allocator_));
        EXPECT_STREQ(expected != nullptr ? expected : "", text);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AppMacChoiceTest, ::testing::ValuesIn(MacCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppNetworkIdentityTest, MacChoiceGuardsItsArguments)
{
    qeltest::Script({With(Entry("en0", ""), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})});
    char text[4] = "ab";
    uint8_t raw[6] = {};
    EXPECT_FALSE(FindMaxValUniqueMACAddr(nullptr, 13, raw, allocator_));
    EXPECT_FALSE(FindMaxValUniqueMACAddr(text, 0, raw, allocator_));
    EXPECT_FALSE(FindMaxValUniqueMACAddr(text, 4, raw, nullptr));
    // One byte needs two digits and a terminator, so a length of 2 has no room for any. The call
    // still succeeds and delivers the address through raw, whose last byte is checked below.
    EXPECT_TRUE(FindMinValUniqueMACAddr(text, 2, raw, allocator_)); // text untouched
    EXPECT_STREQ("ab", text);
    EXPECT_EQ(0xFF, raw[5]);
    // Makes the next interface read fail, so the same arguments that could find en0 now have to
    // return false.
    QelNetworkVirtualFailReads(1);
    EXPECT_FALSE(FindMaxValUniqueMACAddr(text, 4, raw, allocator_));
    for (const std::vector<uint8_t>& listed : {std::vector<uint8_t>{0, 0, 0, 0, 0, 0},
                                               {0, 0x1C, 0x42, 0, 0, 9},
                                               {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})
        EXPECT_TRUE(IsNonUniqueMacAddr(listed.data()));
    // Differs from the listed 00:1C:42:00:00:09 in the last byte alone, which shows that the list
    // is matched on the whole address and not on a prefix.
    const uint8_t near[6] = {0, 0x1C, 0x42, 0, 0, 0x0A};
    EXPECT_FALSE(IsNonUniqueMacAddr(near));
}

struct IpCase
{
    const char* name;
    std::vector<QelNetworkAddressEntry> entries;
    const char* expected; // nullptr: none
};

// The first IPv4 address wins even when an IPv6 address stands before it. Without an IPv4 address
// the last IPv6 one is taken, so 2001:db8::2 beats 2001:db8::1.
std::vector<IpCase> IpCases()
{
    return {
        {"Ipv4AfterIpv6Wins",
         {Loopback("127.0.0.1"), Entry("en0", "2001:db8::1"), Entry("en1", "192.0.2.7")},
         "192.0.2.7"},
        {"LastIpv6IsTheFallback",
         {Entry("en0", "2001:db8::1"), Entry("en1", "2001:db8::2")},
         "2001:db8::2"},
        {"SkipsVpnListedAndInactive",
         {With(Entry("tun0", "192.0.2.1"), {0x00, 0xFF, 1, 2, 3, 4}),
          With(Entry("vm0", "192.0.2.2"), {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01}),
          Entry("en3", ""), // no address: listed, not up
          Entry("en4", "198.51.100.9")},
         "198.51.100.9"},
        {"NothingUsable", {Loopback("127.0.0.1"), Entry("en0", "")}, nullptr},
    };
}

class AppOwnIpTest : public AppNetworkIdentityTest, public ::testing::WithParamInterface<IpCase>
{
};

TEST_P(AppOwnIpTest, PrefersTheFirstIpv4)
{
    const IpCase& c = GetParam();
    qeltest::Script(c.entries);
    char out[APP_NETWORK_IDENTITY_IP_TEXT_MAX + 1] = "";
    EXPECT_EQ(c.expected != nullptr, CheckIPAddr(allocator_, out));
    EXPECT_STREQ(c.expected != nullptr ? c.expected : "", out);
    // The output buffer is optional: with nullptr the call still reports whether an address
    // exists. A null allocator, by contrast, gives false even where the case has a usable address.
    EXPECT_EQ(c.expected != nullptr, CheckIPAddr(allocator_, nullptr));
    EXPECT_FALSE(CheckIPAddr(nullptr, out));
}

INSTANTIATE_TEST_SUITE_P(Cases, AppOwnIpTest, ::testing::ValuesIn(IpCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The real interfaces: the same rules applied by Python to `ip -j link`.
TEST(AppNetworkIdentityMachineTest, ChoosesAsIpLinkListsTheInterfaces)
{
    if (!qeltest::HaveTool("ip") || !qeltest::HaveTool("python3"))
        GTEST_SKIP() << "no ip or python3";
    // The shell's single quotes enclose the Python program, so its own strings must keep to double
    // quotes. Addresses are compared as bytes, and the result is the maximum, a space and the
    // minimum in upper-case hex without colons, or an empty line when none is left.
    const char kScript[] =
        "ip -j link | python3 -c '"
        "import json,sys\n"
        "listed={\"00:00:00:00:00:00\",\"00:1c:42:00:00:08\",\"00:1c:42:00:00:09\","
        "\"00:50:56:c0:00:01\",\"00:50:56:c0:00:08\",\"00:76:62:00:00:00\","
        "\"02:00:54:55:4e:01\",\"02:00:00:00:00:00\",\"ff:ff:ff:ff:ff:ff\"}\n"
        "a=[l[\"address\"] for l in json.load(sys.stdin) if l.get(\"link_type\")!=\"loopback\" "
        "and len(l.get(\"address\",\"\").split(\":\"))==6]\n"
        "a=[x for x in a if x not in listed and not x.startswith(\"00:ff:\")]\n"
        "k=lambda x: bytes.fromhex(x.replace(\":\",\"\"))\n"
        "print((max(a,key=k)+\" \"+min(a,key=k)).replace(\":\",\"\").upper() if a else \"\")'";
    std::string expected = qeltest::RunTool(kScript);
    // Python's print ends its output with a newline, which would spoil the exact comparison below.
    while (!expected.empty() && expected.back() == '\n')
        expected.pop_back();
    ASSERT_TRUE(QelOsInitialize());
    // This test does not use the fixture, so it selects the real back end and does its own
    // initialising and uninitialising.
    QelNetworkUseVirtualBackEndForTesting(false);
    ASSERT_TRUE(QelNetworkInitialize());
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    char max[13] = "", min[13] = "";
    const bool found = FindMaxValUniqueMACAddr(max, sizeof(max), nullptr, allocator);
    EXPECT_EQ(found, FindMinValUniqueMACAddr(min, sizeof(min), nullptr, allocator));
    // Joined in the script's format; when nothing was found both sides must be empty.
    EXPECT_EQ(expected, found ? std::string(max) + " " + min : "");
    QelNetworkUninitialize();
    QelOsUninitialize();
}

} // namespace
