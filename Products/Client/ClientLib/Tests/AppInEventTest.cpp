// The page's in-events through the client API of a started library, handled
// by the event thread: the two tables' announcing lines, size checks and
// gates, and the handlers of self-view, portal login, device tests,
// conference control, layout, join on a router and background.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppConfigurationTestSupport.h"
#include "ClientTestSupport.h"
#include "Platform/Gl/QelGl.h"
#include "Platform/Gl/QelGlTesting.h"
#include "Platform/Keychain/QelKeychainTesting.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppInEventsInternal.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicMedia.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppMachineInformation.h"
#include "Products/Client/ClientLib/AppPortalClientTesting.h"
#include "Products/Client/ClientLib/ZeltoClient.h"
#include "Products/Client/ClientLib/ZeltoClientTesting.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Ui/QelWindow.h"
// Last: the X11 headers it brings define names the records use.
#include "Platform/Gl/Tests/QelGlTestSupport.h"

using namespace client_test;

namespace
{

// The portal requests the handlers start, as the portal client got them.
struct PortalRequest
{
    // A copy of the request's input, taken when the request was made, so a test can compare it
    // after the handler has returned.
    ZeltoClientSoapRequestInput_ in;
    // Kept for comparison; the tests check which callback a handler passed and do not call it, so
    // a recorded request stays unanswered.
    ZeltoClientSoapCallback callback;
};

// Starts the client library for each test on a virtual keychain and GL, and replaces the portal's
// transport with a recorder. Tests send in-events through the client API, wait for the event
// thread, then compare the out-events, log lines, portal requests and fields of the logic. Many
// tests set the logic's state directly instead of running a real join.
class AppInEventTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        AppLogicResetForTesting();
        QelKeychainVirtualReset();
        // The virtual keychain is installed before the library starts and taken away again after
        // it has been uninitialized, so the library runs on it for its whole life.
        QelKeychainInitialize(&kQelKeychainVirtualOps);
        ASSERT_TRUE(QelOsInitialize());
        AppMachineSetEndpointIdForTesting("feedface");
        // The media object draws through GL on an Xvfb display.
        ASSERT_TRUE(QelUiInitialize());
        // Without Xvfb the setup still succeeds, since many tests need no media object; those that
        // do need one check xvfbStarted_ in Joined().
        if (XvfbForGl::Installed())
        {
            // Static, so the display server is started once per process and shared by the tests
            // that follow; the result of that one start is kept with it.
            static XvfbForGl xvfb;
            static const bool started = xvfb.Start();
            xvfbStarted_ = started;
        }
        QelGlVirtualReset();
        // The record holds a bare pointer into dir_'s path, so dir_ has to outlive the library. It
        // does, being a member that goes after TearDown.
        logParams_ = {nullptr, 0, dir_.Path().c_str(), "InEventTest_", nullptr};
        ASSERT_TRUE(ZeltoClientInitialize(OutEventRecorder::Callback, &events_, &logParams_));
        // The capture begins between initialize and start and ends between stop and uninitialize,
        // so it lives within the span in which the library is initialized.
        log_ = std::make_unique<LogCapture>();
        ASSERT_TRUE(ZeltoClientStart(OutEventRecorder::Callback, &events_, &logParams_, nullptr,
                                     nullptr, nullptr, nullptr, false));
        logic_ = static_cast<AppLogic*>(ZeltoClientGetAppLogic());
        ASSERT_NE(nullptr, logic_);
        // The recorder gets the fixture as its context, so TearDown has to remove it before the
        // fixture is destroyed.
        AppPortalSetRequestHandlerForTesting(RecordRequest, this);
        // Starting the client queues events of its own. They are handled before both recorders are
        // cleared, as otherwise they would spoil the exact counts and the checks for no event at
        // all.
        ASSERT_TRUE(AppLogicWaitIdleForTesting(logic_, 5000));
        events_.Clear();
        log_->Clear();
    }
    void TearDown() override
    {
        // googletest runs TearDown even after a fatal failure in SetUp, so the logic may still be
        // NULL here.
        if (logic_)
        {
            // Tests leave states such as JOINED or CALLING behind. The state goes back to IDLE
            // before the media object is destroyed, and both happen while the client still runs.
            logic_->state = APP_STATE_IDLE;
            DestroyQelAppObj(logic_);
        }
        ZeltoClientStop();
        // Removed only after the stop has returned, so a request made while stopping still reaches
        // the recorder and not a real portal.
        AppPortalSetRequestHandlerForTesting(nullptr, nullptr);
        log_.reset();
        EXPECT_TRUE(ZeltoClientUninitialize());
        AppMachineSetEndpointIdForTesting(nullptr);
        QelOsUninitialize();
        AppLogicResetForTesting();
        QelKeychainInitialize(nullptr);
        QelGlPlatformInitialize(nullptr);
        QelUiUninitialize();
    }
    // Static because the hook takes a plain function and a context pointer. It copies the input
    // and returns without calling the callback, so to the logic each request looks as if it were
    // still running; the login test relies on this to find the sign-in state at 2.
    static void RecordRequest(AppLogic*, const ZeltoClientSoapRequestInput_* in,
                              ZeltoClientSoapCallback callback, void* self)
    {
        auto* test = static_cast<AppInEventTest*>(self);
        std::lock_guard<std::mutex> lock(test->requestsMutex_);
        test->requests_.push_back({*in, callback});
    }
    // Returns a copy made under the lock, so the caller can index it while the event thread may
    // still append.
    std::vector<PortalRequest> Requests()
    {
        std::lock_guard<std::mutex> lock(requestsMutex_);
        return requests_;
    }
    // Sends the in-event through the client API and waits until the event
    // thread handled it.
    void Send(int32_t code, const void* data, uint32_t size)
    {
        // ASSERT_ macros return from the enclosing function, which must be void; a failure here
        // ends this helper, not the calling test.
        ASSERT_TRUE(ZeltoClientSendEvent(code, data, size));
        // A handler may build the media object (GL on Xvfb) first.
        ASSERT_TRUE(AppLogicWaitIdleForTesting(logic_, 30000));
    }
    // Passes the record with exactly its own size, which is what the table's size check needs.
    // Short or missing data goes through the three-argument form.
    template <typename R> void Send(int32_t code, const R& record)
    {
        Send(code, &record, sizeof(record));
    }
    // A media object and the JOINED state, as a conference leaves them.
    void Joined()
    {
        ASSERT_TRUE(xvfbStarted_) << "no Xvfb with GLX could be started";
        ASSERT_TRUE(CreateQelAppObj(logic_));
        // Set directly, with no join run, so only the state and the media object are those of a
        // conference; nothing is connected.
        logic_->state = APP_STATE_JOINED;
    }
    // Reads the payload as 32-bit words in the machine's byte order. A payload shorter than count
    // words leaves zeros at the end and a longer one is cut, so the result says nothing about the
    // payload's size. With count 3, eight bytes give two words and a 0.
    std::vector<int32_t> Words(const OutEvent& e, size_t count)
    {
        std::vector<int32_t> words(count, 0);
        std::memcpy(words.data(), e.bytes.data(), std::min(e.bytes.size(), count * 4));
        return words;
    }

    // Declared first and so destroyed last, after the other members are gone.
    PreferencesFolder preferences_;
    TempDir dir_;
    // Filled through the callback given to initialize and start; SetUp empties it once the start
    // has settled.
    OutEventRecorder events_;
    ZeltoClientLogParams_ logParams_;
    std::unique_ptr<LogCapture> log_;
    // Owned by the client library; the fixture only borrows the pointer between start and stop.
    AppLogic* logic_ = nullptr;
    bool xvfbStarted_ = false;
    // Guards requests_, which the event thread writes and the test thread reads.
    std::mutex requestsMutex_;
    std::vector<PortalRequest> requests_;
};

// ---------------------------------------------------------------- the tables

// A record one byte short of its code's is announced and dropped with a
// line of its own; no handler reads it (ASan sees the exact-size copy).
TEST_F(AppInEventTest, EveryRecordOneByteShortIsDroppedWithItsLine)
{
    // Both tables go through the same loop, so a row added to either one is covered without a
    // change here.
    for (bool privateTable : {false, true})
    {
        size_t count = 0;
        const AppInEventRow* rows =
            privateTable ? AppPrivateInEventGetRows(&count) : AppInEventGetRows(&count);
        // The rows hold only the tail of a name; the log lines carry it in full, with the prefix
        // of the row's table.
        const std::string prefix =
            privateTable ? "ZELTO_CLIENT_PRIVATE_IN_EVENT_" : "ZELTO_CLIENT_IN_EVENT_";
        for (size_t i = 0; i < count; ++i)
        {
            const AppInEventRow& row = rows[i];
            // A code without a record has no size to fall short of, and size - 1 would be
            // meaningless.
            if (row.size == 0)
                continue;
            SCOPED_TRACE(row.name);
            log_->Clear();
            // For a record of one byte the vector is empty, and the event is sent with NULL and
            // size 0. For a record of 8 bytes, 7 are sent and the line expected ends in "7 bytes
            // given, its record needs 8".
            std::vector<uint8_t> bytes(row.size - 1, 0x5A);
            Send(static_cast<int32_t>(row.code), bytes.empty() ? nullptr : bytes.data(),
                 static_cast<uint32_t>(bytes.size()));
            const std::string name = prefix + row.name;
            EXPECT_TRUE(log_->Contains("Dropped " + name + ": " + std::to_string(row.size - 1) +
                                       " bytes given, its record needs " +
                                       std::to_string(row.size)));
            // Rows of category NONE are not announced, so for them only the Dropped line is
            // checked. The log was cleared for this row, so the count of one is this row's own.
            if (row.category != APP_IN_EVENT_LOG_NONE)
            {
                EXPECT_EQ(1u, log_->Count("Received " + name));
            }
        }
    }
    // Nothing a dropped record asked for happened.
    EXPECT_TRUE(Requests().empty());
    EXPECT_FALSE(logic_->soundPlaying);
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_DEVICE_TEST).empty());
}

TEST_F(AppInEventTest, AnnouncingLinesCategoriesAndUnknownCodes)
{
    // One code sent without data and the log text it must produce exactly once.
    struct Case
    {
        int32_t code;
        const char* line; // NULL: no line at all
    };
    // The text before the colon is the log category, which differs from row to row. The number
    // alone decides how an unknown code is reported: 1703 as public, 201700 as private and 150000
    // as neither, while 1704 and 1804 are dropped in silence.
    const Case cases[] = {
        {ZELTO_CLIENT_IN_EVENT_SETUP_CAMERA,
         "AppEvents: Received ZELTO_CLIENT_IN_EVENT_SETUP_CAMERA"},
        {ZELTO_CLIENT_IN_EVENT_STOP_PLAYING_CONTINUOUS_DIAL_TONE,
         "App: Received ZELTO_CLIENT_IN_EVENT_STOP_PLAYING_CONTINUOUS_DIAL_TONE"},
        {ZELTO_CLIENT_IN_EVENT_RAW_FRAME, "App: Received ZELTO_CLIENT_IN_EVENT_RAW_FRAME"},
        {1703, "AppEvents: Received unknown public in event!"},
        {1704, nullptr},
        {1804, nullptr},
        {ZELTO_CLIENT_IN_EVENT_START_WATCH_VIDEO_SOURCE, "App: Unsupported function"},
        {ZELTO_CLIENT_IN_EVENT_SELECT_SPEAKER,
         "App: OnEventSelectSpeaker not available for this platform"},
        {ZELTO_CLIENT_PRIVATE_IN_EVENT_VGA2USB,
         "AppEvents: Received ZELTO_CLIENT_PRIVATE_IN_EVENT_VGA2USB"},
        {201700, "AppEvents: Received unknown private in event!"},
        {150000, "AppEvents: Received unknown event from GUI!"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        log_->Clear();
        Send(c.code, nullptr, 0);
        if (c.line)
        {
            EXPECT_EQ(1u, log_->Count(c.line));
        }
        else
        {
            // Dropped without a word. (Not "no Received line at all": the
            // logic's own sources may announce an event of theirs meanwhile.)
            EXPECT_FALSE(log_->Contains("Received unknown"));
            EXPECT_FALSE(log_->Contains("in event"));
        }
    }
    // None of the codes above may answer the page, whether known, unsupported or unknown.
    EXPECT_TRUE(events_.Events().empty());
}

// The gated codes only announce themselves outside a conference; the same
// codes reach their handlers once JOINED.
TEST_F(AppInEventTest, GatesHoldOutsideAConferenceAndOpenInOne)
{
    // A complete record with a NULL sound pointer. It passes the size check, and the handler's
    // complaint about the null data then proves that the handler itself was reached.
    ZeltoClientInEventPlaySound_ sound{nullptr, 44};
    ZeltoClientInEventPreview_ preview{1, 0};
    ZeltoClientInEventEnable_ flag{1};
    Send(ZELTO_CLIENT_IN_EVENT_PLAY_SOUND, sound);
    Send(ZELTO_CLIENT_IN_EVENT_PREVIEW, preview);
    Send(ZELTO_CLIENT_IN_EVENT_SET_FREEZE_IMAGE, flag);
    Send(ZELTO_CLIENT_IN_EVENT_ANSWER, nullptr, 0);
    // SetUp leaves the client outside a conference, so neither the handlers' log line nor their
    // out-events may appear yet, although the codes have been announced.
    EXPECT_FALSE(log_->Contains("Play Sound - null  data passed"));
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_SOUND_ENDED).empty());
    EXPECT_TRUE(events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PREVIEW_MODE).empty());
    EXPECT_TRUE(log_->Contains("Received ZELTO_CLIENT_IN_EVENT_PLAY_SOUND"));
    EXPECT_TRUE(log_->Contains("Received ZELTO_CLIENT_IN_EVENT_ANSWER"));
    Joined();
    Send(ZELTO_CLIENT_IN_EVENT_PLAY_SOUND, sound);
    EXPECT_TRUE(log_->Contains("Play Sound - null  data passed"));
    // Even a sound that could not be played is reported as ended, once. The earlier gated request
    // added nothing, so the count is still one.
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_SOUND_ENDED).size());
    Send(ZELTO_CLIENT_IN_EVENT_PREVIEW, preview);
    EXPECT_EQ(1u, events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PREVIEW_MODE).size());
}

// ---------------------------------------------------------------- handlers

TEST_F(AppInEventTest, SelfViewModeThreeIsTakenAsTwo)
{
    Joined();
    // Mode 3 is logged as illegal but not refused: self-view starts, and the out-event, the logic
    // and the stored configuration all hold 2.
    ZeltoClientInEventPreview_ preview{3, 0};
    Send(ZELTO_CLIENT_IN_EVENT_PREVIEW, preview);
    EXPECT_TRUE(log_->Contains("Illegal preview mode (3) passed to Preview()"));
    EXPECT_TRUE(log_->Contains("Self-view started"));
    const auto reported = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_PREVIEW_MODE);
    ASSERT_EQ(1u, reported.size());
    EXPECT_EQ(2, Words(reported[0], 1)[0]);
    EXPECT_EQ(2, logic_->previewMode);
    EXPECT_EQ(2u, AppConfigurationGetSelfViewPIPStatus(logic_->configuration));
    preview.previewMode = 0;
    Send(ZELTO_CLIENT_IN_EVENT_PREVIEW, preview);
    EXPECT_TRUE(log_->Contains("Self-view stopped"));
    EXPECT_EQ(0u, AppConfigurationGetSelfViewPIPStatus(logic_->configuration));
}

// An empty user name: 2300, 2302 and 2304 with their exact bytes, the
// portal sign-in state back at 1 and no portal request.
TEST_F(AppInEventTest, EmptyPortalLoginReportsItsThreeOutEvents)
{
    // A login is accepted in state 1. State 2 means that one is running, which is what refuses the
    // third login below.
    logic_->portalSignInState = 1;
    ZeltoClientInEventLogin_ login;
    std::memset(&login, 0, sizeof(login));
    std::memset(login.portalUri, 'p', sizeof(login.portalUri)); // fills the field, no NUL
    // Only the password is given; the empty user name alone is enough to refuse the login.
    std::strcpy(login.userPass, "secret");
    Send(ZELTO_CLIENT_IN_EVENT_LOGIN, login);
    // The expected 392 bytes are the error 401 in the first 4, the 256 bytes of the address, and
    // 132 zeros, the first of which ends the string that the page's record left open.
    std::vector<uint8_t> expected2300(392, 0);
    const uint32_t error = 401;
    std::memcpy(expected2300.data(), &error, 4);
    std::memset(expected2300.data() + 4, 'p', 256); // bounded and terminated
    const auto e2300 = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_LOGIN);
    ASSERT_EQ(1u, e2300.size());
    EXPECT_EQ(expected2300, e2300[0].bytes);
    const auto e2302 = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_LINKED);
    ASSERT_EQ(1u, e2302.size());
    // 401 is 0x191, so its bytes in little-endian order are 0x91, 0x01, 0, 0.
    EXPECT_EQ(std::vector<uint8_t>({0x91, 0x01, 0, 0}), e2302[0].bytes);
    const auto e2304 = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT);
    // Signed-out may be reported more than once, so the last report is the one compared: three
    // words, 0, 401 and 0.
    ASSERT_FALSE(e2304.empty());
    std::vector<uint8_t> expected2304(12, 0);
    std::memcpy(expected2304.data() + 4, &error, 4);
    EXPECT_EQ(expected2304, e2304.back().bytes);
    EXPECT_EQ(1, logic_->portalSignInState.load());
    EXPECT_TRUE(log_->Contains("Attempted Login with zero length username or password"));
    // With both, the portal login request goes out with the record's values.
    std::strcpy(login.userName, "alice");
    Send(ZELTO_CLIENT_IN_EVENT_LOGIN, login);
    const auto requests = Requests();
    // Exactly one request in all, which also shows that the login with the empty name sent none.
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(static_cast<uint32_t>(ZELTO_SOAP_LOG_IN), requests[0].in.typeRequest);
    EXPECT_EQ(std::string(256, 'p'), requests[0].in.portalUri);
    // The recorder does not answer the request, so the login stays in progress and the next one
    // meets state 2.
    EXPECT_EQ(2, logic_->portalSignInState.load());
    // A second login while one runs is refused.
    Send(ZELTO_CLIENT_IN_EVENT_LOGIN, login);
    EXPECT_EQ(1u, Requests().size());
    EXPECT_TRUE(log_->Contains("Tried to log-in when loginState = 2"));
}

// The dispatch's own rules of the device tests, each answered with 2830.
TEST_F(AppInEventTest, DeviceTestsReportTheirResults)
{
    ZeltoClientInEventDeviceTest_ start{ZELTO_CLIENT_DEVICE_TEST_START};
    ZeltoClientInEventDeviceTest_ stop{ZELTO_CLIENT_DEVICE_TEST_STOP};
    ZeltoClientInEventDeviceTest_ other{7};
    Send(ZELTO_CLIENT_IN_EVENT_PRECALL_TEST_CAMERA, stop); // not running
    Send(ZELTO_CLIENT_IN_EVENT_PRECALL_TEST_MICROPHONE, other);
    // The camera start is refused on the state alone, so no media object is needed; the log shows
    // JOINED as 6.
    logic_->state = APP_STATE_JOINED;
    Send(ZELTO_CLIENT_IN_EVENT_PRECALL_TEST_CAMERA, start);
    EXPECT_TRUE(log_->Contains("Ignoring the request to test camera. Call state 6 is not valid"));
    EXPECT_TRUE(log_->Contains("Ignoring the request to stop camera test as the test is not"));
    EXPECT_TRUE(log_->Contains("Ignoring the request to test microphone. Requested action 7"));
    // A speaker test while a call is in progress: (1, 1, 2).
    logic_->state = APP_STATE_CALLING;
    // The sound is a string literal, so its address stays valid while the handler and the
    // out-event refer to it.
    ZeltoClientInEventStartPrecallTestSpeaker_ sound{reinterpret_cast<const uint8_t*>("RIFF"), 4};
    Send(ZELTO_CLIENT_IN_EVENT_START_PRECALL_TEST_SPEAKER, sound);
    EXPECT_TRUE(log_->Contains("Ignoring the request to test speaker. Call state 3 is not valid"));
    // The refused sound is handed back at once.
    const auto back = events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_SOUND_ENDED);
    ASSERT_EQ(1u, back.size());
    // The payload is the sound's pointer itself, not its bytes, so the page can tell which buffer
    // it has back. The size is checked before the copy reads that many bytes.
    ASSERT_EQ(sizeof(void*), back[0].bytes.size());
    const void* pointer = nullptr;
    std::memcpy(&pointer, back[0].bytes.data(), sizeof(pointer));
    EXPECT_EQ(static_cast<const void*>(sound.data), pointer);
    logic_->state = APP_STATE_IDLE;
    Send(ZELTO_CLIENT_IN_EVENT_STOP_PRECALL_TEST_SPEAKER, nullptr, 0);
    // A start while the speaker test runs stops it instead.
    logic_->speakerTestRunning = true;
    Send(ZELTO_CLIENT_IN_EVENT_START_PRECALL_TEST_SPEAKER, sound);
    EXPECT_TRUE(log_->Contains("Stopping the speaker test"));
    logic_->speakerTestRunning = false;
    // Two sounds were sent and both came back: the one refused during the call and the one whose
    // start stopped the test. The stop request carries no sound.
    EXPECT_EQ(2u, events_.WithCode(ZELTO_CLIENT_PRIVATE_OUT_EVENT_SOUND_ENDED).size());
    // One answer per request, in the order sent: the device (3 camera, 2 microphone, 1 speaker),
    // the requested action and the result, which is 2 throughout. The unknown action 7 is echoed
    // as it came, so the second request gives {2, 7, 2}.
    const std::vector<std::vector<int32_t>> expected = {
        {3, 2, 2}, {2, 7, 2}, {3, 1, 2}, {1, 1, 2}, {1, 2, 2}, {1, 1, 2},
    };
    const auto results = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_DEVICE_TEST);
    ASSERT_EQ(expected.size(), results.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i], Words(results[i], 3)) << i;
}

TEST_F(AppInEventTest, ConferenceControlCommands)
{
    ZeltoClientInEventConferenceControl_ control;
    std::memset(&control, 0, sizeof(control));
    control.requestId = 12;
    std::memset(control.conferenceId, 'c', sizeof(control.conferenceId)); // no NUL
    // Commands 1 to 7 each become one portal request; 8 is the first number past them and must be
    // refused.
    for (int32_t command = 1; command <= 8; ++command)
    {
        control.command = command;
        Send(ZELTO_CLIENT_IN_EVENT_CONFERENCE_CONTROL_ALL_PARTICIPANTS, control);
    }
    // Entry i belongs to command i + 1. Commands 2 and 3 share type 77 and commands 5 and 6 share
    // type 79, told apart only by kind: command 2 gives {77, 1} and command 3 gives {77, 0}.
    const struct
    {
        uint32_t type;
        int32_t kind;
    } expected[] = {{76, 0}, {77, 1}, {77, 0}, {78, 0}, {79, 1}, {79, 0}, {80, 0}};
    const auto requests = Requests();
    ASSERT_EQ(7u, requests.size());
    for (size_t i = 0; i < 7; ++i)
    {
        EXPECT_EQ(expected[i].type, requests[i].in.typeRequest) << i;
        EXPECT_EQ(expected[i].kind, requests[i].in.kind) << i;
        EXPECT_EQ(12, requests[i].in.requestId);
        // The id that filled its field without a NUL arrives as a terminated string of 16
        // characters.
        EXPECT_EQ(std::string(16, 'c'), requests[i].in.conferenceId);
        EXPECT_EQ(AppLogicConferenceControlAllParticipantsResponse, requests[i].callback);
    }
    const auto refused = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_CONTROL_ALL_RESULT);
    ASSERT_EQ(1u, refused.size());
    // The refusal carries the request id, the command as sent and the result 1001, so the page can
    // match it to its request.
    EXPECT_EQ((std::vector<int32_t>{12, 8, 1001}), Words(refused[0], 3));
    EXPECT_TRUE(log_->Contains("Ignoring unknown control command (8)"));
}

TEST_F(AppInEventTest, RoomSettingsRefusalsReport2820)
{
    ZeltoClientInEventRoomSettings_ settings;
    std::memset(&settings, 0, sizeof(settings));
    settings.requestId = 5;
    settings.roomSettingId = 1;
    struct Case
    {
        int32_t roomType;
        const char* line;
    } const cases[] = {
        {2, "Ignoring the request to change currect active room setting received in state = 0"},
        {1, "Ignoring the request to change default room setting because the entity ID is unknown"},
        {9, "Unsupported room type identification = 9"},
    };
    for (const Case& c : cases)
    {
        settings.roomType = c.roomType;
        Send(ZELTO_CLIENT_IN_EVENT_CONTROL_CONFERENCE_ROOM_SETTINGS, settings);
        EXPECT_TRUE(log_->Contains(c.line)) << c.line;
    }
    const auto refused = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_ROOM_SETTING_RESULT);
    // Each refusal sends one out-event; only the first one's words are compared: request id 5,
    // setting 1, result 1025.
    ASSERT_EQ(3u, refused.size());
    EXPECT_EQ((std::vector<int32_t>{5, 1, 1025}), Words(refused[0], 3));
    EXPECT_TRUE(Requests().empty());
}

TEST_F(AppInEventTest, ResizeKeepsAnUnsetRectangleUnset)
{
    Joined();
    // Position and size, while the logic keeps edges: right is 10 + 300 = 310 and bottom is 20 +
    // 200 = 220.
    ZeltoClientInEventResize_ resize{10, 20, 300, 200};
    Send(ZELTO_CLIENT_IN_EVENT_RESIZE, resize);
    EXPECT_EQ(0, logic_->videoRect.right);
    // Some rectangle that is not empty; once one is set, the same resize takes effect.
    logic_->videoRect = {1, 1, 2, 2};
    Send(ZELTO_CLIENT_IN_EVENT_RESIZE, resize);
    EXPECT_EQ(310, logic_->videoRect.right);
    EXPECT_EQ(220, logic_->videoRect.bottom);
}

TEST_F(AppInEventTest, CancelDeclineAndUnshareReportActionDone)
{
    Send(ZELTO_CLIENT_IN_EVENT_CANCEL, nullptr, 0);
    Send(ZELTO_CLIENT_IN_EVENT_DECLINE, nullptr, 0);
    Send(ZELTO_CLIENT_IN_EVENT_UNSHARE, nullptr, 0);
    const auto done = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_ACTION_DONE);
    // Each of the three answers although no call exists. The first word tells the actions apart
    // and the second is 0 for all of them.
    ASSERT_EQ(3u, done.size());
    EXPECT_EQ((std::vector<int32_t>{200, 0}), Words(done[0], 2));
    EXPECT_EQ((std::vector<int32_t>{301, 0}), Words(done[1], 2));
    EXPECT_EQ((std::vector<int32_t>{601, 0}), Words(done[2], 2));
    // Speaker mute without a media object: result 1.
    ZeltoClientInEventMute_ mute{1};
    Send(ZELTO_CLIENT_IN_EVENT_MUTE_AUDIO_OUT, mute);
    const auto muted = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_MUTED_AUDIO_OUT);
    ASSERT_EQ(1u, muted.size());
    // Two little-endian words, both 1.
    EXPECT_EQ(std::vector<uint8_t>({1, 0, 0, 0, 1, 0, 0, 0}), muted[0].bytes);
}

TEST_F(AppInEventTest, PortalServiceTakesThePrivateRequestType)
{
    ZeltoClientSoapRequestInput_ in{};
    in.requestId = 3;
    in.typeRequest = 0;                                         // a public function number
    std::memset(in.conferenceId, 'x', sizeof(in.conferenceId)); // no NUL
    Send(ZELTO_CLIENT_IN_EVENT_PORTAL_SERVICE, in);
    const auto requests = Requests();
    ASSERT_EQ(1u, requests.size());
    // The page's number is translated before the request goes out, so the expected type comes from
    // the same translation function rather than from a fixed number.
    EXPECT_EQ(static_cast<uint32_t>(GetPrivateFuncForPortalService(0)), requests[0].in.typeRequest);
    EXPECT_EQ(3, requests[0].in.requestId);
    // The last character gives way to the terminating NUL, so one fewer arrives than the page
    // filled in.
    EXPECT_EQ(std::string(sizeof(in.conferenceId) - 1, 'x'), requests[0].in.conferenceId);
    EXPECT_EQ(AppLogicPortalServiceResponse, requests[0].callback);
}

// ---------------------------------------------------------------- private in-events

TEST_F(AppInEventTest, JoinSvcsRefusedOutsideIdle)
{
    ZeltoClientPrivateInEventJoinSvcs_ join;
    std::memset(&join, 0, sizeof(join));
    // The address is valid, so that only the state can be the reason for the refusal; no join is
    // attempted.
    std::strcpy(join.host, "127.0.0.1");
    std::strcpy(join.port, "1");
    struct Case
    {
        int32_t state;
        int32_t message;
    } const cases[] = {{APP_STATE_CALLING, 52}, {APP_STATE_JOINED, 51}};
    for (const Case& c : cases)
    {
        // Emptied for each case, so exactly one user message must come from this request.
        events_.Clear();
        logic_->state = c.state;
        Send(ZELTO_CLIENT_PRIVATE_IN_EVENT_JOIN_SVCS, join);
        // A refused join leaves the state as it was, so it does not disturb the call that is under
        // way.
        EXPECT_EQ(c.state, logic_->state.load());
        const auto messages = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE);
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(c.message, Words(messages[0], 1)[0]);
    }
    EXPECT_TRUE(log_->Contains("Unexpected state of "));
}

// A secure join on a router: 'Ravo Secured' stored, the TLS address formed;
// the join on the closed port then fails back to IDLE.
TEST_F(AppInEventTest, JoinSvcsFormsTheRouterAddress)
{
    ZeltoClientPrivateInEventJoinSvcs_ join;
    std::memset(&join, 0, sizeof(join));
    std::strcpy(join.host, "127.0.0.1");
    std::strcpy(join.port, "9");
    std::memset(join.conferenceId, 'k', sizeof(join.conferenceId)); // no NUL
    join.secure = 1;
    // With the event thread held, the test steps it by hand and can read the fields right after
    // the join request, before later events of the failing join are handled.
    AppLogicHoldEventThreadForTesting(true);
    // Sent directly, because Send() would wait for an idle event thread while it is being held.
    ASSERT_TRUE(ZeltoClientSendEvent(ZELTO_CLIENT_PRIVATE_IN_EVENT_JOIN_SVCS, &join, sizeof(join)));
    // The logic's own sources may have queued an event first (a network or
    // device change): step until the join request itself has been handled.
    for (int step = 0; step < 10 && !log_->Contains("Request to join conference"); ++step)
        ASSERT_TRUE(AppLogicStepEventThreadForTesting(5000));
    // Built from the record's host and port; secure = 1 adds the TLS transport and is also stored
    // in the configuration.
    EXPECT_STREQ("ravu:127.0.0.1:9;transport=TLS", logic_->routerAddress);
    // The unterminated id is cut to the 189 characters that the logic keeps.
    EXPECT_EQ(std::string(189, 'k'), logic_->conferenceId);
    EXPECT_EQ(1u, AppConfigurationGetRavoSecured(logic_->configuration));
    EXPECT_TRUE(logic_->directRouterJoin);
    EXPECT_TRUE(log_->Contains("Request to join conference"));
    // Released so that the join can go on and fail. The loop below waits up to 300 times 100 ms,
    // or 30 seconds, for the state to return to IDLE.
    AppLogicHoldEventThreadForTesting(false);
    for (int i = 0; i < 300 && logic_->state != APP_STATE_IDLE; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(APP_STATE_IDLE, logic_->state.load());
}

TEST_F(AppInEventTest, LayoutChangeTiles)
{
    Joined();
    ZeltoClientPrivateInEventLayout_ layout{0, 32, 1, 4, 0};
    Send(ZELTO_CLIENT_PRIVATE_IN_EVENT_LAYOUT, layout);
    // The second value of the record decides the limit here: 32 gives 9 tiles, and 6, with the
    // other values unchanged, gives 4. Index 2 of the limits is the one that follows the layout.
    EXPECT_EQ(9u, logic_->tileLimits[2]);
    EXPECT_EQ(9u, AppConfigurationGetNumberOfTiles(logic_->configuration));
    layout = {0, 6, 1, 4, 0};
    Send(ZELTO_CLIENT_PRIVATE_IN_EVENT_LAYOUT, layout);
    EXPECT_EQ(4u, logic_->tileLimits[2]);
    // The first value is the number of participants, which the log repeats as 3. The limit falls
    // to 1 and the configuration follows it.
    layout = {3, 1, 0, 4, 0};
    Send(ZELTO_CLIENT_PRIVATE_IN_EVENT_LAYOUT, layout);
    EXPECT_EQ(1u, logic_->tileLimits[2]);
    EXPECT_EQ(1u, AppConfigurationGetNumberOfTiles(logic_->configuration));
    EXPECT_TRUE(log_->Contains("One tile: the renderer shows no conference"));
    EXPECT_TRUE(log_->Contains("participants = 3"));
    EXPECT_TRUE(AppConfigurationPreferredLayoutEnabled(logic_->configuration));
    // Outside a conference nothing changes.
    logic_->state = APP_STATE_IDLE;
    // In the conference a second value of 6 gave 4 tiles; here the limit must stay at the 1 set
    // before.
    layout = {0, 6, 1, 8, 0};
    Send(ZELTO_CLIENT_PRIVATE_IN_EVENT_LAYOUT, layout);
    EXPECT_EQ(1u, logic_->tileLimits[2]);
}

// A second picture while the background thread runs is refused and let go.
TEST_F(AppInEventTest, SecondSetBackgroundOnlyWarns)
{
    // Builds a new record with its own pixel buffer on each call, since the buffer passes to the
    // library with the event and the test does not free it.
    auto Picture = [&]()
    {
        ZeltoClientPrivateInEventSetBackground_ record;
        std::memset(&record, 0, sizeof(record));
        std::memcpy(record.format, "ARGB", 4);
        record.width = 2;
        record.height = 2;
        // Taken from the logic's allocator, as the library releases it there; 2 by 2 pixels of 4
        // bytes make 16.
        record.pixels = static_cast<uint8_t*>(QelAllocatorAllocate(logic_->allocator, 16));
        std::memset(record.pixels, 0x40, 16);
        return record;
    };
    // The thread keeps applying for as long as a conference is joining.
    logic_->state = APP_STATE_JOINING;
    Send(ZELTO_CLIENT_PRIVATE_IN_EVENT_SET_BACKGROUND, Picture());
    // Must hold before the second picture is sent, or that picture would start a thread of its own
    // instead of being refused.
    ASSERT_TRUE(logic_->setBackgroundThread.running.load());
    Send(ZELTO_CLIENT_PRIVATE_IN_EVENT_SET_BACKGROUND, Picture());
    EXPECT_EQ(1u, log_->Count("Set background thread is already running"));
    // Leaving JOINING lets the thread finish; the loop below gives it up to 50 times 100 ms, or 5
    // seconds.
    logic_->state = APP_STATE_IDLE;
    for (int i = 0; i < 50 && logic_->setBackgroundThread.running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The event thread settles as well before the final check, so the test ends with neither
    // thread at work.
    ASSERT_TRUE(AppLogicWaitIdleForTesting(logic_, 5000));
    EXPECT_FALSE(logic_->setBackgroundThread.running.load());
}

TEST_F(AppInEventTest, PortalPassThroughAddsTheServicesPath)
{
    ZeltoClientPrivateInEventZcsoap_ request;
    std::memset(&request, 0, sizeof(request));
    request.typeRequest = ZELTO_SOAP_GET_LOGIN_TYPE;
    std::strcpy(request.portalUri, "https://portal.example");
    Send(ZELTO_CLIENT_PRIVATE_IN_EVENT_ZCSOAP, request);
    request.typeRequest = ZELTO_SOAP_GUEST_LOG_IN;
    std::memset(request.portalUri, 'g', sizeof(request.portalUri)); // no NUL
    Send(ZELTO_CLIENT_PRIVATE_IN_EVENT_ZCSOAP, request);
    const auto requests = Requests();
    ASSERT_EQ(2u, requests.size());
    // The page gives only the portal's base address; the path is appended before the request goes
    // out.
    EXPECT_STREQ("https://portal.example/services/", requests[0].in.portalUri);
    // The address that fills its field arrives whole and terminated, 256 characters with nothing
    // appended.
    EXPECT_EQ(std::string(256, 'g'), requests[1].in.portalUri);
    EXPECT_NE(nullptr, requests[0].callback);
}

} // namespace
