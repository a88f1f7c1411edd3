#pragma once
// What FFmpeg's decoder exported for a stream (Tools/QelH264MvExport.cpp):
// every macroblock's QP and every list-0 partition's vector, by frame, the
// outside truth of the stream tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DecoderTestSupport.h"
#include "SliceLoop.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelSlice.h"

namespace ffmpeg_export
{
struct ExportedMv
{
    int x, y, w, h, mvx, mvy, scale;
};
struct ExportedFrame
{
    std::map<std::pair<int, int>, int> qp;
    std::vector<ExportedMv> mvs;
};

inline std::vector<ExportedFrame> RunExport(const std::string& stream)
{
    std::vector<ExportedFrame> frames;
    const std::string command = std::string(QEL_H264_MV_EXPORT) + " " + stream;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return frames;
    char line[256];
    while (fgets(line, sizeof line, pipe) != nullptr)
    {
        int a[7];
        if (line[0] == 'F')
            frames.emplace_back();
        else if (line[0] == 'Q' && !frames.empty() &&
                 sscanf(line + 1, "%d %d %d", a, a + 1, a + 2) == 3)
            frames.back().qp[{a[0], a[1]}] = a[2];
        else if (line[0] == 'M' && !frames.empty() &&
                 sscanf(line + 1, "%d %d %d %d %d %d %d", a, a + 1, a + 2, a + 3, a + 4, a + 5,
                        a + 6) == 7)
            frames.back().mvs.push_back({a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return frames;
}

// Partitions FFmpeg exports per inter macroblock (8x8 granularity).
inline size_t ExportedPartitions(const QelMb& mb)
{
    if (mb.mode == QEL_CODEC_MB_P_SKIP || mb.mb_type == 0)
        return 1;
    return mb.mb_type <= 2 ? 2 : 4;
}

// Every macroblock's QP and every partition's vector of the pictures equal
// FFmpeg's export of the stream.
inline void ExpectPicturesEqualExport(const std::vector<slice_loop::Picture>& pictures,
                                      uint32_t width, const std::string& stream)
{
    const std::vector<ExportedFrame> frames = RunExport(stream);
    ASSERT_EQ(frames.size(), pictures.size());
    for (size_t f = 0; f < frames.size(); ++f)
    {
        SCOPED_TRACE("frame " + std::to_string(f));
        const slice_loop::Picture& p = pictures[f];
        for (size_t m = 0; m < p.qp.size(); ++m)
        {
            const auto it = frames[f].qp.find({int(m % width), int(m / width)});
            ASSERT_NE(it, frames[f].qp.end());
            ASSERT_EQ(p.qp[m], it->second) << "macroblock " << m;
        }
        size_t partitions = 0;
        for (const QelMb& mb : p.mbs)
            partitions += mb.mode >= QEL_CODEC_MB_FIRST_INTER ? ExportedPartitions(mb) : 0;
        EXPECT_EQ(partitions, frames[f].mvs.size());
        for (const ExportedMv& e : frames[f].mvs)
        {
            const uint32_t m = uint32_t(e.y / 16) * width + uint32_t(e.x / 16);
            ASSERT_LT(m, p.mbs.size());
            const QelMv& mv = p.mbs[m].mv[slice_loop::BlkIdx((e.x % 16) / 4, (e.y % 16) / 4)];
            ASSERT_EQ(e.scale, 4);
            ASSERT_TRUE(mv.x == e.mvx && mv.y == e.mvy)
                << "macroblock " << m << " at " << e.x << "," << e.y << ": ours " << mv.x << ","
                << mv.y << ", FFmpeg " << e.mvx << "," << e.mvy;
        }
    }
}

// Stream tests over the clips of one entropy coding.
class ClipStreamTest : public dectest::DecoderTest
{
  protected:
    void Remake()
    {
        if (made)
            QelH264DecoderDestruct(&dec);
        made = false;
        Make(1, 1, 1);
    }

    // Decodes a clip NAL by NAL and hands every slice, its header read
    // again, to onSlice; false when the stream's entropy coding is not the
    // one asked for.
    template <typename OnSlice>
    bool ForEachSlice(const std::string& clip, bool cabac, OnSlice onSlice)
    {
        if (!dectest::MakeClipRows("clips.txt", {clip}))
        {
            ADD_FAILURE() << "see " << dectest::ClipLog("clips.txt", {clip});
            return true;
        }
        Remake();
        for (const slice_loop::Bytes& nal :
             slice_loop::SplitAnnexB(dectest::kClipDir + "/" + clip + ".264"))
        {
            const QelH264Status status = Decode(nal);
            const uint8_t type = nal[0] & 31;
            if (type != 1 && type != 5)
                continue;
            QelH264DecSLyrData* layer = dec.sqLyrData[0];
            if ((layer->pps->entropy_coding_mode_flag != 0) != cabac)
                return false;
            EXPECT_EQ(status, QEL_H264_STATUS_Success);
            // Decode went through the slice data: the loop here starts where
            // the slice data starts.
            EXPECT_EQ(slice_loop::RereadSliceHeader(&dec), QEL_H264_STATUS_Success);
            onSlice(nal, layer, dec.slices[0]);
        }
        return true;
    }

    // The slices of a clip and its parameter sets, for damaged copies.
    struct SliceSet
    {
        std::vector<slice_loop::Bytes> slices, parameterSets;
    };
    SliceSet SlicesOf(const std::string& clip, bool cabac)
    {
        SliceSet set;
        ForEachSlice(clip, cabac,
                     [&](const slice_loop::Bytes& nal, QelH264DecSLyrData*, QelSlice*)
                     { set.slices.push_back(nal); });
        for (const slice_loop::Bytes& nal :
             slice_loop::SplitAnnexB(dectest::kClipDir + "/" + clip + ".264"))
            if ((nal[0] & 31) == 7 || (nal[0] & 31) == 8)
                set.parameterSets.push_back(nal);
        return set;
    }

    // A fresh decoder given the parameter sets and then one of the slices,
    // cut short (every third trial) or with bits flipped: true when the
    // slice's header reads, with the reader where its data starts (whatever
    // Decode made of the data).
    bool DecodeDamaged(const SliceSet& set, std::mt19937& random, int trial)
    {
        slice_loop::Bytes nal = set.slices[random() % set.slices.size()];
        if (trial % 3 == 0)
            nal.resize(1 + random() % (nal.size() - 1));
        else
            for (int flips = 1 + int(random() % 4); flips > 0; --flips)
                nal[1 + random() % (nal.size() - 1)] ^= uint8_t(1u << (random() % 8));
        Remake();
        for (const slice_loop::Bytes& h : set.parameterSets)
            Decode(h);
        Decode(nal);
        return dec.slices[0] != nullptr && dec.sqLyrData[0]->pps != nullptr &&
               slice_loop::RereadSliceHeader(&dec) == QEL_H264_STATUS_Success;
    }

    // Parses every slice of a clip with `parse` (0 when the slice ends at
    // its trailing bits) and compares every macroblock's QP and vectors with
    // FFmpeg's export, unless a parse already failed; false when the clip is
    // not of the entropy coding asked for.
    template <typename Parse>
    bool CheckClipAgainstExport(const std::string& clip, bool cabac, Parse parse)
    {
        auto parts = [] {
            return ::testing::UnitTest::GetInstance()
                ->current_test_info()
                ->result()
                ->total_part_count();
        };
        const int before = parts();
        std::vector<slice_loop::Picture> pictures;
        int sliceIndex = 0;
        const bool wanted = ForEachSlice(
            clip, cabac,
            [&](const slice_loop::Bytes&, QelH264DecSLyrData* layer, QelSlice* slice)
            {
                if (slice->first_mb_in_slice == 0)
                {
                    QelMbListInit(layer->mbs, layer->numMbs);
                    pictures.push_back(slice_loop::Picture{{},
                                                           std::vector<int>(layer->numMbs, -1),
                                                           std::vector<int>(layer->numMbs, -1)});
                }
                ASSERT_FALSE(pictures.empty());
                slice_loop::Picture& p = pictures.back();
                ASSERT_EQ(parse(layer, slice, p, sliceIndex++), 0)
                    << "picture " << pictures.size() - 1 << " slice from "
                    << slice->first_mb_in_slice;
                p.mbs.assign(layer->mbs, layer->mbs + layer->numMbs);
            });
        if (wanted && parts() == before)
            ExpectPicturesEqualExport(pictures, dec.sqLyrData[0]->widthInMbs,
                                      dectest::kClipDir + "/" + clip + ".264");
        return wanted;
    }

    // Damaged copies of a clip's slices (DecodeDamaged), each parsed by
    // `parse` from a buffer holding exactly its RBSP and `padding` zero
    // bytes: every parse ends cleanly or with 33, and some are refused.
    template <typename Parse>
    void ExpectDamagedSlicesEndCleanly(const char* clip, bool cabac, std::mt19937& random,
                                       size_t padding, Parse parse)
    {
        const SliceSet set = SlicesOf(clip, cabac);
        ASSERT_FALSE(set.slices.empty());
        int refused = 0;
        for (int trial = 0; trial < 150; ++trial)
        {
            if (!DecodeDamaged(set, random, trial))
                continue;
            QelSlice* slice = dec.slices[0];
            QelH264DecSLyrData* layer = dec.sqLyrData[0];
            const uint64_t size = slice->bs.dataEnd;
            // Its own allocation, so that ASan sees a read past its end.
            auto heap = std::make_unique<uint8_t[]>(size + padding + (size + padding == 0));
            memcpy(heap.get(), slice->bs.data, size);
            const QelBitstream saved = slice->bs;
            slice->bs.data = heap.get();
            slice->bs.size = size + padding;
            QelMbListInit(layer->mbs, layer->numMbs);
            slice_loop::Picture p{
                {}, std::vector<int>(layer->numMbs, -1), std::vector<int>(layer->numMbs, -1)};
            const int status = slice->first_mb_in_slice < layer->numMbs
                                   ? parse(layer, slice, p, 0)
                                   : slice_loop::kInvalidBitstream;
            EXPECT_TRUE(status == 0 || status == slice_loop::kInvalidBitstream) << status;
            refused += status != 0;
            slice->bs = saved;
        }
        EXPECT_GT(refused, 0);
    }
};
} // namespace ffmpeg_export
