// Single NAL unit packets, STAP-A and FU-A: classes, building, splitting,
// iterating, fragments and the intra test, on hand-made payloads.
#include <gtest/gtest.h>

#include "PayloadTestFixture.h"
#include "QelH264Rtp.h"

using namespace payloadtest;

namespace
{
// Adds nothing to PayloadModuleTest; it gives the tests below their own suite name.
class QelH264RtpTest : public PayloadModuleTest
{
};

// Makes a unit whose first byte is the header and whose byte i is fill + i, cut to 8 bits.
// Unit(0x65, 10) gives 65 12 13 up to 1A, so neighbouring bytes differ and a fragment cut one byte
// off shows up in a comparison.
Bytes Unit(uint8_t header, size_t length, uint8_t fill = 0x11)
{
    Bytes u(length, fill);
    // A length of 0 gives an empty vector, which has no u[0] to write.
    if (length != 0)
        u[0] = header;
    for (size_t i = 1; i < length; ++i)
        u[i] = static_cast<uint8_t>(fill + i);
    return u;
}
} // namespace

// Runs all 32 values of the five-bit type field through the classifier and the two header getters,
// then checks the text for the class codes.
TEST_F(QelH264RtpTest, ClassifiesEveryType)
{
    for (uint32_t type = 0; type < 32; ++type)
    {
        // Types 24 to 30 keep their own number as their class, so this default stands for them.
        // The branches below fold the single NAL unit types into 1 (VCL) or 2 (non-VCL), and 0 and
        // 31 into 0.
        uint32_t expected = type;
        if ((type >= 1 && type <= 5) || type == 20)
            expected = 1;
        else if ((type >= 6 && type <= 19) || (type >= 21 && type <= 23))
            expected = 2;
        else if (type == 0 || type == 31)
            expected = 0;
        // 0xE0 sets the F bit and both NRI bits, so type 5 is sent as 0xE5. The type must come out
        // without the F bit, and NRI must read 3 rather than 7.
        Buf payload({static_cast<uint8_t>(0xE0 | type), 0x00});
        EXPECT_EQ(expected, QelH264RtpPacketClassify(&payload.b)) << type;
        EXPECT_EQ(type, QelH264RtpPacketGetNalUnitType(&payload.b));
        EXPECT_EQ(3, QelH264RtpPacketGetNalRefIdc(&payload.b));
    }
    // A buffer without a header byte reads as 0 from all three functions, which a caller cannot
    // tell from a real type 0 by the value alone.
    Buf empty;
    EXPECT_EQ(0u, QelH264RtpPacketClassify(&empty.b));
    EXPECT_EQ(0, QelH264RtpPacketGetNalUnitType(&empty.b));
    EXPECT_EQ(0, QelH264RtpPacketGetNalRefIdc(&empty.b));

    // The codes here are classes, not raw NAL unit types. Code 3 is therefore unknown although
    // type 3 is a valid slice type, because the classifier reports that type as 1.
    const std::pair<uint32_t, const char*> texts[] = {
        {1, "single VCL NAL unit"},
        {2, "single non-VCL NAL unit"},
        {24, "STAP-A"},
        {25, "STAP-B"},
        {26, "MTAP16"},
        {27, "MTAP24"},
        {28, "FU-A"},
        {29, "FU-B"},
        {30, "PACSI"},
        {0, "unknown H.264 packet type"},
        {3, "unknown H.264 packet type"},
        {31, "unknown H.264 packet type"},
    };
    for (const auto& [code, text] : texts)
        EXPECT_STREQ(text, QelH264RtpPacketTypeGetString(code)) << code;
}

// A refused build must leave the output buffer as it was, both its bytes and its storage pointer,
// so the units have to be checked before the first write.
TEST_F(QelH264RtpTest, BuildsStapAOrRefusesBeforeWriting)
{
    struct Case
    {
        const char* name;
        std::vector<Bytes> units;
        // An empty vector can stand for refusal because a successful build yields at least the
        // header byte, as the case without units shows.
        Bytes expected; // empty: refused
        const char* log;
    };
    const Bytes big(65535, 0x41);
    // One byte more than the 16-bit size field in front of a unit can express; the 65535 bytes of
    // big are the largest size that fits.
    Bytes tooBig(65536, 0x41);
    // The STAP-A header is worked out from the units: F is set if one of them has it, NRI is their
    // maximum, and the type is 24. Units 0x41 (NRI 2) and 0x86 (F set, NRI 0) give 0x80 + 0x40 +
    // 0x18 = 0xD8. In the error texts the first number is the class and the one in parentheses the
    // raw type, hence "0 (31)" for type 31.
    const Case cases[] = {
        {"empty vector", {}, {0x18}, ""},
        {"NRI is the largest, F clear",
         {{0x65, 0x88}, {0x06, 0x05, 0x01}},
         {0x78, 0x00, 0x02, 0x65, 0x88, 0x00, 0x03, 0x06, 0x05, 0x01},
         ""},
        {"any F bit sets F",
         {{0x41}, {0x86, 0x01}},
         {0xD8, 0x00, 0x01, 0x41, 0x00, 0x02, 0x86, 0x01},
         ""},
        {"PACSI opens the packet",
         {SvcHeaderBytes({.type = 30}), {0x14, 0x80}},
         Concat({{0x78, 0x00, 0x04}, SvcHeaderBytes({.type = 30}), {0x00, 0x02, 0x14, 0x80}}),
         ""},
        {"PACSI at index 1",
         {{0x41}, SvcHeaderBytes({.type = 30})},
         {},
         "ERROR Bad NAL type 30 (30) for NAL unit 1 of STAP"},
        {"nested STAP-A", {{0x78, 0x00}}, {}, "ERROR Bad NAL type 24 (24) for NAL unit 0 of STAP"},
        {"FU-A", {{0x41}, {0x7C, 0x85}}, {}, "ERROR Bad NAL type 28 (28) for NAL unit 1 of STAP"},
        {"type 0", {{0x00, 0x01}}, {}, "ERROR Bad NAL type 0 (0) for NAL unit 0 of STAP"},
        {"type 31", {{0x41}, {0x1F}}, {}, "ERROR Bad NAL type 0 (31) for NAL unit 1 of STAP"},
        {"empty unit", {{0x41}, {}}, {}, "ERROR Bad NAL length 0 for NAL 1"},
        {"65,536 bytes", {{0x41}, tooBig}, {}, "ERROR Bad NAL length 65536 for NAL 1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NalVector units(c.units);
        // The filler bytes make a partial write visible in the cases that are refused.
        Buf out({0xEE, 0xEE, 0xEE});
        const uint8_t* storage = out.b.data;
        LogCapture log;
        const bool ok = QelH264RtpPacketBuildStapA(&units.v, &out.b, Allocator());
        EXPECT_EQ(!c.expected.empty(), ok);
        EXPECT_EQ(c.log, log.Joined());
        if (ok)
        {
            EXPECT_EQ(Hex(c.expected), Hex(out.bytes()));
        }
        else
        {
            EXPECT_EQ("EE EE EE", Hex(out.bytes()));
            // The same pointer shows that a refusal did not reallocate the storage either.
            EXPECT_EQ(storage, out.b.data);
        }
    }

    // The longest unit fits, and the built packet splits back into the units.
    NalVector units(std::vector<Bytes>{big, {0x65, 0x01}});
    Buf out;
    ASSERT_TRUE(QelH264RtpPacketBuildStapA(&units.v, &out.b, Allocator()));
    // One header byte, then a two-byte size field before each unit: 1 + 2 + 65535 + 2 + 2 = 65542
    // bytes.
    EXPECT_EQ(1 + 2 + 65535 + 2 + 2u, out.b.length);
    NalVector split;
    ASSERT_TRUE(QelH264RtpPacketParseStapA(&out.b, &split.v));
    EXPECT_EQ(units.units(), split.units());
}

// Whether a builder may write into the storage it is given depends on who else holds it; this
// covers the exclusive and the shared case.
TEST_F(QelH264RtpTest, BuilderKeepsExclusiveStorageAndLeavesSharedStorageAlone)
{
    NalVector units(std::vector<Bytes>{{0x41, 0x01}});
    // Exclusive and large enough: written in place, old length dropped.
    Buf large(Bytes(64, 0xEE));
    const uint8_t* storage = large.b.data;
    // A read position left over from earlier use, here beyond the 40 bits of the result, must not
    // shift where the packet is written.
    QelDataBufferSetBitPosition(&large.b, 100);
    ASSERT_TRUE(QelH264RtpPacketBuildStapA(&units.v, &large.b, Allocator()));
    EXPECT_EQ(storage, large.b.data);
    EXPECT_EQ("58 00 02 41 01", Hex(large.bytes()));

    // Shared: the other view keeps its bytes.
    Buf shared({0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
    QelDataBuffer other;
    // The copy has to exist before the build, since it is what makes the storage shared.
    QelDataBufferConstructCopy(&other, &shared.b);
    ASSERT_TRUE(QelH264RtpPacketBuildFuA(&units[0], 0, 2, &shared.b, Allocator()));
    // The unit header 0x41 is split in two: its NRI goes with type 28 into 0x5C, and its type goes
    // with the S bit into 0x81. The remaining unit byte 01 follows.
    EXPECT_EQ("5C 81 01", Hex(shared.bytes()));
    EXPECT_EQ("EE EE EE EE EE EE", Hex(BytesOf(&other)));
    // A plain QelDataBuffer has no destructor, so its reference must be released by hand.
    QelDataBufferDestruct(&other);
}

// Checks the one-call split and the step-by-step iterator on the same packets, so that the two
// cannot drift apart on what counts as well formed.
TEST_F(QelH264RtpTest, SplitsAndIteratesStapA)
{
    struct Case
    {
        const char* name;
        Bytes payload;
        // Stays empty for a failed split, even where the first unit was sound: a caller gets the
        // full list or nothing.
        std::vector<Bytes> units; // expected on success
        bool ok;
        const char* log;
    };
    // In the case with a size past the end, the second size field says 5 while just 41 00 is left,
    // hence "nalLen 5 > remainingBytes 2". A single stray byte is too short to hold a size field
    // and fails without that debug line.
    const Case cases[] = {
        {"header only", {0x18}, {}, true, ""},
        {"two units",
         StapA({{0x67, 0x42}, {0x68, 0xCE, 0x3C}}),
         {{0x67, 0x42}, {0x68, 0xCE, 0x3C}},
         true,
         ""},
        {"stray trailing byte",
         Concat({StapA({{0x67, 0x42}}), {0x00}}),
         {},
         false,
         "ERROR Error parsing STAP-A NAL 1"},
        {"size 0",
         StapA({{0x67}, {}}),
         {},
         false,
         "DEBUG NAL is zero length\nERROR Error parsing STAP-A NAL 1"},
        {"size past the end",
         {0x78, 0x00, 0x01, 0x67, 0x00, 0x05, 0x41, 0x00},
         {},
         false,
         "DEBUG nal length too big for packet: nalLen 5 > remainingBytes 2\n"
         "ERROR Error parsing STAP-A NAL 1"},
        {"not a STAP-A", {0x7C, 0x85, 0x00}, {}, false, "ERROR Packet is not a STAP-A"},
        {"empty", {}, {}, false, "ERROR Packet is zero length"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Buf payload(c.payload);
        QelDataBufferSetBitPosition(&payload.b, 8); // the split does not use it
        // The vector starts with a leftover unit, so the comparison below also proves that old
        // contents are dropped, on failure as well as on success.
        NalVector units(std::vector<Bytes>{{0x09}});
        LogCapture log;
        EXPECT_EQ(c.ok, QelH264RtpPacketParseStapA(&payload.b, &units.v));
        EXPECT_EQ(c.log, log.Joined());
        EXPECT_EQ(c.units, units.units());
        // The caller's read position must survive the split in both outcomes.
        EXPECT_EQ(8u, payload.b.bitPos);
        for (size_t i = 0; i < units.size(); ++i)
        {
            // Views into the packet, no copies.
            EXPECT_EQ(payload.b.impl, units[i].impl);
            EXPECT_EQ(0u, units[i].bitPos);
        }

        // The iterator agrees: false with the error flag clear exactly at
        // the end of a well-formed packet.
        if (c.payload.empty() || c.payload[0] != 0x78)
            continue;
        // The iterator keeps its place in the read position of the buffer it is given, so it runs
        // on a separate view and leaves payload alone. The header-only case, whose first byte is
        // 0x18, does not get this far.
        QelDataBuffer view;
        QelDataBufferConstructCopy(&view, &payload.b);
        Buf nal;
        std::vector<Bytes> seen;
        bool error = false;
        while (QelH264RtpPacketGetNextNalFromStapA(&view, &nal.b, &error))
            seen.push_back(nal.bytes());
        // A false return ends the loop in both situations; the error flag is what tells a clean
        // end from a malformed packet.
        EXPECT_EQ(!c.ok, error);
        // For a malformed packet the iterator may have handed out sound units before it met the
        // bad one, unlike the split, so the units seen are compared for good packets only.
        if (c.ok)
        {
            EXPECT_EQ(c.units, seen);
        }
        QelDataBufferDestruct(&view);
    }
}

// At position 0 the iterator checks the packet header itself; at position 8 it goes straight to
// the first size field.
TEST_F(QelH264RtpTest, IteratorStartsAtTheHeaderOrAfterIt)
{
    Buf payload(StapA({{0x41, 0x01}}));
    Buf nal;
    bool error = false;
    QelDataBufferSetBitPosition(&payload.b, 8); // the caller checked the header
    ASSERT_TRUE(QelH264RtpPacketGetNextNalFromStapA(&payload.b, &nal.b, &error));
    EXPECT_EQ("41 01", Hex(nal.bytes()));
    EXPECT_FALSE(QelH264RtpPacketGetNextNalFromStapA(&payload.b, &nal.b, &error));
    EXPECT_FALSE(error);

    // Behind 0x7C the bytes 00 01 41 form a valid one-byte entry, so it is the FU-A type in the
    // header that has to cause the refusal.
    for (const Bytes& bad : {Bytes{}, Bytes{0x7C, 0x00, 0x01, 0x41}})
    {
        Buf b(bad);
        // Cleared for each packet, so that an error from the previous one cannot satisfy the
        // check.
        error = false;
        EXPECT_FALSE(QelH264RtpPacketGetNextNalFromStapA(&b.b, &nal.b, &error));
        EXPECT_TRUE(error) << Hex(bad);
    }
}

// The range is half open and counted from the unit's header byte at offset 0. That byte is not
// copied as payload; its fields travel in the two FU-A header bytes.
TEST_F(QelH264RtpTest, BuildsFuAFragments)
{
    const Bytes unit = Unit(0x65, 10);
    Buf nal(unit);
    struct Case
    {
        uint64_t start;
        uint64_t end;
        uint8_t fuHeader;
    };
    // The unit header 0x65 gives the indicator 0x7C (NRI 3, type 28) and type 5 in the FU header.
    // A start of 0 adds S (0x80), and an end at the unit's length adds E (0x40) unless S is set,
    // since one fragment must not carry both.
    const Case cases[] = {
        {0, 4, 0x85},  // S, bytes 1..3
        {4, 7, 0x05},  // middle
        {4, 10, 0x45}, // E
        {0, 10, 0x85}, // the whole unit: S and never E
        {0, 1, 0x85},  // S without bytes
        {0, 0, 0x85},  // an empty range is an empty start fragment
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        Buf out;
        ASSERT_TRUE(QelH264RtpPacketBuildFuA(&nal.b, c.start, c.end, &out.b, Allocator()));
        Bytes expected = {0x7C, c.fuHeader};
        // Skips the unit's header byte. For the range 0..0 this gives first = 1, beyond the end,
        // and the test below keeps the insert from getting a reversed range.
        const uint64_t first = std::max<uint64_t>(c.start, 1);
        if (c.end > first)
            expected.insert(expected.end(), unit.begin() + first, unit.begin() + c.end);
        EXPECT_EQ(Hex(expected), Hex(out.bytes()));
    }

    // Cut at every place, the fragments parse back into the unit.
    for (uint64_t cut = 1; cut < unit.size(); ++cut)
    {
        Bytes rebuilt;
        // The cut starts at 1, so the second range does not begin at 0 and gets E instead of S.
        // With cut 1 the first fragment has no payload and the second carries all nine bytes after
        // the header.
        for (auto [start, end] : {std::pair<uint64_t, uint64_t>{0, cut}, {cut, unit.size()}})
        {
            Buf out;
            Buf fragment;
            bool s = false;
            bool e = false;
            uint8_t header = 0;
            ASSERT_TRUE(QelH264RtpPacketBuildFuA(&nal.b, start, end, &out.b, Allocator()));
            ASSERT_TRUE(QelH264RtpPacketParseFuA(&out.b, &fragment.b, &s, &e, &header));
            EXPECT_EQ(start == 0, s);
            EXPECT_EQ(start != 0, e);
            // The parser returns the rebuilt unit header for both fragments, but it belongs in the
            // unit once, before the bytes of the start fragment.
            if (s)
                rebuilt.push_back(header);
            const Bytes bytes = fragment.bytes();
            rebuilt.insert(rebuilt.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(unit, rebuilt) << cut;
    }
}

// Parsing needs both header bytes and type 28; past that, the flags are reported as they stand and
// it is left to the caller to judge them.
TEST_F(QelH264RtpTest, ParsesFuA)
{
    struct Case
    {
        Bytes payload;
        bool ok;
        bool start;
        bool end;
        // The original unit header, put together from the top three bits of the indicator and the
        // low five of the FU header: 0x7C and 0x85 give 0x60 + 0x05 = 0x65. An F bit in the
        // indicator is kept, as 0xFC shows.
        uint8_t header;
        const char* log;
    };
    const Case cases[] = {
        {{0x7C, 0x85, 0xB8, 0x20}, true, true, false, 0x65, ""},
        {{0x5C, 0x41, 0x01}, true, false, true, 0x41, ""},
        {{0xFC, 0xE5}, true, true, true, 0xE5, ""}, // S with E and R: not refused here
        {{0x7C}, false, false, false, 0, "ERROR Packet is too short for a FU-A"},
        {{0x78, 0x85, 0x00}, false, false, false, 0, "ERROR Packet is not a FU-A"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Hex(c.payload));
        Buf payload(c.payload);
        Buf fragment;
        bool s = false;
        bool e = false;
        uint8_t header = 0;
        LogCapture log;
        ASSERT_EQ(c.ok, QelH264RtpPacketParseFuA(&payload.b, &fragment.b, &s, &e, &header));
        EXPECT_EQ(c.log, log.Joined());
        // The outputs are not compared after a refusal, so callers should not rely on their values
        // then.
        if (!c.ok)
            continue;
        EXPECT_EQ(c.start, s);
        EXPECT_EQ(c.end, e);
        EXPECT_EQ(c.header, header);
        EXPECT_EQ(Bytes(c.payload.begin() + 2, c.payload.end()), fragment.bytes());
        // A packet of just the two header bytes is valid and gives an empty fragment, whose data
        // pointer is left open here.
        if (fragment.b.length != 0)
        {
            // The fragment points into the packet behind its two header bytes, without a copy.
            EXPECT_EQ(payload.b.data + 2, fragment.b.data);
        }
    }
}

// The answer is true as soon as one unit, aggregated unit or fragment qualifies. Malformed and
// unsupported packets answer false and differ from an ordinary "no" only in the log.
TEST_F(QelH264RtpTest, FindsIntraDataAndParameterSets)
{
    const Bytes slice20I = SvcUnit({.i = 1}, 2);
    struct Case
    {
        const char* name;
        Bytes payload;
        bool expected;
        const char* log;
    };
    const Case cases[] = {
        {"single SPS", {0x67, 0x42, 0x00}, true, ""},
        {"single PPS", {0x68, 0xCE}, true, ""},
        {"SPS extension", {0x6D, 0x00}, true, ""},
        {"subset SPS", {0x6F, 0x53}, true, ""},
        {"IDR slice", {0x65, 0x88}, true, ""},
        {"non-IDR slice", {0x41, 0x9A}, false, ""},
        {"SEI", {0x06, 0x05}, false, ""},
        {"prefix with I", SvcUnit({.type = 14, .i = 1}, 0), true, ""},
        {"prefix without I", SvcUnit({.type = 14}, 0), false, ""},
        {"type 20 with I", slice20I, true, ""},
        {"type 20 of one byte", {0x74}, false, ""},
        {"STAP-A, third unit a PPS", StapA({{0x06, 0x05}, {0x41, 0x01}, {0x68, 0xCE}}), true, ""},
        {"STAP-A, PACSI with I", StapA({SvcHeaderBytes({.type = 30, .i = 1}), {0x41}}), true, ""},
        {"STAP-A of plain slices", StapA({{0x41, 0x01}, {0x01, 0x02}}), false, ""},
        {"STAP-A cut short",
         {0x78, 0x00, 0x09, 0x41},
         false,
         "DEBUG nal length too big for packet: nalLen 9 > remainingBytes 1\nERROR Error parsing "
         "STAP-A"},
        {"start fragment of an IDR slice", {0x7C, 0x85, 0x88}, true, ""},
        {"later fragment of an IDR slice", {0x7C, 0x05, 0x00}, true, ""},
        {"start fragment of type 20 with I", {0x7C, 0x94, 0xC0, 0x00, 0x03}, true, ""},
        {"later fragment of type 20 with I", {0x7C, 0x14, 0xC0, 0x00, 0x03}, false, ""},
        {"empty start fragment of type 20", {0x7C, 0x94}, false, ""},
        {"FU-A of one byte",
         {0x7C},
         false,
         "ERROR Packet is too short for a FU-A\nERROR Error parsing FU-A"},
        {"lone PACSI", SvcHeaderBytes({.type = 30, .i = 1}), false,
         "ERROR Unsupported NAL unit type 30"},
        {"STAP-B", {0x79, 0x00}, false, "ERROR Unsupported NAL unit type 25"},
        {"FU-B", {0x7D, 0x85}, false, "ERROR Unsupported NAL unit type 29"},
        {"type 0", {0x00}, false, "ERROR Unsupported NAL unit type 0"},
        {"empty", {}, false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Buf payload(c.payload);
        LogCapture log;
        EXPECT_EQ(c.expected, QelH264RtpPacketContainsIntraOrParameterSet(&payload.b));
        EXPECT_EQ(c.log, log.Joined());
        // The test only looks: the packet can still be parsed from its start afterwards, even when
        // it was malformed.
        EXPECT_EQ(0u, payload.b.bitPos);
    }
}
