// Connections on the in-memory transport: the state table with the owner's
// callbacks, the abort and auto-close timers on the manual clock, framed
// sending and receiving, and what a broken stream does.
#include <gtest/gtest.h>

#include <cstring>

#include "ConnMgrTestSupport.h"
#include "QelCsConnMgrInternal.h"

namespace connmgrtest
{
namespace
{

// Runs connections over the in-memory transport and checks their state, the owner's callback
// counts and the bytes exchanged. A test scripts the result of the next connect, establishes, and
// then moves the manual clock; pending outcomes and due timers take effect only inside Advance.
// Framing tests skip the network and hand bytes straight to the manager's receiver. Every
// connection made with NewConn carries a reference for the test, so it has to be deleted and then
// released before the fixture tears the manager down.
struct EstablishCase
{
    const char* name;
    qelmem::ConnectScript script;
    bool result;
    // Expected value of the out parameter: true only when the connect finished inside the
    // establish call itself.
    bool completed;
    // State as the establish call returns, before the network has delivered anything.
    int32_t stateAfterEstablish;
    // State after one Advance, which is when a pending outcome reaches the manager.
    int32_t stateAfterDelivery;
    int established;
    int closed;
};

class ConnStates : public ConnMgrFixture
{
};

TEST_F(ConnStates, EstablishOutcomes)
{
    const EstablishCase cases[] = {
        // Connected at once: open, completed, and no connEstablished.
        {"immediate",
         {QEL_CONNECTIONSTATUS_CONNECTED, true},
         true,
         true,
         QEL_CS_CONNMGR_CONN_OPEN,
         QEL_CS_CONNMGR_CONN_OPEN,
         0,
         0},
        {"pending, succeeds",
         {QEL_CONNECTIONSTATUS_INPROGRESS, true},
         true,
         false,
         QEL_CS_CONNMGR_CONN_CONNECTING,
         QEL_CS_CONNMGR_CONN_OPEN,
         1,
         0},
        // A failed connect reaches the owner as a close.
        {"pending, fails",
         {QEL_CONNECTIONSTATUS_INPROGRESS, false},
         true,
         false,
         QEL_CS_CONNMGR_CONN_CONNECTING,
         QEL_CS_CONNMGR_CONN_CLOSED,
         0,
         1},
        // No transport connection: closed without callback; the caller deletes.
        {"refused at once",
         {QEL_CONNECTIONSTATUS_CLOSED, false},
         false,
         false,
         QEL_CS_CONNMGR_CONN_CLOSED,
         QEL_CS_CONNMGR_CONN_CLOSED,
         0,
         0},
    };
    BuildManager();
    for (const EstablishCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // One Owner serves all the cases, so its counts have to start from zero each time.
        owner_.established = owner_.closed = 0;
        memory_->ScriptConnect(kServer, c.script);
        QelCsConnMgrConn* conn = NewConn();
        ASSERT_NE(conn, nullptr);
        // Starts as the opposite of the expected value, so an establish call that never writes it
        // fails the check below.
        bool completed = !c.completed;
        EXPECT_EQ(QelCsConnMgrEstablishConn(&connMgr_, conn, kServer, 20 * kSecond, 0, &completed),
                  c.result);
        EXPECT_EQ(completed, c.completed);
        EXPECT_EQ(conn->state, c.stateAfterEstablish);
        // Delivers the pending outcome. For "pending, fails" this moves the state from CONNECTING
        // to CLOSED and raises closed from 0 to 1; the two cases settled at once must not change.
        Advance(kSecond);
        EXPECT_EQ(conn->state, c.stateAfterDelivery);
        EXPECT_EQ(owner_.established, c.established);
        EXPECT_EQ(owner_.closed, c.closed);
        // Delete makes no callback; a second delete is refused.
        EXPECT_TRUE(QelCsConnMgrDeleteConn(&connMgr_, conn));
        EXPECT_FALSE(QelCsConnMgrDeleteConn(&connMgr_, conn));
        // The abort time given above was 20 s, so 30 s would expose a timer that outlived the
        // delete and still reached the owner.
        AdvanceSeconds(30);
        EXPECT_EQ(owner_.established, c.established);
        EXPECT_EQ(owner_.closed, c.closed);
        QelCsConnMgrConnReferenceRelease(conn);
    }
    // The case that was still open when it was deleted must also have given up its transport
    // connection.
    EXPECT_TRUE(memory_->Connections().empty());
}

TEST_F(ConnStates, SecondCloseAndEstablishOnActiveAreRefused)
{
    LogCapture log;
    BuildManager();
    memory_->ScriptConnect(kServer, {QEL_CONNECTIONSTATUS_CONNECTED, true});
    QelCsConnMgrConn* conn = NewConn();
    bool completed = false;
    ASSERT_TRUE(QelCsConnMgrEstablishConn(&connMgr_, conn, kServer, 0, 0, &completed));
    // The refused call must leave the running connection as it was, which the state check below
    // confirms.
    EXPECT_FALSE(QelCsConnMgrEstablishConn(&connMgr_, conn, kServer, 0, 0, &completed));
    EXPECT_TRUE(log.Contains("already active, can not establish a connection."));
    EXPECT_EQ(conn->state, QEL_CS_CONNMGR_CONN_OPEN);

    // The transport reports the close twice: one callback.
    QelTransportConnection* transportConnection = conn->transportConnection;
    // The handle was read once beforehand, so both reports name the same transport connection
    // whatever the first close does to the field.
    QelTransportReceiverConnectionClosed(&connMgr_.receiver.base, transportConnection, conn);
    QelTransportReceiverConnectionClosed(&connMgr_.receiver.base, transportConnection, conn);
    EXPECT_EQ(owner_.closed, 1);
    EXPECT_EQ(conn->state, QEL_CS_CONNMGR_CONN_CLOSED);

    // Closing and deleting are separate steps: a closed connection still accepts one delete, and
    // only the next one is refused and logged.
    EXPECT_TRUE(QelCsConnMgrDeleteConn(&connMgr_, conn));
    EXPECT_FALSE(QelCsConnMgrDeleteConn(&connMgr_, conn));
    EXPECT_TRUE(log.Contains("DeleteConn"));
    EXPECT_TRUE(log.Contains("- already deleted"));
    QelCsConnMgrConnReferenceRelease(conn);
}

// Walks one connection through new, open and closed. Sending fails before the connect and after
// the close, and an empty message fails even while open. The address getters return null at both
// ends of that life.
TEST_F(ConnStates, SendAndReceiveOutsideOpenStatesFailSilently)
{
    LogCapture log;
    BuildManager();
    const uint8_t byte = 'x';
    QelCsConnMgrConn* conn = NewConn();
    EXPECT_FALSE(QelCsConnMgrConnSendMsg(conn, &byte, 1)); // new
    EXPECT_FALSE(QelCsConnMgrConnRecvMsg(conn, &byte, 0));
    QelString text;
    EXPECT_EQ(QelCsConnMgrConnGetRemoteAddressStr(conn, &text), nullptr);
    memory_->ScriptConnect(kServer, {QEL_CONNECTIONSTATUS_CONNECTED, true});
    bool completed = false;
    ASSERT_TRUE(QelCsConnMgrEstablishConn(&connMgr_, conn, kServer, 0, 0, &completed));
    EXPECT_FALSE(QelCsConnMgrConnSendMsg(conn, &byte, 0));
    EXPECT_FALSE(QelCsConnMgrConnRecvMsg(conn, &byte, 0));
    ASSERT_NE(QelCsConnMgrConnGetRemoteAddressStr(conn, &text), nullptr);
    EXPECT_STREQ(QelStringGetCStr(&text), kServer);
    // Only the one successful getter call filled the string, so it is destructed once, here, and
    // not after the calls that returned null.
    QelStringDestruct(&text);
    QelTransportReceiverConnectionClosed(&connMgr_.receiver.base, conn->transportConnection, conn);
    EXPECT_FALSE(QelCsConnMgrConnSendMsg(conn, &byte, 1)); // closed
    EXPECT_EQ(QelCsConnMgrConnGetLocalAddressStr(conn, &text), nullptr);
    // The refused receives above must not leave a log line either.
    EXPECT_FALSE(log.Contains("ConnRecvMsg"));
    QelCsConnMgrDeleteConn(&connMgr_, conn);
    QelCsConnMgrConnReferenceRelease(conn);
}

TEST_F(ConnStates, DataWhileConnectingIsDelivered)
{
    BuildManager();
    memory_->ScriptConnect(kServer, {QEL_CONNECTIONSTATUS_INPROGRESS, true});
    QelCsConnMgrConn* conn = NewConn();
    bool completed = false;
    ASSERT_TRUE(QelCsConnMgrEstablishConn(&connMgr_, conn, kServer, 0, 0, &completed));
    ASSERT_EQ(conn->state, QEL_CS_CONNMGR_CONN_CONNECTING);
    // No Advance has run since the establish call, so the successful outcome is still pending when
    // these bytes arrive. The message must reach the owner anyway.
    EXPECT_TRUE(Deliver(conn, Frame("early")));
    EXPECT_EQ(owner_.Messages(), std::vector<std::string>{"early"});
    QelCsConnMgrDeleteConn(&connMgr_, conn);
    QelCsConnMgrConnReferenceRelease(conn);
}

// ---------------------------------------------------------------- timers
class ConnTimers : public ConnMgrFixture
{
  protected:
    // A connect whose outcome the network reports after `outcome`.
    QelCsConnMgrConn* Connect(QelTime abortTime, QelTime outcome, QelTime autoClose = 0)
    {
        // Set before the establish call so that the delay applies to this connect.
        network_.SetDelay(outcome);
        memory_->ScriptConnect(kServer, {QEL_CONNECTIONSTATUS_INPROGRESS, true});
        QelCsConnMgrConn* conn = NewConn();
        bool completed = false;
        // EXPECT is used because the function returns a value; googletest's ASSERT macros need a
        // void function.
        EXPECT_TRUE(
            QelCsConnMgrEstablishConn(&connMgr_, conn, kServer, abortTime, autoClose, &completed));
        return conn;
    }
    // Works for a connection a timer has already closed as well as for an open one, since closing
    // does not replace the delete.
    void Finish(QelCsConnMgrConn* conn)
    {
        QelCsConnMgrDeleteConn(&connMgr_, conn);
        QelCsConnMgrConnReferenceRelease(conn);
    }
};

TEST_F(ConnTimers, AbortAfterTwentySeconds)
{
    BuildManager();
    // The abort is due at 20 s and the outcome at 60 s, so the timer wins. At 19 s the state is
    // still CONNECTING, and one second later it is CLOSED with one callback.
    QelCsConnMgrConn* conn = Connect(20 * kSecond, 60 * kSecond);
    AdvanceSeconds(19);
    EXPECT_EQ(conn->state, QEL_CS_CONNMGR_CONN_CONNECTING);
    EXPECT_EQ(owner_.closed, 0);
    AdvanceSeconds(1);
    EXPECT_EQ(conn->state, QEL_CS_CONNMGR_CONN_CLOSED);
    EXPECT_EQ(owner_.closed, 1);
    // Takes the clock to 80 s, past the outcome due at 60 s. Neither count may move, so the owner
    // never hears of a connection after its close.
    AdvanceSeconds(60); // the late outcome has nowhere to go
    EXPECT_EQ(owner_.established, 0);
    EXPECT_EQ(owner_.closed, 1);
    Finish(conn);
}

TEST_F(ConnTimers, NoAbortTimerForZero)
{
    BuildManager();
    // An abort time of zero means no limit: no timer is created, and the connection waits the full
    // 60 s for its outcome.
    QelCsConnMgrConn* conn = Connect(0, 60 * kSecond);
    EXPECT_EQ(conn->abortTimer, nullptr);
    AdvanceSeconds(59);
    EXPECT_EQ(conn->state, QEL_CS_CONNMGR_CONN_CONNECTING);
    AdvanceSeconds(1);
    EXPECT_EQ(conn->state, QEL_CS_CONNMGR_CONN_OPEN);
    EXPECT_EQ(owner_.established, 1);
    Finish(conn);
}

TEST_F(ConnTimers, AbortAfterConnectDoesNothingAndAutoCloseTakesOver)
{
    BuildManager();
    // The connect completes at 1 s, the abort would be due at 20 s, and the 30 s auto-close counts
    // from completion, which makes it due at 31 s.
    QelCsConnMgrConn* conn = Connect(20 * kSecond, kSecond, 30 * kSecond);
    AdvanceSeconds(1);
    ASSERT_EQ(conn->state, QEL_CS_CONNMGR_CONN_OPEN);
    // Completion must drop the abort timer, otherwise it would close a working connection at 20 s.
    EXPECT_EQ(conn->abortTimer, nullptr);
    AdvanceSeconds(25); // past the abort time
    EXPECT_EQ(conn->state, QEL_CS_CONNMGR_CONN_OPEN);
    EXPECT_EQ(owner_.closed, 0);
    AdvanceSeconds(5); // the auto-close, 30 s after the connect completed
    EXPECT_EQ(conn->state, QEL_CS_CONNMGR_CONN_CLOSED);
    EXPECT_EQ(owner_.closed, 1);
    Finish(conn);
}

class Inbound : public ConnMgrFixture
{
  protected:
    // A peer on the memory network connects to the manager's listener.
    void PeerConnects()
    {
        QelSocketAddress listen = qelmem::ParseAddress("10.0.0.1:7000");
        ASSERT_TRUE(QelCsConnMgrAddListenAddress(&connMgr_, &listen));
        QelTransportAddress local;
        QelTransportAddressConstructDefault(&local, memory_->get());
        peerSocket_ = QelTransportCreateSocket(memory_->get(), &local);
        QelTransportAddressDestruct(&local);
        ASSERT_NE(peerSocket_, nullptr);
        QelTransportAddress remote;
        QelTransportAddressConstructFromString(&remote, memory_->get(), "10.0.0.1:7000", 13);
        QelConnectionStatus status;
        // Scripts are looked up by remote address, so this one covers the peer's connect and not
        // those to kServer.
        memory_->ScriptConnect("10.0.0.1:7000", {QEL_CONNECTIONSTATUS_CONNECTED, true});
        peer_ = QelTransportSocketCreateConnection(peerSocket_, &remote, nullptr, &status);
        QelTransportAddressDestruct(&remote);
        ASSERT_NE(peer_, nullptr);
        // Delivers the connect without moving the clock, so the inbound auto-close is counted from
        // the present time and the tests can use whole seconds.
        Advance(0);
    }
    void TearDown() override
    {
        // The peer's socket goes before the base class destroys the manager. It is null when the
        // test failed before creating it.
        if (peerSocket_)
            QelTransportDestroySocket(memory_->get(), peerSocket_);
        ConnMgrFixture::TearDown();
    }
    QelTransportSocket* peerSocket_ = nullptr;
    QelTransportConnection* peer_ = nullptr;
};

TEST_F(Inbound, UnclaimedConnectionClosesAfterTwentySeconds)
{
    BuildManager();
    PeerConnects();
    ASSERT_EQ(owner_.accepted, 1);
    // The accept callback took a reference, so the pointer can still be read after the auto-close
    // below.
    QelCsConnMgrConn* conn = owner_.inbound[0];
    EXPECT_EQ(conn->state, QEL_CS_CONNMGR_CONN_OPEN);
    AdvanceSeconds(19);
    EXPECT_EQ(owner_.closed, 0);
    AdvanceSeconds(1);
    EXPECT_EQ(owner_.closed, 1);
    EXPECT_EQ(conn->state, QEL_CS_CONNMGR_CONN_CLOSED);
}

TEST_F(Inbound, AdoptionStopsTheAutoClose)
{
    // Has to be set before the peer connects, because the accept callback reads it to decide
    // whether to stop the timer.
    owner_.adopt = true;
    BuildManager();
    PeerConnects();
    ASSERT_EQ(owner_.accepted, 1);
    // Three times the 20 s limit that closes an unclaimed connection.
    AdvanceSeconds(60);
    EXPECT_EQ(owner_.closed, 0);
    EXPECT_EQ(owner_.inbound[0]->state, QEL_CS_CONNMGR_CONN_OPEN);
    // A message from the peer arrives framed.
    std::string frame = Frame("hello");
    ASSERT_TRUE(QelTransportConnectionSend(peer_, frame.data(), frame.size()));
    Advance(0);
    EXPECT_EQ(owner_.Messages(), std::vector<std::string>{"hello"});
}

TEST_F(Inbound, ZeroInboundTimeLeavesConnectionsOpen)
{
    // Zero turns the inbound limit off: the connection gets no auto-close timer at all, though
    // nobody adopted it.
    BuildManager(true, 0);
    PeerConnects();
    ASSERT_EQ(owner_.accepted, 1);
    EXPECT_EQ(owner_.inbound[0]->autoCloseTimer, nullptr);
    AdvanceSeconds(60);
    EXPECT_EQ(owner_.closed, 0);
}

// ---------------------------------------------------------------- framing
class Framing : public ConnMgrFixture
{
  protected:
    // Returns a connection that is already open, without an Advance, because the script connects
    // at once. Both times are zero, so no abort or auto-close timer can interfere.
    QelCsConnMgrConn* Open()
    {
        memory_->ScriptConnect(kServer, {QEL_CONNECTIONSTATUS_CONNECTED, true});
        QelCsConnMgrConn* conn = NewConn();
        bool completed = false;
        EXPECT_TRUE(QelCsConnMgrEstablishConn(&connMgr_, conn, kServer, 0, 0, &completed));
        return conn;
    }
    void Finish(QelCsConnMgrConn* conn)
    {
        QelCsConnMgrDeleteConn(&connMgr_, conn);
        QelCsConnMgrConnReferenceRelease(conn);
    }
};

TEST_F(Framing, OneSendIsOneFrame)
{
    BuildManager();
    QelCsConnMgrConn* conn = Open();
    const std::string message = "<Ravo>one document</Ravo>";
    ASSERT_TRUE(QelCsConnMgrConnSendMsg(conn, reinterpret_cast<const uint8_t*>(message.data()),
                                        message.size()));
    // Header and payload leave in a single transport send. The message has 25 bytes, so the frame
    // is Q, E, 0, 0, the length 0, 0, 0, 25, and then the text: 33 bytes in all.
    EXPECT_EQ(SentTexts(), std::vector<std::string>{Frame(message)});
    // A failure of the transport has to come back to the caller as false.
    memory_->FailSends(true);
    EXPECT_FALSE(QelCsConnMgrConnSendMsg(conn, reinterpret_cast<const uint8_t*>(message.data()),
                                         message.size()));
    memory_->FailSends(false);
    Finish(conn);
}

TEST_F(Framing, WithoutFramerMessagesAndChunksPassUnchanged)
{
    BuildManager(false);
    QelCsConnMgrConn* conn = Open();
    const std::string message = "raw";
    ASSERT_TRUE(QelCsConnMgrConnSendMsg(conn, reinterpret_cast<const uint8_t*>(message.data()),
                                        message.size()));
    EXPECT_EQ(SentTexts(), std::vector<std::string>{"raw"});
    // Without the framer nothing joins chunks: two deliveries give two callbacks, "ab" and "c",
    // and never "abc".
    EXPECT_TRUE(Deliver(conn, "ab"));
    EXPECT_TRUE(Deliver(conn, "c"));
    EXPECT_EQ(owner_.Messages(), (std::vector<std::string>{"ab", "c"}));
    Finish(conn);
}

TEST_F(Framing, PiecesReassembleIntoWholeMessages)
{
    // Five frames make four messages. The fourth frame has its partial byte set, so its payload is
    // held until the next frame, whose byte is zero, completes it. The stream is 13 + 3008 + 9 +
    // 17 + 15 = 3062 bytes long.
    const std::string stream = Frame("first") + Frame(std::string(3000, 'b')) + Frame("x") +
                               Frame("part one ", 1) + Frame("and two");
    const std::vector<std::string> expected = {"first", std::string(3000, 'b'), "x",
                                               "part one and two"};
    BuildManager();
    // The sizes cut the stream in different places: 1, 3 and 7 split the 8-byte headers, 8 ends
    // exactly after the first header, 1000 splits the long payload, and the last passes all frames
    // in one call.
    for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(8), size_t(1000), stream.size()})
    {
        SCOPED_TRACE(piece);
        owner_.messages.clear();
        // A new connection for each size, so no half-read frame carries over from the previous
        // round.
        QelCsConnMgrConn* conn = Open();
        for (size_t at = 0; at < stream.size(); at += piece)
            ASSERT_TRUE(Deliver(conn, stream.substr(at, piece)));
        EXPECT_EQ(owner_.Messages(), expected);
        EXPECT_EQ(owner_.closed, 0);
        Finish(conn);
    }
}

// A stream the framer cannot read closes the connection and tells the
// owner, instead of keeping the bad bytes and never delivering again.
TEST_F(Framing, BrokenStreamClosesAndReports)
{
    std::string oversized = {'Q', 'E', 0, 0, 0x01, 0x00, 0x00, 0x01}; // 16 MiB + 1
    // Both streams begin with a good frame, which must still be delivered before the error. The
    // explicit length 9 keeps the zero bytes of the literal; without it the string would end after
    // "XX".
    const std::pair<const char*, std::string> cases[] = {
        {"malformed header", Frame("ok") + std::string("XX\0\0\0\0\0\1y", 9)},
        {"oversized length", Frame("ok") + oversized},
    };
    BuildManager();
    for (const auto& [name, bytes] : cases)
    {
        SCOPED_TRACE(name);
        // One capture per case, so the first case's log line can not satisfy the check of the
        // second.
        LogCapture log;
        owner_.messages.clear();
        owner_.closed = 0;
        QelCsConnMgrConn* conn = Open();
        EXPECT_FALSE(Deliver(conn, bytes));
        EXPECT_EQ(owner_.Messages(), std::vector<std::string>{"ok"});
        EXPECT_EQ(owner_.closed, 1);
        EXPECT_EQ(conn->state, QEL_CS_CONNMGR_CONN_CLOSED);
        EXPECT_TRUE(log.Contains("StreamFramer error, data probably invalid or corrupted."));
        // The transport connection is already gone at this point, before Finish deletes the
        // manager's side.
        EXPECT_TRUE(memory_->Connections().empty());
        Finish(conn);
    }
}

TEST_F(Framing, DeleteInsideMessageCallbackDropsTheRest)
{
    owner_.deleteOnMessage = true;
    BuildManager();
    QelCsConnMgrConn* conn = Open();
    // Both frames arrive in one call. The callback for "one" deletes the connection, so the loop
    // over the remaining bytes must stop before "two". Unlike a broken stream, this still counts
    // as success.
    EXPECT_TRUE(Deliver(conn, Frame("one") + Frame("two")));
    EXPECT_EQ(owner_.Messages(), std::vector<std::string>{"one"});
    EXPECT_EQ(conn->state, QEL_CS_CONNMGR_CONN_DELETED);
    EXPECT_EQ(owner_.closed, 0);
    // The callback has already done the delete, so only the test's reference is left to give back.
    QelCsConnMgrConnReferenceRelease(conn);
}

} // namespace
} // namespace connmgrtest
