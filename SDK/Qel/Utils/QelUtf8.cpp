/*
 * Converts between 16-bit strings, single code points and UTF-8 by moving bits between the payload
 * and the marker bits of each byte. QelUtf8Decode calls QelUtf8DecodeChar until it meets the NUL,
 * while the two encoders work independently. The caller provides all output buffers, and no
 * function here checks their size.
 */
#include "QelUtf8.h"

size_t QelUtf8Encode(const uint16_t* chars, char* out)
{
    size_t n = 0;
    for (; *chars != 0; ++chars)
    {
        const uint16_t c = *chars;
        if (c < 0x80)
        {
            out[n++] = static_cast<char>(c);
        }
        else if (c < 0x800)
        {
            // Five bits, then six: 0xE9 becomes C3 A9.
            out[n++] = static_cast<char>(0xC0 | c >> 6);
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            // Four bits, then six and six: 0x20AC becomes E2 82 AC.
            out[n++] = static_cast<char>(0xE0 | c >> 12);
            out[n++] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out[n] = '\0';
    return n;
}

bool QelUtf8DecodeChar(const char** cursor, uint16_t* out)
{
    // Read as unsigned, because plain char may be signed and would make bytes from 0x80 up
    // negative.
    const auto* p = reinterpret_cast<const uint8_t*>(*cursor);
    const uint8_t lead = p[0];
    auto isContinuation = [](uint8_t b) { return b >= 0x80 && b <= 0xBF; };
    if (lead < 0x80)
    {
        *out = lead;
        *cursor += 1;
        return true;
    }
    if (lead >= 0xC0 && lead <= 0xDF)
    {
        if (!isContinuation(p[1]))
            return false;
        *out = static_cast<uint16_t>((lead & 0x1F) << 6 | (p[1] & 0x3F));
        *cursor += 2;
        return true;
    }
    if (lead >= 0xE0 && lead <= 0xEF)
    {
        // The terminating NUL is no continuation byte, so a cut-off sequence fails before anything
        // past the end is read.
        if (!isContinuation(p[1]) || !isContinuation(p[2]))
            return false;
        *out = static_cast<uint16_t>((lead & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
        *cursor += 3;
        return true;
    }
    return false;
}

bool QelUtf8Decode(const char* text, uint16_t* out, size_t* count)
{
    size_t n = 0;
    for (;;)
    {
        uint16_t c = 0;
        if (!QelUtf8DecodeChar(&text, &c))
            return false;
        // Stored before the test, so the terminator reaches out without being counted.
        out[n] = c;
        if (c == 0)
            break;
        ++n;
    }
    if (count != nullptr)
        *count = n;
    return true;
}

size_t QelUcs4ToUtf8(uint32_t value, uint8_t* out)
{
    if (value < 0x80)
    {
        out[0] = static_cast<uint8_t>(value);
        return 1;
    }
    if (value < 0x800)
    {
        out[0] = static_cast<uint8_t>(0xC0 | value >> 6);
        out[1] = static_cast<uint8_t>(0x80 | (value & 0x3F));
        return 2;
    }
    if (value < 0x10000)
    {
        out[0] = static_cast<uint8_t>(0xE0 | value >> 12);
        out[1] = static_cast<uint8_t>(0x80 | (value >> 6 & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (value & 0x3F));
        return 3;
    }
    if (value < 0x110000)
    {
        // Three bits, then three times six: 0x1F600 becomes F0 9F 98 80. No NUL is added.
        out[0] = static_cast<uint8_t>(0xF0 | value >> 18);
        out[1] = static_cast<uint8_t>(0x80 | (value >> 12 & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (value >> 6 & 0x3F));
        out[3] = static_cast<uint8_t>(0x80 | (value & 0x3F));
        return 4;
    }
    return 0;
}
