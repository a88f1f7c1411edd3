// CAVLC macroblock layers of x264 streams (Tests/clips.txt, made at test
// time): every slice parses to exactly its trailing bits, and every
// macroblock's QP and every partition's motion vector equal what FFmpeg's
// decoder exported for the same stream (Tests/Tools/QelH264MvExport.cpp).
// Damaged copies of the same slices, in buffers of exactly their size, end
// in a clean parse or status 33 and never read outside (run under ASan).
#include <cstdio>
#include <random>

#include "DecoderTestSupport.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"

using namespace dectest;

namespace
{
constexpr int kInvalidBitstream = 33;

uint32_t BlkIdx(uint32_t column, uint32_t row)
{
    return (row >> 1) * 8 + (column >> 1) * 4 + (row & 1) * 2 + (column & 1);
}

// One decoded picture as the parse-only slice loop leaves it.
struct Picture
{
    std::vector<QelMb> mbs;
    std::vector<int> qp;
    std::vector<int> sliceOf;
};

// Availability of a macroblock's neighbours inside its own slice.
uint8_t Availability(const Picture& p, uint32_t mb, uint32_t width)
{
    const int self = p.sliceOf[mb];
    const uint32_t x = mb % width, y = mb / width;
    auto same = [&](uint32_t m) { return p.sliceOf[m] == self; };
    uint8_t bits = 0;
    if (x > 0 && same(mb - 1))
        bits |= QEL_NB_A;
    if (y > 0 && same(mb - width))
        bits |= QEL_NB_B;
    if (y > 0 && x + 1 < width && same(mb - width + 1))
        bits |= QEL_NB_C;
    if (y > 0 && x > 0 && same(mb - width - 1))
        bits |= QEL_NB_D;
    return bits;
}

void SetSkipped(QelMb* mb, const QelMv& mv)
{
    mb->mode = QEL_CODEC_MB_P_SKIP;
    mb->mb_type = 9;
    mb->cbp = 0;
    mb->transform_size_8x8_flag = 0;
    memset(mb->totalCoeff, 0, sizeof mb->totalCoeff);
    memset(mb->ref_idx_l0, 0, sizeof mb->ref_idx_l0);
    for (QelMv& v : mb->mv)
        v = mv;
}

// The slice data loop until slice decoding lands: skipped runs get their
// P_Skip vectors, coded macroblocks go through the CAVLC parser. 0 when
// the slice ends exactly at its stop bit, else 33.
int ParseSliceData(QelH264DecSLyrData* layer, QelSlice* slice, Picture& p, int sliceIndex)
{
    QelBitstream* bs = &slice->bs;
    const uint32_t width = layer->widthInMbs, count = layer->numMbs;
    const bool pSlice = slice->slice_type == 0;
    uint32_t mb = slice->first_mb_in_slice;
    for (bool more = true; more;)
    {
        if (pSlice)
        {
            uint32_t run = 0;
            QelGetUe32(bs, &run);
            if (run > count - mb || QelBitstreamHasOverrun(bs))
                return kInvalidBitstream;
            for (; run > 0; --run, ++mb)
            {
                p.sliceOf[mb] = sliceIndex;
                const uint8_t bits = Availability(p, mb, width);
                QelInitNeighborMbCavlc(&layer->mbs[mb], bits, width, slice->nbMv, slice->nbRef);
                QelMv mv;
                QelDeriveSkipMV(slice->nbMv, slice->nbRef, bits, &mv);
                SetSkipped(&layer->mbs[mb], mv);
                p.qp[mb] = slice->qp;
                more = QelMoreDataCavlc(bs);
            }
            if (!more)
                break;
        }
        if (mb >= count)
            return kInvalidBitstream;
        p.sliceOf[mb] = sliceIndex;
        const uint8_t bits = Availability(p, mb, width);
        QelSliceInit(slice, mb, bits, width);
        QelInitNeighborMbCavlc(&layer->mbs[mb], bits, width, slice->nbMv, slice->nbRef);
        memset(slice->coefY, 0, sizeof slice->coefY);
        memset(slice->coefU, 0, sizeof slice->coefU);
        memset(slice->coefV, 0, sizeof slice->coefV);
        memset(slice->dcY, 0, sizeof slice->dcY);
        memset(slice->dcU, 0, sizeof slice->dcU);
        memset(slice->dcV, 0, sizeof slice->dcV);
        if (QelGetMbDataCavlc(layer, slice, mb) == 0)
            return kInvalidBitstream;
        // FFmpeg reports QP 0 for I_PCM macroblocks (their deblocking QP).
        p.qp[mb] = layer->mbs[mb].mode == QEL_CODEC_MB_IPCM ? 0 : slice->qp;
        ++mb;
        more = QelMoreDataCavlc(bs);
    }
    // The stop bit is the last one bit of the RBSP.
    const uint64_t end = bs->dataEnd;
    if (end == 0 || bs->data[end - 1] == 0)
        return kInvalidBitstream;
    const uint64_t stopBit = end * 8 - 1 - static_cast<uint64_t>(__builtin_ctz(bs->data[end - 1]));
    return bs->position == stopBit ? 0 : kInvalidBitstream;
}

struct ExportedMv
{
    int x, y, w, h, mvx, mvy, scale;
};
struct ExportedFrame
{
    std::map<std::pair<int, int>, int> qp;
    std::vector<ExportedMv> mvs;
};

std::vector<ExportedFrame> RunExport(const std::string& stream)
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
size_t ExportedPartitions(const QelMb& mb)
{
    if (mb.mode == QEL_CODEC_MB_P_SKIP || mb.mb_type == 0)
        return 1;
    return mb.mb_type <= 2 ? 2 : 4;
}

class CavlcStreamTest : public DecoderTest
{
  protected:
    static void SetUpTestSuite()
    {
        DecoderTest::SetUpTestSuite();
        MakeClips();
    }

    // Decodes a clip NAL by NAL and runs the slice loop on every slice;
    // false when the stream is CABAC. `onSlice` may replace the loop.
    void Remake()
    {
        if (made)
            QelH264DecoderDestruct(&dec);
        made = false;
        Make(1, 1, 1);
    }

    template <typename OnSlice> bool ForEachSlice(const std::string& clip, OnSlice onSlice)
    {
        Remake();
        for (const Bytes& nal : SplitAnnexB(kClipDir + "/" + clip + ".264"))
        {
            const QelH264Status status = Decode(nal);
            const uint8_t type = nal[0] & 31;
            if (type != 1 && type != 5)
                continue;
            EXPECT_EQ(status, QEL_H264_STATUS_Success);
            QelH264DecSLyrData* layer = dec.sqLyrData[0];
            if (layer->pps->entropy_coding_mode_flag)
                return false;
            onSlice(nal, layer, dec.slices[0]);
        }
        return true;
    }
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
            ForEachSlice(clip.name,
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
        const std::vector<ExportedFrame> frames = RunExport(kClipDir + "/" + clip.name + ".264");
        ASSERT_EQ(frames.size(), pictures.size());
        const uint32_t width = dec.sqLyrData[0]->widthInMbs;
        for (size_t f = 0; f < frames.size(); ++f)
        {
            SCOPED_TRACE("frame " + std::to_string(f));
            const Picture& p = pictures[f];
            for (size_t m = 0; m < p.qp.size(); ++m)
            {
                const auto it = frames[f].qp.find({int(m % width), int(m / width)});
                ASSERT_NE(it, frames[f].qp.end());
                EXPECT_EQ(p.qp[m], it->second) << "macroblock " << m;
            }
            size_t partitions = 0;
            for (const QelMb& mb : p.mbs)
                partitions += mb.mode >= QEL_CODEC_MB_FIRST_INTER ? ExportedPartitions(mb) : 0;
            EXPECT_EQ(partitions, frames[f].mvs.size());
            for (const ExportedMv& e : frames[f].mvs)
            {
                const uint32_t m = uint32_t(e.y / 16) * width + uint32_t(e.x / 16);
                ASSERT_LT(m, p.mbs.size());
                const QelMv& mv = p.mbs[m].mv[BlkIdx((e.x % 16) / 4, (e.y % 16) / 4)];
                ASSERT_EQ(e.scale, 4);
                EXPECT_TRUE(mv.x == e.mvx && mv.y == e.mvy)
                    << "macroblock " << m << " at " << e.x << "," << e.y << ": ours " << mv.x << ","
                    << mv.y << ", FFmpeg " << e.mvx << "," << e.mvy;
            }
        }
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
        std::vector<Bytes> slices;
        ForEachSlice(name, [&](const Bytes& nal, QelH264DecSLyrData*, QelSlice*)
                     { slices.push_back(nal); });
        ASSERT_FALSE(slices.empty());
        std::vector<Bytes> headers; // the parameter sets, decoded before each damaged slice
        for (const Bytes& nal : SplitAnnexB(kClipDir + "/" + name + ".264"))
            if ((nal[0] & 31) == 7 || (nal[0] & 31) == 8)
                headers.push_back(nal);
        int parsed = 0, refused = 0;
        for (int trial = 0; trial < 150; ++trial)
        {
            Bytes nal = slices[random() % slices.size()];
            if (trial % 3 == 0)
                nal.resize(1 + random() % (nal.size() - 1));
            else
                for (int flips = 1 + int(random() % 4); flips > 0; --flips)
                    nal[1 + random() % (nal.size() - 1)] ^= uint8_t(1u << (random() % 8));
            Remake();
            for (const Bytes& h : headers)
                Decode(h);
            if (Decode(nal) != QEL_H264_STATUS_Success)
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
