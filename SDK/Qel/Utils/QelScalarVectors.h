#pragma once
// Vectors of the plain number and boolean values that schema bindings hold
// as repeated members (QelVector_QelInt, QelVector_QelInt64,
// QelVector_QelUint64, QelVector_QelBool). The unsigned 32- and 16-bit
// instances live in QelUintVector.h.
#include "SDK/Qel/Os/QelTypes.h"
#include "QelVector.h"

QEL_SCALAR_ELEMENT_DECLARE(QelInt64)
QEL_SCALAR_ELEMENT_DECLARE(QelUint64)
QEL_SCALAR_ELEMENT_DECLARE(QelBool)

QEL_VECTOR_DECLARE(QelInt)
QEL_VECTOR_DECLARE(QelInt64)
QEL_VECTOR_DECLARE(QelUint64)
QEL_VECTOR_DECLARE(QelBool)
