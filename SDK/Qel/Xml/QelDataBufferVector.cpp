/*
 * Expands the macro that defines the vector declared for QelDataBuffer.
 */
#include "QelDataBufferVector.h"

#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelDataBuffer)
