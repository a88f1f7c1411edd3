// Host-name resolution: the host-and-port splitter, literal addresses, the
// asynchronous service on the scripted resolver (per-family outcomes,
// cancel, stop), NAT64 prefix discovery, and a lookup of ipv4only.arpa
// answered by dnsmasq on loopback.
#include "QelHost.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelDnsServiceTesting.h"
#include "QelTransportReceiverTestSupport.h"
#include "QelTransportTestSupport.h"
#include "SDK/Qel/Transport/QelTransportInit.h"

namespace
{

// Tests host lookup from text to address list. The fixture puts a scripted resolver under the
// transport for the length of a test, and a test scripts its names before it initiates requests
// for them. The synchronous tests call the splitter, the QelHost constructors and the NAT64 search
// directly. The asynchronous ones go through Service, which owns a started host service, and
// Callbacks, which records under a mutex what a request reports so that the test can wait for it.
// Addresses are compared as text through Text and Texts. The last test swaps the scripted resolver
// for the real one.
std::string Text(const QelSocketAddress* address)
{
    char text[QEL_SOCKETADDRESS_STRING_SIZE];
    QelSocketAddressAsStr(address, text, sizeof(text));
    return text;
}

// A null host gives an empty list, so a callback that carries no results can be recorded in the
// same way as one that does.
std::vector<std::string> Texts(const QelHost* host)
{
    std::vector<std::string> texts;
    for (size_t i = 0; host && i < QelHostGetNumAddrs(host); ++i)
        texts.push_back(Text(QelHostGetAddr(host, i)));
    return texts;
}

class QelHostTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The scripted operations go in before the transport is initialised, and TearDown takes
        // them out after it is uninitialised, so the fixture does not change them while the
        // transport is up.
        QelDnsServiceSetOpsForTesting(&kQelDnsServiceVirtualOps);
        ASSERT_TRUE(QelTransportInitialize());
    }
    void TearDown() override
    {
        QelTransportUninitialize();
        // Clearing the scripts keeps the names of one test out of the next. The unscripted.test
        // case, for one, depends on finding no script.
        QelDnsServiceVirtualClearForTesting();
        QelDnsServiceSetOpsForTesting(nullptr);
    }
};

TEST_F(QelHostTest, SplitsHostAndPort)
{
    // A refused text has no name to compare, hence the nullptr. Port 0 stands for a text without a
    // port, and an empty port after the colon counts the same.
    struct Case
    {
        const char* text;
        bool ok;
        const char* name;
        uint16_t port;
    } cases[] = {
        {"192.0.2.1:80", true, "192.0.2.1", 80},
        {"[2001:db8::1]:443", true, "2001:db8::1", 443},
        {"[2001:db8::1]", true, "2001:db8::1", 0},
        {"example.org", true, "example.org", 0},
        {"example.org:", true, "example.org", 0},
        {"example.org:65535", true, "example.org", 65535},
        {"example.org:65536", false, nullptr, 0}, // not cut to port 0
        {"example.org:70000", false, nullptr, 0},
        {"example.org:12x", false, nullptr, 0},
        {"example.org:-1", false, nullptr, 0},
        {"[2001:db8::1", false, nullptr, 0},
        {"[2001:db8::1]x", false, nullptr, 0},
        {"2001:db8::1", false, nullptr, 0}, // a bare IPv6 address needs brackets
    };
    for (const Case& c : cases)
    {
        QelString name;
        // 99 is not the port of any case, so a result of 0 for "example.org" shows that the
        // splitter wrote the port and did not leave it alone.
        uint16_t port = 99;
        bool ok = QelHostGetNameAndPort(c.text, &name, &port, QelMallocAllocatorGet());
        EXPECT_EQ(c.ok, ok) << c.text;
        // Name and port are compared only when both sides accept. If they disagree, the EXPECT_EQ
        // above has already reported it.
        if (ok && c.ok)
        {
            EXPECT_STREQ(c.name, QelStringGetCStr(&name)) << c.text;
            EXPECT_EQ(c.port, port) << c.text;
        }
        // The name holds a string to destruct only after a successful split, whatever the case
        // expected, so this tests ok alone.
        if (ok)
            QelStringDestruct(&name);
    }
}

TEST_F(QelHostTest, LiteralsResolveWithoutLookupAndStatusTexts)
{
    struct Case
    {
        const char* text;
        const char* address;
    } cases[] = {{"192.0.2.1:80", "192.0.2.1:80"}, {"[2001:db8::1]:443", "[2001:db8::1]:443"}};
    for (const Case& c : cases)
    {
        QelHost host;
        // -1 has no status text, as the "Undefined" check below shows, so OK here must have been
        // written by the constructor.
        QelHostRequestResultStatus status = -1;
        ASSERT_NE(nullptr, QelHostConstructCStr(&host, c.text, QelMallocAllocatorGet(), &status));
        EXPECT_EQ(QEL_HOST_REQUEST_RESULT_OK, status);
        // A literal gives exactly one address, with the port from the text. Comparing whole
        // vectors would also catch an extra entry.
        EXPECT_EQ(std::vector<std::string>{c.address}, Texts(&host));
        QelHostDestruct(&host);
    }
    QelHost host;
    QelHostRequestResultStatus status = -1;
    // The bare IPv6 text already fails in the host-and-port split. The constructor returns null
    // and leaves the status at the -1 it was given, so a caller must test the pointer before it
    // reads the status.
    EXPECT_EQ(nullptr,
              QelHostConstructCStr(&host, "2001:db8::1", QelMallocAllocatorGet(), &status));
    EXPECT_EQ(-1, status);
    EXPECT_STREQ("Undefined", QelHostRequestResultStatusStr(9));
    EXPECT_STREQ("Undefined", QelHostRequestResultStatusStr(-1));
    EXPECT_STREQ("UnknownHost", QelHostRequestResultStatusStr(7));
    char text[256];
    EXPECT_STREQ("NoSuchRecord", QelDnsServiceErrorToStr(-65554, text, sizeof(text)));
    // A code without a name comes back as text with its number in it, not as a fixed "Undefined"
    // like the request statuses.
    EXPECT_STREQ("Unknown error -65546", QelDnsServiceErrorToStr(-65546, text, sizeof(text)));
}

TEST_F(QelHostTest, Nat64Prefixes)
{
    struct Case
    {
        std::vector<const char*> answers;
        std::vector<std::string> prefixes;
    } cases[] = {
        {{"64:ff9b::c000:aa", "64:ff9b::c000:ab"}, {"64:ff9b::/96"}},
        {{"2001:db8:c0:0:aa::"}, {"2001:db8::/40"}}, // embedded at 40 bits, byte 8 skipped
        // Embedded at 32 and at 96 bits: only the other well-known address
        // at the same place settles the 32-bit prefix.
        {{"2001:db8:c000:aa::c000:aa", "2001:db8:c000:ab::c000:aa"}, {"2001:db8::c000:aa/32"}},
        {{"2001:db8:c000:aa::c000:aa"}, {}},
        {{"2001:db8::1"}, {}},
    };
    for (const Case& c : cases)
    {
        QelHost answers;
        // A QelHost is filled here through the socket address vector functions, which lets the
        // test hand made-up answers to the search without any lookup.
        QelVector_QelSocketAddressConstructDefault(&answers, QelMallocAllocatorGet());
        for (const char* a : c.answers)
        {
            QelIpAddress ip;
            ASSERT_NE(nullptr, QelIpAddressConstructCStr(&ip, a)) << a;
            QelSocketAddress address;
            QelSocketAddressConstruct(&address, &ip, 0);
            QelVector_QelSocketAddressPushBack(&answers, &address);
        }
        QelVector_QelIpAddressPrefix prefixes;
        QelVector_QelIpAddressPrefixConstructDefault(&prefixes, QelMallocAllocatorGet());
        // The return value must agree with the list: true exactly when at least one prefix is
        // expected.
        EXPECT_EQ(!c.prefixes.empty(), QelHostResolveNat64Prefix(&answers, &prefixes));
        std::vector<std::string> found;
        for (size_t i = 0; i < QelVector_QelIpAddressPrefixSize(&prefixes); ++i)
        {
            const QelIpAddressPrefix* p = QelVector_QelIpAddressPrefixAtConst(&prefixes, i);
            char text[QEL_IPADDRESS_STRING_SIZE];
            QelIpAddressAsStr(QelIpAddressPrefixGetPrefix(p), text, sizeof(text));
            // The prefix text shows the whole stored address, including bytes past the length.
            // That is why the 32-bit case reads 2001:db8::c000:aa/32: the embedded IPv4 bytes are
            // zeroed and the tail stays.
            found.push_back(std::string(text) + "/" +
                            std::to_string(QelIpAddressPrefixGetLength(p)));
        }
        EXPECT_EQ(c.prefixes, found) << c.answers[0];
        QelVector_QelIpAddressPrefixDestruct(&prefixes);
        QelHostDestruct(&answers);
    }
}

// ---------------------------------------------------------------- asynchronous
struct Callbacks
{
    // Guards the fields below, which the callback writes and the test reads, possibly on different
    // threads.
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    // Starts at a value that is no named result, so a status that was never reported cannot pass
    // for one.
    QelHostRequestResultStatus status = -1;
    std::vector<std::string> addresses;

    // The addresses are copied out as text during the call, so the test needs no hold on results
    // afterwards. Notifying while the lock is held keeps a waiter from returning, and its
    // Callbacks from leaving the stack, before notify_all is done.
    static void On(QelHostRequest*, void* userData, QelHostRequestResultStatus status,
                   QelHost* results)
    {
        auto* self = static_cast<Callbacks*>(userData);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->count++;
        self->status = status;
        self->addresses = Texts(results);
        self->changed.notify_all();
    }
    // The predicate looks at count, so a callback that came before the wait is not missed. After
    // five seconds without n callbacks it returns false and the test fails instead of hanging. The
    // count is never reset, so one Callbacks shared by several requests needs a higher n for a
    // later one.
    bool Wait(int n = 1)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return count >= n; });
    }
};

// Ties a started service to a scope. The destructor runs on services that a test has stopped
// itself as well as on one still running, as in the dnsmasq test.
struct Service
{
    QelHostService service;
    Service()
    {
        EXPECT_NE(nullptr, QelHostServiceConstruct(&service, 4, QelMallocAllocatorGet()));
        EXPECT_TRUE(QelHostServiceStart(&service));
    }
    ~Service() { QelHostServiceDestruct(&service); }
};

TEST_F(QelHostTest, FamilyOutcomesCombine)
{
    const char* v4[] = {"192.0.2.5"};
    const char* v6[] = {"2001:db8::5", "2001:db8::6"};
    // A script is keyed by name and family. After those come the error, the addresses and their
    // count, a flag that holds the answer until it is released, and an error for the start of the
    // lookup itself.
    QelDnsServiceVirtualScriptForTesting("mixed.test", AF_INET, QEL_DNS_SERVICE_ERR_NO_SUCH_RECORD,
                                         nullptr, 0, false, 0);
    QelDnsServiceVirtualScriptForTesting("mixed.test", AF_INET6, 0, v6, 2, false, 0);
    QelDnsServiceVirtualScriptForTesting("both.test", AF_INET, 0, v4, 1, false, 0);
    QelDnsServiceVirtualScriptForTesting("both.test", AF_INET6, 0, v6, 1, false, 0);
    QelDnsServiceVirtualScriptForTesting("slow.test", AF_INET6, QEL_DNS_SERVICE_ERR_TIMEOUT,
                                         nullptr, 0, false, 0);
    QelDnsServiceVirtualScriptForTesting("gone.test", AF_INET, QEL_DNS_SERVICE_ERR_NO_SUCH_RECORD,
                                         nullptr, 0, false, 0);
    QelDnsServiceVirtualScriptForTesting("gone.test", AF_INET6, QEL_DNS_SERVICE_ERR_TIMEOUT,
                                         nullptr, 0, false, 0);
    // Family 0 asks for both IPv4 and IPv6. One family with addresses is enough for OK, as
    // mixed.test shows, and a family that has none then leaves no trace in the status. A name
    // without a script is reported as unknown.
    struct Case
    {
        const char* name;
        int32_t family;
        QelHostRequestResultStatus status;
        std::vector<std::string> addresses;
    } cases[] = {
        {"mixed.test", 0, QEL_HOST_REQUEST_RESULT_OK, {"[2001:db8::5]:80", "[2001:db8::6]:80"}},
        {"both.test", 0, QEL_HOST_REQUEST_RESULT_OK, {"192.0.2.5:80", "[2001:db8::5]:80"}},
        {"slow.test", AF_INET6, QEL_HOST_REQUEST_RESULT_SERVER_FAIL, {}},
        {"gone.test", 0, QEL_HOST_REQUEST_RESULT_UNKNOWN_HOST, {}}, // the IPv4 status wins
        {"unscripted.test", AF_INET, QEL_HOST_REQUEST_RESULT_UNKNOWN_HOST, {}},
    };
    Service s;
    for (const Case& c : cases)
    {
        Callbacks callbacks;
        // A non-null start value, so the check for null below proves that creating a request for a
        // name clears the pointer. It is filled only for literals.
        QelHost* immediate = reinterpret_cast<QelHost*>(1);
        QelHostRequest* request = QelHostServiceCreateRequest(
            &s.service, c.name, 80, c.family, Callbacks::On, &callbacks, &immediate);
        ASSERT_NE(nullptr, request);
        EXPECT_EQ(nullptr, immediate);
        ASSERT_TRUE(QelHostRequestInitiate(request));
        ASSERT_TRUE(callbacks.Wait()) << c.name;
        EXPECT_EQ(c.status, callbacks.status) << c.name;
        // The order in which the two families are joined is not part of the test. Sorting puts
        // IPv4 first, since '1' comes before '[' in ASCII, and the table is written in that order.
        auto sorted = callbacks.addresses;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(c.addresses, sorted) << c.name;
        QelHost* results = nullptr;
        // The request keeps the outcome after the callback, and asking for it gives the same
        // status that the callback received.
        EXPECT_EQ(c.status, QelHostRequestGetResults(request, &results));
        EXPECT_EQ(QEL_HOST_REQUEST_STATE_DONE, QelHostRequestGetState(request));
        // Released inside the loop because callbacks, which the request points to, goes away with
        // this iteration.
        QelHostRequestRelease(request);
    }
    EXPECT_TRUE(QelHostServiceStop(&s.service));
    // A count of zero after the stop shows that each lookup begun for the cases was also ended,
    // including those that failed.
    EXPECT_EQ(0u, QelDnsServiceVirtualGetLiveCountForTesting());
}

TEST_F(QelHostTest, LiteralCancelAndInitiateRules)
{
    Service s;
    // Shared by all the requests of this test. Only the last one may call back, which the count of
    // 1 near the end verifies.
    Callbacks callbacks;
    QelHost* immediate = nullptr;
    QelHostRequest* literal = QelHostServiceCreateRequestCStr(
        &s.service, "[2001:db8::9]:5060", Callbacks::On, &callbacks, &immediate);
    ASSERT_NE(nullptr, literal);
    ASSERT_NE(nullptr, immediate);
    EXPECT_EQ(std::vector<std::string>{"[2001:db8::9]:5060"}, Texts(immediate));
    // A literal needs no lookup: its address is handed out through immediate and the request is
    // born done. Initiating it is therefore refused, and no callback follows.
    EXPECT_EQ(QEL_HOST_REQUEST_STATE_DONE, QelHostRequestGetState(literal));
    EXPECT_FALSE(QelHostRequestInitiate(literal));
    QelHostRequestRelease(literal);

    QelHostRequest* idle =
        QelHostRequestCreate("idle.test:1", &s.service, Callbacks::On, &callbacks, &immediate);
    ASSERT_NE(nullptr, idle);
    // Cancelling a request that was never initiated moves it straight to done. From then on a
    // second cancel, an initiate and a change of user data are all refused. The second argument
    // may be null when the caller does not care whether the request had completed.
    EXPECT_TRUE(QelHostRequestCancel(idle, nullptr));
    EXPECT_EQ(QEL_HOST_REQUEST_STATE_DONE, QelHostRequestGetState(idle));
    EXPECT_FALSE(QelHostRequestCancel(idle, nullptr));
    EXPECT_FALSE(QelHostRequestInitiate(idle));
    EXPECT_FALSE(QelHostRequestSetUserData(idle, nullptr));
    QelHostRequestRelease(idle);

    // A lookup that cannot start leaves the request idle and unlisted.
    QelDnsServiceVirtualScriptForTesting("broken.test", AF_INET6, 0, nullptr, 0, false,
                                         QEL_DNS_SERVICE_ERR_BAD_PARAM);
    // Both families are asked for, but only the IPv6 lookup is scripted to fail at its start. The
    // live count of zero below shows that no IPv4 lookup is left behind either.
    QelHostRequest* broken = QelHostServiceCreateRequest(&s.service, "broken.test", 1, 0,
                                                         Callbacks::On, &callbacks, &immediate);
    EXPECT_FALSE(QelHostRequestInitiate(broken));
    EXPECT_EQ(QEL_HOST_REQUEST_STATE_IDLE, QelHostRequestGetState(broken));
    QelHostRequestRelease(broken);
    // The service links its outstanding requests from head, so null means that none is listed.
    EXPECT_EQ(nullptr, s.service.head);
    EXPECT_EQ(0u, QelDnsServiceVirtualGetLiveCountForTesting());

    // Initiating twice: the second call fails, the first lookup still answers.
    const char* v4[] = {"192.0.2.77"};
    // The answer is held so that the lookup is still running at the second initiate. Otherwise it
    // might already be done, and the refusal would prove something else.
    QelDnsServiceVirtualScriptForTesting("twice.test", AF_INET, 0, v4, 1, true, 0);
    QelHostRequest* twice = QelHostServiceCreateRequest(&s.service, "twice.test", 7, AF_INET,
                                                        Callbacks::On, &callbacks, &immediate);
    ASSERT_TRUE(QelHostRequestInitiate(twice));
    EXPECT_FALSE(QelHostRequestInitiate(twice));
    EXPECT_NE(nullptr, s.service.head);
    // Lets the held answer go. Until this call the request stays on the service's list, as the
    // check on head shows.
    QelDnsServiceVirtualReleaseForTesting("twice.test", AF_INET);
    ASSERT_TRUE(callbacks.Wait());
    EXPECT_EQ(std::vector<std::string>{"192.0.2.77:7"}, callbacks.addresses);
    QelHostRequestRelease(twice);
    // One callback for the whole test: the literal, the cancelled and the broken request must not
    // have added any.
    EXPECT_EQ(1, callbacks.count);
    EXPECT_TRUE(QelHostServiceStop(&s.service));
    // Stopping works once. A second stop returns false and leaves the list empty.
    EXPECT_FALSE(QelHostServiceStop(&s.service));
    EXPECT_EQ(nullptr, s.service.head);
}

TEST_F(QelHostTest, StopCancelsAndDrainsOutstandingRequests)
{
    // Both families are held and never released, so the requests can end only by being cancelled.
    QelDnsServiceVirtualScriptForTesting("held.test", AF_INET, 0, nullptr, 0, true, 0);
    QelDnsServiceVirtualScriptForTesting("held.test", AF_INET6, 0, nullptr, 0, true, 0);
    Service s;
    Callbacks callbacks;
    std::vector<QelHostRequest*> requests;
    for (int i = 0; i < 5; ++i)
    {
        QelHost* immediate = nullptr;
        requests.push_back(QelHostServiceCreateRequest(&s.service, "held.test", 1, 0, Callbacks::On,
                                                       &callbacks, &immediate));
        ASSERT_TRUE(QelHostRequestInitiate(requests.back()));
    }
    // Five requests with two lookups each, one for IPv4 and one for IPv6, make ten.
    EXPECT_EQ(10u, QelDnsServiceVirtualGetLiveCountForTesting());
    // Stop has to cancel the lookups itself, because waiting for their answers would never end.
    // When it returns, the list is empty, no lookup is alive and no callback has been made.
    EXPECT_TRUE(QelHostServiceStop(&s.service));
    EXPECT_EQ(nullptr, s.service.head);
    EXPECT_EQ(0u, QelDnsServiceVirtualGetLiveCountForTesting());
    EXPECT_EQ(0, callbacks.count);
    // No new work on a stopped service.
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_WARNING});
    QelHost* immediate = nullptr;
    // It is the initiate that a stopped service refuses, with a warning. The request object still
    // has to be released.
    QelHostRequest* late = QelHostServiceCreateRequest(&s.service, "held.test", 1, 0, Callbacks::On,
                                                       &callbacks, &immediate);
    EXPECT_FALSE(QelHostRequestInitiate(late));
    EXPECT_TRUE(log.Contains("host service not started or stopped, no new requests allowed"));
    QelHostRequestRelease(late);
    // Stopping ends the lookups but does not take over the caller's requests. They are released
    // here, before the service is destructed at the end of the scope.
    for (QelHostRequest* r : requests)
        QelHostRequestRelease(r);
}

// Cancel racing with completion: the canceller either wins (no callback,
// already-completed false) or learns that the callback came.
TEST_F(QelHostTest, CancelRacingCompletionDecidesOnce)
{
    // One held script serves all the rounds, and each round releases the answer from a second
    // thread.
    const char* v4[] = {"192.0.2.1"};
    QelDnsServiceVirtualScriptForTesting("race.test", AF_INET, 0, v4, 1, true, 0);
    Service s;
    int callbacksSeen = 0, completedSeen = 0;
    for (int i = 0; i < 300; ++i)
    {
        Callbacks callbacks;
        QelHost* immediate = nullptr;
        QelHostRequest* request = QelHostServiceCreateRequest(
            &s.service, "race.test", 1, AF_INET, Callbacks::On, &callbacks, &immediate);
        ASSERT_TRUE(QelHostRequestInitiate(request));
        std::thread releaser([] { QelDnsServiceVirtualReleaseForTesting("race.test", AF_INET); });
        // Giving up the processor in every third round, 100 of the 300, shifts the timing so that
        // the two sides do not always meet at the same point.
        if (i % 3 == 0)
            std::this_thread::yield();
        bool completed = false;
        // Cancel returns true whichever side wins. The outcome is in completed: true means that
        // the answer came first.
        EXPECT_TRUE(QelHostRequestCancel(request, &completed));
        releaser.join();
        // If the answer won, its callback may still be under way, so it is waited for. If the
        // cancel won, a short sleep gives a wrong callback time to show up before the count is
        // checked.
        if (completed)
            EXPECT_TRUE(callbacks.Wait());
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        {
            std::lock_guard<std::mutex> lock(callbacks.mutex);
            // Exactly one callback when completed, none when cancelled. A callback that came twice
            // would fail here too.
            EXPECT_EQ(completed ? 1 : 0, callbacks.count) << i;
            callbacksSeen += callbacks.count;
        }
        completedSeen += completed;
        QelHostRequestRelease(request);
    }
    EXPECT_TRUE(QelHostServiceStop(&s.service));
    EXPECT_EQ(nullptr, s.service.head);
    EXPECT_EQ(0u, QelDnsServiceVirtualGetLiveCountForTesting());
    // How often the callback won depends on scheduling, so the number goes into the test report
    // and is not asserted.
    RecordProperty("callbacks", callbacksSeen);
}

TEST_F(QelHostTest, DefaultServiceIsSharedAndStartsOnce)
{
    // The default service is shared, so the test neither stops nor destructs it.
    QelHostService* a = QelHostServiceGetDefault();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, QelHostServiceGetDefault());
    // The default service is handed out already started, so starting it again is refused.
    EXPECT_FALSE(QelHostServiceStart(a));
}

// The real resolver: dnsmasq on loopback answers ipv4only.arpa with two
// NAT64 addresses, through a resolv.conf bound over the system's in a
// private mount namespace.
TEST_F(QelHostTest, Nat64PrefixDiscoveredFromDnsmasq)
{
    // When this is false the test leaves before it mounts or starts anything in this process.
    if (!qeltest::InNetworkNamespace())
        return;
    if (qeltest::Shell("command -v dnsmasq").empty())
        GTEST_SKIP() << "dnsmasq is not installed (scripts/packages.sh)";
    // Passing null takes away the scripted operations that SetUp installed, so that lookups go to
    // the real resolver. SetUp puts the scripted ones back for the next test.
    QelDnsServiceSetOpsForTesting(nullptr);
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char dir[] = "/tmp/qel-dns-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string resolv = std::string(dir) + "/resolv.conf";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is mounted. One attempt with a one-second timeout keeps a failing lookup short.
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";
    qeltest::Run("mount --bind " + resolv + " /etc/resolv.conf");
    // The options keep dnsmasq from reading a resolv.conf or a hosts file, so its answers come
    // from the two records given here. Each record has an IPv4 address and the same address
    // embedded after 64:ff9b::/96.
    pid_t dnsmasq = qeltest::Spawn({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                    "--port=53", "--listen-address=127.0.0.1", "--bind-interfaces",
                                    "--user=root", std::string("--pid-file=") + dir + "/pid",
                                    "--host-record=ipv4only.arpa,192.0.0.170,64:ff9b::c000:aa",
                                    "--host-record=ipv4only.arpa,192.0.0.171,64:ff9b::c000:ab"});
    bool ready = false;
    // Polls up to 100 times, 50 ms apart, for about five seconds in all, until a UDP socket is
    // listening on port 53. The -H option drops the header of ss, without which the output would
    // never be empty.
    for (int i = 0; i < 100 && !ready; ++i)
    {
        ready = !qeltest::Shell("ss -Hlun 'sport = :53'").empty();
        if (!ready)
            usleep(50000);
    }
    ASSERT_TRUE(ready);
    {
        // The inner scope destructs the service while dnsmasq is still running, before the server
        // is stopped below.
        Service s;
        Callbacks callbacks;
        QelHost* immediate = nullptr;
        // Asking for IPv6 alone brings back just the two embedded addresses, which is what the
        // prefix search works on.
        QelHostRequest* request = QelHostServiceCreateRequest(
            &s.service, "ipv4only.arpa", 0, AF_INET6, Callbacks::On, &callbacks, &immediate);
        ASSERT_TRUE(QelHostRequestInitiate(request));
        ASSERT_TRUE(callbacks.Wait());
        EXPECT_EQ(QEL_HOST_REQUEST_RESULT_OK, callbacks.status);
        QelHost* results = nullptr;
        QelHostRequestGetResults(request, &results);
        QelVector_QelIpAddressPrefix prefixes;
        QelVector_QelIpAddressPrefixConstructDefault(&prefixes, QelMallocAllocatorGet());
        ASSERT_TRUE(QelHostResolveNat64Prefix(results, &prefixes));
        // Both answers lead to 64:ff9b::/96, and it is listed once, not once for each answer.
        ASSERT_EQ(1u, QelVector_QelIpAddressPrefixSize(&prefixes));
        const QelIpAddressPrefix* p = QelVector_QelIpAddressPrefixAtConst(&prefixes, 0);
        char text[QEL_IPADDRESS_STRING_SIZE];
        QelIpAddressAsStr(QelIpAddressPrefixGetPrefix(p), text, sizeof(text));
        EXPECT_STREQ("64:ff9b::", text);
        EXPECT_EQ(96, QelIpAddressPrefixGetLength(p));
        QelVector_QelIpAddressPrefixDestruct(&prefixes);
        // Released after the last use of results, a pointer that was obtained from the request and
        // is not destructed by the test.
        QelHostRequestRelease(request);

        // The synchronous path reads the same server.
        QelHost host;
        QelHostRequestResultStatus status = -1;
        ASSERT_NE(nullptr, QelHostConstruct(&host, "ipv4only.arpa", 443, AF_INET,
                                            QelMallocAllocatorGet(), &status));
        auto v4 = Texts(&host);
        // The order of the two addresses in the reply is not fixed, so they are sorted before the
        // comparison.
        std::sort(v4.begin(), v4.end());
        EXPECT_EQ((std::vector<std::string>{"192.0.0.170:443", "192.0.0.171:443"}), v4);
        QelHostDestruct(&host);
    }
    qeltest::Stop(dnsmasq);
    // The directory goes last, since dnsmasq keeps its pid file there while it runs.
    qeltest::Shell(std::string("rm -rf ") + dir);
}

} // namespace
