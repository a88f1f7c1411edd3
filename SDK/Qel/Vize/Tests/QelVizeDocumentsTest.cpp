// The commands and replies documents: what is written, what is read, and
// the record operations the stack builds them with.
#include <gtest/gtest.h>

#include <string>

#include "QelVizeTestFixture.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

using vizetest::Encode;
using xmltest::Allocator;

namespace
{

class QelVizeDocuments : public vizetest::Fixture
{
};

using vizetest::Commands;
using vizetest::Replies;

// Returns a pointer into the document, valid only while commands lives. Nothing is checked here,
// so the caller asserts that doc is not null and passes an index the document has.
QelVizeCommand* At(const Commands& commands, size_t i)
{
    return &commands.doc->command.begin[i];
}
// The argument's type picks the encoder. With Encode's defaults the text comes out in compact form
// with no namespace on the root, the same form OneCommand produces.
std::string Write(const Commands& commands)
{
    return Encode(QelVizeCommandsEncodeRoot, commands.doc);
}
std::string Write(const Replies& replies)
{
    return Encode(QelVizeRepliesEncodeRoot, replies.doc);
}

// A commands document around one command body written in compact form.
std::string OneCommand(const std::string& body)
{
    // Spelled exactly as the encoder writes it, so one string can serve both as input and as the
    // expected output of Write. Version 5 passes the version check, and 3 is the dialog's local
    // id.
    return "<commands version=\"5\"><from>U</from><command><dialogId><local>3</local></dialogId>" +
           body + "</command></commands>";
}

TEST_F(QelVizeDocuments, JoinIsWrittenExactly)
{
    QelProtocolDialogId dialog;
    ASSERT_NE(nullptr, QelProtocolDialogIdConstruct(&dialog, 3, Allocator()));
    QelVizeConferenceJoin join;
    ASSERT_NE(nullptr, QelVizeConferenceJoinConstruct(&join, "C", Allocator()));
    QelVizeCommandBody body;
    ASSERT_NE(nullptr, QelVizeCommandBodyConstructConferenceJoin(&body, &join, Allocator()));
    QelVizeCommand command;
    // The message is built from the inside out: the join goes into a body, the body and the dialog
    // id into a command, and an array of one command into the document with version 5.
    ASSERT_NE(nullptr, QelVizeCommandConstruct(&command, &dialog, &body, Allocator()));
    QelVizeCommands commands;
    ASSERT_NE(nullptr, QelVizeCommandsConstruct(&commands, "U", &command, 1, 5, Allocator()));

    EXPECT_EQ("<commands version=\"5\"><from>U</from><command><dialogId><local>3</local></dialogId>"
              "<cJoin><c>C</c></cJoin></command></commands>",
              Encode(QelVizeCommandsEncodeRoot, &commands));
    // The long form and the namespaced root.
    EXPECT_EQ(
        "<QelVize:commands xmlns:QelVize=\"" QELVIZE_NAMESPACE "\" version=\"5\"><from>U</from>"
        "<command><dialogId><local>3</local></dialogId><conferenceJoin><conference>C</conference>"
        "</conferenceJoin></command></QelVize:commands>",
        Encode(QelVizeCommandsEncodeRoot, &commands, false, true));
    EXPECT_TRUE(QelVizeCommandsCheckVersion(&commands));
    EXPECT_EQ(5u, QelVizeCommandsGetVersionNumber());
    EXPECT_EQ(5u, QelVizeRepliesGetVersionNumber());

    // Each record is destructed separately, outermost first: constructing an outer record did not
    // take over the inner one, so each still has to be released.
    QelVizeCommandsDestruct(&commands);
    QelVizeCommandDestruct(&command);
    QelVizeCommandBodyDestruct(&body);
    QelVizeConferenceJoinDestruct(&join);
    QelProtocolDialogIdDestruct(&dialog);
}

TEST_F(QelVizeDocuments, LongShortAndMixedTagsReadEqual)
{
    for (const char* rich : {vizetest::kRichCommands, vizetest::kRichReplies})
    {
        // Roots lists commands at 0 and replies at 1. Comparing pointers is enough because rich is
        // a copy of one of the two constants in the loop.
        const vizetest::Root& root = vizetest::Roots()[rich == vizetest::kRichCommands ? 0 : 1];
        std::string longForm, shortForm, again;
        // Three chained passes, sample to long, long to short and short to long again; any value
        // lost on the way through compact tags would show as a difference between the first and
        // last long text.
        ASSERT_TRUE(vizetest::Round(root, rich, false, Allocator(), &longForm)) << rich;
        ASSERT_TRUE(vizetest::Round(root, longForm, true, Allocator(), &shortForm));
        ASSERT_TRUE(vizetest::Round(root, shortForm, false, Allocator(), &again));
        EXPECT_EQ(longForm, again);
        // Without this, a writer that ignored the short flag would satisfy the equality above.
        EXPECT_NE(longForm, shortForm);
        EXPECT_EQ("", xmltest::XmlLint({longForm, shortForm}, root.name));
    }
    // Both forms in one document.
    Commands mixed(
        "<commands version=\"5\"><from>U</from><command><dialogId><local>1</local>"
        "</dialogId><conferenceShow><sid>7</sid><state>off</state><p><ws><width>4</width>"
        "<h>3</h></ws></p></conferenceShow></command><command><dialogId><local>2</local>"
        "</dialogId><sub><rsrc>r</rsrc><package>p</package><dur>9</dur></sub></command>"
        "</commands>");
    ASSERT_NE(nullptr, mixed.doc);
    QelVizeConferenceShow* show = QelVizeCommandGetConferenceShow(At(mixed, 0));
    ASSERT_NE(nullptr, show);
    EXPECT_EQ(7u, *QelVizeConferenceShowGetSourceId(show));
    EXPECT_EQ(QELVIZESTREAMSTATE_off, *QelVizeConferenceShowGetState(show));
    EXPECT_EQ(3, QelVizeConferenceShowGetParams(show)->windowSize.height);
    EXPECT_EQ(9u, *QelVizeSubscribeGetDuration(QelVizeCommandGetSubscribe(At(mixed, 1))));
}

TEST_F(QelVizeDocuments, CompactTagsWhereTheDocumentHasThem)
{
    Commands rich(vizetest::kRichCommands);
    ASSERT_NE(nullptr, rich.doc);
    const std::string text = Write(rich);
    // Elements without a short tag keep their long one.
    for (const char* kept : {"<from>", "<command ", "<command>", "<dialogId>", "<local>",
                             "<remote>", "<state>auto</state>"})
        EXPECT_NE(std::string::npos, text.find(kept)) << kept;
    // "params" is "p" under cShow and "par" under gen.
    EXPECT_NE(std::string::npos, text.find("<sid>7</sid><state>auto</state><p><ws>"));
    EXPECT_NE(std::string::npos,
              text.find("<gen id=\"0\" state=\"on\"><par><bw>500</bw></par></gen>"));
    EXPECT_NE(std::string::npos, text.find("<app></app>"));

    Replies replies(vizetest::kRichReplies);
    ASSERT_NE(nullptr, replies.doc);
    // The short tag depends on the parent: a duration directly in the reply keeps its long tag,
    // while the one inside subAck becomes dur.
    EXPECT_NE(std::string::npos,
              Write(replies).find(
                  "<errorInfo>none</errorInfo><duration>60</duration><subAck><dur>60</dur>"));

    // An empty selected-media request.
    Commands empty(OneCommand("<cShowSel></cShowSel>"));
    ASSERT_NE(nullptr, empty.doc);
    // An alternative that is selected but has no content must still be written as a tag pair,
    // since dropping it would lose which command was asked for.
    EXPECT_EQ(OneCommand("<cShowSel></cShowSel>"), Write(empty));
}

TEST_F(QelVizeDocuments, UndeclaredContentIsKeptAndWrittenBack)
{
    Commands rich(vizetest::kRichCommands);
    ASSERT_NE(nullptr, rich.doc);
    // A body the schema does not know is the "unparsed" alternative.
    QelVizeCommand* future = At(rich, 11);
    // Selectors count from 1 and 0 means nothing is selected; 12 is the last command body, the one
    // that takes elements with an unknown tag.
    EXPECT_EQ(12, QelVizeCommandBodyGetSelector(QelVizeCommandGetCommandBody(future)));
    EXPECT_STREQ("<futureCommand k=\"v\"><a>1</a></futureCommand>",
                 QelVizeCommandGetUnparsed(future));
    EXPECT_NE(
        std::string::npos,
        Write(rich).find("<futureCommand k=\"v\"><a>1</a></futureCommand></command></commands>"));
    // A child the schema does not place, re-escaped.
    QelVizeConferenceJoin* join = QelVizeCommandGetConferenceJoin(At(rich, 0));
    ASSERT_NE(nullptr, QelVizeConferenceJoinGetUnparsedConst(join));
    // The element is stored as markup, not as decoded text, so the ampersand and the less-than
    // sign keep their escapes and the string can be written out again as it stands.
    EXPECT_EQ("<extra a=\"1&amp;\">t&lt;</extra>", vizetest::Text(&join->unparsed.begin[0]));
    EXPECT_STREQ("1", QelVizeConferenceJoinGetUnparsedAttrAttribute(join));
    EXPECT_STREQ("a", QelVizeCommandsGetUnparsedAttrAttribute(rich.doc));

    // The last undeclared attribute wins, under the one name.
    Commands twice(OneCommand("<cJoin a=\"1\" b=\"2\"><c>C</c></cJoin>"));
    ASSERT_NE(nullptr, twice.doc);
    EXPECT_STREQ("2", QelVizeConferenceJoinGetUnparsedAttrAttribute(
                          QelVizeCommandGetConferenceJoin(At(twice, 0))));
    // Only the value survives: a is overwritten by b, and b's own name is replaced by
    // unparsedAttr, so such a document does not round-trip letter for letter.
    EXPECT_EQ(OneCommand("<cJoin unparsedAttr=\"2\"><c>C</c></cJoin>"), Write(twice));
}

TEST_F(QelVizeDocuments, DocumentsThatDoNotParse)
{
    struct Case
    {
        const char* what;
        std::string text;
    };
    // Most rows put an undeclared attribute on an element that, unlike cJoin, does not accept one.
    // The rest leave out a required attribute (version, result, the state of gen) or end before
    // the closing tags. In each case the whole document is refused and no partial record comes
    // back.
    const Case cases[] = {
        {"attribute on c", OneCommand("<cJoin><c a=\"1\">C</c></cJoin>")},
        {"attribute on sid", OneCommand("<cShow><sid a=\"1\">7</sid><state>on</state></cShow>")},
        {"attribute on dialogId",
         "<commands version=\"5\"><from>U</from><command><dialogId a=\"1\">"
         "<local>3</local></dialogId><cAcc></cAcc></command></commands>"},
        {"attribute on local",
         "<commands version=\"5\"><from>U</from><command><dialogId><local a=\"1\">3"
         "</local></dialogId><cAcc></cAcc></command></commands>"},
        {"attribute on remote",
         "<commands version=\"5\"><from>U</from><command><dialogId><local>3</local>"
         "<remote a=\"1\">4</remote></dialogId><cAcc></cAcc></command></commands>"},
        {"attribute on w",
         OneCommand("<cShow><sid>7</sid><state>on</state><p><ws><w a=\"1\">4</w><h>3</h>"
                    "</ws></p></cShow>")},
        {"attribute on h",
         OneCommand("<cShow><sid>7</sid><state>on</state><p><ws><w>4</w><h a=\"1\">3</h>"
                    "</ws></p></cShow>")},
        {"no version",
         "<commands><from>U</from><command><dialogId><local>3</local></dialogId><cAcc></cAcc>"
         "</command></commands>"},
        {"no result",
         "<replies version=\"5\"><from>U</from><reply><dialogId><local>3</local></dialogId>"
         "</reply></replies>"},
        {"generation without state",
         OneCommand("<cShowSel><vid><gen id=\"1\"></gen></vid></cShowSel>")},
        {"not closed", OneCommand("<cJoin><c>C</c>")},
    };
    for (const Case& c : cases)
    {
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test; it picks the parser that expects that root.
        const bool replies = c.text.rfind("<replies", 0) == 0;
        if (replies)
            EXPECT_EQ(nullptr, Replies(c.text).doc) << c.what;
        else
            EXPECT_EQ(nullptr, Commands(c.text).doc) << c.what;
    }
    EXPECT_EQ(nullptr, QelVizeCommandsCreateFromXml(nullptr, Allocator()));
    EXPECT_EQ(nullptr, QelVizeRepliesCreateFromXml("<replies/>", nullptr));
}

TEST_F(QelVizeDocuments, VersionsAtomicAndEnumerations)
{
    Commands old(
        "<commands version=\"4\"><from>U</from><command><dialogId><local>3</local></dialogId>"
        "<cAcc></cAcc></command></commands>");
    ASSERT_NE(nullptr, old.doc);
    // Reading and version checking are separate steps: version 4 parses into a full record, and it
    // is for the caller to ask whether the version fits. A null document counts as a mismatch.
    EXPECT_FALSE(QelVizeCommandsCheckVersion(old.doc));
    EXPECT_FALSE(QelVizeCommandsCheckVersion(nullptr));
    // Absent "atomic" stays absent and is not written; any number is kept.
    EXPECT_EQ(nullptr, QelVizeCommandsGetAtomicAttribute(old.doc));
    EXPECT_EQ(std::string::npos, Write(old).find("atomic"));
    Commands atomic(
        "<commands atomic=\"9\" version=\"5\"><from>U</from><command><dialogId><local>3</local>"
        "</dialogId><cAcc></cAcc></command></commands>");
    ASSERT_NE(nullptr, atomic.doc);
    EXPECT_EQ(9u, *QelVizeCommandsGetAtomicAttribute(atomic.doc));
    EXPECT_EQ(0u, Write(atomic).find("<commands atomic=\"9\" version=\"5\">"));

    // An enumeration text that matches none is unknown (-1), also in an attribute.
    Commands unknown(OneCommand("<cShow><sid>7</sid><state>On</state></cShow>"));
    ASSERT_NE(nullptr, unknown.doc);
    // The match is case-sensitive, so "On" is not "on". Unlike a missing required attribute, an
    // unmatched value does not refuse the document.
    EXPECT_EQ(-1, *QelVizeConferenceShowGetState(QelVizeCommandGetConferenceShow(At(unknown, 0))));
    Commands policy(OneCommand("<cShowSel><vid policy=\"show self\"></vid></cShowSel>"));
    ASSERT_NE(nullptr, policy.doc);
    QelVizeDynamicVideo* video = QelVizeConferenceShowSelectedGetVideo(
        QelVizeCommandGetConferenceShowSelected(At(policy, 0)));
    EXPECT_EQ(-1, *QelVizeDynamicVideoGetPolicyAttribute(video));

    // The variable goes from on to auto to -1, so both a match and a failed match overwrite what
    // was there before.
    QelVizeStreamState state = QELVIZESTREAMSTATE_on;
    QelString text;
    QelStringConstructCStr(&text, "auto", Allocator());
    QelVizeStreamStateConvXml2C(&state, &text);
    EXPECT_EQ(QELVIZESTREAMSTATE_auto, state);
    QelStringAssignCStr(&text, "On");
    QelVizeStreamStateConvXml2C(&state, &text);
    EXPECT_EQ(-1, state);
    QelStringDestruct(&text);
    // Two fallback texts are in use: "ERROR!" for values of schema enumerations and "Unknown enum"
    // for selectors. For command bodies 0 and 13 sit just outside the valid 1 to 12.
    EXPECT_STREQ("ERROR!", QelVizeStreamStateToCStr(3));
    EXPECT_STREQ("Show Self If No Other", QelVizeSelfViewPolicyToCStr(2));
    EXPECT_STREQ("Unknown enum", QelVizeCommandBodyEnumsToCStr(0));
    EXPECT_STREQ("Unknown enum", QelVizeCommandBodyEnumsToCStr(13));
    EXPECT_STREQ("QELCMCPCOMMANDBODY_unparsed", QelVizeCommandBodyEnumsToCStr(12));
    EXPECT_STREQ("QELCMCPCOMMANDBODY_conferenceShowSelected", QelVizeCommandBodyEnumsToCStr(5));
    EXPECT_STREQ("QELCMCPREPLYBODY_subscribeAck", QelVizeReplyBodyEnumsToCStr(1));
    EXPECT_STREQ("QELCMCPREPLIESCONTENT_versionMismatch", QelVizeRepliesContentEnumsToCStr(2));
}

TEST_F(QelVizeDocuments, RepliesWithoutAnswers)
{
    // An empty reply vector and an unselected content both write "from" only.
    QelVizeRepliesContent content;
    QelVizeRepliesContentConstructDefaultInternal_(&content, Allocator());
    QelVizeReplies replies;
    ASSERT_NE(nullptr, QelVizeRepliesConstruct(&replies, "S", &content, 5, Allocator()));
    EXPECT_EQ("<replies version=\"5\"><from>S</from></replies>",
              Encode(QelVizeRepliesEncodeRoot, &replies));
    QelVector_QelVizeReply none;
    QelVector_QelVizeReplyConstructDefault(&none, Allocator());
    ASSERT_NE(nullptr, QelVizeRepliesContentSetReply(&replies.content, &none));
    // Selector 1 with an empty vector writes the same text as no selection at all; the selector
    // tells the two states apart, the document text does not.
    EXPECT_EQ(1, QelVizeRepliesContentGetSelector(&replies.content));
    EXPECT_EQ("<replies version=\"5\"><from>S</from></replies>",
              Encode(QelVizeRepliesEncodeRoot, &replies));
    QelVector_QelVizeReplyDestruct(&none);
    QelVizeRepliesDestruct(&replies);
    QelVizeRepliesContentDestruct(&content);

    Replies mismatch(
        "<replies version=\"5\"><from>S</from><verMis id=\"a\" currentVersion=\"5\" o=\"1\"/>"
        "</replies>");
    ASSERT_NE(nullptr, mismatch.doc);
    QelProtocolVersionMismatch* m = QelVizeRepliesContentGetVersionMismatch(&mismatch.doc->content);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(5u, *QelProtocolVersionMismatchGetCurrentVersionAttribute(m));
    EXPECT_EQ("<replies version=\"5\"><from>S</from><verMis id=\"a\" currentVersion=\"5\" "
              "unparsedAttr=\"1\">"
              "</verMis></replies>",
              Write(mismatch));

    Replies rich(vizetest::kRichReplies);
    ASSERT_NE(nullptr, rich.doc);
    QelVector_QelVizeReply* all = QelVizeRepliesContentGetReply(&rich.doc->content);
    ASSERT_EQ(2u, QelVector_QelVizeReplySize(all));
    QelVizeReply* second = &all->begin[1];
    EXPECT_EQ(481u, *QelVizeReplyGetResultAttribute(second));
    EXPECT_EQ(nullptr, QelVizeReplyGetIsFocusAttribute(second));
    EXPECT_EQ(2, QelVizeReplyBodyGetSelector(QelVizeReplyGetReplyBody(second)));
    EXPECT_EQ(nullptr, QelVizeReplyGetDuration(second));
    // An absent isFocus and a false one are different: the second reply gives a null pointer, the
    // first a pointer to false, so callers must test the pointer before reading the value.
    EXPECT_FALSE(*QelVizeReplyGetIsFocusAttribute(&all->begin[0]));
}

TEST_F(QelVizeDocuments, RecordOperations)
{
    QelString resource;
    QelStringConstructCStr(&resource, "r", Allocator());
    QelVizeSubscribe subscribe;
    // A subscription needs at least one resource, so a count of 0 is refused. The same storage is
    // then constructed again with no destruct between, so a refused construct must hold nothing.
    EXPECT_EQ(nullptr,
              QelVizeSubscribeConstruct(&subscribe, &resource, 0, "mesh", 60, Allocator()));
    ASSERT_NE(nullptr,
              QelVizeSubscribeConstruct(&subscribe, &resource, 1, "mesh", 60, Allocator()));
    EXPECT_EQ(1u, QelVector_QelStringSize(QelVizeSubscribeGetResource(&subscribe)));
    EXPECT_EQ(nullptr, QelVizeSubscribeGetUnparsed(&subscribe));
    QelVizeSubscribeDestruct(&subscribe);
    QelStringDestruct(&resource);

    QelVizeConferenceJoin join, other;
    // An empty conference is accepted: the member is required, so its getter returns text, while
    // the optional mesh id reads as null until it is set.
    ASSERT_NE(nullptr, QelVizeConferenceJoinConstruct(&join, "", Allocator()));
    EXPECT_STREQ("", QelVizeConferenceJoinGetConference(&join));
    EXPECT_EQ(nullptr, QelVizeConferenceJoinGetMeshId(&join));
    QelVizeConferenceJoinSetMeshId(&join, "m1");
    QelVizeConferenceJoinSetMeshId(&join, "m2");
    EXPECT_STREQ("m2", QelVizeConferenceJoinGetMeshId(&join));
    // Assigning from a record without the member drops it.
    ASSERT_NE(nullptr, QelVizeConferenceJoinConstruct(&other, "C", Allocator()));
    ASSERT_NE(nullptr, QelVizeConferenceJoinAssign(&join, &other));
    EXPECT_EQ(nullptr, QelVizeConferenceJoinGetMeshId(&join));
    EXPECT_STREQ("C", QelVizeConferenceJoinGetConference(&join));

    // Selecting another body.
    QelProtocolDialogId dialog;
    QelProtocolDialogIdConstruct(&dialog, 1, Allocator());
    QelVizeCommandBody body;
    ASSERT_NE(nullptr, QelVizeCommandBodyConstructConferenceJoin(&body, &join, Allocator()));
    QelVizeCommand command;
    ASSERT_NE(nullptr, QelVizeCommandConstruct(&command, &dialog, &body, Allocator()));
    EXPECT_EQ(nullptr, QelVizeCommandGetNotify(&command));
    QelVizeNotify notify;
    ASSERT_NE(nullptr,
              QelVizeNotifyConstruct(&notify, "r", "mesh", "<content/>", "e", Allocator()));
    // Selecting notify drops the join: a body holds one alternative at a time, so its getter
    // changes to null just as notify's starts to answer.
    ASSERT_NE(nullptr, QelVizeCommandSetNotify(&command, &notify));
    EXPECT_NE(nullptr, QelVizeCommandGetNotify(&command));
    EXPECT_EQ(nullptr, QelVizeCommandGetConferenceJoin(&command));
    EXPECT_EQ(nullptr, QelVizeCommandGetUnparsed(&command));
    EXPECT_EQ(nullptr, QelVizeCommandGetNotify(nullptr));
    EXPECT_EQ(nullptr, QelVizeCommandSetNotify(nullptr, &notify));

    // A body whose copy fails leaves nothing selected.
    QelTestAllocator failing;
    QelVizeCommandBody refused;
    QelVizeCommandBodyConstructDefaultInternal_(&refused, failing.Get());
    // Something is selected before memory runs out, so that the check for selector 0 below shows
    // the old alternative being dropped rather than a body that was empty from the start.
    ASSERT_NE(nullptr, QelVizeCommandBodySetUnparsed(&refused, "<x/>"));
    QelVizeNotify heavy;
    // Must be built before FailAlways, since the record needs memory of its own; from then on it
    // is the copy into the body that fails.
    ASSERT_NE(nullptr,
              QelVizeNotifyConstruct(&heavy, "r", "mesh", "<content/>", "e", failing.Get()));
    failing.FailAlways();
    // The failed set does not bring the old value back: the body ends with selector 0, so a caller
    // that gets null has lost the earlier alternative as well.
    EXPECT_EQ(nullptr, QelVizeCommandBodySetNotify(&refused, &heavy));
    EXPECT_EQ(0, QelVizeCommandBodyGetSelector(&refused));
    EXPECT_EQ(nullptr, QelVizeCommandBodySetUnparsed(&refused, "<y/>"));
    EXPECT_EQ(0, QelVizeCommandBodyGetSelector(&refused));
    QelVizeCommandBodyDestruct(&refused);
    QelVizeNotifyDestruct(&heavy);
    // Counted after both destructs, as the body and heavy drew on this allocator; 0 shows that the
    // failed copies left no blocks behind.
    EXPECT_EQ(0u, failing.LiveBlocks());

    QelVizeNotifyDestruct(&notify);
    QelVizeCommandDestruct(&command);
    QelVizeCommandBodyDestruct(&body);
    QelProtocolDialogIdDestruct(&dialog);
    QelVizeConferenceJoinDestruct(&other);
    QelVizeConferenceJoinDestruct(&join);
}

} // namespace
