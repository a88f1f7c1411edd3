#pragma once
// Vectors of 32-bit and 16-bit unsigned values used as small sets.
#include "QelVector.h"

QEL_VECTOR_DECLARE(QelUint)
QEL_VECTOR_DECLARE(QelUint16)

typedef QelVector_QelUint QelUintVector;

// With unique set and the value present: true without adding; otherwise
// appends (growth as PushBack); false when no room can be had.
bool QelUintVectorAdd(QelVector_QelUint* v, QelUint value, bool unique);
// Erases the first equal element; false when absent.
bool QelUintVectorRemove(QelVector_QelUint* v, QelUint value);
bool QelUintVectorIsAMember(const QelVector_QelUint* v, QelUint value);

bool QelUint16VectorAdd(QelVector_QelUint16* v, QelUint16 value, bool unique);
bool QelUint16VectorRemove(QelVector_QelUint16* v, QelUint16 value);
