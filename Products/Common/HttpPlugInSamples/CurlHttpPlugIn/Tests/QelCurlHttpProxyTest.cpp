// The curl HTTP stack through real proxies on loopback (squid with Basic or
// only NTLM authentication, tinyproxy with BasicAuth), each checked with
// curl -x first, and through the portal peer posing as a proxy: the port
// default and a proxy that drops the connection while authenticating.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "CurlHttpTestSupport.h"
#include "SDK/Qel/ConferenceServer/ContactMgr/Tests/ProxyTestSupport.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"
#include "Tests/Peers/Portal/PortalPeer.h"

namespace
{

using qelpeer::PortalPeer;
using qelpeer::PortalReply;
using qeltest::CurlStack;
using qeltest::LogCapture;

class QelCurlHttpProxyTest : public ::testing::Test
{
  protected:
    void SetUp() override { QelCurlHttpResetAuthenticationMethodForTesting(); }
    void TearDown() override { QelCurlHttpResetAuthenticationMethodForTesting(); }

    // The portal peer with one SOAP path.
    void StartPortal()
    {
        PortalReply reply;
        reply.body = "<Envelope>through</Envelope>";
        portal_.Script("/soap", reply);
        ASSERT_TRUE(portal_.ok());
    }
    std::string Url() const { return portal_.BaseUrl() + "/soap"; }
    static qeltest::Properties Through(uint16_t port, const std::string& credentials)
    {
        return {{QelHttpControlStringSoapAction, "urn:zelto#LogIn"},
                {QelHttpControlStringWebProxyAddress, "127.0.0.1"},
                {QelHttpControlStringWebProxyPort, std::to_string(port)},
                {QelHttpControlStringWebProxyAuthInfo, credentials}};
    }
    // curl's own POST through the proxy: the final status code.
    std::string CurlThrough(uint16_t port, const std::string& options)
    {
        return qeltest::Shell("curl -s -x http://127.0.0.1:" + std::to_string(port) + " " +
                              options + " -d x -o /dev/null -m 10 -w '%{http_code}' " + Url() +
                              " 2>/dev/null");
    }

    PortalPeer portal_;
};

TEST_F(QelCurlHttpProxyTest, SquidWithBasicAuthentication)
{
    if (!qeltest::InNetworkNamespace())
        return;
    StartPortal();
    qeltest::TempFolder dir("qel-curl-squid-");
    qeltest::Run("chmod 777 " + dir.Path());
    dir.Write("passwd", "alice:" + qeltest::Shell("openssl passwd -apr1 s3cret"));
    qeltest::Squid squid(dir.Path(), "",
                         "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir.Path() +
                             "/passwd");
    ASSERT_TRUE(squid.ok());
    ASSERT_EQ("200", CurlThrough(squid.port(), "--proxy-user alice:s3cret"));
    ASSERT_EQ("407", CurlThrough(squid.port(), "--proxy-user alice:wrong"));

    CurlStack stack;
    LogCapture log("QelCurlHttp", {QEL_LOG_LEVEL_INFO});
    qeltest::CurlExchange e = stack.Send(Url(), "<a/>", Through(squid.port(), "alice:s3cret"));
    EXPECT_TRUE(e.ok);
    EXPECT_EQ("<Envelope>through</Envelope>", e.body);
    EXPECT_EQ(1u, log.CountEqual(".... Trying proxy with  = 1"));
    EXPECT_FALSE(log.Contains("Retrying"));
    EXPECT_TRUE(qeltest::WaitFor(
        [&] { return squid.AccessLog().find("POST " + Url()) != std::string::npos; }))
        << squid.AccessLog();

    // Both methods refused: the answer is the proxy's 407, and Basic stays
    // the default.
    log.Clear();
    e = stack.Send(Url(), "<a/>", Through(squid.port(), "alice:wrong"));
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(407u, e.http);
    EXPECT_EQ(1u, log.CountEqual("Retry with ntlm "));
    EXPECT_EQ(1u, log.CountEqual(".... Retrying proxy with  = 8"));
    EXPECT_EQ(1u, log.CountEqual(".... Second method also failed"));
    EXPECT_EQ(0u, GetAuthenticationMethod(true) - 1u);
}

TEST_F(QelCurlHttpProxyTest, SquidWithOnlyNtlmSwitchesTheDefault)
{
    if (!qeltest::InNetworkNamespace())
        return;
    StartPortal();
    qeltest::TempFolder dir("qel-curl-squid-");
    qeltest::Squid squid(dir.Path(), "",
                         "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
                         "auth_param ntlm children 2");
    ASSERT_TRUE(squid.ok());
    ASSERT_EQ("200", CurlThrough(squid.port(), "--proxy-ntlm --proxy-user DOM\\\\bob:pw"));
    ASSERT_EQ("407", CurlThrough(squid.port(), "--proxy-basic --proxy-user DOM\\\\bob:pw"));

    const size_t before = portal_.Requests().size();
    CurlStack stack;
    LogCapture log("QelCurlHttp", {QEL_LOG_LEVEL_INFO});
    qeltest::CurlExchange e = stack.Send(Url(), "<a/>", Through(squid.port(), "DOM\\bob:pw"));
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(200u, e.http);
    // Only the second answer's body.
    EXPECT_EQ("<Envelope>through</Envelope>", e.body);
    EXPECT_EQ((std::vector<std::string>{".... Trying proxy with  = 1", "Retry with ntlm ",
                                        ".... Retrying proxy with  = 8",
                                        "Default authentication method changed: CURLAUTH_NTLM"}),
              log.Messages());

    // The next exchange starts with NTLM and needs no retry.
    log.Clear();
    e = stack.Send(Url(), "<b/>", Through(squid.port(), "DOM\\bob:pw"));
    EXPECT_TRUE(e.ok);
    EXPECT_EQ((std::vector<std::string>{".... Trying proxy with  = 8"}), log.Messages());
    EXPECT_EQ(before + 2, portal_.Requests().size());
}

TEST_F(QelCurlHttpProxyTest, TinyproxyWithBasicAuth)
{
    if (!qeltest::InNetworkNamespace())
        return;
    StartPortal();
    qeltest::TempFolder dir("qel-curl-tinyproxy-");
    qeltest::Run("chmod 777 " + dir.Path());
    qeltest::Tinyproxy tinyproxy(dir.Path(), "carol pa55");
    ASSERT_TRUE(tinyproxy.ok());
    ASSERT_EQ("200", CurlThrough(tinyproxy.port(), "--proxy-user carol:pa55"));
    // Tinyproxy refuses a forwarded request with 401, not 407.
    ASSERT_EQ("401", CurlThrough(tinyproxy.port(), "--proxy-user carol:nope"));
    const size_t before = portal_.Requests().size();

    CurlStack stack;
    LogCapture log("QelCurlHttp", {QEL_LOG_LEVEL_INFO});
    EXPECT_TRUE(stack.Send(Url(), "<a/>", Through(tinyproxy.port(), "carol:pa55")).ok);
    const qeltest::CurlExchange e =
        stack.Send(Url(), "<a/>", Through(tinyproxy.port(), "carol:nope"));
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(401u, e.http);
    // Only 407 and 408 start the other method.
    EXPECT_FALSE(log.Contains("Retrying"));
    EXPECT_EQ(before + 1, portal_.Requests().size());
}

// "WebProxyPort" of "0" or none means port 443: the portal peer listens
// there as the proxy and sees the proxy form of the request.
TEST_F(QelCurlHttpProxyTest, ProxyPortDefaultsTo443)
{
    if (!qeltest::InNetworkNamespace())
        return;
    PortalPeer proxy("", "", "127.0.0.1", 443);
    ASSERT_TRUE(proxy.ok());
    proxy.Script("/soap", PortalReply{});
    CurlStack stack;
    for (const char* port : {"0", ""})
    {
        qeltest::Properties properties = {{QelHttpControlStringWebProxyAddress, "127.0.0.1"}};
        if (port[0] != '\0')
            properties.emplace_back(QelHttpControlStringWebProxyPort, port);
        EXPECT_TRUE(stack.Send("http://portal.example.net/soap", "<a/>", properties).ok) << port;
    }
    const std::vector<qelpeer::PortalRequest> requests = proxy.Requests();
    ASSERT_EQ(2u, requests.size());
    for (const qelpeer::PortalRequest& r : requests)
    {
        EXPECT_EQ("http://portal.example.net/soap", r.target);
        EXPECT_EQ("portal.example.net", r.Header("Host"));
    }
}

// A proxy that drops the connection while authenticating leaves libcurl
// with a receive error (56): it counts as the proxy's 407, so the other
// method is tried, and the caller sees 407.
TEST_F(QelCurlHttpProxyTest, ProxyResetCountsAs407)
{
    if (!qeltest::InNetworkNamespace())
        return;
    PortalPeer proxy;
    ASSERT_TRUE(proxy.ok());
    PortalReply reset;
    reset.reset = true;
    proxy.Script("/soap", reset);
    CurlStack stack;
    LogCapture log("QelCurlHttp", {QEL_LOG_LEVEL_WARNING, QEL_LOG_LEVEL_INFO});
    const qeltest::CurlExchange e =
        stack.Send("http://portal.example.net/soap", "<a/>",
                   Through(static_cast<uint16_t>(proxy.port()), "alice:s3cret"));
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(407u, e.http);
    EXPECT_EQ(56u, e.plugin);
    EXPECT_EQ(2u, log.CountEqual("Changing error code from 0 to 407"));
    EXPECT_EQ(2u, log.CountEqual("Retry for error = 407, rc = 0, rc2 = 56"));
    EXPECT_EQ(1u, log.CountEqual(".... Retrying proxy with  = 8"));
    EXPECT_EQ(1u, log.CountEqual(".... Second method also failed"));
    EXPECT_EQ(2u, proxy.Requests().size());
}

} // namespace
