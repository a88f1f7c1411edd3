/*
 * Tests the NAL unit layer in both directions: finding a unit and turning its payload into an
 * RBSP, and inserting emulation prevention bytes on the way out. The reading tests mostly go
 * through GetNal, which wraps a byte vector in a bitstream, extracts one unit and hands back the
 * outputs together with the input position, so that a following call can continue from there. The
 * data buffer tests build their inputs with MakeBuffer and must destruct them. The writing tests
 * compare QelMakeRbsp with fixed vectors and with a simple reference, and the last test joins both
 * directions in a round trip.
 */
#include <gtest/gtest.h>

#include <random>

#include "H264TestSupport.h"
#include "QelH264HighLevel.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"

using namespace h264test;

namespace
{
// The defaults are values the tests do not expect back, so an output the reader leaves unset shows
// up. For example, more starts as true, and PayloadToRbsp requires false even where the status is
// an error.
struct NalResult
{
    QelH264Status status;
    uint8_t refIdc = 0xEE;
    uint8_t type = 0xEE;
    bool more = true;
    Bytes rbsp;
    uint64_t inputByte = 0;
};

// Extracts one unit starting skipBytes into input. No stream state survives between calls: to read
// the next unit, pass the inputByte of the last result as skipBytes.
NalResult GetNal(Bytes& input, bool annexB, size_t rbspCapacity = 64, uint64_t skipBytes = 0)
{
    QelBitstream in = Over(input);
    QelSkipBytes(&in, skipBytes);
    // Exact-size heap buffer: the sanitizer sees any write past it.
    std::vector<uint8_t> storage(rbspCapacity);
    QelBitstream rbsp;
    QelBitstreamConstruct(&rbsp, storage.data(), storage.size());
    NalResult r;
    r.status = QelGetNalUnit(&in, &rbsp, &r.refIdc, &r.type, &r.more, annexB);
    // dataEnd counts bytes. The copy is made whatever the status, so the bytes stored before an
    // error can be checked too, such as the 11 in front of an invalid 00 00 02.
    r.rbsp.assign(storage.begin(), storage.begin() + static_cast<long>(rbsp.dataEnd));
    EXPECT_EQ(rbsp.position, 0u) << "the RBSP stays ready for reading";
    r.inputByte = in.byteIndex;
    return r;
}

// Writing leaves the position behind the data, so it is set back to 0 for the reader to start at
// the first byte. The caller owns the buffer and must destruct it.
QelDataBuffer MakeBuffer(const Bytes& bytes, size_t capacity)
{
    QelDataBuffer b;
    EXPECT_NE(QelDataBufferConstruct(&b, capacity, Allocator()), nullptr);
    if (!bytes.empty())
        QelDataBufferWriteBytes(&b, bytes.data(), bytes.size());
    QelDataBufferSetBitPosition(&b, 0);
    return b;
}

// Copies the full length of the buffer, wherever its read position stands.
Bytes Contents(const QelDataBuffer& b)
{
    const uint8_t* data = QelDataBufferGetDataConst(&b);
    return Bytes(data, data + QelDataBufferGetLength(&b));
}
} // namespace

TEST(QelH264Nal, HeaderAfterStartCodes)
{
    // payloadAt is the byte offset just behind the header. In the first row four start code bytes
    // and 0x67 give 5, so the bit position must be 40. 0x67 is 0 11 00111 in binary: nal_ref_idc
    // 3, type 7. In the rows that fail, the last three values are only fillers.
    const struct
    {
        Bytes input;
        bool annexB;
        QelH264Status status;
        uint8_t refIdc, type;
        uint64_t payloadAt;
    } cases[] = {
        {{0, 0, 0, 1, 0x67, 0x42}, true, QEL_H264_STATUS_Success, 3, 7, 5},
        {{0, 0, 1, 0x41, 0x9A}, true, QEL_H264_STATUS_Success, 2, 1, 4},
        {{0, 0, 0, 0, 0, 1, 0x06, 0x05}, true, QEL_H264_STATUS_Success, 0, 6, 7},
        {{0, 0, 1}, true, QEL_H264_STATUS_IncompleteNalUnit, 0, 0, 0},
        {{0, 0, 0, 0}, true, QEL_H264_STATUS_IncompleteNalUnit, 0, 0, 0},
        {{0, 0, 2, 0x67, 0x42}, true, QEL_H264_STATUS_InvalidNalByte, 0, 0, 0},
        {{0x67, 0x42, 0x00}, true, QEL_H264_STATUS_IncompleteNalUnit, 0, 0, 0}, // fewer than four
                                                                                // bytes
        {{0x67, 0x42, 0x00, 0x11}, true, QEL_H264_STATUS_InvalidNalByte, 0, 0, 0},
        {{0, 0, 1, 0xE7, 0x42},
         true,
         QEL_H264_STATUS_InvalidNalByte,
         0,
         0,
         0}, // forbidden_zero_bit
        {{0x67}, false, QEL_H264_STATUS_Success, 3, 7, 1},
        {{}, false, QEL_H264_STATUS_IncompleteNalUnit, 0, 0, 0},
        {{0x87, 0x00}, false, QEL_H264_STATUS_InvalidNalByte, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Hex(c.input));
        Bytes input = c.input;
        QelBitstream bs = Over(input);
        uint8_t refIdc = 0, type = 0;
        ASSERT_EQ(QelGetNalUnitHeader(&bs, &refIdc, &type, c.annexB), c.status);
        // Outputs and position are compared on success only; after an error this test asks nothing
        // of them.
        if (c.status == QEL_H264_STATUS_Success)
        {
            EXPECT_EQ(refIdc, c.refIdc);
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(bs.position, c.payloadAt * 8);
        }
    }
    // Not on a byte boundary.
    Bytes input = {0, 0, 1, 0x67, 0x42};
    QelBitstream bs = Over(input);
    // The bytes hold a valid start code and header, so the three skipped bits alone cause the
    // error.
    QelSkipBits(&bs, 3);
    uint8_t refIdc, type;
    EXPECT_EQ(QelGetNalUnitHeader(&bs, &refIdc, &type, true), QEL_H264_STATUS_InvalidNalByte);
}

TEST(QelH264Nal, PayloadToRbsp)
{
    // A payload of nothing but zeros is incomplete, yet a header with no payload at all succeeds
    // with an empty RBSP. QelGetNalUnitFromDataBuffer differs here: FromDataBuffer expects a lone
    // header to be incomplete.
    const struct
    {
        Bytes input; // one NAL unit without start code
        QelH264Status status;
        Bytes rbsp;
    } cases[] = {
        {{0x65, 0x00, 0x00, 0x03, 0x01, 0x80}, QEL_H264_STATUS_Success, {0x00, 0x00, 0x01, 0x80}},
        {{0x65, 0xAA, 0x00, 0x00, 0x03},
         QEL_H264_STATUS_Success,
         {0xAA}}, // the 03 and then the zeros go
        {{0x65, 0x00, 0x00, 0x03, 0x07},
         QEL_H264_STATUS_Success,
         {0x00, 0x00, 0x07}}, // any 03 after 00 00
        {{0x65, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}, QEL_H264_STATUS_IncompleteNalUnit, {}},
        {{0x65, 0x11, 0x00, 0x00, 0x02, 0x22}, QEL_H264_STATUS_InvalidNalByte, {0x11}},
        {{0x65, 0x11, 0x22},
         QEL_H264_STATUS_Success,
         {0x11, 0x22}}, // the last two bytes as they are
        {{0x65, 0x11, 0x22, 0x00, 0x00},
         QEL_H264_STATUS_Success,
         {0x11, 0x22}}, // trailing_zero_8bits
        {{0x65, 0x00, 0x00}, QEL_H264_STATUS_IncompleteNalUnit, {}},
        {{0x65}, QEL_H264_STATUS_Success, {}}, // only a header: an empty RBSP
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Hex(c.input));
        Bytes input = c.input;
        NalResult r = GetNal(input, false);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.type, 5);
        EXPECT_FALSE(r.more);
        // What an incomplete unit leaves in the RBSP is not compared. An invalid one is: the bytes
        // ahead of the error must be there.
        if (c.status != QEL_H264_STATUS_IncompleteNalUnit)
        {
            EXPECT_EQ(Hex(r.rbsp), Hex(c.rbsp));
        }
    }
}

// Long payloads whose zeros, emulation-prevention bytes and plain runs fall
// anywhere (runs of plain bytes are copied in bulk up to the next zero), into
// RBSP buffers large enough and too small, against a byte-by-byte reading.
TEST(QelH264Nal, LongPayloadsEqualByteByByteReading)
{
    std::mt19937 rng(140);
    // Zeros fill three of the seven places so that 00 00 03 turns up often. 01 and 02 are left
    // out: after two zeros they would form a start code or an invalid sequence, and the expected
    // result below models neither.
    const uint8_t alphabet[] = {0x00, 0x00, 0x00, 0x03, 0x80, 0xAA, 0xFF};
    for (int round = 0; round < 300; ++round)
    {
        Bytes input = {0x65};
        const size_t length = rng() % 600;
        // Every third round consists mostly of bytes from 0x40 to 0x7F, with about one in 64 drawn
        // from the alphabet. That gives the long runs which the bulk copy handles.
        const bool plainRuns = round % 3 == 0;
        for (size_t k = 0; k < length; ++k)
            input.push_back(plainRuns && rng() % 64 != 0 ? uint8_t(0x40 + rng() % 64)
                                                         : alphabet[rng() % sizeof alphabet]);
        // Byte by byte: 00 00 03 gives 00 00, the last two bytes are kept,
        // trailing zeros go.
        Bytes expected;
        // Starts behind the header byte. For 65 00 00 03 07, i = 1 matches, two zeros are stored
        // and i moves to 4; 07 is then too close to the end for another match and is added by the
        // second loop.
        size_t i = 1;
        for (; i + 3 <= input.size(); ++i)
        {
            expected.push_back(input[i]);
            if (input[i] == 0 && input[i + 1] == 0 && input[i + 2] == 3)
            {
                expected.push_back(0);
                // Together with the loop's own ++i this steps over the three bytes 00 00 03.
                i += 2;
            }
        }
        for (; i < input.size(); ++i)
            expected.push_back(input[i]);
        // Taken before the trailing zeros go, because the reader stores them first and drops them
        // at the end. The buffer must have room for them even though they are not in the result.
        const size_t full = expected.size();
        while (!expected.empty() && expected.back() == 0)
            expected.pop_back();
        // The second capacity is meant to be too small: 10 bytes give 6. For very short payloads
        // it is not, for example 2 bytes give 2, so the test below compares the sizes instead of
        // assuming a failure.
        for (const size_t capacity : {full + 8, full / 2 + 1})
        {
            SCOPED_TRACE(testing::Message() << "round " << round << ", capacity " << capacity);
            Bytes copy = input;
            NalResult r = GetNal(copy, false, capacity);
            if (capacity < full)
            {
                EXPECT_EQ(r.status, QEL_H264_STATUS_BitstreamTooLarge);
                continue;
            }
            // A payload of zeros alone is stripped to nothing and must be reported as incomplete.
            EXPECT_EQ(r.status, expected.empty() ? QEL_H264_STATUS_IncompleteNalUnit
                                                 : QEL_H264_STATUS_Success);
            if (!expected.empty())
            {
                EXPECT_EQ(Hex(r.rbsp), Hex(expected));
            }
        }
    }
}

// Walks a stream unit by unit, as a caller would. The offsets matter: the first unit ends at byte
// 9, its follower's start code takes bytes 10 to 13, and the last start code begins at 18.
TEST(QelH264Nal, SeveralUnitsInOneStream)
{
    Bytes stream = {0, 0, 0, 1,   0x67, 0x42, 0x00, 0x00, 0x03, 0x01, // SPS-like unit with an EPB
                    0, 0, 0, 1,   0x68, 0xCE, 0x38, 0x80, // behind a four-byte start code
                    0, 0, 1, 0x65};                       // the last one
    NalResult a = GetNal(stream, true);
    ASSERT_EQ(a.status, QEL_H264_STATUS_Success);
    EXPECT_EQ(a.type, 7);
    EXPECT_EQ(Hex(a.rbsp), "42 00 00 01"); // the zero that leads the next start code is dropped
    EXPECT_TRUE(a.more);
    EXPECT_EQ(a.inputByte, 11u); // on the 00 00 01 of the next unit

    // Begins at byte 11, in the middle of the four-byte start code; the remaining 00 00 01 is
    // enough.
    NalResult b = GetNal(stream, true, 64, a.inputByte);
    ASSERT_EQ(b.status, QEL_H264_STATUS_Success);
    EXPECT_EQ(b.type, 8);
    EXPECT_EQ(Hex(b.rbsp), "CE 38 80");
    EXPECT_FALSE(b.more) << "only 00 00 01 65 follows: start code, header and one byte are needed";

    Bytes longer = stream;
    longer.push_back(0x88);
    longer.push_back(0x99);
    // The same unit is read again. Two more bytes behind the last header now make a following unit
    // that counts, so more changes to true.
    b = GetNal(longer, true, 64, a.inputByte);
    EXPECT_TRUE(b.more);
    NalResult c = GetNal(longer, true, 64, b.inputByte);
    EXPECT_EQ(c.type, 5);
    EXPECT_EQ(Hex(c.rbsp), "88 99");
    EXPECT_FALSE(c.more);
}

// The payload has eight bytes, so capacities 0 to 7 must fail and 8 must do. GetNal allocates
// exactly the capacity, which leaves no slack to hide a write past the end.
TEST(QelH264Nal, RbspNeverWrittenPastItsBuffer)
{
    Bytes input = {0x65, 1, 2, 3, 4, 5, 6, 7, 8};
    for (size_t capacity = 0; capacity < 8; ++capacity)
    {
        NalResult r = GetNal(input, false, capacity);
        EXPECT_EQ(r.status, QEL_H264_STATUS_BitstreamTooLarge) << capacity;
        EXPECT_LE(r.rbsp.size(), capacity);
    }
    EXPECT_EQ(GetNal(input, false, 8).status, QEL_H264_STATUS_Success);
    Bytes withEpb = {0x65, 9, 0, 0, 3, 1}; // 9 00 00 01: the pair of zeros needs two bytes at once
    // With room for two bytes, 9 and one zero would fit but not the pair; with three, the final 01
    // is what no longer fits.
    EXPECT_EQ(GetNal(withEpb, false, 2).status, QEL_H264_STATUS_BitstreamTooLarge);
    EXPECT_EQ(GetNal(withEpb, false, 3).status, QEL_H264_STATUS_BitstreamTooLarge);
    EXPECT_EQ(GetNal(withEpb, false, 4).status, QEL_H264_STATUS_Success);
}

TEST(QelH264Nal, FromDataBuffer)
{
    QelAllocator* a = Allocator();
    {
        // Two units: the input's position moves on to the second one.
        QelDataBuffer in = MakeBuffer(
            {0, 0, 1, 0x06, 0x05, 0x00, 0x00, 0x03, 0x02, 0x80, 0, 0, 1, 0x06, 0x22, 0x80}, 32);
        // Filled with other bytes and not left empty: the old contents must be replaced, and an
        // empty output gives a different status, as the table further down shows.
        QelDataBuffer out = MakeBuffer(Bytes(4, 0xEE), 16);
        uint8_t refIdc, type;
        bool more;
        ASSERT_EQ(QelGetNalUnitFromDataBuffer(&in, &out, &refIdc, &type, &more, true),
                  QEL_H264_STATUS_Success);
        EXPECT_EQ(type, 6);
        EXPECT_TRUE(more);
        EXPECT_EQ(Hex(Contents(out)), "05 00 00 02 80");
        // Nothing is repositioned between the two calls; the input buffer itself remembers where
        // the second unit starts.
        ASSERT_EQ(QelGetNalUnitFromDataBuffer(&in, &out, &refIdc, &type, &more, true),
                  QEL_H264_STATUS_Success);
        EXPECT_EQ(Hex(Contents(out)), "22 80");
        EXPECT_FALSE(more);
        QelDataBufferDestruct(&in);
        QelDataBufferDestruct(&out);
    }
    {
        // The output's storage is shared: the other view keeps its bytes.
        QelDataBuffer in = MakeBuffer({0x06, 0x11, 0x22}, 8);
        QelDataBuffer out = MakeBuffer({0xAB, 0xCD}, 8);
        QelDataBuffer other;
        // The copy shares storage with out until one of them is written. Reading a unit into out
        // must therefore give it storage of its own first, or other would change as well. Each
        // view is destructed separately.
        QelDataBufferConstructCopy(&other, &out);
        uint8_t refIdc, type;
        bool more;
        ASSERT_EQ(QelGetNalUnitFromDataBuffer(&in, &out, &refIdc, &type, &more, false),
                  QEL_H264_STATUS_Success);
        EXPECT_EQ(Hex(Contents(out)), "11 22");
        EXPECT_EQ(Hex(Contents(other)), "AB CD");
        QelDataBufferDestruct(&other);
        QelDataBufferDestruct(&in);
        QelDataBufferDestruct(&out);
    }
    // outLength is the length of the output before the call, and it affects the result: the header
    // 0x86 is an invalid byte with length 4 but an incomplete unit with length 0. A length of
    // 100001 is refused on either side, even when the unit itself has only two bytes.
    const struct
    {
        Bytes input;
        size_t inCapacity;
        size_t outLength;
        QelH264Status status;
    } cases[] = {
        {{0x06}, 1, 4, QEL_H264_STATUS_IncompleteNalUnit}, // header only: nothing to return
        {{0x06, 0x00, 0x00},
         3,
         4,
         QEL_H264_STATUS_IncompleteNalUnit},                     // only zeros behind the header
        {{0x86, 0x01}, 2, 4, QEL_H264_STATUS_InvalidNalByte},    // the header's own status ...
        {{0x86, 0x01}, 2, 0, QEL_H264_STATUS_IncompleteNalUnit}, // ... unless out was empty
        {Bytes(100001, 1), 100001, 4, QEL_H264_STATUS_BitstreamTooLarge},
        {{0x06, 0x01}, 2, 100001, QEL_H264_STATUS_BitstreamTooLarge},
        {{0x06, 1, 2, 3, 4, 5},
         6,
         4,
         QEL_H264_STATUS_BitstreamTooLarge}, // the RBSP does not fit out
    };
    for (const auto& c : cases)
    {
        // Traces the size and not the bytes, since one input is 100001 bytes long.
        SCOPED_TRACE(c.input.size());
        QelDataBuffer in = MakeBuffer(c.input, c.inCapacity);
        QelDataBuffer out;
        // At least four bytes are allocated, so the row with length 0 tests an empty buffer that
        // still has storage.
        QelDataBufferConstruct(&out, std::max<size_t>(c.outLength, 4), a);
        QelDataBufferSetLength(&out, c.outLength);
        uint8_t refIdc, type;
        bool more;
        EXPECT_EQ(QelGetNalUnitFromDataBuffer(&in, &out, &refIdc, &type, &more, false), c.status);
        // Must hold after errors too: a failed call may not leave a length beyond the storage.
        EXPECT_LE(QelDataBufferGetLength(&out), QelDataBufferGetCapacity(&out));
        QelDataBufferDestruct(&in);
        QelDataBufferDestruct(&out);
    }
}

TEST(QelH264Nal, SvcHeaderExtension)
{
    // In binary C5 is 1 1 000101, 7A is 0 111 1010 and 3C is 001 1 1 1 00. After the leading bit
    // come idr_flag 1 and priority_id 5, then 0, 7 and 10, then temporal_id 1 and three flags. The
    // last two bits are the reserved ones, which the writer sets: 3C comes back as 3F.
    Bytes rbsp = {0xC5, 0x7A, 0x3C};
    QelBitstream bs = Over(rbsp);
    QelH264NalUnitHeader h{};
    ASSERT_EQ(QelGetNalUnitHeaderSvc(&bs, &h), QEL_H264_STATUS_Success);
    EXPECT_EQ(h.idr_flag, 1);
    EXPECT_EQ(h.priority_id, 5);
    EXPECT_EQ(h.no_inter_layer_pred_flag, 0);
    EXPECT_EQ(h.dependency_id, 7);
    EXPECT_EQ(h.quality_id, 10);
    EXPECT_EQ(h.temporal_id, 1);
    EXPECT_EQ(h.use_ref_base_pic_flag, 1);
    EXPECT_EQ(h.discardable_flag, 1);
    EXPECT_EQ(h.output_flag, 1);
    EXPECT_EQ(bs.position, 24u);

    // The writer gives back the same fields with reserved_three_2bits set,
    // and cuts wide values.
    Bytes out(3);
    QelBitstream w = Over(out);
    EXPECT_EQ(QelPutNalUnitHeaderSvc(&w, &h), 24u);
    EXPECT_EQ(Hex(out), "C5 7A 3F");
    // Without the cut, the extra bits would spill into neighbouring fields. 0x45 keeps 000101,
    // which is 5, and 0x0F keeps 111, which is 7, so the output equals the one before.
    QelH264NalUnitHeader wide = h;
    wide.priority_id = 0x45; // 7 bits: only the low 6 travel
    wide.dependency_id = 0x0F;
    w = Over(out);
    QelPutNalUnitHeaderSvc(&w, &wide);
    EXPECT_EQ(Hex(out), "C5 7A 3F");

    Bytes twoBytes = {0xC5, 0x7A};
    bs = Over(twoBytes);
    EXPECT_EQ(QelGetNalUnitHeaderSvc(&bs, &h), QEL_H264_STATUS_InvalidBitstream);
    // Three bytes in all, but the position leaves fewer.
    bs = Over(rbsp);
    // 20 bits remain of the 24 the extension needs.
    QelSkipBits(&bs, 4);
    EXPECT_EQ(QelGetNalUnitHeaderSvc(&bs, &h), QEL_H264_STATUS_InvalidBitstream);

    // Header writers fail at the buffer's end.
    Bytes two(2);
    // The writers return the number of bits written, 24 above, and 0 when the buffer has no room.
    w = Over(two);
    EXPECT_EQ(QelPutNalUnitHeaderSvc(&w, &h), 0u);
    Bytes none;
    w = Over(none);
    EXPECT_EQ(QelPutNalUnitHeader(&w, 3, 7), 0u);
}

TEST(QelH264Nal, UnitInfo)
{
    // The id is an Exp-Golomb code behind the header, in an SPS after three more bytes. 28 starts
    // with 00101, which is 4. 04 20 is five zeros, a one and 00001, so 31 + 1 = 32; 04 10 gives
    // 31. An SPS id of 32 is an error but is still handed back, while a PPS id of 32 passes.
    const struct
    {
        Bytes unit;
        bool annexB;
        QelH264Status status;
        bool idr, sps, subset, pps;
        uint32_t id;
    } cases[] = {
        {{0, 0, 0, 1, 0x67, 0x42, 0xE0, 0x0D, 0x95},
         true,
         QEL_H264_STATUS_Success,
         false,
         true,
         false,
         false,
         0},
        {{0x67, 0x42, 0xE0, 0x0D, 0x28},
         false,
         QEL_H264_STATUS_Success,
         false,
         true,
         false,
         false,
         4},
        {{0x6F, 0x53, 0x80, 0x0D, 0x04, 0x20},
         false,
         QEL_H264_STATUS_InvalidSpsId,
         false,
         false,
         true,
         false,
         32},
        {{0x6F, 0x53, 0x80, 0x0D, 0x04, 0x10},
         false,
         QEL_H264_STATUS_Success,
         false,
         false,
         true,
         false,
         31},
        {{0x68, 0x04, 0x20},
         false,
         QEL_H264_STATUS_Success,
         false,
         false,
         false,
         true,
         32}, // no range check
        {{0x65, 0x88}, false, QEL_H264_STATUS_Success, true, false, false, false, 0},
        {{0x74, 0xC0, 0x00},
         false,
         QEL_H264_STATUS_Success,
         true,
         false,
         false,
         false,
         0}, // type 20, idr_flag 1
        {{0x6E, 0x80, 0x00},
         false,
         QEL_H264_STATUS_Success,
         false,
         false,
         false,
         false,
         0}, // type 14, idr_flag 0
        {{0x67, 0x42, 0xE0},
         false,
         QEL_H264_STATUS_IncompleteNalUnit,
         false,
         true,
         false,
         false,
         0},
        {{0x74}, false, QEL_H264_STATUS_IncompleteNalUnit, false, false, false, false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Hex(c.unit));
        QelDataBuffer b = MakeBuffer(c.unit, c.unit.size());
        // Starts from the opposite of most expected results, so the function has to clear the
        // flags and the id itself.
        bool idr = true, sps = true, subset = true, pps = true;
        uint32_t id = 99;
        EXPECT_EQ(QelGetNalUnitInfo(&b, &idr, &sps, &subset, &pps, &id, c.annexB), c.status);
        // idr and id are compared only when the unit was long enough to read them. The parameter
        // set flags hold in either case: 67 42 E0 is incomplete but still known to be an SPS.
        if (c.status != QEL_H264_STATUS_IncompleteNalUnit)
        {
            EXPECT_EQ(idr, c.idr);
            EXPECT_EQ(id, c.id);
        }
        EXPECT_EQ(sps, c.sps);
        EXPECT_EQ(subset, c.subset);
        EXPECT_EQ(pps, c.pps);
        QelDataBufferDestruct(&b);
    }
    // The size alone must lead to the refusal, since the first byte is a valid SPS header.
    QelDataBuffer big = MakeBuffer(Bytes(100001, 0x67), 100001);
    bool idr, sps, subset, pps;
    uint32_t id;
    EXPECT_EQ(QelGetNalUnitInfo(&big, &idr, &sps, &subset, &pps, &id, false),
              QEL_H264_STATUS_BitstreamTooLarge);
    QelDataBufferDestruct(&big);
}

// ---- emulation prevention -------------------------------------------------------

namespace
{
// Treats written as bytes just put into a stream: they are copied in, the position is moved behind
// them and the converter is run. room is the spare space at the end; each inserted 03 takes one
// byte of it.
Bytes MakeRbspOf(const Bytes& written, QelH264Status* status = nullptr, size_t room = 16)
{
    Bytes buffer(written.size() + room);
    std::copy(written.begin(), written.end(), buffer.begin());
    QelBitstream bs = Over(buffer);
    QelSkipBytes(&bs, written.size());
    const QelH264Status s = QelMakeRbsp(&bs);
    if (status)
        *status = s;
    return Written(bs);
}

// The reference: insert 03 before any byte 00..03 that follows two zeros.
Bytes Reference(const Bytes& rbsp)
{
    Bytes out;
    // Cannot go above 2: a third zero first gets a 03 in front, which resets the count, and then
    // counts as 1. For 00 00 03 the result is 00 00 03 03.
    int zeros = 0;
    for (uint8_t b : rbsp)
    {
        if (zeros == 2 && b <= 3)
        {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}
} // namespace

TEST(QelH264Nal, MakeRbspVectors)
{
    // Five zeros need two insertions, before the third and the fifth zero. After the second 03
    // only one zero stands before 01, so no more is needed.
    EXPECT_EQ(Hex(MakeRbspOf({0x65, 0, 0, 0, 0, 0, 1})), "65 00 00 03 00 00 03 00 01");
    EXPECT_EQ(Hex(MakeRbspOf({0, 0, 4})), "00 00 04");
    EXPECT_EQ(Hex(MakeRbspOf({0, 0, 3, 0, 0, 2})), "00 00 03 03 00 00 03 02");
    // A pair of zeros at the end stays as it is, because the byte that would need a 03 in front
    // has not been written.
    EXPECT_EQ(Hex(MakeRbspOf({0, 0})), "00 00");

    // Two calls splitting 00 00 | 01: the 03 goes in with the second.
    Bytes buffer(8);
    QelBitstream bs = Over(buffer);
    QelPutBits(&bs, 0, 16);
    EXPECT_EQ(QelMakeRbsp(&bs), QEL_H264_STATUS_Success);
    EXPECT_EQ(Hex(Written(bs)), "00 00");
    // The stream itself keeps the count of zeros between calls. Without it the second call would
    // start at 01 and miss the pair before it.
    EXPECT_EQ(bs.epbZeroCount, 2u);
    QelPutBits(&bs, 1, 8);
    EXPECT_EQ(QelMakeRbsp(&bs), QEL_H264_STATUS_Success);
    EXPECT_EQ(Hex(Written(bs)), "00 00 03 01");
    // 24 bits were written and the inserted byte adds 8. The converted position counts bytes and
    // now stands at the end, so a later call does not examine these bytes again.
    EXPECT_EQ(bs.position, 32u);
    EXPECT_EQ(bs.epbConvertedPos, 4u);

    // The partly written byte moves along and writing continues behind it.
    Bytes partial(8);
    bs = Over(partial);
    QelPutBits(&bs, 0, 16);
    QelPutBits(&bs, 0x0, 4); // 0000 of the next byte
    EXPECT_EQ(QelMakeRbsp(&bs), QEL_H264_STATUS_Success);
    EXPECT_EQ(Hex(Written(bs)), "00 00 00"); // not yet examined
    QelPutBits(&bs, 0x1, 4);                 // completes 01
    EXPECT_EQ(QelMakeRbsp(&bs), QEL_H264_STATUS_Success);
    EXPECT_EQ(Hex(Written(bs)), "00 00 03 01");
    // The two bits 11, the stop bit and five zeros form 1110 0000, the E0 below.
    QelPutBits(&bs, 0x3, 2);
    QelPutTrailingBits(&bs);
    EXPECT_EQ(Hex(Written(bs)), "00 00 03 01 E0");
}

TEST(QelH264Nal, MakeRbspStopsAtTheBufferEnd)
{
    // Exact-size buffer: 00 00 01 needs a fourth byte.
    Bytes exact = {0, 0, 1};
    QelBitstream bs = Over(exact);
    QelSkipBytes(&bs, 3);
    EXPECT_EQ(QelMakeRbsp(&bs), QEL_H264_STATUS_BitstreamTooLarge);
    EXPECT_TRUE(QelBitstreamHasOverrun(&bs));
    // The overrun stays with the stream, so repeating the call does not turn the failure into a
    // success.
    EXPECT_EQ(QelMakeRbsp(&bs), QEL_H264_STATUS_BitstreamTooLarge);

    // A writer that already ran past the end fails too.
    Bytes two(2);
    bs = Over(two);
    QelPutBits(&bs, 1, 24);
    EXPECT_EQ(QelMakeRbsp(&bs), QEL_H264_STATUS_BitstreamTooLarge);

    QelH264Status status;
    // One spare byte is exactly what the single 03 needs.
    EXPECT_EQ(Hex(MakeRbspOf({0, 0, 1}, &status, 1)), "00 00 03 01");
    EXPECT_EQ(status, QEL_H264_STATUS_Success);
}

// Writes the same random bits twice, into the bitstream and as text in bits, and compares the
// converted unit with Reference applied to the text. The result may not depend on where
// QelMakeRbsp was called in between. Reading the unit back must then return the original RBSP.
TEST(QelH264Nal, RandomPayloadsSurviveEmulationPreventionAndStripping)
{
    std::mt19937 rng(20240613);
    for (int round = 0; round < 400; ++round)
    {
        // Zero-heavy payloads written in pieces of random bit length, with
        // the converter run at random points.
        Bytes reference;
        std::string bits;
        // Large enough for the longest case: 60 pieces of 32 bits are 240 bytes, plus header,
        // trailing bits and at most one 03 for every two bytes.
        std::vector<uint8_t> buffer(600);
        QelBitstream bs = Over(buffer);
        QelPutNalUnitHeader(&bs, 0, 20);
        // Conversion starts behind the header byte, which is not part of the payload and is left
        // out of the comparison too.
        bs.epbConvertedPos = 1;
        const int pieces = 1 + static_cast<int>(rng() % 60);
        for (int p = 0; p < pieces; ++p)
        {
            const uint32_t n = 1 + rng() % 32;
            // Three of four values are only 0 to 3, so wide pieces bring long runs of zeros.
            uint32_t v = rng() % 4 == 0 ? static_cast<uint32_t>(rng()) : rng() % 4;
            // Keeps v within the n bits that are written, the same low bits the loop below
            // records, highest first.
            v &= QelTblCast[n];
            QelPutBits(&bs, v, n);
            for (uint32_t i = n; i-- > 0;)
                bits += ((v >> i) & 1) ? '1' : '0';
            if (rng() % 3 == 0)
            {
                ASSERT_EQ(QelMakeRbsp(&bs), QEL_H264_STATUS_Success);
            }
        }
        QelPutTrailingBits(&bs);
        // Repeats in text what QelPutTrailingBits does: a one, then zeros up to a full byte. 12
        // bits become 16 with 1000.
        bits += '1';
        while (bits.size() % 8)
            bits += '0';
        ASSERT_EQ(QelMakeRbsp(&bs), QEL_H264_STATUS_Success);
        const Bytes rbsp = FromBits(bits);
        Bytes nal = Written(bs);
        ASSERT_EQ(Hex(Bytes(nal.begin() + 1, nal.end())), Hex(Reference(rbsp)));
        // 00 00 03 is allowed, as that is what the converter inserts; 00 to 02 after two zeros is
        // not.
        for (size_t i = 1; i + 2 < nal.size(); ++i)
            ASSERT_FALSE(nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 2)
                << "start code emulation at " << i;

        // The stop bit makes the last byte nonzero, so dropping trailing zeros takes nothing away
        // from this payload.
        NalResult back = GetNal(nal, false, 600);
        ASSERT_EQ(back.status, QEL_H264_STATUS_Success);
        ASSERT_EQ(Hex(back.rbsp), Hex(rbsp));
    }
}
