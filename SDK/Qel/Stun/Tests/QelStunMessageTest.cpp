// The codec against the RFC 5769 sample messages, the reader's refusals and
// error responses, and tshark's dissection of what the writer produces.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Stun/QelStunInit.h"
#include "SDK/Qel/Stun/QelStunMessage.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "QelStunTestSupport.h"

using qelstuntest::Buffer;
using qelstuntest::Bytes;

namespace
{

// Checks the STUN message codec in both directions. Byte vectors, fixed or edited per case, go
// through Parsed, which owns the buffer and the message read from it, and the tests then look at
// class, attributes and integrity. Other tests build a message, add attributes, encode it and read
// the bytes back or hand them to tshark. MESSAGE-INTEGRITY is added after the attributes it should
// cover. The fixture initialises the library before each test and shuts it down afterwards.
const char kPassword[] = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769 2.1: a Binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED,
// USERNAME, MESSAGE-INTEGRITY and FINGERPRINT.
const std::vector<uint8_t> kRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// RFC 5769 2.2: the IPv4 response (192.0.2.1 port 32853).
const std::vector<uint8_t> kResponseV4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// RFC 5769 2.3: the IPv6 response (2001:db8:1234:5678:11:2233:4455:6677 port 32853).
const std::vector<uint8_t> kResponseV6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

class StunMessageTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelStunInitialize()); }
    void TearDown() override { QelStunUninitialize(); }

    QelAllocator* allocator_ = QelMallocAllocatorGet();
};

// Parses bytes that must be a well-formed message.
struct Parsed
{
    // A refused buffer leaves ok false and message unconstructed, so a test has to look at ok
    // before it touches message. The buffer is kept beside the message because the integrity check
    // needs the raw bytes as well.
    Parsed(const std::vector<uint8_t>& bytes, bool cookieRequired = true) : buffer(bytes)
    {
        ok = QelStunMessageConstructFromBuffer(&message, buffer.get(), cookieRequired,
                                               &errorResponse, QelMallocAllocatorGet()) != nullptr;
    }
    ~Parsed()
    {
        if (ok)
            QelStunMessageDestruct(&message);
    }
    // Returns the first attribute of the type, or nullptr if there is none. The pointer refers
    // into message and ends with this Parsed.
    const QelStunAttribute* Find(QelStunAttributeType type)
    {
        for (size_t i = 0; i < QelVector_QelStunAttributeSize(&message.attributes); ++i)
        {
            const QelStunAttribute* a = QelVector_QelStunAttributeAtConst(&message.attributes, i);
            if (QelStunAttributeGetType(a) == type)
                return a;
        }
        return nullptr;
    }
    Buffer buffer;
    QelStunMessage message;
    bool ok = false;
    // When true, message is not the parsed input but the error response made for it, and ok is
    // true as well.
    bool errorResponse = false;
};

std::string AddressText(const QelSocketAddress* address)
{
    char text[QEL_SOCKETADDRESS_STRING_SIZE];
    QelSocketAddressAsStr(address, text, sizeof(text));
    return text;
}

TEST_F(StunMessageTest, Rfc5769SampleRequestVerifiesWithItsPassword)
{
    Parsed p(kRequest);
    ASSERT_TRUE(p.ok);
    EXPECT_FALSE(p.errorResponse);
    EXPECT_EQ(QEL_STUN_MESSAGE_CLASS_Request, QelStunMessageGetClass(&p.message));
    EXPECT_EQ(QEL_STUN_METHOD_Binding, QelStunMessageGetMethod(&p.message));
    // The count includes MESSAGE-INTEGRITY and FINGERPRINT, so the reader keeps them as ordinary
    // attributes in the list.
    EXPECT_EQ(6u, QelVector_QelStunAttributeSize(&p.message.attributes));
    ASSERT_NE(nullptr, p.Find(QEL_STUN_ATTRIBUTE_Priority));
    EXPECT_EQ(0x6e0001ffu, *QelStunAttributeGetUint32(p.Find(QEL_STUN_ATTRIBUTE_Priority)));
    EXPECT_EQ(0x932ff9b151263b36ull,
              *QelStunAttributeGetUint64(p.Find(QEL_STUN_ATTRIBUTE_IceControlled)));
    // The attribute length is 9, and the three padding bytes 0x20 after the name must not be part
    // of the value.
    const QelDataBuffer* user = QelStunAttributeGetData(p.Find(QEL_STUN_ATTRIBUTE_Username));
    EXPECT_EQ("evtj:h6vY",
              std::string(reinterpret_cast<const char*>(QelDataBufferGetDataConst(user)),
                          QelDataBufferGetLength(user)));
    // The HMAC ends at MESSAGE-INTEGRITY although a FINGERPRINT follows.
    EXPECT_TRUE(QelStunMessageCheckMessageIntegrity(&p.message, p.buffer.get(), kPassword,
                                                    strlen(kPassword)));
    EXPECT_FALSE(QelStunMessageCheckMessageIntegrity(&p.message, p.buffer.get(), "wrong", 5));
}

TEST_F(StunMessageTest, Rfc5769ResponsesDecodeTheirMappedAddress)
{
    struct Case
    {
        const std::vector<uint8_t>* bytes;
        const char* address;
    } cases[] = {{&kResponseV4, "192.0.2.1:32853"},
                 {&kResponseV6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
    for (const Case& c : cases)
    {
        Parsed p(*c.bytes);
        ASSERT_TRUE(p.ok) << c.address;
        EXPECT_EQ(QEL_STUN_MESSAGE_CLASS_SuccessResponse, QelStunMessageGetClass(&p.message));
        // The address is stored XORed with the cookie and, for IPv6, the transaction ID behind it.
        // In the second sample 0113a9fa ^ 2112a442 gives 20010db8 and a5d3f179 ^ b7e7a701 gives
        // 12345678; the port is a147 ^ 2112 = 8055, which is 32853.
        const QelStunAttribute* xor_ = p.Find(QEL_STUN_ATTRIBUTE_XorMappedAddress);
        ASSERT_NE(nullptr, xor_);
        EXPECT_EQ(c.address, AddressText(QelStunAttributeGetTransportAddress(xor_)));
        EXPECT_TRUE(QelStunMessageCheckMessageIntegrity(&p.message, p.buffer.get(), kPassword,
                                                        strlen(kPassword)))
            << c.address;
    }
}

TEST_F(StunMessageTest, IntegrityIgnoresBytesBehindTheMessage)
{
    // A datagram with trailing bytes: only the message itself is hashed.
    std::vector<uint8_t> bytes = kResponseV4;
    // The header gives a length of 60, so the message ends at byte 80 while the buffer now holds
    // 88. Hashing up to the end of the buffer would change the HMAC and fail the check.
    bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    Parsed p(bytes);
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(QelStunMessageCheckMessageIntegrity(&p.message, p.buffer.get(), kPassword,
                                                    strlen(kPassword)));
}

TEST_F(StunMessageTest, WrittenIntegrityVerifiesAndBreaksWithKeyOrLaterAttributes)
{
    QelStunMessage m;
    ASSERT_NE(nullptr, QelStunMessageConstruct(&m, QEL_STUN_METHOD_Binding,
                                               QEL_STUN_MESSAGE_CLASS_Request, allocator_));
    QelStunAttribute a;
    QelStunAttributeConstructUsername(&a, "user:peer", 9, allocator_);
    QelStunMessageAddAttribute(&m, &a);
    // The message keeps its own hold on the attribute, so the local can be destructed and built
    // anew.
    QelStunAttributeDestruct(&a);
    QelStunAttributeConstructPriority(&a, 12345, allocator_);
    QelStunMessageAddAttribute(&m, &a);
    QelStunAttributeDestruct(&a);
    ASSERT_TRUE(QelStunMessageAddMessageIntegrity(&m, "K", 1, false, allocator_));

    Buffer encoded(0);
    ASSERT_TRUE(QelStunMessageEncode(&m, encoded.get(), allocator_));
    {
        Parsed p(encoded.Bytes());
        ASSERT_TRUE(p.ok);
        EXPECT_TRUE(QelStunMessageCheckMessageIntegrity(&p.message, p.buffer.get(), "K", 1));
        EXPECT_FALSE(QelStunMessageCheckMessageIntegrity(&p.message, p.buffer.get(), "L", 1));
    }
    // An attribute after MESSAGE-INTEGRITY (other than FINGERPRINT) fails.
    QelStunAttributeConstructNonce(&a, "n", 1, allocator_);
    QelStunMessageAddAttribute(&m, &a);
    QelStunAttributeDestruct(&a);
    // Encoding has to replace what the buffer held. If the new bytes were appended, the reader
    // would take the first message, treat the rest as trailing bytes, and the check below would
    // still succeed.
    ASSERT_TRUE(QelStunMessageEncode(&m, encoded.get(), allocator_));
    {
        Parsed p(encoded.Bytes());
        // Reading still succeeds, because the order of attributes matters to the integrity check
        // and not to the parser.
        ASSERT_TRUE(p.ok);
        EXPECT_FALSE(QelStunMessageCheckMessageIntegrity(&p.message, p.buffer.get(), "K", 1));
    }
    QelStunMessageDestruct(&m);
}

TEST_F(StunMessageTest, ReaderRefusesNonStun)
{
    std::vector<uint8_t> header(kRequest.begin(), kRequest.begin() + 20);
    // The sample header says 0x58 bytes follow. Clearing the low length byte makes these 20 bytes
    // a complete message without attributes, so each case built from it differs in a single
    // respect.
    header[3] = 0;
    // In turn: a header one byte short, a first byte 0x40 although STUN keeps the top two bits
    // zero, a length of 4 with nothing behind the header, a damaged cookie, and an RTP packet
    // whose first byte 0x80 also has a top bit set.
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        bool cookieRequired;
    } cases[] = {
        {"19 bytes", std::vector<uint8_t>(header.begin(), header.begin() + 19), false},
        {"top bits",
         [&]
         {
             auto b = header;
             b[0] = 0x40;
             return b;
         }(),
         false},
        {"length past the buffer",
         [&]
         {
             auto b = header;
             b[3] = 4;
             return b;
         }(),
         false},
        {"cookie required",
         [&]
         {
             auto b = header;
             b[4] = 0;
             return b;
         }(),
         true},
        {"RTP",
         {0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34,
          0x56, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         false},
    };
    for (const Case& c : cases)
    {
        Parsed p(c.bytes, c.cookieRequired);
        EXPECT_FALSE(p.ok) << c.name;
        // Input that does not look like STUN gets no reply at all, unlike the broken requests in
        // MalformedRequestsBecomeErrorResponses.
        EXPECT_FALSE(p.errorResponse) << c.name;
    }
    // Without the cookie requirement a classic transaction ID is accepted.
    auto classic = header;
    classic[4] = 0;
    // The bytes are those of the cookie case; only the flag differs.
    Parsed p(classic, false);
    EXPECT_TRUE(p.ok);
    EXPECT_FALSE(QelStunMessageHasCookie(&p.message));
}

// A request header with the given attribute bytes behind it.
std::vector<uint8_t> WithAttributes(uint16_t type, const std::vector<uint8_t>& attributes)
{
    // Type and length go in big-endian: type 0x0011 becomes 00 11, and 8 attribute bytes give 00
    // 08. The size is taken as it is, not rounded up to a multiple of four, so a case can leave
    // out padding.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                                  static_cast<uint8_t>(attributes.size() >> 8),
                                  static_cast<uint8_t>(attributes.size())};
    bytes.insert(bytes.end(), kRequest.begin() + 4, kRequest.begin() + 20);
    bytes.insert(bytes.end(), attributes.begin(), attributes.end());
    return bytes;
}

TEST_F(StunMessageTest, MalformedRequestsBecomeErrorResponses)
{
    struct Case
    {
        // The first entry has 2 bytes where an attribute header needs 4, the second declares 8
        // value bytes and brings 2, and the fourth gives 12 bytes to family 1, an IPv4 address,
        // whose value takes 8.
        std::vector<uint8_t> attributes;
        uint16_t code;
        const char* reason;
    } cases[] = {
        {{0x00, 0x24}, 400, "Packet too short"},
        {{0x00, 0x06, 0x00, 0x08, 'a', 'b'}, 400, "Packet too short for message length"},
        {{0x00, 0x01, 0x00, 0x02, 0x00, 0x01}, 400, "Address attribute too short"},
        {{0x00, 0x20, 0x00, 0x0c, 0x00, 0x01, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
         400,
         "Wrong length for IPv4 address"},
        {{0x80, 0x23, 0x00, 0x08, 0x00, 0x02, 0, 0, 1, 2, 3, 4},
         400,
         "Wrong length for IPv6 address"},
        {{0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0, 0, 1, 2, 3, 4}, 400, "Unknown address family"},
        {{0x00, 0x09, 0x00, 0x03, 0, 0, 4, 0}, 400, "Error-code attribute too short"},
        {{0x00, 0x09, 0x00, 0x04, 0, 0, 7, 0}, 400, "Error code class out of range"},
        {{0x00, 0x09, 0x00, 0x04, 0, 0, 4, 100}, 400, "Error code number out of range"},
        {{0x00, 0x0a, 0x00, 0x03, 0, 1, 0, 0}, 400, "Bad attribute type list"},
        {{0x00, 0x24, 0x00, 0x02, 0, 1, 0, 0},
         400,
         "Unsigned 32-bit integer attribute has wrong length"},
        {{0x00, 0x25, 0x00, 0x01, 1, 0, 0, 0}, 400, "Contentless attribute has content"},
        {{0x80, 0x2a, 0x00, 0x04, 0, 0, 0, 1},
         400,
         "Unsigned 64-bit integer attribute has wrong length"},
        {{0x80, 0x24, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 1}, 500, "Not implemented"},
    };
    for (const Case& c : cases)
    {
        Parsed p(WithAttributes(0x0001, c.attributes));
        // The type 0x0001 is a Binding request, so the sender is owed an answer: construction
        // succeeds, but what it yields is the finished error response.
        ASSERT_TRUE(p.ok) << c.reason;
        EXPECT_TRUE(p.errorResponse) << c.reason;
        EXPECT_EQ(QEL_STUN_MESSAGE_CLASS_ErrorResponse, QelStunMessageGetClass(&p.message));
        EXPECT_EQ(QEL_STUN_METHOD_Binding, QelStunMessageGetMethod(&p.message));
        // The 16 bytes compared start at the cookie. They must be those of the request, or the
        // sender could not match the response to it.
        EXPECT_EQ(0, memcmp(kRequest.data() + 4,
                            QelDataBufferGetDataConst(QelStunMessageGetTransactionId(&p.message)),
                            16));
        ASSERT_EQ(1u, QelVector_QelStunAttributeSize(&p.message.attributes));
        const QelStunError* e = QelStunAttributeGetErrorCode(
            QelVector_QelStunAttributeAtConst(&p.message.attributes, 0));
        ASSERT_NE(nullptr, e) << c.reason;
        EXPECT_EQ(c.code, QelStunErrorGetCode(e));
        const QelDataBuffer* reason = QelStunErrorGetReason(e);
        EXPECT_EQ(c.reason,
                  std::string(reinterpret_cast<const char*>(QelDataBufferGetDataConst(reason)),
                              QelDataBufferGetLength(reason)));

        // The same bytes as an indication are simply not STUN.
        Parsed indication(WithAttributes(0x0011, c.attributes));
        // Type 0x0011 is the same method with the indication class, which is never answered in
        // STUN, so the reader refuses it outright.
        EXPECT_FALSE(indication.ok) << c.reason;
        EXPECT_FALSE(indication.errorResponse);
    }
}

TEST_F(StunMessageTest, ReaderToleratesTrailingBytesMissingPaddingAndUnknownTypes)
{
    // PRIORITY in a 40-byte buffer (12 bytes of junk).
    std::vector<uint8_t> bytes = WithAttributes(0x0001, {0x00, 0x24, 0x00, 0x04, 1, 2, 3, 4});
    // 20 header bytes and 8 attribute bytes make 28, so growing to 40 adds the 12 bytes named in
    // the log message.
    bytes.resize(40, 0xee);
    qeltest::LogCapture log("QelStun", {QEL_LOG_LEVEL_WARNING});
    {
        Parsed p(bytes);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(0x01020304u, *QelStunAttributeGetUint32(p.Find(QEL_STUN_ATTRIBUTE_Priority)));
    }
    EXPECT_TRUE(log.Contains("Ignoring 12 bytes of trailing junk at end of STUN message."));
    // The last attribute without its padding, and a type nobody decodes.
    Parsed p(
        WithAttributes(0x0001, {0x00, 0x30, 0x00, 0x02, 7, 8, 0, 0, 0x00, 0x06, 0x00, 0x01, 'u'}));
    // The attributes take 13 bytes: 8 for type 0x0030 with its padding, then 5 for a USERNAME of
    // one letter. The missing three padding bytes at the very end are tolerated.
    ASSERT_TRUE(p.ok);
    EXPECT_FALSE(p.errorResponse);
    const QelStunAttribute* raw = p.Find(0x0030);
    ASSERT_NE(nullptr, raw);
    // An undecoded type keeps its raw value; the length is 2, without the two padding bytes.
    EXPECT_EQ(2u, QelDataBufferGetLength(QelStunAttributeGetData(raw)));
    EXPECT_NE(nullptr, p.Find(QEL_STUN_ATTRIBUTE_Username));
}

TEST_F(StunMessageTest, XorMappedAddressEncodingAndDecodedCopies)
{
    QelStunMessage m;
    ASSERT_NE(nullptr, QelStunMessageConstruct(&m, QEL_STUN_METHOD_Binding,
                                               QEL_STUN_MESSAGE_CLASS_Request, allocator_));
    QelSocketAddress address;
    ASSERT_NE(nullptr, QelSocketAddressConstructCStr(&address, "192.0.2.1:32853"));
    QelStunAttribute a;
    ASSERT_NE(nullptr, QelStunAttributeConstructXorMappedAddress(
                           &a, &address, QelStunMessageGetTransactionId(&m), allocator_));
    // 0x8055 (32853) ^ 0x2112 is a147, and c0000201 ^ 2112a442 is e112a643. IPv4 uses only the
    // cookie, so these bytes hold whatever the rest of the transaction ID is.
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}),
              Buffer::BytesOf(QelStunAttributeGetData(&a)));
    QelStunMessageAddAttribute(&m, &a);
    QelStunAttributeDestruct(&a);
    QelStunAttributeConstructIceControlling(&a, 0x0123456789abcdefull, allocator_);
    QelStunMessageAddAttribute(&m, &a);
    QelStunAttributeDestruct(&a);

    Buffer encoded(0);
    ASSERT_TRUE(QelStunMessageEncode(&m, encoded.get(), allocator_));
    QelStunMessageDestruct(&m);
    Parsed p(encoded.Bytes());
    ASSERT_TRUE(p.ok);
    EXPECT_EQ("192.0.2.1:32853", AddressText(QelStunAttributeGetTransportAddress(
                                     p.Find(QEL_STUN_ATTRIBUTE_XorMappedAddress))));
    // Copies keep decoded values.
    QelStunAttribute copy;
    ASSERT_NE(nullptr,
              QelStunAttributeConstructCopy(&copy, p.Find(QEL_STUN_ATTRIBUTE_IceControlling)));
    EXPECT_EQ(0x0123456789abcdefull, *QelStunAttributeGetUint64(&copy));
    // Asking for the wrong width yields nullptr instead of half the value.
    EXPECT_EQ(nullptr, QelStunAttributeGetUint32(&copy));
    QelStunAttributeDestruct(&copy);
}

TEST_F(StunMessageTest, ErrorCodesAndTheirDefaultReasons)
{
    struct Case
    {
        uint16_t code;
        // 401 and 487 have a text of their own, 403 and 499 share a general one, and 699 shows the
        // text used for a 6xx code.
        const char* reason;
    } cases[] = {{401, "Unauthorized"},
                 {403, "Bad Request"},
                 {499, "Bad Request"},
                 {487, "Role Conflict"},
                 {699, "Global Failure"}};
    for (const Case& c : cases)
    {
        QelStunAttribute a;
        ASSERT_NE(nullptr, QelStunAttributeConstructError(&a, c.code, nullptr, -1, allocator_));
        const QelDataBuffer* value = QelStunAttributeGetData(&a);
        // The value is two bytes, then the hundreds, the number within them and the reason from
        // offset 4. For 487 that is 4 at offset 2 and 87 at offset 3.
        EXPECT_EQ(c.code / 100, QelDataBufferGetDataConst(value)[2]);
        EXPECT_EQ(c.code % 100, QelDataBufferGetDataConst(value)[3]);
        EXPECT_EQ(c.reason,
                  std::string(reinterpret_cast<const char*>(QelDataBufferGetDataConst(value) + 4),
                              QelDataBufferGetLength(value) - 4));
        QelStunAttributeDestruct(&a);
    }
    QelStunAttribute a;
    // 299 and 700 lie just outside the range 300 to 699. None of these three calls yields an
    // attribute, so a needs no destruct.
    EXPECT_EQ(nullptr, QelStunAttributeConstructError(&a, 299, nullptr, -1, allocator_));
    EXPECT_EQ(nullptr, QelStunAttributeConstructError(&a, 700, "x", -1, allocator_));
    EXPECT_EQ(nullptr, QelStunAttributeConstructRealm(&a, "realm", allocator_));
}

TEST_F(StunMessageTest, ConstructionRulesAndOversizedEncode)
{
    QelStunMessage m;
    // In the 14-bit message type the bits 0x0100 and 0x0010 hold the class, so a method may not
    // use 0x0010.
    EXPECT_EQ(nullptr,
              QelStunMessageConstruct(&m, 0x0010, QEL_STUN_MESSAGE_CLASS_Request, allocator_));
    // The opposite mistake: 0x0001 is a method bit and no class.
    EXPECT_EQ(nullptr, QelStunMessageConstruct(&m, QEL_STUN_METHOD_Binding, 0x0001, allocator_));
    ASSERT_NE(nullptr, QelStunMessageConstruct(&m, QEL_STUN_METHOD_Binding,
                                               QEL_STUN_MESSAGE_CLASS_Request, allocator_));
    QelStunMessage response;
    ASSERT_NE(nullptr, QelStunMessageConstructResponse(
                           &response, QEL_STUN_MESSAGE_CLASS_SuccessResponse, &m, allocator_));
    EXPECT_TRUE(QelDataBufferEqual(QelStunMessageGetTransactionId(&m),
                                   QelStunMessageGetTransactionId(&response)));
    QelStunMessage other;
    // A response needs a response class, and, as the next call shows, it can answer a request but
    // not another response.
    EXPECT_EQ(nullptr, QelStunMessageConstructResponse(&other, QEL_STUN_MESSAGE_CLASS_Request, &m,
                                                       allocator_));
    EXPECT_EQ(nullptr, QelStunMessageConstructResponse(&other, QEL_STUN_MESSAGE_CLASS_ErrorResponse,
                                                       &response, allocator_));
    QelStunMessageDestruct(&response);

    char text[QEL_STUN_TRANSACTION_ID_TEXT_SIZE];
    // 16 bytes print as 32 hex digits; 35 characters leave three for separators, the first one
    // right after the cookie.
    EXPECT_EQ(35u, QelStunMessagePrintTransactionId(QelStunMessageGetTransactionId(&m), text,
                                                    sizeof(text)));
    EXPECT_EQ(0, strncmp(text, "2112a442-", 9));

    // 2 x (4 + 32768) bytes of attributes exceed the 16-bit length.
    std::vector<uint8_t> big(32768, 'x');
    for (int i = 0; i < 2; ++i)
    {
        QelStunAttribute a;
        // One such attribute, 32772 bytes with its header, still fits; only the two together go
        // too far, so the refusal has to come from the encoder and not from the add.
        QelStunAttributeConstructGeneric_(&a, 0x8050, big.data(), big.size(), allocator_);
        QelStunMessageAddAttribute(&m, &a);
        QelStunAttributeDestruct(&a);
    }
    Buffer encoded(0);
    // The sum is 65544, past the 65535 a 16-bit length can hold. Cut to 16 bits it would read as
    // 8, a header that hides almost all of the message.
    EXPECT_FALSE(QelStunMessageEncode(&m, encoded.get(), allocator_));
    QelStunMessageDestruct(&m);
}

// Writes messages as UDP datagrams to port 3478 and has tshark dissect them.
TEST_F(StunMessageTest, WrittenMessagesDissectCleanlyInTshark)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed (scripts/packages.sh)";
    std::vector<std::vector<uint8_t>> packets;
    QelStunMessage request;
    ASSERT_NE(nullptr, QelStunMessageConstruct(&request, QEL_STUN_METHOD_Binding,
                                               QEL_STUN_MESSAGE_CLASS_Request, allocator_));
    QelStunAttribute a;
    QelStunAttributeConstructUsername(&a, "abcd:efgh", 9, allocator_);
    QelStunMessageAddAttribute(&request, &a);
    QelStunAttributeDestruct(&a);
    QelStunAttributeConstructPriority(&a, 0x6e0001ff, allocator_);
    QelStunMessageAddAttribute(&request, &a);
    QelStunAttributeDestruct(&a);
    QelStunAttributeConstructIceControlling(&a, 42, allocator_);
    QelStunMessageAddAttribute(&request, &a);
    QelStunAttributeDestruct(&a);
    QelStunAttributeConstructUseCandidate(&a, allocator_);
    QelStunMessageAddAttribute(&request, &a);
    QelStunAttributeDestruct(&a);
    QelStunMessageAddMessageIntegrity(&request, "pw", 2, false, allocator_);
    Buffer encoded(0);
    ASSERT_TRUE(QelStunMessageEncode(&request, encoded.get(), allocator_));
    // push_back copies the bytes, because encoded is filled again with the response.
    packets.push_back(encoded.Bytes());

    QelStunMessage response;
    QelStunMessageConstructResponse(&response, QEL_STUN_MESSAGE_CLASS_ErrorResponse, &request,
                                    allocator_);
    QelStunAttributeConstructError(&a, 487, nullptr, -1, allocator_);
    QelStunMessageAddAttribute(&response, &a);
    QelStunAttributeDestruct(&a);
    QelSocketAddress address;
    QelSocketAddressConstructCStr(&address, "[2001:db8::5]:40000");
    // The IPv6 address is XORed with this response's transaction ID. With another ID tshark would
    // print a different address and the search for 2001:db8::5 would fail.
    QelStunAttributeConstructXorMappedAddress(
        &a, &address, QelStunMessageGetTransactionId(&response), allocator_);
    QelStunMessageAddAttribute(&response, &a);
    QelStunAttributeDestruct(&a);
    QelStunAttributeConstructServer(&a, "qel", allocator_);
    QelStunMessageAddAttribute(&response, &a);
    QelStunAttributeDestruct(&a);
    ASSERT_TRUE(QelStunMessageEncode(&response, encoded.get(), allocator_));
    packets.push_back(encoded.Bytes());
    QelStunMessageDestruct(&response);
    QelStunMessageDestruct(&request);

    char path[] = "/tmp/qel-stun-XXXXXX.pcap";
    // The 5 is the length of the .pcap suffix, which mkstemps keeps while it fills in the six X
    // characters in place; path is therefore an array and not a literal pointer.
    int fd = mkstemps(path, 5);
    ASSERT_GE(fd, 0);
    close(fd);
    // 3478 is the standard STUN port, by which tshark picks its STUN dissector.
    qelstuntest::WriteUdpPcap(path, packets, 3478);
    int status = 0;
    std::string out = qeltest::Shell(std::string("tshark -r ") + path + " -V 2>&1", &status);
    // Removed before the assertions, so a failed one does not leave the file behind.
    unlink(path);
    ASSERT_EQ(0, status) << out;
    EXPECT_EQ(std::string::npos, out.find("Malformed")) << out;
    EXPECT_EQ(std::string::npos, out.find("Expert Info (Warning")) << out;
    EXPECT_NE(std::string::npos, out.find("Binding Request")) << out;
    EXPECT_NE(std::string::npos, out.find("Binding Error Response")) << out;
    EXPECT_NE(std::string::npos, out.find("USERNAME: abcd:efgh")) << out;
    // tshark shows the two parts of the code apart, so 487 appears as class 4 and number 87.
    EXPECT_NE(std::string::npos, out.find("Error Class: 4")) << out;
    EXPECT_NE(std::string::npos, out.find("Error Code: 87")) << out;
    EXPECT_NE(std::string::npos, out.find("2001:db8::5")) << out;
    EXPECT_NE(std::string::npos, out.find("Port: 40000")) << out;
    EXPECT_NE(std::string::npos, out.find("MESSAGE-INTEGRITY")) << out;
}

} // namespace
