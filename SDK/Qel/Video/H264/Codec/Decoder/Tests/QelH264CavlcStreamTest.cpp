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

int ParseCavlcSlice(QelH264DecSLyrData* layer, QelSlice* slice, Picture& p, int sliceIndex)
{
    return ParseSliceData(layer, slice, p, sliceIndex);
}

// The clips.txt rows of this entropy coding, a test case each.
// The parameter base first: the fixture is large, and UBSan refuses a base
// that far from the object's start.
class CavlcStreamTestRows : public ::testing::WithParamInterface<std::string>,
                            public CavlcStreamTest
{
};

TEST_P(CavlcStreamTestRows, MacroblocksEqualFfmpeg)
{
    EXPECT_TRUE(CheckClipAgainstExport(GetParam(), false, ParseCavlcSlice)) << "not a CAVLC stream";
}

INSTANTIATE_TEST_SUITE_P(Clips, CavlcStreamTestRows, ::testing::ValuesIn(ClipNames(false)),
                         [](const ::testing::TestParamInfo<std::string>& info)
                         { return info.param; });

// Every slice again, bit-flipped or cut short and copied into a buffer of
// exactly its size: the parse ends cleanly or with 33.
TEST_F(CavlcStreamTest, DamagedSlicesStayInsideTheirBuffer)
{
    std::mt19937 random(7);
    for (const char* name : {"cavlc_qp1", "cavlc_parts", "cavlc_high", "cavlc_high_i8"})
    {
        SCOPED_TRACE(name);
        ExpectDamagedSlicesEndCleanly(name, false, random, 0, ParseCavlcSlice);
    }
}
} // namespace
