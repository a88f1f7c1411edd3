#pragma once
// The server side of the manager connection on loopback. Each accepted
// connection is served on the peer's thread, one at a time: every whole
// message the client sends is answered as the script says.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelpeer
{

enum class ConferenceManagerScript
{
    Echo,      // each message back as one frame in one write
    Split,     // the frame in two writes, cut inside the header
    Trickle,   // the frame one byte per write
    Join,      // the message back three times in one write
    Malformed, // a frame header that does not start with "QE"
    Oversized, // a header announcing 16 MiB + 1 bytes
};

class ConferenceManagerPeer
{
  public:
    // address: "127.0.0.1" or "::1"; a certificate and key (PEM files) make
    // it a TLS server. Port 0 picks a free port.
    ConferenceManagerPeer(const std::string& address, const std::string& certificate = "",
                          const std::string& key = "");
    ~ConferenceManagerPeer();
    ConferenceManagerPeer(const ConferenceManagerPeer&) = delete;
    ConferenceManagerPeer& operator=(const ConferenceManagerPeer&) = delete;

    bool ok() const { return listenFd_ >= 0; }
    int port() const { return port_; }
    // "127.0.0.1:port" or "[::1]:port".
    std::string AddressText() const;
    void SetScript(ConferenceManagerScript script) { script_ = script; }
    int Accepted() const { return accepted_; }
    std::vector<std::string> Received();

    // A frame as this peer writes it.
    static std::string Frame(const std::string& payload, bool partial = false);

    // What both managers of this folder share.
    // A listening TCP socket on the address (port 0: any), or -1.
    static int ListenOn(const std::string& address, int* port);
    // A TLS server context (SSL_CTX) for the PEM files; NULL on failure.
    static void* ServerContext(const std::string& certificate, const std::string& key);
    static bool WriteBytes(void* ssl, int fd, const std::string& bytes);
    // Takes the whole frames off the front of buffer, collecting fragments
    // in message and handing every whole message to `whole`; false when the
    // stream does not start with a frame header.
    static bool TakeFrames(std::string& buffer, std::string& message,
                           const std::function<void(const std::string&)>& whole);

  private:
    void Run();
    void Serve(int fd);
    // Records a whole message and answers it as the script says.
    bool Answer(void* ssl, int fd, const std::string& message);

    std::string address_;
    int listenFd_ = -1;
    int port_ = 0;
    void* context_ = nullptr; // SSL_CTX
    std::atomic<ConferenceManagerScript> script_{ConferenceManagerScript::Echo};
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

} // namespace qelpeer
