// Shared and weak pointers: counts, expiry, locking, conversions and races.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "QelSharedPtr.h"
#include "QelSharedPtrT.h"

namespace
{
// Atomic because the race test can destroy the object on any of its threads.
std::atomic<int> g_destroyed{0};
}

struct QelTestCounted
{
    int value;
};
// Called by the generated deleter when the last owner lets go. It only counts; the memory is given
// back separately through the allocator.
inline void QelTestCountedDestruct(QelTestCounted*)
{
    g_destroyed.fetch_add(1);
}

QEL_SHARED_PTR_DECLARE(QelTestCounted)
QEL_SHARED_PTR_DEFINE(QelTestCounted)

namespace
{
typedef QelSharedPtr_QelTestCounted Sp;
typedef QelWeakPtr_QelTestCounted Wp;

struct CountingAllocator
{
    // Has to be the first member, since the callbacks cast a pointer to it back to the whole
    // struct.
    QelAllocator base;
    // Counts objects and count blocks alike, from several threads at once in the race test.
    std::atomic<long> live{0};
    bool fail = false;
    static void* Allocate(QelAllocator* a, size_t size)
    {
        auto* self = reinterpret_cast<CountingAllocator*>(a);
        if (self->fail)
            return nullptr;
        self->live.fetch_add(1);
        return std::malloc(size);
    }
    static void Deallocate(QelAllocator* a, void* p, size_t)
    {
        reinterpret_cast<CountingAllocator*>(a)->live.fetch_sub(1);
        std::free(p);
    }
    CountingAllocator() { QelAllocatorConstruct(&base, Allocate, Deallocate, SIZE_MAX, nullptr); }
};

class SharedPtrTest : public ::testing::Test
{
  protected:
    // The counter is global and would otherwise carry over from the test before.
    void SetUp() override { g_destroyed = 0; }
    void TearDown() override { EXPECT_EQ(alloc.live.load(), 0); }
    QelTestCounted* NewObject(int value)
    {
        // The object must come from the allocator that is later handed to Construct, because the
        // last release returns the memory there.
        auto* o =
            static_cast<QelTestCounted*>(QelAllocatorAllocate(&alloc.base, sizeof(QelTestCounted)));
        o->value = value;
        return o;
    }
    CountingAllocator alloc;
};
} // namespace

TEST_F(SharedPtrTest, CountsCopiesAndRelease)
{
    Sp a, b, empty;
    QelSharedPtr_QelTestCountedConstructDefault(&empty);
    EXPECT_EQ(QelSharedPtr_QelTestCountedUseCount(&empty), 0);
    // Unique means a count of exactly 1, so an empty pointer with its count of 0 is not unique.
    EXPECT_FALSE(QelSharedPtr_QelTestCountedUnique(&empty));
    QelSharedPtr_QelTestCountedDestruct(&empty); // nothing

    ASSERT_EQ(QelSharedPtr_QelTestCountedConstruct(&a, NewObject(7), &alloc.base), &a);
    EXPECT_EQ(QelSharedPtr_QelTestCountedUseCount(&a), 1);
    EXPECT_TRUE(QelSharedPtr_QelTestCountedUnique(&a));
    QelSharedPtr_QelTestCountedConstructCopy(&b, &a);
    EXPECT_EQ(QelSharedPtr_QelTestCountedUseCount(&a), 2);
    EXPECT_FALSE(QelSharedPtr_QelTestCountedUnique(&a));
    EXPECT_TRUE(QelSharedPtr_QelTestCountedEqual(&a, &b));
    EXPECT_EQ(QelSharedPtr_QelTestCountedGet(&b)->value, 7);

    // Same block: no count changes on Assign or Swap.
    QelSharedPtr_QelTestCountedAssign(&b, &a);
    EXPECT_EQ(QelSharedPtr_QelTestCountedUseCount(&a), 2);
    QelSharedPtr_QelTestCountedSwap(&a, &b);
    EXPECT_EQ(QelSharedPtr_QelTestCountedUseCount(&a), 2);

    Sp c;
    QelSharedPtr_QelTestCountedConstruct(&c, NewObject(8), &alloc.base);
    QelSharedPtr_QelTestCountedAssign(&b, &c); // b leaves a's block
    EXPECT_EQ(QelSharedPtr_QelTestCountedUseCount(&a), 1);
    EXPECT_EQ(QelSharedPtr_QelTestCountedUseCount(&c), 2);
    // The order of two blocks can't be predicted, but exactly one direction may hold.
    EXPECT_TRUE(QelSharedPtr_QelTestCountedLess(&a, &c) != QelSharedPtr_QelTestCountedLess(&c, &a));

    QelSharedPtr_QelTestCountedReset(&a);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(a.ref, nullptr);
    // c still owns object 8, so this release only lowers its count from 2 to 1.
    QelSharedPtr_QelTestCountedDestruct(&b);
    EXPECT_EQ(g_destroyed, 1);
    // c is now the last owner, so lowering the count directly destroys the object.
    QelSharedPtr_QelTestCountedDecUseCount_(&c);
    EXPECT_EQ(g_destroyed, 2);

    // Without a count block the object stays the caller's.
    QelTestCounted* o = NewObject(9);
    // Set only after the object exists, so it is the count block whose allocation fails.
    alloc.fail = true;
    EXPECT_EQ(QelSharedPtr_QelTestCountedConstruct(&a, o, &alloc.base), nullptr);
    alloc.fail = false;
    // Construct took no ownership, so the caller returns the memory, or TearDown would find a live
    // block.
    QelAllocatorDeallocate(&alloc.base, o, sizeof *o);
}

TEST_F(SharedPtrTest, WeakPointersExpireAndLock)
{
    Sp a;
    Wp w, w2;
    QelSharedPtr_QelTestCountedConstruct(&a, NewObject(1), &alloc.base);
    QelWeakPtr_QelTestCountedConstructFromSharedPtr(&w, &a);
    QelWeakPtr_QelTestCountedConstructCopy(&w2, &w);
    // The two weak pointers hold one each, and the shared owners hold one together, however many
    // they are. That share keeps the block alive while the object exists.
    EXPECT_EQ(a.ref->weakCount, 3);
    EXPECT_EQ(QelWeakPtr_QelTestCountedUseCount(&w), 1);
    EXPECT_FALSE(QelWeakPtr_QelTestCountedExpired(&w));

    Sp locked;
    ASSERT_EQ(QelSharedPtr_QelTestCountedConstructFromWeakPtr(&locked, &w), &locked);
    EXPECT_EQ(QelSharedPtr_QelTestCountedUseCount(&a), 2);
    QelSharedPtr_QelTestCountedDestruct(&locked);

    // The last shared release deletes the object and keeps the block.
    const long blocks = alloc.live;
    QelSharedPtr_QelTestCountedDestruct(&a);
    EXPECT_EQ(g_destroyed, 1);
    // Two blocks were live, the object and its count block; the object's is gone.
    EXPECT_EQ(alloc.live, blocks - 1);
    EXPECT_TRUE(QelWeakPtr_QelTestCountedExpired(&w));
    // With a use count of 0 the lock fails and leaves the target empty rather than reviving the
    // object.
    EXPECT_EQ(QelSharedPtr_QelTestCountedConstructFromWeakPtr(&locked, &w), nullptr);
    EXPECT_EQ(locked.ref, nullptr);
    EXPECT_FALSE(QelSharedPtr_QelTestCountedIncUseCountConditional_(&locked));

    // The weak count has gone from 3 to 2 with the last shared owner and now drops to 1, so w
    // still keeps the block.
    QelWeakPtr_QelTestCountedDestruct(&w2);
    EXPECT_EQ(alloc.live, blocks - 1);
    QelWeakPtr_QelTestCountedReset(&w); // the last weak release frees the block
    EXPECT_EQ(alloc.live, 0);
    EXPECT_TRUE(QelWeakPtr_QelTestCountedExpired(&w));
    EXPECT_EQ(QelWeakPtr_QelTestCountedUseCount(&w), 0);
}

TEST_F(SharedPtrTest, WeakAssignAndUntypedConversions)
{
    Sp a, b;
    QelSharedPtr_QelTestCountedConstruct(&a, NewObject(1), &alloc.base);
    QelSharedPtr_QelTestCountedConstruct(&b, NewObject(2), &alloc.base);
    Wp w;
    QelWeakPtr_QelTestCountedConstructDefault(&w);
    QelWeakPtr_QelTestCountedAssignFromSharedPtr(&w, &a);
    // One for the shared owners and one for w.
    EXPECT_EQ(a.ref->weakCount, 2);
    QelWeakPtr_QelTestCountedAssignFromSharedPtr(&w, &a); // same block: no change
    EXPECT_EQ(a.ref->weakCount, 2);
    // Moving w to another block gives up its share in a's and takes one in b's.
    QelWeakPtr_QelTestCountedAssignFromSharedPtr(&w, &b);
    EXPECT_EQ(a.ref->weakCount, 1);
    EXPECT_EQ(b.ref->weakCount, 2);

    QelSharedPtr_void v;
    QelSharedPtr_QelTestCounted__voidConstructFromOtherSharedPtr(&v, &a);
    EXPECT_EQ(QelSharedPtr_QelTestCountedUseCount(&a), 2);
    QelWeakPtr_void wv;
    QelWeakPtr_QelTestCounted__voidConstructFromOtherWeakPtr(&wv, &w);
    Sp back;
    // wv was made from w, which follows b by now, so the lock leads to object 2.
    ASSERT_NE(QelSharedPtr_void__QelTestCountedConstructFromOtherWeakPtr(&back, &wv), nullptr);
    EXPECT_EQ(QelSharedPtr_QelTestCountedGet(&back)->value, 2);
    QelSharedPtr_QelTestCountedDestruct(&back);

    // The untyped copy keeps the typed deleter: the object dies with the last owner.
    QelSharedPtr_QelTestCountedDestruct(&a);
    EXPECT_EQ(g_destroyed, 0);
    QelSharedPtr_voidDestruct(&v);
    EXPECT_EQ(g_destroyed, 1);

    // back was released above, so b is the last shared owner; w and wv don't keep the object
    // alive.
    QelSharedPtr_QelTestCountedDestruct(&b);
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_TRUE(QelWeakPtr_voidExpired(&wv));
    QelWeakPtr_voidDestruct(&wv);
    QelWeakPtr_QelTestCountedDestruct(&w);
}

// Many threads copy, lock and release while the owner lets go: the object is
// deleted exactly once and no lock ever sees a deleted object.
TEST_F(SharedPtrTest, LockRacesDeleteExactlyOnce)
{
    // The outcome depends on thread timing, so the race is repeated to meet more interleavings.
    for (int round = 0; round < 50; ++round)
    {
        g_destroyed = 0;
        Sp owner;
        QelSharedPtr_QelTestCountedConstruct(&owner, NewObject(42), &alloc.base);
        Wp weak;
        QelWeakPtr_QelTestCountedConstructFromSharedPtr(&weak, &owner);
        // Holds the threads until all are created, so that their work overlaps with the owner's
        // release.
        std::atomic<bool> go{false};
        std::atomic<int> lockedOk{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
        {
            // Both pointers are counted here, while owner is certainly alive. The lambda then
            // takes them as plain bytes, which changes no count, so the thread inherits these
            // shares and must release them; this loop must not.
            Wp mine;
            QelWeakPtr_QelTestCountedConstructCopy(&mine, &weak);
            Sp shared;
            QelSharedPtr_QelTestCountedConstructCopy(&shared, &owner);
            threads.emplace_back(
                [&go, &lockedOk, mine, shared]() mutable
                {
                    while (!go)
                    {
                    }
                    for (int i = 0; i < 200; ++i)
                    {
                        Sp s;
                        // Has to succeed while this thread still holds shared. Afterwards it may
                        // fail, once the owner and the other threads have let go.
                        if (QelSharedPtr_QelTestCountedConstructFromWeakPtr(&s, &mine))
                        {
                            if (s.object->value == 42)
                                lockedOk.fetch_add(1, std::memory_order_relaxed);
                            Sp copy;
                            QelSharedPtr_QelTestCountedConstructCopy(&copy, &s);
                            QelSharedPtr_QelTestCountedDestruct(&copy);
                            QelSharedPtr_QelTestCountedDestruct(&s);
                        }
                        // Iterations 0 to 100 run with the object held, so each thread gets at
                        // least 101 locks before the object can vanish under it.
                        if (i == 100)
                            QelSharedPtr_QelTestCountedReset(&shared);
                    }
                    // shared is already empty after the reset, so this releases nothing more.
                    QelSharedPtr_QelTestCountedDestruct(&shared);
                    QelWeakPtr_QelTestCountedDestruct(&mine);
                });
        }
        go = true;
        QelSharedPtr_QelTestCountedReset(&owner);
        for (auto& th : threads)
            th.join();
        // Read after the joins, when no thread can still hold or release a share.
        EXPECT_EQ(g_destroyed, 1);
        EXPECT_GT(lockedOk, 0);
        EXPECT_TRUE(QelWeakPtr_QelTestCountedExpired(&weak));
        QelWeakPtr_QelTestCountedDestruct(&weak);
    }
}

TEST(SharedPtrDeathTest, ReleasingBelowZeroStopsTheProcess)
{
    // The use count is already 0, so one more release would make it -1. EXPECT_DEATH runs the call
    // in a child process and looks for the message in its error output.
    QelSharedPtrRefCount ref = {0, 1};
    EXPECT_DEATH(QelSharedPtrRefCountDecUseCount(&ref), "newVal >= 0");
}
