// QelString: byte strings with allocator-owned storage that grows by doubling.
//
// Storage states: data == NULL (no storage), data == the shared empty text
// (no storage, read-only, never freed), or capacity + 1 bytes from the
// allocator with data[length] == NUL.
#include "QelString.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <cstring>

#include "SDK/Qel/Os/QelAssert.h"
#include "QelStdLib.h"

namespace
{

// Shared by every string that was given "no text" by an insertion or a
// formatted operation. It lives in read-only memory: writing it is a bug.
const char kSharedEmpty[1] = {'\0'};

char* SharedEmpty()
{
    return const_cast<char*>(kSharedEmpty);
}

bool HasOwnStorage(const QelString* s)
{
    return s->data != nullptr && s->data != kSharedEmpty;
}

const char* Text(const QelString* s)
{
    return s->data ? s->data : kSharedEmpty;
}

size_t CStrLength(const char* text)
{
    return text ? strlen(text) : 0;
}

// A text of this length fits one block of the allocator (text + NUL); the
// check comes before any allocate call.
bool FitsAllocator(const QelAllocator* allocator, size_t length)
{
    return length < allocator->maxSize;
}

// The doubling rule: twice the old capacity when that is more than the new
// length, otherwise exactly the new length. Never above what the allocator
// serves in one block.
size_t GrowCapacity(const QelAllocator* allocator, size_t oldCapacity, size_t newLength)
{
    size_t capacity = newLength;
    if (oldCapacity < newLength && oldCapacity <= SIZE_MAX / 2 && newLength < 2 * oldCapacity)
        capacity = 2 * oldCapacity;
    if (capacity >= allocator->maxSize)
        capacity = allocator->maxSize - 1; // >= newLength, checked by FitsAllocator
    return capacity;
}

char* AllocateStorage(QelAllocator* allocator, size_t capacity)
{
    return static_cast<char*>(allocator->allocate(allocator, capacity + 1));
}

void ReleaseStorage(QelString* s)
{
    if (HasOwnStorage(s))
        s->allocator->deallocate(s->allocator, s->data, s->capacity + 1);
}

void AdoptStorage(QelString* s, char* storage, size_t capacity, size_t length)
{
    ReleaseStorage(s);
    s->data = storage;
    s->capacity = capacity;
    s->length = length;
    s->data[length] = '\0';
}

void Clear(QelString* s)
{
    s->allocator = nullptr;
    s->data = nullptr;
    s->length = 0;
    s->capacity = 0;
}

// Does [p, p + n) overlap the text of s?
bool InsideText(const QelString* s, const char* p, size_t n)
{
    if (!HasOwnStorage(s) || n == 0)
        return false;
    std::less_equal<const char*> le;
    return le(s->data, p + n) && le(p, s->data + s->length) && p + n != s->data &&
           p != s->data + s->length;
}

QelString* ConstructBytes(QelString* s, const char* text, size_t n, QelAllocator* allocator)
{
    Clear(s);
    s->allocator = allocator;
    if (n == 0)
        return s;
    if (!FitsAllocator(allocator, n))
    {
        Clear(s);
        return nullptr;
    }
    char* storage = AllocateStorage(allocator, n);
    if (!storage)
    {
        Clear(s);
        return nullptr;
    }
    memcpy(storage, text, n);
    storage[n] = '\0';
    s->data = storage;
    s->length = n;
    s->capacity = n;
    return s;
}

QelString* AssignBytes(QelString* s, const char* text, size_t n)
{
    if (n == 0)
    {
        if (HasOwnStorage(s))
        {
            s->length = 0;
            s->data[0] = '\0';
        }
        return s;
    }
    if (HasOwnStorage(s) && n <= s->capacity)
    {
        memmove(s->data, text, n); // the source may lie inside the storage
        s->length = n;
        s->data[n] = '\0';
        return s;
    }
    if (!FitsAllocator(s->allocator, n))
        return nullptr;
    size_t capacity = GrowCapacity(s->allocator, s->capacity, n);
    char* storage = AllocateStorage(s->allocator, capacity);
    if (!storage)
        return nullptr;
    memcpy(storage, text, n); // before the old storage (maybe the source) goes
    AdoptStorage(s, storage, capacity, n);
    return s;
}

QelString* AppendBytes(QelString* s, const char* text, size_t n)
{
    if (n == 0)
        return s;
    if (n > SIZE_MAX - s->length)
        return nullptr;
    size_t newLength = s->length + n;
    if (HasOwnStorage(s) && newLength <= s->capacity)
    {
        memmove(s->data + s->length, text, n);
        s->length = newLength;
        s->data[newLength] = '\0';
        return s;
    }
    if (!FitsAllocator(s->allocator, newLength))
        return nullptr;
    size_t capacity = GrowCapacity(s->allocator, s->capacity, newLength);
    char* storage = AllocateStorage(s->allocator, capacity);
    if (!storage)
        return nullptr;
    QelMemCpy(storage, s->data, s->length);
    memcpy(storage + s->length, text, n);
    AdoptStorage(s, storage, capacity, newLength);
    return s;
}

// The common core of Insert and Replace: count bytes at position (both already
// checked) become the n bytes at source.
QelString* ReplaceBytes(QelString* s, size_t position, size_t count, const char* source, size_t n)
{
    size_t tail = s->length - position - count;
    size_t kept = s->length - count;
    if (n > SIZE_MAX - kept)
        return nullptr;
    size_t newLength = kept + n;

    if (HasOwnStorage(s) && newLength <= s->capacity)
    {
        char* p = s->data + position;
        bool aliased = InsideText(s, source, n);
        if (n <= count)
        {
            QelMemMove(p, source, n);
            QelMemMove(p + n, p + count, tail);
        }
        else
        {
            QelMemMove(p + n, p + count, tail);
            if (!aliased)
                memcpy(p, source, n);
            else if (source + n <= p + count)
                memmove(p, source, n); // entirely before the moved tail
            else if (source >= p + count)
                memcpy(p, source + (n - count), n); // entirely in the moved tail
            else
            {
                // Straddles the end of the region: the part behind it has moved.
                size_t left = static_cast<size_t>((p + count) - source);
                memmove(p, source, left);
                memcpy(p + left, p + n, n - left);
            }
        }
        s->length = newLength;
        s->data[newLength] = '\0';
        return s;
    }

    if (newLength == 0)
    {
        // Only a string without storage gets here.
        s->data = SharedEmpty();
        s->length = 0;
        s->capacity = 0;
        return s;
    }
    if (!FitsAllocator(s->allocator, newLength))
        return nullptr;
    size_t capacity = GrowCapacity(s->allocator, s->capacity, newLength);
    char* storage = AllocateStorage(s->allocator, capacity);
    if (!storage)
        return nullptr;
    const char* old = Text(s);
    memcpy(storage, old, position);
    QelMemCpy(storage + position, source, n);
    memcpy(storage + position + n, old + position + count, tail);
    AdoptStorage(s, storage, capacity, newLength);
    return s;
}

size_t Format(char* buffer, size_t size, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    size_t length = QelVSNPrintf(buffer, size, format, copy);
    va_end(copy);
    return length;
}

void CheckSameLength(size_t formatted_length_2, size_t formatted_length)
{
    if (formatted_length_2 != formatted_length)
        QelDoAssert_("formatted_length_2 == formatted_length", __func__, __FILE__, __LINE__);
}

// Formatted replacement of count bytes at position. The text is written into
// the string's storage only where that cannot destroy text the string keeps
// when the operation fails: into the spare capacity, or into the region once
// the result is known to fit. Otherwise it goes into new storage, and the old
// storage stays untouched until the new one is complete.
QelString* FormattedReplace(QelString* s, size_t position, size_t count, const char* format,
                            va_list args)
{
    if (position > s->length)
        return nullptr;
    count = std::min(count, s->length - position);
    bool reachesEnd = position + count == s->length;
    size_t formatted;

    if (reachesEnd && HasOwnStorage(s))
    {
        if (count == 0)
        {
            // Appending: the text goes behind the old text, over the NUL and
            // the spare capacity only.
            size_t room = s->capacity - s->length;
            formatted = Format(s->data + s->length, room + 1, format, args);
            if (formatted <= room)
            {
                s->length += formatted;
                return s;
            }
            s->data[s->length] = '\0';
        }
        else
        {
            // The region holds text to keep on failure: try the spare room
            // behind the NUL first, then the region once the length is known.
            size_t spare = s->capacity - s->length;
            char* scratch = spare ? s->data + s->length + 1 : nullptr;
            formatted = Format(scratch, spare, format, args);
            if (formatted < spare)
            {
                memmove(s->data + position, scratch, formatted + 1);
                s->length = position + formatted;
                return s;
            }
            if (formatted <= s->capacity - position)
            {
                CheckSameLength(
                    Format(s->data + position, s->capacity - position + 1, format, args),
                    formatted);
                s->length = position + formatted;
                return s;
            }
        }
    }
    else
    {
        formatted = Format(nullptr, 0, format, args);
        if (formatted == 0)
        {
            if (!HasOwnStorage(s))
            {
                // Empty result on a string without storage (position and
                // count are 0 here).
                s->data = SharedEmpty();
                s->capacity = 0;
                return s;
            }
            size_t tail = s->length - position - count;
            memmove(s->data + position, s->data + position + count, tail);
            s->length -= count;
            s->data[s->length] = '\0';
            return s;
        }
    }

    size_t kept = s->length - count;
    if (formatted > SIZE_MAX - kept)
        return nullptr;
    size_t newLength = kept + formatted;
    if (!FitsAllocator(s->allocator, newLength))
        return nullptr;
    size_t capacity = GrowCapacity(s->allocator, s->capacity, newLength);
    char* storage = AllocateStorage(s->allocator, capacity);
    if (!storage)
        return nullptr;
    const char* old = Text(s);
    memcpy(storage, old, position);
    CheckSameLength(Format(storage + position, formatted + 1, format, args), formatted);
    memcpy(storage + position + formatted, old + position + count, s->length - position - count);
    AdoptStorage(s, storage, capacity, newLength);
    return s;
}

bool SubstringBounds(const QelString* other, size_t position, size_t* count)
{
    if (position > other->length)
        return false;
    *count = std::min(*count, other->length - position);
    return true;
}

size_t IndexOf(const QelString* s, const char* p)
{
    return (s->data && p) ? static_cast<size_t>(p - s->data) : 0;
}

struct ByteSet
{
    bool member[256] = {};
    ByteSet(const char* set, size_t size)
    {
        for (size_t i = 0; i < size; ++i)
            member[static_cast<unsigned char>(set[i])] = true;
    }
    bool Has(char c) const { return member[static_cast<unsigned char>(c)]; }
};

} // namespace

// ---- Construction ---------------------------------------------------------

QelString* QelStringConstructDefault(QelString* s, QelAllocator* allocator)
{
    Clear(s);
    s->allocator = allocator;
    return s;
}

QelString* QelStringConstructCStr(QelString* s, const char* text, QelAllocator* allocator)
{
    return ConstructBytes(s, text, CStrLength(text), allocator);
}

QelString* QelStringConstructCStrLen(QelString* s, const char* text, size_t n,
                                     QelAllocator* allocator)
{
    return ConstructBytes(s, text, n, allocator);
}

QelString* QelStringConstructRange(QelString* s, const char* first, const char* last,
                                   QelAllocator* allocator)
{
    return ConstructBytes(s, first, static_cast<size_t>(last - first), allocator);
}

QelString* QelStringConstructCopy(QelString* s, const QelString* other)
{
    return ConstructBytes(s, Text(other), other->length, other->allocator);
}

QelString* QelStringConstructSubstring(QelString* s, const QelString* other, size_t position,
                                       size_t count, QelAllocator* allocator)
{
    if (!SubstringBounds(other, position, &count))
    {
        Clear(s);
        return nullptr;
    }
    return ConstructBytes(s, Text(other) + position, count, allocator);
}

QelString* QelStringConstructVFormatted(QelString* s, const char* format, va_list args,
                                        QelAllocator* allocator)
{
    Clear(s);
    s->allocator = allocator;
    size_t length = Format(nullptr, 0, format, args);
    if (length == 0)
        return s;
    if (!FitsAllocator(allocator, length))
    {
        Clear(s);
        return nullptr;
    }
    char* storage = AllocateStorage(allocator, length);
    if (!storage)
    {
        Clear(s);
        return nullptr;
    }
    CheckSameLength(Format(storage, length + 1, format, args), length);
    s->data = storage;
    s->length = length;
    s->capacity = length;
    return s;
}

QelString* QelStringConstructFormatted(QelString* s, QelAllocator* allocator, const char* format,
                                       ...)
{
    va_list args;
    va_start(args, format);
    QelString* result = QelStringConstructVFormatted(s, format, args, allocator);
    va_end(args);
    return result;
}

QelString* QelStringConstructWithExternalBuffer(QelString* s, char* buffer, size_t length,
                                                size_t bufferSize, QelAllocator* allocator)
{
    Clear(s);
    if (!buffer || length >= bufferSize)
        return nullptr; // no room for the text and its NUL
    s->allocator = allocator;
    s->data = buffer;
    s->length = length;
    s->capacity = bufferSize - 1;
    buffer[length] = '\0';
    return s;
}

void QelStringDestruct(QelString* s)
{
    ReleaseStorage(s);
    Clear(s);
}

// ---- Assignment -----------------------------------------------------------

QelString* QelStringAssign(QelString* s, const QelString* other)
{
    if (s == other)
        return s;
    return AssignBytes(s, Text(other), other->length);
}

QelString* QelStringAssignCStr(QelString* s, const char* text)
{
    return AssignBytes(s, text, CStrLength(text));
}

QelString* QelStringAssignCStrLen(QelString* s, const char* text, size_t n)
{
    return AssignBytes(s, text, n);
}

QelString* QelStringAssignRange(QelString* s, const char* first, const char* last)
{
    return AssignBytes(s, first, static_cast<size_t>(last - first));
}

QelString* QelStringAssignSubstring(QelString* s, const QelString* other, size_t position,
                                    size_t count)
{
    if (!SubstringBounds(other, position, &count))
        return nullptr;
    return AssignBytes(s, Text(other) + position, count);
}

QelString* QelStringAssignChar(QelString* s, char c)
{
    return AssignBytes(s, &c, 1);
}

QelString* QelStringAssignVFormatted(QelString* s, const char* format, va_list args)
{
    return FormattedReplace(s, 0, s->length, format, args);
}

QelString* QelStringAssignFormatted(QelString* s, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    QelString* result = FormattedReplace(s, 0, s->length, format, args);
    va_end(args);
    return result;
}

// ---- Appending ------------------------------------------------------------

QelString* QelStringAppend(QelString* s, const QelString* other)
{
    return AppendBytes(s, Text(other), other->length);
}

QelString* QelStringAppendCStr(QelString* s, const char* text)
{
    return AppendBytes(s, text, CStrLength(text));
}

QelString* QelStringAppendCStrLen(QelString* s, const char* text, size_t n)
{
    return AppendBytes(s, text, n);
}

QelString* QelStringAppendRange(QelString* s, const char* first, const char* last)
{
    return AppendBytes(s, first, static_cast<size_t>(last - first));
}

QelString* QelStringAppendSubstring(QelString* s, const QelString* other, size_t position,
                                    size_t count)
{
    if (!SubstringBounds(other, position, &count))
        return nullptr;
    return AppendBytes(s, Text(other) + position, count);
}

QelString* QelStringAppendChar(QelString* s, char c)
{
    return AppendBytes(s, &c, 1);
}

QelString* QelStringAppendN(QelString* s, size_t n, char c)
{
    if (n == 0)
        return s;
    if (n > SIZE_MAX - s->length)
        return nullptr;
    size_t newLength = s->length + n;
    if (!HasOwnStorage(s) || newLength > s->capacity)
    {
        if (!FitsAllocator(s->allocator, newLength))
            return nullptr;
        size_t capacity = GrowCapacity(s->allocator, s->capacity, newLength);
        char* storage = AllocateStorage(s->allocator, capacity);
        if (!storage)
            return nullptr;
        QelMemCpy(storage, s->data, s->length);
        AdoptStorage(s, storage, capacity, s->length);
    }
    memset(s->data + s->length, static_cast<unsigned char>(c), n);
    s->length = newLength;
    s->data[newLength] = '\0';
    return s;
}

QelString* QelStringAppendVFormatted(QelString* s, const char* format, va_list args)
{
    return FormattedReplace(s, s->length, 0, format, args);
}

QelString* QelStringAppendFormatted(QelString* s, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    QelString* result = FormattedReplace(s, s->length, 0, format, args);
    va_end(args);
    return result;
}

// ---- Inserting ------------------------------------------------------------

QelString* QelStringInsertCStrLen(QelString* s, size_t position, const char* text, size_t n)
{
    if (position > s->length)
        return nullptr;
    return ReplaceBytes(s, position, 0, text, n);
}

QelString* QelStringInsertString(QelString* s, size_t position, const QelString* other)
{
    return QelStringInsertCStrLen(s, position, Text(other), other->length);
}

QelString* QelStringInsertSubstring(QelString* s, size_t position, const QelString* other,
                                    size_t otherPosition, size_t count)
{
    if (!SubstringBounds(other, otherPosition, &count))
        return nullptr;
    return QelStringInsertCStrLen(s, position, Text(other) + otherPosition, count);
}

QelString* QelStringInsertCStr(QelString* s, size_t position, const char* text)
{
    return QelStringInsertCStrLen(s, position, text, CStrLength(text));
}

QelString* QelStringInsertVFormatted(QelString* s, size_t position, const char* format,
                                     va_list args)
{
    return FormattedReplace(s, position, 0, format, args);
}

QelString* QelStringInsertFormatted(QelString* s, size_t position, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    QelString* result = FormattedReplace(s, position, 0, format, args);
    va_end(args);
    return result;
}

char* QelStringInsert(QelString* s, char* position, const char* c)
{
    size_t index = IndexOf(s, position);
    if (index > s->length || !ReplaceBytes(s, index, 0, c, 1))
        return nullptr;
    return s->data + index;
}

bool QelStringInsertRange(QelString* s, char* position, const char* first, const char* last)
{
    size_t index = IndexOf(s, position);
    if (index > s->length)
        return false;
    return ReplaceBytes(s, index, 0, first, static_cast<size_t>(last - first)) != nullptr;
}

// ---- Replacing ------------------------------------------------------------

QelString* QelStringReplaceCStrLen(QelString* s, size_t position, size_t count, const char* text,
                                   size_t n)
{
    if (position > s->length)
        return nullptr;
    count = std::min(count, s->length - position);
    return ReplaceBytes(s, position, count, text, n);
}

QelString* QelStringReplaceString(QelString* s, size_t position, size_t count,
                                  const QelString* other)
{
    return QelStringReplaceCStrLen(s, position, count, Text(other), other->length);
}

QelString* QelStringReplaceSubstring(QelString* s, size_t position, size_t count,
                                     const QelString* other, size_t otherPosition,
                                     size_t otherCount)
{
    if (!SubstringBounds(other, otherPosition, &otherCount))
        return nullptr;
    return QelStringReplaceCStrLen(s, position, count, Text(other) + otherPosition, otherCount);
}

QelString* QelStringReplaceCStr(QelString* s, size_t position, size_t count, const char* text)
{
    return QelStringReplaceCStrLen(s, position, count, text, CStrLength(text));
}

QelString* QelStringReplaceVFormatted(QelString* s, size_t position, size_t count,
                                      const char* format, va_list args)
{
    return FormattedReplace(s, position, count, format, args);
}

QelString* QelStringReplaceFormatted(QelString* s, size_t position, size_t count,
                                     const char* format, ...)
{
    va_list args;
    va_start(args, format);
    QelString* result = FormattedReplace(s, position, count, format, args);
    va_end(args);
    return result;
}

QelString* QelStringReplaceRange(QelString* s, char* first, char* last, const char* sourceFirst,
                                 const char* sourceLast)
{
    size_t position = IndexOf(s, first);
    size_t end = IndexOf(s, last);
    if (position > end || end > s->length)
        return nullptr;
    return ReplaceBytes(s, position, end - position, sourceFirst,
                        static_cast<size_t>(sourceLast - sourceFirst));
}

// ---- Erasing --------------------------------------------------------------

QelString* QelStringEraseSubstring(QelString* s, size_t position, size_t count)
{
    if (position > s->length)
        return nullptr;
    count = std::min(count, s->length - position);
    if (count == 0)
        return s;
    memmove(s->data + position, s->data + position + count, s->length - position - count);
    s->length -= count;
    s->data[s->length] = '\0';
    return s;
}

char* QelStringErase(QelString* s, char* position)
{
    size_t index = IndexOf(s, position);
    if (index < s->length)
        QelStringEraseSubstring(s, index, 1);
    return position;
}

char* QelStringEraseRange(QelString* s, char* first, char* last)
{
    size_t position = IndexOf(s, first);
    size_t end = IndexOf(s, last);
    if (position < end && end <= s->length)
        QelStringEraseSubstring(s, position, end - position);
    return first;
}

// ---- Size and storage -----------------------------------------------------

bool QelStringResize(QelString* s, size_t n, const char* fill)
{
    if (n <= s->length)
    {
        if (n < s->length)
        {
            s->length = n;
            s->data[n] = '\0';
        }
        return true;
    }
    return QelStringAppendN(s, n - s->length, *fill) != nullptr;
}

bool QelStringReserve(QelString* s, size_t n)
{
    size_t m = std::max(n, s->length);
    if (m == 0)
    {
        ReleaseStorage(s);
        s->data = nullptr;
        s->capacity = 0;
        return true;
    }
    if (!FitsAllocator(s->allocator, m))
        return false;
    size_t capacity = m;
    if (s->length < m && s->length <= SIZE_MAX / 2 && m < 2 * s->length)
        capacity = std::min(2 * s->length, s->allocator->maxSize - 1);
    char* storage = AllocateStorage(s->allocator, capacity);
    if (!storage)
        return false;
    QelMemCpy(storage, s->data, s->length);
    AdoptStorage(s, storage, capacity, s->length);
    return true;
}

char* QelStringReleaseBuffer(QelString* s, size_t n)
{
    if (!HasOwnStorage(s))
    {
        QEL_ASSERT(n == 0);
        return const_cast<char*>(Text(s));
    }
    QEL_ASSERT(n <= s->capacity - s->length);
    s->length += n;
    s->data[s->length] = '\0';
    return s->data;
}

// ---- Searching ------------------------------------------------------------

size_t QelStringFindFirstOfCStr(const QelString* s, size_t start, const char* set, size_t setSize)
{
    ByteSet bytes(set, setSize);
    for (size_t i = start; i < s->length; ++i)
        if (bytes.Has(s->data[i]))
            return i;
    return QEL_STRING_NPOS;
}

size_t QelStringFindFirstOf(const QelString* s, size_t start, const QelString* set)
{
    return QelStringFindFirstOfCStr(s, start, Text(set), set->length);
}

size_t QelStringFindFirstOfChar(const QelString* s, size_t start, char c)
{
    if (start >= s->length)
        return QEL_STRING_NPOS;
    const void* hit = memchr(s->data + start, static_cast<unsigned char>(c), s->length - start);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s->data) : QEL_STRING_NPOS;
}

size_t QelStringFindFirstNotOfCStr(const QelString* s, size_t start, const char* set,
                                   size_t setSize)
{
    ByteSet bytes(set, setSize);
    for (size_t i = start; i < s->length; ++i)
        if (!bytes.Has(s->data[i]))
            return i;
    return QEL_STRING_NPOS;
}

size_t QelStringFindFirstNotOf(const QelString* s, size_t start, const QelString* set)
{
    return QelStringFindFirstNotOfCStr(s, start, Text(set), set->length);
}

size_t QelStringFindFirstNotOfChar(const QelString* s, size_t start, char c)
{
    for (size_t i = start; i < s->length; ++i)
        if (s->data[i] != c)
            return i;
    return QEL_STRING_NPOS;
}

size_t QelStringFindLastOfCStr(const QelString* s, size_t start, const char* set, size_t setSize)
{
    if (s->length == 0)
        return QEL_STRING_NPOS;
    ByteSet bytes(set, setSize);
    for (size_t i = std::min(start, s->length - 1) + 1; i-- > 0;)
        if (bytes.Has(s->data[i]))
            return i;
    return QEL_STRING_NPOS;
}

size_t QelStringFindLastOfChar(const QelString* s, size_t start, char c)
{
    if (s->length == 0)
        return QEL_STRING_NPOS;
    for (size_t i = std::min(start, s->length - 1) + 1; i-- > 0;)
        if (s->data[i] == c)
            return i;
    return QEL_STRING_NPOS;
}

// ---- Comparison and hashing -----------------------------------------------

bool QelStringEqualCStr(const QelString* s, const char* text)
{
    return QelStringEqualCStrLen(s, text, CStrLength(text));
}

static bool EqualBytesIgnoringCase(const char* p, const char* q, size_t n)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < n; ++i)
        if (lower(p[i]) != lower(q[i]))
            return false;
    return true;
}

bool QelStringEqualIgnoringCase(const QelString* s, const QelString* t)
{
    return s->length == t->length && EqualBytesIgnoringCase(Text(s), Text(t), s->length);
}

bool QelStringEqualIgnoringCaseCStr(const QelString* s, const char* text)
{
    return s->length == CStrLength(text) && EqualBytesIgnoringCase(Text(s), text, s->length);
}

int32_t QelStringCompareCStr(const QelString* s, const char* text)
{
    return QelStringCompareBytes_(Text(s), s->length, text ? text : kSharedEmpty, CStrLength(text));
}

namespace
{

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the hash reads words little-endian");

// Powers of 33 modulo 2^64, and 128 times the sum of the first n of them:
// what the bias of the bytes below adds to a block of n bytes.
constexpr uint64_t Power33(int n)
{
    uint64_t p = 1;
    for (int i = 0; i < n; ++i)
        p *= 33;
    return p;
}
constexpr uint64_t Bias(int n)
{
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum += Power33(i);
    return 128 * sum;
}

// Sum of byte i times 33^(7 - i) over the eight bytes of a little-endian
// word, the bytes taken as unsigned values 0..255 (the caller flips their
// top bits, which turns a signed byte s into s + 128, and subtracts the
// bias). Pairs, then quadruples, then the two halves are combined inside
// the word: no partial sum reaches the next lane (at most 8,670 in 16 bits
// and 9,450,630 in 32 bits), so three multiplies do what eight would.
inline uint64_t Horner8(uint64_t x)
{
    const uint64_t pairs = (x & 0x00FF00FF00FF00FFull) * 33 + ((x >> 8) & 0x00FF00FF00FF00FFull);
    const uint64_t quads =
        (pairs & 0x0000FFFF0000FFFFull) * Power33(2) + ((pairs >> 16) & 0x0000FFFF0000FFFFull);
    return (quads & 0xFFFFFFFFull) * Power33(4) + (quads >> 32);
}

inline uint64_t Load8(const char* p)
{
    uint64_t w;
    memcpy(&w, p, 8); // little-endian: byte 0 is the first
    return w ^ 0x8080808080808080ull;
}

} // namespace

// h = h * 33 + byte (taken as signed), computed a block at a time: a block
// of n bytes multiplies h by 33^n and adds each byte times its power of 33.
// The blocks' sums come from the word-wide Horner8 above, the two words of a
// 16-byte block independently; the values are those of the byte-by-byte
// rule (arithmetic modulo 2^64).
uint64_t QelStringHash(const QelString* s)
{
    uint64_t h = 0;
    const char* p = Text(s);
    size_t n = s->length;
    for (; n >= 16; n -= 16, p += 16)
        h = h * Power33(16) + Horner8(Load8(p)) * Power33(8) + Horner8(Load8(p + 8)) - Bias(16);
    if (n >= 8)
    {
        h = h * Power33(8) + Horner8(Load8(p)) - Bias(8);
        n -= 8;
        p += 8;
    }
    if (n >= 4)
    {
        uint32_t w;
        memcpy(&w, p, 4);
        // In the word's upper half the four bytes weigh 33^3 .. 33^0.
        h = h * Power33(4) + Horner8(uint64_t(w ^ 0x80808080u) << 32) - Bias(4);
        n -= 4;
        p += 4;
    }
    for (; n != 0; --n, ++p)
        h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(*p)));
    return h;
}

namespace
{

// Odd constants with well-mixed bits (fractional parts of irrational
// numbers); any would do that has no long runs of equal bits.
constexpr uint64_t kKeyHash0 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kKeyHash1 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kKeyHash2 = 0x165667B19E3779F9ull;

// The full 128-bit product folded to 64 bits: every bit of either factor
// moves bits of both halves.
inline uint64_t Fold(uint64_t a, uint64_t b)
{
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t Word8(const char* p)
{
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

inline uint64_t Word4(const char* p)
{
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

} // namespace

// Keys up to 16 bytes are read as two words that may overlap (never past
// the end), so a short key costs two loads and two multiplies whatever its
// length; longer keys fold 16 bytes per step into a running value and end on
// their last 16 bytes. The length enters the final step, so keys that share
// their overlapping words but differ in length still differ.
QelSizeT QelStringKeyHash(const QelString* s)
{
    const char* p = Text(s);
    const size_t n = s->length;
    uint64_t a, b, seed = kKeyHash0;
    if (n <= 16)
    {
        if (n >= 8)
        {
            a = Word8(p);
            b = Word8(p + n - 8);
        }
        else if (n >= 4)
        {
            a = Word4(p);
            b = Word4(p + n - 4);
        }
        else if (n > 0)
        {
            a = uint64_t(uint8_t(p[0])) << 16 | uint64_t(uint8_t(p[n >> 1])) << 8 |
                uint8_t(p[n - 1]);
            b = 0;
        }
        else
        {
            a = b = 0;
        }
    }
    else
    {
        size_t left = n;
        for (; left > 16; left -= 16, p += 16)
            seed = Fold(Word8(p) ^ kKeyHash1, Word8(p + 8) ^ seed);
        a = Word8(p + left - 16);
        b = Word8(p + left - 8);
    }
    return static_cast<QelSizeT>(Fold(kKeyHash1 ^ n, Fold(a ^ kKeyHash1, b ^ seed) ^ kKeyHash2));
}
