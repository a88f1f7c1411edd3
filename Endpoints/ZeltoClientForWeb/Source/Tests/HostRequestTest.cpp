// Page requests to client-API requests: golden replies per request type, the
// record each one sends, and the setters' member rules.
#include "HostInEvent.h"
#include "HostJsonTestSupport.h"
#include "HostRequest.h"

#include <fstream>
#include <functional>
#include <iterator>

using namespace hostjson_test;

namespace
{

// Zeroes the whole field first, so a shorter text ends in NUL and leaves no old bytes behind it.
// `width` must be the size of the array behind `field`. A text as long as the field fills it
// without a terminator, and a longer one is cut. Copying "Bo" into a 128-byte name gives 2 letters
// and 126 zeros.
void Copy(char* field, size_t width, const std::string& text)
{
    std::memset(field, 0, width);
    // The smaller of the two sizes keeps the copy inside the field when the text is longer than
    // `width`.
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Adds shortcuts over the fixture's answer hook. The hook gets a request's code, record and size.
// It returns true when it has answered, with the outcome in `*result`, and false to decline the
// request. Zero in `*result` is success, anything else a failure.
class RequestTest : public HostJsonFixture
{
  protected:
    // The reply without the members the page sent for routing.
    Json::Value Reply(const std::string& text)
    {
        // Both names come off before the comparison, so golden texts list only the members that
        // matter. JsonCpp ignores the removal of a missing member, so this does not check that the
        // two were there.
        Json::Value reply = Handle(text);
        reply.removeMember("type");
        reply.removeMember("_direction");
        return reply;
    }
    // What the host sends is the point: every request succeeds.
    void AnswerEverythingWithSuccess()
    {
        // The record is left as it came. This suits setters, whose tests look at what was sent. A
        // getter answered this way would only read back its own request.
        SetAnswer(
            [](int32_t, void*, uint32_t, int32_t* result)
            {
                *result = 0;
                return true;
            });
    }
    // Makes the library fill the record of `code` with `fill`.
    template <typename R> void Fill(int32_t code, std::function<void(R&)> fill)
    {
        // `code` and `fill` are captured by value because the hook runs later, when the page
        // request is handled, after this method has returned.
        SetAnswer(
            [code, fill](int32_t c, void* data, uint32_t size, int32_t* result)
            {
                // Only the expected code is answered. A request with another code does not get
                // this record written over its own.
                if (c != code)
                    return false;
                // Checks that the sender's size matches the record type before the cast below
                // relies on it.
                EXPECT_EQ(sizeof(R), size);
                // `fill` sees the record as the host sent it, so one callback can first check the
                // incoming fields and then overwrite them with the answer.
                fill(*static_cast<R*>(data));
                *result = 0;
                return true;
            });
    }
};

} // namespace

// Exposed to the case table.
class RequestGolden : public RequestTest
{
  protected:
  public:
    // `Fill` is protected, while the closures built by `Answering` are not members of the fixture.
    // This public forwarder is their way in.
    template <typename R> void SetAnswerFor(int32_t code, std::function<void(R&)> fill)
    {
        Fill<R>(code, fill);
    }
};

namespace
{

// Turns a record filler into a step that a table row can store. Nothing is installed while the
// table is built: the hook is set when the test loop calls the closure with its fixture. `R` has
// to be named by the caller, because it cannot be deduced from a lambda passed as a
// `std::function`.
template <typename R>
std::function<void(RequestGolden&)> Answering(int32_t code, std::function<void(R&)> fill)
{
    return [code, fill](RequestGolden& test) { test.SetAnswerFor<R>(code, fill); };
}

// One row of a table: what the page sends, how the library answers, and what must come out on both
// sides, the library's (`code`, `size`) and the page's (`reply`).
struct Golden
{
    std::string request;
    // May be null, as in the RequestGetMutedVideo row. Then no hook is installed for the row.
    std::function<void(RequestGolden&)> arrange;
    int32_t code;
    // Bytes of the record as sent. Rows with a literal pin the layout, so a field added to such a
    // struct fails here, while rows with `sizeof` follow the struct.
    uint32_t size;
    // Compared with the reply after `Reply` has dropped the routing members. It therefore holds
    // both the members echoed from the request and those added by the answer.
    std::string reply;
};

// Adds nothing of its own. It derives from `RequestGolden` so that a test can pass `*this` to a
// row's `arrange`.
class RequestGoldenTest : public RequestGolden
{
};

// Runs the table row by row: install the answer, send the page's text, compare the reply, then
// check that exactly one request reached the library with the right code and size. A new request
// type needs only a new row.
TEST_F(RequestGoldenTest, EveryRequestTypeAnswersItsGoldenReply)
{
    using I32 = ZeltoClientRequestInt32_;
    using U32 = ZeltoClientRequestUint32_;
    using B8 = ZeltoClientRequestBool_;
    // The rows also fix how numbers become JSON. Call state 4 is written as "InConference", while
    // 9 has no name and its member is left out. A mute flag is true for 1 but false for 2. The
    // output volume is signed, so 0xFFFFFFFF becomes -1, while the CPU value is unsigned and
    // 4000000000 stays as it is. A number may also arrive as text: "768" is sent as 768, yet the
    // reply echoes the page's "768".
    const std::vector<Golden> cases = {
        {R"({"type":"RequestGetCallState"})", Answering<I32>(101508, [](auto& r) { r.value = 4; }),
         101508, 4, R"({"callState":"InConference"})"},
        {R"({"type":"RequestGetCallState"})", Answering<I32>(101508, [](auto& r) { r.value = 9; }),
         101508, 4, R"({})"},
        {R"({"type":"RequestGetMutedAudioIn"})", Answering<B8>(101000, [](auto& r) { r.value = 1; }),
         101000, 1, R"({"isMuted":true})"},
        {R"({"type":"RequestGetMutedServerVideo"})", Answering<B8>(101004, [](auto& r) { r.value = 2; }),
         101004, 1, R"({"isMuted":false})"},
        {R"({"type":"RequestGetMutedAudioOut"})", Answering<B8>(101001, [](auto& r) { r.value = 1; }),
         101001, 1, R"({"isMuted":true})"},
        {R"({"type":"RequestGetMutedVideo"})", nullptr, 101002, 1, R"({"isMuted":false})"},
        {R"({"type":"RequestGetMutedServerAudioIn"})", Answering<B8>(101003, [](auto& r) { r.value = 1; }),
         101003, 1, R"({"isMuted":true})"},
        {R"({"type":"RequestGetVolumeAudioIn"})", Answering<U32>(100300, [](auto& r) { r.value = 65535; }),
         100300, 4, R"({"volume":65535})"},
        {R"({"type":"RequestGetReceiveMaxKbps"})", Answering<U32>(100402, [](auto& r) { r.value = 2048; }),
         100402, 4, R"({"value":2048})"},
        {R"({"type":"RequestSetSendMaxKbps","value":"768"})",
         Answering<I32>(100401, [](auto& r) { EXPECT_EQ(768, r.value); }), 100401, 4,
         R"({"value":"768","result":"ok"})"},
        {R"({"type":"RequestGetVolumeAudioOut"})", Answering<U32>(100302, [](auto& r) { r.value = 0xFFFFFFFF; }),
         100302, 4, R"({"volume":-1})"},
        {R"({"type":"RequestGetEID"})",
         Answering<ZeltoClientRequestEid_>(100200, [](auto& r) { std::memset(r.eid, 'e', 129); }),
         100200, 129, R"({"EID":")" + std::string(129, 'e') + R"("})"},
        {R"({"type":"RequestGetNumParticipants"})", Answering<U32>(101609, [](auto& r) { r.value = 3; }),
         101609, 4, R"({"numParticipants":3})"},
        {R"({"type":"RequestGetParticipantNameAt","index":"2"})",
         Answering<ZeltoClientRequestParticipantNameAt_>(101610, [](auto& r) {
             // The page sent the text "2". The record carries the number 2, and the reply replaces
             // the page's text with that number.
             EXPECT_EQ(2, r.index);
             r.result = 1;
             Copy(r.name, 128, "Bo");
         }),
         101610, sizeof(ZeltoClientRequestParticipantNameAt_), R"({"index":2,"result":true,"name":"Bo"})"},
        {R"({"type":"RequestGetSendMaxKbps"})", Answering<U32>(100400, [](auto& r) { r.value = 512; }),
         100400, 4, R"({"value":512})"},
        {R"({"type":"RequestSetReceiveMaxKbps"})", Answering<I32>(100403, [](auto& r) { EXPECT_EQ(-1, r.value); }),
         100403, 4, R"({"result":"ok"})"},
        {R"({"type":"RequestSetLabel","labelText":"Room A"})",
         Answering<ZeltoClientRequestSetLabel_>(100600, [](auto& r) {
             // The page gave no label id, so the record carries 0, and the reply does not mention
             // it.
             EXPECT_EQ(0, r.labelId);
             EXPECT_STREQ("Room A", r.labelText);
         }),
         100600, sizeof(ZeltoClientRequestSetLabel_), R"({"result":"ok","labelText":"Room A"})"},
        {R"({"type":"RequestGetEchoRecommendation","micIndex":3})",
         Answering<ZeltoClientRequestEchoRecommendation_>(101300, [](auto& r) {
             // A missing index is sent as 0. The reply still lists it, because this getter writes
             // its members from the answered record.
             EXPECT_EQ(0, r.speakerIndex);
             EXPECT_EQ(3, r.micIndex);
             r.disableEcho = 1;
         }),
         101300, sizeof(ZeltoClientRequestEchoRecommendation_),
         R"({"speakerIndex":0,"micIndex":3,"disableEcho":true})"},
        {R"({"type":"RequestCheckRecommended"})",
         Answering<ZeltoClientRequestCheckRecommended_>(101301, [](auto& r) {
             // Checks the 0 sent for the missing member, then changes it to 7. The 7 in the reply
             // shows that the value is read from the record after the answer.
             EXPECT_EQ(0, r.deviceType);
             r.deviceType = 7;
             r.deviceIndex = 1;
         }),
         101301, sizeof(ZeltoClientRequestCheckRecommended_),
         R"({"deviceType":7,"deviceIndex":1,"isRecommended":false})"},
        {R"({"type":"RequestGetCurrentUser"})",
         Answering<ZeltoClientRequestCurrentUser_>(101500, [](auto& r) {
             Copy(r.currentUserID, 128, "ann");
             Copy(r.currentUserDisplay, 128, "Ann A");
         }),
         101500, sizeof(ZeltoClientRequestCurrentUser_), R"({"currentUserID":"ann","currentUserDisplay":"Ann A"})"},
        {R"({"type":"RequestGetParticipantsLimit"})",
         Answering<ZeltoClientRequestParticipantsLimit_>(101502, [](auto& r) { r = {1, 2, 3}; }),
         101502, 12, R"({"bandwidthLimited":1,"cpuLimited":2,"userLimited":3})"},
        {R"({"type":"RequestGetWebProxySettingsValid"})", Answering<B8>(101400, [](auto& r) { r.value = 1; }),
         101400, 1, R"({"isValid":true})"},
        {R"({"type":"RequestGetInvitingUser"})",
         Answering<ZeltoClientRequestInvitingUser_>(101504, [](auto& r) { Copy(r.invitingUser, 64, "Cy"); }),
         101504, 64, R"({"invitingUser":"Cy"})"},
        {R"({"type":"RequestGetCurrentSessionZeltoRouter"})",
         Answering<ZeltoClientRequestRouter_>(101505, [](auto& r) { Copy(r.routerAddress, 128, "r:1"); }),
         101505, 128, R"({"routerAddress":"r:1"})"},
        {R"({"type":"RequestGetEncodeResolution"})",
         Answering<ZeltoClientRequestEncodeResolution_>(101603, [](auto& r) { r = {-1, 2, 1280, 720}; }),
         101603, 16, R"({"rect":{"xPos":-1,"yPos":2,"width":1280,"height":720}})"},
        {R"({"type":"RequestGetVideoFrameRateInfo"})",
         Answering<ZeltoClientPrivateRequestGetVideoFrameRateInfo_>(101604, [](auto& r) { r = {30, 25, 20}; }),
         101604, 12, R"({"captureFrameRate":30,"encodeFrameRate":25,"sendFrameRate":20})"},
        {R"({"type":"RequestGetMediaInfo"})",
         Answering<ZeltoClientRequestMediaInfo_>(101605, [](auto& r) { r = {1, 2, 3, 4}; }),
         101605, 16, R"({"numIFrames":1,"numFirs":2,"numNacks":3,"mediaRTT":4})"},
        {R"({"type":"RequestGetCurrentCpuUtilization"})", Answering<U32>(101607, [](auto& r) { r.value = 4000000000u; }),
         101607, 4, R"({"value":4000000000})"},
        {R"({"type":"RequestGetEndpointStatus"})", Answering<I32>(101800, [](auto& r) { r.value = 2; }),
         101800, 4, R"({"endpointStatus":"Active"})"},
        {R"({"type":"RequestGetCurrentSessionDisplayInfo"})",
         Answering<ZeltoClientRequestSessionDisplayInfo_>(101501, [](auto& r) {
             // The reply carries the context as a name, not a number: 9 comes out as "Conf".
             r.sessionDisplayContext = 9;
             Copy(r.sessionDisplayText, 384, "Weekly");
         }),
         101501, sizeof(ZeltoClientRequestSessionDisplayInfo_),
         R"({"sessionDisplayContext":"Conf","sessionDisplayText":"Weekly"})"},
        {R"({"type":"RequestGetConferenceInfo"})",
         Answering<ZeltoClientRequestConferenceInfo_>(101507, [](auto& r) { r = {0, 1}; }),
         101507, 2, R"({"recording":false,"webcasting":true})"},
        {R"({"type":"RequestGetPreviewMode"})",
         Answering<ZeltoClientRequestPreviewMode_>(100900, [](auto& r) { r.previewMode = 4; }),
         100900, 8, R"({"previewMode":"Other"})"},
        {R"({"type":"RequestEnableAppShare","isEnable":"5"})",
         Answering<B8>(100502, [](auto& r) { EXPECT_EQ(1, r.value); }), 100502, 1, R"({"isEnable":"5"})"},
        {R"({"type":"RequestSetWebProxyCredentials","username":7,"password":"pw","persist":true})",
         Answering<ZeltoClientRequestWebProxyCredentials_>(101402, [](auto& r) {
             EXPECT_EQ(1, r.persist);
             // The page sent the number 7 as the user name. It is converted to text for the
             // record, while the echoed member in the reply keeps its number type.
             EXPECT_STREQ("7", r.username);
             EXPECT_STREQ("pw", r.password);
         }),
         101402, sizeof(ZeltoClientRequestWebProxyCredentials_),
         R"({"username":7,"password":"pw","persist":true,"result":"ok"})"},
        {R"({"type":"RequestGetAudioEnergyInfo"})",
         Answering<ZeltoClientPrivateRequestAudioEnergy_>(302000, [](auto& r) { r = {-40, -12}; }),
         302000, 8, R"({"rendererEnergy":-40,"capturerEnergy":-12})"},
        {R"({"type":"RequestSetCameraResolution","width":1280})",
         Answering<ZeltoClientPrivateRequestCameraResolution_>(307003, [](auto& r) {
             EXPECT_EQ(1280, r.width);
             // The page gave only a width. The height falls back to 1080 in the record, and the
             // reply does not show the default.
             EXPECT_EQ(1080, r.height);
         }),
         307003, 8, R"({"width":1280,"result":"ok"})"},
        // All five layout values travel: the stated size is 20.
        {R"({"type":"RequestGetLayout"})",
         Answering<ZeltoClientPrivateRequestLayout_>(300400, [](auto& r) { r = {4, 5, 6, 7, 1}; }),
         300400, 20,
         R"({"layout_num":4,"participants_limit_manual":5,"participants_limit_render":6,"participants_limit_safe":7,"layout_wide":1})"},
        {R"({"type":"RequestGetParticipantStatisticsAt","index":1})",
         Answering<ZeltoClientParticipantStatistics_>(101611, [](auto& r) {
             r.index = 1;
             r.result = 1;
             Copy(r.uri, 257, "u");
             Copy(r.name, 128, "n");
             // These four values leave the flat record and are grouped in the reply's
             // "videoResolution" object as xPos, yPos, width and height.
             r.x = 1; r.y = 2; r.width = 3; r.height = 4;
             r.videoKBitsPerSecRecv = 5; r.audioKBitsPerSecRecv = 6; r.firs = 7; r.nacks = 8;
             // The negative value shows that the displayed frame rate is written as a signed
             // number.
             r.videoFrameRate = 9; r.videoDecodedFrameRate = 10; r.videoDisplayedFrameRate = -11;
         }),
         101611, sizeof(ZeltoClientParticipantStatistics_),
         R"({"index":1,"result":true,"uri":"u","name":"n","videoResolution":{"xPos":1,"yPos":2,"width":3,"height":4},
             "videoKBitsPerSecRecv":5,"audioKBitsPerSecRecv":6,"firs":7,"nacks":8,"videoFrameRate":9,
             "videoDecodedFrameRate":10,"videoDisplayedFrameRate":-11})"},
        {R"({"type":"RequestGetParticipants"})",
         Answering<ZeltoClientRequestParticipantNames_>(101612, [](auto& r) {
             // The count decides how many slots are read. Slot 2 is filled below as well, and must
             // not appear in the list of two names.
             r.numParticipants = 2;
             Copy(r.name[0], 128, "a");
             Copy(r.name[1], 128, "b");
             Copy(r.name[2], 128, "not counted");
         }),
         101612, sizeof(ZeltoClientRequestParticipantNames_), R"({"name":["a","b"],"startIndex":0,"numParticipants":2})"},
        // Entries without a name are left out of both lists.
        {R"({"type":"RequestGetFeccList"})",
         Answering<ZeltoClientRequestFeccList_>(101506, [](auto& r) {
             // The count goes to the page as the library gave it, even when fewer entries are
             // listed: here it says 3 while both lists hold 2.
             r.numberParticipants = 3;
             r.feccParticipantIndex = 2;
             Copy(r.uri[0], 257, "u0"); Copy(r.name[0], 128, "n0");
             // Slot 1 has a URI but no name. Dropping it from both lists keeps them aligned, so
             // "u2" and "n2" both land at position 1.
             Copy(r.uri[1], 257, "u1");
             Copy(r.uri[2], 257, "u2"); Copy(r.name[2], 128, "n2");
             Copy(r.privacyMode, 24, "on");
         }),
         101506, sizeof(ZeltoClientRequestFeccList_),
         R"({"uri":["u0","u2"],"name":["n0","n2"],"privacyMode":"on","numberParticipants":3,"feccParticipantIndex":2})"},
        {R"({"type":"RequestGetConnectivityInfo"})",
         Answering<ZeltoClientRequestConnectivityInfo_>(100204, [](auto& r) {
             // The flag is reduced to 0 or 1 in the reply, as 3 comes out as 1. `proxyType` below
             // keeps its value of 2.
             Copy(r.serverAddress, 192, "s"); Copy(r.serverPort, 8, "443"); r.serverSecured = 3;
             Copy(r.vmIdentity, 64, "v"); Copy(r.userName, 190, "un"); Copy(r.portalAddress, 128, "pa");
             Copy(r.portalVersion, 256, "pv"); Copy(r.locationTag, 40, "lt"); Copy(r.zeltoProxyAddress, 128, "za");
             Copy(r.zeltoProxyPort, 8, "zp"); r.guestLogin = 1; Copy(r.clientExternalIPAddress, 48, "ip");
             r.proxyType = 2; Copy(r.reverseProxyAddress, 128, "ra"); Copy(r.reverseProxyPort, 8, "rp");
         }),
         100204, sizeof(ZeltoClientRequestConnectivityInfo_),
         R"({"serverAddress":"s","serverPort":"443","serverSecured":1,"vmIdentity":"v","userName":"un",
             "portalAddress":"pa","portalVersion":"pv","locationTag":"lt","zeltoProxyAddress":"za","zeltoProxyPort":"zp",
             "guestLogin":1,"clientExternalIPAddress":"ip","proxyType":2,"reverseProxyAddress":"ra","reverseProxyPort":"rp"})"},
        {R"({"type":"RequestGetBandwidthInfo"})",
         Answering<ZeltoClientPrivateRequestGetBandwidthInfo_>(101602, [](auto& r) {
             uint32_t* v = &r.availSendVideo;
             // Each of the sixteen values gets its own position as its number, so two swapped
             // members in the reply would show at once. The eighth value is not written to the
             // reply, which is why the expected text goes from 7 to 9.
             for (uint32_t i = 0; i < 16; ++i) v[i] = i + 1;
         }),
         101602, 64,
         R"({"AvailSendBwVideo":1,"AvailSendBwAudio":2,"AvailSendBwApplication":3,"AvailSendBwMax":4,
             "ActualSendBwVideo":5,"ActualSendBwAudio":6,"ActualSendBwApplication":7,
             "AvailRecvBwVideo":9,"AvailRecvBwAudio":10,"AvailRecvBwApplication":11,"AvailRecvBwMax":12,
             "ActualRecvBwVideo":13,"ActualRecvBwAudio":14,"ActualRecvBwApplication":15,"ActualRecvBwMax":16})"},
        {R"({"type":"RequestGetRateShaperInfo"})",
         Answering<ZeltoClientPrivateRequestGetRateShaperInfo_>(101606, [](auto& r) {
             uint32_t* v = &r.queue[0].delay;
             // Numbers the values 100 to 115, four to a queue: delay, packets, frames, dropped. So
             // 104 is the delay of the second queue. The value 109, the third queue's packet
             // count, has no member in the reply. Member names are compared letter by letter, so
             // their spelling is part of what the page relies on.
             for (uint32_t i = 0; i < 16; ++i) v[i] = 100 + i;
         }),
         101606, 64,
         R"({"delayVideoPriorytyNormal":100,"numPacketsVideoPriorytyNormal":101,"numFramesVideoPriorytyNormal":102,
             "numDroppedVideoPriorytyNormal":103,"delayVideoPriorutyRetransmit":104,"numPacketsVideoPriorutyRetransmit":105,
             "numFramesVideoPriorutyRetransmit":106,"numDroppedVideoPriorutyRetransmit":107,"delayAppPriorityNormal":108,
             "numFramesAppPriorityNormal":110,"numDroppedAppPriorityNormal":111,"delayAppPriorityRetransmit":112,
             "numPacketsAppPriorityRetransmit":113,"numFramesAppPriorityRetransmit":114,"numDroppedAppPriorityRetransmit":115})"},
        {R"({"type":"RequestGetWindowShares"})",
         Answering<ZeltoClientRequestWindowShares_>(100500, [](auto& r) {
             // Request types travel as numbers and reach the page as names: 3 is
             // "StopSharingWindow", and the setter row below turns "ToggleSharingWindow" into 2.
             r.requestType = 3;
             // Shares sit in slots 1 to `numApp`, so slots 1, 2 and 3 are read here. Slot 2 stays
             // empty and is skipped, which leaves two entries in each list although `numApp` is
             // still reported as 3.
             r.numApp = 3;
             r.currApp = 2;
             r.newApp = 1;
             Copy(r.eventUri, 257, "ev");
             Copy(r.remoteAppUri[0], 257, "slot0 is no share"); Copy(r.remoteAppName[0], 257, "x");
             Copy(r.remoteAppUri[1], 257, "u1"); Copy(r.remoteAppName[1], 257, "n1");
             Copy(r.remoteAppUri[3], 257, "u3"); Copy(r.remoteAppName[3], 257, "n3");
         }),
         100500, sizeof(ZeltoClientRequestWindowShares_),
         R"({"requestType":"StopSharingWindow","numApp":3,"currApp":2,"eventUri":"ev","newApp":1,
             "remoteAppName":["n1","n3"],"remoteAppUri":["u1","u3"]})"},
        {R"({"type":"RequestSetWindowShares","requestType":"ToggleSharingWindow","remoteAppName":["a","b"],"remoteAppUri":["ua"],"currApp":2})",
         Answering<ZeltoClientRequestWindowShares_>(100501, [](auto& r) {
             EXPECT_EQ(2, r.requestType);
             // The setter uses the same numbering as the getter: slot 0 stays empty, and the
             // page's element 0 goes to slot 1.
             EXPECT_STREQ("", r.remoteAppName[0]);
             EXPECT_STREQ("a", r.remoteAppName[1]);
             EXPECT_STREQ("ua", r.remoteAppUri[1]);
             EXPECT_STREQ("b", r.remoteAppName[2]);
             // The page sent two names but one URI. The lists are copied independently, so the
             // second share has a name and an empty URI.
             EXPECT_STREQ("", r.remoteAppUri[2]);
             EXPECT_EQ(2, r.currApp);
             r.numApp = 9;  // setters report nothing back
         }),
         100501, sizeof(ZeltoClientRequestWindowShares_),
         R"({"requestType":"ToggleSharingWindow","remoteAppName":["a","b"],"remoteAppUri":["ua"],"currApp":2,"result":"ok"})"},
    };
    for (const Golden& c : cases)
    {
        // The rows share the checks below, so the request text is what tells a failed row from the
        // others.
        SCOPED_TRACE(c.request);
        // `Requests()` counts from the latest mark. Without a new mark for each row, the expected
        // count of one would fail from the second row on.
        MarkEvents();
        // Drops the previous row's hook, so that a row without `arrange` cannot be served by it.
        SetAnswer(nullptr);
        // Calling an empty `std::function` throws, hence the test for rows that need no answer.
        if (c.arrange)
            c.arrange(*this);
        EXPECT_TRUE(JsonEqual(c.reply, Reply(c.request)));
        std::vector<Seen> requests = Requests();
        // An ASSERT, because the lines below index the first element. It ends the whole test, so
        // later rows do not run after this failure.
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(c.code, requests[0].code);
        EXPECT_EQ(c.size, requests[0].size);
    }
}

// A member the page sent under the name of an answer's member is replaced by
// the answer, whatever its type was: the call succeeded, so does the reply.
TEST_F(RequestGoldenTest, AnswerMembersReplaceThePagesMembersOfTheSameName)
{
    using EncRes = ZeltoClientRequestEncodeResolution_;
    using Stats = ZeltoClientParticipantStatistics_;
    // The page's member is a number, an object and an array in turn. An object is replaced as a
    // whole and not merged: "depth" disappears and "left" gives way to 0. The last row fills only
    // the width, and the other members still appear with their zero or empty values, taking the
    // place of the page's "name":7.
    const Golden cases[] = {
        {R"({"type":"RequestGetEncodeResolution","rect":5})",
         Answering<EncRes>(101603,
                           [](auto& r) {
                               r = {-1, 2, 1280, 720};
                           }),
         101603, sizeof(EncRes), R"({"rect":{"xPos":-1,"yPos":2,"width":1280,"height":720}})"},
        {R"({"type":"RequestGetEncodeResolution","rect":{"depth":3,"xPos":"left"}})",
         Answering<EncRes>(101603,
                           [](auto& r) {
                               r = {0, 0, 640, 360};
                           }),
         101603, sizeof(EncRes), R"({"rect":{"xPos":0,"yPos":0,"width":640,"height":360}})"},
        {R"({"type":"RequestGetParticipantStatisticsAt","index":0,"videoResolution":[1],"name":7})",
         Answering<Stats>(101611, [](auto& r) { r.width = 320; }), 101611, sizeof(Stats),
         R"({"index":0,"result":false,"uri":"","name":"","videoResolution":{"xPos":0,"yPos":0,"width":320,"height":0},"videoKBitsPerSecRecv":0,"audioKBitsPerSecRecv":0,"firs":0,"nacks":0,"videoFrameRate":0,"videoDecodedFrameRate":0,"videoDisplayedFrameRate":0})"},
    };
    for (const Golden& c : cases)
    {
        SCOPED_TRACE(c.request);
        MarkEvents();
        // Called without a null test, so a row added here must have an `arrange`.
        c.arrange(*this);
        EXPECT_TRUE(JsonEqual(c.reply, Reply(c.request)));
        ASSERT_EQ(1u, Requests().size());
        EXPECT_EQ(c.code, Requests()[0].code);
    }
}

// Covers the window list, the desktop list and the table that links the page's desktop ids to the
// library's. The first answer exercises bounds and formatting, the second the case where sharing
// is disabled.
TEST_F(RequestGoldenTest, WindowsAndDesktopsListsWindowsWithSixteenDigitIdsAndAlwaysTheDesktops)
{
    using Windows = ZeltoClientRequestGetWindowsAndDesktops_;
    SetAnswerFor<Windows>(102200,
                          [](Windows& r)
                          {
                              // The reply repeats 500 as the count, but the walk ends with the
                              // record's own slots. Slot 127 is filled below to show that the walk
                              // gets that far.
                              r.numApplicationWindows = 500; // more than the record holds
                              Copy(r.windowName[0], 257, "w0");
                              Copy(r.appName[0], 257, "a0");
                              // Ids are written as sixteen upper-case hex digits: 418 is 0x1A2 and
                              // becomes "00000000000001A2".
                              r.windowId[0] = 418;
                              // A window without an application name is left out of all three
                              // lists, so names, applications and ids keep matching by position.
                              Copy(r.windowName[1], 257, "no app");
                              Copy(r.windowName[127], 257, "w127");
                              Copy(r.appName[127], 257, "a127");
                              // The largest 32-bit id must be padded with zeros, not
                              // sign-extended: "00000000FFFFFFFF".
                              r.windowId[127] = 0xFFFFFFFF;
                              r.numSystemDesktops = 1;
                              Copy(r.desktopName[0], 257, "Main");
                              // The page does not get this id. It sees the desktop's position
                              // counted from 1, here "1", and the library's "0" is kept in the
                              // desktop table.
                              Copy(r.desktopId[0], 128, "0");
                              r.desktopRect[0] = {-10, 0, 1920, 1080};
                          });
    EXPECT_TRUE(JsonEqual(R"({"appSharesDisabled":0,"numApplicationWindows":500,
        "appWindowAppName":["a0","a127"],"appWindowId":["00000000000001A2","00000000FFFFFFFF"],"appWindowName":["w0","w127"],
        "numSystemDesktops":1,"sysDesktopId":["1"],"sysDesktopName":["Main"],
        "sysDesktopRect":[{"xPos":-10,"yPos":0,"width":1920,"height":1080}]})",
                          Reply(R"({"type":"RequestGetWindowsAndDesktops"})")));
    // The table is indexed from 0, so the page's desktop "1" is entry 0.
    EXPECT_EQ("0", HostDesktopTableGet(0));

    SetAnswerFor<Windows>(102200,
                          [](Windows& r)
                          {
                              // With sharing disabled, the window members are absent altogether,
                              // even though one window with an application name is reported.
                              r.appSharesDisabled = 1;
                              r.numApplicationWindows = 1;
                              Copy(r.appName[0], 257, "a0");
                              r.numSystemDesktops =
                                  40; // clamped to the sixteen desktops of the record
                              // Only ids are filled in, no desktop names. All sixteen desktops are
                              // still listed, as a missing name does not drop a desktop the way a
                              // missing application name drops a window.
                              for (int i = 0; i < 16; ++i)
                                  Copy(r.desktopId[i], 128, "d" + std::to_string(i));
                          });
    Json::Value reply = Reply(R"({"type":"RequestGetWindowsAndDesktops"})");
    EXPECT_EQ(1, reply["appSharesDisabled"].asInt());
    // Uses `isMember` because a missing count and a count of 0 would both read as 0.
    EXPECT_FALSE(reply.isMember("numApplicationWindows"));
    EXPECT_FALSE(reply.isMember("appWindowId"));
    EXPECT_EQ(16u, reply["sysDesktopId"].size());
    // The last desktop shows the offset again: the page's "16" belongs to table entry 15, which
    // holds "d15".
    EXPECT_EQ("16", reply["sysDesktopId"][15].asString());
    EXPECT_EQ("d15", HostDesktopTableGet(15));
    EXPECT_TRUE(logs_->Contains("appSharesDisabled for Windows 8 and up."));
}

// Volumes must lie between 0 and 65535. A value outside, on either side, becomes 65535, so -5
// turns into the maximum and not into 0. A missing volume also gives 65535, but without a log
// line. The text "300" is read as 300.
TEST_F(RequestGoldenTest, SettersApplyTheirClampsAndDefaults)
{
    struct Case
    {
        const char* request;
        uint32_t sent;
        // Null means that the request must not log any complaint about the volume.
        const char* log;
    };
    for (const Case& c :
         std::vector<Case>{{R"({"type":"RequestSetVolumeAudioIn","volume":-5})", 65535,
                            "OutputThread: RequestSetVolumeAudioIn() Invalid volume: [-5], setting "
                            "it to [65535]"},
                           {R"({"type":"RequestSetVolumeAudioOut","volume":70000})", 65535,
                            "OutputThread: RequestSetVolumeAudioOut() Invalid volume: [70000], "
                            "setting it to [65535]"},
                           {R"({"type":"RequestSetVolumeAudioIn"})", 65535, nullptr},
                           {R"({"type":"RequestSetVolumeAudioIn","volume":"300"})", 300, nullptr}})
    {
        SCOPED_TRACE(c.request);
        AnswerEverythingWithSuccess();
        MarkEvents();
        // Log lines would otherwise pile up over the rows, and the "Invalid volume" of the first
        // two would fail the check for none in the last two.
        logs_->Clear();
        EXPECT_EQ("ok", Handle(c.request)["result"].asString());
        ASSERT_EQ(1u, Requests().size());
        // Reads the value from the recorded request, since the reply may only echo what the page
        // sent.
        EXPECT_EQ(c.sent, Requests()[0].as<ZeltoClientRequestUint32_>().value);
        if (c.log)
        {
            EXPECT_TRUE(logs_->Contains(c.log));
        }
        else
        {
            EXPECT_FALSE(logs_->Contains("Invalid volume"));
        }
    }

    // An empty filter sends nothing and answers nothing.
    MarkEvents();
    // The reply is the page's own member and nothing more: neither "result" nor "error" tells the
    // page that the filter was skipped.
    Json::Value reply =
        Reply(R"({"type":"RequestSetLogLevelsAndCategories","levelsAndCategories":""})");
    EXPECT_TRUE(JsonEqual(R"({"levelsAndCategories":""})", reply));
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(
        "ok",
        Handle(R"({"type":"RequestSetLogLevelsAndCategories","levelsAndCategories":"info@App"})")
            ["result"]
                .asString());
    // No mark was set between the two calls, so the count of one covers both and confirms again
    // that the empty filter sent nothing.
    ASSERT_EQ(1u, Requests().size());
    // The record has a fixed size, whatever the length of the filter: 8 letters travel in 201
    // bytes.
    EXPECT_EQ(201u, Requests()[0].size);
    // The text starts at the first byte of the record. Comparing it as a C string also checks that
    // a NUL follows it.
    EXPECT_STREQ("info@App", reinterpret_cast<const char*>(Requests()[0].bytes.data()));
}

// Covers three failures: an error from the library with a half-filled record, a getter after the
// library has stopped, and a setter after it has stopped.
TEST_F(RequestGoldenTest, FailuresWriteTheCodeNameAndNoSuccessMembers)
{
    SetAnswer(
        [](int32_t code, void* data, uint32_t, int32_t* result)
        {
            if (code != ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT)
                return false;
            // Written although the call fails. The reply must not show this 9: the record is read
            // only after success.
            static_cast<ZeltoClientPrivateRequestLayout_*>(data)->layoutNum = 9;
            *result = 5;
            // True means that the request was answered, here with the error 5. False would decline
            // it, as for the other codes above.
            return true;
        });
    // The page gets the name of the request code, while the number 5 appears only in the log line
    // checked next.
    EXPECT_TRUE(
        JsonEqual(R"({"error":"ZeltoClient error: ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT"})",
                  Reply(R"({"type":"RequestGetLayout"})")));
    EXPECT_TRUE(logs_->Contains(
        "OutputThread: RequestGetLayout() ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT: [5]"));

    StopLibrary();
    EXPECT_TRUE(JsonEqual(R"({"error":"ZeltoClient error: ZELTO_CLIENT_REQUEST_GET_CALL_STATE"})",
                          Reply(R"({"type":"RequestGetCallState"})")));
    // A failed setter still echoes the page's "volume", but "error" takes the place of
    // "result":"ok".
    EXPECT_TRUE(JsonEqual(
        R"({"volume":1,"error":"ZeltoClient error: ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN"})",
        Reply(R"({"type":"RequestSetVolumeAudioIn","volume":1})")));
}

// ---------------------------------------------------------------- configuration

TEST_F(RequestGoldenTest, GetConfigurationWritesCountsArraysTextsAndSwitches)
{
    using Config = ZeltoClientRequestConfiguration_;
    SetAnswerFor<Config>(100100,
                         [](Config& r)
                         {
                             // The count sets the length of every microphone array. Slot 0 gets no
                             // device name below and still appears as "", so the arrays can be
                             // matched by index.
                             r.numberMicrophones = 2;
                             Copy(r.microphones[0], 128, "m0");
                             Copy(r.microphones[1], 128, "m1");
                             Copy(r.microphonePhyDeviceName[1], 128, "hw1");
                             r.microphoneVoiceProcessingSupport[1] = 1;
                             r.currentMicrophone = 1;
                             // Only the array is cut to 30 entries. The count itself goes to the
                             // page as 99.
                             r.numberSpeakers = 99; // clamped to the thirty slots
                             Copy(r.speakerPhyDeviceName[0], 128, "never written");
                             r.numberCameras = 0;
                             r.numberZeltoProxies = 1;
                             Copy(r.zeltoProxies[0], 137, "proxy:1");
                             Copy(r.userID, 64, "ann");
                             // Reading such a field as a C string would run into the next one. The
                             // reply must stop at the field's width and give exactly "999999".
                             std::memset(r.serverPort, '9', 6); // full width, no NUL
                             Copy(r.webProxyIeScriptUrl, 257, "pac");
                             r.videoPreferences = 11;
                             r.switches[0] = 1;
                             // `switches` is an array in the record but a set of named members in
                             // the reply: slot 0 is "enableLogging" and slot 21 is
                             // "selfViewLoopbackPolicy". The 2 shows that a switch keeps its
                             // number and is not reduced to true or false.
                             r.switches[21] = 2;
                             r.enableLowBackgroundTimeout = 5;
                         });
    Json::Value reply = Reply(R"({"type":"RequestGetConfiguration"})");
    EXPECT_EQ(2u, reply["numberMicrophones"].asUInt());
    EXPECT_TRUE(JsonEqual(R"(["m0","m1"])", reply["microphones"]));
    EXPECT_TRUE(JsonEqual(R"(["","hw1"])", reply["microphonePhyDeviceName"]));
    EXPECT_TRUE(JsonEqual(R"([false,true])", reply["microphoneVoiceProcessingSupport"]));
    EXPECT_EQ(99u, reply["numberSpeakers"].asUInt());
    EXPECT_EQ(30u, reply["speakers"].size());
    EXPECT_FALSE(reply.isMember("speakerPhyDeviceName"));
    // A count of zero gives an empty array, not a missing member.
    EXPECT_TRUE(JsonEqual(R"([])", reply["cameras"]));
    EXPECT_TRUE(JsonEqual(R"(["proxy:1"])", reply["zeltoProxies"]));
    EXPECT_EQ("ann", reply["userID"].asString());
    EXPECT_EQ("999999", reply["serverPort"].asString());
    EXPECT_EQ("pac", reply["webProxyIeScriptUrl"].asString());
    EXPECT_EQ("Advanced720p15", reply["videoPreferences"].asString());
    EXPECT_EQ(1u, reply["enableLogging"].asUInt());
    EXPECT_EQ(2u, reply["selfViewLoopbackPolicy"].asUInt());
    // `asUInt` would also turn a JSON true into 1. This check makes sure the page gets a number.
    EXPECT_TRUE(reply["enableLogging"].isUInt());
    EXPECT_FALSE(reply.isMember("enableLowBackgroundTimeout"));
    EXPECT_FALSE(reply.isMember("allowLetterBoxVideoScaling"));
    // The total catches members that no line above names. Adding a field to the reply means
    // changing this number.
    EXPECT_EQ(59u, reply.size()); // every field but the speaker device names and the last two

    // 5 has no preference name, so the member is left out and no raw number is sent.
    SetAnswerFor<Config>(100100, [](Config& r) { r.videoPreferences = 5; });
    EXPECT_FALSE(Reply(R"({"type":"RequestGetConfiguration"})").isMember("videoPreferences"));
}

TEST_F(RequestGoldenTest, SetConfigurationFollowsItsMemberRules)
{
    using Config = ZeltoClientRequestConfiguration_;
    // Expects exactly one request since the last mark and returns a copy of its record, which
    // stays valid when later requests are recorded. It uses EXPECT because gtest's ASSERT macros
    // need a function that returns void.
    auto sent = [&]()
    {
        EXPECT_EQ(1u, Requests().size());
        EXPECT_EQ(ZELTO_CLIENT_REQUEST_SET_CONFIGURATION, Requests()[0].code);
        EXPECT_EQ(22816u, Requests()[0].size);
        return Requests()[0].as<Config>();
    };
    AnswerEverythingWithSuccess();
    // JsonCpp keeps members sorted by name, and the handler visits them in that order, whatever
    // order the page used. That decides how counts and lists interact: "numberSpeakers" comes
    // before "speakers" and limits the names to two, while "cameras" comes before "numberCameras",
    // so all three names are taken before the count changes.
    Json::Value reply = Reply(R"({"type":"RequestSetConfiguration","_id":1,"_tabId":2,
        "microphones":["m0",null,"m2"],"microphoneVoiceProcessingSupport":[true,0],
        "numberSpeakers":2,"speakers":["s0","s1","s2","s3","s4"],
        "cameras":["c0","c1","c2"],"numberCameras":40,
        "userID":")" + std::string(70, 'u') +
                              R"(","videoPreferences":"1080p30","enableAutoAnswer":"1",
        "zeltoProxies":["ignored"],"webProxyIePort":"1","mediaHighPort":5000,"colour":"red",
        "enableLowBackgroundTimeout":3})");
    EXPECT_EQ("ok", reply["result"].asString());
    Config c = sent();
    // "microphoneVoiceProcessingSupport" sorts before "microphones": its two
    // elements set the count, so only two names are taken.
    EXPECT_EQ(2u, c.numberMicrophones);
    EXPECT_STREQ("m0", c.microphones[0]);
    // A null element keeps its place in the list as an empty name, so later elements would not
    // move up.
    EXPECT_STREQ("", c.microphones[1]);
    EXPECT_STREQ("", c.microphones[2]);
    EXPECT_EQ(1, c.microphoneVoiceProcessingSupport[0]);
    EXPECT_EQ(0, c.microphoneVoiceProcessingSupport[1]);
    EXPECT_EQ(2u, c.numberSpeakers);
    EXPECT_STREQ("s1", c.speakers[1]);
    // "s2" and the names after it are dropped, as the count of 2 was already set when the list was
    // visited.
    EXPECT_STREQ("", c.speakers[2]);
    EXPECT_STREQ("c2", c.cameras[2]);
    EXPECT_EQ(30u, c.numberCameras); // visited after "cameras": replaces the count, capped
    // The 70 letters are cut to the field's 64, which leaves no room for a NUL. That is why this
    // compares bytes and not C strings.
    EXPECT_EQ(0, std::memcmp(c.userID, std::string(64, 'u').data(), 64));
    EXPECT_EQ(20u, c.videoPreferences);
    // The page sent "1" as text, and the switch carries the number 1.
    EXPECT_EQ(1u, c.switches[1]);
    EXPECT_EQ(5000u, c.mediaHighPort);
    // The setter accepts this member although the getter's reply does not include it.
    EXPECT_EQ(3u, c.enableLowBackgroundTimeout);
    // The proxies, like "webProxyIePort" below, are not taken from the page. Their fields stay
    // empty and the request still succeeds.
    EXPECT_EQ('\0', c.zeltoProxies[0][0]);
    EXPECT_EQ('\0', c.webProxyIePort[0]);
    // An unknown member is logged and skipped. It does not stop the others from being sent, as the
    // "ok" above shows.
    EXPECT_TRUE(
        logs_->Contains("OutputThread: RequestSetConfiguration() Found unknown key: [colour]"));
    EXPECT_FALSE(logs_->Contains("Found unknown key: [_tabId]"));

    // Negative counts count as large ones; an unknown preference leaves 0.
    MarkEvents();
    // Read as unsigned, -1 becomes 4294967295, which the cap brings down to 30.
    Handle(
        R"({"type":"RequestSetConfiguration","numberMicrophones":-1,"videoPreferences":"Fast"})");
    c = sent();
    EXPECT_EQ(30u, c.numberMicrophones);
    EXPECT_EQ(0u, c.videoPreferences);

    // A member of the wrong type sends nothing.
    MarkEvents();
    // "password" sorts before "userID" and has a valid type, so it is visited first. The bad
    // member must still cancel the whole request and not send a half-filled record.
    reply = Reply(R"({"type":"RequestSetConfiguration","userID":5,"password":"pw"})");
    EXPECT_EQ("unknown Exception", reply["error"].asString());
    EXPECT_FALSE(reply.isMember("result"));
    EXPECT_TRUE(Requests().empty());
    EXPECT_TRUE(logs_->Contains(
        "OutputThread: RequestSetConfiguration() Unknown Exception at key: [userID]"));
}

} // namespace

namespace
{

// The page reads the configuration, changes one member and sends it all
// back: the library stores the change in its preferences.
TEST_F(RequestTest, ConfigurationRoundTripReachesThePreferences)
{
    // No answer hook is set in this test, so the configuration comes from the library itself.
    Json::Value config = Reply(R"({"type":"RequestGetConfiguration"})");
    ASSERT_TRUE(config.isMember("serverAddress"));
    // The new address must differ from the current one. Otherwise finding it in the store at the
    // end would prove nothing.
    EXPECT_NE("vm.example.net", config["serverAddress"].asString());
    // `Reply` has removed the type, and the rest of the reply goes back as it is. This works only
    // while the setter accepts every member the getter writes in the type it was written.
    config["type"] = "RequestSetConfiguration";
    config["serverAddress"] = "vm.example.net";
    // The page names "no device" -1 (this machine's test lists are empty).
    for (const char* member : {"currentMicrophone", "currentSpeaker", "currentCamera"})
        config[member] = -1;
    Json::StreamWriterBuilder writer;
    Json::Value reply = Reply(Json::writeString(writer, config));
    EXPECT_EQ("ok", reply["result"].asString()) << Json::writeString(writer, reply);
    std::string stored;
    // The preferences file may carry either name. The first one with content is used, and an empty
    // file counts as missing.
    for (const char* name :
         {"com.zelto.zeltoclientforweb.app.plist", "com.zelto.zeltoclientforweb.app"})
    {
        std::ifstream in(dir_.path() + "/" + name, std::ios::binary);
        if (in)
            stored.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!stored.empty())
            break;
    }
    // Neither name gave any content, so every file in the test folder is read into one string and
    // searched as a whole.
    if (stored.empty())
    {
        // Whatever file the store chose in the folder.
        FILE* pipe = popen(("cat '" + dir_.path() + "'/* 2>/dev/null").c_str(), "r");
        char buffer[4096];
        size_t n;
        // The pipe is tested on every round, so a failed `popen` leaves `stored` empty and the
        // final check reports it.
        while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            stored.append(buffer, n);
        if (pipe)
            pclose(pipe);
    }
    // Searches the raw bytes, so the test does not depend on the file's format, only on the
    // address being stored as plain text.
    EXPECT_NE(std::string::npos, stored.find("vm.example.net"));
}

} // namespace
