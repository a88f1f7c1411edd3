// Web-proxy discovery on the network layer's virtual back end and an
// injected wall clock: the cache's lifetime and eviction, the find methods
// and flags, the PAC results, and the stored credentials.
#include <gtest/gtest.h>

#include <string>

#include "AppWpadTestSupport.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace
{

using qeltest::LogCapture;

constexpr int64_t kMinute = 60LL * 1000000000LL;
constexpr int64_t kHour = 60 * kMinute;
// Moved only by the tests, so a day passes in the cache without any waiting.
int64_t g_now = 0;

int64_t ManualClock()
{
    return g_now;
}

class AppWpadTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        g_now = 1700000000LL * 1000000000LL;
        // Put in place before any question is asked, so that all stamps come from the manual
        // clock.
        AppWpadSetWallClockForTesting(ManualClock);
        qeltest::WpadResetScript();
    }
    void TearDown() override
    {
        qeltest::WpadResetScript();
        AppWpadSetWallClockForTesting(nullptr);
        AppWpadUninit();
        QelOsUninitialize();
    }
    // The PAC answer for a destination, without touching the cache.
    static void Answer(const std::string& destination, const char* text,
                       int32_t status = QEL_NETWORK_PAC_OK)
    {
        QelNetworkVirtualSetPacAnswer(qeltest::kWpadScriptUrl,
                                      qeltest::WpadDestination(destination).c_str(), status, text);
    }
    // Asks; the answer as "result type host:port".
    static std::string Ask(const std::string& destination, int flags, int method = 1,
                           const char* pac = "")
    {
        // The info starts with access type NONE and a recognisable proxy, configured:8080. The
        // returned text thus shows whether an answer replaced the host and port or left them
        // alone.
        AppWpadData_ data;
        AppWpadConstruct(&data, destination.c_str(), pac, flags);
        AppWpadWebProxyInfo_ info{};
        snprintf(info.host, sizeof info.host, "configured");
        snprintf(info.port, sizeof info.port, "8080");
        const int result = AppWpadGetWebProxy(&data, &info, method);
        return std::to_string(result) + " " + std::to_string(info.accessType) + " " + info.host +
               ":" + info.port;
    }
};

TEST_F(AppWpadTest, DestinationGetsASchemeWhenItHasNone)
{
    const std::pair<const char*, const char*> cases[] = {
        {"zm.example.net", "http://zm.example.net"},
        {"https://zm.example.net", "https://zm.example.net"},
        {"http:zm", "http:zm"},
        {"HTTPS://zm", "http://HTTPS://zm"}, // the scheme is compared with case
    };
    for (const auto& [given, stored] : cases)
        EXPECT_EQ(stored, qeltest::WpadDestination(given));
    AppWpadData_ data;
    AppWpadConstruct(&data, nullptr, nullptr, 3);
    EXPECT_STREQ("", data.destinationUrl);
    EXPECT_STREQ("", data.pacScriptUrl);
    EXPECT_EQ(3, data.findFlags);
    AppWpadConstruct(&data, std::string(300, 'a').c_str(), "", 1);
    EXPECT_EQ(256u, strlen(data.destinationUrl));
}

TEST_F(AppWpadTest, CacheKeepsAnAnswerFor24Hours)
{
    Answer("zm.example.net", "PROXY squid.test:3128");
    EXPECT_EQ("1 1 squid.test:3128", Ask("zm.example.net", 1));
    Answer("zm.example.net", "DIRECT");
    // At 23 hours and 59 minutes the old answer must still win over the script's new DIRECT.
    g_now += 23 * kHour + 59 * kMinute;
    EXPECT_EQ("1 1 squid.test:3128", Ask("zm.example.net", 1));
    // Method 3 skips the cache and stores the new answer.
    EXPECT_EQ("1 2 configured:8080", Ask("zm.example.net", 1, 3));
    Answer("zm.example.net", "PROXY other.test:1");
    // Method 3 stamped the entry anew, so the age is counted from that moment: 24 hours and one
    // minute is past the limit, and the script is asked again.
    g_now += 24 * kHour + kMinute;
    LogCapture log("AppWebProxy", {QEL_LOG_LEVEL_INFO});
    EXPECT_EQ("1 1 other.test:1", Ask("zm.example.net", 1));
    EXPECT_TRUE(
        log.Contains("Starting AppWpadAutoDiscoverWebProxyForUrl for: http://zm.example.net"));
    EXPECT_TRUE(log.Contains("Web-proxy other.test:1 for dest http://zm.example.net is cached"));
}

// Fills the ten slots and one more, then changes all script answers. "first" in a result means it
// came from the cache, and "second" that it was discovered again.
TEST_F(AppWpadTest, EleventhDestinationReplacesTheOldest)
{
    for (int i = 0; i < 11; ++i)
    {
        Answer("d" + std::to_string(i), "PROXY first:1");
        EXPECT_EQ("1 1 first:1", Ask("d" + std::to_string(i), 1));
        // Gives each entry its own stamp, so which one is oldest does not depend on the order of
        // the slots.
        g_now += kMinute;
    }
    for (int i = 0; i < 11; ++i)
        Answer("d" + std::to_string(i), "PROXY second:2");
    EXPECT_EQ("1 1 second:2", Ask("d0", 1)); // evicted by d10, asked anew
    // Asking for d0 again has just evicted d1, by then the oldest, so d2 is the earliest one sure
    // to be cached.
    EXPECT_EQ("1 1 first:1", Ask("d2", 1));
    EXPECT_EQ("1 1 first:1", Ask("d10", 1));
}

TEST_F(AppWpadTest, FindMethodsAndFlags)
{
    Answer("a", "PROXY pac.test:3128");
    LogCapture log("AppWebProxy", {QEL_LOG_LEVEL_INFO, QEL_LOG_LEVEL_DEBUG});
    // Method 2 never discovers: the configured proxy or nothing.
    EXPECT_EQ("1 1 configured:8080", Ask("a", 5, 2));
    EXPECT_EQ("0 0 configured:8080", Ask("a", 1, 2));
    EXPECT_FALSE(log.Contains("Starting AppWpadAutoDiscoverWebProxyForUrl"));
    // Neither source bit: the configured proxy when bit 2 says so.
    EXPECT_EQ("1 1 configured:8080", Ask("a", 4));
    EXPECT_EQ("0 0 configured:8080", Ask("a", 0));
    EXPECT_TRUE(log.Contains("WebProxy discovery for dest http://a hit an unexpected state"));
    // Discovery finds nothing: bit 2 falls back to the configured proxy.
    Answer("b", "", QEL_NETWORK_PAC_TIMED_OUT);
    EXPECT_EQ("1 1 configured:8080", Ask("b", 5));
    // Also shows that the fallback just given was not cached: without bit 2 the same destination
    // gets no answer.
    EXPECT_EQ("0 0 configured:8080", Ask("b", 1));
    EXPECT_TRUE(log.Contains("ProxiesForURLUsingScriptURL failed for: http://b"));

    // A system setting that names a proxy directly gives no answer.
    QelNetworkProxySettings settings{};
    // A proxy set without a script. The access value 1 expected in the log is
    // APP_WPAD_ACCESS_PROXY, yet the question itself returns 0.
    snprintf(settings.httpProxy, sizeof settings.httpProxy, "direct-proxy:3128");
    QelNetworkVirtualSetProxySettings(&settings);
    EXPECT_EQ("0 0 configured:8080", Ask("c", 1));
    EXPECT_TRUE(
        log.Contains("ProxiesForURLUsingScriptURL failed for: http://c and url access = 1"));
    EXPECT_EQ("1 1 configured:8080", Ask("c", 5));
    // Bit 1: the caller's own script.
    QelNetworkVirtualSetPacAnswer("http://own/p.pac", "http://c", QEL_NETWORK_PAC_OK, "DIRECT");
    // Flags 3 try the system first. Its failure resets the access type to NONE, which lets the
    // caller's script run; its DIRECT leaves configured:8080 in place.
    EXPECT_EQ("1 2 configured:8080", Ask("c", 3, 1, "http://own/p.pac"));
    EXPECT_TRUE(log.Contains("Web-proxy cached for dest http://c is direct access"));
}

// Calls the script step directly, so the error codes that AppWpadGetWebProxy reduces to 0 or 1 can
// be seen.
TEST_F(AppWpadTest, ScriptResultsKeepTheirCodes)
{
    struct Case
    {
        const char* answer;
        int32_t status;
        int result;
        int accessType;
        const char* host;
    };
    const Case cases[] = {
        {"SOCKS s:1; PROXY p:81", QEL_NETWORK_PAC_OK, 0, 1, "p"},
        {"DIRECT", QEL_NETWORK_PAC_OK, 0, 2, ""},
        {"", QEL_NETWORK_PAC_OK, 0, 0, ""}, // nothing named: unchanged
        {"SOCKS s:1", QEL_NETWORK_PAC_OK, -2403, 0, ""},
        {"", QEL_NETWORK_PAC_SCRIPT_FAILED, -4960, 0, ""},
        {"", QEL_NETWORK_PAC_TIMED_OUT, -4960, 0, ""},
        {"", QEL_NETWORK_PAC_OUT_OF_MEMORY, -4960, 0, ""},
        {"", QEL_NETWORK_PAC_FETCH_FAILED, -4960, 0, ""},
    };
    for (const Case& c : cases)
    {
        QelNetworkVirtualSetPacAnswer("http://s/p.pac", "http://d", c.status, c.answer);
        // A fresh, zeroed info for each case, so an access type of 0 and an empty host prove that
        // nothing was written.
        AppWpadWebProxyInfo_ info{};
        EXPECT_EQ(c.result, ProxiesForURLUsingScriptURL("http://d", "http://s/p.pac", &info))
            << c.answer << c.status;
        EXPECT_EQ(c.accessType, info.accessType) << c.answer;
        EXPECT_STREQ(c.host, info.host) << c.answer;
    }
    AppWpadWebProxyInfo_ info{};
    // An empty destination or script URL fails before any script is consulted, with the same code
    // as a failed evaluation.
    EXPECT_EQ(-4960, ProxiesForURLUsingScriptURL("", "http://s/p.pac", &info));
    EXPECT_EQ(-4960, ProxiesForURLUsingScriptURL("http://d", "", &info));
}

TEST_F(AppWpadTest, CredentialsAreKeptButThePasswordIsNeverLogged)
{
    // Captures every category down to debug, so the password check near the end covers more than
    // the discovery log.
    LogCapture log(LogCapture::AllCategoriesUpTo{"debug"});
    AppWpadWebProxyInfo_ info{};
    EXPECT_FALSE(AppWpadGetWebProxyUsernamePassword(&info));
    AppWpadSetWebProxyUsernamePassword("bob", "hunter2-secret");
    ASSERT_TRUE(AppWpadGetWebProxyUsernamePassword(&info));
    EXPECT_STREQ("bob", info.user);
    EXPECT_STREQ("hunter2-secret", info.password);
    EXPECT_TRUE(log.Contains("WebProxy: Setting username to bob, password to <set>"));
    AppWpadSetWebProxyUsernamePassword("carol", "");
    EXPECT_TRUE(log.Contains("WebProxy: Setting username to carol, password to <empty>"));
    AppWpadSetWebProxyUsernamePassword(std::string(100, 'u').c_str(), "p");
    ASSERT_TRUE(AppWpadGetWebProxyUsernamePassword(&info));
    // The store holds 64 bytes with the terminator, so 63 of the 100 letters remain.
    EXPECT_EQ(63u, strlen(info.user));
    // A NULL user clears both.
    AppWpadSetWebProxyUsernamePassword(nullptr, "hunter2-secret");
    EXPECT_FALSE(AppWpadGetWebProxyUsernamePassword(&info));
    // Comes after the call that passes the password with a NULL user, so that path is covered too.
    EXPECT_EQ(std::string::npos, log.Joined().find("hunter2")) << log.Joined();
    // The cache clear forgets them too.
    AppWpadSetWebProxyUsernamePassword("dave", "x");
    AppWpadCacheClear();
    EXPECT_FALSE(AppWpadGetWebProxyUsernamePassword(&info));
}

} // namespace
