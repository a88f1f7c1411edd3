// The layer coder's bookkeeping between frames: moving macroblocks from the
// slowest region to the fastest, and the packet overhead of a layer.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "QelH264EncoderInternal.h"

namespace
{

struct Region
{
    uint32_t first, last;
    int64_t elapsed;
};

// A 40x30 layer cut into the given regions.
struct Layer
{
    explicit Layer(const std::vector<Region>& regions) : slices(regions.size())
    {
        lyr.mbWidth = 40;
        lyr.mbHeight = 30;
        lyr.numMbs = 1200;
        for (size_t t = 0; t < regions.size(); ++t)
        {
            slices[t].firstMbInRegion = regions[t].first;
            slices[t].lastMbInRegion = regions[t].last;
            slices[t].elapsed = regions[t].elapsed;
        }
        lyr.sliceList = slices.data();
    }
    std::vector<std::pair<uint32_t, uint32_t>> Bounds() const
    {
        std::vector<std::pair<uint32_t, uint32_t>> b;
        for (const QelH264EncSlice& s : slices)
            b.emplace_back(s.firstMbInRegion, s.lastMbInRegion);
        return b;
    }
    QelH264EncSLyrData lyr{};
    std::vector<QelH264EncSlice> slices;
};

TEST(QelH264EncLayer, BalancingMovesHalfARow)
{
    using B = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case
    {
        const char* what;
        std::vector<Region> regions;
        B expected;
    };
    const Case cases[] = {
        // Region 2 slowest, region 0 fastest: 20 macroblocks move down the
        // line; 300 is below the share limit 1200 x 40 / 100 = 480.
        {"fast before slow",
         {{0, 299, 5}, {300, 599, 9}, {600, 899, 12}, {900, 1199, 8}},
         {{0, 319}, {320, 619}, {620, 899}, {900, 1199}}},
        {"fast after slow",
         {{0, 299, 12}, {300, 599, 9}, {600, 899, 8}, {900, 1199, 5}},
         {{0, 279}, {280, 579}, {580, 879}, {880, 1199}}},
        {"fast region already at the limit",
         {{0, 479, 5}, {480, 719, 9}, {720, 959, 12}, {960, 1199, 8}},
         {{0, 479}, {480, 719}, {720, 959}, {960, 1199}}},
        {"slow region of half a row", // more than 20 needed
         {{0, 19, 12}, {20, 599, 9}, {600, 899, 5}, {900, 1199, 8}},
         {{0, 19}, {20, 599}, {600, 899}, {900, 1199}}},
        {"equal times", {{0, 599, 7}, {600, 1199, 7}}, {{0, 599}, {600, 1199}}},
        // Two regions: the share limit of two threads is the whole layer.
        {"two regions", {{0, 599, 3}, {600, 1199, 7}}, {{0, 619}, {620, 1199}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Layer layer(c.regions);
        QelH264EncoderBalanceRegions_(&layer.lyr, uint32_t(c.regions.size()));
        EXPECT_EQ(layer.Bounds(), c.expected);
    }
}

TEST(QelH264EncLayer, PacketOverhead)
{
    struct Case
    {
        bool aggregation;
        std::array<uint32_t, 3> tails;
        uint32_t maxSliceSize, nals, expected;
    };
    // Three regions; with aggregation their tail slices share packets:
    // 1200 / 1200 + 1 = 2 packets for three tails, (2 - 3 + 5) x 100.
    const Case cases[] = {{true, {500, 400, 300}, 1200, 5, 400},
                          {true, {500, 400, 299}, 1200, 5, 300},
                          {true, {1200, 1200, 1200}, 1200, 3, 400},
                          // The packet count is kept in 8 bits: 307 counts 51.
                          {true, {100000, 100000, 107200}, 1000, 3, 5200},
                          {false, {500, 400, 300}, 1200, 5, 500}};
    for (const Case& c : cases)
    {
        auto encoder = std::make_unique<QelH264Encoder>();
        encoder->cfg.tailSliceAggregationOn = c.aggregation;
        Layer layer({{0, 399, 0}, {400, 799, 0}, {800, 1199, 0}});
        for (size_t t = 0; t < 3; ++t)
        {
            layer.slices[t].lastNalBytes = c.tails[t];
            layer.slices[t].maxSliceSize = c.maxSliceSize;
        }
        layer.lyr.sliceNalCount = uint8_t(c.nals);
        layer.lyr.pktOverhead = 100;
        EXPECT_EQ(QelCalculatePacketOverhead_(encoder.get(), &layer.lyr, 3), c.expected)
            << c.tails[2] << " " << c.aggregation;
    }
}

} // namespace
