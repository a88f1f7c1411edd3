#pragma once
// QelStringVector: the vector of strings (QelVector_QelString) with set-like
// add, remove and membership operations, and the algorithm instances over
// string ranges. Membership compares string values, never addresses.
#include "QelAlgorithm.h"
#include "QelString.h"
#include "QelVector.h"

QEL_VECTOR_DECLARE(QelString)
QEL_VECTOR_DECLARE_LESS(QelString)

QEL_ALGORITHM_SORT_DECLARE(QelVector, QelString, QelStringLess)
QEL_ALGORITHM_UNIQUE_DECLARE(QelVector, QelString, QelStringEqual)
QEL_ALGORITHM_REMOVE_IF_DECLARE(QelVector, QelString)
QEL_ALGORITHM_FIND_DECLARE(QelVector, QelString)

typedef QelVector_QelString QelStringVector;

// With unique set and an equal string present: true without adding.
// Otherwise appends a copy as PushBack does; false (vector unchanged) when
// room or the copy cannot be had.
bool QelStringVectorAdd(QelVector_QelString* v, const QelString* s, bool unique);
bool QelStringVectorAddCStr(QelVector_QelString* v, const char* s, bool unique);
// Remove the first equal element only; later duplicates stay.
bool QelStringVectorRemove(QelVector_QelString* v, const QelString* s);
bool QelStringVectorRemoveCStr(QelVector_QelString* v, const char* s);
bool QelStringVectorIsAMember(const QelVector_QelString* v, const QelString* s);
bool QelStringVectorIsAMemberCStr(const QelVector_QelString* v, const char* s);
