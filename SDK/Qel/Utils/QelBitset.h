#pragma once
// QelBitset: a growable set of small non-negative integers, bit i being bit
// i % 64 of word i / 64. Words beyond the vector's size read as 0, so sets
// of different word counts combine without resizing the smaller one. The
// word count only grows, except that ClearAll empties the vector (keeping
// its storage). All bool results are false only on allocation failure
// unless noted.
#include "QelVector.h"

typedef QelUint64 QelBitsetItem;

// Element functions of the words (ConstructCopy, Assign, Swap, Equal, Less,
// Destruct, Dump) and Construct, which gives 0.
QEL_SCALAR_ELEMENT_DECLARE(QelBitsetItem)

QEL_VECTOR_DECLARE(QelBitsetItem)

typedef QelVector_QelBitsetItem QelBitset;

QelBitset* QelBitsetConstruct(QelBitset* set, QelAllocator* allocator);
QelBitset* QelBitsetConstructCopy(QelBitset* set, const QelBitset* other);
QelBitset* QelBitsetConstructWithOneValue(QelBitset* set, QelSizeT bit, QelAllocator* allocator);
QelBitset* QelBitsetAssign(QelBitset* set, const QelBitset* other);
void QelBitsetDestruct(QelBitset* set);
QelAllocator* QelBitsetGetAllocator(const QelBitset* set);

// Room for ceil(bits / 64) words.
bool QelBitsetReserve(QelBitset* set, QelSizeT bits);
bool QelBitsetSet(QelBitset* set, QelSizeT bit);
// Clears the bit when its word exists; never grows; true.
bool QelBitsetClear(QelBitset* set, QelSizeT bit);
// Sets the bits first .. end - 1.
bool QelBitsetSetRange(QelBitset* set, QelSizeT first, QelSizeT end);
// set |= other; zero words of the other never grow the set.
bool QelBitsetSetMultiple(QelBitset* set, const QelBitset* other);
// set -= other over the words both have; true.
bool QelBitsetClearMultiple(QelBitset* set, const QelBitset* other);
// set &= other over the set's words (missing words of the other count as 0); true.
bool QelBitsetIntersect(QelBitset* set, const QelBitset* other);
// Whether every bit of the other is in the set.
bool QelBitsetContains(const QelBitset* set, const QelBitset* other);
bool QelBitsetIsEmpty(const QelBitset* set);
bool QelBitsetIsSet(const QelBitset* set, QelSizeT bit);
void QelBitsetClearAll(QelBitset* set);
// Among the positions 0 .. count - 1 that are not set in valid, the set's
// bits are either all set or all clear.
bool QelBitsetValidMask(const QelBitset* set, const QelBitset* valid, QelSizeT count);
