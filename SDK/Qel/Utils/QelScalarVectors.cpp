/*
 * Generates the vector functions for four plain element types.
 */
#include "QelScalarVectors.h"

#include "QelVectorT.h"

QEL_VECTOR_DEFINE(QelInt)
QEL_VECTOR_DEFINE(QelInt64)
QEL_VECTOR_DEFINE(QelUint64)
QEL_VECTOR_DEFINE(QelBool)
