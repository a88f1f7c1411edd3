#pragma once
// What the H.264 tests need to hand packets to outside tools: a pcap of RTP
// datagrams for tshark and GStreamer's pcapparse, a shell command's output,
// ffmpeg's framemd5 lines without their header comments, and the frame
// hashes of ffmpeg's decode of an Annex B stream.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace h264peer
{
// The command's standard output (standard error discarded).
inline std::string Shell(const std::string& command)
{
    std::string output;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

// The lines of text that do not start with '#'.
inline std::string NonComment(const std::string& text)
{
    std::string out;
    size_t begin = 0;
    while (begin < text.size())
    {
        const size_t end = text.find('\n', begin);
        const std::string line =
            text.substr(begin, end == std::string::npos ? end : end - begin + 1);
        if (!line.empty() && line[0] != '#')
            out += line;
        begin = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The frame hashes of ffmpeg's decode of an Annex B stream, in order.
inline std::vector<std::string> FfmpegFrameMd5s(const std::vector<uint8_t>& stream)
{
    const std::string path = "/tmp/qel-h264-md5-" + std::to_string(getpid()) + ".h264";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size()));
    std::istringstream lines(
        NonComment(Shell("/usr/bin/ffmpeg -v error -f h264 -i '" + path + "' -f framemd5 -")));
    unlink(path.c_str());
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);)
        if (line.size() >= 32)
            out.push_back(line.substr(line.size() - 32));
    return out;
}

// Classic little-endian pcap of raw IPv4 (link type 101), loopback UDP from
// port 5000 to 5004 without checksums, one datagram a second.
inline void WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& datagrams)
{
    using Bytes = std::vector<uint8_t>;
    std::ofstream out(path, std::ios::binary);
    const uint32_t global[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
    out.write(reinterpret_cast<const char*>(global), sizeof global);
    uint32_t second = 1;
    for (const Bytes& d : datagrams)
    {
        const size_t total = 28 + d.size();
        Bytes ip = {0x45,
                    0,
                    static_cast<uint8_t>(total >> 8),
                    static_cast<uint8_t>(total),
                    0,
                    0,
                    0x40,
                    0,
                    64,
                    17,
                    0,
                    0,
                    127,
                    0,
                    0,
                    1,
                    127,
                    0,
                    0,
                    1};
        uint32_t sum = 0;
        for (size_t i = 0; i < ip.size(); i += 2)
            sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<uint8_t>(~sum >> 8);
        ip[11] = static_cast<uint8_t>(~sum);
        const size_t udp = 8 + d.size();
        const Bytes header = {
            0x13, 0x88, 0x13, 0x8C, static_cast<uint8_t>(udp >> 8), static_cast<uint8_t>(udp),
            0,    0};
        ip.insert(ip.end(), header.begin(), header.end());
        ip.insert(ip.end(), d.begin(), d.end());
        const uint32_t record[] = {second++, 0, static_cast<uint32_t>(ip.size()),
                                   static_cast<uint32_t>(ip.size())};
        out.write(reinterpret_cast<const char*>(record), sizeof record);
        out.write(reinterpret_cast<const char*>(ip.data()),
                  static_cast<std::streamsize>(ip.size()));
    }
}
} // namespace h264peer
