// The loopback portal web server.
#include "PortalPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace qelpeer
{

namespace
{

// Reads and writes over a plain or TLS connection, each call bounded so a
// stuck client never holds the peer's stop.
struct Connection
{
    // Both members are borrowed: Serve() frees and closes them. A null ssl selects plain reads and
    // writes on fd.
    int fd;
    SSL* ssl;
    bool Read(std::string& into)
    {
        pollfd p{fd, POLLIN, 0};
        // TLS may already hold decrypted bytes from an earlier record. The socket then shows
        // nothing to read, and polling it would wait for data that is already here, so poll() is
        // skipped.
        if (ssl == nullptr || SSL_pending(ssl) == 0)
            if (poll(&p, 1, 5000) <= 0)
                return false;
        char buffer[4096];
        const int n = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer)
                                     : static_cast<int>(recv(fd, buffer, sizeof buffer, 0));
        // A timeout, an error and the end of the stream all come back as false; callers stop
        // reading in each case.
        if (n <= 0)
            return false;
        into.append(buffer, static_cast<size_t>(n));
        return true;
    }
    bool Write(const std::string& bytes)
    {
        size_t done = 0;
        // A write may take only part of the bytes, so the loop goes on from done until nothing is
        // left. Empty input succeeds without a call.
        while (done < bytes.size())
        {
            const int n =
                ssl != nullptr
                    ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                    : static_cast<int>(
                          send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
};

std::string Trim(const std::string& text)
{
    // Text of blanks only has no first character to keep and returns early. Otherwise both ends
    // are inclusive, hence the + 1: " close " has first 1 and last 5, which gives 5 characters.
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool ParseHead(const std::string& head, PortalRequest& request)
{
    size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const size_t a = line.find(' ');
    const size_t b = line.rfind(' ');
    // The target lies between the first and the last space. If they are the same space, the line
    // has only two parts and is refused.
    if (a == std::string::npos || b == a)
        return false;
    request.method = line.substr(0, a);
    request.target = line.substr(a + 1, b - a - 1);
    request.version = line.substr(b + 1);
    std::string path = request.target;
    const size_t scheme = path.find("://");
    if (scheme != std::string::npos)
    {
        // The search starts behind "://", so its slashes are not taken for the start of the path.
        // A URL with no path counts as "/".
        const size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    request.path = path.substr(0, path.find('?'));
    while (lineEnd != std::string::npos && lineEnd + 2 < head.size())
    {
        const size_t next = head.find("\r\n", lineEnd + 2);
        // For the last header next is npos; the length is then very large and substr() stops at
        // the end of the head. The loop ends when npos reaches lineEnd.
        const std::string header = head.substr(lineEnd + 2, next - lineEnd - 2);
        const size_t colon = header.find(':');
        // A line without a colon is skipped. Repeated names stay as separate entries in the order
        // sent.
        if (colon != std::string::npos)
            request.headers.emplace_back(header.substr(0, colon), Trim(header.substr(colon + 1)));
        lineEnd = next;
    }
    return true;
}

int Run(const std::string& command)
{
    // Zero means that the shell ran and the command succeeded; PortalPki::Make() relies on this.
    return system(command.c_str());
}

} // namespace

std::string PortalRequest::Header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    // An absent header and one with an empty value look alike here; HasHeader() tells them apart.
    return "";
}

bool PortalRequest::HasHeader(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h)
                       { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

const char* PortalPeer::Reason(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        // Any other status still gets a text, so the status line keeps its three parts.
        return "Status";
    }
}

// Failures do not throw: a certificate or key that cannot be loaded leaves context_ null, and a
// failed socket setup leaves listenFd_ at -1. Callers find out through ok(). An empty certificate
// selects plain HTTP.
PortalPeer::PortalPeer(const std::string& certificate, const std::string& key,
                       const std::string& host, int port)
    : certificate_(certificate), address_(host)
{
    if (!certificate.empty())
    {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (context != nullptr &&
            (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
             SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1))
        {
            SSL_CTX_free(context);
            context = nullptr;
        }
        context_ = context;
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    // Lets a fixed port be bound again while closed connections of an earlier peer still linger on
    // it.
    const int one = 1;
    if (listenFd_ >= 0)
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The steps run in this order and stop at the first failure. getsockname() comes last because
    // with port 0 the real port is known only after the bind.
    if (listenFd_ < 0 || inet_pton(AF_INET, address_.c_str(), &address.sin_addr) != 1 ||
        bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (listenFd_ >= 0)
            close(listenFd_);
        listenFd_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, since the thread and the connections it spawns read listenFd_ and context_
    // without a lock.
    acceptThread_ = std::thread(&PortalPeer::AcceptLoop, this);
}

PortalPeer::~PortalPeer()
{
    // All threads must be gone before the listening socket and the TLS context they use are
    // released.
    Stop();
    if (listenFd_ >= 0)
        close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

// The accept thread is joined first, so no connection can be added after the list is taken. A
// second call finds nothing left to join.
void PortalPeer::Stop()
{
    stopping_ = true;
    if (acceptThread_.joinable())
        acceptThread_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The threads are moved out under the lock but joined without it. Serve() takes the same
        // mutex to record its request, so joining while holding it could deadlock.
        connections.swap(connections_);
    }
    for (std::thread& t : connections)
        t.join();
}

std::string PortalPeer::BaseUrl() const
{
    return std::string(certificate_.empty() ? "http" : "https") + "://" + address_ + ":" +
           std::to_string(port_);
}

void PortalPeer::Script(const std::string& path, const PortalReply& reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier reply for the path. Serve() copies the reply under the lock, so an
    // answer already under way keeps the old one.
    script_[path] = reply;
}

void PortalPeer::SetHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void PortalPeer::ServePac(const std::string& path, const std::string& script)
{
    PortalReply reply;
    reply.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
    reply.body = script;
    // Script() takes the lock itself; holding the non-recursive mutex here would deadlock.
    Script(path, reply);
}

std::vector<PortalRequest> PortalPeer::Requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, since connection threads may append while the caller looks through it.
    return requests_;
}

void PortalPeer::ClearRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// Waits in steps of 5 ms so that Stop() is noticed soon. A wait of 0 returns at once and just
// reports whether the peer is still running.
bool PortalPeer::Sleep(int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until)
    {
        if (stopping_)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping_;
}

void PortalPeer::AcceptLoop()
{
    while (!stopping_)
    {
        pollfd p{listenFd_, POLLIN, 0};
        // The 20 ms limit bounds how long the loop can miss a change of stopping_ when no client
        // connects.
        if (poll(&p, 1, 20) <= 0)
            continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++accepted_;
        std::lock_guard<std::mutex> lock(mutex_);
        // Finished threads stay in the list until Stop() joins them. The new thread may start at
        // once, but it waits for this lock before it records a request.
        connections_.emplace_back(&PortalPeer::Serve, this, fd);
    }
}

// Owns fd and closes it on every path. The flag answer carries the state through the stages: once
// it is false, the later stages are skipped and the connection ends without a response.
void PortalPeer::Serve(int fd)
{
    SSL* ssl = nullptr;
    if (context_ != nullptr)
    {
        ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        SSL_set_fd(ssl, fd);
        // SSL_accept() reads the socket directly, without the poll in Connection::Read(), so this
        // receive timeout of 5 s is what ends the handshake with a silent client.
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (SSL_accept(ssl) != 1)
        {
            SSL_free(ssl);
            close(fd);
            return;
        }
    }
    Connection c{fd, ssl};
    std::string buffer;
    size_t headEnd;
    // Leaving through the break keeps headEnd at npos, and the request is then neither recorded
    // nor answered.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
        if (stopping_ || !c.Read(buffer))
            break;
    PortalRequest request;
    request.secure = ssl != nullptr;
    PortalReply reply;
    bool answer = headEnd != std::string::npos && ParseHead(buffer.substr(0, headEnd), request);
    if (answer)
    {
        // A client that sends this header may hold its body back until it sees the interim reply,
        // so it has to go out before the body is read.
        if (strcasecmp(request.Header("Expect").c_str(), "100-continue") == 0)
            c.Write("HTTP/1.1 100 Continue\r\n\r\n");
        // A missing header converts to 0, and no further body is read.
        const size_t length = strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
        // The read that completed the head may have brought part of the body along. With a length
        // of 10 and 4 bytes already here, the loop below reads on until 10 are present.
        request.body = buffer.substr(headEnd + 4);
        while (request.body.size() < length && !stopping_ && c.Read(request.body))
        {
        }
        // Later reads went into request.body and not into buffer, so the two are joined again.
        request.raw = buffer.substr(0, headEnd + 4) + request.body;
        Handler handler;
        bool scripted = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the answer is chosen or delayed, so a client that has its answer can
            // already find the request in Requests().
            requests_.push_back(request);
            auto it = script_.find(request.path);
            scripted = it != script_.end();
            if (scripted)
                reply = it->second;
            else
                handler = handler_;
        }
        // A script takes precedence over the handler. The handler runs on a copy and outside the
        // lock, so it may call Script() or Requests() itself.
        if (!scripted && !(handler && handler(request, reply)))
        {
            // A handler that declines may already have changed the reply, so the 404 starts from a
            // fresh one.
            reply = PortalReply();
            reply.status = 404;
        }
    }
    if (answer && reply.delayMs > 0)
        answer = Sleep(reply.delayMs);
    if (answer && reply.neverAnswer)
    {
        // Sleep() returns false only once the peer is stopping, which ends the hold.
        while (Sleep(20))
        {
        }
        answer = false;
    }
    if (answer && reply.reset)
    {
        // An abortive close: the client sees the connection reset.
        linger hard{1, 0};
        // Lingering switched on with a time of zero makes close() drop the connection with a reset
        // instead of the normal ending.
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        answer = false;
        // Freed without SSL_shutdown(), so no orderly TLS ending is sent before the reset. The
        // null pointer then skips the shutdown at the end.
        if (ssl != nullptr)
            SSL_free(ssl);
        ssl = nullptr;
    }
    if (answer)
    {
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        if (!reply.location.empty())
            head += "Location: " + reply.location + "\r\n";
        // Without a length the client takes the end of the connection as the end of the body.
        if (!reply.noLength)
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        // Throttling only spaces out the writes and adds no chunked encoding: 10 bytes with
        // chunkBytes 4 go out as 4, 4 and 2, with a pause after each. A failed write or a stopping
        // peer ends the body early.
        if (reply.chunkBytes == 0)
            c.Write(head + reply.body);
        else if (c.Write(head))
            for (size_t at = 0; at < reply.body.size(); at += reply.chunkBytes)
                if (!c.Write(reply.body.substr(at, reply.chunkBytes)) ||
                    !Sleep(reply.chunkIntervalMs))
                    break;
    }
    if (ssl != nullptr)
    {
        // Sends the TLS closing message, which needs the socket still open; fd is therefore closed
        // last.
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    close(fd);
}

PortalPki PortalPki::Make(const std::string& dir)
{
    PortalPki pki;
    pki.dir = dir;
    const std::string quiet = " >/dev/null 2>&1";
    // The quotes keep a folder name with spaces one word for the shell.
    const std::string d = "'" + dir + "'";
    // The chain stops at the first failing command and leaves ok false. The order matters: signing
    // the server certificate needs the CA files, the request and san.ext from the steps before.
    // The certificates last two days, so they are meant to be made anew for a run.
    pki.ok =
        Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=QelTestCA -keyout " + d +
            "/ca.key -out " + d + "/ca.pem" + quiet) == 0 &&
        Run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d +
            "/server.key -out " + d + "/server.csr" + quiet) == 0 &&
        Run("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > " + d + "/san.ext") == 0 &&
        Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -days 2 -extfile " + d + "/san.ext -out " + d + "/server.pem" +
            quiet) == 0 &&
        Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
            "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
            d + "/outside.key -out " + d + "/outside.pem" + quiet) == 0;
    return pki;
}

} // namespace qelpeer
