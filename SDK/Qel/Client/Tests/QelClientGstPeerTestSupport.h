#pragma once
// The media payload module's GStreamer peer program (rtpulpfecenc,
// rtprtxsend, rtprtxreceive over files of packets), for the client's tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "SDK/Qel/MediaPayload/Tests/QelPacketFile.h"

namespace gstpeer
{

using Packet = packetfile::Packet;
using packetfile::Read;
using packetfile::Write;

// Runs the media payload module's GStreamer peer over a file of packets and
// returns what leaves it.
inline std::vector<Packet> Run(const std::string& mode, const std::vector<Packet>& in,
                               const std::string& after = "")
{
    char dir[] = "/tmp/qel_rx_peer_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return {};
    const std::string input = std::string(dir) + "/in.pkts",
                      output = std::string(dir) + "/out.pkts";
    Write(input, in);
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0 " +
                                std::string(QEL_GST_RTP_PEER) + " " + mode + " " + input + " " +
                                output + " " + after;
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    std::vector<Packet> out = Read(output);
    std::system((std::string("rm -rf ") + dir).c_str());
    return out;
}

inline Packet RtpPacket(uint32_t ssrc, uint8_t pt, uint16_t seq, uint32_t ts, bool marker,
                        const std::vector<uint8_t>& payload)
{
    Packet p = {0x80,
                uint8_t((marker ? 0x80 : 0) | pt),
                uint8_t(seq >> 8),
                uint8_t(seq),
                uint8_t(ts >> 24),
                uint8_t(ts >> 16),
                uint8_t(ts >> 8),
                uint8_t(ts),
                uint8_t(ssrc >> 24),
                uint8_t(ssrc >> 16),
                uint8_t(ssrc >> 8),
                uint8_t(ssrc)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

} // namespace gstpeer
