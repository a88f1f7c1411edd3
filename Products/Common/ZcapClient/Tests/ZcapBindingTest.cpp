// The generated binding of the ZCAP20 schema where the protocol fixes its
// behaviour: documents read and written back, what reading refuses, value
// conversions, the escapes, optional members, selections, constructors
// from an array and a count, and the selector and enumeration texts.
#include <gtest/gtest.h>

#include <string>

#include "ZcapTestSupport.h"

using namespace zcaptest;

namespace
{

using ZcapBinding = ZcapTest;

// One document and the text expected when it is written back. Where the two differ, the difference
// is the normalisation being tested.
struct RoundTrip
{
    const char* name;
    std::string input;
    std::string written; // qualified
};

// Kept without the root element, so that the same text can be wrapped by Doc both as the input and
// as the expected output.
const std::string kLecture = "<Request><RequestID>4</RequestID><LectureMode>"
                             "<LectureStatusUpdate muteAudio=\"true\"><Lecture>true</Lecture>"
                             "</LectureStatusUpdate></LectureMode></Request>";

TEST_F(ZcapBinding, DocumentsAreWrittenBackAsRead)
{
    // Some rows come back unchanged, such as the foreign Gain element with its attribute and mixed
    // content. Others are normalised: an empty BindUser gets a separate end tag, and foreign
    // prefixes and namespace declarations on known elements disappear. Elements are thus
    // recognised by local name, whatever namespace they arrive in.
    const RoundTrip cases[] = {
        {"response of RequestID and ResponseCode only",
         Doc("<Response><RequestID>7</RequestID><ResponseCode>OK</ResponseCode></Response>"),
         Doc("<Response><RequestID>7</RequestID><ResponseCode>OK</ResponseCode></Response>")},
        {"empty BindUser", Doc("<Request><RequestID>1</RequestID><BindUser/></Request>"),
         Doc("<Request><RequestID>1</RequestID><BindUser></BindUser></Request>")},
        {"foreign element in MediaChannel, written after MediaSource",
         Doc("<Request><RequestID>2</RequestID><MediaControl><Command>Mute</Command>"
             "<MediaChannel><MediaType>Audio</MediaType><MediaSource>Local</MediaSource>"
             "<Gain level=\"3\">lo<b>u</b>d</Gain></MediaChannel>"
             "</MediaControl></Request>"),
         Doc("<Request><RequestID>2</RequestID><MediaControl><Command>Mute</Command>"
             "<MediaChannel><MediaType>Audio</MediaType><MediaSource>Local</MediaSource>"
             "<Gain level=\"3\">lo<b>u</b>d</Gain></MediaChannel>"
             "</MediaControl></Request>")},
        {"extension of arbitrary canonical XML",
         Doc("<Extension><a b=\"1\"><c>text &amp; more</c><d></d></a><e>tail</e></Extension>"),
         Doc("<Extension><a b=\"1\"><c>text &amp; more</c><d></d></a><e>tail</e></Extension>")},
        {"muteAudio on LectureStatusUpdate", Doc(kLecture), Doc(kLecture)},
        {"another prefix on the root",
         "<z:Root xmlns:z=\"urn:other\"><Response><RequestID>1</RequestID>"
         "<ResponseCode>Error</ResponseCode></Response></z:Root>",
         Doc("<Response><RequestID>1</RequestID><ResponseCode>Error</ResponseCode></Response>")},
        {"no prefix, prefixed children, namespace declarations inside",
         "<Root><q:Response xmlns:q=\"urn:q\"><q:RequestID>1</q:RequestID>"
         "<ResponseCode xmlns=\"urn:d\">OK</ResponseCode></q:Response></Root>",
         Doc("<Response><RequestID>1</RequestID><ResponseCode>OK</ResponseCode></Response>")},
        {"JoinToLegacy group in place",
         Doc("<Request><RequestID>3</RequestID><JoinToLegacy><Token>t</Token><Prefix>p</Prefix>"
             "<FromUserName>u</FromUserName><FromExtNumber>1</FromExtNumber>"
             "<ToExtension>2</ToExtension><EndpointGuid>g</EndpointGuid></JoinToLegacy>"
             "</Request>"),
         Doc("<Request><RequestID>3</RequestID><JoinToLegacy><Token>t</Token><Prefix>p</Prefix>"
             "<FromUserName>u</FromUserName><FromExtNumber>1</FromExtNumber>"
             "<ToExtension>2</ToExtension><EndpointGuid>g</EndpointGuid></JoinToLegacy>"
             "</Request>")},
    };
    for (const RoundTrip& c : cases)
    {
        // Adds the row's name to a failure message, since the assertions below are shared by all
        // rows.
        SCOPED_TRACE(c.name);
        Message message(c.input);
        // Fatal, because the next line would otherwise write a message that was never read.
        ASSERT_TRUE(message);
        EXPECT_EQ(c.written, Write(message.get()));
    }
    // Unqualified, the root is a plain element.
    Message message(cases[0].input);
    // Only the qualification of the root changes with the second argument; the child elements
    // carry no prefix in either form.
    EXPECT_EQ("<Root><Response><RequestID>7</RequestID><ResponseCode>OK</ResponseCode>"
              "</Response></Root>",
              Write(message.get(), false));
}

TEST_F(ZcapBinding, DocumentsOutsideTheSchemaAreRefused)
{
    // Most rows are near misses of accepted documents. muteAudio is fine on LectureStatusUpdate
    // but not on UserStatusUpdate, and a foreign element is kept inside MediaChannel but refused
    // in RemoteControl. Acceptance is therefore decided for each element, not for the document as
    // a whole.
    const std::pair<const char*, std::string> cases[] = {
        {"muteAudio on UserStatusUpdate",
         Doc("<Request><RequestID>4</RequestID><LectureMode><UserStatusUpdate muteAudio=\"true\">"
             "</UserStatusUpdate></LectureMode></Request>")},
        {"another attribute on LectureStatusUpdate",
         Doc("<Request><RequestID>4</RequestID><LectureMode><LectureStatusUpdate loud=\"true\">"
             "</LectureStatusUpdate></LectureMode></Request>")},
        {"an attribute on Request",
         Doc("<Request id=\"1\"><RequestID>1</RequestID><UnbindUser/></Request>")},
        {"a foreign element where no slot stands",
         Doc("<Indication><SourceUri>a</SourceUri><DestinationUri>b</DestinationUri>"
             "<IndicationID>1</IndicationID><RemoteControl><CameraCommand>"
             "<CameraContol>ZoomIn</CameraContol></CameraCommand><x/></RemoteControl>"
             "</Indication>")},
        {"not XML", "<ZCAP20:Root"},
    };
    for (const auto& [name, text] : cases)
    {
        SCOPED_TRACE(name);
        // A refused document gives a Message that tests false; there is no partly read result to
        // look at.
        EXPECT_FALSE(Message(text));
    }
    // A missing text and a missing allocator are both reported by a null result. The second call
    // passes a real document, so that the allocator is the only thing lacking.
    EXPECT_EQ(nullptr, ZCAP20MessageCreateFromXml(nullptr, Alloc()));
    EXPECT_EQ(nullptr, ZCAP20MessageCreateFromXml(Doc("<Extension/>").c_str(), nullptr));
}

TEST_F(ZcapBinding, BooleansAndNumbersAreReadAsTheProtocolSays)
{
    // Only the word true counts as true, in any of the three spellings listed. The digit 1 reads
    // as false, although XML Schema's own boolean type accepts it as true. None of the false texts
    // makes the document invalid, so a caller cannot tell a wrong value from a plain false.
    const std::pair<const char*, bool> booleans[] = {
        {"true", true}, {"TRUE", true}, {"True", true}, {"false", false}, {"1", false}, {"", false},
    };
    for (const auto& [text, value] : booleans)
    {
        SCOPED_TRACE(text);
        // The RequestID is given in hexadecimal on purpose: 0x10 must be read as 16, which shows
        // that the prefix is understood and that the number is not taken as decimal.
        Message message(Doc(std::string("<Request><RequestID>0x10</RequestID><EventSubscribe>"
                                        "<EventType>FeccEndpointUpdate</EventType><Subscribe>") +
                            text + "</Subscribe></EventSubscribe></Request>"));
        ASSERT_TRUE(message);
        ZCAP20RequestMessage* request = ZCAP20MessageGetRequest(message.get());
        EXPECT_EQ(16u, *ZCAP20RequestMessageGetRequestID(request));
        ZCAP20EventSubscribeRequest* body = ZCAP20RequestSelectionGetEventSubscribe(
            ZCAP20RequestMessageGetRequestSelection(request));
        // The getter returns null when the selection holds another kind of request, so this has to
        // be checked before the body is dereferenced.
        ASSERT_NE(nullptr, body);
        EXPECT_EQ(value, *ZCAP20EventSubscribeRequestGetSubscribe(body));
        EXPECT_EQ(ZCAP20EVENTNOTIFYTYPE_FeccEndpointUpdate,
                  *ZCAP20EventSubscribeRequestGetEventType(body));
    }
}

TEST_F(ZcapBinding, StringsEscapeExactlyThreeCharacters)
{
    // The document is built from the inside out: the response goes into a selection and the
    // selection into the message. Going through the constructors instead of the parser tests the
    // writer on a text that has never been escaped.
    ZCAP20ResponseMessage response;
    ASSERT_NE(nullptr,
              ZCAP20ResponseMessageConstruct(&response, 9, ZCAP20RESPONSECODETYPE_OK, Alloc()));
    // Holds all five characters that XML has predefined entities for, so that the output shows
    // which of them the writer replaces.
    ASSERT_NE(nullptr, ZCAP20ResponseMessageSetReasonText(&response, "a\"b&c<d>e'f"));
    ZCAP20MessageSelection selection;
    ZCAP20MessageSelectionConstructResponse(&selection, &response, Alloc());
    ZCAP20Message message;
    ZCAP20MessageConstruct(&message, &selection, Alloc());
    std::string written = Write(&message);
    // The quote, the ampersand and the less-than sign become entities. The greater-than sign and
    // the apostrophe stay as they are, which XML permits in element text as long as the
    // greater-than sign does not end a CDATA closing sequence.
    EXPECT_EQ(Doc("<Response><RequestID>9</RequestID><ResponseCode>OK</ResponseCode>"
                  "<ReasonText>a&quot;b&amp;c&lt;d>e'f</ReasonText></Response>"),
              written);
    // and it reads back to the same text
    Message back(written);
    ASSERT_TRUE(back);
    EXPECT_STREQ("a\"b&c<d>e'f",
                 ZCAP20ResponseMessageGetReasonText(ZCAP20MessageGetResponse(back.get())));
    // Each of the three layers is destructed on its own, in the reverse order of construction.
    ZCAP20MessageDestruct(&message);
    ZCAP20MessageSelectionDestruct(&selection);
    ZCAP20ResponseMessageDestruct(&response);
}

TEST_F(ZcapBinding, AnEnumerationValueOutsideItsListIsWrittenEmpty)
{
    ZCAP20MediaChannelType channel;
    // The cast forces in a number that the media type list does not have. The constructor takes it
    // without complaint, so a range check, where one is needed, belongs to the caller.
    ASSERT_NE(nullptr, ZCAP20MediaChannelTypeConstruct(&channel, static_cast<ZCAP20MediaType>(7),
                                                       ZCAP20MEDIASOURCETYPE_Remote, Alloc()));
    QelString out;
    QelStringConstructDefault(&out, Alloc());
    // Encoding still reports success, so the return value does not reveal the bad enumeration
    // value.
    ASSERT_TRUE(
        ZCAP20MediaChannelTypeEncode(&channel, "MediaChannel", nullptr, nullptr, true, &out));
    // The MediaType element is kept with no text in it, and the valid MediaSource after it is
    // written as usual.
    EXPECT_STREQ("<MediaChannel><MediaType></MediaType><MediaSource>Remote</MediaSource>"
                 "</MediaChannel>",
                 QelStringGetCStr(&out));
    QelStringDestruct(&out);
    ZCAP20MediaChannelTypeDestruct(&channel);

    // An unknown text reads as the out-of-range value, not as an error.
    Message message(Doc("<Request><RequestID>1</RequestID><Keypress><KeyExtension>Local"
                        "</KeyExtension><KeyCode>5</KeyCode></Keypress></Request>"));
    // Local is not among the KeyExtension texts, yet the document as a whole is accepted.
    ASSERT_TRUE(message);
    ZCAP20KeypressRequest* keypress = ZCAP20RequestSelectionGetKeypress(
        ZCAP20RequestMessageGetRequestSelection(ZCAP20MessageGetRequest(message.get())));
    // Code that reads an enumeration has to expect -1, because a successful parse does not promise
    // a listed value.
    EXPECT_EQ(-1, *ZCAP20KeypressRequestGetKeyExtension(keypress));
}

TEST_F(ZcapBinding, OptionalMembersFollowTheirPresence)
{
    ZCAP20ResponseMessage response;
    ASSERT_NE(nullptr,
              ZCAP20ResponseMessageConstruct(&response, 1, ZCAP20RESPONSECODETYPE_Error, Alloc()));
    // Presence is a bit mask of the optional members. The id and the response code are required
    // and passed to the constructor, so they set no bit.
    EXPECT_EQ(0u, response.presence);
    EXPECT_EQ(nullptr, ZCAP20ResponseMessageGetResponseSelection(&response));
    // NULL before the reason text is set, "" after it is set empty.
    EXPECT_EQ(nullptr, ZCAP20ResponseMessageGetReasonText(&response));
    // Being set and being non-empty are separate things: setting an empty text still marks the
    // member as present, and the getter stops returning null.
    ASSERT_NE(nullptr, ZCAP20ResponseMessageSetReasonText(&response, ""));
    EXPECT_STREQ("", ZCAP20ResponseMessageGetReasonText(&response));
    // A second value replaces the first; the bit stays.
    ASSERT_NE(nullptr, ZCAP20ResponseMessageSetReasonText(&response, "second"));
    EXPECT_STREQ("second", ZCAP20ResponseMessageGetReasonText(&response));
    // The reason text owns the bit 0x2. Two calls to the setter leave exactly that value, since
    // the bit is set and not counted up.
    EXPECT_EQ(0x2u, response.presence);
    ZCAP20ResponseMessageDestruct(&response);
}

TEST_F(ZcapBinding, SettingAnotherAlternativeReplacesTheSelection)
{
    ZCAP20KeypressRequest keypress;
    ASSERT_NE(nullptr, ZCAP20KeypressRequestConstruct(&keypress, 12, Alloc()));
    ASSERT_NE(nullptr,
              ZCAP20KeypressRequestSetKeyExtension(&keypress, ZCAP20KEYPRESSEXTENSION_Remote));
    ZCAP20RequestSelection selection;
    ASSERT_NE(nullptr, ZCAP20RequestSelectionConstructKeypress(&selection, &keypress, Alloc()));
    EXPECT_EQ(ZCAP20REQUESTSELECTION_keypress, ZCAP20RequestSelectionGetSelector(&selection));
    // Asking for an alternative that is not selected gives null, not a view of the other body's
    // memory, so the getters can be used to test which one is held.
    EXPECT_EQ(nullptr, ZCAP20RequestSelectionGetBindUser(&selection));

    ZCAP20BindUserRequest bind;
    ASSERT_NE(nullptr, ZCAP20BindUserRequestConstruct(&bind, Alloc()));
    ASSERT_NE(nullptr, ZCAP20BindUserRequestSetUsername(&bind, "user"));
    // The keypress body is destroyed first (the leak checker would see it).
    ASSERT_NE(nullptr, ZCAP20RequestSelectionSetBindUser(&selection, &bind));
    // The selector has to change together with the body, as the getters and the destructor depend
    // on the two agreeing.
    EXPECT_EQ(ZCAP20REQUESTSELECTION_bindUser, ZCAP20RequestSelectionGetSelector(&selection));
    EXPECT_EQ(nullptr, ZCAP20RequestSelectionGetKeypress(&selection));
    EXPECT_STREQ("user",
                 ZCAP20BindUserRequestGetUsername(ZCAP20RequestSelectionGetBindUser(&selection)));
    // The selection and the two requests it was given are all destructed here. Putting a request
    // into a selection does not take it over, so the caller still has to release its own.
    ZCAP20RequestSelectionDestruct(&selection);
    ZCAP20BindUserRequestDestruct(&bind);
    ZCAP20KeypressRequestDestruct(&keypress);
}

TEST_F(ZcapBinding, ListsAreBuiltFromAnArrayAndACount)
{
    ZCAP20MediaChannelType channel;
    ZCAP20MediaChannelTypeConstruct(&channel, ZCAP20MEDIATYPE_Video, ZCAP20MEDIASOURCETYPE_Local,
                                    Alloc());
    ZCAP20BitrateLimitType limit;
    ZCAP20BitrateLimitTypeConstruct(&limit, &channel, Alloc());
    ZCAP20ControllableCameraType camera;
    ZCAP20ControllableCameraTypeConstruct(&camera, "cam", Alloc());
    // The elements are struct copies made without the binding's constructor, and serve only as
    // input. Only channel itself is destructed at the end; do not destruct the elements as well.
    const ZCAP20MediaChannelType channels[] = {channel, channel};

    ZCAP20BirrateLimitSet limits;
    ZCAP20MediaControlRequest control;
    ZCAP20ControllableCameraCapabilityType cameras;
    // These lists need at least one entry, so a count of zero is refused with null even though the
    // array pointer is valid. Nothing is left to release after that, which is why limits and
    // control can be constructed again below without a destruct in between.
    EXPECT_EQ(nullptr, ZCAP20BirrateLimitSetConstruct(&limits, &limit, 0, Alloc()));
    EXPECT_EQ(nullptr, ZCAP20MediaControlRequestConstruct(
                           &control, ZCAP20MEDIACONTROLCOMMANDTYPE_Mute, channels, 0, Alloc()));
    EXPECT_EQ(nullptr,
              ZCAP20ControllableCameraCapabilityTypeConstruct(&cameras, &camera, 0, Alloc()));

    ASSERT_NE(nullptr, ZCAP20MediaControlRequestConstruct(
                           &control, ZCAP20MEDIACONTROLCOMMANDTYPE_Mute, channels, 2, Alloc()));
    EXPECT_EQ(2u, QelVector_ZCAP20MediaChannelTypeSize(
                      ZCAP20MediaControlRequestGetMediaChannel(&control)));
    // A single object passed by address serves as an array of one.
    ASSERT_NE(nullptr, ZCAP20BirrateLimitSetConstruct(&limits, &limit, 1, Alloc()));
    EXPECT_EQ(1u,
              QelVector_ZCAP20BitrateLimitTypeSize(ZCAP20BirrateLimitSetGetBitrateLimit(&limits)));
    // The cameras object is missing from this clean-up because its only construction was the
    // refused one.
    ZCAP20BirrateLimitSetDestruct(&limits);
    ZCAP20MediaControlRequestDestruct(&control);
    ZCAP20ControllableCameraTypeDestruct(&camera);
    ZCAP20BitrateLimitTypeDestruct(&limit);
    ZCAP20MediaChannelTypeDestruct(&channel);
}

TEST_F(ZcapBinding, SelectorAndEnumerationTexts)
{
    // The two families of numbers differ. Selectors start at 1, so 0 and, for the message
    // selection with its last value 4, also 5 give Unknown enum. Enumerations start at 0, where
    // the response code has Error, and a number outside the list gives ERROR!, as with -1 and 8
    // for the camera control, whose last value is 7.
    const std::pair<const char*, const char*> texts[] = {
        {"ZCAP20MESSAGESELECTION_request", ZCAP20MessageSelectionEnumsToCStr(1)},
        {"ZCAP20MESSAGESELECTION_extension", ZCAP20MessageSelectionEnumsToCStr(4)},
        {"Unknown enum", ZCAP20MessageSelectionEnumsToCStr(5)},
        {"Unknown enum", ZCAP20MessageSelectionEnumsToCStr(0)},
        {"ZCAP20REQUESTSELECTION_bindUser", ZCAP20RequestSelectionEnumsToCStr(1)},
        {"ZCAP20REQUESTSELECTION_joinToLegacy", ZCAP20RequestSelectionEnumsToCStr(10)},
        {"ZCAP20RESPONSESELECTION_endpointCapabilities", ZCAP20ResponseSelectionEnumsToCStr(7)},
        {"ZCAP20RESPONSESELECTION_serverEventNotifyResponse",
         ZCAP20ResponseSelectionEnumsToCStr(8)},
        {"ZCAP20EVENTNOTIFYREQUESTSELECTION_conferenceInfoUpdate",
         ZCAP20EventNotifyRequestSelectionEnumsToCStr(2)},
        {"ZCAP20LECTUREMODEREQUESTSELECTION_userStatusUpdate",
         ZCAP20LectureModeRequestSelectionEnumsToCStr(2)},
        {"ViscaCommand", ZCAP20CameraControlTypeToCStr(3)},
        {"PanRight", ZCAP20CameraControlTypeToCStr(7)},
        {"ERROR!", ZCAP20CameraControlTypeToCStr(8)},
        {"ERROR!", ZCAP20CameraControlTypeToCStr(-1)},
        {"Error", ZCAP20ResponseCodeTypeToCStr(0)},
        {"Unmute", ZCAP20MediaControlCommandTypeToCStr(5)},
        {"FeccEndpointUpdate", ZCAP20EventNotifyTypeToCStr(2)},
    };
    for (const auto& [expected, text] : texts)
        EXPECT_STREQ(expected, text);
    // Ties the constants to the bare numbers in the table, so that renumbering the enumeration
    // cannot go unnoticed.
    EXPECT_EQ(1, ZCAP20REQUESTSELECTION_bindUser);
    EXPECT_EQ(7, ZCAP20RESPONSESELECTION_endpointCapabilities);
}

TEST_F(ZcapBinding, AssignWithoutAttributesKeepsTheDestinationsMuteAudio)
{
    // The source has both the attribute and the member set to true. The destination plain starts
    // with the attribute set to false, and full starts without one, so each kind of assignment
    // leaves a visible trace.
    ZCAP20LectureStatusUpdateType source, plain, full;
    ZCAP20LectureStatusUpdateTypeConstruct(&source, Alloc());
    ZCAP20LectureStatusUpdateTypeSetMuteAudioAttribute(&source, true);
    ZCAP20LectureStatusUpdateTypeSetLecture(&source, true);
    ZCAP20LectureStatusUpdateTypeConstruct(&plain, Alloc());
    ZCAP20LectureStatusUpdateTypeSetMuteAudioAttribute(&plain, false);
    ZCAP20LectureStatusUpdateTypeConstruct(&full, Alloc());

    // Copies the child elements but not the attributes. Lecture becomes true in plain while
    // muteAudio stays false; had the attribute been copied too, it would now be true.
    ZCAP20LectureStatusUpdateTypeAssignNoAttrs_(&plain, &source);
    ASSERT_NE(nullptr, ZCAP20LectureStatusUpdateTypeGetMuteAudioAttribute(&plain));
    EXPECT_FALSE(*ZCAP20LectureStatusUpdateTypeGetMuteAudioAttribute(&plain));
    EXPECT_TRUE(*ZCAP20LectureStatusUpdateTypeGetLecture(&plain));

    // Confirms that the attribute is absent beforehand, so that its presence after the full
    // assignment can only come from the source.
    EXPECT_EQ(nullptr, ZCAP20LectureStatusUpdateTypeGetMuteAudioAttribute(&full));
    ZCAP20LectureStatusUpdateTypeAssign(&full, &source);
    ASSERT_NE(nullptr, ZCAP20LectureStatusUpdateTypeGetMuteAudioAttribute(&full));
    EXPECT_TRUE(*ZCAP20LectureStatusUpdateTypeGetMuteAudioAttribute(&full));
    // All three records are destructed, the source included, because assignment leaves it intact
    // and still owned by the test.
    for (auto* record : {&source, &plain, &full})
        ZCAP20LectureStatusUpdateTypeDestruct(record);
}

} // namespace
