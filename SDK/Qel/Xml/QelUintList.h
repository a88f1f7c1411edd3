#pragma once
// A small growable list of 32-bit unsigned values kept for generated code.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTypes.h"

struct QelUintList
{
    QelAllocator* allocator;
    QelUint* values;
    QelSizeT size;
    QelSizeT capacity;
};

QelUintList* QelUintListConstructDefault(QelUintList* list, QelAllocator* allocator);
void QelUintListDestruct(QelUintList* list);
// Appends *value; a full list grows to twice its size (2 when empty).
// False when growing fails (the list is unchanged).
bool QelUintListAdd(QelUintList* list, const QelUint* value);
void QelUintListClear(QelUintList* list);
// No bounds check.
QelUint* QelUintListAt(QelUintList* list, QelSizeT index);
const QelUint* QelUintListAtConst(const QelUintList* list, QelSizeT index);
QelSizeT QelUintListSize(const QelUintList* list);
