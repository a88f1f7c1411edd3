// Whole x264 streams (Tests/streams.txt, made at test time) decoded as the
// plug-in decodes them must give, frame by frame, the MD5s of
// `ffmpeg -threads 1 -f framemd5`; the rows marked "all" again in Annex B
// mode, with the kernels forced plain and from four threads.
#include <algorithm>

#include "FrameHarness.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelH264CodecCommon.h"

using namespace dectest;

namespace
{

// CPUID reporting no SSE or SSE2: every kernel dispatch takes its plain form.
void PlainCpuId(QelUint, QelUint, QelUint regs[4])
{
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
}

enum class Mode
{
    OneThread,
    AnnexB,
    FourThreads,
    PlainKernels,
};

// One row of a stream table, a test case of its own so that the rows
// spread over the processes CTest runs.
struct Case
{
    std::string table;
    std::string row;
    bool allModes; // "all": again in Annex B mode, from four threads and with plain kernels
};

std::vector<Case> Cases(const std::string& table)
{
    std::vector<Case> cases;
    for (const Clip& clip : Clips(table))
        cases.push_back({table, clip.name, clip.expect == "all"});
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.row;
}

// Our frame MD5s equal FFmpeg's, from each mode's decoder and with no
// status on the way.
void ExpectFfmpegFrames(const std::string& path, bool allModes)
{
    const std::vector<std::string> want = FfmpegMd5s(path);
    ASSERT_FALSE(want.empty());
    const std::vector<Bytes> nals = SplitAnnexB(path);
    std::vector<Mode> modes = {Mode::OneThread};
    if (allModes)
        modes.insert(modes.end(), {Mode::AnnexB, Mode::FourThreads, Mode::PlainKernels});
    for (const Mode mode : modes)
    {
        static const char* const kModes[] = {"one thread", "Annex B", "four threads",
                                             "plain kernels"};
        SCOPED_TRACE(kModes[int(mode)]);
        HarnessOptions options;
        if (mode == Mode::AnnexB)
            options = {1, true};
        else if (mode == Mode::FourThreads)
            options = {4, false};
        if (mode == Mode::PlainKernels)
        {
            QelProcessorSetCpuIdHookForTesting(PlainCpuId);
            QelH264CodecCommonInit();
            QelH264DecoderInit();
        }
        HarnessResult got;
        {
            Harness harness(options);
            ASSERT_TRUE(harness.Made());
            got = harness.Run(nals);
        }
        if (mode == Mode::PlainKernels)
        {
            QelProcessorSetCpuIdHookForTesting(nullptr);
            QelH264CodecCommonInit();
            QelH264DecoderInit();
        }
        EXPECT_TRUE(got.statuses.empty()) << "first status " << got.statuses[0];
        EXPECT_EQ(want, got.md5s);
    }
}

class FramesTest : public ::testing::TestWithParam<Case>
{
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(QelH264DecoderInitialize()); }
    static void TearDownTestSuite() { QelH264DecoderUninitialize(); }
};

TEST_P(FramesTest, EqualFfmpegFrameMd5s)
{
    const Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeClip(c.row, c.table));
    const std::string path = kClipDir + "/" + c.row + ".264";
    if (c.table == "streams-large.txt")
    {
        // Streams whose IDR slice is about 200 KB, twice what the slice
        // buffers once took.
        size_t largest = 0;
        for (const Bytes& nal : SplitAnnexB(path))
            largest = std::max(largest, nal.size());
        EXPECT_GT(largest, 150000u);
    }
    ExpectFfmpegFrames(path, c.allModes);
}

INSTANTIATE_TEST_SUITE_P(Streams, FramesTest, ::testing::ValuesIn(Cases("streams.txt")), CaseName);
INSTANTIATE_TEST_SUITE_P(LargeUnits, FramesTest, ::testing::ValuesIn(Cases("streams-large.txt")),
                         CaseName);

// The full-size rows in one case, run with QEL_FULL_TESTS only.
TEST(FullSizeFramesTest, StreamsEqualFfmpegFrameMd5s)
{
    if (std::getenv("QEL_FULL_TESTS") == nullptr)
        GTEST_SKIP() << "full-size rows run with QEL_FULL_TESTS";
    ASSERT_TRUE(QelH264DecoderInitialize());
    ASSERT_TRUE(MakeClipRows("streams-full.txt")) << "see " << ClipLog("streams-full.txt");
    for (const Case& c : Cases("streams-full.txt"))
    {
        SCOPED_TRACE(c.row);
        ExpectFfmpegFrames(kClipDir + "/" + c.row + ".264", c.allModes);
    }
    QelH264DecoderUninitialize();
}

} // namespace
