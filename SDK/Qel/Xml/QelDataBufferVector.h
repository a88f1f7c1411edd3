#pragma once
// The vector of data buffers (QelVector_QelDataBuffer) that schema bindings
// use for repeated base64Binary members. Copies share the buffers' storage
// as QelDataBufferConstructCopy does; equality compares contents.
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Utils/QelVector.h"

QEL_VECTOR_DECLARE(QelDataBuffer)
