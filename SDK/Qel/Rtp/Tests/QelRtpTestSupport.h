#pragma once
// Shared helpers of the RTP module's tests: the module started with a
// scripted random source, a log capture, byte-vector helpers, and the
// outside-truth tools (pcap files dissected by tshark, Debian's python3).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "SDK/Qel/Rtp/QelRtcpPacket.h"
#include "SDK/Qel/Rtp/QelRtp.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

typedef std::vector<uint8_t> Bytes;

// Bytes from a hex text; spaces are ignored.
Bytes HexBytes(const char* hex);
std::string ToHex(const Bytes& bytes);
std::string ToHex(const QelString* s);
Bytes StringBytes(const QelString* s);

// A scripted random source whose bytes count up from a seed.
struct CountingRandomSource
{
    static inline uint8_t next = 0;
    static QelBool Open() { return true; }
    static void Close() {}
    static QelBool Generate(uint8_t* buffer, QelSizeT length)
    {
        for (QelSizeT i = 0; i < length; ++i)
            buffer[i] = next++;
        return true;
    }
    static constexpr QelRandomSourceOps kOps = {Open, Close, Generate};
};

// Starts the RTP module for each test, with the counting random source
// (starting at 0) in place of the process's generator.
class QelRtpModuleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        CountingRandomSource::next = 0;
        saved_ = QelRandomSetSource(&CountingRandomSource::kOps);
        ASSERT_TRUE(QelRtpInitialize());
    }
    void TearDown() override
    {
        QelRtpUninitialize();
        QelRandomSetSource(saved_);
    }

  private:
    const QelRandomSourceOps* saved_ = nullptr;
};

// The RTCP codec tests' packet, on a counting allocator.
class QelRtcpPacketFixture : public QelRtpModuleTest
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // Parses the octets into the packet.
    bool Parse(const Bytes& bytes);
    // Writes every subpacket in order, each measured and written behind an
    // empty receiver report (the whole write requires SR or RR first; the
    // tests also write packets that start otherwise).
    std::string WriteAll();

    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
    QelRtcpPacket packet;
    QelString out;
};

using qeltest::LogCapture;

// Outside truth. Each helper skips nothing by itself: tests call
// ToolAvailable first and GTEST_SKIP when the tool is missing.
bool ToolAvailable(const char* path);
// Writes the datagrams as UDP/IPv4 packets from port srcPort to dstPort, one
// second apart, or at the given times (nanoseconds, one per datagram).
void WritePcap(const std::string& path, const std::vector<Bytes>& datagrams, uint16_t srcPort,
               uint16_t dstPort, const std::vector<int64_t>& times = {});
// Runs a command and returns its standard output (standard error dropped).
std::string RunCommand(const std::string& command);
// A fresh path in the temporary folder; the file goes when the test program
// ends.
std::string TempPath(const char* name);
