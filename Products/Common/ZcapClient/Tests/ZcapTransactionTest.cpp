// The typed face of the protocol: every message the builders make is
// checked by xmllint against the hand-written schema and parsed by Python;
// the readers' edge cases as one table; the responders and creators through
// a running client.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "AppZcapClientInternal.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "ZCAPEncoder.h"
#include "ZcapAnswers.h"
#include "ZcapTestSupport.h"

using namespace zcaptest;

namespace
{

using ZcapTransactions = ZcapTest;

// The document a builder makes; "" when it fails.
std::string Built(const std::function<ZCAP20Message*(ZCAP20Message*)>& build)
{
    // Left uninitialised on purpose: the builder constructs it in place, so nothing may read it
    // until the builder has returned non-null.
    ZCAP20Message message;
    // A failed build returns before the destruct below. An empty string cannot be mistaken for a
    // written document, nor for the "<failed>" that Write gives when the build worked but the
    // encoding did not.
    if (!build(&message))
        return "";
    std::string text = Write(&message);
    // Destruct rather than Destroy, because the storage is on the stack; the Message holder uses
    // Destroy for a message the parser allocated. The text was copied out by Write, so it outlives
    // this.
    ZCAP20MessageDestruct(&message);
    return text;
}

// Each pair holds what a builder wrote and the exact document wanted. The string comparison pins
// element order and which optional parts appear; the schema check at the end shows that the
// expected strings are themselves acceptable.
TEST_F(ZcapTransactions, BuildersWriteWhatTheSchemaAccepts)
{
    // The builders run while this array is initialised, so their messages are gone before the loop
    // starts. For responses the third argument picks the result: 1 is OK, 2 to 4 are Error with
    // the reasons None, Unauthorized and Invalid state, and 5 is Error with an empty ReasonCode. A
    // null reason text leaves ReasonText out, while "" writes it empty, as the case with code 4
    // shows.
    const std::pair<std::string, std::string> cases[] = {
        {Built([](ZCAP20Message* m)
               { return ZCAPEncoderResponseConstruct(m, 3, 1, nullptr, Alloc()); }),
         Doc("<Response><RequestID>3</RequestID><ResponseCode>OK</ResponseCode>"
             "<ReasonCode></ReasonCode></Response>")},
        {Built([](ZCAP20Message* m)
               { return ZCAPEncoderResponseConstruct(m, 3, 2, "why", Alloc()); }),
         Doc("<Response><RequestID>3</RequestID><ResponseCode>Error</ResponseCode>"
             "<ReasonCode>None</ReasonCode><ReasonText>why</ReasonText></Response>")},
        {Built([](ZCAP20Message* m)
               { return ZCAPEncoderResponseConstruct(m, 4, 3, nullptr, Alloc()); }),
         Doc("<Response><RequestID>4</RequestID><ResponseCode>Error</ResponseCode>"
             "<ReasonCode>Unauthorized</ReasonCode></Response>")},
        {Built([](ZCAP20Message* m) { return ZCAPEncoderResponseConstruct(m, 4, 4, "", Alloc()); }),
         Doc("<Response><RequestID>4</RequestID><ResponseCode>Error</ResponseCode>"
             "<ReasonCode>Invalid state</ReasonCode><ReasonText></ReasonText></Response>")},
        {Built([](ZCAP20Message* m)
               { return ZCAPEncoderResponseConstruct(m, 5, 5, nullptr, Alloc()); }),
         Doc("<Response><RequestID>5</RequestID><ResponseCode>Error</ResponseCode>"
             "<ReasonCode></ReasonCode></Response>")},
        {Built(
             [](ZCAP20Message* m)
             {
                 // The challenge response can only be added once the response exists, so the two
                 // calls are chained and turned back into the pointer-or-null result Built
                 // expects. The text "a<b" has to come out as "a&lt;b", which shows that the value
                 // is escaped.
                 return ZCAPEncoderResponseConstruct(m, 6, 1, nullptr, Alloc()) &&
                                ZCAPEncoderSetBindUserChallengeResponse(m, "a<b", Alloc())
                            ? m
                            : nullptr;
             }),
         Doc("<Response><RequestID>6</RequestID><ResponseCode>OK</ResponseCode>"
             "<ReasonCode></ReasonCode><BindUser><ChallengeResponse>a&lt;b</ChallengeResponse>"
             "</BindUser></Response>")},
        {Built([](ZCAP20Message* m)
               { return ZCAPEncoderPublishCapabilitiesRequestConstruct(m, "camera", Alloc()); }),
         Doc("<Request><RequestID>0</RequestID><PublishCapabilities>"
             "<ControllableCameraCapability><ControllableCamera><CameraIdentifier>camera"
             "</CameraIdentifier></ControllableCamera></ControllableCameraCapability>"
             "</PublishCapabilities></Request>")},
        {Built([](ZCAP20Message* m)
               { return ZCAPEncoderEventSubscribeRequestConstruct(m, 0, true, Alloc()); }),
         Doc("<Request><RequestID>0</RequestID><EventSubscribe><EventType>FeccEndpointUpdate"
             "</EventType><Subscribe>true</Subscribe></EventSubscribe></Request>")},
        {Built([](ZCAP20Message* m)
               { return ZCAPEncoderEventSubscribeRequestConstruct(m, 1, false, Alloc()); }),
         Doc("<Request><RequestID>0</RequestID><EventSubscribe><EventType>ConferenceInfoUpdate"
             "</EventType><Subscribe>false</Subscribe></EventSubscribe></Request>")},
        {Built(
             [](ZCAP20Message* m)
             {
                 // Null for the command id and the data leaves both elements out. The builder
                 // writes 0 as IndicationID; a running client puts the real number in when it
                 // sends, which the last test checks.
                 return ZCAPEncoderRemoteControlIndicationConstruct(m, "sip:a", "sip:b", 7, nullptr,
                                                                    nullptr, Alloc());
             }),
         Doc("<Indication><SourceUri>sip:a</SourceUri><DestinationUri>sip:b</DestinationUri>"
             "<IndicationID>0</IndicationID><RemoteControl><CameraCommand><CameraContol>"
             "ViscaCommand</CameraContol></CameraCommand></RemoteControl></Indication>")},
        {Built(
             [](ZCAP20Message* m)
             {
                 // A control code beyond the known 0 to 7 is not refused but written as None: 9
                 // still yields a full indication, with the id and the data kept. An unknown event
                 // type, by contrast, makes the subscribe builder fail.
                 return ZCAPEncoderRemoteControlIndicationConstruct(m, "sip:a", "sip:b", 9, "id",
                                                                    "81 01", Alloc());
             }),
         Doc("<Indication><SourceUri>sip:a</SourceUri><DestinationUri>sip:b</DestinationUri>"
             "<IndicationID>0</IndicationID><RemoteControl><CameraCommand><CameraContol>None"
             "</CameraContol><CameraCommandId>id</CameraCommandId><CameraCommandData>81 01"
             "</CameraCommandData></CameraCommand></RemoteControl></Indication>")},
        {Built([](ZCAP20Message* m)
               { return ZCAPEncoderExtensionMessageConstruct(m, "<a x=\"1\">b</a>", Alloc()); }),
         Doc("<Extension><a x=\"1\">b</a></Extension>")},
    };
    // Collected so that xmllint and Python are each started once for the whole set, 12 table
    // documents and 8 camera controls, instead of once per document.
    std::vector<std::string> written;
    for (const auto& [built, expected] : cases)
    {
        // EXPECT rather than ASSERT, so one wrong builder does not hide the results of the others.
        // A failed build shows here as an empty string against the expected document.
        EXPECT_EQ(expected, built);
        written.push_back(built);
    }
    // The client codes of the camera controls, each written and valid.
    const char* const controls[] = {"None",     "TiltDown", "TiltUp",  "PanLeft",
                                    "PanRight", "ZoomIn",   "ZoomOut", "ViscaCommand"};
    // The code is the index into the names above, so code 1 must write TiltDown and code 7
    // ViscaCommand. The bound and the list have to grow together, or the index runs past the
    // array.
    for (int code = 0; code <= 7; ++code)
    {
        std::string text = Built(
            [code](ZCAP20Message* m)
            {
                return ZCAPEncoderRemoteControlIndicationConstruct(m, "a", "b", code, nullptr,
                                                                   nullptr, Alloc());
            });
        // Searching with both tags compares the element's whole content and not just a part of it.
        // The rest of the document is already pinned by the table, so a search is enough, and the
        // code is printed to tell which one failed.
        EXPECT_NE(std::string::npos,
                  text.find(std::string("<CameraContol>") + controls[code] + "</CameraContol>"))
            << code;
        written.push_back(text);
    }
    ExpectValid(written);
}

// Covers two kinds of refusal: a builder given an event type it does not know, and setters applied
// to a message of the wrong kind.
TEST_F(ZcapTransactions, BuildersRefuseWhatTheyCannotBuild)
{
    // The capture has to exist before the failing call, since it is later asked for a line that
    // call logs.
    qeltest::LogCapture log("AppZcap", {QEL_LOG_LEVEL_ERROR});
    // Event types 0 and 1 are the ones the table above builds, so 2 is the first value past them.
    EXPECT_EQ("",
              Built([](ZCAP20Message* m)
                    { return ZCAPEncoderEventSubscribeRequestConstruct(m, 2, true, Alloc()); }));
    EXPECT_TRUE(log.Contains("Unknown event requested to subscribe"));
    // A valid request serves as the wrong kind of message for the response and indication setters,
    // and as the right kind for the request setter.
    ZCAP20Message request;
    // ASSERT, because the calls below and the final destruct need a constructed message; after a
    // failed build there would be nothing valid to work on.
    ASSERT_NE(nullptr, ZCAPEncoderEventSubscribeRequestConstruct(&request, 0, true, Alloc()));
    // A challenge response belongs in a response and an indication id in an indication, so both
    // setters must report false on this request.
    EXPECT_FALSE(ZCAPEncoderSetBindUserChallengeResponse(&request, "x", Alloc()));
    EXPECT_FALSE(ZCAPEncoderSetIndicationId(&request, 3));
    EXPECT_TRUE(ZCAPEncoderSetRequestId(&request, 3));
    // The builder leaves the request id at 0, so reading 3 back shows that the setter wrote into
    // the request itself and did not merely return true.
    EXPECT_EQ(3u, *ZCAP20RequestMessageGetRequestID(ZCAP20MessageGetRequest(&request)));
    ZCAP20MessageDestruct(&request);
}

// A received message as a transaction (readers need no client).
struct Received
{
    // The text made by Doc is a temporary that lives until the holder has parsed it. The flag
    // decides which of the transaction's two message slots the result goes into.
    explicit Received(const std::string& body, bool asResponse = false) : message(Doc(body))
    {
        // No client, timer or real id stands behind this transaction. That suits the readers under
        // test, which take their values from the message or the response.
        transaction.client = nullptr;
        transaction.id = 1;
        // At most one of the two slots is filled, so a reader that looks in the wrong one finds
        // null. If the text does not parse both stay null, which is why the test checks the
        // message before it reads.
        transaction.message = asResponse ? nullptr : message.get();
        // The same type is used for every kind of body, so the expected values below have to
        // follow from the message content and not from this field.
        transaction.type = 0;
        transaction.response = asResponse ? message.get() : nullptr;
        transaction.timer = nullptr;
    }
    // Owns the parsed message, while the transaction only borrows the pointer, so nothing read
    // through the transaction may be used after this object is gone. Message cannot be copied,
    // which keeps Received from being copied as well.
    Message message;
    AppZcapTransaction_ transaction;
};

// Absent and empty must stay apart in the table: a null pointer becomes "<null>" and an empty
// string stays "".
std::string Str(const QelString* s)
{
    return s ? std::string(QelStringGetCStr(s), QelStringGetLength(s)) : "<null>";
}

// The test for null is needed because building a std::string from a null pointer is undefined.
std::string Str(const char* s)
{
    return s ? s : "<null>";
}

// The number readers return a pointer so that a missing element differs from a 0; here a missing
// one turns into "<null>" and 64 into "64".
std::string Num(const uint32_t* value)
{
    return value ? std::to_string(*value) : "<null>";
}

// The bitrate entries are chosen for the lookup. Local/None occurs twice, first without a Bitrate
// and then with 300, so the expected null shows that the first match decides and the search does
// not go on to 300. There is no Remote/Audio entry, for the case without a match. Challenge and
// Language are left out for the cases that read nothing, and the DSCP values all differ so that a
// swap would show.
const std::string kBitrates =
    "<Request><RequestID>1</RequestID><BindUser><Username>u</Username><UserProfile>"
    "<DisplayName>Ann</DisplayName><BitrateLimits>"
    "<BitrateLimit><MediaChannel><MediaType>Video</MediaType><MediaSource>Remote</MediaSource>"
    "</MediaChannel><Bitrate>100</Bitrate></BitrateLimit>"
    "<BitrateLimit><MediaChannel><MediaType>None</MediaType><MediaSource>Local</MediaSource>"
    "</MediaChannel></BitrateLimit>"
    "<BitrateLimit><MediaChannel><MediaType>None</MediaType><MediaSource>Local</MediaSource>"
    "</MediaChannel><Bitrate>300</Bitrate></BitrateLimit>"
    "<BitrateLimit><MediaChannel><MediaType>Audio</MediaType><MediaSource>Local</MediaSource>"
    "</MediaChannel><Bitrate>64</Bitrate></BitrateLimit>"
    "</BitrateLimits><DSCPValues><Signaling>1</Signaling><MediaVideo>2</MediaVideo>"
    "<MediaAudio>3</MediaAudio><MediaData>4</MediaData><OAM>5</OAM></DSCPValues>"
    "</UserProfile></BindUser></Request>";

// The %s is a plain marker that MediaControl replaces; no printf reads it. The first channel is
// well formed, and the second has the source Bad to reach the code for an unknown source.
const std::string kMediaControl =
    "<Request><RequestID>1</RequestID><MediaControl><Command>%s</Command>"
    "<MediaChannel><MediaType>Recording</MediaType><MediaSource>Remote</MediaSource>"
    "</MediaChannel><MediaChannel><MediaType>Audio</MediaType><MediaSource>Bad</MediaSource>"
    "</MediaChannel></MediaControl></Request>";

std::string MediaControl(const std::string& command)
{
    // Works on a copy, so the template stays intact for the next case. The marker must remain in
    // the template: if find returned npos, replace would throw std::out_of_range.
    std::string text = kMediaControl;
    return text.replace(text.find("%s"), 2, command);
}

// One row of the reader table. Each row is parsed afresh from its body, so rows do not depend on
// each other or on their order.
struct ReaderCase
{
    const char* name;
    std::string body;
    bool asResponse;
    // Turns whatever the reader returns, be it a code, flag, pointer or list, into text, which
    // lets readers of different types share one table and one comparison.
    std::function<std::string(const AppZcapTransaction_*)> read;
    std::string expected;
};

// Besides the plain values, the table fixes what each reader gives when its element is missing,
// its value is unknown or the message is of another kind. Callers see these as null or as a
// special code.
TEST_F(ZcapTransactions, ReadersGiveTheirValuesAndTheirNothings)
{
    // Has a UserStatusUpdate but no LectureStatusUpdate, so stage and mute must both read 2 and
    // the presenter null, while dismissed reads 0.
    const std::string lectureAbsent = "<Request><RequestID>1</RequestID><LectureMode>"
                                      "<UserStatusUpdate/></LectureMode></Request>";
    // The counterpart with a LectureStatusUpdate: Lecture true gives stage 0, muteAudio false
    // gives 1, and dismissed gives 1 as there is no UserStatusUpdate. The presenter is missing
    // inside an update that is present, and so reads as "" and not as null.
    const std::string lecture = "<Request><RequestID>1</RequestID><LectureMode>"
                                "<LectureStatusUpdate muteAudio=\"false\"><Lecture>true</Lecture>"
                                "</LectureStatusUpdate></LectureMode></Request>";
    // CameraCommandId is left out while CameraCommandData is there, so one document covers both
    // the present and the absent case.
    const std::string remote =
        "<Indication><SourceUri>sip:s</SourceUri><DestinationUri>sip:d</DestinationUri>"
        "<IndicationID>4</IndicationID><RemoteControl><CameraCommand><CameraContol>ZoomOut"
        "</CameraContol><CameraCommandData>x</CameraCommandData></CameraCommand>"
        "</RemoteControl></Indication>";
    const std::string fecc = "<Request><RequestID>1</RequestID><EventNotify><FeccEndpointUpdate>"
                             "<FeccEndpointUri>sip:a</FeccEndpointUri><FeccEndpointUri>sip:b"
                             "</FeccEndpointUri></FeccEndpointUpdate></EventNotify></Request>";
    const std::string info = "<Request><RequestID>1</RequestID><EventNotify><ConferenceInfoUpdate>"
                             "<Recording>true</Recording></ConferenceInfoUpdate></EventNotify>"
                             "</Request>";
    // These small adapters wrap a reader's function pointer into the table's text form. Each
    // captures the pointer by value, because the returned function outlives the adapter's own
    // argument.
    auto code = [](int32_t (*read)(const AppZcapTransaction_*))
    { return [read](const AppZcapTransaction_* t) { return std::to_string(read(t)); }; };
    auto flag = [](bool (*read)(const AppZcapTransaction_*)) {
        return [read](const AppZcapTransaction_* t) { return std::string(read(t) ? "yes" : "no"); };
    };
    // Three outcomes are possible here: null when the element is missing, otherwise the value
    // pointed to. In the info document Recording reads "true" and Webcasting "<null>".
    auto boolean = [](const bool* (*read)(const AppZcapTransaction_*))
    {
        return [read](const AppZcapTransaction_* t) {
            return std::string(!read(t) ? "<null>" : *read(t) ? "true" : "false");
        };
    };
    auto text = [](const char* (*read)(const AppZcapTransaction_*))
    { return [read](const AppZcapTransaction_* t) { return Str(read(t)); }; };
    auto string = [](const QelString* (*read)(const AppZcapTransaction_*))
    { return [read](const AppZcapTransaction_* t) { return Str(read(t)); }; };

    // Expected codes are the client's numbers. In the bitrate lookups the source comes first, 1
    // for Local and 2 for Remote, then the media type, such as 3 for Audio. What cannot be read
    // gets a code of its own: command Louder gives 6, source Bad gives 3, and channel index 2 in a
    // list of two gives media type 5.
    const ReaderCase cases[] = {
        // responses read back
        {"OK", "<Response><RequestID>1</RequestID><ResponseCode>OK</ResponseCode></Response>", true,
         code(AppZcapTransactionGetResponse), "1"},
        {"Error without ReasonCode",
         "<Response><RequestID>1</RequestID><ResponseCode>Error</ResponseCode></Response>", true,
         code(AppZcapTransactionGetResponse), "2"},
        {"Error Unauthorized",
         "<Response><RequestID>1</RequestID><ResponseCode>Error</ResponseCode>"
         "<ReasonCode>Unauthorized</ReasonCode></Response>",
         true, code(AppZcapTransactionGetResponse), "3"},
        {"Error Invalid state",
         "<Response><RequestID>1</RequestID><ResponseCode>Error</ResponseCode>"
         "<ReasonCode>Invalid state</ReasonCode><ReasonText>busy</ReasonText></Response>",
         true, code(AppZcapTransactionGetResponse), "4"},
        {"no ResponseCode", "<Response><RequestID>1</RequestID></Response>", true,
         code(AppZcapTransactionGetResponse), "0"},
        {"no response", kBitrates, false, code(AppZcapTransactionGetResponse), "0"},
        {"ReasonText",
         "<Response><RequestID>1</RequestID><ResponseCode>Error</ResponseCode>"
         "<ReasonText>busy</ReasonText></Response>",
         true, string(AppZcapTransactionGetReason), "busy"},
        {"no ReasonText",
         "<Response><RequestID>1</RequestID><ResponseCode>OK</ResponseCode>"
         "</Response>",
         true, string(AppZcapTransactionGetReason), "<null>"},
        // BindUser
        {"Username", kBitrates, false, string(AppZcapBindUserTransactionGetUsername), "u"},
        {"no Challenge", kBitrates, false, string(AppZcapBindUserTransactionGetChallenge),
         "<null>"},
        {"DisplayName", kBitrates, false, string(AppZcapBindUserTransactionGetDisplayName), "Ann"},
        {"no Language", kBitrates, false, string(AppZcapBindUserTransactionGetLanguage), "<null>"},
        {"first Local/None entry has no Bitrate", kBitrates, false,
         [](const AppZcapTransaction_* t)
         { return Num(AppZcapBindUserTransactionGetBitrateLimit(t, 1, 0)); },
         "<null>"},
        {"Remote/Video", kBitrates, false,
         [](const AppZcapTransaction_* t)
         { return Num(AppZcapBindUserTransactionGetBitrateLimit(t, 2, 1)); },
         "100"},
        {"Local/Audio is client code 3", kBitrates, false,
         [](const AppZcapTransaction_* t)
         { return Num(AppZcapBindUserTransactionGetBitrateLimit(t, 1, 3)); },
         "64"},
        {"no matching entry", kBitrates, false,
         [](const AppZcapTransaction_* t)
         { return Num(AppZcapBindUserTransactionGetBitrateLimit(t, 2, 3)); },
         "<null>"},
        {"DSCP values", kBitrates, false,
         [](const AppZcapTransaction_* t)
         {
             // The reader fills five slots in the order Signaling, MediaVideo, MediaAudio,
             // MediaData, OAM.
             uint32_t v[5] = {};
             if (!AppZcapBindUserTransactionGetDSCPValues(t, v))
                 return std::string("none");
             // Each value is a single digit, so joining them yields "12345" only when every slot
             // holds its own value; two swapped slots would give, say, "13245".
             return std::to_string(v[0]) + std::to_string(v[1]) + std::to_string(v[2]) +
                    std::to_string(v[3]) + std::to_string(v[4]);
         },
         "12345"},
        {"BindUser reader on MediaControl", MediaControl("Mute"), false,
         string(AppZcapBindUserTransactionGetUsername), "<null>"},
        // MediaControl
        {"Silence", MediaControl("Silence"), false, code(AppZcapMediaControlTransactionGetCommand),
         "3"},
        {"Unmute", MediaControl("Unmute"), false, code(AppZcapMediaControlTransactionGetCommand),
         "2"},
        {"Pause", MediaControl("Pause"), false, code(AppZcapMediaControlTransactionGetCommand),
         "4"},
        {"unknown command", MediaControl("Louder"), false,
         code(AppZcapMediaControlTransactionGetCommand), "6"},
        {"command of a BindUser", kBitrates, false, code(AppZcapMediaControlTransactionGetCommand),
         "6"},
        {"channel count", MediaControl("Mute"), false,
         [](const AppZcapTransaction_* t)
         { return std::to_string(AppZcapMediaControlTransactionGetChannelListCount(t)); },
         "2"},
        {"Recording is client code 4", MediaControl("Mute"), false,
         [](const AppZcapTransaction_* t)
         { return std::to_string(AppZcapMediaControlTransactionGetChannelMediaType(t, 0)); },
         "4"},
        {"index equal to the count", MediaControl("Mute"), false,
         [](const AppZcapTransaction_* t)
         { return std::to_string(AppZcapMediaControlTransactionGetChannelMediaType(t, 2)); },
         "5"},
        {"source Remote", MediaControl("Mute"), false,
         [](const AppZcapTransaction_* t)
         { return std::to_string(AppZcapMediaControlTransactionGetChannelMediaSourceType(t, 0)); },
         "2"},
        {"unknown source", MediaControl("Mute"), false,
         [](const AppZcapTransaction_* t)
         { return std::to_string(AppZcapMediaControlTransactionGetChannelMediaSourceType(t, 1)); },
         "3"},
        // Keypress
        {"Remote key",
         "<Request><RequestID>1</RequestID><Keypress><KeyExtension>Remote"
         "</KeyExtension><KeyCode>35</KeyCode></Keypress></Request>",
         false, flag(AppZcapKeypressTransactionGetKeyExtension), "yes"},
        {"KeyCode",
         "<Request><RequestID>1</RequestID><Keypress><KeyCode>35</KeyCode></Keypress>"
         "</Request>",
         false,
         [](const AppZcapTransaction_* t) { return Num(AppZcapKeypressTransactionGetKeyCode(t)); },
         "35"},
        {"no KeyExtension",
         "<Request><RequestID>1</RequestID><Keypress><KeyCode>35</KeyCode>"
         "</Keypress></Request>",
         false, flag(AppZcapKeypressTransactionGetKeyExtension), "no"},
        // EventNotify
        {"FECC update", fecc, false, flag(AppZcapEventNotifyTransactionIsFeccEndPointUpdateType),
         "yes"},
        {"FECC list", fecc, false,
         [](const AppZcapTransaction_* t)
         {
             // The list is null when the update names no endpoint, as the next case shows, so its
             // size may be asked only after the check.
             const QelVector_QelString* list = AppZcapEventNotifyTransactionGetFeccEndpointList(t);
             return list ? std::to_string(QelVector_QelStringSize(list)) : "<null>";
         },
         "2"},
        {"empty FECC list",
         "<Request><RequestID>1</RequestID><EventNotify><FeccEndpointUpdate/></EventNotify>"
         "</Request>",
         false,
         [](const AppZcapTransaction_* t)
         { return AppZcapEventNotifyTransactionGetFeccEndpointList(t) ? "list" : "<null>"; },
         "<null>"},
        {"conference info", info, false,
         flag(AppZcapEventNotifyTransactionIsConferenceInfoUpdateType), "yes"},
        {"Recording", info, false,
         boolean(AppZcapEventNotifyTransactionGetConferenceInfoUpdateTypeRecording), "true"},
        {"no Webcasting", info, false,
         boolean(AppZcapEventNotifyTransactionGetConferenceInfoUpdateTypeWebcasting), "<null>"},
        {"FECC list of conference info", info, false,
         [](const AppZcapTransaction_* t)
         { return AppZcapEventNotifyTransactionGetFeccEndpointList(t) ? "list" : "<null>"; },
         "<null>"},
        // LectureMode
        {"lecture stage", lecture, false, code(AppZcapLectureModeGetStage), "0"},
        {"muteAudio false", lecture, false, code(AppZcapLectureModeGetMuteAudio), "1"},
        {"no presenter reads empty", lecture, false,
         text(AppZcapLectureModeGetPresenterParticipantId), ""},
        {"not dismissed", lecture, false, code(AppZcapLectureModeGetDismissed), "1"},
        {"no LectureStatusUpdate: stage", lectureAbsent, false, code(AppZcapLectureModeGetStage),
         "2"},
        {"no LectureStatusUpdate: mute", lectureAbsent, false, code(AppZcapLectureModeGetMuteAudio),
         "2"},
        {"no LectureStatusUpdate: presenter", lectureAbsent, false,
         text(AppZcapLectureModeGetPresenterParticipantId), "<null>"},
        {"hand dismissed", lectureAbsent, false, code(AppZcapLectureModeGetDismissed), "0"},
        // JoinToLegacy
        {"Token",
         "<Request><RequestID>1</RequestID><JoinToLegacy><Token>t</Token><Prefix>p</Prefix>"
         "<FromUserName>u</FromUserName><FromExtNumber>1</FromExtNumber><ToExtension>2"
         "</ToExtension><EndpointGuid>g</EndpointGuid></JoinToLegacy></Request>",
         false, text(AppZcapJoinToLegacyGetToken), "t"},
        {"EndpointGuid",
         "<Request><RequestID>1</RequestID><JoinToLegacy><Token>t</Token><Prefix>p</Prefix>"
         "<FromUserName>u</FromUserName><FromExtNumber>1</FromExtNumber><ToExtension>2"
         "</ToExtension><EndpointGuid>g</EndpointGuid></JoinToLegacy></Request>",
         false, text(AppZcapJoinToLegacyGetEndpointGuid), "g"},
        {"Token of a lecture", lecture, false, text(AppZcapJoinToLegacyGetToken), "<null>"},
        // RemoteControl
        {"SourceUri", remote, false, text(AppZcapRemoteControlTransactionGetSourceUri), "sip:s"},
        {"ZoomOut is client code 6", remote, false,
         code(AppZcapRemoteControlTransactionGetCameraControl), "6"},
        {"no CameraCommandId", remote, false,
         text(AppZcapRemoteControlTransactionGetCameraCommandId), "<null>"},
        {"CameraCommandData", remote, false,
         text(AppZcapRemoteControlTransactionGetCameraCommandData), "x"},
        {"SourceUri of a request", lecture, false,
         text(AppZcapRemoteControlTransactionGetSourceUri), "<null>"},
        // Extension
        {"extension content", "<Extension><a>1</a><b/></Extension>", false,
         [](const AppZcapTransaction_* t)
         {
             QelString out;
             // Starting with ">" shows that the reader appends to the string it is given: the
             // result has to be that character followed by the content. An empty element comes
             // back as a pair of tags, so <b/> is expected as <b></b>.
             QelStringConstructCStr(&out, ">", Alloc());
             bool ok = AppZcapExtensionMessageTransactionGetMessage(t, &out);
             // The text is copied into the result before the QelString is destructed.
             std::string result = (ok ? "true" : "false") + Str(&out);
             QelStringDestruct(&out);
             return result;
         },
         "true><a>1</a><b></b>"},
        {"empty extension", "<Extension/>", false,
         [](const AppZcapTransaction_* t)
         {
             QelString out;
             QelStringConstructDefault(&out, Alloc());
             // With nothing inside the extension the reader reports false; only this result is
             // checked, not what the string then holds.
             bool ok = AppZcapExtensionMessageTransactionGetMessage(t, &out);
             QelStringDestruct(&out);
             return std::string(ok ? "true" : "false");
         },
         "false"},
    };
    for (const ReaderCase& c : cases)
    {
        // The rows share the assertions below, so the trace is what names the failing row.
        SCOPED_TRACE(c.name);
        Received received(c.body, c.asResponse);
        // Without this check a body that failed to parse would leave the transaction with two null
        // slots, and a row that expects "<null>" could pass for the wrong reason.
        ASSERT_TRUE(received.message);
        EXPECT_EQ(c.expected, c.read(&received.transaction));
    }
}

// Runs the creators and responders against a started client: one indication goes out first, then
// six requests come in one at a time, each answered from the event callback and compared with its
// exact response.
TEST_F(ZcapTransactions, CreatorsAndRespondersGoThroughTheClient)
{
    Harness harness;
    ASSERT_TRUE(harness.started());
    // Declared after the harness, so the capture ends before the client is torn down.
    qeltest::LogCapture log("AppZcap", {QEL_LOG_LEVEL_ERROR});
    // The builder refuses event type 2, and the creator must pass that on as a null transaction
    // and log an error of its own.
    EXPECT_EQ(nullptr, AppZcapEventSubscribeTransactionCreate(harness.client(), 2, true));
    EXPECT_TRUE(log.Contains("Error building event subscribe request"));

    AppZcapTransaction_* indication = AppZcapRemoteControlTransactionCreate(
        harness.client(), "sip:s", "sip:d", 7, nullptr, nullptr);
    ASSERT_NE(nullptr, indication);
    EXPECT_EQ(APPZCAP_TRANSACTION_REMOTECONTROL, AppZcapTransactionGetType(indication));
    // The identifier is still 0 here, since the number is given out on sending; the sent document
    // is checked for 1 further down.
    EXPECT_EQ(0u, AppZcapTransactionGetIdentifier(indication));
    ASSERT_TRUE(AppZcapRemoteControlTransactionIndicate(indication));

    // Each request kind answered by its responder from inside the callback.
    harness.React(
        [](int event, AppZcapTransaction_* t)
        {
            // Events that Answer does not take are closed here. The lambda captures nothing, so it
            // can run at any time while the harness lives without referring to locals of this
            // test.
            if (!Answer(event, t))
            {
                EXPECT_TRUE(AppZcapTransactionClose(t));
            }
        });
    // Each pair is a request body and what must follow the RequestID in its response. Together
    // they cover OK with and without a payload, and errors with a reason text, without one and
    // with an empty ReasonCode.
    const std::pair<std::string, std::string> requests[] = {
        {"<BindUser><Challenge>c</Challenge></BindUser>",
         "<ResponseCode>OK</ResponseCode><ReasonCode></ReasonCode><BindUser><ChallengeResponse>"
         "challenge-answer</ChallengeResponse></BindUser>"},
        {"<UnbindUser/>", "<ResponseCode>Error</ResponseCode><ReasonCode>Unauthorized</ReasonCode>"
                          "<ReasonText>not yours</ReasonText>"},
        {"<MediaControl><Command>Mute</Command><MediaChannel><MediaType>Audio</MediaType>"
         "<MediaSource>Local</MediaSource></MediaChannel></MediaControl>",
         "<ResponseCode>Error</ResponseCode><ReasonCode>Invalid state</ReasonCode>"},
        {"<Keypress><KeyCode>1</KeyCode></Keypress>",
         "<ResponseCode>Error</ResponseCode><ReasonCode>None</ReasonCode>"},
        {"<EventNotify><ConferenceInfoUpdate/></EventNotify>",
         "<ResponseCode>OK</ResponseCode><ReasonCode></ReasonCode>"},
        {"<LectureMode><UserStatusUpdate/></LectureMode>",
         "<ResponseCode>Error</ResponseCode><ReasonCode></ReasonCode>"},
    };
    // Without this wait the indication could arrive after the first count is taken in the loop and
    // be mistaken for the first response. It also makes the indication the first entry in the
    // list.
    ASSERT_TRUE(harness.WaitSent(1)); // the indication
    // Every request gets its own id, 40 to 45, so a response that echoed an earlier request would
    // not match.
    unsigned id = 40;
    for (const auto& [body, answer] : requests)
    {
        // Taken before the request is handed in, because the answer may be sent at any moment
        // after that.
        size_t sent = harness.SentDocs().size();
        ASSERT_TRUE(harness.Receive(Doc("<Request><RequestID>" + std::to_string(id) +
                                        "</RequestID>" + body + "</Request>")));
        ASSERT_TRUE(harness.WaitSent(sent + 1)) << body;
        // The last entry is the right one because the next request is not fed in until this one
        // has been answered.
        std::string response = harness.SentDocs().back().text;
        EXPECT_EQ(Doc("<Response><RequestID>" + std::to_string(id) + "</RequestID>" + answer +
                      "</Response>"),
                  response);
        ++id;
    }
    // The front entry is the indication sent before any request.
    std::string first = harness.SentDocs().front().text;
    EXPECT_NE(std::string::npos, first.find("<IndicationID>1</IndicationID>"));
    // The closing CameraCommand tag directly after the control shows that the null id and data
    // given to the creator left no elements behind.
    EXPECT_NE(std::string::npos, first.find("<CameraContol>ViscaCommand</CameraContol>"
                                            "</CameraCommand>"));
    // Everything the client sent, the indication and the responses alike, goes through the same
    // schema and parser check as the builders' documents, now with the ids filled in.
    std::vector<std::string> written;
    for (const auto& sent : harness.SentDocs())
        written.push_back(sent.text);
    ExpectValid(written);
}

} // namespace
