#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "QelAllocator.h"
#include "QelLog.h"
#include "QelMemory.h"
#include "QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace
{

// An underlying allocator that hands out blocks at a chosen misalignment
// inside a buffer and records what it is given back.
struct PlacedAllocator
{
    QelAllocator base;
    alignas(256) uint8_t buffer[4096];
    size_t nextOffset = 0; // where the next block starts inside buffer
    bool fail = false;
    void* lastBlock = nullptr;
    size_t lastSize = 0;
    void* freedBlock = nullptr;
    size_t freedSize = 0;
    int allocations = 0;
};

void* PlacedAllocate(QelAllocator* base, size_t size)
{
    auto* a = reinterpret_cast<PlacedAllocator*>(base);
    ++a->allocations;
    if (a->fail || a->nextOffset + size > sizeof(a->buffer))
    {
        return nullptr;
    }
    a->lastBlock = a->buffer + a->nextOffset;
    a->lastSize = size;
    return a->lastBlock;
}

void PlacedDeallocate(QelAllocator* base, void* block, size_t size)
{
    auto* a = reinterpret_cast<PlacedAllocator*>(base);
    a->freedBlock = block;
    a->freedSize = size;
}

struct AlignedCase
{
    uint8_t requested;
    uint8_t alignment;
};

class AlignedAllocatorLayout : public ::testing::TestWithParam<AlignedCase>
{
};

TEST_P(AlignedAllocatorLayout, OffsetIsNeverZeroAndDistanceIsOffsetPlusEight)
{
    PlacedAllocator under;
    QelAllocatorConstruct(&under.base, PlacedAllocate, PlacedDeallocate, SIZE_MAX, nullptr);
    QelAlignedAllocator aligned;
    ASSERT_EQ(&aligned, QelAlignedAllocatorConstruct(&aligned, GetParam().requested, &under.base));
    const size_t a = GetParam().alignment;
    EXPECT_EQ(a, QelAlignedAllocatorGetAlignment(&aligned));
    EXPECT_EQ(SIZE_MAX - a, QelAlignedAllocatorGetMaxSize(&aligned));
    EXPECT_EQ(SIZE_MAX, QelAllocatorGetMaxSize(QelAlignedAllocatorGetBase(&aligned)));
    EXPECT_EQ(&under.base, QelAlignedAllocatorGetAllocator(&aligned));

    // Start the underlying block at every residue, so that p + 8 is already
    // aligned in one of the rounds.
    for (size_t start = 0; start < 2 * a + 8; ++start)
    {
        under.nextOffset = start;
        const size_t size = 37;
        auto* q =
            static_cast<uint8_t*>(QelAllocatorAllocate(QelAlignedAllocatorGetBase(&aligned), size));
        ASSERT_NE(nullptr, q);
        auto* p = static_cast<uint8_t*>(under.lastBlock);
        EXPECT_EQ(size + a + 8, under.lastSize);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(q) % a) << "start " << start;
        const size_t offset = static_cast<size_t>(q - p) - 8;
        EXPECT_GE(offset, 1u) << "start " << start;
        EXPECT_LE(offset, a) << "start " << start;
        if ((reinterpret_cast<uintptr_t>(p) + 8) % a == 0)
        {
            EXPECT_EQ(a, offset) << "a full step when p + 8 is aligned";
        }
        uint64_t stored;
        memcpy(&stored, q - 8, sizeof(stored));
        EXPECT_EQ(offset + 8, stored);
        EXPECT_LE(q + size, p + under.lastSize); // the block fits in the underlying one
        memset(q, 0xab, size);

        QelAllocatorDeallocate(QelAlignedAllocatorGetBase(&aligned), q, size);
        EXPECT_EQ(p, under.freedBlock);
        EXPECT_EQ(size + a + 8, under.freedSize);
    }

    QelAlignedAllocator copy;
    QelAlignedAllocatorConstructCopy(&copy, &aligned);
    EXPECT_EQ(a, QelAlignedAllocatorGetAlignment(&copy));
    EXPECT_EQ(&under.base, QelAlignedAllocatorGetAllocator(&copy));
    QelAlignedAllocatorDestruct(&copy);
    QelAlignedAllocatorDestruct(&aligned);
    EXPECT_EQ(nullptr, QelAlignedAllocatorGetAllocator(&aligned));
}

INSTANTIATE_TEST_SUITE_P(Alignments, AlignedAllocatorLayout,
                         ::testing::Values(AlignedCase{0, 16}, AlignedCase{1, 1}, AlignedCase{2, 2},
                                           AlignedCase{4, 4}, AlignedCase{8, 8},
                                           AlignedCase{16, 16}, AlignedCase{32, 32},
                                           AlignedCase{64, 64}, AlignedCase{128, 128}),
                         [](const ::testing::TestParamInfo<AlignedCase>& info)
                         {
                             return "Requested" + std::to_string(info.param.requested) + "Gives" +
                                    std::to_string(info.param.alignment);
                         });

TEST(AlignedAllocator, FailsExactlyWhenTheUnderlyingAllocationFails)
{
    PlacedAllocator under;
    QelAllocatorConstruct(&under.base, PlacedAllocate, PlacedDeallocate, SIZE_MAX, nullptr);
    QelAlignedAllocator aligned;
    QelAlignedAllocatorConstruct(&aligned, 16, &under.base);
    under.fail = true;
    EXPECT_EQ(nullptr, QelAllocatorAllocate(QelAlignedAllocatorGetBase(&aligned), 10));
    EXPECT_EQ(1, under.allocations);
}

TEST(AlignedAllocator, RequestsThatWouldWrapAroundAreRefused)
{
    PlacedAllocator under;
    QelAllocatorConstruct(&under.base, PlacedAllocate, PlacedDeallocate, SIZE_MAX, nullptr);
    QelAlignedAllocator aligned;
    QelAlignedAllocatorConstruct(&aligned, 16, &under.base);
    // size + 16 + 8 would wrap to a few bytes and the block would overrun them.
    for (size_t size :
         {SIZE_MAX, SIZE_MAX - 16, SIZE_MAX - 23, QelAlignedAllocatorGetMaxSize(&aligned)})
    {
        EXPECT_EQ(nullptr, QelAllocatorAllocate(QelAlignedAllocatorGetBase(&aligned), size));
    }
    EXPECT_EQ(0, under.allocations);
}

TEST(AlignedAllocator, CarvesRealBlocksFromTheMallocAllocator)
{
    ASSERT_TRUE(QelMallocAllocatorInitialize());
    QelAlignedAllocator aligned;
    QelAlignedAllocatorConstruct(&aligned, 64, QelMallocAllocatorGet());
    std::vector<void*> blocks;
    for (size_t size = 1; size < 2000; size += 97)
    {
        void* q = QelAllocatorAllocate(QelAlignedAllocatorGetBase(&aligned), size);
        ASSERT_NE(nullptr, q);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(q) % 64);
        memset(q, 1, size); // ASan checks that the whole block is ours
        blocks.push_back(q);
    }
    size_t size = 1;
    for (void* q : blocks)
    {
        QelAllocatorDeallocate(QelAlignedAllocatorGetBase(&aligned), q, size);
        size += 97;
    }
    QelAlignedAllocatorDestruct(&aligned);
    QelMallocAllocatorUninitialize();
}

TEST(Allocator, RecordConstructAndDestruct)
{
    QelAllocator allocator;
    int userData = 0;
    QelAllocatorConstruct(&allocator, PlacedAllocate, PlacedDeallocate, 1234, &userData);
    EXPECT_EQ(1234u, QelAllocatorGetMaxSize(&allocator));
    EXPECT_EQ(&userData, QelAllocatorGetUserData(&allocator));
    QelAllocatorDestruct(&allocator);
    EXPECT_EQ(nullptr, allocator.allocate);
    EXPECT_EQ(nullptr, allocator.deallocate);
    EXPECT_EQ(0u, allocator.maxSize);
    EXPECT_EQ(nullptr, allocator.userData);
}

// ---------------------------------------------------------------- malloc allocator

TEST(MallocAllocator, InstanceIsFilledFromFirstInitialiseToLastUninitialise)
{
    if (QelMallocAllocatorGet()->allocate != nullptr)
    {
        GTEST_SKIP() << "the malloc allocator is held elsewhere in this process";
    }
    EXPECT_EQ(QelMallocAllocatorGet(), QelMallocAllocatorGetDefault());
    ASSERT_TRUE(QelMallocAllocatorInitialize());
    ASSERT_TRUE(QelMallocAllocatorInitialize());
    QelAllocator* a = QelMallocAllocatorGet();
    EXPECT_EQ(SIZE_MAX, QelAllocatorGetMaxSize(a));
    EXPECT_EQ(nullptr, QelAllocatorGetUserData(a));
    QelMallocAllocatorUninitialize();
    ASSERT_NE(nullptr, a->allocate); // one initialisation is still held
    void* block = QelAllocatorAllocate(a, 100);
    ASSERT_NE(nullptr, block);
    QelAllocatorDeallocate(a, block, 100);
    QelMallocAllocatorUninitialize();
    EXPECT_EQ(nullptr, a->allocate);
}

TEST(MallocAllocatorDeathTest, UnbalancedUninitialiseStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (QelMallocAllocatorGet()->allocate != nullptr)
    {
        GTEST_SKIP() << "the malloc allocator is held elsewhere in this process";
    }
    EXPECT_DEATH(QelMallocAllocatorUninitialize(), "initCount >= 0");
}

// ---------------------------------------------------------------- out of memory

int g_mallocFailuresLeft = 0;
int g_mallocCalls = 0;
int g_callbackCalls = 0;
int g_callbackApprovals = 0; // how many times the callback asks for a retry

void* FailingMalloc(size_t size)
{
    ++g_mallocCalls;
    if (g_mallocFailuresLeft != 0)
    {
        if (g_mallocFailuresLeft > 0)
        {
            --g_mallocFailuresLeft;
        }
        return nullptr;
    }
    return malloc(size);
}

bool RetryingCallback(size_t size)
{
    EXPECT_EQ(64u, size);
    ++g_callbackCalls;
    return g_callbackCalls <= g_callbackApprovals;
}

struct OomCase
{
    const char* name;
    int failures;  // -1: every attempt fails
    bool callback; // whether a callback is registered
    int approvals; // retries the callback grants
    bool succeeds;
    int mallocCalls;
    int callbackCalls;
};

class OutOfMemory : public ::testing::TestWithParam<OomCase>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelMemoryInitialize());
        capture.emplace("QelMemory", std::vector<int>{QEL_LOG_LEVEL_WARNING},
                        qeltest::LogCapture::kLevelCategoryMessage);
        g_mallocCalls = 0;
        g_callbackCalls = 0;
        QelMemorySetMallocForTesting(FailingMalloc);
    }
    void TearDown() override
    {
        QelMemorySetMallocForTesting(nullptr);
        QelMemoryRegisterOutOfMemoryCallback(nullptr);
        capture.reset();
        QelMemoryUninitialize();
    }
    std::optional<qeltest::LogCapture> capture;
};

TEST_P(OutOfMemory, RetriesWhileTheCallbackAsksThenWarns)
{
    const OomCase& c = GetParam();
    g_mallocFailuresLeft = c.failures;
    g_callbackApprovals = c.approvals;
    QelMemoryRegisterOutOfMemoryCallback(c.callback ? RetryingCallback : nullptr);
    void* block = QelMemoryAllocate(64);
    EXPECT_EQ(c.succeeds, block != nullptr);
    EXPECT_EQ(c.mallocCalls, g_mallocCalls);
    EXPECT_EQ(c.callbackCalls, g_callbackCalls);
    if (c.succeeds)
    {
        EXPECT_TRUE(capture->Messages().empty());
    }
    else
    {
        EXPECT_EQ(std::vector<std::string>{"WARNING QelMemory Allocation of 64 bytes failed"},
                  capture->Messages());
    }
    QelMemoryFree(block);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutOfMemory,
    ::testing::Values(OomCase{"NoFailureLeavesTheCallbackAlone", 0, true, 0, true, 1, 0},
                      OomCase{"WithoutCallbackOneAttempt", -1, false, 0, false, 1, 0},
                      OomCase{"CallbackFreesEnoughAfterThree", 3, true, 100, true, 4, 3},
                      OomCase{"CallbackDeclinesOnTheSixthCall", -1, true, 5, false, 6, 6},
                      OomCase{"CallbackDeclinesAtOnce", -1, true, 0, false, 1, 1}),
    [](const ::testing::TestParamInfo<OomCase>& info) { return info.param.name; });

TEST(Memory, InertAccountingEntryPoints)
{
    EXPECT_EQ(0u, QelMemoryGetBytesAllocated());
    EXPECT_EQ(0u, QelMemoryGetBlocksAllocated());
    EXPECT_FALSE(QelMemoryValidateBlock(nullptr));
    EXPECT_TRUE(QelMemoryValidateAll());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    QelMemoryPrintAllocatedObjects();
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout()); // stdout is the browser channel
    EXPECT_EQ("Please rebuild with QEL_MEMORY_TraceStack flag turned on.\n",
              ::testing::internal::GetCapturedStderr());
}

TEST(MemoryDeathTest, UnbalancedUninitialiseStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(QelMemoryInitialize());
    QelMemoryUninitialize();
    // Other tests may still hold the module; drain it in the child only.
    EXPECT_DEATH(
        {
            for (int i = 0; i < 1000; ++i)
            {
                QelMemoryUninitialize();
            }
        },
        "memoryInitCount > 0");
}

} // namespace
