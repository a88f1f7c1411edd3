#pragma once
// The 32-bit code naming pixel and sample formats: a small number (1..39)
// or four characters packed with the first character in the lowest byte.
#include "SDK/Qel/Os/QelTypes.h"
#include "SDK/Qel/Utils/QelVector.h"

// The code of four characters, the first in the lowest byte.
#define QEL_MEDIAFORMAT_FOURCC(a, b, c, d)                                                         \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) |     \
     ((uint32_t)(uint8_t)(d) << 24))
#define QEL_MEDIAFORMAT_RGBA QEL_MEDIAFORMAT_FOURCC('R', 'G', 'B', 'A')

struct QelMediaFormat
{
    uint32_t code;
};

QelMediaFormat* QelMediaFormatConstruct(QelMediaFormat* format, uint32_t code);
// `code` has its first character in the most significant byte (the
// operating system's four-character codes).
QelMediaFormat* QelMediaFormatConstructFromNative(QelMediaFormat* format, uint32_t code);
QelMediaFormat* QelMediaFormatConstructFromCStr(QelMediaFormat* format, const char* text);
QelMediaFormat* QelMediaFormatConstructCopy(QelMediaFormat* format, const QelMediaFormat* other);
QelMediaFormat* QelMediaFormatAssign(QelMediaFormat* format, const QelMediaFormat* other);
void QelMediaFormatDestruct(QelMediaFormat* format);
bool QelMediaFormatEqual(const QelMediaFormat* a, const QelMediaFormat* b);
// Strict weak order: the codes compared as unsigned numbers.
bool QelMediaFormatLess(const QelMediaFormat* a, const QelMediaFormat* b);
uint32_t QelMediaFormatToFourCC(const QelMediaFormat* format);
uint32_t QelMediaFormatToNativeFourCC(const QelMediaFormat* format);
// Writes the text form into a 5-byte buffer and returns it.
char* QelMediaFormatToCStr(const QelMediaFormat* format, char* out);

// The formats a codec accepts, the preferred one first.
QEL_VECTOR_DECLARE(QelMediaFormat)
