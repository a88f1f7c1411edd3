#pragma once
// The RTP session tests' world: the manual clock, a timer manager driven by
// hand, the in-memory network with datagram and stream transports, a toy
// crypto plug-in whose packets carry a checksum tag (enough to tell an
// authentic packet from a forged one), negotiated connections, and a
// recorder of everything a session reports to its owner.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "QelRtpTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/RateShaper/QelRateShaper.h"
#include "SDK/Qel/Rtp/QelRtpSession.h"
#include "SDK/Qel/Transport/Testing/QelMemoryTransport.h"

namespace qelrtptest
{

const QelTime kStart = QelTimeSecs(1000);

// Transport addresses from texts; the first is the default.
class AddressList
{
  public:
    AddressList(QelTransport* transport, std::initializer_list<const char*> texts,
                QelTransportAddressConnectionMode mode = 0)
        : AddressList(transport, std::vector<const char*>(texts), mode)
    {
    }
    AddressList(QelTransport* transport, const std::vector<const char*>& texts,
                QelTransportAddressConnectionMode mode = 0)
    {
        QelVector_QelTransportAddressConstructDefault(&vector, QelMallocAllocatorGet());
        for (const char* text : texts)
        {
            QelSocketAddress socketAddress = qelmem::ParseAddress(text);
            QelTransportAddress address;
            QelTransportAddressConstructFromSocketAddress(&address, transport, &socketAddress);
            if (mode)
                QelTransportAddressSetConnectionMode(&address, mode);
            QelVector_QelTransportAddressPushBack(&vector, &address);
            QelTransportAddressDestruct(&address);
        }
    }
    ~AddressList() { QelVector_QelTransportAddressDestruct(&vector); }
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    QelVector_QelTransportAddress vector;
};

// A negotiated connection with an RTP and an RTCP component, protected
// (an auth description with a 32-bit tag on both) or not.
class Negotiated
{
  public:
    explicit Negotiated(bool protect)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        QelConnectionConstruct(&connection, 1, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF, a);
        for (int32_t type : {QEL_COMPONENT_RTP, QEL_COMPONENT_RTCP})
        {
            QelComponent component;
            QelComponentConstruct(&component, type, nullptr, a);
            if (protect)
                QelComponentSetAuthenticationCStr(&component, "HMAC", "SHA-1", 160, 32);
            QelConnectionAddComponent(&connection, &component);
            QelComponentDestruct(&component);
        }
    }
    ~Negotiated() { QelConnectionDestruct(&connection); }
    Negotiated(const Negotiated&) = delete;
    Negotiated& operator=(const Negotiated&) = delete;
    QelConnection connection;
};

// The toy protection: the bytes XORed with 0x5A and a 4-octet sum of the
// plain bytes behind them. Decryption fails when the sum does not match.
struct ToyCrypto
{
    QelRtpCryptoFactory factory{&kFactoryOps};
    int created = 0;
    int destroyed = 0;
    bool refuseLocal = false;
    bool refuseRemote = false;
    bool refuseEncrypt = false;
    std::vector<QelRtpSourceId> localSources;

    struct Session
    {
        QelRtpCryptoSession base{&kSessionOps};
        ToyCrypto* owner;
    };

    static std::vector<uint8_t> Protect(const std::vector<uint8_t>& plain);

  private:
    static ToyCrypto* Of(QelRtpCryptoFactory* f) { return reinterpret_cast<ToyCrypto*>(f); }
    static ToyCrypto* Of(QelRtpCryptoSession* s) { return reinterpret_cast<Session*>(s)->owner; }
    static void Destruct(QelRtpCryptoFactory*) {}
    static QelRtpCryptoSession* Create(QelRtpCryptoFactory* f)
    {
        Of(f)->created++;
        return &(new Session{{&kSessionOps}, Of(f)})->base;
    }
    static void Destroy(QelRtpCryptoFactory* f, QelRtpCryptoSession* s)
    {
        Of(f)->destroyed++;
        delete reinterpret_cast<Session*>(s);
    }
    static bool SetLocal(QelRtpCryptoSession* s, const QelSrtp*, const QelEncryptDescription*,
                         const QelAuthDescription*, const QelEncryptDescription*,
                         const QelAuthDescription*)
    {
        return !Of(s)->refuseLocal;
    }
    static bool SetRemote(QelRtpCryptoSession* s, const QelSrtp*, const QelEncryptDescription*,
                          const QelAuthDescription*, const QelEncryptDescription*,
                          const QelAuthDescription*)
    {
        return !Of(s)->refuseRemote;
    }
    static bool AddLocal(QelRtpCryptoSession* s, QelRtpSourceId ssrc)
    {
        Of(s)->localSources.push_back(ssrc);
        return true;
    }
    static void RemoveSource(QelRtpCryptoSession*, QelRtpSourceId) {}
    static bool Write(const std::vector<uint8_t>& bytes, QelDataBuffer* out,
                      QelAllocator* allocator);
    static bool EncryptRtp(QelRtpCryptoSession* s, const struct iovec* buffers, size_t count,
                           QelDataBuffer* out, QelAllocator* allocator);
    static bool EncryptRtcp(QelRtpCryptoSession* s, const uint8_t* data, size_t length,
                            QelDataBuffer* out, QelAllocator* allocator);
    static bool Decrypt(QelRtpCryptoSession* s, const QelDataBuffer* in, QelDataBuffer* out,
                        QelAllocator* allocator);

    static constexpr QelRtpCryptoFactoryOps kFactoryOps = {Destruct, Create, Destroy};
    static constexpr QelRtpCryptoSessionOps kSessionOps = {SetLocal,     SetRemote,    AddLocal,
                                                           RemoveSource, RemoveSource, EncryptRtp,
                                                           EncryptRtcp,  Decrypt,      Decrypt};
};

// What one session told its owner.
struct Recorder
{
    struct Rtp
    {
        uint16_t seq;
        uint32_t timestamp;
        uint32_t ssrc;
        uint8_t payloadType;
        bool marker;
        std::vector<uint8_t> payload;
        bool rtcpResult;
        QelTime receiveTime; // QEL_TIME_INFINITE without a receive context
    };
    std::mutex mutex;
    std::vector<Rtp> rtp;
    std::vector<int> rtcpTypes; // subpacket types
    std::vector<std::vector<int>> networkErrors;
    std::vector<bool> destinationComplete;
    std::vector<std::pair<bool, bool>> startup;

    static Recorder* Of(QelRtpSession* s)
    {
        return static_cast<Recorder*>(QelRtpSessionGetUserData(s));
    }
    static void OnRtp(QelRtpSession* s, const QelRtpHeader* h, const QelDataBuffer* payload,
                      bool rtcpResult, const QelTransportPacketInfo* info);
    static void OnRtcp(QelRtpSession* s, QelRtcpSubpacket* subpacket);
    static void OnNetworkError(QelRtpSession* s, int32_t status, bool isRtcp, bool flag);
    static void OnStartup(QelRtpSession* s, bool complete, bool allValid);
    static void OnDestinationComplete(QelRtpSession* s, bool success);
    size_t RtpCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return rtp.size();
    }
};

// The shared world of a test.
class World
{
  public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Fires due timers and delivers due traffic, then moves the clock on.
    void Pump();
    void Advance(QelTime total, QelTime step = QelTimeMsecs(5));

    QelAllocator* allocator = QelMallocAllocatorGet();
    QelTimerManager timers;
    qelmem::Network network;
    qelmem::Transport udp{network, "UDP", true};
    qelmem::Transport udpNoPair{network, "UDPNOPAIR", true, false};
    qelmem::Transport tcp{network, "TCP", false};
};

// Builds an own-socket session on the world (AVPF, mode 1, 5 s reports,
// 8000 Hz, 25000 bit/s).
QelRtpSession* MakeSession(QelRtpSession* session, World& world, Recorder& recorder,
                           QelVector_QelTransportAddress* rtpLocal,
                           QelVector_QelTransportAddress* rtcpLocal,
                           const QelConnection* connection, QelRtpCryptoFactory* crypto = nullptr,
                           QelRateTracker* tracker = nullptr,
                           QelIceMultimediaSession* ice = nullptr,
                           QelAllocator* allocator = nullptr);

// An RTP packet's bytes.
std::vector<uint8_t> RtpBytes(uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                              const std::vector<uint8_t>& payload, uint8_t payloadType = 0,
                              bool marker = false);
// A sender report of that source without report blocks.
std::vector<uint8_t> SrBytes(uint32_t ssrc);
// A header with those fields, creation time unknown.
void FillHeader(QelRtpHeader* header, uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                uint8_t payloadType = 0);

std::string Text(const QelTransportAddress* address);

} // namespace qelrtptest
