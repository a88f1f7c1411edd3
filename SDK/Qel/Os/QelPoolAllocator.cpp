/*
 * Cuts pages from a page allocator into equal blocks and hands them out through the two functions
 * installed in the caller's QelAllocator record, whose userData points at the pool state. An
 * allocation takes the head of one free list and adds a page when the list is empty; a
 * deallocation finds the page through the block's header and appends the block at the tail. After
 * construction, lists, page counts and geometry change under the pool's mutex, while the
 * statistics are process-wide atomics. A resize detaches the old pages and leaves them to a
 * collection thread. The module must be initialised before a pool is constructed.
 */
#include "QelPoolAllocator.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "QelAssert.h"
#include "QelLog.h"
#include "QelMutex.h"
#include "QelThread.h"
#include "QelOsTesting.h"

namespace
{
constexpr char kTypeTag[] = "QelPoolAllocator"; // 16 characters and the NUL
// Page and block headers share this size, so a page aligned to 16 bytes gives user areas aligned
// to 16 bytes as well.
constexpr uint64_t kHeaderSize = 16;

// Sits at the start of each page. Pages form a singly linked list in the order they were added.
struct PoolPage
{
    PoolPage* next;
    // Blocks of this page now on the free list. When it equals the pool's blocksPerPage, the page
    // is unused and may be given back.
    uint64_t freeCount;
};
static_assert(sizeof(PoolPage) == kHeaderSize);

// Sits directly before each user area. The owner pointer lets a deallocation reach the page
// counter without searching the page list, and inUse tells a second deallocation of the same block
// from the first.
struct BlockHeader
{
    PoolPage* owner;
    uint8_t inUse;
    uint8_t reserved[7];
};
static_assert(sizeof(BlockHeader) == kHeaderSize);

// Indexed by the QEL_POOL_STAT_ values, so the texts must stay in the order of that enum.
const char* const kMessages[QEL_POOL_STAT_COUNT] = {
    "Blocks allocated",
    "Blocks deallocated",
    "Pages allocated",
    "Pages freed",
    "Block allocation falied",
    "Page allocation falied",
    "Not Initialized",
    "Already Initialized",
    "Initialization Failed",
    "Invalid Construct Parameters",
    "Requested Page Is Too Large",
    "Null Pool Allocator Pointer",
    "Invalid Allocator Type",
    "Invalid Allocation Size",
    "Invalid user pointer",
    "Block is already deallocated",
    "Invalid free block counter",
    "Invalid page allocator",
};

// Diagnostics shared by all pools. Atomic so that pools on different threads
// neither race nor lose counts.
std::atomic<bool> g_initialized{false};
// Bytes of the pages held by all pools, headers included, not the bytes handed to users.
std::atomic<uint64_t> g_memoryInUse{0};
std::atomic<uint64_t> g_counters[QEL_POOL_STAT_COUNT];
// In nanoseconds: the default is 2 s.
std::atomic<QelTime> g_collectionDelay{2000000000};
QelLogCategory g_category = QEL_LOG_CATEGORY_INVALID;

// Distance between neighbouring blocks: the size rounded up to 16, plus the header. A block size
// of 20 becomes 32 + 16 = 48, and 1 becomes 16 + 16 = 32, so a nonzero size leaves room for the
// free-list link.
uint64_t Stride(QelUint blockSize)
{
    return ((uint64_t{blockSize} + 15) & ~uint64_t{15}) + kHeaderSize;
}

void SubtractMemory(uint64_t bytes)
{
    uint64_t current = g_memoryInUse.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the new value is worked out again from what another
    // thread stored. Taking 150 from 100 stores 0 rather than wrapping round to a huge count.
    while (!g_memoryInUse.compare_exchange_weak(current, current >= bytes ? current - bytes : 0,
                                                std::memory_order_relaxed))
    {
    }
}
} // namespace

// Lives in memory from stateAllocator. The free list, the page list, the counts and the geometry
// belong together: each page on the list was cut with the current stride and blocksPerPage, which
// is why a resize has to detach the old pages first.
struct QelPoolAllocatorState
{
    char tag[sizeof(kTypeTag)];
    PoolPage* firstPage;
    PoolPage* lastPage;
    // Largest request accepted, at least 8. It can be smaller than the user area, because the
    // stride is rounded up to 16.
    QelUint maxBlockSize;
    QelUint stride;
    QelUint blocksPerPage;
    QelAllocator* pageAllocator;
    QelAllocator* stateAllocator;
    // Blocks leave at the head and return at the tail, so a freed block is reused as late as
    // possible.
    BlockHeader* freeHead;
    BlockHeader* freeTail;
    // Null until the first successful resize. The record stays allocated after the thread's
    // function has ended, until the next resize or the destructor removes it.
    QelThread* collectionThread;
    QelMutex mutex;
    // Blocks handed out and not yet returned; a resize needs this to be 0.
    uint64_t blocksInUse;
};

namespace
{
// What the collection thread needs to free the old pages. The old geometry is copied here because
// Resize overwrites the fields of the state before the thread gets the mutex.
struct CollectionContext
{
    QelPoolAllocatorState* state;
    PoolPage* firstPage;
    uint64_t pageSize;
    uint64_t blocksPerPage;
};

// The free-list link lives in the first 8 bytes of a free block's user area.
BlockHeader*& Link(BlockHeader* block)
{
    return *reinterpret_cast<BlockHeader**>(block + 1);
}

// Must give the same value when a page is added and when it is freed, as the size goes back to the
// page allocator. With a stride of 48 and 4 blocks it is 4 * 48 + 16 = 208.
uint64_t PageSize(const QelPoolAllocatorState* s)
{
    return uint64_t{s->blocksPerPage} * s->stride + kHeaderSize;
}

// Address of the header of block i. With a stride of 48, block 2 starts at 16 + 2 * 48 = 112 and
// its user area at 128.
BlockHeader* BlockAt(PoolPage* page, uint64_t stride, uint64_t i)
{
    return reinterpret_cast<BlockHeader*>(reinterpret_cast<uint8_t*>(page) + kHeaderSize +
                                          i * stride);
}

// Gives the memory back and updates the statistics. The caller unlinks the page, or reads its next
// pointer beforehand, since the page must not be touched afterwards.
void FreePage(QelPoolAllocatorState* s, PoolPage* page, uint64_t pageSize)
{
    QelAllocatorDeallocate(s->pageAllocator, page, pageSize);
    g_counters[QEL_POOL_STAT_PAGES_FREED].fetch_add(1, std::memory_order_relaxed);
    SubtractMemory(pageSize);
}

// Appends one page to the page list and its blocks to the free list. Called with the mutex held.
// On failure nothing has changed and the caller does the counting.
bool AddPage(QelPoolAllocatorState* s)
{
    const uint64_t pageSize = PageSize(s);
    auto* page = static_cast<PoolPage*>(QelAllocatorAllocate(s->pageAllocator, pageSize));
    if (page == nullptr)
        return false;
    g_memoryInUse.fetch_add(pageSize, std::memory_order_relaxed);
    g_counters[QEL_POOL_STAT_PAGES_ALLOCATED].fetch_add(1, std::memory_order_relaxed);
    page->next = nullptr;
    page->freeCount = s->blocksPerPage;
    if (s->lastPage)
        s->lastPage->next = page;
    else
        s->firstPage = page;
    s->lastPage = page;
    BlockHeader* previous = nullptr;
    for (uint64_t i = 0; i < s->blocksPerPage; ++i)
    {
        BlockHeader* block = BlockAt(page, s->stride, i);
        block->owner = page;
        block->inUse = 0;
        std::memset(block->reserved, 0, sizeof block->reserved);
        // Blocks are chained in address order, each linked from its predecessor; the last one
        // keeps the null link that ends the free list.
        Link(block) = nullptr;
        if (previous)
            Link(previous) = block;
        previous = block;
    }
    BlockHeader* first = BlockAt(page, s->stride, 0);
    if (s->freeTail)
        Link(s->freeTail) = first;
    else
        s->freeHead = first;
    // After the loop, previous is the last block of the page. Construct and Resize refuse 0 blocks
    // per page, so it is not null here.
    s->freeTail = previous;
    return true;
}

void* PoolAllocatorAllocate(QelAllocator* pool, size_t size);
void PoolAllocatorDeallocate(QelAllocator* pool, void* block, size_t size);

void* CollectionThread(QelThread*, void* data);

// Logs the statistics text as one DEBUG record under this function's name.
void QelPoolAllocatorLogBuf_(const char* text)
{
    QEL_LOG_DEBUG(g_category, "%s", text);
}
} // namespace

// The one function that counts and logs errors.
static void QelPoolAllocatorStatAdd_(int index)
{
    g_counters[index].fetch_add(1, std::memory_order_relaxed);
    // The indexes below this one count normal traffic and would flood the log; from here on each
    // index is an error and has its text logged.
    if (index >= QEL_POOL_STAT_BLOCK_ALLOCATION_FAILED)
        QEL_LOG_ERROR(g_category, "%s", kMessages[index]);
}

// A second call without an uninitialise in between returns false and leaves the counters alone. A
// fresh start sets them back to 0.
bool QelPoolAllocatorInitialize()
{
    if (g_initialized.load())
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_ALREADY_INITIALIZED);
        return false;
    }
    g_category = QelLogRegisterCategory("QelPoolAllocator", "Memory allocation using memory pools");
    for (auto& counter : g_counters)
        counter.store(0, std::memory_order_relaxed);
    // Set last, so that a thread that sees the flag also sees the registered category and the
    // cleared counters.
    g_initialized.store(true);
    return true;
}

void QelPoolAllocatorUninitialize()
{
    if (!g_initialized.exchange(false))
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_NOT_INITIALIZED);
}

// Returns the state of a usable pool, or counts the first error found and returns null. The checks
// run in this order because the later ones read through the state pointer.
QelPoolAllocatorState* QelPoolAllocatorValidate_(QelAllocator* pool)
{
    QEL_ASSERT(pool);
    int error = -1;
    auto* s = static_cast<QelPoolAllocatorState*>(pool->userData);
    if (!g_initialized.load())
        error = QEL_POOL_STAT_NOT_INITIALIZED;
    else if (s == nullptr)
        error = QEL_POOL_STAT_NULL_POOL;
    else if (s->pageAllocator == nullptr || s->pageAllocator->allocate == nullptr)
        error = QEL_POOL_STAT_INVALID_PAGE_ALLOCATOR;
    else if (std::memcmp(s->tag, kTypeTag, sizeof kTypeTag) != 0)
        error = QEL_POOL_STAT_INVALID_ALLOCATOR_TYPE;
    if (error < 0)
        return s;
    QelPoolAllocatorStatAdd_(error);
    return nullptr;
}

// Sets up the record and state without taking a page; the first allocation does that. Failures
// return null after giving back what was taken so far.
QelAllocator* QelPoolAllocatorConstruct(QelAllocator* pool, QelAllocator* pageAllocator,
                                        QelAllocator* stateAllocator, QelUint blockSize,
                                        QelUint blocksPerPage)
{
    QEL_ASSERT(pool);
    QEL_ASSERT(pageAllocator);
    QEL_ASSERT(stateAllocator);
    if (!g_initialized.load())
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_NOT_INITIALIZED);
        return nullptr;
    }
    const uint64_t stride = Stride(blockSize);
    // Computed in 64 bits and tested before the stride is narrowed to QelUint below.
    if (uint64_t{blocksPerPage} * stride + kHeaderSize > QelAllocatorGetMaxSize(pageAllocator))
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_PAGE_TOO_LARGE);
        return nullptr;
    }
    if (blockSize == 0 || blocksPerPage == 0)
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_INVALID_CONSTRUCT_PARAMETERS);
        return nullptr;
    }
    void* memory = QelAllocatorAllocate(stateAllocator, sizeof(QelPoolAllocatorState));
    if (memory == nullptr)
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_INITIALIZATION_FAILED);
        return nullptr;
    }
    // The empty braces zero the state, so both lists start empty, no block is in use and there is
    // no collection thread.
    auto* s = new (memory) QelPoolAllocatorState{};
    // A block size of 4 therefore accepts requests of up to 8 bytes.
    const QelUint maxSize = blockSize > 8 ? blockSize : 8;
    QelAllocatorConstruct(pool, PoolAllocatorAllocate, PoolAllocatorDeallocate, maxSize, s);
    if (QelMutexConstruct(&s->mutex) == nullptr)
    {
        // Undoes the steps above in reverse order; the record must not keep pointing at the freed
        // state.
        QelAllocatorDestruct(pool);
        QelAllocatorDeallocate(stateAllocator, memory, sizeof(QelPoolAllocatorState));
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_INITIALIZATION_FAILED);
        return nullptr;
    }
    std::memcpy(s->tag, kTypeTag, sizeof kTypeTag);
    s->maxBlockSize = maxSize;
    s->stride = static_cast<QelUint>(stride);
    s->blocksPerPage = blocksPerPage;
    s->pageAllocator = pageAllocator;
    s->stateAllocator = stateAllocator;
    return pool;
}

namespace
{
// Hands out the block at the head of the free list. A size of 0 gets a full block too; a size
// above maxBlockSize gets null and is counted as an invalid size, not as a failed block
// allocation.
void* PoolAllocatorAllocate(QelAllocator* pool, size_t size)
{
    QEL_ASSERT(pool);
    auto* s = static_cast<QelPoolAllocatorState*>(pool->userData);
    if (s == nullptr)
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_NULL_POOL);
        return nullptr;
    }
    if (size > s->maxBlockSize)
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_INVALID_ALLOCATION_SIZE);
        return nullptr;
    }
    BlockHeader* block;
    {
        QelMutexLocker lock(&s->mutex);
        if (s->freeHead == nullptr && !AddPage(s))
        {
            // A refused page is counted here and once more below as a failed block allocation.
            QelPoolAllocatorStatAdd_(QEL_POOL_STAT_PAGE_ALLOCATION_FAILED);
            block = nullptr;
        }
        else
        {
            block = s->freeHead;
            s->freeHead = Link(block);
            Link(block) = nullptr; // no stale list pointer in the caller's block
            if (block->owner->freeCount == 0)
                QelPoolAllocatorStatAdd_(QEL_POOL_STAT_INVALID_FREE_BLOCK_COUNTER);
            else
                --block->owner->freeCount;
            block->inUse = 1;
            // The block taken was the last one, so the tail must go as well; otherwise the next
            // deallocation would append to a block in use and leave the head null.
            if (block == s->freeTail)
                s->freeTail = nullptr;
            ++s->blocksInUse;
        }
    }
    if (block == nullptr)
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_BLOCK_ALLOCATION_FAILED);
        return nullptr;
    }
    g_counters[QEL_POOL_STAT_BLOCKS_ALLOCATED].fetch_add(1, std::memory_order_relaxed);
    // One header further on is the user area, which Deallocate reverses by stepping back 16 bytes.
    return block + 1;
}

// Returns a block to the tail of the free list. Null is ignored.
void PoolAllocatorDeallocate(QelAllocator* pool, void* p, size_t size)
{
    QEL_ASSERT(pool);
    if (p == nullptr)
        return;
    auto* s = static_cast<QelPoolAllocatorState*>(pool->userData);
    if (s == nullptr)
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_NULL_POOL);
        return;
    }
    // The wrong size is counted, but the block is still returned: its place comes from the header,
    // not from the size.
    if (size > s->maxBlockSize)
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_INVALID_ALLOCATION_SIZE);

    QelMutexLocker lock(&s->mutex);
    auto* block = reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(p) - kHeaderSize);
    PoolPage* page = block == nullptr ? nullptr : block->owner;
    const auto first = page ? reinterpret_cast<uintptr_t>(page) + kHeaderSize : 0;
    const auto at = reinterpret_cast<uintptr_t>(block);
    // The header must lie on a block boundary inside the page that it names. With a stride of 48
    // and 4 blocks, offsets 0, 48, 96 and 144 pass; 50 is off the grid, and 192 would be block 4.
    if (page == nullptr || at < first || (at - first) % s->stride != 0 ||
        (at - first) / s->stride >= s->blocksPerPage)
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_INVALID_USER_POINTER);
        return;
    }
    if (!block->inUse)
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_ALREADY_DEALLOCATED);
        return;
    }
    Link(block) = nullptr;
    block->inUse = 0;
    if (++page->freeCount > s->blocksPerPage)
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_INVALID_FREE_BLOCK_COUNTER);
    if (s->freeTail)
        Link(s->freeTail) = block;
    else
        s->freeHead = block;
    s->freeTail = block;
    --s->blocksInUse;
    g_counters[QEL_POOL_STAT_BLOCKS_DEALLOCATED].fetch_add(1, std::memory_order_relaxed);
}

// Frees the pages handed over by Resize, using the geometry in the context, then waits and frees
// the context. Resize also calls it directly when the thread does not start.
void* CollectionThread(QelThread*, void* data)
{
    auto* context = static_cast<CollectionContext*>(data);
    QelPoolAllocatorState* s = context->state;
    {
        QelMutexLocker lock(&s->mutex);
        // Points at the pointer that leads to the current page, so a page can be unlinked without
        // treating the first one specially.
        PoolPage** link = &context->firstPage;
        while (PoolPage* page = *link)
        {
            if (page->freeCount >= context->blocksPerPage)
            {
                *link = page->next;
                FreePage(s, page, context->pageSize);
            }
            else
            {
                link = &page->next;
            }
        }
    }
    // Sleeps after the mutex scope above has closed, so the collection thread does not block the
    // pool while it waits.
    QelThreadSleep(g_collectionDelay.load());
    QelAllocatorDeallocate(s->stateAllocator, context, sizeof(CollectionContext));
    return nullptr;
}

// Must be called without the mutex held, because CollectionThread needs it to do its work.
// Harmless when no thread exists.
void DestroyCollectionThread(QelPoolAllocatorState* s)
{
    if (s->collectionThread == nullptr)
        return;
    QelThreadDestruct(s->collectionThread);
    QelAllocatorDeallocate(s->stateAllocator, s->collectionThread, sizeof(QelThread));
    s->collectionThread = nullptr;
}
} // namespace

// Frees the pages, the collection thread and the state. Blocks still in use are not checked for:
// their memory goes away with the pages.
void QelPoolAllocatorDestruct(QelAllocator* pool)
{
    QelPoolAllocatorState* s = QelPoolAllocatorValidate_(pool);
    if (s == nullptr)
        return;
    {
        QelMutexLocker lock(&s->mutex);
        const uint64_t pageSize = PageSize(s);
        for (PoolPage* page = s->firstPage; page != nullptr;)
        {
            PoolPage* next = page->next;
            FreePage(s, page, pageSize);
            page = next;
        }
        s->firstPage = s->lastPage = nullptr;
        s->freeHead = s->freeTail = nullptr;
    }
    // Before the mutex and the state go, since the thread's function uses both.
    DestroyCollectionThread(s);
    QelMutexDestruct(&s->mutex);
    // Copied out first, because the state that holds it is about to be freed.
    QelAllocator* stateAllocator = s->stateAllocator;
    std::memset(s->tag, 0, sizeof s->tag);
    QelAllocatorDeallocate(stateAllocator, s, sizeof(QelPoolAllocatorState));
    QelAllocatorDestruct(pool);
}

// Installs the new geometry and passes the old pages to a new collection thread. Whenever it
// returns false, the pool keeps its old pages and geometry and can still be used.
bool QelPoolAllocatorResize(QelAllocator* pool, QelUint blockSize, QelUint blocksPerPage)
{
    if (!g_initialized.load())
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_NOT_INITIALIZED);
        return false;
    }
    QelPoolAllocatorState* s = QelPoolAllocatorValidate_(pool);
    if (s == nullptr)
        return false;
    const uint64_t stride = Stride(blockSize);
    if (uint64_t{blocksPerPage} * stride + kHeaderSize > QelAllocatorGetMaxSize(s->pageAllocator))
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_PAGE_TOO_LARGE);
        return false;
    }
    if (blockSize == 0 || blocksPerPage == 0)
    {
        QelPoolAllocatorStatAdd_(QEL_POOL_STAT_INVALID_CONSTRUCT_PARAMETERS);
        return false;
    }
    {
        // An early test in a scope of its own: the mutex has to be free again before the old
        // collection thread is destroyed.
        QelMutexLocker lock(&s->mutex);
        if (s->blocksInUse != 0)
        {
            QEL_LOG_ERROR(g_category, "Resize refused: %llu blocks in use",
                          static_cast<unsigned long long>(s->blocksInUse));
            return false;
        }
    }
    DestroyCollectionThread(s);

    auto* thread =
        static_cast<QelThread*>(QelAllocatorAllocate(s->stateAllocator, sizeof(QelThread)));
    auto* context = static_cast<CollectionContext*>(
        QelAllocatorAllocate(s->stateAllocator, sizeof(CollectionContext)));
    // One of the two may have succeeded, so each is given back separately.
    if (thread == nullptr || context == nullptr)
    {
        if (thread)
            QelAllocatorDeallocate(s->stateAllocator, thread, sizeof(QelThread));
        if (context)
            QelAllocatorDeallocate(s->stateAllocator, context, sizeof(CollectionContext));
        return false;
    }

    // Held until the return, so other threads see the new geometry and the empty lists together.
    // If CollectionThread runs inline below, it locks the mutex a second time, which works because
    // the mutex is recursive.
    QelMutexLocker lock(&s->mutex);
    // Checked again under the lock that also covers the hand-over of the pages.
    if (s->blocksInUse != 0)
    {
        QelAllocatorDeallocate(s->stateAllocator, thread, sizeof(QelThread));
        QelAllocatorDeallocate(s->stateAllocator, context, sizeof(CollectionContext));
        return false;
    }
    *context = CollectionContext{s, s->firstPage, PageSize(s), s->blocksPerPage};
    // Midway between the bounds; bounds of 0 and 0 give 0.
    const int32_t priority = (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
    if (QelThreadConstruct(thread, "PoolAllocGCThread", priority, 0, CollectionThread, context) ==
        nullptr)
    {
        QelAllocatorDeallocate(s->stateAllocator, thread, sizeof(QelThread));
        QelAllocatorDeallocate(s->stateAllocator, context, sizeof(CollectionContext));
        return false;
    }
    s->collectionThread = thread;
    s->maxBlockSize = blockSize > 8 ? blockSize : 8;
    s->stride = static_cast<QelUint>(stride);
    s->blocksPerPage = blocksPerPage;
    // The old pages now belong to the context alone. With both lists empty, the next allocation
    // adds a page cut to the new geometry.
    s->firstPage = s->lastPage = nullptr;
    s->freeHead = s->freeTail = nullptr;
    pool->maxSize = s->maxBlockSize;
    // Started last: it takes the mutex held here and sees the final state.
    if (!QelThreadStart(thread))
    {
        // Nobody collects the old pages then: give them back here.
        CollectionThread(thread, context);
    }
    return true;
}

// Gives back each page without a block in use and returns how many there were. Two passes are
// needed: the free-list links lie inside the pages, so the list must be cleaned before the first
// page is freed.
uint32_t QelPoolAllocatorFreeUnusedPages(QelAllocator* pool)
{
    QelPoolAllocatorState* s = QelPoolAllocatorValidate_(pool);
    if (s == nullptr)
        return 0xFFFFFFFFu;
    QelMutexLocker lock(&s->mutex);
    // Drop the blocks of entirely free pages from the free list, in order.
    BlockHeader* head = nullptr;
    BlockHeader* tail = nullptr;
    for (BlockHeader* block = s->freeHead; block != nullptr;)
    {
        // Read before the link is cleared below.
        BlockHeader* next = Link(block);
        // Keeps the blocks of partly used pages. With two pages of 4 blocks, one of them having a
        // block in use, the list shrinks from 7 to 3 blocks and one page is freed.
        if (block->owner->freeCount < s->blocksPerPage)
        {
            Link(block) = nullptr;
            if (tail)
                Link(tail) = block;
            else
                head = block;
            tail = block;
        }
        block = next;
    }
    s->freeHead = head;
    s->freeTail = tail;

    uint32_t freed = 0;
    const uint64_t pageSize = PageSize(s);
    PoolPage* previous = nullptr;
    for (PoolPage* page = s->firstPage; page != nullptr;)
    {
        PoolPage* next = page->next;
        if (page->freeCount >= s->blocksPerPage)
        {
            if (previous)
                previous->next = next;
            else
                s->firstPage = next;
            // The last page can go too; the tail then falls back to the last page kept, or to null
            // when none is left.
            if (s->lastPage == page)
                s->lastPage = previous;
            FreePage(s, page, pageSize);
            ++freed;
        }
        else
        {
            previous = page;
        }
        page = next;
    }
    return freed;
}

uint32_t QelPoolAllocatorGetTotalPagesCount(QelAllocator* pool)
{
    QelPoolAllocatorState* s = QelPoolAllocatorValidate_(pool);
    if (s == nullptr)
        return 0xFFFFFFFFu;
    QelMutexLocker lock(&s->mutex);
    uint32_t n = 0;
    for (PoolPage* page = s->firstPage; page; page = page->next)
        ++n;
    return n;
}

// Counts the pages that FreeUnusedPages could give back at this moment.
uint32_t QelPoolAllocatorGetUnusedPagesCount(QelAllocator* pool)
{
    QelPoolAllocatorState* s = QelPoolAllocatorValidate_(pool);
    if (s == nullptr)
        return 0xFFFFFFFFu;
    QelMutexLocker lock(&s->mutex);
    uint32_t n = 0;
    for (PoolPage* page = s->firstPage; page; page = page->next)
        n += page->freeCount == s->blocksPerPage;
    return n;
}

// Walks the whole free list, so the cost grows with the number of free blocks while the mutex is
// held.
uint32_t QelPoolAllocatorGetFreeBlockCount(QelAllocator* pool)
{
    QelPoolAllocatorState* s = QelPoolAllocatorValidate_(pool);
    if (s == nullptr)
        return 0xFFFFFFFFu;
    QelMutexLocker lock(&s->mutex);
    uint32_t n = 0;
    for (BlockHeader* block = s->freeHead; block; block = Link(block))
        ++n;
    return n;
}

// Either pointer may be null. The values are read one after another without a lock, so they may
// not match each other while pools are working.
void QelPoolAllocatorGetStats(int32_t* pagesInUse, QelSizeT* bytesInUse)
{
    if (pagesInUse)
        *pagesInUse = static_cast<int32_t>(g_counters[QEL_POOL_STAT_PAGES_ALLOCATED].load() -
                                           g_counters[QEL_POOL_STAT_PAGES_FREED].load());
    if (bytesInUse)
        *bytesInUse = static_cast<QelSizeT>(g_memoryInUse.load());
}

uint64_t QelPoolAllocatorGetStatCounterForTesting(int index)
{
    return index >= 0 && index < QEL_POOL_STAT_COUNT ? g_counters[index].load() : 0;
}

void QelPoolAllocatorStatLog()
{
    char text[1024] = "";
    char piece[256];
    auto append = [&](const char* s)
    { std::strncat(text, s, sizeof text - std::strlen(text) - 1); };
    append("\nQEL Pool Allocator statistics\n");
    append("-------------------------------------------\n");
    // Prints 5 counters to a row, each row led by the index of its first counter: the 18 counters
    // make rows 0, 5, 10 and 15, the last with 3 values.
    for (int row = 0; row < QEL_POOL_STAT_COUNT; row += 5)
    {
        std::snprintf(piece, sizeof piece, "%3u : ", static_cast<unsigned>(row));
        append(piece);
        for (int i = row; i < row + 5 && i < QEL_POOL_STAT_COUNT; ++i)
        {
            std::snprintf(piece, sizeof piece, "%6u ", static_cast<unsigned>(g_counters[i].load()));
            append(piece);
        }
        append("\n");
    }
    QelPoolAllocatorLogBuf_(text);
}

void QelPoolAllocatorSetCollectionDelayForTesting(QelTime delay)
{
    g_collectionDelay.store(delay);
}
