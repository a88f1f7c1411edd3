// Residual blocks written by the encoder's CAVLC writer and read back by the
// decoder's parser, one stream after another: every coeff_token of every
// table, levels at the prefix-14/15 boundaries and escapes, AC blocks and
// the 8x8 transform's interleaved 4x4 blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "QelH264EncSyntax.h"

// The decoder's residual_block_cavlc parser (linked from the decoder
// module; its header is the decoder's own).
uint32_t QelGetResidualBlockCavlc(QelBitstream* bs, int16_t* dst, uint32_t pitch, uint32_t startIdx,
                                  uint32_t idxLast, uint32_t ncClass, uint8_t* totalCoeff,
                                  bool interleave8x8, uint32_t blk4x4);

namespace
{

// Raster position of each 4x4 zig-zag scan index.
constexpr uint8_t kZigZag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

struct Block
{
    uint32_t ncClass, startIdx, endIdx;
    int16_t c[16];
};

int16_t Level(std::mt19937& rng, bool mayBeOne)
{
    // Magnitudes around the level_prefix 14/15 codes of suffixLength 0 and
    // 1, and escapes well past them.
    static const int16_t kMagnitudes[] = {1, 2, 3, 7, 8, 14, 15, 16, 29, 30, 31, 100, 2063, 2064};
    int16_t m;
    do
    {
        const uint32_t pick = rng() % 20;
        m = pick < 14 ? kMagnitudes[pick] : int16_t(1 + rng() % 3000);
    } while (!mayBeOne && m == 1);
    return rng() & 1 ? m : int16_t(-m);
}

// A block with `total` levels whose highest-frequency `t1` are +-1 and,
// when t1 < 3, the next one is not: exactly that coeff_token.
Block Make(std::mt19937& rng, uint32_t ncClass, uint32_t startIdx, uint32_t total, uint32_t t1)
{
    Block b{ncClass, startIdx, ncClass == 4 ? 3u : 15u, {}};
    std::vector<uint32_t> idx;
    for (uint32_t i = startIdx; i <= b.endIdx; ++i)
        idx.push_back(i);
    std::shuffle(idx.begin(), idx.end(), rng);
    idx.resize(total);
    std::sort(idx.begin(), idx.end(), std::greater<uint32_t>());
    for (uint32_t k = 0; k < total; ++k)
    {
        int16_t v;
        if (k < t1)
            v = rng() & 1 ? 1 : -1;
        else
            v = Level(rng, k > t1);
        b.c[b.endIdx == 3 ? idx[k] : kZigZag[idx[k]]] = v;
    }
    return b;
}

TEST(EncCavlc, ResidualBlocksParseBackThroughTheDecoder)
{
    std::mt19937 rng(78);
    std::vector<Block> blocks;
    for (uint32_t cls = 0; cls < 5; ++cls)
        for (uint32_t start = 0; start < (cls == 4 ? 1u : 2u); ++start)
        {
            const uint32_t maxCoeff = (cls == 4 ? 4u : 16u) - start;
            for (uint32_t total = 0; total <= maxCoeff; ++total)
                for (uint32_t t1 = 0; t1 <= std::min(total, 3u); ++t1)
                    for (int rep = 0; rep < 3; ++rep)
                        blocks.push_back(Make(rng, cls, start, total, t1));
        }
    std::vector<uint8_t> buf(1 << 20);
    QelBitstream w;
    QelBitstreamConstruct(&w, buf.data(), buf.size());
    std::vector<uint32_t> bits;
    for (const Block& b : blocks)
    {
        uint8_t count = 0;
        bits.push_back(QelPutResidualBlockCavlc(&w, b.c, b.endIdx == 3 ? 2 : 4, b.startIdx,
                                                b.endIdx, b.ncClass, &count, false, 0));
    }
    ASSERT_FALSE(QelBitstreamHasOverrun(&w));

    QelBitstream r;
    QelBitstreamConstruct(&r, buf.data(), (w.position + 7) / 8);
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        const Block& b = blocks[i];
        int16_t out[16] = {};
        uint8_t count = 0;
        const uint32_t read = QelGetResidualBlockCavlc(&r, out, b.endIdx == 3 ? 2 : 4, b.startIdx,
                                                       b.endIdx, b.ncClass, &count, false, 0);
        ASSERT_EQ(read, bits[i]) << "block " << i << " class " << b.ncClass;
        uint32_t nonZero = 0;
        for (int16_t v : b.c)
            nonZero += v != 0;
        EXPECT_EQ(count, nonZero) << "block " << i;
        ASSERT_EQ(0, memcmp(out, b.c, sizeof out)) << "block " << i << " class " << b.ncClass;
    }
}

// The 8x8 transform's levels go out as four interleaved 4x4 blocks.
TEST(EncCavlc, Interleaved8x8BlocksParseBack)
{
    std::mt19937 rng(8);
    for (int rep = 0; rep < 200; ++rep)
    {
        int16_t c[64] = {};
        const uint32_t density = 1 + rng() % 64;
        for (int16_t& v : c)
            if (rng() % 64 < density)
                v = Level(rng, true);
        uint8_t buf[2048];
        QelBitstream w;
        QelBitstreamConstruct(&w, buf, sizeof buf);
        const uint32_t cls = rng() % 4;
        for (uint32_t blk = 0; blk < 4; ++blk)
        {
            uint8_t count;
            QelPutResidualBlockCavlc(&w, c, 8, 0, 15, cls, &count, true, blk);
        }
        ASSERT_FALSE(QelBitstreamHasOverrun(&w));
        QelBitstream r;
        QelBitstreamConstruct(&r, buf, (w.position + 7) / 8);
        int16_t out[64] = {};
        for (uint32_t blk = 0; blk < 4; ++blk)
        {
            uint8_t count;
            ASSERT_NE(0u, QelGetResidualBlockCavlc(&r, out, 8, 0, 15, cls, &count, true, blk));
        }
        EXPECT_EQ(r.position, w.position);
        ASSERT_EQ(0, memcmp(out, c, sizeof out)) << "rep " << rep;
    }
}

} // namespace
