/*
 * Passes allocations to malloc and, when one fails, lets a registered callback decide whether to
 * try again. Initialising starts the log module and registers the category for failed allocations;
 * the last matching uninitialise stops using the log. The callback and the test allocator are
 * atomics that threads may share, while the init count is a plain int, so initialise and
 * uninitialise calls must not overlap. The accounting and validation functions return fixed
 * values.
 */
#include "QelMemory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "QelAssert.h"
#include "QelLog.h"
#include "QelOsTesting.h"

namespace
{
int g_memoryInitCount = 0;
QelLogCategory g_memoryCategory = QEL_LOG_CATEGORY_INVALID;
// Registered once at start-up and read on every failed allocation.
std::atomic<QelMemoryOutOfMemoryCallback> g_outOfMemoryCallback{nullptr};
std::atomic<QelMemoryMallocFn> g_mallocForTesting{nullptr};

void* SystemAllocate(size_t size)
{
    QelMemoryMallocFn fn = g_mallocForTesting.load(std::memory_order_acquire);
    return fn != nullptr ? fn(size) : malloc(size);
}
} // namespace

bool QelMemoryInitialize()
{
    if (g_memoryInitCount > 0)
    {
        ++g_memoryInitCount;
        return true;
    }
    if (!QelLogInitialize())
    {
        return false;
    }
    g_memoryCategory = QelLogRegisterCategory("QelMemory", "Memory allocation and deallocation");
    if (g_memoryCategory == QEL_LOG_CATEGORY_INVALID)
    {
        // Gives back the log initialisation made above; the count is still 0, so no later
        // uninitialise would do it.
        QelLogUninitialize();
        return false;
    }
    g_memoryInitCount = 1;
    return true;
}

void QelMemoryUninitialize()
{
    int memoryInitCount = g_memoryInitCount;
    QEL_ASSERT(memoryInitCount > 0);
    g_memoryInitCount = memoryInitCount - 1;
    if (g_memoryInitCount == 0)
    {
        QelLogUninitialize();
    }
}

// If the callback returns true twice and then false, there are three attempts, one warning and a
// null result.
void* QelMemoryAllocate(size_t size)
{
    for (;;)
    {
        void* block = SystemAllocate(size);
        if (block != nullptr)
        {
            return block;
        }
        // The callback may free memory and ask for another attempt; it alone
        // decides how often.
        QelMemoryOutOfMemoryCallback callback =
            g_outOfMemoryCallback.load(std::memory_order_acquire);
        if (callback == nullptr || !callback(size))
        {
            break;
        }
    }
    QEL_LOG_WARNING(g_memoryCategory, "Allocation of %lu bytes failed",
                    static_cast<unsigned long>(size));
    return nullptr;
}

void QelMemoryFree(void* block)
{
    // Used even while a test allocator is set, so that function must return blocks that free
    // accepts.
    free(block);
}

void QelMemoryRegisterOutOfMemoryCallback(QelMemoryOutOfMemoryCallback callback)
{
    g_outOfMemoryCallback.store(callback, std::memory_order_release);
}

void QelMemorySetMallocForTesting(QelMemoryMallocFn fn)
{
    // Null switches back to malloc.
    g_mallocForTesting.store(fn, std::memory_order_release);
}

size_t QelMemoryGetBytesAllocated()
{
    return 0;
}
size_t QelMemoryGetBlocksAllocated()
{
    return 0;
}
bool QelMemoryValidateBlock(const void*)
{
    return false;
}
bool QelMemoryValidateAll()
{
    return true;
}
void QelMemoryLogBlock(const void*) {}
void QelMemoryLogAll() {}
void QelMemoryLogStats() {}
void QelMemoryLogSizes() {}

void QelMemoryPrintAllocatedObjects()
{
    // Standard output carries the browser channel; diagnostics go to stderr.
    fputs("Please rebuild with QEL_MEMORY_TraceStack flag turned on.\n", stderr);
}
