// The ConfData binding and the message helpers: documents written and read
// back, sections, item lists, the participant words and the version.
#include <string>

#include "ConfDataTestSupport.h"

using namespace confdatatest;

namespace
{

// Adds nothing to the base fixture but its own suite name, so the module is initialised once for
// these tests.
class ConfDataMessage : public ConfDataTest
{
};

// Each search resumes one character after the last hit, so overlapping matches would count too.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// ---------------------------------------------------------------- binding

TEST_F(ConfDataMessage, AMessageWithNothingOptionalIsItsHeaderAndReadsBackBare)
{
    Built b(42, QELCSCONFDATAPARSERMESSAGETYPES_Sub);
    const std::string text = Encode(&b.m);
    // Comparing the whole text fixes the element order and shows that no whitespace or empty
    // optional element is written.
    EXPECT_EQ(kRoot +
                  "<Version>1.0.1.0</Version><MessageId>42</MessageId>"
                  "<MessageType>Sub</MessageType>" +
                  kRootEnd,
              text);
    Parsed p(text);
    ASSERT_NE(nullptr, p.m);
    // No presence bit may be set, or a reader would take an absent section for a received one.
    EXPECT_EQ(0u, p.m->presence);
    EXPECT_EQ(42u, QelCsConfDataMessageGetId(p.m));
    EXPECT_EQ(QELCSCONFDATAPARSERMESSAGETYPES_Sub, QelCsConfDataMessageGetType(p.m));
    EXPECT_EQ("1.0.1.0", Text(QelCsConfDataMessageGetVersion(p.m)));
}

// The list is a repeated element with no wrapper per item: Updates opens once and three Cameras
// elements follow each other directly.
TEST_F(ConfDataMessage, ThreeCamerasAreThreeElementsAndReadBackInOrder)
{
    CameraList list;
    for (const char* id : {"c1", "c2", "c3"})
        ASSERT_TRUE(QelCsConfDataMessageCameraListAdd(&list, QELCSCONFDATAPARSERITEMTYPE_Add,
                                                      Str("alt"), Str(id), Str("n"), nullptr,
                                                      nullptr, nullptr, nullptr, nullptr));
    Built b;
    ASSERT_TRUE(QelCsConfDataMessageAddCameraTable(&b.m, false, &list));
    const std::string text = Encode(&b.m);
    EXPECT_EQ(3u, Count(text, "<Cameras>"));
    EXPECT_NE(std::string::npos, text.find("<Updates><Cameras>"));
    EXPECT_NE(std::string::npos, text.find("</Cameras><Cameras>"));
    Parsed p(text);
    ASSERT_NE(nullptr, p.m);
    QelVector_QelCsConfDataParserCameraType* items = nullptr;
    ASSERT_TRUE(QelCsConfDataMessageGetCameraTable(p.m, &items));
    ASSERT_EQ(3u, QelCsConfDataMessageCameraListGetNumCameras(items));
    // Index 0 must give c1 and index 2 must give c3, so the document order survives the round
    // trip.
    for (QelSizeT i = 0; i < 3; ++i)
        EXPECT_EQ("c" + std::to_string(i + 1), Text(&items->begin[i].CameraId));
}

// An element the schema does not name is kept as raw text, attributes included, so passing a
// message on does not lose it.
TEST_F(ConfDataMessage, UnknownChildrenOfAnItemTravelOnAfterItsNamedMembers)
{
    Parsed p(Doc("<CameraTable><Full>false</Full><Updates><Cameras><InfoType>Add</InfoType>"
                 "<AltId>a</AltId><CameraId>c</CameraId><ParticipantUri>u</ParticipantUri>"
                 "<Zoom level=\"2\">x</Zoom></Cameras></Updates></CameraTable>"));
    ASSERT_NE(nullptr, p.m);
    QelVector_QelCsConfDataParserCameraType* items = nullptr;
    ASSERT_TRUE(QelCsConfDataMessageGetCameraTable(p.m, &items));
    QelVector_QelString* unparsed = QelCsConfDataParserCameraTypeGetUnparsed(items->begin);
    ASSERT_NE(nullptr, unparsed);
    ASSERT_EQ(1u, QelVector_QelStringSize(unparsed));
    EXPECT_EQ("<Zoom level=\"2\">x</Zoom>", Text(unparsed->begin));
    // ParticipantUri is the last named member given, and the kept text must stand between it and
    // the closing tag.
    EXPECT_NE(std::string::npos,
              Encode(p.m).find("<ParticipantUri>u</ParticipantUri><Zoom level=\"2\">x</Zoom>"
                               "</Cameras>"));
}

// The getters tell the two cases apart: the missing CameraName reads as NULL, while the AltId
// element without content reads as an empty string.
TEST_F(ConfDataMessage, AbsentAndEmptyStringsReadAsTheBindingSays)
{
    Parsed p(Doc("<CameraTable><Full>true</Full><Updates><Cameras><InfoType>Remove</InfoType>"
                 "<AltId></AltId><CameraId>c</CameraId></Cameras></Updates></CameraTable>"));
    ASSERT_NE(nullptr, p.m);
    QelCsConfDataParserCameraType* item = &p.m->CameraTable.Updates.Cameras.begin[0];
    EXPECT_EQ(nullptr, QelCsConfDataParserCameraTypeGetCameraName(item));
    EXPECT_STREQ("", QelCsConfDataParserCameraTypeGetAltId(item));
}

TEST_F(ConfDataMessage, EnumerationTextsAreExactAndUnknownOnesReadAsMinusOne)
{
    // The item types run from 0 to 2, so 4 has no text and yields the fixed error word instead of
    // NULL.
    EXPECT_STREQ("ERROR!", QelCsConfDataParserItemTypeToCStr(4));
    // A text that matches no value is stored as the explicit unknown -1, so
    // that a stale value never passes for the received one.
    QelCsConfDataParserItemType value = QELCSCONFDATAPARSERITEMTYPE_Change;
    // Starting from Change shows that the failed conversion overwrites the variable. The match is
    // case sensitive, so "add" is not "Add".
    QelCsConfDataParserItemTypeConvXml2C(&value, Str("add"));
    EXPECT_EQ(-1, value);
    QelCsConfDataParserItemTypeConvXml2C(&value, Str("Add"));
    EXPECT_EQ(QELCSCONFDATAPARSERITEMTYPE_Add, value);

    // A wrong case, an unknown word and an empty element all leave the message parsed with
    // InfoType -1, so it is up to the code that applies the items to deal with that value.
    for (const char* type : {"add", "Delete", ""})
    {
        SCOPED_TRACE(type);
        Parsed p(Doc(std::string("<CameraTable><Full>false</Full><Updates><Cameras><InfoType>") +
                     type +
                     "</InfoType><AltId>a</AltId><CameraId>c</CameraId></Cameras>"
                     "</Updates></CameraTable>"));
        ASSERT_NE(nullptr, p.m);
        EXPECT_EQ(-1, p.m->CameraTable.Updates.Cameras.begin[0].InfoType);
    }
}

// One string holds all four characters, and reading it back must restore it exactly, which shows
// that writer and parser agree on the escapes.
TEST_F(ConfDataMessage, SpecialCharactersAreEscapedExceptGreaterThan)
{
    CameraList list;
    ASSERT_TRUE(QelCsConfDataMessageCameraListAdd(&list, QELCSCONFDATAPARSERITEMTYPE_Add,
                                                  Str("a<b&c\"d>e"), Str("c"), nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr));
    Built b;
    ASSERT_TRUE(QelCsConfDataMessageAddCameraTable(&b.m, false, &list));
    const std::string text = Encode(&b.m);
    EXPECT_NE(std::string::npos, text.find("<AltId>a&lt;b&amp;c&quot;d>e</AltId>"));
    Parsed p(text);
    ASSERT_NE(nullptr, p.m);
    EXPECT_EQ("a<b&c\"d>e", Text(&p.m->CameraTable.Updates.Cameras.begin[0].AltId));
}

TEST_F(ConfDataMessage, RootIsPrefixedOnlyWhenAskedTo)
{
    Built b;
    // Searching backwards from position 0 can match nowhere but at the start, so a result of 0
    // means the text begins with the root.
    EXPECT_EQ(0u, Encode(&b.m).rfind(kRoot, 0));
    QelString out;
    // The root encoder takes a string that is already constructed, unlike the whole-message
    // encoder that Encode hands an unconstructed one.
    QelStringConstructDefault(&out, QelMallocAllocatorGet());
    ASSERT_TRUE(QelCsConfDataParserMessageEncodeRoot(&b.m, false, false, &out));
    // With both flags false the root has neither the prefix nor the namespace declaration.
    EXPECT_EQ(0u, Text(&out).rfind("<ConfDataMessage><Version>", 0));
    QelStringDestruct(&out);
}

// Assignment must also carry over absence. Were just the present members copied, the target would
// keep its old Active value and look as if r2 had one.
TEST_F(ConfDataMessage, AssigningARouterWithoutAnOnJoinRemovesItFromTheTarget)
{
    RouterList list;
    const QelCsConfDataParserOnJoinType active = QELCSCONFDATAPARSERONJOINTYPE_Active;
    ASSERT_TRUE(QelCsConfDataMessageRouterListAdd(&list, QELCSCONFDATAPARSERITEMTYPE_Add, Str("r1"),
                                                  &active, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(QelCsConfDataMessageRouterListAdd(&list, QELCSCONFDATAPARSERITEMTYPE_Add, Str("r2"),
                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr));
    QelCsConfDataParserRouterType* target = &list.v.begin[0];
    // Checks the starting state, without which the NULL after the assignment would prove nothing.
    ASSERT_NE(nullptr, QelCsConfDataParserRouterTypeGetVideoBlockOnJoin(target));
    QelCsConfDataParserRouterTypeAssign(target, &list.v.begin[1]);
    EXPECT_EQ(nullptr, QelCsConfDataParserRouterTypeGetVideoBlockOnJoin(target));
}

// ---------------------------------------------------------------- messages

TEST_F(ConfDataMessage, TypeOfNothingIsOtherAndOfAParsedNotifyIsNotify)
{
    // The getters accept a NULL message and give a neutral answer, so a caller may ask about a
    // message that failed to parse.
    EXPECT_EQ(QELCSCONFDATAPARSERMESSAGETYPES_Other, QelCsConfDataMessageGetType(nullptr));
    EXPECT_EQ(0u, QelCsConfDataMessageGetId(nullptr));
    EXPECT_EQ(nullptr, QelCsConfDataMessageGetVersion(nullptr));
    Parsed p(Doc(""));
    ASSERT_NE(nullptr, p.m);
    EXPECT_EQ(QELCSCONFDATAPARSERMESSAGETYPES_Notify, QelCsConfDataMessageGetType(p.m));
    // NULL text with a length and real text with length 0 are both refused, as is well-formed XML
    // with a different root element.
    EXPECT_EQ(nullptr, QelCsConfDataMessageCreateFromXml(nullptr, 4));
    EXPECT_EQ(nullptr, QelCsConfDataMessageCreateFromXml("<a/>", 0));
    EXPECT_EQ(nullptr, Parsed("<Other/>").m);
}

// Parsing does not judge the version. A receiver that cares has to call the version check itself,
// which refuses 2.7 here.
TEST_F(ConfDataMessage, AnotherVersionParsesAndReadsLikeAnyOther)
{
    const std::string text = kRoot +
                             "<Version>2.7</Version><MessageId>3</MessageId>"
                             "<MessageType>Pub</MessageType>" +
                             kRootEnd;
    Parsed p(text);
    ASSERT_NE(nullptr, p.m);
    EXPECT_EQ("2.7", Text(QelCsConfDataMessageGetVersion(p.m)));
    EXPECT_EQ(QELCSCONFDATAPARSERMESSAGETYPES_Pub, QelCsConfDataMessageGetType(p.m));
    EXPECT_FALSE(QelCsConfDataVersionCheck(QelCsConfDataMessageGetVersion(p.m)));
}

// The second add passes the opposite value, so reading true afterwards shows that the refused call
// changed nothing.
TEST_F(ConfDataMessage, SubscriptionIsAddedOnce)
{
    Built b(1, QELCSCONFDATAPARSERMESSAGETYPES_Sub);
    QelBool activate = false;
    EXPECT_FALSE(QelCsConfDataMessageSubGetActivate(&b.m, &activate));
    EXPECT_TRUE(QelCsConfDataMessageSubAddActivate(&b.m, true));
    EXPECT_FALSE(QelCsConfDataMessageSubAddActivate(&b.m, false));
    EXPECT_FALSE(QelCsConfDataMessageSubAddActivate(nullptr, false));
    ASSERT_TRUE(QelCsConfDataMessageSubGetActivate(&b.m, &activate));
    EXPECT_TRUE(activate);
    // The message is read back from its text to show that the flag is really encoded and not just
    // held in memory.
    Parsed p(Encode(&b.m));
    ASSERT_TRUE(QelCsConfDataMessageSubGetActivate(p.m, &activate));
    EXPECT_TRUE(activate);
}

// An empty full table is a meaningful message, as it tells the receiver to drop everything, so the
// section has to exist without items.
TEST_F(ConfDataMessage, ASectionIsAddedOncePerKindAndAnEmptyOneKeepsItsFullFlag)
{
    CameraList empty, one;
    ASSERT_TRUE(QelCsConfDataMessageCameraListAdd(&one, QELCSCONFDATAPARSERITEMTYPE_Add, Str("a"),
                                                  Str("c"), nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr));
    Built b;
    QelBool full = false;
    EXPECT_FALSE(QelCsConfDataMessageHasCameraTable(&b.m, &full));
    {
        // Asking for a missing table is logged, and the capture lives just for this block. The Has
        // functions are the way to ask first.
        ConfDataLog log;
        QelVector_QelCsConfDataParserCameraType* items = nullptr;
        EXPECT_FALSE(QelCsConfDataMessageGetCameraTable(&b.m, &items));
        EXPECT_TRUE(
            log.Contains("ConfDataMessageGetCameraTable failed - no camera table in message."));
        EXPECT_FALSE(QelCsConfDataMessageGetRecorderTable(&b.m, nullptr));
    }
    ASSERT_TRUE(QelCsConfDataMessageAddCameraTable(&b.m, true, &empty));
    // The refused section differs in both flag and content, so the checks below would notice if
    // any part of it had replaced the first.
    EXPECT_FALSE(QelCsConfDataMessageAddCameraTable(&b.m, false, &one));
    EXPECT_FALSE(QelCsConfDataMessageAddCameraTable(&b.m, false, nullptr));
    ASSERT_TRUE(QelCsConfDataMessageHasCameraTable(&b.m, &full));
    EXPECT_TRUE(full);
    QelVector_QelCsConfDataParserCameraType* items = nullptr;
    ASSERT_TRUE(QelCsConfDataMessageGetCameraTable(&b.m, &items));
    EXPECT_EQ(0u, QelCsConfDataMessageCameraListGetNumCameras(items));

    // The other kinds stay free, and every section travels.
    RecorderList recorders;
    ParticipantList participants;
    RouterList routers;
    EXPECT_TRUE(QelCsConfDataMessageAddRecorderTable(&b.m, false, &recorders));
    EXPECT_TRUE(QelCsConfDataMessageAddParticipantTable(&b.m, true, &participants));
    EXPECT_TRUE(QelCsConfDataMessageAddRouterTable(&b.m, false, &routers));
    Parsed p(Encode(&b.m));
    ASSERT_NE(nullptr, p.m);
    // The flags alternate true, false, true, false over the four kinds, so a section read in place
    // of its neighbour would show.
    EXPECT_TRUE(QelCsConfDataMessageHasCameraTable(p.m, &full) && full);
    EXPECT_TRUE(QelCsConfDataMessageHasRecorderTable(p.m, &full) && !full);
    EXPECT_TRUE(QelCsConfDataMessageHasParticipantTable(p.m, &full) && full);
    EXPECT_TRUE(QelCsConfDataMessageHasRouterTable(p.m, &full) && !full);
    ASSERT_TRUE(QelCsConfDataMessageGetCameraTable(p.m, &items));
    EXPECT_EQ(0u, QelCsConfDataMessageCameraListGetNumCameras(items));
}

// ---------------------------------------------------------------- item lists

TEST_F(ConfDataMessage, CameraItemsLeaveOutWhatIsNotGiven)
{
    CameraList list;
    // Both altId and the camera id are required, and a refused add must leave no half-filled item
    // in the list.
    EXPECT_FALSE(QelCsConfDataMessageCameraListAdd(&list, 2, nullptr, Str("c"), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(QelCsConfDataMessageCameraListAdd(&list, 2, Str("a"), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, list.size());
    // Name is not given, source and URI are given but empty. The checks below show three outcomes:
    // absent, written empty, and dropped although given.
    ASSERT_TRUE(QelCsConfDataMessageCameraListAdd(&list, 2, Str("a"), Str("c"), nullptr, Str("t"),
                                                  Str("Camera Visca"), Str(""), Str("Ready"),
                                                  Str("")));
    // The odd start value matches no item type, so reading Add proves that the call wrote it.
    QelCsConfDataParserItemType type = -5;
    QelString *altId, *id, *name, *kind, *control, *source, *status, *uri;
    ASSERT_TRUE(QelCsConfDataMessageCameraListGetInfo(&list, 0, &type, &altId, &id, &name, &kind,
                                                      &control, &source, &status, &uri));
    EXPECT_EQ(QELCSCONFDATAPARSERITEMTYPE_Add, type);
    EXPECT_EQ("a", Text(altId));
    EXPECT_EQ("c", Text(id));
    EXPECT_EQ(nullptr, name);
    EXPECT_EQ("t", Text(kind));
    EXPECT_EQ("Camera Visca", Text(control));
    EXPECT_EQ("", Text(source)); // an empty source is written
    EXPECT_EQ("Ready", Text(status));
    EXPECT_EQ(nullptr, uri); // an empty URI is not
    // The list holds one item, so index 1 is just past the end.
    EXPECT_FALSE(QelCsConfDataMessageCameraListGetInfo(
        &list, 1, &type, &altId, &id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // Index 0 exists, yet the call fails when there is no place to put altId.
    EXPECT_FALSE(QelCsConfDataMessageCameraListGetInfo(
        &list, 0, &type, nullptr, &id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// Order is kept on removal: taking out index 1 brings r2 from index 2 to 1, so a caller that
// removes while walking forward must not advance after a removal.
TEST_F(ConfDataMessage, RemovingAnItemMovesTheLaterOnesDown)
{
    RecorderList list;
    for (const char* id : {"r0", "r1", "r2"})
        ASSERT_TRUE(QelCsConfDataMessageRecorderListAdd(
            &list, 0, Str("a"), Str(id), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // Index 3 equals the number of items and is the first one out of range.
    EXPECT_FALSE(QelCsConfDataMessageRecorderListRemove(&list, 3));
    EXPECT_FALSE(QelCsConfDataMessageRecorderListRemove(nullptr, 0));
    ASSERT_TRUE(QelCsConfDataMessageRecorderListRemove(&list, 1));
    ASSERT_EQ(2u, QelCsConfDataMessageRecorderListGetNumRecorders(&list));
    EXPECT_EQ("r2", Text(&list.v.begin[1].RecorderId));
    EXPECT_EQ(0u, QelCsConfDataMessageRecorderListGetNumRecorders(nullptr));
}

TEST_F(ConfDataMessage, ParticipantItemsWriteTheirWordsAndReadThemBack)
{
    ParticipantList list;
    // For the first participant, 7 and 2 have no word and are written as Unknown, while 4 has the
    // word Operator that the reader does not accept. The second uses values that survive both
    // ways.
    const QelInt clientType = 7, clearance = 4, job = 2, guest = 1, owner = 1, lecturer = 1;
    const QelBool yes = true;
    // Three empty strings are given, but the endpoint id and URI are left out while the user id is
    // written as an empty element.
    ASSERT_TRUE(QelCsConfDataMessageParticipantListAdd(&list, 2, Str("p1"), Str(""), Str(""),
                                                       &clientType, &clearance, &job, &yes, nullptr,
                                                       nullptr, Str("")));
    ASSERT_TRUE(QelCsConfDataMessageParticipantListAdd(&list, 2, Str("p2"), Str("e"), nullptr,
                                                       &guest, &owner, &lecturer, nullptr, nullptr,
                                                       nullptr, Str("u")));
    EXPECT_FALSE(QelCsConfDataMessageParticipantListAdd(&list, 2, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr));
    Built b;
    ASSERT_TRUE(QelCsConfDataMessageAddParticipantTable(&b.m, false, &list));
    const std::string text = Encode(&b.m);
    EXPECT_NE(std::string::npos,
              text.find("<AltId>p1</AltId><UserId></UserId><ClientType>Unknown</ClientType>"
                        "<Clearance>Operator</Clearance><Job>Unknown</Job>"
                        "<VideoBlocked>true</VideoBlocked></Participants>"));
    Parsed p(text);
    QelVector_QelCsConfDataParserParticipantType* items = nullptr;
    ASSERT_TRUE(QelCsConfDataMessageGetParticipantTable(p.m, &items));
    QelCsConfDataParserItemType type;
    QelString *altId, *endpointId, *userId, *uri;
    const QelInt *ct, *cl, *jb;
    QelBool *video, *audio, *share;
    ASSERT_TRUE(QelCsConfDataMessageParticipantListGetInfo(items, 0, &type, &altId, &endpointId,
                                                           &userId, &ct, &cl, &jb, &video, &audio,
                                                           &share, &uri));
    EXPECT_EQ(nullptr, endpointId);
    EXPECT_EQ("", Text(userId));
    // The numbers come back as pointers to shared constants, so the address is compared, and the
    // caller has nothing to free.
    EXPECT_EQ(&QelCsConfDataMessageClientTypeNone, ct);
    EXPECT_EQ(&QelCsConfDataMessageClearanceeNone, cl); // "Operator" reads as None
    EXPECT_EQ(&QelCsConfDataMessageJobNone, jb);
    ASSERT_NE(nullptr, video);
    EXPECT_TRUE(*video);
    EXPECT_EQ(nullptr, audio);
    EXPECT_EQ(nullptr, uri);
    // The three blocking outputs may be NULL when the caller does not want them.
    ASSERT_TRUE(QelCsConfDataMessageParticipantListGetInfo(items, 1, &type, &altId, &endpointId,
                                                           &userId, &ct, &cl, &jb, nullptr, nullptr,
                                                           nullptr, &uri));
    EXPECT_EQ("e", Text(endpointId));
    EXPECT_EQ(nullptr, userId);
    EXPECT_EQ(1, *ct);
    EXPECT_EQ(&QelCsConfDataMessageClearanceOwner, cl);
    EXPECT_EQ(&QelCsConfDataMessageJobLecturer, jb);
    EXPECT_EQ("u", Text(uri));
    // The clearance output, in contrast, may not be NULL, although the same index has just been
    // read successfully.
    EXPECT_FALSE(QelCsConfDataMessageParticipantListGetInfo(items, 1, &type, &altId, &endpointId,
                                                            &userId, &ct, nullptr, &jb, nullptr,
                                                            nullptr, nullptr, &uri));
}

TEST_F(ConfDataMessage, RouterItemsCarryTheirOnJoinPairs)
{
    RouterList list;
    const QelCsConfDataParserOnJoinType dc = 0, cleared = 2;
    // This lies below the 32-bit minimum of -2147483648, so a narrowing anywhere on the way would
    // change it.
    const QelInt64 age = -9000000000LL;
    // Three pairs are uneven or full on purpose: the first has a state but no age, the second an
    // age but no state, the fifth both.
    ASSERT_TRUE(QelCsConfDataMessageRouterListAdd(&list, 1, Str("r"), &cleared, nullptr, nullptr,
                                                  &age, nullptr, nullptr, nullptr, nullptr, &dc,
                                                  &age));
    Built b;
    ASSERT_TRUE(QelCsConfDataMessageAddRouterTable(&b.m, false, &list));
    Parsed p(Encode(&b.m));
    QelVector_QelCsConfDataParserRouterType* items = nullptr;
    ASSERT_TRUE(QelCsConfDataMessageGetRouterTable(p.m, &items));
    QelCsConfDataParserItemType type;
    QelString* id;
    QelCsConfDataParserOnJoinType* ind[5];
    QelInt64* ages[5];
    ASSERT_TRUE(QelCsConfDataMessageRouterListGetInfo(items, 0, &type, &id, &ind[0], &ages[0],
                                                      &ind[1], &ages[1], &ind[2], &ages[2], &ind[3],
                                                      &ages[3], &ind[4], &ages[4]));
    EXPECT_EQ(QELCSCONFDATAPARSERITEMTYPE_Change, type);
    EXPECT_EQ("r", Text(id));
    ASSERT_NE(nullptr, ind[0]);
    EXPECT_EQ(cleared, *ind[0]);
    EXPECT_EQ(0, *ages[0]); // a NULL age is written as 0
    // The second pair was given an age alone and disappears entirely, since an age without its
    // state is not written.
    for (int i : {1, 2, 3})
        EXPECT_TRUE(ind[i] == nullptr && ages[i] == nullptr) << i;
    // The state here is 0, which must still arrive as a present value and not be mistaken for an
    // absent one.
    ASSERT_NE(nullptr, ind[4]);
    EXPECT_EQ(dc, *ind[4]);
    EXPECT_EQ(age, *ages[4]);
}

// ---------------------------------------------------------------- words and version

TEST_F(ConfDataMessage, ParticipantWordsAndTheirNumbers)
{
    // A row goes from number to word and back. readBack differs from number where the word is not
    // one the reader knows, as with 4, "Operator", 0.
    struct Case
    {
        const char* (*str)(QelInt);
        const QelInt* (*ptr)(const QelString*);
        QelInt number;
        const char* word;
        QelInt readBack;
    };
    const Case cases[] = {
        {QelCsConfDataMessageClientTypeStr, QelCsConfDataMessageClientTypePtr, 0, "None", 0},
        {QelCsConfDataMessageClientTypeStr, QelCsConfDataMessageClientTypePtr, 2, "Recorder", 2},
        {QelCsConfDataMessageClientTypeStr, QelCsConfDataMessageClientTypePtr, 4, "Control", 4},
        {QelCsConfDataMessageClientTypeStr, QelCsConfDataMessageClientTypePtr, 7, "Unknown", 0},
        {QelCsConfDataMessageClientTypeStr, QelCsConfDataMessageClientTypePtr, -1, "Unknown", 0},
        {QelCsConfDataMessageClearanceStr, QelCsConfDataMessageClearancePtr, 3, "Moderator", 3},
        {QelCsConfDataMessageClearanceStr, QelCsConfDataMessageClearancePtr, 4, "Operator", 0},
        {QelCsConfDataMessageClearanceStr, QelCsConfDataMessageClearancePtr, 5, "Unknown", 0},
        {QelCsConfDataMessageJobStr, QelCsConfDataMessageJobPtr, 1, "Lecturer", 1},
        {QelCsConfDataMessageJobStr, QelCsConfDataMessageJobPtr, 2, "Unknown", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.word);
        EXPECT_STREQ(c.word, c.str(c.number));
        EXPECT_EQ(c.readBack, *c.ptr(Str(c.word)));
    }
    // Matching is case sensitive, and an unknown word or NULL falls back to the None constant, so
    // the result can be dereferenced without a check.
    EXPECT_EQ(&QelCsConfDataMessageClientTypeNone, QelCsConfDataMessageClientTypePtr(Str("guest")));
    EXPECT_EQ(&QelCsConfDataMessageJobNone, QelCsConfDataMessageJobPtr(nullptr));
}

TEST_F(ConfDataMessage, VersionTextsToNumbers)
{
    struct Case
    {
        const char* text;
        bool ok;
        QelUint n[4];
    };
    // Parsing stops at an empty part, so "1..5" gives 1 and zeros and the 5 is lost. Trailing
    // non-digits in a part are skipped, a fifth part is ignored, and a text with no leading number
    // fails.
    const Case cases[] = {
        {"1.0.1.0", true, {1, 0, 1, 0}},   {"2", true, {2, 0, 0, 0}},
        {"1..5", true, {1, 0, 0, 0}},      {"3.4.", true, {3, 4, 0, 0}},
        {"1.2.3.4.5", true, {1, 2, 3, 4}}, {"12x.7", true, {12, 7, 0, 0}},
        {".1", false, {0, 0, 0, 0}},       {"", false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // The nines show that all four outputs are written each time: missing parts become 0, and
        // so does everything on failure.
        QelUint n[4] = {9, 9, 9, 9};
        EXPECT_EQ(c.ok, QelCsConfDataVersionStrToNums(Str(c.text), &n[0], &n[1], &n[2], &n[3]));
        EXPECT_EQ(std::vector<QelUint>(c.n, c.n + 4), std::vector<QelUint>(n, n + 4));
    }
    EXPECT_FALSE(QelCsConfDataVersionStrToNums(nullptr, nullptr, nullptr, nullptr, nullptr));
    QelUint third = 0;
    // Each output may be NULL, so a caller can fetch a single part.
    QelCsConfDataGetVersionNums(nullptr, nullptr, &third, nullptr);
    EXPECT_EQ(1u, third);
    EXPECT_STREQ("1.0.1.0", QelCsConfDataGetVersion());
    EXPECT_EQ("1.0.1.0", Text(QelCsConfDataGetVersionStr()));
    for (const char* text : {"1.0.7.3", "1.0"})
        EXPECT_TRUE(QelCsConfDataVersionCheck(Str(text))) << text;
    for (const char* text : {"1.1.0.0", "", "0.0"})
        EXPECT_FALSE(QelCsConfDataVersionCheck(Str(text))) << text;
    EXPECT_FALSE(QelCsConfDataVersionCheck(nullptr));
}

// Stands outside the fixture, whose own initialisation would add to the count this test is about.
TEST(ConfDataModule, NestedInitialisationsOnlyCount)
{
    ASSERT_TRUE(QelCsConfDataInitialize());
    ASSERT_TRUE(QelCsConfDataInitialize());
    const QelLogCategory log = QelCsConfDataGetLog();
    EXPECT_EQ(log, QelLogGetCategoryByName("QelCsConfData"));
    QelCsConfDataUninitialize();
    // One of two initialisations is still open, so the version string must remain usable. The last
    // call below balances the count.
    EXPECT_EQ("1.0.1.0", Text(QelCsConfDataGetVersionStr()));
    QelCsConfDataUninitialize();
}

} // namespace
