#include "QelDataBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace
{

// Counts blocks and bytes and can be told to refuse, so that tests see every
// block go back to the allocator it came from with its own size.
struct TestAllocator
{
    QelAllocator base;
    std::atomic<long> blocks{0};
    std::atomic<long> bytes{0};
    std::atomic<bool> refuse{false};

    TestAllocator()
    {
        base.allocate = &Allocate;
        base.deallocate = &Deallocate;
        base.maxSize = SIZE_MAX;
        base.userData = this;
    }
    static void* Allocate(QelAllocator* a, size_t size)
    {
        TestAllocator* self = static_cast<TestAllocator*>(a->userData);
        if (self->refuse)
            return nullptr;
        self->blocks++;
        self->bytes += static_cast<long>(size);
        return malloc(size);
    }
    static void Deallocate(QelAllocator* a, void* block, size_t size)
    {
        TestAllocator* self = static_cast<TestAllocator*>(a->userData);
        self->blocks--;
        self->bytes -= static_cast<long>(size);
        free(block);
    }
};

class DataBufferTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        EXPECT_EQ(alloc.blocks.load(), 0);
        EXPECT_EQ(alloc.bytes.load(), 0);
    }

    // An exclusive buffer holding the given bytes (length = their count).
    void Fill(QelDataBuffer* b, std::vector<uint8_t> bytes, QelSizeT capacity = 0)
    {
        ASSERT_NE(QelDataBufferConstruct(b, capacity ? capacity : bytes.size(), &alloc.base),
                  nullptr);
        QelDataBufferWriteBytes(b, bytes.data(), bytes.size());
        QelDataBufferSetBitPosition(b, 0);
    }

    TestAllocator alloc;
};

// Reference model: one bit at a time, most significant first.
uint64_t ModelRead(const std::vector<uint8_t>& bytes, size_t pos, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
    {
        size_t bit = pos + i;
        v = (v << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    return v;
}

// Reference model of a write: value bits, then zeros to the end of the byte
// after the last written bit; returns the new length.
size_t ModelWrite(std::vector<uint8_t>& bytes, size_t pos, uint64_t value, size_t n)
{
    auto setBit = [&](size_t bit, bool on)
    {
        uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
        bytes[bit / 8] = on ? (bytes[bit / 8] | mask) : (bytes[bit / 8] & ~mask);
    };
    for (size_t i = 0; i < n; ++i)
        setBit(pos + i, (value >> (n - 1 - i)) & 1u);
    size_t end = ((pos + n - 1) / 8 + 2) * 8;
    for (size_t bit = pos + n; bit < end && bit / 8 < bytes.size(); ++bit)
        setBit(bit, false);
    return (pos + n + 7) / 8;
}

TEST_F(DataBufferTest, ReadsBitsMostSignificantFirstAcrossByteBoundaries)
{
    struct Case
    {
        std::vector<uint8_t> bytes;
        QelSizeT pos, n;
        uint64_t expected;
    };
    const Case cases[] = {
        {{0xA0}, 0, 3, 5},
        {{0x12, 0x34}, 4, 12, 0x234},
        {{0x12, 0x34}, 0, 16, 0x1234},
        {{0x80}, 0, 1, 1},
        {{0x01}, 7, 1, 1},
        {{0x0F, 0xF0}, 4, 8, 0xFF},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 0, 64, 0x0123456789ABCDEFull},
        {{0xF0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, 4, 64, 0x0123456789ABCDEFull},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 7, 33, 0x1FFFFFFFFull},
    };
    for (const Case& c : cases)
    {
        QelDataBuffer b;
        Fill(&b, c.bytes);
        QelDataBufferSetBitPosition(&b, c.pos);
        EXPECT_EQ(QelDataBufferPeekBits64(&b, c.n), c.expected) << "pos " << c.pos << " n " << c.n;
        if (c.n <= 32)
        {
            EXPECT_EQ(QelDataBufferPeekBits32(&b, c.n), c.expected);
        }
        if (c.n <= 16)
        {
            EXPECT_EQ(QelDataBufferPeekBits16(&b, c.n), c.expected);
        }
        if (c.n <= 8)
        {
            EXPECT_EQ(QelDataBufferPeekBits8(&b, c.n), c.expected);
        }
        EXPECT_EQ(QelDataBufferGetBitPosition(&b), c.pos); // peek does not move
        EXPECT_EQ(QelDataBufferReadBits64(&b, c.n), c.expected);
        EXPECT_EQ(QelDataBufferGetBitPosition(&b), c.pos + c.n);
        QelDataBufferDestruct(&b);
    }
}

TEST_F(DataBufferTest, WritesBitsAndClearsUpToTheEndOfTheNextByte)
{
    QelDataBuffer b;
    Fill(&b, {0, 0, 0, 0});
    QelDataBufferSetLength(&b, 0);
    QelDataBufferWriteBits8(&b, 5, 3);
    EXPECT_EQ(b.data[0], 0xA0);
    EXPECT_EQ(QelDataBufferGetBitPosition(&b), 3u);
    EXPECT_EQ(QelDataBufferGetLength(&b), 1u);
    QelDataBufferWriteBits8(&b, 0xFF, 8);
    EXPECT_EQ(b.data[0], 0xBF);
    EXPECT_EQ(b.data[1], 0xE0);
    EXPECT_EQ(QelDataBufferGetBitPosition(&b), 11u);
    EXPECT_EQ(QelDataBufferGetLength(&b), 2u);
    QelDataBufferDestruct(&b);

    // Over set bits: the byte after the last written bit is cleared, the one
    // after that is left alone, and the bits before the position stay.
    Fill(&b, {0xFF, 0xFF, 0xFF, 0xFF});
    QelDataBufferSetBitPosition(&b, 2);
    QelDataBufferWriteBits16(&b, 0, 4);
    EXPECT_EQ(b.data[0], 0xC0); // 11, then 0000, then cleared
    EXPECT_EQ(b.data[1], 0x00);
    EXPECT_EQ(b.data[2], 0xFF);
    EXPECT_EQ(QelDataBufferGetLength(&b), 1u);
    QelDataBufferDestruct(&b);
}

TEST_F(DataBufferTest, WritingAfterMovingBackSetsTheLengthToThePosition)
{
    QelDataBuffer b;
    Fill(&b, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(QelDataBufferGetLength(&b), 6u);
    QelDataBufferSetBitPosition(&b, 0);
    QelDataBufferWriteBits32(&b, 0x7, 9);
    EXPECT_EQ(QelDataBufferGetLength(&b), 2u);
    EXPECT_EQ(QelDataBufferGetBitPosition(&b), 9u);
    QelDataBufferDestruct(&b);
}

// Every width, every offset, against the bit-by-bit model, including the last
// bits of the capacity (where the slack behind the storage is touched).
TEST_F(DataBufferTest, RandomBitTrafficMatchesTheBitByBitModel)
{
    std::mt19937_64 rng(1234);
    const size_t capacity = 24;
    for (int round = 0; round < 300; ++round)
    {
        QelDataBuffer b;
        ASSERT_NE(QelDataBufferConstruct(&b, capacity, &alloc.base), nullptr);
        std::vector<uint8_t> model(capacity);
        for (auto& x : model)
            x = static_cast<uint8_t>(rng());
        memcpy(b.data, model.data(), capacity);
        size_t pos = rng() % 16;
        QelDataBufferSetBitPosition(&b, pos);
        std::vector<std::pair<uint64_t, size_t>> written;
        while (true)
        {
            const int width = 8 << (rng() % 4);
            const size_t n = 1 + rng() % width;
            if (pos + n > capacity * 8)
                break;
            const uint64_t value = rng();
            switch (width)
            {
            case 8:
                QelDataBufferWriteBits8(&b, static_cast<uint8_t>(value), n);
                break;
            case 16:
                QelDataBufferWriteBits16(&b, static_cast<uint16_t>(value), n);
                break;
            case 32:
                QelDataBufferWriteBits32(&b, static_cast<uint32_t>(value), n);
                break;
            default:
                QelDataBufferWriteBits64(&b, value, n);
                break;
            }
            const uint64_t low = n == 64 ? value : (value & ((uint64_t(1) << n) - 1));
            const size_t length = ModelWrite(model, pos, low, n);
            written.push_back({low, n});
            pos += n;
            ASSERT_EQ(QelDataBufferGetLength(&b), length);
            ASSERT_EQ(0, memcmp(b.data, model.data(), capacity)) << "round " << round;
        }
        // Read everything back from the start of the writes.
        size_t readPos = pos;
        for (auto it = written.rbegin(); it != written.rend(); ++it)
            readPos -= it->second;
        QelDataBufferSetBitPosition(&b, readPos);
        for (const auto& [value, n] : written)
        {
            ASSERT_EQ(QelDataBufferPeekBits64(&b, n), ModelRead(model, readPos, n));
            ASSERT_EQ(QelDataBufferReadBits64(&b, n), value);
            readPos += n;
        }
        QelDataBufferDestruct(&b);
    }
}

TEST_F(DataBufferTest, CopiesShareStorageUntilOneIsMadeExclusive)
{
    QelDataBuffer a, c;
    Fill(&a, {1, 2, 3, 4}, 8);
    a.data[6] = 0x66; // beyond the length, inside the capacity
    QelDataBufferSetBitPosition(&a, 8);
    QelDataBufferConstructCopy(&c, &a);
    EXPECT_EQ(QelDataBufferGetDataConst(&c), QelDataBufferGetDataConst(&a));
    EXPECT_EQ(QelDataBufferGetLength(&c), 4u);
    EXPECT_EQ(QelDataBufferGetBitPosition(&c), 0u);
    EXPECT_FALSE(QelDataBufferIsExclusive(&a));
    EXPECT_FALSE(QelDataBufferIsExclusive(&c));
    EXPECT_EQ(alloc.blocks.load(), 1);

    ASSERT_TRUE(QelDataBufferMakeExclusive(&a));
    EXPECT_EQ(alloc.blocks.load(), 2);
    EXPECT_NE(QelDataBufferGetDataConst(&a), QelDataBufferGetDataConst(&c));
    EXPECT_TRUE(QelDataBufferIsExclusive(&a));
    EXPECT_TRUE(QelDataBufferIsExclusive(&c));
    EXPECT_EQ(QelDataBufferGetBitPosition(&a), 8u); // position and length stay
    EXPECT_EQ(QelDataBufferGetLength(&a), 4u);
    EXPECT_EQ(a.data[6], 0x66); // bytes beyond the length survive
    QelDataBufferWriteBits8(&a, 0xEE, 8);
    EXPECT_EQ(a.data[1], 0xEE);
    EXPECT_EQ(c.data[1], 2); // the other view is untouched

    // Assign shares again; assigning the same storage changes no count.
    QelDataBufferAssign(&c, &a);
    EXPECT_EQ(alloc.blocks.load(), 1);
    QelDataBufferAssign(&c, &a);
    QelDataBufferAssign(&c, &c);
    EXPECT_FALSE(QelDataBufferIsExclusive(&a));
    QelDataBufferDestruct(&a);
    EXPECT_TRUE(QelDataBufferIsExclusive(&c));
    QelDataBufferDestruct(&c);
    QelDataBufferDestruct(&c); // a second destruct of an emptied view is harmless
}

TEST_F(DataBufferTest, SubbuffersStayWithinTheSourceCapacity)
{
    QelDataBuffer src, sub;
    Fill(&src, {10, 11, 12, 13}, 10);
    // Beyond the length (4) but within the capacity (10).
    ASSERT_NE(QelDataBufferConstructSubbuffer(&sub, &src, 2, 8), nullptr);
    EXPECT_EQ(QelDataBufferGetDataConst(&sub), src.data + 2);
    EXPECT_EQ(QelDataBufferGetLength(&sub), 8u);
    EXPECT_EQ(QelDataBufferGetCapacity(&sub), 8u);
    EXPECT_EQ(sub.data[0], 12);
    EXPECT_FALSE(QelDataBufferIsExclusive(&src));
    QelDataBufferDestruct(&sub);

    EXPECT_EQ(QelDataBufferConstructSubbuffer(&sub, &src, 2, 9), nullptr);
    EXPECT_EQ(QelDataBufferConstructSubbuffer(&sub, &src, 11, 0), nullptr);
    EXPECT_EQ(QelDataBufferConstructSubbuffer(&sub, &src, 1, SIZE_MAX), nullptr); // no wrap
    EXPECT_TRUE(QelDataBufferIsExclusive(&src));

    // A view exactly at the end: capacity 0; made exclusive it becomes empty.
    ASSERT_NE(QelDataBufferConstructSubbuffer(&sub, &src, 10, 0), nullptr);
    EXPECT_EQ(QelDataBufferGetCapacity(&sub), 0u);
    EXPECT_TRUE(QelDataBufferMakeExclusive(&sub));
    EXPECT_EQ(QelDataBufferGetCapacity(&sub), 0u);
    EXPECT_EQ(QelDataBufferGetAllocator(&sub), nullptr);
    EXPECT_TRUE(QelDataBufferIsExclusive(&src));

    // Assign: dst unchanged on failure.
    QelDataBuffer dst;
    Fill(&dst, {1, 2});
    EXPECT_EQ(QelDataBufferAssignSubbuffer(&dst, &src, 5, 6), nullptr);
    EXPECT_EQ(QelDataBufferGetLength(&dst), 2u);
    EXPECT_EQ(dst.data[1], 2);
    ASSERT_EQ(QelDataBufferAssignSubbuffer(&dst, &src, 1, 3), &dst);
    EXPECT_EQ(dst.data, src.data + 1);
    // A buffer can be replaced by a sub-buffer of itself.
    ASSERT_EQ(QelDataBufferAssignSubbuffer(&dst, &dst, 1, 2), &dst);
    EXPECT_EQ(dst.data, src.data + 2);
    QelDataBufferDestruct(&dst);
    QelDataBufferDestruct(&sub);
    QelDataBufferDestruct(&src);
}

TEST_F(DataBufferTest, SubbufferAtReadPositionNeedsAlignmentAndLength)
{
    QelDataBuffer src, sub;
    Fill(&src, {1, 2, 3, 4, 5}, 16);
    QelDataBufferSetBitPosition(&src, 12);
    EXPECT_EQ(QelDataBufferConstructSubbufferAtReadPosition(&sub, &src, 1), nullptr);
    EXPECT_EQ(QelDataBufferGetBitPosition(&src), 12u);
    EXPECT_FALSE(QelDataBufferAssignSubbufferAtReadPosition(&sub, &src, 1));

    QelDataBufferSetBitPosition(&src, 16);
    EXPECT_EQ(QelDataBufferConstructSubbufferAtReadPosition(&sub, &src, 4), nullptr); // 3 left
    EXPECT_EQ(QelDataBufferGetBitPosition(&src), 16u);
    ASSERT_NE(QelDataBufferConstructSubbufferAtReadPosition(&sub, &src, 2), nullptr);
    EXPECT_EQ(QelDataBufferGetBitPosition(&src), 32u);
    EXPECT_EQ(QelDataBufferGetLength(&sub), 2u);
    EXPECT_EQ(QelDataBufferReadBits16(&sub, 16), 0x0304);
    ASSERT_TRUE(QelDataBufferAssignSubbufferAtReadPosition(&sub, &src, 1));
    EXPECT_EQ(sub.data[0], 5);
    EXPECT_EQ(QelDataBufferGetBitPosition(&src), 40u);
    QelDataBufferDestruct(&sub);
    QelDataBufferDestruct(&src);
}

TEST_F(DataBufferTest, EqualAndLessCompareBytesThenLength)
{
    auto make = [&](QelDataBuffer* b, const char* text)
    { Fill(b, std::vector<uint8_t>(text, text + strlen(text)), 8); };
    struct Case
    {
        const char* a;
        const char* b;
        bool less, equal;
    };
    const Case cases[] = {
        {"ab", "abc", true, false},  {"abc", "abd", true, false}, {"abd", "abc", false, false},
        {"abc", "abc", false, true}, {"b", "abc", false, false},
    };
    for (const Case& c : cases)
    {
        QelDataBuffer a, b;
        make(&a, c.a);
        make(&b, c.b);
        EXPECT_EQ(QelDataBufferLess(&a, &b), c.less) << c.a << " < " << c.b;
        EXPECT_EQ(QelDataBufferEqual(&a, &b), c.equal) << c.a << " == " << c.b;
        QelDataBufferDestruct(&a);
        QelDataBufferDestruct(&b);
    }
    // Same data pointer: only the lengths count.
    QelDataBuffer a, b;
    make(&a, "xyz");
    QelDataBufferConstructSubbuffer(&b, &a, 0, 2);
    EXPECT_TRUE(QelDataBufferLess(&b, &a));
    EXPECT_FALSE(QelDataBufferEqual(&b, &a));
    QelDataBufferSetLength(&b, 3);
    EXPECT_TRUE(QelDataBufferEqual(&b, &a));
    QelDataBufferDestruct(&a);
    QelDataBufferDestruct(&b);
}

TEST_F(DataBufferTest, AllocationFailuresLeaveTheBufferUnchanged)
{
    QelDataBuffer a, c;
    alloc.refuse = true;
    EXPECT_EQ(QelDataBufferConstruct(&a, 4, &alloc.base), nullptr);
    ASSERT_NE(QelDataBufferConstruct(&a, 0, &alloc.base), nullptr); // empty needs no storage
    EXPECT_TRUE(QelDataBufferIsExclusive(&a));
    EXPECT_EQ(QelDataBufferGetCapacity(&a), 0u);
    alloc.refuse = false;

    Fill(&a, {1, 2, 3});
    QelDataBufferConstructCopy(&c, &a);
    alloc.refuse = true;
    uint8_t* before = a.data;
    EXPECT_FALSE(QelDataBufferMakeExclusive(&a));
    EXPECT_FALSE(QelDataBufferEnsureExclusiveCapacity(&a, 3, &alloc.base));
    EXPECT_FALSE(QelDataBufferEnsureExclusiveCapacityNoCopy(&a, 3, &alloc.base));
    EXPECT_EQ(a.data, before);
    EXPECT_EQ(QelDataBufferGetLength(&a), 3u);
    EXPECT_FALSE(QelDataBufferIsExclusive(&a));
    alloc.refuse = false;
    QelDataBufferDestruct(&a);
    QelDataBufferDestruct(&c);
}

TEST_F(DataBufferTest, EnsureExclusiveCapacityKeepsOrDiscardsContents)
{
    QelDataBuffer a, c;
    Fill(&a, {7, 8, 9}, 4);
    QelDataBufferSetBitPosition(&a, 10);
    uint8_t* before = a.data;
    EXPECT_TRUE(QelDataBufferEnsureExclusiveCapacity(&a, 4, &alloc.base)); // enough already
    EXPECT_EQ(a.data, before);

    QelDataBufferConstructCopy(&c, &a);
    ASSERT_TRUE(QelDataBufferEnsureExclusiveCapacity(&a, 32, &alloc.base));
    EXPECT_GE(QelDataBufferGetCapacity(&a), 32u);
    EXPECT_EQ(QelDataBufferGetLength(&a), 3u);
    EXPECT_EQ(QelDataBufferGetBitPosition(&a), 10u);
    EXPECT_EQ(a.data[2], 9);
    EXPECT_TRUE(QelDataBufferIsExclusive(&c));

    QelDataBufferAssign(&c, &a);
    ASSERT_TRUE(QelDataBufferEnsureExclusiveCapacityNoCopy(&c, 2, &alloc.base));
    EXPECT_EQ(QelDataBufferGetLength(&c), 0u);
    EXPECT_EQ(QelDataBufferGetBitPosition(&c), 0u);
    EXPECT_EQ(QelDataBufferGetCapacity(&c), 2u);
    EXPECT_TRUE(QelDataBufferIsExclusive(&a));
    EXPECT_EQ(a.data[2], 9);
    QelDataBufferDestruct(&a);
    QelDataBufferDestruct(&c);
}

TEST_F(DataBufferTest, AlignmentAndByteWrites)
{
    QelDataBuffer b, src;
    ASSERT_NE(QelDataBufferConstruct(&b, 16, &alloc.base), nullptr);
    QelDataBufferWriteBits8(&b, 1, 1);
    EXPECT_EQ(QelDataBufferWriteAlignBits(&b, true, 8), 7u);
    EXPECT_EQ(QelDataBufferWriteAlignBits(&b, true, 8), 0u);
    EXPECT_EQ(b.data[0], 0xFF);
    QelDataBufferWriteBits8(&b, 1, 3);
    EXPECT_EQ(QelDataBufferWriteAlignBits(&b, false, 32), 21u);
    EXPECT_EQ(b.data[1], 0x20);
    EXPECT_EQ(QelDataBufferGetLength(&b), 4u);

    Fill(&src, {0xDE, 0xAD});
    QelDataBufferWriteBytes(&b, "\x01\x02", 2);
    QelDataBufferWriteBuffer(&b, &src);
    EXPECT_EQ(QelDataBufferGetLength(&b), 8u);
    EXPECT_EQ(QelDataBufferGetBitPosition(&b), 64u);
    EXPECT_EQ(b.data[4], 1);
    EXPECT_EQ(b.data[7], 0xAD);
    EXPECT_EQ(QelDataBufferGetRemainingWritableByteCount(&b), 8u);
    EXPECT_EQ(QelDataBufferGetRemainingWritableBitCount(&b), 64u);
    EXPECT_EQ(QelDataBufferGetRemainingReadableBitCount(&b), 0u);

    QelDataBufferSetBitPosition(&b, 3);
    EXPECT_EQ(QelDataBufferSkipAlignBits(&b, 8), 5u);
    EXPECT_EQ(QelDataBufferSkipAlignBits(&b, 8), 0u);
    QelDataBufferSkipBytes(&b, 1);
    QelDataBufferSkipBits(&b, 2);
    EXPECT_EQ(QelDataBufferGetBitPosition(&b), 18u);
    EXPECT_EQ(QelDataBufferGetRemainingReadableBitCount(&b), 46u);
    QelDataBufferSetBitPosition(&b, 100);
    EXPECT_EQ(QelDataBufferGetRemainingReadableBitCount(&b), 0u);
    EXPECT_FALSE(QelDataBufferSetLength(&b, 17));
    EXPECT_TRUE(QelDataBufferSetLength(&b, 16));
    QelDataBufferDestruct(&b);
    QelDataBufferDestruct(&src);
}

// A block built by hand and shared by views: the last holder frees it
// through the block's own allocator, whichever view or module that is.
TEST_F(DataBufferTest, HandBuiltStorageIsSharedAndFreedByItsLastHolder)
{
    QelDataBufferStorage_* impl = QelDataBufferImplAlloc_(6, &alloc.base);
    ASSERT_NE(impl, nullptr);
    memcpy(QelDataBufferImplGetData_(impl), "abcdef", 6);

    QelDataBuffer view = {impl, QelDataBufferImplGetData_(impl), 6, 0};
    QelDataBufferImplAddReference_(impl); // the view's own reference
    QelDataBuffer copy;
    ASSERT_NE(QelDataBufferConstructCopy(&copy, &view), nullptr);
    EXPECT_EQ(QelDataBufferGetCapacity(&copy), 6u);
    EXPECT_EQ(memcmp(QelDataBufferGetDataConst(&copy), "abcdef", 6), 0);

    QelDataBufferImplRelease_(impl); // the builder lets go
    QelDataBufferDestruct(&view);
    EXPECT_EQ(alloc.blocks.load(), 1);
    QelDataBufferDestruct(&copy);
    EXPECT_EQ(alloc.blocks.load(), 0);

    QelDataBufferImplRelease_(nullptr);
    alloc.refuse = true;
    EXPECT_EQ(QelDataBufferImplAlloc_(16, &alloc.base), nullptr);
    alloc.refuse = false;
    QelDataBufferStorage_* dropped = QelDataBufferImplAlloc_(0, &alloc.base);
    ASSERT_NE(dropped, nullptr);
    QelDataBufferImplDealloc_(dropped);
}

TEST_F(DataBufferTest, ViewsOnManyThreadsShareOneStorage)
{
    QelDataBuffer root;
    Fill(&root, {1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
    {
        QelDataBuffer* mine = new QelDataBuffer;
        QelDataBufferConstructCopy(mine, &root);
        threads.emplace_back(
            [mine, &mismatches]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    QelDataBuffer sub;
                    QelDataBufferConstructSubbuffer(&sub, mine, i % 8, 0);
                    QelDataBufferSetLength(&sub, 1);
                    if (QelDataBufferPeekBits8(&sub, 8) != (i % 8) + 1)
                        mismatches++;
                    QelDataBufferDestruct(&sub);
                }
                QelDataBufferDestruct(mine);
                delete mine;
            });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(QelDataBufferIsExclusive(&root));
    QelDataBufferDestruct(&root);
}

using DataBufferDeathTest = DataBufferTest;

TEST_F(DataBufferDeathTest, ContractViolationsStopTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QelDataBuffer b;
    Fill(&b, {1, 2});
    EXPECT_DEATH(QelDataBufferPeekBits8(&b, 0), "nBits > 0");
    EXPECT_DEATH(QelDataBufferPeekBits8(&b, 9), "nBits <= 8");
    QelDataBufferSetBitPosition(&b, 9);
    EXPECT_DEATH(QelDataBufferReadBits8(&b, 8), "RemainingWritableBitCount");
    QelDataBufferSetBitPosition(&b, 4);
    EXPECT_DEATH(QelDataBufferWriteBytes(&b, "x", 1), "bitPos % 8 == 0");
    QelDataBufferDestruct(&b);
}

} // namespace
