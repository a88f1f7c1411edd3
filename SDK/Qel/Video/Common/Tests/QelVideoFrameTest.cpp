/*
 * Checks what a video frame owns when it is built on a picture, on copied bytes or on a caller's
 * static buffer, and how copying, assignment and destruction change that. The fixture keeps one
 * 320x240 picture, and the tests read the reference counts of its planes to see how many holders
 * share them. A test allocator counts live blocks and can be told to fail at a chosen call, which
 * shows whether a failed operation leaks or damages its target. The last test shares one picture's
 * planes between threads. Frames are plain C structs, so a successful construct needs a matching
 * destruct.
 */
#include "QelVideoFrame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "QelVideoTestSupport.h"

namespace
{

QelMediaFormat Format(const char* text)
{
    QelMediaFormat format;
    QelMediaFormatConstructFromCStr(&format, text);
    return format;
}

int32_t Count(const QelPlane& plane)
{
    return plane.impl->refCount.load();
}

// The frame hands out its content as an untyped pointer and the cast checks nothing. Use it on
// frames built from a picture; for a byte-buffer frame the pointer leads to raw pixels.
const QelYuv420Image* Image(const QelVideoFrame& frame)
{
    return static_cast<const QelYuv420Image*>(QelVideoFrameGetFrame(&frame));
}

class QelVideoFrameTest : public QelVideoTest
{
  protected:
    void SetUp() override
    {
        // The runtime has to be up before the picture takes planes from the default planar
        // allocator; TearDown undoes the two steps in reverse.
        QelVideoTest::SetUp();
        ASSERT_TRUE(QelYuv420ImageConstruct(&image, 320, 240, QelPlanarAllocatorGetDefault(), a));
    }
    void TearDown() override
    {
        QelYuv420ImageDestruct(&image);
        QelVideoTest::TearDown();
    }

    // n includes the fixture's own picture: 1 means that no frame shares the planes, 2 that one
    // frame does.
    void ExpectCounts(int32_t n)
    {
        EXPECT_EQ(n, Count(image.y));
        EXPECT_EQ(n, Count(image.u));
        EXPECT_EQ(n, Count(image.v));
    }

    // Members initialise in declaration order, so the allocator must stand before the pointer
    // taken from it.
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
    QelYuv420Image image;
    const QelMediaFormat nv12 = Format("NV12");
    // A 2x2 NV12 picture: 4 luma bytes, then one U and V pair for the whole block, 6 in all.
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
};

TEST_F(QelVideoFrameTest, ImageFrameSharesTheCallersPlanes)
{
    QelVideoFrame frame;
    ASSERT_TRUE(QelVideoFrameConstruct(&frame, &image, 1, 1, 10, 20, a));
    ExpectCounts(2);
    EXPECT_EQ(QelVideoFrameGetYuv420FourCC(),
              QelMediaFormatToFourCC(QelVideoFrameGetFormat(&frame)));
    EXPECT_EQ(320, QelVideoFrameGetWidth(&frame));
    EXPECT_EQ(240, QelVideoFrameGetHeight(&frame));
    // A picture frame reports a byte size of 0 although it has content, so the size cannot serve
    // as a test for emptiness.
    EXPECT_EQ(0u, QelVideoFrameGetSize(&frame));
    EXPECT_EQ(0u, QelVideoFrameGetRotation(&frame));
    EXPECT_FALSE(QelVideoFrameGetMirrored(&frame));
    EXPECT_FALSE(QelVideoFrameGetInterpolated(&frame));
    EXPECT_EQ(0u, QelVideoFrameGetQuality(&frame));
    EXPECT_EQ(0u, QelStringGetLength(QelVideoFrameGetCodecMimeType(&frame)));
    EXPECT_EQ(0u, QelVideoFrameGetCodecData(&frame));
    EXPECT_EQ(10, QelVideoFrameGetElapsedTime(&frame));
    EXPECT_EQ(20, QelVideoFrameGetTimeStamp(&frame));
    EXPECT_EQ(a, QelVideoFrameGetAllocator(&frame));
    const QelYuv420Image* own = Image(frame);
    // The frame has an image struct of its own, but the planes in it point at the same records and
    // first pixels as the caller's.
    EXPECT_NE(&image, own);
    EXPECT_EQ(image.y.impl, own->y.impl);
    EXPECT_EQ(image.v.startPixel, own->v.startPixel);

    QelVideoFrame copy;
    ASSERT_TRUE(QelVideoFrameConstructCopy(&copy, &frame));
    ExpectCounts(3);
    EXPECT_NE(own, Image(copy));
    QelVideoFrameDestruct(&copy);
    QelVideoFrameDestruct(&frame);
    ExpectCounts(1);
    EXPECT_TRUE(QelYuv420ImageIsExclusive(&image));
}

// Contrasts a frame that copies its input with one that points at it. The static kind needs the
// caller's buffer to outlive it.
TEST_F(QelVideoFrameTest, BufferFramesCopyOrKeepTheBytes)
{
    uint8_t source[6];
    memcpy(source, bytes, sizeof source);
    QelVideoFrame copied, kept, copy;
    ASSERT_TRUE(QelVideoFrameConstructFromContiguousBuffer(&copied, source, 6, &nv12, 2, -2, 1, 1,
                                                           0, 0, a));
    ASSERT_TRUE(
        QelVideoFrameConstructFromStaticBuffer(&kept, source, 6, &nv12, 2, 2, 1, 1, 0, 0, a));
    // Writing to the input after both constructions tells the two kinds apart: the copied frame
    // still reads 1, the kept one returns the address of source itself.
    source[0] = 99;
    EXPECT_EQ(1, static_cast<uint8_t*>(QelVideoFrameGetFrame(&copied))[0]);
    EXPECT_EQ(source, QelVideoFrameGetFrame(&kept));
    EXPECT_EQ(-2, QelVideoFrameGetHeight(&copied));
    // A copy shares the storage: no bytes move.
    ASSERT_TRUE(QelVideoFrameConstructCopy(&copy, &copied));
    EXPECT_EQ(QelVideoFrameGetFrame(&copied), QelVideoFrameGetFrame(&copy));
    // Same format, static and copied mixed: the frame takes the other's kind.
    ASSERT_TRUE(QelVideoFrameAssign(&copy, &kept));
    EXPECT_EQ(source, QelVideoFrameGetFrame(&copy));
    ASSERT_TRUE(QelVideoFrameAssign(&kept, &copied));
    EXPECT_EQ(QelVideoFrameGetFrame(&copied), QelVideoFrameGetFrame(&kept));
    // By now kept and copied share one storage while copy points at source, so that storage goes
    // with the last of the two.
    QelVideoFrameDestruct(&copy);
    QelVideoFrameDestruct(&kept);
    QelVideoFrameDestruct(&copied);

    // A copied frame of nothing is refused.
    EXPECT_EQ(nullptr, QelVideoFrameConstructFromContiguousBuffer(&copied, bytes, 0, &nv12, 0, 0, 1,
                                                                  1, 0, 0, a));
}

TEST_F(QelVideoFrameTest, AssignBetweenFormats)
{
    QelVideoFrame frame, other;
    ASSERT_TRUE(QelVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, a));
    ASSERT_TRUE(
        QelVideoFrameConstructFromContiguousBuffer(&other, bytes, 6, &nv12, 2, 2, 4, 3, 7, 8, a));
    QelString mime;
    QelStringConstructCStr(&mime, "video/H264", a);
    ASSERT_TRUE(QelVideoFrameSetCodec(&other, &mime, 42));
    // These values differ from those that frame starts with (0, false, ratio 1:1, times 0), so an
    // attribute skipped by the assignment would show up below.
    QelVideoFrameSetRotation(&other, 90);
    QelVideoFrameSetMirrored(&other, true);
    QelVideoFrameSetInterpolated(&other, true);
    QelVideoFrameSetQuality(&other, 3);

    ASSERT_EQ(&frame, QelVideoFrameAssign(&frame, &other));
    ExpectCounts(1); // the frame's image is gone
    EXPECT_TRUE(QelMediaFormatEqual(&nv12, QelVideoFrameGetFormat(&frame)));
    EXPECT_EQ(0, memcmp(bytes, QelVideoFrameGetFrame(&frame), 6));
    EXPECT_TRUE(QelStringEqual(&mime, QelVideoFrameGetCodecMimeType(&frame)));
    uint32_t num, den;
    QelVideoFrameGetPixelAspectRatio(&frame, &num, &den);
    EXPECT_EQ(4u, num);
    EXPECT_EQ(3u, den);
    EXPECT_EQ(7, QelVideoFrameGetElapsedTime(&frame));
    EXPECT_EQ(8, QelVideoFrameGetTimeStamp(&frame));
    EXPECT_EQ(90u, QelVideoFrameGetRotation(&frame));
    EXPECT_TRUE(QelVideoFrameGetMirrored(&frame));
    EXPECT_TRUE(QelVideoFrameGetInterpolated(&frame));
    EXPECT_EQ(3u, QelVideoFrameGetQuality(&frame));
    EXPECT_EQ(42u, QelVideoFrameGetCodecData(&frame));

    // And back to a picture.
    QelVideoFrame picture;
    ASSERT_TRUE(QelVideoFrameConstruct(&picture, &image, 1, 1, 0, 0, a));
    ASSERT_TRUE(QelVideoFrameAssign(&frame, &picture));
    ExpectCounts(3);
    // picture has no codec, so the mime type that frame took from other must be cleared, not left
    // behind.
    EXPECT_EQ(0u, QelStringGetLength(QelVideoFrameGetCodecMimeType(&frame)));
    QelStringDestruct(&mime);
    QelVideoFrameDestruct(&picture);
    QelVideoFrameDestruct(&other);
    QelVideoFrameDestruct(&frame);
    ExpectCounts(1);
}

// Assignment between picture frames depends on their allocators. With the same one, the target
// keeps its image struct and exchanges the planes inside it. With different ones, the target
// adopts the source's allocator and its image struct has to come from there.
TEST_F(QelVideoFrameTest, AssignImageFramesAcrossAllocators)
{
    QelYuv420Image second;
    ASSERT_TRUE(QelYuv420ImageConstruct(&second, 16, 16, QelPlanarAllocatorGetDefault(), a));
    QelTestAllocator otherAllocator;
    QelVideoFrame frame, same, foreign;
    ASSERT_TRUE(QelVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, a));
    ASSERT_TRUE(QelVideoFrameConstruct(&same, &second, 1, 1, 0, 0, a));
    ASSERT_TRUE(QelVideoFrameConstruct(&foreign, &second, 1, 1, 0, 0, otherAllocator.Get()));

    const void* ownImage = QelVideoFrameGetFrame(&frame);
    ASSERT_TRUE(QelVideoFrameAssign(&frame, &same)); // same allocator: the image is reused
    EXPECT_EQ(ownImage, QelVideoFrameGetFrame(&frame));
    EXPECT_EQ(second.y.impl, Image(frame)->y.impl);
    ExpectCounts(1);
    EXPECT_EQ(16, QelVideoFrameGetWidth(&frame));

    ASSERT_TRUE(QelVideoFrameAssign(&same, &foreign)); // the image moves to the other allocator
    EXPECT_EQ(otherAllocator.Get(), QelVideoFrameGetAllocator(&same));
    EXPECT_EQ(2u, otherAllocator.LiveBlocks());
    QelVideoFrameDestruct(&same);
    QelVideoFrameDestruct(&foreign);
    EXPECT_EQ(0u, otherAllocator.LiveBlocks());
    QelVideoFrameDestruct(&frame);
    // At the peak second, frame, same and foreign held these planes, a count of 4.
    EXPECT_EQ(1, Count(second.y));
    QelYuv420ImageDestruct(&second);
}

// The downcast yields null for an audio frame and, for the base part of a video frame, the address
// of the frame itself.
TEST_F(QelVideoFrameTest, CastFromMediaFrame)
{
    QelMediaFrame audio;
    QelMediaFormat pcm = Format("PCM ");
    ASSERT_TRUE(QelMediaFrameConstruct(&audio, bytes, 6, 1, &pcm, QEL_MEDIA_FRAME_SOURCE_AUDIO, a));
    EXPECT_EQ(nullptr, QelVideoFrameCastFromMediaFrame(&audio));
    QelMediaFrameDestruct(&audio);

    QelVideoFrame frame;
    ASSERT_TRUE(QelVideoFrameConstructDefault(&frame, a));
    EXPECT_EQ(&frame, QelVideoFrameCastFromMediaFrame(QelVideoFrameGetBase(&frame)));
    EXPECT_EQ(0, QelVideoFrameGetWidth(&frame));
    QelVideoFrameDestruct(&frame);
}

// Runs constructors, copying, assignment and codec setting against allocations that fail one after
// another. A failed constructor cleans up after itself, so those attempts return without a
// destruct. A failed assignment or codec change leaves a live frame that still needs one.
TEST_F(QelVideoFrameTest, FailedAllocationsLeaveNothingBehind)
{
    ForEachAllocationFailure(allocator,
                             [&]
                             {
                                 QelVideoFrame frame;
                                 if (!QelVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, a))
                                     return false;
                                 QelVideoFrameDestruct(&frame);
                                 return true;
                             });
    ExpectCounts(1);
    ForEachAllocationFailure(allocator,
                             [&]
                             {
                                 QelVideoFrame frame;
                                 if (!QelVideoFrameConstructDefault(&frame, a))
                                     return false;
                                 QelVideoFrameDestruct(&frame);
                                 return true;
                             });
    ForEachAllocationFailure(allocator,
                             [&]
                             {
                                 QelVideoFrame frame;
                                 if (!QelVideoFrameConstructFromContiguousBuffer(
                                         &frame, bytes, 6, &nv12, 2, 2, 1, 1, 0, 0, a))
                                     return false;
                                 QelVideoFrameDestruct(&frame);
                                 return true;
                             });

    QelString mime;
    QelStringConstructCStr(&mime, "video/H264-SVC", a);
    QelVideoFrame picture, buffer;
    ASSERT_TRUE(QelVideoFrameConstruct(&picture, &image, 1, 1, 0, 0, a));
    ASSERT_TRUE(QelVideoFrameSetCodec(&picture, &mime, 1));
    ASSERT_TRUE(
        QelVideoFrameConstructFromContiguousBuffer(&buffer, bytes, 6, &nv12, 2, 2, 1, 1, 0, 0, a));
    ASSERT_TRUE(QelVideoFrameSetCodec(&buffer, &mime, 2));
    for (const QelVideoFrame* source : {&picture, &buffer})
        ForEachAllocationFailure(allocator,
                                 [&]
                                 {
                                     QelVideoFrame copy;
                                     if (!QelVideoFrameConstructCopy(&copy, source))
                                         return false;
                                     QelVideoFrameDestruct(&copy);
                                     return true;
                                 });

    // A failed assignment leaves the frame as it was, so it is destructed
    // exactly once afterwards: between formats, within a format, and when
    // only the codec mime type cannot be copied.
    const std::pair<const QelVideoFrame*, const QelVideoFrame*> pairs[] = {
        {&picture, &buffer}, {&buffer, &picture}, {&buffer, &buffer}, {&picture, &picture}};
    // The lambdas below use init captures because C++17 does not let a lambda capture a structured
    // binding by name.
    for (auto [target, source] : pairs)
    {
        QelVideoFrame frame, before;
        ForEachAllocationFailure(
            allocator,
            [&, target = target]
            {
                // This step runs before failures are armed. The ASSERT macros return without a
                // value, so they fit here but not in the next lambda, which returns bool.
                ASSERT_TRUE(QelVideoFrameConstructCopy(&frame, target));
                QelStringAssignCStr(&frame.codecMimeType, "");
                // A raw snapshot that takes no references; it serves for comparison and must not
                // be destructed.
                before = frame;
            },
            [&, source = source]
            {
                bool ok = QelVideoFrameAssign(&frame, source) != NULL;
                if (!ok)
                {
                    // Comparing bytes is stricter than comparing values: it also catches a pointer
                    // that was replaced by one to equal content.
                    EXPECT_EQ(0, memcmp(&before, &frame, sizeof frame));
                }
                // The frame is valid after either outcome. The helper counted blocks before the
                // frame was built, so keeping it alive after a failed run would read as a leak.
                QelVideoFrameDestruct(&frame);
                return ok;
            });
    }
    QelVideoFrame frame;
    ForEachAllocationFailure(
        allocator, [&] { ASSERT_TRUE(QelVideoFrameConstructDefault(&frame, a)); },
        [&]
        {
            bool ok = QelVideoFrameSetCodec(&frame, &mime, 5);
            if (!ok)
            {
                // The codec data must not change ahead of the mime type: a failed call leaves it
                // at 0, not at 5.
                EXPECT_EQ(0u, QelVideoFrameGetCodecData(&frame));
            }
            QelVideoFrameDestruct(&frame);
            return ok;
        });
    QelVideoFrameDestruct(&buffer);
    QelVideoFrameDestruct(&picture);
    QelStringDestruct(&mime);
    ExpectCounts(1);
}

// A malloc-backed allocator that counts from several threads.
struct CountingAllocator
{
    QelAllocator base{};
    std::atomic<long> live{0};
    CountingAllocator()
    {
        // Lambdas without captures convert to plain function pointers, so the callbacks find the
        // counter through userData instead of a captured this.
        base.allocate = [](QelAllocator* self, size_t size) -> void*
        {
            static_cast<CountingAllocator*>(self->userData)->live++;
            return malloc(size);
        };
        base.deallocate = [](QelAllocator* self, void* block, size_t)
        {
            static_cast<CountingAllocator*>(self->userData)->live--;
            free(block);
        };
        base.maxSize = SIZE_MAX;
        // The struct points at itself, so it has to stay at this address for as long as blocks
        // from it are in use.
        base.userData = this;
    }
};

// The capture-to-encoder hand-off: threads copy, assign and release images
// and frames that share planes; every record is freed exactly once.
using QelVideoFrameThreadTest = QelVideoTest;

// Four threads run 2000 rounds each. They take and drop shares of the source's planes but leave
// the source and shared structs themselves unchanged, so those need no lock.
TEST_F(QelVideoFrameThreadTest, SharingAcrossThreads)
{
    CountingAllocator counting;
    QelAllocator* a = &counting.base;
    QelYuv420Image source;
    ASSERT_TRUE(QelYuv420ImageConstruct(&source, 64, 48, QelPlanarAllocatorGetDefault(), a));
    QelVideoFrame shared;
    ASSERT_TRUE(QelVideoFrameConstruct(&shared, &source, 1, 1, 0, 0, a));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    QelYuv420Image image;
                    QelYuv420ImageConstructCopy(&image, &source);
                    QelVideoFrame frame, copy;
                    ASSERT_TRUE(QelVideoFrameConstruct(&frame, &image, 1, 1, i, i, a));
                    ASSERT_TRUE(QelVideoFrameConstructCopy(&copy, &shared));
                    // copy gives up the share it got from shared and takes one from frame. Both
                    // lead to the same records, so the counters move while other threads use them.
                    ASSERT_TRUE(QelVideoFrameAssign(&copy, &frame));
                    QelYuv420ImageDestruct(&image);
                    // The offset t spreads the branch over different rounds: thread 0 takes it at
                    // i = 0, 3, 6 and thread 1 at i = 2, 5, 8.
                    if ((i + t) % 3 == 0)
                    {
                        // A writer of its own takes private planes.
                        QelYuv420Image* own =
                            static_cast<QelYuv420Image*>(QelVideoFrameGetFrame(&copy));
                        // This must come before the write: until then the planes are those of
                        // source, and writing there would race with the other threads.
                        ASSERT_TRUE(QelYuv420ImageMakeExclusive(own));
                        own->y.startPixel[0] = uint8_t(i);
                    }
                    QelVideoFrameDestruct(&frame);
                    QelVideoFrameDestruct(&copy);
                }
            });
    for (auto& thread : threads)
        thread.join();
    // source and shared are the two holders left, so the 8000 rounds neither lost a share nor kept
    // one.
    EXPECT_EQ(2, source.y.impl->refCount.load());
    QelVideoFrameDestruct(&shared);
    EXPECT_TRUE(QelYuv420ImageIsExclusive(&source));
    QelYuv420ImageDestruct(&source);
    EXPECT_EQ(0, counting.live.load());
}

} // namespace
