// Hash-map instances (with their pairs, node lists and bucket vectors).
#include "QelUnorderedT.h"

QEL_UNORDERED_DEFINE(QelString, QelVoidPtr)
