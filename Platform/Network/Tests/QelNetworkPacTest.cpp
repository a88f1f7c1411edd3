// Proxy auto-configuration: FindProxyForURL answers checked against
// pacparser (python3-pacparser) for a table of scripts and destinations,
// the answer parser, the bounds on fetching and running a script, and the
// system's proxy choice from the settings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "QelNetwork.h"
#include "QelNetworkTesting.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"
#include "Tests/Peers/Portal/PortalPeer.h"

namespace
{

// Tests PAC handling and proxy choice at three levels: the evaluator and the answer parser called
// directly, the public calls over the virtual back end, and the same calls over the Linux back end
// with a local HTTP peer. The global environment starts the Os layer before the first test and
// stops it after the last, so a test only has to start the network layer, if it needs it. The back
// end, the PAC limits, the scripted answers and the environment variables are process-wide, so the
// tests that change them reset them at their end.
struct Runtime : testing::Environment
{
    void SetUp() override { ASSERT_TRUE(QelOsInitialize()); }
    void TearDown() override { QelOsUninitialize(); }
};
// Registration happens while globals are initialised, before the tests run, so no main function is
// needed here. GoogleTest owns and deletes the object, so it must not be deleted through this
// pointer.
testing::Environment* const g_runtime = testing::AddGlobalTestEnvironment(new Runtime);

// The answer text is returned whatever the status, which relies on the evaluator terminating the
// buffer on failure too. The tests use this to check that a failed evaluation leaves an empty
// answer.
std::string Evaluate(const std::string& script, const std::string& url, int32_t* status,
                     const QelNetworkPacLimits& limits = kQelNetworkPacDefaultLimits)
{
    char answer[1024];
    *status = QelNetworkEvaluatePacScript(script.data(), script.size(), url.c_str(), &limits,
                                          answer, sizeof answer);
    return answer;
}

// Gives what the command wrote to standard output, or an empty text if it could not be started.
// The exit status is dropped, so a caller can notice a failing command only by its output.
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The scripts of the comparison: each exercises the PAC functions on the
// destinations below.
const char* const kScripts[] = {
    R"(function FindProxyForURL(url, host) {
         if (isPlainHostName(host) || dnsDomainIs(host, ".intranet.example"))
             return "DIRECT";
         if (shExpMatch(url, "https://*.portal.example.net/*"))
             return "PROXY squid.example.net:3128; DIRECT";
         if (shExpMatch(host, "?ata.example.*")) return "PROXY data-proxy:8080";
         return "PROXY fallback.example.net:80";
       })",
    R"(function FindProxyForURL(url, host) {
         if (isInNet(host, "10.0.0.0", "255.0.0.0")) return "DIRECT";
         if (isInNet(host, "192.168.16.0", "255.255.240.0")) return "PROXY lan:3128";
         if (isInNet(host, "127.0.0.1", "255.255.255.255")) return "PROXY loop:1";
         return "SOCKS socks.example:1080; PROXY last:8000";
       })",
    R"(function FindProxyForURL(url, host) {
         var levels = dnsDomainLevels(host);
         if (localHostOrDomainIs(host, "www.example.org")) return "PROXY www-proxy:81";
         if (dnsResolve("localhost") == "127.0.0.1" && host == "localhost") return "DIRECT";
         return levels > 2 ? "PROXY deep:" + (8000 + levels) : "PROXY shallow:8000";
       })",
    R"(function FindProxyForURL(url, host) {
         if (url.substring(0, 6) == "https:") return "HTTPS secure.example:443";
         if (isResolvable("localhost") && shExpMatch(host, "*.example.com")) return "PROXY r:1";
         return "";
       })",
};

const char* const kUrls[] = {
    "http://wiki/",
    "http://docs.intranet.example/a",
    "https://zm.portal.example.net/services/",
    "http://data.example.org/x?y=1",
    "http://10.2.3.4:8080/",
    "http://192.168.20.7/",
    "http://192.168.40.7/",
    "http://127.0.0.1/",
    "http://www/",
    "http://www.example.org/",
    "http://localhost:8080/",
    "http://a.b.c.example.com/",
    "https://portal.example.com/",
};

std::string HostOf(const std::string& url)
{
    const size_t start = url.find("://") + 3;
    const std::string rest = url.substr(start, url.find_first_of("/?", start) - start);
    return rest.substr(0, rest.find(':'));
}

// One Python program is built up and run once at the end. It prints a line for each script and
// URL, 4 * 13 = 52 in all, in the same nested order in which our own answers are collected; the
// comparison depends on that order.
TEST(QelNetworkPacTest, AnswersEqualPacparsers)
{
    qeltest::TempFolder dir("qel-pac-");
    std::string python = "import pacparser, sys\npacparser.init()\n";
    std::vector<std::string> ours;
    for (size_t s = 0; s < std::size(kScripts); ++s)
    {
        const std::string path = dir.Write("s" + std::to_string(s) + ".pac", kScripts[s]);
        python += "pacparser.parse_pac_file('" + path + "')\n";
        for (const char* url : kUrls)
        {
            // The URL and host go between single quotes without escaping, so kUrls must not
            // contain a quote or a backslash.
            python +=
                "print(pacparser.find_proxy('" + std::string(url) + "', '" + HostOf(url) + "'))\n";
            int32_t status = -1;
            ours.push_back(Evaluate(kScripts[s], url, &status));
            EXPECT_EQ(QEL_NETWORK_PAC_OK, status) << s << " " << url;
        }
        // Starts pacparser afresh, so that nothing one script defined is left for the next, just
        // as each Evaluate call gets only its own script.
        python += "pacparser.cleanup()\npacparser.init()\n";
    }
    dir.Write("compare.py", python);
    // Error output is merged in, so a missing Python module shows up as text in the failed
    // comparison below.
    const std::string theirs = Shell("/usr/bin/python3 " + dir.Path() + "/compare.py 2>&1");
    std::string joined;
    for (const std::string& answer : ours)
        joined += answer + "\n";
    // print ends each answer with a newline, and so does the joined text; an empty answer is
    // therefore an empty line on both sides.
    EXPECT_EQ(theirs, joined);
}

// Entries are tried from left to right until one can be used. In "SOCKS s:1080; PROXY p:2" the
// SOCKS entry is passed over and sets other, then p with port 2 is taken; in "DIRECT; PROXY a:1"
// the first entry already decides.
TEST(QelNetworkPacTest, AnswerParserTakesTheFirstProxyOrDirect)
{
    struct Case
    {
        const char* answer;
        bool found;
        int32_t type;
        const char* host;
        uint16_t port;
        bool other;
    };
    // Forms worth keeping: keywords in either case, extra blanks, brackets removed from an IPv6
    // host, and port 80 for a PROXY entry without one. The row with four bad entries has two ports
    // above 65535, an empty host and a host with a blank; it finds nothing but sets other, whereas
    // empty entries between semicolons leave other false.
    const Case cases[] = {
        {"PROXY squid.example.net:3128; DIRECT", true, QEL_NETWORK_PROXY_HTTP, "squid.example.net",
         3128, false},
        {"DIRECT; PROXY a:1", true, QEL_NETWORK_PROXY_DIRECT, "", 0, false},
        {"  proxy  lower:81 ;", true, QEL_NETWORK_PROXY_HTTP, "lower", 81, false},
        {"SOCKS s:1080; PROXY p:2", true, QEL_NETWORK_PROXY_HTTP, "p", 2, true},
        {"HTTPS secure:8443", true, QEL_NETWORK_PROXY_HTTPS, "secure", 8443, false},
        {"PROXY [::1]:3128", true, QEL_NETWORK_PROXY_HTTP, "::1", 3128, false},
        {"PROXY noport", true, QEL_NETWORK_PROXY_HTTP, "noport", 80, false},
        {"PROXY h:99999; PROXY h:123456; PROXY :80; PROXY a b:1", false, 0, "", 0, true},
        {"SOCKS5 s:1", false, 0, "", 0, true},
        {"", false, 0, "", 0, false},
        {" ; ;", false, 0, "", 0, false},
    };
    for (const Case& c : cases)
    {
        QelNetworkProxy proxy{};
        bool other = false;
        EXPECT_EQ(c.found, QelNetworkParsePacAnswer(c.answer, &proxy, &other)) << c.answer;
        EXPECT_EQ(c.other, other) << c.answer;
        // Without a find, the type, host and port in the table are only fillers, and what the
        // parser left in proxy is not checked.
        if (c.found)
        {
            EXPECT_EQ(c.type, proxy.type) << c.answer;
            EXPECT_STREQ(c.host, proxy.host) << c.answer;
            EXPECT_EQ(c.port, proxy.port) << c.answer;
        }
    }
}

// A script that loops, one that allocates without end, one that fails and
// one that leaves no FindProxyForURL: each ends within its bounds with its
// own status, and nothing of the interpreter beyond the PAC functions is
// visible.
TEST(QelNetworkPacTest, EvaluationIsBounded)
{
    // Tight limits keep the runaway scripts short: 300 ms of running time and a heap of 4 << 20 =
    // 4194304 bytes.
    QelNetworkPacLimits limits = kQelNetworkPacDefaultLimits;
    limits.evaluateMs = 300;
    limits.maxHeapBytes = 4 << 20;
    struct Case
    {
        const char* script;
        int32_t status;
        const char* answer;
    };
    // The second row loops while the script is being loaded, before FindProxyForURL could be
    // called, so loading has to be under the time limit too. The doubling string starts at one
    // character and would have 4194304 after 22 rounds, which alone fills the heap. A returned
    // number counts as a failed script, since the answer has to be a string.
    const Case cases[] = {
        {"function FindProxyForURL(u, h) { for (;;) {} }", QEL_NETWORK_PAC_TIMED_OUT, ""},
        {"while (true) {} function FindProxyForURL(u, h) { return 'DIRECT'; }",
         QEL_NETWORK_PAC_TIMED_OUT, ""},
        // Past the memory cap within milliseconds, unless a loaded machine
        // lets the clock run out first.
        {"function FindProxyForURL(u, h) { var s = 'x'; for (;;) s = s + s; }",
         QEL_NETWORK_PAC_OUT_OF_MEMORY | QEL_NETWORK_PAC_TIMED_OUT, ""},
        // Built-ins that run long between instructions: bounded by the
        // memory cap or, at their next allocation, by the time limit.
        {"function FindProxyForURL(u, h) { var a = []; for (;;) a.push(new Array(100000).join('x') "
         "+ a.length); }",
         QEL_NETWORK_PAC_OUT_OF_MEMORY | QEL_NETWORK_PAC_TIMED_OUT, ""},
        {"function FindProxyForURL(u, h) { return new Array(1 << 30).join('xy'); }",
         QEL_NETWORK_PAC_OUT_OF_MEMORY | QEL_NETWORK_PAC_TIMED_OUT, ""},
        {"function FindProxyForURL(u, h) { throw new Error('no'); }", QEL_NETWORK_PAC_SCRIPT_FAILED,
         ""},
        {"function FindProxyForURL(u, h) { return 42; }", QEL_NETWORK_PAC_SCRIPT_FAILED, ""},
        {"this is not a script", QEL_NETWORK_PAC_SCRIPT_FAILED, ""},
        {"var x = 1;", QEL_NETWORK_PAC_SCRIPT_FAILED, ""},
        {"function FindProxyForURL(u, h) { return typeof Duktape + ' ' + typeof require + ' ' + "
         "typeof print + ' ' + h; }",
         QEL_NETWORK_PAC_OK, "undefined undefined undefined portal.example.net"},
    };
    for (const Case& c : cases)
    {
        const auto start = std::chrono::steady_clock::now();
        int32_t status = -1;
        const std::string answer =
            Evaluate(c.script, "https://user@portal.example.net:8443/x", &status, limits);
        const auto took = std::chrono::steady_clock::now() - start;
        // The two statuses joined with | are only a marker in the table for "either will do"; the
        // evaluator is expected to return one of them, not the combination. A row for a single
        // status must not have the same value as the marker, or it would take this looser branch.
        if (c.status == (QEL_NETWORK_PAC_OUT_OF_MEMORY | QEL_NETWORK_PAC_TIMED_OUT))
            EXPECT_TRUE(status == QEL_NETWORK_PAC_OUT_OF_MEMORY ||
                        status == QEL_NETWORK_PAC_TIMED_OUT)
                << status << " " << c.script;
        else
            EXPECT_EQ(c.status, status) << c.script;
        EXPECT_EQ(c.answer, answer) << c.script;
        // Five times the 300 ms limit, which leaves room for a loaded machine but still catches a
        // script that is not stopped.
        EXPECT_LT(took, std::chrono::milliseconds(1500)) << c.script;
    }
}

// The engine's own work after the script (the destination pushed for the
// call) may find no memory or no time left: the evaluation fails as the
// script's own allocations would, where an error raised outside a protected
// call recursed through the engine's error handling until the stack ran out.
TEST(QelNetworkPacTest, NoMemoryLeftForTheCallFailsTheEvaluation)
{
    QelNetworkPacLimits limits = kQelNetworkPacDefaultLimits;
    // The heap of 1048576 bytes has room for the short script but not for the URL below, which has
    // more than 2097152 characters. So the script loads, and memory runs out only when the
    // destination is passed to it.
    limits.maxHeapBytes = 1 << 20;
    const std::string url = "https://portal.example.net/" + std::string(2 << 20, 'p');
    int32_t status = -1;
    const std::string answer =
        Evaluate("function FindProxyForURL(u, h) { return 'DIRECT'; }", url, &status, limits);
    EXPECT_EQ(QEL_NETWORK_PAC_OUT_OF_MEMORY, status);
    EXPECT_EQ("", answer);
}

// Runs the public calls against the virtual back end. It is selected before the layer is
// initialised, so the Linux one is not started first, and deselected after the shutdown, so that a
// later test which initialises the layer gets the Linux back end.
class QelNetworkProxyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        QelNetworkUseVirtualBackEndForTesting(true);
        QelNetworkInitialize();
    }
    void TearDown() override
    {
        // The virtual back end's script lives as long as the process, so anything left here would
        // reach the next test. Null makes the settings unreadable rather than empty.
        QelNetworkVirtualSetProxySettings(nullptr);
        QelNetworkVirtualClearPacAnswers();
        QelNetworkVirtualSetEntries(nullptr, 0);
        QelNetworkSetPacLimitsForTesting(nullptr);
        QelNetworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
    }
};

TEST_F(QelNetworkProxyTest, SystemChoiceForADestination)
{
    QelNetworkProxy proxy;
    // Set here although TearDown does the same, because in a fresh process the virtual settings
    // start out readable and empty. Unreadable settings must give false, not a direct connection.
    QelNetworkVirtualSetProxySettings(nullptr);
    EXPECT_FALSE(QelNetworkCopyProxyForUrl("https://zm.example.net/", &proxy));

    QelNetworkProxySettings settings{};
    snprintf(settings.httpsProxy, sizeof settings.httpsProxy, "http://u:p@secure-proxy:3129/");
    snprintf(settings.httpProxy, sizeof settings.httpProxy, "plain-proxy:8080");
    // The blank after the comma must not become part of the second entry. The leading dot makes
    // that entry cover hosts below the domain, such as wiki.intranet.example.
    snprintf(settings.noProxy, sizeof settings.noProxy, "localhost, .intranet.example");
    QelNetworkVirtualSetProxySettings(&settings);
    struct Case
    {
        const char* url;
        int32_t type;
        const char* host;
        uint16_t port;
    };
    // A destination with no proxy setting for its scheme, like the ftp one, is a success with a
    // direct connection, while a text without a host makes the call fail, as checked after the
    // loop.
    const Case cases[] = {
        {"https://zm.example.net/", QEL_NETWORK_PROXY_HTTPS, "secure-proxy", 3129},
        {"http://zm.example.net:80/", QEL_NETWORK_PROXY_HTTP, "plain-proxy", 8080},
        {"https://wiki.intranet.example/", QEL_NETWORK_PROXY_DIRECT, "", 0},
        {"http://localhost/", QEL_NETWORK_PROXY_DIRECT, "", 0},
        {"ftp://files.example.net/", QEL_NETWORK_PROXY_DIRECT, "", 0},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(QelNetworkCopyProxyForUrl(c.url, &proxy)) << c.url;
        EXPECT_EQ(c.type, proxy.type) << c.url;
        EXPECT_STREQ(c.host, proxy.host) << c.url;
        EXPECT_EQ(c.port, proxy.port) << c.url;
    }
    EXPECT_FALSE(QelNetworkCopyProxyForUrl("no host", &proxy));

    // A configured script URL comes first, for every destination.
    snprintf(settings.pacUrl, sizeof settings.pacUrl, "http://wpad.example/proxy.pac");
    // The virtual back end keeps its own copy, so the changed pacUrl counts only once the settings
    // are set again.
    QelNetworkVirtualSetProxySettings(&settings);
    // This destination was direct above because of noProxy, so it shows that the script URL goes
    // before the exceptions as well. No PAC answer is set up in this test: the call only reports
    // where the script is and does not run it.
    ASSERT_TRUE(QelNetworkCopyProxyForUrl("https://wiki.intranet.example/", &proxy));
    EXPECT_EQ(QEL_NETWORK_PROXY_AUTO_CONFIGURATION_URL, proxy.type);
    EXPECT_STREQ("http://wpad.example/proxy.pac", proxy.scriptUrl);
}

TEST_F(QelNetworkProxyTest, VirtualPacTableAndMyIpAddress)
{
    QelNetworkVirtualSetPacAnswer("http://wpad/p.pac", "https://a/", QEL_NETWORK_PAC_OK,
                                  "SOCKS x:1; PROXY p:3128");
    QelNetworkVirtualSetPacAnswer("http://wpad/p.pac", "https://b/", QEL_NETWORK_PAC_TIMED_OUT, "");
    QelNetworkProxy proxy{};
    bool found = false;
    bool other = false;
    EXPECT_EQ(QEL_NETWORK_PAC_OK, QelNetworkProxyForUrlUsingScript(
                                      "http://wpad/p.pac", "https://a/", &proxy, &found, &other));
    EXPECT_TRUE(found);
    EXPECT_TRUE(other);
    EXPECT_STREQ("p", proxy.host);
    EXPECT_EQ(QEL_NETWORK_PAC_TIMED_OUT,
              QelNetworkProxyForUrlUsingScript("http://wpad/p.pac", "https://b/", &proxy, &found,
                                               &other));
    EXPECT_EQ(QEL_NETWORK_PAC_FETCH_FAILED,
              QelNetworkProxyForUrlUsingScript("http://wpad/p.pac", "https://c/", &proxy, &found,
                                               &other));

    // myIpAddress: the first IPv4 address that is not loopback.
    QelNetworkAddressEntry entries[3];
    for (QelNetworkAddressEntry& e : entries)
        QelNetworkAddressEntryConstruct(&e);
    // Each of the first two entries fails one condition, the first by its loopback flag and the
    // second by its family, so only the third can be chosen even though it comes last.
    entries[0].family = AF_INET;
    entries[0].loopbackFlag = true;
    inet_pton(AF_INET, "127.0.0.1", entries[0].address);
    entries[1].family = AF_INET6;
    entries[2].family = AF_INET;
    inet_pton(AF_INET, "198.51.100.23", entries[2].address);
    QelNetworkVirtualSetEntries(entries, 3);
    int32_t status = -1;
    // Evaluate is called directly here but still needs the fixture, since myIpAddress takes its
    // addresses from the selected back end.
    EXPECT_EQ("PROXY 198.51.100.23:1",
              Evaluate("function FindProxyForURL(u, h) { return 'PROXY ' + myIpAddress() + ':1'; }",
                       "http://x/", &status));
    QelNetworkVirtualSetEntries(entries, 2);
    EXPECT_EQ("127.0.0.1", Evaluate("function FindProxyForURL(u, h) { return myIpAddress(); }",
                                    "http://x/", &status));
}

// The Linux back end fetches the script from a file or over HTTP, and a
// server that never answers or a script too big fails the fetch in time.
TEST(QelNetworkLinuxPacTest, ScriptsAreFetchedWithinBounds)
{
    // There is no fixture here, so this relies on the Linux back end being selected, as it is by
    // default and after QelNetworkProxyTest's TearDown.
    ASSERT_TRUE(QelNetworkInitialize());
    const char* script = "function FindProxyForURL(u, h) { return 'PROXY squid.test:3128'; }";
    qeltest::TempFolder dir("qel-pac-fetch-");
    const std::string file = dir.Write("proxy.pac", script);
    qelpeer::PortalPeer peer;
    ASSERT_TRUE(peer.ok());
    peer.ServePac("/proxy.pac", script);
    // Connecting succeeds but no reply follows, so it is the limit on the whole transfer, fetchMs,
    // that has to end this fetch.
    qelpeer::PortalReply silent;
    silent.neverAnswer = true;
    peer.Script("/silent.pac", silent);
    // The 2097152 blanks come before a valid script, so the evaluation would succeed if the size
    // were not checked. The default maxScriptBytes has to stay below this for the row to test the
    // size.
    peer.ServePac("/big.pac", std::string(2 << 20, ' ') + script);
    QelNetworkPacLimits limits = kQelNetworkPacDefaultLimits;
    limits.fetchMs = 500;
    // QelNetworkProxyForUrlUsingScript takes no limits of its own, so they are replaced for the
    // whole layer.
    QelNetworkSetPacLimitsForTesting(&limits);
    struct Case
    {
        std::string url;
        int32_t status;
    };
    const Case cases[] = {
        {"file://" + file, QEL_NETWORK_PAC_OK},
        {peer.BaseUrl() + "/proxy.pac", QEL_NETWORK_PAC_OK},
        {peer.BaseUrl() + "/silent.pac", QEL_NETWORK_PAC_FETCH_FAILED},
        {peer.BaseUrl() + "/big.pac", QEL_NETWORK_PAC_FETCH_FAILED},
        {peer.BaseUrl() + "/missing.pac", QEL_NETWORK_PAC_FETCH_FAILED},
        {"ftp://127.0.0.1/proxy.pac", QEL_NETWORK_PAC_FETCH_FAILED},
    };
    for (const Case& c : cases)
    {
        const auto start = std::chrono::steady_clock::now();
        QelNetworkProxy proxy{};
        bool found = false;
        bool other = false;
        EXPECT_EQ(c.status, QelNetworkProxyForUrlUsingScript(c.url.c_str(), "https://portal/",
                                                             &proxy, &found, &other))
            << c.url;
        // The 500 ms fetch limit plus ample room for evaluation and a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000))
            << c.url;
        if (c.status == QEL_NETWORK_PAC_OK)
        {
            EXPECT_TRUE(found);
            EXPECT_STREQ("squid.test", proxy.host);
            EXPECT_EQ(3128, proxy.port);
        }
    }
    QelNetworkSetPacLimitsForTesting(nullptr);

    // The settings come from the environment.
    setenv("https_proxy", "http://envproxy:3130", 1);
    // The URL is only read back, not fetched, so the file need not exist.
    setenv("QEL_PROXY_PAC_URL", "file:///etc/proxy.pac", 1);
    // Left uninitialised on purpose of the check: the reader has to fill in each field compared
    // below. httpProxy and noProxy are not compared, as they depend on the environment the test is
    // started in.
    QelNetworkProxySettings settings;
    ASSERT_TRUE(QelNetworkReadProxySettings(&settings));
    EXPECT_STREQ("http://envproxy:3130", settings.httpsProxy);
    EXPECT_STREQ("file:///etc/proxy.pac", settings.pacUrl);
    EXPECT_FALSE(settings.autoDiscovery);
    // The variables are removed, not put back to earlier values, so later tests in this process
    // see them unset.
    unsetenv("https_proxy");
    unsetenv("QEL_PROXY_PAC_URL");
    QelNetworkUninitialize();
}

} // namespace
