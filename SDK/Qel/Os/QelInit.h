#pragma once
// Modules start and stop through static tables of {initialise, uninitialise}
// pairs. A module's counter makes nested initialisation cheap: only the
// 0 -> 1 transition runs the table forwards and only 1 -> 0 runs it backwards.
// Tables and counters have no lock: start-up and shutdown run on one thread.
#include <cstddef>

typedef bool (*QelInitFn)();
typedef void (*QelUninitFn)();

struct QelInitTableEntry
{
    QelInitFn initialize;     // NULL counts as success
    QelUninitFn uninitialize; // NULL is skipped
};
typedef QelInitTableEntry QelInitTable;

// Runs the entries in order; on a failing entry undoes the ones before it
// (newest first, the failing one's own uninitialise not called) and fails.
bool QelInitTableInitialize(const QelInitTableEntry* table, size_t count);
// Runs the uninitialise functions from the last entry to the first.
void QelInitTableUninitialize(const QelInitTableEntry* table, size_t count);

bool QelInitTableInitializeEx(const QelInitTableEntry* table, size_t count, int* counter);
// More uninitialisations than initialisations stop the process.
void QelInitTableUninitializeEx(const QelInitTableEntry* table, size_t count, int* counter);

// The base of everything: Utils, Log, Time, Mutex, Memory, Processor,
// MallocAllocator, Thread, PoolAllocator, Random, TimerManager, Queue.
bool QelOsInitialize();
void QelOsUninitialize();
