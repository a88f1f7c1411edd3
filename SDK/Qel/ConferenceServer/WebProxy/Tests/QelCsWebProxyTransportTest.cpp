// The web-proxy transport inside a private network namespace: against a
// scripted fake proxy (answers one byte at a time, tunnel bytes in the same
// read as the answer, a Negotiate-only 407, an answer past 64 KiB), and
// against real proxies started on loopback with their own configuration:
// squid without authentication, with basic_ncsa_auth and with
// ntlm_fake_auth, and tinyproxy with BasicAuth. curl validates each proxy
// configuration first, as the reference client. Tunnels lead to a local
// echo server and, with TLS over the tunnel, to `openssl s_server`.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QelCsWebProxy.h"
#include "QelCsWebProxyTransport.h"
#include "SDK/Qel/ConferenceServer/ZeltoProxy/QelCsZeltoProxy.h"
#include "SDK/Qel/ConferenceServer/ZeltoProxy/QelCsZeltoProxyTcpTransport.h"
#include "SDK/Qel/ConferenceServer/Tls/QelCsTls.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ZeltoProxyRelay/ZeltoProxyRelay.h"

namespace
{

using qeltest::RecordingReceiver;
using qeltest::TestAddress;
using qeltest::WaitFor;

struct Str
{
    QelString s;
    explicit Str(const std::string& text)
    {
        QelStringConstructCStrLen(&s, text.data(), text.size(), QelMallocAllocatorGet());
    }
    ~Str() { QelStringDestruct(&s); }
};

// MSG_NOSIGNAL makes writing to a connection the peer has closed an ordinary failure, where
// SIGPIPE would end the test program. A partial send also counts as failure.
bool SendAll(int fd, const std::string& bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads one request (up to its blank line); empty when the peer closed.
std::string ReadRequest(int fd)
{
    std::string request;
    char c;
    // Read byte by byte so that nothing past the blank line is taken: tunnel data that follows
    // stays in the socket for Echo. The loop also ends when the peer closes or the read fails, and
    // what had arrived by then is returned.
    while (request.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
        request += c;
    return request;
}

// A proxy that answers each accepted connection with the script given.
class FakeProxy
{
  public:
    explicit FakeProxy(std::function<void(int fd)> script) : script_(std::move(script))
    {
        listener_ = qelpeer::ListenLoopback(&port_);
        // Started in the body and not as an initializer, because the loop uses fds_ and sessions_,
        // which are declared after thread_ and would not exist yet.
        thread_ = std::thread(
            [this]
            {
                for (;;)
                {
                    const int fd = accept(listener_, nullptr, nullptr);
                    if (fd < 0)
                        return;
                    // Without this the kernel may gather small writes, and an answer sent one byte
                    // at a time could reach the client in larger pieces.
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    fds_.push_back(fd);
                    sessions_.emplace_back([this, fd] { script_(fd); });
                }
            });
    }
    // The order matters. The accept thread is joined first, after which fds_ and sessions_ no
    // longer change and can be read without a lock. Shutting the connections down wakes scripts
    // blocked in recv, so their threads can be joined. The descriptors are closed last, since a
    // number closed earlier could be reused while a script still holds it.
    ~FakeProxy()
    {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
        for (std::thread& t : sessions_)
            t.join();
        for (int fd : fds_)
            close(fd);
        close(listener_);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    std::function<void(int)> script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::vector<int> fds_;
    std::vector<std::thread> sessions_;
};

// Echoes whatever comes after the answer.
void Echo(int fd)
{
    // Runs until the peer closes, a send fails or ~FakeProxy shuts the connection down.
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0)
        if (!SendAll(fd, std::string(buffer, static_cast<size_t>(n))))
            return;
}

// The web-proxy transport over TCP on an engine thread, with one started
// socket; optionally TLS over the tunnel.
struct Client
{
    // Declared first and so destroyed last: the proxy transport and the socket work on it, and
    // ~Client takes both down before the members go.
    qeltest::TcpOnEngine tcp;
    QelCsWebProxyTransport proxy;
    QelTransport* t = nullptr;
    QelTransportSocket* socket = nullptr;
    RecordingReceiver receiver;

    Client(const std::string& proxyAddress, const char* authInfo = nullptr, bool useTls = false,
           const QelString* caList = nullptr)
    {
        // Both strings end with the constructor, while connecting and authenticating happen later,
        // so the transport must not depend on them afterwards.
        Str address(proxyAddress);
        std::unique_ptr<Str> auth(authInfo ? new Str(authInfo) : nullptr);
        EXPECT_NE(nullptr, QelCsWebProxyTransportConstruct(
                               &proxy, nullptr, tcp.t, useTls, false, caList, &address.s,
                               auth ? &auth->s : nullptr, QelMallocAllocatorGet()));
        t = QelCsWebProxyTransportGetTransport(&proxy);
    }
    // A socket is stopped, then destroyed, then the transport goes. A test that layers another
    // transport on this one destroys the socket itself and sets it to null, because here it would
    // be handed to the wrong transport.
    ~Client()
    {
        if (socket)
        {
            QelTransportSocketStop(socket);
            QelTransportDestroySocket(t, socket);
        }
        QelCsWebProxyTransportDestruct(&proxy);
    }
    // Starts a socket of the transport (or of a transport layered on it).
    void Start(QelTransport* on)
    {
        TestAddress local(on);
        socket = QelTransportCreateSocket(on, local.get());
        ASSERT_NE(nullptr, socket);
        QelTransportSocketStart(socket, &receiver.base);
        // Remembered for Connect, which has to build addresses for the transport the socket
        // belongs to.
        t_ = on;
    }
    QelTransportConnection* Connect(const std::string& destination)
    {
        // Starts a socket on the proxy transport unless the test already started one, as the TLS
        // test does on the layered transport.
        if (!socket)
            Start(t);
        QelConnectionStatus status;
        TestAddress remote(t_ ? t_ : t, destination.c_str());
        return QelTransportSocketCreateConnection(socket, remote.get(), nullptr, &status);
    }
    bool WaitConnectResults(size_t n)
    {
        return receiver.WaitUntil([&] { return receiver.connectResults.size() >= n; },
                                  std::chrono::milliseconds(10000));
    }
    std::string Data(QelTransportConnection* c)
    {
        // The receiver is filled on the engine's thread, so the data is copied under its lock. An
        // unknown connection gives an empty string.
        std::lock_guard<std::mutex> lock(receiver.mutex);
        return receiver.data[c];
    }
    // Connects, sends the text and waits for it to come back through the tunnel.
    bool EchoThrough(const std::string& destination, const std::string& text)
    {
        // Taken before connecting, so that a second call waits for its own result: with one result
        // present it waits for two. back() is then this connection's, as long as no other is being
        // opened on the client.
        const size_t before = [&]
        {
            std::lock_guard<std::mutex> lock(receiver.mutex);
            return receiver.connectResults.size();
        }();
        QelTransportConnection* c = Connect(destination);
        if (!c)
            return false;
        const bool connected = WaitConnectResults(before + 1) && [&]
        {
            std::lock_guard<std::mutex> lock(receiver.mutex);
            return receiver.connectResults.back();
        }();
        // After a failed connect nothing is sent. The received data has to equal the text as a
        // whole, which may arrive in pieces.
        const bool echoed =
            connected && QelTransportConnectionSend(c, text.data(), text.size()) &&
            WaitFor([&] { return Data(c) == text; }, std::chrono::milliseconds(10000));
        QelTransportSocketDestroyConnection(socket, c);
        // A later connection may get the same address.
        std::lock_guard<std::mutex> lock(receiver.mutex);
        receiver.data.erase(c);
        return echoed;
    }

    QelTransport* t_ = nullptr;
};

// Our CONNECT requests, from the log.
std::vector<std::string> Requests(qeltest::LogCapture& log)
{
    // Matches by prefix and keeps the log's order. The list covers the whole life of the capture,
    // so tests with several connections compare counts or positions.
    std::vector<std::string> requests;
    for (const std::string& m : log.Messages())
        if (m.rfind("Sending connect request to proxy server: ", 0) == 0)
            requests.push_back(m);
    return requests;
}

class QelCsWebProxyTransportTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelCsWebProxyInitialize());
        ASSERT_TRUE(QelCsTlsInitialize());
    }
    void TearDown() override
    {
        QelCsTlsUninitialize();
        QelCsWebProxyUninitialize();
    }
};

TEST_F(QelCsWebProxyTransportTest, ConstructionAndAuthenticationInfo)
{
    qeltest::TcpOnEngine tcp;
    Str address("127.0.0.1:3128");
    // The first colon ends the user part, so a password may contain more of them. A backslash sets
    // off a domain when it comes before that colon; after it, it belongs to the password.
    struct
    {
        const char* info;
        bool ok;
        const char* domain;
        const char* user;
        const char* password;
    } cases[] = {
        {"user:pass", true, "", "user", "pass"},
        {"DOM\\user:pa:ss", true, "DOM", "user", "pa:ss"},
        {"user:pa\\ss", true, "", "user", "pa\\ss"},
        {"no colon", false, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases)
    {
        QelCsWebProxyTransport proxy;
        Str info(c.info);
        QelCsWebProxyTransport* t =
            QelCsWebProxyTransportConstruct(&proxy, nullptr, tcp.t, false, false, nullptr,
                                            &address.s, &info.s, QelMallocAllocatorGet());
        EXPECT_EQ(c.ok, t != nullptr) << c.info;
        if (!t)
            continue;
        EXPECT_TRUE(QelStringEqualCStr(&t->domain, c.domain)) << c.info;
        EXPECT_TRUE(QelStringEqualCStr(&t->user, c.user)) << c.info;
        EXPECT_TRUE(QelStringEqualCStr(&t->password, c.password)) << c.info;
        EXPECT_TRUE(t->basicAllowed && t->ntlmAllowed && !t->negotiateAllowed);
        EXPECT_EQ(0, t->rememberedScheme.load());
        EXPECT_STREQ("WebProxy", QelTransportGetName(QelCsWebProxyTransportGetTransport(t)));
        QelCsWebProxyTransportDestruct(t);
    }
    QelCsWebProxyTransport proxy;
    Str empty("");
    ASSERT_NE(nullptr,
              QelCsWebProxyTransportConstruct(&proxy, "TCP", tcp.t, false, false, nullptr,
                                              &address.s, &empty.s, QelMallocAllocatorGet()));
    // Without info there is no scheme to find out: the remembered one is 1 from the start, where
    // it was 0 above, and no scheme that needs credentials is allowed.
    EXPECT_FALSE(proxy.basicAllowed || proxy.ntlmAllowed || proxy.negotiateAllowed);
    EXPECT_EQ(1, proxy.rememberedScheme.load());
    QelCsWebProxyTransportDestruct(&proxy);
}

TEST_F(QelCsWebProxyTransportTest, ScriptedAnswers)
{
    if (!qeltest::InNetworkNamespace())
        return;
    // Byte by byte, then the tunnel echoes; data sent before the answer
    // follows it.
    {
        FakeProxy proxy(
            [](int fd)
            {
                ReadRequest(fd);
                // The answer is 39 bytes with at least a millisecond after each, which leaves the
                // two sends below time to happen before the tunnel opens.
                for (char c : std::string("HTTP/1.0 200 Connection established\r\n\r\n"))
                {
                    SendAll(fd, std::string(1, c));
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                Echo(fd);
            });
        // Made after the fake proxy and so destroyed before it; the connection is gone when the
        // scripts are ended.
        Client client(proxy.Address());
        QelTransportConnection* c = client.Connect("10.9.8.7:443");
        ASSERT_NE(nullptr, c);
        // Accepted although the proxy has not answered yet. Both kinds of send have to keep their
        // common order, so the echo must come back as "early,later".
        ASSERT_TRUE(QelTransportConnectionSend(c, "early,", 6));
        char late[] = "later";
        struct iovec list[1] = {{late, 5}};
        ASSERT_TRUE(QelTransportConnectionSendMsg(c, list, 1));
        ASSERT_TRUE(client.WaitConnectResults(1));
        EXPECT_EQ(std::vector<bool>{true}, client.receiver.connectResults);
        EXPECT_TRUE(WaitFor([&] { return client.Data(c) == "early,later"; })) << client.Data(c);
        QelTransportSocketDestroyConnection(client.socket, c);
    }
    // Tunnel bytes in the same read as the answer reach the user after
    // ConnectComplete(true).
    {
        FakeProxy proxy(
            [](int fd)
            {
                ReadRequest(fd);
                SendAll(fd, "HTTP/1.1 200 OK\r\nX: y\r\n\r\nFIRST BYTES");
                Echo(fd);
            });
        Client client(proxy.Address());
        // Written on the engine's thread and read here. It holds how many connect results were
        // known when data came: 1 shows that ConnectComplete was first, 0 would show that the
        // tunnel bytes overtook it.
        std::atomic<size_t> resultsAtData{0};
        client.receiver.onData = [&](QelTransportConnection*)
        {
            std::lock_guard<std::mutex> lock(client.receiver.mutex);
            resultsAtData = client.receiver.connectResults.size();
        };
        QelTransportConnection* c = client.Connect("10.9.8.7:443");
        ASSERT_TRUE(WaitFor([&] { return client.Data(c) == "FIRST BYTES"; }));
        EXPECT_EQ(1u, resultsAtData.load());
        QelTransportSocketDestroyConnection(client.socket, c);
    }
    // Answers that fail the connection.
    const struct
    {
        // logged is a text the transport has to write for that failure. It is compared letter by
        // letter, so "saftey" has to stay as the transport spells it. The 70,000 byte case never
        // ends its status line and is stopped by the 65,536 limit.
        const char* what;
        std::string answer;
        const char* logged;
    } failures[] = {
        {"Negotiate only", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\n\r\n",
         "Skipping unsupported authentication scheme: Proxy-Authenticate: Negotiate"},
        {"NTLM without authentication info",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n",
         "Supported Proxy-Authenticate field not found in 407 response."},
        {"past 64 KiB", "HTTP/1.1 200 " + std::string(70000, 'x'), "saftey limit reached"},
        {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", "Unexpected response: HTTP/1.1 403 Forbidden"},
    };
    for (const auto& f : failures)
    {
        // A new capture per row, so a message from an earlier failure cannot satisfy a later
        // check.
        qeltest::LogCapture log("QelCsWebProxy", {QEL_LOG_LEVEL_INFO, QEL_LOG_LEVEL_WARNING});
        FakeProxy proxy(
            [&](int fd)
            {
                ReadRequest(fd);
                SendAll(fd, f.answer);
                ReadRequest(fd);
            });
        Client client(proxy.Address());
        QelTransportConnection* c = client.Connect("10.9.8.7:443");
        ASSERT_TRUE(client.WaitConnectResults(1)) << f.what;
        EXPECT_EQ(std::vector<bool>{false}, client.receiver.connectResults) << f.what;
        EXPECT_TRUE(log.Contains(f.logged)) << f.what;
        // A failed connection remains an object of the user's: it reports closed, refuses data and
        // still has to be destroyed.
        EXPECT_EQ(QEL_CONNECTIONSTATUS_CLOSED, QelTransportConnectionGetStatus(c));
        EXPECT_FALSE(QelTransportConnectionSend(c, "x", 1));
        QelTransportSocketDestroyConnection(client.socket, c);
    }
}

TEST_F(QelCsWebProxyTransportTest, TlsToTheProxy)
{
    if (!qeltest::InNetworkNamespace())
        return;
    // The fake proxy speaks plain text; socat stands in front of it, ends the TLS and forwards the
    // bytes.
    FakeProxy proxy(
        [](int fd)
        {
            ReadRequest(fd);
            SendAll(fd, "HTTP/1.0 200 Connection established\r\n\r\n");
            Echo(fd);
        });
    char dir[] = "/tmp/qel-webproxy-tls-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string base = dir;
    // Self-signed, so the same file serves as the certificate and as its own authority. It names
    // localhost and no address.
    qeltest::Run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -addext "
                 "subjectAltName=DNS:localhost -keyout " +
                 base + "/proxy.key -out " + base + "/proxy.pem");
    uint16_t tlsPort = 0;
    // Listening and closing at once finds a free port number for socat to bind.
    close(qelpeer::ListenLoopback(&tlsPort));
    // fork keeps socat listening after the first connection, as both rounds below need it.
    // verify=0 means no certificate is asked of the client.
    const pid_t socat = qeltest::Spawn({"socat",
                                        "OPENSSL-LISTEN:" + std::to_string(tlsPort) +
                                            ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + base +
                                            "/proxy.pem,key=" + base + "/proxy.key",
                                        "TCP:" + proxy.Address()});
    // The process starts in its own time; connecting before the port is listening would be
    // refused.
    ASSERT_TRUE(WaitFor(
        [&] {
            return qeltest::Shell("ss -ltn").find(":" + std::to_string(tlsPort)) !=
                   std::string::npos;
        },
        std::chrono::milliseconds(10000)));
    Str caList(base + "/proxy.pem");
    for (const bool withCa : {false, true})
    {
        // With the authority list the proxy is verified, by its name.
        Client client((withCa ? "localhost:" : "127.0.0.1:") + std::to_string(tlsPort), nullptr,
                      true, withCa ? &caList.s : nullptr);
        EXPECT_TRUE(client.EchoThrough("10.9.8.7:443", "over tls to the proxy")) << withCa;
    }
    qeltest::Stop(socat);
    qeltest::Run("rm -rf " + base);
}

// Both proxy transports accept connections on their inner socket as plain
// stream connections without any proxy exchange.
TEST_F(QelCsWebProxyTransportTest, IncomingConnectionsPassThroughOnBothProxyTransports)
{
    if (!qeltest::InNetworkNamespace())
        return;
    ASSERT_TRUE(QelCsZeltoProxyInitialize());
    for (const bool relay : {false, true})
    {
        qeltest::TcpOnEngine tcp;
        // Needed for construction; this test opens no outgoing connection.
        Str address("127.0.0.1:9");
        QelCsWebProxyTransport web;
        QelCsZeltoProxyTcpTransport zelto;
        // One of the two transports is constructed in each round; the branch at the end has to
        // destruct that same one.
        QelTransport* t =
            relay ? QelCsZeltoProxyTcpTransportGetTransport(QelCsZeltoProxyTcpTransportConstruct(
                        &zelto, nullptr, tcp.t, false, false, nullptr, &address.s,
                        QelMallocAllocatorGet()))
                  : QelCsWebProxyTransportGetTransport(QelCsWebProxyTransportConstruct(
                        &web, nullptr, tcp.t, false, false, nullptr, &address.s, nullptr,
                        QelMallocAllocatorGet()));
        ASSERT_NE(nullptr, t);
        uint16_t port = 0;
        close(qelpeer::ListenLoopback(&port));
        {
            RecordingReceiver receiver;
            TestAddress local(t, ("127.0.0.1:" + std::to_string(port)).c_str());
            QelTransportSocket* server = QelTransportCreateSocket(t, local.get());
            ASSERT_NE(nullptr, server);
            QelTransportSocketStart(server, &receiver.base);
            // A plain kernel socket: no CONNECT request is sent, and the bytes have to pass as
            // they are.
            const int client = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to))) << relay;
            ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.accepted.size() == 1; }));
            QelTransportConnection* c = receiver.accepted[0];
            // Open from the moment it is accepted; an outgoing one would wait for the proxy's 200.
            EXPECT_EQ(QEL_CONNECTIONSTATUS_CONNECTED, QelTransportConnectionGetStatus(c));
            ASSERT_TRUE(SendAll(client, "raw"));
            EXPECT_TRUE(receiver.WaitUntil([&] { return receiver.data[c] == "raw"; })) << relay;
            ASSERT_TRUE(QelTransportConnectionSend(c, "back", 4));
            // A reply that never comes fails the test after 5 seconds, where a recv without a
            // limit would hang it. MSG_WAITALL collects the 4 bytes even when they arrive in
            // pieces.
            timeval limit = {5, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            char buffer[4];
            EXPECT_EQ(4, recv(client, buffer, sizeof(buffer), MSG_WAITALL)) << relay;
            EXPECT_EQ("back", std::string(buffer, 4)) << relay;
            close(client);
            ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.closed.size() == 1; })) << relay;
            QelTransportSocketDestroyConnection(server, c);
            QelTransportSocketStop(server);
            QelTransportDestroySocket(t, server);
        }
        if (relay)
            QelCsZeltoProxyTcpTransportDestruct(&zelto);
        else
            QelCsWebProxyTransportDestruct(&web);
    }
    QelCsZeltoProxyUninitialize();
}

// A proxy program run in the foreground with a configuration in a
// temporary folder; stopped (and the folder removed) at the end.
class ProxyProgram
{
  public:
    ProxyProgram()
    {
        char dir[] = "/tmp/qel-webproxy-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
        // mkdtemp makes the folder for its owner alone, but squid switches to the user proxy and
        // tinyproxy to nobody, and both write logs here.
        qeltest::Run("chmod 777 " + dir_);
        close(qelpeer::ListenLoopback(&port_));
    }
    ~ProxyProgram()
    {
        qeltest::Stop(pid_);
        qeltest::Run("rm -rf " + dir_);
    }
    void Write(const std::string& name, const std::string& text)
    {
        // The stream is a temporary, so the file is closed and complete when the statement ends,
        // before the program reads it.
        std::ofstream(dir_ + "/" + name) << text;
    }
    void Start(const std::vector<std::string>& argv)
    {
        // The callers' options keep the program in the foreground (-N, -d), so this pid is the
        // proxy itself and Stop reaches it. When the port does not open in 20 seconds the logs are
        // shown.
        pid_ = qeltest::Spawn(argv);
        ASSERT_TRUE(WaitFor(
            [&]
            {
                return qeltest::Shell("ss -ltn 2>/dev/null")
                           .find("127.0.0.1:" + std::to_string(port_)) != std::string::npos;
            },
            std::chrono::milliseconds(20000)))
            << qeltest::Shell("cat " + dir_ + "/*.log 2>&1");
    }
    // Squid with the authentication lines given (none: no authentication).
    void StartSquid(const std::string& auth)
    {
        // Squid takes the first http_access line that matches, so the final deny catches what the
        // line before did not allow. The auth lines come ahead of the proxy_auth rule because
        // squid refuses such a rule with no scheme configured. shutdown_lifetime 0 lets it stop at
        // once.
        Write("squid.conf",
              "http_port 127.0.0.1:" + std::to_string(port_) +
                  "\n"
                  "pid_filename " +
                  dir_ +
                  "/squid.pid\n"
                  "cache_log " +
                  dir_ +
                  "/cache.log\n"
                  "access_log stdio:" +
                  dir_ +
                  "/access.log\n"
                  "coredump_dir " +
                  dir_ +
                  "\n"
                  "cache deny all\n"
                  "dns_nameservers 127.0.0.1\n"
                  "shutdown_lifetime 0 seconds\n"
                  "cache_effective_user proxy\n" +
                  auth +
                  (auth.empty() ? "http_access allow localhost\n"
                                : "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n") +
                  "http_access deny all\n");
        Start({"squid", "-N", "-f", dir_ + "/squid.conf"});
    }
    void StartTinyproxy(const std::string& user, const std::string& password)
    {
        Write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                    "\nListen 127.0.0.1\nTimeout 60\nUser nobody\nGroup nogroup\n"
                                    "LogFile \"" +
                                    dir_ + "/tinyproxy.log\"\nBasicAuth " + user + " " + password +
                                    "\n");
        Start({"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"});
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& Dir() const { return dir_; }

    // curl's CONNECT through the proxy: the proxy's status code.
    std::string CurlConnect(const std::string& destination, const std::string& options)
    {
        // -p makes curl tunnel even for an http address. The status of the CONNECT is printed
        // whatever the far end says, so an echo server will do as destination. options passes
        // through the shell and needs its quoting.
        return qeltest::Shell("curl -s -p -x http://" + Address() + " " + options +
                              " -o /dev/null -m 10 -w '%{http_connect}' http://" + destination +
                              "/ 2>/dev/null");
    }

  private:
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(QelCsWebProxyTransportTest, SquidWithoutAuthenticationToEchoAndTls)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qelpeer::EchoServer echo;
    ProxyProgram squid;
    squid.StartSquid("");
    ASSERT_EQ("200", squid.CurlConnect(echo.Address(), ""));
    qeltest::LogCapture log("QelCsWebProxy", {QEL_LOG_LEVEL_INFO});
    Client client(squid.Address());
    EXPECT_TRUE(client.EchoThrough(echo.Address(), "through squid"));
    ASSERT_EQ(1u, Requests(log).size());
    // The request is compared byte for byte: without authentication info there is no
    // Proxy-Authorization line.
    EXPECT_EQ("Sending connect request to proxy server: CONNECT " + echo.Address() +
                  " HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n",
              Requests(log)[0]);

    // TLS over the tunnel to `openssl s_server -rev`.
    qeltest::Run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " +
                 squid.Dir() + "/server.key -out " + squid.Dir() + "/server.pem");
    uint16_t tlsPort = 0;
    close(qelpeer::ListenLoopback(&tlsPort));
    // exec replaces the shell, so the pid returned is that of openssl and Stop ends the server.
    // -rev sends each line back reversed, so the text below needs its newline.
    const pid_t server = qeltest::Spawn(
        {"sh", "-c",
         "exec openssl s_server -quiet -rev -accept 127.0.0.1:" + std::to_string(tlsPort) +
             " -cert " + squid.Dir() + "/server.pem -key " + squid.Dir() +
             "/server.key >/dev/null 2>&1"});
    ASSERT_TRUE(WaitFor(
        [&] {
            return qeltest::Shell("ss -ltn").find(":" + std::to_string(tlsPort)) !=
                   std::string::npos;
        },
        std::chrono::milliseconds(10000)));
    {
        // TLS runs as a second transport on top of the proxy transport: overTls.t is its inner
        // transport, and the socket is started on the outer one.
        Client overTls(squid.Address());
        QelCsTlsTransport tls;
        ASSERT_NE(nullptr, QelCsTlsTransportConstruct(&tls, nullptr, overTls.t, nullptr,
                                                      QelMallocAllocatorGet()));
        overTls.Start(QelCsTlsTransportGetTransport(&tls));
        QelTransportConnection* c = overTls.Connect("127.0.0.1:" + std::to_string(tlsPort));
        ASSERT_NE(nullptr, c);
        ASSERT_TRUE(overTls.WaitConnectResults(1));
        EXPECT_EQ(std::vector<bool>{true}, overTls.receiver.connectResults);
        ASSERT_TRUE(QelTransportConnectionSend(c, "tunnel\n", 7));
        EXPECT_TRUE(WaitFor([&] { return overTls.Data(c) == "lennut\n"; },
                            std::chrono::milliseconds(10000)))
            << overTls.Data(c);
        QelTransportSocketDestroyConnection(overTls.socket, c);
        // The socket belongs to the TLS transport and has to go before it. The null tells ~Client
        // that no socket is left to stop, and the proxy transport underneath is destructed after
        // that.
        QelTransportSocketStop(overTls.socket);
        QelTransportDestroySocket(QelCsTlsTransportGetTransport(&tls), overTls.socket);
        overTls.socket = nullptr;
        QelCsTlsTransportDestruct(&tls);
    }
    qeltest::Stop(server);
}

TEST_F(QelCsWebProxyTransportTest, SquidBasicAuthentication)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qelpeer::EchoServer echo;
    ProxyProgram squid;
    squid.Write("passwd", "alice:" + qeltest::Shell("openssl passwd -apr1 s3cret"));
    squid.StartSquid("auth_param basic program /usr/lib/squid/basic_ncsa_auth " + squid.Dir() +
                     "/passwd\nauth_param basic realm qel\n");
    ASSERT_EQ("200", squid.CurlConnect(echo.Address(), "--proxy-user alice:s3cret"));
    ASSERT_EQ("407", squid.CurlConnect(echo.Address(), "--proxy-user alice:wrong"));

    // One capture covers both clients, so the requests of the first are still in the list when the
    // second is counted.
    qeltest::LogCapture log("QelCsWebProxy", {QEL_LOG_LEVEL_INFO});
    {
        // Wrong credentials: the plain request, the Basic one, then failure.
        Client client(squid.Address(), "alice:wrong");
        QelTransportConnection* c = client.Connect(echo.Address());
        ASSERT_TRUE(client.WaitConnectResults(1));
        EXPECT_EQ(std::vector<bool>{false}, client.receiver.connectResults);
        // ConnectComplete(false) has arrived; the pause gives a third request, which must not
        // come, time to appear in the log.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<std::string> requests = Requests(log);
        // Basic has already been tried when the second 407 arrives, so there is no third attempt.
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ(std::string::npos, requests[0].find("Proxy-Authorization"));
        // "alice:wrong" in base64.
        EXPECT_NE(std::string::npos,
                  requests[1].find("Proxy-Authorization: Basic YWxpY2U6d3Jvbmc=\r\n\r\n"));
        QelTransportSocketDestroyConnection(client.socket, c);
    }
    {
        // A new transport remembers nothing, so "basic one" takes two requests again, a plain one
        // and a Basic one. That makes 4 in the log, and "basic two" adds a single one, the 5th.
        Client client(squid.Address(), "alice:s3cret");
        EXPECT_TRUE(client.EchoThrough(echo.Address(), "basic one"));
        const size_t before = Requests(log).size();
        // The next connection starts with the scheme that worked.
        EXPECT_TRUE(client.EchoThrough(echo.Address(), "basic two"));
        const std::vector<std::string> requests = Requests(log);
        ASSERT_EQ(before + 1, requests.size());
        EXPECT_NE(std::string::npos, requests.back().find("Proxy-Authorization: Basic "));
    }
}

TEST_F(QelCsWebProxyTransportTest, SquidNtlmAuthentication)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qelpeer::EchoServer echo;
    ProxyProgram squid;
    // This helper accepts users without checking passwords, so the test covers the exchange; the
    // response values are covered by the known answers in the NTLM tests.
    squid.StartSquid("auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
                     "auth_param ntlm children 2\n");
    // Four backslashes here are two for the shell, which passes one on to curl.
    ASSERT_EQ("200", squid.CurlConnect(echo.Address(), "--proxy-ntlm --proxy-user DOM\\\\bob:pw"));

    qeltest::LogCapture log("QelCsWebProxy", {QEL_LOG_LEVEL_INFO});
    Client client(squid.Address(), "DOM\\bob:pw");
    EXPECT_TRUE(client.EchoThrough(echo.Address(), "ntlm tunnel"));
    // Plain request, 407, a fresh connection with NEGOTIATE, 407 with the
    // challenge, AUTHENTICATE on that same connection, 200.
    std::vector<std::string> requests = Requests(log);
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(std::string::npos, requests[0].find("Proxy-Authorization"));
    // The 16 characters encode 12 bytes, the signature and the type: the ending AABAAAA is type 1,
    // AADAAAA is type 3. As 12 is a multiple of 3, what follows does not change them.
    EXPECT_NE(std::string::npos, requests[1].find("Proxy-Authorization: NTLM TlRMTVNTUAABAAAA"));
    EXPECT_NE(std::string::npos, requests[2].find("Proxy-Authorization: NTLM TlRMTVNTUAADAAAA"));
    EXPECT_TRUE(log.Contains("responding to NTLM or Negotiate challenge response"));
    // The next connection starts with NTLM.
    EXPECT_TRUE(client.EchoThrough(echo.Address(), "again"));
    requests = Requests(log);
    // 3 + 2: the plain request is left out, but the NTLM exchange itself has to be repeated for
    // the new connection.
    ASSERT_EQ(5u, requests.size());
    EXPECT_NE(std::string::npos, requests[3].find("Proxy-Authorization: NTLM TlRMTVNTUAABAAAA"));
}

TEST_F(QelCsWebProxyTransportTest, TinyproxyBasicAuthentication)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qelpeer::EchoServer echo;
    ProxyProgram tinyproxy;
    tinyproxy.StartTinyproxy("carol", "pa55");
    ASSERT_EQ("200", tinyproxy.CurlConnect(echo.Address(), "--proxy-user carol:pa55"));
    Client client(tinyproxy.Address(), "carol:pa55");
    EXPECT_TRUE(client.EchoThrough(echo.Address(), "through tinyproxy"));
    // A second transport with its own credentials and no remembered scheme. The connect has to
    // fail, and EchoThrough then returns false without sending "x".
    Client wrong(tinyproxy.Address(), "carol:nope");
    EXPECT_FALSE(wrong.EchoThrough(echo.Address(), "x"));
}

} // namespace
