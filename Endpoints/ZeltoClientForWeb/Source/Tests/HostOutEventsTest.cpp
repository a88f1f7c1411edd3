/*
 * Checks how the host turns client library out-events into JSON messages for the page and how
 * those messages are written out. Records built here go straight into HostOutEventToJson for exact
 * comparison, or through ZeltoClientCallback and the out-event thread to a captured writer. The
 * threaded tests keep one order: capture, HostOutEventsStart, events, sentinel, HostOutEventsJoin.
 * The tests share process-wide state (g_Debug, g_ConfStatus, the event queue, the private mapper),
 * so the fixture resets g_Debug and joins the out-event thread before a test runs.
 */
#include "HostDispatch.h"
#include "HostOutEvents.h"
#include "HostOutEventsTesting.h"
#include "HostProcess.h"
#include "HostTestSupport.h"
#include "ZeltoAgent.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace
{

// Copies the record's raw memory, padding included, so the payload is exactly sizeof(R) bytes, as
// a callback would pass it.
template <class R> std::string Bytes(const R& r)
{
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// The field is cleared first so no stale bytes follow a shorter text. A text of N or more
// characters fills the field and leaves no NUL, so test texts must be shorter.
template <size_t N> void Set(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    std::strncpy(field, text, N);
}

// With empty indentation the writer puts everything on one line. JsonCpp keeps object members
// sorted by name, so two equal objects give the same text whatever order their members were added
// in.
std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// The expected text, normalised the way the writer writes it.
std::string Canonical(const std::string& json)
{
    Json::Value v;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(Json::Reader().parse(json, v)) << json;
    return Compact(v);
}

// One table case: the event code and payload handed to the mapper, and the params it must produce.
struct Row
{
    int32_t code;
    // An empty payload is passed to the mapper as a null pointer with size 0.
    std::string payload;
    // The text "null" means JSON null, while a null pointer selects the 257-character URI that the
    // test builds itself. The row does not own this text, so it must outlive the vector.
    const char* params; // the expected "params" JSON
};

// Builds the cases in order. Codes may repeat, since one code can need several records to cover
// its branches.
std::vector<Row> TableRows()
{
    std::vector<Row> rows;
    {
        ZeltoClientUserMessageType_ r{};
        r.messageType = 105;
        r.messageCode[0] = 1, r.messageCode[1] = 2, r.messageCode[2] = 3;
        // The text is filled in but appears in none of the expected params, which shows that it is
        // not passed on to the page.
        Set(r.text, "caller");
        rows.push_back({100, Bytes(r), R"({"messageCode":[1,2,3],"messageType":"NoMessage"})"});
        // 104 lies right below the named value 105 yet has no name, so it must fall back to
        // UnknownMessage instead of a neighbour's name.
        r.messageType = 104;
        rows.push_back(
            {100, Bytes(r), R"({"messageCode":[1,2,3],"messageType":"UnknownMessage"})"});
        // This value does not fit a signed 32-bit integer. Treated as signed it would turn
        // negative, which a check against the upper bound alone would let through.
        r.messageType = 4000000000u;
        rows.push_back(
            {100, Bytes(r), R"({"messageCode":[1,2,3],"messageType":"UnknownMessage"})"});
        r.messageType = 86;
        rows.push_back(
            {100, Bytes(r), R"({"messageCode":[1,2,3],"messageType":"QueueInternalError"})"});
        r.messageType = 0;
        rows.push_back({100, Bytes(r),
                        R"({"messageCode":[1,2,3],"messageType":"ChangesToAudioVideoDevices"})"});
    }
    rows.push_back({200, "", "null"});
    {
        ZeltoClientOutEventSignIn_ r{1, 0, 1, 3, 1};
        rows.push_back(
            {300, Bytes(r),
             R"({"guestLogin":true,"showDialpad":false,"showStartmeeting":true,"signinSecured":true,"signinType":3})"});
    }
    // The record carries a value, yet null params are expected: the status is not forwarded.
    rows.push_back({400, Bytes(ZeltoClientOutEventManagerStatus_{2}), "null"});
    // Code 601 sends the device type by name. Types 0 and 5 lie just outside the named ones and
    // turn the whole params into null, not into an object with an empty name.
    rows.push_back({601, Bytes(ZeltoClientOutEventDeviceType_{2}), R"({"deviceType":"AudioIn"})"});
    rows.push_back({601, Bytes(ZeltoClientOutEventDeviceType_{4}), R"({"deviceType":"RingTone"})"});
    rows.push_back({601, Bytes(ZeltoClientOutEventDeviceType_{0}), "null"});
    rows.push_back({601, Bytes(ZeltoClientOutEventDeviceType_{5}), "null"});
    {
        ZeltoClientOutEventDeviceSelection_ r{};
        r.deviceType = 3, r.changeType = 1;
        Set(r.prevDeviceName, "old cam");
        Set(r.newDeviceName, "new cam");
        rows.push_back(
            {602, Bytes(r),
             R"({"changeType":1,"deviceType":3,"newDeviceName":"new cam","prevDeviceName":"old cam"})"});
    }
    // Same record as 601, but here the type is sent as a plain number.
    rows.push_back({603, Bytes(ZeltoClientOutEventDeviceType_{1}), R"({"deviceType":1})"});
    for (int32_t code : {700, 800, 900, 1000})
    {
        ZeltoClientOutEventProgress_ r{};
        r.numProgressSteps = 4;
        Set(r.caption, "Joining");
        rows.push_back({code, Bytes(r), R"({"caption":"Joining","numProgressSteps":4})"});
    }
    for (int32_t code : {901, 1100, 1200, 1201, 1203, 2303})
        rows.push_back({code, "", "null"});
    rows.push_back({1100, std::string(8, '\x7f'), "null"}); // not read
    rows.push_back(
        {1202, Bytes(ZeltoClientOutEventParticipantCount_{5}), R"({"participantCount":5})"});
    for (int32_t code : {1210, 1211})
    {
        ZeltoClientOutEventRemoteSource_ r{};
        r.sourceType = 2;
        Set(r.participantURI, "ravu:p@x");
        Set(r.displayName, "Pat");
        Set(r.sourceName, "screen");
        rows.push_back(
            {code, Bytes(r),
             R"({"displayName":"Pat","participantURI":"ravu:p@x","sourceName":"screen","sourceType":2})"});
    }
    {
        ZeltoClientOutEventIncomingCall_ r{};
        Set(r.invitingUser, "Bob");
        r.onCallFlag = 1;
        rows.push_back({1300, Bytes(r), R"({"invitingUser":"Bob","onCallFlag":true})"});
    }
    // A negative mode must keep its sign.
    rows.push_back({1400, Bytes(ZeltoClientOutEventPreviewMode_{-1}), R"({"previewMode":-1})"});
    for (int32_t code : {1500, 1501, 1502, 1503, 1504})
    {
        // The error code is unsigned: read as signed, 4000000000 would come out as -294967296.
        rows.push_back({code, Bytes(ZeltoClientOutEventMuted_{1, 4000000000u}),
                        R"({"errorCode":4000000000,"isMuted":true})"});
    }
    {
        ZeltoClientOutEventShare_ r{};
        // The reader has to stop at the end of the field, since no terminator is there to stop it.
        // All 257 characters must arrive.
        std::memset(r.URI, 'a', sizeof r.URI); // a full field without its NUL
        rows.push_back({1601, Bytes(r), nullptr});
        rows.back().params = nullptr;
    }
    rows.push_back(
        {1700, Bytes(ZeltoClientOutEventSnapResize_{640, 360}), R"({"height":360,"width":640})"});
    rows.push_back({1800, Bytes(ZeltoClientOutEventRendererLimits_{-1, 9, 16}),
                    R"({"bandwithLimit":-1,"cpuLimit":9,"userLimit":16})"});
    for (int32_t code : {2000, 2001})
    {
        rows.push_back({code, Bytes(ZeltoClientOutEventKey_{65, 2}), R"({"count":2,"key":65})"});
    }
    for (int32_t code : {2002, 2003, 2004, 2005})
    {
        ZeltoClientOutEventMouse_ r{};
        // The negative position checks signed coordinates, and the modifier keys alternate between
        // 1 and 0 so that two swapped flags next to each other would show.
        r.button = 1, r.count = 2, r.xPos = -5, r.yPos = 7, r.shift = 1, r.ctrl = 0, r.alt = 1,
        r.command = 0;
        r.scrollDeltaX = -1, r.scrollDeltaY = 2, r.scrollDeltaZ = 0;
        rows.push_back(
            {code, Bytes(r),
             R"({"alt":true,"button":1,"command":false,"count":2,"ctrl":false,"scrollDeltaX":-1,"scrollDeltaY":2,"scrollDeltaZ":0,"shift":true,"xPos":-5,"yPos":7})"});
    }
    // The window handle is sent as a string of 16 upper-case hex digits, padded with zeros, so
    // 0x1A2B becomes 0000000000001A2B. As a JSON number, a reader using doubles would round values
    // above 2^53.
    rows.push_back({2007, Bytes(ZeltoClientOutEventNativeWindow_{0x1A2B}),
                    R"({"window":"0000000000001A2B"})"});
    // The top bit is set here, which would expose a signed or 32-bit conversion.
    rows.push_back({2007, Bytes(ZeltoClientOutEventNativeWindow_{0xFEDCBA9876543210ull}),
                    R"({"window":"FEDCBA9876543210"})"});
    rows.push_back({2100, Bytes(ZeltoClientOutEventFeccCount_{3}), R"({"numberParticipants":3})"});
    {
        ZeltoClientOutEventFeccCommand_ r{};
        Set(r.srcParticipantID, "src");
        r.cameraCommand = 6;
        Set(r.commandId, "id1");
        Set(r.commandData, "d");
        rows.push_back(
            {2101, Bytes(r),
             R"({"cameraCommand":6,"commandData":"d","commandId":"id1","srcParticipantID":"src"})"});
    }
    {
        ZeltoClientOutEventParticipantVideoMode_ r{};
        Set(r.uri, "u");
        r.videoMode = 2, r.isSet = 1;
        rows.push_back({2102, Bytes(r), R"({"isSet":true,"uri":"u","videoMode":2})"});
    }
    // The two integers are treated differently: eventID stays a number while eventStatus becomes a
    // boolean.
    rows.push_back({2103, Bytes(ZeltoClientOutEventRecordingStatus_{1, 0}),
                    R"({"eventID":1,"eventStatus":false})"});
    {
        ZeltoClientOutEventFeccStatus_ r{};
        r.statusCode = 1;
        Set(r.curFeccUri, "fecc");
        rows.push_back({2104, Bytes(r), R"({"curFeccUri":"fecc","statusCode":1})"});
    }
    rows.push_back({2200, Bytes(ZeltoClientOutEventMediaControl_{1, 2, 0}),
                    R"({"mediaCommand":1,"mediaSource":0,"mediaType":2})"});
    {
        ZeltoClientOutEventLogin_ r{};
        r.error = 401;
        Set(r.portalUri, "https://portal");
        Set(r.userName, "ann");
        rows.push_back(
            {2300, Bytes(r), R"({"error":401,"portalUri":"https://portal","userName":"ann"})"});
    }
    rows.push_back({2302, Bytes(ZeltoClientOutEventLinked_{-3}), R"({"error":-3})"});
    rows.push_back({2304, Bytes(ZeltoClientOutEventSignedOut_{1, 401, 1}),
                    R"({"cause":1,"error":401,"guestLogin":true})"});
    {
        ZeltoClientOutEventRoomLink_ r{};
        r.error = 0, r.state = 4;
        Set(r.serverUri, "srv");
        rows.push_back({2305, Bytes(r), R"({"error":0,"serverUri":"srv","state":4})"});
    }
    {
        ZeltoClientOutEventClientVersionCheck_ r{};
        r.error = 2;
        Set(r.currentTag, "tag");
        Set(r.installerUri, "https://i");
        rows.push_back(
            {2306, Bytes(r), R"({"currentTag":"tag","error":2,"installerUri":"https://i"})"});
    }
    const char* states[] = {"Idle",    "Ringing",      "Calling",
                            "Joining", "InConference", "Disconnecting"};
    for (int32_t s = 0; s < 6; ++s)
    {
        // Row keeps just the pointer, so the texts need static storage; a string local to the loop
        // body would be gone before the test reads it. Another call assigns the same texts again.
        static std::string texts[6];
        texts[s] = std::string(R"({"callState":")") + states[s] + "\"}";
        rows.push_back({2500, Bytes(ZeltoClientOutEventCallState_{s}), texts[s].c_str()});
    }
    // States outside 0 to 5, on either side, are reported as Idle, the name of state 0.
    rows.push_back({2500, Bytes(ZeltoClientOutEventCallState_{9}), R"({"callState":"Idle"})"});
    rows.push_back({2500, Bytes(ZeltoClientOutEventCallState_{-1}), R"({"callState":"Idle"})"});
    for (int32_t code : {2600, 2601})
    {
        ZeltoClientOutEventChat_ r{};
        Set(r.uri, "u");
        Set(r.displayName, "Dee");
        Set(r.message, "hi \"there\"\n\x01");
        rows.push_back({code, Bytes(r),
                        R"({"displayName":"Dee","message":"hi \"there\"\n\u0001","uri":"u"})"});
    }
    {
        ZeltoClientOutEventPortalPrefix_ r{};
        r.result = 0;
        Set(r.portalPrefix, "pre");
        rows.push_back({2710, Bytes(r), R"({"portalPrefix":"pre","result":0})"});
    }
    {
        ZeltoClientEventPortalFeatures_ r{};
        // The count decides how many entries are listed: two here, although the array has room for
        // more.
        r.featureCount = 2;
        r.features[0] = {3, 1};
        r.features[1] = {5, 0};
        rows.push_back(
            {2715, Bytes(r),
             R"({"featureCount":2,"featureStatus":[{"featureName":3,"isEnabled":1},{"featureName":5,"isEnabled":0}]})"});
        // The entries filled above are still in the record, but a count of 0 must hide them, and
        // the list becomes null rather than an empty array.
        r.featureCount = 0;
        rows.push_back({2715, Bytes(r), R"({"featureCount":0,"featureStatus":null})"});
    }
    {
        // The first value is the status and the rest are the action counters 1 to 9 in record
        // order. Because the counters all differ, two swapped fields would change the expected
        // text.
        ZeltoClientOutEventCpuUsage_ r{2, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        rows.push_back(
            {2720, Bytes(r),
             R"({"cpuUsageActions":{"reducedNumberOfDecodeStreams":6,"reducedToFifteenFps":2,"reducedToHalfEncodeFps":7,)"
             R"("reducedToHalfEncodeResolution":9,"reducedToHalfResolution":5,"reducedToSevenFps":3,"reducedToThirtyFps":1,)"
             R"("reducedToThreeFourthEncodeResolution":8,"reducedToThreeFourthResolution":4},"currentCpuUsageStatus":2})"});
    }
    rows.push_back({2800, Bytes(ZeltoClientOutEventLectureModeStage_{2}), R"({"stage":2})"});
    {
        ZeltoClientOutEventLecturePresenter_ r{};
        Set(r.uriOfPresenter, "pres");
        rows.push_back({2802, Bytes(r), R"({"uriOfPresenter":"pres"})"});
    }
    {
        ZeltoClientOutEventAudioFrame_ r{};
        Set(r.participantURI, "p");
        // The numbers agree with the sound data: 1 sample * 2 channels * 16 bits is 4 bytes, the
        // length appended below.
        r.sourceId = 1, r.viewPriority = 2, r.energy = -3, r.bps = 16, r.samplingRate = 48000,
        r.channels = 2, r.samples = 1;
        // The data follows directly after the fixed record. The explicit length 4 is needed
        // because the first byte is NUL and would otherwise end the string. The bytes 00 01 ff 80
        // encode to AAH/gA==.
        rows.push_back(
            {2810, Bytes(r) + std::string("\x00\x01\xff\x80", 4),
             R"({"frame":{"bps":16,"channels":2,"data":"AAH/gA==","energy":-3,"samples":1,"samplingRate":48000},)"
             R"("participantURI":"p","sourceId":1,"viewPriority":2})"});
    }
    {
        ZeltoClientOutEventVideoFrame_ r{};
        Set(r.participantURI, "v");
        // The size says 3 while five bytes follow the record, so "abc" is encoded as YWJj and the
        // "de" behind it is ignored.
        r.mediaType = 1, r.sourceId = 2, r.viewPriority = 3, r.width = 4, r.height = 5,
        r.format = 6, r.size = 3;
        rows.push_back({2811, Bytes(r) + "abcde",
                        R"({"frame":{"data":"YWJj","format":6,"height":5,"size":3,"width":4},)"
                        R"("mediaType":1,"participantURI":"v","sourceId":2,"viewPriority":3})"});
        // The message still reports size 100, while the data holds just the two bytes present,
        // "ab" as YWI=.
        r.size = 100; // claims more than the payload holds: only the payload is read
        rows.push_back({2811, Bytes(r) + "ab",
                        R"({"frame":{"data":"YWI=","format":6,"height":5,"size":100,"width":4},)"
                        R"("mediaType":1,"participantURI":"v","sourceId":2,"viewPriority":3})"});
    }
    rows.push_back({2820, Bytes(ZeltoClientOutEventRoomSettingResult_{7, 2, 0}),
                    R"({"requestId":7,"result":0,"roomSettingId":2})"});
    // The record holds device type, action and result, and a value without a name drops its
    // member: type 7 and result 0 vanish here, leaving the action. If none of the three has a
    // name, the params are null.
    rows.push_back(
        {2830, Bytes(ZeltoClientOutEventDeviceTest_{7, 1, 0}), R"({"action":"DeviceTestStart"})"});
    rows.push_back(
        {2830, Bytes(ZeltoClientOutEventDeviceTest_{2, 2, 1}),
         R"({"action":"DeviceTestStop","deviceType":"AudioIn","result":"DeviceTestSuccess"})"});
    rows.push_back({2830, Bytes(ZeltoClientOutEventDeviceTest_{3, 0, 2}),
                    R"({"deviceType":"Video","result":"DeviceTestFailed"})"});
    rows.push_back({2830, Bytes(ZeltoClientOutEventDeviceTest_{0, 0, 0}), "null"});
    rows.push_back({2855, Bytes(ZeltoClientOutEventControlAllResult_{9, 1, -1}),
                    R"({"controlCommand":1,"requestId":9,"result":-1})"});
    rows.push_back(
        {2860, Bytes(ZeltoClientOutEventNetworkInterfaces_{2}), R"({"numValidInterfaces":2})"});
    // Public codes without a row: sent with null params.
    for (int32_t code : {99, 500, 801, 1001, 1204, 2006, 2700, 2701, 2803, 99999})
        rows.push_back({code, "xyz", "null"});
    // Payloads shorter than their record: null params.
    rows.push_back({300, std::string(3, '\1'), "null"});
    // These lengths must stay below the size of their records. The bytes are nonzero, so a mapper
    // that read a short payload anyway would produce visible values instead of null.
    rows.push_back({100, std::string(16, '\1'), "null"});
    rows.push_back({2715, std::string(128, '\1'), "null"});
    rows.push_back({2810, std::string(287, '\1'), "null"});
    rows.push_back({2811, "", "null"});
    return rows;
}

// Gives the tests a known starting point: normal running state and no out-event thread left from
// before.
struct OutEventFixture : ::testing::Test
{
    void SetUp() override
    {
        // The value -2 makes the callback drop events, so a leftover value could silence a later
        // test.
        g_Debug = 0;
        // Out-events that earlier tests left queued (a started library reports
        // through the host's callback) belong to no test here.
        HostOutEventsJoin();
    }
    void TearDown() override { g_Debug = 0; }
};

// Converts every row and compares the whole message, then sends it through the agent and collects
// the written frames. Both sides go through Compact, so spacing and member order cannot cause a
// difference.
TEST_F(OutEventFixture, EveryRowOfTheTableGivesItsExactJson)
{
    std::vector<std::string> sent;
    for (const Row& row : TableRows())
    {
        Json::Value root;
        ASSERT_EQ(HostOutEventToJson(row.code, row.payload.empty() ? nullptr : row.payload.data(),
                                     static_cast<uint32_t>(row.payload.size()), root),
                  HOST_OUT_EVENT_SEND)
            << row.code;
        // A row without params text is the full 1601 URI field, 257 characters long.
        std::string params =
            row.params ? row.params : "{\"URI\":\"" + std::string(257, 'a') + "\"}";
        EXPECT_EQ(Compact(root), Canonical("{\"code\":" + std::to_string(row.code) +
                                           ",\"params\":" + params + "}"))
            << row.code << " payload " << row.payload.size() << " bytes";
        WriterCapture capture;
        ZeltoAgent::getInstance().sendMessage(root, "OnOutEvent");
        for (auto& f : capture.frames())
            sent.push_back(f);
    }
    // The frames of all rows are checked together by a second, independent JSON parser, which also
    // covers what sendMessage adds.
    std::string failure;
    EXPECT_TRUE(PythonAcceptsJsonObjects(sent, &failure)) << failure;
}

// The conversion itself sets the flag as a side effect, so no thread or callback is needed to see
// it: 1200 sets it to 1 and 1203 back to 0.
TEST_F(OutEventFixture, ConferenceFlagFollows1200And1203)
{
    Json::Value root;
    HostOutEventToJson(1200, nullptr, 0, root);
    EXPECT_EQ(g_ConfStatus.load(), 1);
    HostOutEventToJson(1203, nullptr, 0, root);
    EXPECT_EQ(g_ConfStatus.load(), 0);
}

TEST_F(OutEventFixture, CountsAreClampedAndCodesOutsideThePublicRangeArePrivate)
{
    ZeltoClientEventPortalFeatures_ r{};
    // The count claims 1000 entries but the record has 16, so both the reported count and the list
    // must stop at 16 and not read past the array.
    r.featureCount = 1000;
    for (int i = 0; i < 16; ++i)
        r.features[i] = {i + 1, 1};
    Json::Value root;
    ASSERT_EQ(HostOutEventToJson(2715, &r, sizeof r, root), HOST_OUT_EVENT_SEND);
    EXPECT_EQ(root["params"]["featureCount"].asUInt(), 16u);
    EXPECT_EQ(root["params"]["featureStatus"].size(), 16u);
    // 98 and 100000 are the nearest codes outside the public range; the table above shows 99 and
    // 99999 still being sent as public ones.
    for (int32_t code : {98, 0, -1, 100000, 201000, 300000})
    {
        EXPECT_EQ(HostOutEventToJson(code, nullptr, 0, root), HOST_OUT_EVENT_PRIVATE) << code;
    }
    char share[257] = "u";
    // A delayed event is still fully converted, so the caller can keep the finished message and
    // send it later.
    EXPECT_EQ(HostOutEventToJson(1600, share, sizeof share, root), HOST_OUT_EVENT_DELAY);
    EXPECT_EQ(Compact(root), "{\"code\":1600,\"params\":{\"URI\":\"u\"}}");
}

TEST_F(OutEventFixture, FramesBeyondTheMessageLimitAreDropped)
{
    // Base64 turns 3 bytes into 4, so these 819200 bytes grow to 1092268, above the 1048576 bytes
    // of 1 MiB.
    std::string payload(sizeof(ZeltoClientOutEventVideoFrame_) + 800 * 1024, 'x');
    ZeltoClientOutEventVideoFrame_ r{};
    r.size = 800 * 1024;
    // Writes a proper header over the filler, so that the size field states the real data length
    // instead of being made of 'x' bytes.
    std::memcpy(payload.data(), &r, sizeof r);
    Json::Value root;
    EXPECT_EQ(HostOutEventToJson(2811, payload.data(), static_cast<uint32_t>(payload.size()), root),
              HOST_OUT_EVENT_DROP);
    // 700 KiB of PCM encodes to about 933 KiB: still one frame under 1 MiB.
    payload.assign(sizeof(ZeltoClientOutEventAudioFrame_) + 700 * 1024, '\x01');
    ASSERT_EQ(HostOutEventToJson(2810, payload.data(), static_cast<uint32_t>(payload.size()), root),
              HOST_OUT_EVENT_SEND);
    WriterCapture capture;
    ZeltoAgent::getInstance().sendMessage(root, "OnOutEvent");
    auto frames = capture.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_LE(frames[0].size(), kHostMaxOutgoingFrame);
}

// The out-event thread: in order, 1600 one second late, ends at the
// sentinel even with entries behind it, private codes to their mapper.
std::atomic<int> g_privateCalls{0};
// Atomic, because the mapper writes on the out-event thread while the test reads. At namespace
// scope the lambda can use it without a capture.
std::atomic<uint32_t> g_privateSize{0};

TEST_F(OutEventFixture, ThreadSendsInOrderDelays1600AndEndsAtTheSentinel)
{
    WriterCapture capture;
    // Installed before the thread starts, so the first private event already finds it.
    HostSetPrivateOutEventMapperForTesting(
        [](int32_t event, const void*, uint32_t size)
        {
            if (event == 201000)
                ++g_privateCalls, g_privateSize = size;
        });
    HostOutEventsStart();
    char share[257] = "share";
    // Taken before the first callback, so the measured time cannot come out shorter than the real
    // delay.
    auto t0 = std::chrono::steady_clock::now();
    ZeltoClientCallback(1600, share, sizeof share, nullptr);
    ZeltoClientCallback(1601, share, sizeof share, nullptr);
    ZeltoClientCallback(201000, "abcd", 4, nullptr);
    ZeltoClientCallback(1201, nullptr, 0, nullptr);
    // Wait for the delayed 1600 (about one second).
    std::vector<std::string> frames;
    // Polls until three frames have come, or gives up after 3 seconds. Four events are posted, but
    // the private one goes to the mapper and yields no frame.
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
    {
        // The thread may be in the middle of a write here, so this asks for finished frames and
        // not for the strict frames().
        frames = capture.completeFrames();
        if (frames.size() >= 3)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto elapsed = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(frames.size(), 3u);
    // 1601 and 1201 overtake the waiting 1600, so the delay does not hold up the queue. The
    // "_direction" member and the newline are added when sending, as the converted message has
    // neither.
    EXPECT_EQ(frames[0], "{\"_direction\":2,\"code\":1601,\"params\":{\"URI\":\"share\"}}\n");
    EXPECT_EQ(frames[1], "{\"_direction\":2,\"code\":1201,\"params\":null}\n");
    EXPECT_EQ(frames[2], "{\"_direction\":2,\"code\":1600,\"params\":{\"URI\":\"share\"}}\n");
    // Allows 50 ms below the one-second delay for timer tolerance; the upper limit is wide for
    // busy machines.
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    // 201000 was queued before 1201, whose frame has already been seen, so the mapper has run by
    // now.
    EXPECT_EQ(g_privateCalls.load(), 1);
    EXPECT_EQ(g_privateSize.load(), 4u);

    HostPostOutEventSentinel();
    ZeltoClientCallback(1201, nullptr, 0, nullptr); // behind the sentinel: never sent
    HostOutEventsJoin();
    EXPECT_EQ(capture.frames().size(), 3u);
    // Done after the join, when the thread can no longer be calling the mapper.
    HostSetPrivateOutEventMapperForTesting(nullptr);
}

TEST_F(OutEventFixture, CallbackDropsEventsWhileExiting)
{
    WriterCapture capture;
    HostOutEventsStart();
    // Set just around the callback. It is back to 0 before the thread is asked to end, so a 1201
    // that had been queued would still be sent and fail the test.
    g_Debug = -2;
    ZeltoClientCallback(1201, nullptr, 0, nullptr);
    g_Debug = 0;
    HostPostOutEventSentinel();
    HostOutEventsJoin();
    EXPECT_TRUE(capture.frames().empty());
}

// Out-events from four threads while replies flow: whole frames only.
TEST_F(OutEventFixture, ConcurrentWritersNeverInterleaveFrames)
{
    WriterCapture capture;
    HostOutEventsStart();
    // Together 4 * 300 events and 300 replies, 1500 frames.
    constexpr int kThreads = 4, kEach = 300, kReplies = 300;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
    {
        producers.emplace_back(
            [t]
            {
                // One record is reused for all events of a thread and overwritten on the next
                // pass, so the order check below also depends on the callback copying the bytes
                // before it returns.
                ZeltoClientOutEventChat_ chat{};
                for (int i = 0; i < kEach; ++i)
                {
                    // The text starts with the thread and event number, such as "t2-17", for the
                    // check below. The filler grows from 200 to 499 characters, so frame lengths
                    // keep changing.
                    snprintf(chat.message, sizeof chat.message, "t%d-%d %s", t, i,
                             std::string(200 + i, 'm').c_str());
                    ZeltoClientCallback(2600, &chat, sizeof chat, nullptr);
                }
            });
    }
    std::thread requests(
        []
        {
            request_handler handler;
            for (int i = 0; i < kReplies; ++i)
            {
                // Sends replies from this thread while the out-event thread writes events, so two
                // threads compete for the same output.
                ZeltoAgent::getInstance().sendMessage(
                    HostHandleMessageText(R"({"type":"RequestGetVersion","_direction":1,"_id":)" +
                                              std::to_string(i) + "}",
                                          handler),
                    "OutputThread");
            }
        });
    // After these joins nothing more is posted, so no event can land behind the sentinel.
    for (auto& p : producers)
        p.join();
    requests.join();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> frames;
    while (std::chrono::steady_clock::now() < deadline)
    {
        frames = capture.completeFrames();
        if (frames.size() >= size_t(kThreads * kEach + kReplies))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    HostPostOutEventSentinel();
    HostOutEventsJoin();
    frames = capture.frames(); // strict: whole frames only, nothing torn
    ASSERT_EQ(frames.size(), size_t(kThreads * kEach + kReplies));
    // Each producer's events arrive in its own order.
    std::vector<int> next(kThreads, 0);
    int replies = 0;
    for (const std::string& f : frames)
    {
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(f, v)) << f.substr(0, 80);
        // A version reply is told apart by its "version" member; out-events carry "code" and
        // "params" instead.
        if (v.isMember("version"))
        {
            // One thread sends the replies in turn, so their ids must count up from 0 without a
            // gap.
            EXPECT_EQ(v["_id"].asInt(), replies++);
            continue;
        }
        int t = 0, i = 0;
        // Reads the numbers back: "t2-17" gives t = 2 and i = 17, which must equal next[2], and
        // that then moves on to 18. A lost, repeated or reordered event breaks the count.
        ASSERT_EQ(sscanf(v["params"]["message"].asCString(), "t%d-%d", &t, &i), 2);
        EXPECT_EQ(i, next[t]++);
    }
    EXPECT_EQ(replies, kReplies);
}

} // namespace
