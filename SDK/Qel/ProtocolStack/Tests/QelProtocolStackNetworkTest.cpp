// Two protocol stacks in one process over the real TCP and UDP transports,
// on loopback inside a private network namespace: requests and responses
// both ways, one remote entity for two source addresses, idle inbound
// connections, the "No listener found" error, deletion on the
// "DeleteRemotes" thread, and completion under random loss (nftables drops
// 30% of the loopback packets; this kernel has no netem).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "QelProtocolStack.h"
#include "QelProtocolStackInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTimerLoop.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

namespace
{

using std::chrono::milliseconds;

QelTransactionConfig Config(bool reliable)
{
    QelTransactionConfig config;
    if (reliable)
        QelTransactionConfigConstructReliable(&config);
    else
        QelTransactionConfigConstructUnreliable(&config);
    // As the owners of the stack configure it.
    QelTransactionConfigSetSendDelay(&config, 0);
    return config;
}

uint16_t PortOf(QelTransportSocket* socket, QelTransport* transport)
{
    qeltest::TestAddress bound(transport);
    EXPECT_TRUE(QelTransportSocketGetLocalAddress(socket, bound.get()));
    return QelSocketAddressGetPort(QelTransportAddressGetAddress(bound.get()));
}

// A stack named name listening on TCP and UDP on 127.0.0.1, its timers on a
// timer loop, answering every request with <echo>...</echo>.
struct Node
{
    // Before the transports: their engines need the initialised runtime.
    struct Init
    {
        Init() { EXPECT_TRUE(QelProtocolStackInitialize()); }
        ~Init() { QelProtocolStackUninitialize(); }
    } init;
    qeltest::TcpOnEngine tcp;
    qeltest::EngineRunner udpEngine;
    QelUdpTransport udpTransport;
    QelTransport* udp = nullptr;
    QelTimerLoop timers;
    QelProtocolStack stack;
    QelTransportSocket* tcpSocket = nullptr;
    QelTransportSocket* udpSocket = nullptr;
    std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<QelRemoteEntity*> requesters;
    // Like the owners' dialogs, the node keeps every peer that asked it
    // something: a remote entity nobody holds goes with its last
    // transaction, and its inbound connection with it.
    std::vector<QelRemoteEntity*> held;

    explicit Node(const char* name, const QelTransactionConfig& unreliable = Config(false),
                  bool withUdp = true)
    {
        udpEngine.Start();
        QelUdpTransportConstruct(&udpTransport, &udpEngine.engine, QelMallocAllocatorGet());
        udp = QelUdpTransportGetTransport(&udpTransport);
        QelTimerLoopConstruct(&timers, "Timers", 0, 1, QelMallocAllocatorGet());
        EXPECT_NE(QelProtocolStackConstruct(&stack, QelTimerLoopGetTimerManager(&timers), this,
                                            QelMallocAllocatorGet()),
                  nullptr);
        const QelTransactionConfig reliable = Config(true);
        QelProtocolStackRegisterTransport(&stack, tcp.t, &reliable);
        qeltest::TestAddress any(tcp.t, "127.0.0.1:0");
        tcpSocket = QelProtocolStackAddListener(&stack, name, tcp.t, any.get());
        if (withUdp)
        {
            QelProtocolStackRegisterTransport(&stack, udp, &unreliable);
            qeltest::TestAddress anyUdp(udp, "127.0.0.1:0");
            udpSocket = QelProtocolStackAddListener(&stack, name, udp, anyUdp.get());
        }
        QelProtocolStackRegisterRequestCallback(&stack, Answer);
        EXPECT_TRUE(QelProtocolStackStart(&stack));
    }
    ~Node()
    {
        std::vector<QelRemoteEntity*> release;
        {
            std::lock_guard<std::mutex> lock(mutex);
            release.swap(held);
        }
        for (QelRemoteEntity* remote : release)
            QelRemoteEntityRemoveReference(remote);
        QelProtocolStackDestruct(&stack);
        QelTimerLoopStop(&timers);
        QelTimerLoopDestruct(&timers);
        QelUdpTransportDestruct(&udpTransport);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    static void Answer(QelProtocolStack*, QelRemoteEntity* remote, QelTransaction* t,
                       QelRequest* request, void* data)
    {
        auto* self = static_cast<Node*>(data);
        const std::string body = QelRequestGetUnparsed(request);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->requests.push_back(body);
            self->requesters.push_back(remote);
            if (std::find(self->held.begin(), self->held.end(), remote) == self->held.end())
            {
                self->held.push_back(remote);
                QelRemoteEntityAddReference(remote);
            }
        }
        QelResponse answer;
        QelResponseConstruct(&answer, ("<echo>" + body + "</echo>").c_str(), 0,
                             QelMallocAllocatorGet());
        QelRemoteEntitySendResponse(remote, &answer, t);
        QelResponseDestruct(&answer);
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    std::vector<QelRemoteEntity*> Requesters()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requesters;
    }
    // Inbound connections that have not delivered a packet yet.
    size_t Pending()
    {
        QelMutexLocker lock(&stack.mutex);
        return QelList_QelStackConnectionPtrSize(&stack.newConnections);
    }
    uint16_t Port(bool overTcp)
    {
        return overTcp ? PortOf(tcpSocket, tcp.t) : PortOf(udpSocket, udp);
    }
    QelTransport* Transport(bool overTcp) { return overTcp ? tcp.t : udp; }
    // The remote entity of uri at this stack's other side, reached at port.
    QelRemoteEntity* Remote(const char* uri, bool overTcp, uint16_t port)
    {
        const std::string text = "127.0.0.1:" + std::to_string(port);
        qeltest::TestAddress address(Transport(overTcp), text.c_str());
        return QelProtocolStackGetRemote(&stack, uri, Transport(overTcp), address.get());
    }
};

// Collects the responses of requests sent through it.
struct Requester
{
    std::mutex mutex;
    std::vector<std::string> answers;
    std::atomic<int> done{0};

    static void OnResponse(QelTransaction*, QelResponse* response, void* data)
    {
        auto* self = static_cast<Requester*>(data);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->answers.push_back(response ? QelResponseGetUnparsed(response) : "(none)");
        }
        ++self->done;
    }
    bool Send(QelRemoteEntity* remote, const std::string& body)
    {
        QelRequest request;
        QelRequestConstruct(&request, body.c_str(), 0, QelMallocAllocatorGet());
        const bool sent = QelRemoteEntitySendRequest(remote, &request, OnResponse, this) != nullptr;
        QelRequestDestruct(&request);
        return sent;
    }
    std::vector<std::string> Answers()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return answers;
    }
};

std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TEST(QelProtocolStackNetwork, RequestsAndResponsesBothWaysOverTcpAndUdp)
{
    if (!qeltest::InNetworkNamespace())
        return;
    for (bool overTcp : {true, false})
    {
        SCOPED_TRACE(overTcp ? "TCP" : "UDP");
        Requester fromA, fromB; // outlive the stacks, which fail what is left
        Node a("ravu:a"), b("ravu:b");
        QelRemoteEntity* toB = a.Remote("ravu:b", overTcp, b.Port(overTcp));
        ASSERT_NE(toB, nullptr);
        ASSERT_TRUE(fromA.Send(toB, "<x>1</x>"));
        ASSERT_TRUE(fromA.Send(toB, "<x>2</x>"));
        ASSERT_TRUE(qeltest::WaitFor([&] { return fromA.done == 2; }, milliseconds(5000)));
        // Datagrams may overtake each other.
        EXPECT_EQ(Sorted(fromA.Answers()),
                  (std::vector<std::string>{"<echo><x>1</x></echo>", "<echo><x>2</x></echo>"}));
        EXPECT_EQ(Sorted(b.Requests()), (std::vector<std::string>{"<x>1</x>", "<x>2</x>"}));

        QelRemoteEntity* toA = b.Remote("ravu:a", overTcp, a.Port(overTcp));
        ASSERT_NE(toA, nullptr);
        ASSERT_TRUE(fromB.Send(toA, "<y></y>"));
        ASSERT_TRUE(qeltest::WaitFor([&] { return fromB.done == 1; }, milliseconds(5000)));
        EXPECT_EQ(fromB.Answers(), std::vector<std::string>{"<echo><y></y></echo>"});
        QelTransactionStatistics s;
        QelRemoteEntityGetStatistics(toB, &s);
        EXPECT_EQ(s.requestsSent, 2u);
        EXPECT_EQ(s.responsesReceived, 2u);
        EXPECT_EQ(s.requestRetransmissions, 0u);
        QelRemoteEntityRemoveReference(toA);
        QelRemoteEntityRemoveReference(toB);
    }
}

// A plain UDP socket on 127.0.0.1.
struct RawUdp
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    RawUdp()
    {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        timeval wait{0, 300000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~RawUdp() { close(fd); }
    void SendTo(uint16_t port, const std::string& text)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::vector<std::string> Received()
    {
        std::vector<std::string> out;
        char buffer[2048];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            out.emplace_back(buffer, static_cast<size_t>(n));
        return out;
    }
};

TEST(QelProtocolStackNetwork, TwoSourceAddressesWithOneSrcUriReachOneRemoteEntity)
{
    if (!qeltest::InNetworkNamespace())
        return;
    Node b("ravu:b");
    RawUdp first, second;
    auto request = [](int id)
    {
        return "<packet srcUri=\"ravu:x\" dstUri=\"ravu:b\" version=\"2\"><request "
               "transactionId=\"" +
               std::to_string(id) + "\"><q></q></request></packet>";
    };
    first.SendTo(b.Port(false), request(1));
    ASSERT_TRUE(qeltest::WaitFor([&] { return b.Requests().size() == 1; }));
    second.SendTo(b.Port(false), request(2));
    ASSERT_TRUE(qeltest::WaitFor([&] { return b.Requests().size() == 2; }));
    EXPECT_EQ(b.Requesters()[0], b.Requesters()[1]);
    // Both answers go to the address the remote entity learnt first.
    const std::string head = "<packet srcUri=\"ravu:b\" dstUri=\"ravu:x\" version=\"2\">";
    EXPECT_EQ(
        first.Received(),
        (std::vector<std::string>{
            head + "<response transactionId=\"1\"><echo><q></q></echo></response></packet>",
            head + "<response transactionId=\"2\"><echo><q></q></echo></response></packet>"}));
    EXPECT_TRUE(second.Received().empty());
}

// A plain TCP connection to 127.0.0.1:port.
int ConnectTcp(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
}

// Whether the peer closed the connection within the wait.
bool ClosedByPeer(int fd, int waitMs)
{
    timeval wait{0, waitMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

TEST(QelProtocolStackNetwork, SilentInboundConnectionsExpireAfter10s)
{
    if (!qeltest::InNetworkNamespace())
        return;
    Node b("ravu:b");
    qeltest::LogCapture warnings("QelProtocolStack", {QEL_LOG_LEVEL_WARNING});
    // The stack reads the manual clock; the engines do not need time.
    QelTimeSetManualMonotonicTimeForTesting(1000000000000);
    const int old1 = ConnectTcp(b.Port(true));
    const int old2 = ConnectTcp(b.Port(true));
    ASSERT_TRUE(qeltest::WaitFor([&] { return b.Pending() == 2; }));
    QelTimeAdvanceManualMonotonicTimeForTesting(6000000000);
    const int young = ConnectTcp(b.Port(true));
    ASSERT_TRUE(qeltest::WaitFor([&] { return b.Pending() == 3; }));
    EXPECT_FALSE(ClosedByPeer(old1, 100));
    // 10.5 s after the first two: the next arrival closes them, oldest
    // first, and stops at the younger one.
    QelTimeAdvanceManualMonotonicTimeForTesting(4500000000);
    const int trigger = ConnectTcp(b.Port(true));
    EXPECT_TRUE(ClosedByPeer(old1, 2000));
    EXPECT_TRUE(ClosedByPeer(old2, 2000));
    EXPECT_FALSE(ClosedByPeer(young, 100));
    EXPECT_EQ(b.Pending(), 2u);
    int closing = 0;
    for (const std::string& m : warnings.Messages())
        closing += m.rfind("No data received on connection from 127.0.0.1:", 0) == 0;
    EXPECT_EQ(closing, 2);
    QelTimeClearManualMonotonicTimeForTesting();
    for (int fd : {old1, old2, young, trigger})
        close(fd);
}

TEST(QelProtocolStackNetwork, NoListenerForTheTransport)
{
    if (!qeltest::InNetworkNamespace())
        return;
    Node a("ravu:a", Config(false), false);
    qeltest::LogCapture errors("QelProtocolStack", {QEL_LOG_LEVEL_ERROR});
    qeltest::TestAddress address(a.udp, "127.0.0.1:5060");
    EXPECT_EQ(QelProtocolStackGetRemote(&a.stack, "ravu:z", a.udp, address.get()), nullptr);
    EXPECT_EQ(errors.Messages(),
              std::vector<std::string>{"Cannot create remote: No listener found for UDP"});
    EXPECT_EQ(QelProtocolStackFindRemote(&a.stack, "ravu:z"), nullptr);
}

// The name of the thread that logs "Destructing remote = ...".
struct DestructionThread
{
    QelLogListener listener;
    std::mutex mutex;
    std::string name;
    DestructionThread()
    {
        QelLogListenerConstruct(&listener, Callback, this, nullptr);
        QelLogListenerSetLevelAndCategory(&listener, QEL_LOG_LEVEL_DEBUG,
                                          QelLogGetCategoryByName("QelProtocolStack"), true);
        QelLogRegisterListener(&listener);
    }
    ~DestructionThread()
    {
        QelLogUnregisterListener(&listener);
        QelLogListenerDestruct(&listener);
    }
    static void Callback(QelLogListener* l, const QelLogRecord* record)
    {
        auto* self = static_cast<DestructionThread*>(QelLogListenerGetUserData(l));
        if (std::string(QelLogRecordGetMessage(record)).rfind("Destructing remote", 0) == 0)
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->name = QelThreadGetName(QelThreadSelf());
        }
    }
    std::string Name()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return name;
    }
};

// A remote entity the test holds one reference on, which the answer to a
// request drops.
struct ReferenceHolder
{
    QelRemoteEntity* remote;
    std::atomic<bool> answered{false};
};

// Sends a request whose answer drops the holder's reference; whether it went.
bool SendDroppingTheReference(ReferenceHolder* holder)
{
    QelRequest request;
    QelRequestConstruct(&request, "<q/>", 0, QelMallocAllocatorGet());
    QelTransaction* t = QelRemoteEntitySendRequest(
        holder->remote, &request,
        [](QelTransaction*, QelResponse*, void* data)
        {
            auto* h = static_cast<ReferenceHolder*>(data);
            QelRemoteEntityRemoveReference(h->remote);
            h->answered = true;
        },
        holder);
    QelRequestDestruct(&request);
    return t != nullptr;
}

TEST(QelProtocolStackNetwork, LastReferenceDroppedInACallbackIsDeletedOnDeleteRemotes)
{
    if (!qeltest::InNetworkNamespace())
        return;
    Node a("ravu:a"), b("ravu:b");
    DestructionThread destruction;
    ReferenceHolder holder{a.Remote("ravu:b", true, b.Port(true))};
    ASSERT_NE(holder.remote, nullptr);
    ASSERT_TRUE(SendDroppingTheReference(&holder));
    ASSERT_TRUE(qeltest::WaitFor([&] { return holder.answered.load(); }, milliseconds(5000)));
    ASSERT_TRUE(qeltest::WaitFor([&] { return !destruction.Name().empty(); }, milliseconds(5000)));
    EXPECT_EQ(destruction.Name(), "DeleteRemotes");
    EXPECT_EQ(QelProtocolStackFindRemote(&a.stack, "ravu:b"), nullptr);
}

// The answer's callback drops the caller's last reference while the send
// that made the request is still under way: the send is held at its
// "waiting for connection" line (under the log's lock, so only INFO is
// listened to, and the rest of the exchange logs below it) until the answer
// is in and the delete thread has had time to delete the entity. The send
// must not touch a deleted entity after that (the sanitizer's report).
TEST(QelProtocolStackNetwork, AnswerDropsTheLastReferenceBeforeTheSendReturns)
{
    if (!qeltest::InNetworkNamespace())
        return;
    Node a("ravu:a"), b("ravu:b");
    ReferenceHolder holder{a.Remote("ravu:b", true, b.Port(true))};
    ASSERT_NE(holder.remote, nullptr);
    struct Stall
    {
        QelLogListener listener;
        ReferenceHolder* holder;
        std::thread::id sender = std::this_thread::get_id();
        std::atomic<bool> stalled{false}, answeredMeanwhile{false};
    } stall{{}, &holder};
    QelLogListenerConstruct(
        &stall.listener,
        [](QelLogListener* l, const QelLogRecord* record)
        {
            auto* self = static_cast<Stall*>(QelLogListenerGetUserData(l));
            if (std::this_thread::get_id() != self->sender ||
                std::string(QelLogRecordGetMessage(record)).find("waiting for connection") ==
                    std::string::npos)
                return;
            self->stalled = true;
            self->answeredMeanwhile =
                qeltest::WaitFor([&] { return self->holder->answered.load(); }, milliseconds(5000));
            std::this_thread::sleep_for(milliseconds(200));
        },
        &stall, nullptr);
    QelLogListenerSetLevelAndCategory(&stall.listener, QEL_LOG_LEVEL_INFO,
                                      QelLogGetCategoryByName("QelProtocolStack"), true);
    QelLogRegisterListener(&stall.listener);
    EXPECT_TRUE(SendDroppingTheReference(&holder));
    QelLogUnregisterListener(&stall.listener);
    QelLogListenerDestruct(&stall.listener);
    EXPECT_TRUE(stall.stalled) << "the send never waited for its connection";
    EXPECT_TRUE(stall.answeredMeanwhile) << "the answer did not come while the send was held";
    ASSERT_TRUE(qeltest::WaitFor([&] { return holder.answered.load(); }, milliseconds(5000)));
    EXPECT_TRUE(
        qeltest::WaitFor([&] { return QelProtocolStackFindRemote(&a.stack, "ravu:b") == nullptr; },
                         milliseconds(5000)));
}

TEST(QelProtocolStackNetwork, EveryRequestCompletesUnder30PercentLoss)
{
    if (!qeltest::InNetworkNamespace())
        return;
    // Drops 30% of all loopback packets at random, both ways, on arrival (a
    // drop on the way out would fail the sender's call instead).
    qeltest::Run("nft add table inet loss");
    qeltest::Run("nft 'add chain inet loss in { type filter hook input priority 0; }'");
    qeltest::Run("nft add rule inet loss in iif lo numgen random mod 100 '<' 30 drop");
    // Short timeouts and more resends, so that the test lasts a few seconds
    // and a request survives a run of losses.
    QelTransactionConfig config = Config(false);
    QelTransactionConfigSetRetransTimeoutInit(&config, 50000000);
    QelTransactionConfigSetRetransTimeoutMax(&config, 200000000);
    QelTransactionConfigSetMaxRetransmissions(&config, 15);
    QelTransactionConfigSetRetransWindow(&config, 3000000000);
    QelTransactionConfigSetRequestTimeout(&config, 4000000000);
    Requester requester;
    Node a("ravu:a", config), b("ravu:b", config);
    QelRemoteEntity* toB = a.Remote("ravu:b", false, b.Port(false));
    ASSERT_NE(toB, nullptr);
    constexpr int kRequests = 20;
    for (int i = 0; i < kRequests; ++i)
        ASSERT_TRUE(requester.Send(toB, "<n>" + std::to_string(i) + "</n>"));
    ASSERT_TRUE(qeltest::WaitFor([&] { return requester.done == kRequests; }, milliseconds(8000)));
    int answered = 0;
    for (const std::string& answer : requester.Answers())
        answered += answer != "(none)";
    EXPECT_EQ(answered, kRequests);
    QelTransactionStatistics s;
    QelRemoteEntityGetStatistics(toB, &s);
    EXPECT_GT(s.requestsRetransmitted, 0u);
    EXPECT_GT(s.requestRetransmissions, 0u);
    EXPECT_EQ(s.requestsTimedOut, 0u);
    QelRemoteEntityRemoveReference(toB);
}

} // namespace
