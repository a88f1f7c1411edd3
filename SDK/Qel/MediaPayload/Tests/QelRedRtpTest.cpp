// The RFC 2198 payload: layout, round trips, the size limits of blocks, and
// Wireshark's RFC 2198 dissector reading our payloads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "QelMediaPayload.h"
#include "QelRedRtp.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// Builds RED payloads from known byte patterns, encodes and decodes them, and compares the blocks
// byte for byte. The fixture's red object collects blocks through Add, Encode writes the last ones
// of its list, and Decode reads a payload into a second object for comparison. Input buffers are
// kept in the fixture until TearDown, because blocks share their data with them. Size limits,
// malformed input and failing allocations are checked through return values and logged warnings,
// and the final test has tshark dissect a payload.
typedef std::vector<uint8_t> Bytes;

// The bytes rise by 7 and wrap at 256, so Pattern(40, 1) starts 1, 8, 15. Different seeds make
// blocks of equal length distinguishable, and a shift by one byte shows up.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Returns a copy, which stays the same when the buffer is written again later.
Bytes Of(const QelDataBuffer* buffer)
{
    const uint8_t* p = QelDataBufferGetDataConst(buffer);
    return Bytes(p, p + QelDataBufferGetLength(buffer));
}

class QelRedRtpTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelMediaPayloadInitialize());
        QelRedRtpConstruct(&red, test.Get());
    }
    // Undoes the setup in reverse: first red with its blocks, then the buffers those blocks were
    // made from, and the library last.
    void TearDown() override
    {
        QelRedRtpDestruct(&red);
        for (QelDataBuffer& b : buffers)
            QelDataBufferDestruct(&b);
        QelMediaPayloadUninitialize();
    }
    // A data buffer holding bytes, kept until the end of the test.
    QelDataBuffer* Buffer(const Bytes& bytes)
    {
        // Growing a deque at its end leaves the existing elements where they are, so pointers
        // returned by earlier calls stay valid.
        buffers.emplace_back();
        QelDataBuffer* b = &buffers.back();
        QelDataBufferConstruct(b, bytes.size(), test.Get());
        QelDataBufferWriteBytes(b, bytes.data(), bytes.size());
        return b;
    }
    bool Add(uint8_t payloadType, uint16_t offset, const Bytes& bytes)
    {
        return QelRedRtpAddBlock(&red, payloadType, offset, Buffer(bytes));
    }
    Bytes Encode(uint32_t count)
    {
        // The result is the payload buffer inside red, so it is copied out and not destructed
        // here. On failure the test is marked failed and an empty payload returned, which spares
        // the callers a null check.
        QelDataBuffer* out = QelRedRtpEncodeToBuf(&red, count);
        EXPECT_NE(nullptr, out);
        return out ? Of(out) : Bytes{};
    }
    // Decodes into a fresh list; false when the payload is refused.
    bool Decode(const Bytes& payload, QelRedRtp* into)
    {
        QelDataBuffer* b = Buffer(payload);
        // Drops the blocks of an earlier payload, so one object can serve a whole table of cases.
        QelRedRtpClearBlocks(into);
        return QelRedRtpDecodeFromBuf(into, b);
    }
    // The 3-block payload of RFC 2198's example shape: 40, 40 and 60 bytes.
    Bytes ThreeBlocks()
    {
        // The block added last, with offset 0, becomes the primary; the two before it get the
        // longer header of a redundant block.
        Add(0, 320, Pattern(40, 1));
        Add(97, 160, Pattern(40, 2));
        Add(100, 0, Pattern(60, 3));
        return Encode(3);
    }

    QelTestAllocator test;
    QelRedRtp red;
    std::deque<QelDataBuffer> buffers; // stable addresses
};

TEST_F(QelRedRtpTest, EncodesTheHeadersAndBlocksInOrderAndDecodesThemBack)
{
    const Bytes payload = ThreeBlocks();
    // A redundant header is a byte with the F bit and the payload type, then 14 bits of offset and
    // 10 bits of length. For the first block 320 * 1024 + 40 is 0x050028, which are the three
    // bytes after 0x80.
    ASSERT_EQ(149u, payload.size()); // 4 + 4 + 1 + 140
    // F=1 pt 0, offset 320, length 40; F=1 pt 97, offset 160, length 40; F=0 pt 100.
    EXPECT_EQ((Bytes{0x80, 0x05, 0x00, 0x28, 0xE1, 0x02, 0x80, 0x28, 0x64}),
              Bytes(payload.begin(), payload.begin() + 9));
    // The data starts after the 9 header bytes, so the first block ends at 49; the primary is the
    // last 60 bytes.
    EXPECT_EQ(Pattern(40, 1), Bytes(payload.begin() + 9, payload.begin() + 49));
    EXPECT_EQ(Pattern(60, 3), Bytes(payload.end() - 60, payload.end()));

    // Only the primary: a 1-byte header and its data.
    const Bytes primary = Encode(1);
    ASSERT_EQ(61u, primary.size());
    EXPECT_EQ(100, primary[0]);
    // More than the list holds: all of it.
    EXPECT_EQ(payload, Encode(7));

    QelRedRtp decoded;
    QelRedRtpConstruct(&decoded, test.Get());
    ASSERT_TRUE(Decode(payload, &decoded));
    ASSERT_EQ(3u, QelRedRtpGetBlockCount(&decoded));
    const struct
    {
        uint8_t payloadType;
        uint16_t offset;
        Bytes data;
    } expected[] = {{0, 320, Pattern(40, 1)}, {97, 160, Pattern(40, 2)}, {100, 0, Pattern(60, 3)}};
    for (uint32_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].payloadType, QelRedRtpGetBlockPayloadType(&decoded, i));
        EXPECT_EQ(expected[i].offset, QelRedRtpGetBlockTimestamp(&decoded, i));
        EXPECT_EQ(expected[i].data, Of(QelRedRtpGetBlockData(&decoded, i)));
        // The two blocks lie in different buffers, so this holds only if the comparison goes by
        // content and not by address.
        EXPECT_TRUE(QelRedRtpBlockEqual(decoded.blocks.begin + i, red.blocks.begin + i));
    }
    EXPECT_EQ(97, QelRedRtpGetBlockPayloadTypeByTimestamp(&decoded, 160));
    EXPECT_EQ(Pattern(60, 3), Of(QelRedRtpGetBlockDataByTimestamp(&decoded, 0)));
    // No block has offset 480. The 0 returned for that is also the valid payload type of the first
    // block, so a miss can be told only by the null data below.
    EXPECT_EQ(0, QelRedRtpGetBlockPayloadTypeByTimestamp(&decoded, 480));
    EXPECT_EQ(nullptr, QelRedRtpGetBlockDataByTimestamp(&decoded, 480));
    QelRedRtpSetBlockPayloadType(&decoded, 0, 8);
    EXPECT_EQ(8, QelRedRtpGetBlockPayloadType(&decoded, 0));

    // An empty list encodes to an empty payload.
    QelRedRtpClearBlocks(&decoded);
    EXPECT_EQ(0u, QelDataBufferGetLength(QelRedRtpEncodeToBuf(&decoded, 3)));
    QelRedRtpDestruct(&decoded);
}

TEST_F(QelRedRtpTest, BlocksShareTheirDataAndCopiesKeepTheirOwnBuffer)
{
    QelDataBuffer* source = Buffer(Pattern(20, 9));
    ASSERT_TRUE(QelRedRtpAddBlock(&red, 0, 0, source));
    // The same address on both sides shows that adding a block does not copy its bytes.
    EXPECT_EQ(QelDataBufferGetData(source), QelDataBufferGetData(QelRedRtpGetBlockData(&red, 0)));
    const Bytes first = Encode(1);

    QelRedRtp copy;
    ASSERT_NE(nullptr, QelRedRtpConstructCopy(&copy, &red));
    EXPECT_EQ(1u, QelRedRtpGetBlockCount(&copy));
    // The source already holds an encoded payload at this point, but the copy takes over its
    // blocks only and starts with an empty buffer.
    EXPECT_EQ(0u, QelDataBufferGetLength(QelRedRtpGetBuffer(&copy)));
    EXPECT_EQ(QelDataBufferGetData(source), QelDataBufferGetData(QelRedRtpGetBlockData(&copy, 0)));
    // Gives the copy two other blocks and a payload of 1 + 5 bytes. The assignment then has to
    // replace two blocks by one and leave those 6 bytes alone.
    QelRedRtpClearBlocks(&copy);
    ASSERT_TRUE(QelRedRtpAddBlock(&copy, 8, 0, Buffer(Pattern(5, 0))));
    ASSERT_TRUE(QelRedRtpAddBlock(&copy, 8, 0, Buffer(Pattern(5, 0))));
    ASSERT_NE(nullptr, QelRedRtpEncodeToBuf(&copy, 1));
    ASSERT_NE(nullptr, QelRedRtpAssign(&copy, &red));
    EXPECT_EQ(1u, QelRedRtpGetBlockCount(&copy));
    EXPECT_EQ(6u, QelDataBufferGetLength(QelRedRtpGetBuffer(&copy))); // its own buffer stays
    QelRedRtpDestruct(&copy);

    // Whoever holds the last payload keeps its bytes when the next is written.
    QelDataBuffer held;
    QelDataBufferConstructCopy(&held, QelRedRtpGetBuffer(&red));
    QelRedRtpClearBlocks(&red);
    // Same payload type and length as before, so the two payloads differ in their data alone, and
    // writing over the held bytes would show.
    Add(0, 0, Pattern(20, 50));
    const Bytes second = Encode(1);
    EXPECT_NE(first, second);
    EXPECT_EQ(first, Of(&held));
    QelDataBufferDestruct(&held);
}

TEST_F(QelRedRtpTest, MalformedPayloadsAreRefused)
{
    const Bytes good = ThreeBlocks();
    const struct
    {
        const char* name;
        Bytes payload;
        // A nullptr means that no message is checked, not that none is logged.
        const char* message; // logged WARNING, or nullptr
    } cases[] = {
        {"a length beyond the payload",
         {0x80, 0x00, 0x00, 0x28, 0x00, 0x01, 0x02},
         "RED Block payload size 40 exceeds remaining packet size 3"},
        {"an empty primary", {0x80, 0x00, 0x00, 0x01, 0x00, 0xAA}, nullptr},
        {"only an empty primary", {0x00}, nullptr},
        {"no bytes", {}, nullptr},
        {"a header cut short", {0x80, 0x00, 0x00}, nullptr},
        {"no primary header", {0x80, 0x00, 0x00, 0x02, 0xAA, 0xBB}, nullptr},
        {"the primary cut off", Bytes(good.begin(), good.end() - 61), nullptr},
    };
    // Created before the decoding so that it sees the warnings. In the first case the 4 header
    // bytes leave 3 of 7, and the announced 40 do not fit. In the last, 149 - 61 leaves 88 bytes:
    // the 9 of the headers and 79 of the 80 redundant ones. Cutting fewer than 60 would go
    // unnoticed, as the primary has no length field.
    qeltest::LogCapture log("QelRedRtp", {QEL_LOG_LEVEL_WARNING});
    QelRedRtp decoded;
    QelRedRtpConstruct(&decoded, test.Get());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Decode(c.payload, &decoded));
        if (c.message)
        {
            EXPECT_TRUE(log.Contains(c.message));
        }
    }
    // A redundant block may be empty; the primary may not.
    EXPECT_TRUE(Decode({0x80, 0x00, 0x00, 0x00, 0x05, 0x11}, &decoded));
    // The first header announces length 0, 0x05 is the header of the primary, and 0x11 is its one
    // byte.
    ASSERT_EQ(2u, QelRedRtpGetBlockCount(&decoded));
    EXPECT_EQ(0u, QelDataBufferGetLength(QelRedRtpGetBlockData(&decoded, 0)));
    EXPECT_EQ(Bytes{0x11}, Of(QelRedRtpGetBlockData(&decoded, 1)));
    QelRedRtpDestruct(&decoded);
}

// A block holds at most 1024 bytes; a redundant block also has to fit its
// 10-bit length field, so 1024 bytes are refused there (they would be sent
// as length 0 and corrupt every block after it).
TEST_F(QelRedRtpTest, BlockSizeLimits)
{
    qeltest::LogCapture log("QelRedRtp", {QEL_LOG_LEVEL_WARNING});
    // Refused when it is added, so the list stays empty. A block of 1024 bytes is accepted here,
    // and whether it fits is decided only by its place when encoding.
    EXPECT_FALSE(Add(0, 0, Bytes(1025, 1)));
    EXPECT_TRUE(log.Contains("RED Data size 1025 exceeds maximum 1024 bytes"));
    EXPECT_EQ(0u, QelRedRtpGetBlockCount(&red));

    // 1023 is the largest value of 10 bits, so it passes as redundant next to a primary of 1024.
    // The redundant 1024 can be added but makes the encoding fail.
    const struct
    {
        size_t redundant;
        size_t primary;
        bool encodes;
    } cases[] = {{1023, 1024, true}, {1024, 10, false}, {0, 1024, true}};
    QelRedRtp decoded;
    QelRedRtpConstruct(&decoded, test.Get());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.redundant);
        QelRedRtpClearBlocks(&red);
        ASSERT_TRUE(Add(0, 160, Pattern(c.redundant, 4)));
        ASSERT_TRUE(Add(0, 0, Pattern(c.primary, 5)));
        // Called directly, because Encode would report the expected null as a failure.
        QelDataBuffer* out = QelRedRtpEncodeToBuf(&red, 2);
        ASSERT_EQ(c.encodes, out != nullptr);
        if (!c.encodes)
        {
            EXPECT_TRUE(log.Contains("RED Payload size 1024 exceeds 1023 bytes"));
            continue;
        }
        ASSERT_TRUE(Decode(Of(out), &decoded));
        EXPECT_EQ(Pattern(c.redundant, 4), Of(QelRedRtpGetBlockData(&decoded, 0)));
        EXPECT_EQ(Pattern(c.primary, 5), Of(QelRedRtpGetBlockData(&decoded, 1)));
    }
    // Alone, the 1024-byte block is a primary and fits.
    EXPECT_NE(nullptr, QelRedRtpEncodeToBuf(&red, 1));
    QelRedRtpDestruct(&decoded);
}

TEST_F(QelRedRtpTest, AllocationFailuresAreReported)
{
    // Built before the failure is armed, so that the failing allocation is the one made by
    // QelRedRtpAddBlock.
    QelDataBuffer* data = Buffer(Pattern(10, 1));
    test.FailOnCall(1);
    EXPECT_FALSE(QelRedRtpAddBlock(&red, 0, 0, data));
    // The same call works at once, without healing the allocator: the failure hits a single
    // allocation and must leave the list usable.
    ASSERT_TRUE(QelRedRtpAddBlock(&red, 0, 0, data));
    test.FailOnCall(1);
    EXPECT_EQ(nullptr, QelRedRtpEncodeToBuf(&red, 1));
    QelDataBuffer* payload = Buffer(Encode(1));
    QelRedRtp decoded;
    QelRedRtpConstruct(&decoded, test.Get());
    test.FailOnCall(1);
    EXPECT_FALSE(QelRedRtpDecodeFromBuf(&decoded, payload));
    // Clears away whatever the failed attempt may have left, so the second decoding starts from an
    // empty list.
    QelRedRtpClearBlocks(&decoded);
    EXPECT_TRUE(QelRedRtpDecodeFromBuf(&decoded, payload));
    QelRedRtpDestruct(&decoded);
}

// Wireshark's RFC 2198 dissector, our payload type decoded as RED, reads
// every block header and block of our payload.
TEST_F(QelRedRtpTest, WiresharkReadsOurPayloads)
{
    // A missing tool skips the test instead of failing it, as it says nothing about the payload.
    if (system("command -v tshark >/dev/null && command -v text2pcap >/dev/null") != 0)
        GTEST_SKIP() << "tshark and text2pcap (Debian's tshark) are needed";
    const Bytes payload = ThreeBlocks();
    // A 12-byte RTP header: version 2, the marker bit with payload type 116, then sequence number,
    // timestamp and SSRC. The 116 has to match the type that the tshark call below maps to RED.
    Bytes packet = {0x80, 0x80 | 116, 0x12, 0x34, 0x00, 0x00, 0x10, 0x00, 0xCA, 0xFE, 0xBA, 0xBE};
    packet.insert(packet.end(), payload.begin(), payload.end());

    // An array and not a pointer to a literal, because mkdtemp writes the generated name over the
    // X characters.
    char dir[] = "/tmp/qelredXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string text = std::string(dir) + "/red.txt";
    const std::string pcap = std::string(dir) + "/red.pcap";
    {
        std::ofstream out(text);
        char hex[4];
        // text2pcap expects an offset before the hex bytes; the whole packet goes on one line that
        // starts at 0.
        out << "0000";
        for (uint8_t b : packet)
        {
            snprintf(hex, sizeof(hex), " %02x", b);
            out << hex;
        }
        out << "\n";
    }
    int status = 0;
    // Wraps the packet in a made-up UDP header with destination port 5006, the port that tshark is
    // told to decode as RTP.
    qeltest::Shell("text2pcap -q -u 5004,5006 " + text + " " + pcap, &status);
    ASSERT_EQ(0, status);
    // With occurrence=a a field that appears several times is printed with commas between its
    // values, and the separator puts a bar between fields. That is the shape the expected text is
    // built in.
    const std::string fields = qeltest::Shell(
        "tshark -r " + pcap +
            " -d udp.port==5006,rtp -d rtp.pt==116,rtp_rfc2198 -T fields -E occurrence=a"
            " -E separator='|' -e rtp.p_type -e rtp.timestamp-offset -e rtp.block-length"
            " -e rtp.payload 2>/dev/null",
        &status);
    // Removed before the status is asserted, so a failing tshark run leaves no directory behind.
    // The call does not pass status, which still holds tshark's result.
    qeltest::Shell(std::string("rm -rf ") + dir);
    ASSERT_EQ(0, status);
    auto hexOf = [](const Bytes& b)
    {
        std::string s;
        char h[3];
        for (uint8_t v : b)
        {
            snprintf(h, sizeof(h), "%02x", v);
            s += h;
        }
        return s;
    };
    // The packet's payload type, then each header's; two offsets and two
    // lengths; the whole RTP payload, then the three blocks.
    const std::string expected = "116,0,97,100|320,160|40,40|" + hexOf(payload) + "," +
                                 hexOf(Pattern(40, 1)) + "," + hexOf(Pattern(40, 2)) + "," +
                                 hexOf(Pattern(60, 3)) + "\n";
    EXPECT_EQ(expected, fields);
}

} // namespace
