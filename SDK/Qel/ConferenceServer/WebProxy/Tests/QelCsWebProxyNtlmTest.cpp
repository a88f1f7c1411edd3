// NTLM version 1 against outside truth: the MS-NLMP known answers for
// NTLMv1 and for NTLMv1 with a client challenge (the common inputs: user
// "User", domain "Domain", password "Password", server challenge
// 0123456789abcdef, client challenge aa x 8), RFC 1320's MD4 suite and the
// FIPS 81 DES example; the message layouts; and tshark's NTLMSSP dissector
// reading our messages out of an HTTP capture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "QelCsWebProxy.h"
#include "QelCsWebProxyNtlm.h"
#include "QelCsWebProxyTesting.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Utils/QelBase64.h"

namespace
{

typedef std::vector<uint8_t> Bytes;

// Spaces may stand between pairs of digits, as in "01000000 07820800", but not inside one. A
// single digit left at the end is dropped.
Bytes Hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
    {
        while (text[i] == ' ')
            ++i;
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Owns a QelString for one scope. The Bytes form passes the length, so the zero bytes inside NTLM
// messages are kept.
struct Str
{
    QelString s;
    explicit Str(const std::string& text)
    {
        QelStringConstructCStrLen(&s, text.data(), text.size(), QelMallocAllocatorGet());
    }
    explicit Str(const Bytes& bytes)
    {
        QelStringConstructCStrLen(&s, reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                  QelMallocAllocatorGet());
    }
    ~Str() { QelStringDestruct(&s); }
};

Bytes BytesOf(const QelString& s)
{
    const auto* p = reinterpret_cast<const uint8_t*>(QelStringGetCStr(&s));
    return Bytes(p, p + QelStringGetLength(&s));
}

// A CHALLENGE message of 48 bytes (or more) with the server challenge
// 0123456789abcdef.
Bytes ChallengeMessage(uint32_t flags, uint32_t type = 2, size_t length = 48)
{
    Bytes m(length, 0);
    // Eight bytes, so the literal's closing zero is copied too: it is part of the signature.
    std::memcpy(m.data(), "NTLMSSP", 8);
    m[8] = static_cast<uint8_t>(type);
    // Little-endian at offset 20: 0x00088201 becomes 01 82 08 00.
    for (int i = 0; i < 4; ++i)
        m[20 + i] = static_cast<uint8_t>(flags >> (8 * i));
    const Bytes server = Hex("0123456789abcdef");
    // Offsets 24 to 31; the rest up to the end stays zero. length therefore has to be at least 32,
    // which the 47-byte case still meets.
    std::memcpy(m.data() + 24, server.data(), 8);
    return m;
}

uint32_t Le32(const Bytes& m, size_t at)
{
    // A byte is promoted to int before a shift. The top one is made unsigned first, since 0x80 or
    // more shifted by 24 does not fit a signed int.
    return m[at] | m[at + 1] << 8 | m[at + 2] << 16 | static_cast<uint32_t>(m[at + 3]) << 24;
}

// One 8-byte descriptor in a message header, saying where a variable part lies: two 16-bit lengths
// and a 32-bit offset from the start of the message. The bytes 18 00 18 00 40 00 00 00 read as
// {24, 24, 64}.
struct Fields
{
    uint32_t length, maxLength, offset;
    bool operator==(const Fields& o) const
    {
        return length == o.length && maxLength == o.maxLength && offset == o.offset;
    }
};

Fields FieldsAt(const Bytes& m, size_t at)
{
    return {static_cast<uint32_t>(m[at] | m[at + 1] << 8),
            static_cast<uint32_t>(m[at + 2] | m[at + 3] << 8), Le32(m, at + 4)};
}

// A random source that always yields the client challenge aa x 8, which the published answers
// assume.
bool FixedClientChallenge(void* buffer, size_t length)
{
    std::memset(buffer, 0xaa, length);
    return true;
}

bool FailingRandom(void*, size_t)
{
    return false;
}

// The random source set by a test outlives that test, so TearDown takes it back; otherwise a fixed
// or failing source would reach the tests that run later.
class QelCsWebProxyNtlmTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelCsWebProxyInitialize()); }
    void TearDown() override
    {
        QelCsWebProxyNtlmSetRandomForTesting(nullptr);
        QelCsWebProxyUninitialize();
    }

    // The AUTHENTICATE message for the common inputs; empty on failure.
    Bytes Authenticate(const Bytes& challenge, const std::string& password = "Password",
                       const std::string& user = "User", const std::string& domain = "Domain")
    {
        // The strings live until this call returns, and the message is copied out and destroyed
        // before that. A built message has at least its 64-byte header, so an empty result can
        // only mean refusal.
        Str c(challenge), u(user), p(password), d(domain);
        QelString message;
        if (!QelCsWebProxyNtlmConstructAuthenticate(&message, &c.s, &u.s, &p.s, &d.s,
                                                    QelMallocAllocatorGet()))
            return {};
        Bytes out = BytesOf(message);
        QelStringDestruct(&message);
        return out;
    }
};

// The lengths cross the 64-byte block size: 62 bytes still fit one block, but the padding (a byte
// and an 8-byte length) pushes them into a second; 80 bytes need two for the text itself.
TEST_F(QelCsWebProxyNtlmTest, Md4MatchesRfc1320)
{
    const struct
    {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& c : cases)
    {
        uint8_t digest[16];
        QelCsWebProxyNtlmMd4(c.text, std::strlen(c.text), digest);
        EXPECT_EQ(Hex(c.digest), Bytes(digest, digest + 16)) << c.text;
    }
}

TEST_F(QelCsWebProxyNtlmTest, DesMatchesFips81AndKeysCarryOddParity)
{
    // FIPS 81's ECB example: key 0123456789abcdef, "Now is t".
    uint8_t key8[8];
    // Seven key bytes become eight by taking seven bits at a time and adding a parity bit. 01 23
    // starts 0000000 1001000: the first group gives 01 and the second 90, made 91 for odd parity.
    const Bytes key7 = Hex("0123456789abcd");
    QelCreateDESKey(key7.data(), key8);
    for (uint8_t b : key8)
        EXPECT_EQ(1, __builtin_popcount(b) % 2) << "odd parity";
    // Expansion: seven bits per byte, in order.
    EXPECT_EQ(Hex("0191d0ad794cae9b"), Bytes(key8, key8 + 8));

    // Find the 7 key bytes of FIPS 81's key by dropping its parity bits.
    const Bytes fips = Hex("0123456789abcdef");
    uint64_t bits = 0;
    for (uint8_t b : fips)
        bits = bits << 7 | (b >> 1);
    uint8_t k[14] = {};
    // Written from the last byte backwards, lowest bits first; the result is 00 45 13 38 95 73 77.
    for (int i = 6; i >= 0; --i, bits >>= 8)
        k[i] = static_cast<uint8_t>(bits);
    // An output of 16 bytes takes two 7-byte keys, one per 8-byte block. The same key twice must
    // give the same block twice, which the check on the second half relies on.
    std::memcpy(k + 7, k, 7);
    const uint8_t data[8] = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
    uint8_t out[16];
    ASSERT_TRUE(QelDESLEncrypt(data, out, k, 16));
    EXPECT_EQ(Hex("3fa40e8a984d4815"), Bytes(out, out + 8));
    EXPECT_EQ(Bytes(out, out + 8), Bytes(out + 8, out + 16));

    uint8_t weak[16] = {}; // all-zero key bytes make the weak key 0101010101010101
    EXPECT_FALSE(QelDESLEncrypt(data, out, weak, 16));
    // The last argument is the output length, in whole blocks of 8. 21 is the number of key bytes
    // that go with an output of 24, so the two are easily confused.
    EXPECT_FALSE(QelDESLEncrypt(data, out, k, 21)) << "only 16 or 24";
}

TEST_F(QelCsWebProxyNtlmTest, NtlmV1KnownAnswers)
{
    // Bit 0x00080000 is clear, so both responses depend on the server challenge and the password
    // alone and no client challenge has to be fixed.
    const Bytes m = Authenticate(ChallengeMessage(0x00000201));
    ASSERT_EQ(132u, m.size()); // 64 + 48 + "Domain" (12) + "User" (8)
    const Fields lm = FieldsAt(m, 12), nt = FieldsAt(m, 20);
    EXPECT_EQ(Hex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"),
              Bytes(m.begin() + lm.offset, m.begin() + lm.offset + 24));
    EXPECT_EQ(Hex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94"),
              Bytes(m.begin() + nt.offset, m.begin() + nt.offset + 24));
}

TEST_F(QelCsWebProxyNtlmTest, NtlmV1WithClientChallengeKnownAnswers)
{
    QelCsWebProxyNtlmSetRandomForTesting(FixedClientChallenge);
    // With bit 0x00080000 set, the client challenge takes part in the NT response. The LM slot
    // then carries that challenge followed by 16 zero bytes.
    const Bytes m = Authenticate(ChallengeMessage(0x00088201));
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(Hex("aaaaaaaaaaaaaaaa00000000000000000000000000000000"),
              Bytes(m.begin() + 64, m.begin() + 88));
    EXPECT_EQ(Hex("7537f803ae367128ca458204bde7caf81e97ed2683267232"),
              Bytes(m.begin() + 88, m.begin() + 112));
}

TEST_F(QelCsWebProxyNtlmTest, MessageLayouts)
{
    QelString negotiate, again;
    ASSERT_TRUE(QelCsWebProxyNtlmConstructNegotiate(&negotiate, QelMallocAllocatorGet()));
    ASSERT_TRUE(QelCsWebProxyNtlmConstructNegotiate(&again, QelMallocAllocatorGet()));
    // 32 bytes: signature, type 1, flags 0x00088207, then two empty descriptors whose offset 0x20
    // is the end of the message.
    EXPECT_EQ(Hex("4e544c4d53535000 01000000 07820800 0000000020000000 0000000020000000"),
              BytesOf(negotiate));
    EXPECT_EQ(BytesOf(negotiate), BytesOf(again));
    QelStringDestruct(&negotiate);
    QelStringDestruct(&again);
    EXPECT_FALSE(QelCsWebProxyNtlmConstructNegotiate(nullptr, QelMallocAllocatorGet()));

    // Domain of 6 characters, user of 5.
    const Bytes m = Authenticate(ChallengeMessage(0x00088201), "Password", "Users", "Domain");
    // 64 + 48 + 12 + 10. The parts follow one another without gaps, so each offset below is the
    // one before plus its length: 64, 88, 112, 124, 134. The last two parts are empty and point at
    // the end.
    ASSERT_EQ(134u, m.size());
    EXPECT_EQ(Hex("4e544c4d53535000 03000000"), Bytes(m.begin(), m.begin() + 12));
    EXPECT_EQ((Fields{24, 24, 64}), FieldsAt(m, 12));
    EXPECT_EQ((Fields{24, 24, 88}), FieldsAt(m, 20));
    EXPECT_EQ((Fields{12, 12, 112}), FieldsAt(m, 28));
    EXPECT_EQ((Fields{10, 10, 124}), FieldsAt(m, 36));
    EXPECT_EQ((Fields{0, 0, 134}), FieldsAt(m, 44));
    EXPECT_EQ((Fields{0, 0, 134}), FieldsAt(m, 52));
    EXPECT_EQ(0x00088205u, Le32(m, 60));
    const std::string tail(m.begin() + 112, m.end());
    // Names are sent as two bytes per character, low byte first. The length 22 is given because
    // the literal contains zeros.
    EXPECT_EQ(std::string("D\0o\0m\0a\0i\0n\0U\0s\0e\0r\0s\0", 22), tail);
    // Same flags without extended session security; empty domain.
    const Bytes plain = Authenticate(ChallengeMessage(0x00000201), "Password", "Users", "");
    ASSERT_EQ(122u, plain.size());
    // The same value as for 0x00088201 above: the flags sent back are not a copy of the
    // challenge's.
    EXPECT_EQ(0x00088205u, Le32(plain, 60));
    // An empty domain takes no room, so the user name starts at the same offset, 112.
    EXPECT_EQ((Fields{0, 0, 112}), FieldsAt(plain, 28));
    EXPECT_EQ((Fields{10, 10, 112}), FieldsAt(plain, 36));
}

TEST_F(QelCsWebProxyNtlmTest, RefusedChallengesAndPasswords)
{
    const std::string twenty = "abcdefghijklmnopqrst";
    QelCsWebProxyNtlmSetRandomForTesting(FixedClientChallenge);
    // Twenty characters pass with 0x00080000 set and fail without it, because the LM hash used by
    // the plain form covers 14 characters at most.
    struct
    {
        const char* what;
        Bytes challenge;
        std::string password;
        bool accepted;
    } cases[] = {
        {"47 bytes", ChallengeMessage(0x00080000, 2, 47), "pw", false},
        {"48 bytes", ChallengeMessage(0x00080000, 2, 48), "pw", true},
        {"type 3", ChallengeMessage(0x00080000, 3), "pw", false},
        {"empty", Bytes(), "pw", false},
        {"bad signature", Hex(std::string(96, '1')), "pw", false},
        {"20 characters, extended", ChallengeMessage(0x00080000), twenty, true},
        {"20 characters, plain", ChallengeMessage(0), twenty, false},
        {"14 characters, plain", ChallengeMessage(0), twenty.substr(0, 14), true},
        {"empty password, extended", ChallengeMessage(0x00080000), "", false},
        {"empty password, plain", ChallengeMessage(0), "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.accepted, !Authenticate(c.challenge, c.password).empty()) << c.what;
}

TEST_F(QelCsWebProxyNtlmTest, FreshClientChallengeAndNoAnswerWithoutOne)
{
    // No fixed source here: the two messages answer the same challenge with the same inputs, so
    // they can differ only through the client challenge, which fills the first 8 bytes at offset
    // 64.
    const Bytes a = Authenticate(ChallengeMessage(0x00080000));
    const Bytes b = Authenticate(ChallengeMessage(0x00080000));
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(Bytes(a.begin() + 64, a.begin() + 72), Bytes(b.begin() + 64, b.begin() + 72));
    EXPECT_EQ(Bytes(16, 0), Bytes(a.begin() + 72, a.begin() + 88));
    // Without random bytes the client challenge would be a known zero: the
    // construction fails instead of sending it.
    QelCsWebProxyNtlmSetRandomForTesting(FailingRandom);
    EXPECT_TRUE(Authenticate(ChallengeMessage(0x00080000)).empty());
}

TEST_F(QelCsWebProxyNtlmTest, NamesTooLongForTheMessageAreRefused)
{
    QelCsWebProxyNtlmSetRandomForTesting(FixedClientChallenge);
    // 64 + 48 + 2 * 490 = 1092 fits exactly; one more byte does not.
    EXPECT_EQ(1092u, Authenticate(ChallengeMessage(0x00080000), "pw", std::string(290, 'u'),
                                  std::string(200, 'd'))
                         .size());
    // One more character costs two bytes: 1,094.
    EXPECT_TRUE(Authenticate(ChallengeMessage(0x00080000), "pw", std::string(291, 'u'),
                             std::string(200, 'd'))
                    .empty());
    // 200,000 bytes would not fit a 16-bit length either; the name is refused and not cut.
    EXPECT_TRUE(
        Authenticate(ChallengeMessage(0x00080000), "pw", std::string(100000, 'u'), "").empty());
}

// Our NEGOTIATE and AUTHENTICATE messages in the Proxy-Authorization headers
// of an HTTP capture: tshark's NTLMSSP dissector must read the message
// types, flags, names and response lengths we meant.
TEST_F(QelCsWebProxyNtlmTest, TsharkDecodesOurMessages)
{
    QelCsWebProxyNtlmSetRandomForTesting(FixedClientChallenge);
    QelString negotiate;
    ASSERT_TRUE(QelCsWebProxyNtlmConstructNegotiate(&negotiate, QelMallocAllocatorGet()));
    const Bytes authenticate =
        Authenticate(ChallengeMessage(0x00088201), "Password", "User", "Domain");
    ASSERT_FALSE(authenticate.empty());
    // The buffer has four characters per three bytes begun, plus one spare, and is then cut to the
    // end the encoder returns. 32 bytes need 44 characters.
    auto header = [](const Bytes& m)
    {
        std::string b64(4 * ((m.size() + 2) / 3) + 1, '\0');
        char* end = QelBase64Encode(m.data(), m.size(), b64.data());
        b64.resize(static_cast<size_t>(end - b64.data()));
        return "CONNECT host.example.com:443 HTTP/1.0\r\nProxy-Authorization: NTLM " + b64 +
               "\r\n\r\n";
    };
    char dir[] = "/tmp/qel-ntlm-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string base = dir;
    // One text2pcap dump: each request as one TCP segment to port 3128.
    {
        std::ofstream dump(base + "/requests.txt");
        for (const std::string& request : {header(BytesOf(negotiate)), header(authenticate)})
        {
            // An offset of zero starts a new packet for text2pcap, so the two requests become two
            // segments.
            dump << "000000";
            for (unsigned char ch : request)
            {
                char hex[4];
                std::snprintf(hex, sizeof(hex), " %02x", ch);
                dump << hex;
            }
            dump << "\n";
        }
    }
    QelStringDestruct(&negotiate);
    qeltest::Run("text2pcap -q -T 40000,3128 " + base + "/requests.txt " + base + "/ntlm.pcap");
    const std::string out =
        qeltest::Shell("tshark -r " + base +
                       "/ntlm.pcap -d tcp.port==3128,http -Y ntlmssp -T fields "
                       "-e ntlmssp.messagetype -e ntlmssp.negotiateflags -e ntlmssp.auth.domain "
                       "-e ntlmssp.auth.username -e ntlmssp.auth.ntresponse 2>&1");
    qeltest::Run("rm -rf " + base);
    // NEGOTIATE carries 0x00088207 and AUTHENTICATE 0x00088205, as in the layout test; tshark
    // separates the fields by tabs. The NT response is the known answer for the fixed client
    // challenge.
    EXPECT_NE(std::string::npos, out.find("0x00000001\t0x00088207")) << out;
    EXPECT_NE(std::string::npos, out.find("0x00000003\t0x00088205\tDomain\tUser\t"
                                          "7537f803ae367128ca458204bde7caf81e97ed2683267232"))
        << out;
}

} // namespace
