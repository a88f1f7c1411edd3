/*
 * Checks the ownership rules of media frames: which constructions succeed, when storage is shared,
 * and what assignment releases or keeps. The frames are plain structs without destructors, so each
 * test destructs by hand the frames it constructed. They allocate through a test allocator
 * declared ahead of them, which turns a forgotten release into a test failure.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "QelMediaFrame.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

QelMediaFormat Format(const char* text)
{
    QelMediaFormat f;
    QelMediaFormatConstructFromCStr(&f, text);
    return f;
}

struct ConstructCase
{
    const char* name;
    uint8_t ownership;
    QelSizeT size;
    // Copy mode allocates the buffer header first and the storage second, so 1 and 2 select which
    // of them fails.
    size_t failAllocation; // 0: none, n: the n-th allocation fails
    bool succeeds;
};

TEST(QelMediaFrameTest, ConstructionByModeAndFailure)
{
    const ConstructCase cases[] = {
        {"copy mode with bytes", QEL_MEDIA_FRAME_COPY, 4, 0, true},
        {"copy mode without bytes", QEL_MEDIA_FRAME_COPY, 0, 0, false},
        {"reference mode without size", QEL_MEDIA_FRAME_REFERENCE, 0, 0, true},
        {"reference mode with size", QEL_MEDIA_FRAME_REFERENCE, 4, 0, true},
        {"unknown ownership", 2, 4, 0, false},
        {"buffer header allocation fails", QEL_MEDIA_FRAME_COPY, 4, 1, false},
        {"storage allocation fails", QEL_MEDIA_FRAME_COPY, 4, 2, false},
    };
    for (const ConstructCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh allocator for each row restarts the call count and ties a leak to the row that
        // caused it.
        QelTestAllocator test;
        if (c.failAllocation)
            test.FailOnCall(c.failAllocation);
        // The rows with size 0 still pass this valid pointer, so the size alone decides their
        // outcome.
        uint8_t bytes[4] = {1, 2, 3, 4};
        QelMediaFormat format = Format("ULAW");
        QelMediaFrame frame;
        QelMediaFrame* made = QelMediaFrameConstruct(&frame, bytes, c.size, c.ownership, &format,
                                                     QEL_MEDIA_FRAME_SOURCE_AUDIO, test.Get());
        // A mismatch ends the whole table, because the checks below would read a frame that was
        // never constructed.
        ASSERT_EQ(c.succeeds, made != nullptr);
        // A failed construction must leave nothing allocated, so the frame is dropped without a
        // destruct and the allocator would report a leftover header.
        if (!made)
            continue;
        EXPECT_EQ(c.size, QelMediaFrameGetSize(&frame));
        EXPECT_EQ(1u, QelMediaFrameGetSourceType(&frame));
        EXPECT_EQ(QelMediaFormatToFourCC(&format),
                  QelMediaFormatToFourCC(QelMediaFrameGetFrameFormat(&frame)));
        void* got = QelMediaFrameGetFrame(&frame);
        if (c.ownership == QEL_MEDIA_FRAME_REFERENCE)
        {
            EXPECT_EQ(static_cast<void*>(bytes), got);
        }
        else
        {
            // The frame hands out its own copy, not the caller's bytes.
            EXPECT_NE(static_cast<void*>(bytes), got);
            // Changing the caller's array afterwards exposes a frame that still reads from it: its
            // first byte would be 99 instead of 1.
            bytes[0] = 99;
            EXPECT_EQ(0, memcmp("\x01\x02\x03\x04", got, 4));
        }
        QelMediaFrameDestruct(&frame);
    }
}

TEST(QelMediaFrameTest, CopiesShareStorageAndFreeItOnce)
{
    QelTestAllocator test;
    uint8_t bytes[3] = {7, 8, 9};
    QelMediaFormat format = Format("PCMU");
    QelMediaFrame a, b;
    ASSERT_TRUE(QelMediaFrameConstruct(&a, bytes, 3, QEL_MEDIA_FRAME_COPY, &format, 1, test.Get()));
    ASSERT_TRUE(QelMediaFrameConstructCopy(&b, &a));
    EXPECT_EQ(QelMediaFrameGetFrame(&a), QelMediaFrameGetFrame(&b));
    // The frame field may be cast to a data buffer only because both frames are in copy mode; in
    // reference mode it holds the caller's object.
    EXPECT_FALSE(QelDataBufferIsExclusive(static_cast<QelDataBuffer*>(a.frame)));
    QelMediaFrameDestruct(&a);
    // The bytes must outlive the first frame, since the second still holds a share of them.
    EXPECT_EQ(0, memcmp(bytes, QelMediaFrameGetFrame(&b), 3));
    EXPECT_TRUE(QelDataBufferIsExclusive(static_cast<QelDataBuffer*>(b.frame)));
    QelMediaFrameDestruct(&b);
    // The test allocator fails the test when the storage was not freed, and
    // AddressSanitizer when it was freed twice.
}

TEST(QelMediaFrameTest, AssignBetweenAndWithinModes)
{
    QelTestAllocator test;
    // The different lengths make a stale size visible: after the first assignment copyA must
    // report 5, not 2.
    uint8_t one[2] = {1, 1}, two[5] = {2, 2, 2, 2, 2};
    int object = 0;
    QelMediaFormat format = Format("*PCM");
    QelMediaFrame copyA, copyB, ref;
    ASSERT_TRUE(
        QelMediaFrameConstruct(&copyA, one, 2, QEL_MEDIA_FRAME_COPY, &format, 1, test.Get()));
    ASSERT_TRUE(
        QelMediaFrameConstruct(&copyB, two, 5, QEL_MEDIA_FRAME_COPY, &format, 1, test.Get()));
    // Source type 0 differs from the 1 of the other two frames, so the later check can tell that
    // assignment carries it over.
    ASSERT_TRUE(QelMediaFrameConstruct(&ref, &object, 0, QEL_MEDIA_FRAME_REFERENCE, &format, 0,
                                       test.Get()));

    ASSERT_EQ(&copyA, QelMediaFrameAssign(&copyA, &copyB));
    EXPECT_EQ(5u, QelMediaFrameGetSize(&copyA));
    EXPECT_EQ(QelMediaFrameGetFrame(&copyA), QelMediaFrameGetFrame(&copyB));

    // Going from copy to reference mode has to give up copyA's share of the five bytes, while
    // copyB keeps them alive.
    ASSERT_EQ(&copyA, QelMediaFrameAssign(&copyA, &ref));
    EXPECT_EQ(static_cast<void*>(&object), QelMediaFrameGetFrame(&copyA));
    EXPECT_EQ(0u, QelMediaFrameGetSourceType(&copyA));

    // In the other direction ref gains a share of its own, so it needs its own release at the end.
    ASSERT_EQ(&ref, QelMediaFrameAssign(&ref, &copyB));
    EXPECT_EQ(QelMediaFrameGetFrame(&ref), QelMediaFrameGetFrame(&copyB));

    // A failed copy leaves the destination as it was.
    test.FailOnCall(1);
    // Sharing the storage still takes an allocation for the new buffer header, and that is the
    // call that fails here.
    EXPECT_EQ(nullptr, QelMediaFrameAssign(&copyA, &copyB));
    EXPECT_EQ(static_cast<void*>(&object), QelMediaFrameGetFrame(&copyA));

    // By now copyA only points to the local object, while copyB and ref hold the same storage,
    // which is freed when the second of them is destructed.
    QelMediaFrameDestruct(&copyA);
    QelMediaFrameDestruct(&copyB);
    QelMediaFrameDestruct(&ref);
}

} // namespace
