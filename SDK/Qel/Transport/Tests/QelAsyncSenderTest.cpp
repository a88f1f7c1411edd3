// The asynchronous sender on real sockets served by an engine thread: the
// 10 MiB limit, sending before the listener comes, graceful and immediate
// closes, congestion lines (with a non-reading peer, and exactly with the
// virtual poller), send errors on a reset peer without SIGPIPE.
#include "QelAsyncSender.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "QelSocketEngineTestSupport.h"
#include "QelSocketPollerTesting.h"
#include "QelTransportTestSupport.h"
#include "SDK/Qel/Transport/QelTransport.h"

namespace
{

using qeltest::EngineRunner;
using qeltest::SocketPair;
using qeltest::WaitFor;

class QelAsyncSenderTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelTransportInitialize()); }
    void TearDown() override { QelTransportUninitialize(); }
};

// The owner's side: counts close callbacks and, like the TCP transport,
// shuts the sending direction down when the sender closes.
struct Owner
{
    std::atomic<int> closes{0};
    std::atomic<QelSocketStatus> status{-1};
    std::atomic<size_t> pendingAtClose{0};
    QelSocket* socket = nullptr;
    QelAsyncSender sender;

    static void OnClose(QelAsyncSender* as, QelSocketStatus status)
    {
        auto* self = static_cast<Owner*>(QelAsyncSenderGetUserData(as));
        self->status = status;
        if (self->socket)
            QelSocketShutdown(self->socket, SHUT_WR);
        ++self->closes;
    }
};

// A non-blocking local stream whose first end is attached to the engine.
struct Wired
{
    SocketPair pair;
    QelSocketListener listener;
    explicit Wired(QelSocketEngine* engine)
    {
        EXPECT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetNonblockingMode(&pair.end[0]));
        QelSocketListenerConstruct(&listener, &pair.end[0]);
        EXPECT_TRUE(QelSocketEngineAddListener(engine, &listener));
    }
    ~Wired() { QelSocketListenerDestruct(&listener); }
};

// Reads from a descriptor until end of stream (or the byte limit).
std::string ReadAll(int fd, size_t limit = SIZE_MAX)
{
    std::string data;
    char buffer[65536];
    while (data.size() < limit)
    {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

std::string Pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST_F(QelAsyncSenderTest, TheBufferHoldsExactlyTenMebibytes)
{
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_ERROR});
    Owner owner;
    ASSERT_NE(nullptr, QelAsyncSenderConstruct(&owner.sender, nullptr, Owner::OnClose, &owner,
                                               QelMallocAllocatorGet()));
    std::string chunk(1024 * 1024, 'x');
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(QelAsyncSenderSend(&owner.sender, chunk.data(), chunk.size()));
    // Gathered: the last mebibyte in two pieces reaches 10,485,760 exactly.
    struct iovec last[] = {{chunk.data(), 512 * 1024}, {chunk.data(), 512 * 1024}};
    EXPECT_TRUE(QelAsyncSenderSendMsg(&owner.sender, last, 2));
    EXPECT_FALSE(QelAsyncSenderSend(&owner.sender, "y", 1));
    EXPECT_TRUE(log.Contains("requested send capacity 10485761 (10485760 old + 1 new) > max buffer "
                             "size 10485760."));
    QelAsyncSenderDestruct(&owner.sender); // closes at once
    EXPECT_EQ(1, owner.closes);
    EXPECT_EQ(QEL_SOCKETSTATUS_OK, owner.status);
}

TEST_F(QelAsyncSenderTest, BytesSentBeforeTheListenerLeaveOnceItIsSetThenCloseGracefully)
{
    EngineRunner runner;
    runner.Start();
    Wired wired(&runner.engine);
    SocketPair& pair = wired.pair;
    QelSocketListener& listener = wired.listener;
    Owner owner;
    owner.socket = &pair.end[0];
    ASSERT_NE(nullptr, QelAsyncSenderConstruct(&owner.sender, nullptr, Owner::OnClose, &owner,
                                               QelMallocAllocatorGet()));
    const std::string data = Pattern(1000000);
    ASSERT_TRUE(QelAsyncSenderSend(&owner.sender, data.data(), 1000));
    ASSERT_TRUE(QelAsyncSenderSend(&owner.sender, data.data() + 1000, data.size() - 1000));
    ASSERT_TRUE(QelAsyncSenderSetSocketListener(&owner.sender, &listener));
    QelAsyncSenderClose(&owner.sender);
    EXPECT_FALSE(QelAsyncSenderSend(&owner.sender, "late", 4));
    // Every byte, then the end of the stream (the owner's shutdown in the
    // callback), and the callback exactly once with status OK.
    EXPECT_EQ(data, ReadAll(pair.end[1].handle));
    EXPECT_TRUE(WaitFor([&] { return owner.closes == 1; }));
    EXPECT_EQ(QEL_SOCKETSTATUS_OK, owner.status);
    QelAsyncSenderClose(&owner.sender);
    QelAsyncSenderCloseNow(&owner.sender);
    QelAsyncSenderDestruct(&owner.sender);
    EXPECT_EQ(1, owner.closes);
}

TEST_F(QelAsyncSenderTest, CloseNowDropsWhatIsBuffered)
{
    EngineRunner runner;
    Wired wired(&runner.engine);
    SocketPair& pair = wired.pair;
    QelSocketListener& listener = wired.listener;
    int small = 4096;
    setsockopt(pair.end[0].handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    Owner owner;
    owner.socket = &pair.end[0];
    ASSERT_NE(nullptr, QelAsyncSenderConstruct(&owner.sender, &listener, Owner::OnClose, &owner,
                                               QelMallocAllocatorGet()));
    const std::string data = Pattern(4 * 1024 * 1024);
    ASSERT_TRUE(QelAsyncSenderSend(&owner.sender, data.data(), data.size()));
    EXPECT_EQ(QEL_SOCKET_ENGINE_NORMAL, QelSocketEngineExecute(&runner.engine, 0)); // one write
    QelAsyncSenderCloseNow(&owner.sender);
    EXPECT_EQ(1, owner.closes); // at once, on this thread
    EXPECT_EQ(QEL_SOCKETSTATUS_OK, owner.status);
    EXPECT_FALSE(QelAsyncSenderSend(&owner.sender, "x", 1));
    for (int i = 0; i < 3; ++i)
        QelSocketEngineExecute(&runner.engine, 0); // nothing more leaves
    std::string got = ReadAll(pair.end[1].handle);
    EXPECT_LT(got.size(), data.size());
    EXPECT_EQ(data.substr(0, got.size()), got);
    QelAsyncSenderDestruct(&owner.sender);
    EXPECT_EQ(1, owner.closes);
}

int Count(qeltest::LogCapture& log, const std::string& text)
{
    int n = 0;
    for (const std::string& m : log.Messages())
        if (m.find(text) != std::string::npos)
            ++n;
    return n;
}

TEST_F(QelAsyncSenderTest, ANonReadingPeerGivesOneWarningAndDrainingOneInfo)
{
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_WARNING, QEL_LOG_LEVEL_INFO});
    EngineRunner runner;
    // Cycles end every 5 ms, as timers would end them: a blocked socket is
    // noticed by a cycle in which it did not become writable.
    runner.Start(QelTimeMsecs(5));
    Wired wired(&runner.engine);
    SocketPair& pair = wired.pair;
    QelSocketListener& listener = wired.listener;
    Owner owner;
    ASSERT_NE(nullptr, QelAsyncSenderConstruct(&owner.sender, &listener, Owner::OnClose, &owner,
                                               QelMallocAllocatorGet()));
    const std::string data = Pattern(8 * 1024 * 1024);
    ASSERT_TRUE(QelAsyncSenderSend(&owner.sender, data.data(), data.size()));
    ASSERT_TRUE(WaitFor([&] { return Count(log, "congested") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, Count(log, "congested, ")); // one line while it stays blocked
    EXPECT_EQ(0, Count(log, "congestion cleared"));
    // Each congestion that begins also clears: the lines come in pairs.
    EXPECT_EQ(data, ReadAll(pair.end[1].handle, data.size()));
    EXPECT_TRUE(
        WaitFor([&] { return Count(log, "congestion cleared") == Count(log, "congested, "); }));
    EXPECT_GE(Count(log, "congestion cleared after "), 1);
    QelAsyncSenderDestruct(&owner.sender);
}

TEST_F(QelAsyncSenderTest, ScriptedCongestionLogsOnceEachWay)
{
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_WARNING, QEL_LOG_LEVEL_INFO});
    QelSocketPollerSetDefaultOpsForTesting(&kQelSocketPollerVirtualOps);
    QelSocketPollerVirtualReset();
    QelSocketEngine engine;
    ASSERT_NE(nullptr, QelSocketEngineConstruct(&engine, QelMallocAllocatorGet()));
    QelSocketPollerSetDefaultOpsForTesting(nullptr);
    Wired wired(&engine);
    SocketPair& pair = wired.pair;
    QelSocketListener& listener = wired.listener;
    QelSocketEngineExecute(&engine, 0); // armed
    Owner owner;
    ASSERT_NE(nullptr, QelAsyncSenderConstruct(&owner.sender, &listener, Owner::OnClose, &owner,
                                               QelMallocAllocatorGet()));
    ASSERT_TRUE(QelAsyncSenderSend(&owner.sender, "0123456789", 10));
    const QelSocketPollerVirtualReadiness blocked = {pair.end[0].handle, 0,
                                                     QEL_SOCKET_POLLER_WRITABLE};
    for (int i = 0; i < 4; ++i)
    {
        QelSocketPollerVirtualScriptCycle(&blocked, 1);
        QelSocketEngineExecute(&engine, 0);
    }
    EXPECT_EQ(1, Count(log, "congested, 10 bytes buffered"));
    EXPECT_EQ(0, Count(log, "congestion cleared"));
    QelSocketEngineExecute(&engine, 0); // writable again: all ten bytes leave
    EXPECT_EQ(1, Count(log, "congestion cleared after "));
    char buffer[16];
    EXPECT_EQ(10, read(pair.end[1].handle, buffer, sizeof(buffer)));
    for (int i = 0; i < 2; ++i)
    {
        QelSocketPollerVirtualScriptCycle(&blocked, 1);
        QelSocketEngineExecute(&engine, 0); // nothing waits: no congestion
    }
    EXPECT_EQ(1, Count(log, "congested, "));
    QelAsyncSenderDestruct(&owner.sender);
    QelSocketEngineDestruct(&engine);
}

// A writable report that does not hold (the send would block) is no send
// error: the sender stays open and the bytes leave later.
TEST_F(QelAsyncSenderTest, AWritableReportThatDoesNotHoldClosesNothing)
{
    QelSocketPollerSetDefaultOpsForTesting(&kQelSocketPollerVirtualOps);
    QelSocketPollerVirtualReset();
    QelSocketEngine engine;
    ASSERT_NE(nullptr, QelSocketEngineConstruct(&engine, QelMallocAllocatorGet()));
    QelSocketPollerSetDefaultOpsForTesting(nullptr);
    Wired wired(&engine);
    QelSocketEngineExecute(&engine, 0); // armed
    // Fill the socket until it takes nothing more.
    std::string filler(65536, 'f');
    size_t queued = 0;
    ssize_t n;
    while ((n = write(wired.pair.end[0].handle, filler.data(), filler.size())) > 0)
        queued += static_cast<size_t>(n);
    Owner owner;
    ASSERT_NE(nullptr, QelAsyncSenderConstruct(&owner.sender, &wired.listener, Owner::OnClose,
                                               &owner, QelMallocAllocatorGet()));
    ASSERT_TRUE(QelAsyncSenderSend(&owner.sender, "tail", 4));
    const QelSocketPollerVirtualReadiness writable = {wired.pair.end[0].handle,
                                                      QEL_SOCKET_POLLER_WRITABLE, 0};
    QelSocketPollerVirtualScriptCycle(&writable, 1);
    QelSocketEngineExecute(&engine, 0);
    EXPECT_EQ(0, owner.closes);
    EXPECT_TRUE(QelAsyncSenderSend(&owner.sender, "!", 1));
    // The peer reads: the bytes leave, in order, after the filler.
    std::string got;
    char buffer[65536];
    for (int i = 0; i < 10000 && got.size() < queued + 5; ++i)
    {
        QelSocketEngineExecute(&engine, 0);
        ssize_t r = recv(wired.pair.end[1].handle, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (r > 0)
            got.append(buffer, static_cast<size_t>(r));
    }
    EXPECT_EQ("tail!", got.substr(queued));
    EXPECT_EQ(0, owner.closes);
    QelAsyncSenderDestruct(&owner.sender);
    QelSocketEngineDestruct(&engine);
}

TEST_F(QelAsyncSenderTest, AResetPeerClosesWithTheErrorAndNoSignal)
{
    if (!qeltest::InNetworkNamespace())
        return;
    // SIGPIPE keeps its default action: it would end the process.
    signal(SIGPIPE, SIG_DFL);
    QelSocketAddress local;
    QelSocketAddressConstructCStr(&local, "127.0.0.1:0");
    QelSocket server, client, accepted;
    ASSERT_NE(nullptr, QelSocketConstructTcpServer(&server, &local, false));
    QelSocketAddress bound, peer;
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetLocalAddr(&server, &bound));
    ASSERT_NE(nullptr, QelSocketConstructTcpClientAny(&client, QEL_IPADDRESSFAMILY_IPV4));
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketConnect(&client, &bound));
    QelSocketStatus status;
    ASSERT_NE(nullptr, QelSocketConstructAccept(&accepted, &server, &peer, &status));
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetNonblockingMode(&client));
    // The peer resets the connection.
    struct linger hard = {1, 0};
    setsockopt(accepted.handle, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    QelSocketDestruct(&accepted);

    QelSocketEngine engine;
    ASSERT_NE(nullptr, QelSocketEngineConstruct(&engine, QelMallocAllocatorGet()));
    QelSocketListener listener;
    QelSocketListenerConstruct(&listener, &client);
    ASSERT_TRUE(QelSocketEngineAddListener(&engine, &listener));
    Owner owner;
    ASSERT_NE(nullptr, QelAsyncSenderConstruct(&owner.sender, &listener, Owner::OnClose, &owner,
                                               QelMallocAllocatorGet()));
    for (int i = 0; i < 20 && owner.closes == 0; ++i)
    {
        QelAsyncSenderSend(&owner.sender, "data", 4);
        QelSocketEngineExecute(&engine, QelTimeGetCurrentMonotonicTime() + QelTimeMsecs(10));
    }
    EXPECT_EQ(1, owner.closes);
    EXPECT_TRUE(owner.status == QEL_SOCKETSTATUS_CONNECTION_RESET ||
                owner.status == QEL_SOCKETSTATUS_MISCELLANEOUS_ERROR) // EPIPE
        << QelSocketStatusToStr(owner.status);
    EXPECT_FALSE(QelAsyncSenderSend(&owner.sender, "more", 4));
    QelAsyncSenderDestruct(&owner.sender);
    QelSocketListenerDestruct(&listener);
    QelSocketEngineDestruct(&engine);
    QelSocketDestruct(&client);
    QelSocketDestruct(&server);
}

} // namespace
