// The SVC NAL unit header, PACSI and the layer information of payloads.
#include <gtest/gtest.h>

#include "PayloadTestFixture.h"
#include "QelH264SvcRtp.h"

using namespace payloadtest;

namespace
{
// Checks the SVC header, the PACSI and the layer lookup against literal bytes: input is parsed
// into a record, records are encoded back, and the output is compared as hex text. The header
// tests come first because the PACSI tests build on the same four bytes, and the layer lookup is
// then run on whole payloads. A constructed PACSI holds a vector of units and has to be
// destructed, while the plain header records need no destruct call.
class QelH264SvcRtpTest : public PayloadModuleTest
{
};

// Puts all twelve fields in one line, in the order in which the struct is initialized, so that a
// single comparison shows which field is off. Even with three digits in every field the text has
// 70 characters and fits the array.
std::string Fields(const QelH264SvcHeader& h)
{
    char text[96];
    snprintf(text, sizeof text, "F%d NRI%d T%d I%d PRID%d N%d DID%d QID%d TID%d U%d D%d O%d", h.f,
             h.nri, h.type, h.i, h.prid, h.n, h.did, h.qid, h.tid, h.u, h.d, h.o);
    return text;
}

// A PACSI read from bytes, destructed when it was read.
struct ReadPacsi
{
    explicit ReadPacsi(const Bytes& bytes) : buffer(bytes)
    {
        ok = QelH264SvcPacsiConstructFromBuffer(&pacsi, &buffer.b, Allocator()) != nullptr;
    }
    // Only a successful read leaves something to destruct, so ok guards the call. The body runs
    // before the buffer member goes away, which matters because the units read are views into that
    // buffer.
    ~ReadPacsi()
    {
        if (ok)
            QelH264SvcPacsiDestruct(&pacsi);
    }
    Buf buffer;
    QelH264SvcPacsi pacsi;
    bool ok;
};
} // namespace

TEST_F(QelH264SvcRtpTest, HeaderReadsAndWritesItsFourBytes)
{
    // 0x74 is F 0, NRI 3, type 20; 0xC0 is the reserved R bit, I 1, PRID 0; 0x21 is N 0, DID 2,
    // QID 1; 0x67 is TID 3, U 0, D 0, O 1 and the two RR bits.
    const Bytes bytes = {0x74, 0xC0, 0x21, 0x67};
    Buf buffer(bytes);
    QelH264SvcHeader h;
    ASSERT_NE(nullptr, QelH264SvcHeaderConstructFromBuffer(&h, &buffer.b));
    EXPECT_EQ("F0 NRI3 T20 I1 PRID0 N0 DID2 QID1 TID3 U0 D0 O1", Fields(h));
    // The plain reader leaves the caller's bit position alone; the ReadPos variant below moves it
    // past the 32 bits of the header.
    EXPECT_EQ(0u, buffer.b.bitPos);
    ASSERT_NE(nullptr, QelH264SvcHeaderConstructFromBufferReadPos(&h, &buffer.b));
    EXPECT_EQ(32u, buffer.b.bitPos);

    Buf out;
    ASSERT_TRUE(QelH264SvcHeaderEncodeToBuffer(&h, &out.b, Allocator()));
    EXPECT_EQ(Hex(bytes), Hex(out.bytes()));

    // Every field at its largest value, and all of them zero.
    QelH264SvcHeader full = {1, 3, 31, 1, 63, 1, 7, 15, 7, 1, 1, 1};
    Buf fullOut;
    ASSERT_TRUE(QelH264SvcHeaderEncodeToBuffer(&full, &fullOut.b, Allocator()));
    EXPECT_EQ("FF FF FF FF", Hex(fullOut.bytes()));
    QelH264SvcHeader zero;
    QelH264SvcHeaderConstruct(&zero);
    Buf zeroOut;
    ASSERT_TRUE(QelH264SvcHeaderEncodeToBuffer(&zero, &zeroOut.b, Allocator()));
    EXPECT_EQ("00 80 00 03", Hex(zeroOut.bytes())); // R and RR are always set
}

TEST_F(QelH264SvcRtpTest, HeaderRefusesReservedBitsAndShortBuffers)
{
    // Each number is the bit position after the refused reads. R is bit 9, right behind the first
    // byte, so a clear R stops there; RR is the last pair of the 32 bits, and both of its bits
    // must be set, so 00, 01 and 10 are refused only after everything was read.
    const std::pair<Bytes, uint64_t> cases[] = {
        {{0x74, 0x40, 0x21, 0x67}, 9}, // R = 0: stops after R
        {{0x74, 0xC0, 0x21, 0x64}, 32},
        {{0x74, 0xC0, 0x21, 0x65}, 32},
        {{0x74, 0xC0, 0x21, 0x66}, 32},
        {{0x74, 0xC0, 0x21}, 0}, // nothing read
        {{}, 0},
    };
    for (const auto& [bytes, position] : cases)
    {
        Buf buffer(bytes);
        QelH264SvcHeader h;
        EXPECT_EQ(nullptr, QelH264SvcHeaderConstructFromBuffer(&h, &buffer.b)) << Hex(bytes);
        EXPECT_EQ(nullptr, QelH264SvcHeaderConstructFromBufferReadPos(&h, &buffer.b));
        EXPECT_EQ(position, buffer.b.bitPos) << Hex(bytes);
    }
}

// Runs every setter through one table of function pointers: the largest value must be stored, the
// next one refused.
TEST_F(QelH264SvcRtpTest, SettersCheckTheirRanges)
{
    using Get = uint8_t (*)(const QelH264SvcHeader*);
    using Set = bool (*)(QelH264SvcHeader*, uint8_t);
    struct Case
    {
        const char* name;
        Get get;
        Set set;
        uint32_t max; // 255: any value
    };
    const Case cases[] = {
        {"F", QelH264SvcHeaderGetF, QelH264SvcHeaderSetF, 255},
        {"NRI", QelH264SvcHeaderGetNri, QelH264SvcHeaderSetNri, 3},
        {"I", QelH264SvcHeaderGetI, QelH264SvcHeaderSetI, 255},
        {"PRID", QelH264SvcHeaderGetPrid, QelH264SvcHeaderSetPrid, 63},
        {"N", QelH264SvcHeaderGetN, QelH264SvcHeaderSetN, 255},
        {"DID", QelH264SvcHeaderGetDid, QelH264SvcHeaderSetDid, 7},
        {"QID", QelH264SvcHeaderGetQid, QelH264SvcHeaderSetQid, 15},
        {"TID", QelH264SvcHeaderGetTid, QelH264SvcHeaderSetTid, 7},
        {"U", QelH264SvcHeaderGetU, QelH264SvcHeaderSetU, 255},
        {"D", QelH264SvcHeaderGetD, QelH264SvcHeaderSetD, 255},
        {"O", QelH264SvcHeaderGetO, QelH264SvcHeaderSetO, 255},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelH264SvcHeader h;
        QelH264SvcHeaderConstruct(&h);
        ASSERT_TRUE(c.set(&h, 1));
        EXPECT_TRUE(c.set(&h, static_cast<uint8_t>(std::min<uint32_t>(c.max, 255))));
        EXPECT_EQ(std::min<uint32_t>(c.max, 255), c.get(&h));
        // A field with limit 255 has no value to refuse: 255 + 1 would wrap to 0 in the uint8_t
        // argument.
        if (c.max < 255)
        {
            EXPECT_FALSE(c.set(&h, static_cast<uint8_t>(c.max + 1)));
            // A refused call must leave the earlier value in place.
            EXPECT_EQ(c.max, c.get(&h));
        }
    }

    // F = 5 is stored; only its low bit is written.
    QelH264SvcHeader h;
    QelH264SvcHeaderConstruct(&h);
    // 5 is binary 101, so the bit that reaches the buffer is 1 and the first byte becomes 0x80.
    EXPECT_TRUE(QelH264SvcHeaderSetF(&h, 5));
    EXPECT_EQ(5, QelH264SvcHeaderGetF(&h));
    Buf out;
    ASSERT_TRUE(QelH264SvcHeaderEncodeToBuffer(&h, &out.b, Allocator()));
    EXPECT_EQ("80 80 00 03", Hex(out.bytes()));

    // The same generated accessors on the PACSI records.
    QelH264SvcPacsi pacsi;
    QelH264SvcPacsiConstruct(&pacsi, Allocator());
    EXPECT_FALSE(QelH264SvcPacsiSetTid(&pacsi, 8));
    EXPECT_TRUE(QelH264SvcPacsiSetTid(&pacsi, 7));
    EXPECT_TRUE(QelH264SvcPacsiSetIdrPicId(&pacsi, 0xFFFF));
    EXPECT_TRUE(QelH264SvcPacsiSetTl0PicIdx(&pacsi, 255));
    EXPECT_TRUE(QelH264SvcPacsiHeaderSetX(QelH264SvcPacsiGetPacsiHeader(&pacsi), 1));
    EXPECT_FALSE(QelH264SvcPacsiHeaderSetQid(QelH264SvcPacsiGetPacsiHeader(&pacsi), 16));
    // The TID set through the PACSI has to arrive in the SVC header embedded in it, and the values
    // set through the PACSI header have to be visible from the PACSI.
    EXPECT_EQ(7, QelH264SvcHeaderGetTid(QelH264SvcPacsiGetSvcHeader(&pacsi)));
    EXPECT_EQ(0xFFFF, QelH264SvcPacsiHeaderGetIdrPicId(&pacsi.pacsiHeader));
    EXPECT_EQ(255, QelH264SvcPacsiGetTl0PicIdx(&pacsi));
    EXPECT_EQ(1, QelH264SvcPacsiGetX(&pacsi));
    // The constructor alone has set this type; no line of this test writes it.
    EXPECT_EQ(30, pacsi.pacsiHeader.svcHeader.type);
    QelH264SvcPacsiDestruct(&pacsi);
}

TEST_F(QelH264SvcRtpTest, PacsiHeaderIsEightOrFiveBytes)
{
    QelH264SvcHeader slice;
    Buf sliceBytes({0x74, 0xC0, 0x21, 0x67});
    ASSERT_NE(nullptr, QelH264SvcHeaderConstructFromBuffer(&slice, &sliceBytes.b));
    QelH264SvcPacsiHeader h;
    QelH264SvcPacsiHeaderConstruct(&h);
    // Takes over the slice's fields but keeps type 30, which is why the first byte below is 0x7E
    // and not the slice's 0x74.
    EXPECT_TRUE(QelH264SvcPacsiHeaderSetFromSvcHeader(&h, &slice));
    EXPECT_EQ(30, h.svcHeader.type);
    h.x = 1;
    h.y = 1;
    h.a = 1;
    h.c = 1;
    h.s = 1;
    h.tl0PicIdx = 7;
    h.idrPicId = 0x1234;
    Buf out;
    ASSERT_TRUE(QelH264SvcPacsiHeaderEncodeToBuffer(&h, &out.b, Allocator()));
    // The flags byte 0xD6 is 1101 0110: X, Y, A, C and S set, T, P and E clear. Y announces the
    // three bytes behind it, TL0PICIDX 07 and IDRPICID 12 34, which makes eight bytes.
    EXPECT_EQ("7E C0 21 67 D6 07 12 34", Hex(out.bytes()));
    QelH264SvcPacsiHeader back;
    ASSERT_NE(nullptr, QelH264SvcPacsiHeaderConstructFromBuffer(&back, &out.b));
    // Compares the whole record, so a field this test does not name has to survive the round trip
    // as well.
    EXPECT_EQ(0, memcmp(&h, &back, sizeof h));

    // With Y clear the flags drop from 0xD6 to 0x96 and the three optional bytes are left out,
    // although h still holds 7 and 0x1234.
    h.y = 0;
    Buf shortOut;
    ASSERT_TRUE(QelH264SvcPacsiHeaderEncodeToBuffer(&h, &shortOut.b, Allocator()));
    EXPECT_EQ("7E C0 21 67 96", Hex(shortOut.bytes()));
    ASSERT_NE(nullptr, QelH264SvcPacsiHeaderConstructFromBuffer(&back, &shortOut.b));
    // back still held 7 and 0x1234 from the first read, so the zeros show that the reader resets
    // fields the input does not carry.
    EXPECT_EQ(0, back.tl0PicIdx);
    EXPECT_EQ(0, back.idrPicId);
    EXPECT_EQ(0, back.y);
}

TEST_F(QelH264SvcRtpTest, PacsiReadsContainedUnitsAndSkipsADonc)
{
    const Bytes header = SvcHeaderBytes({.type = 30, .i = 1, .tid = 1});
    const Bytes unit6 = {0x06, 0x05, 0x01, 0x02, 0x03, 0x80};
    // T and Y set: TL0PICIDX, IDRPICID, two DONC bytes, then one unit.
    ReadPacsi withDonc(Concat({header, {0x62, 0x09, 0xAB, 0xCD, 0xDD, 0xDD, 0x00, 0x06}, unit6}));
    ASSERT_TRUE(withDonc.ok);
    EXPECT_EQ(9, withDonc.pacsi.pacsiHeader.tl0PicIdx);
    EXPECT_EQ(0xABCD, withDonc.pacsi.pacsiHeader.idrPicId);
    EXPECT_EQ(1, withDonc.pacsi.pacsiHeader.svcHeader.i);
    // Had the two DONC bytes not been skipped, 0xDDDD would have been taken as a unit size of
    // 56797 and the read would have failed.
    ASSERT_EQ(1u, QelVector_QelDataBufferSize(&withDonc.pacsi.nals));
    const QelDataBuffer* unit = QelVector_QelDataBufferAtConst(&withDonc.pacsi.nals, 0);
    EXPECT_EQ(unit6, BytesOf(unit));
    EXPECT_EQ(withDonc.buffer.b.impl, unit->impl); // a view, not a copy

    // Written again, the DONC is gone and T is clear.
    Buf out;
    ASSERT_TRUE(QelH264SvcPacsiEncodeToBuffer(&withDonc.pacsi, &out.b, Allocator()));
    // The flags go from 0x62 to 0x42 because the T bit, 0x20, is cleared together with the bytes
    // it announced. Leaving T set would make a reader skip the unit size as if it were a DONC.
    EXPECT_EQ(Hex(Concat({header, {0x42, 0x09, 0xAB, 0xCD, 0x00, 0x06}, unit6})), Hex(out.bytes()));

    // Each input breaks one length or bit rule. In the first, a unit of size 1 is followed by a
    // lone byte, too little for another 16-bit size; in the third, size 3 is announced with two
    // bytes left. Y needs three bytes behind the flags and T needs two.
    const std::pair<const char*, Bytes> bad[] = {
        {"trailing single byte",
         Concat({header, {0x40, 0x01, 0x00, 0x01, 0x00, 0x01, 0x41, 0x00}})},
        {"contained size 0", Concat({header, {0x40, 0x01, 0x00, 0x01, 0x00, 0x00}})},
        {"size beyond the end", Concat({header, {0x40, 0x01, 0x00, 0x01, 0x00, 0x03, 0x41, 0x00}})},
        {"no flags byte", header},
        {"Y without its fields", Concat({header, {0x40, 0x01, 0x00}})},
        {"T without its DONC", Concat({header, {0x20, 0xDD}})},
        {"reserved bit clear", {0x7E, 0x40, 0x00, 0x03, 0x00}},
    };
    for (const auto& [name, bytes] : bad)
    {
        ReadPacsi r(bytes);
        EXPECT_FALSE(r.ok) << name;
    }
    // Five bytes with no contained unit are a complete PACSI: the list may be empty.
    ReadPacsi bare(Concat({header, {0x80}}));
    ASSERT_TRUE(bare.ok);
    EXPECT_EQ(0u, QelVector_QelDataBufferSize(&bare.pacsi.nals));
}

TEST_F(QelH264SvcRtpTest, PacsiContainedUnitsAndCopies)
{
    QelH264SvcPacsi pacsi;
    QelH264SvcPacsiConstruct(&pacsi, Allocator());
    Buf a({0x06, 0x01});
    Buf b({0x06, 0x02, 0x02});
    Buf c({0x06, 0x03});
    // One byte more than the 16-bit size field can describe, whose largest value is 65535.
    Buf huge(Bytes(65536, 0x06));
    // An insert position has to name an existing unit, so 0 is refused while the list is empty; -1
    // is the way to append.
    EXPECT_FALSE(QelH264SvcPacsiAddNal(&pacsi, &a.b, 0)); // index == count
    EXPECT_TRUE(QelH264SvcPacsiAddNal(&pacsi, &a.b, -1));
    EXPECT_TRUE(QelH264SvcPacsiAddNal(&pacsi, &b.b, -1));
    EXPECT_FALSE(QelH264SvcPacsiAddNal(&pacsi, &c.b, 2));
    EXPECT_TRUE(QelH264SvcPacsiAddNal(&pacsi, &c.b, 1)); // before b
    EXPECT_FALSE(QelH264SvcPacsiAddNal(&pacsi, &huge.b, -1));
    NalVector expected(std::vector<Bytes>{a.bytes(), c.bytes(), b.bytes()});
    EXPECT_TRUE(QelVector_QelDataBufferEqual(&expected.v, QelH264SvcPacsiGetNals(&pacsi)));
    // Adding shares the storage of the caller's buffer instead of copying the bytes.
    EXPECT_EQ(c.b.impl, QelVector_QelDataBufferAt(&pacsi.nals, 1)->impl);

    // With three units, 3 is just past the end. Both calls are ignored: -1 means append when
    // adding, but not the last unit when removing.
    QelH264SvcPacsiRemoveNal(&pacsi, 3);
    QelH264SvcPacsiRemoveNal(&pacsi, -1);
    EXPECT_EQ(3u, QelVector_QelDataBufferSize(&pacsi.nals));
    QelH264SvcPacsiRemoveNal(&pacsi, 1);
    // With c removed, b has moved down from index 2 to 1.
    EXPECT_EQ(b.b.impl, QelVector_QelDataBufferAt(&pacsi.nals, 1)->impl);

    pacsi.pacsiHeader.y = 1;
    pacsi.pacsiHeader.tl0PicIdx = 3;
    QelH264SvcPacsi copy;
    ASSERT_NE(nullptr, QelH264SvcPacsiConstructCopy(&copy, &pacsi));
    EXPECT_EQ(3, copy.pacsiHeader.tl0PicIdx);
    EXPECT_EQ(a.b.impl, QelVector_QelDataBufferAt(&copy.nals, 0)->impl);
    QelH264SvcPacsi assigned;
    QelH264SvcPacsiConstruct(&assigned, Allocator());
    ASSERT_NE(nullptr, QelH264SvcPacsiAssign(&assigned, &copy));
    // Assigning a PACSI to itself must not lose its units; the comparison of both encodings below
    // would show it.
    ASSERT_NE(nullptr, QelH264SvcPacsiAssign(&assigned, &assigned));
    Buf outA;
    Buf outB;
    ASSERT_TRUE(QelH264SvcPacsiEncodeToBuffer(&pacsi, &outA.b, Allocator()));
    ASSERT_TRUE(QelH264SvcPacsiEncodeToBuffer(&assigned, &outB.b, Allocator()));
    EXPECT_EQ(Hex(outA.bytes()), Hex(outB.bytes()));
    // Read from the left: the four header bytes with type 30, flags 0x40 for Y alone, TL0PICIDX 3,
    // IDRPICID 0, then each unit behind its 16-bit size, 2 for a and 3 for b.
    EXPECT_EQ("1E 80 00 03 40 03 00 00 00 02 06 01 00 03 06 02 02", Hex(outA.bytes()));

    // A unit put into the vector directly that its 16-bit size cannot
    // describe is refused rather than written with a wrapped size.
    ASSERT_TRUE(QelVector_QelDataBufferPushBack(QelH264SvcPacsiGetNals(&assigned), &huge.b));
    Buf refused({0xEE});
    EXPECT_FALSE(QelH264SvcPacsiEncodeToBuffer(&assigned, &refused.b, Allocator()));
    // The refused write leaves the existing content as it was.
    EXPECT_EQ("EE", Hex(refused.bytes()));
    QelH264SvcPacsiDestruct(&assigned);
    QelH264SvcPacsiDestruct(&copy);
    QelH264SvcPacsiDestruct(&pacsi);
}

// A writer appends at the bit position: the bytes before it stay, and the
// buffer grows to hold what follows them.
TEST_F(QelH264SvcRtpTest, WritersAppendAfterExistingBytes)
{
    QelH264SvcPacsi pacsi;
    QelH264SvcPacsiConstruct(&pacsi, Allocator());
    pacsi.pacsiHeader.y = 1;
    Buf unit(Bytes(40, 0x41));
    ASSERT_TRUE(QelH264SvcPacsiAddNal(&pacsi, &unit.b, -1));
    Buf out(Bytes(10, 0xEE));
    // 80 bits are the ten existing bytes. A filled Buf starts at position 0, where the writer
    // would overwrite them.
    QelDataBufferSetBitPosition(&out.b, 80);
    ASSERT_TRUE(QelH264SvcPacsiEncodeToBuffer(&pacsi, &out.b, Allocator()));
    const Bytes bytes = out.bytes();
    ASSERT_EQ(10u + 8 + 2 + 40, bytes.size());
    EXPECT_EQ(Bytes(10, 0xEE), Bytes(bytes.begin(), bytes.begin() + 10));
    // Eight bytes of PACSI header with Y set, then the unit's size, 0x28 for 40.
    EXPECT_EQ("1E 80 00 03 40 00 00 00 00 28", Hex(Bytes(bytes.begin() + 10, bytes.begin() + 20)));
    EXPECT_EQ(Bytes(40, 0x41), Bytes(bytes.begin() + 20, bytes.end()));

    // Behind a header at an odd bit position too.
    Buf odd({0xFF});
    // The high four bits of 0xFF stay and the low four are overwritten. The header 74 C0 21 67
    // lands shifted by half a byte, so 4 + 32 bits take five bytes and the last four bits are
    // zero.
    QelDataBufferSetBitPosition(&odd.b, 4);
    QelH264SvcHeader h = {0, 3, 20, 1, 0, 0, 2, 1, 3, 0, 0, 1};
    ASSERT_TRUE(QelH264SvcHeaderEncodeToBuffer(&h, &odd.b, Allocator()));
    EXPECT_EQ("F7 4C 02 16 70", Hex(odd.bytes()));
    QelH264SvcPacsiDestruct(&pacsi);
}

TEST_F(QelH264SvcRtpTest, LayerInformationOfPayloads)
{
    // Contained units are read in order. A leading PACSI answers for the whole STAP-A, even when
    // it lies above the slices behind it; without one, each field gets its own minimum, so the
    // result may match no single unit: DID 1 comes from the prefix unit, QID 0 and TID 1 from the
    // slice.
    const Bytes pacsi000 = SvcHeaderBytes({.type = 30, .i = 1});
    const Bytes slice1 = SvcUnit({.did = 1, .tid = 2}, 5);
    struct Case
    {
        const char* name;
        Bytes payload;
        bool ok;
        // A STAP-A that yields no layer still writes 255 to the outputs, while the other refused
        // payloads leave them untouched. The table keeps the two apart, since callers can see the
        // difference.
        int tid, did, qid; // -1: not written
        const char* log;
    };
    // For an FU-A the SVC header has to be pieced together: the FU header gives the type and the
    // next three bytes the rest. In 7C 94 C0 52 47, 0x94 is a start fragment of type 20, 0x52
    // holds DID 5 and QID 2, and 0x47 holds TID 2 with RR set. Later fragments do not carry these
    // bytes, so they give no answer.
    const Case cases[] = {
        {"PACSI speaks for the STAP-A", StapA({pacsi000, slice1, slice1}), true, 0, 0, 0, ""},
        {"PACSI above the slices",
         StapA({SvcHeaderBytes({.type = 30, .did = 1, .tid = 2}), SvcUnit({}, 3)}), true, 2, 1, 0,
         ""},
        {"lowest of each field",
         StapA({SvcUnit({.type = 14, .did = 1, .qid = 3, .tid = 2}, 0),
                {0x41, 0x00},
                SvcUnit({.did = 2, .qid = 0, .tid = 1}, 4)}),
         true, 1, 1, 0, ""},
        {"STAP-A without SVC units", StapA({{0x67, 0x42}, {0x68, 0xCE}}), false, 255, 255, 255, ""},
        {"SVC unit too short to read", StapA({{0x74, 0xC0, 0x21}}), false, 255, 255, 255, ""},
        {"broken STAP-A",
         {0x78, 0x00, 0x05, 0x74},
         false,
         255,
         255,
         255,
         "DEBUG nal length too big for packet: nalLen 5 > remainingBytes 1\nERROR Error parsing "
         "STAP-A"},
        {"single type 20", {0x74, 0xC0, 0x21, 0x67, 0x00}, true, 3, 2, 1, ""},
        {"single type 20, bad header", {0x74, 0x40, 0x21, 0x67}, false, -1, -1, -1, ""},
        {"single type 20 of 3 bytes", {0x74, 0xC0, 0x21}, false, -1, -1, -1, ""},
        {"AVC slice", {0x41, 0x9A, 0x00, 0x00}, false, -1, -1, -1, ""},
        {"IDR slice", {0x65, 0x88, 0x00, 0x00}, false, -1, -1, -1, ""},
        {"lone prefix", SvcUnit({.type = 14}, 0), false, -1, -1, -1, ""},
        {"lone PACSI", pacsi000, false, -1, -1, -1, "ERROR Unsupported NAL unit type 30"},
        {"STAP-B", {0x79, 0x00, 0x00}, false, -1, -1, -1, "ERROR Unsupported NAL unit type 25"},
        {"type 31", {0x1F}, false, -1, -1, -1, "ERROR Unsupported NAL unit type 31"},
        {"empty", {}, false, -1, -1, -1, "ERROR Unsupported NAL unit type 0"},
        {"start fragment of a type 20 slice",
         {0x7C, 0x94, 0xC0, 0x52, 0x47, 0x00},
         true,
         2,
         5,
         2,
         ""},
        {"start fragment of 2 bytes", {0x7C, 0x94, 0xC0, 0x52}, false, -1, -1, -1, ""},
        {"later fragment", {0x7C, 0x14, 0xC0, 0x52, 0x47, 0x00}, false, -1, -1, -1, ""},
        {"start fragment of an IDR slice", {0x7C, 0x85, 0xC0, 0x52, 0x47}, false, -1, -1, -1, ""},
        {"start fragment, RR clear", {0x7C, 0x94, 0xC0, 0x52, 0x44}, false, -1, -1, -1, ""},
        {"FU-A of one byte",
         {0x7C},
         false,
         -1,
         -1,
         -1,
         "ERROR Packet is too short for a FU-A\nERROR Error parsing FU-A"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Buf payload(c.payload);
        // 99 is no value that the table expects, so an output that still holds it was not written.
        uint8_t tid = 99;
        uint8_t did = 99;
        uint8_t qid = 99;
        LogCapture log;
        EXPECT_EQ(c.ok, QelH264SvcRtpPacketGetLayerInfo(&payload.b, &tid, &did, &qid));
        EXPECT_EQ(c.log, log.Joined());
        EXPECT_EQ(c.tid < 0 ? 99 : c.tid, tid);
        EXPECT_EQ(c.did < 0 ? 99 : c.did, did);
        EXPECT_EQ(c.qid < 0 ? 99 : c.qid, qid);
        // Each output pointer may be null; the result must be the same as with all three given.
        EXPECT_EQ(c.ok, QelH264SvcRtpPacketGetLayerInfo(&payload.b, nullptr, nullptr, nullptr));
    }
}
