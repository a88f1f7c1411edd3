// A nested sequence group held by a record: its elements are read into the
// group record and written in place, without a tag of their own.
#include <gtest/gtest.h>

#include <string>

#include "QelXsdGroups.h"
#include "QelXsdParser.h"
#include "XmlTestSupport.h"

using xmltest::Allocator;

namespace
{

// Encodes into a temporary QelString and copies the result out by pointer and length before that
// string is destructed, so the returned text owns its bytes. A refused encode is recorded as a
// test failure but does not stop the caller, whose own comparison then fails as well. The record
// is only read, so one record can be encoded repeatedly in different forms.
std::string EncodeRoot(const QelXsdGroupsRequest* r, bool shortNames, bool withNamespace = false)
{
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    EXPECT_TRUE(QelXsdGroupsRequestEncodeRoot(r, withNamespace, shortNames, &out));
    std::string text(QelStringGetCStr(&out), QelStringGetLength(&out));
    QelStringDestruct(&out);
    return text;
}

// Count carries a leading zero to show number reading, Tag occurs twice to fill a vector, and
// Future is an element the schema does not name. After follows the Join element, so it also shows
// that the group and the choice were closed properly.
constexpr const char kJoin[] =
    "<Request><Join><Before>b</Before><Token>t&amp;1</Token><Prefix>p</Prefix><Count>010</Count>"
    "<Tag>x</Tag><Tag>y</Tag><Future a=\"1\">z</Future></Join><After>a</After></Request>";

TEST(QelXsdGroups, GroupElementsFillTheGroupRecord)
{
    QelXsdGroupsRequest* r = QelXsdGroupsRequestCreateFromXml(kJoin, Allocator());
    ASSERT_NE(r, nullptr);
    QelXsdGroupsBody* body = QelXsdGroupsRequestGetBody(r);
    // Selector 1 means that Join is the alternative held. It is asserted first because the Join
    // getter gives a record for that alternative and the checks below read through it.
    ASSERT_EQ(QelXsdGroupsBodyGetSelector(body), 1);
    QelXsdGroupsJoin* join = QelXsdGroupsBodyGetJoin(body);
    ASSERT_NE(join, nullptr);
    EXPECT_STREQ(QelXsdGroupsJoinGetBefore(join), "b");
    QelXsdSequenceQelXsdGroupsJoin* group = QelXsdGroupsJoinGetS0(join);
    ASSERT_NE(group, nullptr);
    EXPECT_STREQ(QelXsdSequenceQelXsdGroupsJoinGetToken(group), "t&1");
    EXPECT_STREQ(QelXsdSequenceQelXsdGroupsJoinGetPrefix(group), "p");
    // A leading zero makes the number octal: 010 is 1*8 + 0 = 8. The value alone is kept, so the
    // encoder later writes 8 and not 010.
    EXPECT_EQ(*QelXsdSequenceQelXsdGroupsJoinGetCount(group), 8);
    EXPECT_EQ(QelXsdSequenceQelXsdGroupsJoinGetNote(group), nullptr); // optional, absent
    const QelVector_QelString* tags = QelXsdSequenceQelXsdGroupsJoinGetTagConst(group);
    ASSERT_NE(tags, nullptr);
    ASSERT_EQ(QelVector_QelStringSize(tags), 2u);
    EXPECT_STREQ(QelStringGetCStr(QelVector_QelStringAtConst(tags, 1)), "y");
    // The element after the group is unknown to the record: kept raw.
    ASSERT_EQ(QelVector_QelStringSize(&join->unparsed), 1u);
    EXPECT_STREQ(QelStringGetCStr(QelVector_QelStringAtConst(&join->unparsed, 0)),
                 "<Future a=\"1\">z</Future>");
    EXPECT_STREQ(QelXsdGroupsRequestGetAfter(r), "a");

    // The long form without a namespace is the reference for the rest of the test. It differs from
    // kJoin in one place, Count, which comes back as 8. Token, Prefix and Tag stand directly
    // inside Join because the group has no tag.
    const std::string encoded = EncodeRoot(r, false);
    EXPECT_EQ(
        encoded,
        "<Request><Join><Before>b</Before><Token>t&amp;1</Token><Prefix>p</Prefix><Count>8</Count>"
        "<Tag>x</Tag><Tag>y</Tag><Future a=\"1\">z</Future></Join><After>a</After></Request>");
    // Short names replace the tags of declared elements (Join becomes j, Tag becomes g), while the
    // root keeps its name. Future is stored as raw text with its tags included, so it is the same
    // in both forms.
    EXPECT_EQ(EncodeRoot(r, true), "<Request><j><b>b</b><t>t&amp;1</t><p>p</p><c>8</c><g>x</"
                                   "g><g>y</g><Future a=\"1\">z</Future></j>"
                                   "<a>a</a></Request>");
    // The flag drives both options: the first pass uses long names without a namespace, the second
    // short names with one. Whichever form was read, encoding again in the plain long form must
    // give the reference text.
    for (bool shortNames : {false, true})
    {
        const std::string text = EncodeRoot(r, shortNames, shortNames);
        QelXsdGroupsRequest* again = QelXsdGroupsRequestCreateFromXml(text.c_str(), Allocator());
        ASSERT_NE(again, nullptr) << text;
        EXPECT_EQ(EncodeRoot(again, false), encoded);
        EXPECT_EQ(xmltest::XmlLint({text}, shortNames ? "groups_s" : "groups_l"), "");
        QelXsdGroupsRequestDestroy(again);
    }
    // This record lives on the stack, so it is destructed, while r came from CreateFromXml and is
    // destroyed. Releasing both works only if the copy has storage of its own.
    QelXsdGroupsRequest copy;
    ASSERT_NE(QelXsdGroupsRequestConstructCopy(&copy, r), nullptr);
    EXPECT_EQ(EncodeRoot(&copy, true), EncodeRoot(r, true));
    QelXsdGroupsRequestDestruct(&copy);
    QelXsdGroupsRequestDestroy(r);
}

// Here Join opens directly with the group, as Before is left out, and Note ends it. The empty
// Prefix must come back as an empty element and the negative Count with its sign, so the output
// equals the input.
TEST(QelXsdGroups, GroupAsTheLastMemberAndAnotherAlternative)
{
    // The group closes with its parent element; the other alternative has none.
    const char* doc = "<Request><Join><Token>t</Token><Prefix></Prefix><Count>-3</Count><Note>n</"
                      "Note></Join></Request>";
    QelXsdGroupsRequest* r = QelXsdGroupsRequestCreateFromXml(doc, Allocator());
    ASSERT_NE(r, nullptr);
    QelXsdSequenceQelXsdGroupsJoin* group =
        QelXsdGroupsJoinGetS0(QelXsdGroupsBodyGetJoin(QelXsdGroupsRequestGetBody(r)));
    EXPECT_STREQ(QelXsdSequenceQelXsdGroupsJoinGetNote(group), "n");
    EXPECT_EQ(*QelXsdSequenceQelXsdGroupsJoinGetCount(group), -3);
    EXPECT_EQ(EncodeRoot(r, false), doc);
    // The first record has to be released here because r is reused for the second document.
    QelXsdGroupsRequestDestroy(r);

    const char* leave = "<Request><Leave>x</Leave></Request>";
    r = QelXsdGroupsRequestCreateFromXml(leave, Allocator());
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(QelXsdGroupsBodyGetLeave(QelXsdGroupsRequestGetBody(r)), "x");
    EXPECT_EQ(EncodeRoot(r, false), leave);
    QelXsdGroupsRequestDestroy(r);
}

// Join and the direct record hold the same group type, so one set of group getters serves both.
// The document uses short tags throughout and is compared with the short encoding.
TEST(QelXsdGroups, TheSameGroupInAnotherRecord)
{
    const char* doc = "<Request><d><t>1</t><p>2</p><c>3</c><g>4</g></d><l>x</l></Request>";
    QelXsdGroupsRequest* r = QelXsdGroupsRequestCreateFromXml(doc, Allocator());
    ASSERT_NE(r, nullptr);
    QelXsdGroupsStrict* direct = QelXsdGroupsRequestGetDirect(r);
    ASSERT_NE(direct, nullptr);
    EXPECT_STREQ(QelXsdSequenceQelXsdGroupsJoinGetPrefix(QelXsdGroupsStrictGetS0(direct)), "2");
    EXPECT_EQ(EncodeRoot(r, true), doc);
    QelXsdGroupsRequestDestroy(r);
}

// Builds the request from the inside out: strings into the group, the group into the join, the
// join into the request. Each step copies its argument, so the source is destructed straight
// afterwards, and the text encoded at the end proves that the copies survive.
TEST(QelXsdGroups, BuiltThroughTheApi)
{
    QelString token, prefix;
    QelStringConstructDefault(&token, Allocator());
    QelStringConstructDefault(&prefix, Allocator());
    QelStringAssignCStr(&token, "a<b");
    QelStringAssignCStr(&prefix, "9");
    QelXsdSequenceQelXsdGroupsJoin group;
    ASSERT_NE(QelXsdSequenceQelXsdGroupsJoinConstructWithString_(&group, &token, &prefix, 42,
                                                                 Allocator()),
              nullptr);
    QelStringDestruct(&token);
    QelStringDestruct(&prefix);
    QelXsdGroupsJoin join;
    ASSERT_NE(QelXsdGroupsJoinConstruct(&join, &group, Allocator()), nullptr);
    QelXsdSequenceQelXsdGroupsJoinDestruct(&group); // the record keeps its own copy
    QelXsdGroupsRequest request;
    QelXsdGroupsRequestConstructDefaultInternal_(&request, Allocator());
    EXPECT_EQ(QelXsdGroupsRequestGetBody(&request), nullptr); // the optional choice is absent
    EXPECT_EQ(QelXsdGroupsRequestGetJoin(&request), nullptr);
    // The record's own setter makes the choice present.
    ASSERT_NE(QelXsdGroupsRequestSetJoin(&request, &join), nullptr);
    ASSERT_NE(QelXsdGroupsRequestGetBody(&request), nullptr);
    QelXsdGroupsJoinDestruct(&join);
    // With the namespace asked for, the root alone gets the prefix and the xmlns declaration; its
    // children stay unprefixed. The token a<b must leave as a&lt;b and is read back below to show
    // that the escaping is undone.
    const std::string text = EncodeRoot(&request, false, true);
    EXPECT_EQ(
        text,
        "<Grp:Request "
        "xmlns:Grp=\"http://schemas.zelto.invalid/ns/QelXsdGroups.xsd\"><Join><Token>a&lt;b</Token>"
        "<Prefix>9</Prefix><Count>42</Count></Join></Grp:Request>");
    EXPECT_EQ(xmltest::XmlLint({text}, "groups_api"), "");
    QelXsdGroupsRequest* again = QelXsdGroupsRequestCreateFromXml(text.c_str(), Allocator());
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(QelXsdSequenceQelXsdGroupsJoinGetToken(QelXsdGroupsJoinGetS0(
                     QelXsdGroupsBodyGetJoin(QelXsdGroupsRequestGetBody(again)))),
                 "a<b");
    QelXsdGroupsRequestDestroy(again);
    QelXsdGroupsRequestDestruct(&request);
}

TEST(QelXsdGroups, Refusals)
{
    struct Case
    {
        const char* doc;
        // The message names the element that could not be placed, not the one that is missing.
        // With Token followed by Count, Prefix is what is lacking, yet Count is reported because
        // it is met where Prefix is still required.
        const char* message;
    };
    // Outside a choice alternative (inside one, required elements that never
    // occur are not reported) and without a wildcard to take odd elements.
    const Case cases[] = {
        // A required group element missing, one out of order, and a second
        // run of the group's elements (the group occurs once).
        {"<Request><Direct><Token>t</Token><Count>1</Count></Direct></Request>",
         "Could not find element Count in schema"},
        {"<Request><Direct><Prefix>p</Prefix><Token>t</Token><Count>1</Count></Direct></Request>",
         "Could not find element Prefix in schema"},
        {"<Request><d><t>t</t><p>p</p><c>1</c><t>u</t></d></Request>",
         "Could not find element t in schema"},
        {"<Request><Direct><Token>t</Token><Prefix>p</Prefix><Count>1</Count><Zed/></Direct></"
         "Request>",
         "Could not find element Zed in schema"},
    };
    for (const Case& c : cases)
    {
        // Piece size 0 hands over the document whole and 1 splits it as finely as possible. The
        // refusal and its message must not depend on where the input is cut.
        for (size_t piece : {size_t{0}, size_t{1}})
        {
            QelXsdParser parser;
            ASSERT_NE(QelXsdParserConstruct(&parser, QelXsdGroupsRequestGetSchema(), Allocator()),
                      nullptr);
            xmltest::PieceSource source(c.doc, piece);
            void* root = nullptr;
            // A null result does not end the parse by itself, since the parser may just need the
            // next piece. The loop stops when a root arrives or the XML parser reports that it is
            // done.
            for (;;)
            {
                root = QelXsdParserSynchronizedParse(&parser, &source.stream);
                if (root != nullptr || parser.xmlParser.state == QEL_XML_STATE_DONE)
                    break;
            }
            EXPECT_EQ(root, nullptr) << c.doc;
            if (root != nullptr)
                QelXsdGroupsRequestDestroy(static_cast<QelXsdGroupsRequest*>(root));
            // The message is held by the parser, so it has to be compared before the parser is
            // destructed.
            EXPECT_STREQ(QelStringGetCStr(QelXsdParserGetMessage(&parser)), c.message) << c.doc;
            QelXsdParserDestruct(&parser);
        }
    }
}

} // namespace
