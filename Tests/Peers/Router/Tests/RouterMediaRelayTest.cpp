// The router's media relay on loopback: packets of one member reach every
// other member seen on the same socket, never their sender; members known
// by their addresses keep their sources apart under the router's ids, and
// the energy their audio carries orders them, loudest first.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "RouterMediaInternal.h"
#include "SDK/Qel/MediaPayload/QelOwnExtensionHeaders.h"
#include "SDK/Qel/MediaPayload/QelRtpExtensionHeader.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Rtp/QelRtpBytes.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"

namespace
{

constexpr uint8_t kEnergyId = 8;

struct Member
{
    int fd;
    Member()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Member() { close(fd); }
    sockaddr_in Address() const
    {
        sockaddr_in a{};
        socklen_t size = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        return a;
    }
    // Known to the router by this socket on both components of the audio
    // connection.
    void Register(RouterMedia* media, const std::string& uri, uint8_t energyId = kEnergyId) const
    {
        RouterMediaAddMember(
            media, uri, {{2, QEL_COMPONENT_RTP, Address()}, {2, QEL_COMPONENT_RTCP, Address()}},
            energyId);
    }
    void Send(uint16_t port, const std::string& bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // What arrives within the time, one string per packet.
    std::vector<std::string> Received(int ms = 200) const
    {
        std::vector<std::string> out;
        pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, ms) > 0)
        {
            char b[1500];
            const ssize_t n = recv(fd, b, sizeof b, 0);
            if (n > 0)
                out.emplace_back(b, size_t(n));
            ms = 50;
        }
        return out;
    }
};

// The relay reads and builds packets with the runtime's buffers.
class RouterMediaRelayTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelOsInitialize()); }
    void TearDown() override { QelOsUninitialize(); }
};

// Version 2, payload type 96 (RTP) or 200 (a sender report, RTCP).
std::string Packet(uint8_t type, char tag)
{
    return std::string("\x80") + char(type) + std::string(10, tag);
}

TEST_F(RouterMediaRelayTest, EachMembersPacketsReachTheOthersOnTheSameSocket)
{
    RouterMedia* media = RouterMediaCreate([](const std::string&) {});
    ASSERT_NE(media, nullptr);
    const uint16_t rtp = RouterMediaPort(media, 2, QEL_COMPONENT_RTP);
    const uint16_t rtcp = RouterMediaPort(media, 2, QEL_COMPONENT_RTCP);
    ASSERT_NE(rtp, 0);
    ASSERT_NE(rtcp, 0);
    Member a, b, c;
    // Before relaying starts nothing is passed on.
    a.Send(rtp, Packet(96, 'a'));
    b.Send(rtp, Packet(96, 'b'));
    EXPECT_TRUE(a.Received(100).empty());
    RouterMediaRelay(media);
    a.Send(rtp, Packet(96, 'a')); // the router learns a
    EXPECT_TRUE(a.Received(100).empty());
    b.Send(rtp, Packet(96, 'b'));
    EXPECT_EQ(a.Received(), std::vector<std::string>{Packet(96, 'b')});
    c.Send(rtp, Packet(96, 'c'));
    EXPECT_EQ(a.Received(), std::vector<std::string>{Packet(96, 'c')});
    EXPECT_EQ(b.Received(), std::vector<std::string>{Packet(96, 'c')});
    a.Send(rtp, Packet(96, 'A'));
    EXPECT_EQ(b.Received(), std::vector<std::string>{Packet(96, 'A')});
    EXPECT_EQ(c.Received(), std::vector<std::string>{Packet(96, 'A')});
    EXPECT_TRUE(a.Received(100).empty());
    // RTCP on its own socket.
    a.Send(rtcp, Packet(200, 'r'));
    b.Send(rtcp, Packet(200, 's'));
    EXPECT_EQ(a.Received(), std::vector<std::string>{Packet(200, 's')});
    EXPECT_EQ(b.Received(100).size(), 0u);
    RouterMediaDestroy(media);
}

// An audio RTP packet as our senders write it: SSRC, and the energy element
// (level in dB, 0 the loudest) under the id.
std::string AudioPacket(uint32_t ssrc, int8_t level, uint8_t id = kEnergyId)
{
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, a);
    QelRtpHeaderSetPayloadType(&header, 96);
    QelRtpHeaderSetSourceId(&header, ssrc);
    QelRtpExtensionHeader body;
    QelRtpExtensionHeaderConstruct(&body, 0, a);
    QelEnergyExtensionHeader energy;
    QelEnergyExtensionHeaderConstruct(&energy, level, true);
    QelEnergyExtensionHeaderAppendToRtpExtensionHeader(&energy, &body, id);
    QelRtpHeaderSetExtension(&header, QEL_RTP_EXTENSION_PROFILE_ONE_BYTE,
                             QelRtpExtensionHeaderGetBuffer(&body));
    std::string bytes(QelRtpHeaderGetEncodedLength(&header), '\0');
    QelRtpHeaderToBuf(&header, reinterpret_cast<uint8_t*>(bytes.data()));
    QelRtpExtensionHeaderDestruct(&body);
    QelRtpHeaderDestruct(&header);
    return bytes + "payload";
}

uint32_t Word(const std::string& packet, size_t at)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(packet.data()) + at;
    return QelReadUint32(&p);
}

std::string Words(std::initializer_list<uint32_t> words)
{
    std::string bytes(words.size() * 4, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(bytes.data());
    for (uint32_t w : words)
        QelWriteUint32(&p, w);
    return bytes;
}

struct Relay
{
    std::atomic<int> changes{0};
    RouterMedia* media = RouterMediaCreate([](const std::string&) {}, [this] { ++changes; });
    Relay() { RouterMediaRelay(media); }
    ~Relay() { RouterMediaDestroy(media); }
    uint16_t Port(int32_t component) const { return RouterMediaPort(media, 2, component); }
};

// Every endpoint numbers its sources from 1: a and b both send SSRC 1. The
// others receive each under its own router id, the ids the roster names;
// RTCP about a source reaches its owner under the owner's own id.
TEST_F(RouterMediaRelayTest, SameSourceIdsOfTwoMembersAreToldApart)
{
    Relay relay;
    Member a, b, c;
    a.Register(relay.media, "a");
    b.Register(relay.media, "b");
    c.Register(relay.media, "c");
    const uint32_t a1 = RouterMediaSourceId(relay.media, "a", 1);
    const uint32_t b1 = RouterMediaSourceId(relay.media, "b", 1);
    EXPECT_NE(a1, b1);
    EXPECT_NE(a1, 1u);
    EXPECT_EQ(RouterMediaSourceId(relay.media, "a", 1), a1);

    // Members known before they send receive at once.
    a.Send(relay.Port(QEL_COMPONENT_RTP), AudioPacket(1, -20));
    std::vector<std::string> atB = b.Received(), atC = c.Received();
    ASSERT_EQ(atB.size(), 1u);
    ASSERT_EQ(atC.size(), 1u);
    EXPECT_EQ(Word(atC[0], 8), a1);
    EXPECT_EQ(atB[0], atC[0]);
    EXPECT_EQ(atC[0].substr(12), AudioPacket(1, -20).substr(12)); // the rest unchanged
    b.Send(relay.Port(QEL_COMPONENT_RTP), AudioPacket(1, -20));
    atC = c.Received();
    ASSERT_EQ(atC.size(), 1u);
    EXPECT_EQ(Word(atC[0], 8), b1);
    EXPECT_EQ(Word(a.Received().at(0), 8), b1);

    // c (SSRC 1 too) reports on a's and b's sources, asks a for a key
    // frame and b for a lost packet; its SDES names itself. Each request
    // reaches only the owner of the source it names.
    const uint32_t c1 = RouterMediaSourceId(relay.media, "c", 1);
    const std::string report = Words({0x82C9000D, 1, a1, 0, 0, 0, 0, 0, b1, 0, 0, 0, 0, 0});
    const std::string sdes = Words({0x81CA0002, 1, 0x01015800}); // CNAME "X"
    const std::string fir = Words({0x84CE0004, 1, 0, a1, 0x05000000});
    const std::string nack = Words({0x81CD0003, 1, b1, 0x00070000});
    c.Send(relay.Port(QEL_COMPONENT_RTCP), report + sdes + fir + nack);
    const std::string toA = a.Received().at(0), toB = b.Received().at(0);
    ASSERT_EQ(toA.size(), report.size() + sdes.size() + fir.size());
    ASSERT_EQ(toB.size(), report.size() + sdes.size() + nack.size());
    for (const std::string& p : {toA, toB})
    {
        EXPECT_EQ(Word(p, 4), c1);
        EXPECT_EQ(Word(p, 56 + 4), c1);      // the SDES chunk
        EXPECT_EQ(Word(p, 56 + 12 + 4), c1); // the request's sender
    }
    EXPECT_EQ(Word(toA, 8), 1u); // a's own source, as a knows it
    EXPECT_EQ(Word(toA, 32), b1);
    EXPECT_EQ(Word(toA, 56 + 12 + 8), 0u); // a FIR names no media source
    EXPECT_EQ(Word(toA, 56 + 12 + 12), 1u);
    EXPECT_EQ(Word(toB, 8), a1);
    EXPECT_EQ(Word(toB, 32), 1u);
    EXPECT_EQ(Word(toB, 56 + 12 + 8), 1u); // the NACK's source, as b knows it
    EXPECT_EQ(toB.substr(56 + 12 + 12), nack.substr(12));
    EXPECT_EQ(toA.substr(56, 12).substr(8), sdes.substr(8)); // items untouched
    // A packet of nothing but a request for another's source is not sent.
    c.Send(relay.Port(QEL_COMPONENT_RTCP), nack);
    EXPECT_EQ(b.Received().size(), 1u);
    EXPECT_TRUE(a.Received(100).empty());

    // A member that is gone receives nothing more.
    RouterMediaRemoveMember(relay.media, "c");
    a.Send(relay.Port(QEL_COMPONENT_RTP), AudioPacket(1, -20));
    EXPECT_TRUE(c.Received(100).empty());
    EXPECT_EQ(b.Received().size(), 1u);
}

// The order by loudness follows the energy the members' audio carries, is
// told when it changes and does not flap between members of about the same
// level.
TEST_F(RouterMediaRelayTest, LouderMemberComesFirst)
{
    Relay relay;
    Member a, b, c;
    a.Register(relay.media, "a");
    b.Register(relay.media, "b");
    c.Register(relay.media, "c", 0); // sends no energy element
    using Order = std::vector<std::string>;
    EXPECT_EQ(RouterMediaLoudest(relay.media), (Order{"a", "b", "c"}));
    auto speak = [&](const Member& who, int8_t level, int packets)
    {
        for (int i = 0; i < packets; ++i)
            who.Send(relay.Port(QEL_COMPONENT_RTP), AudioPacket(1, level));
    };
    speak(a, -60, 3);
    speak(c, 0, 3); // its level is unknown: it stays last
    speak(b, -20, 1);
    ASSERT_TRUE(qeltest::WaitFor([&] { return RouterMediaLoudest(relay.media)[0] == "b"; },
                                 std::chrono::milliseconds(2000)));
    EXPECT_EQ(RouterMediaLoudest(relay.media), (Order{"b", "a", "c"}));
    EXPECT_TRUE(
        qeltest::WaitFor([&] { return relay.changes == 1; }, std::chrono::milliseconds(2000)));
    // a and b speak alike: a catches up with b but does not pass it.
    for (int i = 0; i < 20; ++i)
    {
        speak(a, -20, 1);
        speak(b, -20, 1);
    }
    c.Received(300); // all relayed
    EXPECT_EQ(RouterMediaLoudest(relay.media), (Order{"b", "a", "c"}));
    EXPECT_EQ(relay.changes, 1);
    // a speaks up: it comes first, once.
    for (int i = 0; i < 10; ++i)
    {
        speak(a, -10, 1);
        speak(b, -20, 1);
    }
    c.Received(300);
    EXPECT_EQ(RouterMediaLoudest(relay.media), (Order{"a", "b", "c"}));
    EXPECT_EQ(relay.changes, 2);
    RouterMediaRemoveMember(relay.media, "a");
    EXPECT_EQ(RouterMediaLoudest(relay.media), (Order{"b", "c"}));
}

} // namespace
