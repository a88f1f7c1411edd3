// CABAC macroblock layers of x264 streams (Tests/clips.txt, made at test
// time): every slice parses to exactly its trailing bits, and every
// macroblock's QP and every partition's motion vector equal what FFmpeg's
// decoder exported for the same stream (Tests/Tools/QelH264MvExport.cpp).
// Damaged copies of the same slices, in buffers of exactly their size, end
// in a clean parse or status 33 and never read outside (run under ASan).
#include <cstdio>
#include <random>

#include "DecoderTestSupport.h"
#include "QelCabacDecInternal.h"
#include "QelDecodeMbInternal.h"
#include "FfmpegExport.h"
#include "SliceLoop.h"

using namespace dectest;
using namespace slice_loop;
using namespace ffmpeg_export;

namespace
{
// Records each macroblock's QP as FFmpeg reports it (0 for I_PCM).
struct Recorder
{
    Picture* picture;
    static QelH264Status Step(void* context, QelH264DecSLyrData* layer, QelSlice* slice,
                              uint32_t mbAddr, bool)
    {
        Picture* p = static_cast<Recorder*>(context)->picture;
        p->qp[mbAddr] = layer->mbs[mbAddr].mode == QEL_CODEC_MB_IPCM ? 0 : slice->qp;
        return QEL_H264_STATUS_Success;
    }
};

// The slice's availability bytes from the slices decoded so far: every
// macroblock from first_mb_in_slice on is taken as this slice's (later
// slices overwrite theirs).
void SetAvailability(QelH264DecSLyrData* layer, QelSlice* slice, Picture& p, int sliceIndex)
{
    for (uint32_t m = slice->first_mb_in_slice; m < layer->numMbs; ++m)
        p.sliceOf[m] = sliceIndex;
    for (uint32_t m = slice->first_mb_in_slice; m < layer->numMbs; ++m)
        layer->mbAvailWork[m] = Availability(p, m, layer->widthInMbs);
}

int ParseCabacSlice(QelH264DecSLyrData* layer, QelSlice* slice, Picture& p, int sliceIndex)
{
    SetAvailability(layer, slice, p, sliceIndex);
    Recorder recorder{&p};
    uint32_t count = 0;
    const QelH264Status status =
        QelDecodeSliceDataCabac_(layer, slice, false, Recorder::Step, &recorder, &count);
    if (status != QEL_H264_STATUS_Success)
        return status;
    for (uint32_t m = slice->first_mb_in_slice + count; m < layer->numMbs; ++m)
        p.sliceOf[m] = -1;
    // The slice ends exactly at its last byte.
    return slice->bs.position == slice->bs.dataEnd * 8 ? 0 : kInvalidBitstream;
}

class CabacStreamTest : public ClipStreamTest
{
};

// The clips.txt rows of this entropy coding, a test case each.
// The parameter base first: the fixture is large, and UBSan refuses a base
// that far from the object's start.
class CabacStreamTestRows : public ::testing::WithParamInterface<std::string>,
                            public CabacStreamTest
{
};

TEST_P(CabacStreamTestRows, MacroblocksEqualFfmpeg)
{
    EXPECT_TRUE(CheckClipAgainstExport(GetParam(), true, ParseCabacSlice)) << "not a CABAC stream";
}

INSTANTIATE_TEST_SUITE_P(Clips, CabacStreamTestRows, ::testing::ValuesIn(ClipNames(true)),
                         [](const ::testing::TestParamInfo<std::string>& info)
                         { return info.param; });

// Every slice again, bit-flipped or cut short and copied into a buffer of
// exactly its size plus the decoder's padding: the parse ends cleanly or
// with 33.
TEST_F(CabacStreamTest, DamagedSlicesEndCleanlyOrWith33)
{
    std::mt19937 random(11);
    for (const char* name : {"cabac_qp1", "cabac_idc0_8x8", "cabac_i8x8", "cabac_maxsize"})
    {
        SCOPED_TRACE(name);
        // The loop zeroes the four bytes after the RBSP.
        ExpectDamagedSlicesEndCleanly(name, true, random, 4, ParseCabacSlice);
    }
}
} // namespace
