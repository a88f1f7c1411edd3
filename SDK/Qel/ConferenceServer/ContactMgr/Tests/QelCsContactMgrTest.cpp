// Contacts on the in-memory transport, timers driven by hand on the manual
// clock: connect requests, the reconnect rule, the queue while waiting,
// transactions that end exactly once, adoption of inbound connections and
// deletion.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SDK/Qel/ConferenceServer/ConnMgr/QelCsConnMgrTesting.h"
#include "SDK/Qel/ConferenceServer/ContactMgr/QelCsContactMgr.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelCaptureTestSupport.h"
#include "SDK/Qel/Transport/Testing/QelMemoryTransport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "ProxyTestSupport.h"
#include "Tests/Peers/ZeltoProxyRelay/ZeltoProxyRelay.h"
#include "Tests/Peers/ConferenceManager/ConferenceManagerPeer.h"

namespace
{

// QelTime values here count nanoseconds, so 8 * kSecond is an 8 s time-out and kSecond - 1 stops
// one nanosecond short of a full second.
constexpr QelTime kSecond = 1000000000LL;
// Both the connect requests and ScriptConnect use this text: the in-memory transport looks up the
// scripted outcome of a dial by it, so the two sides have to keep using the same constant.
constexpr const char* kServer = "192.0.2.10:443";
// The name has to agree in three places: squid's private hosts file, the subjectAltName of the
// test certificate and the address the contact is asked to connect to.
constexpr const char* kManagerHost = "manager.test";

// One requestTimeout call. The thread is kept so that the deletion test can show on which thread
// an outstanding request was ended.
struct Timeout
{
    uint32_t requestNum;
    std::thread::id thread;
};

// The recording end of the callbacks. The same object is given to the manager as its owner and to
// the contacts as their user data, which is why Of can cast either pointer. A contact made with
// other user data must not reach Message or RequestTimeout.
struct Owner
{
    // Guards the vectors below, since on the real transport callbacks add to them while the test
    // thread polls. It is not recursive, so TimeoutCount must not be called with it held.
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<Timeout> timeouts;
    std::vector<std::string> unassociated;
    // Each entry owns one reference, taken in Unassociated and released in the fixture's TearDown.
    std::vector<QelCsConnMgrConn*> unassociatedConns;

    static Owner* Of(void* p) { return static_cast<Owner*>(p); }
    static void Message(QelCsContactMgrContact*, void* userData, QelCsConnMgrConn*,
                        const uint8_t* data, size_t length)
    {
        std::lock_guard<std::mutex> lock(Of(userData)->mutex);
        // Built from pointer and length, so a payload with zero bytes in it is recorded whole.
        Of(userData)->messages.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    static void RequestTimeout(QelCsContactMgrContact*, void* userData, uint32_t requestNum,
                               int32_t, void*)
    {
        std::lock_guard<std::mutex> lock(Of(userData)->mutex);
        Of(userData)->timeouts.push_back({requestNum, std::this_thread::get_id()});
    }
    static void Unassociated(QelCsContactMgr*, void* owner, QelCsConnMgrConn* conn,
                             const uint8_t* data, size_t length)
    {
        std::lock_guard<std::mutex> lock(Of(owner)->mutex);
        Of(owner)->unassociated.emplace_back(reinterpret_cast<const char*>(data), length);
        // The reference keeps the record readable after the manager has deleted the connection; a
        // test reads its state at that point. It also lets a test hand the connection to a contact
        // later, outside this callback.
        QelCsConnMgrConnReferenceGet(conn);
        Of(owner)->unassociatedConns.push_back(conn);
    }
    size_t TimeoutCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return timeouts.size();
    }
};

const QelCsContactMgrCallbacks kCallbacks = {Owner::Message, Owner::RequestTimeout};

// Builds the bytes expected on the wire: an eight-byte header and then the payload. The length
// counts the payload alone, high byte first. "first" has 5 bytes, so its header ends in 0 0 0 5
// and the frame is 13 bytes long; a payload of 300 bytes would end its header in 0 0 1 44.
std::string Frame(const std::string& payload)
{
    std::string frame = {'Q', 'E', 0, 0};
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>((n >> shift) & 0xff));
    return frame + payload;
}

// Everything runs on the test's thread: Advance moves the clock, the network and the timers, so
// each outcome can be checked as soon as it returns. The members are public because the lambdas in
// EdgeCases reach them through a ContactMgrTest reference, which protected access would refuse
// from the derived test class.
class ContactMgrTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        ASSERT_TRUE(QelCsContactMgrInitialize());
        // The clock is switched to manual before the timer manager and the contact manager are
        // built, so that no time they take is on the real clock's scale. Mixing the two would make
        // the exact intervals in these tests meaningless.
        QelTimeSetManualMonotonicTimeForTesting(1000 * kSecond);
        ASSERT_TRUE(QelTimerManagerConstruct(&timers_, 16, 1, QelMallocAllocatorGet()));
        ASSERT_TRUE(QelCsContactMgrConstruct(&cm_, &timers_, 1, 0, nullptr, -1, false, &kCallbacks,
                                             Owner::Unassociated, &owner_,
                                             QelMallocAllocatorGet()));
        // Placed between construction and start, so the manager starts on the in-memory transport
        // already and its dials never go to a real socket.
        QelCsConnMgrSetTransportsForTesting(&cm_.connMgr, memory_.get(), nullptr);
        ASSERT_TRUE(QelCsContactMgrStart(&cm_));
        // The default outcome: a dial to the server is connected as soon as it is made. A test
        // that needs a failing dial scripts the same address again and puts this outcome back
        // afterwards.
        memory_.ScriptConnect(kServer, {QEL_CONNECTIONSTATUS_CONNECTED, true});
    }
    void TearDown() override
    {
        // The order follows who uses whom: contact references go while their manager still exists,
        // the manager goes before the timer manager it was built on, and the connection references
        // kept by the owner go once the manager is done. The manual clock is cleared at the end
        // because the loopback tests run in real time.
        for (QelCsContactMgrContact* c : held_)
            QelCsContactMgrContactReferenceRelease(c);
        QelCsContactMgrDestruct(&cm_);
        for (QelCsConnMgrConn* conn : owner_.unassociatedConns)
            QelCsConnMgrConnReferenceRelease(conn);
        QelTimerManagerDestruct(&timers_);
        QelTimeClearManualMonotonicTimeForTesting();
        QelCsContactMgrUninitialize();
    }

    // The reference that comes with a new contact is parked in held_ and released in TearDown, so
    // callers do not release it. It also keeps the contact readable after DeleteContact. A refused
    // creation returns NULL and is not stored.
    QelCsContactMgrContact* NewContact(const char* id = "manager")
    {
        QelCsContactMgrContact* c = QelCsContactMgrNewContact(&cm_, id, false, &owner_);
        if (c)
            held_.push_back(c);
        return c;
    }
    // The client's values: 5 s interval, 10 limited retries.
    bool Connect(QelCsContactMgrContact* c, uint8_t limited = 1, uint32_t maxRetries = 10)
    {
        // The TLS texts are NULL and the flag for new settings is 0, as these contacts are plain.
        // With limited at 0 the contact retries without a limit, which also changes what happens
        // to a first dial that fails.
        return QelCsContactMgrConnectToContact(&cm_, c, kServer, 5 * kSecond, limited, maxRetries,
                                               0, nullptr, nullptr, nullptr, nullptr, 0);
    }
    // True means the request was accepted, not that it was sent: while a reconnect timer runs it
    // is only queued. The time-out counts from this call in both cases.
    bool Send(QelCsContactMgrContact* c, uint32_t requestNum, const std::string& text,
              QelTime timeout = 8 * kSecond)
    {
        return QelCsContactMgrContactSendRequest(c, requestNum, 1, nullptr, timeout,
                                                 reinterpret_cast<const uint8_t*>(text.data()),
                                                 text.size());
    }
    // The transport reports the contact's current connection closed.
    void CloseCurrent(QelCsContactMgrContact* c)
    {
        // The connection is read first because the contact drops its pointer while the close is
        // handled. The report goes straight into the manager's receiver on this thread, so when it
        // returns the reconnect rule has already either dialled again or started a timer.
        QelCsConnMgrConn* conn = c->conn;
        ASSERT_NE(conn, nullptr);
        QelTransportReceiverConnectionClosed(&cm_.connMgr.receiver.base, conn->transportConnection,
                                             conn);
    }
    void Advance(QelTime delta)
    {
        // The clock moves first, so deliveries and expiries both see the new time, and what the
        // network delivers is handled before the timers that are due. Advance(0) passes no time
        // and only delivers what is waiting and runs what is already due.
        QelTimeAdvanceManualMonotonicTimeForTesting(delta);
        network_.Deliver();
        QelTimerManagerExecute(&timers_, 0);
    }
    // Each entry holds the raw bytes including the header, so compare it with Frame(text), not
    // with the bare text.
    std::vector<std::string> SentTexts()
    {
        std::vector<std::string> texts;
        for (auto& entry : memory_.Sent())
            texts.emplace_back(entry.second.begin(), entry.second.end());
        return texts;
    }
    // A dial creates one socket, so the count of sockets since dialBase_ is the count of dials.
    // EdgeCases moves the base before each case; elsewhere it stays 0.
    size_t Dials() { return memory_.SocketsCreated() - dialBase_; }

    // Must stay above memory_, which is constructed with a reference to it: members are
    // initialised in the order of declaration and destroyed in reverse.
    qelmem::Network network_;
    qelmem::Transport memory_{network_, "MemoryTCP", false};
    QelTimerManager timers_;
    QelCsContactMgr cm_;
    Owner owner_;
    std::vector<QelCsContactMgrContact*> held_;
    size_t dialBase_ = 0;
};

// ---------------------------------------------------------------- edge cases
TEST_F(ContactMgrTest, EdgeCases)
{
    // A case gets the fixture and a fresh contact with the id "manager". All cases share one
    // manager, so whatever a case changes has to be undone by the clean-up in the loop below.
    struct Case
    {
        const char* name;
        std::function<void(ContactMgrTest&, QelCsContactMgrContact*)> run;
    };
    const Case cases[] = {
        {"a second contact with the same id is refused",
         [](ContactMgrTest& t, QelCsContactMgrContact* c)
         {
             EXPECT_EQ(QelCsContactMgrNewContact(&t.cm_, "manager", false, nullptr), nullptr);
             // The lookup returns the contact with a reference of its own, which is released here;
             // the one from its creation stays in held_.
             QelCsContactMgrContact* found = QelCsContactMgrGetContactById(&t.cm_, "manager");
             EXPECT_EQ(found, c);
             QelCsContactMgrContactReferenceRelease(found);
         }},
        {"connect while connected is refused",
         [](ContactMgrTest& t, QelCsContactMgrContact* c)
         {
             ASSERT_TRUE(t.Connect(c));
             EXPECT_FALSE(t.Connect(c));
         }},
        {"an outstanding request number is refused and nothing is sent",
         [](ContactMgrTest& t, QelCsContactMgrContact* c)
         {
             ASSERT_TRUE(t.Connect(c));
             ASSERT_TRUE(t.Send(c, 7, "first"));
             EXPECT_FALSE(t.Send(c, 7, "second"));
             EXPECT_EQ(t.SentTexts(), std::vector<std::string>{Frame("first")});
             // Ten seconds is past the 8 s time-out, so a transaction left behind by the refused
             // send would raise the count to 2.
             t.Advance(10 * kSecond);
             EXPECT_EQ(t.owner_.TimeoutCount(), 1u); // the first one, once
         }},
        {"an answer after the time-out is unknown",
         [](ContactMgrTest& t, QelCsContactMgrContact* c)
         {
             ASSERT_TRUE(t.Connect(c));
             ASSERT_TRUE(t.Send(c, 3, "ping"));
             // Seven seconds and then one more land exactly on the 8 s time-out: an expiry is due
             // at its time, not only after it.
             t.Advance(7 * kSecond);
             EXPECT_EQ(t.owner_.TimeoutCount(), 0u);
             t.Advance(kSecond);
             EXPECT_EQ(t.owner_.TimeoutCount(), 1u);
             int32_t type;
             void* data;
             EXPECT_FALSE(QelCsContactMgrContactRequestComplete(c, 3, &type, &data));
             t.Advance(10 * kSecond);
             EXPECT_EQ(t.owner_.TimeoutCount(), 1u);
         }},
        {"an answer in time completes once",
         [](ContactMgrTest& t, QelCsContactMgrContact* c)
         {
             ASSERT_TRUE(t.Connect(c));
             // Only the address matters. Completing the request has to give back this pointer and
             // the type 5 just as they were passed in.
             int marker = 0;
             ASSERT_TRUE(QelCsContactMgrContactSendRequest(
                 c, 4, 5, &marker, 8 * kSecond, reinterpret_cast<const uint8_t*>("x"), 1));
             int32_t type = 0;
             void* data = nullptr;
             EXPECT_TRUE(QelCsContactMgrContactRequestComplete(c, 4, &type, &data));
             EXPECT_EQ(type, 5);
             EXPECT_EQ(data, &marker);
             EXPECT_FALSE(QelCsContactMgrContactRequestComplete(c, 4, &type, &data));
             // The completed request's 8 s have passed by now, so a timer that was still running
             // would be counted below.
             t.Advance(10 * kSecond);
             EXPECT_EQ(t.owner_.TimeoutCount(), 0u);
         }},
        {"without a connect request a send has no connection",
         [](ContactMgrTest& t, QelCsContactMgrContact* c)
         {
             EXPECT_FALSE(t.Send(c, 1, "x"));
             EXPECT_EQ(t.Dials(), 0u);
         }},
        {"a connection that never came up is not redialled; the next request dials once",
         [](ContactMgrTest& t, QelCsContactMgrContact* c)
         {
             // The dial begins as in progress, so the connect request itself succeeds; the failure
             // arrives with the network delivery inside Advance.
             t.memory_.ScriptConnect(kServer, {QEL_CONNECTIONSTATUS_INPROGRESS, false});
             ASSERT_TRUE(t.Connect(c));
             t.Advance(kSecond); // the connect fails
             EXPECT_EQ(c->conn, nullptr);
             // Sixty seconds is twelve reconnect intervals. With limited retries, a contact whose
             // connection never came up gets no timer after the failure, and only a new request
             // makes it dial.
             t.Advance(60 * kSecond);
             EXPECT_EQ(t.Dials(), 1u);
             t.memory_.ScriptConnect(kServer, {QEL_CONNECTIONSTATUS_CONNECTED, true});
             EXPECT_TRUE(t.Send(c, 1, "x"));
             EXPECT_EQ(t.Dials(), 2u);
         }},
        {"unlimited retries without connection and timer: retry mechanism failed",
         [](ContactMgrTest& t, QelCsContactMgrContact* c)
         {
             t.memory_.ScriptConnect(kServer, {QEL_CONNECTIONSTATUS_INPROGRESS, false});
             // With unlimited retries even a first dial that fails is retried, unlike in the case
             // before. The attempt was at 0 s and failed at 1 s, which leaves 4 s of the 5 s
             // interval.
             ASSERT_TRUE(t.Connect(c, 0));
             t.Advance(kSecond); // fails: the rule schedules a redial in 4 s
             ASSERT_NE(c->reconnectTimer, nullptr);
             // This takes the timer away as well. The send then finds no connection, and no timer
             // whose attempt it could wait for; it returns false instead of dialling, because
             // redialling such a contact is the timer's work.
             QelCsContactMgrContactDeleteConn(c);
             EXPECT_FALSE(t.Send(c, 1, "x"));
         }},
        {"a dialling contact does not adopt an inbound connection",
         [](ContactMgrTest& t, QelCsContactMgrContact* c)
         {
             ASSERT_TRUE(t.Connect(c));
             EXPECT_FALSE(QelCsContactMgrContactUseConn(c, &t.cm_.connMgr, c->conn));
         }},
        {"a secure contact does not adopt a plain connection",
         [](ContactMgrTest& t, QelCsContactMgrContact* c)
         {
             ASSERT_TRUE(t.Connect(c));
             // Created directly because the fixture's helper makes plain contacts only, so its
             // reference is added to held_ by hand. The new contact has made no connect request of
             // its own, which leaves the plain connection as the reason for the refusal.
             QelCsContactMgrContact* secure =
                 QelCsContactMgrNewContact(&t.cm_, "secure", true, &t.owner_);
             t.held_.push_back(secure);
             EXPECT_FALSE(QelCsContactMgrContactUseConn(secure, &t.cm_.connMgr, c->conn));
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        dialBase_ = memory_.SocketsCreated();
        QelCsContactMgrContact* contact = NewContact();
        ASSERT_NE(contact, nullptr);
        c.run(*this, contact);
        QelCsContactMgrDeleteContact(&cm_, contact);
        // The case's own contact is in held_ too and is deleted a second time here. That only
        // returns false, and the pointer is still valid because its reference is released after
        // the call.
        for (QelCsContactMgrContact* held : held_)
        {
            QelCsContactMgrDeleteContact(&cm_, held);
            QelCsContactMgrContactReferenceRelease(held);
        }
        held_.clear();
        // Cleared after the deletions, since deleting a contact ends its outstanding requests
        // through requestTimeout and those records would count in the next case.
        owner_.timeouts.clear();
        memory_.ClearSent();
        memory_.ScriptConnect(kServer, {QEL_CONNECTIONSTATUS_CONNECTED, true});
        // Lets the network deliver the closes the deletions caused; the next case has to begin
        // without a connection.
        Advance(0);
        EXPECT_TRUE(memory_.Connections().empty());
    }
}

TEST_F(ContactMgrTest, AnswerAndExpiryRaceEndsOnce)
{
    QelCsContactMgrContact* c = NewContact();
    ASSERT_TRUE(Connect(c));
    // One answering thread, released each round at the moment the timer
    // thread (this one) runs the expiry.
    constexpr uint32_t kRounds = 10000;
    // go starts at 0 and the rounds at 1, so the answering thread waits for the first release.
    // done is set after its attempt has finished, and the next round waits for it, so there is at
    // most one outstanding request. answered needs no lock: one thread writes it, and it is read
    // after the join.
    std::atomic<uint32_t> go{0};
    std::atomic<uint32_t> done{0};
    int answered = 0;
    std::thread answer(
        [&]
        {
            for (uint32_t round = 1; round <= kRounds; ++round)
            {
                // Spinning instead of sleeping keeps the two sides close together, so the answer
                // and the expiry really meet on the same transaction.
                while (go.load() != round)
                    ;
                int32_t type;
                void* data;
                if (QelCsContactMgrContactRequestComplete(c, round, &type, &data))
                    answered++;
                done = round;
            }
        });
    for (uint32_t round = 1; round <= kRounds; ++round)
    {
        // The time-out equals the step of the clock below, so the request is already due when go
        // releases the other thread. Either side may win a round, and the other must then find
        // nothing left to end.
        ASSERT_TRUE(Send(c, round, "r", kSecond));
        QelTimeAdvanceManualMonotonicTimeForTesting(kSecond);
        go = round;
        QelTimerManagerExecute(&timers_, 0);
        while (done.load() != round)
            ;
    }
    answer.join();
    // A request that ended twice would push the sum above 10000 and one that was lost would leave
    // it below. The empty table shows that the losing side left no entry behind.
    EXPECT_EQ(answered + owner_.TimeoutCount(), 10000u);
    EXPECT_EQ(QelCsContactMgrTransactionTableGetFirst(&c->transactions), nullptr);
}

// ---------------------------------------------------------------- reconnects
TEST_F(ContactMgrTest, CloseSoonAfterTheAttemptWaitsTheRestOfTheInterval)
{
    QelCsContactMgrContact* c = NewContact();
    ASSERT_TRUE(Connect(c));
    // The attempt was at 0 s and the close comes at 2 s, so 3 s of the 5 s interval remain. One
    // nanosecond before that there is still one dial; the next nanosecond brings the second.
    Advance(2 * kSecond);
    CloseCurrent(c);
    EXPECT_EQ(c->conn, nullptr);
    ASSERT_NE(c->reconnectTimer, nullptr);
    Advance(3 * kSecond - 1);
    EXPECT_EQ(Dials(), 1u);
    Advance(1);
    EXPECT_EQ(Dials(), 2u);
    EXPECT_NE(c->conn, nullptr);
    // 7 s after this attempt: at once.
    Advance(7 * kSecond);
    CloseCurrent(c);
    // No time has passed since the close, so this dial was made inside the handling of the close
    // itself. The attempt at 5 s and the close at 12 s are more than one interval apart, so no
    // timer is needed.
    EXPECT_EQ(Dials(), 3u);
    EXPECT_EQ(c->reconnectTimer, nullptr);
}

// Requests made while waiting go out in order when the timer's attempt
// starts; when it cannot start they are dropped and never sent later, and
// their transactions end by expiry all the same.
TEST_F(ContactMgrTest, RequestsQueuedWhileWaiting)
{
    for (bool refused : {false, true})
    {
        SCOPED_TRACE(refused ? "attempt refused" : "attempt started");
        QelCsContactMgrContact* c = NewContact(refused ? "refused" : "started");
        ASSERT_TRUE(Connect(c));
        // The loss comes at 0 s, right after the attempt, so the whole 5 s interval is left to
        // wait. The three requests are also made at 0 s; the timer's attempt follows at 5 s, their
        // time-outs at 8 s, and for the refused contact a further attempt at 10 s.
        CloseCurrent(c);
        ASSERT_NE(c->reconnectTimer, nullptr);
        for (uint32_t n = 1; n <= 3; ++n)
            ASSERT_TRUE(Send(c, n, "request " + std::to_string(n)));
        EXPECT_TRUE(SentTexts().empty());
        // The address now refuses outright, so the timer's attempt fails to start instead of
        // failing later. The working outcome is put back right after it, so that the attempt at 10
        // s connects and would send anything still queued.
        if (refused)
            memory_.ScriptConnect(kServer, {QEL_CONNECTIONSTATUS_CLOSED, false});
        Advance(5 * kSecond);
        memory_.ScriptConnect(kServer, {QEL_CONNECTIONSTATUS_CONNECTED, true});
        const std::vector<std::string> inOrder = {Frame("request 1"), Frame("request 2"),
                                                  Frame("request 3")};
        EXPECT_EQ(SentTexts(), refused ? std::vector<std::string>{} : inOrder);
        // Their time-outs ran from the requests; the refused contact's
        // next attempt (5 s after the refusal) has nothing left to send.
        Advance(3 * kSecond);
        EXPECT_EQ(owner_.TimeoutCount(), 3u);
        Advance(2 * kSecond);
        EXPECT_EQ(SentTexts(), refused ? std::vector<std::string>{} : inOrder);
        EXPECT_NE(c->conn, nullptr);
        QelCsContactMgrDeleteContact(&cm_, c);
        memory_.ClearSent();
        owner_.timeouts.clear();
    }
}

TEST_F(ContactMgrTest, TenRedialsThenNone)
{
    QelCsContactMgrContact* c = NewContact();
    ASSERT_TRUE(Connect(c));
    // Ten seconds is longer than the 5 s interval, so a close redials at once while retries are
    // left. Closes 1 to 10 each bring a redial; the 11th leaves no connection, and round 12 has
    // nothing to close. Every one of these dials connected, so a successful reconnect does not
    // reset retryCount.
    for (int redial = 1; redial <= 12; ++redial)
    {
        Advance(10 * kSecond);
        if (c->conn)
            CloseCurrent(c);
    }
    EXPECT_EQ(Dials(), 11u); // the request's dial and ten redials
    EXPECT_EQ(c->retryCount, 10u);
    // The next request dials again.
    EXPECT_TRUE(Send(c, 1, "again"));
    // The send dialled by itself: the limit of ten holds for automatic redials, not for a dial
    // that a new request asks for.
    EXPECT_EQ(Dials(), 12u);
}

// ---------------------------------------------------------------- tables
// Both tables grow well past their initial size while entries keep the
// positions they are removed by.
TEST_F(ContactMgrTest, TablesGrowAndRemoveByPosition)
{
    std::vector<QelCsContactMgrContact*> contacts;
    for (int i = 0; i < 60; ++i)
        contacts.push_back(NewContact(("contact-" + std::to_string(i)).c_str()));
    // The even contacts are removed from between the odd ones, after the table has grown. Their
    // pointers stay valid through the references in held_, and the lookups below must find the odd
    // ones only.
    for (int i = 0; i < 60; i += 2)
        EXPECT_TRUE(QelCsContactMgrDeleteContact(&cm_, contacts[i]));
    for (int i = 0; i < 60; ++i)
    {
        QelCsContactMgrContact* found =
            QelCsContactMgrGetContactById(&cm_, ("contact-" + std::to_string(i)).c_str());
        EXPECT_EQ(found, i % 2 ? contacts[i] : nullptr) << i;
        QelCsContactMgrContactReferenceRelease(found);
    }
    QelCsContactMgrContact* c = contacts[1];
    ASSERT_TRUE(Connect(c));
    // Numbers hash as themselves, so multiples of 1009, from 0 to 200791, fall far apart instead
    // of filling neighbouring places. Request number 0 is as valid as any other.
    for (uint32_t n = 0; n < 200; ++n)
        ASSERT_TRUE(Send(c, n * 1009, "r"));
    int32_t type;
    void* data;
    // n takes the values 0, 3 and so on up to 198, which is 67 requests answered. The other 133
    // must expire at 8 s, and the table must then be empty.
    for (uint32_t n = 0; n < 200; n += 3)
        EXPECT_TRUE(QelCsContactMgrContactRequestComplete(c, n * 1009, &type, &data)) << n;
    Advance(8 * kSecond);
    EXPECT_EQ(owner_.TimeoutCount(), 200u - 67u);
    EXPECT_EQ(QelCsContactMgrTransactionTableGetFirst(&c->transactions), nullptr);
}

// ---------------------------------------------------------------- deletion
TEST_F(ContactMgrTest, DeleteEndsOutstandingRequestsOnTheDeletingThread)
{
    QelCsContactMgrContact* c = NewContact();
    ASSERT_TRUE(Connect(c));
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_TRUE(Send(c, n, "r"));
    // The three time-outs are reported before this call returns. The reference in held_ keeps the
    // contact usable for the second deletion below, which finds it already deleted.
    EXPECT_TRUE(QelCsContactMgrDeleteContact(&cm_, c));
    ASSERT_EQ(owner_.TimeoutCount(), 3u);
    for (const Timeout& timeout : owner_.timeouts)
        EXPECT_EQ(timeout.thread, std::this_thread::get_id());
    EXPECT_FALSE(QelCsContactMgrDeleteContact(&cm_, c));
    // Well past the 8 s time-outs: a timer that outlived the deletion would report its request a
    // second time.
    Advance(20 * kSecond);
    EXPECT_EQ(owner_.TimeoutCount(), 3u);
    EXPECT_TRUE(memory_.Connections().empty());
}

// ---------------------------------------------------------------- inbound
class ContactMgrInbound : public ContactMgrTest
{
  protected:
    // Plays the remote side with bare transport objects on the same in-memory transport the
    // manager listens on. When it returns, the connection has been accepted and its first frame
    // has reached Unassociated, so unassociatedConns[0] is there to be used.
    void PeerConnectsAndSends(const std::string& text)
    {
        QelSocketAddress listen = qelmem::ParseAddress("10.0.0.1:7000");
        ASSERT_TRUE(QelCsContactMgrAddListenAddress(&cm_, &listen));
        QelTransportAddress local;
        QelTransportAddressConstructDefault(&local, memory_.get());
        peerSocket_ = QelTransportCreateSocket(memory_.get(), &local);
        QelTransportAddressDestruct(&local);
        QelTransportAddress remote;
        // The last argument is the length of the address text, 13 characters, and has to change
        // with it.
        QelTransportAddressConstructFromString(&remote, memory_.get(), "10.0.0.1:7000", 13);
        memory_.ScriptConnect("10.0.0.1:7000", {QEL_CONNECTIONSTATUS_CONNECTED, true});
        QelConnectionStatus status;
        peer_ = QelTransportSocketCreateConnection(peerSocket_, &remote, nullptr, &status);
        QelTransportAddressDestruct(&remote);
        ASSERT_NE(peer_, nullptr);
        std::string frame = Frame(text);
        QelTransportConnectionSend(peer_, frame.data(), frame.size());
        Advance(0);
    }
    void TearDown() override
    {
        // The peer's socket goes while the transport and the network still exist. The check covers
        // a test that stopped before the socket was made.
        if (peerSocket_)
            QelTransportDestroySocket(memory_.get(), peerSocket_);
        ContactMgrTest::TearDown();
    }
    QelTransportSocket* peerSocket_ = nullptr;
    QelTransportConnection* peer_ = nullptr;
};

TEST_F(ContactMgrInbound, UnclaimedConnectionIsClosedAndDeleted)
{
    PeerConnectsAndSends("<hello/>");
    EXPECT_EQ(owner_.unassociated, std::vector<std::string>{"<hello/>"});
    // No contact claims the connection in these 20 s, so the manager closes and deletes it. The
    // record can still be read below because the owner holds a reference to it.
    Advance(20 * kSecond);
    EXPECT_EQ(owner_.unassociatedConns[0]->state, QEL_CS_CONNMGR_CONN_DELETED);
}

TEST_F(ContactMgrInbound, AdoptedConnectionStaysAndDelivers)
{
    PeerConnectsAndSends("<hello/>");
    QelCsContactMgrContact* c = NewContact();
    ASSERT_TRUE(QelCsContactMgrContactUseConn(c, &cm_.connMgr, owner_.unassociatedConns[0]));
    // Longer than the 20 s after which the unclaimed connection in the test above is gone, so
    // staying open is the effect of the adoption.
    Advance(30 * kSecond);
    EXPECT_EQ(owner_.unassociatedConns[0]->state, QEL_CS_CONNMGR_CONN_OPEN);
    std::string frame = Frame("<next/>");
    QelTransportConnectionSend(peer_, frame.data(), frame.size());
    Advance(0);
    // The frame now goes to the contact's own callback. The first message, which came before the
    // adoption, is not delivered to the contact again.
    EXPECT_EQ(owner_.messages, std::vector<std::string>{"<next/>"});
    // No reconnect rule for an adopted connection.
    QelTransportConnectionShutDown(peer_);
    Advance(0);
    EXPECT_EQ(c->conn, nullptr);
    Advance(10 * kSecond);
    EXPECT_EQ(c->reconnectTimer, nullptr);
}

// ---------------------------------------------------------------- loopback
// The real stack (TCP on the manager's socket engine, TLS over it) against
// the test conference manager in a private network namespace.
using qelpeer::ConferenceManagerPeer;
using Script = qelpeer::ConferenceManagerScript;

// Polls in real time, so it is of no use with the manual clock. The condition runs many times and
// must not change what it checks. It is evaluated once more after the deadline, so the result
// holds for the end of the wait even if the last sleep ran past it.
template <typename Condition> bool WaitFor(Condition condition, int seconds = 5)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// These tests run in real time with callbacks arriving on other threads, so results are waited for
// with WaitFor and read under the owner's lock.
class ContactMgrLoopback : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Outside the namespace nothing is built and TearDown has nothing to undo, so a test body
        // must check inside_ before it touches the manager.
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        ASSERT_TRUE(QelCsContactMgrInitialize());
        dir_ = qeltest::Shell("mktemp -d");
        // Cuts the newline the shell output ends with, as the folder name is pasted into commands
        // and paths. With no other character in the output the search gives npos, npos + 1 wraps
        // to 0 and the string becomes empty.
        dir_.erase(dir_.find_last_not_of('\n') + 1);
        // A self-signed server certificate for both loopback addresses.
        qeltest::Run("cd " + dir_ +
                     " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
                     "cert.pem -days 1 -subj /CN=127.0.0.1 "
                     "-addext subjectAltName=IP:127.0.0.1,IP:::1 2>/dev/null");
        ASSERT_TRUE(QelTimerManagerConstruct(&timers_, 16, 1, QelMallocAllocatorGet()));
        Build(nullptr);
    }
    // The proxy settings are part of construction, so a test that wants others replaces the whole
    // manager. Contacts of the old one must be deleted and released before that.
    void Build(const QelCsConnMgrProxyInfo* proxyInfo)
    {
        if (built_)
            QelCsContactMgrDestruct(&cm_);
        // Stays false until the new manager has started: a failed assertion leaves this function
        // early, and TearDown must then not destruct a manager that is not there.
        built_ = false;
        ASSERT_TRUE(QelCsContactMgrConstruct(&cm_, &timers_, 1, 0, proxyInfo, -1, true, &kCallbacks,
                                             Owner::Unassociated, &owner_,
                                             QelMallocAllocatorGet()));
        ASSERT_TRUE(QelCsContactMgrStart(&cm_));
        built_ = true;
    }
    void TearDown() override
    {
        if (!built_)
            return;
        QelCsContactMgrDestruct(&cm_);
        QelTimerManagerDestruct(&timers_);
        QelCsContactMgrUninitialize();
        qeltest::Run("rm -rf " + dir_);
    }
    // Connects a contact to the peer (or to the address given, trusting the
    // certificate given); a reconnect interval of 0 redials at once after a
    // loss.
    QelCsContactMgrContact* ConnectTo(ConferenceManagerPeer& peer, bool secure,
                                      const std::string& address = "",
                                      const std::string& certificate = "cert.pem")
    {
        // The caller gets the contact's reference and has to delete and release it. One id is used
        // throughout, so a second contact can be made only after the first has been deleted.
        QelCsContactMgrContact* c = QelCsContactMgrNewContact(&cm_, "manager", secure, &owner_);
        QelString ca;
        QelStringConstructCStr(&ca, (dir_ + "/" + certificate).c_str(), QelMallocAllocatorGet());
        // The temporary from AddressText lives until the end of this full expression, so its
        // c_str() is valid for the whole call. The CA list is passed for secure contacts only, and
        // the zeros before the 1 are the interval, the limit flag and the retry count.
        bool connected = QelCsContactMgrConnectToContact(
            &cm_, c, address.empty() ? peer.AddressText().c_str() : address.c_str(), 0, 0, 0, 1,
            secure ? &ca : nullptr, nullptr, nullptr, nullptr, 0);
        QelStringDestruct(&ca);
        EXPECT_TRUE(connected);
        return c;
    }
    std::vector<std::string> Messages()
    {
        // Returns a copy made under the lock, so a caller can compare it at leisure while further
        // messages arrive.
        std::lock_guard<std::mutex> lock(owner_.mutex);
        return owner_.messages;
    }

    bool inside_ = false;
    bool built_ = false;
    std::string dir_;
    QelTimerManager timers_;
    QelCsContactMgr cm_;
    Owner owner_;
};

TEST_F(ContactMgrLoopback, FramesReassembleOverPlainAndTls)
{
    if (!inside_)
        return;
    struct Case
    {
        const char* address;
        bool tls;
        Script script;
        size_t copies; // messages the client receives for one request
    };
    // Plain and TLS run over both address families. Split and Trickle must still give one message
    // and Join three: the count follows the frames and not the pieces in which the bytes are read.
    const Case cases[] = {
        {"127.0.0.1", false, Script::Echo, 1},   {"::1", false, Script::Echo, 1},
        {"127.0.0.1", false, Script::Split, 1},  {"127.0.0.1", false, Script::Trickle, 1},
        {"127.0.0.1", false, Script::Join, 3},   {"127.0.0.1", true, Script::Echo, 1},
        {"::1", true, Script::Echo, 1},          {"127.0.0.1", true, Script::Split, 1},
        {"127.0.0.1", true, Script::Trickle, 1}, {"127.0.0.1", true, Script::Join, 3},
    };
    const std::string request = "<Ravo><Notify>loopback</Notify></Ravo>";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.address) + (c.tls ? " tls " : " plain ") +
                     std::to_string(static_cast<int>(c.script)));
        ConferenceManagerPeer peer(c.address, c.tls ? dir_ + "/cert.pem" : "",
                                   c.tls ? dir_ + "/key.pem" : "");
        ASSERT_TRUE(peer.ok());
        peer.SetScript(c.script);
        {
            // The owner serves all cases, and a message from the one before would spoil the count.
            std::lock_guard<std::mutex> lock(owner_.mutex);
            owner_.messages.clear();
        }
        QelCsContactMgrContact* contact = ConnectTo(peer, c.tls);
        // Nothing here waits for the connection to be up, so the send has to be accepted while the
        // connect or the TLS handshake may still be under way.
        ASSERT_TRUE(QelCsContactMgrContactSendRequest(
            contact, 1, 1, nullptr, 8 * kSecond, reinterpret_cast<const uint8_t*>(request.data()),
            request.size()));
        // One gather send is one frame: the peer reads exactly the request.
        EXPECT_TRUE(WaitFor([&] { return peer.Received().size() == 1; }));
        EXPECT_EQ(peer.Received(), std::vector<std::string>{request});
        EXPECT_TRUE(WaitFor([&] { return Messages().size() == c.copies; }));
        EXPECT_EQ(Messages(), std::vector<std::string>(c.copies, request));
        // Done while the peer still exists: with an interval of 0 and unlimited retries, the
        // contact would otherwise redial as soon as the peer went away.
        QelCsContactMgrDeleteContact(&cm_, contact);
        QelCsContactMgrContactReferenceRelease(contact);
    }
}

// A stream the client cannot frame is closed at once and the contact
// redials, instead of sitting on the bad bytes until a heartbeat fails.
TEST_F(ContactMgrLoopback, BrokenStreamRedialsAtOnce)
{
    if (!inside_)
        return;
    for (bool tls : {false, true})
        for (Script script : {Script::Malformed, Script::Oversized})
        {
            SCOPED_TRACE(std::string(tls ? "tls " : "plain ") +
                         std::to_string(static_cast<int>(script)));
            ConferenceManagerPeer peer("127.0.0.1", tls ? dir_ + "/cert.pem" : "",
                                       tls ? dir_ + "/key.pem" : "");
            ASSERT_TRUE(peer.ok());
            peer.SetScript(script);
            QelCsContactMgrContact* contact = ConnectTo(peer, tls);
            ASSERT_TRUE(QelCsContactMgrContactSendRequest(
                contact, 1, 1, nullptr, 8 * kSecond, reinterpret_cast<const uint8_t*>("hi"), 2));
            // The first connection and at least one redial. More are possible, as the peer may
            // break the new connection as well. The wait is 5 s, shorter than the request's 8 s
            // time-out, so an expiry cannot be what brings the redial about.
            EXPECT_TRUE(WaitFor([&] { return peer.Accepted() >= 2; }));
            QelCsContactMgrDeleteContact(&cm_, contact);
            QelCsContactMgrContactReferenceRelease(contact);
        }
}

using qeltest::Squid;

// Plain and TLS to the manager through squid (a CONNECT tunnel), through
// the test relay, and through a TLS reverse proxy (stunnel before squid).
TEST_F(ContactMgrLoopback, Tunnels)
{
    if (!inside_)
        return;
    Squid squid(dir_);
    ASSERT_TRUE(squid.ok());
    qelpeer::ZeltoProxyRelay relay;
    // Stunnel takes off the outer TLS and passes the bytes to squid, so on this path the CONNECT
    // request reaches the same squid as on the direct one and appears in the same log.
    qeltest::TlsFront reverse(dir_, squid.port(), dir_ + "/cert.pem", dir_ + "/key.pem");
    ASSERT_TRUE(reverse.ok());
    QelString localhost, ca;
    QelStringConstructCStr(&localhost, "127.0.0.1", QelMallocAllocatorGet());
    QelStringConstructCStr(&ca, (dir_ + "/cert.pem").c_str(), QelMallocAllocatorGet());
    const std::string request = "<Ravo>tunnelled</Ravo>";
    for (const char* path : {"squid", "relay", "reverse"})
        for (bool tls : {false, true})
        {
            std::string name = path;
            bool viaRelay = name == "relay";
            SCOPED_TRACE(name + (tls ? " tls" : " plain"));
            // Zeroed first, so exactly one of the three proxies is set in a pass. The reverse
            // proxy is also given the CA file, because stunnel itself answers with cert.pem.
            QelCsConnMgrProxyInfo info{};
            if (viaRelay)
                info.zeltoProxy = {&localhost, relay.Port(), 0, 0, nullptr};
            else if (name == "squid")
                info.webProxy = {&localhost, squid.port(), 0, 0, nullptr, nullptr};
            else
                info.reverseProxy = {&localhost, reverse.port(), 1, 0, &ca, nullptr};
            Build(&info);
            ConferenceManagerPeer peer("127.0.0.1", tls ? dir_ + "/cert.pem" : "",
                                       tls ? dir_ + "/key.pem" : "");
            ASSERT_TRUE(peer.ok());
            {
                std::lock_guard<std::mutex> lock(owner_.mutex);
                owner_.messages.clear();
            }
            QelCsContactMgrContact* contact = ConnectTo(peer, tls);
            ASSERT_TRUE(QelCsContactMgrContactSendRequest(
                contact, 1, 1, nullptr, 8 * kSecond,
                reinterpret_cast<const uint8_t*>(request.data()), request.size()));
            EXPECT_TRUE(WaitFor([&] { return Messages().size() == 1; }));
            EXPECT_EQ(peer.Received(), std::vector<std::string>{request});
            QelCsContactMgrDeleteContact(&cm_, contact);
            QelCsContactMgrContactReferenceRelease(contact);
            // Squid logs the tunnel once it has closed.
            if (!viaRelay)
                EXPECT_TRUE(WaitFor(
                    [&]
                    {
                        // The text includes the peer's port. Each pass has its own peer, so an
                        // entry for a different port, left by an earlier pass, does not count.
                        return squid.AccessLog().find("CONNECT 127.0.0.1:" +
                                                      std::to_string(peer.port())) !=
                               std::string::npos;
                    }));
            else
                EXPECT_GE(relay.SessionCount(), 1u);
        }
    QelStringDestruct(&localhost);
    QelStringDestruct(&ca);
}

// The client's own certificate settings: given ones replace all stored ones,
// each string stored exactly when given, so a certificate without a key
// password keeps none from an earlier request; a request that does not
// start keeps nothing. The key file is really read on each attempt: the
// encrypted one opens only with its password.
TEST_F(ContactMgrLoopback, ClientCertificateSettings)
{
    if (!inside_)
        return;
    // One client certificate with its key in two files, encrypted and plain. The cases can thus
    // change the key file and the password while the certificate stays the same.
    qeltest::Run("cd " + dir_ +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -passout "
                 "pass:secret -keyout client-enc.pem -out client.pem -days 1 -subj /CN=client "
                 "2>/dev/null && openssl pkey -in client-enc.pem -passin pass:secret -out "
                 "client-key.pem");
    ConferenceManagerPeer peer("127.0.0.1", dir_ + "/cert.pem", dir_ + "/key.pem");
    ASSERT_TRUE(peer.ok());
    // One contact serves all cases, because what it keeps from one request to the next is what is
    // being tested.
    QelCsContactMgrContact* c = QelCsContactMgrNewContact(&cm_, "manager", true, &owner_);
    ASSERT_NE(c, nullptr);
    struct Case
    {
        const char* name;
        uint8_t useNew;
        const char* key;      // file in the test folder
        const char* password; // NULL: none given
        bool connects;
        const char* storedKey;
        bool storedPassword;
    };
    // The order matters. The first case stores the encrypted key and its password, and the second
    // replaces the key and drops the password. The third passes the encrypted pair with useNew at
    // 0, so the stored plain key is used. The fourth cannot open its key, so the request fails and
    // the second case's settings remain.
    const Case cases[] = {
        {"encrypted key with its password", 1, "client-enc.pem", "secret", true, "client-enc.pem",
         true},
        {"plain key without a password", 1, "client-key.pem", nullptr, true, "client-key.pem",
         false},
        {"the stored settings", 0, "client-enc.pem", "secret", true, "client-key.pem", false},
        {"encrypted key without its password", 1, "client-enc.pem", nullptr, false,
         "client-key.pem", false},
    };
    auto text = [](QelString* s, const std::string& value)
    { QelStringConstructCStr(s, value.c_str(), QelMallocAllocatorGet()); };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        QelString ca, cert, key, password;
        text(&ca, dir_ + "/cert.pem");
        text(&cert, dir_ + "/client.pem");
        text(&key, dir_ + "/" + k.key);
        // Made even when no password is given, so that the loop at the end can destruct all four
        // alike; the request then gets NULL and not this empty text.
        text(&password, k.password ? k.password : "");
        EXPECT_EQ(k.connects, QelCsContactMgrConnectToContact(&cm_, c, peer.AddressText().c_str(),
                                                              0, 0, 0, k.useNew, &ca, &cert, &key,
                                                              k.password ? &password : nullptr, 0));
        EXPECT_TRUE(c->cert.present);
        EXPECT_EQ(dir_ + "/" + k.storedKey, QelStringGetCStr(&c->privateKey.text));
        EXPECT_EQ(k.storedPassword, c->keyPassword.present != 0);
        // A contact with a current connection refuses a connect request, so the next case needs it
        // gone. The stored settings survive this, as the third case relies on them.
        QelCsContactMgrContactDeleteConn(c);
        for (QelString* s : {&ca, &cert, &key, &password})
            QelStringDestruct(s);
    }
    QelCsContactMgrDeleteContact(&cm_, c);
    QelCsContactMgrContactReferenceRelease(c);
}

// tshark on loopback finds the TLS hello inside the plain CONNECT tunnel to
// squid, naming the manager's host (which only squid can resolve).
TEST_F(ContactMgrLoopback, TlsHelloInsideTheProxyTunnel)
{
    if (!inside_)
        return;
    // The manager's certificate names its host only.
    qeltest::Run("cd " + dir_ +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                 "-keyout host-key.pem -out host-cert.pem -days 1 -subj /CN=" +
                 kManagerHost + " -addext subjectAltName=DNS:" + kManagerHost + " 2>/dev/null");
    Squid squid(dir_, kManagerHost);
    ASSERT_TRUE(squid.ok());
    const std::string capture = dir_ + "/tunnel.pcapng";
    // The exec replaces the shell with tshark, so the process id returned is tshark's own and the
    // SIGINT at the end reaches it directly.
    pid_t tshark = qeltest::Spawn(
        {"sh", "-c", "exec tshark -i lo -w " + capture + " >" + dir_ + "/tshark.out 2>&1"});
    // tshark loads every dissector before it captures: on a busy machine
    // that alone can take well over ten seconds.
    ASSERT_TRUE(WaitFor(
        [&] {
            return qeltest::Shell("cat " + dir_ + "/tshark.out").find("Capturing on") !=
                   std::string::npos;
        },
        60));
    // The line tshark prints is not taken as enough; traffic begins only once the capture file
    // shows packets, or the first hello could be missed.
    ASSERT_TRUE(qeltest::WaitUntilCaptureIsLive(capture));
    QelString proxyHost;
    QelStringConstructCStr(&proxyHost, "127.0.0.1", QelMallocAllocatorGet());
    QelCsConnMgrProxyInfo info{};
    info.webProxy = {&proxyHost, squid.port(), 0, 0, nullptr, nullptr};
    Build(&info);
    ConferenceManagerPeer peer("127.0.0.1", dir_ + "/host-cert.pem", dir_ + "/host-key.pem");
    ASSERT_TRUE(peer.ok());
    // The contact dials by name and trusts host-cert.pem instead of the default file. The name is
    // what the certificate is checked against and what the hello carries as its server name.
    QelCsContactMgrContact* contact = ConnectTo(
        peer, true, std::string(kManagerHost) + ":" + std::to_string(peer.port()), "host-cert.pem");
    ASSERT_TRUE(QelCsContactMgrContactSendRequest(contact, 1, 1, nullptr, 8 * kSecond,
                                                  reinterpret_cast<const uint8_t*>("hello"), 5));
    EXPECT_TRUE(WaitFor([&] { return Messages().size() == 1; }));
    QelCsContactMgrDeleteContact(&cm_, contact);
    QelCsContactMgrContactReferenceRelease(contact);
    // The hello goes to squid inside the tunnel, then on from squid to the
    // manager. The capture reaches the file in blocks, late on a busy
    // machine, so read it until both hellos are there.
    const std::string expected = std::to_string(squid.port()) + "\t" + kManagerHost + "\n" +
                                 std::to_string(peer.port()) + "\t" + kManagerHost + "\n";
    // Handshake type 1 is the ClientHello. Each one prints its destination port, a tab and the
    // server name on a line of its own, so the expected text is squid's port first and the peer's
    // port second, both with the manager's host.
    const std::string hellos = "tshark -r " + capture +
                               " -Y 'tls.handshake.type == 1' -T fields -e tcp.dstport -e "
                               "tls.handshake.extensions_server_name 2>/dev/null";
    // The result is not used: this only gives the capture time to reach the file, and the
    // comparison after tshark has ended decides.
    WaitFor([&] { return qeltest::Shell(hellos) == expected; }, 60);
    kill(tshark, SIGINT);
    // Waits until tshark has finished with the file, so the last read sees a complete capture, and
    // collects the ended child process.
    waitpid(tshark, nullptr, 0);
    EXPECT_EQ(expected, qeltest::Shell(hellos));
    QelStringDestruct(&proxyHost);
}

} // namespace
