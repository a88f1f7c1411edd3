#pragma once
// QelString: the byte string every module keeps its texts in.
//
// The string owns its storage through the allocator it was constructed with,
// always keeps a NUL behind its text when it has storage of its own, and grows
// by doubling. A string without storage (data == NULL) reads as "". Every
// operation that can fail returns NULL (or false) and leaves the string valid
// with its previous text.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTypes.h"

struct QelString
{
    QelAllocator* allocator;
    char* data;      // NULL, the shared empty text, or capacity + 1 bytes
    size_t length;   // bytes of text (may contain NUL bytes)
    size_t capacity; // bytes of text the storage holds without growing
};

// "Nothing found" for the Find operations, and "from the last byte" as start
// of the FindLastOf operations.
#define QEL_STRING_NPOS ((size_t)-1)

#define QEL_STRING_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// The text of a string for reading: never NULL.
inline const char* QelStringGetCStr(const QelString* s)
{
    return s->data ? s->data : "";
}
inline size_t QelStringGetLength(const QelString* s)
{
    return s->length;
}

// Construction: each returns s, or NULL (then s holds no allocator and must
// not be used).
QelString* QelStringConstructDefault(QelString* s, QelAllocator* allocator);
QelString* QelStringConstructCStr(QelString* s, const char* text, QelAllocator* allocator);
QelString* QelStringConstructCStrLen(QelString* s, const char* text, size_t n,
                                     QelAllocator* allocator);
QelString* QelStringConstructRange(QelString* s, const char* first, const char* last,
                                   QelAllocator* allocator);
QelString* QelStringConstructCopy(QelString* s, const QelString* other);
QelString* QelStringConstructSubstring(QelString* s, const QelString* other, size_t position,
                                       size_t count, QelAllocator* allocator);
QelString* QelStringConstructFormatted(QelString* s, QelAllocator* allocator, const char* format,
                                       ...) QEL_STRING_PRINTF(3, 4);
QelString* QelStringConstructVFormatted(QelString* s, const char* format, va_list args,
                                        QelAllocator* allocator) QEL_STRING_PRINTF(2, 0);
// The buffer becomes the string's storage and is later released through the
// allocator, so it must come from that allocator (bufferSize bytes).
QelString* QelStringConstructWithExternalBuffer(QelString* s, char* buffer, size_t length,
                                                size_t bufferSize, QelAllocator* allocator);
void QelStringDestruct(QelString* s);

// Assignment. The source may lie inside the string's own storage.
QelString* QelStringAssign(QelString* s, const QelString* other);
QelString* QelStringAssignCStr(QelString* s, const char* text);
QelString* QelStringAssignCStrLen(QelString* s, const char* text, size_t n);
QelString* QelStringAssignRange(QelString* s, const char* first, const char* last);
QelString* QelStringAssignSubstring(QelString* s, const QelString* other, size_t position,
                                    size_t count);
QelString* QelStringAssignChar(QelString* s, char c);
QelString* QelStringAssignFormatted(QelString* s, const char* format, ...) QEL_STRING_PRINTF(2, 3);
QelString* QelStringAssignVFormatted(QelString* s, const char* format, va_list args)
    QEL_STRING_PRINTF(2, 0);

// The formatted operations (Assign/Append/Insert/ReplaceFormatted) format
// only into room the result is known to fit, so a failure leaves the previous
// text and its NUL. Their arguments must not point into the string's own
// storage, which the text may be formatted into.

// Appending.
QelString* QelStringAppend(QelString* s, const QelString* other);
QelString* QelStringAppendCStr(QelString* s, const char* text);
QelString* QelStringAppendCStrLen(QelString* s, const char* text, size_t n);
QelString* QelStringAppendRange(QelString* s, const char* first, const char* last);
QelString* QelStringAppendSubstring(QelString* s, const QelString* other, size_t position,
                                    size_t count);
QelString* QelStringAppendChar(QelString* s, char c);
QelString* QelStringAppendN(QelString* s, size_t n, char c);
QelString* QelStringAppendFormatted(QelString* s, const char* format, ...) QEL_STRING_PRINTF(2, 3);
QelString* QelStringAppendVFormatted(QelString* s, const char* format, va_list args)
    QEL_STRING_PRINTF(2, 0);

// Inserting at a position (NULL when the position is beyond the end).
QelString* QelStringInsertString(QelString* s, size_t position, const QelString* other);
QelString* QelStringInsertSubstring(QelString* s, size_t position, const QelString* other,
                                    size_t otherPosition, size_t count);
QelString* QelStringInsertCStr(QelString* s, size_t position, const char* text);
QelString* QelStringInsertCStrLen(QelString* s, size_t position, const char* text, size_t n);
QelString* QelStringInsertFormatted(QelString* s, size_t position, const char* format, ...)
    QEL_STRING_PRINTF(3, 4);
QelString* QelStringInsertVFormatted(QelString* s, size_t position, const char* format,
                                     va_list args) QEL_STRING_PRINTF(3, 0);
// Inserts the one character *c before position; returns a pointer to the
// inserted character in the (possibly new) storage, or NULL.
char* QelStringInsert(QelString* s, char* position, const char* c);
bool QelStringInsertRange(QelString* s, char* position, const char* first, const char* last);

// Replacing count bytes at a position (count is cut at the end).
QelString* QelStringReplaceString(QelString* s, size_t position, size_t count,
                                  const QelString* other);
QelString* QelStringReplaceSubstring(QelString* s, size_t position, size_t count,
                                     const QelString* other, size_t otherPosition,
                                     size_t otherCount);
QelString* QelStringReplaceCStr(QelString* s, size_t position, size_t count, const char* text);
QelString* QelStringReplaceCStrLen(QelString* s, size_t position, size_t count, const char* text,
                                   size_t n);
QelString* QelStringReplaceFormatted(QelString* s, size_t position, size_t count,
                                     const char* format, ...) QEL_STRING_PRINTF(4, 5);
QelString* QelStringReplaceVFormatted(QelString* s, size_t position, size_t count,
                                      const char* format, va_list args) QEL_STRING_PRINTF(4, 0);
QelString* QelStringReplaceRange(QelString* s, char* first, char* last, const char* sourceFirst,
                                 const char* sourceLast);

// Erasing never releases storage.
QelString* QelStringEraseSubstring(QelString* s, size_t position, size_t count);
char* QelStringErase(QelString* s, char* position);
char* QelStringEraseRange(QelString* s, char* first, char* last);

// Size and storage.
bool QelStringResize(QelString* s, size_t n, const char* fill);
bool QelStringReserve(QelString* s, size_t n);
char* QelStringReleaseBuffer(QelString* s, size_t n);
inline bool QelStringSwap(QelString* s, QelString* t)
{
    const QelString kept = *s;
    *s = *t;
    *t = kept;
    return true;
}

// Searching: indexes, QEL_STRING_NPOS when nothing is found.
size_t QelStringFindFirstOf(const QelString* s, size_t start, const QelString* set);
size_t QelStringFindFirstOfCStr(const QelString* s, size_t start, const char* set, size_t setSize);
size_t QelStringFindFirstOfChar(const QelString* s, size_t start, char c);
size_t QelStringFindFirstNotOf(const QelString* s, size_t start, const QelString* set);
size_t QelStringFindFirstNotOfCStr(const QelString* s, size_t start, const char* set,
                                   size_t setSize);
size_t QelStringFindFirstNotOfChar(const QelString* s, size_t start, char c);
size_t QelStringFindLastOfCStr(const QelString* s, size_t start, const char* set, size_t setSize);
size_t QelStringFindLastOfChar(const QelString* s, size_t start, char c);

// Comparison and hashing. Equality and order are inline: hash maps, ordered
// maps and sorting call them for every step.

// memcmp over the shorter length, then the length difference (kept within
// 32 bits without losing its sign).
inline int32_t QelStringCompareBytes_(const char* a, size_t aLength, const char* b, size_t bLength)
{
    const size_t n = aLength < bLength ? aLength : bLength;
    if (n != 0)
    {
        const int result = memcmp(a, b, n);
        if (result != 0)
            return result;
    }
    if (aLength == bLength)
        return 0;
    if (aLength > bLength)
        return aLength - bLength > INT32_MAX ? INT32_MAX : static_cast<int32_t>(aLength - bLength);
    return bLength - aLength > INT32_MAX ? -INT32_MAX : -static_cast<int32_t>(bLength - aLength);
}
inline bool QelStringEqualCStrLen(const QelString* s, const char* text, size_t n)
{
    return s->length == n && (n == 0 || memcmp(s->data, text, n) == 0);
}
inline bool QelStringEqual(const QelString* s, const QelString* t)
{
    return QelStringEqualCStrLen(s, t->data, t->length);
}
bool QelStringEqualCStr(const QelString* s, const char* text);
inline int32_t QelStringCompareCStrLen(const QelString* s, const char* text, size_t n)
{
    return QelStringCompareBytes_(s->data, s->length, text, n);
}
inline int32_t QelStringCompare(const QelString* s, const QelString* t)
{
    return QelStringCompareBytes_(s->data, s->length, t->data, t->length);
}
// Equal lengths and equal bytes once ASCII letters are lower-cased.
bool QelStringEqualIgnoringCase(const QelString* s, const QelString* t);
bool QelStringEqualIgnoringCaseCStr(const QelString* s, const char* text);
int32_t QelStringCompareCStr(const QelString* s, const char* text);
// The element order of string containers: the comparison is negative.
inline bool QelStringLess(const QelString* s, const QelString* t)
{
    return QelStringCompare(s, t) < 0;
}
uint64_t QelStringHash(const QelString* s);
// The hash of the string-keyed hash maps: a few multiplies for a short key,
// one per 16 bytes of a long one, every byte reaching every bit of the
// result. Its values may change from one version to the next: it is never
// stored or sent (QelStringHash above is the fixed one).
QelSizeT QelStringKeyHash(const QelString* s);
