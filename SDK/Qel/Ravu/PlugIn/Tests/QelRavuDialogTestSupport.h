#pragma once
// A dialog over a real protocol stack on the manual clock: the stack listens
// as ravu:me on an in-memory datagram network, and a scripted peer at
// 192.0.2.2:5060 (ravu:peer) answers each request with the replies text the
// test chooses, or stays silent.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "QelRavuDialog.h"
#include "QelRavuPlugInInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/ProtocolStack/QelProtocolStack.h"
#include "SDK/Qel/Transport/Testing/QelMemoryTransport.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

namespace ravudialogtest
{

constexpr QelTime kMs = 1000000;
constexpr QelTime kS = 1000 * kMs;
constexpr QelTime kStart = 1000 * kS;

inline QelTime Now()
{
    return QelTimeGetCurrentMonotonicTime() - kStart;
}

// Runs the timers and the network deliveries due up to kStart + until, each
// at its time.
inline void RunNetworkUntil(qelmem::Network& network, QelTimerManager* timers, QelTime until)
{
    for (;;)
    {
        network.Deliver();
        // The timers first: what they send is due on the network now.
        const QelTime timer = QelTimerManagerExecute(timers, 0);
        const QelTime next = std::min(timer, network.NextDue());
        if (next > kStart + until)
            break;
        if (next > QelTimeGetCurrentMonotonicTime())
            QelTimeSetManualMonotonicTimeForTesting(next);
    }
    QelTimeSetManualMonotonicTimeForTesting(kStart + until);
    QelTimerManagerExecute(timers, 0);
    network.Deliver();
}

// A request the peer received: its transaction id and the commands text.
struct Request
{
    QelTime at;
    unsigned id;
    std::string commands;
};

// The owner a dialog works for: a reference count whose destroy callback
// records that it ran.
struct Owner
{
    QelReferenceCountedObject header;
    int destroyed = 0;
    static int32_t Destroy(QelReferenceCountedObject* o)
    {
        ++reinterpret_cast<Owner*>(o)->destroyed;
        return 0;
    }
    Owner() { QelReferenceCountedObjectConstruct(&header, Destroy); }
    int32_t Count() const { return __atomic_load_n(&header.referenceCount, __ATOMIC_ACQUIRE); }
};

struct Harness
{
    bool initialized = QelRavuPlugInInitialize();
    QelTimerManager timers;
    qelmem::Network network;
    qelmem::Transport transport{network, "UDP", true};
    QelTransactionConfig config;
    QelRavuSignalingStack stack;
    QelProtocolStack& protocolStack = stack.protocolStack;
    QelRemoteEntity* remote = nullptr;
    QelTransportAddress peerAddress;
    std::vector<Request> requests;
    // The replies for a request (its commands text); "" stays silent.
    std::function<std::string(const std::string& commands)> answer;

    Harness()
    {
        EXPECT_TRUE(initialized);
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        QelAllocator* a = xmltest::Allocator();
        QelTimerManagerConstruct(&timers, 16, 1, a);
        EXPECT_NE(nullptr, QelRavuSignalingStackConstruct(&stack, &timers, a));
        QelTransactionConfigConstructUnreliable(&config);
        QelTransactionConfigSetSendDelay(&config, 0);
        QelProtocolStackRegisterTransport(&protocolStack, transport.get(), &config);
        QelSocketAddress local = qelmem::ParseAddress("192.0.2.1:5060");
        QelTransportAddress localAddress;
        QelTransportAddressConstructFromSocketAddress(&localAddress, transport.get(), &local);
        EXPECT_NE(nullptr, QelProtocolStackAddListener(&protocolStack, "ravu:me", transport.get(),
                                                       &localAddress));
        QelTransportAddressDestruct(&localAddress);
        EXPECT_TRUE(QelProtocolStackStart(&protocolStack));
        QelSocketAddress peer = qelmem::ParseAddress("192.0.2.2:5060");
        QelTransportAddressConstructFromSocketAddress(&peerAddress, transport.get(), &peer);
        remote =
            QelProtocolStackGetRemote(&protocolStack, "ravu:peer", transport.get(), &peerAddress);
        EXPECT_NE(nullptr, remote);
        network.Listen("192.0.2.2:5060", [this](const qelmem::Datagram& d) { OnDatagram(d); });
    }
    ~Harness()
    {
        if (remote != nullptr)
            QelRemoteEntityRemoveReference(remote);
        QelRavuSignalingStackDestruct(&stack);
        QelTransportAddressDestruct(&peerAddress);
        QelTimerManagerDestruct(&timers);
        QelTimeClearManualMonotonicTimeForTesting();
        QelRavuPlugInUninitialize();
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    void OnDatagram(const qelmem::Datagram& d)
    {
        const std::string packet(d.bytes.begin(), d.bytes.end());
        static const std::regex request("<request transactionId=\"(\\d+)\">(.*?)</request>");
        for (auto it = std::sregex_iterator(packet.begin(), packet.end(), request);
             it != std::sregex_iterator(); ++it)
        {
            const unsigned id = static_cast<unsigned>(std::stoul((*it)[1]));
            // A retransmission is not a new request.
            bool seen = false;
            for (const Request& r : requests)
                seen = seen || r.id == id;
            if (seen)
                continue;
            requests.push_back({Now(), id, (*it)[2]});
            const std::string replies = answer ? answer((*it)[2]) : "";
            if (!replies.empty())
                Respond(id, replies);
        }
    }
    void Respond(unsigned id, const std::string& body)
    {
        const std::string text = "<packet srcUri=\"ravu:peer\" dstUri=\"ravu:me\" version=\"2\">"
                                 "<response transactionId=\"" +
                                 std::to_string(id) + "\">" + body + "</response></packet>";
        network.Send(qelmem::ParseAddress("192.0.2.2:5060"), qelmem::ParseAddress("192.0.2.1:5060"),
                     std::vector<uint8_t>(text.begin(), text.end()));
    }

    void RunUntil(QelTime until) { RunNetworkUntil(network, &timers, until); }
};

// A replies document with one reply per result, from the peer.
inline std::string Replies(const std::vector<int>& results)
{
    std::string text = "<replies version=\"1\"><from>ravu:peer</from>";
    for (int result : results)
        text += "<reply result=\"" + std::to_string(result) +
                "\"><dialogId><local>9</local><remote>5</remote></dialogId></reply>";
    return text + "</replies>";
}

} // namespace ravudialogtest
