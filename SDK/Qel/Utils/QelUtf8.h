#pragma once
// Conversions between 16-bit character strings and UTF-8. Each 16-bit unit
// is converted on its own (a surrogate pair becomes two 3-byte sequences).
#include "SDK/Qel/Os/QelTypes.h"

// Encodes a NUL-terminated 16-bit string into `out` (NUL included); returns
// the number of bytes before the NUL. `out` holds 3 bytes per unit + 1.
size_t QelUtf8Encode(const uint16_t* chars, char* out);

// Decodes one character at *cursor and advances the cursor; false on an
// invalid sequence (lead bytes 0x80-0xBF and 0xF0-0xFF included).
bool QelUtf8DecodeChar(const char** cursor, uint16_t* out);

// Decodes a NUL-terminated UTF-8 text (NUL included); stores the number of
// characters before the NUL in `count` when given.
bool QelUtf8Decode(const char* text, uint16_t* out, size_t* count);

// Encodes one code point (up to 0x10FFFF) as UTF-8 into `out` (4 bytes of
// room); returns the number of bytes written, 0 for a value out of range.
size_t QelUcs4ToUtf8(uint32_t value, uint8_t* out);
