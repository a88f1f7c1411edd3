// An x264 baseline stream packetised by ffmpeg's RTP muxer and by
// GStreamer's rtph264pay (Fixtures/MakeAvcFixtures.sh), received in AVC mode
// by the plug-in over the real H.264 decoder: every delivered frame must
// equal ffmpeg's framemd5 of the stream, whatever the order and duplication
// of the packets, and a lost packet costs frames only up to the next intra
// picture.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "SvcDecoderTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"

using namespace svcdectest;

namespace
{
const std::string kFixtures = std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/";

struct RtpPacket
{
    uint16_t seq;
    uint32_t ts;
    Bytes payload;
};

// Whole RTP packets of a .pkts file, each after its 16-bit length.
std::vector<RtpPacket> ReadPackets(const std::string& name)
{
    std::ifstream in(kFixtures + name, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), {});
    std::vector<RtpPacket> out;
    for (size_t i = 0; i + 2 <= all.size();)
    {
        const size_t n = static_cast<size_t>(all[i] << 8 | all[i + 1]);
        const uint8_t* p = all.data() + i + 2;
        size_t header = 12 + 4 * (p[0] & 0x0F);
        if (p[0] & 0x10)
            header += 4 + 4 * static_cast<size_t>(p[header + 2] << 8 | p[header + 3]);
        out.push_back({static_cast<uint16_t>(p[2] << 8 | p[3]),
                       static_cast<uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]),
                       Bytes(p + header, p + n)});
        i += 2 + n;
    }
    return out;
}

std::vector<std::string> ReadFrameMd5(const std::string& name = "X264_stream.framemd5")
{
    std::ifstream in(kFixtures + name);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            out.push_back(line.substr(line.rfind(' ') + 1));
    return out;
}

class AvcStream : public DecoderFixture
{
  protected:
    void SetUp() override
    {
        scripted = false;
        DecoderFixture::SetUp();
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
        Create("H264");
        ASSERT_NE(decoder, nullptr);
    }
    void TearDown() override
    {
        DecoderFixture::TearDown();
        QelTimeClearManualMonotonicTimeForTesting();
    }
    // Sends a packet, moving the manual clock with its timestamp.
    void Play(const RtpPacket& p)
    {
        if (havePrevious && static_cast<int32_t>(p.ts - previousTs) > 0)
            QelTimeAdvanceManualMonotonicTimeForTesting(static_cast<int64_t>(p.ts - previousTs) *
                                                        1000000000 / 90000);
        if (!havePrevious || static_cast<int32_t>(p.ts - previousTs) > 0)
            previousTs = p.ts;
        havePrevious = true;
        Send(p.seq, p.ts, p.payload);
    }
    std::vector<std::string> Md5s()
    {
        std::lock_guard<std::mutex> lock(TheHost().mutex);
        std::vector<std::string> out;
        for (const FrameRecord& f : TheHost().frames)
            out.push_back(f.md5);
        return out;
    }
    int Firs()
    {
        std::lock_guard<std::mutex> lock(TheHost().mutex);
        return TheHost().firs;
    }
    uint64_t Held(QelPicturesHeldReason reason)
    {
        std::lock_guard<std::mutex> lock(TheHost().mutex);
        return TheHost().held[reason];
    }
    bool havePrevious = false;
    uint32_t previousTs = 0;
};

struct OrderCase
{
    const char* name;
    const char* file;
    bool swapAdjacent; // every other pair of packets arrives swapped
    bool duplicate;    // every third packet arrives twice
};

class AvcOrderTest : public AvcStream, public ::testing::WithParamInterface<OrderCase>
{
};

TEST_P(AvcOrderTest, EveryFrameMatchesFfmpeg)
{
    std::vector<RtpPacket> packets = ReadPackets(GetParam().file);
    const std::vector<std::string> expected = ReadFrameMd5();
    ASSERT_EQ(expected.size(), 30u);
    ASSERT_GT(packets.size(), 30u);
    if (GetParam().swapAdjacent)
        for (size_t i = 1; i + 1 < packets.size(); i += 4)
            std::swap(packets[i], packets[i + 1]);
    for (size_t i = 0; i < packets.size(); i++)
    {
        Play(packets[i]);
        if (GetParam().duplicate && i % 3 == 0)
            Play(packets[i]);
    }
    EXPECT_EQ(Md5s(), expected);
    EXPECT_EQ(Firs(), 0);
    EXPECT_EQ(Held(QEL_PICTURES_HELD_AWAITING_INTRA), 0u);
    EXPECT_EQ(Held(QEL_PICTURES_HELD_AWAITING_REFERENCES), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AvcOrderTest,
    ::testing::Values(OrderCase{"Ffmpeg", "Ffmpeg_rtp.pkts", false, false},
                      OrderCase{"Gst", "Gst_rtp.pkts", false, false},
                      OrderCase{"FfmpegSwapped", "Ffmpeg_rtp.pkts", true, false},
                      OrderCase{"GstSwappedDuplicated", "Gst_rtp.pkts", true, true}),
    [](const ::testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.name); });

TEST_F(AvcStream, LostPFrameRequestsIntraFiveBehindAndTheNextIntraRecovers)
{
    const std::vector<RtpPacket> packets = ReadPackets("Ffmpeg_rtp.pkts");
    const std::vector<std::string> expected = ReadFrameMd5();
    // Packet 8 carries the fourth P picture of the first group.
    const size_t lost = 8;
    ASSERT_EQ(packets[lost].payload[0] & 0x1F, 1);
    size_t nextIntra = lost;
    while ((packets[nextIntra].payload[0] & 0x1F) != 24)
        nextIntra++;
    for (size_t i = 0; i < packets.size(); i++)
    {
        if (i != lost)
            Play(packets[i]);
        if (i == lost + 4)
        {
            EXPECT_EQ(Firs(), 0) << "four behind";
        }
        if (i == lost + 5)
        {
            EXPECT_GE(Firs(), 1) << "five behind";
        }
    }
    // The frames before the loss, then every frame from the next intra on.
    const std::vector<std::string> got = Md5s();
    const size_t before = lost - 4; // packets 0-4 hold the intra picture
    const size_t after = 30 - 15;
    ASSERT_EQ(got.size(), before + after);
    for (size_t f = 0; f < before; f++)
        EXPECT_EQ(got[f], expected[f]) << "frame " << f;
    for (size_t f = 0; f < after; f++)
        EXPECT_EQ(got[before + f], expected[15 + f]) << "frame " << 15 + f;
    // Frame 4 never arrived; frames 5-14 arrived and were held until the
    // intra picture.
    EXPECT_EQ(Held(QEL_PICTURES_HELD_AWAITING_INTRA), 10u);
    EXPECT_EQ(Held(QEL_PICTURES_HELD_AWAITING_REFERENCES), 0u);
}

// The same kind of stream at 176x144 with two slices a picture
// (Fixtures/TwoSlices): an intra picture whose parameter sets and first
// slice are lost must not be entered at its second slice, which would show
// the picture with its top half missing and every picture built on it.
struct LostStartCase
{
    const char* name;
    std::vector<size_t> lost; // packets that never arrive
    size_t secondSlice;       // the packet that starts the second slice
    size_t firstShown, shown; // the frames shown, in stream order
    // Pictures counted as held awaiting an intra picture: those received
    // before a picture is shown again (the ones after the last picture
    // shown are not counted while nothing follows them).
    uint64_t held;
};

class AvcLostIntraStartTest : public AvcStream, public ::testing::WithParamInterface<LostStartCase>
{
};

TEST_P(AvcLostIntraStartTest, NoPictureIsShownUntilAWholeIntraPicture)
{
    const std::vector<RtpPacket> packets = ReadPackets("TwoSlices/Ffmpeg_rtp.pkts");
    const std::vector<std::string> expected = ReadFrameMd5("TwoSlices/X264_stream.framemd5");
    ASSERT_EQ(expected.size(), 30u);
    const LostStartCase& c = GetParam();
    // What is lost: the parameter sets and the first slice of an intra
    // picture, whose second slice (FU-A, first macroblock not 0) arrives.
    const Bytes& second = packets[c.secondSlice].payload;
    ASSERT_EQ(second[0] & 0x1F, 28);
    ASSERT_EQ(second[1] & 0x9F, 0x85) << "the start fragment of an IDR slice";
    ASSERT_EQ(second[2] & 0x80, 0) << "its first macroblock is not 0";
    for (size_t i = 0; i < packets.size(); i++)
        if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end())
            Play(packets[i]);
    const std::vector<std::string> want(expected.begin() + static_cast<long>(c.firstShown),
                                        expected.begin() +
                                            static_cast<long>(c.firstShown + c.shown));
    EXPECT_EQ(Md5s(), want);
    EXPECT_GE(Firs(), 1);
    EXPECT_EQ(Held(QEL_PICTURES_HELD_AWAITING_INTRA), c.held);
}

INSTANTIATE_TEST_SUITE_P(Cases, AvcLostIntraStartTest,
                         ::testing::Values(LostStartCase{"FirstIntra", {0, 1}, 2, 15, 15, 15},
                                           LostStartCase{"SecondIntra", {18, 19}, 21, 0, 15, 0}),
                         [](const ::testing::TestParamInfo<LostStartCase>& i)
                         { return std::string(i.param.name); });
} // namespace
