// The STUN endpoint on the in-memory transport and the manual clock: the
// retransmission schedule, response matching and integrity, stopping,
// non-STUN traffic, automatic error responses and stream framing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QelStunTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Stun/QelStunEndpoint.h"
#include "SDK/Qel/Stun/QelStunInit.h"
#include "SDK/Qel/Transport/QelStreamFramer.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Transport/Testing/QelMemoryTransport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

using qelstuntest::Buffer;

namespace
{

// Expected times in the tests are offsets from this instant, to which SetUp sets the manual clock.
const QelTime kStart = QelTimeSecs(1000);

// ---------------------------------------------------------------- transport
// The endpoint's socket on the in-memory transport, UDP-like or TCP-like;
// the peer is 192.0.2.7:5000. Connects to it succeed at once.
struct Wire
{
    qelmem::Network network;
    std::unique_ptr<qelmem::Transport> t;
    QelTransport* base = nullptr;
    QelTransportSocket* socket = nullptr;

    void Open(bool reliable)
    {
        t = std::make_unique<qelmem::Transport>(network, reliable ? "TCP" : "UDP", !reliable);
        base = t->get();
        t->ScriptConnect("192.0.2.7:5000", {QEL_CONNECTIONSTATUS_CONNECTED, true});
        QelSocketAddress local;
        QelSocketAddressConstructCStr(&local, "192.0.2.20:5000");
        QelTransportAddress address;
        QelTransportAddressConstructFromSocketAddress(&address, base, &local);
        socket = QelTransportCreateSocket(base, &address);
        QelTransportAddressDestruct(&address);
    }
    // The socket pointer is cleared, so a second call, or one before Open, does nothing. The
    // transport object stays, and its record of sent bytes with it, until the next Open or
    // TearDown.
    void Close()
    {
        if (socket)
            QelTransportDestroySocket(base, socket);
        socket = nullptr;
    }
    // Reaches through the opaque handle to the in-memory socket behind it. It needs an open
    // socket, since the pointer is followed without a check.
    QelTransportReceiver* receiver() { return reinterpret_cast<qelmem::Socket*>(socket)->receiver; }
    std::vector<std::pair<QelTime, std::vector<uint8_t>>> sent() { return t->Sent(); }
};

// ---------------------------------------------------------------- fixture
struct Received
{
    uint16_t messageClass;
    std::vector<uint8_t> transactionId;
    void* requestUserData;
    void* connectionUserData;
};

// Runs one endpoint on one Wire. The fixture is the endpoint's user data, so the static callbacks
// find their way back to it and record what they are given in messages_, nonStun_, failures_ and
// closed_. A test calls Start, acts through the endpoint's functions or through the socket's
// receiver, moves the clock with RunUntil and compares the records. TearDown stops an endpoint
// that is still live, so a test calls StopEndpoint itself only when it wants to start another.
class StunEndpointTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelStunInitialize());
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        ASSERT_NE(nullptr, QelTimerManagerConstruct(&timers_, 16, 1, allocator_));
    }
    // The endpoint goes first because it was constructed on the timer manager and on the
    // transport's socket; both must outlast it.
    void TearDown() override
    {
        if (live_)
            StopEndpoint();
        QelTimerManagerDestruct(&timers_);
        transport_.t.reset();
        QelTimeClearManualMonotonicTimeForTesting();
        QelStunUninitialize();
    }

    // reliable = TCP-like stream transport, else UDP-like.
    void Start(bool reliable, const char* key = "endpoint-key")
    {
        // The old socket must go while its transport still exists, because Open replaces the
        // transport object.
        transport_.Close();
        transport_.Open(reliable);
        ASSERT_NE(nullptr, transport_.socket);
        ASSERT_NE(nullptr, QelStunEndpointConstruct(&endpoint_, transport_.base, transport_.socket,
                                                    false, key, key ? strlen(key) : 0, OnMessage,
                                                    OnNonStun, OnFailed, nullptr, nullptr, OnClosed,
                                                    &timers_, this, allocator_));
        live_ = true;
        // The endpoint has put its own receiver on the socket. Datagram and the stream test depend
        // on this: they feed bytes in by calling that receiver's plug-in directly.
        ASSERT_EQ(&endpoint_.receiver, transport_.receiver());
        QelSocketAddress peer;
        QelSocketAddressConstructCStr(&peer, "192.0.2.7:5000");
        QelTransportAddressConstructFromSocketAddress(&peerAddress_, transport_.base, &peer);
        bool usable = false;
        connection_ = QelStunEndpointOpenConnection(&endpoint_, &peerAddress_, nullptr,
                                                    &connectionTag_, &usable);
        ASSERT_NE(nullptr, connection_);
        EXPECT_TRUE(usable);
    }
    // The connection is closed while its endpoint still exists, and the socket goes last because
    // the endpoint works on it. The check for leftover connections has to follow the endpoint's
    // destruction.
    void StopEndpoint()
    {
        if (connection_)
            QelStunEndpointCloseConnection(&endpoint_, connection_);
        connection_ = nullptr;
        QelTransportAddressDestruct(&peerAddress_);
        QelStunEndpointDestruct(&endpoint_);
        // The endpoint destroyed every connection it made or accepted.
        EXPECT_TRUE(transport_.t->Connections().empty());
        transport_.Close();
        live_ = false;
    }

    static void OnMessage(QelStunEndpoint* e, QelStunMessage* message, const QelDataBuffer*,
                          QelStunConnection*, void* connectionUserData, void* requestUserData,
                          const QelTransportPacketInfo*)
    {
        // The transaction ID is stored as a byte vector of its own, because in a received message
        // it is only a view onto the received storage.
        auto* self = static_cast<StunEndpointTest*>(QelStunEndpointGetUserData(e));
        self->messages_.push_back({QelStunMessageGetClass(message),
                                   Buffer::BytesOf(QelStunMessageGetTransactionId(message)),
                                   requestUserData, connectionUserData});
    }
    static void OnNonStun(QelStunEndpoint* e, const uint8_t* bytes, size_t length,
                          QelStunConnection*, void*, const QelTransportPacketInfo*)
    {
        auto* self = static_cast<StunEndpointTest*>(QelStunEndpointGetUserData(e));
        self->nonStun_.emplace_back(bytes, bytes + length);
    }
    static void OnFailed(QelStunEndpoint* e, int32_t status, void* requestUserData)
    {
        // The time is stored relative to kStart, so a test can compare it with the retransmission
        // schedule directly.
        auto* self = static_cast<StunEndpointTest*>(QelStunEndpointGetUserData(e));
        self->failures_.push_back(
            {QelTimeGetCurrentMonotonicTime() - kStart, status, requestUserData});
    }
    static void OnClosed(QelStunEndpoint* e, QelStunConnection*, void*)
    {
        static_cast<StunEndpointTest*>(QelStunEndpointGetUserData(e))->closed_++;
    }

    // A Binding request; the caller destroys it.
    void MakeRequest(QelStunMessage* m)
    {
        ASSERT_NE(nullptr, QelStunMessageConstruct(m, QEL_STUN_METHOD_Binding,
                                                   QEL_STUN_MESSAGE_CLASS_Request, allocator_));
    }
    // The encoded success response to a request, signed with key (none for NULL).
    std::vector<uint8_t> Response(const QelStunMessage* request, const char* key)
    {
        QelStunMessage r;
        QelStunMessageConstructResponse(&r, QEL_STUN_MESSAGE_CLASS_SuccessResponse, request,
                                        allocator_);
        QelSocketAddress mapped;
        QelSocketAddressConstructCStr(&mapped, "198.51.100.1:6000");
        QelStunAttribute a;
        QelStunAttributeConstructXorMappedAddress(&a, &mapped, QelStunMessageGetTransactionId(&r),
                                                  allocator_);
        QelStunMessageAddAttribute(&r, &a);
        QelStunAttributeDestruct(&a);
        // MESSAGE-INTEGRITY has to be added last: its HMAC input ends at that attribute, so one
        // added later would not be covered by the signature.
        if (key)
            QelStunMessageAddMessageIntegrity(&r, key, strlen(key), false, allocator_);
        Buffer encoded(0);
        QelStunMessageEncode(&r, encoded.get(), allocator_);
        QelStunMessageDestruct(&r);
        return encoded.Bytes();
    }
    // A datagram from the peer through the socket's receiver.
    void Datagram(const std::vector<uint8_t>& bytes)
    {
        // The receiver is called directly and the callbacks run before it returns, so tests can
        // check the records on the next line.
        transport_.receiver()->plugIn->processPacket(transport_.receiver(), transport_.socket,
                                                     bytes.data(), bytes.size(), transport_.base,
                                                     &peerAddress_, nullptr);
    }
    // Runs the timers every 50 ms up to the given time after the start.
    void RunUntil(QelTime offset)
    {
        // The offset is a point in time and not a duration: RunUntil of 7850 ms and then of 7900
        // ms makes a single further step. The expected times are multiples of 50 ms, so each is
        // hit exactly and needs no tolerance. An offset already reached runs no timers.
        while (QelTimeGetCurrentMonotonicTime() < kStart + offset)
        {
            QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(50));
            QelTimerManagerExecute(&timers_, 0);
        }
    }
    std::vector<int64_t> SendTimesMs()
    {
        std::vector<int64_t> times;
        // Dividing by one millisecond expressed as a QelTime gives whole milliseconds whatever
        // unit the clock counts in.
        for (auto& s : transport_.sent())
            times.push_back((s.first - kStart) / QelTimeMsecs(1));
        return times;
    }

    struct Failure
    {
        QelTime at;
        int32_t status;
        void* userData;
    };

    QelAllocator* allocator_ = QelMallocAllocatorGet();
    QelTimerManager timers_;
    Wire transport_;
    QelStunEndpoint endpoint_;
    // True from the endpoint's construction until StopEndpoint; tells TearDown whether there is an
    // endpoint left to destruct.
    bool live_ = false;
    QelTransportAddress peerAddress_;
    QelStunConnection* connection_ = nullptr;
    // Only the addresses of the two tags are used, as user data pointers that can be told apart;
    // their values are not read.
    int connectionTag_ = 0;
    int requestTag_ = 0;
    std::vector<Received> messages_;
    std::vector<std::vector<uint8_t>> nonStun_;
    std::vector<Failure> failures_;
    int closed_ = 0;
};

// On the unreliable transport the wait doubles from 100 ms: 100, 200, 400, 800, 1600 and 3200 add
// up to the send times in the table. After the seventh send at 6300 ms a last wait of 1600 ms ends
// in the failure at 7900 ms. The reliable transport sends once, yet gives up at the same 7900 ms.
TEST_F(StunEndpointTest, RetransmissionScheduleByTransport)
{
    struct Case
    {
        bool reliable;
        std::vector<int64_t> sends;
    } cases[] = {{false, {0, 100, 300, 700, 1500, 3100, 6300}}, {true, {0}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reliable ? "reliable" : "unreliable");
        // The first pass leaves the clock at 7900 ms, and the times of the second are again
        // measured from kStart.
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        failures_.clear(); // each Start opens a fresh transport, with nothing sent
        Start(c.reliable);
        QelStunMessage request;
        MakeRequest(&request);
        int32_t status = -1;
        ASSERT_TRUE(QelStunEndpointSendRequest(&endpoint_, &request, connection_, nullptr, 0,
                                               &requestTag_, &status));
        // One step before the deadline nothing may have failed. With the next step this pins the
        // failure to 7900 ms from both sides.
        RunUntil(QelTimeMsecs(7850));
        EXPECT_TRUE(failures_.empty());
        RunUntil(QelTimeMsecs(7900));
        EXPECT_EQ(c.sends, SendTimesMs());
        ASSERT_EQ(1u, failures_.size());
        EXPECT_EQ(QelTimeMsecs(7900), failures_[0].at);
        EXPECT_EQ(QEL_STUN_REQUEST_FAILED_NO_RESPONSE, failures_[0].status);
        EXPECT_EQ(&requestTag_, failures_[0].userData);
        // Every send carries the same bytes, framed or not.
        for (auto& s : transport_.sent())
            EXPECT_EQ(transport_.sent()[0].second, s.second);
        // The failure has ended the transaction, so its ID no longer finds anything to retransmit.
        EXPECT_FALSE(
            QelStunEndpointRetransmitRequest(&endpoint_, QelStunMessageGetTransactionId(&request)));
        QelStunMessageDestruct(&request);
        // The next Start constructs into the same endpoint object, so this one has to be
        // destructed first.
        StopEndpoint();
    }
}

TEST_F(StunEndpointTest, ResponsesMatchByIdAndIntegrity)
{
    Start(false);
    QelStunMessage request;
    MakeRequest(&request);
    // The key given here, 9 characters without the terminator, is the one the response must be
    // signed with. It is separate from the key the endpoint was constructed with.
    ASSERT_TRUE(QelStunEndpointSendRequest(&endpoint_, &request, connection_, "remote-pw", 9,
                                           &requestTag_, nullptr));
    // Signed with another key, or not at all: ignored, the transaction goes on.
    Datagram(Response(&request, "other-key"));
    Datagram(Response(&request, nullptr));
    EXPECT_TRUE(messages_.empty());
    // The resend at 100 ms makes two sends and shows that the rejected responses did not end the
    // transaction.
    RunUntil(QelTimeMsecs(100));
    EXPECT_EQ(2u, transport_.sent().size());
    // The right key completes it with the request's user data.
    Datagram(Response(&request, "remote-pw"));
    ASSERT_EQ(1u, messages_.size());
    EXPECT_EQ(QEL_STUN_MESSAGE_CLASS_SuccessResponse, messages_[0].messageClass);
    EXPECT_EQ(&requestTag_, messages_[0].requestUserData);
    EXPECT_EQ(nullptr, messages_[0].connectionUserData); // datagrams: temporary connection
    // A late duplicate matches nothing; no more sends or failures.
    qeltest::LogCapture log("QelStun", {QEL_LOG_LEVEL_DEBUG});
    Datagram(Response(&request, "remote-pw"));
    EXPECT_EQ(1u, messages_.size());
    EXPECT_TRUE(log.Contains("does not match any outstanding requests"));
    // This runs past the 7900 ms deadline, so a transaction still alive would show up as more
    // sends or a failure.
    RunUntil(QelTimeMsecs(8000));
    EXPECT_EQ(2u, transport_.sent().size());
    EXPECT_TRUE(failures_.empty());
    QelStunMessageDestruct(&request);
}

TEST_F(StunEndpointTest, StopGivesItsStatusAndDuplicateIdsAreRefused)
{
    Start(false);
    QelStunMessage a, b;
    MakeRequest(&a);
    MakeRequest(&b);
    int32_t status = -1;
    ASSERT_TRUE(
        QelStunEndpointSendRequest(&endpoint_, &a, connection_, nullptr, 0, &requestTag_, &status));
    // The transaction ID identifies an outstanding request, so the same message is refused while
    // the first is pending. The send count of 1 shows that the refusal comes before anything
    // reaches the wire.
    EXPECT_FALSE(
        QelStunEndpointSendRequest(&endpoint_, &a, connection_, nullptr, 0, nullptr, &status));
    EXPECT_EQ(QEL_STUN_SEND_STATUS_FAILED, status);
    EXPECT_EQ(1u, transport_.sent().size());
    ASSERT_TRUE(QelStunEndpointSendRequest(&endpoint_, &b, connection_, nullptr, 0, &connectionTag_,
                                           &status));

    // Stopping reports through the failure callback before it returns. A second stop finds no such
    // request and calls nothing.
    EXPECT_TRUE(QelStunEndpointStopRequest(&endpoint_, QelStunMessageGetTransactionId(&a)));
    ASSERT_EQ(1u, failures_.size());
    EXPECT_EQ(QEL_STUN_REQUEST_FAILED_STOPPED, failures_[0].status);
    EXPECT_EQ(&requestTag_, failures_[0].userData);
    EXPECT_FALSE(QelStunEndpointStopRequest(&endpoint_, QelStunMessageGetTransactionId(&a)));
    // The response itself is well formed, but with its request stopped there is no transaction
    // left for it to match.
    Datagram(Response(&a, nullptr));
    EXPECT_TRUE(messages_.empty());

    EXPECT_TRUE(QelStunEndpointRetransmitRequest(&endpoint_, QelStunMessageGetTransactionId(&b)));
    // The three sends are a, b and the manual resend of b. The clock has not moved yet, so no
    // timer has added one.
    EXPECT_EQ(3u, transport_.sent().size());
    EXPECT_TRUE(QelStunEndpointStopAllRequests(&endpoint_));
    ASSERT_EQ(2u, failures_.size());
    EXPECT_EQ(QEL_STUN_REQUEST_FAILED_STOPPED, failures_[1].status);
    EXPECT_EQ(&connectionTag_, failures_[1].userData);
    EXPECT_FALSE(QelStunEndpointStopAllRequests(&endpoint_));
    // Running past the deadline shows that stopping also ended the timers: no further send and no
    // second failure for either request.
    RunUntil(QelTimeMsecs(8000));
    EXPECT_EQ(3u, transport_.sent().size());
    EXPECT_EQ(2u, failures_.size());

    // A first send that fails reports status 1 and leaves nothing outstanding.
    transport_.t->FailSends(true);
    // The stop released a's ID, so this attempt is not refused as a duplicate. It gets as far as
    // the transport, which is why the status differs from the one above.
    EXPECT_FALSE(
        QelStunEndpointSendRequest(&endpoint_, &a, connection_, nullptr, 0, nullptr, &status));
    EXPECT_EQ(QEL_STUN_SEND_STATUS_TRANSMISSION_FAILED, status);
    EXPECT_FALSE(QelStunEndpointStopRequest(&endpoint_, QelStunMessageGetTransactionId(&a)));
    QelStunMessageDestruct(&a);
    QelStunMessageDestruct(&b);
}

TEST_F(StunEndpointTest, RetransmissionThatCannotBeSentFailsTheRequest)
{
    Start(false);
    QelStunMessage request;
    MakeRequest(&request);
    ASSERT_TRUE(QelStunEndpointSendRequest(&endpoint_, &request, connection_, nullptr, 0,
                                           &requestTag_, nullptr));
    // Sends start to fail only after the first has gone out, so it is the resend due at 100 ms
    // that meets the error. The request then fails at once and does not wait for the 7900 ms
    // deadline.
    transport_.t->FailSends(true);
    RunUntil(QelTimeMsecs(100));
    ASSERT_EQ(1u, failures_.size());
    EXPECT_EQ(QEL_STUN_REQUEST_FAILED_SEND, failures_[0].status);
    QelStunMessageDestruct(&request);
}

TEST_F(StunEndpointTest, NonStunAndRequestsGoToTheirCallbacks)
{
    Start(false);
    // The first byte 0x80 has its top bit set, while the top two bits of a STUN message are zero,
    // and that tells the two apart. The 12 bytes listed are followed by 160 bytes of filler.
    std::vector<uint8_t> rtp = {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
    rtp.resize(172, 0x55);
    Datagram(rtp);
    ASSERT_EQ(1u, nonStun_.size());
    EXPECT_EQ(rtp, nonStun_[0]);

    QelStunMessage request;
    MakeRequest(&request);
    Buffer encoded(0);
    QelStunMessageEncode(&request, encoded.get(), allocator_);
    // The request is unsigned although the endpoint has a key, and it still reaches the callback.
    // It belongs to no transaction of this endpoint, hence the null request user data, and the
    // endpoint sends no answer of its own.
    Datagram(encoded.Bytes());
    ASSERT_EQ(1u, messages_.size());
    EXPECT_EQ(QEL_STUN_MESSAGE_CLASS_Request, messages_[0].messageClass);
    EXPECT_EQ(nullptr, messages_[0].requestUserData);
    EXPECT_TRUE(transport_.sent().empty());
    QelStunMessageDestruct(&request);
}

TEST_F(StunEndpointTest, MalformedRequestGetsASignedBadRequest)
{
    Start(false, "endpoint-key");
    // A Binding request whose PRIORITY is 2 bytes long.
    std::vector<uint8_t> bad = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                                3,    4,    5,    6,    7,    8,    9,    10,   11, 12,
                                0x00, 0x24, 0x00, 0x02, 0,    1,    0,    0};
    // The header's length of 8 covers 4 bytes of attribute header, 2 of value and 2 of padding,
    // which fits the 28 bytes given. Only the size of the value is wrong, as PRIORITY holds 32
    // bits. The endpoint answers by itself, so neither callback runs.
    Datagram(bad);
    EXPECT_TRUE(messages_.empty());
    EXPECT_TRUE(nonStun_.empty());
    ASSERT_EQ(1u, transport_.sent().size());
    Buffer sent(transport_.sent()[0].second);
    QelStunMessage response;
    // Starts as true so that the check for false below proves the reader has written it.
    bool errorResponse = true;
    ASSERT_NE(nullptr, QelStunMessageConstructFromBuffer(&response, sent.get(), true,
                                                         &errorResponse, allocator_));
    EXPECT_FALSE(errorResponse);
    EXPECT_EQ(QEL_STUN_MESSAGE_CLASS_ErrorResponse, QelStunMessageGetClass(&response));
    // Bytes 4 to 19 of the request, the magic cookie and the 12 bytes after it, form the 16-byte
    // transaction ID, which the answer must repeat.
    EXPECT_EQ(0, memcmp(bad.data() + 4,
                        QelDataBufferGetDataConst(QelStunMessageGetTransactionId(&response)), 16));
    const QelStunError* e = QelStunAttributeGetErrorCode(
        QelVector_QelStunAttributeAtConst(QelStunMessageGetAttributes(&response), 0));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(400, QelStunErrorGetCode(e));
    // The answer is signed with the endpoint's own key, 12 characters long. The check runs over
    // the bytes as they were sent, not over a new encoding.
    EXPECT_TRUE(QelStunMessageCheckMessageIntegrity(&response, sent.get(), "endpoint-key", 12));
    QelStunMessageDestruct(&response);
}

TEST_F(StunEndpointTest, StreamMessagesAreFramedAndNonStunNeedsAnExternalFramer)
{
    Start(true);
    QelConnectionStatus status;
    // Plays the part of an accepted connection: the test creates the transport connection and
    // offers it to the endpoint through newConnection. What comes back is the endpoint's own
    // connection object, which processData later takes along with the transport connection.
    QelTransportConnection* tc =
        QelTransportSocketCreateConnection(transport_.socket, &peerAddress_, nullptr, &status);
    auto* incoming = static_cast<QelStunConnection*>(transport_.receiver()->plugIn->newConnection(
        transport_.receiver(), transport_.socket, tc, transport_.base));
    ASSERT_NE(nullptr, incoming);
    EXPECT_EQ(QEL_STUN_FRAMING_OWN, incoming->framingState);

    // Two requests in one segment, then one split over two segments.
    QelStunMessage r1, r2;
    MakeRequest(&r1);
    MakeRequest(&r2);
    Buffer e1(0), e2(0);
    QelStunMessageEncode(&r1, e1.get(), allocator_);
    QelStunMessageEncode(&r2, e2.get(), allocator_);
    std::vector<uint8_t> segment = e1.Bytes();
    std::vector<uint8_t> second = e2.Bytes();
    segment.insert(segment.end(), second.begin(), second.end());
    auto data = [&](const std::vector<uint8_t>& bytes)
    {
        return transport_.receiver()->plugIn->processData(transport_.receiver(), tc, incoming,
                                                          bytes.data(), bytes.size(), 0, nullptr);
    };
    EXPECT_TRUE(data(segment));
    ASSERT_EQ(2u, messages_.size());
    EXPECT_EQ(e1.Bytes().size(), 20u);
    EXPECT_EQ(Buffer::BytesOf(QelStunMessageGetTransactionId(&r1)), messages_[0].transactionId);
    EXPECT_EQ(Buffer::BytesOf(QelStunMessageGetTransactionId(&r2)), messages_[1].transactionId);
    EXPECT_EQ(&endpoint_, messages_[0].connectionUserData); // the default accepts with the endpoint
    // A request without attributes is the bare 20-byte header. Seven bytes are enough to read the
    // length field but not to deliver, so the framer waits for the other 13.
    EXPECT_TRUE(data({second.begin(), second.begin() + 7}));
    EXPECT_TRUE(data({second.begin() + 7, second.end()}));
    EXPECT_EQ(3u, messages_.size());

    // Non-STUN data is refused on the own framer, carried by an external one.
    const uint8_t media[] = {0x80, 0x00, 0x00, 0x01};
    // The endpoint's own framer cuts the stream by STUN headers, so other data on it could not be
    // told apart by the peer. The external framer puts a two-byte length in front of each packet,
    // as the 00 04 before the four media bytes shows.
    EXPECT_FALSE(QelStunEndpointSendNonStunPacket(&endpoint_, media, sizeof(media), incoming));
    QelRtpStreamFramer rtpFramer;
    ASSERT_NE(nullptr, QelRtpStreamFramerConstruct(&rtpFramer, true, allocator_));
    EXPECT_TRUE(QelStunEndpointSetConnectionStreamFramer(
        &endpoint_, incoming, QelRtpStreamFramerGetStreamFramer(&rtpFramer)));
    EXPECT_TRUE(QelStunEndpointSendNonStunPacket(&endpoint_, media, sizeof(media), incoming));
    ASSERT_FALSE(transport_.sent().empty());
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x04, 0x80, 0x00, 0x00, 0x01}),
              transport_.sent().back().second);
    // Back to the own framer; a malformed stream then closes the connection.
    EXPECT_TRUE(QelStunEndpointSetConnectionStreamFramer(&endpoint_, incoming, nullptr));
    // The letter G is 0x47, or 71, which is not below 64, so the top two bits are not both zero
    // and the stream cannot be STUN. Four bytes are given because the framer does not judge a
    // message with fewer.
    EXPECT_FALSE(data({'G', 'E', 'T', ' '}));
    EXPECT_EQ(1, closed_);
    EXPECT_EQ(QEL_STUN_FRAMING_CLOSED, incoming->framingState);
    EXPECT_FALSE(QelStunEndpointSendNonStunPacket(&endpoint_, media, sizeof(media), incoming));
    // The closed callback and the CLOSED state leave the connection object in place, so it can
    // still be read above and has to be closed here. The external framer belongs to the test and
    // is destructed after the connection is done.
    QelStunEndpointCloseConnection(&endpoint_, incoming);
    QelRtpStreamFramerDestruct(&rtpFramer);
    QelStunMessageDestruct(&r1);
    QelStunMessageDestruct(&r2);
}

} // namespace
