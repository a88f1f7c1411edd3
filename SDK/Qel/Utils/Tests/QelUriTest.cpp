/*
 * Tests the URI type by parsing text, writing it back, comparing, hashing, ordering and editing. A
 * table of cases is parsed and checked part by part and in its written form, which can be shorter
 * than the input. Further tests cover the length limit, the rules for upper and lower case, and
 * the cached address text that the setters must keep up to date. Successfully built URIs are
 * destructed by the test that made them, while the fixture brings the Qel OS layer up and down
 * around each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "SDK/Qel/Os/QelInit.h"
#include "QelUri.h"

namespace
{
class UriTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelOsInitialize()); }
    void TearDown() override { QelOsUninitialize(); }

    // Copies the characters into a standard string before the Qel string that holds them is
    // destructed.
    std::string Text(const QelUri* uri)
    {
        QelString s;
        QelStringConstructDefault(&s, QelMallocAllocatorGet());
        QelUriAsString(uri, &s);
        std::string out = QelStringGetCStr(&s);
        QelStringDestruct(&s);
        return out;
    }
    QelAllocator* alloc() { return QelMallocAllocatorGet(); }
};

// One row of the parse table. A port of 0 stands for none given or none readable, and written
// differs from text where the parser drops something.
struct Parsed
{
    const char* text;
    const char* scheme;
    const char* user; // NULL: none
    const char* host;
    uint32_t port;
    std::vector<std::pair<std::string, std::string>> params;
    const char* written; // the text form
};
} // namespace

TEST_F(UriTest, ParsesAndWritesBack)
{
    // The first colon ends the scheme, and colons inside brackets belong to the host. A port is
    // read up to the first character that is no digit, so "12x" gives 12 and "c" gives 0, which is
    // not written back. A parameter without an equals sign is dropped; otherwise the first one
    // splits it, so "d=e=f" has the value "e=f". Repeated names and empty values are kept.
    const Parsed cases[] = {
        {"ravu:u1@h1:5060;transport=tls",
         "ravu",
         "u1",
         "h1",
         5060,
         {{"transport", "tls"}},
         "ravu:u1@h1:5060;transport=tls"},
        {"vize:h1", "vize", nullptr, "h1", 0, {}, "vize:h1"},
        {"a:b:c", "a", nullptr, "b", 0, {}, "a:b"},
        {"x:[fe80::1]:5000", "x", nullptr, "[fe80::1]", 5000, {}, "x:[fe80::1]:5000"},
        {"ravu:alice@[2001:db8::7]:5061;transport=tcp",
         "ravu",
         "alice",
         "[2001:db8::7]",
         5061,
         {{"transport", "tcp"}},
         "ravu:alice@[2001:db8::7]:5061;transport=tcp"},
        {"x:[fe80::1]", "x", nullptr, "[fe80::1]", 0, {}, "x:[fe80::1]"},
        {"s:h;a;b=c;d=e=f", "s", nullptr, "h", 0, {{"b", "c"}, {"d", "e=f"}}, "s:h;b=c;d=e=f"},
        {"s:h;t=1;t=2;e=",
         "s",
         nullptr,
         "h",
         0,
         {{"t", "1"}, {"t", "2"}, {"e", ""}},
         "s:h;t=1;t=2;e="},
        {"s:", "s", nullptr, "", 0, {}, "s:"},
        {"s:u@h:12x;transport=udp",
         "s",
         "u",
         "h",
         12,
         {{"transport", "udp"}},
         "s:u@h:12;transport=udp"},
    };
    for (const Parsed& c : cases)
    {
        SCOPED_TRACE(c.text);
        QelUri uri;
        ASSERT_EQ(QelUriConstructCStr(&uri, c.text, alloc()), &uri);
        EXPECT_STREQ(QelUriGetScheme(&uri), c.scheme);
        if (c.user)
            EXPECT_STREQ(QelUriGetName(&uri), c.user);
        else
            EXPECT_EQ(QelUriGetName(&uri), nullptr);
        EXPECT_STREQ(QelUriGetHost(&uri), c.host);
        EXPECT_EQ(QelUriGetPort(&uri), c.port);
        ASSERT_EQ(QelUriGetNumParameters(&uri), c.params.size());
        for (size_t i = 0; i < c.params.size(); ++i)
        {
            EXPECT_EQ(QelUriGetParameterNameAt(&uri, i), c.params[i].first);
            EXPECT_EQ(QelUriGetParameterValueAt(&uri, i), c.params[i].second);
        }
        EXPECT_EQ(Text(&uri), c.written);
        char small[8];
        // The return value is the full length even when the buffer is too small, so a caller can
        // detect truncation. "s:u@h:12;transport=udp" returns 22 and leaves "s:u@h:1", seven
        // characters plus the terminator.
        EXPECT_EQ(QelUriAsStr(&uri, small, sizeof small), strlen(c.written));
        EXPECT_EQ(std::string(small), std::string(c.written).substr(0, 7));
        QelUriDestruct(&uri);
    }
}

TEST_F(UriTest, RefusesBadTextAndTheLengthLimit)
{
    // The same struct serves several attempts: it is destructed after a success, and simply reused
    // after a null result.
    QelUri uri;
    EXPECT_EQ(QelUriConstructCStr(&uri, "no colon here", alloc()), nullptr);
    EXPECT_EQ(QelUriConstructCStr(&uri, "", alloc()), nullptr);

    const std::string head = "ravu:u@";
    // Seven characters of head and 248 of host make exactly 255, the longest text accepted. One
    // more is refused, both from a C string and, further down, from a Qel string.
    std::string text255 = head + std::string(255 - head.size(), 'h');
    ASSERT_EQ(text255.size(), 255u);
    ASSERT_EQ(QelUriConstructCStr(&uri, text255.c_str(), alloc()), &uri);
    EXPECT_EQ(QelStringGetLength(QelUriGetHostStr(&uri)), 255 - head.size());
    QelUriDestruct(&uri);
    EXPECT_EQ(QelUriConstructCStr(&uri, (text255 + "h").c_str(), alloc()), nullptr);

    QelString s;
    QelStringConstructCStr(&s, text255.c_str(), alloc());
    ASSERT_EQ(QelUriConstructStr(&uri, &s, alloc()), &uri);
    QelUriDestruct(&uri);
    QelStringAppendChar(&s, 'h');
    EXPECT_EQ(QelUriConstructStr(&uri, &s, alloc()), nullptr);
    QelStringDestruct(&s);
}

TEST_F(UriTest, ComparisonCaseRulesAndHashing)
{
    struct
    {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"RAVU:u@H1:1", "ravu:u@h1:1", true},
        {"ravu:U@h1:1", "ravu:u@h1:1", false},
        {"ravu:u@h1:1;transport=TLS", "ravu:u@h1:1;transport=tls", false},
        {"ravu:u@h1:1;transport=tls", "ravu:u@h1:1;Transport=tls", false},
        {"ravu:u@h1:1", "ravu:u@h1:2", false},
        {"ravu:u@h1:1;a=1;b=2", "ravu:u@h1:1;b=2;a=1", false},
        {"vize:u@Example.COM:5060;transport=tcp", "Vize:u@example.com:5060;transport=tcp", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        QelUri a, b;
        ASSERT_NE(QelUriConstructCStr(&a, c.a, alloc()), nullptr);
        ASSERT_NE(QelUriConstructCStr(&b, c.b, alloc()), nullptr);
        EXPECT_EQ(QelUriEqual(&a, &b), c.equal);
        EXPECT_EQ(QelUriEqual(&b, &a), c.equal);
        if (c.equal)
        {
            EXPECT_EQ(QelUriHash(&a), QelUriHash(&b)); // same bucket in URI-keyed maps
            EXPECT_FALSE(QelUriLess(&a, &b));
            EXPECT_FALSE(QelUriLess(&b, &a));
        }
        else
        {
            // Exactly one direction may be true for unequal URIs; if both or neither were, a
            // sorted container would misplace or merge them.
            EXPECT_NE(QelUriLess(&a, &b), QelUriLess(&b, &a)); // a strict order
        }
        QelUriDestruct(&a);
        QelUriDestruct(&b);
    }

    // Order: scheme, user, host, port, then parameters (a prefix list first).
    const char* ordered[] = {"a:u@h:1", "a:u@h:1;p=1", "a:u@h:1;p=2", "a:u@h:2",
                             "a:u@i:0", "a:v@a:0",     "b:a@a:0"};
    for (size_t i = 0; i + 1 < sizeof ordered / sizeof ordered[0]; ++i)
    {
        QelUri a, b;
        QelUriConstructCStr(&a, ordered[i], alloc());
        QelUriConstructCStr(&b, ordered[i + 1], alloc());
        EXPECT_TRUE(QelUriLess(&a, &b)) << ordered[i];
        EXPECT_FALSE(QelUriLess(&b, &a)) << ordered[i];
        QelUriDestruct(&a);
        QelUriDestruct(&b);
    }
}

TEST_F(UriTest, BuildersAccessorsAndTheAddressCache)
{
    QelUri uri;
    ASSERT_EQ(QelUriConstructRavu(&uri, "bob", "10.0.0.1", 5060, "tls", alloc()), &uri);
    EXPECT_EQ(Text(&uri), "ravu:bob@10.0.0.1:5060;transport=tls");
    EXPECT_STREQ(QelUriGetTransportParam(&uri), "tls");
    EXPECT_EQ(QelUriGetParameter(&uri, "missing"), nullptr);
    EXPECT_STREQ(QelUriGetAddress(&uri), "10.0.0.1:5060");

    // The address text was built and cached by the call above, so each setter that changes host or
    // port has to invalidate it, or the old text would come back.
    QelUriSetHost(&uri, "10.0.0.2");
    EXPECT_STREQ(QelUriGetAddress(&uri), "10.0.0.2:5060");
    QelUriSetPort(&uri, 0);
    EXPECT_STREQ(QelUriGetAddress(&uri), "10.0.0.2:0"); // the port is always written
    QelUriSetName(&uri, nullptr);
    EXPECT_EQ(QelUriGetName(&uri), nullptr);
    EXPECT_STREQ(QelUriGetAddress(&uri), "10.0.0.2:0");

    char buffer[64];
    // Unlike the address, the authority leaves out a port of 0, and without a user there is no at
    // sign either; the 8 is the length without the terminator.
    EXPECT_EQ(QelUriGetAuthority(&uri, buffer, sizeof buffer), 8u);
    EXPECT_STREQ(buffer, "10.0.0.2");
    QelUriSetName(&uri, "carol");
    QelUriSetPort(&uri, 7);
    QelString s;
    QelStringConstructCStr(&s, "junk", alloc());
    // The previous content "junk" is replaced here, whereas the append call below keeps the ">"
    // that is already in the string.
    EXPECT_STREQ(QelStringGetCStr(QelUriGetAuthorityStr(&uri, &s)), "carol@10.0.0.2:7");
    QelStringAssignCStr(&s, ">");
    EXPECT_TRUE(QelUriAppendToString(&uri, &s));
    EXPECT_STREQ(QelStringGetCStr(&s), ">ravu:carol@10.0.0.2:7;transport=tls");
    QelStringDestruct(&s);

    // Two parameters of one name are both kept; the getter finds the first.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(QelUriAddParameter(&uri, "transport", std::to_string(i).c_str()));
    EXPECT_EQ(QelUriGetNumParameters(&uri), 6u);
    EXPECT_STREQ(QelUriGetTransportParam(&uri), "tls");

    QelUri copy;
    ASSERT_EQ(QelUriConstructCopy(&copy, &uri), &copy);
    EXPECT_FALSE(copy.addressValid); // not valid in the source after SetPort
    QelUriDestruct(&copy);
    // Fills the cache in the source, so that the second copy takes over a valid address along with
    // the other parts.
    QelUriGetAddress(&uri);
    ASSERT_EQ(QelUriConstructCopy(&copy, &uri), &copy);
    EXPECT_TRUE(QelUriEqual(&copy, &uri));
    EXPECT_TRUE(copy.addressValid);
    EXPECT_STREQ(QelUriGetAddress(&copy), "10.0.0.2:7");

    QelUri other;
    ASSERT_NE(QelUriConstructVize(&other, nullptr, "h", 1, "udp", alloc()), nullptr);
    EXPECT_EQ(Text(&other), "vize:h:1;transport=udp");
    ASSERT_EQ(QelUriAssign(&other, &uri), &other);
    EXPECT_TRUE(QelUriEqual(&other, &uri));
    QelUriClearParameters(&other);
    EXPECT_EQ(QelUriGetNumParameters(&other), 0u);
    // Also shows that the assignment made a separate parameter list: had clearing it emptied the
    // source too, the two would still be equal.
    EXPECT_FALSE(QelUriEqual(&other, &uri));

    QelUriDestruct(&other);
    QelUriDestruct(&copy);
    QelUriDestruct(&uri);
}
