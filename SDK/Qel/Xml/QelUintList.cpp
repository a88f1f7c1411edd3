/*
 * Keeps unsigned values in one contiguous block taken from the list's own allocator. Construction
 * allocates nothing, the first add does, and an add that grows moves the values, so pointers from
 * the At functions hold only until then.
 */
#include "QelUintList.h"

#include <cstring>

QelUintList* QelUintListConstructDefault(QelUintList* list, QelAllocator* allocator)
{
    list->allocator = allocator;
    list->values = nullptr;
    list->size = 0;
    list->capacity = 0;
    return list;
}

void QelUintListDestruct(QelUintList* list)
{
    if (list->values != nullptr)
        QelAllocatorDeallocate(list->allocator, list->values, list->capacity * sizeof(QelUint));
    // Zeroed fields leave an empty list that can be filled or destructed again.
    list->values = nullptr;
    list->size = list->capacity = 0;
}

bool QelUintListAdd(QelUintList* list, const QelUint* value)
{
    if (list->size == list->capacity)
    {
        const QelSizeT capacity = list->capacity == 0 ? 2 : list->capacity * 2;
        auto* values = static_cast<QelUint*>(
            QelAllocatorAllocate(list->allocator, capacity * sizeof(QelUint)));
        // The list has not been touched yet, so a failed allocation loses no values.
        if (values == nullptr)
            return false;
        if (list->size != 0)
            memcpy(values, list->values, list->size * sizeof(QelUint));
        if (list->values != nullptr)
            QelAllocatorDeallocate(list->allocator, list->values, list->capacity * sizeof(QelUint));
        list->values = values;
        list->capacity = capacity;
    }
    list->values[list->size++] = *value;
    return true;
}

void QelUintListClear(QelUintList* list)
{
    // The block and its capacity stay for reuse.
    list->size = 0;
}

QelUint* QelUintListAt(QelUintList* list, QelSizeT index)
{
    return list->values + index;
}

const QelUint* QelUintListAtConst(const QelUintList* list, QelSizeT index)
{
    return list->values + index;
}

QelSizeT QelUintListSize(const QelUintList* list)
{
    return list->size;
}
