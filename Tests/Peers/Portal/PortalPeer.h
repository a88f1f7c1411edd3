#pragma once
// The portal's web server on loopback for end-to-end tests of the HTTP
// stack and the portal client. Every connection is served on a thread of
// its own, one request per connection; each answer comes from the script of
// the request's path, and every request is recorded as it arrived (method,
// target, header lines in order, body).
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qelpeer
{

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct PortalRequest
{
    std::string method;
    std::string target; // as on the request line: the path, or the whole URL through a proxy
    std::string path;   // the target without query
    std::string version;
    HttpHeaders headers; // in the order sent, names as sent
    std::string body;
    std::string raw; // the bytes as received
    bool secure = false;
    // The first header of that name (compared without case), "" when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct PortalReply
{
    int status = 200;
    HttpHeaders headers; // added after the status line; Content-Length is added
    std::string body;
    std::string location;     // set: a "Location" header (for 302)
    int delayMs = 0;          // wait before answering
    bool neverAnswer = false; // hold the connection open until the peer stops
    bool reset = false;       // abort the connection (RST) instead of answering
    size_t chunkBytes = 0;    // throttled body: this many bytes ...
    int chunkIntervalMs = 0;  // ... every this many milliseconds
    bool noLength = false;    // no Content-Length: the body ends with the connection
};

class PortalPeer
{
  public:
    // Plain HTTP, or HTTPS with the PEM certificate and key, on a loopback
    // address and port (0: any free port).
    explicit PortalPeer(const std::string& certificate = "", const std::string& key = "",
                        const std::string& address = "127.0.0.1", int port = 0);
    ~PortalPeer();
    PortalPeer(const PortalPeer&) = delete;
    PortalPeer& operator=(const PortalPeer&) = delete;

    bool ok() const { return listenFd_ >= 0 && (certificate_.empty() || context_ != nullptr); }
    int port() const { return port_; }
    // "http://address:port" or "https://address:port".
    std::string BaseUrl() const;

    // The answer for one path (without query); unscripted paths get 404.
    void Script(const std::string& path, const PortalReply& reply);
    // A PAC script served as application/x-ns-proxy-autoconfig.
    void ServePac(const std::string& path, const std::string& script);
    // Answers the requests of unscripted paths: returns false to leave the
    // request to the 404 answer. Called on the connection's thread, without
    // the peer's lock; a handler must outlive the peer's Stop().
    using Handler = std::function<bool(const PortalRequest&, PortalReply&)>;
    void SetHandler(Handler handler);
    // Stops accepting and waits for every connection (the destructor does it
    // too); a subclass whose handler uses its own members calls it first.
    void Stop();

    std::vector<PortalRequest> Requests();
    // Connections accepted so far (TLS ones whose handshake failed included).
    int Accepted() const { return accepted_.load(); }
    void ClearRequests();

    // "Reason" text of the status line.
    static const char* Reason(int status);

  private:
    void AcceptLoop();
    void Serve(int fd);
    bool Sleep(int ms); // false when the peer stops meanwhile

    std::string certificate_;
    std::string address_;
    void* context_ = nullptr; // SSL_CTX
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::map<std::string, PortalReply> script_;
    Handler handler_;
    std::vector<PortalRequest> requests_;
    std::vector<std::thread> connections_;
};

// A test PKI made with the openssl program in a folder: a CA (ca.pem), a
// server certificate under it for 127.0.0.1 and localhost (server.pem,
// server.key), and a self-signed server certificate that no CA file here
// holds (outside.pem, outside.key).
struct PortalPki
{
    std::string dir;
    bool ok = false;
    std::string Ca() const { return dir + "/ca.pem"; }
    std::string Cert() const { return dir + "/server.pem"; }
    std::string Key() const { return dir + "/server.key"; }
    std::string OutsideCert() const { return dir + "/outside.pem"; }
    std::string OutsideKey() const { return dir + "/outside.key"; }
    // Makes the files in dir (which must exist).
    static PortalPki Make(const std::string& dir);
};

} // namespace qelpeer
