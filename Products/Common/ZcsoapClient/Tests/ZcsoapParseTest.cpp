// Portal replies as the parser reads them: the fault detail and its
// selectors, the entity and its room mode, exact element names, the
// wildcard list, leaf conversions and attributes, and maximal records that
// come back unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "ZcsoapTestSupport.h"

using zcsoaptest::EncodeDocument;
using zcsoaptest::Text;

namespace
{

// One parse together with the allocator that served it. The allocator is declared before doc and
// the destructor body runs before members are destroyed, so the document is released while its
// allocator still exists. A null doc means the parser refused the text, and the tests read that as
// the result.
struct Parsed
{
    QelTestAllocator allocator;
    ZcsoapTestDocument* doc = nullptr;
    explicit Parsed(const std::string& text)
    {
        // The length goes in explicitly, so the parser does not have to look for a terminating
        // zero.
        doc = ZcsoapTestDocumentCreateFromXmlWithLength(text.data(), text.size(), allocator.Get());
    }
    ~Parsed()
    {
        // A refused text leaves doc null, and then there is nothing to release.
        if (doc != nullptr)
            ZcsoapTestDocumentDestroy(doc);
    }
};

// Wraps the head and then the detail in a Fault, in the order the parser takes them. The default
// head supplies the "failed" that the selector test reads back as faultstring; passing another
// head lets a test vary those members while the detail stays valid.
std::string Fault(const std::string& detail,
                  const std::string& head = "<faultcode>soap:Server</faultcode>"
                                            "<faultstring>failed</faultstring>")
{
    return "<Body><Fault>" + head + detail + "</Fault></Body>";
}

// Copies a wildcard list into standard strings so that whole lists can be compared at once. A null
// list and an empty one both come out as an empty vector, so a test that must tell them apart has
// to look at the getter's pointer itself.
std::vector<std::string> Items(const QelVector_QelString* v)
{
    std::vector<std::string> out;
    // The condition tests v again before it reads v->end, because with a null list s also starts
    // as null and only that test stops the loop.
    for (const QelString* s = v != nullptr ? v->begin : nullptr; v != nullptr && s != v->end; ++s)
        out.push_back(Text(s));
    return out;
}

TEST(ZcsoapParse, FaultDetailSelectsItsAlternativeByExactName)
{
    // Selector 0 with a successful parse means no alternative: both an empty detail and a missing
    // one give it. A name in the wrong case, an unknown name, a second alternative or an unknown
    // child of the alternative makes the whole document fail, since a detail has no wildcard list
    // to catch it.
    const struct
    {
        const char* detail;
        bool parses;
        int selector;
        // An empty ErrorMessage element gives "", which is a different result from null.
        const char* message; // nullptr: no ErrorMessage
    } cases[] = {
        {"<detail><WrongPinFault/></detail>", true, 6, nullptr},
        {"<detail><WrongPINFault><ErrorMessage>bad pin</ErrorMessage></WrongPINFault></detail>",
         true, 7, "bad pin"},
        {"<detail><ns2:RoomIsFullFault xmlns:ns2=\"urn:portal\"/></detail>", true, 11, nullptr},
        {"<detail><GeneralFault></GeneralFault></detail>", true, 3, nullptr},
        {"<detail><InvalidArgumentFault><ErrorMessage/></InvalidArgumentFault></detail>", true, 1,
         ""},
        {"<detail><PrefixNotConfiguredFault/></detail>", true, 13, nullptr},
        {"<detail></detail>", true, 0, nullptr},
        {"", true, 0, nullptr},
        {"<detail><wrongpinfault/></detail>", false, 0, nullptr},
        {"<detail><WRONGPINFAULT/></detail>", false, 0, nullptr},
        {"<detail><RoomDisabledFault/></detail>", false, 0, nullptr},
        {"<detail><GeneralFault/><WrongPinFault/></detail>", false, 0, nullptr},
        {"<detail><GeneralFault><Other/></GeneralFault></detail>", false, 0, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.detail);
        Parsed p(Fault(c.detail));
        // A fatal check, because the lines after it dereference the document in the cases that
        // should parse.
        ASSERT_EQ(p.doc != nullptr, c.parses);
        if (!c.parses)
            continue;
        ZcsoapFaultResponseParam* fault = ZcsoapTestDocumentGetFault(p.doc);
        ASSERT_NE(fault, nullptr);
        EXPECT_STREQ(ZcsoapFaultResponseParamGetFaultstring(fault), "failed");
        ZcsoapDetailParam* detail = ZcsoapFaultResponseParamGetDetail(fault);
        QelXsdChoiceZcsoapDetailParam* choice = ZcsoapDetailParamGetC0(detail);
        // The choice sits at the very start of the detail record, so both pointers hold the same
        // address.
        ASSERT_EQ(static_cast<void*>(choice), static_cast<void*>(detail));
        EXPECT_EQ(QelXsdChoiceZcsoapDetailParamGetSelector(choice), c.selector);
        // A parsed choice keeps the parse's allocator, held or not.
        EXPECT_EQ(choice->allocator, p.allocator.Get());
        // WrongPin and WrongPIN are apart.
        EXPECT_EQ(ZcsoapDetailParamGetWrongPinFault(detail) != nullptr, c.selector == 6);
        EXPECT_EQ(ZcsoapDetailParamGetWrongPINFault(detail) != nullptr, c.selector == 7);
        // With selector 0 no alternative has been built, so the value must not be read.
        if (c.selector == 0)
            continue;
        // Reading through this one member works for selector 6 or 13 just as for 1, but only as
        // long as the alternatives share one type and one place in the choice.
        const ZcsoapErrorMessageParam* value =
            &choice->value.InvalidArgumentFault; // every alternative's type
        if (c.message == nullptr)
            EXPECT_EQ(ZcsoapErrorMessageParamGetErrorMessage(value), nullptr);
        else
            EXPECT_STREQ(ZcsoapErrorMessageParamGetErrorMessage(value), c.message);
    }
}

TEST(ZcsoapParse, FaultMembersAreTakenInOrderAndNothingElse)
{
    // Either member may be missing, and a missing faultstring reads as "" and not as null. An
    // extra member, a reversed pair or a repeated faultcode refuses the document. A namespace
    // prefix on the name makes no difference.
    const struct
    {
        const char* head;
        bool parses;
        const char* faultstring;
    } cases[] = {
        {"<faultcode>c</faultcode><faultstring></faultstring>", true, ""},
        {"<faultcode>c</faultcode>", true, ""},
        {"<faultstring>only</faultstring>", true, "only"},
        {"<faultcode>c</faultcode><faultstring>s</faultstring><faultactor>a</faultactor>", false,
         nullptr},
        {"<faultstring>s</faultstring><faultcode>c</faultcode>", false, nullptr},
        {"<faultcode>a</faultcode><faultcode>b</faultcode><faultstring>s</faultstring>", false,
         nullptr},
        {"<soapenv:faultcode "
         "xmlns:soapenv=\"urn:x\">c</soapenv:faultcode><faultstring>s</faultstring>",
         true, "s"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.head);
        // The detail is the same valid one in each case, so the outcome depends on the head alone.
        // The faultactor case therefore puts its extra element between faultstring and detail.
        Parsed p(Fault("<detail><GeneralFault/></detail>", c.head));
        ASSERT_EQ(p.doc != nullptr, c.parses);
        if (c.parses)
        {
            EXPECT_STREQ(ZcsoapFaultResponseParamGetFaultstring(ZcsoapTestDocumentGetFault(p.doc)),
                         c.faultstring);
        }
    }
}

TEST(ZcsoapParse, RoomModeKeepsHasPinAndHasPINApartAndInOrder)
{
    const struct
    {
        const char* flags;
        // The getters return a pointer that is null for an absent member, so -1 keeps "not there"
        // apart from a value of false, which is 0.
        int hasPIN; // -1 absent, else the value
        int hasPin;
        std::vector<std::string> unparsed;
    } cases[] = {
        {"<hasPin>true</hasPin>", -1, 1, {}},
        {"<hasPIN>true</hasPIN>", 1, -1, {}},
        {"<hasPIN>false</hasPIN><hasPin>true</hasPin>", 0, 1, {}},
        // Out of order, hasPIN is no member any more: it lands in the wildcard list.
        {"<hasPin>true</hasPin><hasPIN>false</hasPIN>", -1, 1, {"<hasPIN>false</hasPIN>"}},
        {"<HASPIN>true</HASPIN><roomPIN>12</roomPIN>",
         -1,
         -1,
         {"<HASPIN>true</HASPIN>", "<roomPIN>12</roomPIN>"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.flags);
        // isLocked comes first in each case, so the flags under test follow a member the parser
        // has already taken.
        Parsed p(std::string("<Body><RoomMode><isLocked>false</isLocked>") + c.flags +
                 "</RoomMode></Body>");
        ASSERT_NE(p.doc, nullptr);
        ZcsoapRoomModeParam* mode = ZcsoapTestDocumentGetRoomMode(p.doc);
        const QelBool* upper = ZcsoapRoomModeParamGetHasPIN(mode);
        const QelBool* lower = ZcsoapRoomModeParamGetHasPin(mode);
        EXPECT_EQ(upper == nullptr ? -1 : *upper, c.hasPIN);
        EXPECT_EQ(lower == nullptr ? -1 : *lower, c.hasPin);
        // Items turns a null list into an empty vector, so the rows that expect {} also accept a
        // record that never made a list.
        EXPECT_EQ(Items(ZcsoapRoomModeParamGetUnparsed(mode)), c.unparsed);
        // In the last row roomPIN ends up as text in the wildcard list, and its 12 must not reach
        // this member.
        EXPECT_EQ(ZcsoapRoomModeParamGetRoomPIN(mode), nullptr);
        const std::string encoded = zcsoaptest::Encoded(
            p.allocator.Get(), [&](QelString* out)
            { return ZcsoapRoomModeParamEncode(mode, "RoomMode", "", "", false, out); });
        // Only the third row has both flags, with hasPIN 0 and hasPin 1. The encoder must write
        // hasPIN first, because in the other order the parser would move hasPIN to the wildcard
        // list when reading the text back.
        if (c.hasPIN == 0 && c.hasPin == 1)
        {
            EXPECT_NE(encoded.find("<hasPIN>false</hasPIN><hasPin>true</hasPin>"),
                      std::string::npos);
        }
    }
}

TEST(ZcsoapParse, StrayElementSendsTheRestOfTheEntityToTheWildcardList)
{
    // Only entityID stands before the stray element. EntityType and displayName have valid names,
    // but they come after it and so go to the list as well.
    Parsed p("<Body><Entity><entityID>7</entityID><stray a=\"x&amp;y\">t &lt; u</stray>"
             "<EntityType>Room</EntityType><displayName>R</displayName></Entity></Body>");
    ASSERT_NE(p.doc, nullptr);
    QelVector_ZcsoapEntityParam* list = ZcsoapTestDocumentGetEntity(p.doc);
    // The checks below read list->begin, so there must be exactly one entity before they run.
    ASSERT_EQ(list->end - list->begin, 1);
    ZcsoapEntityParam* e = list->begin;
    EXPECT_STREQ(ZcsoapEntityParamGetEntityID(e), "7");
    // The required members after the stray one keep their empty defaults.
    EXPECT_STREQ(ZcsoapEntityParamGetEntityType(e), "");
    EXPECT_STREQ(ZcsoapEntityParamGetDisplayName(e), "");
    // Each entry is the complete element as markup, with its attributes and with &amp; and &lt;
    // still escaped, in document order.
    EXPECT_EQ(Items(ZcsoapEntityParamGetUnparsed(e)),
              (std::vector<std::string>{"<stray a=\"x&amp;y\">t &lt; u</stray>",
                                        "<EntityType>Room</EntityType>",
                                        "<displayName>R</displayName>"}));
}

TEST(ZcsoapParse, LeafTextsConvertAsTheRuntimeReadsThem)
{
    // Booleans ignore case, but "1" and a leading space both give false. Numbers choose their base
    // by prefix, so 010 is 8 and 0x10 is 16; they stop at the first character that does not fit,
    // so 12abc is 12 and abc is 0. Level names must match exactly, and any other text gives -1.
    const struct
    {
        const char* member;
        const char* text;
        int expected; // boolean, number or level code; -2: absent
    } cases[] = {
        {"canCallDirect", "TRUE", 1}, {"canCallDirect", "true", 1},
        {"canCallDirect", "1", 0},    {"canCallDirect", " true", 0},
        {"count", "0x10", 16},        {"count", "010", 8},
        {"count", "12abc", 12},       {"count", "abc", 0},
        {"count", "-3", -3},          {"level", "Low", 0},
        {"level", "High", 1},         {"level", "high", -1},
        {"level", "Medium", -1},      {"level", "", -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.member) + "=" + c.text);
        const std::string leaf = std::string("<") + c.member + ">" + c.text + "</" + c.member + ">";
        // canCallDirect belongs to an entity, while count and level are members of the body and
        // follow its RoomMode, so the two kinds need different surroundings.
        const bool inEntity = strcmp(c.member, "canCallDirect") == 0;
        Parsed p(inEntity
                     ? "<Body><Entity><entityID>1</entityID>" + leaf + "</Entity></Body>"
                     : "<Body><RoomMode><isLocked>true</isLocked></RoomMode>" + leaf + "</Body>");
        ASSERT_NE(p.doc, nullptr);
        int got = -2;
        if (inEntity)
            got = *ZcsoapEntityParamGetCanCallDirect(ZcsoapTestDocumentGetEntity(p.doc)->begin);
        else if (strcmp(c.member, "count") == 0)
            got = *ZcsoapTestDocumentGetCount(p.doc);
        else
            got = *ZcsoapTestDocumentGetLevel(p.doc);
        // An unknown or empty level still has a non-null getter, because the element did occur;
        // only its code is -1.
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ZcsoapParse, UnknownLevelStaysUnknownAndIsNeverWrittenAsTheFirstValue)
{
    // Code 0 is a real value ("Low"): an unknown level must not read as it.
    QelTestAllocator allocator;
    // This document lives on the stack, so it is built and destructed in place and not created and
    // destroyed like a parsed one.
    ZcsoapTestDocument doc;
    ZcsoapTestDocumentConstructDefaultInternal_(&doc, allocator.Get());
    EXPECT_EQ(doc.level, ZCSOAPTESTLEVEL_UNKNOWN);
    EXPECT_EQ(ZcsoapTestDocumentGetLevel(&doc), nullptr);
    QelString text;
    QelStringConstructCStr(&text, "Medium", allocator.Get());
    // Starting from High shows that the conversion really overwrites the variable when the text
    // matches no level.
    ZcsoapTestLevel level = ZCSOAPTESTLEVEL_High;
    ZcsoapTestLevelConvXml2C(&level, &text);
    EXPECT_EQ(level, ZCSOAPTESTLEVEL_UNKNOWN);
    EXPECT_STREQ(ZcsoapTestLevelToCStr(level), "ERROR!");
    // High is 1, so 2 is the first code past the known values.
    EXPECT_STREQ(ZcsoapTestLevelToCStr(2), "ERROR!");
    QelStringDestruct(&text);
    // Setting even the unknown code makes the level present, so the encoder writes the element. It
    // leaves it empty, and does not write "Low" or the "ERROR!" text.
    ZcsoapTestDocumentSetLevel(&doc, level);
    EXPECT_EQ(EncodeDocument(&doc, allocator.Get()), "<Body><level></level></Body>");
    ZcsoapTestDocumentDestruct(&doc);
}

TEST(ZcsoapParse, LastOfTwoAttributesIsKeptAndWrittenBack)
{
    // The body has room for a single attribute value, so second replaces first. Its value is
    // stored unescaped.
    Parsed p("<Body xmlns=\"urn:a\" first=\"1\" second=\"two &amp; &quot;2&quot;\">"
             "<RoomMode><isLocked>true</isLocked></RoomMode></Body>");
    ASSERT_NE(p.doc, nullptr);
    EXPECT_STREQ(ZcsoapTestDocumentGetUnparsedAttrAttribute(p.doc), "two & \"2\"");
    // The value is escaped again and written under the fixed name unparsedAttr; the name second,
    // the first attribute and the xmlns declaration do not return.
    EXPECT_EQ(EncodeDocument(p.doc, p.allocator.Get()),
              "<Body unparsedAttr=\"two &amp; "
              "&quot;2&quot;\"><RoomMode><isLocked>true</isLocked></RoomMode></Body>");
    // Records without the attribute set refuse attributes.
    Parsed refused("<Body><RoomMode><isLocked kind=\"x\">true</isLocked></RoomMode></Body>");
    EXPECT_EQ(refused.doc, nullptr);
}

TEST(ZcsoapParse, OptionalMembersAreAbsentUntilTheyOccur)
{
    Parsed p("<Body><Entity><entityID>1</entityID><participantID/><EntityType>Member</EntityType>"
             "</Entity></Body>");
    ASSERT_NE(p.doc, nullptr);
    ZcsoapEntityParam* e = ZcsoapTestDocumentGetEntity(p.doc)->begin;
    // An element that occurs without text gives "", whereas the optional members below never occur
    // and stay null.
    EXPECT_STREQ(ZcsoapEntityParamGetParticipantID(e), "");
    EXPECT_EQ(ZcsoapEntityParamGetOwnerID(e), nullptr);
    EXPECT_EQ(ZcsoapEntityParamGetRoomMode(e), nullptr);
    EXPECT_EQ(ZcsoapEntityParamGetCanCallDirect(e), nullptr);
    EXPECT_EQ(ZcsoapEntityParamGetUnparsed(e), nullptr);
}

TEST(ZcsoapParse, MaximalDocumentsComeBackUnchanged)
{
    // These constants serve both to choose what the fixture builds and as the selector expected
    // from the parsed body.
    for (int body :
         {zcsoaptest::kFault, zcsoaptest::kDetail, zcsoaptest::kRoomMode, zcsoaptest::kEntities})
    {
        SCOPED_TRACE(body);
        QelTestAllocator allocator;
        ZcsoapTestDocument doc;
        ASSERT_TRUE(zcsoaptest::MaximalDocument(&doc, body, allocator.Get()));
        // Both forms are encoded from the same document, so a difference can only come from the
        // namespace handling.
        for (bool withNamespace : {false, true})
        {
            const std::string text = EncodeDocument(&doc, allocator.Get(), withNamespace);
            ASSERT_FALSE(text.empty());
            Parsed p(text);
            ASSERT_NE(p.doc, nullptr) << text;
            EXPECT_EQ(ZcsoapTestBodyGetSelector(ZcsoapTestDocumentGetC0(p.doc)), body);
            // Comparing the two texts catches a member that was lost, reordered or escaped
            // differently, without checking each getter. The parsed document is encoded with its
            // own allocator.
            EXPECT_EQ(EncodeDocument(p.doc, p.allocator.Get(), withNamespace), text);
        }
        ZcsoapTestDocumentDestruct(&doc);
    }
}

} // namespace
