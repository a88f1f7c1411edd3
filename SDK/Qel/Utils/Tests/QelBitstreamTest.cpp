/*
 * Checks a bit writer and reader against hand-written bit patterns, a bit-by-bit string model and
 * the trace of an outside decoder. Small dispatch helpers map a code kind to the matching library
 * call, so one table drives writing, reading and length prediction. The usual path is to construct
 * a stream over a buffer, write, construct again over the same bytes and read back, comparing
 * values, bit counts and position. Other tests pin the buffer ends, overrun reporting and failing
 * preconditions. The last test splits an H.264 stream into NAL units and logs the syntax elements
 * of its parameter sets for comparison with a fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "QelBitstream.h"

namespace
{
// Renders the first nbits bits as text, taking the most significant bit of each byte first, so
// 0xA0 with nbits 3 gives "101". The caller must make sure that data holds that many bits.
std::string Bits(const uint8_t* data, uint64_t nbits)
{
    std::string s;
    for (uint64_t i = 0; i < nbits; ++i)
        s += ((data[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return s;
}

enum class Code
{
    Ue8,
    Ue16,
    Ue32,
    Se8,
    Se16,
    Te1,
    Te2
};

// The value is 64 bits wide so that one table can hold negative signed values next to the full
// unsigned 32-bit range. The string is the exact expected code, and its length doubles as the
// expected bit count.
struct CodeCase
{
    Code code;
    int64_t value;
    const char* bits;
};

// Narrows v to the argument type of the chosen writer, so a table value must already fit that
// type, or another value would be written. The result is the number of bits the writer reports.
uint32_t Put(QelBitstream* bs, Code code, int64_t v)
{
    switch (code)
    {
    case Code::Ue8:
        return QelPutUe8(bs, static_cast<uint8_t>(v));
    case Code::Ue16:
        return QelPutUe16(bs, static_cast<uint16_t>(v));
    case Code::Ue32:
        return QelPutUe32(bs, static_cast<uint32_t>(v));
    case Code::Se8:
        return QelPutSe8(bs, static_cast<int8_t>(v));
    case Code::Se16:
        return QelPutSe16(bs, static_cast<int16_t>(v));
    case Code::Te1:
        return QelPutTe8(bs, 1, static_cast<uint8_t>(v));
    case Code::Te2:
        return QelPutTe8(bs, 2, static_cast<uint8_t>(v));
    }
    return 0;
}

// A result of 0 stands for "no prediction available". That is unambiguous because even the
// shortest code takes one bit, and the caller skips its check on 0.
uint32_t Length(Code code, int64_t v)
{
    switch (code)
    {
    case Code::Ue8:
        return QelBitsUe8(static_cast<uint8_t>(v));
    case Code::Ue16:
        return QelBitsUe16(static_cast<uint16_t>(v));
    case Code::Ue32:
        return 0; // no length function for 32-bit codes
    case Code::Se8:
        return QelBitsSe8(static_cast<int8_t>(v));
    case Code::Se16:
        return QelBitsSe16(static_cast<int16_t>(v));
    case Code::Te1:
        return QelBitsTe8(1, static_cast<uint8_t>(v));
    case Code::Te2:
        return QelBitsTe8(2, static_cast<uint8_t>(v));
    }
    return 0;
}

// Widens the result to 64 bits, which keeps the sign of the Se kinds, and hands back the consumed
// bit count through bits.
int64_t Get(QelBitstream* bs, Code code, uint32_t* bits)
{
    switch (code)
    {
    case Code::Ue8:
    {
        uint8_t v;
        *bits = QelGetUe8(bs, &v);
        return v;
    }
    case Code::Ue16:
    {
        uint16_t v;
        *bits = QelGetUe16(bs, &v);
        return v;
    }
    case Code::Ue32:
    {
        uint32_t v;
        *bits = QelGetUe32(bs, &v);
        return v;
    }
    case Code::Se8:
    {
        int8_t v;
        *bits = QelGetSe8(bs, &v);
        return v;
    }
    case Code::Se16:
    {
        int16_t v;
        *bits = QelGetSe16(bs, &v);
        return v;
    }
    case Code::Te1:
    {
        uint8_t v;
        *bits = QelGetTe8(bs, 1, &v);
        return v;
    }
    case Code::Te2:
    {
        uint8_t v;
        *bits = QelGetTe8(bs, 2, &v);
        return v;
    }
    }
    return 0;
}
} // namespace

TEST(QelBitstream, ExpGolombPatternsWriteReadAndLength)
{
    // An unsigned value v is coded as v + 1 in binary behind as many zeros as there are bits after
    // its leading 1: 255 becomes 256, nine bits behind eight zeros, 17 in total. Signed values are
    // first mapped to 2v - 1 when positive and -2v otherwise, so 2 becomes 3 and is coded as
    // "00100", and -127 becomes 254. With range 1 the Te code is a single inverted bit; the Te2
    // rows look like the unsigned code.
    const CodeCase cases[] = {
        {Code::Ue8, 0, "1"},
        {Code::Ue8, 1, "010"},
        {Code::Ue8, 2, "011"},
        {Code::Ue8, 3, "00100"},
        {Code::Ue8, 255, "00000000100000000"},
        {Code::Ue16, 256, "00000000100000001"},
        {Code::Ue16, 510, "00000000111111111"},
        {Code::Ue16, 511, "0000000001000000000"},
        {Code::Ue16, 65535, "000000000000000010000000000000000"},
        {Code::Ue32, 65536, "000000000000000010000000000000001"},
        {Code::Se8, 0, "1"},
        {Code::Se8, 1, "010"},
        {Code::Se8, -1, "011"},
        {Code::Se8, 2, "00100"},
        {Code::Se8, -127, "000000011111111"},
        {Code::Se16, -32767, "0000000000000001111111111111111"},
        {Code::Te1, 0, "1"},
        {Code::Te1, 1, "0"},
        {Code::Te2, 1, "010"},
        {Code::Te2, 3, "00100"},
    };
    for (const CodeCase& c : cases)
    {
        // Start at an odd offset so that every code crosses a byte boundary.
        for (uint32_t lead : {0u, 5u})
        {
            SCOPED_TRACE(std::string(c.bits) + " value " + std::to_string(c.value) + " lead " +
                         std::to_string(lead));
            uint8_t buf[16] = {};
            QelBitstream bs;
            QelBitstreamConstruct(&bs, buf, sizeof buf);
            // With lead 0 this writes nothing although the value has bits set; with lead 5 it
            // writes five ones, which the comparison below cuts off again.
            QelPutBits(&bs, 0x1F, lead);
            const uint32_t n = Put(&bs, c.code, c.value);
            EXPECT_EQ(n, strlen(c.bits));
            if (Length(c.code, c.value))
            {
                EXPECT_EQ(Length(c.code, c.value), n);
            }
            EXPECT_EQ(Bits(buf, lead + n).substr(lead), c.bits);
            EXPECT_EQ(bs.position, lead + n);

            QelBitstream rd;
            QelBitstreamConstruct(&rd, buf, sizeof buf);
            // The reader has to pass the same lead bits, or it would take the ones in front as the
            // start of the code.
            QelSkipBits(&rd, lead);
            uint32_t consumed = 0;
            EXPECT_EQ(Get(&rd, c.code, &consumed), c.value);
            EXPECT_EQ(consumed, n);
            EXPECT_FALSE(QelBitstreamHasOverrun(&rd));
        }
    }
}

TEST(QelBitstream, LargeUeValuesRoundTrip)
{
    // The values sit around powers of two, where the code length changes, and end with 0xFFFFFFFE,
    // the largest value whose v + 1 still fits 32 bits.
    const uint32_t values[] = {65535,       65536,       131071,     1u << 20,
                               0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu};
    // The lead and the seven codes take 3 + 33 + 33 + 35 + 41 + 3 * 63 = 334 bits, or 42 bytes, so
    // 64 leave room. Recount this when adding values.
    std::vector<uint8_t> buf(64);
    QelBitstream bs;
    QelBitstreamConstruct(&bs, buf.data(), buf.size());
    // Three lead bits shift the first code off the byte boundary.
    QelPutBits(&bs, 1, 3);
    for (uint32_t v : values)
        QelPutUe32(&bs, v);
    QelBitstream rd;
    QelBitstreamConstruct(&rd, buf.data(), buf.size());
    EXPECT_EQ(QelGetBits(&rd, 3), 1u);
    for (uint32_t v : values)
    {
        uint32_t out = 0;
        // m is the index of the highest set bit of v + 1, which is also the count of leading zeros
        // in the code. For 65535 it is 16, giving 33 bits. The argument of __builtin_clz must not
        // be 0, which holds as long as 0xFFFFFFFF stays out of the list.
        const uint32_t m = 31 - __builtin_clz(v + 1);
        EXPECT_EQ(QelGetUe32(&rd, &out), 2 * m + 1) << v;
        EXPECT_EQ(out, v);
    }
    EXPECT_EQ(rd.position, bs.position);
    EXPECT_FALSE(QelBitstreamHasOverrun(&rd));

    // Narrow readers keep the value modulo their width.
    QelBitstreamConstruct(&rd, buf.data(), buf.size());
    QelSkipBits(&rd, 3);
    uint16_t v16;
    uint8_t v8;
    QelGetUe16(&rd, &v16);
    QelGetUe8(&rd, &v8);
    EXPECT_EQ(v16, 65535);
    EXPECT_EQ(v8, 0); // 65536 mod 256
}

TEST(QelBitstream, FieldsAcrossByteBoundariesMatchReference)
{
    // 3 bits and then 32 bits straddle five bytes.
    uint8_t small[16] = {};
    QelBitstream bs;
    QelBitstreamConstruct(&bs, small, sizeof small);
    QelPutBits(&bs, 5, 3);
    QelPutBits(&bs, 0xDEADBEEF, 32);
    QelBitstreamConstruct(&bs, small, sizeof small);
    EXPECT_EQ(QelGetBits(&bs, 3), 5u);
    // The peek must leave the position alone, since the read that follows expects the same 32
    // bits.
    EXPECT_EQ(QelNextBits(&bs, 32), 0xDEADBEEFu);
    EXPECT_EQ(QelGetBits(&bs, 32), 0xDEADBEEFu);

    // Random field widths against a bit-by-bit model.
    std::mt19937 rng(7);
    // The loop below stops at the first size of 32000 bits or more, at most 32031 bits or 4004
    // bytes, so 4096 bytes also cover the five bytes examined from byteIndex on.
    std::vector<uint8_t> buf(4096, 0);
    std::vector<std::pair<uint32_t, uint32_t>> fields;
    std::string model;
    QelBitstreamConstruct(&bs, buf.data(), buf.size());
    while (model.size() < 8 * 4000)
    {
        // Widths run from 0 to 32, so both the empty field and the full word are covered. The
        // table entry serves as a mask that keeps v within n bits.
        const uint32_t n = rng() % 33;
        const uint32_t v = static_cast<uint32_t>(rng()) & QelTblCast[n];
        // For n below 32, set bits above the field are mixed into the argument: with n = 30 they
        // are 0xC0000000. The writer has to drop them, because the model receives only the clean
        // v.
        EXPECT_EQ(QelPutBits(&bs, v | (n < 32 ? 0xF0000000u & ~QelTblCast[n] : 0), n), n);
        fields.emplace_back(n, v);
        // The decrement sits in the condition, so the unsigned index runs from n - 1 down to 0 and
        // a width of 0 appends nothing.
        for (uint32_t i = n; i-- > 0;)
            model += ((v >> i) & 1) ? '1' : '0';
    }
    ASSERT_EQ(Bits(buf.data(), model.size()), model);
    // Bits behind the last written one are zero.
    EXPECT_EQ(Bits(buf.data(), (bs.byteIndex + 5) * 8).substr(model.size()),
              std::string((bs.byteIndex + 5) * 8 - model.size(), '0'));
    // Constructing again only rewinds the stream; the bytes written before are still there to be
    // read.
    QelBitstreamConstruct(&bs, buf.data(), buf.size());
    for (const auto& [n, v] : fields)
        ASSERT_EQ(QelGetBits(&bs, n), v);
    EXPECT_FALSE(QelBitstreamHasOverrun(&bs));
}

TEST(QelBitstream, WriteTouchesOnlyFiveBytesAndKeepsEarlierBits)
{
    uint8_t buf[12];
    // The 0xAA pattern is neither all zeros nor all ones, so both a cleared and a preserved byte
    // can be recognised.
    memset(buf, 0xAA, sizeof buf);
    QelBitstream bs;
    QelBitstreamConstruct(&bs, buf, sizeof buf);
    QelSkipBits(&bs, 3); // the first three bits (101) stay
    // A single bit is written, yet the rest of the five-byte window is cleared: 101 is kept, then
    // come the written 0 and four zeros, which gives 0xA0. Patching a field in the middle of
    // finished data would therefore wipe what follows it.
    QelPutBits(&bs, 0, 1);
    EXPECT_EQ(buf[0], 0xA0);
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(buf[i], 0) << i;
    for (int i = 5; i < 12; ++i)
        EXPECT_EQ(buf[i], 0xAA) << i;
}

TEST(QelBitstream, TrailingAndAlignmentBits)
{
    uint8_t buf[8] = {};
    QelBitstream bs;
    QelBitstreamConstruct(&bs, buf, sizeof buf);
    // On a byte boundary the trailing bits still take a whole byte, a 1 and seven zeros.
    EXPECT_EQ(QelPutTrailingBits(&bs), 8u);
    EXPECT_EQ(buf[0], 0x80);
    QelPutBits(&bs, 0x7F, 7);
    // After seven ones only the stop bit fits, so the byte becomes 0xFF and no zeros follow.
    EXPECT_EQ(QelPutTrailingBits(&bs), 1u);
    EXPECT_EQ(buf[1], 0xFF);
    // Unlike the trailing bits, alignment adds nothing when the position, here 16, is already a
    // multiple.
    EXPECT_EQ(QelPutAlignBits(&bs, 8, true), 0u);
    QelPutBits(&bs, 0, 3);
    // Position 19 is padded with ones up to 32, which takes 13 bits. The third byte is then three
    // zeros and five ones, 0x1F.
    EXPECT_EQ(QelPutAlignBits(&bs, 16, true), 13u);
    EXPECT_EQ(buf[2], 0x1F);
    EXPECT_EQ(buf[3], 0xFF);
    EXPECT_EQ(QelPutOneBit(&bs, 3, 1), 1u);
    // A last argument of 0 writes nothing and reports 0 bits, so the position ends at 33 and not
    // 34.
    EXPECT_EQ(QelPutOneBit(&bs, 1, 0), 0u);
    EXPECT_EQ(bs.position, 33u);

    QelBitstreamConstruct(&bs, buf, sizeof buf);
    QelSkipBits(&bs, 5);
    // The read side mirrors the counts: 3 bits finish the byte from offset 5, and the next call,
    // already on a boundary, takes a full 8. That leaves position 16, so after one more bit the
    // alignment to 32 needs 15.
    EXPECT_EQ(QelGetTrailingBits(&bs), 3u);
    EXPECT_EQ(QelGetTrailingBits(&bs), 8u);
    QelSkipBits(&bs, 1);
    EXPECT_EQ(QelGetAlignBits(&bs, 32), 15u);
    EXPECT_EQ(QelGetAlignBits(&bs, 32), 0u);
    EXPECT_EQ(QelGetOneBit(&bs), 1u);
}

TEST(QelBitstream, PeeksSkipsAndByteQueries)
{
    uint8_t buf[6] = {0x00, 0x00, 0x01, 0x65, 0x88, 0x84};
    QelBitstream bs;
    QelBitstreamConstruct(&bs, buf, sizeof buf);
    EXPECT_EQ(QelNext3Bytes(&bs), 0x000001u);
    QelSkipBits(&bs, 3);
    EXPECT_EQ(QelNext3Bytes(&bs), 0x000001u); // ignores the bit offset
    // Skipping bytes moves byteIndex but keeps the bit offset, so the position becomes 2 * 8 + 3 =
    // 19.
    QelSkipBytes(&bs, 2);
    EXPECT_EQ(bs.byteIndex, 2u);
    EXPECT_EQ(bs.bitOffset, 3);
    // Byte 2 is 00000001, and its five bits from offset 3 on are 00001.
    EXPECT_EQ(QelNextBits(&bs, 5), 0x01u);
    EXPECT_EQ(bs.position, 19u);
    EXPECT_EQ(QelNextBits(&bs, 0), 0u);
    EXPECT_TRUE(QelMoreThan3BytesLeft(&bs));  // 2 < 6 - 3
    EXPECT_FALSE(QelMoreThan4BytesLeft(&bs)); // 2 < 6 - 4 fails
    EXPECT_FALSE(QelAtEnd(&bs));
    QelSkipBytes(&bs, 4);
    EXPECT_TRUE(QelAtEnd(&bs));
    EXPECT_EQ(QelNext3Bytes(&bs), 0u);
    EXPECT_TRUE(QelBitstreamHasOverrun(&bs)); // 51 bits of 48: ran past
}

TEST(QelBitstream, MoreDataCavlcOnTheLastByte)
{
    // Each case places the reader at a bit offset in the last byte. More data means that something
    // other than the stop bit and its zeros is left.
    struct
    {
        uint8_t last;
        int offset;
        bool more;
    } cases[] = {
        {0x04, 5, false},                  // remaining 100: only the stop bit
        {0x06, 5, true},                   // remaining 110
        {0x80, 0, false}, {0x40, 0, true}, // remaining 01000000: a 0 data bit, then the stop bit
        {0x01, 7, false},
    };
    for (const auto& c : cases)
    {
        // The full byte in front lets the first check run before the last byte is reached, where
        // the answer is true whatever that byte holds.
        uint8_t buf[2] = {0xFF, c.last};
        QelBitstream bs;
        QelBitstreamConstruct(&bs, buf, sizeof buf);
        EXPECT_TRUE(QelMoreDataCavlc(&bs));
        QelSkipBits(&bs, 8 + c.offset);
        EXPECT_EQ(QelMoreDataCavlc(&bs), c.more) << int(c.last) << " at " << c.offset;
    }
    uint8_t buf[3] = {0xFF, 0x80, 0x00};
    QelBitstream bs;
    QelBitstreamConstruct(&bs, buf, sizeof buf);
    bs.dataEnd = 2; // the reader knows the trailing zero byte is padding
    QelSkipBits(&bs, 8);
    EXPECT_FALSE(QelMoreDataCavlc(&bs));
    QelBitstreamReset(&bs);
    EXPECT_FALSE(QelMoreDataCavlc(&bs)); // data end 0 after a reset
}

TEST(QelBitstream, ReadersStopAtTheEndOfTheBuffer)
{
    // Exact-size heap buffers: the sanitizer sees any byte read past them.
    std::vector<uint8_t> three = {0xAB, 0xCD, 0xEF};
    QelBitstream bs;
    QelBitstreamConstruct(&bs, three.data(), three.size());
    // Twenty of the 24 bits are consumed, which leaves the four bits of 0xF for the checks below.
    EXPECT_EQ(QelGetBits(&bs, 20), 0xABCDEu);
    EXPECT_FALSE(QelBitstreamHasOverrun(&bs));
    // The missing bits read as zero: the remaining 1111 is filled up with 0000.
    EXPECT_EQ(QelNextBits(&bs, 8), 0xF0u); // a peek past the end sets nothing
    EXPECT_FALSE(QelBitstreamHasOverrun(&bs));
    // The same fill applies to a read, but this one moves the position to 52 of 24 bits and so
    // counts as an overrun.
    EXPECT_EQ(QelGetBits(&bs, 32), 0xF0000000u);
    EXPECT_TRUE(QelBitstreamHasOverrun(&bs));
    EXPECT_EQ(QelGetBits(&bs, 32), 0u);
    EXPECT_EQ(QelGetOneBit(&bs), 0u);
    EXPECT_TRUE(QelBitstreamHasOverrun(&bs)); // sticky

    // Reading exactly to the end is no overrun.
    QelBitstreamConstruct(&bs, three.data(), three.size());
    QelGetBits(&bs, 24);
    EXPECT_FALSE(QelBitstreamHasOverrun(&bs));
    QelGetOneBit(&bs);
    EXPECT_TRUE(QelBitstreamHasOverrun(&bs));
    QelBitstreamReset(&bs);
    EXPECT_FALSE(QelBitstreamHasOverrun(&bs));

    // A hostile run of zeros: the code is capped at 31 leading zeros.
    std::vector<uint8_t> zeros(20, 0);
    zeros[19] = 0x01;
    QelBitstreamConstruct(&bs, zeros.data(), zeros.size());
    uint32_t v = 0;
    // 31 zeros, the marker bit and 31 suffix bits make 63, and the value is 2^31 - 1 plus a suffix
    // of 0. The overrun is reported although 63 bits lie well within the 160 available, so a
    // caller sees the capped code as an error through the same query.
    EXPECT_EQ(QelGetUe32(&bs, &v), 63);
    EXPECT_EQ(v, 0x7FFFFFFFu);
    EXPECT_TRUE(QelBitstreamHasOverrun(&bs));

    // A truncated code: zeros up to the end.
    std::vector<uint8_t> cut = {0x00, 0x01};
    QelBitstreamConstruct(&bs, cut.data(), cut.size());
    QelSkipBits(&bs, 8);
    int32_t s = 0;
    // The code number is 2^7 - 1 + 0 = 127, which is odd and so maps to the positive value (127 +
    // 1) / 2 = 64. The 15 bits start at position 8 and end at 23, beyond the 16 that exist.
    EXPECT_EQ(QelGetSe32(&bs, &s), 15); // seven zeros, the 1, seven zero suffix bits
    EXPECT_EQ(s, 64);
    EXPECT_TRUE(QelBitstreamHasOverrun(&bs));
    // Repeated reads behind the end must keep returning the same capped value and terminate.
    for (int i = 0; i < 100; ++i)
        QelGetUe32(&bs, &v);
    EXPECT_EQ(v, 0x7FFFFFFFu);
}

TEST(QelBitstream, WritesStopAtTheEndOfTheBuffer)
{
    std::vector<uint8_t> two(2, 0);
    QelBitstream bs;
    QelBitstreamConstruct(&bs, two.data(), two.size());
    // The two fields fill the 16 bits exactly. That is no overrun, even though a write normally
    // covers five bytes and only two exist.
    QelPutBits(&bs, 0xFFF, 12);
    QelPutBits(&bs, 0x5, 4);
    EXPECT_FALSE(QelBitstreamHasOverrun(&bs));
    EXPECT_EQ(two[0], 0xFF);
    EXPECT_EQ(two[1], 0xF5);
    // 1000 needs 19 bits and none are left: the overrun is reported and the last byte keeps its
    // value.
    QelPutUe32(&bs, 1000);
    EXPECT_TRUE(QelBitstreamHasOverrun(&bs));
    EXPECT_EQ(two[1], 0xF5);
}

TEST(QelBitstreamDeathTest, OversizedFieldStopsTheProcess)
{
    uint8_t buf[8] = {};
    QelBitstream bs;
    QelBitstreamConstruct(&bs, buf, sizeof buf);
    EXPECT_DEATH(QelPutBits(&bs, 0, 33), "n <= QEL_CODEC_MAX_BITS");
    // The code is built from v + 1, which would wrap to 0 for this value and have no leading 1.
    EXPECT_DEATH(QelPutUe32(&bs, 0xFFFFFFFFu), "v < 0xFFFFFFFF");
}

// ---- outside truth: an x264 stream and ffmpeg's trace_headers ----------------

namespace
{
// One parsed syntax element with the bit position at which it starts. Equality covers all four
// fields, so a wrong code length shows up at the next element even when the values agree.
struct Element
{
    std::string section;
    uint64_t position;
    std::string name;
    int64_t value;
    bool operator==(const Element&) const = default;
};

// Gives readable failure messages and uses the same field order as the lines of the trace fixture.
std::ostream& operator<<(std::ostream& os, const Element& e)
{
    return os << e.section << ' ' << e.position << ' ' << e.name << ' ' << e.value;
}

// A file that cannot be opened yields an empty vector and no error of its own, so the caller has
// to check that it got content.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// NAL units of an Annex B stream with emulation-prevention bytes removed.
std::vector<std::vector<uint8_t>> SplitNalUnits(const std::vector<uint8_t>& s)
{
    std::vector<std::vector<uint8_t>> units;
    QelBitstream bs;
    // The constructor wants a mutable pointer because the same type also writes. Only reading
    // calls are made here, so the const input stays unchanged.
    QelBitstreamConstruct(&bs, const_cast<uint8_t*>(s.data()), s.size());
    // Null until the first start code, so bytes in front of it are dropped. It points into units
    // and must be set again after each emplace_back, which may move the elements.
    std::vector<uint8_t>* cur = nullptr;
    while (!QelAtEnd(&bs))
    {
        // The three bytes 00 00 01 open a new unit. This has to be tested before a byte is
        // consumed, or part of the start code would land in the previous unit.
        if (QelNext3Bytes(&bs) == 1)
        {
            units.emplace_back();
            cur = &units.back();
            QelSkipBytes(&bs, 3);
            continue;
        }
        const uint8_t b = static_cast<uint8_t>(QelGetBits(&bs, 8));
        if (!cur)
            continue;
        // A 3 behind two zeros is dropped, so 00 00 03 01 becomes 00 00 01. The test looks at the
        // bytes already stored, which no longer contain earlier dropped ones.
        if (b == 3 && cur->size() >= 2 && (*cur)[cur->size() - 1] == 0 &&
            (*cur)[cur->size() - 2] == 0)
            continue;
        cur->push_back(b);
    }
    // The stop bit makes the last payload byte of a parameter set nonzero, so trimming zeros
    // removes only padding.
    for (auto& u : units) // the zero byte of the next 4-byte start code
        while (!u.empty() && u.back() == 0)
            u.pop_back();
    return units;
}

// Reads syntax elements and appends each one to a shared list. It keeps a pointer into rbsp and a
// reference to out, so both must outlive the reader, and rbsp must not be resized meanwhile.
class SyntaxReader
{
  public:
    SyntaxReader(const char* section, std::vector<uint8_t>& rbsp, std::vector<Element>& out)
        : section_(section), out_(out)
    {
        QelBitstreamConstruct(&bs_, rbsp.data(), rbsp.size());
    }
    int64_t u(const char* name, uint32_t n) { return Emit(name, QelGetBits(&bs_, n)); }
    int64_t ue(const char* name)
    {
        uint32_t v;
        QelGetUe32(&bs_, &v);
        return Emit(name, v);
    }
    int64_t se(const char* name)
    {
        int32_t v;
        QelGetSe32(&bs_, &v);
        return Emit(name, v);
    }
    // Logs the stop bit and then each zero bit as its own element, as the fixture does. From
    // offset 3 that is one stop bit and four alignment bits.
    void Trailing()
    {
        u("rbsp_stop_one_bit", 1);
        while (bs_.bitOffset != 0)
            u("rbsp_alignment_zero_bit", 1);
    }
    QelBitstream bs_;

  private:
    // The read has already happened when this runs, so start_ still holds the position before it
    // and is moved on only after the element is stored. Reading from bs_ directly would give the
    // next element too early a position.
    int64_t Emit(const char* name, int64_t value)
    {
        out_.push_back({section_, start_, name, value});
        start_ = bs_.position;
        return value;
    }
    std::string section_;
    std::vector<Element>& out_;
    uint64_t start_ = 0;
};

// Follows the sequence parameter set syntax in order; values already read decide which elements
// come next. A failing ASSERT leaves only this function, so the caller goes on with a partly read
// unit and a shorter list.
void ReadSps(SyntaxReader& r)
{
    r.u("forbidden_zero_bit", 1);
    r.u("nal_ref_idc", 2);
    r.u("nal_unit_type", 5);
    const int64_t profile = r.u("profile_idc", 8);
    for (const char* f : {"constraint_set0_flag", "constraint_set1_flag", "constraint_set2_flag",
                          "constraint_set3_flag", "constraint_set4_flag", "constraint_set5_flag"})
        r.u(f, 1);
    r.u("reserved_zero_2bits", 2);
    r.u("level_idc", 8);
    r.ue("seq_parameter_set_id");
    // These profiles carry the chroma format, bit depth and scaling elements read below. For other
    // profiles such as 66 they are absent, and everything after this point would be misread.
    ASSERT_TRUE(profile == 100 || profile == 110 || profile == 122 || profile == 244);
    if (r.ue("chroma_format_idc") == 3)
        r.u("separate_colour_plane_flag", 1);
    r.ue("bit_depth_luma_minus8");
    r.ue("bit_depth_chroma_minus8");
    r.u("qpprime_y_zero_transform_bypass_flag", 1);
    // Scaling lists are not parsed here, so their presence must stop the function before it loses
    // its place.
    ASSERT_EQ(r.u("seq_scaling_matrix_present_flag", 1), 0);
    r.ue("log2_max_frame_num_minus4");
    const int64_t pocType = r.ue("pic_order_cnt_type");
    ASSERT_LE(pocType, 2); // type 1 is not produced by x264
    if (pocType == 0)
        r.ue("log2_max_pic_order_cnt_lsb_minus4");
    r.ue("max_num_ref_frames");
    r.u("gaps_in_frame_num_allowed_flag", 1);
    r.ue("pic_width_in_mbs_minus1");
    r.ue("pic_height_in_map_units_minus1");
    if (r.u("frame_mbs_only_flag", 1) == 0)
        r.u("mb_adaptive_frame_field_flag", 1);
    r.u("direct_8x8_inference_flag", 1);
    if (r.u("frame_cropping_flag", 1))
        for (const char* f : {"frame_crop_left_offset", "frame_crop_right_offset",
                              "frame_crop_top_offset", "frame_crop_bottom_offset"})
            r.ue(f);
    if (r.u("vui_parameters_present_flag", 1))
    {
        // The short circuit matters: aspect_ratio_idc is read only when the flag is 1, and only
        // the value 255 is followed by an explicit width and height.
        if (r.u("aspect_ratio_info_present_flag", 1) && r.u("aspect_ratio_idc", 8) == 255)
        {
            r.u("sar_width", 16);
            r.u("sar_height", 16);
        }
        if (r.u("overscan_info_present_flag", 1))
            r.u("overscan_appropriate_flag", 1);
        if (r.u("video_signal_type_present_flag", 1))
        {
            r.u("video_format", 3);
            r.u("video_full_range_flag", 1);
            if (r.u("colour_description_present_flag", 1))
            {
                r.u("colour_primaries", 8);
                r.u("transfer_characteristics", 8);
                r.u("matrix_coefficients", 8);
            }
        }
        if (r.u("chroma_loc_info_present_flag", 1))
        {
            r.ue("chroma_sample_loc_type_top_field");
            r.ue("chroma_sample_loc_type_bottom_field");
        }
        if (r.u("timing_info_present_flag", 1))
        {
            r.u("num_units_in_tick", 32);
            r.u("time_scale", 32);
            r.u("fixed_frame_rate_flag", 1);
        }
        // The elements that would follow either of these flags are not parsed, so both have to be
        // 0.
        ASSERT_EQ(r.u("nal_hrd_parameters_present_flag", 1), 0);
        ASSERT_EQ(r.u("vcl_hrd_parameters_present_flag", 1), 0);
        r.u("pic_struct_present_flag", 1);
        if (r.u("bitstream_restriction_flag", 1))
        {
            r.u("motion_vectors_over_pic_boundaries_flag", 1);
            r.ue("max_bytes_per_pic_denom");
            r.ue("max_bits_per_mb_denom");
            r.ue("log2_max_mv_length_horizontal");
            r.ue("log2_max_mv_length_vertical");
            r.ue("max_num_reorder_frames");
            r.ue("max_dec_frame_buffering");
        }
    }
    // Must run before the trailing bits are consumed: at this point only the stop bit and its
    // zeros may remain.
    EXPECT_FALSE(QelMoreDataCavlc(&r.bs_));
    r.Trailing();
}

void ReadPps(SyntaxReader& r)
{
    r.u("forbidden_zero_bit", 1);
    r.u("nal_ref_idc", 2);
    r.u("nal_unit_type", 5);
    r.ue("pic_parameter_set_id");
    r.ue("seq_parameter_set_id");
    r.u("entropy_coding_mode_flag", 1);
    r.u("bottom_field_pic_order_in_frame_present_flag", 1);
    // More than one slice group would bring extra elements that are not parsed here.
    ASSERT_EQ(r.ue("num_slice_groups_minus1"), 0);
    r.ue("num_ref_idx_l0_default_active_minus1");
    r.ue("num_ref_idx_l1_default_active_minus1");
    r.u("weighted_pred_flag", 1);
    r.u("weighted_bipred_idc", 2);
    r.se("pic_init_qp_minus26");
    r.se("pic_init_qs_minus26");
    r.se("chroma_qp_index_offset");
    r.u("deblocking_filter_control_present_flag", 1);
    r.u("constrained_intra_pred_flag", 1);
    r.u("redundant_pic_cnt_present_flag", 1);
    // The last three elements are optional and no flag announces them; only data in front of the
    // stop bit tells that they are there.
    if (QelMoreDataCavlc(&r.bs_))
    {
        r.u("transform_8x8_mode_flag", 1);
        ASSERT_EQ(r.u("pic_scaling_matrix_present_flag", 1), 0);
        r.se("second_chroma_qp_index_offset");
    }
    EXPECT_FALSE(QelMoreDataCavlc(&r.bs_));
    r.Trailing();
}
} // namespace

TEST(QelBitstream, X264ParameterSetsMatchFfmpegTrace)
{
    const std::string dir = std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/";
    std::vector<Element> expected;
    {
        std::ifstream in(dir + "QelBitstreamX264Trace.txt");
        Element e;
        while (in >> e.section >> e.position >> e.name >> e.value)
            expected.push_back(e);
    }
    // Catches a missing or cut fixture, which would otherwise load as a short or empty list.
    ASSERT_GT(expected.size(), 50u);

    std::vector<Element> got;
    int sps = 0, pps = 0;
    for (std::vector<uint8_t>& unit : SplitNalUnits(ReadFile(dir + "QelBitstreamX264.h264")))
    {
        // The low five bits of the first byte are the unit type, for example 0x67 & 0x1F = 7.
        const int type = unit[0] & 0x1F;
        // The counter rises for each unit of this type but only the first is parsed, so the later
        // check for exactly 1 also reports a repeated set.
        if (type == 7 && sps++ == 0)
        {
            SyntaxReader r("SPS", unit, got);
            ReadSps(r);
            EXPECT_FALSE(QelBitstreamHasOverrun(&r.bs_));
            EXPECT_TRUE(QelAtEnd(&r.bs_));
        }
        if (type == 8 && pps++ == 0)
        {
            SyntaxReader r("PPS", unit, got);
            ReadPps(r);
            EXPECT_FALSE(QelBitstreamHasOverrun(&r.bs_));
            EXPECT_TRUE(QelAtEnd(&r.bs_));
        }
    }
    ASSERT_EQ(sps, 1);
    ASSERT_EQ(pps, 1);
    // Has to hold before the loop, which indexes both lists with the same i.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], expected[i]) << "element " << i;
}
