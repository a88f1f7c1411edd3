#pragma once
// The memory module under the malloc allocator: malloc with an out-of-memory
// callback that may free memory and ask for another attempt.
#include <cstddef>

// Returns true to retry the allocation, false to give up.
typedef bool (*QelMemoryOutOfMemoryCallback)(size_t size);

// Reference-counted; the first call starts logging and registers "QelMemory".
bool QelMemoryInitialize();
void QelMemoryUninitialize();

void* QelMemoryAllocate(size_t size);
void QelMemoryFree(void* block);
// Meant to be set once during start-up; NULL removes it.
void QelMemoryRegisterOutOfMemoryCallback(QelMemoryOutOfMemoryCallback callback);

// Accounting and debugging entry points; this build keeps no records.
size_t QelMemoryGetBytesAllocated();
size_t QelMemoryGetBlocksAllocated();
bool QelMemoryValidateBlock(const void* block);
bool QelMemoryValidateAll();
void QelMemoryLogBlock(const void* block);
void QelMemoryLogAll();
void QelMemoryLogStats();
void QelMemoryLogSizes();
void QelMemoryPrintAllocatedObjects();
