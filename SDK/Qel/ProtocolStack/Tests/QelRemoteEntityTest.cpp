// Remote entities on a scripted message-oriented transport and the manual
// clock: one packet per item without a send delay (acks riding along),
// batching with a delay, the packet-size limit, an outbound connection that
// is still connecting, the peer's name for us, and items in document order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "QelProtocolStack.h"
#include "QelStackConnectionTestSupport.h"
#include "QelTransactionTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

using pstacktest::FakeTransport;
using pstacktest::kMs;
using pstacktest::kS;

const std::string kHead = "<packet srcUri=\"ravu:me\" dstUri=\"ravu:peer\" version=\"2\">";

std::string Request(unsigned id, const std::string& body = "<c/>")
{
    return "<request transactionId=\"" + std::to_string(id) + "\">" + body + "</request>";
}

// A stack with a listener named ravu:me on the scripted transport and the
// remote entity ravu:peer at 192.0.2.1:5060 on it.
struct Entity
{
    pstacktest::Clock clock;
    FakeTransport transport{true, true};
    QelProtocolStack stack;
    QelRemoteEntity* remote = nullptr;
    std::vector<std::string> events; // responses and requests, as they reach the owner

    explicit Entity(const QelTransactionConfig& config,
                    QelConnectionStatus connect = QEL_CONNECTIONSTATUS_CONNECTED)
    {
        EXPECT_TRUE(QelProtocolStackInitialize());
        transport.socket.reported = connect;
        EXPECT_NE(QelProtocolStackConstruct(&stack, &clock.timers, this, xmltest::Allocator()),
                  nullptr);
        QelProtocolStackRegisterTransport(&stack, &transport.base, &config);
        QelProtocolStackAddListener(&stack, "ravu:me", &transport.base, nullptr);
        QelProtocolStackRegisterRequestCallback(&stack, OnRequest);
        // Stopping at the end shuts the transactions down.
        EXPECT_TRUE(QelProtocolStackStart(&stack));
        qeltest::TestAddress address(&transport.base, "192.0.2.1:5060");
        remote = QelProtocolStackGetRemote(&stack, "ravu:peer", &transport.base, address.get());
        EXPECT_NE(remote, nullptr);
    }
    ~Entity()
    {
        if (remote != nullptr)
            QelRemoteEntityRemoveReference(remote);
        QelProtocolStackDestruct(&stack);
        QelProtocolStackUninitialize();
    }
    Entity(const Entity&) = delete;
    Entity& operator=(const Entity&) = delete;

    static void OnResponse(QelTransaction* t, QelResponse* response, void* data)
    {
        static_cast<Entity*>(data)->events.push_back(
            "response " + std::to_string(QelTransactionGetId(t)) + " " +
            (response ? QelResponseGetUnparsed(response) : "(none)"));
    }
    static void OnRequest(QelProtocolStack*, QelRemoteEntity* remote, QelTransaction* t,
                          QelRequest* request, void* data)
    {
        static_cast<Entity*>(data)->events.push_back(
            "request " + std::to_string(*QelRequestGetTransactionIdAttribute(request)));
        QelResponse answer;
        QelResponseConstruct(&answer, "<ok/>", 0, xmltest::Allocator());
        QelRemoteEntitySendResponse(remote, &answer, t);
        QelResponseDestruct(&answer);
    }

    QelTransaction* Send(const std::string& body = "<c/>")
    {
        QelRequest request;
        QelRequestConstruct(&request, body.c_str(), 0, xmltest::Allocator());
        QelTransaction* t = QelRemoteEntitySendRequest(remote, &request, OnResponse, this);
        QelRequestDestruct(&request);
        return t;
    }
    void Receive(const std::string& text)
    {
        QelPacket* packet = QelPacketCreateFromXml(text.c_str(), xmltest::Allocator());
        ASSERT_NE(packet, nullptr) << text;
        QelRemoteEntityProcessPacket(remote, packet);
        QelPacketDestroy(packet);
    }
    const std::vector<std::string>& Sent() { return transport.socket.connection.sent; }
};

QelTransactionConfig Config(bool reliable, QelTime sendDelay)
{
    QelTransactionConfig config;
    if (reliable)
        QelTransactionConfigConstructReliable(&config);
    else
        QelTransactionConfigConstructUnreliable(&config);
    QelTransactionConfigSetSendDelay(&config, sendDelay);
    return config;
}

TEST(QelRemoteEntity, WithoutSendDelayEachItemLeavesAtOnceAndAcksRideAlong)
{
    Entity e(Config(false, 0));
    ASSERT_NE(e.Send("<a/>"), nullptr);
    EXPECT_EQ(e.Sent(), std::vector<std::string>{kHead + Request(1, "<a/>") + "</packet>"});
    e.Receive("<packet srcUri=\"ravu:peer\" dstUri=\"ravu:me\" version=\"2\"><response "
              "transactionId=\"1\"><r></r></response></packet>");
    EXPECT_EQ(e.events, std::vector<std::string>{"response 1 <r></r>"});
    // The ack waits for the next packet to this peer.
    EXPECT_EQ(e.Sent().size(), 1u);
    ASSERT_NE(e.Send("<b/>"), nullptr);
    ASSERT_EQ(e.Sent().size(), 2u);
    EXPECT_EQ(e.Sent()[1], kHead + "<ack>1</ack>" + Request(2, "<b/>") + "</packet>");
}

TEST(QelRemoteEntity, SendDelayBatchesUntilTheSixteenthOrTheTimer)
{
    Entity e(Config(true, 20 * kMs));
    for (int i = 0; i < 15; ++i)
        ASSERT_NE(e.Send(), nullptr);
    EXPECT_TRUE(e.Sent().empty());
    ASSERT_NE(e.Send(), nullptr); // the 16th leaves at once with the others
    std::string sixteen = kHead;
    for (unsigned id = 1; id <= 16; ++id)
        sixteen += Request(id);
    EXPECT_EQ(e.Sent(), std::vector<std::string>{sixteen + "</packet>"});

    ASSERT_NE(e.Send(), nullptr);
    ASSERT_NE(e.Send(), nullptr);
    e.clock.RunUntil(19 * kMs);
    EXPECT_EQ(e.Sent().size(), 1u);
    e.clock.RunUntil(20 * kMs);
    ASSERT_EQ(e.Sent().size(), 2u);
    EXPECT_EQ(e.Sent()[1], kHead + Request(17) + Request(18) + "</packet>");
    QelTransactionStatistics s;
    QelRemoteEntityGetStatistics(e.remote, &s);
    EXPECT_EQ(s.requestsSent, 18u);
}

TEST(QelRemoteEntity, PacketSizeLimit)
{
    const std::string trailer = "</packet>";
    QelTransactionConfig config = Config(true, 20 * kMs);
    // Room for the open tag, the closing tag and two items of this size.
    const std::string body(50, 'x');
    const size_t item = Request(1, body).size();
    QelTransactionConfigSetMaxPacketSize(&config, kHead.size() + trailer.size() + 2 * item);
    Entity e(config);
    qeltest::LogCapture errors("QelProtocolStack", {QEL_LOG_LEVEL_ERROR});

    // An item that can never fit fails at once, without a callback.
    EXPECT_EQ(e.Send(std::string(3 * item, 'y')), nullptr);
    EXPECT_EQ(errors.Messages(), std::vector<std::string>{"Message exceeds maximum packet size"});
    EXPECT_TRUE(e.events.empty());

    // The third item would overflow the packet: the first two leave first.
    ASSERT_NE(e.Send(body), nullptr);
    ASSERT_NE(e.Send(body), nullptr);
    EXPECT_TRUE(e.Sent().empty());
    ASSERT_NE(e.Send(body), nullptr);
    ASSERT_EQ(e.Sent().size(), 1u);
    EXPECT_EQ(e.Sent()[0], kHead + Request(2, body) + Request(3, body) + trailer);
    e.clock.RunUntil(20 * kMs);
    ASSERT_EQ(e.Sent().size(), 2u);
    EXPECT_EQ(e.Sent()[1], kHead + Request(4, body) + trailer);
}

TEST(QelRemoteEntity, ConnectingOutboundConnectionQueuesThenSendsOrFails)
{
    for (bool connects : {true, false})
    {
        SCOPED_TRACE(connects);
        Entity e(Config(true, 0), QEL_CONNECTIONSTATUS_INPROGRESS);
        qeltest::LogCapture info("QelProtocolStack", {QEL_LOG_LEVEL_INFO});
        e.transport.socket.connection.status = QEL_CONNECTIONSTATUS_INPROGRESS;
        ASSERT_NE(e.Send(), nullptr);
        EXPECT_TRUE(info.Contains("Request 1 waiting for connection"));
        EXPECT_TRUE(e.Sent().empty());
        ASSERT_EQ(e.transport.socket.created, 1);
        e.transport.socket.connection.status =
            connects ? QEL_CONNECTIONSTATUS_CONNECTED : QEL_CONNECTIONSTATUS_CLOSED;
        QelTransportReceiverConnectComplete(&e.stack.receiver.base,
                                            &e.transport.socket.connection.base,
                                            e.transport.socket.userData, connects);
        QelTransactionStatistics s;
        QelRemoteEntityGetStatistics(e.remote, &s);
        if (connects)
        {
            EXPECT_EQ(e.Sent(), std::vector<std::string>{kHead + Request(1) + "</packet>"});
            EXPECT_TRUE(e.events.empty());
            EXPECT_EQ(s.connections, 1u);
        }
        else
        {
            // The requester learns at once; the connection is gone.
            EXPECT_EQ(e.events, std::vector<std::string>{"response 1 (none)"});
            EXPECT_EQ(s.connectFailures, 1u);
            EXPECT_EQ(e.transport.socket.destroyed, 1);
            EXPECT_EQ(QelRemoteEntityGetOutboundConnection(e.remote), nullptr);
        }
    }
}

TEST(QelRemoteEntity, PeersNameForUsIsAdoptedOnceAndEscaped)
{
    Entity e(Config(true, 0));
    qeltest::LogCapture info("QelProtocolStack", {QEL_LOG_LEVEL_INFO});
    // A name that would break the open tag if it were pasted in as it is.
    const std::string name = "ravu:me;tag=\"1\" evil=\"&<";
    const std::string escaped = "ravu:me;tag=&quot;1&quot; evil=&quot;&amp;&lt;";
    const std::string packet = "<packet srcUri=\"ravu:peer\" dstUri=\"" + escaped +
                               "\" version=\"2\"><ack>9</ack></packet>";
    e.Receive(packet);
    e.Receive(packet);
    int adopted = 0;
    for (const std::string& m : info.Messages())
        adopted += m == "ravu:peer thinks my uri is " + name;
    EXPECT_EQ(adopted, 1);

    ASSERT_NE(e.Send(), nullptr);
    ASSERT_EQ(e.Sent().size(), 1u);
    const std::string expected = "<packet srcUri=\"" + escaped +
                                 "\" dstUri=\"ravu:peer\" version=\"2\">" + Request(1) +
                                 "</packet>";
    EXPECT_EQ(e.Sent()[0], expected);
    QelPacket* back = QelPacketCreateFromXml(e.Sent()[0].c_str(), xmltest::Allocator());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(QelPacketGetSrcUriAttribute(back)), name);
    EXPECT_EQ(QelPacketGetContent(back)->end - QelPacketGetContent(back)->begin, 1);
    QelPacketDestroy(back);
    // The constructed name stays what the log lines use.
    EXPECT_STREQ(QelRemoteEntityGetLocalUri(e.remote), "ravu:me");
}

TEST(QelRemoteEntity, ItemsAreHandledInDocumentOrder)
{
    Entity e(Config(true, 0));
    ASSERT_NE(e.Send(), nullptr);
    e.Receive("<packet srcUri=\"ravu:peer\" dstUri=\"ravu:me\" version=\"2\"><response "
              "transactionId=\"1\"><r></r></response><request transactionId=\"5\"><q/></request>"
              "<response transactionId=\"77\"/></packet>");
    EXPECT_EQ(e.events, (std::vector<std::string>{"response 1 <r></r>", "request 5"}));
    // Our answer to request 5 left in its own packet, without an ack: the
    // reliable configuration acknowledges nothing.
    ASSERT_EQ(e.Sent().size(), 2u);
    EXPECT_EQ(e.Sent()[1], kHead + "<response transactionId=\"5\"><ok/></response></packet>");
}

TEST(QelRemoteEntity, IncompatibleVersionIsIgnored)
{
    Entity e(Config(true, 0));
    qeltest::LogCapture errors("QelProtocolStack", {QEL_LOG_LEVEL_ERROR});
    e.Receive("<packet srcUri=\"ravu:peer\" dstUri=\"ravu:me\" version=\"3\"><request "
              "transactionId=\"5\"><q/></request></packet>");
    EXPECT_TRUE(e.events.empty());
    EXPECT_EQ(errors.Messages(), std::vector<std::string>{
                                     "Received packet with incompatible version 3 from ravu:peer"});
}

TEST(QelRemoteEntity, RepeatedRequestIsAnsweredFromHistoryUntilAcked)
{
    Entity e(Config(false, 0));
    qeltest::LogCapture info("QelProtocolStack", {QEL_LOG_LEVEL_INFO});
    const std::string request = "<packet srcUri=\"ravu:peer\" dstUri=\"ravu:me\" version=\"2\">" +
                                Request(5, "<q/>") + "</packet>";
    e.Receive(request);
    e.clock.RunUntil(3 * kS);
    e.Receive(request);
    // The application saw it once; the peer got the stored answer twice.
    EXPECT_EQ(e.events, std::vector<std::string>{"request 5"});
    const std::string answer = kHead + "<response transactionId=\"5\"><ok/></response></packet>";
    EXPECT_EQ(e.Sent(), (std::vector<std::string>{answer, answer}));
    e.Receive(
        "<packet srcUri=\"ravu:peer\" dstUri=\"ravu:me\" version=\"2\"><ack>5</ack></packet>");
    e.Receive(request);
    EXPECT_EQ(e.Sent().size(), 2u);
    EXPECT_TRUE(
        info.Contains("Ignoring duplicate request 5 from ravu:peer. Response already acked."));
    // The remembered id alone keeps the remote entity alive.
    QelRemoteEntityRemoveReference(e.remote);
    e.remote = QelProtocolStackFindRemote(&e.stack, "ravu:peer");
    EXPECT_NE(e.remote, nullptr);
}

TEST(QelProtocolStack, DatagramIsParsedWithItsLength)
{
    // Some transports hand over a view into a larger buffer: no NUL ends
    // the datagram, and what follows it is not part of it.
    Entity e(Config(true, 0));
    const std::string packet = "<packet srcUri=\"ravu:peer\" dstUri=\"ravu:me\" version=\"2\">" +
                               Request(5, "<q></q>") + "</packet>";
    // Exactly the datagram's bytes: reading on looking for a NUL leaves the
    // block (AddressSanitizer reports it).
    std::vector<uint8_t> datagram(packet.begin(), packet.end());
    qeltest::TestAddress sender(&e.transport.base, "192.0.2.9:5060");
    QelTransportReceiverProcessPacket(&e.stack.receiver.base, &e.transport.socket.base,
                                      datagram.data(), datagram.size(), &e.transport.base,
                                      sender.get(), nullptr);
    EXPECT_EQ(e.events, std::vector<std::string>{"request 5"});
}

TEST(QelProtocolStack, RunningStackRefusesNewTransportsAndListeners)
{
    Entity e(Config(true, 0));
    EXPECT_FALSE(QelProtocolStackStart(&e.stack));
    FakeTransport other(true);
    const QelTransactionConfig config = Config(true, 0);
    QelProtocolStackRegisterTransport(&e.stack, &other.base, &config);
    EXPECT_EQ(QelProtocolStackAddListener(&e.stack, "ravu:me", &other.base, nullptr), nullptr);
    EXPECT_EQ(QelVector_QelVoidPtrSize(&e.stack.transports), 1u);
    QelProtocolStackStop(&e.stack);
    EXPECT_TRUE(QelProtocolStackStart(&e.stack));
}

TEST(QelProtocolStack, TunnelCarriesPacketsAndReportsDelivery)
{
    struct Tunnel
    {
        QelPsTunnel base; // first member
        std::vector<std::string> sent;
        std::vector<QelVector_QelTransactionPtr*> pending;
    };
    static const QelPsTunnelPlugIn plugIn = {
        [](QelPsTunnel* t, const char* text, size_t length, QelVector_QelTransactionPtr* handed)
        {
            auto* self = reinterpret_cast<Tunnel*>(t);
            self->sent.emplace_back(text, length);
            self->pending.push_back(handed);
            return true;
        },
        [](QelPsTunnel* t) { delete reinterpret_cast<Tunnel*>(t); }};
    pstacktest::Clock clock;
    ASSERT_TRUE(QelProtocolStackInitialize());
    QelProtocolStack stack;
    ASSERT_NE(QelProtocolStackConstruct(&stack, &clock.timers, nullptr, xmltest::Allocator()),
              nullptr);
    {
        qeltest::LogCapture errors("QelProtocolStack", {QEL_LOG_LEVEL_ERROR});
        EXPECT_EQ(QelProtocolStackGetRemoteTunnel(&stack, "vize:peer", nullptr), nullptr);
        EXPECT_EQ(errors.Messages(),
                  std::vector<std::string>{"Cannot create remote: Tunnel mode not configured"});
    }
    const QelTransactionConfig config = Config(true, 0);
    QelProtocolStackSetTunnelInfo(&stack, "vize:me", &config,
                                  [](QelRemoteEntity*, void*, QelAllocator*)
                                  {
                                      auto* t = new Tunnel;
                                      QelPsTunnelConstructBase(&t->base, &plugIn);
                                      return &t->base;
                                  });
    QelRemoteEntity* remote = QelProtocolStackGetRemoteTunnel(&stack, "vize:peer", nullptr);
    ASSERT_NE(remote, nullptr);
    auto* tunnel = reinterpret_cast<Tunnel*>(remote->tunnel);
    std::vector<std::string> answers;
    QelRequest request;
    QelRequestConstruct(&request, "<m/>", 0, xmltest::Allocator());
    ASSERT_NE(QelRemoteEntitySendRequest(
                  remote, &request,
                  [](QelTransaction*, QelResponse* r, void* data)
                  {
                      static_cast<std::vector<std::string>*>(data)->push_back(
                          r ? QelResponseGetUnparsed(r) : "(none)");
                  },
                  &answers),
              nullptr);
    QelRequestDestruct(&request);
    ASSERT_EQ(tunnel->sent.size(), 1u);
    EXPECT_EQ(tunnel->sent[0], "<packet srcUri=\"vize:me\" dstUri=\"vize:peer\" version=\"2\">" +
                                   Request(1, "<m/>") + "</packet>");
    // The tunnel could not deliver: the request ends without response.
    QelRemoteEntityTunnelSendAck(remote, false, tunnel->pending[0]);
    EXPECT_EQ(answers, std::vector<std::string>{"(none)"});

    // Delivered, and answered through the tunnel.
    QelRequestConstruct(&request, "<n/>", 0, xmltest::Allocator());
    ASSERT_NE(QelRemoteEntitySendRequest(
                  remote, &request,
                  [](QelTransaction*, QelResponse* r, void* data)
                  {
                      static_cast<std::vector<std::string>*>(data)->push_back(
                          r ? QelResponseGetUnparsed(r) : "(none)");
                  },
                  &answers),
              nullptr);
    QelRequestDestruct(&request);
    ASSERT_EQ(tunnel->pending.size(), 2u);
    QelRemoteEntityTunnelSendAck(remote, true, tunnel->pending[1]);
    QelProtocolStackProcessPacketFromTunnel(
        &stack,
        "<packet srcUri=\"vize:peer\" dstUri=\"vize:me\" version=\"2\"><response "
        "transactionId=\"2\"><a></a></response></packet>",
        nullptr);
    EXPECT_EQ(answers, (std::vector<std::string>{"(none)", "<a></a>"}));
    QelRemoteEntityRemoveReference(remote);
    QelProtocolStackDestruct(&stack);
    QelProtocolStackUninitialize();
}

// A tunnel that, like the session tunnel, holds a reference on its remote
// entity from each send until it has reported that send; its reports are
// given by hand.
struct HeldTunnel
{
    QelPsTunnel base; // first member
    QelRemoteEntity* remote = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<QelVector_QelTransactionPtr*> pending;
    bool destroyed = false;

    static bool Send(QelPsTunnel* t, const char*, size_t, QelVector_QelTransactionPtr* handed)
    {
        auto* self = reinterpret_cast<HeldTunnel*>(t);
        QelRemoteEntityAddReference(self->remote);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->pending.push_back(handed);
        self->changed.notify_all();
        return true;
    }
    static void Destroy(QelPsTunnel* t)
    {
        auto* self = reinterpret_cast<HeldTunnel*>(t);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->destroyed = true;
        self->changed.notify_all();
    }
    // Waits (a few seconds at most) until the condition holds.
    template <typename Condition> bool WaitFor(Condition condition)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), condition);
    }
    void Report(size_t i)
    {
        QelVector_QelTransactionPtr* handed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            handed = pending[i];
        }
        QelRemoteEntityTunnelSendAck(remote, true, handed);
        QelRemoteEntityRemoveReference(remote);
    }
};

TEST(QelProtocolStack, EntityDeletedWithAPacketInItsTunnelLivesUntilTheTunnelReports)
{
    static const QelPsTunnelPlugIn plugIn = {HeldTunnel::Send, HeldTunnel::Destroy};
    // Outlive the stack: the entities' tunnels point at them.
    HeldTunnel first;
    HeldTunnel second;
    pstacktest::Clock clock;
    ASSERT_TRUE(QelProtocolStackInitialize());
    QelProtocolStack stack;
    ASSERT_NE(QelProtocolStackConstruct(&stack, &clock.timers, nullptr, xmltest::Allocator()),
              nullptr);
    const QelTransactionConfig config = Config(true, 20 * kMs);
    QelProtocolStackSetTunnelInfo(&stack, "vize:me", &config,
                                  [](QelRemoteEntity* remote, void* which, QelAllocator*)
                                  {
                                      auto* t = static_cast<HeldTunnel*>(which);
                                      t->remote = remote;
                                      QelPsTunnelConstructBase(&t->base, &plugIn);
                                      return &t->base;
                                  });
    QelRemoteEntity* remote = QelProtocolStackGetRemoteTunnel(&stack, "vize:a", &first);
    ASSERT_NE(remote, nullptr);
    QelRemoteEntity* other = QelProtocolStackGetRemoteTunnel(&stack, "vize:b", &second);
    ASSERT_NE(other, nullptr);
    // A request waits in the packet under assembly (the clock never moves)
    // when its answer comes, as when the peer answers an earlier copy: the
    // entity is left with no transaction, only that packet and its ack.
    QelRequest request;
    QelRequestConstruct(&request, "<m/>", 0, xmltest::Allocator());
    ASSERT_NE(QelRemoteEntitySendRequest(remote, &request, nullptr, nullptr), nullptr);
    QelRequestDestruct(&request);
    QelProtocolStackProcessPacketFromTunnel(
        &stack,
        "<packet srcUri=\"vize:a\" dstUri=\"vize:me\" version=\"2\"><response "
        "transactionId=\"1\"><a/></response></packet>",
        &first);
    EXPECT_TRUE(first.pending.empty());

    // The last reference goes: stopping the entity flushes the packet into
    // the tunnel. The other entity is deleted behind it on the same thread,
    // so once it is gone the first one has been dealt with too.
    QelRemoteEntityRemoveReference(remote);
    ASSERT_TRUE(first.WaitFor([&] { return first.pending.size() == 1; }));
    QelRemoteEntityRemoveReference(other);
    ASSERT_TRUE(second.WaitFor([&] { return second.destroyed; }));
    EXPECT_FALSE(first.destroyed);

    // The report reaches a live entity, which then goes.
    first.Report(0);
    EXPECT_TRUE(first.WaitFor([&] { return first.destroyed; }));
    QelProtocolStackDestruct(&stack);
    QelProtocolStackUninitialize();
}

} // namespace
