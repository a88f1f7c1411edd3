// Whole x264 streams (Tests/streams.txt, made at test time) decoded as the
// plug-in decodes them must give, frame by frame, the MD5s of
// `ffmpeg -threads 1 -f framemd5`; the rows marked "all" again in Annex B
// mode, with the kernels forced plain and from four threads.
#include <map>

#include "FrameHarness.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelH264CodecCommon.h"

using namespace dectest;

namespace
{

bool MakeStreams(const std::string& table)
{
    static std::map<std::string, bool> made;
    if (made.count(table) == 0)
    {
        const std::string command = std::string("bash ") + QEL_TEST_SOURCE_DIR + "/make-clips.sh " +
                                    kClipDir + " " + QEL_TEST_SOURCE_DIR + "/" + table + " >" +
                                    kClipDir + "-" + table + ".log 2>&1";
        made[table] = std::system(command.c_str()) == 0;
    }
    return made[table];
}

// CPUID reporting no SSE or SSE2: every kernel dispatch takes its plain form.
void PlainCpuId(QelUint, QelUint, QelUint regs[4])
{
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
}

class FramesTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(QelH264DecoderInitialize()); }
    static void TearDownTestSuite() { QelH264DecoderUninitialize(); }

    void CheckTable(const std::string& table)
    {
        ASSERT_TRUE(MakeStreams(table)) << "see " << kClipDir << "-" << table << ".log";
        for (const Clip& row : Clips(table))
        {
            SCOPED_TRACE(row.name);
            const std::string path = kClipDir + "/" + row.name + ".264";
            const std::vector<std::string> want = FfmpegMd5s(path);
            ASSERT_FALSE(want.empty());
            const std::vector<Bytes> nals = SplitAnnexB(path);
            std::vector<std::pair<const char*, HarnessOptions>> modes = {{"one thread", {}}};
            if (row.expect == "all")
            {
                modes.push_back({"Annex B", {1, true}});
                modes.push_back({"four threads", {4, false}});
            }
            for (const auto& [what, options] : modes)
            {
                SCOPED_TRACE(what);
                Harness harness(options);
                ASSERT_TRUE(harness.Made());
                const HarnessResult got = harness.Run(nals);
                EXPECT_TRUE(got.statuses.empty()) << "first status " << got.statuses[0];
                EXPECT_EQ(want, got.md5s);
            }
            if (row.expect == "all")
            {
                SCOPED_TRACE("plain kernels");
                QelProcessorSetCpuIdHookForTesting(PlainCpuId);
                QelH264CodecCommonInit();
                QelH264DecoderInit();
                Harness harness({});
                const HarnessResult got = harness.Run(nals);
                QelProcessorSetCpuIdHookForTesting(nullptr);
                QelH264CodecCommonInit();
                QelH264DecoderInit();
                EXPECT_TRUE(got.statuses.empty());
                EXPECT_EQ(want, got.md5s);
            }
        }
    }
};

TEST_F(FramesTest, StreamsEqualFfmpegFrameMd5s)
{
    CheckTable("streams.txt");
}

TEST_F(FramesTest, FullSizeStreamsEqualFfmpegFrameMd5s)
{
    if (std::getenv("QEL_FULL_TESTS") == nullptr)
        GTEST_SKIP() << "full-size rows run with QEL_FULL_TESTS";
    CheckTable("streams-full.txt");
}

} // namespace
