// Two stacks over the real UDP and TCP transports on loopback, inside a
// private network namespace, with their timers on a timer loop: a whole
// session from offer to the termination handshake, a membership packet
// through it, and what travels on the wire as dissected by tshark.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "QelRavuStackTestSupport.h"
#include "SDK/Qel/Os/QelTimerLoop.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Vize/PlugIn/QelVizeSubscription.h"

namespace
{

using ravustacktest::Recorder;
using ravustacktest::SetCapabilities;

// Kept on the heap, like the harness of the other tests.
struct Loopback
{
    struct Init
    {
        Init() { EXPECT_TRUE(QelRavuPlugInInitialize()); }
        ~Init() { QelRavuPlugInUninitialize(); }
    } init;
    qeltest::TcpOnEngine tcp;
    qeltest::EngineRunner udpEngine;
    QelUdpTransport udpTransport;
    QelTransport* udp = nullptr;
    QelTimerLoop timers;
    QelRavuSignalingStack alice;
    QelRavuSignalingStack bob;
    Recorder aliceHandler;
    Recorder bobHandler;

    Loopback()
    {
        udpEngine.Start();
        QelUdpTransportConstruct(&udpTransport, &udpEngine.engine, QelMallocAllocatorGet());
        udp = QelUdpTransportGetTransport(&udpTransport);
        QelTransportManagerRegisterTransport(QelTransportManagerGetDefault(), udp);
        QelTransportManagerRegisterTransport(QelTransportManagerGetDefault(), tcp.t);
        QelTimerLoopConstruct(&timers, "Timers", 0, 1, QelMallocAllocatorGet());
        for (QelRavuSignalingStack* s : {&alice, &bob})
            EXPECT_NE(nullptr,
                      QelRavuSignalingStackConstruct(s, QelTimerLoopGetTimerManager(&timers),
                                                     QelMallocAllocatorGet()));
    }
    ~Loopback()
    {
        for (Recorder* r : {&aliceHandler, &bobHandler})
            if (r->session != nullptr)
            {
                QelSessionStop(r->session);
                QelSessionRemoveReference(r->session);
                r->session = nullptr;
            }
        QelRavuSignalingStackDestruct(&alice);
        QelRavuSignalingStackDestruct(&bob);
        QelTimerLoopStop(&timers);
        QelTimerLoopDestruct(&timers);
        QelTransportManagerUnregisterTransport(QelTransportManagerGetDefault(), udp);
        QelTransportManagerUnregisterTransport(QelTransportManagerGetDefault(), tcp.t);
        QelUdpTransportDestruct(&udpTransport);
    }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    static void Listen(QelRavuSignalingStack* stack, const std::string& uriText,
                       QelTransport* transport, const char* address)
    {
        QelUri uri;
        QelUriConstructCStr(&uri, uriText.c_str(), QelMallocAllocatorGet());
        qeltest::TestAddress local(transport, address);
        EXPECT_TRUE(QelRavuSignalingStackAddListener(stack, &uri, local.get()));
        QelUriDestruct(&uri);
    }
};

std::atomic<int> g_terminated{0};

// How alice's membership subscription ended.
int32_t NotifyNothing(QelSubscriptionHandler*, QelSubscription*, const char*, const char*)
{
    return 0;
}
void Deactivated(QelSubscriptionHandler*, QelSubscription*, bool) {}
void Terminated(QelSubscriptionHandler*, QelSubscription*, int32_t reason)
{
    g_terminated = reason;
}
const QelSubscriptionHandlerPlugIn kHandlerTable = {NotifyNothing, Deactivated, Terminated};
QelSubscriptionHandler g_handler = {&kHandlerTable};

// Offer, answer, accept, a membership subscription answered inside the
// session, terminate; over one transport.
void WholeSession(Loopback& l, const std::string& transport, int alicePort, int bobPort)
{
    const std::string aliceUri =
        "ravu:alice@127.0.0.1:" + std::to_string(alicePort) + ";transport=" + transport;
    const std::string bobUri =
        "ravu:bob@127.0.0.1:" + std::to_string(bobPort) + ";transport=" + transport;
    QelTransport* t = transport == "UDP" ? l.udp : l.tcp.t;
    Loopback::Listen(&l.alice, aliceUri, t, ("127.0.0.1:" + std::to_string(alicePort)).c_str());
    Loopback::Listen(&l.bob, bobUri, t, ("127.0.0.1:" + std::to_string(bobPort)).c_str());
    ASSERT_TRUE(QelRavuSignalingStackStart(&l.alice));
    ASSERT_TRUE(QelRavuSignalingStackStart(&l.bob));
    QelSignalingStack* b = QelRavuSignalingStackGetSignalingStack(&l.bob);
    b->table->SetSessionHandler(b, &l.bobHandler.base, nullptr);

    QelSignalingStack* a = QelRavuSignalingStackGetSignalingStack(&l.alice);
    QelUri uri;
    QelUriConstructCStr(&uri, bobUri.c_str(), QelMallocAllocatorGet());
    QelSession* s = a->table->CreateSession(a, &uri, nullptr, &l.aliceHandler.base);
    QelUriDestruct(&uri);
    ASSERT_NE(nullptr, s);
    SetCapabilities(s);
    ASSERT_TRUE(QelSessionInitiate(s, nullptr));
    ASSERT_TRUE(qeltest::WaitFor([&] { return l.bobHandler.session != nullptr; }));
    SetCapabilities(l.bobHandler.session);
    ASSERT_TRUE(qeltest::WaitFor([&] { return l.aliceHandler.Events() == "RemoteUpdated 0"; }));
    EXPECT_TRUE(QelSessionAccept(l.bobHandler.session));
    ASSERT_TRUE(
        qeltest::WaitFor([&] { return l.aliceHandler.Events() == "RemoteUpdated 0, Accepted"; }));
    // A membership subscription of alice's crosses the session to bob,
    // whose stack has no server side and answers 501 in the same session.
    g_terminated = 0;
    QelRemoteEntity* remote = QelProtocolStackGetRemoteTunnel(
        &l.alice.vizeStack.protocolStack, (bobUri + ";tag=0123456789ABCDEF").c_str(), s);
    ASSERT_NE(nullptr, remote);
    QelVector_QelString resources;
    QelVector_QelStringConstructDefault(&resources, QelMallocAllocatorGet());
    QelString conference;
    QelStringConstructCStr(&conference, "conf", QelMallocAllocatorGet());
    QelVector_QelStringPushBack(&resources, &conference);
    QelStringDestruct(&conference);
    QelSubscription* subscription = QelVizeSignalingStackCreateSubscription_(
        &l.alice.vizeStack, remote, "participant", &resources, &g_handler);
    QelVector_QelStringDestruct(&resources);
    QelRemoteEntityRemoveReference(remote);
    ASSERT_NE(nullptr, subscription);
    ASSERT_TRUE(QelSubscriptionActivate(subscription));
    ASSERT_TRUE(qeltest::WaitFor([&] { return g_terminated != 0; }));
    EXPECT_EQ(QEL_SUBSCRIPTION_TERMINATE_SERVER_ERROR, g_terminated);
    // The creation reference.
    QelVizeDialogRemoveReference(&static_cast<QelVizeSubscription*>(subscription->owner)->dialog);
    EXPECT_TRUE(QelSessionTerminate(s));
    EXPECT_TRUE(qeltest::WaitFor(
        [&]
        {
            return l.aliceHandler.Events() == "RemoteUpdated 0, Accepted, TerminateCompleted" &&
                   l.bobHandler.Events() == "Initiated -1, Terminated 6";
        }))
        << l.aliceHandler.Events() << " / " << l.bobHandler.Events();
    QelSessionRemoveReference(s);
}

TEST(QelRavuLoopback, SessionOverTcp)
{
    if (!qeltest::InNetworkNamespace())
        return;
    auto lOwned = std::make_unique<Loopback>();
    Loopback& l = *lOwned;
    WholeSession(l, "TCP", 5072, 5073);
}

// The capture is dissected as XML: the commands
// travel in their compact form, without namespace declarations.
TEST(QelRavuLoopback, SessionOverUdpOnTheWire)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const std::string capture = std::string(QEL_TEST_BINARY_DIR) + "/ravu-udp.pcapng";
    const std::string log = std::string(QEL_TEST_BINARY_DIR) + "/ravu-dumpcap.txt";
    unlink(capture.c_str());
    // dumpcap loads no dissectors, so it captures at once. It stops by
    // itself: packets still in the kernel's capture block when it is
    // interrupted would be lost.
    const pid_t dumpcap = qeltest::Spawn(
        {"sh", "-c",
         "exec dumpcap -q -a duration:3 -i lo -f 'udp port 5071' -w " + capture + " 2>" + log});
    ASSERT_TRUE(qeltest::WaitFor(
        [&] { return qeltest::Shell("cat " + log).find("Capturing") != std::string::npos; },
        std::chrono::milliseconds(10000)));
    // The message comes a moment before the capture filter is in place.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        auto lOwned = std::make_unique<Loopback>();
        Loopback& l = *lOwned;
        WholeSession(l, "UDP", 5070, 5071);
    }
    int status = 0;
    waitpid(dumpcap, &status, 0);
    // This tshark offers no "xml" for a UDP port, but its XML heuristic for
    // UDP payloads does the same.
    const std::string tags =
        qeltest::Shell("tshark -r " + capture + " --enable-heuristic xml_udp -T fields -e xml.tag");
    for (const char* tag : {"<commands version=\"1\">", "<sInit>", "<caps", "<sAns>", "<sAcc>",
                            "<genCmd protocol=\"VIZE\">", "<sTerm>"})
        EXPECT_NE(std::string::npos, tags.find(tag)) << tag << "\n" << tags;
    EXPECT_EQ(std::string::npos, tags.find("xmlns")) << tags;
    // The membership packets ride escaped inside the session's documents:
    // the subscribe one way, its reply the other.
    const std::string contents = qeltest::Shell(
        "tshark -r " + capture + " --enable-heuristic xml_udp -V | grep -A1 '<cnt>'");
    for (const char* text :
         {"&lt;packet srcUri=&quot;ravu:alice@127.0.0.1:5070;transport=UDP&quot; "
          "dstUri=&quot;ravu:bob@127.0.0.1:5071;transport=UDP;tag=0123456789ABCDEF&quot;",
          "&lt;request transactionId=&quot;1&quot;>&lt;commands ver",
          "&lt;response transactionId=&quot;1&quot;>&lt;replies ver"})
        EXPECT_NE(std::string::npos, contents.find(text)) << text << "\n" << contents;
    EXPECT_EQ(std::string::npos, tags.find("<sessionInitiate")) << tags;
}

} // namespace
