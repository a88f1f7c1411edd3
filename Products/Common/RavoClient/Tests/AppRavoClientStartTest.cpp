// The start record and the route choice of one registration attempt, with
// the web-proxy discovery stand-in answering per destination.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "AppRavoClientInternal.h"
#include "Products/Common/WpadClient/Tests/AppWpadTestSupport.h"
#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavo.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

// Wraps a test in an initialised client module and an empty discovery script. The script is
// cleared on both sides, so answers that one test registers with WpadScript cannot reach the next
// one.
class StartTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, yet TearDown still runs.
        ASSERT_TRUE(AppRavoClientInitialize());
        qeltest::WpadResetScript();
    }
    void TearDown() override
    {
        qeltest::WpadResetScript();
        AppRavoClientUninitialize();
    }
};

// Owns one start record for the length of a scope. It has to be destroyed with the allocator that
// created it, and by one owner, so the checks take a Record by reference and never by value.
struct Record
{
    explicit Record(const AppRavoClientStartData_& data)
        : r(AppRavoStartRecordCreate(&data, QelMallocAllocatorGet()))
    {
    }
    ~Record() { AppRavoStartRecordDestroy(r, QelMallocAllocatorGet()); }
    AppRavoStartRecord_* operator->() { return r; }
    AppRavoStartRecord_* r;
};

// A null pointer becomes "(none)" while an empty string stays "", so an expectation can tell an
// unset field from a blank one. The length is passed along, so the text does not end at an
// embedded zero byte.
std::string S(const QelString* s)
{
    return s ? std::string(QelStringGetCStr(s), QelStringGetLength(s)) : "(none)";
}

TEST_F(StartTest, CompatibilityModeFromTheManagerVersion)
{
    const std::pair<const char*, uint32_t> cases[] = {
        {nullptr, QELCSRAVO_MODE_1_06},
        {"", QELCSRAVO_MODE_1_06},
        {"2.0.4", QELCSRAVO_MODE_1_05},
        {"ZM 2.0.4.17", QELCSRAVO_MODE_1_05},
        {"v2.0", QELCSRAVO_MODE_1_05},
        {"2.1.0", QELCSRAVO_MODE_1_06},
        {"2.2.3", QELCSRAVO_MODE_1_06},
        {"2.3.0", QELCSRAVO_MODE_CURRENT},
        {"3.0.0", QELCSRAVO_MODE_CURRENT},
        // A version that merely contains "2.0." or "2.2." is not one of them.
        {"12.0.1", QELCSRAVO_MODE_CURRENT},
        {"3.2.0.5", QELCSRAVO_MODE_CURRENT},
        {"3.12.2.1", QELCSRAVO_MODE_CURRENT},
        {"release", QELCSRAVO_MODE_CURRENT},
        {"2", QELCSRAVO_MODE_CURRENT},
    };
    for (const auto& [version, mode] : cases)
    {
        // A null version needs a substitute here, because the trace message cannot be built from a
        // null string.
        SCOPED_TRACE(version ? version : "(null)");
        EXPECT_EQ(AppRavoCompatibilityMode(version), mode);
    }
}

TEST_F(StartTest, ReverseProxySchemeOnlyWhenLeading)
{
    const std::pair<const char*, const char*> cases[] = {
        {"https://rp.example.net", "rp.example.net"},
        {"HTTPS://rp.example.net/zm", "rp.example.net/zm"},
        {"http://rp.example.net", "rp.example.net"},
        {"Http://rp", "rp"},
        {"rp.example.net", "rp.example.net"},
        // Hosts that contain the scheme's letters stay whole.
        {"myhttps.example.net", "myhttps.example.net"},
        {"http.example.net", "http.example.net"},
        {"https", "https"},
        {"http", "http"},
        {"", ""},
    };
    for (const auto& [given, host] : cases)
    {
        SCOPED_TRACE(given);
        EXPECT_EQ(AppRavoReverseProxyHost(given), host);
    }
}

TEST_F(StartTest, RecordFields)
{
    // Declared outside the table because the last case stores their addresses in its start data,
    // so they have to live until the loop has built its records. The final argument comes back as
    // the find flags: 0 for the manager means it does not look, 2 for the proxy means it does.
    AppWpadData_ manager{}, proxy{};
    AppWpadConstruct(&manager, "https://zm.example.net", "http://pac/m.pac", 0);
    AppWpadConstruct(&proxy, "https://relay.example.net", "http://pac/p.pac", 2);
    // Pairs start data with the checks on the record built from it. The data comes from a lambda
    // called on the spot, which lets a case begin with a zeroed structure and set just the fields
    // it is about.
    struct Case
    {
        const char* name;
        AppRavoClientStartData_ data;
        std::function<void(Record&)> check;
    };
    const Case cases[] = {
        {"nothing given",
         []
         {
             AppRavoClientStartData_ d{};
             d.managerAddress = "zm:1";
             return d;
         }(),
         [](Record& r)
         {
             EXPECT_EQ(S(&r->managerAddress), "zm:1");
             EXPECT_EQ(r->zeltoProxyPort, 0);
             EXPECT_EQ(r->reverseProxyPort, 0);
             EXPECT_EQ(r->webProxyPort, 0);
             EXPECT_EQ(S(&r->webProxyCredentials), "");
             // A heartbeat of 0 is replaced by 40; the next case shows that a given 90 passes
             // through unchanged.
             EXPECT_EQ(r->heartbeatTimeout, 40u);
             // Follows from the null manager version, as in the compatibility table above.
             EXPECT_EQ(r->compatibilityMode, QELCSRAVO_MODE_1_06);
             EXPECT_EQ(r->managerFindFlags, 0);
         }},
        {"relay and reverse proxy ports: 0 or none give 443, TLS copied only with the address",
         []
         {
             AppRavoClientStartData_ d{};
             d.zeltoProxyAddress = "relay";
             d.zeltoProxyPort = "0";
             d.zeltoProxyTls = 1;
             // A port and a TLS flag without an address: both must come out as 0 in the record, so
             // a lone port cannot make a reverse proxy look configured.
             d.reverseProxyPort = "8443";
             d.reverseProxyTls = 1;
             d.forceProxy = 1;
             d.heartbeatTimeout = 90;
             return d;
         }(),
         [](Record& r)
         {
             EXPECT_EQ(r->zeltoProxyPort, 443);
             EXPECT_EQ(r->zeltoProxyTls, 1);
             EXPECT_EQ(r->reverseProxyPort, 0); // no reverse proxy address
             EXPECT_EQ(r->reverseProxyTls, 0);
             // Force proxy survives here because a relay address is given. The case with nothing
             // but a web proxy address ends with 0.
             EXPECT_EQ(r->forceProxy, 1);
             EXPECT_EQ(r->heartbeatTimeout, 90u);
         }},
        {"reverse proxy URL: host kept, TLS flag the caller's whatever the scheme",
         []
         {
             AppRavoClientStartData_ d{};
             d.reverseProxyAddress = "https://myhttps.example.net";
             d.reverseProxyPort = "8443";
             return d;
         }(),
         [](Record& r)
         {
             EXPECT_EQ(S(&r->reverseProxyAddress), "myhttps.example.net");
             EXPECT_EQ(r->reverseProxyPort, 8443);
             // The https scheme is cut from the address but does not switch TLS on; the flag stays
             // at the caller's 0.
             EXPECT_EQ(r->reverseProxyTls, 0);
         }},
        {"force proxy needs a proxy address",
         []
         {
             AppRavoClientStartData_ d{};
             d.forceProxy = 1;
             // A web proxy does not count as the proxy that force proxy needs; that takes a relay
             // or a reverse proxy address.
             d.webProxyAddress = "wp";
             return d;
         }(),
         [](Record& r) { EXPECT_EQ(r->forceProxy, 0); }},
        {"web proxy port none: 443 and TLS",
         []
         {
             AppRavoClientStartData_ d{};
             d.webProxyAddress = "wp";
             d.webProxyUser = "u";
             return d;
         }(),
         [](Record& r)
         {
             EXPECT_EQ(r->webProxyPort, 443);
             // The caller left the TLS flag at 0, so the 1 comes from the missing port, which
             // turns into 443.
             EXPECT_EQ(r->webProxyTls, 1);
             // User and password are joined by a colon even when one of them is absent: "u:" here,
             // ":p" in the next case, and an empty string when neither is given.
             EXPECT_EQ(S(&r->webProxyCredentials), "u:");
         }},
        {"web proxy port 3128: TLS the caller's",
         []
         {
             AppRavoClientStartData_ d{};
             d.webProxyAddress = "wp";
             d.webProxyPort = "3128";
             d.webProxyPassword = "p";
             d.webProxyTls = 1;
             return d;
         }(),
         [](Record& r)
         {
             EXPECT_EQ(r->webProxyPort, 3128);
             EXPECT_EQ(r->webProxyTls, 1);
             EXPECT_EQ(S(&r->webProxyCredentials), ":p");
         }},
        {"discovery URLs from the proxy's data when only it looks",
         [&]
         {
             AppRavoClientStartData_ d{};
             d.managerDiscovery = &manager;
             d.proxyDiscovery = &proxy;
             d.managerVersion = "2.0.4";
             return d;
         }(),
         [](Record& r)
         {
             EXPECT_EQ(S(&r->destinationUrl), "https://relay.example.net");
             EXPECT_EQ(S(&r->pacScriptUrl), "http://pac/p.pac");
             EXPECT_EQ(r->managerFindFlags, 0);
             EXPECT_EQ(r->proxyFindFlags, 2);
             EXPECT_EQ(r->compatibilityMode, QELCSRAVO_MODE_1_05);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Record r(c.data);
        // Must be fatal, as the checks dereference the record through operator->.
        ASSERT_NE(r.r, nullptr);
        c.check(r);
    }
}

// The route of one attempt: preferred path x proxy kind x what discovery
// finds, with and without force proxy.
struct Route
{
    int path;        // preferred
    int kind;        // 0 none, 1 relay, 2 reverse proxy
    bool forManager; // discovery finds a web proxy towards the manager
    bool forProxy;   // ... towards the proxy
    bool force;
};

// Choose fills this from the real code and Expected from the restated rule, so the grid can
// compare the two field by field.
struct Outcome
{
    bool ok;
    // 1 is direct, 2 through the relay or reverse proxy, 3 through a web proxy alone, 4 through a
    // web proxy and then the relay or reverse proxy. It stays 0 when no route was chosen.
    int connectionPath;
    std::vector<std::string> debug; // the route's DEBUG lines, in order
    // Which entries the proxy settings fill.
    bool web = false;
    bool relay = false;
    bool reverse = false;
};

// Used both as the key of the scripted answer and as the manager's discovery URL. The two have to
// match or the answer is not found.
constexpr const char* kManagerUrl = "https://zm.example.net";

// Runs the real route choice for one combination. It scripts the discovery answers, builds a
// record, lets AppRavoChooseRoute pick proxy kind and web proxy use, then passes both to
// AppRavoSetUpProxies and checks that the settings fit the connection path returned. It returns a
// value, so only EXPECT macros can be used inside; ASSERT needs a void function.
Outcome Choose(const Route& route)
{
    qeltest::WpadResetScript();
    // The first member tells whether the question succeeds: 1 here, 0 for a failing one. Access
    // kind, proxy host and proxy port follow.
    qeltest::WpadAnswer proxyFound{1, APP_WPAD_ACCESS_PROXY, "wp.example.net", "3128"};
    qeltest::WpadAnswer direct{1, APP_WPAD_ACCESS_DIRECT, "", ""};
    qeltest::WpadScript(kManagerUrl, route.forManager ? proxyFound : direct);
    // The relay and the reverse proxy get the same answer, so forProxy means the same thing
    // whichever kind the route prefers.
    qeltest::WpadScript("relay.example.net", route.forProxy ? proxyFound : direct);
    qeltest::WpadScript("rp.example.net", route.forProxy ? proxyFound : direct);
    AppWpadData_ manager{}, proxy{};
    AppWpadConstruct(&manager, kManagerUrl, "", 1);
    AppWpadConstruct(&proxy, "", "", 1);
    AppRavoClientStartData_ d{};
    d.managerAddress = "zm:1";
    // Both proxies are filled in for each route and proxyKind alone selects between them. This
    // also meets the address condition without which force proxy would be dropped from the record.
    d.zeltoProxyAddress = "relay.example.net";
    d.zeltoProxyPort = "5061";
    d.reverseProxyAddress = "rp.example.net";
    d.reverseProxyPort = "8443";
    // TLS is on for the reverse proxy and off for the relay, so a mix-up of the two shows in the
    // settings and in the logged "TLS for" values.
    d.reverseProxyTls = 1;
    d.managerDiscovery = &manager;
    d.proxyDiscovery = &proxy;
    d.proxyKind = route.kind;
    d.preferredPath = route.path;
    d.forceProxy = route.force;
    Record r(d);
    // The capture starts after the record has been built, so it holds only what route choice and
    // proxy setup log.
    qeltest::LogCapture log("AppRavoClient",
                            {QEL_LOG_LEVEL_DEBUG, QEL_LOG_LEVEL_INFO, QEL_LOG_LEVEL_ERROR});
    AppRavoWebProxyInfo_ info{};
    // Points into the record, which therefore has to outlive this structure; being declared
    // earlier, it is destroyed later.
    info.pacScriptUrl = &r->pacScriptUrl;
    int k = 0;
    bool w = false;
    Outcome out{AppRavoChooseRoute(r.r, &info, &k, &w), 0, {}};
    // For a bad preferred path nothing is set up, and the connection path keeps its 0.
    if (out.ok)
    {
        QelCsConnMgrProxyInfo settings;
        out.connectionPath = AppRavoSetUpProxies(r.r, &info, k, w, &settings);
        // The settings agree with the path.
        bool viaWeb = settings.webProxy.address != nullptr;
        out.web = viaWeb;
        out.relay = settings.zeltoProxy.address != nullptr;
        out.reverse = settings.reverseProxy.address != nullptr;
        // Paths 3 and 4 are the ones that pass a web proxy, so a web proxy entry must be filled
        // for exactly these.
        EXPECT_EQ(viaWeb, out.connectionPath >= 3);
        if (viaWeb)
        {
            EXPECT_EQ(S(settings.webProxy.address), "wp.example.net");
            EXPECT_EQ(settings.webProxy.port, 3128);
            // Discovery answered with port 3128, so the web proxy is spoken to without TLS; port
            // 443 would turn it on.
            EXPECT_EQ(settings.webProxy.useTls, 0);
        }
        bool viaProxy = settings.zeltoProxy.address || settings.reverseProxy.address;
        // Paths 2 and 4 need a relay or reverse proxy entry, and 1 and 3 must have neither.
        EXPECT_EQ(viaProxy, out.connectionPath == 2 || out.connectionPath == 4);
        if (settings.zeltoProxy.address)
        {
            EXPECT_EQ(settings.zeltoProxy.port, 5061);
        }
        if (settings.reverseProxy.address)
        {
            EXPECT_EQ(settings.reverseProxy.port, 8443);
            EXPECT_EQ(settings.reverseProxy.useTls, 1);
        }
    }
    // Drops the lines that begin with one of two prefixes, since rfind with position 0 matches at
    // the start alone. "Connecting to ZM using direct path" stays, because it does not begin with
    // "Connecting to ZeltoManager".
    for (const std::string& line : log.Messages())
        if (line.rfind("Connecting to ZeltoManager", 0) != 0 && line.rfind("App RAVO", 0) != 0)
            out.debug.push_back(line);
    return out;
}

// Every proxy of an attempt is given the trust list the manager's
// certificate is checked against: the CA file when the manager is verified,
// else none.
TEST_F(StartTest, ProxiesGetTheManagersTrustList)
{
    // The file and the verify flag are both needed: with verification off the file is ignored, and
    // with it on but no file named there is no list to hand out.
    const struct
    {
        const char* caFile;
        uint8_t verifyManager;
        const char* expected;
    } trusts[] = {
        {"/etc/zm-ca.pem", 1, "/etc/zm-ca.pem"},
        {"/etc/zm-ca.pem", 0, "(none)"},
        {nullptr, 1, "(none)"},
        {"", 1, "(none)"},
    };
    // These pairs go straight to AppRavoSetUpProxies without a route choice, so each combination
    // of entries is reached directly. Kind 0 with web set is the web proxy on its own.
    const struct
    {
        const char* name;
        int kind; // 1 relay, 2 reverse proxy
        bool web;
    } ways[] = {
        {"web proxy", 0, true},
        {"reverse proxy", 2, false},
        {"relay", 1, false},
        {"web proxy and reverse proxy", 2, true},
        {"web proxy and relay", 1, true},
    };
    for (const auto& trust : trusts)
        for (const auto& way : ways)
        {
            SCOPED_TRACE(std::string(way.name) + ", CA file " +
                         (trust.caFile ? trust.caFile : "(null)") + ", verify manager " +
                         std::to_string(trust.verifyManager));
            AppRavoClientStartData_ d{};
            d.managerAddress = "zm:1";
            d.zeltoProxyAddress = "relay.example.net";
            d.zeltoProxyPort = "5061";
            d.zeltoProxyTls = 1;
            d.reverseProxyAddress = "https://rp.example.net";
            d.reverseProxyPort = "8443";
            d.reverseProxyTls = 1;
            d.caCertificateFile = trust.caFile;
            d.verifyManager = trust.verifyManager;
            Record r(d);
            // Filled by hand as if discovery had already found this web proxy. Setup takes the
            // address and port from here and not from the start record.
            AppRavoWebProxyInfo_ found{};
            found.port = 443;
            std::snprintf(found.proxyAddress, sizeof found.proxyAddress, "wp.example.net");
            QelCsConnMgrProxyInfo settings;
            AppRavoSetUpProxies(r.r, &found, way.kind, way.web, &settings);
            // An entry that is not in use must carry no list either. S maps its null pointer to
            // "(none)", the same text an unverified manager gives.
            EXPECT_EQ(S(settings.webProxy.caList), way.web ? trust.expected : "(none)");
            EXPECT_EQ(S(settings.zeltoProxy.caList), way.kind == 1 ? trust.expected : "(none)");
            EXPECT_EQ(S(settings.reverseProxy.caList), way.kind == 2 ? trust.expected : "(none)");
            // The manager's own list does not depend on the way chosen, so it is compared in all
            // twenty combinations.
            EXPECT_EQ(S(AppRavoManagerTrustList(r.r)), trust.expected);
        }
}

// The newline after each line, the last included, lets a prefix ending in "\n" demand a complete
// line: "Connection state: 1\n" does not match "Connection state: 1, force proxy\n".
std::string Join(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

TEST_F(StartTest, RouteChoice)
{
    struct Case
    {
        Route route;
        bool ok;
        int path;
        const char* debugStart; // the first lines
    };
    // A row holds path, kind, web proxy towards the manager, web proxy towards the proxy and
    // force, then the expected result. For example {1, 2, true, false, false} finds a web proxy
    // for the manager but none for the reverse proxy, so the web proxy is dropped and the path is
    // 2.
    const Case cases[] = {
        // Path 1: a web proxy towards the manager, then towards the proxy.
        {{1, 0, true, false, false},
         true,
         3,
         "Connection state: 1\nWP used for server: wp.example.net\n"},
        {{1, 0, false, false, false},
         true,
         1,
         "Connection state: 1\nConnecting to ZM using direct path\n"},
        {{1, 1, true, true, false},
         true,
         4,
         "Connection state: 1\nWP used for server: wp.example.net\nWP used for ZP: "
         "wp.example.net\n"},
        {{1, 2, true, false, false},
         true,
         2,
         "Connection state: 1\nWP used for server: wp.example.net\nConnecting to ZM using "
         "ReverseProxy"},
        {{1, 1, false, true, false},
         true,
         1,
         "Connection state: 1\nConnecting to ZM using direct path\n"},
        // Path 2: a web proxy for the manager means direct.
        {{2, 1, true, true, false},
         true,
         1,
         "Connection state: 2\nWP used for server: wp.example.net\nConnecting to ZM using direct "
         "path\n"},
        {{2, 0, false, false, false},
         true,
         1,
         "Connection state: 2\nNo ZP, falling back to beginning\nConnection state: 1\n"},
        {{2, 1, false, true, false},
         true,
         4,
         "Connection state: 2\nWP used for ZP: wp.example.net\nConnecting to ZM through Web proxy"},
        {{2, 2, false, false, false},
         true,
         2,
         "Connection state: 2\nConnecting to ZM using ReverseProxy rp.example.net:8443"},
        // Path 3: the proxy without the web proxy, else back to path 1.
        {{3, 1, false, true, false},
         true,
         2,
         "Connection state: 3\nWP required but not used for ZP: wp.example.net\nConnecting to ZM "
         "using ZeltoProxy relay.example.net:5061"},
        {{3, 1, true, false, false},
         true,
         2,
         "Connection state: 3\nThird attempt falling back to beginning\nConnection state: 1\nWP "
         "used for server"},
        {{3, 0, false, true, false},
         true,
         1,
         "Connection state: 3\nThird attempt falling back to beginning\nConnection state: 1\n"},
        // Bad paths end without a route.
        {{0, 1, true, true, false}, false, 0, "Bad preferredPath: 0\n"},
        {{4, 0, false, false, false}, false, 0, "Bad preferredPath: 4\n"},
        // Force proxy: the proxy always, through the web proxy unless path 2.
        {{1, 1, false, true, true},
         true,
         4,
         "Connection state: 1, force proxy\nWP used for ZP: wp.example.net\n"},
        {{2, 1, false, true, true},
         true,
         2,
         "Connection state: 2, force proxy\nWP used for ZP: wp.example.net\n"},
        {{2, 2, false, false, true},
         true,
         2,
         "Connection state: 2, force proxy\nNo WP, falling back to beginning\nConnection state: 1, "
         "force proxy\n"},
        {{3, 2, true, true, true},
         true,
         4,
         "Connection state: 3, force proxy\nstate 3 is not used for force proxy - back to step "
         "1\nWP used for ZP"},
        {{0, 1, false, false, true},
         true,
         2,
         "Connection state: 0, force proxy\nConnecting to ZM using ZeltoProxy"},
    };
    for (const Case& c : cases)
    {
        const Route& r = c.route;
        SCOPED_TRACE("path " + std::to_string(r.path) + " kind " + std::to_string(r.kind) +
                     " manager " + std::to_string(r.forManager) + " proxy " +
                     std::to_string(r.forProxy) + " force " + std::to_string(r.force));
        Outcome out = Choose(r);
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.connectionPath, c.path);
        std::string debug = Join(out.debug);
        // Compares the beginning only, so a row may stop in the middle of a line; the full text is
        // printed on a mismatch.
        EXPECT_EQ(debug.rfind(c.debugStart, 0), 0u) << debug;
    }
}

// The route choice restated as a plain rule, step by step as an operator
// would read it: which questions find a web proxy, which lines are logged,
// and which proxies are used. Every proxy kind asks about the relay or the
// reverse proxy, kind 0 about the reverse proxy.
Outcome Expected(const Route& r)
{
    const std::string wp = "wp.example.net";
    Outcome out{true, 1, {}};
    auto log = [&](const std::string& line) { out.debug.push_back(line); };
    // The path and kind start as the route gives them and are changed by fallbacks. The proxies
    // used are decided from their final values.
    int p = r.path;
    int k = r.kind;
    bool w = false;
    // Another pass is asked for only from path 2 or 3, and the path is set to 1 first. Path 1
    // never asks for one, so there are two passes at most.
    for (bool again = true; again;)
    {
        again = false;
        // Under force proxy the path is not range-checked, so 0 and 4 behave like 1, and the
        // manager's question is not asked. The proxy kind is left alone.
        if (r.force)
        {
            log("Connection state: " + std::to_string(p) + ", force proxy");
            if (p == 3)
            {
                log("state 3 is not used for force proxy - back to step 1");
                p = 1;
            }
            if (r.forProxy)
            {
                log("WP used for ZP: " + wp);
                // Path 2 logs the web proxy it found but goes to the proxy without it; the other
                // paths use it.
                w = p != 2;
            }
            else if (p == 2)
            {
                log("No WP, falling back to beginning");
                p = 1;
                // The second pass runs as path 1 and again finds no web proxy, so it logs its
                // state line and leaves w false.
                again = true;
            }
            continue;
        }
        if (p < 1 || p > 3)
        {
            log("Bad preferredPath: " + std::to_string(p));
            // The line logged so far is returned with the failure, since the grid compares the log
            // for bad paths too.
            return Outcome{false, 0, out.debug};
        }
        log("Connection state: " + std::to_string(p));
        if (p != 3 && r.forManager)
            log("WP used for server: " + wp);
        // The proxy's question depends on the manager's answer: path 1 asks it after a web proxy
        // was found for the manager, path 2 when none was. Without a proxy kind it is not asked.
        bool askProxy = (p == 1 && r.forManager && k != 0) || (p == 2 && !r.forManager && k != 0);
        // Path 1 keeps the web proxy if no further proxy is wanted or if it also leads to that
        // proxy. Path 2 uses it only towards the proxy. Path 3 leaves w at its initial false, as
        // it can occur in the first pass alone.
        if (p == 1)
            w = r.forManager && (k == 0 || r.forProxy);
        else if (p == 2)
            w = !r.forManager && k != 0 && r.forProxy;
        if (askProxy && r.forProxy)
            log("WP used for ZP: " + wp);
        // Clearing the kind is what makes the route direct: path 1 without a web proxy for the
        // manager, or path 2 with one.
        if ((p == 1 && !r.forManager) || (p == 2 && r.forManager))
            k = 0;
        if (p == 2 && !r.forManager && k == 0)
        {
            log("No ZP, falling back to beginning");
            p = 1;
            again = true;
        }
        // Path 3 goes to the proxy on its own, and only when a web proxy was found for it. With
        // {3, 1, true, false, false} none is found, so path 1 is run: it finds the manager's web
        // proxy, cannot use it for the relay, and ends on path 2.
        if (p == 3 && k != 0 && r.forProxy)
            log("WP required but not used for ZP: " + wp);
        else if (p == 3)
        {
            log("Third attempt falling back to beginning");
            p = 1;
            again = true;
        }
    }
    const std::string web = "Web proxy " + wp + ":3128";
    const std::string relay = "ZeltoProxy relay.example.net:5061";
    const std::string reverse = "ReverseProxy rp.example.net:8443";
    out.web = w;
    out.relay = k == 1;
    out.reverse = k == 2;
    // The path follows from the two final choices: a proxy gives 4 with a web proxy and 2 without,
    // no proxy gives 3 or 1.
    out.connectionPath = k != 0 ? (w ? 4 : 2) : (w ? 3 : 1);
    if (k != 0)
    {
        const std::string& via = k == 1 ? relay : reverse;
        std::string name = k == 1 ? "ZeltoProxy" : "ReverseProxy";
        std::string tls = k == 1 ? "0" : "1";
        // The wording is compared exactly. It reads "Web proxy" when combined with another proxy
        // and "WebProxy" when used alone.
        log(w ? "Connecting to ZM through " + web + " and " + via + ". TLS for WebProxy = 0 and " +
                    name + " = " + tls
              : "Connecting to ZM using " + via + ". TLS for " + name + " = " + tls);
    }
    else
        log(w ? "Connecting to ZM using WebProxy " + wp + ":3128. TLS for WebProxy = 0"
              : "Connecting to ZM using direct path");
    return out;
}

// The whole grid, each cell against the rule: the lines logged, the
// proxy settings and the connection path.
TEST_F(StartTest, RouteChoiceGrid)
{
    // 5 paths, 3 kinds and 8 bit patterns make 120 cells. Paths 0 and 4 lie just outside the valid
    // range. Bit 0 is the manager's web proxy, bit 1 the proxy's and bit 2 force, so bits 5 means
    // manager and force.
    for (int path = 0; path <= 4; ++path)
        for (int kind = 0; kind <= 2; ++kind)
            for (int bits = 0; bits < 8; ++bits)
            {
                Route r{path, kind, (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
                SCOPED_TRACE("path " + std::to_string(path) + " kind " + std::to_string(kind) +
                             " manager " + std::to_string(r.forManager) + " proxy " +
                             std::to_string(r.forProxy) + " force " + std::to_string(r.force));
                Outcome out = Choose(r);
                Outcome want = Expected(r);
                EXPECT_EQ(out.ok, want.ok);
                EXPECT_EQ(out.connectionPath, want.connectionPath);
                EXPECT_EQ(Join(out.debug), Join(want.debug));
                EXPECT_EQ(out.web, want.web);
                EXPECT_EQ(out.relay, want.relay);
                EXPECT_EQ(out.reverse, want.reverse);
            }
}

TEST_F(StartTest, FailedQuestionFindsNothing)
{
    // The system's script fails for the destination and no configured
    // proxy may stand in (flags: system settings only).
    qeltest::WpadScript("dest", {0, APP_WPAD_ACCESS_PROXY, "wp", "3128"});
    QelString dest;
    QelStringConstructCStr(&dest, "dest", QelMallocAllocatorGet());
    // In order: destination, script URL, find flags 1, then the configured port and address. The
    // port is both input and result, and 0 after the call means no web proxy.
    AppRavoWebProxyInfo_ info{&dest, nullptr, 1, 8080, "configured"};
    qeltest::LogCapture log("AppRavoClient", {QEL_LOG_LEVEL_ERROR});
    RavoClientFindWebProxy(&info);
    EXPECT_EQ(info.port, 0);
    EXPECT_TRUE(log.Contains("RavoClientStart:AppWpadGetWebProxy() returned error!"));
    // The question carries the configured proxy and find method 1.
    EXPECT_EQ(AppWpadQuestionsForTesting(),
              std::vector<std::string>{"http://dest||1|configured:8080|1"});
    // The answer names a proxy, but its access kind is direct, so that name must be ignored. The
    // port is set to 8080 again because the call before cleared it.
    qeltest::WpadScript("dest", {1, APP_WPAD_ACCESS_DIRECT, "wp", "3128"});
    info.port = 8080;
    RavoClientFindWebProxy(&info);
    EXPECT_EQ(info.port, 0);
    // With the configured proxy allowed (flag 4), a failed discovery
    // answers it.
    qeltest::WpadScript("dest", {0, APP_WPAD_ACCESS_PROXY, "wp", "3128"});
    // 5 is the earlier flag 1 with flag 4 added.
    info.findFlags = 5;
    info.port = 8080;
    RavoClientFindWebProxy(&info);
    EXPECT_EQ(info.port, 8080);
    // The address must still be the configured one and not "wp" from the failed answer.
    EXPECT_STREQ(info.proxyAddress, "configured");
    QelStringDestruct(&dest);
}

} // namespace
