/*
 * Runs a TCP or TLS server on one background thread, which records every whole message it gets and
 * answers as the current script says. The constructor binds the socket and starts the thread. Run
 * accepts connections, Serve collects their bytes, TakeFrames cuts these into messages, and Answer
 * stores each message and writes the reply. The thread shares received_ with callers under mutex_,
 * and its waits are 20 ms polls so that it notices stop_.
 */
#include "ConferenceManagerPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstring>

namespace qelpeer
{

// Puts an 8-byte header before the payload, its last four bytes the size in big-endian order:
// "abc" becomes 'Q' 'E' 0 0 0 0 0 3 and then "abc".
std::string ConferenceManagerPeer::Frame(const std::string& payload, bool partial)
{
    std::string frame = {'Q', 'E', 0, static_cast<char>(partial ? 1 : 0)};
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>((n >> shift) & 0xff));
    return frame + payload;
}

// A colon marks the address as IPv6. The port stays zero from the initialisation, so the system
// picks a free one. On failure the result is -1 and *port is untouched.
int ConferenceManagerPeer::ListenOn(const std::string& address, int* port)
{
    bool v6 = address.find(':') != std::string::npos;
    sockaddr_storage storage{};
    socklen_t length;
    if (v6)
    {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    }
    else
    {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // getsockname comes last because it overwrites storage with the bound address, from which the
    // chosen port is then read.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

// The caller owns the context. Null means that it could not be made or that the certificate or key
// did not load.
void* ConferenceManagerPeer::ServerContext(const std::string& certificate, const std::string& key)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1)
    {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// True only when one call took all the bytes; a short write counts as a failure.
bool ConferenceManagerPeer::WriteBytes(void* ssl, int fd, const std::string& bytes)
{
    if (ssl)
        return SSL_write(static_cast<SSL*>(ssl), bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which by default ends the process.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The caller keeps buffer and message between calls, so a fragment cut off by a read, or a message
// still lacking fragments, continues with the next bytes. False means that a header did not begin
// with "QE".
bool ConferenceManagerPeer::TakeFrames(std::string& buffer, std::string& message,
                                       const std::function<void(const std::string&)>& whole)
{
    // Whole fragments: "QE", 0, partial flag, 32-bit big-endian length.
    while (buffer.size() >= 8)
    {
        if (buffer[0] != 'Q' || buffer[1] != 'E')
            return false;
        uint32_t length = 0;
        // The cast matters where char is signed: a byte such as 0x80 would otherwise extend its
        // sign over the higher bits.
        for (int i = 4; i < 8; ++i)
            length = (length << 8) | static_cast<uint8_t>(buffer[i]);
        // A length of 3 needs 11 bytes; with 10 the fragment stays in the buffer until more
        // arrive.
        if (buffer.size() < 8 + static_cast<size_t>(length))
            break;
        bool partial = buffer[3] != 0;
        message += buffer.substr(8, length);
        buffer.erase(0, 8 + length);
        if (partial)
            continue;
        std::string done;
        // Empties message before the callback, so the next one starts afresh.
        done.swap(message);
        whole(done);
    }
    return true;
}

ConferenceManagerPeer::ConferenceManagerPeer(const std::string& address,
                                             const std::string& certificate, const std::string& key)
    : address_(address)
{
    int fd = ListenOn(address, &port_);
    if (fd < 0)
        return;
    if (!certificate.empty())
    {
        context_ = ServerContext(certificate, key);
        if (!context_)
        {
            close(fd);
            return;
        }
    }
    // listenFd_ and context_ are set before the thread starts, as it reads both without a lock.
    listenFd_ = fd;
    thread_ = std::thread([this] { Run(); });
}

// The thread must be joined before the socket is closed and the context freed, since it uses both.
ConferenceManagerPeer::~ConferenceManagerPeer()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0)
        close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string ConferenceManagerPeer::AddressText() const
{
    bool v6 = address_.find(':') != std::string::npos;
    return (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

std::vector<std::string> ConferenceManagerPeer::Received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// Serves one connection at a time; further clients wait in the listen backlog until Serve returns.
void ConferenceManagerPeer::Run()
{
    while (!stop_)
    {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        accepted_++;
        int one = 1;
        // Otherwise small pieces could be held back and merged while earlier data is
        // unacknowledged, undoing the split replies.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Serve(fd);
        close(fd);
    }
}

bool ConferenceManagerPeer::Answer(void* ssl, int fd, const std::string& message)
{
    {
        // Recorded before the reply is written, so a client that has its answer will find the
        // message in Received(). The lock is released before the writes and sleeps.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(message);
    }
    std::string frame = Frame(message);
    switch (script_.load())
    {
    case ConferenceManagerScript::Echo:
        return WriteBytes(ssl, fd, frame);
    case ConferenceManagerScript::Split:
    {
        // Five bytes end inside the header, after the first byte of the length.
        bool written = WriteBytes(ssl, fd, frame.substr(0, 5));
        usleep(20000);
        return written && WriteBytes(ssl, fd, frame.substr(5));
    }
    case ConferenceManagerScript::Trickle:
    {
        bool written = true;
        for (char byte : frame)
        {
            written = written && WriteBytes(ssl, fd, std::string(1, byte));
            usleep(1000);
        }
        return written;
    }
    case ConferenceManagerScript::Join:
        return WriteBytes(ssl, fd, frame + frame + frame);
    case ConferenceManagerScript::Malformed:
        // The explicit size keeps the zero bytes, at which the string would otherwise end.
        return WriteBytes(ssl, fd, std::string("XY\0\0\0\0\0\1z", 9));
    case ConferenceManagerScript::Oversized:
        // Announces 0x01000001, or 16777217, bytes of payload and sends none.
        return WriteBytes(ssl, fd, std::string("QE\0\0\x01\0\0\x01", 8));
    }
    return true;
}

void ConferenceManagerPeer::Serve(int fd)
{
    SSL* ssl = nullptr;
    if (context_)
    {
        ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1)
        {
            SSL_free(ssl);
            return;
        }
    }
    std::string buffer;
    std::string message; // fragments of the current message
    while (!stop_)
    {
        pollfd p{fd, POLLIN, 0};
        // OpenSSL may hold decrypted bytes while the socket has nothing to read: a 5000-byte
        // record leaves 904 after one 4096-byte read. Polling alone would leave them waiting.
        if (!(ssl && SSL_pending(ssl) > 0) && poll(&p, 1, 20) <= 0)
            continue;
        char chunk[4096];
        int n = ssl ? SSL_read(ssl, chunk, sizeof chunk)
                    : static_cast<int>(recv(fd, chunk, sizeof chunk, 0));
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(n));
        bool written = true;
        // Answer stands before written in the condition so that messages later in the same read
        // are still recorded after a failed write.
        if (!TakeFrames(buffer, message,
                        [&](const std::string& whole)
                        { written = Answer(ssl, fd, whole) && written; }) ||
            !written)
            break;
    }
    if (ssl)
    {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

} // namespace qelpeer
