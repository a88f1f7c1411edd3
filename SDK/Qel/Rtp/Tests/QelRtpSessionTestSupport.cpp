/*
 * Implements the toy cipher, the recording callbacks, the manual-clock world and the packet
 * builders that the session tests share. Encryption and decryption both rest on Protect: a
 * received packet is accepted when protecting its recovered plain bytes gives the same packet
 * again. The recorder callbacks find their object through the session's user data and append under
 * its mutex, so a test has to hold that mutex when it reads the lists while deliveries may still
 * run. World puts the clock under manual control before it builds the timer manager, and Pump and
 * Advance then drive timers and in-memory traffic from the calling thread.
 */
#include "QelRtpSessionTestSupport.h"

#include <cstring>

namespace qelrtptest
{

// The sum is taken over the plain bytes modulo 2^32, depends on their order, and is appended with
// its high byte first. For {1, 2} it goes 1, then 1 * 31 + 2 = 33, so the result is 5B 58 00 00 00
// 21. Empty input gives four zero bytes.
std::vector<uint8_t> ToyCrypto::Protect(const std::vector<uint8_t>& plain)
{
    std::vector<uint8_t> out;
    uint32_t sum = 0;
    for (uint8_t b : plain)
    {
        out.push_back(b ^ 0x5A);
        sum = sum * 31 + b;
    }
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    return out;
}

bool ToyCrypto::Write(const std::vector<uint8_t>& bytes, QelDataBuffer* out,
                      QelAllocator* allocator)
{
    // Callers build the result in a vector first, so out is not touched until their input has been
    // read in full.
    if (!QelDataBufferEnsureExclusiveCapacityNoCopy(out, bytes.size(), allocator))
        return false;
    std::memcpy(QelDataBufferGetData(out), bytes.data(), bytes.size());
    QelDataBufferSetLength(out, bytes.size());
    return true;
}

bool ToyCrypto::EncryptRtp(QelRtpCryptoSession* s, const struct iovec* buffers, size_t count,
                           QelDataBuffer* out, QelAllocator* allocator)
{
    if (Of(s)->refuseEncrypt)
        return false;
    // The pieces are joined first because the sum runs over the whole packet; how the caller split
    // it makes no difference.
    std::vector<uint8_t> plain;
    for (size_t i = 0; i < count; ++i)
    {
        const uint8_t* p = static_cast<const uint8_t*>(buffers[i].iov_base);
        plain.insert(plain.end(), p, p + buffers[i].iov_len);
    }
    return Write(Protect(plain), out, allocator);
}

bool ToyCrypto::EncryptRtcp(QelRtpCryptoSession* s, const uint8_t* data, size_t length,
                            QelDataBuffer* out, QelAllocator* allocator)
{
    if (Of(s)->refuseEncrypt)
        return false;
    return Write(Protect(std::vector<uint8_t>(data, data + length)), out, allocator);
}

bool ToyCrypto::Decrypt(QelRtpCryptoSession*, const QelDataBuffer* in, QelDataBuffer* out,
                        QelAllocator* allocator)
{
    const uint8_t* p = QelDataBufferGetDataConst(in);
    size_t n = QelDataBufferGetLength(in);
    // Also keeps the unsigned n - 4 below from wrapping. Exactly four bytes is an empty plain
    // text, accepted if all four are zero.
    if (n < 4)
        return false;
    std::vector<uint8_t> plain;
    for (size_t i = 0; i < n - 4; ++i)
        plain.push_back(p[i] ^ 0x5A);
    // The XORed part matches by construction, so the comparison turns on the tag.
    if (Protect(plain) != std::vector<uint8_t>(p, p + n))
        return false;
    return Write(plain, out, allocator);
}

void Recorder::OnRtp(QelRtpSession* s, const QelRtpHeader* h, const QelDataBuffer* payload,
                     bool rtcpResult, const QelTransportPacketInfo* info)
{
    Recorder* r = Of(s);
    const uint8_t* p = QelDataBufferGetDataConst(payload);
    // The payload is copied, so the record stays valid after the callback returns. The lock is
    // needed only for the append.
    Rtp seen{h->sequenceNumber, h->timestamp,
             h->sourceId,       h->payloadType,
             h->marker,         std::vector<uint8_t>(p, p + QelDataBufferGetLength(payload)),
             rtcpResult,        info ? info->callbackTime : QEL_TIME_INFINITE};
    std::lock_guard<std::mutex> lock(r->mutex);
    r->rtp.push_back(seen);
}

void Recorder::OnRtcp(QelRtpSession* s, QelRtcpSubpacket* subpacket)
{
    Recorder* r = Of(s);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->rtcpTypes.push_back(QelRtcpSubpacketGetType(subpacket));
}

void Recorder::OnNetworkError(QelRtpSession* s, int32_t status, bool isRtcp, bool flag)
{
    std::lock_guard<std::mutex> lock(Of(s)->mutex);
    // The flags are stored as 0 or 1: status 5 on RTCP with flag false becomes {5, 1, 0}.
    Of(s)->networkErrors.push_back({status, isRtcp, flag});
}

void Recorder::OnStartup(QelRtpSession* s, bool complete, bool allValid)
{
    std::lock_guard<std::mutex> lock(Of(s)->mutex);
    Of(s)->startup.emplace_back(complete, allValid);
}

void Recorder::OnDestinationComplete(QelRtpSession* s, bool success)
{
    std::lock_guard<std::mutex> lock(Of(s)->mutex);
    Of(s)->destinationComplete.push_back(success);
}

World::World()
{
    EXPECT_TRUE(QelRtpInitialize());
    EXPECT_TRUE(QelRateShaperInitialize());
    // Set before the timer manager exists, so that the manager starts on manual time.
    QelTimeSetManualMonotonicTimeForTesting(kStart);
    QelTimerManagerConstruct(&timers, 64, 1, allocator);
}

// Undoes the constructor in reverse. A session holds a pointer to the timers, so it must be
// destructed before its world.
World::~World()
{
    QelTimerManagerDestruct(&timers);
    QelTimeClearManualMonotonicTimeForTesting();
    QelRateShaperUninitialize();
    QelRtpUninitialize();
}

void World::Pump()
{
    // A timer may send and a delivery may prompt more work, so rounds repeat until nothing is
    // delivered. The limit of eight ends an exchange that would keep itself going.
    for (int i = 0; i < 8; ++i)
    {
        QelTimerManagerExecute(&timers, 0);
        if (network.Deliver() == 0)
            break;
    }
}

void World::Advance(QelTime total, QelTime step)
{
    // Time moves in whole steps: a total of 12 ms with 5 ms steps advances 15 ms. The step must be
    // positive, or the loop does not end.
    for (QelTime done = 0; done < total; done += step)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(step);
        Pump();
    }
}

QelRtpSession* MakeSession(QelRtpSession* session, World& world, Recorder& recorder,
                           QelVector_QelTransportAddress* rtpLocal,
                           QelVector_QelTransportAddress* rtcpLocal,
                           const QelConnection* connection, QelRtpCryptoFactory* crypto,
                           QelRateTracker* tracker, QelIceMultimediaSession* ice,
                           QelAllocator* allocator)
{
    // The recorder goes in as user data, which is where Recorder::Of looks for it; it must outlive
    // the session.
    return QelRtpSessionConstructFull(
        session, QEL_RTCP_SESSION_AVPF, 1, Recorder::OnRtp, Recorder::OnRtcp,
        Recorder::OnNetworkError, Recorder::OnStartup, Recorder::OnDestinationComplete,
        &world.timers, QelTimeSecs(5), 8000, crypto, 25000, rtpLocal, rtcpLocal, ice, connection,
        tracker, &recorder, allocator ? allocator : world.allocator);
}

void FillHeader(QelRtpHeader* header, uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                uint8_t payloadType)
{
    QelRtpHeaderSetSequenceNumber(header, seq);
    QelRtpHeaderSetTimestamp(header, timestamp);
    QelRtpHeaderSetSourceId(header, ssrc);
    QelRtpHeaderSetPayloadType(header, payloadType);
    // Replaces any creation time already set, so a caller who wants one sets it after this call.
    QelRtpHeaderSetCreationTime(header, QEL_TIME_INFINITE);
}

std::vector<uint8_t> RtpBytes(uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                              const std::vector<uint8_t>& payload, uint8_t payloadType, bool marker)
{
    // 0x80 is version 2 without padding, extension or contributing sources. The payload type must
    // stay below 128, because the next bit is the marker.
    std::vector<uint8_t> bytes = {0x80,
                                  static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType),
                                  static_cast<uint8_t>(seq >> 8),
                                  static_cast<uint8_t>(seq),
                                  static_cast<uint8_t>(timestamp >> 24),
                                  static_cast<uint8_t>(timestamp >> 16),
                                  static_cast<uint8_t>(timestamp >> 8),
                                  static_cast<uint8_t>(timestamp),
                                  static_cast<uint8_t>(ssrc >> 24),
                                  static_cast<uint8_t>(ssrc >> 16),
                                  static_cast<uint8_t>(ssrc >> 8),
                                  static_cast<uint8_t>(ssrc)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<uint8_t> SrBytes(uint32_t ssrc)
{
    // The length field counts 32-bit words less one: 4 + 4 + 20 = 28 bytes are 7 words, hence 6.
    std::vector<uint8_t> bytes = {0x80, 200, 0, 6};
    for (int i = 3; i >= 0; --i)
        bytes.push_back(static_cast<uint8_t>(ssrc >> (8 * i)));
    for (int i = 0; i < 20; ++i)
        bytes.push_back(static_cast<uint8_t>(i));
    return bytes;
}

std::string Text(const QelTransportAddress* address)
{
    const QelSocketAddress* sa = QelTransportAddressGetAddress(address);
    return sa ? qelmem::AddressText(*sa) : "";
}

} // namespace qelrtptest
