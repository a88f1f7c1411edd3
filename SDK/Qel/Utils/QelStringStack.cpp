/*
 * Forwards each stack operation to the matching QelVector_QelString function with arguments and
 * result unchanged, so growth, copying and failure behave as they do for the vector. Push adds at
 * the vector's back, where Top looks and Pop removes, which gives last-in, first-out order.
 */
#include "QelStringStack.h"

QelStringStack* QelStringStackConstructDefault(QelStringStack* stack, QelAllocator* allocator)
{
    return QelVector_QelStringConstructDefault(stack, allocator);
}

void QelStringStackDestruct(QelStringStack* stack)
{
    QelVector_QelStringDestruct(stack);
}

QelSizeT QelStringStackSize(const QelStringStack* stack)
{
    return QelVector_QelStringSize(stack);
}

bool QelStringStackReserve(QelStringStack* stack, QelSizeT n)
{
    return QelVector_QelStringReserve(stack, n);
}

bool QelStringStackPush(QelStringStack* stack, const QelString* s)
{
    return QelVector_QelStringPushBack(stack, s);
}

void QelStringStackPop(QelStringStack* stack)
{
    QelVector_QelStringPopBack(stack);
}

QelString* QelStringStackTop(QelStringStack* stack)
{
    return QelVector_QelStringBack(stack);
}

void QelStringStackClear(QelStringStack* stack)
{
    QelVector_QelStringClear(stack);
}
