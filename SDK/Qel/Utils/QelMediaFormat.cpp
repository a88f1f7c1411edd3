/*
 * Converts 32-bit format codes to and from text and byte-swapped form, and supplies the copy and
 * comparison operations on them. Parsing and printing share one split: small numbers are written
 * in decimal, other codes as up to four packed characters.
 */
#include "QelMediaFormat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QelVectorT.h"

QEL_VECTOR_DEFINE(QelMediaFormat)

QelMediaFormat* QelMediaFormatConstruct(QelMediaFormat* format, uint32_t code)
{
    format->code = code;
    return format;
}

QelMediaFormat* QelMediaFormatConstructFromNative(QelMediaFormat* format, uint32_t code)
{
    format->code = __builtin_bswap32(code);
    return format;
}

QelMediaFormat* QelMediaFormatConstructFromCStr(QelMediaFormat* format, const char* text)
{
    char* end = nullptr;
    const long number = strtol(text, &end, 10);
    const size_t length = strlen(text);
    // The whole text must be a number of at most two characters: "21" gives 21, while "40" and
    // "21x" are packed as characters below.
    if (number >= 1 && number <= 39 && *end == '\0' && length <= 2)
    {
        format->code = static_cast<uint32_t>(number);
        return format;
    }
    uint32_t code = 0;
    // Missing characters stay zero bytes and those past the fourth are dropped, so "L8" gives
    // 0x384C. The uint8_t cast keeps a negative char from sign-extending over the higher bytes.
    for (size_t i = 0; i < 4 && i < length; ++i)
        code |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * i);
    format->code = code;
    return format;
}

QelMediaFormat* QelMediaFormatConstructCopy(QelMediaFormat* format, const QelMediaFormat* other)
{
    format->code = other->code;
    return format;
}

QelMediaFormat* QelMediaFormatAssign(QelMediaFormat* format, const QelMediaFormat* other)
{
    format->code = other->code;
    return format;
}

void QelMediaFormatDestruct(QelMediaFormat*) {}

bool QelMediaFormatEqual(const QelMediaFormat* a, const QelMediaFormat* b)
{
    return a->code == b->code;
}

bool QelMediaFormatLess(const QelMediaFormat* a, const QelMediaFormat* b)
{
    return a->code < b->code;
}

uint32_t QelMediaFormatToFourCC(const QelMediaFormat* format)
{
    return format->code;
}

uint32_t QelMediaFormatToNativeFourCC(const QelMediaFormat* format)
{
    return __builtin_bswap32(format->code);
}

char* QelMediaFormatToCStr(const QelMediaFormat* format, char* out)
{
    if (format->code < 40)
    {
        snprintf(out, 5, "%u", format->code);
        return out;
    }
    // The zero bytes of a short code end the string early: 0x384C reads back as "L8".
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>(format->code >> (8 * i) & 0xFF);
    out[4] = '\0';
    return out;
}
