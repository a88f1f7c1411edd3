// The TLS transport (memory BIOs over the TCP transport on a socket engine
// thread) against OpenSSL driving a blocking socket itself, the way
// `openssl s_client` moves bulk data and `openssl s_time -new` makes
// handshakes. Both clients talk to one server in this process: an OpenSSL
// thread on 127.0.0.1 with an ECDSA P-256 certificate, TLS 1.2 only,
// ECDHE-ECDSA-AES256-GCM-SHA384 with the P-384 group, no session reuse, so
// every handshake is a full one and both sides use the same suite and keys.
//
// Shapes: bulk of 32 MiB written as 1 KiB, 16 KiB and 256 KiB messages, in
// windows of 2 MiB that the server answers with one byte each (the
// transport's send buffer holds at most 10 MiB, and the time then covers
// delivery), and full handshakes. Rounds alternate which client runs first;
// the median of the rounds is printed with the ratio ours / OpenSSL.
// Usage: qel_cs_tls_bench [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelCsTls.h"
#include "QelCsTlsTransport.h"
#include "SDK/Qel/Transport/QelSocketEngine.h"
#include "SDK/Qel/Transport/QelTcpTransport.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Set on the server and on both clients, and printed in the heading, so the two sides of the ratio
// are measured with the same suite.
const char kCipher[] = "ECDHE-ECDSA-AES256-GCM-SHA384";
// Split into 32 MiB / 2 MiB = 16 windows, hence 16 one-byte answers per bulk run.
constexpr size_t kBulkBytes = 32 * 1024 * 1024;
// Has to be a multiple of each message size in main: a window is then exactly 2048, 128 or 8
// messages. With a size that did not divide it, TimeBulk would send past the window and the
// server's answers would drift from the client's count.
constexpr size_t kWindow = 2 * 1024 * 1024;
constexpr int kHandshakes = 200;
// Bounds each wait in OurClient, so a lost callback ends in a failed run. OpenSslClient does not
// use it, as it blocks in its socket calls.
constexpr auto kPatience = std::chrono::seconds(30);

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// MB/s of the bulk shape, 0 when a send or an answer failed. send(bytes,
// length) writes one message; answered(window) waits for the server's byte
// for that window.
template <typename Send, typename Answered>
double TimeBulk(size_t message, Send send, Answered answered)
{
    // The payload is filled before the clock starts, so its allocation is not measured.
    std::vector<unsigned char> data(message, 'b');
    const auto start = Clock::now();
    // One failed send or answer clears this, which ends both loops and turns the result into 0.
    bool ok = true;
    for (size_t window = 0; ok && window < kBulkBytes / kWindow; ++window)
    {
        for (size_t sent = 0; ok && sent < kWindow; sent += message)
            ok = send(data.data(), message);
        // Waiting here keeps at most one window in flight and makes the elapsed time include the
        // server's reading of the last byte.
        ok = ok && answered(window);
    }
    const double seconds = Seconds(start);
    // The megabyte here is 10^6 bytes: 33554432 bytes in 0.1 s give about 335.5 MB/s.
    return ok ? kBulkBytes / seconds / 1e6 : 0;
}

// Handshakes per second, 0 when one failed; one() connects and closes.
template <typename One> double TimeHandshakes(One one)
{
    const auto start = Clock::now();
    for (int i = 0; i < kHandshakes; ++i)
        if (!one())
            return 0;
    // The clock covers connecting and closing alike: 200 rounds in 0.5 s give 400 per second.
    return kHandshakes / Seconds(start);
}

// ---------------------------------------------------------------- server

// Accepts one connection at a time: a full handshake, then reads until the
// client leaves, answering one byte for every window of bulk received.
class Server
{
  public:
    // When this returns the socket is already listening, so a client built afterwards with port()
    // can connect even if the thread has not reached accept yet.
    explicit Server(const std::string& dir)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx_, kCipher);
        SSL_CTX_set1_groups_list(ctx_, "P-384");
        // Resumption by session ID needs this cache and resumption by ticket needs the option
        // below; both are off, so each handshake does the full key exchange.
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        if (SSL_CTX_use_certificate_file(ctx_, (dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
        {
            std::fprintf(stderr, "server certificate not loaded\n");
            std::exit(1);
        }
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still zero, which lets the kernel choose a free one;
        // getsockname then reads the choice back for port().
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t length = sizeof(a);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        listen(listener_, 64);
        // Started last, because Run uses the context and the listener at once.
        thread_ = std::thread([this] { Run(); });
    }
    // The flag is set before shutdown wakes a blocked accept, so Run sees it and leaves its loop.
    // The join comes before the listener and the context are released, since Run uses both. A
    // connection still open would keep Run in its read loop and block the join, so clients must
    // have closed theirs first.
    ~Server()
    {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return port_; }

  private:
    void Run()
    {
        std::vector<unsigned char> buffer(64 * 1024);
        while (!stop_)
        {
            int fd = accept(listener_, nullptr, nullptr);
            // A failed accept goes back to the loop condition, which is also how the destructor's
            // shutdown ends the thread.
            if (fd < 0)
                continue;
            int on = 1;
            // Without this the one-byte answers could be held back by Nagle's algorithm, and the
            // client's wait for them would be timed.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1)
            {
                // Counted per connection, matching the clients, which number their windows from
                // zero on each new connection.
                size_t got = 0;
                for (;;)
                {
                    size_t n = 0;
                    // Fails when the client closes as well as on an error; both end this
                    // connection and lead to the cleanup below.
                    if (SSL_read_ex(ssl, buffer.data(), buffer.size(), &n) != 1)
                        break;
                    // Whole windows before and after the read are compared, because reads need not
                    // end on a window's edge. With 2090000 bytes received, 16384 more make
                    // 2106384, which passes 2097152: the count goes from 0 to 1 and one byte is
                    // sent.
                    const size_t windows = got / kWindow;
                    got += n;
                    for (size_t i = windows; i < got / kWindow; ++i)
                    {
                        size_t w = 0;
                        SSL_write_ex(ssl, "k", 1, &w);
                    }
                }
            }
            // OpenSSL's error queue belongs to the thread, and this thread serves one connection
            // after another, so entries left by this one would still be there for the next.
            ERR_clear_error();
            SSL_free(ssl);
            // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it
            // open.
            close(fd);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    // Written by the destructor's thread and read by Run, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------- OpenSSL client

struct OpenSslClient
{
    SSL_CTX* ctx = nullptr;
    uint16_t port;
    explicit OpenSslClient(uint16_t p) : port(p)
    {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, kCipher);
        // Mirrors the server's settings. The groups are left at the library's defaults, since the
        // server accepts P-384 alone and so decides the key exchange.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
    }
    ~OpenSslClient() { SSL_CTX_free(ctx); }

    // A connected socket and a finished handshake, or NULL.
    SSL* Connect(int* fd)
    {
        *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Set as on the server, so that small writes and handshake messages leave at once.
        setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(*fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return nullptr;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, *fd);
        if (SSL_connect(ssl) != 1)
        {
            SSL_free(ssl);
            return nullptr;
        }
        return ssl;
    }
    // Takes a null ssl, which Handshakes passes after a failed Connect, and then closes just the
    // descriptor. SSL_shutdown is called once: it sends the close notification without waiting for
    // the server's, which is enough to end the server's read loop.
    static void Close(SSL* ssl, int fd)
    {
        if (ssl)
        {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        close(fd);
    }

    double Bulk(size_t message)
    {
        int fd = -1;
        SSL* ssl = Connect(&fd);
        if (!ssl)
            return 0;
        const double rate = TimeBulk(
            message,
            [&](const unsigned char* bytes, size_t length)
            {
                size_t w = 0;
                // The socket blocks and partial writes are not enabled, so success means the whole
                // message was written.
                return SSL_write_ex(ssl, bytes, length, &w) == 1;
            },
            [&](size_t)
            {
                // The window's number is not needed: each answer is one byte, and reading exactly
                // one takes exactly one answer off the stream.
                unsigned char answer = 0;
                size_t n = 0;
                return SSL_read_ex(ssl, &answer, 1, &n) == 1;
            });
        Close(ssl, fd);
        return rate;
    }

    double Handshakes()
    {
        return TimeHandshakes(
            [&]
            {
                int fd = -1;
                SSL* ssl = Connect(&fd);
                Close(ssl, fd);
                return ssl != nullptr;
            });
    }
};

// ---------------------------------------------------------------- our client

// The TLS transport over TCP with the socket engine on its own thread, and
// a receiver that signals the connect result and the server's answer.
struct OurClient
{
    // Self() casts the receiver pointer of a callback straight back to OurClient, which works only
    // while this member sits at offset zero.
    QelTransportReceiver base; // first member
    QelTransportReceiverPlugIn table;
    // Guards connectResult and received, which the callbacks write and Connect and Bulk read;
    // changed is signalled after each write.
    std::mutex mutex;
    std::condition_variable changed;
    int connectResult = -1; // -1 pending, 0 failed, 1 connected
    size_t received = 0;

    QelSocketEngine engine;
    std::thread engineThread;
    std::atomic<bool> stop{false};
    QelTcpTransport tcp;
    QelCsTlsTransport tls;
    QelTransport* t = nullptr;
    QelTransportSocket* socket = nullptr;
    std::string remote;

    // Built from the bottom up: the engine and its thread, TCP on the engine, TLS on TCP, then a
    // socket of the TLS transport. The receiver is ready before the socket is started with it.
    explicit OurClient(uint16_t port) : remote("127.0.0.1:" + std::to_string(port))
    {
        QelTransportReceiverPlugInConstruct(&table, nullptr, ConnectComplete, nullptr, ProcessData,
                                            nullptr);
        QelTransportReceiverConstructBase(&base, &table);
        QelSocketEngineConstruct(&engine, QelMallocAllocatorGet());
        engineThread = std::thread(
            [this]
            {
                // The flag is looked at only between calls of the engine, so each call is given a
                // time limit instead of running on without end.
                while (!stop.load())
                    QelSocketEngineExecute(&engine, QelTimeGetCurrentMonotonicTime() + 50000000);
            });
        QelTcpTransportConstruct(&tcp, &engine, QelMallocAllocatorGet());
        QelCsTlsTransportConstruct(&tls, nullptr, QelTcpTransportGetTransport(&tcp), nullptr,
                                   QelMallocAllocatorGet());
        // Addresses and sockets are made from this interface, so connections go through TLS and
        // not directly over TCP.
        t = QelCsTlsTransportGetTransport(&tls);
        QelTransportAddress local;
        QelTransportAddressConstructDefault(&local, t);
        socket = QelTransportCreateSocket(t, &local);
        QelTransportAddressDestruct(&local);
        QelTransportSocketStart(socket, &base);
    }
    // Undoes the constructor from the top down, TLS before the TCP transport it was built on. The
    // engine thread keeps running until both transports are gone, and is joined before the engine
    // it executes is destructed. The receiver base goes last, since the socket was started with
    // it.
    ~OurClient()
    {
        QelTransportSocketStop(socket);
        QelTransportDestroySocket(t, socket);
        QelCsTlsTransportDestruct(&tls);
        QelTcpTransportDestruct(&tcp);
        stop = true;
        engineThread.join();
        QelSocketEngineDestruct(&engine);
        QelTransportReceiverDestructBase(&base);
    }

    static OurClient* Self(QelTransportReceiver* r) { return reinterpret_cast<OurClient*>(r); }
    static void ConnectComplete(QelTransportReceiver* r, QelTransportConnection*, void*,
                                bool success)
    {
        OurClient* self = Self(r);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Set for failure too, so that Connect wakes up at once instead of waiting out kPatience.
        self->connectResult = success ? 1 : 0;
        self->changed.notify_all();
    }
    static bool ProcessData(QelTransportReceiver* r, QelTransportConnection*, void*, const uint8_t*,
                            size_t length, uint8_t, const QelTransportPacketInfo*)
    {
        OurClient* self = Self(r);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Only the number of bytes matters: the server sends one per finished window, so the total
        // is the number of windows answered.
        self->received += length;
        self->changed.notify_all();
        return true;
    }

    QelTransportConnection* Connect()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Reset before the connection is created, as its callback may come before the create
            // call returns. A result or count left from the previous connection would otherwise be
            // taken for this one's.
            connectResult = -1;
            received = 0;
        }
        QelTransportAddress address;
        QelTransportAddressConstructFromString(&address, t, remote.c_str(), remote.size());
        QelString cipher;
        QelStringConstructCStrLen(&cipher, kCipher, std::strlen(kCipher), QelMallocAllocatorGet());
        QelCsTlsTransportAddressSetTlsCipherList(&address, &cipher);
        QelCsTlsTransportAddressSetTlsVersions(&address, 1);
        QelStringDestruct(&cipher);
        QelConnectionStatus status;
        QelTransportConnection* c =
            QelTransportSocketCreateConnection(socket, &address, nullptr, &status);
        QelTransportAddressDestruct(&address);
        if (!c)
            return nullptr;
        std::unique_lock<std::mutex> lock(mutex);
        // The create call may report a finished connection itself, and then there is nothing to
        // wait for. Otherwise either outcome ends the wait, and a timeout leaves connectResult at
        // -1, which the check below treats like a failure.
        if (status != QEL_CONNECTIONSTATUS_CONNECTED)
            changed.wait_for(lock, kPatience, [&] { return connectResult >= 0; });
        if (status != QEL_CONNECTIONSTATUS_CONNECTED && connectResult != 1)
        {
            // Both callbacks take this mutex and it is not recursive, so destroying the connection
            // while holding it could deadlock with one of them.
            lock.unlock();
            QelTransportSocketDestroyConnection(socket, c);
            return nullptr;
        }
        return c;
    }

    double Bulk(size_t message)
    {
        QelTransportConnection* c = Connect();
        if (!c)
            return 0;
        const double rate = TimeBulk(
            message,
            [&](const unsigned char* bytes, size_t length)
            { return QelTransportConnectionSend(c, bytes, length); },
            [&](size_t window)
            {
                std::unique_lock<std::mutex> lock(mutex);
                // received is a running total since Connect, so window 0 needs one byte and window
                // 15 needs sixteen. An answer that came before the wait began is counted as well.
                return changed.wait_for(lock, kPatience, [&] { return received > window; });
            });
        QelTransportSocketDestroyConnection(socket, c);
        return rate;
    }

    double Handshakes()
    {
        return TimeHandshakes(
            [&]
            {
                QelTransportConnection* c = Connect();
                if (c)
                    QelTransportSocketDestroyConnection(socket, c);
                // Only compared with null here; the connection is already destroyed.
                return c != nullptr;
            });
    }
};

// Works on a copy, so the caller's results keep their order. Needs at least one value, which
// main's minimum of one round provides. Seven values give the one at index 3; an even number gives
// the upper of the middle two, index 2 of four.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One row of the output: the same work for both clients, with one result per round for each.
struct Shape
{
    std::string name;
    const char* unit;
    std::function<double(OurClient&)> ours;
    std::function<double(OpenSslClient&)> theirs;
    std::vector<double> oursResults, theirsResults;
};

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 in atoi and is raised to one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    // mkdtemp writes the final name over the X's, so this must be a writable array. The path is
    // relative, which puts the directory in the working directory.
    char dir[] = "qel-tls-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string d = dir;
    // The -nodes option leaves the key unencrypted, so the server can load it without a
    // passphrase.
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "/CN=bench.example.com -keyout " +
        d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0)
        return 1;
    if (!QelCsTlsInitialize())
        return 1;
    int result = 0;
    {
        // Locals are destructed in reverse order, so the server outlives both clients and its
        // thread can finish. The enclosing block ends all three before the module is
        // uninitialised.
        Server server(d);
        OurClient ours(server.port());
        OpenSslClient theirs(server.port());

        std::vector<Shape> shapes;
        for (size_t message : {size_t(1024), size_t(16384), size_t(262144)})
            shapes.push_back({"bulk 32 MiB in " + std::to_string(message / 1024) + " KiB messages",
                              "MB/s",
                              [message](OurClient& c) { return c.Bulk(message); },
                              [message](OpenSslClient& c) { return c.Bulk(message); },
                              {},
                              {}});
        shapes.push_back({"full handshakes",
                          "per s",
                          [](OurClient& c) { return c.Handshakes(); },
                          [](OpenSslClient& c) { return c.Handshakes(); },
                          {},
                          {}});

        for (int round = 0; round < rounds; ++round)
        {
            for (Shape& s : shapes)
            {
                // With the default seven rounds our client leads in four and OpenSSL in three.
                if (round % 2 == 0)
                {
                    s.oursResults.push_back(s.ours(ours));
                    s.theirsResults.push_back(s.theirs(theirs));
                }
                else
                {
                    s.theirsResults.push_back(s.theirs(theirs));
                    s.oursResults.push_back(s.ours(ours));
                }
            }
        }
        std::printf("TLS 1.2 %s, ECDSA P-256 certificate, P-384 key exchange; %d rounds, "
                    "medians\n",
                    kCipher, rounds);
        std::printf("%-32s %14s %14s %8s\n", "shape", "TLS transport", "OpenSSL", "ratio");
        for (Shape& s : shapes)
        {
            const double a = Median(s.oursResults);
            const double b = Median(s.theirsResults);
            // Failed runs count as 0, so a zero median means that at least half of the rounds
            // failed: four of seven. The table is still printed, but the exit code is 1.
            if (a <= 0 || b <= 0)
                result = 1;
            // The ratio is printed as 0 when OpenSSL's median is 0, which avoids a division by
            // zero.
            std::printf("%-32s %9.1f %-5s %8.1f %-5s %7.2fx\n", s.name.c_str(), a, s.unit, b,
                        s.unit, b > 0 ? a / b : 0.0);
        }
    }
    QelCsTlsUninitialize();
    std::system(("rm -rf " + d).c_str());
    return result;
}
