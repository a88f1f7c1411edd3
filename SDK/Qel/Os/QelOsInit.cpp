// The Os module's init table: the base every other module table starts with.
// Each module that owns an entry adds it at its place; the order is fixed
// because later entries use earlier ones (threads need mutexes and the malloc
// allocator, the allocator needs the memory module, and so on).
#include "QelAllocator.h"
#include "QelInit.h"
#include "QelLog.h"
#include "QelMemory.h"
#include "QelMutex.h"
#include "QelPoolAllocator.h"
#include "QelProcessor.h"
#include "QelRandom.h"
#include "QelQueue.h"
#include "QelThread.h"
#include "QelTime.h"
#include "QelTimer.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

const QelInitTableEntry g_osInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelLogInitialize, QelLogUninitialize},
    {QelTimeInitialize, nullptr},
    {QelMutexInitialize, nullptr},
    {QelMemoryInitialize, QelMemoryUninitialize},
    {QelProcessorInitialize, QelProcessorUninitialize},
    {QelMallocAllocatorInitialize, QelMallocAllocatorUninitialize},
    {QelThreadInitialize, QelThreadUninitialize},
    {QelPoolAllocatorInitialize, QelPoolAllocatorUninitialize},
    {QelRandomInitialize, QelRandomUninitialize},
    {QelTimerManagerInitialize, QelTimerManagerUninitialize},
    {QelQueueInitialize, QelQueueUninitialize},
};

int g_osInitCount = 0;

} // namespace

bool QelOsInitialize()
{
    return QelInitTableInitializeEx(g_osInitTable, sizeof(g_osInitTable) / sizeof(g_osInitTable[0]),
                                    &g_osInitCount);
}

void QelOsUninitialize()
{
    QelInitTableUninitializeEx(g_osInitTable, sizeof(g_osInitTable) / sizeof(g_osInitTable[0]),
                               &g_osInitCount);
}
