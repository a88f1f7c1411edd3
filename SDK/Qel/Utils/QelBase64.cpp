/*
 * Converts between raw bytes and base64 text with two independent functions that share one
 * alphabet string. Encoding indexes the alphabet with six-bit slices of the input; decoding looks
 * characters up in a 256-entry inverse table built from that string at compile time. Both go group
 * by group, three bytes against four characters, and write straight into the caller's buffer.
 */
#include "QelBase64.h"

#include <array>
#include <cstdint>

namespace
{

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable()
{
    std::array<uint8_t, 256> table{};
    for (auto& entry : table)
        entry = kInvalid;
    // Stopping at 64 leaves out the string's terminating NUL, so entry 0 stays kInvalid and the
    // decoder can use it to detect the end of the text inside a group.
    for (uint8_t i = 0; i < 64; ++i)
        table[static_cast<uint8_t>(kAlphabet[i])] = i;
    return table;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

} // namespace

char* QelBase64Encode(const void* bytes, size_t length, char* out)
{
    const auto* in = static_cast<const uint8_t*>(bytes);
    size_t i = 0;
    for (; i + 3 <= length; i += 3)
    {
        const uint8_t b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        *out++ = kAlphabet[b0 >> 2];
        *out++ = kAlphabet[(b0 & 3) << 4 | b1 >> 4];
        *out++ = kAlphabet[(b1 & 15) << 2 | b2 >> 6];
        *out++ = kAlphabet[b2 & 63];
    }
    // At most two bytes remain. A single byte 0x4D gives index 19 and then 1 << 4 = 16, so the
    // text ends in "TQ==".
    const size_t rest = length - i;
    if (rest == 2)
    {
        const uint8_t b0 = in[i], b1 = in[i + 1];
        *out++ = kAlphabet[b0 >> 2];
        *out++ = kAlphabet[(b0 & 3) << 4 | b1 >> 4];
        *out++ = kAlphabet[(b1 & 15) << 2];
        *out++ = '=';
    }
    else if (rest == 1)
    {
        const uint8_t b0 = in[i];
        *out++ = kAlphabet[b0 >> 2];
        *out++ = kAlphabet[(b0 & 3) << 4];
        *out++ = '=';
        *out++ = '=';
    }
    *out = '\0';
    return out;
}

bool QelBase64Decode(const char* text, void* out, size_t* outLength)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    auto* o = static_cast<uint8_t*>(out);
    size_t written = 0;
    bool ok = true;
    while (*p != '\0')
    {
        // A NUL inside a group maps to invalid, so short texts fail here.
        const uint8_t c0 = kDecode[p[0]];
        if (c0 == kInvalid)
        {
            ok = false;
            break;
        }
        const uint8_t c1 = kDecode[p[1]];
        if (c1 == kInvalid)
        {
            ok = false;
            break;
        }
        o[written++] = static_cast<uint8_t>(c0 << 2 | c1 >> 4);
        if (p[2] == '=')
        {
            // p[4] is read only after p[3] proved to be '=', so the read goes no further than the
            // terminator.
            ok = p[3] == '=' && p[4] == '\0';
            break;
        }
        const uint8_t c2 = kDecode[p[2]];
        if (c2 == kInvalid)
        {
            ok = false;
            break;
        }
        o[written++] = static_cast<uint8_t>((c1 & 15) << 4 | c2 >> 2);
        if (p[3] != '=')
        {
            const uint8_t c3 = kDecode[p[3]];
            if (c3 == kInvalid)
            {
                ok = false;
                break;
            }
            o[written++] = static_cast<uint8_t>((c2 & 3) << 6 | c3);
        }
        p += 4;
    }
    // The count is stored on failure too and then covers the bytes written before the bad
    // character.
    if (outLength != nullptr)
        *outLength = written;
    return ok;
}
