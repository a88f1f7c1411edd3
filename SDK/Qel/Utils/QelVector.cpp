// Vector instances of the untyped pointer.
#include "QelVectorT.h"

QEL_VECTOR_DEFINE(QelVoidPtr)
