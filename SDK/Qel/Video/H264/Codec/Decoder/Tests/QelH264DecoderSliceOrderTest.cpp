// Slices of one picture decoded in any order and side by side: each picture
// is deblocked row by row behind its slices (whichever slice completes the
// rows a row needs filters it, or a slice that has ended filters them for
// the slices still decoding, several such at once with three threads), and
// the frames must still equal FFmpeg's frame MD5s whatever the order the
// slices come in and however many threads bring them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>

#include "FrameHarness.h"
#include "QelH264DecoderInternal.h"

using namespace dectest;

namespace
{

enum class Order
{
    Forward,
    Reverse,
    OddFirst, // slices 1, 3, 5... then 0, 2, 4...: every slice edge met from both sides
};

// The access units with their slices put in `order`; the other units keep
// their place in front of the slices.
std::vector<std::vector<Bytes>> Reordered(const std::vector<Bytes>& nals, Order order)
{
    std::vector<std::vector<Bytes>> units = AccessUnits(nals);
    for (std::vector<Bytes>& unit : units)
    {
        std::vector<Bytes> slices, out;
        for (Bytes& nal : unit)
            (IsSlice(nal) ? slices : out).push_back(std::move(nal));
        if (order == Order::Reverse)
            std::reverse(slices.begin(), slices.end());
        else if (order == Order::OddFirst)
            std::stable_partition(slices.begin(), slices.end(),
                                  [&](const Bytes& s) { return (&s - slices.data()) % 2 == 1; });
        out.insert(out.end(), slices.begin(), slices.end());
        unit = std::move(out);
    }
    return units;
}

class SliceOrderTest : public ::testing::TestWithParam<const char*>
{
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(QelH264DecoderInitialize()); }
    static void TearDownTestSuite() { QelH264DecoderUninitialize(); }
};

TEST_P(SliceOrderTest, EveryOrderAndThreadCountGivesFfmpegFrames)
{
    ASSERT_NO_FATAL_FAILURE(MakeClip(GetParam(), "streams.txt"));
    const std::string path = kClipDir + "/" + GetParam() + ".264";
    const std::vector<std::string> want = FfmpegMd5s(path);
    ASSERT_FALSE(want.empty());
    const std::vector<Bytes> nals = SplitAnnexB(path);
    for (const Order order : {Order::Forward, Order::Reverse, Order::OddFirst})
        for (const uint32_t threads : {1u, 2u, 3u})
        {
            SCOPED_TRACE(testing::Message()
                         << "order " << int(order) << ", " << threads << " threads");
            Harness harness({threads, false});
            ASSERT_TRUE(harness.Made());
            const HarnessResult got = harness.RunUnits(Reordered(nals, order));
            EXPECT_TRUE(got.statuses.empty()) << "first status " << got.statuses[0];
            EXPECT_EQ(want, got.md5s);
        }
}

// 640x360 in four slices (23 macroblock rows, slices starting inside rows),
// CAVLC and CABAC; 96x64 in four slices of one and a half rows; noisy
// 176x144 pictures cut into slices of at most 1200 bytes.
INSTANTIATE_TEST_SUITE_P(Streams, SliceOrderTest,
                         ::testing::Values("size_640x360", "cab_640x360", "slices4", "cab_slices4",
                                           "damage_base", "slice_max_size", "cab_maxsize"),
                         [](const ::testing::TestParamInfo<const char*>& info)
                         { return std::string(info.param); });

// The units of an access unit up to its first slice: the picture's other
// slices lost.
std::vector<Bytes> UpToFirstSlice(const std::vector<Bytes>& unit)
{
    std::vector<Bytes> first;
    for (const Bytes& nal : unit)
    {
        first.push_back(nal);
        if (IsSlice(nal))
            break;
    }
    return first;
}

// The rows of the first slice are filtered while the picture's other slices
// are still to come; the last row waits for the row below it.
TEST(SliceOrderRowsTest, RowsAreDeblockedBehindTheSlices)
{
    ASSERT_TRUE(QelH264DecoderInitialize());
    ASSERT_NO_FATAL_FAILURE(MakeClip("size_640x360", "streams.txt"));
    const std::vector<std::vector<Bytes>> units =
        AccessUnits(SplitAnnexB(kClipDir + "/size_640x360.264"));
    {
        Harness harness({1, false});
        ASSERT_TRUE(harness.Made());
        const HarnessResult got = harness.RunUnits({UpToFirstSlice(units[0])});
        EXPECT_TRUE(got.statuses.empty());
        QelH264DecSLyrData* layer = harness.Decoder()->sqLyrData[0];
        ASSERT_NE(layer->rowMbsDone, nullptr);
        const uint32_t decoded = layer->mbsDecoded;
        ASSERT_GT(decoded, 2u * layer->widthInMbs);
        ASSERT_LT(decoded, layer->numMbs);
        // Complete rows: decoded / width; the last complete one waits.
        EXPECT_EQ(layer->rowsDeblocked, decoded / layer->widthInMbs - 1);
        for (uint32_t m = 0; m < layer->numMbs; ++m)
            ASSERT_EQ(layer->mbs[m].deblocked != 0, m < layer->rowsDeblocked * layer->widthInMbs)
                << "macroblock " << m;
        // The rows no later filter changes are padded already.
        EXPECT_EQ(layer->rowsPadded, layer->rowsDeblocked - 1);
    }
    QelH264DecoderUninitialize();
}

// A slice that has ended filters the rows its thread completed as the
// front reaches them, and leaves the rows of another thread still at work
// to that thread (they are in its cache): it sleeps while the front stands
// before such rows, goes on once that thread has left, and returns when
// every row is filtered or no slice decodes any more. With no row of its
// own waiting it returns at once. The picture's first slice is decoded;
// the rest of it is played by the test: rows of "another thread" below the
// first slice's, then rows of the waiting slice's own thread.
TEST(SliceOrderRowsTest, SliceWaitingForRowsSleepsAndWakes)
{
    ASSERT_TRUE(QelH264DecoderInitialize());
    ASSERT_NO_FATAL_FAILURE(MakeClip("size_640x360", "streams.txt"));
    const std::vector<std::vector<Bytes>> units =
        AccessUnits(SplitAnnexB(kClipDir + "/size_640x360.264"));
    auto within = [](const std::function<bool()>& done)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    enum class Case
    {
        OtherLeaves,
        SlicesEnd,
        NoOwnRows,
    };
    for (const Case c : {Case::OtherLeaves, Case::SlicesEnd, Case::NoOwnRows})
    {
        SCOPED_TRACE(c == Case::OtherLeaves ? "the other thread leaves"
                     : c == Case::SlicesEnd ? "no slice decodes any more"
                                            : "no row of its own");
        Harness harness({2, false});
        ASSERT_TRUE(harness.Made());
        ASSERT_TRUE(harness.RunUnits({UpToFirstSlice(units[0])}).statuses.empty());
        QelH264DecSLyrData* layer = harness.Decoder()->sqLyrData[0];
        const uint32_t width = layer->widthInMbs, rows = layer->heightInMbs;
        const uint32_t first = layer->mbsDecoded / width; // rows the first slice completed
        ASSERT_GE(first, 2u);
        ASSERT_LT(first + 4, rows);
        ASSERT_EQ(layer->rowsDeblocked, first - 1);
        const uint32_t own = first + 2; // the waiting slice's rows from here on
        // As if another thread were decoding rows first..own-1.
        __atomic_store_n(&layer->slicesDecoding, uint8_t(1), __ATOMIC_SEQ_CST);
        std::atomic<uint8_t> self{0};
        std::atomic<bool> returned{false};
        std::thread helper(
            [&]
            {
                self = QelDeblockThreadId_();
                if (c != Case::NoOwnRows)
                    for (uint32_t row = own; row < rows; ++row)
                    {
                        __atomic_store_n(&layer->rowOwner[row], self.load(), __ATOMIC_SEQ_CST);
                        __atomic_store_n(&layer->rowMbsDone[row], uint16_t(width),
                                         __ATOMIC_SEQ_CST);
                    }
                QelDeblockBesideSlices_(layer);
                returned = true;
            });
        if (c == Case::NoOwnRows)
        {
            EXPECT_TRUE(within([&] { return returned.load(); }));
            helper.join();
            EXPECT_EQ(layer->rowsDeblocked, first - 1);
            __atomic_store_n(&layer->slicesDecoding, uint8_t(0), __ATOMIC_SEQ_CST);
            continue;
        }
        EXPECT_TRUE(
            within([&] { return __atomic_load_n(&layer->helpersAsleep, __ATOMIC_SEQ_CST) == 1; }));
        // A number for the other thread whose bit is neither the waiting
        // slice's nor that of the thread that decoded the first slice (the
        // numbers of threads made earlier in the process may share bits).
        auto bitFree = [&](uint32_t id)
        {
            if (id % 64 == self.load() % 64)
                return false;
            for (uint32_t row = 0; row < first; ++row)
                if (id % 64 == layer->rowOwner[row] % 64u)
                    return false;
            return true;
        };
        uint8_t otherId = 1;
        while (!bitFree(otherId))
            ++otherId;
        // The other thread completes its rows while still at work: the front
        // moves over the first slice's last row only.
        __atomic_fetch_or(&layer->deblockThreads, uint64_t(1) << (otherId % 64), __ATOMIC_SEQ_CST);
        for (uint32_t row = first; row < own; ++row)
        {
            __atomic_store_n(&layer->rowOwner[row], otherId, __ATOMIC_SEQ_CST);
            __atomic_store_n(&layer->rowMbsDone[row], uint16_t(width), __ATOMIC_SEQ_CST);
        }
        QelWakeDeblockHelpers_(layer);
        EXPECT_TRUE(within(
            [&] { return __atomic_load_n(&layer->rowsDeblocked, __ATOMIC_SEQ_CST) == first; }));
        EXPECT_TRUE(
            within([&] { return __atomic_load_n(&layer->helpersAsleep, __ATOMIC_SEQ_CST) == 1; }));
        EXPECT_FALSE(returned.load());
        if (c == Case::OtherLeaves)
            __atomic_fetch_and(&layer->deblockThreads, ~(uint64_t(1) << (otherId % 64)),
                               __ATOMIC_SEQ_CST);
        else
            __atomic_store_n(&layer->slicesDecoding, uint8_t(0), __ATOMIC_SEQ_CST);
        QelWakeDeblockHelpers_(layer);
        const bool woke = within([&] { return returned.load(); });
        EXPECT_TRUE(woke);
        if (!woke)
        {
            // Let it go all the same, so that the test ends.
            __atomic_store_n(&layer->slicesDecoding, uint8_t(0), __ATOMIC_SEQ_CST);
            QelWakeDeblockHelpers_(layer);
        }
        helper.join();
        EXPECT_EQ(layer->rowsDeblocked, rows);
        __atomic_store_n(&layer->slicesDecoding, uint8_t(0), __ATOMIC_SEQ_CST);
        __atomic_store_n(&layer->deblockThreads, uint64_t(0), __ATOMIC_SEQ_CST);
    }
    QelH264DecoderUninitialize();
}

// Slices decoding side by side each carry a number of their own into their
// macroblocks: intra upsampling that may not cross a slice edge tells the
// slices apart by it. Numbered when a slice ended, two slices in flight at
// once shared one.
TEST(SliceOrderRowsTest, SlicesSideBySideAreNumberedApart)
{
    ASSERT_TRUE(QelH264DecoderInitialize());
    ASSERT_NO_FATAL_FAILURE(MakeClip("size_640x360", "streams.txt"));
    const std::vector<std::vector<Bytes>> units =
        AccessUnits(SplitAnnexB(kClipDir + "/size_640x360.264"));
    for (const uint32_t threads : {1u, 2u, 3u})
    {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        Harness harness({threads, false});
        ASSERT_TRUE(harness.Made());
        for (size_t u = 0; u < units.size(); ++u)
        {
            const HarnessResult got = harness.RunUnits({units[u]});
            ASSERT_TRUE(got.statuses.empty());
            const QelH264DecSLyrData* layer = harness.Decoder()->sqLyrData[0];
            std::vector<uint8_t> numbers;
            for (uint32_t m = 0; m < layer->numMbs; ++m)
                numbers.push_back(layer->mbs[m].sliceIdx);
            std::sort(numbers.begin(), numbers.end());
            numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
            ASSERT_EQ(numbers.size(),
                      size_t(std::count_if(units[u].begin(), units[u].end(),
                                           [](const Bytes& n) { return IsSlice(n); })))
                << "picture " << u;
        }
    }
    QelH264DecoderUninitialize();
}

// Every sample of the planes with their borders.
std::vector<uint8_t> PaddedPlanes(const QelImage* image)
{
    std::vector<uint8_t> all;
    auto plane = [&](const uint8_t* start, uint32_t pitch, uint32_t width, uint32_t height)
    {
        const uint32_t border = (pitch - width) / 2;
        const uint8_t* first = start - size_t(border) * pitch - border;
        all.insert(all.end(), first, first + size_t(pitch) * (height + 2 * border));
    };
    plane(image->y, image->pitchY, image->width, image->height);
    plane(image->u, image->pitchC, image->width / 2, image->height / 2);
    plane(image->v, image->pitchC, image->width / 2, image->height / 2);
    return all;
}

// The first picture taken from the fresh store is not cleared before its
// slices write it. When it is left unfinished (its second slice lost, then
// the picture dropped), the rows no slice reached are cleared with their
// borders, and so are the borders of the rows decoded but not padded yet:
// whatever the memory held there does not stay in a store picture, and the
// rows that were decoded keep their samples.
TEST(SliceOrderRowsTest, RowsNoSliceReachedAreClearedWhenThePictureIsLeft)
{
    ASSERT_TRUE(QelH264DecoderInitialize());
    ASSERT_NO_FATAL_FAILURE(MakeClip("size_640x360", "streams.txt"));
    const std::vector<std::vector<Bytes>> units =
        AccessUnits(SplitAnnexB(kClipDir + "/size_640x360.264"));
    ASSERT_GE(units.size(), 2u);
    // Every line of the three planes from macroblock row `row` down,
    // borders included, set to `value`.
    auto fillFrom = [](QelImage* image, uint32_t row, uint8_t value)
    {
        auto plane =
            [&](uint8_t* start, uint32_t pitch, uint32_t width, uint32_t height, uint32_t lines)
        {
            const uint32_t border = (pitch - width) / 2;
            uint8_t* first = start - size_t(border) * pitch - border;
            const size_t from = border + size_t(row) * lines, end = height + 2 * size_t(border);
            memset(first + from * pitch, value, (end - from) * pitch);
        };
        plane(image->y, image->pitchY, image->width, image->height, 16);
        plane(image->u, image->pitchC, image->width / 2, image->height / 2, 8);
        plane(image->v, image->pitchC, image->width / 2, image->height / 2, 8);
    };
    for (const uint32_t threads : {1u, 2u})
    {
        SCOPED_TRACE(threads);
        Harness harness({threads, false});
        ASSERT_TRUE(harness.Made());
        harness.RunUnits({UpToFirstSlice(units[0])});
        QelH264DecSLyrData* layer = harness.Decoder()->sqLyrData[0];
        QelImage* left = layer->recon;
        ASSERT_NE(left, nullptr);
        ASSERT_EQ(layer->clearReconRows, 1);
        const uint32_t reached = (layer->mbsDecoded + layer->widthInMbs - 1) / layer->widthInMbs;
        ASSERT_GT(reached, 0u);
        ASSERT_LT(reached, uint32_t(layer->heightInMbs));
        ASSERT_EQ(layer->rowRecords[reached], 0) << "a row no slice reached is cleared already";
        ASSERT_LT(layer->rowsPadded, reached);
        fillFrom(left, reached, 0);
        QelImageClearMbRowBorders(left, layer->rowsPadded, reached);
        const std::vector<uint8_t> want = PaddedPlanes(left);
        // What fresh memory may hold in the rows not reached yet and in the
        // left and right borders of the rows not padded.
        fillFrom(left, reached, 0xa5);
        for (auto [start, pitch, width, lines] :
             {std::tuple{left->y, left->pitchY, left->width, 16u},
              std::tuple{left->u, left->pitchC, left->width / 2, 8u},
              std::tuple{left->v, left->pitchC, left->width / 2, 8u}})
            for (uint32_t line = layer->rowsPadded * lines; line < reached * lines; ++line)
            {
                const uint32_t border = (pitch - width) / 2;
                memset(start + size_t(line) * pitch - border, 0xa5, border);
                memset(start + size_t(line) * pitch + width, 0xa5, border);
            }
        ASSERT_EQ(QelH264DecoderFrameReset(harness.Decoder()), QEL_H264_STATUS_Success);
        EXPECT_EQ(layer->clearReconRows, 0);
        EXPECT_TRUE(want == PaddedPlanes(left));
        // Cleared once: taken again for the next picture, it is not
        // cleared row by row a second time.
        harness.RunUnits({units[1]});
        EXPECT_EQ(layer->recon, left);
        EXPECT_EQ(layer->clearReconRows, 0);
    }
    QelH264DecoderUninitialize();
}

// An allocator whose blocks hold `fill` in every byte: what fresh memory
// may hold where nothing cleared it.
struct FillingAllocator
{
    QelAllocator base;
    uint8_t fill;
    explicit FillingAllocator(uint8_t value) : fill(value)
    {
        QelAllocatorConstruct(
            &base,
            [](QelAllocator* self, size_t size) -> void*
            {
                void* block = malloc(size);
                if (block != nullptr)
                    memset(block, *static_cast<uint8_t*>(QelAllocatorGetUserData(self)), size);
                return block;
            },
            [](QelAllocator*, void* block, size_t) { free(block); }, SIZE_MAX, &fill);
    }
};

// A picture is left (what no slice wrote cleared, the borders of the rows
// not padded with it) only once the slices that have ended have stopped
// filtering and padding its rows: a slice failing elsewhere abandons the
// picture while such a slice may still walk its last rows.
TEST(SliceOrderRowsTest, PictureIsLeftOnceItsRowsAreNoLongerFiltered)
{
    ASSERT_TRUE(QelH264DecoderInitialize());
    ASSERT_NO_FATAL_FAILURE(MakeClip("size_640x360", "streams.txt"));
    const std::vector<std::vector<Bytes>> units =
        AccessUnits(SplitAnnexB(kClipDir + "/size_640x360.264"));
    {
        Harness harness({2, false});
        ASSERT_TRUE(harness.Made());
        harness.RunUnits({UpToFirstSlice(units[0])});
        QelH264DecSLyrData* layer = harness.Decoder()->sqLyrData[0];
        ASSERT_EQ(layer->clearReconRows, 1);
        // As if a slice that has ended were still filtering rows.
        QelDeblockThreadBegin_(layer);
        std::atomic<bool> left{false};
        std::thread abandon(
            [&]
            {
                QelFinishRowClears_(layer);
                left = true;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(left.load());
        QelDeblockThreadEnd_(layer);
        abandon.join();
        EXPECT_TRUE(left.load());
        EXPECT_EQ(layer->clearReconRows, 0);
    }
    QelH264DecoderUninitialize();
}

// Fresh store pictures are not cleared before their slices write them: what
// no slice wrote is cleared when the picture is left. A picture that lost a
// slice (the slice before it ending inside a macroblock row, the one after
// starting inside the next: noisy 176x144 pictures cut into slices of at
// most 1200 bytes) and was then dropped stays in the store (borders
// included) the same whatever the fresh memory held, as does the intact
// picture before it, which comes out the same.
TEST(SliceOrderRowsTest, WhatFreshMemoryHeldNeverShows)
{
    ASSERT_TRUE(QelH264DecoderInitialize());
    for (const char* clip : {"slice_max_size", "cab_maxsize"})
    {
        ASSERT_NO_FATAL_FAILURE(MakeClip(clip, "streams.txt"));
        std::vector<std::vector<Bytes>> units =
            AccessUnits(SplitAnnexB(kClipDir + "/" + clip + ".264"));
        ASSERT_GE(units.size(), 2u);
        // The second picture loses its second slice.
        std::vector<Bytes>& damaged = units[1];
        auto slice = [](const Bytes& nal) { return IsSlice(nal); };
        const auto second = std::find_if(std::find_if(damaged.begin(), damaged.end(), slice) + 1,
                                         damaged.end(), slice);
        ASSERT_NE(second, damaged.end());
        damaged.erase(second);
        for (const uint32_t threads : {1u, 2u})
        {
            SCOPED_TRACE(testing::Message() << clip << ", " << threads << " threads");
            struct Run
            {
                HarnessResult result;
                std::vector<std::vector<uint8_t>> store;
            };
            auto run = [&](uint8_t fill)
            {
                FillingAllocator memory(fill);
                Run out;
                Harness harness({threads, false, &memory.base});
                EXPECT_TRUE(harness.Made());
                if (!harness.Made())
                    return out;
                out.result = harness.RunUnits(units);
                EXPECT_EQ(QelH264DecoderFrameReset(harness.Decoder()), QEL_H264_STATUS_Success);
                const QelFrameList* list = harness.Decoder()->sqLyrData[0]->frameList;
                for (uint32_t i = 0; list != nullptr && i < list->numImages; ++i)
                    if (!list->images[i]->clearPending)
                        out.store.push_back(PaddedPlanes(list->images[i]));
                return out;
            };
            const Run zero = run(0), pattern = run(0xa5);
            ASSERT_FALSE(zero.result.md5s.empty());
            EXPECT_EQ(zero.result.md5s, pattern.result.md5s);
            ASSERT_EQ(zero.store.size(), pattern.store.size());
            ASSERT_GE(zero.store.size(), 2u);
            for (size_t i = 0; i < zero.store.size(); ++i)
                EXPECT_TRUE(zero.store[i] == pattern.store[i]) << "store picture " << i;
        }
    }
    QelH264DecoderUninitialize();
}

// A picture padded a few rows at a time behind its slices, from two
// threads, ends as padding it whole leaves it.
TEST(SliceOrderRowsTest, RowsPaddedBehindEqualThePicturePaddedWhole)
{
    ASSERT_TRUE(QelH264DecoderInitialize());
    // Noisy pictures, whose filters change the samples at the picture's sides.
    for (const char* clip : {"slice_max_size", "cab_maxsize"})
    {
        SCOPED_TRACE(clip);
        ASSERT_NO_FATAL_FAILURE(MakeClip(clip, "streams.txt"));
        const std::vector<std::vector<Bytes>> units =
            AccessUnits(SplitAnnexB(kClipDir + "/" + clip + ".264"));
        for (const uint32_t threads : {1u, 2u})
        {
            Harness harness({threads, false});
            ASSERT_TRUE(harness.Made());
            const HarnessResult got = harness.RunUnits(units);
            EXPECT_TRUE(got.statuses.empty());
            QelImage* recon = harness.Decoder()->sqLyrData[0]->recon;
            ASSERT_NE(recon, nullptr);
            const std::vector<uint8_t> behind = PaddedPlanes(recon);
            QelImagePad(recon);
            EXPECT_TRUE(behind == PaddedPlanes(recon)) << threads << " threads";
        }
    }
    QelH264DecoderUninitialize();
}

} // namespace
