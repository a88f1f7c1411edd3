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
// tests).
//
// UDP sessions: a create request binds a UDP socket on 127.0.0.1 at the
// requested port (0: any) and answers "127.0.0.1:<port>" or the failure;
// after the start request, datagrams reaching that socket go to the owning
// session as data frames with the source "ip:port"; data frames from the
// client are sent to the address they name. Pings are answered at once
// unless ManualPings is set (then AnswerPing sends the answer). A replace
// request moves the socket to the session it arrives on. Faults on demand:
// SilentCreate (create requests are never answered), StaleDataOnReplace (a
// datagram frame is sent on the old session before the move is confirmed),
// HangUpClients (every client connection is cut; the UDP sockets stay).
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

    void SilentCreate(bool silent);
    void ManualPings(bool manual);
    void StaleDataOnReplace(bool stale);
    // Answers a ping with the given number on the session that sent the last
    // ping; false when no ping has arrived yet.
    bool AnswerPing(uint32_t number);
    void HangUpClients();
    // Frames of one type received so far.
    size_t Count(uint32_t type);

    // Every frame received from clients, in arrival order.
    std::vector<RelayFrame> Frames();
    size_t SessionCount();

  private:
    friend struct RelaySession;
    void AcceptLoop();
    // Records a frame from the client connection and applies what it
    // changes for later calls (the last ping's session, a started socket).
    void Record(const RelayFrame& frame, int client);
    void WaitForRelease();
    void ForwardLoop();
    // Writes one frame to a client connection (any thread).
    bool Write(int client, const std::string& frame);

    struct UdpBinding
    {
        int fd;
        uint16_t port;
        int owner; // client connection, -1 when none
        bool started;
    };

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
    std::vector<int> clients_;
    std::vector<UdpBinding> udp_;
    bool silentCreate_ = false;
    bool manualPings_ = false;
    bool staleOnReplace_ = false;
    int lastPingClient_ = -1;
    std::mutex writeMutex_; // one frame at a time on any client connection
    std::thread forwardThread_;
};

// A frame of any type: the header with the parameter, then the payload.
std::string RelayRawFrame(uint32_t type, uint32_t parameter, const std::string& payload);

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
