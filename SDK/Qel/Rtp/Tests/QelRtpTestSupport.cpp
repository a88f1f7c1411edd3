/*
 * Provides the byte and hex helpers, pcap writer and shell runner that the RTP tests share, and
 * implements the RTCP packet fixture. HexBytes turns readable test input into octets and the ToHex
 * overloads turn results back into text for comparison. WritePcap wraps raw datagrams in IPv4 and
 * UDP headers so that an outside dissector can read them, and RunCommand collects what such a tool
 * prints. In the fixture, Parse fills the shared packet and WriteAll serializes that packet into
 * the shared output string, so a round trip is one call after the other.
 */
#include "QelRtpTestSupport.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"

// Digits are paired across whatever stands between them, because every character that is not a hex
// digit is skipped. "80 c9 f" gives the two bytes 80 c9; the last digit has no partner and adds
// nothing.
Bytes HexBytes(const char* hex)
{
    Bytes out;
    int high = -1;
    for (const char* p = hex; *p; ++p)
    {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        else
            continue;
        if (high < 0)
            high = v;
        else
        {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

std::string ToHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes)
    {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Copies by the stored length, not up to a terminator, so zero bytes inside binary packets are
// kept.
Bytes StringBytes(const QelString* s)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(QelStringGetCStr(s));
    return Bytes(p, p + s->length);
}

std::string ToHex(const QelString* s)
{
    return ToHex(StringBytes(s));
}

bool ToolAvailable(const char* path)
{
    return access(path, X_OK) == 0;
}

namespace
{

void Put16(std::string& s, uint16_t v)
{
    s += char(v >> 8);
    s += char(v);
}

// One's complement sum of big-endian 16-bit words. The header's own checksum field must still be
// zero when this runs.
uint16_t IpChecksum(const std::string& header)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < header.size(); i += 2)
        sum += uint8_t(header[i]) << 8 | uint8_t(header[i + 1]);
    // Folding can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

} // namespace

void WritePcap(const std::string& path, const std::vector<Bytes>& datagrams, uint16_t srcPort,
               uint16_t dstPort, const std::vector<int64_t>& times)
{
    std::ofstream out(path, std::ios::binary);
    // Classic little-endian pcap, link type 101 (raw IP).
    const uint32_t global[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
    out.write(reinterpret_cast<const char*>(global), sizeof(global));
    for (size_t i = 0; i < datagrams.size(); ++i)
    {
        const Bytes& d = datagrams[i];
        std::string ip;
        // 20 bytes of IPv4 header plus 8 of UDP, so a 100-byte datagram gives 128. The length
        // field has 16 bits, which leaves room for at most 65507 payload bytes.
        const size_t total = 20 + 8 + d.size();
        // IP version 4 with a header of five 32-bit words.
        ip += char(0x45);
        ip += char(0);
        Put16(ip, uint16_t(total));
        Put16(ip, 0);
        Put16(ip, 0x4000);
        ip += char(64);
        ip += char(17);
        Put16(ip, 0);
        // The explicit length is needed because the loopback addresses contain zero bytes, which
        // would end a plain C string.
        ip += std::string("\x7f\x00\x00\x01\x7f\x00\x00\x01", 8);
        // Computed while the string holds just the 20 header bytes, then patched into offsets 10
        // and 11. Appending the UDP part earlier would put it into the sum.
        const uint16_t sum = IpChecksum(ip);
        ip[10] = char(sum >> 8);
        ip[11] = char(sum);
        Put16(ip, srcPort);
        Put16(ip, dstPort);
        Put16(ip, uint16_t(8 + d.size()));
        Put16(ip, 0); // no UDP checksum
        ip.append(reinterpret_cast<const char*>(d.data()), d.size());
        uint32_t seconds = uint32_t(i + 1), microseconds = 0;
        if (!times.empty())
        {
            // Nanoseconds are cut to whole microseconds: 1500000000 becomes 1 second and 500000
            // microseconds.
            const int64_t us = times[i] / 1000;
            seconds = uint32_t(us / 1000000);
            microseconds = uint32_t(us % 1000000);
        }
        const uint32_t record[] = {seconds, microseconds, uint32_t(ip.size()), uint32_t(ip.size())};
        out.write(reinterpret_cast<const char*>(record), sizeof(record));
        out.write(ip.data(), ip.size());
    }
}

std::string RunCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    // A pipe that cannot be opened looks the same to the caller as a command that printed nothing.
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

std::string TempPath(const char* name)
{
    return qeltest::TempFilePath("qel_rtp_", name);
}

void QelRtcpPacketFixture::SetUp()
{
    QelRtpModuleTest::SetUp();
    QelRtcpPacketConstructDefault(&packet, a);
    QelStringConstructDefault(&out, a);
}

void QelRtcpPacketFixture::TearDown()
{
    // Both objects use the fixture's allocator and are released before the module is shut down,
    // the reverse of SetUp.
    QelStringDestruct(&out);
    QelRtcpPacketDestruct(&packet);
    QelRtpModuleTest::TearDown();
}

bool QelRtcpPacketFixture::Parse(const Bytes& bytes)
{
    QelString s;
    QelStringConstructCStrLen(&s, reinterpret_cast<const char*>(bytes.data()), bytes.size(), a);
    const bool ok = QelRtcpPacketParseNetworkPacket(&packet, &s);
    QelStringDestruct(&s);
    return ok;
}

std::string QelRtcpPacketFixture::WriteAll()
{
    // Empties the output first, so a second call does not append to the first one's text.
    QelStringResize(&out, 0, nullptr);
    size_t expected = 0;
    for (size_t i = 0; i < QelRtcpPacketGetSubpacketCount(&packet); ++i)
    {
        const QelRtcpSubpacket* sub = QelRtcpPacketGetSubpacket(&packet, i);
        const size_t before = out.length;
        QelString one;
        QelStringConstructDefault(&one, a);
        QelRtcpPacket single;
        QelRtcpPacketConstructDefault(&single, a);
        QelRtcpPacketAppendSubpacket(&single, sub);
        size_t next = 0;
        QelRtcpSubpacket prefix;
        // The prefix is a receiver report with no blocks, 8 bytes long: the 4-byte RTCP header and
        // the sender's SSRC.
        QelRtcpRrConstructDefault(&prefix.rr, a);
        QelRtcpPacket prefixPacket;
        QelRtcpPacketConstructDefault(&prefixPacket, a);
        QelRtcpPacketAppendSubpacket(&prefixPacket, &prefix);
        EXPECT_TRUE(
            QelRtcpPacketGetPartialNetworkPacket(&single, &one, 0, 65536, &prefixPacket, &next));
        // Starting at offset 8 drops the prefix report and keeps just the subpacket under test.
        QelStringAppendSubstring(&out, &one, 8, QEL_STRING_NPOS);
        expected += QelRtcpSubpacketGetNetworkPacketLength(sub);
        // Checks the running total of the measured lengths against the bytes really written, so a
        // wrong length shows up at the subpacket that caused it.
        EXPECT_EQ(expected, out.length) << "subpacket " << i << " after " << before;
        QelRtcpPacketDestruct(&prefixPacket);
        QelRtcpSubpacketDestruct(&prefix);
        QelRtcpPacketDestruct(&single);
        QelStringDestruct(&one);
    }
    return ToHex(&out);
}
