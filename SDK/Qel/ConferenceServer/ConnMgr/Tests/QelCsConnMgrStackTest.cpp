// The manager's own transport stack over the proxy combinations, with its
// log lines; precedence handling; and the life cycle of the manager and its
// socket-engine threads.
#include <gtest/gtest.h>

#include <dirent.h>

#include "ConnMgrTestSupport.h"

namespace connmgrtest
{
namespace
{

// Checks how the manager stacks its transports for each mix of proxies and TLS, what it logs about
// them, and how it behaves when constructed, started and stopped. The proxy test walks the chain
// outwards from TCP, comparing each layer's inner transport with the one before it. Construction
// tests use managers of their own and leave the fixture's unbuilt, while the precedence and
// listener tests use the fixture's manager on the in-memory transport. The last test runs the
// manager's own transports through repeated life cycles and compares thread counts.
QelTransport* InnerOf(const QelCsProxyTransportHead& head)
{
    return head.common.tcp;
}

struct StackCase
{
    const char* name;
    // tls also decides whether the web proxy entry gets a trust list.
    bool zelto, web, reverse, tls;
    // The transports expected, innermost first after TCP.
    std::vector<const char*> chain;
    // Pieces of text that must appear in the log; an empty list checks none.
    std::vector<const char*> logs;
};

class Stack : public ConnMgrFixture
{
  protected:
    // The caller owns the returned string and has to destruct it.
    QelString Text(const char* text)
    {
        QelString s;
        QelStringConstructCStr(&s, text, QelMallocAllocatorGet());
        return s;
    }
};

TEST_F(Stack, ProxyCombinations)
{
    const StackCase cases[] = {
        {"none", false, false, false, false, {}, {"proxyInfo=yes, enableTls=0"}},
        {"web",
         false,
         true,
         false,
         true,
         {"web"},
         {"webProxy proxyInfo: Address=127.0.0.1, "
          "Port=3128, UseTls=0, Tls12Only=0, "
          "AuthInfo=yes"}},
        {"reverse",
         false,
         false,
         true,
         true,
         {"reverse"},
         {"reverseProxy proxyInfo: Address=127.0.0.2, Port=8443, UseTls=1, Tls12Only=1, "
          "CaList=NULL, AuthInfo=NULL"}},
        // The relay wins over the reverse proxy, whose entry is still logged.
        {"zelto and reverse",
         true,
         false,
         true,
         true,
         {"zelto"},
         {"zeltoProxy proxyInfo: Address=127.0.0.3, Port=4000, UseTls=0, Tls12Only=0, "
          "CaList=/ca.pem",
          "reverseProxy proxyInfo: Address=127.0.0.2"}},
        {"web and zelto", true, true, false, true, {"web", "zelto"}, {}},
        {"all three", true, true, true, false, {"web", "zelto"}, {}},
    };
    // The proxy entries hold pointers to these strings, so they live until every manager in the
    // loop has been destructed.
    QelString webAddress = Text("127.0.0.1"), reverseAddress = Text("127.0.0.2"),
              zeltoAddress = Text("127.0.0.3"), auth = Text("user:secret"), ca = Text("/ca.pem");
    for (const StackCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Starts zeroed, so an entry the case does not fill has a null address.
        QelCsConnMgrProxyInfo info{};
        if (c.web)
            info.webProxy = {&webAddress, 3128, 0, 0, &auth, c.tls ? &ca : nullptr};
        if (c.reverse)
            info.reverseProxy = {&reverseAddress, 8443, 1, 1, nullptr, nullptr};
        if (c.zelto)
            info.zeltoProxy = {&zeltoAddress, 4000, 0, 0, &ca};
        QelCsConnMgr m;
        ASSERT_TRUE(QelCsConnMgrConstruct(&m, &timers_, 1, 0, &info, -1, c.tls, true, 20 * kSecond,
                                          &kCallbacks, Owner::NewConn, &owner_,
                                          QelMallocAllocatorGet()));
        // Start of the walk. For "web and zelto" the web layer must wrap TCP, the zelto layer must
        // wrap web, and the top transport must then be zelto.
        QelTransport* expectedInner = QelTcpTransportGetTransport(&m.tcpTransport);
        for (const char* step : c.chain)
        {
            std::string name = step;
            const QelCsProxyTransportHead* head = name == "web" ? &m.webProxyTransport.head
                                                  : name == "reverse"
                                                      ? &m.reverseProxyTransport.head
                                                      : &m.zeltoProxyTransport.head;
            EXPECT_EQ(InnerOf(*head), expectedInner) << step;
            expectedInner = const_cast<QelTransport*>(&head->base);
        }
        EXPECT_EQ(m.topTransport, expectedInner);
        EXPECT_EQ(m.webProxyBuilt, c.web ? 1 : 0);
        // The reverse proxy is built only when there is no zelto entry: "reverse" gives 1, "zelto
        // and reverse" gives 0.
        EXPECT_EQ(m.reverseProxyBuilt, c.reverse && !c.zelto ? 1 : 0);
        EXPECT_EQ(m.zeltoProxyBuilt, c.zelto ? 1 : 0);
        EXPECT_EQ(m.tlsBuilt, c.tls ? 1 : 0);
        if (c.web)
        {
            // The web proxy's trust list reaches its transport.
            const QelCsProxyTransportCommon& web = m.webProxyTransport.head.common;
            EXPECT_EQ(web.caListGiven, c.tls ? 1 : 0);
            EXPECT_EQ(std::string(QelStringGetCStr(&web.caList)), c.tls ? "/ca.pem" : "");
        }
        if (c.tls)
        {
            // TLS wraps the finished chain and is kept apart from it, so topTransport stays the
            // plain stack that the walk ended on.
            EXPECT_EQ(m.tlsTransport.inner, m.topTransport);
        }
        for (const char* line : c.logs)
            EXPECT_TRUE(log.Contains(line)) << line;
        // The log may say that credentials exist, as in AuthInfo=yes, but must never contain their
        // text.
        EXPECT_FALSE(log.Contains("secret"));
        QelCsConnMgrDestruct(&m);
    }
    for (QelString* s : {&webAddress, &reverseAddress, &zeltoAddress, &auth, &ca})
        QelStringDestruct(s);
}

TEST_F(Stack, RefusedConstructions)
{
    QelCsConnMgr m;
    QelCsConnMgrCallbacks missing = kCallbacks;
    missing.msgReceived = nullptr;
    // Each call spoils one argument: a zero third argument, a negative inbound time, a missing
    // message callback, and no callback for new connections. An inbound time of zero is valid, so
    // the last two calls fail for their callbacks alone.
    EXPECT_EQ(QelCsConnMgrConstruct(&m, &timers_, 0, 0, nullptr, -1, false, true, 0, &kCallbacks,
                                    Owner::NewConn, &owner_, QelMallocAllocatorGet()),
              nullptr);
    EXPECT_EQ(QelCsConnMgrConstruct(&m, &timers_, 1, 0, nullptr, -1, false, true, -1, &kCallbacks,
                                    Owner::NewConn, &owner_, QelMallocAllocatorGet()),
              nullptr);
    EXPECT_EQ(QelCsConnMgrConstruct(&m, &timers_, 1, 0, nullptr, -1, false, true, 0, &missing,
                                    Owner::NewConn, &owner_, QelMallocAllocatorGet()),
              nullptr);
    EXPECT_EQ(QelCsConnMgrConstruct(&m, &timers_, 1, 0, nullptr, -1, false, true, 0, &kCallbacks,
                                    nullptr, &owner_, QelMallocAllocatorGet()),
              nullptr);
}

TEST_F(Stack, PrecedenceOutsideTheRangeIsNotSet)
{
    // Values outside the range at either end count as not set instead of being clamped; 46 passes
    // through unchanged.
    const std::pair<int32_t, int32_t> cases[] = {
        {256, QEL_TRANSPORT_PRECEDENCE_NOT_SET},
        {-5, QEL_TRANSPORT_PRECEDENCE_NOT_SET},
        {46, 46},
    };
    for (const auto& [given, expected] : cases)
    {
        SCOPED_TRACE(given);
        // Precedence is fixed at construction, so each case needs its own manager.
        BuildManager(true, 20 * kSecond, given);
        memory_->ScriptConnect(kServer, {QEL_CONNECTIONSTATUS_CONNECTED, true});
        QelCsConnMgrConn* conn = NewConn();
        bool completed = false;
        ASSERT_TRUE(QelCsConnMgrEstablishConn(&connMgr_, conn, kServer, 0, 0, &completed));
        // With the in-memory transport in place the socket is a qelmem::Socket, which exposes the
        // settings it was created with.
        auto* socket = reinterpret_cast<qelmem::Socket*>(conn->socket);
        EXPECT_EQ(socket->settings.precedence, expected);
        QelCsConnMgrDeleteConn(&connMgr_, conn);
        QelCsConnMgrConnReferenceRelease(conn);
        // Frees connMgr_ for the next case and clears built_, so TearDown does not destroy it a
        // second time.
        DestroyManager();
    }
}

TEST_F(Stack, StartStopAndListeners)
{
    LogCapture log;
    BuildManager();
    // BuildManager has already started it, so a second start is refused.
    EXPECT_FALSE(QelCsConnMgrStart(&connMgr_));
    EXPECT_TRUE(log.Contains("already started"));
    QelSocketAddress a = qelmem::ParseAddress("10.0.0.1:7000");
    QelSocketAddress b = qelmem::ParseAddress("10.0.0.1:7001");
    ASSERT_TRUE(QelCsConnMgrAddListenAddress(&connMgr_, &a));
    // Secure listeners need TLS.
    QelString cert;
    QelStringConstructCStr(&cert, "cert.pem", QelMallocAllocatorGet());
    // This manager was built without TLS and its secure test transport is null, so the call fails
    // although the port is free.
    EXPECT_FALSE(QelCsConnMgrAddListenAddressSecure(&connMgr_, &b, &cert, &cert, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, 0));
    QelStringDestruct(&cert);
    // The port is taken: the listener is refused and removed.
    EXPECT_FALSE(QelCsConnMgrAddListenAddress(&connMgr_, &a));
    EXPECT_TRUE(log.Contains("could not start listener"));
    // Only the first listener's socket is left; neither refused listener leaves one behind.
    EXPECT_EQ(memory_->Sockets().size(), 1u);
    QelCsConnMgrStop(&connMgr_);
    // A repeated stop only logs. TearDown depends on this, since it stops the manager once more.
    QelCsConnMgrStop(&connMgr_);
    EXPECT_TRUE(log.Contains("already stopped or never started"));
    EXPECT_EQ(QelCsConnMgrNewConn(&connMgr_, false, nullptr), nullptr);
    // Stopping closes the listener as well, before any destruct.
    EXPECT_TRUE(memory_->Sockets().empty());
}

// Linux lists one entry per thread of the process in this directory. Entries starting with a dot
// are the directory links and are not counted.
size_t ThreadCount()
{
    size_t count = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count;
}

TEST_F(Stack, CyclesLeaveNoThreads)
{
    // Taken after SetUp, so any threads the fixture itself holds are part of the baseline.
    const size_t before = ThreadCount();
    // Repetition makes a leak plain: one thread left per cycle would add 100 to the count.
    for (int i = 0; i < 100; ++i)
    {
        QelCsConnMgr m;
        ASSERT_TRUE(QelCsConnMgrConstruct(&m, &timers_, 2, 0, nullptr, -1, true, true, 20 * kSecond,
                                          &kCallbacks, Owner::NewConn, &owner_,
                                          QelMallocAllocatorGet()));
        ASSERT_TRUE(QelCsConnMgrStart(&m));
        QelCsConnMgrStop(&m);
        QelCsConnMgrDestruct(&m);
    }
    EXPECT_EQ(ThreadCount(), before);
}

} // namespace
} // namespace connmgrtest
