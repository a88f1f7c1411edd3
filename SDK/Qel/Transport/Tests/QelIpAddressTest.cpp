// IP address literals, formatting, classification, prefixes and NAT64
// synthesis; parsing and formatting checked against the C library's
// inet_pton/inet_ntop, with the documented differences.
#include "SDK/Qel/Transport/QelIpAddress.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "SDK/Qel/Transport/QelTransport.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelInit.h"

namespace
{

// Checks IP addresses from text to bytes and back, and what is built on them. Parse and Text are
// the common path: a literal becomes an address, the code under test works on it, and the result
// is compared as text or with the equality function. Tables pin down the edge cases, while two
// tests with seeded random input compare large numbers of literals and addresses with the C
// library. The later tests build prefixes and combine them with an IPv4 address into an IPv6 one.
// The fixture initialises the transport library around each of its tests.
class QelIpAddressTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelTransportInitialize()); }
    void TearDown() override { QelTransportUninitialize(); }
};

// Checks along the way that the returned length matches the text, which holds as long as the
// buffer is large enough. QEL_IPADDRESS_STRING_SIZE is meant to fit the longest form.
std::string Text(const QelIpAddress& address)
{
    char buffer[QEL_IPADDRESS_STRING_SIZE];
    size_t length = QelIpAddressAsStr(&address, buffer, sizeof(buffer));
    EXPECT_EQ(length, std::strlen(buffer));
    return buffer;
}

// A refused literal is reported with its text but does not end the test. The caller then gets an
// address of family 0, so later checks on it are likely to fail as well.
QelIpAddress Parse(const char* text)
{
    QelIpAddress address;
    EXPECT_NE(nullptr, QelIpAddressConstructCStr(&address, text)) << text;
    return address;
}

struct ParseCase
{
    const char* text;
    bool accepted;
    const char* formatted; // the text form of the result when accepted
};

TEST_F(QelIpAddressTest, ParsesTheLiteralFormsAndRefusesTheRest)
{
    const ParseCase cases[] = {
        {"1.2.3.4", true, "1.2.3.4"},
        {"001.002.003.004", true, "1.2.3.4"},
        {"010.0.0.1", true, "10.0.0.1"}, // leading zeros are decimal, not octal
        {"255.255.255.255", true, "255.255.255.255"},
        {"1.2.3.256", false, nullptr},
        {"1.2.3", false, nullptr},
        {"1.2.3.4.", false, nullptr},
        {"1.2.3.0004", false, nullptr},
        {"1..2.3", false, nullptr},
        {"", false, nullptr},
        {"::", true, "::"},
        {"::1", true, "::1"},
        {"1::", true, "1::"},
        {"1:2:3:4:5:6:7::", true, "1:2:3:4:5:6:7::"}, // the gap stands for one group
        {"::2:3:4:5:6:7:8", true, "::2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
        {"FE80::AbCd", true, "fe80::abcd"},
        {"1:2:3:4:5:6:7:8:9", false, nullptr},
        {"1::2::3", false, nullptr},
        {"12345::", false, nullptr},
        {"::12345", false, nullptr},
        {"::1:2:3:4:5:6:7:8", false, nullptr},
        {"1:2:3:4:5:6:7", false, nullptr},
        {":1:2:3:4:5:6:7", false, nullptr},
        {"1:2:3:4:5:6:7:", false, nullptr},
        {"1:::2", false, nullptr},
        {"::ffff:1.2.3.4", true, "::ffff:1.2.3.4"},
        {"::1.2.3.4", true, "::1.2.3.4"},
        {"1:2:3:4:5:6:1.2.3.4", true, "1:2:3:4:5:6:102:304"},
        {"1:2:3:4:5:1.2.3.4", false, nullptr},
        {"1:2:3:4:5:6:7:1.2.3.4", false, nullptr},
        {"::1.2.3", false, nullptr},
        {"::1.2.3.4.5", false, nullptr},
        {"fe80::1%eth0", false, nullptr},
        {"1.2.3.4 ", false, nullptr},
        {"host.example", false, nullptr},
    };
    for (const ParseCase& c : cases)
    {
        QelIpAddress address;
        QelIpAddress* result = QelIpAddressConstructCStr(&address, c.text);
        ASSERT_EQ(c.accepted, result != nullptr) << c.text;
        // A refused text must leave family 0. The address is not initialised before the call, so
        // the parser has to write that itself, and callers can recognise a failed parse by it.
        if (c.accepted)
            EXPECT_EQ(c.formatted, Text(address)) << c.text;
        else
            EXPECT_EQ(0, address.family) << c.text;
    }
}

TEST_F(QelIpAddressTest, LengthBoundedAndPrefixParsingReportWhereTheLiteralEnds)
{
    QelIpAddress address;
    const char* end = nullptr;
    const char* zoned = "fe80::1%eth0";
    ASSERT_NE(nullptr, QelIpAddressConstructCStrEnd(&address, zoned, std::strlen(zoned), &end));
    EXPECT_EQ(zoned + 7, end);
    EXPECT_EQ("fe80::1", Text(address));

    const char* withPort = "10.0.0.1:5060";
    ASSERT_NE(nullptr, QelIpAddressConstructCStrEnd(&address, withPort, 13, &end));
    EXPECT_EQ(withPort + 8, end);

    // Only the first length characters count.
    EXPECT_NE(nullptr, QelIpAddressConstructCStrLen(&address, "1.2.3.45", 7));
    EXPECT_EQ("1.2.3.4", Text(address));
    // Unlike the form that reports an end, this one needs all of the given length to be part of
    // the literal. With eight characters the 'x' is included and the text is refused, and the
    // family goes back to 0.
    EXPECT_EQ(nullptr, QelIpAddressConstructCStrLen(&address, "1.2.3.4x", 8));
    EXPECT_EQ(0, address.family);
    // Three characters cut "::1:2" to "::1", which is complete in itself. The parser must not look
    // at the colon that follows.
    EXPECT_NE(nullptr, QelIpAddressConstructCStrLen(&address, "::1:2", 3));
    EXPECT_EQ("::1", Text(address));
}

TEST_F(QelIpAddressTest, FormatsWithTheLongestFirstZeroRunCompressed)
{
    // In 1:0:2:0:0:3:0:0 the zero runs have lengths 1, 2 and 2, so the first run of two is
    // shortened and the others stay. A dotted tail is written when the first six groups are zero,
    // or five zeros and ffff. With 1 or a shifted ffff in their place the tail stays in hex, and
    // so does ::1, where the seventh group is zero too.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"1:0:2:3:4:5:6:7", "1::2:3:4:5:6:7"}, // a single zero group is compressed too
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},   // the first of equal runs
        {"1:0:2:0:0:3:0:0", "1:0:2::3:0:0"},   // a longer run wins
        {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
        {"0:0:0:0:0:0:0:0", "::"},
        {"0:0:0:0:0:ffff:102:304", "::ffff:1.2.3.4"},
        {"0:0:0:0:0:0:102:304", "::1.2.3.4"},
        {"0:0:0:0:0:1:102:304", "::1:102:304"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"0:0:0:0:ffff:0:102:304", "::ffff:0:102:304"},
        {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.out, Text(Parse(c.in))) << c.in;
}

TEST_F(QelIpAddressTest, TextIsCutToTheBufferAndTheFullLengthReturned)
{
    QelIpAddress address = Parse("2001:db8:1:2:3:4:5:6");
    char buffer[10];
    // Filled with a character other than zero, so that a missing terminator would show up in the
    // comparison.
    std::memset(buffer, 'x', sizeof(buffer));
    // The return value is the length of the whole text, 20 characters, and not what was written.
    // The buffer of 10 takes nine of them, "2001:db8:", and the terminator. A caller can detect a
    // cut text by comparing the result with the size.
    EXPECT_EQ(20u, QelIpAddressAsStr(&address, buffer, sizeof(buffer)));
    EXPECT_STREQ("2001:db8:", buffer);
    // A null buffer of size 0 is allowed and only measures the text.
    EXPECT_EQ(20u, QelIpAddressAsStr(&address, nullptr, 0));

    // The longest text fits the string form's buffer.
    QelIpAddress longest = Parse("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255");
    QelString s;
    QelStringConstructDefault(&s, QelMallocAllocatorGetDefault());
    ASSERT_TRUE(QelIpAddressAppendToString(&longest, &s));
    EXPECT_STREQ("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", QelStringGetCStr(&s));
    QelStringDestruct(&s);
}

// Random literals over the characters that matter, parsed by both sides.
// Documented difference: the C library refuses dotted parts with leading
// zeros ("010"), which are read as decimal here.
TEST_F(QelIpAddressTest, ParsingAgreesWithInetPton)
{
    // A fixed seed makes each run try the same texts, so a failure can be repeated.
    std::mt19937 random(20240611);
    // Repeated characters come up more often: 5 of the 19 are colons and 4 are zeros. That makes
    // gaps, empty groups and leading zeros common in the random texts.
    const char alphabet[] = "0000111229fF:::::..";
    int accepted = 0;
    for (int round = 0; round < 200000; ++round)
    {
        std::string text;
        size_t length = 1 + random() % 24;
        // sizeof counts the terminating zero of the string, and subtracting 1 keeps it out of the
        // draw.
        for (size_t i = 0; i < length; ++i)
            text += alphabet[random() % (sizeof(alphabet) - 1)];
        QelIpAddress address;
        bool ours = QelIpAddressConstructCStr(&address, text.c_str()) != nullptr;
        uint8_t theirs[16];
        bool v4 = inet_pton(AF_INET, text.c_str(), theirs) == 1;
        // IPv6 is tried only after IPv4 has failed, so theirs holds the bytes of the one that
        // succeeded.
        bool v6 = !v4 && inet_pton(AF_INET6, text.c_str(), theirs) == 1;
        bool leadingZero = false;
        for (size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '0' && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                (i == 0 || text[i - 1] == '.' || text[i - 1] == ':') &&
                text.find('.') != std::string::npos)
                leadingZero = true;
        // The exception is narrow: it covers only texts that are accepted here and refused by the
        // C library. A leading zero does not excuse a disagreement the other way round.
        if (leadingZero && ours && !v4 && !v6)
            continue;
        ASSERT_EQ(v4 || v6, ours) << text;
        if (!ours)
            continue;
        ++accepted;
        ASSERT_EQ(v4 ? QEL_IPADDRESSFAMILY_IPV4 : QEL_IPADDRESSFAMILY_IPV6, address.family) << text;
        // Both sides hold the bytes in network order. For IPv4 only the first four are compared,
        // since the rest are no part of the address.
        ASSERT_EQ(0, std::memcmp(theirs, address.octets, v4 ? 4 : 16)) << text;
    }
    // Random texts are mostly refused, so this makes sure that enough were accepted for the byte
    // comparison to mean something.
    EXPECT_GT(accepted, 1000);
}

// Random addresses rich in zero groups. Documented difference: a lone zero
// group is compressed here (the C library, as RFC 5952 recommends, keeps it).
TEST_F(QelIpAddressTest, FormattingAgreesWithInetNtop)
{
    std::mt19937 random(7);
    // Half of the entries are zero, which gives many runs of different lengths. 0xffff is there so
    // that the dotted form after five zero groups can come up as well.
    const uint16_t groups[] = {0, 0, 0, 0, 1, 0xffff, 0x102, 0xabcd};
    for (int round = 0; round < 100000; ++round)
    {
        uint8_t octets[16];
        int longestRun = 0;
        int run = 0;
        for (int g = 0; g < 8; ++g)
        {
            uint16_t value = groups[random() % 8];
            octets[2 * g] = static_cast<uint8_t>(value >> 8);
            octets[2 * g + 1] = static_cast<uint8_t>(value);
            // Tracks the longest run of zero groups. For 0, 0, 1, 0 the run goes 1, 2, 0, 1 and
            // the longest stays 2.
            run = value == 0 ? run + 1 : 0;
            longestRun = std::max(longestRun, run);
        }
        QelIpAddress address;
        QelIpAddressConstructV6FromOctets(&address, octets);
        std::string ours = Text(address);
        char theirs[INET6_ADDRSTRLEN];
        ASSERT_NE(nullptr, inet_ntop(AF_INET6, octets, theirs, sizeof(theirs)));
        // With no zero group, or with a run of two or more, both texts must be identical. When the
        // longest run is 1 the C library writes the zero out, so there it is only checked that the
        // text contains "::".
        if (longestRun != 1)
            ASSERT_EQ(theirs, ours);
        else
            ASSERT_NE(std::string::npos, ours.find("::")) << ours;
        // Either way the text reads back as the same address.
        QelIpAddress back = Parse(ours.c_str());
        ASSERT_TRUE(QelIpAddressEqual(&address, &back)) << ours;
    }
}

TEST_F(QelIpAddressTest, Classification)
{
    const struct
    {
        const char* text;
        bool unspecified, loopback, mapped, multicast, isPrivate, linkLocal;
    } cases[] = {
        {"0.0.0.0", true, false, false, false, false, false},
        {"::", true, false, false, false, false, false},
        {"127.0.0.1", false, true, false, false, false, false},
        {"127.255.0.9", false, true, false, false, false, false},
        {"::1", false, true, false, false, false, false},
        {"::2", false, false, false, false, false, false},
        {"::ffff:127.0.0.1", false, false, true, false, false, false},
        {"224.0.0.1", false, false, false, true, false, false},
        {"239.255.255.255", false, false, false, true, false, false},
        {"240.0.0.1", false, false, false, false, false, false},
        {"ff02::1", false, false, false, true, false, false},
        {"10.1.2.3", false, false, false, false, true, false},
        {"172.16.0.1", false, false, false, false, true, false},
        {"172.31.255.1", false, false, false, false, true, false},
        {"172.32.0.1", false, false, false, false, false, false},
        {"192.168.1.1", false, false, false, false, true, false},
        {"169.254.1.1", false, false, false, false, false, false},
        {"fe80::1", false, false, false, false, false, true},
        {"febf::1", false, false, false, false, false, true},
        {"fec0::1", false, false, false, false, false, false},
    };
    for (const auto& c : cases)
    {
        QelIpAddress a = Parse(c.text);
        EXPECT_EQ(c.unspecified, QelIpAddressIsUnspecified(&a)) << c.text;
        EXPECT_EQ(c.loopback, QelIpAddressIsLoopback(&a)) << c.text;
        EXPECT_EQ(c.mapped, QelIpAddressIsV4Mapped(&a)) << c.text;
        EXPECT_EQ(c.multicast, QelIpAddressIsMulticast(&a)) << c.text;
        EXPECT_EQ(c.isPrivate, QelIpAddressIsPrivate(&a)) << c.text;
        EXPECT_EQ(c.linkLocal, QelIpAddressIsLinkLocal(&a)) << c.text;
    }
}

TEST_F(QelIpAddressTest, EqualityIgnoresTheBytesBeyondTheFamily)
{
    QelIpAddress a = Parse("1.2.3.4");
    QelIpAddress b = Parse("1.2.3.4");
    // An IPv4 address uses the first four of the sixteen octets. The other twelve are given a
    // value here to show that they do not take part in the comparison.
    std::memset(b.octets + 4, 0x5a, 12);
    EXPECT_TRUE(QelIpAddressEqual(&a, &b));
    QelIpAddress mapped = Parse("::ffff:1.2.3.4");
    // The same IPv4 address in mapped form belongs to another family, and equality does not
    // convert between them.
    EXPECT_FALSE(QelIpAddressEqual(&a, &mapped));
    QelIpAddress c;
    QelIpAddressConstructCopy(&c, &b);
    EXPECT_TRUE(QelIpAddressEqual(&a, &c));
}

// A separate suite, because googletest does not allow TEST and TEST_F to share a suite name. The
// statement runs in a child process, which must end with the assertion text on its error output.
TEST(QelIpAddressDeathTest, AnotherFamilyIsABrokenInvariant)
{
    QelIpAddress broken = Parse("::1");
    broken.family = 99;
    // The pattern is a regular expression, so the bars of the || are escaped to be matched as
    // plain characters.
    EXPECT_DEATH(QelIpAddressIsUnspecified(&broken),
                 "af == QEL_IPADDRESSFAMILY_IPV4 \\|\\| af == QEL_IPADDRESSFAMILY_IPV6");
}

TEST_F(QelIpAddressTest, PrefixesAreShorterThanTheAddress)
{
    QelIpAddressPrefix prefix;
    QelIpAddressPrefixConstructDefault(&prefix);
    // A default prefix is ::/0.
    EXPECT_EQ("::", Text(prefix.prefix));
    EXPECT_EQ(0, QelIpAddressPrefixGetLength(&prefix));

    QelIpAddress v4 = Parse("10.1.2.3");
    QelIpAddress v6 = Parse("2001:db8::1");
    // The length must be at least 0 and less than the number of bits in the address, so the
    // largest are 31 for IPv4 and 127 for IPv6. A prefix that covers the full address is refused
    // with null.
    EXPECT_EQ(nullptr, QelIpAddressPrefixConstruct(&prefix, &v4, 32));
    EXPECT_EQ(nullptr, QelIpAddressPrefixConstruct(&prefix, &v4, -1));
    EXPECT_EQ(nullptr, QelIpAddressPrefixConstruct(&prefix, &v6, 128));
    ASSERT_NE(nullptr, QelIpAddressPrefixConstruct(&prefix, &v6, 127));
    ASSERT_NE(nullptr, QelIpAddressPrefixConstruct(&prefix, &v4, 31));
    // The bits beyond the length are kept.
    EXPECT_EQ("10.1.2.3", Text(*QelIpAddressPrefixGetPrefix(&prefix)));

    QelIpAddressPrefix other;
    QelIpAddressPrefixConstruct(&other, &v4, 30);
    // The address is the same and only the lengths differ, 31 against 30, which is enough to make
    // the prefixes unequal.
    EXPECT_FALSE(QelIpAddressPrefixEqual(&prefix, &other));
    QelIpAddressPrefixAssign(&other, &prefix);
    EXPECT_TRUE(QelIpAddressPrefixEqual(&prefix, &other));

    QelVector_QelIpAddressPrefix prefixes;
    QelVector_QelIpAddressPrefixConstructDefault(&prefixes, QelMallocAllocatorGetDefault());
    ASSERT_TRUE(QelVector_QelIpAddressPrefixPushBack(&prefixes, &prefix));
    ASSERT_TRUE(QelVector_QelIpAddressPrefixPushBack(&prefixes, &other));
    // Entry 1 was pushed from other, which has been equal to prefix since the assignment above.
    EXPECT_TRUE(QelIpAddressPrefixEqual(QelVector_QelIpAddressPrefixAt(&prefixes, 1), &prefix));
    QelVector_QelIpAddressPrefixDestruct(&prefixes);
}

// Builds a prefix from text. Bits past the length are kept, not masked off, and the refusal tests
// rely on that to place unwanted bytes behind a prefix.
QelIpAddressPrefix Prefix(const char* text, int32_t length)
{
    QelIpAddress address = Parse(text);
    QelIpAddressPrefix prefix;
    EXPECT_NE(nullptr, QelIpAddressPrefixConstruct(&prefix, &address, length));
    return prefix;
}

// RFC 6052 section 2.4: 192.0.2.33 under the six prefix lengths.
TEST_F(QelIpAddressTest, Nat64SynthesisFollowsTheRfc6052Table)
{
    const struct
    {
        const char* prefix;
        int32_t length;
        const char* expected;
    } table[] = {
        {"2001:db8::", 32, "2001:db8:c000:221::"},
        {"2001:db8:100::", 40, "2001:db8:1c0:2:21::"},
        {"2001:db8:122::", 48, "2001:db8:122:c000:2:2100::"},
        {"2001:db8:122:300::", 56, "2001:db8:122:3c0:0:221::"},
        {"2001:db8:122:344::", 64, "2001:db8:122:344:c0:2:2100:0"},
        {"2001:db8:122:344::", 96, "2001:db8:122:344::192.0.2.33"},
        {"64:ff9b::", 96, "64:ff9b::192.0.2.33"},
    };
    QelIpAddress v4 = Parse("192.0.2.33");
    for (const auto& row : table)
    {
        QelIpAddressPrefix prefix = Prefix(row.prefix, row.length);
        QelIpAddress synthesised;
        ASSERT_NE(nullptr, QelIpAddressConstructFromNat64Prefix(&synthesised, &v4, &prefix))
            << row.prefix << "/" << row.length;
        // The expected text is parsed and the addresses are compared, so a row may use a spelling,
        // such as a dotted tail, that the formatter would not produce.
        QelIpAddress expected = Parse(row.expected);
        EXPECT_TRUE(QelIpAddressEqual(&expected, &synthesised))
            << row.prefix << "/" << row.length << " gave " << Text(synthesised);
    }
    QelIpAddress synthesised;
    QelIpAddressPrefix wellKnown = Prefix("64:ff9b::", 96);
    ASSERT_NE(nullptr, QelIpAddressConstructFromNat64Prefix(&synthesised, &v4, &wellKnown));
    // The dotted form is not used in the output here, because the leading groups are not zero, so
    // the tail reads c000:221.
    EXPECT_EQ("64:ff9b::c000:221", Text(synthesised));
}

TEST_F(QelIpAddressTest, Nat64SynthesisRefusesUnsuitablePrefixes)
{
    QelIpAddress v4 = Parse("192.0.2.33");
    QelIpAddress synthesised;
    // 72 is a valid prefix length in general but not one of the six that have a place for the IPv4
    // address.
    QelIpAddressPrefix wrongLength = Prefix("2001:db8::", 72);
    EXPECT_EQ(nullptr, QelIpAddressConstructFromNat64Prefix(&synthesised, &v4, &wrongLength));
    QelIpAddressPrefix uOctet = Prefix("2001:db8:0:0:ff::", 64); // byte 8 is not zero
    EXPECT_EQ(nullptr, QelIpAddressConstructFromNat64Prefix(&synthesised, &v4, &uOctet));
    // With /96 the IPv4 address goes into bytes 12 to 15, and the final 1 of this prefix already
    // sits in byte 15. The function refuses instead of overwriting it.
    QelIpAddressPrefix busy = Prefix("2001:db8::1", 96); // the IPv4 bytes are taken
    EXPECT_EQ(nullptr, QelIpAddressConstructFromNat64Prefix(&synthesised, &v4, &busy));
    // The prefix itself has to be IPv6. An IPv4 one is refused.
    QelIpAddressPrefix v4Prefix = Prefix("10.0.0.0", 8);
    EXPECT_EQ(nullptr, QelIpAddressConstructFromNat64Prefix(&synthesised, &v4, &v4Prefix));
    // The prefix is one that works in the table test, so the refusal below must come from the
    // address, which has to be IPv4.
    QelIpAddressPrefix good = Prefix("64:ff9b::", 96);
    QelIpAddress v6 = Parse("::1");
    EXPECT_EQ(nullptr, QelIpAddressConstructFromNat64Prefix(&synthesised, &v6, &good));
}

} // namespace
