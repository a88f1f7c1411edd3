#pragma once
// Most-significant-bit-first bit writer and reader over a caller's byte
// buffer, with the Exp-Golomb codes ue(v), se(v) and te(v) of H.264.
//
// The codec reads every syntax element through these functions, so the hot
// ones are inline. Received NAL units are hostile input: every read is
// bounded by `size`. A read that runs past the end gives zero bits and sets
// the sticky `overrun` flag (QelBitstreamHasOverrun); writes past the end are
// dropped the same way. Each call makes one bound test on its fast path.
#include <cstdint>
#include <cstring>

#include "SDK/Qel/Os/QelTypes.h"

struct QelBitstream
{
    uint8_t* data;      // caller's buffer, not owned
    uint64_t size;      // buffer size in bytes: reads and writes stop here
    uint64_t dataEnd;   // valid bytes, for QelMoreDataCavlc
    uint64_t position;  // bits written or read so far
    uint64_t byteIndex; // position / 8
    int32_t bitOffset;  // position % 8, 0 = most significant bit
    // Emulation-prevention state of the RBSP converter: zero bytes seen last
    // (0..2) and the byte index up to which the data was already converted.
    uint32_t epbZeroCount;
    uint64_t epbConvertedPos;
    // Sticky: set when a read or write ran past `size`; cleared by Construct
    // and Reset only.
    bool overrun;
};

// Entry i: bit length of i (0 for 0, 8 for 128..255).
extern const uint8_t QelTblPrefix0s[256];
// Entry n: 2^n - 1, the mask of the low n bits (n = 0..32).
extern const uint32_t QelTblCast[33];

// `mode` is accepted for callers that pass one and has no effect.
inline QelBitstream* QelBitstreamConstruct(QelBitstream* stream, uint8_t* data, uint64_t size,
                                           int mode = 0)
{
    (void)mode;
    *stream = QelBitstream{};
    stream->data = data;
    stream->size = size;
    stream->dataEnd = size;
    return stream;
}
void QelBitstreamReset(QelBitstream* stream);
inline bool QelBitstreamHasOverrun(const QelBitstream* stream)
{
    return stream->overrun;
}

// ---- writing ---------------------------------------------------------------

// The widest field one call writes or reads.
#define QEL_CODEC_MAX_BITS 32

uint32_t QelPutBits(QelBitstream* stream, uint32_t value, uint32_t n);
uint32_t QelPutOneBit(QelBitstream* stream, uint32_t value, uint32_t n);
uint32_t QelPutAlignBits(QelBitstream* stream, uint32_t align, bool ones);
uint32_t QelPutUe8(QelBitstream* stream, uint8_t v);
uint32_t QelPutUe16(QelBitstream* stream, uint16_t v);
uint32_t QelPutUe32(QelBitstream* stream, uint32_t v);
uint32_t QelPutSe8(QelBitstream* stream, int8_t v);
uint32_t QelPutSe16(QelBitstream* stream, int16_t v);
uint32_t QelPutTe8(QelBitstream* stream, uint32_t range, uint8_t v);
uint32_t QelPutTrailingBits(QelBitstream* stream);

// Code lengths in bits of what the corresponding put writes.
uint32_t QelBitsUe8(uint8_t v);
uint32_t QelBitsUe16(uint16_t v);
uint32_t QelBitsSe8(int8_t v);
uint32_t QelBitsSe16(int16_t v);
uint32_t QelBitsTe8(uint32_t range, uint8_t v);

// ---- reading ---------------------------------------------------------------

namespace QelBitstreamDetail
{
// Slow path of the window load: the bytes behind the end read as zero.
// Takes values, not the stream, so that a local stream stays in registers.
uint64_t LoadTail(const uint8_t* data, uint64_t size, uint64_t index, uint32_t shift);
uint32_t Violation(const char* expression, const char* function, int line);

// The 64 bits that start at the current bit position. Nine bytes are touched;
// near the end of the buffer the slow path supplies zeros.
inline uint64_t Window(const QelBitstream* stream)
{
    const uint64_t index = stream->byteIndex;
    if (index + 9 <= stream->size) [[likely]]
    {
        uint64_t word;
        std::memcpy(&word, stream->data + index, 8);
        word = __builtin_bswap64(word);
        const uint32_t shift = static_cast<uint32_t>(stream->bitOffset);
        const uint64_t next = stream->data[index + 8];
        return (word << shift) | (next >> (8 - shift));
    }
    return LoadTail(stream->data, stream->size, index, static_cast<uint32_t>(stream->bitOffset));
}

// Moves the position on by n bits and records a run past the end.
inline void Advance(QelBitstream* stream, uint64_t n)
{
    const uint64_t position = stream->position + n;
    stream->position = position;
    stream->byteIndex = position >> 3;
    stream->bitOffset = static_cast<int32_t>(position & 7);
    stream->overrun |= position > (stream->size << 3);
}

// Reads one ue(v) code number; leading zeros are capped at 31 so that the
// result always fits 32 bits. A longer run marks the stream overrun (no valid
// 32-bit code has one) and consumes 63 bits.
inline uint32_t ReadCodeNumber(QelBitstream* stream, uint32_t* bits)
{
    const uint64_t window = Window(stream);
    const uint32_t zeros = static_cast<uint32_t>(__builtin_clzll(window | 1));
    const uint32_t m = zeros < 31 ? zeros : 31;
    stream->overrun |= zeros > 31;
    const uint32_t length = 2 * m + 1;
    // The low m bits of the (2m + 1)-bit code are the suffix.
    const uint64_t code = window >> (64 - length);
    const uint64_t suffix = code & ((uint64_t{1} << m) - 1);
    Advance(stream, length);
    *bits = length;
    return static_cast<uint32_t>((uint64_t{1} << m) - 1 + suffix);
}

// Code number k to (k + 1) / 2 for odd k, -k / 2 for even k, without a
// branch on the (unpredictable) parity.
inline int32_t MapSigned(uint32_t k)
{
    const int64_t half = (static_cast<int64_t>(k) + 1) >> 1;
    const int64_t negate = static_cast<int64_t>(k & 1) - 1; // 0 for odd, -1 for even
    return static_cast<int32_t>((half ^ negate) - negate);
}
} // namespace QelBitstreamDetail

inline uint32_t QelNextBits(const QelBitstream* stream, uint32_t n)
{
    if (n > 32) [[unlikely]]
        return QelBitstreamDetail::Violation("n <= 32", __func__, __LINE__);
    // Two shifts so that n = 0 gives 0 without a shift by 64.
    return static_cast<uint32_t>((QelBitstreamDetail::Window(stream) >> 32) >> (32 - n));
}

inline uint32_t QelGetBits(QelBitstream* stream, uint32_t n)
{
    const uint32_t value = QelNextBits(stream, n);
    QelBitstreamDetail::Advance(stream, n);
    return value;
}

inline uint32_t QelGetOneBit(QelBitstream* stream)
{
    const uint32_t value = static_cast<uint32_t>(QelBitstreamDetail::Window(stream) >> 63);
    QelBitstreamDetail::Advance(stream, 1);
    return value;
}

// The three bytes from the byte index (the bit offset is ignored), big endian.
uint32_t QelNext3Bytes(const QelBitstream* stream);

inline void QelSkipBits(QelBitstream* stream, uint64_t n)
{
    QelBitstreamDetail::Advance(stream, n);
}
inline void QelSkipBytes(QelBitstream* stream, uint64_t n)
{
    QelBitstreamDetail::Advance(stream, n * 8);
}

uint32_t QelGetAlignBits(QelBitstream* stream, uint32_t align);

inline uint8_t QelGetUe32(QelBitstream* stream, uint32_t* out)
{
    uint32_t bits;
    *out = QelBitstreamDetail::ReadCodeNumber(stream, &bits);
    return static_cast<uint8_t>(bits);
}
inline uint8_t QelGetUe16(QelBitstream* stream, uint16_t* out)
{
    uint32_t bits;
    *out = static_cast<uint16_t>(QelBitstreamDetail::ReadCodeNumber(stream, &bits));
    return static_cast<uint8_t>(bits);
}
inline uint8_t QelGetUe8(QelBitstream* stream, uint8_t* out)
{
    uint32_t bits;
    *out = static_cast<uint8_t>(QelBitstreamDetail::ReadCodeNumber(stream, &bits));
    return static_cast<uint8_t>(bits);
}
inline uint8_t QelGetSe32(QelBitstream* stream, int32_t* out)
{
    uint32_t bits;
    *out = QelBitstreamDetail::MapSigned(QelBitstreamDetail::ReadCodeNumber(stream, &bits));
    return static_cast<uint8_t>(bits);
}
inline uint8_t QelGetSe16(QelBitstream* stream, int16_t* out)
{
    uint32_t bits;
    *out = static_cast<int16_t>(
        QelBitstreamDetail::MapSigned(QelBitstreamDetail::ReadCodeNumber(stream, &bits)));
    return static_cast<uint8_t>(bits);
}
inline uint8_t QelGetSe8(QelBitstream* stream, int8_t* out)
{
    uint32_t bits;
    *out = static_cast<int8_t>(
        QelBitstreamDetail::MapSigned(QelBitstreamDetail::ReadCodeNumber(stream, &bits)));
    return static_cast<uint8_t>(bits);
}
// te(v): one inverted bit when range is below 2, otherwise ue(v).
uint8_t QelGetTe8(QelBitstream* stream, uint32_t range, uint8_t* out);

// Skips the stop bit and the zero bits up to the byte boundary unchecked.
uint32_t QelGetTrailingBits(QelBitstream* stream);

// more_rbsp_data() for data whose trailing zero bytes were removed.
bool QelMoreDataCavlc(const QelBitstream* stream);

inline bool QelMoreThan2BytesLeft(const QelBitstream* stream)
{
    return stream->byteIndex + 2 < stream->size;
}
inline bool QelMoreThan3BytesLeft(const QelBitstream* stream)
{
    return stream->byteIndex + 3 < stream->size;
}
inline bool QelMoreThan4BytesLeft(const QelBitstream* stream)
{
    return stream->byteIndex + 4 < stream->size;
}
inline bool QelAtEnd(const QelBitstream* stream)
{
    return stream->byteIndex >= stream->size;
}
