/*
 * Writes and reads bit fields and Exp-Golomb codes at a moving position in a caller's byte buffer.
 * The Exp-Golomb puts turn their value into a code number and a count of leading zeros, then hand
 * the bits to QelPutBits, which merges them into the buffer. Writes and skips move on through
 * Advance, which keeps position, byteIndex and bitOffset in step and records an overrun. The
 * length functions use the same zero counts without a stream, so a code can be measured before it
 * is written. Puts must follow stream order, because each one clears bits behind its field.
 */
#include "QelBitstream.h"

#include "SDK/Qel/Os/QelAssert.h"

namespace
{
constexpr auto MakePrefixTable()
{
    struct Table
    {
        uint8_t v[256];
    } t{};
    // Starts at 1 because __builtin_clz is undefined for 0; entry 0 keeps its zero initialisation.
    // For i = 5 the result is 32 - 29 = 3.
    for (int i = 1; i < 256; ++i)
        t.v[i] = static_cast<uint8_t>(32 - __builtin_clz(static_cast<unsigned>(i)));
    return t;
}
constexpr auto kPrefix = MakePrefixTable();

#define QEL_BS_CHECK(expr)                                                                         \
    ((expr) ? (void)0 : (void)QelBitstreamDetail::Violation(#expr, __func__, __LINE__))

// Leading zeros of the Exp-Golomb code for v, from the length table.
inline uint32_t ZerosUe16(uint32_t v)
{
    // The bit length of (v + 1) / 2 is the number of bits below the top bit of v + 1. For v = 4,
    // half is 2 and the result is 2, giving the code 00101. From 256 on, the lookup uses the value
    // shifted down by 8 more bits; v = 65535 gives 8 + 8 = 16.
    const uint32_t half = (v + 1) >> 1;
    return half < 256 ? QelTblPrefix0s[half] : 8u + QelTblPrefix0s[(v + 1) >> 9];
}

inline uint32_t ZerosUe32(uint32_t v)
{
    // v + 1 must not wrap to 0, for which __builtin_clz is undefined; QelPutUe32 checks this
    // before calling.
    return 31u - static_cast<uint32_t>(__builtin_clz(v + 1));
}

inline uint32_t SignedCode(int32_t v)
{
    // Maps 0, 1, -1, 2, -2 to 0, 1, 2, 3, 4. The callers pass widened 8-bit or 16-bit values, so
    // the negation cannot overflow.
    return v > 0 ? 2u * static_cast<uint32_t>(v) - 1u : 2u * static_cast<uint32_t>(-v);
}

// Writes value (already at most 32 significant bits) as a code of `length`
// bits, splitting codes longer than one 32-bit put.
uint32_t PutCode(QelBitstream* stream, uint32_t value, uint32_t zeros)
{
    const uint32_t length = 2 * zeros + 1;
    // Up to 15 zeros the whole code fits one put, and the leading zeros are simply the unused high
    // bits of value. With 16 zeros the code has 33 bits and goes out as 16 zero bits followed by
    // 17 value bits.
    if (length <= 32)
        return QelPutBits(stream, value, length);
    QelPutBits(stream, 0, zeros);
    QelPutBits(stream, value, zeros + 1);
    return length;
}
} // namespace

const uint8_t QelTblPrefix0s[256] = {
#define QEL_ROW(i)                                                                                 \
    kPrefix.v[i], kPrefix.v[i + 1], kPrefix.v[i + 2], kPrefix.v[i + 3], kPrefix.v[i + 4],          \
        kPrefix.v[i + 5], kPrefix.v[i + 6], kPrefix.v[i + 7]
    QEL_ROW(0),   QEL_ROW(8),   QEL_ROW(16),  QEL_ROW(24),  QEL_ROW(32),  QEL_ROW(40),
    QEL_ROW(48),  QEL_ROW(56),  QEL_ROW(64),  QEL_ROW(72),  QEL_ROW(80),  QEL_ROW(88),
    QEL_ROW(96),  QEL_ROW(104), QEL_ROW(112), QEL_ROW(120), QEL_ROW(128), QEL_ROW(136),
    QEL_ROW(144), QEL_ROW(152), QEL_ROW(160), QEL_ROW(168), QEL_ROW(176), QEL_ROW(184),
    QEL_ROW(192), QEL_ROW(200), QEL_ROW(208), QEL_ROW(216), QEL_ROW(224), QEL_ROW(232),
    QEL_ROW(240), QEL_ROW(248),
#undef QEL_ROW
};

// The table includes n = 32, where computing the mask with a 32-bit shift would be undefined.
const uint32_t QelTblCast[33] = {
    0x0u,       0x1u,        0x3u,        0x7u,        0xFu,        0x1Fu,      0x3Fu,
    0x7Fu,      0xFFu,       0x1FFu,      0x3FFu,      0x7FFu,      0xFFFu,     0x1FFFu,
    0x3FFFu,    0x7FFFu,     0xFFFFu,     0x1FFFFu,    0x3FFFFu,    0x7FFFFu,   0xFFFFFu,
    0x1FFFFFu,  0x3FFFFFu,   0x7FFFFFu,   0xFFFFFFu,   0x1FFFFFFu,  0x3FFFFFFu, 0x7FFFFFFu,
    0xFFFFFFFu, 0x1FFFFFFFu, 0x3FFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu,
};

namespace QelBitstreamDetail
{
uint64_t LoadTail(const uint8_t* data, uint64_t size, uint64_t index, uint32_t shift)
{
    uint8_t bytes[9];
    // Nine bytes are needed because a 64-bit window that starts inside a byte ends in the ninth.
    // Each index is tested on its own, so a start beyond the end gives all zeros.
    for (uint64_t i = 0; i < 9; ++i)
        bytes[i] = index + i < size ? data[index + i] : 0;
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i)
        word = (word << 8) | bytes[i];
    return (word << shift) | (static_cast<uint64_t>(bytes[8]) >> (8 - shift));
}

uint32_t Violation(const char* expression, const char* function, int line)
{
    QelDoAssert_(expression, function, "QelBitstream.h", line);
}
} // namespace QelBitstreamDetail

// Rewinds the stream but keeps data and size. Since dataEnd becomes 0, QelMoreDataCavlc returns
// false until the caller sets it again.
void QelBitstreamReset(QelBitstream* stream)
{
    stream->position = 0;
    stream->byteIndex = 0;
    stream->bitOffset = 0;
    stream->dataEnd = 0;
    stream->epbZeroCount = 0;
    stream->epbConvertedPos = 0;
    stream->overrun = false;
}

// ---- writing ---------------------------------------------------------------

uint32_t QelPutBits(QelBitstream* stream, uint32_t value, uint32_t n)
{
    QEL_BS_CHECK(n <= QEL_CODEC_MAX_BITS);
    // Returning early avoids the shift by 64 - n = 64 below, which is undefined.
    if (n == 0)
        return 0;
    const uint64_t index = stream->byteIndex;
    const uint32_t offset = static_cast<uint32_t>(stream->bitOffset);
    // Top 40 bits: the current byte's bits before the offset, then the value,
    // then zeros. At most 7 + 32 bits, so five bytes hold it.
    const uint64_t bits = static_cast<uint64_t>(value & QelTblCast[n]) << (64 - n);
    // Keeps the bits already written in the current byte: at offset 3 the mask 0xFF00 >> 3 is
    // 0x1FE0, whose low byte 0xE0 covers the top three bits. Behind the end there is no byte to
    // read, so 0 is used.
    const uint64_t keep =
        static_cast<uint64_t>(index < stream->size ? stream->data[index] & (0xFF00u >> offset) : 0)
        << 56;
    const uint64_t word = keep | (bits >> offset);
    // The fast path stores five bytes even for a one-bit field, so all five must lie inside the
    // buffer. The swap puts the most significant byte first in memory on a little-endian host.
    if (index + 5 <= stream->size) [[likely]]
    {
        uint64_t big = __builtin_bswap64(word);
        std::memcpy(stream->data + index, &big, 5);
    }
    else
    {
        // Near the end only the bytes that exist are stored. Advance flags an overrun if the field
        // itself did not fit, not merely because fewer than five bytes were left.
        for (uint64_t i = 0; i < 5 && index + i < stream->size; ++i)
            stream->data[index + i] = static_cast<uint8_t>(word >> (56 - 8 * i));
    }
    QelBitstreamDetail::Advance(stream, n);
    return n;
}

uint32_t QelPutOneBit(QelBitstream* stream, uint32_t value, uint32_t n)
{
    QEL_BS_CHECK(n <= 1);
    return n ? QelPutBits(stream, value & 1, 1) : 0;
}

uint32_t QelPutAlignBits(QelBitstream* stream, uint32_t align, bool ones)
{
    QEL_BS_CHECK(align >= 1 && align <= 32);
    // The outer modulo turns a full step into 0 when the position is already aligned. With align
    // 8, position 13 needs 3 bits and position 16 needs none.
    const uint32_t pad = static_cast<uint32_t>((align - stream->position % align) % align);
    return pad ? QelPutBits(stream, ones ? QelTblCast[pad] : 0, pad) : 0;
}

uint32_t QelPutUe8(QelBitstream* stream, uint8_t v)
{
    // v + 1u is computed in 32 bits, so 255 becomes 256 instead of wrapping. That is the longest
    // case, with 8 zeros and 17 bits, and still fits one put.
    const uint32_t zeros = QelTblPrefix0s[(v + 1u) >> 1];
    return QelPutBits(stream, v + 1u, 2 * zeros + 1);
}

uint32_t QelPutUe16(QelBitstream* stream, uint16_t v)
{
    return PutCode(stream, v + 1u, ZerosUe16(v));
}

uint32_t QelPutUe32(QelBitstream* stream, uint32_t v)
{
    QEL_BS_CHECK(v < 0xFFFFFFFFu);
    return PutCode(stream, v + 1u, ZerosUe32(v));
}

uint32_t QelPutSe8(QelBitstream* stream, int8_t v)
{
    // -128 would map to code number 256, which the cast to uint8_t would cut to 0.
    QEL_BS_CHECK(v >= -127);
    return QelPutUe8(stream, static_cast<uint8_t>(SignedCode(v)));
}

uint32_t QelPutSe16(QelBitstream* stream, int16_t v)
{
    // -32768 would map to 65536 and be cut to 0 in the same way.
    QEL_BS_CHECK(v >= -32767);
    return QelPutUe16(stream, static_cast<uint16_t>(SignedCode(v)));
}

uint32_t QelPutTe8(QelBitstream* stream, uint32_t range, uint8_t v)
{
    // With range 0 or 1 the value takes a single inverted bit: 0 is written as 1, and 1 as 0.
    if (range > 1)
        return QelPutUe8(stream, v);
    QEL_BS_CHECK(v <= 1);
    return QelPutBits(stream, v ? 0 : 1, 1);
}

uint32_t QelPutTrailingBits(QelBitstream* stream)
{
    // n runs from 1 to 8, so an aligned stream gets a whole extra byte 0x80. At offset 5 the three
    // bits 100 are written.
    const uint32_t n = 8 - static_cast<uint32_t>(stream->bitOffset);
    return QelPutBits(stream, 1u << (n - 1), n);
}

uint32_t QelBitsUe8(uint8_t v)
{
    return 2 * QelTblPrefix0s[(v + 1u) >> 1] + 1;
}
uint32_t QelBitsUe16(uint16_t v)
{
    return 2 * ZerosUe16(v) + 1;
}
uint32_t QelBitsSe8(int8_t v)
{
    return QelBitsUe8(static_cast<uint8_t>(SignedCode(v)));
}
uint32_t QelBitsSe16(int16_t v)
{
    return QelBitsUe16(static_cast<uint16_t>(SignedCode(v)));
}
uint32_t QelBitsTe8(uint32_t range, uint8_t v)
{
    return range > 1 ? QelBitsUe8(v) : 1;
}

// ---- reading ---------------------------------------------------------------

uint32_t QelNext3Bytes(const QelBitstream* stream)
{
    const uint64_t index = stream->byteIndex;
    if (index + 3 <= stream->size) [[likely]]
        return (uint32_t{stream->data[index]} << 16) | (uint32_t{stream->data[index + 1]} << 8) |
               stream->data[index + 2];
    // Missing bytes read as zero. This is a peek: neither the position nor the overrun flag
    // changes.
    uint32_t value = 0;
    for (uint64_t i = 0; i < 3; ++i)
        value = (value << 8) | (index + i < stream->size ? stream->data[index + i] : 0);
    return value;
}

uint32_t QelGetAlignBits(QelBitstream* stream, uint32_t align)
{
    QEL_BS_CHECK(align >= 1 && align <= 32);
    // Same padding rule as QelPutAlignBits. The skipped bits are not examined, and the skip can
    // itself set overrun.
    const uint32_t skip = static_cast<uint32_t>((align - stream->position % align) % align);
    QelBitstreamDetail::Advance(stream, skip);
    return skip;
}

uint8_t QelGetTe8(QelBitstream* stream, uint32_t range, uint8_t* out)
{
    if (range > 1)
        return QelGetUe8(stream, out);
    *out = static_cast<uint8_t>(QelGetOneBit(stream) ^ 1);
    return 1;
}

uint32_t QelGetTrailingBits(QelBitstream* stream)
{
    const uint32_t n = 8 - static_cast<uint32_t>(stream->bitOffset);
    QelBitstreamDetail::Advance(stream, n);
    return n;
}

bool QelMoreDataCavlc(const QelBitstream* stream)
{
    const uint64_t index = stream->byteIndex;
    // dataEnd is a separate field that may exceed size, so both are tested before the byte is
    // read.
    if (index >= stream->dataEnd || index >= stream->size)
        return false;
    if (index + 1 < stream->dataEnd)
        return true;
    const uint32_t offset = static_cast<uint32_t>(stream->bitOffset);
    // In the last byte only the stop bit and zeros may remain if no data is left. For 0xB0 at
    // offset 2, rest is 0x30 against 0x20, so there is more; at offset 3 both are 0x10 and the
    // data has ended.
    const uint32_t rest = stream->data[index] & (0xFFu >> offset);
    return rest != (0x80u >> offset);
}
