#pragma once
// Files of whole RTP packets, each after its 16-bit big-endian length: how
// the tests and the GStreamer peer hand packets to each other.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace packetfile
{
using Packet = std::vector<uint8_t>;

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

} // namespace packetfile
