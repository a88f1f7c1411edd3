// Deque instances of the untyped pointer.
#include "QelDequeT.h"

QEL_DEQUE_DEFINE(QelVoidPtr)
