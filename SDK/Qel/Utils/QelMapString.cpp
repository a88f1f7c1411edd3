/*
 * Generates the string map's out-of-line functions and those of its pair.
 */
#include "QelMapString.h"

#include "QelMapT.h"
#include "QelPairT.h"

QEL_PAIR_DEFINE(QelString, QelString)
QEL_MAP_DEFINE(QelString, QelString)
