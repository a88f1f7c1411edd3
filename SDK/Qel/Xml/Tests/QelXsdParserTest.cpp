// The binding runtime on generated schemas: matching, errors, leaf
// conversions, extension, choices, wildcards, limits and root delivery.
#include "QelXsdParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelPacket.h"
#include "QelXsdDeep.h"
#include "QelXsdSample.h"
#include "XmlTestSupport.h"

using xmltest::Allocator;
using xmltest::PieceSource;

namespace
{

// Copies by length, so the result stays usable after the QelString or the parser that holds it is
// gone.
std::string Str(const QelString* s)
{
    return std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

// Parses with a parser of the schema; returns the root (or NULL) and the message.
void* Parse(const QelXsdSchema* schema, const std::string& text, std::string* message = nullptr,
            size_t piece = 0)
{
    auto* parser = new QelXsdParser;
    EXPECT_NE(QelXsdParserConstruct(parser, schema, Allocator()), nullptr);
    PieceSource source(text, piece);
    void* root = nullptr;
    // Each call may stop for lack of input, so a null root alone is no verdict. The loop ends with
    // a root or with the XML parser in its final state, after which a null root means failure.
    for (;;)
    {
        root = QelXsdParserSynchronizedParse(parser, &source.stream);
        if (root != nullptr || parser->xmlParser.state == QEL_XML_STATE_DONE)
            break;
    }
    // Passing a message pointer tells the helper that the caller checks the outcome. Without one,
    // a missing root is recorded as a failure here, together with the parser's message and the
    // document.
    if (message != nullptr)
        *message = Str(QelXsdParserGetMessage(parser));
    else if (root == nullptr)
        ADD_FAILURE() << "parse failed: " << Str(QelXsdParserGetMessage(parser)) << "\n" << text;
    // The message has been copied by now, and the root outlives the parser. The caller owns the
    // root and must release it with the destroy function of its type.
    QelXsdParserDestruct(parser);
    delete parser;
    return root;
}

// Encodes without a namespace and copies the text out before the temporary is destructed. Encoding
// failures are recorded but do not end the test.
std::string EncodeSample(const QelXsdSampleCommands* c, bool shortNames)
{
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    EXPECT_TRUE(QelXsdSampleCommandsEncodeRoot(c, false, shortNames, &out));
    std::string text = Str(&out);
    QelStringDestruct(&out);
    return text;
}

// The four commands each fill the choice with a different alternative: a note, two counts, a label
// and unknown elements. The second uses the short tags cmd and c, so both tag forms are mixed in
// one document.
constexpr const char kCommands[] =
    "<commands version=\"1\" atomic=\"GUEST\"><from>sip:me</from>"
    "<command isFocus=\"true\" "
    "z=\"1\"><dialogId><local>L1</local></dialogId><auth>A</auth><note>hi</note></command>"
    "<cmd><dialogId><local>L2</local><remote>R2</remote></dialogId><c>1</c><c>2</c></cmd>"
    "<command><dialogId><local>L3</local></dialogId><label lang=\"en\" kind=\"PORTAL\">x &lt; "
    "y</label></command>"
    "<command><dialogId><local>L4</local></dialogId><foo>raw</foo><bar/></command>"
    "</commands>";

// A command extends a header, and dialogId belongs to that base. Four commands in a row show that
// the position inside the base starts afresh for every element, not just for the first.
TEST(QelXsdParser, RepeatedDerivedElementsReadTheirBaseEveryTime)
{
    auto* c = static_cast<QelXsdSampleCommands*>(Parse(QelXsdSampleCommandsGetSchema(), kCommands));
    ASSERT_NE(c, nullptr);
    const QelVector_QelXsdSampleCommand* cmds = QelXsdSampleCommandsGetCommandConst(c);
    ASSERT_NE(cmds, nullptr);
    ASSERT_EQ(QelVector_QelXsdSampleCommandSize(cmds), 4u);
    const char* locals[] = {"L1", "L2", "L3", "L4"};
    for (size_t i = 0; i < 4; ++i)
    {
        // The getters used below take a non-const record, while the vector was fetched through its
        // const accessor. Casting is allowed because the parsed tree itself is not const.
        auto* cmd = const_cast<QelXsdSampleCommand*>(QelVector_QelXsdSampleCommandAtConst(cmds, i));
        QelXsdSampleHeader* header = QelXsdSampleCommandGetBase_(cmd);
        EXPECT_STREQ(QelXsdSampleDialogIdGetLocal(QelXsdSampleHeaderGetDialogId(header)), locals[i])
            << i;
    }
    auto* first = const_cast<QelXsdSampleCommand*>(QelVector_QelXsdSampleCommandAtConst(cmds, 0));
    auto* second = const_cast<QelXsdSampleCommand*>(QelVector_QelXsdSampleCommandAtConst(cmds, 1));
    auto* third = const_cast<QelXsdSampleCommand*>(QelVector_QelXsdSampleCommandAtConst(cmds, 2));
    auto* fourth = const_cast<QelXsdSampleCommand*>(QelVector_QelXsdSampleCommandAtConst(cmds, 3));
    ASSERT_NE(QelXsdSampleCommandGetIsFocusAttribute(first), nullptr);
    EXPECT_TRUE(*QelXsdSampleCommandGetIsFocusAttribute(first));
    // An absent optional attribute gives a null pointer, which is different from a present
    // attribute that is false.
    EXPECT_EQ(QelXsdSampleCommandGetIsFocusAttribute(second), nullptr);
    // The attribute z is not declared for the command, so its value lands in the slot for unknown
    // attributes.
    EXPECT_STREQ(QelXsdSampleCommandGetUnparsedAttrAttribute(first), "1");
    EXPECT_STREQ(QelXsdSampleHeaderGetAuthinfo(QelXsdSampleCommandGetBase_(first)), "A");
    EXPECT_STREQ(QelXsdSampleCommandGetNote(first), "hi");
    EXPECT_STREQ(QelXsdSampleDialogIdGetRemote(
                     QelXsdSampleHeaderGetDialogId(QelXsdSampleCommandGetBase_(second))),
                 "R2");
    ASSERT_NE(QelXsdSampleCommandGetCounts(second), nullptr);
    EXPECT_EQ(QelVector_QelUintSize(QelXsdSampleCommandGetCounts(second)), 2u);
    // Repeated counts are one alternative holding a vector, so the second count does not violate
    // the rule that a choice takes a single alternative.
    EXPECT_EQ(QelXsdSampleBodyGetSelector(QelXsdSampleCommandGetBody(second)),
              QELXSDSAMPLEBODY_counts);
    QelXsdSampleLabel* label = QelXsdSampleCommandGetLabel(third);
    ASSERT_NE(label, nullptr);
    EXPECT_STREQ(QelXsdSampleLabelGetBase_(label), "x < y");
    EXPECT_STREQ(QelXsdSampleLabelGetLangAttribute(label), "en");
    // The first enumeration value is a real value, read as 0.
    ASSERT_NE(QelXsdSampleLabelGetKindAttribute(label), nullptr);
    EXPECT_EQ(*QelXsdSampleLabelGetKindAttribute(label), QELXSDSAMPLELOGINTYPE_PORTAL);
    ASSERT_NE(QelXsdSampleCommandGetUnparsed(fourth), nullptr);
    // foo and bar are separate items, each with its own tags; no common element wraps them.
    EXPECT_EQ(QelVector_QelStringSize(QelXsdSampleCommandGetUnparsed(fourth)), 2u);
    EXPECT_EQ(*QelXsdSampleCommandsGetAtomicAttribute(c), QELXSDSAMPLELOGINTYPE_GUEST);

    // Round trip through both tag forms.
    const std::string longText = EncodeSample(c, false);
    const std::string shortText = EncodeSample(c, true);
    EXPECT_NE(longText.find("<note>hi</note>"), std::string::npos);
    EXPECT_NE(shortText.find("<n>hi</n>"), std::string::npos);
    // Only the value of z was kept, so it is written under the slot's own name, unparsedAttr.
    // Reading that name back fills the same slot, which keeps the round trips below stable.
    EXPECT_NE(shortText.find("<cmd isFocus=\"true\" unparsedAttr=\"1\"><dialogId>"),
              std::string::npos)
        << shortText;
    EXPECT_NE(longText.find("<foo>raw</foo><bar></bar>"), std::string::npos);
    QelXsdSampleCommandsDestroy(c);
    // Whichever form is read, both encodings must match the first ones, so nothing may drift from
    // one pass to the next.
    for (const std::string& doc : {longText, shortText})
    {
        auto* again =
            static_cast<QelXsdSampleCommands*>(Parse(QelXsdSampleCommandsGetSchema(), doc));
        ASSERT_NE(again, nullptr) << doc;
        EXPECT_EQ(EncodeSample(again, false), longText);
        EXPECT_EQ(EncodeSample(again, true), shortText);
        QelXsdSampleCommandsDestroy(again);
    }
}

// Gives each leaf type one unusual but accepted text and checks the value, then the normalised
// output: TRUE is written as true, and the hexadecimal 0x10 as 16.
TEST(QelXsdParser, LeafValues)
{
    const std::string doc =
        "<commands "
        "version=\"010\"><from></from><login>ROOM</login><flag>TRUE</flag><blob>YWJj</blob>"
        "<big>18446744073709551615</big><small>0x10</small>"
        "<command><dialogId><local/></dialogId><counts>-1</counts><counts>010</"
        "counts><counts>12abc</counts>"
        "<counts>abc</counts></command></commands>";
    auto* c = static_cast<QelXsdSampleCommands*>(Parse(QelXsdSampleCommandsGetSchema(), doc));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(*QelXsdSampleCommandsGetVersionAttribute(c), 8); // leading 0: octal
    EXPECT_STREQ(QelXsdSampleCommandsGetFrom(c), "");
    EXPECT_EQ(*QelXsdSampleCommandsGetLogin(c), QELXSDSAMPLELOGINTYPE_ROOM);
    EXPECT_TRUE(*QelXsdSampleCommandsGetFlag(c));
    ASSERT_NE(QelXsdSampleCommandsGetBlob(c), nullptr);
    // Four base64 characters without padding stand for three bytes. The string below is built with
    // that length, so the buffer needs no terminating zero.
    EXPECT_EQ(QelDataBufferGetLength(QelXsdSampleCommandsGetBlob(c)), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(
                              QelDataBufferGetDataConst(QelXsdSampleCommandsGetBlob(c))),
                          3),
              "abc");
    // This is 2 to the power of 64 minus 1, the largest unsigned 64-bit value. Passing through a
    // signed or a narrower type would lose it.
    EXPECT_EQ(*QelXsdSampleCommandsGetBig(c), 18446744073709551615ull);
    EXPECT_EQ(*QelXsdSampleCommandsGetSmall(c), 16);
    auto* cmd = QelVector_QelXsdSampleCommandAt(QelXsdSampleCommandsGetCommand(c), 0);
    const QelVector_QelUint* counts = QelXsdSampleCommandGetCounts(cmd);
    ASSERT_NE(counts, nullptr);
    ASSERT_EQ(QelVector_QelUintSize(counts), 4u);
    EXPECT_EQ(*QelVector_QelUintAtConst(counts, 0), 4294967295u); // -1 into unsigned
    EXPECT_EQ(*QelVector_QelUintAtConst(counts, 1), 8u);
    // Reading stops at the first character that is no digit, so 12abc gives 12. The next item has
    // no digits at all and gives 0. Neither makes the document fail.
    EXPECT_EQ(*QelVector_QelUintAtConst(counts, 2), 12u);
    EXPECT_EQ(*QelVector_QelUintAtConst(counts, 3), 0u);
    const std::string text = EncodeSample(c, false);
    EXPECT_NE(
        text.find(
            "<flag>true</flag><blob>YWJj</blob><big>18446744073709551615</big><small>16</small>"),
        std::string::npos)
        << text;
    QelXsdSampleCommandsDestroy(c);

    // 64-bit types read decimal only.
    QelString t;
    QelStringConstructCStr(&t, "010", Allocator());
    QelInt64 i64 = 0;
    QelInt64ConvXml2C(&i64, &t);
    // The same text 010 is ten for the 64-bit type and eight for the 16-bit one below, so the
    // width of a type decides how a leading zero is read.
    EXPECT_EQ(i64, 10);
    QelUint16 u16 = 0;
    QelUint16ConvXml2C(&u16, &t);
    EXPECT_EQ(u16, 8);
    QelStringAssignCStr(&t, "70000");
    QelUint16ConvXml2C(&u16, &t);
    // A value that is too large is cut to its low 16 bits, not refused or clamped: 70000 - 65536 =
    // 4464.
    EXPECT_EQ(u16, 70000 & 0xFFFF);
    QelStringDestruct(&t);
}

TEST(QelXsdParser, Errors)
{
    // A refused document and the exact message it must leave. Where order is the problem, the
    // message names the element that came too late: in flag followed by login, the position has
    // already passed login.
    struct Case
    {
        std::string doc;
        const char* message;
    };
    const Case cases[] = {
        {"<other/>", "Could not find element other in schema"},
        // Out of order: command before from.
        {"<commands "
         "version=\"1\"><command><dialogId><local/></dialogId><note/></command><from/></commands>",
         "Could not find element command in schema"},
        {"<commands version=\"1\"><from/><flag/><login/></commands>",
         "Could not find element login in schema"},
        // A missing required attribute is refused at the end of its start tag.
        {"<commands><from/></commands>", "Semantic error"},
        // Unknown attribute without a wildcard attribute slot; a prefixed
        // name is another name (only xmlns declarations are passed over).
        {"<commands version=\"1\" bogus=\"2\"><from/></commands>",
         "Attribute \"bogus\" NOT FOUND."},
        {"<commands version=\"1\" xmlns:p=\"urn:p\" p:version=\"2\"><from/></commands>",
         "Attribute \"p:version\" NOT FOUND."},
        // A second root element.
        {"<commands version=\"1\"><from/></commands><commands version=\"1\"/>",
         "Could not find element commands in schema"},
        // A choice takes one alternative.
        {"<commands "
         "version=\"1\"><from/><command><dialogId><local/></dialogId><note/><note/></command></"
         "commands>",
         "Could not find element note in schema"},
        {"<commands version=\"1\"><from/></commands", "XML: Missing end-tag(s)"},
        // An unknown child of a type without a wildcard is refused, never
        // taken by the wildcard of an enclosing element (that would end the
        // open parent early).
        {"<commands "
         "version=\"1\"><from/><command><dialogId><local/></dialogId><note/><zzz/></command></"
         "commands>",
         "Could not find element zzz in schema"},
        {"<commands version=\"1\"><from><x/></from></commands>",
         "Could not find element x in schema"},
    };
    for (const Case& c : cases)
    {
        // Passing the message makes Parse accept a missing root, which is the wanted result in
        // this loop.
        std::string message;
        void* root = Parse(QelXsdSampleCommandsGetSchema(), c.doc, &message);
        EXPECT_EQ(root, nullptr) << c.doc;
        EXPECT_EQ(message, c.message) << c.doc;
    }
    // The convenience function reports failure with null alone, without a message. Empty text, a
    // document cut off before its end tag, null text and a null allocator all end this way, and
    // there is nothing to destroy.
    EXPECT_EQ(QelXsdSampleCommandsCreateFromXml("", Allocator()), nullptr);
    EXPECT_EQ(QelXsdSampleCommandsCreateFromXml("<commands version=\"1\"><from/>", Allocator()),
              nullptr);
    EXPECT_EQ(QelXsdSampleCommandsCreateFromXml(nullptr, Allocator()), nullptr);
    EXPECT_EQ(QelXsdSampleCommandsCreateFromXml("<commands version=\"1\"/>", nullptr), nullptr);
}

TEST(QelXsdParser, UnknownElementsGoToTheWildcardOnlyPastOptionalParts)
{
    // The sequence ends with `unparsed`: an unknown element after `command`
    // is kept, and so is every later element, known ones included.
    auto* c = static_cast<QelXsdSampleCommands*>(Parse(
        QelXsdSampleCommandsGetSchema(),
        "<commands version=\"1\"><from/><command><dialogId><local/></dialogId><note/></command>"
        "<x q='\"&amp;'>1<y/>2]]&gt;]]]&gt;]&#93;&gt;</x><from>again</from></commands>"));
    ASSERT_NE(c, nullptr);
    const QelVector_QelString* raw = QelXsdSampleCommandsGetUnparsedConst(c);
    ASSERT_NE(raw, nullptr);
    // The two items are x and the later from. The element y is inside x and stays part of its
    // text. Although from is declared, the position has moved on to the wildcard and does not go
    // back.
    ASSERT_EQ(QelVector_QelStringSize(raw), 2u);
    // Every "]]>" stays escaped, also where it came in two pieces of text.
    EXPECT_EQ(Str(QelVector_QelStringAtConst(raw, 0)),
              "<x q=\"&quot;&amp;\">1<y></y>2]]&gt;]]]&gt;]]&gt;</x>");
    EXPECT_EQ(Str(QelVector_QelStringAtConst(raw, 1)), "<from>again</from>");
    QelXsdSampleCommandsDestroy(c);
    // A required part between the position and the wildcard: refused.
    std::string message;
    // A command is still required after from, so the wildcard cannot be reached yet and x is
    // refused instead of kept.
    EXPECT_EQ(Parse(QelXsdSampleCommandsGetSchema(),
                    "<commands version=\"1\"><from/><x/></commands>", &message),
              nullptr);
    EXPECT_EQ(message, "Could not find element x in schema");
}

TEST(QelXsdParser, ContextPoolExhaustionFailsTheDocument)
{
    // Builds the given number of nested n elements around one v element, so the depth is the only
    // thing that differs between the two documents.
    auto nest = [](int depth)
    {
        std::string doc;
        for (int i = 0; i < depth; ++i)
            doc += "<n>";
        doc += "<v>leaf</v>";
        for (int i = 0; i < depth; ++i)
            doc += "</n>";
        return doc;
    };
    void* ok = Parse(QelXsdDeepL0GetSchema(), nest(40));
    ASSERT_NE(ok, nullptr);
    QelXsdDeepL0Destroy(static_cast<QelXsdDeepL0*>(ok));
    std::string message;
    // Sixty levels overrun a limit of 100 while forty fit, so a nesting level costs more than one
    // context on average. The limit must fail the document with a message, not cut the tree short.
    EXPECT_EQ(Parse(QelXsdDeepL0GetSchema(), nest(60), &message), nullptr);
    EXPECT_EQ(message, "Schema context depth 100 exceeded");
}

// Collects the from text of each delivered root. The callback is a static function, so the
// instance arrives through the data pointer and has to outlive its registration with the parser.
struct Delivered
{
    std::vector<std::string> froms;
    static bool OnRoot(QelXsdParser*, void* root, void* data)
    {
        // Copies the text into a string of its own, so the list does not refer to the root after
        // the callback returns.
        static_cast<Delivered*>(data)->froms.push_back(
            QelXsdSampleCommandsGetFrom(static_cast<QelXsdSampleCommands*>(root)));
        return true;
    }
};

TEST(QelXsdParser, RootCallbackDeliversEachRootOfAStream)
{
    Delivered delivered;
    auto* parser = new QelXsdParser;
    ASSERT_NE(QelXsdParserConstruct(parser, QelXsdSampleCommandsGetSchema(), Allocator()), nullptr);
    // Has to be registered before the first parse. With a callback, roots that follow each other
    // are delivered one by one, whereas the parser in the error test, which has none, refuses a
    // second root.
    QelXsdParserRegisterRootCallback(parser, Delivered::OnRoot, &delivered);
    const std::string stream = "<commands version=\"1\"><from>a</from></commands>\n<commands "
                               "version=\"1\"><from>b</from></commands>";
    // In pieces, as a stream connection feeds it.
    PieceSource source(stream, 5);
    source.complete = false;
    // Pieces of five bytes cut through tags and names. Each call must succeed even when it
    // completes no root, because running out of input is not an error.
    while (!source.Done())
        ASSERT_TRUE(QelXsdParserParse(parser, &source.stream));
    EXPECT_EQ(delivered.froms, (std::vector<std::string>{"a", "b"}));
    // After an error the next parse starts a fresh document.
    PieceSource bad("<nope/>", 0);
    // The same parser object is used on after this failure, without being constructed again, so
    // the error must not leave a position or state behind that spoils the next document.
    EXPECT_FALSE(QelXsdParserParse(parser, &bad.stream));
    PieceSource good("<commands version=\"1\"><from>c</from></commands>", 0);
    EXPECT_TRUE(QelXsdParserParse(parser, &good.stream));
    EXPECT_EQ(delivered.froms.back(), "c");
    QelXsdParserDestruct(parser);
    delete parser;
}

// The document is parsed once whole and once in the smallest pieces, which splits tags, attribute
// values and the &lt; entity. The two trees are compared through their encoded text.
TEST(QelXsdParser, PiecesEqualWhole)
{
    std::string whole, split;
    void* a = Parse(QelXsdSampleCommandsGetSchema(), kCommands, nullptr, 0);
    void* b = Parse(QelXsdSampleCommandsGetSchema(), kCommands, nullptr, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(EncodeSample(static_cast<QelXsdSampleCommands*>(a), false),
              EncodeSample(static_cast<QelXsdSampleCommands*>(b), false));
    QelXsdSampleCommandsDestroy(static_cast<QelXsdSampleCommands*>(a));
    QelXsdSampleCommandsDestroy(static_cast<QelXsdSampleCommands*>(b));
}

// Follows one choice through its life: constructed with a note, switched to a label, copied and
// destructed. The selector must match the held alternative at every stage, since the getters of
// the others return null.
TEST(QelXsdParser, ChoiceOperations)
{
    QelXsdSampleBody body;
    QelXsdSampleBodyConstructNote(&body, "n1", Allocator());
    EXPECT_EQ(QelXsdSampleBodyGetSelector(&body), 1);
    EXPECT_STREQ(QelXsdSampleBodyGetNote(&body), "n1");
    EXPECT_EQ(QelXsdSampleBodyGetLabel(&body), nullptr);
    QelXsdSampleLabel label;
    QelXsdSampleLabelConstruct(&label, "text", Allocator());
    // Setting another alternative replaces the one held: the selector goes from 1 to 3 and the
    // note is gone. The label is copied, so the local one can be destructed right away.
    ASSERT_NE(QelXsdSampleBodySetLabel(&body, &label), nullptr);
    QelXsdSampleLabelDestruct(&label);
    EXPECT_EQ(QelXsdSampleBodyGetSelector(&body), 3);
    EXPECT_EQ(QelXsdSampleBodyGetNote(&body), nullptr);
    // The allocator must survive the switch, as the choice needs it for whatever it stores next.
    EXPECT_EQ(body.allocator, Allocator());
    QelXsdSampleBody copy;
    ASSERT_NE(QelXsdSampleBodyConstructCopy(&copy, &body), nullptr);
    EXPECT_STREQ(QelXsdSampleLabelGetBase_(QelXsdSampleBodyGetLabel(&copy)), "text");
    QelXsdSampleBodyDestruct(&body);
    // Destructing resets the selector to 0, the state in which no alternative is held.
    EXPECT_EQ(QelXsdSampleBodyGetSelector(&body), 0);
    QelXsdSampleBodyDestruct(&copy);
    // The names cover the alternatives up to 4, the last one. Both 0, which means none, and 5, one
    // past the end, give the fallback text.
    EXPECT_STREQ(QelXsdSampleBodyEnumsToCStr(4), "QELXSDSAMPLEBODY_unparsed");
    EXPECT_STREQ(QelXsdSampleBodyEnumsToCStr(0), "Unknown enum");
    EXPECT_STREQ(QelXsdSampleBodyEnumsToCStr(5), "Unknown enum");
}

} // namespace
