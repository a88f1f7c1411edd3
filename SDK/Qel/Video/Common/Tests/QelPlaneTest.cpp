/*
 * Exercises a reference-counted pixel plane. A handle points to a shared record, which carries the
 * size, the buffer and the count, and keeps its own start pixel, so copies can look at different
 * windows of the same bytes. The tests build planes through a counting allocator, then copy, crop,
 * assign and split them, checking counts, geometry and pointers along the way. Every handle that
 * was built must be destructed, which gives up its share of the record. The death tests at the end
 * force impossible counts and expect the process to stop.
 */
#include "QelPlane.h"

#include <gtest/gtest.h>

#include <cstring>

#include "QelVideoTestSupport.h"

namespace
{

// Reads the count straight from the record, so the handle must still have one: QelPlaneDestruct
// sets impl to null.
int32_t Count(const QelPlane& plane)
{
    return plane.impl->refCount.load();
}

class QelPlaneTest : public QelVideoTest
{
  protected:
    // GoogleTest builds a new fixture for each test, so one test's calls cannot show up in
    // another's totals. It is declared before the pointer that is initialised from it.
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
    QelAllocator* planar = QelPlanarAllocatorGetDefault();
};

TEST_F(QelPlaneTest, GeometryOfPaddingAndBorder)
{
    struct Case
    {
        QelUint64 w, h, border;
        QelUint alignment;
        QelUint64 pitch, rows, startOffset;
    };
    // The pitch is the width rounded up to the alignment, plus the border on both sides; the row
    // count follows the same rule. Rounding comes before the border: 1 x 1 with border 2 and
    // alignment 16 gives 16 + 2 * 2 = 20. The first pixel lies border rows down and border bytes
    // in, here 2 * 20 + 2 = 42. Alignment 0 means no rounding: 10 + 2 * 4 = 18.
    const Case cases[] = {
        {100, 50, 0, 64, 128, 64, 0}, {64, 64, 0, 64, 64, 64, 0}, {65, 1, 0, 64, 128, 64, 0},
        {10, 10, 4, 0, 18, 18, 76},   {1, 1, 2, 16, 20, 20, 42},  {0, 0, 0, 64, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " border " << c.border
                                        << " alignment " << c.alignment);
        QelPlane p;
        ASSERT_TRUE(QelPlaneConstruct_(&p, c.w, c.h, 8, c.border, c.alignment, planar, a));
        EXPECT_EQ(c.w, QelPlaneGetWidth(&p));
        EXPECT_EQ(c.h, QelPlaneGetHeight(&p));
        EXPECT_EQ(8u, QelPlaneGetDepth(&p));
        EXPECT_EQ(c.pitch, QelPlaneGetPitch(&p));
        EXPECT_EQ(c.pitch * c.rows, QelPlaneGetBufSize(&p));
        EXPECT_EQ(c.startOffset, QelPlaneGetStartPixel(&p) - QelPlaneGetBuffer(&p));
        // The buffer's base is held to 16 bytes whatever alignment was asked for, but with a
        // border the first pixel need not be: 76 % 16 is 12.
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(QelPlaneGetBufferConst(&p)) % 16);
        EXPECT_TRUE(QelPlaneIsExclusive(&p));
        QelPlaneDestruct(&p);
        EXPECT_EQ(nullptr, p.impl);
    }
}

// 2^33 x 2^33 is 2^66 bytes, which is 0 modulo 2^64, so a check of the wrapped product alone would
// see an empty plane.
TEST_F(QelPlaneTest, RefusedGeometriesAllocateNothing)
{
    QelPlane p;
    EXPECT_EQ(nullptr, QelPlaneConstruct(&p, 16, 16, 16, 0, planar, a));
    // A size that wraps around 64 bits would give the kernels a tiny buffer.
    EXPECT_EQ(nullptr,
              QelPlaneConstruct_(&p, QelUint64(1) << 33, QelUint64(1) << 33, 8, 0, 64, planar, a));
    // A border of 1 on both sides adds 2, and 2^64 - 1 + 2 wraps to 1.
    EXPECT_EQ(nullptr, QelPlaneConstruct(&p, ~QelUint64(0), 1, 8, 1, planar, a));
    // The refusal has to come before the first allocation, so there is nothing to release and p is
    // not destructed.
    EXPECT_EQ(0u, allocator.Calls());
}

TEST_F(QelPlaneTest, DefaultPlaneHasARecordButNoBuffer)
{
    QelPlane p;
    ASSERT_TRUE(QelPlaneConstructDefault(&p, a));
    EXPECT_EQ(1, Count(p));
    EXPECT_EQ(nullptr, QelPlaneGetStartPixel(&p));
    EXPECT_EQ(nullptr, QelPlaneGetBuffer(&p));
    EXPECT_EQ(0u, QelPlaneGetBufSize(&p));
    EXPECT_EQ(8u, QelPlaneGetDepth(&p));
    // Copy on write of a plane without pixels gives another plane without pixels.
    QelPlane copy;
    QelPlaneConstructCopy(&copy, &p);
    ASSERT_TRUE(QelPlaneMakeExclusive(&copy));
    EXPECT_NE(p.impl, copy.impl);
    EXPECT_EQ(nullptr, QelPlaneGetBuffer(&copy));
    QelPlaneDestruct(&copy);
    QelPlaneDestruct(&p);
}

TEST_F(QelPlaneTest, CopiesShareAndMakeExclusiveKeepsBytesAndWindow)
{
    QelPlane p;
    ASSERT_TRUE(QelPlaneConstruct_(&p, 10, 10, 8, 4, 16, planar, a));
    // The pitch is 16 + 2 * 4 = 24 and there are 24 rows, so these 576 random bytes cover the
    // border too, and the later memcmp shows that it is copied as well.
    std::vector<uint8_t> bytes = RandomBytes(QelPlaneGetBufSize(&p), 1);
    memcpy(QelPlaneGetBuffer(&p), bytes.data(), bytes.size());

    QelPlane copy;
    QelPlaneConstructCopy(&copy, &p);
    EXPECT_EQ(2, Count(p));
    EXPECT_FALSE(QelPlaneIsExclusive(&copy));
    // Cropping one sharer changes the size both report.
    ASSERT_TRUE(QelPlaneCrop(&copy, 6, 5, 3, 2));
    EXPECT_EQ(6u, QelPlaneGetWidth(&p));
    EXPECT_EQ(5u, QelPlaneGetHeight(&p));
    // The window is kept as an offset because the buffer's address changes in the split: 4 * 24 +
    // 4 = 100 before the crop, 100 + 2 * 24 + 3 = 151 after it.
    const ptrdiff_t window = QelPlaneGetStartPixel(&copy) - QelPlaneGetBuffer(&copy);
    EXPECT_EQ(QelPlaneGetStartPixel(&p) + 2 * QelPlaneGetPitch(&p) + 3,
              QelPlaneGetStartPixel(&copy));

    uint8_t* oldBuffer = QelPlaneGetBuffer(&p);
    ASSERT_TRUE(QelPlaneMakeExclusive(&copy));
    EXPECT_NE(oldBuffer, QelPlaneGetBuffer(&copy));
    EXPECT_EQ(oldBuffer, QelPlaneGetBuffer(&p));
    EXPECT_EQ(0, memcmp(bytes.data(), QelPlaneGetBuffer(&copy), bytes.size()));
    EXPECT_EQ(window, QelPlaneGetStartPixel(&copy) - QelPlaneGetBuffer(&copy));
    EXPECT_EQ(6u, QelPlaneGetWidth(&copy));
    EXPECT_EQ(5u, QelPlaneGetHeight(&copy));
    EXPECT_EQ(QelPlaneGetPitch(&p), QelPlaneGetPitch(&copy));
    // The split also gave up the copy's share of the old record, which leaves p as its sole owner.
    EXPECT_TRUE(QelPlaneIsExclusive(&p));
    EXPECT_TRUE(QelPlaneIsExclusive(&copy));

    // Exclusive already: nothing moves.
    uint8_t* buffer = QelPlaneGetBuffer(&copy);
    ASSERT_TRUE(QelPlaneMakeExclusiveWithoutMemCpy(&copy));
    EXPECT_EQ(buffer, QelPlaneGetBuffer(&copy));
    QelPlaneDestruct(&copy);
    QelPlaneDestruct(&p);
}

TEST_F(QelPlaneTest, AssignSharesAndReleases)
{
    QelPlane p, q;
    ASSERT_TRUE(QelPlaneConstruct(&p, 4, 4, 8, 0, planar, a));
    ASSERT_TRUE(QelPlaneConstruct(&q, 8, 8, 8, 0, planar, a));
    size_t deallocs = allocator.Deallocations();
    QelPlaneAssign(&q, &p); // q's old record goes (buffer and record)
    EXPECT_EQ(deallocs + 2, allocator.Deallocations());
    EXPECT_EQ(p.impl, q.impl);
    EXPECT_EQ(2, Count(p));
    // Releasing the old record before taking the new one would go wrong here if the count reached
    // zero in between.
    QelPlaneAssign(&q, &q);
    QelPlaneAssign(&p, &q); // same record: only the start pixel is taken
    EXPECT_EQ(2, Count(p));
    QelPlaneDestruct(&q);
    EXPECT_EQ(1, Count(p));
    QelPlaneDestruct(&p);
    QelPlaneDestruct(&p); // a handle without record is left alone
}

TEST_F(QelPlaneTest, FailedAllocationsLeaveNothingBehind)
{
    // The lambda returns false when a failed allocation made the construction fail, and destructs
    // the plane itself on success, so neither outcome leaves a plane for the caller to release.
    ForEachAllocationFailure(allocator,
                             [&]
                             {
                                 QelPlane p;
                                 if (!QelPlaneConstruct_(&p, 33, 7, 8, 2, 16, planar, a))
                                     return false;
                                 QelPlaneDestruct(&p);
                                 return true;
                             });
    ForEachAllocationFailure(allocator,
                             [&]
                             {
                                 QelPlane p;
                                 if (!QelPlaneConstructDefault(&p, a))
                                     return false;
                                 QelPlaneDestruct(&p);
                                 return true;
                             });

    QelPlane p, copy;
    ASSERT_TRUE(QelPlaneConstruct_(&p, 33, 7, 8, 2, 16, planar, a));
    // The second share is what forces MakeExclusive to allocate; a sole owner would succeed
    // without reaching a failure.
    QelPlaneConstructCopy(&copy, &p);
    ForEachAllocationFailure(allocator,
                             [&]
                             {
                                 // A plain struct copy that takes no count: it only remembers the
                                 // two pointers and must not be destructed.
                                 QelPlane before = copy;
                                 if (QelPlaneMakeExclusive(&copy))
                                     return true;
                                 EXPECT_EQ(before.impl, copy.impl);
                                 EXPECT_EQ(before.startPixel, copy.startPixel);
                                 // A failed split must not have given up its share yet, or the
                                 // later destructs would release the record once too often.
                                 EXPECT_EQ(2, Count(p));
                                 return false;
                             });
    EXPECT_NE(p.impl, copy.impl);
    QelPlaneDestruct(&copy);
    QelPlaneDestruct(&p);
}

using QelPlaneDeathTest = QelVideoTest;

// EXPECT_DEATH runs its statement in a child process, so the counts set to 0 there never reach
// this p, and the final destruct works on an intact record.
TEST_F(QelPlaneDeathTest, BrokenInvariantsStopWithTheirTexts)
{
    QelPlane p;
    ASSERT_TRUE(QelPlaneConstructDefault(&p, QelMallocAllocatorGetDefault()));
    EXPECT_DEATH(QelPlaneGetWidth(nullptr), "x != NULL");
    EXPECT_DEATH(p.impl->refCount = 0; QelPlaneImplDecrementRefCount_(p.impl), "newVal >= 0");
    EXPECT_DEATH(p.impl->refCount = 0; QelPlaneIsExclusive(&p), "refCount > 0");
    // Incrementing from 0 gives 1, which fails the check: a record without owners cannot be taken
    // up again.
    EXPECT_DEATH(p.impl->refCount = 0; QelPlaneImplIncrementRefCount_(p.impl), "newVal > 1");
    QelPlaneDestruct(&p);
}

} // namespace
