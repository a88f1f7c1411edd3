#pragma once
// Loopback clients of the local helper server for tests: curl and socat
// (the reference clients), and a port nobody listens on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <string>

namespace helper_test
{

// A TCP port that was free on both loopback addresses a moment ago.
inline uint16_t FreePort()
{
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
        close(s);
        const uint16_t port = ntohs(a.sin_port);
        int s6 = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        b.sin6_port = htons(port);
        const bool free6 = bind(s6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
        close(s6);
        if (free6)
            return port;
    }
    return 0;
}

// Holds a port: listening TCP sockets on 127.0.0.1 and ::1.
class PortBlocker
{
  public:
    explicit PortBlocker(uint16_t port)
    {
        v4_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ok_ = bind(v4_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(v4_, 1) == 0;
        v6_ = socket(AF_INET6, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(v6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        b.sin6_port = htons(port);
        ok_ =
            ok_ && bind(v6_, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 && listen(v6_, 1) == 0;
    }
    ~PortBlocker()
    {
        close(v4_);
        close(v6_);
    }
    bool Ok() const { return ok_; }

  private:
    int v4_ = -1;
    int v6_ = -1;
    bool ok_ = false;
};

inline std::string Run(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

inline std::string Host(bool ipv6)
{
    return ipv6 ? "[::1]" : "127.0.0.1";
}

// curl's whole answer (status line and headers included), with extra
// headers; the URL is passed as it stands (no globbing).
inline std::string Curl(uint16_t port, const std::string& pathAndQuery, bool ipv6 = false,
                        const std::string& header = "")
{
    std::string command = "curl -s -g -i --max-time 5 --http1.1 ";
    if (!header.empty())
        command += "-H '" + header + "' ";
    command +=
        "'http://" + Host(ipv6) + ":" + std::to_string(port) + pathAndQuery + "' 2>/dev/null";
    return Run(command);
}

// Raw bytes to the TCP port, and what came back within the time.
inline std::string SendTcp(uint16_t port, const std::string& bytes, bool ipv6 = false)
{
    const std::string file =
        "/tmp/helper_req_" + std::to_string(getpid()) + "_" + std::to_string(port);
    if (FILE* f = std::fopen(file.c_str(), "wb"))
    {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const std::string address =
        ipv6 ? "TCP6:[::1]:" + std::to_string(port) : "TCP4:127.0.0.1:" + std::to_string(port);
    std::string out = Run("socat -t 0.5 -T 2 - " + address + " < " + file + " 2>/dev/null");
    std::remove(file.c_str());
    return out;
}

// One datagram and the answer datagram (empty when none came within a
// second: a loaded machine may answer late).
inline std::string Datagram(uint16_t port, const std::string& text, bool ipv6 = false)
{
    const std::string address =
        ipv6 ? "UDP6:[::1]:" + std::to_string(port) : "UDP4:127.0.0.1:" + std::to_string(port);
    return Run("printf '%s' '" + text + "' | socat -t 1 -T 2 - " + address + " 2>/dev/null");
}

} // namespace helper_test
