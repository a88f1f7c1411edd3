// The synchronous requests through the client API of a started library:
// the dispatch table's size checks and results, the speaker volume scale,
// the configuration and portal-history requests and the private requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "AppConfigurationTestSupport.h"
#include "ClientTestSupport.h"
#include "Platform/Keychain/QelKeychainTesting.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppDeviceSelection.h"
#include "Products/Client/ClientLib/AppPortal.h"
#include "Products/Client/ClientLib/AppPortalCache.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppRequest.h"
#include "Products/Client/ClientLib/AppRequestTesting.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppMediaGate.h"
#include "Products/Client/ClientLib/AppStatistics.h"
#include "Products/Client/ClientLib/ZeltoClient.h"
#include "Products/Client/ClientLib/ZeltoClientTesting.h"
#include "Products/Client/ClientLib/AppMachineInformation.h"
#include "SDK/Qel/Os/QelInit.h"

using namespace client_test;

namespace
{

// Each test runs against its own freshly started library. Tests send through the public API and
// then look behind it: log_ holds what was logged, while logic_ and config_ are borrowed pointers
// into the running library, so they are not freed here and must not be used once TearDown has
// stopped it. A failed ASSERT in SetUp skips the test body, but TearDown still runs.
class AppRequestTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The logic state outlives a single test within the process, so it is reset at both ends:
        // here against leftovers, and in TearDown for whoever runs next.
        AppLogicResetForTesting();
        QelKeychainVirtualReset();
        // The virtual keychain is emptied and installed before the library is initialised, so it
        // is already in place for start-up. TearDown takes the table out again by passing nullptr.
        QelKeychainInitialize(&kQelKeychainVirtualOps);
        ASSERT_TRUE(QelOsInitialize());
        AppMachineSetEndpointIdForTesting("feedface");
        logParams_ = {nullptr, 0, dir_.Path().c_str(), "ReqTest_", nullptr};
        ASSERT_TRUE(ZeltoClientInitialize(OutEventRecorder::Callback, &events_, &logParams_));
        // The capture begins after initialisation and before the start, so tests can search the
        // lines logged by ZeltoClientStart but not those logged by ZeltoClientInitialize.
        log_ = std::make_unique<LogCapture>();
        ASSERT_TRUE(ZeltoClientStart(OutEventRecorder::Callback, &events_, &logParams_, nullptr,
                                     nullptr, nullptr, nullptr, false));
        logic_ = static_cast<AppLogic*>(ZeltoClientGetAppLogic());
        ASSERT_NE(nullptr, logic_);
        config_ = logic_->configuration;
        ASSERT_NE(nullptr, config_);
    }
    void TearDown() override
    {
        // The reverse of SetUp: the library stops while the log capture still exists, and is
        // uninitialised only after the capture is gone. log_ may be empty here if SetUp failed
        // early, and resetting an empty pointer does nothing.
        ZeltoClientStop();
        log_.reset();
        EXPECT_TRUE(ZeltoClientUninitialize());
        AppMachineSetEndpointIdForTesting(nullptr);
        QelOsUninitialize();
        AppLogicResetForTesting();
        QelKeychainInitialize(nullptr);
    }
    // The size defaults to that of the record type, and the third argument lets a test claim a
    // wrong one. For an array, T is the whole array: the address of a char[5] sends 5 bytes, not
    // the size of a pointer.
    template <typename T> int32_t Send(int32_t code, T* record, uint32_t size = sizeof(T))
    {
        return ZeltoClientSendRequest(code, record, size);
    }
    // A private sub-request; the API's own result is always 0.
    void SendPrivate(uint32_t code, void* data, uint64_t size)
    {
        // Clearing the envelope first leaves the members not set below at zero. A test that needs
        // another value in one of them has to build the envelope itself, as the window shares
        // request does.
        ZeltoClientRequestPrivate_ request;
        std::memset(&request, 0, sizeof request);
        request.requestType = code;
        request.data = data;
        request.dataSize = size;
        // The size given here is that of the envelope, so a wrong size for the inner data passes
        // the outer check and reaches the sub-request. Since the result stays 0 even then, callers
        // must judge by the record's contents or the log.
        EXPECT_EQ(0,
                  ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_PRIVATE, &request, sizeof request));
    }

    PreferencesFolder preferences_;
    TempDir dir_;
    // This is the context pointer handed to the library with the callback. As a member it is
    // destroyed after TearDown has stopped the library.
    OutEventRecorder events_;
    ZeltoClientLogParams_ logParams_;
    std::unique_ptr<LogCapture> log_;
    AppLogic* logic_ = nullptr;
    AppConfiguration* config_ = nullptr;
};

// ---------------------------------------------------------------- dispatch

TEST_F(AppRequestTest, EveryRowChecksItsSizeBeforeTouchingTheRecord)
{
    // Passing false selects the table of public requests, and true that of the private
    // sub-requests. The lower bound on the count keeps the loop from passing by having nothing to
    // check.
    const auto rows = AppRequestGetRowsForTesting(false);
    ASSERT_GT(rows.size(), 70u);
    for (const AppRequestRowInfo& row : rows)
    {
        // Rows with rule 2 are left out, as are those of size 0, for which there is no size one
        // byte shorter to try.
        if (row.rule == 2 || row.size == 0)
            continue;
        SCOPED_TRACE(row.name);
        // The buffer has one byte more than the record, so the request that claims size + 1 is
        // still backed by real memory.
        std::vector<uint8_t> buffer(row.size + 1, 0x5A);
        const std::vector<uint8_t> before = buffer;
        // One byte short is refused and changes nothing.
        EXPECT_EQ(2, ZeltoClientSendRequest(row.code, buffer.data(), row.size - 1));
        EXPECT_EQ(before, buffer);
        if (row.rule == 0)
        {
            // An exact-size record is refused one byte long as well.
            EXPECT_EQ(2, ZeltoClientSendRequest(row.code, buffer.data(), row.size + 1));
            EXPECT_EQ(before, buffer);
        }
        // Here the size is right and only the pointer is null, which gives the same result 2 as a
        // wrong size.
        EXPECT_EQ(2, ZeltoClientSendRequest(row.code, nullptr, row.size));
        // All requests sent for this row were refused, so finding its name shows that a request is
        // logged even when it goes no further.
        EXPECT_TRUE(log_->Contains(std::string("AppEvents: Received ") + row.name)) << row.name;
    }
    EXPECT_TRUE(log_->Contains("App: Parameter size is invalid!"));
}

// An unknown code has its own result, 4, apart from the 2 for a bad size or null record and the 1
// for a query that has nothing to report. The codes tried include zero, a negative one and 100102.
TEST_F(AppRequestTest, UnknownCodesGiveFourAndChangeNothing)
{
    for (int32_t code : {0, 100101 + 1, 199998, 300400, -1})
    {
        uint8_t record[64];
        std::memset(record, 0x33, sizeof record);
        EXPECT_EQ(4, ZeltoClientSendRequest(code, record, sizeof record)) << code;
        for (uint8_t b : record)
            ASSERT_EQ(0x33, b);
    }
    EXPECT_TRUE(log_->Contains("AppEvents: Got an unhandled ZeltoClientRequest!"));
}

TEST_F(AppRequestTest, ResultsOfQueriesWithoutACall)
{
    // The start value -5 makes sure that the state compared below was really written. The expected
    // value goes through AppLogicPublicCallState because callers see a mapped state, not the
    // internal one.
    ZeltoClientRequestInt32_ state{-5};
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_CALL_STATE, &state));
    EXPECT_EQ(AppLogicPublicCallState(APP_STATE_IDLE), state.value);
    // Nothing to show outside a conference.
    ZeltoClientRequestRouter_ router;
    // The record is filled with 'x', so the empty address below proves that the handler clears it
    // although it answers 1. A result of 1 therefore does not mean that the record was left alone.
    std::memset(&router, 'x', sizeof router);
    EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_GET_CURRENT_SESSION_ZELTO_ROUTER, &router));
    EXPECT_EQ('\0', router.routerAddress[0]);
    ZeltoClientRequestInvitingUser_ inviter;
    EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_GET_INVITING_USER, &inviter));
    ZeltoClientRequestInt32_ kbps{};
    EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_GET_SEND_MAX_KBPS, &kbps));
    ZeltoClientRequestDockCounts_ docks{};
    EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_GET_DOCK_COUNTS, &docks));
    // The size is checked before the call state: the same request gives 1 at full size and 2 when
    // one byte short.
    EXPECT_EQ(2, Send(ZELTO_CLIENT_REQUEST_GET_DOCK_COUNTS, &docks, sizeof docks - 1));
    // Without a media object the energies are -100.
    ZeltoClientPrivateRequestAudioEnergy_ energy{1, 1};
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_AUDIO_ENERGY_INFO, &energy));
    EXPECT_EQ(-100, energy.rendererEnergy);
    EXPECT_EQ(-100, energy.capturerEnergy);
}

// In guest login the identity and connection answers come from the guest's
// sign-in record, proxies included; the portal features are the user's list.
TEST_F(AppRequestTest, GuestSessionAnswersAndUserPortalFeatures)
{
    {
        // The record and the guest flag change together under requestLock. The block ends before
        // the first request is sent, so a handler that takes the lock on this thread is not
        // blocked by it.
        QelMutexLocker lock(&logic_->requestLock);
        ZeltoClientInEventSignIn_& r = logic_->savedSignIn;
        std::memset(&r, 0, sizeof r);
        std::strcpy(r.serverAddress, "guest-vm.example");
        std::strcpy(r.serverPort, "17992");
        std::strcpy(r.userName, "guest-42");
        std::strcpy(r.portalAddress, "https://guest.example/");
        r.proxyType = 1;
        // The sign-in record holds a list of proxies while the connectivity answer has room for
        // one, and entry 0 is the one expected there.
        std::strcpy(r.zeltoProxyAddress[0], "proxy.example");
        std::strcpy(r.zeltoProxyPort[0], "443");
        r.ravoSecured = 1;
        r.guestLogin = 1;
        // Guest login is marked twice, in the saved record and in the logic itself, and both are
        // undone together further down.
        logic_->guestLogin = true;
    }
    auto info = std::make_unique<ZeltoClientRequestConnectivityInfo_>();
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_CONNECTIVITY_INFO, info.get()));
    EXPECT_STREQ("guest-vm.example", info->serverAddress);
    EXPECT_STREQ("17992", info->serverPort);
    EXPECT_STREQ("guest-42", info->userName);
    EXPECT_STREQ("https://guest.example/", info->portalAddress);
    EXPECT_EQ(1, info->serverSecured);
    EXPECT_EQ(1, info->guestLogin);
    EXPECT_EQ(1, info->proxyType);
    EXPECT_STREQ("proxy.example", info->zeltoProxyAddress);
    EXPECT_STREQ("443", info->zeltoProxyPort);
    auto user = std::make_unique<ZeltoClientRequestCurrentUser_>();
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_CURRENT_USER, user.get()));
    EXPECT_STREQ("guest-42", user->currentUserID);
    char portal[64];
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PORTAL_SERVER_ADDRESS, portal, sizeof portal);
    EXPECT_STREQ("https://guest.example/", portal);
    {
        QelMutexLocker lock(&logic_->requestLock);
        // With the record cleared and the flag off, the same request must fall back to the
        // configuration: the server address is then the configured one and no longer
        // guest-vm.example.
        std::memset(&logic_->savedSignIn, 0, sizeof logic_->savedSignIn);
        logic_->guestLogin = false;
    }
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_CONNECTIVITY_INFO, info.get()));
    EXPECT_EQ(0, info->guestLogin);
    EXPECT_EQ(AppConfigurationGetServerAddress(config_), info->serverAddress);

    ZeltoClientPrivatePortalFeatures_ list{};
    list.featureCount = 2;
    list.features[0] = {3, 1};
    list.features[1] = {40, 0}; // beyond the known names: reported as 16
    AppLogicSetPortalFeatures(logic_, &list);
    ZeltoClientPrivatePortalFeatures_ read;
    // The record is filled with 0x6B, so the zero found in entry 2, past the two features that
    // were set, shows that unused entries are cleared and not left as the caller had them.
    std::memset(&read, 0x6B, sizeof read);
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_PORTAL_FEATURES, &read));
    EXPECT_EQ(2u, read.featureCount);
    EXPECT_EQ(3, read.features[0].featureName);
    EXPECT_EQ(1, read.features[0].isEnabled);
    EXPECT_EQ(16, read.features[1].featureName);
    EXPECT_EQ(0, read.features[2].featureName);
}

TEST_F(AppRequestTest, LayoutAndWatchFormat)
{
    // The tile count is 9 here, which the page knows as 32.
    ZeltoClientRequestLayout_ layout{};
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_LAYOUT, &layout));
    EXPECT_EQ(32u, layout.layout_num);
    EXPECT_EQ(AppConfigurationPreferredLayoutEnabled(config_) ? 1 : 0, layout.layout_wide);

    // Copies the four characters in memory order, so the number depends on the machine's byte
    // order. On a little-endian one "ARGB" becomes 0x42475241, with 'A' in the lowest byte.
    auto fourCc = [](const char* t)
    {
        uint32_t v;
        std::memcpy(&v, t, 4);
        return v;
    };
    ZeltoClientRequestUint32_ format{};
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_WATCH_VIDEO_FRAME_FORMAT, &format));
    EXPECT_EQ(fourCc("ARGB"), format.value);
    // NV12 is answered with 0 and yet ARGB is read back, so the result does not tell whether a
    // format was taken. A caller has to read the format again, as is done here; I420 below does
    // take effect.
    format.value = fourCc("NV12");
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_WATCH_VIDEO_FRAME_FORMAT, &format));
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_WATCH_VIDEO_FRAME_FORMAT, &format));
    EXPECT_EQ(fourCc("ARGB"), format.value);
    format.value = fourCc("I420");
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_WATCH_VIDEO_FRAME_FORMAT, &format));
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_WATCH_VIDEO_FRAME_FORMAT, &format));
    EXPECT_EQ(fourCc("I420"), format.value);
}

// The request gives a position and a size, while the logic stores edges. The right edge would be
// INT32_MAX - 10 + 100, which is 90 too many for 32 bits, so it stops at INT32_MAX. The bottom
// edge is an ordinary sum, -5 + 20 = 15.
TEST_F(AppRequestTest, LayoutRectangleEdgesStayWithin32Bits)
{
    ZeltoClientRect_ rect{INT32_MAX - 10, -5, 100, 20};
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_LAYOUT_RECT, &rect));
    EXPECT_EQ(INT32_MAX, logic_->videoRect.right);
    EXPECT_EQ(15, logic_->videoRect.bottom);
}

TEST_F(AppRequestTest, LogFilterIsBoundedByTheRecord)
{
    // No NUL in the record: the filter ends with the record.
    char filter[5] = {'d', 'e', 'b', 'u', 'g'};
    // Send takes T as char[5] here, so the record size is exactly the five letters, and reading on
    // in search of a terminator would leave the array.
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_LOG_LEVELS_AND_CATEGORIES, &filter));
    EXPECT_TRUE(log_->Contains("AppEvents: setting log levels and categories to debug"));
}

// ---------------------------------------------------------------- volume

TEST(AppSpeakerVolume, EveryRequestValueOnBothScales)
{
    for (uint32_t scale : {200u, 150u})
    {
        // The highest percent is not the scale itself in both cases: the 150 scale ends at 125,
        // the 200 scale at 200.
        const uint32_t top = scale == 200 ? 200 : 125;
        for (uint32_t v = 0; v <= 65535; ++v)
        {
            const uint32_t p = AppSpeakerVolumeToPercent(v, scale);
            // The checks in these loops are fatal, so a broken conversion stops at its first bad
            // value instead of reporting up to 65536 of them.
            ASSERT_LE(p, top) << v;
            // Quantising is stable: the value of a percent gives that percent back.
            const uint32_t q = AppSpeakerPercentToVolume(p, scale);
            ASSERT_LE(q, 65535u);
            // Turning a percent into a volume and back must give the same percent. Otherwise
            // reading the volume and setting it again would make it drift a little each time.
            ASSERT_EQ(p, AppSpeakerVolumeToPercent(q, scale)) << v;
            if (v > 0)
            {
                ASSERT_GE(p, AppSpeakerVolumeToPercent(v - 1, scale)) << v; // monotonic
            }
        }
        for (uint32_t p = 0; p <= 200; ++p)
        {
            const uint32_t v = AppSpeakerPercentToVolume(p, scale);
            ASSERT_LE(v, 65535u);
            // Percents above the top of the scale are cut to it: on the 150 scale a request for
            // 180 percent gives a volume that reads back as 125.
            ASSERT_EQ(std::min(p, top), AppSpeakerVolumeToPercent(v, scale)) << p;
        }
        EXPECT_EQ(top, AppSpeakerVolumeToPercent(65535, scale));
    }
    EXPECT_EQ(100u, AppSpeakerVolumeToPercent(32768, 200));
    // 100 * 65535 / 200 is 32767.5 and the half is dropped. The loop above requires 32767 to read
    // as 100 again, although 32767 * 200 / 65535 lies just under 100, so the way back to percent
    // cannot simply cut off the fraction.
    EXPECT_EQ(32767u, AppSpeakerPercentToVolume(100, 200));
    EXPECT_EQ(65535u, AppSpeakerPercentToVolume(200, 200));
    // The scale is chosen by the name of the device, and a null name gets the same 200 as the
    // built-in output.
    EXPECT_EQ(150u, AppSpeakerVolumeScale("USB Chat 50 Speaker"));
    EXPECT_EQ(200u, AppSpeakerVolumeScale("Built-in Output"));
    EXPECT_EQ(200u, AppSpeakerVolumeScale(nullptr));
}

TEST_F(AppRequestTest, MicrophoneVolumeIsClampedAndStored)
{
    // 70000 is above the 16-bit range and must be stored as 65535, not wrapped to 4464. One
    // request sets both the master volume and the stream gain.
    ZeltoClientRequestUint32_ volume{70000};
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN, &volume));
    EXPECT_EQ(65535u, AppConfigurationGetMicrophoneMasterVolume(config_));
    EXPECT_EQ(65535u, AppConfigurationGetMicrophoneStreamVolumeGain(config_));
    volume.value = 30000;
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN, &volume));
    ZeltoClientRequestUint32_ read{};
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN, &read));
    EXPECT_EQ(30000u, read.value);
    // Without a call the speaker volume is only stored and refused.
    ZeltoClientRequestUint32_ speaker{32768};
    EXPECT_EQ(1, Send(ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_OUT, &speaker));
    EXPECT_EQ(32768u, AppConfigurationGetSpeakerVolume(config_));
}

// ---------------------------------------------------------------- configuration

TEST_F(AppRequestTest, SetConfigurationWithAFreshReadChangesNothing)
{
    auto record = std::make_unique<ZeltoClientRequestConfiguration_>();
    ASSERT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_CONFIGURATION, record.get()));
    const std::string server = AppConfigurationGetServerAddress(config_);
    const uint32_t proxy = AppConfigurationGetProxySettings(config_);
    // Sending back what was just read must raise no refusal bit, or a page that changes one field
    // would be blamed for others it never touched.
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_CONFIGURATION, record.get()));
    EXPECT_EQ(server, AppConfigurationGetServerAddress(config_));
    EXPECT_EQ(proxy, AppConfigurationGetProxySettings(config_));
    // Unchanged values alone could also mean that the request was dropped, and the log line rules
    // that out.
    EXPECT_TRUE(log_->Contains("App: Received GUI request to change configuration"));
}

TEST_F(AppRequestTest, SetConfigurationRefusalsAndStores)
{
    auto fresh = std::make_unique<ZeltoClientRequestConfiguration_>();
    ASSERT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_CONFIGURATION, fresh.get()));
    struct Case
    {
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything. What
        // they change has to come from the record itself, such as its device counts.
        void (*change)(ZeltoClientRequestConfiguration_*);
        // The complete expected answer: one bit naming the refused field, or 0 when the change is
        // taken.
        int32_t result;
    } cases[] = {
        {"microphone beyond the list",
         [](ZeltoClientRequestConfiguration_* r)
         { r->currentMicrophone = r->numberMicrophones + 5; },
         0x8},
        {"speaker beyond the list",
         [](ZeltoClientRequestConfiguration_* r) { r->currentSpeaker = r->numberSpeakers + 1; },
         0x20},
        {"camera beyond the list",
         [](ZeltoClientRequestConfiguration_* r) { r->currentCamera = r->numberCameras + 1; },
         0x80},
        {"video preference 5", [](ZeltoClientRequestConfiguration_* r) { r->videoPreferences = 5; },
         0x100000},
        {"video preference 54",
         [](ZeltoClientRequestConfiguration_* r) { r->videoPreferences = 54; }, 0},
        {"loopback policy 3", [](ZeltoClientRequestConfiguration_* r) { r->switches[21] = 3; },
         0x200000},
        {"server address",
         [](ZeltoClientRequestConfiguration_* r) { std::strcpy(r->serverAddress, "vm.example"); },
         0},
    };
    // Each case starts from a new read of the configuration, so a refused value does not travel on
    // into the next record and add its own bit there.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto record = std::make_unique<ZeltoClientRequestConfiguration_>();
        ASSERT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_CONFIGURATION, record.get()));
        c.change(record.get());
        EXPECT_EQ(c.result, Send(ZELTO_CLIENT_REQUEST_SET_CONFIGURATION, record.get()));
    }
    // The stored values after the whole table: 54 was accepted after the refused 5, and the
    // loopback policy reads 2, not the refused 3.
    EXPECT_EQ(54u, AppConfigurationGetVideoPreferences(config_));
    EXPECT_EQ("vm.example", AppConfigurationGetServerAddress(config_));
    EXPECT_EQ(2u, AppConfigurationGetSelfViewLoopbackPolicy(config_));
    EXPECT_TRUE(log_->Contains("App: Attempt to set invalid (5) video preference mode is ignored"));
}

// The page sends 0x9E8 and 0x828 is stored: the bits 0x40, 0x80 and 0x100 are dropped. The request
// still answers 0, so the page is not told about it.
TEST_F(AppRequestTest, ProxyBitsOfTheSystemAreNeverTakenFromThePage)
{
    auto record = std::make_unique<ZeltoClientRequestConfiguration_>();
    ASSERT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_CONFIGURATION, record.get()));
    record->proxySettings = 0x8 | 0x20 | 0x40 | 0x80 | 0x100 | 0x800;
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_CONFIGURATION, record.get()));
    uint32_t stored = 0;
    uint32_t length = sizeof stored;
    // Reads the stored setting by its name instead of calling AppConfigurationGetProxySettings, so
    // the check sees what was written and not what a getter makes of it.
    ASSERT_TRUE(AppConfigurationQueryValueWithVersionAndLength(
        APP_CONFIGURATION_VERSION, "Proxy Settings", APP_CONFIGURATION_VALUE_UNSIGNED, &stored,
        &length, QelMallocAllocatorGet()));
    EXPECT_EQ(0x8u | 0x20u | 0x800u, stored);
}

TEST_F(AppRequestTest, ServerChangeInACallOnlyResetsTheConnectionPath)
{
    // Any value but 0 would do, since it only has to make the reset visible. The joined state is
    // set by hand and there is no real call behind it.
    logic_->connectionPath = 3;
    logic_->state = APP_STATE_JOINED;
    auto record = std::make_unique<ZeltoClientRequestConfiguration_>();
    ASSERT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_CONFIGURATION, record.get()));
    std::strcpy(record->serverAddress, "other.example");
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_CONFIGURATION, record.get()));
    EXPECT_EQ(0, logic_->connectionPath);
    EXPECT_EQ(APP_STATE_JOINED, logic_->state.load());
    // Puts the state back to idle, so that the library is not stopped in TearDown while claiming a
    // call that never took place.
    logic_->state = APP_STATE_IDLE;
}

TEST_F(AppRequestTest, PortalHistoryKeepsFive)
{
    ZeltoClientRequestPortalHistory_ history;
    std::memset(&history, 0, sizeof history);
    for (int i = 0; i < 5; ++i)
        std::snprintf(history.portalAddress[i], sizeof history.portalAddress[i], "p%d.example", i);
    // The count comes from the caller and claims more entries than were filled in. It must be cut
    // to five, and the request still succeeds.
    history.numPortals = 9;
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_PORTAL_HISTORY, &history));
    EXPECT_EQ(5u, AppConfigurationGetNumOfPortalHistory(config_));
    ZeltoClientRequestPortalHistory_ read;
    std::memset(&read, 0x7F, sizeof read);
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_PORTAL_HISTORY, &read));
    EXPECT_EQ(5u, read.numPortals);
    // The last of the five entries is checked, so a history that lost its end would be noticed.
    EXPECT_STREQ("p4.example", read.portalAddress[4]);
    // A wrong size changes nothing.
    history.numPortals = 1;
    EXPECT_EQ(2, Send(ZELTO_CLIENT_REQUEST_SET_PORTAL_HISTORY, &history, sizeof history - 4));
    EXPECT_EQ(5u, AppConfigurationGetNumOfPortalHistory(config_));
}

// ---------------------------------------------------------------- private requests

TEST_F(AppRequestTest, PrivateSubRequestsCheckTheirSize)
{
    for (const AppRequestRowInfo& row : AppRequestGetRowsForTesting(true))
    {
        if (row.rule == 2 || row.size == 0)
            continue;
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> buffer(row.size + 1, 0x5A);
        const std::vector<uint8_t> before = buffer;
        // SendPrivate cannot see the sub-request's own result, so an unchanged buffer is the
        // evidence that the wrong size was refused.
        SendPrivate(static_cast<uint32_t>(row.code), buffer.data(), row.size - 1);
        EXPECT_EQ(before, buffer);
        if (row.rule == 0)
        {
            SendPrivate(static_cast<uint32_t>(row.code), buffer.data(), row.size + 1);
            EXPECT_EQ(before, buffer);
        }
    }
    // An unknown sub-code changes nothing either.
    uint8_t data[16];
    std::memset(data, 0x11, sizeof data);
    SendPrivate(300000, data, sizeof data);
    for (uint8_t b : data)
        ASSERT_EQ(0x11, b);
    EXPECT_TRUE(log_->Contains("Received ZELTO_CLIENT_REQUEST_PRIVATE that is unknown!"));
}

// The list is a ring of ten slots. A saved domain approves itself and its subdomains without
// regard to case, but the match must begin at a label: "notexample.com" ends in the same letters
// and is still refused.
TEST_F(AppRequestTest, ApprovedDomainsRotateAndMatchOnLabels)
{
    auto save = [&](const std::string& host)
    {
        ZeltoClientPrivateRequestSaveApprovedDomain_ record;
        std::memset(&record, 0, sizeof record);
        std::strcpy(record.domain, host.c_str());
        SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_SAVE_APPROVED_DOMAIN, &record, sizeof record);
    };
    auto approved = [&](const std::string& host)
    {
        ZeltoClientPrivateRequestIsApprovedDomain_ record;
        std::memset(&record, 0, sizeof record);
        std::strcpy(record.domain, host.c_str());
        // 7 is neither answer, so a sub-request that does not write its result cannot pass for a
        // yes or a no.
        record.approved = 7;
        SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_IS_APPROVED_DOMAIN, &record, sizeof record);
        return int(record.approved);
    };
    save("example.com");
    EXPECT_EQ(1, approved("example.com"));
    EXPECT_EQ(1, approved("Meet.EXAMPLE.com"));
    EXPECT_EQ(0, approved("example.com.attacker.net"));
    EXPECT_EQ(0, approved("notexample.com"));
    // The later slots are still unused at this point, and an empty host must not be taken as equal
    // to an empty slot.
    EXPECT_EQ(0, approved(""));
    // A domain filling its 257 bytes without a NUL is read within them.
    ZeltoClientPrivateRequestIsApprovedDomain_ full;
    std::memset(full.domain, 'a', sizeof full.domain);
    // Puts the 12 characters of ".example.com" at the very end, after 245 letters, and leaves out
    // the terminator. The match can be found only if the domain is read right up to its last byte.
    std::memcpy(full.domain + sizeof full.domain - 12, ".example.com", 12);
    full.approved = 7;
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_IS_APPROVED_DOMAIN, &full, sizeof full);
    EXPECT_EQ(1, full.approved);
    save("example.com"); // already listed: no slot used
    // example.com holds slot 0, so d1 to d9 fill slots 1 to 9, d10 goes to slot 0 and d11 to slot
    // 1. Had the repeated save above used a slot, all of these would sit one further on and the
    // checks below would fail.
    for (int i = 1; i <= 11; ++i)
        save("d" + std::to_string(i) + ".example.org");
    // Ten slots: the tenth new domain replaced the first, the eleventh the second.
    EXPECT_STREQ("d10.example.org", AppConfigurationGetApprovedDomainNamesListAt(config_, 0));
    EXPECT_STREQ("d11.example.org", AppConfigurationGetApprovedDomainNamesListAt(config_, 1));
    EXPECT_STREQ("d2.example.org", AppConfigurationGetApprovedDomainNamesListAt(config_, 2));
    // Being replaced in the ring also withdraws the approval.
    EXPECT_EQ(0, approved("example.com"));
    EXPECT_EQ(1, approved("d11.example.org"));
}

TEST_F(AppRequestTest, SelfAccountDataAndLayoutRecords)
{
    ZeltoClientPrivateRequestSelfAccountData_ account;
    std::memset(&account, 0x44, sizeof account);
    // Four bytes short, the request must not even write the flag; at full size the flag becomes 0.
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_SELF_ACCOUNT_DATA, &account, sizeof account - 4);
    EXPECT_EQ(0x44, account.valid);
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_SELF_ACCOUNT_DATA, &account, sizeof account);
    EXPECT_EQ(0, account.valid);
    EXPECT_EQ(0x44, account.account[0]); // nothing saved: only the flag is written

    // The layout needs a media object.
    ZeltoClientPrivateRequestLayout_ layout;
    std::memset(&layout, 0x22, sizeof layout);
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT, &layout, sizeof layout);
    EXPECT_EQ(0x22222222u, layout.layoutNum);
}

// The sub-requests that need a call leave their records alone outside one;
// the echo and gain record is always cleared and filled; the portal cache
// answers for caches that hold nothing yet and refuses unknown ids.
TEST_F(AppRequestTest, PrivateSubRequestsOutsideACall)
{
    ZeltoClientPrivateRequestEncoderLayers_ layers;
    // The pattern is what "left alone" is measured by, as the sub-requests report no result of
    // their own through SendPrivate.
    std::memset(&layers, 0x5C, sizeof layers);
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODER_LAYERS, &layers, sizeof layers);
    EXPECT_EQ(0x5C5C5C5Cu, layers.temporalLayers);
    int32_t coupling = 7;
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_AUDIO_STATS, &coupling, sizeof coupling);
    EXPECT_EQ(7, coupling);
    ZeltoClientRequestInt32_ kbps{640};
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_SET_SEND_MAX_KBPS, &kbps, sizeof kbps);
    EXPECT_EQ(640, kbps.value);

    ZeltoClientPrivateRequestAecAgcInformation_ aec;
    std::memset(&aec, 0x5C, sizeof aec);
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_AEC_AGC_INFORMATION, &aec, sizeof aec);
    EXPECT_EQ(AppConfigurationGetAecAgcMethod(config_), aec.aecAgcMethod);
    // Walks over six one-byte fields that lie next to each other from joined onwards. Adding,
    // moving or widening a field there changes what this loop checks.
    const uint8_t* flags = &aec.joined; // joined, microphone and the state after them
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(0, flags[i]) << i;
    EXPECT_EQ(0, aec.hasVoiceProcessing | aec.hasAutoGain | aec.voiceProcessingSettable |
                     aec.autoGainSettable);

    auto shares = std::make_unique<ZeltoClientRequestWindowShares_>();
    shares->numApp = shares->newApp = shares->currApp = 3;
    // Built by hand because the fourth member has to be 2 here, and SendPrivate leaves it at 0.
    // The counts start at 3, so the zero sum below shows that they were reset.
    ZeltoClientRequestPrivate_ request{ZELTO_CLIENT_PRIVATE_REQUEST_GET_OR_SET_WINDOW_SHARES,
                                       shares.get(), sizeof *shares, 2};
    EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_PRIVATE, &request));
    EXPECT_EQ(0, shares->numApp + shares->newApp + shares->currApp);
    // Without a media object there is no debug window to show.
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_SHOW_AUDIO_DEBUG_WINDOW, nullptr, 0);

    PortalDataCacheSummary_ summary;
    std::memset(&summary, 0x5C, sizeof summary);
    summary.cacheId = 1;
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PORTAL_DATA_CACHE_SUMMARY, &summary,
                sizeof summary);
    EXPECT_EQ(1u, summary.result);
    EXPECT_EQ(32u, summary.max);
    EXPECT_EQ(1u, summary.state);
    // An unknown cache id is still answered, with result 2, whereas a known but empty cache gives
    // 1 together with its limits.
    summary.cacheId = 7;
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PORTAL_DATA_CACHE_SUMMARY, &summary,
                sizeof summary);
    EXPECT_EQ(2u, summary.result);
    auto page = std::make_unique<ZeltoClientPrivateOutEventPortalCache_>();
    page->cacheId = 2;
    page->start = 4;
    page->count = 10;
    page->result = 9;
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PORTAL_DATA_CACHE, page.get(), sizeof *page);
    // The answer is rewritten to what was delivered: ten entries were asked for and none exist, so
    // the count becomes 0, while the requested start of 4 is kept.
    EXPECT_EQ(1, page->result);
    EXPECT_EQ(0u, page->count);
    EXPECT_EQ(4u, page->start);
    EXPECT_EQ(32u, page->max);
    page->cacheId = 3; // the entity ids are not a window to read
    page->result = 9;
    SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_PORTAL_DATA_CACHE, page.get(), sizeof *page);
    // Unlike the summary, this sub-request leaves the record untouched for an id it does not
    // serve, so the 9 is still there. A caller has to preset the result to notice it.
    EXPECT_EQ(9, page->result);
}

// The page picks a camera by its index in the list it was given: the index
// already chosen, one beyond the list, a suspended camera and another
// device type are refused and leave the choice as it was.
TEST_F(AppRequestTest, CameraChoiceByIndex)
{
    auto list = std::make_unique<ZeltoClientRequestDevices_>();
    list->deviceType = ZELTO_CLIENT_DEVICE_TYPE_VIDEO;
    // Index 30 lies beyond the two cameras added below, so the list itself names no valid choice
    // and the selection has to settle on one of them.
    list->currentIndex = 30;
    for (const char* name : {"Cam A", "Cam B"})
    {
        ZeltoClientRequestDeviceEntry_* e = &list->devices[list->numDevices++];
        std::snprintf(e->deviceName, sizeof e->deviceName, "%s", name);
        std::snprintf(e->deviceId, sizeof e->deviceId, "id-%s", name);
        e->properties = DeviceSelectionTypeBitsOfKind(ZELTO_CLIENT_DEVICE_TYPE_VIDEO);
    }
    ASSERT_TRUE(DeviceSelectionManagerSetNewDeviceList(QelMallocAllocatorGet(), list.get(), false,
                                                       false, false, false, false, nullptr));
    // Sends the choice and returns the camera selected afterwards. It asks for the camera even
    // when the request names another device type, so a refusal shows as an unchanged index.
    auto choose = [&](int32_t index, int32_t type = ZELTO_CLIENT_DEVICE_TYPE_VIDEO)
    {
        auto record = std::make_unique<ZeltoClientPrivateRequestSetDevices_>();
        record->deviceType = type;
        record->currentIndex = index;
        SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_SET_DEVICES, record.get(), sizeof *record);
        return DeviceSelectionManagerGetSelectedDeviceIndex(ZELTO_CLIENT_DEVICE_TYPE_VIDEO);
    };
    const int32_t first =
        DeviceSelectionManagerGetSelectedDeviceIndex(ZELTO_CLIENT_DEVICE_TYPE_VIDEO);
    ASSERT_TRUE(first == 0 || first == 1) << first;
    // Turns 0 into 1 and 1 into 0, so the test holds whichever of the two cameras was picked
    // first.
    const int32_t other = 1 - first;
    EXPECT_EQ(first, choose(first));
    EXPECT_TRUE(log_->Contains("App: Camera selection change request via GUI is invalid"));
    // The index is a valid new choice here, so the device type is the one reason left to refuse
    // it.
    EXPECT_EQ(first, choose(other, ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN)); // cameras only
    EXPECT_EQ(first, choose(2));                                        // beyond the list
    EXPECT_FALSE(log_->Contains("App: Camera selection changed via GUI"));

    // A suspended camera follows the list, disabled.
    AppDeviceLogic* devices = &logic_->devices;
    {
        // The lock is released at the end of this block, before the next request is sent from the
        // same thread.
        QelMutexLocker lock(&devices->localDeviceListLock);
        ASSERT_EQ(0u, devices->numCameras);
        std::snprintf(devices->cameras[0].name, sizeof devices->cameras[0].name, "Cam C");
        devices->cameras[0].suspended = true;
        devices->numCameras = 1;
    }
    // Index 2 was beyond the list a moment ago. With two listed cameras at 0 and 1 it now means
    // the suspended Cam C, which is recognised and logged but does not become the selection.
    EXPECT_EQ(first, choose(2));
    EXPECT_TRUE(log_->Contains("App: Selected a disabled camera via GUI"));
    // Removes the made-up camera again. The lock is held to the end of the test body, which is
    // before TearDown stops the library.
    QelMutexLocker lock(&devices->localDeviceListLock);
    devices->numCameras = 0;
}

// Requests from two threads while the event thread handles mute, resize and
// CPU impact events: every field a request reads is atomic or copied under its lock
// (the ThreadSanitizer build checks this test).
TEST_F(AppRequestTest, RequestsFromTwoThreadsBesideTheEventThread)
{
    std::atomic<bool> done{false};
    // Each thread works on records of its own, so what the two share is the library's state and
    // the done flag. The lambda refers to locals of the test, which is why both threads are joined
    // before it ends.
    auto requester = [&](int seed)
    {
        auto info = std::make_unique<ZeltoClientRequestConnectivityInfo_>();
        auto user = std::make_unique<ZeltoClientRequestCurrentUser_>();
        for (int i = 0; !done.load(); ++i)
        {
            ZeltoClientRequestInt32_ state{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_CALL_STATE, &state));
            ZeltoClientRequestPid_ pid;
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_PID, &pid));
            char text[129] = {};
            std::snprintf(text, sizeof text, "pid-%d-%d", seed, i);
            SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_SET_PID, text, sizeof text);
            ZeltoClientRequestLayout_ layout{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_LAYOUT, &layout));
            ZeltoClientRequestBool_ muted{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_MUTED_AUDIO_IN, &muted));
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_CONNECTIVITY_INFO, info.get()));
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_CURRENT_USER, user.get()));
            ZeltoClientRequestSessionDisplayInfo_ display{};
            Send(ZELTO_CLIENT_REQUEST_GET_CURRENT_SESSION_DISPLAY_INFO, &display);
            ZeltoClientRect_ rect{seed, i % 50, 640, 360};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_LAYOUT_RECT, &rect));
            ZeltoClientRequestCommunicationStatus_ status{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_COMMUNICATION_STATUS, &status));
            ZeltoClientPrivatePortalFeatures_ features{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_PORTAL_FEATURES, &features));
            ZeltoClientRequestSetLabel_ label{};
            std::snprintf(label.labelText, sizeof label.labelText, "label %d", i);
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_SET_LABEL, &label));
            ZeltoClientPrivateRequestSaveApprovedDomain_ domain{};
            // Twelve names per thread make 24 for ten slots, so the ring keeps replacing entries
            // while the other thread saves its own.
            std::snprintf(domain.domain, sizeof domain.domain, "t%d-%d.example", seed, i % 12);
            SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_SAVE_APPROVED_DOMAIN, &domain, sizeof domain);
            ZeltoClientRequestAlarms_ alarms{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_ALARMS, &alarms));
            ZeltoClientRequestParticipantsLimit_ limit{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_PARTICIPANTS_LIMIT, &limit));
            ZeltoClientRequestInt32_ language{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_LANGUAGE, &language));
            ZeltoClientRequestBool_ serverMuted{};
            EXPECT_EQ(0, Send(ZELTO_CLIENT_REQUEST_GET_MUTED_SERVER_AUDIO_IN, &serverMuted));
            ZeltoClientPrivateRequestLectureModeStatus_ lecture{};
            SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_GET_LECTURE_MODE_STATUS, &lecture,
                        sizeof lecture);
            int32_t loginType = i & 1;
            SendPrivate(ZELTO_CLIENT_PRIVATE_REQUEST_SET_LOGIN_TYPE, &loginType, sizeof loginType);
        }
    };
    std::thread a(requester, 1);
    std::thread b(requester, 2);
    for (int i = 0; i < 200; ++i)
    {
        ZeltoClientInEventMute_ mute{static_cast<ZeltoClientBool8>(i & 1)};
        // Steps through three event codes in a row, starting with the one for audio input, and
        // relies on them being consecutive numbers. The value sent alternates between 0 and 1.
        ZeltoClientSendEvent(ZELTO_CLIENT_IN_EVENT_MUTE_AUDIO_IN + i % 3, &mute, sizeof mute);
        ZeltoClientInEventResize_ resize{i, i, 800, 600};
        ZeltoClientSendEvent(ZELTO_CLIENT_IN_EVENT_RESIZE, &resize, sizeof resize);
        // The renderer's CPU impact reports raise alarms (action 0) and
        // clear them (action 9) on the event thread.
        const int32_t impact[15] = {2, 0, 0, 0, 1, 0, 5, 0, 0, 3, 4, 0, 8, 9, i & 1 ? 9 : 0};
        OnEvent(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_CPU_USAGE_IMPACT, impact, sizeof impact,
                logic_);
        // Every eighth round waits for the logic to become idle, which spreads the events over the
        // running requests instead of queueing all 200 rounds at once.
        if (i % 8 == 0)
            AppLogicWaitIdleForTesting(logic_, 5000);
    }
    QelThreadSleep(QelTimeMsecs(300));
    // Must come before the joins, as the threads loop until they see it.
    done = true;
    a.join();
    b.join();
    // Ten slots, each holding a domain that some thread saved.
    for (uint32_t slot = 0; slot < 10; ++slot)
        EXPECT_NE('\0', AppConfigurationGetApprovedDomainNamesListAt(config_, slot)[0]) << slot;
}

// A request reading the statistics record keeps it while the logic frees
// it: the free waits for the request; what the request reads afterwards
// finds no record.
TEST_F(AppRequestTest, StatisticsRecordOutlivesTheRequestReadingIt)
{
    const char uri[] = "ravu:p1@example.com";
    ASSERT_TRUE(StatisticsUpdateParticipant(logic_, uri, 1000, 500));
    std::atomic<bool> destroyed{false};
    // Declared outside the block so that it can be joined after the request's scope has closed.
    std::thread destroyer;
    {
        // Stands in for a request that is being served: as long as this scope is open, the free
        // has to wait.
        AppMediaScope request(logic_);
        StatisticsEntry entry{};
        ASSERT_TRUE(StatisticsGetParticipant(logic_, uri, &entry));
        EXPECT_EQ(1000u, entry.videoBytes);
        // From here to the join, checks must not be fatal: returning early would destroy a thread
        // that is still joinable, which ends the process.
        destroyer = std::thread(
            [&]
            {
                AppStatisticsDestroy(logic_);
                destroyed = true;
            });
        // Waits up to 5 seconds until the other thread is counted as a closer at the gate. Without
        // this, the check that nothing is freed yet could pass merely because that thread had not
        // started.
        for (int i = 0; i < 500; ++i)
        {
            {
                std::lock_guard<std::mutex> lock(logic_->mediaGate.lock);
                if (logic_->mediaGate.closers > 0)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Gives a free that does not wait the time to finish and be noticed by the next check.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(destroyed.load());
        // The record is withdrawn before the free waits, so the same lookup that succeeded above
        // now fails although the request is still open.
        EXPECT_FALSE(StatisticsGetParticipant(logic_, uri, &entry));
    }
    // Joining inside the block would never return, since the free waits for the scope and the
    // scope would wait for the thread.
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(nullptr, logic_->statistics.load());
}

} // namespace
