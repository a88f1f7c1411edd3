#pragma once
// The media payload module's GStreamer peer program (rtpulpfecenc,
// rtprtxsend, rtprtxreceive over files of packets), for the client's tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace gstpeer
{

using Packet = std::vector<uint8_t>;

// The peer's files hold whole RTP packets, each after its 16-bit big-endian
// length.
inline bool Write(const std::string& path, const std::vector<Packet>& packets)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const Packet& p : packets)
    {
        const char length[2] = {char(p.size() >> 8), char(p.size())};
        out.write(length, 2);
        out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
    }
    return bool(out);
}

inline std::vector<Packet> Read(const std::string& path)
{
    std::vector<Packet> packets;
    std::ifstream in(path, std::ios::binary);
    unsigned char length[2];
    while (in.read(reinterpret_cast<char*>(length), 2))
    {
        Packet p(size_t(length[0]) << 8 | length[1]);
        if (!in.read(reinterpret_cast<char*>(p.data()), std::streamsize(p.size())))
            break;
        packets.push_back(std::move(p));
    }
    return packets;
}

// Runs the media payload module's GStreamer peer over a file of packets and
// returns what leaves it.
inline std::vector<Packet> Run(const std::string& mode,
                                           const std::vector<Packet>& in,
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

inline Packet RtpPacket(uint32_t ssrc, uint8_t pt, uint16_t seq, uint32_t ts,
                                    bool marker, const std::vector<uint8_t>& payload)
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
