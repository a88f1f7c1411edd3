// The socket wrapper on real loopback sockets inside a private network
// namespace: IPv6-only sockets, binding and its log lines, precedence,
// status texts, the interrupted-call wrappers, and the TCP and UDP
// operations (server, connect, accept, datagrams with their senders).
#include "SDK/Qel/Transport/QelSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "QelTransportTestSupport.h"
#include "SDK/Qel/Transport/QelTransport.h"

namespace
{

// Each test runs between one initialize and one uninitialize of the library. A failed ASSERT in
// SetUp makes gtest skip the test body, so no test goes on with an uninitialized transport.
class QelSocketTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelTransportInitialize()); }
    void TearDown() override { QelTransportUninitialize(); }
};

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A text
// that does not parse is therefore recorded as a failure, and the calling test still goes on with
// the returned address.
QelSocketAddress Parse(const char* text)
{
    QelSocketAddress address;
    EXPECT_NE(nullptr, QelSocketAddressConstructCStr(&address, text)) << text;
    return address;
}

TEST_F(QelSocketTest, Ipv6SocketsAreIpv6Only)
{
    // If the helper returns false the test ends here, before it has opened any socket.
    if (!qeltest::InNetworkNamespace())
        return;
    for (int type : {SOCK_DGRAM, SOCK_STREAM})
    {
        QelSocket socket;
        ASSERT_NE(nullptr, QelSocketConstruct(&socket, QEL_IPADDRESSFAMILY_IPV6, type, 0));
        // Starts at 0 so that the 1 expected below must have come from the kernel. The option is
        // read through the raw handle, independently of the wrapper under test.
        int value = 0;
        socklen_t length = sizeof(value);
        ASSERT_EQ(0, getsockopt(socket.handle, IPPROTO_IPV6, IPV6_V6ONLY, &value, &length));
        EXPECT_EQ(1, value);
        // -1 marks a socket on which no precedence has been set yet.
        EXPECT_EQ(-1, socket.precedence);
        int32_t readType = 0;
        EXPECT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetSocketType(&socket, &readType));
        EXPECT_EQ(type, readType);
        QelSocketDestruct(&socket);
    }
    QelSocket socket;
    // An unknown family makes the constructor return null. Nothing was built, so there is no
    // matching destruct.
    EXPECT_EQ(nullptr, QelSocketConstruct(&socket, 12345, SOCK_DGRAM, 0));
}

TEST_F(QelSocketTest, BindToPortZeroLogsTheChosenPort)
{
    if (!qeltest::InNetworkNamespace())
        return;
    // The capture has to exist before the bind, because the lines it looks for are logged during
    // that call.
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_INFO, QEL_LOG_LEVEL_DEBUG});
    QelSocket socket;
    ASSERT_NE(nullptr, QelSocketConstruct(&socket, QEL_IPADDRESSFAMILY_IPV4, SOCK_DGRAM, 0));
    // Port 0 asks the kernel to pick a free port. The real one is known only after the bind,
    // through QelSocketGetLocalAddr.
    QelSocketAddress address = Parse("127.0.0.1:0");
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketBind(&socket, &address));
    QelSocketAddress bound;
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetLocalAddr(&socket, &bound));
    ASSERT_NE(0, QelSocketAddressGetPort(&bound));
    char text[QEL_SOCKETADDRESS_STRING_SIZE];
    QelSocketAddressAsStr(&bound, text, sizeof(text));
    // The expected text is made from the address read back, so a log line that repeated the
    // requested port 0 would not match.
    EXPECT_TRUE(log.Contains(std::string("bound to ") + text)) << text;
    EXPECT_TRUE(log.Contains("bind complete"));

    QelVector_QelSocketAddress addresses;
    QelVector_QelSocketAddressConstructDefault(&addresses, QelMallocAllocatorGetDefault());
    // Puts one entry in beforehand. If QelSocketGetLocalAddrs appended instead of replacing, the
    // size below would be 2 rather than 1.
    QelVector_QelSocketAddressPushBack(&addresses, &address);
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetLocalAddrs(&socket, &addresses));
    ASSERT_EQ(1u, QelVector_QelSocketAddressSize(&addresses)); // emptied first
    EXPECT_TRUE(QelSocketAddressEqual(&bound, QelVector_QelSocketAddressAt(&addresses, 0)));
    // Not connected: the remote address fails and the vector keeps what it had.
    EXPECT_EQ(QEL_SOCKETSTATUS_NOT_CONNECTED, QelSocketGetRemoteAddrs(&socket, &addresses));
    EXPECT_EQ(1u, QelVector_QelSocketAddressSize(&addresses));
    QelVector_QelSocketAddressDestruct(&addresses);
    QelSocketDestruct(&socket);
}

TEST_F(QelSocketTest, BindingAnAddressInUseReportsIt)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_ERROR});
    QelSocket first;
    QelSocket second;
    ASSERT_NE(nullptr, QelSocketConstruct(&first, QEL_IPADDRESSFAMILY_IPV6, SOCK_STREAM, 0));
    ASSERT_NE(nullptr, QelSocketConstruct(&second, QEL_IPADDRESSFAMILY_IPV6, SOCK_STREAM, 0));
    QelSocketAddress any = Parse("[::1]:0");
    // The first socket lets the kernel choose a port; the second then asks for exactly that
    // address, so the test depends on no fixed port number.
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketBind(&first, &any));
    QelSocketAddress taken;
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetLocalAddr(&first, &taken));
    EXPECT_EQ(QEL_SOCKETSTATUS_ADDRESS_IN_USE, QelSocketBind(&second, &taken));
    char text[QEL_SOCKETADDRESS_STRING_SIZE];
    QelSocketAddressAsStr(&taken, text, sizeof(text));
    char expected[256];
    // The log line names the socket by the address of its QelSocket structure, which differs from
    // run to run, so the expected text is formatted here.
    std::snprintf(expected, sizeof(expected), "Bind error on socket %p for addr %s: Address in use",
                  static_cast<void*>(&second), text);
    EXPECT_TRUE(log.Contains(expected)) << expected;

    // An address that belongs to no interface, and one of the wrong family.
    QelSocketAddress foreign = Parse("[2001:db8::99]:0");
    // 2001:db8::/32 is reserved for documentation, so no interface is expected to carry this
    // address. The second socket is still unbound after its failed bind and can be used for
    // further attempts.
    EXPECT_EQ(QEL_SOCKETSTATUS_ADDRESS_NOT_AVAILABLE, QelSocketBind(&second, &foreign));
    QelSocketAddress broken = any;
    // Only the family is changed in a copy of a valid address, so the status can be due to nothing
    // else.
    broken.ipAddress.family = AF_UNIX;
    EXPECT_EQ(QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED, QelSocketBind(&second, &broken));
    QelSocketDestruct(&first);
    QelSocketDestruct(&second);
}

TEST_F(QelSocketTest, PrecedenceIsTheDscpFieldAndRemembered)
{
    if (!qeltest::InNetworkNamespace())
        return;
    // The kernel keeps this field under a different option for each family, so each row names the
    // level and option to read back.
    const struct
    {
        int32_t family;
        int level;
        int option;
    } kinds[] = {{QEL_IPADDRESSFAMILY_IPV6, IPPROTO_IPV6, IPV6_TCLASS},
                 {QEL_IPADDRESSFAMILY_IPV4, IPPROTO_IP, IP_TOS}};
    for (const auto& kind : kinds)
    {
        QelSocket socket;
        ASSERT_NE(nullptr, QelSocketConstruct(&socket, kind.family, SOCK_DGRAM, 0));
        ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetPrecedence(&socket, 46));
        int trafficClass = 0;
        socklen_t length = sizeof(trafficClass);
        ASSERT_EQ(0, getsockopt(socket.handle, kind.level, kind.option, &trafficClass, &length));
        // The DSCP value takes the upper six bits of the traffic class byte, above the two ECN
        // bits: 46 << 2 = 184.
        EXPECT_EQ(184, trafficClass);
        int32_t precedence = 0;
        ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetPrecedence(&socket, &precedence));
        EXPECT_EQ(46, precedence);

        // The same value again makes no system call: with the handle gone a
        // call would fail.
        int handle = socket.handle;
        // The real descriptor is kept in a local variable and put back before the destruct, which
        // would otherwise have no valid handle to close.
        socket.handle = -1;
        EXPECT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetPrecedence(&socket, 46));
        // A failing call still remembers the value.
        EXPECT_EQ(QEL_SOCKETSTATUS_MISCELLANEOUS_ERROR, QelSocketSetPrecedence(&socket, 10));
        EXPECT_EQ(10, socket.precedence);
        // The failed call above left 10 as the remembered value, so this one finds 10 equal to 10
        // and succeeds although the handle is still -1.
        EXPECT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetPrecedence(&socket, 10));
        socket.handle = handle;
        QelSocketDestruct(&socket);
    }
}

TEST_F(QelSocketTest, BufferSizesBlockingModeAndBackgroundable)
{
    if (!qeltest::InNetworkNamespace())
        return;
    QelSocket socket;
    ASSERT_NE(nullptr, QelSocketConstruct(&socket, QEL_IPADDRESSFAMILY_IPV4, SOCK_DGRAM, 0));
    int32_t size = 0;
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetReceiveBufferSize(&socket, 65536));
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetReceiveBufferSize(&socket, &size));
    // Compared with "at least" because Linux doubles the requested size to leave room for its own
    // bookkeeping, so reading it back need not give the number that was set.
    EXPECT_GE(size, 65536);
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetSendBufferSize(&socket, 32768));
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetSendBufferSize(&socket, &size));
    EXPECT_GE(size, 32768);

    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetNonblockingMode(&socket));
    char byte;
    // Nothing has been sent to this socket, so a blocking receive would hang here; the failure
    // shows that the mode change took effect. The last error is asked for directly afterwards,
    // before another call can replace it.
    EXPECT_EQ(-1, QelSocketRecv_(socket.handle, &byte, 1, 0));
    EXPECT_EQ(QEL_SOCKETSTATUS_WOULD_BLOCK, QelSocketGetLastError_());
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetBlockingMode(&socket));
    // Looks at the descriptor's own flags, since a second receive on a blocking socket with no
    // data would never return.
    EXPECT_EQ(0, fcntl(socket.handle, F_GETFL) & O_NONBLOCK);

    // Starts as false so that the true expected below must have been written by the getter.
    // Setting false is accepted with an OK status, yet the getter still reports true.
    bool backgroundable = false;
    EXPECT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetBackgroundable(&socket, false));
    EXPECT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetBackgroundable(&socket, &backgroundable));
    EXPECT_TRUE(backgroundable);
    QelSocketDestruct(&socket);
}

TEST_F(QelSocketTest, ErrorNumbersMapToStatusesAndTexts)
{
    // The statuses are written as plain numbers on purpose of comparison: renumbering a status
    // constant makes a row fail. Several error numbers may share one status, as EPERM and EACCES
    // do with 24, and the last two rows have no mapping of their own and fall back to 28.
    const struct
    {
        int error;
        QelSocketStatus status;
        const char* text;
    } cases[] = {
        {0, 0, "OK"},
        {EAFNOSUPPORT, 2, "Family not supported"},
        {EPFNOSUPPORT, 2, "Family not supported"},
        {EADDRINUSE, 5, "Address in use"},
        {EAGAIN, 7, "Would block"},
        {EINPROGRESS, 8, "In progress"},
        {ECONNREFUSED, 14, "Connection refused"},
        {EINTR, 22, "Interrupted"},
        {EPERM, 24, "Permission denied"},
        {EACCES, 24, "Permission denied"},
        {EMFILE, 25, "Too many open sockets"},
        {ENFILE, 25, "Too many open sockets"},
        {ENOPROTOOPT, 27, "Protocol option not supported"},
        {EINVAL, 28, "Miscellaneous error"},
        {EBADF, 28, "Miscellaneous error"},
    };
    // Installed before the loop because the conversion itself writes the debug line that is
    // checked after it.
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_DEBUG});
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.status, QelSocketErrorCodeToStatus(c.error)) << c.error;
        EXPECT_STREQ(c.text, QelSocketStatusToStr(c.status));
    }
    EXPECT_TRUE(log.Contains("Unmapped socket error code " + std::to_string(EINVAL)));
    // Status 1 has a text although no row of the table leads to it.
    EXPECT_STREQ("Not initialized", QelSocketStatusToStr(1));
    // Numbers just outside the range, 29 above and -1 below, get the fallback text instead of a
    // null pointer or a read beyond a table.
    EXPECT_STREQ("Miscellaneous error", QelSocketStatusToStr(29));
    EXPECT_STREQ("Miscellaneous error", QelSocketStatusToStr(-1));
}

// A handler that does nothing: its only purpose is to interrupt system calls
// (installed without SA_RESTART, so the kernel does not restart them).
std::atomic<int> g_signals{0};
// Does no more than an atomic increment, since few operations are allowed in a signal handler. The
// counter is shared by the tests and is not reset, so each test notes its value first and expects
// one more.
void CountSignal(int)
{
    g_signals.fetch_add(1);
}

// Holds the SIGUSR1 handler for the length of a scope and puts the earlier action back at its end.
// It must be constructed before any thread sends the signal, because the default action of SIGUSR1
// ends the process.
class InterruptingSignal
{
  public:
    InterruptingSignal()
    {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &previous_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

  private:
    // Filled by the constructor and handed back to the kernel by the destructor.
    struct sigaction previous_;
};

TEST_F(QelSocketTest, AnInterruptedReceiveIsRepeated)
{
    if (!qeltest::InNetworkNamespace())
        return;
    InterruptingSignal signal;
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    // Taken on the thread that will block. Inside the helper, pthread_self() would name the helper
    // instead.
    pthread_t receiver = pthread_self();
    int before = g_signals.load();
    // The signal comes after about 100 ms and the data after about 200 ms. A wrapper that did not
    // repeat the call would return -1 at the signal, well before the five bytes exist.
    std::thread helper(
        [&]
        {
            // Interrupt the blocked receive, then give it its data.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // pthread_kill aims at one thread. A signal sent to the whole process could be handled
            // by the helper and leave the receive undisturbed.
            pthread_kill(receiver, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(5, QelSocketSend_(pair[1], "hello", 5, 0));
        });
    char buffer[16];
    int32_t received = QelSocketRecv_(pair[0], buffer, sizeof(buffer), 0);
    helper.join();
    // Shows that the handler ran exactly once, so the five bytes below were not received simply
    // because the signal got lost.
    EXPECT_EQ(before + 1, g_signals.load());
    ASSERT_EQ(5, received);
    EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));
    close(pair[0]);
    close(pair[1]);
}

// A blocking connect interrupted by a signal goes on in the background; the
// wrapper waits for its outcome. The socket's descriptor lies above 1024,
// which a select() descriptor set cannot hold.
TEST_F(QelSocketTest, AnInterruptedConnectWaitsForItsOutcomeOnAnyDescriptor)
{
    if (!qeltest::InNetworkNamespace())
        return;
    InterruptingSignal signal;
    struct rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    // dup2 refuses a target number at or above the soft limit, so descriptor 1500 used below needs
    // this much room.
    ASSERT_GT(limit.rlim_cur, 2000u) << "the library raises the open-file limit";

    // A listener with a full accept queue drops new connection requests, so
    // the connect below blocks until the queue has room again.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    QelSocketAddress address = Parse("127.0.0.1:0");
    struct sockaddr_storage storage;
    socklen_t size = sizeof(storage);
    auto* record = reinterpret_cast<struct sockaddr*>(&storage);
    QelSocketAddressGetSockaddr(&address, record, &size);
    ASSERT_EQ(0, bind(listener, record, size));
    // With a backlog of 0 Linux still lets one finished connection wait, so the two fillers below
    // are more than the queue can take.
    ASSERT_EQ(0, listen(listener, 0));
    // getsockname takes the capacity in size and returns the length there, so size is set back to
    // the full storage first. The call replaces port 0 in the record with the port the kernel
    // chose, which the connects below need.
    size = sizeof(storage);
    getsockname(listener, record, &size);
    int fillers[2];
    for (int& filler : fillers)
    {
        // Non-blocking, so that a filler that finds the queue full does not hold up the test. The
        // results of these connects do not matter.
        filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(filler, record, size);
    }
    // Gives the first handshake time to finish and occupy the queue before the real client starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    int client = socket(AF_INET, SOCK_STREAM, 0);
    // Moves the client to descriptor 1500. Closing the original number afterwards leaves 1500 as
    // the only reference to the socket.
    ASSERT_EQ(1500, dup2(client, 1500));
    close(client);
    pthread_t connecting = pthread_self();
    int before = g_signals.load();
    std::atomic<bool> done{false};
    std::thread helper(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // At this point the queue is still full, so the signal meets a connect that is still
            // waiting.
            pthread_kill(connecting, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Make room until the connect is through: one of its retransmitted
            // requests finds the queue open.
            while (!done.load())
            {
                // The listener is a blocking socket, so accept is called only once poll reports a
                // connection. The 20 ms limit lets the loop look at the done flag again when none
                // arrives.
                struct pollfd entry = {listener, POLLIN, 0};
                if (poll(&entry, 1, 20) > 0)
                    close(accept(listener, nullptr, nullptr));
            }
        });
    auto start = std::chrono::steady_clock::now();
    // Giving up at the signal would return false here. Success needs the wrapper to keep waiting
    // until the helper has made room.
    bool connected = QelSocketConnect_(1500, record, size);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Must come before the join, because the helper loops until it sees this flag.
    done.store(true);
    helper.join();
    EXPECT_EQ(before + 1, g_signals.load()) << "the connect was not interrupted";
    EXPECT_TRUE(connected);
    // The helper accepts nothing before its 200 ms and 100 ms sleeps are over, so a much shorter
    // time would mean that the connect never blocked.
    EXPECT_GE(seconds, 0.2);
    // Wraps the raw descriptor by hand, as handle, family and unset precedence, so that the
    // wrapper's error query and destruct can be used on it. The destruct takes the place of a
    // close(1500).
    QelSocket wrapped = {1500, QEL_IPADDRESSFAMILY_IPV4, -1};
    EXPECT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetLastError(&wrapped));
    QelSocketDestruct(&wrapped);
    for (int filler : fillers)
        close(filler);
    close(listener);
}

TEST_F(QelSocketTest, SendingOnAClosedStreamRaisesNoSignal)
{
    if (!qeltest::InNetworkNamespace())
        return;
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    // With the other end closed, the send below has no reader left.
    close(pair[1]);
    // Without MSG_NOSIGNAL the process would die of SIGPIPE here.
    EXPECT_EQ(-1, QelSocketSend_(pair[0], "x", 1, 0));
    // errno has to be read before another library or system call can overwrite it.
    EXPECT_EQ(EPIPE, errno);
    close(pair[0]);
}

TEST_F(QelSocketTest, StreamServerClientAndAccept)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_INFO});
    // The same steps run once for each address family, with one log capture over both rounds.
    for (const char* any : {"127.0.0.1:0", "[::1]:0"})
    {
        QelSocketAddress local = Parse(any);
        QelSocket server;
        ASSERT_NE(nullptr, QelSocketConstructTcpServer(&server, &local, true));
        int reuse = 0;
        socklen_t length = sizeof(reuse);
        // The last argument of the server constructor asked for address reuse; this checks it at
        // the kernel.
        getsockopt(server.handle, SOL_SOCKET, SO_REUSEADDR, &reuse, &length);
        EXPECT_EQ(1, reuse);
        QelSocketAddress bound;
        ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetLocalAddr(&server, &bound));

        // A second server on the same port without reuse fails and leaves nothing open.
        QelSocket taken;
        // Uses the address read back from the server. Passing local would ask for port 0 again and
        // simply get another free port.
        EXPECT_EQ(nullptr, QelSocketConstructTcpServer(&taken, &bound, false));

        QelSocket client;
        QelSocketAddress clientLocal = local;
        ASSERT_NE(nullptr, QelSocketConstructTcpClient(&client, &clientLocal));
        ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetNoDelay(&client, true));
        bool noDelay = false;
        ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetNoDelay(&client, &noDelay));
        EXPECT_TRUE(noDelay);
        // One thread can play both sides, because the kernel completes the handshake for a
        // listening socket before accept is called.
        ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketConnect(&client, &bound));

        QelSocket accepted;
        QelSocketAddress peer;
        // Starts at a value that is not OK, so the check below shows that the constructor wrote
        // the status.
        QelSocketStatus status = -1;
        ASSERT_NE(nullptr, QelSocketConstructAccept(&accepted, &server, &peer, &status));
        EXPECT_EQ(QEL_SOCKETSTATUS_OK, status);
        EXPECT_EQ(server.family, accepted.family);
        EXPECT_EQ(-1, accepted.precedence);
        QelSocketAddress clientBound;
        ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetLocalAddr(&client, &clientBound));
        // The peer that accept reports must be the address the client sees as its own, port
        // included.
        EXPECT_TRUE(QelSocketAddressEqual(&clientBound, &peer));
        char text[QEL_SOCKETADDRESS_STRING_SIZE];
        QelSocketAddressAsStr(&peer, text, sizeof(text));
        EXPECT_TRUE(log.Contains(std::string("received connection from ") + text));

        size_t sent = 0, received = 0;
        ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSend(&client, "hello", 5, 0, &sent));
        EXPECT_EQ(5u, sent);
        char buffer[16];
        ASSERT_EQ(QEL_SOCKETSTATUS_OK,
                  QelSocketRecv(&accepted, buffer, sizeof(buffer), 0, &received));
        EXPECT_EQ("hello", std::string(buffer, received));
        // The client sends nothing more, so a second receive in blocking mode would never return.
        ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetNonblockingMode(&accepted));
        EXPECT_EQ(QEL_SOCKETSTATUS_WOULD_BLOCK,
                  QelSocketRecv(&accepted, buffer, sizeof(buffer), 0, &received));
        // The count was 5 after the first receive, so 0 shows that a failing receive resets it
        // rather than leaving the old value.
        EXPECT_EQ(0u, received);
        // An accept with nothing waiting reports the error and builds nothing.
        ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetNonblockingMode(&server));
        QelSocket none;
        // Neither this socket nor the refused server above was built, so only the three live
        // sockets are destructed.
        EXPECT_EQ(nullptr, QelSocketConstructAccept(&none, &server, &peer, &status));
        EXPECT_EQ(QEL_SOCKETSTATUS_WOULD_BLOCK, status);

        QelSocketDestruct(&accepted);
        QelSocketDestruct(&client);
        QelSocketDestruct(&server);
    }
    EXPECT_TRUE(log.Contains("connecting to"));
}

TEST_F(QelSocketTest, DatagramsCarryTheirSenderAndGatherBuffers)
{
    if (!qeltest::InNetworkNamespace())
        return;
    QelSocket a, b;
    QelSocketAddress loop4 = Parse("127.0.0.1:0");
    ASSERT_NE(nullptr, QelSocketConstructUdp(&a, &loop4));
    ASSERT_NE(nullptr, QelSocketConstructUdpAny(&b, QEL_IPADDRESSFAMILY_IPV4));
    QelSocketAddress aAddress, bAddress;
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetLocalAddr(&a, &aAddress));
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetLocalAddr(&b, &bAddress));
    // This socket is bound to no particular address, so its local address supplies only a usable
    // port.
    EXPECT_TRUE(QelIpAddressIsUnspecified(&bAddress.ipAddress));
    QelSocketAddress bLoop = Parse("127.0.0.1:0");
    // Joins the loopback address with that port. The result serves both as the destination for
    // reaching b and as the sender expected on datagrams from b.
    QelSocketAddressSetPort(&bLoop, QelSocketAddressGetPort(&bAddress));

    size_t sent = 0, length = 0;
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSendTo(&b, "ping", 4, 0, &sent, &aAddress));
    EXPECT_EQ(4u, sent);
    char buffer[64];
    QelSocketAddress sender;
    ASSERT_EQ(QEL_SOCKETSTATUS_OK,
              QelSocketRecvFrom(&a, buffer, sizeof(buffer), 0, &length, &sender));
    EXPECT_EQ("ping", std::string(buffer, length));
    EXPECT_TRUE(QelSocketAddressEqual(&bLoop, &sender));

    // Lengths 2, 0 and 3 make one datagram of 5 bytes, and the empty buffer in the middle must not
    // end the gathering. The casts are needed because iov_base is not const; sending only reads
    // from it.
    struct iovec parts[] = {
        {const_cast<char*>("ab"), 2}, {const_cast<char*>(""), 0}, {const_cast<char*>("cde"), 3}};
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSendMsg(&a, parts, 3, 0, &sent, &bLoop));
    EXPECT_EQ(5u, sent);
    ASSERT_EQ(QEL_SOCKETSTATUS_OK,
              QelSocketRecvFrom(&b, buffer, sizeof(buffer), 0, &length, &sender));
    // A single receive returns all three parts, since a datagram arrives as one unit.
    EXPECT_EQ("abcde", std::string(buffer, length));

    // A destination of another family cannot be sent to.
    QelSocketAddress v6 = Parse("[::1]:9");
    EXPECT_EQ(QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED, QelSocketSendTo(&a, "x", 1, 0, &sent, &v6));
    QelSocketAddress broken = aAddress;
    broken.ipAddress.family = AF_UNIX;
    EXPECT_EQ(QEL_SOCKETSTATUS_FAMILY_NOT_SUPPORTED,
              QelSocketSendTo(&a, "x", 1, 0, &sent, &broken));

    // Connected, then unconnected: the socket accepts any sender again.
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketConnect(&a, &bLoop));
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketUnconnect(&a));
    QelSocketAddress peer;
    // With the connection dissolved there is no peer address left to report, which is how the test
    // sees that the unconnect worked.
    EXPECT_EQ(QEL_SOCKETSTATUS_NOT_CONNECTED, QelSocketGetRemoteAddr(&a, &peer));
    QelSocketDestruct(&a);
    QelSocketDestruct(&b);
}

// Unlike the other tests here that open sockets, this one has no namespace check, because a local
// pair touches no network.
TEST_F(QelSocketTest, PairIsTwoConnectedLocalStreams)
{
    QelSocket pair[2];
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketConstructPair(pair));
    EXPECT_EQ(-1, pair[0].precedence);
    EXPECT_EQ(-1, pair[1].precedence);
    size_t sent = 0, received = 0;
    // Sends from the second end to the first. One byte fits in the socket buffer, so a single
    // thread can send and then receive.
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSend(&pair[1], "S", 1, 0, &sent));
    char c = 0;
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketRecv(&pair[0], &c, 1, 0, &received));
    EXPECT_EQ('S', c);
    QelSocketDestruct(&pair[0]);
    QelSocketDestruct(&pair[1]);
}

} // namespace
