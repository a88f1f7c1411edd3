// Socket addresses: the accepted and refused text forms, text output,
// comparison, system records used with real sockets, scopes, and the list.
#include "SDK/Qel/Transport/QelSocketAddress.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SDK/Qel/Transport/QelTransport.h"

#include <cstring>
#include <string>

#include "QelTransportTestSupport.h"
#include "SDK/Qel/Os/QelAllocator.h"

namespace
{

// Takes socket addresses from text to their parsed form, on to the system's sockaddr records and
// back, and checks what is kept or refused at each stage. Parse and Text are the shortcuts between
// literals and addresses that the tests share. Most tests work purely in memory, while the two
// that bind real sockets return early unless they can run in a network namespace. The size given
// to QelSocketAddressGetSockaddr is both the room on input and the record's size on output, so it
// is set back to the full storage before a record is filled again.
class QelSocketAddressTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelTransportInitialize()); }
    void TearDown() override { QelTransportUninitialize(); }
};

// The result is a std::string copied from the local buffer, so it stays valid after the return.
std::string Text(const QelSocketAddress& address)
{
    char buffer[QEL_SOCKETADDRESS_STRING_SIZE];
    QelSocketAddressAsStr(&address, buffer, sizeof(buffer));
    return buffer;
}

// Meant for literals that must parse. It uses EXPECT because ASSERT needs a void function, so a
// bad literal is reported but the caller still goes on with the address.
QelSocketAddress Parse(const char* text)
{
    QelSocketAddress address;
    EXPECT_NE(nullptr, QelSocketAddressConstructCStr(&address, text)) << text;
    return address;
}

TEST_F(QelSocketAddressTest, AcceptsExactlyTheTextForms)
{
    // Each row gives a text, whether it parses, how it prints and its scope. A numeric scope is
    // read up to the first non-digit, so "12abc" gives 12 and "eth0" gives 0. The two long rows
    // mark the limit: 31 characters after the percent sign are accepted, 32 are refused. A bare
    // IPv6 address needs the space form, since a colon before the port would look like part of the
    // address.
    const struct
    {
        const char* text;
        bool accepted;
        const char* formatted;
        uint32_t scope;
    } cases[] = {
        {"10.0.0.1:5060", true, "10.0.0.1:5060", 0},
        {"10.0.0.1 5060", true, "10.0.0.1:5060", 0},
        {"[2001:db8::1]:443", true, "[2001:db8::1]:443", 0},
        {"[fe80::1%4]:443", true, "[fe80::1]:443", 4},
        {"[fe80::1%eth0]:80", true, "[fe80::1]:80", 0}, // no leading digits
        {"[fe80::1%12abc]:80", true, "[fe80::1]:80", 12},
        {"[fe80::1%1234567890123456789012345678901]:80", true, "[fe80::1]:80", 0xFFFFFFFFu},
        {"[fe80::1%12345678901234567890123456789012]:80", false, nullptr, 0},
        {"[1.2.3.4]:9", true, "1.2.3.4:9", 0},
        {"::1 80", true, "[::1]:80", 0},
        {"10.0.0.1:00080", true, "10.0.0.1:80", 0},
        {"10.0.0.1:0", true, "10.0.0.1:0", 0},
        {"10.0.0.1:65535", true, "10.0.0.1:65535", 0},
        {"10.0.0.1:65536", false, nullptr, 0},
        {"10.0.0.1:70000", false, nullptr, 0},
        {"10.0.0.1:99999999999999999999", false, nullptr, 0},
        {"10.0.0.1", false, nullptr, 0},
        {"10.0.0.1:", false, nullptr, 0},
        {"10.0.0.1: 80", false, nullptr, 0},
        {"10.0.0.1-80", false, nullptr, 0},
        {"10.0.0.1:80x", false, nullptr, 0},
        {"[2001:db8::1]443", false, nullptr, 0},
        {"[2001:db8::1:443", false, nullptr, 0},
        {"[fe80::1%4:443", false, nullptr, 0},
        {"2001:db8::1:443", false, nullptr, 0}, // the port reads as a group
        {"[]:80", false, nullptr, 0},
        {"example.com:80", false, nullptr, 0},
        {"", false, nullptr, 0},
    };
    for (const auto& c : cases)
    {
        QelSocketAddress address;
        bool ok = QelSocketAddressConstructCStr(&address, c.text) != nullptr;
        ASSERT_EQ(c.accepted, ok) << c.text;
        if (!ok)
            continue;
        EXPECT_EQ(c.formatted, Text(address)) << c.text;
        // 0xFFFFFFFF marks the row whose scope digits exceed 32 bits; acceptance and text are
        // checked there, but not the scope value.
        if (c.scope != 0xFFFFFFFFu)
        {
            EXPECT_EQ(c.scope, QelSocketAddressGetScopeId(&address)) << c.text;
        }
    }
}

TEST_F(QelSocketAddressTest, LengthBoundedParsingUsesExactlyThatLength)
{
    QelSocketAddress address;
    const char* text = "10.0.0.1:80xyz";
    ASSERT_NE(nullptr, QelSocketAddressConstructCStrLen(&address, text, 11));
    EXPECT_EQ(80, QelSocketAddressGetPort(&address));
    // With 14 the trailing letters belong to the input, and a port followed by letters is refused.
    EXPECT_EQ(nullptr, QelSocketAddressConstructCStrLen(&address, text, 14));
    EXPECT_EQ(nullptr, QelSocketAddressConstructCStrLen(&address, text, 9)); // "10.0.0.1:"
    EXPECT_EQ(nullptr, QelSocketAddressConstructCStrLen(&address, text, 0));
    // The port stops at the length even when digits follow.
    ASSERT_NE(nullptr, QelSocketAddressConstructCStrLen(&address, "10.0.0.1:12345", 12));
    EXPECT_EQ(123, QelSocketAddressGetPort(&address));

    const char* end = nullptr;
    // This form tolerates trailing text and reports where parsing stopped, here at the "x".
    ASSERT_NE(nullptr, QelSocketAddressConstructCStrEnd(&address, text, 14, &end));
    EXPECT_EQ(text + 11, end);
}

TEST_F(QelSocketAddressTest, TextOmitsTheScopeAndIsCutLikeSnprintf)
{
    QelSocketAddress address = Parse("[fe80::1%4]:443");
    char small[5];
    // The return value is the full length, 13, even though the buffer holds just four characters
    // and the terminator. A caller can detect a cut by comparing it with the buffer size.
    EXPECT_EQ(std::strlen("[fe80::1]:443"), QelSocketAddressAsStr(&address, small, sizeof(small)));
    EXPECT_STREQ("[fe8", small);

    QelString s;
    QelStringConstructCStr(&s, "to ", QelMallocAllocatorGetDefault());
    ASSERT_TRUE(QelSocketAddressAppendToString(&address, &s));
    EXPECT_STREQ("to [fe80::1]:443", QelStringGetCStr(&s));
    QelStringDestruct(&s);
}

TEST_F(QelSocketAddressTest, EqualityIgnoresTheScopeUnlessAsked)
{
    QelSocketAddress a = Parse("[fe80::1%4]:443");
    QelSocketAddress b = Parse("[fe80::1%5]:443");
    EXPECT_TRUE(QelSocketAddressEqual(&a, &b));
    EXPECT_FALSE(QelSocketAddressEqualWithScope(&a, &b));
    // Giving b the scope of a removes the one difference between them.
    QelSocketAddressSetScopeId(&b, 4);
    EXPECT_TRUE(QelSocketAddressEqualWithScope(&a, &b));
    QelSocketAddress other;
    QelSocketAddressConstructCopyWithPort(&other, &a, 444);
    EXPECT_FALSE(QelSocketAddressEqual(&a, &other));
    // The order does not look at the port: 443 and 444 are unequal, yet neither is less. "Neither
    // is less" must therefore not be taken as equality.
    EXPECT_FALSE(QelSocketAddressLess(&a, &other));
    EXPECT_FALSE(QelSocketAddressLess(&other, &a));
    QelSocketAddress v4 = Parse("1.2.3.4:443");
    EXPECT_FALSE(QelSocketAddressEqual(&a, &v4));
}

TEST_F(QelSocketAddressTest, SystemRecordsHaveTheFamilysSize)
{
    struct sockaddr_storage storage;
    auto* record = reinterpret_cast<struct sockaddr*>(&storage);
    QelSocketAddress v4 = Parse("192.0.2.1:5060");
    // One byte short of the 16 that an IPv4 record takes, so the call must refuse instead of
    // writing a partial record.
    socklen_t size = 15;
    EXPECT_EQ(nullptr, QelSocketAddressGetSockaddr(&v4, record, &size));
    size = sizeof(storage);
    ASSERT_EQ(record, QelSocketAddressGetSockaddr(&v4, record, &size));
    // The size shrinks from the whole storage to the family's own record, which is the length that
    // bind and connect expect.
    EXPECT_EQ(16u, size);
    auto* in = reinterpret_cast<struct sockaddr_in*>(record);
    EXPECT_EQ(AF_INET, in->sin_family);
    EXPECT_EQ(htons(5060), in->sin_port);

    QelSocketAddress v6 = Parse("[2001:db8::1%7]:443");
    // Room enough for IPv4 but not for the 28 bytes of an IPv6 record.
    size = 16;
    EXPECT_EQ(nullptr, QelSocketAddressGetSockaddr(&v6, record, &size));
    size = sizeof(storage);
    ASSERT_EQ(record, QelSocketAddressGetSockaddr(&v6, record, &size));
    EXPECT_EQ(28u, size);
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(record);
    EXPECT_EQ(AF_INET6, in6->sin6_family);
    EXPECT_EQ(htons(443), in6->sin6_port);
    EXPECT_EQ(7u, in6->sin6_scope_id);
    // The storage held an IPv4 record before, so the flow field is zero only if the call writes
    // it.
    EXPECT_EQ(0u, in6->sin6_flowinfo);

    QelSocketAddress back;
    ASSERT_NE(nullptr, QelSocketAddressConstructFromSockaddr(&back, record));
    EXPECT_TRUE(QelSocketAddressEqualWithScope(&v6, &back));

    // Only the family differs from a valid address, and the size still allows 28 bytes, so the
    // refusal comes from the family alone.
    QelSocketAddress broken = v6;
    broken.ipAddress.family = AF_UNIX;
    EXPECT_EQ(nullptr, QelSocketAddressGetSockaddr(&broken, record, &size));
    // The reverse direction gets the same treatment: the record's family is replaced and nothing
    // else in it.
    storage.ss_family = AF_UNIX;
    EXPECT_EQ(nullptr, QelSocketAddressAssignFromSockaddr(&back, record));
}

// Bind a listener and connect to it through the records on both loopbacks.
TEST_F(QelSocketAddressTest, RecordsBindAndConnectOnLoopback)
{
    if (!qeltest::InNetworkNamespace())
        return;
    for (const char* text : {"127.0.0.1:0", "[::1]:0"})
    {
        QelSocketAddress address = Parse(text);
        struct sockaddr_storage storage;
        socklen_t size = sizeof(storage);
        auto* record = reinterpret_cast<struct sockaddr*>(&storage);
        ASSERT_NE(nullptr, QelSocketAddressGetSockaddr(&address, record, &size));
        int listener = socket(address.ipAddress.family, SOCK_STREAM, 0);
        ASSERT_EQ(0, bind(listener, record, size)) << text;
        ASSERT_EQ(0, listen(listener, 1));
        // The earlier call reduced the size to the family's length; getsockname needs the room
        // available again.
        size = sizeof(storage);
        ASSERT_EQ(0, getsockname(listener, record, &size));
        QelSocketAddress bound;
        ASSERT_NE(nullptr, QelSocketAddressConstructFromSockaddr(&bound, record));
        EXPECT_NE(0, QelSocketAddressGetPort(&bound));
        // Binding to port 0 changes the port and leaves the IP address as it was given.
        EXPECT_TRUE(QelIpAddressEqual(&address.ipAddress, &bound.ipAddress));

        size = sizeof(storage);
        ASSERT_NE(nullptr, QelSocketAddressGetSockaddr(&bound, record, &size));
        int client = socket(address.ipAddress.family, SOCK_STREAM, 0);
        // The kernel completes the handshake through the listen backlog, so the blocking connect
        // succeeds without an accept.
        EXPECT_EQ(0, connect(client, record, size)) << text;
        close(client);
        close(listener);
    }
}

// A link-local address is only reachable with its interface's scope.
TEST_F(QelSocketAddressTest, LinkLocalBindNeedsTheScope)
{
    if (!qeltest::InNetworkNamespace())
        return;
    // Both ends must be up for the link to work. The nodad option skips duplicate address
    // detection, during which the new address could not yet be bound.
    qeltest::Run("ip link add v0 type veth peer name v1 && ip link set v0 up && "
                 "ip link set v1 up && ip addr add fe80::1/64 dev v0 nodad");
    // The kernel assigns the index, so the scoped text has to be built at run time.
    unsigned index = if_nametoindex("v0");
    ASSERT_NE(0u, index);
    std::string text = "[fe80::1%" + std::to_string(index) + "]:0";
    QelSocketAddress scoped = Parse(text.c_str());
    QelSocketAddress unscoped = Parse("[fe80::1]:0");
    for (const QelSocketAddress* address : {&unscoped, &scoped})
    {
        struct sockaddr_storage storage;
        socklen_t size = sizeof(storage);
        auto* record = reinterpret_cast<struct sockaddr*>(&storage);
        ASSERT_NE(nullptr, QelSocketAddressGetSockaddr(address, record, &size));
        int s = socket(AF_INET6, SOCK_DGRAM, 0);
        // Linux refuses to bind a link-local address with scope 0, because the same address may
        // exist on several links.
        int result = bind(s, record, size);
        if (address == &scoped)
        {
            EXPECT_EQ(0, result);
            size = sizeof(storage);
            getsockname(s, record, &size);
            QelSocketAddress bound;
            QelSocketAddressConstructFromSockaddr(&bound, record);
            EXPECT_EQ(index, QelSocketAddressGetScopeId(&bound));
        }
        else
            EXPECT_NE(0, result);
        close(s);
    }
}

TEST_F(QelSocketAddressTest, ListGrowsByDoublingAndCopies)
{
    QelSocketAddressList list;
    QelSocketAddressListConstructDefault(&list, QelMallocAllocatorGetDefault());
    EXPECT_EQ(0u, QelSocketAddressListGetSize(&list));
    // Capacity goes 2, 2, 4, 4, 8 for the five inserts: it starts at two and doubles when an
    // insert finds the list full.
    for (uint16_t port = 1; port <= 5; ++port)
    {
        QelSocketAddress address = Parse("10.0.0.1:0");
        QelSocketAddressSetPort(&address, port);
        // The address is a local of the loop body, so the list has to hold its own copy; element 3
        // is later read back with port 4.
        ASSERT_TRUE(QelSocketAddressListInsert(&list, &address));
        size_t capacity = static_cast<size_t>(list.capacityEnd - list.first);
        EXPECT_EQ(port <= 2 ? 2u : port <= 4 ? 4u : 8u, capacity);
    }
    QelSocketAddressList copy;
    ASSERT_NE(nullptr, QelSocketAddressListConstructCopy(&copy, &list));
    ASSERT_EQ(5u, QelSocketAddressListGetSize(&copy));
    EXPECT_EQ(4, QelSocketAddressGetPort(QelSocketAddressListGetElemConst(&copy, 3)));
    QelSocketAddressListClear(&list);
    EXPECT_EQ(0u, QelSocketAddressListGetSize(&list));
    // Clearing drops the elements but keeps the storage, so the room for eight remains.
    EXPECT_EQ(8, list.capacityEnd - list.first);
    QelSocketAddressListDestruct(&list);
    QelSocketAddressListDestruct(&copy);
}

} // namespace
