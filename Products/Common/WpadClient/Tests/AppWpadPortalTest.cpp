// Discovery end to end on the Linux back end: the system settings name a
// PAC script on the portal peer, the script names squid for the portal
// host, and the next exchange of the curl stack goes through squid; a PAC
// URL that never answers fails within the fetch limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "Platform/Network/QelNetwork.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "Products/Common/HttpPlugInSamples/CurlHttpPlugIn/Tests/CurlHttpTestSupport.h"
#include "Products/Common/WpadClient/AppWpad.h"
#include "SDK/Qel/ConferenceServer/ContactMgr/Tests/ProxyTestSupport.h"
#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"
#include "Tests/Peers/Portal/PortalPeer.h"

namespace
{

TEST(AppWpadPortalTest, ScriptFromThePortalSendsTheExchangeThroughSquid)
{
    if (!qeltest::InNetworkNamespace())
        return;
    qeltest::CurlStack stack; // also starts the runtime
    qeltest::TempFolder dir("qel-wpad-squid-");
    qeltest::Squid squid(dir.Path());
    ASSERT_TRUE(squid.ok());
    qelpeer::PortalPeer portal;
    ASSERT_TRUE(portal.ok());
    qelpeer::PortalReply soap;
    soap.body = "<Envelope/>";
    portal.Script("/soap", soap);
    portal.ServePac("/proxy.pac", "function FindProxyForURL(url, host) {\n"
                                  "  if (host == '127.0.0.1' && shExpMatch(url, '*/soap'))\n"
                                  "    return 'PROXY 127.0.0.1:" +
                                      std::to_string(squid.port()) +
                                      "; DIRECT';\n"
                                      "  return 'DIRECT';\n}\n");
    qelpeer::PortalReply silent;
    silent.neverAnswer = true;
    portal.Script("/silent.pac", silent);

    QelNetworkUseVirtualBackEndForTesting(false);
    ASSERT_TRUE(QelNetworkInitialize());
    AppWpadInit();
    setenv("QEL_PROXY_PAC_URL", (portal.BaseUrl() + "/proxy.pac").c_str(), 1);
    const std::string url = portal.BaseUrl() + "/soap";
    AppWpadData_ data;
    AppWpadConstruct(&data, url.c_str(), "", 1);
    AppWpadWebProxyInfo_ info{};
    ASSERT_EQ(1, AppWpadGetWebProxy(&data, &info, 1));
    EXPECT_EQ(APP_WPAD_ACCESS_PROXY, info.accessType);
    EXPECT_STREQ("127.0.0.1", info.host);
    EXPECT_EQ(std::to_string(squid.port()), info.port);

    const qeltest::CurlExchange e = stack.Send(url, "<a/>",
                                               {{QelHttpControlStringWebProxyAddress, info.host},
                                                {QelHttpControlStringWebProxyPort, info.port}});
    EXPECT_TRUE(e.ok);
    EXPECT_TRUE(
        qeltest::WaitFor([&] { return squid.AccessLog().find("POST " + url) != std::string::npos; },
                         std::chrono::milliseconds(5000)))
        << squid.AccessLog();

    // A script URL that never answers: the step fails within the limit.
    QelNetworkPacLimits limits = kQelNetworkPacDefaultLimits;
    limits.fetchMs = 500;
    QelNetworkSetPacLimitsForTesting(&limits);
    setenv("QEL_PROXY_PAC_URL", (portal.BaseUrl() + "/silent.pac").c_str(), 1);
    AppWpadConstruct(&data, (portal.BaseUrl() + "/other").c_str(), "", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, AppWpadGetWebProxy(&data, &info, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));

    QelNetworkSetPacLimitsForTesting(nullptr);
    unsetenv("QEL_PROXY_PAC_URL");
    AppWpadUninit();
    QelNetworkUninitialize();
}

} // namespace
