// TLS data on transport addresses: the address slots, the setters and their
// refusals, host names taken from address texts, base64 keys.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "QelCsTlsTestSupport.h"

namespace
{

using qeltest::Data;
using qeltest::Str;
using qeltest::TestAddress;
using qeltest::Text;
using qeltest::TlsOverTcp;

// Pairs the library's start and stop around each test. A failed ASSERT in SetUp skips the test
// body, but gtest still runs TearDown.
class QelCsTlsTransportAddressTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelCsTlsInitialize()); }
    void TearDown() override { QelCsTlsUninitialize(); }
};

// One address text feeds two places: the host part becomes destHostName, and host plus port become
// the inner TCP address. A text without a port gives inner port 0, and the brackets of an IPv6
// literal stay in the host name.
TEST_F(QelCsTlsTransportAddressTest, HostNameFromText)
{
    TlsOverTcp tls;
    const struct
    {
        const char* text;
        const char* host;
        const char* inner;
    } cases[] = {
        {"127.0.0.1:443", "127.0.0.1", "127.0.0.1:443"},
        {"[::1]:443", "[::1]", "[::1]:443"},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1:0"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        TestAddress a(tls.t, c.text);
        ASSERT_NE(nullptr, Data(a));
        EXPECT_EQ(c.host, Text(Data(a)->destHostName));
        // Deriving a host name from the text does not switch the check on; that takes a call to
        // EnableVerifyHostName.
        EXPECT_EQ(0, Data(a)->verifyHostName);
        char text[QEL_SOCKETADDRESS_STRING_SIZE];
        QelTransportAddressGetAddressAsStr(a.get(), text, sizeof(text));
        EXPECT_STREQ(c.inner, text);
        // The inner address belongs to the TCP transport below, so the TLS layer can hand it down
        // as it is.
        EXPECT_EQ(tls.tcp.t, Data(a)->innerAddress.transport);
    }
}

// Sets each option to a value that differs from its default, so that a member forgotten in the
// copy shows up as an empty text, a zero length or a zero flag.
TEST_F(QelCsTlsTransportAddressTest, CopyKeepsEverySetting)
{
    TlsOverTcp tls;
    TestAddress a(tls.t, "127.0.0.1:443");
    ASSERT_TRUE(QelCsTlsTransportAddressSetTlsInfo(a.get(), &Str("c.pem"), &Str("k.pem"),
                                                   &Str("pw"), &Str("ca.pem"), 1, 1));
    QelCsTlsTransportAddressSetTlsVersions(a.get(), 1);
    ASSERT_TRUE(QelCsTlsTransportAddressSetTlsCipherList(a.get(), &Str("HIGH")));
    ASSERT_TRUE(QelCsTlsTransportAddressSetTlsPreSharedKey(a.get(), &Str("AQIDBA=="), &Str("id"),
                                                           &Str("hint")));
    // Comes last among the setters on purpose: naming a destination host clears this flag, as
    // HostNameCheckFollowsTheLastCall shows.
    QelCsTlsTransportAddressEnableVerifyHostName(a.get());
    QelTransportAddress copy;
    ASSERT_NE(nullptr, QelTransportAddressConstructCopy(&copy, a.get()));
    auto* d = static_cast<QelCsTlsTransportAddress*>(QelTransportAddressGetPlugInData(&copy));
    ASSERT_NE(nullptr, d);
    // The copy must have plug-in data of its own; with a shared pointer the comparisons below
    // would pass without anything having been copied.
    ASSERT_NE(Data(a), d);
    EXPECT_EQ("c.pem", Text(d->certificateFile));
    EXPECT_EQ("k.pem", Text(d->privateKeyFile));
    EXPECT_EQ("pw", Text(d->privateKeyPassword));
    EXPECT_EQ("ca.pem", Text(d->authorityListFile));
    EXPECT_EQ("HIGH", Text(d->cipherList));
    EXPECT_EQ("id", Text(d->pskIdentity));
    EXPECT_EQ("hint", Text(d->pskHint));
    EXPECT_EQ("127.0.0.1", Text(d->destHostName));
    // Eight base64 characters with two padding signs hold four bytes: the length counts the
    // decoded key, not its text.
    EXPECT_EQ(4u, QelDataBufferGetLength(&d->preSharedKey));
    EXPECT_EQ(1, d->verifyClient);
    EXPECT_EQ(1, d->verifyServer);
    EXPECT_EQ(1, d->verifyHostName);
    EXPECT_EQ(1, d->tls12Only);
    // The copy is a bare struct without a wrapper such as TestAddress, so the test has to destruct
    // it itself.
    QelTransportAddressDestruct(&copy);
}

TEST_F(QelCsTlsTransportAddressTest, TlsInfoRules)
{
    TlsOverTcp tls;
    TestAddress a(tls.t);
    // A certificate needs a key; verifying the peer needs an authority list.
    EXPECT_FALSE(QelCsTlsTransportAddressSetTlsInfo(a.get(), &Str("c.pem"), nullptr, nullptr,
                                                    nullptr, 0, 0));
    // The last two arguments are verifyClient and verifyServer. Either flag without an authority
    // list is refused, here the server's and next the client's.
    EXPECT_FALSE(
        QelCsTlsTransportAddressSetTlsInfo(a.get(), nullptr, nullptr, nullptr, nullptr, 0, 1));
    EXPECT_FALSE(
        QelCsTlsTransportAddressSetTlsInfo(a.get(), nullptr, nullptr, nullptr, nullptr, 1, 0));
    // Fills password and list first, so that the next call has something to clear. Each successful
    // call replaces the whole set instead of merging with the earlier one.
    ASSERT_TRUE(QelCsTlsTransportAddressSetTlsInfo(a.get(), &Str("c.pem"), &Str("k.pem"),
                                                   &Str("pw"), &Str("ca.pem"), 0, 1));
    // A NULL password clears an earlier one; flags 0 with no list clear it.
    ASSERT_TRUE(QelCsTlsTransportAddressSetTlsInfo(a.get(), &Str("c.pem"), &Str("k.pem"), nullptr,
                                                   nullptr, 0, 0));
    EXPECT_EQ("", Text(Data(a)->privateKeyPassword));
    EXPECT_EQ("", Text(Data(a)->authorityListFile));
    EXPECT_EQ(0, Data(a)->verifyServer);
    // No certificate and no key is a valid pair, and it removes both earlier names.
    ASSERT_TRUE(
        QelCsTlsTransportAddressSetTlsInfo(a.get(), nullptr, nullptr, nullptr, nullptr, 0, 0));
    EXPECT_EQ("", Text(Data(a)->certificateFile));
    EXPECT_EQ("", Text(Data(a)->privateKeyFile));
}

// Setting a destination host name turns the check off again, even when it was enabled before. A
// caller therefore names the host first and enables the check afterwards.
TEST_F(QelCsTlsTransportAddressTest, HostNameCheckFollowsTheLastCall)
{
    TlsOverTcp tls;
    TestAddress a(tls.t);
    QelCsTlsTransportAddressEnableVerifyHostName(a.get());
    ASSERT_TRUE(QelCsTlsTransportAddressSetDestHostName(a.get(), &Str("host.example.com")));
    EXPECT_EQ(0, Data(a)->verifyHostName);
    QelCsTlsTransportAddressEnableVerifyHostName(a.get());
    EXPECT_EQ(1, Data(a)->verifyHostName);
    EXPECT_EQ("host.example.com", Text(Data(a)->destHostName));
}

// The key arrives as base64 text and is stored decoded: 3q2+7w== becomes the four bytes de ad be
// ef.
TEST_F(QelCsTlsTransportAddressTest, PreSharedKeyInBase64)
{
    TlsOverTcp tls;
    TestAddress a(tls.t);
    ASSERT_TRUE(
        QelCsTlsTransportAddressSetTlsPreSharedKey(a.get(), &Str("3q2+7w=="), &Str("me"), nullptr));
    ASSERT_EQ(4u, QelDataBufferGetLength(&Data(a)->preSharedKey));
    const uint8_t expected[] = {0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(0, memcmp(expected, QelDataBufferGetDataConst(&Data(a)->preSharedKey), 4));
    EXPECT_EQ("me", Text(Data(a)->pskIdentity));
    // The asterisk is outside the base64 alphabet, so the call reports failure instead of skipping
    // the character.
    EXPECT_FALSE(
        QelCsTlsTransportAddressSetTlsPreSharedKey(a.get(), &Str("3q2*7w=="), &Str("me"), nullptr));
    // An empty key text is accepted and means no key, while the identity and the hint may still be
    // given.
    ASSERT_TRUE(
        QelCsTlsTransportAddressSetTlsPreSharedKey(a.get(), &Str(""), &Str("me"), &Str("h")));
    EXPECT_EQ(0u, QelDataBufferGetLength(&Data(a)->preSharedKey));
    ASSERT_TRUE(QelCsTlsTransportAddressSetTlsPreSharedKey(a.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ("", Text(Data(a)->pskIdentity));
    EXPECT_EQ("", Text(Data(a)->pskHint));
}

// The setters look at the address's transport before they touch plug-in data. Those with a result
// return false for a TCP address; the two void ones must leave no trace, which the null plug-in
// data proves.
TEST_F(QelCsTlsTransportAddressTest, SettersRefuseOtherTransports)
{
    TlsOverTcp tls;
    TestAddress tcp(tls.tcp.t, "127.0.0.1:80");
    EXPECT_FALSE(
        QelCsTlsTransportAddressSetTlsInfo(tcp.get(), nullptr, nullptr, nullptr, nullptr, 0, 0));
    EXPECT_FALSE(QelCsTlsTransportAddressSetTlsCipherList(tcp.get(), nullptr));
    EXPECT_FALSE(QelCsTlsTransportAddressSetDestHostName(tcp.get(), &Str("x")));
    EXPECT_FALSE(QelCsTlsTransportAddressSetTlsPreSharedKey(tcp.get(), nullptr, nullptr, nullptr));
    QelCsTlsTransportAddressEnableVerifyHostName(tcp.get());
    QelCsTlsTransportAddressSetTlsVersions(tcp.get(), 1);
    EXPECT_EQ(nullptr, QelTransportAddressGetPlugInData(tcp.get()));
    EXPECT_STREQ("TLS", QelTransportGetName(tls.t));
    // TLS shows the traits of the stream below it: reliable, connection-oriented and without
    // message borders.
    EXPECT_TRUE(QelTransportIsReliable(tls.t));
    EXPECT_FALSE(QelTransportIsConnectionless(tls.t));
    EXPECT_FALSE(QelTransportIsFramed(tls.t));
}

// SSL 3 is never spoken; TLS 1.0 to 1.2, or 1.2 alone when asked. OpenSSL's
// tools on this system cannot speak SSL 3 at all, so the range is read back.
TEST_F(QelCsTlsTransportAddressTest, ProtocolVersionRange)
{
    TlsOverTcp tls;
    for (uint8_t tls12Only : {0, 1})
    {
        TestAddress local(tls.t);
        QelCsTlsTransportAddressSetTlsVersions(local.get(), tls12Only);
        QelTransportSocket* socket = QelTransportCreateSocket(tls.t, local.get());
        ASSERT_NE(nullptr, socket);
        // Reaching the context this way relies on the generic socket being the start of the TLS
        // socket.
        SSL_CTX* context = reinterpret_cast<QelCsTlsTransportSocket*>(socket)->context;
        EXPECT_EQ(tls12Only ? TLS1_2_VERSION : TLS1_VERSION,
                  SSL_CTX_get_min_proto_version(context));
        // The upper end stays at TLS 1.2 for both settings; tls12Only moves only the lower end.
        EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_max_proto_version(context));
        EXPECT_NE(0u, SSL_CTX_get_options(context) & SSL_OP_NO_SSLv3);
        QelTransportDestroySocket(tls.t, socket);
    }
}

// The setter only records file names, so it succeeds for paths that do not exist. The files are
// read when the socket is created, and that is where the failure appears.
TEST_F(QelCsTlsTransportAddressTest, SocketRefusesUnreadableFiles)
{
    TlsOverTcp tls;
    TestAddress local(tls.t);
    ASSERT_TRUE(QelCsTlsTransportAddressSetTlsInfo(local.get(), &Str("/nonexistent/c.pem"),
                                                   &Str("/nonexistent/k.pem"), nullptr, nullptr, 0,
                                                   0));
    EXPECT_EQ(nullptr, QelTransportCreateSocket(tls.t, local.get()));
    // This call also clears the certificate and key names, so the second refusal can come only
    // from the authority list.
    ASSERT_TRUE(QelCsTlsTransportAddressSetTlsInfo(local.get(), nullptr, nullptr, nullptr,
                                                   &Str("/nonexistent/ca.pem"), 0, 1));
    EXPECT_EQ(nullptr, QelTransportCreateSocket(tls.t, local.get()));
}

} // namespace
