// The standard-library helpers: terminating copies, formatting, memory search.
#include "QelStdLib.h"

#include <cstdio>
#include <cstring>

#include "SDK/Qel/Os/QelAssert.h"

size_t QelStrLCpy(char* destination, const char* source, size_t size)
{
    // The whole source is measured even when the copy is cut, so it must be NUL-terminated. With
    // size 4, "hello" leaves "hel" and returns 5.
    size_t length = strlen(source);
    if (size > 0)
    {
        size_t n = length < size - 1 ? length : size - 1;
        memmove(destination, source, n);
        destination[n] = '\0';
    }
    return length;
}

size_t QelStrLCat(char* destination, const char* source, size_t size)
{
    // A destination without a NUL inside size bytes stays as it is.
    size_t used = strnlen(destination, size);
    size_t length = strlen(source);
    if (used == size)
        return size + length;
    // Cannot wrap, because used < size here. With size 8 and "abc" in place, room is 4, the last
    // byte being kept for the NUL.
    size_t room = size - used - 1;
    size_t n = length < room ? length : room;
    // Both lengths were taken before this write, which may overwrite the NUL that ends source when
    // the two overlap.
    memmove(destination + used, source, n);
    destination[used + n] = '\0';
    return used + length;
}

size_t QelVSNPrintf(char* buffer, size_t size, const char* format, va_list args)
{
    // The first vsnprintf leaves args indeterminate, so a second pass needs its own copy, taken
    // beforehand.
    va_list again;
    va_copy(again, args);
    int ret = vsnprintf(size ? buffer : nullptr, size, format, args);
    if (ret < 0)
    {
        // The C library may leave the buffer unterminated after an error.
        if (size > 0)
            buffer[size - 1] = '\0';
        // This pass writes nothing and only measures, so a failed write can still yield the needed
        // length.
        ret = vsnprintf(nullptr, 0, format, again);
        if (ret < 0)
            QelDoAssert_("ret >= 0", __func__, __FILE__, __LINE__);
    }
    va_end(again);
    return static_cast<size_t>(ret);
}

size_t QelSNPrintf(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t length = QelVSNPrintf(buffer, size, format, args);
    va_end(args);
    return length;
}

void* QelMemMem(const void* haystack, size_t haystackLength, const void* needle,
                size_t needleLength)
{
    if (needleLength > haystackLength)
        return nullptr;
    if (needleLength == 0)
        return const_cast<void*>(haystack);
    return memmem(haystack, haystackLength, needle, needleLength);
}

char* QelStrConstructWStr(char* destination, const uint16_t* wide, size_t size)
{
    if (size == 0)
        return destination;
    size_t i = 0;
    // The zero-size return above keeps size - 1 from wrapping. With size 4, the characters 0x41,
    // 0x20AC, 0x42, 0x43 become "A?B".
    for (; i < size - 1 && wide[i] != 0; ++i)
        destination[i] = wide[i] <= 127 ? static_cast<char>(wide[i]) : '?';
    destination[i] = '\0';
    return destination;
}
