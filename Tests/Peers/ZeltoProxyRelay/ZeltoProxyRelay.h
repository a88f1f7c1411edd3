#pragma once
// A test relay on 127.0.0.1 (blocking sockets, a thread per session). Each
// client connection is one session: it reads command frames through a
// packet framer and answers with the server-side writers.
//
// TCP sessions: an open request for "host:port" connects there (host names
// resolved with getaddrinfo) and answers success or failure; then client
// data frames go to the destination and its bytes come back as data frames;
// the destination closing is reported with a closed frame. Destinations of
// the form "script:<name>" answer as a faulty relay would:
//   script:refuse       the failure answer
//   script:unexpected   a data frame instead of an answer
//   script:empty-data   success, then a data frame without payload
//   script:closed       success, then the closed frame
//   script:hang-up      closes the connection without answering
//   script:garbage      success, then bytes that are no framer message
// With HoldOpenResults, answers wait until ReleaseOpenResults (queued-data
// tests). Sessions are meant to gain the UDP commands beside the TCP ones.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelpeer
{

struct RelayFrame
{
    uint32_t type;
    std::string payload;
};

class ZeltoProxyRelay
{
  public:
    ZeltoProxyRelay();
    ~ZeltoProxyRelay();
    ZeltoProxyRelay(const ZeltoProxyRelay&) = delete;
    ZeltoProxyRelay& operator=(const ZeltoProxyRelay&) = delete;

    uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    void HoldOpenResults();
    void ReleaseOpenResults();

    // Every frame received from clients, in arrival order.
    std::vector<RelayFrame> Frames();
    size_t SessionCount();

  private:
    friend struct RelaySession;
    void AcceptLoop();
    void Record(const RelayFrame& frame);
    void WaitForRelease();

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread acceptThread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool hold_ = false;
    bool stopping_ = false;
    std::vector<RelayFrame> frames_;
    std::vector<int> sockets_; // every socket of every session, shut down at the end
    std::vector<std::thread> sessions_;
};

// A TCP echo server on 127.0.0.1.
class EchoServer
{
  public:
    EchoServer();
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> sockets_;
    std::vector<std::thread> sessions_;
};

// Listens on 127.0.0.1 at an ephemeral port; -1 on failure.
int ListenLoopback(uint16_t* port);

} // namespace qelpeer
