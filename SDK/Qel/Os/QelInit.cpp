/*
 * Runs a module's start-up table forwards and its shutdown backwards, rolling back the entries
 * that succeeded when one fails; the Ex pair wraps both in a counter owned by the caller, so
 * nested users share one start.
 */
#include "QelInit.h"

#include "QelAssert.h"

bool QelInitTableInitialize(const QelInitTableEntry* table, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        if (table[i].initialize == nullptr || table[i].initialize())
        {
            continue;
        }
        // Undo what already ran, newest first; the failing entry cleaned up itself.
        for (size_t j = i; j-- > 0;)
        {
            if (table[j].uninitialize != nullptr)
            {
                table[j].uninitialize();
            }
        }
        return false;
    }
    return true;
}

void QelInitTableUninitialize(const QelInitTableEntry* table, size_t count)
{
    // The test itself decrements, so count 2 visits 1 and then 0, and count 0 visits nothing.
    for (size_t j = count; j-- > 0;)
    {
        if (table[j].uninitialize != nullptr)
        {
            table[j].uninitialize();
        }
    }
}

bool QelInitTableInitializeEx(const QelInitTableEntry* table, size_t count, int* counter)
{
    if (*counter > 0)
    {
        ++*counter;
        return true;
    }
    // The counter is written only after success, so a later call runs the table again.
    if (!QelInitTableInitialize(table, count))
    {
        return false;
    }
    *counter = 1;
    return true;
}

void QelInitTableUninitializeEx(const QelInitTableEntry* table, size_t count, int* counter)
{
    int* initCount = counter;
    --*initCount;
    QEL_ASSERT(*initCount >= 0);
    if (*initCount == 0)
    {
        QelInitTableUninitialize(table, count);
    }
}
