// Streams x264 never writes, compared with FFmpeg's framemd5 all the same:
// x264 units rewritten here (a PPS whose Cr offset differs from Cb's; slice
// headers with disable_deblocking_filter_idc 2) and pictures of I_PCM
// macroblocks from a small writer here.
#include <fstream>
#include <random>

#include "FrameHarness.h"

using namespace dectest;

namespace
{

uint32_t UeLength(uint32_t v)
{
    uint32_t len = 0;
    while (((uint64_t(v) + 1) >> len) > 1)
        ++len;
    return 2 * len + 1;
}

uint32_t SeLength(int32_t v)
{
    return UeLength(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v)));
}

void WriteAnnexB(const std::string& path, const std::vector<Bytes>& nals)
{
    std::ofstream out(path, std::ios::binary);
    for (const Bytes& nal : nals)
    {
        out.write("\0\0\0\1", 4);
        out.write(reinterpret_cast<const char*>(nal.data()), std::streamsize(nal.size()));
    }
}

class RewriteTest : public DecoderTest
{
  protected:
    static void SetUpTestSuite()
    {
        DecoderTest::SetUpTestSuite();
        const std::string command = std::string("bash ") + QEL_TEST_SOURCE_DIR + "/make-clips.sh " +
                                    kClipDir + " " + QEL_TEST_SOURCE_DIR + "/streams.txt >" +
                                    kClipDir + "-rewrite.log 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // Our MD5s of the stream equal FFmpeg's, from one and from four threads.
    static void ExpectFfmpegFrames(const std::string& path, size_t frames)
    {
        const std::vector<std::string> want = FfmpegMd5s(path);
        ASSERT_EQ(want.size(), frames);
        for (uint32_t threads : {1u, 4u})
        {
            Harness harness({threads, false});
            const HarnessResult got = harness.Run(SplitAnnexB(path));
            EXPECT_TRUE(got.statuses.empty()) << threads << " threads";
            EXPECT_EQ(got.md5s, want) << threads << " threads";
        }
    }
};

// Cr is scaled and deblocked with its own offset's QP, as FFmpeg does.
TEST_F(RewriteTest, PpsWithItsOwnCrOffset)
{
    const std::vector<Bytes> nals = SplitAnnexB(kClipDir + "/high_8x8dct.264");
    for (const int32_t second : {-7, 6, 12})
    {
        SCOPED_TRACE(second);
        std::vector<Bytes> out;
        for (const Bytes& nal : nals)
        {
            if ((nal[0] & 31) != 8)
            {
                out.push_back(nal);
                continue;
            }
            // x264's PPS as parsed here, written again with another Cr offset.
            Bytes rbsp = Rbsp(nal);
            rbsp.resize(rbsp.size() + 8, 0);
            QelBitstream bs;
            QelBitstreamConstruct(&bs, rbsp.data(), rbsp.size());
            bs.dataEnd = rbsp.size() - 8;
            QelH264Pps table[1]{};
            QelH264Pps* pps = nullptr;
            ASSERT_GT(QelGetPpsRbsp(&bs, table, &pps), 0u);
            ASSERT_EQ(pps->entropy_coding_mode_flag, 0);
            ASSERT_EQ(pps->weighted_bipred_idc, 0);
            ASSERT_NE(pps->chroma_qp_index_offset, second);
            out.push_back(
                Nal(8, 3,
                    PpsRbsp({.numRefIdxDefaultMinus1 = pps->num_ref_idx_l0_default_active_minus1,
                             .weighted = pps->weighted_pred_flag != 0,
                             .initQpMinus26 = pps->pic_init_qp_minus26,
                             .deblockingControl = pps->deblocking_filter_control_present_flag != 0,
                             .chromaQpOffset = pps->chroma_qp_index_offset,
                             .tail = true,
                             .secondChromaQpOffset = second,
                             .constrainedIntra = pps->constrained_intra_pred_flag != 0,
                             .transform8x8 = pps->transform_8x8_mode_flag != 0})));
        }
        const std::string path = kClipDir + "/rewrite_cr" + std::to_string(second) + ".264";
        WriteAnnexB(path, out);
        ExpectFfmpegFrames(path, 4);
    }
}

// disable_deblocking_filter_idc 2: slice edges stay unfiltered, the rest is
// filtered as before.
TEST_F(RewriteTest, SlicesWithDeblockingIdc2)
{
    const std::vector<Bytes> nals = SplitAnnexB(kClipDir + "/slices4.264");
    Make(1, 1, 1);
    std::vector<Bytes> out;
    int rewritten = 0;
    for (const Bytes& nal : nals)
    {
        const uint8_t type = nal[0] & 31;
        Decode(nal);
        if (type != 1 && type != 5)
        {
            out.push_back(nal);
            continue;
        }
        // The header again, over the RBSP, for the position of its end.
        QelSlice* slice = dec.slices[0];
        QelH264DecSLyrData* layer = dec.sqLyrData[0];
        ASSERT_EQ(slice_loop::RereadSliceHeader(&dec), QEL_H264_STATUS_Success);
        ASSERT_TRUE(layer->pps->deblocking_filter_control_present_flag);
        const uint64_t end = slice->bs.position;
        const uint32_t idc = slice->disable_deblocking_filter_idc;
        ASSERT_NE(idc, 1u);
        const uint64_t start = end - UeLength(idc) - SeLength(slice->slice_alpha_c0_offset_div2) -
                               SeLength(slice->slice_beta_offset_div2);
        const Bytes rbsp(slice->bs.data, slice->bs.data + slice->bs.dataEnd);
        Bits b;
        for (uint64_t i = 0; i < start; ++i)
            b.u(Bit(rbsp, i), 1);
        b.ue(2).se(slice->slice_alpha_c0_offset_div2).se(slice->slice_beta_offset_div2);
        // The slice data and its stop bit as they were, then byte alignment.
        uint64_t last = rbsp.size() * 8;
        while (last > 0 && Bit(rbsp, last - 1) == 0)
            --last;
        for (uint64_t i = end; i + 1 < last; ++i)
            b.u(Bit(rbsp, i), 1);
        out.push_back(Nal(type, uint8_t(nal[0] >> 5 & 3), b.trailing().bytes()));
        ++rewritten;
    }
    EXPECT_EQ(rewritten, 16);
    const std::string path = kClipDir + "/rewrite_idc2.264";
    WriteAnnexB(path, out);
    ExpectFfmpegFrames(path, 4);
}

// IDR pictures of I_PCM macroblocks (alone, and beside Intra16x16 ones whose
// edges with them are filtered at the mean of QP 0 and theirs), then a P
// picture of skipped macroblocks.
TEST_F(RewriteTest, PcmMacroblocksFromOurWriter)
{
    std::mt19937 random(9);
    const SpsParams sps{.widthMbs = 3, .heightMbs = 2};
    std::vector<Bytes> nals{Nal(7, 3, SpsRbsp(sps)), Nal(8, 3, PpsRbsp({.initQpMinus26 = 10}))};
    for (int picture = 0; picture < 2; ++picture)
    {
        Bits b;
        b.ue(0).ue(7).ue(0).u(0, 4).ue(uint32_t(picture)).u(0, 1).u(0, 1).se(0).ue(0).se(0).se(0);
        for (int mb = 0; mb < 6; ++mb)
        {
            if (picture == 1 && mb % 2 == 1)
            {
                // Intra16x16 DC, nothing coded; every neighbour is I_PCM
                // (16 coefficients), so the empty DC block's coeff_token is
                // the 6-bit fixed-length one.
                b.ue(3).ue(0).se(0).u(3, 6);
                continue;
            }
            b.ue(25);
            while (b.size() % 8 != 0)
                b.u(0, 1);
            for (int i = 0; i < 384; ++i)
                b.u(1 + random() % 255, 8);
        }
        nals.push_back(Nal(5, 3, b.trailing().bytes()));
    }
    Bits p;
    p.ue(0).ue(5).ue(0).u(1, 4).u(0, 1).u(0, 1).u(0, 1).se(0).ue(0).se(0).se(0).ue(6);
    nals.push_back(Nal(1, 2, p.trailing().bytes()));
    const std::string path = kClipDir + "/writer_pcm.264";
    WriteAnnexB(path, nals);
    ExpectFfmpegFrames(path, 3);
}

} // namespace
