/*
 * Gives tests vector access to QelDataBuffer: bytes go in from a vector and come back out as one,
 * and the wrapper's destructor releases the storage. The free Bytes function uses the same copying
 * path for buffers the wrapper does not own. WriteUdpPcap stands apart from both and builds each
 * packet by hand, putting IPv4 and UDP headers in front of a payload before it writes the record.
 */
#pragma once
// Helpers of the STUN tests: owned data buffers and a pcap writer for tshark.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "SDK/Qel/Os/QelDataBuffer.h"

namespace qelstuntest
{

// An owned QelDataBuffer holding the given bytes.
class Buffer
{
  public:
    explicit Buffer(const std::vector<uint8_t>& bytes)
    {
        QelDataBufferConstruct(&buffer_, bytes.size(), QelMallocAllocatorGet());
        // An empty vector may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty())
            std::memcpy(QelDataBufferGetData(&buffer_), bytes.data(), bytes.size());
        QelDataBufferSetLength(&buffer_, bytes.size());
    }
    explicit Buffer(size_t capacity)
    {
        QelDataBufferConstruct(&buffer_, capacity, QelMallocAllocatorGet());
    }
    ~Buffer() { QelDataBufferDestruct(&buffer_); }
    // A copy would destruct the same QelDataBuffer twice.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    QelDataBuffer* get() { return &buffer_; }
    std::vector<uint8_t> Bytes() const { return BytesOf(&buffer_); }
    static std::vector<uint8_t> BytesOf(const QelDataBuffer* b)
    {
        const uint8_t* p = QelDataBufferGetDataConst(b);
        return std::vector<uint8_t>(p, p + QelDataBufferGetLength(b));
    }

  private:
    QelDataBuffer buffer_;
};

inline std::vector<uint8_t> Bytes(const QelDataBuffer* b)
{
    return Buffer::BytesOf(b);
}

// A pcap file (raw IPv4) of UDP datagrams from 192.0.2.10:50000 to
// 192.0.2.20:port, one per payload.
inline void WriteUdpPcap(const char* path, const std::vector<std::vector<uint8_t>>& payloads,
                         uint16_t port)
{
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return;
    const uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
    std::fwrite(header, 4, 2, f);
    std::fwrite(&header[2], 4, 4, f);
    uint32_t second = 1;
    for (const std::vector<uint8_t>& payload : payloads)
    {
        std::vector<uint8_t> packet(28);
        // A 100-byte payload gives total 128 and a UDP length of 108. Both are 16-bit fields, so a
        // payload may have at most 65507 bytes.
        size_t total = 28 + payload.size();
        packet[0] = 0x45;
        packet[2] = static_cast<uint8_t>(total >> 8);
        packet[3] = static_cast<uint8_t>(total);
        packet[8] = 64;
        packet[9] = 17;
        const uint8_t source[4] = {192, 0, 2, 10};
        const uint8_t destination[4] = {192, 0, 2, 20};
        std::memcpy(&packet[12], source, 4);
        std::memcpy(&packet[16], destination, 4);
        // The checksum bytes are still zero while the header is summed, as the algorithm requires.
        // For a 100-byte payload the words add up to 0x209AF, fold to 0x09B1 and are stored
        // inverted as 0xF64E.
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += static_cast<uint32_t>(packet[i] << 8 | packet[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        packet[10] = static_cast<uint8_t>(~sum >> 8);
        packet[11] = static_cast<uint8_t>(~sum);
        packet[20] = 50000 >> 8;
        packet[21] = 50000 & 0xff;
        packet[22] = static_cast<uint8_t>(port >> 8);
        packet[23] = static_cast<uint8_t>(port);
        packet[24] = static_cast<uint8_t>((total - 20) >> 8);
        packet[25] = static_cast<uint8_t>(total - 20);
        // Bytes 26 and 27 stay zero, which in UDP over IPv4 means that no checksum was computed.
        packet.insert(packet.end(), payload.begin(), payload.end());
        const uint32_t record[] = {second++, 0, static_cast<uint32_t>(packet.size()),
                                   static_cast<uint32_t>(packet.size())};
        std::fwrite(record, 4, 4, f);
        std::fwrite(packet.data(), 1, packet.size(), f);
    }
    std::fclose(f);
}

} // namespace qelstuntest
