#pragma once
// QelMap_QelString__QelString: string keys in the byte order of QelStringLess,
// used by the application media framework. Declares its pair instance too.
#include "QelMap.h"
#include "QelString.h"

QEL_PAIR_DECLARE(QelString, QelString)
QEL_MAP_DECLARE(QelString, QelString)
