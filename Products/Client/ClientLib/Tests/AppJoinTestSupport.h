#pragma once
// The joins' test fixtures: a constructed logic with its configuration and,
// over Xvfb's GLX, its media object; and beside it the loopback conference
// router in a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AppConfigurationTestSupport.h"
#include "ClientTestSupport.h"
#include "Platform/Gl/QelGlTesting.h"
#include "Platform/Gl/Tests/QelGlTestSupport.h"
#include "Platform/Keychain/QelKeychainTesting.h"
#include "Products/Client/ClientLib/AppConferenceTransportsInternal.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppFecc.h"
#include "Products/Client/ClientLib/AppJoin.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicEvents.h"
#include "Products/Client/ClientLib/AppLogicMedia.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/ZeltoClient.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"
#include "Products/Client/ClientLib/ZeltoClientTesting.h"
#include "SDK/Qel/AppFramework/QelAppTransport.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelCaptureTestSupport.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"
#include "SDK/Qel/Transport/QelTransportManager.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Ui/QelWindow.h"
#include "Tests/Peers/Router/RouterPeer.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace join_test
{

using namespace client_test;

constexpr const char* kRouterUri = "ravu:conf-1@127.0.0.1:5070;transport=TCP";

inline bool WaitUntil(const std::function<bool()>& done, int ms = 30000)
{
    return qeltest::WaitUntil(done, std::chrono::milliseconds(ms));
}

// The internal events the logic queues, by code.
class InternalWatch
{
  public:
    InternalWatch() { AppLogicSetEventObserverForTesting(Observe, this); }
    ~InternalWatch() { AppLogicSetEventObserverForTesting(nullptr, nullptr); }
    size_t Count(uint32_t code)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (uint32_t c : seen_)
            n += c == code ? 1 : 0;
        return n;
    }

  private:
    static void Observe(uint32_t source, uint32_t code, const void*, uint32_t, void* self)
    {
        auto* watch = static_cast<InternalWatch*>(self);
        if (source != EVENT_SOURCE_INTERNAL)
            return;
        std::lock_guard<std::mutex> lock(watch->mutex_);
        watch->seen_.push_back(code);
    }
    std::mutex mutex_;
    std::vector<uint32_t> seen_;
};

// A constructed logic with a configuration and, over Xvfb's GLX, its media
// object; started when the test needs the event thread.
class AppJoinFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        AppLogicResetForTesting();
        initialised_ = StartClientLibraryForTest(&logParams_, dir_.Path().c_str(), "JoinTest_");
        ASSERT_TRUE(initialised_);
        interfaces_ = std::make_unique<VirtualInterfaces>();
        ASSERT_TRUE(QelUiInitialize());
        uiInitialised_ = true;
        if (!XvfbForGl::Installed())
            GTEST_SKIP() << "Xvfb is not installed";
        static XvfbForGl xvfb;
        static const bool started = xvfb.Start();
        ASSERT_TRUE(started) << "no Xvfb with GLX could be started";
        QelGlVirtualReset();
        ASSERT_NE(nullptr, AppConfigurationConstruct(&config_, "", QelMallocAllocatorGet()));
        configBuilt_ = true;
        AppLogicSetConfiguration(&config_);
        logic_ = std::make_unique<AppLogic>();
        ASSERT_NE(nullptr, AppLogicConstruct(logic_.get(), OutEventRecorder::Callback, &events_,
                                             nullptr, nullptr, QelMallocAllocatorGet()));
        constructed_ = true;
        std::strcpy(logic_->participantId, "ep-join");
        std::strcpy(logic_->displayName, "Tester");
        logic_->bindUserSendLimit = -1;
        logic_->bindUserReceiveLimit = -1;
    }
    void TearDown() override
    {
        // Before the stop: a test that failed half-way may have left the
        // manual clock set, and the stop's waits would never see their
        // deadlines come.
        qeltest::ReleaseManualClock();
        if (constructed_)
        {
            AppLogicStop(logic_.get());
            DestroyQelAppObj(logic_.get());
            AppLogicDestruct(logic_.get());
        }
        AppLogicSetConfiguration(nullptr);
        if (configBuilt_)
            AppConfigurationDestruct(&config_);
        if (uiInitialised_)
        {
            QelGlPlatformInitialize(nullptr);
            QelUiUninitialize();
        }
        interfaces_.reset();
        StopClientLibraryForTest(initialised_);
        AppLogicResetForTesting();
    }
    std::vector<uint32_t> Messages()
    {
        std::vector<uint32_t> out;
        for (const OutEvent& e : events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE))
            out.push_back(UserMessageOf(e).messageType);
        return out;
    }
    bool HasMessage(uint32_t message)
    {
        for (uint32_t m : Messages())
            if (m == message)
                return true;
        return false;
    }
    std::vector<int32_t> PublicStates() { return PublicCallStates(events_); }
    // Runs what the event thread would run, while it handles nothing: the
    // workers started here are joined there later.
    void AsEventThread(const std::function<void()>& work)
    {
        AppLogicWaitIdleForTesting(logic_.get(), 5000);
        AppLogicHoldEventThreadForTesting(true);
        work();
        AppLogicHoldEventThreadForTesting(false);
    }
    // What the manager's join request leaves behind, then the join.
    void Join(const char* router = kRouterUri)
    {
        std::strcpy(logic_->routerAddress, router);
        std::strcpy(logic_->conferenceId, "conf-1");
        bool started = false;
        AsEventThread(
            [&]
            {
                UpdateState(logic_.get(), APP_STATE_JOINING);
                started = StartJoin(logic_.get());
            });
        ASSERT_TRUE(started);
    }
    void LeaveConference()
    {
        AsEventThread([&] { Leave(logic_.get()); });
    }
    int32_t State() { return logic_->state.load(); }
    bool NoWorkerRuns()
    {
        return !logic_->joinThread.running && !logic_->leaveThread.running &&
               !logic_->cleanupThread.running && !logic_->statThread.running;
    }

    TempDir dir_;
    PreferencesFolder prefs_;
    OutEventRecorder events_;
    ZeltoClientLogParams_ logParams_;
    AppConfiguration config_;
    std::unique_ptr<VirtualInterfaces> interfaces_;
    std::unique_ptr<AppLogic> logic_;
    bool initialised_ = false;
    bool uiInitialised_ = false;
    bool configBuilt_ = false;
    bool constructed_ = false;
};

// tshark writing everything on loopback to the file; live() once the
// capture runs. Stop (or the end of the object) waits until the file holds
// everything sent so far, then ends tshark.
class LoopbackCapture
{
  public:
    explicit LoopbackCapture(const std::string& file) : file_(file)
    {
        pid_ = fork();
        if (pid_ == 0)
        {
            execlp("tshark", "tshark", "-q", "-i", "lo", "-w", file.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        live_ = pid_ > 0 && qeltest::WaitUntilCaptureIsLive(file);
    }
    ~LoopbackCapture() { Stop(); }
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;
    bool live() const { return live_; }
    void Stop()
    {
        if (pid_ <= 0)
            return;
        if (live_)
        {
            EXPECT_TRUE(qeltest::WaitUntilCaptureHoldsEverythingSent(file_));
        }
        kill(pid_, SIGINT);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    std::string file_;
    pid_t pid_ = -1;
    bool live_ = false;
};

inline QelTransport* Registered(const char* name)
{
    return QelTransportManagerGetTransport(QelTransportManagerGetDefault(), name);
}

// ------------------------------------------------------------ joins through the router

// Advances the manual clock a second at a time, leaving the loops real time
// to run what fell due, until done or the limit; the seconds advanced.
inline int AdvanceUntil(const std::function<bool()>& done, int limitSeconds)
{
    int seconds = 0;
    while (!done() && seconds < limitSeconds)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(1000LL * 1000 * 1000);
        ++seconds;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return seconds;
}

// The loopback router listens on the framework's TCP transport; the join
// builds its own transports beside it.
class AppJoinRouterTest : public AppJoinFixture
{
  protected:
    void SetUp() override
    {
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        AppJoinFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        router_ = routerCertificate_.empty()
                      ? RouterPeerCreate(routerUri_, routerListensAt_)
                      : RouterPeerCreateSecured(routerUri_, routerListensAt_,
                                                routerCertificate_.c_str(), routerKey_.c_str());
        ASSERT_NE(nullptr, router_);
        ASSERT_TRUE(AppLogicStart(logic_.get(), "ep-join"));
    }
    void TearDown() override
    {
        if (!inside_)
            return;
        qeltest::ReleaseManualClock(); // as the base's teardown, before the stop
        if (constructed_)
            AppLogicStop(logic_.get());
        DestroyQelAppObj(logic_.get());
        if (router_)
            RouterPeerDestroy(router_);
        AppJoinFixture::TearDown();
    }
    bool Joined()
    {
        return WaitUntil([&] { return State() == APP_STATE_JOINED; }) &&
               AppLogicWaitIdleForTesting(logic_.get(), 5000);
    }
    bool Idle()
    {
        return WaitUntil([&] { return State() == APP_STATE_IDLE && NoWorkerRuns(); }) &&
               AppLogicWaitIdleForTesting(logic_.get(), 5000);
    }
    // Leaves a conference through a ZeltoProxy relay on the manual clock. The
    // router's sessions hold addresses of the endpoint's relay transports
    // (one process, one transport registry): it goes first, and our leave,
    // unanswered, ends with the leave timer.
    void LeaveWithTheRouterGone()
    {
        RouterPeerDestroy(router_);
        router_ = nullptr;
        LeaveConference();
        AdvanceUntil([&] { return State() == APP_STATE_IDLE; }, 35);
        QelTimeClearManualMonotonicTimeForTesting();
    }

    bool inside_ = false;
    // Where the router listens: the address its URI names, unless the test
    // puts a link of its own in front.
    const char* routerListensAt_ = "127.0.0.1:5070";
    const char* routerUri_ = kRouterUri;
    // With a certificate and key (PEM files) the router listens with TLS
    // and answers SRTP with SRTP.
    std::string routerCertificate_;
    std::string routerKey_;
    RouterPeer* router_ = nullptr;
};

} // namespace join_test
