#pragma once
// A run of text: the string in UTF-8 and as 16-bit characters (each form
// rebuilt from the other when it is next read), a font and a colour. A run
// is not shared between threads.
#include <cstdarg>
#include <cstdint>

#include "SDK/Qel/Utils/QelUintVector.h"
#include "QelFont.h"

struct QelTextColor
{
    uint8_t r;
    uint8_t g;
    uint8_t b;
};

struct QelText
{
    QelString text;              // UTF-8
    QelVector_QelUint16 decoded; // NUL-terminated
    uint8_t textValid;
    uint8_t decodedValid;
    QelFont font;
    QelTextColor color;
    uint8_t opacity;
    void* userData;
    QelAllocator* allocator;
};

// font NULL: the current default font.
QelText* QelTextConstruct(QelText* text, const char* utf8, const QelFont* font, QelTextColor color,
                          QelAllocator* allocator);
// Copies each form only when the other's is valid; the user data starts at none.
QelText* QelTextConstructCopy(QelText* text, const QelText* other);
// As the copy, into a live run; the user data is kept.
QelText* QelTextAssign(QelText* text, const QelText* other);
void QelTextDestruct(QelText* text);
bool QelTextEqual(const QelText* a, const QelText* b);
bool QelTextLess(const QelText* a, const QelText* b);

void QelTextSetText(QelText* text, const char* utf8);
void QelTextSetTextFormatted(QelText* text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void QelTextSetTextVFormatted(QelText* text, const char* format, va_list args);
void QelTextSetDecodedText(QelText* text, const uint16_t* chars);
void QelTextSetDecodedTextString(QelText* text, const QelVector_QelUint16* chars);

const char* QelTextGetText(QelText* text); // "" when empty
size_t QelTextGetTextLength(QelText* text);
const uint16_t* QelTextGetDecodedText(QelText* text);
const QelVector_QelUint16* QelTextGetDecodedTextString(QelText* text);
size_t QelTextGetDecodedTextLength(QelText* text);

// font NULL: the current default font; false when that fails.
bool QelTextSetFont(QelText* text, const QelFont* font);
const QelFont* QelTextGetFont(const QelText* text);
void QelTextSetColor(QelText* text, QelTextColor color);
QelTextColor QelTextGetColor(const QelText* text);
void QelTextSetOpacity(QelText* text, uint8_t opacity);
uint8_t QelTextGetOpacity(const QelText* text);
void QelTextSetUserData(QelText* text, void* userData);
void* QelTextGetUserData(const QelText* text);

QEL_VECTOR_DECLARE(QelText)
