#pragma once
// What FFmpeg's decoder exported for a stream (Tools/QelH264MvExport.cpp):
// every macroblock's QP and every list-0 partition's vector, by frame, the
// outside truth of the stream tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "DecoderTestSupport.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"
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

// The picture equals the first frame FFmpeg's decoder gives for the clip
// (widthMb16 x heightMb16 samples, cropping aside).
inline void ExpectFirstFrameEqual(const QelImage& recon, uint32_t w, uint32_t h,
                                  const std::string& path)
{
    const std::string command =
        "ffmpeg -v error -i " + path + " -frames:v 1 -f rawvideo -pix_fmt yuv420p -";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<uint8_t> want(w * h * 3 / 2);
    const size_t got = fread(want.data(), 1, want.size(), pipe);
    pclose(pipe);
    ASSERT_EQ(got, want.size());
    int mismatches = 0;
    for (uint32_t yy = 0; yy < h; ++yy)
        for (uint32_t xx = 0; xx < w; ++xx)
            if (recon.y[yy * recon.pitchY + xx] != want[yy * w + xx] && ++mismatches < 5)
                ADD_FAILURE() << "luma " << xx << "," << yy << ": "
                              << int(recon.y[yy * recon.pitchY + xx]) << " want "
                              << int(want[yy * w + xx]);
    for (uint32_t yy = 0; yy < h / 2; ++yy)
        for (uint32_t xx = 0; xx < w / 2; ++xx)
        {
            const size_t i = w * h + yy * (w / 2) + xx, j = i + w * h / 4;
            if ((recon.u[yy * recon.pitchC + xx] != want[i] ||
                 recon.v[yy * recon.pitchC + xx] != want[j]) &&
                ++mismatches < 10)
                ADD_FAILURE() << "chroma " << xx << "," << yy;
        }
    EXPECT_EQ(mismatches, 0);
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
    static void SetUpTestSuite()
    {
        DecoderTest::SetUpTestSuite();
        dectest::MakeClips();
    }

    void Remake()
    {
        if (made)
            QelH264DecoderDestruct(&dec);
        made = false;
        Make(1, 1, 1);
    }

    // Decodes a clip NAL by NAL and hands every slice to onSlice; false when
    // the stream's entropy coding is not the one asked for.
    template <typename OnSlice>
    bool ForEachSlice(const std::string& clip, bool cabac, OnSlice onSlice)
    {
        Remake();
        for (const slice_loop::Bytes& nal :
             slice_loop::SplitAnnexB(dectest::kClipDir + "/" + clip + ".264"))
        {
            const QelH264Status status = Decode(nal);
            const uint8_t type = nal[0] & 31;
            if (type != 1 && type != 5)
                continue;
            EXPECT_EQ(status, QEL_H264_STATUS_Success);
            QelH264DecSLyrData* layer = dec.sqLyrData[0];
            if ((layer->pps->entropy_coding_mode_flag != 0) != cabac)
                return false;
            onSlice(nal, layer, dec.slices[0]);
        }
        return true;
    }
};
} // namespace ffmpeg_export
