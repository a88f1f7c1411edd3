// The dialog over a protocol stack and a scripted peer on the manual clock:
// which commands may leave before the peer's id is known, how responses
// reach the owner, the refresher and the watchdog, the owner's count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelRavuDialogTestSupport.h"

namespace
{

using ravudialogtest::Harness;
using ravudialogtest::kMs;
using ravudialogtest::kS;
using ravudialogtest::Owner;
using ravudialogtest::Replies;

// A command body of one kind, built minimal.
struct Body
{
    // Left raw until Select constructs it, yet destructed unconditionally, so each path through
    // the switch has to reach Select exactly once; a new case must do the same.
    QelRavuCommandBody body;

    // Selects a copy of the value, which is then destroyed.
    template <class T>
    void Select(T* value,
                QelRavuCommandBody* (*construct)(QelRavuCommandBody*, const T*, QelAllocator*),
                void (*destruct)(T*))
    {
        construct(&body, value, xmltest::Allocator());
        destruct(value);
    }

    // A kind without a case of its own falls to the default and becomes a generic command, so a
    // newly tested kind needs a case here or the test silently sends something else.
    explicit Body(QelInt kind)
    {
        QelAllocator* a = xmltest::Allocator();
        switch (kind)
        {
        case QELSCIPCOMMANDBODY_sessionInitiate:
        {
            QelRavuSessionInitiate v;
            QelRavuSessionInitiateConstruct(&v, "me", a);
            Select(&v, QelRavuCommandBodyConstructSessionInitiate, QelRavuSessionInitiateDestruct);
            break;
        }
        case QELSCIPCOMMANDBODY_subscribe:
        {
            QelString resource;
            QelStringConstructCStr(&resource, "r", a);
            QelRavuSubscribe v;
            QelRavuSubscribeConstruct(&v, &resource, 1, "presence", 60, a);
            // The resource goes before the subscribe is copied into the body, so this order relies
            // on the subscribe no longer needing the caller's string once constructed.
            QelStringDestruct(&resource);
            Select(&v, QelRavuCommandBodyConstructSubscribe, QelRavuSubscribeDestruct);
            break;
        }
        case QELSCIPCOMMANDBODY_publish:
        {
            QelRavuPublish v;
            QelRavuPublishConstruct(&v, a);
            Select(&v, QelRavuCommandBodyConstructPublish, QelRavuPublishDestruct);
            break;
        }
        case QELSCIPCOMMANDBODY_sessionAccept:
        {
            QelRavuSessionAccept v;
            QelRavuSessionAcceptConstruct(&v, a);
            Select(&v, QelRavuCommandBodyConstructSessionAccept, QelRavuSessionAcceptDestruct);
            break;
        }
        case QELSCIPCOMMANDBODY_sessionTerminate:
        {
            QelRavuSessionTerminate v;
            QelRavuSessionTerminateConstruct(&v, a);
            Select(&v, QelRavuCommandBodyConstructSessionTerminate,
                   QelRavuSessionTerminateDestruct);
            break;
        }
        default:
        {
            QelRavuGenericCommand v;
            QelRavuGenericCommandConstruct(&v, "<x/>", "VIZE", a);
            Select(&v, QelRavuCommandBodyConstructGenericCommand, QelRavuGenericCommandDestruct);
        }
        }
    }
    ~Body() { QelRavuCommandBodyDestruct(&body); }
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
};

// What the owner heard.
struct Answer
{
    int result; // -1: no reply
    // Tells apart the two ways result can be -1: false when a response came but held no usable
    // reply, true when no response came at all.
    bool noResponse;
};

// Each test starts with a dialog whose local id is 5 and whose peer id is not yet known, and with
// an owner count of 1. Time moves when a test calls RunUntil, so nothing times out or refreshes
// between two statements.
struct QelRavuDialogs : ::testing::Test
{
    Harness h;
    Owner owner;
    QelRavuDialog dialog;
    std::vector<Answer> answers;
    std::vector<QelTime> failures;

    void SetUp() override
    {
        current = this;
        ASSERT_NE(nullptr,
                  QelRavuDialogConstruct(&dialog, 5, &owner.header, h.remote, &h.stack, nullptr));
    }
    void TearDown() override
    {
        // The dialog goes first, while the harness stack and remote entity it was constructed on
        // still exist as fixture members.
        QelRavuDialogDestruct(&dialog);
        // Every command in flight gave its owner reference back.
        EXPECT_EQ(1, owner.Count());
        EXPECT_EQ(0, owner.destroyed);
    }
    // Appends instead of overwriting, so a second call for one command shows up as a second entry.
    // The data pointer is the fixture that Send passed in.
    static void OnResponse(QelRavuDialog*, QelRavuReply* reply, QelTransaction*, bool noResponse,
                           void* data)
    {
        static_cast<QelRavuDialogs*>(data)->answers.push_back(
            {reply ? reply->attributes.result : -1, noResponse});
    }
    // The refresh callback has no data parameter, unlike OnResponse, so it finds the running
    // fixture through this pointer. SetUp sets it before the dialog exists.
    static inline QelRavuDialogs* current = nullptr;
    static void OnRefreshFailed(QelRavuDialog* d, QelRemoteEntity* remote)
    {
        EXPECT_EQ(&current->dialog, d);
        EXPECT_EQ(current->h.remote, remote);
        // Storing the manual clock's time lets a test check with one vector both how often a
        // failure was reported and when.
        current->failures.push_back(ravudialogtest::Now());
    }
    // Returns null when the command may not leave. The body is destroyed on return while the
    // transaction may still be in flight, so the dialog cannot depend on the caller's body after
    // the call.
    QelTransaction* Send(QelInt kind)
    {
        Body b(kind);
        return QelRavuDialogSendCommand(&dialog, &b.body, OnResponse, this);
    }
};

TEST_F(QelRavuDialogs, OnlyDialogOpeningCommandsLeaveBeforeThePeersId)
{
    for (QelInt kind : {QELSCIPCOMMANDBODY_sessionAccept, QELSCIPCOMMANDBODY_sessionTerminate,
                        QELSCIPCOMMANDBODY_genericCommand})
    {
        EXPECT_EQ(nullptr, Send(kind)) << kind;
        // A refused command must leave no owner reference behind, as no response would ever come
        // to release it.
        EXPECT_EQ(1, owner.Count());
    }
    // A null transaction alone would not show that nothing was queued, so the clock runs on before
    // the requests are checked.
    h.RunUntil(10 * kMs);
    EXPECT_TRUE(h.requests.empty());

    for (QelInt kind : {QELSCIPCOMMANDBODY_sessionInitiate, QELSCIPCOMMANDBODY_subscribe,
                        QELSCIPCOMMANDBODY_publish})
        EXPECT_NE(nullptr, Send(kind)) << kind;
    EXPECT_EQ(4, owner.Count()); // one per command in flight
    h.RunUntil(20 * kMs);
    ASSERT_EQ(3u, h.requests.size());
    // With the peer's id unset the dialogId holds just the local part; the fourth request below
    // carries both.
    EXPECT_EQ("<commands version=\"1\"><from>ravu:me</from><command><dialogId><local>5</local>"
              "</dialogId><sInit><dt>me</dt></sInit></command></commands>",
              h.requests[0].commands);

    // With the peer's id every body leaves, from the dialog's own URI once set.
    QelRavuDialogSetRemoteTag(&dialog, 9);
    EXPECT_EQ(9u, QelRavuDialogGetRemoteTag(&dialog));
    QelUri uri;
    ASSERT_NE(nullptr,
              QelUriConstructCStr(&uri, "ravu:u@host:5061;transport=UDP", xmltest::Allocator()));
    EXPECT_TRUE(QelRavuDialogSetLocalUri(&dialog, &uri));
    // Destructing the URI before the next send shows that the dialog does not depend on the
    // caller's object: the from text below must still carry it.
    QelUriDestruct(&uri);
    EXPECT_NE(nullptr, Send(QELSCIPCOMMANDBODY_sessionAccept));
    h.RunUntil(30 * kMs);
    ASSERT_EQ(4u, h.requests.size());
    EXPECT_EQ("<commands version=\"1\"><from>ravu:u@host:5061;transport=UDP</from><command>"
              "<dialogId><local>5</local><remote>9</remote></dialogId><sAcc></sAcc></command>"
              "</commands>",
              h.requests[3].commands);
    // The unanswered requests time out and give their references back.
    h.RunUntil(120 * kS);
}

TEST_F(QelRavuDialogs, EachResponseReachesTheOwnerOnceAsItsFirstReplyOrAsNone)
{
    struct Case
    {
        std::string replies; // "" : no response at all
        Answer expected;
    };
    // With two replies the first wins, so 200 is reported and 404 ignored. A version mismatch, an
    // empty reply list and unreadable text all give a null reply but still count as a response;
    // silence alone sets noResponse.
    const std::vector<Case> cases = {
        {Replies({200, 404}), {200, false}},
        {Replies({488}), {488, false}},
        {"<replies version=\"1\"><from>p</from><verMis id=\"x\" currentVersion=\"2\"></verMis>"
         "</replies>",
         {-1, false}},
        {"<replies version=\"1\"><from>p</from></replies>", {-1, false}},
        {"not xml", {-1, false}},
        {"", {-1, true}},
    };
    QelRavuDialogSetRemoteTag(&dialog, 9);
    for (const Case& c : cases)
    {
        answers.clear();
        h.answer = [&c](const std::string&) { return c.replies; };
        ASSERT_NE(nullptr, Send(QELSCIPCOMMANDBODY_sessionTerminate));
        EXPECT_EQ(2, owner.Count());
        // The clock carries on from case to case, so the wait is added to the current time. It is
        // long enough for the silent case to time out before the next case starts.
        h.RunUntil(ravudialogtest::Now() + 120 * kS);
        ASSERT_EQ(1u, answers.size()) << c.replies;
        EXPECT_EQ(c.expected.result, answers[0].result) << c.replies;
        EXPECT_EQ(c.expected.noResponse, answers[0].noResponse) << c.replies;
        EXPECT_EQ(1, owner.Count()) << c.replies;
    }
}

// Sessions refresh with their initiate; the peer answers as scripted.
struct QelRavuDialogRefresh : QelRavuDialogs
{
    void SetUp() override
    {
        QelRavuDialogs::SetUp();
        QelRavuDialogSetRemoteTag(&dialog, 9);
        // This body is gone when SetUp returns, long before the first refresh, so the dialog must
        // work from its own copy. The refresh itself is started by each test.
        Body initiate(QELSCIPCOMMANDBODY_sessionInitiate);
        QelRavuDialogRegisterRefreshFailedCallback(&dialog, &initiate.body, OnRefreshFailed);
    }
    // Counts any request the harness saw, so it gives refresh times just in tests that send
    // nothing else.
    std::vector<QelTime> RefreshTimes() const
    {
        std::vector<QelTime> times;
        for (const auto& r : h.requests)
            times.push_back(r.at);
        return times;
    }
};

TEST_F(QelRavuDialogRefresh, WithTrafficARefreshLeavesAboutEveryThirtySeconds)
{
    h.answer = [](const std::string&) { return Replies({200}); };
    QelRavuDialogStartRefresh(&dialog, 15);
    QelRavuDialogStartRefresh(&dialog, 4); // a second start keeps the first interval
    h.RunUntil(7499 * kMs);
    // Had the second start taken over, half of 4 seconds would have put a request at 2 s and this
    // check would fail.
    EXPECT_TRUE(h.requests.empty());
    h.RunUntil(7500 * kMs); // half of 15 seconds
    ASSERT_EQ(1u, h.requests.size());
    // Registered before the start, the initiate carries no interval; once
    // registered while the refresh runs, it carries it.
    EXPECT_NE(std::string::npos, h.requests[0].commands.find("<exp>0</exp>"));
    Body initiate(QELSCIPCOMMANDBODY_sessionInitiate);
    // Registering again swaps the body without moving the schedule: the next refresh still leaves
    // at 37.5 s, 30 s after the first.
    QelRavuDialogRegisterRefreshFailedCallback(&dialog, &initiate.body, OnRefreshFailed);
    h.RunUntil(130 * kS);
    EXPECT_EQ(
        (std::vector<QelTime>{7500 * kMs, 37500 * kMs, 67500 * kMs, 97500 * kMs, 127500 * kMs}),
        RefreshTimes());
    EXPECT_NE(std::string::npos, h.requests[1].commands.find("<exp>15</exp>"));
    EXPECT_TRUE(failures.empty());
    QelRavuDialogStopRefresh(&dialog);
    // Further refreshes would have been due from 157.5 s on, so the count staying at five shows
    // that the stop holds.
    h.RunUntil(300 * kS);
    EXPECT_EQ(5u, h.requests.size());
    EXPECT_TRUE(failures.empty());
}

TEST_F(QelRavuDialogRefresh, ASilentPeerIsDetectedBetweenThirtyAndSixtySeconds)
{
    // Answers until 40 s, then falls silent.
    QelTime lastAnswer = 0;
    h.answer = [&lastAnswer](const std::string&)
    {
        if (ravudialogtest::Now() > 40 * kS)
            return std::string();
        lastAnswer = ravudialogtest::Now();
        return Replies({200});
    };
    QelRavuDialogStartRefresh(&dialog, 15);
    h.RunUntil(300 * kS);
    ASSERT_EQ(1u, failures.size());
    // With refreshes at 7.5 s and 37.5 s answered and the one at 67.5 s not, the last answer is at
    // 37.5 s, and the failure must fall between 67.5 s and 97.5 s.
    EXPECT_GE(failures[0] - lastAnswer, 30 * kS);
    EXPECT_LE(failures[0] - lastAnswer, 60 * kS);
    // Incoming commands count as traffic too: postponed every 5 s, never ends.
    failures.clear();
    h.requests.clear();
    // A refresh that ended in failure can be started again. The peer is still silent, so a refresh
    // leaving now would go unanswered.
    QelRavuDialogStartRefresh(&dialog, 15);
    const QelTime from = ravudialogtest::Now();
    // The first postponement comes at 5 s, ahead of the first refresh due at 7.5 s, and the 5 s
    // step keeps it ahead from then on.
    for (QelTime t = 5 * kS; t <= 200 * kS; t += 5 * kS)
    {
        h.RunUntil(from + t);
        QelRavuDialogPostponeRefresh(&dialog);
    }
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(h.requests.empty()); // no refresh is needed
    QelRavuDialogStopRefresh(&dialog);
}

TEST_F(QelRavuDialogRefresh, ARefusalIsReportedOnceAndEndsTheRefresh)
{
    h.answer = [](const std::string&) { return Replies({503}); };
    QelRavuDialogStartRefresh(&dialog, 15);
    // Many 30 s periods pass after the refusal, so a refresh that went on would show as further
    // requests and failures.
    h.RunUntil(200 * kS);
    EXPECT_EQ(std::vector<QelTime>{7500 * kMs}, failures);
    EXPECT_EQ(1u, h.requests.size());
}

TEST_F(QelRavuDialogRefresh, ASendFailureIsReportedOnceAndEndsTheRefresh)
{
    // A body that may not leave before the peer's id stands for a send
    // that yields no transaction.
    QelRavuDialogSetRemoteTag(&dialog, 0);
    Body accept(QELSCIPCOMMANDBODY_sessionAccept);
    QelRavuDialogRegisterRefreshFailedCallback(&dialog, &accept.body, OnRefreshFailed);
    QelRavuDialogStartRefresh(&dialog, 15);
    h.RunUntil(200 * kS);
    // The failure is reported at the moment the refresh tries to send, with no wait for a timeout.
    EXPECT_EQ(std::vector<QelTime>{7500 * kMs}, failures);
    EXPECT_TRUE(h.requests.empty());
}

// Initialising twice must succeed both times, and each call is paired with its own uninitialise.
// The categories are looked up while both are outstanding.
TEST(QelRavuPlugIn, InitialisationNestsAndRegistersTheCategories)
{
    ASSERT_TRUE(QelRavuPlugInInitialize());
    ASSERT_TRUE(QelRavuPlugInInitialize());
    EXPECT_NE(QEL_LOG_CATEGORY_INVALID, QelLogGetCategoryByName("QelRavuSignaling"));
    EXPECT_NE(QEL_LOG_CATEGORY_INVALID, QelLogGetCategoryByName("QelRavuSessionDialog"));
    QelRavuPlugInUninitialize();
    QelRavuPlugInUninitialize();
}

} // namespace
