/*
 * Checks the RTCP packet code by feeding it hex datagrams and hand-built subpackets, then
 * comparing decoded values, written octets, computed lengths and logged errors. Tests that start
 * from a datagram go through Parse into packet, read or change the subpackets there, and write
 * back through WriteAll or into out. Tests that start from values construct one body inside a
 * QelRtcpSubpacket, ask for its length and destruct it before the next body goes in the same
 * place. Objects a test constructs are destructed by that test, while pointers returned by the
 * getters stay part of the object they came from. A constructor that returns null leaves nothing
 * to destruct.
 */
#include <gtest/gtest.h>

#include <string>

#include "QelRtpTestSupport.h"
#include "SDK/Qel/Rtp/QelRtcpPacket.h"

namespace
{

// Adds no members of its own; the bare names packet, out, a and allocator in the tests come from
// the shared test support.
class QelRtcpPacketTest : public QelRtcpPacketFixture
{
};

// Joins n copies of s with nothing between them; n of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n)
{
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

// Received datagrams: refused, or decoded and written back (as given unless
// a rewritten form is expected).
TEST_F(QelRtcpPacketTest, DatagramsDecodeAndWriteBack)
{
    // One 24-octet report block: source, then loss fraction 05 sharing a word with the 24-bit lost
    // count fffffe, then four more words. The spaces are only for reading, since Repeat joins
    // blocks without one.
    const std::string block = "0a0b0c0d 05fffffe 00010002 00000003 00000004 00000005";
    // The first octet 9f is version 2 with count 31, the most that five bits hold. The length
    // field counts 32-bit words less one: 7 words before the blocks plus 31 * 6 is 193, so it
    // holds 192, or 00c0.
    const std::string sr31 =
        "9fc800c0 11223344 0000000100000002 00000003 00000004 00000005" + Repeat(block, 31);
    // In each hex string the first octet holds the version in its top two bits, the padding flag
    // 20 and a five-bit count; the second is the packet type. So 81ca0004 is version 2, no
    // padding, count 1, type 202 and 5 words, or 20 octets, in all.
    struct Case
    {
        const char* name;
        std::string hex;
        bool ok;
        // Compared only when ok is true; refused rows just put 0 here.
        size_t subpackets;
        // Needed where decoding drops something: the padding, the APP subtype bits or surplus null
        // words at the end of an SDES.
        std::string rewritten; // empty: written back unchanged
    };
    // Padding is accepted in two layouts. In a0c90001 11223344 000003 the length covers 8 octets
    // and the 3 octets after it must equal the count in the last one; they need not fill a word.
    // In a0c90002 11223344 00000004 the length covers the padding too, so 4 of the 12 octets are
    // taken off. There a count of 0, 2 or 12 is refused: nothing, not whole words, or the header
    // as well. Either way the rewritten form loses the flag and has length 1.
    const Case cases[] = {
        {"empty", "", false, 0, ""},
        {"one octet", "80", false, 0, ""},
        {"three octets", "80c900", false, 0, ""},
        {"version 1", "40c90001 11223344", false, 0, ""},
        {"version 3", "c0c90001 11223344", false, 0, ""},
        {"length past the end", "80c90002 11223344", false, 0, ""},
        {"trailing octets", "80c90001 11223344 8000", false, 0, ""},
        {"RR without blocks", "80c90001 11223344", true, 1, ""},
        {"SR with 31 blocks", sr31, true, 1, ""},
        {"SR with extension",
         "80c80008 11223344 0000000100000002 00000003 00000004 00000005 "
         "cafebabe 01020304",
         true, 1, ""},
        {"SR block truncated", "81c80006 11223344 0000000100000002 00000003 00000004 00000005",
         false, 0, ""},
        {"SDES with a CNAME", "81ca0004 11223344 0106616263646566 00000000", true, 1, ""},
        {"SDES two chunks", "82ca0005 11223344 01026869 00000000 55667788 00000000", true, 1, ""},
        {"SDES empty chunk", "81ca0002 11223344 00000000", true, 1, ""},
        {"SDES without chunks", "80ca0000", true, 1, ""},
        {"SDES count 0 with a body", "80ca0001 11223344", false, 0, ""},
        {"SDES item type 9", "81ca0003 11223344 09016100", false, 0, ""},
        {"SDES text to the end", "81ca0003 11223344 01026869", false, 0, ""},
        {"SDES chunk missing", "82ca0002 11223344 00000000", false, 0, ""},
        {"SDES more terminating nulls", "81ca0004 11223344 01026869 00000000 00000000", true, 1,
         "81ca0003 11223344 01026869 00000000"},
        {"SDES trailing garbage", "81ca0004 11223344 01026869 00000000 00000001", false, 0, ""},
        {"BYE 3-octet reason", "81cb0002 11223344 03616263", true, 1, ""},
        {"BYE 4-octet reason", "81cb0003 11223344 04616263 64000000", true, 1, ""},
        {"BYE two sources", "82cb0002 11223344 55667788", true, 1, ""},
        {"BYE without sources", "80cb0000", false, 0, ""},
        {"BYE reason overrun", "81cb0002 11223344 05616263", false, 0, ""},
        {"APP with 5 data octets", "80cc0004 11223344 54455354 01020304 05000000", true, 1, ""},
        {"APP without name", "80cc0001 11223344", false, 0, ""},
        {"APP subtype ignored", "85cc0002 11223344 54455354", true, 1,
         "80cc0002 11223344 54455354"},
        {"PT 207 kept", "83cf0002 aabbccdd 11223344", true, 1, ""},
        {"PT 199 kept", "9fc70000", true, 1, ""},
        {"compound RR SDES BYE",
         "80c90001 11223344 81ca0004 11223344 0106616263646566 00000000 81cb0001 11223344", true, 3,
         ""},
        {"compound beginning with BYE", "81cb0001 11223344 80c90001 11223344", true, 2, ""},
        // Padding after the last subpacket, counted by its last octet.
        {"padding after the length", "a0c90001 11223344 00000004", true, 1, "80c90001 11223344"},
        {"padding after, 3 octets", "a0c90001 11223344 000003", true, 1, "80c90001 11223344"},
        {"padding after, count wrong", "a0c90001 11223344 00000003", false, 0, ""},
        {"padding after, count 128", "a0c90001 11223344" + Repeat("00", 127) + "80", false, 0, ""},
        // Padding inside the length field (RFC 3550).
        {"padding inside the length", "a0c90002 11223344 00000004", true, 1, "80c90001 11223344"},
        {"padding inside, last of two", "80c90001 11223344 a1cb0003 55667788 00000000 00000008",
         true, 2, "80c90001 11223344 81cb0001 55667788"},
        {"padding inside, count 0", "a0c90002 11223344 00000000", false, 0, ""},
        {"padding inside, not whole words", "a0c90002 11223344 00000002", false, 0, ""},
        {"padding inside, into the header", "a0c90002 11223344 0000000c", false, 0, ""},
        {"padded subpacket not last", "a0c90001 11223344 80c90001 11223344", false, 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Bytes bytes = HexBytes(c.hex.c_str());
        // ASSERT ends the whole test at the first row with the wrong outcome, because the checks
        // below would read a packet that was not decoded as expected.
        ASSERT_EQ(c.ok, Parse(bytes));
        if (!c.ok)
            continue;
        EXPECT_EQ(c.subpackets, QelRtcpPacketGetSubpacketCount(&packet));
        // The expected text goes through HexBytes and ToHex as well, so the spaces in the table
        // cannot cause a mismatch.
        const std::string expected =
            ToHex(HexBytes((c.rewritten.empty() ? c.hex : c.rewritten).c_str()));
        // One row begins with BYE, which QelRtcpPacketGetNetworkPacket refuses to write, so
        // WriteAll has to work without the rule that a report comes first.
        EXPECT_EQ(expected, WriteAll());
    }
}

TEST_F(QelRtcpPacketTest, ReportValues)
{
    const std::string block = "0a0b0c0d 05fffffe 00010002 00000003 00000004 00000005";
    // One block makes 7 + 6 = 13 words, hence length 000c.
    ASSERT_TRUE(Parse(HexBytes(
        ("81c8000c 11223344 0000000100000002 00000003 00000004 00000005" + block).c_str())));
    // sr, and b below, point into packet, so the setters further down change the decoded packet
    // itself and nothing here is destructed.
    QelRtcpSr* sr = QelRtcpSubpacketGetSr(QelRtcpPacketGetSubpacket(&packet, 0));
    EXPECT_EQ(0x11223344u, QelRtcpSrGetSource(sr));
    EXPECT_EQ(0x0000000100000002ull, QelRtcpSrGetNtpTimestamp(sr));
    ASSERT_EQ(1u, QelVector_QelRtcpReportBlockSize(QelRtcpSrGetReportBlocks(sr)));
    QelRtcpReportBlock* b = QelVector_QelRtcpReportBlockAt(QelRtcpSrGetReportBlocks(sr), 0);
    EXPECT_EQ(5, QelRtcpReportBlockGetLossFraction(b));
    // The lost count is a signed 24-bit number: fffffe has its top bit set and reads as -2, while
    // the 05 above it must not leak into the value.
    EXPECT_EQ(-2, QelRtcpReportBlockGetPacketsLost(b));
    EXPECT_EQ(0x00010002u, QelRtcpReportBlockGetExtendedSequenceNumber(b));

    // Values outside the signed 24-bit range are clamped, not wrapped: the limits are -8388608
    // (-2^23) and 8388607 (2^23 - 1).
    struct
    {
        int32_t set;
        int32_t get;
    } lost[] = {{-9000000, -8388608}, {9000000, 8388607}, {-1, -1}, {0, 0}, {1000, 1000}};
    for (auto c : lost)
    {
        QelRtcpReportBlockSetPacketsLost(b, c.set);
        EXPECT_EQ(c.get, QelRtcpReportBlockGetPacketsLost(b)) << c.set;
    }
    QelRtcpReportBlockSetPacketsLost(b, -1);
    // The field holds just the low 24 bits, so -1 is stored as ffffff and the getter has to
    // restore the sign. Code that reads the field directly gets the unsigned form.
    EXPECT_EQ(0xffffffu, b->packetsLost);
}

TEST_F(QelRtcpPacketTest, BuiltPacketsHaveTheirLengths)
{
    // Constructing one member is enough for the subpacket functions to know which body sub holds.
    // It must be destructed before another member is constructed, or the storage of the old body
    // would be lost.
    QelRtcpSubpacket sub;
    QelRtcpSrConstructDefault(&sub.sr, a);
    QelRtcpReportBlock block;
    QelRtcpReportBlockConstructDefault(&block);
    for (int i = 0; i < 31; ++i)
        ASSERT_TRUE(
            QelVector_QelRtcpReportBlockPushBack(QelRtcpSrGetReportBlocks(&sub.sr), &block));
    // 4 octets of header, 24 of source and sender values, and 31 * 24 = 744 of blocks.
    EXPECT_EQ(772u, QelRtcpSubpacketGetNetworkPacketLength(&sub));
    QelRtcpSubpacketDestruct(&sub);

    QelRtcpRrConstructDefault(&sub.rr, a);
    EXPECT_EQ(8u, QelRtcpSubpacketGetNetworkPacketLength(&sub));
    QelString ext;
    QelStringConstructCStr(&ext, "abc", a);
    // An extension has to be whole 32-bit words, as the length field cannot express 3 octets; the
    // 4 octets of "abcd" then raise the length from 8 to 12.
    EXPECT_FALSE(QelRtcpRrSetProfileSpecificExt(&sub.rr, &ext));
    QelStringAssignCStr(&ext, "abcd");
    EXPECT_TRUE(QelRtcpRrSetProfileSpecificExt(&sub.rr, &ext));
    EXPECT_EQ(12u, QelRtcpSubpacketGetNetworkPacketLength(&sub));
    QelStringDestruct(&ext);
    QelRtcpSubpacketDestruct(&sub);

    // SDES: chunk of a 6-octet CNAME is 16 octets, the packet 20; a chunk
    // without items is its SSRC and four nulls.
    QelRtcpSdesConstructDefault(&sub.sdes, a);
    QelRtcpSdesChunk chunk;
    QelRtcpSdesChunkConstructDefault(&chunk, a);
    QelRtcpSdesItem item;
    QelRtcpSdesItemConstructDefault(&item, a);
    QelRtcpSdesItemSetType(&item, QEL_RTCP_SDES_CNAME);
    ASSERT_TRUE(QelRtcpSdesItemSetText(&item, "abcdef"));
    // The length of an item's text is sent in one octet, so 255 is the longest that fits.
    EXPECT_FALSE(QelRtcpSdesItemSetText(&item, std::string(256, 'x').c_str()));
    // The refused text left the earlier one in place.
    EXPECT_EQ(6u, QelRtcpSdesItemGetSize(&item));
    QelVector_QelRtcpSdesItemPushBack(QelRtcpSdesChunkGetItems(&chunk), &item);
    QelVector_QelRtcpSdesChunkPushBack(QelRtcpSdesGetChunks(&sub.sdes), &chunk);
    // The chunk takes 4 octets of SSRC, 2 of type and length and 6 of text, which is 12; the
    // terminating null then needs a further word, giving 16, plus 4 for the header.
    EXPECT_EQ(20u, QelRtcpSubpacketGetNetworkPacketLength(&sub));
    QelVector_QelRtcpSdesItemClear(QelRtcpSdesChunkGetItems(&chunk));
    QelVector_QelRtcpSdesChunkPushBack(QelRtcpSdesGetChunks(&sub.sdes), &chunk);
    // Adds 8 octets for the empty chunk. The first chunk still counts 16 although chunk was
    // cleared after being pushed, so the vector holds its own copy.
    EXPECT_EQ(28u, QelRtcpSubpacketGetNetworkPacketLength(&sub));
    QelRtcpSdesItemDestruct(&item);
    QelRtcpSdesChunkDestruct(&chunk);

    // What the writer makes, the reader takes.
    QelRtcpPacket built;
    QelRtcpPacketConstructDefault(&built, a);
    QelRtcpSubpacket rr;
    QelRtcpRrConstructDefault(&rr.rr, a);
    // The RR goes in first because a packet is written only if it begins with a report.
    QelRtcpPacketAppendSubpacket(&built, &rr);
    QelRtcpPacketAppendSubpacket(&built, &sub);
    ASSERT_TRUE(QelRtcpPacketGetNetworkPacket(&built, &out));
    EXPECT_EQ(QelRtcpPacketGetNetworkPacketLength(&built), out.length);
    EXPECT_TRUE(QelRtcpPacketParseNetworkPacket(&packet, &out));
    QelRtcpSdes* read = QelRtcpSubpacketGetSdes(QelRtcpPacketGetSubpacket(&packet, 1));
    EXPECT_EQ(2u, QelVector_QelRtcpSdesChunkSize(QelRtcpSdesGetChunks(read)));
    // Appending did not take over rr or sub, so both are still destructed here along with the
    // packet built from them.
    QelRtcpSubpacketDestruct(&rr);
    QelRtcpPacketDestruct(&built);
    QelRtcpSubpacketDestruct(&sub);
}

TEST_F(QelRtcpPacketTest, ByeAndAppChecks)
{
    QelVector_QelRtpSourceId sources;
    QelVector_QelRtpSourceIdConstructDefault(&sources, a);
    QelString reason;
    QelStringConstructCStr(&reason, "abc", a);
    QelRtcpSubpacket sub;
    {
        // Each capture lives in its own braces so that its message count covers only the calls
        // inside them.
        LogCapture errors("QelRtcp", {QEL_LOG_LEVEL_ERROR});
        // An empty source list is refused. sub is then constructed again with no destruct between,
        // as a null result means that there is no body.
        EXPECT_EQ(nullptr, QelRtcpByeConstructFull(&sub.bye, &sources, &reason, a));
        // 32 sources is one more than the five-bit count can hold.
        for (QelRtpSourceId id = 1; id <= 32; ++id)
            QelVector_QelRtpSourceIdPushBack(&sources, &id);
        EXPECT_EQ(nullptr, QelRtcpByeConstructFull(&sub.bye, &sources, &reason, a));
        ASSERT_EQ(2u, errors.Messages().size());
        EXPECT_EQ("Number of sources for bye subpacket is not in the range 1 -- 31.",
                  errors.Messages()[1]);
    }
    QelVector_QelRtpSourceIdResize(&sources, 1, nullptr);
    ASSERT_TRUE(QelRtcpByeConstructFull(&sub.bye, &sources, &reason, a));
    // Header 4, one source 4, then the reason's length octet and "abc" exactly fill a word.
    EXPECT_EQ(12u, QelRtcpSubpacketGetNetworkPacketLength(&sub));
    QelStringAssignCStr(&reason, "abcd");
    ASSERT_TRUE(QelRtcpByeSetReason(&sub.bye, &reason));
    // One more letter makes the reason 5 octets with its length octet, which is filled up to 8: 4
    // + 4 + 8.
    EXPECT_EQ(16u, QelRtcpSubpacketGetNetworkPacketLength(&sub));
    QelStringAssignCStrLen(&reason, std::string(256, 'r').c_str(), 256);
    {
        LogCapture errors("QelRtcp", {QEL_LOG_LEVEL_ERROR});
        // As with SDES text, the reason's length is a single octet, so 256 cannot be sent.
        EXPECT_FALSE(QelRtcpByeSetReason(&sub.bye, &reason));
        ASSERT_EQ(1u, errors.Messages().size());
        EXPECT_EQ("Length of bye subpacket reason is greater than 255", errors.Messages()[0]);
    }
    QelVector_QelRtpSourceIdClear(&sources);
    // The setter keeps the same lower bound as the constructor, so a BYE cannot lose its last
    // source later.
    EXPECT_FALSE(QelRtcpByeSetSources(&sub.bye, &sources));
    QelRtcpSubpacketDestruct(&sub);

    QelString name;
    QelStringConstructCStr(&name, "ABC", a);
    QelString data;
    // The length is passed explicitly because these are raw octets, not text.
    QelStringConstructCStrLen(&data, "\x01\x02\x03\x04\x05", 5, a);
    {
        LogCapture errors("QelRtcp", {QEL_LOG_LEVEL_ERROR});
        EXPECT_EQ(nullptr, QelRtcpAppConstructFull(&sub.app, 1, &name, &data, a));
        ASSERT_EQ(1u, errors.Messages().size());
        EXPECT_EQ("Length of application name is not equal to 4", errors.Messages()[0]);
    }
    QelStringAssignCStr(&name, "ABCD");
    ASSERT_TRUE(QelRtcpAppConstructFull(&sub.app, 1, &name, &data, a));
    // Header, source and name take 12 octets, and the 5 data octets are filled up to 8.
    EXPECT_EQ(20u, QelRtcpSubpacketGetNetworkPacketLength(&sub));
    // data is 5 octets long, and a name must be exactly 4.
    EXPECT_FALSE(QelRtcpAppSetName(&sub.app, &data));
    QelRtcpSubpacketDestruct(&sub);
    QelStringDestruct(&name);
    QelStringDestruct(&data);
    QelStringDestruct(&reason);
    QelVector_QelRtpSourceIdDestruct(&sources);
}

TEST_F(QelRtcpPacketTest, UnknownBodyChecks)
{
    QelString data;
    QelStringConstructCStr(&data, "abcd", a);
    QelRtcpSubpacket sub;
    LogCapture errors("QelRtcp", {QEL_LOG_LEVEL_ERROR});
    // Each of the three calls breaks one rule only, so the messages below show which check refused
    // it: 205 is a type with a body of its own, 32 does not fit in five bits, and 3 octets are not
    // whole words.
    EXPECT_EQ(nullptr, QelRtcpUnknownConstructFull(&sub.unknown, 205, 0, &data, a));
    EXPECT_EQ(nullptr, QelRtcpUnknownConstructFull(&sub.unknown, 207, 32, &data, a));
    QelStringAssignCStr(&data, "abc");
    EXPECT_EQ(nullptr, QelRtcpUnknownConstructFull(&sub.unknown, 207, 1, &data, a));
    // Compared before the setters below are tried, so the list holds just the three constructor
    // messages, in call order.
    EXPECT_EQ((std::vector<std::string>{"Type field for unknown subpacket is actually a known type",
                                        "Unknown subpacket subtype is not in the range 0 - 31",
                                        "Length of unknown subpacket data is not a multiple of 4"}),
              errors.Messages());
    QelStringAssignCStr(&data, "abcdefgh");
    ASSERT_TRUE(QelRtcpUnknownConstructFull(&sub.unknown, 210, 7, &data, a));
    EXPECT_EQ(12u, QelRtcpSubpacketGetNetworkPacketLength(&sub));
    // The setters apply the same limits as the constructor: subtype 40 is above 31, and 2 octets
    // of data are not a whole word.
    EXPECT_FALSE(QelRtcpUnknownSetSubtype(&sub.unknown, 40));
    QelStringAssignCStr(&data, "ab");
    EXPECT_FALSE(QelRtcpUnknownSetData(&sub.unknown, &data));
    QelRtcpSubpacketDestruct(&sub);
    QelStringDestruct(&data);
}

// The text of a PRIV item is one octet giving the prefix length, the prefix, and then the value up
// to the end.
TEST_F(QelRtcpPacketTest, PrivItems)
{
    QelRtcpSdesItem item;
    QelRtcpSdesItemConstructDefault(&item, a);
    QelRtcpSdesItemPriv priv;
    struct
    {
        // The literals are split after the length octet because a hex escape takes in every hex
        // digit that follows: "\x03abc" would be read as one oversized character.
        const char* text;
        // Counts the leading length octet. It cannot be measured from text, which may begin with a
        // zero octet.
        size_t length;
        bool ok;
        const char* prefix;
        const char* value;
    } cases[] = {
        {"\x00value", 6, true, "", "value"},
        {"\x03"
         "abcxyz",
         7, true, "abc", "xyz"},
        {"\x03"
         "abc",
         4, true, "abc", ""},
        {"\x04"
         "abc",
         4, false, "", ""},
        {"\x00", 1, false, "", ""},
    };
    for (const auto& c : cases)
    {
        // Skips the length octet so that the trace shows readable text; for the one-octet row this
        // is the terminator, an empty string.
        SCOPED_TRACE(c.text + 1);
        // Sets the text field directly, as QelRtcpSdesItemSetText takes a C string without a
        // length and the first row starts with a zero octet.
        QelStringAssignCStrLen(&item.text, c.text, c.length);
        // A prefix that fills the text is accepted with an empty value, but a length of 4 with 3
        // octets after it is refused, and so is a lone zero octet.
        QelRtcpSdesItemPriv* got = QelRtcpSdesItemPrivConstructItem(&priv, &item);
        ASSERT_EQ(c.ok, got != nullptr);
        if (!got)
            continue;
        EXPECT_STREQ(c.prefix, QelStringGetCStr(QelRtcpSdesItemPrivGetPrefix(&priv)));
        EXPECT_STREQ(c.value, QelStringGetCStr(QelRtcpSdesItemPrivGetText(&priv)));
        // priv is constructed afresh in each accepted round, so it is released before the next.
        QelRtcpSdesItemPrivDestruct(&priv);
    }
    QelRtcpSdesItemPrivConstructDefault(&priv, a);
    QelRtcpSdesItemPrivSetPrefixCStr(&priv, "zelto");
    QelRtcpSdesItemPrivSetTextCStr(&priv, "v1");
    // The prefix length is kept apart from the prefix, and the mismatch is caught only on writing:
    // 6 against the 5 letters of "zelto" is refused, and priv can still be corrected and written.
    QelRtcpSdesItemPrivSetPrefixLen(&priv, 6);
    EXPECT_FALSE(QelRtcpSdesItemPrivWriteToItem(&priv, &item));
    QelRtcpSdesItemPrivSetPrefixLen(&priv, 5);
    ASSERT_TRUE(QelRtcpSdesItemPrivWriteToItem(&priv, &item));
    EXPECT_EQ(std::string("\x05zeltov1"), std::string(item.text.data, item.text.length));
    QelRtcpSdesItemPrivDestruct(&priv);
    QelRtcpSdesItemDestruct(&item);
}

// Re-parsing into the same packet reuses the storage of repeated types and
// leaves exactly the new subpackets.
TEST_F(QelRtcpPacketTest, ReparseReusesStorage)
{
    const std::string block = "0a0b0c0d 05fffffe 00010002 00000003 00000004 00000005";
    const std::string sr = "81c8000c 11223344 0000000100000002 00000003 00000004 00000005" + block;
    ASSERT_TRUE(Parse(HexBytes((sr + "81ca0004 11223344 0106616263646566 00000000 "
                                     "81cb0001 11223344")
                                   .c_str())));
    ASSERT_EQ(3u, QelRtcpPacketGetSubpacketCount(&packet));
    // Remembers where the blocks live; finding the same address after the second parse shows that
    // the vector was kept and refilled.
    const QelRtcpReportBlock* blocks =
        QelRtcpSubpacketGetSr(QelRtcpPacketGetSubpacket(&packet, 0))->reportBlocks.begin;
    // Taken after the first parse, so that only the allocations of the second are counted below.
    const size_t calls = allocator.Calls();
    ASSERT_TRUE(Parse(HexBytes(sr.c_str())));
    // The SDES and BYE of the earlier, longer packet must no longer be counted.
    EXPECT_EQ(1u, QelRtcpPacketGetSubpacketCount(&packet));
    EXPECT_EQ(blocks,
              QelRtcpSubpacketGetSr(QelRtcpPacketGetSubpacket(&packet, 0))->reportBlocks.begin);
    // Only the test's own copy of the datagram allocates.
    EXPECT_EQ(calls + 1, allocator.Calls());

    // A different type at an index replaces the body there.
    ASSERT_TRUE(Parse(HexBytes("80c90001 11223344 81cb0001 55667788")));
    // The previous parse left an SR at this index.
    EXPECT_EQ(QEL_RTCP_RR, QelRtcpSubpacketGetType(QelRtcpPacketGetSubpacket(&packet, 0)));
    EXPECT_EQ(QEL_RTCP_BYE, QelRtcpSubpacketGetType(QelRtcpPacketGetSubpacket(&packet, 1)));

    // A refused datagram leaves a packet that can still be re-parsed.
    EXPECT_FALSE(Parse(HexBytes("80c90001 11223344 81cb0000")));
    // In the datagram just refused, a valid RR came before a BYE that claims one source but has no
    // room for it, so decoding fails after work on the packet has begun.
    ASSERT_TRUE(Parse(HexBytes("80c90001 11223344")));
    EXPECT_EQ(1u, QelRtcpPacketGetSubpacketCount(&packet));

    // So does a datagram whose decoding runs out of memory.
    allocator.FailAlways();
    EXPECT_FALSE(Parse(HexBytes("80c90001 11223344 81ca0004 11223344 0106616263646566 "
                                "00000000")));
    allocator.Heal();
}

TEST_F(QelRtcpPacketTest, WholeAndPartialWrites)
{
    // RR, SDES, BYE, BYE of 8, 20, 8, 8 octets.
    ASSERT_TRUE(Parse(HexBytes("80c90001 11223344 81ca0004 11223344 0106616263646566 00000000 "
                               "81cb0001 11223344 81cb0001 55667788")));
    ASSERT_TRUE(QelRtcpPacketGetNetworkPacket(&packet, &out));
    EXPECT_EQ(44u, out.length);
    EXPECT_EQ(44u, QelRtcpPacketGetNetworkPacketLength(&packet));

    size_t next = 0;
    // The limit is inclusive: the RR and SDES take 8 + 20 = 28 octets, and the first BYE would
    // make 36. next receives the index at which the following call has to start.
    ASSERT_TRUE(QelRtcpPacketGetPartialNetworkPacket(&packet, &out, 0, 28, nullptr, &next));
    EXPECT_EQ(2u, next);
    EXPECT_EQ(28u, out.length);
    // Without a prefix a datagram must start with a report.
    EXPECT_FALSE(QelRtcpPacketGetPartialNetworkPacket(&packet, &out, 2, 28, nullptr, &next));
    QelRtcpPacket prefix;
    QelRtcpPacketConstructDefault(&prefix, a);
    QelRtcpSubpacket rr;
    QelRtcpRrConstructDefault(&rr.rr, a);
    QelRtcpPacketAppendSubpacket(&prefix, &rr);
    // With the RR prefix in front, the two BYEs can go out: 8 + 8 + 8 = 24 octets. next becomes 4,
    // the subpacket count, which means that nothing is left.
    ASSERT_TRUE(QelRtcpPacketGetPartialNetworkPacket(&packet, &out, 2, 28, &prefix, &next));
    EXPECT_EQ(4u, next);
    EXPECT_EQ("80c9000100000000"
              "81cb000111223344"
              "81cb000155667788",
              ToHex(&out));
    // Starting at the count is refused instead of giving a datagram with the prefix alone, so a
    // caller looping over the parts must stop once next reaches the count.
    EXPECT_FALSE(QelRtcpPacketGetPartialNetworkPacket(&packet, &out, 4, 28, &prefix, &next));

    // A first subpacket that alone exceeds the limit is written anyway.
    {
        LogCapture warnings("QelRtcp", {QEL_LOG_LEVEL_WARNING});
        // The SDES is written after the prefix, 28 octets against a limit of 16, and next still
        // moves on to 2. Without this a loop over the parts would never get past a large
        // subpacket.
        ASSERT_TRUE(QelRtcpPacketGetPartialNetworkPacket(&packet, &out, 1, 16, &prefix, &next));
        EXPECT_EQ(2u, next);
        EXPECT_EQ(28u, out.length);
        ASSERT_EQ(1u, warnings.Messages().size());
        EXPECT_EQ("Partial network packet must violate maxSize 16: first subpacket 1 (type 202) "
                  "is 20 bytes (after 8 byte prefix)",
                  warnings.Messages()[0]);
    }

    // A packet beginning with BYE is read but never written whole.
    ASSERT_TRUE(Parse(HexBytes("81cb0001 11223344 80c90001 11223344")));
    EXPECT_FALSE(QelRtcpPacketGetNetworkPacket(&packet, &out));
    // A packet that cannot be written reports length 0, not the sum of its subpackets.
    EXPECT_EQ(0u, QelRtcpPacketGetNetworkPacketLength(&packet));
    // The limit of 1500 is far above the 16 octets held, so the refusal comes from the leading
    // BYE.
    EXPECT_FALSE(QelRtcpPacketGetPartialNetworkPacket(&packet, &out, 0, 1500, nullptr, &next));

    // Building from subpackets requires a report first.
    QelRtcpPacket built;
    EXPECT_EQ(nullptr, QelRtcpPacketConstructFromSubpackets(&built, &packet.subpackets, a));
    EXPECT_FALSE(QelRtcpPacketSetSubpackets(&prefix, &packet.subpackets));
    // prefix holds one subpacket. Index 3 would leave a gap and is refused, while index 1, equal
    // to the count, appends.
    EXPECT_FALSE(QelRtcpPacketSetSubpacket(&prefix, 3, &rr));
    EXPECT_TRUE(QelRtcpPacketSetSubpacket(&prefix, 1, &rr));
    // Replacing a single subpacket does not apply the report-first rule, so even a BYE is accepted
    // at index 0; the rule is met again on writing.
    EXPECT_TRUE(QelRtcpPacketSetSubpacket(&prefix, 0, QelRtcpPacketGetSubpacket(&packet, 0)));
    EXPECT_EQ(QEL_RTCP_BYE, QelRtcpSubpacketGetType(QelRtcpPacketGetSubpacket(&prefix, 0)));
    EXPECT_TRUE(QelRtcpPacketSetSubpacketCount(&prefix, 1));
    EXPECT_EQ(1u, QelRtcpPacketGetSubpacketCount(&prefix));
    // The count can only be lowered: 10 is above the present count, so the call succeeds and
    // changes nothing.
    EXPECT_TRUE(QelRtcpPacketSetSubpacketCount(&prefix, 10));
    EXPECT_EQ(1u, QelRtcpPacketGetSubpacketCount(&prefix));
    QelRtcpSubpacketDestruct(&rr);
    QelRtcpPacketDestruct(&prefix);

    QelString bad;
    QelStringConstructCStr(&bad, "\x80", a);
    // One octet is shorter than a subpacket header, so no packet is constructed and built needs no
    // destruct.
    EXPECT_EQ(nullptr, QelRtcpPacketConstructFromNetworkPacket(&built, &bad, a));
    QelStringDestruct(&bad);
}

} // namespace
