#pragma once
// A QelAllocator for many small objects of one size: whole pages from a page
// allocator are cut into equal blocks handed out first-in first-out from one
// free list under the pool's recursive mutex. Misuse is counted in
// process-wide statistics and logged in the category "QelPoolAllocator".
#include <cstdint>

#include "QelAllocator.h"
#include "QelTime.h"

// Indexes of the process-wide counters.
enum
{
    QEL_POOL_STAT_BLOCKS_ALLOCATED = 0,
    QEL_POOL_STAT_BLOCKS_DEALLOCATED = 1,
    QEL_POOL_STAT_PAGES_ALLOCATED = 2,
    QEL_POOL_STAT_PAGES_FREED = 3,
    QEL_POOL_STAT_BLOCK_ALLOCATION_FAILED = 4,
    QEL_POOL_STAT_PAGE_ALLOCATION_FAILED = 5,
    QEL_POOL_STAT_NOT_INITIALIZED = 6,
    QEL_POOL_STAT_ALREADY_INITIALIZED = 7,
    QEL_POOL_STAT_INITIALIZATION_FAILED = 8,
    QEL_POOL_STAT_INVALID_CONSTRUCT_PARAMETERS = 9,
    QEL_POOL_STAT_PAGE_TOO_LARGE = 10,
    QEL_POOL_STAT_NULL_POOL = 11,
    QEL_POOL_STAT_INVALID_ALLOCATOR_TYPE = 12,
    QEL_POOL_STAT_INVALID_ALLOCATION_SIZE = 13,
    QEL_POOL_STAT_INVALID_USER_POINTER = 14,
    QEL_POOL_STAT_ALREADY_DEALLOCATED = 15,
    QEL_POOL_STAT_INVALID_FREE_BLOCK_COUNTER = 16,
    QEL_POOL_STAT_INVALID_PAGE_ALLOCATOR = 17,
    QEL_POOL_STAT_COUNT = 18,
};

struct QelPoolAllocatorState;

// Module pair of the Os init table.
bool QelPoolAllocatorInitialize();
void QelPoolAllocatorUninitialize();

// The pool is the caller's allocator record; its user data is the pool state.
// Blocks are max(blockSize, 8) bytes; a page holds blocksPerPage of them.
QelAllocator* QelPoolAllocatorConstruct(QelAllocator* pool, QelAllocator* pageAllocator,
                                        QelAllocator* stateAllocator, QelUint blockSize,
                                        QelUint blocksPerPage);
void QelPoolAllocatorDestruct(QelAllocator* pool);

// Changes the block geometry. Refused (false) while any block of the pool is
// in use: those blocks would outlive their pages' collection and could not
// be given back soundly.
bool QelPoolAllocatorResize(QelAllocator* pool, QelUint blockSize, QelUint blocksPerPage);
uint32_t QelPoolAllocatorFreeUnusedPages(QelAllocator* pool);

// 0xFFFFFFFF when the pool fails validation.
uint32_t QelPoolAllocatorGetTotalPagesCount(QelAllocator* pool);
uint32_t QelPoolAllocatorGetUnusedPagesCount(QelAllocator* pool);
uint32_t QelPoolAllocatorGetFreeBlockCount(QelAllocator* pool);

// Process-wide: pages held by all pools and their bytes.
void QelPoolAllocatorGetStats(int32_t* pagesInUse, QelSizeT* bytesInUse);
void QelPoolAllocatorStatLog();

QelPoolAllocatorState* QelPoolAllocatorValidate_(QelAllocator* pool);
