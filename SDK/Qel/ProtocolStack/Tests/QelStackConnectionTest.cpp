// Stack connections on a scripted transport: packets cut into reads in any
// way, syntax errors, broken framing, message-oriented transports, sending,
// outbound construction, and packets the stack does not take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelRemoteEntity.h"
#include "QelStackConnectionTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

using pstacktest::Delivered;
using pstacktest::FakeTransport;
using pstacktest::Frame;
using pstacktest::Inbound;

namespace
{

// Both in the form the encoder writes, so that their encodings are themselves.
const std::string kRequest =
    "<packet srcUri=\"ravu:a@example.com\" dstUri=\"ravu:b@example.com;transport=TCP\" "
    "version=\"2\"><request transactionId=\"7\"><commands version=\"1\"><c "
    "a=\"&quot;&amp;&lt;\">x</c></commands></request><ack>6</ack></packet>";
const std::string kResponse = "<packet srcUri=\"ravu:a@example.com\" dstUri=\"ravu:b\" "
                              "version=\"2\"><response transactionId=\"7\"><replies "
                              "version=\"1\"></replies></response></packet>";
// An element the schema does not allow inside an ack, on the second line.
const std::string kBroken = "<packet srcUri=\"ravu:a@example.com\" dstUri=\"b\" version=\"2\">\n"
                            "<ack>1<oops/></ack></packet>";

class QelStackConnectionTest : public ::testing::Test
{
  protected:
    void SetUp() override { QelProtocolStackInitialize(); }
    void TearDown() override { QelProtocolStackUninitialize(); }
};

TEST_F(QelStackConnectionTest, DeliversEachPacketWhenItsLastByteArrives)
{
    // The second packet comes in two fragments.
    const std::string stream =
        Frame(kRequest) + Frame(kResponse.substr(0, 40), true) + Frame(kResponse.substr(40));
    for (size_t piece : {stream.size(), size_t{1}, size_t{7}})
    {
        SCOPED_TRACE(piece);
        Inbound in;
        ASSERT_TRUE(in.built);
        EXPECT_EQ(in.connection.state, QEL_STACK_CONNECTION_NEW);
        const size_t firstEnd = Frame(kRequest).size();
        for (size_t at = 0; at < stream.size(); at += piece)
        {
            ASSERT_TRUE(in.Feed(stream.substr(at, piece)));
            const size_t fed = std::min(at + piece, stream.size());
            const size_t expected = fed < firstEnd ? 0 : fed < stream.size() ? 1 : 2;
            ASSERT_EQ(Delivered().size(), expected) << "after " << fed << " bytes";
        }
        EXPECT_EQ(Delivered(), (std::vector<std::string>{kRequest, kResponse}));
        const auto packets = pstacktest::Recorder::Packets();
        EXPECT_EQ(packets[0].remoteUri, "ravu:a@example.com");
        EXPECT_EQ(packets[1].connection, &in.connection);
        EXPECT_EQ(in.connection.state, QEL_STACK_CONNECTION_ATTACHED);
        // The connection dropped every reference it took.
        EXPECT_EQ(in.References("ravu:a@example.com"), 0);
    }
}

TEST_F(QelStackConnectionTest, SyntaxErrorIsLoggedOnceAndCostsOnlyItsPacket)
{
    qeltest::LogCapture errors("QelProtocolStack", {QEL_LOG_LEVEL_ERROR});
    Inbound in;
    ASSERT_TRUE(in.built);
    // The broken packet arrives in three reads; the error is in the first
    // and the rest of the packet is skipped, not parsed as a new document.
    const std::string broken = Frame(kBroken);
    ASSERT_TRUE(in.Feed(broken.substr(0, 70)));
    ASSERT_TRUE(in.Feed(broken.substr(70, 5)));
    ASSERT_TRUE(in.Feed(broken.substr(75) + Frame(kRequest)));
    EXPECT_EQ(Delivered(), std::vector<std::string>{kRequest});
    ASSERT_EQ(errors.Messages().size(), 1u);
    EXPECT_EQ(errors.Messages()[0],
              "Syntax Error: Line 2, Column 13. Could not find element oops in schema");

    // A packet cut short by its frame fails at its end, and the next one
    // still parses.
    ASSERT_TRUE(in.Feed(Frame(kResponse.substr(0, 60)) + Frame(kResponse)));
    EXPECT_EQ(Delivered(), (std::vector<std::string>{kRequest, kResponse}));
    ASSERT_EQ(errors.Messages().size(), 2u);
    EXPECT_NE(errors.Messages()[1].find("Syntax Error: Line 1, Column 61. XML: Missing end-tag"),
              std::string::npos)
        << errors.Messages()[1];
}

TEST_F(QelStackConnectionTest, BadFramingFailsTheParse)
{
    const std::string cases[] = {
        "XE" + Frame(kRequest).substr(2),              // wrong magic
        std::string("QE\x01\x00\x00\x00\x00\x01<", 9), // reserved byte set
        std::string("QE\x00\x02\x00\x00\x00\x01<", 9), // partial flag neither 0 nor 1
        kRequest,                                      // a packet without framing
    };
    for (const std::string& bad : cases)
    {
        SCOPED_TRACE(bad);
        Inbound in;
        ASSERT_TRUE(in.built);
        // What came before the bad bytes was delivered.
        EXPECT_FALSE(in.Feed(Frame(kResponse) + bad));
        EXPECT_EQ(Delivered(), std::vector<std::string>{kResponse});
    }
}

TEST_F(QelStackConnectionTest, MessageOrientedTransportCarriesOnePacketPerMessage)
{
    Inbound in(true);
    ASSERT_TRUE(in.built);
    // A piece without the completion flag waits for the rest.
    ASSERT_TRUE(in.Feed(kRequest.substr(0, 30), 0));
    EXPECT_TRUE(Delivered().empty());
    ASSERT_TRUE(in.Feed(kRequest.substr(30), 1));
    ASSERT_TRUE(in.Feed(kResponse, 1));
    EXPECT_EQ(Delivered(), (std::vector<std::string>{kRequest, kResponse}));

    // Sending writes the text as one message, without a framing header.
    ASSERT_TRUE(QelStackConnectionSend(&in.connection, kResponse.data(), kResponse.size()));
    EXPECT_EQ(in.transport.socket.connection.sent, std::vector<std::string>{kResponse});
}

TEST_F(QelStackConnectionTest, StreamSendFramesThePacketAndThePeerReadsItBack)
{
    Inbound a, b;
    ASSERT_TRUE(a.built && b.built);
    ASSERT_TRUE(QelStackConnectionSend(&a.connection, kRequest.data(), kRequest.size()));
    const std::vector<std::string>& sent = a.transport.socket.connection.sent;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Frame(kRequest));
    ASSERT_TRUE(b.Feed(sent[0]));
    EXPECT_EQ(Delivered(), std::vector<std::string>{kRequest});

    a.transport.socket.connection.sendResult = false;
    EXPECT_FALSE(QelStackConnectionSend(&a.connection, kRequest.data(), kRequest.size()));
}

TEST_F(QelStackConnectionTest, InboundAndOutboundConstruction)
{
    QelTimeSetManualMonotonicTimeForTesting(123456789);
    qeltest::ManualClockRelease clockRelease; // on every way out
    {
        Inbound in;
        ASSERT_TRUE(in.built);
        EXPECT_EQ(in.connection.createdAt, 123456789);
        EXPECT_EQ(in.connection.remote, nullptr);
        EXPECT_EQ(in.connection.pendingNode, nullptr);
        EXPECT_FALSE(in.connection.syntaxError);
        char buffer[80];
        EXPECT_EQ(QelStackConnectionGetAddress(&in.connection, buffer, sizeof buffer), 14u);
        EXPECT_STREQ(buffer, "192.0.2.7:5061");
        // A transport without a status operation counts as connected.
        in.transport.socket.connection.status = QEL_CONNECTIONSTATUS_CLOSED;
        EXPECT_EQ(QelStackConnectionGetSendStatus(&in.connection), QEL_CONNECTIONSTATUS_CONNECTED);
    }
    QelTimeClearManualMonotonicTimeForTesting();

    qeltest::LogCapture errors("QelProtocolStack", {QEL_LOG_LEVEL_ERROR});
    Inbound in;
    FakeTransport& transport = in.transport;
    qeltest::TestAddress address(&transport.base, "192.0.2.1:5060");
    QelRemoteEntity* remote = QelProtocolStackGetRemote(&in.stack, "ravu:peer@example.com",
                                                        &transport.base, address.get());
    ASSERT_NE(remote, nullptr);
    QelStackConnection connection;
    QelConnectionStatus status = -1;
    // From here on the transport's connections report their status.
    transport.connectionTable.getStatus = [](QelTransportConnection* c)
    { return FakeTransport::Of(c)->status; };

    transport.socket.refuse = true;
    EXPECT_EQ(QelStackConnectionConstructOutbound(&connection, &in.stack, &transport.base,
                                                  &transport.socket.base, remote, nullptr, &status),
              nullptr);
    EXPECT_EQ(status, QEL_CONNECTIONSTATUS_CLOSED);
    EXPECT_EQ(errors.Messages(),
              std::vector<std::string>{"Could not create connection to ravu:peer@example.com"});

    transport.socket.refuse = false;
    ASSERT_EQ(QelStackConnectionConstructOutbound(&connection, &in.stack, &transport.base,
                                                  &transport.socket.base, remote, nullptr, &status),
              &connection);
    EXPECT_EQ(status, QEL_CONNECTIONSTATUS_INPROGRESS);
    EXPECT_EQ(transport.socket.userData, &connection);
    EXPECT_EQ(connection.state, QEL_STACK_CONNECTION_ATTACHED);
    EXPECT_EQ(connection.remote, remote);
    transport.socket.connection.status = QEL_CONNECTIONSTATUS_INPROGRESS;
    EXPECT_EQ(QelStackConnectionGetSendStatus(&connection), QEL_CONNECTIONSTATUS_INPROGRESS);
    QelStackConnectionDestruct(&connection);
    EXPECT_EQ(transport.socket.destroyed, 1);
    QelRemoteEntityRemoveReference(remote);
}

TEST_F(QelStackConnectionTest, PacketsTheStackDoesNotTakeAreDropped)
{
    // No listener serves the connection's socket.
    Inbound refused(false, false);
    ASSERT_TRUE(refused.built);
    const std::string stranger =
        "<packet srcUri=\"ravu:stranger\" dstUri=\"b\" version=\"2\"><ack>1</ack></packet>";
    ASSERT_TRUE(refused.Feed(Frame(stranger)));
    EXPECT_EQ(refused.connection.state, QEL_STACK_CONNECTION_NEW);

    Inbound detached;
    ASSERT_TRUE(detached.built);
    detached.connection.state = QEL_STACK_CONNECTION_DETACHED;
    ASSERT_TRUE(detached.Feed(Frame(kRequest)));
    EXPECT_TRUE(Delivered().empty());
}

TEST_F(QelStackConnectionTest, ReceivedPiecesAreLogged)
{
    qeltest::LogCapture received("QelProtocolStack", {QEL_LOG_LEVEL_RECEIVED});
    Inbound in;
    ASSERT_TRUE(in.built);
    const std::string frame = Frame(kResponse);
    ASSERT_TRUE(in.Feed(frame.substr(0, 20)));
    ASSERT_TRUE(in.Feed(frame.substr(20)));
    // Then the remote entity names the packet and its item.
    EXPECT_EQ(received.Messages(),
              (std::vector<std::string>{"Received data (Packet incomplete)",
                                        kResponse.substr(0, 12), "Received data (Packet complete)",
                                        kResponse.substr(12), "ravu:b<-ravu:a@example.com",
                                        "Response 7. (ravu:a@example.com)"}));
}

} // namespace
