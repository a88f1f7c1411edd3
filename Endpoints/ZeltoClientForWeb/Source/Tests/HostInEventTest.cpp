// Page in-events to client-API in-events: the exact record bytes, code and
// size that reach the application logic.
#include "Products/Client/ClientLib/AppLogic.h"

#include <chrono>
#include <thread>
#include "HostInEvent.h"
#include "HostJsonTestSupport.h"
#include "HostPrivateOutEvent.h"
#include "HostRequest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <functional>

using namespace hostjson_test;

namespace
{

// Tests reach the library only through the base fixture: Handle passes one page message to the
// request handler, and InEvents returns the records that arrived since the last MarkEvents. The
// fixture starts the library before each test, so a test begins with a running client and an empty
// event list.
class InEventTest : public HostJsonFixture
{
};

// Builds the byte image a case expects: the record is zeroed, the callback sets only the fields
// that matter, and the whole object is returned as raw bytes. A member the callback leaves alone
// is therefore expected to arrive as zero, not ignored.
template <typename R> std::vector<uint8_t> Bytes(const std::function<void(R&)>& fill)
{
    R record;
    // Without this the untouched members would hold indeterminate values and the byte comparison
    // would fail at random.
    std::memset(&record, 0, sizeof(record));
    fill(record);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(p, p + sizeof(record));
}

// Fills a fixed-width text field the way the records are expected to hold it: zero bytes up to the
// full width, then the text on top. With width 257 and "a@b", three bytes are text and 254 are
// zero. A text of the field's width or more is cut there and gets no terminating NUL.
void Copy(char* field, size_t width, const std::string& text)
{
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// One row of the table: the page message and what must reach the application logic for it. A new
// in-event is covered by adding a row; the loop needs no change.
struct InEventCase
{
    std::string json;
    int32_t code;
    // The vector's length doubles as the expected size, so a row states both at once.
    std::vector<uint8_t> bytes; // empty: no payload (size 0)
    const char* log;            // a log line the case must produce, or NULL
};

// Runs a table of messages through the handler and compares code, size and every byte. The rows
// also fix the conversion rules: numbers given as text, out-of-range values that are replaced and
// logged, defaults for absent members, and texts cut to their field.
TEST_F(InEventTest, EachInEventGivesItsExactRecord)
{
    // Longer than the 1025 bytes of the chat message field, so the group chat row must lose the
    // last 75 characters and have no room for a NUL.
    const std::string longText(1100, 'm');
    const std::vector<InEventCase> cases = {
        {R"({"type":"InEventResize","x":-3,"y":"7","width":640.4,"height":480})",
         ZELTO_CLIENT_IN_EVENT_RESIZE,
         Bytes<ZeltoClientInEventResize_>(
             [](auto& r) {
                 // The text "7" is read as the number 7 and 640.4 loses its fraction, while the
                 // negative x is kept.
                 r = {-3, 7, 640, 480};
             }),
         nullptr},
        {R"({"type":"InEventParticipantsLimit","maxNumParticipants":12})",
         ZELTO_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT,
         Bytes<ZeltoClientInEventParticipantsLimit_>([](auto& r) { r.maxNumParticipants = 8; }),
         "Invalid maxNumParticipants: [12], setting it to [8]"},
        {R"({"type":"InEventParticipantsLimit","maxNumParticipants":-1})",
         ZELTO_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT,
         Bytes<ZeltoClientInEventParticipantsLimit_>([](auto& r) { r.maxNumParticipants = 8; }),
         "Invalid maxNumParticipants: [-1], setting it to [8]"},
        {R"({"type":"InEventParticipantsLimit","maxNumParticipants":5})",
         ZELTO_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT,
         Bytes<ZeltoClientInEventParticipantsLimit_>([](auto& r) { r.maxNumParticipants = 5; }),
         nullptr},
        {R"({"type":"InEventLayout","numPreferred":2})", ZELTO_CLIENT_IN_EVENT_LAYOUT,
         Bytes<ZeltoClientInEventLayout_>([](auto& r) { r.numPreferred = 1; }),
         "InEventLayout() Invalid numPreferred: [2], setting it to [1]"},
        // A text as wide as its field goes without NUL; a longer one is cut.
        {R"({"type":"InEventGroupChat","message":")" + longText + R"("})",
         ZELTO_CLIENT_IN_EVENT_GROUP_CHAT,
         Bytes<ZeltoClientInEventGroupChat_>([&](auto& r) { std::memset(r.message, 'm', 1025); }),
         nullptr},
        {R"({"type":"InEventPrivateChat","message":"hi","uri":"a@b"})",
         ZELTO_CLIENT_IN_EVENT_PRIVATE_CHAT,
         Bytes<ZeltoClientInEventPrivateChat_>(
             [](auto& r)
             {
                 // The widths passed to Copy must match the fields of the record, because it
                 // clears that many bytes: 257 for a uri and 1025 for a chat message.
                 Copy(r.uri, 257, "a@b");
                 Copy(r.message, 1025, "hi");
             }),
         nullptr},
        {R"({"type":"InEventMuteVideo","willMute":true})", ZELTO_CLIENT_IN_EVENT_MUTE_VIDEO,
         std::vector<uint8_t>{1}, nullptr},
        {R"({"type":"InEventMuteAudioOut","willMute":0})", ZELTO_CLIENT_IN_EVENT_MUTE_AUDIO_OUT,
         std::vector<uint8_t>{0}, nullptr},
        {R"({"type":"InEventSetAGC"})", ZELTO_CLIENT_IN_EVENT_SET_AUDIO_AGC,
         std::vector<uint8_t>{0}, nullptr},
        {R"({"type":"InEventSetEchoCancellation","enable":7})",
         ZELTO_CLIENT_IN_EVENT_SET_ECHO_CANCEL, std::vector<uint8_t>{1}, nullptr},
        {R"({"type":"InEventSetFreezeImage","freeze":true})",
         ZELTO_CLIENT_IN_EVENT_SET_FREEZE_IMAGE, std::vector<uint8_t>{1}, nullptr},
        {R"({"type":"InEventSetOffline","offline":null})", ZELTO_CLIENT_IN_EVENT_SET_OFFLINE,
         std::vector<uint8_t>{0}, nullptr},
        {R"({"type":"InEventPrecallTestCamera","action":"DeviceTestStart"})",
         ZELTO_CLIENT_IN_EVENT_PRECALL_TEST_CAMERA,
         Bytes<ZeltoClientInEventDeviceTest_>([](auto& r) { r.action = 1; }), nullptr},
        {R"({"type":"InEventPrecallTestMicrophone","action":"start"})",
         ZELTO_CLIENT_IN_EVENT_PRECALL_TEST_MICROPHONE,
         Bytes<ZeltoClientInEventDeviceTest_>([](auto& r) { r.action = 2; }), nullptr},
        {R"({"type":"InEventSetDisplayName","uri":"u1","displayName":"Ann"})",
         ZELTO_CLIENT_IN_EVENT_SET_DISPLAY_NAME,
         Bytes<ZeltoClientInEventSetDisplayName_>(
             [](auto& r)
             {
                 // A display name has 128 bytes, not the 257 of a uri.
                 Copy(r.uri, 257, "u1");
                 Copy(r.displayName, 128, "Ann");
             }),
         nullptr},
        {R"({"type":"InEventResetDisplayName","uri":"u2"})",
         ZELTO_CLIENT_IN_EVENT_RESET_DISPLAY_NAME,
         Bytes<ZeltoClientInEventResetDisplayName_>([](auto& r) { Copy(r.uri, 257, "u2"); }),
         nullptr},
        {R"({"type":"InEventPinParticipant","uri":"p","pinMode":"PinLow"})",
         ZELTO_CLIENT_IN_EVENT_SET_PARTICIPANT_VIDEO_MODE,
         Bytes<ZeltoClientInEventSetParticipantVideoMode_>(
             [](auto& r)
             {
                 Copy(r.uri, 257, "p");
                 // PinLow maps to 3. The next row leaves out both uri and pinMode and still
                 // expects a record, with mode 1 as the default and an empty uri.
                 r.mode = 3;
             }),
         nullptr},
        {R"({"type":"InEventPinParticipant"})", ZELTO_CLIENT_IN_EVENT_SET_PARTICIPANT_VIDEO_MODE,
         Bytes<ZeltoClientInEventSetParticipantVideoMode_>([](auto& r) { r.mode = 1; }), nullptr},
        {R"({"type":"InEventControlCamera","uri":"c","cameraCommand":"ZoomOut","commandId":"i","commandData":"d","preset":511})",
         ZELTO_CLIENT_IN_EVENT_CONTROL_CAMERA,
         Bytes<ZeltoClientInEventControlCamera_>(
             [](auto& r)
             {
                 Copy(r.uri, 257, "c");
                 // ZoomOut maps to 5. The row after this one sends the unknown command "Tilt",
                 // which is not refused: the record still goes out with cameraCommand 0.
                 r.cameraCommand = 5;
                 Copy(r.commandId, 128, "i");
                 Copy(r.commandData, 128, "d");
                 // The page sends 511, which is 0x1FF; the record must hold 255.
                 r.preset = 0xFF;
             }),
         nullptr},
        {R"({"type":"InEventControlCamera","uri":"c","cameraCommand":"Tilt"})",
         ZELTO_CLIENT_IN_EVENT_CONTROL_CAMERA,
         Bytes<ZeltoClientInEventControlCamera_>([](auto& r) { Copy(r.uri, 257, "c"); }), nullptr},
        {R"({"type":"InEventSetSendBandwidthLimit"})", ZELTO_CLIENT_IN_EVENT_SET_SEND_BANDWIDTH,
         Bytes<ZeltoClientInEventSendBandwidth_>(
             [](auto& r) {
                 // The message has no members besides its type, so both values here are defaults.
                 r = {6, 1};
             }),
         nullptr},
        {R"({"type":"InEventControlConferenceRoomSettings","requestId":9,"moderatorPin":"12345678901234567890"})",
         ZELTO_CLIENT_IN_EVENT_CONTROL_CONFERENCE_ROOM_SETTINGS,
         Bytes<ZeltoClientInEventRoomSettings_>(
             [](auto& r)
             {
                 r.requestId = 9;
                 // Neither roomType nor roomSettingId is in the message; each defaults to 1, not
                 // 0.
                 r.roomType = 1;
                 r.roomSettingId = 1;
                 // The page sends twenty digits and the first seventeen arrive. Whatever follows
                 // them in the record must be zero, since Bytes cleared it.
                 std::memcpy(r.moderatorPin, "12345678901234567", 17);
             }),
         nullptr},
        {R"({"type":"InEventPlayDtmfTone","tone":"#5"})",
         ZELTO_CLIENT_IN_EVENT_START_PLAYING_CONTINUOUS_DIAL_TONE,
         std::vector<uint8_t>{'#', 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {R"({"type":"InEventPlayDtmfTone"})",
         ZELTO_CLIENT_IN_EVENT_START_PLAYING_CONTINUOUS_DIAL_TONE, std::vector<uint8_t>(8, 0),
         nullptr},
        // "Pip" is not a preview name of in-events ("PIP" is).
        {R"({"type":"EventPreview","previewMode":"Pip"})", ZELTO_CLIENT_IN_EVENT_PREVIEW,
         Bytes<ZeltoClientInEventPreview_>([](auto& r) { r.previewMode = 0; }), nullptr},
        {R"({"type":"EventPreview","previewMode":"PIP"})", ZELTO_CLIENT_IN_EVENT_PREVIEW,
         Bytes<ZeltoClientInEventPreview_>([](auto& r) { r.previewMode = 1; }), nullptr},
        {R"({"type":"PrivateInEventLayout","layout_num":4,"layout_wide":"1"})",
         ZELTO_CLIENT_PRIVATE_IN_EVENT_LAYOUT,
         Bytes<ZeltoClientPrivateInEventLayout_>(
             [](auto& r) {
                 // layout_num is 4 and the text "1" of layout_wide becomes the number 1 in the
                 // last member; the three members between them are absent from the message and
                 // stay zero.
                 r = {4, 0, 0, 0, 1};
             }),
         nullptr},
        {R"({"type":"InEventLogin","portalUri":"https://p","userName":"u","userPass":"pw"})",
         ZELTO_CLIENT_IN_EVENT_LOGIN,
         Bytes<ZeltoClientInEventLogin_>(
             [](auto& r)
             {
                 // The portal address and the password have 257 bytes each, the user name 128.
                 Copy(r.portalUri, 257, "https://p");
                 Copy(r.userName, 128, "u");
                 Copy(r.userPass, 257, "pw");
             }),
         nullptr},
        {R"({"type":"InEventLeave"})", ZELTO_CLIENT_IN_EVENT_LEAVE, {}, nullptr},
        {R"({"type":"InEventCancel"})", ZELTO_CLIENT_IN_EVENT_CANCEL, {}, nullptr},
        {R"({"type":"InEventUnshare"})", ZELTO_CLIENT_IN_EVENT_UNSHARE, {}, nullptr},
        {R"({"type":"InEventAnswer"})", ZELTO_CLIENT_IN_EVENT_ANSWER, {}, nullptr},
        {R"({"type":"InEventDecline"})", ZELTO_CLIENT_IN_EVENT_DECLINE, {}, nullptr},
        {R"({"type":"InEventLoginCancel"})", ZELTO_CLIENT_IN_EVENT_LOGIN_CANCEL, {}, nullptr},
        {R"({"type":"InEventSignoff"})", ZELTO_CLIENT_IN_EVENT_SIGNOFF, {}, nullptr},
        {R"({"type":"InEventStopPrecallTestSpeaker"})",
         ZELTO_CLIENT_IN_EVENT_STOP_PRECALL_TEST_SPEAKER,
         {},
         nullptr},
    };
    // All rows share one running library, so each pass must first put the events and log lines of
    // earlier rows out of sight.
    for (const InEventCase& c : cases)
    {
        SCOPED_TRACE(c.json);
        // Moves the mark past the events so far, so that InEvents below returns this row's event
        // only.
        MarkEvents();
        // Two rows about the participant limit log nearly the same line; clearing keeps an older
        // line from satisfying a later row.
        logs_->Clear();
        Json::Value reply = Handle(c.json);
        // Replaced values still count as success: a limit of 12 is answered with "ok" although 8
        // is sent.
        EXPECT_EQ("ok", reply["result"].asString());
        std::vector<Seen> events = InEvents();
        // Fatal, because the checks below index the first event. A failure here ends the test, so
        // the remaining rows are not run.
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(c.code, events[0].code);
        // The size is what the logic was told, the bytes are what was copied from it; for rows
        // without payload both must be empty.
        EXPECT_EQ(c.bytes.size(), events[0].size);
        EXPECT_EQ(c.bytes, events[0].bytes);
        if (c.log)
        {
            EXPECT_TRUE(logs_->Contains(c.log));
        }
    }
}

// Some members have no default, unlike the absent enable flag of InEventSetAGC, which counts as 0.
// When such a member is absent or has the wrong type, the reply carries an error and no result,
// and no half-filled record is sent.
TEST_F(InEventTest, UnreadableMembersSendNothing)
{
    // In order: willMute absent, willMute as a text that is no number, a numeric uri, and a
    // sign-in without ravoSecured.
    for (
        const char* json :
        {R"({"type":"InEventMuteAudioIn"})", R"({"type":"InEventMuteAudioIn","willMute":"yes"})",
         R"({"type":"InEventSetDisplayName","uri":5})",
         R"({"type":"InEventSignIn","guestLogin":true,"showDialpad":true,"showStartmeeting":true})"})
    {
        SCOPED_TRACE(json);
        Json::Value reply = Handle(json);
        EXPECT_EQ("unknown error", reply["error"].asString());
        EXPECT_FALSE(reply.isMember("result"));
    }
    // Nothing has moved the mark since SetUp, so this covers all four messages together.
    EXPECT_TRUE(InEvents().empty());
}

// ---------------------------------------------------------------- sign-in

ZeltoClientInEventSignIn_ SignInOf(const Seen& seen)
{
    // These checks are non-fatal since a fatal gtest assertion can't be used in a function that
    // returns a value. The callers assert that an event exists before they pass it in.
    EXPECT_EQ(ZELTO_CLIENT_IN_EVENT_SIGN_IN, seen.code);
    // Pins the record's total size, so a changed field width or an added member shows up here even
    // if the fields under test still read correctly.
    EXPECT_EQ(5944u, seen.size);
    return seen.as<ZeltoClientInEventSignIn_>();
}

// Checks the field-by-field copy of a full sign-in first, then how the number of proxies is
// derived from the shape of zeltoProxyAddress.
TEST_F(InEventTest, SignInFillsItsRecordAndFollowsTheProxyListRules)
{
    // The four flags are kept apart because every sign-in below needs them. They mix true, false
    // and the number 1 to show that a number is accepted as a flag.
    const std::string flags =
        R"("ravoSecured":true,"guestLogin":false,"showDialpad":1,"showStartmeeting":true)";
    // The message claims five proxies, lists ten addresses and gives only two ports, so the count,
    // the address list and the port list all disagree.
    Json::Value reply = Handle(
        R"({"type":"InEventSignIn","serverAddress":"vm.example","serverPort":"443",)"
        R"("userName":"ann","portalAccessKey":"pak","portalAddress":"https://portal",)"
        R"("portalVersion":"3.4","vmIdentity":"id","locationTag":"tag","proxyType":1,)"
        R"("numberProxies":5,"zeltoProxyAddress":["p0","p1","p2","p3","p4","p5","p6","p7","p8","p9"],)"
        R"("zeltoProxyPort":["10","11"],)" +
        flags + "}");
    EXPECT_EQ("ok", reply["result"].asString());
    ASSERT_EQ(1u, InEvents().size());
    ZeltoClientInEventSignIn_ s = SignInOf(InEvents()[0]);
    EXPECT_STREQ("vm.example", s.serverAddress);
    EXPECT_STREQ("443", s.serverPort);
    EXPECT_STREQ("ann", s.userName);
    EXPECT_STREQ("pak", s.portalAccessKey);
    EXPECT_STREQ("https://portal", s.portalAddress);
    EXPECT_STREQ("3.4", s.portalVersion);
    EXPECT_STREQ("id", s.vmIdentity);
    EXPECT_STREQ("tag", s.locationTag);
    EXPECT_EQ(1, s.proxyType);
    EXPECT_EQ(8, s.numberProxies); // the array decides, at most eight
    // The eighth address is the last one kept; "p8" and "p9" are dropped.
    EXPECT_STREQ("p7", s.zeltoProxyAddress[7]);
    EXPECT_STREQ("10", s.zeltoProxyPort[0]);
    EXPECT_STREQ("11", s.zeltoProxyPort[1]);
    // Ports are matched by position, so a proxy beyond the end of the port list has an empty port.
    EXPECT_STREQ("", s.zeltoProxyPort[2]);
    EXPECT_EQ(1u, s.ravoSecured);
    EXPECT_EQ(0, s.guestLogin);
    EXPECT_EQ(1, s.showDialpad);
    EXPECT_EQ(1, s.showStartmeeting);
    // Fields the host never fills stay zero.
    EXPECT_EQ('\0', s.passphrase[0]);
    EXPECT_EQ('\0', s.reverseProxyAddress[0][0]);
    EXPECT_EQ(0, s.hasCookie);

    // Members to put into a sign-in message, with the proxy count and first address that must come
    // out.
    struct ProxyCase
    {
        std::string members;
        int32_t count;
        const char* first;
    };
    // A single text counts as one proxy, an absent member as one with an empty address, and an
    // empty array as none. In the array of null and "b" the null keeps its place as an empty
    // address, so the count is 2. The numberProxies of 4 has no effect in any of these rows.
    for (const ProxyCase& c :
         std::vector<ProxyCase>{{R"("zeltoProxyAddress":"single","numberProxies":4)", 1, "single"},
                                {R"("numberProxies":4)", 1, ""},
                                {R"("zeltoProxyAddress":[],"numberProxies":4)", 0, ""},
                                {R"("zeltoProxyAddress":[null,"b"])", 2, ""}})
    {
        SCOPED_TRACE(c.members);
        // Hides the previous sign-in, so that exactly one event is found per row.
        MarkEvents();
        EXPECT_EQ("ok",
                  Handle(R"({"type":"InEventSignIn",)" + c.members + "," + flags + "}")["result"]
                      .asString());
        ASSERT_EQ(1u, InEvents().size());
        ZeltoClientInEventSignIn_ r = SignInOf(InEvents()[0]);
        EXPECT_EQ(c.count, r.numberProxies);
        EXPECT_STREQ(c.first, r.zeltoProxyAddress[0]);
    }
}

// ---------------------------------------------------------------- share

TEST_F(InEventTest, ShareTakesSixteenDigitWindowIdsAndKnownDesktopsOnly)
{
    // Without a shareType the message means a window, and its id is read as hexadecimal text.
    EXPECT_EQ(
        "ok",
        Handle(R"({"type":"InEventShare","window":"00000000000001A2"})")["result"].asString());
    ASSERT_EQ(1u, InEvents().size());
    auto share = InEvents()[0].as<ZeltoClientInEventShare_>();
    EXPECT_EQ(ZELTO_CLIENT_SHARE_TYPE_WINDOW, share.shareType);
    // 0x1A2 is 256 + 160 + 2 = 418.
    EXPECT_EQ(418u, share.windowId);
    EXPECT_EQ(sizeof(ZeltoClientInEventShare_), InEvents()[0].size);

    // A text that is no id, or an id wider than 32 bits, names no window.
    for (const char* window : {"zz", "00000001000001A2"})
    {
        MarkEvents();
        Handle(std::string(R"({"type":"InEventShare","window":")") + window + "\"}");
        ASSERT_EQ(1u, InEvents().size());
        // The second id is 2^32 + 418. Simply dropping the upper half would give 418 and share an
        // unrelated window, so 0 is required. The event is still sent in both cases.
        EXPECT_EQ(0u, InEvents()[0].as<ZeltoClientInEventShare_>().windowId) << window;
    }

    // No desktop list has been requested yet in this test, so no index can be valid. The last
    // value is a JSON text, which shows that a quoted number gets the same check.
    for (const char* index : {"16", "-1", "\"99\""})
    {
        MarkEvents();
        Json::Value reply =
            Handle(std::string(R"({"type":"InEventShare","shareType":"DesktopWindow","window":)") +
                   index + "}");
        EXPECT_EQ("Invalid desktop index", reply["error"].asString()) << index;
        // Unlike an unreadable window id, a bad desktop index stops the in-event altogether.
        EXPECT_TRUE(InEvents().empty());
    }

    // Desktops come from the last windows-and-desktops answer.
    SetAnswer(
        [](int32_t code, void* data, uint32_t, int32_t* result)
        {
            // Returning false leaves every other request to the library's own dispatch.
            if (code != ZELTO_CLIENT_REQUEST_GET_WINDOWS_AND_DESKTOPS)
                return false;
            auto* list = static_cast<ZeltoClientRequestGetWindowsAndDesktops_*>(data);
            list->numSystemDesktops = 2;
            // Only the second entry gets an id, so the share below can succeed only if the index
            // picks the right row.
            Copy(list->desktopId[1], 128, "screen-1");
            *result = 0;
            return true;
        });
    // This request makes the host remember the list; the share that follows looks up index 1 in
    // it.
    Handle(R"({"type":"RequestGetWindowsAndDesktops"})");
    MarkEvents();
    EXPECT_EQ("ok",
              Handle(R"({"type":"InEventShare","shareType":"DesktopWindow","window":1})")["result"]
                  .asString());
    ASSERT_EQ(1u, InEvents().size());
    share = InEvents()[0].as<ZeltoClientInEventShare_>();
    EXPECT_EQ(ZELTO_CLIENT_SHARE_TYPE_DESKTOP, share.shareType);
    // For a desktop the windowId field carries the index from the page, and the desktop's text id
    // travels beside it.
    EXPECT_EQ(1u, share.windowId);
    EXPECT_STREQ("screen-1", share.desktopId);
}

// ---------------------------------------------------------------- lifecycle

TEST_F(InEventTest, StartAndStopGiveTheirAnswers)
{
    // SetUp has already started the library, so a second start must be refused.
    EXPECT_EQ("ZeltoClient already started",
              Handle(R"({"type":"InEventStart"})")["error"].asString());

    // During a call the library keeps running.
    SetAnswer(
        [](int32_t code, void* data, uint32_t, int32_t* result)
        {
            // Reports a call in progress, which the stop below asks about; the state must be
            // written and the result set to 0 for the answer to count as a success.
            if (code != ZELTO_CLIENT_REQUEST_GET_CALL_STATE)
                return false;
            *static_cast<int32_t*>(data) = 4;
            *result = 0;
            return true;
        });
    EXPECT_EQ("ZeltoClient can't stop. Reason: Not in idle call state",
              Handle(R"({"type":"InEventStop"})")["error"].asString());
    EXPECT_TRUE(ZeltoClientIsStarted());

    // Removes the faked call state, so the library answers for itself and the same stop message
    // now succeeds.
    SetAnswer(nullptr);
    EXPECT_EQ("ok", Handle(R"({"type":"InEventStop"})")["result"].asString());
    EXPECT_FALSE(ZeltoClientIsStarted());
    EXPECT_EQ("ZeltoClient not yet started",
              Handle(R"({"type":"InEventStop"})")["error"].asString());
    // With the library stopped, an in-event is turned into an error naming its code, and the
    // failure is logged as well.
    Json::Value refused = Handle(R"({"type":"InEventLeave"})");
    EXPECT_EQ("ZeltoClient error: ZELTO_CLIENT_IN_EVENT_LEAVE", refused["error"].asString());
    EXPECT_TRUE(logs_->Contains("OutputThread: InEventLeave() ZELTO_CLIENT_IN_EVENT_LEAVE"));

    // The host's own start (its log folder lives under HOME).
    const char* home = std::getenv("HOME");
    // Copied because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    std::string savedHome = home ? home : "";
    setenv("HOME", dir_.path().c_str(), 1);
    EXPECT_EQ("ZeltoClient started", Handle(R"({"type":"InEventStart"})")["result"].asString());
    // An unset HOME must become unset again, not empty, or later tests would see a different
    // environment.
    if (home)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_TRUE(ZeltoClientIsStarted());
    // The start came from the host and not from the fixture, so the application logic is read
    // directly to see the video rectangle the host passed.
    const AppLogic* logic = static_cast<AppLogic*>(ZeltoClientGetAppLogic());
    ASSERT_NE(nullptr, logic);
    EXPECT_EQ(1920, logic->videoRect.right); // right = x + width
    EXPECT_EQ(1080, logic->videoRect.bottom);
}

// The message is known, so there is no error, but it yields no result and no in-event either.
TEST_F(InEventTest, ToggleShareIsAcceptedWithoutAction)
{
    Json::Value reply = Handle(R"({"type":"InEventToggleShare","_id":3})");
    EXPECT_FALSE(reply.isMember("error"));
    EXPECT_FALSE(reply.isMember("result"));
    EXPECT_TRUE(InEvents().empty());
}

// The request id travels in an int32 of its own that the library takes over
// (and frees: the leak check of the test run holds it to that).
TEST_F(InEventTest, GetWindowsExtPassesASeparateRequestId)
{
    EXPECT_EQ("ok",
              Handle(R"({"type":"InEventGetWindowsExt","requestId":77})")["result"].asString());
    ASSERT_EQ(1u, InEvents().size());
    EXPECT_EQ(ZELTO_CLIENT_PRIVATE_IN_EVENT_GET_WINDOWS_EXT, InEvents()[0].code);
    // The logic's event thread handles it and frees the int32.
    const std::string handled = "Received ZELTO_CLIENT_PRIVATE_IN_EVENT_GET_WINDOWS_EXT";
    // The event is handled on another thread, so the log is polled, for at least two seconds in
    // all before giving up. Stopping the library without waiting could take away the handling this
    // test wants to see.
    for (int i = 0; i < 2000 && !logs_->Contains(handled); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(logs_->Contains(handled));
    // Refused by a stopped library, the int32 stays the host's to free.
    StopLibrary();
    EXPECT_EQ("ZeltoClient error: ZELTO_CLIENT_PRIVATE_IN_EVENT_GET_WINDOWS_EXT",
              Handle(R"({"type":"InEventGetWindowsExt","requestId":78})")["error"].asString());
}

// ---------------------------------------------------------------- speaker test

class SpeakerTest : public InEventTest
{
  protected:
    void SetUp() override
    {
        // The base must come first, as it brings the library and host state up before the folder
        // is set.
        InEventTest::SetUp();
        // Sound names in the messages are looked up in the test's temporary folder.
        HostInEventSetSoundsFolder(dir_.path().c_str());
    }
    void TearDown() override
    {
        // The folder setting outlives the fixture, so it is cleared before the temporary folder
        // goes away.
        HostInEventSetSoundsFolder(nullptr);
        InEventTest::TearDown();
    }
};

// Follows one sound buffer through its life: read from the file, handed over by pointer in the
// in-event, counted as held by the host, and released when the end of the sound is reported.
TEST_F(SpeakerTest, ASoundFileOfTheSoundsFolderIsSentWithItsLength)
{
    std::string sound = "RIFF";
    // Makes 3004 bytes in all, the four letters and 3000 filler bytes.
    sound.append(3000, '\x01');
    dir_.write("ring.wav", sound);
    EXPECT_EQ(
        "ok",
        Handle(R"({"type":"InEventStartPrecallTestSpeaker","soundFileName":"ring.wav"})")["result"]
            .asString());
    ASSERT_EQ(1u, InEvents().size());
    EXPECT_EQ(ZELTO_CLIENT_IN_EVENT_START_PRECALL_TEST_SPEAKER, InEvents()[0].code);
    EXPECT_EQ(sizeof(ZeltoClientInEventStartPrecallTestSpeaker_), InEvents()[0].size);
    // The record holds a pointer and a length, not the sound itself, so the bytes can be compared
    // only while the host still holds the buffer.
    auto record = InEvents()[0].as<ZeltoClientInEventStartPrecallTestSpeaker_>();
    // Fatal, since the comparison below reads this many bytes through the pointer.
    ASSERT_EQ(sound.size(), record.dataSize);
    EXPECT_EQ(0, std::memcmp(sound.data(), record.data, sound.size()));

    // The buffer stays the host's until the library reports the sound's end.
    EXPECT_EQ(1u, HostSpeakerBufferCount());
    // The end event identifies the sound by the same pointer that was sent out.
    ZeltoClientPrivateOutEventSoundEnded_ ended{record.data};
    Json::Value root;
    // Converting this event to JSON is also what releases the buffer; record.data must not be read
    // afterwards.
    ASSERT_TRUE(HostPrivateOutEventToJson(ZELTO_CLIENT_PRIVATE_OUT_EVENT_SOUND_ENDED, &ended,
                                          sizeof(ended), root));
    EXPECT_EQ(0u, HostSpeakerBufferCount());
    // A pointer that is not ours is never freed.
    EXPECT_FALSE(HostSpeakerBufferRelease(&ended));
}

// Two kinds of refusal are told apart: names that may not or cannot be opened, and entries that
// open but are not a file of acceptable size.
TEST_F(SpeakerTest, NamesOutsideTheFolderAndBadSizesAreRefused)
{
    dir_.write("empty.wav", "");
    // A link in the folder pointing at a file elsewhere is not followed.
    mkdir((dir_.path() + "/folder").c_str(), 0755);
    mkdir((dir_.path() + "/sub").c_str(), 0755);
    // A second temporary folder beside the first, holding a file that exists and is readable, so a
    // refusal can't be put down to a missing file.
    TempFolder outside;
    outside.write("secret", "top secret");
    ASSERT_EQ(0,
              symlink((outside.path() + "/secret").c_str(), (dir_.path() + "/link.wav").c_str()));
    // 8 MiB and one byte, without writing the bytes.
    dir_.write("big.wav", "");
    // Extends the empty file to 8388609 bytes, one more than the limit, without storing any data.
    ASSERT_EQ(0, truncate((dir_.path() + "/big.wav").c_str(), 8 * 1024 * 1024 + 1));
    struct Case
    {
        std::string name;
        const char* error;
    };
    // The row "sub/../empty.wav" would lead to a file inside the folder, yet gets the open error
    // and not the size error of plain "empty.wav": a name with a path in it is refused as such.
    // The directory "folder" does open and fails on its size.
    for (const Case& c : std::vector<Case>{
             {"../" + outside.path().substr(outside.path().rfind('/') + 1) + "/secret",
              "cannot open file"},
             {outside.path() + "/secret", "cannot open file"},
             {"sub/../empty.wav", "cannot open file"},
             {"..", "cannot open file"},
             {"", "cannot open file"},
             {"missing.wav", "cannot open file"},
             {"link.wav", "cannot open file"},
             {"empty.wav", "invalid file size"},
             {"folder", "invalid file size"},
             {"big.wav", "invalid file size"}})
    {
        SCOPED_TRACE(c.name);
        // Built as a JSON value instead of pasted text, so that the writer escapes whatever the
        // paths contain.
        Json::Value request(Json::objectValue);
        request["type"] = "InEventStartPrecallTestSpeaker";
        request["soundFileName"] = c.name;
        Json::StreamWriterBuilder writer;
        Json::Value reply = Handle(Json::writeString(writer, request));
        EXPECT_EQ(c.error, reply["error"].asString());
    }
    EXPECT_TRUE(InEvents().empty());
    // No refusal may leave a buffer behind, including those that come after the file was opened.
    EXPECT_EQ(0u, HostSpeakerBufferCount());
}

// A FIFO in the folder answers at once instead of holding the request
// worker in open() until some writer appears.
TEST_F(SpeakerTest, AFifoInTheFolderIsRefusedWithoutBlocking)
{
    const std::string fifo = dir_.path() + "/fifo.wav";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    // Runs the request on a second thread, so that a handler stuck in open() can be noticed here
    // instead of hanging the whole run.
    auto reply = std::async(
        std::launch::async,
        [this] {
            return Handle(
                R"({"type":"InEventStartPrecallTestSpeaker","soundFileName":"fifo.wav"})");
        });
    if (reply.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    {
        // Non-fatal on purpose: returning now would block in the destructor of the future, which
        // waits for the stuck thread.
        ADD_FAILURE() << "the handler blocked in open()";
        // Release it: a writer appearing lets open() return.
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // The writer stays open until the handler has returned, and only then is it closed.
        reply.wait();
        close(writer);
    }
    EXPECT_EQ("invalid file size", reply.get()["error"].asString());
    EXPECT_TRUE(InEvents().empty());
}

// The sound file exists and can be read, so the refusal comes from the stopped library. No
// end-of-sound event will follow in that case, so the host itself must release the buffer.
TEST_F(SpeakerTest, ARefusedInEventReturnsTheBuffer)
{
    dir_.write("1", "sound"); // the default name
    StopLibrary();
    Json::Value reply = Handle(R"({"type":"InEventStartPrecallTestSpeaker"})");
    EXPECT_EQ("ZeltoClient error: ZELTO_CLIENT_IN_EVENT_START_PRECALL_TEST_SPEAKER",
              reply["error"].asString());
    EXPECT_EQ(0u, HostSpeakerBufferCount());
}

} // namespace
