// The relay's frames against golden bytes written by hand from the frame
// layout and the type table, and the readers on the edges a peer can reach:
// short frames, empty payloads, address-text lengths that overflow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QelCsZeltoProxy.h"
#include "QelCsZeltoProxyMessage.h"

namespace
{

// A vector compares by content and size, so one EXPECT_EQ on two of these checks a whole frame,
// including its length.
typedef std::vector<uint8_t> Bytes;

// A frame: type and parameter big-endian, 8 reserved zero bytes, payload.
Bytes Golden(uint32_t type, uint32_t parameter, const std::string& payload)
{
    // Shifting before the cast makes the bytes independent of the host's byte order: 0x4E2A
    // becomes 00 00 4E 2A. Type, parameter and the eight zeros make a 16-byte header, which is why
    // the readers below are tried with a length of 15.
    Bytes b = {uint8_t(type >> 24),
               uint8_t(type >> 16),
               uint8_t(type >> 8),
               uint8_t(type),
               uint8_t(parameter >> 24),
               uint8_t(parameter >> 16),
               uint8_t(parameter >> 8),
               uint8_t(parameter),
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0};
    // The payload goes in without a length field or terminator, so where it ends is known from the
    // frame's size alone.
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Takes the buffer a writer constructed (NULL: an empty result).
Bytes Take(QelDataBuffer* b)
{
    // A refused writer becomes an empty vector. Golden returns at least 16 bytes, so such a case
    // shows up as a mismatch under its own name rather than as a crash.
    if (!b)
        return {};
    const uint8_t* p = QelDataBufferGetData(b);
    EXPECT_EQ(QelDataBufferGetLength(b), QelDataBufferGetCapacity(b)) << "capacity is exact";
    // The bytes are copied out before the destruct because p points into the buffer. The caller
    // can then hand the same record to the next writer.
    Bytes out(p, p + QelDataBufferGetLength(b));
    QelDataBufferDestruct(b);
    return out;
}

class QelCsZeltoProxyMessageTest : public ::testing::Test
{
  protected:
    // A fatal failure here makes gtest skip the test body, so no writer or reader runs without the
    // initialization.
    void SetUp() override { ASSERT_TRUE(QelCsZeltoProxyInitialize()); }
    void TearDown() override { QelCsZeltoProxyUninitialize(); }
};

struct Str
{
    // Owns the string for as long as the object lives; the tests pass the address of this member
    // to the writers.
    QelString s;
    explicit Str(const char* text) { QelStringConstructCStr(&s, text, QelMallocAllocatorGet()); }
    ~Str() { QelStringDestruct(&s); }
};

TEST_F(QelCsZeltoProxyMessageTest, WritersMatchGoldenFrames)
{
    // One record serves every case. A braced list is evaluated from left to right and Take
    // destructs the buffer within each element, so no two frames occupy it at once.
    QelDataBuffer b;
    Str dest("media.example.com:443"), addr("10.0.0.1"), name("host.example"), empty("");
    const uint8_t data[] = {'a', 'b', 'c'};
    struct
    {
        const char* what;
        Bytes actual;
        Bytes expected;
    } cases[] = {
        {"open tcp", Take(QelCsZeltoProxyOpenTcpConstruct(&b, &dest.s)),
         Golden(0x07D1, 0, "media.example.com:443")},
        {"open success", Take(QelCsZeltoProxyTcpOpenResultConstruct(&b, 1)),
         Golden(0x4E2A, 0, "0.0.0.0:0")},
        {"open failure", Take(QelCsZeltoProxyTcpOpenResultConstruct(&b, 0)), Golden(0x4E2B, 0, "")},
        {"closed", Take(QelCsZeltoProxyTcpClosedConstruct(&b)), Golden(0x4E40, 0, "")},
        {"data client", Take(QelCsZeltoProxyTcpDataConstruct(&b, data, 3, 1)),
         Golden(0x07D2, 0, "abc")},
        {"data proxy", Take(QelCsZeltoProxyTcpDataConstruct(&b, data, 3, 0)),
         Golden(0x4E34, 0, "abc")},
        {"create udp 0", Take(QelCsZeltoProxyCreateUdpConstruct(&b, 0)), Golden(0x07D4, 0, "0")},
        {"create udp", Take(QelCsZeltoProxyCreateUdpConstruct(&b, 65535)),
         Golden(0x07D4, 0, "65535")},
        {"create success", Take(QelCsZeltoProxyUdpCreateResultConstruct(&b, &addr.s, 5004)),
         Golden(0x4E48, 0, "10.0.0.1:5004")},
        {"create failure", Take(QelCsZeltoProxyUdpCreateResultConstruct(&b, nullptr, 5004)),
         Golden(0x4E49, 0, "5004")},
        {"start udp", Take(QelCsZeltoProxyStartUdpConstruct(&b)), Golden(0x07D5, 0, "")},
        {"start success", Take(QelCsZeltoProxyUdpStartResultConstruct(&b, 1)),
         Golden(0x4E52, 0, "")},
        {"start failure", Take(QelCsZeltoProxyUdpStartResultConstruct(&b, 0)),
         Golden(0x4E53, 0, "")},
        {"replace", Take(QelCsZeltoProxyReplaceUdpConstruct(&b, 0xBEEF)),
         Golden(0x4E4A, 0xBEEF, "")},
        {"replace success", Take(QelCsZeltoProxyUdpReplaceUdpResultConstruct(&b, 7, 1)),
         Golden(0x4E4B, 7, "")},
        {"replace failure", Take(QelCsZeltoProxyUdpReplaceUdpResultConstruct(&b, 7, 0)),
         Golden(0x4E4C, 7, "")},
        {"udp data", Take(QelCsZeltoProxyUdpDataConstruct(&b, data, 3, &addr.s)),
         Golden(0x07D7, 8, "10.0.0.1abc")},
        {"udp failed", Take(QelCsZeltoProxyUdpDataFailedConstruct(&b)), Golden(0x4E84, 0, "")},
        {"ping", Take(QelCsZeltoProxyPingConstruct(&b, 0x01020304, 1)),
         Golden(0x4E7B, 0x01020304, "")},
        {"ping second form", Take(QelCsZeltoProxyPingConstruct(&b, 9, 0)), Golden(0x4E81, 9, "")},
        {"resolve", Take(QelCsZeltoProxyResolveDnsConstruct(&b, &name.s)),
         Golden(0x4E7D, 0, "host.example")},
        {"dns success", Take(QelCsZeltoProxyResolveDnsResultConstruct(&b, &addr.s)),
         Golden(0x4E7E, 0, "10.0.0.1")},
        {"dns failure", Take(QelCsZeltoProxyResolveDnsResultConstruct(&b, nullptr)),
         Golden(0x4E7F, 0, "")},
    };
    // EXPECT instead of ASSERT lets the loop go on after a mismatch, so a single run names each
    // wrong frame.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, c.actual) << c.what;
    EXPECT_EQ(25u, Golden(0x4E2A, 0, "0.0.0.0:0").size());
}

TEST_F(QelCsZeltoProxyMessageTest, WritersRefuseMissingOrInvalidArguments)
{
    QelDataBuffer b;
    Str empty(""), addr("1.2.3.4:5");
    const uint8_t data[] = {1};
    EXPECT_EQ(nullptr, QelCsZeltoProxyOpenTcpConstruct(&b, nullptr));
    EXPECT_EQ(nullptr, QelCsZeltoProxyOpenTcpConstruct(&b, &empty.s));
    EXPECT_EQ(nullptr, QelCsZeltoProxyTcpOpenResultConstruct(nullptr, 1));
    EXPECT_EQ(nullptr, QelCsZeltoProxyTcpDataConstruct(&b, nullptr, 1, 1));
    // A valid pointer with length 0 is refused just like the missing pointer in the line before,
    // so a data frame has at least one payload byte.
    EXPECT_EQ(nullptr, QelCsZeltoProxyTcpDataConstruct(&b, data, 0, 1));
    // Port 0 is refused for a replacement, although a create request accepts it and sends the text
    // "0".
    EXPECT_EQ(nullptr, QelCsZeltoProxyReplaceUdpConstruct(&b, 0));
    EXPECT_EQ(nullptr, QelCsZeltoProxyUdpDataConstruct(&b, data, 1, &empty.s));
    EXPECT_EQ(nullptr, QelCsZeltoProxyUdpDataConstruct(&b, data, 1, nullptr));
    EXPECT_EQ(nullptr, QelCsZeltoProxyResolveDnsConstruct(&b, &empty.s));
    // Neither entry adds a byte: the first has a length but no pointer, the second a pointer but
    // no length. The total is 0, which must be refused like a list with no entries.
    struct iovec none[2] = {{nullptr, 5}, {const_cast<uint8_t*>(data), 0}};
    EXPECT_EQ(nullptr, QelCsZeltoProxyUdpDataConstructFromBufs(&b, none, 2, &addr.s));
    EXPECT_EQ(nullptr, QelCsZeltoProxyUdpDataConstructFromBufs(&b, none, 0, &addr.s));
}

TEST_F(QelCsZeltoProxyMessageTest, UdpDataGathersBuffersInOrder)
{
    QelDataBuffer b;
    Str addr("1.2.3.4:5");
    char one[] = "ab", three[] = "cd";
    // The middle entry has no pointer, so its 4 bytes must be neither copied nor counted. The
    // result holds "ab" and "cd" back to back after the 9 characters of address text.
    struct iovec parts[3] = {{one, 2}, {nullptr, 4}, {three, 2}};
    EXPECT_EQ(Golden(0x07D7, 9, "1.2.3.4:5abcd"),
              Take(QelCsZeltoProxyUdpDataConstructFromBufs(&b, parts, 3, &addr.s)));
}

TEST_F(QelCsZeltoProxyMessageTest, ReadersOfTypeDataAndNumbers)
{
    const Bytes data = Golden(0x4E34, 0, "xyz");
    EXPECT_EQ(0x4E34u, QelCsZeltoProxyGetMessageType(data.data(), data.size()));
    // One byte short of a header reads as type 0, a value that none of the frames in the golden
    // table uses.
    EXPECT_EQ(0u, QelCsZeltoProxyGetMessageType(data.data(), 15));
    EXPECT_EQ(0u, QelCsZeltoProxyGetMessageType(nullptr, 16));
    size_t length = 0;
    const uint8_t* p = QelCsZeltoProxyGetTcpData(data.data(), data.size(), &length);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("xyz", std::string(reinterpret_cast<const char*>(p), length));
    EXPECT_EQ(nullptr, QelCsZeltoProxyGetTcpData(data.data(), 16, &length)) << "bare header";

    // Four different bytes in the number expose a wrong byte order or a lost high half.
    const Bytes ping = Golden(0x4E7C, 0xA1B2C3D4, "");
    uint32_t number = 0;
    ASSERT_TRUE(QelCsZeltoProxyGetPing(ping.data(), ping.size(), &number));
    EXPECT_EQ(0xA1B2C3D4u, number);
    EXPECT_FALSE(QelCsZeltoProxyGetPing(ping.data(), 15, &number));

    uint16_t port = 0;
    const Bytes replace = Golden(0x4E4B, 0x1234, "");
    ASSERT_TRUE(QelCsZeltoProxyGetReplaceUdp(replace.data(), replace.size(), &port));
    EXPECT_EQ(0x1234, port);
    // The port travels as decimal text and can exceed its range: 70000 - 65536 leaves 4464.
    const Bytes create = Golden(0x07D4, 0, "70000");
    ASSERT_TRUE(QelCsZeltoProxyGetCreateUdp(create.data(), create.size(), &port));
    EXPECT_EQ(static_cast<uint16_t>(70000), port) << "truncated to 16 bits";
    EXPECT_FALSE(QelCsZeltoProxyGetCreateUdp(create.data(), 16, &port));

    // A successful read constructs the text and the caller destructs it. The refused read at the
    // end is not followed by a destruct.
    QelString text;
    const Bytes open = Golden(0x07D1, 0, "h:1");
    ASSERT_TRUE(QelCsZeltoProxyGetOpenTcp(open.data(), open.size(), &text));
    EXPECT_TRUE(QelStringEqualCStr(&text, "h:1"));
    QelStringDestruct(&text);
    EXPECT_FALSE(QelCsZeltoProxyGetOpenTcp(open.data(), 16, &text));
}

TEST_F(QelCsZeltoProxyMessageTest, UdpDataReaderChecksTheTextLength)
{
    struct
    {
        const char* what;
        Bytes frame;
        const char* address; // NULL: refused
        const char* datagram;
    } cases[] = {
        {"address then datagram", Golden(0x07D7, 9, "1.2.3.4:5DATA"), "1.2.3.4:5", "DATA"},
        {"cut at the first space", Golden(0x07D7, 13, "1.2.3.4:5 xyzD"), "1.2.3.4:5", "D"},
        {"text fills the payload", Golden(0x07D7, 9, "1.2.3.4:5"), nullptr, nullptr},
        {"text longer than the frame", Golden(0x07D7, 100, "1.2.3.4:5"), nullptr, nullptr},
        // 16 + L wraps to 15 in 32 bits: must still be refused.
        {"length that wraps", Golden(0x07D7, 0xFFFFFFFF, "1.2.3.4:5DATA"), nullptr, nullptr},
        {"length 2^32 - 16", Golden(0x07D7, 0xFFFFFFF0, "1.2.3.4:5DATA"), nullptr, nullptr},
        {"empty text", Golden(0x07D7, 0, "D"), "", "D"},
        {"bare header", Golden(0x07D7, 0, ""), nullptr, nullptr},
    };
    for (const auto& c : cases)
    {
        size_t length = 0;
        // Declared without being constructed; the reader fills it only when it returns a datagram.
        // The refused cases therefore continue before reaching the destruct at the end of the
        // loop.
        QelString address;
        const uint8_t* d =
            QelCsZeltoProxyGetUdpData(c.frame.data(), c.frame.size(), &length, &address);
        if (!c.address)
        {
            EXPECT_EQ(nullptr, d) << c.what;
            continue;
        }
        ASSERT_NE(nullptr, d) << c.what;
        EXPECT_TRUE(QelStringEqualCStr(&address, c.address)) << c.what;
        EXPECT_EQ(c.datagram, std::string(reinterpret_cast<const char*>(d), length)) << c.what;
        QelStringDestruct(&address);
    }
}

} // namespace
