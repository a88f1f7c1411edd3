#pragma once
// QelStringStack: a stack of strings kept in a QelVector_QelString; the top
// is the last element.
#include "QelStringVector.h"

typedef QelVector_QelString QelStringStack;

QelStringStack* QelStringStackConstructDefault(QelStringStack* stack, QelAllocator* allocator);
void QelStringStackDestruct(QelStringStack* stack);
QelSizeT QelStringStackSize(const QelStringStack* stack);
bool QelStringStackReserve(QelStringStack* stack, QelSizeT n);
// Appends a copy on top (growth as PushBack); false, unchanged, on failure.
bool QelStringStackPush(QelStringStack* stack, const QelString* s);
// Pop and Top trust that the stack is not empty.
void QelStringStackPop(QelStringStack* stack);
QelString* QelStringStackTop(QelStringStack* stack);
void QelStringStackClear(QelStringStack* stack);
