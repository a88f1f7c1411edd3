// The socket poller over epoll with real local sockets: errors and hang-ups
// reach the armed filters, removals of closed descriptors are quiet, a
// descriptor number reused between two cycles keeps its new registration;
// the millisecond rounding; and the virtual back end's script.
#include "QelSocketPoller.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "QelSocketEngineTestSupport.h"
#include "QelSocketPollerTesting.h"
#include "QelTransportTestSupport.h"
#include "SDK/Qel/Transport/QelTransport.h"

namespace
{

class QelSocketPollerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelTransportInitialize());
        ASSERT_NE(nullptr, QelSocketPollerConstruct(&poller_, &kQelSocketPollerEpollOps,
                                                    QelMallocAllocatorGet()));
    }
    void TearDown() override
    {
        QelSocketPollerDestruct(&poller_);
        QelTransportUninitialize();
    }

    struct Seen
    {
        void* userData;
        int32_t filter;
        uint32_t readiness;
    };
    // One cycle: apply, look (no waiting), collect.
    std::vector<Seen> Cycle(QelTime timeout = 0)
    {
        QelSocketPollerApply(&poller_);
        EXPECT_GE(QelSocketPollerWait(&poller_, timeout), 0);
        QelSocketPollerEvent* events = nullptr;
        size_t n = QelSocketPollerCollect(&poller_, &events);
        std::vector<Seen> seen;
        for (size_t i = 0; i < n; ++i)
            seen.push_back({events[i].userData, events[i].filter, events[i].readiness});
        return seen;
    }

    QelSocketPoller poller_;
    int a_ = 1, b_ = 2; // user data tokens
};

TEST_F(QelSocketPollerTest, TimeoutsAreRoundedUpToWholeMilliseconds)
{
    const struct
    {
        QelTime timeout;
        int32_t ms;
    } cases[] = {{-1, -1},
                 {QEL_TIME_NEVER / 2 * -1, -1},
                 {0, 0},
                 {1, 1},
                 {999999, 1},
                 {1000000, 1},
                 {1000001, 2},
                 {30000000, 30},
                 {QelTime(INT32_MAX) * 1000000 + 1, INT32_MAX},
                 {QEL_TIME_NEVER, INT32_MAX}};
    for (const auto& c : cases)
        EXPECT_EQ(c.ms, QelSocketPollerTimeoutToMilliseconds(c.timeout)) << c.timeout;
}

TEST_F(QelSocketPollerTest, HangUpsAndErrorsReachEveryArmedFilter)
{
    qeltest::SocketPair pair;
    int32_t fd = pair.end[0].handle;
    ASSERT_TRUE(QelSocketPollerSetInterest(&poller_, fd, QEL_SOCKET_POLLER_READ, true, &a_));
    EXPECT_TRUE(Cycle().empty()); // nothing to read yet

    ASSERT_TRUE(QelSocketPollerSetInterest(&poller_, fd, QEL_SOCKET_POLLER_WRITE, true, &a_));
    std::vector<Seen> seen = Cycle();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(QEL_SOCKET_POLLER_WRITE, seen[0].filter);

    // The peer goes: both armed filters hear of it, read first.
    close(pair.end[1].handle);
    pair.end[1].handle = -1;
    seen = Cycle();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(QEL_SOCKET_POLLER_READ, seen[0].filter);
    EXPECT_EQ(QEL_SOCKET_POLLER_WRITE, seen[1].filter);
    for (const Seen& s : seen)
    {
        EXPECT_EQ(&a_, s.userData);
        EXPECT_NE(0u, s.readiness & QEL_SOCKET_POLLER_HANGUP);
    }

    // Only the write filter armed: the hang-up still reaches it.
    ASSERT_TRUE(QelSocketPollerSetInterest(&poller_, fd, QEL_SOCKET_POLLER_READ, false, nullptr));
    seen = Cycle();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(QEL_SOCKET_POLLER_WRITE, seen[0].filter);
}

TEST_F(QelSocketPollerTest, RemovingAClosedDescriptorIsQuiet)
{
    qeltest::LogCapture log("QelSocketEngine", {QEL_LOG_LEVEL_ERROR});
    int32_t fd;
    {
        qeltest::SocketPair pair;
        fd = pair.end[0].handle;
        ASSERT_TRUE(QelSocketPollerSetInterest(&poller_, fd, QEL_SOCKET_POLLER_WRITE, true, &a_));
        ASSERT_EQ(1u, Cycle().size());
    }
    ASSERT_TRUE(QelSocketPollerSetInterest(&poller_, fd, QEL_SOCKET_POLLER_WRITE, false, nullptr));
    EXPECT_TRUE(Cycle().empty());
    EXPECT_TRUE(log.Messages().empty());
}

TEST_F(QelSocketPollerTest, AReusedDescriptorNumberKeepsItsNewRegistration)
{
    qeltest::LogCapture log("QelSocketEngine", {QEL_LOG_LEVEL_ERROR});
    qeltest::SocketPair first;
    const int32_t fd = first.end[0].handle;
    ASSERT_TRUE(QelSocketPollerSetInterest(&poller_, fd, QEL_SOCKET_POLLER_READ, true, &a_));
    EXPECT_TRUE(Cycle().empty());

    // Between two cycles the owner removes its interest, closes the socket
    // and a new socket gets the same number with the same interest.
    ASSERT_TRUE(QelSocketPollerSetInterest(&poller_, fd, QEL_SOCKET_POLLER_READ, false, nullptr));
    qeltest::SocketPair second;
    ASSERT_EQ(fd, dup2(second.end[0].handle, fd)); // closes the old socket
    ASSERT_TRUE(QelSocketPollerSetInterest(&poller_, fd, QEL_SOCKET_POLLER_READ, true, &a_));
    ASSERT_EQ(1, write(second.end[1].handle, "x", 1));
    std::vector<Seen> seen = Cycle();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(&a_, seen[0].userData);

    // The number reused again without the interest ever falling: the new
    // owner's change finds the system no longer knows the descriptor.
    qeltest::SocketPair third;
    ASSERT_EQ(fd, dup2(third.end[0].handle, fd));
    ASSERT_TRUE(QelSocketPollerSetInterest(&poller_, fd, QEL_SOCKET_POLLER_WRITE, true, &b_));
    seen = Cycle();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(QEL_SOCKET_POLLER_WRITE, seen[0].filter);
    EXPECT_EQ(&b_, seen[0].userData);
    EXPECT_TRUE(log.Messages().empty());
}

TEST_F(QelSocketPollerTest, WaitingEndsByTimeoutNotBefore)
{
    qeltest::SocketPair pair;
    ASSERT_TRUE(QelSocketPollerSetInterest(&poller_, pair.end[0].handle, QEL_SOCKET_POLLER_READ,
                                           true, &a_));
    QelSocketPollerApply(&poller_);
    QelTime begin = QelTimeGetCurrentMonotonicTime();
    EXPECT_EQ(0, QelSocketPollerWait(&poller_, 2500000)); // 2.5 ms: waits 3
    EXPECT_GE(QelTimeGetCurrentMonotonicTime() - begin, 2500000);
}

TEST_F(QelSocketPollerTest, TheVirtualBackEndReportsScriptedReadiness)
{
    QelSocketPoller v;
    ASSERT_NE(nullptr,
              QelSocketPollerConstruct(&v, &kQelSocketPollerVirtualOps, QelMallocAllocatorGet()));
    QelSocketPollerVirtualReset();
    qeltest::SocketPair pair;
    const int32_t fd = pair.end[0].handle;
    ASSERT_TRUE(QelSocketPollerSetInterest(&v, fd, QEL_SOCKET_POLLER_READ, true, &a_));
    ASSERT_TRUE(QelSocketPollerSetInterest(&v, fd, QEL_SOCKET_POLLER_WRITE, true, &a_));
    const QelSocketPollerVirtualReadiness readable[] = {
        {fd, QEL_SOCKET_POLLER_READABLE, QEL_SOCKET_POLLER_WRITABLE}};
    QelSocketPollerVirtualScriptCycle(readable, 1);
    QelSocketPollerVirtualScriptFailure(EINTR);

    QelSocketPollerEvent* events = nullptr;
    QelSocketPollerApply(&v);
    ASSERT_EQ(1, QelSocketPollerWait(&v, -1)); // never blocks
    ASSERT_EQ(1u, QelSocketPollerCollect(&v, &events));
    EXPECT_EQ(QEL_SOCKET_POLLER_READ, events[0].filter);
    EXPECT_EQ(-1, QelSocketPollerVirtualGetLastTimeout());

    errno = 0;
    EXPECT_EQ(-1, QelSocketPollerWait(&v, 5));
    EXPECT_EQ(EINTR, errno);

    // Unscripted: the socket's own readiness (writable).
    ASSERT_EQ(1, QelSocketPollerWait(&v, 0));
    ASSERT_EQ(1u, QelSocketPollerCollect(&v, &events));
    EXPECT_EQ(QEL_SOCKET_POLLER_WRITE, events[0].filter);
    EXPECT_EQ(3u, QelSocketPollerVirtualGetWaitCount());
    QelSocketPollerDestruct(&v);
}

} // namespace
