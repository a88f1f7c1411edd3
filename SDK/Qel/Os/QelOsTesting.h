#pragma once
// Test hooks of the Os module: a manual monotonic clock, failing allocations,
// fixture /proc and /sys roots, priority bounds, timer-loop interleavings and
// a wall clock for log file names. Never called by product code.
#include "QelTime.h"
#include "QelMemory.h"
#include "QelPoolAllocator.h"
#include "QelProcessor.h"
#include "QelThread.h"
#include "QelTimerLoop.h"
#include "QelLog.h"

// Test hook: while the manual clock is set, every monotonic read returns its
// value instead of the OS clock, so timer and timeout tests never sleep.
// Tests set it, advance it and clear it again; reads are lock-free.
void QelTimeSetManualMonotonicTimeForTesting(QelTime now);
void QelTimeAdvanceManualMonotonicTimeForTesting(QelTime delta);
void QelTimeClearManualMonotonicTimeForTesting();
bool QelTimeIsManualMonotonicTimeForTesting();
// While on (and the manual clock set), QelThreadSleep and the interruptable
// sleepers measure their waits on the manual clock: an advance past a
// sleeper's deadline ends its sleep. Off by default, so that a test driving
// only its timers by hand leaves the real-time threads of the modules it
// runs (queues, timer loops, capture and network pollers) on real time.
void QelTimeSetSleepsFollowManualClockForTesting(bool follow);

// Test hook: allocate through this function instead of malloc (NULL restores
// malloc), so that tests can make allocations fail on purpose.
typedef void* (*QelMemoryMallocFn)(size_t size);
void QelMemorySetMallocForTesting(QelMemoryMallocFn fn);

// One process-wide counter (index below QEL_POOL_STAT_COUNT).
uint64_t QelPoolAllocatorGetStatCounterForTesting(int index);
// The collection thread waits this long after collecting (2 s by default) so
// that a burst of resizes does not spin up threads back to back; tests
// shorten it.
void QelPoolAllocatorSetCollectionDelayForTesting(QelTime delay);

// Test hooks. The fixture root is prefixed to every /proc and /sys path
// (NULL or "" restores the real files) and clears the cached texts. The CPUID
// hook replaces the instruction (NULL restores it); it fills EAX, EBX, ECX,
// EDX.
void QelProcessorSetFixtureRootForTesting(QelCStr root);
typedef void (*QelProcessorCpuIdFn)(QelUint leaf, QelUint subLeaf, QelUint regs[4]);
void QelProcessorSetCpuIdHookForTesting(QelProcessorCpuIdFn fn);

// Test hook: report these bounds instead of the OS ones (Linux gives 0 and 0
// for the default policy). Priorities are clamped into the reported bounds and
// the value given to the OS is kept within the OS bounds as well.
void QelThreadSetPriorityBoundsForTesting(int32_t min, int32_t max);
void QelThreadClearPriorityBoundsForTesting();

// Installs (or, with NULL, removes) the Execute hook. For tests only.
void QelTimerLoopSetExecuteHookForTesting(QelTimerLoop* loop, QelTimerLoopExecuteHook hook,
                                          void* data);

// Test hook for the file listener's file names: a wall clock to use instead
// of the real one (NULL restores it), so that tests can create several files
// within one second deterministically.
typedef QelTime (*QelLogWallClockFn)();
void QelLogSetFileWallClockForTesting(QelLogWallClockFn clock);
