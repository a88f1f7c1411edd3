// Pool allocator: geometry rules, FIFO reuse, pages, misuse reports, resize.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QelInit.h"
#include "QelLog.h"
#include "QelPoolAllocator.h"
#include "QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace
{
// A page allocator that tracks its blocks and can be told to fail.
struct PageAllocator
{
    // Has to stay the first member: Allocate and Deallocate receive the QelAllocator pointer and
    // cast it straight back to PageAllocator, which only works while both share one address.
    QelAllocator base;
    // Maps each page still handed out to the size it was requested with. The tests read page sizes
    // from it, and an empty map after a destruct shows that the pool returned all its pages.
    std::map<void*, size_t> live;
    // While true, Allocate returns null and records nothing; Deallocate ignores it, so pages can
    // still go back.
    bool fail = false;

    static void* Allocate(QelAllocator* a, size_t size)
    {
        auto* self = reinterpret_cast<PageAllocator*>(a);
        if (self->fail)
            return nullptr;
        void* p = std::malloc(size);
        self->live[p] = size;
        return p;
    }
    static void Deallocate(QelAllocator* a, void* p, size_t size)
    {
        auto* self = reinterpret_cast<PageAllocator*>(a);
        auto it = self->live.find(p);
        // The assertion returns from Deallocate on an unknown pointer, so the erase and the free
        // below never run on a block this allocator did not hand out.
        ASSERT_NE(it, self->live.end());
        // The pool must give a page back with the very size it asked for.
        EXPECT_EQ(it->second, size);
        self->live.erase(it);
        std::free(p);
    }
    // maxSize is the largest page the pool may request. The default sets no practical limit;
    // ConstructRefusesBadGeometry passes 144 to place the limit exactly on a page of four blocks.
    explicit PageAllocator(size_t maxSize = SIZE_MAX)
    {
        QelAllocatorConstruct(&base, Allocate, Deallocate, maxSize, nullptr);
    }
};

// Counters belong to the module, not to one pool, so the tests read a value first and then compare
// the difference.
uint64_t Stat(int i)
{
    return QelPoolAllocatorGetStatCounterForTesting(i);
}

// Brings up the Os module, the log capture and a tracking page allocator for each test. The pool
// record starts zeroed; each test constructs and destructs it itself, since TearDown does not.
class PoolAllocatorTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        // The delay is in nanoseconds. It is kept short because a second resize waits for the
        // collection of the first; TearDown puts 2 seconds back.
        QelPoolAllocatorSetCollectionDelayForTesting(1000000); // 1 ms
        category = QelLogGetCategoryByName("QelPoolAllocator");
        ASSERT_NE(category, QEL_LOG_CATEGORY_INVALID);
        // Built here rather than as a plain member, because it needs the log module running and
        // the category registered.
        capture.emplace("QelPoolAllocator",
                        std::vector<int>{QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_DEBUG});
    }
    void TearDown() override
    {
        // The capture goes before the Os module shuts down. Left to the fixture's destructor, it
        // would outlive the log it is attached to.
        capture.reset();
        QelPoolAllocatorSetCollectionDelayForTesting(2000000000);
        QelOsUninitialize();
    }
    // Searches from the newest line backwards and skips debug records, so a debug line written
    // after an error does not hide it. Gives an empty string when no error was captured.
    std::string LastError()
    {
        const std::vector<qeltest::LogLine> lines = capture->Lines();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->level == QEL_LOG_LEVEL_ERROR)
                return it->message;
        return "";
    }

    QelLogCategory category = 0;
    std::optional<qeltest::LogCapture> capture;
    PageAllocator pages;
    QelAllocator pool{};
};
} // namespace

// A block takes its size rounded up to 16 bytes plus a 16-byte header, and a page adds 16 bytes of
// its own. For 17 that is 32 + 16 = 48 per block and 4 * 48 + 16 = 208 per page; for 100 it is 112
// + 16 = 128 per block. A block size of 1 is raised to 8, which still takes 32 bytes.
TEST_F(PoolAllocatorTest, GeometryFollowsBlockSize)
{
    struct
    {
        QelUint block;
        size_t maxSize;
        size_t pageBytes; // for 4 blocks per page
    } cases[] = {{1, 8, 4 * 32 + 16},
                 {16, 16, 4 * 32 + 16},
                 {17, 17, 4 * 48 + 16},
                 {100, 100, 4 * 128 + 16}};
    for (const auto& c : cases)
    {
        ASSERT_EQ(
            QelPoolAllocatorConstruct(&pool, &pages.base, QelMallocAllocatorGet(), c.block, 4),
            &pool);
        EXPECT_EQ(QelAllocatorGetMaxSize(&pool), c.maxSize);
        EXPECT_EQ(QelPoolAllocatorGetTotalPagesCount(&pool), 0u); // pages come on demand
        void* a = QelAllocatorAllocate(&pool, c.maxSize);
        // A request of one byte still takes a whole block, so the distance from a to b is the full
        // block step.
        void* b = QelAllocatorAllocate(&pool, 1);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(pages.live.size(), 1u);
        EXPECT_EQ(pages.live.begin()->second, c.pageBytes) << c.block;
        // Taking the page's own 16 bytes off and dividing by the four blocks gives the step: (208
        // - 16) / 4 = 48 for block size 17.
        EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a),
                  static_cast<long>((c.pageBytes - 16) / 4));
        // Blocks sit at multiples of 16 from the page start, so user pointers are exactly as
        // aligned as the pages the page allocator returns.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16,
                  reinterpret_cast<uintptr_t>(pages.live.begin()->first) % 16);
        QelAllocatorDeallocate(&pool, a, c.maxSize);
        QelAllocatorDeallocate(&pool, b, 1);
        QelPoolAllocatorDestruct(&pool);
        EXPECT_TRUE(pages.live.empty());
    }
}

TEST_F(PoolAllocatorTest, ConstructRefusesBadGeometry)
{
    // Four blocks of 16 need 4 * 32 + 16 = 144 bytes, just the limit, so the first construct
    // passes. Five would need 176.
    PageAllocator small(4 * 32 + 16);
    ASSERT_EQ(QelPoolAllocatorConstruct(&pool, &small.base, QelMallocAllocatorGet(), 16, 4), &pool);
    QelPoolAllocatorDestruct(&pool);

    const uint64_t tooLarge = Stat(QEL_POOL_STAT_PAGE_TOO_LARGE);
    const uint64_t invalid = Stat(QEL_POOL_STAT_INVALID_CONSTRUCT_PARAMETERS);
    EXPECT_EQ(QelPoolAllocatorConstruct(&pool, &small.base, QelMallocAllocatorGet(), 16, 5),
              nullptr);
    EXPECT_EQ(LastError(), "Requested Page Is Too Large");
    // The size test comes first, even for a block size of 0.
    EXPECT_EQ(QelPoolAllocatorConstruct(&pool, &small.base, QelMallocAllocatorGet(), 0, 9),
              nullptr);
    EXPECT_EQ(Stat(QEL_POOL_STAT_PAGE_TOO_LARGE), tooLarge + 2);
    // With four blocks the page fits the limit, so the zero block size is now what gets refused;
    // the next call does the same with zero blocks per page.
    EXPECT_EQ(QelPoolAllocatorConstruct(&pool, &small.base, QelMallocAllocatorGet(), 0, 4),
              nullptr);
    EXPECT_EQ(QelPoolAllocatorConstruct(&pool, &small.base, QelMallocAllocatorGet(), 8, 0),
              nullptr);
    EXPECT_EQ(Stat(QEL_POOL_STAT_INVALID_CONSTRUCT_PARAMETERS), invalid + 2);
    EXPECT_EQ(LastError(), "Invalid Construct Parameters");
}

TEST_F(PoolAllocatorTest, BlocksComeBackFirstInFirstOutAndPagesGrow)
{
    // Size 24 is rounded to 32 and gets its header, so neighbouring blocks lie 48 bytes apart. The
    // offsets 48 and 96 further down follow from this.
    ASSERT_NE(QelPoolAllocatorConstruct(&pool, &pages.base, QelMallocAllocatorGet(), 24, 3),
              nullptr);
    std::vector<void*> b;
    for (int i = 0; i < 3; ++i)
        b.push_back(QelAllocatorAllocate(&pool, 24));
    EXPECT_EQ(QelPoolAllocatorGetTotalPagesCount(&pool), 1u);
    EXPECT_EQ(QelPoolAllocatorGetFreeBlockCount(&pool), 0u);
    EXPECT_LT(b[0], b[1]); // a new page hands out in address order
    EXPECT_LT(b[1], b[2]);
    // The first page is used up, so this call fetches a second one. b[3] is its first block and
    // the other two stay free.
    b.push_back(QelAllocatorAllocate(&pool, 24));
    EXPECT_EQ(QelPoolAllocatorGetTotalPagesCount(&pool), 2u);
    EXPECT_EQ(QelPoolAllocatorGetFreeBlockCount(&pool), 2u);

    // Freed blocks queue behind the new page's two free blocks, in order.
    QelAllocatorDeallocate(&pool, b[2], 24);
    QelAllocatorDeallocate(&pool, b[0], 24);
    void* n1 = QelAllocatorAllocate(&pool, 24);
    void* n2 = QelAllocatorAllocate(&pool, 24);
    EXPECT_EQ(static_cast<char*>(n1), static_cast<char*>(b[3]) + 48);
    EXPECT_EQ(static_cast<char*>(n2), static_cast<char*>(b[3]) + 96);
    // The freed blocks return in the order they were freed, b[2] before b[0], not by address and
    // not last freed first.
    EXPECT_EQ(QelAllocatorAllocate(&pool, 24), b[2]);
    EXPECT_EQ(QelAllocatorAllocate(&pool, 24), b[0]);
    EXPECT_EQ(QelPoolAllocatorGetTotalPagesCount(&pool), 2u);
    QelPoolAllocatorDestruct(&pool);
    EXPECT_TRUE(pages.live.empty());
}

TEST_F(PoolAllocatorTest, MisuseIsReportedAndLeavesThePoolIntact)
{
    ASSERT_NE(QelPoolAllocatorConstruct(&pool, &pages.base, QelMallocAllocatorGet(), 16, 2),
              nullptr);
    const uint64_t badSize = Stat(QEL_POOL_STAT_INVALID_ALLOCATION_SIZE);
    // One byte above the block size is refused outright; a request is never served from two
    // blocks.
    EXPECT_EQ(QelAllocatorAllocate(&pool, 17), nullptr);
    EXPECT_EQ(Stat(QEL_POOL_STAT_INVALID_ALLOCATION_SIZE), badSize + 1);
    EXPECT_EQ(LastError(), "Invalid Allocation Size");
    // The newest captured line has to be the error itself, and it carries the name of the function
    // that counts the event, not that of the allocation call.
    EXPECT_EQ(capture->Lines().back().function, "QelPoolAllocatorStatAdd_");

    void* a = QelAllocatorAllocate(&pool, 16);
    ASSERT_NE(a, nullptr);
    const uint64_t freed = Stat(QEL_POOL_STAT_BLOCKS_DEALLOCATED);
    const uint64_t twice = Stat(QEL_POOL_STAT_ALREADY_DEALLOCATED);
    QelAllocatorDeallocate(&pool, a, 16);
    EXPECT_EQ(QelPoolAllocatorGetFreeBlockCount(&pool), 2u);
    // A second free is counted and logged, but must not queue the block again: queued twice, it
    // would later be handed to two callers at once.
    QelAllocatorDeallocate(&pool, a, 16);
    EXPECT_EQ(Stat(QEL_POOL_STAT_ALREADY_DEALLOCATED), twice + 1);
    EXPECT_EQ(LastError(), "Block is already deallocated");
    EXPECT_EQ(QelPoolAllocatorGetFreeBlockCount(&pool), 2u); // lists unchanged
    EXPECT_EQ(Stat(QEL_POOL_STAT_BLOCKS_DEALLOCATED), freed + 1);

    const size_t records = capture->Lines().size();
    QelAllocatorDeallocate(&pool, nullptr, 16); // nothing, counted nowhere
    EXPECT_EQ(capture->Lines().size(), records);

    // Memory that never came from a pool has no owner page in its header.
    alignas(16) char foreign[64] = {};
    const uint64_t badPointer = Stat(QEL_POOL_STAT_INVALID_USER_POINTER);
    // Passing foreign + 16 leaves 16 zeroed bytes of the array in front of the pointer, so the
    // header the pool looks at lies inside the array.
    QelAllocatorDeallocate(&pool, foreign + 16, 16);
    EXPECT_EQ(Stat(QEL_POOL_STAT_INVALID_USER_POINTER), badPointer + 1);
    EXPECT_EQ(LastError(), "Invalid user pointer");
    EXPECT_EQ(QelPoolAllocatorGetFreeBlockCount(&pool), 2u);

    // A failing page allocator reports both failures.
    void* c = QelAllocatorAllocate(&pool, 16);
    // c and d use up both blocks of the only page. Without that, the next allocation would take a
    // free block and never reach the failing page allocator.
    void* d = QelAllocatorAllocate(&pool, 16);
    pages.fail = true;
    EXPECT_EQ(QelAllocatorAllocate(&pool, 16), nullptr);
    const std::vector<qeltest::LogLine> lines = capture->Lines();
    ASSERT_GE(lines.size(), 2u);
    // The page failure is logged first and the block failure it causes second, so the older record
    // is the one before last. Both texts are matched letter for letter.
    EXPECT_EQ(lines[lines.size() - 2].message, "Page allocation falied");
    EXPECT_EQ(LastError(), "Block allocation falied");
    pages.fail = false;
    QelAllocatorDeallocate(&pool, c, 16);
    QelAllocatorDeallocate(&pool, d, 16);

    // A record without pool state fails validation.
    QelAllocator empty{};
    // All bits set is the error value; a pool with nothing free would answer 0, so callers can
    // tell the two apart.
    EXPECT_EQ(QelPoolAllocatorGetFreeBlockCount(&empty), 0xFFFFFFFFu);
    EXPECT_EQ(LastError(), "Null Pool Allocator Pointer");
    QelPoolAllocatorDestruct(&pool);
}

TEST_F(PoolAllocatorTest, FreeUnusedPagesAndStatistics)
{
    int32_t pagesBefore;
    QelSizeT bytesBefore;
    // These totals take no pool argument and cover the whole module, so the test works with
    // differences from this starting point.
    QelPoolAllocatorGetStats(&pagesBefore, &bytesBefore);

    ASSERT_NE(QelPoolAllocatorConstruct(&pool, &pages.base, QelMallocAllocatorGet(), 8, 2),
              nullptr);
    std::vector<void*> b;
    // Two blocks fit a page, so five allocations give the pages (b[0], b[1]), (b[2], b[3]) and
    // (b[4], spare).
    for (int i = 0; i < 5; ++i)
        b.push_back(QelAllocatorAllocate(&pool, 8));
    EXPECT_EQ(QelPoolAllocatorGetTotalPagesCount(&pool), 3u);
    int32_t pagesNow;
    QelSizeT bytesNow;
    QelPoolAllocatorGetStats(&pagesNow, &bytesNow);
    EXPECT_EQ(pagesNow - pagesBefore, 3);
    // Each page is 2 * 32 + 16 = 80 bytes, 240 for the three.
    EXPECT_EQ(bytesNow - bytesBefore, 3u * (2 * 32 + 16));

    // Free the whole first page and one block of the second.
    QelAllocatorDeallocate(&pool, b[0], 8);
    QelAllocatorDeallocate(&pool, b[2], 8);
    // The free queue now reads spare, b[0], b[2], b[1]. Dropping the first page has to take its
    // two blocks out of the middle and leave spare, b[2] in that order, which is why the next
    // allocation must be the spare.
    QelAllocatorDeallocate(&pool, b[1], 8);
    EXPECT_EQ(QelPoolAllocatorGetUnusedPagesCount(&pool), 1u);
    EXPECT_EQ(QelPoolAllocatorFreeUnusedPages(&pool), 1u);
    EXPECT_EQ(QelPoolAllocatorGetTotalPagesCount(&pool), 2u);
    EXPECT_EQ(QelPoolAllocatorGetFreeBlockCount(&pool), 2u); // b[2]'s and the third page's spare
    void* spare = QelAllocatorAllocate(&pool, 8);
    EXPECT_EQ(spare, static_cast<char*>(b[4]) + 32);

    for (void* p : {b[3], b[4], spare})
        QelAllocatorDeallocate(&pool, p, 8);
    // b[2] is still free from before, so these three frees complete both remaining pages.
    EXPECT_EQ(QelPoolAllocatorFreeUnusedPages(&pool), 2u);
    EXPECT_EQ(QelPoolAllocatorGetTotalPagesCount(&pool), 0u);
    EXPECT_EQ(QelPoolAllocatorGetFreeBlockCount(&pool), 0u);
    EXPECT_TRUE(pages.live.empty());
    // A pool with no pages left stays usable and fetches a new page on the next request.
    void* fresh = QelAllocatorAllocate(&pool, 8);
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(QelPoolAllocatorGetTotalPagesCount(&pool), 1u);
    QelAllocatorDeallocate(&pool, fresh, 8);
    QelPoolAllocatorDestruct(&pool);
    QelPoolAllocatorGetStats(&pagesNow, &bytesNow);
    EXPECT_EQ(pagesNow, pagesBefore);
    EXPECT_EQ(bytesNow, bytesBefore);

    capture->Clear();
    QelPoolAllocatorStatLog();
    // The whole table arrives as one record with line breaks inside, not as one record per row.
    ASSERT_EQ(capture->Lines().size(), 1u);
    const qeltest::LogLine line = capture->Lines()[0];
    EXPECT_EQ(line.function, "QelPoolAllocatorLogBuf_");
    EXPECT_EQ(line.level, QEL_LOG_LEVEL_DEBUG);
    const std::string& text = line.message;
    // rfind with start position 0 can only match at the beginning, so this tests for a prefix.
    EXPECT_EQ(
        text.rfind("\nQEL Pool Allocator statistics\n" + std::string(43, '-') + "\n  0 : ", 0), 0u);
    std::vector<std::string> rows;
    // Starts at the line break that ends the dashes and cuts out the text between one break and
    // the next. The loop ends at the final line break, where at + 1 equals the text size, so it
    // relies on the message ending in one.
    for (size_t at = text.find("\n", 1 + text.find("---")); at + 1 < text.size();
         at = text.find('\n', at + 1))
        rows.push_back(text.substr(at + 1, text.find('\n', at + 1) - at - 1));
    // Five counters of seven characters follow a six-character label, so the rows start at 0, 5,
    // 10 and 15. The last row holds three, 18 counters in all.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].substr(0, 6), " 15 : ");
    EXPECT_EQ(rows[3].size(), 6u + 3 * 7);
    EXPECT_EQ(rows[0].size(), 6u + 5 * 7);
}

TEST_F(PoolAllocatorTest, ResizeIsRefusedWhileBlocksAreInUse)
{
    ASSERT_NE(QelPoolAllocatorConstruct(&pool, &pages.base, QelMallocAllocatorGet(), 16, 4),
              nullptr);
    void* a = QelAllocatorAllocate(&pool, 16);
    // One block in use is enough to refuse, and the maximum size stays at 16.
    EXPECT_FALSE(QelPoolAllocatorResize(&pool, 64, 2));
    EXPECT_EQ(LastError().rfind("Resize refused", 0), 0u);
    EXPECT_EQ(QelAllocatorGetMaxSize(&pool), 16u);
    // The old block goes back soundly and the pool still works.
    QelAllocatorDeallocate(&pool, a, 16);
    // All four blocks are free again, so the refused resize kept the page and its lists.
    EXPECT_EQ(QelPoolAllocatorGetFreeBlockCount(&pool), 4u);

    // No block is in use any more, so this refusal comes from the block size of 0 alone.
    EXPECT_FALSE(QelPoolAllocatorResize(&pool, 0, 2));
    EXPECT_TRUE(QelPoolAllocatorResize(&pool, 64, 2));
    EXPECT_EQ(QelAllocatorGetMaxSize(&pool), 64u);
    // The pages of the old geometry no longer count towards the pool once it is resized.
    EXPECT_EQ(QelPoolAllocatorGetTotalPagesCount(&pool), 0u);
    void* big = QelAllocatorAllocate(&pool, 64);
    ASSERT_NE(big, nullptr);
    // A second resize waits for the first collection; both old geometries'
    // pages end up freed.
    QelAllocatorDeallocate(&pool, big, 64);
    EXPECT_TRUE(QelPoolAllocatorResize(&pool, 8, 8));
    QelPoolAllocatorDestruct(&pool);
    EXPECT_TRUE(pages.live.empty());
}

// Four threads each hold eight blocks at a time and tag every block with its thread and index. Had
// two threads been given the same block, one would overwrite the other's tag and the check after
// the eight writes would see it.
TEST_F(PoolAllocatorTest, ConcurrentAllocationKeepsEveryBlockDistinct)
{
    ASSERT_NE(QelPoolAllocatorConstruct(&pool, &pages.base, QelMallocAllocatorGet(), 32, 16),
              nullptr);
    const uint64_t before = Stat(QEL_POOL_STAT_BLOCKS_ALLOCATED);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [this, t]
            {
                // Local to the thread, so position i in it always matches the tag t * 1000 + i.
                std::vector<void*> mine;
                for (int round = 0; round < 200; ++round)
                {
                    for (int i = 0; i < 8; ++i)
                    {
                        auto* p = static_cast<int*>(QelAllocatorAllocate(&pool, 32));
                        ASSERT_NE(p, nullptr);
                        *p = t * 1000 + i;
                        mine.push_back(p);
                    }
                    for (size_t i = 0; i < mine.size(); ++i)
                        ASSERT_EQ(*static_cast<int*>(mine[i]), t * 1000 + static_cast<int>(i));
                    for (void* p : mine)
                        QelAllocatorDeallocate(&pool, p, 32);
                    mine.clear();
                }
            });
    for (auto& th : threads)
        th.join();
    // Exact, not a lower bound: 4 * 200 * 8 = 6400 allocations, so an update lost between threads
    // shows.
    EXPECT_EQ(Stat(QEL_POOL_STAT_BLOCKS_ALLOCATED), before + 4 * 200 * 8);
    // How many pages were fetched depends on how the threads interleave, so the check only demands
    // that every block of every page is free again.
    EXPECT_EQ(QelPoolAllocatorGetFreeBlockCount(&pool),
              QelPoolAllocatorGetTotalPagesCount(&pool) * 16);
    QelPoolAllocatorDestruct(&pool);
}

// Stands outside the fixture because it takes the pool module down and up by itself while the rest
// of Os keeps running.
TEST(PoolAllocatorModule, OperationsOutsideTheModuleWindowFail)
{
    ASSERT_TRUE(QelOsInitialize());
    EXPECT_FALSE(QelPoolAllocatorInitialize()); // the Os table already ran it
    EXPECT_GE(QelPoolAllocatorGetStatCounterForTesting(QEL_POOL_STAT_ALREADY_INITIALIZED), 1u);
    QelPoolAllocatorUninitialize();
    PageAllocator pages;
    QelAllocator pool{};
    EXPECT_EQ(QelPoolAllocatorConstruct(&pool, &pages.base, QelMallocAllocatorGet(), 8, 8),
              nullptr);
    EXPECT_FALSE(QelPoolAllocatorResize(&pool, 8, 8));
    // Brings the module back before QelOsUninitialize, which then finds it initialised as usual.
    ASSERT_TRUE(QelPoolAllocatorInitialize());
    // Initialising clears the counters.
    EXPECT_EQ(QelPoolAllocatorGetStatCounterForTesting(QEL_POOL_STAT_NOT_INITIALIZED), 0u);
    QelOsUninitialize();
}
