// RTP that ffmpeg sent (PCMU at 8 kHz, MPEG-1 video at 90 kHz; captured once
// with arrival times into Fixtures/ffmpeg_replay.txt by
// Fixtures/make_ffmpeg_replay.py), edited by the test (sequence numbers moved
// across the wrap, packets dropped, duplicated and reordered), replayed into
// a remote member on the manual clock at the capture's arrival times. The
// report block must agree with tshark's RTP stream analysis of the same
// edited capture.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "QelRtpTestSupport.h"
#include "SDK/Qel/Os/QelMemory.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Rtp/QelRtcpMember.h"

namespace
{

const char kTshark[] = "/usr/bin/tshark";

struct Arrival
{
    int64_t at; // ns, microsecond resolution as a capture file keeps it
    Bytes bytes;
};

std::map<std::string, std::vector<Arrival>> ReadFixture()
{
    std::ifstream file(std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/ffmpeg_replay.txt");
    std::map<std::string, std::vector<Arrival>> streams;
    std::string line;
    while (std::getline(file, line))
    {
        std::istringstream words(line);
        std::string codec, hex;
        int64_t at;
        if (words >> codec >> at >> hex)
            streams[codec].push_back({at / 1000 * 1000, HexBytes(hex.c_str())});
    }
    return streams;
}

// Leaves out the sender's start-up burst (ffmpeg sends its first packets at
// once, and tshark's jitter does not follow RFC 3550 across that start) and
// moves the sequence numbers so that the stream crosses the wrap; with edit
// also drops every seventh packet, sends two twice and swaps two
// neighbours. Arrival times stay in capture order.
std::vector<Arrival> Edit(std::vector<Arrival> in, bool edit)
{
    in.erase(in.begin(), in.begin() + 3);
    std::vector<Arrival> out;
    const uint16_t first = uint16_t(in[0].bytes[2] << 8 | in[0].bytes[3]);
    const uint16_t shift = uint16_t(65530 - first);
    for (size_t i = 0; i < in.size(); ++i)
    {
        Arrival a = in[i];
        const uint16_t seq = uint16_t((a.bytes[2] << 8 | a.bytes[3]) + shift);
        a.bytes[2] = uint8_t(seq >> 8);
        a.bytes[3] = uint8_t(seq);
        if (edit && i % 7 == 3)
            continue;
        out.push_back(a);
        if (edit && (i == 9 || i == 16) && i + 1 < in.size())
        {
            Arrival again = a;
            again.at = (a.at + in[i + 1].at) / 2 / 1000 * 1000;
            out.push_back(again);
        }
    }
    if (edit)
        std::swap(out[12].bytes, out[13].bytes);
    return out;
}

// tshark's figures for the one stream of a capture.
struct Analysis
{
    long packets = -1, lost = 0;
    double lostPercent = 0, maxJitterMs = 0;
};

Analysis Analyse(const std::string& pcap)
{
    const std::string text = RunCommand(std::string(kTshark) + " -n -r " + pcap +
                                        " -d udp.port==5004,rtp -q -z rtp,streams");
    Analysis a;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.find("127.0.0.1") == std::string::npos)
            continue;
        // ... SSRC  Payload  Pkts  Lost (percent)  Min/Mean/Max Delta  Min/Mean/Max Jitter
        std::istringstream words(line.substr(line.find("0x")));
        std::string ssrc, payload, token, percent;
        words >> ssrc >> payload;
        while (!(words >> a.packets))
        {
            words.clear();
            words >> token; // payload names of several words
        }
        double ignored;
        words >> a.lost >> percent >> ignored >> ignored >> ignored >> ignored >> ignored >>
            a.maxJitterMs;
        a.lostPercent = std::stod(percent.substr(1));
    }
    return a;
}

// Our member fed with the datagrams at their arrival times: the report block
// at the end, and the largest jitter (ms) seen after any packet.
struct Replayed
{
    QelRtcpReportBlock block;
    uint32_t expected;
    double maxJitterMs = 0;
};

Replayed Replay(const std::vector<Bytes>& datagrams, const std::vector<int64_t>& times,
                uint32_t rate)
{
    QelAllocator* a = QelMallocAllocatorGetDefault();
    Replayed r;
    QelRtcpRemoteMember member;
    QelTimeSetManualMonotonicTimeForTesting(times[0]);
    QelRtcpRemoteMemberConstruct(&member, 1, rate, a);
    for (size_t i = 0; i < datagrams.size(); ++i)
    {
        QelTimeSetManualMonotonicTimeForTesting(times[i]);
        QelDataBuffer buffer, payload;
        QelDataBufferConstruct(&buffer, datagrams[i].size(), a);
        QelDataBufferWriteBytes(&buffer, datagrams[i].data(), datagrams[i].size());
        QelDataBufferConstruct(&payload, 0, a);
        QelRtpHeader header;
        QelRtpHeaderConstruct(&header, a);
        EXPECT_TRUE(QelRtpHeaderFromBuf(&header, &buffer, &payload));
        QelRtcpRemoteMemberUpdateFromRtp(&member, &header, &payload);
        QelRtpHeaderDestruct(&header);
        QelDataBufferDestruct(&payload);
        QelDataBufferDestruct(&buffer);
        r.maxJitterMs = std::max(r.maxJitterMs, member.jitter / 16.0 * 1000.0 / rate);
    }
    QelRtcpReportBlockConstructDefault(&r.block);
    EXPECT_TRUE(QelRtcpRemoteMemberPopulateReportBlock(&member, &r.block));
    r.expected = r.block.extendedSequenceNumber - member.base_seq + 1;
    EXPECT_EQ(member.jitter >> 4, r.block.jitter);
    QelRtcpRemoteMemberDestruct(&member);
    return r;
}

class QelRtcpReplayTest : public QelRtpModuleTest
{
  protected:
    void TearDown() override
    {
        QelTimeClearManualMonotonicTimeForTesting();
        QelRtpModuleTest::TearDown();
    }
};

// Loss, extended sequence and fraction over the edited captures; the
// largest jitter over the audio edited and over both unedited. (On the
// edited video tshark's jitter leaves RFC 3550: with duplicates of a packet
// that shares its timestamp it reports less than the appendix A.8 estimate,
// which the member tests check against a transcription.)
TEST_F(QelRtcpReplayTest, ReportBlockAgreesWithTshark)
{
    if (!ToolAvailable(kTshark))
        GTEST_SKIP() << "tshark is not installed";
    const auto streams = ReadFixture();
    ASSERT_EQ(2u, streams.size());
    const std::map<std::string, uint32_t> rates = {{"pcmu", 8000}, {"mpv", 90000}};
    for (const auto& [codec, captured] : streams)
    {
        ASSERT_GE(captured.size(), 20u);
        const uint32_t rate = rates.at(codec);
        const double tick = 1000.0 / rate; // our jitter counts whole clock ticks
        for (const bool edit : {false, true})
        {
            SCOPED_TRACE(codec + (edit ? " edited" : " as sent"));
            const std::vector<Arrival> replayed = Edit(captured, edit);
            std::vector<Bytes> datagrams;
            std::vector<int64_t> times;
            for (const Arrival& p : replayed)
            {
                datagrams.push_back(p.bytes);
                times.push_back(p.at - replayed[0].at + QelTimeSecs(1000000));
            }
            const std::string pcap = TempPath((codec + ".pcap").c_str());
            WritePcap(pcap, datagrams, 40000, 5004, times);
            const Analysis tshark = Analyse(pcap);
            ASSERT_EQ(long(replayed.size()), tshark.packets);
            const Replayed ours = Replay(datagrams, times, rate);
            EXPECT_EQ(tshark.lost, QelRtcpReportBlockGetPacketsLost(&ours.block));
            EXPECT_EQ(uint32_t(tshark.packets + tshark.lost), ours.expected);
            EXPECT_EQ(65536u, ours.block.extendedSequenceNumber & 0xFFFF0000u)
                << "crossed the wrap";
            EXPECT_NEAR(tshark.lostPercent / 100.0, ours.block.lossFraction / 256.0,
                        1.0 / 256 + 0.001);
            if (!edit || codec == "pcmu")
            {
                EXPECT_NEAR(tshark.maxJitterMs, ours.maxJitterMs, tick + 0.002);
            }
            EXPECT_LE(ours.block.jitter * tick, ours.maxJitterMs + tick);
            if (!HasFailure())
                remove(pcap.c_str());
        }
    }
}

} // namespace
