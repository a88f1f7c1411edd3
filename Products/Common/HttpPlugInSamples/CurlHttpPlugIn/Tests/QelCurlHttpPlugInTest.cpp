// The curl HTTP stack against the loopback portal peer: the headers of a
// SOAP POST as the peer records them and as tshark's HTTP dissector reads
// them, the answers the caller acts on (302, 500, time-out, unverifiable
// certificate, aborted download), and TLS against openssl s_server.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "CurlHttpTestSupport.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/Portal/PortalPeer.h"
#include "Tests/Peers/ZeltoProxyRelay/ZeltoProxyRelay.h"

namespace
{

using qelpeer::PortalPeer;
using qelpeer::PortalReply;
using qeltest::CurlStack;
using qeltest::LogCapture;

// Held without the quotes that the SOAPAction header has on the wire. The download test passes the
// same set to show that a download leaves these headers out.
const qeltest::Properties kSoap = {
    {QelHttpControlStringSoapAction, "urn:zelto#LogIn"},
    {QelHttpControlStringUserAgent, "ZeltoClient/4.2 (Linux)"},
    {QelHttpControlStringUserPass, "alice:s3cret"},
};

// The bytes the peer received, dissected by tshark as one HTTP request.
std::string TsharkFields(const std::string& raw, const std::string& dir)
{
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before od reads it.
    std::ofstream(dir + "/raw.bin", std::ios::binary) << raw;
    // text2pcap needs hexadecimal offsets, hence -Ax. Without -v, od would replace repeated lines
    // with an asterisk and the dump would no longer hold all the bytes.
    qeltest::Run("od -Ax -tx1 -v " + dir + "/raw.bin > " + dir + "/raw.txt");
    // Wraps the bytes in a made-up TCP segment from port 40000 to port 80; the destination port is
    // what makes tshark choose its HTTP dissector.
    qeltest::Run("text2pcap -q -T 40000,80 " + dir + "/raw.txt " + dir + "/raw.pcap");
    // The fields come out in the order of the -e options, joined by a bar. Error output is merged
    // in, so a failing tshark shows up in the text the test prints.
    return qeltest::Shell("tshark -r " + dir +
                          "/raw.pcap -Y http.request -T fields -E separator='|' "
                          "-e http.request.method -e http.user_agent -e http.content_type "
                          "-e http.authorization -e http.request.line 2>&1");
}

TEST(QelCurlHttpPlugInTest, SoapPostCarriesThePortalHeaders)
{
    if (!qeltest::InNetworkNamespace())
        return;
    CurlStack stack;
    PortalPeer peer;
    ASSERT_TRUE(peer.ok());
    PortalReply reply;
    reply.body = "<Envelope>ok</Envelope>";
    peer.Script("/services/v1_1/ZeltoPortalUserService/", reply);
    const std::string url = peer.BaseUrl() + "/services/v1_1/ZeltoPortalUserService/";

    const qeltest::CurlExchange e = stack.Send(url, "<Envelope>in</Envelope>", kSoap);
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(200u, e.http);
    // The plug-in status carries libcurl's result code, and 0 is CURLE_OK.
    EXPECT_EQ(0u, e.plugin);
    EXPECT_EQ("<Envelope>ok</Envelope>", e.body);

    std::vector<qelpeer::PortalRequest> requests = peer.Requests();
    // ASSERT rather than EXPECT, since the next line indexes the vector. A count of exactly one
    // also shows that nothing was sent twice.
    ASSERT_EQ(1u, requests.size());
    const qelpeer::PortalRequest& r = requests[0];
    EXPECT_EQ("POST", r.method);
    // The stack adds the quotes: the property holds urn:zelto#LogIn without them.
    EXPECT_EQ("\"urn:zelto#LogIn\"", r.Header("SOAPAction"));
    EXPECT_EQ("text/xml;charset=UTF-8", r.Header("Content-Type"));
    EXPECT_EQ("ZeltoClient/4.2 (Linux)", r.Header("User-Agent"));
    EXPECT_EQ("Basic YWxpY2U6czNjcmV0", r.Header("Authorization")); // base64 "alice:s3cret"
    EXPECT_EQ("<Envelope>in</Envelope>", r.body);

    qeltest::TempFolder dir("qel-curl-tshark-");
    const std::string fields = TsharkFields(r.raw, dir.Path());
    // Method, user agent, content type and authorization in the order TsharkFields asks for them,
    // each closed by the separator.
    EXPECT_NE(std::string::npos, fields.find("POST|ZeltoClient/4.2 (Linux)|text/xml;charset=UTF-8|"
                                             "Basic YWxpY2U6czNjcmV0|"))
        << fields;
    // tshark prints the line end as the visible characters \r\n, so the backslashes are escaped to
    // match them literally.
    EXPECT_NE(std::string::npos, fields.find("SOAPAction: \"urn:zelto#LogIn\"\\r\\n")) << fields;

    // Without a SOAP action, user agent or credentials, none of those
    // headers is sent; an empty "UserPass" counts as none.
    peer.ClearRequests();
    EXPECT_TRUE(stack.Send(url, "x", {{QelHttpControlStringUserPass, ""}}).ok);
    requests = peer.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_FALSE(requests[0].HasHeader("SOAPAction"));
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    EXPECT_FALSE(requests[0].HasHeader("User-Agent"));
    // The content type does not come from a property, so it is sent even when the control names no
    // header at all.
    EXPECT_EQ("text/xml;charset=UTF-8", requests[0].Header("Content-Type"));
}

TEST(QelCurlHttpPlugInTest, AnswersOtherThan200Fail)
{
    if (!qeltest::InNetworkNamespace())
        return;
    CurlStack stack;
    PortalPeer peer;
    ASSERT_TRUE(peer.ok());
    PortalReply moved;
    moved.status = 302;
    moved.location = "https://portal.example.net/elsewhere/";
    peer.Script("/moved", moved);
    PortalReply fault;
    fault.status = 500;
    fault.body = "<Fault>broken</Fault>";
    peer.Script("/fault", fault);
    PortalReply reset;
    reset.reset = true;
    peer.Script("/reset", reset);

    LogCapture log("QelCurlHttp", qeltest::LogLevels(QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_DEBUG),
                   LogCapture::kLevelMessage);
    // The redirect is reported, not followed: the status stays 302 and the Location value reaches
    // the caller in redirect.
    qeltest::CurlExchange e = stack.Send(peer.BaseUrl() + "/moved", "<a/>", kSoap);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(302u, e.http);
    EXPECT_EQ(0u, e.plugin);
    EXPECT_EQ("https://portal.example.net/elsewhere/", e.redirect);

    // This body differs from the <a/> of the other sends, so the logged request counted below can
    // only come from this exchange.
    e = stack.Send(peer.BaseUrl() + "/fault", "<Request/>", kSoap);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(500u, e.http);
    EXPECT_EQ("", e.redirect);
    EXPECT_EQ(1u, log.CountEqual("ERROR on request: <Request/> "));
    EXPECT_EQ(1u, log.CountEqual("ERROR server returned: <Fault>broken</Fault> "));
    EXPECT_TRUE(log.Contains("DEBUG sent request with URL=" + peer.BaseUrl() +
                             "/fault custom HTTP header = urn:zelto#LogIn response code = 500"));

    // No reply is scripted for this path, and the peer answers 404. With no properties given, the
    // log shows <> in place of the SOAP action.
    e = stack.Send(peer.BaseUrl() + "/missing", "<a/>", {});
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(404u, e.http);
    EXPECT_TRUE(log.Contains("custom HTTP header = <> response code = 404"));

    // A reset without a proxy: libcurl's receive error, no retry.
    e = stack.Send(peer.BaseUrl() + "/reset", "<a/>", {});
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(0u, e.http);
    // 56 is libcurl's CURLE_RECV_ERROR. The HTTP status stays 0 because the connection ended
    // before a status line arrived.
    EXPECT_EQ(56u, e.plugin);
    EXPECT_TRUE(log.Contains("WARNING Wont retry for error = 0, rc = 0, rc2 = 56"));
    EXPECT_FALSE(log.Contains("Retrying proxy"));
}

TEST(QelCurlHttpPlugInTest, SlowServerTimesOut)
{
    if (!qeltest::InNetworkNamespace())
        return;
    CurlStack stack;
    PortalPeer peer;
    ASSERT_TRUE(peer.ok());
    PortalReply slow;
    slow.delayMs = 3000;
    peer.Script("/slow", slow);
    // The total limit of 300 ms is the one that must strike: the peer waits 3000 ms before
    // answering, while the 2000 ms connect limit is ample on loopback.
    QelCurlHttpSetTimeoutsForTesting(2000, 300);
    const qeltest::CurlExchange e = stack.Send(peer.BaseUrl() + "/slow", "<a/>", kSoap);
    // The limits belong to no particular stack, so they are restored right after the exchange,
    // before they can affect other tests.
    QelCurlHttpSetTimeoutsForTesting(0, 0);
    EXPECT_FALSE(e.ok);
    // 28 is libcurl's CURLE_OPERATION_TIMEDOUT; no answer had come by then, so the HTTP status is
    // 0.
    EXPECT_EQ(28u, e.plugin);
    EXPECT_EQ(0u, e.http);
}

// Makes the keys and certificates once for the whole suite and shares them through static members.
// The folder must outlive the tests, because the peers, s_server and the control's CA property are
// given its files.
class QelCurlHttpTlsTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        folder_ = new qeltest::TempFolder("qel-curl-pki-");
        pki_ = qelpeer::PortalPki::Make(folder_->Path());
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }
    // The properties of a TLS exchange that trusts the test CA. The verify text is passed through
    // unchanged so that a test can try different spellings.
    qeltest::Properties Secure(const std::string& verify) const
    {
        return {{QelHttpControlStringConnection, QelHttpControlStringValueSecure},
                {QelHttpControlStringCertificate, pki_.Ca()},
                {QelHttpControlStringVerifyPeer, verify}};
    }
    static qeltest::TempFolder* folder_;
    static qelpeer::PortalPki pki_;
};
qeltest::TempFolder* QelCurlHttpTlsTest::folder_ = nullptr;
qelpeer::PortalPki QelCurlHttpTlsTest::pki_;

// The CA file decides: a server certificate under it passes, one outside
// it fails with 60 before any HTTP answer, unless verification is off.
TEST_F(QelCurlHttpTlsTest, ServerCertificateIsVerifiedWithTheCaFile)
{
    if (!qeltest::InNetworkNamespace())
        return;
    ASSERT_TRUE(pki_.ok);
    CurlStack stack;
    PortalPeer inside(pki_.Cert(), pki_.Key());
    PortalPeer outside(pki_.OutsideCert(), pki_.OutsideKey());
    ASSERT_TRUE(inside.ok());
    ASSERT_TRUE(outside.ok());
    inside.Script("/soap", PortalReply{});
    outside.Script("/soap", PortalReply{});
    struct Case
    {
        PortalPeer* peer;
        const char* verify;
        bool ok;
        uint32_t http;
        uint32_t plugin;
    };
    // The second and third rows use the same server and differ only in the verify value, so the
    // change from 60 to 200 is due to that property alone. 60 is libcurl's
    // CURLE_PEER_FAILED_VERIFICATION.
    const Case cases[] = {
        {&inside, "True", true, 200, 0},
        {&outside, "True", false, 0, 60},
        {&outside, "False", true, 200, 0},
        {&outside, "true", true, 200, 0}, // only "True" turns verification on
    };
    for (const Case& c : cases)
    {
        const qeltest::CurlExchange e =
            stack.Send(c.peer->BaseUrl() + "/soap", "<a/>", Secure(c.verify));
        EXPECT_EQ(c.ok, e.ok) << c.verify;
        EXPECT_EQ(c.http, e.http) << c.verify;
        EXPECT_EQ(c.plugin, e.plugin) << c.verify;
    }
    // Only the first row goes to this peer, so exactly one request is expected.
    ASSERT_EQ(1u, inside.Requests().size());
    EXPECT_TRUE(inside.Requests()[0].secure);
}

// openssl s_server as the other end: TLS 1.2 with AES128-SHA and a default
// (TLS 1.3) server work; a TLS 1.2 server that offers only ECDHE suites
// shares no suite with the fixed list and fails the handshake (35).
TEST_F(QelCurlHttpTlsTest, OpensslServers)
{
    if (!qeltest::InNetworkNamespace())
        return;
    ASSERT_TRUE(pki_.ok);
    CurlStack stack;
    struct Case
    {
        std::vector<std::string> options;
        bool ok;
        uint32_t plugin;
        const char* protocol; // in s_server's status page
    };
    const Case cases[] = {
        {{"-tls1_2", "-cipher", "AES128-SHA"}, true, 0, "TLSv1.2"},
        {{}, true, 0, "TLSv1.3"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"},
         false,
         35,
         ""},
    };
    for (const Case& c : cases)
    {
        uint16_t port = 0;
        // The listener is opened only to learn a port number and closed at once, so that s_server
        // can bind the same port.
        close(qelpeer::ListenLoopback(&port));
        std::vector<std::string> argv = {
            "openssl", "s_server",  "-accept", "127.0.0.1:" + std::to_string(port),
            "-cert",   pki_.Cert(), "-key",    pki_.Key(),
            "-www",    "-quiet"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const pid_t server = qeltest::Spawn(argv);
        // Spawn does not wait for the server to be ready. Polling the listening sockets for up to
        // five seconds keeps the exchange from being refused because it came too early.
        ASSERT_TRUE(qeltest::WaitFor(
            [&]
            {
                return qeltest::Shell("ss -ltn 2>/dev/null")
                           .find("127.0.0.1:" + std::to_string(port)) != std::string::npos;
            },
            std::chrono::milliseconds(5000)));
        // s_server's -www answers a GET: the download form of the exchange.
        FILE* file = tmpfile();
        // Verification is on and s_server presents the certificate issued under the test CA, so
        // the failing row fails on the cipher suites and not on the certificate.
        qeltest::Properties properties = Secure("True");
        properties.emplace_back(QelHttpControlStringFileDownload, QelHttpControlStringValueTrue);
        const qeltest::CurlExchange e =
            stack.Send("https://127.0.0.1:" + std::to_string(port) + "/", "", properties, file,
                       [](void*, double, double, double, double) { return 0; });
        qeltest::Stop(server);
        EXPECT_EQ(c.ok, e.ok) << c.options.size();
        EXPECT_EQ(c.plugin, e.plugin) << c.options.size();
        // Filled to 64 KiB first, then cut to the number of bytes fread returned; after a failed
        // handshake that leaves an empty page.
        std::string page(65536, '\0');
        rewind(file);
        page.resize(fread(page.data(), 1, page.size(), file));
        fclose(file);
        if (c.ok)
        {
            // The status page names the negotiated protocol, which proves the version was really
            // used and not just that the transfer worked.
            EXPECT_NE(std::string::npos, page.find(c.protocol)) << page.substr(0, 400);
        }
    }
}

// Passed as the progress data of an exchange: abortAfter is set by the test, the other two are
// filled in by CountProgress.
struct Progress
{
    double lastDone = 0;
    double abortAfter = 0; // 0: never
    int calls = 0;
};

// Has the shape of libcurl's progress callback, whose second number is the bytes downloaded so
// far. With abortAfter 8192, a call at 4096 returns 0 and goes on, and the first call at 8192 or
// more returns 1 and aborts.
int CountProgress(void* data, double, double done, double, double)
{
    auto* p = static_cast<Progress*>(data);
    ++p->calls;
    p->lastDone = done;
    return p->abortAfter > 0 && done >= p->abortAfter ? 1 : 0;
}

// A download is a GET into the control's file with progress calls and none
// of the SOAP headers; a progress function that answers nonzero aborts it
// with 42.
TEST(QelCurlHttpPlugInTest, DownloadWritesTheFileAndCanBeAborted)
{
    if (!qeltest::InNetworkNamespace())
        return;
    CurlStack stack;
    PortalPeer peer;
    ASSERT_TRUE(peer.ok());
    std::string content;
    // Numbered lines make the content differ from place to place, so a lost, repeated or swapped
    // block would show in the comparison.
    for (int i = 0; content.size() < 64 * 1024; ++i)
        content += "line " + std::to_string(i) + "\n";
    PortalReply reply;
    reply.body = content;
    // Chunks of 4096 bytes split the 64 KiB into at least 16 pieces. The pauses between them
    // spread the download out, so progress is reported along the way and an abort can strike
    // before the end.
    reply.chunkBytes = 4096;
    reply.chunkIntervalMs = 5;
    peer.Script("/download/ZeltoClient.deb", reply);
    qeltest::Properties properties = kSoap;
    properties.emplace_back(QelHttpControlStringFileDownload, QelHttpControlStringValueTrue);

    FILE* file = tmpfile();
    Progress whole;
    qeltest::CurlExchange e = stack.Send(peer.BaseUrl() + "/download/ZeltoClient.deb", "",
                                         properties, file, CountProgress, &whole);
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(200u, e.http);
    EXPECT_GT(whole.calls, 1);
    EXPECT_EQ(static_cast<double>(content.size()), whole.lastDone);
    // One byte longer than the content, so that a file with anything extra at its end would read
    // back longer and fail the comparison.
    std::string written(content.size() + 1, '\0');
    rewind(file);
    written.resize(fread(written.data(), 1, written.size(), file));
    fclose(file);
    EXPECT_EQ(content, written);
    ASSERT_EQ(1u, peer.Requests().size());
    const qelpeer::PortalRequest r = peer.Requests()[0];
    EXPECT_EQ("GET", r.method);
    EXPECT_FALSE(r.HasHeader("SOAPAction"));
    EXPECT_FALSE(r.HasHeader("Content-Type"));
    EXPECT_FALSE(r.HasHeader("User-Agent"));
    EXPECT_FALSE(r.HasHeader("Authorization"));

    file = tmpfile();
    Progress aborting;
    // Two chunks' worth, well under the 64 KiB total, so the abort falls in the middle of the
    // body.
    aborting.abortAfter = 8192;
    e = stack.Send(peer.BaseUrl() + "/download/ZeltoClient.deb", "", properties, file,
                   CountProgress, &aborting);
    fclose(file);
    // The header said 200, but the body was cut: the exchange failed.
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(200u, e.http);
    // 42 is libcurl's CURLE_ABORTED_BY_CALLBACK.
    EXPECT_EQ(42u, e.plugin);
    EXPECT_LT(aborting.lastDone, static_cast<double>(content.size()));
}

} // namespace
