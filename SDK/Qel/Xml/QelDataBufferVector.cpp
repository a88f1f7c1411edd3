#include "QelDataBufferVector.h"

#include "QelVectorT.h"

QEL_VECTOR_DEFINE(QelDataBuffer)
