// The transaction machine and its manager on the manual clock: the
// retransmission schedule against a silent peer, the round-trip estimate,
// the response history that answers repeats without the application, the
// application's answer time, connection waits and the stop barrier.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "QelProtocolStackInternal.h"
#include "QelProtocolStackTesting.h"
#include "QelTransactionTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

namespace
{

using pstacktest::kMs;
using pstacktest::kS;
using pstacktest::Peer;

// Returns the response by value, and the struct has no owner that cleans it up, so every caller in
// these tests pairs it with QelResponseDestruct once the transaction has been given it.
QelResponse MakeResponse(const char* body)
{
    QelResponse r;
    QelResponseConstruct(&r, body, 1, xmltest::Allocator());
    return r;
}

// Retransmission over a lossy transport backs off from an estimate of 2 s. The first resend comes
// at 2 s, the estimate doubles to 4 s and the next wait is drawn from 2 to 4 s, so the second
// resend falls between 4 and 6 s. The request as a whole is given up at 30 s, whatever the random
// waits were.
TEST(QelTransaction, UnreliableSilentPeerIsAskedFourTimesThenFailsAt30s)
{
    // The back-off is random: several runs cover its range.
    for (int run = 0; run < 8; ++run)
    {
        Peer peer(false);
        ASSERT_NE(peer.SendRequest(1), nullptr);
        peer.clock.RunUntil(40 * kS);
        // The first send is not in resends, so three entries mean four sends in all. This has to
        // be an ASSERT because the lines below index the vector.
        ASSERT_EQ(peer.resends.size(), 3u) << "run " << run;
        EXPECT_EQ(peer.resends[0], 2 * kS);
        EXPECT_GE(peer.resends[1], 4 * kS);
        EXPECT_LE(peer.resends[1], 6 * kS);
        // The estimate doubled to 8 s: the timeout is capped at 5 s.
        EXPECT_GE(peer.resends[2], peer.resends[1] + 4 * kS);
        EXPECT_LE(peer.resends[2], peer.resends[1] + 5 * kS);
        ASSERT_EQ(peer.answers.size(), 1u);
        // A request that ends without a response still reaches its callback once, and that is
        // recorded as "(none)" with the clock's time.
        EXPECT_EQ(peer.answers[0], std::make_pair(30 * kS, std::string("(none)")));
        const QelTransactionStatistics s = peer.Statistics();
        EXPECT_EQ(s.requestsSent, 1u);
        // This counts requests that were resent at all, while requestRetransmissions counts each
        // resend: one request, three resends.
        EXPECT_EQ(s.requestsRetransmitted, 1u);
        EXPECT_EQ(s.requestRetransmissions, 3u);
        EXPECT_EQ(s.requestsTimedOut, 1u);
        EXPECT_EQ(peer.manager.requestTable.count, 0);
    }
}

TEST(QelTransaction, ReliableSendsOnceAndFailsAt30s)
{
    Peer peer(true);
    qeltest::LogCapture info("QelProtocolStack", {QEL_LOG_LEVEL_INFO});
    ASSERT_NE(peer.SendRequest(1), nullptr);
    // One millisecond before the limit nothing may have been reported, which pins the failure to
    // 30 s together with the check on the answer's time.
    peer.clock.RunUntil(29999 * kMs);
    EXPECT_TRUE(peer.answers.empty());
    peer.clock.RunUntil(40 * kS);
    EXPECT_TRUE(peer.resends.empty());
    ASSERT_EQ(peer.answers.size(), 1u);
    EXPECT_EQ(peer.answers[0].first, 30 * kS);
    EXPECT_TRUE(info.Contains("No response received for request 1"));
}

// The first sample sets the average to itself and the deviation to half of it: 100 ms and 50 ms.
// The second is 80 ms above the average, and the expected values fit a gain of one eighth: 100 +
// 80/8 = 110 ms, then 50 + (|180 - 110| - 50)/8 = 52.5 ms.
TEST(QelTransaction, RoundTripSamplesSmoothAverageAndDeviation)
{
    ASSERT_TRUE(QelProtocolStackInitialize());
    {
        qeltest::LogCapture rtt("QelProtocolStackRtt", {QEL_LOG_LEVEL_INFO});
        QelTransactionStatistics s;
        QelTransactionStatisticsConstruct(&s);
        QelTransactionStatisticsResponseReceived(&s, true, 100 * kMs);
        EXPECT_EQ(s.avgResponseTime, 100 * kMs);
        EXPECT_EQ(s.responseTimeDeviation, 50 * kMs);
        QelTransactionStatisticsResponseReceived(&s, true, 180 * kMs);
        EXPECT_EQ(s.avgResponseTime, 110 * kMs);
        EXPECT_EQ(s.responseTimeDeviation, 52500000);
        // A response to a resent request is not a sample.
        QelTransactionStatisticsResponseReceived(&s, false, 5 * kS);
        EXPECT_EQ(s.avgResponseTime, 110 * kMs);
        // The unsampled response still counts as received, so the counter reaches 3 while the
        // average stays put.
        EXPECT_EQ(s.responsesReceived, 3u);
        // The log shows whole milliseconds, so the 52.5 ms deviation appears as 52.
        EXPECT_TRUE(rtt.Contains("Round-trip time 180 ms. avg=110, dev=52"));
    }
    // The block above ends first, so the log capture is gone before the stack is uninitialized.
    QelProtocolStackUninitialize();
}

TEST(QelTransaction, RetransmissionTimeoutStartsFromTheInitialEstimate)
{
    ASSERT_TRUE(QelProtocolStackInitialize());
    QelTransactionConfig config;
    QelTransactionConfigConstructUnreliable(&config);
    QelTransactionStatistics s;
    QelTransactionStatisticsConstruct(&s);
    // Not the 20 ms lower bound: the estimate takes the initial value too.
    EXPECT_EQ(QelTransactionStatisticsGetRetransTimeout(&s, &config, true), 2 * kS);
    EXPECT_EQ(s.avgResponseTime, 2 * kS);
    // The call changes the statistics as well as reading them. With the last argument false it
    // doubles the estimate, here from 2 to 4 s, and returns a random wait between half the
    // estimate and the whole of it.
    const QelTime second = QelTransactionStatisticsGetRetransTimeout(&s, &config, false);
    EXPECT_EQ(s.avgResponseTime, 4 * kS);
    EXPECT_GE(second, 2 * kS);
    EXPECT_LE(second, 4 * kS);
    // Half of the 8 s estimate gives the lower bound of 4 s; the upper bound is the 5 s cap on the
    // timeout and not the estimate itself.
    const QelTime third = QelTransactionStatisticsGetRetransTimeout(&s, &config, false);
    EXPECT_EQ(s.avgResponseTime, 8 * kS);
    EXPECT_GE(third, 4 * kS);
    EXPECT_LE(third, 5 * kS);
    // The estimate stops doubling at 60 s.
    for (int i = 0; i < 5; ++i)
        QelTransactionStatisticsGetRetransTimeout(&s, &config, false);
    // From 8 s the five calls give 16, 32, then 60 instead of 64, and the last two leave it there.
    EXPECT_EQ(s.avgResponseTime, 60 * kS);
    QelProtocolStackUninitialize();
}

TEST(QelTransaction, ResponseToRequestSentOnceFeedsEstimateAndIsAckedWhenUnreliable)
{
    for (bool reliable : {false, true})
    {
        Peer peer(reliable);
        peer.SendRequest(1);
        // 150 ms is well before the first resend at 2 s, so the response can be matched to a
        // single send and is a valid round-trip sample.
        peer.clock.RunUntil(150 * kMs);
        // The third argument picks the direction: true for a request this side sent, false for one
        // it received. The fourth asks for a new transaction if the id is not found. A non-null
        // result carries a reference that the caller must drop.
        QelTransaction* t = QelTransactionManagerGetTransaction(&peer.manager, 1, true, false);
        ASSERT_NE(t, nullptr);
        QelResponse r = MakeResponse("<ok/>");
        // The result tells the caller whether the response must be acknowledged, which is needed
        // only on the unreliable transport.
        EXPECT_EQ(QelTransactionOnRcvdResponse(t, &r), !reliable);
        QelTransactionRemoveReference(t);
        QelResponseDestruct(&r);
        ASSERT_EQ(peer.answers.size(), 1u);
        EXPECT_EQ(peer.answers[0], std::make_pair(150 * kMs, std::string("<ok/>")));
        EXPECT_EQ(peer.Statistics().avgResponseTime, 150 * kMs);
        // The answered request has left the table, and with the last argument false the lookup
        // does not create another under the same id.
        EXPECT_EQ(QelTransactionManagerGetTransaction(&peer.manager, 1, true, false), nullptr);
    }
}

TEST(QelTransaction, SlowResponseAfterResendIsWarnedButNoSample)
{
    Peer peer(false);
    qeltest::LogCapture warnings("QelProtocolStack", {QEL_LOG_LEVEL_WARNING});
    peer.SendRequest(4);
    // By 7 s there have been exactly two resends: one at 2 s, one between 4 and 6 s, and the third
    // waits at least 4 s more, so it cannot come before 8 s. This keeps the 8000 ms estimate in
    // the expected warning fixed despite the random waits.
    peer.clock.RunUntil(7 * kS); // resent at least twice
    QelTransaction* t = QelTransactionManagerGetTransaction(&peer.manager, 4, true, false);
    ASSERT_NE(t, nullptr);
    QelResponse r = MakeResponse("<late/>");
    QelTransactionOnRcvdResponse(t, &r);
    QelTransactionRemoveReference(t);
    QelResponseDestruct(&r);
    ASSERT_EQ(peer.answers.size(), 1u);
    EXPECT_EQ(peer.answers[0].second, "<late/>");
    const QelTransactionStatistics s = peer.Statistics();
    // No sample was taken, so the average named in the warning is the backed-off estimate (2, 4,
    // then 8 s) and not a measured time.
    EXPECT_FALSE(s.rttInitialized);
    EXPECT_EQ(s.responsesReceived, 1u);
    EXPECT_TRUE(warnings.Contains("Request 4: Response took 7000 ms. Requests sent/ok/failed = "
                                  "1/1/0. Avg response time = 8000 ms. Deviation = 0 ms."));
}

// A queued request's response may arrive before the transport reports the
// send: the send still counts once, the response is delivered, and no
// response time is made up from a send time never taken.
TEST(QelTransaction, ResponseOvertakingAQueuedSendCountsTheSend)
{
    Peer peer(true);
    qeltest::LogCapture warnings("QelProtocolStack", {QEL_LOG_LEVEL_WARNING});
    // With the clock well past zero, a response time computed from an unset send time would come
    // out near 20 s and raise the slow-response warning that the last check rules out.
    peer.clock.RunUntil(20 * kS);
    QelTransaction* t = QelTransactionManagerGetTransaction(&peer.manager, 3, true, true);
    QelTransactionSetCallback(t, Peer::Answer, &peer);
    QelTransactionQueued(t);
    QelResponse r = MakeResponse("<quick/>");
    QelTransactionOnRcvdResponse(t, &r);
    QelResponseDestruct(&r);
    // The response has already completed the transaction; the test's own reference keeps it alive
    // for this late call.
    QelTransactionSent(t); // the transport's report, late
    QelTransactionRemoveReference(t);
    ASSERT_EQ(peer.answers.size(), 1u);
    EXPECT_EQ(peer.answers[0].second, "<quick/>");
    const QelTransactionStatistics s = peer.Statistics();
    EXPECT_EQ(s.requestsSent, 1u);
    EXPECT_EQ(s.responsesReceived, 1u);
    EXPECT_FALSE(warnings.Contains("Response took"));
}

// A received request, answered by the application at once.
QelTransaction* Answered(Peer& peer, QelTransactionId id)
{
    QelTransaction* t = QelTransactionManagerGetTransaction(&peer.manager, id, false, true);
    EXPECT_NE(t, nullptr);
    // ASSERT_NE cannot be used in a function that returns a value, so the null case is reported by
    // EXPECT_NE and handed on for the caller to assert.
    if (t == nullptr)
        return nullptr;
    // True means that the application has to be asked. QelTransactionSent then reports its
    // response as sent, since on a received request the thing being sent is the response. The
    // caller gets the reference and must drop it.
    EXPECT_TRUE(QelTransactionOnRcvdRequest(t));
    QelTransactionSent(t);
    return t;
}

TEST(QelTransaction, HistoryAnswersRepeatsAndForgetsAfter30s)
{
    Peer peer(false);
    QelTransaction* t = Answered(peer, 7);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(QelTransactionGetStateForTesting(t), QEL_TRANSACTION_RESPONSE_SENT);
    // Dropping this reference does not end the transaction: the manager keeps it for its history,
    // and the next lookup finds it with its stored response.
    QelTransactionRemoveReference(t);

    // A repeat 10 s later: the stored response goes again, the application
    // is not asked.
    peer.clock.RunUntil(10 * kS);
    t = QelTransactionManagerGetTransaction(&peer.manager, 7, false, true);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(QelTransactionOnRcvdRequest(t));
    EXPECT_EQ(peer.resends, std::vector<QelTime>{10 * kS});
    EXPECT_EQ(QelTransactionGetStateForTesting(t), QEL_TRANSACTION_RESPONSE_SENT);
    // The ack: remembered without the transaction.
    QelTransactionOnRcvdResponseAck(t);
    EXPECT_EQ(QelTransactionGetStateForTesting(t), QEL_TRANSACTION_RESPONSE_ACKED);
    QelTransactionRemoveReference(t);
    // The history runs from the request's arrival at 0 s. The repeat at 10 s did not extend it, so
    // 29 s is still inside and 30 s is not.
    peer.clock.RunUntil(29 * kS);
    // Null although creation was requested: the acknowledged id is still remembered, so a late
    // repeat must not start a new transaction and reach the application again. The table's count
    // of 1 is that remembered id.
    EXPECT_EQ(QelTransactionManagerGetTransaction(&peer.manager, 7, false, true), nullptr);
    EXPECT_EQ(peer.manager.responseTable.count, 1);
    // 30 s after the request's arrival the id is forgotten and starts anew.
    peer.clock.RunUntil(30 * kS);
    t = QelTransactionManagerGetTransaction(&peer.manager, 7, false, true);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(QelTransactionGetStateForTesting(t), QEL_TRANSACTION_RESPONSE_NEW);
    QelTransactionRemoveReference(t);
    const QelTransactionStatistics s = peer.Statistics();
    EXPECT_EQ(s.responsesSent, 1u);
    EXPECT_EQ(s.responsesRetransmitted, 1u);
    EXPECT_EQ(s.responsesAcked, 1u);
}

TEST(QelTransaction, UnackedResponseTimesOutAtTheEndOfItsHistory)
{
    Peer peer(false);
    QelTransaction* t = Answered(peer, 3);
    QelTransactionRemoveReference(t);
    // No ack arrives, so the end of the 30 s history both removes the entry and counts the
    // response as timed out.
    peer.clock.RunUntil(31 * kS);
    EXPECT_EQ(peer.manager.responseTable.count, 0);
    EXPECT_EQ(peer.Statistics().responsesTimedOut, 1u);
}

// On a reliable transport no ack is awaited and no history is kept, so the transaction is done as
// soon as its response is sent. The same id arriving again is therefore a new request, and the
// application is asked once more.
TEST(QelTransaction, ReliableResponseEndsWhenSentAndRepeatStartsAgain)
{
    Peer peer(true);
    QelTransaction* t = Answered(peer, 5);
    EXPECT_EQ(QelTransactionGetStateForTesting(t), QEL_TRANSACTION_DONE);
    QelTransactionRemoveReference(t);
    EXPECT_EQ(peer.manager.responseTable.count, 0);
    t = QelTransactionManagerGetTransaction(&peer.manager, 5, false, true);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(QelTransactionOnRcvdRequest(t));
    QelTransactionIgnore(t);
    QelTransactionRemoveReference(t);
    EXPECT_EQ(peer.Statistics().requestsIgnored, 1u);
}

TEST(QelTransaction, SilentApplicationIsReportedAt29s)
{
    Peer peer(false);
    qeltest::LogCapture log("QelProtocolStack", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING});
    QelTransaction* t = QelTransactionManagerGetTransaction(&peer.manager, 9, false, true);
    ASSERT_TRUE(QelTransactionOnRcvdRequest(t));
    // A repeat while the application is still answering is dropped.
    EXPECT_FALSE(QelTransactionOnRcvdRequest(t));
    // The check just before 29 s and the one at 29 s together fix the moment of the report, one
    // second before the 30 s limit on the requesting side.
    peer.clock.RunUntil(28999 * kMs);
    EXPECT_FALSE(log.Contains("Application did not respond to request 9"));
    peer.clock.RunUntil(29 * kS);
    EXPECT_TRUE(log.Contains("Application did not respond to request 9"));
    EXPECT_EQ(peer.Statistics().requestsNoAppResponse, 1u);
    // The late answer finds the transaction done.
    QelTransactionSent(t);
    EXPECT_TRUE(log.Contains("Unexpected state 12 in QelTransactionSent. ID=9"));
    QelTransactionRemoveReference(t);
    EXPECT_EQ(peer.manager.responseTable.count, 0);
}

TEST(QelTransaction, WaitingForTheConnection)
{
    struct Case
    {
        const char* name;
        int outcome; // 0 connects, 1 fails, 2 never completes
        // The value -1 is a placeholder for the case that connects, where no answer is expected
        // and the field is not read.
        QelTime answeredAt;
    };
    for (const Case& c :
         {Case{"connects", 0, -1}, Case{"fails", 1, 1 * kS}, Case{"never completes", 2, 30 * kS}})
    {
        Peer peer(false);
        qeltest::LogCapture info("QelProtocolStack", {QEL_LOG_LEVEL_INFO});
        QelTransaction* t = QelTransactionManagerGetTransaction(&peer.manager, 2, true, true);
        QelTransactionSetCallback(t, Peer::Answer, &peer);
        // Takes the place of reporting a send: the request is held back until the connection's
        // outcome is known.
        QelTransactionWaitConnected(t);
        peer.clock.RunUntil(1 * kS);
        // In the third case nothing is reported, so only the request's own 30 s limit can end the
        // wait.
        if (c.outcome != 2)
            QelTransactionOnConnectComplete(t, c.outcome == 0);
        if (c.outcome == 0)
        {
            // The held request goes out through the same path as a resend, so its first
            // transmission is recorded in resends at the moment the connection completes.
            EXPECT_EQ(peer.resends, std::vector<QelTime>{1 * kS}) << c.name;
            EXPECT_EQ(QelTransactionGetStateForTesting(t), QEL_TRANSACTION_REQUEST_SENT) << c.name;
            EXPECT_TRUE(peer.answers.empty()) << c.name;
        }
        else
        {
            peer.clock.RunUntil(40 * kS);
            ASSERT_EQ(peer.answers.size(), 1u) << c.name;
            EXPECT_EQ(peer.answers[0], std::make_pair(c.answeredAt, std::string("(none)")))
                << c.name;
            // The message is expected only when the wait runs out. A failure reported through
            // QelTransactionOnConnectComplete must answer the requester without it.
            EXPECT_EQ(info.Contains("Connect failed for request 2"), c.outcome == 2) << c.name;
        }
        QelTransactionRemoveReference(t);
    }
}

TEST(QelTransaction, SendFailureReachesTheRequesterOnlyAfterQueueing)
{
    Peer peer(false);
    QelTransaction* t = QelTransactionManagerGetTransaction(&peer.manager, 1, true, true);
    QelTransactionSetCallback(t, Peer::Answer, &peer);
    QelTransactionSendFailed(t); // the sender learns it from its own result
    EXPECT_TRUE(peer.answers.empty());
    QelTransactionRemoveReference(t);
    t = QelTransactionManagerGetTransaction(&peer.manager, 2, true, true);
    QelTransactionSetCallback(t, Peer::Answer, &peer);
    // Once queued, the request's failure can no longer be returned from the send itself, so the
    // callback has to deliver it. Both failures are counted in the statistics either way.
    QelTransactionQueued(t);
    QelTransactionSendFailed(t);
    EXPECT_EQ(peer.answers.size(), 1u);
    QelTransactionRemoveReference(t);
    EXPECT_EQ(peer.Statistics().requestSendFailures, 2u);
    EXPECT_EQ(peer.manager.requestTable.count, 0);
}

TEST(QelTransactionManager, StopFailsRequestsInFlightAndForgetsRememberedIds)
{
    Peer peer(false);
    peer.SendRequest(1);
    peer.SendRequest(2);
    QelTransaction* t = Answered(peer, 3);
    // The ack leaves just the remembered id behind, so the stop has to clear that kind of entry as
    // well as the two live requests.
    QelTransactionOnRcvdResponseAck(t);
    QelTransactionRemoveReference(t);
    QelTransactionManagerStop(&peer.manager);
    EXPECT_EQ(peer.answers.size(), 2u);
    EXPECT_EQ(peer.manager.requestTable.count, 0);
    EXPECT_EQ(peer.manager.responseTable.count, 0);
    // A stopped manager refuses new transactions even when creation is requested.
    EXPECT_EQ(QelTransactionManagerGetTransaction(&peer.manager, 5, true, true), nullptr);
}

TEST(QelTransactionManager, StopWaitsForACallbackRunningOnAnotherThread)
{
    Peer peer(true);
    // Holds the callback open on the responder thread: entered tells the test that the callback is
    // running, release lets it return. Both are atomic because different threads write and read
    // them.
    struct Gate
    {
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
    } gate;
    QelTransaction* t = QelTransactionManagerGetTransaction(&peer.manager, 1, true, true);
    QelTransactionSetCallback(
        t,
        [](QelTransaction*, QelResponse*, void* data)
        {
            auto* g = static_cast<Gate*>(data);
            g->entered = true;
            while (!g->release)
                std::this_thread::yield();
        },
        &gate);
    QelTransactionSent(t);
    std::thread responder(
        [&]
        {
            QelResponse r = MakeResponse("<r/>");
            QelTransactionOnRcvdResponse(t, &r);
            QelResponseDestruct(&r);
        });
    // The failure path must open the gate and join before FAIL returns, since destroying a
    // joinable std::thread terminates the process.
    if (!qeltest::WaitUntil([&] { return gate.entered.load(); }))
    {
        gate.release = true;
        responder.join();
        QelTransactionRemoveReference(t);
        FAIL() << "the response never reached the callback";
    }
    std::atomic<bool> stopped{false};
    std::thread stopper(
        [&]
        {
            QelTransactionManagerStop(&peer.manager);
            stopped = true;
        });
    // Gives the stopper time to return early if it were going to. A thread that starts late leaves
    // stopped false, so slow scheduling cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped);
    // The gate must open before either join: the responder is waiting in the callback, and the
    // stopper is waiting for the responder.
    gate.release = true;
    responder.join();
    stopper.join();
    EXPECT_TRUE(stopped);
    QelTransactionRemoveReference(t);
}

TEST(QelTransactionStatistics, BlockLayout)
{
    QelTransactionStatistics s;
    QelTransactionStatisticsConstruct(&s);
    s.connections = 2;
    s.requestsSent = 12;
    s.avgResponseTime = 110 * kMs;
    // Times are held in nanoseconds: 52500000 is 52.5 ms, which the block prints as 52.
    s.responseTimeDeviation = 52500000;
    s.responsesAcked = 3;
    char buffer[700];
    QelTransactionStatisticsFormat(&s, "ravu:peer", buffer, sizeof(buffer));
    // Comparing the whole text pins the labels, column widths and line order; the fields not set
    // above print as the zeros that the constructor gave them.
    EXPECT_EQ(std::string(buffer), "\nEntity: ravu:peer\n"
                                   "Connections/Failures                 2          0\n"
                                   "Requests Sent                       12\n"
                                   "    Resent/Total Resends             0          0\n"
                                   "    Send Failures                    0\n"
                                   "    Got Response/Timed Out           0          0\n"
                                   "    Response Time Avg/Dev          110         52 ms\n"
                                   "Requests Received                    0\n"
                                   "    Ignored/No App Response          0          0\n"
                                   "Responses Sent                       0\n"
                                   "    Resent/Total Resends             0          0\n"
                                   "    Send Failures                    0\n"
                                   "    Acked/Timed Out                  3          0\n");
}

} // namespace
