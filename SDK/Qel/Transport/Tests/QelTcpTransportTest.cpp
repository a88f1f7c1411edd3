// The TCP transport on loopback inside a private network namespace: echo
// through socat, accepting and refusing, a refused connect, the local
// address cases, graceful destruction (lingering until the peer closes, the
// 10 s rule on the manual clock, inside ProcessData, from another thread),
// spurious readiness, the engine choice and the port-range wrap.
#include "QelTcpTransport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QelSocketEngineTestSupport.h"
#include "QelSocketPollerTesting.h"
#include "QelTransportReceiverTestSupport.h"
#include "QelTransportTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"

namespace
{

using qeltest::EngineRunner;
using qeltest::Latch;
using qeltest::RecordingReceiver;
using Tcp = qeltest::TcpOnEngine;
using Address = qeltest::TestAddress;

class QelTcpTransportTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelTransportInitialize()); }
    void TearDown() override
    {
        QelTimeClearManualMonotonicTimeForTesting();
        QelTransportUninitialize();
    }
};

// A plain listening socket on 127.0.0.1 (the peer the tests control).
struct RawServer
{
    QelSocket server;
    uint16_t port = 0;
    explicit RawServer(int receiveBuffer = 0)
    {
        QelSocketAddress local;
        QelSocketAddressConstructCStr(&local, "127.0.0.1:0");
        QelSocketConstruct(&server, QEL_IPADDRESSFAMILY_IPV4, SOCK_STREAM, 0);
        if (receiveBuffer)
            setsockopt(server.handle, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        EXPECT_EQ(QEL_SOCKETSTATUS_OK, QelSocketBind(&server, &local));
        EXPECT_EQ(QEL_SOCKETSTATUS_OK, QelSocketListen(&server, 8));
        QelSocketAddress bound;
        QelSocketGetLocalAddr(&server, &bound);
        port = QelSocketAddressGetPort(&bound);
    }
    ~RawServer() { QelSocketDestruct(&server); }
    int Accept()
    {
        QelSocket s;
        QelSocketAddress peer;
        QelSocketStatus status;
        return QelSocketConstructAccept(&s, &server, &peer, &status) ? s.handle : -1;
    }
    std::string Text() const { return "127.0.0.1:" + std::to_string(port); }
};

std::string Pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(i * 31 + i / 977);
    return s;
}

std::string ReadToEnd(int fd)
{
    std::string data;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        data.append(buffer, static_cast<size_t>(n));
    return data;
}

// Connects an active-only socket of the transport to the text's address.
QelTransportConnection* Connect(Tcp& tcp, QelTransportSocket* socket, const std::string& to,
                                RecordingReceiver* receiver, QelConnectionStatus* status)
{
    Address remote(tcp.t, to.c_str());
    return QelTransportSocketCreateConnection(socket, remote.get(), receiver, status);
}

// An active-only socket of the transport connected to a plain peer that
// reads only when the test says so.
struct ClientOfRawPeer
{
    Tcp tcp;
    RawServer peer{65536};
    Address any{tcp.t};
    QelTransportSocket* socket;
    RecordingReceiver receiver;
    QelTransportConnection* c = nullptr;
    int fd = -1;
    ClientOfRawPeer()
    {
        socket = QelTransportCreateSocket(tcp.t, any.get());
        QelTransportSocketStart(socket, &receiver.base);
        QelConnectionStatus status;
        c = Connect(tcp, socket, peer.Text(), &receiver, &status);
        fd = peer.Accept();
        EXPECT_TRUE(receiver.WaitUntil([&] { return receiver.connectResults.size() == 1; }));
    }
    ~ClientOfRawPeer()
    {
        if (fd >= 0)
            close(fd);
        QelTransportDestroySocket(tcp.t, socket);
    }
    bool Ready() const { return c && fd >= 0; }
};

TEST_F(QelTcpTransportTest, EchoThroughSocat)
{
    if (!qeltest::InNetworkNamespace())
        return;
    pid_t socat =
        qeltest::Spawn({"socat", "TCP-LISTEN:7007,bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"});
    ASSERT_TRUE(qeltest::WaitFor(
        []
        { return qeltest::Shell("ss -Htln 'sport = :7007'").find("7007") != std::string::npos; }));
    Tcp tcp;
    EXPECT_STREQ("TCP", QelTransportGetName(tcp.t));
    EXPECT_TRUE(QelTransportIsReliable(tcp.t));
    EXPECT_FALSE(QelTransportIsConnectionless(tcp.t));
    EXPECT_FALSE(QelTransportIsFramed(tcp.t));
    Address any(tcp.t);
    QelTransportSocket* socket = QelTransportCreateSocket(tcp.t, any.get());
    ASSERT_NE(nullptr, socket);
    RecordingReceiver receiver;
    QelTransportSocketStart(socket, &receiver.base);
    QelConnectionStatus status = -1;
    QelTransportConnection* c = Connect(tcp, socket, "127.0.0.1:7007", &receiver, &status);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(QEL_CONNECTIONSTATUS_INPROGRESS, status);
    ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.connectResults.size() == 1; }));
    EXPECT_TRUE(receiver.connectResults[0]);
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CONNECTED, QelTransportConnectionGetStatus(c));
    char text[QEL_SOCKETADDRESS_STRING_SIZE];
    QelTransportConnectionGetRemoteAddressStr(c, text, sizeof(text));
    EXPECT_STREQ("127.0.0.1:7007", text);

    // Sends from the caller and pieces arriving in 1024-byte reads.
    const std::string data = Pattern(300000);
    for (size_t at = 0; at < data.size(); at += 7000)
    {
        std::string piece = data.substr(at, 7000);
        struct iovec parts[] = {{piece.data(), piece.size() / 2},
                                {piece.data() + piece.size() / 2, piece.size() - piece.size() / 2}};
        ASSERT_TRUE(QelTransportConnectionSendMsg(c, parts, 2));
    }
    ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.data[c].size() >= data.size(); }));
    EXPECT_EQ(data, receiver.data[c]);

    // Shutting down ends cat, whose end closes the connection.
    QelTransportConnectionShutDown(c);
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CLOSED, QelTransportConnectionGetStatus(c));
    EXPECT_FALSE(QelTransportConnectionSend(c, "x", 1));
    ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.closed.size() == 1; }));
    QelTransportSocketDestroyConnection(socket, c);
    // Nothing to wait for once the closing read has finished: freed.
    EXPECT_TRUE(qeltest::WaitFor([&] { return tcp.Lingering() == 0; }));
    QelTransportSocketStop(socket);
    QelTransportDestroySocket(tcp.t, socket);
    qeltest::Stop(socat);
}

TEST_F(QelTcpTransportTest, AcceptedAndRefusedConnections)
{
    if (!qeltest::InNetworkNamespace())
        return;
    Tcp tcp;
    Address local(tcp.t, "127.0.0.1:0");
    QelTransportSocket* server = QelTransportCreateSocket(tcp.t, local.get());
    ASSERT_NE(nullptr, server);
    RecordingReceiver receiver;
    QelTransportSocketStart(server, &receiver.base);
    Address bound(tcp.t);
    ASSERT_TRUE(QelTransportSocketGetLocalAddress(server, bound.get()));
    const uint16_t port = QelSocketAddressGetPort(QelTransportAddressGetAddress(bound.get()));
    ASSERT_NE(0, port);
    QelSocketAddress target;
    QelSocketAddressConstructCStr(&target, ("127.0.0.1:" + std::to_string(port)).c_str());

    // Accepted: data flows both ways.
    QelSocket client;
    ASSERT_NE(nullptr, QelSocketConstructTcpClientAny(&client, QEL_IPADDRESSFAMILY_IPV4));
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketConnect(&client, &target));
    ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.accepted.size() == 1; }));
    QelTransportConnection* c = receiver.accepted[0];
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CONNECTED, QelTransportConnectionGetStatus(c));
    ASSERT_EQ(5, write(client.handle, "hello", 5));
    ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.data[c] == "hello"; }));
    ASSERT_TRUE(QelTransportConnectionSend(c, "world", 5));
    char buffer[8];
    ASSERT_EQ(5, read(client.handle, buffer, sizeof(buffer)));
    EXPECT_EQ("world", std::string(buffer, 5));
    Address peer(tcp.t);
    ASSERT_TRUE(QelTransportConnectionGetRemoteAddress(c, peer.get()));
    Address mine(tcp.t);
    ASSERT_TRUE(QelTransportConnectionGetLocalAddress(c, mine.get()));
    EXPECT_EQ(port, QelSocketAddressGetPort(QelTransportAddressGetAddress(mine.get())));

    // The client closes: ConnectionClosed, then destroying frees at once.
    QelSocketDestruct(&client);
    ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.closed.size() == 1; }));
    QelTransportSocketDestroyConnection(server, c);
    EXPECT_TRUE(qeltest::WaitFor([&] { return tcp.Lingering() == 0; }));

    // Refused (NewConnection gives NULL): closed at once.
    receiver.onNew = [](QelTransportConnection*) -> void* { return nullptr; };
    ASSERT_NE(nullptr, QelSocketConstructTcpClientAny(&client, QEL_IPADDRESSFAMILY_IPV4));
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketConnect(&client, &target));
    EXPECT_EQ("", ReadToEnd(client.handle));
    QelSocketDestruct(&client);
    EXPECT_EQ(1u, receiver.accepted.size());

    QelTransportSocketStop(server);
    QelTransportDestroySocket(tcp.t, server);
}

TEST_F(QelTcpTransportTest, AConnectToAClosedPortCompletesWithFailure)
{
    if (!qeltest::InNetworkNamespace())
        return;
    Tcp tcp;
    uint16_t closedPort;
    {
        RawServer gone;
        closedPort = gone.port;
    }
    Address any(tcp.t);
    QelTransportSocket* socket = QelTransportCreateSocket(tcp.t, any.get());
    RecordingReceiver receiver;
    QelTransportSocketStart(socket, &receiver.base);
    QelConnectionStatus status = -1;
    QelTransportConnection* c =
        Connect(tcp, socket, "127.0.0.1:" + std::to_string(closedPort), &receiver, &status);
    ASSERT_NE(nullptr, c);
    ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.connectResults.size() == 1; }));
    EXPECT_FALSE(receiver.connectResults[0]);
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CLOSED, QelTransportConnectionGetStatus(c));
    EXPECT_FALSE(QelTransportConnectionSend(c, "x", 1));
    QelTransportSocketDestroyConnection(socket, c);
    EXPECT_EQ(0u, tcp.Lingering());
    // A remote address without socket address gives no connection.
    Address none(tcp.t);
    EXPECT_EQ(nullptr, QelTransportSocketCreateConnection(socket, none.get(), nullptr, &status));
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CLOSED, status);
    QelTransportDestroySocket(tcp.t, socket);
}

TEST_F(QelTcpTransportTest, LocalAddressCases)
{
    if (!qeltest::InNetworkNamespace())
        return;
    Tcp tcp;
    const struct
    {
        const char* address;                    // NULL: no socket address
        QelTransportAddressConnectionMode mode; // 0: none
        bool listening;
    } cases[] = {
        {nullptr, 0, false},
        {"127.0.0.1:0", QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active, false},
        {"127.0.0.1:0", 0, true},
        {"127.0.0.1:0", QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive, true},
        {"[::1]:0", QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_SimultaneousOpen, true},
    };
    Address v4(tcp.t, "127.0.0.1:1");
    Address v6(tcp.t, "[::1]:1");
    for (const auto& c : cases)
    {
        Address address(tcp.t);
        if (c.address)
        {
            QelSocketAddress sa;
            QelSocketAddressConstructCStr(&sa, c.address);
            QelTransportAddressSetAddress(address.get(), &sa);
        }
        if (c.mode)
            QelTransportAddressSetConnectionMode(address.get(), c.mode);
        QelTransportSocket* socket = QelTransportCreateSocket(tcp.t, address.get());
        ASSERT_NE(nullptr, socket);
        Address local(tcp.t);
        ASSERT_TRUE(QelTransportSocketGetLocalAddress(socket, local.get()));
        const QelTransportAddressConnectionMode* mode =
            QelTransportAddressGetConnectionMode(local.get());
        int32_t precedence = 0;
        if (c.listening)
        {
            EXPECT_EQ(nullptr, mode);
            EXPECT_NE(0, QelSocketAddressGetPort(QelTransportAddressGetAddress(local.get())));
            EXPECT_TRUE(QelTransportSocketGetPrecedence(socket, &precedence)); // from the socket
            EXPECT_EQ(0, precedence);
        }
        else
        {
            ASSERT_NE(nullptr, mode);
            EXPECT_EQ(QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active, *mode);
            EXPECT_FALSE(QelTransportSocketGetPrecedence(socket, &precedence));
        }
        EXPECT_TRUE(QelTransportSocketSetPrecedence(socket, 46));
        EXPECT_TRUE(QelTransportSocketGetPrecedence(socket, &precedence));
        EXPECT_EQ(46, precedence);
        // With a local address only remote addresses of its family fit.
        const bool six = c.address && c.address[0] == '[';
        EXPECT_EQ(!c.address || !six,
                  QelTransportSocketCheckAddressCompatibility(socket, v4.get()));
        EXPECT_EQ(!c.address || six, QelTransportSocketCheckAddressCompatibility(socket, v6.get()));
        QelTransportDestroySocket(tcp.t, socket);
    }
    // A text that resolves to nothing fails, logged.
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_ERROR});
    QelTransportAddress bad;
    EXPECT_EQ(nullptr,
              QelTransportAddressConstructFromString(&bad, tcp.t, "no.such.host.invalid:1", 22));
    EXPECT_TRUE(log.Contains("Error resolving address no.such.host.invalid:1: "));
}

// ICE asks for its components' sockets in pairs with no second address:
// the second socket is made like the first (the next port when the first
// names one), and no address at all is a socket that only connects.
TEST_F(QelTcpTransportTest, SocketPairsWithoutASecondAddress)
{
    if (!qeltest::InNetworkNamespace())
        return;
    Tcp tcp;
    uint16_t free = 0; // a port the system handed out and took back
    {
        RawServer probe;
        free = probe.port;
    }
    const std::string fixed = "127.0.0.1:" + std::to_string(free);
    const struct
    {
        const char* first; // NULL: no transport address at all
        QelTransportAddressConnectionMode mode;
        const char* second; // NULL: none given
        bool made;
        const char* firstLocal;  // "" when active (no port), "*": any port
        const char* secondLocal; // "+1": the port after the first
    } cases[] = {
        {"127.0.0.1:0", 0, nullptr, true, "127.0.0.1:*", "127.0.0.1:*"},
        {fixed.c_str(), 0, nullptr, true, fixed.c_str(), "+1"},
        {"127.0.0.1:0", QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active, nullptr, true, "", ""},
        {"127.0.0.1:0", QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive, "[::1]:0", true,
         "127.0.0.1:*", "[::1]:*"},
        {nullptr, 0, nullptr, true, "", ""},
        {"127.0.0.1:65535", 0, nullptr, false, "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first ? c.first : "no address");
        std::unique_ptr<Address> first;
        if (c.first)
        {
            first = std::make_unique<Address>(tcp.t, c.first);
            if (c.mode)
                QelTransportAddressSetConnectionMode(first->get(), c.mode);
        }
        std::unique_ptr<Address> second;
        if (c.second)
            second = std::make_unique<Address>(tcp.t, c.second);
        QelTransportSocket* s1 = reinterpret_cast<QelTransportSocket*>(1);
        QelTransportSocket* s2 = reinterpret_cast<QelTransportSocket*>(1);
        ASSERT_EQ(c.made, QelTransportCreateSocketPair(tcp.t, first ? first->get() : nullptr,
                                                       second ? second->get() : nullptr, &s1, &s2));
        if (!c.made)
        {
            EXPECT_EQ(nullptr, s1);
            EXPECT_EQ(nullptr, s2);
            continue;
        }
        std::string locals[2];
        for (int i = 0; i < 2; ++i)
        {
            Address local(tcp.t);
            ASSERT_TRUE(QelTransportSocketGetLocalAddress(i ? s2 : s1, local.get()));
            const QelSocketAddress* sa = QelTransportAddressGetAddress(local.get());
            const QelTransportAddressConnectionMode* mode =
                QelTransportAddressGetConnectionMode(local.get());
            if (mode)
            {
                EXPECT_EQ(QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active, *mode);
                continue;
            }
            ASSERT_NE(nullptr, sa);
            char text[64];
            QelSocketAddressAsStr(sa, text, sizeof text);
            locals[i] = text;
        }
        auto matches = [](const std::string& want, const std::string& got)
        {
            if (want.empty() || want.back() != '*')
                return want == got;
            const std::string prefix = want.substr(0, want.size() - 1);
            return got.compare(0, prefix.size(), prefix) == 0 && got.size() > prefix.size() &&
                   got.substr(prefix.size()) != "0";
        };
        EXPECT_TRUE(matches(c.firstLocal, locals[0])) << locals[0];
        if (std::string(c.secondLocal) == "+1")
        {
            EXPECT_EQ("127.0.0.1:" + std::to_string(free + 1), locals[1]);
        }
        else
        {
            EXPECT_TRUE(matches(c.secondLocal, locals[1])) << locals[1];
        }
        if (!locals[0].empty() && !locals[1].empty())
        {
            EXPECT_NE(locals[0], locals[1]);
        }
        QelTransportDestroySocket(tcp.t, s1);
        QelTransportDestroySocket(tcp.t, s2);
    }
}

// A client whose peer does not read yet: the destroyed connection keeps
// its queued data until the peer has read it all and closed.
TEST_F(QelTcpTransportTest, QueuedDataLingersUntilSentAndThePeerCloses)
{
    if (!qeltest::InNetworkNamespace())
        return;
    ClientOfRawPeer client;
    ASSERT_TRUE(client.Ready());
    const std::string data = Pattern(4 * 1024 * 1024);
    ASSERT_TRUE(QelTransportConnectionSend(client.c, data.data(), data.size()));
    QelTransportSocketDestroyConnection(client.socket, client.c);
    EXPECT_EQ(1u, client.tcp.Lingering());
    EXPECT_EQ(data, ReadToEnd(client.fd)); // every byte, then the end of the stream
    EXPECT_EQ(1u, client.tcp.Lingering()); // the peer has not closed yet
    close(client.fd);
    client.fd = -1;
    EXPECT_TRUE(qeltest::WaitFor([&] { return client.tcp.Lingering() == 0; }));
    EXPECT_TRUE(client.receiver.closed.empty()); // invisible to its user
}

TEST_F(QelTcpTransportTest, ALingeringConnectionIsClosedAfterTenSeconds)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_WARNING});
    QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(1000));
    ClientOfRawPeer client;
    ASSERT_TRUE(client.Ready());
    const std::string data = Pattern(4 * 1024 * 1024);
    ASSERT_TRUE(QelTransportConnectionSend(client.c, data.data(), data.size()));
    QelTransportSocketDestroyConnection(client.socket, client.c);
    ASSERT_EQ(1u, client.tcp.Lingering());

    // A new connection before 10 s leaves it; at 10 s it is closed.
    QelConnectionStatus status;
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeSecs(10) - 1);
    QelTransportConnection* second =
        Connect(client.tcp, client.socket, client.peer.Text(), &client.receiver, &status);
    EXPECT_EQ(1u, client.tcp.Lingering());
    QelTimeAdvanceManualMonotonicTimeForTesting(1);
    QelTransportConnection* third =
        Connect(client.tcp, client.socket, client.peer.Text(), &client.receiver, &status);
    EXPECT_EQ(0u, client.tcp.Lingering());
    char expected[160];
    std::snprintf(expected, sizeof(expected),
                  "Graceful shutdown with %s failed. Send blocked. Closing connection %p.",
                  client.peer.Text().c_str(), static_cast<void*>(client.c));
    EXPECT_TRUE(log.Contains(expected)) << expected;
    for (QelTransportConnection* x : {second, third})
        QelTransportSocketDestroyConnection(client.socket, x);
}

TEST_F(QelTcpTransportTest, DestroyingInsideProcessDataIsDeferredFromAnotherThreadWaits)
{
    if (!qeltest::InNetworkNamespace())
        return;
    for (bool inside : {true, false})
    {
        ClientOfRawPeer client;
        ASSERT_TRUE(client.Ready());
        Latch entered, release;
        std::atomic<bool> callbackDone{false}, destroyReturned{false};
        client.receiver.onData = [&](QelTransportConnection* connection)
        {
            if (inside)
            {
                QelTransportSocketDestroyConnection(client.socket, connection); // returns at once
                destroyReturned = true;
            }
            else
            {
                entered.Open();
                release.Wait();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            callbackDone = true;
        };
        ASSERT_EQ(1, write(client.fd, "d", 1));
        if (!inside)
        {
            ASSERT_TRUE(entered.Wait());
            std::thread destroyer(
                [&]
                {
                    QelTransportSocketDestroyConnection(client.socket, client.c);
                    EXPECT_TRUE(callbackDone.load());
                    destroyReturned = true;
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_FALSE(destroyReturned.load());
            release.Open();
            destroyer.join();
        }
        ASSERT_TRUE(qeltest::WaitFor([&] { return callbackDone.load(); }));
        EXPECT_TRUE(destroyReturned.load());
        // The connection shut its sending side; once the peer closes it goes.
        EXPECT_EQ("", ReadToEnd(client.fd));
        close(client.fd);
        client.fd = -1;
        EXPECT_TRUE(qeltest::WaitFor([&] { return client.tcp.Lingering() == 0; }));
    }
}

TEST_F(QelTcpTransportTest, SpuriousReadinessClosesNothing)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_ERROR});
    QelSocketPollerSetDefaultOpsForTesting(&kQelSocketPollerVirtualOps);
    QelSocketPollerVirtualReset();
    QelSocketEngine engine;
    ASSERT_NE(nullptr, QelSocketEngineConstruct(&engine, QelMallocAllocatorGet()));
    QelSocketPollerSetDefaultOpsForTesting(nullptr);
    QelTcpTransport tcp;
    ASSERT_NE(nullptr, QelTcpTransportConstruct(&tcp, &engine, QelMallocAllocatorGet()));
    QelTransport* t = QelTcpTransportGetTransport(&tcp);
    Address local(t, "127.0.0.1:0");
    QelTransportSocket* server = QelTransportCreateSocket(t, local.get());
    RecordingReceiver receiver;
    QelTransportSocketStart(server, &receiver.base);
    Address bound(t);
    QelTransportSocketGetLocalAddress(server, bound.get());
    QelSocket client;
    QelSocketConstructTcpClientAny(&client, QEL_IPADDRESSFAMILY_IPV4);
    ASSERT_EQ(QEL_SOCKETSTATUS_OK,
              QelSocketConnect(&client, QelTransportAddressGetAddress(bound.get())));
    for (int i = 0; i < 20 && receiver.accepted.empty(); ++i)
        QelSocketEngineExecute(&engine, 0);
    ASSERT_EQ(1u, receiver.accepted.size());

    // Every descriptor but the engine's own is reported readable, several
    // cycles in a row.
    std::vector<QelSocketPollerVirtualReadiness> all;
    for (int fd = 3; fd < 256; ++fd)
        if (fd != engine.wakeup[1].handle)
            all.push_back({fd, QEL_SOCKET_POLLER_READABLE, 0});
    for (int i = 0; i < 3; ++i)
    {
        QelSocketPollerVirtualScriptCycle(all.data(), all.size());
        QelSocketEngineExecute(&engine, 0);
    }
    EXPECT_TRUE(receiver.closed.empty());
    EXPECT_EQ(1u, receiver.accepted.size());
    EXPECT_TRUE(log.Messages().empty());
    // The connection still works.
    ASSERT_EQ(2, write(client.handle, "ok", 2));
    for (int i = 0; i < 20 && receiver.data[receiver.accepted[0]].empty(); ++i)
        QelSocketEngineExecute(&engine, 0);
    EXPECT_EQ("ok", receiver.data[receiver.accepted[0]]);

    QelTransportSocketDestroyConnection(server, receiver.accepted[0]);
    QelTransportSocketStop(server);
    QelTransportDestroySocket(t, server);
    QelSocketDestruct(&client);
    QelTcpTransportDestruct(&tcp);
    QelSocketEngineDestruct(&engine);
}

TEST_F(QelTcpTransportTest, TheLeastLoadedEngineIsChosenAndLoadDecays)
{
    QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(50));
    EngineRunner engines[3];
    QelSocketEngine* list[] = {&engines[0].engine, &engines[1].engine, &engines[2].engine};
    QelTcpTransport tcp;
    EXPECT_EQ(nullptr, QelTcpTransportConstructEx(&tcp, list, 0, QelMallocAllocatorGet()));
    ASSERT_NE(nullptr, QelTcpTransportConstructEx(&tcp, list, 3, QelMallocAllocatorGet()));
    QelTransport* t = QelTcpTransportGetTransport(&tcp);
    tcp.engines[0].bytes = 10000000;
    tcp.engines[0].connections = 1;
    tcp.engines[1].connections = 2;
    Address any(t);
    QelTransportSocket* first = QelTransportCreateSocket(t, any.get());
    EXPECT_EQ(1, tcp.engines[2].listeners);
    // After 5 s the first engine counts half; the third still wins on
    // connections, then the second on listeners.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeSecs(5));
    tcp.engines[2].connections = 3;
    QelTransportSocket* second = QelTransportCreateSocket(t, any.get());
    EXPECT_EQ(5000000u, tcp.engines[0].bytes);
    EXPECT_EQ(1, tcp.engines[1].listeners);
    // Whole periods only; 32 periods empty the packet count.
    tcp.engines[1].packets = 0xFFFFFFFFu;
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeSecs(5) * 32 + QelTimeSecs(4));
    QelTransportSocket* third = QelTransportCreateSocket(t, any.get());
    EXPECT_EQ(0u, tcp.engines[1].packets);
    EXPECT_EQ(QelTimeSecs(55) + QelTimeSecs(5) * 32, tcp.engines[1].lastDecay);
    for (QelTransportSocket* s : {first, second, third})
        QelTransportDestroySocket(t, s);
    EXPECT_EQ(0, tcp.engines[0].listeners + tcp.engines[1].listeners + tcp.engines[2].listeners);
    QelTcpTransportDestruct(&tcp);
}

// Ports 5000..5003 all taken: the random port and the four after it
// (wrapping from 5003 to 5000) are tried, one of them twice.
TEST_F(QelTcpTransportTest, APortRangeIsTriedFromARandomPortWrapping)
{
    if (!qeltest::InNetworkNamespace())
        return;
    Tcp tcp;
    std::vector<std::unique_ptr<QelSocket>> taken;
    for (uint16_t port = 5000; port <= 5003; ++port)
    {
        taken.push_back(std::make_unique<QelSocket>());
        QelSocketAddress a;
        QelSocketAddressConstructCStr(&a, ("127.0.0.1:" + std::to_string(port)).c_str());
        ASSERT_NE(nullptr, QelSocketConstructTcpServer(taken.back().get(), &a, false));
    }
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_ERROR});
    Address local(tcp.t, "127.0.0.1:0");
    QelTransportAddressSetMinPort(local.get(), 5000);
    QelTransportAddressSetMaxPort(local.get(), 5003);
    EXPECT_EQ(nullptr, QelTransportCreateSocket(tcp.t, local.get()));
    std::vector<int> tried;
    for (const std::string& m : log.Messages())
    {
        size_t at = m.find("for addr 127.0.0.1:");
        if (at != std::string::npos)
            tried.push_back(std::stoi(m.substr(at + 19)));
    }
    ASSERT_EQ(5u, tried.size());
    for (size_t i = 1; i < tried.size(); ++i)
        EXPECT_EQ(tried[i - 1] == 5003 ? 5000 : tried[i - 1] + 1, tried[i]);
    EXPECT_EQ(tried.front(), tried.back());
    for (auto& s : taken)
        QelSocketDestruct(s.get());
    // A free range works, with the port inside it.
    QelTransportAddressSetMinPort(local.get(), 5004);
    QelTransportAddressSetMaxPort(local.get(), 5010);
    QelTransportSocket* socket = QelTransportCreateSocket(tcp.t, local.get());
    ASSERT_NE(nullptr, socket);
    Address bound(tcp.t);
    QelTransportSocketGetLocalAddress(socket, bound.get());
    const uint16_t port = QelSocketAddressGetPort(QelTransportAddressGetAddress(bound.get()));
    EXPECT_TRUE(port >= 5004 && port <= 5010) << port;
    QelTransportDestroySocket(tcp.t, socket);
}

} // namespace
