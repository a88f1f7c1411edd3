#pragma once
// Transactions of one peer on the manual clock: a manager over a timer
// manager driven by hand, whose resend callback plays a transport that
// sends at once, and a recording requester.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelProtocolStackInit.h"
#include "QelTransactionManager.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

namespace pstacktest
{

constexpr QelTime kMs = 1000000;
constexpr QelTime kS = 1000 * kMs;
// Far from 0, so that no time of a test is mistaken for "unset".
constexpr QelTime kStart = 1000 * kS;

struct Clock
{
    QelTimerManager timers;

    Clock()
    {
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        QelTimerManagerConstruct(&timers, 16, 1, xmltest::Allocator());
    }
    ~Clock()
    {
        QelTimerManagerDestruct(&timers);
        QelTimeClearManualMonotonicTimeForTesting();
    }
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    static QelTime Now() { return QelTimeGetCurrentMonotonicTime() - kStart; }
    // Runs every timer due up to kStart + until, each at its own time.
    void RunUntil(QelTime until)
    {
        for (QelTime next = QelTimerManagerExecute(&timers, 0); next <= kStart + until;
             next = QelTimerManagerExecute(&timers, 0))
            QelTimeSetManualMonotonicTimeForTesting(next);
        QelTimeSetManualMonotonicTimeForTesting(kStart + until);
        QelTimerManagerExecute(&timers, 0);
    }
};

struct Peer
{
    Clock clock;
    QelTransactionConfig config;
    QelTransactionManager manager;
    std::vector<QelTime> resends;                         // times the manager asked for a resend
    bool sendOnResend = true;                             // the transport takes the message at once
    std::vector<std::pair<QelTime, std::string>> answers; // requester callbacks: time, response

    explicit Peer(bool reliable)
    {
        EXPECT_TRUE(QelProtocolStackInitialize());
        if (reliable)
            QelTransactionConfigConstructReliable(&config);
        else
            QelTransactionConfigConstructUnreliable(&config);
        QelAllocator* a = xmltest::Allocator();
        // No remote entity behind the manager: it keeps none alive.
        EXPECT_NE(QelTransactionManagerConstruct(&manager, &config, &clock.timers, a, a, a, a,
                                                 Resend, nullptr),
                  nullptr);
        self = this;
    }
    ~Peer()
    {
        QelTransactionManagerStop(&manager);
        QelTransactionManagerDestruct(&manager);
        QelProtocolStackUninitialize();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    static inline Peer* self = nullptr;
    static void Resend(QelTransaction* t, void*)
    {
        self->resends.push_back(Clock::Now());
        if (self->sendOnResend)
            QelTransactionSent(t);
    }
    static void Answer(QelTransaction*, QelResponse* response, void* data)
    {
        auto* peer = static_cast<Peer*>(data);
        peer->answers.emplace_back(Clock::Now(),
                                   response ? QelResponseGetUnparsed(response) : "(none)");
    }

    // A request transaction sent now, without the caller's reference.
    QelTransaction* SendRequest(QelTransactionId id)
    {
        QelTransaction* t = QelTransactionManagerGetTransaction(&manager, id, true, true);
        if (t == nullptr)
            return nullptr;
        QelTransactionSetCallback(t, Answer, this);
        QelTransactionSent(t);
        QelTransactionRemoveReference(t);
        return t;
    }
    QelTransactionStatistics Statistics()
    {
        QelTransactionStatistics s;
        QelTransactionManagerGetStatistics(&manager, &s);
        return s;
    }
};

} // namespace pstacktest
