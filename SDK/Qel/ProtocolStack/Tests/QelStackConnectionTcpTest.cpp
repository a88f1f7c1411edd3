// A stack connection on the real TCP transport, on loopback inside a private
// network namespace, with a Python peer that frames its packets itself: two
// packets in one read, one packet byte by byte, a syntax error followed by a
// good packet, our framed answer read with ElementTree, and broken framing
// closing the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "QelStackConnectionTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

// What the stack's receiver does with stream connections, reduced to the
// parts a single connection needs, over a stack that listens on the socket.
struct StackReceiver
{
    // Callbacks receive only a pointer to base, and Self casts it back to the whole object, which
    // works only while base sits at offset zero.
    QelTransportReceiver base; // first member
    QelTransportReceiverPlugIn table{};
    QelProtocolStack* stack = nullptr;
    QelTransport* transport = nullptr;
    QelTransportSocket* socket = nullptr;
    // Not usable until newConnection has constructed it; the test destructs it only after packets
    // have arrived through it.
    QelStackConnection connection;
    std::atomic<bool> accepted{false};
    // Set either by a framing failure in processData or by the transport reporting the connection
    // closed, so waiting on it covers both. Atomic because the test body polls it while callbacks
    // write it.
    std::atomic<bool> broken{false};

    static StackReceiver* Self(QelTransportReceiver* r)
    {
        return reinterpret_cast<StackReceiver*>(r);
    }

    StackReceiver()
    {
        table.newConnection = [](QelTransportReceiver* r, QelTransportSocket* socket,
                                 QelTransportConnection* c, QelTransport* transport) -> void*
        {
            StackReceiver* self = Self(r);
            // Testing accepted first keeps a second connection from being constructed over the
            // live one. A failed construction leaves accepted false, so a later attempt can still
            // succeed.
            if (self->accepted || !QelStackConnectionConstructInbound(
                                      &self->connection, self->stack, transport, socket, c))
                return nullptr;
            self->accepted = true;
            // This pointer comes back as userData in processData.
            return &self->connection;
        };
        table.connectComplete = [](QelTransportReceiver*, QelTransportConnection*, void*, bool) {};
        table.connectionClosed = [](QelTransportReceiver* r, QelTransportConnection*, void*)
        { Self(r)->broken = true; };
        table.processData = [](QelTransportReceiver* r, QelTransportConnection*, void* userData,
                               const uint8_t* data, size_t length, uint8_t flag,
                               const QelTransportPacketInfo* info)
        {
            auto* c = static_cast<QelStackConnection*>(userData);
            // A parse failure is passed on through broken, not the return value, leaving the test
            // body to end the connection.
            if (!QelStackConnectionParse(c, data, length, flag, info))
                Self(r)->broken = true;
            return true;
        };
        table.processPacket = [](QelTransportReceiver*, QelTransportSocket*, const uint8_t*, size_t,
                                 QelTransport*, const QelTransportAddress*,
                                 const QelTransportPacketInfo*) {};
        QelTransportReceiverConstructBase(&base, &table);
    }
};

TEST(QelStackConnectionTcp, PythonPeerFramesPacketsAndReadsOurs)
{
    if (!qeltest::InNetworkNamespace())
        return;
    ASSERT_TRUE(QelProtocolStackInitialize());
    pstacktest::Recorder::Install();
    {
        // Inside: the log goes away with the module.
        qeltest::LogCapture errors("QelProtocolStack", {QEL_LOG_LEVEL_ERROR});
        qeltest::TcpOnEngine tcp;
        QelTimerManager timers;
        QelTimerManagerConstruct(&timers, 16, 1, xmltest::Allocator());
        QelProtocolStack stack;
        ASSERT_NE(QelProtocolStackConstruct(&stack, &timers, nullptr, xmltest::Allocator()),
                  nullptr);
        QelTransactionConfig config;
        QelTransactionConfigConstructReliable(&config);
        QelProtocolStackRegisterTransport(&stack, tcp.t, &config);
        // Port 0 lets the system pick a free port; the real one is read back below once the socket
        // is started and goes to the peer on its command line.
        qeltest::TestAddress local(tcp.t, "127.0.0.1:0");
        QelTransportSocket* socket =
            QelProtocolStackAddListener(&stack, "ravu:endpoint", tcp.t, local.get());
        ASSERT_NE(socket, nullptr);
        StackReceiver receiver;
        // Must be set before the socket starts, because newConnection passes it to the
        // connection's constructor.
        receiver.stack = &stack;
        QelTransportSocketStart(socket, &receiver.base);
        qeltest::TestAddress bound(tcp.t);
        ASSERT_TRUE(QelTransportSocketGetLocalAddress(socket, bound.get()));
        const uint16_t port = QelSocketAddressGetPort(QelTransportAddressGetAddress(bound.get()));

        const std::string output = xmltest::WriteTestFile("stack_peer.out", "");
        // exec replaces the shell with Python, so the pid waited on below is the peer's own. Its
        // stderr joins the output file, so a traceback shows up in the failure message and breaks
        // the final comparison.
        const pid_t peer =
            qeltest::Spawn({"sh", "-c",
                            "exec python3 " + std::string(QEL_TEST_SOURCE_DIR) + "/stack_peer.py " +
                                std::to_string(port) + " >" + output + " 2>&1"});
        // Starting Python alone can take seconds on a loaded machine.
        ASSERT_TRUE(qeltest::WaitFor([] { return pstacktest::Delivered().size() == 4; },
                                     std::chrono::milliseconds(60000)))
            << xmltest::CommandOutput("cat " + output);
        const std::string head =
            "<packet srcUri=\"ravu:peer\" dstUri=\"ravu:endpoint\" version=\"2\">";
        // The packet with the syntax error leaves no entry here, and the good one after it still
        // arrives. The attribute's "<" appears escaped in the expected text.
        EXPECT_EQ(pstacktest::Delivered(),
                  (std::vector<std::string>{
                      head + "<ack>1</ack></packet>",
                      head + "<request transactionId=\"2\"><c a=\"&lt;\"></c></request></packet>",
                      head + "<ack>3</ack></packet>", head + "<ack>5</ack></packet>"}));
        // Asserting the size first protects the index on the next line. The rfind from position 0
        // is a prefix test, leaving the column number open.
        ASSERT_EQ(errors.Messages().size(), 1u);
        EXPECT_EQ(errors.Messages()[0].rfind("Syntax Error: Line 1, Column ", 0), 0u);

        // Plain packet text without framing, which the send adds; transactionId 2 answers the
        // peer's request 2.
        const std::string answer = "<packet srcUri=\"ravu:endpoint\" dstUri=\"ravu:peer\" "
                                   "version=\"2\"><response transactionId=\"2\"><r/></response>"
                                   "<ack>2</ack></packet>";
        ASSERT_TRUE(QelStackConnectionSend(&receiver.connection, answer.data(), answer.size()));
        // The peer's unframed bytes break the stream; the owner closes it.
        ASSERT_TRUE(qeltest::WaitFor([&] { return receiver.broken.load(); },
                                     std::chrono::milliseconds(10000)));
        // Copied before the recorder lets go, so the later count doesn't depend on what Release
        // does. Still four means the broken bytes delivered nothing more.
        const std::vector<std::string> delivered = pstacktest::Delivered();
        pstacktest::Recorder::Release(&receiver.connection);
        // Comes before waitpid, which has no timeout: the peer's last expected line is "closed",
        // so it has to see the connection end first.
        QelStackConnectionDestruct(&receiver.connection);
        int status = 0;
        waitpid(peer, &status, 0);
        // Read only after the peer has exited, when its buffered output has been written out.
        EXPECT_EQ(xmltest::ReadFile(output), "packet ravu:endpoint 2 response ack\nclosed\n");
        EXPECT_EQ(delivered.size(), 4u);
        // Teardown runs in reverse: the socket stops before its stack goes, and the timers outlast
        // the stack that was built on them.
        QelTransportSocketStop(socket);
        QelProtocolStackDestruct(&stack);
        QelTimerManagerDestruct(&timers);
    }
    QelRemoteEntitySetPacketObserverForTesting(nullptr, nullptr);
    QelProtocolStackUninitialize();
}

} // namespace
