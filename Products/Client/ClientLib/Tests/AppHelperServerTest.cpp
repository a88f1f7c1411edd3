// The local helper server on loopback, driven by the reference clients
// (curl for HTTP, socat for raw TCP and datagrams), over IPv4 and IPv6.
#include "AppHelperServer.h"
#include "AppHelperServerTesting.h"
#include "AppLogic.h"
#include "AppLogicTesting.h"
#include "AppSessionKey.h"
#include "ClientTestSupport.h"
#include "HelperServerTestSupport.h"
#include "Platform/Keychain/QelKeychainTesting.h"
#include "SDK/Qel/AppFramework/QelAppTransport.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"
#include "ZeltoClient.h"
#include "ZeltoClientTesting.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using helper_test::Curl;
using helper_test::Datagram;
using helper_test::SendTcp;

// One event as Record saw it. The payload is a copy, so it can be examined after the server's
// callback has returned.
struct Posted
{
    int32_t event;
    std::vector<uint8_t> bytes;
};

// The final line break comes after the end of the headers, so the length of 0 does not cover it.
// Comparing the whole text therefore needs the raw bytes from SendTcp.
const char k400Plain[] = "HTTP/1.1 400 Bad Request\r\nCache-Control: no-cache\r\nConnection: "
                         "close\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: "
                         "0\r\n\r\n\r\n";

// The exit hook is a plain function without user data, so it cannot reach the fixture and writes
// here instead. It is atomic because the quit thread sets it while the test polls it; -1 means the
// hook has not run.
std::atomic<int> exitStatus{-1};

// A TCP connection to the server's IPv4 loopback port, or -1.
int ConnectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Each test gets its own started server on a free port. Events arrive through Record, possibly on
// a server thread, and are kept in posted_ under mutex_; tests read them through Events() or
// LastSignIn().
class HelperServerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The directory has to be set before the client is initialised below, so that state kept
        // under XDG_STATE_HOME goes to this test's temporary directory.
        setenv("XDG_STATE_HOME", dir_.Path().c_str(), 1);
        // The virtual keychain is emptied before it is installed, so entries from an earlier test
        // do not carry over.
        QelKeychainVirtualReset();
        QelKeychainInitialize(&kQelKeychainVirtualOps);
        ASSERT_TRUE(QelOsInitialize());
        logParams_ = {nullptr, 0, dir_.Path().c_str(), "HelperTest_", nullptr};
        ASSERT_TRUE(ZeltoClientInitialize(nullptr, nullptr, &logParams_));
        // The transports exist once the client is initialised, and the server cannot start without
        // them. Checking here separates a broken setup from a failure of the start itself.
        ASSERT_NE(nullptr, QelAppParticipantGetTcpTransport());
        ASSERT_NE(nullptr, AppLogicConstructRecordForTesting(&logic_, nullptr, nullptr,
                                                             QelMallocAllocatorGet()));
        port_ = helper_test::FreePort();
        ASSERT_NE(0, port_);
        AppHelperServerParams params{};
        std::strcpy(params.endpointId, "EID-1234");
        params.port = port_;
        // The fixture is passed as the context, which is what Record casts it back to.
        ASSERT_EQ(&server_, AppHelperServerConstruct(&server_, &params, Record, this,
                                                     QelMallocAllocatorGet()));
        int32_t error = -1;
        ASSERT_TRUE(AppHelperServerStart(&server_, &error));
        EXPECT_EQ(0, error);
        // The tests below use TCP and datagrams over both address families, so each socket is
        // checked here. A missing one is then named by its index and not by a later request that
        // gets no answer.
        for (int i = 0; i < APP_HELPER_SERVER_SOCKETS; ++i)
            EXPECT_TRUE(server_.bound[i]) << i;
        exitStatus = -1;
    }
    void TearDown() override
    {
        // A quit thread counts its delay on the manual clock: after a test
        // that failed before it moved the clock on, it would wait for ever.
        // Moved well past the delay, the thread ends and its join returns.
        if (QelTimeIsManualMonotonicTimeForTesting())
            QelTimeAdvanceManualMonotonicTimeForTesting(60LL * 1000000000LL);
        // The order matters. The quit thread is joined before the exit hook is removed, because a
        // thread that ran out its delay without the hook would end the test process. The manual
        // clock is cleared after the join since the thread counts on it, and the logic record goes
        // after the server that may have it as its context.
        AppHelperServerStop(&server_);
        AppHelperServerDestruct(&server_);
        AppHelperServerJoinQuitThreadForTesting();
        AppHelperServerSetExitForTesting(nullptr);
        AppHelperServerClearQuitForTesting();
        AppHelperServerSetClientLinkEnabled(false);
        QelTimeClearManualMonotonicTimeForTesting();
        AppLogicDestructRecordForTesting(&logic_);
        EXPECT_TRUE(ZeltoClientUninitialize());
        QelOsUninitialize();
        QelKeychainInitialize(nullptr);
    }

    // The server's context is the logic it reports to.
    static void Record(int32_t event, const void* data, uint32_t size, void* self)
    {
        // The context has to be the fixture. A server constructed with another context may be sent
        // only requests that post no event.
        auto* test = static_cast<HelperServerTest*>(self);
        std::lock_guard<std::mutex> lock(test->mutex_);
        const auto* bytes = static_cast<const uint8_t*>(data);
        // An event without payload, such as quit, has size 0 and is stored with an empty vector.
        test->posted_.push_back({event, std::vector<uint8_t>(bytes, bytes + size)});
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.clear();
    }
    // Returns a copy made under the lock, so the caller can loop over it while the server goes on
    // posting.
    std::vector<Posted> Events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return posted_;
    }
    // Runs a request through the protocol without the network.
    std::string Direct(const std::string& request)
    {
        std::string out;
        // The lambda captures nothing, so that it converts to a plain function pointer, and
        // reaches the string through the user argument. It appends, so an answer written in
        // several pieces is joined. Tests read Events() right after Direct, which relies on events
        // being posted before this call returns.
        AppHelperServerProcessRequestForTesting(
            &server_, reinterpret_cast<const uint8_t*>(request.data()), request.size(),
            [](const void* data, size_t length, void* user)
            { static_cast<std::string*>(user)->append(static_cast<const char*>(data), length); },
            &out);
        return out;
    }
    // Each match overwrites the one before, so the newest sign-in is returned, or an all-zero
    // record if there is none. The size check keeps the copy from reading past a shorter payload.
    ZeltoClientInEventSignIn_ LastSignIn()
    {
        ZeltoClientInEventSignIn_ record{};
        for (const Posted& p : Events())
            if (p.event == APP_HELPEREVENT_SIGNIN && p.bytes.size() == sizeof record)
                std::memcpy(&record, p.bytes.data(), sizeof record);
        return record;
    }
    std::string Version()
    {
        char version[64];
        ZeltoClientGetVersion(version, sizeof version);
        return version;
    }

    client_test::TempDir dir_;
    ZeltoClientLogParams_ logParams_{};
    AppLogic logic_;
    AppHelperServer server_{};
    uint16_t port_ = 0;
    // Guards posted_, which Record fills while the test's thread reads or clears it.
    std::mutex mutex_;
    std::vector<Posted> posted_;
};

TEST_F(HelperServerTest, RetrieveAnswersOverBothFamilies)
{
    for (bool ipv6 : {false, true})
    {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        // The whole answer is compared, headers included. The length of 12 is "eid=" with 4
        // characters and "EID-1234" with 8.
        const std::string answer = Curl(port_, "/?retrieve=eid", ipv6);
        EXPECT_EQ(
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: close\r\nContent-Type: "
            "text/plain; charset=UTF-8\r\nContent-Length: 12\r\n\r\neid=EID-1234",
            answer);
    }
    // The keyword's letter case does not matter.
    EXPECT_NE(std::string::npos, Curl(port_, "/?RETRIEVE=EID").find("eid=EID-1234"));
    // Retrieving a value is a pure question and must not reach the application as an event.
    EXPECT_TRUE(Events().empty());
}

TEST_F(HelperServerTest, EndpointStateFollowsTheManagerAndTheCall)
{
    // The server answers with the state of the logic it was given.
    AppHelperServerStop(&server_);
    AppHelperServerParams params{};
    std::strcpy(params.endpointId, "EID-1234");
    params.port = port_;
    // The server is not started again, because Direct needs no sockets. With logic_ as the
    // context, Record must not be called in this test, so only "retrieve" requests are sent.
    AppHelperServerConstruct(&server_, &params, Record, &logic_, QelMallocAllocatorGet());
    // Manager status 0, 1 and 2 map to inactive, registered and bound while no call is up. A
    // joined call turns bound into busy, and 7 stands for a value outside the known ones, which
    // must give the unknown text.
    struct Row
    {
        int32_t manager;
        int32_t state;
        const char* text;
    } rows[] = {{0, APP_STATE_IDLE, "VE_STATUS_INACTIVE"},
                {1, APP_STATE_IDLE, "VE_STATUS_REGISTERED"},
                {2, APP_STATE_IDLE, "VE_STATUS_BOUND"},
                {2, APP_STATE_JOINED, "VE_STATUS_BUSY"},
                {7, APP_STATE_IDLE, "VE_STATUS_UNKNOWN"}};
    for (const Row& row : rows)
    {
        // The fields can be written without a lock because Direct reads them on this same thread.
        logic_.managerSubscriptionStatus = row.manager;
        logic_.state = row.state;
        // This request carries no key and is answered all the same, unlike "userid" and
        // "portaladdr" in the next test.
        EXPECT_NE(std::string::npos,
                  Direct("GET /?retrieve=epstatus HTTP/1.1\r\n\r\n")
                      .find(std::string("userId=,portalAddr=,vepState=") + row.text))
            << row.text;
    }
}

TEST_F(HelperServerTest, SessionKeyGuardsThePrivateAnswers)
{
    // This answer ends right after its headers, without the extra empty line that k400Plain has.
    const std::string forbidden =
        "HTTP/1.1 403 Forbidden\r\nCache-Control: no-cache\r\nConnection: "
        "close\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: "
        "0\r\n\r\n";
    const std::string zeros = "SecureID: 000000000000000000000000000000000000";
    // No key generated yet in this process: nothing validates.
    if (AppSessionKeyGetCurrentKey()[0] == '\0')
    {
        // The same 403 is expected with and without a header, so the answer does not reveal which
        // of the two was wrong.
        EXPECT_EQ(forbidden, Curl(port_, "/?retrieve=userid"));
        EXPECT_EQ(forbidden, Curl(port_, "/?retrieve=userid", false, zeros));
    }
    // The key belongs to the process and not to the fixture, so an earlier test may have made one
    // already. The steps from here on hold in either case.
    ASSERT_TRUE(AppSessionKeyGenerateKey());
    const std::string key = AppSessionKeyGetCurrentKey();
    ASSERT_EQ(36u, key.size());
    EXPECT_EQ(forbidden, Curl(port_, "/?retrieve=userid"));
    EXPECT_EQ(forbidden, Curl(port_, "/?retrieve=userid", false, zeros));
    // The key is accepted bare and in braces.
    for (const std::string& header : {"SecureID: " + key, "SecureID: {" + key + "}"})
    {
        SCOPED_TRACE(header);
        // Searching for the blank line together with the name pins the value to the start of the
        // body.
        EXPECT_NE(std::string::npos,
                  Curl(port_, "/?retrieve=userid", false, header).find("\r\n\r\nuserId="));
        EXPECT_NE(std::string::npos,
                  Curl(port_, "/?retrieve=portaladdr", true, header).find("\r\n\r\nportalAddr="));
    }
    // Refused values and a missing value: the 400 answer in a block of 2048.
    for (const char* query : {"pak", "sak", "nonsense"})
    {
        // The valid key is sent along, so the refusal is due to the value asked for and not to a
        // missing key.
        const std::string raw = SendTcp(port_, "GET /?retrieve=" + std::string(query) +
                                                   " HTTP/1.1\r\nSecureID: " + key + "\r\n\r\n");
        ASSERT_EQ(2048u, raw.size()) << query;
        // Only the start of the block is compared; "sizeof - 1" leaves out the terminator of the
        // literal.
        EXPECT_EQ(0, raw.compare(0, sizeof k400Plain - 1, k400Plain)) << query;
    }
    EXPECT_EQ(2048u, Direct("GET /?retrieve HTTP/1.1\r\n\r\n").size());
    EXPECT_TRUE(Events().empty());
}

TEST_F(HelperServerTest, RedirectAndSignIn)
{
    const std::string location =
        "Location: http://portal.example/join?id=EID-1234&version=" + Version() +
        "&clientType=M\r\n\r\n";
    std::string answer = Curl(port_, "/?url=http%3A%2F%2Fportal.example%2Fjoin");
    EXPECT_EQ(0u, answer.find("HTTP/1.1 302 Found\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find(location)) << answer;
    // A URL alone is only a redirect; a sign-in event needs the account values that the next
    // request adds.
    EXPECT_TRUE(Events().empty());

    answer = Curl(port_,
                  "/?url=http%3A%2F%2Fportal.example%2Fjoin&un=alice&pak=k%3Dv&vm=mgr%40vm.example"
                  "&transport=TLS&guest=yes&loctag=L1&portal=https%3A%2F%2Fportal.example",
                  true);
    EXPECT_NE(std::string::npos, answer.find(location)) << answer;
    // The events are read as soon as the answer has arrived, so the server has to post the sign-in
    // before it finishes the connection.
    std::vector<Posted> events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(APP_HELPEREVENT_SIGNIN, events[0].event);
    EXPECT_EQ(sizeof(ZeltoClientInEventSignIn_), events[0].bytes.size());
    ZeltoClientInEventSignIn_ s = LastSignIn();
    EXPECT_STREQ("alice", s.userName);
    EXPECT_STREQ("k=v", s.portalAccessKey); // read with "=" kept
    EXPECT_STREQ("mgr", s.vmIdentity);
    EXPECT_STREQ("vm.example", s.serverAddress);
    EXPECT_STREQ("17992", s.serverPort);
    EXPECT_STREQ("https://portal.example", s.portalAddress);
    EXPECT_STREQ("L1", s.locationTag);
    // "transport=TLS" sets ravoSecured and "guest=yes" sets guestLogin.
    EXPECT_EQ(1u, s.ravoSecured);
    EXPECT_EQ(1, s.guestLogin);

    // A bracketed IPv6 manager with its port.
    Direct("GET /?url=http://p&un=u&pak=k&vm=id@[2001:db8::1]:5061 HTTP/1.1\r\n\r\n");
    s = LastSignIn();
    // The colons inside the brackets belong to the address; only the one after the closing bracket
    // starts the port. The brackets stay in the address.
    EXPECT_STREQ("[2001:db8::1]", s.serverAddress);
    EXPECT_STREQ("5061", s.serverPort);

    // A URL that would add header lines gets the 400 answer and no event.
    Clear();
    // "%0d%0a" decodes to a line break, which would end the Location line and let the rest of the
    // URL pass as a header. The request also holds complete sign-in values, so the missing event
    // shows that the URL is checked before anything is posted.
    EXPECT_EQ(k400Plain,
              SendTcp(port_, "GET /?un=u&pak=k&vm=i%40h&url=http%3A%2F%2Fa%0d%0aSet-Cookie%3A%20x "
                             "HTTP/1.1\r\n\r\n"));
    // A line feed alone is refused as well.
    EXPECT_EQ(k400Plain,
              SendTcp(port_, "GET /?url=http%3A%2F%2Fa%0aX%3A%20y HTTP/1.1\r\n\r\n", true));
    // Without any key: the 400 answer with its extra empty line (which curl
    // does not show after a length of 0).
    EXPECT_EQ(k400Plain, SendTcp(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(std::string::npos, Curl(port_, "/").find("HTTP/1.1 400 Bad Request"));
    EXPECT_TRUE(Events().empty());
}

TEST_F(HelperServerTest, RequestsThatGetNoAnswer)
{
    // Not a GET, no HTTP/1.1, a broken percent escape.
    EXPECT_EQ("", SendTcp(port_, "POST /?retrieve=eid HTTP/1.1\r\n\r\n"));
    EXPECT_EQ("", SendTcp(port_, "GET /?retrieve=eid HTTP/1.0\r\n\r\n"));
    EXPECT_EQ("", SendTcp(port_, "GET /?retrieve=%zzeid HTTP/1.1\r\n\r\n"));
    // The percent sign is the last character of the query, so the two digits of an escape are
    // missing.
    EXPECT_EQ("", Direct("GET /?retrieve=eid% HTTP/1.1\r\n\r\n"));
    // The version is there but nothing comes before it, neither a method nor a query.
    EXPECT_EQ("", Direct(" HTTP/1.1\r\n\r\n"));
    // Only the first 1023 bytes count: a version beyond them is not seen,
    // a long header after a complete request line does not matter.
    const std::string filler(2000 - 30, 'a');
    // The text before the filler has 21 characters and the filler 1970, so " HTTP/1.1" starts at
    // offset 1991, beyond the part that is looked at.
    EXPECT_EQ("", Direct("GET /?retrieve=eid&x=" + filler + " HTTP/1.1\r\n\r\n"));
    // Here the request line ends after 27 characters, well inside the first 1023. The request has
    // no closing blank line either and is still answered.
    const std::string longRequest = "GET /?retrieve=eid HTTP/1.1\r\nX: " + filler;
    ASSERT_GE(longRequest.size(), 1990u);
    EXPECT_NE(std::string::npos, Direct(longRequest).find("eid=EID-1234"));
    EXPECT_NE(std::string::npos, SendTcp(port_, longRequest).find("eid=EID-1234"));
    // The policy request is answered with the port in a block of 2048.
    const std::string policy = SendTcp(port_, "<policy-file-request/>");
    ASSERT_EQ(2048u, policy.size());
    // strlen finds the end of the text inside the block; from there to byte 2048 only zero bytes
    // may follow.
    EXPECT_EQ(std::string::npos, policy.find_first_not_of('\0', std::strlen(policy.c_str())));
    EXPECT_STREQ(("<cross-domain-policy>  <allow-access-from domain=\"*\" to-ports=\"" +
                  std::to_string(port_) + "\" /></cross-domain-policy>")
                     .c_str(),
                 policy.c_str());
    EXPECT_TRUE(Events().empty());
}

// A page that keeps its connection open after the answer: stopping the
// server destroys the connection (the page reads the end of the stream),
// instead of leaving it open and never freed.
TEST_F(HelperServerTest, StopClosesConnectionsThePageKeptOpen)
{
    // A plain socket is used because this test has to keep its end open after the answer, which it
    // controls only by holding the descriptor itself.
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /?retrieve=eid HTTP/1.1\r\n\r\n";
    ASSERT_EQ(ssize_t(request.size()), send(fd, request.data(), request.size(), 0));
    // Read until the answer is complete (it names the endpoint), with a
    // bound on the wait.
    auto readSome = [&](std::string* out)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return -1;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            out->append(buffer, size_t(n));
        return int(n);
    };
    std::string answer;
    // The answer may arrive in pieces, so reading goes on until the endpoint id is complete.
    while (answer.find("EID-1234") == std::string::npos && readSome(&answer) > 0)
    {
    }
    ASSERT_NE(std::string::npos, answer.find("EID-1234")) << answer;
    AppHelperServerStop(&server_);
    std::string rest;
    int n = 0;
    // Skips whatever was left of the answer. An orderly close ends the loop with 0, while a
    // connection still open ends it with -1 after the 5 seconds.
    while ((n = readSome(&rest)) > 0)
    {
    }
    EXPECT_EQ(0, n) << "the connection stayed open after the stop";
    close(fd);
}

// The page closes its connections while the server stops: a close handled
// on the transport's thread must not destroy its connection on a socket the
// stop has already destroyed. Rounds of answered requests closed at once,
// then the stop, make the two meet.
TEST_F(HelperServerTest, StopWhileThePageClosesItsConnections)
{
    const std::string request = "GET /?retrieve=eid HTTP/1.1\r\n\r\n";
    // The meeting of close and stop depends on timing, so a single round would seldom show it.
    for (int round = 0; round < 40; ++round)
    {
        SCOPED_TRACE(round);
        std::vector<int> fds;
        for (int i = 0; i < 4; ++i)
        {
            const int fd = ConnectLoopback(port_);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ssize_t(request.size()), send(fd, request.data(), request.size(), 0));
            fds.push_back(fd);
        }
        // Each answer read, so the server has accepted every connection.
        for (int fd : fds)
        {
            std::string answer;
            char buffer[4096];
            while (answer.find("EID-1234") == std::string::npos)
            {
                pollfd p{fd, POLLIN, 0};
                ASSERT_EQ(1, poll(&p, 1, 5000));
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                ASSERT_GT(n, 0);
                answer.append(buffer, size_t(n));
            }
        }
        // The closes follow each other without a pause, so several can be waiting on the
        // transport's thread when the stop begins.
        for (int fd : fds)
            close(fd);
        // Even rounds stop at once; odd rounds wait between 0 and 300 microseconds, for example 50
        // in round 1, 0 in round 7 and 300 in round 13. The stop thus meets the closes at
        // different stages.
        if (round % 2)
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
        AppHelperServerStop(&server_);
        int32_t error = -1;
        // Starting again on the same port gives the next round its server and shows that the stop
        // released the sockets. The last round leaves a running server for TearDown.
        ASSERT_TRUE(AppHelperServerStart(&server_, &error));
        EXPECT_EQ(0, error);
    }
}

TEST_F(HelperServerTest, ProxyListsAndKeyShifts)
{
    struct Row
    {
        const char* query;
        int32_t type;
        int32_t count;
        const char* address[2];
        const char* port[2];
    } rows[] = {
        {"reverseproxy=https://rp.example:8443,host2",
         2,
         2,
         {"https://rp.example", "host2"},
         {"8443", "443"}},
        {"reverseproxy=HTTP://rp.example,myhttps.example.net:444",
         2,
         2,
         {"HTTP://rp.example", "myhttps.example.net"},
         {"443", "444"}},
        {"proxy=p1.example:8080,p2.example", 1, 2, {"p1.example", "p2.example"}, {"8080", "443"}},
        // Both lists: the later value, handled as Zelto proxies.
        {"reverseproxy=r.example&proxy=z.example:99", 1, 1, {"z.example", ""}, {"99", ""}},
        {"proxy=z.example&reverseproxy=r.example:8443", 1, 1, {"r.example", ""}, {"8443", ""}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.query);
        Clear();
        // The URL, user name, key and manager are there because proxies are reported only as part
        // of a sign-in event.
        Direct(std::string("GET /?url=http://p&un=u&pak=k&vm=i@h&") + row.query +
               " HTTP/1.1\r\n\r\n");
        ASSERT_EQ(1u, Events().size());
        const ZeltoClientInEventSignIn_ s = LastSignIn();
        EXPECT_EQ(row.type, s.proxyType);
        EXPECT_EQ(row.count, s.numberProxies);
        for (int i = 0; i < row.count; ++i)
        {
            // The type selects which pair of arrays was filled.
            const char* address = row.type == 2 ? s.reverseProxyAddress[i] : s.zeltoProxyAddress[i];
            const char* port = row.type == 2 ? s.reverseProxyPort[i] : s.zeltoProxyPort[i];
            EXPECT_STREQ(row.address[i], address);
            EXPECT_STREQ(row.port[i], port);
        }
    }
    // At most seven entries.
    Clear();
    // Nine entries are sent. The surplus two are dropped and the sign-in is still posted.
    Direct("GET /?url=http://p&un=u&pak=k&vm=i@h&proxy=a,b,c,d,e,f,g,h,i HTTP/1.1\r\n\r\n");
    EXPECT_EQ(7, LastSignIn().numberProxies);

    // An unknown key is skipped alone: its value is read as the next key.
    EXPECT_NE(std::string::npos, Direct("GET /?zz=url&http://target.example HTTP/1.1\r\n\r\n")
                                     .find("Location: http://target.example?id="));
    // Decoded separators separate.
    EXPECT_NE(std::string::npos,
              Direct("GET /?a%3Durl%26http://t2 HTTP/1.1\r\n\r\n").find("Location: http://t2?id="));
}

TEST_F(HelperServerTest, GuestLinkQuestion)
{
    std::string answer = Curl(port_, "/?canhandleguestlink&portal=https%3A%2F%2Fp&key=K%3D1");
    EXPECT_NE(std::string::npos, answer.find("\r\n\r\ncanhandleguestlink=no")) << answer;
    EXPECT_TRUE(Events().empty());
    // This switch is not part of the server object, so it takes effect on the running server, and
    // TearDown has to turn it off for the tests that follow.
    AppHelperServerSetClientLinkEnabled(true);
    answer =
        Curl(port_, "/?canhandleguestlink&portal=https%3A%2F%2Fp&key=K%3D1&url=http%3A%2F%2Fu");
    EXPECT_NE(std::string::npos, answer.find("\r\n\r\ncanhandleguestlink=yes")) << answer;
    // The request also holds a URL, which alone would cause a redirect. The guest link question
    // takes precedence.
    EXPECT_EQ(std::string::npos, answer.find("302")) << answer;
    std::vector<Posted> events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(APP_HELPEREVENT_CLIENT_LINK, events[0].event);
    // The size has to match before the payload is copied into the struct below.
    ASSERT_EQ(sizeof(AppHelperClientLink_), events[0].bytes.size());
    AppHelperClientLink_ link;
    std::memcpy(&link, events[0].bytes.data(), sizeof link);
    EXPECT_EQ(0, link.reserved);
    EXPECT_STREQ("https://p", link.portalAddress);
    EXPECT_STREQ("K=1", link.key);
    // Without "portal" the URL is the portal.
    Direct("GET /?canhandleguestlink&url=http://u2 HTTP/1.1\r\n\r\n");
    // The temporary list returned by Events() lives until the end of this statement, so its bytes
    // can be copied from directly but not kept by pointer.
    std::memcpy(&link, Events().back().bytes.data(), sizeof link);
    EXPECT_STREQ("http://u2", link.portalAddress);
}

TEST_F(HelperServerTest, DatagramsAndQuit)
{
    for (bool ipv6 : {false, true})
    {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        EXPECT_EQ("ACK", Datagram(port_, "ping", ipv6));
        // The text has to match exactly: neither capitals nor a trailing space are accepted for
        // "ping".
        EXPECT_EQ("NAK", Datagram(port_, "PING", ipv6));
        EXPECT_EQ("NAK", Datagram(port_, "ping ", ipv6));
        EXPECT_EQ("NAK", Datagram(port_, "qel://host", ipv6));
        // A qel address with a parameter is not enough; only the quit parameter makes it a
        // command.
        EXPECT_EQ("NAK", Datagram(port_, "qel://host/?stay=1", ipv6));
    }
    EXPECT_TRUE(Events().empty());

    // The quit thread ends the process 30 s after the command unless the
    // application went first; the manual clock stands in for the wait.
    QelTimeSetManualMonotonicTimeForTesting(QelTimeGetCurrentMonotonicTime());
    // Without this hook the quit thread would end the test process itself.
    AppHelperServerSetExitForTesting([](int status) { exitStatus = status; });
    // The command is recognised in any letter case and needs no value. The clock was frozen before
    // it was sent, so the delay starts at a known time.
    EXPECT_EQ("ACK", Datagram(port_, "qel://helper/?Quit"));
    std::vector<Posted> events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(APP_HELPEREVENT_QUIT, events[0].event);
    EXPECT_TRUE(events[0].bytes.empty());
    // Everything later is ignored.
    EXPECT_EQ("", Datagram(port_, "ping"));
    // A server that is quitting leaves both TCP requests and datagrams without an answer.
    EXPECT_EQ("", SendTcp(port_, "GET /?retrieve=eid HTTP/1.1\r\n\r\n"));
    // One second short of the delay. The short real sleep gives the quit thread time to run, so
    // that an exit that came too early would be seen.
    QelTimeAdvanceManualMonotonicTimeForTesting(29LL * 1000000000LL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(-1, exitStatus.load());
    // Together with the 29 seconds this reaches exactly 30.
    QelTimeAdvanceManualMonotonicTimeForTesting(1LL * 1000000000LL);
    // The thread needs real time to notice the new clock value, so the status is polled for up to
    // 100 times 20 ms, or 2 seconds.
    for (int i = 0; i < 100 && exitStatus == -1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(3, exitStatus.load());
    // The thread is joined before the server starts again, so nothing left from the first quit
    // runs alongside the new start.
    AppHelperServerJoinQuitThreadForTesting();
    // A new start listens again.
    AppHelperServerStop(&server_);
    int32_t error = -1;
    ASSERT_TRUE(AppHelperServerStart(&server_, &error));
    EXPECT_EQ("ACK", Datagram(port_, "ping"));
}

// This test does without the fixture because SetUp initialises the client, and with it the
// transports whose absence is tested here.
TEST(HelperServerStartTest, WithoutTransportsOrPortTheStartFails)
{
    // No framework transports in this process: error 1.
    ASSERT_TRUE(QelOsInitialize());
    // The precondition of the test: if something had already created the transports in this
    // process, the start below would not fail for the expected reason.
    ASSERT_EQ(nullptr, QelAppParticipantGetTcpTransport());
    AppHelperServer server;
    AppHelperServerParams params{};
    params.port = 1;
    AppHelperServerConstruct(&server, &params, nullptr, nullptr, QelMallocAllocatorGet());
    int32_t error = -1;
    EXPECT_FALSE(AppHelperServerStart(&server, &error));
    EXPECT_EQ(APP_HELPER_SERVER_ERROR_NO_TRANSPORTS, error);
    AppHelperServerDestruct(&server);
    // A construction made to fail.
    AppHelperServerFailConstructForTesting(1);
    // The hook makes one construction fail, which returns null. The next call on the same storage
    // succeeds, so the hook has used itself up.
    EXPECT_EQ(nullptr, AppHelperServerConstruct(&server, &params, nullptr, nullptr,
                                                QelMallocAllocatorGet()));
    EXPECT_EQ(&server, AppHelperServerConstruct(&server, &params, nullptr, nullptr,
                                                QelMallocAllocatorGet()));
    QelOsUninitialize();
}

TEST_F(HelperServerTest, QuitWithoutHandlerOnlyAcknowledges)
{
    AppHelperServerStop(&server_);
    AppHelperServerParams params{};
    params.port = port_;
    // The null callback means nobody can be told about the quit, which is the case under test.
    AppHelperServerConstruct(&server_, &params, nullptr, nullptr, QelMallocAllocatorGet());
    int32_t error = -1;
    ASSERT_TRUE(AppHelperServerStart(&server_, &error));
    // The command is acknowledged, yet the server does not begin to quit. In the test with a
    // handler the ping after the command gets no answer; here it still does.
    EXPECT_EQ("ACK", Datagram(port_, "qel://h/?quit=1"));
    EXPECT_EQ("ACK", Datagram(port_, "ping")); // not quitting
}

} // namespace
