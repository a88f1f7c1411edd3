/*
 * Implements a growable bit set on a vector of 64-bit words and generates that vector's functions
 * here. Storage, copying and destruction are forwarded to the vector, while the set operations
 * work on its words directly. Functions that turn bits on call EnsureWord first, since begin may
 * be indexed only below the word count. The others go through WordAt or compare against WordCount,
 * so a missing word acts as zero. Two sets with the same bits can therefore differ in word count.
 */
#include "QelBitset.h"

#include "QelVectorT.h"

QEL_VECTOR_DEFINE(QelBitsetItem)

namespace
{
constexpr QelSizeT kWordBits = 64;
constexpr QelBitsetItem kAllOnes = ~QelBitsetItem(0);

QelSizeT WordCount(const QelBitset* set)
{
    return QelVector_QelBitsetItemSize(set);
}
QelBitsetItem WordAt(const QelBitset* set, QelSizeT index)
{
    return index < WordCount(set) ? set->begin[index] : 0;
}
QelBitsetItem Bit(QelSizeT bit)
{
    return QelBitsetItem(1) << (bit % kWordBits);
}
// Grows the set to hold word index, filling with zero words.
bool EnsureWord(QelBitset* set, QelSizeT index)
{
    if (index < WordCount(set))
        return true;
    QelBitsetItem zero = 0;
    return QelVector_QelBitsetItemResize(set, index + 1, &zero);
}
} // namespace

QelBitset* QelBitsetConstruct(QelBitset* set, QelAllocator* allocator)
{
    return QelVector_QelBitsetItemConstructDefault(set, allocator);
}

QelBitset* QelBitsetConstructCopy(QelBitset* set, const QelBitset* other)
{
    return QelVector_QelBitsetItemConstructCopy(set, other);
}

QelBitset* QelBitsetConstructWithOneValue(QelBitset* set, QelSizeT bit, QelAllocator* allocator)
{
    QelBitsetConstruct(set, allocator);
    if (!QelBitsetSet(set, bit))
    {
        // The set is destroyed here, so a caller that gets null must not destruct it again.
        QelBitsetDestruct(set);
        return nullptr;
    }
    return set;
}

QelBitset* QelBitsetAssign(QelBitset* set, const QelBitset* other)
{
    return QelVector_QelBitsetItemAssign(set, other);
}

void QelBitsetDestruct(QelBitset* set)
{
    QelVector_QelBitsetItemDestruct(set);
}

QelAllocator* QelBitsetGetAllocator(const QelBitset* set)
{
    return set->allocator;
}

bool QelBitsetReserve(QelBitset* set, QelSizeT bits)
{
    return QelVector_QelBitsetItemReserve(set, (bits + kWordBits - 1) / kWordBits);
}

bool QelBitsetSet(QelBitset* set, QelSizeT bit)
{
    // Bit 130 lives in word 2, so the vector must have three words before bit 130 % 64 = 2 of that
    // word can be set.
    if (!EnsureWord(set, bit / kWordBits))
        return false;
    set->begin[bit / kWordBits] |= Bit(bit);
    return true;
}

bool QelBitsetClear(QelBitset* set, QelSizeT bit)
{
    if (bit / kWordBits < WordCount(set))
        set->begin[bit / kWordBits] &= ~Bit(bit);
    return true;
}

bool QelBitsetSetRange(QelBitset* set, QelSizeT first, QelSizeT end)
{
    if (first >= end)
        return true;
    // All growth comes before the first write, so no bit of the range is set on failure. The empty
    // range was handled above, hence end - 1 cannot wrap.
    if (!QelBitsetReserve(set, end) || !EnsureWord(set, (end - 1) / kWordBits))
        return false;
    QelSizeT bit = first;
    // For first 60 and end 130 this loop sets bits 60 to 63, the next one fills word 1 in a single
    // store, and the last one sets bits 128 and 129.
    for (; bit < end && bit % kWordBits != 0; ++bit)
        set->begin[bit / kWordBits] |= Bit(bit);
    for (; bit + kWordBits <= end; bit += kWordBits)
        set->begin[bit / kWordBits] = kAllOnes;
    for (; bit < end; ++bit)
        set->begin[bit / kWordBits] |= Bit(bit);
    return true;
}

bool QelBitsetSetMultiple(QelBitset* set, const QelBitset* other)
{
    // Grow once, to the other's last non-zero word.
    QelSizeT needed = WordCount(other);
    while (needed > 0 && other->begin[needed - 1] == 0)
        --needed;
    if (needed > 0 && !EnsureWord(set, needed - 1))
        return false;
    for (QelSizeT i = 0; i < needed; ++i)
        set->begin[i] |= other->begin[i];
    return true;
}

bool QelBitsetClearMultiple(QelBitset* set, const QelBitset* other)
{
    QelSizeT n = WordCount(set) < WordCount(other) ? WordCount(set) : WordCount(other);
    for (QelSizeT i = 0; i < n; ++i)
        set->begin[i] &= ~other->begin[i];
    return true;
}

bool QelBitsetIntersect(QelBitset* set, const QelBitset* other)
{
    for (QelSizeT i = 0; i < WordCount(set); ++i)
        set->begin[i] &= WordAt(other, i);
    return true;
}

bool QelBitsetContains(const QelBitset* set, const QelBitset* other)
{
    // A word the set lacks reads as 0, so a bit of the other there gives false, while trailing
    // zero words of the other make no difference.
    for (QelSizeT i = 0; i < WordCount(other); ++i)
        if ((other->begin[i] & ~WordAt(set, i)) != 0)
            return false;
    return true;
}

bool QelBitsetIsEmpty(const QelBitset* set)
{
    for (QelSizeT i = 0; i < WordCount(set); ++i)
        if (set->begin[i] != 0)
            return false;
    return true;
}

bool QelBitsetIsSet(const QelBitset* set, QelSizeT bit)
{
    return (WordAt(set, bit / kWordBits) & Bit(bit)) != 0;
}

void QelBitsetClearAll(QelBitset* set)
{
    QelVector_QelBitsetItemClear(set);
}

bool QelBitsetValidMask(const QelBitset* set, const QelBitset* valid, QelSizeT count)
{
    // Both flags accumulate over all words, so a set bit in one word and a clear bit in another
    // also count as mixed. With count 0, or with every position valid, neither flag is raised and
    // the result is true.
    bool anySet = false;
    bool anyClear = false;
    for (QelSizeT word = 0; word * kWordBits < count; ++word)
    {
        QelSizeT bits = count - word * kWordBits;
        // For count 70 the second word has 6 positions left and the mask is 63. Full words take
        // kAllOnes because shifting a 64-bit value by 64 is undefined.
        QelBitsetItem inRange = bits >= kWordBits ? kAllOnes : (QelBitsetItem(1) << bits) - 1;
        QelBitsetItem invalid = ~WordAt(valid, word) & inRange;
        QelBitsetItem value = WordAt(set, word);
        anySet |= (value & invalid) != 0;
        anyClear |= (~value & invalid) != 0;
        if (anySet && anyClear)
            return false;
    }
    return true;
}
