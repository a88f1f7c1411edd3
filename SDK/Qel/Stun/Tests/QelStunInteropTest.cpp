// Binding requests through the real UDP and TCP transports to coturn's
// turnserver on loopback, inside a private network namespace: the answer
// carries our own address in XOR-MAPPED-ADDRESS.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Stun/QelStunEndpoint.h"
#include "SDK/Qel/Stun/QelStunInit.h"
#include "SDK/Qel/Transport/QelTcpTransport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

// Sends one Binding request to a running turnserver over UDP and one over TCP, and compares the
// address it reports with the local address of the socket or connection used. The endpoint
// callbacks find the Outcome through the endpoint's user data and record results there under its
// mutex. The test thread sleeps in WaitFor until a predicate over those fields holds. The Outcome
// therefore has to outlive the endpoint, and the tests tear down connection, endpoint and socket
// in that order.
struct Outcome
{
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    std::string mapped; // XOR-MAPPED-ADDRESS of the response
    int failures = 0;

    // The predicate runs with the mutex held, so it may read the fields but must not lock again.
    // It is tested before the first sleep, so a callback that came earlier is not missed, and
    // after five seconds the result is whatever the predicate then says.
    template <typename Predicate> bool WaitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), predicate);
    }
};

void OnMessage(QelStunEndpoint* e, QelStunMessage* message, const QelDataBuffer*,
               QelStunConnection*, void*, void*, const QelTransportPacketInfo*)
{
    auto* outcome = static_cast<Outcome*>(QelStunEndpointGetUserData(e));
    QelVector_QelStunAttribute* attributes = QelStunMessageGetAttributes(message);
    for (size_t i = 0; i < QelVector_QelStunAttributeSize(attributes); ++i)
    {
        const QelStunAttribute* a = QelVector_QelStunAttributeAtConst(attributes, i);
        // An answer without this attribute leaves mapped empty, so Bind goes on waiting until its
        // timeout.
        if (QelStunAttributeGetType(a) != QEL_STUN_ATTRIBUTE_XorMappedAddress)
            continue;
        char text[QEL_SOCKETADDRESS_STRING_SIZE];
        QelSocketAddressAsStr(QelStunAttributeGetTransportAddress(a), text, sizeof(text));
        std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->mapped = text;
        outcome->changed.notify_all();
    }
}

void OnFailed(QelStunEndpoint* e, int32_t, void*)
{
    auto* outcome = static_cast<Outcome*>(QelStunEndpointGetUserData(e));
    std::lock_guard<std::mutex> lock(outcome->mutex);
    // Counting the failure ends the wait in Bind early; mapped is then still empty and the address
    // comparison fails.
    outcome->failures++;
    outcome->changed.notify_all();
}

void OnConnectComplete(QelStunEndpoint* e, QelStunConnection*, void*, bool success)
{
    auto* outcome = static_cast<Outcome*>(QelStunEndpointGetUserData(e));
    std::lock_guard<std::mutex> lock(outcome->mutex);
    // A failed connect stores false, which the TCP test cannot tell from no answer yet, so it
    // waits out the five seconds.
    outcome->connected = success;
    outcome->changed.notify_all();
}

std::string LocalText(QelTransportAddress* address)
{
    char text[QEL_SOCKETADDRESS_STRING_SIZE];
    QelSocketAddressAsStr(QelTransportAddressGetAddress(address), text, sizeof(text));
    return text;
}

class StunInteropTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelStunInitialize());
        ASSERT_NE(nullptr, QelTimerManagerConstruct(&timers_, 16, 1, QelMallocAllocatorGet()));
    }
    void TearDown() override
    {
        qeltest::Stop(server_);
        // The endpoints were given a pointer to timers_, so a test has to destruct its endpoint
        // before this runs.
        QelTimerManagerDestruct(&timers_);
        QelStunUninitialize();
    }

    // turnserver as a plain STUN server on 127.0.0.1:3478 (UDP and TCP).
    bool StartServer()
    {
        if (qeltest::Shell("command -v turnserver").empty())
            return false;
        server_ =
            qeltest::Spawn({"turnserver", "-n", "-S", "-z", "--no-cli", "--no-tls", "--no-dtls",
                            "-L", "127.0.0.1", "-p", "3478", "-l", "stdout", "--simple-log"});
        for (int i = 0; i < 100; ++i)
        {
            std::string listening =
                qeltest::Shell("ss -Hltn 'sport = :3478'; ss -Hlun 'sport = :3478'");
            // One line of output has at most one newline, so find and rfind agree and the polling
            // goes on; different positions mean more than one socket line, as expected once both
            // the TCP and the UDP query have an answer.
            if (listening.find("3478") != std::string::npos &&
                listening.find("\n") != listening.rfind("\n"))
                return true;
            usleep(50000);
        }
        return false;
    }

    // One Binding request on the connection; returns the mapped address text.
    std::string Bind(QelStunEndpoint* endpoint, QelStunConnection* connection, Outcome* outcome)
    {
        QelStunMessage request;
        // EXPECT is used because ASSERT macros return without a value and do not compile in a
        // function returning a string.
        EXPECT_NE(nullptr,
                  QelStunMessageConstruct(&request, QEL_STUN_METHOD_Binding,
                                          QEL_STUN_MESSAGE_CLASS_Request, QelMallocAllocatorGet()));
        int32_t status = -1;
        EXPECT_TRUE(QelStunEndpointSendRequest(endpoint, &request, connection, nullptr, 0, nullptr,
                                               &status));
        QelStunMessageDestruct(&request);
        EXPECT_TRUE(
            outcome->WaitFor([&] { return !outcome->mapped.empty() || outcome->failures; }));
        // The lock is taken again because WaitFor has released it; the string is copied for the
        // return before the guard unlocks.
        std::lock_guard<std::mutex> lock(outcome->mutex);
        return outcome->mapped;
    }

    QelTimerManager timers_;
    pid_t server_ = 0;
};

TEST_F(StunInteropTest, BindingOverUdpReturnsOurAddress)
{
    if (!qeltest::InNetworkNamespace())
        return;
    if (!StartServer())
        GTEST_SKIP() << "turnserver (coturn) is not available";
    qeltest::EngineRunner runner;
    runner.Start();
    QelUdpTransport udp;
    ASSERT_NE(nullptr, QelUdpTransportConstruct(&udp, &runner.engine, QelMallocAllocatorGet()));
    QelTransport* t = QelUdpTransportGetTransport(&udp);
    {
        // Port 0 lets the system choose a free port. The block makes the addresses built on t go
        // away before the transport is destructed.
        qeltest::TestAddress local(t, "127.0.0.1:0");
        QelTransportSocket* socket = QelTransportCreateSocket(t, local.get());
        ASSERT_NE(nullptr, socket);
        QelTransportAddress bound;
        // Reads back the port the system chose; this is the address the server should see, since
        // nothing on loopback translates it.
        ASSERT_TRUE(QelTransportSocketGetLocalAddress(socket, &bound));
        Outcome outcome;
        QelStunEndpoint endpoint;
        ASSERT_NE(nullptr,
                  QelStunEndpointConstruct(&endpoint, t, socket, true, nullptr, 0, OnMessage,
                                           nullptr, OnFailed, nullptr, nullptr, nullptr, &timers_,
                                           &outcome, QelMallocAllocatorGet()));
        qeltest::TestAddress server(t, "127.0.0.1:3478");
        bool usable = false;
        QelStunConnection* connection =
            QelStunEndpointOpenConnection(&endpoint, server.get(), nullptr, nullptr, &usable);
        ASSERT_NE(nullptr, connection);
        // UDP has no handshake, so the connection can send at once and no connect callback is
        // registered.
        EXPECT_TRUE(usable);
        EXPECT_EQ(LocalText(&bound), Bind(&endpoint, connection, &outcome));
        QelStunEndpointCloseConnection(&endpoint, connection);
        QelStunEndpointDestruct(&endpoint);
        QelTransportAddressDestruct(&bound);
        QelTransportDestroySocket(t, socket);
    }
    QelUdpTransportDestruct(&udp);
}

TEST_F(StunInteropTest, BindingOverTcpReturnsOurAddress)
{
    if (!qeltest::InNetworkNamespace())
        return;
    if (!StartServer())
        GTEST_SKIP() << "turnserver (coturn) is not available";
    qeltest::TcpOnEngine tcp;
    {
        qeltest::TestAddress local(tcp.t, "127.0.0.1:0");
        QelTransportSocket* socket = QelTransportCreateSocket(tcp.t, local.get());
        ASSERT_NE(nullptr, socket);
        Outcome outcome;
        QelStunEndpoint endpoint;
        ASSERT_NE(nullptr,
                  QelStunEndpointConstruct(&endpoint, tcp.t, socket, true, nullptr, 0, OnMessage,
                                           nullptr, OnFailed, nullptr, OnConnectComplete, nullptr,
                                           &timers_, &outcome, QelMallocAllocatorGet()));
        qeltest::TestAddress server(tcp.t, "127.0.0.1:3478");
        bool usable = false;
        QelStunConnection* connection =
            QelStunEndpointOpenConnection(&endpoint, server.get(), nullptr, nullptr, &usable);
        ASSERT_NE(nullptr, connection);
        // TCP may still be connecting here; a request is sent only after OnConnectComplete has
        // reported success.
        if (!usable)
        {
            ASSERT_TRUE(outcome.WaitFor([&] { return outcome.connected; }));
        }
        QelTransportAddress bound;
        // The address is taken from the connection, not from the socket, and only once it is
        // connected, because that is the end of the stream the server sees.
        ASSERT_TRUE(QelTransportConnectionGetLocalAddress(
            QelStunConnectionGetTransportConnection(connection), &bound));
        EXPECT_EQ(LocalText(&bound), Bind(&endpoint, connection, &outcome));
        QelStunEndpointCloseConnection(&endpoint, connection);
        QelStunEndpointDestruct(&endpoint);
        QelTransportAddressDestruct(&bound);
        QelTransportDestroySocket(tcp.t, socket);
    }
}

} // namespace
