// Signing one host program in and out, driven in framed JSON as the page
// drives it, on loopback in a private network namespace: the portal peer
// answers the log-in and names the endpoint's manager, which registers the
// endpoint and binds the user with a challenge; a sign-in with manager data
// needs no portal; a sign-off empties what the preferences file keeps; a
// stop while the log-in waits for the manager ends at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EndToEndSupport.h"
#include "Platform/Window/Tests/QelXvfbTestSupport.h"
#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavo.h"
#include "SDK/Qel/Os/QelTime.h"
// After the time module, which it uses without including.
#include "SDK/Qel/ConferenceServer/Ravo/Tests/RavoClientTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"
#include "Tests/Peers/Portal/PortalSoapPeer.h"

namespace
{

constexpr int kReplyMs = 30000;
const char kUser[] = "alice";
const char kManagerId[] = "manager-1";
const char kChallenge[] = "ch-e2e-51";

long Ms(std::chrono::steady_clock::duration d)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class EndToEndSignInTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        folder_ = std::string(QEL_TEST_BINARY_DIR) + "/signin-" + std::to_string(getpid());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        ASSERT_TRUE(QelCsRavoInitialize());
        ravoUp_ = true;
        portal_ = std::make_unique<qelpeer::PortalSoapPeer>();
        portal_->SetVersion("4.1.0");
        // After the bind the endpoint asks for a token and uses it as the
        // password from then on.
        portal_->SetAuthToken("token-of-alice");
        portal_->AddUser(kUser, "pw", "token-of-alice");
        manager_ = std::make_unique<qelpeer::RavoManager>("127.0.0.1", kManagerId, "ep-1");
        ASSERT_TRUE(manager_->ok());
        portal_->SetUserManager(kUser, kManagerId, manager_->AddressText());
        // The portal knows the bind answer the manager expects: the desktop
        // service takes it as the user's password.
        portal_->RequireCredentials(
            "ZeltoDesktopService", kUser,
            qelpeer::RavoManager::ChallengeResponse(kChallenge, "pak-" + std::string(kUser)));
        ASSERT_TRUE(sound_.Start(folder_ + "/pulse")) << sound_.log();
        ASSERT_TRUE(display_.Start("640x480x24", true)) << "no Xvfb with GLX";
    }

    void TearDown() override
    {
        if (!inside_)
            return;
        host_.reset();
        display_.Stop();
        sound_.Stop();
        manager_.reset();
        portal_.reset();
        if (ravoUp_)
            QelCsRavoUninitialize();
        if (!HasFailure())
            std::filesystem::remove_all(folder_);
    }

    // The host, started ("InEventStart").
    void Launch()
    {
        host_ = std::make_unique<e2e::Host>(
            e2e::HostOptions(folder_ + "/host", display_.display(), sound_.Address()));
        ASSERT_TRUE(host_->started());
        ASSERT_EQ("ZeltoClient started", e2e::StartLibrary(*host_, kReplyMs))
            << host_->Transcript();
    }

    // The preferences file the library keeps its configuration in.
    std::string Preferences() const
    {
        std::string all;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(folder_ + "/host/config", error))
            if (entry.is_regular_file() && entry.path().extension() == ".json")
                all += e2e::ReadFile(entry.path());
        return all;
    }

    // "InEventLogin" at the portal peer as the user.
    void LogIn()
    {
        Json::Value login;
        login["type"] = "InEventLogin";
        login["portalUri"] = portal_->ServicesUrl();
        login["userName"] = kUser;
        login["userPass"] = "pw";
        host_->Send(login);
    }

    // A key of the preferences file (under its version), null when absent.
    Json::Value Stored(const std::string& key) const
    {
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(Preferences());
        if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject())
            return Json::Value();
        for (const std::string& version : root.getMemberNames())
            if (root[version].isObject() && root[version].isMember(key))
                return root[version][key];
        return Json::Value();
    }

    // The manager sees the Join; StartUpdates until the page hears of the
    // registration (out-event 400).
    void Register()
    {
        qelpeer::RavoDocument join;
        ASSERT_TRUE(manager_->WaitFor(QELCSRAVOPARSERCONTENT_Notification,
                                      QELCSRAVOPARSERNOTIFICATION_Join, &join, 0, 30))
            << host_->Transcript();
        bool registered = false;
        for (int attempt = 0; attempt < 40 && !registered; ++attempt)
        {
            const size_t from = host_->Count();
            manager_->SendCommand(ravotest::StartUpdates);
            registered = !host_->WaitForCode(400, 500, from).isNull();
        }
        ASSERT_TRUE(registered) << host_->Transcript();
    }

    // The manager binds the user with a challenge; the answer is the one
    // the manager computes from the portal access key.
    void BindUser(const std::string& secret)
    {
        qelpeer::ZcapBindUser request;
        request.user = kUser;
        request.challenge = kChallenge;
        const unsigned id =
            manager_->SendZcapRequest(qelpeer::RavoManager::ZcapBindUserBody(request));
        qelpeer::ZcapOutcome outcome;
        ASSERT_TRUE(manager_->WaitZcapAnswer(id, &outcome, 20)) << host_->Transcript();
        EXPECT_EQ("OK", outcome.code);
        EXPECT_EQ(qelpeer::RavoManager::ChallengeResponse(request.challenge, secret),
                  outcome.challengeResponse);
    }

    std::vector<std::string> PortalOperations()
    {
        std::vector<std::string> names;
        for (const auto& call : portal_->Calls())
            if (!call.operation.empty())
                names.push_back(call.operation);
        return names;
    }

    // Every portal call: operation, service, user, status and the refusal.
    std::string PortalTrace()
    {
        std::string out;
        for (const auto& call : portal_->Calls())
            out += call.operation + " " + call.service + " " + call.user + " " +
                   std::to_string(call.status) + " " + call.problem + "\n";
        return out;
    }

    bool inside_ = false;
    bool ravoUp_ = false;
    std::string folder_;
    e2e::SoundServer sound_;
    XvfbServer display_;
    std::unique_ptr<qelpeer::PortalSoapPeer> portal_;
    std::unique_ptr<qelpeer::RavoManager> manager_;
    std::unique_ptr<e2e::Host> host_;
};

// "InEventLogin": version, log in, user name and link at the portal; the
// manager the portal named registers the endpoint and binds the user; the
// page hears 2300, 400, 2302, 2303 and 201900, and the portal joins the
// history. "InEventSignoff" then reports 2304 and empties the stored keys.
TEST_F(EndToEndSignInTest, PortalLoginBindsTheUserAndSignoffForgetsIt)
{
    if (!inside_)
        return;
    ASSERT_NO_FATAL_FAILURE(Launch());
    const size_t from = host_->Count();
    LogIn();

    const Json::Value logged = host_->WaitForCode(2300, kReplyMs, from);
    ASSERT_FALSE(logged.isNull()) << host_->Transcript();
    EXPECT_EQ(0, logged["params"]["error"].asInt());
    EXPECT_EQ(kUser, logged["params"]["userName"].asString());
    EXPECT_EQ(portal_->ServicesUrl(), logged["params"]["portalUri"].asString());
    ASSERT_NO_FATAL_FAILURE(Register());
    // Registered, not yet bound: the log-in still waits.
    EXPECT_TRUE(host_->WaitForCode(2302, 0, from).isNull());
    ASSERT_NO_FATAL_FAILURE(BindUser("pak-" + std::string(kUser)));

    const Json::Value linked = host_->WaitForCode(2302, kReplyMs, from);
    ASSERT_FALSE(linked.isNull()) << host_->Transcript() << PortalTrace();
    EXPECT_EQ(0, linked["params"]["error"].asInt());
    EXPECT_FALSE(host_->WaitForCode(2303, kReplyMs, from).isNull()) << host_->Transcript();
    const Json::Value comm = host_->WaitForCode(201900, kReplyMs, from);
    ASSERT_FALSE(comm.isNull()) << host_->Transcript();
    EXPECT_TRUE(comm["params"]["status"].asBool());
    EXPECT_TRUE(host_->WaitForCode(2304, 0, from).isNull());
    const std::vector<std::string> expected = {"GetPortalVersionRequest", "LogInRequest",
                                               "GetUserNameRequest", "LinkEndpointRequest"};
    std::vector<std::string> operations = PortalOperations();
    operations.resize(std::min(operations.size(), expected.size()));
    EXPECT_EQ(expected, operations);
    // The page's 400 carries no status: the library's log names it.
    EXPECT_TRUE(e2e::WaitUntil(
        [&] {
            return host_->Logs().find("ZeltoManager connection status is Active") !=
                   std::string::npos;
        },
        5000));
    // The stored keys of the sign-in, and the portal in the history.
    EXPECT_EQ(kUser, Stored("User ID").asString());
    EXPECT_EQ(kManagerId, Stored("VM Identity").asString());
    EXPECT_EQ("127.0.0.1", Stored("Server Address").asString());
    EXPECT_EQ(portal_->ServicesUrl(), Stored("Portal Address").asString());
    const Json::Value history = Stored("Portal History");
    ASSERT_TRUE(history.isArray()) << Preferences();
    ASSERT_EQ(1u, history.size()) << Preferences();
    EXPECT_NE(std::string::npos, history[0].asString().find("un=alice")) << history;
    EXPECT_NE(std::string::npos, history[0].asString().find(portal_->BaseUrl())) << history;

    const size_t before = host_->Count();
    Json::Value signoff;
    signoff["type"] = "InEventSignoff";
    host_->Send(signoff);
    const Json::Value out = host_->WaitForCode(2304, kReplyMs, before);
    ASSERT_FALSE(out.isNull()) << host_->Transcript();
    EXPECT_EQ(1, out["params"]["cause"].asInt());
    EXPECT_EQ(0, out["params"]["error"].asInt());
    qelpeer::RavoDocument exit;
    EXPECT_TRUE(manager_->WaitFor(QELCSRAVOPARSERCONTENT_Notification,
                                  QELCSRAVOPARSERNOTIFICATION_Exit, &exit, 0, 10));
    // The sign-off empties the stored keys; the history stays.
    for (const char* key :
         {"User ID", "VM Identity", "Server Address", "Server Port", "Portal Address"})
        EXPECT_EQ("", Stored(key).asString()) << key;
    EXPECT_EQ(1u, Stored("Portal History").size());
    host_->CloseInput();
    EXPECT_EQ(0, host_->Wait(30000)) << host_->StderrText();
}

// "InEventSignIn" with the manager's data signs in without the portal: the
// manager registers the endpoint, the page hears 300 with the kind of the
// sign-in, and the bind answers with the access key as the secret.
TEST_F(EndToEndSignInTest, SignInWithManagerDataNeedsNoPortal)
{
    if (!inside_)
        return;
    ASSERT_NO_FATAL_FAILURE(Launch());
    const size_t from = host_->Count();
    const std::string address = manager_->AddressText();
    Json::Value signIn;
    signIn["type"] = "InEventSignIn";
    signIn["serverAddress"] = address.substr(0, address.rfind(':'));
    signIn["serverPort"] = address.substr(address.rfind(':') + 1);
    signIn["userName"] = kUser;
    signIn["portalAccessKey"] = "key-of-alice";
    signIn["vmIdentity"] = kManagerId;
    signIn["portalVersion"] = "4.1.0";
    // The page sends every member; one missing fails the in-event.
    signIn["portalAddress"] = "";
    signIn["locationTag"] = "";
    signIn["proxyType"] = 0;
    signIn["numberProxies"] = 0;
    signIn["ravoSecured"] = false;
    signIn["guestLogin"] = false;
    signIn["showDialpad"] = true;
    signIn["showStartmeeting"] = false;
    host_->Send(signIn);
    const Json::Value signedIn = host_->WaitForCode(300, kReplyMs, from);
    ASSERT_FALSE(signedIn.isNull()) << host_->Transcript();
    EXPECT_EQ(3, signedIn["params"]["signinType"].asInt());
    EXPECT_FALSE(signedIn["params"]["guestLogin"].asBool());
    EXPECT_TRUE(signedIn["params"]["showDialpad"].asBool());
    ASSERT_NO_FATAL_FAILURE(Register());
    ASSERT_NO_FATAL_FAILURE(BindUser("key-of-alice"));
    EXPECT_FALSE(host_->WaitForCode(2303, kReplyMs, from).isNull()) << host_->Transcript();
    EXPECT_TRUE(portal_->Calls().empty());
    // Six seconds after the start the credential report finds no portal
    // address stored (cause 0); its thread is joined on its end event.
    const Json::Value report = host_->WaitForCode(202002, 15000, from);
    ASSERT_FALSE(report.isNull()) << host_->Transcript();
    EXPECT_EQ(0, report["params"]["reason"].asInt());
    EXPECT_NE(std::string::npos, host_->Logs().find("UserCredentialReportThread_0 started"));
    host_->CloseInput();
    EXPECT_EQ(0, host_->Wait(30000)) << host_->StderrText();
}

// A manager that never registers the endpoint keeps the log-in in its 60 s
// wait; "InEventStop" wakes it and the library stops at once, without a
// 2302 and without the thread left behind (the host exits cleanly).
TEST_F(EndToEndSignInTest, StopDuringTheWaitForTheManagerEndsAtOnce)
{
    if (!inside_)
        return;
    manager_->Script("Join", {qelpeer::RavoAnswer::Silence, 0});
    ASSERT_NO_FATAL_FAILURE(Launch());
    const size_t from = host_->Count();
    LogIn();
    ASSERT_FALSE(host_->WaitForCode(2300, kReplyMs, from).isNull()) << host_->Transcript();
    qelpeer::RavoDocument join;
    ASSERT_TRUE(manager_->WaitFor(QELCSRAVOPARSERCONTENT_Notification,
                                  QELCSRAVOPARSERNOTIFICATION_Join, &join, 0, 30))
        << host_->Transcript();
    const size_t before = host_->Count();
    const auto sent = std::chrono::steady_clock::now();
    Json::Value stop;
    stop["type"] = "InEventStop";
    host_->Send(stop);
    ASSERT_FALSE(host_->WaitForReply("InEventStop", kReplyMs, before).isNull())
        << host_->Transcript();
    const long stopMs = Ms(std::chrono::steady_clock::now() - sent);
    ::testing::Test::RecordProperty("stop_ms", std::to_string(stopMs));
    std::printf("[  FIGURE  ] stop_ms = %ld\n", stopMs);
    // The wait itself ends at once (a second at most, measured at 0.3 to
    // 0.8 s here including the whole sanitized library's stop); the bound
    // leaves room for a loaded machine and still tells it from the 60 s.
    EXPECT_LT(stopMs, 3000) << host_->Transcript();
    EXPECT_TRUE(host_->WaitForCode(2302, 0, from).isNull());
    host_->CloseInput();
    EXPECT_EQ(0, host_->Wait(30000)) << host_->StderrText();
}

} // namespace
