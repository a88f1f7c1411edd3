// Private out-events to the page's JSON: golden messages for every portal
// result row, the entity forms, the name tables, window lists and the codes
// that are never sent.
#include "HostJsonTestSupport.h"
#include "HostPrivateOutEvent.h"

#include <functional>
#include <memory>

using namespace hostjson_test;

namespace
{

// Zeroes the whole field, then copies in at most `width` bytes. Text shorter than the field ends
// in NULs, while text of `width` bytes or more leaves no terminator. The caller passes the width
// by hand and nothing checks it against the array, so it has to match the member's declared size.
void Copy(char* field, size_t width, const std::string& text)
{
    // Clears what the field held before, so a record can be refilled without the tail of a longer
    // earlier text showing through.
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// A zero-filled record of type R for a 200900 result of `type`.
template <typename R> std::shared_ptr<R> Soap(uint32_t type)
{
    // calloc runs no constructor, so R has to be plain data, and the matching deleter is
    // std::free. The zeros matter: members a test leaves alone are expected in the JSON as 0,
    // false or an empty text.
    auto record = std::shared_ptr<R>(static_cast<R*>(std::calloc(1, sizeof(R))), std::free);
    // The cast relies on the mandatory part being the first thing in R. The values 2, 200 and 7
    // written through it are the ones Head() spells out, so the two change together.
    auto* head = reinterpret_cast<ZeltoClientPrivateSoapOutEventMandatoryPart_*>(record.get());
    *head = {type, 2, 200, 7};
    return record;
}

// Maps one event that must be accepted and returns the whole message, with its "code" and
// "params". Codes that must be refused can't go through here, since the expectation on the return
// value would fail; those tests call HostPrivateOutEventToJson themselves.
Json::Value Map(int32_t code, const void* payload, uint32_t size)
{
    Json::Value root;
    EXPECT_TRUE(HostPrivateOutEventToJson(code, payload, size, root));
    return root;
}

// Maps a record as a portal result and keeps just its "params". Passing a smaller `size` plays a
// cut-off payload: the memory behind it is still the full record, so a correct answer shows that
// the mapping obeys the size it is told.
template <typename R>
Json::Value MapSoap(const std::shared_ptr<R>& record, uint32_t size = sizeof(R))
{
    return Map(ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP, record.get(), size)["params"];
}

// The members common to the portal results, without braces, so that callers put "{" before it and
// go on with a comma. Head(5) gives "typeRequest":5 followed by the error, status and request id
// that Soap() stored.
std::string Head(uint32_t type)
{
    return R"("typeRequest":)" + std::to_string(type) +
           R"(,"error":2,"httpStatusCode":200,"requestId":7)";
}

// Fills an account whose texts differ by `id` in three places: the entity id, the participant id
// (with a "p" in front) and the end of the room URL. FormF() and FormN() are the two JSON forms of
// exactly this account, so a value changed here changes in both.
void FillAccount(ZeltoClientAccountData_& a, const std::string& id)
{
    Copy(a.entityID, 129, id);
    Copy(a.participantID, 129, "p" + id);
    a.entityType = 1;
    Copy(a.ownerID, 129, "o");
    Copy(a.displayName, 128, "Dee");
    Copy(a.extension, 64, "100");
    Copy(a.emailAddress, 128, "d@x");
    Copy(a.tenant, 128, "t");
    // Six characters fill the field and the literal's NUL is left out. A reader that looked for a
    // terminator would run on into the bytes that follow, and the language would no longer equal
    // "en_GBx".
    std::memcpy(a.language, "en_GBx", 6); // full width
    a.memberStatus = 2;
    a.memberMode = 1;
    a.canCallDirect = 1;
    a.roomStatus = 3;
    Copy(a.roomURL, 257, "https://r/" + id);
    a.hasPIN = 1;
    Copy(a.roomPIN, 17, "12");
    // The PIN is set while hasModeratorPIN stays 0. Both forms still expect "34", so the text is
    // passed on whatever the flag says.
    Copy(a.moderatorPIN, 17, "34");
    a.audio = 1;
    // A flag with a value other than 0 or 1. FormF() expects 1 and FormN() expects true, so the
    // mapping has to normalise it rather than hand on the 5.
    a.appShare = 5;
}

// The flat form of FillAccount()'s account, expected for types 12 and 20: flags are the numbers 0
// and 1, the room's members stand beside the others, and roomMode is null.
std::string FormF(const std::string& id)
{
    return R"({"entityID":")" + id + R"(","participantID":"p)" + id +
           R"(","entityType":1,"ownerID":"o","displayName":"Dee","extension":"100","emailAddress":"d@x",
              "tenant":"t","language":"en_GBx","memberStatus":2,"memberMode":1,"canCallDirect":1,"canJoinMeeting":0,
              "roomStatus":3,"roomURL":"https://r/)" +
           id + R"(","isRoomLocked":0,"hasPIN":1,"roomPIN":"12",
              "hasModeratorPIN":0,"moderatorPIN":"34","roomMode":null,"canControl":0,"isInMyContacts":0,"audio":1,
              "video":0,"appShare":1})";
}

// The nested form of the same account, expected inside participant data: flags are booleans, and
// the room's URL, lock and PIN members move into a roomMode object. Values that are not flags,
// such as memberMode and roomStatus, stay numbers in both forms.
std::string FormN(const std::string& id)
{
    return R"({"entityID":")" + id + R"(","participantID":"p)" + id +
           R"(","entityType":1,"ownerID":"o","displayName":"Dee","extension":"100","emailAddress":"d@x",
              "tenant":"t","language":"en_GBx","memberStatus":2,"memberMode":1,"canCallDirect":true,
              "canJoinMeeting":false,"roomStatus":3,
              "roomMode":{"roomURL":"https://r/)" +
           id + R"(","isRoomLocked":false,"hasPIN":true,"roomPIN":"12",
                          "hasModeratorPIN":false,"moderatorPIN":"34"},
              "canControl":false,"isInMyContacts":false,"audio":true,"video":false,"appShare":true})";
}

// A request type and the text expected in the "type" member of its result.
struct NamedType
{
    uint32_t type;
    const char* name;
};

// Uses one record layout throughout, so the differences between the groups come from the type
// number alone: the result goes out as a name, as a number, or not at all.
TEST(PrivateOutEventTest, ResultRowsNameTheirResult)
{
    const NamedType named[] = {{6, "OutEventJoinConferenceByName"},
                               {7, "OutEventStartMyConference"},
                               {9, "OutEventSoapLogOut"},
                               {18, "OutEventDirectCall"},
                               {19, "OutEventDirectCallByName"},
                               {21, "OutEventAddToMyContacts"},
                               {22, "OutEventRemoveFromMyContacts"},
                               {23, "OutEventInviteToConference"},
                               {26, "OutEventDeleteRoom"},
                               {27, "OutEventCreateRoomPin"},
                               {28, "OutEventRemoveRoomPin"},
                               {33, "OutEventDropParticipant"},
                               {35, "OutEventMuteAudio"},
                               {36, "OutEventUnmuteAudio"},
                               {37, "OutEventStartVideo"},
                               {38, "OutEventStopVideo"},
                               {40, "OutEventCreateRoomUrl"},
                               {41, "OutEventRemoveRoomUrl"},
                               {42, "OutEventUpdatePassword"},
                               {43, "OutEventCreateWebcastUrl"},
                               {44, "OutEventRemoveWebcastUrl"},
                               {46, "OutEventCreateWebcastPin"},
                               {47, "OutEventRemoveWebcastPin"},
                               {48, "OutEventCreateModeratorPin"},
                               {49, "OutEventRemoveModeratorPin"},
                               {64, "OutEventStartConferenceRecording"},
                               {72, "OutEventSetEndpointDetails"},
                               {73, "OutEventLogoutAllOtherSessions"},
                               {76, "OutEventDropAll"},
                               {78, "OutEventMuteAudioClientAll"},
                               {80, "OutEventPrivacyOnClientAll"}};
    for (const NamedType& t : named)
    {
        auto r = Soap<ZeltoClientSoapResult_>(t.type);
        // 1005 has an entry in the result table, so the name "ConferenceLocked" here and the plain
        // number in the next group can be told apart for the same stored value.
        r->result = 1005;
        EXPECT_TRUE(JsonEqual("{" + Head(t.type) + R"(,"type":")" + t.name +
                                  R"(","result":"ConferenceLocked"})",
                              MapSoap(r)));
    }
    // These rows pass the result on as a number. Moving one of them to the named group would
    // change the JSON type the page receives.
    const NamedType numbered[] = {{30, "OutEventLockRoom"},
                                  {32, "OutEventUnlockRoom"},
                                  {65, "OutEventPauseConferenceRecording"},
                                  {66, "OutEventResumeConferenceRecording"},
                                  {67, "OutEventStopConferenceRecording"}};
    for (const NamedType& t : numbered)
    {
        auto r = Soap<ZeltoClientSoapResult_>(t.type);
        r->result = 1005;
        EXPECT_TRUE(JsonEqual("{" + Head(t.type) + R"(,"type":")" + t.name + R"(","result":1005})",
                              MapSoap(r)));
    }
    // These rows give a "type" and nothing more, although the record does carry a result.
    const NamedType bare[] = {{8, "OutEventSoapLogin"},      {13, "SearchByEntityId"},
                              {14, "SearchByMyEntityId"},    {15, "GetEntityByEntityId"},
                              {16, "SearchMyContact"},       {17, "SearchMyContactEntityId"},
                              {29, "LockCurrentActiveRoom"}, {31, "UnlockCurrentActiveRoom"},
                              {34, "PortalVersion"},         {60, "GuestClientVersionOnServer"},
                              {71, "LectureClearRaiseHand"}};
    for (const NamedType& t : bare)
    {
        auto r = Soap<ZeltoClientSoapResult_>(t.type);
        r->result = 1000;
        EXPECT_TRUE(JsonEqual("{" + Head(t.type) + R"(,"type":")" + t.name + R"("})", MapSoap(r)));
    }
    // Type 11, and types outside 1..80, add nothing at all.
    for (uint32_t type : {11u, 0u, 81u, 1000u})
    {
        // 0 and 81 sit right outside the two ends of the range, while 11 is a gap within it. The
        // expected object is the bare head, without even a "type" member.
        auto r = Soap<ZeltoClientSoapResult_>(type);
        EXPECT_TRUE(JsonEqual("{" + Head(type) + "}", MapSoap(r))) << type;
    }
}

// Results and faults have separate tables with separate fallbacks: an unknown result reads
// "UnknownErrorValue", an unknown fault reads "None". The tables also spell similar entries
// differently, such as "WrongPIN" for result 1004 and "WrongPin" for fault 6, and the page sees
// these texts as they are.
TEST(PrivateOutEventTest, NameTablesFallBackForUnknownValues)
{
    auto r = Soap<ZeltoClientSoapResultFault_>(5);
    *r = {{5, 2, 200, 7}, 1005, 4};
    EXPECT_TRUE(JsonEqual(
        "{" + Head(5) +
            R"(,"type":"OutEventJoinConference","result":"ConferenceLocked","fault":"ConferenceLocked"})",
        MapSoap(r)));
    // Neither 999 nor 13 has a name, so both fallbacks show up in one message.
    r->result = 999;
    r->fault = 13;
    EXPECT_TRUE(JsonEqual(
        "{" + Head(5) +
            R"(,"type":"OutEventJoinConference","result":"UnknownErrorValue","fault":"None"})",
        MapSoap(r)));
    // Changing the type in the head is enough to turn the record into a type 56 result, because
    // types 5 and 56 share this layout.
    r->head.typeRequest = 56;
    r->result = 1004;
    r->fault = 6;
    EXPECT_TRUE(JsonEqual(
        "{" + Head(56) +
            R"(,"type":"OutEventJoinIpcConference","result":"WrongPIN","fault":"WrongPin"})",
        MapSoap(r)));
    // From here the tables are asked directly. Result 1022 and fault 11 differ by the word "Is",
    // so one table can't stand in for the other.
    EXPECT_STREQ("PortalPrefixIsNotConfigured", ProcessZCSOAPResult(1022));
    EXPECT_STREQ("CannotJoinGuest", ProcessZCSOAPResult(1020));
    EXPECT_STREQ("UnknownErrorValue", ProcessZCSOAPResult(0));
    EXPECT_STREQ("PortalPrefixNotConfigured", ProcessZCSOAPFault(11));
    EXPECT_STREQ("None", ProcessZCSOAPFault(2));
    // A negative fault must fall back as well and never serve as an index.
    EXPECT_STREQ("None", ProcessZCSOAPFault(-1));
}

// Each case builds a record, maps it and compares the full object, so a missing member fails just
// as a wrong value does.
TEST(PrivateOutEventTest, RowsWithDataGiveTheirGoldenMembers)
{
    struct Case
    {
        // A function rather than a finished value, so the mapping runs inside the loop below,
        // under its trace. The record is freed when the lambda returns, before the comparison, so
        // the JSON must not depend on the record's memory.
        std::function<Json::Value()> map;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[]
         {
             auto r = Soap<ZeltoClientSoapClientVersion_>(1);
             r->userInitiated = 1;
             Copy(r->currentTag, 32, "1.2");
             Copy(r->installerUri, 936, "https://i");
             return MapSoap(r);
         },
         "{" + Head(1) +
             R"(,"type":"OutEventClientVersion","userInitiated":true,"currentTag":"1.2","installerUri":"https://i"})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapFileDownload_>(2);
             r->stateDownload = 3;
             // One half has an exact binary form, so the comparison needs no tolerance.
             r->progrDownload = 0.5;
             return MapSoap(r);
         },
         "{" + Head(2) +
             R"(,"type":"OutEventFileDownload","stateDownload":3,"progrDownload":0.5,"installerPathW":true})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapBrowserAccessKey_>(4);
             Copy(r->BAK, 257, "bak");
             return MapSoap(r);
         },
         "{" + Head(4) + R"(,"type":"OutEventBrowserAccessKey","BAK":"bak"})"},
        {[]
         {
             // Types 39, 53 and 75 share this record, and the type decides what its text is
             // called: realUserName, authToken or changePasswordHtmlUrl.
             auto r = Soap<ZeltoClientSoapText257_>(39);
             r->result = 1000;
             Copy(r->text, 257, "Real Name");
             return MapSoap(r);
         },
         "{" + Head(39) +
             R"(,"type":"OutEventGetUserName","result":"Success","realUserName":"Real Name"})"},
        {[]
         {
             // Shared with type 62, where the same url field goes out as moderatorURL instead of
             // webcastURL.
             auto r = Soap<ZeltoClientSoapUrlPin_>(45);
             r->result = 1000;
             Copy(r->url, 257, "https://w");
             r->hasPin = 1;
             return MapSoap(r);
         },
         "{" + Head(45) +
             R"(,"type":"OutEventGetWebcastUrl","result":"Success","webcastURL":"https://w","hasPin":true})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapScheduledRoom_>(50);
             r->result = 1000;
             Copy(r->roomExtn, 17, "77");
             // Five digits without a terminator; the expected "12345" shows that the field's width
             // ends the text.
             std::memcpy(r->roomPin, "12345", 5); // full width
             Copy(r->invite, 1500, "come");
             Copy(r->subject, 1500, "sync");
             Copy(r->roomURL, 257, "https://r");
             return MapSoap(r);
         },
         "{" + Head(50) +
             R"(,"type":"OutEventCreateScheduledRoom","result":"Success","roomExtn":"77","roomPin":"12345","invite":"come","subject":"sync","roomURL":"https://r"})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapInviteContent_>(51);
             r->result = 1001;
             Copy(r->invite, 1500, "i");
             Copy(r->subject, 1500, "s");
             return MapSoap(r);
         },
         "{" + Head(51) +
             R"(,"type":"OutEventGetInviteContent","result":"Failure","invite":"i","subject":"s"})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapConferenceId_>(52);
             r->result = 1000;
             Copy(r->conferenceID, 129, "c9");
             return MapSoap(r);
         },
         "{" + Head(52) +
             R"(,"type":"OutEventGetConferenceID","result":"Success","conferenceID":"c9"})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapText257_>(53);
             r->result = 1000;
             Copy(r->text, 257, "tok");
             return MapSoap(r);
         },
         "{" + Head(53) +
             R"(,"type":"OutEventGenerateAuthToken","result":"Success","authToken":"tok"})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapPortalFeatures_>(55);
             r->result = 1000;
             // The count also bounds the list: three entries are filled and three are expected, in
             // the order they were stored (1, 16, 4) and not sorted by number.
             r->featureCount = 3;
             r->features[0] = {1, 1};
             r->features[1] = {16, 0};
             // The enabled value 9 is expected as 1, so this flag is normalised too, though it
             // stays a number and does not become a boolean.
             r->features[2] = {4, 9};
             return MapSoap(r);
         },
         "{" + Head(55) +
             R"(,"type":"OutEventGetPortalFeaturesAnonymous","result":"Success","featureCount":3,
            "features":[{"featureName":1,"isEnabled":1},{"featureName":16,"isEnabled":0},{"featureName":4,"isEnabled":1}]})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapGuestLink_>(57);
             r->guestID = 12;
             r->isLocked = 1;
             Copy(r->vmaddress, 1024, "vm@h");
             Copy(r->proxyaddress, 257, "px");
             Copy(r->loctag, 40, "lt");
             Copy(r->un, 128, "guest");
             Copy(r->pak, 257, "pak");
             Copy(r->portal, 257, "https://p");
             Copy(r->portalVersion, 257, "9");
             r->proxyType = 2;
             Copy(r->reverseProxyAddress, 257, "rp");
             Copy(r->clientExternalIPAddress, 48, "1.2.3.4");
             // This row treats its two codes differently: the result stays the number 1005 while
             // fault 4 becomes "ConferenceLocked".
             r->result = 1005;
             r->fault = 4;
             return MapSoap(r);
         },
         "{" + Head(57) +
             R"(,"type":"PrivateOutEventZcsoapGuestLink","guestID":12,"isLocked":true,"hasPin":false,
            "vmaddress":"vm@h","proxyaddress":"px","loctag":"lt","un":"guest","pak":"pak","portal":"https://p",
            "portalVersion":"9","proxyType":2,"reverseProxyAddress":"rp","clientExternalIPAddress":"1.2.3.4",
            "fault":"ConferenceLocked","result":1005})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapLoginBanner_>(61);
             Copy(r->loginBanner, 2048, "hello");
             // 300 characters must arrive in full, which a reader limited to 257, the width of
             // several other texts here, would cut short.
             std::memset(r->welcomeBanner, 'w', 300);
             Copy(r->passwordExpiration, 64, "never");
             r->numEntries = 2;
             r->result = 1000;
             Copy(r->loginHistory[0].result, 64, "ok");
             Copy(r->loginHistory[0].ipAddress, 64, "1.1.1.1");
             Copy(r->loginHistory[0].timeOfResult, 64, "t0");
             // Just the result of the second entry is filled. Its other two texts are expected as
             // empty strings, not left out.
             Copy(r->loginHistory[1].result, 64, "bad");
             return MapSoap(r);
         },
         "{" + Head(61) +
             R"(,"type":"OutEventLoginWelcomeBanner","loginBanner":"hello","welcomeBanner":")" +
             std::string(300, 'w') +
             R"(","passwordExpiration":"never","numEntries":2,"result":"Success",
            "loginHistory":[{"result":"ok","ipAddress":"1.1.1.1","timeOfResult":"t0"},{"result":"bad","ipAddress":"","timeOfResult":""}]})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapUrlPin_>(62);
             r->result = 1000;
             Copy(r->url, 257, "https://m");
             return MapSoap(r);
         },
         "{" + Head(62) +
             R"(,"type":"OutEventGetModeratorURL","result":"Success","moderatorURL":"https://m","hasPin":false})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapRoomAccessOptions_>(63);
             r->result = 1000;
             // This count is a plain number for the page. It bounds no list, and the single set of
             // options is sent beside it.
             r->accessOptionCount = 3;
             Copy(r->roomURL, 257, "u");
             Copy(r->extension, 17, "e");
             Copy(r->pin, 5, "p");
             return MapSoap(r);
         },
         "{" + Head(63) +
             R"(,"type":"OutEventGetRoomAccessOptions","result":"Success","accessOptionCount":3,"roomURL":"u","extension":"e","pin":"p","dialInNumber":""})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapRecordingId_>(68);
             r->result = 1000;
             r->recorderID = 4;
             Copy(r->recorderName, 128, "rec");
             r->webCast = 1;
             return MapSoap(r);
         },
         "{" + Head(68) +
             R"(,"type":"OutEventGetConferenceRecordingID","result":"Success","recorderID":4,"recorderName":"rec","recorderPaused":false,"webCast":true})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapRecordingPrefixes_>(69);
             r->result = 1000;
             // The recording profiles are expected under "loginHistory", the same member name that
             // the login entries of type 61 use, so a reader has to look at the type to tell them
             // apart.
             r->profileCount = 1;
             Copy(r->profile[0].prefix, 64, "*1");
             Copy(r->profile[0].description, 64, "HD");
             return MapSoap(r);
         },
         "{" + Head(69) +
             R"(,"type":"OutEventGetConferenceRecordingPrefixes","result":"Success","profileCount":1,"loginHistory":[{"description":"HD","prefix":"*1"}]})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapPortalPrefix_>(70);
             r->result = 1000;
             Copy(r->portalPrefix, 17, "77");
             return MapSoap(r);
         },
         "{" + Head(70) +
             R"(,"type":"OutEventGetPortalPrefix","result":"Success","portalPrefix":"77"})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapText257_>(75);
             r->result = 1000;
             Copy(r->text, 257, "https://pw");
             return MapSoap(r);
         },
         "{" + Head(75) +
             R"(,"type":"OutEventGetChangePasswordHtmlUrlWithToken","result":"Success","changePasswordHtmlUrl":"https://pw"})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapControlAll_>(79);
             // The control value is set but has no member in the expected JSON.
             r->control = 1;
             r->result = 1023;
             return MapSoap(r);
         },
         "{" + Head(79) +
             R"(,"type":"OutEventPrivacyControlServerAll","result":"ControlMeetingFailed"})"},
        {[]
         {
             auto r = Soap<ZeltoClientSoapAccount_>(20);
             r->result = 1000;
             FillAccount(r->account, "e1");
             return MapSoap(r);
         },
         "{" + Head(20) + R"(,"type":"OutEventMyAccount","result":"Success","accountData":)" +
             FormF("e1") + "}"},
        {[]
         {
             // In order: total 40, start 10, two entries and result 1000, with the trailing braces
             // zeroing the accounts. For this type the result is expected as a number.
             auto r = Soap<ZeltoClientSoapSearch_>(12);
             *r = {{12, 2, 200, 7}, 40, 10, 2, 1000, {}};
             FillAccount(r->account[0], "a");
             FillAccount(r->account[1], "b");
             return MapSoap(r);
         },
         "{" + Head(12) +
             R"(,"type":"OutEventSearch","total":40,"start":10,"numEntries":2,"result":1000,"accountData":[)" +
             FormF("a") + "," + FormF("b") + "]}"},
        {[]
         {
             // A search without hits: accountData is an empty array, not null, and the zero result
             // goes out as 0 without passing through the name table.
             auto r = Soap<ZeltoClientSoapSearch_>(12);
             return MapSoap(r);
         },
         "{" + Head(12) +
             R"(,"type":"OutEventSearch","total":0,"start":0,"numEntries":0,"result":0,"accountData":[]})"},
        {[]
         {
             // Three participants are stored, but type 24 sends the first alone, as an object and
             // not an array, while numEntries still says 3. The uri differs per participant, so
             // picking the wrong one would show. Type 74 uses the same record and gives a list.
             auto r = Soap<ZeltoClientSoapParticipants_>(24);
             r->total = 3;
             r->result = 1000;
             r->numEntries = 3;
             for (int i = 0; i < 3; ++i)
             {
                 FillAccount(r->participant[i].account, "q" + std::to_string(i));
                 Copy(r->participant[i].uri, 257, "uri" + std::to_string(i));
             }
             r->participant[0].isGuestParticipant = 1;
             return MapSoap(r);
         },
         "{" + Head(24) +
             R"(,"type":"OutEventGetParticipants","total":3,"start":0,"result":"Success","numEntries":3,
            "participantData":{"uri":"uri0","isGuestParticipant":true,"account":)" +
             FormN("q0") + "}}"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        // The index is the label of a case in failure messages, so it shifts when cases are
        // inserted above.
        SCOPED_TRACE(i);
        EXPECT_TRUE(JsonEqual(cases[i].expected, cases[i].map()));
    }
}

// The length of a list is the smallest of three limits: the count in the record, the capacity of
// the array, and the number of whole records the payload holds. The count comes from outside, so
// none of the three can be dropped without reading past the data.
TEST(PrivateOutEventTest, CountsAreClampedToCapacityAndPayload)
{
    // Type 74 lists every participant; a count above the capacity reads 32.
    auto participants = Soap<ZeltoClientSoapParticipants_>(74);
    participants->numEntries = 1000;
    Json::Value params = MapSoap(participants);
    EXPECT_EQ("OutEventGetParticipantsEx", params["type"].asString());
    // The count member is passed on as stored; the clamp applies to the list alone.
    EXPECT_EQ(1000, params["numEntries"].asInt());
    EXPECT_EQ(32u, params["participantData"].size());
    // A payload that ends after two and a half records gives two.
    uint32_t size = offsetof(ZeltoClientSoapParticipants_, participant) +
                    2 * sizeof(ZeltoClientPrivateSoapConferenceParticipantData_) + 700;
    // The count is still 1000 here, so the payload size is what stops the list. The 700 bytes
    // beyond the second record belong to a third that isn't complete.
    EXPECT_EQ(2u, MapSoap(participants, size)["participantData"].size());
    // The participant count is signed. Converted to unsigned before the check, -3 would become a
    // huge count and give 32 entries instead of an empty array.
    participants->numEntries = -3;
    EXPECT_TRUE(JsonEqual("[]", MapSoap(participants)["participantData"]));

    auto search = Soap<ZeltoClientSoapSearch_>(12);
    // The search count acts as unsigned: the largest 32-bit value is expected to give a full list
    // of 32, not an empty one. Multiplying it by the record size in 32 bits before clamping would
    // overflow.
    search->numEntries = 0xFFFFFFFF;
    EXPECT_EQ(32u, MapSoap(search)["accountData"].size());
    // 1200 bytes hold one whole account and part of a second, so one is expected.
    EXPECT_EQ(
        1u,
        MapSoap(search, offsetof(ZeltoClientSoapSearch_, account) + 1200)["accountData"].size());

    auto features = Soap<ZeltoClientSoapPortalFeatures_>(54);
    features->featureCount = 100;
    EXPECT_EQ(16u, MapSoap(features)["features"].size());
    auto banner = Soap<ZeltoClientSoapLoginBanner_>(61);
    banner->numEntries = 7;
    EXPECT_EQ(5u, MapSoap(banner)["loginHistory"].size());
    auto profiles = Soap<ZeltoClientSoapRecordingPrefixes_>(69);
    // One above the capacity of 16, which would catch an off-by-one in the clamp.
    profiles->profileCount = 17;
    EXPECT_EQ(16u, MapSoap(profiles)["loginHistory"].size());

    // A payload too short for the type's fields carries only the head.
    auto guest = Soap<ZeltoClientSoapGuestLink_>(57);
    // The type name depends on the head alone, so it is still given, while the members of the row
    // are left out together.
    EXPECT_TRUE(JsonEqual("{" + Head(57) + R"(,"type":"PrivateOutEventZcsoapGuestLink"})",
                          MapSoap(guest, 100)));
    // Without a whole head nothing is read.
    EXPECT_TRUE(Map(ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP, guest.get(), 15)["params"].isNull());
}

// Events with small payloads, with payloads that are plain text, and with no members for the page.
// The records are locals of the test because the table keeps raw pointers to them.
TEST(PrivateOutEventTest, SimpleEventsGiveTheirMembers)
{
    ZeltoClientPrivateOutEventLinkRequest_ link{};
    link.hasPin = 1;
    Copy(link.portalUri, 257, "https://p");
    Copy(link.roomKey, 128, "key");
    ZeltoClientPrivateOutEventPortalCommStatus_ comm{1, 0};
    // Also serves as the payload of codes that are expected to ignore it: 200400, 200600 and
    // 250003 get it and still give null.
    ZeltoClientPrivateOutEventReason_ reason{-4};
    ZeltoClientPrivateOutEventLoginStarting_ login{};
    login.loginType = 4;
    Copy(login.portalUri, 257, "u");
    Copy(login.userName, 128, "n");
    login.guestLogin = 1;
    ZeltoClientPrivateOutEventDeviceState_ device{};
    device.deviceType = 3;
    device.changeType = 1;
    Copy(device.deviceName, 128, "cam");
    const char proxy[5] = {'h', 't', 't', 'p', ':'}; // no NUL: bounded by the payload
    // sizeof counts the terminator, so 15 bytes are passed for 14 characters. The expected message
    // ends at the NUL, whereas the proxy text above ends at the payload's size.
    const char line[] = "a console line";
    struct Case
    {
        int32_t code;
        const void* payload;
        uint32_t size;
        // Expected params as JSON text; "null" stands for an event that carries no members.
        std::string params;
    };
    for (const Case& c :
         std::vector<Case>{{201700, &link, sizeof(link),
                            R"({"hasPin":true,"portalUri":"https://p","roomKey":"key"})"},
                           {201900, &comm, sizeof(comm), R"({"status":true,"useToken":false})"},
                           {202000, &reason, sizeof(reason), R"({"reason":-4})"},
                           {202002, &reason, sizeof(reason), R"({"reason":-4})"},
                           {202001, &login, sizeof(login),
                            R"({"loginType":4,"portalUri":"u","userName":"n","guestLogin":true})"},
                           {202100, &device, sizeof(device),
                            R"({"deviceType":3,"changeType":1,"deviceName":"cam"})"},
                           {202110, &device, sizeof(device),
                            R"({"deviceType":3,"changeType":1,"deviceName":"cam"})"},
                           {201200, proxy, sizeof(proxy), R"({"webProxyURL":"http:"})"},
                           {201600, line, sizeof(line), R"({"message":"a console line"})"},
                           {200400, &reason, sizeof(reason), "null"},
                           {200600, &reason, sizeof(reason), "null"},
                           {201300, nullptr, 0, "null"},
                           {201400, nullptr, 0, "null"},
                           {250003, &reason, sizeof(reason), "null"},
                           {200100, nullptr, 0, "null"},
                           {299999, nullptr, 0, "null"},
                           // Too short for its record: nothing is read.
                           {202001, &login, 3, "null"}})
    {
        // Code 202001 is in the table twice, with a whole record and with 3 bytes, so the trace
        // alone doesn't tell which of the two failed.
        SCOPED_TRACE(c.code);
        Json::Value root = Map(c.code, c.payload, c.size);
        // The code is present even where params is null: a code inside the range without members
        // of its own, such as 299999, still reaches the page.
        EXPECT_EQ(c.code, root["code"].asInt());
        EXPECT_TRUE(JsonEqual(c.params, root["params"]));
    }
    // Outside the private range nothing is sent.
    Json::Value root;
    // 200099 and 300000 are the nearest values refused. Together with 200100 and 299999, which the
    // table above maps, they pin both ends of the range.
    for (int32_t code : {199999, 300001, 200099, 300000})
        EXPECT_FALSE(HostPrivateOutEventToJson(code, nullptr, 0, root)) << code;
}

// Checks one page of the window list through its parallel arrays, in which entry i of the ids,
// names, owners and rectangles describes the same window.
TEST(PrivateOutEventTest, WindowListPagesReadTheRealOffsets)
{
    using Page = ZeltoClientPrivateOutEventWindowList_;
    // Built by hand instead of through Soap(), since this record starts with its own request id
    // and has no portal result head to fill in.
    auto page = std::shared_ptr<Page>(static_cast<Page*>(std::calloc(1, sizeof(Page))), std::free);
    page->requestId = 9;
    page->totalResponseMessages = 2;
    page->thisMessageNumberInSequance = 1;
    // The total covers the whole sequence, not this page. A page holds up to 128 windows, so 130
    // of them take two messages, 128 and then 2.
    page->totalNumApplicationWindows = 130;
    Json::Value params = Map(270002, page.get(), sizeof(Page))["params"];
    EXPECT_TRUE(
        JsonEqual(R"({"requestId":9,"totalResponseMessages":2,"thisMessageNumberInSequance":1,
        "totalNumApplicationWindows":130,"numOfRecordsInThisMessage":0,
        "windowID":null,"WindowName":null,"WindowOwnerName":null,"windowRect":null})",
                  params));

    // With at least one record the four lists become arrays; with none, as checked above, they are
    // null and not empty arrays.
    page->numOfRecordsInThisMessage = 2;
    page->sharingState[0] = 0xEEEEEEEE; // must not be taken for an id
    // 418 is 1A2 in hexadecimal and is expected as a text of 16 uppercase digits, padded with
    // zeros on the left.
    page->windowId[0] = 418;
    page->windowId[1] = 7;
    Copy(page->windowName[0], 257, "Doc");
    // No terminator fits, so the name has to end at the field's width: exactly 257 letters are
    // expected, with nothing of the next name attached.
    std::memset(page->windowName[1], 'n', 257); // full width
    Copy(page->windowOwnerName[0], 257, "Editor");
    // A window can start left of the screen's origin, so the position must be read as signed; -5
    // read as unsigned would come out as a huge number.
    page->windowRect[0] = {-5, 6, 800, 600};
    params = Map(270002, page.get(), sizeof(Page))["params"];
    EXPECT_TRUE(JsonEqual(R"(["00000000000001A2","0000000000000007"])", params["windowID"]));
    EXPECT_TRUE(JsonEqual(R"(["Doc",")" + std::string(257, 'n') + R"("])", params["WindowName"]));
    EXPECT_TRUE(JsonEqual(R"(["Editor",""])", params["WindowOwnerName"]));
    EXPECT_TRUE(JsonEqual(
        R"([{"xPos":-5,"yPos":6,"width":800,"height":600},{"xPos":0,"yPos":0,"width":0,"height":0}])",
        params["windowRect"]));

    // Clamped to the 128 entries of a page. The count stays at 500 for the next checks, so there
    // the payload size is the limit.
    page->numOfRecordsInThisMessage = 500;
    EXPECT_EQ(128u, Map(270002, page.get(), sizeof(Page))["params"]["windowID"].size());
    // A short page holds only the windows whose rectangle it reaches.
    uint32_t size = offsetof(Page, windowRect) + 3 * sizeof(ZeltoClientRect_) + 4;
    // The four bytes after the third rectangle are part of a fourth, which is not counted. The ids
    // are cut to the same three, although the payload does contain more of them.
    EXPECT_EQ(3u, Map(270002, page.get(), size)["params"]["windowID"].size());
    // 19 bytes do not cover the five numbers ahead of the arrays, so no member is read and params
    // is null.
    EXPECT_TRUE(Map(270002, page.get(), 19)["params"].isNull());
}

} // namespace
