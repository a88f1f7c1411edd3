// The in-memory transport: delivery on the manual clock with delay, jitter
// and loss, the NAT box, socket pairs, and stream connects with scripted
// outcomes, accept, data and close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Transport/QelTransportInit.h"
#include "SDK/Qel/Transport/Testing/QelMemoryTransport.h"

namespace
{

// Records what a socket's receiver is told.
struct Receiver
{
    // Must stay the first member: Of() casts the QelTransportReceiver pointer given to each
    // callback straight back to the whole Receiver.
    QelTransportReceiver base;
    QelTransportReceiverPlugIn table;
    std::vector<std::string> datagrams; // "from|payload"
    std::vector<std::string> data;
    std::vector<bool> completes;
    int accepted = 0;
    int closed = 0;
    // While set, NewConnection returns null, which turns an incoming stream connection down
    // without counting it in accepted.
    bool refuse = false;

    Receiver()
    {
        // The table has to be filled before the base is constructed over it.
        QelTransportReceiverPlugInConstruct(&table, NewConnection, ConnectComplete,
                                            ConnectionClosed, ProcessData, ProcessPacket);
        QelTransportReceiverConstructBase(&base, &table);
    }
    static Receiver* Of(QelTransportReceiver* r) { return reinterpret_cast<Receiver*>(r); }
    static void* NewConnection(QelTransportReceiver* r, QelTransportSocket*,
                               QelTransportConnection*, QelTransport*)
    {
        Receiver* self = Of(r);
        if (self->refuse)
            return nullptr;
        self->accepted++;
        // The callbacks below leave their user data argument unused and find the object through r,
        // so this value only has to be non-null to accept.
        return self;
    }
    static void ConnectComplete(QelTransportReceiver* r, QelTransportConnection*, void*,
                                bool success)
    {
        Of(r)->completes.push_back(success);
    }
    static void ConnectionClosed(QelTransportReceiver* r, QelTransportConnection*, void*)
    {
        Of(r)->closed++;
    }
    static bool ProcessData(QelTransportReceiver* r, QelTransportConnection*, void*,
                            const uint8_t* data, size_t length, uint8_t,
                            const QelTransportPacketInfo*)
    {
        // Each delivered chunk becomes an entry of its own, built from pointer and length, so
        // tests compare chunk boundaries as well as bytes.
        Of(r)->data.emplace_back(data, data + length);
        return true;
    }
    static void ProcessPacket(QelTransportReceiver* r, QelTransportSocket*, const uint8_t* data,
                              size_t length, QelTransport*, const QelTransportAddress* sender,
                              const QelTransportPacketInfo*)
    {
        Of(r)->datagrams.push_back(qelmem::AddressText(*QelTransportAddressGetAddress(sender)) +
                                   "|" + std::string(data, data + length));
    }
};

// The fixture owns the network and the manual clock. Transports are locals of the test bodies and
// hold a reference to the network, so they are gone before TearDown runs and before network_ is
// destroyed.
class MemoryTransportTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelTransportInitialize());
        // From here time stands still at 100 s until Advance() moves it, so due times do not
        // depend on how fast the test runs.
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
    }
    void TearDown() override
    {
        QelTimeClearManualMonotonicTimeForTesting();
        QelTransportUninitialize();
    }
    // Returns null when the socket cannot be created. A null receiver leaves the socket unstarted,
    // which is enough for one that only sends; mode 0 leaves the address's connection mode
    // untouched, as the datagram tests need.
    QelTransportSocket* Bind(qelmem::Transport& t, const char* text, Receiver* receiver,
                             QelTransportAddressConnectionMode mode = 0)
    {
        QelSocketAddress s = qelmem::ParseAddress(text);
        QelTransportAddress a;
        QelTransportAddressConstructFromSocketAddress(&a, t.get(), &s);
        if (mode)
            QelTransportAddressSetConnectionMode(&a, mode);
        QelTransportSocket* socket = QelTransportCreateSocket(t.get(), &a);
        QelTransportAddressDestruct(&a);
        if (socket && receiver)
            QelTransportSocketStart(socket, &receiver->base);
        return socket;
    }
    // The result is null when the connect fails at once; status then tells why. A connect still in
    // progress does return a connection, whose outcome comes with a later Advance().
    QelTransportConnection* Connect(QelTransportSocket* socket, qelmem::Transport& t,
                                    const char* text, QelConnectionStatus* status)
    {
        QelSocketAddress s = qelmem::ParseAddress(text);
        QelTransportAddress a;
        QelTransportAddressConstructFromSocketAddress(&a, t.get(), &s);
        QelTransportConnection* c = QelTransportSocketCreateConnection(socket, &a, nullptr, status);
        QelTransportAddressDestruct(&a);
        return c;
    }
    // The clock moves first because Deliver() hands out what is due at the current time.
    // Advance(0) therefore delivers what is already due without letting time pass.
    void Advance(QelTime by)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(by);
        network_.Deliver();
    }

    // A fixed seed makes the jitter and loss draws repeat from run to run.
    qelmem::Network network_{7};
};

TEST_F(MemoryTransportTest, DatagramsArriveAfterTheDelay)
{
    qelmem::Transport udp(network_, "UDP", true);
    Receiver a, b;
    QelTransportSocket* sa = Bind(udp, "192.0.2.1:5000", &a);
    Bind(udp, "192.0.2.2:6000", &b);
    network_.SetDelay(QelTimeMsecs(30));
    QelConnectionStatus status;
    QelTransportConnection* c = Connect(sa, udp, "192.0.2.2:6000", &status);
    // A datagram connect has no handshake, so it is connected before anything is delivered.
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CONNECTED, status);
    ASSERT_TRUE(QelTransportConnectionSend(c, "hi", 2));
    // One millisecond short of the 30 ms delay nothing may arrive; the next step reaches 29 + 1 =
    // 30 ms, and a datagram due exactly now is delivered.
    Advance(QelTimeMsecs(29));
    EXPECT_TRUE(b.datagrams.empty());
    Advance(QelTimeMsecs(1));
    EXPECT_EQ((std::vector<std::string>{"192.0.2.1:5000|hi"}), b.datagrams);
}

TEST_F(MemoryTransportTest, JitterReordersAndLossDrops)
{
    qelmem::Transport udp(network_, "UDP", true);
    Receiver b;
    QelTransportSocket* sa = Bind(udp, "192.0.2.1:5000", nullptr);
    Bind(udp, "192.0.2.2:6000", &b);
    network_.SetDelay(QelTimeMsecs(10), QelTimeMsecs(40));
    QelConnectionStatus status;
    QelTransportConnection* c = Connect(sa, udp, "192.0.2.2:6000", &status);
    // The clock does not move during the loop, so the 50 datagrams share one send time and only
    // their jitter can change the order.
    for (int i = 0; i < 50; ++i)
    {
        std::string payload = std::to_string(i);
        QelTransportConnectionSend(c, payload.data(), payload.size());
    }
    // The longest possible delay is 10 + 40 = 50 ms, so after 60 ms none can still be queued.
    Advance(QelTimeMsecs(60));
    ASSERT_EQ(50u, b.datagrams.size());
    bool reordered = false;
    for (size_t i = 1; i < b.datagrams.size(); ++i)
        reordered |=
            std::stoi(b.datagrams[i].substr(15)) < std::stoi(b.datagrams[i - 1].substr(15));
    EXPECT_TRUE(reordered);

    // The default argument also sets the jitter back to 0, so Advance(0) below is enough to
    // deliver the whole batch.
    network_.SetDelay(0);
    network_.SetLossPercent(30);
    b.datagrams.clear();
    for (int i = 0; i < 1000; ++i)
        QelTransportConnectionSend(c, "x", 1);
    Advance(0);
    // Nothing was lost in the first half, so Lost() counts this batch alone, and each datagram is
    // either delivered or lost.
    EXPECT_EQ(1000u, b.datagrams.size() + network_.Lost());
    // 30 percent of 1000 is 300; the standard deviation is about 14.5, so a margin of 60 is
    // roughly four of them.
    EXPECT_NEAR(300.0, static_cast<double>(network_.Lost()), 60.0);
}

TEST_F(MemoryTransportTest, NatMapsOutboundAndAdmitsReplies)
{
    qelmem::Transport udp(network_, "UDP", true);
    network_.AddNat("10.0.0.2", "203.0.113.5");
    Receiver inside, outside;
    QelTransportSocket* si = Bind(udp, "10.0.0.2:5000", &inside);
    QelTransportSocket* so = Bind(udp, "192.0.2.2:6000", &outside);
    QelConnectionStatus status;
    QelTransportConnectionSend(Connect(si, udp, "192.0.2.2:6000", &status), "out", 3);
    Advance(0);
    ASSERT_EQ(1u, outside.datagrams.size());
    std::string mapped = outside.datagrams[0].substr(0, outside.datagrams[0].find('|'));
    // The box hands out public ports from 30000 upwards, and this is its first mapping.
    EXPECT_EQ("203.0.113.5:30000", mapped);
    QelTransportConnectionSend(Connect(so, udp, mapped.c_str(), &status), "back", 4);
    // An unmapped public port reaches nobody.
    QelTransportConnectionSend(Connect(so, udp, "203.0.113.5:30001", &status), "lost", 4);
    Advance(0);
    // Both replies were due in the same delivery, so a single entry shows that the one to port
    // 30001 was dropped. The outside sender's address is not rewritten on the way in.
    EXPECT_EQ((std::vector<std::string>{"192.0.2.2:6000|back"}), inside.datagrams);
}

TEST_F(MemoryTransportTest, SocketPairsTakeAnEvenPortAndTheNext)
{
    qelmem::Transport udp(network_, "UDP", true);
    Bind(udp, "192.0.2.1:0", nullptr); // takes 40000
    QelSocketAddress s = qelmem::ParseAddress("192.0.2.1:0");
    QelTransportAddress a;
    QelTransportAddressConstructFromSocketAddress(&a, udp.get(), &s);
    QelTransportSocket* first = nullptr;
    QelTransportSocket* second = nullptr;
    // With 40000 taken, the next port in line is odd, so the pair cannot simply use the two ports
    // that follow.
    ASSERT_TRUE(QelTransportCreateSocketPair(udp.get(), &a, nullptr, &first, &second));
    QelTransportAddressDestruct(&a);
    // The generic socket is the first member of qelmem::Socket, so the cast gives access to the
    // port that was chosen.
    auto* one = reinterpret_cast<qelmem::Socket*>(first);
    auto* two = reinterpret_cast<qelmem::Socket*>(second);
    EXPECT_EQ(0, one->local.port % 2);
    EXPECT_EQ(one->local.port + 1, two->local.port);
    udp.FailBinds(1);
    EXPECT_EQ(nullptr, Bind(udp, "192.0.2.1:0", nullptr));
    // One single socket plus the pair: the failed bind left no socket behind.
    EXPECT_EQ(3u, udp.Sockets().size());
}

TEST_F(MemoryTransportTest, StreamConnectsFollowTheirScript)
{
    qelmem::Transport tcp(network_, "TCP", false);
    Receiver server, client;
    Bind(tcp, "192.0.2.2:7000", &server, QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive);
    QelTransportSocket* active =
        Bind(tcp, "192.0.2.1:0", &client, QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active);
    ASSERT_NE(nullptr, active);

    // Default: in progress, then connected and accepted; data both ways.
    QelConnectionStatus status;
    QelTransportConnection* c = Connect(active, tcp, "192.0.2.2:7000", &status);
    EXPECT_EQ(QEL_CONNECTIONSTATUS_INPROGRESS, status);
    Advance(0);
    EXPECT_EQ((std::vector<bool>{true}), client.completes);
    EXPECT_EQ(1, server.accepted);
    ASSERT_TRUE(QelTransportConnectionSend(c, "abc", 3));
    Advance(0);
    EXPECT_EQ((std::vector<std::string>{"abc"}), server.data);
    // Only the server's receiver is told of this close, after a delivery. c must not be used again
    // until it is assigned anew below.
    QelTransportSocketDestroyConnection(active, c);
    Advance(0);
    EXPECT_EQ(1, server.closed);

    // Scripted: immediate failure, and a later failure.
    tcp.ScriptConnect("192.0.2.3:7000", {QEL_CONNECTIONSTATUS_CLOSED, false});
    EXPECT_EQ(nullptr, Connect(active, tcp, "192.0.2.3:7000", &status));
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CLOSED, status);
    tcp.ScriptConnect("192.0.2.2:7000", {QEL_CONNECTIONSTATUS_INPROGRESS, false});
    c = Connect(active, tcp, "192.0.2.2:7000", &status);
    Advance(0);
    // The immediate failure added no entry: it was reported through the status alone, without a
    // ConnectComplete callback.
    EXPECT_EQ((std::vector<bool>{true, false}), client.completes);
    // A connect that fails later leaves its connection object in place, to be queried as closed.
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CLOSED, QelTransportConnectionGetStatus(c));
    EXPECT_EQ(1, server.accepted);

    // A refused accept closes the connector's side.
    server.refuse = true;
    // The connector counts as connected before the listener is asked, so the refusal reaches it as
    // ConnectionClosed and not as a failed ConnectComplete.
    tcp.ScriptConnect("192.0.2.2:7000", {QEL_CONNECTIONSTATUS_CONNECTED, true});
    c = Connect(active, tcp, "192.0.2.2:7000", &status);
    Advance(0);
    // This counts over the whole test, so neither the client's own destroy nor the failed connects
    // above called ConnectionClosed on its receiver.
    EXPECT_EQ(1, client.closed);
    EXPECT_FALSE(QelTransportConnectionSend(c, "x", 1));
}

} // namespace
