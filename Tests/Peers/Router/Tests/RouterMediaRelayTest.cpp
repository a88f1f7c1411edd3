// The router's media relay on loopback: packets of one member reach every
// other member seen on the same socket, never their sender.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RouterMediaInternal.h"

namespace
{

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

// Version 2, payload type 96 (RTP) or 200 (a sender report, RTCP).
std::string Packet(uint8_t type, char tag)
{
    return std::string("\x80") + char(type) + std::string(10, tag);
}

TEST(RouterMediaRelayTest, EachMembersPacketsReachTheOthersOnTheSameSocket)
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

} // namespace
