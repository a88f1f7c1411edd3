// The commands and replies documents: what is written, what is read, the
// version rule, and the texts of the result codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelRavuInit.h"
#include "QelRavuResultCode.h"
#include "QelRavuTestSupport.h"

using ravutest::Encode;
using xmltest::Allocator;

namespace
{

// Puts one start and one stop of the module around each test, so the nesting count is balanced
// when the next one begins. The result code test at the end is a plain TEST, as it only looks up
// literals.
class QelRavuDocuments : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelRavuInitialize()); }
    void TearDown() override { QelRavuUninitialize(); }
};

// Owns a parsed document.
template <class T, void (*Destroy)(T*)> struct Parsed
{
    // Null when the text did not parse, which some tests expect, so check it before reaching into
    // the document.
    T* doc;
    explicit Parsed(T* d) : doc(d) {}
    // Runs after a failed parse as well, so Destroy is also called with null.
    ~Parsed() { Destroy(doc); }
    // A copy would destroy the same document twice. ParseCommands and ParseReplies can still
    // return by value, because C++17 builds a returned temporary directly in the caller's
    // variable.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};
using Commands = Parsed<QelRavuCommands, QelRavuCommandsDestroy>;
using Replies = Parsed<QelRavuReplies, QelRavuRepliesDestroy>;

// The parser gets pointer and length and does not depend on a terminator. A text that is refused
// gives a holder with a null doc, not a failed test; the caller decides what that means.
Commands ParseCommands(const std::string& text)
{
    return Commands(QelRavuCommandsCreateFromXmlWithLength(text.data(), text.size(), Allocator()));
}
Replies ParseReplies(const std::string& text)
{
    return Replies(QelRavuRepliesCreateFromXmlWithLength(text.data(), text.size(), Allocator()));
}

// Makes no checks: the document must have parsed and i must be below its number of commands. The
// pointer belongs to the document and dies with the holder.
QelRavuCommand* At(const Commands& commands, size_t i)
{
    return &commands.doc->command.begin[i];
}

// A commands document around one command body.
std::string OneCommand(const std::string& body, const std::string& version = " version=\"1\"")
{
    // The version goes in as raw attribute text with its leading space. An empty string therefore
    // drops the attribute, and " atomic=..." in front of it adds another one.
    return "<commands" + version + "><from>U</from><command><dialogId><local>3</local></dialogId>" +
           body + "</command></commands>";
}

// Builds a commands and a replies document through the construct calls alone and compares the
// output with literal text, so a change in tag names, element order or attribute form shows up
// here.
TEST_F(QelRavuDocuments, TheTwoExampleMessagesAreWrittenByteForByte)
{
    QelProtocolDialogId dialog;
    ASSERT_NE(nullptr, QelProtocolDialogIdConstruct(&dialog, 7, Allocator()));
    // The remote id is optional and set apart from construction; a dialog id with only a local
    // part writes no remote element.
    QelProtocolDialogIdSetRemote(&dialog, 9);

    // A command accepting a session.
    QelRavuSessionAccept accept;
    ASSERT_NE(nullptr, QelRavuSessionAcceptConstruct(&accept, Allocator()));
    QelRavuSessionAcceptSetEndpointId(&accept, "EP-1");
    QelRavuCommandBody body;
    ASSERT_NE(nullptr, QelRavuCommandBodyConstructSessionAccept(&body, &accept, Allocator()));
    QelRavuCommand command;
    ASSERT_NE(nullptr, QelRavuCommandConstruct(&command, &dialog, &body, Allocator()));
    QelRavuCommands commands;
    ASSERT_NE(nullptr, QelRavuCommandsConstruct(&commands, "ravu:a@h;transport=TCP", &command, 1,
                                                QelRavuCommandsGetVersionNumber(), Allocator()));
    // Encode writes short tags and no namespace unless told otherwise; its third argument selects
    // the short tags and its fourth the namespace.
    EXPECT_EQ("<commands version=\"1\"><from>ravu:a@h;transport=TCP</from><command><dialogId>"
              "<local>7</local><remote>9</remote></dialogId><sAcc><epId>EP-1</epId></sAcc>"
              "</command></commands>",
              Encode(QelRavuCommandsEncodeRoot, &commands));
    // With short tags off, only names that have a short form change: sAcc becomes sessionAccept
    // and epId becomes endpointId, while from, command and dialogId stay as they are.
    EXPECT_EQ("<commands version=\"1\"><from>ravu:a@h;transport=TCP</from><command><dialogId>"
              "<local>7</local><remote>9</remote></dialogId><sessionAccept><endpointId>EP-1"
              "</endpointId></sessionAccept></command></commands>",
              Encode(QelRavuCommandsEncodeRoot, &commands, false));
    // The namespace puts a prefix on the root element only and declares it there; the children
    // stay without one.
    EXPECT_EQ("<QelRavu:commands xmlns:QelRavu=\"" QELRAVU_NAMESPACE "\" version=\"1\">"
              "<from>ravu:a@h;transport=TCP</from><command><dialogId><local>7</local>"
              "<remote>9</remote></dialogId><sAcc><epId>EP-1</epId></sAcc></command>"
              "</QelRavu:commands>",
              Encode(QelRavuCommandsEncodeRoot, &commands, true, true));

    // A reply accepting a subscription.
    QelRavuSubscribeAck ack;
    ASSERT_NE(nullptr, QelRavuSubscribeAckConstruct(&ack, 3600, Allocator()));
    QelRavuReplyBody replyBody;
    ASSERT_NE(nullptr, QelRavuReplyBodyConstructSubscribeAck(&replyBody, &ack, Allocator()));
    QelRavuReply reply;
    ASSERT_NE(nullptr, QelRavuReplyConstruct(&reply, &dialog, QEL_RAVU_RESULT_OK, Allocator()));
    QelRavuReplySetReplyBody(&reply, &replyBody);
    QelVector_QelRavuReply list;
    QelVector_QelRavuReplyConstructDefault(&list, Allocator());
    ASSERT_TRUE(QelVector_QelRavuReplyPushBack(&list, &reply));
    QelRavuRepliesContent content;
    // A replies document holds a choice and not the list itself: either replies, as here, or a
    // version mismatch.
    ASSERT_NE(nullptr, QelRavuRepliesContentConstructReply(&content, &list, Allocator()));
    QelRavuReplies replies;
    ASSERT_NE(nullptr, QelRavuRepliesConstruct(&replies, "ravu:b@h;transport=TCP", &content,
                                               QelRavuRepliesGetVersionNumber(), Allocator()));
    EXPECT_EQ("<replies version=\"1\"><from>ravu:b@h;transport=TCP</from><reply result=\"200\">"
              "<dialogId><local>7</local><remote>9</remote></dialogId><subAck><dur>3600</dur>"
              "</subAck></reply></replies>",
              Encode(QelRavuRepliesEncodeRoot, &replies));
    EXPECT_TRUE(QelRavuCommandsCheckVersion(&commands));
    EXPECT_TRUE(QelRavuRepliesCheckVersion(&replies));

    // Destruction runs in exact reverse order of construction, so each container goes before the
    // parts it was built from.
    QelRavuRepliesDestruct(&replies);
    QelRavuRepliesContentDestruct(&content);
    QelVector_QelRavuReplyDestruct(&list);
    QelRavuReplyDestruct(&reply);
    QelRavuReplyBodyDestruct(&replyBody);
    QelRavuSubscribeAckDestruct(&ack);
    QelRavuCommandsDestruct(&commands);
    QelRavuCommandDestruct(&command);
    QelRavuCommandBodyDestruct(&body);
    QelRavuSessionAcceptDestruct(&accept);
    QelProtocolDialogIdDestruct(&dialog);
}

TEST_F(QelRavuDocuments, LongCompactPrefixedAndMixedFormsReadEqual)
{
    // The same two commands in three spellings. The endpointId inside the subscribe keeps its long
    // name even in the short form, whereas the one inside the session initiation shrinks to epId.
    const std::vector<std::string> forms = {
        // Long tags.
        "<commands version=\"1\"><from>U</from><command><dialogId><local>3</local></dialogId>"
        "<authinfo>k</authinfo><sessionInitiate><displayText>D</displayText><expires>15"
        "</expires><endpointId>E</endpointId></sessionInitiate></command><command><dialogId>"
        "<local>3</local><remote>4</remote></dialogId><subscribe><resource>r</resource><package>p"
        "</package><duration>5</duration><endpointId>E</endpointId></subscribe></command>"
        "</commands>",
        // Short tags.
        "<commands version=\"1\"><from>U</from><command><dialogId><local>3</local></dialogId>"
        "<auth>k</auth><sInit><dt>D</dt><exp>15</exp><epId>E</epId></sInit></command><command>"
        "<dialogId><local>3</local><remote>4</remote></dialogId><sub><rsrc>r</rsrc><pkg>p</pkg>"
        "<dur>5</dur><endpointId>E</endpointId></sub></command></commands>",
        // Prefixed, with the declaration, long and short mixed.
        "<QelRavu:commands xmlns:QelRavu=\"" QELRAVU_NAMESPACE "\" version=\"1\"><QelRavu:from>U"
        "</QelRavu:from><QelRavu:command><dialogId><local>3</local></dialogId><QelRavu:auth>k"
        "</QelRavu:auth><sessionInitiate><dt>D</dt><QelRavu:expires>15</QelRavu:expires>"
        "<epId>E</epId></sessionInitiate></QelRavu:command><command><dialogId><local>3</local>"
        "<remote>4</remote></dialogId><QelRavu:sub><resource>r</resource><pkg>p</pkg><duration>"
        "5</duration><endpointId>E</endpointId></QelRavu:sub></command></QelRavu:commands>",
    };
    std::vector<std::string> read;
    for (const std::string& form : forms)
    {
        Commands c = ParseCommands(form);
        ASSERT_NE(nullptr, c.doc) << form;
        // Written back with long tags whatever the input used, which gives the three readings a
        // common form to compare.
        read.push_back(Encode(QelRavuCommandsEncodeRoot, c.doc, false));
    }
    // The first form already is the long encoding and must come back unchanged. That anchors the
    // two comparisons after it, which could otherwise agree on a wrong text.
    EXPECT_EQ(read[0], forms[0]);
    EXPECT_EQ(read[1], read[0]);
    EXPECT_EQ(read[2], read[0]);

    // The rich documents read back equal from their own compact and
    // namespaced encodings.
    for (size_t r = 0; r < ravutest::kRootCount; ++r)
    {
        const ravutest::Root& root = ravutest::Roots()[r];
        // Root 0 is the commands document and the other one the replies document; the sample text
        // has to match the root that parses it.
        const std::string rich = r == 0 ? ravutest::kRichCommands : ravutest::kRichReplies;
        std::string longForm, again;
        ASSERT_TRUE(ravutest::Round(root, rich, false, Allocator(), &longForm)) << root.name;
        void* doc = root.parse(rich.data(), rich.size(), Allocator());
        ASSERT_NE(nullptr, doc);
        for (bool compact : {false, true})
        {
            QelString out;
            QelStringConstructDefault(&out, Allocator());
            // Here the namespace flag comes before the compact flag, the other way round from
            // Encode.
            ASSERT_TRUE(root.encode(doc, true, compact, &out));
            ASSERT_TRUE(ravutest::Round(root, ravutest::Text(&out), false, Allocator(), &again));
            // Each encoding is parsed again and rewritten in long form, so a value lost by the
            // short or prefixed writing would make the two texts differ.
            EXPECT_EQ(longForm, again) << root.name << " compact " << compact;
            QelStringDestruct(&out);
        }
        root.destroy(doc);
    }
}

TEST_F(QelRavuDocuments, VersionAndAtomic)
{
    struct Case
    {
        const char* version;
        bool parses;
        bool current;
    };
    // Version 2 still parses and is only reported as not current, so a receiver can answer it.
    // "0x1" is read as the number 1. Without the attribute the document does not parse at all.
    for (const Case& c : {Case{" version=\"1\"", true, true}, Case{" version=\"2\"", true, false},
                          Case{" version=\"0x1\"", true, true}, Case{"", false, false}})
    {
        Commands commands = ParseCommands(OneCommand("<sRej></sRej>", c.version));
        EXPECT_EQ(c.parses, commands.doc != nullptr) << c.version;
        // In the last case the document is null, and the check has to answer false for it.
        EXPECT_EQ(c.current, QelRavuCommandsCheckVersion(commands.doc)) << c.version;
        const std::string replies = std::string("<replies") + c.version +
                                    "><from>F</from><reply result=\"200\"><dialogId><local>1"
                                    "</local></dialogId></reply></replies>";
        Replies r = ParseReplies(replies);
        EXPECT_EQ(c.parses, r.doc != nullptr) << c.version;
        EXPECT_EQ(c.current, QelRavuRepliesCheckVersion(r.doc)) << c.version;
    }
    EXPECT_EQ(1, QelRavuCommandsGetVersionNumber());
    EXPECT_EQ(1, QelRavuRepliesGetVersionNumber());

    Commands plain = ParseCommands(OneCommand("<sRej></sRej>"));
    ASSERT_NE(nullptr, plain.doc);
    // An absent attribute is a null pointer, not a zero, so callers must test the pointer before
    // reading the value.
    EXPECT_EQ(nullptr, QelRavuCommandsGetAtomicAttribute(plain.doc));
    // Not checked against its range.
    Commands seven = ParseCommands(OneCommand("<sRej></sRej>", " atomic=\"7\" version=\"1\""));
    ASSERT_NE(nullptr, seven.doc);
    ASSERT_NE(nullptr, QelRavuCommandsGetAtomicAttribute(seven.doc));
    EXPECT_EQ(7u, *QelRavuCommandsGetAtomicAttribute(seven.doc));
    // A reply without its result does not parse.
    Replies noResult = ParseReplies("<replies version=\"1\"><from>F</from><reply><dialogId><local>1"
                                    "</local></dialogId></reply></replies>");
    EXPECT_EQ(nullptr, noResult.doc);
}

TEST_F(QelRavuDocuments, UnknownBodiesAndAttributesAreKeptAndWrittenBack)
{
    // Has references both in an attribute and in the text, to show whether an unknown element is
    // kept raw or resolved.
    const std::string unknown = "<future k=\"a&amp;b\"><x>1 &lt; 2</x></future>";
    Commands commands = ParseCommands(OneCommand(unknown));
    ASSERT_NE(nullptr, commands.doc);
    QelRavuCommandBody* body = QelRavuCommandGetCommandBody(At(commands, 0));
    EXPECT_EQ(QELSCIPCOMMANDBODY_unparsed, QelRavuCommandBodyGetSelector(body));
    // The whole element is kept as it was written, references included.
    EXPECT_EQ(unknown, QelRavuCommandBodyGetUnparsed(body));
    // Being raw already, the kept text is written without a second escaping; otherwise its
    // ampersands would be doubled up.
    EXPECT_EQ(OneCommand(unknown), Encode(QelRavuCommandsEncodeRoot, commands.doc));

    Commands attr = ParseCommands(OneCommand("<sInit extra=\"v&quot;\"><dt></dt></sInit>"));
    ASSERT_NE(nullptr, attr.doc);
    QelRavuSessionInitiate* initiate = QelRavuCommandGetSessionInitiate(At(attr, 0));
    ASSERT_NE(nullptr, initiate);
    // Unlike an unknown element, an unknown attribute has its value resolved: the quote reference
    // is read as a plain quote.
    EXPECT_STREQ("v\"", QelRavuSessionInitiateGetUnparsedAttrAttribute(initiate));
    // The empty display text stays an empty element.
    EXPECT_STREQ("", QelRavuSessionInitiateGetDisplayText(initiate));
    // The value survives but the name does not: extra comes back as unparsedAttr, so this round
    // trip is not byte for byte.
    EXPECT_EQ(OneCommand("<sInit unparsedAttr=\"v&quot;\"><dt></dt></sInit>"),
              Encode(QelRavuCommandsEncodeRoot, attr.doc));

    Replies mismatch = ParseReplies(ravutest::kVersionMismatch);
    ASSERT_NE(nullptr, mismatch.doc);
    EXPECT_EQ(QELSCIPREPLIESCONTENT_versionMismatch,
              QelRavuRepliesContentGetSelector(QelRavuRepliesGetRepliesContent(mismatch.doc)));
    // The text is the full enumerator name. A number past the known ones gives a fixed phrase and
    // no null.
    EXPECT_STREQ("QELSCIPCOMMANDBODY_genericCommand", QelRavuCommandBodyEnumsToCStr(12));
    EXPECT_STREQ("Unknown enum", QelRavuCommandBodyEnumsToCStr(14));
}

TEST_F(QelRavuDocuments, ScalarsAreReadAsTheProtocolSays)
{
    struct Case
    {
        const char* text;
        bool flag;
    };
    // The word true counts in either case shown. "1" is read as false, although XML Schema would
    // take it as true, and such a value does not fail the parse.
    for (const Case& c :
         {Case{"true", true}, Case{"TRUE", true}, Case{"1", false}, Case{"yes", false}})
    {
        Commands commands = ParseCommands(
            OneCommand(std::string("<sInit><dt>d</dt><ff>") + c.text + "</ff></sInit>"));
        ASSERT_NE(nullptr, commands.doc);
        const QelBool* flag =
            QelRavuSessionInitiateGetFocusFlag(QelRavuCommandGetSessionInitiate(At(commands, 0)));
        // The flag comes as a pointer, so an absent element can be told from one that says false.
        ASSERT_NE(nullptr, flag);
        EXPECT_EQ(c.flag, *flag) << c.text;
    }
    // Base 0, no range check: hexadecimal, negative, trailing garbage.
    Commands numbers = ParseCommands(OneCommand("<sTerm><rsn>-3x</rsn></sTerm>"));
    ASSERT_NE(nullptr, numbers.doc);
    EXPECT_EQ(-3,
              *QelRavuSessionTerminateGetReason(QelRavuCommandGetSessionTerminate(At(numbers, 0))));
}

TEST_F(QelRavuDocuments, GenericCommandContentRoundTripsAndIsBoundedByTheTextLimit)
{
    // The content is itself XML and already holds an escaped ampersand, so it shows whether
    // escaping and resolving each happen exactly once.
    const std::string vize = "<packet srcUri=\"a\" dstUri=\"b\" version=\"2\"><request "
                             "transactionId=\"1\">x &amp; y</request></packet>";
    QelRavuGenericCommand generic;
    ASSERT_NE(nullptr, QelRavuGenericCommandConstruct(&generic, vize.c_str(), "VIZE", Allocator()));
    QelRavuCommandBody body;
    ASSERT_NE(nullptr, QelRavuCommandBodyConstructGenericCommand(&body, &generic, Allocator()));
    QelProtocolDialogId dialog;
    QelProtocolDialogIdConstruct(&dialog, 3, Allocator());
    QelRavuCommand command;
    ASSERT_NE(nullptr, QelRavuCommandConstruct(&command, &dialog, &body, Allocator()));
    QelRavuCommands commands;
    ASSERT_NE(nullptr, QelRavuCommandsConstruct(&commands, "U", &command, 1, 1, Allocator()));
    const std::string text = Encode(QelRavuCommandsEncodeRoot, &commands);
    // Less-than signs, quotes and ampersands are escaped, but greater-than signs are left alone.
    // The inner reference gets a second layer: its ampersand becomes one more reference in front
    // of "amp;".
    EXPECT_EQ(OneCommand("<genCmd protocol=\"VIZE\"><cnt>&lt;packet srcUri=&quot;a&quot; "
                         "dstUri=&quot;b&quot; version=&quot;2&quot;>&lt;request "
                         "transactionId=&quot;1&quot;>x &amp;amp; y&lt;/request>&lt;/packet>"
                         "</cnt></genCmd>"),
              text);
    Commands back = ParseCommands(text);
    ASSERT_NE(nullptr, back.doc);
    // Reading takes off just the outer layer, so the inner document comes back with its own
    // reference still in place.
    EXPECT_EQ(vize, QelRavuGenericCommandGetContent(QelRavuCommandGetGenericCommand(At(back, 0))));
    QelRavuCommandsDestruct(&commands);
    QelRavuCommandDestruct(&command);
    QelProtocolDialogIdDestruct(&dialog);
    QelRavuCommandBodyDestruct(&body);
    QelRavuGenericCommandDestruct(&generic);

    // The limit counts characters after the references are resolved.
    for (size_t length : {size_t{10240}, size_t{10241}})
    {
        // The reference takes four characters in the document but counts as one. For the length
        // 10240 the raw text is 4 + 10239 = 10243 characters and must still parse; a count made
        // before resolving would refuse it.
        std::string content = "&lt;";
        content += std::string(length - 1, 'v');
        Commands limit = ParseCommands(
            OneCommand("<genCmd protocol=\"VIZE\"><cnt>" + content + "</cnt></genCmd>"));
        // 10240 is the last length accepted, and 10241 makes the whole document fail to parse
        // instead of being cut short.
        EXPECT_EQ(length == 10240, limit.doc != nullptr) << length;
        if (limit.doc != nullptr)
        {
            EXPECT_EQ(length, strlen(QelRavuGenericCommandGetContent(
                                  QelRavuCommandGetGenericCommand(At(limit, 0)))));
        }
    }
}

// Writes each sample document in the four combinations of short tags and namespace and gives all
// the results to an XML checker in one call.
TEST_F(QelRavuDocuments, EmittedDocumentsAreWellFormed)
{
    std::vector<std::string> docs;
    for (size_t r = 0; r < ravutest::kRootCount; ++r)
    {
        const ravutest::Root& root = ravutest::Roots()[r];
        // Both roots are offered the version mismatch as well as their own rich sample.
        for (const char* rich : {r == 0 ? ravutest::kRichCommands : ravutest::kRichReplies,
                                 ravutest::kVersionMismatch})
        {
            void* doc = root.parse(rich, strlen(rich), Allocator());
            if (doc == nullptr)
                continue; // the mismatch is a replies document only
            for (bool compact : {false, true})
                for (bool withNamespace : {false, true})
                {
                    QelString out;
                    QelStringConstructDefault(&out, Allocator());
                    EXPECT_TRUE(root.encode(doc, withNamespace, compact, &out));
                    docs.push_back(ravutest::Text(&out));
                    QelStringDestruct(&out);
                }
            root.destroy(doc);
        }
    }
    // Three parses succeed: the commands sample, the replies sample and the mismatch as replies.
    // Each is written four ways, which makes 12. The count also catches a rich sample that stopped
    // parsing, as the loop would skip it silently.
    ASSERT_EQ(12u, docs.size());
    // The checker returns its complaints as text, so an empty string means that it found none.
    EXPECT_EQ("", xmltest::XmlLint(docs, "ravu"));
}

TEST(QelRavuResultCode, Texts)
{
    // Uses plain numbers and not the constants, so a constant whose value is changed by mistake
    // fails here. The last five rows probe gaps between the codes, zero and a negative number.
    const std::vector<std::pair<int32_t, const char*>> table = {
        {200, "OK"},
        {400, "Misc. Client Error"},
        {401, "Version not supported"},
        {402, "Protocol violation"},
        {403, "Permission denied"},
        {404, "Unknown dialog"},
        {405, "Dialog terminating"},
        {407, "Invalid state"},
        {408, "Interval too brief"},
        {420, "Capabilities not supported"},
        {421, "Update already in progress"},
        {470, "Unknown package"},
        {471, "Package syntax error"},
        {472, "Unknown resource"},
        {500, "Misc. server error"},
        {501, "Not implemented"},
        {502, "Shutting down"},
        {503, "Out of resources"},
        {504, "No cryptographic support"},
        {520, "Busy"},
        {521, "Glare"},
        {406, "Unknown error"},
        {409, "Unknown error"},
        {419, "Unknown error"},
        {0, "Unknown error"},
        {-200, "Unknown error"},
    };
    for (const auto& [code, text] : table)
        EXPECT_STREQ(text, QelRavuResultCodeToStr(code)) << code;
}

} // namespace
