#pragma once
// Big-endian readers and writers over a cursor that is advanced past what
// was read or written. No bounds are checked: the caller guarantees the room.
#include <cstdint>

inline void QelWriteUint8(uint8_t** cursor, uint8_t value)
{
    *(*cursor)++ = value;
}

inline void QelWriteUint16(uint8_t** cursor, uint16_t value)
{
    uint8_t* p = *cursor;
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
    *cursor = p + 2;
}

inline void QelWriteUint32(uint8_t** cursor, uint32_t value)
{
    uint8_t* p = *cursor;
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
    *cursor = p + 4;
}

inline uint8_t QelReadUint8(const uint8_t** cursor)
{
    return *(*cursor)++;
}

inline uint16_t QelReadUint16(const uint8_t** cursor)
{
    const uint8_t* p = *cursor;
    *cursor = p + 2;
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t QelReadUint32(const uint8_t** cursor)
{
    const uint8_t* p = *cursor;
    *cursor = p + 4;
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
