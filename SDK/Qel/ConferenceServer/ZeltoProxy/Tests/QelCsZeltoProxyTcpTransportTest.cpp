// The relay TCP transport against the in-tree test relay on loopback, inside
// a private network namespace: the open handshake and echo through the
// relay, data queued before the answer, the relay's refusals and faulty
// answers, host-name destinations, destruction from inside ProcessData, and
// TLS to the relay (socat terminating TLS in front of it).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QelCsZeltoProxy.h"
#include "QelCsZeltoProxyMessage.h"
#include "QelCsZeltoProxyTcpTransport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ZeltoProxyRelay/ZeltoProxyRelay.h"

namespace
{

using qeltest::RecordingReceiver;
using qeltest::TestAddress;
using qeltest::WaitFor;

// Takes the length from the std::string, so text built at run time, such as a relay address with
// its port, goes in as it is.
struct Str
{
    QelString s;
    explicit Str(const std::string& text)
    {
        QelStringConstructCStrLen(&s, text.data(), text.size(), QelMallocAllocatorGet());
    }
    ~Str() { QelStringDestruct(&s); }
};

// The transport over TCP on an engine thread, with one started socket.
struct Client
{
    // Members are destroyed in reverse order after the destructor's body has run. The TCP
    // transport must therefore stay declared before the rest: the body still needs it while it
    // destroys the socket and destructs the proxy transport on top of it.
    qeltest::TcpOnEngine tcp;
    QelCsZeltoProxyTcpTransport proxy;
    QelTransport* t = nullptr;
    QelTransportSocket* socket = nullptr;
    RecordingReceiver receiver;

    explicit Client(const std::string& relayAddress, bool useTls = false,
                    const QelString* caList = nullptr)
    {
        Str address(relayAddress);
        // The NULL name selects the default, which the first test reads back as "ZeltoProxyTCP".
        // The checks here are EXPECT because gtest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_NE(nullptr, QelCsZeltoProxyTcpTransportConstruct(&proxy, nullptr, tcp.t, useTls,
                                                                false, caList, &address.s,
                                                                QelMallocAllocatorGet()));
        t = QelCsZeltoProxyTcpTransportGetTransport(&proxy);
        TestAddress local(t);
        socket = QelTransportCreateSocket(t, local.get());
        EXPECT_NE(nullptr, socket);
        // From here on the callbacks go to the recording receiver, so a connection made by Connect
        // reports its results there.
        QelTransportSocketStart(socket, &receiver.base);
    }
    ~Client()
    {
        // A test that destroys the socket itself sets the pointer to NULL first, which keeps it
        // from being stopped and destroyed twice. Otherwise the order is stop, destroy, then
        // destruct the transport the socket belongs to.
        if (socket)
        {
            QelTransportSocketStop(socket);
            QelTransportDestroySocket(t, socket);
        }
        QelCsZeltoProxyTcpTransportDestruct(&proxy);
    }
    QelTransportConnection* Connect(const std::string& destination,
                                    QelConnectionStatus* status = nullptr)
    {
        // Gives the call a place to write the status when the test does not ask for it.
        QelConnectionStatus ignored;
        TestAddress remote(t, destination.c_str());
        return QelTransportSocketCreateConnection(socket, remote.get(), nullptr,
                                                  status ? status : &ignored);
    }
    bool WaitConnectResults(size_t n)
    {
        // Waits for at least n results, not exactly n. Tests that allow only one compare the whole
        // vector afterwards.
        return receiver.WaitUntil([&] { return receiver.connectResults.size() >= n; });
    }
    std::string Data(QelTransportConnection* c)
    {
        // The receiver is filled from another thread, so the text is copied out under its mutex. A
        // connection that has received nothing yet yields an empty string, because operator[] adds
        // the entry.
        std::lock_guard<std::mutex> lock(receiver.mutex);
        return receiver.data[c];
    }
};

class QelCsZeltoProxyTcpTransportTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelCsZeltoProxyInitialize()); }
    void TearDown() override { QelCsZeltoProxyUninitialize(); }
};

TEST_F(QelCsZeltoProxyTcpTransportTest, OpensThroughTheRelayAndEchoes)
{
    // Without the private namespace the rest of the body is left out.
    if (!qeltest::InNetworkNamespace())
        return;
    // The relay and the echo server are declared before the client, so they are still running when
    // the client's destructor closes its side.
    qelpeer::ZeltoProxyRelay relay;
    qelpeer::EchoServer echo;
    Client client(relay.Address());
    EXPECT_TRUE(QelTransportIsReliable(client.t));
    EXPECT_FALSE(QelTransportIsConnectionless(client.t));
    EXPECT_STREQ("ZeltoProxyTCP", QelTransportGetName(client.t));
    // Starts with a value the call is not expected to give, so INPROGRESS below must have been
    // written by it.
    QelConnectionStatus status = QEL_CONNECTIONSTATUS_CLOSED;
    QelTransportConnection* c = client.Connect(echo.Address(), &status);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(QEL_CONNECTIONSTATUS_INPROGRESS, status);
    ASSERT_TRUE(client.WaitConnectResults(1));
    // Comparing the whole vector checks two things at once: the open succeeded, and it was
    // reported once.
    EXPECT_EQ(std::vector<bool>{true}, client.receiver.connectResults);
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CONNECTED, QelTransportConnectionGetStatus(c));
    ASSERT_TRUE(QelTransportConnectionSend(c, "hello", 5));
    // TCP may deliver the echo in pieces, so the wait compares everything received so far rather
    // than a single callback.
    ASSERT_TRUE(WaitFor([&] { return client.Data(c) == "hello"; })) << client.Data(c);

    const std::vector<qelpeer::RelayFrame> frames = relay.Frames();
    // ASSERT guards the indexing below. The request must be the first frame and the data the
    // second, each with its payload unchanged.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(QEL_CS_ZELTOPROXY_OPEN_TCP, frames[0].type);
    EXPECT_EQ(echo.Address(), frames[0].payload);
    EXPECT_EQ(QEL_CS_ZELTOPROXY_TCP_DATA_CLIENT, frames[1].type);
    EXPECT_EQ("hello", frames[1].payload);

    // The remote address of an open connection is the relay's.
    char text[64];
    QelTransportConnectionGetRemoteAddressStr(c, text, sizeof(text));
    EXPECT_EQ(relay.Address(), text);
    QelTransportSocketDestroyConnection(client.socket, c);
}

TEST_F(QelCsZeltoProxyTcpTransportTest, DataSentBeforeTheAnswerFollowsItInOrder)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qelpeer::ZeltoProxyRelay relay;
    qelpeer::EchoServer echo;
    // Keeps the relay from answering, so both sends below are certain to happen while the
    // connection is still opening.
    relay.HoldOpenResults();
    Client client(relay.Address());
    QelTransportConnection* c = client.Connect(echo.Address());
    ASSERT_NE(nullptr, c);
    ASSERT_TRUE(QelTransportConnectionSend(c, "one,", 4));
    char two[] = "two,", three[] = "three";
    // Each of the two buffers is expected to reach the relay as a data frame of its own, not
    // joined into one.
    struct iovec list[2] = {{two, 4}, {three, 5}};
    ASSERT_TRUE(QelTransportConnectionSendMsg(c, list, 2));
    // An empty list is refused and must leave nothing in the queue; the exact frame count below
    // would show it.
    EXPECT_FALSE(QelTransportConnectionSendMsg(c, list, 0));
    EXPECT_EQ(QEL_CONNECTIONSTATUS_INPROGRESS, QelTransportConnectionGetStatus(c));
    // The request crosses the network asynchronously, so the test waits for it before checking
    // that nothing else came along.
    ASSERT_TRUE(WaitFor([&] { return !relay.Frames().empty(); }));
    EXPECT_EQ(1u, relay.Frames().size()) << "nothing but the request before the answer";
    relay.ReleaseOpenResults();
    ASSERT_TRUE(client.WaitConnectResults(1));
    ASSERT_TRUE(WaitFor([&] { return client.Data(c) == "one,two,three"; })) << client.Data(c);
    const std::vector<qelpeer::RelayFrame> frames = relay.Frames();
    // One open request plus three data frames: "one," from the single send, "two," and "three"
    // from the list.
    ASSERT_EQ(4u, frames.size());
    const char* expected[] = {"one,", "two,", "three"};
    // Index i + 1 skips the open request in frame 0.
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(QEL_CS_ZELTOPROXY_TCP_DATA_CLIENT, frames[i + 1].type);
        EXPECT_EQ(expected[i], frames[i + 1].payload);
    }
    QelTransportSocketDestroyConnection(client.socket, c);
}

TEST_F(QelCsZeltoProxyTcpTransportTest, RelayRefusalsAndFaultyAnswers)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qelpeer::ZeltoProxyRelay relay;
    uint16_t closedPort = 0;
    close(qelpeer::ListenLoopback(&closedPort)); // nobody listens there any more
    // The first destination makes the relay's own connect fail; the "script:" names make it give a
    // prepared answer. A failure before the open succeeds must be reported as a false
    // ConnectComplete alone. One after it must be reported as a true ConnectComplete followed by a
    // single ConnectionClosed.
    struct
    {
        std::string destination;
        bool connected; // the one ConnectComplete
        bool closed;    // then ConnectionClosed
    } cases[] = {
        {"127.0.0.1:" + std::to_string(closedPort), false, false},
        {"script:refuse", false, false},
        {"script:unexpected", false, false},
        {"script:hang-up", false, false},
        {"script:empty-data", true, true},
        {"script:closed", true, true},
        // Bytes that are no framer message end the connection instead of
        // leaving it silently stuck.
        {"script:garbage", true, true},
    };
    for (const auto& k : cases)
    {
        // A new client for each case starts with empty records, so the exact counts below belong
        // to this destination alone. The relay is shared by all of them.
        Client client(relay.Address());
        QelTransportConnection* c = client.Connect(k.destination);
        ASSERT_NE(nullptr, c) << k.destination;
        ASSERT_TRUE(client.WaitConnectResults(1)) << k.destination;
        // A close that is expected can be waited for. One that must not happen cannot, so the
        // other branch allows 50 ms for a stray callback to arrive before the counts are checked.
        if (k.closed)
            ASSERT_TRUE(client.receiver.WaitUntil([&] { return !client.receiver.closed.empty(); }))
                << k.destination;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(std::vector<bool>{k.connected}, client.receiver.connectResults) << k.destination;
        EXPECT_EQ(k.closed ? 1u : 0u, client.receiver.closed.size()) << k.destination;
        // Whichever way it ended, the connection object remains valid until it is destroyed,
        // reports CLOSED and refuses further data.
        EXPECT_EQ(QEL_CONNECTIONSTATUS_CLOSED, QelTransportConnectionGetStatus(c)) << k.destination;
        EXPECT_FALSE(QelTransportConnectionSend(c, "x", 1)) << k.destination;
        QelTransportSocketDestroyConnection(client.socket, c);
    }
}

TEST_F(QelCsZeltoProxyTcpTransportTest, HostNameDestinationsTravelUnchanged)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qelpeer::ZeltoProxyRelay relay;
    qelpeer::EchoServer echo;
    Client client(relay.Address());
    const std::string byName = "localhost:" + std::to_string(echo.Port());
    QelTransportConnection* c = client.Connect(byName);
    // A name that resolves nowhere here still reaches the relay as given.
    QelTransportConnection* unknown = client.Connect("echo.invalid:7");
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, unknown);
    // Waits for both connections to finish, whatever their outcome, so both requests have had
    // their answer before the relay's frames are read.
    ASSERT_TRUE(client.WaitConnectResults(2));
    ASSERT_TRUE(QelTransportConnectionSend(c, "by name", 7));
    ASSERT_TRUE(WaitFor([&] { return client.Data(c) == "by name"; }));
    std::vector<std::string> opened;
    for (const qelpeer::RelayFrame& f : relay.Frames())
        if (f.type == QEL_CS_ZELTOPROXY_OPEN_TCP)
            opened.push_back(f.payload);
    // The two connections open independently and their requests may arrive in either order.
    // Sorting puts "echo.invalid:7" before the "localhost:" text, as in the expected list.
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ((std::vector<std::string>{"echo.invalid:7", byName}), opened);
    QelTransportSocketDestroyConnection(client.socket, c);
    QelTransportSocketDestroyConnection(client.socket, unknown);
}

TEST_F(QelCsZeltoProxyTcpTransportTest, DestroyInsideProcessDataIsDeferredWithTheSocket)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qelpeer::ZeltoProxyRelay relay;
    qelpeer::EchoServer echo;
    // Declared before the client so that it captures the messages of the client's whole life,
    // including the deferred destruction.
    qeltest::LogCapture log("QelCsZeltoProxy", {QEL_LOG_LEVEL_INFO});
    Client client(relay.Address());
    QelTransportConnection* c = client.Connect(echo.Address());
    ASSERT_NE(nullptr, c);
    ASSERT_TRUE(client.WaitConnectResults(1));
    // Set in the receiver's callback and polled by the test's thread, hence atomic.
    std::atomic<bool> destroyed{false};
    // A copy, because client.socket is cleared before the data arrives and the callback still
    // needs the pointer.
    QelTransportSocket* socket = client.socket;
    // Runs inside the delivery of the echoed bytes, while the framer is still on the stack. It
    // destroys the connection first, then stops and destroys the socket, the same order as the
    // other tests use from outside.
    client.receiver.onData = [&](QelTransportConnection* connection)
    {
        QelTransportSocketDestroyConnection(socket, connection);
        QelTransportSocketStop(socket);
        QelTransportDestroySocket(client.t, socket);
        destroyed = true;
    };
    client.socket = nullptr; // the callback owns it now
    ASSERT_TRUE(QelTransportConnectionSend(c, "first", 5));
    // The flag only shows that the three calls have returned. The log lines show that the work was
    // put off: the connection until the framer callback ends, the socket until that connection is
    // gone.
    ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }));
    EXPECT_TRUE(log.Contains("delayed until end of framer callback"));
    EXPECT_TRUE(log.Contains("delayed waiting for connection in framer"));
    // The deferred destruction ends with the inner socket's: wait for it
    // before the TCP transport goes.
    EXPECT_TRUE(WaitFor(
        [&]
        {
            // The engine thread changes the listener count, so it is read under the mutex. A count
            // of 0 means that the inner socket has left the engine.
            QelMutexLocker lock(&client.tcp.tcp.statisticsMutex);
            return client.tcp.tcp.engines[0].listeners == 0;
        }));
}

TEST_F(QelCsZeltoProxyTcpTransportTest, ProxyTlsSettingsOnInnerAddresses)
{
    Str caList("/etc/ssl/certs/ca-certificates.crt");
    // The only difference between the passes is the authority list. With it, both the certificate
    // and the host name are to be verified; without it, neither is. The TLS 1.2 setting is passed
    // as true both times and must show up in both.
    for (const bool withCa : {false, true})
    {
        qeltest::TcpOnEngine tcp;
        QelCsZeltoProxyTcpTransport proxy;
        Str address("127.0.0.1:443");
        ASSERT_NE(nullptr, QelCsZeltoProxyTcpTransportConstruct(
                               &proxy, "TCP", tcp.t, true, true, withCa ? &caList.s : nullptr,
                               &address.s, QelMallocAllocatorGet()));
        QelTransport* t = QelCsZeltoProxyTcpTransportGetTransport(&proxy);
        EXPECT_STREQ("TCP", QelTransportGetName(t));
        {
            // The enclosing block ends the life of both addresses before the transport that made
            // them is destructed.
            TestAddress remote(t, "host.example.com:5060");
            // The address has two layers. Its own data keeps the destination text for the open
            // request, while innerAddress is the one used towards the relay and carries the TLS
            // settings in its own plug-in data.
            auto* d =
                static_cast<QelCsProxyAddressData*>(QelTransportAddressGetPlugInData(remote.get()));
            ASSERT_NE(nullptr, d);
            EXPECT_TRUE(QelStringEqualCStr(&d->text, "host.example.com:5060"));
            auto* tls = static_cast<QelCsTlsTransportAddress*>(
                QelTransportAddressGetPlugInData(&d->innerAddress));
            ASSERT_NE(nullptr, tls);
            EXPECT_EQ(withCa ? 1 : 0, tls->verifyServer);
            EXPECT_EQ(withCa ? 1 : 0, tls->verifyHostName);
            EXPECT_EQ(1, tls->tls12Only);
            EXPECT_TRUE(
                QelStringEqualCStr(&tls->cipherList, withCa ? "" : "HIGH+AES:eNULL:!aNULL"));
            char text[64];
            // The return value is the full length, 16 characters of host plus 5 of ":5060", even
            // though the buffer holds only 8. A caller can detect truncation by comparing the two.
            EXPECT_EQ(21u, QelTransportAddressGetAddressAsStr(remote.get(), text, 8));
            EXPECT_STREQ("host.ex", text) << "truncated, NUL-terminated";
            // A socket-address text also sets the address's own socket address.
            TestAddress literal(t, "10.1.2.3:80");
            EXPECT_NE(nullptr, QelTransportAddressGetAddress(literal.get()));
            EXPECT_EQ(nullptr, QelTransportAddressGetAddress(remote.get()));
        }
        QelCsZeltoProxyTcpTransportDestruct(&proxy);
    }
}

TEST_F(QelCsZeltoProxyTcpTransportTest, TunnelsOverTlsToTheRelay)
{
    if (!qeltest::InNetworkNamespace())
        return;
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/qel-relay-tls-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string cert = std::string(dir) + "/relay.pem";
    // The certificate is self-signed, so the same file can serve as the authority list below. Its
    // only alternative name is the DNS name localhost, which decides the address the verified pass
    // has to use.
    qeltest::Run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 "
                 "-addext subjectAltName=DNS:localhost -keyout " +
                 std::string(dir) + "/relay.key -out " + cert);
    qelpeer::ZeltoProxyRelay relay;
    qelpeer::EchoServer echo;
    // Listening briefly yields a free port number; closing the listener releases it for socat.
    uint16_t tlsPort = 0;
    close(qelpeer::ListenLoopback(&tlsPort));
    // socat ends the TLS session and passes the plain bytes to the relay. The fork option keeps it
    // listening after the first connection, which the second pass needs, and verify=0 stops it
    // from asking the client for a certificate.
    pid_t socat = qeltest::Spawn({"socat",
                                  "OPENSSL-LISTEN:" + std::to_string(tlsPort) +
                                      ",bind=127.0.0.1,reuseaddr,fork,verify=0,"
                                      "cert=" +
                                      cert + ",key=" + std::string(dir) + "/relay.key",
                                  "TCP:" + relay.Address()});
    // The process starts asynchronously, and a client connecting before the port is open would be
    // refused. The wait polls the list of listening sockets for up to 10 seconds.
    ASSERT_TRUE(WaitFor(
        [&]
        {
            return qeltest::Shell("ss -ltn 2>/dev/null").find(":" + std::to_string(tlsPort)) !=
                   std::string::npos;
        },
        std::chrono::milliseconds(10000)));
    Str caList(cert);
    for (const bool withCa : {false, true})
    {
        // With the authority list the relay is verified, by its name.
        Client client((withCa ? "localhost:" : "127.0.0.1:") + std::to_string(tlsPort), true,
                      withCa ? &caList.s : nullptr);
        QelTransportConnection* c = client.Connect(echo.Address());
        ASSERT_NE(nullptr, c);
        ASSERT_TRUE(client.WaitConnectResults(1));
        EXPECT_EQ(std::vector<bool>{true}, client.receiver.connectResults) << withCa;
        ASSERT_TRUE(QelTransportConnectionSend(c, "over tls", 8));
        EXPECT_TRUE(WaitFor([&] { return client.Data(c) == "over tls"; })) << withCa;
        // The client of this pass is destroyed at the end of the loop body, so no tunnel is left
        // open when socat is stopped.
        QelTransportSocketDestroyConnection(client.socket, c);
    }
    qeltest::Stop(socat);
    qeltest::Run(std::string("rm -rf ") + dir);
}

} // namespace
