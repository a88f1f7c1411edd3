// CAVLC macroblock layers of x264 streams (Tests/clips.txt, made at test
// time): every slice parses to exactly its trailing bits, and every
// macroblock's QP and every partition's motion vector equal what FFmpeg's
// decoder exported for the same stream (Tests/Tools/QelH264MvExport.cpp).
// Damaged copies of the same slices, in buffers of exactly their size, end
// in a clean parse or status 33 and never read outside (run under ASan).
#include <cstdio>
#include <random>

#include "DecoderTestSupport.h"
#include "QelDecodeMbInternal.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelDeblock.h"
#include "FfmpegExport.h"
#include "SliceLoop.h"

using namespace dectest;
using namespace slice_loop;
using namespace ffmpeg_export;

namespace
{
class CavlcStreamTest : public ClipStreamTest
{
};

TEST_F(CavlcStreamTest, MacroblocksEqualFfmpeg)
{
    int clipsChecked = 0;
    for (const Clip& clip : Clips())
    {
        if (clip.expect != "ok")
            continue;
        SCOPED_TRACE(clip.name);
        std::vector<Picture> pictures;
        int sliceIndex = 0;
        const bool cavlc =
            ForEachSlice(clip.name, false,
                         [&](const Bytes&, QelH264DecSLyrData* layer, QelSlice* slice)
                         {
                             if (slice->first_mb_in_slice == 0)
                             {
                                 QelMbListInit(layer->mbs, layer->numMbs);
                                 pictures.push_back(Picture{{},
                                                            std::vector<int>(layer->numMbs, -1),
                                                            std::vector<int>(layer->numMbs, -1)});
                             }
                             ASSERT_FALSE(pictures.empty());
                             Picture& p = pictures.back();
                             ASSERT_EQ(ParseSliceData(layer, slice, p, sliceIndex++), 0)
                                 << "picture " << pictures.size() - 1 << " slice from "
                                 << slice->first_mb_in_slice;
                             p.mbs.assign(layer->mbs, layer->mbs + layer->numMbs);
                         });
        if (!cavlc)
            continue;
        ++clipsChecked;
        ExpectPicturesEqualExport(pictures, dec.sqLyrData[0]->widthInMbs,
                                  kClipDir + "/" + clip.name + ".264");
    }
    EXPECT_GE(clipsChecked, 14);
}

// Every slice again, bit-flipped or cut short and copied into a buffer of
// exactly its size: the parse ends cleanly or with 33.
TEST_F(CavlcStreamTest, DamagedSlicesStayInsideTheirBuffer)
{
    std::mt19937 random(7);
    for (const char* name : {"cavlc_qp1", "cavlc_parts", "cavlc_high", "cavlc_high_i8"})
    {
        SCOPED_TRACE(name);
        const SliceSet set = SlicesOf(name, false);
        ASSERT_FALSE(set.slices.empty());
        int parsed = 0, refused = 0;
        for (int trial = 0; trial < 150; ++trial)
        {
            if (!DecodeDamaged(set, random, trial))
                continue;
            QelSlice* slice = dec.slices[0];
            QelH264DecSLyrData* layer = dec.sqLyrData[0];
            // The RBSP alone, in a buffer that ends where it ends.
            const uint64_t size = slice->bs.dataEnd;
            std::vector<uint8_t> exact(slice->bs.data, slice->bs.data + size);
            auto* heap = new uint8_t[size + (size == 0)];
            memcpy(heap, exact.data(), size);
            QelBitstream saved = slice->bs;
            slice->bs.data = heap;
            slice->bs.size = size;
            QelMbListInit(layer->mbs, layer->numMbs);
            Picture p{{}, std::vector<int>(layer->numMbs, -1), std::vector<int>(layer->numMbs, -1)};
            const int status = slice->first_mb_in_slice < layer->numMbs
                                   ? ParseSliceData(layer, slice, p, 0)
                                   : kInvalidBitstream;
            EXPECT_TRUE(status == 0 || status == kInvalidBitstream);
            (status == 0 ? parsed : refused)++;
            slice->bs = saved;
            delete[] heap;
        }
        EXPECT_GT(refused, 0);
    }
}
} // namespace
