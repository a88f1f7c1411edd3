#pragma once
// The standard-library helpers every module uses instead of calling the C
// library directly: copies and formatting that always terminate, memory
// search, and thin wrappers. All are reentrant.
//
// QelStrLCpy/QelStrLCat are our own: the C library of the build machines
// has no strlcpy/strlcat, and where it has them the names cannot clash.
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "SDK/Qel/Os/QelTypes.h"
#include "QelPrintfBuffer.h"
#include "QelSimpleLexer.h"

// Copies at most size - 1 bytes and terminates when size > 0; returns the
// length of the source (a result >= size means the copy was cut).
size_t QelStrLCpy(char* destination, const char* source, size_t size);
// Appends source behind the text in destination within size bytes in all;
// returns the length the whole text would have (>= size means cut).
size_t QelStrLCat(char* destination, const char* source, size_t size);

// Returns the length the whole output needs; the buffer always ends with a
// NUL when size > 0, also when the output was cut.
size_t QelSNPrintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
size_t QelVSNPrintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// The first occurrence of needle in haystack, or NULL; an empty needle
// matches at the start.
void* QelMemMem(const void* haystack, size_t haystackLength, const void* needle,
                size_t needleLength);

// Copies 16-bit characters one per byte until a 0 character or size - 1
// characters, then terminates. Characters above 127 have no one-byte form
// and are written as '?'.
char* QelStrConstructWStr(char* destination, const uint16_t* wide, size_t size);

// Thin wrappers with the C library's meaning.
inline int QelMemCmp(const void* a, const void* b, size_t n)
{
    return n ? memcmp(a, b, n) : 0;
}
inline int QelStrCmp(const char* a, const char* b)
{
    return strcmp(a, b);
}
inline int QelStrNCmp(const char* a, const char* b, size_t n)
{
    return strncmp(a, b, n);
}
inline size_t QelStrLen(const char* s)
{
    return strlen(s);
}
inline char* QelStrChr(const char* s, int c)
{
    return const_cast<char*>(strchr(s, c));
}
inline char* QelStrRChr(const char* s, int c)
{
    return const_cast<char*>(strrchr(s, c));
}
inline char* QelStrStr(const char* haystack, const char* needle)
{
    return const_cast<char*>(strstr(haystack, needle));
}
inline int QelStrCaseCmp(const char* a, const char* b)
{
    return strcasecmp(a, b);
}
inline int QelStrNCaseCmp(const char* a, const char* b, size_t n)
{
    return strncasecmp(a, b, n);
}
// The 32-bit forms keep the low 32 bits of the 64-bit conversion.
inline int32_t QelStrToInt32(const char* s, char** end, int base)
{
    return static_cast<int32_t>(static_cast<uint32_t>(strtol(s, end, base)));
}
inline int64_t QelStrToInt64(const char* s, char** end, int base)
{
    return strtol(s, end, base);
}
inline uint32_t QelStrToUint32(const char* s, char** end, int base)
{
    return static_cast<uint32_t>(strtoul(s, end, base));
}
inline uint64_t QelStrToUint64(const char* s, char** end, int base)
{
    return strtoul(s, end, base);
}
// The memory wrappers accept a NULL pointer together with a count of 0.
inline void* QelMemCpy(void* destination, const void* source, size_t n)
{
    return n ? memcpy(destination, source, n) : destination;
}
inline void* QelMemMove(void* destination, const void* source, size_t n)
{
    return n ? memmove(destination, source, n) : destination;
}
inline void* QelMemSet(void* destination, int value, size_t n)
{
    return n ? memset(destination, value & 0xFF, n) : destination;
}
inline void* QelMemChr(const void* s, int c, size_t n)
{
    return n ? const_cast<void*>(memchr(s, c, n)) : nullptr;
}
// isalnum of the POSIX locale: ASCII letters and digits only.
inline bool QelIsAlnum(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
